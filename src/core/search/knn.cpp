// The k nearest members by one measure: a scan of every target keeping the
// nearest in a heap, or, by dct, range queries of a growing radius through
// an index until the ball holds k members.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/fp_estimates.h"
#include "core/kernels/kernels.h"
#include "core/search/internal.h"

namespace ferrolune {
namespace search {

namespace {

using detail::kPieceNs;
using detail::kTile;

using detail::Cand;
using detail::cand_less;
using detail::order_key;
using detail::TopK;

class Nearest {
 public:
  Nearest(const KnnSpec& s, const Poller& poll, int32_t* j, double* value)
      : s_(s),
        poll_(poll),
        sides_(s),
        xv_(*sides_.x),
        tv_(*sides_.t),
        self_(sides_.self),
        out_j_(j),
        out_value_(value) {}

  Status run() {
    width_ = knn_width(s_);
    const int64_t rows = s_.row_to - s_.row_from;
    if (width_ <= 0 || rows <= 0) return Status::kDone;
    const int64_t tn = tv_.size();
    const detail::KnnPlan plan = detail::plan_knn(s_, sides_);
    threads_ = detail::threads_for(plan.cost, s_.threads);
    if (plan.index) {
      if (!indexes_.prepare(tv_, plan.blocks, s_.threads, poll_)) return Status::kInterrupted;
      use_index_ = true;
      auto_fallback_ = s_.method == Method::kAuto;
      start_radius_ = detail::expected_radius(tv_.live(), width_);
      rows_per_piece_ = std::max<int64_t>(
          1, static_cast<int64_t>(kPieceNs / (0.2 * static_cast<double>(tn) + 100)));
    } else {
      const double per_query = detail::pair_cost(s_.by, tv_) * static_cast<double>(tn) + 100;
      // Few queries, or queries that each take longer than a piece: the
      // targets are cut into parts too (pieces of about kPieceNs, enough of
      // them for every thread), and the parts' answers merged. Those are
      // held for every row at once, so they are kept under about 10^7.
      if (width_ <= 4096) {
        int64_t tp = static_cast<int64_t>(per_query / kPieceNs) + 1;
        if (rows < 4 * threads_) tp = std::max<int64_t>(tp, (4 * threads_ + rows - 1) / rows);
        tp = std::min<int64_t>(tp, std::max<int64_t>(1, tn / 1024));
        tp = std::min<int64_t>(tp, std::max<int64_t>(1, 10000000 / (rows * width_)));
        parts_ = std::max<int64_t>(1, tp);
      }
      rows_per_piece_ = std::max<int64_t>(
          1, static_cast<int64_t>(kPieceNs * static_cast<double>(parts_) / per_query));
      if (parts_ > 1) {
        rows_per_piece_ = 1;
        partial_.resize(static_cast<size_t>(rows * parts_));
      }
    }
    const int64_t row_pieces = (rows + rows_per_piece_ - 1) / rows_per_piece_;
    auto work = [&](int64_t c) { run_piece(c); };
    if (!detail::run_parallel(row_pieces * parts_, threads_, work, poll_))
      return Status::kInterrupted;
    if (parts_ > 1) {
      auto merge = [&](int64_t r) { merge_row(r); };
      if (!detail::run_parallel(rows, threads_, merge, poll_)) return Status::kInterrupted;
    }
    return Status::kDone;
  }

 private:
  // The query row: its set, its member there and its dct value.
  struct Row {
    const PackedSet* set = nullptr;
    int64_t local = 0;
    uint64_t q = 0;
  };

  void run_piece(int64_t c) {
    const int64_t row_piece = c / parts_;
    const int64_t part = c % parts_;
    const int64_t r0 = s_.row_from + row_piece * rows_per_piece_;
    const int64_t r1 = std::min(r0 + rows_per_piece_, s_.row_to);
    TopK top;
    top.width = static_cast<size_t>(width_);
    std::vector<Cand> found;
    for (int64_t i = r0; i < r1; ++i) {
      Row row;
      const Piece& xp = xv_.piece(xv_.locate(i, &row.local));
      if (xp.is_removed(row.local)) {
        if (part == 0) write_row(i, nullptr);
        continue;
      }
      row.set = xp.set;
      row.q = xp.set->dct_value(row.local);
      top.heap.clear();
      if (use_index_ && index_query(i, row.q, found)) {
        write_row(i, found.data());
        continue;
      }
      const int64_t tn = tv_.size();
      const int64_t per_part = (tn + parts_ - 1) / parts_;
      const int64_t j0 = part * per_part, j1 = std::min(tn, j0 + per_part);
      scan(i, row, j0, j1, top);
      top.finish();
      if (parts_ > 1) {
        partial_[static_cast<size_t>((i - s_.row_from) * parts_ + part)] = top.heap;
      } else {
        write_row(i, top.heap.data());
      }
    }
  }

