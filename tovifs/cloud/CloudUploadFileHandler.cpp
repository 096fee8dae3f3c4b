// The part-wise upload of a written file: buffering, the chunker and close.
#include "tovifs/cloud/CloudUploadFileHandler.h"

#include <algorithm>
#include <cerrno>

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

CloudUploadFileHandler::CloudUploadFileHandler(CLOUDURI uri, uint64_t part_size,
                                               int max_parts_in_flight)
    : uri_(std::move(uri)),
      part_size_(part_size == 0 ? 1 : part_size),
      max_in_flight_(max_parts_in_flight < 1 ? 1 : max_parts_in_flight),
      shared_state_(std::make_shared<RetryExponential::SharedRetryState>()) {}

CloudUploadFileHandler::~CloudUploadFileHandler() {
  // A derived class that forgot AbandonUpload still gets its threads stopped here; the
  // remote clean-up needs the derived object and has happened in its destructor.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    cancelled_.store(true);
  }
  cv_.notify_all();
  if (chunker_.joinable())
    chunker_.join();
  pool_.reset();
}

uint64_t CloudUploadFileHandler::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_size_;
}

void CloudUploadFileHandler::SetPartSchedule(const ChunkSizePolicy& policy,
                                             uint64_t cache_size) {
  std::lock_guard<std::mutex> lock(mutex_);
  schedule_ = std::make_unique<ChunkSizePolicy>(policy);
  schedule_cache_ = cache_size;
  part_size_ = std::max<uint64_t>(schedule_->min_part_size(), 1);
}

uint64_t CloudUploadFileHandler::NextCapacity(int32_t part_number) {
  if (schedule_ == nullptr)
    return part_size_;
  const uint64_t previous = part_number == 1 ? schedule_->min_part_size() : last_capacity_;
  last_capacity_ =
      std::max<uint64_t>(schedule_->NextChunkSize(previous, part_number, schedule_cache_), 1);
  return last_capacity_;
}

int32_t CloudUploadFileHandler::ReservePartNumber() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A range the service copies is not among the held bytes: no replay can rebuild the object.
  replayable_ = false;
  spool_.Abandon();
  return next_part_number_++;
}

void CloudUploadFileHandler::GrowToAtLeast(uint64_t end) {
  std::lock_guard<std::mutex> lock(mutex_);
  file_size_ = std::max(file_size_, end);
}

void CloudUploadFileHandler::UseFixedParts(uint64_t part_size) {
  std::lock_guard<std::mutex> lock(mutex_);
  schedule_.reset();
  part_size_ = part_size == 0 ? 1 : part_size;
}

void CloudUploadFileHandler::SealPart() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (current_ == nullptr || current_->buffer.empty())
    return;
  cv_.wait(lock, [this] {
    return cancelled_.load() || static_cast<int>(ready_.size()) < max_in_flight_;
  });
  if (cancelled_.load())
    return;
  QueueCurrentPart();
}

bool CloudUploadFileHandler::QueueExternalPart(std::function<bool()> send) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return cancelled_.load() || in_flight_ < max_in_flight_; });
    if (cancelled_.load() || pool_ == nullptr)
      return false;
    ++in_flight_;
  }
  try {
    pool_->enqueueWithStartTime(ThreadPool::TimePoint{}, [this, send = std::move(send)] {
      if (!cancelled() && !send())
        Cancel(EIO);
      std::lock_guard<std::mutex> lock(mutex_);
      --in_flight_;
      cv_.notify_all();
    });
  } catch (const std::exception& e) {
    LogPrintf(kLogError, "Failed to queue a copied part of %s: %s", uri_.name.c_str(), e.what());
    Cancel(EIO);
    std::lock_guard<std::mutex> lock(mutex_);
    --in_flight_;
    cv_.notify_all();
    return false;
  }
  return true;
}

std::string CloudUploadFileHandler::upload_id() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return upload_id_;
}

int CloudUploadFileHandler::Start() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (state_ != kNotStarted)
    return 0;
  state_ = kStarting;
  try {
    pool_ = std::make_unique<ThreadPool>("upload_parts", max_in_flight_, 1);
    chunker_ = std::thread([this] { Chunker(); });
  } catch (const std::exception& e) {
    LogPrintf(kLogError, "Failed to start the upload of %s: %s", uri_.name.c_str(), e.what());
    state_ = kNotStarted;
    return -1;
  }
  cv_.wait(lock, [this] { return state_ != kStarting; });
  return 0;
}

