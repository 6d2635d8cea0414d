// Kernels with AVX-512 (F, BW, DQ and VPOPCNTDQ): eight shifts of the
// cross-correlation to a register, the bit counts of the dct and mw
// measures with VPOPCNTQ (eight 64-bit counts per instruction, and for the
// dct scan a compare mask of the targets within the radius), the hstrada
// sums with VPSADBW over 64 bytes, and the packing of ints to their low
// bytes with VPMOVDB. Every function here is compiled for these sets, which
// bring FMA with them: fp_contract.h keeps the compiler from fusing, and
// FERROLUNE_KEEP_APART holds each product apart from its sum, so the
// cross-correlation takes its products and sums exactly as the plain loop.
#include "core/fp_contract.h"
#include "core/kernels/paths.h"

#ifdef FERROLUNE_X86_KERNELS

#include <cpuid.h>
#include <immintrin.h>

#include <cmath>
#include <cstring>

namespace ferrolune {
namespace kernels {
namespace avx512 {

// Whether the CPU has the instructions and the system saves the opmask and
// all 512 bits of the 32 vector registers (XCR0 bits 1-2 and 5-7): CPUID
// says what the CPU has, XGETBV what the system switches.
bool runs_here() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("popcnt") ||
      !__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw") ||
      !__builtin_cpu_supports("avx512dq") || !__builtin_cpu_supports("avx512vpopcntdq")) {
    return false;
  }
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d) || (c & bit_OSXSAVE) == 0) return false;
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 0xE6u) == 0xE6u;
}

}  // namespace avx512
}  // namespace kernels
}  // namespace ferrolune

FERROLUNE_TARGET_BEGIN("avx2,popcnt,avx512f,avx512bw,avx512dq,avx512vpopcntdq")

