// Raising R conditions from the entry points, once every C++ object of the
// call is gone: these functions never return and must be called from a frame
// that owns nothing with a destructor.
#ifndef FERROLUNE_R_CONDITIONS_H
#define FERROLUNE_R_CONDITIONS_H

#include <cstddef>
#include <cstdio>
#include <exception>
#include <new>

#include "r/guard.h"
#include "r/read_signature.h"

namespace ferrolune {

// An argument the call cannot use, other than a malformed signature (which
// is a ReadError); reaches R as a "std::invalid_argument" condition.
struct InvalidArgument {
  const char* message;
};

// A user interrupt noticed between pieces of work.
struct Interrupted {};

enum class Outcome { kOk, kReadError, kInvalid, kInterrupted, kBadAlloc, kRUnwind, kOther };

// How the work of a call ended, kept for its entry point.
struct Failure {
  Outcome outcome = Outcome::kOther;
  ReadError error{ReadFailure::kIndexOutOfBounds, nullptr};
  const char* message = "";  // kInvalid
  char what[512] = {0};      // kOther
};

// Runs `body` (which owns the call's C++ objects and R protections) and
// records how it ended; no exception leaves.
template <typename Body>
void run_catching(Failure& f, Body&& body) noexcept {
  try {
    body();
    f.outcome = Outcome::kOk;
  } catch (const ReadError& e) {
    f.outcome = Outcome::kReadError;
    f.error = e;
  } catch (const InvalidArgument& e) {
    f.outcome = Outcome::kInvalid;
    f.message = e.message;
  } catch (const Interrupted&) {
    f.outcome = Outcome::kInterrupted;
  } catch (const RUnwind&) {
    f.outcome = Outcome::kRUnwind;
  } catch (const std::bad_alloc&) {
    f.outcome = Outcome::kBadAlloc;
  } catch (const std::exception& e) {
    f.outcome = Outcome::kOther;
    std::snprintf(f.what, sizeof f.what, "%s", e.what());
  } catch (...) {
    f.outcome = Outcome::kOther;
    std::snprintf(f.what, sizeof f.what, "%s", "c++ exception (unknown reason)");
  }
}

// Raises the failure recorded in `f` (any outcome but kOk): the R condition,
// R's interrupt, or the R jump that was stopped on the way.
[[noreturn]] void raise_failure(const Failure& f);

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
