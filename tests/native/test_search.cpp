// The dct index, joins, nearest members and components against brute force
// over every pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "core/fork_join.h"
#include "core/kernels/kernels.h"
#include "core/measures.h"
#include "core/search/dct_index.h"
#include "core/search/search.h"
#include "core/search/view.h"

namespace {

using ferrolune::kDct;
using ferrolune::kMw;
using ferrolune::kRd;
using ferrolune::PackedSet;
using namespace ferrolune::search;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// n signatures in groups of near-duplicates (a few dct bits flipped, a few
// mw bytes changed), some with an odd mw length (mw -1 against the rest),
// and some dct values repeated exactly.
struct Planted {
  std::vector<unsigned char> dct, bytes[3];
  std::vector<int64_t> offsets[3];
  PackedSet set;

  Planted(int n, std::mt19937_64& rng, int lengths[3] = nullptr) {
    int len[3] = {8, 6, 12};
    if (lengths) std::copy(lengths, lengths + 3, len);
    uint64_t base = rng();
    std::vector<unsigned char> base_bytes[3];
    for (int c = 0; c < 3; ++c) offsets[c].push_back(0);
    for (int i = 0; i < n; ++i) {
      const bool fresh = i % 4 == 0 || rng() % 3 == 0;
      if (fresh) {
        base = i % 9 == 5 ? base : rng();
        for (int c = 0; c < 3; ++c) {
          base_bytes[c].resize(static_cast<size_t>(len[c]));
          for (auto& b : base_bytes[c]) b = static_cast<unsigned char>(rng());
        }
      }
      uint64_t v = base;
      const int flips = fresh ? 0 : static_cast<int>(rng() % 9);
      for (int f = 0; f < flips; ++f) v ^= uint64_t{1} << (rng() % 64);
      for (int k = 0; k < 8; ++k) dct.push_back(static_cast<unsigned char>(v >> (8 * k)));
      for (int c = 0; c < 3; ++c) {
        std::vector<unsigned char> b = base_bytes[c];
        if (!fresh && !b.empty()) b[rng() % b.size()] ^= static_cast<unsigned char>(rng());
        if (c == 0 && i % 13 == 7) b.push_back(1);  // an mw of another length
        bytes[c].insert(bytes[c].end(), b.begin(), b.end());
        offsets[c].push_back(static_cast<int64_t>(bytes[c].size()));
      }
    }
    for (auto& b : bytes) b.push_back(0);
    set.n = n;
    set.dct = dct.data();
    ferrolune::ByteColumn* cols[3] = {&set.mw, &set.rd, &set.hstrada};
    for (int c = 0; c < 3; ++c)
      *cols[c] = ferrolune::ByteColumn{bytes[c].data(), offsets[c].data()};
  }
};

double brute(int m, const PackedSet& a, int64_t i, const PackedSet& b, int64_t j) {
  const ferrolune::SignatureView va{a.dct_value(i), a.mw.at(i),      a.mw.length(i),     a.rd.at(i),
                                    a.rd.length(i), a.hstrada.at(i), a.hstrada.length(i)};
  const ferrolune::SignatureView vb{b.dct_value(j), b.mw.at(j),      b.mw.length(j),     b.rd.at(j),
                                    b.rd.length(j), b.hstrada.at(j), b.hstrada.length(j)};
  double out[5];
  ferrolune::distance_vector(va, vb, out);
  return out[m];
}

std::vector<Pair> brute_join(const PackedSet& x, const PackedSet* y, const Limits& l) {
  std::vector<Pair> want;
  const PackedSet& t = y ? *y : x;
  for (int64_t i = 0; i < x.n; ++i) {
    for (int64_t j = y ? 0 : i + 1; j < t.n; ++j) {
      bool ok = true;
      for (int m = 0; m < 4 && ok; ++m) {
        if (!l.has[m]) continue;
        ok = within(brute(m, x, i, t, j), l.value[m]);
      }
      if (ok) want.push_back(Pair{static_cast<int32_t>(i), static_cast<int32_t>(j)});
    }
  }
  return want;
}

bool same_pairs(const std::vector<Pair>& a, const std::vector<Pair>& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (a[k].i != b[k].i || a[k].j != b[k].j) return false;
  return true;
}

TEST(DctIndex, RangeEqualsScanForEveryRadiusAndBlockCount) {
  std::mt19937_64 rng(3);
  Planted p(300, rng);
  std::vector<uint64_t> codes(300);
  for (int i = 0; i < 300; ++i) codes[i] = p.set.dct_value(i);
  codes[10] = codes[11] = 0;
  codes[12] = ~uint64_t{0};
  for (int m : {1, 2, 3, 4, 5, 7, 8, 13, 16}) {
    DctIndex index;
    index.build(codes.data(), 300, m);
    for (int q = 0; q < 300; q += 23) {
      for (int r : {0, 1, 2, 3, 5, 8, 13, 20, 32, 63, 64}) {
        std::vector<int> got, want;
        int64_t work = 0;
        ASSERT_TRUE(index.range(
            codes[q], r,
            [&](int64_t j, int d) {
              ASSERT_EQ(d, __builtin_popcountll(codes[q] ^ codes[j]));
              got.push_back(static_cast<int>(j));
            },
            -1, work));
        for (int j = 0; j < 300; ++j)
          if (__builtin_popcountll(codes[q] ^ codes[j]) <= r) want.push_back(j);
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, want) << "m " << m << " r " << r << " q " << q;
      }
    }
  }
}

// The codes where the blocks are most easily got wrong, for every block
// count: each bit flipped alone (the bits where two blocks meet among them),
// one bit flipped in every block (at each block's first bit and at its
// last), and the extreme codes, all zeros and all ones (twice each: exact
// duplicates of the largest key). Every member is a query, at the radii
// around the block count, where the blocks' own radii change.
TEST(DctIndex, BlockEdgesAndExtremeCodesAtEveryBlockCount) {
  const uint64_t base = 0x0123456789abcdefULL;
  for (int m = 1; m <= 16; ++m) {
    std::vector<uint64_t> codes{
        base, 0, 0, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0} ^ 1, ~uint64_t{0} >> 1, 1};
    for (int bit = 0; bit < 64; ++bit) codes.push_back(base ^ (uint64_t{1} << bit));
    uint64_t first = 0, last = 0;
    for (int k = 0, shift = 0; k < m; shift += DctIndex::block_width(m, k), ++k) {
      first |= uint64_t{1} << shift;
      last |= uint64_t{1} << (shift + DctIndex::block_width(m, k) - 1);
    }
    ASSERT_EQ(__builtin_popcountll(first), m);
    ASSERT_EQ(last >> 63, 1u);
    codes.push_back(base ^ first);
    codes.push_back(base ^ last);
    const int n = static_cast<int>(codes.size());
    DctIndex index;
    index.build(codes.data(), n, m);
    for (int r : {0, 1, 2, m - 1, m, m + 1, 2 * m}) {
      for (int q = 0; q < n; ++q) {
        std::vector<int> got, want;
        int64_t work = 0;
        ASSERT_TRUE(index.range(
            codes[q], r, [&](int64_t j, int) { got.push_back(static_cast<int>(j)); }, -1, work));
        for (int j = 0; j < n; ++j)
          if (__builtin_popcountll(codes[q] ^ codes[j]) <= r) want.push_back(j);
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, want) << "m " << m << " r " << r << " query " << std::hex << codes[q];
      }
    }
  }
}

