// The file operations of an archive, as a database does them: whole
// writes, fsync of files and of the directory, atomic renames, a lock
// file; all through the package's file layer (core/env.h). Plain C++.
// Failures throw ArchiveError (kIo) naming the file and the system's
// reason.
#ifndef FERROLUNE_CORE_ARCHIVE_FILES_H
#define FERROLUNE_CORE_ARCHIVE_FILES_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/archive/error.h"
#include "core/env.h"

namespace ferrolune {
namespace archive {

// Runs f, an EnvError turned into ArchiveError kIo (kMissing for ENOENT
// when `missing` is set).
template <class F>
auto io(F&& f, bool missing = false) -> decltype(f()) {
  try {
    return f();
  } catch (const EnvError& e) {
    throw ArchiveError(missing && e.code() == ENOENT ? ErrorKind::kMissing : ErrorKind::kIo,
                       e.what());
  }
}

void sync_dir(Env& env, const std::string& dir);

// The file's bytes; false when it is not there. At most `limit` bytes
// (more: kDamaged). Regular files only.
bool read_small_file(Env& env, const std::string& path, std::vector<unsigned char>& out,
                     uint64_t limit);

// Writes `data` to `dir/name` durably: a temporary file in the same
// directory, written, flushed, closed, renamed over `name`, the directory
// flushed. `*renamed` (when given) is set once the rename is done: from
// then on a failure (of the directory's flush) leaves `name` in place.
void write_file_atomic(Env& env, const std::string& dir, const std::string& name, const void* data,
                       size_t n, bool* renamed = nullptr);

// A new temporary file in dir (tmp-PID-...), its name in *name.
std::unique_ptr<WritableFile> create_temp(Env& env, const std::string& dir, std::string* name);

// Renames dir/from to dir/to and flushes the directory; `*renamed` as above.
void publish(Env& env, const std::string& dir, const std::string& from, const std::string& to,
             bool* renamed = nullptr);

// A new file written in pieces that go to the disk as it is written: once
// `piece` more bytes were written, they are handed to the disk (not waited
// for), the piece before them is waited for, and the poll is asked (true:
// kInterrupted). So no call waits for more than about two pieces, an
// interrupt is answered within one, and sync() has little left to write.
class PacedFile {
 public:
  static constexpr uint64_t kPiece = uint64_t{8} << 20;
  PacedFile(WritableFile& f, const Poll& poll, uint64_t piece = kPiece)
      : f_(f), poll_(poll), piece_(piece) {}
  void write_at(uint64_t offset, const void* data, size_t n);
  // The whole file made durable (fsync).
  void sync();

 private:
  WritableFile& f_;
  Poll poll_;
  uint64_t piece_;
  uint64_t pending_ = 0;                // bytes written since the last hand-over
  uint64_t lo_ = UINT64_MAX, hi_ = 0;   // their range
  uint64_t last_lo_ = 0, last_hi_ = 0;  // the range handed over before (not waited for)
};

std::vector<std::string> list_dir(Env& env, const std::string& dir);
bool is_dir(Env& env, const std::string& path);
// Creates the directory, and flushes its parent so that the new entry
// lasts.
void make_dir(Env& env, const std::string& path);
void remove_file(Env& env, const std::string& path);  // no error when absent
// The same, any error ignored (clean-up on the way out of a failure).
void remove_quietly(Env& env, const std::string& path) noexcept;

// An exclusive lock on dir/LOCK (flock), waiting up to `wait_seconds`.
// Throws kLocked naming the holder's process when it is taken.
class WriterLock {
 public:
  WriterLock(Env& env, const std::string& dir, double wait_seconds);
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  // Closes this copy of the lock's file without unlocking (in a forked
  // child: the lock stays its parent's, and goes when the parent lets go).
  void abandon();

 private:
  std::unique_ptr<FileLock> lock_;
};

}  // namespace archive
}  // namespace ferrolune

#endif
