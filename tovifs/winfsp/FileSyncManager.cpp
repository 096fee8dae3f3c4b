// Received change events, applied to the metadata cache and the kernel.
#include "tovifs/winfsp/FileSyncManager.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/SharePersist/ScCollectNotification.h"
#include "tovifs/alternatefs/AlternateFS.h"
#include "tovifs/clientfs/AggregateClientFS.h"
#include "tovifs/clientfs/SelectClientFS.h"
#include "tovifs/clientfs/SelectClientFSImpl.h"
#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/cloud/HeardDirectoryTimes.h"
#include "tovifs/cloud/az/AZClient.h"
#include "tovifs/cloud/az/AZClientFS.h"
#include "tovifs/cloud/az/AZClientFileOps.h"
#include "tovifs/cloud/gs/GSClient.h"
#include "tovifs/cloud/gs/GSClientFS.h"
#include "tovifs/cloud/s3/S3Client.h"
#include "tovifs/cloud/s3/S3ClientFS.h"
#include "tovifs/cloud/s3/S3ClientFileOps.h"
#include "tovifs/files/WriteCache.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/metadata/CommonCacheMetadata.h"
#include "tovifs/notify/ChannelIdentity.h"
#include "tovifs/notify/NotificationMonitor.h"
#include "tovifs/notify/NotificationWatcher.h"
#include "tovifs/notify/NotificationsDispatchHub.h"
#include "tovifs/notify/RemoteChange.h"
#include "tovifs/notify/SyncInfoCache.h"
#include "tovifs/winfsp/Notifications.h"

