// Client managers: one process-wide manager per cloud provider hands out one verified client
// per bucket (per account and container on Azure), refuses buckets that failed within the last
// minute, rebuilds clients that need reloading, and settles each bucket's POSIX mode once.
//
// The back ends plug their client classes in with SetClientFactory. The metadata cache plugs
// in where POSIX modes persist with AttachPosixModeStore (interface PosixModeStore below).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "tovifs/cloud/CloudClient.h"
#include "tovifs/cloud/UnreachableBucketCache.h"

namespace tovi {

// Where a bucket's resolved POSIX mode persists between runs; implemented by the metadata
// map of the record store. Both calls must be thread-safe.
class PosixModeStore {
 public:
  virtual ~PosixModeStore() = default;
  // The stored mode of the bucket root URI ("s3://bucket/") when its record is fresh within
  // `window_ms`, else 0.
  virtual int32_t GetPosixModeForBucket(const std::string& bucket_uri, int64_t window_ms) = 0;
  // `answered`: the bucket itself gave the mode (its tag, label or metadata), so it exists.
  // False when the mode cannot be stored yet (a mode the bucket did not give, while the store
  // has not met the bucket's root): the manager tries again at a later GetClient.
  virtual bool SetPosixModeForBucket(const std::string& bucket_uri, int32_t mode,
                                     bool answered) = 0;
};

// A cancellation signal the Azure manager owns; the Azure client implements it over its
// request layer. Thread-safe.
class CancellationToken {
 public:
  virtual void Cancel() = 0;
  virtual ~CancellationToken() = default;
};

// The default token: a flag that requests can poll.
class FlagCancellationToken : public CancellationToken {
 public:
  void Cancel() override { cancelled_.store(true); }
  bool IsCancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

// Thread-safe. Lock order: clients_lock_ before a client's own mutex; stop_mutex_ alone.
class CloudClientManager {
 public:
  using ClientFactory = std::function<std::shared_ptr<CloudClient>(const CLOUDURI&, bool alt)>;

  virtual ~CloudClientManager();
  CloudClientManager(const CloudClientManager&) = delete;
  CloudClientManager& operator=(const CloudClientManager&) = delete;

  // "s3", "gs" or "az".
  virtual std::string Provider() const = 0;
  virtual std::shared_ptr<CancellationToken> GetCancellationToken() { return nullptr; }
  // Base: the Google parser with Provider().
  virtual CLOUDURI ParseUri(std::string uri) const;
  virtual bool IsAltUri(const std::string& uri) const { return IsAltUriFor(uri, Provider()); }
  // The bucket's persisted mode, 0 when none or no store is attached.
  virtual int32_t GetStoredPosixMode(const std::string& bucket_uri, const Credentials& c);
  // True when stored, or when there is nowhere to store it.
  virtual bool StorePosixMode(const std::string& bucket_uri, int32_t mode, bool answered = true);
  virtual std::string ClientName(const CLOUDURI& location, bool alt) const {
    return MakeClientName(location, alt, false);
  }

  // The client of the bucket of `uri`; null when it is unreachable or cannot be verified.
  // `skip_posix_resolution` for callers at the bucket root that must not settle the mode.
  std::shared_ptr<CloudClient> GetClient(const std::string& uri, bool skip_posix_resolution);
  template <class Client>
  std::shared_ptr<Client> GetClientAs(const std::string& uri, bool skip_posix_resolution) {
    return std::dynamic_pointer_cast<Client>(GetClient(uri, skip_posix_resolution));
  }

  // Drops the cached client of the bucket of `uri` and its unreachable mark, so that the next
  // GetClient builds the client anew from the credential store. True when a client was dropped;
  // callers that still hold it keep a working client.
  bool ForgetClient(const std::string& uri);

  void SetClientFactory(ClientFactory factory);
  // Not owned; the file system attaches it when it starts its background work and detaches
  // (null) before it goes. Waits for a running use of the store it replaces.
  void AttachPosixModeStore(PosixModeStore* store);
  // Detaches `store` from every existing manager that holds it (never builds a manager);
  // when this returns, no manager uses it any more.
  static void DetachPosixModeStoreEverywhere(PosixModeStore* store);
  void SetClockForTesting(UnreachableBucketCache::Clock clock);

  // Forces POSIX on (or lifts that) for the bucket of `uri`, keyed by its client name.
  void EnablePosixForBucket(const std::string& uri);
  void DisablePosixForBucket(const std::string& uri);

  bool IsStopping() const { return stopping_.load(); }
  bool WaitLister() const { return wait_lister_; }
  bool IsRunning() const { return running_.load(); }
  void SetBackgroundThread(std::unique_ptr<std::thread> thread);
  void StopBackgroundThread();
  // Detaches the manager from its pending pool tasks; waits for one that is running.
  void RetireBackgroundTasks();
  // The stop step of shutdown (once): stopping set, token cancelled, background thread stopped.
  void Stop();
  // The number of live clients.
  size_t ClientCount();

