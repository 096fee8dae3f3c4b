// Cluster, random, direct and hybrid readers.
#include "tovifs/read/Readers.h"

#include <algorithm>
#include <string>

#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/read/Chunk.h"
#include "tovifs/read/CloudChunks.h"
#include "tovifs/read/ColdCacheManager.h"
#include "tovifs/read/CompositeChunks.h"
#include "tovifs/read/ReadAheadBudget.h"
#include "tovifs/read/ReaderStrategySelector.h"
#include "tovifs/read/ReaderTuning.h"
#include "tovifs/read/StreamingReaders.h"

namespace tovi {
namespace {

uint64_t Clip(const RemoteObjectInfo& info, uint64_t offset, uint64_t length) {
  if (offset >= info.size)
    return 0;
  return std::min(length, info.size - offset);
}

// Queues a download; false when the pool refuses it (stopped).
bool QueueDownload(ThreadPool& pool, const std::shared_ptr<RangedChunkDownloader>& downloader,
                   const std::shared_ptr<Chunk>& chunk, const RemoteObjectInfo& info,
                   const std::shared_ptr<ColdCache>& cold) {
  try {
    pool.enqueueWithStartTime(ThreadPool::Now(), [downloader, chunk, info, cold] {
      downloader->FetchChunkViaCaches(chunk, info, cold);
    });
    return true;
  } catch (...) {
    return false;
  }
}

// Waits for the whole range of a chunk made for exactly that range.
int64_t ReadWhole(Chunk& chunk, void* buffer, uint64_t offset, uint64_t length) {
  uint64_t done = 0;
  while (done < length) {
    const int64_t n =
        chunk.blk_read(static_cast<char*>(buffer) + done, offset + done, length - done);
    if (n <= 0)
      return -1;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

AccessPatternTracker::AccessPatternTracker(uint64_t window, uint64_t check_frequency, double strong,
                                           double medium, double weak)
    : window_(std::max<uint64_t>(window, 1)),
      check_frequency_(std::max<uint64_t>(check_frequency, 1)),
      strong_(strong),
      medium_(medium),
      weak_(weak) {}

void AccessPatternTracker::Record(uint64_t index) {
  indexes_.push_back(index);
  if (indexes_.size() > window_)
    indexes_.pop_front();
  Rebuild();
}

void AccessPatternTracker::Rebuild() {
  distinct_.clear();
  distinct_.insert(indexes_.begin(), indexes_.end());
}

double AccessPatternTracker::Sequentiality() const {
  // Reads that stay in one chunk show no direction: re-reads of one region are not a stream.
  if (distinct_.size() < 2)
    return 0.0;
  uint64_t adjacent = 0;
  uint64_t previous = *distinct_.begin();
  for (auto it = std::next(distinct_.begin()); it != distinct_.end(); ++it) {
    if (*it == previous + 1)
      ++adjacent;
    previous = *it;
  }
  return static_cast<double>(adjacent) / static_cast<double>(distinct_.size() - 1);
}

bool AccessPatternTracker::Check(uint64_t requests, double score) const {
  if (requests % check_frequency_ != 0)
    return false;
  const char* band = nullptr;
  double threshold = 0;
  if (score >= strong_) {
    if (requests < 5)
      return false;
    band = "Strong";
    threshold = strong_;
  } else if (score >= medium_) {
    if (requests < 15)
      return false;
    band = "Medium";
    threshold = medium_;
  } else if (score >= weak_ && requests >= 30) {
    band = "Weak";
    threshold = weak_;
  } else {
    return false;
  }
  LogPrintf(kLogAccess, "[AccessPatternTracker] %s pattern detected (score=%.2f >= %.2f) after %llu "
            "requests", band, score, threshold, static_cast<unsigned long long>(requests));
  return true;
}

uint64_t AccessPatternTracker::TransitionOffset(uint64_t chunk_size) const {
  if (distinct_.empty())
    return 0;
  return chunk_size * (*distinct_.rbegin() + 1);
}

// ---------------------------------------------------------------------------------------------

ClusterReaderOptions StreamingOptions(uint32_t type, uint64_t chunk_size) {
  ClusterReaderOptions o;
  o.chunk_size = chunk_size;
  o.type = type;
  if (type == kSkipAwareReader) {
    o.streams = 1;
    o.skip_tolerance = 4;
    o.prefetch_chunks = 8;
    o.gc_distance = 128ull << 20;
  } else if (type == kInterleavedReader) {
    o.streams = 8;
    o.prefetch_chunks = 8;
  }
  return o;
}

namespace {

// What the cluster reader of an Azure blob keeps whatever the settings say: 8 MiB chunks, and
// at most as many downloads at once as the Azure download pool lets run (300 in flight).
constexpr uint64_t kAzureClusterChunk = uint64_t{8} << 20;
constexpr uint64_t kAzureDownloadsInFlight = 300;

constexpr size_t kEvictionWindow = 16;

// Held by someone besides the list: a read waiting in it, or its download task.
bool InUse(const std::shared_ptr<Chunk>& chunk) {
  return chunk.use_count() > 1;
}

// The bytes readers took from a chunk; for a combo, those of its inner chunks.
uint64_t BytesReadOf(Chunk& chunk) {
  return std::max(chunk.GetCoveredBytes(), chunk.GetNestedCoveredBytes());
}

bool PrefetchedUnread(Chunk& chunk) {
  return chunk.IsPrefetched() && BytesReadOf(chunk) == 0;
}

// A chunk the cold cache files under its index: aligned, whole, not failed or given up; one
// still downloading only when its download can go on there by itself (not a combo of two).
bool FitsColdCache(const Chunk& chunk, uint64_t chunk_size) {
  if (chunk.GetOffset() % chunk_size != 0 || chunk.GetLength() != chunk_size)
    return false;
  if (chunk.IsComplete())
    return true;
  return !chunk.HasFailed() && !chunk.IsCancelled() && chunk.GetKind() != kComboChunkKind;
}

const char* ClusterPoolName(CloudKind kind) {
  switch (kind) {
    case CloudKind::kGS:
      return "gs_clst_rder";
    case CloudKind::kAZ:
      return "az_clst_rder";
    case CloudKind::kS3:
      break;
  }
  return "s3_clst_rder";
}

}  // namespace

ClusterReader::ClusterReader(std::shared_ptr<RangedChunkDownloader> downloader,
                             RemoteObjectInfo info, ClusterReaderOptions options,
                             std::shared_ptr<ThreadPool> shared_pool,
                             std::shared_ptr<ColdCache> cold_cache)
    : downloader_(std::move(downloader)),
      info_(std::move(info)),
      options_(options),
      cold_cache_(std::move(cold_cache)),
      handler_(std::make_shared<LXStreamErrorHandler>()),
      tracker_(GetSeqDetectWindow(), GetSeqDetectCheckFreq(), GetSeqDetectStrongThreshold(),
               GetSeqDetectMediumThreshold(), GetSeqDetectWeakThreshold()) {
  const CloudKind kind = downloader_->Kind();
  if (options_.chunk_size == 0)
    options_.chunk_size = ReadPathChunkSize();
  if (kind == CloudKind::kAZ) {
    options_.chunk_size = kAzureClusterChunk;
    // Its stop flag also cancels the transfers of every chunk made with it.
    handler_ = std::make_shared<AZErrorHandler>();
  }
  if (options_.cache_chunks == 0)
    options_.cache_chunks = GetMainCacheSize();
  if (options_.coverage_threshold <= 0)
    options_.coverage_threshold = GetCoverageThreshold();
  if (options_.stride_prefetch < 0)
    options_.stride_prefetch = GetStridePrefetch() ? 1 : 0;
  if (options_.stride_prefetch > 0) {
    prefetch_enabled_.store(true);
    LogPrintf(kLogDebug, "[ClusterReader] Prefetching enabled (TOVI_CLR_PREFETCH=1)");
  }
  options_.streams = std::max<uint64_t>(options_.streams, 1);
  options_.threads = std::clamp<uint64_t>(options_.threads, 1,
                                          kind == CloudKind::kAZ ? kAzureDownloadsInFlight : 512);
  // Read-ahead never needs more room than the cache holds.
  options_.prefetch_chunks =
      std::min(options_.prefetch_chunks, options_.cache_chunks / options_.streams);
  limit_ = options_.cache_chunks;
  LogPrintf(kLogDebug, "[%s] New cluster reader: %.5s", info_.path.c_str(), name().c_str());
  // A reader of its own (not inside a hybrid) keeps the file's cold cache: what it lets go of
  // waits there for the next reader of the same version, and goes on to the disk cache.
  if (cold_cache_ == nullptr) {
    if (ColdCacheManager* manager = ColdCacheManager::Instance())
      cold_cache_ = manager->GetColdCache(info_);
  }
  InitPool(std::move(shared_pool));
  if (getenv("TOVI_CACHE_STATS") != nullptr)
    stats_ = std::make_shared<LXDOWNSTREAM::ReaderStatistics>("cluster", info_.path);
  if (options_.pattern_switch) {
    LogPrintf(kLogDev, "[ClusterReader] Pattern-based switching heuristic enabled (TOVI_SWITCH=1) "
              "for %s", info_.path.c_str());
  }
  if (ReaderStrategySelector* selector = ReaderStrategySelector::Instance())
    selector->RegisterReader(this, info_.path, info_.size);
}

void ClusterReader::InitPool(std::shared_ptr<ThreadPool> shared_pool) {
  const CloudKind kind = downloader_->Kind();
  // Only S3 readers share the file system's pool; a Google or Azure reader always downloads
  // on a pool of its own, which its Abort shuts.
  own_pool_ = kind != CloudKind::kS3 || shared_pool == nullptr;
  if (!own_pool_) {
    pool_ = std::move(shared_pool);
    LogPrintf(kLogDebug, "[ClusterReader S3] Using shared thread pool from wrapper");
    return;
  }
  const auto threads = static_cast<int64_t>(options_.threads);
  if (kind == CloudKind::kAZ) {
    pool_ = std::make_shared<AZDownstreamPool>(ClusterPoolName(kind), threads);
    return;
  }
  pool_ = std::make_shared<ThreadPool>(ClusterPoolName(kind), threads, 1);
  if (kind == CloudKind::kS3)
    LogPrintf(kLogDebug, "[ClusterReader S3] Created dedicated thread pool");
}

ClusterReader::~ClusterReader() {
  if (stats_ != nullptr)
    stats_->Report();
  // Before the stop: a chunk still downloading goes on there under a stop flag of its own.
  HandOverToColdCache();
  Abort();
  if (ReaderStrategySelector* selector = ReaderStrategySelector::Instance())
    selector->DeregisterReader(this);
}

void ClusterReader::Abort() {
  handler_->SetError();
  // The queued downloads still run: those of this reader's chunks end at once (their stop flag
  // is set), while those of chunks that went to the cold cache, which have stop flags of their
  // own, fill them for the readers that come next. Dropping them would leave such a chunk
  // incomplete for good, and a reader that takes it from the cold cache waiting in it.
  if (own_pool_ && pool_)
    pool_->Shutdown(false);
}

void ClusterReader::HandOverToColdCache() {
  // After a switch the streaming reader works from what the switch handed over; the rest would
  // only push that out.
  // A cold cache without room passes chunks straight on to the disk cache, which has every
  // chunk downloaded whole already.
  if (cold_cache_ == nullptr || cold_cache_->ChunkSize() != options_.chunk_size ||
      cold_cache_->Capacity() == 0 || switched_.load())
    return;
  // Once the reader has stopped, the downloads of its chunks have stopped too: only complete
  // chunks are worth keeping then.
  const bool stopped = handler_->HasError();
  ChunkPairs kept;
  size_t held = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    held = chunks_.size();
    // Least recently used first, so that the cold cache keeps their order.
    for (auto it = chunks_.rbegin(); it != chunks_.rend(); ++it) {
      const std::shared_ptr<Chunk>& c = *it;
      if (!FitsColdCache(*c, options_.chunk_size) || c->HasFailed() ||
          (stopped && !c->IsComplete()))
        continue;
      c->SetServedTier(kTierColdCache);
      kept.emplace_back(c->GetOffset() / options_.chunk_size, c);
    }
    chunks_.clear();
  }
  if (held == 0)
    return;
  LogPrintf(kLogDebug, "[%.5s|%s] reader ends: %zu of %zu chunks to the cold cache", name().c_str(),
            info_.path.c_str(), kept.size(), held);
  cold_cache_->InsertBatch(kept);
}

uint64_t ClusterReader::GetTransitionOffset(uint64_t offset) {
  const uint64_t transition = CloudReader::GetTransitionOffset(offset);
  if (transition == 0)
    return 0;
  if (cold_cache_ == nullptr || cold_cache_->ChunkSize() == 0)
    return offset;
  return transition % cold_cache_->ChunkSize() == 0 ? transition : offset;
}

bool ClusterReader::Failed() const {
  return handler_->HasError();
}

size_t ClusterReader::CachedChunks() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return chunks_.size();
}

uint64_t ClusterReader::CacheLimit() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return WithinShare(limit_);
}

uint64_t ClusterReader::WithinShare(uint64_t limit) const {
  const uint64_t share = options_.share != nullptr ? options_.share->load() : 0;
  return share == 0 ? limit : std::min(limit, std::max<uint64_t>(share, 1));
}

std::shared_ptr<Chunk> ClusterReader::FindLocked(uint64_t offset) {
  for (auto it = chunks_.begin(); it != chunks_.end(); ++it) {
    if ((*it)->Contains(offset)) {
      std::shared_ptr<Chunk> c = *it;
      chunks_.splice(chunks_.begin(), chunks_, it);
      return c;
    }
  }
  return nullptr;
}

void ClusterReader::Queue(const std::shared_ptr<Chunk>& chunk) {
  if (!QueueDownload(*pool_, downloader_, chunk, info_, cold_cache_))
    chunk->Abort();
}

std::shared_ptr<Chunk> ClusterReader::MakeLocked(uint64_t offset, uint64_t length,
                                                 bool prefetched) {
  length = Clip(info_, offset, length);
  if (length == 0)
    return nullptr;
  NoteMissLocked(offset);
  std::shared_ptr<Chunk> c =
      MakeCloudChunk(downloader_->Kind(), next_id_++, offset, length, handler_);
  c->SetPrefetched(prefetched);
  return c;
}

std::shared_ptr<Chunk> ClusterReader::AddLocked(uint64_t offset, uint64_t length, bool prefetched,
                                                bool queue) {
  std::shared_ptr<Chunk> c = MakeLocked(offset, length, prefetched);
  if (c == nullptr)
    return nullptr;
  chunks_.push_front(c);
  if (queue)
    Queue(c);
  return c;
}

std::shared_ptr<Chunk> ClusterReader::PromoteFromColdCacheLocked(uint64_t offset) {
  if (cold_cache_ == nullptr)
    return nullptr;
  std::shared_ptr<Chunk> c =
      ColdCache::TakeViableChunk(cold_cache_, offset, name().substr(0, 5), info_.path);
  // The cold cache sizes itself by how often its files find their chunks there.
  cold_cache_->RecordAccess(c != nullptr);
  if (c == nullptr)
    return nullptr;
  if (!c->IsComplete()) {
    // Its download goes on for this reader now, and stops with it.
    c->SetErrorHandler(handler_);
    c->Uncancel();
    if (!c->ShouldContinue()) {
      LogPrintf(kLogDebug,
                "[%.5s|%s] Promoted incomplete chunk %llu (index %llu) is not viable "
                "(ShouldContinue=false) - discarding",
                name().c_str(), info_.path.c_str(), static_cast<unsigned long long>(c->id()),
                static_cast<unsigned long long>(offset / options_.chunk_size));
      return nullptr;
    }
  }
  c->SetServedTier(kTierColdCache);
  NoteMissLocked(c->GetOffset());
  chunks_.push_front(c);
  c->SetTransferCounted(false);  // a new arrival in this reader's main cache
  CountTransfer(*c);
  return c;
}

void ClusterReader::CountTransfer(Chunk& chunk) {
  if (stats_ == nullptr || chunk.IsTransferCounted())
    return;
  chunk.SetTransferCounted(true);
  stats_->RecordTransfer(static_cast<uint32_t>(chunk.GetOriginTier()), chunk.GetLength(),
                         chunk.IsPrefetched());
}

bool ClusterReader::PrefetchRegion(uint64_t offset, uint64_t length) {
  length = Clip(info_, offset, length);
  if (length == 0 || handler_->HasError())
    return false;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const uint64_t b = options_.chunk_size;
  const uint64_t index = offset / b;
  std::shared_ptr<ComboChunk> combo;
  for (const std::shared_ptr<Chunk>& c : chunks_) {
    if (c->Contains(offset)) {
      LogPrintf(kLogTrace, "[prefetchregion (%llu@%llu)] Chunk %llu already exists in main cache "
                "for %s", static_cast<unsigned long long>(length),
                static_cast<unsigned long long>(offset), static_cast<unsigned long long>(index),
                info_.path.c_str());
      return false;
    }
    if (combo == nullptr && c->GetKind() == kComboChunkKind && c->GetOffset() / b == index)
      combo = std::static_pointer_cast<ComboChunk>(c);
  }
  // One download of exactly the region, whatever chunks it crosses; the regions that start in
  // one chunk share one entry.
  std::shared_ptr<Chunk> chunk =
      MakeCloudChunk(downloader_->Kind(), next_id_++, offset, length, handler_);
  if (combo != nullptr) {
    LogPrintf(kLogTrace, "[prefetchregion (%llu@%llu)] Chunk %llu is a ComboChunk for %s; adding "
              "new chunk", static_cast<unsigned long long>(length),
              static_cast<unsigned long long>(offset), static_cast<unsigned long long>(index),
              info_.path.c_str());
    if (!combo->AddChunk(chunk))
      return false;
  } else {
    LogPrintf(kLogTrace, "[prefetchregion (%llu@%llu)] Creating new ComboChunk %llu for %s",
              static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset),
              static_cast<unsigned long long>(index), info_.path.c_str());
    combo = std::make_shared<ComboChunk>(next_id_++);
    combo->AddChunk(chunk);
    NoteMissLocked(offset);
    chunks_.push_front(combo);
  }
  Queue(chunk);
  TrimLocked();
  return true;
}

