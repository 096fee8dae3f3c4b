// Metadata change events into the dispatch hub.
#include "tovifs/notify/MetadataEventSink.h"

#include <chrono>
#include <memory>

#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/notify/ChangeCollection.h"
#include "tovifs/notify/NotificationsDispatchHub.h"

namespace tovi {
// Feeds metadata changes into the dispatch hub as notifications. Publish drops the events that
// came from the bucket, lets CollectEvents turn the rest into items with a URI, and pushes or
// withdraws each one. The install functions put the sink into the process-wide slot or empty it,
// and ExtractBucketUri maps mount paths to bucket URIs.
std::string ExtractBucketUri(const std::string& path) {
  std::string p = path;
  for (char& c : p) {
    if (c == '\\') {
      c = '/';
    }
  }
  static const char* const kSchemes[] = {"s3", "gs", "az"};
  for (const char* scheme : kSchemes) {
    const std::string root = std::string("/tovi/") + scheme + "/";
    // The closing slash is part of the prefix, so "/tovi/s3x/b" does not match "s3".
    if (p.compare(0, root.size(), root) == 0) {
      return std::string(scheme) + "://" + p.substr(root.size());
    }
  }
  return p;
}

bool MetadataEventSink::Enabled() const {
  // Existence is tested first so that Global() is not reached without an instance.
  return OptionSet::InstanceExists() && OptionSet::Global().notification_enable;
}

void MetadataEventSink::Publish(const std::vector<ChangeEvent>& events) {
  // One time is taken for the whole batch and handed to CollectEvents.
  const int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  NotificationsDispatchHub* hub = NotificationsDispatchHub::Instance();
  // What the bucket showed (a name a listing no longer has) is the news of whoever changed it:
  // posting it would echo a peer's delete back to every mount.
  std::vector<ChangeEvent> own;
  own.reserve(events.size());
  for (const ChangeEvent& e : events) {
    if (!e.fromBucket) {
      own.push_back(e);
    }
  }
  for (const notify::CollectedEvent& c : notify::CollectEvents(own, now_us)) {
    const std::string name = notify::FsEventTypeName(c.event.event_);
    // Without a hub nothing is filed, and each item is merely logged at trace level; the caller
    // learns of no failure.
    const bool filed = hub != nullptr && (c.withdraws ? hub->WithdrawNotification(c.uri, c.event)
                                                      : hub->PushNotification(c.uri, c.event));
    if (filed) {
      LogPrintf(kLogDebug,
                "[ScCollectNotification] Successfully pushed notification: uri='%s' "
                "type=0x%02x (%s)\n",
                c.uri.c_str(), c.event.event_, name.c_str());
    } else {
      LogPrintf(kLogTrace,
                "[ScCollectNotification] Failed to push notification: uri='%s' type=0x%02x "
                "(%s)\n",
                c.uri.c_str(), c.event.event_, name.c_str());
    }
  }
}

void InstallMetadataEventSink() {
  SetChangeEventSink(std::make_shared<MetadataEventSink>());
}

void UninstallMetadataEventSink() {
  SetChangeEventSink(nullptr);
}

}  // namespace tovi
