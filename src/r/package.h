// Functions of the package's own R namespace, for the C++ side to call.
#ifndef FERROLUNE_R_PACKAGE_H
#define FERROLUNE_R_PACKAGE_H

#include "r/guard.h"

namespace ferrolune {

// The function `name` (a string literal) of the Ferrolune namespace, looked
// up once per process and kept for its life. The namespace is found through
// base's getNamespace(), evaluated in the base namespace, and the function in
// the namespace's own frame, so nothing a user defines (in the global
// environment or on the search path) can take their place. May raise an R
// error: call it under r_unwind_protect, or from a frame that owns nothing.
SEXP package_function(const char* name);

}  // namespace ferrolune

#endif
