// The notification monitor and its thread.
#include "tovifs/notify/NotificationMonitor.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/TrustedFile.h"
#include "tovifs/foundation/ServiceObserver.h"
#include "tovifs/notify/ChannelIdentity.h"
#include "tovifs/notify/NotificationEndpoint.h"
#include "tovifs/notify/NotificationWatcher.h"

namespace tovi {
namespace {
// Runs the watch transfers on one thread through a curl multi handle. Callers register and
// unregister paths; under mutex_ these calls only change entries_, and the monitor thread does the
// curl work. Each pass applies pending adds and removals, drives the transfers, resyncs recovered
// watches, re-arms finished ones and then waits for traffic, a due restart or a wake-up. Instance
// creates the monitor on demand, and its destructor stops and joins the thread before freeing what
// the thread uses.
std::mutex g_monitor_mutex;  // guards creation and destruction of g_monitor
std::atomic<NotificationMonitor*> g_monitor{nullptr};
std::atomic<bool> g_destroyed{false};

// The steady clock keeps restart times right when the wall clock is set.
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

CURLM* Multi(void* m) { return static_cast<CURLM*>(m); }
CURL* Easy(void* e) { return static_cast<CURL*>(e); }

}  // namespace

void NotificationMonitor::Init() {
  NotifyServiceObserver("NotificationMonitor::Init");
  Instance();
}

// The first load avoids the lock once a monitor exists; the second test under the lock keeps two
// threads from creating two. The result can be null when the constructor throws, and a later call
// then tries again.
NotificationMonitor* NotificationMonitor::Instance() {
  NotificationMonitor* monitor = g_monitor.load();
  if (monitor != nullptr || g_destroyed.load()) {
    return monitor;
  }
  std::lock_guard<std::mutex> lock(g_monitor_mutex);
  if (g_monitor.load() == nullptr && !g_destroyed.load()) {
    try {
      g_monitor.store(new NotificationMonitor());
    } catch (const std::exception& e) {
      LogPrintf(kLogError, "[NotificationMonitor] %s", e.what());
    }
  }
  return g_monitor.load();
}

void NotificationMonitor::Destroy() {
  NotifyServiceObserver("NotificationMonitor::Destroy");
  std::lock_guard<std::mutex> lock(g_monitor_mutex);
  // The pointer is cleared before the destructor runs, and the lock is held until the thread is
  // joined. Code on the monitor thread must therefore not call Instance() at that time: it would
  // wait for this lock while the join waits for it.
  delete g_monitor.exchange(nullptr);
}

NotificationMonitor::NotificationMonitor() {
  multi_ = curl_multi_init();
  if (multi_ == nullptr) {
    throw std::runtime_error("Failed to initialize curl multi handle");
  }
  // Non-blocking, so neither a wake-up nor the read that drains it can stall its thread.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    // A constructor that throws gets no destructor call, so the multi handle has to be released by
    // hand.
    curl_multi_cleanup(Multi(multi_));
    multi_ = nullptr;
    throw std::runtime_error("Failed to create wake descriptor");
  }
  // Started last, because the loop uses multi_ and wake_fd_ from its first pass.
  thread_ = std::thread([this] { MonitorLoop(); });
}

NotificationMonitor::~NotificationMonitor() { CleanupWatchers(); }

// The eventfd adds up writes, so several wake-ups merge into one, and one sent before the thread
// waits is not lost.
void NotificationMonitor::Wake() {
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));
  }
}

// Callers hold mutex_, since this writes entries_. The entry goes into the map only after
// PrepareWatch has succeeded, so a failure leaves no half-made watcher behind.
bool NotificationMonitor::CreateWatcher(const std::string& key, std::string* why) {
  if (stop_.load()) {
    if (why != nullptr) *why = "the notification monitor is stopping";
    return false;
  }
  Entry entry;
  try {
    entry.watcher = std::make_unique<notify::NotificationWatcher>(key);
    entry.watcher->PrepareWatch();
  } catch (const std::exception& e) {
    LogPrintf(kLogWarning, "Failed to create watcher for '%s': %s", key.c_str(), e.what());
    if (why != nullptr) *why = e.what();
    return false;
  }
  entry.count = 1;
  entry.pending_add = true;
  entries_[key] = std::move(entry);
  // Reaches a thread that sleeps because the map was empty. One waiting in curl_multi_wait needs
  // the Wake() of the caller.
  cv_.notify_one();
  return true;
}

