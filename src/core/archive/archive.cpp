#include "core/archive/archive.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "core/archive/crc32c.h"

namespace ferrolune {
namespace archive {

namespace {

const char kManifestMagic[8] = {'F', 'L', 'R', 'M', 'A', 'N', '\r', '\n'};
const char kRemovalMagic[8] = {'F', 'L', 'R', 'D', 'E', 'L', '\r', '\n'};
constexpr size_t kManifestHead = 32, kManifestEntry = 48;
constexpr size_t kRemovalHead = 32;

void put32(std::vector<unsigned char>& b, uint32_t v) {
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<unsigned char>(v >> (8 * k)));
}
void put64(std::vector<unsigned char>& b, uint64_t v) {
  for (int k = 0; k < 8; ++k) b.push_back(static_cast<unsigned char>(v >> (8 * k)));
}
uint32_t get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t get64(const unsigned char* p) {
  return static_cast<uint64_t>(get32(p)) | static_cast<uint64_t>(get32(p + 4)) << 32;
}

[[noreturn]] void damaged(const std::string& what, const std::string& why) {
  throw ArchiveError(ErrorKind::kDamaged, what + " is damaged: " + why);
}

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

std::string hex_name(const char* prefix, uint64_t v, const char* suffix) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%016llx%s", prefix, static_cast<unsigned long long>(v), suffix);
  return buf;
}

bool bit(const std::vector<uint8_t>& b, int64_t i) {
  return (b[static_cast<size_t>(i >> 3)] >> (i & 7)) & 1;
}

// The members of several segments, in order, some passed over.
class SegmentsSource : public MemberSource {
 public:
  struct Item {
    const Segment* seg;
    int64_t i;
  };
  std::vector<Item> items;
  int64_t size() const override { return static_cast<int64_t>(items.size()); }
  uint64_t dct(int64_t k) const override {
    const Item& it = items[static_cast<size_t>(k)];
    return it.seg->set().dct_value(it.i);
  }
  void bytes(int c, int64_t k, const unsigned char** p, int* len) const override {
    const Item& it = items[static_cast<size_t>(k)];
    const ByteColumn& col = c == 0   ? it.seg->set().mw
                            : c == 1 ? it.seg->set().rd
                                     : it.seg->set().hstrada;
    *p = col.at(it.i);
    *len = col.length(it.i);
  }
  bool name(int64_t k, const char** p, int* len) const override {
    const Item& it = items[static_cast<size_t>(k)];
    return it.seg->name(it.i, p, len);
  }
};

}  // namespace

std::string manifest_name(uint64_t g) { return hex_name("MANIFEST-", g, ""); }
std::string segment_name(uint64_t id) { return hex_name("seg-", id, ".fls"); }
std::string removal_name(uint64_t id) { return hex_name("del-", id, ".fld"); }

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
    put32(b, 0);
    put64(b, s.del_id);
    put64(b, s.removed);
  }
  put32(b, crc32c(b.data(), b.size()));
  return b;
}

Manifest decode_manifest(const unsigned char* data, size_t size, const std::string& what) {
  check_version(data, size, kManifestMagic, kManifestVersion, "manifest", what);
  if (size < kManifestHead + 4) damaged(what, "cut short");
  const uint32_t count = get32(data + 12);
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
    if (s.n == 0 || s.n > static_cast<uint64_t>(kMaxPositions) || s.removed > s.n ||
        (s.removed > 0) != (s.del_id != 0))
      damaged(what, "a segment's counts are out of range");
    if (s.id == 0 || s.id >= m.next_id || (s.del_id != 0 && s.del_id >= m.next_id) ||
        !ids.insert(s.id).second || (s.del_id != 0 && !ids.insert(s.del_id).second))
      damaged(what, "file numbers out of range");
    total += s.n;
    if (total > static_cast<uint64_t>(kMaxPositions))
      damaged(what, "more members than positions can number");
    m.segments.push_back(s);
  }
  return m;
}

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
  if (n % 8 != 0 && (bits.back() >> (n % 8)) != 0) damaged(what, "bits beyond its members");
  if (seen != count) damaged(what, "its count of removed members is wrong");
  return bits;
}

