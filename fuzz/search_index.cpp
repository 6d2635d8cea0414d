// The dct index against the plain scan: every range and nearest-member
// answer for fuzzed codes, radii (0..64), k (0 to more than the set) and
// block counts; and joins under a cascade of limits (index and scan) against
// plain filtering of every pair.
//
// Input: a header byte (block count 1..16 in the low 4 bits), the member
// count (a byte, 0..255), a base code (64 bits), then for each member one
// byte saying how its code is made (bits 0-1: 0 the base, 1 eight bytes of
// its own, 2 the base with bits flipped in one block only, from the next two
// bytes, the block from bits 2-5; 3 the previous code with one bit flipped,
// from the next byte), then for each member the lengths of mw, rd and
// hstrada (a byte each, modulo 9, 7 and 9) and their bytes; then limits (for
// each of dct, mw, rd, hstrada a byte: bit 0 set for a limit, the value
// from bits 1-7, scaled to the measure) and the queries: a count byte, then
// per query a byte (a member's code, or eight bytes of its own when >= n),
// the radius (a byte, modulo 65) and k (a byte).
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/measures.h"
#include "core/search/dct_index.h"
#include "core/search/search.h"
#include "fuzz_input.h"

namespace {

using namespace ferrolune;
using namespace ferrolune::search;

struct Members {
  std::vector<unsigned char> dct, bytes[3];
  std::vector<int64_t> offsets[3];
  PackedSet set;
};

double plain_measure(int m, const PackedSet& s, int64_t i, int64_t j) {
  const SignatureView a{s.dct_value(i), s.mw.at(i),      s.mw.length(i),     s.rd.at(i),
                        s.rd.length(i), s.hstrada.at(i), s.hstrada.length(i)};
  const SignatureView b{s.dct_value(j), s.mw.at(j),      s.mw.length(j),     s.rd.at(j),
                        s.rd.length(j), s.hstrada.at(j), s.hstrada.length(j)};
  double out[5];
  distance_vector(a, b, out);
  return out[m];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const int blocks = 1 + (in.u8() & 15);
  const int n = in.u8();
  const uint64_t base = in.u64();
  std::vector<uint64_t> codes(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const uint8_t how = in.u8();
    uint64_t v = base;
    switch (how & 3) {
      case 1:
        v = in.u64();
        break;
      case 2: {
        const int k = (how >> 2) % blocks;
        int shift = 0;
        for (int e = 0; e < k; ++e) shift += DctIndex::block_width(blocks, e);
        const int width = DctIndex::block_width(blocks, k);
        const uint64_t mask = width == 64 ? ~uint64_t{0} : ((uint64_t{1} << width) - 1) << shift;
        v = base ^ ((static_cast<uint64_t>(in.u16()) << shift) & mask);
        break;
      }
      case 3:
        v = (i > 0 ? codes[static_cast<size_t>(i - 1)] : base) ^ (uint64_t{1} << (in.u8() & 63));
        break;
    }
    codes[static_cast<size_t>(i)] = v;
  }
  Members mem;
  for (uint64_t v : codes)
    for (int k = 0; k < 8; ++k) mem.dct.push_back(static_cast<unsigned char>(v >> (8 * k)));
  const int modulus[3] = {9, 7, 9};
  for (int c = 0; c < 3; ++c) mem.offsets[c].push_back(0);
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) {
      const int len = in.u8() % modulus[c];
      for (int b = 0; b < len; ++b) mem.bytes[c].push_back(in.u8());
      mem.offsets[c].push_back(static_cast<int64_t>(mem.bytes[c].size()));
    }
  }
  for (auto& b : mem.bytes) b.push_back(0);
  mem.dct.push_back(0);
  mem.set.n = n;
  mem.set.dct = mem.dct.data();
  ByteColumn* cols[3] = {&mem.set.mw, &mem.set.rd, &mem.set.hstrada};
  for (int c = 0; c < 3; ++c) *cols[c] = ByteColumn{mem.bytes[c].data(), mem.offsets[c].data()};

  Limits limits;
  const double scale[4] = {0.5, 1.0 / 120, 1.0 / 120, 20.0};
  for (int m = 0; m < 4; ++m) {
    const uint8_t b = in.u8();
    if (b & 1) limits.set(m, (b >> 1) * scale[m] - (m == 0 ? 0.0 : 0.0));
  }

  // Range answers against the scan, for every query.
  DctIndex index;
  index.build(codes.data(), n, blocks);
  const int queries = in.u8() % 16;
  for (int q = 0; q < queries; ++q) {
    const int pick = in.u8();
    const uint64_t code = pick < n ? codes[static_cast<size_t>(pick)] : in.u64();
    const int r = in.u8() % 65;
    std::vector<int> got, want;
    int64_t work = 0;
    index.range(
        code, r,
        [&](int64_t j, int d) {
          if (d != __builtin_popcountll(code ^ codes[static_cast<size_t>(j)]))
            fuzz::fail("range distance");
          got.push_back(static_cast<int>(j));
        },
        -1, work);
    for (int j = 0; j < n; ++j)
      if (__builtin_popcountll(code ^ codes[static_cast<size_t>(j)]) <= r) want.push_back(j);
    std::sort(got.begin(), got.end());
    if (got != want) fuzz::fail("range answer differs from the scan");
    // A budget either completes the same answer or says it stopped.
    int64_t w = 0;
    std::vector<int> part;
    const bool complete = index.range(
        code, r, [&](int64_t j, int) { part.push_back(static_cast<int>(j)); }, n / 3, w);
    std::sort(part.begin(), part.end());
    if (complete && part != want) fuzz::fail("a search within budget differs");

    // Nearest members of this query's member (or of member 0), every way.
    const int64_t k = in.u8();
    if (n == 0) continue;
    KnnSpec ks;
    ks.x = &mem.set;
    ks.y = (q & 1) ? &mem.set : nullptr;
    ks.row_from = pick < n ? pick : 0;
    ks.row_to = ks.row_from + 1;
    ks.k = k;
    ks.by = q % 4;
    ks.blocks = blocks;
    const int64_t width = knn_width(ks);
    std::vector<std::pair<double, int>> all;
    for (int j = 0; j < n; ++j) {
      if (!ks.y && j == ks.row_from) continue;
      double v = plain_measure(ks.by, mem.set, ks.row_from, j);
      if (ks.by == kMw && v < 0) v = 1e300;
      all.emplace_back(v, j);
    }
    std::sort(all.begin(), all.end());
    for (Method method : {Method::kAuto, Method::kIndex, Method::kScan}) {
      if (method == Method::kIndex && ks.by != kDct) continue;
      ks.method = method;
      std::vector<int32_t> j(static_cast<size_t>(width) + 1, -1);
      std::vector<double> v(j.size());
      if (knn(ks, Poller{}, j.data(), v.data()) != Status::kDone) fuzz::fail("knn did not finish");
      for (int64_t t = 0; t < width; ++t) {
        if (j[static_cast<size_t>(t)] != all[static_cast<size_t>(t)].second)
          fuzz::fail("knn order");
        fuzz::expect_same_double(
            v[static_cast<size_t>(t)],
            plain_measure(ks.by, mem.set, ks.row_from, j[static_cast<size_t>(t)]), "knn value");
      }
      if (j[static_cast<size_t>(width)] != -1) fuzz::fail("knn wrote past its rows");
    }
  }

  // The cascade of limits against plain filtering, self-join and cross.
  if (!limits.any()) return 0;
  for (int self = 0; self < 2; ++self) {
    std::vector<Pair> want;
    for (int i = 0; i < n; ++i) {
      for (int j = self ? i + 1 : 0; j < n; ++j) {
        bool ok = true;
        for (int m = 0; m < 4 && ok; ++m) {
          if (!limits.has[m]) continue;
          ok = within(plain_measure(m, mem.set, i, j), limits.value[m]);
        }
        if (ok) want.push_back(Pair{i, j});
      }
    }
    for (Method method : {Method::kAuto, Method::kIndex, Method::kScan}) {
      if (method == Method::kIndex && !limits.has[kDct]) continue;
      JoinSpec s;
      s.x = &mem.set;
      s.y = self ? nullptr : &mem.set;
      s.row_to = n;
      s.limits = limits;
      s.method = method;
      s.blocks = blocks;
      JoinResult r;
      if (join(s, Poller{}, r) != Status::kDone) fuzz::fail("join did not finish");
      if (r.pairs.size() != want.size()) fuzz::fail("join pair count");
      for (size_t p = 0; p < want.size(); ++p) {
        if (r.pairs[p].i != want[p].i || r.pairs[p].j != want[p].j) fuzz::fail("join pairs");
      }
    }
  }
  return 0;
}
