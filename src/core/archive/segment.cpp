#include "core/archive/segment.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/archive/crc32c.h"
#include "core/archive/files.h"
#include "core/env.h"
#include "core/fp_estimates.h"

namespace ferrolune {
namespace archive {

const char kSegmentMagic[8] = {'F', 'L', 'R', 'S', 'E', 'G', '\r', '\n'};

// The header and its entries are written and read as raw bytes, so a change of their size or
// padding would change the format.
static_assert(sizeof(TableEntry) == 24, "TableEntry layout");
static_assert(sizeof(SegmentHeader) == 8 + 4 + 4 + 8 + 8 + 4 + 4 + 16 + 16 + 24 * kTableCount + 8,
              "SegmentHeader layout");

namespace {

constexpr uint64_t kAlign = 64;
uint64_t align_up(uint64_t v) { return (v + kAlign - 1) & ~(kAlign - 1); }
// One mark for each 64 members begun, and one at the end when n is a multiple of 64: n = 63 gives
// 1, n = 64 gives 2, n = 0 gives 1.
uint64_t marks_count(int64_t n) { return static_cast<uint64_t>(n >> ByteColumn::kMarkShift) + 1; }

bool little_endian_host() {
  const uint32_t one = 1;
  unsigned char b;
  std::memcpy(&b, &one, 1);
  return b == 1;
}

// Integers in the file are little-endian whatever the machine.
template <class T>
void store_le(unsigned char* p, T v) {
  uint64_t u = static_cast<uint64_t>(v);
  for (size_t k = 0; k < sizeof(T); ++k, u >>= 8) p[k] = static_cast<unsigned char>(u & 0xFF);
}
uint32_t load_le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The header's bytes in the file (kEncode) or the header from them.
enum class Codec { kEncode, kDecode };
void header_codec(Codec dir, SegmentHeader& h, unsigned char* b) {
  size_t at = 0;
  auto raw = [&](void* p, size_t n) {
    if (dir == Codec::kDecode)
      std::memcpy(p, b + at, n);
    else
      std::memcpy(b + at, p, n);
    at += n;
  };
  auto u32 = [&](uint32_t& v) {
    if (dir == Codec::kDecode)
      v = load_le32(b + at);
    else
      store_le(b + at, v);
    at += 4;
  };
  auto u64 = [&](uint64_t& v) {
    if (dir == Codec::kDecode)
      v = load_le64(b + at);
    else
      store_le(b + at, v);
    at += 8;
  };
  raw(h.magic, 8);
  u32(h.version);
  u32(h.header_size);
  u64(h.n);
  u64(h.file_size);
  u32(h.blocks);
  u32(h.flags);
  raw(h.width, 16);
  raw(h.direct, 16);
  for (TableEntry& e : h.table) {
    u64(e.offset);
    u64(e.length);
    u32(e.crc);
    u32(e.reserved);
  }
  u32(h.reserved);
  u32(h.crc);
}

// The first 64 % m blocks take the odd bits: m = 5 gives widths 13, 13, 13, 13, 12, which add up
// to 64.
int block_width(int m, int k) { return 64 / m + (k < 64 % m ? 1 : 0); }

// A direct block has an offset for each possible value, worth its room only when the members are
// not far fewer than the values: 16 bits need 65536 <= 4n + 1024, so n of at least 16128.
bool use_direct(int width, int64_t n) {
  return width <= 24 && (int64_t{1} << width) <= 4 * n + 1024;
}

const char* const kColumnNames[3] = {"mw", "rd", "hstrada"};

// Sequential writes into a file, each table's CRC kept as it goes.
class TableWriter {
 public:
  // The file goes to the disk in pieces as it is written (PacedFile), the
  // poll (may be null) asked after each: the last fsync has little to write
  // and an interrupt waits for about one piece at most.
  TableWriter(WritableFile& f, bool (*poll)(void*), void* poll_context, uint64_t piece)
      : f_(f, Poll{poll, poll_context}, piece), buf_(kBuf) {}
  PacedFile& file() { return f_; }
  void begin(uint64_t offset) {
    pad_to(offset);
    crc_ = 0;
    crc_from_ = fill_;
  }
  void put(const void* p, size_t n) {
    const unsigned char* c = static_cast<const unsigned char*>(p);
    while (n > 0) {
      const size_t take = std::min(n, kBuf - fill_);
      std::memcpy(buf_.data() + fill_, c, take);
      fill_ += take;
      pos_ += take;
      c += take;
      n -= take;
      if (fill_ == kBuf) flush();
    }
  }
  template <class T>
  void put_value(T v) {
    if (fill_ + sizeof v <= kBuf) {
      store_le(buf_.data() + fill_, v);
      fill_ += sizeof v;
      pos_ += sizeof v;
      if (fill_ == kBuf) flush();
      return;
    }
    unsigned char b[sizeof v];
    store_le(b, v);
    put(b, sizeof v);
  }
  // The CRC of what was put since begin().
  uint32_t crc() {
    take_crc();
    return crc_;
  }
  void finish(uint64_t end) {
    pad_to(end);
    flush();
  }

