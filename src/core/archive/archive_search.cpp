/*
 * Hands an archive's segments to the search code. SegmentsView walks a range of segments, has
 * borrow_index lend each stored index, and adds each member set with its removal bits to one
 * search view. Separately, knn runs a search into a fixed-width grid and flattens the filled rows
 * into columns.
 */
#include "core/archive/archive_search.h"

namespace ferrolune {
namespace archive {

bool borrow_index(const Segment& segment, search::DctIndex& index) {
  const IndexView& ix = segment.index();
  const int m = ix.blocks;
  if (m < 1 || m > kIndexMaxBlocks || m > search::kMaxBlocks) return false;
  search::DctIndexBlock arrays[search::kMaxBlocks];
  for (int k = 0; k < m; ++k) {
    const int width = search::DctIndex::block_width(m, k);
    // A block without a direct table is read through 32-bit keys, so a wider one is refused, and
    // one mismatch refuses the whole index.
    if (ix.width[k] != width || (!ix.direct[k] && width > 32)) return false;
    arrays[k].ids = ix.ids[k];
    arrays[k].codes = reinterpret_cast<const unsigned char*>(ix.codes[k]);
    if (ix.direct[k]) {
      arrays[k].offsets = ix.table[k];
    } else {
      arrays[k].keys32 = ix.table[k];
    }
  }
  const PackedSet& set = segment.set();
  index.borrow(reinterpret_cast<const uint64_t*>(set.dct), set.n, m, arrays);
  return true;
}

SegmentsView::SegmentsView(const Archive& a, int first, int last) {
  if (last < 0 || last > a.segment_count()) last = a.segment_count();
  if (first < 0) first = 0;
  // A start at or past the end gives an empty view with the position count as offset, without
  // asking start() for a segment that does not exist.
  offset_ = first < a.segment_count() ? a.start(first) : a.positions();
  const Manifest& m = a.manifest();
  for (int s = first; s < last; ++s) {
    const Segment& seg = a.segment(s);
    std::unique_ptr<search::DctIndex> index(new search::DctIndex);
    const bool kept = borrow_index(seg, *index);
    const uint8_t* removed = a.removed_bits(s);
    const int64_t count =
        removed == nullptr ? 0
                           : (static_cast<size_t>(s) < m.segments.size()
                                  ? static_cast<int64_t>(m.segments[static_cast<size_t>(s)].removed)
                                  : -1);
    view_.add(seg.set(), removed, kept ? index.get() : nullptr, count);
    // The view was given this index's raw address, which stays valid as the vector grows because
    // only the unique_ptr moves.
    indexes_.push_back(std::move(index));
  }
}

search::Status knn(const search::KnnSpec& spec, const search::Poller& poll, KnnResult& out) {
  const int64_t width = search::knn_width(spec);
  const int64_t rows = spec.row_to - spec.row_from;
  out = KnnResult{};
  if (width <= 0 || rows <= 0) return search::Status::kDone;
  std::vector<int32_t> j(static_cast<size_t>(rows * width));
  std::vector<double> value(j.size());
  const search::Status st = search::knn(spec, poll, j.data(), value.data());
  if (st != search::Status::kDone) return st;
  for (int64_t r = 0; r < rows; ++r) {
    // With row_from 10 and width 3, r = 2 starts at slot 6 and yields i = 12 with ranks 1 to 3.
    const size_t base = static_cast<size_t>(r * width);
    if (j[base] < 0) continue;  // a removed row
    for (int64_t t = 0; t < width; ++t) {
      out.i.push_back(static_cast<int32_t>(spec.row_from + r));
      out.j.push_back(j[base + static_cast<size_t>(t)]);
      out.rank.push_back(static_cast<int32_t>(t + 1));
      out.value.push_back(value[base + static_cast<size_t>(t)]);
    }
  }
  return search::Status::kDone;
}

}  // namespace archive
}  // namespace ferrolune
