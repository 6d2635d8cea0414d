// Every floating-point value here is defined by a plain left-to-right
// summation: a fused multiply-add would round differently, so contraction is
// kept off whatever flags the user's compiler is given.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include "ph_bytehash.h"

#include <cmath>

int ph_bitcount8(unsigned char v) {
  int count = 0;
  while (v != 0) {
    v = static_cast<unsigned char>(v & (v - 1));
    ++count;
  }
  return count;
}

double ph_hammingdistance2(unsigned char* hashA, int lenA, unsigned char* hashB, int lenB) {
  if (lenA != lenB) return -1.0;
  if (hashA == nullptr || hashB == nullptr) return -1.0;
  if (lenA <= 0) return -1.0;
  double sum = 0.0;
  for (int i = 0; i < lenA; ++i) {
    const unsigned char v = static_cast<unsigned char>(hashA[i] ^ hashB[i]);
    if (v != 0) sum += ph_bitcount8(v);
  }
  return sum / (static_cast<double>(lenA) * 8.0);
}

int ph_crosscorr(const ph_digest& x, const ph_digest& y, double& peak, double threshold) {
  const int n = y.count;
  double best = 0.0;
  if (n > 0) {
    const unsigned char* xc = x.coefficients;
    const unsigned char* yc = y.coefficients;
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
        // i + d stays below 2n; the remainder is taken in unsigned arithmetic.
        const unsigned j = (static_cast<unsigned>(i) + static_cast<unsigned>(d)) %
                           static_cast<unsigned>(n);
        num += (xc[i] - mx) * (yc[j] - my);
      }
      const double r = num / den;
      if (r > best) best = r;
    }
  }
  peak = best;
  return best > threshold ? 1 : 0;
}
