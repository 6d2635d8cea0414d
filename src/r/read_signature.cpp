#include "r/read_signature.h"

#include <climits>
#include <cstring>
#include <new>

#include "core/kernels/kernels.h"
#include "r/package.h"

namespace ferrolune {

unsigned char* ByteSeq::resize(int n) {
  if (n > kInline) {
    heap_.reset(new unsigned char[static_cast<size_t>(n)]);
    data_ = heap_.get();
  } else {
    heap_.reset();
    data_ = inline_;
  }
  size_ = n;
  return data_;
}

namespace {

// ---------------------------------------------------------------------------
// Converting an argument to a list.

struct GuardCall {
  SEXP call;
};

void run_guard(void* data) {
  GuardCall* g = static_cast<GuardCall*>(data);
  Rf_eval(g->call, R_BaseEnv);
}

SEXP sink_value(SEXP sink, const char* name) { return Rf_findVarInFrame(sink, Rf_install(name)); }

}  // namespace

// read_as_list() (R/video_distance.R) runs `as.list(x)` in `env`, a child of the global
// environment holding only `x`, so a user's as.list methods apply as they
// would at top level; it records the warnings, the outcome and the value in
// `sink`. It runs under R_ToplevelExec, so that neither an interrupt nor a
// restart jumps over the C++ frames.
SignatureList as_list(SEXP value, ProtectScope& scope) {
  if (TYPEOF(value) == VECSXP) return SignatureList{value, Rf_getAttrib(value, R_NamesSymbol)};

  SEXP fn = r_unwind_protect([] { return package_function("read_as_list"); });
  SEXP sym_x = Rf_install("x");
  SEXP env = scope(r_unwind_protect([&] { return R_NewEnv(R_GlobalEnv, FALSE, 0); }));
  SEXP sink = scope(r_unwind_protect([&] { return R_NewEnv(R_BaseEnv, FALSE, 0); }));
  r_unwind_protect([&] {
    Rf_defineVar(sym_x, value, env);
    return R_NilValue;
  });
  GuardCall g{scope(r_unwind_protect([&] { return Rf_lang3(fn, env, sink); }))};
  const bool finished = R_ToplevelExec(&run_guard, &g) == TRUE;

  // Warnings first, one by one in the order they came, whatever the outcome.
  SEXP warnings = sink_value(sink, "warnings");
  if (TYPEOF(warnings) == STRSXP) {
    const R_xlen_t n = XLENGTH(warnings);
    for (R_xlen_t i = 0; i < n; ++i) {
      SEXP w = STRING_ELT(warnings, i);
      r_unwind_protect([&] {
        Rf_warning("%s", CHAR(w));
        return R_NilValue;
      });
    }
  }
  SEXP status = sink_value(sink, "status");
  if (!finished || TYPEOF(status) != INTSXP || XLENGTH(status) != 1) {
    throw ReadError{ReadFailure::kInterrupted, nullptr};
  }
  if (INTEGER(status)[0] == 1) throw ReadError{ReadFailure::kAsList, nullptr};
  if (INTEGER(status)[0] == 2) throw ReadError{ReadFailure::kInterrupted, nullptr};
  SEXP list = sink_value(sink, "value");
  // A method that returns something other than a list has not converted the
  // value: reading on would treat an arbitrary object as a list.
  if (TYPEOF(list) != VECSXP) throw ReadError{ReadFailure::kAsList, nullptr};
  // Protected through `sink`.
  return SignatureList{list, Rf_getAttrib(list, R_NamesSymbol)};
}

namespace {

// ---------------------------------------------------------------------------
// Looking up an element by exact name.

R_xlen_t find_position(SEXP names, R_xlen_t n, const char* name) {
  for (R_xlen_t i = 0; i < n; ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return i;
  }
  return -1;
}

SEXP find_element(const SignatureList& sig, const char* name) {
  SEXP names = sig.names;
  if (TYPEOF(names) != STRSXP) throw ReadError{ReadFailure::kIndexOutOfBounds, name};
  R_xlen_t n = XLENGTH(sig.list);
  if (XLENGTH(names) < n) n = XLENGTH(names);
  R_xlen_t pos;
  if (ALTREP(names)) {
    // An ALTREP names vector may materialise its strings, which can fail.
    r_unwind_protect([&] {
      pos = find_position(names, n, name);
      return R_NilValue;
    });
  } else {
    pos = find_position(names, n, name);
  }
  if (pos < 0) throw ReadError{ReadFailure::kIndexOutOfBounds, name};
  return VECTOR_ELT(sig.list, pos);
}

// ---------------------------------------------------------------------------
// Integer and text descriptors.

void check_length(SEXP x, const char* name) {
  if (XLENGTH(x) > INT_MAX) throw ReadError{ReadFailure::kLongVector, name};
}

}  // namespace

SEXP integer_descriptor(const SignatureList& list, const char* name, ProtectScope& scope) {
  SEXP el = find_element(list, name);
  switch (TYPEOF(el)) {
    case INTSXP:
      check_length(el, name);
      return el;
    case LGLSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      check_length(el, name);
      return scope(r_unwind_protect([&] { return Rf_coerceVector(el, INTSXP); }));
    default:
      throw ReadError{ReadFailure::kNotCompatible, name};
  }
}

const char* text_descriptor(const SignatureList& list, ProtectScope& scope) {
  SEXP el = find_element(list, "dct");
  if (TYPEOF(el) == CHARSXP) return CHAR(el);
  if (TYPEOF(el) != STRSXP) throw ReadError{ReadFailure::kExpectingString, "dct"};
  if (XLENGTH(el) != 1) throw ReadError{ReadFailure::kExpectingSingle, "dct"};
  if (ALTREP(el)) {
    SEXP s = scope(r_unwind_protect([&] { return STRING_ELT(el, 0); }));
    return CHAR(s);
  }
  return CHAR(STRING_ELT(el, 0));
}

void copy_bytes(SEXP ints, unsigned char* dst) {
  const int n = static_cast<int>(XLENGTH(ints));
  if (n == 0) return;
  if (!ALTREP(ints)) {
    kernels::low_bytes(INTEGER_RO(ints), n, dst);
    return;
  }
  // ALTREP vectors (1:n and the like) are read by region, never expanded.
  r_unwind_protect([&] {
    int chunk[512];
    for (R_xlen_t start = 0; start < n;) {
      R_xlen_t got = INTEGER_GET_REGION(ints, start, 512, chunk);
      if (got <= 0) break;
      kernels::low_bytes(chunk, static_cast<int>(got), dst + start);
      start += got;
    }
    return R_NilValue;
  });
}

namespace {

void copy_into(SEXP ints, ByteSeq& out) {
  unsigned char* dst = out.resize(static_cast<int>(XLENGTH(ints)));
  copy_bytes(ints, dst);
}

}  // namespace

void read_video_signatures(SEXP a, SEXP b, ProtectScope& scope, VideoSignature& first,
                           VideoSignature& second) {
  const SignatureList list_a = as_list(a, scope);
  const SignatureList list_b = as_list(b, scope);

  SEXP mw_a = integer_descriptor(list_a, "mw", scope);
  SEXP hstrada_a = integer_descriptor(list_a, "hstrada", scope);
  SEXP rd_a = integer_descriptor(list_a, "rd", scope);
  SEXP mw_b = integer_descriptor(list_b, "mw", scope);
  SEXP hstrada_b = integer_descriptor(list_b, "hstrada", scope);
  SEXP rd_b = integer_descriptor(list_b, "rd", scope);

  first.dct = text_descriptor(list_a, scope);
  copy_into(mw_a, first.mw);
  copy_into(rd_a, first.rd);
  copy_into(hstrada_a, first.hstrada);

  second.dct = text_descriptor(list_b, scope);
  copy_into(mw_b, second.mw);
  copy_into(rd_b, second.rd);
  copy_into(hstrada_b, second.hstrada);
}

}  // namespace ferrolune
