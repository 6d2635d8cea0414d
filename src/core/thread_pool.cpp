// The thread pool behind every batch computation: pieces of work taken from
// a shared counter by the calling thread and its workers. Plain C++.
#include "core/thread_pool.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace ferrolune {

namespace {

struct ChunkQueue {
  int64_t n_chunks;
  ChunkWork work;
  void* context;
  // Set with store() rather than initialised: the standard atomic
  // constructors would otherwise be instantiated and exported.
  std::atomic<int64_t> next;
  std::atomic<bool> stop;

  // Takes the next chunk, or returns false when there is none left or the
  // run was stopped.
  bool take(int64_t& c) {
    if (stop.load(std::memory_order_relaxed)) return false;
    c = next.fetch_add(1, std::memory_order_relaxed);
    return c < n_chunks;
  }
};

void take_chunks(ChunkQueue* q) noexcept {
  // `work` does not throw; should it ever, this thread stops taking chunks
  // and the run ends as stopped: nothing leaves the thread.
  try {
    int64_t c;
    while (q->take(c)) q->work(q->context, c);
  } catch (...) {
    q->stop.store(true);
  }
}

// Starts one worker in `slot`; false when the system refuses. Flattened so
// that the library's own thread-state holder is inlined here rather than
// instantiated out of line, where it would be exported from the module.
__attribute__((flatten)) bool start_worker(std::thread& slot, ChunkQueue* q) noexcept {
  try {
    slot = std::thread(take_chunks, q);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool run_chunks(int64_t n_chunks, int threads, ChunkWork work, void* work_context, Poll poll,
                void* poll_context, int poll_ms) {
  ChunkQueue q;
  q.n_chunks = n_chunks;
  q.work = work;
  q.context = work_context;
  q.next.store(0);
  q.stop.store(false);
  if (threads > kMaxThreads) threads = kMaxThreads;
  if (threads > n_chunks) threads = static_cast<int>(n_chunks);

  std::thread pool[kMaxThreads];
  int started = 0;
  // When the system will not start more threads, those running and this one
  // share the work.
  while (started + 1 < threads && start_worker(pool[started], &q)) ++started;

  bool interrupted = false;
  using Clock = std::chrono::steady_clock;
  auto last_poll = Clock::now();
  try {
    int64_t c;
    while (q.take(c)) {
      work(work_context, c);
      const auto now = Clock::now();
      if (now - last_poll >= std::chrono::milliseconds(poll_ms)) {
        last_poll = now;
        if (poll(poll_context)) {
          interrupted = true;
          q.stop.store(true);
        }
      }
    }
  } catch (...) {
    q.stop.store(true);
  }
  for (int k = 0; k < started; ++k) pool[k].join();
  // A chunk left undone for any reason means the results are incomplete.
  return !interrupted && !q.stop.load() && q.next.load() >= n_chunks;
}

}  // namespace ferrolune
