// The shared resources of all uploads.
#include "tovifs/files/UpstreamPool.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win32/PosixShims.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

// Rations memory and threads among concurrent uploads. The settings come from the machine's size
// and the environment, stay fixed once the pool is built, and give its thread counts and cache
// limit. A part takes a buffer with AllocateBuffer, is counted by MarkInTransfer while it uploads,
// and ends in ReleaseBuffer, which keeps the buffer for reuse or drops it. cache_used_ covers
// buffers in use and retained ones alike, so a buffer moving between those two maps leaves it
// unchanged. A release wakes the callers waiting in AllocateBuffer and ReclaimBuffer.
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1073741824;

// The leading decimal number of a variable when it is above 0.
bool PositiveEnv(const char* name, uint64_t* value) {
  const char* text = std::getenv(name);
  if (text == nullptr)
    return false;
  char* end = nullptr;
  // Text after the digits is ignored, so "8GB" reads as 8. A number too large for long long
  // saturates at the maximum and still passes. On false *value is untouched.
  const long long number = std::strtoll(text, &end, 10);
  if (end == text || number <= 0)
    return false;
  *value = static_cast<uint64_t>(number);
  return true;
}

// A third of the upload threads, but at least 10: 64 threads give 21, 24 give 10.
int64_t CrtThreads(const UpstreamSettings& settings) {
  return settings.threads / 3 > 10 ? settings.threads / 3 : 10;
}

}  // namespace

uint64_t PhysicalMemory() {
  win32::SysinfoRecord record;
  return win32::sysinfoWin32(&record) == 0 ? record.totalram : 0;
}

uint64_t UpstreamSettings::CacheSizeFor(uint64_t memory) {
  if (memory == 0)
    return 2 * kGiB;
  // The 1 GiB floor keeps the result at 128 MiB or more; a smaller eighth would be masked down to
  // 0. With 7.5 GiB the eighth is 960 MiB, which rounds down to 896 MiB.
  const uint64_t eighth = std::max<uint64_t>(memory, kGiB) >> 3;
  return std::min<uint64_t>(eighth & ~(128 * kMiB - 1), 2 * kGiB);
}

UpstreamSettings UpstreamSettings::FromEnvironment(uint64_t memory, unsigned cores) {
  UpstreamSettings s;
  s.cache_size = CacheSizeFor(memory);
  LogPrintf(kLogDebug, "Found %d CPU cores and %llu MiB of memory", static_cast<int>(cores),
            static_cast<unsigned long long>(memory >> 20));
  uint64_t value = 0;
  if (PositiveEnv("TOVI_UPLOAD_CACHE_GB", &value))
    s.cache_size = value * kGiB;
  // Eight threads per core below 32 cores, so 8 cores give 64; an unknown core count (0) gets the
  // full 256.
  s.threads = (cores != 0 && 8 * cores < 256) ? 8 * cores : 256;
  if (PositiveEnv("TOVI_UPLOAD_THREADS", &value))
    s.threads = static_cast<uint32_t>(std::min<uint64_t>(value, 4096));
  if (s.threads == 0)
    s.threads = 1;
  s.open_limit = 4096;
  if (PositiveEnv("TOVI_UPLOAD_FILES", &value))
    s.open_limit = static_cast<uint32_t>(std::min<uint64_t>(value, 1u << 30));
  if (const char* text = std::getenv("TOVI_UPLOAD_BLOCKING_CLOSE")) {
    // The match is exact and case-sensitive: "TRUE" only logs the warning and leaves the switch
    // off.
    if (std::strcmp(text, "true") == 0 || std::strcmp(text, "1") == 0) {
      s.blocking_close = true;
    } else if (std::strcmp(text, "false") != 0 && std::strcmp(text, "0") != 0) {
      LogPrintf(kLogWarning,
                "Invalid value set for TOVI_UPLOAD_BLOCKING_CLOSE. Please use true/false (or "
                "1/0). Will not block on close.");
    }
  }
  if (PositiveEnv("TOVI_UPLOAD_RETRY_SECONDS", &value))
    s.retry_time = std::chrono::seconds(std::min<uint64_t>(value, 86400));
  if (PositiveEnv("TOVI_UPLOAD_RETRY_DELAY_MS", &value))
    s.retry_delay = std::chrono::milliseconds(std::min<uint64_t>(value, 60000));
  LogPrintf(kLogDebug, "Upstream pool: threads %u files %u block on close: %d cache: %llu MiB",
            s.threads, s.open_limit, s.blocking_close ? 1 : 0,
            static_cast<unsigned long long>(s.cache_size >> 20));
  return s;
}

