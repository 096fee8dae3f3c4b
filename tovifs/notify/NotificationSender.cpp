// The notification sender.
#include "tovifs/notify/NotificationSender.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/notify/ChannelIdentity.h"
#include "tovifs/notify/NotificationEndpoint.h"
#include "tovifs/notify/NotificationInfo.h"
#include "tovifs/notify/SyncInfoCache.h"

namespace tovi::notify {
namespace {

// Queues change events and posts them one at a time, encrypted, to the notification service. Push
// only appends to the queue; ProcessQueue takes the front event, has Initialise build the channel
// URL and curl handle if that is still to be done, and hands the event to SendEvent. The outcome
// decides what follows: a sent or dropped event lets the loop go on, while a retry puts the event
// back at the front and starts a pause that RetryHeld later checks. The queue lock is released
// during the network work, so pushing never waits for a post.
struct Body {
  std::string data;
  size_t offset = 0;
};

// libcurl calls this repeatedly until it returns 0, which ends the upload. With 100 bytes left and
// room for 64, the calls return 64, then 36, then 0.
size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = std::min(size * count, body->data.size() - body->offset);
  memcpy(buffer, body->data.data() + body->offset, n);
  body->offset += n;
  return n;
}

// Stores at most 1024 bytes of the answer but reports the whole block as consumed; a smaller
// return value would make libcurl abort the transfer with a write error.
size_t KeepAnswer(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<std::string*>(user);
  if (answer->size() < 1024) {
    answer->append(data, std::min(size * count, 1024 - answer->size()));
  }
  return size * count;
}

}  // namespace

// An unusable service URL does not throw here: url_ stays empty and Initialise fails on it later.
// Only a location without a bucket root is refused at construction.
NotificationSender::NotificationSender(const std::string& location) {
  url_ = UsableNotificationUrl();
  auto [root, path] = SplitBucketRoot(location);
  if (root.empty()) {
    throw std::runtime_error("Incorrect path supplied: " + location);
  }
  bucket_root_ = root;
  path_part_ = path;
  tag_ = root + "/" + path;
}

NotificationSender::~NotificationSender() {
  if (curl_ != nullptr) {
    curl_easy_cleanup(static_cast<CURL*>(curl_));
  }
}

// Returns false when the event was not queued. The limit is checked here only, so an event that
// ProcessQueue puts back for a retry is kept even if the queue filled up meanwhile.
bool NotificationSender::Push(const FsEvent& event) {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  if (queue_.size() >= kMaxQueued) {
    LogPrintf(kLogWarning, "[NotificationSender] [%s] queue full, dropped type=0x%02x (%s) '%s'",
              tag_.c_str(), event.event_, FsEventTypeName(event.event_).c_str(),
              event.arg1_.c_str());
    return false;
  }
  queue_.push_back(event);
  LogPrintf(kLogDev,
            "[NotificationSender] Notification pushed: url='%s' type=0x%02x (%s) arg1='%s' "
            "match_id=%lld",
            url_.c_str(), event.event_, FsEventTypeName(event.event_).c_str(),
            event.arg1_.c_str(), static_cast<long long>(event.match_id));
  return true;
}

