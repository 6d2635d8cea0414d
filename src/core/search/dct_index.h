// An exact index on 64-bit dct values: multi-index hashing (Norouzi, Punjani
// and Fleet, "Fast Exact Search in Hamming Space with Multi-Index Hashing").
//
// The 64 bits are cut into m blocks of nearly equal width ("block" means
// this everywhere in the search: one of the m bit ranges). For a radius r
// written as r = q * m + a (0 <= a < m), two values within r bits of each
// other differ by at most q bits in one of the first a + 1 blocks or by at
// most q - 1 bits in one of the others: otherwise the blocks alone would
// add up to (a + 1)(q + 1) + (m - a - 1) q = r + 1 differing bits. So a
// query looks up, in each block, every block value within that block's
// radius of its own, and checks the full distance of what it finds.
//
// Each block is flat arrays (DctIndexBlock): the members' positions ordered
// by their block value (ascending within one value), their codes in the
// same order, and either a table of offsets indexed by the block value
// (narrow blocks) or the sorted block values themselves, searched by
// bisection (wide blocks). No node-based structure, no pointer inside the
// arrays: an index built here can be written to a file as it is and used
// again over the file's bytes mapped into memory (borrow()).
// Plain C++.
#ifndef FERROLUNE_CORE_SEARCH_DCT_INDEX_H
#define FERROLUNE_CORE_SEARCH_DCT_INDEX_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/kernels/kernels.h"

namespace ferrolune {
namespace search {

// Number of values within s bits of a w-bit value: sum of C(w, t), t <= s.
double ball(int w, int s);

// Calls visit(v) for every value v within s bits of `start` in its low
// `width` bits, each once, `start` first: flips at strictly increasing bit
// positions, depth first, without recursion. Stops early, returning false,
// when visit returns false.
template <class Visit>
__attribute__((always_inline)) inline bool for_each_in_ball(uint64_t start, int width, int s,
                                                            Visit&& visit) {
  int pos[65];
  int depth = 0;
  uint64_t v = start;
  pos[0] = -1;
  while (true) {
    if (!visit(v)) return false;
    // Next value: descend (flip one more bit above the last) when the
    // radius allows, else move the last flip up, else pop.
    if (depth < s && pos[depth] + 1 < width) {
      pos[depth + 1] = pos[depth] + 1;
      ++depth;
      v ^= uint64_t{1} << pos[depth];
      continue;
    }
    while (depth > 0 && pos[depth] + 1 >= width) {
      v ^= uint64_t{1} << pos[depth];
      --depth;
    }
    if (depth == 0) break;
    v ^= uint64_t{1} << pos[depth];
    ++pos[depth];
    v ^= uint64_t{1} << pos[depth];
  }
  return true;
}

constexpr int kMaxBlocks = 16;

// The arrays of one block of an index over n members, owned by the index
// (build) or by whoever lent them (borrow). For block k of width w:
//  - ids[t], t < n: member positions, ordered by block value, ascending
//    within one value;
//  - codes[8 t .. 8 t + 8): the dct value of ids[t], least significant byte
//    first (as a packed set stores it, the same on every machine);
//  - offsets: 2^w + 1 of them when the block has a table (direct), the
//    members with block value v being t in [offsets[v], offsets[v + 1]);
//    null otherwise, and then
//  - keys[t], t < n: the block value of ids[t] (ascending); or keys32, the
//    same as 32-bit numbers (a block of 32 bits or fewer, as a segment
//    file keeps them).
struct DctIndexBlock {
  const uint32_t* ids = nullptr;
  const unsigned char* codes = nullptr;
  const uint32_t* offsets = nullptr;
  const uint64_t* keys = nullptr;
  const uint32_t* keys32 = nullptr;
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

  // An index over arrays owned elsewhere (a file mapped into memory, say):
  // `codes` as build() takes them, and arrays[k] for every block k, as
  // block(k) gave them for an index built over the same codes with the
  // same block count. Nothing is copied or checked beyond the block count
  // (a position of n or more read from ids is passed over); everything
  // lent must outlive the index.
  void borrow(const uint64_t* codes, int64_t n, int blocks, const DctIndexBlock* arrays);

