#include "r/package.h"

#include <cstring>

namespace ferrolune {

namespace {

// Only ever touched on R's main thread.
SEXP namespace_ = nullptr;

struct Cached {
  const char* name;
  SEXP fn;
};
Cached cache_[8] = {};

SEXP package_namespace() {
  if (namespace_ != nullptr) return namespace_;
  SEXP call = Rf_protect(Rf_lang2(Rf_install("getNamespace"), R_NilValue));
  SETCADR(call, Rf_mkString("Ferrolune"));
  SEXP ns = Rf_protect(Rf_eval(call, R_BaseNamespace));
  if (TYPEOF(ns) != ENVSXP) Rf_error("the Ferrolune namespace is not an environment");
  R_PreserveObject(ns);
  Rf_unprotect(2);
  namespace_ = ns;
  return ns;
}

}  // namespace

SEXP package_function(const char* name) {
  int slot = 0;
  for (; slot < 8 && cache_[slot].name != nullptr; ++slot) {
    if (std::strcmp(cache_[slot].name, name) == 0) return cache_[slot].fn;
  }
  if (slot == 8) Rf_error("internal error: too many package functions");
  SEXP ns = package_namespace();
  // Evaluating the symbol in the namespace finds it in the namespace's own
  // frame and forces the lazy-load promise behind it.
  SEXP fn = Rf_protect(Rf_eval(Rf_install(name), ns));
  if (TYPEOF(fn) != CLOSXP) Rf_error("internal error: Ferrolune:::%s is not a function", name);
  R_PreserveObject(fn);
  Rf_unprotect(1);
  cache_[slot] = Cached{name, fn};
  return fn;
}

}  // namespace ferrolune
