// The fork-join run behind every batch computation: worker threads started
// for the run, pieces of work taken from a shared counter by them and the
// calling thread, and every worker joined before the run returns; and the
// pool of parked workers for short runs. Plain C++.
#include "core/fork_join.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#if defined(_WIN32)
#include <process.h>

#include <thread>
#else
#include <pthread.h>
#include <unistd.h>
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

// The calling thread's share of a run: chunks until none is left, poll()
// asked between them at most every poll_ms. Returns true when poll() asked
// to stop (the queue is then stopped).
bool drive(ChunkQueue& q, const std::function<bool()>& poll, int poll_ms) {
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
  return interrupted;
}

#if defined(_WIN32)
int process_id() { return _getpid(); }
#else
int process_id() { return static_cast<int>(getpid()); }
#endif

// How long a worker that has just left a run watches for the next one
// before it parks, and how long the caller of a run watches its workers
// leave before it sleeps: runs that follow each other closely (one upload
// per call, calls in a loop) find their workers awake instead of waiting
// for the scheduler to run a woken thread, which on a busy machine can take
// longer than the run.
constexpr auto kWatch = std::chrono::microseconds(200);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Parked workers. A run publishes its queue, then the number of workers
// it wants (seats), then a new run number; a worker takes a seat (having
// counted itself active first), drains the queue and leaves. The caller
// closes the run (takes the seats left) once it has drained its share and
// returns when no worker is active, so no worker touches a queue after its
// run. Between runs a worker watches the run number a little, then parks.
class Pool {
 public:
  explicit Pool(int pid) : pid_(pid) {}
  int pid() const { return pid_; }
  int size() {
    std::lock_guard<std::mutex> lock(mu_);
    return size_;
  }

  // Runs q with up to `helpers` workers; false (nothing run) when another
  // pooled run holds the pool.
  bool run(ChunkQueue& q, int helpers, const std::function<bool()>& poll, int poll_ms,
           bool* interrupted) {
    bool idle = false;
    if (!busy_.compare_exchange_strong(idle, true)) return false;
    grow(helpers);
    helpers = std::min(helpers, size());
    job_.store(&q);
    seats_.store(helpers);
    runs_.fetch_add(1);
    if (parked_.load() > 0) {
      std::lock_guard<std::mutex> lock(mu_);
      wake_.notify_all();
    }
    *interrupted = drive(q, poll, poll_ms);
    seats_.store(0);
    const auto until = std::chrono::steady_clock::now() + kWatch;
    while (active_.load() > 0 && std::chrono::steady_clock::now() < until) relax();
    if (active_.load() > 0) {
      waiting_.store(true);
      std::unique_lock<std::mutex> lock(mu_);
      left_.wait(lock, [this] { return active_.load() == 0; });
      waiting_.store(false);
    }
    job_.store(nullptr);
    busy_.store(false);
    return true;
  }

 private:
  // Joins the open run, if it has a seat left.
  void join_run() {
    active_.fetch_add(1);
    int seats = seats_.load();
    while (seats > 0 && !seats_.compare_exchange_weak(seats, seats - 1)) {
    }
    if (seats > 0) job_.load()->drain();
    if (active_.fetch_sub(1) == 1 && waiting_.load()) {
      std::lock_guard<std::mutex> lock(mu_);
      left_.notify_all();
    }
  }

  void work() {
    while (true) {
      const uint64_t seen = runs_.load();
      join_run();
      const auto until = std::chrono::steady_clock::now() + kWatch;
      while (runs_.load() == seen && std::chrono::steady_clock::now() < until) relax();
      if (runs_.load() != seen) continue;
      std::unique_lock<std::mutex> lock(mu_);
      parked_.fetch_add(1);
      wake_.wait(lock, [&] { return runs_.load() != seen; });
      parked_.fetch_sub(1);
    }
  }

