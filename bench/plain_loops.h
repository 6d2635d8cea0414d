// The plain loops the fast kernels replace, as the package first had them:
// one remainder per product in the cross-correlation, the bit-clearing count
// per byte in the bit distance, one byte at a time in the sum of absolute
// differences. Benchmarked beside the kernels in the same run.
#ifndef FERROLUNE_BENCH_PLAIN_LOOPS_H
#define FERROLUNE_BENCH_PLAIN_LOOPS_H

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <cmath>
#include <cstdint>

namespace plain {

inline int bitcount8(unsigned char v) {
  int count = 0;
  while (v != 0) {
    v = static_cast<unsigned char>(v & (v - 1));
    ++count;
  }
  return count;
}

inline double hammingdistance2(const unsigned char* a, int lenA, const unsigned char* b, int lenB) {
  if (lenA != lenB || a == nullptr || b == nullptr || lenA <= 0) return -1.0;
  double sum = 0.0;
  for (int i = 0; i < lenA; ++i) {
    const unsigned char v = static_cast<unsigned char>(a[i] ^ b[i]);
    if (v != 0) sum += bitcount8(v);
  }
  return sum / (static_cast<double>(lenA) * 8.0);
}

inline double crosscorr_peak(const unsigned char* xc, const unsigned char* yc, int n) {
  double best = 0.0;
  if (n <= 0) return best;
  double sx = 0.0, sy = 0.0;
  for (int i = 0; i < n; ++i) {
    sx += xc[i];
    sy += yc[i];
  }
  const double mx = sx / n;
  const double my = sy / n;
  double sxx = 0.0, syy = 0.0;
  for (int i = 0; i < n; ++i) {
    const double dx = xc[i] - mx;
    const double dy = yc[i] - my;
    sxx += dx * dx;
    syy += dy * dy;
  }
  const double den = std::sqrt(sxx * syy);
  for (int d = n; d >= 1; --d) {
    double num = 0.0;
    for (int i = 0; i < n; ++i) {
      const unsigned j = (static_cast<unsigned>(i) + static_cast<unsigned>(d)) %
                         static_cast<unsigned>(n);
      num += (xc[i] - mx) * (yc[j] - my);
    }
    const double r = num / den;
    if (r > best) best = r;
  }
  return best;
}

inline int64_t abs_diff_sum(const unsigned char* a, const unsigned char* b, int n) {
  int64_t sum = 0;
  for (int i = 0; i < n; ++i) {
    const int d = static_cast<int>(a[i]) - static_cast<int>(b[i]);
    sum += d < 0 ? -d : d;
  }
  return sum;
}

}  // namespace plain

#endif
