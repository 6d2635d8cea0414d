// The batch loops over packed sets against the per-pair functions, however
// the work is cut and shared over threads, and the fork-join run itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/fork_join.h"
#include "core/measures.h"
#include "core/pairs.h"

namespace {

using ferrolune::ByteColumn;
using ferrolune::PackedSet;
using ferrolune::PairJob;
using ferrolune::PairPlan;
using Table = ferrolune::kernels::KernelTable;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool never() { return false; }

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
  // Reads the byte columns through their lengths and a mark every 64
  // members instead of offsets, as a set read for a few members is.
  std::vector<int> lengths[3];
  std::vector<int64_t> marks[3];
  void use_marks() {
    ByteColumn* cols[3] = {&set.mw, &set.rd, &set.hstrada};
    for (int c = 0; c < 3; ++c) {
      for (int64_t i = 0; i < set.n; ++i) {
        lengths[c].push_back(static_cast<int>(offsets[c][i + 1] - offsets[c][i]));
      }
      for (int64_t i = 0; i <= set.n; i += 64) marks[c].push_back(offsets[c][i]);
      *cols[c] = ByteColumn{bytes[c].data(), nullptr, lengths[c].data(), marks[c].data()};
    }
  }
  ferrolune::SignatureView view(int64_t i) const {
    return {set.dct_value(i), set.mw.at(i),      set.mw.length(i),     set.rd.at(i),
            set.rd.length(i), set.hstrada.at(i), set.hstrada.length(i)};
  }
};

// A job over all four measures (in an unusual order) with its own output.
struct Job {
  PairJob job;
  std::vector<double> out[4];

  Job(const Fixture& x, const Fixture* y, const Table* kernels = nullptr) {
    job.x = &x.set;
    job.y = y ? &y->set : nullptr;
    job.n_measures = 4;
    job.kernels = kernels;
    for (int m = 0; m < 4; ++m) {
      job.measures[m] = 3 - m;
      out[m].assign(static_cast<size_t>(job.pair_count()), -99.0);
      job.out[m] = out[m].data();
    }
  }
};

void expect_like_pairs(const Job& j, const Fixture& x, const Fixture* y, const char* what) {
  const int64_t nx = x.set.n;
  for (int64_t i = 0; i < nx; ++i) {
    const int64_t j_from = y ? 0 : i + 1;
    const int64_t ny = y ? y->set.n : nx;
    for (int64_t jj = j_from; jj < ny; ++jj) {
      double want[5];
      ferrolune::distance_vector(x.view(i), y ? y->view(jj) : x.view(jj), want);
      const int64_t p = y ? i + jj * nx : i * nx - i * (i + 1) / 2 + jj - i - 1;
      for (int m = 0; m < 4; ++m) {
        ASSERT_TRUE(same_bits(j.out[m][p], want[3 - m]))
            << what << ": measure " << 3 - m << " pair " << i << "," << jj;
      }
    }
  }
}

// Every way of cutting the work: the default plan, pieces of a few pairs
// that start mid-column and mid-row, and rd digests cut by shifts into
// slices (one shift each, or a few), at several thread counts.
void expect_every_cut(const Fixture& x, const Fixture* y) {
  for (int threads : {1, 3, 8}) {
    for (int cut = 0; cut < 4; ++cut) {
      Job j(x, y);
      PairPlan plan = cut < 2 ? j.job.plan() : j.job.plan(4, cut == 2 ? 1 : 20, 1);
      if (cut == 1 || cut == 3) plan.pairs_per_piece = 7;
      ASSERT_TRUE(j.job.run(plan, threads, never, 0));
      expect_like_pairs(j, x, y, "cut");
      if (::testing::Test::HasFatalFailure()) {
        ADD_FAILURE() << "cut " << cut << ", threads " << threads;
        return;
      }
    }
  }
}

TEST(SetPairs, CrossAndAllPairsMatchDistanceVectorHoweverCut) {
  std::mt19937_64 rng(42);
  for (bool narrow : {false, true}) {
    Fixture x(13, 9, narrow, rng), y(61, 9, narrow, rng), wide(5, 72, narrow, rng);
    expect_every_cut(x, &y);
    expect_every_cut(y, &x);
    expect_every_cut(y, nullptr);
    expect_every_cut(wide, &x);
  }
  Fixture empty(0, 9, false, rng), one(1, 9, false, rng);
  expect_every_cut(empty, &one);
  expect_every_cut(one, &empty);
  expect_every_cut(one, nullptr);
}

