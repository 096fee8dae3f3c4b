// The cold caches and their process-wide manager.
#include "tovifs/read/ColdCacheManager.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/ServiceObserver.h"
#include "tovifs/read/ReadClock.h"

namespace tovi {
namespace {

// Create publishes here with a compare-and-exchange and Destroy takes the pointer out with an
// exchange, so racing calls can neither install two managers nor delete one twice.
std::atomic<ColdCacheManager*> g_manager{nullptr};

constexpr uint64_t kMaxBudget = 12800;
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kNanosPerMilli = 1000000;
// Age limit for an incomplete chunk in TakeViableChunk, counted from the chunk's creation and not
// from its arrival in the cold cache.
constexpr int64_t kViableDownloadMs = 1000;

// Gives a chunk entering the cold cache a stop flag of its own; a complete one is also put back
// into service (unless it failed, which is for good).
void DetachFromOwner(Chunk& chunk) {
  chunk.ResetErrorHandler();
  if (chunk.IsComplete() && !chunk.HasFailed()) {
    chunk.Uncancel();
  }
}

}  // namespace

ColdCacheSettings ColdCacheSettings::ParseEnvironment() {
  ColdCacheSettings s;
  s.budget = std::min(ReadUnsignedSetting("TOVI_COLD_CACHE", 0, 0, kMaxBudget), kMaxBudget);
  s.per_file_cap =
      std::max(std::min(ReadUnsignedSetting("TOVI_COLD_CACHE_PER_FILE", s.budget, 0, kMaxBudget),
                        kMaxBudget),
               s.budget);
  s.window_size = std::clamp<uint64_t>(
      ReadUnsignedSetting("TOVI_COLD_SLD_WIN_SZ", 1000, 1000, 100000), 10, 100000);
  int32_t seconds = ReadSignedSetting("TOVI_COLD_SLD_WIN_SEC", 5, 5, 3600);
  // Anything below 2, zero and negatives included, becomes 1, so the window spans 1 to 3600
  // seconds; the warm-up time below is bounded the same way up to 100.
  s.window_seconds = seconds < 2 ? 1 : std::min(seconds, 3600);
  seconds = ReadSignedSetting("TOVI_COLD_CACHE_WARM_UP_TIME", 1, 1, 100);
  s.warm_up_seconds = seconds < 2 ? 1 : std::min(seconds, 100);
  s.warm_up_requests =
      std::min<uint64_t>(ReadUnsignedSetting("TOVI_COLD_CACHE_WARM_UP_REQ", 50, 50, 5000), 5000);
  return s;
}

const ColdCacheSettings& ColdCacheSettings::FromEnvironment() {
  // The static is initialised once, even with several threads calling; later changes to the
  // environment are not seen.
  static const ColdCacheSettings settings = ParseEnvironment();
  return settings;
}

// Elasticity 0 leaves the LRU no slack above its capacity. name_ is declared before info_, so it
// copies the path before info is moved from; swapping the two declarations would leave the name to
// be read from a moved-from object.
ColdCache::ColdCache(uint64_t capacity, ColdCacheManager* manager, RemoteObjectInfo info,
                     const ColdCacheSettings& settings)
    : lru_(capacity, 0),
      chunk_size_(settings.chunk_size != 0 ? settings.chunk_size : ReadPathChunkSize()),
      manager_(manager),
      window_size_(settings.window_size),
      window_seconds_(settings.window_seconds),
      creation_time_(ReadClockNanos()),
      warm_up_seconds_(settings.warm_up_seconds),
      warm_up_requests_(settings.warm_up_requests),
      name_(info.path),
      info_(std::move(info)) {
  // The hook captures this, which holds because the cache can be neither copied nor moved. It runs
  // under mutex_, on whichever thread causes the eviction.
  lru_.evictionHook = [this](std::shared_ptr<Chunk>& chunk) {
    MoveToDiskCache(chunk);
  };
}

ColdCache::~ColdCache() {
  // Cancelling comes before the clear because a reader may still share a chunk and be blocked on
  // it; once the entry is gone, this cache could no longer reach it to stop the download.
  CancelInProgress();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  lru_.clear();
}

void ColdCache::CancelInProgress() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  size_t count = 0;
  lru_.forEach([&](const uint64_t&, std::shared_ptr<Chunk>& chunk) {
    // Skips chunks that are finished, failed or already stopped, so the logged count covers just
    // the downloads stopped by this call.
    if (chunk != nullptr && !chunk->IsComplete() && !chunk->HasFailed() &&
        chunk->ShouldContinue()) {
      chunk->Cancel();
      ++count;
    }
  });
  if (count != 0) {
    LogPrintf(kLogDebug,
              "[ColdCache] Canceled %zu in-progress chunks during cold cache destruction for %s",
              count, name_.c_str());
  }
}

