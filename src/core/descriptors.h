// The four descriptors of a signature and the measures computed on them: the
// one table of their names, their order in the distance vector and their
// cost. The R layer asks for these; nothing else writes them down.
#ifndef FERROLUNE_CORE_DESCRIPTORS_H
#define FERROLUNE_CORE_DESCRIPTORS_H

namespace ferrolune {

// A measure, by its element of the distance vector (counted from 0); each
// is computed on the descriptor of the same name.
enum Measure { kDct = 0, kMw = 1, kRd = 2, kHstrada = 3 };
constexpr int kMeasureCount = 4;

struct MeasureInfo {
  Measure measure;
  const char* name;
  // 0 for the cheapest per pair, kMeasureCount - 1 for the dearest: dct is
  // one bit count, mw and hstrada a pass over tens of bytes (mw eight at a
  // time), rd a product per byte and shift.
  int cost_rank;
};

// Indexed by Measure.
constexpr MeasureInfo kMeasures[kMeasureCount] = {
    {kDct, "dct", 0}, {kMw, "mw", 1}, {kRd, "rd", 3}, {kHstrada, "hstrada", 2}};

// The measures' names, indexed by Measure.
constexpr const char* kMeasureNames[kMeasureCount] = {kMeasures[kDct].name, kMeasures[kMw].name,
                                                      kMeasures[kRd].name,
                                                      kMeasures[kHstrada].name};

// The measures from the cheapest to the dearest, as a cascade of limits
// tries them.
constexpr Measure kByCost[kMeasureCount] = {kDct, kMw, kHstrada, kRd};

// The table holds together: each row at its own index, each rank once, and
// kByCost in rank order.
constexpr bool measure_table_holds() {
  for (int m = 0; m < kMeasureCount; ++m) {
    if (kMeasures[m].measure != m) return false;
    if (kMeasures[kByCost[m]].cost_rank != m) return false;
  }
  return true;
}
static_assert(measure_table_holds(), "kMeasures and kByCost disagree");

}  // namespace ferrolune

#endif
