// The kernels of each instruction set, as dispatch.cpp puts them into
// tables, and the means of compiling a file for an instruction set. Only
// dispatch.cpp and the kernel files include this; everyone else goes
// through kernels.h.
//
// Each kernel file compiles the shared texts (crosscorr_block.h,
// popcount_loops.h) inside a namespace named after its instruction set, so
// that no function compiled for one set can stand in for another's.
#ifndef FERROLUNE_CORE_KERNELS_PATHS_H
#define FERROLUNE_CORE_KERNELS_PATHS_H

#include "core/kernels/kernels.h"

// Every function defined between FERROLUNE_TARGET_BEGIN("isa") and
// FERROLUNE_TARGET_END is compiled for that instruction set (the flags of
// the build stay as they are: no -march).
#define FERROLUNE_PRAGMA(x) _Pragma(#x)
#if defined(__clang__)
#define FERROLUNE_TARGET_BEGIN(isa) \
  FERROLUNE_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define FERROLUNE_TARGET_END FERROLUNE_PRAGMA(clang attribute pop)
#else
#define FERROLUNE_TARGET_BEGIN(isa) \
  FERROLUNE_PRAGMA(GCC push_options) FERROLUNE_PRAGMA(GCC target(isa))
#define FERROLUNE_TARGET_END FERROLUNE_PRAGMA(GCC pop_options)
#endif

// What crosscorr_block.h defines.
#define FERROLUNE_CROSSCORR_KERNELS                                   \
  double peak(const unsigned char* x, const unsigned char* y, int n); \
  double peak_over(const unsigned char* x, const unsigned char* y, int n, int s0, int s1);
// What popcount_loops.h defines.
#define FERROLUNE_POPCOUNT_KERNELS                                                              \
  uint64_t differing_bits(const unsigned char* a, const unsigned char* b, int n);               \
  int bit_distance(uint64_t a, uint64_t b);                                                     \
  void dct_loop(uint64_t q, const unsigned char* dct, int64_t t0, int64_t t1, double* out,      \
                int64_t stride);                                                                \
  int64_t dct_within(uint64_t q, const unsigned char* dct, int64_t t0, int64_t t1, int radius,  \
                     int32_t* hits);                                                            \
  void mw_loop(const unsigned char* q, int q_len, const ByteColumn& mw, int64_t t0, int64_t t1, \
               double* out, int64_t stride);

namespace ferrolune {
namespace kernels {

// portable.cpp: plain C++ for any CPU.
namespace portable {
FERROLUNE_CROSSCORR_KERNELS
FERROLUNE_POPCOUNT_KERNELS
int64_t abs_diff_sum(const unsigned char* a, const unsigned char* b, int n);
void low_bytes(const int* src, int n, unsigned char* dst);
}  // namespace portable

#ifdef FERROLUNE_X86_KERNELS
// x86_sse2.cpp
namespace sse2 {
int64_t abs_diff_sum(const unsigned char* a, const unsigned char* b, int n);
void low_bytes(const int* src, int n, unsigned char* dst);
}  // namespace sse2
// x86_popcnt.cpp
namespace popcnt {
FERROLUNE_POPCOUNT_KERNELS
}  // namespace popcnt
// x86_avx2.cpp
namespace avx2 {
FERROLUNE_CROSSCORR_KERNELS
}  // namespace avx2
// x86_avx512.cpp
namespace avx512 {
bool runs_here();
FERROLUNE_CROSSCORR_KERNELS
FERROLUNE_POPCOUNT_KERNELS
int64_t abs_diff_sum(const unsigned char* a, const unsigned char* b, int n);
void low_bytes(const int* src, int n, unsigned char* dst);
}  // namespace avx512
#endif

#ifdef FERROLUNE_NEON_KERNELS
// arm_neon.cpp
namespace neon {
FERROLUNE_CROSSCORR_KERNELS
FERROLUNE_POPCOUNT_KERNELS
int64_t abs_diff_sum(const unsigned char* a, const unsigned char* b, int n);
void low_bytes(const int* src, int n, unsigned char* dst);
}  // namespace neon
#endif

}  // namespace kernels
}  // namespace ferrolune

#undef FERROLUNE_CROSSCORR_KERNELS
#undef FERROLUNE_POPCOUNT_KERNELS

#endif
