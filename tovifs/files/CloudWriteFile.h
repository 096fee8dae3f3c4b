// A file opened for writing on a cloud back end. Its bytes go to a background upload
// (UploadHandle) registered with WriteCache; the upload is started by the first byte written
// (or at close, for a file opened to be emptied or created). "Stored" is what a 0 result of
// flush, fsync or a blocking close means: the object holds the bytes written. A non-blocking
// close returns at once; when the upload then fails, the failure is logged and the next open
// (Open), stat (TakePendingFailure) or close of the path reports EIO.
//
// Writes are sequential: at the end of what was written. Thread-safe: every member is guarded
// by mutex_.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tovifs/files/CachedWriterFile.h"
#include "tovifs/files/WriteCache.h"

namespace tovi {

class CloudWriteFile : public CachedWriterFile {
 public:
  // Makes the upload of the object (null when it cannot be made: the write reports EIO).
  using UploadFactory = std::function<std::shared_ptr<UploadHandle>()>;
  struct Options {
    bool blocking_close = false;    // close waits for the end of the upload
    bool store_when_empty = false;  // close stores an empty object when nothing was written
    uint64_t max_object_size = UINT64_MAX;
  };

  // The open: null with errno EIO when the last background upload of `path` failed (the
  // failure is reported once); otherwise the file. O_TRUNC sets store_when_empty.
  static std::unique_ptr<CloudWriteFile> Open(const std::string& path, int flags,
                                              UploadFactory factory, Options options);
  // 0, or -1 with errno EIO when the last background upload of `path` failed (reported once).
  static int TakePendingFailure(const std::string& path);

  CloudWriteFile(std::string path, int flags, UploadFactory factory, Options options);
  // Closes the file when it is still open (the upload is completed as the close would).
  ~CloudWriteFile() override;

  int64_t read(void* buffer, uint64_t length) override;
  // 0 bytes: 0, the file is not marked written. Elsewhere than at the end: ENOTSUP. Past the
  // object-size limit: EFBIG. A failed or cancelled upload: EIO.
  int64_t write(const void* buffer, uint64_t length) override;
  int64_t pwrite(const void* buffer, uint64_t length, int64_t offset) override;
  int64_t lseek(int64_t offset, int whence) override;
  // Completes the upload (blocking when the file's close blocks, or after a failure seen
  // before); -1 EIO when the upload failed or was cancelled, or an earlier background upload
  // of this path failed.
  int close() override;
  // Stores what was written and waits for it: 0, or -1 EIO. Writes after it are refused.
  int flush() override;
  int fsync() override;
  int cancelUpload() override;
  int queueRead(int64_t, uint64_t) override;
  int64_t collectRead(int, void*) override;
  int canQueueRead() override { return 0; }
  int getFlags() override { return flags_; }
  int64_t getSize() override;
  std::string getName() override { return path_; }
  std::string getErrorText() override;

 private:
  // Starts the upload on first need; false (errno EIO) when it cannot be made.
  bool EnsureUploadLocked();
  int64_t WriteAtLocked(const void* buffer, uint64_t length, uint64_t offset);
  // Ends the upload: waits when `wait`; -1 EIO on failure.
  int FinishLocked(bool wait);

  const std::string path_;
  const int flags_;
  UploadFactory factory_;
  const Options options_;
  std::mutex mutex_;  // guards everything below
  int32_t id_ = -1;   // the upload's id in WriteCache, -1 before the first write
  bool written_ = false;
  bool failed_ = false;
  bool finished_ = false;  // flushed or closed: the upload has ended
  bool closed_ = false;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
  int last_error_ = 0;
};

}  // namespace tovi
