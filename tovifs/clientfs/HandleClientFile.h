// Handle wrappers: files that stand in front of a back-end file to give it a descriptor of its
// own (FakeHandleClientFile), to answer for a directory without a file (FakeWeakHandleClientFile),
// to let several descriptors share one file with their own positions (SharedHandleClientFile),
// to add pushed-back bytes and pending file times (UngetcHandleClientFile), and to carry a
// duplicated descriptor once (FakeDupHandleClientFileReadHandleDeletes). Every wrapper derives
// from ForwardingHandleClientFile, which passes each call of the file interfaces to the real
// file, so a wrapper overrides only what it changes and no call is dropped on the way.
//
// Kept errno (FakeHandleClientFile): the wrapper saves errno, sets it to 0 and calls the
// wrapped file; an error the call leaves becomes the wrapper's last error and stays in errno,
// otherwise the saved errno is put back, so a successful call leaves errno as it was.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovifs/clientfs/ClientFile.h"

namespace tovi {

// The null device's name on this platform.
const char* NullDeviceName();
// The process-wide read-write descriptor of the null device, opened on first use (-1 when it
// cannot be opened). Thread-safe.
int NullDeviceDescriptor();
// Works once per process: called with -2 before any reservation it returns -1; the first other
// call with a number other than -1 duplicates the null device onto that number and keeps a new
// null-device descriptor, which that call and every later call return.
int ReserveDescriptor(int fd);

// Common base of the wrappers. Adds no data.
class PossFakingHandleClientFile : public HandleClientFile {
 public:
  // 43. Whether the object stands in for another file.
  virtual bool isFaking() = 0;
  // 44. The file it stands for, or null.
  virtual ClientFile* getWrapped() = 0;
  // 45. The file that serves the operations (the same as getWrapped here), or null.
  virtual ClientFile* getReal() = 0;
  // 46. Gives up closing the wrapper's descriptor.
  virtual void detach() = 0;
};

// Passes every call of ClientFile, NamedClientFile and HandleClientFile to getReal() (the calls
// of the named and handle interfaces when the real file has them). Without a real file a call
// gives the interface's own default, or -1 with errno EBADF where the interface has none
// (empty texts for names, no descriptor). isHandle is the wrapper's own. Thread-safety as the
// real file.
class ForwardingHandleClientFile : public PossFakingHandleClientFile {
 public:
  int64_t read(void* buffer, uint64_t length) override;
  int64_t write(const void* buffer, uint64_t length) override;
  int64_t lseek(int64_t offset, int whence) override;
  int close() override;
  int flush() override;
  int queueRead(int64_t offset, uint64_t length) override;
  int64_t collectRead(int ticket, void* buffer) override;
  int canQueueRead() override;
  int getFlags() override;
  bool isShareCompatible(int new_flags) override;
  int64_t getSize() override;
  int pendingUngetc(PosixStat* st) override;
  int64_t control(ClientFile* source, int64_t length, int64_t source_offset,
                  int64_t target_offset) override;
  int64_t auxValue() override;
  int64_t pread(void* buffer, uint64_t length, int64_t offset) override;
  int64_t pwrite(const void* buffer, uint64_t length, int64_t offset) override;
  uint64_t getContext() override;
  bool truncate(int64_t length) override;
  int cancelUpload() override;
  int fsync() override;
  int flushOnClose() override;
  void onNameRemoved() override;
  void keepBytesForRemoval() override;
  int nativeHandle() override;
  int posix_fallocate(int64_t offset, int64_t length) override;
  void onFork_enter() override;
  void onFork_childStart(const std::shared_ptr<void>& handed_down) override;
  void onFork_parentResume() override;
  int waitPending(const std::string& temporary_path) override;
  void onRenamed(const std::string& new_path) override;
  void reservedHook1() override;
  void reservedHook2() override;
  void reservedHook3(uint64_t size) override;
  void setKnownSize(uint64_t size) override;
  std::string getName() override;
  int64_t reservedQuery() override;
  std::string getErrorText() override;
  int getProcessSharingBits() override;
  void SetBitsProcessSharing(unsigned bits) override;
  void setFd(int fd) override;
  int getFd() override;
  bool isAtEnd() override;

