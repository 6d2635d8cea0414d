// An exact index on 64-bit dct values: multi-index hashing (Norouzi, Punjani
// and Fleet, "Fast Exact Search in Hamming Space with Multi-Index Hashing").
//
// The 64 bits are cut into m blocks of nearly equal width. For a radius r
// written as r = q * m + a (0 <= a < m), two values within r bits of each
// other differ by at most q bits in one of the first a + 1 blocks or by at
// most q - 1 bits in one of the others: otherwise the blocks alone would
// add up to (a + 1)(q + 1) + (m - a - 1) q = r + 1 differing bits. So a
// query looks up, in each block, every block value within that block's
// radius of its own, and checks the full distance of what it finds.
//
// Each block is a flat array of the members' positions ordered by their
// block value (a counting sort, so positions stay ascending within one
// value), with either a table of offsets indexed by the block value (narrow
// blocks) or the sorted block values themselves, searched by bisection (wide
// blocks). No node-based structure: the index is m + 1 arrays per block.
// Plain C++.
#ifndef FERROLUNE_CORE_SEARCH_DCT_INDEX_H
#define FERROLUNE_CORE_SEARCH_DCT_INDEX_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/kernels/kernels.h"

namespace ferrolune {
namespace search {

constexpr int kMaxBlocks = 16;

// Bit counts by plain arithmetic; callers on CPUs with POPCNT pass a policy
// that uses it (from a function compiled for it), with the same counts.
struct PortablePop {
  static int pop(uint64_t v) { return kernels::popcount64_portable(v); }
};

class DctIndex {
 public:
  // Builds the index over codes[0..n) with `blocks` blocks (1..16). The
  // codes are borrowed: they must outlive the index. Throws std::bad_alloc.
  void build(const uint64_t* codes, int64_t n, int blocks);
  // Builds block k alone (after prepare()), so that blocks can be built on
  // several threads: prepare(), then build_block(k) for every k.
  void prepare(const uint64_t* codes, int64_t n, int blocks);
  void build_block(int k);

  int blocks() const { return m_; }
  int64_t size() const { return n_; }

  // The radius searched in block k for a query radius r (0..64): -1 when
  // the block need not be searched.
  int block_radius(int k, int r) const { return block_radius(m_, k, r); }
  static int block_radius(int m, int k, int r) {
    const int q = r / m, a = r % m;
    return k <= a ? q : q - 1;
  }
  static int block_width(int m, int k) { return 64 / m + (k < 64 % m ? 1 : 0); }

  // Calls emit(position, distance) once for every member whose code is
  // within r bits (0..64) of q, in no particular order. `work` counts the
  // lookups and candidates examined; when it would pass `budget` (budget
  // >= 0) the search stops and returns false, having emitted only part of
  // the answer. Returns true when the answer is complete.
  template <class Pop = PortablePop, class Emit>
  __attribute__((always_inline)) inline bool range(uint64_t q, int r, Emit&& emit, int64_t budget,
                                                   int64_t& work) const;

  // Estimated nanoseconds of one range query of radius r over n random
  // codes with m blocks, and of building such an index.
  static double query_cost(int64_t n, int r, int m);
  static double build_cost(int64_t n, int m);
  // The block count with the least estimated cost for `queries` queries of
  // radius r over n codes (build included), and that cost.
  static int best_blocks(int64_t n, int r, int64_t queries, double* cost);

  // Whether a block of this width over n codes has a table of offsets (a
  // table not much larger than the codes) rather than sorted keys.
  static bool use_direct(int width, int64_t n) {
    return width <= 24 && (int64_t{1} << width) <= 4 * n + 1024;
  }

 private:
  struct Block {
    int shift = 0, width = 0;
    uint64_t mask = 0;   // the block's bits, in place
    bool direct = false; // offsets table rather than sorted keys
    std::vector<uint32_t> ids;
    std::vector<uint64_t> codes;    // codes[t] is the code of ids[t]
    std::vector<uint32_t> offsets;  // direct: 2^width + 1 of them
    std::vector<uint64_t> keys;     // sorted: the block value of ids[t]
  };

