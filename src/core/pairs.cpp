// Every floating-point value here is a single rounding of exact integers (the
// mw fraction) or comes from measures.cpp; contraction is kept off all the
// same, so no compiler flag can fuse anything here.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include "core/pairs.h"

#include <cstring>

#include "core/kernels/kernels.h"

namespace ferrolune {

namespace {

// Least significant byte first, whatever the machine's byte order, so a set
// saved on one machine reads the same on another.
// (Written out so that compilers see one 8-byte load on such machines.)
inline uint64_t load_le64(const unsigned char* p) {
  return static_cast<uint64_t>(p[0]) | static_cast<uint64_t>(p[1]) << 8 |
         static_cast<uint64_t>(p[2]) << 16 | static_cast<uint64_t>(p[3]) << 24 |
         static_cast<uint64_t>(p[4]) << 32 | static_cast<uint64_t>(p[5]) << 40 |
         static_cast<uint64_t>(p[6]) << 48 | static_cast<uint64_t>(p[7]) << 56;
}

// Two hashes are compared word by word; xor and popcount do not depend on
// the byte order, so the machine's own order is used.
inline uint64_t load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Population counts: the processor's instruction where it has one (chosen at
// run time), bit arithmetic otherwise. Both count bits exactly, so the
// choice never changes a value.
struct SoftPop {
  static inline int pop(uint64_t v) { return kernels::popcount64_portable(v); }
};
struct HardPop {
  static inline int pop(uint64_t v) { return __builtin_popcountll(v); }
};

template <class Pop>
inline void dct_loop(uint64_t q, const unsigned char* dct, int64_t t0, int64_t t1, double* out,
                     int64_t stride) {
  for (int64_t t = t0; t < t1; ++t) {
    out[(t - t0) * stride] = static_cast<double>(Pop::pop(q ^ load_le64(dct + 8 * t)));
  }
}

// The fraction that ph_hammingdistance2 returns: differing bits over 8 bits
// per byte, -1 when the lengths differ or are 0. Its sum of per-byte counts
// is a whole number below 2^53, so counting by words gives the same double.
template <class Pop>
inline void mw_loop(const unsigned char* q, int q_len, const ByteColumn& mw, int64_t t0, int64_t t1,
                    double* out, int64_t stride) {
  for (int64_t t = t0; t < t1; ++t) {
    double& o = out[(t - t0) * stride];
    const int len = mw.length(t);
    if (len != q_len || q_len <= 0) {
      o = -1.0;
      continue;
    }
    const unsigned char* p = mw.at(t);
    int64_t bits = 0;
    int k = 0;
    for (; k + 8 <= len; k += 8) bits += Pop::pop(load64(q + k) ^ load64(p + k));
    for (; k < len; ++k) bits += Pop::pop(static_cast<uint64_t>(q[k] ^ p[k]));
    o = static_cast<double>(bits) / (static_cast<double>(len) * 8.0);
  }
}

#ifdef FERROLUNE_HAVE_POPCNT_PATH
__attribute__((target("popcnt"))) void dct_loop_hw(uint64_t q, const unsigned char* dct, int64_t t0,
                                                   int64_t t1, double* out, int64_t stride) {
  dct_loop<HardPop>(q, dct, t0, t1, out, stride);
}
__attribute__((target("popcnt"))) void mw_loop_hw(const unsigned char* q, int q_len,
                                                  const ByteColumn& mw, int64_t t0, int64_t t1,
                                                  double* out, int64_t stride) {
  mw_loop<HardPop>(q, q_len, mw, t0, t1, out, stride);
}
#endif

void measure_run(int m, const PackedSet& qs, int64_t qi, const PackedSet& ts, int64_t t0,
                 int64_t t1, double* out, int64_t stride) {
  switch (m) {
    case kDct:
      dct_run(qs.dct_value(qi), ts.dct, t0, t1, out, stride);
      return;
    case kMw:
      mw_run(qs.mw.at(qi), qs.mw.length(qi), ts.mw, t0, t1, out, stride);
      return;
    case kRd: {
      const unsigned char* q = qs.rd.at(qi);
      const int q_len = qs.rd.length(qi);
      for (int64_t t = t0; t < t1; ++t) {
        out[(t - t0) * stride] = rd_distance(q, q_len, ts.rd.at(t), ts.rd.length(t));
      }
      return;
    }
    case kHstrada: {
      const unsigned char* q = qs.hstrada.at(qi);
      const int q_len = qs.hstrada.length(qi);
      for (int64_t t = t0; t < t1; ++t) {
        out[(t - t0) * stride] =
            static_cast<double>(hstrada_distance(q, q_len, ts.hstrada.at(t), ts.hstrada.length(t)));
      }
      return;
    }
  }
}

// First position of row i's pairs in dist order.
inline int64_t dist_start(int64_t i, int64_t n) { return i * n - i * (i + 1) / 2; }

}  // namespace

uint64_t PackedSet::dct_value(int64_t i) const { return load_le64(dct + 8 * i); }

void dct_run(uint64_t q, const unsigned char* dct, int64_t t0, int64_t t1, double* out,
             int64_t stride) {
#ifdef FERROLUNE_HAVE_POPCNT_PATH
  if (kernels::cpu_has_popcnt()) return dct_loop_hw(q, dct, t0, t1, out, stride);
#endif
  dct_loop<SoftPop>(q, dct, t0, t1, out, stride);
}

void mw_run(const unsigned char* q, int q_len, const ByteColumn& mw, int64_t t0, int64_t t1,
            double* out, int64_t stride) {
#ifdef FERROLUNE_HAVE_POPCNT_PATH
  if (kernels::cpu_has_popcnt()) return mw_loop_hw(q, q_len, mw, t0, t1, out, stride);
#endif
  mw_loop<SoftPop>(q, q_len, mw, t0, t1, out, stride);
}

int64_t PairJob::pair_count() const {
  if (all_pairs()) return x->n * (x->n - 1) / 2;
  return x->n * y->n;
}

int64_t PairJob::chunk_count(int64_t chunk_pairs) const {
  if (pair_count() == 0) return 0;
  if (all_pairs()) return (pair_count() + chunk_pairs - 1) / chunk_pairs;
  // Cross: whole columns (one target against every row of x) per piece.
  const int64_t cols = x->n >= chunk_pairs ? 1 : chunk_pairs / x->n;
  return (y->n + cols - 1) / cols;
}

void PairJob::run_chunk(int64_t c, int64_t chunk_pairs) const noexcept {
  if (!all_pairs()) {
    const int64_t nx = x->n;
    const int64_t cols = nx >= chunk_pairs ? 1 : chunk_pairs / nx;
    const int64_t j0 = c * cols;
    const int64_t j1 = j0 + cols < y->n ? j0 + cols : y->n;
    for (int k = 0; k < n_measures; ++k) {
      for (int64_t i = 0; i < nx; ++i) {
        measure_run(measures[k], *x, i, *y, j0, j1, out[k] + i + j0 * nx, nx);
      }
    }
    return;
  }
  const int64_t n = x->n;
  const int64_t total = pair_count();
  const int64_t p0 = c * chunk_pairs;
  const int64_t p1 = p0 + chunk_pairs < total ? p0 + chunk_pairs : total;
  // The row holding p0: the last i with dist_start(i) <= p0.
  int64_t lo = 0, hi = n - 2;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo + 1) / 2;
    if (dist_start(mid, n) <= p0) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  for (int64_t i = lo, p = p0; p < p1; ++i) {
    const int64_t j0 = i + 1 + (p - dist_start(i, n));
    const int64_t len = p1 - p < n - j0 ? p1 - p : n - j0;
    for (int k = 0; k < n_measures; ++k)
      measure_run(measures[k], *x, i, *x, j0, j0 + len, out[k] + p, 1);
    p += len;
  }
}

}  // namespace ferrolune
