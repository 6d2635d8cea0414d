// Every floating-point value here comes from measures.cpp or the fast loops
// of pairs.cpp; nothing is summed here.
#include "core/search/search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>

#include "core/hexhash.h"
#include "core/kernels/kernels.h"
#include "core/measures.h"
#include "core/pairs.h"
#include "core/search/dct_index.h"
#include "core/thread_pool.h"

namespace ferrolune {
namespace search {

namespace {

#ifdef FERROLUNE_X86_KERNELS
// The processor's bit count, for the functions compiled for it below.
struct HardPop {
  // Only the functions marked target("popcnt") may reach this: inlined there the builtin becomes
  // the processor's instruction, which a processor without it cannot run. The callers therefore
  // test hardware_bit_count first.
  static int pop(uint64_t v) { return __builtin_popcountll(v); }
};
#endif

// About this many nanoseconds of work per piece: small enough to answer an
// interrupt within a few milliseconds at any thread count, large enough
// that handing pieces out costs nothing.
constexpr double kPieceNs = 2e6;
// Also the length of the stack buffers in the scans, so a tile handed to measure_tile() with such
// a buffer must not be longer than this.
constexpr int64_t kTile = 2048;  // targets per tile of a scan

// A stored dct value: 8 bytes, least significant first.
inline uint64_t load_le64(const unsigned char* p) {
  // Built up by shifts, so the value does not depend on the byte order of the machine or on the
  // alignment of p.
  return static_cast<uint64_t>(p[0]) | static_cast<uint64_t>(p[1]) << 8 |
         static_cast<uint64_t>(p[2]) << 16 | static_cast<uint64_t>(p[3]) << 24 |
         static_cast<uint64_t>(p[4]) << 32 | static_cast<uint64_t>(p[5]) << 40 |
         static_cast<uint64_t>(p[6]) << 48 | static_cast<uint64_t>(p[7]) << 56;
}

// Runs f(c) for c in [0, n) on the pool. Returns false when the poll asked
// to stop; rethrows std::bad_alloc from any piece once all have stopped.
template <class F>
bool run_parallel(int64_t n, int threads, F& f, const Poller& poll,
                  std::atomic<bool>* stop = nullptr) {
  // No pieces counts as finished, so callers may pass a count that came out as zero.
  if (n <= 0) return true;
  std::atomic<bool> failed{false};
  const bool done = run_chunks(
      n, threads,
      [&](int64_t k) {
        // After a failure the pieces still to come return at once; they are handed out but do no
        // work.
        if (failed.load(std::memory_order_relaxed)) return;
        try {
          f(k);
        } catch (...) {
          // Whatever was thrown is held back here and only noted. The optional stop flag lets
          // pieces that are already running, and that look at it, end early too.
          failed.store(true);
          if (stop) stop->store(true);
        }
      },
      [&poll] { return poll(); });
  // Tested before `done` is returned, so a failure wins over an interrupt. The throw happens here,
  // after run_chunks() has come back, and is a bad_alloc whatever the piece threw.
  if (failed.load()) throw std::bad_alloc();
  return done;
}

// Average bytes per member, from the distance between the first start and the end of the last
// member. An empty or unreadable column gives 0, which leaves pair_cost() with its fixed part
// alone.
double mean_length(const ByteColumn& c, int64_t n) {
  if (n <= 0 || !c.readable()) return 0;
  return static_cast<double>(c.start(n) - c.start(0)) / static_cast<double>(n);
}

// Estimated nanoseconds of measure m on one pair of the target set.
double pair_cost(int m, const PackedSet& t) {
  // The estimates decide both the plan and the size of the pieces, never a result. The default is
  // rd, whose cost grows with the square of the length: a mean of 40 bytes gives 20 + 0.5 * 1600 =
  // 820 ns, against 0.4 ns for dct.
  switch (m) {
    case kDct:
      return 0.4;
    case kMw:
      return 1.5 + 0.06 * mean_length(t.mw, t.n);
    case kHstrada:
      return 1.5 + 0.1 * mean_length(t.hstrada, t.n);
    default: {
      const double len = mean_length(t.rd, t.n);
      return 20.0 + 0.5 * len * len;
    }
  }
}

// Measure m of (q[i], t[j]) for j in [j0, j1) into out[0 .. j1 - j0).
void measure_tile(int m, const PackedSet& q, int64_t i, const PackedSet& t, int64_t j0, int64_t j1,
                  double* out) {
  // out is indexed from the start of the tile, not by target: the value of target j lies at out[j
  // - j0]. The default case serves both rd and hstrada.
  switch (m) {
    case kDct:
      kernels::active_kernels().dct_loop(q.dct_value(i), t.dct, j0, j1, out, 1);
      return;
    case kMw:
      kernels::active_kernels().mw_loop(q.mw.at(i), q.mw.length(i), t.mw, j0, j1, out, 1);
      return;
    default: {
      // As measure_value(), the targets' bytes taken one after the other.
      const ByteColumn& qc = m == kRd ? q.rd : q.hstrada;
      const ByteColumn& tc = m == kRd ? t.rd : t.hstrada;
      const unsigned char* a = qc.at(i);
      const int a_len = qc.length(i);
      // The query's bytes and length are fetched once outside the loop; only the target changes
      // from call to call.
      for_each_member(tc, j0, j1, [&](int64_t j, const unsigned char* b, int b_len) {
        out[j - j0] = m == kRd ? rd_distance(a, a_len, b, b_len)
                               : static_cast<double>(hstrada_distance(a, a_len, b, b_len));
      });
    }
  }
}

std::vector<uint64_t> codes_of(const PackedSet& s) {
  std::vector<uint64_t> codes(static_cast<size_t>(s.n));
  for (int64_t i = 0; i < s.n; ++i) codes[static_cast<size_t>(i)] = s.dct_value(i);
  return codes;
}

// prepare() has to come first, since it fixes the number of blocks that the loop below it runs
// over. It is given a bare pointer into `codes`, which both runners keep in a member beside their
// index.
void build_index(DctIndex& index, const std::vector<uint64_t>& codes, int blocks, int threads,
                 const Poller& poll) {
  index.prepare(codes.data(), static_cast<int64_t>(codes.size()), blocks);
  auto work = [&](int64_t k) { index.build_block(static_cast<int>(k)); };
  run_parallel(index.blocks(), threads, work, poll);
}

// The limits of a join in the order they are tried.
struct Cascade {
  // m and limit are parallel arrays of which only the first n entries are set. The order is that
  // of kCascade, with the measures that have no limit left out.
  int m[kMeasureCount];
  double limit[kMeasureCount];
  int n = 0;

