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

#include "core/kernels/kernels.h"
#include "core/search/internal.h"

namespace ferrolune {
namespace search {
namespace detail {

namespace {

double ball(int w, int s) {
  double total = 0, c = 1;
  for (int t = 0; t <= s && t <= w; ++t) {
    total += c;
    c = c * (w - t) / (t + 1);
  }
  return total;
}

// The widest block whose table has no more entries than members (and 2^12
// for small sets).
int widest(int64_t n) {
  int w = 12;
  while (w < 26 && (int64_t{1} << (w + 1)) <= n) ++w;
  return w;
}

// Estimated ns, measured on an x86-64 machine: a bucket looked up (its two
// offsets, nearly in order), a candidate pair checked, a member placed in
// a block's arrays.
constexpr double kLookup = 2.5;
constexpr double kCandidate = 0.8;
constexpr double kPlace = 12.0;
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
    cost += kPlace * nn + buckets * masks / 2 * kLookup + nn * nn / 2 * masks / values * kCandidate;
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

// A run of block values [v, v_end) of one block; within bucket v, the
// neighbour mask `mask` (-1: the bucket itself) and member `a` are where
// the piece goes on.
// A piece of one bucket alone may hold only its members [a_lo, a_hi) (a
// dense bucket is cut by members, so that its pairs are shared too).
struct Buckets {
  int64_t slot = 0;
  uint64_t v = 0, v_end = 0;
  int64_t a_lo = 0, a_hi = INT64_MAX;
  int64_t mask = -1, a = 0;
  double work = 0;
};

// Members per piece of a dense bucket, and at most in a fresh piece.
constexpr int64_t kMembersPerPiece = 512;

class BlockJoin {
 public:
  BlockJoin(const JoinSpec& s, const BlockPlan& plan, const Poller& poll, PairSink& sink)
      : s_(s), x_(*s.x), n_(s.x->n), m_(plan.blocks), r_(dct_radius(s.limits.value[kDct])), poll_(poll),
        sink_(sink), order_(s.limits), kt_(kernels::active_kernels()) {}

  Status run(JoinResult& info) {
    for (int k = 0; k < m_; ++k) radius_[k] = DctIndex::block_radius(m_, k, r_);
    for (int k = 0; k < m_; ++k) {
      if (radius_[k] < 0) continue;
      Status st = build(k);
      if (st == Status::kDone) st = join_block(k);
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
  // Block k's arrays, by a counting sort in pieces of 2^20 members on the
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
    constexpr int64_t kPart = int64_t{1} << 20;
    const int64_t parts = (n_ + kPart - 1) / kPart;
    auto count = [&](int64_t c) {
      for (int64_t i = c * kPart, e = std::min(n_, i + kPart); i < e; ++i) ++offsets_[value(x_.dct_value(i)) + 1];
    };
    if (!run_parallel(parts, 1, count, poll_)) return Status::kInterrupted;
    for (uint64_t v = 0; v < values; ++v) offsets_[v + 1] += offsets_[v];
    auto place = [&](int64_t c) {
      for (int64_t i = c * kPart, e = std::min(n_, i + kPart); i < e; ++i) {
        const uint32_t at = offsets_[value(x_.dct_value(i))]++;
        ids_[at] = static_cast<uint32_t>(i);
        std::copy(x_.dct + 8 * i, x_.dct + 8 * i + 8, &codes_[8 * static_cast<size_t>(at)]);
      }
    };
    if (!run_parallel(parts, 1, place, poll_)) return Status::kInterrupted;
    for (uint64_t v = values; v > 0; --v) offsets_[v] = offsets_[v - 1];
    offsets_[0] = 0;
    // The neighbour masks: every value of 1 to s bits, by their top bit.
    masks_.clear();
    top_.clear();
    const int s = radius_[k];
    int pos[65];
    int depth = 0;
    uint64_t v = 0;
    pos[0] = -1;
    while (true) {
      if (depth > 0) masks_.push_back(v);
      if (depth < s && pos[depth] + 1 < width_) {
        pos[depth + 1] = pos[depth] + 1;
        ++depth;
        v ^= uint64_t{1} << pos[depth];
        continue;
      }
      while (depth > 0 && pos[depth] + 1 >= width_) {
        v ^= uint64_t{1} << pos[depth];
        --depth;
      }
      if (depth == 0) break;
      v ^= uint64_t{1} << pos[depth];
      ++pos[depth];
      v ^= uint64_t{1} << pos[depth];
    }
    for (uint64_t mask : masks_) top_.push_back(uint64_t{1} << (63 - __builtin_clzll(mask)));
    mask_[k] = (width_ == 64 ? ~uint64_t{0} : ((uint64_t{1} << width_) - 1)) << shift_;
    return Status::kDone;
  }

  uint64_t value(uint64_t code) const { return (code >> shift_) & ((uint64_t{1} << width_) - 1); }

  Status join_block(int k) {
    k_ = k;
    const uint64_t values = uint64_t{1} << width_;
    // Work of one block value: its lookups and its candidates.
    const double per_value = static_cast<double>(masks_.size()) / 2 * kLookup +
                             static_cast<double>(n_) / static_cast<double>(values) *
                                 (1 + static_cast<double>(n_) * static_cast<double>(masks_.size() + 1) /
                                          static_cast<double>(values) / 2) * kCandidate + 1;
    const uint64_t per_piece = std::max<uint64_t>(1, static_cast<uint64_t>(4 * kPieceNs / per_value));
    uint64_t next = 0;
    int64_t next_a = 0;  // within bucket `next`, when it is cut by members
    // Fresh pieces: runs of block values up to per_piece of them or about
    // kMembersPerPiece members, a bucket with more cut by its members.
    auto fresh = [&](Buckets& b) {
      if (next >= values) return false;
      b = Buckets{};
      b.slot = sink_.open_slot(0, 0);
      b.v = next;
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
        if (here > kMembersPerPiece || (members > 0 && members + here > kMembersPerPiece)) break;
        members += here;
        ++next;
      }
      b.v_end = next;
      return true;
    };
    const size_t want = static_cast<size_t>(4 * std::max(1, s_.threads));
    auto split = [&](std::vector<Buckets>& pieces) {
      for (size_t c = 0; c < pieces.size() && pieces.size() < want; ++c) {
        Buckets& p = pieces[c];
        if (p.v_end - p.v < 3) continue;
        Buckets b{};
        b.v = p.v + 1 + (p.v_end - p.v - 1) / 2;
        b.v_end = p.v_end;
        b.slot = sink_.open_slot(0, 0);
        p.v_end = b.v;
        pieces.push_back(b);
      }
    };
    auto step = [&](Buckets& b) { return step_buckets(b); };
    return run_rounds<Buckets>(s_.threads, want, poll_, stop_, fresh, split, step, &longest_);
  }

