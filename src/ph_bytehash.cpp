// Every floating-point value here is defined by a plain left-to-right
// summation: a fused multiply-add would round differently, so contraction is
// kept off. The loops themselves are in kernels.cpp, which also defends
// against flags that override this pragma.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include "ph_bytehash.h"

#include <cstdint>

#include "kernels.h"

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
  // The plain loop adds each byte's bit count (0..8) to a double. Every
  // partial sum is then a whole number of at most 8 * lenA < 2^34, which a
  // double holds exactly, so no addition rounds and the double sum equals
  // the exact integer count: converting that count once gives the same value.
  const uint64_t bits = ferrolune::kernels::differing_bits(hashA, hashB, lenA);
  return static_cast<double>(bits) / (static_cast<double>(lenA) * 8.0);
}

int ph_crosscorr(const ph_digest& x, const ph_digest& y, double& peak, double threshold) {
  const double best = ferrolune::kernels::crosscorr_peak(x.coefficients, y.coefficients, y.count);
  peak = best;
  return best > threshold ? 1 : 0;
}
