// The cross-correlation with AVX2: four shifts to a register. Every function
// here carries __attribute__((target("avx2"))), which adds AVX2, not FMA;
// and FERROLUNE_KEEP_APART holds even where the baseline has FMA.
#include "core/fp_contract.h"

#include "core/kernels/paths.h"

#ifdef FERROLUNE_X86_KERNELS

#include <cmath>
#include <cstring>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace ferrolune {
namespace kernels {
namespace avx2 {

typedef double Vec __attribute__((vector_size(32)));
constexpr int kSteps = 1;

// O(n) beside the O(n^2) of the shifts; SSE2's byte sums do.
inline int64_t byte_sum(const unsigned char* p, int n) { return byte_sum_sse2(p, n); }

#include "core/kernels/crosscorr_block.h"

}  // namespace avx2

double crosscorr_peak_avx2(const unsigned char* x, const unsigned char* y, int n) {
  return avx2::peak_over(x, y, n, 0, n);
}
double crosscorr_peak_over_avx2(const unsigned char* x, const unsigned char* y, int n, int s0,
                                int s1) {
  return avx2::peak_over(x, y, n, s0, s1);
}

}  // namespace kernels
}  // namespace ferrolune

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // FERROLUNE_X86_KERNELS