  explicit Cascade(const Limits& l) {
    for (int c : kCascade) {
      if (l.has[c]) {
        m[n] = c;
        limit[n] = l.value[c];
        ++n;
      }
    }
  }
  // Whether the pair meets every limit from the `from`-th on.
  bool rest(int from, const PackedSet& q, int64_t i, const PackedSet& t, int64_t j) const {
    // Ends at the first limit that fails, so the later measures are not computed for that pair.
    // With from == n there is nothing left to meet and the answer is true.
    for (int c = from; c < n; ++c) {
      if (!within(measure_value(m[c], q, i, t, j), limit[c])) return false;
    }
    return true;
  }
};

struct Plan {
  bool index = false;
  int blocks = 4;
  int radius = -1;
  double cost = 0;       // estimated ns on one thread
  double scan_cost = 0;  // of the first limit over every pair
};

// Number of pairs the join has to look at. Against itself, row i has n - 1 - i partners: for n = 5
// and rows 1 to 2 (row_to = 3) this gives 2 * 4 - (1 + 3 - 1) * 2 / 2 = 5, which is 3 + 2. The
// halving is exact, because rows and row_from + row_to - 1 are never both odd.
int64_t join_pairs(const JoinSpec& s) {
  const int64_t rows = s.row_to - s.row_from;
  if (s.y) return rows * s.y->n;
  // Rows i in [from, to) of x, each with n - 1 - i pairs.
  const int64_t n = s.x->n;
  return rows * (n - 1) - (s.row_from + s.row_to - 1) * rows / 2;
}

// Chooses between scan and index by estimated time. The scan is the starting answer; the index
// needs a dct limit and a method other than kScan, and is then taken when it is asked for or when
// building it and querying every row costs less than the scan. Only the first limit is priced, as
// the later ones are measured on survivors under either plan.
Plan plan_join(const JoinSpec& s) {
  Plan p;
  const PackedSet& t = s.y ? *s.y : *s.x;
  const Cascade cascade(s.limits);
  const int64_t rows = s.row_to - s.row_from;
  if (cascade.n == 0 || rows <= 0) return p;
  const double pairs = static_cast<double>(join_pairs(s));
  p.scan_cost = pairs * pair_cost(cascade.m[0], t);
  p.cost = p.scan_cost;
  if (!s.limits.has[kDct] || s.method == Method::kScan) return p;
  p.radius = dct_radius(s.limits.value[kDct]);
  double cost = 0;
  // A block count given by the caller is capped at kMaxBlocks; zero or less means the index picks
  // one for this radius and number of rows.
  p.blocks = s.blocks > 0 ? std::min(s.blocks, kMaxBlocks)
                          : DctIndex::best_blocks(t.n, p.radius, rows, &cost);
  cost = DctIndex::build_cost(t.n, p.blocks) +
         static_cast<double>(rows) * DctIndex::query_cost(t.n, p.radius, p.blocks);
  if (s.method == Method::kIndex || cost < p.scan_cost) {
    p.index = true;
    p.cost = cost;
  }
  return p;
}

bool pair_less(const Pair& a, const Pair& b) { return a.i < b.i || (a.i == b.i && a.j < b.j); }

// Union-find whose roots are the smallest member of each component.
struct UnionFind {
  // Refers to the caller's vector, which thus serves as parent table during the work and as the
  // labels after flatten(). An entry equal to its own position marks a root.
  std::vector<int32_t>& parent;
  int32_t find(int32_t a) {
    // Each step points the node at its grandparent and moves there, so paths shorten as they are
    // walked. With the chain 3 -> 2 -> 1 -> 0, find(3) sets parent[3] = 1 and then parent[1] = 0.
    // Because it writes, even a lookup must not run beside another thread's.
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
    // The smaller root always becomes the parent. This keeps the root the smallest member, so the
    // final labels do not depend on the order in which pairs arrive from the threads.
    if (a < b) {
      parent[static_cast<size_t>(b)] = a;
    } else {
      parent[static_cast<size_t>(a)] = b;
    }
  }
  void flatten() {
    // Afterwards each entry holds its root directly, which turns the parent table into component
    // labels.
    for (size_t i = 0; i < parent.size(); ++i) parent[i] = find(static_cast<int32_t>(i));
  }
};

// The pairs a join keeps, piece by piece.
class JoinRunner {
 public:
  JoinRunner(const JoinSpec& s, const Poller& poll)
      : s_(s), poll_(poll), q_(*s.x), t_(s.y ? *s.y : *s.x), self_(s.y == nullptr), cascade_(s.limits) {
    found_.store(0);
    stop_.store(false);
  }