UpstreamPool::UpstreamPool(const UpstreamSettings& settings)
    : settings_(settings),
      gen_pool_(std::make_unique<ThreadPool>("gen_pool", settings.threads, 1)),
      crt_pool_(std::make_unique<ThreadPool>("crt_pool", CrtThreads(settings), 1)),
      transfer_pool_(std::make_unique<ThreadPool>(
          "xfer_pool", static_cast<int64_t>(settings.threads) + CrtThreads(settings), 1)) {}

UpstreamPool::~UpstreamPool() {
  gen_pool_.reset();  // the pool's destructor lets queued tasks run out
  crt_pool_.reset();
  transfer_pool_.reset();  // after the part pools, whose tasks may still queue requests here
}

void UpstreamPool::EnqueueTask(std::function<void()> task, ThreadPool::TimePoint start) {
  std::lock_guard<std::mutex> lock(enqueue_mutex_);
  // A task that cannot be queued is logged and lost, while EnqueuePart lets the exception reach
  // its caller.
  try {
    gen_pool_->enqueueWithStartTime(start, std::move(task));
  } catch (const std::exception& e) {
    LogPrintf(kLogError, "Failed to queue a background task: %s", e.what());
  }
}

void UpstreamPool::EnqueuePart(std::function<void()> task, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(enqueue_mutex_);
  const ThreadPool::TimePoint start =
      delay.count() > 0 ? ThreadPool::Now() + delay : ThreadPool::TimePoint{};
  // The pool is chosen now even for a delayed part, whatever the load is when the delay ends.
  const bool room =
      gen_pool_->IdleCount() > 0 || gen_pool_->ThreadCount() < gen_pool_->MaxThreads();
  ThreadPool* pool = room ? gen_pool_.get() : crt_pool_.get();
  pool->enqueueWithStartTime(start, std::move(task));
}

bool UpstreamPool::WaitIdle(std::chrono::milliseconds limit) {
  // Parts that overflowed to crt_pool may still be running when this returns true.
  return gen_pool_->WaitUntilIdleFor(limit);
}

uint64_t UpstreamPool::cache_used() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cache_used_;
}

uint64_t UpstreamPool::retained_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return retained_bytes_;
}

void UpstreamPool::EvictLocked(uint64_t needed) {
  uint64_t freed = 0;
  while (freed < needed && !retained_.empty()) {
    // Tokens rise with each allocation, so the first entry is the buffer handed out earliest, not
    // the one released earliest. Whole buffers go: needing 6 MiB from 5 MiB buffers frees 10 MiB.
    auto oldest = retained_.begin();
    freed += oldest->second.size;
    cache_used_ -= oldest->second.size;
    retained_bytes_ -= oldest->second.size;
    retained_.erase(oldest);
  }
}

