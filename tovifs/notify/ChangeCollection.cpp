// Change collection: match ids and the conversion to wire events.
#include "tovifs/notify/ChangeCollection.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/notify/ChannelIdentity.h"
#include "tovifs/notify/MetadataEventSink.h"

namespace tovi::notify {
namespace {

// Converts change events into wire events and pairs an announcement with its later completion by
// match id. CollectEvents takes an id from g_match_counter for an announcement and remembers it in
// g_pending under URI and kind; the COMPLETED event of the same URI and kind then takes the oldest
// id waiting there. The table is shared by all callers in the process, and its lock is held inside
// single PendingEvent calls, not across a whole conversion. Renames skip the table because they
// are complete from the start.
std::mutex g_pending_mutex;  // guards g_pending
// Ids wait oldest first under their key. No empty deque stays behind: whoever removes the last id
// also erases the key, so the map's size counts keys that still wait.
std::unordered_map<std::string, std::deque<int64_t>> g_pending;
// Starts at 1 because 0 means "no id": PendingEventTake returns it when nothing waits.
std::atomic<int64_t> g_match_counter{1};
// Numbers the log lines (tid) and plays no part in matching.
std::atomic<int64_t> g_record_counter{1};

// Directory and last element; false when the last element is empty.
bool SplitDirFile(const std::string& path, std::string* dir, std::string* file) {
  const size_t at = path.find_last_of("/\\");
  if (at == std::string::npos) {
    return false;
  }
  *file = path.substr(at + 1);
  *dir = at == 0 ? std::string("\\") : path.substr(0, at);
  return !file->empty();
}

std::string StripOneSlash(std::string s) {
  if (!s.empty() && s.back() == '/') {
    s.pop_back();
  }
  return s;
}

}  // namespace

std::string PendingEventKey(const std::string& uri, uint8_t kind) {
  // Room for the colon, two digits and the terminator: a uint8_t needs no more than two hex
  // digits, so kind 0x02 gives ":02".
  char suffix[8];
  snprintf(suffix, sizeof(suffix), ":%02x", kind);
  return uri + suffix;
}

void PendingEventAdd(const std::string& uri, uint8_t kind, int64_t id) {
  const std::string key = PendingEventKey(uri, kind);
  std::lock_guard<std::mutex> lock(g_pending_mutex);
  auto it = g_pending.find(key);
  if (it == g_pending.end()) {
    // The limit applies to new keys. A key already in the table goes on accepting ids while the
    // table is full.
    if (g_pending.size() >= kMaxPendingKeys) {
      LogPrintf(kLogWarning,
                "[ScCollectNotification] %zu announcements wait for completion; id %lld of '%s' "
                "is not remembered",
                g_pending.size(), static_cast<long long>(id), key.c_str());
      return;
    }
    it = g_pending.emplace(key, std::deque<int64_t>()).first;
  }
  if (it->second.size() >= kMaxIdsPerKey) {
    // A burst of changes in one directory meets this at every further change (1,000 creates
    // wrote 940 lines): said once at WARNING, then at DEBUG.
    static bool said = false;  // under g_pending_mutex
    LogPrintf(said ? kLogDebug : kLogWarning,
              "[ScCollectNotification] '%s' has %zu pending ids; the oldest is dropped",
              key.c_str(), it->second.size());
    said = true;
    // Dropping before the push keeps the deque at its limit: with ids 1 to 64 waiting, id 65
    // pushes out 1 and the next completion takes 2.
    it->second.pop_front();
  }
  it->second.push_back(id);
}

bool PendingEventExists(const std::string& uri, uint8_t kind) {
  std::lock_guard<std::mutex> lock(g_pending_mutex);
  auto it = g_pending.find(PendingEventKey(uri, kind));
  return it != g_pending.end() && !it->second.empty();
}

// First in, first out: with ids 5 and 9 waiting, the calls return 5, then 9, then 0. The id is
// copied before the erase, which destroys the deque it came from.
int64_t PendingEventTake(const std::string& uri, uint8_t kind) {
  std::lock_guard<std::mutex> lock(g_pending_mutex);
  auto it = g_pending.find(PendingEventKey(uri, kind));
  if (it == g_pending.end() || it->second.empty()) {
    return 0;
  }
  const int64_t id = it->second.front();
  it->second.pop_front();
  if (it->second.empty()) {
    g_pending.erase(it);
  }
  return id;
}

void PendingEventRemove(const std::string& uri, uint8_t kind, int64_t id) {
  std::lock_guard<std::mutex> lock(g_pending_mutex);
  auto it = g_pending.find(PendingEventKey(uri, kind));
  if (it == g_pending.end()) {
    return;
  }
  // Removes by value, wherever the id stands, so newer and older ids of the key keep their order.
  // An id already taken or dropped changes nothing.
  std::erase(it->second, id);
  if (it->second.empty()) {
    g_pending.erase(it);
  }
}

size_t PendingEventKeyCount() {
  std::lock_guard<std::mutex> lock(g_pending_mutex);
  return g_pending.size();
}

std::vector<CollectedEvent> CollectEvents(const std::vector<ChangeEvent>& events,
                                          int64_t now_us) {
  std::vector<CollectedEvent> out;
  for (const ChangeEvent& ce : events) {
    const long long tid = g_record_counter.fetch_add(1);
    // IS_DIR is taken out here and set again from ce.isDir below, so the kind used in the pending
    // key is the same for files and directories.
    const uint8_t type = static_cast<uint8_t>(ce.type & ~FsEvent::IS_DIR);
    // The low two bits are one number, so the test is for equality: RENAME is 3 and shares a bit
    // with both DELETED (1) and CREATED (2).
    if ((ce.type & 3) == FsEvent::RENAME) {
      const std::string old_uri = StripOneSlash(ExtractBucketUri(ce.oldPath));
      std::string dir, file;
      if (!SplitDirFile(old_uri, &dir, &file)) {
        continue;
      }
      CollectedEvent c;
      c.uri = old_uri;
      // 0x83 is RENAME with COMPLETED, 0xC3 for a directory. No later event finishes it, so its id
      // is not added to the pending table.
      c.event.event_ = static_cast<uint8_t>(0x83 | (ce.isDir ? FsEvent::IS_DIR : 0));
      c.event.arg1_ = file;
      // The old name travels as a bare last element, the new one as its full URI, since a rename
      // may lead to another directory.
      c.event.arg2_ = ExtractBucketUri(ce.path);
      c.event.filesize_ = -1;
      c.event.event_created_timestamp_ = now_us;
      c.event.match_id = g_match_counter.fetch_add(1);
      LogPrintf(kLogDev,
                "[ScCollectNotification] RecordEventRename accumulated: tid=%lld old_uri='%s' "
                "file='%s' new_uri='%s' final_type=0x%02x (%s) match_id=%lld",
                tid, old_uri.c_str(), file.c_str(), c.event.arg2_.c_str(), c.event.event_,
                FsEventTypeName(c.event.event_).c_str(),
                static_cast<long long>(c.event.match_id));
      out.push_back(std::move(c));
      continue;
    }
    const std::string uri = StripOneSlash(ExtractBucketUri(ce.path));
    std::string dir, file;
    if (!SplitDirFile(uri, &dir, &file)) {
      continue;
    }
    // A completion must look under its announcement's kind: CREATED (0x02) is stored with id 7,
    // and 0x82 without COMPLETED is 0x02 again and takes 7.
    const uint8_t kind = static_cast<uint8_t>(type & ~FsEvent::COMPLETED);
    int64_t match = 0;
    bool withdraws = false;
    // Has to come before the COMPLETED test: this event is itself a CREATED|COMPLETED and would
    // otherwise take an id of the CREATED key instead of the DELETED one.
    if (ce.deleteFailed) {
      // The name is still in the bucket: its DELETED announcement, if it has not left yet, is
      // withdrawn; otherwise peers hear that the name exists after all.
      match = PendingEventTake(uri, FsEvent::DELETED);
      withdraws = match != 0;
    } else if (type & FsEvent::COMPLETED) {
      match = PendingEventTake(uri, kind);
    } else if (kind == FsEvent::CREATED && PendingEventExists(uri, FsEvent::CREATED)) {
      // The id of the first CREATED still waits and will serve the completion. Other kinds are not
      // merged: a second DELETED gets its own id.
      LogPrintf(kLogDev,
                "[ScCollectNotification] Skipping duplicate CREATED: tid=%lld uri='%s' - already "
                "pending",
                tid, uri.c_str());
      continue;
    } else {
      match = g_match_counter.fetch_add(1);
      PendingEventAdd(uri, kind, match);
    }
    CollectedEvent c;
    c.uri = uri;
    c.event.event_ = static_cast<uint8_t>(type | (ce.isDir ? FsEvent::IS_DIR : 0));
    c.event.arg1_ = file;
    // The time carried by the change itself, whereas event_created_timestamp_ is the now_us shared
    // by the events of this call.
    c.event.timestamp_ = static_cast<int64_t>(ce.timeUs);
    c.event.filesize_ = ce.size;
    c.event.event_created_timestamp_ = now_us;
    c.event.match_id = match;
    c.withdraws = withdraws;
    LogPrintf(kLogDev,
              "[ScCollectNotification] RecordEvent accumulated: tid=%lld uri='%s' file='%s' "
              "final_type=0x%02x (%s) match_id=%lld is_completed=%d delete_failed=%d",
              tid, uri.c_str(), file.c_str(), c.event.event_,
              FsEventTypeName(c.event.event_).c_str(), static_cast<long long>(match),
              (type & FsEvent::COMPLETED) ? 1 : 0, ce.deleteFailed ? 1 : 0);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tovi::notify
