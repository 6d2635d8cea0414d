/*
 * Wraps POSIX calls so that a failure becomes an exception carrying the path and the system's
 * reason. A durable write goes through create_temp(), write_all_at(), sync_file() and publish() in
 * that order: the bytes reach the disk before the name points at them, and the directory is
 * flushed last so that the rename itself lasts. WriterLock keeps writers apart through a lock on
 * an open descriptor, held for the object's lifetime.
 */
#include "core/archive/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

namespace ferrolune {
namespace archive {

namespace {

[[noreturn]] void io_error(const std::string& doing, const std::string& what, int e) {
  throw ArchiveError(ErrorKind::kIo, doing + " " + what + ": " + std::strerror(e));
}

}  // namespace

// pwrite() may take fewer bytes than asked, so the loop goes on from where it stopped. The offset
// is explicit and the descriptor's own position does not move.
void write_all_at(int fd, const void* data, size_t n, uint64_t offset, const std::string& what) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      io_error("cannot write", what, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
}

void sync_file(int fd, const std::string& what) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) io_error("cannot flush", what, errno);
  }
}

void sync_dir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) io_error("cannot open the directory", dir, errno);
  int rc;
  while ((rc = fsync(fd)) != 0 && errno == EINTR) {
  }
  // Kept before close(), which may set errno itself.
  const int e = errno;
  ::close(fd);
  // Some file systems cannot flush a directory (EINVAL); their renames are
  // as durable as they get.
  if (rc != 0 && e != EINVAL) io_error("cannot flush the directory", dir, e);
}

bool read_small_file(const std::string& path, std::vector<unsigned char>& out, uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    io_error("cannot open", path, errno);
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    io_error("cannot read", path, e);
  }
  // Tested before the buffer is sized, so a huge file costs no allocation.
  if (static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    throw ArchiveError(ErrorKind::kDamaged, path + " is damaged: larger than any such file");
  }
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::read(fd, out.data() + got, out.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // A read of 0 bytes here means the file became shorter after fstat(); errno says nothing
      // then, so EIO stands in for it.
      const int e = r < 0 ? errno : EIO;
      ::close(fd);
      io_error("cannot read", path, e);
    }
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return true;
}

int create_temp(const std::string& dir, std::string* name) {
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  // O_EXCL makes the open fail on a name already taken; only that failure is worth another name,
  // and after 100 of them the call gives up.
  for (int attempt = 0; attempt < 100; ++attempt) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "tmp-%d-%llx-%x", static_cast<int>(getpid()),
                  static_cast<unsigned long long>(counter.fetch_add(1)), rd());
    const std::string path = dir + "/" + buf;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      *name = buf;
      return fd;
    }
    if (errno != EEXIST) io_error("cannot create a file in", dir, errno);
  }
  io_error("cannot create a file in", dir, EEXIST);
}

void publish(const std::string& dir, const std::string& from, const std::string& to) {
  if (std::rename((dir + "/" + from).c_str(), (dir + "/" + to).c_str()) != 0)
    io_error("cannot rename a file in", dir, errno);
  sync_dir(dir);
}

void write_file_atomic(const std::string& dir, const std::string& name, const void* data,
                       size_t n) {
  std::string tmp;
  const int fd = create_temp(dir, &tmp);
  try {
    write_all_at(fd, data, n, 0, dir + "/" + tmp);
    // Must come before publish(): renamed first, the name could point at missing or partial
    // contents after a crash.
    sync_file(fd, dir + "/" + tmp);
  } catch (...) {
    ::close(fd);
    remove_file(dir + "/" + tmp);
    throw;
  }
  ::close(fd);
  publish(dir, tmp, name);
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) throw ArchiveError(ErrorKind::kMissing, "there is no archive at " + dir);
    io_error("cannot list", dir, errno);
  }
  while (struct dirent* e = readdir(d)) {
    // Skips "." and "..", and with them every other name that begins with a dot.
    if (e->d_name[0] == '.') continue;
    out.emplace_back(e->d_name);
  }
  closedir(d);
  return out;
}

// Follows symbolic links, and any failure of stat() counts as absent, not only ENOENT.
bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void make_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    io_error("cannot create the directory", path, errno);
}

void remove_file(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) io_error("cannot remove", path, errno);
}

WriterLock::WriterLock(const std::string& dir, double wait_seconds) {
  const std::string path = dir + "/LOCK";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) io_error("cannot open", path, errno);
  // A steady clock, so setting the system time does not stretch or cut the wait. The lock is tried
  // before the deadline is looked at: with a wait of 0 it is tried once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_seconds);
  while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      const int e = errno;
      ::close(fd_);
      io_error("cannot lock", path, e);
    }
    if (std::chrono::steady_clock::now() >= until) {
      char holder[32] = {0};
      // One byte is held back for the terminating zero. An empty or unreadable file leaves
      // `holder` empty, and the message then names no process.
      const ssize_t r = pread(fd_, holder, sizeof holder - 1, 0);
      if (r > 0) holder[r] = 0;
      ::close(fd_);
      fd_ = -1;
      std::string who = holder[0] ? std::string(" (process ") + holder + ")" : std::string();
      char waited[64];
      std::snprintf(waited, sizeof waited, "%g", wait_seconds);
      throw ArchiveError(ErrorKind::kLocked,
                         "the archive " + dir + " is open for writing by another writer" + who +
                             "; waited " + waited +
                             " s (`wait`): one writer at a time, readers are never blocked");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  char pid[32];
  const int len = std::snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
  // The number serves only the message of a writer that waits; the lock is the flock() itself. A
  // failure to write it is therefore ignored, and a number left by an earlier holder locks
  // nothing.
  if (ftruncate(fd_, 0) == 0) {
    (void)!pwrite(fd_, pid, static_cast<size_t>(len), 0);
  }
}

WriterLock::~WriterLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

}  // namespace archive
}  // namespace ferrolune