  // When `sink` is given, pairs go there in batches (under a lock) and are
  // not kept.
  Status run(JoinResult* out, UnionFind* sink) {
    // With a sink the pairs are only united: nothing is counted in found_ and max_pairs is not
    // applied. Without one they stay in kept_ until gather() puts them in order.
    sink_ = sink;
    const int64_t rows = s_.row_to - s_.row_from;
    if (cascade_.n == 0 || rows <= 0 || t_.n == 0) return Status::kDone;
    const Plan plan = plan_join(s_);
    if (out) out->used_index = plan.index;
    if (plan.index) {
      radius_ = plan.radius;
      // A negative radius comes from a limit that no bit count can meet, so the join is done with
      // no pairs before an index is built.
      if (radius_ < 0) return Status::kDone;
      codes_ = codes_of(t_);
      build_index(index_, codes_, plan.blocks, s_.threads, poll_);
      // Giving up on the index row by row is allowed only when the method was left open; an index
      // asked for outright is used for every row.
      auto_fallback_ = s_.method == Method::kAuto;
      const double per_query = DctIndex::query_cost(t_.n, radius_, plan.blocks) + 50.0;
      const int64_t per_piece = std::max<int64_t>(1, static_cast<int64_t>(kPieceNs / per_query));
      for (int64_t i = s_.row_from; i < s_.row_to; i += per_piece)
        tiles_.push_back(Tile{i, std::min(i + per_piece, s_.row_to), 0, 0, 0});
    } else {
      const double cost = pair_cost(cascade_.m[0], t_);
      // Shapes a tile to hold about one piece of work. For dct at 0.4 ns that is 5,000,000 pairs:
      // with 2048 or more targets it is 2048 columns by 2441 rows. For a dear measure both shrink,
      // but never below one.
      const int64_t pairs = std::max<int64_t>(1, static_cast<int64_t>(kPieceNs / cost));
      const int64_t cols = std::min<int64_t>(std::min(kTile, pairs), t_.n);
      const int64_t rows_per = std::max<int64_t>(1, pairs / cols);
      int64_t block = 0;
      for (int64_t i0 = s_.row_from; i0 < s_.row_to; i0 += rows_per, ++block) {
        const int64_t i1 = std::min(i0 + rows_per, s_.row_to);
        // In a self join the columns start just right of the block's first row. Later rows of the
        // block still reach below their own diagonal, which run_tile() cuts off row by row.
        const int64_t j_from = self_ ? i0 + 1 : 0;
        for (int64_t j0 = j_from; j0 < t_.n; j0 += cols)
          tiles_.push_back(Tile{i0, i1, j0, std::min(j0 + cols, t_.n), block});
      }
      scan_tiles_ = true;
    }
    // One vector per tile, sized before the workers start: each piece appends only to its own, so
    // no lock is needed, and the outer vector does not move while they run.
    kept_.resize(tiles_.size());
    auto work = [&](int64_t c) { run_tile(c); };
    const bool done = run_parallel(static_cast<int64_t>(tiles_.size()), s_.threads, work, poll_, &stop_);
    if (out) out->found = found_.load();
    if (!done) return Status::kInterrupted;
    // Running over max_pairs raises stop_ but does not count as an interrupt: the remaining tiles
    // return at once and run_parallel() still reports true. The flag has to be tested here, or a
    // cut-off result would be gathered as complete.
    if (too_many_.load()) return Status::kTooMany;
    if (out) gather(*out);
    return Status::kDone;
  }

 private:
  // Rows [i0, i1) by targets [j0, j1). The index plan leaves j0, j1 and block at 0, as its rows go
  // over all targets; in a scan, `block` numbers the group of rows, shared by the tiles that lie
  // side by side.
  struct Tile {
    int64_t i0, i1, j0, j1, block;
  };

  void run_tile(int64_t c) {
    if (stop_.load(std::memory_order_relaxed)) return;
    const Tile& tile = tiles_[static_cast<size_t>(c)];
    std::vector<Pair>& kept = kept_[static_cast<size_t>(c)];
    std::vector<int32_t> row;
    for (int64_t i = tile.i0; i < tile.i1; ++i) {
      if (stop_.load(std::memory_order_relaxed)) return;
      const size_t before = kept.size();
      if (scan_tiles_) {
        // The max() keeps a self join to pairs with i < j, so no member meets itself and no pair
        // comes twice. Where the tile ends at or before the row's start the range is empty and the
        // scan does nothing.
        scan_row(i, std::max(tile.j0, self_ ? i + 1 : 0), tile.j1, kept);
      } else {
        index_row(i, row, kept);
      }
      count(kept, before);
    }
    // Hands over what is left below the batch size of count(); without this the last pairs of a
    // tile would never be united.
    if (sink_) flush(kept);
  }

