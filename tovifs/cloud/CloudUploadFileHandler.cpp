// The part-wise upload of a written file: buffering, the chunker and close.
#include "tovifs/cloud/CloudUploadFileHandler.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/diskcache/DiskCacheInstanceManager.h"
#include "tovifs/files/StoredCopies.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/SlowOpReport.h"

namespace tovi {
namespace {

constexpr int kPerFileThreads = 4;
constexpr uint64_t kPageBytes = 4096;
// Buffers of parts that have ended kept for the next parts of the same upload, and how long
// they are kept once the writer hands over no part.
constexpr size_t kSpareBuffers = 2;
constexpr std::chrono::milliseconds kSpareBufferWait{1000};
// The most parts one file has on their way at once on the shared pools. Each holds a buffer of
// the upload cache while it is sent: a file written faster than the service takes it would
// otherwise hold one part per pool thread (eight a core), hundreds of MiB, for a few percent
// of speed; other files still have the remaining threads.
constexpr int kMostPartsInFlight = 16;
std::atomic<uint64_t> g_own_buffer_parts{0};

bool PerFilePools() {
  const char* text = std::getenv("TOVI_UPLOAD_PER_FILE_POOLS");
  return text != nullptr && std::strcmp(text, "1") == 0;
}

// A decimal integer of the environment; false when unset, unreadable or negative.
bool NonNegativeFromEnvironment(const char* name, long long* value) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0')
    return false;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || n < 0)
    return false;
  *value = n;
  return true;
}

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

PartHoldBack PartHoldBack::FromEnvironment() {
  PartHoldBack hold;
  long long value = 0;
  if (NonNegativeFromEnvironment("TOVI_UPLOAD_DELAY_MS", &value))
    hold.delay_ms = static_cast<int64_t>(value);
  if (NonNegativeFromEnvironment("TOVI_UPLOAD_OFFSET_MB", &value) &&
      static_cast<unsigned long long>(value) <= (UINT64_MAX >> 21))
    hold.distance = static_cast<uint64_t>(value) << 20;
  return hold;
}

PartReadiness ReadinessOf(const UploadPart& part, uint64_t write_position, uint64_t data_end,
                          const PartHoldBack& hold, int64_t now_ms) {
  const uint64_t end = part.offset + part.capacity;
  if (!part.full() || (write_position >= part.offset && write_position < end))
    return PartReadiness::kHeldBack;
  if (part.written >= part.capacity)
    return PartReadiness::kAllWritten;
  if (hold.distance != 0 && data_end >= end && data_end - end >= hold.distance)
    return PartReadiness::kDistance;
  if (hold.delay_ms <= 0)
    return PartReadiness::kNoDelay;
  if (part.last_write_ms < now_ms - hold.delay_ms)
    return PartReadiness::kDelay;
  return PartReadiness::kHeldBack;
}

PartBuffer& PartBuffer::operator=(PartBuffer&& other) noexcept {
  if (this != &other) {
    Reset();
    pool_ = other.pool_;
    buffer_ = std::move(other.buffer_);
    used_ = other.used_;
    other.pool_ = nullptr;
    other.buffer_ = RetainedBuffer{};
    other.used_ = 0;
  }
  return *this;
}

void PartBuffer::append(const char* data, size_t size) {
  std::memcpy(buffer_.data.get() + used_, data, size);
  used_ += size;
}

void PartBuffer::Reset() {
  if (pool_ != nullptr && buffer_.data != nullptr)
    pool_->ReleaseBuffer(std::move(buffer_), false);
  pool_ = nullptr;
  buffer_ = RetainedBuffer{};
  used_ = 0;
}

CloudUploadFileHandler::CloudUploadFileHandler(CLOUDURI uri, uint64_t part_size,
                                               int max_parts_in_flight)
    : uri_(std::move(uri)),
      part_size_(part_size == 0 ? 1 : part_size),
      upstream_(&WriteCache::Instance()->pool()),
      max_in_flight_(max_parts_in_flight),
      per_file_pools_(PerFilePools()),
      shared_state_(std::make_shared<RetryExponential::SharedRetryState>()),
      hold_(PartHoldBack::FromEnvironment()),
      clock_(WallClockMs) {
  if (max_in_flight_ < 1)
    max_in_flight_ = per_file_pools_
                         ? kPerFileThreads
                         : std::min(kMostPartsInFlight,
                                    static_cast<int>(upstream_->settings().threads));
  if (max_in_flight_ < 1)
    max_in_flight_ = 1;
}

