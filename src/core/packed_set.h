// A packed set of signatures, as the batch routines read it: n signatures,
// the "dct" values as 8 bytes each, least significant byte first, and each
// byte descriptor as one run of bytes per signature, back to back, with
// n + 1 offsets, or their lengths and the offset of every 64th member (enough
// for a call that steps through runs of members or reads a few of them).
// The storage belongs to the caller; these are views.
#ifndef FERROLUNE_CORE_PACKED_SET_H
#define FERROLUNE_CORE_PACKED_SET_H

#include <cstdint>

#include "core/descriptors.h"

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

// The same order, written.
inline void store_le64(unsigned char* p, uint64_t v) {
  for (int k = 0; k < 8; ++k, v >>= 8) p[k] = static_cast<unsigned char>(v & 0xFF);
}

struct ByteColumn {
  // Members per mark.
  static constexpr int kMarkShift = 6;

  const unsigned char* bytes = nullptr;
  const int64_t* offsets = nullptr;  // n + 1 of them; or null, and then:
  const int* lengths = nullptr;      // n byte counts, and
  const int64_t* marks = nullptr;    // marks[k]: the offset of member k * 64, k <= n / 64

  // The offset of member i (i <= n).
  int64_t start(int64_t i) const {
    if (offsets != nullptr) return offsets[i];
    int64_t at = marks[i >> kMarkShift];
    for (int64_t k = i & ~((int64_t{1} << kMarkShift) - 1); k < i; ++k) at += lengths[k];
    return at;
  }
  const unsigned char* at(int64_t i) const { return bytes + start(i); }
  int length(int64_t i) const {
    return offsets != nullptr ? static_cast<int>(offsets[i + 1] - offsets[i]) : lengths[i];
  }
  bool readable() const { return offsets != nullptr || marks != nullptr; }
};

// Calls f(t, bytes, length) for the members t of [t0, t1) in order: through
// the offsets, or stepping from each member's bytes to the next's.
template <class F>
inline void for_each_member(const ByteColumn& c, int64_t t0, int64_t t1, F&& f) {
  if (c.offsets != nullptr) {
    for (int64_t t = t0; t < t1; ++t) {
      f(t, c.bytes + c.offsets[t], static_cast<int>(c.offsets[t + 1] - c.offsets[t]));
    }
    return;
  }
  const unsigned char* p = t0 < t1 ? c.at(t0) : nullptr;
  for (int64_t t = t0; t < t1; ++t) {
    const int len = c.lengths[t];
    f(t, p, len);
    p += len;
  }
}

struct PackedSet {
  int64_t n = 0;
  const unsigned char* dct = nullptr;  // 8 * n bytes
  ByteColumn mw, rd, hstrada;

  uint64_t dct_value(int64_t i) const { return load_le64(dct + 8 * i); }

  // The column of byte descriptor m (is_byte_descriptor(m)).
  ByteColumn& column(int m) { return m == kMw ? mw : m == kRd ? rd : hstrada; }
  const ByteColumn& column(int m) const { return m == kMw ? mw : m == kRd ? rd : hstrada; }
};

}  // namespace ferrolune

#endif
