// The outgoing change events of one bucket: kept in match-id order, released when complete (or
// after 10 s), grouped per directory and sent once per worker cycle, event by event to the
// directory's channel or, when a directory's changes keep coming, as one MULTIPLE_CHANGES to
// the bucket root's channel; a directory-changed event follows a fine-grained send.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tovifs/notify/FsEvent.h"

namespace tovi::notify {

// Where a queue's sends go. Called on the worker thread (or the test's thread) with no lock of
// the queue held.
class BucketQueueOutput {
 public:
  virtual ~BucketQueueOutput() = default;
  // Events of the directory `folder` (bucket root + path part) for its own channel.
  virtual void SendFine(const std::string& folder, const std::vector<FsEvent>& events) = 0;
  // One event (MULTIPLE_CHANGES or directory changed) for the bucket root's channel.
  virtual void SendRoot(const std::string& bucket_root, const FsEvent& event) = 0;
  // At the end of every cycle, events or none: posts held for a retry may go now.
  virtual void Idle(const std::string& /*bucket_root*/) {}
};

// The clocks a queue reads; tests give their own.
struct BucketQueueClock {
  std::function<int64_t()> steady_ns;
  std::function<int64_t()> system_us;
  static BucketQueueClock Real();
};

// Thread-safe: File and Complete from any thread; RunCycle from the worker (or, without Start,
// from one test thread).
class BucketQueue {
 public:
  struct Settings {
    int32_t batch_interval_ms = 100;
    int32_t batch_threshold = 10;
    int32_t burst_interval_ms = 500;
    int32_t coarse_delay_ticks = 1;
    static Settings FromOptions();
  };
  // Called when a stale announcement is released, with its object URI, kind and id (the
  // collector's pending table forgets it).
  using StaleHook = std::function<void(const std::string& uri, uint8_t kind, int64_t id)>;

  BucketQueue(std::string bucket_root, BucketQueueOutput* output, Settings settings,
              BucketQueueClock clock = BucketQueueClock::Real(), StaleHook stale = {});
  ~BucketQueue();  // stops the worker; what is still queued is discarded

  void Start();
  void Stop();
  bool started() const { return started_; }

  // Files one event (the hub's completion rules); returns false when it is dropped (the
  // queue is full or its worker never started).
  bool File(const std::string& path_part, const std::string& file, const FsEvent& event);
  // Withdraws the pending announcement `replacement.match_id` (a DELETED whose delete failed):
  // still queued, it goes without a word; already released, `replacement` (a CREATED|COMPLETED
  // of the name) is filed after it without an id, so that peers hear the name exists. False
  // when the replacement is dropped (the queue is full).
  bool Withdraw(const std::string& path_part, const std::string& file, const FsEvent& replacement);
  // One worker cycle: stale release, delayed directory events, batch sends.
  void RunCycle();

  const std::string& bucket_root() const { return bucket_root_; }
  size_t QueuedCount();
  // Events not yet handed to a sender: waiting for their completion, ready, taken by the cycle
  // that runs now, and directory events delayed to a later cycle.
  size_t Unsent();
  uint64_t dropped() const { return dropped_.load(); }

  static constexpr int64_t kStaleUs = 10'000'000;
  static constexpr size_t kMaxQueued = 20000;

 private:
  struct PendingEvent {
    std::string path_part;
    std::string file;
    FsEvent event;
    bool completed = false;
  };
  struct EventBatch {
    uint8_t state = 0;  // 0 idle, 1 sent, 2 burst
    std::vector<FsEvent> events;
    int64_t last_sent_ns = 0;
  };
  struct DelayedDirEvent {
    std::string path_part;
    int64_t created_us = 0;
    int32_t ticks = 0;
  };
  void DrainCompleted();      // mutex_ held
  // A queue holding its most: the event of `type` for `file` is counted as dropped and logged
  // (mutex_ held).
  bool RefusedAsFull(uint8_t type, const std::string& file);
  void ForceGraduateStale();  // mutex_ held
  void Wake(std::unique_lock<std::mutex>& lock);
  void WorkerLoop();
  void ProcessBatches(std::unordered_map<std::string, EventBatch>& taken);
  void SendRootEvent(const std::string& path_part, uint8_t type, int64_t created_us);

  const std::string bucket_root_;
  BucketQueueOutput* const output_;
  const Settings settings_;
  const BucketQueueClock clock_;
  const StaleHook stale_;

  std::mutex mutex_;  // guards wake_, pending_, ready_, queued_, in_cycle_, delayed_waiting_
  std::condition_variable cv_;
  bool wake_ = false;
  std::map<int64_t, PendingEvent> pending_;
  std::unordered_map<std::string, EventBatch> ready_;
  size_t queued_ = 0;  // events in pending_ and ready_
  size_t in_cycle_ = 0;         // events the running cycle took and has not handed out yet
  size_t delayed_waiting_ = 0;  // delayed_.size() at the end of the last cycle
  std::vector<DelayedDirEvent> delayed_;  // worker only
  std::atomic<bool> stop_{false};
  std::thread worker_;
  bool started_ = false;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace tovi::notify
