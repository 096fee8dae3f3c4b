// The open-file interface: ClientFile (every open file), NamedClientFile (a file that knows
// its path, error text and process-sharing bits) and HandleClientFile (a file with a runtime
// descriptor). ClientFS::open creates them; the core keeps them behind descriptors, often
// behind the handle wrappers of HandleClientFile.h.
//
// Results follow the convention of ClientFS.h: -1 (or false) with errno set by name on
// failure, except posix_fallocate, which returns the error number itself.
// Whence values for lseek are SEEK_SET, SEEK_CUR and SEEK_END.
//
// Thread safety: files are used by several threads at once. Only the default pread / pwrite
// lock (the object's recursive mutex) so that their seek-transfer-seek is not interleaved with
// another default pread / pwrite of the same object; read, write and lseek take no lock and
// share the position. The byte counter is atomic. File kinds with more state lock it
// themselves.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tovifs/clientfs/ClientFS.h"

namespace tovi {

class ThreadPool;

// What an open file reading ahead is asked for and reports: the access expected (in; 0 declares
// sequential access) and the read-ahead granted (out).
struct ReadHint {
  int64_t bytes = 0;
  int64_t chunks = 0;
  int32_t accessHint = 0;
};

// Process-sharing bits (getProcessSharingBits / SetBitsProcessSharing; bits are only added).
inline constexpr int kShareForkedParent = 0x1;  // a cloud write file after a fork, in the parent
inline constexpr int kShareRefuse = 0x2;        // the file refuses further sharing
// This process has given the file up to another process that shares it: a cloud write file
// refuses further writes (kErrnoOwnedElsewhere) and stores no empty object at its close.
inline constexpr int kShareGivenUp = 0x4;
inline constexpr int kShareNone = 0x10;         // answer of a file kind that keeps no bits
inline constexpr int kShareFakeShared = 0x20;   // a fake handle flagged for sharing

// The error of a write, truncate or cloud-side close of a cloud write file that another process
// owns (it wrote first) or that this process has given up (kShareGivenUp).
inline constexpr int kErrnoOwnedElsewhere = EALREADY;

// The pwrite offset that stands for "at the end of the file" (used by appending clones).
inline constexpr int64_t kAppendOffset = INT64_MIN;

// The sharing rule of open files: a second open (`new_flags`) may share a file opened with
// `own_flags` unless either is a directory or temporary open, the file's sharing bits refuse,
// or the file is read-only and the new open wants to write.
bool OpenSharingAllows(int own_flags, int new_flags, int sharing_bits);

// While one lives, the truncations its thread makes are those of an open with O_TRUNC (an
// overwrite): a truncation to the size a file already has changes nothing of it, but an
// overwrite gives the file new times and has it stored again, empty as it may be already
// (a time of now set on it then is the time its store gives it). Not copyable; one thread.
class OverwriteScope {
 public:
  OverwriteScope();
  ~OverwriteScope();
  OverwriteScope(const OverwriteScope&) = delete;
  OverwriteScope& operator=(const OverwriteScope&) = delete;
  // Whether the calling thread is inside one.
  static bool Active();

 private:
  bool was_;
};

class ClientFile {
 public:
  ClientFile() = default;
  ClientFile(const ClientFile&) = delete;
  ClientFile& operator=(const ClientFile&) = delete;