void ColdCache::InsertLocked(uint64_t index, std::shared_ptr<Chunk> chunk) {
  if (chunk == nullptr) {
    return;
  }
  std::shared_ptr<Chunk> existing = lru_.getCopy(index);
  // Compares the underlying chunks, since two different pointers may lead to the same one. This
  // must come before the contest below: there the tie would go to the existing entry, and
  // cancelling the loser would stop the very chunk that is kept.
  if (existing != nullptr && existing->Underlying() == chunk->Underlying()) {
    return;  // the same chunk again: keep it as it is
  }
  DetachFromOwner(*chunk);
  // Nothing can be stored at capacity 0, so the chunk gets its one chance at the disk cache here;
  // MoveToDiskCache ignores it when it is incomplete.
  if (lru_.maxSize == 0) {
    MoveToDiskCache(chunk);
    return;
  }
  if (existing == nullptr) {
    lru_.insert(index, std::move(chunk));
    return;
  }
  // Two complete chunks count as a tie, so the existing one stays. Between two incomplete ones
  // with 300 bytes covered in the old and 500 in the new, the new one wins; at 300 each, the old
  // one stays.
  bool new_wins;
  if (chunk->IsComplete() && !existing->IsComplete()) {
    new_wins = true;
  } else if (existing->IsComplete()) {
    new_wins = false;
  } else {
    new_wins = chunk->GetCoveredBytes() > existing->GetCoveredBytes();
  }
  if (new_wins) {
    existing->Cancel();
    lru_.insert(index, std::move(chunk));
  } else {
    chunk->Cancel();
  }
}

void ColdCache::Insert(uint64_t index, std::shared_ptr<Chunk> chunk) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  InsertLocked(index, std::move(chunk));
}

void ColdCache::InsertBatch(ChunkPairs& pairs) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (auto& [index, chunk] : pairs) {
    InsertLocked(index, std::move(chunk));
  }
  // The loop has moved the chunks out, leaving null pointers behind, so the pairs are of no
  // further use to the caller.
  pairs.clear();
}

std::shared_ptr<Chunk> ColdCache::PromoteLocked(uint64_t index) {
  if (lru_.maxSize == 0) {
    return nullptr;
  }
  std::shared_ptr<Chunk> chunk = lru_.getCopy(index);
  if (chunk == nullptr) {
    return nullptr;
  }
  // Checked before the removal, so a failed chunk keeps its place and the caller gets nothing.
  if (chunk->HasFailed()) {
    LogPrintf(kLogWarning,
              "[ColdCache] Attempted to promote failed chunk at index %llu for %s - keeping in "
              "cold cache only",
              static_cast<unsigned long long>(index), info_.path.c_str());
    return nullptr;
  }
  // From here the cache no longer holds the chunk: the caller's pointer takes over, and a later
  // eviction cannot touch it.
  lru_.remove(index);
  if (!chunk->IsComplete()) {
    LogPrintf(kLogDebug,
              "[ColdCache] Promoting incomplete chunk at index %llu for %s to hot cache (still "
              "downloading)",
              static_cast<unsigned long long>(index), info_.path.c_str());
  }
  return chunk;
}

std::shared_ptr<Chunk> ColdCache::Promote(uint64_t index) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return PromoteLocked(index);
}

std::shared_ptr<Chunk> ColdCache::Lookup(uint64_t index) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return lru_.empty() ? nullptr : lru_.getCopy(index);
}

bool ColdCache::ContainsOffset(uint64_t offset) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (lru_.maxSize == 0) {
    return false;
  }
  // The index is the offset in whole chunks: with a chunk size of 1000, offset 2500 falls in index
  // 2. A hit says only that the index is filled, not that its chunk covers the offset.
  return lru_.contains(offset / chunk_size_);
}

void ColdCache::EvictAll() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Asking for as many evictions as there are entries sends each chunk through the hook, unlike
  // clear, which is used where nothing may reach the disk cache.
  lru_.evict(lru_.size());
}

void ColdCache::DropAll() {
  CancelInProgress();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  lru_.clear();
}

