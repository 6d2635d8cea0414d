// An archive of signatures on disk: a directory of immutable, checksummed
// segment files (segment.h), removal bitmaps beside them, and a small
// manifest naming the live ones. Plain C++; every file operation goes
// through the file layer (core/env.h). The byte layout and the rules are
// in FORMAT.md beside this file.
//
// Durability: every change (an add, a removal, a compaction, a repair)
// writes new files only, each to a temporary file in the directory, flushed
// (fsync) and renamed to its final name, the directory flushed; then a new
// manifest MANIFEST-<generation> is written the same way. The rename of the
// manifest is the commit: before it the archive is the old state, after it
// the new one. Every change goes through Archive::apply(). Files no kept
// manifest names are removed by the writer after a commit and when it
// opens (temporary files of a writer that died among them); kept are the
// current manifest, the one before it while it costs little beside the
// current one (a reader that finds the newest damaged opens the one before;
// the files a merge or compaction replaced go at its commit) and those
// readers hold leases on. Each segment has a names file (names.h) that an
// add's check of names reads instead of every name. Files a
// change published but did not commit are removed when it fails; a change
// that fails after its manifest was renamed into place (the directory's
// flush failed) leaves the handle refusing further changes, as its state
// may differ from the disk's.
//
// Never laundered: a rewrite (a merge, a compaction) checks the checksums
// of every segment it reads first, and refuses damaged input naming the
// file; repair() is the way past it.
//
// Concurrency: one writer at a time (flock on LOCK, taken for as long as the
// writer is open, by the process that opened it: a forked child's copy
// neither writes nor keeps the lock); readers take no lock. A reader takes a
// lease on the newest manifest's state, reads it and maps the files it
// names; mapped files stay readable after the writer removes them, and a
// file removed between the steps makes the reader read the newest manifest
// again. Each open archive is one committed state, and another process can
// open that same state by its generation while a lease holds it.
#ifndef FERROLUNE_CORE_ARCHIVE_ARCHIVE_H
#define FERROLUNE_CORE_ARCHIVE_ARCHIVE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/archive/error.h"
#include "core/archive/files.h"
#include "core/archive/names.h"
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

// One committed state: a manifest and its files, opened. Never changed once
// made: a change makes a new one (Archive::apply) and the old one lives on
// for as long as something holds it.
struct Version {
  Manifest manifest;
  std::vector<std::shared_ptr<Segment>> segments;
  std::vector<std::vector<uint8_t>> removed;  // per segment; empty: none removed
  std::vector<int64_t> starts;                // segment s starts at starts[s]
  int64_t positions = 0, live = 0;
};

// A reader's claim on a committed state: a file lease-<generation>-... in
// the archive's directory, which the writer's clean-up respects (keeping
// that state's files) until it is removed or older than kLeaseSeconds.
// Refreshed (its time set to now) as the reader uses it; a process that
// cannot write the directory reads without one.
class Lease;
constexpr double kLeaseSeconds = 24 * 3600;

// What an add does with members whose names live members already have.
enum class Present { kRefuse, kAdd };

// The sizes that steer a writer's disk use (the defaults in production;
// tests make them small).
struct Limits {
  // An add merges the newest segments with its members into one of at most
  // max(merge_floor, a quarter of the archive's positions after it): no
  // single rewrite is larger, so the disk holds at most the live archive
  // and that much more while it is written, and large segments are written
  // once.
  int64_t merge_floor = int64_t{1} << 20;
  // The state before the current one is kept (for a reader that finds the
  // newest manifest damaged) only while the files it alone names take at
  // most this many bytes: files a merge or compaction replaced go at its
  // commit.
  uint64_t keep_previous_bytes = uint64_t{64} << 20;
};

class Archive {
 public:
  // Opens the archive at `dir`. With `create`, makes the directory and an
  // empty archive when there is none. `writable` takes the writer's lock,
  // waiting up to `wait_seconds`. `generation` (read-only): that committed
  // state, not the newest; kGone when the writer has removed it. Throws
  // ArchiveError.
  //
  // `reuse` (read-only, newest state): an archive open on the same
  // directory, whose open segments the new state shares where it names
  // them unchanged (the same file number, member count, size and header
  // checksum: segments never change once published), still present on
  // disk; only the others are mapped and checked. A commit that adds one
  // small segment to a large archive then costs the opening of that one.
  static std::unique_ptr<Archive> open(const std::string& dir, bool create, bool writable,
                                       double wait_seconds, Env& env = posix_env(),
                                       uint64_t generation = 0, const Archive* reuse = nullptr);
  ~Archive();

  const std::string& dir() const { return dir_; }
  // False in a process other than the one that opened it (a fork's child).
  bool writable() const;
  uint64_t generation() const { return v_->manifest.generation; }
  const Manifest& manifest() const { return v_->manifest; }
  // Messages about the state opened (a damaged newest manifest passed over).
  const std::vector<std::string>& notes() const { return notes_; }

  int segment_count() const { return static_cast<int>(v_->segments.size()); }
  const Segment& segment(int s) const { return *v_->segments[static_cast<size_t>(s)]; }
  int64_t start(int s) const { return v_->starts[static_cast<size_t>(s)]; }
  // Null when no member of segment s is removed.
  const uint8_t* removed_bits(int s) const {
    const auto& b = v_->removed[static_cast<size_t>(s)];
    return b.empty() ? nullptr : b.data();
  }
  int64_t positions() const { return v_->positions; }
  int64_t live() const { return v_->live; }
  bool is_removed(int64_t pos) const;
  // The segment of position pos (0-based, < positions()) and the member there.
  int locate(int64_t pos, int64_t* local) const;
  uint64_t bytes_on_disk() const;
  // Sets the time of this reader's lease to now (at most once a minute).
  void touch_lease();

