#include "core/archive/archive_search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>

#include "core/fork_join.h"
#include "core/kernels/kernels.h"
#include "core/search/dct_index.h"
#include "core/search/internal.h"

namespace ferrolune {
namespace archive {

using search::Method;
using search::Pair;
using search::Status;

int Side::locate(int64_t pos, int64_t* local) const {
  size_t lo = 0, hi = pieces.size();
  while (hi - lo > 1) {
    const size_t mid = (lo + hi) / 2;
    if (pieces[mid].start <= pos)
      lo = mid;
    else
      hi = mid;
  }
  *local = pos - pieces[lo].start;
  return static_cast<int>(lo);
}

int64_t Side::live() const {
  int64_t n = 0;
  for (const Piece& p : pieces) {
    n += p.set->n;
    if (p.removed != nullptr) {
      for (int64_t b = 0; b < (p.set->n + 7) / 8; ++b) n -= __builtin_popcount(p.removed[b]);
    }
  }
  return n;
}

namespace {

using search::ball;
using search::detail::Cand;
using search::detail::cand_less;
using search::detail::order_key;
using search::detail::run_parallel;
using search::detail::TopK;
using search::detail::UnionFind;

constexpr double kPieceNs = 2e6;

struct PortablePop {
  static int pop(uint64_t v) { return kernels::popcount64_portable(v); }
};
#ifdef FERROLUNE_X86_KERNELS
struct HardPop {
  static int pop(uint64_t v) { return __builtin_popcountll(v); }
};
#endif

inline uint64_t code_at(const uint64_t* codes, int64_t t) {
  return load_le64(reinterpret_cast<const unsigned char*>(codes + t));
}

int block_radius(int m, int k, int r) {
  const int q = r / m, a = r % m;
  return k <= a ? q : q - 1;
}

// Estimated members and block values an index query of radius r looks at.
double index_work(const IndexView& ix, int64_t n, int r) {
  double work = 0;
  for (int k = 0; k < ix.blocks; ++k) {
    const int s = block_radius(ix.blocks, k, r);
    if (s < 0) continue;
    const double b = ball(ix.width[k], s);
    work += b + b * static_cast<double>(n) / std::ldexp(1.0, ix.width[k]);
  }
  return work;
}

// Every member of the piece within r bits of q: emit(local, distance), in
// no particular order, each once. False (part emitted) when the work would
// pass the budget (budget >= 0).
template <class Pop, class Emit>
__attribute__((always_inline)) inline bool index_range(const IndexView& ix, int64_t n, uint64_t q,
                                                       int r, Emit&& emit, int64_t budget,
                                                       int64_t& work) {
  if (r < 0 || n == 0) return true;
  if (r > 64) r = 64;
  int radius[kIndexMaxBlocks];
  for (int k = 0; k < ix.blocks; ++k) radius[k] = block_radius(ix.blocks, k, r);
  for (int k = 0; k < ix.blocks; ++k) {
    const int s = radius[k];
    if (s < 0) continue;
    const int width = ix.width[k];
    const uint32_t* ids = ix.ids[k];
    const uint64_t* codes = ix.codes[k];
    // Inlined where the caller is compiled for the processor's bit count.
    auto consider = [&](int64_t t) __attribute__((always_inline)) {
      const uint64_t diff = q ^ code_at(codes, t);
      const int d = Pop::pop(diff);
      if (d > r) return;
      for (int e = 0; e < k; ++e) {
        if (radius[e] >= 0 && Pop::pop(diff & ix.mask[e]) <= radius[e]) return;
      }
      const int64_t id = ids[t];
      if (id < n) emit(id, d);  // a position out of range: a damaged file, passed over
    };
    if (search::DctIndex::ball_exceeds(width, s, n)) {
      work += n;
      if (budget >= 0 && work > budget) return false;
      for (int64_t t = 0; t < n; ++t) {
        if (Pop::pop((q ^ code_at(codes, t)) & ix.mask[k]) <= s) consider(t);
      }
      continue;
    }
    const uint64_t qv = (q & ix.mask[k]) >> ix.shift[k];
    const bool within = search::for_each_in_ball(qv, width, s, [&](uint64_t v) {
      int64_t from, to;
      if (ix.direct[k]) {
        from = ix.table[k][v];
        to = ix.table[k][v + 1];
      } else {
        const uint32_t* keys = ix.table[k];
        const uint32_t key = static_cast<uint32_t>(v);
        from = std::lower_bound(keys, keys + n, key) - keys;
        to = std::upper_bound(keys + from, keys + n, key) - keys;
      }
      work += 1 + (to - from);
      if (budget >= 0 && work > budget) return false;
      for (int64_t t = from; t < to; ++t) consider(t);
      return true;
    });
    if (!within) return false;
  }
  return true;
}

bool hardware_pop() {
#ifdef FERROLUNE_X86_KERNELS
  return kernels::active_kernels().hardware_bit_count;
#else
  return false;
#endif
}

double mean_length(const ByteColumn& c, int64_t n) {
  if (n <= 0) return 0;
  return static_cast<double>(c.start(n) - c.start(0)) / static_cast<double>(n);
}

double pair_cost(int m, const Side& t) {
  if (m == kDct) return 0.5;
  double len = 0;
  int64_t n = 0;
  for (const Piece& p : t.pieces) {
    const ByteColumn& c = m == kMw ? p.set->mw : m == kRd ? p.set->rd : p.set->hstrada;
    len += mean_length(c, p.set->n) * static_cast<double>(p.set->n);
    n += p.set->n;
  }
  len = n > 0 ? len / static_cast<double>(n) : 0;
  if (m == kMw) return 3 + 0.1 * len;
  if (m == kHstrada) return 3 + 0.2 * len;
  return 20 + 0.5 * len * len;
}

struct Cascade {
  int m[kMeasureCount];
  double limit[kMeasureCount];
  int n = 0;
  explicit Cascade(const search::Limits& l) {
    for (int c : kByCost) {
      if (l.has[c]) {
        m[n] = c;
        limit[n] = l.value[c];
        ++n;
      }
    }
  }
  bool rest(int from, const PackedSet& q, int64_t i, const PackedSet& t, int64_t j) const {
    for (int c = from; c < n; ++c) {
      if (!search::within(search::measure_value(m[c], q, i, t, j), limit[c])) return false;
    }
    return true;
  }
};

bool pair_less(const Pair& a, const Pair& b) { return a.i < b.i || (a.i == b.i && a.j < b.j); }

// A tile: rows [r0, r1) of row piece rp against the targets: every piece
// (tp < 0) or members [j0, j1) of piece tp. Tiles of one row block are
// consecutive and share `block`.
struct Tile {
  int rp;
  int64_t r0, r1;
  int tp;
  int64_t j0, j1;
  int64_t block;
};

class JoinRunner {
 public:
  JoinRunner(const JoinSpec& s, const search::Poller& poll)
      : s_(s),
        poll_(poll),
        x_(*s.x),
        t_(s.y ? *s.y : *s.x),
        self_(s.y == nullptr),
        cascade_(s.limits) {}