bool ClusterReader::Shown(const Stream& s, uint64_t length) {
  return s.reads + 1 >= 3 || s.bytes + length >= kStreamBytes;
}

ClusterReader::Stream* ClusterReader::StreamAtLocked(uint64_t offset) {
  const uint64_t ahead = kStreamSlack + options_.skip_tolerance * options_.chunk_size;
  for (Stream& s : heads_) {
    if (offset + kStreamSlack >= s.next && offset <= s.next + ahead)
      return &s;
  }
  return nullptr;
}

bool ClusterReader::ContinuesStreamLocked(uint64_t offset, uint64_t length) {
  const Stream* s = StreamAtLocked(offset);
  return s != nullptr && Shown(*s, length);
}

void ClusterReader::ReadAheadLocked(uint64_t offset, uint64_t length) {
  Stream* s = StreamAtLocked(offset);
  if (s == nullptr) {
    heads_.push_back(Stream{offset + length, 1, length});
    if (heads_.size() > options_.streams)
      heads_.pop_front();
    return;
  }
  const bool shown = Shown(*s, length);
  s->next = std::max(s->next, offset + length);
  ++s->reads;
  s->bytes += length;
  if (!shown)
    return;
  const uint64_t b = options_.chunk_size;
  const uint64_t index = offset / b;
  // The chunk read now counts against the share too.
  const uint64_t ahead =
      std::min(options_.prefetch_chunks, WithinShare(options_.prefetch_chunks + 1) - 1);
  for (uint64_t i = index + 1; i <= index + ahead; ++i) {
    const uint64_t start = i * b;
    if (start >= info_.size)
      break;
    if (FindLocked(start) == nullptr)
      AddLocked(start, b, true);
  }
}

