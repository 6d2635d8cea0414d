// The dct index, joins, nearest members and components against brute force
// over every pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "core/measures.h"
#include "core/search/dct_index.h"
#include "core/search/search.h"

namespace {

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
    for (int c = 0; c < 3; ++c) *cols[c] = ferrolune::ByteColumn{bytes[c].data(), offsets[c].data()};
  }
};

double brute(int m, const PackedSet& a, int64_t i, const PackedSet& b, int64_t j) {
  const ferrolune::SignatureView va{a.dct_value(i), a.mw.at(i), a.mw.length(i), a.rd.at(i),
                                    a.rd.length(i), a.hstrada.at(i), a.hstrada.length(i)};
  const ferrolune::SignatureView vb{b.dct_value(j), b.mw.at(j), b.mw.length(j), b.rd.at(j),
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
        const double v = brute(m, x, i, t, j);
        ok = v >= 0 && v <= l.value[m];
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
            codes[q], r, [&](int64_t j, int d) {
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
    std::vector<uint64_t> codes{base, 0, 0, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0} ^ 1,
                                ~uint64_t{0} >> 1, 1};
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
            JoinResult r;
            ASSERT_EQ(join(s, Poller{}, r), Status::kDone);
            ASSERT_TRUE(same_pairs(r.pairs, want))
                << "method " << static_cast<int>(method) << " threads " << threads << " blocks "
                << blocks << " self " << (other == nullptr) << ": " << r.pairs.size() << " vs "
                << want.size();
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
            ASSERT_EQ(j, want_j) << "by " << by << " k " << k << " method " << static_cast<int>(method);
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

}  // namespace
