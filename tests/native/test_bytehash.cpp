/*
 * Checks the bit count, the normalized Hamming distance and the circular cross-correlation peak,
 * first on small cases worked by hand and then on seeded random inputs. The random tests run the
 * same bytes through the library and through the plain loops in ref. Those results must match bit
 * for bit, so a faster version that sums doubles in another order can fail even when it is
 * numerically close.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "oracle/reference.h"
#include "ph_bytehash.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Stricter than ==: it tells 0.0 from -0.0, and it accepts two NaNs when their bits are equal.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// An x_count of -7 means the real size of x; any other value is passed on as it is, to show that
// it has no effect. The peak starts at a value no case expects, so a call that failed to set it
// would show.
double peak_of(Bytes x, Bytes y, int x_count = -7) {
  ph_digest dx{nullptr, x.data(), x_count == -7 ? static_cast<int>(x.size()) : x_count};
  ph_digest dy{nullptr, y.data(), static_cast<int>(y.size())};
  double peak = 12345.0;
  ph_crosscorr(dx, dy, peak, 0.0);
  return peak;
}

TEST(Bitcount8, CountsSetBits) {
  const struct {
    unsigned char v;
    int bits;
  } cases[] = {{0, 0}, {0x80, 1}, {0x0F, 4}, {0xAA, 4}, {0x55, 4}, {0x7F, 7}, {0xFF, 8}};
  for (const auto& c : cases) EXPECT_EQ(ph_bitcount8(c.v), c.bits) << int(c.v);
  for (int v = 0; v < 256; ++v) EXPECT_EQ(ph_bitcount8(v), __builtin_popcount(v));
}

TEST(Hammingdistance2, Cases) {
  struct Case {
    Bytes a;
    int lenA;
    Bytes b;
    int lenB;
    double expect;
  };
  // The distance is differing bits over total bits: 0x0F and 0x01 give 5 of 16, or 0.3125, and the
  // reversed five bytes differ in 14 of 40, or 0.35. Unequal, zero or negative lengths give -1. In
  // the last case only two bytes count, so 3 against 255 is ignored.
  const Case cases[] = {
      {{0x0F, 0x00}, 2, {0x00, 0x01}, 2, 0.3125},
      {{0xFF}, 1, {0x00}, 1, 1.0},
      {{0xFF, 0xFF, 0xFF}, 3, {0, 0, 0}, 3, 1.0},
      {{1, 2, 3}, 3, {1, 2, 3}, 3, 0.0},
      {{10, 20, 30, 40, 50}, 5, {50, 40, 30, 20, 10}, 5, 0.35},
      {{1, 2}, 2, {1, 2, 3}, 3, -1.0},
      {{1}, 0, {1}, 0, -1.0},
      {{1}, -1, {1}, -1, -1.0},
      {{1, 2, 3}, 2, {1, 2, 255}, 2, 0.0},
  };
  for (const auto& c : cases) {
    Bytes a = c.a, b = c.b;
    EXPECT_EQ(ph_hammingdistance2(a.data(), c.lenA, b.data(), c.lenB), c.expect);
  }
  unsigned char one = 1;
  EXPECT_EQ(ph_hammingdistance2(nullptr, 1, &one, 1), -1.0);
  EXPECT_EQ(ph_hammingdistance2(&one, 1, nullptr, 1), -1.0);
  EXPECT_EQ(ph_hammingdistance2(nullptr, 0, nullptr, 0), -1.0);
}

TEST(Crosscorr, PeaksAndThreshold) {
  // The peak is the best correlation over all rotations of y. For 1 2 3 4 against 4 3 2 1 the
  // squared deviations sum to 5 and the best rotation, by two, gives 3, so 0.6. A constant input
  // has no variance and gives 0 instead of a division by zero. The length comes from y, so
  // trailing bytes of x do not count.
  const struct {
    Bytes x, y;
    double peak;
  } cases[] = {
      {{1, 2, 3, 4}, {1, 2, 3, 4}, 1.0},
      {{1, 2, 3, 4}, {4, 1, 2, 3}, 1.0},
      {{1, 2, 3, 4}, {4, 3, 2, 1}, 0.6},
      {{1, 2, 3}, {1, 3, 2}, 0.5},
      {{10, 20, 30, 40, 50}, {50, 40, 30, 20, 10}, 0.5},
      {{1, 2, 3, 4}, {5, 5, 5, 5}, 0.0},
      {{5, 5, 5, 5}, {1, 2, 3, 4}, 0.0},
      {{7}, {9}, 0.0},
      {{1, 2, 3, 4, 9, 9}, {1, 2, 3, 4}, 1.0},
      {{}, {}, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(peak_of(c.x, c.y), c.peak, 1e-15);
    EXPECT_TRUE(same_bits(peak_of(c.x, c.y), ref::crosscorr_peak(c.x.data(), c.y.data(),
                                                                 static_cast<int>(c.y.size()))));
  }
  // The count of x is never consulted.
  EXPECT_EQ(peak_of({1, 2, 3, 4}, {1, 2, 3, 4}, 0), 1.0);
  EXPECT_EQ(peak_of({1, 2, 3, 4}, {1, 2, 3, 4}, 99), 1.0);

  Bytes v{1, 2, 3, 4};
  ph_digest d{nullptr, v.data(), 4};
  double peak = -5;
  EXPECT_EQ(ph_crosscorr(d, d, peak, 0.5), 1);
  EXPECT_EQ(peak, 1.0);
  // The comparison is strict: a peak equal to the threshold returns 0, and so does a NaN
  // threshold, as no comparison with it holds.
  EXPECT_EQ(ph_crosscorr(d, d, peak, 1.0), 0);
  EXPECT_EQ(ph_crosscorr(d, d, peak, std::numeric_limits<double>::quiet_NaN()), 0);

  Bytes c5{5, 5, 5, 5};
  ph_digest dc{nullptr, c5.data(), 4};
  EXPECT_EQ(ph_crosscorr(d, dc, peak, -1.0), 1);
  EXPECT_EQ(peak, 0.0);
  EXPECT_EQ(ph_crosscorr(d, dc, peak, 0.0), 0);

  // Counts of 0 and below: peak 0 replaces whatever was there, x never read.
  for (int count : {0, -3, std::numeric_limits<int>::min()}) {
    ph_digest empty{nullptr, nullptr, count};
    ph_digest nox{nullptr, nullptr, 0};
    peak = 42.0;
    EXPECT_EQ(ph_crosscorr(nox, empty, peak, -0.5), 1);
    EXPECT_EQ(peak, 0.0);
  }
}

// Random inputs of every length from 0 to 300 and a few large ones: the
// results must equal the plain loops bit for bit.
TEST(Crosscorr, BitIdenticalToPlainLoop) {
  // A fixed seed gives the same sequence on every run, so a reported n and rep can be reproduced.
  std::mt19937 rng(7);
  std::vector<int> lengths;
  for (int n = 0; n <= 300; ++n) lengths.push_back(n);
  for (int n : {511, 512, 1000, 1023, 2048, 4096}) lengths.push_back(n);
  for (int n : lengths) {
    for (int rep = 0; rep < (n < 64 ? 6 : 2); ++rep) {
      // x gets three bytes more than y, filled with random values that must not influence the
      // peak.
      Bytes x(n + 3), y(n);
      // Up to length 63 the six rounds use each range twice; longer inputs get only 256 and 4.
      // Narrow ranges make constant inputs and tied peaks likely at short lengths.
      const int range = rep % 3 == 0 ? 256 : (rep % 3 == 1 ? 4 : 2);
      for (auto& v : x) v = static_cast<unsigned char>(rng() % range);
      for (auto& v : y) v = static_cast<unsigned char>(rng() % range);
      ph_digest dx{nullptr, x.data(), n + 3}, dy{nullptr, y.data(), n};
      double peak;
      ph_crosscorr(dx, dy, peak, 0.0);
      const double want = ref::crosscorr_peak(x.data(), y.data(), n);
      ASSERT_TRUE(same_bits(peak, want))
          << "n=" << n << " rep=" << rep << " got " << peak << " want " << want;
    }
  }
}

TEST(Hammingdistance2, BitIdenticalToPlainLoop) {
  std::mt19937 rng(11);
  for (int n = 0; n <= 600; ++n) {
    // The spare byte keeps the pointers non-null at n = 0, and it holds random data beyond the
    // length passed.
    Bytes a(n + 1), b(n + 1);
    for (auto& v : a) v = static_cast<unsigned char>(rng());
    for (auto& v : b) v = static_cast<unsigned char>(rng() % 3 == 0 ? 0 : rng());
    // Equal inputs cover the distance of exactly 0, which random bytes would hardly ever give at
    // longer lengths.
    if (n % 5 == 0) b = a;
    const double got = ph_hammingdistance2(a.data(), n, b.data(), n);
    const double want = ref::hammingdistance2(a.data(), n, b.data(), n);
    ASSERT_TRUE(same_bits(got, want)) << "n=" << n;
  }
  for (int n : {4096, 65536, 1 << 20}) {
    Bytes a(n), b(n);
    for (auto& v : a) v = static_cast<unsigned char>(rng());
    for (auto& v : b) v = static_cast<unsigned char>(rng());
    ASSERT_TRUE(same_bits(ph_hammingdistance2(a.data(), n, b.data(), n),
                          ref::hammingdistance2(a.data(), n, b.data(), n)));
  }
}

}  // namespace
