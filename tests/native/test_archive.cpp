// The archive on disk: segment files written and read back, damage found
// (structure at open, checksums by verify), the manifest's commits, the
// writer's lock, and searches over segments equal to the same members in
// one packed set (search.h), pair for pair and bit for bit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/archive/archive.h"
#include "core/archive/archive_search.h"
#include "core/archive/crc32c.h"
#include "core/search/search.h"

namespace {

using namespace ferrolune;
using namespace ferrolune::archive;

// Stricter than ==: 0.0 and -0.0 differ here, while two NaNs with the same bits are equal.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// How the dct values of Members fall: in groups of near-duplicates with
// repeated values; uniform bits; 16 bits set with p = 0.9; 32 bits set with
// p = 0.97; 60% within a few bits of 20 centres; copies of 6 values.
enum class Codes { kGroups, kUniform, kBiased16, kBiased32, kClustered, kCopies };

uint64_t code_of(Codes kind, std::mt19937_64& rng, uint64_t group) {
  std::uniform_real_distribution<double> u(0, 1);
  uint64_t v = rng();
  switch (kind) {
    case Codes::kBiased16:
    case Codes::kBiased32: {
      const int bits = kind == Codes::kBiased16 ? 16 : 32;
      const double p = kind == Codes::kBiased16 ? 0.9 : 0.97;
      for (int b = 0; b < bits; ++b) {
        const uint64_t bit = uint64_t{1} << (b * 64 / bits);
        v = u(rng) < p ? v | bit : v & ~bit;
      }
      return v;
    }
    case Codes::kClustered: {
      if (u(rng) >= 0.6) return v;
      std::mt19937_64 centre(1000 + rng() % 20);
      v = centre();
      for (int f = static_cast<int>(rng() % 4); f > 0; --f) v ^= uint64_t{1} << (rng() % 64);
      return v;
    }
    case Codes::kCopies:
      return std::mt19937_64(rng() % 6)();
    default:
      return group;
  }
}

// Members in groups of near-duplicates, with names (some missing), an mw
// of another length now and then (mw -1), and dct values as `kind` says.
struct Members : MemberSource {
  // codes, names and named are indexed by member; cols is indexed by column first (0 mw, 1 rd, 2
  // hstrada, the order Packed uses) and then by member.
  std::vector<uint64_t> codes;
  std::vector<std::vector<unsigned char>> cols[3];
  std::vector<std::string> names;
  std::vector<bool> named;

