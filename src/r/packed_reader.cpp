#include "r/packed_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "r/conditions.h"
#include "r/name_index.h"

namespace ferrolune {

namespace {

// What a part of a set holds.
enum class Role { kNames, kVersion, kNameIndex, kBytes, kLengths, kMarks };

// The parts by name: names, version, then per descriptor its part and, for
// a byte descriptor, its lengths and offsets parts, then the name index.
struct PartNames {
  const char* name[kSetPartCount];
  Role role[kSetPartCount];
  int measure[kSetPartCount];  // -1 for the parts of no descriptor
  PartNames() {
    int k = 0;
    auto add = [&](const char* n, Role r, int m) { name[k] = n, role[k] = r, measure[k++] = m; };
    add("names", Role::kNames, -1);
    add("version", Role::kVersion, -1);
    for (int m = 0; m < kMeasureCount; ++m) {
      add(kMeasures[m].name, Role::kBytes, m);
      if (!is_byte_descriptor(m)) continue;
      add(kMeasures[m].lengths_part, Role::kLengths, m);
      add(kMeasures[m].marks_part, Role::kMarks, m);
    }
    add("name_index", Role::kNameIndex, -1);
  }
};
const PartNames kParts;

// The parts of a set found by name (null: missing).
struct FoundParts {
  SEXP names = nullptr, version = nullptr, name_index = nullptr;
  SEXP bytes[kMeasureCount] = {}, lengths[kMeasureCount] = {}, marks[kMeasureCount] = {};
};

[[noreturn]] void damaged(const char* what) {
  char text[200];
  std::snprintf(text, sizeof text, "the signature set is damaged: %s", what);
  throw InvalidArgument(text, InvalidArgument::kDamaged);
}

SEXP* slot_of(FoundParts& f, int p) {
  switch (kParts.role[p]) {
    case Role::kNames:
      return &f.names;
    case Role::kVersion:
      return &f.version;
    case Role::kNameIndex:
      return &f.name_index;
    case Role::kBytes:
      return &f.bytes[kParts.measure[p]];
    case Role::kLengths:
      return &f.lengths[kParts.measure[p]];
    case Role::kMarks:
      break;
  }
  return &f.marks[kParts.measure[p]];
}

void find_parts(SEXP set, SEXP names, R_xlen_t n, FoundParts& found) {
  for (R_xlen_t i = 0; i < n; ++i) {
    const char* name = CHAR(STRING_ELT(names, i));
    for (int p = 0; p < kSetPartCount; ++p) {
      SEXP* slot = slot_of(found, p);
      if (*slot == nullptr && std::strcmp(name, kParts.name[p]) == 0) {
        *slot = VECTOR_ELT(set, i);
        break;
      }
    }
  }
}

// The data of a vector; an ALTREP vector may have to materialise it, which
// can raise an R error.
const unsigned char* raw_data(SEXP x) {
  if (!ALTREP(x)) return RAW_RO(x);
  const unsigned char* p = nullptr;
  r_unwind_protect([&] {
    p = RAW_RO(x);
    return R_NilValue;
  });
  return p;
}

const int* int_data(SEXP x) {
  if (!ALTREP(x)) return INTEGER_RO(x);
  const int* p = nullptr;
  r_unwind_protect([&] {
    p = INTEGER_RO(x);
    return R_NilValue;
  });
  return p;
}

void check_version(SEXP v) {
  if (v == nullptr) return;  // sets saved before versions were written
  if (Rf_isObject(v)) damaged("its version is not a layout version");
  double value = NAN;
  if (TYPEOF(v) == INTSXP && XLENGTH(v) == 1 && INTEGER_ELT(v, 0) != NA_INTEGER) {
    value = INTEGER_ELT(v, 0);
  } else if (TYPEOF(v) == REALSXP && XLENGTH(v) == 1) {
    value = REAL_ELT(v, 0);
  }
  if (!(value >= 1) || value != std::floor(value) || value > 1e9)
    damaged("its version is not a layout version");
  if (value > kSetVersion) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "the signature set was saved by a later version of Ferrolune (layout %.0f); "
                  "this version reads layouts up to %d: update Ferrolune to read it",
                  value, kSetVersion);
    throw InvalidArgument(text, InvalidArgument::kLayout);
  }
}

