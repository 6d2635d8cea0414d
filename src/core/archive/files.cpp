/*
 * Carries out the archive's disk work through Env, mostly inside io(), which turns a file layer
 * error into an ArchiveError. A small file goes from create_temp through write, sync and close to
 * publish, so its final name never shows partial content. PacedFile spreads the flushing of a
 * large file over its writes, and WriterLock polls for the lock until a deadline.
 */
#include "core/archive/files.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

namespace ferrolune {
namespace archive {

void sync_dir(Env& env, const std::string& dir) {
  io([&] { env.sync_dir(dir); });
}

bool read_small_file(Env& env, const std::string& path, std::vector<unsigned char>& out,
                     uint64_t limit) {
  const ReadResult r = io([&] { return env.read_file(path, &out, limit); });
  if (r == ReadResult::kTooLarge)
    throw ArchiveError(ErrorKind::kDamaged, path + " is damaged: larger than any such file");
  return r == ReadResult::kRead;
}

std::unique_ptr<WritableFile> create_temp(Env& env, const std::string& dir, std::string* name) {
  const std::string prefix = "tmp-" + std::to_string(static_cast<long>(getpid())) + "-";
  return io([&] { return env.create_temp(dir, prefix, name); });
}

void publish(Env& env, const std::string& dir, const std::string& from, const std::string& to,
             bool* renamed) {
  io([&] { env.rename(dir + "/" + from, dir + "/" + to); });
  // Set between the two steps, so a caller can tell a failed rename from a failed directory flush.
  // Nothing here clears the flag, so it must be false on entry.
  if (renamed != nullptr) *renamed = true;
  sync_dir(env, dir);
}

void write_file_atomic(Env& env, const std::string& dir, const std::string& name, const void* data,
                       size_t n, bool* renamed) {
  std::string tmp;
  std::unique_ptr<WritableFile> f = create_temp(env, dir, &tmp);
  try {
    io([&] {
      f->write_at(0, data, n);
      f->sync();
      f->close();
    });
  } catch (...) {
    // The handle is dropped before its file is removed, and remove_quietly cannot throw, so the
    // first error is the one passed on.
    f.reset();
    remove_quietly(env, dir + "/" + tmp);
    throw;
  }
  try {
    publish(env, dir, tmp, name, renamed);
  } catch (...) {
    if (renamed == nullptr || !*renamed) remove_quietly(env, dir + "/" + tmp);
    throw;
  }
}

void PacedFile::write_at(uint64_t offset, const void* data, size_t n) {
  io([&] { f_.write_at(offset, data, n); });
  pending_ += n;
  // One range covers all writes since the last hand-over, gaps included. With 8 MiB pieces and 3
  // MiB writes from offset 0, the third write brings pending_ to 9 MiB and hands over bytes 0 to 9
  // MiB.
  lo_ = std::min(lo_, offset);
  hi_ = std::max(hi_, offset + n);
  if (pending_ < piece_) return;
  io([&] {
    // The new range is started before the older one is waited for, so the disk has work during the
    // wait. On the first piece the older range is empty and the wait is skipped.
    f_.sync_range(lo_, hi_ - lo_, false);
    if (last_hi_ > last_lo_) f_.sync_range(last_lo_, last_hi_ - last_lo_, true);
  });
  last_lo_ = lo_;
  last_hi_ = hi_;
  pending_ = 0;
  lo_ = UINT64_MAX;
  hi_ = 0;
  if (poll_.stop()) throw ArchiveError(ErrorKind::kInterrupted, "interrupted");
}

void PacedFile::sync() {
  io([&] { f_.sync(); });
  // The full flush also covers the range handed over earlier, so both ranges are emptied and a
  // later write starts afresh.
  pending_ = 0;
  lo_ = UINT64_MAX;
  hi_ = last_lo_ = last_hi_ = 0;
}

std::vector<std::string> list_dir(Env& env, const std::string& dir) {
  try {
    std::vector<std::string> names = env.list(dir);
    // Names starting with "." are not the archive's.
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& n) { return n[0] == '.'; }),
                names.end());
    return names;
  } catch (const EnvError& e) {
    if (e.code() == ENOENT)
      throw ArchiveError(ErrorKind::kMissing, "there is no archive at " + dir);
    throw ArchiveError(ErrorKind::kIo, e.what());
  }
}

bool is_dir(Env& env, const std::string& path) {
  FileStat st;
  return env.stat(path, &st) && st.directory;
}

void make_dir(Env& env, const std::string& path) {
  io([&] {
    env.make_dir(path);
    env.sync_dir(parent_dir(path));
  });
}

void remove_file(Env& env, const std::string& path) {
  io([&] { env.remove(path); });
}

void remove_quietly(Env& env, const std::string& path) noexcept {
  try {
    env.remove(path);
  } catch (...) {
  }
}

WriterLock::WriterLock(Env& env, const std::string& dir, double wait_seconds) {
  const std::string path = dir + "/LOCK";
  // The deadline in whole nanoseconds (a wait of over 1e18 ns, some 30
  // years, as that long), so that no floating point is added to the clock.
  double ns = wait_seconds * 1e9;
  // A negative or NaN wait fails the first test and becomes 0, which still gives one attempt. The
  // 1e18 cap fits in int64_t.
  ns = ns > 0 ? (ns < 1e18 ? ns : 1e18) : 0;
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::nanoseconds(static_cast<int64_t>(ns));
  std::string holder;
  for (;;) {
    lock_ = io([&] { return env.try_lock(path, &holder); });
    if (lock_ != nullptr) return;
    // Checked after an attempt, so the last try comes at or after the deadline: a wait of 0.05 s
    // tries near 0, 20, 40 and 60 ms.
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string who = holder.empty() ? std::string() : " (process " + holder + ")";
  char waited[64];
  std::snprintf(waited, sizeof waited, "%g", wait_seconds);
  throw ArchiveError(ErrorKind::kLocked,
                     "the archive " + dir + " is open for writing by another writer" + who +
                         "; waited " + waited +
                         " s (`wait`): one writer at a time, readers are never blocked");
}

void WriterLock::abandon() { lock_.reset(); }

}  // namespace archive
}  // namespace ferrolune
