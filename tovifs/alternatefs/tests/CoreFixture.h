// Test fixture of the core: a real AlternateFS over the local back end and the test back ends,
// working in a fresh temporary directory that is removed however the test ends.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tovifs/alternatefs/AlternateFS.h"
#include "tovifs/foundation/OptionSet.h"

namespace tovi::testing {

// A temporary directory, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qb-core-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (made != nullptr) {
      path_ = made;
    }
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Creates a file with the given content; returns its path.
  std::string Write(const std::string& name, const std::string& content) const {
    std::ofstream out(File(name), std::ios::binary);
    out << content;
    return File(name);
  }

 private:
  std::string path_;
};

// Option fields a test may change; each test starts from the defaults.
struct CoreOptions {
  int32_t closekeepcache = 0;
  bool notification_enable = false;
  bool fileprefetch = true;
};

class CoreTest : public ::testing::Test {
 protected:
  void StartCore(const CoreOptions& options) {
    unsetenv("TOVI_OPTIONS");
    OptionSet& set = OptionSet::Global();
    set.LoadDefaults();
    set.closekeepcache = options.closekeepcache;
    set.notification_enable = options.notification_enable;
    set.fileprefetch = options.fileprefetch;
    core_ = std::make_unique<AlternateFS>();
    ASSERT_EQ(AlternateFS::Global(), core_.get());
  }
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    StartCore(CoreOptions{});
  }
  void TearDown() override {
    core_.reset();
    OptionSet::Global().LoadDefaults();
  }
  void Restart(const CoreOptions& options) {
    core_.reset();
    StartCore(options);
  }

  // Opens through the core; -1 with errno on failure.
  int Open(const std::string& path, int flags, uint32_t mode = 0644) {
    ClientFilePtr file = core_->wrap_open(path.c_str(), flags, mode);
    if (!file) {
      return -1;
    }
    auto* handle = dynamic_cast<HandleClientFile*>(file.get());
    return handle != nullptr ? handle->getFd() : -1;
  }
  // Opens and expects failure; answers errno.
  int OpenError(const std::string& path, int flags) {
    errno = 0;
    ClientFilePtr file = core_->wrap_open(path.c_str(), flags, 0644);
    if (file) {
      auto* handle = dynamic_cast<HandleClientFile*>(file.get());
      if (handle != nullptr) {
        core_->CloseDescriptor(handle->getFd());
      }
      return 0;
    }
    return errno;
  }
  std::string ReadAt(int fd, uint64_t length, int64_t offset) {
    ClientFilePtr file = core_->LookupDescriptor(fd);
    if (!file) {
      return "<no file>";
    }
    std::string buffer(length, '\0');
    int64_t n = file->pread(buffer.data(), length, offset);
    return n < 0 ? "<error>" : buffer.substr(0, static_cast<size_t>(n));
  }
  // The namespace path of a file of the temporary directory on the "testLocal" back end.
  std::string CloudPath(const std::string& name) const {
    return "/tovi/testLocal/=" + dir_.File(name);
  }
  bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  TempDir dir_;
  std::unique_ptr<AlternateFS> core_;
};

}  // namespace tovi::testing
