// GetClient, POSIX-mode resolution and the manager singletons.
#include "tovifs/cloud/CloudClientManager.h"

#include <cstdlib>

#include "tovifs/cloud/GeneralPool.h"
#include "tovifs/clientfs/RemoteClientFS.h"
#include "tovifs/foundation/CloudOptions.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

// Background tasks hold the shared Alive record instead of the manager. They reach the manager
// through its pointer, which is cleared on retirement, so a task that runs late finds null and
// returns.
CloudClientManager::CloudClientManager(bool wait_lister)
    : unreachable_(60, 1000), wait_lister_(wait_lister), alive_(std::make_shared<Alive>()) {
  clients_.max_load_factor(1.0f);
  alive_->manager = this;
}

// Both steps may already have been done by Stop and are harmless to repeat: the pointer is cleared
// again, and a thread already joined and reset is skipped.
CloudClientManager::~CloudClientManager() {
  RetireBackgroundTasks();
  StopBackgroundThread();
}

// Must not be called with clients_lock_ held. A running store task holds the shared side of this
// mutex while it waits for clients_lock_, so the two would block each other.
void CloudClientManager::RetireBackgroundTasks() {
  // Waits for a running background task and keeps later ones from reaching this manager.
  std::unique_lock<std::shared_mutex> lock(alive_->mutex);
  alive_->manager = nullptr;
}

CLOUDURI CloudClientManager::ParseUri(std::string uri) const {
  return ParseBaseUri(uri, Provider());
}

int64_t CloudClientManager::BaseExpiryMs() {
  // Widened before the multiplication: 3,000,000 seconds are 3,000,000,000 ms, more than 32 bits
  // can hold signed.
  return static_cast<int64_t>(CloudOptions::Current().expiry_base) * 1000;
}

void CloudClientManager::AttachPosixModeStore(PosixModeStore* store) {
  std::unique_lock<std::shared_mutex> lock(store_mutex_);
  store_ = store;
}

int32_t CloudClientManager::StoredModeWithWindow(const std::string& bucket_uri,
                                                 int64_t window_ms) const {
  // Readers share this lock for the length of the call. Detaching takes it exclusively, so the
  // store cannot be detached in the middle of a lookup. With no store the answer is 0, which
  // GetClient takes as nothing stored.
  std::shared_lock<std::shared_mutex> lock(store_mutex_);
  return store_ == nullptr ? 0 : store_->GetPosixModeForBucket(bucket_uri, window_ms);
}

int32_t CloudClientManager::GetStoredPosixMode(const std::string& bucket_uri, const Credentials&) {
  return StoredModeWithWindow(bucket_uri, BaseExpiryMs());
}

bool CloudClientManager::StorePosixMode(const std::string& bucket_uri, int32_t mode,
                                        bool answered) {
  std::shared_lock<std::shared_mutex> lock(store_mutex_);
  // Without a store this reports success, so that a queued task drops its entry instead of
  // retrying for a store that is gone.
  return store_ == nullptr || store_->SetPosixModeForBucket(bucket_uri, mode, answered);
}

// Records the mode for a bucket and starts at most one task for it at a time. The caller holds
// clients_lock_, which guards pending_. A failed store is not rescheduled here: a later GetClient
// for the bucket comes back to this function.
void CloudClientManager::QueueStoreLocked(const std::string& bucket_uri, int32_t mode,
                                          bool answered) {
  PendingStore& pending = pending_[bucket_uri];
  pending.mode = mode;
  pending.answered = answered;
  // Two reasons to wait: a task is already under way, or the one-second pause after a failed try
  // is not over. The entry stays in pending_ for a later call.
  if (pending.in_flight || std::chrono::steady_clock::now() < pending.next) {
    return;
  }
  pending.in_flight = true;
  ++pending.tries;
  // Persisting leaves the lock; a pool that is already stopped only loses the store.
  const bool queued = RunOnGeneralPool(ThreadPool::TimePoint{}, [alive = alive_, bucket_uri, mode,
                                                                  answered] {
    // Held to the end of the task, so RetireBackgroundTasks cannot finish while the manager is in
    // use.
    std::shared_lock<std::shared_mutex> lock(alive->mutex);
    CloudClientManager* manager = alive->manager;
    if (manager == nullptr) {
      return;
    }
    // The store is called without clients_lock_, so slow persistence does not hold up GetClient.
    // The entry has to be looked up again afterwards, as the map may have changed meanwhile.
    const bool stored = manager->StorePosixMode(bucket_uri, mode, answered);
    std::lock_guard<std::mutex> clients(manager->clients_lock_);
    auto it = manager->pending_.find(bucket_uri);
    if (it == manager->pending_.end()) {
      return;
    }
    // The entry goes away on success or once kStoreTries tries are used up, which bounds the work
    // for a store that keeps refusing.
    if (stored || it->second.tries >= kStoreTries) {
      manager->pending_.erase(it);
      return;
    }
    it->second.in_flight = false;
    it->second.next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  });
  // No task will run to clear in_flight, so the entry is removed; left in place, it would block
  // later stores for this bucket.
  if (!queued) {
    pending_.erase(bucket_uri);
  }
}

