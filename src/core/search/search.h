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
// A limit is met when the value is 0 up to rounding, or in [0, limit]
// (within()); an mw of -1 (hashes that cannot be compared) is never
// within. Limits are tried cheapest first (kByCost: dct, mw, hstrada, rd)
// and a pair is dropped at the first one it misses. With a dct limit the
// pairs can come from a DctIndex over the targets instead of a scan of
// every pair; both give the same pairs, and the choice (kAuto) is made by
// an estimated cost. An index built beforehand (kept in a file, say) can be
// handed in; it is then used, and none is built.
//
// The work is cut into pieces that stop when their estimated work (counted
// pair by pair from the real lengths, for every limit a pair reaches) is
// spent, so that the calling thread polls at least every few milliseconds
// however the work falls.
#ifndef FERROLUNE_CORE_SEARCH_SEARCH_H
#define FERROLUNE_CORE_SEARCH_SEARCH_H

#include <cstdint>
#include <vector>

#include "core/descriptors.h"
#include "core/packed_set.h"
#include "core/search/dct_index.h"
#include "core/search/view.h"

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

// Values within this of 0 count as 0. rd is 1 minus a correlation peak,
// and rounding can take a peak of 1 a few units of the last place past it
// (a digest against a cyclic rotation of itself gives rd = -2.2e-16,
// -4.4e-16 or +2.2e-16); no value of any measure lies that close to 0
// otherwise (mw's are multiples of 1 / (8 bytes), dct's and hstrada's
// whole), and mw's -1 stays far out. The values themselves are returned as
// computed.
constexpr double kZeroRounding = 1e-9;

// Whether a value meets a limit: a value within kZeroRounding of 0 counts
// as 0, any other must lie in [0, limit] (NaN never does). The one rule of
// every search; R applies the same.
inline bool within(double v, double limit) {
  if (v >= -kZeroRounding && v <= kZeroRounding) return limit >= 0;
  return v >= 0 && v <= limit;
}

// Measure m of video_distance(a[i], b[j]).
double measure_value(int m, const PackedSet& a, int64_t i, const PackedSet& b, int64_t j);

// The dct radius a limit allows: the largest whole r with r <= limit,
// -1 when no value is within, 64 at most.
int dct_radius(double limit);

// Stops a run: a user interrupt noticed by poll(context) on the calling
// thread between pieces of work. With `done`, a join (and the components
// made of one) writes there, on the calling thread as it hands out its
// pieces, the share of its work handed out so far (0 to 1), so that the
// poll can show how far the one call has come.
struct Poller {
  bool (*poll)(void* context) = nullptr;
  void* context = nullptr;
  double* done = nullptr;
  bool operator()() const { return poll != nullptr && poll(context); }
  void report(double share) const {
    if (done != nullptr) *done = share;
  }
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
  // An index over the targets (y, or x when y is null) built beforehand
  // with DctIndex::build over their dct values, or null. With a dct limit
  // it is used as it is (its block count wins over `blocks`) by kIndex,
  // and by kAuto where it is estimated to cost less than the scan; it must
  // outlive the call. One over another number of
  // codes than the targets have is passed over.
  const DctIndex* y_index = nullptr;
  // Views of x and y (view.h), read instead of x and y when given: rows
  // and pairs are then the views' positions, removed members are never
  // in a pair, and each piece's own index serves as y_index does.
  const View* xs = nullptr;
  const View* ys = nullptr;
  // Keeps, for every pair, the value of each measure with a limit (as the
  // limits were tried on it), in JoinResult::values.
  bool keep_values = false;
};

struct JoinResult {
  std::vector<Pair> pairs;  // sorted by i, then j
  // With keep_values: values[m][p], measure m of pairs[p], for each m with
  // a limit (the others empty); measure_value() to the bit.
  std::vector<double> values[kMeasureCount];
  int64_t found = 0;  // pairs kept when the run stopped
  bool used_index = false;
  // The most estimated nanoseconds of work any one piece did: what the
  // calling thread may do between two polls.
  double longest_piece_ns = 0;
};

// The estimated nanoseconds of a join on one thread, and whether kAuto
// would use the index.
double join_cost(const JoinSpec& spec, bool* use_index);

// Throws std::bad_alloc; never throws otherwise. A run stopped (by poll or
// max_pairs) leaves `out.pairs` incomplete.
Status join(const JoinSpec& spec, const Poller& poll, JoinResult& out);

// Component labels of x under the join's pairs (y must be null): label[i]
// is the smallest position connected to i. Pairs are never all held. With
// a dct limit alone, those between equal codes are never looked at (a
// group of g copies costs about g log g, not g^2 / 2): the labels are then
// those of enough of the rows' pairs (each copy with the next copy, one
// pair per two near codes) that labels of row ranges covering every row,
// merged by union_labels, are those of all pairs. `info` (when given)
// counts in `found` the pairs merged through the join.
Status components(const JoinSpec& spec, const Poller& poll, std::vector<int32_t>& label,
                  JoinResult* info = nullptr);

// Merges labels: label[i] becomes the smallest position connected to i
// through the edges (i, label[i]) already there and (from[e], to[e]).
void union_labels(std::vector<int32_t>& label, const int32_t* from, const int32_t* to,
                  int64_t edges);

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
  const DctIndex* y_index = nullptr;  // as JoinSpec's (used when by is dct)
  const View* xs = nullptr;           // as JoinSpec's; a removed row's
  const View* ys = nullptr;           // neighbours are written as -1
};

// Neighbours per row: min(k, live members of y, or of x less one).
int64_t knn_width(const KnnSpec& spec);
double knn_cost(const KnnSpec& spec, bool* use_index);

// Writes, for row r (from row_from) and rank t (from 0), the neighbour's
// position to j[r * width + t] and its value to value[...].
Status knn(const KnnSpec& spec, const Poller& poll, int32_t* j, double* value);

// Measure m of every pair (x[i[p] - base], y[j[p] - base]) (y null: x)
// into out[p], p in [0, n).
Status pair_values(const PackedSet& x, const PackedSet* y, const int32_t* i, const int32_t* j,
                   int base, int64_t n, int m, double* out, int threads, const Poller& poll);
// The same over views (positions of the views).
Status pair_values(const View& x, const View* y, const int32_t* i, const int32_t* j, int base,
                   int64_t n, int m, double* out, int threads, const Poller& poll);

}  // namespace search
}  // namespace ferrolune

#endif