namespace tovi::frontend {
namespace {

// The bucket's sync object through the client of the bucket's provider (chosen by the URI's
// scheme). Google and Azure create "only if absent" natively; S3 only when the pairing says
// the service honours the write condition.
class CloudSyncObjectStore : public SyncObjectStore {
 public:
  bool Read(const std::string& object_uri, std::string* content) override {
    if (IsScheme(object_uri, "s3://")) {
      S3ClientManager* m = S3ClientManager::Instance();
      auto client = m->GetClientAs<S3Client>(object_uri, false);
      if (client == nullptr) {
        errno = EACCES;
        return false;
      }
      auto [rc, bytes] = S3ClientFileOps::GetFileContent(client, m->ParseUri(object_uri), 0);
      if (rc != 0) {
        return false;  // errno: ENOENT for no such object
      }
      *content = std::move(bytes);
      return true;
    }
    if (IsScheme(object_uri, "gs://")) {
      GSClientManager* m = GSClientManager::Instance();
      auto client = m->GetClientAs<GSClient>(object_uri, false);
      auto storage = client != nullptr ? client->storage() : nullptr;
      if (storage == nullptr) {
        errno = EACCES;
        return false;
      }
      const CLOUDURI location = m->ParseUri(object_uri);
      gcs::ReadObjectRequest request;
      request.bucket = location.bucket;
      request.name = CloudUriKey(location);
      request.options = client->BaseOptions();
      gcs::Outcome<gcs::ReadObjectResult> o = storage->ReadObject(request);
      if (!o.ok()) {
        errno = o.code == gcs::StatusCode::kNotFound ? ENOENT : EIO;
        return false;
      }
      *content = std::move(o.result.body);
      return true;
    }
    if (IsScheme(object_uri, "az://")) {
      AZClientManager* m = AZClientManager::Instance();
      auto client = m->GetClientAs<AZClient>(object_uri, false);
      if (client == nullptr) {
        errno = EACCES;
        return false;
      }
      const CLOUDURI location = m->ParseUri(object_uri);
      azure::BlobProperties properties;
      if (!AZClientFileOps::GetProperties(client, location, &properties)) {
        return false;  // errno: ENOENT for no such blob
      }
      if (properties.content_length < 0 || properties.content_length > kMaxSyncObject) {
        errno = EINVAL;
        return false;
      }
      std::string bytes(static_cast<size_t>(properties.content_length), '\0');
      const int64_t n = bytes.empty() ? 0
                                      : AZClientFileOps::ReadRange(client, location, 0, bytes.data(),
                                                                   bytes.size(), properties.etag);
      if (n != properties.content_length) {
        errno = EIO;
        return false;
      }
      *content = std::move(bytes);
      return true;
    }
    errno = EINVAL;
    return false;
  }
  int Create(const std::string& object_uri, const std::string& content, bool if_absent) override {
    if (IsScheme(object_uri, "s3://")) {
      S3ClientManager* m = S3ClientManager::Instance();
      auto client = m->GetClientAs<S3Client>(object_uri, false);
      if (client == nullptr) {
        return EACCES;
      }
      if (S3ClientFileOps::CreateFile(client, m->ParseUri(object_uri), content, false,
                                      if_absent) == 0) {
        return 0;
      }
      return errno == EEXIST ? EEXIST : EIO;
    }
    if (IsScheme(object_uri, "gs://")) {
      GSClientManager* m = GSClientManager::Instance();
      auto client = m->GetClientAs<GSClient>(object_uri, false);
      auto storage = client != nullptr ? client->storage() : nullptr;
      if (storage == nullptr) {
        return EACCES;
      }
      const CLOUDURI location = m->ParseUri(object_uri);
      gcs::InsertObjectRequest request;
      request.bucket = location.bucket;
      request.name = CloudUriKey(location);
      request.contents = content;
      request.options = client->BaseOptions();
      if (if_absent) request.options.if_generation_match = 0;
      gcs::Outcome<gcs::ObjectMetadata> o = storage->InsertObject(request);
      if (o.ok()) {
        return 0;
      }
      return if_absent && o.code == gcs::StatusCode::kFailedPrecondition ? EEXIST : EIO;
    }
    if (IsScheme(object_uri, "az://")) {
      AZClientManager* m = AZClientManager::Instance();
      auto client = m->GetClientAs<AZClient>(object_uri, false);
      if (client == nullptr) {
        return EACCES;
      }
      if (AZClientFileOps::CreateFile(client, m->ParseUri(object_uri), content, false,
                                      if_absent) == 0) {
        return 0;
      }
      return errno == EEXIST ? EEXIST : EIO;
    }
    return EINVAL;
  }
  bool WriteCondition(const std::string& bucket_uri) override {
    if (IsScheme(bucket_uri, "gs://") || IsScheme(bucket_uri, "az://")) {
      return true;
    }
    auto client = S3ClientManager::Instance()->GetClient(bucket_uri, false);
    return client != nullptr && client->GetCredentials().write_condition;
  }

