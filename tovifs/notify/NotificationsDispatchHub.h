// The process-wide switchboard of outgoing change notifications: one sender per registered
// location, one queue per bucket root, and the entry for the events of committed changes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "tovifs/notify/BucketQueue.h"
#include "tovifs/notify/FsEvent.h"

namespace tovi {

namespace notify {
class NotificationSender;
}

// Waits (bounded) until the bucket holds what a change of the object `uri` (for example
// "s3://bucket/f") announces: a file closed a moment ago may still be uploading in the
// background, a changed mode or time may still wait for the pass that writes attributes, and a
// removed name may still wait in the queue of deletes; a peer that looks on the notice must
// find the new object, or none. `type`: the event's type bits (DELETED for the old name of a
// move). Installed by the program; called on a queue's worker with no lock held.
using ChangeSettleHook = std::function<void(const std::string& uri, uint8_t type)>;
void SetChangeSettleHook(ChangeSettleHook hook);

// Thread-safe. Lock order: the hub lock, then a sender's queue lock; the hub lock and a
// bucket queue's lock are never held together, and neither is held across the network.
class NotificationsDispatchHub : public notify::BucketQueueOutput {
 public:
  // Creates the process-wide hub (a second call keeps the first) and installs the sink that
  // takes the metadata map's change events.
  static void Init();
  // The process-wide hub; null before Init and after Destroy.
  static NotificationsDispatchHub* Instance();
  // Stops the queues and frees the hub.
  static void Destroy();
  // Registers the "senders" of the notification configuration file.
  static void LoadConfig();

  ~NotificationsDispatchHub() override;

  // Sender, queue and watcher of a bucket root together; the result of the watcher's. On
  // failure `why` (when given) says what is missing.
  bool RegisterBucketRoot(const std::string& bucket_root, std::string* why = nullptr);
  // One more registration of `path`'s sender (creating it, and its bucket's queue). A sender
  // waiting for its removal is taken back with one registration.
  bool RegisterSender(const std::string& path);
  // A sender for `path` exists (made with one registration when absent, taken back with one
  // when it waits for its removal); a registered one keeps its count.
  bool EnsureSender(const std::string& path);
  // One registration less. At none the sender stays for kUnregisterDelay (events of the
  // location still go out on its own channel, a new registration takes it back), then goes;
  // the bucket root's own queue goes at once.
  void UnregisterSender(const std::string& path);
  void CreateBucketQueue(const std::string& bucket_root);

  // Files one event of the object `uri` into its bucket's queue; false when the event has no
  // bucket or no queue or sender takes it.
  bool PushNotification(const std::string& uri, const notify::FsEvent& event);
  bool PushNotification(const std::string& directory, const std::string& file,
                        const notify::FsEvent& event);
  // Withdraws the pending announcement `replacement.match_id` of the object `uri`, or files
  // `replacement` when it has left (BucketQueue::Withdraw); false as PushNotification.
  bool WithdrawNotification(const std::string& uri, const notify::FsEvent& replacement);

  size_t SenderCount();
  // The change events of this process that no notification service has taken yet: those still
  // waiting for their change to reach the bucket, queued, being sent or held for a retry. An
  // event passing from a queue to a sender may be counted twice, never not at all.
  size_t UnsentCount();
  // The registrations of `path`'s sender (0 when none, or when it waits for its removal).
  int64_t RegistrationCount(const std::string& path);

  static constexpr std::chrono::milliseconds kUnregisterDelay{5000};
  std::shared_ptr<notify::BucketQueue> QueueOf(const std::string& bucket_root);
  std::shared_ptr<notify::NotificationSender> SenderOf(const std::string& path);

  // BucketQueueOutput: look the sender up under the hub lock, post outside it.
  void SendFine(const std::string& folder, const std::vector<notify::FsEvent>& events) override;
  void SendRoot(const std::string& bucket_root, const notify::FsEvent& event) override;
  // Gives the held posts of the bucket's senders their retry when it is due.
  void Idle(const std::string& bucket_root) override;

 private:
  NotificationsDispatchHub();
  bool CreateSender(const std::string& key);  // with mutex_ held
  // Takes `key` out of pending_unregister_; whether it was there (mutex_ held).
  bool CancelRemoval(const std::string& key);
  // The removal thread: removes the senders whose delay has passed.
  void UnregisterLoop();
  // The queue of the object `uri`'s bucket, with the path part of its directory and its name;
  // null when there is none.
  std::shared_ptr<notify::BucketQueue> QueueOfObject(const std::string& uri, bool is_dir,
                                                     std::string* path_part, std::string* file);
  // The queue of the directory's bucket and the directory's path part; null without one.
  std::shared_ptr<notify::BucketQueue> QueueOfDirectory(const std::string& directory,
                                                        std::string* path_part);

  // The hub lock: guards senders_, refcounts_, pending_unregister_, queues_ and stop_.
  std::mutex mutex_;
  std::condition_variable unregister_cv_;  // wakes the removal thread (stop, a new entry)
  std::map<std::string, std::shared_ptr<notify::NotificationSender>> senders_;
  std::map<std::string, int64_t> refcounts_;
  // Senders whose count reached 0, with the time of their removal, oldest first.
  std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> pending_unregister_;
  std::unordered_map<std::string, std::shared_ptr<notify::BucketQueue>> queues_;
  bool stop_ = false;
  std::thread unregister_thread_;
};

}  // namespace tovi
