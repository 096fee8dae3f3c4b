// The process-wide change-notification monitor: watches the notification service for changes
// made by other clients. For now it is the process-wide object with its configuration step; the
// watchers and the long-poll loop come with the notification client.
#pragma once

#include <string>

namespace tovi {

// Init, LoadConfig and Destroy are meant for start-up and exit, on one thread; Instance may be
// called from any thread.
class NotificationMonitor {
 public:
  // Creates the process-wide monitor once; later calls do nothing.
  static void Init();
  // The process-wide monitor, created on first use.
  static NotificationMonitor* Instance();
  // Stops and frees the monitor when it exists; clears the pointer.
  static void Destroy();
  // Reads the notification configuration (the notification_config option) and sets up the
  // watchers. Errors are logged, not returned.
  static void LoadConfig();

  // The configuration text read by the last LoadConfig.
  const std::string& Config() const { return config_; }

 private:
  NotificationMonitor() = default;

  std::string config_;
};

}  // namespace tovi
