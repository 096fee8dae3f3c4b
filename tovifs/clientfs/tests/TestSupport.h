// Shared test fixtures: a temporary directory, and a stand-in object-storage back end.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tovifs/clientfs/RemoteClientFS.h"

namespace tovi::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qb-clientfs-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes text to path (created or replaced).
inline void WriteFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// A stand-in for a cloud back end (the cloud file systems are built elsewhere, on this
// library): it answers readlink from a table of link entries, remembers the last path each
// operation received, and reports every other object as missing. Not a model of any store.
class StandInCloudFS : public RemoteClientFS {
 public:
  explicit StandInCloudFS(std::string name, int bucket_components = 1)
      : name_(std::move(name)), bucket_components_(bucket_components) {}

  struct Link {
    std::string target;
    bool hard = false;
  };
  std::map<std::string, Link> links;    // back-end path -> link
  std::map<std::string, int> missing;   // back-end path -> errno of readlink
  std::string last_path;
  std::string last_second_path;
  std::string last_op;
  void* user_data_answer = nullptr;

  std::string_view FsTypeName() const override { return name_; }
  int BucketComponentCount(const char*) const override { return bucket_components_; }
  std::unique_ptr<ClientFile> remoteOpen(const char* path, int, uint32_t, int) override {
    Record("open", path);
    errno = ENOENT;
    return nullptr;
  }
  int remoteRm(const char* path) override {
    Record("rm", path);
    return 0;
  }
  int mkdir(const char* path, uint32_t) override {
    Record("mkdir", path);
    return 0;
  }
  int rmdir(const char* path) override {
    Record("rmdir", path);
    return 0;
  }
  int rename(const char* from, const char* to, bool) override {
    Record("rename", from, to);
    return 0;
  }
  int readDir(const char* path, DirListing&, bool) override {
    Record("readDir", path);
    return 0;
  }
  std::unique_ptr<ClientFile> openExclusive(const char* path, int, uint32_t) override {
    Record("openExclusive", path);
    errno = ENOTSUP;
    return nullptr;
  }
  bool utimes(const char* path, const SetAttrRecord&) override {
    Record("utimes", path);
    return true;
  }
  std::string readlink(const char* path, bool& hard) override {
    Record("readlink", path);
    hard = false;
    auto it = links.find(path);
    if (it != links.end()) {
      hard = it->second.hard;
      return it->second.target;
    }
    auto m = missing.find(path);
    errno = m != missing.end() ? m->second : EINVAL;
    return std::string();
  }
  bool link(const char* from, const char* to) override {
    Record("link", from, to);
    return true;
  }
  bool symlink(const char* target, const char* path) override {
    Record("symlink", target, path);
    return true;
  }
  int statfs(StatfsRecord&, const char* path) override {
    Record("statfs", path);
    return 0;
  }
  int remoteCopy(const std::string& from, const std::string& to, int64_t) override {
    Record("remoteCopy", from.c_str(), to.c_str());
    return 0;
  }
  void* SetUserData(void* data) override {
    RemoteClientFS::SetUserData(data);
    return user_data_answer;
  }

 private:
  void Record(const char* op, const char* path, const char* second = nullptr) {
    last_op = op;
    last_path = path != nullptr ? path : "<null>";
    last_second_path = second != nullptr ? second : "";
  }
  std::string name_;
  int bucket_components_;
};

}  // namespace tovi::testing