uint64_t CloudUploadFileHandler::OwnBufferParts() { return g_own_buffer_parts.load(); }

void CloudUploadFileHandler::SetUpstreamPool(UpstreamPool* pool) {
  std::lock_guard<std::mutex> lock(mutex_);
  upstream_ = pool;
}

void CloudUploadFileHandler::SetBufferWait(std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> lock(mutex_);
  buffer_wait_ = wait;
}

void CloudUploadFileHandler::SetHoldBack(const PartHoldBack& hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = hold;
}

void CloudUploadFileHandler::SetClock(std::function<int64_t()> now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = now_ms ? std::move(now_ms) : std::function<int64_t()>(WallClockMs);
}

size_t CloudUploadFileHandler::NextSendableLocked() const {
  const int64_t now = clock_();
  for (size_t i = 0; i < ready_.size(); ++i) {
    const UploadPart& part = *ready_[i];
    // A part sent again waits until the part it replaces has ended.
    const bool sendable =
        sending_.count(part.part_number) == 0 &&
        (closing_ || ReadinessOf(part, write_position_, file_size_, hold_, now) !=
                         PartReadiness::kHeldBack);
    if (sendable)
      return i;
    if (SendsPartsInOrder())
      break;
  }
  return ready_.size();
}

int CloudUploadFileHandler::SendableCountLocked() const {
  const int64_t now = clock_();
  int count = 0;
  for (const auto& part : ready_) {
    if (sending_.count(part->part_number) == 0 &&
        (closing_ || ReadinessOf(*part, write_position_, file_size_, hold_, now) !=
                         PartReadiness::kHeldBack))
      ++count;
  }
  return count;
}

PartBuffer CloudUploadFileHandler::TakeBuffer(uint64_t size) {
  if (size == 0)
    return PartBuffer();
  if (!per_file_pools_) {
    const auto deadline = std::chrono::steady_clock::now() + buffer_wait_;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      std::optional<RetainedBuffer> got =
          upstream_->AllocateBuffer(size, std::max(left, std::chrono::milliseconds(0)));
      if (got.has_value()) {
        upstream_->MarkInTransfer(*got);
        return PartBuffer(upstream_, std::move(*got));
      }
      if (cancelled() || std::chrono::steady_clock::now() >= deadline)
        break;
      // Nothing in transfer: the cache is lent to parts being filled or just taken by other
      // senders, which hand them on at once. Look again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    g_own_buffer_parts.fetch_add(1);
    if (!cancelled())
      LogPrintf(kLogWarning,
                "No upload buffer of %llu bytes for %s within %lld ms: the part takes memory "
                "beyond the upload cache",
                static_cast<unsigned long long>(size), uri_.name.c_str(),
                static_cast<long long>(buffer_wait_.count()));
  }
  RetainedBuffer own;
  own.size = size;
  own.data.reset(new char[size]);
  return PartBuffer(nullptr, std::move(own));
}

bool CloudUploadFileHandler::FillFromSpoolLocked(UploadPart& part) {
  const size_t n = static_cast<size_t>(part.length);
  if (n > 0 && spool_.ReadAt(part.offset, part.buffer.data(), n) != static_cast<int64_t>(n)) {
    if (errno == 0)
      errno = EIO;
    return false;
  }
  part.buffer.resize(n);
  part.held = false;
  return true;
}

void CloudUploadFileHandler::MaterializeHeldLocked() {
  // mutex_ stays held, so that the chunker takes none of these parts meanwhile; buffers come
  // back to the cache without it (a part frees its buffer before it takes mutex_).
  auto materialize = [&](UploadPart* part) {
    if (part == nullptr || !part->held)
      return;
    // The current part stays open for writes: its buffer takes the whole capacity.
    part->buffer = TakeBuffer(std::max(part->capacity, part->length));
    if (!FillFromSpoolLocked(*part)) {
      LogPrintf(kLogError, "The held bytes of part %d of %s cannot be read: %s",
                part->part_number, uri_.name.c_str(), std::strerror(errno));
      cancel_error_ = cancel_error_ != 0 ? cancel_error_ : EIO;
      cancelled_.store(true);
      cv_.notify_all();
    }
  };
  for (size_t i = 0; i < ready_.size(); ++i)
    materialize(ready_[i].get());
  materialize(taking_);
  materialize(current_.get());
}