void ClusterReader::DropBehindLocked() {
  if (options_.gc_distance == 0 || heads_.empty())
    return;
  uint64_t lowest = heads_.front().next;
  for (const Stream& stream : heads_)
    lowest = std::min(lowest, stream.next);
  lowest = lowest / options_.chunk_size * options_.chunk_size;
  if (lowest <= options_.gc_distance)
    return;
  const uint64_t limit = lowest - options_.gc_distance;
  for (auto it = chunks_.begin(); it != chunks_.end();) {
    if ((*it)->GetOffset() + (*it)->GetLength() <= limit) {
      // Let go, not cancelled: a stream still reading back there finishes its read.
      it = chunks_.erase(it);
      dropped_behind_.fetch_add(1);
    } else {
      ++it;
    }
  }
}

void ClusterReader::NoteMissLocked(uint64_t offset) {
  auto it = std::find(recent_evictions_.begin(), recent_evictions_.end(), offset);
  if (it == recent_evictions_.end())
    return;
  recent_evictions_.erase(it);
  eviction_overflow_ = 0;
  if (limit_ < 2 * options_.cache_chunks) {
    LogPrintf(kLogDebug, "[ClusterReader] increasing main cache size: %llu -> %llu",
              static_cast<unsigned long long>(limit_), static_cast<unsigned long long>(limit_ + 1));
    ++limit_;
  }
}

