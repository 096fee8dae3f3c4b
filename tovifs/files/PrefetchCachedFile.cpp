// The read-ahead wrapper: buffers in object order, each labelled with the offset of its first
// byte, so a read copies from whichever buffer holds its position and never takes bytes of
// another offset, also after short reads and seeks.
#include "tovifs/files/PrefetchCachedFile.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace tovi {

namespace {

// The longest wait for a fill: far above what the inner file's own deadlines let one read
// take, so running out of it means the read is stuck.
constexpr std::chrono::seconds kFillWaitLimit{600};

}  // namespace

PrefetchCachedFile::PrefetchCachedFile(std::string path, uint64_t size, int flags)
    : inner_(std::make_unique<CachedFile>(std::move(path), size, flags)), size_(size) {}

PrefetchCachedFile::~PrefetchCachedFile() {
  // The fill reads into filling_ and the inner file: both must outlive it.
  if (pending_fill_.valid())
    pending_fill_.wait();
}

bool PrefetchCachedFile::OpenRemote(std::unique_ptr<ClientFile> inner) {
  std::lock_guard<std::mutex> lock(mutex_);
  return inner_->OpenRemote(std::move(inner));
}

void PrefetchCachedFile::FillBuffer(PrefetchBuf* buffer, uint64_t length) {
  buffer->data.resize(length);
  const int64_t got = inner_->read(buffer->data.data(), length);
  if (got < 0) {
    buffer->error = errno;
    buffer->length = -1;
    ahead_.fetch_sub(static_cast<int64_t>(length));
  } else {
    buffer->length = got;
    if (static_cast<uint64_t>(got) < length)
      ahead_.fetch_sub(static_cast<int64_t>(length - static_cast<uint64_t>(got)));
  }
  fill_done_.store(true);
}

bool PrefetchCachedFile::CollectFillLocked() {
  if (pending_fill_.wait_for(kFillWaitLimit) != std::future_status::ready) {
    errno = ETIMEDOUT;
    return false;
  }
  pending_fill_.get();
  fill_pending_ = false;
  fill_done_.store(false);
  // The inner file stands where the fill stopped reading.
  if (filling_->length >= 0)
    fill_end_ = filling_->offset + static_cast<uint64_t>(filling_->length);
  buffers_.push_back(std::move(filling_));
  return true;
}

bool PrefetchCachedFile::ApplySeekLocked() {
  const int64_t at = inner_->lseek(static_cast<int64_t>(position_), SEEK_SET);
  if (at < 0)
    return false;
  position_ = static_cast<uint64_t>(at);
  fill_end_ = position_;
  seek_pending_ = false;
  return true;
}

int64_t PrefetchCachedFile::read(void* buffer, uint64_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ReadLocked(static_cast<char*>(buffer), length);
}

int64_t PrefetchCachedFile::pread(void* buffer, uint64_t length, int64_t offset) {
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  // Unlike a seek, the read at an offset keeps what is read ahead: a read that follows on
  // from the last one (the kernel's reads of a file read in order) is served from it.
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t kept = position_;
  const bool kept_seek = seek_pending_;
  position_ = static_cast<uint64_t>(offset);
  seek_pending_ = false;
  const int64_t got = ReadLocked(static_cast<char*>(buffer), length);
  const int error = errno;
  position_ = kept;
  seek_pending_ = kept_seek || seek_pending_;
  errno = error;
  return got;
}

int64_t PrefetchCachedFile::ReadLocked(char* out, uint64_t length) {
  if (fill_pending_ && fill_done_.load() && !CollectFillLocked())
    return -1;
  // The inner file keeps its position on a seek past the end: the end is answered here.
  if (length == 0 || position_ >= size_)
    return 0;
  length = std::min(length, size_ - position_);
  uint64_t copied = 0;
  while (length > 0) {
    if (!buffers_.empty()) {
      PrefetchBuf& front = *buffers_.front();
      const bool holds = front.length > 0 && position_ >= front.offset &&
                         position_ < front.offset + static_cast<uint64_t>(front.length);
      if (front.length < 0 && position_ == front.offset) {
        // The fill of the bytes asked for failed: the read says so, and the next one reads
        // them again from the position.
        const int error = front.error;
        buffers_.pop_front();
        seek_pending_ = true;
        ahead_.store(0);
        if (copied > 0)
          break;
        errno = error;
        return -1;
      }
      if (holds) {
        const uint64_t at = position_ - front.offset;
        const uint64_t n = std::min(length, static_cast<uint64_t>(front.length) - at);
        std::memcpy(out + copied, front.data.data() + at, n);
        ahead_.fetch_sub(static_cast<int64_t>(n));
        position_ += n;
        copied += n;
        length -= n;
        front.consumed = at + n;
        if (front.consumed < static_cast<uint64_t>(front.length))
          continue;
      } else if (front.length > 0) {
        ahead_.fetch_sub(front.length - static_cast<int64_t>(front.consumed));
      }
      buffers_.pop_front();
      continue;
    }
    if (fill_pending_) {
      if (!fill_done_.load())
        chunk_ = std::min(2 * chunk_, kMaxChunk);
      if (!CollectFillLocked()) {
        if (copied > 0)
          break;
        return -1;
      }
      continue;
    }
    // Nothing buffered holds the position: one read of the bytes asked for and a stretch
    // beyond them.
    if (seek_pending_ || position_ != fill_end_) {
      if (!ApplySeekLocked()) {
        if (copied > 0)
          break;
        return -1;
      }
      chunk_ = chunk_ < 65538 ? kFirstChunk : chunk_ / 2;
      ahead_.store(0);
    } else {
      chunk_ = std::min(2 * chunk_, kMaxChunk);
    }
    auto next = std::make_unique<PrefetchBuf>();
    next->offset = position_;
    next->data.resize(chunk_ + length);
    const int64_t got = inner_->read(next->data.data(), next->data.size());
    if (got < 1) {
      if (copied > 0)
        break;
      return got;
    }
    next->length = got;
    ahead_.fetch_add(got);
    fill_end_ = position_ + static_cast<uint64_t>(got);
    buffers_.push_back(std::move(next));
  }
  if (!fill_pending_ && ahead_.load() < static_cast<int64_t>(chunk_ / 2) &&
      (!seek_pending_ || ApplySeekLocked()) && fill_end_ < size_) {
    const uint64_t n = std::min(chunk_, size_ - fill_end_);
    filling_ = std::make_unique<PrefetchBuf>();
    filling_->offset = fill_end_;
    fill_pending_ = true;
    fill_done_.store(false);
    ahead_.fetch_add(static_cast<int64_t>(n));
    pending_fill_ = std::async(std::launch::async,
                               [this, target = filling_.get(), n] { FillBuffer(target, n); });
    fill_end_ += n;
  }
  AddToContext(static_cast<int64_t>(copied));
  return static_cast<int64_t>(copied);
}

int64_t PrefetchCachedFile::lseek(int64_t offset, int whence) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t target = SeekTarget(offset, whence, position_, size_);
  if (target < 0)
    return -1;
  position_ = static_cast<uint64_t>(target);
  seek_pending_ = true;
  return target;
}

int64_t PrefetchCachedFile::write(const void* buffer, uint64_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fill_pending_ && !CollectFillLocked())
    return -1;
  if (seek_pending_ && !ApplySeekLocked())
    return -1;
  const int64_t n = inner_->write(buffer, length);
  AddToContext(n);
  return n;
}

int PrefetchCachedFile::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fill_pending_ && !CollectFillLocked())
    return -1;
  return inner_->close();
}

}  // namespace tovi
