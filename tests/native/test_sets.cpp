// The batch loops over packed sets against the per-pair functions, and the
// sharing of work over threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <vector>

#include "core/measures.h"
#include "ph_hexhash.h"
#include "core/pairs.h"
#include "core/thread_pool.h"

namespace {

using ferrolune::ByteColumn;
using ferrolune::PackedSet;
using ferrolune::PairJob;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A packed set of n signatures with random lengths around `typical` (0
// included) and random bytes, or only a few distinct values when `narrow`.
struct Fixture {
  std::vector<unsigned char> dct, bytes[3];
  std::vector<int64_t> offsets[3];
  PackedSet set;

  Fixture(int n, int typical, bool narrow, std::mt19937_64& rng) {
    for (int i = 0; i < n; ++i) {
      uint64_t v = rng();
      if (i % 7 == 0) v = 0;
      if (i % 11 == 0) v = ~uint64_t{0};
      for (int k = 0; k < 8; ++k) dct.push_back(static_cast<unsigned char>(v >> (8 * k)));
    }
    for (int c = 0; c < 3; ++c) {
      offsets[c].push_back(0);
      for (int i = 0; i < n; ++i) {
        const int len = i % 5 == 0 ? static_cast<int>(rng() % (typical + 3)) : typical;
        for (int k = 0; k < len; ++k) {
          bytes[c].push_back(static_cast<unsigned char>(narrow ? rng() % 2 : rng()));
        }
        offsets[c].push_back(static_cast<int64_t>(bytes[c].size()));
      }
      bytes[c].push_back(0);  // never read: keeps data() valid when empty
    }
    set.n = n;
    set.dct = dct.data();
    ByteColumn* cols[3] = {&set.mw, &set.rd, &set.hstrada};
    for (int c = 0; c < 3; ++c) *cols[c] = ByteColumn{bytes[c].data(), offsets[c].data()};
  }
  ferrolune::SignatureView view(int64_t i) const {
    return {set.dct_value(i), set.mw.at(i),      set.mw.length(i),     set.rd.at(i),
            set.rd.length(i), set.hstrada.at(i), set.hstrada.length(i)};
  }
};

void expect_like_pairs(const Fixture& x, const Fixture* y, int threads) {
  PairJob job;
  job.x = &x.set;
  job.y = y ? &y->set : nullptr;
  job.n_measures = 4;
  std::vector<double> out[4];
  for (int m = 0; m < 4; ++m) {
    job.measures[m] = 3 - m;  // any order
    out[m].assign(static_cast<size_t>(job.pair_count()), -99.0);
    job.out[m] = out[m].data();
  }
  const int64_t chunk = 37;  // many pieces, rows split across them
  const bool done = ferrolune::run_chunks(
      job.chunk_count(chunk), threads,
      [](void* j, int64_t c) { static_cast<PairJob*>(j)->run_chunk(c, chunk); }, &job,
      [](void*) { return false; }, nullptr, 0);
  ASSERT_TRUE(done);
  const int64_t nx = x.set.n;
  for (int64_t i = 0; i < nx; ++i) {
    const int64_t j_from = y ? 0 : i + 1;
    const int64_t ny = y ? y->set.n : nx;
    for (int64_t j = j_from; j < ny; ++j) {
      double want[5];
      ferrolune::distance_vector(x.view(i), y ? y->view(j) : x.view(j), want);
      const int64_t p = y ? i + j * nx : i * nx - i * (i + 1) / 2 + j - i - 1;
      for (int m = 0; m < 4; ++m) {
        ASSERT_TRUE(same_bits(out[m][p], want[3 - m]))
            << "measure " << 3 - m << " pair " << i << "," << j << " threads " << threads;
      }
    }
  }
}

TEST(SetPairs, CrossAndAllPairsMatchDistanceVectorAtAnyThreadCount) {
  std::mt19937_64 rng(42);
  for (bool narrow : {false, true}) {
    Fixture x(13, 9, narrow, rng), y(61, 9, narrow, rng), wide(5, 72, narrow, rng);
    for (int threads : {1, 3, 8}) {
      expect_like_pairs(x, &y, threads);
      expect_like_pairs(y, nullptr, threads);
      expect_like_pairs(wide, &x, threads);
    }
  }
  Fixture empty(0, 9, false, rng), one(1, 9, false, rng);
  expect_like_pairs(empty, &one, 2);
  expect_like_pairs(one, nullptr, 2);
}

TEST(SetPairs, FastLoopsMatchThePerPairFunctions) {
  std::mt19937_64 rng(7);
  Fixture t(400, 72, false, rng);
  std::vector<double> got(400);
  for (int q = 0; q < 40; ++q) {
    ferrolune::mw_run(t.set.mw.at(q), t.set.mw.length(q), t.set.mw, 0, 400, got.data(), 1);
    for (int j = 0; j < 400; ++j) {
      const double mw = ferrolune::mw_distance(t.set.mw.at(q), t.set.mw.length(q), t.set.mw.at(j),
                                               t.set.mw.length(j));
      ASSERT_TRUE(same_bits(got[j], mw)) << q << "," << j;
    }
    ferrolune::dct_run(t.set.dct_value(q), t.set.dct, 0, 400, got.data(), 1);
    for (int j = 0; j < 400; ++j) {
      ASSERT_EQ(got[j], ph_hamming_distance_64bit(t.set.dct_value(q), t.set.dct_value(j)));
    }
  }
}

TEST(RunChunks, EveryChunkOnceAndAStopLeavesTheRestUndone) {
  struct Count {
    std::atomic<int> seen[500];
  } count;
  for (auto& s : count.seen) s.store(0);
  auto work = [](void* c, int64_t k) { static_cast<Count*>(c)->seen[k].fetch_add(1); };
  for (int threads : {1, 4, 600}) {
    for (auto& s : count.seen) s.store(0);
    ASSERT_TRUE(ferrolune::run_chunks(
        500, threads, work, &count, [](void*) { return false; }, nullptr, 0));
    for (auto& s : count.seen) ASSERT_EQ(s.load(), 1) << threads;
  }
  // A poll that asks to stop: the run reports it and stops early.
  for (auto& s : count.seen) s.store(0);
  int polls = 0;
  const bool done = ferrolune::run_chunks(
      500, 1, work, &count, [](void* p) { return ++*static_cast<int*>(p) == 3; }, &polls, 0);
  EXPECT_FALSE(done);
  EXPECT_EQ(polls, 3);
  int ran = 0;
  for (auto& s : count.seen) ran += s.load();
  EXPECT_EQ(ran, 3);
}

}  // namespace
