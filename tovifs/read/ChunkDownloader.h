// What the chunk caches need of a cloud: which kind of chunk its downloads fill, and the
// download task itself. Each cloud's reader layer implements it (S3, Google Cloud Storage,
// Azure); tests drive chunks through their own implementation.
#pragma once

#include <memory>

#include "tovifs/read/ReadSettings.h"

namespace tovi {

class Chunk;
class ColdCache;

enum class CloudKind { kS3, kGS, kAZ };

// "S3Client", "GSClient" or "AZClient": the client name in the caches' log labels.
const char* CloudClientName(CloudKind kind);

// Implementations are thread-safe: downloads of many chunks run at once on pool workers.
class ChunkDownloader {
 public:
  virtual ~ChunkDownloader() = default;

  // Decides the chunk class the caches make: S3Chunk, GSChunk or AZChunk.
  virtual CloudKind Kind() const = 0;

  // The download task, run on a pool worker: fills `chunk` (S3Chunk::CreateStream,
  // AZChunk::CreateStream or Chunk::Write) with its range [GetOffset, GetOffset + GetLength) of
  // the object, after trying `cold_cache` (may be empty) and the disk cache. It is the chunk's
  // one writer; it sets `started`, calls ResetCreationTime when the transfer begins, stops
  // early once Chunk::ShouldContinue turns false, and ends with MarkComplete (all bytes) or
  // Abort (failure), which wakes every blocked reader; a chunk cancelled meanwhile may be
  // left as it is. For an AZChunk it calls AZChunk::NotifyCompletion at the end. Must not
  // throw.
  virtual void FetchChunkViaCaches(std::shared_ptr<Chunk> chunk, RemoteObjectInfo info,
                                   std::shared_ptr<ColdCache> cold_cache) = 0;
};

}  // namespace tovi
