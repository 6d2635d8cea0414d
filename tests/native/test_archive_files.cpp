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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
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

// Runs f in a child process: its exit code, or 128 + the signal that ended
// it, or -1 when it had not ended after `limit` (a hang; it is killed).
int in_child(const std::function<int()>& f, int limit_seconds = 60) {
  const pid_t pid = fork();
  if (pid == 0) _exit(f());
  int status = 0;
  for (int waited = 0; waited < limit_seconds * 20; ++waited) {
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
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

// The archive of format version 1 in the R tests' fixtures
// (data-raw/archive-v1.R), read on this machine: the members of its table
// (names and dct hashes), positions 5, 50 and 95 removed, every checksum
// right, and the same pairs from the index and the scan as from all pairs.
TEST(ArchiveFormat, VersionOneReadsAsWritten) {
  const std::string here = parent_dir(__FILE__);
  const std::string fixtures = here + "/../testthat/fixtures";
  auto a = Archive::open(fixtures + "/archive-v1", false, false, 0);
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
