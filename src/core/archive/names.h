// A segment's names file: the hashes of its members' names, sorted, with
// the member of each, so that an add can tell which of its names the
// archive has without reading every name of it. One file per segment,
// nam-<the segment's number>.fln, written with the segment (or later, for a
// segment written without one) and never changed; tied to its segment by
// the segment's header CRC, and checksummed. The byte layout is in
// FORMAT.md. Plain C++.
#ifndef FERROLUNE_CORE_ARCHIVE_NAMES_H
#define FERROLUNE_CORE_ARCHIVE_NAMES_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/archive/error.h"
#include "core/archive/segment.h"
#include "core/env.h"

namespace ferrolune {
namespace archive {

constexpr uint32_t kNamesVersion = 1;
constexpr size_t kNamesHead = 48;

std::string names_name(uint64_t segment_id);

// The hash of a name's bytes (FORMAT.md gives its definition).
uint64_t name_hash(const char* p, size_t n);

// (hash, member) pairs in ascending order, as std::sort orders them: by
// the hash's top bits into buckets, each then sorted (hashes are uniform, so
// the buckets are small). The poll is asked every 65,536 pairs' work
// (true: kInterrupted, v as it was).
template <class Member>
void sort_by_hash(std::vector<std::pair<uint64_t, Member>>& v, const Poll& poll = Poll());

// Writes the names file of `seg` to the new file `f` and flushes it: its
// members' names read (and hashed) in passes of at most `pass` members, so
// that it holds 16 bytes for each of at most that many; or, when `sorted`
// is given, from those pairs (the hash of every named member's name and the
// member, sorted by sort_by_hash()). Throws ArchiveError (kIo,
// kInterrupted).
void write_names(WritableFile& f, const Segment& seg, const Poll& poll,
                 int64_t pass = int64_t{1} << 24,
                 const std::vector<std::pair<uint64_t, int64_t>>* sorted = nullptr);

// An open names file, its checksums and its tie to the segment checked.
class NamesFile {
 public:
  // Throws ArchiveError: kMissing when there is no file at `path`, kDamaged
  // (naming it), kFuture, kIo.
  NamesFile(Env& env, const std::string& path, const Segment& seg, const Poll& poll);
  uint64_t count() const { return count_; }
  const unsigned char* hashes() const { return hashes_; }    // count, little-endian uint64
  const unsigned char* members() const { return members_; }  // count, little-endian uint32

 private:
  std::unique_ptr<Mapping> file_;
  uint64_t count_ = 0;
  const unsigned char* hashes_ = nullptr;
  const unsigned char* members_ = nullptr;
};

// The pairs (member of the file, batch member) whose hashes are equal and
// for which `same` says the names are (a hash shared by two names is told
// apart by the names themselves). `batch` holds (hash, batch member) in
// ascending order; `hashes` and `members` are a names file's tables.
std::vector<std::pair<int64_t, int64_t>> match_names(
    const unsigned char* hashes, const unsigned char* members, uint64_t count,
    const std::vector<std::pair<uint64_t, int64_t>>& batch,
    const std::function<bool(int64_t member, int64_t batch_member)>& same, const Poll& poll);

}  // namespace archive
}  // namespace ferrolune

#endif