  Status run(JoinResult* out, UnionFind* sink) {
    sink_ = sink;
    if (cascade_.n == 0 || x_.size() == 0 || t_.size() == 0) return Status::kDone;
    const bool dct_first = cascade_.m[0] == kDct;
    radius_ = dct_first ? search::dct_radius(cascade_.limit[0]) : -1;
    if (dct_first && radius_ < 0) return Status::kDone;
    use_index_ = dct_first && s_.method != Method::kScan;
    bool any_index = false;
    if (use_index_) {
      for (const Piece& p : t_.pieces) any_index |= p.index != nullptr;
    }
    use_index_ = use_index_ && any_index;
    if (use_index_ && s_.method == Method::kAuto) {
      // The index pays when its estimated work is well under a scan's.
      double iw = 0, sw = 0;
      for (const Piece& p : t_.pieces) {
        sw += static_cast<double>(p.set->n);
        iw += p.index ? index_work(*p.index, p.set->n, radius_) : static_cast<double>(p.set->n);
      }
      use_index_ = iw < sw / 4;
    }
    if (out) out->used_index = use_index_;
    const int64_t total_t = t_.size();
    int64_t block = 0;
    if (use_index_) {
      double per_row = 100;
      for (const Piece& p : t_.pieces)
        per_row += p.index ? 2.0 * index_work(*p.index, p.set->n, radius_) + 30
                           : 0.5 * static_cast<double>(p.set->n);
      const int64_t per = std::max<int64_t>(1, static_cast<int64_t>(kPieceNs / per_row));
      for (int rp = 0; rp < static_cast<int>(x_.pieces.size()); ++rp) {
        const int64_t n = x_.pieces[static_cast<size_t>(rp)].set->n;
        for (int64_t r = 0; r < n; r += per)
          tiles_.push_back(Tile{rp, r, std::min(n, r + per), -1, 0, 0, block++});
      }
    } else {
      const double cost = pair_cost(cascade_.m[0], t_);
      const int64_t pairs = std::max<int64_t>(1, static_cast<int64_t>(kPieceNs / cost));
      const int64_t cols =
          std::max<int64_t>(1, std::min<int64_t>(std::min<int64_t>(4096, pairs), total_t));
      const int64_t rows_per = std::max<int64_t>(1, pairs / cols);
      for (int rp = 0; rp < static_cast<int>(x_.pieces.size()); ++rp) {
        const Piece& xp = x_.pieces[static_cast<size_t>(rp)];
        for (int64_t r0 = 0; r0 < xp.set->n; r0 += rows_per, ++block) {
          const int64_t r1 = std::min(xp.set->n, r0 + rows_per);
          const int64_t first_row = xp.start + r0;
          for (int tp = 0; tp < static_cast<int>(t_.pieces.size()); ++tp) {
            const Piece& yp = t_.pieces[static_cast<size_t>(tp)];
            int64_t from = 0;
            if (self_) from = std::max<int64_t>(0, first_row + 1 - yp.start);
            for (int64_t j0 = from; j0 < yp.set->n; j0 += cols)
              tiles_.push_back(Tile{rp, r0, r1, tp, j0, std::min(yp.set->n, j0 + cols), block});
          }
        }
      }
    }
    kept_.resize(tiles_.size());
    hw_ = hardware_pop();
    auto work = [&](int64_t c) { run_tile(c); };
    const bool done =
        run_parallel(static_cast<int64_t>(tiles_.size()), s_.threads, work, poll_, &stop_);
    if (out) out->found = found_.load();
    if (!done) return Status::kInterrupted;
    if (too_many_.load()) return Status::kTooMany;
    if (out) gather(*out);
    return Status::kDone;
  }

