// The package's one file layer: every file it writes, maps, renames,
// flushes, lists, locks or removes goes through an Env, as a database's
// storage does (LevelDB's Env, SQLite's VFS). posix_env() is the one in
// production; tests put another in its place that fails or "crashes" at a
// chosen operation (tests/native/fault_env.h).
//
// One set of rules for every caller: writes are whole (short writes and
// EINTR continued), fsync and close() results are checked, a directory's
// fsync result is checked (EINVAL, a file system that cannot flush a
// directory, excepted), only regular files are read or mapped (a FIFO in a
// file's place is refused without waiting on it), and no file is opened
// through a symbolic link where the caller asks for that (the lock file).
// Failures throw EnvError: the system's errno, what was being done, and the
// path.
#ifndef FERROLUNE_CORE_ENV_H
#define FERROLUNE_CORE_ENV_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ferrolune {

class EnvError : public std::runtime_error {
 public:
  // `code` is an errno value, or 0 with `reason` saying what is wrong.
  EnvError(int code, const std::string& doing, const std::string& path,
           const std::string& reason = std::string());
  int code() const { return code_; }
  // The system's reason alone ("No space left on device"), without the path.
  const std::string& reason() const { return reason_; }

 private:
  int code_;
  std::string reason_;
};

// A file open for writing. Destroyed without close(), it is closed and any
// error ignored (the way out of a failure).
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // All n bytes at `offset` (regular files).
  virtual void write_at(uint64_t offset, const void* data, size_t n) = 0;
  // All n bytes at the file's position (any file: a FIFO, a terminal too).
  virtual void append(const void* data, size_t n) = 0;
  virtual void sync() = 0;  // fsync
  // Hands the bytes [offset, offset + n) to the disk: started only, or
  // (`wait`) waited for too. Not durable alone (no metadata, no cache
  // flush): sync() is still what makes the file last. It bounds how much a
  // later sync() has to write, so that a long write waits in short steps.
  virtual void sync_range(uint64_t offset, uint64_t n, bool wait) = 0;
  virtual void set_mode(unsigned mode) = 0;  // fchmod
  virtual void close() = 0;                  // its result checked
  const std::string& path() const { return path_; }

 protected:
  explicit WritableFile(std::string path) : path_(std::move(path)) {}

 private:
  std::string path_;
};

// A regular file mapped read-only, for as long as the object lives.
class Mapping {
 public:
  virtual ~Mapping() = default;
  const unsigned char* data() const { return data_; }
  uint64_t size() const { return size_; }
  // The whole pages of [offset, offset + length) dropped from this
  // process's memory (madvise MADV_DONTNEED): read again from the file when
  // next touched. A hint; nothing when it cannot be done.
  virtual void release(uint64_t offset, uint64_t length) const {
    (void)offset;
    (void)length;
  }

 protected:
  const unsigned char* data_ = nullptr;
  uint64_t size_ = 0;
};

// An exclusive lock on a file, held for as long as the object lives.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

struct FileStat {
  bool exists = false;
  bool directory = false;
  bool regular = false;
  uint64_t size = 0;
  double modified = 0;  // whole seconds since 1970
};

enum class ReadResult { kRead, kAbsent, kTooLarge };

class Env {
 public:
  virtual ~Env() = default;

  // A new file dir/PREFIXxxxxxx (O_EXCL, mode 0644 less the umask); its
  // name (without dir) in *name.
  virtual std::unique_ptr<WritableFile> create_temp(const std::string& dir,
                                                    const std::string& prefix,
                                                    std::string* name) = 0;
  // An existing file written from its start, not truncated (a FIFO, a
  // device); a directory is refused.
  virtual std::unique_ptr<WritableFile> open_existing(const std::string& path) = 0;
  // A regular file's bytes, at most `limit` of them.
  virtual ReadResult read_file(const std::string& path, std::vector<unsigned char>* out,
                               uint64_t limit) = 0;
  // A regular file mapped (ENOENT when absent).
  virtual std::unique_ptr<Mapping> map(const std::string& path) = 0;
  virtual void rename(const std::string& from, const std::string& to) = 0;
  virtual void sync_dir(const std::string& dir) = 0;
  // The names in dir but "." and "..".
  virtual std::vector<std::string> list(const std::string& dir) = 0;
  // Creates `path` when absent (never through a symbolic link, never
  // truncated) and takes an exclusive flock on it without waiting: null
  // when another holds it. The taker's process id is written at its start;
  // *holder gets what the file says when the lock is taken by another.
  virtual std::unique_ptr<FileLock> try_lock(const std::string& path, std::string* holder) = 0;
  // No error when absent.
  virtual void remove(const std::string& path) = 0;
  // Follows symbolic links; false when there is nothing at `path`.
  virtual bool stat(const std::string& path, FileStat* st) = 0;
  // No error when a directory is there already.
  virtual void make_dir(const std::string& path) = 0;
  // Sets the file's times to now.
  virtual void touch(const std::string& path) = 0;
};

// The POSIX file layer (one for the process).
Env& posix_env();

// The directory of `path` ("." for a bare name, "/" for the root's files).
std::string parent_dir(const std::string& path);

}  // namespace ferrolune

#endif
