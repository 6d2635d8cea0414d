// Every floating-point value here comes from measures.cpp or the kernels,
// or is 1 minus a peak they compute, as rd_distance takes it.
#include "core/pairs.h"

#include "core/fork_join.h"
#include "core/fp_contract.h"

namespace ferrolune {

namespace {

using kernels::KernelTable;

// Shifts per slice of a long digest of n bytes, and the slices it has.
int slice_width(const PairPlan& p, int n) {
  const int64_t w = p.slice_work / n;
  return w < p.min_slice ? p.min_slice : w > n ? n : static_cast<int>(w);
}
int slices_of(const PairPlan& p, int n) {
  if (n <= p.long_digest) return 1;
  const int w = slice_width(p, n);
  return static_cast<int>((static_cast<int64_t>(n) + w - 1) / w);
}

// Lowers *o to v when v is smaller. Other slices of the same pair may do so
// at the same time, so it is done atomically.
void lower_to(double* o, double v) {
  double cur;
  __atomic_load(o, &cur, __ATOMIC_RELAXED);
  while (v < cur &&
         !__atomic_compare_exchange(o, &cur, &v, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}

// One piece: the pairs it covers, and which slice of their shifts.
struct Piece {
  const PairJob& job;
  const PairPlan& plan;
  const KernelTable& k;
  int slice;

  // rd of the pair (a, b). A long digest's pair is computed slice by slice:
  // 1 - peak falls as the peak rises (rounding keeps that order), so the
  // smallest of the slices' values is 1 - the largest peak, the whole's.
  // Slice 0 runs before every other (see PairJob::run) and stores its value.
  void rd(const unsigned char* a, int la, const unsigned char* b, int lb, double* o) const {
    if (la < lb || lb <= plan.long_digest) {
      if (slice == 0) *o = rd_distance(a, la, b, lb, k);
      return;
    }
    const int w = slice_width(plan, lb);
    const int64_t s0 = static_cast<int64_t>(slice) * w;
    if (s0 >= lb) return;
    const int s1 = s0 + w < lb ? static_cast<int>(s0 + w) : lb;
    const double d = 1.0 - k.crosscorr_peak_over(a, b, lb, static_cast<int>(s0), s1);
    if (slice == 0) {
      *o = d;
    } else {
      lower_to(o, d);
    }
  }

  // Measure m of the pairs of q = qs[qi] with the targets ts[t0..t1):
  // out[(t - t0) * stride]. q is the first of each pair when q_first, the
  // second otherwise (only rd is not symmetric).
  void line(int m, const PackedSet& qs, int64_t qi, const PackedSet& ts, int64_t t0, int64_t t1,
            double* out, int64_t stride, bool q_first) const {
    if (m != kRd && slice > 0) return;
    switch (m) {
      case kDct:
        k.dct_loop(qs.dct_value(qi), ts.dct, t0, t1, out, stride);
        return;
      case kMw:
        k.mw_loop(qs.mw.at(qi), qs.mw.length(qi), ts.mw, t0, t1, out, stride);
        return;
      case kRd: {
        const unsigned char* q = qs.rd.at(qi);
        const int q_len = qs.rd.length(qi);
        for_each_member(ts.rd, t0, t1, [&](int64_t t, const unsigned char* b, int b_len) {
          double* o = out + (t - t0) * stride;
          if (q_first) {
            rd(q, q_len, b, b_len, o);
          } else {
            rd(b, b_len, q, q_len, o);
          }
        });
        return;
      }
      case kHstrada: {
        const unsigned char* q = qs.hstrada.at(qi);
        const int q_len = qs.hstrada.length(qi);
        for_each_member(ts.hstrada, t0, t1, [&](int64_t t, const unsigned char* b, int b_len) {
          out[(t - t0) * stride] = static_cast<double>(hstrada_distance(q, q_len, b, b_len, k));
        });
        return;
      }
    }
  }

  // Cross pairs [p0, p1), p = i + j * nx: whole columns row by row (one
  // signature of x against a run of y), parts of a column as one signature
  // of y against a run of x.
  void cross(int64_t p0, int64_t p1) const {
    const PackedSet& x = *job.x;
    const PackedSet& y = *job.y;
    const int64_t nx = x.n;
    for (int64_t p = p0; p < p1;) {
      const int64_t j = p / nx, i = p % nx;
      if (i == 0 && p1 - p >= nx) {
        const int64_t j_end = j + (p1 - p) / nx;
        for (int c = 0; c < job.n_measures; ++c) {
          for (int64_t r = 0; r < nx; ++r) {
            line(job.measures[c], x, r, y, j, j_end, job.out[c] + r + j * nx, nx, true);
          }
        }
        p = j_end * nx;
      } else {
        const int64_t i_end = p1 - p < nx - i ? i + (p1 - p) : nx;
        for (int c = 0; c < job.n_measures; ++c) {
          line(job.measures[c], y, j, x, i, i_end, job.out[c] + p, 1, false);
        }
        p += i_end - i;
      }
    }
  }

  // All pairs [p0, p1) in dist order, row by row.
  void within(int64_t p0, int64_t p1) const {
    const PackedSet& x = *job.x;
    const int64_t n = x.n;
    // First position of row i's pairs.
    auto row_start = [n](int64_t i) { return i * n - i * (i + 1) / 2; };
    // The row holding p0: the last i with row_start(i) <= p0.
    int64_t lo = 0, hi = n - 2;
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo + 1) / 2;
      if (row_start(mid) <= p0) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    for (int64_t i = lo, p = p0; p < p1; ++i) {
      const int64_t j0 = i + 1 + (p - row_start(i));
      const int64_t len = p1 - p < n - j0 ? p1 - p : n - j0;
      for (int c = 0; c < job.n_measures; ++c) {
        line(job.measures[c], x, i, x, j0, j0 + len, job.out[c] + p, 1, true);
      }
      p += len;
    }
  }

  void run(int64_t piece) const {
    const int64_t total = job.pair_count();
    const int64_t p0 = piece * plan.pairs_per_piece;
    const int64_t p1 = total - p0 > plan.pairs_per_piece ? p0 + plan.pairs_per_piece : total;
    if (job.all_pairs()) {
      within(p0, p1);
    } else {
      cross(p0, p1);
    }
  }
};

}  // namespace

int64_t PairJob::pair_count() const {
  if (all_pairs()) return x->n * (x->n - 1) / 2;
  return x->n * y->n;
}

PairPlan PairJob::plan(int long_digest, int64_t slice_work, int min_slice) const {
  constexpr int64_t kMost = 8192;
  constexpr double kPieceWork = 2097152.0;
  PairPlan p;
  p.long_digest = long_digest;
  p.slice_work = slice_work;
  p.min_slice = min_slice;
  p.pairs_per_piece = kMost;
  bool with_rd = false;
  for (int c = 0; c < n_measures; ++c) with_rd = with_rd || measures[c] == kRd;
  if (!with_rd) return p;
  // An rd pair costs about n * n multiply-adds for digests of n bytes (the
  // second one's, the one shifted), or n times the shifts of a slice.
  const PackedSet& shifted = all_pairs() ? *x : *y;
  double work = 0.0;
  int longest = 0;
  for (int64_t i = 0; i < shifted.n; ++i) {
    const int n = shifted.rd.length(i);
    work += product(n, n > long_digest ? slice_width(p, n) : n);
    if (n > longest) longest = n;
  }
  const double pairs =
      kPieceWork / (shifted.n > 0 ? work / static_cast<double>(shifted.n) + 1.0 : 1.0);
  p.pairs_per_piece = pairs >= kMost ? kMost : pairs <= 1.0 ? 1 : static_cast<int64_t>(pairs);
  p.slices = slices_of(p, longest);
  return p;
}

bool PairJob::run(const PairPlan& plan, int threads, const std::function<bool()>& poll,
                  int poll_ms) const {
  const KernelTable& k = kernels ? *kernels : kernels::active_kernels();
  const int64_t total = pair_count();
  const int64_t pieces = total > 0 ? (total - 1) / plan.pairs_per_piece + 1 : 0;
  // Slice 0 of every pair first (all of it but the later slices of long
  // digests), then the later slices, which only lower what slice 0 stored.
  const Piece first{*this, plan, k, 0};
  if (!run_chunks(
          pieces, threads, [&](int64_t c) { first.run(c); }, poll, poll_ms))
    return false;
  if (plan.slices <= 1) return true;
  return run_chunks(
      pieces * (plan.slices - 1), threads,
      [&](int64_t c) {
        Piece{*this, plan, k, static_cast<int>(1 + c / pieces)}.run(c % pieces);
      },
      poll, poll_ms);
}

}  // namespace ferrolune