 private:
  void run_tile(int64_t c) {
    if (stop_.load(std::memory_order_relaxed)) return;
    const Tile& tile = tiles_[static_cast<size_t>(c)];
    std::vector<Pair>& kept = kept_[static_cast<size_t>(c)];
    const Piece& xp = x_.pieces[static_cast<size_t>(tile.rp)];
    std::vector<int32_t> row;
    for (int64_t r = tile.r0; r < tile.r1; ++r) {
      if (stop_.load(std::memory_order_relaxed)) return;
      if (xp.is_removed(r)) continue;
      const size_t before = kept.size();
      if (tile.tp < 0) {
        if (hw_)
          index_row_hw(xp, r, row, kept);
        else
          index_row<PortablePop>(xp, r, row, kept);
      } else {
        const Piece& yp = t_.pieces[static_cast<size_t>(tile.tp)];
        int64_t j0 = tile.j0;
        if (self_) j0 = std::max(j0, xp.start + r + 1 - yp.start);
        if (hw_)
          scan_hw(xp, r, yp, j0, tile.j1, kept);
        else
          scan<PortablePop>(xp, r, yp, j0, tile.j1, kept);
      }
      count(kept, before);
    }
    if (sink_) flush(kept);
  }

  void count(std::vector<Pair>& kept, size_t before) {
    if (sink_) {
      if (kept.size() >= 65536) flush(kept);
      return;
    }
    const int64_t added = static_cast<int64_t>(kept.size() - before);
    if (added == 0) return;
    if (found_.fetch_add(added) + added > s_.max_pairs) {
      too_many_.store(true);
      stop_.store(true);
    }
  }