 private:
  // The object is 65 bytes; anything much larger is not one.
  static constexpr int64_t kMaxSyncObject = 4096;
  static bool IsScheme(const std::string& uri, const char* scheme) {
    return uri.compare(0, 5, scheme) == 0;
  }
};

CommonCacheMetadata* MetadataMapOf(ClientFS* fs, const std::string& path) {
  if (auto* aggregate = dynamic_cast<AggregateClientFS*>(fs)) {
    // The core answers with its aggregate; the back end behind it serves the path.
    fs = aggregate->Selector() == nullptr
             ? nullptr
             : aggregate->Selector()->Select(path.c_str(), 4, true).first;
  }
  if (auto* s3 = dynamic_cast<S3ClientFS*>(fs)) return &s3->Cache();
  if (auto* gs = dynamic_cast<GSClientFS*>(fs)) return &gs->Cache();
  if (auto* az = dynamic_cast<AZClientFS*>(fs)) return &az->Cache();
  return nullptr;
}

std::string ParentOf(const std::string& uri) {
  const size_t at = uri.find_last_of('/');
  if (at == std::string::npos || at < 6) {
    return {};
  }
  return uri.substr(0, at);
}

// The most names under a directory that one directory event hands to the kernel one by one.
constexpr size_t kMaxNamesBelow = 65536;

// Expires the records of `uri` (as a file and as a directory; with `below` also the records
// under the directory, whose paths are appended to `names_below` when given). False when no
// cloud file system serves it.
bool Expire(const std::string& uri, bool below = false,
            std::vector<std::string>* names_below = nullptr) {
  AlternateFS* core = AlternateFS::Global();
  if (core == nullptr) {
    return false;
  }
  const int saved = errno;
  const std::string core_path = notify::CloudUriToCorePath(uri);
  const SelectResult chosen = core->Selector().Select(core_path.c_str(), 4, true);
  errno = saved;
  CommonCacheMetadata* map = MetadataMapOf(chosen.first, core_path);
  if (map == nullptr) {
    LogPrintf(kLogWarning, "Failed to get remote ClientFS* for file '%s'", core_path.c_str());
    return false;
  }
  // The cache names its records by cloud URI.
  map->MakeExpired(map->NewTransID(), uri, 1);
  map->MakeExpired(map->NewTransID(), uri, 0);
  // A name's mode, owners and times come from the attribute table of its directory, which a
  // listing takes from a cache of its own for a while: read it again. A directory event
  // concerns the attributes of the directory's entries too.
  map->ForgetAttributeTable(uri);
  if (below) {
    map->ForgetAttributeTable(uri + "/");
  }
  if (below) {
    // A directory event stands for changes of its entries that were not sent one by one (a
    // burst): their records expire too, or a changed mode or a removed entry would stay.
    const std::string dir = uri + "/";
    map->ClearCache(&dir, true, true, names_below);
    LogPrintf(kLogDev, "FileSyncManager: expired listing cache for '%s'", dir.c_str());
  }
  LogPrintf(kLogDev, "FileSyncManager: expired cache for '%s'", uri.c_str());
  return true;
}

// The record of the file `uri` becomes a negative entry: another mount removed it (or moved
// it away), and the bucket holds that already.
void ForgetGone(const std::string& uri) {
  AlternateFS* core = AlternateFS::Global();
  if (core == nullptr) {
    return;
  }
  const int saved = errno;
  const std::string core_path = notify::CloudUriToCorePath(uri);
  const SelectResult chosen = core->Selector().Select(core_path.c_str(), 4, true);
  errno = saved;
  if (CommonCacheMetadata* map = MetadataMapOf(chosen.first, core_path)) {
    map->ForgetVanishedObject(uri, map->NewTransID());
  }
}

// Brings the bucket up to what a change of `uri` announces before the notice goes out. A
// delete (`deleted`, of a file or a directory) may still wait in its file system's queue of
// deletes: waits until it has been carried out (bounded by the queue's limit). A changed mode
// or time waits for the pass that writes attributes, which waits for changes to age: one pass
// runs now. Until then the bucket holds the old state, and a peer that looked on the notice
// would keep it.
void SettleInBucket(const std::string& uri, bool deleted) {
  AlternateFS* core = AlternateFS::Global();
  if (core == nullptr) {
    return;
  }
  const int saved = errno;
  const std::string core_path = notify::CloudUriToCorePath(uri);
  ClientFS* fs = core->Selector().Select(core_path.c_str(), 4, true).first;
  if (auto* aggregate = dynamic_cast<AggregateClientFS*>(fs)) {
    fs = aggregate->Selector() == nullptr
             ? nullptr
             : aggregate->Selector()->Select(core_path.c_str(), 4, true).first;
  }
  DeletedObjectsQueue* queue = nullptr;
  CLOUDURI location;
  std::function<bool()> flush;
  if (auto* s3 = dynamic_cast<S3ClientFS*>(fs)) {
    queue = &s3->DeleteQueue();
    location = S3ClientManager::Instance()->ParseUri(uri);
    flush = [s3] { return s3->FlushAttributes(); };
  } else if (auto* gs = dynamic_cast<GSClientFS*>(fs)) {
    queue = &gs->DeleteQueue();
    location = GSClientManager::Instance()->ParseUri(uri);
    flush = [gs] { return gs->FlushAttributes(); };
  } else if (auto* az = dynamic_cast<AZClientFS*>(fs)) {
    queue = &az->DeleteQueue();
    location = AZClientManager::Instance()->ParseUri(uri);
    flush = [az] { return az->FlushAttributes(); };
  }
  if (deleted && queue != nullptr && queue->Remove(location, false, true) != 0) {
    LogPrintf(kLogWarning, "Change notice of %s sent before its delete ended", uri.c_str());
  }
  if (!deleted && flush) {
    flush();  // false: no attribute pass runs, nothing waits to be written
  }
  errno = saved;
}

// Appends the record paths `below` (a directory event's names) to `names`, at most
// kMaxNamesBelow of them.
void AddNamesBelow(const std::vector<std::string>& below, std::vector<std::string>* names) {
  if (below.size() > kMaxNamesBelow) {
    LogPrintf(kLogWarning,
              "FileSyncManager: a directory event covers %zu cached names; the kernel is told "
              "of the first %zu",
              below.size(), kMaxNamesBelow);
  }
  names->insert(names->end(), below.begin(),
                below.begin() + static_cast<std::ptrdiff_t>(std::min(below.size(), kMaxNamesBelow)));
}

// Guards g_fs. Recursive: a change of the store made while an event is handled may hand the
// names it dropped to the kernel on the same thread.
std::recursive_mutex g_mutex;
FSP_FILE_SYSTEM* g_fs = nullptr;

// A peer may post its notice while the bucket still answers with the old object (an upload
// that completes in the background, a listing that lags): what this mount read in that window
// would stay cached. The same paths are expired again a little later, 2, 6 and 12 s after the
// last notice that named them, by one worker that lives from StartFileSync to StopFileSync.
// Thread-safe.
class Resettle {
 public:
  static Resettle& Get() {
    static Resettle* r = new Resettle();
    return *r;
  }
  // Starts the worker (once; a second call while it runs does nothing).
  void Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (worker_.joinable()) {
      return;
    }
    stop_ = false;
    worker_ = std::thread([this] { Run(); });
  }
  // Ends the worker and forgets what waits.
  void Stop() {
    std::thread worker;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      worker.swap(worker_);
      pending_.clear();
    }
    cv_.notify_all();
    if (worker.joinable()) {
      worker.join();
    }
  }
  // `directory`: the names are directories whose records below expire too. A name already
  // waiting starts its refreshes again from now. Names beyond kMaxPending are not refreshed
  // late (the first such drop is a WARNING).
  void Add(const std::vector<std::string>& uris, bool directory) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!worker_.joinable()) {
        return;
      }
      for (const std::string& uri : uris) {
        auto it = pending_.find(uri);
        if (it == pending_.end()) {
          if (pending_.size() >= kMaxPending) {
            ++dropped_;
            LogPrintf(dropped_ == 1 ? kLogWarning : kLogDev,
                      "FileSyncManager: %zu names wait for a late refresh; '%s' is not refreshed "
                      "late (%llu so far)",
                      pending_.size(), uri.c_str(), static_cast<unsigned long long>(dropped_));
            continue;
          }
          it = pending_.emplace(uri, Entry()).first;
        }
        it->second.since = now;
        it->second.step = 0;
        it->second.directory = it->second.directory || directory;
      }
    }
    cv_.notify_one();
  }
  size_t PendingCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point since;
    int step = 0;  // the next refresh, an index into kDelays
    bool directory = false;
  };
  static constexpr std::chrono::seconds kDelays[] = {std::chrono::seconds(2),
                                                     std::chrono::seconds(6),
                                                     std::chrono::seconds(12)};
  static constexpr size_t kMaxPending = 4096;
  void Run();

  std::mutex mutex_;  // guards pending_, stop_, worker_, dropped_
  std::condition_variable cv_;
  std::unordered_map<std::string, Entry> pending_;
  bool stop_ = false;
  std::thread worker_;
  unsigned long long dropped_ = 0;
};

