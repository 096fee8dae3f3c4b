// The interval cache of the streaming readers.
#include "tovifs/read/IntervalCache.h"

#include <algorithm>
#include <cinttypes>
#include <sstream>
#include <vector>

#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/read/CloudChunks.h"
#include "tovifs/read/RangedChunkDownloader.h"
#include "tovifs/read/ReadClock.h"
#include "tovifs/read/ReaderTuning.h"

namespace tovi {

// Holds one reader's chunks in an index-ordered map and moves them through their life there. Fill
// adds a chunk by taking it from the cold cache or queueing a download, ReadChunk copies bytes out
// of it, and coverage recorded against it decides when ReleaseChunk or PurgeStaleChunks may take
// it out. A read tries the map, then the cold cache, then the disk cache. The request tracker runs
// alongside under its own mutex: its lowest offset tells DropChunksBehindReader what lies too far
// back, and its jump sum answers UnderMemoryCap. The scheduled and low offsets are atomics, so
// they can be read without the cache lock.
const char* CloudClientName(CloudKind kind) {
  switch (kind) {
    case CloudKind::kS3:
      return "S3Client";
    case CloudKind::kGS:
      return "GSClient";
    case CloudKind::kAZ:
      return "AZClient";
  }
  // Reached for a value the switch does not list; without it the function would run off its end.
  return "S3Client";
}

uint64_t GetGcThreshold() {
  // A function-local static is initialised by the first call while other threads wait, so changing
  // the setting later in the process has no effect.
  static const uint64_t threshold = [] {
    constexpr uint64_t kDefault = uint64_t{128} << 20;
    constexpr uint64_t kMax = uint64_t{100} << 30;
    return std::clamp<uint64_t>(ReadUnsignedSetting("TOVI_GC_THR", kDefault, kDefault, kMax),
                                uint64_t{32} << 20, kMax);
  }();
  return threshold;
}

int32_t GetRequestTrackerSize() {
  static const int32_t size =
      std::clamp<int32_t>(ReadSignedSetting("TOVI_TRACKER_SZ", 10, 10, 1000), 10, 1000);
  return size;
}

// Offsets are recorded as a running maximum, so a backward request counts as a jump of zero.
// Starting at 0, requests for 100, 40 and 300 are stored as (100, 100), (100, 0) and (300, 200),
// which gives a jump sum of 300.
bool RequestTracker::Add(uint64_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (requests_.size() >= window_) {
    const auto oldest = requests_.front();
    requests_.pop_front();
    // The oldest jump leaves the sum together with its entry, so jump_sum_ stays equal to the sum
    // over requests_.
    jump_sum_ -= oldest.second;
    // Equal offsets are common after backward requests. Erasing through the iterator removes one
    // copy, where erasing by value would drop the copies that still belong to newer requests.
    auto it = offsets_.find(oldest.first);
    if (it != offsets_.end()) {
      offsets_.erase(it);
    }
  }
  const uint64_t a = std::max(offset, highest_);
  requests_.emplace_back(a, a - highest_);
  offsets_.insert(a);
  jump_sum_ += a - highest_;
  highest_ = a;
  return jump_sum_ > IntervalCache::kRandomJumpLimit;
}

uint64_t RequestTracker::JumpSum() {
  std::lock_guard<std::mutex> lock(mutex_);
  return jump_sum_;
}

// Because Add never stores an offset below the previous one, the lowest value is also the oldest
// in the window. A single backward seek therefore does not pull it down.
uint64_t RequestTracker::LowestOffset() {
  std::lock_guard<std::mutex> lock(mutex_);
  return offsets_.empty() ? 0 : *offsets_.begin();
}

// The downloader must not be null, as its kind is asked for here. That call goes through the
// member, since the parameter has been moved from by then, and relies on downloader_ being
// declared before kind_. Both offsets begin at the reader's start offset, before a chunk exists.
IntervalCache::IntervalCache(uint64_t pool_size, std::shared_ptr<ChunkDownloader> downloader,
                             const RemoteObjectInfo& info,
                             std::shared_ptr<ThreadPoolWrapper> shared, DownloadTokenPool* tokens,
                             uint64_t start_offset, std::shared_ptr<ColdCache> cold_cache,
                             std::string label, uint64_t chunk_size, uint64_t gc_threshold)
    : info_(info),
      downloader_(std::move(downloader)),
      kind_(downloader_->Kind()),
      chunk_size_(chunk_size != 0 ? chunk_size : ReadPathChunkSize()),
      pool_size_(pool_size == 0 ? 1 : pool_size),
      last_offset_(start_offset),
      low_offset_(start_offset),
      tokens_(tokens),
      last_purge_time_(ReadClockNanos()),
      tracker_(GetRequestTrackerSize(), start_offset),
      gc_threshold_(gc_threshold != 0 ? gc_threshold : GetGcThreshold()),
      cold_cache_(std::move(cold_cache)),
      fill_label_(std::string("IntervalCache<") + CloudClientName(kind_) + ">::Fill") {
  pending_.max_load_factor(1.0);
  // Statistics are optional: stats_ stays empty unless the variable is set, so code using it has
  // to test for null first.
  if (getenv("TOVI_CACHE_STATS") != nullptr) {
    stats_ = std::make_shared<LXDOWNSTREAM::ReaderStatistics>(label, info_.path);
  }
  // Needs kind_ and pool_size_, which the initialiser list has set by now.
  InitPool(shared);
}

void IntervalCache::InitPool(const std::shared_ptr<ThreadPoolWrapper>& shared) {
  switch (kind_) {
    case CloudKind::kS3:
      handler_ = std::make_shared<LXStreamErrorHandler>();
      // The shared pool is considered for this kind alone; the other kinds build a pool of their
      // own even when one is passed in.
      pool_ = shared != nullptr
                  ? shared->Pool()
                  : std::make_shared<ThreadPool>("s3_int_cch", static_cast<int64_t>(pool_size_), 1);
      break;
    case CloudKind::kGS:
      handler_ = std::make_shared<LXStreamErrorHandler>();
      pool_ = std::make_shared<ThreadPool>("gs_int_cch", static_cast<int64_t>(pool_size_), 1);
      break;
    case CloudKind::kAZ:
      handler_ = std::make_shared<AZErrorHandler>();
      // No more Azure downloads at once than the Azure download pool lets run (300).
      pool_ = std::make_shared<AZDownstreamPool>(
          "az_int_cch", static_cast<int64_t>(std::min<uint64_t>(pool_size_, 300)));
      break;
  }
}

IntervalCache::~IntervalCache() {
  if (stats_ != nullptr) {
    stats_->Report();
  }
  handler_->SetError();
  // Queued downloads of this cache's chunks end at once; those of chunks handed to the cold
  // cache still fill them.
  if (kind_ == CloudKind::kAZ) {
    pool_->Shutdown(false);
  }
  // Moves out the complete chunks; the incomplete ones stay in the map and are let go by the clear
  // below.
  FlushToColdCache();
  std::lock_guard<std::recursive_mutex> lock(lock_);
  chunks_.clear();
  pending_.clear();
}

std::shared_ptr<Chunk> IntervalCache::newChunk(uint64_t offset, uint64_t length,
                                               std::shared_ptr<LXStreamErrorHandler> handler) {
  // Ids come from a counter of this cache, so they are unique within one reader but repeat between
  // readers.
  return MakeCloudChunk(kind_, next_chunk_id_.fetch_add(1), offset, length, std::move(handler));
}

// Relies on the map being ordered, so its first key is the lowest. The caller holds lock_. An
// empty map leaves the old values in place until Fill sets them with the next chunk.
void IntervalCache::RecomputeLowIndex() {
  if (!chunks_.empty()) {
    low_index_ = chunks_.begin()->first;
    low_offset_.store(low_index_ * chunk_size_);
  }
}

uint64_t IntervalCache::Fill(uint64_t offset, uint64_t& length, bool prefetched) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (offset >= info_.size) {
    length = 0;  // nothing to schedule past the object's end
    return 0;
  }
  const uint64_t index = offset / chunk_size_;
  const uint64_t chunk_start = index * chunk_size_;
  // The last chunk is clipped to the object. With chunk size 100 and object size 250, offset 230
  // gives index 2, start 200 and length 50.
  length = chunk_start + chunk_size_ <= info_.size ? chunk_size_ : info_.size - chunk_start;
  // This return comes before last_offset_, the tokens and the pool are touched, so asking twice
  // for the same chunk changes nothing but `length`.
  if (chunks_.count(index) != 0) {
    LogPrintf(kLogDebug, "[%s] %s Chunk already exists (%llu) -  (offset: %llu, length: %llu)",
              info_.path.c_str(), fill_label_.c_str(), static_cast<unsigned long long>(index),
              static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
    return 0;
  }
  const uint64_t last = chunk_start + length - 1;
  // Raises last_offset_ to this chunk's last byte but never lowers it, so filling a chunk further
  // back leaves the furthest scheduled offset alone. A failed exchange reloads `seen`, and the
  // loop ends once another value is already as high.
  uint64_t seen = last_offset_.load();
  while (seen < last && !last_offset_.compare_exchange_weak(seen, last)) {
  }

  std::shared_ptr<Chunk> chunk;
  if (cold_cache_ != nullptr) {
    chunk = ColdCache::TakeViableChunk(cold_cache_, chunk_start, "IntervalCache", info_.path);
    if (chunk != nullptr) {
      // The chunk rejoins this reader: it takes the reader's stop flag again, complete or not.
      const bool complete = chunk->IsComplete();
      chunk->SetErrorHandler(handler_);
      chunk->Uncancel();
      if (complete) {
        LogPrintf(kLogDebug,
                  "[IntervalCache|%s] Promoted complete chunk %lu from cold cache (zero-copy)",
                  info_.path.c_str(), static_cast<unsigned long>(chunk->id()));
      } else if (chunk->ShouldContinue()) {
        LogPrintf(kLogDebug,
                  "[IntervalCache|%s] Promoted incomplete chunk %lu from cold cache (zero-copy)",
                  info_.path.c_str(), static_cast<unsigned long>(chunk->id()));
      } else {
        LogPrintf(kLogDebug,
                  "[IntervalCache|%s] Promoted incomplete chunk %lu (index %lu) not viable - "
                  "discarding",
                  info_.path.c_str(), static_cast<unsigned long>(chunk->id()),
                  static_cast<unsigned long>(index));
        // Clearing the pointer sends the request down the path for a new chunk, so an unusable
        // cold chunk is replaced by a fresh download.
        chunk->Cancel();
        chunk.reset();
      }
    }
  }
  // Downloads are queued for new chunks only. A promoted chunk is not queued again, even when it
  // is still incomplete.
  const bool is_new = chunk == nullptr;
  if (is_new) {
    chunk = newChunk(chunk_start, length, handler_);
  }
  if (prefetched) {
    chunk->SetPrefetched(true);
  }
  // Computed from the chunk's own range, clipped to the object, as the offset of its last byte. A
  // chunk at 200 of length 50 in an object of 250 bytes gives 249.
  const uint64_t result = std::min(info_.size, chunk->GetOffset() + chunk->GetLength()) - 1;
  if (is_new) {
    LogPrintf(kLogDebug, "[%s: %s/%s%s] Scheduled Chunk %llu: bytes=%llu-%llu", fill_label_.c_str(),
              info_.uri.bucket.c_str(), info_.uri.prefix == "/" ? "" : info_.uri.prefix.c_str(),
              info_.uri.name.c_str(), static_cast<unsigned long long>(chunk->id()),
              static_cast<unsigned long long>(chunk->GetOffset()),
              static_cast<unsigned long long>(result));
    try {
      // The task owns what it uses: shared references to the downloader and chunk, and a copy of
      // the object info. It can therefore run after this cache, and the object info_ refers to,
      // are gone.
      pool_->enqueueWithStartTime(ThreadPool::TimePoint{},
                                  [downloader = downloader_, chunk, info = info_] {
                                    downloader->FetchChunkViaCaches(chunk, info, nullptr);
                                  });
    } catch (...) {
      // The chunk is not yet in the map and no token has been counted, so cancelling it is enough
      // before passing the exception on.
      chunk->Cancel();
      throw;
    }
  }
  if (chunks_.empty()) {
    low_index_ = index;
    low_offset_.store(index * chunk_size_);
  }
  std::shared_ptr<TrackedChunk> entry;
  // A chunk coming back from the cold cache may already be a tracked entry, because eviction hands
  // over the entries themselves. Such an entry is reused instead of being wrapped a second time,
  // and its old coverage is cleared so that earlier reads do not count towards this stay.
  if (chunk->GetKind() == kTrackedChunkKind) {
    entry = std::static_pointer_cast<TrackedChunk>(chunk);
    entry->Touch(length);
    entry->ClearCoveredRanges();
  } else {
    entry = std::make_shared<TrackedChunk>(chunk, length);
  }
  chunks_[index] = entry;
  // MarkCovered may have recorded skipped ranges before the chunk existed. They are merged now,
  // since otherwise those bytes would never count as read and ReleaseChunk would keep refusing the
  // chunk.
  auto pending = pending_.find(index);
  if (pending != pending_.end()) {
    entry->Wrapped()->MergeCoveredRanges(*pending->second);
    pending_.erase(pending);
  }
  // Counterpart of the decrement in ReleaseChunk.
  c_tokens_.fetch_add(1);
  return result;
}

// One call serves one chunk. With chunk size 100, reading 50 bytes at 180 from a chunk in the map
// yields at most 20, so the caller must continue at 200 itself.
int64_t IntervalCache::Read(void* buffer, uint64_t offset, uint64_t length) {
  return ReadChunk(buffer, offset / chunk_size_, offset, length);
}

std::shared_ptr<Chunk> IntervalCache::LookupColdCache(uint64_t, uint64_t offset, uint64_t length) {
  if (cold_cache_ == nullptr) {
    return nullptr;
  }
  // The index of the cold cache's own chunk size: the two may differ.
  std::shared_ptr<Chunk> chunk = cold_cache_->Lookup(offset / cold_cache_->ChunkSize());
  LogPrintf(kLogDev, "[%s] Cold cache %s : %llu, @ %llu)", info_.path.c_str(),
            chunk != nullptr ? "hit" : "miss", static_cast<unsigned long long>(length),
            static_cast<unsigned long long>(offset));
  cold_cache_->RecordAccess(chunk != nullptr);
  return chunk;
}

// No disk cache, an error and an empty read all give -1, which ReadChunk turns into its own miss
// codes. A positive result may be smaller than `length`.
int64_t IntervalCache::ReadFromDiskCache(void* buffer, uint64_t, uint64_t offset, uint64_t length) {
  std::shared_ptr<ChunkDiskCache> disk = LookupChunkDiskCache(info_);
  if (disk == nullptr) {
    return -1;
  }
  const int64_t n = disk->Read(buffer, offset, length);
  if (n <= 0) {
    return -1;
  }
  LogPrintf(kLogDev, "[%s] Disk cache hit in Read() : %llu, @ %llu)", info_.path.c_str(),
            static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset));
  return n;
}

