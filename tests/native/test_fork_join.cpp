// The fork-join run's worker threads and their stack: a search by rd needs
// more than some systems give a new thread by default (musl gives 128 KiB,
// glibc what `ulimit -s` says), so the run sizes its threads' stacks itself.
// The pool of parked workers: its runs, their stops, nesting and fork.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/fork_join.h"
#include "fixed_bits.h"

namespace {

#if defined(__GLIBC__)
// With every new thread's stack `kib` KiB by default (glibc under `ulimit -s
// 112`, musl's 128 KiB), in a child process: nearest members by rd and a
// join by rd on 8 threads, whose workers take the cross-correlation of
// digests of 4,100 bytes and of 600 to 1,100, the deepest path there is;
// and the stack every worker has. Exit status 0 when all is well.
int search_with_default_stack(size_t kib) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kib * 1024) != 0 ||
      pthread_setattr_default_np(&attr) != 0) {
    return 3;
  }
  if (fixed_bits::nearest_by_rd(8) != fixed_bits::kNearestByRd) return 4;
  if (fixed_bits::join(8) != fixed_bits::kJoin) return 5;
  const pthread_t caller = pthread_self();
  std::atomic<size_t> smallest{SIZE_MAX};
  const bool done = ferrolune::run_chunks(
      64, 4,
      [&](int64_t) {
        if (pthread_equal(pthread_self(), caller)) {
          // The caller's first chunk waits until a worker has taken one,
          // however late a loaded machine runs it (a minute at the most:
          // a run that starts no worker gives 7).
          for (int k = 0; k < 60000 && smallest.load() == SIZE_MAX; ++k) usleep(1000);
          return;
        }
        pthread_attr_t mine;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &mine) != 0) return;
        pthread_attr_getstacksize(&mine, &size);
        pthread_attr_destroy(&mine);
        size_t seen = smallest.load();
        while (size < seen && !smallest.compare_exchange_weak(seen, size)) {
        }
      },
      [] { return false; }, 0);
  if (!done) return 6;
  return smallest.load() == ferrolune::kWorkerStackBytes ? 0 : 7;
}

TEST(ForkJoin, WorkersKeepTheirOwnStackSizeWhateverTheSystemDefault) {
  for (size_t kib : {112, 128}) {
    // Smaller than the least a thread may have here (aarch64: 128 KiB).
    if (static_cast<long>(kib * 1024) < sysconf(_SC_THREAD_STACK_MIN)) continue;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(search_with_default_stack(kib));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // 4 and 5: wrong digests; 7: a worker had another stack size.
    ASSERT_TRUE(WIFEXITED(status)) << kib << " KiB: died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << kib << " KiB";
  }
}
#endif

