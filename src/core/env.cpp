/*
 * Implements the Env file interface with POSIX calls: temporary files, whole-file reads, read-only
 * mappings, renames, directory flushes and a lock file. One stateless PosixEnv hands out writable
 * files, mappings and locks, and these objects own their descriptor or mapped range and give it up
 * on destruction. Failures become an EnvError carrying the errno, the action and the path, while a
 * few expected outcomes (an absent file, a lock held elsewhere) come back as return values. For a
 * durable replacement a caller goes through create_temp, writes, sync, close, rename and then
 * sync_dir on the directory, because nothing here flushes by itself.
 */
#include "core/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace ferrolune {

namespace {

// Builds for example "cannot open /a/b: No such file or directory". A given reason replaces the
// system's text, which is how code 0, where no system call failed, still gets a meaningful
// message.
std::string message(int code, const std::string& doing, const std::string& path,
                    const std::string& reason) {
  return doing + " " + path + ": " + (reason.empty() ? std::strerror(code) : reason);
}

// The default code is the errno at the time of the call. Where a close() comes between the failed
// call and this one, the callers save errno first and pass it in, since close() may overwrite it.
[[noreturn]] void fail(const std::string& doing, const std::string& path, int code = errno) {
  throw EnvError(code, doing, path);
}

// A write past the file size limit (ulimit -f) raises SIGXFSZ, which ends
// the process unless handled. With the signal blocked for this thread
// while it writes, the write fails with EFBIG instead, and the signal the
// kernel left pending for the thread is taken before it is unblocked.
class NoFileSizeSignal {
 public:
  NoFileSizeSignal() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGXFSZ);
    blocked_ = pthread_sigmask(SIG_BLOCK, &set_, &old_) == 0;
  }
  ~NoFileSizeSignal() {
    if (!blocked_) return;
    sigset_t pending;
    // The pending signal is taken only if the caller had it unblocked. If the caller's own mask
    // already held it back, it stays pending, as it would have without this guard.
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1 &&
        sigismember(&old_, SIGXFSZ) == 0) {
      // The zero timeout makes sigtimedwait poll, so the destructor cannot hang when there is
      // nothing left to take.
      const struct timespec zero = {0, 0};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoFileSizeSignal(const NoFileSizeSignal&) = delete;
  NoFileSizeSignal& operator=(const NoFileSizeSignal&) = delete;

 private:
  sigset_t set_, old_;
  bool blocked_ = false;
};

class PosixFile : public WritableFile {
 public:
  PosixFile(int fd, std::string path) : WritableFile(std::move(path)), fd_(fd) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void write_at(uint64_t offset, const void* data, size_t n) override {
    const char* p = static_cast<const char*>(data);
    // Lives until the function is left. On a failure EnvError is built with the errno before this
    // destructor makes its own signal calls, so the reported code is the write's.
    const NoFileSizeSignal quiet;
    while (n > 0) {
      const ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(offset));
      if (w < 0) {
        if (errno == EINTR) continue;
        fail("cannot write", path());
      }
      // A write may be partial: with n = 10 at offset 100 and w = 4, the next round writes 6 bytes
      // at offset 104.
      p += w;
      n -= static_cast<size_t>(w);
      offset += static_cast<uint64_t>(w);
    }
  }
  // Writes at the descriptor's own position, which write_at leaves alone because pwrite does not
  // move it. An append after a write_at therefore continues where the previous append ended.
  void append(const void* data, size_t n) override {
    const char* p = static_cast<const char*>(data);
    const NoFileSizeSignal quiet;
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        fail("cannot write", path());
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  void sync() override {
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) fail("cannot flush", path());
    }
  }
  // Without wait this only starts writing the range out; with wait it returns once the range's
  // pages are written. On Linux the file's metadata is not flushed, so this spreads the disk work
  // but does not replace sync().
  void sync_range(uint64_t offset, uint64_t n, bool wait) override {
#if defined(__linux__)
    const unsigned flags =
        wait ? SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER
             : SYNC_FILE_RANGE_WRITE;
    while (::sync_file_range(fd_, static_cast<off64_t>(offset), static_cast<off64_t>(n), flags) !=
           0) {
      if (errno != EINTR) fail("cannot flush", path());
    }
#else
    // Elsewhere the file's dirty bytes, at most those since the last call.
    (void)offset;
    (void)n;
    if (!wait) return;
    while (::fdatasync(fd_) != 0) {
      if (errno != EINTR) fail("cannot flush", path());
    }
#endif
  }
  void set_mode(unsigned mode) override {
    if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) fail("cannot set the mode of", path());
  }
  void close() override {
    // fd_ is cleared before the call, so the destructor does not close the same number again when
    // fail() throws; by then another thread may have been given it.
    const int fd = fd_;
    fd_ = -1;
    // Linux closes the descriptor even when close() fails (EINTR too): no
    // second close.
    if (::close(fd) != 0) fail("cannot close", path());
  }

 private:
  int fd_;
};

