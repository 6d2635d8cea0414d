// Every floating-point value here is defined by a plain left-to-right
// summation: a fused multiply-add would round differently. Contraction is
// switched off for the whole unit, and, because a user's compiler flags can
// override a pragma (clang's -ffp-contract=fast ignores it), every product
// that is summed also passes through FERROLUNE_KEEP_APART, which hides it
// from the optimiser so that it cannot be fused with the addition after it.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include "core/kernels/kernels.h"

#include <cmath>
#include <cstring>

#if defined(FERROLUNE_HAVE_AVX2_PATH) || defined(FERROLUNE_HAVE_SSE2_PATH)
#include <immintrin.h>
#endif

namespace ferrolune {
namespace kernels {
namespace {

// An empty assembler statement that claims to change `v` in a register:
// the value after it is unknown to the compiler, which therefore computes
// the product before it and adds it afterwards, unfused. It emits no code.
#if defined(__GNUC__) && defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#define FERROLUNE_KEEP_APART(v) __asm__("" : "+x"(v))
#elif defined(__GNUC__) && defined(__aarch64__)
#define FERROLUNE_KEEP_APART(v) __asm__("" : "+w"(v))
#else
#define FERROLUNE_KEEP_APART(v) ((void)0)
#endif

// Makes the compiler forget where pointer `p` points (no code either).
#if defined(__GNUC__)
#define FERROLUNE_OPAQUE_POINTER(p) __asm__("" : "+r"(p))
#else
#define FERROLUNE_OPAQUE_POINTER(p) ((void)0)
#endif

inline double product(double a, double b) {
  double p = a * b;
  FERROLUNE_KEEP_APART(p);
  return p;
}

// Sum of n bytes (exact in 64 bits for any int n).
inline int64_t byte_sum(const unsigned char* p, int n) {
  int64_t sum = 0;
  int i = 0;
#ifdef FERROLUNE_HAVE_SSE2_PATH
  // Differences from zero, eight bytes to a 64-bit lane.
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(v, zero));
  }
  int64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc);
  sum = lanes[0] + lanes[1];
#endif
  for (; i < n; ++i) sum += p[i];
  return sum;
}

// ---------------------------------------------------------------------------
// Cross-correlation.
//
// num(s) = sum over i of dx[i] * dy[(i + s) mod n], for the shifts s = 0..n-1
// (s = 0 is the shift by n). A block computes a run of consecutive shifts at
// once, one accumulator per shift, each taking its products in index order:
// exactly the sums of the plain loop. With yy[m] = dy[m mod n] laid out
// twice over, shift s + k reads yy[i + s + k], so the shifts of a block read
// neighbouring values and no remainder is taken per product.

// Digests up to this length are held whole (dx: 32 KiB, yy: 64 KiB of
// stack); longer ones are processed in tiles of this many positions.
constexpr int kWhole = 4096;
// At most this many accumulators per block, and this many shifts.
constexpr int kMaxVectors = 12;
constexpr int kMaxLanes = 4 * kMaxVectors;

// Vectors of doubles, operated on lane by lane. GCC and clang lower them to
// whatever the target has (SSE2 on x86-64, NEON on arm64, plain doubles
// elsewhere); inside an AVX2 function four-wide ones become AVX registers.
#if defined(__GNUC__)
#define FERROLUNE_INLINE inline __attribute__((always_inline))
typedef double Vec2 __attribute__((vector_size(16)));
typedef double Vec4 __attribute__((vector_size(32)));
#else
#define FERROLUNE_INLINE inline
struct Vec2 {
  double v[2];
  Vec2 operator*(double s) const { return {{v[0] * s, v[1] * s}}; }
  Vec2 operator+(const Vec2& o) const { return {{v[0] + o.v[0], v[1] + o.v[1]}}; }
};
#endif

namespace portable {
constexpr int kSteps = 2;
#include "core/kernels/crosscorr_block.h"
}  // namespace portable

// The lanes of the next block when `left` shifts are still to do: one block
// of up to kMaxVectors accumulators when that covers them, eight at a time
// before that. The last block may compute up to W - 1 shifts past n - 1,
// which are shifts already done (see below).
template <int W>
int lanes_for(int left) {
  const int vectors = (left + W - 1) / W;
  return W * (vectors <= kMaxVectors ? vectors : 8);
}

struct PortablePath {
  static int lanes_for(int left) { return kernels::lanes_for<2>(left); }
  static void run(int lanes, const double* dx, const double* w, int len, double* acc,
                  double* moments) {
    portable::run_block<Vec2>(lanes, dx, w, len, acc, moments);
  }
  static void deviations(const unsigned char* x, const unsigned char* y, int n, double mx,
                         double my, double* dx, double* dy) {
    portable::deviations<Vec2>(x, y, n, mx, my, dx, dy);
  }
};