TEST(Join, EveryMethodThreadCountAndBlockCountGivesTheBrutePairs) {
  std::mt19937_64 rng(11);
  Planted x(70, rng), y(230, rng);
  std::vector<Limits> cases(6);
  cases[0].set(0, 8);
  cases[1].set(0, 3.5);
  cases[1].set(1, 0.1);
  cases[2].set(1, 0.2);  // no dct limit: scans only
  cases[3].set(0, 12);
  cases[3].set(2, 0.5);
  cases[3].set(3, 900);
  cases[4].set(0, 0);
  cases[5].set(0, 64);
  cases[5].set(3, 2000);
  for (const Limits& l : cases) {
    for (const PackedSet* other : std::vector<const PackedSet*>{nullptr, &y.set}) {
      const std::vector<Pair> want = brute_join(x.set, other, l);
      for (Method method : {Method::kAuto, Method::kIndex, Method::kScan}) {
        if (method == Method::kIndex && !l.has[0]) continue;
        for (int threads : {1, 4}) {
          for (int blocks : {0, 2, 5, 16}) {
            JoinSpec s;
            s.x = &x.set;
            s.y = other;
            s.row_from = 0;
            s.row_to = x.set.n;
            s.limits = l;
            s.method = method;
            s.threads = threads;
            s.blocks = blocks;
            s.keep_values = blocks != 2;
            JoinResult r;
            ASSERT_EQ(join(s, Poller{}, r), Status::kDone);
            ASSERT_TRUE(same_pairs(r.pairs, want))
                << "method " << static_cast<int>(method) << " threads " << threads << " blocks "
                << blocks << " self " << (other == nullptr) << ": " << r.pairs.size() << " vs "
                << want.size();
            // The values kept are those of the limits' measures, to the bit.
            for (int m = 0; m < 4; ++m) {
              if (!s.keep_values || !l.has[m]) {
                ASSERT_TRUE(r.values[m].empty());
                continue;
              }
              ASSERT_EQ(r.values[m].size(), r.pairs.size());
              for (size_t p = 0; p < r.pairs.size(); ++p)
                ASSERT_TRUE(same_bits(
                    r.values[m][p],
                    measure_value(m, x.set, r.pairs[p].i, other ? *other : x.set, r.pairs[p].j)))
                    << "measure " << m << " pair " << p;
            }
            if (method != Method::kAuto) {
              ASSERT_EQ(r.used_index, method == Method::kIndex);
            }
          }
        }
      }
      // Rows in pieces give the same pairs, piece after piece.
      JoinSpec s;
      s.x = &x.set;
      s.y = other;
      s.limits = l;
      std::vector<Pair> pieces;
      for (int64_t from = 0; from < x.set.n; from += 17) {
        s.row_from = from;
        s.row_to = std::min<int64_t>(from + 17, x.set.n);
        JoinResult r;
        ASSERT_EQ(join(s, Poller{}, r), Status::kDone);
        pieces.insert(pieces.end(), r.pairs.begin(), r.pairs.end());
      }
      ASSERT_TRUE(same_pairs(pieces, want));
    }
  }
}

TEST(Join, MorePairsThanTheLimitStopsTheRun) {
  std::mt19937_64 rng(5);
  Planted x(400, rng);
  JoinSpec s;
  s.x = &x.set;
  s.row_to = x.set.n;
  s.limits.set(0, 64);
  s.max_pairs = 1000;
  for (Method method : {Method::kIndex, Method::kScan}) {
    for (int threads : {1, 3}) {
      s.method = method;
      s.threads = threads;
      JoinResult r;
      ASSERT_EQ(join(s, Poller{}, r), Status::kTooMany);
      EXPECT_GT(r.found, 1000);
      EXPECT_LT(r.found, 400 * 399 / 2);
    }
  }
  s.max_pairs = 400 * 399 / 2;  // exactly every pair: allowed
  JoinResult r;
  ASSERT_EQ(join(s, Poller{}, r), Status::kDone);
  EXPECT_EQ(r.pairs.size(), 400u * 399 / 2);
}

TEST(Join, APollThatAsksToStopEndsTheRunAsInterrupted) {
  std::mt19937_64 rng(6);
  Planted x(3000, rng);
  JoinSpec s;
  s.x = &x.set;
  s.row_to = x.set.n;
  s.limits.set(2, 0.5);  // rd: many pieces
  s.threads = 3;
  Poller stop{[](void*) { return true; }, nullptr};
  JoinResult r;
  EXPECT_EQ(join(s, stop, r), Status::kInterrupted);
}

