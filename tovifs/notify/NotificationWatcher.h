// The long-poll subscription of one location on the notification service: cuts the stream into
// messages and hands each event to the remote-event handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tovifs/notify/FsEvent.h"
#include "tovifs/notify/MessageFormat.h"

namespace tovi::notify {

// Receives the events of other mounts: the event and the watched location's base text
// (bucket root, "/", path part). Installed by the front end; runs on the monitor thread.
// Returns false to stop handling the rest of the event's message.
using RemoteEventHandler = std::function<bool(const FsEvent& event, const std::string& base)>;
void SetRemoteEventHandler(RemoteEventHandler handler);
RemoteEventHandler GetRemoteEventHandler();

// Not thread-safe: built and prepared under the monitor's lock, driven by the monitor thread.
class NotificationWatcher {
 public:
  // `location`: a normalised cloud URI. Throws std::runtime_error ("Incorrect path supplied: ",
  // "Failed to get bucket hash", "Failed to get bucket seed", "Failed to initialize curl",
  // "No usable notification service") within this library.
  explicit NotificationWatcher(const std::string& location);
  ~NotificationWatcher();
  NotificationWatcher(const NotificationWatcher&) = delete;
  NotificationWatcher& operator=(const NotificationWatcher&) = delete;

  // A fresh watch URL (new random text and token, "?hb=" once learned); empties the buffer.
  void PrepareWatch();
  // Learns the heartbeat interval from a watch the service ended with 504.
  void LearnHeartbeat(long status);
  void* GetTransfer() const { return curl_; }
  bool IsInMulti() const { return in_multi_; }
  void SetInMulti(bool in) { in_multi_ = in; }
  const std::string& url() const { return url_; }
  const StreamReader& reader() const { return *reader_; }
  // Whether the current watch request has delivered a frame or heartbeat.
  bool HeardFrom() const;
  // Whether the current watch request has reached the service (its request is sent).
  bool RequestSent() const;
  // Hands the handler one directory event for the whole location: what was posted while the
  // location was not watched was not heard, so what this mount holds of it is asked again.
  void Resync();

  static int HeartbeatInterval();
  static void ResetHeartbeatInterval();

 private:
  static size_t OnData(char* data, size_t size, size_t count, void* self);

  std::string base_url_;
  std::string url_;
  std::string scheme_;
  std::string bucket_root_;
  std::string path_part_;
  std::string channel_hash_;
  void* curl_ = nullptr;
  bool in_multi_ = false;
  int64_t watch_start_ns_ = 0;
  uint64_t frames_at_start_ = 0;
  std::unique_ptr<StreamReader> reader_;
};

}  // namespace tovi::notify
