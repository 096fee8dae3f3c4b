// Posts the change events of one location (a bucket root or a directory in a bucket) to the
// notification service, one encrypted message per request. Fire-and-forget: a failed request
// is logged at WARNING and its event is not sent again.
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
  // Sends every queued event in order; true when at least one was taken.
  bool ProcessQueue();

  const std::string& tag() const { return tag_; }
  // Requests answered with a 2xx status / failed (transport error or another status).
  uint64_t sent() const { return sent_.load(); }
  uint64_t failed() const { return failed_.load(); }

  static constexpr size_t kMaxQueued = 10000;

 private:
  bool Initialise();
  void SendEvent(const FsEvent& event);

  std::string url_;
  std::string bucket_root_;
  std::string path_part_;
  std::string tag_;
  std::string channel_hash_;
  std::string seed_;
  void* curl_ = nullptr;  // owned easy handle, used by the worker only
  std::mutex queue_mutex_;  // guards queue_
  std::deque<FsEvent> queue_;
  std::mutex init_mutex_;  // guards init_done_, init_ok_
  bool init_done_ = false;
  bool init_ok_ = false;
  IvSequence ivs_;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> failed_{0};
};

}  // namespace tovi::notify