void ClusterReader::TrimLocked() {
  // Two passes from the least recently used end: first everything but prefetched chunks not
  // read yet, then those. Chunks in use are never taken.
  const uint64_t limit = WithinShare(limit_);
  // A third pass, when the cache is still over its limit, takes chunks in use that the cold
  // cache can keep whole, their downloads going on there: their readers still get their bytes.
  // Prefetched chunks nobody has read yet stay, so that read-ahead is not handed back and forth.
  const bool cold = cold_cache_ != nullptr && cold_cache_->ChunkSize() == options_.chunk_size &&
                    cold_cache_->Capacity() > 0;
  for (int pass = 0; pass < 3 && chunks_.size() > limit; ++pass) {
    for (auto it = chunks_.end(); it != chunks_.begin() && chunks_.size() > limit;) {
      --it;
      const bool unread = PrefetchedUnread(**it);
      if ((pass == 0 && unread) || (pass == 2 && (unread || !cold)))
        continue;
      const bool in_use = InUse(*it);
      if (in_use != (pass == 2))
        continue;
      // Once the switch has handed its chunks over, the cold cache holds the streaming
      // reader's: a chunk evicted now would push one of those out.
      const bool fits_cold =
          cold && !switched_.load() && FitsColdCache(**it, options_.chunk_size);
      if (in_use && !fits_cold)
        continue;
      std::shared_ptr<Chunk> victim = *it;
      it = chunks_.erase(it);
      LogPrintf(kLogDebug, "[ClusterReader eviction hook: Chunk ID %llu] evicting chunk",
                static_cast<unsigned long long>(victim->id()));
      if (recent_evictions_.size() >= kEvictionWindow) {
        recent_evictions_.pop_front();
        if (++eviction_overflow_ >= kEvictionWindow) {
          eviction_overflow_ = 0;
          if (limit_ > options_.cache_chunks) {
            LogPrintf(kLogDebug, "[ClusterReader] decreasing main cache size: %llu -> %llu",
                      static_cast<unsigned long long>(limit_),
                      static_cast<unsigned long long>(limit_ - 1));
            --limit_;
          }
        }
      }
      recent_evictions_.push_back(victim->GetOffset());
      // Only a whole chunk tells: the pages fetched for a small read are read whole by design,
      // and random reads would seem sequential.
      bool switch_now = false;
      if (options_.coverage_switch && victim->GetLength() >= options_.chunk_size) {
        const double ratio = static_cast<double>(BytesReadOf(*victim)) /
                             static_cast<double>(victim->GetLength());
        LogPrintf(kLogDebug, "[ClusterReader eviction hook: Chunk ID %llu for %s] read ratio %f",
                  static_cast<unsigned long long>(victim->id()), info_.path.c_str(), ratio);
        if (ratio > options_.coverage_threshold) {
          LogPrintf(kLogDebug,
                    "[ClusterReader eviction hook: Chunk ID %llu with length %llu for %s] read "
                    "ratio %f >= %f. Possible to switch to sequential reader",
                    static_cast<unsigned long long>(victim->id()),
                    static_cast<unsigned long long>(victim->GetLength()), info_.path.c_str(),
                    ratio, options_.coverage_threshold);
          switch_now = true;
        }
      }
      // Filed under the cold cache's own index, which only chunks of its size can have.
      if (fits_cold) {
        const uint64_t index = victim->GetOffset() / options_.chunk_size;
        victim->SetServedTier(kTierColdCache);
        if (victim->IsComplete()) {
          LogPrintf(kLogDebug,
                    "[ClusterReader eviction hook: Complete chunk ID %llu for %s] inserted into "
                    "cold cache at index %llu",
                    static_cast<unsigned long long>(victim->id()), info_.path.c_str(),
                    static_cast<unsigned long long>(index));
        } else {
          // Its download goes on for whoever finds it there: the cold cache gives it a stop
          // flag of its own, which this reader's stop no longer reaches.
          LogPrintf(kLogDebug,
                    "[ClusterReader eviction hook: Incomplete chunk ID %llu for %s] inserted "
                    "into cold cache at index %llu (continues downloading with isolated error "
                    "handling)",
                    static_cast<unsigned long long>(victim->id()), info_.path.c_str(),
                    static_cast<unsigned long long>(index));
        }
        cold_cache_->Insert(index, victim);
      } else if (cold_cache_ == nullptr) {
        // Let go, not cancelled: a read still waiting in it gets its bytes.
        LogPrintf(kLogAccess, "[72758] Evicting chunk with index %llu",
                  static_cast<unsigned long long>(victim->GetOffset() / options_.chunk_size));
      }
      if (switch_now) {
        // Collects the chunks still listed (the victim is out already) and hands them over,
        // after the victim went to the cold cache: filed later, they push it out, not it them.
        // The switch is seen where the stream reads now, not at the victim, the least recently
        // used chunk, which lies well behind it: a cold cache too small for every chunk then
        // keeps those at and ahead of the stream, most of them still downloading, rather than
        // chunks already read, and the streaming reader fetches none of them again.
        SwitchToSequential(std::max(victim->GetOffset() + victim->GetLength(), last_read_));
      }
    }
  }
}

