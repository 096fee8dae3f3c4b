// Back ends that emulate object storage on the local machine, so that the machinery built for
// cloud back ends runs without a cloud:
//   TestWrapLocalClientFS ("testLocal"): maps each path to a local path (ToLocalPath) and
//     forwards to a private LocalClientFS; one bucket "=" that shows the local machine.
//   TestMinWrapLocalClientFS ("testMinLocal"): a minimal store that refuses extended
//     attributes, hard links, time setting, exclusive creation and statistics, reports owner
//     and group 0 with folded permission bits, and refuses paths that are not normalised.
// Both are stateless beyond their private LocalClientFS and thread-safe.
#pragma once

#include <memory>
#include <string>

#include "tovifs/clientfs/LocalClientFS.h"
#include "tovifs/clientfs/RemoteClientFS.h"
#include "tovifs/clientfs/RemoteClientFile.h"

namespace tovi {

// The local name a path maps to when its form is not recognised.
inline constexpr const char* kTestBadName = "//?<BAD:NAME>?//";

// True for the bytes 0x01..0x1F and " * : < > ? \ | (stored escaped in local names).
bool IsReservedNameChar(unsigned char c);
// Escapes every reserved character c as the private-use code point U+F080 + c (UTF-8).
std::string EscapeReservedChars(const std::string& text);
// Turns every escaped reserved character back into the character, in place.
void UnescapeReservedChars(std::string& name);

// Thread-safe (stateless; the private LocalClientFS keeps only its empty root).
class TestWrapLocalClientFS : public RemoteClientFS {
 public:
  TestWrapLocalClientFS() = default;

  // The local path of a back-end path (see the .cpp for the forms).
  static std::string ToLocalPath(const std::string& path);

  // Notes a bucket's local directory when the mount starts: when no component of `directory`
  // (absolute) is a symbolic link, the directory and every directory above it answer readlink
  // "not a link" from then on without asking the file system (each resolution of a path in
  // the bucket walks those components again). A directory with a link in its path is not
  // noted. Process-wide; thread-safe.
  static void NoteLinkFreeRoot(const std::string& directory);

  // Extended attributes are kept on the mapped local path itself (lsetxattr and friends).
  bool setXattr(const char* path, const char* name, const void* value, uint64_t size,
                int flags) override;
  bool getXattr(const char* path, const char* name, void* buffer, uint64_t& size) override;
  bool listXattr(const char* path, std::vector<std::string>& names) override;
  bool removeXattr(const char* path, const char* name) override;
  int mkdir(const char* path, uint32_t mode) override;
  int rmdir(const char* path) override;
  int rename(const char* old_path, const char* new_path, bool no_replace) override;
  int readDir(const char* path, DirListing& listing, bool prefetch) override;
  std::unique_ptr<ClientFile> openExclusive(const char* path, int flags, uint32_t mode) override;
  // A symbolic link reports itself (lstat of the mapped path); the bucket and drive roots get
  // the root answer.
  int stat(const char* path, PosixStat& st, bool hint, bool* posix_mode) override;
  bool utimes(const char* path, const SetAttrRecord& attrs) override;
  std::string readlink(const char* path, bool& hard_link) override;
  bool link(const char* existing_path, const char* new_path) override;
  bool symlink(const char* target, const char* link_path) override;
  int statfs(StatfsRecord& record, const char* path) override;
  // Another local name of the same file (same device and inode), found by a walk of its
  // directory and up to two above it, at most kOtherNameWalkLimit entries; empty without one.
  std::string otherLinkName(const char* path) override;
  static constexpr size_t kOtherNameWalkLimit = 100000;

  std::string_view FsTypeName() const override { return "testLocal"; }
  // 2 for a path beginning with "&", 0 for one beginning with a single "/", else 1.
  int BucketComponentCount(const char* path) const override;
  std::unique_ptr<ClientFile> remoteOpen(const char* path, int flags, uint32_t mode,
                                         int reserved) override;
  int remoteRm(const char* path) override;

  // Whether a mapped path is acceptable to this back end (always, here).
  virtual bool IsNormalisedPath(const std::string& /*local_path*/) const { return true; }

 protected:
  // Maps path and applies IsNormalisedPath; false (after the standard-error line, errno
  // EHOSTUNREACH) when the check fails.
  bool MapChecked(const char* path, std::string& local) const;
  // The answer for a bucket or drive root.
  void RootAnswer(const std::string& path, const std::string& local, PosixStat& st) const;

  LocalClientFS local_;
};

// Thread-safe, as TestWrapLocalClientFS.
class TestMinWrapLocalClientFS : public TestWrapLocalClientFS {
 public:
  bool setXattr(const char* path, const char* name, const void* value, uint64_t size,
                int flags) override;
  bool getXattr(const char* path, const char* name, void* buffer, uint64_t& size) override;
  bool listXattr(const char* path, std::vector<std::string>& names) override;
  bool removeXattr(const char* path, const char* name) override;
  int readDir(const char* path, DirListing& listing, bool prefetch) override;
  std::unique_ptr<ClientFile> openExclusive(const char* path, int flags, uint32_t mode) override;
  int stat(const char* path, PosixStat& st, bool hint, bool* posix_mode) override;
  // Time setting is refused: ENOTSUP, false.
  bool utimes(const char* path, const SetAttrRecord& attrs) override;
  bool link(const char* existing_path, const char* new_path) override;
  int statfs(StatfsRecord& record, const char* path) override;
  std::unique_ptr<ClientFile> remoteOpen(const char* path, int flags, uint32_t mode,
                                         int reserved) override;