  // Starts workers until there are `helpers` (or the system refuses one).
  void grow(int helpers) {
    while (size() < helpers) {
      if (!start_one()) return;
      std::lock_guard<std::mutex> lock(mu_);
      ++size_;
    }
  }

#if defined(_WIN32)
  bool start_one() {
    try {
      std::thread([this] { work(); }).detach();
    } catch (...) {
      return false;
    }
    started.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
#else
  static void* entry(void* pool) {
    static_cast<Pool*>(pool)->work();
    return nullptr;
  }
  bool start_one() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool ok = pthread_attr_setstacksize(&attr, kWorkerStackBytes) == 0 &&
              pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
    pthread_t t;
    ok = ok && pthread_create(&t, &attr, &Pool::entry, this) == 0;
    pthread_attr_destroy(&attr);
    if (ok) started.fetch_add(1, std::memory_order_relaxed);
    return ok;
  }
#endif

  const int pid_;
  std::atomic<bool> busy_{false};  // a run is in progress
  std::mutex mu_;                  // for parking and for size_
  std::condition_variable wake_, left_;
  std::atomic<ChunkQueue*> job_{nullptr};  // the open run's queue
  std::atomic<int> seats_{0};              // workers the open run still takes
  std::atomic<int> active_{0};             // workers in join_run()
  std::atomic<int> parked_{0};             // workers waiting on wake_
  std::atomic<bool> waiting_{false};       // the caller waits on left_
  std::atomic<uint64_t> runs_{0};          // runs published
  int size_ = 0;                           // workers started
};

// This process's pool. A forked child finds its parent's (whose threads it
// does not have, whose locks may have been held at the fork) and replaces
// it, leaving the old one untouched: it is never freed, as its workers
// (in the parent) use it for as long as the process lives.
std::atomic<Pool*> the_pool{nullptr};

Pool* pool(bool make) {
  const int pid = process_id();
  Pool* p = the_pool.load(std::memory_order_acquire);
  if (p != nullptr && p->pid() == pid) return p;
  if (!make) return nullptr;
  Pool* fresh = new (std::nothrow) Pool(pid);
  if (fresh == nullptr) return nullptr;
  if (the_pool.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;  // another thread made this process's pool first
  return p != nullptr && p->pid() == pid ? p : nullptr;
}

}  // namespace

int64_t worker_threads_started() { return started.load(std::memory_order_relaxed); }

int pooled_workers() {
  Pool* p = pool(false);
  return p == nullptr ? 0 : p->size();
}

bool run_chunks(int64_t n_chunks, int threads, const std::function<void(int64_t)>& work,
                const std::function<bool()>& poll, int poll_ms) {
  ChunkQueue q(n_chunks, work);
  if (threads > kMaxThreads) threads = kMaxThreads;
  if (threads > n_chunks) threads = static_cast<int>(n_chunks);

  // When the system will not start more threads (or memory for them runs
  // out), those running and this one share the work.
  Workers workers(q);
  workers.start(threads > 1 ? threads - 1 : 0);
  const bool interrupted = drive(q, poll, poll_ms);
  workers.join();
  // A chunk left undone for any reason means the results are incomplete.
  return !interrupted && !q.stopped() && q.all_taken();
}

bool run_pooled(int64_t n_chunks, int threads, const std::function<void(int64_t)>& work,
                const std::function<bool()>& poll, int poll_ms) {
  if (threads > kMaxThreads) threads = kMaxThreads;
  if (threads > n_chunks) threads = static_cast<int>(n_chunks);
  if (threads > 1) {
    Pool* p = pool(true);
    ChunkQueue q(n_chunks, work);
    bool interrupted = false;
    if (p != nullptr && p->run(q, threads - 1, poll, poll_ms, &interrupted))
      return !interrupted && !q.stopped() && q.all_taken();
  }
  // The pool is busy: a short run costs less on this thread than the
  // threads it would start.
  return run_chunks(n_chunks, 1, work, poll, poll_ms);
}

}  // namespace ferrolune
