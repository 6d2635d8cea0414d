/*
 * Reads files, pipes and devices through one blocking call that still lets the caller be polled,
 * and writes files so that a regular target changes only once its new content is complete. Written
 * bytes gather in a buffer, go to a temporary file beside the target, and commit() renames that
 * over it; destruction without a commit removes the temporary file. Targets such as devices and
 * FIFOs are written in place instead. Failures are thrown as FileError with the system's reason.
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
  regular_ = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
  // Non-blocking mode was needed for the open only; reads of these files may simply block.
  if (regular_) {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  }
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns as soon as some bytes are there, possibly fewer than n; 0 means the end of the input.
size_t FileSource::read(char* dst, size_t n) {
  for (;;) {
    if (!regular_) {
      struct pollfd p = {fd_, POLLIN, 0};
      // Waits at most 50 ms at a time, so that poll_ keeps being called while a pipe is silent.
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

AtomicFile::AtomicFile(const std::string& path) : path_(path), buf_(kWriteBuffer) {
  // Through a symbolic link, the file it points to is replaced, not the link.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real != nullptr) {
      path_ = real;
      std::free(real);
    }
  }
  const std::string& target = path_;
  if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) throw FileError("it is a directory");
    // A rename would put a regular file in the place of the device or FIFO, so it is opened and
    // written itself; temp_ stays empty.
    direct_ = true;
    do {
      fd_ = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw FileError(reason(errno));
    return;
  }
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // A path ending in a slash leaves no name to build the temporary one from.
  if (base.empty()) throw FileError("it is a directory");
  // In the target's own directory, since rename() cannot cross file systems: "out/a.txt" gives
  // "out/.a.txt.XXXXXX".
  temp_ = dir + "." + base + ".XXXXXX";
  std::vector<char> name(temp_.begin(), temp_.end());
  name.push_back('\0');
  fd_ = ::mkstemp(name.data());
  if (fd_ < 0) throw FileError(reason(errno));
  // mkstemp() has replaced the X's in its argument; the real name is needed for the rename and the
  // unlink.
  temp_.assign(name.data());
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  // temp_ is non-empty only until the rename succeeds, so a committed file is never removed here.
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

void AtomicFile::flush() {
  const char* p = buf_.data();
  size_t left = used_;
  while (left > 0) {
    const ssize_t w = ::write(fd_, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw FileError(reason(errno));
    }
    // write() may take only part of the bytes; the loop goes on from where it stopped.
    p += w;
    left -= static_cast<size_t>(w);
  }
  used_ = 0;
}

void AtomicFile::write_slow(const char* p, size_t n) {
  while (n > 0) {
    // Flushing a full buffer first leaves room, so each turn copies at least one byte.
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
  if (direct_) {
    if (::close(fd_) != 0) {
      // Cleared before the throw, so that the destructor does not close the descriptor again.
      fd_ = -1;
      throw FileError(reason(errno));
    }
    fd_ = -1;
    return;
  }
  // The old file's permissions, or those a new file gets.
  struct stat st;
  mode_t mode;
  if (::stat(path_.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    // The mask can be read only by setting it, so it is put back at once. With a mask of 022 a new
    // file gets 0644, where mkstemp() gave 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  // Content and permissions must be on disk before the rename, or a crash could leave the target's
  // name on an incomplete file.
  if (::fchmod(fd_, mode) != 0 || ::fsync(fd_) != 0) throw FileError(reason(errno));
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) throw FileError(reason(errno));
  if (::rename(temp_.c_str(), path_.c_str()) != 0) throw FileError(reason(errno));
  temp_.clear();
  // The rename itself, on disk.
  const size_t slash = path_.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path_.substr(0, slash);
  // Best effort: the new file is already in place, so a failure here is not reported.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace ferrolune
