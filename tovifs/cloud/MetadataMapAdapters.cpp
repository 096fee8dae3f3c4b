#include "tovifs/cloud/MetadataMapAdapters.h"

#include <algorithm>

namespace tovi {

int32_t MetadataMapPosixModeStore::GetPosixModeForBucket(const std::string& bucket_uri,
                                                         int64_t window_ms) {
  return map_.GetPosixModeForBucket(bucket_uri, static_cast<uint64_t>(std::max<int64_t>(window_ms, 0)));
}

bool MetadataMapPosixModeStore::SetPosixModeForBucket(const std::string& bucket_uri, int32_t mode,
                                                      bool answered) {
  // A mode the bucket did not give goes only into the record of a bucket root the store has
  // met (a look-up or listing of it): a record made for the mode alone answers look-ups of the
  // root, and a bucket that does not exist, whose tags say nothing either, would then look
  // present until the record expires.
  if (!answered && map_.TryOpenAndRetrieveRecord(bucket_uri).record == nullptr) {
    return false;
  }
  map_.SetPosixModeForBucket(bucket_uri, mode);
  return true;
}

void MetadataMapDeleteMarks::MarkForDeletion(const std::string& path, bool delete_requested,
                                             bool mark_deleted) {
  map_.SetNeedsDeleteSynchronization(path, map_.NewTransID(), delete_requested, mark_deleted);
}

void MetadataMapDeleteMarks::DeleteFailed(const std::string& path) {
  map_.SetDeleteSynchronizationFailed(path, map_.NewTransID());
}

}  // namespace tovi