namespace {

// The generations of the manifests in `dir`, newest first, and whether it
// holds segment files.
std::vector<uint64_t> manifest_generations(Env& env, const std::string& dir, bool* data_files) {
  std::vector<uint64_t> gens;
  *data_files = false;
  for (const std::string& n : list_dir(env, dir)) {
    uint64_t g;
    if (parse_hex_name(n, "MANIFEST-", "", &g)) gens.push_back(g);
    if (n.rfind("seg-", 0) == 0) *data_files = true;
  }
  std::sort(gens.rbegin(), gens.rend());
  return gens;
}

}  // namespace

std::unique_ptr<Archive> Archive::open(const std::string& dir_in, bool create, bool writable,
                                       double wait_seconds, Env& env) {
  std::string dir = dir_in;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::unique_ptr<Archive> a(new Archive());
  a->dir_ = dir;
  a->env_ = &env;
  if (create && !is_dir(env, dir)) {
    if (!writable)
      throw ArchiveError(ErrorKind::kArgument, "an archive is created only when opened writable");
    make_dir(env, dir);
  }
  if (!is_dir(env, dir))
    throw ArchiveError(ErrorKind::kMissing,
                       "there is no archive at " + dir + " (no such directory)");
  if (writable) a->lock_.reset(new WriterLock(env, dir, wait_seconds));
  for (int attempt = 0; attempt < 50; ++attempt) {
    bool data_files;
    const std::vector<uint64_t> gens = manifest_generations(env, dir, &data_files);
    if (gens.empty()) {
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
    if (a->load_newest(gens, writable)) return a;
    usleep(1000);
  }
  throw ArchiveError(ErrorKind::kIo,
                     "the archive " + dir + " changed too often to be opened; try again");
}

void Archive::start_empty() {
  Manifest m;
  m.generation = 1;
  const std::vector<unsigned char> b = encode_manifest(m);
  write_file_atomic(*env_, dir_, manifest_name(1), b.data(), b.size());
  install(m, {}, {});
  collect_garbage(true);
}

bool Archive::load_newest(const std::vector<uint64_t>& gens, bool writable) {
  notes_.clear();
  for (size_t k = 0; k < gens.size(); ++k) {
    const std::string path = dir_ + "/" + manifest_name(gens[k]);
    std::vector<unsigned char> bytes;
    if (!read_small_file(*env_, path, bytes, 64u << 20))
      return false;  // removed by a writer since the listing
    Manifest m;
    try {
      m = decode_manifest(bytes.data(), bytes.size(), path);
      if (m.generation != gens[k]) damaged(path, "its generation differs from its name");
    } catch (const ArchiveError& e) {
      if (e.kind != ErrorKind::kDamaged) throw;
      notes_.push_back(e.message + "; opened the state before it");
      continue;
    }
    try {
      load(m);
    } catch (const ArchiveError& e) {
      if (e.kind != ErrorKind::kMissing) throw;
      return false;
    }
    if (writable && !notes_.empty()) {
      // A writer would number its commit as the damaged manifest and
      // remove the files only it names: it refuses, and leaves the
      // damaged state for a person to look at.
      throw ArchiveError(ErrorKind::kDamaged,
                         notes_.front().substr(0, notes_.front().find("; opened")) +
                             ": open the archive read-only to read the state before it, or "
                             "move the damaged manifest out of the directory to write");
    }
    if (writable) {
      read_previous(gens, k + 1);
      collect_garbage(true);
    }
    return true;
  }
  damaged("the archive " + dir_, "no manifest is readable");
}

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

void Archive::install(const Manifest& m, std::vector<std::shared_ptr<Segment>> segs,
                      std::vector<std::vector<uint8_t>> removed) {
  manifest_ = m;
  segments_ = std::move(segs);
  removed_ = std::move(removed);
  removed_.resize(segments_.size());
  starts_.assign(segments_.size() + 1, 0);
  live_ = 0;
  for (size_t s = 0; s < segments_.size(); ++s) {
    starts_[s + 1] = starts_[s] + segments_[s]->size();
    live_ += segments_[s]->size() - static_cast<int64_t>(m.segments[s].removed);
  }
  positions_ = starts_.back();
}

void Archive::load(const Manifest& m) {
  std::vector<std::shared_ptr<Segment>> segs;
  std::vector<std::vector<uint8_t>> removed;
  for (const SegmentRef& r : m.segments) {
    const std::string path = dir_ + "/" + segment_name(r.id);
    std::shared_ptr<Segment> s = std::make_shared<Segment>(*env_, path, r.header_crc);
    if (static_cast<uint64_t>(s->size()) != r.n || s->file_size() != r.file_size)
      damaged(path, "its size differs from the manifest's");
    segs.push_back(std::move(s));
    std::vector<uint8_t> bits;
    if (r.del_id != 0) {
      const std::string dp = dir_ + "/" + removal_name(r.del_id);
      std::vector<unsigned char> bytes;
      if (!read_small_file(*env_, dp, bytes, (r.n + 7) / 8 + 1024))
        throw ArchiveError(ErrorKind::kMissing, dp + " is missing");
      bits = decode_removals(bytes.data(), bytes.size(), r.n, r.removed, dp);
    }
    removed.push_back(std::move(bits));
  }
  install(m, std::move(segs), std::move(removed));
}

bool Archive::is_removed(int64_t pos) const {
  int64_t local;
  const int s = locate(pos, &local);
  const auto& b = removed_[static_cast<size_t>(s)];
  return !b.empty() && bit(b, local);
}

int Archive::locate(int64_t pos, int64_t* local) const {
  const auto it = std::upper_bound(starts_.begin(), starts_.end(), pos);
  const int s = static_cast<int>(it - starts_.begin()) - 1;
  *local = pos - starts_[static_cast<size_t>(s)];
  return s;
}

uint64_t Archive::bytes_on_disk() const {
  uint64_t total = 0;
  for (const auto& s : segments_) total += s->file_size();
  return total;
}

void Archive::commit(Manifest m) {
  m.generation = manifest_.generation + 1;
  const std::vector<unsigned char> b = encode_manifest(m);
  bool renamed = false;
  try {
    write_file_atomic(*env_, dir_, manifest_name(m.generation), b.data(), b.size(), &renamed);
  } catch (...) {
    if (renamed) {
      // The new manifest is in place, its durability unknown: this
      // handle's state may not be the disk's, so it writes no more.
      failed_ = true;
      uncommitted_.clear();
    }
    throw;
  }
  uncommitted_.clear();
  previous_ = manifest_;
  manifest_ = m;
}

void Archive::check_writable(const char* change) const {
  if (!writable())
    throw ArchiveError(
        ErrorKind::kReadOnly,
        std::string("the archive is open read-only: open it with writable = TRUE to ") + change);
  if (failed_)
    throw ArchiveError(ErrorKind::kIo, "the archive " + dir_ +
                                           " was left in doubt by a failed write (its last "
                                           "commit may or may not be on disk): open it again to " +
                                           change);
}

Archive::Change::~Change() {
  // Files published for a change that did not commit: no manifest names
  // them, so they go now rather than at the next writer's clean-up.
  for (const std::string& n : a->uncommitted_) remove_quietly(*a->env_, a->dir_ + "/" + n);
  a->uncommitted_.clear();
}

void Archive::collect_garbage(bool temporaries) {
  std::set<std::string> keep = {"LOCK", manifest_name(manifest_.generation)};
  for (const Manifest* m : {&manifest_, &previous_}) {
    if (m->generation == 0) continue;
    keep.insert(manifest_name(m->generation));
    for (const SegmentRef& s : m->segments) {
      keep.insert(segment_name(s.id));
      if (s.del_id != 0) keep.insert(removal_name(s.del_id));
    }
  }
  std::vector<std::string> names;
  try {
    names = list_dir(*env_, dir_);
  } catch (const ArchiveError&) {
    return;
  }
  // Manifests first: no manifest left names a file removed after it.
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& n : names) {
      if (keep.count(n)) continue;
      uint64_t v;
      const bool manifest = parse_hex_name(n, "MANIFEST-", "", &v);
      const bool data =
          parse_hex_name(n, "seg-", ".fls", &v) || parse_hex_name(n, "del-", ".fld", &v);
      const bool temp = temporaries && n.rfind("tmp-", 0) == 0;
      if ((pass == 0 && manifest) || (pass == 1 && (data || temp))) {
        try {
          remove_file(*env_, dir_ + "/" + n);
        } catch (const ArchiveError&) {
        }
      }
    }
  }
}

