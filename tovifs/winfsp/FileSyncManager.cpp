// Received change events, applied to the metadata cache and the kernel.
#include "tovifs/winfsp/FileSyncManager.h"

#include <errno.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "tovifs/alternatefs/AlternateFS.h"
#include "tovifs/clientfs/AggregateClientFS.h"
#include "tovifs/clientfs/SelectClientFS.h"
#include "tovifs/clientfs/SelectClientFSImpl.h"
#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/az/AZClientFS.h"
#include "tovifs/cloud/gs/GSClientFS.h"
#include "tovifs/cloud/s3/S3Client.h"
#include "tovifs/cloud/s3/S3ClientFS.h"
#include "tovifs/cloud/s3/S3ClientFileOps.h"
#include "tovifs/files/WriteCache.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/notify/NotificationMonitor.h"
#include "tovifs/notify/NotificationWatcher.h"
#include "tovifs/notify/NotificationsDispatchHub.h"
#include "tovifs/notify/RemoteChange.h"
#include "tovifs/notify/SyncInfoCache.h"
#include "tovifs/winfsp/Notifications.h"

namespace tovi::frontend {
namespace {

// The bucket's sync object through the S3 client of the bucket.
class S3SyncObjectStore : public SyncObjectStore {
 public:
  bool Read(const std::string& object_uri, std::string* content) override {
    S3ClientManager* m = S3ClientManager::Instance();
    auto client = m->GetClientAs<S3Client>(object_uri, false);
    if (client == nullptr) {
      return false;
    }
    auto [rc, bytes] = S3ClientFileOps::GetFileContent(client, m->ParseUri(object_uri), 0);
    if (rc != 0) {
      return false;
    }
    *content = std::move(bytes);
    return true;
  }
  int Create(const std::string& object_uri, const std::string& content, bool if_absent) override {
    S3ClientManager* m = S3ClientManager::Instance();
    auto client = m->GetClientAs<S3Client>(object_uri, false);
    if (client == nullptr) {
      return EACCES;
    }
    if (S3ClientFileOps::CreateFile(client, m->ParseUri(object_uri), content, false, if_absent) ==
        0) {
      return 0;
    }
    return errno == EEXIST ? EEXIST : EIO;
  }
  bool WriteCondition(const std::string& bucket_uri) override {
    auto client = S3ClientManager::Instance()->GetClient(bucket_uri, false);
    return client != nullptr && client->GetCredentials().write_condition;
  }
};

CommonCacheMetadataMap* MetadataMapOf(ClientFS* fs, const std::string& path) {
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

// Expires the records of `uri` (as a file and as a directory). False when no cloud file system
// serves it.
bool Expire(const std::string& uri) {
  AlternateFS* core = AlternateFS::Global();
  if (core == nullptr) {
    return false;
  }
  const int saved = errno;
  const std::string core_path = notify::CloudUriToCorePath(uri);
  const SelectResult chosen = core->Selector().Select(core_path.c_str(), 4, true);
  errno = saved;
  CommonCacheMetadataMap* map = MetadataMapOf(chosen.first, core_path);
  if (map == nullptr) {
    LogPrintf(kLogWarning, "Failed to get remote ClientFS* for file '%s'", core_path.c_str());
    return false;
  }
  // The cache names its records by cloud URI.
  map->MakeExpired(map->NewTransID(), uri, 1);
  map->MakeExpired(map->NewTransID(), uri, 0);
  LogPrintf(kLogDev, "FileSyncManager: expired cache for '%s'", uri.c_str());
  return true;
}

std::mutex g_mutex;  // guards g_fs
FSP_FILE_SYSTEM* g_fs = nullptr;

// A peer may post its notice while the bucket still answers with the old object (an upload
// that completes in the background, a listing that lags): what this mount read in that window
// would stay cached. The same paths are expired again a little later.
class Resettle {
 public:
  static Resettle& Get() {
    static Resettle* r = new Resettle();
    return *r;
  }
  void Add(std::vector<std::string> uris) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.size() >= kMaxQueued) {
      LogPrintf(kLogWarning, "FileSyncManager: %zu late refreshes queued; one dropped", queue_.size());
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto delay : {std::chrono::seconds(2), std::chrono::seconds(6), std::chrono::seconds(12)}) {
      queue_.push_back({now + delay, uris});
    }
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { Run(); });
      thread_.detach();
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    std::chrono::steady_clock::time_point due;
    std::vector<std::string> uris;
  };
  static constexpr size_t kMaxQueued = 4096;
  void Run();
  std::mutex mutex_;  // guards queue_
  std::condition_variable cv_;
  std::deque<Item> queue_;
  std::thread thread_;
};

void Resettle::Run() {
  for (;;) {
    std::vector<std::string> uris;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait_for(lock, std::chrono::milliseconds(500));
      const auto now = std::chrono::steady_clock::now();
      for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->due <= now) {
          uris.insert(uris.end(), it->uris.begin(), it->uris.end());
          it = queue_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (uris.empty()) {
      continue;
    }
    std::vector<std::string> names;
    for (const std::string& uri : uris) {
      if (Expire(uri)) {
        names.push_back(uri);
      }
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_fs != nullptr) {
      NotifyRemoteChanges(g_fs, names);
    }
  }
}

}  // namespace

bool HandleRemoteEvent(FSP_FILE_SYSTEM* fs, const notify::FsEvent& event,
                       const std::string& base) {
  LogPrintf(kLogDev, "FileSyncManager::HandleEvent: %d on %s", event.event_, event.arg1_.c_str());
  notify::RemoteChange change;
  std::string reason;
  if (!notify::ResolveRemoteChange(event, base, &change, &reason) ||
      change.kind == notify::RemoteChange::kNone) {
    return true;
  }
  std::vector<std::string> touched = {change.path};
  if (change.kind == notify::RemoteChange::kRenamed) {
    touched.push_back(change.new_path);
  }
  std::vector<std::string> names;
  for (const std::string& uri : touched) {
    if (!Expire(uri)) {
      continue;
    }
    names.push_back(uri);
    if (change.kind != notify::RemoteChange::kDirectory) {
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
  NotifyRemoteChanges(fs, names);
  Resettle::Get().Add(names);
  return true;
}

void StartFileSync(FSP_FILE_SYSTEM* fs) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fs = fs;
  }
  SetSyncObjectStore(std::make_shared<S3SyncObjectStore>());
  SetUploadSettleHook([](const std::string& uri) {
    if (!WriteCache::Instance()->Synchronize(uri, std::chrono::seconds(30), true)) {
      LogPrintf(kLogWarning, "Change notice of %s sent before its upload ended", uri.c_str());
    }
  });
  notify::SetRemoteEventHandler([](const notify::FsEvent& e, const std::string& base) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_fs == nullptr ? true : HandleRemoteEvent(g_fs, e, base);
  });
  NotificationHooks& hooks = MonitorHooks();
  hooks.register_bucket_root = [](const std::string& scheme, const std::string& bucket) {
    if (NotificationsDispatchHub* hub = NotificationsDispatchHub::Instance()) {
      if (!hub->RegisterBucketRoot(scheme + bucket)) {
        LogPrintf(kLogError, "Failed to register bucket root '%s%s' for notifications",
                  scheme.c_str(), bucket.c_str());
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

void StopFileSync() {
  if (NotificationMonitor* m = NotificationMonitor::Instance()) {
    m->CleanupWatchers();
  }
  notify::SetRemoteEventHandler(nullptr);
  SetUploadSettleHook(nullptr);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_fs = nullptr;
}

}  // namespace tovi::frontend
