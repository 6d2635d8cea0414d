// Reading a signature set (the R list that signature_set() makes) into views
// over its vectors, checking every part a call reads before it is read.
//
// The R form of a set is a plain list (so saveRDS() keeps it whole), by part
// name (the descriptors' parts named by the table in core/descriptors.h):
//   names        NULL or a character vector, one name per signature
//   version      integer, the layout's version (sets without it: 1)
//   dct          raw, 8 bytes per signature, least significant byte first
//   mw, rd, hstrada              raw, every signature's bytes back to back
//   mw_len, rd_len, hstrada_len  integer, the byte count of each signature
//   mw_at, rd_at, hstrada_at     raw, the offset of the bytes of every 64th
//                                signature (members 0, 64, ...; n / 64 + 1
//                                of them), 8 bytes each, least significant
//                                first
//   name_index   NULL (no names) or integer: a hash table of the names
//                (see name_index.h)
// with the class "ferrolune_set". Sets written before the offsets and the
// name index existed have neither and read all the same (slower). Only
// src/r/packed_reader.cpp and src/r/packed_writer.cpp know these parts;
// everything else asks them.
//
// What is checked when: read_packed() checks the layout (every part
// present with its type and size: O(1)) and reads in full the byte
// descriptors a call reads at every member (their counts summed against
// their bytes and offsets: O(n)); a call that reads a few members checks
// only the runs of 64 counts around them (read_members()).
#ifndef FERROLUNE_R_PACKED_READER_H
#define FERROLUNE_R_PACKED_READER_H

#include <cstdint>
#include <vector>

#include "core/descriptors.h"
#include "core/packed_set.h"
#include "r/guard.h"

namespace ferrolune {

// The version of the layout that sets are written with, and the latest one
// this build reads.
constexpr int kSetVersion = 1;

// How much of a byte descriptor has been checked: its layout only, the
// runs of members in PackedRead::verified, or every member.
enum class ColumnRead : unsigned char { kLayout, kSome, kAll };

// A set once read. The views point into the R vectors of the set, which the
// caller keeps alive (protected) while they are used. The arrays are indexed
// by Measure; their dct elements are unused. Column m of `set` may be read
// at member i only when state[m] is kAll, or kSome with i's run verified.
struct PackedRead {
  PackedSet set;
  SEXP names = R_NilValue;                // NULL or a character vector of n names
  SEXP name_index = R_NilValue;           // NULL, or the checked layout of one
  SEXP dct = R_NilValue;                  // the dct part
  SEXP bytes[kMeasureCount] = {};         // the bytes part of each byte descriptor
  SEXP lengths_part[kMeasureCount] = {};  // its byte counts
  SEXP marks_part[kMeasureCount] = {};    // its offsets of every 64th member, or null
  const int* lengths[kMeasureCount] = {};
  // The stored offsets as this machine reads them (null when the set has
  // none, or on a machine that stores integers most significant byte first).
  const int64_t* stored_marks[kMeasureCount] = {};
  ColumnRead state[kMeasureCount] = {};
  std::vector<unsigned char> verified[kMeasureCount];  // per run of 64, with kSome
  std::vector<int64_t> offsets[kMeasureCount];
  std::vector<int64_t> marks[kMeasureCount];  // see ByteColumn::marks, with kAll

  ByteColumn& column(int m) { return set.column(m); }
  const ByteColumn& column(int m) const { return set.column(m); }
  // The bytes stored, dct included.
  int64_t packed_bytes() const;
};

// Checks the layout of `set` and reads it into `out`: every part present
// with its type, 8 dct bytes per signature, a length per signature in each
// byte descriptor, offsets of the size the members need, names NULL or one
// per signature. The byte descriptors in the bit mask `read` (measure_bit())
// are then read in full (read_column()); those in `offsets` get offsets
// (n + 1), for a call that reads them at many scattered members (`offsets`
// is a part of `read`).
//
// Throws InvalidArgument: "not a prepared signature set" when `set` is not a
// list, "the signature set is damaged: ..." (kind kDamaged) when a part is
// wrong, and "the signature set was saved by a later version of Ferrolune
// (layout N); ..." (kind kLayout) for a later layout. Throws RUnwind when R
// fails to materialise an ALTREP part, std::bad_alloc.
void read_packed(SEXP set, PackedRead& out, unsigned read = kAllMeasures, unsigned offsets = 0u);

// Reads byte descriptor m in full, if it is not yet: every count not
// negative, their sum the bytes' length, the stored offsets theirs. Throws
// as read_packed().
void read_column(PackedRead& h, int m);

// Makes byte descriptor m readable at the members pos(k) (from 0) for
// k < count: through the runs of 64 around them when the set stores offsets
// and the members are few, in full otherwise. Throws as read_packed().
void check_run(PackedRead& h, int m, int64_t run);
bool reads_by_runs(const PackedRead& h, int m, int64_t count);
template <typename Pos>
void read_members(PackedRead& h, int m, int64_t count, Pos&& pos) {
  if (h.state[m] == ColumnRead::kAll) return;
  if (!reads_by_runs(h, m, count)) {
    read_column(h, m);
    return;
  }
  for (int64_t k = 0; k < count; ++k)
    check_run(h, m, static_cast<int64_t>(pos(k)) >> ByteColumn::kMarkShift);
}

// Makes ByteColumn::start(0) and start(n) of byte descriptor m readable (the
// first and the last run), for the mean length of its members.
void read_ends(PackedRead& h, int m);

// Makes the offsets of byte descriptor m of a set read by read_packed(),
// reading it in full first, if it has none yet: for a call that finds it
// will read many members after all. Throws as read_packed().
void make_offsets(PackedRead& h, int m);

// The names of the parts of a set, in the order the writer makes them:
// names, version, then each descriptor's parts in the order of the table,
// then name_index.
constexpr int set_part_count() {
  int n = 3;
  for (int m = 0; m < kMeasureCount; ++m) n += is_byte_descriptor(m) ? 3 : 1;
  return n;
}
constexpr int kSetPartCount = set_part_count();
const char* set_part_name(int k);

// The number of offsets stored for n members.
inline int64_t mark_count(int64_t n) { return (n >> ByteColumn::kMarkShift) + 1; }

}  // namespace ferrolune

#endif
