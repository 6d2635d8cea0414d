// Kernels with NEON, which every aarch64 CPU has: the hstrada sum of
// absolute byte differences and the bit counts of the mw and dct measures
// sixteen bytes at a time, and the cross-correlation in two-lane vectors
// whose products are rounded on their own (vmulq_f64, then vaddq_f64; never
// a fused vfmaq_f64). Every result is the plain loop's, to the last bit: the
// integer sums are exact in any order and each shift's products are summed
// in index order, as crosscorr_block.h keeps them.
#include "core/fp_contract.h"
#include "core/kernels/paths.h"

#ifdef FERROLUNE_NEON_KERNELS

#include <arm_neon.h>

#include <cmath>
#include <cstring>

namespace ferrolune {
namespace kernels {
namespace neon {

namespace {

// Bytes into 16-bit lanes take at most 128 turns of pairwise widening adds
// of values up to 255 (2 * 255 per lane per turn, 65,535 at most).
constexpr int kTurnsPer16 = 128;

inline uint64_t lanes_total(uint64x2_t v) { return vgetq_lane_u64(v, 0) + vgetq_lane_u64(v, 1); }

// 16-bit lanes onto 64-bit ones.
inline uint64x2_t widen_onto(uint64x2_t total, uint16x8_t part) {
  return vpadalq_u32(total, vpaddlq_u16(part));
}

inline int pop(uint64_t v) { return static_cast<int>(vaddv_u8(vcnt_u8(vcreate_u8(v)))); }

inline uint64_t load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Bits set in a[i] ^ b[i] over [0, n): vcntq_u8 counts each byte's (8 at
// most, so the 16-bit lanes take up to 4,096 turns; 1,024 here).
inline uint64_t xor_bits(const unsigned char* a, const unsigned char* b, int n) {
  uint64x2_t total = vdupq_n_u64(0);
  int i = 0;
  while (i + 16 <= n) {
    uint16x8_t s0 = vdupq_n_u16(0), s1 = vdupq_n_u16(0);
    const int end = n - i > 16 * 1024 ? i + 16 * 1024 : n;
    for (; i + 32 <= end; i += 32) {
      s0 = vpadalq_u8(s0, vcntq_u8(veorq_u8(vld1q_u8(a + i), vld1q_u8(b + i))));
      s1 = vpadalq_u8(s1, vcntq_u8(veorq_u8(vld1q_u8(a + i + 16), vld1q_u8(b + i + 16))));
    }
    if (i + 16 <= end) {
      s0 = vpadalq_u8(s0, vcntq_u8(veorq_u8(vld1q_u8(a + i), vld1q_u8(b + i))));
      i += 16;
    }
    total = widen_onto(widen_onto(total, s0), s1);
  }
  uint64_t bits = lanes_total(total);
  if (i + 8 <= n) {
    bits += static_cast<uint64_t>(pop(load64(a + i) ^ load64(b + i)));
    i += 8;
  }
  for (; i < n; ++i) bits += static_cast<uint64_t>(pop(static_cast<uint64_t>(a[i] ^ b[i])));
  return bits;
}

}  // namespace

// The cross-correlation: crosscorr_block.h over NEON's two-lane vectors,
// with its one multiply-and-add written out as NEON's separate multiply and
// add.
typedef float64x2_t Vec;
constexpr int kSteps = 2;

inline int64_t byte_sum(const unsigned char* p, int n) {
  uint64x2_t total = vdupq_n_u64(0);
  int i = 0;
  while (i + 16 <= n) {
    uint16x8_t s = vdupq_n_u16(0);
    const int end = n - i > 16 * kTurnsPer16 ? i + 16 * kTurnsPer16 : n;
    for (; i + 16 <= end; i += 16) s = vpadalq_u8(s, vld1q_u8(p + i));
    total = widen_onto(total, s);
  }
  int64_t sum = static_cast<int64_t>(lanes_total(total));
  for (; i < n; ++i) sum += p[i];
  return sum;
}

#define FERROLUNE_OWN_ADD_PRODUCT 1
// acc + (the two lanes at p) * x, the product rounded on its own.
template <class V>
inline V add_product(V acc, const double* p, double x) {
  float64x2_t prod = vmulq_f64(vld1q_f64(p), vdupq_n_f64(x));
  FERROLUNE_KEEP_APART(prod);
  return vaddq_f64(acc, prod);
}

#include "core/kernels/crosscorr_block.h"

#undef FERROLUNE_OWN_ADD_PRODUCT

uint64_t differing_bits(const unsigned char* a, const unsigned char* b, int n) {
  return n > 0 ? xor_bits(a, b, n) : 0;
}

int bit_distance(uint64_t a, uint64_t b) { return pop(a ^ b); }

// Sixteen differences a turn (vabdq_u8), widened pairwise into 16-bit lanes
// and from those into 64-bit ones.
int64_t abs_diff_sum(const unsigned char* a, const unsigned char* b, int n) {
  uint64x2_t total = vdupq_n_u64(0);
  int i = 0;
  while (i + 16 <= n) {
    uint16x8_t s0 = vdupq_n_u16(0), s1 = vdupq_n_u16(0);
    const int end = n - i > 32 * kTurnsPer16 ? i + 32 * kTurnsPer16 : n;
    for (; i + 32 <= end; i += 32) {
      s0 = vpadalq_u8(s0, vabdq_u8(vld1q_u8(a + i), vld1q_u8(b + i)));
      s1 = vpadalq_u8(s1, vabdq_u8(vld1q_u8(a + i + 16), vld1q_u8(b + i + 16)));
    }
    if (i + 16 <= end) {
      s0 = vpadalq_u8(s0, vabdq_u8(vld1q_u8(a + i), vld1q_u8(b + i)));
      i += 16;
    }
    total = widen_onto(widen_onto(total, s0), s1);
  }
  int64_t sum = static_cast<int64_t>(lanes_total(total));
  for (; i < n; ++i) sum += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
  return sum;
}

// The low byte of each int: two narrowing moves keep the low half twice.
void low_bytes(const int* src, int n, unsigned char* dst) {
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const uint32_t* p = reinterpret_cast<const uint32_t*>(src + i);
    const uint16x8_t lo = vcombine_u16(vmovn_u32(vld1q_u32(p)), vmovn_u32(vld1q_u32(p + 4)));
    const uint16x8_t hi = vcombine_u16(vmovn_u32(vld1q_u32(p + 8)), vmovn_u32(vld1q_u32(p + 12)));
    vst1q_u8(dst + i, vcombine_u8(vmovn_u16(lo), vmovn_u16(hi)));
  }
  for (; i < n; ++i) dst[i] = static_cast<unsigned char>(src[i]);
}

// Two codes a turn: the 16 bytes of codes t and t + 1 (least significant
// first, which is this machine's order) against q in both halves; the byte
// counts of each half added up into its 64-bit lane.
void dct_loop(uint64_t q, const unsigned char* dct, int64_t t0, int64_t t1, double* out,
              int64_t stride) {
  const uint8x16_t qq = vreinterpretq_u8_u64(vdupq_n_u64(q));
  int64_t t = t0;
  for (; t + 2 <= t1; t += 2) {
    const uint8x16_t bits = vcntq_u8(veorq_u8(vld1q_u8(dct + 8 * t), qq));
    const float64x2_t d = vcvtq_f64_u64(vpaddlq_u32(vpaddlq_u16(vpaddlq_u8(bits))));
    out[(t - t0) * stride] = vgetq_lane_f64(d, 0);
    out[(t + 1 - t0) * stride] = vgetq_lane_f64(d, 1);
  }
  if (t < t1) out[(t - t0) * stride] = static_cast<double>(pop(q ^ load_le64(dct + 8 * t)));
}

// The mw fraction: differing bits over 8 bits per byte, -1 when the lengths
// differ or are 0 (the exact count converted once, as in the plain loop).
namespace {
inline double mw_fraction(const unsigned char* q, int q_len, const unsigned char* p, int len) {
  if (len != q_len || q_len <= 0) return -1.0;
  return static_cast<double>(xor_bits(q, p, len)) / (static_cast<double>(len) * 8.0);
}
}  // namespace

void mw_loop(const unsigned char* q, int q_len, const ByteColumn& mw, int64_t t0, int64_t t1,
             double* out, int64_t stride) {
  for_each_member(mw, t0, t1, [&](int64_t t, const unsigned char* p, int len) {
    out[(t - t0) * stride] = mw_fraction(q, q_len, p, len);
  });
}

}  // namespace neon
}  // namespace kernels
}  // namespace ferrolune

#endif  // FERROLUNE_NEON_KERNELS
