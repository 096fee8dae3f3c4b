// Metadata change events into the dispatch hub.
#include "tovifs/notify/MetadataEventSink.h"

#include <unistd.h>

#include <memory>

#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/notify/NotificationsDispatchHub.h"

namespace tovi {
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
    if (p.compare(0, root.size(), root) == 0) {
      return std::string(scheme) + "://" + p.substr(root.size());
    }
  }
  return p;
}

bool MetadataEventSink::Enabled() const {
  return OptionSet::InstanceExists() && OptionSet::Global().notification_enable;
}

void MetadataEventSink::Publish(const std::vector<ChangeEvent>& events) {
  NotificationsDispatchHub* hub = NotificationsDispatchHub::Instance();
  const long long tid = static_cast<long long>(gettid());
  for (const ChangeEvent& e : events) {
    const std::string uri = ExtractBucketUri(e.path);
    if (hub != nullptr && hub->Push(e)) {
      LogPrintf(kLogDebug,
                "[ScCollectNotification] Successfully pushed notification: tid=%lld uri='%s' "
                "type=0x%02x (%s)\n",
                tid, uri.c_str(), e.type, FsEventActionName(e.type));
    } else {
      LogPrintf(kLogTrace,
                "[ScCollectNotification] Failed to push notification: tid=%lld uri='%s' "
                "type=0x%02x (%s)\n",
                tid, uri.c_str(), e.type, FsEventActionName(e.type));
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