  void flush(std::vector<Pair>& kept) {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    for (const Pair& p : kept) sink_->unite(p.i, p.j);
    kept.clear();
  }

#ifdef FERROLUNE_X86_KERNELS
  __attribute__((target("popcnt"))) void scan_hw(const Piece& xp, int64_t r, const Piece& yp,
                                                 int64_t j0, int64_t j1,
                                                 std::vector<Pair>& kept) const {
    scan<HardPop>(xp, r, yp, j0, j1, kept);
  }
  __attribute__((target("popcnt"))) void index_row_hw(const Piece& xp, int64_t r,
                                                      std::vector<int32_t>& row,
                                                      std::vector<Pair>& kept) const {
    index_row<HardPop>(xp, r, row, kept);
  }
#else
  void scan_hw(const Piece& xp, int64_t r, const Piece& yp, int64_t j0, int64_t j1,
               std::vector<Pair>& kept) const {
    scan<PortablePop>(xp, r, yp, j0, j1, kept);
  }
  void index_row_hw(const Piece& xp, int64_t r, std::vector<int32_t>& row,
                    std::vector<Pair>& kept) const {
    index_row<PortablePop>(xp, r, row, kept);
  }
#endif

  // Members [j0, j1) of piece yp against row r of piece xp, in order.
  template <class Pop>
  __attribute__((always_inline)) inline void scan(const Piece& xp, int64_t r, const Piece& yp,
                                                  int64_t j0, int64_t j1,
                                                  std::vector<Pair>& kept) const {
    const int32_t i = static_cast<int32_t>(xp.start + r);
    if (cascade_.m[0] == kDct) {
      const uint64_t q = xp.set->dct_value(r);
      const unsigned char* codes = yp.set->dct;
      for (int64_t j = j0; j < j1; ++j) {
        if (Pop::pop(q ^ load_le64(codes + 8 * j)) > radius_) continue;
        if (yp.is_removed(j)) continue;
        if (cascade_.n > 1 && !cascade_.rest(1, *xp.set, r, *yp.set, j)) continue;
        kept.push_back(Pair{i, static_cast<int32_t>(yp.start + j)});
      }
      return;
    }
    for (int64_t j = j0; j < j1; ++j) {
      if (yp.is_removed(j)) continue;
      if (!cascade_.rest(0, *xp.set, r, *yp.set, j)) continue;
      kept.push_back(Pair{i, static_cast<int32_t>(yp.start + j)});
    }
  }