  // Whether more than n values lie within s bits of a width-bit value.
  static bool ball_exceeds(int width, int s, int64_t n) {
    double total = 0, c = 1;
    for (int t = 0; t <= s && t <= width; ++t) {
      total += c;
      if (total > static_cast<double>(n)) return true;
      c = c * (width - t) / (t + 1);
    }
    return false;
  }


  // The members whose block k value is v: ids[*from .. *to).
  void bucket(const Block& b, uint64_t v, int64_t* from, int64_t* to) const {
    if (b.direct) {
      *from = b.offsets[v];
      *to = b.offsets[v + 1];
      return;
    }
    const auto lo = std::lower_bound(b.keys.begin(), b.keys.end(), v);
    const auto hi = std::upper_bound(lo, b.keys.end(), v);
    *from = lo - b.keys.begin();
    *to = hi - b.keys.begin();
  }

  const uint64_t* codes_ = nullptr;
  int64_t n_ = 0;
  int m_ = 0;
  Block block_[kMaxBlocks];
};

template <class Pop, class Emit>
inline bool DctIndex::range(uint64_t q, int r, Emit&& emit, int64_t budget, int64_t& work) const {
  if (r < 0 || n_ == 0) return true;
  if (r > 64) r = 64;
  int radius[kMaxBlocks];
  for (int k = 0; k < m_; ++k) radius[k] = block_radius(k, r);
  for (int k = 0; k < m_; ++k) {
    const Block& b = block_[k];
    const int s = radius[k];
    if (s < 0) continue;
    if (ball_exceeds(b.width, s, n_)) {
      // More block values to look up than members: every member is
      // looked at once instead, those within the block's radius kept.
      work += n_;
      if (budget >= 0 && work > budget) return false;
      for (int64_t id = 0; id < n_; ++id) {
        const uint64_t diff = q ^ codes_[id];
        if (Pop::pop(diff & b.mask) > s) continue;
        const int d = Pop::pop(diff);
        if (d > r) continue;
        bool seen = false;
        for (int e = 0; e < k && !seen; ++e) {
          seen = radius[e] >= 0 && Pop::pop(diff & block_[e].mask) <= radius[e];
        }
        if (!seen) emit(id, d);
      }
      continue;
    }
    const uint64_t qv = (q & b.mask) >> b.shift;
    // Every block value within s bits of qv, each once: flips at strictly
    // increasing bit positions, depth first, without recursion.
    int pos[65];
    int depth = 0;
    uint64_t v = qv;
    pos[0] = -1;
    while (true) {
      int64_t from, to;
      bucket(b, v, &from, &to);
      work += 1 + (to - from);
      if (budget >= 0 && work > budget) return false;
      for (int64_t t = from; t < to; ++t) {
        const uint64_t diff = q ^ b.codes[static_cast<size_t>(t)];
        const int d = Pop::pop(diff);
        if (d > r) continue;
        // Found already in an earlier block whose own radius it meets.
        bool seen = false;
        for (int e = 0; e < k && !seen; ++e) {
          seen = radius[e] >= 0 && Pop::pop(diff & block_[e].mask) <= radius[e];
        }
        if (!seen) emit(static_cast<int64_t>(b.ids[static_cast<size_t>(t)]), d);
      }
      // Next value: descend (flip one more bit above the last) when the
      // radius allows, else move the last flip up, else pop.
      if (depth < s && pos[depth] + 1 < b.width) {
        pos[depth + 1] = pos[depth] + 1;
        ++depth;
        v ^= uint64_t{1} << pos[depth];
        continue;
      }
      while (depth > 0 && pos[depth] + 1 >= b.width) {
        v ^= uint64_t{1} << pos[depth];
        --depth;
      }
      if (depth == 0) break;
      v ^= uint64_t{1} << pos[depth];
      ++pos[depth];
      v ^= uint64_t{1} << pos[depth];
    }
  }
  return true;
}

}  // namespace search
}  // namespace ferrolune

#endif
