// Path texts the front end derives: the bucket root of a cloud path, the volume path of a
// POSIX or cloud path, the detector of fast directory scans, and the timing record of
// directory reading.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <utility>

namespace tovi::frontend {

// Cuts a cloud path ("s3://", "gs://", "az://") into its bucket root and the path inside the
// bucket ("/" when nothing follows). A path without one of these schemes at its start gives
// two empty texts.
std::pair<std::string, std::string> SplitBucketRoot(const std::string& path);

// The path of `path` relative to a volume whose root in POSIX form is `root` ("/" separated):
// a cloud URI becomes its "/tovi/<scheme>/..." form, the root is removed when a "/" follows
// it, one trailing "/" goes, and the result begins with "/". Separators stay "/".
std::string VolumeRelativePath(const std::string& path, const std::string& root);

// Notices a media application that lists many directories within a short time. Thread-safe.
class DirectoryScanDetector {
 public:
  static constexpr int64_t kWindowNs = 2501000000ll;
  // Records a listing of `path` at `now_ns` by a process whose image is `image_name`. Returns
  // the directory to prefetch, or empty. Only images whose path contains "Resolve" count.
  std::string Detect(const std::string& image_name, const std::string& path, int64_t now_ns);

 private:
  std::mutex mutex_;  // guards history_
  std::list<std::pair<std::string, int64_t>> history_;
};

// Timing of one callback for diagnostics: calls, time spent inside and time between calls, in
// milliseconds of a monotonic clock, reported and started afresh at the end of a listing and
// every 500th call. Thread-safe.
class ReadDirectoryStats {
 public:
  static constexpr uint64_t kReportEvery = 500;
  explicit ReadDirectoryStats(std::string name) : name_(std::move(name)) {}
  // A call begins at `now_ms`: one more call, the time since the last stamp counts as between.
  // Returns the number of calls so far.
  uint64_t Enter(int64_t now_ms);
  // The call ends at `now_ms`: the time since the last stamp counts as inside.
  void Leave(int64_t now_ms);
  // "Accumulated <calls> calls to <name> time <inside> ms interval <between> ms ", then the
  // record starts afresh at `now_ms` (one call, no time).
  std::string ReportAndReset(int64_t now_ms);

 private:
  const std::string name_;
  std::mutex mutex_;  // guards the numbers below
  uint64_t calls_ = 0;
  int64_t inside_ms_ = 0;
  int64_t between_ms_ = 0;
  int64_t last_ms_ = 0;  // 0: none
};

}  // namespace tovi::frontend