  Members(int n, std::mt19937_64& rng, int first = 0, Codes kind = Codes::kGroups) {
    uint64_t base = rng();
    std::vector<unsigned char> bb[3];
    for (int i = 0; i < n; ++i) {
      const bool fresh = i % 4 == 0 || rng() % 3 == 0;
      if (fresh) {
        base = i % 9 == 5 ? base : rng();
        const int len[3] = {8, 6, 12};
        for (int c = 0; c < 3; ++c) {
          bb[c].resize(static_cast<size_t>(len[c]));
          for (auto& b : bb[c]) b = static_cast<unsigned char>(rng());
        }
      }
      uint64_t v = base;
      const int flips = fresh ? 0 : static_cast<int>(rng() % 9);
      for (int f = 0; f < flips; ++f) v ^= uint64_t{1} << (rng() % 64);
      codes.push_back(code_of(kind, rng, v));
      for (int c = 0; c < 3; ++c) {
        std::vector<unsigned char> b = bb[c];
        if (!fresh) b[rng() % b.size()] ^= static_cast<unsigned char>(rng());
        if (c == 0 && i % 13 == 7) b.push_back(1);
        cols[c].push_back(b);
      }
      names.push_back("v" + std::to_string(first + i));
      named.push_back(i % 11 != 3);
    }
  }
  int64_t size() const override { return static_cast<int64_t>(codes.size()); }
  uint64_t dct(int64_t i) const override { return codes[static_cast<size_t>(i)]; }
  void bytes(int c, int64_t i, const unsigned char** p, int* len) const override {
    const auto& v = cols[c][static_cast<size_t>(i)];
    *p = v.data();
    *len = static_cast<int>(v.size());
  }
  bool name(int64_t i, const char** p, int* len) const override {
    if (!named[static_cast<size_t>(i)]) return false;
    *p = names[static_cast<size_t>(i)].data();
    *len = static_cast<int>(names[static_cast<size_t>(i)].size());
    return true;
  }
};

// The members of several sources as one packed set (with offsets).
struct Packed {
  std::vector<unsigned char> dct, bytes[3];
  std::vector<int64_t> offsets[3];
  // Points into the vectors above. They must not grow once it is filled, and a copied Packed would
  // have a set that still points into the original.
  PackedSet set;
  // `keep` is indexed by position over all parts laid end to end. k therefore advances for skipped
  // members too, while the packed set numbers only the kept ones.
  explicit Packed(const std::vector<const Members*>& parts,
                  const std::vector<bool>* keep = nullptr) {
    // With the leading 0 each column has n + 1 offsets, and member i spans offsets[i] to offsets[i
    // + 1]. The mw lengths 8, 8, 9 give 0, 8, 16, 25.
    for (int c = 0; c < 3; ++c) offsets[c].push_back(0);
    size_t k = 0;
    for (const Members* m : parts) {
      for (int64_t i = 0; i < m->size(); ++i, ++k) {
        if (keep && !(*keep)[k]) continue;
        for (int e = 0; e < 8; ++e)
          dct.push_back(static_cast<unsigned char>(m->codes[static_cast<size_t>(i)] >> (8 * e)));
        for (int c = 0; c < 3; ++c) {
          const auto& v = m->cols[c][static_cast<size_t>(i)];
          bytes[c].insert(bytes[c].end(), v.begin(), v.end());
          offsets[c].push_back(static_cast<int64_t>(bytes[c].size()));
        }
      }
    }
    // The extra byte keeps data() non-null for an empty column and is not covered by any offset.
    // It has to come before the pointers are taken below, since push_back may move the storage.
    for (auto& b : bytes) b.push_back(0);
    set.n = static_cast<int64_t>(dct.size() / 8);
    set.dct = dct.data();
    ByteColumn* cs[3] = {&set.mw, &set.rd, &set.hstrada};
    for (int c = 0; c < 3; ++c) *cs[c] = ByteColumn{bytes[c].data(), offsets[c].data()};
  }
};

struct TempDir {
  std::string path;
  // mkdtemp writes the chosen name over the X's, so buf has to be a writable array and not a
  // pointer to a literal.
  TempDir() {
    char buf[] = "/tmp/ferrolune-archive-XXXXXX";
    path = mkdtemp(buf);
  }
  // Locals are destroyed in reverse order: a TempDir declared ahead of its Archive removes the
  // directory only after the archive is closed.
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// A file that cannot be opened gives an empty vector rather than an error.
std::vector<unsigned char> slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)),
                                    std::istreambuf_iterator<char>());
}

