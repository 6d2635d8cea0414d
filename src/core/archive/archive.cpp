/*
 * Keeps an archive as a directory of files that a change adds to and replaces but does not edit in
 * place: segments, removal bitmaps and names files, all numbered from one counter, and one
 * manifest per commit that says which of them make up that state. Opening lists the manifests,
 * loads the newest readable one into a Version, and takes either the writer's lock or, for a
 * reader, a lease that asks writers to leave that state's files alone. A change first writes its
 * new files and collects them in a Change; apply() then writes the next manifest, which is the
 * commit, and swaps the Version in. Only after that does collect_garbage() remove what no kept
 * manifest names. Merging and compacting copy members through ChainSource, which makes several
 * segments read as one.
 */
#include "core/archive/archive.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "core/archive/crc32c.h"
#include "core/archive/names.h"

namespace ferrolune {
namespace archive {

namespace {

// The magic ends in a carriage return and a line feed so that a copy which translated line endings
// no longer matches and is refused at the first check.
const char kManifestMagic[8] = {'F', 'L', 'R', 'M', 'A', 'N', '\r', '\n'};
const char kRemovalMagic[8] = {'F', 'L', 'R', 'D', 'E', 'L', '\r', '\n'};
// These sizes must agree with the encoders. The manifest head is 8 bytes of magic, 4 of version, 4
// of count, 8 of generation and 8 of next_id, 32 in all; an entry is 8+8+8+4+4+8+8 = 48. The
// removal head is 8+4+4+8+8 = 32. The trailing 4-byte checksum is counted in neither.
constexpr size_t kManifestHead = 32, kManifestEntry = 48;
constexpr size_t kRemovalHead = 32;

// Numbers are stored least significant byte first whatever the machine's own order: 0x01020304
// becomes the bytes 04 03 02 01.
void put32(std::vector<unsigned char>& b, uint32_t v) {
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<unsigned char>(v >> (8 * k)));
}
void put64(std::vector<unsigned char>& b, uint64_t v) {
  for (int k = 0; k < 8; ++k) b.push_back(static_cast<unsigned char>(v >> (8 * k)));
}
// Each byte is widened to uint32_t before it is shifted; as a plain int, a top byte of 128 or more
// shifted by 24 would run into the sign bit. Reading byte by byte also puts no alignment demand on
// p, which points anywhere into a file's bytes.
uint32_t get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t get64(const unsigned char* p) {
  return static_cast<uint64_t>(get32(p)) | static_cast<uint64_t>(get32(p + 4)) << 32;
}

// Since it does not return, the decoders use it as a guard: the code after a failed check can rely
// on the condition that was checked.
[[noreturn]] void damaged(const std::string& what, const std::string& why) {
  throw ArchiveError(ErrorKind::kDamaged, what + " is damaged: " + why);
}

// Runs before any check of size or checksum, because those depend on the format: a file of a later
// version must be reported as kFuture, with the advice to update, and not as damaged. The 12 bytes
// asked for are the magic and the version number, the only fields read here.
void check_version(const unsigned char* data, size_t size, const char* magic, uint32_t ours,
                   const char* kind, const std::string& what) {
  if (size < 12 || std::memcmp(data, magic, 8) != 0)
    damaged(what, std::string("not an archive ") + kind);
  const uint32_t v = get32(data + 8);
  if (v > ours) {
    throw ArchiveError(ErrorKind::kFuture,
                       what + " was written by a later version of Ferrolune (" + kind + " format " +
                           std::to_string(v) + "); this version reads formats up to " +
                           std::to_string(ours) + ": update Ferrolune to read it");
  }
  if (v == 0) damaged(what, "format version 0");
}

// Accepts just the names hex_name() makes: the exact length, and 16 digits in lower case.
// "seg-000000000000000a.fls" gives 10, while a shorter number or an upper-case "A" is refused, so
// that a stray file is not taken for one of the archive's. Sixteen digits fill 64 bits exactly, so
// the shift loses nothing. *value is written only on success.
bool parse_hex_name(const std::string& name, const char* prefix, const char* suffix,
                    uint64_t* value) {
  const size_t lp = std::strlen(prefix), ls = std::strlen(suffix);
  if (name.size() != lp + 16 + ls || name.compare(0, lp, prefix) != 0 ||
      name.compare(lp + 16, ls, suffix) != 0)
    return false;
  uint64_t v = 0;
  for (size_t k = lp; k < lp + 16; ++k) {
    const char c = name[k];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      return false;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  *value = v;
  return true;
}

// The number is padded to 16 digits, the width parse_hex_name() insists on. The longest prefix
// used here, "MANIFEST-", makes 25 characters, well inside the buffer.
std::string hex_name(const char* prefix, uint64_t v, const char* suffix) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%016llx%s", prefix, static_cast<unsigned long long>(v), suffix);
  return buf;
}

// Member i is bit i % 8 of byte i / 8, lowest bit first: member 10 is bit 2 of byte 1. The loops
// that set bits use the same order, and i must lie within the bitmap.
bool bit(const std::vector<uint8_t>& b, int64_t i) {
  return (b[static_cast<size_t>(i >> 3)] >> (i & 7)) & 1;
}

}  // namespace

std::string manifest_name(uint64_t g) { return hex_name("MANIFEST-", g, ""); }
std::string segment_name(uint64_t id) { return hex_name("seg-", id, ".fls"); }
std::string removal_name(uint64_t id) { return hex_name("del-", id, ".fld"); }

// The layout is the head, one entry per segment in position order, then the checksum of everything
// before it: two segments take 32 + 2 * 48 + 4 = 132 bytes. The result depends on the manifest
// alone, which verify() relies on when it compares a fresh encoding with the bytes on disk.
std::vector<unsigned char> encode_manifest(const Manifest& m) {
  std::vector<unsigned char> b(kManifestMagic, kManifestMagic + 8);
  put32(b, kManifestVersion);
  put32(b, static_cast<uint32_t>(m.segments.size()));
  put64(b, m.generation);
  put64(b, m.next_id);
  for (const SegmentRef& s : m.segments) {
    put64(b, s.id);
    put64(b, s.n);
    put64(b, s.file_size);
    put32(b, s.header_crc);
    // Fills bytes 28 to 31 of the entry, so that del_id starts at offset 32 where
    // decode_manifest() looks for it. The decoder does not read these four bytes.
    put32(b, 0);
    put64(b, s.del_id);
    put64(b, s.removed);
  }
  put32(b, crc32c(b.data(), b.size()));
  return b;
}

// Checks go from the outside in: kind and version, then size, then checksum, and only then the
// fields. Each step makes the next one's reads stay inside the buffer. What is returned satisfies
// the rules that the code building a Version counts on.
Manifest decode_manifest(const unsigned char* data, size_t size, const std::string& what) {
  check_version(data, size, kManifestMagic, kManifestVersion, "manifest", what);
  if (size < kManifestHead + 4) damaged(what, "cut short");
  const uint32_t count = get32(data + 12);
  // The count has not been covered by the checksum yet, so it is multiplied as a 64-bit number: in
  // 32 bits a large count could wrap round to a size that happens to fit. Once the size is equal,
  // every entry read below lies inside the data.
  if (size != kManifestHead + kManifestEntry * static_cast<uint64_t>(count) + 4)
    damaged(what, "wrong size (cut short?)");
  if (get32(data + size - 4) != crc32c(data, size - 4)) damaged(what, "checksum does not match");
  Manifest m;
  m.generation = get64(data + 16);
  m.next_id = get64(data + 24);
  uint64_t total = 0;
  std::set<uint64_t> ids;
  for (uint32_t k = 0; k < count; ++k) {
    const unsigned char* p = data + kManifestHead + kManifestEntry * k;
    SegmentRef s;
    s.id = get64(p);
    s.n = get64(p + 8);
    s.file_size = get64(p + 16);
    s.header_crc = get32(p + 24);
    s.del_id = get64(p + 32);
    s.removed = get64(p + 40);
    // A segment has at least one member, and it has a removal file exactly when some member is
    // removed. del_id 0 can therefore stand for "no removal file" throughout, and live counts
    // cannot go below zero.
    if (s.n == 0 || s.n > static_cast<uint64_t>(kMaxPositions) || s.removed > s.n ||
        (s.removed > 0) != (s.del_id != 0))
      damaged(what, "a segment's counts are out of range");
    // Segments and removal files draw on one run of numbers, so a number may occur once in the
    // whole manifest, in either role. Each must be at least 1 and below next_id; otherwise the
    // next change could take a number whose file is in use. The order of the insertions also
    // catches a segment whose del_id equals its own id.
    if (s.id == 0 || s.id >= m.next_id || (s.del_id != 0 && s.del_id >= m.next_id) ||
        !ids.insert(s.id).second || (s.del_id != 0 && !ids.insert(s.del_id).second))
      damaged(what, "file numbers out of range");
    // The sum is compared after each addition, and each n was limited just above, so the total
    // cannot wrap before it is found too large.
    total += s.n;
    if (total > static_cast<uint64_t>(kMaxPositions))
      damaged(what, "more members than positions can number");
    m.segments.push_back(s);
  }
  return m;
}

// `bits` must hold at least (n + 7) / 8 bytes; bytes beyond that are not written. With n = 10 that
// is 2 bytes and the file is 32 + 2 + 4 = 38 bytes long.
std::vector<unsigned char> encode_removals(const std::vector<uint8_t>& bits, uint64_t n,
                                           uint64_t count) {
  std::vector<unsigned char> b(kRemovalMagic, kRemovalMagic + 8);
  put32(b, kManifestVersion);
  put32(b, 0);
  put64(b, n);
  put64(b, count);
  b.insert(b.end(), bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>((n + 7) / 8));
  put32(b, crc32c(b.data(), b.size()));
  return b;
}

// n and count come from the manifest, not from this file, so that a valid removal file belonging
// to some other segment is refused as well. The size is checked against n before the bytes are
// copied.
std::vector<uint8_t> decode_removals(const unsigned char* data, size_t size, uint64_t n,
                                     uint64_t count, const std::string& what) {
  check_version(data, size, kRemovalMagic, kManifestVersion, "removal file", what);
  const uint64_t bytes = (n + 7) / 8;
  if (size != kRemovalHead + bytes + 4) damaged(what, "wrong size (cut short?)");
  if (get32(data + size - 4) != crc32c(data, size - 4)) damaged(what, "checksum does not match");
  if (get64(data + 16) != n || get64(data + 24) != count)
    damaged(what, "its counts differ from the manifest's");
  std::vector<uint8_t> bits(data + kRemovalHead, data + kRemovalHead + bytes);
  uint64_t seen = 0;
  for (uint8_t v : bits) seen += static_cast<uint64_t>(__builtin_popcount(v));
  // For n = 10 the last byte may use bits 0 and 1 only, so shifting it right by 2 must leave 0. A
  // stray bit above them would be counted as a removed member that does not exist. When n % 8 is
  // not 0 there is at least one byte, so back() is valid.
  if (n % 8 != 0 && (bits.back() >> (n % 8)) != 0) damaged(what, "bits beyond its members");
  if (seen != count) damaged(what, "its count of removed members is wrong");
  return bits;
}

namespace {

// The generations of the manifests in `dir`, newest first, and whether it
// holds segment files.
std::vector<uint64_t> manifest_generations(const std::vector<std::string>& names,
                                           bool* data_files) {
  std::vector<uint64_t> gens;
  *data_files = false;
  for (const std::string& n : names) {
    uint64_t g;
    if (parse_hex_name(n, "MANIFEST-", "", &g)) gens.push_back(g);
    // Only the prefix is looked at, so a segment with a malformed number counts too. open() uses
    // this to avoid starting an empty archive over data whose manifests are gone.
    if (n.rfind("seg-", 0) == 0) *data_files = true;
  }
  // Sorting through reverse iterators leaves the largest generation first; open() and
  // load_newest() take front() as the newest and walk towards older ones.
  std::sort(gens.rbegin(), gens.rend());
  return gens;
}

bool present(Env& env, const std::string& path) {
  FileStat st;
  return io([&] { return env.stat(path, &st); });
}

// The members of one segment.
class SegmentMembers : public MemberSource {
 public:
  explicit SegmentMembers(const Segment* s) : s_(s) {}
  int64_t size() const override { return s_->size(); }
  uint64_t dct(int64_t i) const override { return s_->set().dct_value(i); }
  // Read in order (as the writer reads a column), each member's bytes
  // follow the last one's: no walk from the nearest mark.
  void bytes(int c, int64_t i, const unsigned char** p, int* len) const override {
    const ByteColumn& col = c == 0 ? s_->set().mw : c == 1 ? s_->set().rd : s_->set().hstrada;
    // Slot 0 belongs to the names, so column c uses slot c + 1; each column can then be read in
    // order without disturbing the others. The cursors change inside const methods, so one
    // SegmentMembers must not be read by two threads at once.
    Cursor& at = cursor_[c + 1];
    // Reading members 5, 6, 7 asks the column for a start only at 5; the offsets of 6 and 7 come
    // from adding up the lengths. Any jump, backwards ones included, looks the start up again.
    if (i != at.next) at.offset = col.start(i);
    *p = col.bytes + at.offset;
    *len = col.length(i);
    at.offset += *len;
    at.next = i + 1;
  }
  // Works like bytes(), with one difference: a negative length marks a member without a name,
  // which takes no space, so the offset stays where it is. If the very first member asked for is
  // nameless, its offset cannot be learnt from it; next is then set to -1 so that the following
  // call looks its own member up instead of adding to an unknown offset.
  bool name(int64_t i, const char** p, int* len) const override {
    Cursor& at = cursor_[0];
    const int l = s_->name_lengths()[i];
    if (i != at.next) {
      const char* q;
      int ql;
      at.offset =
          s_->name(i, &q, &ql) ? reinterpret_cast<const unsigned char*>(q) - s_->name_bytes() : -1;
    }
    at.next = i + 1;
    if (l < 0) {
      if (at.offset < 0) at.next = -1;  // the offset is not known yet: found again next time
      return false;
    }
    *p = reinterpret_cast<const char*>(s_->name_bytes() + at.offset);
    *len = l;
    at.offset += l;
    return true;
  }
  void release(int part, int64_t upto) const override { s_->release(part, upto); }