int64_t IntervalCache::ReadChunk(void* buffer, uint64_t index, uint64_t offset, uint64_t length) {
  std::shared_ptr<Chunk> chunk;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    auto it = chunks_.find(index);
    if (it != chunks_.end()) {
      // Copying the shared pointer keeps the chunk alive if another thread evicts it while this
      // one is blocked in the read below.
      chunk = it->second;
    }
  }
  if (chunk != nullptr) {
    chunk->SetServedTier(kTierHotCache);
  } else {
    chunk = LookupColdCache(index, offset, length);
    // The cold chunk was found through another chunk size, so it has to be checked that it really
    // holds this offset.
    if (chunk == nullptr || !chunk->Contains(offset)) {
      const int64_t n = ReadFromDiskCache(buffer, index, offset, length);
      if (n > 0) {
        if (stats_ != nullptr) {
          stats_->RecordRead(kTierDiskCache, kTierDiskCache, static_cast<uint64_t>(n), false);
        }
        return n;
      }
      return offset <= last_offset_.load() ? -2 : -3;
    }
    if (chunk->GetServedTier() == kTierColdCache) {
      cold_cache_->RecordAccess(true);
    }
  }
  const uint64_t end = chunk->GetOffset() + chunk->GetLength();
  // Clips the request to the chunk's end, and to zero when the offset lies at or past it.
  if (offset + length > end) {
    length = end > offset ? end - offset : 0;
  }
  const int64_t n = chunk->blk_read(buffer, offset, length);
  // Any negative result becomes -1, which keeps it apart from the -2 and -3 that report a miss.
  if (n < 0) {
    return -1;
  }
  if (n == 0) {
    return 0;
  }
  if (stats_ == nullptr) {
    return n;
  }
  const int32_t origin = chunk->GetOriginTier();
  const bool prefetched = chunk->IsPrefetched();
  // A chunk's transfer is recorded with its first counted read and then flagged. If the chunk was
  // not prefetched, that read is charged to the tier the bytes came from, as it had to wait for
  // them; later reads, and those of prefetched chunks, are charged to the tier that served them.
  if (origin >= kTierColdCache && origin <= kTierCloud && !chunk->IsTransferCounted()) {
    stats_->RecordTransfer(static_cast<uint32_t>(origin), chunk->GetLength(), prefetched);
    chunk->SetTransferCounted(true);
    if (!prefetched) {
      stats_->RecordRead(static_cast<uint32_t>(origin), static_cast<uint32_t>(origin),
                         static_cast<uint64_t>(n), false);
      return n;
    }
  }
  stats_->RecordRead(static_cast<uint32_t>(chunk->GetServedTier()), static_cast<uint32_t>(origin),
                     static_cast<uint64_t>(n), prefetched);
  return n;
}

