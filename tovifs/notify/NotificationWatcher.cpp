// The notification watcher.
#include "tovifs/notify/NotificationWatcher.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <stdexcept>

#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/notify/ChannelIdentity.h"
#include "tovifs/notify/NotificationEndpoint.h"
#include "tovifs/notify/NotificationInfo.h"
#include "tovifs/notify/SyncInfoCache.h"

namespace tovi::notify {
namespace {

// Keeps a long-running subscription to the change events of one location and passes what arrives
// to a process-wide handler. The constructor resolves the channel and sets up the curl handle, but
// performs no transfer; PrepareWatch must run before each one to set a fresh URL and the baselines
// that HeardFrom and LearnHeartbeat compare against. During the transfer libcurl calls OnData,
// which feeds the stream reader, and the reader calls the handler with decoded events. The
// heartbeat interval is shared by all watchers, so what one learns from a gateway time-out goes
// into the next URL of the others.
std::atomic<int> g_heartbeat{0};
std::mutex g_handler_mutex;  // guards g_handler
RemoteEventHandler g_handler;

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t SystemUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Redirects are followed only to the same scheme and only a few times.
constexpr long kMaxRedirects = 3;

}  // namespace

void SetRemoteEventHandler(RemoteEventHandler handler) {
  std::lock_guard<std::mutex> lock(g_handler_mutex);
  g_handler = std::move(handler);
}

// Returns a copy so that the handler runs without g_handler_mutex held. A call already under way
// can therefore still use the old handler after it has been replaced.
RemoteEventHandler GetRemoteEventHandler() {
  std::lock_guard<std::mutex> lock(g_handler_mutex);
  return g_handler;
}

int NotificationWatcher::HeartbeatInterval() { return g_heartbeat.load(); }
void NotificationWatcher::ResetHeartbeatInterval() { g_heartbeat.store(0); }

// Throws when the service, bucket, hash, seed or curl handle is missing. The handle is created
// after the other checks because the destructor does not run for a constructor that throws, and an
// earlier handle would leak.
NotificationWatcher::NotificationWatcher(const std::string& location) {
  const std::string service = UsableNotificationUrl();
  if (service.empty()) {
    throw std::runtime_error(
        GetNotificationUrl().empty()
            ? "notification_url is not set (TOVI_OPTIONS=\"notification_enable "
              "notification_url=https://...\")"
            : "the notification_url is refused: https is required (plain http only to this "
              "machine)");
  }
  scheme_ = UrlScheme(service);
  auto [root, path] = SplitBucketRoot(location);
  if (root.empty()) {
    throw std::runtime_error("Incorrect path supplied: " + location);
  }
  bucket_root_ = root;
  path_part_ = path;
  auto [hash, seed] = GetSyncInfoCache()->GetHashSeed(root, path);
  if (hash.empty()) {
    throw std::runtime_error(
        "the bucket's sync object could not be read or created (see the log for the request "
        "that failed)");
  }
  if (seed.empty()) {
    throw std::runtime_error("Failed to get bucket seed");
  }
  channel_hash_ = hash;
  reader_ = std::make_unique<StreamReader>(root, seed);
  base_url_ = service + "/subscribe/" + hash + "/" + std::to_string(NotificationInfo()) + "/";
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    throw std::runtime_error("Failed to initialize curl");
  }
  curl_ = curl;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &NotificationWatcher::OnData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  // The handle keeps the raw address of this object, both here and for OnData, so the watcher must
  // stay at the same address for as long as the handle is in use.
  curl_easy_setopt(curl, CURLOPT_PRIVATE, this);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, scheme_.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Allowing only the service's own scheme keeps an https watch from being redirected to plain
  // http.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, scheme_.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 15L);
  // Limits connecting only. No limit is set for the whole transfer, since a watch is meant to stay
  // open; dead connections are found by the keep-alive probes instead.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
}

NotificationWatcher::~NotificationWatcher() {
  if (curl_ != nullptr) {
    curl_easy_cleanup(static_cast<CURL*>(curl_));
  }
}

