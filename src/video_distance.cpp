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
#include "r_conditions.h"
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