// Counts registrations per normalized path, so two registrations need two calls of
// UnregisterWatcher before the watch ends.
bool NotificationMonitor::RegisterWatcher(const std::string& path) {
  const std::string key = notify::NormalizeCloudUri(path);
  bool result = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      result = CreateWatcher(key);
      if (result) {
        LogPrintf(kLogDev, "Registered watcher for: %s", key.c_str());
      }
    } else if (it->second.scheduled_removal) {
      // The thread has not yet taken the entry out, so the same watcher carries on and counting
      // starts again at 1.
      it->second.scheduled_removal = false;
      it->second.count = 1;
      LogPrintf(kLogDev, "Cancelled pending unregistration for: %s", key.c_str());
    } else {
      ++it->second.count;
    }
  }
  if (result) {
    Wake();
  }
  return result;
}

// Unlike RegisterWatcher it leaves the count of a live entry alone: a count of 3 stays 3, so it
// can be called repeatedly without matching unregistrations.
bool NotificationMonitor::EnsureWatcher(const std::string& path, std::string* why) {
  const std::string key = notify::NormalizeCloudUri(path);
  bool created = false;
  bool result = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.scheduled_removal) {
      it->second.scheduled_removal = false;
      it->second.count = 1;
      LogPrintf(kLogDev, "EnsureWatcher: cancelled pending unregistration for: %s", key.c_str());
    } else if (it == entries_.end()) {
      result = created = CreateWatcher(key, why);
      if (created) {
        LogPrintf(kLogDev, "EnsureWatcher: registered watcher for: %s", key.c_str());
      }
    }
  }
  if (created) {
    Wake();
  }
  return result;
}

void NotificationMonitor::UnregisterWatcher(const std::string& path) {
  const std::string key = notify::NormalizeCloudUri(path);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.scheduled_removal) {
      LogPrintf(kLogWarning, "Trying to unregister non-existant watcher: %s", key.c_str());
      return;
    }
    // From 2 to 1 the watch goes on; from 1 to 0 it is marked for removal.
    if (--it->second.count > 0) {
      LogPrintf(kLogDev, "Unregistered watcher for: %s, %lu remaining", key.c_str(),
                static_cast<unsigned long>(it->second.count));
      return;
    }
    // Only marked here: a curl multi handle must not be used by two threads at once, so the
    // monitor thread takes the transfer out on its next pass.
    it->second.scheduled_removal = true;
    LogPrintf(kLogDev, "Scheduled deferred unregistration of watcher for: %s", key.c_str());
  }
  Wake();
}

uint64_t NotificationMonitor::RegistrationCount(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(notify::NormalizeCloudUri(path));
  return it == entries_.end() || it->second.scheduled_removal ? 0 : it->second.count;
}

size_t NotificationMonitor::WatcherCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Includes entries marked for removal, for which RegistrationCount already reports 0.
  return entries_.size();
}

