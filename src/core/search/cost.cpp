// The cost model: how a join or a nearest-member search is run (scan or
// index, with how many blocks) and what it is estimated to cost. Estimates
// steer choices and progress bars only, never a result.
#include <algorithm>
#include <cmath>

#include "core/fp_estimates.h"
#include "core/search/internal.h"

namespace ferrolune {
namespace search {

namespace detail {

namespace {

int64_t join_pairs(const JoinSpec& s, const Sides& sides) {
  const int64_t rows = s.row_to - s.row_from;
  if (!sides.self) return rows * sides.t->size();
  // Rows i in [from, to) of x, each with n - 1 - i pairs.
  const int64_t n = sides.x->size();
  return rows * (n - 1) - (s.row_from + s.row_to - 1) * rows / 2;
}

}  // namespace

CodeSample::CodeSample(int64_t row_from, int64_t row_to, const Sides& sides) {
  const View& t = *sides.t;
  const int64_t tn = t.size();
  const int64_t rows = row_to - row_from;
  constexpr int64_t kRows = 128, kTargets = 256;
  const int64_t sq = std::min(rows, kRows), st = std::min(tn, kTargets);
  if (sq <= 0 || st <= 0) return;
  uint64_t codes[kTargets];
  for (int64_t b = 0; b < st; ++b) codes[b] = t.code(b * tn / st);
  diff_.reserve(static_cast<size_t>(sq * st));
  for (int64_t a = 0; a < sq; ++a) {
    const int64_t i = row_from + a * rows / sq;
    const uint64_t q = sides.x->code(i);
    for (int64_t b = 0; b < st; ++b) {
      if (sides.self && b * tn / st == i) continue;
      diff_.push_back(q ^ codes[b]);
    }
  }
}

double CodeSample::near_share(int r) const {
  if (r < 0 || diff_.empty()) return 0;
  int64_t near = 0;
  for (uint64_t d : diff_) near += kernels::popcount64_portable(d) <= r ? 1 : 0;
  return static_cast<double>(near) / static_cast<double>(diff_.size());
}

double CodeSample::reads(int r, int m) const {
  if (r < 0 || diff_.empty() || m < 1 || m > kMaxBlocks) return 0;
  if (r > 64) r = 64;
  if (r != memo_r_) {
    memo_r_ = r;
    std::fill(memo_, memo_ + kMaxBlocks + 1, -1.0);
  }
  if (memo_[m] >= 0) return memo_[m];
  uint64_t mask[kMaxBlocks];
  int radius[kMaxBlocks];
  for (int k = 0; k < m; ++k) {
    const int w = DctIndex::block_width(m, k);
    mask[k] = (w == 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1) << DctIndex::block_shift(m, k);
    radius[k] = DctIndex::block_radius(m, k, r);
  }
  int64_t reads = 0;
  for (uint64_t d : diff_)
    for (int k = 0; k < m; ++k)
      reads += radius[k] >= 0 && kernels::popcount64_portable(d & mask[k]) <= radius[k] ? 1 : 0;
  memo_[m] = static_cast<double>(reads) / static_cast<double>(diff_.size());
  return memo_[m];
}

namespace {

// Estimated nanoseconds a pair that meets the first limit costs after it:
// the other limits' measures and keeping it.
double after_first(const LimitOrder& order, const View& t) {
  double c = 4.0;
  for (int k = 1; k < order.n; ++k) c += pair_cost(order.m[k], t);
  return c;
}

}  // namespace

double first_limit_pairs(const JoinSpec& s, const Sides& sides) {
  const LimitOrder order(s.limits);
  if (order.n == 0 || order.m[0] != kDct) return -1;
  const CodeSample sample(s.row_from, s.row_to, sides);
  return sample.near_share(dct_radius(order.limit[0])) * static_cast<double>(join_pairs(s, sides));
}

namespace {

// The block count with the least estimated cost of building an index over
// n codes and `queries` queries of radius r through it, each reading the
// buckets the sample says; and that cost.
int best_blocks(int64_t n, int r, int64_t queries, const CodeSample& sample, double* cost) {
  int best = 4;
  double best_cost = -1;
  for (int m = 1; m <= kMaxBlocks; ++m) {
    const double c =
        DctIndex::build_cost(n, m) +
        static_cast<double>(queries) * DctIndex::query_cost(n, r, m, sample.reads(r, m));
    if (best_cost < 0 || c < best_cost) {
      best_cost = c;
      best = m;
    }
  }
  if (cost) *cost = best_cost;
  return best;
}

}  // namespace

JoinPlan plan_join(const JoinSpec& s, const Sides& sides) {
  JoinPlan p;
  const View& t = *sides.t;
  const int64_t tn = t.size();
  const LimitOrder order(s.limits);
  const int64_t rows = s.row_to - s.row_from;
  if (order.n == 0 || rows <= 0 || tn == 0) return p;
  const double pairs = static_cast<double>(join_pairs(s, sides));
  const bool by_dct = s.limits.has[kDct];
  p.radius = by_dct ? dct_radius(s.limits.value[kDct]) : -1;
  // The codes of a sample of the pairs: the share near by dct (dense
  // buckets, many equal or near codes, make pairs that a model of random
  // codes does not see) and the buckets an index would read.
  const CodeSample sample(s.row_from, s.row_to, sides);
  // What the pairs near by dct cost whichever way they are found.
  const double dense = by_dct ? sample.near_share(p.radius) * pairs * after_first(order, t) : 0;
  // A scan measures the first limit on every pair; the later limits are
  // measured on the pairs that meet the ones before (counted as all of
  // them for want of a better guess without dct).
  p.scan_cost =
      pairs * pair_cost(order.m[0], t) + (by_dct ? dense : pairs * (after_first(order, t) - 4.0));
  p.cost = p.scan_cost;
  if (!by_dct || s.method == Method::kScan) return p;
  double cost = 0;
  const bool whole_self = sides.self && s.row_from == 0 && s.row_to == sides.x->size();
  // Every piece with an index of its own (kept, or y_index): used as it is.
  const bool prebuilt = all_indexed(t);
  double probe = 0;  // the rows' queries through the pieces' indexes
  if (prebuilt) {
    p.prebuilt = true;
    p.blocks = t.piece(0).index != nullptr ? t.piece(0).index->blocks() : 4;
    for (const Piece& piece : t.pieces())
      if (piece.index != nullptr)
        probe += DctIndex::query_cost(piece.set->n, p.radius, piece.index->blocks(),
                                      sample.reads(p.radius, piece.index->blocks()));
    probe *= static_cast<double>(rows);
  } else {
    p.blocks = s.blocks > 0 ? std::min(s.blocks, kMaxBlocks)
                            : best_blocks(tn, p.radius, rows, sample, &cost);
    probe = DctIndex::build_cost(tn, p.blocks) +
            static_cast<double>(rows) *
                DctIndex::query_cost(tn, p.radius, p.blocks, sample.reads(p.radius, p.blocks));
  }
  // A whole self-join one block at a time; over kept indexes (whatever
  // radius they were written for) when that costs less than the rows'
  // queries through them.
  const BlockPlan blocks =
      whole_self ? plan_blocks(tn, p.radius, std::min(s.blocks, kMaxBlocks)) : BlockPlan{};
  if (blocks.use && (!prebuilt || blocks.cost < probe)) {
    p.by_blocks = true;
    p.prebuilt = false;
    p.blocks = blocks.blocks;
    cost = blocks.cost;
  } else {
    cost = probe;
  }
  cost += dense;
  // Kept indexes too are passed over when the buckets the sample says they
  // would read cost more than the scan (codes far from uniform bits).
  if (s.method == Method::kIndex || cost < p.scan_cost) {
    p.index = true;
    p.cost = cost;
  }
  return p;
}

int expected_radius(int64_t n, int64_t width) {
  double ball = 0, c = 1;
  for (int r = 0; r <= 64; ++r) {
    ball += c;
    c = c * (64 - r) / (r + 1);
    if (static_cast<double>(n) * ball / 18446744073709551616.0 >= static_cast<double>(width + 1))
      return r;
  }
  return 64;
}

KnnPlan plan_knn(const KnnSpec& s, const Sides& sides) {
  KnnPlan p;
  const View& t = *sides.t;
  const int64_t tn = t.size();
  const int64_t width = knn_width(s);
  const double rows = static_cast<double>(s.row_to - s.row_from);
  // A scan measures every pair and keeps the nearest in a heap of `width`.
  const double keep =
      4.0 * static_cast<double>(width) * std::log2(static_cast<double>(width) + 2.0);
  const double scan = rows * (static_cast<double>(tn) * (pair_cost(s.by, t) + 0.5) + keep);
  p.cost = scan;
  if (width <= 0 || rows <= 0) {
    p.cost = 0;
    return p;
  }
  if (s.by != kDct || s.method == Method::kScan || tn == 0) return p;
  // The radius starts where the width is expected (knn.cpp) and grows
  // from there now and then: that radius's query, and a third of the next.
  const int r = expected_radius(t.live(), width);
  const CodeSample sample(s.row_from, s.row_to, sides);
  auto query = [&](int64_t n, int m) {
    return DctIndex::query_cost(n, r, m, sample.reads(r, m)) +
           DctIndex::query_cost(n, r + 1, m, sample.reads(r + 1, m)) / 3;
  };
  double per_query = 0;
  if (all_indexed(t)) {
    p.prebuilt = true;
    p.blocks = t.piece(0).index != nullptr ? t.piece(0).index->blocks() : 4;
    for (const Piece& piece : t.pieces())
      if (piece.index != nullptr) per_query += query(piece.set->n, piece.index->blocks());
  } else {
    p.blocks =
        s.blocks > 0 ? std::min(s.blocks, kMaxBlocks) : best_blocks(tn, r, 1, sample, nullptr);
    per_query = query(tn, p.blocks);
  }
  per_query += keep;
  const double index = (p.prebuilt ? 0 : DctIndex::build_cost(tn, p.blocks)) + rows * per_query;
  if (s.method == Method::kIndex || index < scan || p.prebuilt) {
    p.index = true;
    p.cost = index;
  }
  return p;
}

}  // namespace detail

double join_cost(const JoinSpec& spec, bool* use_index) {
  const detail::Sides sides(spec);
  const detail::JoinPlan p = detail::plan_join(spec, sides);
  if (use_index) *use_index = p.index;
  return p.cost;
}

int64_t knn_width(const KnnSpec& s) {
  const detail::Sides sides(s);
  const int64_t available =
      sides.self ? std::max<int64_t>(0, sides.x->live() - 1) : sides.t->live();
  return std::max<int64_t>(0, std::min(s.k, available));
}

double knn_cost(const KnnSpec& spec, bool* use_index) {
  const detail::Sides sides(spec);
  const detail::KnnPlan p = detail::plan_knn(spec, sides);
  if (use_index) *use_index = p.index;
  return p.cost;
}

}  // namespace search
}  // namespace ferrolune
