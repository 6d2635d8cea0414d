// Every kernel of every table this CPU runs against the plain loops of the
// oracle: results must be the same to the last bit. Inputs are held in
// buffers of exactly the length read, so the sanitizers catch any read past
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/kernels/kernels.h"
#include "core/measures.h"
#include "oracle/reference.h"

namespace {

namespace k = ferrolune::kernels;
using Bytes = std::vector<unsigned char>;
using Table = k::KernelTable;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

const std::vector<const Table*>& tables() {
  static const std::vector<const Table*> t = k::available_tables();
  return t;
}

Bytes random_bytes(std::mt19937& rng, int n, int range) {
  Bytes v(static_cast<size_t>(n));
  for (auto& b : v) b = static_cast<unsigned char>(rng() % static_cast<unsigned>(range));
  return v;
}

TEST(KernelTables, PortableFirstActiveLastEachNamedOnce) {
  ASSERT_FALSE(tables().empty());
  EXPECT_STREQ(tables().front()->name, "portable");
  EXPECT_EQ(tables().back(), &k::active_kernels());
  for (size_t i = 0; i < tables().size(); ++i) {
    for (size_t j = i + 1; j < tables().size(); ++j) {
      EXPECT_STRNE(tables()[i]->name, tables()[j]->name);
    }
  }
#ifdef FERROLUNE_PORTABLE_KERNELS
  EXPECT_EQ(tables().size(), 1u);
#elif defined(__x86_64__)
  // Every x86-64 CPU has SSE2.
  EXPECT_GE(tables().size(), 2u);
#endif
  // Every entry of every row is filled in (a row written before an entry
  // was added would leave it null).
  for (const Table* t : tables()) {
    EXPECT_TRUE(t->crosscorr_peak && t->crosscorr_peak_over && t->differing_bits &&
                t->bit_distance && t->abs_diff_sum && t->low_bytes && t->dct_loop && t->mw_loop &&
                t->dct_within)
        << t->name;
  }
}

#if defined(__x86_64__) && !defined(FERROLUNE_PORTABLE_KERNELS)
bool has_table(const char* name) {
  for (const Table* t : tables()) {
    if (std::strcmp(t->name, name) == 0) return true;
  }
  return false;
}

// A CPU with an instruction set runs its row, and the widest row is the
// active one: the tests below then check what this machine really uses.
TEST(KernelTables, EveryRowThisCpuHas) {
  __builtin_cpu_init();
  EXPECT_EQ(has_table("popcnt"), __builtin_cpu_supports("popcnt") != 0);
  EXPECT_EQ(has_table("avx2"), __builtin_cpu_supports("avx2") != 0);
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512dq") &&
                      __builtin_cpu_supports("avx512vpopcntdq");
  // (A system that does not save the zmm registers refuses the row; CPUID
  // alone does not say so, and every system this runs on does.)
  EXPECT_EQ(has_table("avx512"), avx512);
  if (avx512) {
    EXPECT_STREQ(k::active_kernels().name, "avx512");
  }
}
#endif

#if defined(__aarch64__) && !defined(__ARM_BIG_ENDIAN) && !defined(FERROLUNE_PORTABLE_KERNELS)
// Every little-endian aarch64 CPU has NEON, so every build for one must
// have its row and run it: a build that fell back to the portable row alone
// would pass every test below. make cross requires this test to pass.
TEST(KernelTables, NeonRowIsChosenOnAarch64) {
  ASSERT_EQ(tables().size(), 2u);
  EXPECT_STREQ(tables().back()->name, "neon");
  EXPECT_STREQ(k::active_kernels().name, "neon");
}
#endif

// The whole peak, and the largest of the peaks over slices of the shifts
// that cover them all, against the plain loop.
void expect_peak_as_plain(const Table& t, const Bytes& x, const Bytes& y, std::mt19937& rng,
                          const std::string& what) {
  const int n = static_cast<int>(y.size());
  const double want = ref::crosscorr_peak(x.data(), y.data(), n);
  const double got = t.crosscorr_peak(x.data(), y.data(), n);
  ASSERT_TRUE(same_bits(got, want))
      << t.name << " " << what << " n=" << n << " got " << got << " want " << want;
  if (n == 0) return;
  double best = 0.0;
  for (int s0 = 0; s0 < n;) {
    const int s1 = s0 + 1 + static_cast<int>(rng() % static_cast<unsigned>(n));
    const double part = t.crosscorr_peak_over(x.data(), y.data(), n, s0, s1 < n ? s1 : n);
    ASSERT_TRUE(part >= 0.0 && part <= got) << t.name << " " << what << " n=" << n;
    if (part > best) best = part;
    s0 = s1;
  }
  ASSERT_TRUE(same_bits(best, want)) << t.name << " slices, " << what << " n=" << n;
}

// Every length from 1 to 300 (every remainder of every block width), with
// bytes drawn from 256, 4 and 2 values (few values give many equal
// correlations, ties included).
TEST(Crosscorr, EveryLengthBitIdentical) {
  for (const Table* t : tables()) {
    std::mt19937 rng(2024);
    for (int n = 1; n <= 300; ++n) {
      for (int range : {256, 4, 2}) {
        const Bytes x = random_bytes(rng, n, range), y = random_bytes(rng, n, range);
        expect_peak_as_plain(*t, x, y, rng, "range=" + std::to_string(range));
      }
    }
  }
}

// Around and beyond the length held whole on the stack: longer digests are
// processed in tiles, whose sums must carry on exactly.
TEST(Crosscorr, LongDigestsBitIdentical) {
  for (const Table* t : tables()) {
    std::mt19937 rng(99);
    for (int n : {1023, 4095, 4096, 4097, 8193}) {
      const Bytes x = random_bytes(rng, n, 256), y = random_bytes(rng, n, 256);
      expect_peak_as_plain(*t, x, y, rng, "long");
    }
  }
}

TEST(Crosscorr, ShiftedCopiesAndConstantDigests) {
  for (const Table* t : tables()) {
    std::mt19937 rng(5);
    for (int n : {1, 2, 3, 5, 31, 32, 33, 40, 97, 256, 4500}) {
      const Bytes x = random_bytes(rng, n, 256);
      // y is x rotated: some shift correlates perfectly (or x is constant).
      Bytes y(x.size());
      for (int i = 0; i < n; ++i) y[static_cast<size_t>(i)] = x[static_cast<size_t>((i + 7) % n)];
      expect_peak_as_plain(*t, x, y, rng, "rotated");
      // Constant digests: every r is 0/0, the peak stays 0.0 (positive zero),
      // over any slice of the shifts too.
      const Bytes c(static_cast<size_t>(n), 77), zero(static_cast<size_t>(n), 0);
      for (const Bytes* a : {&x, &c, &zero}) {
        for (const Bytes* b : {&c, &zero}) {
          EXPECT_TRUE(same_bits(t->crosscorr_peak(a->data(), b->data(), n), 0.0)) << t->name;
          EXPECT_TRUE(same_bits(t->crosscorr_peak(b->data(), a->data(), n), 0.0)) << t->name;
          EXPECT_TRUE(same_bits(t->crosscorr_peak_over(b->data(), a->data(), n, n / 2, n), 0.0));
        }
      }
    }
    EXPECT_TRUE(same_bits(t->crosscorr_peak(nullptr, nullptr, 0), 0.0));
    EXPECT_TRUE(same_bits(t->crosscorr_peak(nullptr, nullptr, -5), 0.0));
    const Bytes x{1, 2, 3}, y{3, 1, 2};
    EXPECT_TRUE(same_bits(t->crosscorr_peak_over(x.data(), y.data(), 3, 2, 2), 0.0));
  }
}

TEST(AbsDiffSum, EveryLengthAndExtremes) {
  for (const Table* t : tables()) {
    std::mt19937 rng(3);
    for (int n = 0; n <= 300; ++n) {
      const Bytes a = random_bytes(rng, n, 256), b = random_bytes(rng, n, 256);
      ASSERT_EQ(t->abs_diff_sum(a.data(), b.data(), n), ref::abs_diff_sum(a.data(), b.data(), n))
          << t->name << " n=" << n;
      // The largest difference in every byte, in both directions.
      const Bytes lo(static_cast<size_t>(n), 0), hi(static_cast<size_t>(n), 255);
      ASSERT_EQ(t->abs_diff_sum(lo.data(), hi.data(), n), 255LL * n) << t->name;
      ASSERT_EQ(t->abs_diff_sum(hi.data(), lo.data(), n), 255LL * n) << t->name;
    }
    // Beyond what a 32-bit sum holds (8,421,505 bytes of 255 would overflow it).
    const int big = 9000000;
    const Bytes lo(big, 0), hi(big, 255);
    EXPECT_EQ(t->abs_diff_sum(hi.data(), lo.data(), big), 255LL * big) << t->name;
  }
}

TEST(BitCounts, DifferingBitsAndBitDistanceEveryLengthAndAllBits) {
  for (const Table* t : tables()) {
    std::mt19937 rng(17);
    for (int n = 0; n <= 300; ++n) {
      const Bytes a = random_bytes(rng, n, 256), b = random_bytes(rng, n, 256);
      uint64_t want = 0;
      for (int i = 0; i < n; ++i) want += static_cast<uint64_t>(ref::bits_in_byte(a[i] ^ b[i]));
      ASSERT_EQ(t->differing_bits(a.data(), b.data(), n), want) << t->name << " n=" << n;
      const Bytes lo(static_cast<size_t>(n), 0), hi(static_cast<size_t>(n), 0xFF);
      ASSERT_EQ(t->differing_bits(lo.data(), hi.data(), n), 8u * static_cast<unsigned>(n))
          << t->name;
    }
    std::mt19937_64 wide(8);
    for (int i = 0; i < 2000; ++i) {
      const uint64_t x = wide(), y = i % 3 == 0 ? ~x : wide();
      ASSERT_EQ(t->bit_distance(x, y), ref::bit_distance(x, y)) << t->name;
    }
    EXPECT_EQ(t->bit_distance(0, ~uint64_t{0}), 64);
    EXPECT_EQ(t->bit_distance(42, 42), 0);
  }
}

TEST(LowBytes, ModuloTwoFiftySixAtEveryLength) {
  for (const Table* t : tables()) {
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
      t->low_bytes(src.data(), n, dst.data());
      for (int i = 0; i < n; ++i) {
        const int want = ((src[static_cast<size_t>(i)] % 256) + 256) % 256;
        ASSERT_EQ(dst[static_cast<size_t>(i)], want) << t->name << " n=" << n << " i=" << i;
      }
    }
  }
}