void spit(const std::string& path, const std::vector<unsigned char>& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

bool on_disk(const std::string& path) {
  FileStat st;
  return posix_env().stat(path, &st);
}

std::string only_segment(const std::string& dir) {
  for (const std::string& n : list_dir(posix_env(), dir))
    if (n.rfind("seg-", 0) == 0) return dir + "/" + n;
  return "";
}

// A new writable archive at `dir` with each of `adds` added in turn, one
// commit each; the writer.
std::unique_ptr<Archive> archive_holding(const std::string& dir,
                                         std::initializer_list<const Members*> adds) {
  auto a = Archive::open(dir, true, true, 0);
  for (const Members* m : adds) a->add(*m, Poll{});
  return a;
}

// Opens the archive at `dir` (not creating it), which must be refused with
// `want`; the refusal's message ("" when it opened).
std::string open_refused(const std::string& dir, bool writable, ErrorKind want, double wait = 0) {
  try {
    Archive::open(dir, false, writable, wait);
    ADD_FAILURE() << "the archive was opened";
  } catch (const ArchiveError& e) {
    EXPECT_EQ(e.kind, want) << e.message;
    return e.message;
  }
  return "";
}

TEST(Crc32c, KnownValueAndBothWays) {
  EXPECT_EQ(crc32c("123456789", 9), 0xE3069283u);
  EXPECT_EQ(crc32c_portable("123456789", 9), 0xE3069283u);
  std::mt19937_64 rng(1);
  std::vector<unsigned char> b(1000);
  for (auto& v : b) v = static_cast<unsigned char>(rng());
  // The split falls at n / 3: for n = 1 the first part is empty, and for n = 1000 the second
  // starts at byte 333, which is not a multiple of 8.
  for (size_t n : {0, 1, 7, 8, 9, 63, 1000}) {
    EXPECT_EQ(crc32c(b.data(), n), crc32c_portable(b.data(), n));
    // Continued over two parts.
    EXPECT_EQ(crc32c(b.data() + n / 3, n - n / 3, crc32c(b.data(), n / 3)), crc32c(b.data(), n));
  }
}

TEST(Archive, MembersReadBackAsWritten) {
  TempDir d;
  std::mt19937_64 rng(2);
  Members m(300, rng);
  auto a = Archive::open(d.path, true, true, 0);
  EXPECT_EQ(a->add(m, Poll{}), 0);
  a.reset();
  a = Archive::open(d.path, false, false, 0);
  ASSERT_EQ(a->positions(), 300);
  EXPECT_TRUE(a->verify().empty());
  const Segment& s = a->segment(0);
  for (int64_t i = 0; i < 300; ++i) {
    EXPECT_EQ(s.set().dct_value(i), m.codes[static_cast<size_t>(i)]);
    const ByteColumn* cs[3] = {&s.set().mw, &s.set().rd, &s.set().hstrada};
    for (int c = 0; c < 3; ++c) {
      const auto& want = m.cols[c][static_cast<size_t>(i)];
      ASSERT_EQ(cs[c]->length(i), static_cast<int>(want.size()));
      EXPECT_EQ(0, std::memcmp(cs[c]->at(i), want.data(), want.size()));
    }
    const char* p;
    int len;
    ASSERT_EQ(s.name(i, &p, &len), static_cast<bool>(m.named[static_cast<size_t>(i)]));
    if (m.named[static_cast<size_t>(i)]) {
      EXPECT_EQ(std::string(p, static_cast<size_t>(len)), m.names[static_cast<size_t>(i)]);
    }
  }
}

// Every table damaged in turn: verify names it; cutting the file or
// breaking a small table is refused at open.
TEST(Archive, DamageIsFound) {
  TempDir d;
  std::mt19937_64 rng(3);
  Members m(200, rng);
  archive_holding(d.path, {&m});
  const std::string seg = only_segment(d.path);
  const std::vector<unsigned char> good = slurp(seg);
  SegmentHeader h;
  check_segment_bytes(good.data(), good.size(), &h);
  for (int t = 0; t < kTableCount; ++t) {
    if (h.table[t].length == 0) continue;
    std::vector<unsigned char> bad = good;
    bad[h.table[t].offset + rng() % h.table[t].length] ^= 0x10;
    spit(seg, bad);
    try {
      auto a = Archive::open(d.path, false, false, 0);
      const auto problems = a->verify();
      ASSERT_EQ(problems.size(), 1u) << table_name(t);
      EXPECT_NE(problems[0].find(table_name(t)), std::string::npos) << problems[0];
    } catch (const ArchiveError& e) {
      // Refused at open: only a table whose structure is checked there.
      EXPECT_EQ(e.kind, ErrorKind::kDamaged);
      EXPECT_TRUE(t == kTNameLen || t == kTNameMarks || t == kTMwLen || t == kTMwMarks ||
                  t == kTRdLen || t == kTRdMarks || t == kTHsLen || t == kTHsMarks ||
                  (t >= kTIndex && (t - kTIndex) % 3 == 2))
          << table_name(t) << ": " << e.message;
    }
  }
  for (uint64_t cut : {uint64_t{0}, uint64_t{5}, uint64_t{100}, uint64_t{sizeof(SegmentHeader)},
                       uint64_t{good.size() - 1}}) {
    spit(seg,
         std::vector<unsigned char>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)));
    SCOPED_TRACE("a segment cut at " + std::to_string(cut));
    open_refused(d.path, false, ErrorKind::kDamaged);
  }
  // A later format version is refused as such.
  std::vector<unsigned char> later = good;
  later[8] = 2;
  spit(seg, later);
  EXPECT_NE(open_refused(d.path, false, ErrorKind::kFuture).find("later version"),
            std::string::npos);
  // A table that starts past the end of the file, its header's checksum
  // made right (as a writer's mistake would leave it): refused by the
  // structure check whatever its length, never read.
  for (int t = 0; t < kTableCount; ++t) {
    for (uint64_t at : {(good.size() + 15) / 8 * 8, uint64_t{1} << 62}) {
      std::vector<uint64_t> words(good.size() / 8 + 1);
      std::memcpy(words.data(), good.data(), good.size());
      SegmentHeader moved = h;
      moved.table[t].offset = at;
      store_header(moved, reinterpret_cast<unsigned char*>(words.data()));
      try {
        Segment s(reinterpret_cast<const unsigned char*>(words.data()), good.size());
        ADD_FAILURE() << table_name(t) << " at " << at << " was opened";
      } catch (const ArchiveError& e) {
        EXPECT_EQ(e.kind, ErrorKind::kDamaged) << e.message;
      }
    }
  }
}

