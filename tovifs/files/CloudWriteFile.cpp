// A file opened for writing on a cloud back end.
#include "tovifs/files/CloudWriteFile.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

std::unique_ptr<CloudWriteFile> CloudWriteFile::Open(const std::string& path, int flags,
                                                     UploadFactory factory, Options options) {
  if (TakePendingFailure(path) != 0)
    return nullptr;
  if ((flags & O_TRUNC) != 0)
    options.store_when_empty = true;
  return std::make_unique<CloudWriteFile>(path, flags, std::move(factory), options);
}

int CloudWriteFile::TakePendingFailure(const std::string& path) {
  if (WriteCache::Instance()->TakeFailure(path) == 0)
    return 0;
  errno = EIO;
  return -1;
}

CloudWriteFile::CloudWriteFile(std::string path, int flags, UploadFactory factory,
                               Options options)
    : path_(std::move(path)), flags_(flags), factory_(std::move(factory)), options_(options) {}

CloudWriteFile::~CloudWriteFile() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!closed_) {
    closed_ = true;
    const int saved = errno;
    FinishLocked(false);
    errno = saved;
  }
}

bool CloudWriteFile::EnsureUploadLocked() {
  if (id_ >= 0)
    return true;
  std::shared_ptr<UploadHandle> upload = factory_ ? factory_() : nullptr;
  if (upload == nullptr) {
    LogPrintf(kLogError, "Could not start the upload of %s", path_.c_str());
    failed_ = true;
    errno = EIO;
    return false;
  }
  id_ = WriteCache::Instance()->Register(std::move(upload), path_, options_.blocking_close);
  return true;
}

int64_t CloudWriteFile::read(void*, uint64_t) {
  errno = EBADF;
  return -1;
}

int64_t CloudWriteFile::write(const void* buffer, uint64_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t n = WriteAtLocked(buffer, length, position_);
  if (n > 0)
    position_ += static_cast<uint64_t>(n);
  return n;
}

int64_t CloudWriteFile::pwrite(const void* buffer, uint64_t length, int64_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (offset == kAppendOffset)
    offset = static_cast<int64_t>(size_);
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  return WriteAtLocked(buffer, length, static_cast<uint64_t>(offset));
}

int64_t CloudWriteFile::WriteAtLocked(const void* buffer, uint64_t length, uint64_t offset) {
  if (closed_) {
    errno = EBADF;
    return -1;
  }
  if (failed_) {
    errno = last_error_ = EIO;
    return -1;
  }
  if (length == 0)
    return 0;
  if (finished_ || offset != size_) {
    LogPrintf(kLogWarning, "Write of %s at %llu of %llu bytes: only appends are taken",
              path_.c_str(), static_cast<unsigned long long>(offset),
              static_cast<unsigned long long>(size_));
    errno = last_error_ = ENOTSUP;
    return -1;
  }
  if (length > options_.max_object_size || size_ > options_.max_object_size - length) {
    errno = last_error_ = EFBIG;
    return -1;
  }
  if (!EnsureUploadLocked()) {
    last_error_ = EIO;
    return -1;
  }
  std::shared_ptr<UploadHandle> upload = WriteCache::Instance()->Find(id_);
  const int64_t n =
      upload ? upload->Write(static_cast<const char*>(buffer), static_cast<size_t>(length)) : -1;
  if (n < 0) {
    LogPrintf(kLogError, "Write of %s failed: the upload failed or was cancelled",
              path_.c_str());
    failed_ = true;
    errno = last_error_ = EIO;
    return -1;
  }
  written_ = true;
  size_ += static_cast<uint64_t>(n);
  AddToContext(n);
  return n;
}

int64_t CloudWriteFile::lseek(int64_t offset, int whence) {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t base = 0;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = static_cast<int64_t>(position_); break;
    case SEEK_END: base = static_cast<int64_t>(size_); break;
    default: errno = EINVAL; return -1;
  }
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) {
    errno = EINVAL;
    return -1;
  }
  position_ = static_cast<uint64_t>(base + offset);
  return static_cast<int64_t>(position_);
}

int CloudWriteFile::FinishLocked(bool wait) {
  WriteCache* cache = WriteCache::Instance();
  if (finished_)
    return failed_ ? (errno = EIO, -1) : 0;
  finished_ = true;
  if (id_ < 0 && !failed_ && options_.store_when_empty && !written_) {
    if (!EnsureUploadLocked())
      return -1;  // an O_TRUNC open with nothing written still empties the object
  }
  if (id_ < 0)
    return failed_ ? (errno = EIO, -1) : 0;
  if (failed_) {
    cache->Cancel(id_, EIO);
    cache->Close(id_, true);  // cleans up what was sent; the object keeps its content
    errno = EIO;
    return -1;
  }
  if (cache->Close(id_, wait) != 0) {
    LogPrintf(kLogError, "The upload of %s failed: %s", path_.c_str(), std::strerror(errno));
    failed_ = true;
    errno = EIO;
    return -1;
  }
  return 0;
}

int CloudWriteFile::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) {
    errno = EBADF;
    return -1;
  }
  closed_ = true;
  // A failure of an earlier background upload of this path is reported here too.
  const bool earlier_failed = TakePendingFailure(path_) != 0;
  int rc = FinishLocked(options_.blocking_close);
  if (rc == 0 && earlier_failed) {
    errno = EIO;
    rc = -1;
  }
  if (rc != 0)
    last_error_ = errno;
  return rc;
}

int CloudWriteFile::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) {
    errno = EBADF;
    return -1;
  }
  if (!written_ && !failed_ && id_ < 0)
    return 0;  // nothing to store yet
  const int rc = FinishLocked(true);
  if (rc != 0)
    last_error_ = errno;
  return rc;
}

int CloudWriteFile::fsync() { return flush(); }

int CloudWriteFile::cancelUpload() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (id_ >= 0 && !finished_)
    WriteCache::Instance()->Cancel(id_, ECANCELED);
  if (!finished_)
    failed_ = true;
  return 0;
}

int CloudWriteFile::queueRead(int64_t, uint64_t) {
  errno = ENOTSUP;
  return -1;
}

int64_t CloudWriteFile::collectRead(int, void*) {
  errno = ENOTSUP;
  return -1;
}

int64_t CloudWriteFile::getSize() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int64_t>(size_);
}

std::string CloudWriteFile::getErrorText() {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_error_ == 0 ? std::string() : std::string(std::strerror(last_error_));
}

}  // namespace tovi
