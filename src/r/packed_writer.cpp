#include "r/packed_writer.h"

#include <cstring>

#include "r/conditions.h"

namespace ferrolune {

void SetBuilder::add_dct(uint64_t value) {
  for (int k = 0; k < 8; ++k, value >>= 8) dct.push_back(static_cast<unsigned char>(value & 0xFF));
}

void SetBuilder::add_bytes(int c, const unsigned char* bytes, int n) {
  Column& col = columns[c];
  if (n > 0) col.bytes.insert(col.bytes.end(), bytes, bytes + n);
  col.lengths.push_back(n);
}

void SetBuilder::reserve_like_so_far(int64_t members) {
  const int64_t have = size() > 0 ? size() : 1;
  dct.reserve(static_cast<size_t>(members) * 8);
  for (Column& col : columns) {
    const double want = static_cast<double>(col.bytes.size()) / static_cast<double>(have) *
                        static_cast<double>(members);
    col.bytes.reserve(static_cast<size_t>(want < 268435456.0 ? want : 268435456.0));
    col.lengths.reserve(static_cast<size_t>(members));
  }
}

namespace {

SEXP alloc(SEXPTYPE type, R_xlen_t n, ProtectScope& scope) {
  return scope(r_unwind_protect([&] { return Rf_allocVector(type, n); }));
}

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

SEXP make_set(SEXP names, SEXP dct, const SEXP bytes[kSetColumns], const SEXP lengths[kSetColumns],
              ProtectScope& scope) {
  constexpr int kCount = 9;
  static const char* const kNames[kCount] = {"names", "version", "dct",     "mw",         "mw_len",
                                             "rd",    "rd_len",  "hstrada", "hstrada_len"};
  SEXP out = alloc(VECSXP, kCount, scope);
  SEXP version = scope(r_unwind_protect([] { return Rf_ScalarInteger(kSetVersion); }));
  SEXP values[kCount] = {names,    version,    dct,      bytes[0],  lengths[0],
                         bytes[1], lengths[1], bytes[2], lengths[2]};
  for (int k = 0; k < kCount; ++k) SET_VECTOR_ELT(out, k, values[k]);
  r_unwind_protect([&] {
    SEXP nm = Rf_protect(Rf_allocVector(STRSXP, kCount));
    for (int k = 0; k < kCount; ++k) SET_STRING_ELT(nm, k, Rf_mkChar(kNames[k]));
    Rf_setAttrib(out, R_NamesSymbol, nm);
    SEXP cls = Rf_protect(Rf_mkString("ferrolune_set"));
    Rf_setAttrib(out, R_ClassSymbol, cls);
    Rf_unprotect(2);
    return R_NilValue;
  });
  return out;
}

SEXP make_set_parts(const SetBuilder& parts, SEXP names, ProtectScope& scope) {
  if (names != R_NilValue && (TYPEOF(names) != STRSXP || XLENGTH(names) != parts.size())) {
    throw InvalidArgument("expecting NULL or one name per signature");
  }
  SEXP dct = raw_of(parts.dct, scope);
  SEXP bytes[kSetColumns], lengths[kSetColumns];
  for (int c = 0; c < kSetColumns; ++c) {
    bytes[c] = raw_of(parts.columns[c].bytes, scope);
    lengths[c] = ints_of(parts.columns[c].lengths, scope);
  }
  return make_set(names, dct, bytes, lengths, scope);
}

}  // namespace ferrolune
