// The archive's files as another process or the system may leave them: a
// lock file that is a symbolic link, a FIFO where a segment should be, a
// file size limit (ulimit -f). Each is refused with an error, never a hang,
// an overwritten file elsewhere or a killed process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/archive/archive.h"
#include "core/archive/archive_search.h"
#include "core/file_io.h"

namespace {

using namespace ferrolune;
using namespace ferrolune::archive;

struct Few : MemberSource {
  int64_t n;
  std::vector<unsigned char> fill = std::vector<unsigned char>(64, 7);
  explicit Few(int64_t count) : n(count) {}
  int64_t size() const override { return n; }
  uint64_t dct(int64_t i) const override {
    return static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull;
  }
  void bytes(int, int64_t, const unsigned char** p, int* len) const override {
    *p = fill.data();
    *len = static_cast<int>(fill.size());
  }
  bool name(int64_t, const char**, int*) const override { return false; }
};

struct Dir {
  std::string path;
  Dir() {
    char buf[] = "/tmp/ferrolune-files-XXXXXX";
    path = mkdtemp(buf);
  }
  ~Dir() {
    if (std::system(("rm -rf '" + path + "'").c_str()) != 0) std::abort();
  }
};

std::string contents(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Whether process `pid` is making progress: runnable (on a core or waiting
// for one, however long a loaded machine makes it wait), or its CPU time
// has grown since `*cpu`, which is updated. True where /proc is not there.
bool progressing(pid_t pid, long* cpu) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return true;
  const size_t end = line.rfind(')');
  if (end == std::string::npos) return true;
  std::istringstream fields(line.substr(end + 2));
  std::string state, skip;
  fields >> state;
  for (int k = 0; k < 10; ++k) fields >> skip;  // ppid .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  const bool grew = utime + stime > *cpu;
  *cpu = utime + stime;
  return state == "R" || grew;
}

// Runs f in a child process: its exit code, or 128 + the signal that ended
// it, or -1 when it hung (it is killed): it made no progress (asleep, its
// CPU time still) for `limit_seconds` on end. A child that is only slow on
// a loaded machine is runnable or using CPU, and is waited for.
int in_child(const std::function<int()>& f, int limit_seconds = 60) {
  const pid_t pid = fork();
  if (pid == 0) _exit(f());
  int status = 0;
  long cpu = -1;
  auto still_since = std::chrono::steady_clock::now();
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    const auto now = std::chrono::steady_clock::now();
    if (progressing(pid, &cpu)) still_since = now;
    if (now - still_since > std::chrono::seconds(limit_seconds)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// The hang check itself: a child asleep for good is ended as hung; one
// that is busy, however long, is waited for to its end.
TEST(ArchiveFiles, AChildIsHungOnlyWhenItMakesNoProgress) {
  EXPECT_EQ(in_child(
                [] {
                  pause();
                  return 0;
                },
                1),
            -1);
  EXPECT_EQ(in_child(
                [] {
                  // More CPU time than the limit is long.
                  volatile uint64_t x = 0;
                  const auto start = std::clock();
                  while (std::clock() - start < CLOCKS_PER_SEC * 3 / 2) x = x + 1;
                  return 7;
                },
                1),
            7);
}

TEST(ArchiveFiles, LockThroughASymbolicLinkIsRefusedAndItsTargetKept) {
  Dir d;
  Archive::open(d.path, true, true, 0)->add(Few(3), Poll{});
  const std::string target = d.path + "-precious";
  { std::ofstream(target) << "not the archive's\n"; }
  ::unlink((d.path + "/LOCK").c_str());
  ASSERT_EQ(::symlink(target.c_str(), (d.path + "/LOCK").c_str()), 0);
  try {
    Archive::open(d.path, false, true, 0);
    ADD_FAILURE() << "a writer opened through a linked LOCK";
  } catch (const ArchiveError& e) {
    EXPECT_EQ(e.kind, ErrorKind::kIo);
    EXPECT_NE(e.message.find("symbolic link"), std::string::npos) << e.message;
  }
  EXPECT_EQ(contents(target), "not the archive's\n");
  ::unlink(target.c_str());
  // A LOCK file's text is written over in place, never truncated: what
  // follows the writer's process id stays.
  ::unlink((d.path + "/LOCK").c_str());
  const std::string longer(40, 'x');
  { std::ofstream(d.path + "/LOCK") << longer; }
  Archive::open(d.path, false, true, 0);
  const std::string now = contents(d.path + "/LOCK");
  ASSERT_EQ(now.size(), longer.size());
  EXPECT_EQ(std::atoi(now.c_str()), static_cast<int>(getpid()));
  EXPECT_EQ(now.substr(21), longer.substr(21));
}

TEST(ArchiveFiles, AFifoInPlaceOfAFileIsRefusedWithoutWaiting) {
  Dir d;
  Archive::open(d.path, true, true, 0)->add(Few(3), Poll{});
  std::string seg;
  for (const std::string& n : list_dir(posix_env(), d.path))
    if (n.rfind("seg-", 0) == 0) seg = d.path + "/" + n;
  ASSERT_FALSE(seg.empty());
  ::unlink(seg.c_str());
  ASSERT_EQ(::mkfifo(seg.c_str(), 0644), 0);
  const int rc = in_child([&] {
    try {
      Archive::open(d.path, false, false, 0);
      return 1;
    } catch (const ArchiveError& e) {
      return e.message.find("not a regular file") != std::string::npos ? 0 : 2;
    }
  });
  EXPECT_EQ(rc, 0) << (rc < 0 ? "open_archive hung on a FIFO" : "not refused as it should be");
  // A FIFO as the manifest as well.
  ::unlink(seg.c_str());
  std::string manifest;
  for (const std::string& n : list_dir(posix_env(), d.path))
    if (n.rfind("MANIFEST-", 0) == 0) manifest = d.path + "/" + n;
  ::unlink(manifest.c_str());
  ASSERT_EQ(::mkfifo(manifest.c_str(), 0644), 0);
  EXPECT_EQ(in_child([&] {
              try {
                Archive::open(d.path, false, false, 0);
                return 1;
              } catch (const ArchiveError&) {
                return 0;
              }
            }),
            0);
}

// Under a file size limit (ulimit -f) a write past it fails with EFBIG, an
// error, instead of the SIGXFSZ that would end the process.
TEST(ArchiveFiles, AFileSizeLimitIsAnErrorNotASignal) {
  Dir d;
  const int rc = in_child([&] {
    struct rlimit lim = {64 << 10, 64 << 10};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 3;
    int got = 0;
    try {
      Archive::open(d.path, true, true, 0)->add(Few(5000), Poll{});
    } catch (const ArchiveError& e) {
      if (e.kind == ErrorKind::kIo && e.message.find("File too large") != std::string::npos)
        got |= 1;
    }
    try {
      AtomicFile f(d.path + "/table.csv");
      const std::string line(1000, 'a');
      for (int k = 0; k < 200; ++k) f.write(line.data(), line.size());
      f.commit();
    } catch (const FileError& e) {
      if (std::string(e.what()) == "File too large") got |= 2;
    }
    return got == 3 ? 0 : 10 + got;
  });
  EXPECT_EQ(rc, 0) << (rc == 128 + SIGXFSZ ? "killed by SIGXFSZ" : "not the error expected");
}

// Members named from a list (nullptr: no name).
struct Named : Few {
  std::vector<const char*> names;
  explicit Named(std::vector<const char*> n) : Few(static_cast<int64_t>(n.size())), names(n) {}
  bool name(int64_t i, const char** p, int* len) const override {
    if (names[static_cast<size_t>(i)] == nullptr) return false;
    *p = names[static_cast<size_t>(i)];
    *len = static_cast<int>(std::strlen(*p));
    return true;
  }
};

// An add that refuses names live members have names each of them once,
// whatever the batch repeats, and none that only a removed member had.
TEST(ArchiveFiles, NamesAlreadyPresentAreFoundOnce) {
  Dir d;
  auto a = Archive::open(d.path, true, true, 0);
  a->add(Named({"a", "b", "c", nullptr, "gone"}), Poll{});
  a->remove({4});
  try {
    a->add(Named({"x", "b", nullptr, "b", "gone", "c", "c"}), Poll{}, Present::kRefuse);
    ADD_FAILURE() << "names present were added";
  } catch (const ArchiveError& e) {
    EXPECT_EQ(e.kind, ErrorKind::kPresent);
    EXPECT_NE(e.message.find("\"b\" (position 2), \"c\" (position 3);"), std::string::npos)
        << e.message;
    EXPECT_EQ(e.message.find("gone"), std::string::npos) << e.message;
  }
  EXPECT_EQ(a->add(Named({"gone", "x", nullptr}), Poll{}, Present::kRefuse), 5);
}

// Names held as strings, for batches made at random.
struct Strings : Few {
  std::vector<std::string> names;
  explicit Strings(std::vector<std::string> n) : Few(static_cast<int64_t>(n.size())), names(n) {}
  bool name(int64_t i, const char** p, int* len) const override {
    const std::string& s = names[static_cast<size_t>(i)];
    if (s.empty()) return false;
    *p = s.data();
    *len = static_cast<int>(s.size());
    return true;
  }
};

// What an add with Present::kRefuse says about `batch`: "" when it adds
// it, else the list of names and positions in its message.
std::string refused(Archive& a, const Strings& batch) {
  try {
    a.add(batch, Poll{}, Present::kRefuse);
    return "";
  } catch (const ArchiveError& e) {
    EXPECT_EQ(e.kind, ErrorKind::kPresent) << e.message;
    const size_t from = e.message.find(": ") + 2;
    return e.message.substr(from, e.message.find(';') - from);
  }
}

// The same, from every live member's name read one by one.
std::string refused_by_scan(const Archive& a, const Strings& batch) {
  std::set<std::string> wanted, seen;
  for (const std::string& n : batch.names)
    if (!n.empty()) wanted.insert(n);
  std::string which;
  size_t found = 0;
  for (int64_t p = 0; p < a.positions() && found < 5; ++p) {
    int64_t i;
    const int s = a.locate(p, &i);
    const char* q;
    int len;
    if (a.is_removed(p) || !a.segment(s).name(i, &q, &len)) continue;
    const std::string name(q, static_cast<size_t>(len));
    if (!wanted.count(name) || !seen.insert(name).second) continue;
    which += (which.empty() ? "\"" : ", \"") + name + "\" (position " + std::to_string(p + 1) + ")";
    ++found;
  }
  return found >= 5 ? which + " and maybe more" : which;
}

// The add's check of names through each segment's names file says what a
// reading of every live name says: over segments of several sizes, removed
// members, names repeated in the archive and in a batch, and segments
// whose names file is missing (made again) or damaged (refused, repaired).
TEST(ArchiveFiles, NamesFilesFindWhatReadingEveryNameFinds) {
  Dir d;
  auto a = Archive::open(d.path, true, true, 0);
  Limits few;
  few.merge_floor = 1;  // merges within a quarter of the archive
  a->set_limits(few);
  std::mt19937_64 rng(11);
  auto some_names = [&](size_t n) {
    std::vector<std::string> v;
    for (size_t k = 0; k < n; ++k)
      v.push_back(rng() % 9 == 0 ? std::string() : "n" + std::to_string(rng() % 400));
    return v;
  };
  for (int round = 0; round < 12; ++round) {
    a->add(Strings(some_names(20 + rng() % 60)), Poll{});
    std::vector<int64_t> gone;
    for (int k = 0; k < 5; ++k) gone.push_back(static_cast<int64_t>(rng() % a->positions()));
    a->remove(gone);
    if (round == 5) {
      // A segment written without its names file, as an earlier version did.
      remove_file(posix_env(), d.path + "/" + names_name(a->manifest().segments[0].id));
    }
    for (int probe = 0; probe < 4; ++probe) {
      const Strings batch(probe == 0 ? std::vector<std::string>{"absent-1", "", "absent-2"}
                                     : some_names(1 + rng() % 30));
      const std::string expect = refused_by_scan(*a, batch);
      const int64_t before = a->positions();
      EXPECT_EQ(refused(*a, batch), expect) << "round " << round << " probe " << probe;
      if (!expect.empty()) {
        EXPECT_EQ(a->positions(), before);
      }
    }
  }
  EXPECT_GT(a->segment_count(), 2);
  EXPECT_TRUE(a->verify().empty());
  for (const SegmentRef& r : a->manifest().segments) {
    struct stat st;
    EXPECT_EQ(::stat((d.path + "/" + names_name(r.id)).c_str(), &st), 0) << r.id;
  }
  // A damaged names file: the add refuses the archive naming it, verify()
  // says so, and archive_repair() makes it again from its segment.
  const std::string nam = d.path + "/" + names_name(a->manifest().segments[0].id);
  std::string bytes = contents(nam);
  bytes[bytes.size() - 1] = static_cast<char>(bytes[bytes.size() - 1] ^ 1);
  std::ofstream(nam, std::ios::binary | std::ios::trunc) << bytes;
  try {
    a->add(Strings({"fresh"}), Poll{}, Present::kRefuse);
    ADD_FAILURE() << "added through a damaged names file";
  } catch (const ArchiveError& e) {
    EXPECT_EQ(e.kind, ErrorKind::kDamaged);
    EXPECT_NE(e.message.find(names_name(a->manifest().segments[0].id)), std::string::npos)
        << e.message;
  }
  ASSERT_EQ(a->verify().size(), 1u);
  const std::vector<std::string> fixed = a->repair(Poll{});
  ASSERT_EQ(fixed.size(), 1u);
  EXPECT_NE(fixed[0].find("no member dropped"), std::string::npos) << fixed[0];
  EXPECT_TRUE(a->verify().empty());
  Strings batch(some_names(40));
  EXPECT_EQ(refused(*a, batch), refused_by_scan(*a, batch));
  // A segment without a names file whose names are damaged: refused, not
  // indexed from bad bytes.
  const SegmentRef last = a->manifest().segments.back();
  remove_file(posix_env(), d.path + "/" + names_name(last.id));
  const std::string seg = d.path + "/" + segment_name(last.id);
  const std::string sb = contents(seg);
  uint64_t at = 0;
  for (int b = 0; b < 8; ++b)
    at |= static_cast<uint64_t>(static_cast<unsigned char>(sb[144 + b])) << (8 * b);
  {
    std::fstream f(seg, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(sb[at] ^ 0x20));
  }
  // Opened again: a big-endian machine reads a segment into a copy when it
  // opens it, so only a new open sees bytes changed on the disk.
  a.reset();
  try {
    a = Archive::open(d.path, false, true, 0);
    a->add(Strings({"fresh"}), Poll{}, Present::kRefuse);
    ADD_FAILURE() << "names indexed from damaged bytes";
  } catch (const ArchiveError& e) {
    EXPECT_EQ(e.kind, ErrorKind::kDamaged);
    EXPECT_NE(e.message.find(segment_name(last.id)), std::string::npos) << e.message;
  }
  struct stat st;
  EXPECT_NE(::stat((d.path + "/" + names_name(last.id)).c_str(), &st), 0);
}

// Two names sharing a hash are told apart by the names themselves, on runs
// of equal hashes on both sides, and a few probes of a long table find what
// a comparison of every pair finds.
TEST(ArchiveFiles, NameHashesSharedByOtherNamesAreConfirmed) {
  auto table = [](const std::vector<uint64_t>& h, std::vector<unsigned char>* hb,
                  std::vector<unsigned char>* mb) {
    hb->assign(8 * h.size(), 0);
    mb->assign(4 * h.size(), 0);
    for (size_t k = 0; k < h.size(); ++k) {
      for (int b = 0; b < 8; ++b) (*hb)[8 * k + b] = static_cast<unsigned char>(h[k] >> (8 * b));
      for (int b = 0; b < 4; ++b) (*mb)[4 * k + b] = static_cast<unsigned char>(k >> (8 * b));
    }
  };
  std::vector<unsigned char> hb, mb;
  table({5, 5, 5, 7, 9}, &hb, &mb);
  // Members 1 and 3 are the names of batch members 11 and 12; the rest only
  // share their hashes.
  auto same = [](int64_t m, int64_t b) { return (m == 1 && b == 11) || (m == 3 && b == 12); };
  const std::vector<std::pair<uint64_t, int64_t>> batch = {{5, 10}, {5, 11}, {7, 12}, {8, 13}};
  using Found = std::vector<std::pair<int64_t, int64_t>>;
  EXPECT_EQ(match_names(hb.data(), mb.data(), 5, batch, same, Poll{}), (Found{{1, 11}, {3, 12}}));
  std::mt19937_64 rng(3);
  std::vector<uint64_t> h;
  for (int k = 0; k < 5000; ++k) h.push_back(rng() % 2000);
  std::sort(h.begin(), h.end());
  table(h, &hb, &mb);
  for (size_t probes : {1, 3, 40, 3000}) {
    std::vector<std::pair<uint64_t, int64_t>> b;
    for (size_t k = 0; k < probes; ++k) b.emplace_back(rng() % 2100, static_cast<int64_t>(k));
    std::sort(b.begin(), b.end());
    auto every = [](int64_t m, int64_t x) { return (m + x) % 3 != 0; };
    Found expect;
    for (const auto& q : b)
      for (size_t k = 0; k < h.size(); ++k)
        if (h[k] == q.first && every(static_cast<int64_t>(k), q.second))
          expect.emplace_back(static_cast<int64_t>(k), q.second);
    EXPECT_EQ(match_names(hb.data(), mb.data(), h.size(), b, every, Poll{}), expect) << probes;
  }
}

// An add's merge stays within a quarter of the archive: built by ten equal
// adds, no member is written more than twice, and a merge's or a
// compaction's replaced files go at its commit, unless a reader's lease
// holds the state before.
TEST(ArchiveFiles, MergesStayWithinTheirBudgetAndReplacedFilesGo) {
  Dir d;
  auto a = Archive::open(d.path, true, true, 0);
  Limits tight;
  tight.merge_floor = 1;
  tight.keep_previous_bytes = 0;
  a->set_limits(tight);
  int64_t written = 0;
  for (int day = 0; day < 10; ++day) {
    std::set<uint64_t> had;
    for (const SegmentRef& r : a->manifest().segments) had.insert(r.id);
    a->add(Few(100), Poll{});
    int64_t largest = 0;
    for (const SegmentRef& r : a->manifest().segments) {
      if (!had.count(r.id)) {
        written += static_cast<int64_t>(r.n);
        largest = std::max(largest, static_cast<int64_t>(r.n));
      }
    }
    EXPECT_LE(largest, std::max<int64_t>(100, a->positions() / 4)) << day;
  }
  EXPECT_LE(written, 2 * a->positions());
  auto files = [&] {
    std::vector<std::string> out;
    for (const std::string& n : list_dir(posix_env(), d.path))
      if (n.rfind("lease-", 0) != 0 && n != "LOCK") out.push_back(n);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto named_by = [&](const Manifest& m) {
    std::vector<std::string> out = {manifest_name(m.generation)};
    for (const SegmentRef& r : m.segments) {
      out.push_back(segment_name(r.id));
      out.push_back(names_name(r.id));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const int segments = a->segment_count();
  EXPECT_GT(segments, 2);
  // A reader holds the state before the compaction (one piece: the archive
  // is within the floor's budget): its files stay.
  auto reader = Archive::open(d.path, false, false, 0);
  const Manifest held = reader->manifest();
  tight.merge_floor = Limits().merge_floor;
  a->set_limits(tight);
  a->compact(Poll{});
  EXPECT_EQ(a->segment_count(), 1);
  std::vector<std::string> both = named_by(a->manifest());
  for (const std::string& n : named_by(held)) both.push_back(n);
  std::sort(both.begin(), both.end());
  EXPECT_EQ(files(), both);
  // Once it is gone, the next commit removes them; the compaction's state,
  // which costs nothing beside the new one, stays as the state before.
  reader.reset();
  a->add(Few(10), Poll{});
  both = named_by(a->manifest());
  both.push_back(manifest_name(a->generation() - 1));
  std::sort(both.begin(), both.end());
  EXPECT_EQ(files(), both);
}

// A new file that keeps count of what each call that waits has to wait
// for: bytes written and not yet handed to the disk, or handed and not yet
// waited for, in the range it covers.
struct Paced : WritableFile {
  std::unique_ptr<WritableFile> f;
  struct Run {
    uint64_t lo, hi;
    bool started;
  };
  std::vector<Run> open;  // written, not yet waited for
  uint64_t written = 0, longest_wait = 0, final_wait = 0, writes_after_stop = 0;
  int waits = 0;
  bool stopped = false;
  explicit Paced(const std::string& dir) : WritableFile(dir + "/paced") {
    std::string name;
    f = posix_env().create_temp(dir, "paced-", &name);
  }
  void write_at(uint64_t offset, const void* data, size_t n) override {
    if (stopped) writes_after_stop += n;
    f->write_at(offset, data, n);
    open.push_back(Run{offset, offset + n, false});
    written += n;
  }
  void append(const void*, size_t) override { ADD_FAILURE(); }
  uint64_t wait_for(uint64_t lo, uint64_t hi) {
    uint64_t w = 0;
    std::vector<Run> left;
    for (const Run& r : open) {
      if (r.lo >= lo && r.hi <= hi)
        w += r.hi - r.lo;
      else
        left.push_back(r);
    }
    open = left;
    ++waits;
    return w;
  }
  void sync_range(uint64_t offset, uint64_t n, bool wait) override {
    f->sync_range(offset, n, wait);
    if (wait) {
      longest_wait = std::max(longest_wait, wait_for(offset, offset + n));
    } else {
      for (Run& r : open)
        if (r.lo >= offset && r.hi <= offset + n) r.started = true;
    }
  }
  void sync() override {
    f->sync();
    final_wait = wait_for(0, UINT64_MAX);
  }
  void set_mode(unsigned) override {}
  void close() override { f->close(); }
};

// A segment's write goes to the disk in pieces: no call waits for more
// than a piece and the writer's buffer, the closing fsync for little more,
// the poll is asked after each piece, and once it says stop nothing more
// is written.
TEST(ArchiveFiles, LongWritesWaitInShortStepsAndStopWhenAsked) {
  Dir d;
  const Few members(20000);
  const uint64_t piece = 256 << 10, buffer = 1 << 20;
  struct Asked {
    Paced* file;
    uint64_t stop_at;
    int calls = 0;
    static bool poll(void* p) {
      Asked* a = static_cast<Asked*>(p);
      ++a->calls;
      a->file->stopped = a->file->written >= a->stop_at;
      return a->file->stopped;
    }
  };
  {
    Paced f(d.path);
    Asked asked{&f, UINT64_MAX};
    write_segment(f, members, &Asked::poll, &asked, piece);
    EXPECT_GT(f.written, 5 * buffer);
    EXPECT_LE(f.longest_wait, piece + buffer);
    EXPECT_LE(f.final_wait, 2 * (piece + buffer));
    EXPECT_GE(f.waits, static_cast<int>(f.written / (piece + buffer)) - 1);
  }
  {
    Paced f(d.path);
    Asked asked{&f, 3 * buffer};
    try {
      write_segment(f, members, &Asked::poll, &asked, piece);
      ADD_FAILURE() << "not stopped";
    } catch (const ArchiveError& e) {
      EXPECT_EQ(e.kind, ErrorKind::kInterrupted);
    }
    EXPECT_TRUE(f.stopped);
    EXPECT_EQ(f.writes_after_stop, 0u);
    EXPECT_LT(f.written, 3 * buffer + piece + buffer);
  }
}

// A compaction of an archive larger than the merge budget goes in pieces,
// one commit each, none larger than the budget or the segment it rewrites;
// the members live before are the members after, in order.
TEST(ArchiveFiles, ALargeCompactionGoesInPieces) {
  Dir d;
  auto a = Archive::open(d.path, true, true, 0);
  Limits tight;
  tight.merge_floor = 1;
  tight.keep_previous_bytes = 0;
  a->set_limits(tight);
  std::vector<std::string> names;
  for (int day = 0; day < 4; ++day) {
    std::vector<std::string> batch;
    for (int k = 0; k < 100; ++k) batch.push_back("m" + std::to_string(100 * day + k));
    a->add(Strings(batch), Poll{});
  }
  ASSERT_EQ(a->segment_count(), 4);
  a->remove({3, 50, 250, 251});
  auto live_names = [&] {
    std::vector<std::string> out;
    for (int64_t p = 0; p < a->positions(); ++p) {
      int64_t i;
      const int s = a->locate(p, &i);
      const char* q;
      int len;
      if (!a->is_removed(p) && a->segment(s).name(i, &q, &len))
        out.emplace_back(q, static_cast<size_t>(len));
    }
    return out;
  };
  const std::vector<std::string> before = live_names();
  const uint64_t g = a->generation();
  a->compact(Poll{});
  EXPECT_EQ(a->generation(), g + 2);  // segments 1 and 3, each alone
  EXPECT_EQ(a->segment_count(), 4);
  EXPECT_EQ(a->live(), a->positions());
  EXPECT_EQ(live_names(), before);
  EXPECT_TRUE(a->verify().empty());
  // Within the budget (the default floor): one segment, one commit.
  a->set_limits(Limits());
  a->remove({0});
  a->compact(Poll{});
  EXPECT_EQ(a->segment_count(), 1);
  EXPECT_EQ(a->generation(), g + 4);
  EXPECT_EQ(a->positions(), static_cast<int64_t>(before.size()) - 1);
}

// The long steps of an add besides the writes ask the poll as they go: the
// sort of the batch's name hashes and the check of the segment just
// written, each at least once every 65,536 members' work; a poll that says
// stop ends them.
TEST(ArchiveFiles, SortsAndChecksOfManyMembersAskThePoll) {
  struct Count {
    int calls = 0, stop_at = INT32_MAX;
    static bool poll(void* p) {
      Count* c = static_cast<Count*>(p);
      return ++c->calls >= c->stop_at;
    }
  };
  std::mt19937_64 rng(5);
  std::vector<std::pair<uint64_t, int64_t>> v;
  for (int64_t i = 0; i < (int64_t{1} << 20); ++i) v.emplace_back(rng() >> (i % 3), i);
  std::vector<std::pair<uint64_t, int64_t>> want = v;
  std::sort(want.begin(), want.end());
  Count c;
  sort_by_hash(v, Poll{&Count::poll, &c});
  EXPECT_EQ(v, want);
  EXPECT_GE(c.calls, 3 * 16);  // the two passes over the pairs and the buckets' sorts
  std::vector<std::pair<uint64_t, int64_t>> u = want;
  Count stop;
  stop.stop_at = 3;
  try {
    sort_by_hash(u, Poll{&Count::poll, &stop});
    ADD_FAILURE() << "not stopped";
  } catch (const ArchiveError& e) {
    EXPECT_EQ(e.kind, ErrorKind::kInterrupted);
  }
  Dir d;
  std::string name;
  const int64_t n = 140000;
  std::unique_ptr<WritableFile> f = posix_env().create_temp(d.path, "seg-", &name);
  const uint32_t crc = write_segment(*f, Few(n), nullptr, nullptr);
  f->close();
  Count opened;
  Segment seg(posix_env(), d.path + "/" + name, crc, true, Poll{&Count::poll, &opened});
  EXPECT_EQ(seg.size(), n);
  EXPECT_GE(opened.calls, static_cast<int>(4 * (n / 65536)));
  Count refused;
  refused.stop_at = 2;
  try {
    Segment(posix_env(), d.path + "/" + name, crc, true, Poll{&Count::poll, &refused});
    ADD_FAILURE() << "not stopped";
  } catch (const ArchiveError& e) {
    EXPECT_EQ(e.kind, ErrorKind::kInterrupted);
  }
}

// The archive of format version 1 in the R tests' fixtures
// (data-raw/archive-v1.R), read on this machine: the members of its table
// (names and dct hashes), positions 5, 50 and 95 removed, every checksum
// right, and the same pairs from the index and the scan as from all pairs.
TEST(ArchiveFormat, VersionOneReadsAsWritten) {
  const std::string here = parent_dir(__FILE__);
  const std::string fixtures = here + "/../testthat/fixtures";
  // Read from a copy: a reader leaves its lease in the archive's directory,
  // and the checked-in one is not this test's to write to.
  Dir d;
  ASSERT_EQ(std::system(("cp -R '" + fixtures + "/archive-v1' '" + d.path + "/a'").c_str()), 0);
  auto a = Archive::open(d.path + "/a", false, false, 0);
  EXPECT_TRUE(a->verify().empty());
  ASSERT_EQ(a->positions(), 120);
  EXPECT_EQ(a->live(), 117);
  ASSERT_EQ(a->segment_count(), 2);
  EXPECT_EQ(a->segment(0).size(), 90);
  std::ifstream tsv(fixtures + "/archive-v1.tsv");
  std::string line;
  std::getline(tsv, line);
  std::vector<uint64_t> codes;
  for (int64_t p = 0; std::getline(tsv, line); ++p) {
    std::istringstream fields(line);
    std::string name, dct;
    std::getline(fields, name, '\t');
    std::getline(fields, dct, '\t');
    codes.push_back(std::stoull(dct, nullptr, 16));
    int64_t i;
    const int s = a->locate(p, &i);
    const char* np;
    int len;
    ASSERT_TRUE(a->segment(s).name(i, &np, &len));
    EXPECT_EQ(std::string(np, static_cast<size_t>(len)), name);
    EXPECT_EQ(a->segment(s).set().dct_value(i), codes.back());
    EXPECT_EQ(a->is_removed(p), p == 4 || p == 49 || p == 94) << p;
  }
  ASSERT_EQ(codes.size(), 120u);
  const SegmentsView segments(*a);
  for (int r : {3, 10}) {
    std::vector<std::pair<int32_t, int32_t>> want;
    for (int32_t i = 0; i < 120; ++i)
      for (int32_t j = i + 1; j < 120; ++j)
        if (!a->is_removed(i) && !a->is_removed(j) &&
            __builtin_popcountll(codes[i] ^ codes[j]) <= r)
          want.emplace_back(i, j);
    EXPECT_FALSE(want.empty());
    for (auto method : {search::Method::kIndex, search::Method::kScan}) {
      search::JoinSpec spec;
      spec.xs = &segments.view();
      spec.row_to = spec.xs->size();
      spec.limits.set(kDct, r);
      spec.method = method;
      search::JoinResult got;
      ASSERT_EQ(search::join(spec, search::Poller{}, got), search::Status::kDone);
      std::vector<std::pair<int32_t, int32_t>> pairs;
      for (const auto& p : got.pairs) pairs.emplace_back(p.i, p.j);
      EXPECT_EQ(pairs, want) << "radius " << r;
    }
  }
}

}  // namespace
