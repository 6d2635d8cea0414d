// Joins: the pairs within limits, by a scan of every pair or through a dct
// index, into a sink (kept in order for join(), merged into components by
// components.cpp).
//
// The work is a row-major run over (row i, target j). It is cut into spans
// of that run as they are needed: a few per thread at a time, each worked
// until its budget of estimated nanoseconds is spent (counted pair by pair
// for every limit a pair reaches), then handed out again from where it
// stopped. So no list of every piece is ever made, and no piece runs long
// however the work falls (dense buckets, long digests behind a cheap first
// limit).
#include <algorithm>
#include <chrono>
#include <mutex>

#include "core/kernels/kernels.h"
#include "core/search/internal.h"

namespace ferrolune {
namespace search {
namespace detail {

namespace {

// A span of the run: from (i, j) up to (end_i, end_j), exclusive, in
// row-major order; its pairs go to the sink's `slot`.
struct Span {
  int64_t slot;
  int64_t i, j, end_i, end_j;
  double work = 0;  // estimated ns spent in the current step
};

class Joiner {
 public:
  Joiner(const JoinSpec& s, const Poller& poll, PairSink& sink)
      : s_(s),
        poll_(poll),
        sink_(sink),
        q_(*s.x),
        t_(s.y ? *s.y : *s.x),
        self_(s.y == nullptr),
        order_(s.limits),
        kt_(kernels::active_kernels()) {}

  Status run(JoinResult& info) {
    const int64_t rows = s_.row_to - s_.row_from;
    if (order_.n == 0 || rows <= 0 || t_.n == 0) return Status::kDone;
    const JoinPlan plan = plan_join(s_);
    info.used_index = plan.index;
    radius_ = order_.m[0] == kDct ? dct_radius(order_.limit[0]) : -1;
    if (order_.m[0] == kDct && radius_ < 0) return Status::kDone;
    double row_ns = 0;  // estimated work of one row
    if (plan.index) {
      if (plan.prebuilt) {
        index_ = s_.y_index;
      } else {
        codes_ = codes_of(t_);
        own_.prepare(codes_.data(), t_.n, plan.blocks);
        auto build = [&](int64_t k) { own_.build_block(static_cast<int>(k)); };
        if (!run_parallel(own_.blocks(), s_.threads, build, poll_)) return Status::kInterrupted;
        index_ = &own_;
      }
      auto_fallback_ = s_.method == Method::kAuto && !plan.prebuilt;
      row_ns = DctIndex::query_cost(t_.n, radius_, index_->blocks()) + 50.0;
    } else {
      const double first = pair_cost(order_.m[0], t_);
      tile_ = std::max<int64_t>(
          1, std::min<int64_t>(kTile, static_cast<int64_t>(kPieceNs / 4 / first)));
      row_ns = first * static_cast<double>(t_.n) / (self_ ? 2.0 : 1.0) + 50.0;
    }
    rows_per_span_ = std::max<int64_t>(1, static_cast<int64_t>(4 * kPieceNs / row_ns));
    want_ = static_cast<size_t>(4 * std::max(1, s_.threads));
    const Status st = rounds();
    info.found = found_.load();
    info.longest_piece_ns = longest_;
    return st;
  }

 private:
  // Spans are handed out in rounds (run_rounds): fresh ones of a few rows
  // each, cut in two at the end of the run.
  Status rounds() {
    int64_t next_row = s_.row_from;
    auto fresh = [&](Span& sp) {
      if (next_row >= s_.row_to) return false;
      const int64_t end = std::min(s_.row_to, next_row + rows_per_span_);
      sp = Span{sink_.open_slot(next_row, self_ ? next_row + 1 : 0), next_row, 0, end, 0};
      next_row = end;
      return true;
    };
    auto split_last = [&](std::vector<Span>& spans) { split(spans, want_); };
    auto step = [&](Span& sp) {
      step_span(sp);
      return finished(sp);
    };
    return run_rounds<Span>(s_.threads, want_, poll_, stop_, fresh, split_last, step, &longest_);
  }

  bool finished(const Span& sp) const {
    return sp.i > sp.end_i || (sp.i == sp.end_i && sp.j >= sp.end_j);
  }