  // 1. Reads up to length bytes at the current position: bytes read, 0 at end of file, -1.
  virtual int64_t read(void* buffer, uint64_t length) = 0;
  // 2. Writes length bytes at the current position: bytes written, or -1.
  virtual int64_t write(const void* buffer, uint64_t length) = 0;
  // 3. Moves the position: the new position, or -1.
  virtual int64_t lseek(int64_t offset, int whence) = 0;
  // 4. Closes the file; the object stays valid until destroyed. 0 or -1.
  virtual int close() = 0;
  // 5. Flushes buffered data. 0 or -1.
  virtual int flush() = 0;
  // 6. Records a deferred read of (offset, length): a ticket number from 1 up, or -1.
  virtual int queueRead(int64_t offset, uint64_t length) = 0;
  // 7. Performs and forgets the read of a ticket into buffer: bytes read, or -1.
  virtual int64_t collectRead(int ticket, void* buffer) = 0;
  // 8. 1 when deferred reads are served; 0 or -1 when not.
  virtual int canQueueRead() = 0;
  // 9. The open flags of the file (with the marks wrappers keep above them). Default 0.
  virtual int getFlags() { return 0; }
  // 10. Whether a second open with new_flags may share this object. Default false.
  virtual bool isShareCompatible(int /*new_flags*/) { return false; }
  // 11. Current size in bytes, or -1.
  virtual int64_t getSize() = 0;
  // 12. Lets the open file correct a stat record of its own path (size, pending times).
  // Default: changes nothing, 0.
  virtual int pendingUngetc(PosixStat* /*st*/) { return 0; }
  // 13. Copies a byte range from another open file of the same back end into this one.
  // length < 0: all; offsets -1: the current position. Bytes copied, or -1 (EXDEV or ENOTSUP
  // when this kind cannot copy from that source). Default: ENOTSUP, -1.
  virtual int64_t control(ClientFile* /*source*/, int64_t /*length*/, int64_t /*source_offset*/,
                          int64_t /*target_offset*/) {
    errno = ENOTSUP;
    return -1;
  }
  // 14. Default 0.
  virtual int64_t auxValue() { return 0; }
  // 15, 16.
  virtual ~ClientFile() = default;
  // 17. Positioned read: bytes read, or -1. Default: under the object's recursive mutex,
  // remember the position, seek to offset, read, seek back; a failed seek gives -1; errno is
  // that of the read.
  virtual int64_t pread(void* buffer, uint64_t length, int64_t offset);
  // 18. Positioned write, the same with write.
  virtual int64_t pwrite(const void* buffer, uint64_t length, int64_t offset);
  // 19. The byte counter (bytes moved through this object by the operations that count).
  virtual uint64_t getContext() { return context_.load(); }
  // 20. Sets the file's length. Default: EINVAL, false.
  virtual bool truncate(int64_t /*length*/) {
    errno = EINVAL;
    return false;
  }
  // 21. Drops a pending upload (cloud write files). Default 0.
  virtual int cancelUpload() { return 0; }
  // 22. Forces written data to storage. 0 or -1. Default 0.
  virtual int fsync() { return 0; }
  // 23. Default -1.
  virtual int nativeHandle() { return -1; }
  // 24. Reserves space: 0 or an error number as the result (errno is not used). Default
  // EINVAL.
  virtual int posix_fallocate(int64_t /*offset*/, int64_t /*length*/) { return EINVAL; }
  // 25 to 27. Fork hooks: before a fork, in the child (with what the parent hands down), in
  // the parent. Default: nothing.
  virtual void onFork_enter() {}
  virtual void onFork_childStart(const std::shared_ptr<void>& /*handed_down*/) {}
  virtual void onFork_parentResume() {}
  // 28. Called on each open file of a path before it is renamed (a cloud write file completes
  // pending work and keeps its lock), with the name the file is to have. 0, or -1 with errno
  // when the file could not store what it holds: the rename is then refused, and the file
  // learns it through onRenamed with any other name. Default 0.
  virtual int waitPending(const std::string& /*temporary_path*/) { return 0; }
  // 29. Called after the rename with the new path.
  virtual void onRenamed(const std::string& /*new_path*/) {}
  // 30 to 32. Hooks; reservedHook3 receives the size of a server-side copy (source file).
  virtual void reservedHook1() {}
  virtual void reservedHook2() {}
  virtual void reservedHook3(uint64_t /*size*/) {}
  // 33. The size of a server-side copy (target file).
  virtual void setKnownSize(uint64_t /*size*/) {}
  // Called at every close of a descriptor of the file (other descriptors may remain and
  // write on). A file whose close must wait for its data to be stored stores it here and
  // answers whether it was: 0 or -1 with errno. Default 0.
  virtual int flushOnClose() { return 0; }
  // Called on each open file of a path whose name was removed while it was open: a cloud write
  // file drops its upload and stores nothing afterwards (the name must not come back at its
  // close). Default: nothing.
  virtual void onNameRemoved() {}
  // Called on each open file of a path just before its last name is removed: a file whose bytes
  // the bucket holds reads them in (up to kKeptOnRemovalLimit), so that its descriptors read
  // on after the object is gone, until their last close. Default: nothing.
  virtual void keepBytesForRemoval() {}
  static constexpr uint64_t kKeptOnRemovalLimit = 64ull << 20;
  // A file opened ahead of its reader (the read-ahead of a directory's files) starts reading
  // the whole object in the background when it holds at most `limit` bytes, on `pool`, so that
  // the first read finds it there. True when it started. Default: nothing.
  virtual bool preload(uint64_t /*limit*/, const std::shared_ptr<ThreadPool>& /*pool*/) {
    return false;
  }
  // A file opened ahead of its reader starts reading its object ahead of need through a reader
  // of its own on `pool`, at most `byte_budget` bytes (at least one chunk), chosen for the
  // access `hint->accessHint` declares; `hint` receives the bytes and chunks granted. Only
  // before the file's first read. False when the file does not read ahead this way (nothing
  // changes). Default: false.
  virtual bool readAhead(const std::shared_ptr<ThreadPool>& /*pool*/, int64_t /*byte_budget*/,
                         ReadHint* /*hint*/) {
    return false;
  }
  // The stored version a read-only file reads (the same text for two opens of one version),
  // or empty when the file reads no fixed version. Default empty.
  virtual std::string openedVersion() { return std::string(); }

