#include "r/packed_reader.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "r/conditions.h"

namespace ferrolune {

namespace {

// The parts by name: names, version, then per descriptor its part and, for
// a byte descriptor, its lengths part.
struct PartNames {
  const char* name[kSetPartCount];
  int measure[kSetPartCount];  // -1 for names and version
  bool lengths[kSetPartCount];
  PartNames() {
    int k = 0;
    name[k] = "names", measure[k] = -1, lengths[k++] = false;
    name[k] = "version", measure[k] = -1, lengths[k++] = false;
    for (int m = 0; m < kMeasureCount; ++m) {
      name[k] = kMeasures[m].name, measure[k] = m, lengths[k++] = false;
      if (is_byte_descriptor(m)) name[k] = kMeasures[m].lengths_part, measure[k] = m, lengths[k++] = true;
    }
  }
};
const PartNames kParts;
constexpr int kNames = 0, kVersion = 1;

// The parts of a set found by name, by part index and by measure.
struct FoundParts {
  SEXP part[kSetPartCount];
  SEXP bytes[kMeasureCount] = {}, lengths[kMeasureCount] = {};  // bytes[kDct]: the dct part
};

[[noreturn]] void damaged(const char* what) {
  char text[200];
  std::snprintf(text, sizeof text, "the signature set is damaged: %s", what);
  throw InvalidArgument(text);
}

void find_parts(SEXP set, SEXP names, R_xlen_t n, FoundParts& found) {
  for (int p = 0; p < kSetPartCount; ++p) found.part[p] = nullptr;
  for (R_xlen_t i = 0; i < n; ++i) {
    const char* name = CHAR(STRING_ELT(names, i));
    for (int p = 0; p < kSetPartCount; ++p) {
      if (found.part[p] == nullptr && std::strcmp(name, kParts.name[p]) == 0) {
        found.part[p] = VECTOR_ELT(set, i);
        break;
      }
    }
  }
  for (int p = 2; p < kSetPartCount; ++p) {
    (kParts.lengths[p] ? found.lengths : found.bytes)[kParts.measure[p]] = found.part[p];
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
  if (OBJECT(v)) damaged("its version is not a layout version");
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
    throw InvalidArgument(text);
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

}  // namespace

const char* set_part_name(int k) { return k >= 0 && k < kSetPartCount ? kParts.name[k] : nullptr; }

int64_t PackedRead::packed_bytes() const {
  int64_t total = 8 * set.n;
  for (int m = 0; m < kMeasureCount; ++m) {
    if (is_byte_descriptor(m)) total += static_cast<int64_t>(XLENGTH(bytes[m]));
  }
  return total;
}

void make_offsets(PackedRead& h, int m) {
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

void read_packed(SEXP set, PackedRead& out, unsigned columns) {
  static const unsigned char none = 0;
  if (TYPEOF(set) != VECSXP) throw InvalidArgument("not a prepared signature set");
  SEXP list_names = Rf_getAttrib(set, R_NamesSymbol);
  if (TYPEOF(list_names) != STRSXP || XLENGTH(list_names) != XLENGTH(set)) {
    damaged("its parts have no names");
  }
  FoundParts found;
  SEXP* part = found.part;
  if (ALTREP(list_names)) {
    // A wrapper or other ALTREP names vector may materialise its strings.
    r_unwind_protect([&] {
      find_parts(set, list_names, XLENGTH(set), found);
      return R_NilValue;
    });
  } else {
    find_parts(set, list_names, XLENGTH(set), found);
  }
  check_version(part[kVersion]);

  SEXP dct = found.bytes[kDct];
  if (dct == nullptr) damaged("the dct part is missing");
  if (TYPEOF(dct) != RAWSXP || XLENGTH(dct) % 8 != 0) {
    damaged("the dct part is not 8 bytes per signature");
  }
  const R_xlen_t n = XLENGTH(dct) / 8;
  out.set.n = n;
  out.set.dct = n > 0 ? raw_data(dct) : &none;
  out.dct = dct;

  // Every set has a names part, NULL when its members have no names; names
  // with a class of their own were not made by a set.
  if (part[kNames] == nullptr) damaged("the names part is missing");
  SEXP names = part[kNames];
  if (names != R_NilValue && (TYPEOF(names) != STRSXP || XLENGTH(names) != n || OBJECT(names))) {
    damaged("the names are not one per signature");
  }
  out.names = names;

  for (int c = 0; c < kMeasureCount; ++c) {
    if (!is_byte_descriptor(c)) continue;
    SEXP bytes = found.bytes[c];
    SEXP lens = found.lengths[c];
    if (bytes == nullptr || lens == nullptr) damaged("a descriptor's parts are missing");
    if (TYPEOF(bytes) != RAWSXP || TYPEOF(lens) != INTSXP || XLENGTH(lens) != n) {
      damaged("a descriptor's parts do not match");
    }
    out.bytes[c] = bytes;
    out.lengths_part[c] = lens;
    const int* len = n > 0 ? int_data(lens) : nullptr;
    out.lengths[c] = len;
    std::vector<int64_t>& marks = out.marks[c];
    marks.resize(static_cast<size_t>(n >> ByteColumn::kMarkShift) + 1);
    int32_t sign = 0;
    // A sum of n < 2^52 counts below 2^31 (the negative ones are refused
    // whatever the sum) cannot overflow.
    const int64_t total = sum_lengths(len, n, marks.data(), sign);
    if (sign < 0) damaged("a negative length");  // NA included
    if (total != static_cast<int64_t>(XLENGTH(bytes))) damaged("lengths and bytes do not match");
    ByteColumn& col = out.column(c);
    col.bytes = total > 0 ? raw_data(bytes) : &none;
    col.lengths = len;
    col.marks = marks.data();
    col.offsets = nullptr;
    if (columns & measure_bit(c)) make_offsets(out, c);
  }
}

}  // namespace ferrolune