 protected:
  // The real file as a named / handle file, or null.
  NamedClientFile* RealNamed();
  HandleClientFile* RealHandle();
};

// A wrapper that holds a private duplicate of the null-device descriptor. Not thread-safe for
// setFd; everything else as the wrapped file.
class FakingHandleClientFile : public ForwardingHandleClientFile {
 public:
  FakingHandleClientFile();
  bool isFaking() override { return true; }
  ClientFile* getWrapped() override { return nullptr; }
  ClientFile* getReal() override { return nullptr; }
  void detach() override {}
  void setFd(int fd) override { fd_ = fd; }
  int getFd() override { return fd_; }

 protected:
  int fd_;
};

// Gives a back-end file without a descriptor of its own a real descriptor number (on the null
// device). Owns the wrapped file. Transfers keep errno (above), are counted in the wrapper's
// own byte counter and set / clear the last-read flag. The descriptor is closed at destruction
// unless detached. Thread-safety as the wrapped file; the last error is atomic.
class FakeHandleClientFile : public FakingHandleClientFile {
 public:
  FakeHandleClientFile(std::unique_ptr<ClientFile> wrapped, const std::string& name,
                       int64_t known_size, int flags);
  ~FakeHandleClientFile() override;

  int64_t read(void* buffer, uint64_t length) override;
  int64_t write(const void* buffer, uint64_t length) override;
  int close() override;
  int flush() override;
  // The flags without the fake-shared mark.
  int getFlags() override { return flags_ & ~kOpenFakeSharedMark; }
  // EBADF, -1 without a descriptor or file; a named file's size; else the known size.
  int64_t getSize() override;
  int64_t pread(void* buffer, uint64_t length, int64_t offset) override;
  int64_t pwrite(const void* buffer, uint64_t length, int64_t offset) override;
  // The wrapper's own byte counter.
  uint64_t getContext() override { return ClientFile::getContext(); }
  bool truncate(int64_t length) override;
  int fsync() override;
  int flushOnClose() override;
  int posix_fallocate(int64_t offset, int64_t length) override;
  // Passes the new path to the real file, then takes the name again from it (the new path
  // itself when the real file keeps no name).
  void onRenamed(const std::string& new_path) override;
  std::string getName() override;
  // The text of the last error (errno is set to it), or empty without one.
  std::string getErrorText() override;
  int getProcessSharingBits() override;
  // Passed to a named wrapped file; bit kShareFakeShared also sets the fake-shared mark.
  void SetBitsProcessSharing(unsigned bits) override;
  bool isAtEnd() override;
  ClientFile* getWrapped() override { return wrapped_.get(); }
  ClientFile* getReal() override { return wrapped_.get(); }
  void detach() override { detached_ = true; }

  int LastError() const { return last_error_.load(); }

 private:
  template <typename Call>
  auto KeptErrno(Call call) -> decltype(call());
  NamedClientFile* Named() { return dynamic_cast<NamedClientFile*>(wrapped_.get()); }

  int64_t known_size_;
  mutable std::mutex name_mutex_;  // guards name_: a rename may run while a close reads it
  std::string name_;
  std::unique_ptr<ClientFile> wrapped_;
  int flags_;
  std::atomic<int> last_error_{0};
  bool detached_ = false;
};

// An open of a directory (or of a namespace root) with no back-end file behind it. Reads and
// seeks fail with the directory error: ENOTSUP without O_DIRECTORY, EBADF with O_PATH, else
// EISDIR; writes fail with EBADF. Closes its descriptor at destruction. Thread-safe except
// onRenamed and setFd.
class FakeWeakHandleClientFile : public FakingHandleClientFile {
 public:
  FakeWeakHandleClientFile(const std::string& path, ClientFS* file_system, int64_t flags);
  ~FakeWeakHandleClientFile() override;

