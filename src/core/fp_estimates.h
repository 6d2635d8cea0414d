// For a unit whose floating point only estimates work (the cost model, tile
// and piece sizes, time budgets) and never defines a result: contraction is
// switched off, by the pragma core/fp_contract.h takes from here too
// (included first, before anything else, so the pragma covers the whole
// unit, inline functions of the headers after it included). At the compilers' default flags no
// object of the core then holds a fused multiply-add (checked over every object by the agreement
// check, tools/cross/run.sh). Its products are not kept apart: a user's -ffp-contract=fast under
// clang may fuse them, which can move an estimate by a rounding, never a distance, a pair or a
// group.
#ifndef FERROLUNE_CORE_FP_ESTIMATES_H
#define FERROLUNE_CORE_FP_ESTIMATES_H

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#endif

#endif  // FERROLUNE_CORE_FP_ESTIMATES_H
