// A self-join of a whole set through the index, one block at a time.
//
// For block k (of radius s in it), the members are sorted by their block
// value into three arrays: positions (ascending within a value), codes in
// the same order and a table of offsets by block value, 16 bytes a member
// at most (the block width is chosen so that the table has no more entries
// than members). Then every bucket (the members of one block value v) is
// taken in block-value order, as the query side: the pairs inside it (j > i
// only: the positions ascend), and its members against every bucket
// v' > v within s bits of v (each pair of buckets once). A pair is kept in
// the first block where it is within that block's radius (the index's own
// rule, so each pair once), and when it meets the full radius and the other
// limits. Neighbouring buckets are read in the order of v, so the table and
// the codes are read nearly in order, not at random as one query after
// another reads them; and no pair is looked at twice.
//
// The pairs reach the sink in no order; join() sorts them.
#include <algorithm>
#include <cmath>

#include "core/fp_estimates.h"
#include "core/kernels/kernels.h"
#include "core/search/internal.h"

namespace ferrolune {
namespace search {
namespace detail {

namespace {

// The widest block whose table has no more entries than members (and 2^12
// for small sets).
int widest(int64_t n) {
  int w = 12;
  while (w < 26 && (int64_t{1} << (w + 1)) <= n) ++w;
  return w;
}

// Estimated ns, measured on an x86-64 machine (single-thread runs over the
// bench's 1e6, 3e6 and 1e7 codes): a bucket looked up (its two offsets)
// while the table stays in the nearer caches (up to 2^18 entries) and when
// it does not, a candidate pair checked, a member placed in a block's
// arrays.
constexpr double kLookupNear = 2.5;
constexpr double kLookupFar = 25.0;
constexpr double kCandidate = 0.8;
constexpr double kPlace = 12.0;
// Candidates of one member checked without a call to the kernel.
constexpr int64_t kFew = 8;
// No more neighbour masks than this per block.
constexpr double kMostMasks = 1 << 16;

double block_cost(int64_t n, int r, int m, bool* feasible) {
  const double nn = static_cast<double>(n);
  double cost = 0;
  *feasible = true;
  for (int k = 0; k < m; ++k) {
    const int s = DctIndex::block_radius(m, k, r);
    if (s < 0) continue;
    const int w = DctIndex::block_width(m, k);
    if (w > widest(n)) *feasible = false;
    const double masks = ball(w, s);
    if (masks > kMostMasks) *feasible = false;
    const double values = std::ldexp(1.0, w);
    const double buckets = std::min(nn, values);
    const double lookup = w <= 18 ? kLookupNear : kLookupFar;
    cost += kPlace * nn + buckets * masks / 2 * lookup + nn * nn / 2 * masks / values * kCandidate;
  }
  return cost;
}

}  // namespace

BlockPlan plan_blocks(int64_t n, int r, int forced) {
  BlockPlan p;
  if (r < 0 || n < 2) return p;
  for (int m = forced > 0 ? forced : 1; m <= (forced > 0 ? forced : kMaxBlocks); ++m) {
    bool feasible = false;
    const double c = block_cost(n, r, m, &feasible);
    if (feasible && (!p.use || c < p.cost)) {
      p.use = true;
      p.blocks = m;
      p.cost = c;
    }
  }
  return p;
}

namespace {

// A run of block values [v_begin, v_end) of one block; the neighbour mask
// `mask` (-1: the bucket itself), block value v and member a are where the
// piece goes on.
// A piece of one bucket alone may hold only its members [a_lo, a_hi) (a
// dense bucket is cut by members, so that its pairs are shared too).
struct Buckets {
  int64_t slot = 0;
  uint64_t v_begin = 0, v = 0, v_end = 0;
  int64_t a_lo = 0, a_hi = INT64_MAX;
  int64_t mask = -1, a = 0;
  double work = 0;
};

// Members per piece of a dense bucket, and at most in a fresh piece.
constexpr int64_t kMembersPerPiece = 512;

class BlockJoin {
 public:
  BlockJoin(const JoinSpec& s, const View& x, const BlockPlan& plan, const Poller& poll,
            PairSink& sink)
      : s_(s),
        x_(x),
        n_(x.live()),
        m_(plan.blocks),
        r_(dct_radius(s.limits.value[kDct])),
        poll_(poll),
        sink_(sink),
        order_(s.limits),
        kt_(kernels::active_kernels()) {}

