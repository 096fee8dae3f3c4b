// The Google Cloud Storage wire client over the JSON API: bucket metadata, object uploads
// (media and resumable), downloads, metadata reads and updates, listings, deletes, rewrites
// and composes, and the helpers built on them (ComposeMany, DeleteByPrefix).
//
// Every call makes the requests it names and no more: retries belong to the caller
// (RetryExponential around the call), and each outcome says whether one may help (a 401 does
// when the credentials dropped a refused token and can fetch another). Object names
// are percent-encoded once in every path and query. Redirects are never followed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloudapi/gcs/GcsCredentials.h"
#include "cloudapi/gcs/GcsTypes.h"
#include "cloudapi/http/HttpClient.h"

namespace tovi::gcs {

inline constexpr char kDefaultEndpoint[] = "https://storage.googleapis.com";
// The variable that redirects every request to another endpoint ("http://127.0.0.1:9023").
inline constexpr char kEmulatorEndpointVariable[] = "CLOUD_STORAGE_EMULATOR_ENDPOINT";
// Every chunk of a resumable upload but the last is a multiple of this many bytes.
inline constexpr int64_t kUploadQuantum = 256 * 1024;
inline constexpr size_t kMaxComposeSources = 32;
// How long a compose may send nothing before it counts as stalled (its answer comes at the end).
inline constexpr int64_t kComposeStallTimeoutMs = 300000;

struct GcsClientConfig {
  // Empty: CLOUD_STORAGE_EMULATOR_ENDPOINT when set, else kDefaultEndpoint.
  std::string endpoint;
  std::string ca_file;               // empty: the system's bundle
  int64_t stall_timeout_ms = 30000;  // a transfer that moves nothing this long ends
  int64_t connect_timeout_ms = 10000;
  uint32_t connection_pool_size = 64;
  std::shared_ptr<Credentials> credentials;  // null: anonymous
};

struct ListBucketsPage {
  std::vector<BucketMetadata> items;
  std::string next_page_token;  // empty on the last page
};

// A bucket's labels to set (with a value) and to delete (without one), in one PATCH.
using LabelPatch = std::map<std::string, std::optional<std::string>>;

struct InsertObjectRequest {
  std::string bucket;
  std::string name;
  std::string_view contents;  // kept alive by the caller
  std::string content_type;   // empty: the service's default
  RequestOptions options;
};

struct ObjectRequest {
  std::string bucket;
  std::string name;
  RequestOptions options;
  // The bound on the whole request in milliseconds (GetObjectMetadata); -1 takes the client's.
  int64_t total_timeout_ms = -1;
};

struct ReadObjectRequest {
  std::string bucket;
  std::string name;
  int64_t range_first = -1;  // with range_last: bytes first..last (inclusive)
  int64_t range_last = -1;   // -1 with range_first set: to the end
  // Per-attempt sink of the body; without it the body is returned in ReadObjectResult::body.
  http::BodySink sink;
  // Sees the status and headers before the first body byte; false ends the transfer.
  http::ResponseCheck check;
  // Called while data moves; false ends the transfer.
  http::ProgressCallback progress;
  RequestOptions options;  // if_generation_match: 412 (kFailedPrecondition) when it changed
};
struct ReadObjectResult {
  std::string body;
  int64_t generation = -1;
  std::string content_range;
  int64_t bytes = 0;  // body bytes received
};

// Fields a PATCH sets; absent fields are left as they are. A metadata entry without a value
// removes that key.
struct ObjectPatch {
  std::optional<std::vector<ObjectAccessControl>> acl;
  std::optional<std::string> cache_control;
  std::optional<std::string> content_disposition;
  std::optional<std::string> content_encoding;
  std::optional<std::string> content_language;
  std::optional<std::string> content_type;
  std::optional<std::string> storage_class;
  std::optional<bool> event_based_hold;
  std::map<std::string, std::optional<std::string>> metadata;
};
// The patch that makes an object's writable fields those of `desired`: every writable field of
// `desired`, the acl only when it has entries, and the removal of each custom key of `current`
// that `desired` lacks (so the whole map is replaced).
ObjectPatch PatchFromMetadata(const ObjectMetadata& desired, const ObjectMetadata& current);

struct PatchObjectRequest {
  std::string bucket;
  std::string name;
  ObjectPatch patch;
  RequestOptions options;
};

struct ListObjectsRequest {
  std::string bucket;
  std::string prefix;
  std::string delimiter;    // empty: recursive
  std::string page_token;   // from the previous page
  int32_t max_results = 0;  // 0: the service's page size
  RequestOptions options;
};
struct ListObjectsPage {
  std::vector<ObjectMetadata> items;
  std::vector<std::string> prefixes;  // "sub-directories" when a delimiter was given
  std::string next_page_token;        // empty on the last page
};
// Called for each entry of a walked listing, objects first and then prefixes on each page;
// exactly one pointer is set. Returns false to stop the walk (which is then a success).
using ListVisitor = std::function<bool(const ObjectMetadata* object, const std::string* prefix)>;

struct RewriteObjectRequest {
  std::string source_bucket;
  std::string source_name;
  std::string destination_bucket;
  std::string destination_name;
  // The new object's metadata (writable fields); without it the source's are copied.
  std::optional<ObjectMetadata> destination_metadata;
  std::string rewrite_token;       // continue an earlier step
  int64_t max_bytes_per_call = 0;  // 0: the service decides
  std::optional<int64_t> source_generation;
  RequestOptions options;  // encryption_key: the new object's; source_encryption_key: the source's
};
struct RewriteResult {
  int64_t total_bytes_rewritten = 0;
  int64_t object_size = 0;
  bool done = false;
  std::string rewrite_token;  // set while not done
  ObjectMetadata resource;    // set when done
  int32_t steps = 0;          // requests made (RewriteObjectBlocking)
};

struct ComposeSourceObject {
  std::string name;
  std::optional<int64_t> generation;
  std::optional<int64_t> if_generation_match;
};
struct ComposeObjectRequest {
  std::string bucket;
  std::string destination_name;
  std::vector<ComposeSourceObject> sources;  // at most kMaxComposeSources
  std::string content_type;
  RequestOptions options;  // if_generation_match applies to the destination
};

struct ResumableUploadRequest {
  std::string bucket;
  std::string name;
  std::string content_type;
  std::map<std::string, std::string> metadata;
  RequestOptions options;
};
// One resumable upload session. Not thread-safe: one uploader feeds it, chunk after chunk.
struct ResumableSession {
  std::string url;  // the session URL the service handed out
  EncryptionKey encryption_key;
  int64_t committed = 0;  // bytes the service has kept
  bool done = false;
  ObjectMetadata metadata;  // the object, once done
  // Set after a failed chunk: the next chunk first asks the service how much it kept.
  bool needs_query = false;
};

// Thread-safe: any number of threads may issue requests at once.
class GcsClient {
 public:
  explicit GcsClient(GcsClientConfig config);
  ~GcsClient();
  GcsClient(const GcsClient&) = delete;
  GcsClient& operator=(const GcsClient&) = delete;