void NotificationWatcher::PrepareWatch() {
  const std::string rnd = RandomHexString(8);
  const std::string token = NotificationToken(GetNotificationTokenTag(), channel_hash_, rnd);
  url_ = base_url_ + token + "/" + rnd;
  const int hb = g_heartbeat.load();
  if (hb > 0) {
    url_ += "?hb=" + std::to_string(hb);
  }
  curl_easy_setopt(static_cast<CURL*>(curl_), CURLOPT_URL, url_.c_str());
  LogPrintf(kLogTrace, "Prepared watch at '%s'", url_.c_str());
  watch_start_ns_ = SteadyNs();
  const StreamReader::Counters& c = reader_->counters();
  // HeardFrom compares against this sum, so frames counted during earlier watches do not make a
  // new one look alive.
  frames_at_start_ = c.heartbeats + c.messages + c.dropped + c.replays;
  reader_->ResetBuffer();
}

// Dropped and replayed frames count too: even an unusable frame shows that the service is
// answering on this watch.
bool NotificationWatcher::HeardFrom() const {
  const StreamReader::Counters& c = reader_->counters();
  return c.heartbeats + c.messages + c.dropped + c.replays > frames_at_start_;
}

// libcurl leaves this time at 0 until connecting and any TLS handshake are done and the transfer
// is about to begin.
bool NotificationWatcher::RequestSent() const {
  curl_off_t pretransfer = 0;
  return curl_easy_getinfo(static_cast<CURL*>(curl_), CURLINFO_PRETRANSFER_TIME_T, &pretransfer) ==
             CURLE_OK &&
         pretransfer > 0;
}

// Reports one MULTIPLE_CHANGES event for the whole location, because changes made while the watch
// was down may have been missed. The path goes without its leading slash: "/docs" becomes "docs",
// and "/" becomes an empty string.
void NotificationWatcher::Resync() {
  LogPrintf(kLogWarning,
            "The watch of '%s%s' is back after a failure: what this mount holds of it is looked "
            "up again",
            bucket_root_.c_str(), path_part_ == "/" ? "" : path_part_.c_str());
  RemoteEventHandler handler = GetRemoteEventHandler();
  if (!handler) {
    return;
  }
  FsEvent e;
  e.event_ = FsEvent::MULTIPLE_CHANGES;
  e.arg1_ = path_part_.size() > 1 ? path_part_.substr(1) : std::string();
  e.filesize_ = -1;
  e.event_created_timestamp_ = SystemUs();
  handler(e, bucket_root_ + "/" + path_part_);
}

// Takes a 504 as the server's idle time-out and asks for heartbeats at three quarters of it: a
// watch cut after 60 s gives 45, sent as "?hb=45" from the next PrepareWatch on. A 504 within 2 s
// is ignored as too early to measure a time-out.
void NotificationWatcher::LearnHeartbeat(long status) {
  if (status != 504) {
    return;
  }
  const int64_t elapsed_ns = SteadyNs() - watch_start_ns_;
  if (elapsed_ns < 2'000'000'000) {
    return;
  }
  const long long d = elapsed_ns / 1'000'000'000;
  const int interval = static_cast<int>(d * 3 / 4);
  if (interval == 0) {
    return;
  }
  const int old = g_heartbeat.load();
  if (old == 0) {
    LogPrintf(kLogDev, "Learned heartbeat interval: %ds (server timeout ~%llds)", interval, d);
  } else if (old != interval) {
    LogPrintf(kLogDev, "Updated heartbeat interval: %ds -> %ds (server timeout ~%llds)", old,
              interval, d);
  }
  g_heartbeat.store(interval);
}

size_t NotificationWatcher::OnData(char* data, size_t size, size_t count, void* self_ptr) {
  auto* self = static_cast<NotificationWatcher*>(self_ptr);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(static_cast<CURL*>(self->curl_), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    return n;  // an error page is no stream
  }
  const std::string base = self->bucket_root_ + "/" + self->path_part_;
  RemoteEventHandler handler = GetRemoteEventHandler();
  const bool ok = self->reader_->Feed(data, n, SystemUs(), [&](const FsEvent& e) {
    // Without a handler the event counts as accepted, so the stream keeps running.
    return handler ? handler(e, base) : true;
  });
  // Returning 0 for a non-empty block makes libcurl end the transfer with a write error, which is
  // how a failed Feed closes the watch.
  return ok ? n : 0;
}

}  // namespace tovi::notify