  Status run(JoinResult& info) {
    for (int k = 0; k < m_; ++k) {
      radius_[k] = DctIndex::block_radius(m_, k, r_);
      if (radius_[k] >= 0) ++joined_;
    }
    for (int k = 0; k < m_; ++k) {
      if (radius_[k] < 0) continue;
      Status st = build(k);
      if (st == Status::kDone) st = join_block(k);
      ++before_;
      if (st != Status::kDone) {
        info.found = found_.load();
        info.longest_piece_ns = longest_;
        return st;
      }
    }
    info.found = found_.load();
    info.longest_piece_ns = longest_;
    return Status::kDone;
  }

 private:
  // Calls f(position, code) for the live members of parts [c0, c1) of the
  // view's positions (2^20 each), in order.
  static constexpr int64_t kPart = int64_t{1} << 20;
  template <class F>
  void for_live(int64_t c, F&& f) const {
    const int64_t from = c * kPart, to = std::min(x_.size(), from + kPart);
    if (from >= to) return;
    int64_t local;
    for (int p = x_.locate(from, &local); p < x_.count(); ++p) {
      const Piece& piece = x_.piece(p);
      if (piece.start >= to) break;
      const int64_t a = std::max(from, piece.start) - piece.start;
      const int64_t b = std::min(to, piece.end()) - piece.start;
      for (int64_t i = a; i < b; ++i)
        if (!piece.is_removed(i)) f(piece.start + i, piece.set->dct + 8 * i);
    }
  }

  // Block k's arrays, by a counting sort in pieces of 2^20 positions on the
  // calling thread (in order, so that positions ascend within a value;
  // polls between pieces).
  Status build(int k) {
    width_ = DctIndex::block_width(m_, k);
    shift_ = DctIndex::block_shift(m_, k);
    const uint64_t values = uint64_t{1} << width_;
    std::vector<uint32_t>().swap(offsets_);
    offsets_.assign(static_cast<size_t>(values + 1), 0);
    ids_.resize(static_cast<size_t>(n_));
    codes_.resize(static_cast<size_t>(8 * n_));
    const int64_t parts = (x_.size() + kPart - 1) / kPart;
    auto count = [&](int64_t c) {
      for_live(c,
               [&](int64_t, const unsigned char* code) { ++offsets_[value(load_le64(code)) + 1]; });
    };
    if (!run_parallel(parts, 1, count, poll_)) return Status::kInterrupted;
    for (uint64_t v = 0; v < values; ++v) offsets_[v + 1] += offsets_[v];
    auto place = [&](int64_t c) {
      for_live(c, [&](int64_t i, const unsigned char* code) {
        const uint32_t at = offsets_[value(load_le64(code))]++;
        ids_[at] = static_cast<uint32_t>(i);
        std::copy(code, code + 8, &codes_[8 * static_cast<size_t>(at)]);
      });
    };
    if (!run_parallel(parts, 1, place, poll_)) return Status::kInterrupted;
    for (uint64_t v = values; v > 0; --v) offsets_[v] = offsets_[v - 1];
    offsets_[0] = 0;
    // The neighbour masks: every value of 1 to s bits, by their top bit.
    masks_.clear();
    top_.clear();
    const int s = radius_[k];
    // v is 0 only for the first value (the others have bits flipped).
    for_each_in_ball(0, width_, s, [&](uint64_t v) {
      if (v != 0) masks_.push_back(v);
      return true;
    });
    for (uint64_t mask : masks_) top_.push_back(uint64_t{1} << (63 - __builtin_clzll(mask)));
    mask_[k] = (width_ == 64 ? ~uint64_t{0} : ((uint64_t{1} << width_) - 1)) << shift_;
    return Status::kDone;
  }

  uint64_t value(uint64_t code) const { return (code >> shift_) & ((uint64_t{1} << width_) - 1); }

