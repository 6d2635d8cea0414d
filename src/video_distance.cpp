// The R entry point: VideoDistance(a, b), called through .Call.
//
// Everything that owns a C++ object or an R protection lives in
// compute_distance(), which never lets an exception out. The exported
// function itself holds nothing with a destructor, so it is the one place
// where an R error may be raised or an R jump resumed.
#include <Rcpp.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "measures.h"
#include "ph_export.h"
#include "ph_hexhash.h"
#include "r_guard.h"
#include "signature.h"

namespace ferrolune {
namespace {

enum class Outcome { kOk, kReadError, kBadAlloc, kRUnwind, kOther };

struct CallResult {
  Outcome outcome = Outcome::kOther;
  ReadError error{ReadFailure::kIndexOutOfBounds, nullptr};
  double values[5] = {0, 0, 0, 0, 0};
  char what[512] = {0};
};

SignatureView view_of(const VideoSignature& s) {
  return SignatureView{hatol(s.dct),  s.mw.data(),      s.mw.size(), s.rd.data(),
                       s.rd.size(),   s.hstrada.data(), s.hstrada.size()};
}

void compute_distance(SEXP a, SEXP b, CallResult& r) noexcept {
  try {
    ProtectScope scope;
    VideoSignature first, second;
    read_video_signatures(a, b, scope, first, second);
    distance_vector(view_of(first), view_of(second), r.values);
    r.outcome = Outcome::kOk;
  } catch (const ReadError& e) {
    r.outcome = Outcome::kReadError;
    r.error = e;
  } catch (const RUnwind&) {
    r.outcome = Outcome::kRUnwind;
  } catch (const std::bad_alloc&) {
    r.outcome = Outcome::kBadAlloc;
  } catch (const std::exception& e) {
    r.outcome = Outcome::kOther;
    std::snprintf(r.what, sizeof r.what, "%s", e.what());
  } catch (...) {
    r.outcome = Outcome::kOther;
    std::snprintf(r.what, sizeof r.what, "%s", "c++ exception (unknown reason)");
  }
}

// Signals an R error condition of class c(cls, "C++Error", "error",
// "condition") whose conditionMessage() is exactly `message`.
[[noreturn]] void raise_condition(const char* cls, const char* message) {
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

[[noreturn]] void raise_read_error(const ReadError& e) {
  switch (e.kind) {
    case ReadFailure::kIndexOutOfBounds:
      raise_condition("Rcpp::index_out_of_bounds", "index out of bounds");
    case ReadFailure::kNotCompatible:
      raise_condition("Rcpp::not_compatible", "not compatible with requested type");
    case ReadFailure::kExpectingString:
      raise_condition("Rcpp::not_compatible", "expecting a string");
    case ReadFailure::kExpectingSingle:
      raise_condition("Rcpp::not_compatible", "expecting a single value");
    case ReadFailure::kAsList:
      raise_condition("Rcpp::not_compatible", "could not convert using R function : as.list");
    case ReadFailure::kInterrupted:
      Rf_onintr();
      // Interrupts may be suspended; fall back to an error that says so.
      raise_condition("Rcpp::internal::InterruptedException", "interrupted");
    case ReadFailure::kLongVector: {
      char message[160];
      std::snprintf(message, sizeof message,
                    "\"%s\" has more than 2147483647 elements, which Ferrolune does not support",
                    e.element ? e.element : "?");
      raise_condition("std::length_error", message);
    }
  }
  raise_condition("std::logic_error", "unknown read failure");
}

}  // namespace
}  // namespace ferrolune

extern "C" PH_EXPORT SEXP VideoDistance(SEXP a, SEXP b) {
  using namespace ferrolune;
  CallResult r;
  compute_distance(a, b, r);
  switch (r.outcome) {
    case Outcome::kOk:
      break;
    case Outcome::kReadError:
      raise_read_error(r.error);
    case Outcome::kRUnwind:
      resume_r_unwind();
    case Outcome::kBadAlloc:
      raise_condition("std::bad_alloc", "std::bad_alloc");
    case Outcome::kOther:
      raise_condition("std::exception", r.what);
  }
  SEXP out = Rf_allocVector(REALSXP, 5);
  std::memcpy(REAL(out), r.values, sizeof r.values);
  return out;
}