int64_t ClusterReader::Read(void* buffer, uint64_t offset, uint64_t length, bool) {
  length = Clip(info_, offset, length);
  if (length == 0)
    return 0;
  if (handler_->HasError())
    return -1;
  const uint64_t b = options_.chunk_size;
  std::shared_ptr<Chunk> chunk;
  bool fetch_here = false;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    ++requests_;
    last_read_ = offset;
    const bool on_stream = offset == 0 || StreamAtLocked(offset) != nullptr;
    chunk = FindLocked(offset);
    if (chunk != nullptr)
      chunk->SetServedTier(kTierHotCache);
    else
      chunk = PromoteFromColdCacheLocked(offset);
    if (chunk == nullptr) {
      ReadPlan plan;
      ReaderStrategySelector* selector = ReaderStrategySelector::Instance();
      if (selector != nullptr) {
        selector->RecordRequest(this, offset, length);
        plan = selector->GetPlan(this, offset, length);
      } else {
        plan = DefaultPlan(offset, b);
      }
      if (plan.start > offset || plan.start + plan.length <= offset)
        plan = DefaultPlan(offset, b);
      if (plan.extra.empty() && offset != 0 && !ContinuesStreamLocked(offset, std::min(length, b - offset % b))) {
        // A read away from every stream fetches a small range round itself: the rest of the
        // chunk (and its head) would only hold up the next reads on the pool and the wire.
        const uint64_t chunk_start = offset / b * b;
        const uint64_t chunk_end = std::min(chunk_start + b, info_.size);
        const uint64_t start = std::max(chunk_start, offset / kRandomAlign * kRandomAlign);
        const uint64_t want = (offset + length + kRandomAlign - 1) / kRandomAlign * kRandomAlign;
        const uint64_t end = std::min(chunk_end, std::max(start + kRandomFetch, want));
        plan = ReadPlan{};
        plan.start = start;
        plan.length = end - start;
        fetch_here = true;
      }
      std::shared_ptr<Chunk> head;
      if (plan.head_length > 0 && FindLocked(plan.head_start) == nullptr) {
        head = MakeLocked(plan.head_start, std::min(plan.head_length, plan.start - plan.head_start),
                          false);
      }
      const uint64_t first = head != nullptr ? head->GetOffset() : plan.start;
      LogPrintf(kLogAccess, "[%.5s|%s] Adding chunk with index %llu [%llu, %llu]", name().c_str(),
                info_.path.c_str(), static_cast<unsigned long long>(offset / b),
                static_cast<unsigned long long>(first), static_cast<unsigned long long>(first + b));
      if (head != nullptr) {
        LogPrintf(kLogAccess, "[%.5s|%s] Left part with index %llu [%llu, %llu]", name().c_str(),
                  info_.path.c_str(), static_cast<unsigned long long>(offset / b),
                  static_cast<unsigned long long>(head->GetOffset()),
                  static_cast<unsigned long long>(head->GetLength()));
        // One entry for the head and the main range, each its own download; the main range,
        // which holds the bytes asked for, is queued first.
        std::shared_ptr<Chunk> main = MakeLocked(plan.start, plan.length, false);
        if (main != nullptr) {
          chunk = std::make_shared<ComboChunk>(next_id_++, head, main);
          chunks_.push_front(chunk);
          Queue(main);
        } else {
          chunks_.push_front(head);
        }
        Queue(head);
        fetch_here = false;
      } else {
        // A small range is fetched by the reading thread itself: no hand-off to a pool worker
        // and back. Other readers of the range wait in the chunk meanwhile.
        chunk = AddLocked(plan.start, plan.length, false, !fetch_here);
        if (chunk == nullptr)
          fetch_here = false;
      }
      for (const auto& [at, n] : plan.extra)
        PrefetchRegion(at, n);
    }
    const uint64_t index = offset / b;
    // A read away from every stream says nothing about a sequential pattern: only reads that
    // continue one feed the tracker, so that random reads over a small object (whose few chunk
    // indexes soon all sit side by side) never switch to a streaming reader.
    if (options_.pattern_switch && on_stream && CloudReader::GetTransitionOffset(offset) == 0) {
      tracker_.Record(index);
      const double score = tracker_.Score([this, b](uint64_t i) {
        for (const auto& c : chunks_) {
          if (c->GetOffset() == i * b && c->GetLength() > 0)
            return static_cast<double>(BytesReadOf(*c)) / static_cast<double>(c->GetLength());
        }
        return 0.0;
      });
      // A medium score turns stride prefetch on early (and it stays on).
      if (!prefetch_enabled_.load() && score >= GetSeqDetectMediumThreshold() &&
          score < GetSeqDetectStrongThreshold()) {
        prefetch_enabled_.store(true);
        LogPrintf(kLogAccess,
                  "[%.5s|%s] Early prefetch enabled: score=%.2f (medium confidence), "
                  "requests=%llu",
                  name().c_str(), info_.path.c_str(), score,
                  static_cast<unsigned long long>(requests_));
      }
      if (tracker_.Check(requests_, score)) {
        const uint64_t transition = tracker_.TransitionOffset(b);
        LogPrintf(kLogAccess,
                  "[%.5s|%s] Pattern-based detection triggered: score=%.2f, requests=%llu, "
                  "transition_offset=%llu",
                  name().c_str(), info_.path.c_str(), score,
                  static_cast<unsigned long long>(requests_),
                  static_cast<unsigned long long>(transition));
        SwitchToSequential(transition);
      }
    }
    ReadAheadLocked(offset, std::min(length, b - offset % b));
    DropBehindLocked();
    TrimLocked();
  }
  if (chunk == nullptr)
    return -1;
  if (fetch_here)
    downloader_->FetchChunkViaCaches(chunk, info_, cold_cache_);
  const uint64_t end = chunk->GetOffset() + chunk->GetLength();
  const int64_t n = chunk->blk_read(buffer, offset, std::min(length, end - offset));
  if (n < 0 && !handler_->HasError() && chunk->IsCancelled() && !chunk->HasFailed()) {
    // Given up, not failed: evicted without a cold cache, or handed over at the switch and then
    // dropped by the next reader, which found its download too old to wait for. Nothing went
    // wrong with the object: the caller asks again, and the reader serving the range now (this
    // one or the next) downloads it afresh.
    LogPrintf(kLogAccess, "[%.5s|%s] Chunk %llu was cancelled, aborting blocked read!",
              name().c_str(), info_.path.c_str(), static_cast<unsigned long long>(chunk->id()));
    return 0;
  }
  if (n > 0) {
    if (stats_ != nullptr) {
      // The origin is known once the bytes are there (a download may have found them in the
      // cold or disk cache).
      CountTransfer(*chunk);
      stats_->RecordRead(static_cast<uint32_t>(chunk->GetServedTier()),
                         static_cast<uint32_t>(chunk->GetOriginTier()), static_cast<uint64_t>(n),
                         chunk->IsPrefetched());
    }
    UpdatePrefetchPattern(offset / b, static_cast<uint64_t>(n));
  }
  return n;
}