  // By dct: the targets within one bit less than the farthest kept (64
  // until the heap is full), a tile at a time through the kernel's
  // dct_within; a member no nearer than the farthest kept never enters
  // (positions only grow, so an equal count loses its tie).
  void scan_dct(int64_t i, uint64_t q, const Piece& tp, int64_t a0, int64_t a1, TopK& top,
                int& radius) const {
    const kernels::KernelTable& kt = kernels::active_kernels();
    int32_t hits[kTile];
    for (int64_t a = a0; a < a1; a += kTile) {
      const int64_t b = std::min(a + kTile, a1);
      const int64_t n_hits = kt.dct_within(q, tp.set->dct, a, b, radius, hits);
      for (int64_t h = 0; h < n_hits; ++h) {
        const int64_t jl = hits[h];
        const int64_t j = tp.start + jl;
        if ((self_ && j == i) || tp.is_removed(jl)) continue;
        const double d =
            static_cast<double>(kernels::popcount64_portable(q ^ tp.set->dct_value(jl)));
        if (top.heap.size() == top.width && d >= top.heap.front().key) continue;
        top.offer(Cand{d, static_cast<int32_t>(j), d});
        if (top.heap.size() == top.width) radius = static_cast<int>(top.heap.front().key) - 1;
      }
    }
  }

  // The targets [j0, j1), piece by piece and a tile at a time, by any
  // measure.
  void scan(int64_t i, const Row& row, int64_t j0, int64_t j1, TopK& top) const {
    if (j0 >= j1) return;
    int radius = 64;
    double buf[kTile];
    int64_t local;
    for (int p = tv_.locate(j0, &local); p < tv_.count() && j0 < j1; ++p) {
      const Piece& tp = tv_.piece(p);
      const int64_t a0 = j0 - tp.start, a1 = std::min(j1, tp.end()) - tp.start;
      j0 = tp.start + a1;
      if (s_.by == kDct) {
        scan_dct(i, row.q, tp, a0, a1, top, radius);
        continue;
      }
      for (int64_t a = a0; a < a1; a += kTile) {
        const int64_t b = std::min(a + kTile, a1);
        detail::measure_tile(s_.by, *row.set, row.local, *tp.set, a, b, buf);
        for (int64_t jl = a; jl < b; ++jl) {
          const int64_t j = tp.start + jl;
          if ((self_ && j == i) || tp.is_removed(jl)) continue;
          top.offer(Cand{order_key(s_.by, buf[jl - a]), static_cast<int32_t>(j), buf[jl - a]});
        }
      }
    }
  }

  // Grows the radius until the balls of the pieces' indexes hold enough
  // members. False when the indexes stopped paying (auto) and the row is to
  // be scanned.
  // The budget (auto) is a quarter of a scan of every target, the buckets'
  // real sizes counted before any is read: a row given up costs at most
  // that on top of its scan.
  // The radius starts where `width` random codes are expected: every
  // member within r is found at r, so starting there loses none, and on
  // uniform codes the radii below it would be walked for nothing.
  bool index_query(int64_t i, uint64_t q, std::vector<Cand>& found) const {
    const int64_t budget = auto_fallback_ ? tv_.size() / 4 + 64 : -1;
    int64_t work = 0;
    for (int r = start_radius_; r <= 64; ++r) {
      found.clear();
      for (int p = 0; p < tv_.count(); ++p) {
        const Piece& tp = tv_.piece(p);
        if (budget >= 0 && work + indexes_.part(p).lookup_work(r) > budget) return false;
        const bool complete = indexes_.part(p).range(
            q, r,
            [&](int64_t jl, int d) {
              const int64_t j = tp.start + jl;
              if ((self_ && j == i) || tp.is_removed(jl)) return;
              found.push_back(
                  Cand{static_cast<double>(d), static_cast<int32_t>(j), static_cast<double>(d)});
            },
            budget, work);
        if (!complete) return false;
      }
      if (static_cast<int64_t>(found.size()) >= width_) break;
    }
    // Fewer than the live targets at radius 64: an index that does not
    // hold its members (a damaged file); the scan answers.
    if (static_cast<int64_t>(found.size()) < width_) return false;
    const auto mid = found.begin() + static_cast<std::ptrdiff_t>(width_);
    std::partial_sort(found.begin(), mid, found.end(), cand_less);
    return true;
  }

  // Row i's neighbours; c null: none (a removed row).
  void write_row(int64_t i, const Cand* c) const {
    const int64_t base = (i - s_.row_from) * width_;
    for (int64_t t = 0; t < width_; ++t) {
      out_j_[base + t] = c != nullptr ? c[t].j : -1;
      out_value_[base + t] = c != nullptr ? c[t].value : std::numeric_limits<double>::quiet_NaN();
    }
  }

  void merge_row(int64_t r) {
    if (xv_.removed(s_.row_from + r)) return;
    std::vector<Cand> all;
    for (int64_t part = 0; part < parts_; ++part) {
      std::vector<Cand>& p = partial_[static_cast<size_t>(r * parts_ + part)];
      all.insert(all.end(), p.begin(), p.end());
      std::vector<Cand>().swap(p);
    }
    std::sort(all.begin(), all.end(), cand_less);
    write_row(s_.row_from + r, all.data());
  }

  const KnnSpec& s_;
  const Poller& poll_;
  const detail::Sides sides_;
  const View& xv_;
  const View& tv_;
  const bool self_;
  int32_t* out_j_;
  double* out_value_;
  int64_t width_ = 0;
  int threads_ = 1;  // those the estimated work is worth
  int64_t rows_per_piece_ = 1;
  int64_t parts_ = 1;  // parts the targets are cut into
  bool use_index_ = false;
  bool auto_fallback_ = false;
  int start_radius_ = 0;
  detail::PieceIndexes indexes_;
  std::vector<std::vector<Cand>> partial_;
};

}  // namespace

Status knn(const KnnSpec& spec, const Poller& poll, int32_t* j, double* value) {
  Nearest nearest(spec, poll, j, value);
  return nearest.run();
}

}  // namespace search
}  // namespace ferrolune
