// What the search's files share (join.cpp, knn.cpp, components.cpp,
// cost.cpp, values.cpp): the order in which limits are tried, the cost of
// one pair, the pool runner, and the pieces of work that stop when their
// budget is spent. Not part of the search's interface. Plain C++.
#ifndef FERROLUNE_CORE_SEARCH_INTERNAL_H
#define FERROLUNE_CORE_SEARCH_INTERNAL_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "core/descriptors.h"
#include "core/fork_join.h"
#include "core/packed_set.h"
#include "core/search/dct_index.h"
#include "core/search/search.h"

namespace ferrolune {
namespace search {
namespace detail {

// About this many nanoseconds of work per piece: small enough that the
// calling thread, which polls between its pieces, answers an interrupt well
// within 20 ms at any thread count, large enough that handing pieces out
// costs nothing.
constexpr double kPieceNs = 2e6;
constexpr int64_t kTile = 2048;  // targets measured at once by the first limit

// A worker thread is started for about this many nanoseconds of estimated
// work or more: starting one costs tens of microseconds (more on a loaded
// machine), so a search estimated below twice this runs on the calling
// thread alone, whatever threads it was given.
constexpr double kThreadNs = 1e5;

// The threads worth giving `cost` estimated nanoseconds of work, at most
// `threads`: one per kThreadNs, at least one.
inline int threads_for(double cost, int threads) {
  if (threads <= 1 || !(cost >= 2 * kThreadNs)) return 1;
  const double worth = std::floor(cost / kThreadNs);
  return worth < static_cast<double>(threads) ? static_cast<int>(worth) : threads;
}

// A parked worker of the pool (run_pooled) is worth waking for about this
// many nanoseconds of estimated work: its wake-up costs microseconds where
// a thread's start costs tens.
constexpr double kPooledThreadNs = 2.5e4;

// The pool's workers worth giving `cost` estimated nanoseconds of work
// (the calling thread counted), at most `threads`: one per
// kPooledThreadNs, none below twice that.
inline int pooled_threads_for(double cost, int threads) {
  if (threads <= 1 || !(cost >= 2 * kPooledThreadNs)) return 1;
  const double worth = std::floor(cost / kPooledThreadNs);
  return worth < static_cast<double>(threads) ? static_cast<int>(worth) : threads;
}

// Runs f(c) for c in [0, n) on threads started for the run, or on the
// pool's parked workers (`pooled`). Returns false when the poll asked to
// stop; rethrows std::bad_alloc from any piece once all have stopped.
template <class F>
bool run_parallel(int64_t n, int threads, F& f, const Poller& poll,
                  std::atomic<bool>* stop = nullptr, bool pooled = false) {
  if (n <= 0) return true;
  std::atomic<bool> failed{false};
  const bool done = (pooled ? run_pooled : run_chunks)(
      n, threads,
      [&](int64_t k) {
        if (failed.load(std::memory_order_relaxed)) return;
        try {
          f(k);
        } catch (...) {
          failed.store(true);
          if (stop) stop->store(true);
        }
      },
      [&poll] { return poll(); }, 20);
  if (failed.load()) throw std::bad_alloc();
  return done;
}

// Union-find whose roots are the smallest member of each component.
struct UnionFind {
  std::vector<int32_t>& parent;
  int32_t find(int32_t a) {
    while (parent[static_cast<size_t>(a)] != a) {
      const int32_t up = parent[static_cast<size_t>(parent[static_cast<size_t>(a)])];
      parent[static_cast<size_t>(a)] = up;
      a = up;
    }
    return a;
  }
  void unite(int32_t a, int32_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (a < b) {
      parent[static_cast<size_t>(b)] = a;
    } else {
      parent[static_cast<size_t>(a)] = b;
    }
  }
  void flatten() {
    for (size_t i = 0; i < parent.size(); ++i) parent[i] = find(static_cast<int32_t>(i));
  }
};

// A candidate of a nearest-member search: its key (the value it is ordered
// by), its position and its value.
struct Cand {
  double key;
  int32_t j;
  double value;
};
inline bool cand_less(const Cand& a, const Cand& b) {
  return a.key < b.key || (a.key == b.key && a.j < b.j);
}

inline double order_key(int by, double v) {
  if (std::isnan(v) || (by == kMw && v < 0)) return std::numeric_limits<double>::infinity();
  return v;
}

// Keeps the `width` smallest candidates (by key, then position).
struct TopK {
  std::vector<Cand> heap;
  size_t width = 0;
  void offer(const Cand& c) {
    if (heap.size() < width) {
      heap.push_back(c);
      std::push_heap(heap.begin(), heap.end(), cand_less);
    } else if (width > 0 && cand_less(c, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), cand_less);
      heap.back() = c;
      std::push_heap(heap.begin(), heap.end(), cand_less);
    }
  }
  void finish() { std::sort_heap(heap.begin(), heap.end(), cand_less); }
};

// Pieces of work made as they are needed and worked in rounds: each round
// takes the pieces left unfinished by the last and fresh ones from
// fresh(piece) (false when none are left) up to `want`, calls split(pieces)
// once nothing fresh is left (to share the last of the work), and runs
// step(piece) for each on the pool. A step works until its piece's budget
// (piece.work, estimated ns) is spent and returns whether the piece is
// finished. Between rounds the calling thread polls when 20 ms have passed
// since it last did (the pool polls within a round). `stop` set by a step
// ends the run as kTooMany; *longest gets the most work of any one step.
template <class Piece, class Fresh, class Split, class Step>
Status run_rounds(int threads, size_t want, const Poller& poll, std::atomic<bool>& stop,
                  Fresh&& fresh, Split&& split, Step&& step, double* longest) {
  using Clock = std::chrono::steady_clock;
  auto last_poll = Clock::now();
  std::vector<Piece> pieces, left;
  bool more = true;
  while (true) {
    while (more && pieces.size() < want) {
      Piece p;
      more = fresh(p);
      if (more) pieces.push_back(p);
    }
    if (pieces.empty()) return Status::kDone;
    if (!more) split(pieces);
    std::vector<char> done(pieces.size(), 0);
    auto one = [&](int64_t c) {
      Piece& p = pieces[static_cast<size_t>(c)];
      p.work = 0;
      done[static_cast<size_t>(c)] = step(p) ? 1 : 0;
    };
    if (!run_parallel(static_cast<int64_t>(pieces.size()), threads, one, poll, &stop))
      return Status::kInterrupted;
    if (stop.load()) return Status::kTooMany;
    left.clear();
    for (size_t c = 0; c < pieces.size(); ++c) {
      *longest = std::max(*longest, pieces[c].work);
      if (!done[c]) left.push_back(pieces[c]);
    }
    pieces.swap(left);
    const auto now = Clock::now();
    if (now - last_poll >= std::chrono::milliseconds(20)) {
      last_poll = now;
      if (poll()) return Status::kInterrupted;
    }
  }
}

// The limits of a search in the order they are tried (kByCost).
struct LimitOrder {
  int m[kMeasureCount];
  double limit[kMeasureCount];
  int n = 0;

