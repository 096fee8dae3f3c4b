// The record one paste shares between its coordinating thread, the workers of its pool and its
// progress display: counters, the item last started, the run state with its waits, the
// admission limit on bytes in flight, the conflict answer that holds for the rest of the job,
// and the failures to report at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tovi::shellext {

enum class JobState : int32_t { Running = 0, Paused = 1, CancelRequested = 2, Cancelled = 3 };

// Thread-safe. Every wait is bounded to 100 ms before the state is read again, and as a whole
// by the stall limit: a wait that outlasts it (counted in time the program ran, see
// RunningTime) records why in words, asks for a cancel and returns.
class Metrics {
 public:
  // Items at or above this total in flight wait for admission.
  static constexpr uint64_t kInFlightLimit = uint64_t{2} << 30;
  // How long the paste may go without any of its counters moving, or stay paused while the
  // program runs, before it stops with a failure that says so.
  static constexpr std::chrono::seconds kDefaultStallLimit{600};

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

  // Returns while the state is not Paused. A pause that holds for the stall limit of running
  // time (no stop of the process came, or no continue was heard) records "The paste stayed
  // paused ..." as a failure, asks for a cancel and returns.
  void WaitWhilePaused();
  // Waits (polling every 100 ms) while 2 GiB or more are in flight and no cancel is asked,
  // then admits `size` bytes. Items that hold the room for the stall limit of running time
  // without a release are named in a failure, a cancel is asked and `size` is admitted.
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

  // The bound of every wait of the paste (kDefaultStallLimit unless set before the paste).
  void SetStallLimit(std::chrono::milliseconds limit);
  std::chrono::milliseconds StallLimit();
  // A sum of the counters that only grow while the paste moves (items found, done, failed;
  // bytes done): equal readings a while apart mean nothing moved meanwhile.
  uint64_t Progress();
  // Records the stall of the paste once ("No progress for N s ..." with `what` and the item
  // last started), asks for a cancel; true for the first call of a paste.
  bool ReportStall(const std::string& what);
  // True once a wait of this paste outlasted its bound: some call may still be at work on a
  // volume that does not answer.
  bool Stalled() const { return stalled_.load(); }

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
  std::atomic<int64_t> stallLimitMs_{
      std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultStallLimit).count()};
  std::atomic<bool> stalled_{false};
  std::atomic<uint64_t> inFlightReleases_{0};  // releases so far: an admission wait's progress
};

// The time a waiting thread spent running, for the bound of its wait: each call adds the time
// since the previous one, but no more than kLongestStep. A longer gap means the process was
// stopped (SIGSTOP, Ctrl-Z) or not scheduled, and a bound that ran on through a stop would end
// a paste that the user only held. Not thread-safe: one per waiting thread.
class RunningTime {
 public:
  static constexpr std::chrono::milliseconds kLongestStep{1000};

  RunningTime();
  // Adds the step since the last call (or the start) and returns the total.
  std::chrono::milliseconds Step();
  // Starts again from zero.
  void Restart();

 private:
  std::chrono::steady_clock::time_point last_;
  std::chrono::milliseconds total_{0};
};

// Tells a waiter when the paste has stopped moving: Stalled() turns true once Progress() has
// not changed for the stall limit of running time. Not thread-safe: one per waiting thread.
class StallClock {
 public:
  explicit StallClock(Metrics& metrics);
  bool Stalled();

 private:
  Metrics& metrics_;
  uint64_t progress_;
  RunningTime still_;
};

}  // namespace tovi::shellext
