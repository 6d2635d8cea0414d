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

#include "core/fp_estimates.h"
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
        sides_(s),
        xv_(*sides_.x),
        tv_(*sides_.t),
        self_(sides_.self),
        order_(s.limits),
        kt_(kernels::active_kernels()) {}

  // `plan`: plan_join's for the same spec.
  Status run(JoinResult& info, const JoinPlan& plan) {
    const int64_t rows = s_.row_to - s_.row_from;
    if (order_.n == 0 || rows <= 0 || tv_.size() == 0) return Status::kDone;
    info.used_index = plan.index;
    radius_ = order_.m[0] == kDct ? dct_radius(order_.limit[0]) : -1;
    if (order_.m[0] == kDct && radius_ < 0) return Status::kDone;
    threads_ = threads_for(plan.cost, s_.threads);
    double row_ns = 0;  // estimated work of one row
    if (plan.index) {
      if (!indexes_.prepare(tv_, plan.blocks, s_.threads, poll_)) return Status::kInterrupted;
      use_index_ = true;
      auto_fallback_ = s_.method == Method::kAuto;
      for (int p = 0; p < tv_.count(); ++p)
        row_ns += DctIndex::query_cost(tv_.piece(p).set->n, radius_, indexes_.part(p).blocks());
      row_ns += 50.0 * tv_.count();
    } else {
      const double first = pair_cost(order_.m[0], tv_);
      tile_ = std::max<int64_t>(
          1, std::min<int64_t>(kTile, static_cast<int64_t>(kPieceNs / 4 / first)));
      row_ns = first * static_cast<double>(tv_.size()) / (self_ ? 2.0 : 1.0) + 50.0;
    }
    rows_per_span_ = std::max<int64_t>(1, static_cast<int64_t>(4 * kPieceNs / row_ns));
    // Rows that make one span, over many pieces (an archive's segments):
    // each row's pieces side by side on the pool, the rows in turn.
    if (use_index_ && tv_.count() > 1 && rows <= rows_per_span_) {
      const int t = pooled_threads_for(row_ns, std::min(s_.threads, tv_.count()));
      if (t > 1) {
        pieces_threads_ = t;
        threads_ = 1;
      }
    }
    want_ = static_cast<size_t>(4 * threads_);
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
      poll_.report(share_before(next_row));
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
    return run_rounds<Span>(threads_, want_, poll_, stop_, fresh, split_last, step, &longest_);
  }

  // The share of the rows' work before row i: of their rows, or within
  // one set (each row's targets the members after it) of their pairs.
  double share_before(int64_t i) const {
    const double from = static_cast<double>(s_.row_from), to = static_cast<double>(s_.row_to);
    const double at = static_cast<double>(i);
    if (!self_) return (at - from) / (to - from);
    const double n = static_cast<double>(tv_.size());
    auto before = [n](double r) { return r * n - r * (r + 1) / 2; };
    const double all = before(to) - before(from);
    return all > 0 ? (before(at) - before(from)) / all : 1.0;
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
    Found found;
    found.per = s_.keep_values ? order_.n : 0;
    const int64_t tn = tv_.size();
    while (!finished(sp)) {
      if (sp.work >= kPieceNs || stop_.load(std::memory_order_relaxed)) break;
      const int64_t i = sp.i;
      const int64_t j_end = i == sp.end_i ? sp.end_j : tn;
      const int64_t j_from = std::max(sp.j, self_ ? i + 1 : 0);
      int64_t j = j_end;
      Row row;
      if (i < xv_.size()) {
        const Piece& xp = xv_.piece(xv_.locate(i, &row.local));
        row.set = xp.set;
        row.q = xp.set->dct_value(row.local);
        if (xp.is_removed(row.local)) {
          j = j_end;  // a removed member is in no pair
        } else if (use_index_ && j_from == (self_ ? i + 1 : 0) && j_end == tn) {
          j = index_row(i, row, found, sp.work);
        } else {
          j = scan(i, row, j_from, j_end, found, sp.work);
        }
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

  void hand_over(int64_t slot, Found& found) {
    if (found.empty()) return;
    const int64_t n = static_cast<int64_t>(found.size());
    found_.fetch_add(n);
    if (!sink_.take(slot, found)) stop_.store(true);
    found.clear();
  }

  // The query row: its set, its member there and its dct value.
  struct Row {
    const PackedSet* set = nullptr;
    int64_t local = 0;
    uint64_t q = 0;
  };

  // Targets [j, j_end) of row i, piece by piece and a tile at a time: the
  // first limit over the tile, the others pair by pair on what passes.
  // Returns where it stopped (j_end, or earlier when the budget ran out). A
  // dct limit first is met by whole bit counts up to the radius (the same
  // pairs: a count d is within the limit exactly when d <= floor(limit)).
  int64_t scan(int64_t i, const Row& row, int64_t j, int64_t j_end, Found& found,
               double& work) const {
    if (j >= j_end) return j_end;
    const int first = order_.m[0];
    int32_t hits[kTile];
    double values[kTile];
    double kept[kMeasureCount];
    double* keep = found.per > 0 ? kept : nullptr;
    int64_t local;
    for (int p = tv_.locate(j, &local); p < tv_.count() && j < j_end; ++p) {
      const Piece& tp = tv_.piece(p);
      const PackedSet& ts = *tp.set;
      int64_t a = j - tp.start;
      const int64_t b = std::min(j_end, tp.end()) - tp.start;
      while (a < b) {
        if (work >= kPieceNs) return tp.start + a;
        const int64_t a1 = std::min(b, a + tile_);
        int64_t n_hits = 0;
        if (first == kDct) {
          n_hits = kt_.dct_within(row.q, ts.dct, a, a1, radius_, hits);
          work += 0.4 * static_cast<double>(a1 - a);
        } else {
          measure_tile(first, *row.set, row.local, ts, a, a1, values);
          for (int64_t t = a; t < a1; ++t) {
            work += pair_work(first, *row.set, row.local, ts, t);
            hits[n_hits] = static_cast<int32_t>(t);
            n_hits += within(values[t - a], order_.limit[0]) ? 1 : 0;
          }
        }
        for (int64_t h = 0; h < n_hits; ++h) {
          const int64_t t = hits[h];
          if (tp.is_removed(t)) continue;
          if (keep != nullptr)
            kept[0] =
                first == kDct
                    ? static_cast<double>(kernels::popcount64_portable(row.q ^ ts.dct_value(t)))
                    : values[t - a];
          if (order_.n > 1 && !meets_rest(order_, 1, *row.set, row.local, ts, t, &work, keep)) {
            if (work >= kPieceNs) return tp.start + t + 1;
            continue;
          }
          found.add(i, tp.start + t, kept);
          work += 2.0;
          if (work >= kPieceNs && h + 1 < n_hits) return tp.start + t + 1;
        }
        a = a1;
      }
      j = tp.start + b;
    }
    return j_end;
  }

  // Row i's candidates (positions of `from` or after, not removed) within
  // the radius in piece p, appended to `near` in order: through the
  // piece's index while the buckets it reads (their real sizes, counted
  // before any is read) hold fewer than a quarter of the piece's members (a
  // member read from a bucket costs a few of the scan's: its position too,
  // runs in no order), so a row given up costs at most about a scan on top
  // of its scan; else by a scan of the piece's dct values. Returns the
  // estimated work.
  double piece_row(int p, const Row& row, int64_t from, std::vector<int32_t>& near) const {
    const Piece& tp = tv_.piece(p);
    const int64_t n = tp.set->n;
    const DctIndex& index = indexes_.part(p);
    const int64_t budget = auto_fallback_ ? n / 4 + 64 : -1;
    int64_t units = 0;
    const size_t before = near.size();
    const bool complete = (budget < 0 || index.lookup_work(radius_) <= budget) &&
                          index.range(
                              row.q, radius_,
                              [&](int64_t jl, int) {
                                const int64_t g = tp.start + jl;
                                if (g >= from && !tp.is_removed(jl))
                                  near.push_back(static_cast<int32_t>(g));
                              },
                              budget, units);
    double work = 0.5 * static_cast<double>(units);
    if (complete) {
      std::sort(near.begin() + static_cast<std::ptrdiff_t>(before), near.end());
      return work;
    }
    near.resize(before);
    int32_t hits[kTile];
    for (int64_t a = std::max<int64_t>(0, from - tp.start); a < n; a += kTile) {
      const int64_t a1 = std::min(n, a + kTile);
      const int64_t n_hits = kt_.dct_within(row.q, tp.set->dct, a, a1, radius_, hits);
      work += 0.4 * static_cast<double>(a1 - a);
      for (int64_t h = 0; h < n_hits; ++h)
        if (!tp.is_removed(hits[h])) near.push_back(static_cast<int32_t>(tp.start + hits[h]));
    }
    return work;
  }

  // Row i's pairs through each piece's index, in order of j. The other
  // limits are measured on the candidates in that order until the budget
  // is spent; returns where the row is to go on (the rest is then
  // scanned), the targets' size when it is done. With pieces_threads_,
  // the pieces are searched side by side on the pool, each into its own
  // list, and the lists joined in the pieces' order: the same candidates
  // in the same order.
  int64_t index_row(int64_t i, const Row& row, Found& found, double& work) const {
    const int64_t tn = tv_.size();
    const int64_t from = self_ ? i + 1 : 0;
    std::vector<int32_t> near;
    const int first = tv_.first_after(from);
    const int count = tv_.count() - first;
    if (pieces_threads_ > 1 && count > 1) {
      std::vector<std::vector<int32_t>> lists(static_cast<size_t>(count));
      std::vector<double> works(static_cast<size_t>(count), 0.0);
      // The largest pieces are taken first, so that the run does not end
      // waiting on a large one started last.
      std::vector<int> order(static_cast<size_t>(count));
      for (int c = 0; c < count; ++c) order[static_cast<size_t>(c)] = c;
      std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return tv_.piece(first + a).set->n > tv_.piece(first + b).set->n;
      });
      auto one = [&](int64_t k) {
        const size_t c = static_cast<size_t>(order[static_cast<size_t>(k)]);
        works[c] = piece_row(first + static_cast<int>(c), row, from, lists[c]);
      };
      // Pieces of tens of microseconds: the calling thread's rounds poll
      // between the rows' spans, not here.
      if (!run_parallel(count, pieces_threads_, one, Poller{}, nullptr, true))
        throw std::bad_alloc();
      size_t total = 0;
      for (const std::vector<int32_t>& l : lists) total += l.size();
      near.reserve(total);
      for (int c = 0; c < count; ++c) {
        work += works[static_cast<size_t>(c)];
        near.insert(near.end(), lists[static_cast<size_t>(c)].begin(),
                    lists[static_cast<size_t>(c)].end());
      }
    } else {
      for (int p = first; p < tv_.count(); ++p) work += piece_row(p, row, from, near);
    }
    const bool one = tv_.count() == 1;
    double kept[kMeasureCount];
    double* keep = found.per > 0 ? kept : nullptr;
    for (size_t k = 0; k < near.size(); ++k) {
      if (work >= kPieceNs) return near[k];
      const int64_t j = near[k];
      work += 2.0;
      if (order_.n > 1 || keep != nullptr) {
        int64_t jl = j;
        const PackedSet& ts = one ? *tv_.piece(0).set : *tv_.piece(tv_.locate(j, &jl)).set;
        if (keep != nullptr)
          kept[0] = static_cast<double>(kernels::popcount64_portable(row.q ^ ts.dct_value(jl)));
        if (order_.n > 1 && !meets_rest(order_, 1, *row.set, row.local, ts, jl, &work, keep))
          continue;
      }
      found.add(i, j, kept);
    }
    return tn;
  }

  const JoinSpec& s_;
  const Poller& poll_;
  PairSink& sink_;
  const Sides sides_;
  const View& xv_;
  const View& tv_;
  const bool self_;
  const LimitOrder order_;
  const kernels::KernelTable& kt_;
  int radius_ = -1;
  int threads_ = 1;         // those the estimated work is worth
  int pieces_threads_ = 1;  // those one row's pieces are searched on
  int64_t tile_ = kTile;
  int64_t rows_per_span_ = 1;
  size_t want_ = 4;
  bool use_index_ = false;
  bool auto_fallback_ = false;
  PieceIndexes indexes_;
  std::atomic<int64_t> found_{0};
  std::atomic<bool> stop_{false};
  double longest_ = 0;
};