  // Works the piece until its budget is spent; true when it is finished.
  bool step_buckets(Buckets& b) {
    std::vector<Pair> found;
    int32_t hits[256];
    while (b.v < b.v_end) {
      if (stop_.load(std::memory_order_relaxed)) break;
      if (b.work >= kPieceNs && b.mask < 0 && b.a == b.a_lo) {
        hand_over(b.slot, found);
        return false;
      }
      const int64_t a0 = offsets_[b.v], a1 = offsets_[b.v + 1];
      b.work += kLookup;
      if (a0 == a1) {
        ++b.v;
        b.a = b.a_lo = 0;
        b.a_hi = INT64_MAX;
        continue;
      }
      const int64_t hi = a1 - a0 > b.a_hi ? a0 + b.a_hi : a1;
      for (; b.mask < static_cast<int64_t>(masks_.size()); ++b.mask, b.a = b.a_lo) {
        int64_t t0 = 0, t1 = 0;
        if (b.mask >= 0) {
          if (b.v & top_[static_cast<size_t>(b.mask)]) continue;  // v' < v: taken from v'
          const uint64_t w = b.v ^ masks_[static_cast<size_t>(b.mask)];
          t0 = offsets_[w];
          t1 = offsets_[w + 1];
          b.work += kLookup;
          if (t0 == t1) continue;
        }
        for (; a0 + b.a < hi; ++b.a) {
          if (b.work >= kPieceNs) {
            hand_over(b.slot, found);
            return false;
          }
          const int64_t a = a0 + b.a;
          const int64_t from = b.mask < 0 ? a + 1 : t0, to = b.mask < 0 ? a1 : t1;
          const uint64_t q = load_le64(&codes_[8 * static_cast<size_t>(a)]);
          for (int64_t c = from; c < to; c += 256) {
            const int64_t e = std::min(to, c + 256);
            const int64_t n_hits = kt_.dct_within(q, codes_.data(), c, e, r_, hits);
            b.work += 2.0 + kCandidate * static_cast<double>(e - c);
            for (int64_t h = 0; h < n_hits; ++h) keep(a, hits[h], q, found, b.work);
          }
          if (found.size() >= 65536) hand_over(b.slot, found);
        }
      }
      b.mask = -1;
      b.a = b.a_lo = 0;
      b.a_hi = INT64_MAX;
      ++b.v;
    }
    hand_over(b.slot, found);
    return b.v >= b.v_end;
  }

  // The candidate pair of sorted members a and t: kept when no earlier
  // block found it and it meets every limit.
  void keep(int64_t a, int64_t t, uint64_t q, std::vector<Pair>& found, double& work) const {
    const uint64_t diff = q ^ load_le64(&codes_[8 * static_cast<size_t>(t)]);
    for (int e = 0; e < k_; ++e) {
      if (radius_[e] >= 0 && kernels::popcount64_portable(diff & mask_[e]) <= radius_[e]) return;
    }
    int64_t i = ids_[static_cast<size_t>(a)], j = ids_[static_cast<size_t>(t)];
    if (i > j) std::swap(i, j);
    if (order_.n > 1 && !meets_rest(order_, 1, x_, i, x_, j, &work)) return;
    found.push_back(Pair{static_cast<int32_t>(i), static_cast<int32_t>(j)});
    work += 2.0;
  }

  void hand_over(int64_t slot, std::vector<Pair>& found) {
    if (found.empty()) return;
    found_.fetch_add(static_cast<int64_t>(found.size()));
    if (!sink_.take(slot, found)) stop_.store(true);
    found.clear();
  }

  const JoinSpec& s_;
  const PackedSet& x_;
  const int64_t n_;
  const int m_;
  const int r_;
  const Poller& poll_;
  PairSink& sink_;
  const LimitOrder order_;
  const kernels::KernelTable& kt_;
  int radius_[kMaxBlocks];
  uint64_t mask_[kMaxBlocks];
  int k_ = 0, width_ = 0, shift_ = 0;
  std::vector<uint32_t> ids_, offsets_;
  std::vector<unsigned char> codes_;
  std::vector<uint64_t> masks_, top_;
  std::atomic<int64_t> found_{0};
  std::atomic<bool> stop_{false};
  double longest_ = 0;
};

}  // namespace

Status run_block_join(const JoinSpec& spec, const BlockPlan& plan, const Poller& poll, PairSink& sink,
                      JoinResult& info) {
  BlockJoin join(spec, plan, poll, sink);
  return join.run(info);
}

}  // namespace detail
}  // namespace search
}  // namespace ferrolune
