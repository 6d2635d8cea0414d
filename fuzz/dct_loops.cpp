// The batch loops of every kernel table this CPU runs against bit-by-bit
// counts: the dct distances to a run of targets, the dct scan within a
// radius, and the mw fractions of a run of targets of any lengths, through
// the column's offsets and through its lengths and marks.
//
// Input: the query's dct value (64 bits), the radius (one byte, as a signed
// value), the first target (one byte), the count of dct targets (16 bits)
// and their codes (8 bytes each, in a block of exactly that size); then the
// query's mw length (one byte), the count of mw targets (one byte), each
// target's mw length (one byte), the query's mw bytes and the targets' bytes.
#include <vector>

#include "core/kernels/kernels.h"
#include "fuzz_input.h"
#include "oracle/reference.h"

namespace {

uint64_t code_at(const uint8_t* p) {
  uint64_t v = 0;
  for (int b = 0; b < 8; ++b) v |= static_cast<uint64_t>(p[b]) << (8 * b);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint64_t q = in.u64();
  const int radius = static_cast<int8_t>(in.u8());
  const int64_t first = in.u8();
  const int64_t n = in.u16() % 4096;
  fuzz::Block codes(in, 8 * static_cast<size_t>(n));
  const int64_t t0 = first < n ? first : n;

  const int q_len = in.u8();
  const int64_t m = in.u8();
  std::vector<int> lengths(static_cast<size_t>(m));
  std::vector<int64_t> offsets(static_cast<size_t>(m) + 1, 0), marks;
  for (int64_t t = 0; t < m; ++t) {
    lengths[static_cast<size_t>(t)] = in.u8() % 160;
    offsets[static_cast<size_t>(t) + 1] =
        offsets[static_cast<size_t>(t)] + lengths[static_cast<size_t>(t)];
  }
  for (int64_t t = 0; t <= m; t += 64) marks.push_back(offsets[static_cast<size_t>(t)]);
  fuzz::Block query(in, static_cast<size_t>(q_len));
  fuzz::Block bytes(in, static_cast<size_t>(offsets.back()));
  ferrolune::ByteColumn by_offsets, by_marks;
  by_offsets.bytes = by_marks.bytes = bytes.data();
  by_offsets.offsets = offsets.data();
  by_marks.lengths = lengths.data();
  by_marks.marks = marks.data();

  std::vector<double> out(static_cast<size_t>(n - t0 + m) + 1);
  std::vector<int32_t> hits(static_cast<size_t>(n - t0) + 1);
  for (const auto* k : ferrolune::kernels::available_tables()) {
    k->dct_loop(q, codes.data(), t0, n, out.data(), 1);
    int64_t within = 0;
    for (int64_t t = t0; t < n; ++t) {
      const int d = ref::bit_distance(q, code_at(codes.data() + 8 * t));
      fuzz::expect_same_double(out[static_cast<size_t>(t - t0)], d, "dct_loop");
      within += d <= radius;
    }
    const int64_t got = k->dct_within(q, codes.data(), t0, n, radius, hits.data());
    fuzz::expect_same_int(got, within, "dct_within count");
    for (int64_t h = 0; h < got; ++h) {
      const int64_t t = hits[static_cast<size_t>(h)];
      if (t < t0 || t >= n || (h > 0 && t <= hits[static_cast<size_t>(h - 1)]))
        fuzz::fail("dct_within position");
      if (ref::bit_distance(q, code_at(codes.data() + 8 * t)) > radius)
        fuzz::fail("dct_within beyond the radius");
    }
    for (const ferrolune::ByteColumn* c : {&by_offsets, &by_marks}) {
      k->mw_loop(query.data(), q_len, *c, 0, m, out.data(), 1);
      for (int64_t t = 0; t < m; ++t) {
        fuzz::expect_same_double(
            out[static_cast<size_t>(t)],
            ref::hammingdistance2(query.data(), q_len,
                                  bytes.data() + offsets[static_cast<size_t>(t)],
                                  lengths[static_cast<size_t>(t)]),
            "mw_loop");
      }
    }
  }
  return 0;
}
