// The record one paste shares between its coordinating thread, the workers of its pool and its
// progress display: counters, the item last started, the run state with its waits, the
// admission limit on bytes in flight, the conflict answer that holds for the rest of the job,
// and the failures to report at the end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tovi::shellext {

enum class JobState : int32_t { Running = 0, Paused = 1, CancelRequested = 2, Cancelled = 3 };

// Thread-safe. Every wait is bounded to 100 ms before the state is read again.
class Metrics {
 public:
  // Items at or above this total in flight wait for admission.
  static constexpr uint64_t kInFlightLimit = uint64_t{2} << 30;

  Metrics();

  // Counters: every write is atomic; readers accept totals a moment apart.
  std::atomic<uint64_t> itemsFound{0};
  std::atomic<uint64_t> bytesFound{0};
  std::atomic<uint64_t> itemsDone{0};
  std::atomic<uint64_t> bytesDone{0};
  std::atomic<uint64_t> inFlightBytes{0};
  std::atomic<uint64_t> inFlightItems{0};
  // Beyond the window's counters: what the final summary reports.
  std::atomic<uint64_t> itemsFailed{0};
  std::atomic<uint64_t> itemsSkipped{0};
  std::atomic<uint64_t> bytesSkipped{0};  // counted in bytesDone too, so progress ends at 100 %
  std::atomic<uint64_t> serverSideCopies{0};
  std::atomic<uint64_t> bytesCopiedLocally{0};

  // Resets counters, times, the current item and the failures at the start of a paste; the
  // state stays.
  void Reset();

  // Returns while the state is not Paused.
  void WaitWhilePaused();
  // Waits (polling every 100 ms) while 2 GiB or more are in flight and no cancel is asked,
  // then admits `size` bytes.
  void AcquireInFlight(uint64_t size);
  void ReleaseInFlight(uint64_t size);
  // True when a cancel was asked or done; turns a request into Cancelled.
  bool CheckCancelled();
  bool IsPaused();
  void RequestCancel();
  void Pause();
  void Resume();
  JobState State();
  // Adds one to itemsDone unless the job is cancelled (under the state lock, so that no item
  // counts after the cancel took effect).
  void CountItemDone();

  void SetCurrentItem(const std::string& path);
  std::string CurrentItem();
  // Whole seconds the job has been running (pauses left out).
  uint64_t ActiveSeconds();

  // Records one failed item: "prefix path\nreason" (reason empty: none); counts it.
  void AddFailure(const std::string& prefix, const std::string& path, int error);
  std::vector<std::string> Failures();

  // Serialises the name-conflict check of the job's items.
  std::mutex conflictLock;

 private:
  static int64_t NowNanos();

  std::mutex stateLock_;  // guards state_ changes, the active times and the waits
  std::condition_variable stateChanged_;
  std::atomic<int32_t> state_{static_cast<int32_t>(JobState::Running)};
  int64_t activeSince_ = 0;
  uint64_t activeSeconds_ = 0;
  std::mutex currentItemLock_;  // guards currentItem_
  std::string currentItem_;
  std::mutex failuresLock_;  // guards failures_
  std::vector<std::string> failures_;
};

}  // namespace tovi::shellext