TEST(Archive, ManifestsFallBackOrRefuse) {
  TempDir d;
  std::mt19937_64 rng(4);
  Members m1(50, rng), m2(40, rng, 50);
  archive_holding(d.path, {&m1, &m2});  // the second merged with the first in its commit
  auto newest = [&] {
    std::vector<std::string> ms;
    for (const std::string& n : list_dir(posix_env(), d.path))
      if (n.rfind("MANIFEST-", 0) == 0) ms.push_back(n);
    std::sort(ms.begin(), ms.end());
    EXPECT_EQ(ms.size(), 2u);  // the current one and the one before
    return d.path + "/" + ms.back();
  };
  const std::string path = newest();
  const std::vector<unsigned char> good = slurp(path);
  // Damaged: the state before, with a note.
  std::vector<unsigned char> bad = good;
  bad[20] ^= 1;
  spit(path, bad);
  {
    auto a = Archive::open(d.path, false, false, 0);
    EXPECT_EQ(a->positions(), 50);
    EXPECT_EQ(a->notes().size(), 1u);
  }
  // A writer refuses it (it would number its commit as the damaged one).
  const std::string refused = open_refused(d.path, true, ErrorKind::kDamaged);
  EXPECT_NE(refused.find("read-only"), std::string::npos) << refused;
  EXPECT_TRUE(on_disk(path));
  // From a later version: refused, never passed over.
  bad = good;
  bad[8] = 9;
  spit(path, bad);
  open_refused(d.path, false, ErrorKind::kFuture);
  // Every manifest gone while segments remain: refused.
  for (const std::string& n : list_dir(posix_env(), d.path))
    if (n.rfind("MANIFEST-", 0) == 0) remove_file(posix_env(), d.path + "/" + n);
  open_refused(d.path, false, ErrorKind::kDamaged);
}

TEST(Archive, OneWriterAtATime) {
  TempDir d;
  auto w = Archive::open(d.path, true, true, 0);
  {
    const std::string refused = open_refused(d.path, true, ErrorKind::kLocked, 0.05);
    EXPECT_NE(refused.find(std::to_string(getpid())), std::string::npos) << refused;
  }
  EXPECT_NO_THROW(Archive::open(d.path, false, false, 0));  // readers never wait
  w.reset();
  EXPECT_NO_THROW(Archive::open(d.path, false, true, 0));
}

// Adds, removals, merges and compaction keep the contents; leftovers of a
// dead writer are removed by the next one.
TEST(Archive, CommitsKeepPositions) {
  TempDir d;
  std::mt19937_64 rng(5);
  std::vector<Members> parts;
  for (int k = 0; k < 7; ++k) parts.emplace_back(1 + static_cast<int>(rng() % 60), rng);
  auto a = Archive::open(d.path, true, true, 0);
  int64_t total = 0;
  for (const Members& m : parts) {
    EXPECT_EQ(a->add(m, Poll{}), total);
    total += m.size();
    // Sizes more than double from the newest segment to the oldest.
    for (int s = 1; s < a->segment_count(); ++s)
      EXPECT_LT(2 * a->segment(s).size(), a->segment(s - 1).size());
  }
  EXPECT_EQ(a->remove({0, 5, 5, total - 1}), 3);
  EXPECT_EQ(a->remove({5}), 0);
  EXPECT_TRUE(a->is_removed(5));
  EXPECT_EQ(a->live(), total - 3);
  spit(d.path + "/tmp-leftover", {1, 2, 3});
  spit(d.path + "/seg-00000000000000ff.fls", {1, 2, 3});
  a.reset();
  a = Archive::open(d.path, false, true, 0);
  EXPECT_FALSE(on_disk(d.path + "/tmp-leftover"));
  EXPECT_FALSE(on_disk(d.path + "/seg-00000000000000ff.fls"));
  EXPECT_EQ(a->live(), total - 3);
  a->compact(Poll{});
  EXPECT_EQ(a->segment_count(), 1);
  EXPECT_EQ(a->positions(), total - 3);
  EXPECT_EQ(a->segment(0).set().dct_value(0), parts[0].codes[1]);
  EXPECT_TRUE(a->verify().empty());
}

