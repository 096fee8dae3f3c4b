// Settings of the read path read from the environment, the object record every reader and
// cache is given, and the disk-cache hook through which the caches reach a file's local copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tovifs/foundation/CLOUDURI.h"

namespace tovi {

// The unsigned number in environment variable `name`, parsed like strtoull in base 10: `unset`
// when the variable is missing, `not_a_number` when it has no leading digits, `too_large` when
// it does not fit 64 bits. Callers clamp the result. Thread-safe.
uint64_t ReadUnsignedSetting(const char* name, uint64_t unset, uint64_t not_a_number,
                             uint64_t too_large);
// The same for a signed 32-bit number (`too_large` for values outside 32 bits).
int32_t ReadSignedSetting(const char* name, int32_t unset, int32_t not_a_number, int32_t too_large);

// The decimal text of `number` (no sign, separators or leading zeros): the bounds of ranges.
std::string NumberToString(uint64_t number);
// The function that `signature` (a __PRETTY_FUNCTION__ text) names, with its qualifiers: from
// just after the last blank before the whole identifier `name` to the end of `name` (of
// "uint64_t IntervalCache<S3Client>::Fill(uint64_t)" and "Fill": "IntervalCache<S3Client>::Fill").
// `name` itself when the signature does not hold it that way. Callers keep the result (it is the
// prefix of their log lines).
std::string ExtractFunctionName(const std::string& signature, const std::string& name);

// The chunk size the caches index by: the reader strategy selector's download chunk size, or
// 8 MiB before the selector exists.
uint64_t ReadPathChunkSize();

// What the answers of one open file's ranged reads showed of its version: the first one's
// Last-Modified, which every later answer must repeat (a server that ignores If-Match and sends
// no tag still dates another version differently). Thread-safe.
class RangeVersionSeen {
 public:
  // True when `last_modified` is the first one seen, or equals it; *first receives the first.
  bool Same(const std::string& last_modified, std::string* first) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (last_modified_.empty()) {
      last_modified_ = last_modified;
    }
    *first = last_modified_;
    return last_modified_ == last_modified;
  }

 private:
  std::mutex mutex_;  // guards last_modified_
  std::string last_modified_;
};

// One remote object as the readers, caches and downloads see it. A plain value type.
struct RemoteObjectInfo {
  CLOUDURI uri;
  uint64_t size = 0;
  uint32_t flags = 0;  // bit 0x40: the download retries longer
  uint64_t tail_offset = 0;
  std::string path;  // names the object in messages and keys its cold cache
  // The version seen at open: ranged downloads are pinned to it (If-Match), so one open file
  // never mixes the bytes of two versions. Empty: not pinned.
  std::string etag;
  // The Last-Modified the first answer of this open's reads showed (shared by the copies of
  // the record); null: not checked.
  std::shared_ptr<class RangeVersionSeen> seen;

  static constexpr uint32_t kExtendedRetry = 0x40;
};

// A file's local cache copy as the chunk caches use it. Implementations are thread-safe.
class ChunkDiskCache {
 public:
  virtual ~ChunkDiskCache() = default;
  // Copies cached bytes; the full length only when the whole range is cached, 0 when none is.
  virtual int64_t Read(void* buffer, uint64_t offset, uint64_t length) = 0;
  // Stores bytes at an object offset; false when refused.
  virtual bool Insert(const void* data, uint64_t offset, uint64_t length, bool dirty) = 0;
};

// Finds (or makes) the live local cache of an object; empty when there is none.
using ChunkDiskCacheLookup =
    std::function<std::shared_ptr<ChunkDiskCache>(const RemoteObjectInfo& info)>;

// Installs the lookup the caches use (the disk cache installs it at start-up; an empty function
// removes it). Thread-safe.
void SetChunkDiskCacheLookup(ChunkDiskCacheLookup lookup);
// The object's local cache through the installed lookup; empty without one. Thread-safe.
std::shared_ptr<ChunkDiskCache> LookupChunkDiskCache(const RemoteObjectInfo& info);

// Tells the disk cache that a reader of an object is done with it (the streamer of an open
// file ends): its instance need not stay open for that reader, and ends once nobody holds it.
// The hook answers whether the object had a live instance. An empty function removes the hook.
// Thread-safe.
using ChunkDiskCacheRelease = std::function<bool(const RemoteObjectInfo& info)>;
void SetChunkDiskCacheRelease(ChunkDiskCacheRelease release);
// False when no hook is installed or the object had no live instance.
bool ReleaseChunkDiskCache(const RemoteObjectInfo& info);

}  // namespace tovi
