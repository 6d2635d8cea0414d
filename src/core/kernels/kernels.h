// The inner loops behind the byte measures: the cyclic cross-correlation
// peak, the count of differing bits and the sum of absolute byte
// differences. Plain C++ over pointers and lengths, no R and no allocation.
//
// Every result is identical, bit for bit, to the plain loop it replaces: the
// cross-correlation keeps each shift's products summed one by one in index
// order (work is spread across shifts, never within one sum), and the two
// integer measures are exact in any order.
//
// Each kernel has a dispatcher that picks the fastest path this CPU runs,
// and the paths themselves, which callers (the tests) may pick explicitly.
#ifndef FERROLUNE_KERNELS_H
#define FERROLUNE_KERNELS_H

#include <cstdint>

// Defining FERROLUNE_PORTABLE_KERNELS compiles only the portable paths, so
// that tools which see one build (the fuzzers) can check those too.
#if !defined(FERROLUNE_PORTABLE_KERNELS)
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// AVX2 and POPCNT paths are compiled in and chosen at run time when the CPU
// has them.
#define FERROLUNE_HAVE_AVX2_PATH 1
#define FERROLUNE_HAVE_POPCNT_PATH 1
#endif
#if defined(__SSE2__)
// SSE2 is part of the x86-64 baseline: no run-time check is needed.
#define FERROLUNE_HAVE_SSE2_PATH 1
#endif
#endif

namespace ferrolune {
namespace kernels {

// Number of set bits in a 64-bit value, without branches or loops: each
// 2-bit, then 4-bit, then 8-bit field takes its own count, and one multiply
// gathers the eight byte counts in the top byte.
inline int popcount64_portable(uint64_t v) {
  v = v - ((v >> 1) & 0x5555555555555555ULL);
  v = (v & 0x3333333333333333ULL) + ((v >> 2) & 0x3333333333333333ULL);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int>((v * 0x0101010101010101ULL) >> 56);
}

// Whether this CPU (and its operating system) runs AVX2 code. Always false
// when no AVX2 path is compiled in.
bool cpu_has_avx2();
// Likewise for the POPCNT instruction (x86 only).
bool cpu_has_popcnt();

// Peak of (x - mean x) . (y shifted cyclically by d - mean y) / den over the
// shifts d = n..1, where den = sqrt(sxx * syy); 0.0 when no shift gives a
// value greater than 0.0 (constant digests included) and for n <= 0. Reads
// x[0..n) and y[0..n).
double crosscorr_peak(const unsigned char* x, const unsigned char* y, int n);
double crosscorr_peak_portable(const unsigned char* x, const unsigned char* y, int n);
#ifdef FERROLUNE_HAVE_AVX2_PATH
// Only to be called when cpu_has_avx2().
double crosscorr_peak_avx2(const unsigned char* x, const unsigned char* y, int n);
#endif

// Number of bits in which a[0..n) and b[0..n) differ (0 for n <= 0).
uint64_t differing_bits(const unsigned char* a, const unsigned char* b, int n);
uint64_t differing_bits_portable(const unsigned char* a, const unsigned char* b, int n);
#ifdef FERROLUNE_HAVE_POPCNT_PATH
// Only to be called when cpu_has_popcnt().
uint64_t differing_bits_popcnt(const unsigned char* a, const unsigned char* b, int n);
#endif

// Sum of |a[i] - b[i]| over i in [0, n) (0 for n <= 0).
int64_t abs_diff_sum(const unsigned char* a, const unsigned char* b, int n);
int64_t abs_diff_sum_portable(const unsigned char* a, const unsigned char* b, int n);
#ifdef FERROLUNE_HAVE_SSE2_PATH
int64_t abs_diff_sum_sse2(const unsigned char* a, const unsigned char* b, int n);
#endif

// dst[i] = the low 8 bits of src[i] (its value modulo 256), i in [0, n).
void low_bytes(const int* src, int n, unsigned char* dst);

}  // namespace kernels
}  // namespace ferrolune

#endif
