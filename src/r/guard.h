// Crossing between C++ and R safely.
//
// R signals errors by longjmp, which skips C++ destructors. Every R API call
// that can raise an R error while C++ objects are alive runs under
// `r_unwind_protect`: if R jumps, control comes back here first, a C++
// exception (`RUnwind`) unwinds every C++ frame, and the outermost frame of
// the entry point resumes R's jump with `resume_r_unwind()` once nothing with
// a destructor is left on the stack.
#ifndef FERROLUNE_R_GUARD_H
#define FERROLUNE_R_GUARD_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <Rversion.h>

#include <csetjmp>
#include <type_traits>

namespace ferrolune {

// Thrown when R started a jump (an error, an interrupt, a restart) inside a
// protected R call. Carries nothing: the jump's target is kept by R in the
// unwind token.
struct RUnwind {};

// The process-wide continuation token, preserved once for the life of the
// process and reused by every call (R fills it in only while a jump is in
// flight). Every entry point calls ensure_unwind_token() first, before it
// owns any C++ object, so that making the token can fail safely.
void ensure_unwind_token();
SEXP unwind_token();

// Resumes the R jump recorded in the token. Never returns.
[[noreturn]] void resume_r_unwind();

namespace detail {
template <typename Fun>
SEXP invoke(void* data) {
  return (*static_cast<Fun*>(data))();
}
inline void jump_back(void* buf, Rboolean jump) {
  if (jump == TRUE) std::longjmp(*static_cast<std::jmp_buf*>(buf), 1);
}
}  // namespace detail

// Runs `code` (a callable returning SEXP) so that an R error inside it turns
// into a C++ `RUnwind` exception. `code` must own no C++ object with a
// destructor across an R call.
//
// R keeps the value `code` returned in the token (so that it stays protected
// while R's bookkeeping runs); after a normal return it is cleared again, or
// the token would hold the last result (a large vector, say) until some later
// call replaced it. The value returned is then unprotected: callers protect
// it before their next allocation, as with any fresh R object.
template <typename Fun>
SEXP r_unwind_protect(Fun&& code) {
  SEXP token = unwind_token();
  std::jmp_buf buf;
  if (setjmp(buf)) throw RUnwind{};
  using F = typename std::remove_reference<Fun>::type;
  SEXP value = R_UnwindProtect(&detail::invoke<F>, static_cast<void*>(&code), &detail::jump_back,
                               static_cast<void*>(&buf), token);
  SETCAR(token, R_NilValue);
  return value;
}

// Whether `x` carries any attribute at all (names, dim, class or any other).
// R 4.5 made ANY_ATTRIB() the API for this; older R has only ATTRIB(),
// which its checks do not flag.
inline bool has_attributes(SEXP x) {
#if R_VERSION >= R_Version(4, 5, 0)
  return ANY_ATTRIB(x) != FALSE;
#else
  return ATTRIB(x) != R_NilValue;
#endif
}

// Keeps R objects protected for the lifetime of a C++ scope. Protections are
// strictly nested (C++ destroys scopes in reverse order), so the pointer
// protection stack stays balanced on normal return and when an exception
// passes through.
class ProtectScope {
 public:
  ProtectScope() = default;
  ProtectScope(const ProtectScope&) = delete;
  ProtectScope& operator=(const ProtectScope&) = delete;
  ~ProtectScope() {
    if (count_ > 0) Rf_unprotect(count_);
  }
  SEXP operator()(SEXP x) {
    Rf_protect(x);
    ++count_;
    return x;
  }

 private:
  int count_ = 0;
};

}  // namespace ferrolune

#endif