  template <class Pop>
  __attribute__((always_inline)) inline void index_row(const Piece& xp, int64_t r,
                                                       std::vector<int32_t>& row,
                                                       std::vector<Pair>& kept) const {
    row.clear();
    const int64_t i = xp.start + r;
    const uint64_t q = xp.set->dct_value(r);
    for (const Piece& yp : t_.pieces) {
      const int64_t n = yp.set->n;
      if (self_ && yp.start + n <= i + 1) continue;
      bool complete = false;
      if (yp.index != nullptr) {
        const int64_t budget = s_.method == Method::kAuto ? n / 4 + 64 : -1;
        int64_t work = 0;
        const size_t before = row.size();
        complete = index_range<Pop>(
            *yp.index, n, q, radius_,
            [&](int64_t j, int) __attribute__((always_inline)) {
              if (self_ && yp.start + j <= i) return;
              if (yp.is_removed(j)) return;
              if (cascade_.n > 1 && !cascade_.rest(1, *xp.set, r, *yp.set, j)) return;
              row.push_back(static_cast<int32_t>(yp.start + j));
            },
            budget, work);
        if (!complete) row.resize(before);
      }
      if (!complete) {
        // No index, or one that would look at more than a scan: the scan.
        const unsigned char* codes = yp.set->dct;
        const int64_t from = self_ ? std::max<int64_t>(0, i + 1 - yp.start) : 0;
        for (int64_t j = from; j < n; ++j) {
          if (Pop::pop(q ^ load_le64(codes + 8 * j)) > radius_) continue;
          if (yp.is_removed(j)) continue;
          if (cascade_.n > 1 && !cascade_.rest(1, *xp.set, r, *yp.set, j)) continue;
          row.push_back(static_cast<int32_t>(yp.start + j));
        }
      }
    }
    std::sort(row.begin(), row.end());
    for (int32_t j : row) kept.push_back(Pair{static_cast<int32_t>(i), j});
  }

  void gather(JoinResult& out) {
    size_t total = 0;
    for (const auto& k : kept_) total += k.size();
    out.pairs.clear();
    out.pairs.reserve(total);
    size_t t = 0;
    while (t < tiles_.size()) {
      size_t u = t + 1;
      while (u < tiles_.size() && tiles_[u].block == tiles_[t].block) ++u;
      const size_t start = out.pairs.size();
      for (size_t v = t; v < u; ++v) {
        out.pairs.insert(out.pairs.end(), kept_[v].begin(), kept_[v].end());
        std::vector<Pair>().swap(kept_[v]);
      }
      if (u - t > 1)
        std::sort(out.pairs.begin() + static_cast<std::ptrdiff_t>(start), out.pairs.end(),
                  pair_less);
      t = u;
    }
  }

  const JoinSpec& s_;
  const search::Poller& poll_;
  const Side& x_;
  const Side& t_;
  const bool self_;
  const Cascade cascade_;
  int radius_ = -1;
  bool use_index_ = false;
  bool hw_ = false;
  std::vector<Tile> tiles_;
  std::vector<std::vector<Pair>> kept_;
  std::atomic<int64_t> found_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> too_many_{false};
  UnionFind* sink_ = nullptr;
  std::mutex sink_mutex_;
};

// ---------------------------------------------------------------------------
// Nearest members.

class KnnRunner {
 public:
  KnnRunner(const KnnSpec& s, const search::Poller& poll)
      : s_(s), poll_(poll), x_(*s.x), t_(s.y ? *s.y : *s.x), self_(s.y == nullptr) {}

