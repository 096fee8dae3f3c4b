// The notification sender.
#include "tovifs/notify/NotificationSender.h"

#include <curl/curl.h>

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

struct Body {
  std::string data;
  size_t offset = 0;
};

size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = std::min(size * count, body->data.size() - body->offset);
  memcpy(buffer, body->data.data() + body->offset, n);
  body->offset += n;
  return n;
}

size_t KeepAnswer(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<std::string*>(user);
  if (answer->size() < 1024) {
    answer->append(data, std::min(size * count, 1024 - answer->size()));
  }
  return size * count;
}

}  // namespace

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

bool NotificationSender::Initialise() {
  std::lock_guard<std::mutex> lock(init_mutex_);
  if (init_done_) {
    return init_ok_;
  }
  init_done_ = true;
  if (url_.empty()) {
    LogPrintf(kLogWarning, "[NotificationSender] [%s] Failed to initialize NotificationSender: %s",
              tag_.c_str(), "no usable notification_url");
    return false;
  }
  auto [hash, seed] = GetSyncInfoCache()->GetHashSeed(bucket_root_, path_part_);
  if (hash.empty() || seed.empty()) {
    LogPrintf(kLogWarning, "[NotificationSender] [%s] Failed to initialize NotificationSender: %s",
              tag_.c_str(), "Failed to get bucket hash or seed");
    return false;
  }
  channel_hash_ = hash;
  seed_ = seed;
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

bool NotificationSender::ProcessQueue() {
  bool took = false;
  for (;;) {
    FsEvent event;
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      if (queue_.empty()) {
        return took;
      }
      event = std::move(queue_.front());
      queue_.pop_front();
    }
    took = true;
    if (!Initialise()) {
      LogPrintf(kLogWarning, "[%s] Cannot process events: initialization failed", tag_.c_str());
      failed_.fetch_add(1);
      continue;
    }
    SendEvent(event);
  }
}

void NotificationSender::SendEvent(const FsEvent& event) {
  CURL* curl = static_cast<CURL*>(curl_);
  const std::string rnd = RandomHexString(8);
  const std::string token = NotificationToken(GetNotificationTokenTag(), channel_hash_, rnd);
  const std::string url = url_ + token + "/" + rnd;
  Body body;
  body.data = EncryptEvents(DeriveNotificationKey(bucket_root_, seed_), ivs_.Next(), {event});
  if (body.data.empty()) {
    LogPrintf(kLogWarning, "[%s] Failed to encrypt events", tag_.c_str());
    failed_.fetch_add(1);
    return;
  }
  LogPrintf(kLogDev, "[%s] Sending event to url: '%s' type=0x%02x (%s) arg1='%s' match_id=%lld",
            tag_.c_str(), url.c_str(), event.event_, FsEventTypeName(event.event_).c_str(),
            event.arg1_.c_str(), static_cast<long long>(event.match_id));
  std::string answer;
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
    LogPrintf(kLogWarning, "[%s] Failed to send notification: %s (type=0x%02x %s arg1='%s')",
              tag_.c_str(), curl_easy_strerror(rc), event.event_, name.c_str(),
              event.arg1_.c_str());
    failed_.fetch_add(1);
  } else if (status < 200 || status > 299) {
    LogPrintf(kLogWarning,
              "[%s] Failed to send notification: HTTP status %ld (type=0x%02x %s arg1='%s')",
              tag_.c_str(), status, event.event_, name.c_str(), event.arg1_.c_str());
    failed_.fetch_add(1);
  } else {
    LogPrintf(kLogDev, "[%s] Event sent successfully: type=0x%02x (%s) arg1='%s'", tag_.c_str(),
              event.event_, name.c_str(), event.arg1_.c_str());
    sent_.fetch_add(1);
  }
}

}  // namespace tovi::notify
