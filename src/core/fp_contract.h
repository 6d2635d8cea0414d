// Floating-point values in this module are defined by plain rounding: every
// product and every sum rounded on its own, in index order. A fused
// multiply-add rounds once where the definition rounds twice, so contraction
// is switched off for every unit that includes this header (first, before
// anything else, so the pragma covers the whole unit).
//
// A user's compiler flags can override a pragma (clang's -ffp-contract=fast
// ignores it), so every product that is summed also passes through
// FERROLUNE_KEEP_APART, which hides it from the optimiser so that it cannot
// be fused with the addition after it.
#ifndef FERROLUNE_CORE_FP_CONTRACT_H
#define FERROLUNE_CORE_FP_CONTRACT_H

#include <cstddef>

#include "core/fp_estimates.h"  // the pragma that switches contraction off

// An empty assembler statement that claims to change `v`: the value after
// it is unknown to the compiler, which therefore computes the product before
// it and adds it afterwards, unfused. On x86 and aarch64 `v` stays in its
// floating-point or vector register and the statement emits no code; on
// every other target GCC and clang understand, it claims to change `v` in
// memory (one store and one load, since a register constraint for floating
// values differs from one target to the next, s390x's "f" holding no
// vector). Any other compiler copies `v` through volatile bytes, which it
// must do as written.
#if defined(__GNUC__) && defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#define FERROLUNE_KEEP_APART(v) __asm__("" : "+x"(v))
#elif defined(__GNUC__) && defined(__aarch64__)
#define FERROLUNE_KEEP_APART(v) __asm__("" : "+w"(v))
#elif defined(__GNUC__)
#define FERROLUNE_KEEP_APART(v) __asm__("" : "+m"(v))
#else
#define FERROLUNE_KEEP_APART(v) ::ferrolune::keep_apart_bytes(v)
#endif

namespace ferrolune {

// The fallback of FERROLUNE_KEEP_APART: v's bytes out to volatile storage
// and back, so that the compiler cannot know the value it reads back.
template <class T>
inline void keep_apart_bytes(T& v) {
  volatile unsigned char held[sizeof(T)];
  unsigned char* p = reinterpret_cast<unsigned char*>(&v);
  for (std::size_t i = 0; i < sizeof(T); ++i) held[i] = p[i];
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = held[i];
}

// a * b, rounded on its own and never fused with what it is added to.
inline double product(double a, double b) {
  double p = a * b;
  FERROLUNE_KEEP_APART(p);
  return p;
}

}  // namespace ferrolune

#endif