// Only takes the entry out of the map. The token count and the low index are left to ReleaseChunk,
// which already holds lock_; the recursive mutex makes the nested locking possible.
uint64_t IntervalCache::EvictChunk(uint64_t index) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  auto it = chunks_.find(index);
  if (it == chunks_.end()) {
    return 0;
  }
  std::shared_ptr<TrackedChunk> entry = it->second;
  chunks_.erase(it);
  if (cold_cache_ != nullptr) {
    // Moved, not copied: the entry is out of the map before the cold cache holds it. The cold
    // cache gives it a stop flag of its own.
    entry->SetServedTier(kTierColdCache);
    cold_cache_->Insert(index, entry);
  }
  return 0;
}

uint64_t IntervalCache::ReleaseChunk(uint64_t index) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  auto it = chunks_.find(index);
  if (it == chunks_.end()) {
    return 0;
  }
  const std::shared_ptr<Chunk>& wrapped = it->second->Wrapped();
  // The chunk goes only when its covered bytes equal its full length, so a chunk with one unread
  // byte stays.
  if (wrapped->GetCoveredBytes() != wrapped->GetLength()) {
    return 0;
  }
  EvictChunk(index);
  c_tokens_.fetch_sub(1);
  if (index == low_index_) {
    RecomputeLowIndex();
  }
  if (tokens_ == nullptr) {
    return 1;
  }
  uint64_t available = tokens_->available.load();
  // Takes one token without letting the count drop below zero. If one token is available and two
  // threads compete, one gets 2 and the other finds zero and returns 1.
  while (available != 0) {
    if (tokens_->available.compare_exchange_weak(available, available - 1)) {
      return 2;
    }
  }
  return 1;
}

