// The chunk download over a ranged object source: fills one chunk with its range of the pinned
// object version, retrying transient failures and resuming at the first missing byte, and tells
// the open file why a download failed (a changed object reads as ESTALE, anything else as EIO).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "tovifs/read/Chunk.h"
#include "tovifs/read/ChunkDownloader.h"
#include "tovifs/read/RangedObjectSource.h"

namespace tovi {

// Makes the chunk of a cloud that a ranged download fills: an S3Chunk (blocks from the process's
// buffer pool), a GSChunk or an AZChunk (one block of the chunk's length, the Azure one made
// when its download starts).
std::shared_ptr<Chunk> MakeCloudChunk(CloudKind kind, uint64_t id, uint64_t offset, uint64_t length,
                                      std::shared_ptr<LXStreamErrorHandler> handler);

// Thread-safe: downloads of many chunks run at once.
class RangedChunkDownloader : public ChunkDownloader {
 public:
  // `attempts` per chunk for a transient failure (doubled with the extended-retry flag; -1:
  // TOVI_READ_ATTEMPTS, else 32); `initial_delay_ms` and `max_delay_ms` bound the back-off.
  // `deadline_ms` is the period within which the download of one chunk, its tries and waits
  // together, must bring at least 64 KiB (or the rest of the chunk), also one that moves a few
  // bytes at a time and so never stalls; a download that does goes on for another period
  // (doubled with the extended-retry flag; -1: TOVI_READ_DEADLINE seconds, else 120 s; 0: no
  // bound). A download past either bound fails (EIO).
  RangedChunkDownloader(std::shared_ptr<RangedObjectSource> source, CloudKind kind,
                        int32_t attempts = -1, int32_t initial_delay_ms = 10,
                        int32_t max_delay_ms = 1000, int64_t deadline_ms = -1);

  CloudKind Kind() const override { return kind_; }
  // Tries the disk cache and `cold_cache` first, then FetchChunk.
  void FetchChunkViaCaches(std::shared_ptr<Chunk> chunk, RemoteObjectInfo info,
                           std::shared_ptr<ColdCache> cold_cache) override;
  // Downloads the chunk's range from the cloud. Ends with MarkComplete, Abort, or (when the
  // chunk was stopped meanwhile) leaves it as it is. Never throws.
  void FetchChunk(const std::shared_ptr<Chunk>& chunk, const RemoteObjectInfo& info);

  // The errno for the last failed download: ESTALE once the object changed, else EIO; 0 when
  // no download failed.
  int FailureErrno() const { return failure_errno_.load(); }
  // Downloads attempted and bytes received (for tests and statistics).
  uint64_t Requests() const { return requests_.load(); }
  uint64_t BytesReceived() const { return bytes_received_.load(); }

 private:
  void RecordFailure(RangeFailure failure);
  // FetchChunk for a chunk that already holds its first `received` bytes.
  void FetchChunkFrom(const std::shared_ptr<Chunk>& chunk, const RemoteObjectInfo& info,
                      uint64_t received);
  // Hands the bytes of a chunk downloaded whole to the object's disk cache, when it has one.
  static void KeepInDiskCache(Chunk& chunk, const RemoteObjectInfo& info, uint64_t length);

  std::shared_ptr<RangedObjectSource> source_;
  const CloudKind kind_;
  const int32_t attempts_;
  const int64_t deadline_ms_;
  const int32_t initial_delay_ms_;
  const int32_t max_delay_ms_;
  std::atomic<int> failure_errno_{0};
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> bytes_received_{0};
};

}  // namespace tovi