Archive::NewSegment Archive::write_new_segment(const MemberSource& src, const Poll& poll) {
  std::string tmp;
  std::unique_ptr<WritableFile> f = create_temp(*env_, dir_, &tmp);
  uint32_t crc;
  try {
    crc = write_segment(*f, src, poll.fn, poll.context);
    io([&] { f->close(); });
  } catch (...) {
    f.reset();
    remove_quietly(*env_, dir_ + "/" + tmp);
    throw;
  }
  NewSegment out;
  out.ref.id = manifest_.next_id;
  const std::string name = segment_name(out.ref.id);
  bool renamed = false;
  try {
    publish(*env_, dir_, tmp, name, &renamed);
  } catch (...) {
    remove_quietly(*env_, dir_ + "/" + (renamed ? name : tmp));
    throw;
  }
  uncommitted_.push_back(name);
  // The size from the file itself.
  out.segment = std::make_shared<Segment>(*env_, dir_ + "/" + name, crc);
  out.ref.n = static_cast<uint64_t>(src.size());
  out.ref.file_size = out.segment->file_size();
  out.ref.header_crc = crc;
  return out;
}

int64_t Archive::add(const MemberSource& src, const Poll& poll) {
  check_writable("add");
  const Change change{this};
  const int64_t n = src.size();
  const int64_t first = positions_;
  if (n == 0) return first;
  if (n > kMaxPositions - positions_)
    throw ArchiveError(ErrorKind::kArgument, "an archive numbers at most 2147483647 positions");
  const NewSegment made = write_new_segment(src, poll);
  Manifest m = manifest_;
  m.next_id = made.ref.id + 1;
  m.segments.push_back(made.ref);
  commit(m);
  std::vector<std::shared_ptr<Segment>> segs = segments_;
  std::vector<std::vector<uint8_t>> removed = removed_;
  segs.push_back(made.segment);
  removed.emplace_back();
  install(manifest_, std::move(segs), std::move(removed));
  collect_garbage(false);
  merge_tail(poll);
  return first;
}