  // With nothing new to hand out and fewer spans than wanted, the spans of
  // several rows are cut in two (the second half a slot of its own), so
  // that the last of the work is shared too.
  void split(std::vector<Span>& spans, size_t want) {
    for (size_t k = 0; k < spans.size() && spans.size() < want; ++k) {
      Span& sp = spans[k];
      const int64_t last = sp.end_j > 0 ? sp.end_i : sp.end_i - 1;  // the last row with work
      if (last - sp.i < 2) continue;
      const int64_t mid = sp.i + 1 + (last - sp.i) / 2;
      Span b{sink_.open_slot(mid, self_ ? mid + 1 : 0), mid, 0, sp.end_i, sp.end_j};
      sp.end_i = mid;
      sp.end_j = 0;
      spans.push_back(b);
    }
  }

  // Works the span until its budget is spent or it ends.
  void step_span(Span& sp) {
    std::vector<Pair> found;
    while (!finished(sp)) {
      if (sp.work >= kPieceNs || stop_.load(std::memory_order_relaxed)) break;
      const int64_t i = sp.i;
      const int64_t j_end = i == sp.end_i ? sp.end_j : t_.n;
      const int64_t j_from = std::max(sp.j, self_ ? i + 1 : 0);
      int64_t j = j_from;
      if (index_ != nullptr && j_from == (self_ ? i + 1 : 0) && j_end == t_.n) {
        j = index_row(i, found, sp.work);
      } else {
        j = scan(i, j_from, j_end, found, sp.work);
      }
      if (found.size() >= 65536 || j >= j_end) hand_over(sp.slot, found);
      if (j >= j_end) {
        sp.i = i + 1;
        sp.j = 0;
      } else {
        sp.j = j;
      }
    }
    hand_over(sp.slot, found);
  }

  void hand_over(int64_t slot, std::vector<Pair>& found) {
    if (found.empty()) return;
    const int64_t n = static_cast<int64_t>(found.size());
    found_.fetch_add(n);
    if (!sink_.take(slot, found)) stop_.store(true);
    found.clear();
  }

  // Targets [j, j_end) of row i, a tile at a time: the first limit over the
  // tile, the others pair by pair on what passes. Returns where it stopped
  // (j_end, or earlier when the budget ran out). A dct limit first is met
  // by whole bit counts up to the radius (the same pairs: a count d is
  // within the limit exactly when d <= floor(limit)).
  int64_t scan(int64_t i, int64_t j, int64_t j_end, std::vector<Pair>& found, double& work) const {
    const int first = order_.m[0];
    int32_t hits[kTile];
    double values[kTile];
    while (j < j_end) {
      if (work >= kPieceNs) return j;
      const int64_t j1 = std::min(j_end, j + tile_);
      int64_t n_hits = 0;
      if (first == kDct) {
        n_hits = kt_.dct_within(q_.dct_value(i), t_.dct, j, j1, radius_, hits);
        work += 0.4 * static_cast<double>(j1 - j);
      } else {
        measure_tile(first, q_, i, t_, j, j1, values);
        for (int64_t t = j; t < j1; ++t) {
          work += pair_work(first, q_, i, t_, t);
          hits[n_hits] = static_cast<int32_t>(t);
          n_hits += within(values[t - j], order_.limit[0]) ? 1 : 0;
        }
      }
      for (int64_t h = 0; h < n_hits; ++h) {
        const int64_t t = hits[h];
        if (order_.n > 1 && !meets_rest(order_, 1, q_, i, t_, t, &work)) {
          if (work >= kPieceNs) return t + 1;
          continue;
        }
        found.push_back(Pair{static_cast<int32_t>(i), static_cast<int32_t>(t)});
        work += 2.0;
        if (work >= kPieceNs && h + 1 < n_hits) return t + 1;
      }
      j = j1;
    }
    return j;
  }

  // Row i's pairs through the index, in order of j. The other limits are
  // measured on the candidates in that order until the budget is spent;
  // returns where the row is to go on (the rest is then scanned), t_.n
  // when it is done.
  int64_t index_row(int64_t i, std::vector<Pair>& found, double& work) const {
    const int64_t budget = auto_fallback_ ? t_.n / 4 + 64 : -1;
    int64_t units = 0;
    std::vector<int32_t> near;
    const bool complete = index_->range(
        q_.dct_value(i), radius_,
        [&](int64_t j, int) {
          if (!self_ || j > i) near.push_back(static_cast<int32_t>(j));
        },
        budget, units);
    work += 4.0 * static_cast<double>(units);
    // Too many candidates for the index to pay: the plain scan instead.
    if (!complete) return scan(i, self_ ? i + 1 : 0, t_.n, found, work);
    std::sort(near.begin(), near.end());
    for (size_t k = 0; k < near.size(); ++k) {
      if (work >= kPieceNs) return near[k];
      const int64_t j = near[k];
      work += 2.0;
      if (order_.n > 1 && !meets_rest(order_, 1, q_, i, t_, j, &work)) continue;
      found.push_back(Pair{static_cast<int32_t>(i), static_cast<int32_t>(j)});
    }
    return t_.n;
  }

