// The narrow object-store interface that directory consolidation runs over: paged listing of
// a prefix, and put, get, delete and head of small objects. A cloud file system adapts its
// object client to it: on S3, ListObjectsV2 (prefix, delimiter, continuation token; keys
// decoded), PutObject, GetObject, DeleteObject and HeadObject, with HTTP 404 (NoSuchKey, or a
// HEAD answered 404) as kNotFound, every other failure as kError, and LastModified in ms.
// Implementations must be thread-safe: the flat consolidator lists on one thread while its
// worker stores and deletes on another. No exception may leave a call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovi {

enum class StoreStatus {
  kOk,
  kNotFound,  // a definite "no such object" (HTTP 404)
  kError,     // anything else: time-out, 403, 5xx, transport failure
};

struct StoreResult {
  StoreStatus status = StoreStatus::kOk;
  int http_status = 0;  // when known
  std::string message;
  bool ok() const { return status == StoreStatus::kOk; }
};

struct StoreObject {
  std::string key;
  uint64_t size = 0;
  uint64_t mtime_ms = 0;  // last modified, milliseconds since 1970
};

struct StorePage {
  std::vector<StoreObject> objects;           // in key order
  std::vector<std::string> common_prefixes;   // with a delimiter: keys grouped up to it
  std::string next_token;                     // empty on the last page
};

class AttributeObjectStore {
 public:
  virtual ~AttributeObjectStore() = default;
  // One page of the keys of `bucket` that begin with `prefix`, after `token` (empty for the
  // first page). With delimiter "/", keys with a further "/" after the prefix are grouped
  // into common prefixes; with an empty delimiter every key is listed.
  virtual StoreResult ListPage(const std::string& bucket, const std::string& prefix,
                               const std::string& delimiter, const std::string& token,
                               StorePage& page) = 0;
  virtual StoreResult Put(const std::string& bucket, const std::string& key,
                          const std::string& content) = 0;
  virtual StoreResult Get(const std::string& bucket, const std::string& key,
                          std::string& content) = 0;
  // Deleting a key that does not exist succeeds.
  virtual StoreResult Delete(const std::string& bucket, const std::string& key) = 0;
  // kOk when the object exists, kNotFound only on a definite 404.
  virtual StoreResult Head(const std::string& bucket, const std::string& key) = 0;
};

}  // namespace tovi