 private:
  struct Cursor {
    int64_t next = -1;   // the member whose bytes start at offset
    int64_t offset = 0;  // (-1 for names: not known)
  };
  const Segment* s_;
  mutable Cursor cursor_[4];  // names, mw, rd, hstrada
};

// The members of several sources one after the other, each whole or only
// the members a list keeps. Read by one thread (it remembers the last
// source it found).
class ChainSource : public MemberSource {
 public:
  // `src` is only pointed to and must outlive the chain. `keep` lists member numbers within src,
  // in the order they are to appear, and is not consulted when `all` is true. starts_ holds one
  // entry more than pieces_: pieces of 3 and 4 members give {0, 3, 7}.
  void append(const MemberSource* src, std::vector<int32_t> keep, bool all) {
    pieces_.push_back(Piece{src, std::move(keep), all});
    const int64_t n = all ? src->size() : static_cast<int64_t>(pieces_.back().keep.size());
    starts_.push_back(starts_.back() + n);
  }
  // The wrapper is held through a pointer so that its address, stored in the piece, stays valid
  // when owned_ grows. The segment itself is not owned: the caller keeps the Version that holds it
  // alive.
  void append_segment(const Segment* s, std::vector<int32_t> keep = {}, bool all = true) {
    owned_.emplace_back(new SegmentMembers(s));
    append(owned_.back().get(), std::move(keep), all);
  }
  int64_t size() const override { return starts_.back(); }
  uint64_t dct(int64_t k) const override {
    // find() turns k from a number in the chain into a number in the piece's source, so the order
    // of these two lines matters: k means something else after the call.
    const Piece& p = find(&k);
    return p.src->dct(k);
  }
  void bytes(int c, int64_t k, const unsigned char** b, int* len) const override {
    const Piece& p = find(&k);
    p.src->bytes(c, k, b, len);
  }
  bool name(int64_t k, const char** b, int* len) const override {
    const Piece& p = find(&k);
    return p.src->name(k, b, len);
  }
  // The pieces before the one of member upto - 1 whole, that one up to it.
  void release(int part, int64_t upto) const override {
    // With nothing read yet there is no last member, and find() must not be given -1.
    if (upto <= 0) return;
    int64_t last = upto - 1;
    const Piece& at = find(&last);
    for (const Piece& p : pieces_) {
      if (&p == &at) break;
      p.src->release(part, p.src->size());
    }
    // `last` is by now a number in the source, so members the list skipped are released too: with
    // keep = {2, 5} and upto = 2, the last member is 5 and the source is told 6.
    at.src->release(part, last + 1);
  }

 private:
  struct Piece {
    const MemberSource* src;
    std::vector<int32_t> keep;
    bool all;
  };
  // The piece of member *k, *k made its member there.
  const Piece& find(int64_t* k) const {
    // The piece found last is tried first, which makes reading in order cheap. Otherwise
    // upper_bound gives the first start beyond k, and the piece is the one before it. With starts
    // {0, 3, 3, 7}, k = 3 gives index 3 - 1 = 2, so the empty piece 1 is passed over. *k must be
    // at least 0 and below size(), so an empty chain must not be asked.
    if (*k < starts_[last_] || *k >= starts_[last_ + 1]) {
      last_ = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), *k) -
                                  starts_.begin()) -
              1;
    }
    const Piece& p = pieces_[last_];
    *k -= starts_[last_];
    if (!p.all) *k = p.keep[static_cast<size_t>(*k)];
    return p;
  }
  std::vector<Piece> pieces_;
  std::vector<int64_t> starts_{0};
  std::vector<std::unique_ptr<SegmentMembers>> owned_;
  mutable size_t last_ = 0;
};

