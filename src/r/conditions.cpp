#include "r/conditions.h"

#include <Rinterface.h>  // Rf_onintr

#include "r/package.h"

namespace ferrolune {

const char* read_failure_kind(ReadFailure kind) {
  switch (kind) {
    case ReadFailure::kIndexOutOfBounds:
      return "index_out_of_bounds";
    case ReadFailure::kNotCompatible:
      return "not_compatible";
    case ReadFailure::kExpectingString:
      return "expecting_string";
    case ReadFailure::kExpectingSingle:
      return "expecting_single";
    case ReadFailure::kAsList:
      return "as_list";
    case ReadFailure::kInterrupted:
      return "interrupted";
    case ReadFailure::kLongVector:
      return "long_vector";
  }
  return "unknown";
}

namespace {

// Calls native_stop(kind, detail, member, names, classed) of
// R/conditions.R, which signals the condition. Everything allocated here is
// protected until R's jump, which resets the protection stack.
[[noreturn]] void signal(const char* kind, const char* detail, R_xlen_t member, SEXP names,
                         bool classed) {
  SEXP fn = package_function("native_stop");
  SEXP call = Rf_protect(Rf_allocVector(LANGSXP, 6));
  SETCAR(call, fn);
  SEXP arg = CDR(call);
  SETCAR(arg, Rf_mkString(kind));
  arg = CDR(arg);
  if (detail != nullptr) SETCAR(arg, Rf_mkString(detail));
  arg = CDR(arg);
  if (member >= 0) SETCAR(arg, Rf_ScalarReal(static_cast<double>(member) + 1));
  arg = CDR(arg);
  SETCAR(arg, names);
  arg = CDR(arg);
  SETCAR(arg, Rf_ScalarLogical(classed ? TRUE : FALSE));
  Rf_eval(call, R_BaseEnv);
  // native_stop() does not return.
  Rf_error("%s", kind);
}

const char* invalid_kind(InvalidArgument::Kind kind) {
  switch (kind) {
    case InvalidArgument::kDamaged:
      return "damaged";
    case InvalidArgument::kLayout:
      return "layout";
    case InvalidArgument::kTooLarge:
      return "too_large";
    case InvalidArgument::kArgument:
      break;
  }
  return "invalid";
}

}  // namespace

void raise_interrupt(bool classed) {
  Rf_onintr();
  // Interrupts may be suspended; fall back to an error that says so.
  signal("interrupted", nullptr, -1, R_NilValue, classed);
}

void raise_failure(const Failure& f, SEXP member_names, bool classed) {
  switch (f.outcome) {
    case Outcome::kReadError:
      if (f.error.kind == ReadFailure::kInterrupted) raise_interrupt(classed);
      signal(read_failure_kind(f.error.kind), f.error.element, f.member, member_names, classed);
    case Outcome::kInvalid:
      signal(invalid_kind(f.invalid), f.what, -1, R_NilValue, classed);
    case Outcome::kInterrupted:
      raise_interrupt(classed);
    case Outcome::kRUnwind:
      resume_r_unwind();
    case Outcome::kBadAlloc:
      signal("bad_alloc", nullptr, -1, R_NilValue, classed);
    case Outcome::kOk:
    case Outcome::kOther:
      break;
  }
  signal("exception", f.what, -1, R_NilValue, classed);
}

}  // namespace ferrolune