class PosixMapping : public Mapping {
 public:
  PosixMapping(void* p, uint64_t size) {
    data_ = static_cast<const unsigned char*>(p);
    size_ = size;
  }
  ~PosixMapping() override {
    // An empty file has size 0 and a null pointer, with nothing mapped to undo.
    if (size_ > 0) ::munmap(const_cast<unsigned char*>(data_), size_);
  }
  void release(uint64_t offset, uint64_t length) const override {
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    // Compared by subtraction so that offset + length cannot wrap around before it has been
    // checked.
    if (offset > size_ || length > size_ - offset) return;
    // Rounds inward, so pages shared with bytes outside the range stay. With 4096-byte pages,
    // offset 5000 and length 10000 give from = 8192 and to = 12288: one page is dropped. A range
    // within a single page can give to <= from, and nothing happens.
    const uint64_t from = (offset + page - 1) / page * page, to = (offset + length) / page * page;
    if (to > from)
      ::madvise(const_cast<unsigned char*>(data_) + from, static_cast<size_t>(to - from),
                MADV_DONTNEED);
  }
};

class PosixLock : public FileLock {
 public:
  explicit PosixLock(int fd) : fd_(fd) {}
  ~PosixLock() override { ::close(fd_); }  // releases the lock

 private:
  int fd_;
};

// A regular file opened for reading; a FIFO or device is refused without
// blocking on it. Returns -1 with errno ENOENT when absent.
int open_regular(const std::string& path, struct stat* st) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Absence is the one failure left to the caller; read_file turns it into kAbsent, map into an
    // error.
    if (errno == ENOENT) return -1;
    fail("cannot open", path);
  }
  if (::fstat(fd, st) != 0) {
    const int e = errno;
    ::close(fd);
    fail("cannot read", path, e);
  }
  if (!S_ISREG(st->st_mode)) {
    ::close(fd);
    throw EnvError(0, "cannot read", path, "it is not a regular file");
  }
  return fd;
}

class PosixEnv : public Env {
 public:
  // On success *name receives the name without the directory, and the file is open for reading and
  // writing. Only a name collision leads to another attempt; other errors are thrown at once.
  std::unique_ptr<WritableFile> create_temp(const std::string& dir, const std::string& prefix,
                                            std::string* name) override {
    // Shared by all threads of the process, so two calls here never use the same number; the
    // random part separates processes that count alike.
    static std::atomic<uint64_t> counter{0};
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%llx-%x", static_cast<unsigned long long>(counter++), rd());
      const std::string base = prefix + buf;
      const std::string path = dir + "/" + base;
      int fd;
      do {
        // O_EXCL makes the open fail if the name exists, so a file that is already there is never
        // reused.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      } while (fd < 0 && errno == EINTR);
      if (fd >= 0) {
        *name = base;
        return std::unique_ptr<WritableFile>(new PosixFile(fd, path));
      }
      if (errno != EEXIST) fail("cannot create a file in", dir);
    }
    fail("cannot create a file in", dir, EEXIST);
  }

