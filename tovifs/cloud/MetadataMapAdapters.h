// The record store's metadata map in the roles the framework asks of it: where bucket POSIX
// modes persist (PosixModeStore) and where the delete-requested marks of the deleted-objects
// queue live. Back ends hand these to their client manager and use them in their DeleteBackEnd.
#pragma once

#include <string>

#include "common/SharePersist/CommonCacheMetadataMap.h"
#include "tovifs/cloud/CloudClientManager.h"

namespace tovi {

// Thread-safe as the map is. The map must outlive the adapter. A mode the bucket did not give
// itself is stored only for a bucket root the map holds a record of.
class MetadataMapPosixModeStore : public PosixModeStore {
 public:
  explicit MetadataMapPosixModeStore(CommonCacheMetadataMap& map) : map_(map) {}
  int32_t GetPosixModeForBucket(const std::string& bucket_uri, int64_t window_ms) override;
  bool SetPosixModeForBucket(const std::string& bucket_uri, int32_t mode, bool answered) override;

 private:
  CommonCacheMetadataMap& map_;
};

// The delete-requested marks of record paths. Thread-safe as the map is.
class MetadataMapDeleteMarks {
 public:
  explicit MetadataMapDeleteMarks(CommonCacheMetadataMap& map) : map_(map) {}
  // The mark of a live process (a stale one is removed by the map).
  bool IsMarkedForDeletion(const std::string& path) { return map_.CheckDeleteRequested(path); }
  // Sets or clears the mark with a new transaction id. A path without record has no mark.
  void MarkForDeletion(const std::string& path, bool delete_requested, bool mark_deleted);
  // The delete of a marked path failed: the mark goes, the path shows again and is announced
  // as existing (CommonCacheMetadataMap::SetDeleteSynchronizationFailed).
  void DeleteFailed(const std::string& path);

 private:
  CommonCacheMetadataMap& map_;
};

}  // namespace tovi
