// Interleaved and skip-aware readers.
#include "tovifs/read/StreamingReaders.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/read/ColdCacheManager.h"
#include "tovifs/read/ReadClock.h"
#include "tovifs/read/ReaderTuning.h"
#include "tovifs/read/Readers.h"
#include "tovifs/read/S3RangedObjectSource.h"

namespace tovi {
namespace {

std::shared_ptr<ColdCache> ColdCacheFor(std::shared_ptr<ColdCache> given, bool standalone,
                                        const RemoteObjectInfo& info) {
  if (given != nullptr || !standalone)
    return given;
  ColdCacheManager* manager = ColdCacheManager::Instance();
  return manager != nullptr ? manager->GetColdCache(info) : nullptr;
}

StreamingReaderOptions Normalised(StreamingReaderOptions o) {
  if (o.chunk_size == 0)
    o.chunk_size = ReadPathChunkSize();
  o.threads = std::clamp<uint64_t>(o.threads, 1, 512);
  o.follow_chunks = std::max<uint64_t>(o.follow_chunks, 1);
  if (o.split_threshold == 0)
    o.split_threshold = GetIntervalSplitThreshold();
  if (o.most_window_chunks == 0)
    o.most_window_chunks = o.window_chunks;
  return o;
}

ReadAheadWindow SegmentWindow(const StreamingReaderOptions& o) {
  ReadAheadWindow window;
  if (o.window_chunks != 0) {
    window.initial = o.window_chunks;
    window.most = std::max(o.window_chunks, o.most_window_chunks);
  }
  return window;
}

}  // namespace

InterleavedReader::InterleavedReader(std::shared_ptr<RangedChunkDownloader> downloader,
                                     const RemoteObjectInfo& info, uint64_t start_offset,
                                     uint64_t end, DownloadTokenPool* tokens,
                                     std::shared_ptr<ColdCache> cold_cache,
                                     StreamingReaderOptions options, const char* tag)
    : info_(info),
      options_(Normalised(options)),
      downloader_(std::move(downloader)),
      tokens_(tokens),
      cold_cache_(ColdCacheFor(std::move(cold_cache), options_.standalone, info_)),
      cache_(options_.threads, downloader_, info_, nullptr, tokens_, start_offset, cold_cache_,
             tag, options_.chunk_size, options_.gc_threshold),
      start_offset_(start_offset),
      end_(end) {
  if (options_.random_jump_limit != 0)
    cache_.SetRandomJumpLimit(options_.random_jump_limit);
}

InterleavedReader::~InterleavedReader() {
  {
    std::lock_guard<std::mutex> lock(direct_mutex_);
    if (direct_ != nullptr)
      direct_->Abort();
  }
  std::lock_guard<std::mutex> lock(segments_mutex_);
  std::vector<SegmentTree::IntervalType> all;
  segments_.CollectIntervals(all);
  for (auto& interval : all)
    interval.value->Detach();
  segments_.Clear();
  // The cache goes after the segments (members in reverse order); it hands its complete
  // chunks to the cold cache on its way out.
}

void InterleavedReader::ApplyStartSettings() {
  if (const char* starved = getenv("TOVI_STARVED")) {
    if (strchr(starved, '0') != nullptr || strstr(starved, "off") != nullptr)
      starvation_detection_ = false;
  }
  if (getenv("TOVI_DIAG") != nullptr)
    diagnostics_ = true;
}

void InterleavedReader::Start() {
  if (GetType() == kSkipAwareReader) {
    LogPrintf(kLogDebug, "[%s] New skip-aware reader: %.5s starting at %llu", info_.path.c_str(),
              name().c_str(), static_cast<unsigned long long>(start_offset_));
  } else {
    LogPrintf(kLogDev, "[%s] New interleaved reader: %.5s starting at %llu", info_.path.c_str(),
              name().c_str(), static_cast<unsigned long long>(start_offset_));
  }
  ApplyStartSettings();
  uint64_t tokens = 0;
  if (tokens_ != nullptr)
    tokens = tokens_->reserveEnabled ? tokens_->reserved.load() : tokens_->available.exchange(0);
  if (start_offset_ >= end_)
    return;  // nothing to schedule; reads make their own segments
  auto first = std::make_shared<RemoteDataSegment>(&cache_, tokens_, start_offset_, end_, tokens,
                                                   SegmentWindow(options_));
  std::lock_guard<std::mutex> lock(segments_mutex_);
  FileLocked(first);
}

void InterleavedReader::FileLocked(const std::shared_ptr<RemoteDataSegment>& segment) {
  const uint64_t start = segment->Start();
  const uint64_t end = segment->End();
  if (start < end)
    segments_.Insert({start, end - 1, segment});
}

bool InterleavedReader::UnfileLocked(const std::shared_ptr<RemoteDataSegment>& segment,
                                     uint64_t start, uint64_t end) {
  return start < end && segments_.Remove({start, end - 1, segment});
}

bool InterleavedReader::RetireLocked(const std::shared_ptr<RemoteDataSegment>& segment) {
  const uint64_t start = segment->Start();
  const uint64_t end = segment->End();
  const bool filed = UnfileLocked(segment, start, end);
  segment->Detach();
  // Detached segments stay alive with the reader: a neighbour may still be passing tokens
  // along a link it read just before the detach.
  if (filed)
    retired_.push_back(segment);
  return filed;
}

void InterleavedReader::RecordSegmentSizeLocked(uint64_t length) {
  constexpr uint64_t kCountLimit = 0xFFFFFFFFFFFFF;
  if (++completed_segments_ == kCountLimit) {
    completed_segments_ = 0;
    segment_sizes_.clear();
    segment_sizes_.emplace(length, 1);
    return;
  }
  auto it = segment_sizes_.find(length);
  if (it == segment_sizes_.end()) {
    // A length counts from its second time.
    segment_sizes_.emplace(length, 1);
    return;
  }
  ++it->second;
  if (static_cast<double>(it->second) / static_cast<double>(completed_segments_) >=
      kPredictorShare)
    estimated_segment_size_ = std::gcd(estimated_segment_size_, length);
}

void InterleavedReader::ResetPredictorLocked() {
  estimated_segment_size_ = 0;
  completed_segments_ = 0;
  segment_sizes_.clear();
}

uint64_t InterleavedReader::EstimatedSegmentSize() {
  std::lock_guard<std::mutex> lock(segments_mutex_);
  return estimated_segment_size_;
}

uint64_t InterleavedReader::TakeTokens() {
  if (tokens_ == nullptr)
    return 1;
  uint64_t n = tokens_->TakeSpare() + tokens_->available.exchange(0);
  // A new stream without any token still gets its first chunk scheduled; the token is owed
  // and paid back from the first tokens that return.
  if (n == 0)
    n = tokens_->Borrow(1);
  return n;
}

std::shared_ptr<RemoteDataSegment> InterleavedReader::NewSegmentLocked(uint64_t offset) {
  if (segments_.count() == 0) {
    LogPrintf(kLogDev, "[%.5s|%s] Tree empty, creating new segment at %llu", name().c_str(),
              info_.path.c_str(), static_cast<unsigned long long>(offset));
    ResetPredictorLocked();
  }
  std::vector<SegmentTree::IntervalType> all;
  segments_.CollectIntervals(all);
  uint64_t end = std::max(end_, offset + 1);
  for (const auto& interval : all) {
    if (interval.start > offset)
      end = std::min(end, interval.start);
  }
  // A stream that starts inside a chunk never reads the bytes of that chunk before it; unless
  // another stream holds them, they count as read, so that the chunk gives its token back once
  // the stream has read the rest (else a stream of one borrowed token stalls there for good).
  const uint64_t chunk = cache_.ChunkSize();
  const uint64_t chunk_start = offset / chunk * chunk;
  if (chunk_start < offset) {
    bool held_below = false;
    for (const auto& interval : all)
      held_below = held_below || (interval.start < offset && interval.end >= chunk_start);
    if (!held_below)
      cache_.MarkCovered(chunk_start, offset - chunk_start);
  }
  auto segment = std::make_shared<RemoteDataSegment>(&cache_, tokens_, offset, end, TakeTokens(),
                                                     SegmentWindow(options_));
  FileLocked(segment);
  // Relink the chain in offset order, so that surplus tokens flow to the next segment up.
  all.clear();
  segments_.CollectIntervals(all);
  for (size_t i = 0; i < all.size(); ++i) {
    all[i].value->SetPrevious(i > 0 ? all[i - 1].value.get() : nullptr);
    all[i].value->SetNext(i + 1 < all.size() ? all[i + 1].value.get() : nullptr);
  }
  return segment;
}

bool InterleavedReader::Follows(uint64_t lor, uint64_t offset) const {
  return offset - lor <= options_.split_threshold;
}

std::shared_ptr<RemoteDataSegment> InterleavedReader::SegmentForLocked(uint64_t offset) {
  std::vector<SegmentTree::IntervalType> found;
  found.reserve(static_cast<size_t>(segments_.count() / 4));
  segments_.FindOverlapping(offset, found);
  std::shared_ptr<RemoteDataSegment> segment;
  for (const auto& interval : found) {
    if (interval.start <= offset && offset <= interval.end) {
      segment = interval.value;
      break;
    }
  }
  if (segment == nullptr)
    return NewSegmentLocked(offset);
  const uint64_t lor = segment->LOR();
  if (offset <= lor)
    return segment;  // at or behind the stream: served from the cache or directly
  if (Follows(lor, offset)) {
    OnForwardSkip(*segment, lor, offset);
    return segment;
  }
  LogPrintf(kLogDev,
            "[%.5s|%s] Distance of offset %llu from expected offset %llu is too large: %lld",
            name().c_str(), info_.path.c_str(), static_cast<unsigned long long>(offset),
            static_cast<unsigned long long>(lor), static_cast<long long>(offset - lor));
  // Off the streams' usual grid, a far jump is a random read (once two streams live).
  const uint64_t grid = estimated_segment_size_;
  if (segments_.count() > 1 && grid != 0 && offset % grid != 0) {
    LogPrintf(kLogDev,
              "[%.5s|%s] Predictor says read @ %llu is random! Estimated segment size: %llu",
              name().c_str(), info_.path.c_str(), static_cast<unsigned long long>(offset),
              static_cast<unsigned long long>(grid));
    return nullptr;
  }
  // A read far ahead of the stream starts another one here ("Mitosis"): the segment ends at
  // the read, and the new one from there takes the tokens it does not need.
  const uint64_t start = segment->Start();
  const uint64_t end = segment->End();
  std::shared_ptr<RemoteDataSegment> upper = segment->Split(offset);
  if (upper == nullptr)
    return segment;
  LogPrintf(kLogDev, "[%.5s|%s] Mitosis: [%llu,%llu] -> [%llu,%llu]  -  [%llu,%llu]",
            name().c_str(), info_.path.c_str(), static_cast<unsigned long long>(start),
            static_cast<unsigned long long>(end - 1), static_cast<unsigned long long>(start),
            static_cast<unsigned long long>(offset - 1), static_cast<unsigned long long>(offset),
            static_cast<unsigned long long>(end - 1));
  UnfileLocked(segment, start, end);
  FileLocked(segment);
  FileLocked(upper);
  // A new stream gets its first chunk even when the cut left it no token (the token is owed
  // when none is spare): it would otherwise wait for tokens of streams that may never end.
  if (!upper->Active())
    upper->AddTokens(TakeTokens());
  if (RetiresOnJump()) {
    // The stream left the rest of its segment behind for good: what it skipped counts as read
    // and the segment's tokens go on to read-ahead.
    bool done = false;
    segment->Skip(lor, offset - lor, done);
    RetireLocked(segment);
  }
  return upper;
}

void InterleavedReader::GiveTokens(uint64_t count) {
  if (count == 0)
    return;
  std::shared_ptr<RemoteDataSegment> first;
  {
    std::lock_guard<std::mutex> lock(segments_mutex_);
    std::vector<SegmentTree::IntervalType> all;
    segments_.CollectIntervals(all);
    if (!all.empty())
      first = all.front().value;
  }
  if (first != nullptr)
    first->AddTokens(count);
  else if (tokens_ != nullptr)
    tokens_->GiveSpare(count);
}

std::shared_ptr<RandomReader> InterleavedReader::Direct() {
  std::lock_guard<std::mutex> lock(direct_mutex_);
  if (direct_ == nullptr)
    direct_ = std::make_shared<RandomReader>(downloader_, info_, 0);
  return direct_;
}

bool InterleavedReader::Failed() const {
  return aborted_.load() || cache_.ErrorHandler()->HasError();
}

int64_t InterleavedReader::Read(void* buffer, uint64_t offset, uint64_t length, bool) {
  if (offset >= info_.size || length == 0)
    return 0;
  if (Failed())
    return -1;
  length = std::min(length, info_.size - offset);
  const bool random = random_mode_.load();
  if (random || BeforeRead(offset)) {
    if (!random) {
      LogPrintf(kLogDev, "[%.5s|%s] Read (%llu @ %llu) is not an ordinary read!", name().c_str(),
                info_.path.c_str(), static_cast<unsigned long long>(length),
                static_cast<unsigned long long>(offset));
    }
    LogPrintf(kLogDebug, "[%.5s|%s] Fairly positive this is a random read", name().c_str(),
              info_.path.c_str());
    const int64_t r = ReadFromColdCache(buffer, offset, length);
    if (r > 0)
      return r;
    return DirectCloudRead(buffer, offset, length, true, false);
  }
  const uint64_t chunk = cache_.ChunkSize();
  length = std::min(length, (offset / chunk + 1) * chunk - offset);
  std::shared_ptr<RemoteDataSegment> segment;
  {
    std::lock_guard<std::mutex> lock(segments_mutex_);
    segment = SegmentForLocked(offset);
    if (segment != nullptr) {
      // A read never crosses into the next stream's segment; the stream's furthest read moves
      // on now, so that reads arriving just behind this one count as following it.
      const uint64_t segment_end = segment->End();
      if (segment_end > offset)
        length = std::min(length, segment_end - offset);
      segment->UpdateLargestOffsetRead(offset, length);
    }
  }
  if (segment == nullptr)
    return DirectCloudRead(buffer, offset, length, true, true);
  if (!segment->WaitForOffset(kSegmentStartWaitMs, offset)) {
    DumpState();
    LogPrintf(kLogDev,
              "[%.5s|%s] Session timed out while waiting for read session to start. Make a "
              "direct request and switch to random mode.",
              name().c_str(), info_.path.c_str());
    SwitchToRandomMode();
    return DirectCloudRead(buffer, offset, length, true, false);
  }
  bool done = false;
  const int64_t n = segment->Read(buffer, offset, length, done);
  LogPrintf(kLogDev, "[%.5s|%s] Read request %llu @ %llu returned: %lld", name().c_str(),
            info_.path.c_str(), static_cast<unsigned long long>(length),
            static_cast<unsigned long long>(offset), static_cast<long long>(n));
  if (n > 0) {
    counted_direct_reads_.store(0);
    bytes_served_.fetch_add(static_cast<uint64_t>(n));
    segment->ReleaseTokens();
    if (done) {
      std::lock_guard<std::mutex> lock(segments_mutex_);
      const uint64_t start = segment->Start();
      const uint64_t end = segment->End();
      // Only a segment that a cut ended tells the length of a stream.
      if (RetireLocked(segment) && end < end_)
        RecordSegmentSizeLocked(end - start);
    }
    return n;
  }
  // The skip-aware reader says which read met the trouble, at DEBUG.
  const bool skip_aware = GetType() == kSkipAwareReader;
  if (n == -1) {
    if (skip_aware) {
      LogPrintf(kLogDebug,
                "[%.5s|%s] IO problem with read (%llu @ %llu). Make a direct request and switch "
                "to random mode.",
                name().c_str(), info_.path.c_str(), static_cast<unsigned long long>(length),
                static_cast<unsigned long long>(offset));
    } else {
      LogPrintf(kLogDev, "[%.5s|%s] IO problem. Make a direct request and switch to random mode.",
                name().c_str(), info_.path.c_str());
    }
    DumpState();
    SwitchToRandomMode();
    return DirectCloudRead(buffer, offset, length, true, false);
  }
  if (n == -2) {
    // The chunk was read out and released, or purged: the stream went back over bytes it had.
    if (skip_aware) {
      LogPrintf(kLogDebug,
                "[%.5s|%s] Read (%llu @ %llu) is out of bounds due to purged chunk. Make a direct "
                "request.",
                name().c_str(), info_.path.c_str(), static_cast<unsigned long long>(length),
                static_cast<unsigned long long>(offset));
    } else {
      LogPrintf(kLogDev, "[%.5s|%s] Read out of bounds due to purged chunk. Make a direct request.",
                name().c_str(), info_.path.c_str());
    }
    DumpState();
    GiveTokens(cache_.PurgeStaleChunks(0));
    const bool count = !(offset < start_offset_ && start_offset_ - offset < kUncountedBelowStart);
    const int64_t r = DirectCloudRead(buffer, offset, length, count, false);
    if (r > 0)
      segment->UpdateLargestOffsetRead(offset, static_cast<uint64_t>(r));
    return r;
  }
  // Nothing scheduled holds the offset yet (read-ahead ran short of tokens). The front end
  // takes only a few empty answers, so the bytes are read directly now; the segments leave
  // them out of their read-ahead.
  if (starvation_detection_ && IsStarved(offset)) {
    LogPrintf(skip_aware ? kLogDebug : kLogDev,
              "[%.5s|%s] Read request %lld @ %lld seems to be starved. Make a direct request "
              "and switch to random mode.",
              name().c_str(), info_.path.c_str(), static_cast<long long>(length),
              static_cast<long long>(offset));
    DumpState();
    ForgetStarvedOffset(offset);
    SwitchToRandomMode();
    return DirectCloudRead(buffer, offset, length, true, false);
  }
  return DirectCloudRead(buffer, offset, length, false, true);
}

int64_t InterleavedReader::DirectCloudRead(void* buffer, uint64_t offset, uint64_t length,
                                           bool count, bool release) {
  LogPrintf(kLogDev, "[%.5s|%s] Performing direct cloud read: %llu @ %llu", name().c_str(),
            info_.path.c_str(), static_cast<unsigned long long>(length),
            static_cast<unsigned long long>(offset));
  if (count)
    CountDirectRead();
  const int64_t r = ReadDirect(buffer, offset, length);
  if (r <= 0)
    return r < 0 ? -1 : 0;
  direct_reads_.fetch_add(1);
  if (release)
    ReleaseRange(offset, static_cast<uint64_t>(r));
  if (const auto& stats = cache_.Statistics())
    stats->RecordRead(static_cast<uint32_t>(kTierCloud), static_cast<uint32_t>(kTierCloud),
                      static_cast<uint64_t>(r), false);
  return r;
}

void InterleavedReader::CountDirectRead() {
  if (counted_direct_reads_.fetch_add(1) >= GetRandomThreshold())
    SwitchToRandomMode();
}

void InterleavedReader::SwitchToRandomMode() {
  // In random mode every read comes here: the key's text is built only when it is logged.
  if (LogLevelEnabled(kLogTrace)) {
    LogPrintf(kLogTrace, "[SeqReader: %s] Switching to Random mode",
              ObjectKeyOf(info_.uri).c_str());
  }
  random_mode_.store(true);
  SetTransitionOffset(1);
}

bool InterleavedReader::IsStarved(uint64_t offset) {
  const int64_t now = ReadClockNanos();
  const uint64_t served = bytes_served_.load();
  std::lock_guard<std::mutex> lock(starvation_mutex_);
  auto it = starved_.find(offset);
  if (it == starved_.end()) {
    // One entry per offset that found nothing; a reader that keeps moving leaves many behind,
    // so the table starts over rather than grow without bound.
    if (starved_.size() >= kStarvationTableLimit)
      starved_.clear();
    starved_.emplace(offset, StarvationSnapshot{now, served});
    return false;
  }
  if (it->second.served != served) {
    it->second = StarvationSnapshot{now, served};
    return false;
  }
  return now - it->second.time >= kStarvedNanos;
}

void InterleavedReader::ForgetStarvedOffset(uint64_t offset) {
  std::lock_guard<std::mutex> lock(starvation_mutex_);
  starved_.erase(offset);
}

int64_t InterleavedReader::ReadDirect(void* buffer, uint64_t offset, uint64_t length) {
  if (Failed())
    return -1;
  return Direct()->Read(buffer, offset, length, false);
}

void InterleavedReader::Abort() {
  aborted_.store(true);
  cache_.ErrorHandler()->SetError();
  std::lock_guard<std::mutex> lock(direct_mutex_);
  if (direct_ != nullptr)
    direct_->Abort();
}

void InterleavedReader::ReleaseRange(uint64_t offset, uint64_t length) {
  if (length == 0)
    return;
  std::lock_guard<std::mutex> lock(segments_mutex_);
  std::vector<SegmentTree::IntervalType> found;
  segments_.FindOverlapping(offset, offset + length - 1, found);
  if (found.empty()) {
    cache_.MarkCovered(offset, length);
    return;
  }
  for (auto& interval : found) {
    bool done = false;
    const uint64_t from = std::max(offset, interval.start);
    const uint64_t to = std::min(offset + length, interval.end + 1);
    interval.value->Skip(from, to - from, done);
    if (done)
      RetireLocked(interval.value);
  }
}

void InterleavedReader::DumpState() {
  if (!diagnostics_)
    return;
  LogLong(FileText());
  LogLong(TreeText());
  LogLong(cache_.Dump());
}

std::string InterleavedReader::FileText() const {
  return "File: " + info_.uri.prefix + info_.uri.name + "  Filesize: " +
         std::to_string(info_.size) + "  Flags: " + std::to_string(info_.flags) + "\n";
}

std::string InterleavedReader::TreeText() {
  std::lock_guard<std::mutex> lock(segments_mutex_);
  std::vector<SegmentTree::IntervalType> all;
  segments_.CollectIntervals(all);
  std::string text = "Tree content:\n";
  for (const auto& interval : all) {
    RemoteDataSegment& g = *interval.value;
    const uint64_t s = interval.start;
    const uint64_t e = interval.end;
    text += std::to_string(s) + " (" + std::to_string(s >> 20) + "MiB) - " + std::to_string(e) +
            "(" + std::to_string((e + 1) >> 20) + "MiB)  size: " +
            std::to_string((e - s + 1) >> 20) + "MiB   :  [" + std::to_string(g.Start()) + "," +
            std::to_string(g.End() - 1) + "]  tokens: " + std::to_string(g.TokenCount()) +
            "  fully scheduled: " + (g.FullyScheduled() ? "1" : "0") +
            "  active: " + (g.Active() ? "1" : "0") + "  LOR: " + std::to_string(g.LOR()) +
            "  RAO: " + std::to_string(g.RAO()) + "  bytes served: " +
            std::to_string(g.BytesServed()) + "\n";
  }
  return text;
}

size_t InterleavedReader::Segments() {
  std::lock_guard<std::mutex> lock(segments_mutex_);
  return static_cast<size_t>(segments_.count());
}

// ---------------------------------------------------------------------------------------------

SkipAwareReader::SkipAwareReader(std::shared_ptr<RangedChunkDownloader> downloader,
                                 const RemoteObjectInfo& info, uint64_t start_offset, uint64_t end,
                                 DownloadTokenPool* tokens, std::shared_ptr<ColdCache> cold_cache,
                                 StreamingReaderOptions options)
    : InterleavedReader(std::move(downloader), info, start_offset, end, tokens,
                        std::move(cold_cache), options, "skipAware") {}

bool SkipAwareReader::BeforeRead(uint64_t offset) {
  // A read back into the neighbourhood the reader started in, served by the cold cache, says
  // nothing about where the stream goes.
  if (!(cold_cache_ != nullptr && offset < StartOffset() && cold_cache_->ContainsOffset(offset))) {
    cache_.Tracker().Add(offset);
    const uint64_t dropped = cache_.DropChunksBehindReader();
    if (dropped != 0) {
      dropped_behind_.fetch_add(dropped);
      GiveTokens(dropped);
    }
  }
  // Jumps that far in a few requests leave read-ahead nothing to do: the read is random.
  return !cache_.UnderMemoryCap();
}

int64_t SkipAwareReader::ReadFromColdCache(void* buffer, uint64_t offset, uint64_t length) {
  if (cold_cache_ == nullptr)
    return -1;
  std::shared_ptr<Chunk> chunk = cold_cache_->Lookup(offset / cold_cache_->ChunkSize());
  if (chunk == nullptr || !chunk->Contains(offset))
    return -1;
  const uint64_t end = chunk->GetOffset() + chunk->GetLength();
  const int64_t n = chunk->read(buffer, offset, std::min(length, end - offset));
  if (n <= 0)
    return -1;
  cold_cache_reads_.fetch_add(1);
  return n;
}

bool SkipAwareReader::Follows(uint64_t lor, uint64_t offset) const {
  return offset <= lor + options_.follow_chunks * cache_.ChunkSize();
}

void SkipAwareReader::OnForwardSkip(RemoteDataSegment& segment, uint64_t from, uint64_t to) {
  bool done = false;
  segment.Skip(from, to - from, done);
}

}  // namespace tovi