std::string CloudUploadFileHandler::EnsureMultipart() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!multipart_.load()) {
    multipart_.store(true);
    lock.unlock();
    std::string id = OpenUpload();
    if (id.empty())
      id = kNullUpload;
    lock.lock();
    upload_id_ = id;
    cv_.notify_all();
  }
  cv_.wait(lock, [this] { return !upload_id_.empty(); });
  return upload_id_;
}

void CloudUploadFileHandler::QueueCurrentPart() {
  ready_.push_back(std::move(current_));
  cv_.notify_all();
}

int64_t CloudUploadFileHandler::Write(const char* data, size_t size) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_ || closing_) {
    errno = EBADF;
    return -1;
  }
  // After a failed part the writes go on into the held bytes alone; the close reports the
  // failure and a replay sends them.
  const bool held = replayable_ && spool_.Append(data, size);
  if (cancelled_.load()) {
    if (held && !dropped_) {
      file_size_ += size;
      return static_cast<int64_t>(size);
    }
    errno = cancel_error_ != 0 ? cancel_error_ : EIO;
    return -1;
  }
  size_t done = 0;
  while (done < size) {
    if (current_ == nullptr) {
      current_ = std::make_unique<UploadPart>();
      current_->part_number = next_part_number_++;
      current_->capacity = NextCapacity(current_->part_number);
      current_->offset = file_size_;
      current_->buffer.reserve(std::min<uint64_t>(part_size_, 1 << 20));
    }
    const size_t room = static_cast<size_t>(current_->capacity - current_->buffer.size());
    const size_t take = std::min(room, size - done);
    current_->buffer.append(data + done, take);
    done += take;
    file_size_ += take;
    if (current_->full()) {
      // Bounded buffering: wait while the chunker has as many parts waiting as it sends.
      cv_.wait(lock, [this] {
        return cancelled_.load() || static_cast<int>(ready_.size()) < max_in_flight_;
      });
      if (cancelled_.load()) {
        if (held && !dropped_) {
          file_size_ += size - done;
          return static_cast<int64_t>(size);
        }
        errno = cancel_error_ != 0 ? cancel_error_ : EIO;
        return -1;
      }
      QueueCurrentPart();
    }
  }
  return static_cast<int64_t>(size);
}

void CloudUploadFileHandler::Chunker() {
  std::unique_lock<std::mutex> lock(mutex_);
  state_ = kRunning;
  cv_.notify_all();
  for (;;) {
    cv_.wait(lock, [this] { return !ready_.empty() || closing_ || cancelled_.load(); });
    if (cancelled_.load()) {
      ready_.clear();
      break;
    }
    if (ready_.empty()) {
      if (closing_)
        break;
      continue;
    }
    std::unique_ptr<UploadPart> part = std::move(ready_.front());
    ready_.pop_front();
    cv_.notify_all();
    // A full part opens the multipart upload; any part waits for an opening under way (a
    // copied range may have started it) so that it carries the upload's id.
    if (part->full() || multipart_.load()) {
      lock.unlock();
      EnsureMultipart();
      lock.lock();
    }
    part->upload_id = upload_id_;
    part->single_upload = !multipart_.load();
    cv_.wait(lock, [this] { return in_flight_ < max_in_flight_ || cancelled_.load(); });
    if (cancelled_.load())
      break;
    ++in_flight_;
    UploadPart* raw = part.release();
    lock.unlock();
    try {
      pool_->enqueueWithStartTime(ThreadPool::TimePoint{}, [this, raw] { UploadChunk(raw); });
    } catch (const std::exception& e) {
      LogPrintf(kLogError, "Failed to queue part %d of %s: %s", raw->part_number,
                uri_.name.c_str(), e.what());
      Cancel(EIO);
      ReleasePart(raw);
    }
    lock.lock();
  }
  cv_.wait(lock, [this] { return in_flight_ == 0; });
  state_ = kFinished;
  cv_.notify_all();
}

void CloudUploadFileHandler::ReleasePart(UploadPart* part) {
  delete part;
  std::lock_guard<std::mutex> lock(mutex_);
  --in_flight_;
  cv_.notify_all();
}

void CloudUploadFileHandler::Cancel(int error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cancelled_.load())
      cancel_error_ = error != 0 ? error : EIO;
    cancelled_.store(true);
  }
  cv_.notify_all();
}

