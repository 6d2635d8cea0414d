// An archive of signatures on disk: a directory of immutable, checksummed
// segment files (segment.h), removal bitmaps beside them, and a small
// manifest naming the live ones. Plain C++; every file operation goes
// through the file layer (core/env.h). The byte layout and the rules are
// in FORMAT.md beside this file.
//
// Durability: every change (an add, a removal, a merge, a compaction)
// writes new files only, each to a temporary file in the directory, flushed
// (fsync) and renamed to its final name, the directory flushed; then a new
// manifest MANIFEST-<generation> is written the same way. The rename of the
// manifest is the commit: before it the archive is the old state, after it
// the new one. Files no manifest kept names are removed by the writer after
// a commit and when it opens (temporary files of a writer that died among
// them); the current manifest and the one before it are kept, so a reader
// that finds the newest manifest damaged opens the one before. Files a
// change published but did not commit are removed when it fails; a change
// that fails after its manifest was renamed into place (the directory's
// flush failed) leaves the handle refusing further changes, as its state
// may differ from the disk's.
//
// Concurrency: one writer at a time (flock on LOCK, taken for as long as the
// writer is open); readers take no lock. A reader reads the newest manifest
// and maps the files it names; mapped files stay readable after the writer
// removes them, and a file removed between the two steps makes the reader
// read the newest manifest again. Each open archive is one committed state.
#ifndef FERROLUNE_CORE_ARCHIVE_ARCHIVE_H
#define FERROLUNE_CORE_ARCHIVE_ARCHIVE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/archive/error.h"
#include "core/archive/files.h"
#include "core/archive/segment.h"

namespace ferrolune {
namespace archive {

constexpr uint32_t kManifestVersion = 1;
constexpr int64_t kMaxPositions = INT32_MAX;

struct SegmentRef {
  uint64_t id = 0;
  uint64_t n = 0;
  uint64_t file_size = 0;
  uint32_t header_crc = 0;
  uint32_t reserved = 0;
  uint64_t del_id = 0;   // 0: no removal file
  uint64_t removed = 0;  // members marked removed
};

struct Manifest {
  uint64_t generation = 0;
  uint64_t next_id = 1;
  std::vector<SegmentRef> segments;
};

std::vector<unsigned char> encode_manifest(const Manifest& m);
// Throws kDamaged or kFuture.
Manifest decode_manifest(const unsigned char* data, size_t size, const std::string& what);

std::string manifest_name(uint64_t generation);
std::string segment_name(uint64_t id);
std::string removal_name(uint64_t id);

// A removal bitmap file: n bits, bit i set when member i is removed.
std::vector<unsigned char> encode_removals(const std::vector<uint8_t>& bits, uint64_t n,
                                           uint64_t count);
// Throws kDamaged, kFuture.
std::vector<uint8_t> decode_removals(const unsigned char* data, size_t size, uint64_t n,
                                     uint64_t count, const std::string& what);

struct Poll {
  bool (*fn)(void*) = nullptr;
  void* context = nullptr;
};

class Archive {
 public:
  // Opens the archive at `dir`. With `create`, makes the directory and an
  // empty archive when there is none. `writable` takes the writer's lock,
  // waiting up to `wait_seconds`. Throws ArchiveError.
  static std::unique_ptr<Archive> open(const std::string& dir, bool create, bool writable,
                                       double wait_seconds, Env& env = posix_env());

  const std::string& dir() const { return dir_; }
  bool writable() const { return lock_ != nullptr; }
  uint64_t generation() const { return manifest_.generation; }
  const Manifest& manifest() const { return manifest_; }
  // Messages about the state opened (a damaged newest manifest passed over).
  const std::vector<std::string>& notes() const { return notes_; }

  int segment_count() const { return static_cast<int>(segments_.size()); }
  const Segment& segment(int s) const { return *segments_[static_cast<size_t>(s)]; }
  int64_t start(int s) const { return starts_[static_cast<size_t>(s)]; }
  // Null when no member of segment s is removed.
  const uint8_t* removed_bits(int s) const {
    const auto& b = removed_[static_cast<size_t>(s)];
    return b.empty() ? nullptr : b.data();
  }
  int64_t positions() const { return positions_; }
  int64_t live() const { return live_; }
  bool is_removed(int64_t pos) const;
  // The segment of position pos (0-based, < positions()) and the member there.
  int locate(int64_t pos, int64_t* local) const;
  uint64_t bytes_on_disk() const;

  // Appends the members of src: returns the position of the first (from 0).
  // One commit, then possibly a merge of the newest segments (a second
  // commit, which changes no position).
  int64_t add(const MemberSource& src, const Poll& poll);
  // Marks members removed (0-based positions); returns how many were not
  // removed before. One commit (none when nothing changes).
  int64_t remove(const std::vector<int64_t>& positions);
  // Rewrites the live members into one segment (positions renumbered).
  void compact(const Poll& poll);
  // Every byte of every file against its checksum: what is damaged.
  std::vector<std::string> verify() const;

 private:
  Archive() = default;
  // A new archive's first manifest, in an empty directory.
  void start_empty();
  // The newest state a manifest of `gens` (newest first) describes whole:
  // false when a writer changed the directory since it was listed. A
  // damaged manifest is passed over with a note (refused when writable).
  bool load_newest(const std::vector<uint64_t>& gens, bool writable);
  // previous_: the newest readable manifest of gens from `from` on.
  void read_previous(const std::vector<uint64_t>& gens, size_t from);
  void load(const Manifest& m);
  // Writes and renames the manifest of m; on success m is the state.
  void commit(Manifest m);
  // kReadOnly unless writable; kIo when an earlier commit was left in doubt.
  void check_writable(const char* change) const;
  // A removal file published for the change under way.
  void write_removals(const std::string& name, const std::vector<unsigned char>& b);
  // The extent of one change: the files it published and did not commit
  // are removed when it ends.
  struct Change {
    Archive* a;
    ~Change();
  };
  void collect_garbage(bool temporaries);
  void merge_tail(const Poll& poll);
  // A segment of src written, published under the manifest's next id and
  // opened: its entry for the manifest and the open segment.
  struct NewSegment {
    SegmentRef ref;
    std::shared_ptr<Segment> segment;
  };
  NewSegment write_new_segment(const MemberSource& src, const Poll& poll);
  void install(const Manifest& m, std::vector<std::shared_ptr<Segment>> segs,
               std::vector<std::vector<uint8_t>> removed);

  std::string dir_;
  Env* env_ = nullptr;
  std::unique_ptr<WriterLock> lock_;
  std::vector<std::string> uncommitted_;  // published since the last commit
  bool failed_ = false;                   // a commit left in doubt
  Manifest manifest_;
  Manifest previous_;  // kept beside the current one (generation 0: none)
  std::vector<std::string> notes_;
  std::vector<std::shared_ptr<Segment>> segments_;
  std::vector<std::vector<uint8_t>> removed_;
  std::vector<int64_t> starts_;
  int64_t positions_ = 0, live_ = 0;
};

}  // namespace archive
}  // namespace ferrolune

#endif