void Archive::write_removals(const std::string& name, const std::vector<unsigned char>& b) {
  bool renamed = false;
  try {
    write_file_atomic(*env_, dir_, name, b.data(), b.size(), &renamed);
  } catch (...) {
    if (renamed) remove_quietly(*env_, dir_ + "/" + name);
    throw;
  }
  uncommitted_.push_back(name);
}

void Archive::merge_tail(const Poll& poll) {
  // The newest segments are merged while together they hold at least half
  // as many positions as the segment before them: sizes then more than
  // double from the newest to the oldest, so there are at most about
  // log2(positions) + 1 segments, and each member is rewritten about
  // log2 times over the archive's life.
  const int count = segment_count();
  if (count < 2) return;
  int from = count - 1;
  int64_t tail = segments_[static_cast<size_t>(from)]->size();
  while (from > 0 && 2 * tail >= segments_[static_cast<size_t>(from - 1)]->size()) {
    --from;
    tail += segments_[static_cast<size_t>(from)]->size();
  }
  if (from == count - 1) return;
  SegmentsSource src;
  src.items.reserve(static_cast<size_t>(tail));
  std::vector<uint8_t> bits(static_cast<size_t>((tail + 7) / 8), 0);
  uint64_t removed = 0;
  int64_t k = 0;
  for (int s = from; s < count; ++s) {
    const Segment* seg = segments_[static_cast<size_t>(s)].get();
    for (int64_t i = 0; i < seg->size(); ++i, ++k) {
      src.items.push_back({seg, i});
      const auto& b = removed_[static_cast<size_t>(s)];
      if (!b.empty() && bit(b, i)) {
        bits[static_cast<size_t>(k >> 3)] |= static_cast<uint8_t>(1u << (k & 7));
        ++removed;
      }
    }
  }
  const NewSegment made = write_new_segment(src, poll);
  Manifest m = manifest_;
  m.next_id = made.ref.id + 1;
  SegmentRef r = made.ref;
  if (removed > 0) {
    r.del_id = m.next_id++;
    r.removed = removed;
    const std::vector<unsigned char> b = encode_removals(bits, r.n, removed);
    write_removals(removal_name(r.del_id), b);
  }
  m.segments.resize(static_cast<size_t>(from));
  m.segments.push_back(r);
  commit(m);
  std::vector<std::shared_ptr<Segment>> segs(segments_.begin(), segments_.begin() + from);
  std::vector<std::vector<uint8_t>> rem(removed_.begin(), removed_.begin() + from);
  segs.push_back(made.segment);
  rem.push_back(removed > 0 ? bits : std::vector<uint8_t>());
  install(manifest_, std::move(segs), std::move(rem));
  collect_garbage(false);
}