void NotificationMonitor::MonitorLoop() {
  while (!stop_.load()) {
    // Collects the earliest pending restart of this pass; INT64_MAX means that none is waiting.
    int64_t next_add_ns = INT64_MAX;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Waits for the first watcher in slices, so that a stop is seen in bounded time.
      while (entries_.empty() && !stop_.load()) {
        cv_.wait_for(lock, std::chrono::seconds(1));
      }
      if (stop_.load()) {
        break;
      }
      const int64_t now = SteadyNs();
      for (auto it = entries_.begin(); it != entries_.end();) {
        Entry& e = it->second;
        if (e.scheduled_removal) {
          // The transfer must leave the multi handle before the erase destroys its watcher.
          if (e.watcher->IsInMulti()) {
            curl_multi_remove_handle(Multi(multi_), Easy(e.watcher->GetTransfer()));
          }
          LogPrintf(kLogDev, "Completed deferred unregistration of watcher for: %s",
                    it->first.c_str());
          it = entries_.erase(it);
          continue;
        }
        if (e.pending_add && !e.watcher->IsInMulti()) {
          if (e.add_at_ns <= now) {
            LogPrintf(kLogDev, "[NotificationMonitor] Adding curl handle for: '%s'",
                      it->first.c_str());
            const CURLMcode mc =
                curl_multi_add_handle(Multi(multi_), Easy(e.watcher->GetTransfer()));
            // On failure pending_add stays set, so the next pass tries again.
            if (mc == CURLM_OK) {
              e.watcher->SetInMulti(true);
              e.pending_add = false;
            } else {
              LogPrintf(kLogWarning, "Failed to add handle to multi for '%s': %s",
                        it->first.c_str(), curl_multi_strerror(mc));
            }
          } else if (e.add_at_ns < next_add_ns) {
            next_add_ns = e.add_at_ns;
          }
        }
        ++it;
      }
    }
    // The receive callbacks, and through them the remote-event handler, run in here without
    // the lock.
    int running = 0;
    // An error here concerns the multi handle itself; a single failed transfer is reported through
    // curl_multi_info_read below.
    const CURLMcode mc = curl_multi_perform(Multi(multi_), &running);
    if (mc != CURLM_OK) {
      LogPrintf(kLogWarning, "curl_multi_perform failed: %s", curl_multi_strerror(mc));
      break;
    }
    // Watches that failed and now reach the service again: changes posted meanwhile were not
    // heard. The handler runs without the lock, as the receive callbacks do.
    std::vector<notify::NotificationWatcher*> back;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [key, e] : entries_) {
        if (e.resync && !e.scheduled_removal && e.watcher->IsInMulti() &&
            e.watcher->RequestSent()) {
          // Cleared before the call, so one outage brings one Resync. The pointers are gathered
          // under the lock and used after it, which lets a handler register watchers without
          // blocking on mutex_.
          e.resync = false;
          back.push_back(e.watcher.get());
        }
      }
    }
    // Entries are erased only on this thread, so the watchers stay.
    for (notify::NotificationWatcher* w : back) {
      w->Resync();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(Multi(multi_), &left)) {
        if (msg->msg != CURLMSG_DONE) {
          continue;
        }
        CURL* easy = msg->easy_handle;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        const int code = static_cast<int>(msg->data.result);
        auto it = entries_.begin();
        // curl names only the transfer, so its entry is found by comparing handles.
        while (it != entries_.end() && it->second.watcher->GetTransfer() != easy) {
          ++it;
        }
        curl_multi_remove_handle(Multi(multi_), easy);
        if (it == entries_.end()) {
          LogPrintf(kLogWarning,
                    "[NotificationMonitor] curl easy handle finished (code=%d, http=%ld) but no "
                    "watcher found",
                    code, status);
          continue;
        }
        Entry& e = it->second;
        e.watcher->SetInMulti(false);
        LogPrintf(kLogDev, "[NotificationMonitor] curl easy handle finished (code=%d, http=%ld) for '%s'",
                  code, status, it->first.c_str());
        if (stop_.load()) {
          continue;
        }
        // A watch the service ended in order (idle 504, or a stream that delivered) opens again
        // at once; a failed one (refused connection, error status, a stream cut before it said
        // anything) waits a growing back-off, so a relay that is down is not hammered.
        const bool orderly = (msg->data.result == CURLE_OK && (status == 200 || status == 504)) ||
                             e.watcher->HeardFrom();
        if (orderly) {
          e.backoff_ms = 0;
        } else {
          // Failures in a row wait kFirstBackoffMs, then twice and four times that, up to
          // kMaxBackoffMs. An orderly end sets the value to 0, so the next failure starts from the
          // first step again.
          e.backoff_ms = e.backoff_ms == 0 ? kFirstBackoffMs
                                           : std::min(e.backoff_ms * 2, kMaxBackoffMs);
          // Stays set over further failures until a restarted watch has sent its request; the
          // check after curl_multi_perform then triggers the Resync.
          e.resync = true;
          if (msg->data.result == CURLE_SSL_CONNECT_ERROR &&
              notify::UrlScheme(e.watcher->url()) == "https") {
            // Mostly a plain-http service named with https://: it answers the TLS hello with
            // text. Said once; the watch keeps trying.
            static std::atomic<bool> told{false};
            // exchange returns the old value, so only the first failure of the process logs this.
            if (!told.exchange(true)) {
              LogPrintf(kLogError,
                        "Notification service '%s': the TLS handshake failed (%s); is it a "
                        "plain-http service named with https://?",
                        notify::UsableNotificationUrl().c_str(),
                        curl_easy_strerror(msg->data.result));
            }
          }
          LogPrintf(kLogDev, "[NotificationMonitor] watch of '%s' failed, retrying in %lld ms",
                    it->first.c_str(), static_cast<long long>(e.backoff_ms));
        }
        e.watcher->LearnHeartbeat(status);
        try {
          e.watcher->PrepareWatch();
        } catch (const std::exception& ex) {
          LogPrintf(kLogWarning, "[NotificationMonitor] Failed to prepare watcher '%s' for restart: %s",
                    it->first.c_str(), ex.what());
          continue;
        }
        // Milliseconds become nanoseconds: a back-off of 500 adds 500,000,000. After an orderly
        // end nothing is added and the transfer is due on the next pass.
        e.add_at_ns = SteadyNs() + e.backoff_ms * 1'000'000;
        e.pending_add = true;
        restarts_.fetch_add(1);
        if (e.add_at_ns < next_add_ns) {
          next_add_ns = e.add_at_ns;
        }
      }
    }
    if (stop_.load()) {
      break;
    }
    int timeout_ms = 1000;
    if (next_add_ns != INT64_MAX) {
      const int64_t until = (next_add_ns - SteadyNs()) / 1'000'000;
      // A restart due in 300 ms shortens the wait to 300, one due in 5 s leaves it at 1000 and is
      // worked out again next pass, and an overdue one gives 0.
      timeout_ms = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(until, timeout_ms)));
    }
    // Waiting on the wake descriptor along with curl's sockets lets a new registration or a stop
    // interrupt the wait.
    curl_waitfd extra{};
    extra.fd = wake_fd_;
    extra.events = CURL_WAIT_POLLIN;
    int ready = 0;
    if (curl_multi_wait(Multi(multi_), &extra, 1, timeout_ms, &ready) != CURLM_OK) {
      LogPrintf(kLogWarning, "curl_multi_wait failed");
    }
    // Reading sets the eventfd back to zero; left unread it would stay ready and every later wait
    // would return at once.
    if (extra.revents != 0) {
      uint64_t value = 0;
      (void)!read(wake_fd_, &value, sizeof(value));
    }
  }
  LogPrintf(kLogDev, "Exited NotificationMonitor internal thread!");
}