  Status join_block(int k) {
    k_ = k;
    const uint64_t values = uint64_t{1} << width_;
    // Work of one block value: its lookups and its candidates.
    lookup_ = width_ <= 18 ? kLookupNear : kLookupFar;
    const double per_value =
        static_cast<double>(masks_.size()) / 2 * lookup_ +
        static_cast<double>(n_) / static_cast<double>(values) *
            (1 + static_cast<double>(n_) * static_cast<double>(masks_.size() + 1) /
                     static_cast<double>(values) / 2) *
            kCandidate +
        1;
    const uint64_t per_piece =
        std::max<uint64_t>(1, static_cast<uint64_t>(4 * kPieceNs / per_value));
    uint64_t next = 0;
    int64_t next_a = 0;  // within bucket `next`, when it is cut by members
    // Fresh pieces: runs of block values up to per_piece of them or about
    // kMembersPerPiece members, a bucket with more cut by its members.
    auto fresh = [&](Buckets& b) {
      // Blocks joined before this one, and this one's share of values.
      poll_.report(
          (static_cast<double>(before_) + static_cast<double>(next) / static_cast<double>(values)) /
          static_cast<double>(joined_));
      if (next >= values) return false;
      b = Buckets{};
      b.slot = sink_.open_slot(0, 0);
      b.v_begin = b.v = next;
      const int64_t size = offsets_[next + 1] - offsets_[next];
      if (size > kMembersPerPiece) {
        b.v_end = next + 1;
        b.a_lo = b.a = next_a;
        b.a_hi = std::min(size, next_a + kMembersPerPiece);
        next_a = b.a_hi;
        if (next_a >= size) {
          ++next;
          next_a = 0;
        }
        return true;
      }
      const uint64_t last = std::min(values, next + per_piece);
      int64_t members = 0;
      while (next < last) {
        const int64_t here = offsets_[next + 1] - offsets_[next];
        if (here > kMembersPerPiece || (members > 0 && members + here > 16 * kMembersPerPiece))
          break;
        members += here;
        ++next;
      }
      b.v_end = next;
      return true;
    };
    const int threads = threads_for(per_value * static_cast<double>(values), s_.threads);
    const size_t want = static_cast<size_t>(4 * threads);
    // Fresh pieces are small (a few budgets each): none is cut once begun.
    auto split = [](std::vector<Buckets>&) {};
    auto step = [&](Buckets& b) { return step_buckets(b); };
    return run_rounds<Buckets>(threads, want, poll_, stop_, fresh, split, step, &longest_);
  }

  // Works the piece until its budget is spent; true when it is finished.
  // Mask by mask, and for each mask every bucket of the piece: the buckets
  // v ^ mask of consecutive v lie together, so the table and the codes are
  // read in runs, not at random.
  bool step_buckets(Buckets& b) {
    Found found;
    found.per = s_.keep_values ? order_.n : 0;
    int32_t hits[256];
    const int64_t n_masks = static_cast<int64_t>(masks_.size());
    const uint32_t* offsets = offsets_.data();
    const unsigned char* codes = codes_.data();
    // The piece's state in locals (kept in registers), stored on the way out.
    double work = b.work;
    uint64_t v = b.v;
    int64_t mask = b.mask, at = b.a;
    auto leave = [&](bool finished) {
      hand_over(b.slot, found);
      b.work = work;
      b.v = v;
      b.mask = mask;
      b.a = at;
      return finished;
    };
    for (; mask < n_masks; ++mask, v = b.v_begin, at = b.a_lo) {
      const uint64_t top = mask >= 0 ? top_[static_cast<size_t>(mask)] : 0;
      const uint64_t flip = mask >= 0 ? masks_[static_cast<size_t>(mask)] : 0;
      for (; v < b.v_end; ++v, at = b.a_lo) {
        const int64_t a0 = offsets[v], a1 = offsets[v + 1];
        if (a0 == a1) continue;
        int64_t t0 = 0, t1 = 0;
        if (mask >= 0) {
          if (v & top) continue;  // v' < v: taken from v'
          t0 = offsets[v ^ flip];
          t1 = offsets[(v ^ flip) + 1];
          work += lookup_;
          if (t0 == t1) continue;
        }
        const int64_t hi = a1 - a0 > b.a_hi ? a0 + b.a_hi : a1;
        for (; a0 + at < hi; ++at) {
          if (work >= kPieceNs || stop_.load(std::memory_order_relaxed)) return leave(false);
          const int64_t a = a0 + at;
          const int64_t from = mask < 0 ? a + 1 : t0, to = mask < 0 ? a1 : t1;
          const uint64_t q = load_le64(codes + 8 * a);
          work += kCandidate * static_cast<double>(to - from);
          if (to - from <= kFew) {
            // A few candidates: counted here, cheaper than a call.
            for (int64_t c = from; c < to; ++c) {
              if (kernels::popcount64_portable(q ^ load_le64(codes + 8 * c)) <= r_)
                keep(a, c, q, found, work);
            }
            continue;
          }
          for (int64_t c = from; c < to; c += 256) {
            const int64_t e = std::min(to, c + 256);
            const int64_t n_hits = kt_.dct_within(q, codes, c, e, r_, hits);
            work += 2.0;
            for (int64_t h = 0; h < n_hits; ++h) keep(a, hits[h], q, found, work);
          }
          if (found.size() >= 65536) hand_over(b.slot, found);
        }
      }
    }
    return leave(true);
  }

