// How the work of an entry point ended, recorded as data, and raising it in
// R once every C++ object of the call is gone. The R conditions themselves
// (classes, messages, fields) are made in one place, native_condition() in
// R/conditions.R; the functions here never return and must be called from a
// frame that owns nothing with a destructor.
#ifndef FERROLUNE_R_CONDITIONS_H
#define FERROLUNE_R_CONDITIONS_H

#include <cstddef>
#include <cstdio>
#include <exception>
#include <new>

#include "r/guard.h"
#include "r/read_failure.h"

namespace ferrolune {

// An argument the call cannot use, other than a malformed signature (which
// is a ReadError); reaches R as a "std::invalid_argument" condition whose
// message is `message`, after the class of its kind (see native_failures
// in R/conditions.R).
struct InvalidArgument {
  enum Kind { kArgument, kDamaged, kLayout, kTooLarge };
  explicit InvalidArgument(const char* text, Kind k = kArgument) : kind(k) {
    std::snprintf(message, sizeof message, "%s", text);
  }
  Kind kind;
  char message[256];
};

// A user interrupt noticed between pieces of work.
struct Interrupted {};

enum class Outcome { kOk, kReadError, kInvalid, kInterrupted, kBadAlloc, kRUnwind, kOther };

// How the work of a call ended, kept for its entry point.
struct Failure {
  Outcome outcome = Outcome::kOther;
  ReadError error{ReadFailure::kIndexOutOfBounds, nullptr};
  // For a read error while preparing a set: the member being read (from 0).
  R_xlen_t member = -1;
  char what[512] = {0};                                        // the message of kInvalid and kOther
  InvalidArgument::Kind invalid = InvalidArgument::kArgument;  // with kInvalid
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
    f.invalid = e.kind;
    std::snprintf(f.what, sizeof f.what, "%s", e.message);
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
// R's interrupt, or the R jump that was stopped on the way. A read error of
// a member (f.member >= 0) names it, with its name from `member_names` (the
// names of the list being read, or NULL). The condition has the classes
// "ferrolune_error" and one of its own (see native_failures in
// R/conditions.R) unless `classed` is false: VideoDistance's conditions
// keep exactly the classes they always had.
[[noreturn]] void raise_failure(const Failure& f, SEXP member_names = R_NilValue,
                                bool classed = true);

// R's own interrupt (or, while interrupts are suspended, an error that says
// so).
[[noreturn]] void raise_interrupt(bool classed = true);

}  // namespace ferrolune

#endif
