// The kit every .Call routine is written with: one entry wrapper, one way to
// allocate, one way to build the lists handed back, one interrupt poll and
// the argument readers the routines share.
//
// An exported routine is one line, entry([&] { return work(args...); }):
// work() owns every C++ object and R protection of the call and returns the
// value; entry() catches whatever it throws, keeps the failure as data, and
// raises it in R (a classed condition, R's interrupt, or an R jump stopped on
// the way) once work()'s frames are gone. entry() itself holds nothing with
// a destructor, so R's longjmp skips nothing.
#ifndef FERROLUNE_R_ENTRY_H
#define FERROLUNE_R_ENTRY_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "core/search/search.h"
#include "r/conditions.h"
#include "r/guard.h"
#include "r/routines.h"

namespace ferrolune {

// Runs `work` (a callable returning SEXP) and hands its value to R, or raises
// how it failed. For routines that read a list of signatures member by
// member, entry_reading() passes work a position to keep up to date
// (R_xlen_t&, from 0, -1 outside the members): a read error then names that
// member, by its name in `member_names` (NULL or a character vector).
template <typename Work>
SEXP entry_reading(SEXP member_names, Work&& work, bool classed = true) {
  ensure_unwind_token();
  Failure failure;
  SEXP value = R_NilValue;
  run_catching(failure, [&] { value = work(failure.member); });
  if (failure.outcome == Outcome::kOk) return value;
  raise_failure(failure, member_names, classed);
}

template <typename Work>
SEXP entry(Work&& work) {
  return entry_reading(R_NilValue, [&](R_xlen_t&) { return work(); });
}

// The same for VideoDistance, whose conditions keep the classes they have
// always had (no "ferrolune_error": see raise_failure()).
template <typename Work>
SEXP entry_unclassed(Work&& work) {
  return entry_reading(
      R_NilValue, [&](R_xlen_t&) { return work(); }, false);
}

// A fresh R vector, protected by `scope`. R's own failure to find the memory
// for a large one (an R error) is thrown as std::bad_alloc, raised as a
// classed condition.
SEXP alloc(SEXPTYPE type, R_xlen_t n, ProtectScope& scope);

// The bytes of memory this machine has (infinity when it cannot say): a
// result larger than that cannot be held, and is refused before it is made.
double machine_memory();

// Scalars and strings, protected by `scope`.
SEXP scalar_real(double v, ProtectScope& scope);
SEXP scalar_int(int v, ProtectScope& scope);
SEXP scalar_lgl(bool v, ProtectScope& scope);
SEXP mk_char(const char* text, ProtectScope& scope, cetype_t encoding = CE_UTF8);
// A character vector of the strings.
SEXP strings(const char* const* text, int n, ProtectScope& scope);
// Sets element i of the character vector x to the UTF-8 text of n bytes
// at `text` (which needs no NUL at its end).
void set_string(SEXP x, R_xlen_t i, const char* text, size_t n);

// A list with these names, its elements NULL until set_elt() fills them.
SEXP named_list(std::initializer_list<const char*> names, ProtectScope& scope);
SEXP named_list(const char* const* names, int n, ProtectScope& scope);
// Sets an attribute (names, class, dim...) under protection.
void set_attr(SEXP x, SEXP symbol, SEXP value);

// `x` (a character vector) itself, or a copy in plain memory when it is an
// ALTREP vector (whose elements may be made on access, which can fail).
SEXP plain_strings(SEXP x, ProtectScope& scope);

// The strings of `names` at the positions pos(k) (from 0) for k < m; NA for
// every one when `names` is NULL.
template <typename Pos>
SEXP strings_at(SEXP names, R_xlen_t m, Pos&& pos, ProtectScope& scope) {
  SEXP out = alloc(STRSXP, m, scope);
  // An ALTREP names vector may have to materialise its strings.
  r_unwind_protect([&] {
    for (R_xlen_t k = 0; k < m; ++k) {
      SET_STRING_ELT(out, k, names == R_NilValue ? NA_STRING : STRING_ELT(names, pos(k)));
    }
    return R_NilValue;
  });
  return out;
}

// Honours a pending interrupt, or a time limit that has passed, as R's own:
// R's jump is stopped, the C++ frames unwind (RUnwind) and entry() resumes
// the jump once they are gone.
void poll_interrupt();
// The same every 65,536 steps of a loop over i.
inline void poll_every(R_xlen_t i) {
  if ((i & 0xFFFF) == 0xFFFF) poll_interrupt();
}

// The poll of a run on worker threads, called between pieces of work on the
// calling thread: true (stop) once R has started a jump, which is kept in
// the unwind token; once the workers are done, rethrow() resumes it.
// With `progress` (an R function, or R_NilValue for none), the poll also
// calls progress(done) with the share of the work the search has handed out
// (`done`, which the search writes: search::Poller::done), at most every
// 0.1 s and only when it moved: an error or interrupt there stops the run
// as an interrupt does.
struct WorkerPoll {
  bool jumped = false;
  SEXP progress = R_NilValue;
  double done = 0;
  double shown = -1;
  double shown_at = 0;  // seconds, on a steady clock
  bool operator()();
  static bool poll(void* self) { return (*static_cast<WorkerPoll*>(self))(); }
  void rethrow() const {
    if (jumped) throw RUnwind{};
  }
};

// Arguments. The R side checks them first; these keep the C++ safe whatever
// reaches it. Each throws InvalidArgument{what} for a value it cannot use.
int int_arg(SEXP x, int lo, int hi, const char* what);
double double_arg(SEXP x, const char* what);  // not NaN
bool true_arg(SEXP x);                        // TRUE, or false for anything else
bool flag_arg(SEXP x, const char* what);      // TRUE or FALSE, not NA
int threads_arg(SEXP x);
// A search's progress function (WorkerPoll::progress): NULL or an R function.
SEXP progress_arg(SEXP x);
// A file's path (one string, not NA) in the native encoding, as the
// system's file functions take it (and R's own do).
const char* path_arg(SEXP x);
// From `least` to kMeasureCount distinct measures 0 to 3, in order.
std::vector<int> measures_arg(SEXP x, int least);
// 1-based whole doubles from 1 to n, as 0-based positions. A position
// outside them is refused by `out_of_range()` when it is given (it throws
// a failure of the caller's own), by InvalidArgument otherwise.
std::vector<R_xlen_t> positions_arg(SEXP x, R_xlen_t n, void (*out_of_range)() = nullptr);
// A number of neighbours, whole; `clamp` reads a negative one as 0.
int64_t k_arg(SEXP k, bool clamp);
// The four limits of a search (NA or NaN: none), at least one given.
search::Limits limits_arg(SEXP limits);
// The rows of a search: c(from, to) (whole doubles, 0 <= from <= to <= n,
// half-open, from 0), or NULL for every row.
void rows_arg(SEXP rows, int64_t n, int64_t& from, int64_t& to);

}  // namespace ferrolune

#endif
