// Making the R form of a signature set (see packed_reader.h) from its parts.
#ifndef FERROLUNE_R_PACKED_WRITER_H
#define FERROLUNE_R_PACKED_WRITER_H

#include <cstdint>
#include <vector>

#include "r/guard.h"
#include "r/packed_reader.h"

namespace ferrolune {

// A set being built in C++ memory, one signature at a time.
struct SetBuilder {
  struct Column {
    std::vector<unsigned char> bytes;
    std::vector<int> lengths;
  };
  std::vector<unsigned char> dct;  // 8 bytes per signature
  Column columns[kMeasureCount];   // by measure, for the byte descriptors

  int64_t size() const { return static_cast<int64_t>(dct.size() / 8); }
  void add_dct(uint64_t value);
  // Appends `n` bytes as the next signature's descriptor m.
  void add_bytes(int m, const unsigned char* bytes, int n);
  // Makes room for `members` signatures, the byte columns like those added
  // so far (within reason).
  void reserve_like_so_far(int64_t members);
};

// The set with these parts: a list with the class "ferrolune_set", ready to
// hand to R, protected by `scope`. `names` is NULL or a character vector of
// one name per signature (InvalidArgument otherwise). Throws RUnwind,
// std::bad_alloc.
SEXP make_set_parts(const SetBuilder& parts, SEXP names, ProtectScope& scope);

// The same from R vectors already made: `dct` raw (8 bytes per signature),
// and per byte descriptor (indexed by measure, the dct elements unused) the
// raw bytes and integer lengths. The vectors are taken as they are, not
// checked: callers make them right.
SEXP make_set(SEXP names, SEXP dct, const SEXP bytes[kMeasureCount],
              const SEXP lengths[kMeasureCount], ProtectScope& scope);

}  // namespace ferrolune

#endif
