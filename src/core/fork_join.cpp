// The fork-join run behind every batch computation: worker threads started
// for the run, pieces of work taken from a shared counter by them and the
// calling thread, and every worker joined before the run returns. Plain C++.
#include "core/fork_join.h"

#include <atomic>
#include <chrono>
#include <vector>

#if defined(_WIN32)
#include <thread>
#else
#include <pthread.h>
#endif

namespace ferrolune {

namespace {

std::atomic<int64_t> started{0};

class ChunkQueue {
 public:
  ChunkQueue(int64_t n_chunks, const std::function<void(int64_t)>& work)
      : n_chunks_(n_chunks), work_(work) {}

  // Takes the next chunk, or returns false when there is none left or the
  // run was stopped.
  bool take(int64_t& c) {
    if (stop_.load(std::memory_order_relaxed)) return false;
    c = next_.fetch_add(1, std::memory_order_relaxed);
    return c < n_chunks_;
  }
  void run(int64_t c) { work_(c); }
  void stop() { stop_.store(true); }
  bool stopped() const { return stop_.load(); }
  bool all_taken() const { return next_.load() >= n_chunks_; }

  // A worker's loop. Should a chunk throw, this thread stops taking chunks
  // and the run ends as stopped: nothing leaves the thread.
  void drain() noexcept {
    try {
      int64_t c;
      while (take(c)) run(c);
    } catch (...) {
      stop();
    }
  }

 private:
  const int64_t n_chunks_;
  const std::function<void(int64_t)>& work_;
  std::atomic<int64_t> next_{0};
  std::atomic<bool> stop_{false};
};

// The worker threads of one run: started one by one until there are enough
// or the system refuses one, and all joined by join() (or on destruction).
class Workers {
#if defined(_WIN32)
  // Windows threads take the stack size written in the executable (1 MiB
  // unless it says more).
  using Thread = std::thread;
  static void join_one(std::thread& t) { t.join(); }
#else
  // POSIX threads with a stack of kWorkerStackBytes each.
  using Thread = pthread_t;
  static void join_one(pthread_t t) { pthread_join(t, nullptr); }
  static void* drain(void* q) {
    static_cast<ChunkQueue*>(q)->drain();
    return nullptr;
  }
#endif

 public:
  explicit Workers(ChunkQueue& q) : q_(q) {}
  ~Workers() { join(); }
  void start(int wanted);
  void join() {
    for (Thread& t : threads_) join_one(t);
    threads_.clear();
  }

 private:
  ChunkQueue& q_;
  std::vector<Thread> threads_;
};

#if defined(_WIN32)
void Workers::start(int wanted) {
  try {
    threads_.reserve(static_cast<size_t>(wanted));
    while (static_cast<int>(threads_.size()) < wanted) {
      threads_.emplace_back([this] { q_.drain(); });
      started.fetch_add(1, std::memory_order_relaxed);
    }
  } catch (...) {
  }
}
#else
void Workers::start(int wanted) {
  try {
    threads_.reserve(static_cast<size_t>(wanted));  // so push_back cannot throw
  } catch (...) {
    return;
  }
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  if (pthread_attr_setstacksize(&attr, kWorkerStackBytes) == 0) {
    while (static_cast<int>(threads_.size()) < wanted) {
      pthread_t t;
      if (pthread_create(&t, &attr, &Workers::drain, &q_) != 0) break;
      threads_.push_back(t);
      started.fetch_add(1, std::memory_order_relaxed);
    }
  }
  pthread_attr_destroy(&attr);
}
#endif

}  // namespace

int64_t worker_threads_started() { return started.load(std::memory_order_relaxed); }

bool run_chunks(int64_t n_chunks, int threads, const std::function<void(int64_t)>& work,
                const std::function<bool()>& poll, int poll_ms) {
  ChunkQueue q(n_chunks, work);
  if (threads > kMaxThreads) threads = kMaxThreads;
  if (threads > n_chunks) threads = static_cast<int>(n_chunks);

  // When the system will not start more threads (or memory for them runs
  // out), those running and this one share the work.
  Workers workers(q);
  workers.start(threads > 1 ? threads - 1 : 0);

  bool interrupted = false;
  using Clock = std::chrono::steady_clock;
  auto last_poll = Clock::now();
  try {
    int64_t c;
    while (q.take(c)) {
      q.run(c);
      const auto now = Clock::now();
      if (now - last_poll >= std::chrono::milliseconds(poll_ms)) {
        last_poll = now;
        if (poll()) {
          interrupted = true;
          q.stop();
        }
      }
    }
  } catch (...) {
    q.stop();
  }
  workers.join();
  // A chunk left undone for any reason means the results are incomplete.
  return !interrupted && !q.stopped() && q.all_taken();
}

}  // namespace ferrolune