  int64_t read(void* buffer, uint64_t length) override;
  int64_t write(const void* buffer, uint64_t length) override;
  int64_t lseek(int64_t offset, int whence) override;
  int close() override { return 0; }
  int flush() override { return 0; }
  int queueRead(int64_t offset, uint64_t length) override;
  int64_t collectRead(int ticket, void* buffer) override;
  int canQueueRead() override;
  int getFlags() override { return static_cast<int>(flags_); }
  int64_t getSize() override;
  int64_t control(ClientFile* source, int64_t length, int64_t source_offset,
                  int64_t target_offset) override;
  int64_t pread(void* buffer, uint64_t length, int64_t offset) override;
  int64_t pwrite(const void* buffer, uint64_t length, int64_t offset) override;
  bool truncate(int64_t length) override;
  void onRenamed(const std::string& new_path) override { path_ = new_path; }
  std::string getName() override { return path_; }
  std::string getErrorText() override;
  bool isAtEnd() override;

  ClientFS* FileSystem() const { return file_system_; }
  int LastError() const { return last_error_.load(); }

 private:
  int64_t DirectoryError();

  std::string path_;
  ClientFS* file_system_;  // not owned
  int64_t flags_;
  std::atomic<int> last_error_{0};
};

// One descriptor of a file object that several opens share. The first wrapper (made around the
// file) forwards transfers; clones keep their own position and use the file's pread / pwrite.
// The last close among the first wrapper and its clones closes the file. Each wrapper is used
// by one descriptor; the share count is atomic.
class SharedHandleClientFile : public ForwardingHandleClientFile {
 public:
  // The first wrapper. When a FakeHandleClientFile is found below file (through getReal), it
  // is detached and this wrapper closes that descriptor itself; so does a wrapper of an earlier
  // sharing found on the way that would close the same descriptor (each number is closed once).
  explicit SharedHandleClientFile(std::shared_ptr<HandleClientFile> file);
  // A clone on the same file with position 0, descriptor new_fd and flags new_flags plus the
  // first wrapper's marks; null for new_fd -1.
  std::unique_ptr<SharedHandleClientFile> Clone(int new_fd, int new_flags);

  int64_t read(void* buffer, uint64_t length) override;
  int64_t write(const void* buffer, uint64_t length) override;
  int64_t lseek(int64_t offset, int whence) override;
  // Shared close: 0, except that the last close closes the file itself and returns its
  // result (with its errno).
  int close() override;
  // Collecting a deferred read is refused (ENOTSUP).
  int64_t collectRead(int ticket, void* buffer) override;
  int getFlags() override { return flags_; }
  // Positioned transfers and size changes check the descriptor's access mode first (EBADF).
  int64_t pread(void* buffer, uint64_t length, int64_t offset) override;
  int64_t pwrite(const void* buffer, uint64_t length, int64_t offset) override;
  bool truncate(int64_t length) override;
  int posix_fallocate(int64_t offset, int64_t length) override;
  void setFd(int fd) override { fd_ = fd; }
  int getFd() override { return fd_; }
  bool isAtEnd() override;
  bool isFaking() override;
  ClientFile* getWrapped() override { return file_.get(); }
  ClientFile* getReal() override { return file_.get(); }
  void detach() override { close_fd_ = false; }
  int getSharedFd() { return fd_; }

  bool IsFirst() const { return first_; }
  int64_t ShareCount() const { return share_count_->load(); }

 private:
  SharedHandleClientFile(std::shared_ptr<HandleClientFile> file, int fd, int flags,
                         std::shared_ptr<std::atomic<int64_t>> share_count);
  bool AccessAllows(bool writing);

  std::shared_ptr<HandleClientFile> file_;
  std::atomic<int64_t> position_{0};
  int fd_;
  bool first_;
  int flags_;
  bool close_fd_;
  std::shared_ptr<std::atomic<int64_t>> share_count_;
};

// Adds a push-back buffer (for reading line by line) and the file times set while the file was
// open. Forwards every call it does not own (fsync, cancelUpload, posix_fallocate included).
// Not thread-safe: one reader at a time (pread goes through the push-back buffer, under the
// object's mutex, as the interface's default does).
class UngetcHandleClientFile : public ForwardingHandleClientFile {
 public:
  // Applies pending times at close: (descriptor, name, {atime, mtime}, mode value). Installed
  // by the core; returns 0 or -1.
  using TimesApplier =
      std::function<int(int fd, const std::string& name, const PosixTime times[2], int mode)>;
  static void SetTimesApplier(TimesApplier applier);