// Every position of a and b: the same member, removed or not.
void expect_same_members(const Archive& a, const Archive& b) {
  ASSERT_EQ(a.positions(), b.positions());
  EXPECT_EQ(a.live(), b.live());
  EXPECT_EQ(a.generation(), b.generation());
  for (int64_t p = 0; p < a.positions(); ++p) {
    int64_t i, j;
    const Segment& x = a.segment(a.locate(p, &i));
    const Segment& y = b.segment(b.locate(p, &j));
    ASSERT_EQ(x.set().dct_value(i), y.set().dct_value(j)) << p;
    ASSERT_EQ(a.is_removed(p), b.is_removed(p)) << p;
    const ByteColumn* cx[3] = {&x.set().mw, &x.set().rd, &x.set().hstrada};
    const ByteColumn* cy[3] = {&y.set().mw, &y.set().rd, &y.set().hstrada};
    for (int c = 0; c < 3; ++c) {
      ASSERT_EQ(cx[c]->length(i), cy[c]->length(j));
      ASSERT_EQ(0, std::memcmp(cx[c]->at(i), cy[c]->at(j), static_cast<size_t>(cx[c]->length(i))));
    }
    const char *nx, *ny;
    int lx, ly;
    ASSERT_EQ(x.name(i, &nx, &lx), y.name(j, &ny, &ly));
  }
}

// A reader moved to a newer state shares the segments both states name
// (the very objects, and their removal bits when unchanged), maps the new
// ones, and reads what a fresh open reads; a shared file that is gone or
// changed size, or a damaged new one, is refused as a fresh open refuses.
TEST(Archive, ReopenSharesUnchangedSegments) {
  TempDir d;
  std::mt19937_64 rng(12);
  Members m1(300, rng), m2(40, rng, 300), m3(25, rng, 340), m4(3, rng, 365);
  auto w = Archive::open(d.path, true, true, 0);
  w->add(m1, Poll{});
  w->add(m2, Poll{});
  auto r1 = Archive::open(d.path, false, false, 0);
  ASSERT_EQ(r1->segment_count(), 2);
  w->add(m3, Poll{});  // merged with m2's segment: a new second segment
  w->remove({5, 320});
  auto r2 = Archive::open(d.path, false, false, 0, posix_env(), 0, r1.get());
  ASSERT_EQ(r2->segment_count(), 2);
  EXPECT_EQ(&r2->segment(0), &r1->segment(0));
  EXPECT_NE(&r2->segment(1), &r1->segment(1));
  expect_same_members(*r2, *Archive::open(d.path, false, false, 0));
  EXPECT_EQ(r1->positions(), 340);  // the state held before is as it was
  EXPECT_FALSE(r1->is_removed(5));

  w->add(m4, Poll{});  // a third segment; the removals unchanged: their bits shared too
  auto r3 = Archive::open(d.path, false, false, 0, posix_env(), 0, r2.get());
  ASSERT_EQ(r3->segment_count(), 3);
  EXPECT_EQ(&r3->segment(0), &r2->segment(0));
  EXPECT_EQ(&r3->segment(1), &r2->segment(1));
  EXPECT_TRUE(r3->is_removed(5));
  expect_same_members(*r3, *Archive::open(d.path, false, false, 0));
  // Unchanged: every segment shared.
  auto r4 = Archive::open(d.path, false, false, 0, posix_env(), 0, r3.get());
  for (int s = 0; s < r4->segment_count(); ++s) EXPECT_EQ(&r4->segment(s), &r3->segment(s));

  // What a fresh open and a reopen make of the same directory: the same
  // outcome (the same error, or the same state and notes).
  auto same_outcome = [&](const char* what) {
    std::string fresh, again;
    try {
      auto f = Archive::open(d.path, false, false, 0);
      fresh = "opened " + std::to_string(f->generation()) + " " + std::to_string(f->notes().size());
    } catch (const ArchiveError& e) {
      fresh = std::to_string(static_cast<int>(e.kind)) + " " + e.message;
    }
    try {
      auto f = Archive::open(d.path, false, false, 0, posix_env(), 0, r4.get());
      again = "opened " + std::to_string(f->generation()) + " " + std::to_string(f->notes().size());
    } catch (const ArchiveError& e) {
      again = std::to_string(static_cast<int>(e.kind)) + " " + e.message;
    }
    EXPECT_EQ(again, fresh) << what;
    return fresh;
  };
  w->add(m4, Poll{});  // merged with the third: a new one the reader has not seen
  ASSERT_EQ(w->segment_count(), 3);
  const std::string first = d.path + "/" + segment_name(w->manifest().segments[0].id);
  const std::string second = d.path + "/" + segment_name(w->manifest().segments[2].id);
  const std::vector<unsigned char> a = slurp(first), b = slurp(second);
  ASSERT_EQ(same_outcome("intact").rfind("opened", 0), 0u);
  std::rename(first.c_str(), (first + ".aside").c_str());
  EXPECT_EQ(same_outcome("shared segment gone").rfind("opened", 0), std::string::npos);
  std::rename((first + ".aside").c_str(), first.c_str());
  spit(first, std::vector<unsigned char>(a.begin(), a.end() - 64));
  EXPECT_EQ(same_outcome("shared segment cut").rfind("opened", 0), std::string::npos);
  spit(first, a);
  std::vector<unsigned char> bad = b;
  bad[20] ^= 1;  // the header of the new segment
  spit(second, bad);
  EXPECT_EQ(same_outcome("new segment damaged").rfind("opened", 0), std::string::npos);
  spit(second, b);
  EXPECT_EQ(same_outcome("mended").rfind("opened", 0), 0u);
}

