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

// The share of the join's pairs within dct radius r, from a sample of rows
// and targets: dense buckets (many equal or near codes) make pairs that a
// model of random codes does not see.
double near_share(const JoinSpec& s, const Sides& sides, int r) {
  if (r < 0) return 0;
  const View& t = *sides.t;
  const int64_t tn = t.size();
  const int64_t rows = s.row_to - s.row_from;
  constexpr int64_t kSample = 256;
  const int64_t sq = std::min(rows, kSample), st = std::min(tn, kSample);
  if (sq <= 0 || st <= 0) return 0;
  uint64_t codes[kSample];
  for (int64_t b = 0; b < st; ++b) codes[b] = t.code(b * tn / st);
  int64_t near = 0, tried = 0;
  for (int64_t a = 0; a < sq; ++a) {
    const int64_t i = s.row_from + a * rows / sq;
    const uint64_t q = sides.x->code(i);
    for (int64_t b = 0; b < st; ++b) {
      const int64_t j = b * tn / st;
      if (sides.self && j == i) continue;
      ++tried;
      near += kernels::popcount64_portable(q ^ codes[b]) <= r ? 1 : 0;
    }
  }
  return tried > 0 ? static_cast<double>(near) / static_cast<double>(tried) : 0;
}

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
  const int r = dct_radius(order.limit[0]);
  return near_share(s, sides, r) * static_cast<double>(join_pairs(s, sides));
}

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
  // What the pairs near by dct cost whichever way they are found.
  const double dense = by_dct ? near_share(s, sides, p.radius) * pairs * after_first(order, t) : 0;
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
        probe += DctIndex::query_cost(piece.set->n, p.radius, piece.index->blocks());
    probe *= static_cast<double>(rows);
  } else {
    p.blocks = s.blocks > 0 ? std::min(s.blocks, kMaxBlocks)
                            : DctIndex::best_blocks(tn, p.radius, rows, &cost);
    probe = DctIndex::build_cost(tn, p.blocks) +
            static_cast<double>(rows) * DctIndex::query_cost(tn, p.radius, p.blocks);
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
  if (s.method == Method::kIndex || cost < p.scan_cost || p.prebuilt) {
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
  double per_query = 0;
  if (all_indexed(t)) {
    p.prebuilt = true;
    p.blocks = t.piece(0).index != nullptr ? t.piece(0).index->blocks() : 4;
    for (const Piece& piece : t.pieces())
      if (piece.index != nullptr)
        per_query += DctIndex::query_cost(piece.set->n, r, piece.index->blocks()) +
                     DctIndex::query_cost(piece.set->n, r + 1, piece.index->blocks()) / 3;
  } else {
    p.blocks =
        s.blocks > 0 ? std::min(s.blocks, kMaxBlocks) : DctIndex::best_blocks(tn, r, 1, nullptr);
    per_query =
        DctIndex::query_cost(tn, r, p.blocks) + DctIndex::query_cost(tn, r + 1, p.blocks) / 3;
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