int CloudUploadFileHandler::Close() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_) {
      errno = EBADF;
      return -1;
    }
    if (state_ == kNotStarted) {
      lock.unlock();
      if (Start() != 0) {
        errno = EIO;
        return -1;
      }
      lock.lock();
    }
    // The last part; an empty file is one empty single upload.
    if (current_ != nullptr || next_part_number_ == 1) {
      if (current_ == nullptr) {
        current_ = std::make_unique<UploadPart>();
        current_->part_number = next_part_number_++;
        current_->capacity = part_size_;
      }
      QueueCurrentPart();
    }
    closing_ = true;
    cv_.notify_all();
  }
  if (chunker_.joinable())
    chunker_.join();
  std::unique_lock<std::mutex> lock(mutex_);
  closed_ = true;
  if (cancelled_.load()) {
    const int error = cancel_error_;
    lock.unlock();
    CleanRemoteChunks();
    lock.lock();
    completed_ = true;  // nothing is left to clean
    errno = error;
    return -1;
  }
  lock.unlock();
  const int rc = FinalizeUpload();
  const int saved = errno;
  if (rc != 0)
    CleanRemoteChunks();
  lock.lock();
  completed_ = true;
  if (rc == 0) {
    stored_ = true;
    spool_.Clear();
  }
  errno = saved;
  return rc;
}

void CloudUploadFileHandler::Drop(int error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped_ = true;
    spool_.Abandon();
  }
  Cancel(error);
}

bool CloudUploadFileHandler::CanReplay() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_ && !stored_ && !dropped_ && replayable_ && spool_.complete() &&
         spool_.size() == file_size_;
}

bool CloudUploadFileHandler::HoldsAllBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !dropped_ && replayable_ && spool_.complete() && spool_.size() == file_size_;
}

bool CloudUploadFileHandler::SaveHeld(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!spool_.complete() || spool_.size() != file_size_) {
    errno = ENODATA;
    return false;
  }
  return spool_.SaveTo(path);
}

void CloudUploadFileHandler::ReleaseHeld() {
  std::lock_guard<std::mutex> lock(mutex_);
  spool_.Clear();
}

int CloudUploadFileHandler::Replay() {
  uint64_t total = 0;
  uint64_t capacity = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stored_)
      return 0;
    if (!closed_ || dropped_ || !replayable_ || !spool_.complete() ||
        spool_.size() != file_size_ || in_flight_ != 0) {
      errno = EIO;
      return -1;
    }
    cancelled_.store(false);
    cancel_error_ = 0;
    multipart_.store(false);
    upload_id_.clear();
    ready_.clear();
    current_.reset();
    next_part_number_ = 1;
    last_capacity_ = 0;
    completed_ = false;
    total = spool_.size();
    capacity = NextCapacity(1);
  }
  ResetForReplay();
  // One part after the other on this thread: the chunker has ended with the first close.
  const bool single = total < capacity;
  uint64_t at = 0;
  int32_t number = 1;
  bool ok = true;
  do {
    auto part = std::make_unique<UploadPart>();
    part->part_number = number++;
    part->capacity = capacity;
    part->offset = at;
    part->single_upload = single;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(capacity, total - at));
    part->buffer.resize(n);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ok = spool_.ReadAt(at, part->buffer.data(), n) == static_cast<int64_t>(n);
    }
    if (!ok)
      break;
    if (!single) {
      part->upload_id = EnsureMultipart();
      if (part->upload_id == kNullUpload) {
        ok = false;
        break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++in_flight_;
    }
    UploadChunk(part.release());  // releases the part, also on failure
    if (cancelled()) {
      ok = false;
      break;
    }
    at += n;
    if (at < total) {
      std::lock_guard<std::mutex> lock(mutex_);
      capacity = NextCapacity(number);
    }
  } while (at < total);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    next_part_number_ = number;
  }
  const int rc = ok ? FinalizeUpload() : -1;
  if (rc != 0)
    CleanRemoteChunks();
  std::lock_guard<std::mutex> lock(mutex_);
  completed_ = true;
  if (rc == 0) {
    stored_ = true;
    spool_.Clear();
    return 0;
  }
  errno = EIO;
  return -1;
}

void CloudUploadFileHandler::AbandonUpload() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (completed_)
      return;
    closing_ = true;
    if (!cancelled_.load())
      cancel_error_ = ECANCELED;
    cancelled_.store(true);
  }
  cv_.notify_all();
  if (chunker_.joinable())
    chunker_.join();
  pool_.reset();  // every part task has ended
  bool clean = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    clean = !completed_ && multipart_.load();
    completed_ = true;
  }
  if (clean)
    CleanRemoteChunks();
}

}  // namespace tovi