// A poll that stops the work at its `stop_at`-th call.
struct StopAt {
  int calls = 0, stop_at = 0;
  static bool poll(void* self) {
    StopAt* s = static_cast<StopAt*>(self);
    return ++s->calls == s->stop_at;
  }
};

std::vector<std::string> files_named(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& n : list_dir(posix_env(), dir))
    if (n.rfind(prefix, 0) == 0) out.push_back(n);
  std::sort(out.begin(), out.end());
  return out;
}

// An add that merges, stopped at each of its polls in turn: each stop
// leaves the archive and the handle as they were, with no file left
// behind; the add that runs through is whole.
TEST(Archive, AnAddIsOneOutcome) {
  TempDir d;
  std::mt19937_64 rng(8);
  Members first(2000, rng), batch(1200, rng, 2000);
  auto a = archive_holding(d.path, {&first});
  const std::vector<std::string> before = list_dir(posix_env(), d.path);
  int stopped = 0;
  for (int k = 1; k < 10000; ++k) {
    StopAt stop;
    stop.stop_at = k;
    try {
      EXPECT_EQ(a->add(batch, Poll{&StopAt::poll, &stop}), 2000);
      break;
    } catch (const ArchiveError& e) {
      ASSERT_EQ(e.kind, ErrorKind::kInterrupted) << e.message;
      ++stopped;
    }
    EXPECT_EQ(a->positions(), 2000);
    auto r = Archive::open(d.path, false, false, 0);
    EXPECT_EQ(r->positions(), 2000);
    r.reset();
    EXPECT_EQ(list_dir(posix_env(), d.path).size(), before.size())
        << "files left by the stop at poll " << k;
  }
  EXPECT_GT(stopped, 3);  // the merge's reads, writes and index each poll
  EXPECT_EQ(a->segment_count(), 1);
  a.reset();
  auto r = Archive::open(d.path, false, false, 0);
  ASSERT_EQ(r->positions(), 3200);
  EXPECT_TRUE(r->verify().empty());
  EXPECT_EQ(r->segment(0).set().dct_value(2000), batch.codes[0]);
}

// A sorted index block's keys are sorted in pieces of bounded work, the
// poll asked between them: as often as the keys' count asks, and a stop
// leaves the keys whole.
TEST(Archive, KeysSortedInPolledPieces) {
  std::mt19937_64 rng(10);
  struct Count {
    int64_t calls = 0, stop_at = -1;
    static bool poll(void* self) {
      Count* c = static_cast<Count*>(self);
      return ++c->calls == c->stop_at;
    }
  };
  for (size_t n : {size_t{0}, size_t{1000}, size_t{1} << 21}) {
    std::vector<uint64_t> keys(n);
    // Block values with runs of equal ones, positions below them.
    for (size_t i = 0; i < n; ++i) keys[i] = (rng() % (n / 3 + 1)) << 40 | i;
    std::vector<uint64_t> want = keys;
    std::sort(want.begin(), want.end());
    std::vector<uint64_t> got = keys;
    Count c;
    sort_keys(got.data(), n, &Count::poll, &c);
    EXPECT_EQ(got, want);
    // At least one poll for each 65,536 keys of each pass over them.
    EXPECT_GE(c.calls, static_cast<int64_t>(2 * n >> 16)) << n;
    if (n < (size_t{1} << 20)) continue;
    for (int64_t stop : {int64_t{1}, c.calls / 2, c.calls}) {
      got = keys;
      Count s;
      s.stop_at = stop;
      EXPECT_THROW(sort_keys(got.data(), n, &Count::poll, &s), ArchiveError);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << "stopped at poll " << stop;
    }
  }
}

