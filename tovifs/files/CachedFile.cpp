// The ring-buffer read file: the stream of the inner file flows through a 4 MiB ring, byte b
// of the object in slot b % kRingSize, so what was pulled last stays readable without I/O.
#include "tovifs/files/CachedFile.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tovi {

namespace {

bool WriteOnly(int flags) {
  return (flags & O_ACCMODE) == O_WRONLY;
}
bool ReadOnly(int flags) {
  return (flags & O_ACCMODE) == O_RDONLY;
}

}  // namespace

CachedFile::CachedFile(std::string path, uint64_t size, int flags)
    : name_(std::move(path)), size_(size), flags_(flags) {}

CachedFile::~CachedFile() = default;

bool CachedFile::OpenRemote(std::unique_ptr<ClientFile> inner) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (inner == nullptr || inner_ != nullptr) {
    errno = EINVAL;
    return false;
  }
  inner_ = std::move(inner);
  inner_view_.store(inner_.get());
  return true;
}

ClientFile* CachedFile::Inner() {
  return inner_view_.load();
}

bool CachedFile::RewindLocked() {
  if (inner_->lseek(0, SEEK_SET) != 0)
    return false;
  stream_end_ = 0;
  held_ = 0;
  fresh_ = true;
  return true;
}

void CachedFile::CopyOutLocked(char* to, uint64_t from, uint64_t length) const {
  while (length > 0) {
    const uint64_t slot = from % kRingSize;
    const uint64_t n = std::min(length, kRingSize - slot);
    std::memcpy(to, ring_.data() + slot, n);
    to += n;
    from += n;
    length -= n;
  }
}

void CachedFile::CopyInLocked(const char* from, uint64_t at, uint64_t length) {
  while (length > 0) {
    const uint64_t slot = at % kRingSize;
    const uint64_t n = std::min(length, kRingSize - slot);
    std::memcpy(ring_.data() + slot, from, n);
    from += n;
    at += n;
    length -= n;
  }
}

int CachedFile::PullLocked(uint64_t end) {
  while (stream_end_ < end) {
    // One inner read per run of slots up to the ring's end; a slot overwritten holds the byte
    // kRingSize before the new one, which no read still being served needs (end lies within
    // one ring of the read's start).
    const uint64_t slot = stream_end_ % kRingSize;
    const uint64_t n = std::min(end - stream_end_, kRingSize - slot);
    const int64_t got = inner_->read(ring_.data() + slot, n);
    if (got < 0)
      return -1;
    if (got == 0)
      break;  // the object is shorter than the size opened
    stream_end_ += static_cast<uint64_t>(got);
    held_ = std::min(held_ + static_cast<uint64_t>(got), kRingSize);
    fresh_ = false;
  }
  return 0;
}

int64_t CachedFile::ReadThroughRingLocked(char* buffer, uint64_t length) {
  if (ring_.empty())
    ring_.assign(kRingSize, '\0');
  const uint64_t end = position_ + length;
  if (length > kRingSize || end - std::min(end, stream_end_) > kRingSize) {
    // The request is larger than the ring or ends more than a ring beyond the stream (pulling
    // it through the ring would overwrite its own start): what the ring holds of it is
    // copied, the stream skips forward to it, the rest goes straight into the caller's
    // buffer, and the ring keeps the last ring's worth of the request.
    uint64_t done = 0;
    if (position_ < stream_end_) {
      done = stream_end_ - position_;
      CopyOutLocked(buffer, position_, done);
    } else if (PullLocked(position_) != 0) {
      return -1;
    } else if (stream_end_ < position_) {
      return 0;  // the object ended before the position
    }
    while (done < length) {
      const int64_t got = inner_->read(buffer + done, length - done);
      if (got < 0)
        return -1;
      if (got == 0)
        break;
      done += static_cast<uint64_t>(got);
      stream_end_ += static_cast<uint64_t>(got);
    }
    // The ring then holds that last part alone (older slots may be of another run).
    const uint64_t kept = std::min(done, kRingSize);
    CopyInLocked(buffer + done - kept, position_ + done - kept, kept);
    held_ = kept;
    fresh_ = false;
    position_ += done;
    return static_cast<int64_t>(done);
  }
  if (PullLocked(end) != 0)
    return -1;
  const uint64_t available = stream_end_ > position_ ? std::min(end, stream_end_) - position_ : 0;
  CopyOutLocked(buffer, position_, available);
  position_ += available;
  return static_cast<int64_t>(available);
}

