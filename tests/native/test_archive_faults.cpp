// The archive under a failing and a crashing file layer (fault_env.h): for
// an add, an add that merges, a removal, a compaction and the creation of
// an archive, every operation of the file layer is made to fail (EIO,
// ENOSPC) or to be the moment of a crash, in turn. After each:
//   - the archive opens as it was before the change or after it, and
//     verifies; a change reported done is on disk, crash or not;
//   - after a failure, the open handle either holds the disk's state or
//     refuses to write again (and then changes nothing);
//   - no file the change published is left that no manifest names.
// The sample of operations below runs in make test; FERROLUNE_FAULTS=all
// (make faults) runs every one and prints the figures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/archive/archive.h"
#include "core/file_io.h"
#include "fault_env.h"

namespace {

using namespace ferrolune;
using namespace ferrolune::archive;
using test_env::FaultEnv;

// n members numbered from `first`: a name each, every third code repeated.
struct Numbered : MemberSource {
  int64_t n, first;
  std::vector<std::string> names;
  std::vector<unsigned char> fill;
  Numbered(int64_t count, int64_t from) : n(count), first(from), fill(12) {
    for (int64_t i = 0; i < n; ++i) names.push_back("m" + std::to_string(first + i));
  }
  int64_t size() const override { return n; }
  uint64_t dct(int64_t i) const override {
    return static_cast<uint64_t>((first + i) / 3) * 0x9E3779B97F4A7C15ull;
  }
  void bytes(int c, int64_t i, const unsigned char** p, int* len) const override {
    *p = fill.data();
    *len = 4 + c + static_cast<int>((first + i) % 5);
  }
  bool name(int64_t i, const char** p, int* len) const override {
    *p = names[static_cast<size_t>(i)].data();
    *len = static_cast<int>(names[static_cast<size_t>(i)].size());
    return true;
  }
};

// What a reader sees: each position's name and code, removed or not.
struct State {
  bool exists = false;
  std::vector<std::string> members;
  bool operator==(const State& o) const { return exists == o.exists && members == o.members; }
  bool operator!=(const State& o) const { return !(*this == o); }
};

State state_of(const Archive& a) {
  State s;
  s.exists = true;
  for (int k = 0; k < a.segment_count(); ++k) {
    const Segment& seg = a.segment(k);
    for (int64_t i = 0; i < seg.size(); ++i) {
      const char* p;
      int len;
      std::string m = seg.name(i, &p, &len) ? std::string(p, static_cast<size_t>(len)) : "-";
      m += ":" + std::to_string(seg.set().dct_value(i));
      if (a.is_removed(a.start(k) + i)) m += ":removed";
      s.members.push_back(m);
    }
  }
  return s;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  char buf[256];
  while (f && std::fgets(buf, sizeof buf, f)) out += buf;
  if (f) pclose(f);
  return out;
}

struct Scratch {
  std::string path;
  Scratch() {
    char buf[] = "/tmp/ferrolune-faults-XXXXXX";
    path = mkdtemp(buf);
  }
  ~Scratch() { run("rm -rf '" + path + "'"); }
};

struct Figures {
  int64_t failed = 0, crashes = 0, states = 0;
};
Figures figures;

bool every_operation() {
  const char* v = std::getenv("FERROLUNE_FAULTS");
  return v != nullptr && std::strcmp(v, "all") == 0;
}

// The operations swept: all of them, or a spread of them (the first and
// last few, and every seventh).
std::vector<int64_t> sample(int64_t total) {
  std::vector<int64_t> out;
  for (int64_t n = 1; n <= total; ++n)
    if (every_operation() || n <= 3 || n > total - 3 || n % 7 == 0) out.push_back(n);
  return out;
}

// Files of the archive that are neither LOCK, a manifest, nor named by a
// manifest on disk, nor (unless `temporaries`) a writer's temporary file;
// of the segment and removal files, those numbered from `first_id` on.
std::vector<std::string> unnamed_files(const std::string& dir, bool temporaries,
                                       uint64_t first_id) {
  std::vector<std::string> names, named, out;
  if (!is_dir(posix_env(), dir)) return out;
  names = list_dir(posix_env(), dir);
  for (const std::string& n : names) {
    if (n.rfind("MANIFEST-", 0) != 0) continue;
    std::vector<unsigned char> b;
    if (!read_small_file(posix_env(), dir + "/" + n, b, 1 << 20)) continue;
    try {
      const Manifest m = decode_manifest(b.data(), b.size(), n);
      for (const SegmentRef& r : m.segments) {
        named.push_back(segment_name(r.id));
        named.push_back(names_name(r.id));
        if (r.del_id != 0) named.push_back(removal_name(r.del_id));
      }
    } catch (const ArchiveError&) {
    }
  }
  for (const std::string& n : names) {
    if (n == "LOCK" || n.rfind("MANIFEST-", 0) == 0) continue;
    if (!temporaries && n.rfind("tmp-", 0) == 0) continue;
    const bool data = n.rfind("seg-", 0) == 0 || n.rfind("del-", 0) == 0 || n.rfind("nam-", 0) == 0;
    if (data && n.size() >= 20 && std::stoull(n.substr(4, 16), nullptr, 16) < first_id) continue;
    if (std::find(named.begin(), named.end(), n) == named.end()) out.push_back(n);
  }
  return out;
}

// The archive on disk now, read by a fresh reader (or a fresh writer, which
// first cleans up after a dead one): its state, with what verify() says.
State on_disk(const std::string& dir, bool writer, std::vector<std::string>* problems) {
  try {
    auto a = Archive::open(dir, false, writer, 0);
    *problems = a->verify();
    return state_of(*a);
  } catch (const ArchiveError& e) {
    if (e.kind == ErrorKind::kMissing) return State();  // no archive
    problems->push_back(e.message);
    return State();
  }
}

struct Change {
  const char* name;
  // Builds the state before the change in dir (through the real layer).
  std::function<void(const std::string& dir)> setup;
  // The change, on an open writer.
  std::function<void(Archive& a)> apply;
  bool creates = false;  // the change opens (creates) the archive itself
};

void copy_dir(const std::string& from, const std::string& to) {
  run("rm -rf '" + to + "' && cp -a '" + from + "' '" + to + "' 2>&1");
}

// One change under every (or a sample of every) fault.
void sweep(const Change& c) {
  Scratch s;
  const std::string base = s.path + "/base", dir = s.path + "/a", kept = s.path + "/kept";
  ::mkdir(kept.c_str(), 0755);
  if (!c.creates) c.setup(base);
  std::vector<std::string> problems;
  const State before = c.creates ? State() : on_disk(base, false, &problems);
  ASSERT_TRUE(problems.empty());
  const uint64_t first_id =
      c.creates ? 0 : Archive::open(base, false, false, 0)->manifest().next_id;
  FaultEnv env(kept);

  auto open_and_apply = [&](std::unique_ptr<Archive>* h) {
    if (c.creates) {
      *h = Archive::open(dir, true, true, 0, env);
    } else {
      *h = Archive::open(dir, false, true, 0, env);
    }
    c.apply(**h);
  };

  // The count, and the state after.
  copy_dir(base, dir);
  if (c.creates) run("rm -rf '" + dir + "'");
  std::unique_ptr<Archive> h;
  if (!c.creates) h = Archive::open(dir, false, true, 0, env);
  env.arm(FaultEnv::Mode::kCount);
  if (c.creates)
    open_and_apply(&h);
  else
    c.apply(*h);
  const int64_t total = env.ops();
  const State after = state_of(*h);
  h.reset();
  ASSERT_GT(total, 3);
  ASSERT_NE(before, after);
  // A created archive may be left empty by a change that failed after it.
  auto allowed = [&](const State& now) {
    return now == before || now == after || (c.creates && now.exists && now.members.empty());
  };

  for (int64_t n : sample(total + 1)) {
    // A failure at operation n (EIO; ENOSPC, a write then cut short).
    for (int error : {EIO, ENOSPC}) {
      if (n > total) break;
      SCOPED_TRACE(std::string(c.name) + ": operation " + std::to_string(n) + " fails with " +
                   std::strerror(error));
      copy_dir(base, dir);
      if (c.creates) run("rm -rf '" + dir + "'");
      bool threw = false;
      h.reset();
      try {
        if (!c.creates) h = Archive::open(dir, false, true, 0, env);
        env.arm(FaultEnv::Mode::kFail, n, error);
        if (c.creates)
          open_and_apply(&h);
        else
          c.apply(*h);
      } catch (const ArchiveError& e) {
        threw = true;
        EXPECT_TRUE(e.kind == ErrorKind::kIo || e.kind == ErrorKind::kMissing) << e.message;
      }
      EXPECT_TRUE(env.fired());
      env.arm(FaultEnv::Mode::kCount);
      ++figures.failed;
      problems.clear();
      const State now = on_disk(dir, false, &problems);
      ++figures.states;
      EXPECT_TRUE(problems.empty()) << problems.front();
      EXPECT_TRUE(allowed(now));
      if (!threw) {
        EXPECT_EQ(now, after) << "a change reported done is not on disk";
      }
      // Nothing the failed change published is left unnamed.
      EXPECT_EQ(unnamed_files(dir, false, first_id), std::vector<std::string>());
      if (h != nullptr) {
        // The handle matches the disk, or refuses to write again.
        const State held = state_of(*h);
        bool refused = false;
        try {
          h->add(Numbered(5, 9000), Poll{});
        } catch (const ArchiveError&) {
          refused = true;
        }
        const State later = on_disk(dir, false, &problems);
        ++figures.states;
        if (held != now) {
          EXPECT_TRUE(refused) << "a handle unlike the disk wrote";
        }
        if (refused) {
          EXPECT_EQ(later, now);
        } else {
          EXPECT_EQ(later, state_of(*h));
        }
        h.reset();
      }
      EXPECT_EQ(unnamed_files(dir, false, first_id), std::vector<std::string>());
    }
    // A crash at operation n (n = total + 1: just after the change
    // returned), every byte and entry not flushed then dropped.
    SCOPED_TRACE(std::string(c.name) + ": crash at operation " + std::to_string(n));
    copy_dir(base, dir);
    if (c.creates) run("rm -rf '" + dir + "'");
    bool done = false;
    h.reset();
    try {
      if (!c.creates) h = Archive::open(dir, false, true, 0, env);
      env.arm(FaultEnv::Mode::kCrash, n);
      if (c.creates)
        open_and_apply(&h);
      else
        c.apply(*h);
      done = true;
    } catch (const ArchiveError&) {
    }
    h.reset();
    if (n > total) {
      EXPECT_TRUE(done);
    }
    env.drop_unsynced();
    ++figures.crashes;
    problems.clear();
    const State now = on_disk(dir, true, &problems);
    ++figures.states;
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_TRUE(allowed(now));
    if (done) {
      EXPECT_EQ(now, after) << "a change reported done was lost in a crash";
    }
    if (now.exists) {
      EXPECT_EQ(unnamed_files(dir, true, 0), std::vector<std::string>());
    }
  }
}

void with_segment(const std::string& dir, int64_t n) {
  Archive::open(dir, true, true, 0)->add(Numbered(n, 0), Poll{});
}

TEST(ArchiveFaults, Add) {
  sweep({"add", [](const std::string& d) { with_segment(d, 64); },
         [](Archive& a) { a.add(Numbered(10, 100), Poll{}); }});
}

TEST(ArchiveFaults, AddThatMerges) {
  // 40 after 64 merge into one segment; a removal before is carried over.
  sweep({"merge",
         [](const std::string& d) {
           with_segment(d, 64);
           Archive::open(d, false, true, 0)->remove({3, 60});
         },
         [](Archive& a) { a.add(Numbered(40, 100), Poll{}); }});
}

TEST(ArchiveFaults, Remove) {
  sweep({"remove",
         [](const std::string& d) {
           with_segment(d, 64);
           Archive::open(d, false, true, 0)->add(Numbered(8, 100), Poll{});
         },
         [](Archive& a) {
           a.remove({1, 5, 66});
         }});
}

TEST(ArchiveFaults, Compact) {
  sweep({"compact",
         [](const std::string& d) {
           with_segment(d, 64);
           auto a = Archive::open(d, false, true, 0);
           a->add(Numbered(8, 100), Poll{});
           a->remove({2, 65});
         },
         [](Archive& a) { a.compact(Poll{}); }});
}

TEST(ArchiveFaults, CreateAndAdd) {
  Change c{"create", nullptr, [](Archive& a) { a.add(Numbered(20, 0), Poll{}); }, true};
  sweep(c);
}

// A file replaced whole (write_signatures() and the other writers): after
// commit() it survives a crash; before, the old file is whole.
TEST(ArchiveFaults, AtomicFileSurvivesACrash) {
  Scratch s;
  const std::string kept = s.path + "/kept", path = s.path + "/out.txt";
  ::mkdir(kept.c_str(), 0755);
  FaultEnv env(kept);
  {
    AtomicFile f(path, env);
    f.write("old\n", 4);
    f.commit();
  }
  env.drop_unsynced();
  EXPECT_EQ(run("cat '" + path + "'"), "old\n");
  for (int64_t n = 1;; ++n) {
    env.arm(FaultEnv::Mode::kCrash, n);
    bool done = false;
    try {
      AtomicFile f(path, env);
      f.write("new\n", 4);
      f.commit();
      done = true;
    } catch (const FileError&) {
    }
    env.drop_unsynced();
    ++figures.crashes;
    EXPECT_EQ(run("cat '" + path + "'"), done ? "new\n" : "old\n") << "crash at " << n;
    EXPECT_EQ(run("ls -A '" + s.path + "'"), "kept\nout.txt\n");
    if (done) break;
    if (n > 50) FAIL() << "no end";
    // Back to the old file for the next crash.
  }
}

class Report : public ::testing::Environment {
 public:
  void TearDown() override {
    if (figures.failed + figures.crashes > 0)
      std::printf(
          "archive faults: %lld operations failed, %lld crashes simulated, %lld states "
          "checked\n",
          static_cast<long long>(figures.failed), static_cast<long long>(figures.crashes),
          static_cast<long long>(figures.states));
  }
};
const auto* const report = ::testing::AddGlobalTestEnvironment(new Report);

}  // namespace
