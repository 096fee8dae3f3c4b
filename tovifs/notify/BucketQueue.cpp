// The per-bucket queue of outgoing change events.
#include "tovifs/notify/BucketQueue.h"

#include <chrono>

#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi::notify {

// The two clocks do different jobs. ProcessBatches measures burst intervals on the steady one,
// which clock changes do not move. Event creation times are compared with, or filled from, the
// system one.
BucketQueueClock BucketQueueClock::Real() {
  return BucketQueueClock{
      [] {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
      },
      [] {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
      }};
}

BucketQueue::Settings BucketQueue::Settings::FromOptions() {
  Settings s;
  s.batch_interval_ms = GetNotificationBatchInterval();
  s.batch_threshold = GetNotificationBatchThreshold();
  s.burst_interval_ms = GetNotificationBurstInterval();
  s.coarse_delay_ticks = GetNotificationCoarseDelayTicks();
  return s;
}

// The worker calls output without a null check, so it must be set and stay valid until Stop() has
// joined the worker. The stale hook may be empty.
BucketQueue::BucketQueue(std::string bucket_root, BucketQueueOutput* output, Settings settings,
                         BucketQueueClock clock, StaleHook stale)
    : bucket_root_(std::move(bucket_root)),
      output_(output),
      settings_(settings),
      clock_(std::move(clock)),
      stale_(std::move(stale)) {}

// Joining here is required: destroying a std::thread that is still joinable ends the process.
BucketQueue::~BucketQueue() { Stop(); }

void BucketQueue::Start() {
  if (started_) {
    return;
  }
  stop_.store(false);
  started_ = true;
  worker_ = std::thread([this] { WorkerLoop(); });
  LogPrintf(kLogDev, "[BucketQueue] Started worker for '%s'", bucket_root_.c_str());
}

void BucketQueue::Stop() {
  if (worker_.joinable()) {
    {
      // The flags change under the mutex so that the worker cannot test them, miss the change and
      // then sleep through the notification.
      std::lock_guard<std::mutex> lock(mutex_);
      stop_.store(true);
      wake_ = true;
    }
    cv_.notify_one();
    worker_.join();
    LogPrintf(kLogDev, "[BucketQueue] Stopped worker for '%s'", bucket_root_.c_str());
  }
}

size_t BucketQueue::QueuedCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queued_;
}

// Covers three places: events in pending_ and ready_ (queued_), those a running cycle has taken
// out (in_cycle_), and directory events still counting down (delayed_waiting_).
size_t BucketQueue::Unsent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queued_ + in_cycle_ + delayed_waiting_;
}

// Releases the caller's lock before notifying, so the woken worker need not wait for it. The
// caller must not touch guarded state afterwards.
void BucketQueue::Wake(std::unique_lock<std::mutex>& lock) {
  wake_ = true;
  lock.unlock();
  cv_.notify_one();
}