// The pairs kept in order: a run of pairs per slot, the slots in the order
// of their first pair.
class KeepPairs : public PairSink {
 public:
  explicit KeepPairs(int64_t max_pairs) : max_(max_pairs) {}

  bool take(int64_t slot, Found& found) override {
    const int64_t n = static_cast<int64_t>(found.size());
    if (kept_.fetch_add(n) + n > max_) return false;
    Found& to = slots_[static_cast<size_t>(slot)].found;
    to.per = found.per;
    to.pairs.insert(to.pairs.end(), found.pairs.begin(), found.pairs.end());
    to.values.insert(to.values.end(), found.values.begin(), found.values.end());
    found.clear();
    return true;
  }
  int64_t open_slot(int64_t first_i, int64_t first_j) override {
    slots_.push_back(Slot{first_i, first_j, {}});
    return static_cast<int64_t>(slots_.size()) - 1;
  }

  // Every pair into out.pairs, sorted by (i, j), and the values kept into
  // out.values by measure: the slots in the order of their first pairs
  // (`sort`: from slots in any order, sorted here).
  void gather(const LimitOrder& order, bool sort, JoinResult& out) {
    std::vector<size_t> by_start(slots_.size());
    for (size_t k = 0; k < by_start.size(); ++k) by_start[k] = k;
    std::sort(by_start.begin(), by_start.end(), [&](size_t a, size_t b) {
      const Slot& x = slots_[a];
      const Slot& y = slots_[b];
      return x.i < y.i || (x.i == y.i && x.j < y.j);
    });
    size_t total = 0;
    int per = 0;
    for (const Slot& s : slots_) {
      total += s.found.size();
      per = std::max(per, s.found.per);
    }
    Found all;
    all.per = per;
    all.pairs.reserve(total);
    all.values.reserve(total * static_cast<size_t>(per));
    for (size_t k : by_start) {
      Found& f = slots_[k].found;
      all.pairs.insert(all.pairs.end(), f.pairs.begin(), f.pairs.end());
      all.values.insert(all.values.end(), f.values.begin(), f.values.end());
      Found().pairs.swap(f.pairs);
      std::vector<double>().swap(f.values);
    }
    std::vector<size_t> at;  // the sorted pairs' places in `all`
    if (sort) {
      at.resize(total);
      for (size_t p = 0; p < total; ++p) at[p] = p;
      std::sort(at.begin(), at.end(), [&](size_t a, size_t b) {
        const Pair& x = all.pairs[a];
        const Pair& y = all.pairs[b];
        return x.i < y.i || (x.i == y.i && x.j < y.j);
      });
    }
    auto place = [&](size_t p) { return sort ? at[p] : p; };
    out.pairs.resize(total);
    for (size_t p = 0; p < total; ++p) out.pairs[p] = all.pairs[place(p)];
    std::vector<Pair>().swap(all.pairs);
    for (int c = 0; c < per; ++c) {
      std::vector<double>& v = out.values[order.m[c]];
      v.resize(total);
      for (size_t p = 0; p < total; ++p)
        v[p] = all.values[place(p) * static_cast<size_t>(per) + static_cast<size_t>(c)];
    }
  }

