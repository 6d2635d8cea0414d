// The kernel tables, one row per instruction set, each complete (a set's
// table takes the best path of every kernel that set runs), and the choice
// of the active one.
#include <vector>

#include "core/kernels/paths.h"

namespace ferrolune {
namespace kernels {

namespace {

constexpr KernelTable kPortable = {
    "portable",           crosscorr_peak_portable, crosscorr_peak_over_portable,
    differing_bits_portable, bit_distance_portable, abs_diff_sum_portable,
    low_bytes_portable,   dct_loop_portable,       mw_loop_portable};

#ifdef FERROLUNE_X86_KERNELS
constexpr KernelTable kSse2 = {
    "sse2",               crosscorr_peak_portable, crosscorr_peak_over_portable,
    differing_bits_portable, bit_distance_portable, abs_diff_sum_sse2,
    low_bytes_sse2,       dct_loop_portable,       mw_loop_portable};
constexpr KernelTable kPopcnt = {
    "popcnt",             crosscorr_peak_portable, crosscorr_peak_over_portable,
    differing_bits_popcnt, bit_distance_popcnt,    abs_diff_sum_sse2,
    low_bytes_sse2,       dct_loop_popcnt,         mw_loop_popcnt};
constexpr KernelTable kAvx2 = {
    "avx2",               crosscorr_peak_avx2,     crosscorr_peak_over_avx2,
    differing_bits_popcnt, bit_distance_popcnt,    abs_diff_sum_sse2,
    low_bytes_sse2,       dct_loop_popcnt,         mw_loop_popcnt};
#endif

// A row, and whether this CPU (and its operating system) runs it.
struct Row {
  const KernelTable* table;
  bool (*runs)();
};

#ifdef FERROLUNE_X86_KERNELS
// __builtin_cpu_supports asks CPUID, and for AVX2 also whether the system
// saves the AVX registers.
bool x86_sse2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse2") != 0;
}
bool x86_popcnt() { return x86_sse2() && __builtin_cpu_supports("popcnt") != 0; }
bool x86_avx2() { return x86_popcnt() && __builtin_cpu_supports("avx2") != 0; }
#endif

bool any_cpu() { return true; }

const Row kRows[] = {
    {&kPortable, any_cpu},
#ifdef FERROLUNE_X86_KERNELS
    {&kSse2, x86_sse2},
    {&kPopcnt, x86_popcnt},
    {&kAvx2, x86_avx2},
#endif
};

}  // namespace

std::vector<const KernelTable*> available_tables() {
  std::vector<const KernelTable*> tables;
  for (const Row& row : kRows) {
    if (row.runs()) tables.push_back(row.table);
  }
  return tables;
}

const KernelTable& active_kernels() {
  static const KernelTable* const active = available_tables().back();
  return *active;
}

}  // namespace kernels
}  // namespace ferrolune