int64_t Archive::remove(const std::vector<int64_t>& positions) {
  check_writable("remove");
  const Change change{this};
  std::vector<std::vector<uint8_t>> bits = removed_;
  std::vector<uint64_t> added(segments_.size(), 0);
  int64_t total = 0;
  for (int64_t p : positions) {
    if (p < 0 || p >= positions_)
      throw ArchiveError(ErrorKind::kArgument, "a position beyond the archive");
    int64_t local;
    const int s = locate(p, &local);
    auto& b = bits[static_cast<size_t>(s)];
    if (b.empty())
      b.assign(static_cast<size_t>((segments_[static_cast<size_t>(s)]->size() + 7) / 8), 0);
    if (bit(b, local)) continue;
    b[static_cast<size_t>(local >> 3)] |= static_cast<uint8_t>(1u << (local & 7));
    ++added[static_cast<size_t>(s)];
    ++total;
  }
  if (total == 0) return 0;
  Manifest m = manifest_;
  for (size_t s = 0; s < segments_.size(); ++s) {
    if (added[s] == 0) continue;
    SegmentRef& r = m.segments[s];
    r.removed += added[s];
    r.del_id = m.next_id++;
    const std::vector<unsigned char> b = encode_removals(bits[s], r.n, r.removed);
    write_removals(removal_name(r.del_id), b);
  }
  commit(m);
  for (size_t s = 0; s < bits.size(); ++s) {
    if (m.segments[s].removed == 0) bits[s].clear();
  }
  install(manifest_, segments_, std::move(bits));
  collect_garbage(false);
  return total;
}

void Archive::compact(const Poll& poll) {
  check_writable("compact");
  const Change change{this};
  if (segments_.size() <= 1 && live_ == positions_) return;
  SegmentsSource src;
  src.items.reserve(static_cast<size_t>(live_));
  for (size_t s = 0; s < segments_.size(); ++s) {
    const auto& b = removed_[s];
    for (int64_t i = 0; i < segments_[s]->size(); ++i) {
      if (!b.empty() && bit(b, i)) continue;
      src.items.push_back({segments_[s].get(), i});
    }
  }
  Manifest m = manifest_;
  m.segments.clear();
  std::vector<std::shared_ptr<Segment>> segs;
  if (!src.items.empty()) {
    const NewSegment made = write_new_segment(src, poll);
    m.next_id = made.ref.id + 1;
    m.segments.push_back(made.ref);
    segs.push_back(made.segment);
  }
  commit(m);
  install(manifest_, std::move(segs), {});
  collect_garbage(false);
}

std::vector<std::string> Archive::verify() const {
  std::vector<std::string> out;
  for (size_t s = 0; s < segments_.size(); ++s) {
    for (const std::string& t : segments_[s]->verify()) {
      out.push_back(segment_name(manifest_.segments[s].id) + ": the checksum of its " + t +
                    " does not match");
    }
  }
  // The files read whole at open (manifest, removal bitmaps) were checked
  // then; the manifest is read again in case it changed on disk since.
  std::vector<unsigned char> bytes;
  const std::string path = dir_ + "/" + manifest_name(manifest_.generation);
  try {
    if (read_small_file(*env_, path, bytes, 64u << 20)) {
      decode_manifest(bytes.data(), bytes.size(), path);
      if (encode_manifest(manifest_) != bytes)
        out.push_back(manifest_name(manifest_.generation) + ": it changed since it was read");
    }
  } catch (const ArchiveError& e) {
    out.push_back(e.message);
  }
  for (const std::string& n : notes_) out.push_back(n);
  return out;
}

}  // namespace archive
}  // namespace ferrolune