// Announcements wait in pending_ until their completion arrives, and metadata events go straight
// through. False means the queue was full and the event was dropped; true can also mean that there
// was nothing to send.
bool BucketQueue::File(const std::string& path_part, const std::string& file,
                       const FsEvent& event) {
  const int64_t id = event.match_id;
  const uint8_t kind = event.event_ == FsEvent::MULTIPLE_CHANGES ? 0 : event.event_ & 0x3F;
  const uint8_t announce_bits = event.event_ & 0x23;
  std::unique_lock<std::mutex> lock(mutex_);
  if (event.event_ & FsEvent::COMPLETED) {
    if (kind != 0 && announce_bits == 0) {
      LogPrintf(kLogWarning,
                "[NotificationsDispatchHub] Unexpected COMPLETED for metadata event id=%lld "
                "type=0x%02x '%s'",
                static_cast<long long>(id), kind, file.c_str());
    }
    // Looked up before the capacity check: completing a held event adds nothing to queued_, so it
    // succeeds even when the queue is full. The event sent later is the stored announcement, not
    // this completion.
    auto it = pending_.find(id);
    if (it != pending_.end()) {
      it->second.completed = true;
      LogPrintf(kLogDev, "[NotificationsDispatchHub] Marked completed id=%lld for '%s'",
                static_cast<long long>(id), file.c_str());
      DrainCompleted();
      Wake(lock);
      return true;
    }
    // With no pending entry, a completion is sent by itself if it has an id and a nonzero kind, or
    // if it has id 0 and CREATED is all that is left of its announce bits. It goes directly to
    // ready_ and does not wait behind pending events.
    const bool direct = (id != 0 && kind != 0) || (id == 0 && announce_bits == FsEvent::CREATED);
    if (!direct) {
      return true;  // a completion whose announcement is unknown: nothing to say
    }
    if (RefusedAsFull(event.event_, file)) {
      return false;
    }
    ready_[path_part].events.push_back(event);
    ++queued_;
    if (id != 0) {
      LogPrintf(kLogDev, "[NotificationsDispatchHub] Direct-graduated COMPLETED event for '%s'",
                file.c_str());
    } else {
      LogPrintf(kLogDev,
                "[NotificationsDispatchHub] Direct-graduated S3-completion CREATED_COMPLETED "
                "for '%s'",
                file.c_str());
    }
    Wake(lock);
    return true;
  }
  if (RefusedAsFull(event.event_, file)) {
    return false;
  }
  // A repeated id replaces the stored event and clears its completed mark. queued_ counts entries,
  // so it grows only on a real insertion.
  auto [it, inserted] = pending_.insert_or_assign(id, PendingEvent{path_part, file, event, false});
  if (inserted) {
    ++queued_;
  }
  LogPrintf(kLogDev, "[NotificationsDispatchHub] Pending event id=%lld for '%s/%s'",
            static_cast<long long>(id), path_part.c_str(), file.c_str());
  // No completion is awaited for these. Kind 0x04, for example, shares no bit with 0x23 and is
  // completed at once, while kind 0x02 does and waits. An event left waiting does not wake the
  // worker, since nothing new can be sent.
  if (kind != 0 && announce_bits == 0) {
    it->second.completed = true;
    LogPrintf(kLogDev, "[NotificationsDispatchHub] Auto-completed metadata event id=%lld type=0x%02x",
              static_cast<long long>(id), kind);
    DrainCompleted();
    Wake(lock);
  }
  return true;
}

// If the event is still pending, it and the replacement cancel out and neither is sent. Otherwise
// the replacement is queued as an event of its own. False is returned only when that is refused
// because the queue is full.
bool BucketQueue::Withdraw(const std::string& path_part, const std::string& file,
                           const FsEvent& replacement) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = pending_.find(replacement.match_id);
  if (it != pending_.end()) {
    LogPrintf(kLogDev, "[BucketQueue] Withdrew pending event id=%lld for '%s/%s'",
              static_cast<long long>(it->first), path_part.c_str(), file.c_str());
    pending_.erase(it);
    --queued_;
    // The events it held back may leave now.
    DrainCompleted();
    Wake(lock);
    return true;
  }
  if (RefusedAsFull(replacement.event_, file)) {
    return false;
  }
  // Released already (as stale): it is in ready_ or sent, and the replacement follows it.
  FsEvent event = replacement;
  // The output sees the replacement under id 0, not under the id of the event that already left.
  event.match_id = 0;
  ready_[path_part].events.push_back(std::move(event));
  ++queued_;
  LogPrintf(kLogDev,
            "[BucketQueue] Pending event id=%lld for '%s/%s' had left; filed its "
            "replacement type=0x%02x",
            static_cast<long long>(replacement.match_id), path_part.c_str(), file.c_str(),
            replacement.event_);
  Wake(lock);
  return true;
}

// Call with mutex_ held. The limit is tested only when something is filed; RunCycle puts held
// batches back without it, so queued_ can rise above kMaxQueued.
bool BucketQueue::RefusedAsFull(uint8_t type, const std::string& file) {
  if (queued_ < kMaxQueued) {
    return false;
  }
  dropped_.fetch_add(1);
  LogPrintf(kLogWarning, "[BucketQueue] '%s' holds %zu events, dropped type=0x%02x '%s'",
            bucket_root_.c_str(), queued_, type, file.c_str());
  return true;
}