// segs must be in the manifest's order, one for each entry. A position counts removed members too,
// while `live` leaves them out: segments of 10 and 5 members with 2 removed from the first give
// starts {0, 10, 15}, positions 15 and live 13.
std::shared_ptr<Version> make_version(const Manifest& m, std::vector<std::shared_ptr<Segment>> segs,
                                      std::vector<std::vector<uint8_t>> removed) {
  auto v = std::make_shared<Version>();
  v->manifest = m;
  v->segments = std::move(segs);
  v->removed = std::move(removed);
  // A shorter list is filled up with empty bitmaps, and an empty bitmap means that nothing is
  // removed from that segment.
  v->removed.resize(v->segments.size());
  v->starts.assign(v->segments.size() + 1, 0);
  for (size_t s = 0; s < v->segments.size(); ++s) {
    v->starts[s + 1] = v->starts[s] + v->segments[s]->size();
    v->live += v->segments[s]->size() - static_cast<int64_t>(m.segments[s].removed);
  }
  v->positions = v->starts.back();
  return v;
}

// This machine's name as a lease names it (letters, digits, '.', '_').
std::string this_host() {
  // The buffer starts as zeros and its last byte is not offered to gethostname, so a name that is
  // cut short still ends in a zero.
  char buf[256] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return "host";
  std::string h;
  for (const char* p = buf; *p != 0 && h.size() < 64; ++p) {
    const char c = *p;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_';
    // A '-' must not survive, because parse_lease() splits at it: "web-01" becomes "web_01".
    // Together with the limit of 64 characters this keeps a lease's prefix within its buffer: 6 +
    // 16 + 1 + 64 + 1 + at most 20 + 1 = 109 characters.
    h.push_back(ok ? c : '_');
  }
  return h;
}

// A lease's name: lease-<generation, 16 hex>-<host>-<pid>-<random>.
struct LeaseName {
  uint64_t generation = 0;
  std::string host;
  long pid = 0;
};

// For lease-000000000000000a-web_01-4321-x the first 22 characters give generation 10, the host
// runs from 23 to the next '-', and the digits give process 4321. At most 12 digits are taken and
// a '-' must follow, so a longer number is refused, not cut short. On false, *out may be partly
// filled and must not be used.
bool parse_lease(const std::string& n, LeaseName* out) {
  if (n.size() < 6 + 16 + 2 || n.compare(0, 6, "lease-") != 0) return false;
  if (!parse_hex_name(n.substr(0, 22), "lease-", "", &out->generation)) return false;
  if (n[22] != '-') return false;
  const size_t host_end = n.find('-', 23);
  if (host_end == std::string::npos) return false;
  out->host = n.substr(23, host_end - 23);
  size_t at = host_end + 1;
  long pid = 0;
  size_t digits = 0;
  while (at < n.size() && n[at] >= '0' && n[at] <= '9' && digits < 12) {
    pid = pid * 10 + (n[at] - '0');
    ++at;
    ++digits;
  }
  if (digits == 0 || at >= n.size() || n[at] != '-') return false;
  out->pid = pid;
  return true;
}

// Whether the lease `name` in dir still holds: removed (and false) when it
// is older than kLeaseSeconds or its process, on this machine, is gone.
bool lease_holds(Env& env, const std::string& dir, const std::string& name, const LeaseName& l,
                 const std::string& host) {
  FileStat st;
  const std::string path = dir + "/" + name;
  if (!env.stat(path, &st)) return false;
  // Age is measured from the file's modification time, which Lease::touch() renews; a reader that
  // keeps touching its lease keeps it however long it runs.
  const double age = static_cast<double>(time(nullptr)) - st.modified;
  bool dead = age > kLeaseSeconds;
  // Signal 0 delivers nothing and only asks whether the process exists. ESRCH alone means it is
  // gone: a refusal for lack of permission means it is there. The test is made for this host's own
  // leases only, since a process number from another machine says nothing here; those leases end
  // by age.
  if (!dead && l.host == host && l.pid > 0)
    dead = kill(static_cast<pid_t>(l.pid), 0) != 0 && errno == ESRCH;
  if (!dead) return true;
  // A lease that cannot be removed still counts as ended, so a file left behind does not hold back
  // the garbage collection.
  try {
    remove_file(env, path);
  } catch (const ArchiveError&) {
  }
  return false;
}

// The lock's copies in forked children: closed there (never unlocked, which
// would release the parent's lock), so a child holds no lock once its parent
// has let go.
std::mutex locks_mutex;
std::set<WriterLock*>& writer_locks() {
  static std::set<WriterLock*> locks;
  return locks;
}
void close_locks_in_child() {
  // Only the child's copies are given up. The child's Archive objects keep a non-null lock_, which
  // is why writable() and check_writable() compare process numbers too; when such an object is
  // destroyed later, erasing its lock from the emptied set does nothing.
  for (WriterLock* l : writer_locks()) l->abandon();
  writer_locks().clear();
}
void register_lock(WriterLock* l) {
  // A static local is initialised once, so the fork handler is installed one time however many
  // archives are opened, and it is in place before the first lock enters the set.
  static const int installed = pthread_atfork(nullptr, nullptr, &close_locks_in_child);
  (void)installed;
  std::lock_guard<std::mutex> g(locks_mutex);
  writer_locks().insert(l);
}
void unregister_lock(WriterLock* l) {
  std::lock_guard<std::mutex> g(locks_mutex);
  writer_locks().erase(l);
}

}  // namespace

// A reader's claim on one generation, held as a file for as long as the object lives. All the
// information is in the file's name and its modification time; nothing is written into it.
class Lease {
 public:
  // A lease on `generation` in dir; null when the directory cannot be written.
  static std::unique_ptr<Lease> take(Env& env, const std::string& dir, uint64_t generation) {
    char prefix[128];
    std::snprintf(prefix, sizeof prefix, "lease-%016llx-%s-%ld-",
                  static_cast<unsigned long long>(generation), this_host().c_str(),
                  static_cast<long>(getpid()));
    std::string name;
    try {
      std::unique_ptr<WritableFile> f = env.create_temp(dir, prefix, &name);
      f->close();
    } catch (const EnvError&) {
      // Failing to make the file is not an error: an archive on a read-only medium can still be
      // read, just without a claim that holds back a writer.
      return nullptr;
    }
    std::unique_ptr<Lease> l(new Lease());
    l->env_ = &env;
    l->path_ = dir + "/" + name;
    // The process that made the lease is remembered because a forked child holds a copy of this
    // object, and the child's end must not delete the parent's lease.
    l->owner_ = static_cast<long>(getpid());
    l->touched_ = time(nullptr);
    return l;
  }
  ~Lease() {
    if (static_cast<long>(getpid()) == owner_) remove_quietly(*env_, path_);
  }
  void touch() {
    const time_t now = time(nullptr);
    // At most one touch a minute reaches the disk, however often this is called. touched_ is set
    // before the attempt, so a failed touch is not repeated until another minute has passed; the
    // lease merely grows older meanwhile.
    if (difftime(now, touched_) < 60 || static_cast<long>(getpid()) != owner_) return;
    touched_ = now;
    try {
      env_->touch(path_);
    } catch (const EnvError&) {
    }
  }

 private:
  Lease() = default;
  Env* env_ = nullptr;
  std::string path_;
  long owner_ = 0;
  time_t touched_ = 0;
};

Archive::~Archive() {
  // Must come before lock_ is destroyed, which happens after this body: a fork in between would
  // otherwise have the handler call abandon() on a lock that no longer exists.
  if (lock_) unregister_lock(lock_.get());
}

bool Archive::writable() const {
  return lock_ != nullptr && static_cast<long>(getpid()) == owner_pid_;
}

void Archive::touch_lease() {
  if (lease_) lease_->touch();
}

