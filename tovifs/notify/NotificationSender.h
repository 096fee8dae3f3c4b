// Posts the change events of one location (a bucket root or a directory in a bucket) to the
// notification service, one encrypted message per request. A post the service may take later
// (no connection, a time-out, a 5xx or 429 answer) keeps its event and those after it: they
// are tried again after a growing pause (RetryHeld), in order, so that a relay that was away
// hears what changed meanwhile. A post refused otherwise (a 4xx answer) is counted and dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "tovifs/notify/FsEvent.h"
#include "tovifs/notify/MessageFormat.h"

namespace tovi::notify {

// Thread-safe: Push from any thread; ProcessQueue from one worker at a time (it initialises
// the sender on first use, which may read or create the bucket's sync object, and posts;
// callers hold no lock across it).
class NotificationSender {
 public:
  // `location`: a normalised cloud URI. Throws std::runtime_error "Incorrect path supplied: "
  // for a location without a bucket (within this library only; the hub catches it).
  explicit NotificationSender(const std::string& location);
  ~NotificationSender();
  NotificationSender(const NotificationSender&) = delete;
  NotificationSender& operator=(const NotificationSender&) = delete;

  // Queues a copy. At most kMaxQueued wait; beyond that the event is dropped with a WARNING.
  bool Push(const FsEvent& event);
  // Sends every queued event in order; true when at least one was taken. While earlier events
  // are held for a retry that is not due, new ones wait behind them.
  bool ProcessQueue();
  // Tries the held events again when their pause has passed; true when it tried.
  bool RetryHeld();
  // Events waiting for a retry.
  size_t HeldCount();
  // Events not yet taken by the service: queued, held for a retry, or on their way.
  size_t Unsent();

  const std::string& tag() const { return tag_; }
  // Requests answered with a 2xx status / failed (transport error or another status).
  uint64_t sent() const { return sent_.load(); }
  uint64_t failed() const { return failed_.load(); }

  static constexpr size_t kMaxQueued = 10000;
  static constexpr int64_t kFirstRetryMs = 500;
  static constexpr int64_t kMaxRetryMs = 8000;

 private:
  enum class Outcome { kSent, kRetry, kDropped };
  bool Initialise();
  Outcome SendEvent(FsEvent& event);

  std::string url_;
  std::string bucket_root_;
  std::string path_part_;
  std::string tag_;
  std::string channel_hash_;
  std::string seed_;
  void* curl_ = nullptr;  // owned easy handle, used by the worker only
  std::mutex queue_mutex_;  // guards queue_, retry_at_ns_, retry_ms_, held_, in_flight_
  std::deque<FsEvent> queue_;
  bool in_flight_ = false;     // ProcessQueue took queue_'s front and has no outcome yet
  bool held_ = false;          // queue_'s front waits for a retry
  int64_t retry_at_ns_ = 0;    // steady clock: when the held events may be tried again
  int64_t retry_ms_ = 0;       // the pause after the last failed try
  std::mutex init_mutex_;  // guards init_done_, init_ok_, init_retry_
  bool init_done_ = false;
  bool init_ok_ = false;
  bool init_retry_ = false;  // the last initialisation failed for a reason that may pass
  IvSequence ivs_;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> failed_{0};
};

}  // namespace tovi::notify
