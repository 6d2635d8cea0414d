// The portable kernels: plain C++ that any CPU runs. GCC and clang still
// lower the two-lane vectors of the cross-correlation to what the baseline
// target has (SSE2 on x86-64, NEON on arm64, plain doubles elsewhere).
#include "core/fp_contract.h"

#include <cmath>
#include <cstring>

#include "core/kernels/paths.h"

namespace ferrolune {
namespace kernels {
namespace portable {

#if defined(__GNUC__)
typedef double Vec __attribute__((vector_size(16)));
#else
struct Vec {
  double v[2];
  Vec operator*(double s) const { return {{v[0] * s, v[1] * s}}; }
  Vec operator+(const Vec& o) const { return {{v[0] + o.v[0], v[1] + o.v[1]}}; }
};
#endif
constexpr int kSteps = 2;

inline int64_t byte_sum(const unsigned char* p, int n) {
  int64_t sum = 0;
  for (int i = 0; i < n; ++i) sum += p[i];
  return sum;
}

#include "core/kernels/crosscorr_block.h"

inline int pop(uint64_t v) { return popcount64_portable(v); }

#include "core/kernels/popcount_loops.h"

}  // namespace portable

double crosscorr_peak_portable(const unsigned char* x, const unsigned char* y, int n) {
  return portable::peak_over(x, y, n, 0, n);
}
double crosscorr_peak_over_portable(const unsigned char* x, const unsigned char* y, int n, int s0,
                                    int s1) {
  return portable::peak_over(x, y, n, s0, s1);
}
uint64_t differing_bits_portable(const unsigned char* a, const unsigned char* b, int n) {
  return portable::differing_bits(a, b, n);
}
int bit_distance_portable(uint64_t a, uint64_t b) { return portable::bit_distance(a, b); }
void dct_loop_portable(uint64_t q, const unsigned char* dct, int64_t t0, int64_t t1, double* out,
                       int64_t stride) {
  portable::dct_loop(q, dct, t0, t1, out, stride);
}
void mw_loop_portable(const unsigned char* q, int q_len, const ByteColumn& mw, int64_t t0,
                      int64_t t1, double* out, int64_t stride) {
  portable::mw_loop(q, q_len, mw, t0, t1, out, stride);
}

int64_t abs_diff_sum_portable(const unsigned char* a, const unsigned char* b, int n) {
  int64_t sum = 0;
  for (int i = 0; i < n; ++i) {
    const int d = a[i] - b[i];
    sum += d < 0 ? -d : d;
  }
  return sum;
}

void low_bytes_portable(const int* src, int n, unsigned char* dst) {
  for (int i = 0; i < n; ++i) dst[i] = static_cast<unsigned char>(src[i]);
}

}  // namespace kernels
}  // namespace ferrolune