void ColdCache::RecordAccess(bool hit) {
  const int64_t now = ReadClockNanos();
  std::lock_guard<std::mutex> lock(stats_mutex_);
  // Expires entries from the old end before adding the new one. Age is cut to whole seconds, so
  // with a window of 5 an entry aged 5.9 seconds stays and one aged 6 seconds goes. window_hits_
  // must drop with each hit removed, or Score would drift from the window's content.
  while (!window_.empty() && ((now - window_.front().second) / kNanosPerSecond > window_seconds_ ||
                              window_.size() > window_size_)) {
    if (window_.front().first) {
      --window_hits_;
    }
    window_.pop_front();
  }
  window_.emplace_back(hit, now);
  if (hit) {
    ++window_hits_;
  }
}

// Copies the chunk out through its normal read and hands the bytes to the file's disk cache. Each
// early return simply skips the write; the caller still decides what happens to the chunk.
void ColdCache::MoveToDiskCache(std::shared_ptr<Chunk>& chunk) {
  if (chunk == nullptr || !chunk->IsComplete()) {
    return;
  }
  if (chunk->HasFailed()) {
    LogPrintf(kLogWarning,
              "[ColdCache] Skipping failed chunk at index %llu for %s - not moving partial data "
              "to disk cache",
              static_cast<unsigned long long>(chunk->GetOffset() / chunk_size_), name_.c_str());
    return;
  }
  const uint64_t length = chunk->GetLength();
  // Without a bucket or an object name there is no object to file the bytes under, and an empty
  // chunk has nothing to store.
  if ((info_.uri.bucket.empty() && info_.uri.name.empty()) || length == 0) {
    return;
  }
  std::shared_ptr<ChunkDiskCache> disk = LookupChunkDiskCache(info_);
  if (disk == nullptr) {
    return;
  }
  std::vector<char> buffer(length, 0);
  // Reads at the chunk's absolute offset in the object, not from 0.
  const int64_t n = chunk->read(buffer.data(), chunk->GetOffset(), length);
  // Only a chunk whose every byte is there reaches the disk cache.
  if (n > 0 && static_cast<uint64_t>(n) == length) {
    disk->Insert(buffer.data(), chunk->GetOffset(), length, false);
  }
}

// Looks and takes under one lock, then judges the chunk's age after releasing it. A null result
// means the caller has to get the bytes some other way.
std::shared_ptr<Chunk> ColdCache::TakeViableChunk(const std::shared_ptr<ColdCache>& cold_cache,
                                                  uint64_t offset, const std::string& label,
                                                  const std::string& path) {
  if (cold_cache == nullptr) {
    return nullptr;
  }
  const uint64_t index = static_cast<uint64_t>(
      std::floor(static_cast<double>(offset) / static_cast<double>(cold_cache->chunk_size_)));
  std::shared_ptr<Chunk> chunk;
  {
    std::lock_guard<std::recursive_mutex> lock(cold_cache->mutex_);
    // Peeks first, so a chunk that does not cover the offset is left in place. Keeping the lock
    // until PromoteLocked returns prevents another thread from swapping the entry between the
    // check and the removal.
    std::shared_ptr<Chunk> held = cold_cache->lru_.peek(index);
    // A chunk that does not hold the offset is not the reader's: it stays where it is.
    if (held == nullptr || !held->Contains(offset)) {
      return nullptr;
    }
    chunk = cold_cache->PromoteLocked(index);
  }
  if (chunk == nullptr) {
    return nullptr;
  }
  const int64_t age_ms = (ReadClockNanos() - chunk->CreationTime()) / kNanosPerMilli;
  const bool complete = chunk->IsComplete();
  // A complete chunk is taken at any age. An incomplete one created 1000 ms ago still passes,
  // while one created 1400 ms ago is cancelled below.
  if (complete || age_ms <= kViableDownloadMs) {
    chunk->SetOriginTier(kTierColdCache);
    LogPrintf(kLogAccess,
              "[%s|%s] Cold cache hit for index %llu, promoting %s chunk to main cache "
              "(zero-copy)",
              label.c_str(), path.c_str(), static_cast<unsigned long long>(index),
              complete ? "complete" : "incomplete (still downloading)");
    return chunk;
  }
  LogPrintf(kLogWarning,
            "[%s|%s] Incomplete chunk %llu at index %llu has been downloading for %llu ms - "
            "removing from cold cache and discarding",
            label.c_str(), path.c_str(), static_cast<unsigned long long>(chunk->id()),
            static_cast<unsigned long long>(index), static_cast<unsigned long long>(age_ms));
  // The chunk has already left the LRU, so no later lookup in this cache can find the cancelled
  // download.
  chunk->Cancel();
  return nullptr;
}