TEST(Knn, NearestByEveryMeasureMatchBruteForceWithTiesToTheLowerPosition) {
  std::mt19937_64 rng(9);
  Planted x(40, rng), y(260, rng);
  for (int by = 0; by < 4; ++by) {
    for (const PackedSet* other : std::vector<const PackedSet*>{nullptr, &y.set}) {
      const PackedSet& t = other ? *other : x.set;
      for (int64_t k : {0, 1, 10, 39, 40, 300}) {
        KnnSpec s;
        s.x = &x.set;
        s.y = other;
        s.row_to = x.set.n;
        s.k = k;
        s.by = by;
        const int64_t width = knn_width(s);
        ASSERT_EQ(width, std::min<int64_t>(k, other ? t.n : t.n - 1));
        // Brute force: every candidate ordered by (value, mw -1 last, position).
        std::vector<int32_t> want_j;
        for (int64_t i = 0; i < x.set.n; ++i) {
          std::vector<std::pair<double, int32_t>> all;
          for (int64_t j = 0; j < t.n; ++j) {
            if (!other && j == i) continue;
            double v = brute(by, x.set, i, t, j);
            if (by == 1 && v < 0) v = 1e300;
            all.emplace_back(v, static_cast<int32_t>(j));
          }
          std::sort(all.begin(), all.end());
          for (int64_t r = 0; r < width; ++r) want_j.push_back(all[r].second);
        }
        for (Method method : {Method::kAuto, Method::kIndex, Method::kScan}) {
          if (method == Method::kIndex && by != 0) continue;
          for (int threads : {1, 5}) {
            s.method = method;
            s.threads = threads;
            std::vector<int32_t> j(static_cast<size_t>(x.set.n * width), -1);
            std::vector<double> v(j.size(), -7);
            ASSERT_EQ(knn(s, Poller{}, j.data(), v.data()), Status::kDone);
            ASSERT_EQ(j, want_j) << "by " << by << " k " << k << " method "
                                 << static_cast<int>(method);
            for (size_t p = 0; p < j.size(); ++p) {
              const int64_t i = static_cast<int64_t>(p) / width;
              ASSERT_TRUE(same_bits(v[p], brute(by, x.set, i, t, j[p])));
            }
          }
        }
      }
    }
  }
}

TEST(Knn, FewQueriesOverManyTargetsSplitTheTargetsAndMergeToTheSameAnswer) {
  std::mt19937_64 rng(10);
  Planted t(6000, rng);
  for (int by = 0; by < 4; ++by) {
    KnnSpec s;
    s.x = &t.set;
    s.y = nullptr;
    s.row_from = 2;
    s.row_to = 4;
    s.k = 25;
    s.by = by;
    s.method = Method::kScan;
    std::vector<int32_t> want;
    for (int64_t i = 2; i < 4; ++i) {
      std::vector<std::pair<double, int32_t>> all;
      for (int64_t j = 0; j < t.set.n; ++j) {
        if (j == i) continue;
        double v = brute(by, t.set, i, t.set, j);
        if (by == 1 && v < 0) v = 1e300;
        all.emplace_back(v, static_cast<int32_t>(j));
      }
      std::sort(all.begin(), all.end());
      for (int r = 0; r < 25; ++r) want.push_back(all[r].second);
    }
    for (int threads : {1, 4, 16}) {
      s.threads = threads;
      std::vector<int32_t> j(50, -1);
      std::vector<double> v(50);
      ASSERT_EQ(knn(s, Poller{}, j.data(), v.data()), Status::kDone);
      ASSERT_EQ(j, want) << "by " << by << " threads " << threads;
    }
  }
}

TEST(Components, LabelsAreTheSmallestMemberOfEachBruteForceComponent) {
  std::mt19937_64 rng(4);
  Planted x(500, rng);
  Limits l;
  l.set(0, 5);
  l.set(1, 0.1);
  const std::vector<Pair> pairs = brute_join(x.set, nullptr, l);
  // Brute force: repeat min-label propagation until nothing changes.
  std::vector<int32_t> want(500);
  for (int i = 0; i < 500; ++i) want[i] = i;
  for (bool changed = true; changed;) {
    changed = false;
    for (const Pair& p : pairs) {
      const int32_t m = std::min(want[p.i], want[p.j]);
      if (want[p.i] != m || want[p.j] != m) {
        want[p.i] = want[p.j] = m;
        changed = true;
      }
    }
  }
  for (int threads : {1, 4}) {
    for (Method method : {Method::kIndex, Method::kScan}) {
      JoinSpec s;
      s.x = &x.set;
      s.row_to = 500;
      s.limits = l;
      s.threads = threads;
      s.method = method;
      std::vector<int32_t> got;
      ASSERT_EQ(components(s, Poller{}, got), Status::kDone);
      ASSERT_EQ(got, want);
    }
  }
  // Labels of row pieces merged through union_labels give the same.
  std::vector<int32_t> merged(500);
  for (int i = 0; i < 500; ++i) merged[i] = i;
  for (int64_t from = 0; from < 500; from += 128) {
    JoinSpec s;
    s.x = &x.set;
    s.row_from = from;
    s.row_to = std::min<int64_t>(from + 128, 500);
    s.limits = l;
    std::vector<int32_t> part;
    ASSERT_EQ(components(s, Poller{}, part), Status::kDone);
    std::vector<int32_t> self(500);
    for (int i = 0; i < 500; ++i) self[i] = i;
    union_labels(merged, self.data(), part.data(), 500);
  }
  EXPECT_EQ(merged, want);
}

// A run in many pieces on several threads: every piece merges its pairs
// into the one union-find (under ThreadSanitizer, a merge without the lock
// is reported here). An rd limit alone, over longer digests, makes the
// pieces small (some 80 of them).
TEST(Components, ManyPiecesOnSeveralThreadsMergeToTheBruteForceLabels) {
  std::mt19937_64 rng(12);
  const int n = 1200;
  int lengths[3] = {8, 20, 12};
  Planted x(n, rng, lengths);
  Limits l;
  l.set(2, 0.2);
  const std::vector<Pair> pairs = brute_join(x.set, nullptr, l);
  ASSERT_GT(pairs.size(), 500u);
  std::vector<int32_t> want(n);
  for (int i = 0; i < n; ++i) want[i] = i;
  for (bool changed = true; changed;) {
    changed = false;
    for (const Pair& p : pairs) {
      const int32_t m = std::min(want[p.i], want[p.j]);
      if (want[p.i] != m || want[p.j] != m) {
        want[p.i] = want[p.j] = m;
        changed = true;
      }
    }
  }
  int roots = 0;
  for (int i = 0; i < n; ++i) roots += want[i] == i;
  ASSERT_GT(roots, 100);  // many components, many of them joined
  ASSERT_LT(roots, n - 300);
  JoinSpec s;
  s.x = &x.set;
  s.row_to = n;
  s.limits = l;
  for (int threads : {4, 8}) {
    s.threads = threads;
    std::vector<int32_t> got;
    ASSERT_EQ(components(s, Poller{}, got), Status::kDone);
    ASSERT_EQ(got, want) << threads << " threads";
  }
}

