// The cross-correlation with AVX2: four shifts to a register. Every function
// here is compiled for AVX2, which adds AVX2, not FMA; and
// FERROLUNE_KEEP_APART holds even where the baseline has FMA.
#include "core/fp_contract.h"
#include "core/kernels/paths.h"

#ifdef FERROLUNE_X86_KERNELS

#include <immintrin.h>

#include <cmath>
#include <cstring>

FERROLUNE_TARGET_BEGIN("avx2")

namespace ferrolune {
namespace kernels {
namespace avx2 {

typedef double Vec __attribute__((vector_size(32)));
constexpr int kSteps = 1;

// Differences from zero, eight bytes to a 64-bit lane (exact).
inline int64_t byte_sum(const unsigned char* p, int n) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    acc = _mm_add_epi64(
        acc, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), zero));
  }
  int64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc);
  int64_t sum = lanes[0] + lanes[1];
  for (; i < n; ++i) sum += p[i];
  return sum;
}

// Four bytes widened to 32-bit lanes and converted (exact).
inline Vec bytes_to_vec(const unsigned char* p) {
  int v;
  std::memcpy(&v, p, sizeof v);
  return (Vec)_mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(v)));
}
#define FERROLUNE_BYTES_TO_VEC(p) bytes_to_vec(p)

#include "core/kernels/crosscorr_block.h"

#undef FERROLUNE_BYTES_TO_VEC

}  // namespace avx2
}  // namespace kernels
}  // namespace ferrolune

FERROLUNE_TARGET_END

#endif  // FERROLUNE_X86_KERNELS