// Gives the percentage of hits in the window, cut to a whole number: 150 hits in 200 requests
// score 75. Entries expire only in RecordAccess, so an idle cache keeps its last score.
int ColdCache::Score() {
  const int64_t now = ReadClockNanos();
  std::lock_guard<std::mutex> lock(stats_mutex_);
  // A new cache has too little history to judge, so it takes the full score and Rebalance does not
  // starve it before its hit rate means something.
  if ((now - creation_time_) / kNanosPerSecond < warm_up_seconds_) {
    return 100;
  }
  if (window_.size() < warm_up_requests_) {
    return 100;
  }
  // Reached with an empty window only when warm_up_requests_ is 0; it prevents a division by zero.
  if (window_.empty()) {
    return 0;
  }
  return static_cast<int>(static_cast<double>(window_hits_) / static_cast<double>(window_.size()) *
                          100.0);
}

uint64_t ColdCache::Capacity() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return lru_.maxSize;
}

void ColdCache::SetCapacity(uint64_t capacity, bool prune) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Without pruning, entries above a lowered capacity stay for now.
  lru_.maxSize = capacity;
  if (prune) {
    lru_.prune(true);
  }
}

size_t ColdCache::Size() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return lru_.size();
}

size_t ColdCache::WindowEntries() {
  std::lock_guard<std::mutex> lock(stats_mutex_);
  return window_.size();
}

ColdCacheManager::ColdCacheManager(const ColdCacheSettings& settings)
    : settings_(settings), free_(settings.budget) {}

ColdCacheManager::~ColdCacheManager() = default;

void ColdCacheManager::Create() {
  NotifyServiceObserver("ColdCacheManager::Create");
  if (g_manager.load() == nullptr) {
    auto* manager = new ColdCacheManager(ColdCacheSettings::FromEnvironment());
    ColdCacheManager* expected = nullptr;
    // Another thread may have installed its manager since the load above; the loser deletes its
    // own, which nobody else has seen.
    if (!g_manager.compare_exchange_strong(expected, manager)) {
      delete manager;
    }
  }
}

void ColdCacheManager::Destroy() {
  NotifyServiceObserver("ColdCacheManager::Destroy");
  // Pointers obtained earlier from Instance dangle after this, so callers must have stopped using
  // them. Cold caches survive through their shared pointers and never call back into the manager.
  delete g_manager.exchange(nullptr);
}

void ColdCacheManager::ReplaceInForkedChild() {
  ColdCacheManager* inherited = g_manager.load();
  if (inherited == nullptr) {
    return;
  }
  // Copying the settings takes no lock, which matters because an inherited mutex might be held by
  // a thread the child lacks.
  g_manager.store(new ColdCacheManager(inherited->Settings()));
}

ColdCacheManager* ColdCacheManager::Instance() {
  return g_manager.load();
}

std::shared_ptr<ColdCache> ColdCacheManager::GetColdCache(const RemoteObjectInfo& info) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = caches_.find(info.path);
  if (it != caches_.end()) {
    const RemoteObjectInfo& held = it->second->Info();
    if (held.etag == info.etag && held.size == info.size) {
      return it->second;
    }
    // The path now names another version: the chunks held are the old version's bytes, which
    // neither a reader of the new one nor the disk cache may take.
    LogPrintf(kLogDebug, "[ColdCache] %s changed version (%s, %llu bytes): its cold cache goes",
              info.path.c_str(), info.etag.c_str(), static_cast<unsigned long long>(info.size));
    // Invalidates both `it` and `held`, so neither may be used afterwards. It also frees the old
    // version's share before the new capacity is worked out.
    ForgetLocked(it, false);
  }
  ColdCacheSettings settings = settings_;
  // Fixes the chunk size once, so the capacity computed here and the indices used by the new cache
  // rest on the same value.
  if (settings.chunk_size == 0) {
    settings.chunk_size = ReadPathChunkSize();
  }
  // Stays 0 for an empty object or a zero budget; the cache is still made and registered, and
  // passes complete chunks straight to the disk cache.
  uint64_t capacity = 0;
  const uint64_t total = free_ + allocated_;
  if (info.size != 0 && total != 0) {
    // Rounds up so that a partial last chunk is counted: 10000 bytes in chunks of 4000 need 3.
    const uint64_t chunks = static_cast<uint64_t>(
        std::ceil(static_cast<double>(info.size) / static_cast<double>(settings.chunk_size)));
    const uint64_t need = std::min(settings.per_file_cap, chunks);
    // Even the whole budget is too small for this file, so the other caches shrink to 0 and this
    // one gets everything.
    if (need > total) {
      EvictAll();
      free_ = 0;
      allocated_ = total;
      capacity = total;
    } else {
      if (need > free_) {
        // Asks only for the shortfall: needing 30 with 10 free requests 20.
        Rebalance(need - free_);
      }
      const uint64_t granted = std::min(need, free_);  // never more than the free budget holds
      free_ -= granted;
      allocated_ += granted;
      capacity = granted;
    }
  }
  auto cache = std::make_shared<ColdCache>(capacity, this, info, settings);
  caches_.emplace(info.path, cache);
  return cache;
}

