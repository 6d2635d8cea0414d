// The exported byte hash and digest functions: thin forwards into the core.
#include "ph_bytehash.h"

#include "core/kernels/kernels.h"
#include "core/measures.h"

// Each turn clears the lowest set bit, so the loop runs once per set bit: 0x29 becomes 0x28, 0x20,
// then 0, giving 3.
int ph_bitcount8(unsigned char v) {
  int count = 0;
  while (v != 0) {
    v = static_cast<unsigned char>(v & (v - 1));
    ++count;
  }
  return count;
}

double ph_hammingdistance2(unsigned char* hashA, int lenA, unsigned char* hashB, int lenB) {
  return ferrolune::mw_distance(hashA, lenA, hashB, lenB);
}

// `peak` is stored even when it misses the threshold; a peak equal to the threshold returns 0.
int ph_crosscorr(const ph_digest& x, const ph_digest& y, double& peak, double threshold) {
  const double best = ferrolune::kernels::crosscorr_peak(x.coefficients, y.coefficients, y.count);
  peak = best;
  return best > threshold ? 1 : 0;
}