void ClusterReader::UpdatePrefetchPattern(uint64_t index, uint64_t bytes) {
  if (!prefetch_enabled_.load())
    return;
  const uint64_t threshold =
      static_cast<double>(bytes) / static_cast<double>(options_.chunk_size) >= 0.1 ? 3 : 10;
  enum { kNone, kSequential, kStrided, kPattern } what = kNone;
  uint64_t first = 0, stride_arg = 0, count = 0;
  std::vector<uint64_t> pattern;
  {
    std::lock_guard<std::mutex> lock(prefetch_lock_);
    const uint64_t stride = index - last_index_;
    if (stride == 0 || stride > 10) {
      sequential_run_ = 0;
      last_stride_ = 0;
      stride_repeats_ = 0;
      prefetch_depth_ = 1;
      stride_history_count_ = 0;  // the slots keep their values
      last_index_ = index;
      return;
    }
    std::copy(stride_history_ + 1, stride_history_ + kStrideHistory, stride_history_);
    stride_history_[kStrideHistory - 1] = stride;
    bool cycle_test = true;
    if (stride_history_count_ < kStrideHistory && ++stride_history_count_ <= 3)
      cycle_test = false;
    if (cycle_test) {
      // The oldest slots: a cycle seen there and still running now.
      const uint64_t* h = stride_history_;
      uint64_t period = 0;
      if (h[0] == h[2] && h[1] == h[3])
        period = 2;
      else if (stride_history_count_ >= 6 && std::equal(h, h + 3, h + 3))
        period = 3;
      else if (stride_history_count_ >= 8 && std::equal(h, h + 4, h + 4))
        period = 4;
      if (period != 0) {
        pattern.assign(stride_history_ + kStrideHistory - period,
                       stride_history_ + kStrideHistory);
        what = kPattern;
      }
    }
    if (what == kNone) {
      if (stride == last_stride_) {
        ++stride_repeats_;
        if (stride == 1) {
          ++sequential_run_;
          if (sequential_run_ >= 6 && prefetch_depth_ <= 9)
            ++prefetch_depth_;
          if (sequential_run_ >= threshold) {
            what = kSequential;
            first = index + 1;
            count = prefetch_depth_;
          }
        } else if (stride_repeats_ >= threshold) {
          what = kStrided;
          first = index + stride;
          stride_arg = stride;
          count = std::min<uint64_t>(prefetch_depth_, 10);
        }
      } else {
        last_stride_ = stride;
        stride_repeats_ = 1;
        sequential_run_ = stride == 1 ? 1 : 0;
        prefetch_depth_ = 1;
      }
    }
    last_index_ = index;
  }
  switch (what) {
    case kSequential:
      PrefetchSequential(first, count);
      break;
    case kStrided:
      PrefetchStrided(first, stride_arg, count);
      break;
    case kPattern:
      PrefetchPattern(pattern, index);
      break;
    case kNone:
      break;
  }
}

bool ClusterReader::HoldsWholeChunk(uint64_t index) {
  const uint64_t b = options_.chunk_size;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  for (const auto& c : chunks_) {
    if (c->GetOffset() == index * b && c->GetLength() == std::min(b, info_.size - index * b))
      return true;
  }
  return false;
}

bool ClusterReader::PrefetchCandidate(uint64_t index) {
  const uint64_t b = options_.chunk_size;
  const uint64_t start = index * b;
  if (start >= info_.size || handler_->HasError())
    return false;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  for (const auto& c : chunks_) {
    if (c->Contains(start))
      return true;
  }
  if (cold_cache_ != nullptr && cold_cache_->ChunkSize() == b && cold_cache_->ContainsOffset(start))
    return true;
  // Into the main cache, marked prefetched: the next read of the chunk finds it there (and
  // eviction takes such chunks last while nobody has read them).
  if (AddLocked(start, b, true) != nullptr)
    stride_prefetched_.fetch_add(1);
  TrimLocked();
  return true;
}

void ClusterReader::PrefetchSequential(uint64_t first, uint64_t count) {
  for (uint64_t i = 0; i < count && prefetch_enabled_.load(); ++i) {
    if (!PrefetchCandidate(first + i))
      break;
  }
}

void ClusterReader::PrefetchStrided(uint64_t first, uint64_t stride, uint64_t count) {
  if (stride == 0)
    return;
  for (uint64_t i = 0; i < count && prefetch_enabled_.load(); ++i) {
    if (!PrefetchCandidate(first + i * stride))
      break;
  }
}

void ClusterReader::PrefetchPattern(const std::vector<uint64_t>& strides, uint64_t last) {
  if (strides.empty())
    return;
  uint64_t depth = 0;
  {
    std::lock_guard<std::mutex> lock(prefetch_lock_);
    depth = std::min<uint64_t>(prefetch_depth_, 10);
  }
  uint64_t at = last;
  for (uint64_t i = 0; i < depth && prefetch_enabled_.load(); ++i) {
    at += strides[i % strides.size()];
    if (!PrefetchCandidate(at))
      break;
  }
}

int64_t ClusterReader::ReadDirect(void* buffer, uint64_t offset, uint64_t length) {
  length = Clip(info_, offset, length);
  if (length == 0)
    return 0;
  std::shared_ptr<Chunk> chunk = MakeCloudChunk(downloader_->Kind(), 0, offset, length,
                                                std::make_shared<LXStreamErrorHandler>());
  downloader_->FetchChunk(chunk, info_);
  return ReadWhole(*chunk, buffer, offset, length);
}

