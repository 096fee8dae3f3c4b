// Shared pieces of the read-ahead tests: a temporary directory and a counting back end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tovifs/clientfs/LocalClientFS.h"
#include "tovifs/foundation/StringUtils.h"
#include "tovifs/metadata/FileLists.h"

namespace tovi::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/readahead.XXXXXX";
    char* made = mkdtemp(pattern.data());
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  // Writes a file (creating its directories) below the directory.
  void Write(const std::string& relative, const std::string& text) const {
    const std::filesystem::path full = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << text;
  }
  void MakeDir(const std::string& relative) const {
    std::filesystem::create_directories(std::filesystem::path(path_) / relative);
  }

 private:
  std::string path_;
};

// A test double: serves the bucket "s3://b" from a local directory through the real local back
// end, counts every open (in order) and fills the attribute records of listings (which the
// local back end leaves to its callers). readDir of a path in fail_listing is a fault injected
// on purpose.
class CountingS3FS : public LocalClientFS {
 public:
  explicit CountingS3FS(const std::string& root) : LocalClientFS(root.c_str()), root_(root) {}

  static constexpr const char* kBucket = "s3://b";

  std::unique_ptr<ClientFile> open(const char* path, int flags, uint32_t mode) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      opens_.push_back(path);
    }
    return LocalClientFS::open(Local(path).c_str(), flags, mode);
  }
  int stat(const char* path, PosixStat& st, bool hint, bool* posix_mode) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++stats_;
      stat_paths_.push_back(path);
    }
    return LocalClientFS::stat(Local(path).c_str(), st, hint, posix_mode);
  }
  int readDir(const char* path, DirListing& listing, bool prefetch) override {
    std::string key = path;
    while (key.size() > 1 && key.back() == '/') {
      key.pop_back();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++listings_;
      if (fail_listing.count(key) != 0) {
        errno = EIO;
        return -1;
      }
    }
    const std::string local = Local(path);
    DirListing raw;
    if (LocalClientFS::readDir(local.c_str(), raw, prefetch) != 0) {
      return -1;
    }
    for (auto& item : raw) {
      if (item->name == "." || item->name == "..") {
        continue;
      }
      struct ::stat st;
      const std::string full = root_ + "/" + local + "/" + item->name;
      if (::stat(full.c_str(), &st) != 0) {
        continue;
      }
      item->attrib = std::make_unique<NFSFileAttrib>();
      item->attrib->type = S_ISDIR(st.st_mode) ? kNfsDirectory : kNfsRegular;
      item->attrib->size = static_cast<uint64_t>(st.st_size);
      item->fileid = st.st_ino;
      listing.push_back(std::move(item));
    }
    return 0;
  }

  std::vector<std::string> Opens() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opens_;
  }
  size_t OpenCount(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& p : opens_) {
      n += p == path ? 1 : 0;
    }
    return n;
  }
  int Listings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return listings_;
  }
  int Stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
  }
  std::vector<std::string> StatPaths() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stat_paths_;
  }

  std::set<std::string> fail_listing;

 private:
  static std::string Local(const std::string& path) {
    const std::string bucket = kBucket;
    if (path.rfind(bucket, 0) != 0) {
      return "/nonexistent-outside-bucket";
    }
    // The key has the backslash itself where the location has its name form.
    std::string rest = NameFormToBackslashes(path.substr(bucket.size()));
    return rest.empty() ? std::string("/") : rest;
  }

  std::string root_;
  mutable std::mutex mutex_;
  std::vector<std::string> opens_;
  int listings_ = 0;
  int stats_ = 0;
  std::vector<std::string> stat_paths_;
};

// A real child process: /bin/sh started with argv (argv[0] is what its argument list shows)
// in cwd under uid, waited for until it shows that argument list; killed at the end.
class ArgvProcess {
 public:
  ArgvProcess(uid_t uid, const std::string& cwd, std::vector<std::string> argv) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);  // its own group, so that the shell's children go with it
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
        _exit(126);
      }
      if (uid != getuid() && setuid(uid) != 0) {
        _exit(126);
      }
      std::vector<char*> args;
      for (auto& a : argv) {
        args.push_back(a.data());
      }
      args.push_back(nullptr);
      execv("/bin/sh", args.data());
      _exit(127);
    }
    if (pid_ > 0) {
      setpgid(pid_, pid_);  // also here: the child may not have run yet
    }
    // Wait (bounded) until the child shows its own argument list.
    for (int i = 0; i < 500; ++i) {
      std::vector<std::string> seen;
      if (ReadProcessArguments(pid_, 1 << 16, &seen) && !seen.empty() && seen[0] == argv[0] &&
          ProcessOwnerUid(pid_) == static_cast<int64_t>(uid)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ArgvProcess() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace tovi::testing
