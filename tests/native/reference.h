// Plain reference loops for the byte-hash primitives, written as directly as
// the definitions read: one remainder per product, one bit at a time. The
// fast paths must agree with these to the last bit.
#ifndef FERROLUNE_TESTS_REFERENCE_H
#define FERROLUNE_TESTS_REFERENCE_H

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <cmath>

namespace ref {

// a * b, never fused with the addition it feeds: clang at -ffp-contract=fast
// ignores the pragmas above, so the product is hidden from the optimiser
// (an empty asm that claims to change it) before it is added.
inline double product(double a, double b) {
  double p = a * b;
#if defined(__GNUC__) && defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
  __asm__("" : "+x"(p));
#elif defined(__GNUC__) && defined(__aarch64__)
  __asm__("" : "+w"(p));
#endif
  return p;
}

inline double hammingdistance2(const unsigned char* a, int lenA, const unsigned char* b,
                               int lenB) {
  if (lenA != lenB || a == nullptr || b == nullptr || lenA <= 0) return -1.0;
  double sum = 0.0;
  for (int i = 0; i < lenA; ++i) {
    int bits = 0;
    for (int k = 0; k < 8; ++k) bits += ((a[i] ^ b[i]) >> k) & 1;
    sum += bits;
  }
  return sum / (static_cast<double>(lenA) * 8.0);
}

// Peak of the cyclic cross-correlation over N = ny coefficients.
inline double crosscorr_peak(const unsigned char* x, const unsigned char* y, int ny) {
  const int n = ny;
  if (n <= 0) return 0.0;
  double sx = 0.0, sy = 0.0;
  for (int i = 0; i < n; ++i) sx += x[i];
  for (int i = 0; i < n; ++i) sy += y[i];
  const double mx = sx / n, my = sy / n;
  double sxx = 0.0, syy = 0.0;
  for (int i = 0; i < n; ++i) sxx += product(x[i] - mx, x[i] - mx);
  for (int i = 0; i < n; ++i) syy += product(y[i] - my, y[i] - my);
  const double den = std::sqrt(sxx * syy);
  double peak = 0.0;
  for (int d = n; d >= 1; --d) {
    double num = 0.0;
    for (int i = 0; i < n; ++i) num += product(x[i] - mx, y[(i + d) % n] - my);
    const double r = num / den;
    if (r > peak) peak = r;
  }
  return peak;
}

// Sum of absolute differences of a[0..n) and b[0..n), one byte at a time.
inline long long abs_diff_sum(const unsigned char* a, const unsigned char* b, int n) {
  long long sum = 0;
  for (int i = 0; i < n; ++i) {
    const int d = a[i] - b[i];
    sum += d < 0 ? -d : d;
  }
  return sum;
}

}  // namespace ref

#endif