  std::string_view FsTypeName() const override { return "testMinLocal"; }
  // False for "//", "/./", "/../", a backslash, a trailing "/." or (3+ characters) "/..".
  bool IsNormalisedPath(const std::string& local_path) const override;
};

// The open file of TestWrapLocalClientFS: forwards to the local file it owns. Thread-safe as
// the local file is.
class TestWrapLocalClientFile : public RemoteClientFile {
 public:
  TestWrapLocalClientFile(std::unique_ptr<ClientFile> wrapped, int flags)
      : wrapped_(std::move(wrapped)), flags_(flags) {}

  int64_t read(void* buffer, uint64_t length) override { return wrapped_->read(buffer, length); }
  int64_t write(const void* buffer, uint64_t length) override {
    return wrapped_->write(buffer, length);
  }
  int64_t lseek(int64_t offset, int whence) override { return wrapped_->lseek(offset, whence); }
  int close() override { return wrapped_->close(); }
  int flush() override { return wrapped_->flush(); }
  int queueRead(int64_t offset, uint64_t length) override {
    return wrapped_->queueRead(offset, length);
  }
  int64_t collectRead(int ticket, void* buffer) override {
    return wrapped_->collectRead(ticket, buffer);
  }
  int canQueueRead() override { return wrapped_->canQueueRead(); }
  int getFlags() override { return flags_; }
  // O_PATH opens share unless this file is write-only (and not O_PATH); otherwise a new
  // read-only open needs a readable file, write-only a writable one, read-write a read-write
  // one.
  bool isShareCompatible(int new_flags) override;
  int64_t getSize() override { return wrapped_->getSize(); }
  // Between two files of this kind, the local files' control; otherwise EXDEV.
  int64_t control(ClientFile* source, int64_t length, int64_t source_offset,
                  int64_t target_offset) override;
  int64_t auxValue() override { return wrapped_->auxValue(); }
  int64_t pread(void* buffer, uint64_t length, int64_t offset) override {
    return wrapped_->pread(buffer, length, offset);
  }
  int64_t pwrite(const void* buffer, uint64_t length, int64_t offset) override {
    return wrapped_->pwrite(buffer, length, offset);
  }
  uint64_t getContext() override { return wrapped_->getContext(); }
  bool truncate(int64_t length) override { return wrapped_->truncate(length); }
  int fsync() override { return wrapped_->fsync(); }
  std::string getName() override { return std::string(); }
  std::string getErrorText() override { return std::string(); }

  ClientFile* Wrapped() const { return wrapped_.get(); }

 private:
  std::unique_ptr<ClientFile> wrapped_;
  int flags_;
};

// The open file of TestMinWrapLocalClientFS: forwards transfers to the local file it owns and
// serves no deferred reads. Thread-safe as the local file is.
class TestMinWrapLocalClientFile : public RemoteClientFile {
 public:
  TestMinWrapLocalClientFile(std::unique_ptr<ClientFile> wrapped, int flags)
      : wrapped_(std::move(wrapped)), flags_(flags) {}

  int64_t read(void* buffer, uint64_t length) override { return wrapped_->read(buffer, length); }
  int64_t write(const void* buffer, uint64_t length) override {
    return wrapped_->write(buffer, length);
  }
  int64_t lseek(int64_t offset, int whence) override { return wrapped_->lseek(offset, whence); }
  int close() override { return wrapped_->close(); }
  int flush() override { return wrapped_->flush(); }
  int queueRead(int64_t, uint64_t) override { return 0; }
  int64_t collectRead(int, void*) override { return 0; }
  int canQueueRead() override { return 0; }
  int getFlags() override { return flags_; }
  bool isShareCompatible(int) override { return false; }
  int64_t getSize() override { return wrapped_->getSize(); }
  int64_t control(ClientFile*, int64_t, int64_t, int64_t) override {
    errno = ENOTSUP;
    return -1;
  }
  int64_t pread(void* buffer, uint64_t length, int64_t offset) override {
    return wrapped_->pread(buffer, length, offset);
  }
  int64_t pwrite(const void* buffer, uint64_t length, int64_t offset) override {
    return wrapped_->pwrite(buffer, length, offset);
  }
  uint64_t getContext() override { return wrapped_->getContext(); }
  bool truncate(int64_t length) override { return wrapped_->truncate(length); }
  int fsync() override { return wrapped_->fsync(); }
  std::string getName() override;
  std::string getErrorText() override;

 private:
  std::unique_ptr<ClientFile> wrapped_;
  int flags_;
};

}  // namespace tovi