void CloudClientManager::SetClientFactory(ClientFactory factory) {
  std::lock_guard<std::mutex> lock(clients_lock_);
  factory_ = std::move(factory);
}

void CloudClientManager::SetClockForTesting(UnreachableBucketCache::Clock clock) {
  std::lock_guard<std::mutex> lock(clients_lock_);
  unreachable_.SetClock(std::move(clock));
}

size_t CloudClientManager::ClientCount() {
  std::lock_guard<std::mutex> lock(clients_lock_);
  return clients_.size();
}

// Logged when a client is built, before it is verified, so the warning appears even if
// verification then fails.
void CloudClientManager::WarnInsecureTransport(const CloudClient& client, const std::string& name) {
  const Credentials c = client.GetCredentials();
  if (c.skip_ssl_verify) {
    LogPrintf(kLogWarning, "Bucket %s: TLS certificates are not verified (no-verify-ssl)",
              name.c_str());
  }
  if (c.no_ssl) {
    LogPrintf(kLogWarning, "Bucket %s: requests are sent without TLS (disable-ssl)", name.c_str());
  }
}

// Returns null when there is no factory, when the factory yields nothing, or when verification
// fails. GetClient runs it under clients_lock_, which also guards factory_.
std::shared_ptr<CloudClient> CloudClientManager::BuildClient(CLOUDURI location,
                                                             const std::string& name, bool alt) {
  if (!factory_) {
    LogPrintf(kLogError, "GetClient: no %s client is available", Provider().c_str());
    return nullptr;
  }
  // location is a copy, so filling in the name here does not reach GetClient, whose later tests
  // for an empty bucket still see the original value.
  if (location.bucket.empty()) {
    location.bucket = name;
  }
  std::shared_ptr<CloudClient> client = factory_(location, alt);
  if (client != nullptr) {
    WarnInsecureTransport(*client, name);
  }
  return client != nullptr && client->VerifyClient() ? client : nullptr;
}

// Returns the cached client for a bucket, building, refreshing or refusing it as needed, and
// settles its POSIX mode. All of this happens under one lock, so two threads asking for a new
// bucket get the same client and verify it once.
std::shared_ptr<CloudClient> CloudClientManager::GetClient(const std::string& uri,
                                                           bool skip_posix_resolution) {
  const bool alt = IsAltUri(uri);
  const CLOUDURI location = ParseUri(uri);
  const std::string name = ClientName(location, alt);
  std::shared_ptr<CloudClient> client;
  {
    std::lock_guard<std::mutex> lock(clients_lock_);
    // Asked before the client map, so a bucket that failed recently is refused without another
    // build and verification.
    if (unreachable_.IsUnreachable(name)) {
      LogPrintf(kLogTrace, "GetClient: bucket %s is unreachable, returning nullptr", name.c_str());
      return nullptr;
    }
    auto it = clients_.find(name);
    if (it == clients_.end()) {
      client = BuildClient(location, name, alt);
      if (client == nullptr) {
        unreachable_.MarkUnreachable(name);
        LogPrintf(kLogDebug, "GetClient: VerifyClient failed for new client, bucket %s, returning nullptr",
                  name.c_str());
        return nullptr;
      }
      it = clients_.emplace(name, client).first;
    }
    // The replacement is built before the old entry is erased. Callers still holding the old
    // client keep it alive through their shared pointer. If the new one fails verification, the
    // old one is dropped too and the name is marked unreachable.
    if (it->second->NeedsReload()) {
      std::shared_ptr<CloudClient> fresh = BuildClient(location, name, alt);
      clients_.erase(it);
      if (fresh == nullptr) {
        unreachable_.MarkUnreachable(name);
        LogPrintf(kLogDebug,
                  "GetClient: VerifyClient failed for refreshed client, bucket %s, returning nullptr",
                  name.c_str());
        return nullptr;
      }
      it = clients_.emplace(name, fresh).first;
    }
    client = it->second;
    // Checked on each call, so a forced mode also reaches clients built or refreshed after
    // EnablePosixForBucket. It takes precedence over the stored and the resolved mode.
    if (forced_posix_.count(name) != 0) {
      client->EnablePosix();
    } else if (!skip_posix_resolution && client->ResolvedPosixMode() == 0 &&
               !location.bucket.empty()) {
      const std::string bucket_uri = location.ToString();
      const int32_t stored = GetStoredPosixMode(bucket_uri, client->GetCredentials());
      const int32_t mode = client->ResolvePosixMode(bucket_uri, stored);
      // Stores only what is new: a mode that came from the store (stored not 0) is not written
      // back, and a mode of 0 is no result.
      if (stored == 0 && mode != 0) {
        // A bucket that does not exist gives no tag either: only a mode it gave proves it.
        const int32_t resolved = client->ResolvedPosixMode();
        QueueStoreLocked(bucket_uri, mode, resolved != 0 && resolved != Credentials::NotSet);
      }
    } else if (!pending_.empty() && !location.bucket.empty()) {
      // A mode the store could not take yet (its bucket's root was not met then).
      const std::string bucket_uri = location.ToString();
      auto it = pending_.find(bucket_uri);
      if (it != pending_.end()) {
        QueueStoreLocked(bucket_uri, it->second.mode, it->second.answered);
      }
    }
  }
  return client;
}

