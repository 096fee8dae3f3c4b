// One interface for the object operations every cloud back end needs (put, ranged get, head,
// listing with prefix, delimiter and pages, deletes single and batched, server-side copy,
// multipart uploads, metadata and tags), so that a back end's logic and its tests are written
// once and run over any store behind it: S3ObjectClient (the S3 wire client), and for tests the
// MemoryObjectStore (in memory) and FaultyObjectClient (seeded faults over either) of testsupport/.
//
// Each call is one attempt; callers retry under RetryExponential, using ObjectStatus::retryable
// and ObjectStatus::retry_after_ms. Implementations are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovi::objects {

// What went wrong, in the terms a file system needs.
enum class ObjectErrc {
  kOk,
  kNotFound,            // no such key (or bucket)
  kPreconditionFailed,  // If-Match / If-None-Match / copy-source-if-match did not hold
  kInvalidRange,        // a range starting past the end
  kNoSuchUpload,        // the multipart upload is gone (completed or aborted)
  kInvalidArgument,     // refused before or by the service: bad key, part too small, ...
  kAccessDenied,
  kUnavailable,  // throttled, server error or network trouble: another attempt may succeed
  kUnknownOutcome,  // the request may have taken effect; the caller checks (HEAD) before going on
  kIo,              // anything else
};
const char* ObjectErrcName(ObjectErrc code);

struct ObjectStatus {
  ObjectErrc code = ObjectErrc::kOk;
  std::string message;       // the service's code and message, or the store's explanation
  int64_t http_status = 0;   // 0 when no HTTP answer stands behind it
  bool retryable = false;    // another attempt may succeed
  int64_t retry_after_ms = -1;  // the delay a throttling answer asked for, or -1

  bool ok() const { return code == ObjectErrc::kOk; }
  static ObjectStatus Ok() { return {}; }
  static ObjectStatus Error(ObjectErrc code, std::string message, bool retryable = false) {
    ObjectStatus s;
    s.code = code;
    s.message = std::move(message);
    s.retryable = retryable;
    return s;
  }
};

template <class T>
struct ObjectResult {
  ObjectStatus status;
  T value{};
  bool ok() const { return status.ok(); }
};

using Metadata = std::map<std::string, std::string>;  // user metadata, names lower case
struct Tag {
  std::string key;
  std::string value;
  bool operator==(const Tag&) const = default;
};
using TagSet = std::vector<Tag>;

// What a write returns. ETags are in one form everywhere: in double quotes.
struct WriteInfo {
  std::string etag;
  std::string version_id;
};

struct ObjectAttributes {
  int64_t size = -1;
  std::string etag;
  std::string last_modified;  // HTTP date
  std::string content_type;
  std::string storage_class;
  std::string version_id;
  Metadata metadata;
};

struct PutOptions {
  std::string content_type;
  Metadata metadata;
  TagSet tags;
  std::string storage_class;
  bool if_none_match = false;  // create only when the key is absent
};

// Receives a body in portions; false stops the transfer.
using ObjectSink = std::function<bool(const char* data, size_t size)>;

struct GetRequest {
  std::string bucket;
  std::string key;
  int64_t first = -1;  // inclusive byte range; -1, -1: the whole object; last -1: to the end
  int64_t last = -1;
  std::string if_match;  // the expected ETag; a changed object fails kPreconditionFailed
  ObjectSink sink;       // without it the body is collected in GetResult::body
};
struct GetResult {
  ObjectAttributes attributes;  // size is the object's, not the range's, when known
  std::string body;
  int64_t bytes = 0;  // body bytes received (sink or not)
};

struct ListRequest {
  std::string bucket;
  std::string prefix;
  std::string delimiter;  // empty: a flat listing
  int32_t max_keys = -1;  // per page; -1: the store's default (1000)
  std::string continuation_token;
  std::string start_after;
};
struct ObjectEntry {
  std::string key;
  int64_t size = 0;
  std::string etag;
  std::string last_modified;  // ISO 8601
  std::string storage_class;
};
struct ListPage {
  std::vector<ObjectEntry> objects;
  std::vector<std::string> common_prefixes;
  bool truncated = false;
  std::string next_continuation_token;  // set when truncated
};

struct DeleteFailure {
  std::string key;
  ObjectStatus status;
};
struct BatchDeleteResult {
  std::vector<std::string> deleted;  // may be empty when the store answers quietly
  std::vector<DeleteFailure> failed;
};
inline constexpr size_t kMaxBatchDeleteKeys = 1000;