void Resettle::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    auto next = std::chrono::steady_clock::time_point::max();
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, bool>> due;
    for (auto it = pending_.begin(); it != pending_.end();) {
      Entry& e = it->second;
      const auto at = e.since + kDelays[e.step];
      if (at <= now) {
        due.emplace_back(it->first, e.directory);
        if (++e.step == static_cast<int>(std::size(kDelays))) {
          it = pending_.erase(it);
          continue;
        }
      } else if (at < next) {
        next = at;
      }
      ++it;
    }
    if (due.empty()) {
      // Bounded slices even with nothing queued, so that a stop is seen at once anyway.
      const auto until = std::min(next, now + std::chrono::seconds(1));
      cv_.wait_until(lock, until);
      continue;
    }
    lock.unlock();
    std::vector<std::string> names;
    for (const auto& [uri, directory] : due) {
      std::vector<std::string> below;
      if (Expire(uri, directory, directory ? &below : nullptr)) {
        names.push_back(uri);
        AddNamesBelow(below, &names);
      }
    }
    {
      std::lock_guard<std::recursive_mutex> fs_lock(g_mutex);
      if (g_fs != nullptr) {
        NotifyRemoteChanges(g_fs, names);
      }
    }
    lock.lock();
  }
}

// The history key of a watched location: its URI with single slashes and one trailing "/".
std::string HistoryKeyOf(const std::string& base) {
  std::string key = notify::NormalizeCloudUri(base);
  if (!key.empty() && key.back() != '/') {
    key += '/';
  }
  return key;
}

