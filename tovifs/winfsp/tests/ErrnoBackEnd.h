// A fake back end for fault injection, registered as "testErrno": the "testLocal" back end over
// a local directory, with a switch per operation that makes it fail with a chosen errno, and an
// attribute that answers a value longer than the buffer it is given with the value's size (as a
// back end that reports sizes rather than E2BIG does). Everything else forwards unchanged.
#pragma once

#include <errno.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tovifs/clientfs/TestLocalClientFS.h"

namespace tovi::frontend::testing {

// Thread-safe: mutex_ guards the failure table.
class ErrnoBackEnd : public TestWrapLocalClientFS {
 public:
  // The attribute whose value (kLongValueSize bytes of 'v') never fits a short buffer.
  static constexpr const char* kLongAttribute = "user.long";
  static constexpr uint64_t kLongValueSize = 300;

  std::string_view FsTypeName() const override { return "testErrno"; }

  // Operations: "open", "stat", "mkdir", "unlink", "rmdir", "rename", "read", "write",
  // "truncate", "getxattr", "setxattr", "listxattr", "removexattr". 0 lets it work again.
  void FailWith(const std::string& operation, int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_[operation] = error;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.clear();
  }
  // True (with errno set) when `operation` is to fail.
  bool Fails(const std::string& operation) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = failures_.find(operation);
    if (it == failures_.end() || it->second == 0) {
      return false;
    }
    errno = it->second;
    return true;
  }

  std::unique_ptr<ClientFile> remoteOpen(const char* path, int flags, uint32_t mode,
                                         int reserved) override;
  std::unique_ptr<ClientFile> openExclusive(const char* path, int flags, uint32_t mode) override;
  int stat(const char* path, PosixStat& st, bool hint, bool* posix_mode) override {
    return Fails("stat") ? -1 : TestWrapLocalClientFS::stat(path, st, hint, posix_mode);
  }
  int mkdir(const char* path, uint32_t mode) override {
    return Fails("mkdir") ? -1 : TestWrapLocalClientFS::mkdir(path, mode);
  }
  int remoteRm(const char* path) override {
    return Fails("unlink") ? -1 : TestWrapLocalClientFS::remoteRm(path);
  }
  int rmdir(const char* path) override {
    return Fails("rmdir") ? -1 : TestWrapLocalClientFS::rmdir(path);
  }
  int rename(const char* old_path, const char* new_path, bool no_replace) override {
    return Fails("rename") ? -1 : TestWrapLocalClientFS::rename(old_path, new_path, no_replace);
  }
  bool getXattr(const char* path, const char* name, void* buffer, uint64_t& size) override {
    if (Fails("getxattr")) {
      return false;
    }
    if (strcmp(name, kLongAttribute) == 0) {
      if (buffer != nullptr) {
        memset(buffer, 'v', size < kLongValueSize ? size : kLongValueSize);
      }
      size = kLongValueSize;
      return true;
    }
    return TestWrapLocalClientFS::getXattr(path, name, buffer, size);
  }
  bool setXattr(const char* path, const char* name, const void* value, uint64_t size,
                int flags) override {
    return !Fails("setxattr") && TestWrapLocalClientFS::setXattr(path, name, value, size, flags);
  }
  bool listXattr(const char* path, std::vector<std::string>& names) override {
    return !Fails("listxattr") && TestWrapLocalClientFS::listXattr(path, names);
  }
  bool removeXattr(const char* path, const char* name) override {
    return !Fails("removexattr") && TestWrapLocalClientFS::removeXattr(path, name);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> failures_;  // operation -> errno
};

// An open file of ErrnoBackEnd: transfers and truncation fail as the back end's switches say.
class ErrnoFile : public TestWrapLocalClientFile {
 public:
  ErrnoFile(std::unique_ptr<ClientFile> wrapped, int flags, const ErrnoBackEnd* back_end)
      : TestWrapLocalClientFile(std::move(wrapped), flags), back_end_(back_end) {}

  int64_t read(void* buffer, uint64_t length) override {
    return back_end_->Fails("read") ? -1 : TestWrapLocalClientFile::read(buffer, length);
  }
  int64_t pread(void* buffer, uint64_t length, int64_t offset) override {
    return back_end_->Fails("read") ? -1 : TestWrapLocalClientFile::pread(buffer, length, offset);
  }
  int64_t write(const void* buffer, uint64_t length) override {
    return back_end_->Fails("write") ? -1 : TestWrapLocalClientFile::write(buffer, length);
  }
  int64_t pwrite(const void* buffer, uint64_t length, int64_t offset) override {
    return back_end_->Fails("write") ? -1
                                     : TestWrapLocalClientFile::pwrite(buffer, length, offset);
  }
  bool truncate(int64_t length) override {
    return !back_end_->Fails("truncate") && TestWrapLocalClientFile::truncate(length);
  }

 private:
  const ErrnoBackEnd* back_end_;
};

inline std::unique_ptr<ClientFile> ErrnoBackEnd::remoteOpen(const char* path, int flags,
                                                            uint32_t mode, int reserved) {
  if (Fails("open")) {
    return nullptr;
  }
  std::unique_ptr<ClientFile> file = TestWrapLocalClientFS::remoteOpen(path, flags, mode, reserved);
  if (file == nullptr) {
    return nullptr;
  }
  return std::make_unique<ErrnoFile>(std::move(file), flags, this);
}

inline std::unique_ptr<ClientFile> ErrnoBackEnd::openExclusive(const char* path, int flags,
                                                               uint32_t mode) {
  if (Fails("open")) {
    return nullptr;
  }
  std::unique_ptr<ClientFile> file = TestWrapLocalClientFS::openExclusive(path, flags, mode);
  if (file == nullptr) {
    return nullptr;
  }
  return std::make_unique<ErrnoFile>(std::move(file), flags, this);
}

}  // namespace tovi::frontend::testing
