// Kernels with the POPCNT instruction: the bit counts of the dct and mw
// measures, one instruction per eight bytes.
#include "core/kernels/paths.h"

#ifdef FERROLUNE_X86_KERNELS

#include <cstring>

FERROLUNE_TARGET_BEGIN("popcnt")

namespace ferrolune {
namespace kernels {
namespace popcnt {

inline int pop(uint64_t v) { return __builtin_popcountll(v); }

#include "core/kernels/popcount_loops.h"

}  // namespace popcnt
}  // namespace kernels
}  // namespace ferrolune

FERROLUNE_TARGET_END

#endif  // FERROLUNE_X86_KERNELS
