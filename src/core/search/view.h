// What a search runs over: positions [0, size()) made of pieces, each a
// packed set whose member 0 sits at the piece's start, with the members
// removed from it (never returned, their positions kept) and an index over
// its dct values built beforehand (kept in a file, say) or none. A set is
// a view of one piece; an archive's segments are a view of one piece each.
// The searches of search.h read every side through a view, so a set and an
// archive are searched by the same code and give the same answers for the
// same live members, to the bit. Plain C++.
#ifndef FERROLUNE_CORE_SEARCH_VIEW_H
#define FERROLUNE_CORE_SEARCH_VIEW_H

#include <cstdint>
#include <vector>

#include "core/packed_set.h"
#include "core/search/dct_index.h"

namespace ferrolune {
namespace search {

struct Piece {
  const PackedSet* set = nullptr;
  int64_t start = 0;                 // the position of its member 0 (set by View::add)
  const uint8_t* removed = nullptr;  // bit i (of byte i / 8): member i removed; null: none
  const DctIndex* index = nullptr;   // over the set's dct values, or null

  bool is_removed(int64_t i) const {
    return removed != nullptr && ((removed[i >> 3] >> (i & 7)) & 1);
  }
  int64_t end() const { return start + set->n; }
};

class View {
 public:
  View() = default;
  // A set as one piece; an index over another number of codes is passed over.
  explicit View(const PackedSet& s, const DctIndex* index = nullptr) {
    add(s, nullptr, index != nullptr && index->size() == s.n ? index : nullptr);
  }

  // Appends a piece at position size(); an index over another number of
  // codes than the set has is passed over. `removed_count`: how many bits
  // of `removed` are set (-1: counted here).
  void add(const PackedSet& s, const uint8_t* removed, const DctIndex* index,
           int64_t removed_count = -1) {
    Piece p;
    p.set = &s;
    p.start = n_;
    p.removed = removed;
    p.index = index != nullptr && index->size() == s.n ? index : nullptr;
    pieces_.push_back(p);
    n_ += s.n;
    if (removed != nullptr) {
      any_removed_ = true;
      if (removed_count < 0) {
        removed_count = 0;
        for (int64_t i = 0; i < s.n; ++i) removed_count += p.is_removed(i) ? 1 : 0;
      }
      removed_ += removed_count;
    }
  }

  int64_t size() const { return n_; }
  const std::vector<Piece>& pieces() const { return pieces_; }
  int count() const { return static_cast<int>(pieces_.size()); }
  const Piece& piece(int p) const { return pieces_[static_cast<size_t>(p)]; }
  bool any_removed() const { return any_removed_; }

  // The piece holding position pos (< size()), and the member there.
  int locate(int64_t pos, int64_t* local) const {
    size_t lo = 0, hi = pieces_.size();
    while (hi - lo > 1) {
      const size_t mid = (lo + hi) / 2;
      if (pieces_[mid].start <= pos) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    // Empty pieces share their start with the next: step over them.
    while (lo + 1 < pieces_.size() && pieces_[lo].end() <= pos) ++lo;
    *local = pos - pieces_[lo].start;
    return static_cast<int>(lo);
  }
  // The first piece ending after pos (count() when none).
  int first_after(int64_t pos) const {
    int p = 0;
    while (p < count() && piece(p).end() <= pos) ++p;
    return p;
  }
  uint64_t code(int64_t pos) const {
    int64_t i;
    const Piece& p = piece(locate(pos, &i));
    return p.set->dct_value(i);
  }
  bool removed(int64_t pos) const {
    if (!any_removed_) return false;
    int64_t i;
    return piece(locate(pos, &i)).is_removed(i);
  }
  // Members not removed.
  int64_t live() const { return n_ - removed_; }
  // Piece p read from another set of the same members (one with offsets,
  // say).
  void replace_set(int p, const PackedSet& s) {
    if (s.n == pieces_[static_cast<size_t>(p)].set->n) pieces_[static_cast<size_t>(p)].set = &s;
  }

 private:
  std::vector<Piece> pieces_;
  int64_t n_ = 0, removed_ = 0;
  bool any_removed_ = false;
};

}  // namespace search
}  // namespace ferrolune

#endif