TEST(PairValues, AreTheDistanceVectorsValues) {
  std::mt19937_64 rng(8);
  Planted x(30, rng), y(50, rng);
  std::vector<int32_t> i, j;
  for (int a = 0; a < 30; ++a)
    for (int b = 0; b < 50; b += 3) {
      i.push_back(a + 1);
      j.push_back(b + 1);
    }
  for (int m = 0; m < 4; ++m) {
    std::vector<double> out(i.size());
    ASSERT_EQ(pair_values(x.set, &y.set, i.data(), j.data(), 1, static_cast<int64_t>(i.size()), m,
                          out.data(), 3, Poller{}),
              Status::kDone);
    for (size_t p = 0; p < i.size(); ++p)
      ASSERT_TRUE(same_bits(out[p], brute(m, x.set, i[p] - 1, y.set, j[p] - 1)));
  }
}

// A set of dct values alone (no other descriptor).
struct Codes {
  std::vector<unsigned char> dct;
  PackedSet set;
  explicit Codes(const std::vector<uint64_t>& v) {
    for (uint64_t c : v)
      for (int k = 0; k < 8; ++k) dct.push_back(static_cast<unsigned char>(c >> (8 * k)));
    dct.push_back(0);
    set.n = static_cast<int64_t>(v.size());
    set.dct = dct.data();
  }
};

std::vector<uint64_t> random_codes(int64_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> v(static_cast<size_t>(n));
  for (auto& c : v) c = rng();
  return v;
}

// The searches' one bit count loop, in every kernel table this CPU runs:
// the positions within r, in order, at the radii and range edges.
TEST(DctWithin, EveryTableKeepsExactlyThePositionsWithinTheRadius) {
  std::vector<uint64_t> v = random_codes(300, 21);
  const uint64_t q = v[7];
  for (int k = 0; k < 40; ++k)
    v[static_cast<size_t>(50 + k)] = q ^ (uint64_t{1} << k) ^ (k > 20 ? 3 : 0);
  v[90] = ~q;
  Codes c(v);
  for (const auto* table : ferrolune::kernels::available_tables()) {
    for (int r : {0, 1, 2, 3, 31, 32, 63, 64}) {
      for (auto range : {std::pair<int64_t, int64_t>{0, 300}, {7, 8}, {51, 93}, {12, 12}}) {
        std::vector<int32_t> hits(300, -1), want;
        const int64_t got =
            table->dct_within(q, c.set.dct, range.first, range.second, r, hits.data());
        for (int64_t t = range.first; t < range.second; ++t)
          if (__builtin_popcountll(q ^ v[static_cast<size_t>(t)]) <= r)
            want.push_back(static_cast<int32_t>(t));
        hits.resize(static_cast<size_t>(got));
        ASSERT_EQ(hits, want) << table->name << " r " << r << " from " << range.first;
      }
    }
  }
}

// The rule for limits: 0 up to rounding is 0, mw's -1 is never within, and
// the values stay as computed.
TEST(Within, ZeroUpToRoundingMeetsALimitAndMwsMinusOneNever) {
  EXPECT_TRUE(within(-2.220446049250313e-16, 0));
  EXPECT_TRUE(within(-4.440892098500626e-16, 0.2));
  EXPECT_TRUE(within(2.220446049250313e-16, 0));
  EXPECT_TRUE(within(0, 0));
  EXPECT_FALSE(within(0, -0.5));
  EXPECT_FALSE(within(1e-6, 0));
  EXPECT_TRUE(within(0.2, 0.2));
  EXPECT_FALSE(within(0.2000000001, 0.2));
  EXPECT_FALSE(within(-1, 0.5));
  EXPECT_FALSE(within(-1e-6, 1));
  EXPECT_FALSE(within(std::nan(""), 1));
}

// A digest against cyclic rotations of itself: rd is 0 up to rounding
// (below 0 for some), and every search keeps those pairs with their values
// as computed.
TEST(Within, RotatedDigestsAreWithinEveryRdLimitAndKeepTheirValues) {
  std::mt19937_64 rng(17);
  const int len = 40, copies = 41;
  std::vector<unsigned char> base(len);
  std::vector<unsigned char> dct, mw, rd, hs;
  std::vector<int64_t> om{0}, orr{0}, oh{0};
  int below = 0;
  for (int attempt = 0; attempt < 200 && below == 0; ++attempt) {
    for (auto& b : base) b = static_cast<unsigned char>(rng());
    rd.clear();
    orr.assign(1, 0);
    for (int c = 0; c < copies; ++c) {
      for (int k = 0; k < len; ++k) rd.push_back(base[static_cast<size_t>((k + c) % len)]);
      orr.push_back(static_cast<int64_t>(rd.size()));
    }
    below = 0;
    for (int c = 1; c < copies; ++c)
      below += ferrolune::rd_distance(rd.data(), len, rd.data() + len * c, len) < 0 ? 1 : 0;
  }
  ASSERT_GT(below, 0) << "no rotation gave rd below 0";
  for (int c = 0; c < copies; ++c) {
    for (int k = 0; k < 8; ++k) dct.push_back(0);
    om.push_back(0);
    oh.push_back(0);
  }
  rd.push_back(0);
  dct.push_back(0);
  mw.push_back(0);
  hs.push_back(0);
  PackedSet s;
  s.n = copies;
  s.dct = dct.data();
  s.mw = ferrolune::ByteColumn{mw.data(), om.data()};
  s.rd = ferrolune::ByteColumn{rd.data(), orr.data()};
  s.hstrada = ferrolune::ByteColumn{hs.data(), oh.data()};
  for (double limit : {0.0, 0.2}) {
    for (Method method : {Method::kIndex, Method::kScan}) {
      JoinSpec spec;
      spec.x = &s;
      spec.row_to = copies;
      spec.limits.set(kRd, limit);
      spec.limits.set(kDct, 0);
      spec.method = method;
      JoinResult r;
      ASSERT_EQ(join(spec, Poller{}, r), Status::kDone);
      EXPECT_EQ(r.pairs.size(), static_cast<size_t>(copies * (copies - 1) / 2)) << limit;
      std::vector<int32_t> label;
      ASSERT_EQ(components(spec, Poller{}, label), Status::kDone);
      EXPECT_EQ(label, std::vector<int32_t>(copies, 0));
    }
  }
  // Nearest by rd: the values are rd_distance's own, below 0 included.
  KnnSpec k;
  k.x = &s;
  k.row_to = 1;
  k.k = copies - 1;
  k.by = kRd;
  std::vector<int32_t> j(copies - 1);
  std::vector<double> v(copies - 1);
  ASSERT_EQ(knn(k, Poller{}, j.data(), v.data()), Status::kDone);
  for (int t = 0; t < copies - 1; ++t)
    ASSERT_TRUE(
        same_bits(v[t], ferrolune::rd_distance(rd.data(), len, rd.data() + len * j[t], len)));
  EXPECT_LT(v[0], 0);
}

