// Byte hashes and coefficient digests: the normalised bit distance of two
// byte hashes and the peak cyclic cross-correlation of two digests.
//
// These functions have C++ linkage; their mangled names encode the parameter
// types below, which are therefore part of the exported interface.
#ifndef FERROLUNE_PH_BYTEHASH_H
#define FERROLUNE_PH_BYTEHASH_H

#include "ph_export.h"

// A digest of coefficient bytes. `label` is carried for the caller and never
// read. The caller owns `coefficients` and keeps them alive during a call.
struct ph_digest {
  char* label;
  unsigned char* coefficients;
  int count;
};

// Number of set bits in one byte (0..8).
PH_EXPORT int ph_bitcount8(unsigned char v);

// Fraction of differing bits of two byte hashes of equal length, in [0, 1];
// -1.0 when the lengths differ, a pointer is null or the length is <= 0.
// Only the first `lenA` bytes of each are read; nothing is written.
PH_EXPORT double ph_hammingdistance2(unsigned char* hashA, int lenA, unsigned char* hashB,
                                     int lenB);

// Peak of the normalised cyclic cross-correlation of x with y shifted by
// d = N..1, where N is y.count; 0.0 when no shift correlates positively, when
// either digest is constant or when N <= 0. The peak is stored through `peak`
// on every path; the result is 1 when the peak is greater than `threshold`.
//
// x.count is not consulted: x must hold at least N coefficients, of which the
// first N are read. Callers with a shorter x must not call this function.
PH_EXPORT int ph_crosscorr(const ph_digest& x, const ph_digest& y, double& peak, double threshold);

#endif