void IntervalCache::MarkCovered(uint64_t start, uint64_t length) {
  const uint64_t first = start / chunk_size_;
  // The division uses the end one past the range, so it can name one chunk too many. With chunk
  // size 100, start 150 and length 250, the indices run from 1 to 4; the pieces are 150-200,
  // 200-300 and 300-400, and index 4 is empty and skipped. A zero length is skipped the same way.
  const uint64_t last = (start + length) / chunk_size_;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  for (uint64_t i = first; i <= last; ++i) {
    const uint64_t piece_start = i == first ? start : i * chunk_size_;
    const uint64_t piece_end = std::min(start + length, (i + 1) * chunk_size_);
    if (piece_end <= piece_start) {
      continue;  // the index just past a range that ends on a chunk boundary
    }
    const uint64_t piece_length = piece_end - piece_start;
    auto it = chunks_.find(i);
    if (it != chunks_.end()) {
      it->second->Wrapped()->AddCoveredRange(piece_start, piece_length);
      continue;
    }
    // The index operator creates an empty slot for a new index, which is filled just below. Fill
    // picks the tree up when it makes the chunk.
    std::shared_ptr<CoverageTree>& tree = pending_[i];
    if (tree == nullptr) {
      tree = std::make_shared<CoverageTree>();
    }
    tree->Insert({piece_start, piece_start + piece_length, 0});
  }
}