void CloudUploadFileHandler::WaitForParts(std::unique_lock<std::mutex>& lock) {
  // A part task refers to this handler: none may outlive it. Parts end with their requests,
  // which have time-outs of their own; the log says when one takes long.
  while (in_flight_ != 0) {
    if (RunQueuedPartLocked(lock))
      continue;
    if (cv_.wait_for(lock, std::chrono::minutes(1)) == std::cv_status::timeout &&
        in_flight_ != 0) {
      LogPrintf(kLogWarning, "Still waiting for %d part(s) of %s to end", in_flight_,
                uri_.name.c_str());
    }
  }
}

bool CloudUploadFileHandler::DispatchPart(std::function<void()> run) {
  auto part = std::make_shared<QueuedPart>();
  part->run = std::move(run);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!queued_.empty() && queued_.front()->taken.load())
      queued_.pop_front();
    queued_.push_back(part);
  }
  cv_.notify_all();
  // The pool's task holds the entry alone: once a waiting thread of this upload has run the
  // part, the task finds it taken and touches nothing of the handler.
  auto task = [part] {
    if (!part->taken.exchange(true)) {
      part->run();
      part->run = nullptr;
    }
  };
  try {
    if (own_pool_ != nullptr) {
      own_pool_->enqueueWithStartTime(ThreadPool::TimePoint{}, std::move(task));
    } else {
      upstream_->EnqueuePart(std::move(task));
    }
  } catch (const std::exception& e) {
    LogPrintf(kLogError, "Failed to queue a part of %s: %s", uri_.name.c_str(), e.what());
    // Taken meanwhile by a waiting thread: it has run.
    return part->taken.exchange(true);
  }
  return true;
}

bool CloudUploadFileHandler::RunQueuedPartLocked(std::unique_lock<std::mutex>& lock) {
  while (!queued_.empty()) {
    std::shared_ptr<QueuedPart> part = std::move(queued_.front());
    queued_.pop_front();
    if (part->taken.exchange(true))
      continue;
    lock.unlock();
    part->run();
    part->run = nullptr;
    lock.lock();
    return true;
  }
  return false;
}

void CloudUploadFileHandler::WaitRunningParts(std::unique_lock<std::mutex>& lock,
                                              const std::function<bool()>& busy) {
  while (busy()) {
    if (!RunQueuedPartLocked(lock))
      cv_.wait(lock);
  }
}

void CloudUploadFileHandler::JoinChunker() {
  if (!chunker_.joinable())
    return;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    WaitRunningParts(lock, [this] { return state_ != kFinished; });
  }
  chunker_.join();
}

void CloudUploadFileHandler::GiveUpHeldLocked() {
  MaterializeHeldLocked();
  spool_.Abandon();
}

CloudUploadFileHandler::~CloudUploadFileHandler() {
  // A derived class that forgot AbandonUpload still gets its threads stopped here; the
  // remote clean-up needs the derived object and has happened in its destructor.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    cancelled_.store(true);
  }
  cv_.notify_all();
  JoinChunker();
  std::unique_lock<std::mutex> lock(mutex_);
  WaitForParts(lock);
  lock.unlock();
  own_pool_.reset();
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
  std::unique_lock<std::mutex> lock(mutex_);
  // A range the service copies is not among the held bytes: no replay can rebuild the object.
  if (replayable_) {
    replayable_ = false;
    GiveUpHeldLocked();
  }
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
  if (current_ == nullptr || current_->length == 0)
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
    WaitRunningParts(lock,
                     [this] { return !cancelled_.load() && in_flight_ >= max_in_flight_; });
    if (cancelled_.load() || state_ != kRunning)
      return false;
    ++in_flight_;
  }
  auto task = [this, send = std::move(send)] {
    if (!cancelled() && !send())
      Cancel(EIO);
    std::lock_guard<std::mutex> lock(mutex_);
    --in_flight_;
    cv_.notify_all();
  };
  if (!DispatchPart(std::move(task))) {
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
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != kNotStarted)
    return 0;
  try {
    if (per_file_pools_)
      own_pool_ = std::make_unique<ThreadPool>("upload_parts", max_in_flight_, 1);
  } catch (const std::exception& e) {
    LogPrintf(kLogError, "Failed to start the upload of %s: %s", uri_.name.c_str(), e.what());
    return -1;
  }
  // The chunker thread starts with the first part handed over before the close
  // (StartChunkerLocked); a file that never fills a part is sent by its closing thread.
  state_ = kRunning;
  return 0;
}

