// Distance vectors, a join and nearest lists by rd against digests computed
// once and checked in (fixed_bits.h): the same bits on every target, with
// every compiler and flags, every kernel table and thread count.
#include <gtest/gtest.h>

#include "core/kernels/kernels.h"
#include "fixed_bits.h"

namespace {

using fixed_bits::hex;

TEST(FixedBits, DistanceVectorsOfEveryTable) {
  for (const ferrolune::kernels::KernelTable* t : ferrolune::kernels::available_tables()) {
    EXPECT_EQ(hex(fixed_bits::distance_vectors(*t)), hex(fixed_bits::kDistanceVectors)) << t->name;
  }
}

TEST(FixedBits, JoinAndNearestByRdOnOneAndSeveralThreads) {
  for (int threads : {1, 4}) {
    EXPECT_EQ(hex(fixed_bits::join(threads)), hex(fixed_bits::kJoin)) << threads << " threads";
    EXPECT_EQ(hex(fixed_bits::nearest_by_rd(threads)), hex(fixed_bits::kNearestByRd))
        << threads << " threads";
  }
}

}  // namespace
