// The four descriptors of a signature and the measures computed on them, in
// the order of the distance vector.
#ifndef FERROLUNE_CORE_DESCRIPTORS_H
#define FERROLUNE_CORE_DESCRIPTORS_H

namespace ferrolune {

enum Measure { kDct = 0, kMw = 1, kRd = 2, kHstrada = 3 };
constexpr int kMeasureCount = 4;

// The measures' names, indexed by Measure.
constexpr const char* kMeasureNames[kMeasureCount] = {"dct", "mw", "rd", "hstrada"};

}  // namespace ferrolune

#endif
