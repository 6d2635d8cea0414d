// Every path of every kernel, picked explicitly, against the plain loops of
// reference.h: results must be the same to the last bit. Inputs are held in
// buffers of exactly the length read, so the sanitizers catch any read past
// them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/kernels/kernels.h"
#include "core/measures.h"
#include "reference.h"

namespace {

namespace k = ferrolune::kernels;
using Bytes = std::vector<unsigned char>;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct PeakPath {
  const char* name;
  double (*peak)(const unsigned char*, const unsigned char*, int);
};

// The paths this CPU can run (the AVX2 one only where the CPU has AVX2).
std::vector<PeakPath> peak_paths() {
  std::vector<PeakPath> paths{{"portable", &k::crosscorr_peak_portable},
                              {"dispatch", &k::crosscorr_peak}};
#ifdef FERROLUNE_HAVE_AVX2_PATH
  if (k::cpu_has_avx2()) paths.push_back({"avx2", &k::crosscorr_peak_avx2});
#endif
  return paths;
}

Bytes random_bytes(std::mt19937& rng, int n, int range) {
  Bytes v(static_cast<size_t>(n));
  for (auto& b : v) b = static_cast<unsigned char>(rng() % static_cast<unsigned>(range));
  return v;
}

void expect_peak_as_plain(const PeakPath& p, const Bytes& x, const Bytes& y, const std::string& what) {
  const int n = static_cast<int>(y.size());
  const double want = ref::crosscorr_peak(x.data(), y.data(), n);
  const double got = p.peak(x.data(), y.data(), n);
  ASSERT_TRUE(same_bits(got, want)) << p.name << " " << what << " n=" << n << " got " << got
                                    << " want " << want;
}

// Every length from 1 to 300 (every remainder of every block width), with
// bytes drawn from 256, 4 and 2 values (few values give many equal
// correlations, ties included).
TEST(CrosscorrPaths, EveryLengthBitIdentical) {
  for (const auto& p : peak_paths()) {
    std::mt19937 rng(2024);
    for (int n = 1; n <= 300; ++n) {
      for (int range : {256, 4, 2}) {
        const Bytes x = random_bytes(rng, n, range), y = random_bytes(rng, n, range);
        expect_peak_as_plain(p, x, y, "range=" + std::to_string(range));
      }
    }
  }
}

// Around and beyond the length held whole on the stack: longer digests are
// processed in tiles, whose sums must carry on exactly.
TEST(CrosscorrPaths, LongDigestsBitIdentical) {
  for (const auto& p : peak_paths()) {
    std::mt19937 rng(99);
    for (int n : {1023, 4095, 4096, 4097, 8193}) {
      const Bytes x = random_bytes(rng, n, 256), y = random_bytes(rng, n, 256);
      expect_peak_as_plain(p, x, y, "long");
    }
  }
}

TEST(CrosscorrPaths, ShiftedCopiesAndConstantDigests) {
  for (const auto& p : peak_paths()) {
    std::mt19937 rng(5);
    for (int n : {1, 2, 3, 5, 31, 32, 33, 40, 97, 256}) {
      const Bytes x = random_bytes(rng, n, 256);
      // y is x rotated: some shift correlates perfectly (or x is constant).
      Bytes y(x.size());
      for (int i = 0; i < n; ++i) y[static_cast<size_t>(i)] = x[static_cast<size_t>((i + 7) % n)];
      expect_peak_as_plain(p, x, y, "rotated");
      // Constant digests: every r is 0/0, the peak stays 0.0 (positive zero).
      const Bytes c(static_cast<size_t>(n), 77), zero(static_cast<size_t>(n), 0);
      for (const Bytes* a : {&x, &c, &zero}) {
        for (const Bytes* b : {&c, &zero}) {
          EXPECT_TRUE(same_bits(p.peak(a->data(), b->data(), n), 0.0)) << p.name << " n=" << n;
          EXPECT_TRUE(same_bits(p.peak(b->data(), a->data(), n), 0.0)) << p.name << " n=" << n;
        }
      }
    }
    EXPECT_TRUE(same_bits(p.peak(nullptr, nullptr, 0), 0.0));
    EXPECT_TRUE(same_bits(p.peak(nullptr, nullptr, -5), 0.0));
  }
}

struct SadPath {
  const char* name;
  int64_t (*sum)(const unsigned char*, const unsigned char*, int);
};

std::vector<SadPath> sad_paths() {
  std::vector<SadPath> paths{{"portable", &k::abs_diff_sum_portable}, {"dispatch", &k::abs_diff_sum}};
#ifdef FERROLUNE_HAVE_SSE2_PATH
  paths.push_back({"sse2", &k::abs_diff_sum_sse2});
#endif
  return paths;
}

TEST(AbsDiffSumPaths, EveryLengthAndExtremes) {
  for (const auto& p : sad_paths()) {
    std::mt19937 rng(3);
    for (int n = 0; n <= 300; ++n) {
      const Bytes a = random_bytes(rng, n, 256), b = random_bytes(rng, n, 256);
      ASSERT_EQ(p.sum(a.data(), b.data(), n), ref::abs_diff_sum(a.data(), b.data(), n))
          << p.name << " n=" << n;
      // The largest difference in every byte, in both directions.
      const Bytes lo(static_cast<size_t>(n), 0), hi(static_cast<size_t>(n), 255);
      ASSERT_EQ(p.sum(lo.data(), hi.data(), n), 255LL * n) << p.name;
      ASSERT_EQ(p.sum(hi.data(), lo.data(), n), 255LL * n) << p.name;
    }
    // Beyond what a 32-bit sum holds (8,421,505 bytes of 255 would overflow it).
    const int big = 9000000;
    const Bytes lo(big, 0), hi(big, 255);
    EXPECT_EQ(p.sum(hi.data(), lo.data(), big), 255LL * big) << p.name;
  }
}

TEST(DifferingBitsPaths, EveryLengthAndAllBits) {
  struct Path {
    const char* name;
    uint64_t (*bits)(const unsigned char*, const unsigned char*, int);
  };
  std::vector<Path> paths{{"portable", &k::differing_bits_portable}, {"dispatch", &k::differing_bits}};
#ifdef FERROLUNE_HAVE_POPCNT_PATH
  if (k::cpu_has_popcnt()) paths.push_back({"popcnt", &k::differing_bits_popcnt});
#endif
  for (const auto& p : paths) {
    std::mt19937 rng(17);
    for (int n = 0; n <= 300; ++n) {
      const Bytes a = random_bytes(rng, n, 256), b = random_bytes(rng, n, 256);
      uint64_t want = 0;
      for (int i = 0; i < n; ++i) want += static_cast<uint64_t>(__builtin_popcount(a[i] ^ b[i]));
      ASSERT_EQ(p.bits(a.data(), b.data(), n), want) << p.name << " n=" << n;
      const Bytes lo(static_cast<size_t>(n), 0), hi(static_cast<size_t>(n), 0xFF);
      ASSERT_EQ(p.bits(lo.data(), hi.data(), n), 8u * static_cast<unsigned>(n)) << p.name;
    }
  }
}

TEST(LowBytes, ModuloTwoFiftySixAtEveryLength) {
  std::mt19937 rng(23);
  for (int n = 0; n <= 100; ++n) {
    std::vector<int> src(static_cast<size_t>(n));
    for (auto& v : src) v = static_cast<int>(rng());  // negatives included
    if (n > 3) {
      src[0] = std::numeric_limits<int>::min();  // R's NA
      src[1] = -1;
      src[2] = 256;
      src[3] = 300;
    }
    Bytes dst(static_cast<size_t>(n));
    k::low_bytes(src.data(), n, dst.data());
    for (int i = 0; i < n; ++i) {
      const int want = ((src[static_cast<size_t>(i)] % 256) + 256) % 256;
      ASSERT_EQ(dst[static_cast<size_t>(i)], want) << "n=" << n << " i=" << i;
    }
  }
}

// The per-pair measures that batch callers use share these kernels; their
// own length rules sit on top.
TEST(Measures, LengthRulesOverTheKernels) {
  using ferrolune::hstrada_distance;
  using ferrolune::rd_distance;
  const Bytes a{0, 255, 7, 9}, b{255, 0, 7};
  EXPECT_EQ(hstrada_distance(a.data(), 4, b.data(), 3), 510);  // common positions only
  EXPECT_EQ(hstrada_distance(a.data(), 0, b.data(), 3), 0);
  EXPECT_EQ(rd_distance(b.data(), 3, a.data(), 4), 1.0);  // first shorter: never read past it
  const Bytes x{1, 2, 3, 4}, y{4, 1, 2, 3};
  EXPECT_EQ(rd_distance(x.data(), 4, y.data(), 4), 0.0);
  EXPECT_EQ(rd_distance(x.data(), 4, y.data(), 0), 1.0);
}

}  // namespace
