// The background runner of a cloud file system's POSIX attributes: about every 5 seconds it
// stores the attribute changes waiting in the metadata cache (object metadata for buckets that
// keep it, hidden attribute objects always), and once per consolidation interval it runs the
// file system's consolidation. A failed write or consolidation is logged and retried with
// back-off; records not written go back to the cache; the runner keeps running. At stop it
// waits (bounded) for the deleted-objects queue and writes every pending change.
//
// The runner is a template over the attribute record type. A Record has the members
// `std::string origin_object`, `std::string object_path`, `bool cloud_metadata_written` and an
// unsigned `st_mode`. What it needs of the metadata cache, of the attribute encoders and of the
// back end's metadata writer comes through AttributeRunnerHost<Record>.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/DeletedObjectsQueue.h"
#include "tovifs/clientfs/RemoteClientFS.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

// Implemented by the back end over its metadata cache, the attribute encoders and its metadata
// writer. Called from the runner thread and from consolidation workers (never two at once).
template <class Record>
class AttributeRunnerHost {
 public:
  virtual ~AttributeRunnerHost() = default;
  // Records whose change is at least `min_age_ms` old, each handed out once.
  virtual std::vector<Record> GetAttributesToWrite(uint32_t min_age_ms) = 0;
  // Hidden attribute object names the cache itself queued for storing.
  virtual std::vector<std::string> GetAttributeRecordsToPersist() = 0;
  // Takes back such names that were not stored, for a later pass.
  virtual void ReturnAttributeRecordNames(std::vector<std::string> names) = 0;
  // Takes back records that were handed out but not written, for a later pass.
  virtual void ReturnAttributes(std::vector<Record> records) = 0;
  // The kind letter of the cached entry of `object_path`, 0 when none is cached.
  virtual char CachedKind(const std::string& object_path, const std::shared_ptr<CloudClient>& client) = 0;
  // Names (pairs to join) of the single attribute object of one changed record.
  virtual std::vector<std::pair<std::string, std::string>> EncodeAttributeMarker(
      const Record& record, size_t prefix_length, uint32_t period, int32_t max_name) = 0;
  // Names of the partial-consolidation parts of several changed records of one directory.
  virtual std::vector<std::string> EncodeAttributePayloadParts(const std::vector<Record>& records,
                                                               const std::string& prefix,
                                                               uint32_t period, int32_t max_name) = 0;
  // Writes the object metadata of the records with up to `parallelism` writers.
  virtual bool SavePosixMetadata(const std::vector<Record>& records, int parallelism) = 0;
  // Consolidation switches of the process-wide POSIX settings.
  virtual bool AttrCleanup() = 0;
  virtual bool MarkerCleanup() = 0;
};

// Thread-safe: Start and Stop from the owning file system; passes serialise on mutex_.
template <class Record>
class PosixAttributeMaintenanceRunner {
 public:
  using NowMs = std::function<int64_t()>;  // wall-clock milliseconds; injectable for tests
  static int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  PosixAttributeMaintenanceRunner(RemoteClientFS& fs, CloudClientManager& manager,
                                  DeletedObjectsQueue& queue, AttributeRunnerHost<Record>& host,
                                  NowMs now_ms = &WallMs)
      : fs_(fs), manager_(manager), queue_(queue), host_(host), now_ms_(std::move(now_ms)) {
    if (const char* minutes = std::getenv("TOVI_CONSOLIDATION_PERIOD_MIN")) {
      interval_s_ = static_cast<int32_t>(std::strtol(minutes, nullptr, 10) * 60);
      const uint32_t interval = static_cast<uint32_t>(interval_s_);
      period_s_ = interval < 300 ? 300 : interval - interval % 300;
    }
  }
  ~PosixAttributeMaintenanceRunner() { Stop(std::chrono::seconds(0)); }

  int64_t ConsolidationInterval() const { return interval_s_; }
  uint64_t ConsolidationPeriod() const { return period_s_; }

