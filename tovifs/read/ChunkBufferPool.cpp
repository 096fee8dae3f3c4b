// The pool of chunk buffer blocks and its idle reaper.
#include "tovifs/read/ChunkBufferPool.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "tovifs/read/ReadAheadBudget.h"

namespace tovi {

ChunkBufferPool::ChunkBufferPool(uint32_t block_size, uint64_t max_idle_blocks,
                                 std::chrono::milliseconds idle_time,
                                 uint64_t max_held_blocks)
    : block_size_(block_size == 0 ? 1 : block_size),
      max_idle_blocks_(max_idle_blocks),
      max_held_blocks_(max_held_blocks),
      idle_time_(idle_time) {}

ChunkBufferPool::~ChunkBufferPool() {
  StopReaper();
  Trim(true);
}

void ChunkBufferPool::StopReaper() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Once stopping_ is set no release starts a reaper or touches reaper_ again.
  if (reaper_.joinable())
    reaper_.join();
}

const std::shared_ptr<ChunkBufferPool>& ChunkBufferPool::Shared() {
  // Never destroyed: chunks may be released by threads that outlive static destruction. Its
  // reaper is joined at exit, though: the last one, ended when nothing was left idle, would
  // otherwise stay unjoined (a thread leak) until a release that never comes. Releases after
  // that free their blocks at once.
  static const auto* pool = [] {
    auto* made = new std::shared_ptr<ChunkBufferPool>(std::make_shared<ChunkBufferPool>(
        kDefaultBlockSize, GetReadBudgetBytes() / kDefaultBlockSize, kDefaultIdleTime,
        GetReadBudgetBytes() / kDefaultBlockSize));
    std::atexit([] { Shared()->StopReaper(); });
    return made;
  }();
  return *pool;
}

char* ChunkBufferPool::Acquire() {
  std::vector<char*> expired;
  char* block = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    TrimLocked(Clock::now(), false, expired);
    if (!idle_.empty()) {
      block = idle_.back().block;
      idle_.pop_back();
    }
    ++out_;
  }
  Free(expired);
  if (block != nullptr)
    return block;
  // The pages are made present here, in one go, rather than one fault at a time while a
  // download copies into them.
  void* mapped = mmap(nullptr, block_size_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  std::lock_guard<std::mutex> lock(mutex_);
  if (mapped == MAP_FAILED) {
    --out_;
    throw std::bad_alloc();
  }
  ++made_;
  return static_cast<char*>(mapped);
}

void ChunkBufferPool::Release(char* block) {
  if (block == nullptr)
    return;
  std::vector<char*> expired;
  bool keep = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --out_;
    const Clock::time_point now = Clock::now();
    TrimLocked(now, false, expired);
    keep = !stopping_ && idle_.size() < max_idle_blocks_ &&
           (max_held_blocks_ == 0 || idle_.size() + out_ < max_held_blocks_);
    if (keep) {
      idle_.push_back(Idle{block, now});
      if (!reaper_active_) {
        // A reaper that found nothing left has cleared the flag under this lock and only
        // returns after that: joining it here cannot wait for the lock.
        if (reaper_.joinable())
          reaper_.join();
        reaper_active_ = true;
        reaper_ = std::thread([this] { ReaperLoop(); });
      }
    }
  }
  if (!keep)
    expired.push_back(block);
  Free(expired);
}

uint64_t ChunkBufferPool::Trim(bool all) {
  std::vector<char*> freed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    TrimLocked(Clock::now(), all, freed);
  }
  Free(freed);
  return freed.size();
}

uint64_t ChunkBufferPool::TrimLocked(Clock::time_point now, bool all, std::vector<char*>& freed) {
  size_t expired = 0;
  while (expired < idle_.size() && (all || now - idle_[expired].since >= idle_time_))
    ++expired;
  for (size_t i = 0; i < expired; ++i)
    freed.push_back(idle_[i].block);
  idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(expired));
  return expired;
}

void ChunkBufferPool::Free(const std::vector<char*>& blocks) const {
  for (char* block : blocks)
    munmap(block, block_size_);
}

void ChunkBufferPool::ReaperLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stopping_ || idle_.empty()) {
      reaper_active_ = false;
      return;
    }
    const Clock::time_point due = idle_.front().since + idle_time_;
    if (wake_.wait_until(lock, due, [this] { return stopping_; }))
      continue;
    std::vector<char*> freed;
    TrimLocked(Clock::now(), false, freed);
    if (!freed.empty()) {
      lock.unlock();
      Free(freed);
      lock.lock();
    }
  }
}

uint64_t ChunkBufferPool::IdleBlocks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

uint64_t ChunkBufferPool::BlocksOut() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

uint64_t ChunkBufferPool::BlocksMade() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return made_;
}

}  // namespace tovi