  explicit LimitOrder(const Limits& l) {
    for (int c : kByCost) {
      if (l.has[c]) {
        m[n] = c;
        limit[n] = l.value[c];
        ++n;
      }
    }
  }
  bool dct_only() const { return n == 1 && m[0] == kDct; }
};

// The sides of a search as views: those the JoinSpec gives, or views of its
// sets (the targets' index being y_index). `t` is y, or x when y is null.
struct Sides {
  View own_x, own_y;
  const View* x = nullptr;
  const View* t = nullptr;
  bool self = false;

  template <class Spec>
  explicit Sides(const Spec& s) {
    self = s.ys == nullptr && s.y == nullptr;
    if (s.xs != nullptr) {
      x = s.xs;
    } else {
      own_x = View(*s.x, self ? s.y_index : nullptr);
      x = &own_x;
    }
    if (self) {
      t = x;
    } else if (s.ys != nullptr) {
      t = s.ys;
    } else {
      own_y = View(*s.y, s.y_index);
      t = &own_y;
    }
  }
  Sides(const Sides&) = delete;
  Sides& operator=(const Sides&) = delete;
};

// Estimated nanoseconds of measure m on one pair of the targets, from
// their mean lengths; and on the pair (q[i], t[j]) itself, from its lengths
// (the work a piece counts as it goes).
double pair_cost(int m, const View& t);
double pair_work(int m, const PackedSet& q, int64_t i, const PackedSet& t, int64_t j);

// Whether the pair meets every limit of `order` from the `from`-th on;
// adds the estimated nanoseconds of what it computed to *work. With
// `values`, the value of the c-th limit's measure goes to values[c].
bool meets_rest(const LimitOrder& order, int from, const PackedSet& q, int64_t i,
                const PackedSet& t, int64_t j, double* work, double* values = nullptr);

// Pairs found, and with `per` > 0 the values of the limits' measures of
// each (per of them a pair, in the order the limits are tried).
struct Found {
  std::vector<Pair> pairs;
  std::vector<double> values;
  int per = 0;

  size_t size() const { return pairs.size(); }
  bool empty() const { return pairs.empty(); }
  void clear() {
    pairs.clear();
    values.clear();
  }
  // A pair and (per > 0) its values v[0 .. per).
  void add(int64_t i, int64_t j, const double* v) {
    pairs.push_back(Pair{static_cast<int32_t>(i), static_cast<int32_t>(j)});
    if (per > 0) values.insert(values.end(), v, v + per);
  }
};

// Measure m of (q[i], t[j]) for j in [j0, j1) into out[0 .. j1 - j0).
void measure_tile(int m, const PackedSet& q, int64_t i, const PackedSet& t, int64_t j0, int64_t j1,
                  double* out);

// The dct values of a set, as numbers.
std::vector<uint64_t> codes_of(const PackedSet& s);

// A view whose pieces read the byte columns of the measures asked through
// offsets: a piece without them (lengths and marks, as a segment file keeps
// them, reach member i by adding up to 63 lengths) is read from a copy of
// its set with offsets made here. For searches that read those columns at
// scattered members many times. `reads`: how many such reads are expected
// (-1: not known, many); fewer than a tenth of v's members cost less
// through the marks than making the offsets of every member, and a copy of
// v itself is returned. Throws std::bad_alloc.
class WithOffsets {
 public:
  const View& of(const View& v, const bool measures[kMeasureCount], double reads = -1);

