// The fork-join run's worker threads and their stack: a search by rd needs
// more than some systems give a new thread by default (musl gives 128 KiB,
// glibc what `ulimit -s` says), so the run sizes its threads' stacks itself.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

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
        usleep(1000);  // so that every worker takes a chunk
        if (pthread_equal(pthread_self(), caller)) return;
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

}  // namespace