 private:
  struct Slot {
    int64_t i, j;
    Found found;
  };
  const int64_t max_;
  std::atomic<int64_t> kept_{0};
  std::vector<Slot> slots_;
};

}  // namespace

Status run_join(const JoinSpec& spec_in, const Poller& poll, PairSink& sink, JoinResult& info,
                bool* ordered) {
  if (ordered) *ordered = true;
  // The limits after the first read their columns at scattered pairs: with
  // many rows, through offsets (made here for pieces without them).
  JoinSpec spec = spec_in;
  WithOffsets xo, yo;
  const LimitOrder order(spec_in.limits);
  if (order.n > 1 && spec_in.row_to - spec_in.row_from >= 64) {
    bool cols[kMeasureCount] = {false, false, false, false};
    for (int c = 1; c < order.n; ++c) cols[order.m[c]] = true;
    const Sides sides(spec_in);
    // The pairs that reach the second limit, each a read of both sides (a
    // self-join's sample of its own members does not see its groups of
    // near copies: many).
    const double reads = sides.self ? -1 : first_limit_pairs(spec_in, sides);
    spec.xs = &xo.of(*sides.x, cols, reads);
    spec.ys = sides.self ? nullptr : &yo.of(*sides.t, cols, reads);
  }
  const Sides sides(spec);
  const JoinPlan plan = plan_join(spec, sides);
  if (plan.index && plan.by_blocks) {
    if (ordered) *ordered = false;
    info.used_index = true;
    BlockPlan blocks;
    blocks.use = true;
    blocks.blocks = plan.blocks;
    return run_block_join(spec, *sides.x, blocks, poll, sink, info);
  }
  Joiner joiner(spec, poll, sink);
  return joiner.run(info, plan);
}

}  // namespace detail

Status join(const JoinSpec& spec, const Poller& poll, JoinResult& out) {
  out.pairs.clear();
  for (std::vector<double>& v : out.values) v.clear();
  out.found = 0;
  out.used_index = false;
  out.longest_piece_ns = 0;
  detail::KeepPairs keep(spec.max_pairs);
  bool ordered = true;
  const Status st = detail::run_join(spec, poll, keep, out, &ordered);
  if (st != Status::kDone) return st;
  keep.gather(detail::LimitOrder(spec.limits), !ordered, out);
  return st;
}

}  // namespace search
}  // namespace ferrolune
