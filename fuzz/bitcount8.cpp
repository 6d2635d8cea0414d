// ph_bitcount8 against a bit-by-bit count, for every byte of the input.
#include "fuzz_input.h"
#include "oracle/reference.h"
#include "ph_bytehash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    fuzz::expect_same_int(ph_bitcount8(data[i]), ref::bits_in_byte(data[i]), "ph_bitcount8");
  }
  return 0;
}