  void count(std::vector<Pair>& kept, size_t before) {
    const int64_t added = static_cast<int64_t>(kept.size() - before);
    if (sink_) {
      // Batches keep the lock from being taken for every row and also bound the memory a tile
      // holds. The test comes after whole rows, so a batch can be larger than 65536.
      if (kept.size() >= 65536) flush(kept);
      return;
    }
    if (added == 0) return;
    // fetch_add() returns the count before the addition, hence the second `+ added`. Exactly
    // max_pairs pairs are still allowed; the first one beyond that stops the join.
    const int64_t total = found_.fetch_add(added) + added;
    if (total > s_.max_pairs) {
      too_many_.store(true);
      stop_.store(true);
    }
  }

  void flush(std::vector<Pair>& kept) {
    // unite() and the find() inside it both write the shared parent table, so the whole batch is
    // merged under the lock.
    std::lock_guard<std::mutex> lock(sink_mutex_);
    for (const Pair& p : kept) sink_->unite(p.i, p.j);
    kept.clear();
  }

  // Targets [j0, j1) of row i, tile by tile: the first limit's measure over
  // the tile, the others pair by pair on what passes. A dct limit first is
  // met by whole bit counts up to the radius (the same pairs: a count d is
  // within the limit exactly when d <= floor(limit)).
  void scan_row(int64_t i, int64_t j0, int64_t j1, std::vector<Pair>& kept) const {
    if (cascade_.m[0] == kDct) {
#ifdef FERROLUNE_X86_KERNELS
      if (kernels::active_kernels().hardware_bit_count) return scan_row_dct_hw(i, j0, j1, kept);
#endif
      return scan_row_dct<PortablePop>(i, j0, j1, kept);
    }
    scan_row_tiles(i, j0, j1, kept);
  }

#ifdef FERROLUNE_X86_KERNELS
  __attribute__((target("popcnt"))) void scan_row_dct_hw(int64_t i, int64_t j0, int64_t j1,
                                                        std::vector<Pair>& kept) const {
    scan_row_dct<HardPop>(i, j0, j1, kept);
  }
#endif

  template <class Pop>
  __attribute__((always_inline)) inline void scan_row_dct(int64_t i, int64_t j0, int64_t j1,
                                                          std::vector<Pair>& kept) const {
    // The whole-number radius allows an integer comparison per target: a limit of 10.7 gives 10,
    // so a count of 10 passes and 11 does not.
    const int r = dct_radius(cascade_.limit[0]);
    if (r < 0) return;
    const uint64_t q = q_.dct_value(i);
    const unsigned char* codes = t_.dct;
    for (int64_t j = j0; j < j1; ++j) {
      // The codes lie packed at 8 bytes each, and the bits set in the xor are those in which the
      // two differ. Most of the work is this one line, so the other limits wait until it has
      // passed.
      if (Pop::pop(q ^ load_le64(codes + 8 * j)) > r) continue;
      if (cascade_.n > 1 && !cascade_.rest(1, q_, i, t_, j)) continue;
      kept.push_back(Pair{static_cast<int32_t>(i), static_cast<int32_t>(j)});
    }
  }

  void scan_row_tiles(int64_t i, int64_t j0, int64_t j1, std::vector<Pair>& kept) const {
    double buf[kTile];
    for (int64_t a = j0; a < j1; a += kTile) {
      const int64_t b = std::min(a + kTile, j1);
      measure_tile(cascade_.m[0], q_, i, t_, a, b, buf);
      for (int64_t j = a; j < b; ++j) {
        if (!within(buf[j - a], cascade_.limit[0])) continue;
        if (cascade_.n > 1 && !cascade_.rest(1, q_, i, t_, j)) continue;
        kept.push_back(Pair{static_cast<int32_t>(i), static_cast<int32_t>(j)});
      }
    }
  }

  void index_row(int64_t i, std::vector<int32_t>& row, std::vector<Pair>& kept) const {
#ifdef FERROLUNE_X86_KERNELS
    if (kernels::active_kernels().hardware_bit_count) return index_row_hw(i, row, kept);
#endif
    index_row_with<PortablePop>(i, row, kept);
  }

#ifdef FERROLUNE_X86_KERNELS
  __attribute__((target("popcnt"))) void index_row_hw(int64_t i, std::vector<int32_t>& row,
                                                      std::vector<Pair>& kept) const {
    index_row_with<HardPop>(i, row, kept);
  }
#endif

  template <class Pop>
  __attribute__((always_inline)) inline void index_row_with(int64_t i, std::vector<int32_t>& row,
                                                            std::vector<Pair>& kept) const {
    row.clear();
    // Under kAuto a query may spend about a quarter of the targets before it is given up: for
    // 10,000 targets that is 2564 units. Otherwise -1 is passed in place of a budget.
    const int64_t budget = auto_fallback_ ? t_.n / 4 + 64 : -1;
    int64_t work = 0;
    const int rest_from = 1;  // dct is the first of the cascade
    const bool complete = index_.template range<Pop>(
        q_.dct_value(i), radius_,
        [&](int64_t j, int) {
          if (self_ && j <= i) return;
          if (cascade_.n > rest_from && !cascade_.rest(rest_from, q_, i, t_, j)) return;
          row.push_back(static_cast<int32_t>(j));
        },
        budget, work);
    if (!complete) {
      // Too many candidates for the index to pay: the plain scan instead.
      scan_row(i, self_ ? i + 1 : 0, t_.n, kept);
      return;
    }
    // gather() does not sort the index plan's pieces, so the order by j within a row has to be
    // made here.
    std::sort(row.begin(), row.end());
    for (int32_t j : row) kept.push_back(Pair{static_cast<int32_t>(i), j});
  }

