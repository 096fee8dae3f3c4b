#include "tovifs/cloud/MetadataMapAdapters.h"

#include <algorithm>

namespace tovi {

int32_t MetadataMapPosixModeStore::GetPosixModeForBucket(const std::string& bucket_uri,
                                                         int64_t window_ms) {
  return map_.GetPosixModeForBucket(bucket_uri, static_cast<uint64_t>(std::max<int64_t>(window_ms, 0)));
}

void MetadataMapPosixModeStore::SetPosixModeForBucket(const std::string& bucket_uri, int32_t mode) {
  map_.SetPosixModeForBucket(bucket_uri, mode);
}

void MetadataMapDeleteMarks::MarkForDeletion(const std::string& path, bool delete_requested,
                                             bool mark_deleted) {
  map_.SetNeedsDeleteSynchronization(path, map_.NewTransID(), delete_requested, mark_deleted);
}

void MetadataMapDeleteMarks::DeleteFailed(const std::string& path) {
  map_.SetDeleteSynchronizationFailed(path, map_.NewTransID());
}

}  // namespace tovi
