// ph_hammingdistance2 against a bit-by-bit reference, bit for bit, with
// hashes in blocks of exactly their stated length.
//
// Input: a flag byte (bit 0: hashA null, bit 1: hashB null, bit 2: lenB
// independent of lenA, otherwise equal to it), lenA (32-bit, any sign), lenB
// when independent, then the bytes of hashA and of hashB. The fraction of
// every kernel table this CPU runs too.
#include "core/measures.h"
#include "fuzz_input.h"
#include "oracle/reference.h"
#include "ph_bytehash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t flags = in.u8();
  const int len_a = in.count();
  const int len_b = flags & 4 ? in.count() : len_a;
  fuzz::Block a(in, fuzz::span(len_a));
  fuzz::Block b(in, fuzz::span(len_b));
  unsigned char* pa = flags & 1 ? nullptr : a.data();
  unsigned char* pb = flags & 2 ? nullptr : b.data();
  const double want = ref::hammingdistance2(pa, len_a, pb, len_b);
  fuzz::expect_same_double(ph_hammingdistance2(pa, len_a, pb, len_b), want,
                           "ph_hammingdistance2(a, b)");
  fuzz::expect_same_double(ph_hammingdistance2(pb, len_b, pa, len_a), want,
                           "ph_hammingdistance2(b, a)");
  for (const auto* k : ferrolune::kernels::available_tables()) {
    fuzz::expect_same_double(ferrolune::mw_distance(pa, len_a, pb, len_b, *k), want, k->name);
  }
  return 0;
}
