/*
 * Turns the R values an entry point receives into checked C++ values, and creates and fills the R
 * objects it returns. Calls that can make R jump are wrapped in r_unwind_protect, so that a jump
 * surfaces as the C++ exception RUnwind and destructors still run. A refused argument throws
 * InvalidArgument, which run_catching() records until the condition can be raised. New objects are
 * held by the caller's ProtectScope, so they stay valid only while it lasts.
 */
#include "r/entry.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <new>

#include "core/descriptors.h"
#include "core/fork_join.h"

namespace ferrolune {

namespace {

// Shared by the two callbacks below: the request goes in, and `failed` comes out.
struct Allocation {
  SEXPTYPE type;
  R_xlen_t n;
  bool failed;
};

SEXP allocate(void* data) {
  const Allocation* a = static_cast<const Allocation*>(data);
  return Rf_allocVector(a->type, a->n);
}

SEXP allocation_failed(SEXP, void* data) {
  static_cast<Allocation*>(data)->failed = true;
  return R_NilValue;
}

}  // namespace

// The size test counts elements, not bytes: 65535 doubles, just under 512 KiB, still take the
// short way. There a failed allocation leaves as RUnwind, not as std::bad_alloc.
SEXP alloc(SEXPTYPE type, R_xlen_t n, ProtectScope& scope) {
  // Small vectors as they are; large ones (those R may fail to find the
  // memory for) through R's catching of errors, which costs a few
  // microseconds: R's error (an R condition of no class of ours) becomes
  // std::bad_alloc.
  if (n < (R_xlen_t{1} << 16))
    return scope(r_unwind_protect([&] { return Rf_allocVector(type, n); }));
  Allocation a{type, n, false};
  SEXP v = r_unwind_protect([&] { return R_tryCatchError(&allocate, &a, &allocation_failed, &a); });
  // After an error the handler returned R_NilValue normally, so only the flag tells a failure from
  // a result.
  if (a.failed) throw std::bad_alloc();
  return scope(v);
}

// Physical memory in bytes, multiplied as doubles because the product may not fit a long. When the
// system does not tell, the result is infinite, so a size compared with it never looks too large.
double machine_memory() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && size > 0) return static_cast<double>(pages) * static_cast<double>(size);
#endif
  return HUGE_VAL;
}

SEXP scalar_real(double v, ProtectScope& scope) {
  return scope(r_unwind_protect([&] { return Rf_ScalarReal(v); }));
}

SEXP scalar_int(int v, ProtectScope& scope) {
  return scope(r_unwind_protect([&] { return Rf_ScalarInteger(v); }));
}

SEXP scalar_lgl(bool v, ProtectScope& scope) {
  return scope(r_unwind_protect([&] { return Rf_ScalarLogical(v ? TRUE : FALSE); }));
}

SEXP mk_char(const char* text, ProtectScope& scope, cetype_t encoding) {
  return scope(r_unwind_protect([&] { return Rf_mkCharCE(text, encoding); }));
}

SEXP strings(const char* const* text, int n, ProtectScope& scope) {
  SEXP out = alloc(STRSXP, n, scope);
  r_unwind_protect([&] {
    // `out` is already protected here: each new string may start a garbage collection.
    for (int k = 0; k < n; ++k) SET_STRING_ELT(out, k, Rf_mkCharCE(text[k], CE_UTF8));
    return R_NilValue;
  });
  return out;
}

// `n` must fit in an int, and `x` must be protected by the caller, since making the string may
// collect garbage.
void set_string(SEXP x, R_xlen_t i, const char* text, size_t n) {
  r_unwind_protect([&] {
    SET_STRING_ELT(x, i, Rf_mkCharLenCE(text, static_cast<int>(n), CE_UTF8));
    return R_NilValue;
  });
}

SEXP named_list(const char* const* names, int n, ProtectScope& scope) {
  SEXP out = alloc(VECSXP, n, scope);
  set_attr(out, R_NamesSymbol, strings(names, n, scope));
  return out;
}