void CloudUploadFileHandler::StartChunkerLocked() {
  if (chunker_.joinable() || closing_ || state_ != kRunning)
    return;
  try {
    chunker_ = std::thread([this] { Chunker(); });
  } catch (const std::exception& e) {
    // No part can leave: the upload fails (the writes go on into the held bytes, and the
    // close reports EIO).
    LogPrintf(kLogError, "Failed to start the upload of %s: %s", uri_.name.c_str(), e.what());
    if (!cancelled_.load())
      cancel_error_ = EIO;
    cancelled_.store(true);
  }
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
  StartChunkerLocked();
  cv_.notify_all();
}

int64_t CloudUploadFileHandler::Write(const char* data, size_t size) {
  return Append(data, size, true);
}

int64_t CloudUploadFileHandler::WriteZeros(size_t size) {
  static const std::string zeros(size_t{1} << 20, '\0');
  size_t done = 0;
  while (done < size) {
    const size_t n = std::min(size - done, zeros.size());
    if (Append(zeros.data(), n, false) != static_cast<int64_t>(n))
      return -1;
    done += n;
  }
  return static_cast<int64_t>(size);
}

int64_t CloudUploadFileHandler::Append(const char* data, size_t size, bool counts) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_ || closing_) {
    errno = EBADF;
    return -1;
  }
  // After a failed part the writes go on into the held bytes alone; the close reports the
  // failure and a replay sends them.
  const bool was_holding = HoldsWritesLocked();
  const bool held = was_holding && spool_.Append(data, size);
  if (was_holding && !held) {
    // The held bytes take no more: the parts that wait for them get their bytes now, and
    // the rest of the file lives in part buffers.
    GiveUpHeldLocked();
  }
  // Per-file pools keep every part in a buffer of its own, as the reference of the shared
  // upload cache.
  const bool from_spool = held && !per_file_pools_;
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
      auto part = std::make_unique<UploadPart>();
      part->part_number = next_part_number_++;
      part->capacity = NextCapacity(part->part_number);
      part->offset = file_size_;
      part->held = from_spool;
      current_ = std::move(part);
    }
    if (!current_->held && !current_->buffer.allocated() && current_->capacity > 0) {
      // Bytes not held need a buffer from the first byte on.
      const uint64_t capacity = current_->capacity;
      lock.unlock();
      PartBuffer buffer = TakeBuffer(capacity);
      lock.lock();
      current_->buffer = std::move(buffer);
    }
    const size_t room = static_cast<size_t>(current_->capacity - current_->length);
    const size_t take = std::min(room, size - done);
    if (!current_->held)
      current_->buffer.append(data + done, take);
    current_->length += take;
    if (counts)
      current_->written += take;
    current_->last_write_ms = clock_();
    done += take;
    file_size_ += take;
    write_position_ = file_size_;
    if (current_->full()) {
      // Bounded buffering: wait while the chunker has as many parts waiting as it sends
      // (parts kept back for rewrites do not count: they wait for the writer to go on).
      cv_.wait(lock, [this] {
        return cancelled_.load() || SendableCountLocked() < max_in_flight_;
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

UploadPart* CloudUploadFileHandler::ReopenRetainedPart(int32_t number) {
  const SentPart& was = sent_[number];
  auto again = std::make_unique<UploadPart>();
  again->part_number = number;
  again->capacity = was.capacity;
  again->offset = was.offset;
  again->length = was.length;
  again->held = true;
  LogPrintf(kLogDebug, "Part %d of %s [%llu:%llu] is sent again for a rewrite", number,
            uri_.name.c_str(), static_cast<unsigned long long>(was.offset),
            static_cast<unsigned long long>(was.offset + was.length));
  ready_.push_back(std::move(again));
  StartChunkerLocked();
  return ready_.back().get();
}

UploadPart* CloudUploadFileHandler::RefetchUploadedPart(std::unique_lock<std::mutex>& lock,
                                                        int32_t number) {
  // What the service holds of the part is whole only once its transfer has ended.
  cv_.wait(lock, [&] { return cancelled_.load() || sending_.count(number) == 0; });
  if (cancelled_.load())
    return nullptr;
  const SentPart was = sent_[number];
  lock.unlock();
  auto part = std::make_unique<UploadPart>();
  part->part_number = number;
  part->capacity = was.capacity;
  part->offset = was.offset;
  part->length = was.length;
  part->buffer = TakeBuffer(std::max(was.capacity, was.length));
  const bool got = was.length > 0 && ReadPartFromRemote(*part) == static_cast<int>(was.length);
  lock.lock();
  if (!got || closing_ || cancelled_.load())
    return nullptr;
  part->buffer.resize(static_cast<size_t>(was.length));
  part->last_write_ms = clock_();
  ready_.push_back(std::move(part));
  StartChunkerLocked();
  return ready_.back().get();
}

bool CloudUploadFileHandler::Rewrite(uint64_t offset, const char* data, size_t size) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (size == 0)
    return true;
  const uint64_t end = offset + size;
  struct Step {
    UploadPart* part;  // a part not yet sent, or null: send part `number` again
    int32_t number;
    uint64_t at;
    uint64_t length;
  };
  std::vector<Step> steps;
  for (;;) {  // planned anew after a sent part was fetched back
    if (closed_ || closing_ || cancelled_.load() || dropped_ || !replayable_ ||
        offset > file_size_ || size > file_size_ - offset)
      return false;
    const bool holds = HoldsWritesLocked();
    steps.clear();
    bool fetched = false;
    for (uint64_t at = offset; at < end && !fetched;) {
      auto covers = [at](const UploadPart* part) {
        return part != nullptr && at >= part->offset && at < part->offset + part->length;
      };
      UploadPart* unsent = covers(current_.get()) ? current_.get() : nullptr;
      for (size_t i = 0; unsent == nullptr && i < ready_.size(); ++i) {
        if (covers(ready_[i].get()))
          unsent = ready_[i].get();
      }
      if (unsent != nullptr) {
        if (unsent->held ? !holds : !unsent->buffer.allocated())
          return false;
        const uint64_t n = std::min(end, unsent->offset + unsent->length) - at;
        steps.push_back({unsent, unsent->part_number, at, n});
        at += n;
        continue;
      }
      if (covers(taking_)) {
        // The chunker took the part from the waiting ones and has not yet put it on its way
        // (it opens the upload, waits for a free slot, takes a buffer): once it is sent it can
        // be sent again with the rewrite, as any sent part.
        const UploadPart* taken = taking_;
        cv_.wait(lock, [&] { return taking_ != taken || cancelled_.load(); });
        fetched = true;  // planned anew
        continue;
      }
      if (!CanReplaceParts() || !multipart_.load())
        return false;
      auto sent = sent_.end();
      for (auto it = sent_.begin(); it != sent_.end(); ++it) {
        if (at >= it->second.offset && at < it->second.offset + it->second.length)
          sent = it;
      }
      if (sent == sent_.end())
        return false;
      const int32_t number = sent->first;
      const SentPart was = sent->second;
      if (!holds) {
        // The part's bytes are not held: fetched back, they wait as a part of its number,
        // into which the rewrite then goes.
        if (RefetchUploadedPart(lock, number) == nullptr)
          return false;
        fetched = true;
        continue;
      }
      const uint64_t n = std::min(end, was.offset + was.length) - at;
      steps.push_back({nullptr, number, at, n});
      at += n;
    }
    if (!fetched)
      break;
  }
  // Every byte has its place: the held bytes first (what a replay sends and a held part is
  // filled from), then the parts' own buffers, then the parts sent again.
  if (HoldsWritesLocked() && !spool_.WriteAt(offset, data, size)) {
    LogPrintf(kLogError, "A rewrite of %s cannot be held: %s", uri_.name.c_str(),
              std::strerror(errno));
    cancel_error_ = cancel_error_ != 0 ? cancel_error_ : EIO;
    cancelled_.store(true);
    cv_.notify_all();
    return false;
  }
  const int64_t now = clock_();
  for (const Step& step : steps) {
    UploadPart* part = step.part;
    if (part == nullptr) {
      part = ReopenRetainedPart(step.number);
    } else if (!part->held) {
      std::memcpy(part->buffer.data() + (step.at - part->offset), data + (step.at - offset),
                  static_cast<size_t>(step.length));
    }
    part->written += step.length;
    part->last_write_ms = now;
  }
  write_position_ = end;
  cv_.notify_all();
  return true;
}

void CloudUploadFileHandler::Chunker() {
  std::unique_lock<std::mutex> lock(mutex_);
  auto has_work = [this] {
    return !ready_.empty() || closing_ || cancelled_.load();
  };
  for (;;) {
    // Spare buffers wait for the writer's next parts only while it goes on writing.
    while (!has_work()) {
      if (spares_.empty()) {
        cv_.wait(lock);
      } else if (!cv_.wait_for(lock, kSpareBufferWait, has_work)) {
        std::deque<PartBuffer> gone;
        gone.swap(spares_);
        lock.unlock();
        gone.clear();  // back to the upload cache without mutex_
        lock.lock();
      }
    }
    if (cancelled_.load()) {
      ready_.clear();
      break;
    }
    if (ready_.empty()) {
      if (closing_)
        break;
      continue;
    }
    const size_t index = NextSendableLocked();
    if (index == ready_.size()) {
      // Every waiting part is kept back: look again when a write comes, or shortly, since
      // the delay passes without one.
      cv_.wait_for(lock, std::chrono::milliseconds(50));
      continue;
    }
    std::unique_ptr<UploadPart> part = std::move(ready_[index]);
    ready_.erase(ready_.begin() + static_cast<std::ptrdiff_t>(index));
    // Until it is filled, the part is still among those whose held bytes a copied range or a
    // full spool hands out (MaterializeHeldLocked): the chunker lets go of mutex_ below.
    taking_ = part.get();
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
    if (cancelled_.load()) {
      taking_ = nullptr;
      break;
    }
    ++in_flight_;
    bool filled = true;
    if (part->held) {
      // The part's buffer is lent only from here until the part has ended.
      const uint64_t length = part->length;
      PartBuffer buffer = TakeSpareLocked(length);
      if (!buffer.allocated()) {
        lock.unlock();
        buffer = TakeBuffer(length);
        // A buffer new to the process faults in each of its pages when first written: here,
        // rather than in the copy from the held bytes below, which holds mutex_ and so keeps
        // the writer waiting.
        for (uint64_t at = 0; buffer.allocated() && at < length; at += kPageBytes)
          buffer.data()[at] = 0;
        lock.lock();
      }
      // Given its bytes meanwhile, the part keeps that buffer (this one goes back).
      if (part->held && !cancelled_.load()) {
        part->buffer = std::move(buffer);
        filled = FillFromSpoolLocked(*part);
      }
    }
    taking_ = nullptr;
    if (cancelled_.load()) {
      --in_flight_;
      cv_.notify_all();
      break;
    }
    if (!filled) {
      LogPrintf(kLogError, "The held bytes of part %d of %s cannot be read: %s",
                part->part_number, uri_.name.c_str(), std::strerror(errno));
      --in_flight_;
      lock.unlock();
      Cancel(EIO);
      lock.lock();
      continue;
    }
    if (!part->single_upload) {
      // From here on a rewrite of its bytes sends the part again, once this one has ended.
      sent_[part->part_number] = {part->offset, part->length, part->capacity};
      sending_.insert(part->part_number);
    }
    cv_.notify_all();  // a rewrite waiting for the part taken plans again
    UploadPart* raw = part.release();
    lock.unlock();
    if (!DispatchPart([this, raw] { SendPart(raw); })) {
      Cancel(EIO);
      ReleasePart(raw);
    }
    lock.lock();
  }
  // Parts no pool thread has taken yet are sent here (on the closing thread, the last part of
  // a small file without a handoff).
  WaitRunningParts(lock, [this] { return in_flight_ != 0; });
  state_ = kFinished;
  cv_.notify_all();
}

void CloudUploadFileHandler::SendPart(UploadPart* part) {
  // Shown in the volume's busy state while the part is on its way.
  ScopedSlowOp busy(uri_.ToString() + CloudUriKey(uri_), kSlowOpUploading, part->length);
  UploadChunk(part);
}

void CloudUploadFileHandler::ReleasePart(UploadPart* part) {
  const int32_t number = part->part_number;
  // Declared before the lock: when not kept, the buffer goes back to the upload cache after
  // mutex_ is released.
  PartBuffer buffer = std::move(part->buffer);
  delete part;
  std::lock_guard<std::mutex> lock(mutex_);
  sending_.erase(number);
  --in_flight_;
  // While the writer goes on, the next part takes this buffer, whose pages are in memory
  // already, in place of a new one; so do the parts still waiting behind a flush or close
  // (a writer far ahead of the uploads leaves many of them, each faulting in and zeroing every
  // page of a new buffer otherwise). The close gives the spares back after the last part.
  if (buffer.allocated() && (!closing_ || !ready_.empty()) && !cancelled_.load()) {
    buffer.resize(0);
    if (spares_.size() < kSpareBuffers) {
      spares_.push_back(std::move(buffer));
    } else {
      // Parts only grow along the file: a smaller spare makes room for this one (and goes
      // back with `buffer`), or spares of the first size would turn away every larger buffer.
      auto smallest = std::min_element(spares_.begin(), spares_.end(),
                                       [](const PartBuffer& x, const PartBuffer& y) {
                                         return x.capacity() < y.capacity();
                                       });
      if (smallest->capacity() < buffer.capacity())
        std::swap(*smallest, buffer);
    }
  }
  cv_.notify_all();
}

PartBuffer CloudUploadFileHandler::TakeSpareLocked(uint64_t size) {
  for (auto it = spares_.begin(); it != spares_.end(); ++it) {
    // A larger one serves too (the file's last part is short): its pages are in memory.
    if (it->capacity() >= size) {
      PartBuffer spare = std::move(*it);
      spares_.erase(it);
      return spare;
    }
  }
  return PartBuffer();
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
  bool run_here = false;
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
      ready_.push_back(std::move(current_));
    }
    closing_ = true;
    // Without a chunker thread (nothing was handed over before), this thread is the chunker.
    run_here = !chunker_.joinable() && state_ == kRunning;
    cv_.notify_all();
  }
  if (run_here)
    Chunker();
  JoinChunker();
  std::deque<PartBuffer> spares;  // back to the upload cache after mutex_ is released
  std::unique_lock<std::mutex> lock(mutex_);
  spares.swap(spares_);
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
  else
    CarryIntoDiskCache();
  lock.lock();
  completed_ = true;
  if (rc == 0) {
    stored_ = true;
    KeepStoredCopyLocked(lock);
  }
  errno = saved;
  return rc;
}