  Status run(KnnResult& out) {
    // The live rows, in order.
    for (const Piece& p : x_.pieces)
      for (int64_t r = 0; r < p.set->n; ++r)
        if (!p.is_removed(r)) rows_.push_back(p.start + r);
    live_targets_ = t_.live();
    width_ = std::max<int64_t>(0, std::min(s_.k, self_ ? live_targets_ - 1 : live_targets_));
    const int64_t nrows = static_cast<int64_t>(rows_.size());
    if (width_ <= 0 || nrows == 0) return Status::kDone;
    bool any_index = false;
    for (const Piece& p : t_.pieces) any_index |= p.index != nullptr;
    use_index_ = s_.by == kDct && s_.method != Method::kScan && any_index;
    hw_ = hardware_pop();
    const int64_t total_t = t_.size();
    if (use_index_) {
      if (s_.method == Method::kAuto) {
        // Worth it while the radius holding `width` members is small.
        const int r = expected_radius(total_t);
        double iw = 0;
        for (const Piece& p : t_.pieces)
          for (int rr = 0; rr <= r; ++rr)
            iw += p.index ? index_work(*p.index, p.set->n, rr) : static_cast<double>(p.set->n);
        use_index_ = iw < static_cast<double>(total_t) / 2;
      }
    }
    if (use_index_) {
      start_radius_ = expected_radius(total_t);
      const int64_t per = std::max<int64_t>(
          1, static_cast<int64_t>(kPieceNs / (0.05 * static_cast<double>(total_t) + 1000)));
      for (int64_t r = 0; r < nrows; r += per)
        tiles_.push_back({r, std::min(nrows, r + per), 0, total_t});
      partial_.resize(tiles_.size());
    } else {
      const double cost = pair_cost(s_.by, t_);
      int64_t cols = std::max<int64_t>(1024, static_cast<int64_t>(kPieceNs / cost));
      // Partial answers held at once stay under about 10^7.
      while (
          cols<total_t&& static_cast<double>(nrows) *
               static_cast<double>((total_t + cols - 1) / cols) * static_cast<double>(width_)> 1e7)
        cols *= 2;
      cols = std::min(cols, std::max<int64_t>(total_t, 1));
      const int64_t rows_per =
          std::max<int64_t>(1, static_cast<int64_t>(kPieceNs / (cost * static_cast<double>(cols))));
      for (int64_t r = 0; r < nrows; r += rows_per)
        for (int64_t j0 = 0; j0 < total_t; j0 += cols)
          tiles_.push_back({r, std::min(nrows, r + rows_per), j0, std::min(total_t, j0 + cols)});
      partial_.resize(tiles_.size());
    }
    auto work = [&](int64_t c) { run_tile(c); };
    if (!run_parallel(static_cast<int64_t>(tiles_.size()), s_.threads, work, poll_))
      return Status::kInterrupted;
    // Merge each row's partial answers, in tile order.
    std::vector<std::vector<Cand>> per_row(static_cast<size_t>(nrows));
    for (size_t c = 0; c < tiles_.size(); ++c) {
      for (size_t r = 0; r < partial_[c].size(); ++r) {
        auto& dst = per_row[static_cast<size_t>(tiles_[c].r0) + r];
        dst.insert(dst.end(), partial_[c][r].begin(), partial_[c][r].end());
      }
      std::vector<std::vector<Cand>>().swap(partial_[c]);
    }
    const size_t total = static_cast<size_t>(nrows) * static_cast<size_t>(width_);
    out.i.reserve(total);
    out.j.reserve(total);
    out.rank.reserve(total);
    out.value.reserve(total);
    for (int64_t r = 0; r < nrows; ++r) {
      auto& c = per_row[static_cast<size_t>(r)];
      std::sort(c.begin(), c.end(), cand_less);
      const int64_t w = std::min<int64_t>(width_, static_cast<int64_t>(c.size()));
      for (int64_t t = 0; t < w; ++t) {
        out.i.push_back(static_cast<int32_t>(rows_[static_cast<size_t>(r)]));
        out.j.push_back(c[static_cast<size_t>(t)].j);
        out.rank.push_back(static_cast<int32_t>(t + 1));
        out.value.push_back(c[static_cast<size_t>(t)].value);
      }
      std::vector<Cand>().swap(c);
    }
    return Status::kDone;
  }

 private:
  struct KTile {
    int64_t r0, r1, j0, j1;  // rows (into rows_) and target positions
  };

  int expected_radius(int64_t n) const {
    double b = 0, c = 1;
    for (int r = 0; r <= 64; ++r) {
      b += c;
      c = c * (64 - r) / (r + 1);
      if (static_cast<double>(n) * b / 18446744073709551616.0 >= static_cast<double>(width_ + 1))
        return r;
    }
    return 64;
  }