  // Appends the members of src: returns the position of the first (from 0).
  // One commit: the newest segments are merged with the new members in it
  // when the sizes ask for it (positions unchanged), so once it returns the
  // add is on disk and nothing after can fail it. With Present::kRefuse,
  // members whose name a live member has are refused (kPresent), nothing
  // written.
  int64_t add(const MemberSource& src, const Poll& poll, Present present = Present::kAdd);
  // Marks members removed (0-based positions); returns how many were not
  // removed before. One commit (none when nothing changes).
  int64_t remove(const std::vector<int64_t>& positions);
  // Rewrites the live members without the removed ones (positions
  // renumbered): into one segment when the archive is within the merge
  // budget, else in pieces of at most the budget (or one larger segment),
  // one commit each.
  void compact(const Poll& poll);
  // Rewrites the archive without the members of damaged segments (a segment
  // whose only damage is in its index is rewritten whole, the index made
  // again): one commit, positions renumbered. Returns what was dropped, one
  // message per damaged segment (none: nothing changed).
  std::vector<std::string> repair(const Poll& poll);
  // Every byte of every file against its checksum: what is damaged.
  std::vector<std::string> verify() const;
  void set_limits(const Limits& l) { limits_ = l; }

 private:
  Archive() = default;
  // The members of a change's new state: kept segments of the current one
  // and new files, in order.
  struct Change {
    std::vector<SegmentRef> refs;
    std::vector<std::shared_ptr<Segment>> segments;
    std::vector<std::vector<uint8_t>> removed;
    std::vector<uint64_t> written;  // ids of the files written for it
    void keep(const Version& v, size_t s) {
      refs.push_back(v.manifest.segments[s]);
      segments.push_back(v.segments[s]);
      removed.push_back(v.removed[s]);
    }
  };
  // The one way the archive changes: the new state's manifest written and
  // renamed (the commit), the state swapped, files no kept state names
  // collected. On a failure before the rename the new files are removed and
  // the archive is as before; after it (the rename done, its flush failed)
  // this handle refuses to write again.
  void apply(Change c);
  // Removes the files of a change that was not committed.
  void discard(const std::vector<uint64_t>& ids);
  // A new file number, never one used before by this handle or named on disk.
  uint64_t take_id();
  // Writes the segment of src under a new id (flushed, published) and opens it.
  // `names`: the names file's pairs when known (write_names()).
  void write_segment_file(const MemberSource& src, const Poll& poll, Change& c,
                          std::vector<uint8_t> removed_bits, uint64_t removed,
                          const std::vector<std::pair<uint64_t, int64_t>>* names = nullptr);
  void check_writable(const char* doing) const;
  // The segments [from, to) of the current state checked against their
  // checksums before they are read for a rewrite: kDamaged naming the first
  // damaged one.
  void check_sources(size_t from, size_t to, const Poll& poll) const;
  // The live members of src whose names a live member has already: up to
  // `most` of (name, position).
  // The batch's (name hash, member) pairs in order in *sorted.
  std::vector<std::pair<std::string, int64_t>> names_present(
      const MemberSource& src, size_t most, const Poll& poll,
      std::vector<std::pair<uint64_t, int64_t>>* sorted);
  // The names file of segment s, made (published outside any commit: it
  // only describes its segment) when the segment has none.
  std::unique_ptr<NamesFile> names_file(size_t s, const Poll& poll);
  void write_names_file(uint64_t id, const Segment& seg, const Poll& poll,
                        const std::vector<std::pair<uint64_t, int64_t>>* sorted = nullptr);
  void start_empty();
  // The newest state a manifest of `gens` (newest first) describes whole:
  // false when a writer changed the directory since it was listed. A
  // damaged manifest or a missing file is passed over with a note (refused
  // when writable).
  bool load_newest(const std::vector<uint64_t>& gens, bool writable);
  void read_previous(const std::vector<uint64_t>& gens, size_t from);
  std::shared_ptr<const Version> load(const Manifest& m) const;
  // The segment s of reuse_'s state when `r` names it unchanged and its
  // file is still there (kMissing when it is not); null otherwise.
  std::shared_ptr<Segment> reused_segment(const SegmentRef& r, size_t* s) const;
  void collect_garbage(bool temporaries);

  std::string dir_;
  Env* env_ = nullptr;
  std::unique_ptr<WriterLock> lock_;
  long owner_pid_ = 0;
  std::shared_ptr<const Version> v_;
  std::shared_ptr<const Version> reuse_;  // while opening: the state whose segments are shared
  Manifest previous_;                     // kept beside the current one (generation 0: none)
  // The next file number and the newest commit number: never handed out
  // twice, whatever failed.
  uint64_t next_id_ = 1, last_generation_ = 0;
  std::string broken_;  // why this handle refuses to write again
  std::vector<std::string> notes_;
  std::unique_ptr<Lease> lease_;
  Limits limits_;
};

}  // namespace archive
}  // namespace ferrolune

#endif
