// Reading a signature set (the R list that signature_set() makes) into views
// over its vectors, after checking every part of it.
//
// The R form of a set is a plain list (so saveRDS() keeps it whole), by part
// name (the descriptors' parts named by the table in core/descriptors.h):
//   names        NULL or a character vector, one name per signature
//   version      integer, the layout's version (sets without it: 1)
//   dct          raw, 8 bytes per signature, least significant byte first
//   mw, rd, hstrada              raw, every signature's bytes back to back
//   mw_len, rd_len, hstrada_len  integer, the byte count of each signature
// with the class "ferrolune_set". Only src/r/packed_reader.cpp and
// src/r/packed_writer.cpp know these parts; everything else asks them.
#ifndef FERROLUNE_R_PACKED_READER_H
#define FERROLUNE_R_PACKED_READER_H

#include <cstdint>
#include <vector>

#include "core/packed_set.h"
#include "r/guard.h"

namespace ferrolune {

// The version of the layout that sets are written with, and the latest one
// this build reads.
constexpr int kSetVersion = 1;

// A set once read. The views point into the R vectors of the set, which the
// caller keeps alive (protected) while they are used. The arrays are indexed
// by Measure; their dct elements are unused.
struct PackedRead {
  PackedSet set;
  SEXP names = R_NilValue;                       // NULL or a character vector of n names
  SEXP dct = R_NilValue;                         // the dct part
  SEXP bytes[kMeasureCount] = {};                // the bytes part of each byte descriptor
  SEXP lengths_part[kMeasureCount] = {};         // and its byte counts
  const int* lengths[kMeasureCount] = {};        // n byte counts per column
  std::vector<int64_t> offsets[kMeasureCount];
  std::vector<int64_t> marks[kMeasureCount];  // see ByteColumn::marks

  ByteColumn& column(int m) { return set.column(m); }
  const ByteColumn& column(int m) const { return set.column(m); }
  // The bytes stored, dct included.
  int64_t packed_bytes() const;
};

// Checks that `set` is a whole set and reads it into `out`: every part
// present with its type, 8 dct bytes per signature, a length per signature
// in each column, none negative, adding up to the column's bytes, and names
// NULL or one per signature. The offsets (n + 1 per column) are made for
// the columns in the bit mask `columns` (measure_bit()), those a call reads at many
// scattered members; the others are checked all the same, and read through
// their lengths and marks (ByteColumn), which cost next to nothing to make
// and suit a call that steps through runs of members or reads a few.
//
// Throws InvalidArgument: "not a prepared signature set" when `set` is not a
// list, "the signature set is damaged: ..." when a part is wrong, and "the
// signature set was saved by a later version of Ferrolune (layout N); ..."
// for a later layout. Throws RUnwind when R fails to materialise an ALTREP
// part, std::bad_alloc.
void read_packed(SEXP set, PackedRead& out, unsigned columns = kAllMeasures);

// Makes the offsets of byte descriptor m of a set read by read_packed(), if
// it has none yet: for a call that finds it will read many members after
// all. Throws std::bad_alloc.
void make_offsets(PackedRead& h, int m);

// The names of the parts of a set, in the order the writer makes them:
// names, version, then each descriptor's parts in the order of the table.
constexpr int set_part_count() {
  int n = 2;
  for (int m = 0; m < kMeasureCount; ++m) n += is_byte_descriptor(m) ? 2 : 1;
  return n;
}
constexpr int kSetPartCount = set_part_count();
const char* set_part_name(int k);

}  // namespace ferrolune

#endif