#ifdef FERROLUNE_HAVE_AVX2_PATH
// The same blocks compiled for AVX2: every function defined from here to the
// matching pop carries __attribute__((target("avx2"))). That adds AVX2, not
// FMA; and FERROLUNE_KEEP_APART holds even where the baseline has FMA.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
constexpr int kSteps = 1;
#include "core/kernels/crosscorr_block.h"
}  // namespace avx2
void avx2_run_block(int lanes, const double* dx, const double* w, int len, double* acc,
                    double* moments) {
  avx2::run_block<Vec4>(lanes, dx, w, len, acc, moments);
}
void avx2_deviations(const unsigned char* x, const unsigned char* y, int n, double mx, double my,
                     double* dx, double* dy) {
  avx2::deviations<Vec4>(x, y, n, mx, my, dx, dy);
}
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

struct Avx2Path {
  static int lanes_for(int left) { return kernels::lanes_for<4>(left); }
  static void run(int lanes, const double* dx, const double* w, int len, double* acc,
                  double* moments) {
    avx2_run_block(lanes, dx, w, len, acc, moments);
  }
  static void deviations(const unsigned char* x, const unsigned char* y, int n, double mx,
                         double my, double* dx, double* dy) {
    avx2_deviations(x, y, n, mx, my, dx, dy);
  }
};
#endif

template <class Path>
double crosscorr_peak_with(const unsigned char* x, const unsigned char* y, int n) {
  if (n <= 0) return 0.0;
  // The plain loop sums bytes as doubles: every partial sum is a whole
  // number below 2^53, so it equals this integer sum converted once.
  const double mx = static_cast<double>(byte_sum(x, n)) / n;
  const double my = static_cast<double>(byte_sum(y, n)) / n;

  const bool whole = n <= kWhole;
  double dx[kWhole];
  double yy[2 * kWhole + kMaxLanes];
  // sxx and syy: summed by the first block when the digest is held whole.
  double moments[2] = {0.0, 0.0};
  if (whole) {
    Path::deviations(x, y, n, mx, my, dx, yy);
  } else {
    for (int i = 0; i < n; ++i) {
      const double ex = x[i] - mx;
      const double ey = y[i] - my;
      moments[0] += product(ex, ex);
      moments[1] += product(ey, ey);
    }
  }

  if (whole) {
    // The block of shifts [s, s + lanes) reads yy[m] for m < s + lanes + n - 1.
    // The blocks end at shift s_end - 1 >= n - 1 (the last may go past it).
    int s_end = 0;
    while (s_end < n) s_end += Path::lanes_for(n - s_end);
    std::memcpy(yy + n, yy, sizeof(double) * static_cast<size_t>(n));
    for (int m = 2 * n; m < s_end + n - 1; ++m) yy[m] = yy[m - n];
  }
  // The largest num, or 0.0 when none is positive.
  double top = 0.0;
  double acc[kMaxLanes];
  for (int s = 0; s < n;) {
    const int lanes = Path::lanes_for(n - s);
    for (int q = 0; q < lanes; ++q) acc[q] = 0.0;
    if (whole) {
      Path::run(lanes, dx, yy + s, n, acc, s == 0 ? moments : nullptr);
    } else {
      // Tiles of kWhole positions; each shift's sum carries on across them
      // in index order.
      for (int i0 = 0; i0 < n; i0 += kWhole) {
        const int len = n - i0 < kWhole ? n - i0 : kWhole;
        for (int t = 0; t < len; ++t) dx[t] = x[i0 + t] - mx;
        int64_t m = (static_cast<int64_t>(i0) + s) % n;
        for (int t = 0; t < len + lanes - 1; ++t) {
          yy[t] = y[m] - my;
          if (++m == n) m = 0;
        }
        Path::run(lanes, dx, yy, len, acc, nullptr);
      }
    }
    // Lanes past the last shift repeat earlier shifts (yy has period n),
    // sums and all, so they may take part. Lanes come in pairs.
    double top0 = top, top1 = 0.0;
    for (int q = 0; q < lanes; q += 2) {
      top0 = acc[q] > top0 ? acc[q] : top0;
      top1 = acc[q + 1] > top1 ? acc[q + 1] : top1;
    }
    top = top1 > top0 ? top1 : top0;
    s += lanes;
  }
  const double den = std::sqrt(moments[0] * moments[1]);
  // The plain loop keeps the largest r = num / den greater than 0.0. For
  // den > 0 a correctly rounded division never reverses an order, so that
  // is top / den whenever top > 0 (and no r is positive otherwise). den is
  // 0 only when a digest is constant: its deviations, and so every num, are
  // then exactly 0, every r is 0/0, a NaN, and the peak stays 0.0, as it
  // does here. A nonzero deviation is at least 2^-53 in size and den at most
  // 2^47, so a positive top / den does not underflow to 0.
  const double peak = top / den;
  return peak > 0.0 ? peak : 0.0;
}