 private:
  static constexpr size_t kBuf = 1 << 20;
  void take_crc() {
    if (!padding_ && fill_ > crc_from_)
      crc_ = crc32c(buf_.data() + crc_from_, fill_ - crc_from_, crc_);
    crc_from_ = fill_;
  }
  void pad_to(uint64_t offset) {
    // Padding is outside every table: no CRC over it.
    take_crc();
    padding_ = true;
    static const unsigned char zeros[kAlign] = {0};
    while (pos_ < offset)
      put(zeros, static_cast<size_t>(std::min<uint64_t>(kAlign, offset - pos_)));
    padding_ = false;
    crc_from_ = fill_;
  }
  void flush() {
    take_crc();
    f_.write_at(written_, buf_.data(), fill_);
    written_ += fill_;
    fill_ = 0;
    crc_from_ = 0;
  }
  PacedFile f_;
  std::vector<unsigned char> buf_;
  size_t fill_ = 0, crc_from_ = 0;
  bool padding_ = false;
  uint64_t pos_ = 0, written_ = 0;
  uint32_t crc_ = 0;
};

[[noreturn]] void damaged(const std::string& what, const std::string& why) {
  throw ArchiveError(ErrorKind::kDamaged, what + " is damaged: " + why);
}

}  // namespace

uint32_t store_header(SegmentHeader h, unsigned char* out) {
  header_codec(Codec::kEncode, h, out);
  h.crc = crc32c(out, offsetof(SegmentHeader, crc));
  store_le(out + offsetof(SegmentHeader, crc), h.crc);
  return h.crc;
}

// Table numbers run dct, then lengths, marks and bytes for each of four columns, then three tables
// for each index block. So kTNameLen + 4 has c = 1, part = 1 and is "mw marks". Blocks are counted
// from 1 in the text.
std::string table_name(int t) {
  if (t == kTDct) return "dct";
  if (t < kTIndex) {
    const int c = (t - kTNameLen) / 3, part = (t - kTNameLen) % 3;
    const char* parts[3] = {"lengths", "marks", "bytes"};
    return std::string(c == 0 ? "names" : kColumnNames[c - 1]) + " " + parts[part];
  }
  const int k = (t - kTIndex) / 3, part = (t - kTIndex) % 3;
  const char* parts[3] = {"positions", "codes", "table"};
  return "index block " + std::to_string(k + 1) + " " + parts[part];
}

int choose_blocks(int64_t n) {
  // The least estimated nanoseconds of a query of radius 8: per block, the
  // block values looked up (a table read, cheap while the table stays in
  // the cache, or a bisection; then the first read of the bucket's run,
  // a cache miss once the arrays are large) and the members found in them
  // (a bit count each, read in order).
  int best = 4;
  double best_cost = 1e300;
  const double nn = static_cast<double>(std::max<int64_t>(n, 1));
  const double miss = nn > 65536 ? 40.0 : 2.0;
  for (int m = 2; m <= kIndexMaxBlocks; ++m) {
    double cost = 0;
    // Two codes within r bits must be within s bits in at least one block, with s = q for blocks 0
    // to a and q - 1 for the rest. For m = 5, q = 1 and a = 3: exceeding every limit would take 4
    // * 2 + 1 = 9 bits, more than 8.
    const int r = 8, q = r / m, a = r % m;
    for (int k = 0; k < m; ++k) {
      const int w = block_width(m, k);
      const int s = k <= a ? q : q - 1;
      // With more than r + 1 blocks the later ones need not be looked up at all, so they cost
      // nothing.
      if (s < 0) continue;
      double ball = 0, c = 1;
      // Counts the block values within s bits of one value, each binomial made from the last: w =
      // 16 and s = 2 give 1 + 16 + 120 = 137.
      for (int t = 0; t <= s && t <= w; ++t) {
        ball += c;
        c = c * (w - t) / (t + 1);
      }
      const double table = use_direct(w, n) ? (w <= 18 ? 3.0 : 50.0) : 4.0 * std::log2(nn + 1);
      // The second term is the members expected in those buckets, n / 2^w in each, as if the codes
      // were spread evenly.
      cost += ball * (table + miss) + ball * nn / std::ldexp(1.0, w) * 1.2;
    }
    if (cost < best_cost) {
      best_cost = cost;
      best = m;
    }
  }
  return best;
}

namespace {

// The writer's poll: now() between pieces of work, every() at each member.
struct WritePoll {
  // Returns true to stop the writing; null means it cannot be interrupted. The stop is thrown as
  // kInterrupted, and the partly written file is left to the caller.
  bool (*poll)(void*);
  void* context;
  void now() const {
    if (poll != nullptr && poll(context))
      throw ArchiveError(ErrorKind::kInterrupted, "interrupted");
  }
  void every(int64_t i) const {
    // True at member 0 and then once in 65536 members, so the callback costs little in the inner
    // loops.
    if ((i & 0xFFFF) == 0) now();
  }
};

// The bytes of the names and of each column (names, mw, rd, hstrada).
void count_bytes(const MemberSource& src, const WritePoll& poll, uint64_t bytes_total[4]) {
  const int64_t n = src.size();
  for (int64_t i = 0; i < n; ++i) {
    poll.every(i);
    const char* p;
    int len;
    if (src.name(i, &p, &len)) bytes_total[0] += static_cast<uint64_t>(len);
    for (int c = 0; c < 3; ++c) {
      const unsigned char* b;
      src.bytes(c, i, &b, &len);
      bytes_total[c + 1] += static_cast<uint64_t>(len);
    }
  }
}

// The header of a segment of n members: its index blocks and where each
// table goes (the CRCs are left to the writer).
SegmentHeader lay_out(int64_t n, const uint64_t bytes_total[4]) {
  SegmentHeader h;
  // Zeroes the entries of unused blocks too, which check_blocks() insists on, and leaves their
  // table CRCs at 0, the CRC of no bytes.
  std::memset(&h, 0, sizeof h);
  std::memcpy(h.magic, kSegmentMagic, 8);
  h.version = kSegmentVersion;
  h.header_size = sizeof(SegmentHeader);
  h.n = static_cast<uint64_t>(n);
  const int m = choose_blocks(n);
  h.blocks = static_cast<uint32_t>(m);
  for (int k = 0; k < m; ++k) {
    h.width[k] = static_cast<uint8_t>(block_width(m, k));
    h.direct[k] = use_direct(h.width[k], n) ? 1 : 0;
  }
  const uint64_t un = static_cast<uint64_t>(n);
  uint64_t length[kTableCount] = {0};
  length[kTDct] = 8 * un;
  for (int c = 0; c < 4; ++c) {
    length[kTNameLen + 3 * c] = 4 * un;
    length[kTNameMarks + 3 * c] = 8 * marks_count(n);
    length[kTNameBytes + 3 * c] = bytes_total[c];
  }
  for (int k = 0; k < m; ++k) {
    length[kTIndex + 3 * k] = 4 * un;
    length[kTIndex + 3 * k + 1] = 8 * un;
    // One offset more than there are values, so the bucket of value v is the run from offset v to
    // offset v + 1, the last value included.
    length[kTIndex + 3 * k + 2] = h.direct[k] ? 4 * ((uint64_t{1} << h.width[k]) + 1) : 4 * un;
  }
  uint64_t at = align_up(sizeof(SegmentHeader));
  for (int t = 0; t < kTableCount; ++t) {
    // A table of an unused block has length 0 but still gets an offset inside the file, as
    // check_tables() expects of every entry.
    h.table[t].offset = at;
    h.table[t].length = length[t];
    at = align_up(at + length[t]);
  }
  // Rounded up like the offsets, so the file ends in padding that finish() has to write: its size
  // must equal this number on opening.
  h.file_size = at;
  return h;
}

void put_le64(TableWriter& w, uint64_t v) {
  unsigned char b[8];
  store_le64(b, v);
  w.put(b, 8);
}

// Column c of the members (0 the names, 1 to 3 mw, rd, hstrada): its
// lengths (-1 for a member with no name), marks and bytes.
void write_column(TableWriter& w, const MemberSource& src, int c, const WritePoll& poll,
                  SegmentHeader& h) {
  const int64_t n = src.size();
  auto item = [&](int64_t i, const unsigned char** p, int* len) -> bool {
    if (c == 0) {
      const char* s;
      const bool has = src.name(i, &s, len);
      *p = reinterpret_cast<const unsigned char*>(s);
      return has;
    }
    src.bytes(c - 1, i, p, len);
    return true;
  };
  const unsigned char* p;
  int len;
  w.begin(h.table[kTNameLen + 3 * c].offset);
  for (int64_t i = 0; i < n; ++i) {
    poll.every(i);
    const int32_t v = item(i, &p, &len) ? len : -1;
    w.put_value<int32_t>(v);
  }
  h.table[kTNameLen + 3 * c].crc = w.crc();
  w.begin(h.table[kTNameMarks + 3 * c].offset);
  int64_t sum = 0;
  for (int64_t i = 0; i <= n; ++i) {
    if ((i & 63) == 0) w.put_value<int64_t>(sum);
    if (i < n && item(i, &p, &len)) sum += len;
  }
  h.table[kTNameMarks + 3 * c].crc = w.crc();
  w.begin(h.table[kTNameBytes + 3 * c].offset);
  for (int64_t i = 0; i < n; ++i) {
    poll.every(i);
    // The members before i are read for the last time (their lengths too).
    if ((i & 0x3FFFF) == 0) src.release(c, i);
    if (item(i, &p, &len) && len > 0) w.put(p, static_cast<size_t>(len));
  }
  h.table[kTNameBytes + 3 * c].crc = w.crc();
}

// Sorts v[0, n) (keys: a block value over a position) as std::sort would,
// in place, asking the poll between pieces of bounded work: parts of a few
// thousand keys by std::sort, larger ones first split by their byte at
// `shift` (from the top: an in-place radix partition, polled every 65,536
// moves), each bucket then sorted the same way on the next byte.
void sort_polled(uint64_t* v, size_t n, int shift, const WritePoll& poll) {
  if (n <= (size_t{1} << 16) || shift < 0) {
    poll.now();
    std::sort(v, v + n);
    return;
  }
  size_t count[256] = {0};
  for (size_t i = 0; i < n; ++i) {
    poll.every(static_cast<int64_t>(i));
    ++count[(v[i] >> shift) & 0xFF];
  }
  size_t start[257], next[256];
  start[0] = 0;
  for (int b = 0; b < 256; ++b) start[b + 1] = start[b] + count[b];
  for (int b = 0; b < 256; ++b) next[b] = start[b];
  int64_t moves = 0;
  for (int b = 0; b < 256; ++b) {
    while (next[b] < start[b + 1]) {
      poll.every(++moves);
      uint64_t x = v[next[b]];
      int d = static_cast<int>((x >> shift) & 0xFF);
      while (d != b) {
        std::swap(x, v[next[d]++]);
        d = static_cast<int>((x >> shift) & 0xFF);
        poll.every(++moves);
      }
      v[next[b]++] = x;
    }
  }
  for (int b = 0; b < 256; ++b) sort_polled(v + start[b], count[b], shift - 8, poll);
}

}  // namespace

void sort_keys(uint64_t* v, size_t n, bool (*poll)(void*), void* poll_context) {
  sort_polled(v, n, 56, WritePoll{poll, poll_context});
}

namespace {

// Index block k, whose values are the `width` bits of each code from
// `shift`: positions ordered by block value (stable), then the codes in
// that order, then the offsets (a direct block) or the sorted values. The
// codes are read from the source as needed, not kept: a direct block
// takes 4 bytes a member (`ids`, kept for the next block) and its table, a
// sorted one 8 (value and position together, sorted in place: the
// position breaks ties, as a stable sort would).
void write_index_block(TableWriter& w, const MemberSource& src, int k, int shift, SegmentHeader& h,
                       std::vector<uint32_t>& ids, const WritePoll& poll) {
  const int64_t n = src.size();
  const size_t un = static_cast<size_t>(n);
  const int width = h.width[k];
  const uint64_t mask = width == 64 ? ~uint64_t{0} : ((uint64_t{1} << width) - 1);
  auto value = [&](int64_t i) { return static_cast<uint32_t>((src.dct(i) >> shift) & mask); };
  std::vector<uint32_t> offsets;
  std::vector<uint64_t> keyed;
  if (h.direct[k]) {
    ids.resize(un);
    offsets.assign((size_t{1} << width) + 1, 0);
    for (int64_t i = 0; i < n; ++i) {
      poll.every(i);
      ++offsets[value(i) + 1];
    }
    for (size_t v = 1; v < offsets.size(); ++v) offsets[v] += offsets[v - 1];
    std::vector<uint32_t> next(offsets.begin(), offsets.end() - 1);
    for (int64_t i = 0; i < n; ++i) {
      poll.every(i);
      ids[next[value(i)]++] = static_cast<uint32_t>(i);
    }
  } else {
    keyed.resize(un);
    for (int64_t i = 0; i < n; ++i) {
      poll.every(i);
      keyed[static_cast<size_t>(i)] = uint64_t{value(i)} << 32 | static_cast<uint64_t>(i);
    }
    sort_polled(keyed.data(), keyed.size(), 56, poll);
  }
  auto id_at = [&](int64_t t) {
    return h.direct[k] ? ids[static_cast<size_t>(t)]
                       : static_cast<uint32_t>(keyed[static_cast<size_t>(t)]);
  };
  w.begin(h.table[kTIndex + 3 * k].offset);
  if (h.direct[k] && little_endian_host()) {
    w.put(ids.data(), 4 * static_cast<uint64_t>(n));
  } else {
    for (int64_t t = 0; t < n; ++t) w.put_value<uint32_t>(id_at(t));
  }
  h.table[kTIndex + 3 * k].crc = w.crc();
  w.begin(h.table[kTIndex + 3 * k + 1].offset);
  for (int64_t t = 0; t < n; ++t) {
    poll.every(t);
    put_le64(w, src.dct(id_at(t)));
  }
  h.table[kTIndex + 3 * k + 1].crc = w.crc();
  w.begin(h.table[kTIndex + 3 * k + 2].offset);
  if (h.direct[k] && little_endian_host()) {
    w.put(offsets.data(), 4 * offsets.size());
  } else if (h.direct[k]) {
    for (uint32_t o : offsets) w.put_value<uint32_t>(o);
  } else {
    for (uint64_t v : keyed) w.put_value<uint32_t>(static_cast<uint32_t>(v >> 32));
  }
  h.table[kTIndex + 3 * k + 2].crc = w.crc();
}

}  // namespace

uint32_t write_segment(WritableFile& f, const MemberSource& src, bool (*poll)(void*),
                       void* poll_context, uint64_t sync_piece) {
  const int64_t n = src.size();
  if (n < 0 || n > INT32_MAX)
    throw ArchiveError(ErrorKind::kArgument, "a segment holds at most 2147483647 members");
  const WritePoll wp{poll, poll_context};
  uint64_t bytes_total[4] = {0, 0, 0, 0};
  count_bytes(src, wp, bytes_total);
  SegmentHeader h = lay_out(n, bytes_total);
  TableWriter w(f, poll, poll_context, sync_piece);
  w.begin(h.table[kTDct].offset);
  for (int64_t i = 0; i < n; ++i) {
    wp.every(i);
    put_le64(w, src.dct(i));
  }
  h.table[kTDct].crc = w.crc();
  // Each column read for the last time, a source over mapped files may
  // let its pages go (the memory a merge holds stays bounded).
  for (int c = 0; c < 4; ++c) {
    write_column(w, src, c, wp, h);
    src.release(c, n);
  }
  std::vector<uint32_t> ids;
  int shift = 0;
  for (int k = 0; k < static_cast<int>(h.blocks); ++k) {
    wp.now();
    write_index_block(w, src, k, shift, h, ids, wp);
    shift += h.width[k];
  }
  src.release(MemberSource::kDct, n);
  w.finish(h.file_size);
  unsigned char head[sizeof(SegmentHeader)];
  h.crc = store_header(h, head);
  w.file().write_at(0, head, sizeof head);
  w.file().sync();
  return h.crc;
}

namespace {

// The magic and the format version, before the header is read.
void check_version(const unsigned char* data, uint64_t size, const std::string& what) {
  if (size < 12 || std::memcmp(data, kSegmentMagic, 8) != 0)
    damaged(what, "not an archive segment");
  const uint32_t version = load_le32(data + 8);
  if (version > kSegmentVersion) {
    throw ArchiveError(ErrorKind::kFuture,
                       "was written by a later version of Ferrolune (segment format " +
                           std::to_string(version) + "); this version reads formats up to " +
                           std::to_string(kSegmentVersion) + ": update Ferrolune to read it");
  }
  if (version == 0) damaged(what, "format version 0");
}

// The index blocks: as many as the header says, their widths adding up to 64.
void check_blocks(const SegmentHeader& h, const std::string& what) {
  if (h.blocks < 1 || h.blocks > static_cast<uint32_t>(kIndexMaxBlocks))
    damaged(what, "index block count out of range");
  const int m = static_cast<int>(h.blocks);
  int total = 0;
  for (int k = 0; k < 16; ++k) {
    if (k >= m) {
      if (h.width[k] != 0 || h.direct[k] != 0) damaged(what, "index block widths");
      continue;
    }
    // At most 32 bits, as block values are held in 32; a direct block at most 24, the same bound
    // as use_direct(), which limits its table to 2^24 + 1 offsets.
    if (h.width[k] < 1 || h.width[k] > 32 || h.direct[k] > 1 || (h.direct[k] && h.width[k] > 24))
      damaged(what, "index block widths");
    total += h.width[k];
  }
  if (total != 64) damaged(what, "index block widths do not add up to 64");
}

// Every table of the length its kind and the member count make (the byte
// tables checked later, against the lengths), and inside the file.
void check_tables(const SegmentHeader& h, uint64_t size, const std::string& what) {
  const uint64_t n = h.n;
  const int m = static_cast<int>(h.blocks);
  for (int t = 0; t < kTableCount; ++t) {
    const TableEntry& e = h.table[t];
    uint64_t expect = 0;
    bool any_length = false;
    if (t == kTDct) {
      expect = 8 * n;
    } else if (t < kTIndex) {
      const int part = (t - kTNameLen) % 3;
      if (part == 0) expect = 4 * n;
      if (part == 1) expect = 8 * marks_count(static_cast<int64_t>(n));
      any_length = part == 2;
    } else {
      const int k = (t - kTIndex) / 3, part = (t - kTIndex) % 3;
      if (k < m) {
        expect = part == 0     ? 4 * n
                 : part == 1   ? 8 * n
                 : h.direct[k] ? 4 * ((uint64_t{1} << h.width[k]) + 1)
                               : 4 * n;
      }
    }
    // For a block beyond the count `expect` stays 0, so its tables must be empty.
    if (!any_length && e.length != expect) damaged(what, table_name(t) + ": wrong length");
    // The offset is compared with the size first, so the subtraction cannot wrap, whereas offset +
    // length could. Multiples of 8 keep the tables aligned for the 64-bit numbers read from them
    // in place.
    if (e.offset % 8 != 0 || e.offset < sizeof(SegmentHeader) || e.offset > size ||
        e.length > size - e.offset)
      damaged(what, table_name(t) + ": outside the file");
  }
}

// Lengths against marks and byte counts: the one pass over the small
// tables.
void check_lengths(const unsigned char* data, const SegmentHeader& h, const std::string& what,
                   const WritePoll& poll) {
  const int64_t sn = static_cast<int64_t>(h.n);
  for (int c = 0; c < 4; ++c) {
    const unsigned char* len = data + h.table[kTNameLen + 3 * c].offset;
    const unsigned char* marks = data + h.table[kTNameMarks + 3 * c].offset;
    auto mark = [&](int64_t k) { return static_cast<int64_t>(load_le64(marks + 8 * k)); };
    const int32_t least = c == 0 ? -1 : 0;
    int64_t sum = 0;
    bool bad = false;
    for (int64_t i = 0; i < sn; ++i) {
      poll.every(i);
      if ((i & 63) == 0) bad |= mark(i >> 6) != sum;
      const int32_t v = static_cast<int32_t>(load_le32(len + 4 * i));
      bad |= v < least;
      sum += v > 0 ? v : 0;
    }
    if ((sn & 63) == 0) bad |= mark(sn >> 6) != sum;
    if (bad) damaged(what, table_name(kTNameLen + 3 * c) + " do not match their marks");
    if (static_cast<uint64_t>(sum) != h.table[kTNameBytes + 3 * c].length)
      damaged(what, table_name(kTNameBytes + 3 * c) + ": wrong length");
  }
}

// The offsets of each direct index block: from 0 to n, in order.
void check_direct_offsets(const unsigned char* data, const SegmentHeader& h,
                          const std::string& what, const WritePoll& poll) {
  for (int k = 0; k < static_cast<int>(h.blocks); ++k) {
    if (!h.direct[k]) continue;
    const unsigned char* table = data + h.table[kTIndex + 3 * k + 2].offset;
    auto off = [&](uint64_t v) { return load_le32(table + 4 * v); };
    const uint64_t count = (uint64_t{1} << h.width[k]) + 1;
    bool bad = off(0) != 0 || off(count - 1) != h.n;
    for (uint64_t v = 1; v < count; ++v) {
      poll.every(static_cast<int64_t>(v));
      bad |= off(v) < off(v - 1);
    }
    if (bad) damaged(what, table_name(kTIndex + 3 * k + 2) + " not in order");
  }
}

}  // namespace

void check_segment_bytes(const unsigned char* data, uint64_t size, SegmentHeader* out,
                         const Poll& poll) {
  const WritePoll wp{poll.fn, poll.context};
  const std::string what = "segment";
  check_version(data, size, what);
  if (size < sizeof(SegmentHeader)) damaged(what, "shorter than its header (cut short?)");
  SegmentHeader h;
  header_codec(Codec::kDecode, h, const_cast<unsigned char*>(data));
  if (h.header_size != sizeof(SegmentHeader)) damaged(what, "wrong header size");
  if (h.crc != crc32c(data, offsetof(SegmentHeader, crc)))
    damaged(what, "header checksum does not match");
  if (h.file_size != size) damaged(what, "its size is not the one recorded (cut short?)");
  if (h.n > INT32_MAX) damaged(what, "member count out of range");
  check_blocks(h, what);
  check_tables(h, size, what);
  check_lengths(data, h, what, wp);
  check_direct_offsets(data, h, what, wp);
  if (out != nullptr) *out = h;
}

Segment::Segment(Env& env, const std::string& path, uint32_t expect_crc, bool check_crc_of_header,
                 const Poll& poll)
    : path_(path) {
  try {
    file_ = env.map(path);
  } catch (const EnvError& e) {
    if (e.code() == ENOENT) throw ArchiveError(ErrorKind::kMissing, path + " is missing");
    throw ArchiveError(ErrorKind::kIo, e.what());
  }
  size_ = file_->size();
  if (size_ < sizeof(SegmentHeader)) damaged(path, "shorter than its header (cut short?)");
  try {
    check_segment_bytes(file_->data(), size_, &head_, poll);
    if (check_crc_of_header && head_.crc != expect_crc)
      damaged(path, "it is not the file the manifest names (header checksum differs)");
  } catch (ArchiveError& err) {
    file_.reset();
    if (err.kind == ErrorKind::kDamaged && err.message.rfind("segment is damaged", 0) == 0)
      err.message = path + err.message.substr(7);
    if (err.kind == ErrorKind::kFuture) err.message = path + " " + err.message;
    throw;
  }
  attach(file_->data());
}

Segment::Segment(const unsigned char* data, uint64_t size) : path_("segment") {
  check_segment_bytes(data, size, &head_);
  size_ = size;
  attach(data);
}

void Segment::attach(const unsigned char* file) {
  map_ = file;
  if (!little_endian_host()) {
    // The tables read in place hold little-endian integers: this machine
    // reads a copy of the file with them in its own order, and the
    // checksums (of the bytes as stored) are compared now.
    damage_ = crc_mismatches(file);
    native_.assign(file, file + size_);
    auto swap_table = [&](int t, size_t width) {
      unsigned char* p = native_.data() + head_.table[t].offset;
      for (uint64_t k = 0; k + width <= head_.table[t].length; k += width)
        std::reverse(p + k, p + k + width);
    };
    for (int c = 0; c < 4; ++c) {
      swap_table(kTNameLen + 3 * c, 4);
      swap_table(kTNameMarks + 3 * c, 8);
    }
    for (int k = 0; k < static_cast<int>(head_.blocks); ++k) {
      swap_table(kTIndex + 3 * k, 4);
      swap_table(kTIndex + 3 * k + 2, 4);
    }
    map_ = native_.data();
  }
  header_crc_ = head_.crc;
  n_ = static_cast<int64_t>(head_.n);
  set_.n = n_;
  set_.dct = map_ + head_.table[kTDct].offset;
  ByteColumn* cols[3] = {&set_.mw, &set_.rd, &set_.hstrada};
  for (int c = 0; c < 3; ++c) {
    cols[c]->bytes = map_ + head_.table[kTMwBytes + 3 * c].offset;
    cols[c]->lengths = reinterpret_cast<const int*>(map_ + head_.table[kTMwLen + 3 * c].offset);
    cols[c]->marks = reinterpret_cast<const int64_t*>(map_ + head_.table[kTMwMarks + 3 * c].offset);
  }
  name_len_ = reinterpret_cast<const int*>(map_ + head_.table[kTNameLen].offset);
  name_marks_ = reinterpret_cast<const int64_t*>(map_ + head_.table[kTNameMarks].offset);
  name_bytes_ = map_ + head_.table[kTNameBytes].offset;
  index_.blocks = static_cast<int>(head_.blocks);
  int shift = 0;
  for (int k = 0; k < index_.blocks; ++k) {
    index_.width[k] = head_.width[k];
    index_.shift[k] = shift;
    index_.direct[k] = head_.direct[k] != 0;
    const uint64_t low =
        index_.width[k] == 64 ? ~uint64_t{0} : (uint64_t{1} << index_.width[k]) - 1;
    index_.mask[k] = low << shift;
    index_.ids[k] = reinterpret_cast<const uint32_t*>(map_ + head_.table[kTIndex + 3 * k].offset);
    index_.codes[k] =
        reinterpret_cast<const uint64_t*>(map_ + head_.table[kTIndex + 3 * k + 1].offset);
    index_.table[k] =
        reinterpret_cast<const uint32_t*>(map_ + head_.table[kTIndex + 3 * k + 2].offset);
    shift += index_.width[k];
  }
}

Segment::~Segment() = default;

void Segment::release(int part, int64_t upto) const {
  if (file_ == nullptr || !native_.empty()) return;  // bytes in memory, or a decoded copy
  upto = std::min(upto, n_);
  if (upto <= 0) return;
  const uint64_t u = static_cast<uint64_t>(upto);
  if (part == MemberSource::kDct) {
    file_->release(head_.table[kTDct].offset, 8 * u);
    return;
  }
  const int t = kTNameLen + 3 * part;
  const int* len = reinterpret_cast<const int*>(map_ + head_.table[t].offset);
  const int64_t* marks = reinterpret_cast<const int64_t*>(map_ + head_.table[t + 1].offset);
  int64_t bytes = marks[upto >> 6];
  for (int64_t k = upto & ~int64_t{63}; k < upto; ++k) bytes += len[k] > 0 ? len[k] : 0;
  file_->release(head_.table[t].offset, 4 * u);
  file_->release(head_.table[t + 1].offset, 8 * (u >> 6));
  file_->release(head_.table[t + 2].offset, static_cast<uint64_t>(bytes));
}

// *p points into the segment's bytes with no zero after the name, so *len has to be used. With no
// name it returns false and leaves both untouched.
bool Segment::name(int64_t i, const char** p, int* len) const {
  const int l = name_len_[i];
  if (l < 0) return false;
  int64_t at = name_marks_[i >> 6];
  // Starts at the mark before i and adds at most 63 lengths: member 70 takes marks[1] and the
  // lengths of 64 to 69. The -1 of a member with no name counts as 0.
  for (int64_t k = i & ~int64_t{63}; k < i; ++k) at += name_len_[k] > 0 ? name_len_[k] : 0;
  *p = reinterpret_cast<const char*>(name_bytes_ + at);
  *len = l;
  return true;
}

std::vector<std::string> Segment::crc_mismatches(const unsigned char* file, bool (*poll)(void*),
                                                 void* poll_context, int from, int to) const {
  constexpr uint64_t kPiece = uint64_t{4} << 20;
  std::vector<std::string> bad;
  for (int t = from; t < to; ++t) {
    const TableEntry& e = head_.table[t];
    uint32_t crc = 0;
    for (uint64_t at = 0; at < e.length; at += kPiece) {
      if (poll != nullptr && poll(poll_context))
        throw ArchiveError(ErrorKind::kInterrupted, "interrupted");
      const uint64_t piece = std::min(kPiece, e.length - at);
      crc = crc32c(file + e.offset + at, static_cast<size_t>(piece), crc);
      // Read through the mapping: its pages go as they are checked (read
      // again when a search touches them), so a check of a whole archive
      // holds a few MB.
      if (file_ != nullptr && file == file_->data()) file_->release(e.offset + at, piece);
    }
    if (crc != e.crc) bad.push_back(table_name(t));
  }
  return bad;
}

std::vector<std::string> Segment::verify(bool (*poll)(void*), void* poll_context) const {
  return little_endian_host() ? crc_mismatches(map_, poll, poll_context) : damage_;
}

std::vector<std::string> Segment::verify_tables(int from, int to, bool (*poll)(void*),
                                                void* poll_context) const {
  if (little_endian_host()) return crc_mismatches(map_, poll, poll_context, from, to);
  std::vector<std::string> bad;
  for (int t = from; t < to; ++t)
    if (std::find(damage_.begin(), damage_.end(), table_name(t)) != damage_.end())
      bad.push_back(table_name(t));
  return bad;
}

}  // namespace archive
}  // namespace ferrolune
