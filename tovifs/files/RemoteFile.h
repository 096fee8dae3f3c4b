// RemoteFile: the open object that ordinary reads of a cloud file go through. The physical open
// of the S3, Google Cloud Storage and Azure file systems returns one for a read-only or an
// O_PATH open; it owns the object's read file (CloudReadFile, which reads through the readers)
// and adds a lazy seek (an lseek only records its target; the next read applies it), reads
// that loop until the bytes asked for or the end of the object, and the file-system view of
// the size. Reads, preads and lseeks hand the caller's buffer straight to the read file: no
// byte is copied here.
//
// Thread-safe: read and lseek take no lock (the position and the pending seek are atomic, and
// the read file serialises its own reads); pread goes to the read file's pread, which may run
// beside other preads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tovifs/clientfs/RemoteClientFS.h"
#include "tovifs/clientfs/RemoteClientFile.h"
#include "tovifs/files/CloudReadFile.h"

namespace tovi {

class RemoteFile : public RemoteClientFile {
 public:
  // The cloud of the object (cloudType).
  static constexpr int32_t kCloudS3 = 0;
  static constexpr int32_t kCloudGS = 1;
  static constexpr int32_t kCloudAZ = 2;

  // A file of `path`, `size` bytes, opened with `flags` by `fs` (may be null), without a read
  // file: it reads nothing (EBADF) until it has one.
  RemoteFile(std::string path, uint64_t size, int flags, RemoteClientFS* fs);
  // The same over `read_file`, the object's read file of cloud `cloud_type`, made with the
  // object flag word `object_flags`.
  RemoteFile(std::string path, uint64_t size, int flags, RemoteClientFS* fs, int32_t cloud_type,
             int32_t object_flags, std::unique_ptr<CloudReadFile> read_file);
  // The same, and the read file starts reading ahead at once on `pool`, at most `byte_budget`
  // bytes, for the access `hint->accessHint` declares; `hint` receives the read-ahead granted
  // (nothing when the read file cannot read ahead this way: it then reads on demand).
  RemoteFile(std::string path, uint64_t size, int flags, RemoteClientFS* fs, int32_t cloud_type,
             int32_t object_flags, std::unique_ptr<CloudReadFile> read_file,
             const std::shared_ptr<ThreadPool>& pool, int64_t byte_budget, ReadHint* hint);
  ~RemoteFile() override;

  // Applies a pending seek, then reads up to `length` bytes at the position, cut to the size
  // the read file knows: the count (short only at the end or after a failure that followed
  // some bytes), 0 at or past the end (the read file is not asked), -1 with the read file's
  // errno when it failed before any byte.
  int64_t read(void* buffer, uint64_t length) override;
  // Applies a pending seek and hands the write to the read file, which refuses it (EINVAL);
  // 0 bytes: 0.
  int64_t write(const void* buffer, uint64_t length) override;
  // Records the target (SEEK_SET, SEEK_CUR from the pending target or the position, SEEK_END
  // from the size) for the next read and returns it; no I/O. A target past the end is taken
  // (the next read returns 0); a negative one or another whence is EINVAL and leaves the
  // pending target as it was. A write-only open answers 0.
  int64_t lseek(int64_t offset, int whence) override;
  // The read file's close (it releases its readers; a later read makes new ones).
  int close() override;
  int flush() override { return 0; }
  int queueRead(int64_t, uint64_t) override { return 0; }
  int64_t collectRead(int, void*) override { return 0; }
  int canQueueRead() override { return 0; }
  int getFlags() override { return flags_; }
  // The size as the read file last learned it.
  int64_t getSize() override;
  // The read file's pread; the position and the pending seek stay as they are.
  int64_t pread(void* buffer, uint64_t length, int64_t offset) override;
  // After a server-side copy of the object: the position (and the read file's) is `offset`.
  void reservedHook3(uint64_t offset) override;
  // Forwarded to the read file.
  void onFork_enter() override;
  void onFork_childStart(const std::shared_ptr<void>& handed_down) override;
  void onFork_parentResume() override;
  int waitPending(const std::string& new_path) override;
  // Forwarded; the file then goes by the read file's name.
  void onRenamed(const std::string& new_path) override;
  void keepBytesForRemoval() override;
  bool preload(uint64_t limit, const std::shared_ptr<ThreadPool>& pool) override;
  bool readAhead(const std::shared_ptr<ThreadPool>& pool, int64_t byte_budget,
                 ReadHint* hint) override;
  std::string openedVersion() override;
  std::string getName() override;
  std::string getErrorText() override { return ErrnoText(); }
  // The read file's cloud-side close (it has nothing to finish).
  int Close() override;

  int32_t CloudType() const { return cloud_type_; }
  int32_t ObjectFlags() const { return object_flags_; }
  RemoteClientFS* FileSystem() const { return fs_; }
  // The read file (null for a file made without one).
  CloudReadFile* ReadFile() const { return read_file_.get(); }

 private:
  // Applies the pending seek, if any: true, or false with errno when the read file refused it.
  bool ApplyPendingSeek();
  // The size the read file knows now (kept as size_), or size_ without a read file.
  uint64_t RefreshSize();

  const std::unique_ptr<CloudReadFile> read_file_;
  std::mutex name_mutex_;  // guards name_
  std::string name_;
  std::atomic<uint64_t> size_;
  const int flags_;
  const int32_t cloud_type_ = kCloudS3;
  const int32_t object_flags_ = 0;
  std::atomic<uint64_t> position_{0};
  std::atomic<int64_t> pending_seek_{-1};  // -1: none
  RemoteClientFS* const fs_;
};

}  // namespace tovi
