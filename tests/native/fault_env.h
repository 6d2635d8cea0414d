// A file layer for tests (core/env.h) over the real one, which counts the
// operations asked of it and, once armed, either
//   - fails operation number N (from 1) with an errno (EIO, ENOSPC; a
//     write under ENOSPC writes half its bytes first, as a full disk does),
//     every other operation done as asked; or
//   - "crashes" at operation N: it and every later operation fail (the
//     process is gone), and drop_unsynced() then puts the disk in the
//     state a power cut would leave: every file this layer created cut to
//     what was last fsynced, and every directory entry created, renamed or
//     removed since its directory was last fsynced undone (newest first).
// That is the worst the system may do, not what ext4 usually does: a
// missing fsync or directory fsync shows as lost or cut files.
// Entries removed or replaced are kept as hard links in `scratch` (a
// directory on the same file system) until their directory is flushed.
#ifndef FERROLUNE_TESTS_NATIVE_FAULT_ENV_H
#define FERROLUNE_TESTS_NATIVE_FAULT_ENV_H

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/env.h"

namespace ferrolune {
namespace test_env {

class FaultEnv : public Env {
 public:
  enum class Mode { kCount, kFail, kCrash };

  FaultEnv(const std::string& scratch, Env& base = posix_env()) : base_(base), scratch_(scratch) {}

  // Counting starts again from 0; in kFail or kCrash, operation `at` (1 is
  // the next) is the one hit.
  void arm(Mode mode, int64_t at = 0, int error = EIO) {
    std::lock_guard<std::mutex> g(mu_);
    mode_ = mode;
    at_ = at;
    error_ = error;
    ops_ = 0;
    fired_ = false;
  }
  int64_t ops() const { return ops_; }
  bool fired() const { return fired_; }
  bool crashed() const { return mode_ == Mode::kCrash && fired_; }

  void drop_unsynced() {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& f : files_) {
      if (::truncate(f.second.path.c_str(), static_cast<off_t>(f.second.synced)) != 0 &&
          errno != ENOENT)
        std::abort();
    }
    for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
      const Undo& u = *it;
      switch (u.kind) {
        case Undo::kCreate:
          ::unlink(u.path.c_str());
          break;
        case Undo::kRename:
          ::rename(u.to.c_str(), u.path.c_str());
          if (!u.backup.empty()) ::rename(u.backup.c_str(), u.to.c_str());
          break;
        case Undo::kRemove:
          ::rename(u.backup.c_str(), u.path.c_str());
          break;
        case Undo::kMkdir:
          if (std::system(("rm -rf '" + u.path + "'").c_str()) != 0) std::abort();
          break;
      }
    }
    log_.clear();
    files_.clear();
    mode_ = Mode::kCount;
    fired_ = false;
  }

  std::unique_ptr<WritableFile> create_temp(const std::string& dir, const std::string& prefix,
                                            std::string* name) override {
    step("cannot create a file in", dir);
    std::unique_ptr<WritableFile> f = base_.create_temp(dir, prefix, name);
    std::lock_guard<std::mutex> g(mu_);
    const int64_t id = next_file_++;
    files_[id] = Tracked{dir + "/" + *name, 0, 0};
    log_.push_back(Undo{Undo::kCreate, dir, dir + "/" + *name, "", ""});
    return std::unique_ptr<WritableFile>(new File(this, std::move(f), id));
  }
  std::unique_ptr<WritableFile> open_existing(const std::string& path) override {
    step("cannot open", path);
    return base_.open_existing(path);
  }
  ReadResult read_file(const std::string& path, std::vector<unsigned char>* out,
                       uint64_t limit) override {
    step("cannot read", path);
    return base_.read_file(path, out, limit);
  }
  std::unique_ptr<Mapping> map(const std::string& path) override {
    step("cannot map", path);
    return base_.map(path);
  }
  void rename(const std::string& from, const std::string& to) override {
    step("cannot rename " + from + " to", to);
    const std::string backup = keep(to);
    base_.rename(from, to);
    std::lock_guard<std::mutex> g(mu_);
    for (auto& f : files_)
      if (f.second.path == from) f.second.path = to;
    log_.push_back(Undo{Undo::kRename, parent_dir(to), from, to, backup});
  }
  void sync_dir(const std::string& dir) override {
    step("cannot flush the directory", dir);
    base_.sync_dir(dir);
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Undo> left;
    for (const Undo& u : log_) {
      if (u.dir != dir) {
        left.push_back(u);
      } else if (!u.backup.empty()) {
        ::unlink(u.backup.c_str());
      }
    }
    log_.swap(left);
  }
  std::vector<std::string> list(const std::string& dir) override {
    step("cannot list", dir);
    return base_.list(dir);
  }
  std::unique_ptr<FileLock> try_lock(const std::string& path, std::string* holder) override {
    step("cannot lock", path);
    return base_.try_lock(path, holder);
  }
  void remove(const std::string& path) override {
    step("cannot remove", path);
    const std::string backup = keep(path);
    base_.remove(path);
    if (backup.empty()) return;
    std::lock_guard<std::mutex> g(mu_);
    log_.push_back(Undo{Undo::kRemove, parent_dir(path), path, "", backup});
  }
  bool stat(const std::string& path, FileStat* st) override { return base_.stat(path, st); }
  void make_dir(const std::string& path) override {
    step("cannot create the directory", path);
    FileStat st;
    const bool there = base_.stat(path, &st);
    base_.make_dir(path);
    if (there) return;
    std::lock_guard<std::mutex> g(mu_);
    log_.push_back(Undo{Undo::kMkdir, parent_dir(path), path, "", ""});
  }
  void touch(const std::string& path) override {
    step("cannot set the time of", path);
    base_.touch(path);
  }

