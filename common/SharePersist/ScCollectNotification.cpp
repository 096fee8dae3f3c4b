// The change-event collector and the process-wide sink slot.
#include "common/SharePersist/ScCollectNotification.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

// Collects change events and vanished names and hands them on in batches. Events go to the sink
// picked at construction, vanished names to the process-wide hook; Publish delivers both, names
// first, and the destructor runs it too, so a change that must stay silent has to call Discard
// before. A process-wide counter follows the names recorded but not yet handed on, which lets a
// waiter block until none are left. No mutex of this code is held while a hook or sink is called.
std::mutex g_sink_mutex;  // guards g_sink and g_vanished_hook
std::shared_ptr<ChangeEventSink> g_sink;
std::function<void(const std::vector<std::string>&)> g_vanished_hook;

// The vanished names kept by changes and not yet handed on (committed changes publish them
// after their commit).
std::mutex g_unpublished_mutex;  // guards g_unpublished
std::condition_variable g_unpublished_cv;
size_t g_unpublished = 0;

void NoteUnpublished(size_t added, size_t removed) {
  std::lock_guard<std::mutex> lock(g_unpublished_mutex);
  g_unpublished += added;
  // Clamped to the current count, since the unsigned counter would otherwise wrap to a huge value
  // and waiters would not wake.
  g_unpublished -= std::min(removed, g_unpublished);
  if (g_unpublished == 0) {
    g_unpublished_cv.notify_all();
  }
}

}  // namespace

// Returns true at once when nothing is outstanding, and false when names are still unpublished
// after the bound.
bool WaitForVanishedNamesPublished(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(g_unpublished_mutex);
  return g_unpublished_cv.wait_for(lock, bound, [] { return g_unpublished == 0; });
}

const char* FsEventActionName(uint32_t type) {
  switch (type & 3) {
    case FsEvent::DELETED:
      return "DELETED";
    case FsEvent::CREATED:
      return "CREATED";
    case FsEvent::RENAME:
      return "RENAME";
    default:
      return "MODIFIED";
  }
}

void SetChangeEventSink(std::shared_ptr<ChangeEventSink> sink) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink = std::move(sink);
}

std::shared_ptr<ChangeEventSink> GetChangeEventSink() {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  return g_sink;
}

void SetVanishedNamesHook(std::function<void(const std::vector<std::string>&)> hook) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_vanished_hook = std::move(hook);
}

ScCollectNotification::ScCollectNotification(bool skip, std::shared_ptr<ChangeEventSink> sink) {
  if (skip) {
    return;
  }
  // A sink passed in wins over the process-wide one. Whether it is enabled is asked once here, and
  // the Record methods for events then rely on that answer.
  sink_ = sink != nullptr ? std::move(sink) : GetChangeEventSink();
  active_ = sink_ != nullptr && sink_->Enabled();
}

ScCollectNotification::~ScCollectNotification() {
  Publish();
}

void ScCollectNotification::RecordEvent(const std::string& path, uint32_t type, bool is_dir,
                                        int64_t size, uint64_t time_us, bool from_bucket) {
  if (!active_) {
    return;
  }
  const long long tid = static_cast<long long>(gettid());
  if (is_dir) {
    type |= FsEvent::IS_DIR;
  }
  LogPrintf(kLogDev,
            "[ScCollectNotification] RecordEvent: tid=%lld uri='%s' type=0x%02x (%s) is_dir=%d "
            "filesize=%lld",
            tid, path.c_str(), type, FsEventActionName(type), is_dir ? 1 : 0,
            static_cast<long long>(size));
  // Only a plain CREATED, with or without IS_DIR, is merged; one that carries a further flag is
  // appended. The event already pending keeps its size and time.
  if ((type & 3) == FsEvent::CREATED && (type & ~FsEvent::IS_DIR) == FsEvent::CREATED) {
    for (ChangeEvent& e : events_) {
      if (e.path == path && (e.type & ~FsEvent::IS_DIR) == FsEvent::CREATED) {
        // One of them made by this process makes the kept one this process's news.
        e.fromBucket = e.fromBucket && from_bucket;
        LogPrintf(kLogDev,
                  "[ScCollectNotification] Skipping duplicate CREATED: tid=%lld uri='%s' - "
                  "already pending",
                  tid, path.c_str());
        return;
      }
    }
  }
  events_.push_back(ChangeEvent{path, std::string(), type, is_dir, size, time_us, from_bucket});
}

