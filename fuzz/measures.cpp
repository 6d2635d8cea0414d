// The five values of a distance vector and the three byte measures behind
// them, against plain references, for any lengths (negative ones included)
// and null pointers for empty sequences; the distance vector through every
// kernel table this CPU runs.
//
// Input: a flag byte (bit 0: null pointers for sequences of length <= 0),
// then for each of the two signatures its dct value (64 bits) and the
// lengths of mw, rd and hstrada (32-bit, any sign), then the bytes of the
// first signature's mw, rd, hstrada and of the second's, each in a block of
// exactly its length.
#include "core/measures.h"

#include <memory>

#include "fuzz_input.h"
#include "oracle/reference.h"

namespace {

struct Side {
  uint64_t dct;
  int len[3];
  std::unique_ptr<fuzz::Block> seq[3];

  const unsigned char* ptr(int k, bool nulls) const {
    return nulls && len[k] <= 0 ? nullptr : seq[k]->data();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const bool nulls = in.u8() & 1;
  Side s[2];
  for (Side& side : s) {
    side.dct = in.u64();
    for (int& len : side.len) len = in.count();
  }
  for (Side& side : s) {
    for (int k = 0; k < 3; ++k) side.seq[k].reset(new fuzz::Block(in, fuzz::span(side.len[k])));
  }
  using ferrolune::SignatureView;
  const SignatureView va{s[0].dct,    s[0].ptr(0, nulls), s[0].len[0], s[0].ptr(1, nulls),
                         s[0].len[1], s[0].ptr(2, nulls), s[0].len[2]};
  const SignatureView vb{s[1].dct,    s[1].ptr(0, nulls), s[1].len[0], s[1].ptr(1, nulls),
                         s[1].len[1], s[1].ptr(2, nulls), s[1].len[2]};

  const double want[5] = {static_cast<double>(ref::bit_distance(va.dct, vb.dct)),
                          ref::hammingdistance2(va.mw, va.mw_len, vb.mw, vb.mw_len),
                          ref::rd_distance(va.rd, va.rd_len, vb.rd, vb.rd_len),
                          static_cast<double>(ref::hstrada_distance(va.hstrada, va.hstrada_len,
                                                                    vb.hstrada, vb.hstrada_len)),
                          0.0};
  double got[5] = {-7, -7, -7, -7, -7};
  const char* names[5] = {"dct", "mw", "rd", "hstrada", "constant"};
  for (const auto* table : ferrolune::kernels::available_tables()) {
    ferrolune::distance_vector(va, vb, got, *table);
    for (int k = 0; k < 5; ++k) fuzz::expect_same_double(got[k], want[k], names[k]);
  }

  fuzz::expect_same_double(ferrolune::mw_distance(va.mw, va.mw_len, vb.mw, vb.mw_len), want[1],
                           "mw_distance");
  fuzz::expect_same_double(ferrolune::rd_distance(va.rd, va.rd_len, vb.rd, vb.rd_len), want[2],
                           "rd_distance");
  fuzz::expect_same_int(
      ferrolune::hstrada_distance(va.hstrada, va.hstrada_len, vb.hstrada, vb.hstrada_len),
      ref::hstrada_distance(va.hstrada, va.hstrada_len, vb.hstrada, vb.hstrada_len),
      "hstrada_distance");
  // The other way round: b's rd shifted against a's, b's hstrada bounding.
  fuzz::expect_same_double(ferrolune::rd_distance(vb.rd, vb.rd_len, va.rd, va.rd_len),
                           ref::rd_distance(vb.rd, vb.rd_len, va.rd, va.rd_len),
                           "rd_distance(b, a)");
  fuzz::expect_same_int(
      ferrolune::hstrada_distance(vb.hstrada, vb.hstrada_len, va.hstrada, va.hstrada_len),
      ref::hstrada_distance(vb.hstrada, vb.hstrada_len, va.hstrada, va.hstrada_len),
      "hstrada_distance(b, a)");
  return 0;
}