std::optional<RetainedBuffer> UpstreamPool::AllocateBuffer(uint64_t size,
                                                           std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto same_size = [&] {
    for (auto it = retained_.begin(); it != retained_.end(); ++it)
      if (it->second.size == size)
        return it;
    return retained_.end();
  };
  // Reaching the limit exactly counts as full. A retained buffer of the same size ends the loop
  // because reusing it adds nothing to cache_used_; otherwise retained buffers are evicted before
  // any waiting.
  while (cache_used_ + size >= settings_.cache_size) {
    if (same_size() != retained_.end())
      break;
    if (!retained_.empty()) {
      EvictLocked(size);
      continue;
    }
    if (in_transfer_bytes_.load() == 0 || std::chrono::steady_clock::now() >= deadline) {
      LogPrintf(kLogDebug, "No available upload buffers, switching to delta writes");
      return std::nullopt;
    }
    // Waiting in short slices lets the deadline and the transfer count be checked again even if no
    // release comes.
    released_.wait_for(lock, std::chrono::milliseconds(100));
  }
  RetainedBuffer buffer;
  auto reuse = same_size();
  if (reuse != retained_.end()) {
    buffer = std::move(reuse->second);
    retained_bytes_ -= buffer.size;
    retained_.erase(reuse);
  } else {
    try {
      buffer.data.reset(new char[size]);
    } catch (const std::bad_alloc&) {
      LogPrintf(kLogError, "Failed to allocate an upload buffer of %llu bytes",
                static_cast<unsigned long long>(size));
      return std::nullopt;
    }
    // Counted only once the memory exists, so a failed allocation leaves the totals as they were.
    cache_used_ += size;
  }
  buffer.size = size;
  buffer.offset = 0;
  // A reused buffer gets a new token, so ReclaimBuffer with the old one finds nothing instead of
  // another part's data.
  buffer.token = next_token_++;
  in_use_[buffer.token] = size;
  return buffer;
}

void UpstreamPool::MarkInTransfer(const RetainedBuffer& buffer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Marking a buffer twice must not add its size twice, since its release subtracts it once.
  if (in_use_.count(buffer.token) == 0 || in_transfer_.count(buffer.token) != 0)
    return;
  in_transfer_[buffer.token] = true;
  in_transfer_bytes_.fetch_add(buffer.size);
}

void UpstreamPool::ReleaseBuffer(RetainedBuffer buffer, bool keep) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = in_use_.find(buffer.token);
    if (it == in_use_.end() || it->second != buffer.size) {
      LogPrintf(kLogError, "Release of an upload buffer the pool does not hold (token %llu)",
                static_cast<unsigned long long>(buffer.token));
      return;  // not ours: its memory goes with `buffer`, the counts stay
    }
    in_use_.erase(it);
    if (in_transfer_.erase(buffer.token) != 0)
      in_transfer_bytes_.fetch_sub(buffer.size);
    if (keep && buffer.data != nullptr && buffer.size <= settings_.reserve) {
      const uint64_t token = buffer.token;
      retained_bytes_ += buffer.size;
      retained_[token] = std::move(buffer);
      // With a 32 MiB reserve, 30 MiB retained and 8 MiB coming in, at least 6 MiB must go. The
      // buffer just released can itself be evicted if its token is the lowest.
      if (retained_bytes_ > settings_.reserve)
        EvictLocked(retained_bytes_ - settings_.reserve);
    } else {
      cache_used_ -= buffer.size;
    }
  }
  // Waiters want different things, room or one particular token, so waking just one could wake the
  // wrong one.
  released_.notify_all();
}

std::optional<RetainedBuffer> UpstreamPool::ReclaimBuffer(uint64_t token,
                                                          std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // ReleaseBuffer takes the token out of in_use_ and retains the buffer under one lock, so this
  // wait cannot end between the two steps.
  if (!released_.wait_for(lock, limit, [&] { return in_use_.count(token) == 0; }))
    return std::nullopt;
  auto it = retained_.find(token);
  if (it == retained_.end())
    return std::nullopt;
  RetainedBuffer buffer = std::move(it->second);
  retained_bytes_ -= buffer.size;
  retained_.erase(it);
  // The token stays the same, so the buffer can be released and reclaimed again under it.
  in_use_[token] = buffer.size;
  return buffer;
}

}  // namespace tovi
