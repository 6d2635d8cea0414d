// The cost model: how a join or a nearest-member search is run (scan or
// index, with how many blocks) and what it is estimated to cost. Estimates
// steer choices and progress bars only, never a result.
#include <algorithm>
#include <cmath>

#include "core/search/internal.h"

namespace ferrolune {
namespace search {

namespace detail {

namespace {

int64_t join_pairs(const JoinSpec& s) {
  const int64_t rows = s.row_to - s.row_from;
  if (s.y) return rows * s.y->n;
  // Rows i in [from, to) of x, each with n - 1 - i pairs.
  const int64_t n = s.x->n;
  return rows * (n - 1) - (s.row_from + s.row_to - 1) * rows / 2;
}

// The share of the join's pairs within dct radius r, from a sample of rows
// and targets: dense buckets (many equal or near codes) make pairs that a
// model of random codes does not see.
double near_share(const JoinSpec& s, int r) {
  if (r < 0) return 0;
  const PackedSet& t = s.y ? *s.y : *s.x;
  const int64_t rows = s.row_to - s.row_from;
  constexpr int64_t kSample = 256;
  const int64_t sq = std::min(rows, kSample), st = std::min(t.n, kSample);
  if (sq <= 0 || st <= 0) return 0;
  int64_t near = 0, tried = 0;
  for (int64_t a = 0; a < sq; ++a) {
    const int64_t i = s.row_from + a * rows / sq;
    const uint64_t q = s.x->dct_value(i);
    for (int64_t b = 0; b < st; ++b) {
      const int64_t j = b * t.n / st;
      if (!s.y && j == i) continue;
      ++tried;
      near += kernels::popcount64_portable(q ^ t.dct_value(j)) <= r ? 1 : 0;
    }
  }
  return tried > 0 ? static_cast<double>(near) / static_cast<double>(tried) : 0;
}

// Estimated nanoseconds a pair that meets the first limit costs after it:
// the other limits' measures and keeping it.
double after_first(const LimitOrder& order, const PackedSet& t) {
  double c = 4.0;
  for (int k = 1; k < order.n; ++k) c += pair_cost(order.m[k], t);
  return c;
}

}  // namespace

JoinPlan plan_join(const JoinSpec& s) {
  JoinPlan p;
  const PackedSet& t = s.y ? *s.y : *s.x;
  const LimitOrder order(s.limits);
  const int64_t rows = s.row_to - s.row_from;
  if (order.n == 0 || rows <= 0 || t.n == 0) return p;
  const double pairs = static_cast<double>(join_pairs(s));
  const bool by_dct = s.limits.has[kDct];
  p.radius = by_dct ? dct_radius(s.limits.value[kDct]) : -1;
  // What the pairs near by dct cost whichever way they are found.
  const double dense = by_dct ? near_share(s, p.radius) * pairs * after_first(order, t) : 0;
  // A scan measures the first limit on every pair; the later limits are
  // measured on the pairs that meet the ones before (counted as all of
  // them for want of a better guess without dct).
  p.scan_cost =
      pairs * pair_cost(order.m[0], t) + (by_dct ? dense : pairs * (after_first(order, t) - 4.0));
  p.cost = p.scan_cost;
  if (!by_dct || s.method == Method::kScan) return p;
  double cost = 0;
  const bool whole_self = s.y == nullptr && s.row_from == 0 && s.row_to == s.x->n;
  // An index over another number of codes is not the targets': not used.
  const bool prebuilt = s.y_index != nullptr && s.y_index->size() == t.n;
  const BlockPlan blocks = whole_self && !prebuilt
                               ? plan_blocks(t.n, p.radius, std::min(s.blocks, kMaxBlocks))
                               : BlockPlan{};
  if (blocks.use) {
    p.by_blocks = true;
    p.blocks = blocks.blocks;
    cost = blocks.cost;
  } else if (prebuilt) {
    p.prebuilt = true;
    p.blocks = s.y_index->blocks();
  } else {
    p.blocks = s.blocks > 0 ? std::min(s.blocks, kMaxBlocks)
                            : DctIndex::best_blocks(t.n, p.radius, rows, &cost);
    cost = DctIndex::build_cost(t.n, p.blocks);
  }
  if (!p.by_blocks)
    cost += static_cast<double>(rows) * DctIndex::query_cost(t.n, p.radius, p.blocks);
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

KnnPlan plan_knn(const KnnSpec& s) {
  KnnPlan p;
  const PackedSet& t = s.y ? *s.y : *s.x;
  const int64_t width = knn_width(s);
  const double rows = static_cast<double>(s.row_to - s.row_from);
  // A scan measures every pair and keeps the nearest in a heap of `width`.
  const double keep =
      4.0 * static_cast<double>(width) * std::log2(static_cast<double>(width) + 2.0);
  const double scan = rows * (static_cast<double>(t.n) * (pair_cost(s.by, t) + 0.5) + keep);
  p.cost = scan;
  if (width <= 0 || rows <= 0) {
    p.cost = 0;
    return p;
  }
  if (s.by != kDct || s.method == Method::kScan || t.n == 0) return p;
  const int r = expected_radius(t.n, width);
  if (s.y_index != nullptr && s.y_index->size() == t.n) {
    p.prebuilt = true;
    p.blocks = s.y_index->blocks();
  } else {
    p.blocks =
        s.blocks > 0 ? std::min(s.blocks, kMaxBlocks) : DctIndex::best_blocks(t.n, r, 1, nullptr);
  }
  // The radius grows from 0 until the ball holds the width: every radius
  // up to the expected one is searched, and the members found are sorted.
  double per_query = 0;
  for (int rr = 0; rr <= r; ++rr) per_query += DctIndex::query_cost(t.n, rr, p.blocks);
  per_query += keep;
  const double index = (p.prebuilt ? 0 : DctIndex::build_cost(t.n, p.blocks)) + rows * per_query;
  if (s.method == Method::kIndex || index < scan || p.prebuilt) {
    p.index = true;
    p.cost = index;
  }
  return p;
}

}  // namespace detail

double join_cost(const JoinSpec& spec, bool* use_index) {
  const detail::JoinPlan p = detail::plan_join(spec);
  if (use_index) *use_index = p.index;
  return p.cost;
}

int64_t knn_width(const KnnSpec& s) {
  const int64_t available = s.y ? s.y->n : std::max<int64_t>(0, s.x->n - 1);
  return std::max<int64_t>(0, std::min(s.k, available));
}

double knn_cost(const KnnSpec& spec, bool* use_index) {
  const detail::KnnPlan p = detail::plan_knn(spec);
  if (use_index) *use_index = p.index;
  return p.cost;
}

}  // namespace search
}  // namespace ferrolune