void NotificationMonitor::CleanupWatchers() {
  LogPrintf(kLogDev, "[NotificationMonitor] Cleaning up watchers");
  // Set before both wake-ups, so a thread roused by either one finds the flag.
  stop_.store(true);
  cv_.notify_all();
  Wake();
  if (thread_.joinable()) {
    // From here on no other thread drives multi_, so the transfers can be taken out from this one.
    thread_.join();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [key, e] : entries_) {
      if (e.watcher->IsInMulti()) {
        // Order of release: transfers leave the multi handle, then the watchers are destroyed,
        // then the multi handle is freed.
        curl_multi_remove_handle(Multi(multi_), Easy(e.watcher->GetTransfer()));
        e.watcher->SetInMulti(false);
      }
    }
    entries_.clear();
  }
  if (multi_ != nullptr) {
    curl_multi_cleanup(Multi(multi_));
    multi_ = nullptr;
  }
  if (wake_fd_ >= 0) {
    close(wake_fd_);
    wake_fd_ = -1;
  }
  LogPrintf(kLogDev, "[NotificationMonitor] Cleaned up watchers");
}

void NotificationMonitor::LoadConfig() {
  NotifyServiceObserver("NotificationMonitor::LoadConfig");
  const std::string path = GetNotificationConfig();
  if (path.empty()) {
    LogPrintf(kLogDev, "No config path set. Not loading config file.");
    return;
  }
  LogPrintf(kLogDev, "[NotificationMonitor] config path: %s", path.c_str());
  std::string text;
  std::string why;
  TrustedFileRule rule;
  rule.follow_links = true;
  if (!ReadTrustedFile(path, rule, &text, &why)) {
    // A file that does not exist is normal and passes silently; other reasons are logged.
    if (errno != ENOENT) {
      LogPrintf(kLogWarning, "[NotificationMonitor] notification config %s not read: it %s",
                path.c_str(), why.c_str());
    }
    return;
  }
  std::vector<std::string> paths;
  try {
    nlohmann::json doc = nlohmann::json::parse(text);
    if (doc.is_object() && doc.contains("watchers") && doc["watchers"].is_array()) {
      for (const auto& v : doc["watchers"]) {
        if (v.is_string()) {
          paths.push_back(v.get<std::string>());
        }
      }
    }
  } catch (const std::exception&) {
    // A document that fails to parse registers nothing.
    paths.clear();
  }
  NotificationMonitor* monitor = Instance();
  if (monitor == nullptr) {
    return;
  }
  for (const std::string& p : paths) {
    // One path that fails does not keep the remaining ones from being registered.
    if (!monitor->RegisterWatcher(p)) {
      LogPrintf(kLogWarning, "Failed to init notif watcher for uri '%s' because of e '%s'",
                p.c_str(), "registration failed");
    }
  }
}

}  // namespace tovi
