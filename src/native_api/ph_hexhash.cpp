// The exported hexadecimal hash functions: thin forwards into the core.
#include "ph_hexhash.h"

#include "core/hexhash.h"

extern "C" {

uint64_t hatol(const char* text) { return ferrolune::parse_hex(text); }

int ph_hamming_distance(const char* textA, const char* textB) {
  const uint64_t a = ferrolune::parse_hex(textA);
  const uint64_t b = ferrolune::parse_hex(textB);
  return ferrolune::bit_distance(a, b);
}

int ph_hamming_distance_64bit(uint64_t hashA, uint64_t hashB) {
  return ferrolune::bit_distance(hashA, hashB);
}

}  // extern "C"