// Drops both the client and the unreachable mark, so the next GetClient builds anew at once. The
// result tells whether a client was cached; false does not mean the mark was absent. A forced
// POSIX setting survives.
bool CloudClientManager::ForgetClient(const std::string& uri) {
  const CLOUDURI location = ParseUri(uri);
  if (location.bucket.empty()) {
    return false;
  }
  const std::string name = ClientName(location, IsAltUri(uri));
  std::lock_guard<std::mutex> lock(clients_lock_);
  unreachable_.Forget(name);
  return clients_.erase(name) != 0;
}

// Remembers the name even when no client exists yet, and switches an existing client at once. A
// URI without a bucket is ignored.
void CloudClientManager::EnablePosixForBucket(const std::string& uri) {
  const CLOUDURI location = ParseUri(uri);
  if (location.bucket.empty()) {
    return;
  }
  const std::string name = ClientName(location, IsAltUri(uri));
  std::lock_guard<std::mutex> lock(clients_lock_);
  forced_posix_.insert(name);
  const auto it = clients_.find(name);
  if (it != clients_.end()) {
    it->second->EnablePosix();
  }
}

void CloudClientManager::DisablePosixForBucket(const std::string& uri) {
  const CLOUDURI location = ParseUri(uri);
  if (location.bucket.empty()) {
    return;
  }
  const std::string name = ClientName(location, IsAltUri(uri));
  std::lock_guard<std::mutex> lock(clients_lock_);
  // Removed from the set first; otherwise the next GetClient would turn POSIX on again.
  forced_posix_.erase(name);
  const auto it = clients_.find(name);
  if (it != clients_.end()) {
    it->second->DisablePosix();
  }
}

void CloudClientManager::SetBackgroundThread(std::unique_ptr<std::thread> thread) {
  // The earlier thread must be joined before it is replaced: destroying a joinable std::thread
  // ends the process through std::terminate.
  StopBackgroundThread();
  running_.store(true);
  background_thread_ = std::move(thread);
}

void CloudClientManager::StopBackgroundThread() {
  if (!background_thread_) {
    return;
  }
  // The order of the two steps is the whole difference. When waiting is wanted, running_ stays
  // true during the join, so a thread that watches it can finish its work. Otherwise it is cleared
  // first, so that such a thread can stop early.
  if (wait_lister_) {
    if (background_thread_->joinable()) {
      background_thread_->join();
    }
    running_.store(false);
  } else {
    running_.store(false);
    if (background_thread_->joinable()) {
      background_thread_->join();
    }
  }
  background_thread_.reset();
}

// The work is done once. The first test is a shortcut without the lock; the exchange under the
// mutex decides between callers that arrive together.
void CloudClientManager::Stop() {
  if (stopping_.load()) {
    return;
  }
  std::lock_guard<std::mutex> lock(stop_mutex_);
  if (stopping_.exchange(true)) {
    return;
  }
  // Before the derived part is torn down: a pool task still running calls virtual members.
  RetireBackgroundTasks();
  // Comes before the join, so that a derived class can cancel work the thread might otherwise be
  // waiting for.
  OnStop();
  StopBackgroundThread();
}