void IntervalCache::HandToColdCache(ChunkPairs& chunks) {
  if (cold_cache_ == nullptr || chunks.empty()) {
    return;
  }
  for (auto& [index, chunk] : chunks) {
    chunk->SetServedTier(kTierColdCache);
  }
  // The cold cache gives every chunk a stop flag of its own, so nothing done to it there
  // reaches this reader's flag.
  cold_cache_->InsertBatch(chunks);
}

uint64_t IntervalCache::PurgeStaleChunks(uint64_t maximum) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int64_t now = ReadClockNanos();
  if (now - last_purge_time_ < kPurgeInterval) {
    return 0;
  }
  last_purge_time_ = now;
  ChunkPairs purged;
  uint64_t count = 0;
  for (auto it = chunks_.begin(); it != chunks_.end();) {
    const int64_t age = now - it->second->LastAccess();
    const double ms = static_cast<double>(age / 1000000);
    // The coverage needed falls with idle time. After 600 ms it must exceed 0.8, after 1500 ms
    // 0.5, and past 3000 ms the bound is negative, so even an unread chunk goes. Below 500 ms
    // nothing is removed, however much was read.
    if (age >= 500000000 && it->second->GetCoverage() > 1.0 + ms / -3000.0) {
      if (cold_cache_ != nullptr) {
        purged.emplace_back(it->first, it->second);
      }
      it = chunks_.erase(it);
      ++count;
      if (maximum != 0 && count >= maximum) {
        break;
      }
    } else {
      ++it;
    }
  }
  // Must follow the removals, as it takes the low index from what is left in the map.
  RecomputeLowIndex();
  HandToColdCache(purged);
  return count;
}