// Runs its work once and then repeats the stored result, except after a failed hash or seed
// lookup, which leaves init_done_ false so that the next call tries again. An empty URL or a
// missing curl handle is final, and ProcessQueue then drops the events it takes.
bool NotificationSender::Initialise() {
  std::lock_guard<std::mutex> lock(init_mutex_);
  if (init_done_) {
    return init_ok_;
  }
  init_done_ = true;
  init_retry_ = false;
  if (url_.empty()) {
    LogPrintf(kLogWarning, "[NotificationSender] [%s] Failed to initialize NotificationSender: %s",
              tag_.c_str(), "no usable notification_url");
    return false;
  }
  auto [hash, seed] = GetSyncInfoCache()->GetHashSeed(bucket_root_, path_part_);
  if (hash.empty() || seed.empty()) {
    LogPrintf(kLogWarning, "[NotificationSender] [%s] Failed to initialize NotificationSender: %s",
              tag_.c_str(), "Failed to get bucket hash or seed (tried again later)");
    // The sync object may be readable later (a failed request): not settled for good.
    init_done_ = false;
    init_retry_ = true;
    return false;
  }
  channel_hash_ = hash;
  seed_ = seed;
  // Appended only once hash and seed are known. Doing it before the lookup would add the suffix
  // again with every repeated attempt.
  url_ += "/notify/" + channel_hash_ + "/" + std::to_string(NotificationInfo()) + "/";
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    LogPrintf(kLogWarning, "[NotificationSender] [%s] Failed to initialize NotificationSender: %s",
              tag_.c_str(), "Failed to initialize curl easy handle");
    return false;
  }
  curl_ = curl;
  init_ok_ = true;
  return true;
}

namespace {
// The retry pause is measured on the steady clock, so setting the system time neither shortens nor
// prolongs it.
int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
// Wall-clock time, because it is compared with the creation timestamps carried by the events.
int64_t SystemNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
// A held event older than this goes out as news of now: receivers refuse messages whose events
// are older than kMaxEventAgeUs.
constexpr int64_t kRefreshHeldAfterUs = kMaxEventAgeUs / 2;
}  // namespace

// Sends until the queue is empty or an event has to be retried. Neither mutex is held while
// SendEvent runs, and init_mutex_ is released before queue_mutex_ is taken again, so the two are
// never nested.
bool NotificationSender::ProcessQueue() {
  bool took = false;
  for (;;) {
    FsEvent event;
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      if (queue_.empty() || (held_ && SteadyNowNs() < retry_at_ns_)) {
        return took;
      }
      event = std::move(queue_.front());
      queue_.pop_front();
      // Set under the same lock as the removal, so Unsent keeps counting the event while it is in
      // neither the queue nor a final state.
      in_flight_ = true;
    }
    took = true;
    Outcome outcome;
    if (Initialise()) {
      outcome = SendEvent(event);
    } else {
      LogPrintf(kLogWarning, "[%s] Cannot process events: initialization failed", tag_.c_str());
      failed_.fetch_add(1);
      std::lock_guard<std::mutex> lock(init_mutex_);
      // init_retry_ tells a passing failure, which holds the event, from a permanent one, which
      // would otherwise block the queue forever.
      outcome = init_retry_ ? Outcome::kRetry : Outcome::kDropped;
    }
    std::lock_guard<std::mutex> lock(queue_mutex_);
    in_flight_ = false;
    if (outcome != Outcome::kRetry) {
      if (held_) {
        LogPrintf(kLogWarning, "[%s] The notification service takes posts again", tag_.c_str());
      }
      held_ = false;
      retry_ms_ = 0;
      continue;
    }
    // Back at the front, before anything queued meanwhile: the order of changes stays.
    queue_.push_front(std::move(event));
    if (!held_) {
      LogPrintf(kLogWarning,
                "[%s] The notification service takes no posts; %zu events are held and tried "
                "again",
                tag_.c_str(), queue_.size());
    }
    held_ = true;
    // The pause doubles up to its limit: 500, 1000, 2000, 4000, then 8000 ms for every further
    // failure. A sent or dropped event resets it to 0.
    retry_ms_ = retry_ms_ == 0 ? kFirstRetryMs : std::min(retry_ms_ * 2, kMaxRetryMs);
    retry_at_ns_ = SteadyNowNs() + retry_ms_ * 1'000'000;
    return took;
  }
}

// The check has its own scope because ProcessQueue locks the same non-recursive mutex; calling it
// with the lock held would deadlock.
bool NotificationSender::RetryHeld() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (!held_ || queue_.empty() || SteadyNowNs() < retry_at_ns_) {
      return false;
    }
  }
  ProcessQueue();
  return true;
}

