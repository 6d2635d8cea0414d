// Distances between many signatures at once, over packed storage (see
// packed_set.h). Plain C++: no R here, so the work can be split over threads
// and tested natively. Every value computed here is the one the single-pair
// routine (measures.h) gives for the same two signatures, whatever the
// number of threads and however the work is cut.
#ifndef FERROLUNE_CORE_PAIRS_H
#define FERROLUNE_CORE_PAIRS_H

#include <cstdint>
#include <functional>

#include "core/descriptors.h"
#include "core/kernels/kernels.h"
#include "core/measures.h"
#include "core/packed_set.h"

namespace ferrolune {

// How a job is cut into pieces of work. A piece is a run of
// `pairs_per_piece` consecutive pairs of the output. An rd digest longer
// than `long_digest` bytes is one piece of work too many: its pair is also
// cut by shifts, into slices of max(min_slice, slice_work / n) shifts for a
// digest of n bytes, and every run of pairs is then taken once per slice
// (`slices` times: as many as the longest digest has; 1 when none is long).
// Each slice computes its shifts' sums in index order, as the whole would,
// and the pair keeps the best of them, so the cut never changes a value.
struct PairPlan {
  int64_t pairs_per_piece = 1;
  int long_digest = 4096;
  int64_t slice_work = int64_t{1} << 25;
  int min_slice = 64;
  int slices = 1;
};

// What to compute: the selected measures of the pairs (x[i], y[j]) of two
// sets, or of the pairs (x[i], x[j]) with i < j of one set.
//  - cross: out[m][i + j * x.n] is measure m of video_distance(x[i], y[j]);
//  - all pairs (y == null): out[m] is in the order of R's dist objects, the
//    pair (x[i], x[j]), i < j, at position i * n - i * (i + 1) / 2 + j - i - 1
//    (positions counted from 0), the earlier member first.
struct PairJob {
  const PackedSet* x = nullptr;
  const PackedSet* y = nullptr;
  int measures[kMeasureCount] = {0, 0, 0, 0};
  int n_measures = 0;
  double* out[kMeasureCount] = {nullptr, nullptr, nullptr, nullptr};
  // The kernels to compute with; null for the active table.
  const kernels::KernelTable* kernels = nullptr;

  bool all_pairs() const { return y == nullptr; }
  int64_t pair_count() const;

  // Pieces of about 2^21 multiply-adds of rd (8192 pairs without rd), and
  // slices of about 2^25 for digests over 4096 bytes: milliseconds each, so
  // that the work is shared evenly and an interrupt is answered at once.
  // The thresholds may be given (the tests cut small digests too).
  PairPlan plan(int long_digest = 4096, int64_t slice_work = int64_t{1} << 25,
                int min_slice = 64) const;

  // Computes every pair on `threads` threads, polling as run_chunks does;
  // false when a poll stopped it (the output is then incomplete).
  bool run(int threads, const std::function<bool()>& poll, int poll_ms = 20) const {
    return run(plan(), threads, poll, poll_ms);
  }
  bool run(const PairPlan& plan, int threads, const std::function<bool()>& poll,
           int poll_ms = 20) const;
};

}  // namespace ferrolune

#endif