uint64_t IntervalCache::DropChunksBefore(uint64_t offset) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Also restarts the purge interval, even if nothing is dropped, so the next stale pass waits a
  // full interval from here.
  last_purge_time_ = ReadClockNanos();
  const uint64_t idx = offset / chunk_size_;
  // Below 2 there is no chunk more than one behind, and for index 0 the subtraction in the loop
  // would wrap around. For index 5, chunks 0 to 3 go and chunk 4 stays.
  if (idx < 2) {
    return 0;
  }
  ChunkPairs dropped;
  uint64_t count = 0;
  for (auto it = chunks_.begin(); it != chunks_.end() && it->first < idx - 1;) {
    if (cold_cache_ != nullptr) {
      dropped.emplace_back(it->first, it->second);
    }
    it = chunks_.erase(it);
    ++count;
  }
  RecomputeLowIndex();
  HandToColdCache(dropped);
  return count;
}

uint64_t IntervalCache::DropChunksBehindReader() {
  const uint64_t lowest = tracker_.LowestOffset();
  // The comparison also guarantees that the subtraction below cannot wrap. With a threshold of 128
  // MiB, a low offset of 0 and a lowest request at 200 MiB, everything more than one chunk before
  // 72 MiB's chunk is dropped.
  if (low_offset_.load() + gc_threshold_ < lowest) {
    return DropChunksBefore(lowest - gc_threshold_);
  }
  return 0;
}