  // The pieces' pairs in order: tiles of one row block are merged, sorted
  // by i then j.
  void gather(JoinResult& out) {
    size_t total = 0;
    for (const auto& k : kept_) total += k.size();
    out.pairs.clear();
    out.pairs.reserve(total);
    size_t t = 0;
    while (t < tiles_.size()) {
      // [t, u) is the run of tiles with the same rows. The index plan has one tile per group of
      // rows, so there each run is a single tile.
      size_t u = t + 1;
      while (scan_tiles_ && u < tiles_.size() && tiles_[u].block == tiles_[t].block) ++u;
      const size_t start = out.pairs.size();
      for (size_t v = t; v < u; ++v) {
        out.pairs.insert(out.pairs.end(), kept_[v].begin(), kept_[v].end());
        // Swapping with an empty vector frees the tile's memory at once, so that the pairs are not
        // all held twice by the end.
        std::vector<Pair>().swap(kept_[v]);
      }
      // Tiles side by side repeat the same rows: (0, 5), (1, 7) from the first may be followed by
      // (0, 3000) from the second. Only such a run needs sorting; a single tile is already in
      // order, and the runs follow each other by row.
      if (u - t > 1) std::sort(out.pairs.begin() + static_cast<std::ptrdiff_t>(start), out.pairs.end(), pair_less);
      t = u;
    }
  }

  const JoinSpec& s_;
  const Poller& poll_;
  const PackedSet& q_;
  const PackedSet& t_;
  const bool self_;
  const Cascade cascade_;
  int radius_ = -1;
  bool auto_fallback_ = false;
  bool scan_tiles_ = false;
  std::vector<uint64_t> codes_;
  DctIndex index_;
  std::vector<Tile> tiles_;
  std::vector<std::vector<Pair>> kept_;
  std::atomic<int64_t> found_;
  std::atomic<bool> stop_;
  std::atomic<bool> too_many_{false};
  UnionFind* sink_ = nullptr;
  std::mutex sink_mutex_;
};

// ---------------------------------------------------------------------------
// Nearest members.

struct Cand {
  // `key` is what candidates are ranked by, `value` what is reported. They differ where
  // order_key() replaces a value by infinity.
  double key;
  int32_t j;
  double value;
};
// Equal keys are settled by the lower position. That makes the order total over distinct targets,
// so the answer is the same however the targets were cut into parts.
inline bool cand_less(const Cand& a, const Cand& b) { return a.key < b.key || (a.key == b.key && a.j < b.j); }

inline double order_key(int by, double v) {
  // A NaN compares false with everything and would break the ordering the heap and the sorts rely
  // on. As infinity it ranks last, and so does a negative mw value.
  if (std::isnan(v) || (by == kMw && v < 0)) return std::numeric_limits<double>::infinity();
  return v;
}

// Keeps the `width` smallest candidates (by key, then position).
struct TopK {
  // A max-heap under cand_less: front() is the worst candidate kept, the one a newcomer has to
  // beat. With width 2 and keys 5, 3, 4 the 4 replaces the 5, leaving 3 and 4.
  std::vector<Cand> heap;
  size_t width;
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
  // Leaves the candidates nearest first. The vector is then no longer a heap, so it must be
  // cleared before the next offer().
  void finish() { std::sort_heap(heap.begin(), heap.end(), cand_less); }
};

// Finds the width_ nearest targets of each row and writes them straight into the caller's arrays.
// Pieces write to separate rows or separate entries of partial_, so they share no lock. When the
// targets are cut into parts, a second parallel pass merges the parts' answers, and it may start
// only after all pieces are done.
class KnnRunner {
 public:
  KnnRunner(const KnnSpec& s, const Poller& poll, int32_t* j, double* value)
      : s_(s), poll_(poll), q_(*s.x), t_(s.y ? *s.y : *s.x), self_(s.y == nullptr), out_j_(j),
        out_value_(value) {}

