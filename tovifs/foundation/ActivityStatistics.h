// Counters of the data that files opened through the file-system core moved, split by where the
// file lives (local or cloud) and by how it was seen (raw bytes, the decoded virtual view, the
// compressed data beneath it), and the "Activity ..." report built from them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace tovi {

// Thread-safe: every field is atomic, so closing threads record without a lock. The counters of
// one kind are updated one after the other, so a report made during a recording may show a
// partly updated block.
class ActivityStats {
 public:
  // A kind is built from bits: 4 = in the cloud, 2 = the virtual (decoded) view, 1 = the
  // compressed data below such a view; neither 2 nor 1 = raw. 3 is never used.
  static constexpr int kKinds = 7;
  static constexpr int kLocalRaw = 0;
  static constexpr int kLocalCompressed = 1;
  static constexpr int kLocalVirtual = 2;
  static constexpr int kCloudRaw = 4;
  static constexpr int kCloudCompressed = 5;
  static constexpr int kCloudVirtual = 6;
  // File size meaning "no size".
  static constexpr uint64_t kNoSize = UINT64_MAX;
  // Byte counts and sizes above this are implausible and counted as 0.
  static constexpr uint64_t kMaxCountedBytes = uint64_t{1} << 48;

  struct Counters {
    uint64_t write_calls = 0;
    uint64_t read_calls = 0;
    uint64_t bytes_written = 0;
    uint64_t bytes_read = 0;
    uint64_t file_bytes_read = 0;  // sizes of the files read
  };

  // Sets the mode; `time` (seconds since the epoch) becomes the start time when it is not 0
  // and none is set yet.
  void Start(int mode, int64_t time);
  // Records `calls` reads of `kind` that moved `bytes` from files of `file_size`. A read with
  // no size (kNoSize) and no bytes only counts as activity. Kinds outside 0..6 only count as
  // activity.
  void AddRead(int kind, uint64_t bytes, uint64_t file_size, int64_t time, int calls);
  // Records `calls` writes of `kind` that moved `bytes`.
  void AddWrite(int kind, uint64_t bytes, int64_t time, int calls);

  // True when a report should be written: at once for a negative mode, or for a non-zero mode
  // with new activity; otherwise when the cloud traffic reached 100 calls, 10^8 bytes or 10^9
  // file bytes (a positive mode then drops to 0).
  bool ReportDue();
  bool HasNewActivity() const { return activity_count_.load() != reported_count_.load(); }
  void MarkReported() { reported_count_.store(activity_count_.load()); }

  // The report text "Activity <n> Cloud:  raw: up ..."; marks the activity reported. The number
  // is the mode when positive; otherwise 1 for a final report (the mode becomes 1), else the
  // mode decremented (-1, -2, ... for reports before any cloud access).
  std::string Format(bool final, int64_t now);

  void SetKindLabel(int kind, const char* label);
  const char* KindLabel(int kind) const;
  Counters Get(int kind) const;
  int Mode() const { return mode_.load(); }
  uint64_t ActivityCount() const { return activity_count_.load(); }
  int64_t StartTime() const { return start_time_.load(); }
  int64_t LastReportTime() const { return last_report_time_.load(); }
  int64_t LastActivityTime() const { return last_activity_time_.load(); }

 private:
  struct Block {
    std::atomic<uint64_t> write_calls{0};
    std::atomic<uint64_t> read_calls{0};
    std::atomic<uint64_t> bytes_written{0};
    std::atomic<uint64_t> bytes_read{0};
    std::atomic<uint64_t> file_bytes_read{0};
  };

  std::atomic<int> mode_{0};
  std::atomic<uint64_t> activity_count_{0};
  std::atomic<uint64_t> reported_count_{0};
  std::atomic<int64_t> start_time_{0};
  std::atomic<int64_t> last_report_time_{0};
  std::atomic<int64_t> last_activity_time_{0};
  std::atomic<const char*> labels_[kKinds] = {};
  Block blocks_[kKinds];
};

}  // namespace tovi
