#include "r/conditions.h"

#include <Rinterface.h>  // Rf_onintr

#include "r/package.h"

namespace ferrolune {

namespace {

// names[k] for an enum value k, `otherwise` when it is beyond them.
template <size_t N, typename Enum>
const char* name_of(const char* const (&names)[N], Enum value, const char* otherwise) {
  const int k = static_cast<int>(value);
  return k >= 0 && k < static_cast<int>(N) ? names[k] : otherwise;
}

}  // namespace

const char* read_failure_kind(ReadFailure kind) {
  // In the order of ReadFailure.
  static const char* const kKinds[] = {"index_out_of_bounds", "not_compatible", "expecting_string",
                                       "expecting_single",    "as_list",        "interrupted",
                                       "long_vector"};
  return name_of(kKinds, kind, "unknown");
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

// The name under which R/conditions.R knows the kind, in the order of
// InvalidArgument::Kind.
const char* invalid_kind(InvalidArgument::Kind kind) {
  static const char* const kKinds[] = {"invalid", "damaged", "layout", "too_large"};
  return name_of(kKinds, kind, "invalid");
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
