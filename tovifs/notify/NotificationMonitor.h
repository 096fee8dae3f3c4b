// The receiving half of change notifications: one watcher per watched location, all driven by
// one thread through one multi-transfer handle. Registrations are counted per location; the
// last unregistration removes the watcher on the thread's next pass. A watch that ends is
// opened again with a fresh token; one that failed waits a growing back-off first.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovi {

namespace notify {
class NotificationWatcher;
}

// Thread-safe. Register/Unregister from any thread; the monitor thread alone touches the
// multi handle and the transfers while it runs.
class NotificationMonitor {
 public:
  // Creates the process-wide monitor once; later calls do nothing.
  static void Init();
  // The process-wide monitor, created on first use; null after Destroy.
  static NotificationMonitor* Instance();
  // Stops and frees the monitor when it exists.
  static void Destroy();
  // Registers the "watchers" of the notification configuration file.
  static void LoadConfig();

  ~NotificationMonitor();

  // One more registration of `path`'s location (a watcher is built on the first). False when
  // the watcher cannot be built (no service, no sync values) or the monitor is stopping.
  bool RegisterWatcher(const std::string& path);
  // A watcher for `path`'s location without counting a further registration. On failure
  // `why` (when given) says why the watcher could not be built.
  bool EnsureWatcher(const std::string& path, std::string* why = nullptr);
  // One registration fewer; the last one removes the watcher.
  void UnregisterWatcher(const std::string& path);
  // Stops the thread and releases every watch; may be called more than once.
  void CleanupWatchers();

  // Registrations of the normalised location (0 when none).
  uint64_t RegistrationCount(const std::string& path);
  size_t WatcherCount();
  // Watch requests that ended and were opened again.
  uint64_t restarts() const { return restarts_.load(); }

  // Back-off limits of a watch that failed (transport error or an unexpected status).
  static constexpr int64_t kFirstBackoffMs = 250;
  static constexpr int64_t kMaxBackoffMs = 8000;

 private:
  NotificationMonitor();
  struct Entry {
    std::unique_ptr<notify::NotificationWatcher> watcher;
    uint64_t count = 0;
    bool scheduled_removal = false;
    int64_t backoff_ms = 0;
    int64_t add_at_ns = 0;  // steady clock; when the watch may be added (again)
    bool pending_add = false;
    // A watch failed: once a later one reaches the service, the location is looked up again.
    bool resync = false;
  };
  bool CreateWatcher(const std::string& key, std::string* why = nullptr);  // with mutex_ held
  void MonitorLoop();
  void Wake();

  std::mutex mutex_;  // guards entries_ and every watcher's in-multi flag
  std::condition_variable cv_;
  std::map<std::string, Entry> entries_;
  void* multi_ = nullptr;
  int wake_fd_ = -1;  // eventfd: only this process can wake the thread
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> restarts_{0};
};

}  // namespace tovi
