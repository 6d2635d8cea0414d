// Connected components of the near-duplicate graph: the join's pairs merged
// into labels as they are found, never all held. With a dct limit alone,
// members with equal codes are one component without a look at their
// pairs: the join runs over the distinct codes, so that a collection of
// many exact copies costs about n log n, not the square of a group's size.
#include <algorithm>
#include <mutex>

#include "core/search/internal.h"

namespace ferrolune {
namespace search {

namespace {

using detail::Found;
using detail::UnionFind;

// Pairs merged into the labels under a lock, in any order.
class MergePairs : public detail::PairSink {
 public:
  explicit MergePairs(std::vector<int32_t>& label) : uf_{label} {}
  bool take(int64_t, Found& found) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Pair& p : found.pairs) uf_.unite(p.i, p.j);
    found.clear();
    return true;
  }
  int64_t open_slot(int64_t, int64_t) override { return 0; }
  void flatten() { uf_.flatten(); }

 private:
  UnionFind uf_;
  std::mutex mutex_;
};

void identity(std::vector<int32_t>& label, int64_t n) {
  label.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) label[static_cast<size_t>(i)] = static_cast<int32_t>(i);
}

// Pairs of distinct codes (their indices) merged as pairs of their first
// members, under a lock.
class MergeFirsts : public detail::PairSink {
 public:
  MergeFirsts(std::vector<int32_t>& label, const std::vector<int32_t>& first)
      : uf_{label}, first_(first) {}
  bool take(int64_t, Found& found) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Pair& p : found.pairs)
      uf_.unite(first_[static_cast<size_t>(p.i)], first_[static_cast<size_t>(p.j)]);
    found.clear();
    return true;
  }
  int64_t open_slot(int64_t, int64_t) override { return 0; }

 private:
  UnionFind uf_;
  const std::vector<int32_t>& first_;
  std::mutex mutex_;
};

// Sorts v in runs of 2^16 on the pool, then merges them level by level:
// each piece is a few milliseconds, so polls come between them.
template <class T>
bool sort_in_pieces(std::vector<T>& v, int threads_asked, const Poller& poll) {
  const int64_t n = static_cast<int64_t>(v.size());
  constexpr int64_t kRun = int64_t{1} << 16;
  // About 20 ns an element a level.
  const int threads = detail::threads_for(
      20.0 * static_cast<double>(n) * std::log2(static_cast<double>(n) + 2.0), threads_asked);
  auto sort_run = [&](int64_t c) {
    std::sort(v.begin() + c * kRun, v.begin() + std::min(n, (c + 1) * kRun));
  };
  if (!detail::run_parallel((n + kRun - 1) / kRun, threads, sort_run, poll)) return false;
  for (int64_t w = kRun; w < n; w *= 2) {
    auto merge = [&](int64_t c) {
      const int64_t a = c * 2 * w, m = std::min(n, a + w), b = std::min(n, a + 2 * w);
      std::inplace_merge(v.begin() + a, v.begin() + m, v.begin() + b);
    };
    if (!detail::run_parallel((n + 2 * w - 1) / (2 * w), threads, merge, poll)) return false;
  }
  return true;
}

// Components under a dct limit alone, over the distinct codes. The edges
// merged are pairs of the rows': between members with equal codes, each
// member and the next one with its code (owned by the earlier's row); and,
// for each pair of distinct codes within the limit, their first members
// (owned by the earlier first member's row). Over row ranges that cover
// every row they join what all pairs join, never looking at the pairs
// among copies.
Status distinct_components(const JoinSpec& spec, const View& x, const Poller& poll,
                           std::vector<int32_t>& label, JoinResult& info) {
  const int64_t n = x.size();
  // Live positions by code (then position): equal codes side by side.
  std::vector<std::pair<uint64_t, int32_t>> by_code;
  by_code.reserve(static_cast<size_t>(x.live()));
  for (const Piece& p : x.pieces()) {
    for (int64_t i = 0; i < p.set->n; ++i)
      if (!p.is_removed(i)) by_code.emplace_back(p.set->dct_value(i), p.start + i);
  }
  if (!sort_in_pieces(by_code, spec.threads, poll)) return Status::kInterrupted;
  identity(label, n);
  UnionFind uf{label};
  // The first member of each distinct code, and the chains of copies.
  std::vector<std::pair<int32_t, uint64_t>> firsts;
  for (size_t k = 0; k < by_code.size(); ++k) {
    if (k == 0 || by_code[k].first != by_code[k - 1].first) {
      firsts.emplace_back(by_code[k].second, by_code[k].first);
    } else if (by_code[k - 1].second >= spec.row_from && by_code[k - 1].second < spec.row_to) {
      uf.unite(by_code[k - 1].second, by_code[k].second);
    }
  }
  std::vector<std::pair<uint64_t, int32_t>>().swap(by_code);
  // The distinct codes in the order of their first members, as a set of
  // dct values alone (a dct limit reads nothing else): the rows' first
  // members are then a range of them.
  if (!sort_in_pieces(firsts, spec.threads, poll)) return Status::kInterrupted;
  std::vector<unsigned char> codes;
  std::vector<int32_t> first;
  codes.reserve(8 * firsts.size() + 1);
  first.reserve(firsts.size());
  for (const auto& f : firsts) {
    for (int b = 0; b < 8; ++b) codes.push_back(static_cast<unsigned char>(f.second >> (8 * b)));
    first.push_back(f.first);
  }
  std::vector<std::pair<int32_t, uint64_t>>().swap(firsts);
  PackedSet distinct;
  distinct.n = static_cast<int64_t>(first.size());
  distinct.dct = codes.data();
  JoinSpec s = spec;
  s.x = &distinct;
  s.y = nullptr;
  s.xs = nullptr;
  s.ys = nullptr;
  s.y_index = nullptr;
  s.row_from = std::lower_bound(first.begin(), first.end(), spec.row_from) - first.begin();
  s.row_to = std::lower_bound(first.begin(), first.end(), spec.row_to) - first.begin();
  s.max_pairs = INT64_MAX;
  s.keep_values = false;
  MergeFirsts merge(label, first);
  const Status st = s.row_from < s.row_to ? detail::run_join(s, poll, merge, info) : Status::kDone;
  uf.flatten();
  return st;
}

}  // namespace

Status components(const JoinSpec& spec, const Poller& poll, std::vector<int32_t>& label,
                  JoinResult* out) {
  JoinResult info;
  JoinResult& r = out != nullptr ? *out : info;
  JoinSpec s = spec;
  s.y = nullptr;
  s.ys = nullptr;
  s.keep_values = false;
  const detail::Sides sides(s);
  const int64_t n = sides.x->size();
  const detail::LimitOrder order(spec.limits);
  if (order.dct_only() && dct_radius(order.limit[0]) >= 0 && n > 1) {
    return distinct_components(s, *sides.x, poll, label, r);
  }
  identity(label, n);
  s.max_pairs = INT64_MAX;
  MergePairs merge(label);
  const Status st = detail::run_join(s, poll, merge, r);
  merge.flatten();
  return st;
}

void union_labels(std::vector<int32_t>& label, const int32_t* from, const int32_t* to,
                  int64_t edges) {
  UnionFind uf{label};
  for (int64_t e = 0; e < edges; ++e) uf.unite(from[e], to[e]);
  uf.flatten();
}

}  // namespace search
}  // namespace ferrolune
