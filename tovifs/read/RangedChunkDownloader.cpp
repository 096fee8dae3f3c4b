// Chunk downloads with bounded retries, resumption and cache look-ups.
#include "tovifs/read/RangedChunkDownloader.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "cloudapi/http/RetryExponential.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/read/CloudChunks.h"
#include "tovifs/read/ColdCacheManager.h"
#include "tovifs/read/ReadSettings.h"
#include "tovifs/read/ReadTraffic.h"

namespace tovi {

std::shared_ptr<Chunk> MakeCloudChunk(CloudKind kind, uint64_t id, uint64_t offset, uint64_t length,
                                      std::shared_ptr<LXStreamErrorHandler> handler) {
  switch (kind) {
    case CloudKind::kGS:
      return std::make_shared<GSChunk>(id, offset, length, std::move(handler));
    case CloudKind::kAZ:
      // Its transfer is cancelled with the reader's stop flag when that is an Azure one. The
      // Azure download pool counts the download while its task runs, so the chunk has no
      // count to give back when the transfer ends.
      return std::make_shared<AZChunk>(id, offset, length, std::move(handler), nullptr);
    case CloudKind::kS3:
      break;
  }
  return std::make_shared<S3Chunk>(id, offset, length, std::move(handler));
}

namespace {

constexpr int32_t kDefaultAttempts = 32;
constexpr int64_t kDefaultDeadlineSeconds = 120;
// What a download must bring within each deadline period to go on (or the rest of its range,
// when less is missing): at the default period about 550 bytes a second.
constexpr uint64_t kLeastBytesPerPeriod = 64 * 1024;

int32_t AttemptsSetting(int32_t given) {
  if (given >= 0)
    return given;
  return ReadSignedSetting("TOVI_READ_ATTEMPTS", kDefaultAttempts, kDefaultAttempts,
                           kDefaultAttempts);
}

int64_t DeadlineSetting(int64_t given_ms) {
  if (given_ms >= 0)
    return given_ms;
  constexpr uint64_t kMaxSeconds = 7 * 24 * 3600;
  const uint64_t seconds = ReadUnsignedSetting("TOVI_READ_DEADLINE", kDefaultDeadlineSeconds,
                                               kDefaultDeadlineSeconds, kMaxSeconds);
  return static_cast<int64_t>(std::min(seconds, kMaxSeconds)) * 1000;
}

}  // namespace

RangedChunkDownloader::RangedChunkDownloader(std::shared_ptr<RangedObjectSource> source,
                                             CloudKind kind, int32_t attempts,
                                             int32_t initial_delay_ms, int32_t max_delay_ms,
                                             int64_t deadline_ms)
    : source_(std::move(source)),
      kind_(kind),
      attempts_(std::max<int32_t>(1, AttemptsSetting(attempts))),
      deadline_ms_(DeadlineSetting(deadline_ms)),
      initial_delay_ms_(initial_delay_ms),
      max_delay_ms_(max_delay_ms) {}

void RangedChunkDownloader::RecordFailure(RangeFailure failure) {
  if (failure == RangeFailure::kStale) {
    failure_errno_.store(ESTALE);
  } else {
    int expected = 0;
    failure_errno_.compare_exchange_strong(expected, EIO);
  }
}

void RangedChunkDownloader::FetchChunk(const std::shared_ptr<Chunk>& chunk,
                                       const RemoteObjectInfo& info) {
  FetchChunkFrom(chunk, info, 0);
}

void RangedChunkDownloader::KeepInDiskCache(Chunk& chunk, const RemoteObjectInfo& info,
                                            uint64_t length) {
  // Only bytes of a known version go to the disk cache: the download asked for that version,
  // and the cache keeps them under it.
  if (info.etag.empty() || length == 0)
    return;
  std::shared_ptr<ChunkDiskCache> disk = LookupChunkDiskCache(info);
  if (!disk)
    return;
  std::vector<char> buffer(length);
  if (chunk.read(buffer.data(), chunk.GetOffset(), length) == static_cast<int64_t>(length))
    disk->Insert(buffer.data(), chunk.GetOffset(), length, false);
}

void RangedChunkDownloader::FetchChunkFrom(const std::shared_ptr<Chunk>& chunk,
                                           const RemoteObjectInfo& info, uint64_t received) {
  auto* az = chunk->GetKind() == kAZChunkKind ? static_cast<AZChunk*>(chunk.get()) : nullptr;
  struct AzureEnd {
    AZChunk* chunk;
    ~AzureEnd() {
      if (chunk != nullptr)
        chunk->NotifyCompletion();
    }
  } azure_end{az};
  if (az != nullptr) {
    az->CreateStream();
  }
  chunk->started.store(true);
  chunk->ResetCreationTime();
  // The object's path names its bucket already when it is a cloud URI ("s3://b/k").
  const std::string label = info.path.find("://") != std::string::npos
                                ? info.path
                                : info.uri.bucket + "/" + info.path;
  if (!chunk->ShouldContinue()) {
    LogPrintf(kLogTrace, "%s - Cancelling chunk %llu", label.c_str(),
              static_cast<unsigned long long>(chunk->id()));
    // Stopped through its owner's flag: readers blocked in it must wake too.
    chunk->Cancel();
    return;
  }
  const uint64_t offset = chunk->GetOffset();
  if (offset >= info.size) {
    chunk->Abort();
    return;
  }
  const uint64_t expected =
      chunk->GetLength() < info.size - offset ? chunk->GetLength() : info.size - offset;
  const int32_t attempts =
      (info.flags & RemoteObjectInfo::kExtendedRetry) != 0 ? attempts_ * 2 : attempts_;
  // The qualified name that begins the download's lines, worked out once.
  static const std::string kPrefix = ExtractFunctionName(__PRETTY_FUNCTION__, "FetchChunkFrom");
  const bool trace = LogLevelEnabled(kLogTrace);
  const std::string range = trace ? "bytes=" + NumberToString(offset + received) + "-" +
                                        NumberToString(offset + expected - 1)
                                  : std::string();
  if (trace) {
    LogPrintf(kLogTrace, "[%s: %s] Fetching Chunk %llu: %s", kPrefix.c_str(), label.c_str(),
              static_cast<unsigned long long>(chunk->id()), range.c_str());
    if (kind_ == CloudKind::kAZ && (info.flags & RemoteObjectInfo::kExtendedRetry) != 0)
      LogPrintf(kLogTrace, "FetchChunk: Extend retry enabled. Object Flags: %d\n",
                static_cast<int>(info.flags));
  }
  RetryExponential retry("fetchChunk::GetRange", attempts, initial_delay_ms_, max_delay_ms_, 3.0f);
  // The bound on a download that no longer moves: a server that sends a little and then holds
  // the connection, or trickles bytes so slowly that the stall limit never trips, would
  // otherwise keep the reader waiting at its pace. It is checked per period, not over the whole
  // download: one that brought at least kLeastBytesPerPeriod (or the rest) within the period
  // goes on for another. A download that is merely slow, as on a busy machine where many
  // streams share the service and the process waits for its turn on the processor, is a slow
  // read for the program, never a failed one.
  const int64_t deadline_ms =
      (info.flags & RemoteObjectInfo::kExtendedRetry) != 0 ? deadline_ms_ * 2 : deadline_ms_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  uint64_t received_by_period = received;
  bool past_deadline = false;
  const auto out_of_time = [&] {
    if (deadline_ms <= 0 || past_deadline)
      return past_deadline;
    const auto now = std::chrono::steady_clock::now();
    if (now < deadline)
      return false;
    const uint64_t brought = received - received_by_period;
    if (brought > 0 && brought >= std::min(kLeastBytesPerPeriod, expected - received_by_period)) {
      deadline = now + std::chrono::milliseconds(deadline_ms);
      received_by_period = received;
      return false;
    }
    past_deadline = true;
    return true;
  };
  const ContinueTest keep_going = [&chunk, &out_of_time] {
    return chunk->ShouldContinue() && !out_of_time();
  };
  const RangeSink sink = [&](const char* data, size_t size) {
    if (!chunk->Write(data, size))
      return false;
    received += size;
    bytes_received_.fetch_add(size);
    CountBytesFetched(size);
    return true;
  };
  RangedGetResult last = retry.Execute(
      [&] {
        requests_.fetch_add(1);
        LogPrintf(kLogTrace, "[%s: %s] Fetching Chunk %llu (calling %s now): bytes=%llu-%llu",
                  kPrefix.c_str(), label.c_str(), static_cast<unsigned long long>(chunk->id()),
                  kind_ == CloudKind::kS3 ? "GetObject" : "GetRange",
                  static_cast<unsigned long long>(offset + received),
                  static_cast<unsigned long long>(offset + expected - 1));
        // Each attempt asks only for the bytes still missing: the version is pinned, so the
        // bytes already in the chunk stay valid.
        return source_->GetRange(info, offset + received, expected - received, sink, keep_going);
      },
      [&](const RangedGetResult& r) {
        if (!chunk->ShouldContinue()) {
          LogPrintf(kLogTrace, "Chunk %llu (%s) cancelled!",
                    static_cast<unsigned long long>(chunk->id()), chunk->name().c_str());
          return true;
        }
        if (r.Ok()) {
          LogPrintf(kLogTrace, "[%s: %s] Fetching Chunk %llu done: %s", kPrefix.c_str(),
                    label.c_str(), static_cast<unsigned long long>(chunk->id()), range.c_str());
          return true;
        }
        if (out_of_time())
          return true;
        LogPrintf(kLogTrace, "Failed with %s: %s", RangeFailureName(r.failure), r.message.c_str());
        if (r.failure == RangeFailure::kTransient)
          return false;
        if (r.failure == RangeFailure::kNotFound &&
            (info.flags & RemoteObjectInfo::kExtendedRetry) != 0)
          return false;
        return true;
      });
  if (last.Ok() && received == expected) {
    if (!chunk->MarkComplete(expected)) {
      chunk->Abort();
      return;
    }
    KeepInDiskCache(*chunk, info, expected);
    return;
  }
  if (past_deadline && !chunk->IsCancelled() && chunk->ShouldContinue()) {
    LogPrintf(kLogError,
              "%s: the download of bytes %llu-%llu gave up after %d tries with %llu of %llu "
              "bytes: %llu in the last %lld s (%s)",
              label.c_str(), static_cast<unsigned long long>(offset),
              static_cast<unsigned long long>(offset + expected - 1), retry.attempt(),
              static_cast<unsigned long long>(received), static_cast<unsigned long long>(expected),
              static_cast<unsigned long long>(received - received_by_period),
              static_cast<long long>(deadline_ms / 1000),
              !last.message.empty() ? last.message.c_str()
              : last.Ok()           ? "the answers came too slowly"
                                    : RangeFailureName(last.failure));
    RecordFailure(RangeFailure::kTransient);
    chunk->Abort();
    return;
  }
  if (chunk->IsCancelled() || last.failure == RangeFailure::kStopped) {
    LogPrintf(kLogTrace,
              "No need to continue fetching chunk %llu (%s). Application requests were "
              "completed.",
              static_cast<unsigned long long>(chunk->id()), chunk->name().c_str());
    if (!chunk->IsCancelled() && !chunk->ErrorHandler()->HasError()) {
      // The sink refused bytes although nobody stopped the chunk: it cannot be completed.
      RecordFailure(RangeFailure::kBadAnswer);
      chunk->Abort();
    } else {
      // Stopped through its owner's flag: readers blocked in it must wake too.
      chunk->Cancel();
    }
    return;
  }
  const RangeFailure failure = last.Ok() ? RangeFailure::kBadAnswer : last.failure;
  RecordFailure(failure);
  LogPrintf(kLogTrace, "fetchChunk::failed to download chunk %llu, range=%llu:%llu",
            static_cast<unsigned long long>(chunk->id()), static_cast<unsigned long long>(offset),
            static_cast<unsigned long long>(offset + expected - 1));
  // The reader's program gets an error from this: the line names the object, the bytes asked
  // and why. A changed or removed object is the program's ordinary news, not the service's
  // fault.
  const bool ordinary = failure == RangeFailure::kStale || failure == RangeFailure::kNotFound;
  LogPrintf(ordinary ? kLogDebug : kLogError,
            "%s: the download of bytes %llu-%llu failed after %d tries: %s%s%s", label.c_str(),
            static_cast<unsigned long long>(offset),
            static_cast<unsigned long long>(offset + expected - 1), retry.attempt(),
            RangeFailureName(failure), last.message.empty() ? "" : ": ", last.message.c_str());
  chunk->Abort();
}

void RangedChunkDownloader::FetchChunkViaCaches(std::shared_ptr<Chunk> chunk, RemoteObjectInfo info,
                                                std::shared_ptr<ColdCache> cold_cache) {
  const uint64_t offset = chunk->GetOffset();
  const uint64_t length =
      offset >= info.size
          ? 0
          : (chunk->GetLength() < info.size - offset ? chunk->GetLength() : info.size - offset);
  uint64_t filled = 0;
  auto* az = chunk->GetKind() == kAZChunkKind ? static_cast<AZChunk*>(chunk.get()) : nullptr;
  if (length > 0 && chunk->ShouldContinue()) {
    std::shared_ptr<Chunk> held;
    if (cold_cache) {
      held = cold_cache->Lookup(offset / cold_cache->ChunkSize());
      if (held && !(held->IsComplete() && !held->HasFailed() && held->GetOffset() <= offset &&
                    held->GetOffset() + held->GetLength() >= offset + length))
        held.reset();
    }
    std::shared_ptr<ChunkDiskCache> disk = held ? nullptr : LookupChunkDiskCache(info);
    if (held || disk) {
      // A hit is read straight into the chunk's buffer, piece by piece, with no copy in
      // between. A piece the cache cannot give (the held chunk was let go meanwhile, the disk
      // lacks it) ends the fill; the download then fetches only the rest.
      const Chunk::FillFunction fill = [&](char* to, uint64_t at, uint64_t n) {
        const int64_t got = held ? held->read(to, offset + at, n) : disk->Read(to, offset + at, n);
        if (got != static_cast<int64_t>(n))
          return false;
        filled = at + n;
        return true;
      };
      chunk->started.store(true);
      chunk->ResetCreationTime();
      // An Azure chunk takes bytes only into the buffer its stream makes.
      if (az != nullptr)
        az->CreateStream();
      if (chunk->WriteFrom(length, fill)) {
        if (held) {
          LogPrintf(kLogTrace,
                    "[ColdCache HIT] offset=%llu length=%llu file=%s (promoted, zero-copy)",
                    static_cast<unsigned long long>(offset),
                    static_cast<unsigned long long>(length), info.path.c_str());
        } else {
          LogPrintf(
              kLogTrace, "[DiskCache HIT] offset=%llu length=%llu bytes=%llu file=%s (promoted)",
              static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length),
              static_cast<unsigned long long>(length), info.path.c_str());
        }
        chunk->SetOriginTier(held ? kTierColdCache : kTierDiskCache);
        if (!chunk->MarkComplete(length) && chunk->ShouldContinue())
          chunk->Abort();
        if (az != nullptr)
          az->NotifyCompletion();
        return;
      }
    }
  }
  LogPrintf(kLogTrace, "[CACHE MISS] Fetching from cloud offset=%llu length=%llu file=%s",
            static_cast<unsigned long long>(offset + filled),
            static_cast<unsigned long long>(length - std::min(length, filled)), info.path.c_str());
  FetchChunkFrom(chunk, info, filled);
}

}  // namespace tovi