void ClusterReader::SwitchToSequential(uint64_t offset) {
  std::call_once(switch_once_, [this, offset] {
    switched_.store(true);
    if (cold_cache_ == nullptr) {
      LogPrintf(kLogDev, "[%.5s|%s] ClusterReader - no cold cache available", name().c_str(),
                info_.path.c_str());
      SetTransitionOffset(offset);
      return;
    }
    ChunkPairs kept;
    size_t collected = 0;
    {
      std::lock_guard<std::recursive_mutex> lock(lock_);
      collected = chunks_.size();
      const uint64_t expected = cold_cache_->ChunkSize();
      for (const std::shared_ptr<Chunk>& c : chunks_) {
        const bool aligned = c->GetOffset() % expected == 0;
        const bool last = c->GetOffset() + c->GetLength() >= info_.size;
        if (aligned && (c->GetLength() == expected || last) && !c->HasFailed()) {
          kept.emplace_back(c->GetOffset() / expected, c);
        } else {
          LogPrintf(kLogDev,
                    "[%.5s|%s] Discarding chunk %llu (offset=%llu, length=%llu, expected=%llu, "
                    "aligned=%s, last=%s, complete=%s)",
                    name().c_str(), info_.path.c_str(),
                    static_cast<unsigned long long>(c->GetOffset() / options_.chunk_size),
                    static_cast<unsigned long long>(c->GetOffset()),
                    static_cast<unsigned long long>(c->GetLength()),
                    static_cast<unsigned long long>(expected), aligned ? "yes" : "no",
                    last ? "yes" : "no", c->IsComplete() ? "yes" : "no");
        }
      }
    }
    if (kept.empty()) {
      LogPrintf(kLogDev,
                "[%.5s|%s] No compatible chunks for cold cache migration (discarded %zu chunks)",
                name().c_str(), info_.path.c_str(), collected);
      SetTransitionOffset(offset);
      return;
    }
    // The streaming reader starts right after the unbroken run of handed-over chunks that holds
    // or starts at where the pattern was seen (or there when no run reaches it).
    std::sort(kept.begin(), kept.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    // Only what the cold cache can hold is handed over: a transition past chunks it would
    // drop again leaves the reads in between to direct downloads, and those soon put the
    // streaming reader into random mode. Chunks behind the pattern's offset (read already)
    // go first, then those farthest ahead.
    const uint64_t capacity = cold_cache_->Capacity();
    if (kept.size() > capacity) {
      size_t behind = 0;
      while (behind < kept.size() && kept.size() - behind > capacity &&
             kept[behind].second->GetOffset() + kept[behind].second->GetLength() <= offset)
        ++behind;
      kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(behind));
      if (kept.size() > capacity)
        kept.resize(capacity);
    }
    if (kept.empty()) {
      SetTransitionOffset(offset);
      return;
    }
    uint64_t transition = offset;
    for (size_t i = 0; i < kept.size(); ++i) {
      size_t j = i;
      while (j + 1 < kept.size() && kept[j + 1].first == kept[j].first + 1)
        ++j;
      const uint64_t run_start = kept[i].second->GetOffset();
      const uint64_t run_end = kept[j].second->GetOffset() + kept[j].second->GetLength();
      if (run_start <= offset && offset <= run_end)
        transition = run_end;
      i = j;
    }
    LogPrintf(kLogDev,
              "[%.5s|%s] ClusterReader - Switching to seq reader at offset %llu (migrated "
              "%zu/%zu chunks to cold cache)",
              name().c_str(), info_.path.c_str(), static_cast<unsigned long long>(transition),
              kept.size(), collected);
    for (auto& [index, chunk] : kept) {
      chunk->SetServedTier(kTierColdCache);
      if (chunk->IsComplete()) {
        chunk->ResetErrorHandler();
        chunk->Uncancel();
      } else {
        // Its download goes on for the next reader, whatever becomes of this one.
        chunk->SetErrorHandler(std::make_shared<LXStreamErrorHandler>());
      }
    }
    handed_over_.store(kept.size());
    cold_cache_->InsertBatch(kept);
    SetTransitionOffset(transition);
  });
}

void ClusterReader::ReleaseRange(uint64_t offset, uint64_t length) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  for (auto it = chunks_.begin(); it != chunks_.end();) {
    const Chunk& c = **it;
    if (c.GetOffset() >= offset && c.GetOffset() + c.GetLength() <= offset + length &&
        c.IsComplete()) {
      it = chunks_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---------------------------------------------------------------------------------------------

RandomReader::RandomReader(std::shared_ptr<RangedChunkDownloader> downloader, RemoteObjectInfo info,
                           uint64_t threads)
    : downloader_(std::move(downloader)),
      info_(std::move(info)),
      handler_(std::make_shared<LXStreamErrorHandler>()) {
  const CloudKind kind = downloader_->Kind();
  if (kind == CloudKind::kAZ)
    handler_ = std::make_shared<AZErrorHandler>();
  if (threads > 0) {
    const char* name = kind == CloudKind::kAZ   ? "RndRder_AZ"
                       : kind == CloudKind::kGS ? "RndRder_GS"
                                                : "RndRder_S3";
    const uint64_t most = kind == CloudKind::kAZ ? kAzureDownloadsInFlight : 512;
    const auto count = static_cast<int64_t>(std::min(threads, most));
    if (kind == CloudKind::kAZ)
      pool_ = std::make_unique<AZDownstreamPool>(name, count);
    else
      pool_ = std::make_unique<ThreadPool>(name, count, 1);
  }
}

RandomReader::~RandomReader() {
  Abort();
}

void RandomReader::Abort() {
  handler_->SetError();
  if (pool_)
    pool_->Shutdown(true);
}

int64_t RandomReader::Read(void* buffer, uint64_t offset, uint64_t length, bool) {
  length = Clip(info_, offset, length);
  if (length == 0)
    return 0;
  if (handler_->HasError())
    return -1;
  std::shared_ptr<Chunk> chunk =
      MakeCloudChunk(downloader_->Kind(), next_id_.fetch_add(1), offset, length, handler_);
  // Through the disk cache, which may hold the range; a random read never takes a chunk of
  // the cold cache, whose chunks belong to the file's streaming readers.
  if (!pool_) {
    downloader_->FetchChunkViaCaches(chunk, info_, nullptr);
  } else if (!QueueDownload(*pool_, downloader_, chunk, info_, nullptr)) {
    return -1;
  }
  const int64_t n = ReadWhole(*chunk, buffer, offset, length);
  if (n < 0) {
    LogPrintf(kLogTrace, "[Failed] Random read request of length %llu at offset %llu",
              static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset));
    return n;
  }
  LogPrintf(kLogTrace, "Fetched random chunk of length %llu at offset %llu",
            static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset));
  if (chunk->GetOriginTier() != kTierDiskCache) {
    if (std::shared_ptr<ChunkDiskCache> disk = LookupChunkDiskCache(info_))
      disk->Insert(buffer, offset, length, false);
  }
  return n;
}

// ---------------------------------------------------------------------------------------------

HybridReader::HybridReader(std::shared_ptr<RangedChunkDownloader> downloader, RemoteObjectInfo info,
                           uint64_t threads, uint32_t mode, std::shared_ptr<ThreadPool> shared_pool,
                           uint64_t chunk_size, DownloadTokenPool* tokens,
                           uint64_t prefetch_tokens, uint64_t cold_chunks,
                           uint64_t start_offset)
    : downloader_(std::move(downloader)),
      info_(std::move(info)),
      threads_(std::clamp<uint64_t>(threads, 1, 512)),
      mode_(mode),
      chunk_size_(chunk_size == 0 ? ReadPathChunkSize() : chunk_size),
      prefetch_tokens_(prefetch_tokens == 0 ? GetPrefetchTokens() : prefetch_tokens),
      start_offset_(start_offset),
      pool_(std::move(shared_pool)),
      tokens_(tokens),
      pattern_trigger_(GetSwitchEnabled()) {
  // Only the S3 cluster readers share a pool; the Google and Azure ones make their own.
  if (!pool_ && downloader_->Kind() == CloudKind::kS3) {
    pool_ = std::make_shared<ThreadPool>("gen_int_cch", static_cast<int64_t>(threads_), 1);
    own_pool_ = true;
  }
  if (tokens_ == nullptr) {
    own_tokens_ = std::make_unique<DownloadTokenPool>();
    own_tokens_->Init(prefetch_tokens_, getenv("TOVI_GW_PRE") != nullptr);
    tokens_ = own_tokens_.get();
  }
  if (ColdCacheManager* manager = ColdCacheManager::Instance())
    cold_cache_ = manager->GetColdCache(info_);
  if (cold_cache_ == nullptr || cold_cache_->ChunkSize() != chunk_size_ ||
      cold_cache_->Capacity() == 0) {
    // The hand-over at the switch needs a cold cache of the readers' chunk size: the hybrid
    // keeps one of its own, the size of a cluster reader's main cache.
    ColdCacheSettings settings;
    settings.chunk_size = chunk_size_;
    cold_cache_ = std::make_shared<ColdCache>(
        cold_chunks == kMainCacheColdChunks ? GetMainCacheSize() : cold_chunks, nullptr, info_,
        settings);
    owns_cold_cache_ = true;
  }
  // The modes that start streaming start at once: the first read-ahead is under way before
  // the first read arrives.
  if (mode_ == kHybridIlvdClst)
    current_ = MakeReader(kInterleavedReader, false, start_offset_);
  else if (mode_ == kHybridSkipClst)
    current_ = MakeReader(kSkipAwareReader, false, start_offset_);
}