// The cost model: the estimate grows with k, n and the radius (the fault
// it had: k = 1 and k = 50,000 were the same), and sees dense buckets.
TEST(Cost, EstimatesGrowWithKWithNAndWithTheRadiusAndSeeDenseBuckets) {
  Codes small(random_codes(20000, 1)), large(random_codes(200000, 2));
  auto knn_at = [](const PackedSet& t, int64_t k, Method method) {
    KnnSpec s;
    s.x = &t;
    s.row_to = 100;
    s.k = k;
    s.method = method;
    bool index = false;
    return knn_cost(s, &index);
  };
  for (Method method : {Method::kIndex, Method::kScan}) {
    double last = 0;
    for (int64_t k : {1, 10, 1000, 50000}) {
      const double c = knn_at(large.set, k, method);
      EXPECT_GT(c, last) << "k " << k;
      last = c;
    }
    EXPECT_GT(knn_at(large.set, 10, method), knn_at(small.set, 10, method));
  }
  auto join_at = [](const PackedSet& x, double dct, bool* index) {
    JoinSpec s;
    s.x = &x;
    s.row_to = x.n;
    s.limits.set(kDct, dct);
    return join_cost(s, index);
  };
  bool index = false;
  double last = 0;
  for (double r : {0.0, 2.0, 4.0, 8.0, 12.0, 20.0}) {
    const double c = join_at(large.set, r, &index);
    EXPECT_GT(c, last) << "radius " << r;
    last = c;
  }
  EXPECT_GT(join_at(large.set, 8, &index), join_at(small.set, 8, &index));
  // 20,000 copies of one code: 2e8 pairs within any radius.
  Codes same(std::vector<uint64_t>(20000, 0x1234));
  EXPECT_GT(join_at(same.set, 0, &index), 1e8 * 1.0);
  EXPECT_LT(join_at(small.set, 0, &index), 1e7);
}

// A kept index is used where its buckets hold what random codes would put
// in them, and passed over for the scan where the codes fill a few of them
// (32 bits nearly always set: most codes share those blocks' values); the
// pairs are the same either way.
TEST(Cost, AKeptIndexIsPassedOverWhereTheCodesCrowdItsBuckets) {
  for (bool biased : {false, true}) {
    std::vector<uint64_t> v = random_codes(200000, biased ? 12 : 11);
    std::mt19937_64 rng(13);
    if (biased)
      for (auto& c : v)
        for (int b = 0; b < 32; ++b)
          if (rng() % 100 < 97) c |= uint64_t{1} << b;
    Codes t(v);
    std::vector<uint64_t> q(v.begin(), v.begin() + 64);
    for (auto& c : q) c ^= (uint64_t{1} << (rng() % 64)) | (uint64_t{1} << (rng() % 64));
    Codes x(q);
    DctIndex index;
    index.build(v.data(), t.set.n, 4);
    JoinSpec s;
    s.x = &x.set;
    s.y = &t.set;
    s.row_to = x.set.n;
    s.limits.set(kDct, 8);
    s.y_index = &index;
    JoinResult got, want;
    ASSERT_EQ(join(s, Poller{}, got), Status::kDone);
    EXPECT_EQ(got.used_index, !biased) << "biased " << biased;
    s.method = Method::kScan;
    ASSERT_EQ(join(s, Poller{}, want), Status::kDone);
    EXPECT_TRUE(same_pairs(got.pairs, want.pairs));
    EXPECT_GE(want.pairs.size(), size_t{64});
  }
}

// Equal codes under a dct limit alone: components without a look at the
// pairs among copies (n log n, not n^2 / 2), the same labels as a brute
// merge; pairs asked for are all returned.
TEST(Components, CopiesOfOneCodeAreGroupedWithoutTheirPairs) {
  std::vector<uint64_t> v = random_codes(30000, 9);
  for (size_t i = 0; i < v.size(); ++i) {
    if (i % 3 != 2) v[i] = 0xfeedULL;            // 20,000 copies
    if (i % 100 == 1) v[i] = 0xfeedULL ^ 0x100;  // near them, 1 bit off
    if (i % 1000 == 5) v[i] = v[i - 3];          // copies of a random code
  }
  Codes c(v);
  const int64_t n = c.set.n;
  for (double limit : {0.0, 1.0}) {
    JoinSpec s;
    s.x = &c.set;
    s.row_to = n;
    s.limits.set(kDct, limit);
    s.threads = 4;
    std::vector<int32_t> label;
    JoinResult info;
    ASSERT_EQ(components(s, Poller{}, label, &info), Status::kDone);
    EXPECT_LT(info.found, n) << "pairs of copies were looked at";
    for (int64_t i = 0; i < n; ++i) {
      const uint64_t code = v[static_cast<size_t>(i)];
      int32_t want = static_cast<int32_t>(i);
      if (code == 0xfeedULL || (limit >= 1 && code == (0xfeedULL ^ 0x100))) {
        want = 0;
      } else {
        for (int64_t j = 0; j < i; ++j)
          if (__builtin_popcountll(code ^ v[static_cast<size_t>(j)]) <= limit) {
            want = label[static_cast<size_t>(j)];
            break;
          }
      }
      ASSERT_EQ(label[static_cast<size_t>(i)], want) << "member " << i << " limit " << limit;
    }
  }
  // Row ranges (as the R side's tiles) merged give the same labels.
  JoinSpec whole;
  whole.x = &c.set;
  whole.row_to = n;
  whole.limits.set(kDct, 1);
  std::vector<int32_t> want_rows, merged(static_cast<size_t>(n));
  ASSERT_EQ(components(whole, Poller{}, want_rows), Status::kDone);
  for (int64_t i = 0; i < n; ++i) merged[static_cast<size_t>(i)] = static_cast<int32_t>(i);
  for (int64_t from = 0; from < n; from += 7001) {
    JoinSpec part = whole;
    part.row_from = from;
    part.row_to = std::min(n, from + 7001);
    std::vector<int32_t> got, self(static_cast<size_t>(n));
    JoinResult info;
    ASSERT_EQ(components(part, Poller{}, got, &info), Status::kDone);
    EXPECT_LT(info.found, n);
    for (int64_t i = 0; i < n; ++i) self[static_cast<size_t>(i)] = static_cast<int32_t>(i);
    union_labels(merged, self.data(), got.data(), n);
  }
  EXPECT_EQ(merged, want_rows);
  // The pairs themselves, when asked for: every pair of copies.
  Codes few(std::vector<uint64_t>(700, 5));
  JoinSpec s;
  s.x = &few.set;
  s.row_to = 700;
  s.limits.set(kDct, 0);
  s.threads = 3;
  JoinResult r;
  ASSERT_EQ(join(s, Poller{}, r), Status::kDone);
  ASSERT_EQ(r.pairs.size(), 700u * 699 / 2);
  for (size_t p = 1; p < r.pairs.size(); ++p)
    ASSERT_TRUE(r.pairs[p - 1].i < r.pairs[p].i ||
                (r.pairs[p - 1].i == r.pairs[p].i && r.pairs[p - 1].j < r.pairs[p].j));
}

