// A fake back end for tests, registered as "testLinks": it keeps symbolic links and stat
// answers in memory. Neither the local back end nor the test back ends store links or let a
// test choose owners, so this fake stands in where a test needs a back end that reports a link
// target or an owner such as the unmapped id.
#pragma once

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "tovifs/clientfs/RemoteClientFS.h"

namespace tovi::testing {

// Thread-safe: mutex_ guards both maps.
class LinkStoreFS : public RemoteClientFS {
 public:
  // Paths are the back end's remainders, e.g. "bucket/link".
  void AddLink(const std::string& path, const std::string& target) {
    std::lock_guard<std::mutex> lock(mutex_);
    links_[path] = target;
  }
  void AddStat(const std::string& path, const PosixStat& st) {
    std::lock_guard<std::mutex> lock(mutex_);
    stats_[path] = st;
  }

  std::string_view FsTypeName() const override { return "testLinks"; }
  std::string readlink(const char* path, bool& hard_link) override {
    std::lock_guard<std::mutex> lock(mutex_);
    hard_link = false;
    auto it = links_.find(Strip(path));
    if (it != links_.end()) {
      return it->second;
    }
    errno = stats_.count(Strip(path)) != 0 ? EINVAL : ENOENT;
    return std::string();
  }
  int stat(const char* path, PosixStat& st, bool, bool* posix_mode) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (posix_mode != nullptr) {
      *posix_mode = false;
    }
    auto it = stats_.find(Strip(path));
    if (it == stats_.end()) {
      errno = ENOENT;
      return -1;
    }
    st = it->second;
    return 0;
  }
  std::unique_ptr<ClientFile> remoteOpen(const char*, int, uint32_t, int) override {
    return Refuse<std::unique_ptr<ClientFile>>();
  }
  int remoteRm(const char*) override { return Refuse<int>(-1); }
  int mkdir(const char*, uint32_t) override { return Refuse<int>(-1); }
  int rmdir(const char*) override { return Refuse<int>(-1); }
  int rename(const char*, const char*, bool) override { return Refuse<int>(-1); }
  int readDir(const char*, DirListing&, bool) override { return Refuse<int>(-1); }
  std::unique_ptr<ClientFile> openExclusive(const char*, int, uint32_t) override {
    return Refuse<std::unique_ptr<ClientFile>>();
  }
  bool utimes(const char*, const SetAttrRecord&) override { return Refuse<bool>(false); }
  bool link(const char*, const char*) override { return Refuse<bool>(false); }
  bool symlink(const char*, const char*) override { return Refuse<bool>(false); }
  int statfs(StatfsRecord&, const char*) override { return Refuse<int>(-1); }

 private:
  template <typename T>
  static T Refuse(T value = T()) {
    errno = ENOTSUP;
    return value;
  }
  // The remainder may arrive with or without the scheme.
  static std::string Strip(const char* path) {
    std::string text = path != nullptr ? path : "";
    size_t scheme = text.find("://");
    return scheme == std::string::npos ? text : text.substr(scheme + 3);
  }

  std::mutex mutex_;  // guards links_ and stats_
  std::map<std::string, std::string> links_;
  std::map<std::string, PosixStat> stats_;
};

}  // namespace tovi::testing