 protected:
  explicit CloudClientManager(bool wait_lister);
  // Default of the freshness window of a stored POSIX mode: the record store's expiry unit.
  static int64_t BaseExpiryMs();
  // Runs inside Stop, under the stop mutex, before the background thread stops.
  virtual void OnStop() {}
  // The stored mode of a bucket within a freshness window (0 without a store).
  int32_t StoredModeWithWindow(const std::string& bucket_uri, int64_t window_ms) const;

 private:
  std::shared_ptr<CloudClient> BuildClient(CLOUDURI location, const std::string& name, bool alt);
  // Logs the transport-security warnings of a newly built client.
  static void WarnInsecureTransport(const CloudClient& client, const std::string& name);

  // Queues the persisting of `mode` for `bucket_uri` on the general pool (clients_lock_ held).
  void QueueStoreLocked(const std::string& bucket_uri, int32_t mode, bool answered);
  // Modes resolved but not stored yet, tried again at a GetClient at most once a second and
  // at most kStoreTries times.
  struct PendingStore {
    int32_t mode = 0;
    bool answered = false;
    int tries = 0;
    bool in_flight = false;
    std::chrono::steady_clock::time_point next;
  };
  static constexpr int kStoreTries = 120;

  std::mutex clients_lock_;  // guards clients_, unreachable_, forced_posix_, factory_, pending_
  std::unordered_map<std::string, PendingStore> pending_;
  std::unordered_map<std::string, std::shared_ptr<CloudClient>> clients_;
  UnreachableBucketCache unreachable_;
  std::set<std::string> forced_posix_;
  ClientFactory factory_;
  std::unique_ptr<std::thread> background_thread_;
  std::atomic<bool> running_{true};
  std::mutex stop_mutex_;  // serialises Stop
  std::atomic<bool> stopping_{false};
  const bool wait_lister_;
  // Held shared while the store is used (also from pool tasks), exclusive while it changes, so
  // a store is never used after its owner detached it. Taken after clients_lock_.
  mutable std::shared_mutex store_mutex_;
  PosixModeStore* store_ = nullptr;  // guarded by store_mutex_
  // Shared with queued store tasks: a task that runs after the manager is gone does nothing.
  struct Alive {
    std::shared_mutex mutex;  // shared by running tasks, exclusive while the manager goes
    CloudClientManager* manager = nullptr;
  };
  std::shared_ptr<Alive> alive_;
};

// S3 and S3-compatible services. Reads TOVI_WAIT_LISTER when built.
class S3ClientManager : public CloudClientManager {
 public:
  static S3ClientManager* Instance();
  // Stops the manager; with `destroy` also frees it (the next Instance builds a new one).
  static void Shutdown(bool destroy);
  // For a forked child: detaches the manager without touching it; the caller abandons it.
  static S3ClientManager* Release();

  std::string Provider() const override { return "s3"; }
  CLOUDURI ParseUri(std::string uri) const override { return ParseS3Uri(uri); }
  int32_t GetStoredPosixMode(const std::string& bucket_uri, const Credentials& c) override;

 private:
  S3ClientManager();
  friend struct ManagerSlots;
};

// Google Cloud Storage. Shutdown always frees the manager.
class GSClientManager : public CloudClientManager {
 public:
  static GSClientManager* Instance();
  // The manager when it exists, else null (never creates it).
  static GSClientManager* Existing();
  static void Shutdown(bool destroy);
  static GSClientManager* Release();
  std::string Provider() const override { return "gs"; }

 private:
  GSClientManager() : CloudClientManager(false) {}
  friend struct ManagerSlots;
};

// Azure Blob Storage: client names carry the account; the manager owns a cancellation token
// that its stop step cancels.
class AZClientManager : public CloudClientManager {
 public:
  static AZClientManager* Instance();
  // The stop step alone (the Azure file system calls it before releasing its own parts).
  static void StopOnly();
  static void Shutdown(bool destroy);
  static AZClientManager* Release();

  std::string Provider() const override { return "az"; }
  std::shared_ptr<CancellationToken> GetCancellationToken() override { return token_; }
  CLOUDURI ParseUri(std::string uri) const override { return ParseAzureUri(uri); }
  std::string ClientName(const CLOUDURI& location, bool alt) const override {
    return MakeClientName(location, alt, true);
  }
  // Replaces the token (before first use) by one of the Azure request layer.
  void SetCancellationToken(std::shared_ptr<CancellationToken> token) { token_ = std::move(token); }

 protected:
  void OnStop() override;

 private:
  AZClientManager();
  friend struct ManagerSlots;
  std::shared_ptr<CancellationToken> token_;
};

}  // namespace tovi