int64_t CachedFile::read(void* buffer, uint64_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ReadLocked(static_cast<char*>(buffer), length);
}

int64_t CachedFile::pread(void* buffer, uint64_t length, int64_t offset) {
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  // Not the seek-read-seek of a plain file: a seek past the end leaves the position where it
  // was, so the read would answer bytes of another offset.
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t kept = position_;
  position_ = static_cast<uint64_t>(offset);
  const int64_t got = ReadLocked(static_cast<char*>(buffer), length);
  const int error = errno;
  position_ = kept;
  errno = error;
  return got;
}

int64_t CachedFile::ReadLocked(char* out, uint64_t length) {
  if (length == 0 || position_ >= size_)
    return 0;
  if (WriteOnly(flags_) || inner_ == nullptr) {
    errno = EBADF;
    return -1;
  }
  length = std::min(length, size_ - position_);
  if (!direct_) {
    const uint64_t ring_start = stream_end_ - held_;
    if (position_ < ring_start) {
      // Behind what the ring holds: inside the first window the stream starts again,
      // elsewhere the read goes straight to the inner file.
      if (position_ < kRingSize) {
        if (!RewindLocked())
          return -1;
        return ReadThroughRingLocked(out, length);
      }
      direct_ = true;
    } else if (position_ < stream_end_ || position_ - stream_end_ < kRingSize) {
      return ReadThroughRingLocked(out, length);
    } else {
      direct_ = true;
    }
  } else if (position_ < kRingSize) {
    if (!RewindLocked())
      return -1;
    direct_ = false;
    return ReadThroughRingLocked(out, length);
  }
  if (inner_->lseek(static_cast<int64_t>(position_), SEEK_SET) < 0)
    return -1;
  const int64_t got = inner_->read(out, length);
  if (got > 0)
    position_ += static_cast<uint64_t>(got);
  return got;
}

int64_t CachedFile::write(const void* buffer, uint64_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ReadOnly(flags_))
    return 0;
  if (inner_ == nullptr) {
    errno = EBADF;
    return -1;
  }
  return inner_->write(buffer, length);
}

int64_t CachedFile::lseek(int64_t offset, int whence) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (WriteOnly(flags_))
    return 0;
  const int64_t target = SeekTarget(offset, whence, position_, size_);
  if (target < 0)
    return -1;
  if (static_cast<uint64_t>(target) > size_)
    return static_cast<int64_t>(position_);
  position_ = static_cast<uint64_t>(target);
  return target;
}

int CachedFile::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  return inner_ != nullptr ? inner_->close() : 0;
}

std::string CachedFile::getName() {
  if (auto* named = dynamic_cast<NamedClientFile*>(Inner()))
    return named->getName();
  return name_;
}

int CachedFile::waitPending(const std::string& new_path) {
  if (ClientFile* inner = Inner())
    return inner->waitPending(new_path);
  return 0;
}

void CachedFile::onRenamed(const std::string& new_path) {
  if (ClientFile* inner = Inner())
    inner->onRenamed(new_path);
}

void CachedFile::keepBytesForRemoval() {
  if (ClientFile* inner = Inner())
    inner->keepBytesForRemoval();
}

std::string CachedFile::openedVersion() {
  ClientFile* inner = Inner();
  return inner != nullptr ? inner->openedVersion() : std::string();
}

bool CachedFile::preload(uint64_t limit, const std::shared_ptr<ThreadPool>& pool) {
  ClientFile* inner = Inner();
  return inner != nullptr && inner->preload(limit, pool);
}

bool CachedFile::readAhead(const std::shared_ptr<ThreadPool>& pool, int64_t byte_budget,
                           ReadHint* hint) {
  ClientFile* inner = Inner();
  return inner != nullptr && inner->readAhead(pool, byte_budget, hint);
}

void CachedFile::onFork_enter() {
  if (ClientFile* inner = Inner())
    inner->onFork_enter();
}

void CachedFile::onFork_childStart(const std::shared_ptr<void>& handed_down) {
  if (ClientFile* inner = Inner())
    inner->onFork_childStart(handed_down);
}

void CachedFile::onFork_parentResume() {
  if (ClientFile* inner = Inner())
    inner->onFork_parentResume();
}

}  // namespace tovi