SEXP named_list(std::initializer_list<const char*> names, ProtectScope& scope) {
  return named_list(names.begin(), static_cast<int>(names.size()), scope);
}

// Copies an ALTREP vector into an ordinary one, so that later element reads run no ALTREP method,
// which could allocate or raise an R error. The strings themselves are shared, and any other
// vector comes back as it is.
SEXP plain_strings(SEXP x, ProtectScope& scope) {
  if (!ALTREP(x)) return x;
  const R_xlen_t n = XLENGTH(x);
  SEXP out = alloc(STRSXP, n, scope);
  r_unwind_protect([&] {
    for (R_xlen_t i = 0; i < n; ++i) SET_STRING_ELT(out, i, STRING_ELT(x, i));
    return R_NilValue;
  });
  return out;
}

void set_attr(SEXP x, SEXP symbol, SEXP value) {
  r_unwind_protect([&] {
    Rf_setAttrib(x, symbol, value);
    return R_NilValue;
  });
}

void poll_interrupt() {
  r_unwind_protect([] {
    R_CheckUserInterrupt();
    return R_NilValue;
  });
}

// Returns true to ask for a stop instead of letting RUnwind out: run_chunks(), for one, would
// swallow an exception from its poll. `jumped` stays set, so later calls return true as well.
bool WorkerPoll::operator()() {
  try {
    poll_interrupt();
    if (progress != R_NilValue && done > shown) {
      const double now =
          std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
      // At most ten progress calls a second, and none unless `done` has grown since the last one.
      if (now - shown_at >= 0.1) {
        shown = done;
        shown_at = now;
        const double share = done;
        SEXP f = progress;
        r_unwind_protect([f, share] {
          SEXP value = PROTECT(Rf_ScalarReal(share));
          SEXP call = PROTECT(Rf_lang2(f, value));
          Rf_eval(call, R_GlobalEnv);
          UNPROTECT(2);
          return R_NilValue;
        });
      }
    }
  } catch (const RUnwind&) {
    jumped = true;
  }
  return jumped;
}

SEXP progress_arg(SEXP x) {
  if (x != R_NilValue && !Rf_isFunction(x)) throw InvalidArgument{"expecting a function or NULL"};
  return x;
}

// No coercion: a double 4 is refused. NA_integer_ is the smallest int, so any `lo` above that
// refuses it too.
int int_arg(SEXP x, int lo, int hi, const char* what) {
  if (TYPEOF(x) != INTSXP || XLENGTH(x) != 1 || INTEGER(x)[0] < lo || INTEGER(x)[0] > hi)
    throw InvalidArgument{what};
  return INTEGER(x)[0];
}

// NA and NaN are refused, but infinities pass; k_arg() handles them itself.
double double_arg(SEXP x, const char* what) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != 1 || std::isnan(REAL(x)[0]))
    throw InvalidArgument{what};
  return REAL(x)[0];
}

// Anything but a single TRUE, NA included, counts as false; flag_arg() throws instead.
bool true_arg(SEXP x) { return TYPEOF(x) == LGLSXP && XLENGTH(x) == 1 && LOGICAL(x)[0] == TRUE; }

bool flag_arg(SEXP x, const char* what) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
    throw InvalidArgument{what};
  return LOGICAL(x)[0] != 0;
}

const char* path_arg(SEXP x) {
  if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1 || STRING_ELT(x, 0) == NA_STRING)
    throw InvalidArgument{"expecting a path"};
  // A string marked UTF-8 or latin1 is translated (an R error where the
  // native encoding cannot hold it); the text lives until the call returns.
  const char* text = nullptr;
  r_unwind_protect([&] {
    text = Rf_translateChar(STRING_ELT(x, 0));
    return R_NilValue;
  });
  return text;
}

int threads_arg(SEXP x) {
  return int_arg(x, 1, kMaxThreads, "expecting a positive number of threads");
}

