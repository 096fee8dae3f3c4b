// The object-store interface of the consolidation over the cloud back ends' object clients
// (S3ObjectClient, MemoryObjectStore, ...), so that a file system hands its ObjectClient to
// the consolidators. Thread-safe as the client is.
#pragma once

#include <string>

#include "cloudapi/objects/ObjectClient.h"
#include "tovifs/attributes/AttributeObjectStore.h"

namespace tovi {

class ObjectClientStore : public AttributeObjectStore {
 public:
  // `client` is borrowed and must outlive the store.
  explicit ObjectClientStore(objects::ObjectClient* client) : client_(client) {}

  StoreResult ListPage(const std::string& bucket, const std::string& prefix,
                       const std::string& delimiter, const std::string& token,
                       StorePage& page) override;
  StoreResult Put(const std::string& bucket, const std::string& key,
                  const std::string& content) override;
  StoreResult Get(const std::string& bucket, const std::string& key,
                  std::string& content) override;
  StoreResult Delete(const std::string& bucket, const std::string& key) override;
  StoreResult Head(const std::string& bucket, const std::string& key) override;

 private:
  objects::ObjectClient* client_;
};

// kNotFound only for a definite "no such key"; every other failure is kError.
StoreResult StoreResultOf(const objects::ObjectStatus& status);
// Milliseconds since 1970 of an ISO 8601 time ("2026-12-16T01:02:03.000Z"); 0 when unreadable.
uint64_t IsoTimeMillis(const std::string& text);

}  // namespace tovi
