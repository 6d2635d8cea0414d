// A segment: one immutable file of an archive holding n members in the
// packed form the searches read, and their dct index. Plain C++; its files
// through the file layer (core/env.h). The byte layout is in FORMAT.md.
//
// Layout (every integer little-endian; tables start on 64-byte boundaries):
//   header   SegmentHeader below: magic, format version, n, the file's size,
//            the index's block widths, and for each table its offset, length
//            and CRC-32C; the header's own CRC-32C last.
//   dct      8 bytes per member, least significant first
//   names    int32 lengths (-1: no name), int64 marks (the offset of every
//            64th member, n / 64 + 1 of them), then the bytes (UTF-8)
//   mw, rd, hstrada   the same three tables each: lengths (>= 0), marks,
//            bytes; a ByteColumn views them without copying
//   index    per block k of m (multi-index hashing, see dct_index.h for the
//            idea): the positions ordered by their block value (uint32), the
//            codes in that order (uint64), and either the offsets of each
//            block value's run (uint32, 2^width + 1, "direct") or the block
//            values themselves in that order (uint32, "sorted").
//
// Opening a segment reads the header and checks the structure in one pass
// over the lengths and marks (never over the descriptor bytes): every table
// inside the file, every count and length consistent, marks equal to the
// sums of the lengths, direct offsets ascending up to n. Positions read from
// the index are checked where they are used. After that no byte of the file,
// whatever it holds, can make a read go out of bounds; the checksums are
// compared by verify(), which reads everything. A big-endian machine reads
// the same files: the tables read in place are decoded into a copy there.
#ifndef FERROLUNE_CORE_ARCHIVE_SEGMENT_H
#define FERROLUNE_CORE_ARCHIVE_SEGMENT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/archive/error.h"
#include "core/env.h"
#include "core/packed_set.h"

namespace ferrolune {
namespace archive {

constexpr uint32_t kSegmentVersion = 1;
constexpr int kIndexMaxBlocks = 8;

enum Table {
  kTDct = 0,
  kTNameLen,
  kTNameMarks,
  kTNameBytes,
  kTMwLen,
  kTMwMarks,
  kTMwBytes,
  kTRdLen,
  kTRdMarks,
  kTRdBytes,
  kTHsLen,
  kTHsMarks,
  kTHsBytes,
  kTIndex,  // then kTIndex + 3k: ids, codes, offsets or keys of block k
  kTableCount = kTIndex + 3 * kIndexMaxBlocks
};

// The name of table t, for messages ("dct", "mw bytes", "index block 2 ids").
std::string table_name(int t);

struct TableEntry {
  uint64_t offset;
  uint64_t length;
  uint32_t crc;
  uint32_t reserved;
};

struct SegmentHeader {
  char magic[8];
  uint32_t version;
  uint32_t header_size;
  uint64_t n;
  uint64_t file_size;
  uint32_t blocks;
  uint32_t flags;
  uint8_t width[16];
  uint8_t direct[16];
  TableEntry table[kTableCount];
  uint32_t reserved;
  uint32_t crc;  // of every byte before it
};

extern const char kSegmentMagic[8];

// The header's sizeof(SegmentHeader) bytes as stored (little-endian), its
// CRC computed over them and stored last; returns the CRC.
uint32_t store_header(SegmentHeader h, unsigned char* out);

// What a segment is written from: its members, read one at a time in order.
class MemberSource {
 public:
  virtual ~MemberSource() = default;
  virtual int64_t size() const = 0;
  virtual uint64_t dct(int64_t i) const = 0;
  // Column c (0 mw, 1 rd, 2 hstrada) of member i.
  virtual void bytes(int c, int64_t i, const unsigned char** p, int* len) const = 0;
  // False for a member without a name.
  virtual bool name(int64_t i, const char** p, int* len) const = 0;
  // The writer will not read members [0, upto) of `part` again: the names
  // (0), a column (1 mw, 2 rd, 3 hstrada) or kDct. A source over mapped
  // files may let their pages go (Segment::release).
  static constexpr int kDct = -1;
  virtual void release(int part, int64_t upto) const {
    (void)part;
    (void)upto;
  }
};

// The index's block count for n members.
int choose_blocks(int64_t n);

// Sorts v[0, n) ascending, as std::sort, asking `poll` between pieces of at
// most about 65,536 keys' work (a sorted index block's keys: millions).
// When the poll returns true: ArchiveError kInterrupted, v a permutation of
// what it was.
void sort_keys(uint64_t* v, size_t n, bool (*poll)(void*), void* poll_context);

// Writes the segment of `src` to the new file `f` (from offset 0) and
// flushes it (fsync), handing it to the disk in pieces of `sync_piece`
// bytes as it goes (PacedFile). `poll` is called now and then; when it
// returns true the write stops with ArchiveError kInterrupted. Returns the
// header's CRC. Throws ArchiveError (kIo), std::bad_alloc.
uint32_t write_segment(WritableFile& f, const MemberSource& src, bool (*poll)(void*),
                       void* poll_context, uint64_t sync_piece = uint64_t{8} << 20);

// A dct index over a mapped segment (see segment layout).
struct IndexView {
  int blocks = 0;
  int shift[kIndexMaxBlocks] = {}, width[kIndexMaxBlocks] = {};
  bool direct[kIndexMaxBlocks] = {};
  uint64_t mask[kIndexMaxBlocks] = {};
  const uint32_t* ids[kIndexMaxBlocks] = {};
  const uint64_t* codes[kIndexMaxBlocks] = {};  // little-endian
  const uint32_t* table[kIndexMaxBlocks] = {};  // offsets or keys
};

// An open segment: the file mapped read-only, its structure checked.
class Segment {
 public:
  // Maps and checks `path`. `expect_crc` is the header CRC the manifest
  // names. Throws ArchiveError: kMissing when the file is not there,
  // kFuture for a later format version, kDamaged for anything else wrong
  // (the message names the file and what), kIo.
  // `poll` is asked every 65,536 members of the check (a writer's open of
  // what it wrote; true: kInterrupted).
  Segment(Env& env, const std::string& path, uint32_t expect_crc, bool check_crc_of_header = true,
          const Poll& poll = Poll());
  // The same checks and views over bytes in memory, borrowed (they must
  // outlive the segment): for the fuzz target and the tests.
  Segment(const unsigned char* data, uint64_t size);
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  int64_t size() const { return n_; }
  const PackedSet& set() const { return set_; }
  const IndexView& index() const { return index_; }
  uint64_t file_size() const { return size_; }
  uint32_t header_crc() const { return header_crc_; }
  const std::string& path() const { return path_; }

