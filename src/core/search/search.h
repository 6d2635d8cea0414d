// Near-duplicate search over packed sets: the pairs within limits (a join of
// two sets, or of one set with itself), the k nearest members by one
// measure, and the connected components of the near-duplicate graph.
// Plain C++.
//
// Every value is the one video_distance() gives for the pair (x[i], y[j]),
// or (x[i], x[j]) with i < j, to the bit: the measures are those of
// measures.h and the fast dct and mw loops of pairs.h. Nothing grows with
// the pairs examined: pairs are looked at tile by tile and only those kept
// are stored.
//
// A limit is met when 0 <= value <= limit; an mw of -1 (hashes that cannot
// be compared) is never within. Limits are tried cheapest first (dct, mw,
// hstrada, rd) and a pair is dropped at the first one it misses. With a dct
// limit the pairs can come from a DctIndex over the targets instead of a
// scan of every pair; both give the same pairs, and the choice (kAuto) is
// made by an estimated cost.
#ifndef FERROLUNE_CORE_SEARCH_SEARCH_H
#define FERROLUNE_CORE_SEARCH_SEARCH_H

#include <cstdint>
#include <vector>

#include "core/descriptors.h"
#include "core/packed_set.h"

namespace ferrolune {
namespace search {

enum class Method { kAuto = 0, kIndex = 1, kScan = 2 };

// The limits of a search, by measure (kDct..kHstrada).
struct Limits {
  bool has[kMeasureCount] = {false, false, false, false};
  double value[kMeasureCount] = {0, 0, 0, 0};

  void set(int m, double v) {
    has[m] = true;
    value[m] = v;
  }
  bool any() const { return has[0] || has[1] || has[2] || has[3]; }
};

// The order in which limits are tried: cheapest first.
constexpr int kCascade[kMeasureCount] = {kDct, kMw, kHstrada, kRd};

inline bool within(double v, double limit) { return v >= 0 && v <= limit; }

// Measure m of video_distance(a[i], b[j]).
double measure_value(int m, const PackedSet& a, int64_t i, const PackedSet& b, int64_t j);

// The dct radius a limit allows: the largest whole r with r <= limit,
// -1 when no value is within, 64 at most.
int dct_radius(double limit);

// Stops a run: a user interrupt noticed by poll(context) on the calling
// thread between pieces of work.
struct Poller {
  bool (*poll)(void* context) = nullptr;
  void* context = nullptr;
  bool operator()() const { return poll != nullptr && poll(context); }
};

enum class Status { kDone, kInterrupted, kTooMany };

struct Pair {
  int32_t i, j;  // positions from 0
};

// A join: the pairs (i of x in [row_from, row_to), j of y) within the
// limits; with y null, the pairs (i, j) of x with i < j and i in the rows.
struct JoinSpec {
  const PackedSet* x = nullptr;
  const PackedSet* y = nullptr;
  int64_t row_from = 0, row_to = 0;
  Limits limits;
  Method method = Method::kAuto;
  int threads = 1;
  int64_t max_pairs = INT64_MAX;  // more kept pairs than this stops the run
  int blocks = 0;                 // index blocks; 0 chooses
};

struct JoinResult {
  std::vector<Pair> pairs;  // sorted by i, then j
  int64_t found = 0;        // pairs kept when the run stopped
  bool used_index = false;
};

// The estimated nanoseconds of a join on one thread, and whether kAuto
// would use the index.
double join_cost(const JoinSpec& spec, bool* use_index);

// Throws std::bad_alloc; never throws otherwise. A run stopped (by poll or
// max_pairs) leaves `out.pairs` incomplete.
Status join(const JoinSpec& spec, const Poller& poll, JoinResult& out);

// Component labels of x under the join's pairs (y must be null): label[i]
// is the smallest position connected to i. Pairs are never all held.
Status components(const JoinSpec& spec, const Poller& poll, std::vector<int32_t>& label);

// Merges labels: label[i] becomes the smallest position connected to i
// through the edges (i, label[i]) already there and (from[e], to[e]).
void union_labels(std::vector<int32_t>& label, const int32_t* from, const int32_t* to, int64_t edges);

// The k nearest members of y (of x itself, others only, when y is null) by
// measure `by`, for each row of x in [row_from, row_to); an mw of -1 is
// farther than any other value and ties go to the lower position.
struct KnnSpec {
  const PackedSet* x = nullptr;
  const PackedSet* y = nullptr;
  int64_t row_from = 0, row_to = 0;
  int64_t k = 10;
  int by = kDct;
  Method method = Method::kAuto;
  int threads = 1;
  int blocks = 0;
};

// Neighbours per row: min(k, members of y, or of x less one).
int64_t knn_width(const KnnSpec& spec);
double knn_cost(const KnnSpec& spec, bool* use_index);

// Writes, for row r (from row_from) and rank t (from 0), the neighbour's
// position to j[r * width + t] and its value to value[...].
Status knn(const KnnSpec& spec, const Poller& poll, int32_t* j, double* value);

// Measure m of every pair (x[i[p] - base], y[j[p] - base]) (y null: x)
// into out[p], p in [0, n).
Status pair_values(const PackedSet& x, const PackedSet* y, const int32_t* i, const int32_t* j,
                   int base, int64_t n, int m, double* out, int threads, const Poller& poll);

}  // namespace search
}  // namespace ferrolune

#endif
