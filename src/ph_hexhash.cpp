#include "ph_hexhash.h"

namespace {

// Value of one hexadecimal digit, or -1 for any other byte.
inline int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Branch-free population count of the exclusive or (SWAR, one multiply).
inline int popcount64(uint64_t v) {
  v = v - ((v >> 1) & 0x5555555555555555ULL);
  v = (v & 0x3333333333333333ULL) + ((v >> 2) & 0x3333333333333333ULL);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int>((v * 0x0101010101010101ULL) >> 56);
}

}  // namespace

extern "C" {

uint64_t hatol(const char* text) {
  if (text == nullptr) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  uint64_t value = 0;
  for (int d; (d = hex_digit(*p)) >= 0; ++p) {
    value = (value << 4) | static_cast<uint64_t>(d);
  }
  return value;
}

int ph_hamming_distance(const char* textA, const char* textB) {
  const uint64_t a = hatol(textA);
  const uint64_t b = hatol(textB);
  return popcount64(a ^ b);
}

int ph_hamming_distance_64bit(uint64_t hashA, uint64_t hashB) { return popcount64(hashA ^ hashB); }

}  // extern "C"
