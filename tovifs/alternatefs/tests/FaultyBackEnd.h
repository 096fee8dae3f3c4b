// A fault-injecting back end for the core's tests, registered as "testFaulty": the "testLocal"
// back end over a local directory, with switches that make chosen operations fail with a chosen
// errno, report a stale size, list a name too long for a directory entry, hold a listing
// until the test releases it, or call the test back after a rename. It also counts the calls that reach it, and keeps extended
// attributes in memory (the local disk back end stores none).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "tovifs/clientfs/TestLocalClientFS.h"

namespace tovi::testing {

// Thread-safe: the switches are atomics; mutex_ guards the listing hold.
class FaultyBackEnd : public TestWrapLocalClientFS {
 public:
  std::string_view FsTypeName() const override { return "testFaulty"; }

  std::atomic<int> calls{0};
  std::atomic<int> rename_error{0};     // rename fails with this errno (0: works)
  std::atomic<int> directory_error{0};  // mkdir, rmdir and utimes fail with this errno
  std::atomic<int> link_error{0};       // link fails with this errno
  std::atomic<int> hidden_clashes{0};   // renames onto a hidden name ("/.x") fail with EEXIST
                                        // this many times (as if another object held it)
  std::atomic<int64_t> stale_size{-1};  // stat reports this size for regular files (-1: real)
  std::atomic<bool> long_name{false};   // listings carry one name of 300 bytes
  // Called after each rename the back end made (set before the renames it should see).
  std::function<void(const char* old_path, const char* new_path)> after_rename;

  // The next listing waits until Release (bounded by kHoldLimit).
  void HoldNextListing() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
    held_ = false;
  }
  // Waits (bounded) until a listing is being held.
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kHoldLimit, [this] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }

  bool setXattr(const char* path, const char* name, const void* value, uint64_t size,
                int) override {
    ++calls;
    std::lock_guard<std::mutex> lock(mutex_);
    xattrs_[std::string(path) + "\n" + name] =
        std::string(static_cast<const char*>(value), static_cast<size_t>(size));
    return true;
  }
  bool getXattr(const char* path, const char* name, void* buffer, uint64_t& size) override {
    ++calls;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = xattrs_.find(std::string(path) + "\n" + name);
    if (it == xattrs_.end()) {
      errno = ENODATA;
      return false;
    }
    if (buffer != nullptr) {
      if (size < it->second.size()) {
        errno = ERANGE;
        return false;
      }
      memcpy(buffer, it->second.data(), it->second.size());
    }
    size = it->second.size();
    return true;
  }
  int rename(const char* old_path, const char* new_path, bool no_replace) override {
    ++calls;
    if (int error = rename_error.load()) {
      errno = error;
      return -1;
    }
    const char* last = strrchr(new_path, '/');
    if (last != nullptr && last[1] == '.' && hidden_clashes.load() > 0) {
      --hidden_clashes;
      errno = EEXIST;
      return -1;
    }
    const int result = TestWrapLocalClientFS::rename(old_path, new_path, no_replace);
    if (result == 0 && after_rename) {
      const int saved = errno;
      after_rename(old_path, new_path);
      errno = saved;
    }
    return result;
  }
  int mkdir(const char* path, uint32_t mode) override {
    ++calls;
    if (int error = directory_error.load()) {
      errno = error;
      return -1;
    }
    return TestWrapLocalClientFS::mkdir(path, mode);
  }
  int rmdir(const char* path) override {
    ++calls;
    if (int error = directory_error.load()) {
      errno = error;
      return -1;
    }
    return TestWrapLocalClientFS::rmdir(path);
  }
  bool utimes(const char* path, const SetAttrRecord& attrs) override {
    ++calls;
    if (int error = directory_error.load()) {
      errno = error;
      return false;
    }
    return TestWrapLocalClientFS::utimes(path, attrs);
  }
  bool link(const char* existing_path, const char* new_path) override {
    ++calls;
    if (int error = link_error.load()) {
      errno = error;
      return false;
    }
    return TestWrapLocalClientFS::link(existing_path, new_path);
  }
  int stat(const char* path, PosixStat& st, bool hint, bool* posix_mode) override {
    ++calls;
    int result = TestWrapLocalClientFS::stat(path, st, hint, posix_mode);
    if (result == 0 && stale_size.load() >= 0 && (st.st_mode & S_IFMT) == S_IFREG) {
      st.st_size = stale_size.load();
    }
    return result;
  }
  int readDir(const char* path, DirListing& listing, bool prefetch) override {
    ++calls;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (hold_) {
        held_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, kHoldLimit, [this] { return !hold_; });
      }
    }
    int result = TestWrapLocalClientFS::readDir(path, listing, prefetch);
    if (result == 0 && long_name.load()) {
      auto entry = std::make_unique<NFSEntry>();
      entry->fileid = 77;
      entry->cookie = 7777;
      entry->name = std::string(300, 'n');
      listing.push_back(std::move(entry));
    }
    return result;
  }

 private:
  static constexpr std::chrono::seconds kHoldLimit{60};
  std::mutex mutex_;                           // guards hold_, held_ and xattrs_
  std::map<std::string, std::string> xattrs_;  // "path\nname" -> value
  std::condition_variable changed_;
  bool hold_ = false;
  bool held_ = false;
};

}  // namespace tovi::testing