  int blocks() const { return m_; }
  int64_t size() const { return n_; }
  // Block k's arrays (after build or borrow), to be written out.
  DctIndexBlock block(int k) const { return block_[k].view; }
  // Whether block k has a table of offsets, and the bytes of its arrays.
  bool block_direct(int k) const { return block_[k].view.offsets != nullptr; }
  int64_t block_bytes(int k) const;

  // The radius searched in block k for a query radius r (0..64): -1 when
  // the block need not be searched.
  int block_radius(int k, int r) const { return block_radius(m_, k, r); }
  static int block_radius(int m, int k, int r) {
    const int q = r / m, a = r % m;
    return k <= a ? q : q - 1;
  }
  static int block_width(int m, int k) { return 64 / m + (k < 64 % m ? 1 : 0); }
  static int block_shift(int m, int k) {
    int shift = 0;
    for (int e = 0; e < k; ++e) shift += block_width(m, e);
    return shift;
  }

  // Calls emit(position, distance) once for every member whose code is
  // within r bits (0..64) of q, in no particular order. The buckets to be
  // read are looked up first: `work` then counts, in members' worth of a
  // scan, the lookups (lookup_weight() each) and the members in those
  // buckets, and when it would pass `budget` (budget >= 0) nothing is
  // emitted and false is returned (a scan of every member costs about the
  // size of the index). Returns true when the answer is complete. Bit
  // counts go through the active kernel table.
  template <class Emit>
  bool range(uint64_t q, int r, Emit&& emit, int64_t budget, int64_t& work) const;

  // Members' worth of a scan that one lookup in block k costs: a table
  // read while the table stays in the nearer caches, a miss once it does
  // not, a bisection of sorted keys.
  int64_t lookup_weight(int k) const;
  // The lookups a query of radius r makes (every block value within each
  // block's radius, the blocks looked at whole counted as their members'
  // worth), in members' worth of a scan: what a query costs before it
  // reads any bucket.
  int64_t lookup_work(int r) const;

  // Estimated nanoseconds of one range query of radius r over n random
  // codes with m blocks, and of building such an index. `reads`: the
  // members read per member of the index, as a sample of the data says
  // (CodeSample::reads); the estimate never goes below random codes'.
  static double query_cost(int64_t n, int r, int m, double reads = 0);
  static double build_cost(int64_t n, int m);

  // Whether a block of this width over n codes has a table of offsets (a
  // table not much larger than the codes) rather than sorted keys.
  static bool use_direct(int width, int64_t n) {
    return width <= 24 && (int64_t{1} << width) <= 4 * n + 1024;
  }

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

 private:
  struct Block {
    int shift = 0, width = 0;
    uint64_t mask = 0;  // the block's bits, in place
    DctIndexBlock view;
    // What build() made (empty when borrowed).
    std::vector<uint32_t> ids;
    std::vector<unsigned char> codes;
    std::vector<uint32_t> offsets;
    std::vector<uint64_t> keys;
  };

  void lay_out(const uint64_t* codes, int64_t n, int blocks);

  // The members whose block value is v: t in [*from, *to).
  void bucket(const Block& b, uint64_t v, int64_t* from, int64_t* to) const {
    if (b.view.offsets != nullptr) {
      *from = b.view.offsets[v];
      *to = b.view.offsets[v + 1];
      return;
    }
    if (b.view.keys32 != nullptr) {
      const uint32_t* keys = b.view.keys32;
      const uint32_t key = static_cast<uint32_t>(v);
      const uint32_t* lo = std::lower_bound(keys, keys + n_, key);
      const uint32_t* hi = std::upper_bound(lo, keys + n_, key);
      *from = lo - keys;
      *to = hi - keys;
      return;
    }
    const uint64_t* keys = b.view.keys;
    const uint64_t* lo = std::lower_bound(keys, keys + n_, v);
    const uint64_t* hi = std::upper_bound(lo, keys + n_, v);
    *from = lo - keys;
    *to = hi - keys;
  }

