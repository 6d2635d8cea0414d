// The cross-correlation with AVX2: four shifts to a register. Every function
// here is compiled for AVX2, which adds AVX2, not FMA; and
// FERROLUNE_KEEP_APART holds even where the baseline has FMA.
#include "core/fp_contract.h"

#include "core/kernels/paths.h"

#ifdef FERROLUNE_X86_KERNELS

#include <cmath>
#include <cstring>

FERROLUNE_TARGET_BEGIN("avx2")

namespace ferrolune {
namespace kernels {
namespace avx2 {

typedef double Vec __attribute__((vector_size(32)));
constexpr int kSteps = 1;

// O(n) beside the O(n^2) of the shifts; SSE2's byte sums do.
inline int64_t byte_sum(const unsigned char* p, int n) { return sse2::byte_sum(p, n); }

#include "core/kernels/crosscorr_block.h"

}  // namespace avx2
}  // namespace kernels
}  // namespace ferrolune

FERROLUNE_TARGET_END

#endif  // FERROLUNE_X86_KERNELS
