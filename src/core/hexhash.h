// Hexadecimal hash texts and 64-bit hashes: reading a text into its value
// and counting the bits in which two values differ.
#ifndef FERROLUNE_CORE_HEXHASH_H
#define FERROLUNE_CORE_HEXHASH_H

#include <cstdint>

namespace ferrolune {

// Reads a hash text: one optional leading "0x"/"0X", then hexadecimal digits
// up to the first character that is not one, each shifting the value left
// by four bits (so more than 16 digits keep the last 16). A null pointer or
// a text without a leading digit reads as 0.
uint64_t parse_hex(const char* text);

// Number of bits (0..64) in which two hashes differ.
int bit_distance(uint64_t a, uint64_t b);

}  // namespace ferrolune

#endif