// The dct loops of the batch comparisons and the scan within a radius, at
// every count of targets (every remainder of every vector width) and every
// radius, with targets planted at each distance from the query; codes held
// in a buffer of exactly 8 bytes per target.
TEST(DctLoops, DistancesAndScanWithinEveryRadius) {
  std::mt19937_64 rng(31);
  for (int n = 0; n <= 80; ++n) {
    const uint64_t q = rng();
    Bytes codes(8 * static_cast<size_t>(n));
    std::vector<uint64_t> value(static_cast<size_t>(n));
    for (int t = 0; t < n; ++t) {
      // Target t differs from q in about t % 66 bits (some in none, some in all).
      uint64_t v = q;
      for (int b = 0; b < t % 66; ++b) v ^= uint64_t{1} << (rng() % 64);
      if (t % 66 == 65) v = ~q;
      if (t % 7 == 3) v = rng();
      value[static_cast<size_t>(t)] = v;
      for (int b = 0; b < 8; ++b)
        codes[8 * static_cast<size_t>(t) + b] = static_cast<unsigned char>(v >> (8 * b));
    }
    for (const Table* t : tables()) {
      for (int t0 : {0, 1, 5}) {
        if (t0 > n) continue;
        for (int64_t stride : {1, 3}) {
          std::vector<double> out(static_cast<size_t>((n - t0) * stride + 1), -7.0);
          t->dct_loop(q, codes.data(), t0, n, out.data(), stride);
          for (int j = t0; j < n; ++j) {
            ASSERT_EQ(out[static_cast<size_t>((j - t0) * stride)],
                      ref::bit_distance(q, value[static_cast<size_t>(j)]))
                << t->name << " n=" << n << " j=" << j;
          }
          if (stride == 3 && n > t0) {
            ASSERT_EQ(out[1], -7.0) << t->name;  // between the strides: untouched
          }
        }
        for (int radius : {-1, 0, 1, 7, 8, 31, 32, 63, 64, 65}) {
          std::vector<int32_t> hits(static_cast<size_t>(n - t0) + 1, -1);
          const int64_t got = t->dct_within(q, codes.data(), t0, n, radius, hits.data());
          std::vector<int64_t> want;
          for (int j = t0; j < n; ++j) {
            if (ref::bit_distance(q, value[static_cast<size_t>(j)]) <= radius) want.push_back(j);
          }
          ASSERT_EQ(got, static_cast<int64_t>(want.size()))
              << t->name << " n=" << n << " r=" << radius;
          ASSERT_TRUE(std::equal(want.begin(), want.end(), hits.begin())) << t->name << " n=" << n;
        }
      }
    }
  }
}