// Releases from the front only, which keeps the order of pending_: a completed entry behind an
// open one stays until the front entry is completed, withdrawn or stale. queued_ does not change,
// because ready_ is counted too. Call with mutex_ held.
void BucketQueue::DrainCompleted() {
  while (!pending_.empty() && pending_.begin()->second.completed) {
    auto node = pending_.extract(pending_.begin());
    PendingEvent& p = node.mapped();
    LogPrintf(kLogDev, "[BucketQueue] Drained completed event id=%lld for '%s/%s'",
              static_cast<long long>(node.key()), p.path_part.c_str(), p.file.c_str());
    ready_[p.path_part].events.push_back(std::move(p.event));
  }
}

// Keeps an announcement whose completion does not come from blocking the queue forever. Only the
// front entry's age is tested, and each release is followed by another drain because completed
// entries may have been waiting behind it.
void BucketQueue::ForceGraduateStale() {
  DrainCompleted();
  const int64_t now = clock_.system_us();
  while (!pending_.empty() &&
         now - pending_.begin()->second.event.event_created_timestamp_ > kStaleUs) {
    auto node = pending_.extract(pending_.begin());
    PendingEvent& p = node.mapped();
    LogPrintf(kLogDev, "[BucketQueue] Force-graduating stale event for '%s/%s'",
              p.path_part.c_str(), p.file.c_str());
    if (stale_) {
      std::string uri = bucket_root_ + (p.path_part == "/" ? "" : p.path_part) + "/" + p.file;
      stale_(uri, static_cast<uint8_t>(p.event.event_ & ~(FsEvent::COMPLETED | FsEvent::IS_DIR)),
             node.key());
    }
    ready_[p.path_part].events.push_back(std::move(p.event));
    DrainCompleted();
  }
}

void BucketQueue::SendRootEvent(const std::string& path_part, uint8_t type, int64_t created_us) {
  FsEvent e;
  e.event_ = type;
  e.arg1_ = path_part;
  e.filesize_ = -1;
  // A creation time of 0 means "now"; the MULTIPLE_CHANGES callers pass it because their event
  // stands for many.
  e.event_created_timestamp_ = created_us != 0 ? created_us : clock_.system_us();
  if (type == FsEvent::MULTIPLE_CHANGES) {
    LogPrintf(kLogDev, "[BucketQueue] SendCoarseGrained: bucket='%s' dir='%s' type=0x%02x (%s)",
              bucket_root_.c_str(), path_part.c_str(), type, FsEventTypeName(type).c_str());
  }
  output_->SendRoot(bucket_root_, e);
}

// Takes all ready events under the lock but sends without it, so filing is not blocked by slow
// output. delayed_ is used here without the lock, so only one thread may run cycles.
void BucketQueue::RunCycle() {
  std::unordered_map<std::string, EventBatch> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before collecting: an event filed once the lock is released sets it again, and the
    // next wait returns at once.
    wake_ = false;
    ForceGraduateStale();
    taken.swap(ready_);
    // Until this cycle has handed its events (and the directory events due now) to the
    // senders, they count as unsent although they left ready_.
    in_cycle_ = delayed_.size();
    for (auto& [path, batch] : taken) {
      queued_ -= batch.events.size();
      in_cycle_ += batch.events.size();
    }
  }
  for (auto it = delayed_.begin(); it != delayed_.end();) {
    // A count of 2 drops to 1 in the first cycle and is sent in the second. Entries are added
    // later, in ProcessBatches, so counting starts with the following cycle. Cycles woken early
    // count as well, so a tick is not a fixed time.
    if (it->ticks-- <= 1) {
      SendRootEvent(it->path_part, FsEvent::IS_DIR | FsEvent::MODIFIED_TIME, it->created_us);
      it = delayed_.erase(it);
    } else {
      ++it;
    }
  }
  if (taken.empty()) {
    output_->Idle(bucket_root_);
    std::lock_guard<std::mutex> lock(mutex_);
    in_cycle_ = 0;
    delayed_waiting_ = delayed_.size();
    return;
  }
  ProcessBatches(taken);
  output_->Idle(bucket_root_);
  std::lock_guard<std::mutex> lock(mutex_);
  in_cycle_ = 0;
  delayed_waiting_ = delayed_.size();
  for (auto& [path, batch] : taken) {
    // State 0 here means an empty batch, so the path can be forgotten. Other states are put back
    // even without events, because the next cycle needs the state and last_sent_ns.
    if (batch.state == 0) {
      continue;
    }
    auto it = ready_.find(path);
    if (it != ready_.end()) {
      // Held events go before those filed during the cycle. With 3 held and 2 new, queued_ loses
      // the 2 already counted and then gains 5. Moving the elements out leaves the source vector's
      // size intact for the subtraction.
      batch.events.insert(batch.events.end(), std::make_move_iterator(it->second.events.begin()),
                          std::make_move_iterator(it->second.events.end()));
      queued_ -= it->second.events.size();
    }
    queued_ += batch.events.size();
    ready_[path] = std::move(batch);
  }
}