namespace {

// A directory `create` may make an archive in: empty, or holding only what
// a writer that died making one leaves (its LOCK, temporary files, leases).
void check_creatable(const std::string& dir, const std::vector<std::string>& names) {
  // Temporary files are accepted only beside a LOCK, the sign that a writer of this kind was at
  // work. {"LOCK", "tmp-1"} passes, {"tmp-1"} alone is refused, and leases by themselves pass.
  bool lock = false, temps = false, other = false;
  for (const std::string& n : names) {
    if (n == "LOCK")
      lock = true;
    else if (n.rfind("tmp-", 0) == 0)
      temps = true;
    else if (n.rfind("lease-", 0) != 0)
      other = true;
  }
  if (other || (temps && !lock)) {
    throw ArchiveError(ErrorKind::kArgument,
                       "the directory " + dir +
                           " is not empty and holds no archive: an archive is created in a new "
                           "or empty directory");
  }
}

}  // namespace

// `generation` 0 asks for the newest state; another number asks for exactly that commit,
// read-only. `reuse` is an earlier Archive on the same directory whose loaded segments may be
// shared. If anything throws, the half-built Archive is destroyed and gives up its lock.
std::unique_ptr<Archive> Archive::open(const std::string& dir_in, bool create, bool writable,
                                       double wait_seconds, Env& env, uint64_t generation,
                                       const Archive* reuse) {
  std::string dir = dir_in;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::unique_ptr<Archive> a(new Archive());
  a->dir_ = dir;
  a->env_ = &env;
  // The trailing slashes are gone by now, so "a/" and "a" count as the same directory. The Version
  // is held by a shared pointer, so the earlier Archive may go away while this one is still
  // loading.
  if (reuse != nullptr && !writable && generation == 0 && reuse->dir_ == dir) a->reuse_ = reuse->v_;
  if (generation != 0 && writable)
    throw ArchiveError(ErrorKind::kArgument,
                       "a committed state other than the newest is opened read-only");
  if (create && !is_dir(env, dir)) {
    if (!writable)
      throw ArchiveError(ErrorKind::kArgument, "an archive is created only when opened writable");
    make_dir(env, dir);
  }
  if (!is_dir(env, dir))
    throw ArchiveError(ErrorKind::kMissing,
                       "there is no archive at " + dir + " (no such directory)");
  // Done before the lock is asked for, so that a directory holding someone else's files is turned
  // down before a writer starts to work in it.
  if (create) {
    bool data_files;
    const std::vector<std::string> names = list_dir(env, dir);
    if (manifest_generations(names, &data_files).empty() && !data_files)
      check_creatable(dir, names);
  }
  if (writable) {
    // The lock comes before the first listing: the manifest chosen below is then still the newest
    // one when this writer commits. Readers take no lock and depend on leases and on the retry
    // loop.
    a->lock_.reset(new WriterLock(env, dir, wait_seconds));
    register_lock(a->lock_.get());
    a->owner_pid_ = static_cast<long>(getpid());
  }
  // A reader can lose a race: the writer may remove a manifest or a file it names after the
  // listing. load_newest() then returns false and the directory is listed afresh. After 50 rounds,
  // each followed by a pause of a millisecond, the open gives up.
  for (int attempt = 0; attempt < 50; ++attempt) {
    bool data_files;
    const std::vector<uint64_t> gens = manifest_generations(list_dir(env, dir), &data_files);
    // A commit above the newest was not made, so it is reported as missing, while one below that
    // is no longer on disk is reported as gone. There is no second try here: a removed state will
    // not come back as a newer one does.
    if (generation != 0) {
      if (gens.empty() || generation > gens.front())
        throw ArchiveError(ErrorKind::kMissing,
                           "the archive " + dir + " has no commit " + std::to_string(generation) +
                               " (newest: " + std::to_string(gens.empty() ? 0 : gens.front()) +
                               ")");
      if (std::find(gens.begin(), gens.end(), generation) == gens.end() ||
          !a->load_newest({generation}, false))
        throw ArchiveError(ErrorKind::kGone,
                           "the state (commit " + std::to_string(generation) + ") of the archive " +
                               dir +
                               " is gone: its writer removed it since it was opened; open the "
                               "archive again for its newest state");
      if (!a->notes_.empty())
        throw ArchiveError(ErrorKind::kDamaged,
                           a->notes_.front().substr(0, a->notes_.front().find("; opened")));
      return a;
    }
    if (gens.empty()) {
      // Segments without any manifest mean lost data, so this is refused even with `create`;
      // starting afresh would let garbage collection delete the segments.
      if (data_files) damaged("the archive " + dir, "its manifest is missing");
      if (!(create && writable)) {
        throw ArchiveError(
            ErrorKind::kMissing,
            "there is no archive at " + dir +
                " (no manifest; open_archive(create = TRUE, writable = TRUE) makes one)");
      }
      a->start_empty();
      return a;
    }
    if (a->load_newest(gens, writable)) {
      // The Version loaded now shares whatever segments it could; letting go of the older one
      // frees those it alone still holds.
      a->reuse_.reset();
      return a;
    }
    usleep(1000);
  }
  throw ArchiveError(ErrorKind::kIo,
                     "the archive " + dir + " changed too often to be opened; try again");
}

void Archive::start_empty() {
  Manifest m;
  // Numbering starts at 1 because generation 0 stands for "none": open() reads it as "the newest",
  // and previous_ with generation 0 means that no earlier state is kept.
  m.generation = 1;
  const std::vector<unsigned char> b = encode_manifest(m);
  write_file_atomic(*env_, dir_, manifest_name(1), b.data(), b.size());
  v_ = make_version(m, {}, {});
  last_generation_ = 1;
  collect_garbage(true);
}

// Tries the generations in the order given. True means a state is loaded, false that a writer
// changed the directory meanwhile and the caller should list it again; a damaged state adds a note
// and the next older one is tried. With a writer, a note ends in an exception instead.
bool Archive::load_newest(const std::vector<uint64_t>& gens, bool writable) {
  notes_.clear();
  for (size_t k = 0; k < gens.size(); ++k) {
    const std::string name = manifest_name(gens[k]);
    const std::string path = dir_ + "/" + name;
    std::unique_ptr<Lease> lease;
    // The lease is taken before the manifest is read, so that a writer which lists the directory
    // later sees the claim. If this round fails, the lease goes out of scope and its file is
    // removed.
    if (!writable) lease = Lease::take(*env_, dir_, gens[k]);
    std::vector<unsigned char> bytes;
    if (!read_small_file(*env_, path, bytes, 64u << 20))
      return false;  // removed by a writer since the listing
    Manifest m;
    try {
      m = decode_manifest(bytes.data(), bytes.size(), path);
      // Catches an intact manifest that was copied or renamed to another number; its checksum
      // alone would not show it.
      if (m.generation != gens[k]) damaged(path, "its generation differs from its name");
    } catch (const ArchiveError& e) {
      // Only damage leads to the state before. A manifest of a later format must stop the open, or
      // an old state would be shown as if it were current.
      if (e.kind != ErrorKind::kDamaged) throw;
      notes_.push_back(e.message + "; opened the state before it");
      continue;
    }
    std::shared_ptr<const Version> v;
    try {
      v = load(m);
    } catch (const ArchiveError& e) {
      if (e.kind != ErrorKind::kMissing) throw;
      // Removed by a writer since the manifest was read, or missing from a
      // state still on disk: damaged.
      if (!present(*env_, path)) return false;
      notes_.push_back(e.message.substr(0, e.message.find(" is missing")) +
                       " is damaged: it is missing, though " + name +
                       " names it; opened the state before it");
      continue;
    }
    // A writer removes manifests before the files they name: the files
    // mapped are this manifest's when it is still there (and with the lease
    // taken before, a writer from now on keeps them).
    if (!present(*env_, path)) return false;
    if (writable && !notes_.empty()) {
      // A writer would number its commit as the damaged manifest and
      // remove the files only it names: it refuses, and leaves the
      // damaged state for a person to look at.
      throw ArchiveError(ErrorKind::kDamaged,
                         notes_.front().substr(0, notes_.front().find("; opened")) +
                             ": open the archive read-only to read the state before it, or "
                             "move the damaged manifest out of the directory to write");
    }
    v_ = v;
    lease_ = std::move(lease);
    // Both counters only go up, so numbers this object has already used are not handed out again,
    // even those of a change that failed.
    last_generation_ = std::max(last_generation_, gens.front());
    next_id_ = std::max(next_id_, m.next_id);
    if (writable) {
      // The order matters: collect_garbage() consults previous_ to decide which files of the state
      // before may stay, so that has to be read first.
      read_previous(gens, k + 1);
      collect_garbage(true);
    }
    return true;
  }
  if (gens.size() == 1 && !notes_.empty())
    throw ArchiveError(ErrorKind::kDamaged,
                       notes_.front().substr(0, notes_.front().find("; opened")));
  damaged("the archive " + dir_, "no manifest is readable");
}

