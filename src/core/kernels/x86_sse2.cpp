// Kernels with SSE2 (every x86-64 CPU has it; on 32-bit x86 the dispatcher
// checks): the sum of absolute differences eight bytes to a lane, and the
// packing of ints to their low bytes.
#include "core/kernels/paths.h"

#ifdef FERROLUNE_X86_KERNELS

#include <immintrin.h>

FERROLUNE_TARGET_BEGIN("sse2")
#if !defined(__clang__)
// The sums' loops are short: started on a fresh 64-byte line they run from
// one fetch block (a third faster on AMD Zen than across two).
#pragma GCC optimize("align-loops=64")
#endif

namespace ferrolune {
namespace kernels {
namespace sse2 {

namespace {

inline __m128i load16(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline int64_t lane_total(__m128i v) {
  int64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), v);
  return lanes[0] + lanes[1];
}

}  // namespace

int64_t abs_diff_sum(const unsigned char* a, const unsigned char* b, int n) {
  // Each _mm_sad_epu8 gives two partial sums of eight differences (at most
  // 2040 each), added up in 64-bit lanes.
  __m128i s0 = _mm_setzero_si128(), s1 = _mm_setzero_si128();
  int i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = _mm_add_epi64(s0, _mm_sad_epu8(load16(a + i), load16(b + i)));
    s1 = _mm_add_epi64(s1, _mm_sad_epu8(load16(a + i + 16), load16(b + i + 16)));
  }
  if (i + 16 <= n) {
    s0 = _mm_add_epi64(s0, _mm_sad_epu8(load16(a + i), load16(b + i)));
    i += 16;
  }
  int64_t sum = lane_total(_mm_add_epi64(s0, s1));
  // The last bytes here rather than by a call: short sums feel its cost.
  for (; i < n; ++i) sum += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
  return sum;
}

void low_bytes(const int* src, int n, unsigned char* dst) {
  int i = 0;
  // Masked to 0..255 first, the two saturating packs change nothing.
  const __m128i mask = _mm_set1_epi32(0xFF);
  for (; i + 16 <= n; i += 16) {
    const __m128i* p = reinterpret_cast<const __m128i*>(src + i);
    const __m128i a = _mm_and_si128(_mm_loadu_si128(p), mask);
    const __m128i b = _mm_and_si128(_mm_loadu_si128(p + 1), mask);
    const __m128i c = _mm_and_si128(_mm_loadu_si128(p + 2), mask);
    const __m128i d = _mm_and_si128(_mm_loadu_si128(p + 3), mask);
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), bytes);
  }
  portable::low_bytes(src + i, n - i, dst + i);
}

}  // namespace sse2
}  // namespace kernels
}  // namespace ferrolune

FERROLUNE_TARGET_END

#endif  // FERROLUNE_X86_KERNELS