// ---------------------------------------------------------------------------
// Bits and bytes.

inline uint64_t popcount64(uint64_t v) {
#if defined(__GNUC__) && defined(__POPCNT__)
  return static_cast<uint64_t>(__builtin_popcountll(v));
#else
  return static_cast<uint64_t>(popcount64_portable(v));
#endif
}

inline uint64_t load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

bool cpu_has_avx2() {
#ifdef FERROLUNE_HAVE_AVX2_PATH
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
#else
  return false;
#endif
}

bool cpu_has_popcnt() {
#ifdef FERROLUNE_HAVE_POPCNT_PATH
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt") != 0;
  }();
  return has;
#else
  return false;
#endif
}

double crosscorr_peak_portable(const unsigned char* x, const unsigned char* y, int n) {
  return crosscorr_peak_with<PortablePath>(x, y, n);
}

#ifdef FERROLUNE_HAVE_AVX2_PATH
double crosscorr_peak_avx2(const unsigned char* x, const unsigned char* y, int n) {
  return crosscorr_peak_with<Avx2Path>(x, y, n);
}
#endif

double crosscorr_peak(const unsigned char* x, const unsigned char* y, int n) {
#ifdef FERROLUNE_HAVE_AVX2_PATH
  if (cpu_has_avx2()) return crosscorr_peak_avx2(x, y, n);
#endif
  return crosscorr_peak_portable(x, y, n);
}

uint64_t differing_bits_portable(const unsigned char* a, const unsigned char* b, int n) {
  uint64_t total = 0;
  int i = 0;
  for (; i + 8 <= n; i += 8) total += popcount64(load64(a + i) ^ load64(b + i));
  for (; i < n; ++i) total += popcount64(static_cast<uint64_t>(a[i] ^ b[i]));
  return total;
}

#ifdef FERROLUNE_HAVE_POPCNT_PATH
// The same count with the POPCNT instruction, one per eight bytes.
__attribute__((target("popcnt"))) uint64_t differing_bits_popcnt(const unsigned char* a,
                                                                 const unsigned char* b, int n) {
  uint64_t t0 = 0, t1 = 0;
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    t0 += static_cast<uint64_t>(__builtin_popcountll(load64(a + i) ^ load64(b + i)));
    t1 += static_cast<uint64_t>(__builtin_popcountll(load64(a + i + 8) ^ load64(b + i + 8)));
  }
  for (; i + 8 <= n; i += 8) {
    t0 += static_cast<uint64_t>(__builtin_popcountll(load64(a + i) ^ load64(b + i)));
  }
  for (; i < n; ++i) t1 += static_cast<uint64_t>(__builtin_popcount(a[i] ^ b[i]));
  return t0 + t1;
}
#endif

uint64_t differing_bits(const unsigned char* a, const unsigned char* b, int n) {
#ifdef FERROLUNE_HAVE_POPCNT_PATH
  if (cpu_has_popcnt()) return differing_bits_popcnt(a, b, n);
#endif
  return differing_bits_portable(a, b, n);
}

int64_t abs_diff_sum_portable(const unsigned char* a, const unsigned char* b, int n) {
  int64_t sum = 0;
  for (int i = 0; i < n; ++i) {
    const int d = a[i] - b[i];
    sum += d < 0 ? -d : d;
  }
  return sum;
}

#ifdef FERROLUNE_HAVE_SSE2_PATH
int64_t abs_diff_sum_sse2(const unsigned char* a, const unsigned char* b, int n) {
  // Each _mm_sad_epu8 gives two partial sums of eight differences (at most
  // 2040 each), added up in 64-bit lanes.
  __m128i s0 = _mm_setzero_si128(), s1 = _mm_setzero_si128();
  int i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 16));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16));
    s0 = _mm_add_epi64(s0, _mm_sad_epu8(a0, b0));
    s1 = _mm_add_epi64(s1, _mm_sad_epu8(a1, b1));
  }
  if (i + 16 <= n) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    s0 = _mm_add_epi64(s0, _mm_sad_epu8(a0, b0));
    i += 16;
  }
  s0 = _mm_add_epi64(s0, s1);
  int64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), s0);
  int64_t sum = lanes[0] + lanes[1];
  return sum + abs_diff_sum_portable(a + i, b + i, n - i);
}
#endif

void low_bytes(const int* src, int n, unsigned char* dst) {
  int i = 0;
#ifdef FERROLUNE_HAVE_SSE2_PATH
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
#endif
  for (; i < n; ++i) dst[i] = static_cast<unsigned char>(src[i]);
}

int64_t abs_diff_sum(const unsigned char* a, const unsigned char* b, int n) {
#ifdef FERROLUNE_HAVE_SSE2_PATH
  return abs_diff_sum_sse2(a, b, n);
#else
  return abs_diff_sum_portable(a, b, n);
#endif
}

}  // namespace kernels
}  // namespace ferrolune
