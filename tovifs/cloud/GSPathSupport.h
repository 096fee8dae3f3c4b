// Small helpers of the cloud file systems, written for the Google back end and free of any
// provider: errno keeping, cloud-path texts and the stat record of a cached entry.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

#include "common/SharePersist/TransportRecord.h"
#include "tovifs/clientfs/ClientFS.h"
#include "tovifs/foundation/CLOUDURI.h"

namespace tovi {

// Puts errno back to its value at construction (the path operations keep errno on success).
class SavedErrno {
 public:
  SavedErrno() : saved_(errno) {}
  void Restore() const { errno = saved_; }

 private:
  int saved_;
};

// `text` with exactly one trailing '/' (an empty text stays empty).
std::string CloudDirText(std::string text);
// `text` without trailing '/'.
std::string CloudFileText(std::string text);
// The parent directory of a cloud path with a trailing '/' ("gs://b/a/c" gives "gs://b/a/");
// the bucket root gives itself.
std::string CloudParentDir(const std::string& cloud);
// True when the location names a bucket itself (no key).
bool IsBucketLocation(const CLOUDURI& location);
// Fills `st` from a cached record: type and mode, size, owner, times (the record's stat block
// when it has one, else its listing time), device `device`, one link.
void FillStatFromRecord(const CloudList::TransportRecord& record, uint32_t device, PosixStat& st);

}  // namespace tovi