// Crafted counters at their ends: a change is refused, never numbered 0.
TEST(Archive, CountersNeverWrap) {
  std::mt19937_64 rng(9);
  Members m(20, rng);
  for (int which = 0; which < 2; ++which) {
    TempDir d;
    archive_holding(d.path, {&m});
    const std::vector<std::string> manifests = files_named(d.path, "MANIFEST-");
    const std::vector<unsigned char> b = slurp(d.path + "/" + manifests.back());
    Manifest crafted = decode_manifest(b.data(), b.size(), "manifest");
    if (which == 0)
      crafted.next_id = UINT64_MAX;
    else
      crafted.generation = UINT64_MAX - 1;
    for (const std::string& n : manifests) remove_file(posix_env(), d.path + "/" + n);
    spit(d.path + "/" + manifest_name(crafted.generation), encode_manifest(crafted));
    auto a = Archive::open(d.path, false, true, 0);
    const std::vector<std::string> files = list_dir(posix_env(), d.path);
    try {
      a->add(m, Poll{}, Present::kAdd);
      ADD_FAILURE() << "an add past the counters' end";
    } catch (const ArchiveError& e) {
      EXPECT_EQ(e.kind, ErrorKind::kDamaged) << e.message;
      EXPECT_NE(e.message.find("used up"), std::string::npos) << e.message;
    }
    EXPECT_NE(access((d.path + "/" + segment_name(0)).c_str(), F_OK), 0);
    EXPECT_NE(access((d.path + "/" + manifest_name(0)).c_str(), F_OK), 0);
    EXPECT_EQ(list_dir(posix_env(), d.path).size(), files.size());
    EXPECT_EQ(Archive::open(d.path, false, false, 0)->positions(), 20);
  }
}