// A pooled run of `chunks` chunks on `threads` threads whose first chunk
// (taken by whichever thread comes first) waits until another thread has
// run a chunk: it ends only when at least two threads took part, however
// busy the machine (the wait gives up after a minute, failing). Returns
// whether every chunk ran exactly once, on two threads or more.
bool pooled_run_on_two_threads(int threads, int chunks = 64) {
  std::vector<std::atomic<int>> seen(static_cast<size_t>(chunks));
  for (auto& s : seen) s.store(0);
  std::atomic<int> others{0};
  std::atomic<bool> gave_up{false};
  std::atomic<pthread_t*> first{nullptr};
  pthread_t first_thread{};
  const bool done = ferrolune::run_pooled(
      chunks, threads,
      [&](int64_t c) {
        seen[static_cast<size_t>(c)].fetch_add(1);
        if (c == 0) {
          first_thread = pthread_self();
          first.store(&first_thread);
          const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
          while (others.load() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          if (others.load() == 0) gave_up.store(true);
          return;
        }
        pthread_t* f = first.load();
        while (f == nullptr) {  // chunk 0 is taken first: wait for its thread
          std::this_thread::yield();
          f = first.load();
        }
        if (!pthread_equal(*f, pthread_self())) others.fetch_add(1);
      },
      [] { return false; }, 0);
  bool once = true;
  for (auto& s : seen) once = once && s.load() == 1;
  return done && once && !gave_up.load();
}

TEST(RunPooled, ChunksRunOnceOnWorkersKeptBetweenRuns) {
  ASSERT_TRUE(pooled_run_on_two_threads(4));
  const int kept = ferrolune::pooled_workers();
  EXPECT_GE(kept, 1);
  EXPECT_LE(kept, 3);
  // The same run again starts no thread: the parked workers take it.
  const int64_t before = ferrolune::worker_threads_started();
  ASSERT_TRUE(pooled_run_on_two_threads(4));
  ASSERT_TRUE(pooled_run_on_two_threads(2));
  EXPECT_EQ(ferrolune::worker_threads_started(), before);
  EXPECT_EQ(ferrolune::pooled_workers(), kept);
  // One thread, or no chunk at all: nothing to share.
  std::atomic<int> ran{0};
  EXPECT_TRUE(ferrolune::run_pooled(
      10, 1, [&](int64_t) { ran.fetch_add(1); }, [] { return false; }, 0));
  EXPECT_EQ(ran.load(), 10);
  EXPECT_TRUE(ferrolune::run_pooled(
      0, 8, [](int64_t) { FAIL(); }, [] { return false; }, 0));
  EXPECT_EQ(ferrolune::worker_threads_started(), before);
}

// A poll that asks to stop or a chunk that throws ends a pooled run early
// and unfinished, and the pool takes the next run whole.
TEST(RunPooled, APollOrAThrowStopsTheRunAndThePoolGoesOn) {
  constexpr int64_t kChunks = 20000;
  std::atomic<int64_t> ran{0};
  auto work = [&ran](int64_t c, int64_t throw_at) {
    ran.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (c == throw_at) throw std::runtime_error("piece failed");
  };
  int polls = 0;
  EXPECT_FALSE(ferrolune::run_pooled(
      kChunks, 4, [&](int64_t c) { work(c, -1); }, [&polls] { return ++polls == 3; }, 0));
  EXPECT_EQ(polls, 3);
  EXPECT_LT(ran.load(), kChunks);
  ran.store(0);
  EXPECT_FALSE(ferrolune::run_pooled(
      kChunks, 4, [&](int64_t c) { work(c, 50); }, [] { return false; }, 0));
  EXPECT_LT(ran.load(), kChunks);
  EXPECT_TRUE(pooled_run_on_two_threads(4));
}

// A pooled run asked for from inside a pooled run's chunk (the pool is
// busy) runs on its own thread, every chunk once.
TEST(RunPooled, ARunInsideARunRunsOnItsThread) {
  std::vector<std::atomic<int>> seen(8 * 50);
  for (auto& s : seen) s.store(0);
  ASSERT_TRUE(ferrolune::run_pooled(
      8, 4,
      [&](int64_t outer) {
        EXPECT_TRUE(ferrolune::run_pooled(
            50, 4, [&](int64_t c) { seen[static_cast<size_t>(outer * 50 + c)].fetch_add(1); },
            [] { return false; }, 0));
      },
      [] { return false; }, 0));
  for (auto& s : seen) EXPECT_EQ(s.load(), 1);
}

// A forked child has none of its parent's workers: it starts a pool of its
// own on its first pooled run, whose workers take chunks there; the
// parent's pool is as it was.
#if defined(__SANITIZE_THREAD__)
#define FERROLUNE_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FERROLUNE_UNDER_TSAN 1
#endif
#endif

TEST(RunPooled, AForkedChildStartsItsOwnPool) {
#if defined(FERROLUNE_UNDER_TSAN)
  // ThreadSanitizer refuses to start threads in the child of a process
  // that has threads: the child's pool cannot be watched there.
  GTEST_SKIP() << "threads after a fork of a threaded process: not under ThreadSanitizer";
#endif
  // qemu's user-mode emulation ends such a child (exit status 127) before
  // its first line runs; tools/cross/run.sh says when it runs the tests.
  if (std::getenv("FERROLUNE_EMULATED") != nullptr)
    GTEST_SKIP() << "threads after a fork of a threaded process: not under "
                 << std::getenv("FERROLUNE_EMULATED");
  ASSERT_TRUE(pooled_run_on_two_threads(4));
  const int parents = ferrolune::pooled_workers();
  ASSERT_GE(parents, 1);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (ferrolune::pooled_workers() != 0) _exit(2);
    if (!pooled_run_on_two_threads(3)) _exit(3);
    if (ferrolune::pooled_workers() < 1) _exit(4);
    if (fixed_bits::join(4) != fixed_bits::kJoin) _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // 2: the parent's pool seen; 3: no worker of its own took a chunk; 5: a
  // wrong join.
  ASSERT_TRUE(WIFEXITED(status)) << "died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ferrolune::pooled_workers(), parents);
  EXPECT_TRUE(pooled_run_on_two_threads(4));
}

}  // namespace