 private:
  View view_;
  std::vector<std::unique_ptr<PackedSet>> sets_;
  std::vector<std::vector<int64_t>> offsets_;
};

// Whether every piece of v has an index of its own.
bool all_indexed(const View& v);

// Indexes over the pieces of a view: each piece's own, or one built here
// (on the pool) for a piece without. part(p) is piece p's.
class PieceIndexes {
 public:
  // Builds what is missing with `blocks` blocks. False when the poll
  // stopped it. Throws std::bad_alloc.
  bool prepare(const View& v, int blocks, int threads, const Poller& poll);
  const DctIndex& part(int p) const { return *parts_[static_cast<size_t>(p)]; }

 private:
  std::vector<const DctIndex*> parts_;
  std::vector<std::vector<uint64_t>> codes_;
  std::vector<std::unique_ptr<DctIndex>> own_;
};

// The code differences of a sample of a search's pairs (up to 128 of its
// rows, spread over them, against 256 targets spread over the targets):
// what the cost model knows of the data beyond its size.
class CodeSample {
 public:
  CodeSample(int64_t row_from, int64_t row_to, const Sides& sides);
  // The share of the pairs within r bits.
  double near_share(int r) const;
  // The buckets' members an index of m blocks reads per pair for a query
  // of radius r: a pair is read once in every block where it is within
  // the block's radius. Random codes read sum(ball(w, s) / 2^w) of the
  // blocks; biased or clustered codes more.
  double reads(int r, int m) const;

 private:
  std::vector<uint64_t> diff_;
  // reads(memo_r_, m) for each m, -1 until computed.
  mutable int memo_r_ = -1;
  mutable double memo_[kMaxBlocks + 1];
};

// How a join is run, and what it is estimated to cost.
struct JoinPlan {
  bool index = false;
  bool prebuilt = false;   // JoinSpec::y_index is used
  bool by_blocks = false;  // a whole self-join one block at a time
  int blocks = 4;
  int radius = -1;
  double cost = 0;       // estimated ns on one thread
  double scan_cost = 0;  // of every pair through the limits
};
JoinPlan plan_join(const JoinSpec& s, const Sides& sides);
// The join's pairs expected to meet its first limit when that is dct
// (from a sample of the pairs), -1 otherwise.
double first_limit_pairs(const JoinSpec& s, const Sides& sides);

// How a nearest-member search is run.
struct KnnPlan {
  bool index = false;
  bool prebuilt = false;
  int blocks = 4;
  double cost = 0;
};
KnnPlan plan_knn(const KnnSpec& s, const Sides& sides);
// The radius within which `width` of n random codes are expected.
int expected_radius(int64_t n, int64_t width);

// The pairs of a join as they are found: a piece hands over what it found
// (in its own order, `slot` naming its place in the result) and learns
// whether to go on. Called from several threads at once, never twice at
// once for one slot.
class PairSink {
 public:
  virtual ~PairSink() = default;
  // Takes the pairs (leaving `found` empty); false to stop the run.
  virtual bool take(int64_t slot, Found& found) = 0;
  // A new slot, ordered after the earlier ones by (i, j) of its first pair
  // (between pieces, on one thread).
  virtual int64_t open_slot(int64_t first_i, int64_t first_j) = 0;
};

// The join's pairs into a sink; the result's used_index, found and
// longest_piece_ns are set. What the sink refused ends the run as kTooMany.
// *ordered (when given) is set to whether the pairs reached the sink in
// slots ordered as open_slot says (false: in no order).
Status run_join(const JoinSpec& spec, const Poller& poll, PairSink& sink, JoinResult& info,
                bool* ordered = nullptr);

// A self-join over every row through the index one block at a time (see
// self_join.cpp): whether the plan takes it, and the run. Pairs reach the
// sink in no order (slot 0).
struct BlockPlan {
  bool use = false;
  int blocks = 0;
  double cost = 0;
};
// `forced`: the block count asked for (0 chooses).
BlockPlan plan_blocks(int64_t n, int r, int forced);
Status run_block_join(const JoinSpec& spec, const View& x, const BlockPlan& plan,
                      const Poller& poll, PairSink& sink, JoinResult& info);

}  // namespace detail
}  // namespace search
}  // namespace ferrolune

#endif
