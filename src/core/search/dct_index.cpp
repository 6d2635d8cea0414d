/*
 * Lays out and fills the arrays of a multi-block index on 64-bit codes, and estimates what
 * building and querying one costs. Building and borrowing both start from lay_out(), which sets
 * each block's bit range and empties its arrays; build_block() then fills the block's own vectors,
 * while borrow() takes lent pointers instead. Either way readers go through the block's view, so
 * they need not know who owns the arrays. The cost functions share ball() and the header's block
 * geometry.
 */
#include "core/search/dct_index.h"

#include <cmath>
#include <new>

#include "core/fp_estimates.h"

namespace ferrolune {
namespace search {

// Each step turns C(w, t) into C(w, t + 1), so ball(16, 2) is 1 + 16 + 120 = 137. Doubles hold the
// sums that would overflow 64 bits; a negative s gives 0.
double ball(int w, int s) {
  double total = 0, c = 1;
  for (int t = 0; t <= s && t <= w; ++t) {
    total += c;
    c = c * (w - t) / (t + 1);
  }
  return total;
}

namespace {

// Rough costs in nanoseconds, from measurements on an x86-64 machine; they
// only steer the choice between the index and a scan, never a result.
constexpr double kLookupDirect = 4.0;
constexpr double kCandidate = 2.2;
// A lookup whose bucket is not in the caches (a large index) costs a miss.
constexpr double kLookupMiss = 40.0;
constexpr double kBuildPerCode = 15.0;

// The base rises from 4 to 40 once ids and codes, 12 bytes a member, pass 4 MB, at about 333,000
// members.
double lookup_cost(int width, int64_t n) {
  // A table of more than 2^16 offsets (256 kB) no longer stays in the
  // nearer caches: each lookup is then a miss or two.
  const double base = 12.0 * static_cast<double>(n) > 4e6 ? kLookupMiss : kLookupDirect;
  if (DctIndex::use_direct(width, n) && width > 16) return base + 20.0;
  return DctIndex::use_direct(width, n)
             ? base
             : kLookupDirect + 3.0 * std::log2(static_cast<double>(n) + 2.0);
}

}  // namespace

void DctIndex::lay_out(const uint64_t* codes, int64_t n, int blocks) {
  if (blocks < 1) blocks = 1;
  if (blocks > kMaxBlocks) blocks = kMaxBlocks;
  // Positions and offsets are 32-bit, and an offset can equal n. The throw comes before any member
  // is changed.
  if (n > static_cast<int64_t>(UINT32_MAX) - 1) throw std::bad_alloc();
  codes_ = codes;
  n_ = n;
  m_ = blocks;
  for (int k = 0; k < m_; ++k) {
    Block& b = block_[k];
    b.width = block_width(m_, k);
    b.shift = block_shift(m_, k);
    // One block alone is 64 bits wide, and shifting a 64-bit value by 64 is undefined.
    b.mask = b.width == 64 ? ~uint64_t{0} : ((uint64_t{1} << b.width) - 1) << b.shift;
    b.view = DctIndexBlock{};
    // Swapping with an empty vector gives the memory back, which clear() would not.
    std::vector<uint32_t>().swap(b.ids);
    std::vector<unsigned char>().swap(b.codes);
    std::vector<uint32_t>().swap(b.offsets);
    std::vector<uint64_t>().swap(b.keys);
  }
}

void DctIndex::prepare(const uint64_t* codes, int64_t n, int blocks) { lay_out(codes, n, blocks); }

void DctIndex::borrow(const uint64_t* codes, int64_t n, int blocks, const DctIndexBlock* arrays) {
  lay_out(codes, n, blocks);
  for (int k = 0; k < m_; ++k) block_[k].view = arrays[k];
}

int64_t DctIndex::block_bytes(int k) const {
  const Block& b = block_[k];
  const int64_t table = b.view.offsets != nullptr ? 4 * ((int64_t{1} << b.width) + 1) : 8 * n_;
  return 12 * n_ + table;
}

namespace {
void store_le64(unsigned char* p, uint64_t v) {
  for (int k = 0; k < 8; ++k) p[k] = static_cast<unsigned char>(v >> (8 * k));
}
}  // namespace

// Writes block k only and just reads the codes, so different blocks can be built at the same time.
void DctIndex::build_block(int k) {
  Block& b = block_[k];
  const size_t n = static_cast<size_t>(n_);
  b.ids.assign(n, 0);
  b.codes.resize(8 * n);
  if (use_direct(b.width, n_)) {
    const size_t values = size_t{1} << b.width;
    b.offsets.assign(values + 1, 0);
    // Counts go one slot up, so that the running sum leaves each value's start in its own slot:
    // block values 2, 0, 2 in a 2-bit block give offsets 0, 1, 1, 3, 3 and ids 1, 0, 2.
    for (size_t i = 0; i < n; ++i) ++b.offsets[((codes_[i] & b.mask) >> b.shift) + 1];
    for (size_t v = 0; v < values; ++v) b.offsets[v + 1] += b.offsets[v];
    // Scatter (positions and codes together) with a moving cursor per
    // value, then restore the offsets.
    for (size_t i = 0; i < n; ++i) {
      const uint64_t v = (codes_[i] & b.mask) >> b.shift;
      const uint32_t at = b.offsets[v]++;
      b.ids[at] = static_cast<uint32_t>(i);
      store_le64(&b.codes[8 * static_cast<size_t>(at)], codes_[i]);
    }
    // Every cursor now stands at the next value's start; moving them up from the top reads each
    // before it is overwritten.
    for (size_t v = values; v > 0; --v) b.offsets[v] = b.offsets[v - 1];
    b.offsets[0] = 0;
    b.view = DctIndexBlock{b.ids.data(), b.codes.data(), b.offsets.data(), nullptr};
    return;
  }
  for (size_t i = 0; i < n; ++i) b.ids[i] = static_cast<uint32_t>(i);
  const uint64_t* codes = codes_;
  const uint64_t mask = b.mask;
  const int shift = b.shift;
  // Stability keeps positions ascending within equal block values.
  std::stable_sort(b.ids.begin(), b.ids.end(), [&](uint32_t x, uint32_t y) {
    return ((codes[x] & mask) >> shift) < ((codes[y] & mask) >> shift);
  });
  b.keys.resize(n);
  for (size_t t = 0; t < n; ++t) {
    store_le64(&b.codes[8 * t], codes[b.ids[t]]);
    b.keys[t] = (codes[b.ids[t]] & mask) >> shift;
  }
  b.view = DctIndexBlock{b.ids.data(), b.codes.data(), nullptr, b.keys.data()};
}

void DctIndex::build(const uint64_t* codes, int64_t n, int blocks) {
  prepare(codes, n, blocks);
  for (int k = 0; k < m_; ++k) build_block(k);
}

int64_t DctIndex::lookup_weight(int k) const {
  const Block& b = block_[k];
  if (b.view.offsets == nullptr) return 8 + 4 * static_cast<int64_t>(std::log2(n_ + 2.0));
  return b.width <= 16 ? 16 : 64;
}

int64_t DctIndex::lookup_work(int r) const {
  if (r < 0 || n_ == 0) return 0;
  if (r > 64) r = 64;
  double work = 0;
  for (int k = 0; k < m_; ++k) {
    const int s = block_radius(k, r);
    if (s < 0) continue;
    const double looks = ball(block_[k].width, s);
    // A ball larger than the index counts as n, since range() then reads the whole block without
    // lookups.
    work += looks > static_cast<double>(n_) ? static_cast<double>(n_)
                                            : looks * static_cast<double>(lookup_weight(k));
  }
  // Converting a double beyond the int64_t range is undefined, hence the cap.
  return work > 9e18 ? INT64_MAX : static_cast<int64_t>(work);
}

double DctIndex::query_cost(int64_t n, int r, int m, double reads) {
  if (r < 0) return 0;
  double cost = 0, uniform = 0;
  for (int k = 0; k < m; ++k) {
    const int s = block_radius(m, k, r);
    if (s < 0) continue;
    const int w = block_width(m, k);
    const double looks = ball(w, s);
    if (looks > static_cast<double>(n)) {
      cost += 1.5 * kCandidate * static_cast<double>(n);  // every member looked at
      continue;
    }
    cost += looks * lookup_cost(w, n);
    // A bucket of random codes holds n / 2^w members. With m = 4 and r = 7 each block looks up 17
    // of 65536 values, so a million codes give about 1038 reads.
    uniform += looks / std::ldexp(1.0, w);
  }
  return cost + kCandidate * static_cast<double>(n) * std::max(uniform, reads);
}

double DctIndex::build_cost(int64_t n, int m) {
  double cost = 0;
  for (int k = 0; k < m; ++k) {
    const int w = block_width(m, k);
    cost += use_direct(w, n)
                ? (w > 16 ? 3 : 1) * kBuildPerCode * static_cast<double>(n) + std::ldexp(1.0, w)
                : 10.0 * static_cast<double>(n) * std::log2(static_cast<double>(n) + 2.0);
  }
  return cost;
}

}  // namespace search
}  // namespace ferrolune