std::vector<int> measures_arg(SEXP x, int least) {
  if (TYPEOF(x) != INTSXP || XLENGTH(x) < least || XLENGTH(x) > kMeasureCount) {
    throw InvalidArgument{least > 0 ? "expecting one to four measures"
                                    : "expecting up to four measures"};
  }
  std::vector<int> out;
  bool seen[kMeasureCount] = {};
  for (R_xlen_t k = 0; k < XLENGTH(x); ++k) {
    const int m = INTEGER(x)[k];
    // The range test comes first because it guards the index into `seen`; it also refuses NA,
    // which is negative.
    if (m < 0 || m >= kMeasureCount || seen[m])
      throw InvalidArgument{"expecting distinct measures 0 to 3"};
    seen[m] = true;
    out.push_back(m);
  }
  return out;
}

// Turns R's positions from 1 into offsets from 0, keeping order and duplicates: 3 gives 2.
// `out_of_range`, when given, may throw an error of its own; if it returns, the general one
// follows.
std::vector<R_xlen_t> positions_arg(SEXP x, R_xlen_t n, void (*out_of_range)()) {
  if (TYPEOF(x) != REALSXP) throw InvalidArgument("expecting positions as a double vector");
  const R_xlen_t m = XLENGTH(x);
  const double* idx = REAL_RO(x);
  std::vector<R_xlen_t> pick(static_cast<size_t>(m));
  for (R_xlen_t k = 0; k < m; ++k) {
    const double p = idx[k];
    // Written as a negated test so that NaN fails it. The range is checked before the cast, which
    // is undefined for a double that int64_t cannot hold; 2.5 then fails because it casts to 2.
    if (!(p >= 1 && p <= static_cast<double>(n)) ||
        p != static_cast<double>(static_cast<int64_t>(p))) {
      if (out_of_range != nullptr) out_of_range();
      throw InvalidArgument("positions out of range");
    }
    pick[static_cast<size_t>(k)] = static_cast<R_xlen_t>(p) - 1;
  }
  return pick;
}

int64_t k_arg(SEXP k, bool clamp) {
  const double kk = double_arg(k, "expecting a number of neighbours");
  if (!clamp && !(kk >= 0)) throw InvalidArgument{"expecting a number of neighbours"};
  // Fractions are cut off (2.9 gives 2), and with `clamp` a negative number gives 0. Infinity
  // becomes INT64_MAX / 4 and so never reaches the cast.
  return kk >= 4e18 ? INT64_MAX / 4 : static_cast<int64_t>(kk < 0 ? 0 : kk);
}

// An NA leaves its measure without a limit: c(10, NA, NA, 0.5) limits measures 0 and 3 only. Four
// NAs are refused.
search::Limits limits_arg(SEXP limits) {
  if (TYPEOF(limits) != REALSXP || XLENGTH(limits) != kMeasureCount)
    throw InvalidArgument{"expecting four limits"};
  search::Limits l;
  for (int m = 0; m < kMeasureCount; ++m) {
    const double v = REAL(limits)[m];
    if (!std::isnan(v)) l.set(m, v);  // NA is a NaN
  }
  if (!l.any()) throw InvalidArgument{"expecting at least one limit"};
  return l;
}

// Rows count from 0 and `to` is one past the last, unlike the positions of positions_arg(): with n
// = 10, NULL means the same as c(0, 10), and c(10, 10) is a valid empty range. `from` and `to` are
// written only once the checks have passed.
void rows_arg(SEXP rows, int64_t n, int64_t& from, int64_t& to) {
  if (rows == R_NilValue) {
    from = 0;
    to = n;
    return;
  }
  if (TYPEOF(rows) != REALSXP || XLENGTH(rows) != 2)
    throw InvalidArgument{"expecting rows c(from, to)"};
  const double a = REAL(rows)[0], b = REAL(rows)[1];
  if (!(a >= 0 && a <= b && b <= static_cast<double>(n)) || a != std::floor(a) ||
      b != std::floor(b))
    throw InvalidArgument{"rows out of range"};
  from = static_cast<int64_t>(a);
  to = static_cast<int64_t>(b);
}

}  // namespace ferrolune