  const std::string& endpoint() const { return endpoint_; }

  Outcome<BucketMetadata> GetBucketMetadata(const std::string& bucket,
                                            const RequestOptions& options = {});

  // One page of the buckets of `project`.
  Outcome<ListBucketsPage> ListBuckets(const std::string& project, const std::string& page_token,
                                       const RequestOptions& options = {});
  // Sets and deletes labels of a bucket in one request; the bucket as it then is.
  Outcome<BucketMetadata> PatchBucketLabels(const std::string& bucket, const LabelPatch& labels,
                                            const RequestOptions& options = {});
  // Which of `permissions` the caller holds on the bucket.
  Outcome<std::vector<std::string>> TestBucketPermissions(
      const std::string& bucket, const std::vector<std::string>& permissions,
      const RequestOptions& options = {});

  // One media upload of the whole object.
  Outcome<ObjectMetadata> InsertObject(const InsertObjectRequest& request);
  Outcome<ObjectMetadata> GetObjectMetadata(const ObjectRequest& request);
  Outcome<ReadObjectResult> ReadObject(const ReadObjectRequest& request);
  // 404 gives kNotFound.
  Outcome<NoResult> DeleteObject(const ObjectRequest& request);
  Outcome<ObjectMetadata> PatchObject(const PatchObjectRequest& request);
  // Sets the writable fields of `metadata` (PatchFromMetadata against the current object,
  // which is read first).
  Outcome<ObjectMetadata> UpdateObject(const std::string& bucket, const std::string& name,
                                       const ObjectMetadata& metadata,
                                       const RequestOptions& options = {});