std::mutex g_history_mutex;  // guards g_history
std::unordered_map<std::string, std::deque<int64_t>> g_history;

}  // namespace

void RecordDirectoryHistory(const std::string& directory, int64_t created_us) {
  std::lock_guard<std::mutex> lock(g_history_mutex);
  std::deque<int64_t>& times = g_history[directory];
  times.push_back(created_us);
  while (times.size() > kMaxHistoryPerDirectory) {
    times.pop_front();
  }
  if (g_history.size() <= kMaxHistoryDirectories) {
    return;
  }
  // The directory heard of longest ago goes (never the one just recorded: its time is new).
  auto oldest = g_history.end();
  for (auto it = g_history.begin(); it != g_history.end(); ++it) {
    if (!it->second.empty() &&
        (oldest == g_history.end() || it->second.back() < oldest->second.back())) {
      oldest = it;
    }
  }
  if (oldest != g_history.end()) {
    g_history.erase(oldest);
  }
}

bool IsCorrelated(const std::string& directory, int64_t created_us) {
  if (created_us == 0) {
    return false;
  }
  std::lock_guard<std::mutex> lock(g_history_mutex);
  auto it = g_history.find(directory);
  return it != g_history.end() &&
         std::find(it->second.begin(), it->second.end(), created_us) != it->second.end();
}

void ClearDirectoryHistory() {
  std::lock_guard<std::mutex> lock(g_history_mutex);
  g_history.clear();
}

