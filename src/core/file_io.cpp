/*
 * Reads a file descriptor in pieces, and gathers written bytes in a 1 MiB buffer that is appended
 * to a temporary file, or straight to a target that cannot be replaced. Writes go through the Env,
 * whose EnvError is turned into a FileError without the path. Buffered bytes leave memory only
 * when the buffer fills or commit() runs, so commit() must be the last call after the writes;
 * destruction alone drops them.
 */
#include "core/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ferrolune {

namespace {

std::string reason(int err) { return std::strerror(err); }

constexpr size_t kWriteBuffer = size_t{1} << 20;

}  // namespace

FileSource::FileSource(const char* path, PollFn poll, void* ctx) : poll_(poll), ctx_(ctx) {
  // Non-blocking, so that a FIFO without a writer does not hang the open.
  do {
    fd_ = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw FileError(reason(errno));
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw FileError(reason(errno));
  if (S_ISDIR(st.st_mode)) throw FileError("it is a directory");
  // Block devices count as regular here: they are read without waiting in poll().
  regular_ = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
  if (regular_) {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  }
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns 0 only at the end of the file (for n > 0); a wait that brings no data loops instead, so
// callers can take 0 as the end.
size_t FileSource::read(char* dst, size_t n) {
  for (;;) {
    if (!regular_) {
      struct pollfd p = {fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, 50);
      if (r < 0 && errno != EINTR) throw FileError(reason(errno));
      if (r <= 0) {  // nothing yet (a FIFO with no writer shows nothing at all)
        if (poll_ != nullptr) poll_(ctx_);
        continue;
      }
    }
    const ssize_t got = ::read(fd_, dst, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
      if (poll_ != nullptr) poll_(ctx_);
      continue;
    }
    throw FileError(reason(errno));
  }
}

AtomicFile::AtomicFile(const std::string& path, Env& env)
    : env_(env), path_(path), buf_(kWriteBuffer) {
  try {
    // Through a symbolic link, the file it points to is replaced, not the link.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      char* real = ::realpath(path.c_str(), nullptr);
      if (real != nullptr) {
        path_ = real;
        std::free(real);
      }
    }
    FileStat fs;
    if (env_.stat(path_, &fs) && !fs.regular) {
      if (fs.directory) throw FileError("it is a directory");
      direct_ = true;
      file_ = env_.open_existing(path_);
      return;
    }
    const size_t slash = path_.rfind('/');
    const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    // Nothing follows the last slash, as in "out/", so there is no file name to build on.
    if (base.empty()) throw FileError("it is a directory");
    const std::string dir = parent_dir(path_);
    std::string name;
    // For "a/b.txt" the prefix is ".b.txt." in "a"; the same directory keeps the later rename
    // within one file system.
    file_ = env_.create_temp(dir, "." + base + ".", &name);
    temp_ = dir + "/" + name;
  } catch (const EnvError& e) {
    throw FileError(e.reason());
  }
}

AtomicFile::~AtomicFile() {
  file_.reset();
  // Empty in direct mode and after the rename, so neither target is ever removed here.
  if (!temp_.empty()) {
    try {
      env_.remove(temp_);
    } catch (...) {
    }
  }
}

void AtomicFile::flush() {
  try {
    file_->append(buf_.data(), used_);
  } catch (const EnvError& e) {
    throw FileError(e.reason());
  }
  used_ = 0;
}

// With 6 bytes free, a 10-byte write copies 6, flushes, then copies the other 4.
void AtomicFile::write_slow(const char* p, size_t n) {
  while (n > 0) {
    if (used_ == buf_.size()) flush();
    size_t k = buf_.size() - used_;
    if (k > n) k = n;
    std::memcpy(buf_.data() + used_, p, k);
    used_ += k;
    p += k;
    n -= k;
  }
}

void AtomicFile::commit() {
  flush();
  try {
    if (direct_) {
      file_->close();
      return;
    }
    // The old file's permissions, or those a new file gets.
    struct stat st;
    mode_t mode;
    if (::stat(path_.c_str(), &st) == 0) {
      mode = st.st_mode & 07777;
    } else {
      // The umask can be read only by setting it, hence the second call; 022 gives mode 0644.
      const mode_t mask = ::umask(0);
      ::umask(mask);
      mode = 0666 & ~mask;
    }
    file_->set_mode(mode);
    // Contents must be on disk before the rename, or a crash could leave the new name on
    // incomplete data.
    file_->sync();
    file_->close();
    env_.rename(temp_, path_);
    // The temporary name is gone now; if the directory flush below fails, the new file stays in
    // place.
    temp_.clear();
    // The rename itself, on disk.
    env_.sync_dir(parent_dir(path_));
  } catch (const EnvError& e) {
    throw FileError(e.reason());
  }
}

}  // namespace ferrolune