// The sum of n byte counts, with marks[k] set to the sum of those before
// member k * 64 (n / 64 + 1 marks); `sign` gets the counts or'ed together,
// negative when any is (NA included). Blocks of a fixed 64 counts, which
// the compiler sums with vector instructions: this pass reads every count
// of every set a call is given, so it is the floor of that call's cost.
// A block is summed in 32 bits, exact when every count in it is below 2^26
// (64 of them stay below 2^32), and summed again in 64 bits otherwise.
int64_t sum_lengths(const int* len, int64_t n, int64_t* marks, int32_t& sign) {
  constexpr int64_t kBlock = int64_t{1} << ByteColumn::kMarkShift;
  static_assert(kBlock * (int64_t{1} << 26) <= (int64_t{1} << 32), "a block's sum fits 32 bits");
  uint64_t total = 0;
  int32_t any = 0;
  int64_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    marks[i / kBlock] = static_cast<int64_t>(total);
    uint32_t sum = 0;
    int32_t bits = 0;
    for (int64_t k = 0; k < kBlock; ++k) {
      sum += static_cast<uint32_t>(len[i + k]);
      bits |= len[i + k];
    }
    if (static_cast<uint32_t>(bits) >> 26 == 0) {
      total += sum;
    } else {
      uint64_t wide = 0;
      for (int64_t k = 0; k < kBlock; ++k) wide += static_cast<uint32_t>(len[i + k]);
      total += wide;
    }
    any |= bits;
  }
  marks[i / kBlock] = static_cast<int64_t>(total);
  for (; i < n; ++i) {
    total += static_cast<uint32_t>(len[i]);
    any |= len[i];
  }
  sign = any;
  return static_cast<int64_t>(total);
}

// A part as sets are made: a vector without attributes (a dim, a class or
// names would say it was made as something else).
bool plain(SEXP x) { return !has_attributes(x); }

bool little_endian() {
  const uint16_t probe = 1;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

// The layout of byte descriptor c: its parts present, of their types and
// sizes; its counts and offsets are not read here.
void read_column_layout(const FoundParts& found, int c, int64_t n, PackedRead& out) {
  static const unsigned char none = 0;
  SEXP bytes = found.bytes[c];
  SEXP lens = found.lengths[c];
  SEXP marks = found.marks[c];
  if (bytes == nullptr || lens == nullptr) damaged("a descriptor's parts are missing");
  if (TYPEOF(bytes) != RAWSXP || TYPEOF(lens) != INTSXP || XLENGTH(lens) != n || !plain(bytes) ||
      !plain(lens)) {
    damaged("a descriptor's parts do not match");
  }
  if (marks == R_NilValue) marks = nullptr;
  if (marks != nullptr &&
      (TYPEOF(marks) != RAWSXP || XLENGTH(marks) != 8 * mark_count(n) || !plain(marks))) {
    damaged("a descriptor's parts do not match");
  }
  out.bytes[c] = bytes;
  out.lengths_part[c] = lens;
  out.marks_part[c] = marks;
  out.lengths[c] = n > 0 ? int_data(lens) : nullptr;
  // R's vector data is aligned for doubles, so for 8-byte integers too.
  out.stored_marks[c] = marks != nullptr && little_endian()
                            ? reinterpret_cast<const int64_t*>(raw_data(marks))
                            : nullptr;
  out.state[c] = ColumnRead::kLayout;
  ByteColumn& col = out.column(c);
  col = ByteColumn{};
  col.bytes = XLENGTH(bytes) > 0 ? raw_data(bytes) : &none;
}

void read_names(const FoundParts& found, int64_t n, PackedRead& out) {
  // Every set has a names part, NULL when its members have no names; names
  // with a class of their own were not made by a set.
  if (found.names == nullptr) damaged("the names part is missing");
  SEXP names = found.names;
  if (names != R_NilValue &&
      (TYPEOF(names) != STRSXP || XLENGTH(names) != n || Rf_isObject(names))) {
    damaged("the names are not one per signature");
  }
  out.names = names;
  SEXP index = found.name_index == nullptr ? R_NilValue : found.name_index;
  if (index != R_NilValue && (names == R_NilValue || !name_index_fits(index, n))) {
    damaged("its name index does not fit its names");
  }
  out.name_index = index;
}

}  // namespace

const char* set_part_name(int k) { return k >= 0 && k < kSetPartCount ? kParts.name[k] : nullptr; }

int64_t PackedRead::packed_bytes() const {
  int64_t total = 8 * set.n;
  for (int m = 0; m < kMeasureCount; ++m) {
    if (is_byte_descriptor(m)) total += static_cast<int64_t>(XLENGTH(bytes[m]));
  }
  return total;
}

void read_column(PackedRead& h, int c) {
  if (h.state[c] == ColumnRead::kAll) return;
  const int64_t n = h.set.n;
  std::vector<int64_t>& marks = h.marks[c];
  marks.resize(static_cast<size_t>(mark_count(n)));
  int32_t sign = 0;
  // A sum of n < 2^52 counts below 2^31 (the negative ones are refused
  // whatever the sum) cannot overflow.
  const int64_t total = sum_lengths(h.lengths[c], n, marks.data(), sign);
  if (sign < 0) damaged("a negative length");  // NA included
  if (total != static_cast<int64_t>(XLENGTH(h.bytes[c]))) damaged("lengths and bytes do not match");
  if (h.marks_part[c] != nullptr) {
    const unsigned char* stored = raw_data(h.marks_part[c]);
    for (size_t k = 0; k < marks.size(); ++k) {
      if (load_le64(stored + 8 * k) != static_cast<uint64_t>(marks[k]))
        damaged("the offsets of its members do not match their lengths");
    }
  }
  ByteColumn& col = h.column(c);
  col.lengths = h.lengths[c];
  col.marks = marks.data();
  col.offsets = nullptr;
  h.state[c] = ColumnRead::kAll;
}

