// Raising R conditions from the entry points, once every C++ object of the
// call is gone: these functions never return and must be called from a frame
// that owns nothing with a destructor.
#ifndef FERROLUNE_R_CONDITIONS_H
#define FERROLUNE_R_CONDITIONS_H

#include <cstddef>

#include "r_guard.h"
#include "signature.h"

namespace ferrolune {

// Signals an R error condition of class c(cls, "C++Error", "error",
// "condition") whose conditionMessage() is exactly `message`.
[[noreturn]] void raise_condition(const char* cls, const char* message);

// The condition class and the fixed message of a read failure other than an
// interrupt; the message is written to `buf`.
void describe_read_error(const ReadError& e, const char** cls, char* buf, size_t size);

// A read failure as an R condition; an interrupt becomes R's own interrupt.
[[noreturn]] void raise_read_error(const ReadError& e);

// R's own interrupt (or, while interrupts are suspended, an error that says
// so).
[[noreturn]] void raise_interrupt();

}  // namespace ferrolune

#endif