  Status run() {
    width_ = knn_width(s_);
    const int64_t rows = s_.row_to - s_.row_from;
    if (width_ <= 0 || rows <= 0) return Status::kDone;
    bool use_index = false;
    int blocks = 0;
    plan(&use_index, &blocks);
    int64_t pieces = 0;
    if (use_index) {
      codes_ = codes_of(t_);
      build_index(index_, codes_, blocks, s_.threads, poll_);
      auto_fallback_ = s_.method == Method::kAuto;
      per_piece_rows_ = std::max<int64_t>(1, static_cast<int64_t>(kPieceNs / (0.2 * t_.n + 100)));
      // An index query covers all targets at once. One block also means that a row falling back to
      // the scan goes over the full range in run_piece().
      target_blocks_ = 1;
    } else {
      const double per_query = pair_cost(s_.by, t_) * static_cast<double>(t_.n) + 100;
      // Few queries, or queries that each take longer than a piece: the
      // targets are split too (pieces of about kPieceNs, enough of them for
      // every thread), and the partial answers merged. The partial answers
      // are held for every row at once, so they are kept under about 10^7.
      target_blocks_ = 1;
      if (width_ <= 4096) {
        int64_t tb = static_cast<int64_t>(per_query / kPieceNs) + 1;
        // Rounds up to at least four pieces per thread: 3 rows on 8 threads ask for (32 + 2) / 3 =
        // 11 parts, 33 pieces. The two limits that follow may lower this, so that a part has about
        // 1024 targets or more and the partial answers stay bounded.
        if (rows < 4 * s_.threads) tb = std::max<int64_t>(tb, (4 * s_.threads + rows - 1) / rows);
        tb = std::min<int64_t>(tb, std::max<int64_t>(1, t_.n / 1024));
        tb = std::min<int64_t>(tb, std::max<int64_t>(1, 10000000 / (rows * width_)));
        target_blocks_ = std::max<int64_t>(1, tb);
      }
      per_piece_rows_ = std::max<int64_t>(
          1, static_cast<int64_t>(kPieceNs * static_cast<double>(target_blocks_) / per_query));
      if (target_blocks_ > 1) {
        // With the targets cut, a piece is one row by one part, and partial_ gets one entry for
        // each such pair before any worker starts.
        per_piece_rows_ = 1;
        partial_.resize(static_cast<size_t>(rows * target_blocks_));
      }
    }
    use_index_ = use_index;
    const int64_t row_pieces = (rows + per_piece_rows_ - 1) / per_piece_rows_;
    pieces = row_pieces * target_blocks_;
    auto work = [&](int64_t c) { run_piece(c); };
    if (!run_parallel(pieces, s_.threads, work, poll_)) return Status::kInterrupted;
    if (target_blocks_ > 1) {
      auto merge = [&](int64_t r) { merge_row(r); };
      if (!run_parallel(rows, s_.threads, merge, poll_)) return Status::kInterrupted;
    }
    return Status::kDone;
  }

  void plan(bool* use_index, int* blocks) const {
    *use_index = false;
    if (s_.by != kDct || s_.method == Method::kScan || t_.n == 0) return;
    const int r = expected_radius();
    *blocks = s_.blocks > 0 ? std::min(s_.blocks, kMaxBlocks) : DctIndex::best_blocks(t_.n, r, 1, nullptr);
    if (s_.method == Method::kIndex) {
      *use_index = true;
      return;
    }
    double per_query = 0;
    // index_query() starts afresh at each radius, so a query is charged for all radii from 0 up to
    // the expected one, not for the last alone.
    for (int rr = 0; rr <= r; ++rr) per_query += DctIndex::query_cost(t_.n, rr, *blocks);
    const int64_t rows = s_.row_to - s_.row_from;
    const double index_cost = DctIndex::build_cost(t_.n, *blocks) + static_cast<double>(rows) * per_query;
    const double scan_cost = static_cast<double>(rows) * static_cast<double>(t_.n) * 1.0;
    *use_index = index_cost < scan_cost;
  }

  double cost(bool* use_index) const {
    int blocks = 0;
    plan(use_index, &blocks);
    const double rows = static_cast<double>(s_.row_to - s_.row_from);
    if (*use_index) {
      double per_query = 0;
      for (int rr = 0; rr <= expected_radius(); ++rr) per_query += DctIndex::query_cost(t_.n, rr, blocks);
      return DctIndex::build_cost(t_.n, blocks) + rows * per_query;
    }
    return rows * static_cast<double>(t_.n) * (pair_cost(s_.by, t_) + 0.5);
  }

 private:
  // The radius within which `width` random codes are expected.
  int expected_radius() const {
    // `c` runs through the number of codes at exactly r bits from a given one (1, 64, 2016, ...),
    // and `ball` sums them (1, 65, 2081, ...). Dividing by 2^64 gives the share of all codes in
    // the ball, and with n targets the count to expect there.
    double ball = 0, c = 1;
    for (int r = 0; r <= 64; ++r) {
      ball += c;
      c = c * (64 - r) / (r + 1);
      if (static_cast<double>(t_.n) * ball / 18446744073709551616.0 >= static_cast<double>(width_ + 1))
        return r;
    }
    return 64;
  }

  void run_piece(int64_t c) {
    // Pieces are numbered part by part within a group of rows: with 4 parts, piece 10 is row group
    // 2, part 2.
    const int64_t row_piece = c / target_blocks_;
    const int64_t tb = c % target_blocks_;
    const int64_t r0 = s_.row_from + row_piece * per_piece_rows_;
    const int64_t r1 = std::min(r0 + per_piece_rows_, s_.row_to);
    TopK top;
    top.width = static_cast<size_t>(width_);
    std::vector<Cand> found;
    for (int64_t i = r0; i < r1; ++i) {
      top.heap.clear();
      if (use_index_ && index_query(i, found)) {
        write_row(i, found.data());
        continue;
      }
      // Rounded up so the parts cover all targets: 10 targets in 4 parts would give blocks of 3,
      // the last holding only one.
      const int64_t block = (t_.n + target_blocks_ - 1) / target_blocks_;
      const int64_t j0 = tb * block, j1 = std::min(t_.n, j0 + block);
      scan(i, j0, j1, top);
      top.finish();
      if (target_blocks_ > 1) {
        // Each part keeps up to width_ candidates of its own. That is enough, since a target among
        // the nearest overall is also among the nearest of its part.
        partial_[static_cast<size_t>((i - s_.row_from) * target_blocks_ + tb)] = top.heap;
      } else {
        write_row(i, top.heap.data());
      }
    }
  }