bool reads_by_runs(const PackedRead& h, int m, int64_t count) {
  return h.stored_marks[m] != nullptr && count <= (h.set.n >> ByteColumn::kMarkShift) / 2;
}

void check_run(PackedRead& h, int m, int64_t run) {
  if (h.state[m] == ColumnRead::kAll) return;
  const int64_t n = h.set.n, last = n >> ByteColumn::kMarkShift;
  std::vector<unsigned char>& verified = h.verified[m];
  if (verified.empty()) verified.assign(static_cast<size_t>(last) + 1, 0);
  if (verified[static_cast<size_t>(run)]) return;
  const int64_t total = static_cast<int64_t>(XLENGTH(h.bytes[m]));
  const int64_t* marks = h.stored_marks[m];
  const int* len = h.lengths[m];
  const int64_t from = marks[run], to = run < last ? marks[run + 1] : total;
  if (from < 0 || from > to || to > total || (run == 0 && from != 0)) {
    damaged("the offsets of its members do not match their lengths");
  }
  int64_t at = from;
  const int64_t end = std::min(n, (run + 1) << ByteColumn::kMarkShift);
  for (int64_t i = run << ByteColumn::kMarkShift; i < end; ++i) {
    if (len[i] < 0) damaged("a negative length");  // NA included
    at += len[i];
  }
  if (at != to) {
    damaged(run == last ? "lengths and bytes do not match"
                        : "the offsets of its members do not match their lengths");
  }
  verified[static_cast<size_t>(run)] = 1;
  ByteColumn& col = h.column(m);
  col.lengths = len;
  col.marks = marks;
  h.state[m] = ColumnRead::kSome;
}

void read_ends(PackedRead& h, int m) {
  if (h.state[m] == ColumnRead::kAll) return;
  if (h.stored_marks[m] == nullptr) {
    read_column(h, m);
    return;
  }
  check_run(h, m, 0);
  check_run(h, m, h.set.n >> ByteColumn::kMarkShift);
}

void make_offsets(PackedRead& h, int m) {
  read_column(h, m);
  ByteColumn& col = h.column(m);
  if (col.offsets != nullptr) return;
  std::vector<int64_t>& offsets = h.offsets[m];
  const int64_t n = h.set.n;
  offsets.resize(static_cast<size_t>(n) + 1);
  int64_t at = 0;
  offsets[0] = 0;
  for (int64_t i = 0; i < n; ++i) offsets[static_cast<size_t>(i) + 1] = at += col.lengths[i];
  col.offsets = offsets.data();
}

void read_packed(SEXP set, PackedRead& out, unsigned read, unsigned offsets) {
  static const unsigned char none = 0;
  if (TYPEOF(set) != VECSXP) throw InvalidArgument("not a prepared signature set");
  SEXP list_names = Rf_getAttrib(set, R_NamesSymbol);
  if (TYPEOF(list_names) != STRSXP || XLENGTH(list_names) != XLENGTH(set)) {
    damaged("its parts have no names");
  }
  FoundParts found;
  if (ALTREP(list_names)) {
    // A wrapper or other ALTREP names vector may materialise its strings.
    r_unwind_protect([&] {
      find_parts(set, list_names, XLENGTH(set), found);
      return R_NilValue;
    });
  } else {
    find_parts(set, list_names, XLENGTH(set), found);
  }
  check_version(found.version);

  SEXP dct = found.bytes[kDct];
  if (dct == nullptr) damaged("the dct part is missing");
  if (TYPEOF(dct) != RAWSXP || XLENGTH(dct) % 8 != 0 || !plain(dct)) {
    damaged("the dct part is not 8 bytes per signature");
  }
  const R_xlen_t n = XLENGTH(dct) / 8;
  out.set.n = n;
  out.set.dct = n > 0 ? raw_data(dct) : &none;
  out.dct = dct;
  read_names(found, n, out);
  for (int c = 0; c < kMeasureCount; ++c) {
    if (is_byte_descriptor(c)) read_column_layout(found, c, n, out);
  }
  for (int c = 0; c < kMeasureCount; ++c) {
    if (!is_byte_descriptor(c)) continue;
    if (read & measure_bit(c)) read_column(out, c);
    if (offsets & measure_bit(c)) make_offsets(out, c);
  }
}

}  // namespace ferrolune
