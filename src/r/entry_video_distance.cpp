// The R entry point: VideoDistance(a, b), called through .Call.
//
// Everything that owns a C++ object or an R protection lives in
// compute_distance(), which never lets an exception out. The exported
// function itself holds nothing with a destructor, so it is the one place
// where an R error may be raised or an R jump resumed.
#include <Rcpp.h>

#include <cstring>

#include "core/measures.h"
#include "ph_export.h"
#include "core/hexhash.h"
#include "r/conditions.h"
#include "r/guard.h"
#include "r/read_signature.h"

namespace ferrolune {
namespace {

struct CallResult {
  Failure failure;
  double values[5] = {0, 0, 0, 0, 0};
};

SignatureView view_of(const VideoSignature& s) {
  return SignatureView{parse_hex(s.dct),  s.mw.data(),      s.mw.size(), s.rd.data(),
                       s.rd.size(),   s.hstrada.data(), s.hstrada.size()};
}

void compute_distance(SEXP a, SEXP b, CallResult& r) noexcept {
  run_catching(r.failure, [&] {
    ProtectScope scope;
    VideoSignature first, second;
    read_video_signatures(a, b, scope, first, second);
    // A long rd comparison asks between ranges of its shifts whether R has
    // an interrupt (or a passed time limit) pending; R's jump is stopped,
    // kept in the unwind token and resumed once the C++ frames are gone.
    bool jumped = false;
    auto interrupted = [&jumped] {
      try {
        r_unwind_protect([] {
          R_CheckUserInterrupt();
          return R_NilValue;
        });
      } catch (const RUnwind&) {
        jumped = true;
      }
      return jumped;
    };
    if (!distance_vector_stoppable(view_of(first), view_of(second), r.values, interrupted)) {
      throw RUnwind{};
    }
  });
}

}  // namespace
}  // namespace ferrolune

extern "C" PH_EXPORT SEXP VideoDistance(SEXP a, SEXP b) {
  using namespace ferrolune;
  ensure_unwind_token();
  CallResult r;
  compute_distance(a, b, r);
  if (r.failure.outcome != Outcome::kOk) raise_failure(r.failure);
  SEXP out = Rf_allocVector(REALSXP, 5);
  std::memcpy(REAL(out), r.values, sizeof r.values);
  return out;
}
