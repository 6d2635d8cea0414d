// Fork-join runs of pieces of work on several threads: run_chunks starts its
// worker threads for the run, shares the pieces among them and the calling
// thread, and joins them before it returns (no thread outlives it);
// run_pooled hands the pieces to parked workers kept by the process for
// runs too short to pay for starting threads. Plain C++.
#ifndef FERROLUNE_CORE_FORK_JOIN_H
#define FERROLUNE_CORE_FORK_JOIN_H

#include <cstddef>
#include <cstdint>
#include <functional>

namespace ferrolune {

// The most threads one computation uses; more are refused by the callers
// that take a number of threads from a user, and capped here.
constexpr int kMaxThreads = 1024;

// The stack of each worker thread, whatever the system gives a new thread by
// default (musl: 128 KiB; glibc: what `ulimit -s` says): the deepest path,
// the cross-correlation inside a search by rd, keeps some 115 KiB of
// buffers on it. This is glibc's usual default; the memory is only reserved
// until used.
constexpr size_t kWorkerStackBytes = size_t{8} << 20;

// Runs work(c) for every c in [0, n_chunks), on `threads` threads: the
// calling thread and up to threads - 1 worker threads (none when
// threads is 1; fewer when the system refuses to start more). The calling
// thread calls poll() between its own chunks, at most every `poll_ms`
// milliseconds; when poll() returns true no further chunk is started and
// the function returns false once every worker has stopped. A chunk that
// throws stops the run the same way; nothing a worker does escapes its
// thread. Returns true when every chunk ran.
bool run_chunks(int64_t n_chunks, int threads, const std::function<void(int64_t)>& work,
                const std::function<bool()>& poll, int poll_ms = 20);

// As run_chunks, but the workers are this process's parked ones: started
// the first time they are wanted (as many as the largest run has asked
// for), parked on a condition variable between runs, and never calling
// anything but the chunks. A run costs their wake-up, not their start, so
// that work of tens of microseconds can be shared. One pooled run at a time
// in a process: a run asked for while another is going (from another
// thread, or from inside one of its chunks) runs on its calling thread
// alone. A worker that has left a run watches for the next one for up to
// 200 microseconds before it parks. A forked child does not use its parent's pool (its
// threads are not in the child) but starts its own when it first needs one.
bool run_pooled(int64_t n_chunks, int threads, const std::function<void(int64_t)>& work,
                const std::function<bool()>& poll, int poll_ms = 20);

// How many worker threads run_chunks and the pool have started in this
// process so far (the calling threads not counted): what a caller that
// sizes its threads by its work can be checked against.
int64_t worker_threads_started();

// How many parked workers this process's pool holds (0 before its first
// run, and in a forked child before its own first run).
int pooled_workers();

}  // namespace ferrolune

#endif