// Per-path throttle. State 0 sends at once and moves to 1. State 1 looks one cycle later: no
// events returns to 0, more events start a burst (2). State 2 holds events and sends one
// MULTIPLE_CHANGES per burst interval, until a cycle finds nothing new.
void BucketQueue::ProcessBatches(std::unordered_map<std::string, EventBatch>& taken) {
  const int64_t now = clock_.steady_ns();
  // Widened before multiplying: 3000 ms is 3,000,000,000 ns, more than a 32-bit int holds.
  const int64_t burst_ns = static_cast<int64_t>(settings_.burst_interval_ms) * 1'000'000;
  for (auto it = taken.begin(); it != taken.end();) {
    const std::string& path = it->first;
    EventBatch& b = it->second;
    switch (b.state) {
      case 0:
        if (b.events.empty()) {
          it = taken.erase(it);
          continue;
        }
        // The threshold itself still goes out in detail: with 10, ten events are sent one by one
        // and eleven become a single MULTIPLE_CHANGES.
        if (b.events.size() > static_cast<size_t>(settings_.batch_threshold)) {
          SendRootEvent(path, FsEvent::MULTIPLE_CHANGES, 0);
        } else {
          const std::string folder = bucket_root_ + path;
          for (const FsEvent& e : b.events) {
            LogPrintf(kLogDev,
                      "[BucketQueue] SendFineGrained: dir='%s' type=0x%02x (%s) arg1='%s' "
                      "match_id=%lld",
                      folder.c_str(), e.event_, FsEventTypeName(e.event_).c_str(),
                      e.arg1_.c_str(), static_cast<long long>(e.match_id));
          }
          output_->SendFine(folder, b.events);
          // Copied before the events are cleared; the directory event carries the first event's
          // creation time, even when it is sent ticks later.
          const int64_t created = b.events.front().event_created_timestamp_;
          if (settings_.coarse_delay_ticks <= 0) {
            SendRootEvent(path, FsEvent::IS_DIR | FsEvent::MODIFIED_TIME, created);
          } else {
            delayed_.push_back(DelayedDirEvent{path, created, settings_.coarse_delay_ticks});
          }
        }
        b.events.clear();
        b.last_sent_ns = now;
        b.state = 1;
        break;
      case 1:
        b.state = b.events.empty() ? 0 : 2;
        break;
      default:
        if (b.events.empty()) {
          b.state = 0;
        } else if (now - b.last_sent_ns >= burst_ns) {
          SendRootEvent(path, FsEvent::MULTIPLE_CHANGES, 0);
          b.events.clear();
          b.last_sent_ns = now;
        }
        break;
    }
    ++it;
  }
}

void BucketQueue::WorkerLoop() {
  LogPrintf(kLogDev, "[BucketQueue] Worker loop started for '%s' (interval=%dms)",
            bucket_root_.c_str(), settings_.batch_interval_ms);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The timeout matters even when nobody wakes the worker: stale events, delayed directory
      // events and burst states advance only through cycles.
      cv_.wait_for(lock, std::chrono::milliseconds(settings_.batch_interval_ms),
                   [this] { return wake_ || stop_.load(); });
      // Leaves without a last cycle, so events still queued at this point are not sent.
      if (stop_.load()) {
        break;
      }
    }
    // Called after the lock's scope has ended, because RunCycle locks the same mutex itself.
    RunCycle();
  }
  LogPrintf(kLogDev, "[BucketQueue] Worker loop stopped for '%s'", bucket_root_.c_str());
}

}  // namespace tovi::notify
