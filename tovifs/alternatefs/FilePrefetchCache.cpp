// The per-process registry of read-ahead caches.
#include "tovifs/alternatefs/FilePrefetchCache.h"

#include <signal.h>

#include <cerrno>
#include <chrono>

#include "tovifs/alternatefs/PeriodicThread.h"
#include "tovifs/foundation/ThreadPool.h"
#include "tovifs/metadata/ReadAheadObjLevelCache.h"

namespace tovi {

// Keeps one read-ahead cache per process id in caches_, while created_ lists the same ids in
// creation order with the oldest in front. Get expires old caches, looks the process up and, on a
// miss, drops ended programs, makes room and creates. The sweep thread runs the same cleanup
// through DropEnded. Additions and removals change both containers under one hold of mutex_, which
// keeps them in step.
uint64_t NowMicroseconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

namespace {

// Signal 0 delivers nothing and only checks that the pid exists. Id 0 is answered without asking,
// since kill would take it as the caller's own process group.
bool ProcessRuns(uint64_t process_id) {
  // EPERM: it runs as another user.
  return process_id == 0 || ::kill(static_cast<pid_t>(process_id), 0) == 0 || errno == EPERM;
}

}  // namespace

FilePrefetchCache::FilePrefetchCache(ClientFS* aggregate, SelectClientFS* selector,
                                     uint64_t created_us, std::function<bool(uint64_t)> running,
                                     int64_t sweep_period_ms)
    : aggregate_(aggregate),
      selector_(selector),
      created_us_(created_us),
      running_(running ? std::move(running) : std::function<bool(uint64_t)>(ProcessRuns)) {
  // Started in the body, once the members are built, because the sweep uses them from its own
  // thread.
  if (sweep_period_ms > 0) {
    sweep_ = std::make_unique<PeriodicThread>();
    sweep_->Start(sweep_period_ms, [this] { DropEnded(); });
  }
}

void FilePrefetchCache::DropEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  DropEndedLocked();
}

// A program that ended never asks again (a later one with its pid is another program): what its
// cache kept, a listing of every directory it read included, goes with it.
void FilePrefetchCache::DropEndedLocked() {
  for (auto it = created_.begin(); it != created_.end();) {
    // Called with mutex_ held, so a supplied predicate must not call back into this registry.
    if (running_(it->second)) {
      ++it;
      continue;
    }
    caches_.erase(it->second);
    it = created_.erase(it);
  }
}

FilePrefetchCache::~FilePrefetchCache() {
  // Stopped before mutex_ is taken: a DropEnded in progress needs that mutex to finish.
  if (sweep_) {
    sweep_->Stop();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  caches_.clear();
  created_.clear();
  pool_.reset();
}

std::shared_ptr<ThreadPoolWrapper> FilePrefetchCache::SharedIntervalCachePoolLocked() {
  if (!pool_) {
    pool_ = std::make_shared<ThreadPoolWrapper>(200);  // the shared "gen_int_cch" pool
  }
  return pool_;
}

std::shared_ptr<ReadAheadObjLevelCache> FilePrefetchCache::Get(uint64_t process_id,
                                                               uint64_t now_us) {
  if (now_us == 0) {
    now_us = NowMicroseconds();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Division drops the fraction, so the registry must be 30 s old, and a cache aged 600.9 s counts
  // as 600 and stays while one aged 601 s goes. This runs before the lookup, so a process can lose
  // its own expired cache here and get a new one below.
  if (created_.size() > 1 && (now_us - created_us_) / 1000000 > kRegistryWarmupSeconds) {
    while (!created_.empty() && (now_us - created_.front().first) / 1000000 >
                                    kCacheLifetimeSeconds) {
      caches_.erase(created_.front().second);
      created_.erase(created_.begin());
    }
  }
  auto it = caches_.find(process_id);
  if (it != caches_.end()) {
    return it->second;
  }
  DropEndedLocked();
  // With 256 caches held one leaves, and the new one brings the count back to 256.
  while (caches_.size() >= kMaxCaches && !created_.empty()) {
    caches_.erase(created_.front().second);
    created_.erase(created_.begin());
  }
  created_.emplace_back(now_us, process_id);
  auto cache = std::make_shared<ReadAheadObjLevelCache>(SharedIntervalCachePoolLocked(),
                                                        aggregate_, selector_, process_id);
  caches_[process_id] = cache;
  return cache;
}

void FilePrefetchCache::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  pool_.reset();
  caches_.clear();
  created_.clear();
}

uint64_t FilePrefetchCache::CacheCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return caches_.size();
}

}  // namespace tovi