  void scan(int64_t i, int64_t j0, int64_t j1, TopK& top) const {
    if (s_.by == kDct) {
#ifdef FERROLUNE_X86_KERNELS
      if (kernels::active_kernels().hardware_bit_count) return scan_dct_hw(i, j0, j1, top);
#endif
      return scan_dct<PortablePop>(i, j0, j1, top);
    }
    scan_tiles(i, j0, j1, top);
  }

#ifdef FERROLUNE_X86_KERNELS
  __attribute__((target("popcnt"))) void scan_dct_hw(int64_t i, int64_t j0, int64_t j1, TopK& top) const {
    scan_dct<HardPop>(i, j0, j1, top);
  }
#endif

  // By dct: whole bit counts, and a member no nearer than the farthest kept
  // is passed over at once (positions only grow, so an equal count loses
  // its tie).
  template <class Pop>
  __attribute__((always_inline)) inline void scan_dct(int64_t i, int64_t j0, int64_t j1, TopK& top) const {
    const uint64_t q = q_.dct_value(i);
    const unsigned char* codes = t_.dct;
    // Above the largest possible count of 64, so nothing is turned away until the heap is full.
    // From then on it is the key of the farthest candidate kept, and it can only fall.
    int worst = 65;
    for (int64_t j = j0; j < j1; ++j) {
      const int d = Pop::pop(q ^ load_le64(codes + 8 * j));
      if (d >= worst || (self_ && j == i)) continue;
      top.offer(Cand{static_cast<double>(d), static_cast<int32_t>(j), static_cast<double>(d)});
      if (top.heap.size() == top.width) worst = static_cast<int>(top.heap.front().key);
    }
  }

  void scan_tiles(int64_t i, int64_t j0, int64_t j1, TopK& top) const {
    double buf[kTile];
    for (int64_t a = j0; a < j1; a += kTile) {
      const int64_t b = std::min(a + kTile, j1);
      measure_tile(s_.by, q_, i, t_, a, b, buf);
      for (int64_t j = a; j < b; ++j) {
        if (self_ && j == i) continue;
        top.offer(Cand{order_key(s_.by, buf[j - a]), static_cast<int32_t>(j), buf[j - a]});
      }
    }
  }

  // Grows the radius until the ball holds enough members. False when the
  // index stopped paying (auto) and the row is to be scanned.
  bool index_query(int64_t i, std::vector<Cand>& found) const {
#ifdef FERROLUNE_X86_KERNELS
    if (kernels::active_kernels().hardware_bit_count) return index_query_hw(i, found);
#endif
    return index_query_with<PortablePop>(i, found);
  }

#ifdef FERROLUNE_X86_KERNELS
  __attribute__((target("popcnt"))) bool index_query_hw(int64_t i, std::vector<Cand>& found) const {
    return index_query_with<HardPop>(i, found);
  }
#endif

  template <class Pop>
  __attribute__((always_inline)) inline bool index_query_with(int64_t i, std::vector<Cand>& found) const {
    const uint64_t q = q_.dct_value(i);
    const int64_t budget = auto_fallback_ ? t_.n / 4 + 64 : -1;
    int64_t work = 0;
    for (int r = 0; r <= 64; ++r) {
      // Each radius collects its whole ball again, so the members from the smaller one are thrown
      // away first; otherwise they would appear twice. `work` is not reset between radii.
      found.clear();
      const bool complete = index_.template range<Pop>(
          q, r,
          [&](int64_t j, int d) {
            if (self_ && j == i) return;
            found.push_back(Cand{static_cast<double>(d), static_cast<int32_t>(j), static_cast<double>(d)});
          },
          budget, work);
      if (!complete) return false;
      // Whatever is missing from the ball lies farther than r, so once width_ members are inside,
      // the nearest are among them. At radius 64 the ball holds every code, and knn_width() never
      // asks for more than there are, so `mid` below stays within `found`.
      if (static_cast<int64_t>(found.size()) >= width_) break;
    }
    const auto mid = found.begin() + static_cast<std::ptrdiff_t>(width_);
    std::partial_sort(found.begin(), mid, found.end(), cand_less);
    return true;
  }

  void write_row(int64_t i, const Cand* c) const {
    // Output rows count from row_from: with row_from = 1 and width 5, row 3 begins at entry 10.
    // Exactly width_ candidates are read from c, so the caller must have that many.
    const int64_t base = (i - s_.row_from) * width_;
    for (int64_t t = 0; t < width_; ++t) {
      out_j_[base + t] = c[t].j;
      out_value_[base + t] = c[t].value;
    }
  }

  void merge_row(int64_t r) {
    std::vector<Cand> all;
    for (int64_t tb = 0; tb < target_blocks_; ++tb) {
      std::vector<Cand>& p = partial_[static_cast<size_t>(r * target_blocks_ + tb)];
      all.insert(all.end(), p.begin(), p.end());
      std::vector<Cand>().swap(p);
    }
    // The parts' lists are each sorted but not against one another. The sort uses the same tie
    // rule as the heaps, and write_row() then takes just the first width_.
    std::sort(all.begin(), all.end(), cand_less);
    write_row(s_.row_from + r, all.data());
  }