  // Whether a pair whose codes differ by `diff` is found in a block before
  // block k (and so was emitted there).
  bool found_before(uint64_t diff, int k, const int* radius) const {
    for (int e = 0; e < k; ++e) {
      if (radius[e] >= 0 && kernels::popcount64_portable(diff & block_[e].mask) <= radius[e])
        return true;
    }
    return false;
  }

  const uint64_t* codes_ = nullptr;
  int64_t n_ = 0;
  int m_ = 0;
  Block block_[kMaxBlocks];
};

template <class Emit>
bool DctIndex::range(uint64_t q, int r, Emit&& emit, int64_t budget, int64_t& work) const {
  if (r < 0 || n_ == 0) return true;
  if (r > 64) r = 64;
  const kernels::KernelTable& kt = kernels::active_kernels();
  int radius[kMaxBlocks];
  for (int k = 0; k < m_; ++k) radius[k] = block_radius(k, r);
  // The runs of members to read: (block, from, to), every member of a
  // block (from = to = -1) when its ball holds more values than members.
  struct Run {
    int k;
    int64_t from, to;
  };
  constexpr size_t kStack = 512;
  Run stack_runs[kStack];
  std::vector<Run> more;
  size_t runs = 0;
  auto add_run = [&](const Run& run) {
    if (runs < kStack) {
      stack_runs[runs] = run;
    } else {
      more.push_back(run);
    }
    ++runs;
  };
  for (int k = 0; k < m_; ++k) {
    const Block& b = block_[k];
    const int s = radius[k];
    if (s < 0) continue;
    if (ball_exceeds(b.width, s, n_)) {
      work += n_;
      if (budget >= 0 && work > budget) return false;
      add_run(Run{k, 0, n_});
      continue;
    }
    const int64_t weight = lookup_weight(k);
    const uint64_t qv = (q & b.mask) >> b.shift;
    const bool within = for_each_in_ball(qv, b.width, s, [&](uint64_t v) {
      int64_t from, to;
      bucket(b, v, &from, &to);
      work += weight + (to - from);
      if (budget >= 0 && work > budget) return false;
      if (to > from) add_run(Run{k, from, to});
      return true;
    });
    if (!within) return false;
  }
  constexpr int64_t kRun = 256;
  int32_t hits[kRun];
  // The buckets lie at random in arrays larger than the caches: each is
  // asked for a few buckets ahead of its reading, so that its misses
  // overlap those of the others.
  constexpr size_t kAhead = 8;
  auto run_at = [&](size_t u) -> const Run& {
    return u < kStack ? stack_runs[u] : more[u - kStack];
  };
  for (size_t u = 0; u < runs && u < kAhead; ++u)
    __builtin_prefetch(block_[run_at(u).k].view.codes + 8 * run_at(u).from);
  for (size_t u = 0; u < runs; ++u) {
    if (u + kAhead < runs) {
      const Run& ahead = run_at(u + kAhead);
      __builtin_prefetch(block_[ahead.k].view.codes + 8 * ahead.from);
    }
    const Run& run = run_at(u);
    const Block& b = block_[run.k];
    const int s = radius[run.k];
    const bool whole = run.from == 0 && run.to == n_ && ball_exceeds(b.width, s, n_);
    for (int64_t t0 = run.from; t0 < run.to; t0 += kRun) {
      const int64_t found =
          kt.dct_within(q, b.view.codes, t0, std::min(run.to, t0 + kRun), r, hits);
      for (int64_t h = 0; h < found; ++h) {
        const uint64_t diff = q ^ load_le64(b.view.codes + 8 * static_cast<int64_t>(hits[h]));
        if (whole && kernels::popcount64_portable(diff & b.mask) > s) continue;
        const int64_t id = b.view.ids[hits[h]];
        if (id < n_ && !found_before(diff, run.k, radius))
          emit(id, kernels::popcount64_portable(diff));
      }
    }
  }
  return true;
}

}  // namespace search
}  // namespace ferrolune

#endif