// The mw loop over a packed column, through its offsets and through its
// lengths and marks, at every length around the vector widths (unequal
// and empty ones give -1).
TEST(MwLoop, EveryLengthThroughOffsetsAndMarks) {
  std::mt19937 rng(41);
  const int n = 150;
  std::vector<int> lengths(n);
  for (int t = 0; t < n; ++t) lengths[static_cast<size_t>(t)] = t % 3 == 0 ? 72 : t % 137;
  std::vector<int64_t> offsets(n + 1, 0), marks;
  for (int t = 0; t < n; ++t) offsets[t + 1] = offsets[t] + lengths[static_cast<size_t>(t)];
  for (int t = 0; t <= n; t += 64) marks.push_back(offsets[t]);
  const Bytes bytes = random_bytes(rng, static_cast<int>(offsets[n]), 256);
  ferrolune::ByteColumn with_offsets, with_marks;
  with_offsets.bytes = with_marks.bytes = bytes.data();
  with_offsets.offsets = offsets.data();
  with_marks.lengths = lengths.data();
  with_marks.marks = marks.data();
  for (const Table* t : tables()) {
    for (int q_len : {0, 1, 63, 64, 65, 72, 128, 136}) {
      const Bytes q = random_bytes(rng, q_len, 256);
      for (const ferrolune::ByteColumn* c : {&with_offsets, &with_marks}) {
        for (int t0 : {0, 3, 64, 70}) {
          std::vector<double> out(static_cast<size_t>(2 * (n - t0)), -7.0);
          t->mw_loop(q.data(), q_len, *c, t0, n, out.data(), 2);
          for (int j = t0; j < n; ++j) {
            const double want = ref::hammingdistance2(q.data(), q_len, bytes.data() + offsets[j],
                                                      lengths[static_cast<size_t>(j)]);
            ASSERT_TRUE(same_bits(out[static_cast<size_t>(2 * (j - t0))], want))
                << t->name << " q_len=" << q_len << " j=" << j;
          }
        }
      }
    }
  }
}