void CloudUploadFileHandler::Drop(int error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped_ = true;
    // Cancelled before the held bytes go, so that a part that can no longer be filled from
    // them does not report its own error instead of the writer's.
    if (!cancelled_.load())
      cancel_error_ = error != 0 ? error : EIO;
    cancelled_.store(true);
    spool_.Abandon();
  }
  Cancel(error);
}

void CloudUploadFileHandler::RefuseReplay() {
  std::lock_guard<std::mutex> lock(mutex_);
  refused_ = true;
}

bool CloudUploadFileHandler::CanReplay() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_ && !stored_ && !dropped_ && replayable_ && !refused_ && spool_.complete() &&
         spool_.size() == file_size_;
}

bool CloudUploadFileHandler::HoldsAllBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !dropped_ && replayable_ && spool_.complete() && spool_.size() == file_size_;
}

int64_t CloudUploadFileHandler::ReadHeld(uint64_t offset, char* buffer, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dropped_ || !replayable_ || !spool_.complete() || spool_.size() != file_size_) {
    errno = ENODATA;
    return -1;
  }
  return spool_.ReadAt(offset, buffer, size);
}

bool CloudUploadFileHandler::SaveHeld(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!spool_.complete() || spool_.size() != file_size_) {
    errno = ENODATA;
    return false;
  }
  return spool_.SaveTo(path);
}

