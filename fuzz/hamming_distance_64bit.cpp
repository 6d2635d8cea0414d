// ph_hamming_distance_64bit against a bit-by-bit count, on the fuzzer's
// values and on single-bit and all-but-one-bit neighbours of them, and the
// bit count of every kernel table this CPU runs.
//
// Input: two 64-bit values.
#include "core/kernels/kernels.h"
#include "fuzz_input.h"
#include "oracle/reference.h"
#include "ph_hexhash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint64_t a = in.u64();
  const uint64_t b = in.u64();
  fuzz::expect_same_int(ph_hamming_distance_64bit(a, b), ref::bit_distance(a, b), "a against b");
  for (const auto* k : ferrolune::kernels::available_tables()) {
    fuzz::expect_same_int(k->bit_distance(a, b), ref::bit_distance(a, b), k->name);
  }
  for (int k = 0; k < 64; ++k) {
    const uint64_t bit = uint64_t{1} << k;
    fuzz::expect_same_int(ph_hamming_distance_64bit(a, a ^ bit), 1, "one flipped bit");
    fuzz::expect_same_int(ph_hamming_distance_64bit(a, ~(a ^ bit)), 63, "all but one bit flipped");
    fuzz::expect_same_int(ph_hamming_distance_64bit(a ^ bit, b), ref::bit_distance(a ^ bit, b),
                          "a with one flipped bit against b");
  }
  return 0;
}