// Fixed bits of the peak, whatever the reference: values of the plain loop
// written down once (bytes from a fixed linear congruential sequence), which
// every table must give exactly, so that a reference changed along with a
// kernel cannot hide a change in the values.
TEST(Crosscorr, FixedExpectedBits) {
  auto lcg_bytes = [](int n, uint32_t seed) {
    Bytes v(static_cast<size_t>(n));
    for (auto& b : v) {
      seed = seed * 1664525u + 1013904223u;
      b = static_cast<unsigned char>(seed >> 24);
    }
    return v;
  };
  const struct {
    int n;
    uint64_t bits;
  } cases[] = {{1, 0x0000000000000000ULL},    {7, 0x3fe338f64a1fbde8ULL},
               {8, 0x3fe2a3c1ab718e3aULL},    {9, 0x3fe64469e1847ac9ULL},
               {40, 0x3fd1e09c7ae99e22ULL},   {63, 0x3fd555f11cbb802fULL},
               {97, 0x3fd1db749bc95892ULL},   {256, 0x3fcb4af203d0acdcULL},
               {4096, 0x3fab94cb98c3d8caULL}, {5000, 0x3fa9d67770478025ULL}};
  for (const auto& c : cases) {
    const Bytes x = lcg_bytes(c.n, 1u), y = lcg_bytes(c.n, 2u);
    double want;
    std::memcpy(&want, &c.bits, sizeof want);
    ASSERT_TRUE(same_bits(ref::crosscorr_peak(x.data(), y.data(), c.n), want))
        << "reference, n=" << c.n;
    for (const Table* t : tables()) {
      ASSERT_TRUE(same_bits(t->crosscorr_peak(x.data(), y.data(), c.n), want))
          << t->name << " n=" << c.n;
    }
  }
}

// The per-pair measures over every table: their own length rules sit on
// top of the kernels.
TEST(Measures, LengthRulesOverTheKernels) {
  using ferrolune::hstrada_distance;
  using ferrolune::mw_distance;
  using ferrolune::rd_distance;
  for (const Table* t : tables()) {
    const Bytes a{0, 255, 7, 9}, b{255, 0, 7};
    EXPECT_EQ(hstrada_distance(a.data(), 4, b.data(), 3, *t), 510);  // common positions only
    EXPECT_EQ(hstrada_distance(a.data(), 0, b.data(), 3, *t), 0);
    EXPECT_EQ(rd_distance(b.data(), 3, a.data(), 4, *t), 1.0);  // first shorter: never read past it
    const Bytes x{1, 2, 3, 4}, y{4, 1, 2, 3};
    EXPECT_EQ(rd_distance(x.data(), 4, y.data(), 4, *t), 0.0);
    EXPECT_EQ(rd_distance(x.data(), 4, y.data(), 0, *t), 1.0);
    EXPECT_EQ(mw_distance(a.data(), 4, b.data(), 3, *t), -1.0);
    EXPECT_EQ(mw_distance(a.data(), 3, b.data(), 3, *t), 16.0 / 24.0);
    EXPECT_EQ(mw_distance(nullptr, 0, nullptr, 0, *t), -1.0);
  }
}

