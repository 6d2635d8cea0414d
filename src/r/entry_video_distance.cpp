// The R entry point: VideoDistance(a, b), called through .Call, a one-line
// entry_unclassed() (see entry.h: its conditions keep the classes they have
// always had) around distance(), which reads both signatures and computes
// the five values.
#include <cstring>

#include "core/hexhash.h"
#include "core/measures.h"
#include "ph_export.h"
#include "r/entry.h"
#include "r/guard.h"
#include "r/read_signature.h"

namespace ferrolune {
namespace {

SignatureView view_of(const VideoSignature& s) {
  return SignatureView{parse_hex(s.dct), s.mw.data(),      s.mw.size(),     s.rd.data(),
                       s.rd.size(),      s.hstrada.data(), s.hstrada.size()};
}

SEXP distance(SEXP a, SEXP b) {
  double values[5];
  {
    ProtectScope scope;
    VideoSignature first, second;
    read_video_signatures(a, b, scope, first, second);
    // A long rd comparison asks between ranges of its shifts whether R has
    // an interrupt (or a passed time limit) pending; R's jump is stopped,
    // kept in the unwind token and resumed once the C++ frames are gone.
    WorkerPoll poll;
    if (!distance_vector_stoppable(view_of(first), view_of(second), values,
                                   [&poll] { return poll(); })) {
      poll.rethrow();
    }
  }
  ProtectScope scope;
  SEXP out = alloc(REALSXP, 5, scope);
  std::memcpy(REAL(out), values, sizeof values);
  return out;
}

}  // namespace
}  // namespace ferrolune

extern "C" PH_EXPORT SEXP VideoDistance(SEXP a, SEXP b) {
  return ferrolune::entry_unclassed([&] { return ferrolune::distance(a, b); });
}
