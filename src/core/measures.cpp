// Every floating-point value here is a single rounding of exact integers or
// comes from the kernels, which keep the plain summation order.
#include "core/measures.h"

#include "core/fp_contract.h"

namespace ferrolune {

double mw_distance(const unsigned char* a, int len_a, const unsigned char* b, int len_b,
                   const kernels::KernelTable& k) {
  if (len_a != len_b) return -1.0;
  if (a == nullptr || b == nullptr) return -1.0;
  if (len_a <= 0) return -1.0;
  // The plain loop adds each byte's bit count (0..8) to a double. Every
  // partial sum is then a whole number of at most 8 * len_a < 2^34, which a
  // double holds exactly, so no addition rounds and the double sum equals
  // the exact integer count: converting that count once gives the same value.
  const uint64_t bits = k.differing_bits(a, b, len_a);
  return static_cast<double>(bits) / (static_cast<double>(len_a) * 8.0);
}

double rd_distance(const unsigned char* a, int len_a, const unsigned char* b, int len_b,
                   const kernels::KernelTable& k) {
  if (len_a < len_b) return 1.0;
  return 1.0 - k.crosscorr_peak(a, b, len_b);
}

int64_t hstrada_distance(const unsigned char* a, int len_a, const unsigned char* b, int len_b,
                         const kernels::KernelTable& k) {
  return k.abs_diff_sum(a, b, len_a < len_b ? len_a : len_b);
}

void distance_vector(const SignatureView& a, const SignatureView& b, double out[5],
                     const kernels::KernelTable& k) {
  out[0] = static_cast<double>(k.bit_distance(a.dct, b.dct));
  out[1] = mw_distance(a.mw, a.mw_len, b.mw, b.mw_len, k);
  out[2] = rd_distance(a.rd, a.rd_len, b.rd, b.rd_len, k);
  out[3] =
      static_cast<double>(hstrada_distance(a.hstrada, a.hstrada_len, b.hstrada, b.hstrada_len, k));
  out[4] = 0.0;
}

int rd_range_shifts(int n, int64_t range_work) {
  if (n <= 0) return 1;
  const int64_t w = range_work / n;
  return w < 1 ? 1 : w > n ? n : static_cast<int>(w);
}

bool rd_distance_stoppable(const unsigned char* a, int len_a, const unsigned char* b, int len_b,
                           double* out, const std::function<bool()>& stop,
                           const kernels::KernelTable& k, int64_t range_work) {
  if (len_a < len_b || len_b <= 0) {
    *out = rd_distance(a, len_a, b, len_b, k);
    return true;
  }
  // Each range's peak is its largest positive r (or 0.0), and the whole
  // peak the largest of them: r values are compared, never combined.
  const int n = len_b, w = rd_range_shifts(n, range_work);
  double best = 0.0;
  for (int s0 = 0; s0<n; s0 = n - s0> w ? s0 + w : n) {
    if (s0 > 0 && stop()) return false;
    const int s1 = n - s0 > w ? s0 + w : n;
    const double p = k.crosscorr_peak_over(a, b, n, s0, s1);
    best = p > best ? p : best;
  }
  *out = 1.0 - best;
  return true;
}

bool distance_vector_stoppable(const SignatureView& a, const SignatureView& b, double out[5],
                               const std::function<bool()>& stop, const kernels::KernelTable& k) {
  out[0] = static_cast<double>(k.bit_distance(a.dct, b.dct));
  out[1] = mw_distance(a.mw, a.mw_len, b.mw, b.mw_len, k);
  if (!rd_distance_stoppable(a.rd, a.rd_len, b.rd, b.rd_len, &out[2], stop, k)) return false;
  out[3] =
      static_cast<double>(hstrada_distance(a.hstrada, a.hstrada_len, b.hstrada, b.hstrada_len, k));
  out[4] = 0.0;
  return true;
}

}  // namespace ferrolune
