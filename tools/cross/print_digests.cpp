// Prints the fixed-bits digests (tests/native/fixed_bits.h) of this build,
// one "name digest" line each, the distance vectors once per kernel table;
// exits 1 when any differs from the checked-in value. For the agreement
// check of tools/cross/run.sh across targets, compilers and flags.
#include <cstdio>

#include "core/kernels/kernels.h"
#include "native/fixed_bits.h"  // tests/native

int main() {
  int differ = 0;
  auto line = [&differ](const std::string& name, uint64_t got, uint64_t want) {
    std::printf("%s %s", name.c_str(), fixed_bits::hex(got).c_str());
    if (got != want) {
      std::printf("  (checked in: %s)", fixed_bits::hex(want).c_str());
      differ = 1;
    }
    std::printf("\n");
  };
  for (const ferrolune::kernels::KernelTable* t : ferrolune::kernels::available_tables()) {
    line(std::string("distance_vectors[") + t->name + "]", fixed_bits::distance_vectors(*t),
         fixed_bits::kDistanceVectors);
  }
  line("join[4-threads]", fixed_bits::join(4), fixed_bits::kJoin);
  line("nearest_by_rd[4-threads]", fixed_bits::nearest_by_rd(4), fixed_bits::kNearestByRd);
  return differ;
}
