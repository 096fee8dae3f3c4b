// The per-process registry of read-ahead caches: one ReadAheadObjLevelCache per requesting
// program, created on its first open and dropped after ten minutes once others exist, or
// sooner when kMaxCaches programs newer than it have one, or when its program has ended (seen
// when the next program gets one, and by a sweep every kSweepPeriodMs, so that what the last
// program kept, a whole listing for an `ls`, does not stay while the mount is idle).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovi {

class ClientFS;
class ReadAheadObjLevelCache;
class SelectClientFS;
class PeriodicThread;
class ThreadPoolWrapper;

// Thread-safe: mutex_ guards the map, the creation order and the pool holder. The sweep runs on
// a thread of its own and takes mutex_ like every other member.
class FilePrefetchCache {
 public:
  // Age (seconds) after which a cache is replaced, and the registry age that must pass first.
  static constexpr uint64_t kCacheLifetimeSeconds = 600;
  static constexpr uint64_t kRegistryWarmupSeconds = 29;
  // Most caches held at once (a burst of short-lived programs each opening a file would
  // otherwise leave one cache each for the whole lifetime); the oldest leaves first.
  static constexpr size_t kMaxCaches = 256;
  // How often the caches of programs that have ended are looked for.
  static constexpr int64_t kSweepPeriodMs = 10'000;

  // aggregate and selector are not owned; created_us: creation time in microseconds since the
  // Unix epoch.
  // `running` tells whether a process still runs (by default: the system knows its pid);
  // the caches of ended programs are dropped whenever a new program gets one, and every
  // `sweep_period_ms` (none when 0 or less).
  FilePrefetchCache(ClientFS* aggregate, SelectClientFS* selector, uint64_t created_us,
                    std::function<bool(uint64_t)> running = {},
                    int64_t sweep_period_ms = kSweepPeriodMs);
  ~FilePrefetchCache();

  // The cache of a process, created when missing. now_us: the current time (microseconds since
  // the Unix epoch); 0 reads the clock.
  std::shared_ptr<ReadAheadObjLevelCache> Get(uint64_t process_id, uint64_t now_us = 0);
  // Drops the pool holder and every cache (holders keep theirs).
  void Reset();
  // Drops the caches of programs that have ended (holders keep theirs).
  void DropEnded();
  uint64_t CacheCount() const;

 private:
  std::shared_ptr<ThreadPoolWrapper> SharedIntervalCachePoolLocked();
  void DropEndedLocked();

  ClientFS* aggregate_;       // not owned
  SelectClientFS* selector_;  // not owned
  const uint64_t created_us_;
  const std::function<bool(uint64_t)> running_;
  mutable std::mutex mutex_;  // guards everything below
  std::shared_ptr<ThreadPoolWrapper> pool_;
  std::unordered_map<uint64_t, std::shared_ptr<ReadAheadObjLevelCache>> caches_;
  std::vector<std::pair<uint64_t, uint64_t>> created_;  // (creation time us, process id)
  std::unique_ptr<PeriodicThread> sweep_;               // stopped first by the destructor
};

// Microseconds since the Unix epoch.
uint64_t NowMicroseconds();

}  // namespace tovi
