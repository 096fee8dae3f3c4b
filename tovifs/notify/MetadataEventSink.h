// The change sink of the metadata map: hands the events of committed metadata changes to the
// process-wide dispatch hub, with the bucket URI of each path.
#pragma once

#include <string>
#include <vector>

#include "common/SharePersist/ScCollectNotification.h"

namespace tovi {

// "/tovi/s3/b/x" -> "s3://b/x" (likewise gs and az), backslashes becoming "/"; other paths
// come back unchanged (with the backslashes turned).
std::string ExtractBucketUri(const std::string& path);

// Thread-safe. Enabled while the notification_enable option is on.
class MetadataEventSink : public ChangeEventSink {
 public:
  bool Enabled() const override;
  void Publish(const std::vector<ChangeEvent>& events) override;
};

// Registers a MetadataEventSink as the process-wide change sink (NotificationsDispatchHub::Init
// does this); UninstallMetadataEventSink clears the slot.
void InstallMetadataEventSink();
void UninstallMetadataEventSink();

}  // namespace tovi