  Outcome<ListObjectsPage> ListObjects(const ListObjectsRequest& request);
  // Walks the listing page by page from request.page_token until the last page or until the
  // visitor stops it. A failed page fails the walk (entries already visited stay visited); so
  // does a page token given before and a walk past kMaxListPages pages.
  static constexpr size_t kMaxListPages = 20000;
  Status ListAllObjects(ListObjectsRequest request, const ListVisitor& visitor);

  // One rewrite step.
  Outcome<RewriteResult> RewriteObject(const RewriteObjectRequest& request);
  // Repeats the step with each answer's token until the service reports the copy done (at
  // most `max_steps` requests; more ends with kAborted).
  Outcome<RewriteResult> RewriteObjectBlocking(RewriteObjectRequest request,
                                               int32_t max_steps = 100000);

  Outcome<ObjectMetadata> ComposeObject(const ComposeObjectRequest& request);

  Outcome<ResumableSession> CreateResumableSession(const ResumableUploadRequest& request);
  // Sends `data`, which holds the object's bytes from `offset`, a multiple of kUploadQuantum
  // long. Bytes the service already holds are skipped; after an error the session is queried
  // first, so the caller retries a failed chunk with the same arguments.
  Status UploadChunk(ResumableSession& session, int64_t offset, std::string_view data);
  // Sends the last bytes (possibly none) and completes the object of `total` bytes.
  Status UploadFinalChunk(ResumableSession& session, int64_t offset, std::string_view data,
                          int64_t total);
  // Asks the service how many bytes it holds (and whether the object is complete).
  Status QueryResumableSession(ResumableSession& session);

 private:
  struct Wire;
  // A request of `method` to `url` with the options every request kind shares: the query
  // options, `kms_parameter` (when not null) naming the KMS key, and with `send_key` the
  // customer-supplied key headers.
  Wire MakeWire(const char* op, const char* method, std::string target, std::string url,
                const RequestOptions& options, const char* kms_parameter, bool send_key);
  Outcome<std::string> Send(Wire& wire);
  Status SendChunk(ResumableSession& session, int64_t first, std::string_view data,
                   const std::string& total_text);
  // Sends what the service lacks of `data` (the object's bytes from `offset`): until it holds
  // all of them, or with `total` >= 0 until the object of that size is complete.
  Status SendRest(ResumableSession& session, int64_t offset, std::string_view data, int64_t total);
  std::string ObjectPath(const std::string& bucket, const std::string& name) const;

  GcsClientConfig config_;
  std::string endpoint_;
  std::shared_ptr<Credentials> credentials_;
  std::unique_ptr<http::HttpClient> http_;
};

// Percent-encodes every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~).
std::string PercentEncode(std::string_view text);

// `prefix` followed by 16 random lowercase letters.
std::string CreateRandomPrefixName(std::string_view prefix);

// Deletes every object whose name begins with `prefix` (listing recursively); returns the first
// failure (an object gone meanwhile is no failure).
Status DeleteByPrefix(GcsClient& client, const std::string& bucket, const std::string& prefix,
                      const RequestOptions& options = {});

// Composes any number of sources into `destination_name`: groups of at most kMaxComposeSources
// become intermediate objects under `prefix`, which are composed in turn until one request
// makes the destination; the intermediates are deleted afterwards (DeleteByPrefix of `prefix`),
// and a failure to delete them fails the call unless `ignore_cleanup_failures`.
Outcome<ObjectMetadata> ComposeMany(GcsClient& client, const std::string& bucket,
                                    std::vector<ComposeSourceObject> sources,
                                    const std::string& prefix, const std::string& destination_name,
                                    bool ignore_cleanup_failures = false,
                                    const RequestOptions& options = {});

}  // namespace tovi::gcs
