// The file operations of an archive, as a database does them: whole
// writes, fsync of files and of the directory, atomic renames, a lock
// file. Plain C++ (POSIX). Failures throw ArchiveError (kIo) naming the
// file and the system's reason.
#ifndef FERROLUNE_CORE_ARCHIVE_FILES_H
#define FERROLUNE_CORE_ARCHIVE_FILES_H

#include <cstdint>
#include <string>
#include <vector>

#include "core/archive/error.h"

namespace ferrolune {
namespace archive {

void write_all_at(int fd, const void* data, size_t n, uint64_t offset, const std::string& what);
void sync_file(int fd, const std::string& what);
void sync_dir(const std::string& dir);

// The file's bytes; false when it is not there. At most `limit` bytes
// (more: kDamaged).
bool read_small_file(const std::string& path, std::vector<unsigned char>& out, uint64_t limit);

// Writes `data` to `dir/name` durably: a temporary file in the same
// directory, written, flushed, renamed over `name`, the directory flushed.
void write_file_atomic(const std::string& dir, const std::string& name, const void* data, size_t n);

// A new temporary file in dir (O_EXCL), its name in *name. Returns the fd.
int create_temp(const std::string& dir, std::string* name);

// Renames dir/from to dir/to and flushes the directory.
void publish(const std::string& dir, const std::string& from, const std::string& to);

std::vector<std::string> list_dir(const std::string& dir);
bool exists(const std::string& path);
bool is_dir(const std::string& path);
void make_dir(const std::string& path);
void remove_file(const std::string& path);  // no error when absent

// An exclusive lock on dir/LOCK (flock), waiting up to `wait_seconds`.
// Throws kLocked naming the holder's process when it is taken.
class WriterLock {
 public:
  WriterLock(const std::string& dir, double wait_seconds);
  ~WriterLock();
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace archive
}  // namespace ferrolune

#endif
