// The failures of an archive, kept as data: a kind and a message that says
// what and where. Plain C++.
#ifndef FERROLUNE_CORE_ARCHIVE_ERROR_H
#define FERROLUNE_CORE_ARCHIVE_ERROR_H

#include <exception>
#include <string>

namespace ferrolune {
namespace archive {

enum class ErrorKind {
  kIo,           // the system refused a read or write
  kMissing,      // a file or the archive is not there
  kDamaged,      // a file's structure or checksum is wrong
  kFuture,       // written by a later format version
  kLocked,       // another writer holds the archive
  kReadOnly,     // a change asked of an archive opened read-only
  kArgument,     // a request the archive cannot take
  kInterrupted,  // stopped by the caller's poll
  kGone,         // a committed state asked for was removed by the writer
  kPresent,      // an add of names live members already have
};

struct ArchiveError : std::exception {
  ArchiveError(ErrorKind k, std::string m) : kind(k), message(std::move(m)) {}
  const char* what() const noexcept override { return message.c_str(); }
  ErrorKind kind;
  std::string message;
};

// What a long change asks now and then: true to stop it (kInterrupted).
struct Poll {
  bool (*fn)(void*) = nullptr;
  void* context = nullptr;
  bool stop() const { return fn != nullptr && fn(context); }
};

}  // namespace archive
}  // namespace ferrolune

#endif