// Measured in chunk indices, not bytes. With chunk size 100 and a last offset of 299, offset 299
// gives 0, 300 gives 1 and 298 gives -1.
int64_t IntervalCache::ChunkDistance(uint64_t offset) {
  const uint64_t last = last_offset_.load();
  if (offset < last) {
    return -1;
  }
  return static_cast<int64_t>(offset / chunk_size_ - last / chunk_size_);
}

bool IntervalCache::UnderMemoryCap() {
  // Compares with the adjustable limit, while RequestTracker::Add always uses the fixed
  // kRandomJumpLimit.
  return tracker_.JumpSum() <= random_jump_limit_.load();
}

void IntervalCache::FlushToColdCache() {
  if (cold_cache_ == nullptr) {
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(lock_);
  ChunkPairs complete;
  for (auto it = chunks_.begin(); it != chunks_.end();) {
    if (it->second->IsComplete()) {
      if (LogLevelEnabled(kLogDebug)) {
        LogPrintf(kLogDebug, "IntervalCache: Flushing complete chunk %llu to cold cache",
                  static_cast<unsigned long long>(it->first));
      }
      complete.emplace_back(it->first, it->second);
      it = chunks_.erase(it);
    } else {
      ++it;
    }
  }
  // Handed over as one batch after the loop, once the entries have left the map.
  HandToColdCache(complete);
}

size_t IntervalCache::Size() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return chunks_.size();
}

std::shared_ptr<TrackedChunk> IntervalCache::Entry(uint64_t index) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  auto it = chunks_.find(index);
  // The returned reference keeps the entry alive even if it is evicted afterwards.
  return it == chunks_.end() ? nullptr : it->second;
}

std::string IntervalCache::Dump() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int64_t now = ReadClockNanos();
  std::ostringstream out;
  out << "IC  size: " << chunks_.size() << "  cTokens: " << c_tokens_.load()
      << "  LO: " << last_offset_.load() << "\n";
  for (auto& [index, entry] : chunks_) {
    const Chunk& own = *entry;
    const std::shared_ptr<Chunk>& wrapped = entry->Wrapped();
    // Read once so that the completed and transfer columns of one line agree while a download may
    // be finishing. Transfer time is printed as 0 until the chunk is complete.
    const bool complete_flag = entry->IsComplete();
    out << "{" << index << "}"
        << "  id: " << own.id() << "  started: " << (own.started.load() ? 1 : 0)
        << "  completed: " << (complete_flag ? 1 : 0) << "  [" << entry->GetOffset() << ","
        << entry->GetLength() << "]"
        << "  available: " << entry->GetBufferedBytes() << " Bytes"
        << "  cancelled: " << (entry->IsCancelled() ? 1 : 0)
        << "  alive: " << (now - own.CreationTime()) / 1000000 << "ms"
        << "  transfer: "
        << (complete_flag ? (wrapped->CompletionTime() - wrapped->CreationTime()) / 1000000 : 0)
        << "ms"
        << "  coverage: " << entry->GetCoverage() << "  ** " << wrapped->DescribeCoveredRanges()
        << "\n";
  }
  return out.str();
}

}  // namespace tovi