  // Pending-times modes.
  static constexpr int kTimesNone = 0;
  static constexpr int kTimesNow = 1;
  static constexpr int kTimesRecorded = 2;
  // Nanoseconds values of a recorded time: keep that time, or use the current time.
  static constexpr int64_t kTimeKeep = -2;
  static constexpr int64_t kTimeNow = -1;

  explicit UngetcHandleClientFile(std::shared_ptr<HandleClientFile> file);

  // Reads pushed-back bytes first, then from the file.
  int64_t read(void* buffer, uint64_t length) override;
  // One byte as 0..255; -1 with errno 0 at end of file, -1 on failure. With read_ahead > 1 and
  // an empty buffer, up to read_ahead bytes are read ahead into the buffer first.
  int getc(int64_t read_ahead);
  // Pushes one byte back (the next read returns it first).
  void ungetc(unsigned char byte) { pushback_.push_back(static_cast<char>(byte)); }
  // Records times to apply at close.
  void SetPendingTimes(int mode, PosixTime atime, PosixTime mtime);

  int64_t write(const void* buffer, uint64_t length) override;
  int64_t lseek(int64_t offset, int whence) override;
  int close() override;
  int getFlags() override { return file_->getFlags() | (flags_ & kOpenWrapperMarks); }
  int pendingUngetc(PosixStat* st) override;
  int64_t pread(void* buffer, uint64_t length, int64_t offset) override {
    return ClientFile::pread(buffer, length, offset);
  }
  int64_t pwrite(const void* buffer, uint64_t length, int64_t offset) override;
  // The wrapper's own byte counter (started from the file's).
  uint64_t getContext() override { return ClientFile::getContext(); }
  bool truncate(int64_t length) override;
  // False while bytes are pushed back; otherwise the file's answer.
  bool isAtEnd() override { return pushback_.empty() && file_->isAtEnd(); }
  bool isFaking() override;
  ClientFile* getWrapped() override { return file_.get(); }
  ClientFile* getReal() override { return file_.get(); }
  void detach() override {}

  uint64_t PushedBack() const { return pushback_.size(); }

 private:
  std::shared_ptr<HandleClientFile> file_;
  std::vector<char> pushback_;  // bytes are taken from the end
  int flags_ = kOpenUngetcMark;
  int times_mode_ = kTimesNone;
  PosixTime atime_{0, kTimeKeep};
  PosixTime mtime_{0, kTimeKeep};
};

// A one-shot carrier of a duplicated descriptor: every transfer fails with EFAULT; getFd hands
// the descriptor over once (later calls give -1). Names and every other call go to the other
// file (not owned).
class FakeDupHandleClientFileReadHandleDeletes : public ForwardingHandleClientFile {
 public:
  FakeDupHandleClientFileReadHandleDeletes(int fd, ClientFile* other) : fd_(fd), other_(other) {}
  ~FakeDupHandleClientFileReadHandleDeletes() override;

  int64_t read(void*, uint64_t) override { return Fault(); }
  int64_t write(const void*, uint64_t) override { return Fault(); }
  int64_t lseek(int64_t, int) override { return Fault(); }
  int close() override { return static_cast<int>(Fault()); }
  int flush() override { return static_cast<int>(Fault()); }
  int queueRead(int64_t, uint64_t) override { return static_cast<int>(Fault()); }
  int64_t collectRead(int, void*) override { return Fault(); }
  int canQueueRead() override { return static_cast<int>(Fault()); }
  int getFlags() override { return static_cast<int>(Fault()); }
  int64_t getSize() override { return -1; }
  int64_t pread(void*, uint64_t, int64_t) override { return Fault(); }
  int64_t pwrite(const void*, uint64_t, int64_t) override { return Fault(); }
  std::string getErrorText() override { return ErrnoText(); }
  void setFd(int) override {}
  // Hands the descriptor over: the caller owns it from now on; later calls give -1.
  int getFd() override;
  bool isAtEnd() override {
    Fault();
    return false;
  }
  bool isFaking() override { return true; }
  ClientFile* getWrapped() override { return other_; }
  ClientFile* getReal() override { return other_; }
  void detach() override {}

 private:
  static int64_t Fault() {
    errno = EFAULT;
    return -1;
  }
  int fd_;
  ClientFile* other_;  // not owned
};

}  // namespace tovi