HybridReader::~HybridReader() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (current_)
      current_->Abort();
    current_.reset();
  }
  // A pool the caller shares with others goes on. Our own runs what is queued: the aborted
  // reader's downloads end at once, those of chunks in the cold cache fill them.
  if (own_pool_)
    pool_->Shutdown(false);
}

std::shared_ptr<CloudReader> HybridReader::MakeReader(uint32_t type, bool pattern_switch,
                                                      uint64_t start) {
  if (type == kInterleavedReader || type == kSkipAwareReader) {
    StreamingReaderOptions o;
    o.threads = threads_;
    o.chunk_size = chunk_size_;
    o.standalone = false;
    // Chunks kept behind the reader count against the file's share of the read budget too.
    if (const uint64_t granted = tokens_->granted.load(); granted != 0)
      o.gc_threshold = BudgetedGcDistance(granted, chunk_size_, GetGcThreshold());
    std::shared_ptr<CloudReader> r;
    if (type == kSkipAwareReader) {
      o.follow_chunks = 4;
      r = std::make_shared<SkipAwareReader>(downloader_, info_, start, info_.size, tokens_,
                                            cold_cache_, o);
    } else {
      r = std::make_shared<InterleavedReader>(downloader_, info_, start, info_.size, tokens_,
                                              cold_cache_, o);
    }
    r->Start();
    return r;
  }
  ClusterReaderOptions o = StreamingOptions(type, chunk_size_);
  o.threads = threads_;
  o.pattern_switch = pattern_switch && pattern_trigger_;
  o.coverage_switch = pattern_switch && !pattern_trigger_;
  o.cache_chunks = cluster_cache_chunks_;
  // The cluster reader's read-ahead and main cache stay within the file's share of the read
  // budget (the cache also when a streaming reader fell back to it in random mode).
  if (const uint64_t granted = tokens_->granted.load(); granted != 0) {
    o.share = &tokens_->granted;
    o.prefetch_chunks = std::min(o.prefetch_chunks, granted);
    if (o.cache_chunks == 0)
      o.cache_chunks = std::clamp<uint64_t>(granted, 1, GetMainCacheSize());
  }
  return std::make_shared<ClusterReader>(downloader_, info_, o, pool_, cold_cache_);
}

void HybridReader::SwitchReader(uint64_t transition) {
  const uint32_t from = current_ ? current_->GetType() : kClusterReader;
  uint32_t to = kClusterReader;
  if (from == kClusterReader) {
    if (mode_ == kHybridIlvdClst || mode_ == kHybridClstIlvd)
      to = kInterleavedReader;
    else if (mode_ == kHybridSkipClst || mode_ == kHybridClstSkip)
      to = kSkipAwareReader;
    // The cluster reader held no tokens: the next reader starts with the whole budget (the
    // file's share of the process-wide one when it has a share).
    const uint64_t granted = tokens_->granted.load();
    const uint64_t n = granted != 0 ? granted : prefetch_tokens_;
    tokens_->Reset(n, false, n);
  }
  const std::string from_label =
      current_ ? std::string(ReaderTypeText(from)) + "_" + current_->name().substr(0, 5) : "none";
  // Reads still running in the former reader finish there (their callers hold it); it stops
  // its downloads when the last of them lets it go. The chunks it handed over have stop
  // flags of their own by now.
  // A cluster reader that follows a streaming one watches the pattern again: once reads turn
  // sequential once more, the streaming reader of the mode takes over at its transition.
  current_ = MakeReader(to, to == kClusterReader && from != kClusterReader, transition);
  LogPrintf(kLogDev, "[%s] reader switch: %s -> %s ", info_.path.c_str(), from_label.c_str(),
            (std::string(ReaderTypeText(to)) + "_" + current_->name().substr(0, 5)).c_str());
  last_transition_.store(transition);
  switches_.fetch_add(1);
}

std::shared_ptr<CloudReader> HybridReader::GetCurrentReader(uint64_t offset) {
  // A reader replaced here is let go of after the lock: its end may wait for the downloads it
  // queued for the cold cache.
  std::shared_ptr<CloudReader> outgoing;
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_) {
    const uint64_t transition = current_->GetTransitionOffset(offset);
    if (transition != 0) {
      LogPrintf(kLogDev, "[%s] Reader is obsolete at transition offset %llu (offset: %llu)",
                info_.path.c_str(), static_cast<unsigned long long>(transition),
                static_cast<unsigned long long>(offset));
      outgoing = current_;
      SwitchReader(transition);
    }
  } else {
    current_ = MakeReader(kClusterReader, true, 0);
  }
  return current_;
}

uint32_t HybridReader::CurrentType() {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_ ? current_->GetType() : 0;
}

int64_t HybridReader::Read(void* buffer, uint64_t offset, uint64_t length, bool hint) {
  return GetCurrentReader(offset)->Read(buffer, offset, length, hint);
}

int64_t HybridReader::ReadDirect(void* buffer, uint64_t offset, uint64_t length) {
  return GetCurrentReader(offset)->ReadDirect(buffer, offset, length);
}

void HybridReader::Abort() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_)
    current_->Abort();
}

void HybridReader::ReleaseRange(uint64_t offset, uint64_t length) {
  std::shared_ptr<CloudReader> r;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    r = current_;
  }
  if (r)
    r->ReleaseRange(offset, length);
}

void HybridReader::SetSwitchTrigger(bool pattern, uint64_t cluster_cache_chunks) {
  std::lock_guard<std::mutex> lock(mutex_);
  pattern_trigger_ = pattern;
  cluster_cache_chunks_ = cluster_cache_chunks;
}

void HybridReader::DumpState() {
  std::shared_ptr<CloudReader> r;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    r = current_;
  }
  if (r)
    r->DumpState();
}

bool HybridReader::PrefetchRegion(uint64_t offset, uint64_t length) {
  std::shared_ptr<CloudReader> r;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    r = current_;
  }
  if (!r || r->GetType() != kClusterReader)
    return false;
  return static_cast<ClusterReader*>(r.get())->PrefetchRegion(offset, length);
}

}  // namespace tovi
