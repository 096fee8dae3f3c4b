// The read-only open object of a cloud file.
#include "tovifs/files/RemoteFile.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

namespace tovi {

// Serves reads of a cloud object by keeping a position and a pending seek beside the read file
// that does the I/O. An lseek stores only a target; the next read or write takes it, moves the
// read file and then advances the position by what it got. The size is refreshed from the read
// file whenever a read or a SEEK_END depends on it. Without a read file, reads and writes fail
// with EBADF and the forwarding calls return a neutral value.
RemoteFile::RemoteFile(std::string path, uint64_t size, int flags, RemoteClientFS* fs)
    : name_(std::move(path)), size_(size), flags_(flags), fs_(fs) {}

RemoteFile::RemoteFile(std::string path, uint64_t size, int flags, RemoteClientFS* fs,
                       int32_t cloud_type, int32_t object_flags,
                       std::unique_ptr<CloudReadFile> read_file)
    : read_file_(std::move(read_file)),
      name_(std::move(path)),
      size_(size),
      flags_(flags),
      cloud_type_(cloud_type),
      object_flags_(object_flags),
      fs_(fs) {}

RemoteFile::RemoteFile(std::string path, uint64_t size, int flags, RemoteClientFS* fs,
                       int32_t cloud_type, int32_t object_flags,
                       std::unique_ptr<CloudReadFile> read_file,
                       const std::shared_ptr<ThreadPool>& pool, int64_t byte_budget,
                       ReadHint* hint)
    : RemoteFile(std::move(path), size, flags, fs, cloud_type, object_flags,
                 std::move(read_file)) {
  // The delegated constructor has already moved the parameter away, so the member is the one to
  // test and use.
  if (read_file_ != nullptr)
    read_file_->readAhead(pool, byte_budget, hint);
}

RemoteFile::~RemoteFile() = default;

bool RemoteFile::ApplyPendingSeek() {
  // Taking the target and clearing it is one atomic step, so two reads cannot both apply the same
  // seek. A target equal to the position costs no call to the read file.
  const int64_t target = pending_seek_.exchange(-1);
  if (target == -1 || static_cast<uint64_t>(target) == position_.load())
    return true;
  const int64_t at = read_file_->lseek(target, SEEK_SET);
  if (at < 0)
    return false;
  // Set only after the read file has moved, so a refused seek leaves the old position.
  position_.store(static_cast<uint64_t>(at));
  return true;
}

uint64_t RemoteFile::RefreshSize() {
  if (read_file_ == nullptr)
    return size_.load();
  // A negative answer keeps the last size known.
  const int64_t now = read_file_->getSize();
  if (now >= 0)
    size_.store(static_cast<uint64_t>(now));
  return size_.load();
}

int64_t RemoteFile::read(void* buffer, uint64_t length) {
  if (read_file_ == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (!ApplyPendingSeek())
    return -1;
  const uint64_t size = RefreshSize();
  const uint64_t at = position_.load();
  if (at >= size)
    return 0;
  // The check above guarantees at < size, so the subtraction cannot wrap. With size 100, position
  // 90 and length 50, the read is cut to 10 bytes.
  if (length > size - at)
    length = size - at;
  char* to = static_cast<char*>(buffer);
  int64_t total = 0;
  while (length > 0) {
    const int64_t r = read_file_->read(to, length);
    // An error is returned only when nothing was read yet; after some bytes, an error or an early
    // end yields the short count instead, so the caller does not lose data already in its buffer.
    if (r < 1) {
      if (r < 0 && total == 0)
        return r;
      break;
    }
    // Advanced after each partial read, so the position matches the bytes delivered even when a
    // later round fails.
    position_.fetch_add(static_cast<uint64_t>(r));
    total += r;
    to += r;
    length -= static_cast<uint64_t>(r);
  }
  AddToContext(total);
  return total;
}

int64_t RemoteFile::write(const void* buffer, uint64_t length) {
  if (read_file_ == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (!ApplyPendingSeek())
    return -1;
  if (length == 0)
    return 0;
  return read_file_->write(buffer, length);
}

int64_t RemoteFile::lseek(int64_t offset, int whence) {
  if ((flags_ & O_ACCMODE) == O_WRONLY)
    return 0;
  const int64_t pending = pending_seek_.load();
  // A relative seek builds on a target not yet applied: SEEK_SET to 100 followed by SEEK_CUR by 10
  // gives 110 with no read in between.
  const uint64_t from = pending != -1 ? static_cast<uint64_t>(pending) : position_.load();
  const uint64_t size = whence == SEEK_END ? RefreshSize() : size_.load();
  const uint64_t base = whence == SEEK_CUR ? from : whence == SEEK_END ? size : 0;
  // Tested before adding, because signed overflow is undefined. With base 1 and offset INT64_MAX,
  // 1 > 0 holds and the seek is refused. Only a positive offset can overflow here, since the base
  // is not negative.
  if (offset > 0 && base > static_cast<uint64_t>(INT64_MAX - offset)) {
    errno = EINVAL;
    return -1;
  }
  const int64_t target = SeekTarget(offset, whence, from, size);
  if (target < 0)
    return -1;
  pending_seek_.store(target);
  return target;
}

int RemoteFile::close() {
  return read_file_ != nullptr ? read_file_->close() : 0;
}

int64_t RemoteFile::getSize() {
  return static_cast<int64_t>(RefreshSize());
}

int64_t RemoteFile::pread(void* buffer, uint64_t length, int64_t offset) {
  if (read_file_ == nullptr) {
    errno = EBADF;
    return -1;
  }
  const int64_t r = read_file_->pread(buffer, length, offset);
  AddToContext(r);
  return r;
}

void RemoteFile::reservedHook3(uint64_t offset) {
  // The read file moves with the position, so that a later seek to the same offset (which is
  // not applied again) reads from there.
  pending_seek_.store(-1);
  // The read file is moved first; if it refuses, the position is left as it was.
  if (read_file_ != nullptr && offset <= static_cast<uint64_t>(INT64_MAX) &&
      read_file_->lseek(static_cast<int64_t>(offset), SEEK_SET) < 0)
    return;
  position_.store(offset);
}

void RemoteFile::onFork_enter() {
  if (read_file_ != nullptr)
    read_file_->onFork_enter();
}

void RemoteFile::onFork_childStart(const std::shared_ptr<void>& handed_down) {
  if (read_file_ != nullptr) {
    // A reference of its own keeps the handed-down object alive for the whole call, whatever
    // happens to the caller's pointer.
    const std::shared_ptr<void> own = handed_down;
    read_file_->onFork_childStart(own);
  }
}

void RemoteFile::onFork_parentResume() {
  if (read_file_ != nullptr)
    read_file_->onFork_parentResume();
}

int RemoteFile::waitPending(const std::string& new_path) {
  return read_file_ != nullptr ? read_file_->waitPending(new_path) : 0;
}

void RemoteFile::onRenamed(const std::string& new_path) {
  if (read_file_ == nullptr)
    return;
  read_file_->onRenamed(new_path);
  // Fetched before the lock is taken, so name_mutex_ is not held during a call into the read file.
  std::string name = read_file_->getName();
  std::lock_guard<std::mutex> lock(name_mutex_);
  name_ = std::move(name);
}

void RemoteFile::keepBytesForRemoval() {
  if (read_file_ != nullptr)
    read_file_->keepBytesForRemoval();
}

bool RemoteFile::preload(uint64_t limit, const std::shared_ptr<ThreadPool>& pool) {
  return read_file_ != nullptr && read_file_->preload(limit, pool);
}

bool RemoteFile::readAhead(const std::shared_ptr<ThreadPool>& pool, int64_t byte_budget,
                           ReadHint* hint) {
  return read_file_ != nullptr && read_file_->readAhead(pool, byte_budget, hint);
}

std::string RemoteFile::openedVersion() {
  return read_file_ != nullptr ? read_file_->openedVersion() : std::string();
}

std::string RemoteFile::getName() {
  std::lock_guard<std::mutex> lock(name_mutex_);
  return name_;
}

int RemoteFile::Close() {
  return read_file_ != nullptr ? read_file_->Close() : 0;
}

}  // namespace tovi
