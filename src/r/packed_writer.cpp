#include "r/packed_writer.h"

#include <cstring>

#include "r/conditions.h"
#include "r/entry.h"

namespace ferrolune {

void SetBuilder::add_dct(uint64_t value) {
  for (int k = 0; k < 8; ++k, value >>= 8) dct.push_back(static_cast<unsigned char>(value & 0xFF));
}

void SetBuilder::add_bytes(int m, const unsigned char* bytes, int n) {
  Column& col = columns[m];
  if (n > 0) col.bytes.insert(col.bytes.end(), bytes, bytes + n);
  col.lengths.push_back(n);
}

void SetBuilder::reserve_like_so_far(int64_t members) {
  const int64_t have = size() > 0 ? size() : 1;
  dct.reserve(static_cast<size_t>(members) * 8);
  for (int m = 0; m < kMeasureCount; ++m) {
    if (!is_byte_descriptor(m)) continue;
    Column& col = columns[m];
    const double want = static_cast<double>(col.bytes.size()) / static_cast<double>(have) *
                        static_cast<double>(members);
    col.bytes.reserve(static_cast<size_t>(want < 268435456.0 ? want : 268435456.0));
    col.lengths.reserve(static_cast<size_t>(members));
  }
}

namespace {

SEXP raw_of(const std::vector<unsigned char>& v, ProtectScope& scope) {
  SEXP out = alloc(RAWSXP, static_cast<R_xlen_t>(v.size()), scope);
  if (!v.empty()) std::memcpy(RAW(out), v.data(), v.size());
  return out;
}

SEXP ints_of(const std::vector<int>& v, ProtectScope& scope) {
  SEXP out = alloc(INTSXP, static_cast<R_xlen_t>(v.size()), scope);
  if (!v.empty()) std::memcpy(INTEGER(out), v.data(), v.size() * sizeof(int));
  return out;
}

}  // namespace

SEXP make_set(SEXP names, SEXP dct, const SEXP bytes[kMeasureCount],
              const SEXP lengths[kMeasureCount], ProtectScope& scope) {
  constexpr int kCount = kSetPartCount;
  const char* part_names[kCount];
  for (int p = 0; p < kCount; ++p) part_names[p] = set_part_name(p);
  SEXP out = named_list(part_names, kCount, scope);
  SEXP version = scalar_int(kSetVersion, scope);
  // In the order of set_part_name().
  SEXP values[kCount];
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
  }
  for (k = 0; k < kCount; ++k) SET_VECTOR_ELT(out, k, values[k]);
  const char* const set_class = "ferrolune_set";
  set_attr(out, R_ClassSymbol, strings(&set_class, 1, scope));
  return out;
}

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
