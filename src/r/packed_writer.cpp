/*
 * Collects signatures in growing C++ vectors, then copies them into R vectors and assembles these
 * into the list that forms a set. The offsets and the name index are derived here from the byte
 * counts and the names, so callers supply neither. New R objects are protected by the caller's
 * scope, which must outlive their use.
 */
#include "r/packed_writer.h"

#include <algorithm>
#include <cstring>

#include "r/conditions.h"
#include "r/entry.h"
#include "r/name_index.h"

namespace ferrolune {

void SetBuilder::add_dct(uint64_t value) {
  unsigned char b[8];
  store_le64(b, value);
  dct.insert(dct.end(), b, b + 8);
}

// An empty signature adds no bytes but still a count of 0, which keeps the counts aligned with the
// members.
void SetBuilder::add_bytes(int m, const unsigned char* bytes, int n) {
  Column& col = columns[m];
  if (n > 0) col.bytes.insert(col.bytes.end(), bytes, bytes + n);
  col.lengths.push_back(n);
}

// Extrapolates from the mean size so far: 10 members holding 500 bytes suggest 50000 bytes for
// 1000 members. With no members yet, the divisor is 1.
void SetBuilder::reserve_like_so_far(int64_t members) {
  const int64_t have = size() > 0 ? size() : 1;
  dct.reserve(static_cast<size_t>(members) * 8);
  for (int m = 0; m < kMeasureCount; ++m) {
    if (!is_byte_descriptor(m)) continue;
    Column& col = columns[m];
    const double want = static_cast<double>(col.bytes.size()) / static_cast<double>(have) *
                        static_cast<double>(members);
    // The cap limits only the memory reserved ahead; the vector can still grow past it.
    col.bytes.reserve(static_cast<size_t>(want < 268435456.0 ? want : 268435456.0));
    col.lengths.reserve(static_cast<size_t>(members));
  }
}

namespace {

SEXP raw_of(const std::vector<unsigned char>& v, ProtectScope& scope) {
  SEXP out = alloc(RAWSXP, static_cast<R_xlen_t>(v.size()), scope);
  // An empty vector's data() may be null, which memcpy must not be given.
  if (!v.empty()) std::memcpy(RAW(out), v.data(), v.size());
  return out;
}

SEXP ints_of(const std::vector<int>& v, ProtectScope& scope) {
  SEXP out = alloc(INTSXP, static_cast<R_xlen_t>(v.size()), scope);
  if (!v.empty()) std::memcpy(INTEGER(out), v.data(), v.size() * sizeof(int));
  return out;
}

}  // namespace

// The offsets of the bytes of every 64th member, for counts `lengths`
// (ByteColumn::marks), stored least significant byte first.
SEXP marks_of(SEXP lengths, ProtectScope& scope) {
  const R_xlen_t n = XLENGTH(lengths);
  const int64_t count = mark_count(n);
  SEXP out = alloc(RAWSXP, static_cast<R_xlen_t>(8 * count), scope);
  const int* len = nullptr;
  // With no members `len` stays null and is not read; the single offset written is 0.
  if (n > 0) {
    r_unwind_protect([&] {  // an ALTREP vector may have to materialise
      len = INTEGER_RO(lengths);
      return R_NilValue;
    });
  }
  unsigned char* p = RAW(out);
  int64_t at = 0;
  // Each offset is written before its run is added. For 130 members, three are stored: 0, the sum
  // of the first 64 counts and the sum of the first 128.
  for (int64_t k = 0; k < count; ++k) {
    store_le64(p + 8 * k, static_cast<uint64_t>(at));
    const int64_t end = std::min<int64_t>(n, (k + 1) << ByteColumn::kMarkShift);
    for (int64_t i = k << ByteColumn::kMarkShift; i < end; ++i) at += len[i];
  }
  return out;
}

SEXP make_set(SEXP names, SEXP dct, const SEXP bytes[kMeasureCount],
              const SEXP lengths[kMeasureCount], ProtectScope& scope) {
  constexpr int kCount = kSetPartCount;
  const char* part_names[kCount];
  for (int p = 0; p < kCount; ++p) part_names[p] = set_part_name(p);
  SEXP out = named_list(part_names, kCount, scope);
  SEXP version = scalar_int(kSetVersion, scope);
  // In the order of set_part_name().
  SEXP values[kCount];
  // `k` must advance in exactly the order of the part names, since values and names are paired by
  // position alone.
  int k = 0;
  values[k++] = names;
  values[k++] = version;
  for (int m = 0; m < kMeasureCount; ++m) {
    if (!is_byte_descriptor(m)) {
      values[k++] = dct;
      continue;
    }
    values[k++] = bytes[m];
    values[k++] = lengths[m];
    values[k++] = marks_of(lengths[m], scope);
  }
  if (names != R_NilValue) names = plain_strings(names, scope);
  // Replaces the names put in above, so that the stored names and the index come from the same
  // vector.
  values[0] = names;
  values[k++] = names == R_NilValue ? R_NilValue : make_name_index(names, scope);
  for (k = 0; k < kCount; ++k) SET_VECTOR_ELT(out, k, values[k]);
  const char* const set_class = "ferrolune_set";
  set_attr(out, R_ClassSymbol, strings(&set_class, 1, scope));
  return out;
}

// Checks the names before allocating anything. The dct entries of `bytes` and `lengths` stay null,
// and make_set() does not read them.
SEXP make_set_parts(const SetBuilder& parts, SEXP names, ProtectScope& scope) {
  if (names != R_NilValue && (TYPEOF(names) != STRSXP || XLENGTH(names) != parts.size())) {
    throw InvalidArgument("expecting NULL or one name per signature");
  }
  SEXP dct = raw_of(parts.dct, scope);
  SEXP bytes[kMeasureCount] = {}, lengths[kMeasureCount] = {};
  for (int c = 0; c < kMeasureCount; ++c) {
    if (!is_byte_descriptor(c)) continue;
    bytes[c] = raw_of(parts.columns[c].bytes, scope);
    lengths[c] = ints_of(parts.columns[c].lengths, scope);
  }
  return make_set(names, dct, bytes, lengths, scope);
}

}  // namespace ferrolune