  // Starts the thread and returns once it runs.
  void Start() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (thread_.joinable()) {
      return;
    }
    stop_requested_ = false;
    started_ = false;
    thread_ = std::thread([this] { Run(); });
    started_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return started_.load(); });
  }
  // Wakes the thread; it waits up to `final_wait` for the deleted-objects queue, writes every
  // pending change and ends. Returns when it has ended.
  void Stop(std::chrono::milliseconds final_wait = std::chrono::seconds(30)) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!thread_.joinable()) {
        return;
      }
      final_wait_ = final_wait;
      stop_requested_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // One attribute pass (mutex_ must not be held). `min_age_ms` 0 disables the rate limit.
  void PersistAttributesPass(uint32_t min_age_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    PassLocked(min_age_ms, false);
  }
  // Steps of a cycle after the pass: starts a consolidation when it is due.
  void ConsolidationStep() {
    if (!(host_.AttrCleanup() || (fs_.FsTypeName() == "s3" && host_.MarkerCleanup()))) {
      return;
    }
    const int64_t now_s = now_ms_() / 1000;
    // After a failure the next attempt comes after the back-off, not a whole interval later.
    const bool due = consolidation_retry_s_ != 0 ? now_s >= consolidation_retry_s_
                                                 : now_s > last_consolidation_s_ + interval_s_;
    if (!due) {
      return;
    }
    if (queue_.IsBusy()) {
      return;
    }
    last_consolidation_s_ = now_s;
    std::string root;
    if (!ConsolidationRoot(root)) {
      return;
    }
    const bool ok = fs_.RunConsolidation(root, period_s_, 300, [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      PassLocked(stop_requested_ ? 0 : 1000, false);
      return stop_requested_.load();
    });
    if (ok) {
      consolidation_backoff_s_ = 0;
      consolidation_retry_s_ = 0;
      return;
    }
    consolidation_backoff_s_ = consolidation_backoff_s_ == 0 ? 60 : std::min<int64_t>(consolidation_backoff_s_ * 2, 3600);
    consolidation_retry_s_ = now_s + consolidation_backoff_s_;
    LogPrintf(kLogWarning, "Consolidation from root %s failed; retrying in %lds", root.c_str(),
              static_cast<long>(consolidation_backoff_s_));
  }
  // The time before which no further non-final pass writes (after a failure).
  int64_t RetryAtMs() const { return retry_at_ms_; }

 private:
  // The consolidation root from TOVI_PERMISSION_CTL_ROOT_DIR; false when the value fits no form.
  bool ConsolidationRoot(std::string& root) const {
    const char* value = std::getenv("TOVI_PERMISSION_CTL_ROOT_DIR");
    root.clear();
    if (value == nullptr) {
      return true;
    }
    const std::string text = value;
    const std::string type(fs_.FsTypeName());
    if (text.rfind(type + ":/", 0) == 0) {
      root = text;
      return true;
    }
    const std::string layer = "/" + GetCloudPrefix() + "/" + type + "/";
    if (text.rfind(layer, 0) == 0) {
      root = text.substr(layer.size());
      return true;
    }
    return false;
  }

  void Run() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      started_ = true;
    }
    started_cv_.notify_all();
    while (true) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, std::chrono::seconds(5), [this] { return stop_requested_.load(); });
        if (stop_requested_) {
          break;
        }
        PassLocked(1000, false);
      }
      ConsolidationStep();
    }
    // Final pass: deletions first (bounded), then every change however recent.
    const auto deadline = std::chrono::steady_clock::now() + final_wait_;
    while (queue_.IsBusy() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    PassLocked(0, true);
  }

  // Requires mutex_.
  void PassLocked(uint32_t min_age_ms, bool final_pass) {
    const int64_t now = now_ms_();
    if (min_age_ms != 0) {
      if (now - pass_started_ms_ < 5000 || now < retry_at_ms_) {
        return;
      }
      pass_started_ms_ = now;
    }
    if (!final_pass && queue_.IsBusy()) {
      return;
    }
    std::vector<Record> records = host_.GetAttributesToWrite(min_age_ms);
    std::vector<std::string> cache_names = host_.GetAttributeRecordsToPersist();
    if (records.empty() && cache_names.empty()) {
      return;
    }
    std::map<std::string, std::vector<Record>> groups;
    std::vector<Record> metadata_records;
    std::vector<Record> held_back;
    for (Record& record : records) {
      const std::shared_ptr<CloudClient> client = manager_.GetClient(record.origin_object, false);
      const CLOUDURI location = manager_.ParseUri(record.origin_object);
      // Only a location without any entry (the container or bucket itself) has nothing to
      // store; Azure writes the prefix of its top-level entries empty, so the name decides.
      if (location.prefix.empty() && location.name.empty()) {
        continue;
      }
      std::string parent = record.origin_object;
      if (!parent.empty() && parent.back() == '/') {
        parent.pop_back();
      }
      const size_t slash = parent.rfind('/');
      if (slash != std::string::npos) {
        parent.resize(slash);
      }
      if (queue_.IsMarkedForDeletion(parent) || !fs_.isOfType(parent.c_str(), false)) {
        continue;
      }
      if (client != nullptr && !record.cloud_metadata_written) {
        const int32_t mode = client->GetCredentials().posix_mode;
        if (mode == Credentials::EnabledWithMetadata || mode == Credentials::PermissiveWithMetadata) {
          const bool is_dir = record.object_path.empty() || record.object_path.back() == '/';
          if (fs_.isOfType(record.object_path.c_str(), !is_dir)) {
            const char kind = host_.CachedKind(record.object_path, client);
            if (kind != 'H' && kind != 'h' && kind != 'S' && kind != 's' && kind != 'f') {
              Record copy = record;
              copy.st_mode |= is_dir ? 0x4000 : 0x8000;
              metadata_records.push_back(std::move(copy));
            }
          }
        }
      }
      const std::string key = fs_.CloudUriToPath(CloudUriParent(location));
      groups[key].push_back(std::move(record));
    }
    std::vector<std::string> names;
    for (auto& [key, group] : groups) {
      const std::shared_ptr<CloudClient> client = manager_.GetClient(key, false);
      if (client == nullptr) {
        // Without the bucket's path limits the names cannot be built: try again later.
        for (Record& r : group) {
          held_back.push_back(std::move(r));
        }
        group.clear();
        continue;
      }
      const Credentials c = client->GetCredentials();
      if (group.size() == 1) {
        for (const auto& [a, b] : host_.EncodeAttributeMarker(group[0], key.size(), c.split_at, c.max_path_size)) {
          const bool join = (a.empty() || a.back() != '/') && (b.empty() || b.front() != '/');
          names.push_back(key + a + (join ? "/" : "") + b);
        }
      } else {
        for (std::string& name :
             host_.EncodeAttributePayloadParts(group, key, c.split_at, c.max_path_size)) {
          names.push_back(std::move(name));
        }
      }
    }
    for (const std::string& name : cache_names) {
      names.push_back(name);
    }
    // The names looked at above may be removed meanwhile: the stores hold their keys, so that
    // a deletion of them (or of a directory above) goes after the stores, and look again under
    // the hold, so that a removal made before it sends nothing. The hidden objects' directories
    // are looked at by UpdateAttributeSubdir.
    std::vector<std::string> keys = names;
    for (const Record& r : metadata_records) {
      keys.push_back(r.object_path);
    }
    DeletedObjectsQueue::StoreHold hold(queue_, std::move(keys));
    std::erase_if(metadata_records, [this](const Record& r) {
      const bool is_dir = r.object_path.empty() || r.object_path.back() == '/';
      return queue_.IsMarkedForDeletion(r.object_path) ||
             !fs_.isOfType(r.object_path.c_str(), !is_dir);
    });
    bool ok = true;
    if (!names.empty()) {
      const int written = fs_.UpdateAttributeSubdir({}, names, 50);
      ok = written >= static_cast<int>(names.size());
      if (ok && !metadata_records.empty()) {
        ok = host_.SavePosixMetadata(metadata_records, 50);
      }
    }
    if (!ok) {
      for (auto& [key, group] : groups) {
        for (Record& r : group) {
          held_back.push_back(std::move(r));
        }
      }
      if (!cache_names.empty()) {
        host_.ReturnAttributeRecordNames(std::move(cache_names));
      }
      backoff_ms_ = backoff_ms_ == 0 ? 5000 : std::min<int64_t>(backoff_ms_ * 2, 300000);
      retry_at_ms_ = now + backoff_ms_;
      LogPrintf(kLogWarning, "Attribute write failed; %lu records kept, retrying in %ld ms",
                static_cast<unsigned long>(held_back.size()), static_cast<long>(backoff_ms_));
    } else {
      backoff_ms_ = 0;
      retry_at_ms_ = 0;
    }
    if (!held_back.empty()) {
      host_.ReturnAttributes(std::move(held_back));
    }
  }

  RemoteClientFS& fs_;
  CloudClientManager& manager_;
  DeletedObjectsQueue& queue_;
  AttributeRunnerHost<Record>& host_;
  const NowMs now_ms_;
  int32_t interval_s_ = 3600;
  uint64_t period_s_ = 3600;
  int64_t last_consolidation_s_ = 0;   // runner thread only
  int64_t consolidation_retry_s_ = 0;  // runner thread only
  int64_t consolidation_backoff_s_ = 0;

  std::mutex mutex_;  // guards the pass state and serialises every pass; the flags below
  std::condition_variable wake_;
  std::condition_variable started_cv_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> started_{false};
  std::chrono::milliseconds final_wait_{30000};
  int64_t pass_started_ms_ = 0;
  int64_t retry_at_ms_ = 0;
  int64_t backoff_ms_ = 0;
  std::thread thread_;
};

}  // namespace tovi
