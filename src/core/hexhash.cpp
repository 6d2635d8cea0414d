#include "core/hexhash.h"

#include "core/kernels/kernels.h"

namespace ferrolune {

namespace {

// Value of one hexadecimal digit, or -1 for any other byte.
inline int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

uint64_t parse_hex(const char* text) {
  if (text == nullptr) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  uint64_t value = 0;
  for (int d; (d = hex_digit(*p)) >= 0; ++p) {
    value = (value << 4) | static_cast<uint64_t>(d);
  }
  return value;
}

// The same count as every other in the module: the active kernel table's.
int bit_distance(uint64_t a, uint64_t b) { return kernels::active_kernels().bit_distance(a, b); }

}  // namespace ferrolune