bool HandleRemoteEvent(FSP_FILE_SYSTEM* fs, const notify::FsEvent& event,
                       const std::string& base) {
  LogPrintf(kLogDev, "FileSyncManager::HandleEvent: %d on %s", event.event_, event.arg1_.c_str());
  notify::RemoteChange change;
  std::string reason;
  if (!notify::ResolveRemoteChange(event, base, &change, &reason) ||
      change.kind == notify::RemoteChange::kNone) {
    return true;
  }
  if (change.kind == notify::RemoteChange::kDirectory) {
    LogPrintf(kLogDev,
              event.event_ == notify::FsEvent::MULTIPLE_CHANGES
                  ? "FileSyncManager::HandleEvent MULTIPLE_CHANGES for '%s'"
                  : "FileSyncManager::HandleEvent DIR_MODIFIED for '%s'",
              event.arg1_.c_str());
    // A directory event (DIR_MODIFIED or MULTIPLE_CHANGES) that follows the per-file events
    // of one send (it carries the first one's creation time) asks for nothing they did not:
    // the names were expired one by one. Expiring every record below the directory again
    // would cost a listing per entry.
    const std::string key = change.path + "/";
    if (IsCorrelated(key, event.event_created_timestamp_)) {
      LogPrintf(kLogDev,
                "FileSyncManager: suppressing %s for '%s' (correlated with per-directory event)",
                event.event_ == notify::FsEvent::MULTIPLE_CHANGES ? "MULTIPLE_CHANGES"
                                                                  : "DIR_MODIFIED",
                key.c_str());
      return true;
    }
  } else {
    // The history is kept per watched location (the base the event came through), whatever
    // directory below it the name is in: the sender's directory event names that location.
    RecordDirectoryHistory(HistoryKeyOf(base), event.event_created_timestamp_);
  }
  std::vector<std::string> touched = {change.path};
  if (change.kind == notify::RemoteChange::kRenamed) {
    touched.push_back(change.new_path);
  }
  // A directory made or moved there may be a bare prefix to this mount's next listing, which
  // has no time for it: it shows the time of the change (the peer's word sets no more than
  // that shown time).
  if (change.is_dir && (change.kind == notify::RemoteChange::kCreated ||
                        change.kind == notify::RemoteChange::kRenamed)) {
    const int64_t heard_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const int64_t claimed_us = event.timestamp_ > 0 ? event.timestamp_ : 0;
    const int64_t claimed_ns =
        claimed_us < INT64_MAX / 1000 ? claimed_us * 1000 : 0;  // none, past any real time
    NoteHeardDirectoryTime(touched.back(), claimed_ns, heard_ns);
  }
  const bool directory = change.kind == notify::RemoteChange::kDirectory;
  // A directory event, and a directory removed or moved, reach the names below it too.
  const bool below_too =
      directory || (change.is_dir && (change.kind == notify::RemoteChange::kDeleted ||
                                      change.kind == notify::RemoteChange::kRenamed));
  // A file removed or moved away is gone from the bucket (its sender waits for the bucket to
  // hold the change before it tells): its record says so at once, as when the bucket answers
  // that it holds no such object, rather than answering from the directory's listing until
  // that expires.
  const bool gone = change.kind == notify::RemoteChange::kDeleted ||
                    change.kind == notify::RemoteChange::kRenamed;
  if (gone && !change.is_dir) {
    ForgetGone(change.path);
  }
  std::vector<std::string> names;
  std::vector<std::string> below;
  for (const std::string& uri : touched) {
    if (!Expire(uri, below_too, below_too ? &below : nullptr)) {
      continue;
    }
    names.push_back(uri);
    if (!directory) {
      const std::string parent = ParentOf(uri);
      if (!parent.empty() && Expire(parent)) {
        names.push_back(parent);
      }
    }
  }
  if (change.kind == notify::RemoteChange::kDirectory) {
    LogPrintf(kLogTrace, "FileSyncManager: the shell's folder refresh has no counterpart here ('%s')",
              change.path.c_str());
  }
  // The kernel keeps the entries and attributes of names it looked up until it is told: a
  // directory event tells it of every name below that this mount holds a record of (a removed
  // or changed entry of a burst would otherwise stay as the kernel cached it).
  std::vector<std::string> notified;
  for (const std::string& name : names) {
    if (!gone || name != change.path) notified.push_back(name);
  }
  AddNamesBelow(below, &notified);
  NotifyRemoteChanges(fs, notified);
  if (gone) {
    // The kernel forgets the name too: with its entry kept, a create of the name was taken
    // for an open of a file it could not find.
    NotifyRemovedNames(fs, {change.path});
  }
  Resettle::Get().Add(names, below_too);
  return true;
}

