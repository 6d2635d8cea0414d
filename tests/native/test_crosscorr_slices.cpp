// crosscorr_peak_over, of every table, against what its comment promises:
// the peak over the shifts [s0, s1) at least, and at most the peak over a
// few shifts more, since a table computes its last block of lanes whole (up
// to W - 1 more for vectors of W lanes: 1 with two lanes, 3 with AVX2's
// four; 7 allowed here, for eight). Both bounds from the plain loop, shift
// by shift.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/kernels/kernels.h"
#include "oracle/reference.h"

namespace {

// The plain loop's peak over the shifts s in [s0, s1) (s modulo n, shift 0
// the plain loop's shift by n): the largest num / den greater than 0.0.
double plain_peak_over(const unsigned char* x, const unsigned char* y, int n, int s0, int s1) {
  using ferrolune::product;
  double sx = 0.0, sy = 0.0;
  for (int i = 0; i < n; ++i) sx += x[i];
  for (int i = 0; i < n; ++i) sy += y[i];
  const double mx = sx / n, my = sy / n;
  double sxx = 0.0, syy = 0.0;
  for (int i = 0; i < n; ++i) sxx += product(x[i] - mx, x[i] - mx);
  for (int i = 0; i < n; ++i) syy += product(y[i] - my, y[i] - my);
  const double den = std::sqrt(sxx * syy);
  double peak = 0.0;
  for (int s = s0; s < s1; ++s) {
    const int d = s % n;
    double num = 0.0;
    for (int i = 0; i < n; ++i) num += product(x[i] - mx, y[(i + d) % n] - my);
    const double r = num / den;
    if (r > peak) peak = r;
  }
  return peak;
}

TEST(CrosscorrSlices, AtLeastTheSliceAtMostAFewShiftsMore) {
  for (const ferrolune::kernels::KernelTable* t : ferrolune::kernels::available_tables()) {
    std::mt19937 rng(41);
    for (int n : {1, 2, 3, 5, 8, 13, 40, 97, 130}) {
      std::vector<unsigned char> x(static_cast<size_t>(n)), y(x.size());
      for (auto& b : x) b = static_cast<unsigned char>(rng());
      for (auto& b : y) b = static_cast<unsigned char>(rng());
      for (int k = 0; k < 40; ++k) {
        const int s0 = static_cast<int>(rng() % static_cast<unsigned>(n));
        const int s1 = s0 + 1 + static_cast<int>(rng() % static_cast<unsigned>(n - s0));
        const double got = t->crosscorr_peak_over(x.data(), y.data(), n, s0, s1);
        const double lo = plain_peak_over(x.data(), y.data(), n, s0, s1);
        const double hi = plain_peak_over(x.data(), y.data(), n, s0, s1 + 7);
        ASSERT_GE(got, lo) << t->name << " n=" << n << " [" << s0 << ", " << s1 << ")";
        ASSERT_LE(got, hi) << t->name << " n=" << n << " [" << s0 << ", " << s1 << ")";
      }
    }
  }
}

}  // namespace