// A column read through its marks finds every member where its offsets do,
// on either side of each mark, and the loops give the same values from it.
TEST(SetPairs, ColumnsReadThroughMarks) {
  for (int n : {0, 1, 63, 64, 65, 130, 200}) {
    std::mt19937_64 rng_a(n), rng_b(n);  // the same members twice
    Fixture plain(n, 9, false, rng_a), marked(n, 9, false, rng_b);
    marked.use_marks();
    const ByteColumn* a[3] = {&plain.set.mw, &plain.set.rd, &plain.set.hstrada};
    const ByteColumn* b[3] = {&marked.set.mw, &marked.set.rd, &marked.set.hstrada};
    for (int c = 0; c < 3; ++c) {
      ASSERT_TRUE(b[c]->readable() && b[c]->offsets == nullptr);
      for (int64_t i = 0; i <= n; ++i) ASSERT_EQ(b[c]->start(i), a[c]->start(i)) << n << " " << i;
      for (int64_t i = 0; i < n; ++i) ASSERT_EQ(b[c]->length(i), a[c]->length(i)) << n << " " << i;
    }
  }
  std::mt19937_64 rng(5);
  Fixture x(7, 9, false, rng), y(150, 9, false, rng);
  y.use_marks();
  expect_every_cut(x, &y);
  expect_every_cut(y, nullptr);
}

// Digests held in tiles (over 4096 bytes) and cut by shifts: the default
// plan cuts those long enough, here a smaller slice cuts these.
TEST(SetPairs, LongDigestsSplitByShifts) {
  std::mt19937_64 rng(11);
  Fixture longest(2, 9000, false, rng), x(3, 5000, false, rng), y(2, 5000, false, rng);
  EXPECT_GT(Job(longest, nullptr).job.plan().slices, 1);
  EXPECT_EQ(Job(x, nullptr).job.plan().slices, 1);
  for (int threads : {1, 4}) {
    Job a(x, &y), b(x, nullptr);
    const PairPlan cross = a.job.plan(4096, int64_t{1} << 22);
    ASSERT_GT(cross.slices, 1);
    ASSERT_TRUE(a.job.run(cross, threads, never, 0));
    expect_like_pairs(a, x, &y, "long cross");
    ASSERT_TRUE(b.job.run(b.job.plan(4096, int64_t{1} << 22), threads, never, 0));
    expect_like_pairs(b, x, nullptr, "long within");
  }
}

// Every table this CPU runs gives the same values as the per-pair functions.
TEST(SetPairs, EveryKernelTable) {
  std::mt19937_64 rng(7);
  Fixture x(9, 72, false, rng), y(40, 72, false, rng);
  for (const Table* t : ferrolune::kernels::available_tables()) {
    Job j(x, &y, t), w(y, nullptr, t);
    ASSERT_TRUE(j.job.run(2, never, 0));
    expect_like_pairs(j, x, &y, t->name);
    ASSERT_TRUE(w.job.run(2, never, 0));
    expect_like_pairs(w, y, nullptr, t->name);
  }
}

// A stop raised mid-run at any thread count: the run says so, and a fresh
// run afterwards computes everything.
TEST(SetPairs, StopMidRunThenRunAgain) {
  std::mt19937_64 rng(3);
  Fixture x(40, 300, false, rng);
  for (int threads : {1, 2, 4, 8}) {
    Job j(x, nullptr);
    PairPlan plan = j.job.plan(64, 2000, 1);
    plan.pairs_per_piece = 3;
    int polls = 0;
    EXPECT_FALSE(j.job.run(
        plan, threads, [&polls] { return ++polls == 4; }, 0))
        << threads;
    EXPECT_EQ(polls, 4);
    Job again(x, nullptr);
    ASSERT_TRUE(again.job.run(plan, threads, never, 0));
    expect_like_pairs(again, x, nullptr, "after a stop");
  }
}

TEST(RunChunks, EveryChunkOnceAtAnyThreadCount) {
  std::vector<std::atomic<int>> seen(500);
  for (int threads : {1, 4, 600, 5000}) {
    for (auto& s : seen) s.store(0);
    ASSERT_TRUE(ferrolune::run_chunks(
        500, threads, [&seen](int64_t c) { seen[static_cast<size_t>(c)].fetch_add(1); }, never, 0));
    for (auto& s : seen) ASSERT_EQ(s.load(), 1) << threads;
  }
  EXPECT_TRUE(ferrolune::run_chunks(
      0, 8, [](int64_t) { FAIL(); }, never, 0));
}

// A poll that asks to stop, or a piece that throws, ends the run early:
// every chunk sleeps a little, so running them all would take a quarter of
// a second at eight threads, far longer than the few chunks before a stop.
TEST(RunChunks, APollOrAThrowStopsTheRunEarly) {
  constexpr int64_t kChunks = 20000;
  for (int threads : {1, 3, 8}) {
    std::atomic<int64_t> ran{0};
    auto work = [&ran](int64_t c, int64_t throw_at) {
      ran.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      if (c == throw_at) throw std::runtime_error("piece failed");
    };
    int polls = 0;
    EXPECT_FALSE(ferrolune::run_chunks(
        kChunks, threads, [&](int64_t c) { work(c, -1); }, [&polls] { return ++polls == 3; }, 0));
    EXPECT_EQ(polls, 3);
    EXPECT_LT(ran.load(), kChunks);
    if (threads == 1) {
      EXPECT_EQ(ran.load(), 3);
    }
    ran.store(0);
    EXPECT_FALSE(ferrolune::run_chunks(
        kChunks, threads, [&](int64_t c) { work(c, 50); }, never, 0));
    EXPECT_LT(ran.load(), kChunks);
  }
}

}  // namespace
