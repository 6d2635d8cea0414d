// A packed set of signatures, as the batch routines read it: n signatures,
// the "dct" values as 8 bytes each, least significant byte first, and each
// byte descriptor as one run of bytes per signature, back to back, with
// n + 1 offsets. The storage belongs to the caller; these are views.
#ifndef FERROLUNE_CORE_PACKED_SET_H
#define FERROLUNE_CORE_PACKED_SET_H

#include <cstdint>

namespace ferrolune {

// Least significant byte first, whatever the machine's byte order, so a set
// saved on one machine reads the same on another. (Written out so that
// compilers see one 8-byte load on such machines.)
inline uint64_t load_le64(const unsigned char* p) {
  return static_cast<uint64_t>(p[0]) | static_cast<uint64_t>(p[1]) << 8 |
         static_cast<uint64_t>(p[2]) << 16 | static_cast<uint64_t>(p[3]) << 24 |
         static_cast<uint64_t>(p[4]) << 32 | static_cast<uint64_t>(p[5]) << 40 |
         static_cast<uint64_t>(p[6]) << 48 | static_cast<uint64_t>(p[7]) << 56;
}

struct ByteColumn {
  const unsigned char* bytes = nullptr;
  const int64_t* offsets = nullptr;  // n + 1 of them, or null when not needed

  const unsigned char* at(int64_t i) const { return bytes + offsets[i]; }
  int length(int64_t i) const { return static_cast<int>(offsets[i + 1] - offsets[i]); }
};

struct PackedSet {
  int64_t n = 0;
  const unsigned char* dct = nullptr;  // 8 * n bytes
  ByteColumn mw, rd, hstrada;

  uint64_t dct_value(int64_t i) const { return load_le64(dct + 8 * i); }
};

}  // namespace ferrolune

#endif
