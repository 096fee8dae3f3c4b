// Change events of the metadata map and the collector that gathers them during one change.
// The record store sits below the change-notification services, so it only defines the sink
// they implement (ChangeEventSink) and a process-wide slot where they register it; the map
// publishes through whatever sink is registered, and nothing when none is.
//
// A change runs as: read-write session, collector, record events, commit, and only then
// Publish(). A collector whose change did not commit is discarded, so an event never leaves the
// process before the records that make it true are visible to new read sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tovi {

// Event type bits: the low two bits are the action, the rest qualify it.
namespace FsEvent {
inline constexpr uint32_t EMPTY = 0;
inline constexpr uint32_t DELETED = 1;
inline constexpr uint32_t CREATED = 2;
inline constexpr uint32_t RENAME = 3;
inline constexpr uint32_t MODIFIED_TIME = 0x04;
inline constexpr uint32_t CREATION_TIME = 0x08;
inline constexpr uint32_t FILESIZE = 0x10;
inline constexpr uint32_t PERM_SECURITY = 0x20;
inline constexpr uint32_t IS_DIR = 0x40;
inline constexpr uint32_t COMPLETED = 0x80;
inline constexpr uint32_t MULTIPLE_CHANGES = 0xFF;
}  // namespace FsEvent

// The action of an event type as a word: "DELETED", "CREATED", "RENAME" or "MODIFIED".
const char* FsEventActionName(uint32_t type);

// One change event. For a rename `path` is the new path and `oldPath` the old one; otherwise
// `oldPath` is empty. `size` is -1 when not known, `timeUs` microseconds since 1970 or 0.
struct ChangeEvent {
  std::string path;
  std::string oldPath;
  uint32_t type = FsEvent::EMPTY;  // IS_DIR added for directories
  bool isDir = false;
  int64_t size = -1;
  uint64_t timeUs = 0;
  // Learned from the bucket (a listing or a look-up no longer shows the name), not a change this
  // process made: other mounts hear of it from whoever made it.
  bool fromBucket = false;
  // A CREATED|COMPLETED saying that the queued delete of the name failed for good: the object
  // is still in the bucket, and the delete's DELETED announcement is withdrawn.
  bool deleteFailed = false;
  bool operator==(const ChangeEvent&) const = default;
};

// Receives the events of committed changes. Implemented by the change-notification services
// (and by tests). Publish may be called from any thread that changes the store, after the
// change's commit and outside every lock of the store; implementations must be thread-safe
// and must not call back into the store's write path.
class ChangeEventSink {
 public:
  virtual ~ChangeEventSink() = default;
  // False makes collectors record nothing (notifications switched off).
  virtual bool Enabled() const { return true; }
  virtual void Publish(const std::vector<ChangeEvent>& events) = 0;
};

// The process-wide sink (null: events are not collected). Thread-safe.
void SetChangeEventSink(std::shared_ptr<ChangeEventSink> sink);
std::shared_ptr<ChangeEventSink> GetChangeEventSink();

// The process-wide receiver of names a listing found gone from the bucket while this process
// held a record of them (another client removed them): whoever caches names above the store
// (the kernel) drops them. Called after the change's commit, outside the store's locks, on the
// changing thread (often inside a file-system request: it must not wait for one). Null clears.
// Thread-safe.
void SetVanishedNamesHook(std::function<void(const std::vector<std::string>&)> hook);

// Waits, at most `bound`, until every vanished name kept by a change has been handed to the
// hook (or dropped with its change). A change commits before it publishes: a listing that
// reads what another thread's change committed waits here, so that what caches names above the
// store has dropped them before the listing's caller goes on. Never call it inside a change.
// Whether no name was left waiting.
bool WaitForVanishedNamesPublished(std::chrono::milliseconds bound);

// Gathers the events of one change. Not thread-safe: one per change, on the changing thread.
class ScCollectNotification {
 public:
  // A collector that publishes to `sink` (the process-wide sink when null). A skipping
  // collector, or one without an enabled sink, records nothing.
  explicit ScCollectNotification(bool skip, std::shared_ptr<ChangeEventSink> sink = nullptr);
  // Publishes what is still pending (a change whose frame did not decide: see Discard).
  ~ScCollectNotification();
  ScCollectNotification(const ScCollectNotification&) = delete;
  ScCollectNotification& operator=(const ScCollectNotification&) = delete;

  bool Active() const { return active_; }
  // Keeps an event; a CREATED for a path that already has a pending CREATED is dropped.
  // `from_bucket` marks a change the bucket showed rather than one this process made.
  void RecordEvent(const std::string& path, uint32_t type, bool is_dir, int64_t size,
                   uint64_t time_us, bool from_bucket = false);
  void RecordEventRename(const std::string& old_path, const std::string& new_path, bool is_dir);
  // Keeps the CREATED|COMPLETED (deleteFailed) of a name whose queued delete failed for good.
  void RecordDeleteFailed(const std::string& path, bool is_dir);
  // Keeps a name a listing no longer shows (see SetVanishedNamesHook). Kept by a skipping
  // collector too: it is no news to post, only to drop from caches above the store.
  void RecordVanished(const std::string& path);
  // Moves the kept vanished names into `other` (a change that joins an outer one).
  void MoveVanishedTo(ScCollectNotification& other);
  const std::vector<ChangeEvent>& Pending() const { return events_; }
  // Hands the pending events to the sink, and the vanished names to their hook, and clears them.
  void Publish();
  // Drops the pending events and names (the change did not commit).
  void Discard();

 private:
  bool active_ = false;
  std::shared_ptr<ChangeEventSink> sink_;
  std::vector<ChangeEvent> events_;
  std::vector<std::string> vanished_;
};

// A sink that keeps every published event, for tests and diagnostics. Thread-safe. The hook,
// when set, runs inside Publish before the events are kept (tests use it to look at the store
// at publication time).
class RecordingEventSink : public ChangeEventSink {
 public:
  void Publish(const std::vector<ChangeEvent>& events) override;
  std::vector<ChangeEvent> Take();
  void SetHook(std::function<void(const std::vector<ChangeEvent>&)> hook);

 private:
  mutable std::mutex mutex_;  // guards events_ and hook_
  std::vector<ChangeEvent> events_;
  std::function<void(const std::vector<ChangeEvent>&)> hook_;
};

}  // namespace tovi