// Pieces sized by the work they do under every limit: a dct limit every
// pair meets, before an rd limit over long digests, used to make one piece
// of the whole run (sized by dct alone), and through the index a row was
// one piece however long its candidates took; dense buckets likewise. The calling thread polls
// between pieces, so the longest piece is the most it works between two polls.
TEST(Join, NoPieceRunsPastItsBudgetWhateverTheLimitsCost) {
  std::mt19937_64 rng(31);
  int lengths[3] = {8, 300, 12};  // rd of 45 us a pair: 4.5 ms a row
  Planted x(100, rng, lengths);
  Limits l;
  l.set(kDct, 64);
  l.set(kRd, 0.01);
  for (const PackedSet* other : std::vector<const PackedSet*>{nullptr, &x.set}) {
    const std::vector<Pair> want = brute_join(x.set, other, l);
    for (Method method : {Method::kScan, Method::kIndex}) {
      JoinSpec s;
      s.x = &x.set;
      s.y = other;
      s.row_to = x.set.n;
      s.limits = l;
      s.method = method;
      JoinResult r;
      ASSERT_EQ(join(s, Poller{}, r), Status::kDone);
      ASSERT_TRUE(same_pairs(r.pairs, want));
      EXPECT_GT(r.longest_piece_ns, 0);
      EXPECT_LT(r.longest_piece_ns, 3e6)
          << "method " << static_cast<int>(method) << " self " << !other;
    }
  }
  // One bucket of 6,000 copies (and a few others), cut by its members and
  // shared by 4 threads: every pair once, in order.
  std::vector<uint64_t> v(6000, 77);
  for (int i = 0; i < 6000; i += 997) v[static_cast<size_t>(i)] = 77 ^ (uint64_t{1} << (i % 64));
  Codes same(v);
  JoinSpec s;
  s.x = &same.set;
  s.row_to = same.set.n;
  s.limits.set(kDct, 0);
  s.method = Method::kIndex;
  s.threads = 4;
  JoinResult r;
  ASSERT_EQ(join(s, Poller{}, r), Status::kDone);
  ASSERT_EQ(r.pairs.size(), 5993u * 5992 / 2);
  for (size_t p = 1; p < r.pairs.size(); ++p)
    ASSERT_TRUE(r.pairs[p - 1].i < r.pairs[p].i ||
                (r.pairs[p - 1].i == r.pairs[p].i && r.pairs[p - 1].j < r.pairs[p].j));
  for (const Pair& p : r.pairs) ASSERT_EQ(v[static_cast<size_t>(p.i)], v[static_cast<size_t>(p.j)]);
  EXPECT_LT(r.longest_piece_ns, 3e6);
}

// An index built beforehand, owned or over borrowed arrays (as a file
// mapped into memory lends them), gives the same pairs and nearest members,
// and no index is built.
TEST(PrebuiltIndex, JoinAndNearestUseItOwnedOrBorrowed) {
  std::mt19937_64 rng(41);
  Planted x(90, rng), y(400, rng);
  std::vector<uint64_t> codes(400);
  for (int i = 0; i < 400; ++i) codes[i] = y.set.dct_value(i);
  for (int m : {1, 3, 4, 16}) {
    DctIndex built;
    built.build(codes.data(), 400, m);
    // Copies of its arrays, lent to another index.
    std::vector<std::vector<unsigned char>> store;
    std::vector<DctIndexBlock> lent(static_cast<size_t>(m));
    for (int k = 0; k < m; ++k) {
      const DctIndexBlock b = built.block(k);
      auto keep = [&](const void* p, size_t bytes) {
        store.emplace_back(static_cast<const unsigned char*>(p),
                           static_cast<const unsigned char*>(p) + bytes);
        return store.back().data();
      };
      lent[k].ids = reinterpret_cast<const uint32_t*>(keep(b.ids, 4 * 400));
      lent[k].codes = keep(b.codes, 8 * 400);
      if (b.offsets) {
        lent[k].offsets = reinterpret_cast<const uint32_t*>(
            keep(b.offsets, 4 * ((size_t{1} << DctIndex::block_width(m, k)) + 1)));
      } else {
        lent[k].keys = reinterpret_cast<const uint64_t*>(keep(b.keys, 8 * 400));
      }
    }
    DctIndex borrowed;
    borrowed.borrow(codes.data(), 400, m, lent.data());
    for (const DctIndex* index : {&built, &borrowed}) {
      Limits l;
      l.set(kDct, 9);
      l.set(kMw, 0.3);
      JoinSpec s;
      s.x = &x.set;
      s.y = &y.set;
      s.row_to = x.set.n;
      s.limits = l;
      s.y_index = index;
      s.blocks = 7;  // the index's own count wins
      // Asked for, the index is used; auto, used where it is estimated
      // cheaper than the scan (over 400 targets, not).
      for (Method method : {Method::kIndex, Method::kAuto}) {
        s.method = method;
        JoinResult r;
        ASSERT_EQ(join(s, Poller{}, r), Status::kDone);
        if (method == Method::kIndex) EXPECT_TRUE(r.used_index);
        ASSERT_TRUE(same_pairs(r.pairs, brute_join(x.set, &y.set, l))) << "blocks " << m;
      }
      KnnSpec k;
      k.x = &x.set;
      k.y = &y.set;
      k.row_to = x.set.n;
      k.k = 7;
      k.y_index = index;
      std::vector<int32_t> j(90 * 7), j_scan(90 * 7);
      std::vector<double> v(90 * 7), v_scan(90 * 7);
      ASSERT_EQ(knn(k, Poller{}, j.data(), v.data()), Status::kDone);
      k.y_index = nullptr;
      k.method = Method::kScan;
      ASSERT_EQ(knn(k, Poller{}, j_scan.data(), v_scan.data()), Status::kDone);
      ASSERT_EQ(j, j_scan);
    }
  }
}