// Finds the newest older manifest that can be read. Unreadable ones are passed over in silence,
// because this state is only a spare and the open has already succeeded. If none is found,
// previous_ stays as it was.
void Archive::read_previous(const std::vector<uint64_t>& gens, size_t from) {
  for (size_t p = from; p < gens.size(); ++p) {
    std::vector<unsigned char> pb;
    const std::string pp = dir_ + "/" + manifest_name(gens[p]);
    try {
      if (read_small_file(*env_, pp, pb, 64u << 20)) {
        previous_ = decode_manifest(pb.data(), pb.size(), pp);
        return;
      }
    } catch (const ArchiveError&) {
    }
  }
}

// *s is the segment's index in the reused Version and is meaningful only when a segment is
// returned. Equal numbers are not enough: member count, file size and header checksum must match
// too, in case the directory was replaced by another archive. A mismatch gives null, and load()
// then opens the file itself.
std::shared_ptr<Segment> Archive::reused_segment(const SegmentRef& r, size_t* s) const {
  if (!reuse_) return nullptr;
  const std::vector<SegmentRef>& old = reuse_->manifest.segments;
  for (*s = 0; *s < old.size(); ++*s) {
    const SegmentRef& o = old[*s];
    if (o.id != r.id) continue;
    if (o.n != r.n || o.file_size != r.file_size || o.header_crc != r.header_crc) return nullptr;
    // Still the file the manifest names: there, and of its size (a file
    // removed under a state that names it is damage, as a fresh open finds).
    const std::string path = dir_ + "/" + segment_name(r.id);
    FileStat st;
    if (!io([&] { return env_->stat(path, &st); }) || !st.regular)
      throw ArchiveError(ErrorKind::kMissing, path + " is missing");
    if (st.size != r.file_size) return nullptr;
    return reuse_->segments[*s];
  }
  return nullptr;
}

// Turns a manifest into a usable state or throws. The kind thrown matters to load_newest():
// kMissing may just mean that a writer was faster, kDamaged does not. Segments and bitmaps are
// collected in the manifest's order, with an empty bitmap where nothing is removed, so one index
// serves all three lists.
std::shared_ptr<const Version> Archive::load(const Manifest& m) const {
  std::vector<std::shared_ptr<Segment>> segs;
  std::vector<std::vector<uint8_t>> removed;
  for (const SegmentRef& r : m.segments) {
    const std::string path = dir_ + "/" + segment_name(r.id);
    size_t was = 0;
    std::shared_ptr<Segment> s = reused_segment(r, &was);
    // The removal file too never changes once written: its bits as read.
    const bool same_removals = s != nullptr && r.del_id != 0 &&
                               reuse_->manifest.segments[was].del_id == r.del_id &&
                               reuse_->manifest.segments[was].removed == r.removed;
    if (!s) {
      s = std::make_shared<Segment>(*env_, path, r.header_crc);
      if (static_cast<uint64_t>(s->size()) != r.n || s->file_size() != r.file_size)
        damaged(path, "its size differs from the manifest's");
    }
    segs.push_back(std::move(s));
    std::vector<uint8_t> bits;
    if (r.del_id != 0) {
      const std::string dp = dir_ + "/" + removal_name(r.del_id);
      if (same_removals) {
        // Sharing the bits saves reading the file, but it must still exist: a state that names a
        // missing file has to fail in the same way as it would without reuse.
        if (!present(*env_, dp)) throw ArchiveError(ErrorKind::kMissing, dp + " is missing");
        bits = reuse_->removed[was];
      } else {
        std::vector<unsigned char> bytes;
        if (!read_small_file(*env_, dp, bytes, (r.n + 7) / 8 + 1024))
          throw ArchiveError(ErrorKind::kMissing, dp + " is missing");
        bits = decode_removals(bytes.data(), bytes.size(), r.n, r.removed, dp);
      }
    }
    removed.push_back(std::move(bits));
  }
  return make_version(m, std::move(segs), std::move(removed));
}

bool Archive::is_removed(int64_t pos) const {
  int64_t local;
  const int s = locate(pos, &local);
  const auto& b = v_->removed[static_cast<size_t>(s)];
  return !b.empty() && bit(b, local);
}

// With starts {0, 10, 15}, position 12 has 15 as the first start beyond it, at index 2, so it is
// member 2 of segment 1. There is no range check: pos must be at least 0 and below positions, as
// remove() makes sure before calling. Position 15 here would name a segment that does not exist.
int Archive::locate(int64_t pos, int64_t* local) const {
  const auto& starts = v_->starts;
  const auto it = std::upper_bound(starts.begin(), starts.end(), pos);
  const int s = static_cast<int>(it - starts.begin()) - 1;
  *local = pos - starts[static_cast<size_t>(s)];
  return s;
}

// Counts the segment files only; manifests, removal bitmaps and names files are not in the sum.
uint64_t Archive::bytes_on_disk() const {
  uint64_t total = 0;
  for (const auto& s : v_->segments) total += s->file_size();
  return total;
}

// A number is used up even if its change fails later. apply() stores the counter as next_id, so
// each number in a manifest is below its next_id, as decode_manifest() demands.
uint64_t Archive::take_id() {
  if (next_id_ >= UINT64_MAX - 1)
    damaged("the archive " + dir_,
            "its file numbers are used up (next " + std::to_string(next_id_) + ")");
  return next_id_++;
}

// `doing` is the verb that completes the message. The lock is tested first, since owner_pid_ is
// set only together with it. broken_ is set by apply() when a commit's outcome is unknown, and it
// stops further changes until the archive is opened again.
void Archive::check_writable(const char* doing) const {
  if (lock_ == nullptr)
    throw ArchiveError(ErrorKind::kReadOnly, std::string("the archive is open read-only: open it "
                                                         "with writable = TRUE to ") +
                                                 doing);
  if (static_cast<long>(getpid()) != owner_pid_)
    throw ArchiveError(ErrorKind::kReadOnly,
                       "the archive was opened for writing by process " +
                           std::to_string(owner_pid_) + ", not this one (" +
                           std::to_string(static_cast<long>(getpid())) +
                           ", a copy made by fork(), as parallel::mclapply() makes): it only reads "
                           "here; open the archive writable in this process to " +
                           doing);
  if (!broken_.empty())
    throw ArchiveError(ErrorKind::kIo, "the archive " + dir_ +
                                           " was left in doubt by a failed write (its last "
                                           "commit may or may not be on disk): open it again to " +
                                           doing);
}

// Writes src as a new segment with its names file and, if removed > 0, its bitmap, then adds it to
// the change. Nothing is committed here: until apply() writes a manifest no state names these
// files. `names` may be given only if its member numbers are those of src itself.
void Archive::write_segment_file(const MemberSource& src, const Poll& poll, Change& c,
                                 std::vector<uint8_t> removed_bits, uint64_t removed,
                                 const std::vector<std::pair<uint64_t, int64_t>>* names) {
  const uint64_t id = take_id();
  std::string tmp;
  std::unique_ptr<WritableFile> f = create_temp(*env_, dir_, &tmp);
  uint32_t crc;
  try {
    crc = write_segment(*f, src, poll.fn, poll.context);
    io([&] { f->close(); });
  } catch (...) {
    // The file object goes first, so that the file is no longer held open when it is removed.
    f.reset();
    remove_quietly(*env_, dir_ + "/" + tmp);
    throw;
  }
  SegmentRef r;
  std::shared_ptr<Segment> seg;
  const std::string name = segment_name(id);
  try {
    // Noted before publish(), because publish() can fail after the rename: the file then has its
    // final name and discard() must find it. If the rename did not happen, the temporary name is
    // the one to remove.
    c.written.push_back(id);
    bool renamed = false;
    try {
      publish(*env_, dir_, tmp, name, &renamed);
    } catch (...) {
      if (!renamed) remove_quietly(*env_, dir_ + "/" + tmp);
      throw;
    }
    r.id = id;
    // The size from the file itself.
    seg = std::make_shared<Segment>(*env_, dir_ + "/" + name, crc, true, poll);
    write_names_file(id, *seg, poll, names);
    r.n = static_cast<uint64_t>(src.size());
    r.file_size = seg->file_size();
    r.header_crc = crc;
    if (removed > 0) {
      r.del_id = take_id();
      r.removed = removed;
      c.written.push_back(r.del_id);
      const std::vector<unsigned char> b = encode_removals(removed_bits, r.n, removed);
      write_file_atomic(*env_, dir_, removal_name(r.del_id), b.data(), b.size());
    } else {
      removed_bits.clear();
    }
  } catch (...) {
    discard(c.written);
    throw;
  }
  // The three lists grow together and only once everything above has succeeded, so entry k of each
  // belongs to the same segment, as make_version() expects.
  c.refs.push_back(r);
  c.segments.push_back(std::move(seg));
  c.removed.push_back(std::move(removed_bits));
}

