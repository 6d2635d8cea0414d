// Files read and written in pieces: any kind of file read to its end
// (regular files, pipes, FIFOs, terminals) with a poll between waits, and
// files replaced atomically (a temporary file in the same directory,
// flushed to disk, then renamed over the old one, so that on any failure
// the old file stays whole). POSIX.
#ifndef FERROLUNE_CORE_FILE_IO_H
#define FERROLUNE_CORE_FILE_IO_H

#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/signature_table.h"

namespace ferrolune {

// A file that cannot be opened, read or written; what() is the reason
// ("No space left on device", "it is a directory", ...), without the path.
class FileError : public std::runtime_error {
 public:
  explicit FileError(const std::string& reason) : std::runtime_error(reason) {}
};

// Called while a read waits for data and between pieces; may throw to stop.
using PollFn = void (*)(void* ctx);

// The bytes of a file, read in pieces. A regular file is read with plain
// reads; anything else (a pipe, a FIFO that may have no writer yet, a
// terminal) is waited on at most 50 ms at a time, with `poll` called
// between waits, and read until its writer closes it.
class FileSource : public ByteSource {
 public:
  FileSource(const char* path, PollFn poll, void* ctx);  // throws FileError
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  size_t read(char* dst, size_t n) override;  // throws FileError
  bool regular() const { return regular_; }

 private:
  int fd_ = -1;
  bool regular_ = false;
  PollFn poll_;
  void* ctx_;
};

// A file written whole or not at all. The bytes go to a temporary file
// beside `path` (".NAME.XXXXXX" in the same directory); commit() flushes
// it to disk, gives it the old file's permissions (or the usual ones for a
// new file), renames it over `path` and flushes the directory. Destroyed
// without commit() (a failure on the way), the temporary file is removed
// and `path` is as it was. A `path` that exists and is not a regular file
// (a FIFO, /dev/stdout, /dev/null) is written directly: it cannot be
// replaced. Through a symbolic link, the file it points to is replaced.
// Every file operation goes through `env` (core/env.h): a failure of the
// directory's flush after the rename is reported too.
class AtomicFile {
 public:
  explicit AtomicFile(const std::string& path, Env& env = posix_env());  // throws FileError
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Buffered; throws FileError.
  void write(const char* p, size_t n) {
    if (n <= buf_.size() - used_) {
      std::memcpy(buf_.data() + used_, p, n);
      used_ += n;
      return;
    }
    write_slow(p, n);
  }
  void commit();  // throws FileError

 private:
  void write_slow(const char* p, size_t n);
  void flush();
  Env& env_;
  std::unique_ptr<WritableFile> file_;
  std::string path_, temp_;
  bool direct_ = false;
  std::vector<char> buf_;
  size_t used_ = 0;
};

}  // namespace ferrolune

#endif