// A whole self-join goes through the index one block at a time (bucket by
// bucket in block-value order, j > i inside a bucket, each pair of buckets
// once): the brute pairs at every radius around the block counts, with
// copies, near copies and later limits, on one thread and several, with a
// limit on the pairs kept.
TEST(Join, WholeSelfJoinsBlockByBlockGiveTheBrutePairs) {
  std::mt19937_64 rng(51);
  Planted x(1200, rng);
  // Codes at every distance from a few bases, and runs of copies.
  std::vector<uint64_t> v(1200);
  for (int i = 0; i < 1200; ++i) {
    const uint64_t base = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(1 + i % 7);
    uint64_t c = base;
    const int flips = static_cast<int>(rng() % 14);
    for (int f = 0; f < flips; ++f) c ^= uint64_t{1} << (rng() % 64);
    v[static_cast<size_t>(i)] = i % 50 < 5 ? base : c;
  }
  std::vector<unsigned char> dct;
  for (uint64_t c : v)
    for (int k = 0; k < 8; ++k) dct.push_back(static_cast<unsigned char>(c >> (8 * k)));
  PackedSet set = x.set;
  set.dct = dct.data();
  for (int r : {0, 2, 6, 12}) {
    for (int with_mw = 0; with_mw < 2; ++with_mw) {
      Limits l;
      l.set(kDct, r + 0.5);
      if (with_mw) l.set(kMw, 0.4);
      const std::vector<Pair> want = brute_join(set, nullptr, l);
      for (int blocks : {0, 6, 9, 16}) {
        for (int threads : {1, 4}) {
          JoinSpec s;
          s.x = &set;
          s.row_to = set.n;
          s.limits = l;
          s.method = Method::kIndex;
          s.blocks = blocks;
          s.threads = threads;
          JoinResult got;
          ASSERT_EQ(join(s, Poller{}, got), Status::kDone);
          ASSERT_TRUE(same_pairs(got.pairs, want))
              << "r " << r << " blocks " << blocks << " threads " << threads << ": "
              << got.pairs.size() << " vs " << want.size();
        }
      }
    }
  }
  JoinSpec s;
  s.x = &set;
  s.row_to = set.n;
  s.limits.set(kDct, 12);
  s.method = Method::kIndex;
  s.max_pairs = 3000;
  s.threads = 3;
  JoinResult got;
  ASSERT_EQ(join(s, Poller{}, got), Status::kTooMany);
  EXPECT_GT(got.found, 3000);
}

// A set whose byte columns are lengths and marks, as a segment file keeps
// them, over the columns of `from` (which must outlive it).
struct Marked {
  std::vector<int> lengths[3];
  std::vector<int64_t> marks[3];
  PackedSet set;
  explicit Marked(const PackedSet& from) : set(from) {
    ferrolune::ByteColumn* cols[3] = {&set.mw, &set.rd, &set.hstrada};
    for (int c = 0; c < 3; ++c) {
      const ferrolune::ByteColumn& f = *cols[c];
      for (int64_t i = 0; i < from.n; ++i) {
        if (i % 64 == 0) marks[c].push_back(f.start(i));
        lengths[c].push_back(f.length(i));
      }
      if (from.n % 64 == 0) marks[c].push_back(f.start(from.n));
      *cols[c] = ferrolune::ByteColumn{f.bytes, nullptr, lengths[c].data(), marks[c].data()};
    }
  }
};

// Limits after dct read the targets' columns at the pairs that pass it:
// through the marks when those are few, through offsets made for the call
// when many (a self-join of near-duplicates); the pairs are the same.
TEST(Join, ColumnsReadThroughMarksOrOffsetsGiveTheBrutePairs) {
  std::mt19937_64 rng(41);
  Planted t(4000, rng);
  const Marked mt(t.set);
  struct {
    PackedSet set;
  } q{t.set};  // the first members of t: each with its near copies in t
  Limits l;
  l.has[kDct] = true;
  l.value[kDct] = 8;
  l.has[kMw] = true;
  l.value[kMw] = 0.3;
  const View targets(mt.set);
  // Few rows (their pairs read through the marks), more, and every row.
  for (int rows : {64, 400, 0}) {
    const bool self = rows == 0;
    q.set.n = rows;
    const std::vector<Pair> want = brute_join(self ? t.set : q.set, self ? nullptr : &t.set, l);
    ASSERT_FALSE(want.empty());
    for (Method m : {Method::kAuto, Method::kScan}) {
      JoinSpec s;
      const View queries(q.set);
      s.xs = self ? &targets : &queries;
      s.ys = self ? nullptr : &targets;
      s.row_from = 0;
      s.row_to = self ? t.set.n : q.set.n;
      s.limits = l;
      s.method = m;
      s.keep_values = true;
      JoinResult got;
      ASSERT_EQ(join(s, Poller{}, got), Status::kDone);
      EXPECT_TRUE(same_pairs(want, got.pairs)) << "rows " << rows;
      const PackedSet& xs = self ? t.set : q.set;
      for (size_t p = 0; p < got.pairs.size(); ++p)
        ASSERT_TRUE(same_bits(got.values[kMw][p],
                              measure_value(kMw, xs, got.pairs[p].i, t.set, got.pairs[p].j)));
    }
  }
}