// The commit. Until the manifest has its name, a failure leaves v_ as it was and the change's
// files are discarded; once it has, the new state takes over and the old one becomes previous_.
// The new Version is built before the write, so a failure in building it cannot follow a commit.
void Archive::apply(Change c) {
  std::string name;
  bool renamed = false;
  try {
    if (last_generation_ >= UINT64_MAX - 1)
      damaged("the archive " + dir_, "its commit numbers are used up");
    Manifest m;
    m.generation = ++last_generation_;  // never written again, whatever happens below
    m.next_id = next_id_;
    m.segments = c.refs;
    std::shared_ptr<const Version> next =
        make_version(m, std::move(c.segments), std::move(c.removed));
    const std::vector<unsigned char> b = encode_manifest(m);
    name = manifest_name(m.generation);
    write_file_atomic(*env_, dir_, name, b.data(), b.size(), &renamed);
    previous_ = v_->manifest;
    v_ = std::move(next);
  } catch (const ArchiveError& e) {
    // The change's files are deliberately kept in this case: the manifest that may be on disk
    // names them, and deleting them would turn a doubtful commit into a damaged one.
    if (renamed) {
      // Renamed, not known to be on disk: what the disk holds is not known.
      broken_ = e.message;
      throw;
    }
    discard(c.written);
    throw;
  } catch (...) {
    discard(c.written);
    throw;
  }
  collect_garbage(false);
}

// A number alone does not tell whether it went to a segment or a bitmap, so all the names it could
// have are tried.
void Archive::discard(const std::vector<uint64_t>& ids) {
  for (uint64_t id : ids) {
    remove_quietly(*env_, dir_ + "/" + segment_name(id));
    remove_quietly(*env_, dir_ + "/" + names_name(id));
    remove_quietly(*env_, dir_ + "/" + removal_name(id));
  }
}

// Called before members are copied into a new file. The copy gets fresh checksums, so damaged
// bytes carried over would match from then on and the damage could no longer be found. The range
// is from `from` up to, not including, `to`.
void Archive::check_sources(size_t from, size_t to, const Poll& poll) const {
  for (size_t s = from; s < to; ++s) {
    const std::vector<std::string> bad = v_->segments[s]->verify(poll.fn, poll.context);
    if (!bad.empty()) {
      damaged(v_->segments[s]->path(),
              "the checksum of its " + bad.front() +
                  " does not match; the archive is not changed while it holds damaged files: "
                  "archive_repair() rewrites it without the damaged segments' members");
    }
  }
}

void Archive::write_names_file(uint64_t id, const Segment& seg, const Poll& poll,
                               const std::vector<std::pair<uint64_t, int64_t>>* sorted) {
  std::string tmp;
  std::unique_ptr<WritableFile> f = create_temp(*env_, dir_, &tmp);
  try {
    write_names(*f, seg, poll, int64_t{1} << 24, sorted);
    io([&] { f->close(); });
  } catch (...) {
    f.reset();
    remove_quietly(*env_, dir_ + "/" + tmp);
    throw;
  }
  // After the rename a failure leaves the file under its final name. For a new segment the
  // caller's discard() removes it, since it tries the names file of each number as well.
  bool renamed = false;
  try {
    publish(*env_, dir_, tmp, names_name(id), &renamed);
  } catch (...) {
    if (!renamed) remove_quietly(*env_, dir_ + "/" + tmp);
    throw;
  }
}

std::unique_ptr<NamesFile> Archive::names_file(size_t s, const Poll& poll) {
  const Segment& seg = *v_->segments[s];
  const uint64_t id = v_->manifest.segments[s].id;
  const std::string path = dir_ + "/" + names_name(id);
  const char* hint =
      "; the archive is not changed while it holds damaged files: archive_repair() makes it "
      "again from its segment";
  try {
    return std::unique_ptr<NamesFile>(new NamesFile(*env_, path, seg, poll));
  } catch (ArchiveError& e) {
    // The exception is caught by non-const reference, so the hint is added to the object that
    // `throw` passes on. Only a missing file goes on to the code below; other errors leave here.
    if (e.kind == ErrorKind::kDamaged) e.message += hint;
    if (e.kind != ErrorKind::kMissing) throw;
  }
  // A segment written without one (by an earlier version): made now, from
  // names whose checksums match.
  const std::vector<std::string> bad =
      seg.verify_tables(kTNameLen, kTNameBytes + 1, poll.fn, poll.context);
  if (!bad.empty())
    damaged(seg.path(), "the checksum of its " + bad.front() +
                            " does not match; the archive is not changed while it holds damaged "
                            "files: archive_repair() rewrites it without the damaged segments' "
                            "members");
  write_names_file(id, seg, poll);
  // The file just written is opened in the same way as an existing one, so the caller gets a
  // NamesFile that went through the same constructor in both cases.
  return std::unique_ptr<NamesFile>(new NamesFile(*env_, path, seg, poll));
}

// Returns up to `most` names of src that a live member already has, with zero-based positions.
// *sorted is filled with the hash and member number of each named member of src, also when the
// function returns early, so that add() can pass it on to the names file without hashing again.
std::vector<std::pair<std::string, int64_t>> Archive::names_present(
    const MemberSource& src, size_t most, const Poll& poll,
    std::vector<std::pair<uint64_t, int64_t>>* sorted) {
  std::vector<std::pair<std::string, int64_t>> out;
  // The batch's names by their hashes, in order, against each segment's
  // names file (its hashes in order): a hash found in both is a name found
  // only when the names themselves are equal.
  std::vector<std::pair<uint64_t, int64_t>>& batch = *sorted;
  batch.clear();
  batch.reserve(static_cast<size_t>(src.size()));
  for (int64_t i = 0; i < src.size(); ++i) {
    // The mask lets the question through once in 65536 members, the first included, so a long
    // batch can be interrupted without asking each time.
    if ((i & 0xFFFF) == 0 && poll.stop())
      throw ArchiveError(ErrorKind::kInterrupted, "interrupted");
    const char* p;
    int len;
    if (src.name(i, &p, &len)) batch.emplace_back(name_hash(p, static_cast<size_t>(len)), i);
  }
  sort_by_hash(batch, poll);
  if (batch.empty() || v_->live == 0) return out;
  std::set<std::string> reported;
  for (size_t s = 0; s < v_->segments.size() && out.size() < most; ++s) {
    // A segment whose members are all removed can match nothing, so its names file is not even
    // opened.
    if (v_->manifest.segments[s].removed == v_->manifest.segments[s].n) continue;
    const Segment& seg = *v_->segments[s];
    const auto& removed = v_->removed[s];
    const std::unique_ptr<NamesFile> nf = names_file(s, poll);
    // Decides whether a hit is real. Member numbers come from the names file and are checked
    // against the segment before they are used. A removed member does not count, so its name can
    // be added again.
    auto same = [&](int64_t member, int64_t b) {
      if (member < 0 || member >= seg.size() || (!removed.empty() && bit(removed, member)))
        return false;
      const char *p, *q;
      int lp, lq;
      return seg.name(member, &p, &lp) && src.name(b, &q, &lq) && lp == lq &&
             std::memcmp(p, q, static_cast<size_t>(lp)) == 0;
    };
    std::vector<std::pair<int64_t, int64_t>> found =
        match_names(nf->hashes(), nf->members(), nf->count(), batch, same, poll);
    // Hits arrive in the order of hashes; sorting by member makes the report follow the positions.
    // Several members may share a name, and `reported` lets only the first one found through, so
    // the limit counts different names.
    std::sort(found.begin(), found.end());
    for (const auto& f : found) {
      const char* p;
      int len;
      seg.name(f.first, &p, &len);
      std::string name(p, static_cast<size_t>(len));
      if (!reported.insert(name).second) continue;
      out.emplace_back(std::move(name), v_->starts[s] + f.first);
      if (out.size() >= most) break;
    }
  }
  return out;
}