bool CloudUploadFileHandler::LostHeldBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return replayable_ && !dropped_ && !stored_ && !spool_.complete();
}

uint64_t CloudUploadFileHandler::HeldInMemory() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dropped_ || stored_ || !replayable_ || !spool_.complete() || spool_.on_disk())
    return 0;
  return spool_.size();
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
    if (!closed_ || dropped_ || !replayable_ || refused_ || !spool_.complete() ||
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
    sent_.clear();
    sending_.clear();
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
    part->length = n;
    part->buffer = TakeBuffer(n);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ok = FillFromSpoolLocked(*part);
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
      // A back end may send a part asynchronously (UploadChunk returns before the part has
      // ended): no more parts than the upload sends at once are on their way.
      std::unique_lock<std::mutex> lock(mutex_);
      WaitRunningParts(lock,
                       [this] { return in_flight_ >= max_in_flight_ && !cancelled_.load(); });
      if (cancelled_.load()) {
        ok = false;
        break;
      }
      ++in_flight_;
    }
    SendPart(part.release());  // releases the part, also on failure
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
    // Every part has ended before the upload is completed (or cleaned up).
    std::unique_lock<std::mutex> lock(mutex_);
    WaitForParts(lock);
    next_part_number_ = number;
    ok = ok && !cancelled_.load();
  }
  const int rc = ok ? FinalizeUpload() : -1;
  if (rc != 0)
    CleanRemoteChunks();
  else
    CarryIntoDiskCache();
  std::unique_lock<std::mutex> lock(mutex_);
  completed_ = true;
  if (rc == 0) {
    stored_ = true;
    KeepStoredCopyLocked(lock);
    return 0;
  }
  errno = EIO;
  return -1;
}