void ColdCacheManager::RemoveColdCache(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = caches_.find(path);
  if (it == caches_.end()) {
    return;
  }
  ForgetLocked(it, true);
}

void ColdCacheManager::ForgetLocked(
    std::unordered_map<std::string, std::shared_ptr<ColdCache>>::iterator it, bool to_disk) {
  // This reference keeps the cache alive once the map entry is erased.
  std::shared_ptr<ColdCache> cache = it->second;
  caches_.erase(it);
  if (to_disk) {
    cache->EvictAll();
  } else {
    cache->DropAll();
  }
  // The removed cache's share goes back to the free budget; a reader still holding the cache
  // keeps using it at capacity 0.
  const uint64_t capacity = std::min(cache->Capacity(), allocated_);
  // The old capacity has to be read before this call sets it to 0, or nothing would return to the
  // budget.
  cache->SetCapacity(0, true);
  allocated_ -= capacity;
  free_ += capacity;
}

// Takes `need` chunks from the allocated budget and splits the rest by score. With 90 allocated,
// 10 free and a need of 20, the pool is 70; scores of 75 and 25 give 52 and 17 after rounding
// down, so 69 stay allocated and 31 are free. The caller holds the manager's mutex.
void ColdCacheManager::Rebalance(uint64_t need) {
  if (caches_.empty()) {
    return;
  }
  need = std::min(need, allocated_);
  std::vector<std::pair<ColdCache*, int>> scores;
  scores.reserve(caches_.size());
  uint64_t total_score = 0;
  for (auto& [path, cache] : caches_) {
    const int score = cache->Score();
    scores.emplace_back(cache.get(), score);
    total_score += static_cast<uint64_t>(score);
  }
  const uint64_t pool = allocated_ - need;
  uint64_t sum = 0;
  for (auto& [cache, score] : scores) {
    // When all scores are 0 the pool is split evenly, which also avoids dividing by zero.
    const uint64_t share =
        total_score > 0
            ? static_cast<uint64_t>(static_cast<double>(score) / static_cast<double>(total_score) *
                                    static_cast<double>(pool))
            : pool / scores.size();
    // Holds the cache's mutex across reading and setting the capacity; both calls lock it again,
    // so it has to be recursive.
    std::lock_guard<std::recursive_mutex> cache_lock(cache->Mutex());
    const uint64_t old_capacity = cache->Capacity();
    // Only a cache that does not grow needs pruning. Its evictions write to disk on this thread
    // with the manager's mutex held, so other callers of the manager wait for them.
    cache->SetCapacity(share, share <= old_capacity);
    sum += share;
  }
  // Uses the old allocated_, so it must run before the next line. Chunks lost to rounding end up
  // in the free budget, which keeps the total unchanged.
  free_ = free_ + allocated_ - sum;
  allocated_ = sum;
}

// Leaves the caches registered at capacity 0, where a later Rebalance may give them a share again.
// The budget counters are left to the caller.
void ColdCacheManager::EvictAll() {
  for (auto& [path, cache] : caches_) {
    cache->SetCapacity(0, true);
  }
}

uint64_t ColdCacheManager::FreeBudget() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return free_;
}

uint64_t ColdCacheManager::AllocatedBudget() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return allocated_;
}

size_t ColdCacheManager::CacheCount() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return caches_.size();
}

}  // namespace tovi
