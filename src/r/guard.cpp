#include "r/guard.h"

namespace ferrolune {

namespace {
// Only ever touched on R's main thread.
SEXP token_ = nullptr;
}  // namespace

void ensure_unwind_token() {
  if (token_ != nullptr) return;
  // Either of these may raise an R error (out of memory); the caller holds
  // no C++ object yet, so R's jump skips nothing and a later call retries.
  SEXP t = Rf_protect(R_MakeUnwindCont());
  R_PreserveObject(t);
  Rf_unprotect(1);
  token_ = t;
}

SEXP unwind_token() {
  ensure_unwind_token();
  return token_;
}

void resume_r_unwind() {
  R_ContinueUnwind(unwind_token());
  // R_ContinueUnwind does not return.
  while (true) {
  }
}

}  // namespace ferrolune
