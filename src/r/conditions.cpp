#include "r/conditions.h"

#include <Rinterface.h>  // Rf_onintr

#include <cstdio>

namespace ferrolune {

void raise_condition(const char* cls, const char* message) {
  SEXP cond = Rf_protect(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(cond, 0, Rf_mkString(message));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("message"));
  SET_STRING_ELT(names, 1, Rf_mkChar("call"));
  Rf_setAttrib(cond, R_NamesSymbol, names);
  SEXP klass = Rf_protect(Rf_allocVector(STRSXP, 4));
  SET_STRING_ELT(klass, 0, Rf_mkChar(cls));
  SET_STRING_ELT(klass, 1, Rf_mkChar("C++Error"));
  SET_STRING_ELT(klass, 2, Rf_mkChar("error"));
  SET_STRING_ELT(klass, 3, Rf_mkChar("condition"));
  Rf_setAttrib(cond, R_ClassSymbol, klass);
  SEXP call = Rf_protect(Rf_lang2(Rf_install("stop"), cond));
  Rf_eval(call, R_BaseNamespace);
  // stop() does not return; this line is never reached.
  Rf_error("%s", message);
}

void describe_read_error(const ReadError& e, const char** cls, char* buf, size_t size) {
  const char* text = "unknown read failure";
  *cls = "std::logic_error";
  switch (e.kind) {
    case ReadFailure::kIndexOutOfBounds:
      *cls = "Rcpp::index_out_of_bounds";
      text = "index out of bounds";
      break;
    case ReadFailure::kNotCompatible:
      *cls = "Rcpp::not_compatible";
      text = "not compatible with requested type";
      break;
    case ReadFailure::kExpectingString:
      *cls = "Rcpp::not_compatible";
      text = "expecting a string";
      break;
    case ReadFailure::kExpectingSingle:
      *cls = "Rcpp::not_compatible";
      text = "expecting a single value";
      break;
    case ReadFailure::kAsList:
      *cls = "Rcpp::not_compatible";
      text = "could not convert using R function : as.list";
      break;
    case ReadFailure::kInterrupted:
      *cls = "Rcpp::internal::InterruptedException";
      text = "interrupted";
      break;
    case ReadFailure::kLongVector:
      *cls = "std::length_error";
      std::snprintf(buf, size,
                    "\"%s\" has more than 2147483647 elements, which Ferrolune does not support",
                    e.element ? e.element : "?");
      return;
  }
  std::snprintf(buf, size, "%s", text);
}

void raise_interrupt() {
  Rf_onintr();
  // Interrupts may be suspended; fall back to an error that says so.
  raise_condition("Rcpp::internal::InterruptedException", "interrupted");
}

void raise_read_error(const ReadError& e) {
  if (e.kind == ReadFailure::kInterrupted) raise_interrupt();
  const char* cls;
  char message[160];
  describe_read_error(e, &cls, message, sizeof message);
  raise_condition(cls, message);
}

void raise_failure(const Failure& f) {
  switch (f.outcome) {
    case Outcome::kReadError:
      raise_read_error(f.error);
    case Outcome::kInvalid:
      raise_condition("std::invalid_argument", f.message);
    case Outcome::kInterrupted:
      raise_interrupt();
    case Outcome::kRUnwind:
      resume_r_unwind();
    case Outcome::kBadAlloc:
      raise_condition("std::bad_alloc", "std::bad_alloc");
    case Outcome::kOk:
    case Outcome::kOther:
      break;
  }
  raise_condition("std::exception", f.what);
}

}  // namespace ferrolune