size_t NotificationSender::HeldCount() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return held_ ? queue_.size() : 0;
}

size_t NotificationSender::Unsent() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return queue_.size() + (in_flight_ ? 1 : 0);
}

// Needs a successful Initialise, which supplies curl_, seed_ and the channel URL. Every call draws
// a new random part and token, so a retried event goes to a different URL.
NotificationSender::Outcome NotificationSender::SendEvent(FsEvent& event) {
  CURL* curl = static_cast<CURL*>(curl_);
  const std::string rnd = RandomHexString(8);
  const std::string token = NotificationToken(GetNotificationTokenTag(), channel_hash_, rnd);
  const std::string url = url_ + token + "/" + rnd;
  if (SystemNowUs() - event.event_created_timestamp_ > kRefreshHeldAfterUs) {
    // The event is taken by reference, so the new timestamp stays with it if it goes back into the
    // queue. This has to happen before encryption, which fixes the content of the message.
    event.event_created_timestamp_ = SystemNowUs();
  }
  Body body;
  body.data = EncryptEvents(DeriveNotificationKey(bucket_root_, seed_), ivs_.Next(), {event});
  if (body.data.empty()) {
    LogPrintf(kLogWarning, "[%s] Failed to encrypt events", tag_.c_str());
    failed_.fetch_add(1);
    return Outcome::kDropped;
  }
  LogPrintf(kLogDev, "[%s] Sending event to url: '%s' type=0x%02x (%s) arg1='%s' match_id=%lld",
            tag_.c_str(), url.c_str(), event.event_, FsEventTypeName(event.event_).c_str(),
            event.arg1_.c_str(), static_cast<long long>(event.match_id));
  std::string answer;
  // Clears the options of the previous post but keeps live connections for reuse, so the full set
  // of options must follow. The pointers to body and answer stay valid because the perform call
  // below is synchronous.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);  // PUT, chunked: no length announced
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadBody);
  curl_easy_setopt(curl, CURLOPT_READDATA, &body);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, KeepAnswer);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  const std::string name = FsEventTypeName(event.event_);
  if (rc != CURLE_OK) {
    LogPrintf(kLogDev, "[%s] Failed to send notification: %s (type=0x%02x %s arg1='%s')",
              tag_.c_str(), curl_easy_strerror(rc), event.event_, name.c_str(),
              event.arg1_.c_str());
    failed_.fetch_add(1);
    if (rc == CURLE_SSL_CONNECT_ERROR && UrlScheme(url_) == "https") {
      // Mostly a plain-http service named with https://: it answers the TLS hello with text.
      static std::atomic<bool> told{false};
      // The flag is shared by all senders in the process, so the hint is logged once rather than
      // on every retry.
      if (!told.exchange(true)) {
        LogPrintf(kLogError,
                  "Notification service '%s': the TLS handshake failed (%s); is it a plain-http "
                  "service named with https://?",
                  UsableNotificationUrl().c_str(), curl_easy_strerror(rc));
      }
    }
    return Outcome::kRetry;
  }
  if (status < 200 || status > 299) {
    LogPrintf(kLogWarning,
              "[%s] Failed to send notification: HTTP status %ld (type=0x%02x %s arg1='%s')",
              tag_.c_str(), status, event.event_, name.c_str(), event.arg1_.c_str());
    failed_.fetch_add(1);
    // A 503, 429 or 408 holds the event for another try. Other statuses outside 2xx, such as 404,
    // drop it; so does a 302, since redirects are not followed here.
    return status >= 500 || status == 429 || status == 408 ? Outcome::kRetry : Outcome::kDropped;
  }
  LogPrintf(kLogDev, "[%s] Event sent successfully: type=0x%02x (%s) arg1='%s'", tag_.c_str(),
            event.event_, name.c_str(), event.arg1_.c_str());
  sent_.fetch_add(1);
  return Outcome::kSent;
}

}  // namespace tovi::notify
