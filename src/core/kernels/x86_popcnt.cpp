// Kernels with the POPCNT instruction: the bit counts of the dct and mw
// measures, one instruction per eight bytes.
#include "core/kernels/paths.h"

#ifdef FERROLUNE_X86_KERNELS

#include <cstring>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("popcnt")
#endif

namespace ferrolune {
namespace kernels {
namespace popcnt {

inline int pop(uint64_t v) { return __builtin_popcountll(v); }

#include "core/kernels/popcount_loops.h"

}  // namespace popcnt

uint64_t differing_bits_popcnt(const unsigned char* a, const unsigned char* b, int n) {
  return popcnt::differing_bits(a, b, n);
}
int bit_distance_popcnt(uint64_t a, uint64_t b) { return popcnt::bit_distance(a, b); }
void dct_loop_popcnt(uint64_t q, const unsigned char* dct, int64_t t0, int64_t t1, double* out,
                     int64_t stride) {
  popcnt::dct_loop(q, dct, t0, t1, out, stride);
}
void mw_loop_popcnt(const unsigned char* q, int q_len, const ByteColumn& mw, int64_t t0, int64_t t1,
                    double* out, int64_t stride) {
  popcnt::mw_loop(q, q_len, mw, t0, t1, out, stride);
}

}  // namespace kernels
}  // namespace ferrolune

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // FERROLUNE_X86_KERNELS