  void run_tile(int64_t c) {
    const KTile& tile = tiles_[static_cast<size_t>(c)];
    auto& part = partial_[static_cast<size_t>(c)];
    part.resize(static_cast<size_t>(tile.r1 - tile.r0));
    for (int64_t r = tile.r0; r < tile.r1; ++r) {
      const int64_t i = rows_[static_cast<size_t>(r)];
      int64_t il;
      const Piece& xp = x_.pieces[static_cast<size_t>(x_.locate(i, &il))];
      auto& dst = part[static_cast<size_t>(r - tile.r0)];
      if (use_index_) {
        if (hw_ ? index_query_hw(xp, il, i, dst) : index_query<PortablePop>(xp, il, i, dst))
          continue;
        dst.clear();
      }
      TopK top;
      top.width = static_cast<size_t>(width_);
      if (hw_)
        scan_hw(xp, il, i, tile.j0, tile.j1, top);
      else
        scan<PortablePop>(xp, il, i, tile.j0, tile.j1, top);
      dst = std::move(top.heap);
    }
  }

#ifdef FERROLUNE_X86_KERNELS
  __attribute__((target("popcnt"))) bool index_query_hw(const Piece& xp, int64_t il, int64_t i,
                                                        std::vector<Cand>& dst) const {
    return index_query<HardPop>(xp, il, i, dst);
  }
  __attribute__((target("popcnt"))) void scan_hw(const Piece& xp, int64_t il, int64_t i, int64_t j0,
                                                 int64_t j1, TopK& top) const {
    scan<HardPop>(xp, il, i, j0, j1, top);
  }
#else
  bool index_query_hw(const Piece& xp, int64_t il, int64_t i, std::vector<Cand>& dst) const {
    return index_query<PortablePop>(xp, il, i, dst);
  }
  void scan_hw(const Piece& xp, int64_t il, int64_t i, int64_t j0, int64_t j1, TopK& top) const {
    scan<PortablePop>(xp, il, i, j0, j1, top);
  }
#endif

  // Targets at positions [j0, j1) against row i (member il of xp).
  template <class Pop>
  __attribute__((always_inline)) inline void scan(const Piece& xp, int64_t il, int64_t i,
                                                  int64_t j0, int64_t j1, TopK& top) const {
    int64_t l0;
    int p = t_.locate(j0, &l0);
    for (; p < static_cast<int>(t_.pieces.size()); ++p) {
      const Piece& yp = t_.pieces[static_cast<size_t>(p)];
      if (yp.start >= j1) break;
      const int64_t from = std::max<int64_t>(0, j0 - yp.start),
                    to = std::min(yp.set->n, j1 - yp.start);
      if (s_.by == kDct) {
        const uint64_t q = xp.set->dct_value(il);
        int worst = 65;
        for (int64_t j = from; j < to; ++j) {
          const int d = Pop::pop(q ^ load_le64(yp.set->dct + 8 * j));
          if (d >= worst) continue;
          const int64_t g = yp.start + j;
          if ((self_ && g == i) || yp.is_removed(j)) continue;
          top.offer(Cand{static_cast<double>(d), static_cast<int32_t>(g), static_cast<double>(d)});
          if (top.heap.size() == top.width) worst = static_cast<int>(top.heap.front().key);
        }
      } else {
        for (int64_t j = from; j < to; ++j) {
          const int64_t g = yp.start + j;
          if ((self_ && g == i) || yp.is_removed(j)) continue;
          const double v = search::measure_value(s_.by, *xp.set, il, *yp.set, j);
          top.offer(Cand{order_key(s_.by, v), static_cast<int32_t>(g), v});
        }
      }
    }
  }