void StartFileSync(FSP_FILE_SYSTEM* fs) {
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    g_fs = fs;
  }
  Resettle::Get().Start();
  SetSyncObjectStore(std::make_shared<CloudSyncObjectStore>());
  // A listing that no longer shows a name this mount held (removed by another mount, whose
  // notice may come later or as a directory event that no longer finds the record) makes the
  // kernel drop it; with names kept until told, it would show it for good. The kernel's notices
  // are queued, so this may run inside a request.
  SetVanishedNamesHook([](const std::vector<std::string>& uris) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (g_fs != nullptr) {
      NotifyRemovedNames(g_fs, uris);
    }
  });
  SetChangeSettleHook([](const std::string& uri, uint8_t type) {
    if ((type & 3) == notify::FsEvent::DELETED) {
      SettleInBucket(uri, true);
      return;
    }
    if (!WriteCache::Instance()->Synchronize(uri, std::chrono::seconds(30), true)) {
      LogPrintf(kLogWarning, "Change notice of %s sent before its upload ended", uri.c_str());
    }
    if (type & (notify::FsEvent::PERM_SECURITY | notify::FsEvent::MODIFIED_TIME |
                notify::FsEvent::CREATION_TIME)) {
      SettleInBucket(uri, false);
    }
  });
  notify::SetRemoteEventHandler([](const notify::FsEvent& e, const std::string& base) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    return g_fs == nullptr ? true : HandleRemoteEvent(g_fs, e, base);
  });
  NotificationHooks& hooks = MonitorHooks();
  hooks.register_bucket_root = [](const std::string& scheme, const std::string& bucket) {
    if (NotificationsDispatchHub* hub = NotificationsDispatchHub::Instance()) {
      std::string why;
      if (!hub->RegisterBucketRoot(scheme + bucket, &why)) {
        // Every directory opened tries again; the console hears of each root and reason once.
        static std::mutex reported_mutex;  // guards reported
        static std::set<std::string> reported;
        std::lock_guard<std::mutex> lock(reported_mutex);
        const bool first = reported.insert(scheme + bucket + "\n" + why).second;
        LogPrintf(first ? kLogError : kLogDev,
                  "Failed to register bucket root '%s%s' for notifications: %s", scheme.c_str(),
                  bucket.c_str(), why.empty() ? "unknown reason" : why.c_str());
      }
    }
  };
  hooks.register_watcher = [](const std::string& path) {
    NotificationMonitor* m = NotificationMonitor::Instance();
    return m != nullptr && m->RegisterWatcher(path);
  };
  hooks.register_sender = [](const std::string& path) {
    NotificationsDispatchHub* hub = NotificationsDispatchHub::Instance();
    return hub != nullptr && hub->RegisterSender(path);
  };
  hooks.unregister_watcher = [](const std::string& path) {
    if (NotificationMonitor* m = NotificationMonitor::Instance()) m->UnregisterWatcher(path);
  };
  hooks.unregister_sender = [](const std::string& path) {
    if (NotificationsDispatchHub* hub = NotificationsDispatchHub::Instance()) {
      hub->UnregisterSender(path);
    }
  };
}

void StartVanishedNames(FSP_FILE_SYSTEM* fs) {
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    g_fs = fs;
  }
  SetVanishedNamesHook([](const std::vector<std::string>& uris) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (g_fs != nullptr) {
      NotifyRemovedNames(g_fs, uris);
    }
  });
}

void StopVanishedNames() {
  SetVanishedNamesHook(nullptr);
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  g_fs = nullptr;
}

void StopFileSync() {
  if (NotificationMonitor* m = NotificationMonitor::Instance()) {
    m->CleanupWatchers();
  }
  notify::SetRemoteEventHandler(nullptr);
  SetChangeSettleHook(nullptr);
  SetVanishedNamesHook(nullptr);
  Resettle::Get().Stop();
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  g_fs = nullptr;
}

}  // namespace tovi::frontend
