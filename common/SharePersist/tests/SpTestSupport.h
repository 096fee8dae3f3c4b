// Fixtures of the record-store tests: temporary database directories, environment overrides
// and child processes that report back through a pipe.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/SharePersist/SharePersist.h"
#include "platform/win32/EnvStore.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi::test {

// The store reports through the process logger (standard error at the error level unless
// TOVI_LOG says otherwise); every test binary of the store has one.
class LoggerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (GetProcessLogger() == nullptr) {
      CreateProcessLogger();
    }
  }
};
inline ::testing::Environment* const kLoggerEnvironment =
    ::testing::AddGlobalTestEnvironment(new LoggerEnvironment);

// A fresh directory removed with everything in it when the test ends, passed or failed.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sptest.XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (made != nullptr) {
      path_ = made;
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    if (old != nullptr)
      old_ = old;
    Apply(value);
  }
  ~ScopedEnv() { Apply(old_ ? old_->c_str() : nullptr); }

 private:
  // The store reads its variables through the process's environment store.
  void Apply(const char* value) {
    if (value != nullptr) {
      setenv(name_.c_str(), value, 1);
      win32::EnvStore::Instance().SetEnv(name_, value, 0);
    } else {
      unsetenv(name_.c_str());
      win32::EnvStore::Instance().UnSetEnv(name_, 0);
    }
  }

 public:
 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A small map for test databases: LMDB maps the upper size as a (sparse) file.
inline constexpr const char kSmallGeometry[] = "1M,20M,64M,512K,0,16K";

// A record of `size` bytes (header included) with a recognisable payload.
inline std::vector<unsigned char> MakeRecord(uint32_t object_class, uint32_t size, uint64_t expiry,
                                             unsigned char fill) {
  std::vector<unsigned char> bytes(size < sizeof(SpRecordBase) ? sizeof(SpRecordBase) : size, fill);
  SpRecordBase header{object_class, size, 7, expiry};
  std::memcpy(bytes.data(), &header, sizeof(header));
  return bytes;
}
inline const SpRecordBase* AsRecord(const std::vector<unsigned char>& bytes) {
  return reinterpret_cast<const SpRecordBase*>(bytes.data());
}

// Raw access with LMDB behind the store's back (the store must be closed): a put of `bytes`
// under `key`, and a change of the engine record in place.
void PutRaw(const std::string& dir, const SpKey128& key, const std::vector<unsigned char>& bytes);
void DamageEngineRecord(const std::string& dir,
                        const std::function<void(SpStaticEngineRecord*)>& damage);

// A child process made by fork that runs `body` and exits with its result. Talks to the
// parent over two pipes (one byte at a time). The destructor waits for the child (bounded by
// the test's own time-out) so that no child outlives its test.
class Child {
 public:
  explicit Child(const std::function<int(Child&)>& body) {
    if (pipe(to_child_) != 0 || pipe(to_parent_) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(to_child_[1]);
      close(to_parent_[0]);
      int rc = body(*this);
      _exit(rc);
    }
    close(to_child_[0]);
    close(to_parent_[1]);
  }
  ~Child() { Wait(); }
  pid_t pid() const { return pid_; }
  // In the child: tell the parent / wait for the parent.
  void TellParent(char c) { (void)!write(to_parent_[1], &c, 1); }
  char WaitParent() {
    char c = 0;
    return read(to_child_[0], &c, 1) == 1 ? c : 0;
  }
  // In the parent.
  void Tell(char c) { (void)!write(to_child_[1], &c, 1); }
  char WaitChild() {
    char c = 0;
    return read(to_parent_[0], &c, 1) == 1 ? c : 0;
  }
  // Reads everything the child writes to the parent until it closes its end.
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(to_parent_[0], buf, sizeof(buf))) > 0)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }
  void WriteToParent(const void* data, size_t size) { (void)!write(to_parent_[1], data, size); }
  // Exit status of the child, -1 when it did not exit normally.
  int Wait() {
    if (pid_ <= 0)
      return status_;
    int st = 0;
    if (waitpid(pid_, &st, 0) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    pid_ = -1;
    close(to_child_[1]);
    close(to_parent_[0]);
    return status_;
  }

 private:
  int to_child_[2] = {-1, -1};
  int to_parent_[2] = {-1, -1};
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace tovi::test