  const KnnSpec& s_;
  const Poller& poll_;
  const PackedSet& q_;
  const PackedSet& t_;
  const bool self_;
  int32_t* out_j_;
  double* out_value_;
  int64_t width_ = 0;
  int64_t per_piece_rows_ = 1;
  int64_t target_blocks_ = 1;
  bool use_index_ = false;
  bool auto_fallback_ = false;
  std::vector<uint64_t> codes_;
  DctIndex index_;
  std::vector<std::vector<Cand>> partial_;
};

}  // namespace

double measure_value(int m, const PackedSet& a, int64_t i, const PackedSet& b, int64_t j) {
  switch (m) {
    case kDct:
      return static_cast<double>(bit_distance(a.dct_value(i), b.dct_value(j)));
    case kMw:
      return mw_distance(a.mw.at(i), a.mw.length(i), b.mw.at(j), b.mw.length(j));
    case kRd:
      return rd_distance(a.rd.at(i), a.rd.length(i), b.rd.at(j), b.rd.length(j));
    default:
      return static_cast<double>(
          hstrada_distance(a.hstrada.at(i), a.hstrada.length(i), b.hstrada.at(j), b.hstrada.length(j)));
  }
}

int dct_radius(double limit) {
  // Written as a negation so that NaN is turned away together with negative limits. The next test
  // caps large and infinite limits before the conversion to int, which could not hold them.
  if (!(limit >= 0)) return -1;
  if (limit >= 64) return 64;
  return static_cast<int>(std::floor(limit));
}

double join_cost(const JoinSpec& spec, bool* use_index) {
  const Plan p = plan_join(spec);
  if (use_index) *use_index = p.index;
  return p.cost;
}

Status join(const JoinSpec& spec, const Poller& poll, JoinResult& out) {
  // The pairs are filled in only when the join completes, so after kInterrupted or kTooMany the
  // list is empty rather than partial.
  out.pairs.clear();
  out.found = 0;
  JoinRunner runner(spec, poll);
  return runner.run(&out, nullptr);
}

Status components(const JoinSpec& spec, const Poller& poll, std::vector<int32_t>& label) {
  const int64_t n = spec.x->n;
  label.resize(static_cast<size_t>(n));
  // Every member starts as its own root, which is the state UnionFind needs; `label` itself is the
  // parent table.
  for (int64_t i = 0; i < n; ++i) label[static_cast<size_t>(i)] = static_cast<int32_t>(i);
  JoinSpec s = spec;
  // Components are taken within x alone: without y both ends of a pair are positions in x, and so
  // valid entries of `label`.
  s.y = nullptr;
  s.max_pairs = INT64_MAX;
  UnionFind uf{label};
  JoinRunner runner(s, poll);
  const Status st = runner.run(nullptr, &uf);
  // Done whatever the status, so even after an interrupt the labels are plain roots, though only
  // of the pairs merged by then.
  uf.flatten();
  return st;
}

void union_labels(std::vector<int32_t>& label, const int32_t* from, const int32_t* to, int64_t edges) {
  // `label` must already be a valid parent table, such as the labels from components(). With {0,
  // 0, 2, 2} and the edge 3 to 1, the roots 2 and 0 are joined and all four labels become 0.
  UnionFind uf{label};
  for (int64_t e = 0; e < edges; ++e) uf.unite(from[e], to[e]);
  uf.flatten();
}

int64_t knn_width(const KnnSpec& s) {
  // Within one set a member is not its own neighbour, so 5 members offer at most 4. A k of zero or
  // below gives a width of 0, on which the search returns at once.
  const int64_t available = s.y ? s.y->n : std::max<int64_t>(0, s.x->n - 1);
  return std::max<int64_t>(0, std::min(s.k, available));
}

double knn_cost(const KnnSpec& spec, bool* use_index) {
  KnnRunner runner(spec, Poller{}, nullptr, nullptr);
  bool idx = false;
  const double c = runner.cost(&idx);
  if (use_index) *use_index = idx;
  return c;
}

Status knn(const KnnSpec& spec, const Poller& poll, int32_t* j, double* value) {
  KnnRunner runner(spec, poll, j, value);
  return runner.run();
}

Status pair_values(const PackedSet& x, const PackedSet* y, const int32_t* i, const int32_t* j,
                   int base, int64_t n, int m, double* out, int threads, const Poller& poll) {
  const PackedSet& t = y ? *y : x;
  // At least 64 pairs per piece, however dear the measure. For rd with a mean length of 100 bytes
  // the estimate is 5020 ns, which makes 398 pairs.
  const int64_t per = std::max<int64_t>(64, static_cast<int64_t>(kPieceNs / pair_cost(m, t)));
  auto work = [&](int64_t c) {
    const int64_t p0 = c * per, p1 = std::min(n, p0 + per);
    // i and j may count from 0 or 1; `base` brings them back to 0. Each piece writes only its own
    // stretch of `out`, in the order of the input pairs.
    for (int64_t p = p0; p < p1; ++p) out[p] = measure_value(m, x, i[p] - base, t, j[p] - base);
  };
  return run_parallel((n + per - 1) / per, threads, work, poll) ? Status::kDone : Status::kInterrupted;
}

}  // namespace search
}  // namespace ferrolune
