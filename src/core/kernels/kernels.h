// The inner loops behind the measures: the cyclic cross-correlation peak,
// the count of differing bits, the sum of absolute byte differences, and the
// dct and mw loops of the batch comparisons. Plain C++ over pointers and
// lengths, no R and no allocation.
//
// Every result is identical, bit for bit, to the plain loop it replaces: the
// cross-correlation keeps each shift's products summed one by one in index
// order (work is spread across shifts, never within one sum), and the
// integer measures are exact in any order.
//
// Each instruction set has one file here and one table of these loops; the
// table of the best set this CPU runs is chosen once, on first use. Defining
// FERROLUNE_PORTABLE_KERNELS leaves only the portable table. A new
// instruction set is a new file and one row in dispatch.cpp.
#ifndef FERROLUNE_CORE_KERNELS_H
#define FERROLUNE_CORE_KERNELS_H

#include <cstdint>
#include <vector>

#include "core/packed_set.h"

// The x86 files are compiled where GCC's and clang's target attributes
// exist; each path runs only where the CPU has its instructions.
#if !defined(FERROLUNE_PORTABLE_KERNELS) && defined(__GNUC__) && \
    (defined(__x86_64__) || defined(__i386__))
#define FERROLUNE_X86_KERNELS 1
#endif
// NEON is part of every aarch64 CPU; its file is written for the byte order
// of little-endian ones.
#if !defined(FERROLUNE_PORTABLE_KERNELS) && defined(__GNUC__) && defined(__aarch64__) && \
    defined(__ARM_NEON) && !defined(__ARM_BIG_ENDIAN)
#define FERROLUNE_NEON_KERNELS 1
#endif

namespace ferrolune {
namespace kernels {

struct KernelTable {
  const char* name;

  // Peak of (x - mean x) . (y shifted cyclically by d - mean y) / den over
  // the shifts d = n..1, where den = sqrt(sxx * syy); 0.0 when no shift
  // gives a value greater than 0.0 (constant digests included) and for
  // n <= 0. Reads x[0..n) and y[0..n).
  double (*crosscorr_peak)(const unsigned char* x, const unsigned char* y, int n);
  // The same peak over the shifts s in [s0, s1) (0 <= s0 <= s1 <= n),
  // shift s being y shifted cyclically by s (s = 0: by n, the first shift
  // above), and perhaps a few shifts after them: the last block of lanes is computed whole, so up
  // to W - 1 more shifts, s1, s1 + 1, ... taken modulo n, may take part (W
  // the lanes of the table's vectors: 2 in the portable and NEON tables, 4
  // with AVX2, so up to 3), each one's sum exact. The result is at least the
  // peak over [s0, s1) and at most crosscorr_peak; 0.0 for an empty range.
  // The largest of these over ranges that cover [0, n) is crosscorr_peak,
  // to the last bit.
  double (*crosscorr_peak_over)(const unsigned char* x, const unsigned char* y, int n, int s0,
                                int s1);

  // Number of bits in which a[0..n) and b[0..n) differ (0 for n <= 0).
  uint64_t (*differing_bits)(const unsigned char* a, const unsigned char* b, int n);
  // Number of bits (0..64) in which two 64-bit values differ.
  int (*bit_distance)(uint64_t a, uint64_t b);
  // Sum of |a[i] - b[i]| over i in [0, n) (0 for n <= 0).
  int64_t (*abs_diff_sum)(const unsigned char* a, const unsigned char* b, int n);
  // dst[i] = the low 8 bits of src[i] (its value modulo 256), i in [0, n).
  void (*low_bytes)(const int* src, int n, unsigned char* dst);

  // The batch loops: one signature's dct value `q` (or mw bytes) against
  // the targets t in [t0, t1) of a packed column, out[(t - t0) * stride]
  // set to the bit distance (or to the mw fraction, -1 when the lengths
  // differ or are 0).
  void (*dct_loop)(uint64_t q, const unsigned char* dct, int64_t t0, int64_t t1, double* out,
                   int64_t stride);
  void (*mw_loop)(const unsigned char* q, int q_len, const ByteColumn& mw, int64_t t0, int64_t t1,
                  double* out, int64_t stride);
  // Whether this table counts bits with the CPU's own instruction (POPCNT).
  bool hardware_bit_count;

  // The dct scan: the targets t in [t0, t1) whose dct value differs from q
  // in at most `radius` bits, in increasing order, written to hits[0..);
  // returns how many (none for a negative radius). hits holds t1 - t0. The
  // searches' one bit count loop: scans, and the index's buckets.
  int64_t (*dct_within)(uint64_t q, const unsigned char* dct, int64_t t0, int64_t t1, int radius,
                        int32_t* hits);
};

// The best table this CPU runs (see active_kernels).
const KernelTable* best_table();

// The table every caller uses: the best one this CPU runs, chosen once
// (thread-safely) on first use. Inline, so that a call costs one load and
// a predicted branch before the kernel's own.
inline const KernelTable& active_kernels() {
  static const KernelTable* const active = best_table();
  return *active;
}

// Every table this CPU can run, the portable one first and the active one
// last. For the tests, fuzzers and benchmarks, which check each.
std::vector<const KernelTable*> available_tables();

// Shorthands through the active table.
inline double crosscorr_peak(const unsigned char* x, const unsigned char* y, int n) {
  return active_kernels().crosscorr_peak(x, y, n);
}
inline uint64_t differing_bits(const unsigned char* a, const unsigned char* b, int n) {
  return active_kernels().differing_bits(a, b, n);
}
inline int64_t abs_diff_sum(const unsigned char* a, const unsigned char* b, int n) {
  return active_kernels().abs_diff_sum(a, b, n);
}
inline void low_bytes(const int* src, int n, unsigned char* dst) {
  active_kernels().low_bytes(src, n, dst);
}

// Number of set bits in a 64-bit value, without branches or loops: each
// 2-bit, then 4-bit, then 8-bit field takes its own count, and one multiply
// gathers the eight byte counts in the top byte.
inline int popcount64_portable(uint64_t v) {
  v = v - ((v >> 1) & 0x5555555555555555ULL);
  v = (v & 0x3333333333333333ULL) + ((v >> 2) & 0x3333333333333333ULL);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int>((v * 0x0101010101010101ULL) >> 56);
}

}  // namespace kernels
}  // namespace ferrolune

#endif
