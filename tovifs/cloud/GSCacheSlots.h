// The per-cloud slots of a file system's metadata cache, filled from its client manager:
// record paths parsed by the manager, listing settings from the bucket's client (the defaults
// when there is none). Written for the Google back end; nothing in it is Google's.
#pragma once

#include <memory>
#include <string>

#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/metadata/CloudCachedMetadata.h"

namespace tovi {

// `Client` is the manager's client class; `Slot` the cache's view of it (a MetadataClientSlot
// constructed from a shared pointer to the client). `manager` gives the process-wide manager at
// each call (a manager shut down and made anew is never used after it went).
template <class Client, class Slot>
CloudCacheSlots ManagerCacheSlots(CloudClientManager* (*manager)(), SharePersist* store,
                                  std::shared_ptr<ChangeEventSink> sink) {
  CloudCacheSlots slots;
  slots.store = store;
  slots.sink = std::move(sink);
  slots.parseUri = [manager](const std::string& text, CLOUDURI* out) {
    const bool cloud = text.find("://") != std::string::npos;
    if (cloud) *out = manager()->ParseUri(text);
    return cloud;
  };
  slots.managerStopping = [manager] {
    const CloudClientManager* m = manager();
    return m != nullptr && m->IsStopping() && !m->WaitLister();
  };
  slots.settingsOf = [manager](const std::string& text) {
    const std::shared_ptr<Client> client = manager()->template GetClientAs<Client>(text, true);
    if (client == nullptr) return ListingSettings{};
    return Slot(client).Settings();
  };
  return slots;
}

}  // namespace tovi
