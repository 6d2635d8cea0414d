// Running pieces of work on several threads. Plain C++.
#ifndef FERROLUNE_CORE_THREAD_POOL_H
#define FERROLUNE_CORE_THREAD_POOL_H

#include <cstdint>

namespace ferrolune {

// Runs work(c) for every c in [0, n_chunks), on `threads` threads: the
// calling thread and up to threads - 1 std::thread workers (none when
// threads is 1; fewer when the system refuses to start more). The calling
// thread calls poll() between its own chunks, at most every `poll_ms`
// milliseconds; when poll() returns true no further chunk is started and
// the function returns false once every worker has stopped. `work` must not
// throw; nothing a worker does escapes its thread. At most kMaxThreads.
constexpr int kMaxThreads = 1024;
using ChunkWork = void (*)(void* context, int64_t chunk);
using Poll = bool (*)(void* context);
bool run_chunks(int64_t n_chunks, int threads, ChunkWork work, void* work_context, Poll poll,
                void* poll_context, int poll_ms = 20);

}  // namespace ferrolune

#endif