  // The candidate pair of sorted members a and t: kept when no earlier
  // block found it and it meets every limit.
  void keep(int64_t a, int64_t t, uint64_t q, Found& found, double& work) const {
    const uint64_t diff = q ^ load_le64(&codes_[8 * static_cast<size_t>(t)]);
    for (int e = 0; e < k_; ++e) {
      if (radius_[e] >= 0 && kernels::popcount64_portable(diff & mask_[e]) <= radius_[e]) return;
    }
    int64_t i = ids_[static_cast<size_t>(a)], j = ids_[static_cast<size_t>(t)];
    if (i > j) std::swap(i, j);
    double kept[kMeasureCount];
    kept[0] = static_cast<double>(kernels::popcount64_portable(diff));
    if (order_.n > 1) {
      int64_t il = i, jl = j;
      const bool one = x_.count() == 1;
      const PackedSet& xi = one ? *x_.piece(0).set : *x_.piece(x_.locate(i, &il)).set;
      const PackedSet& xj = one ? xi : *x_.piece(x_.locate(j, &jl)).set;
      if (!meets_rest(order_, 1, xi, il, xj, jl, &work, found.per > 0 ? kept : nullptr)) return;
    }
    found.add(i, j, kept);
    work += 2.0;
  }

  void hand_over(int64_t slot, Found& found) {
    if (found.empty()) return;
    found_.fetch_add(static_cast<int64_t>(found.size()));
    if (!sink_.take(slot, found)) stop_.store(true);
    found.clear();
  }

  const JoinSpec& s_;
  const View& x_;
  const int64_t n_;  // live members
  const int m_;
  const int r_;
  const Poller& poll_;
  PairSink& sink_;
  const LimitOrder order_;
  const kernels::KernelTable& kt_;
  int radius_[kMaxBlocks];
  uint64_t mask_[kMaxBlocks];
  int k_ = 0, width_ = 0, shift_ = 0;
  int joined_ = 0, before_ = 0;  // blocks with pairs to find, and those done
  double lookup_ = kLookupNear;
  std::vector<uint32_t> ids_, offsets_;
  std::vector<unsigned char> codes_;
  std::vector<uint64_t> masks_, top_;
  std::atomic<int64_t> found_{0};
  std::atomic<bool> stop_{false};
  double longest_ = 0;
};

}  // namespace

Status run_block_join(const JoinSpec& spec, const View& x, const BlockPlan& plan,
                      const Poller& poll, PairSink& sink, JoinResult& info) {
  BlockJoin join(spec, x, plan, poll, sink);
  return join.run(info);
}

}  // namespace detail
}  // namespace search
}  // namespace ferrolune