namespace ferrolune {
namespace kernels {
namespace avx512 {

namespace {

// The first n (0..64) bytes of a 64-byte load; the others read as zero and
// are not touched in memory (a masked load does not fault past a buffer).
inline __mmask64 first_bytes(int n) { return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1; }

inline __m512i load64b(const unsigned char* p) { return _mm512_loadu_si512(p); }

// The sum of the eight 64-bit lanes (GCC 12's own reduction warns of an
// undefined value it never uses).
inline int64_t lane_total(__m512i v) {
  int64_t lanes[8];
  _mm512_storeu_si512(lanes, v);
  return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
         ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}
inline __m512i load_first(const unsigned char* p, int n) {
  return _mm512_maskz_loadu_epi8(first_bytes(n), p);
}

// Differing bits of a[0..n) and b[0..n), eight 64-bit counts at a time, in
// two sums that run side by side (integers: exact in any order).
inline uint64_t bits_of(const unsigned char* a, const unsigned char* b, int n) {
  __m512i s0 = _mm512_setzero_si512(), s1 = _mm512_setzero_si512();
  int i = 0;
  for (; i + 128 <= n; i += 128) {
    s0 =
        _mm512_add_epi64(s0, _mm512_popcnt_epi64(_mm512_xor_si512(load64b(a + i), load64b(b + i))));
    s1 = _mm512_add_epi64(
        s1, _mm512_popcnt_epi64(_mm512_xor_si512(load64b(a + i + 64), load64b(b + i + 64))));
  }
  for (; i < n; i += 64) {
    const int len = n - i;
    s0 = _mm512_add_epi64(
        s0, _mm512_popcnt_epi64(_mm512_xor_si512(load_first(a + i, len), load_first(b + i, len))));
  }
  return static_cast<uint64_t>(lane_total(_mm512_add_epi64(s0, s1)));
}

// The bit counts of the eight codes at dct + 8 * t against q.
inline __m512i counts8(__m512i q, const unsigned char* dct, int64_t t) {
  return _mm512_popcnt_epi64(_mm512_xor_si512(q, load64b(dct + 8 * t)));
}

}  // namespace

// Differences from zero, 64 bytes to eight 64-bit lanes (exact).
inline int64_t byte_sum(const unsigned char* p, int n) {
  const __m512i zero = _mm512_setzero_si512();
  __m512i acc = zero;
  for (int i = 0; i < n; i += 64)
    acc = _mm512_add_epi64(acc, _mm512_sad_epu8(load_first(p + i, n - i), zero));
  return lane_total(acc);
}

// Eight shifts to a register; one position per turn of a block's loop
// (two gained nothing here).
typedef double Vec __attribute__((vector_size(64)));
constexpr int kSteps = 1;

// Eight bytes widened to 64-bit lanes and converted (exact).
inline Vec bytes_to_vec(const unsigned char* p) {
  return (Vec)_mm512_cvtepi64_pd(
      _mm512_maskz_cvtepu8_epi64(0xFF, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
#define FERROLUNE_BYTES_TO_VEC(p) bytes_to_vec(p)

#include "core/kernels/crosscorr_block.h"

#undef FERROLUNE_BYTES_TO_VEC

uint64_t differing_bits(const unsigned char* a, const unsigned char* b, int n) {
  return n > 0 ? bits_of(a, b, n) : 0;
}

int bit_distance(uint64_t a, uint64_t b) { return __builtin_popcountll(a ^ b); }

void dct_loop(uint64_t q, const unsigned char* dct, int64_t t0, int64_t t1, double* out,
              int64_t stride) {
  const __m512i qv = _mm512_set1_epi64(static_cast<long long>(q));
  int64_t t = t0;
  for (; t + 8 <= t1; t += 8) {
    // Counts of 0..64 convert to doubles exactly.
    const __m512d v = _mm512_cvtepi64_pd(counts8(qv, dct, t));
    if (stride == 1) {
      _mm512_storeu_pd(out + (t - t0), v);
    } else {
      double d[8];
      _mm512_storeu_pd(d, v);
      for (int k = 0; k < 8; ++k) out[(t - t0 + k) * stride] = d[k];
    }
  }
  for (; t < t1; ++t) {
    out[(t - t0) * stride] = static_cast<double>(__builtin_popcountll(q ^ load_le64(dct + 8 * t)));
  }
}

int64_t dct_within(uint64_t q, const unsigned char* dct, int64_t t0, int64_t t1, int radius,
                   int32_t* hits) {
  if (radius < 0) return 0;
  const __m512i qv = _mm512_set1_epi64(static_cast<long long>(q));
  const __m512i rv = _mm512_set1_epi64(radius);
  int64_t k = 0, t = t0;
  // 32 codes per turn; a turn with no target within the radius (the usual
  // one) costs one test of the four masks together.
  for (; t + 32 <= t1; t += 32) {
    const __mmask8 m0 = _mm512_cmple_epi64_mask(counts8(qv, dct, t), rv);
    const __mmask8 m1 = _mm512_cmple_epi64_mask(counts8(qv, dct, t + 8), rv);
    const __mmask8 m2 = _mm512_cmple_epi64_mask(counts8(qv, dct, t + 16), rv);
    const __mmask8 m3 = _mm512_cmple_epi64_mask(counts8(qv, dct, t + 24), rv);
    uint32_t m = static_cast<uint32_t>(m0) | static_cast<uint32_t>(m1) << 8 |
                 static_cast<uint32_t>(m2) << 16 | static_cast<uint32_t>(m3) << 24;
    for (; m != 0; m &= m - 1) hits[k++] = static_cast<int32_t>(t + __builtin_ctz(m));
  }
  for (; t + 8 <= t1; t += 8) {
    for (uint32_t m = _mm512_cmple_epi64_mask(counts8(qv, dct, t), rv); m != 0; m &= m - 1) {
      hits[k++] = static_cast<int32_t>(t + __builtin_ctz(m));
    }
  }
  for (; t < t1; ++t) {
    hits[k] = static_cast<int32_t>(t);
    k += __builtin_popcountll(q ^ load_le64(dct + 8 * t)) <= radius;
  }
  return k;
}

namespace {

// The mw fraction: differing bits over 8 bits per byte, -1 when the lengths
// differ or are 0 (the plain sum of per-byte counts is a whole number below
// 2^53, so counting by words gives the same double).
inline double mw_fraction(const unsigned char* q, int q_len, const unsigned char* p, int len) {
  if (len != q_len || q_len <= 0) return -1.0;
  return static_cast<double>(bits_of(q, p, len)) / (static_cast<double>(len) * 8.0);
}

}  // namespace

void mw_loop(const unsigned char* q, int q_len, const ByteColumn& mw, int64_t t0, int64_t t1,
             double* out, int64_t stride) {
  for_each_member(mw, t0, t1, [&](int64_t t, const unsigned char* p, int len) {
    out[(t - t0) * stride] = mw_fraction(q, q_len, p, len);
  });
}

int64_t abs_diff_sum(const unsigned char* a, const unsigned char* b, int n) {
  // Each VPSADBW gives eight partial sums of eight differences (at most
  // 2040 each), added up in 64-bit lanes; the last bytes are loaded masked,
  // zeros in both.
  __m512i s0 = _mm512_setzero_si512(), s1 = _mm512_setzero_si512();
  int i = 0;
  for (; i + 128 <= n; i += 128) {
    s0 = _mm512_add_epi64(s0, _mm512_sad_epu8(load64b(a + i), load64b(b + i)));
    s1 = _mm512_add_epi64(s1, _mm512_sad_epu8(load64b(a + i + 64), load64b(b + i + 64)));
  }
  for (; i < n; i += 64) {
    s0 = _mm512_add_epi64(s0, _mm512_sad_epu8(load_first(a + i, n - i), load_first(b + i, n - i)));
  }
  return lane_total(_mm512_add_epi64(s0, s1));
}

void low_bytes(const int* src, int n, unsigned char* dst) {
  // VPMOVDB keeps the low byte of each int (its value modulo 256).
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm512_mask_cvtepi32_storeu_epi8(dst + i, 0xFFFF, _mm512_loadu_si512(src + i));
  }
  if (i < n) {
    const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
    _mm512_mask_cvtepi32_storeu_epi8(dst + i, m, _mm512_maskz_loadu_epi32(m, src + i));
  }
}

}  // namespace avx512
}  // namespace kernels
}  // namespace ferrolune

FERROLUNE_TARGET_END

#endif  // FERROLUNE_X86_KERNELS
