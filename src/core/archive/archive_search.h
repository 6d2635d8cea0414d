// The searches of search.h over an archive: the members of one side are
// runs of positions ("pieces": the archive's segments, each with its kept
// dct index and its removed members, or one packed set), searched in place
// and the answers put together as the same members in one set would give
// them, to the bit: the same pairs in the same order, the same neighbours,
// the same values (measure_value() of search.h on each pair). Removed
// members are never returned and keep their positions.
//
// A dct limit (or the nearest by dct) is answered from each segment's kept
// index; a piece without one, or a query for which the index would look at
// more members than a scan, is scanned. Nothing is built by a search.
// Plain C++.
#ifndef FERROLUNE_CORE_ARCHIVE_ARCHIVE_SEARCH_H
#define FERROLUNE_CORE_ARCHIVE_ARCHIVE_SEARCH_H

#include <cstdint>
#include <vector>

#include "core/archive/segment.h"
#include "core/packed_set.h"
#include "core/search/search.h"

namespace ferrolune {
namespace archive {

struct Piece {
  const PackedSet* set = nullptr;
  int64_t start = 0;                 // the position of its member 0
  const uint8_t* removed = nullptr;  // bit i: member i removed; null: none
  const IndexView* index = nullptr;  // null: scanned

  bool is_removed(int64_t i) const {
    return removed != nullptr && ((removed[i >> 3] >> (i & 7)) & 1);
  }
};

// Positions [0, size()) made of pieces in order.
struct Side {
  std::vector<Piece> pieces;
  int64_t size() const { return pieces.empty() ? 0 : pieces.back().start + pieces.back().set->n; }
  // The piece holding position pos, and the member there.
  int locate(int64_t pos, int64_t* local) const;
  int64_t live() const;
};

struct JoinSpec {
  const Side* x = nullptr;
  const Side* y = nullptr;  // null: pairs i < j of x
  search::Limits limits;
  search::Method method = search::Method::kAuto;
  int threads = 1;
  int64_t max_pairs = INT64_MAX;
};

struct JoinResult {
  std::vector<search::Pair> pairs;  // positions, sorted by i then j
  int64_t found = 0;
  bool used_index = false;
};

search::Status join(const JoinSpec& spec, const search::Poller& poll, JoinResult& out);

// Component labels of x's members (y must be null): the smallest position
// connected to each; a removed member is its own.
search::Status components(const JoinSpec& spec, const search::Poller& poll,
                          std::vector<int32_t>& label);

struct KnnSpec {
  const Side* x = nullptr;
  const Side* y = nullptr;  // null: the others of x
  int64_t k = 10;
  int by = kDct;
  search::Method method = search::Method::kAuto;
  int threads = 1;
};

// For each live row of x in order, its min(k, available) nearest: i[t],
// j[t] (positions), value[t] (measure `by`), rank within the row.
struct KnnResult {
  std::vector<int32_t> i, j, rank;
  std::vector<double> value;
};

search::Status knn(const KnnSpec& spec, const search::Poller& poll, KnnResult& out);

// Measure m of the pairs (x[i[p]], y[j[p]]) (positions from 0; y null: x).
search::Status pair_values(const Side& x, const Side* y, const int32_t* i, const int32_t* j,
                           int base, int64_t n, int m, double* out, int threads,
                           const search::Poller& poll);

}  // namespace archive
}  // namespace ferrolune

#endif
