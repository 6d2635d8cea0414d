// The four descriptors of a signature and the measures computed on them: the
// one table of their names, the parts that hold them in an R set, their
// order in the distance vector, their cost, and the order a signature's
// elements are read in. Everything else (the set reader and writer, the
// entry points, the R side through FerroluneConstants) derives its lists
// from this table; a new measure is a row here plus its kernel in
// measures.*.
#ifndef FERROLUNE_CORE_DESCRIPTORS_H
#define FERROLUNE_CORE_DESCRIPTORS_H

namespace ferrolune {

// A measure, by its element of the distance vector (counted from 0); each
// is computed on the descriptor of the same name.
enum Measure { kDct = 0, kMw = 1, kRd = 2, kHstrada = 3 };
constexpr int kMeasureCount = 4;

struct MeasureInfo {
  Measure measure;
  // The measure's, descriptor's and signature element's name; in a set, the
  // name of the part holding the descriptor (dct: 8 bytes per signature;
  // the others: every signature's bytes back to back).
  const char* name;
  // The part holding each signature's byte count, null for dct (a fixed
  // 8 bytes), and the part holding the offset of every 64th signature's
  // bytes (8 bytes each, least significant first), so that one signature is
  // found without summing the counts before it.
  const char* lengths_part;
  const char* marks_part;
  // 0 for the cheapest per pair, kMeasureCount - 1 for the dearest: dct is
  // one bit count, mw and hstrada a pass over tens of bytes (mw eight at a
  // time), rd a product per byte and shift.
  int cost_rank;
  // 0 for the element read first from a signature given as a list, as
  // video_distance() reads it: mw, hstrada, rd, then dct.
  int read_rank;
};

// Indexed by Measure.
constexpr MeasureInfo kMeasures[kMeasureCount] = {
    {kDct, "dct", nullptr, nullptr, 0, 3},
    {kMw, "mw", "mw_len", "mw_at", 1, 0},
    {kRd, "rd", "rd_len", "rd_at", 3, 2},
    {kHstrada, "hstrada", "hstrada_len", "hstrada_at", 2, 1}};

// A descriptor of bytes (a run of bytes per signature), as all but dct are.
constexpr bool is_byte_descriptor(int m) { return kMeasures[m].lengths_part != nullptr; }

// The measures from the cheapest to the dearest, as a cascade of limits
// tries them.
constexpr Measure kByCost[kMeasureCount] = {kDct, kMw, kHstrada, kRd};

// The measures in the order a signature's elements are read.
constexpr Measure kByReading[kMeasureCount] = {kMw, kHstrada, kRd, kDct};

// A bit per measure, for the sets of measures a call reads.
constexpr unsigned measure_bit(int m) { return 1u << m; }
constexpr unsigned kAllMeasures = (1u << kMeasureCount) - 1u;

// The table holds together: each row at its own index, each rank once,
// kByCost and kByReading in rank order, and only dct without byte parts.
constexpr bool measure_table_holds() {
  for (int m = 0; m < kMeasureCount; ++m) {
    if (kMeasures[m].measure != m) return false;
    if (kMeasures[kByCost[m]].cost_rank != m) return false;
    if (kMeasures[kByReading[m]].read_rank != m) return false;
    if (is_byte_descriptor(m) != (m != kDct)) return false;
    if (is_byte_descriptor(m) != (kMeasures[m].marks_part != nullptr)) return false;
  }
  return true;
}
static_assert(measure_table_holds(), "kMeasures, kByCost and kByReading disagree");

}  // namespace ferrolune

#endif