// Searches over an archive of several segments with removed members equal
// search.h's over the live members packed in one set: the same pairs,
// neighbours and labels, values to the bit, by every method and thread
// count, whatever the dct values' distribution.
void archive_equals_set(Codes kind) {
  TempDir d;
  std::mt19937_64 rng(6);
  std::vector<Members> parts;
  parts.emplace_back(300, rng, 0, kind);
  parts.emplace_back(100, rng, 300, kind);
  parts.emplace_back(40, rng, 400, kind);
  parts.emplace_back(5, rng, 440, kind);
  auto a = Archive::open(d.path, true, true, 0);
  for (const Members& m : parts) a->add(m, Poll{});
  ASSERT_GE(a->segment_count(), 2);
  std::vector<const Members*> ptrs;
  for (const Members& m : parts) ptrs.push_back(&m);
  Packed all(ptrs);
  Members queries(30, rng, 0, kind);
  Packed q({&queries});
  // Planted copies of archive members among the queries.
  for (int k = 0; k < 15; ++k) std::memcpy(q.dct.data() + 8 * k, all.dct.data() + 8 * (k * 29), 8);

  struct Case {
    double dct, mw, rd, hs;
  };
  const Case cases[] = {{8, -1, -1, -1},   {0, -1, -1, -1},   {12, 0.3, -1, -1}, {30, -1, -1, -1},
                        {-1, 0.2, -1, -1}, {6, -1, 0.5, 900}, {64, -1, -1, -1}};
  for (int removed = 0; removed < 2; ++removed) {
    std::vector<bool> keep(static_cast<size_t>(all.set.n), true);
    if (removed) {
      std::vector<int64_t> gone;
      for (int64_t p = 3; p < all.set.n; p += 17) gone.push_back(p);
      a->remove(gone);
      for (int64_t p : gone) keep[static_cast<size_t>(p)] = false;
    }
    // The live members in one set, and their archive positions.
    Packed live(ptrs, &keep);
    std::vector<int32_t> pos;
    for (int64_t p = 0; p < all.set.n; ++p)
      if (keep[static_cast<size_t>(p)]) pos.push_back(static_cast<int32_t>(p));
    const SegmentsView segments(*a);
    const search::View& arch = segments.view();
    const search::View qs(q.set);
    for (const Case& c : cases) {
      search::Limits l;
      const double v[4] = {c.dct, c.mw, c.rd, c.hs};
      for (int m = 0; m < 4; ++m)
        if (v[m] >= 0) l.set(m, v[m]);
      for (int self = 0; self < 2; ++self) {
        search::JoinSpec ref;
        ref.x = self ? &live.set : &q.set;
        ref.y = self ? nullptr : &live.set;
        ref.row_to = ref.x->n;
        ref.limits = l;
        ref.keep_values = true;
        search::JoinResult want;
        ASSERT_EQ(search::join(ref, search::Poller{}, want), search::Status::kDone);
        for (auto method : {search::Method::kAuto, search::Method::kIndex, search::Method::kScan}) {
          if (method == search::Method::kIndex && !l.has[kDct]) continue;
          for (int threads : {1, 3}) {
            search::JoinSpec s;
            s.xs = self ? &arch : &qs;
            s.ys = self ? nullptr : &arch;
            s.row_to = s.xs->size();
            s.limits = l;
            s.method = method;
            s.threads = threads;
            s.keep_values = threads == 3;
            search::JoinResult got;
            ASSERT_EQ(search::join(s, search::Poller{}, got), search::Status::kDone);
            for (int m = 0; m < 4 && s.keep_values; ++m) {
              ASSERT_EQ(got.values[m].size(), want.values[m].size());
              for (size_t p = 0; p < got.values[m].size(); ++p)
                ASSERT_TRUE(same_bits(got.values[m][p], want.values[m][p]));
            }
            ASSERT_EQ(got.pairs.size(), want.pairs.size()) << c.dct << " self " << self;
            for (size_t p = 0; p < got.pairs.size(); ++p) {
              const int32_t wi = self ? pos[static_cast<size_t>(want.pairs[p].i)] : want.pairs[p].i;
              ASSERT_EQ(got.pairs[p].i, wi);
              ASSERT_EQ(got.pairs[p].j, pos[static_cast<size_t>(want.pairs[p].j)]);
            }
            if (!self && !got.pairs.empty()) {
              std::vector<int32_t> gi, gj;
              for (auto& p : got.pairs) {
                gi.push_back(p.i);
                gj.push_back(p.j);
              }
              for (int m = 0; m < 4; ++m) {
                std::vector<double> out(gi.size());
                search::pair_values(qs, &arch, gi.data(), gj.data(), 0,
                                    static_cast<int64_t>(gi.size()), m, out.data(), threads,
                                    search::Poller{});
                for (size_t p = 0; p < gi.size(); ++p)
                  ASSERT_TRUE(same_bits(out[p], search::measure_value(m, q.set, want.pairs[p].i,
                                                                      live.set, want.pairs[p].j)));
              }
            }
          }
        }
      }
    }
    for (int by = 0; by < 4; ++by) {
      for (int64_t k : {int64_t{3}, int64_t{500}}) {
        for (int self = 0; self < 2; ++self) {
          search::KnnSpec ref;
          ref.x = self ? &live.set : &q.set;
          ref.y = self ? nullptr : &live.set;
          ref.row_to = ref.x->n;
          ref.k = k;
          ref.by = by;
          const int64_t w = search::knn_width(ref);
          std::vector<int32_t> wj(static_cast<size_t>(ref.row_to * w));
          std::vector<double> wv(wj.size());
          search::knn(ref, search::Poller{}, wj.data(), wv.data());
          for (auto method :
               {search::Method::kAuto, search::Method::kIndex, search::Method::kScan}) {
            if (method == search::Method::kIndex && by != kDct) continue;
            search::KnnSpec s;
            s.xs = self ? &arch : &qs;
            s.ys = self ? nullptr : &arch;
            s.row_to = s.xs->size();
            s.k = k;
            s.by = by;
            s.method = method;
            s.threads = 2;
            KnnResult got;
            ASSERT_EQ(knn(s, search::Poller{}, got), search::Status::kDone);
            ASSERT_EQ(got.j.size(), wj.size()) << "by " << by << " k " << k;
            for (size_t t = 0; t < wj.size(); ++t) {
              const int64_t row = static_cast<int64_t>(t) / w;
              ASSERT_EQ(got.i[t], self ? pos[static_cast<size_t>(row)] : row);
              ASSERT_EQ(got.j[t], pos[static_cast<size_t>(wj[t])])
                  << "by " << by << " k " << k << " t " << t;
              ASSERT_TRUE(same_bits(got.value[t], wv[t]));
            }
          }
        }
      }
    }
    // Components: the labels of the live members, by position.
    search::JoinSpec ref;
    ref.x = &live.set;
    ref.row_to = live.set.n;
    ref.limits.set(kDct, 10);
    std::vector<int32_t> want;
    search::components(ref, search::Poller{}, want);
    search::JoinSpec s;
    s.xs = &arch;
    s.row_to = arch.size();
    s.limits = ref.limits;
    s.threads = 3;
    std::vector<int32_t> got;
    search::components(s, search::Poller{}, got);
    for (size_t k = 0; k < pos.size(); ++k)
      ASSERT_EQ(got[static_cast<size_t>(pos[k])], pos[static_cast<size_t>(want[k])]);
  }
}

TEST(ArchiveSearch, EqualsOneSet) {
  const std::pair<Codes, const char*> kinds[] = {
      {Codes::kGroups, "groups"},       {Codes::kUniform, "uniform"},
      {Codes::kBiased16, "biased 16"},  {Codes::kBiased32, "biased 32"},
      {Codes::kClustered, "clustered"}, {Codes::kCopies, "copies"}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.second);
    archive_equals_set(k.first);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