 private:
  struct Tracked {
    std::string path;
    uint64_t written, synced;
  };
  struct Undo {
    enum Kind { kCreate, kRename, kRemove, kMkdir } kind;
    std::string dir, path, to, backup;
  };

  class File : public WritableFile {
   public:
    File(FaultEnv* env, std::unique_ptr<WritableFile> f, int64_t id)
        : WritableFile(f->path()), env_(env), f_(std::move(f)), id_(id) {}
    void write_at(uint64_t offset, const void* data, size_t n) override {
      if (env_->hit()) {
        if (env_->error_ == ENOSPC && env_->mode_ == Mode::kFail && n > 1) {
          f_->write_at(offset, data, n / 2);
          env_->wrote(id_, offset + n / 2);
        }
        throw EnvError(env_->error_now(), "cannot write", path(), env_->reason_now());
      }
      f_->write_at(offset, data, n);
      env_->wrote(id_, offset + n);
    }
    void append(const void* data, size_t n) override {
      env_->step("cannot write", path());
      f_->append(data, n);
      std::lock_guard<std::mutex> g(env_->mu_);
      Tracked& t = env_->files_[id_];
      t.written += n;
    }
    void sync() override {
      env_->step("cannot flush", path());
      f_->sync();
      std::lock_guard<std::mutex> g(env_->mu_);
      auto it = env_->files_.find(id_);
      if (it != env_->files_.end()) it->second.synced = it->second.written;
    }
    // Counted as an operation that can fail; durable only through sync().
    void sync_range(uint64_t offset, uint64_t n, bool wait) override {
      env_->step("cannot flush", path());
      f_->sync_range(offset, n, wait);
    }
    void set_mode(unsigned mode) override {
      env_->step("cannot set the mode of", path());
      f_->set_mode(mode);
    }
    void close() override {
      env_->step("cannot close", path());
      f_->close();
    }

   private:
    FaultEnv* env_;
    std::unique_ptr<WritableFile> f_;
    int64_t id_;
  };

  // Counts an operation: true when it is the one to fail (or the crash).
  bool hit() {
    std::lock_guard<std::mutex> g(mu_);
    ++ops_;
    if (mode_ == Mode::kFail && ops_ == at_) {
      fired_ = true;
      return true;
    }
    if (mode_ == Mode::kCrash && ops_ >= at_) {
      fired_ = true;
      return true;
    }
    return false;
  }
  int error_now() const { return mode_ == Mode::kCrash ? EIO : error_; }
  std::string reason_now() const {
    return mode_ == Mode::kCrash ? "the process crashed (simulated)" : std::string();
  }
  void step(const std::string& doing, const std::string& path) {
    if (hit()) throw EnvError(error_now(), doing, path, reason_now());
  }
  void wrote(int64_t id, uint64_t end) {
    std::lock_guard<std::mutex> g(mu_);
    Tracked& t = files_[id];
    if (end > t.written) t.written = end;
  }
  // A hard link to what is at `path` now (for an undo), "" when nothing is.
  std::string keep(const std::string& path) {
    FileStat st;
    if (!base_.stat(path, &st) || st.directory) return "";
    std::lock_guard<std::mutex> g(mu_);
    const std::string backup = scratch_ + "/kept-" + std::to_string(next_backup_++);
    if (::link(path.c_str(), backup.c_str()) != 0) std::abort();
    return backup;
  }

  Env& base_;
  std::string scratch_;
  std::mutex mu_;
  Mode mode_ = Mode::kCount;
  int64_t at_ = 0, ops_ = 0;
  int error_ = EIO;
  bool fired_ = false;
  int64_t next_file_ = 0, next_backup_ = 0;
  std::map<int64_t, Tracked> files_;
  std::vector<Undo> log_;
};

}  // namespace test_env
}  // namespace ferrolune

#endif