// One long comparison cut into ranges of shifts so that it can be stopped:
// the value is the whole one's to the last bit at every length and every
// cut (ranges of 1 shift up to all of them), stop() is asked once between
// each two ranges, and a stop ends the computation there.
TEST(Measures, RdCutIntoRangesIsTheWholeToTheBit) {
  using ferrolune::rd_distance;
  using ferrolune::rd_distance_stoppable;
  std::mt19937 rng(12);
  for (const Table* t : tables()) {
    for (int n = 1; n <= 160; ++n) {
      const Bytes x = random_bytes(rng, n, n % 5 == 0 ? 3 : 256), y = random_bytes(rng, n, 256);
      const double want = ref::rd_distance(x.data(), n, y.data(), n);
      for (int64_t work :
           {int64_t{1}, int64_t{3} * n, int64_t{n} * (n / 2 + 1), int64_t{1} << 24}) {
        const int w = ferrolune::rd_range_shifts(n, work);
        int asked = 0;
        double got = -7.0;
        ASSERT_TRUE(rd_distance_stoppable(
            x.data(), n, y.data(), n, &got, [&] { return ++asked < 0; }, *t, work));
        ASSERT_TRUE(same_bits(got, want)) << t->name << " n=" << n << " work=" << work;
        ASSERT_EQ(asked, (n + w - 1) / w - 1) << t->name << " n=" << n;
      }
    }
    // Digests longer than those held whole, cut by the default work into
    // several ranges, against the whole peak of the same table.
    for (int n : {4097, 9000}) {
      const Bytes x = random_bytes(rng, n, 256), y = random_bytes(rng, n, 256);
      int asked = 0;
      double got = -7.0;
      ASSERT_TRUE(rd_distance_stoppable(
          x.data(), n, y.data(), n, &got, [&] { return ++asked < 0; }, *t));
      EXPECT_GT(asked, 0) << t->name;
      EXPECT_TRUE(same_bits(got, rd_distance(x.data(), n, y.data(), n, *t)))
          << t->name << " n=" << n;
    }
    // A stop at the third question: no value, no further range.
    const Bytes x = random_bytes(rng, 100, 256);
    int asked = 0;
    double got = -7.0;
    EXPECT_FALSE(rd_distance_stoppable(
        x.data(), 100, x.data(), 100, &got, [&] { return ++asked == 3; }, *t, 1000));
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(got, -7.0);
    // The length rules of rd_distance, without a question.
    EXPECT_TRUE(rd_distance_stoppable(
        x.data(), 50, x.data(), 100, &got, [] { return true; }, *t, 1));
    EXPECT_EQ(got, 1.0);
    EXPECT_TRUE(rd_distance_stoppable(
        x.data(), 100, x.data(), 0, &got, [] { return true; }, *t, 1));
    EXPECT_EQ(got, 1.0);
  }
}

// The whole distance vector through the stoppable path: the same five
// values, or false when stopped.
TEST(Measures, StoppableDistanceVectorIsTheDistanceVector) {
  std::mt19937 rng(13);
  const Bytes mw = random_bytes(rng, 72, 256), mw2 = random_bytes(rng, 72, 256);
  const Bytes rd = random_bytes(rng, 5000, 256), rd2 = random_bytes(rng, 5000, 256);
  const Bytes h = random_bytes(rng, 128, 256), h2 = random_bytes(rng, 100, 256);
  const ferrolune::SignatureView a{
      0x0123456789abcdefULL, mw.data(), 72, rd.data(), 5000, h.data(), 128};
  const ferrolune::SignatureView b{
      0xfedcba9876543210ULL, mw2.data(), 72, rd2.data(), 5000, h2.data(), 100};
  for (const Table* t : tables()) {
    double want[5], got[5];
    ferrolune::distance_vector(a, b, want, *t);
    ASSERT_TRUE(ferrolune::distance_vector_stoppable(
        a, b, got, [] { return false; }, *t));
    for (int e = 0; e < 5; ++e)
      EXPECT_TRUE(same_bits(got[e], want[e])) << t->name << " element " << e;
    EXPECT_FALSE(ferrolune::distance_vector_stoppable(
        a, b, got, [] { return true; }, *t));
  }
}

}  // namespace
