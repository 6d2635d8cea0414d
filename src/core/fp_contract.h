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

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

// An empty assembler statement that claims to change `v` in a register: the
// value after it is unknown to the compiler, which therefore computes the
// product before it and adds it afterwards, unfused. It emits no code.
#if defined(__GNUC__) && defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#define FERROLUNE_KEEP_APART(v) __asm__("" : "+x"(v))
#elif defined(__GNUC__) && defined(__aarch64__)
#define FERROLUNE_KEEP_APART(v) __asm__("" : "+w"(v))
#else
#define FERROLUNE_KEEP_APART(v) ((void)0)
#endif

namespace ferrolune {

// a * b, rounded on its own and never fused with what it is added to.
inline double product(double a, double b) {
  double p = a * b;
  FERROLUNE_KEEP_APART(p);
  return p;
}

}  // namespace ferrolune

#endif
