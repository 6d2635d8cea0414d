// The portable kernels: plain C++ that any CPU runs. GCC and clang still
// lower the two-lane vectors of the cross-correlation to what the baseline
// target has (SSE2 on x86-64, NEON on arm64, plain doubles elsewhere).
#include <cmath>
#include <cstring>

#include "core/fp_contract.h"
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

int64_t abs_diff_sum(const unsigned char* a, const unsigned char* b, int n) {
  int64_t sum = 0;
  for (int i = 0; i < n; ++i) {
    const int d = a[i] - b[i];
    sum += d < 0 ? -d : d;
  }
  return sum;
}

void low_bytes(const int* src, int n, unsigned char* dst) {
  for (int i = 0; i < n; ++i) dst[i] = static_cast<unsigned char>(src[i]);
}

}  // namespace portable
}  // namespace kernels
}  // namespace ferrolune