// The process-wide slots. A manager is built under GetClientManagerLock and published with
// an atomic exchange; Release hands the old one over without touching it.
struct ManagerSlots {
  template <class Manager>
  static Manager* Instance(std::atomic<Manager*>& slot) {
    Manager* manager = slot.load();
    if (manager != nullptr) {
      return manager;
    }
    std::lock_guard<std::mutex> lock(GetClientManagerLock());
    manager = slot.load();
    if (manager == nullptr) {
      manager = new Manager();
      slot.exchange(manager);
    }
    return manager;
  }
  template <class Manager>
  static void Shutdown(std::atomic<Manager*>& slot, bool destroy) {
    if (Manager* manager = slot.load()) {
      // Stopping is done outside the slots' lock, since it can wait for tasks and a thread.
      // Without destroy the stopped manager stays in its slot, and Instance keeps returning it.
      manager->Stop();
    }
    if (destroy) {
      Manager* gone = nullptr;
      {
        // Under the slots' lock, so that DetachPosixModeStoreEverywhere never sees it go.
        std::lock_guard<std::mutex> lock(GetClientManagerLock());
        gone = slot.exchange(nullptr);
      }
      // Deleted after the lock is released; the slot is already empty, so Instance can build a new
      // manager. Deleting null, when there was none, does nothing.
      delete gone;
    }
  }
  static std::atomic<S3ClientManager*> s3;
  static std::atomic<GSClientManager*> gs;
  static std::atomic<AZClientManager*> az;
};

// std::atomic has a constexpr constructor, so these slots are set before any dynamic
// initialisation and may be used from other static constructors.
std::atomic<S3ClientManager*> ManagerSlots::s3{nullptr};
std::atomic<GSClientManager*> ManagerSlots::gs{nullptr};
std::atomic<AZClientManager*> ManagerSlots::az{nullptr};

// Only the presence of the variable counts: set to "0" or to nothing, it still makes the manager
// wait for its background thread.
S3ClientManager::S3ClientManager() : CloudClientManager(std::getenv("TOVI_WAIT_LISTER") != nullptr) {}

S3ClientManager* S3ClientManager::Instance() { return ManagerSlots::Instance(ManagerSlots::s3); }
void S3ClientManager::Shutdown(bool destroy) { ManagerSlots::Shutdown(ManagerSlots::s3, destroy); }
// Empties the slot and gives the manager to the caller, who owns it from then on. It is neither
// stopped nor deleted here, and the next Instance builds another.
S3ClientManager* S3ClientManager::Release() { return ManagerSlots::s3.exchange(nullptr); }

int32_t S3ClientManager::GetStoredPosixMode(const std::string& bucket_uri, const Credentials& c) {
  if (c.host_kind != Credentials::StorageGrid) {
    return CloudClientManager::GetStoredPosixMode(bucket_uri, c);
  }
  // StorageGRID answers bucket-tag reads slowly: trust a stored mode for a day.
  return StoredModeWithWindow(bucket_uri, 86400000);
}

void CloudClientManager::DetachPosixModeStoreEverywhere(PosixModeStore* store) {
  if (store == nullptr) {
    return;
  }
  // The slots' lock keeps a manager from being freed while it is looked at.
  std::lock_guard<std::mutex> slots(GetClientManagerLock());
  // Once this loop is done, no manager in the three slots refers to the store. The exclusive lock
  // waits for calls in progress, so none of these managers is still inside the store on return.
  CloudClientManager* managers[] = {ManagerSlots::s3.load(), ManagerSlots::gs.load(),
                                    ManagerSlots::az.load()};
  for (CloudClientManager* manager : managers) {
    if (manager == nullptr) {
      continue;
    }
    std::unique_lock<std::shared_mutex> lock(manager->store_mutex_);
    // A manager attached to a different store keeps it.
    if (manager->store_ == store) {
      manager->store_ = nullptr;
    }
  }
}

GSClientManager* GSClientManager::Instance() { return ManagerSlots::Instance(ManagerSlots::gs); }
// Unlike Instance, this does not create a manager and may return null.
GSClientManager* GSClientManager::Existing() { return ManagerSlots::gs.load(); }
// The argument is ignored: the manager is stopped and destroyed in either case, as for Azure,
// while S3 honours the flag.
void GSClientManager::Shutdown(bool) { ManagerSlots::Shutdown(ManagerSlots::gs, true); }
GSClientManager* GSClientManager::Release() { return ManagerSlots::gs.exchange(nullptr); }

AZClientManager::AZClientManager()
    : CloudClientManager(false), token_(std::make_shared<FlagCancellationToken>()) {}

AZClientManager* AZClientManager::Instance() { return ManagerSlots::Instance(ManagerSlots::az); }
// Leaves the stopped manager in its slot, so pointers to it stay valid. Shutdown is still needed
// to free it.
void AZClientManager::StopOnly() {
  if (AZClientManager* manager = ManagerSlots::az.load()) {
    manager->Stop();
  }
}
void AZClientManager::Shutdown(bool) { ManagerSlots::Shutdown(ManagerSlots::az, true); }
AZClientManager* AZClientManager::Release() { return ManagerSlots::az.exchange(nullptr); }

void AZClientManager::OnStop() {
  // The Azure manager passes false for waiting, so stopping cancels the token. Stop calls this
  // before joining the background thread, which lets work that watches the token end early.
  if (!WaitLister() && token_ != nullptr) {
    token_->Cancel();
  }
}

}  // namespace tovi