void ScCollectNotification::RecordDeleteFailed(const std::string& path, bool is_dir) {
  if (!active_) {
    return;
  }
  LogPrintf(kLogDev, "[ScCollectNotification] RecordDeleteFailed: uri='%s' is_dir=%d", path.c_str(),
            is_dir ? 1 : 0);
  ChangeEvent e;
  e.path = path;
  // Reported as a creation because the entry still exists; it is appended directly, without the
  // duplicate check of RecordEvent.
  e.type = FsEvent::CREATED | FsEvent::COMPLETED | (is_dir ? FsEvent::IS_DIR : 0u);
  e.isDir = is_dir;
  e.deleteFailed = true;
  events_.push_back(std::move(e));
}

void ScCollectNotification::RecordEventRename(const std::string& old_path,
                                              const std::string& new_path, bool is_dir) {
  if (!active_) {
    return;
  }
  uint32_t type = FsEvent::RENAME | (is_dir ? FsEvent::IS_DIR : 0);
  events_.push_back(ChangeEvent{new_path, old_path, type, is_dir, -1, 0, false});
}

// Does not depend on an active sink: the names go to the hook, so they are kept even when events
// are skipped.
void ScCollectNotification::RecordVanished(const std::string& path) {
  vanished_.push_back(path);
  NoteUnpublished(1, 0);
}

void ScCollectNotification::Discard() {
  events_.clear();
  // Must come before the clear, as the count is taken from the list.
  NoteUnpublished(0, vanished_.size());
  vanished_.clear();
}

void ScCollectNotification::MoveVanishedTo(ScCollectNotification& other) {
  // Moving to itself would end in the clear below and lose the names while the counter still held
  // them.
  if (&other == this) {
    return;
  }
  other.vanished_.insert(other.vanished_.end(), vanished_.begin(), vanished_.end());
  // The counter stays as it is: the names are still unpublished and the other collector now
  // accounts for them.
  vanished_.clear();
}

void ScCollectNotification::Publish() {
  if (!vanished_.empty()) {
    std::vector<std::string> names;
    // Emptying the member first means a later call, such as the one from the destructor, does not
    // deliver the same names again.
    names.swap(vanished_);
    std::function<void(const std::vector<std::string>&)> hook;
    {
      std::lock_guard<std::mutex> lock(g_sink_mutex);
      // Copied under the lock and called after it, so a hook may itself replace the hook or sink
      // without deadlock.
      hook = g_vanished_hook;
    }
    if (hook) {
      hook(names);
    }
    // Lowered only after the hook has returned, so a waiter that wakes knows the names were
    // handled. It is also lowered when no hook is set.
    NoteUnpublished(0, names.size());
  }
  if (events_.empty()) {
    return;
  }
  std::vector<ChangeEvent> events;
  events.swap(events_);
  if (sink_ != nullptr) {
    sink_->Publish(events);
  }
}

void RecordingEventSink::Publish(const std::vector<ChangeEvent>& events) {
  std::function<void(const std::vector<ChangeEvent>&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hook = hook_;
  }
  // Runs before the batch is stored and without the lock, so the hook can call Take, which will
  // not yet return these events.
  if (hook) {
    hook(events);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  events_.insert(events_.end(), events.begin(), events.end());
}

std::vector<ChangeEvent> RecordingEventSink::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ChangeEvent> out;
  out.swap(events_);
  return out;
}

void RecordingEventSink::SetHook(std::function<void(const std::vector<ChangeEvent>&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

}  // namespace tovi