  const JoinSpec& s_;
  const Poller& poll_;
  PairSink& sink_;
  const PackedSet& q_;
  const PackedSet& t_;
  const bool self_;
  const LimitOrder order_;
  const kernels::KernelTable& kt_;
  int radius_ = -1;
  int64_t tile_ = kTile;
  int64_t rows_per_span_ = 1;
  size_t want_ = 4;
  bool auto_fallback_ = false;
  const DctIndex* index_ = nullptr;
  std::vector<uint64_t> codes_;
  DctIndex own_;
  std::atomic<int64_t> found_{0};
  std::atomic<bool> stop_{false};
  double longest_ = 0;
};

// The pairs kept in order: a run of pairs per slot, the slots in the order
// of their first pair.
class KeepPairs : public PairSink {
 public:
  explicit KeepPairs(int64_t max_pairs) : max_(max_pairs) {}

  bool take(int64_t slot, std::vector<Pair>& pairs) override {
    const int64_t total =
        kept_.fetch_add(static_cast<int64_t>(pairs.size())) + static_cast<int64_t>(pairs.size());
    if (total > max_) return false;
    std::vector<Pair>& to = slots_[static_cast<size_t>(slot)].pairs;
    to.insert(to.end(), pairs.begin(), pairs.end());
    pairs.clear();
    return true;
  }
  int64_t open_slot(int64_t first_i, int64_t first_j) override {
    slots_.push_back(Slot{first_i, first_j, {}});
    return static_cast<int64_t>(slots_.size()) - 1;
  }

  // All pairs sorted by (i, j), from slots in any order.
  void gather_unordered(std::vector<Pair>& out) {
    gather(out);
    std::sort(out.begin(), out.end(),
              [](const Pair& a, const Pair& b) { return a.i < b.i || (a.i == b.i && a.j < b.j); });
  }

  void gather(std::vector<Pair>& out) {
    std::vector<size_t> by_start(slots_.size());
    for (size_t k = 0; k < by_start.size(); ++k) by_start[k] = k;
    std::sort(by_start.begin(), by_start.end(), [&](size_t a, size_t b) {
      const Slot& x = slots_[a];
      const Slot& y = slots_[b];
      return x.i < y.i || (x.i == y.i && x.j < y.j);
    });
    size_t total = 0;
    for (const Slot& s : slots_) total += s.pairs.size();
    out.clear();
    out.reserve(total);
    for (size_t k : by_start) {
      out.insert(out.end(), slots_[k].pairs.begin(), slots_[k].pairs.end());
      std::vector<Pair>().swap(slots_[k].pairs);
    }
  }

 private:
  struct Slot {
    int64_t i, j;
    std::vector<Pair> pairs;
  };
  const int64_t max_;
  std::atomic<int64_t> kept_{0};
  std::vector<Slot> slots_;
};

}  // namespace

Status run_join(const JoinSpec& spec, const Poller& poll, PairSink& sink, JoinResult& info,
                bool* ordered) {
  if (ordered) *ordered = true;
  const JoinPlan plan = plan_join(spec);
  if (plan.index && plan.by_blocks) {
    if (ordered) *ordered = false;
    info.used_index = true;
    BlockPlan blocks;
    blocks.use = true;
    blocks.blocks = plan.blocks;
    return run_block_join(spec, blocks, poll, sink, info);
  }
  Joiner joiner(spec, poll, sink);
  return joiner.run(info);
}

}  // namespace detail

Status join(const JoinSpec& spec, const Poller& poll, JoinResult& out) {
  out.pairs.clear();
  out.found = 0;
  out.used_index = false;
  out.longest_piece_ns = 0;
  detail::KeepPairs keep(spec.max_pairs);
  bool ordered = true;
  const Status st = detail::run_join(spec, poll, keep, out, &ordered);
  if (st != Status::kDone) return st;
  if (ordered) {
    keep.gather(out.pairs);
  } else {
    keep.gather_unordered(out.pairs);
  }
  return st;
}

}  // namespace search
}  // namespace ferrolune
