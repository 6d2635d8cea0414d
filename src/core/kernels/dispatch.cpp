// The kernel tables, one row per instruction set, each complete (a set's
// table takes the best path of every kernel that set runs), and the choice
// of the active one.
#include <vector>

#include "core/kernels/paths.h"

namespace ferrolune {
namespace kernels {

namespace {

// name, crosscorr_peak, crosscorr_peak_over, differing_bits, bit_distance,
// abs_diff_sum, low_bytes, dct_loop, mw_loop, hardware_bit_count, dct_within.
constexpr KernelTable kPortable = {"portable",
                                   portable::peak,
                                   portable::peak_over,
                                   portable::differing_bits,
                                   portable::bit_distance,
                                   portable::abs_diff_sum,
                                   portable::low_bytes,
                                   portable::dct_loop,
                                   portable::mw_loop,
                                   false,
                                   portable::dct_within};

#ifdef FERROLUNE_X86_KERNELS
// Only abs_diff_sum and low_bytes leave the portable paths here; the bit counts stay portable, so
// the hardware flag is false.
constexpr KernelTable kSse2 = {"sse2",
                               portable::peak,
                               portable::peak_over,
                               portable::differing_bits,
                               portable::bit_distance,
                               sse2::abs_diff_sum,
                               sse2::low_bytes,
                               portable::dct_loop,
                               portable::mw_loop,
                               false,
                               portable::dct_within};
// The bit-counting kernels change to the popcnt paths, while abs_diff_sum and low_bytes remain the
// sse2 ones. This row therefore needs both features, which x86_popcnt checks.
constexpr KernelTable kPopcnt = {"popcnt",
                                 portable::peak,
                                 portable::peak_over,
                                 popcnt::differing_bits,
                                 popcnt::bit_distance,
                                 sse2::abs_diff_sum,
                                 sse2::low_bytes,
                                 popcnt::dct_loop,
                                 popcnt::mw_loop,
                                 true,
                                 popcnt::dct_within};
// Differs from the popcnt row only in its name and the two cross-correlation entries. Since the
// other entries still run popcnt and sse2 code, AVX2 support alone would not be enough to choose
// it.
constexpr KernelTable kAvx2 = {"avx2",
                               avx2::peak,
                               avx2::peak_over,
                               popcnt::differing_bits,
                               popcnt::bit_distance,
                               sse2::abs_diff_sum,
                               sse2::low_bytes,
                               popcnt::dct_loop,
                               popcnt::mw_loop,
                               true,
                               popcnt::dct_within};
constexpr KernelTable kAvx512 = {"avx512",
                                 avx512::peak,
                                 avx512::peak_over,
                                 avx512::differing_bits,
                                 avx512::bit_distance,
                                 avx512::abs_diff_sum,
                                 avx512::low_bytes,
                                 avx512::dct_loop,
                                 avx512::mw_loop,
                                 true,
                                 avx512::dct_within};
#endif

#ifdef FERROLUNE_NEON_KERNELS
// dct_within is the portable path even though the flag is true: the flag does not promise that
// every entry of the row has its own NEON version.
constexpr KernelTable kNeon = {"neon",
                               neon::peak,
                               neon::peak_over,
                               neon::differing_bits,
                               neon::bit_distance,
                               neon::abs_diff_sum,
                               neon::low_bytes,
                               neon::dct_loop,
                               neon::mw_loop,
                               true,
                               portable::dct_within};
#endif

// A row, and whether this CPU (and its operating system) runs it.
struct Row {
  // Points at one of the constants above, which live as long as the program, so the pointer can be
  // handed out freely.
  const KernelTable* table;
  bool (*runs)();
};

#ifdef FERROLUNE_X86_KERNELS
// __builtin_cpu_supports asks CPUID, and for AVX2 also whether the system
// saves the AVX registers.
bool x86_sse2() {
  // Fills in the data that __builtin_cpu_supports reads, which matters if a table is chosen before
  // constructors have run. The other x86 checks reach this function first through their && chains,
  // so none of them repeats the call.
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse2") != 0;
}
// Each check includes the one before it, so a row is offered only when the sets its borrowed
// entries use are present too.
bool x86_popcnt() { return x86_sse2() && __builtin_cpu_supports("popcnt") != 0; }
bool x86_avx2() { return x86_popcnt() && __builtin_cpu_supports("avx2") != 0; }
// AVX-512 F, BW, DQ and VPOPCNTDQ, and the system saving the zmm state (XGETBV).
bool x86_avx512() { return x86_avx2() && avx512::runs_here(); }
#endif

bool any_cpu() { return true; }

// Order matters: best_table takes the last row that runs, so a preferred set must come after those
// it replaces. The portable row runs anywhere, which keeps the list from ever being empty.
const Row kRows[] = {
    {&kPortable, any_cpu},
#ifdef FERROLUNE_X86_KERNELS
    {&kSse2, x86_sse2},    {&kPopcnt, x86_popcnt}, {&kAvx2, x86_avx2}, {&kAvx512, x86_avx512},
#endif
#ifdef FERROLUNE_NEON_KERNELS
    {&kNeon, any_cpu},
#endif
};

}  // namespace

// Keeps the order of kRows. A CPU with AVX2 but not AVX-512 gets portable, sse2, popcnt, avx2. The
// checks are run again and a new vector is built on each call.
std::vector<const KernelTable*> available_tables() {
  std::vector<const KernelTable*> tables;
  for (const Row& row : kRows) {
    if (row.runs()) tables.push_back(row.table);
  }
  return tables;
}

// back() needs a non-empty vector, which the portable row ensures. The pointer is copied out
// before the temporary vector goes, and the table it names outlives both.
const KernelTable* best_table() { return available_tables().back(); }

}  // namespace kernels
}  // namespace ferrolune
