// The tracker of long-running background operations (uploads) that the cloud back ends report,
// so that a client of the volume can ask whether a file is still being uploaded.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tovifs/winfsp/SlowOpReport.h"

namespace tovi::frontend {

// One tracked path.
struct SlowOpEntry {
  std::string path;
  int32_t count = 0;
  int32_t largest_kind = 0;
  uint64_t largest_size = 0;
};

// Thread-safe: back-end upload threads report and end operations concurrently.
class SlowOperations : public CallbackSlowOpReportIF {
 public:
  static constexpr uint64_t kTrackedSize = 1048576;

  // Start of one operation on `path` of `kind` moving `bytes`. Returns the number of tracked
  // paths plus the path's count minus 1.
  int64_t ReportSlowOp(const std::string& path, int kind, uint64_t bytes) override;
  // End of one operation on `path`. Returns minus the number of paths for an unknown path,
  // else the number of paths plus the path's remaining count minus 1 (paths left when the
  // path was removed).
  int64_t EndSlowOp(const std::string& path) override;
  // "uploading <path>", plus " <MiB> mb" above 1 MiB.
  std::string DescribeSlowOps(const SlowOpEntry& entry) const;

  // The entry for the busy-state answer: the tracked one (first path above 1 MiB), else the
  // first path; none when nothing is in flight.
  std::optional<SlowOpEntry> BusyEntry() const;
  // The entry of `path`, if tracked.
  std::optional<SlowOpEntry> Find(const std::string& path) const;

 private:
  struct Counts {
    int32_t count = 0;
    int32_t largest_kind = 0;
    uint64_t largest_size = 0;
  };
  static SlowOpEntry ToEntry(const std::map<std::string, Counts>::const_iterator& it);

  mutable std::mutex mutex_;  // guards paths_ and tracked_
  std::map<std::string, Counts> paths_;
  std::optional<std::string> tracked_;
};

// The process-wide tracker.
SlowOperations& GlobalSlowOperations();

}  // namespace tovi::frontend