  // The name of member i; false when it has none.
  bool name(int64_t i, const char** p, int* len) const;
  // The names table read in order: the length of each member's name (-1:
  // none) and their bytes one after the other (for a walk over all names).
  const int* name_lengths() const { return name_len_; }
  const unsigned char* name_bytes() const { return name_bytes_; }

  // Drops the mapped pages of members [0, upto) of `part` (as
  // MemberSource::release numbers them) from this process's memory; they
  // are read again from the file (the page cache) when next touched.
  void release(int part, int64_t upto) const;

  // Every table against its checksum: the names of the damaged ones. The
  // poll is called between pieces of a few MB; when it returns true the
  // check stops with ArchiveError kInterrupted.
  std::vector<std::string> verify(bool (*poll)(void*) = nullptr,
                                  void* poll_context = nullptr) const;
  // The same for the tables [from, to) alone (the names: kTNameLen to
  // kTNameBytes + 1).
  std::vector<std::string> verify_tables(int from, int to, bool (*poll)(void*),
                                         void* poll_context) const;

 private:
  void attach(const unsigned char* file);
  std::vector<std::string> crc_mismatches(const unsigned char* file, bool (*poll)(void*) = nullptr,
                                          void* poll_context = nullptr, int from = 0,
                                          int to = kTableCount) const;

  std::string path_;
  std::unique_ptr<Mapping> file_;      // null for bytes in memory
  std::vector<unsigned char> native_;  // big-endian machines: the decoded copy
  std::vector<std::string> damage_;    // and what verify() found at open
  const unsigned char* map_ = nullptr;
  uint64_t size_ = 0;
  int64_t n_ = 0;
  uint32_t header_crc_ = 0;
  SegmentHeader head_{};
  PackedSet set_;
  const int* name_len_ = nullptr;
  const int64_t* name_marks_ = nullptr;
  const unsigned char* name_bytes_ = nullptr;
  IndexView index_;
};

// A segment in memory (for the fuzz target and the tests): the same checks
// on a buffer. Throws ArchiveError.
void check_segment_bytes(const unsigned char* data, uint64_t size, SegmentHeader* head,
                         const Poll& poll = Poll());

}  // namespace archive
}  // namespace ferrolune

#endif