// Removes what no kept state needs. Kept are the current state, the previous one while it is
// cheap, those under a lease, and any manifest newer than the current one. Failing to list the
// directory or to remove a file is not reported: the work is tried again after the next commit or
// writable open. `temporaries` is true only when an archive is being opened.
void Archive::collect_garbage(bool temporaries) {
  std::vector<std::string> names;
  try {
    names = list_dir(*env_, dir_);
  } catch (const ArchiveError&) {
    return;
  }
  const std::string host = this_host();
  // The manifests on disk, as read now (small files).
  std::map<uint64_t, std::vector<unsigned char>> on_disk;
  for (const std::string& n : names) {
    uint64_t g;
    if (!parse_hex_name(n, "MANIFEST-", "", &g)) continue;
    std::vector<unsigned char> b;
    try {
      // The bytes are held in memory because a manifest removed below may have to be written back
      // exactly as it was.
      if (read_small_file(*env_, dir_ + "/" + n, b, 64u << 20)) on_disk[g] = std::move(b);
    } catch (const ArchiveError&) {
    }
  }
  auto leased = [&](const std::vector<std::string>& listing) {
    std::set<uint64_t> out;
    for (const std::string& n : listing) {
      LeaseName l;
      // lease_holds() also deletes leases that have ended, so this listing clears them away as a
      // side effect.
      if (parse_lease(n, &l) && lease_holds(*env_, dir_, n, l, host)) out.insert(l.generation);
    }
    return out;
  };
  const uint64_t current = v_->manifest.generation;
  // The state before is kept while what only it names is small (a change
  // that adds files leaves it nearly free); the files a merge or compaction
  // replaced go now unless a lease holds them.
  if (previous_.generation != 0) {
    std::set<uint64_t> ids;
    for (const SegmentRef& s : v_->manifest.segments) ids.insert({s.id, s.del_id});
    // Adds up the bytes that only the previous state keeps on disk. After an add without a merge
    // its segments are all in the current state too, so the sum is 0; after a merge it is the size
    // of the segments replaced. A bitmap for 10 members counts 32 + 2 + 4 = 38 bytes.
    uint64_t own = 0;
    for (const SegmentRef& s : previous_.segments) {
      if (!ids.count(s.id)) own += s.file_size;
      if (s.del_id != 0 && !ids.count(s.del_id)) own += kRemovalHead + (s.n + 7) / 8 + 4;
    }
    if (own > limits_.keep_previous_bytes) previous_ = Manifest();
  }
  std::set<uint64_t> keep_gens = leased(names);
  keep_gens.insert(current);
  if (previous_.generation != 0) keep_gens.insert(previous_.generation);
  // Manifests first: no manifest left names a file removed after it.
  std::set<uint64_t> removed_gens;
  for (const auto& g : on_disk) {
    // A manifest above the current generation is left alone: it may be a commit whose outcome was
    // unknown, or one that could not be read.
    if (keep_gens.count(g.first) || g.first > current) continue;
    try {
      remove_file(*env_, dir_ + "/" + manifest_name(g.first));
      removed_gens.insert(g.first);
    } catch (const ArchiveError&) {
    }
  }
  // A reader that took its lease while they were removed: its manifest
  // written again (the same bytes), its files kept.
  try {
    for (uint64_t g : leased(list_dir(*env_, dir_))) {
      if (!removed_gens.count(g)) continue;
      const std::vector<unsigned char>& b = on_disk[g];
      write_file_atomic(*env_, dir_, manifest_name(g), b.data(), b.size());
      keep_gens.insert(g);
    }
  } catch (const ArchiveError&) {
    return;  // nothing more removed
  }
  std::set<std::string> keep = {"LOCK"};
  auto keep_files = [&](const Manifest& m) {
    keep.insert(manifest_name(m.generation));
    for (const SegmentRef& s : m.segments) {
      keep.insert(segment_name(s.id));
      keep.insert(names_name(s.id));
      if (s.del_id != 0) keep.insert(removal_name(s.del_id));
    }
  };
  keep_files(v_->manifest);
  if (previous_.generation != 0) keep_files(previous_);
  for (const auto& g : on_disk) {
    if (!keep_gens.count(g.first) && g.first <= current) continue;
    try {
      keep_files(decode_manifest(g.second.data(), g.second.size(), manifest_name(g.first)));
    } catch (const ArchiveError&) {
      // Without being able to read a newer manifest there is no telling which files it needs, so
      // the whole removal is called off. A damaged older one is merely passed over.
      if (g.first > current) return;  // a newer damaged manifest: remove nothing
    }
  }
  for (const std::string& n : names) {
    if (keep.count(n)) continue;
    uint64_t v;
    // Only names of the archive's exact patterns are candidates; LOCK, leases and files someone
    // else put here do not match and stay.
    const bool data = parse_hex_name(n, "seg-", ".fls", &v) ||
                      parse_hex_name(n, "del-", ".fld", &v) ||
                      parse_hex_name(n, "nam-", ".fln", &v);
    // At opening, the lock keeps other writers out and this one has not begun a file yet, so each
    // tmp- file is a leftover. After a commit they are left for the next opening.
    const bool temp = temporaries && n.rfind("tmp-", 0) == 0;
    if (data || temp) {
      try {
        remove_file(*env_, dir_ + "/" + n);
      } catch (const ArchiveError&) {
      }
    }
  }
}

// Returns the zero-based position of the first new member, which is the number of positions before
// the add. Existing positions do not move: merging keeps removed members in place with their bits.
// `v` refers to the state before the change and must not be used after apply().
int64_t Archive::add(const MemberSource& src, const Poll& poll, Present present) {
  check_writable("add");
  const Version& v = *v_;
  const int64_t n = src.size();
  const int64_t first = v.positions;
  if (n == 0) return first;
  // Written as a subtraction because v.positions + n could overflow for a huge n.
  if (n > kMaxPositions - v.positions)
    throw ArchiveError(ErrorKind::kArgument, "an archive numbers at most 2147483647 positions");
  // The batch's names by hash: for the check, and the new segment's names
  // file when it holds the batch alone.
  std::vector<std::pair<uint64_t, int64_t>> names;
  if (present == Present::kRefuse) {
    const auto found = names_present(src, 5, poll, &names);
    if (!found.empty()) {
      std::string which;
      for (const auto& f : found)
        which += (which.empty() ? "\"" : ", \"") + f.first + "\" (position " +
                 std::to_string(f.second + 1) + ")";
      throw ArchiveError(ErrorKind::kPresent,
                         "members of these names are in the archive already: " + which +
                             (found.size() >= 5 ? " and maybe more" : "") +
                             "; nothing was added (a batch added before?); to add them again "
                             "anyway, use existing = \"add\"");
    }
  }
  // The newest segments are merged with the new members while together
  // they hold at least half as many positions as the segment before them
  // (sizes then more than double from the newest to the oldest), and while
  // the merged segment stays within the budget: a quarter of the positions
  // after the add, or limits_.merge_floor when that is more. So no merge
  // rewrites more than a quarter of the archive (the disk holds at most
  // 1.25 times the archive while it is written), a segment larger than the
  // budget is never rewritten by an add, and there are at most about
  // log2(budget) small segments and a few of the budget's size.
  const size_t count = v.segments.size();
  // With segments of 1000, 30 and 8, 5 new members and a floor of, say, 100, the budget is 1043 /
  // 4 = 260. The 8 is taken, since 10 >= 8 and 13 <= 260; the 30 is not, since 26 < 30. The result
  // is 1000, 30, 13.
  const int64_t budget = std::max(limits_.merge_floor, (v.positions + n) / 4);
  size_t from = count;
  int64_t tail = n;
  while (from > 0 && 2 * tail >= v.segments[from - 1]->size() &&
         tail + v.segments[from - 1]->size() <= budget) {
    --from;
    tail += v.segments[from]->size();
  }
  Change c;
  for (size_t s = 0; s < from; ++s) c.keep(v, s);
  if (from == count) {
    // The sorted names can be passed on only here: their member numbers count from the start of
    // the batch, and in a merged segment the batch starts further in.
    write_segment_file(src, poll, c, {}, 0, present == Present::kRefuse ? &names : nullptr);
  } else {
    check_sources(from, count, poll);
    ChainSource chain;
    // Sized for the old and the new members together; the new ones are left 0, which means
    // present.
    std::vector<uint8_t> bits(static_cast<size_t>((tail + 7) / 8), 0);
    uint64_t removed = 0;
    int64_t k = 0;
    for (size_t s = from; s < count; ++s) {
      chain.append_segment(v.segments[s].get());
      const auto& b = v.removed[s];
      // k goes on counting across the segments, while i starts again in each: after a segment of
      // 10, member 3 of the next is k = 13, bit 5 of byte 1.
      for (int64_t i = 0; i < v.segments[s]->size(); ++i, ++k) {
        if (!b.empty() && bit(b, i)) {
          bits[static_cast<size_t>(k >> 3)] |= static_cast<uint8_t>(1u << (k & 7));
          ++removed;
        }
      }
    }
    // The batch goes in last, so its members get the highest positions and `first` is right with
    // or without a merge.
    chain.append(&src, {}, true);
    write_segment_file(chain, poll, c, std::move(bits), removed);
  }
  apply(std::move(c));
  return first;
}