  // The radius grows until the ball holds `width` members. False when an
  // index stops paying and the row is to be scanned.
  template <class Pop>
  __attribute__((always_inline)) inline bool index_query(const Piece& xp, int64_t il, int64_t i,
                                                         std::vector<Cand>& found) const {
    const uint64_t q = xp.set->dct_value(il);
    const bool budgeted = s_.method == Method::kAuto;
    int64_t work = 0;
    const int64_t budget = budgeted ? t_.size() / 2 + 64 : -1;
    // From the radius where more than `width` random codes are expected:
    // every member within r is found at r, so starting there loses none.
    for (int r = std::max(0, start_radius_); r <= 64; ++r) {
      found.clear();
      for (const Piece& yp : t_.pieces) {
        auto emit = [&](int64_t j, int d) __attribute__((always_inline)) {
          const int64_t g = yp.start + j;
          if ((self_ && g == i) || yp.is_removed(j)) return;
          found.push_back(
              Cand{static_cast<double>(d), static_cast<int32_t>(g), static_cast<double>(d)});
        };
        if (yp.index != nullptr) {
          if (!index_range<Pop>(*yp.index, yp.set->n, q, r, emit, budget, work)) return false;
        } else {
          work += yp.set->n;
          if (budget >= 0 && work > budget) return false;
          for (int64_t j = 0; j < yp.set->n; ++j) {
            const int d = Pop::pop(q ^ load_le64(yp.set->dct + 8 * j));
            if (d <= r) emit(j, d);
          }
        }
      }
      if (static_cast<int64_t>(found.size()) >= width_) break;
    }
    const auto mid = found.begin() + static_cast<std::ptrdiff_t>(std::min<int64_t>(
                                         width_, static_cast<int64_t>(found.size())));
    std::partial_sort(found.begin(), mid, found.end(), cand_less);
    found.resize(static_cast<size_t>(mid - found.begin()));
    return true;
  }

  const KnnSpec& s_;
  const search::Poller& poll_;
  const Side& x_;
  const Side& t_;
  const bool self_;
  std::vector<int64_t> rows_;
  int64_t live_targets_ = 0, width_ = 0;
  int start_radius_ = 0;
  bool use_index_ = false, hw_ = false;
  std::vector<KTile> tiles_;
  std::vector<std::vector<std::vector<Cand>>> partial_;
};

}  // namespace

Status join(const JoinSpec& spec, const search::Poller& poll, JoinResult& out) {
  out.pairs.clear();
  out.found = 0;
  JoinRunner runner(spec, poll);
  return runner.run(&out, nullptr);
}

Status components(const JoinSpec& spec, const search::Poller& poll, std::vector<int32_t>& label) {
  const int64_t n = spec.x->size();
  label.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) label[static_cast<size_t>(i)] = static_cast<int32_t>(i);
  JoinSpec s = spec;
  s.y = nullptr;
  s.max_pairs = INT64_MAX;
  UnionFind uf{label};
  JoinRunner runner(s, poll);
  const Status st = runner.run(nullptr, &uf);
  for (int64_t i = 0; i < n; ++i) label[static_cast<size_t>(i)] = uf.find(static_cast<int32_t>(i));
  return st;
}

Status knn(const KnnSpec& spec, const search::Poller& poll, KnnResult& out) {
  KnnRunner runner(spec, poll);
  return runner.run(out);
}

Status pair_values(const Side& x, const Side* y, const int32_t* i, const int32_t* j, int base,
                   int64_t n, int m, double* out, int threads, const search::Poller& poll) {
  const Side& t = y ? *y : x;
  const int64_t per =
      std::max<int64_t>(256, static_cast<int64_t>(kPieceNs / (pair_cost(m, t) + 60)));
  auto work = [&](int64_t c) {
    const int64_t p0 = c * per, p1 = std::min(n, p0 + per);
    for (int64_t p = p0; p < p1; ++p) {
      int64_t a, b;
      const Piece& xp = x.pieces[static_cast<size_t>(x.locate(i[p] - base, &a))];
      const Piece& yp = t.pieces[static_cast<size_t>(t.locate(j[p] - base, &b))];
      out[p] = search::measure_value(m, *xp.set, a, *yp.set, b);
    }
  };
  return run_parallel((n + per - 1) / per, threads, work, poll) ? Status::kDone
                                                                : Status::kInterrupted;
}

}  // namespace archive
}  // namespace ferrolune