// Threads follow the estimated work: a search of a few microseconds (one
// query over several pieces, its few pairs' values, a small grouping) runs
// on the calling thread whatever it is given, a search of many
// milliseconds takes workers, and the answers are the same either way.
TEST(Threads, ASearchStartsWorkersOnlyForWorkWorthThem) {
  std::mt19937_64 rng(31);
  Planted a(3000, rng), b(2000, rng), c(500, rng), q(3, rng);
  View targets;
  targets.add(a.set, nullptr, nullptr);
  targets.add(b.set, nullptr, nullptr);
  targets.add(c.set, nullptr, nullptr);
  const View queries(q.set);
  Limits dct8;
  dct8.has[kDct] = true;
  dct8.value[kDct] = 8;

  struct Run {
    std::vector<Pair> pairs;
    std::vector<int32_t> nearest, labels;
    std::vector<double> values;
  };
  auto tiny = [&](int threads) {
    Run r;
    JoinSpec js;
    js.xs = &queries;
    js.ys = &targets;
    js.row_from = 1;
    js.row_to = 2;
    js.limits = dct8;
    js.threads = threads;
    for (Method m : {Method::kAuto, Method::kScan}) {
      js.method = m;
      JoinResult out;
      EXPECT_EQ(join(js, Poller{}, out), Status::kDone);
      r.pairs.insert(r.pairs.end(), out.pairs.begin(), out.pairs.end());
    }
    KnnSpec ks;
    ks.xs = &queries;
    ks.ys = &targets;
    ks.row_from = 0;
    ks.row_to = 1;
    ks.k = 10;
    ks.threads = threads;
    for (int by : {kDct, kMw}) {
      ks.by = by;
      std::vector<int32_t> j(10);
      std::vector<double> v(10);
      EXPECT_EQ(knn(ks, Poller{}, j.data(), v.data()), Status::kDone);
      r.nearest.insert(r.nearest.end(), j.begin(), j.end());
    }
    const int32_t i[3] = {0, 1, 2}, j[3] = {5, 3100, 5400};
    r.values.resize(3);
    EXPECT_EQ(pair_values(queries, &targets, i, j, 0, 3, kRd, r.values.data(), threads, Poller{}),
              Status::kDone);
    JoinSpec cs;
    cs.x = &c.set;
    cs.row_from = 0;
    cs.row_to = c.set.n;
    cs.limits = dct8;
    cs.threads = threads;
    EXPECT_EQ(components(cs, Poller{}, r.labels), Status::kDone);
    return r;
  };
  const Run one = tiny(1);
  const int64_t before = ferrolune::worker_threads_started();
  const Run many = tiny(16);
  EXPECT_EQ(ferrolune::worker_threads_started(), before) << "a tiny search started workers";
  EXPECT_TRUE(same_pairs(one.pairs, many.pairs));
  EXPECT_EQ(one.nearest, many.nearest);
  EXPECT_EQ(one.labels, many.labels);
  for (size_t k = 0; k < one.values.size(); ++k)
    EXPECT_TRUE(same_bits(one.values[k], many.values[k]));

  // Hundreds of rows by rd, every pair measured: estimated in milliseconds.
  JoinSpec big;
  big.x = &a.set;
  big.row_from = 0;
  big.row_to = 400;
  big.limits.has[kRd] = true;
  big.limits.value[kRd] = 0.3;
  big.threads = 1;
  JoinResult want, got;
  ASSERT_EQ(join(big, Poller{}, want), Status::kDone);
  big.threads = 4;
  const int64_t at = ferrolune::worker_threads_started();
  ASSERT_EQ(join(big, Poller{}, got), Status::kDone);
  EXPECT_GT(ferrolune::worker_threads_started(), at);
  EXPECT_TRUE(same_pairs(want.pairs, got.pairs));
  EXPECT_FALSE(want.pairs.empty());
}

// Rows against many pieces with their own indexes (an archive's segments,
// one with removed members): a row's pieces are searched side by side on
// the pool's parked workers, and the pairs are one thread's, in its order;
// the workers are started once and kept for the next search.
TEST(Threads, RowsOverManyPiecesShareThemOnThePool) {
  constexpr int kPieces = 8, kN = 20000;
  std::vector<std::unique_ptr<Planted>> sets;
  std::vector<std::unique_ptr<DctIndex>> indexes;
  std::vector<std::vector<uint64_t>> codes(kPieces);
  for (int p = 0; p < kPieces; ++p) {
    std::mt19937_64 rng(p % 2 == 0 ? 41 : 43);  // the same members every other piece
    sets.emplace_back(new Planted(kN, rng));
    auto& c = codes[static_cast<size_t>(p)];
    for (int i = 0; i < kN; ++i) c.push_back(sets.back()->set.dct_value(i));
    indexes.emplace_back(new DctIndex);
    indexes.back()->build(c.data(), kN, 3);
  }
  std::vector<uint8_t> removed(kN / 8 + 1, 0);
  for (int i = 0; i < kN; i += 3) removed[static_cast<size_t>(i >> 3)] |= uint8_t(1u << (i & 7));
  View targets;
  for (int p = 0; p < kPieces; ++p)
    targets.add(sets[static_cast<size_t>(p)]->set, p == 3 ? removed.data() : nullptr,
                indexes[static_cast<size_t>(p)].get());
  const View queries(sets[1]->set);
  JoinSpec js;
  js.xs = &queries;
  js.ys = &targets;
  js.limits.has[kDct] = true;
  js.limits.value[kDct] = 8;
  js.keep_values = true;
  for (Method m : {Method::kIndex, Method::kAuto}) {
    for (int64_t rows : {1, 6}) {
      js.method = m;
      js.row_from = 10;
      js.row_to = 10 + rows;
      js.threads = 1;
      JoinResult one, many, again;
      ASSERT_EQ(join(js, Poller{}, one), Status::kDone);
      js.threads = 8;
      ASSERT_EQ(join(js, Poller{}, many), Status::kDone);
      const int64_t started = ferrolune::worker_threads_started();
      ASSERT_EQ(join(js, Poller{}, again), Status::kDone);
      // Through the indexes, the rows' pieces on the pool (the scan a
      // cost model may choose instead takes threads for its own work).
      if (m == Method::kIndex) {
        EXPECT_TRUE(many.used_index);
        EXPECT_EQ(ferrolune::worker_threads_started(), started) << "the pool's workers not kept";
      }
      for (const JoinResult* r : {&many, &again}) {
        ASSERT_EQ(r->pairs.size(), one.pairs.size());
        for (size_t k = 0; k < one.pairs.size(); ++k) {
          ASSERT_EQ(r->pairs[k].i, one.pairs[k].i);
          ASSERT_EQ(r->pairs[k].j, one.pairs[k].j);
        }
        ASSERT_EQ(r->values[kDct].size(), one.values[kDct].size());
        for (size_t k = 0; k < one.values[kDct].size(); ++k)
          EXPECT_TRUE(same_bits(r->values[kDct][k], one.values[kDct][k]));
      }
      // Pairs in four of the eight pieces, none with a removed member.
      std::vector<bool> in(kPieces, false);
      for (const Pair& pr : one.pairs) {
        int64_t local;
        const int p = targets.locate(pr.j, &local);
        in[static_cast<size_t>(p)] = true;
        EXPECT_FALSE(targets.piece(p).is_removed(local));
      }
      EXPECT_EQ(std::count(in.begin(), in.end(), true), 4) << rows;
    }
  }
  EXPECT_GE(ferrolune::pooled_workers(), 1);
}

}  // namespace
