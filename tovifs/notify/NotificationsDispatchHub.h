// The process-wide hub that posts local changes, one queue per bucket, to the notification
// service. For now it is the process-wide object with its configuration step; the bucket queues
// and senders come with the notification client.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/SharePersist/ScCollectNotification.h"

namespace tovi {

// Init, LoadConfig and Destroy are meant for start-up and exit, on one thread; Instance may be
// called from any thread between them.
class NotificationsDispatchHub {
 public:
  // Creates the process-wide hub (a second call keeps the first one).
  static void Init();
  // The process-wide hub; null before Init and after Destroy.
  static NotificationsDispatchHub* Instance();
  // Frees the hub when it exists; clears the pointer.
  static void Destroy();
  // Reads the notification configuration and sets up the hub's senders. Errors are logged, not
  // returned.
  static void LoadConfig();

  uint64_t SenderCount() const { return senders_; }
  // Takes one local change event for its bucket's queue. Until the senders exist the hub only
  // counts what it was given. Thread-safe.
  bool Push(const ChangeEvent& event);
  uint64_t PushedCount() const { return pushed_.load(); }

 private:
  NotificationsDispatchHub() = default;

  uint64_t senders_ = 0;
  std::atomic<uint64_t> pushed_{0};
};

}  // namespace tovi
