// ph_hamming_distance of two texts against a bit-by-bit count of the values
// the reference reads from them.
//
// Input: a flag byte (bit 0: first text null, bit 1: second text null), a
// 16-bit length of the first text, its bytes, then the second text's bytes.
#include "oracle/reference.h"
#include "ph_hexhash.h"
#include "text_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t flags = in.u8();
  size_t len_a = in.u16();
  if (len_a > in.left()) len_a = in.left();
  fuzz::Text a(in, len_a);
  fuzz::Text b(in, in.left());
  const char* pa = flags & 1 ? nullptr : a.c_str();
  const char* pb = flags & 2 ? nullptr : b.c_str();
  const int want = ref::bit_distance(ref::hatol(pa), ref::hatol(pb));
  fuzz::expect_same_int(ph_hamming_distance(pa, pb), want, "ph_hamming_distance(a, b)");
  fuzz::expect_same_int(ph_hamming_distance(pb, pa), want, "ph_hamming_distance(b, a)");
  return 0;
}