// Returns how many members were newly removed. A position given twice, or removed earlier, counts
// once or not at all: {3, 3, 4} with 4 already removed gives 1. The work is done on a copy of the
// bitmaps, and all positions are checked before a file is written, so a bad one changes nothing.
int64_t Archive::remove(const std::vector<int64_t>& positions) {
  check_writable("remove");
  const Version& v = *v_;
  std::vector<std::vector<uint8_t>> bits = v.removed;
  std::vector<uint64_t> added(v.segments.size(), 0);
  int64_t total = 0;
  for (int64_t p : positions) {
    if (p < 0 || p >= v.positions)
      throw ArchiveError(ErrorKind::kArgument, "a position beyond the archive");
    int64_t local;
    const int s = locate(p, &local);
    auto& b = bits[static_cast<size_t>(s)];
    if (b.empty())
      b.assign(static_cast<size_t>((v.segments[static_cast<size_t>(s)]->size() + 7) / 8), 0);
    if (bit(b, local)) continue;
    b[static_cast<size_t>(local >> 3)] |= static_cast<uint8_t>(1u << (local & 7));
    ++added[static_cast<size_t>(s)];
    ++total;
  }
  if (total == 0) return 0;
  Change c;
  try {
    for (size_t s = 0; s < v.segments.size(); ++s) {
      c.keep(v, s);
      if (added[s] == 0) continue;
      SegmentRef& r = c.refs.back();
      // The new bitmap holds the earlier removals and the new ones, and its count is their sum. It
      // goes into a file with a new number because the old file still belongs to the state before,
      // which a reader may be using.
      r.removed += added[s];
      r.del_id = take_id();
      c.written.push_back(r.del_id);
      const std::vector<unsigned char> b = encode_removals(bits[s], r.n, r.removed);
      write_file_atomic(*env_, dir_, removal_name(r.del_id), b.data(), b.size());
      c.removed.back() = std::move(bits[s]);
    }
  } catch (...) {
    discard(c.written);
    throw;
  }
  apply(std::move(c));
  return total;
}

void Archive::compact(const Poll& poll) {
  check_writable("compact");
  // In pieces: runs of consecutive segments holding at most the merge
  // budget (a quarter of the archive, at least limits_.merge_floor; a larger
  // segment alone), each rewritten without its removed members in a commit
  // of its own, so that the disk holds at most the archive and one piece
  // more. Each commit leaves fewer segments or fewer with removals, so the
  // pieces come to an end; an archive within the budget is one piece.
  for (;;) {
    // Taken anew in each round, since apply() has replaced the Version and its segments. An
    // interruption loses only the piece in progress; earlier rounds are already committed.
    const Version& v = *v_;
    const size_t count = v.segments.size();
    const int64_t budget = std::max(limits_.merge_floor, v.positions / 4);
    size_t from = 0, to = 0;
    bool found = false;
    // Looks for the first run worth rewriting: two segments or more, or a single one with
    // removals. With 4, 4 and 50 members, none removed, and a budget of 14, the first round joins
    // the two small ones; the second finds 8 and 50, which do not fit together, and stops.
    while (!found && from < count) {
      to = from + 1;
      int64_t total = v.segments[from]->size();
      while (to < count && total + v.segments[to]->size() <= budget)
        total += v.segments[to++]->size();
      found = to - from > 1 || v.manifest.segments[from].removed > 0;
      if (!found) from = to;
    }
    if (!found) return;
    check_sources(from, to, poll);
    ChainSource chain;
    for (size_t s = from; s < to; ++s) {
      const auto& b = v.removed[s];
      if (b.empty()) {
        chain.append_segment(v.segments[s].get());
        continue;
      }
      std::vector<int32_t> keep;
      for (int64_t i = 0; i < v.segments[s]->size(); ++i)
        if (!bit(b, i)) keep.push_back(static_cast<int32_t>(i));
      chain.append_segment(v.segments[s].get(), std::move(keep), false);
    }
    Change c;
    for (size_t s = 0; s < from; ++s) c.keep(v, s);
    // A run whose members are all removed leaves no segment behind, as a segment may not be empty.
    // The segments before and after are kept in their places, so live members stay in order,
    // though their positions move down past those dropped.
    if (chain.size() > 0) write_segment_file(chain, poll, c, {}, 0);
    for (size_t s = to; s < count; ++s) c.keep(v, s);
    apply(std::move(c));
  }
}

// Returns one line for each thing mended, and nothing if all was well. When any segment is
// damaged, all members that can be kept are copied into one new segment and removed ones are left
// out, so positions change.
std::vector<std::string> Archive::repair(const Poll& poll) {
  check_writable("repair");
  const Version& v = *v_;
  std::vector<std::string> dropped;
  std::vector<bool> bad(v.segments.size(), false);
  bool any = false;
  for (size_t s = 0; s < v.segments.size(); ++s) {
    const std::vector<std::string> tables = v.segments[s]->verify(poll.fn, poll.context);
    if (tables.empty()) continue;
    any = true;
    bool data = false;
    // Damage counts as data damage if at least one bad table is not an index table. An index can
    // be made again from the members, so a segment with only that damaged still takes part in the
    // copy below.
    for (const std::string& t : tables) data = data || t.rfind("index", 0) != 0;
    const std::string name = segment_name(v.manifest.segments[s].id);
    if (!data) {
      dropped.push_back(name + ": its index was damaged and is made again; no member dropped");
      continue;
    }
    bad[s] = true;
    const int64_t live =
        v.segments[s]->size() - static_cast<int64_t>(v.manifest.segments[s].removed);
    dropped.push_back(name + ": the checksum of its " + tables.front() + " did not match; its " +
                      std::to_string(live) + " live members (positions " +
                      std::to_string(v.starts[s] + 1) + " to " + std::to_string(v.starts[s + 1]) +
                      ") are dropped");
  }
  if (!any) {
    // Intact segments whose names files are damaged: those made again.
    for (size_t s = 0; s < v.segments.size(); ++s) {
      const uint64_t id = v.manifest.segments[s].id;
      try {
        // The object is made only for the checks in its constructor and dropped at once. A missing
        // names file is passed over here, since names_file() makes one when it is needed.
        NamesFile(*env_, dir_ + "/" + names_name(id), *v.segments[s], poll);
      } catch (const ArchiveError& e) {
        if (e.kind != ErrorKind::kDamaged) continue;
        remove_file(*env_, dir_ + "/" + names_name(id));
        write_names_file(id, *v.segments[s], poll);
        dropped.push_back(names_name(id) +
                          ": damaged; made again from its segment, no member dropped");
      }
    }
    return dropped;
  }
  ChainSource chain;
  for (size_t s = 0; s < v.segments.size(); ++s) {
    if (bad[s]) continue;
    const auto& b = v.removed[s];
    std::vector<int32_t> keep;
    for (int64_t i = 0; i < v.segments[s]->size(); ++i)
      if (b.empty() || !bit(b, i)) keep.push_back(static_cast<int32_t>(i));
    chain.append_segment(v.segments[s].get(), std::move(keep), false);
  }
  Change c;
  // If no member can be kept, a manifest without segments is committed: an empty archive, not an
  // error.
  if (chain.size() > 0) write_segment_file(chain, poll, c, {}, 0);
  apply(std::move(c));
  return dropped;
}

// Gathers complaints and goes on, where the changing methods stop at the first; nothing on disk is
// altered. An empty result means that no check complained.
std::vector<std::string> Archive::verify() const {
  std::vector<std::string> out;
  const Version& v = *v_;
  for (size_t s = 0; s < v.segments.size(); ++s) {
    for (const std::string& t : v.segments[s]->verify()) {
      out.push_back(segment_name(v.manifest.segments[s].id) + ": the checksum of its " + t +
                    " does not match");
    }
  }
  // The names files there are (one made later is not an error).
  for (size_t s = 0; s < v.segments.size(); ++s) {
    try {
      NamesFile(*env_, dir_ + "/" + names_name(v.manifest.segments[s].id), *v.segments[s], Poll{});
    } catch (const ArchiveError& e) {
      if (e.kind != ErrorKind::kMissing) out.push_back(e.message);
    }
  }
  // The files read whole at open (manifest, removal bitmaps) were checked
  // then; the manifest is read again in case it changed on disk since.
  std::vector<unsigned char> bytes;
  const std::string path = dir_ + "/" + manifest_name(v.manifest.generation);
  try {
    if (read_small_file(*env_, path, bytes, 64u << 20)) {
      // Decoding comes first so that damage is reported as such, through the exception. Comparing
      // with a fresh encoding then finds the other case: a valid manifest which is not the one
      // this state was loaded from.
      decode_manifest(bytes.data(), bytes.size(), path);
      if (encode_manifest(v.manifest) != bytes)
        out.push_back(manifest_name(v.manifest.generation) + ": it changed since it was read");
    }
  } catch (const ArchiveError& e) {
    out.push_back(e.message);
  }
  // The notes made at opening name newer states that were passed over as damaged, which the checks
  // above, looking at the loaded state only, would not show.
  for (const std::string& n : notes_) out.push_back(n);
  return out;
}

}  // namespace archive
}  // namespace ferrolune
