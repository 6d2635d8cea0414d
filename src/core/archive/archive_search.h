// Searching an archive: its segments as a view (search/view.h) that the
// searches of search.h read in place, each segment one piece with its
// removed members and its kept dct index lent to a search::DctIndex. No
// search code lives here: the join, the nearest members, the components
// and the values are search.h's, so an archive gives the answers the same
// live members in one set give, to the bit.
//
// For searches cut into tiles (by rows or by segments, e.g. one tile per
// worker of a parallel plan, each worker having opened the archive by its
// path at the same committed state):
//  - rows: JoinSpec/KnnSpec row_from, row_to over a view of every segment
//    are archive positions;
//  - segments: SegmentsView(a, first, last) holds segments [first, last)
//    only, its positions from 0; add offset() to the positions a search
//    returns to make them archive positions.
// Plain C++.
#ifndef FERROLUNE_CORE_ARCHIVE_ARCHIVE_SEARCH_H
#define FERROLUNE_CORE_ARCHIVE_ARCHIVE_SEARCH_H

#include <cstdint>
#include <memory>
#include <vector>

#include "core/archive/archive.h"
#include "core/archive/segment.h"
#include "core/search/search.h"

namespace ferrolune {
namespace archive {

// Lends segment's kept index to `index` (which must not outlive it).
// False, `index` untouched, when the kept layout is not one a DctIndex
// reads (block widths other than DctIndex::block_width gives).
bool borrow_index(const Segment& segment, search::DctIndex& index);

// Segments [first, last) of an archive (last -1: to the end) as a view.
// The archive must stay open, unchanged, while the view is used.
class SegmentsView {
 public:
  explicit SegmentsView(const Archive& a, int first = 0, int last = -1);
  SegmentsView(const SegmentsView&) = delete;
  SegmentsView& operator=(const SegmentsView&) = delete;

  const search::View& view() const { return view_; }
  // The archive position of the view's position 0.
  int64_t offset() const { return offset_; }

 private:
  std::vector<std::unique_ptr<search::DctIndex>> indexes_;
  search::View view_;
  int64_t offset_ = 0;
};

// The nearest members over views, the rows removed from x left out: for
// each live row of x in order, its search::knn_width nearest.
struct KnnResult {
  std::vector<int32_t> i, j, rank;  // positions from 0; rank from 1
  std::vector<double> value;        // measure `by`
};
search::Status knn(const search::KnnSpec& spec, const search::Poller& poll, KnnResult& out);

}  // namespace archive
}  // namespace ferrolune

#endif
