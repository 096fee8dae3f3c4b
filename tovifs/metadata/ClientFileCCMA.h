// The record-store handle of one path that the open-file layer and the cloud file systems
// keep while they work on a file: each file event becomes one metadata-map operation.
// Copyable; each operation sees the store's current state. Thread-safe as the map is.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tovifs/metadata/CommonCacheMetadata.h"

namespace tovi {

// Orders of POSIX times (seconds, then nanoseconds; signed).
bool TimespecLess(const PosixTime& a, const PosixTime& b);
bool TimespecEqual(const PosixTime& a, const PosixTime& b);
bool TimespecGreater(const PosixTime& a, const PosixTime& b);

namespace CommonCacheMetadataAdaptor {

class ClientFileCCMA {
 public:
  // cache may be null (a handle bound to no cache: every update does nothing); path may be
  // null (all-zero keys, empty path).
  ClientFileCCMA(CommonCacheMetadataCache* cache, const char* path);

  // Size and modification time known; a time with seconds 0 becomes now (whole
  // milliseconds). Returns the time used.
  PosixTime UpdateFile(int64_t size, PosixTime time, uint32_t options);
  // A mode or time set on the entry that an attribute record of the bucket is to keep: the
  // entry is marked so (kSpTimeKeptInAttributes) in the same change.
  void UpdateMode(int32_t mode);
  void UpdateModificationTime(PosixTime time);
  // The entry's time of change becomes now (its other times stay), marked as kept in an
  // attribute record of the bucket in the same change.
  void UpdateChangeTime();
  // Whether the entry is marked as having its attributes, with a time, kept in an attribute
  // record of the bucket (false without an entry).
  bool KeepsTimeInAttributes();
  // Marks the attributes changed without changing size, mode or times directly.
  void MarkTimesUnset();
  void UpdateIds(uint32_t, uint32_t) {}
  void UpdateETag(const std::string& etag);
  uint32_t GetMode();
  bool IsPosixEnabled(const ListingSettings& settings);
  bool IsHeld();
  HeldSize MakeAttributeCounter(uint64_t value);
  HeldSize MakeAttributeCounter2(uint64_t value);
  void ReleaseHold();
  int64_t GetHeldValue();

  const std::string& path() const { return path_; }
  const SpKey128& directoryKey() const { return dir_key_; }
  const SpKey128& fileKey() const { return file_key_; }

 private:
  void Update(int64_t size, PosixTime time, ForceChange force, int32_t mode, uint32_t options,
              uint32_t time_mark = 0);

  CommonCacheMetadataCache* cache_;  // not owned
  SpKey128 dir_key_;
  SpKey128 file_key_;
  std::string path_;
};

}  // namespace CommonCacheMetadataAdaptor

// A handle bound to `cache`.
std::shared_ptr<CommonCacheMetadataAdaptor::ClientFileCCMA> MakeClientFileCCMA(
    CommonCacheMetadataCache& cache, const std::string& path);

}  // namespace tovi