 protected:
  // Adds a positive transfer result to the byte counter.
  void AddToContext(int64_t moved) {
    if (moved > 0) {
      context_.fetch_add(static_cast<uint64_t>(moved));
    }
  }
  void SetContext(uint64_t value) { context_.store(value); }

 private:
  std::recursive_mutex transfer_mutex_;  // guards the seek-transfer-seek of default pread/pwrite
  std::atomic<uint64_t> context_{0};
};

class NamedClientFile : public ClientFile {
 public:
  // 34. The path under which the file was opened.
  virtual std::string getName() = 0;
  // 35. Default 0.
  virtual int64_t reservedQuery() { return 0; }
  // 36. The system's text for the current error, or empty when there is none.
  virtual std::string getErrorText() = 0;
  // 37. The process-sharing bits. Default kShareNone (a kind that keeps no bits).
  virtual int getProcessSharingBits() { return kShareNone; }
  // 38. Adds bits. Default: nothing.
  virtual void SetBitsProcessSharing(unsigned /*bits*/) {}

  // The text strerror gives for errno, or empty when errno is 0.
  static std::string ErrnoText();
};

class HandleClientFile : public NamedClientFile {
 public:
  HandleClientFile() : process_id_(static_cast<int64_t>(::getpid())) {}

  // 39. Stores the runtime descriptor.
  virtual void setFd(int fd) = 0;
  // 40. The runtime descriptor, -1 when none.
  virtual int getFd() = 0;
  // 41. True when the last transfer was a read and the position equals the size.
  virtual bool isAtEnd() = 0;
  // 42. Default true.
  virtual bool isHandle() { return true; }

  // 10. A file shares with a new open unless either side is a directory or temporary open,
  // the file refuses sharing, or the file is read-only and the new open wants to write.
  bool isShareCompatible(int new_flags) override;

  int64_t ProcessId() const { return process_id_; }
  bool LastRead() const { return last_read_.load(); }

 protected:
  void SetLastRead(bool value) { last_read_.store(value); }

 private:
  int64_t process_id_;
  std::atomic<bool> last_read_{false};  // true after a read or pread, false after a write or pwrite
};

// The offset an lseek(offset, whence) of a file at `position` of `size` bytes moves to:
// SEEK_SET, SEEK_CUR or SEEK_END from there. -1 with errno EINVAL for another whence or an
// offset before the start; an offset past the end is the caller's to judge.
int64_t SeekTarget(int64_t offset, int whence, uint64_t position, uint64_t size);

}  // namespace tovi