  // The file must exist and keeps its contents: neither O_CREAT nor O_TRUNC is given.
  std::unique_ptr<WritableFile> open_existing(const std::string& path) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) fail("cannot open", path);
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      throw EnvError(EISDIR, "cannot write", path, "it is a directory");
    }
    return std::unique_ptr<WritableFile>(new PosixFile(fd, path));
  }

  ReadResult read_file(const std::string& path, std::vector<unsigned char>* out,
                       uint64_t limit) override {
    struct stat st;
    const int fd = open_regular(path, &st);
    if (fd < 0) return ReadResult::kAbsent;
    // The limit is inclusive, and it is checked before the buffer is sized, so an oversized file
    // costs no memory and leaves *out as it was.
    if (static_cast<uint64_t>(st.st_size) > limit) {
      ::close(fd);
      return ReadResult::kTooLarge;
    }
    out->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out->size()) {
      const ssize_t r = ::read(fd, out->data() + got, out->size() - got);
      if (r < 0 && errno == EINTR) continue;
      // End of file before the size seen by fstat means the file shrank meanwhile. It is reported
      // as EIO rather than returned as a short result.
      if (r <= 0) {
        const int e = r < 0 ? errno : EIO;
        ::close(fd);
        fail("cannot read", path, e);
      }
      got += static_cast<size_t>(r);
    }
    ::close(fd);
    return ReadResult::kRead;
  }

  std::unique_ptr<Mapping> map(const std::string& path) override {
    struct stat st;
    const int fd = open_regular(path, &st);
    if (fd < 0) fail("cannot open", path, ENOENT);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    void* p = nullptr;
    // mmap refuses a length of 0, so an empty file becomes a mapping with a null pointer.
    if (size > 0) {
      p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
      if (p == MAP_FAILED) {
        const int e = errno;
        ::close(fd);
        fail("cannot map", path, e);
      }
    }
    ::close(fd);
    // The mapping stays valid after its descriptor is closed, so PosixMapping keeps only the
    // address and size.
    return std::unique_ptr<Mapping>(new PosixMapping(p, size));
  }

  // An existing file at `to` is replaced in one step. The new name is sure to survive a crash only
  // after sync_dir on its directory.
  void rename(const std::string& from, const std::string& to) override {
    if (std::rename(from.c_str(), to.c_str()) != 0) fail("cannot rename " + from + " to", to);
  }

  void sync_dir(const std::string& dir) override {
    int fd;
    do {
      fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) fail("cannot open the directory", dir);
    int rc;
    while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
    }
    const int e = errno;
    ::close(fd);
    // Some file systems cannot flush a directory (EINVAL); their renames
    // are as durable as they get.
    if (rc != 0 && e != EINVAL) fail("cannot flush the directory", dir, e);
  }

  std::vector<std::string> list(const std::string& dir) override {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) fail("cannot list", dir);
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        out.emplace_back(e->d_name);
      // readdir returns null both at the end and on an error, and only errno tells them apart. It
      // is cleared before the next call because emplace_back may have changed it.
      errno = 0;
    }
    const int e = errno;
    ::closedir(d);
    if (e != 0) fail("cannot list", dir, e);
    return out;
  }

  // Returns null when the lock is held elsewhere, also by an earlier try_lock of this same
  // process, because flock ties the lock to the opened file and each call opens it anew.
  std::unique_ptr<FileLock> try_lock(const std::string& path, std::string* holder) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == ELOOP) throw EnvError(ELOOP, "cannot open", path, "it is a symbolic link");
      fail("cannot open", path);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const int e = errno;
      ::close(fd);
      fail("cannot lock", path, e);
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      throw EnvError(0, "cannot lock", path, "it is not a regular file");
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      if (e == EWOULDBLOCK && holder != nullptr) {
        char buf[32] = {0};
        const ssize_t r = ::pread(fd, buf, sizeof buf - 1, 0);
        holder->clear();
        // Takes the leading digits only, so the padding after the id is dropped. *holder ends up
        // empty if the file does not begin with a digit.
        for (ssize_t k = 0; k < r && buf[k] >= '0' && buf[k] <= '9'; ++k) holder->push_back(buf[k]);
      }
      ::close(fd);
      if (e == EWOULDBLOCK) return nullptr;
      fail("cannot lock", path, e);
    }
    // The holder's process id, in place: the file is never truncated (its
    // old text is padded over).
    char pid[24];
    // Always 21 characters: id 1234 gives 4 digits, 16 spaces and a newline, which covers a longer
    // id left by an earlier holder. The write's result is ignored because the text only informs;
    // flock is what excludes others.
    std::snprintf(pid, sizeof pid, "%-20d\n", static_cast<int>(::getpid()));
    (void)!::pwrite(fd, pid, 21, 0);
    return std::unique_ptr<FileLock>(new PosixLock(fd));
  }

  void remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail("cannot remove", path);
  }

  // Follows symbolic links. False stands for any failure, not just absence, and *out then holds
  // the defaults.
  bool stat(const std::string& path, FileStat* out) override {
    struct stat st;
    *out = FileStat();
    if (::stat(path.c_str(), &st) != 0) return false;
    out->exists = true;
    out->directory = S_ISDIR(st.st_mode);
    out->regular = S_ISREG(st.st_mode);
    out->size = static_cast<uint64_t>(st.st_size);
    out->modified = static_cast<double>(st.st_mtime);
    return true;
  }

  void make_dir(const std::string& path) override {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
      fail("cannot create the directory", path);
  }

  // The null times set both access and modification time to now; a missing file is an error and is
  // not created.
  void touch(const std::string& path) override {
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) fail("cannot set the time of", path);
  }
};

}  // namespace

EnvError::EnvError(int code, const std::string& doing, const std::string& path,
                   const std::string& reason)
    : std::runtime_error(message(code, doing, path, reason)),
      code_(code),
      reason_(reason.empty() ? std::strerror(code) : reason) {}

Env& posix_env() {
  static PosixEnv env;
  return env;
}

// Works on the text alone: "a/b" gives "a", "/x" gives "/", "x" gives ".".
std::string parent_dir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace ferrolune