struct CopyRequest {
  std::string source_bucket;
  std::string source_key;
  std::string source_if_match;  // copy only this version of the source
  std::string bucket;
  std::string key;
  bool replace_metadata = false;  // else the source's metadata and content type travel along
  Metadata metadata;              // with replace_metadata
  std::string content_type;       // with replace_metadata
  bool if_none_match = false;     // see S3ApiClient::ProbeConditionalWrites on what it is worth
};

struct PartRef {
  int32_t part_number = 0;
  std::string etag;
};
struct PartCopyRequest {
  std::string source_bucket;
  std::string source_key;
  std::string source_if_match;
  int64_t first = -1;  // explicit inclusive range of the source; -1, -1: all of it
  int64_t last = -1;
};

// Which conditions a store honours (true) rather than ignores. A caller builds a
// create-only-if-absent, or a copy that must not pick up a changed source, only on an honoured
// condition, and otherwise in the safe order S3ApiClient::ProbeConditionalWrites describes.
struct ConditionSupport {
  bool put_if_none_match = false;
  bool copy_if_none_match = false;
  bool complete_if_none_match = false;
  bool copy_source_if_match = false;
};

// The smallest part but the last that a multipart upload accepts.
inline constexpr int64_t kMinPartSize = int64_t{5} << 20;

class ObjectClient {
 public:
  virtual ~ObjectClient() = default;

  virtual ObjectStatus CreateBucket(const std::string& bucket) = 0;

  virtual ObjectResult<WriteInfo> Put(const std::string& bucket, const std::string& key,
                                      std::string_view body, const PutOptions& options) = 0;
  virtual ObjectResult<GetResult> Get(const GetRequest& request) = 0;
  virtual ObjectResult<ObjectAttributes> Head(const std::string& bucket,
                                              const std::string& key) = 0;
  // One page. A failed page is a failed listing: the caller never uses what came before it as
  // the whole (ListAll below does the paging that way).
  virtual ObjectResult<ListPage> List(const ListRequest& request) = 0;
  // Deleting a key that does not exist succeeds, as on S3.
  virtual ObjectStatus Delete(const std::string& bucket, const std::string& key) = 0;
  // At most kMaxBatchDeleteKeys keys; more is kInvalidArgument with nothing deleted.
  virtual ObjectResult<BatchDeleteResult> DeleteBatch(const std::string& bucket,
                                                      const std::vector<std::string>& keys) = 0;
  virtual ObjectResult<WriteInfo> Copy(const CopyRequest& request) = 0;

  virtual ObjectResult<std::string> CreateMultipart(const std::string& bucket,
                                                    const std::string& key,
                                                    const PutOptions& options) = 0;
  virtual ObjectResult<PartRef> UploadPart(const std::string& bucket, const std::string& key,
                                           const std::string& upload_id, int32_t part_number,
                                           std::string_view body) = 0;
  virtual ObjectResult<PartRef> UploadPartCopy(const std::string& bucket, const std::string& key,
                                               const std::string& upload_id, int32_t part_number,
                                               const PartCopyRequest& source) = 0;
  // Parts in ascending order. An answer that leaves the outcome open is kUnknownOutcome.
  virtual ObjectResult<WriteInfo> CompleteMultipart(const std::string& bucket,
                                                    const std::string& key,
                                                    const std::string& upload_id,
                                                    const std::vector<PartRef>& parts,
                                                    bool if_none_match) = 0;
  virtual ObjectStatus AbortMultipart(const std::string& bucket, const std::string& key,
                                      const std::string& upload_id) = 0;

  virtual ObjectResult<TagSet> GetTags(const std::string& bucket, const std::string& key) = 0;
  virtual ObjectStatus PutTags(const std::string& bucket, const std::string& key,
                               const TagSet& tags) = 0;
  // Replaces the user metadata (and content type) in place, only while the object still has
  // the ETag `if_match` (empty: whatever it has); the body stays. By default a copy of the
  // object onto itself with copy-source-if-match; a store with its own request overrides it.
  virtual ObjectResult<WriteInfo> ReplaceMetadata(const std::string& bucket,
                                                  const std::string& key,
                                                  const Metadata& metadata,
                                                  const std::string& content_type,
                                                  const std::string& if_match);

  // Finds out which conditions the store honours, writing and removing scratch objects under
  // `scratch_prefix` in `bucket` where it has to ask the service.
  virtual ConditionSupport ProbeConditions(const std::string& bucket,
                                           const std::string& scratch_prefix) = 0;
};

// Every page of a listing, in order. Any failed page fails the whole with its status; the
// entries gathered so far are not returned as if they were all. A store that repeats a token
// is an error (kIo) rather than a loop.
ObjectResult<ListPage> ListAll(ObjectClient& client, ListRequest request);

}  // namespace tovi::objects