void CloudUploadFileHandler::KeepStoredCopyLocked(std::unique_lock<std::mutex>& lock) {
  // The held bytes are the file as closed, and so the stored version's bytes: they move over
  // whole (no copy) when they are in memory. Only S3 opens read them (after the bucket named
  // that version at the open); elsewhere any earlier version's bytes are merely forgotten.
  const bool whole = uri_.scheme == "s3" && !dropped_ && replayable_ && spool_.complete() &&
                     spool_.size() == file_size_;
  std::string bytes = whole ? spool_.TakeMemory() : std::string();
  spool_.Clear();
  const uint64_t size = file_size_;
  lock.unlock();
  const int saved = errno;
  const std::string tag = whole ? StoredVersionTag() : std::string();
  StoredCopies::Instance().Stored(StoredCopyKey(uri_), tag, size, std::move(bytes));
  errno = saved;
  lock.lock();
}

void CloudUploadFileHandler::CarryIntoDiskCache() {
  DiskCacheInstanceManager* manager = GetDiskCacheInstanceManager();
  if (manager == nullptr || manager->Directory().empty())
    return;  // no disk cache: the common case
  const int saved = errno;
  const std::string location = DiskCacheLocationText(uri_);
  uint64_t size = 0;
  bool holds = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    holds = !dropped_ && replayable_ && spool_.complete() && spool_.size() == file_size_;
    size = file_size_;
  }
  const std::string version = holds ? StoredVersionTag() : std::string();
  if (version.empty()) {
    manager->ForgetObject(location);
  } else {
    // The held bytes are the file as closed, and so the stored object's bytes. A writer's
    // Drop may free them meanwhile: the fill then fails and nothing stays cached.
    manager->MoveToUploadedVersion(location, version, size,
                                   [this](uint64_t offset, char* buffer, size_t n) -> int64_t {
                                     std::lock_guard<std::mutex> lock(mutex_);
                                     if (!spool_.complete() || spool_.size() != file_size_)
                                       return -1;
                                     return spool_.ReadAt(offset, buffer, n);
                                   });
  }
  errno = saved;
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
  JoinChunker();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    WaitForParts(lock);
  }
  own_pool_.reset();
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
