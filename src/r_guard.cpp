/*
 * Holds one preserved continuation token, made on first use, with which a stopped R jump is
 * resumed.
 */
#include "r_guard.h"

namespace ferrolune {

SEXP unwind_token() {
  static SEXP token = [] {
    SEXP t = R_MakeUnwindCont();
    R_PreserveObject(t);
    return t;
  }();
  return token;
}

void resume_r_unwind() {
  R_ContinueUnwind(unwind_token());
  // R_ContinueUnwind does not return.
  while (true) {
  }
}

}  // namespace ferrolune
