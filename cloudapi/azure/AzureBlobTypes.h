// Requests, results and outcomes of the Azure Blob wire client.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cloudapi/azure/CancellationToken.h"
#include "cloudapi/http/HttpClient.h"

namespace tovi::azure {

using http::HeaderMap;

// Orders metadata names without regard to ASCII case: the service keeps names
// case-insensitively, so "ToviPosix" and "toviposix" are one entry.
struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
// User metadata without the "x-ms-meta-" prefix. Names must be C# identifiers (letters,
// digits and "_", not starting with a digit); values may hold any UTF-8 text (values that
// cannot go into a header as they are travel MIME-encoded and come back decoded).
using Metadata = std::map<std::string, std::string, CaseInsensitiveLess>;

// The error code of an outcome that a cancelled token ended.
inline constexpr char kCancelledCode[] = "Cancelled";

// The result of one request: success, or the HTTP status, the service's error code and
// message and whether another attempt may succeed. Value type.
struct OutcomeBase {
  bool success = false;
  int64_t http_status = 0;    // 0 when no answer arrived
  std::string error_code;     // "BlobNotFound", "ServerBusy", ...; the transport's on no answer
  std::string error_message;  // may be empty
  bool retryable = false;
  bool cancelled = false;  // a cancellation token ended the request (error_code kCancelledCode)
  http::TransportStatus transport = http::TransportStatus::kOk;
  HeaderMap headers;  // response headers, lower-case names

  bool IsSuccess() const { return success; }
};

template <class R>
struct Outcome : OutcomeBase {
  R result{};
  const R& GetResult() const { return result; }
};

struct NoResult {};

// Fields every request shares.
struct RequestBase {
  std::string container;
  // A running transfer is aborted when the token is cancelled, and a request whose token is
  // already cancelled is not sent; either way the outcome is the "cancelled" error.
  CancellationToken cancel;
  http::ProgressCallback progress;
};

struct BlobRequestBase : RequestBase {
  std::string blob;  // the blob name as stored (UTF-8, "/" separates virtual directories)
};

struct ContainerProperties {
  std::string etag;
  std::string last_modified;  // HTTP date text as sent
  Metadata metadata;
};
struct ContainerRequest : RequestBase {};
struct SetContainerMetadataRequest : RequestBase {
  Metadata metadata;  // replaces the whole map
};

enum class CopyStatus { kNone, kPending, kSuccess, kAborted, kFailed, kUnknown };
const char* CopyStatusName(CopyStatus status);
CopyStatus ParseCopyStatus(std::string_view text);

struct BlobProperties {
  int64_t content_length = -1;
  std::string etag;
  std::string last_modified;      // HTTP date text as sent
  int64_t last_modified_ms = -1;  // milliseconds since 1970-01-01 UTC, -1 when unknown
  std::string content_type;
  std::string content_md5;
  std::string blob_type;  // "BlockBlob", "PageBlob", "AppendBlob"
  CopyStatus copy_status = CopyStatus::kNone;
  std::string copy_id;
  std::string copy_status_description;
  Metadata metadata;
};

// HEAD of a blob.
struct BlobPropertiesRequest : BlobRequestBase {
  // The bound on the whole request in milliseconds; -1 takes the client's.
  int64_t total_timeout_ms = -1;
};

struct PutBlobRequest : BlobRequestBase {
  std::string_view body;         // kept alive by the caller
  http::BodySource body_source;  // alternative to body, with body_size bytes
  int64_t body_size = 0;
  std::string content_type;  // empty: "application/octet-stream"
  std::string content_md5;   // base64; empty: none sent
  Metadata metadata;
  bool if_none_match = false;  // create only when absent ("If-None-Match: *")
  std::string if_match;        // replace only that version (ETag precondition)
};
struct PutBlobResult {
  std::string etag;
  std::string last_modified;
};

struct DeleteBlobRequest : BlobRequestBase {
  bool include_snapshots = true;  // "x-ms-delete-snapshots: include"
  std::string if_match;           // ETag precondition: a blob under another tag stays (412)
};
struct DeleteBlobResult {
  bool existed = false;  // false: the service answered BlobNotFound, which is no failure
};

struct GetBlobRequest : BlobRequestBase {
  int64_t range_first = -1;  // with range_last: "x-ms-range: bytes=first-last" (inclusive)
  int64_t range_last = -1;   // -1 with range_first set: to the end
  std::string if_match;      // ETag precondition
  // Per-attempt sink of the body; without it the body is returned in GetBlobResult::body.
  http::BodySink sink;
  // Sees the status and headers before the first body byte; false ends the transfer.
  http::ResponseCheck check;
};
struct GetBlobResult : BlobProperties {
  std::string content_range;
  std::string body;
};

struct SetBlobMetadataRequest : BlobRequestBase {
  Metadata metadata;     // replaces the blob's whole map; empty removes every pair
  std::string if_match;  // ETag precondition (412 when the blob changed since)
};
struct SetBlobMetadataResult {
  std::string etag;
};

struct CopyBlobRequest : BlobRequestBase {  // container and blob: the destination
  // The source, in the same account as the destination.
  std::string source_container;
  std::string source_blob;
};
struct CopyBlobResult {
  std::string copy_id;
  CopyStatus status = CopyStatus::kUnknown;
  std::string etag;
};

// Stops a pending copy; the destination is left as an empty blob (callers delete it).
struct AbortCopyBlobRequest : BlobRequestBase {  // container and blob: the destination
  std::string copy_id;
};

// Polls a destination blob's copy state until it leaves "pending".
struct WaitForCopyRequest : BlobRequestBase {
  int64_t poll_interval_ms = 500;
  int64_t max_wait_ms = 3600 * 1000;  // a copy still pending then ends with "CopyTimedOut"
};
struct CopyWaitResult {
  CopyStatus status = CopyStatus::kUnknown;
  std::string description;
  int32_t polls = 0;
};

struct BlockInfo {
  std::string id;  // base64 as the service shows it
  int64_t size = 0;
};
struct GetBlockListRequest : BlobRequestBase {
  bool committed = true;     // committed blocks
  bool uncommitted = false;  // uncommitted blocks
};
struct BlockListResult {
  std::vector<BlockInfo> committed;
  std::vector<BlockInfo> uncommitted;
};

struct PutBlockRequest : BlobRequestBase {
  std::string block_id;  // base64; every id of one blob has the same decoded length
  std::string_view body;
  http::BodySource body_source;  // alternative to body, with body_size bytes
  int64_t body_size = 0;
  // Sends Content-MD5 so that the service checks the block; computed from `body` when
  // `content_md5` is empty (not available with body_source).
  bool send_md5 = false;
  std::string content_md5;
};

enum class BlockMode { kCommitted, kUncommitted, kLatest };
struct BlockListItem {
  std::string id;
  BlockMode mode = BlockMode::kLatest;
};
struct PutBlockListRequest : BlobRequestBase {
  std::vector<BlockListItem> blocks;  // in blob order
  std::string content_type;
  Metadata metadata;
  std::string if_match;
  bool if_none_match = false;  // commit only when no blob of the name exists ("If-None-Match: *")
};
struct PutBlockListResult {
  std::string etag;
  std::string last_modified;
};

struct ListBlobsRequest : RequestBase {
  std::string prefix;
  std::string delimiter;  // empty: flat listing
  bool include_metadata = false;
  bool include_uncommitted = false;  // blobs with uncommitted blocks only are listed too
  std::string marker;                // empty for the first page
  int32_t max_results = 0;           // 0: the service's default (5000)
};
// One entry of a listing: a blob, or a virtual directory (BlobPrefix) when is_prefix.
struct BlobItem {
  bool is_prefix = false;
  std::string name;           // the full name; a prefix ends with the delimiter
  BlobProperties properties;  // blobs only (metadata with include_metadata)
};
struct ListBlobsResult {
  std::vector<BlobItem> items;  // in the service's order
  std::string next_marker;      // empty: this was the last page
};

// The containers of the account (a request on the account, no container named).
struct ListContainersRequest {
  std::string prefix;
  std::string marker;       // empty for the first page
  int32_t max_results = 0;  // 0: the service's default (5000)
  CancellationToken cancel;
};
struct ContainerItem {
  std::string name;
  std::string last_modified;      // HTTP date text as sent
  int64_t last_modified_ms = -1;  // milliseconds since 1970-01-01 UTC, -1 when unknown
};
struct ListContainersResult {
  std::vector<ContainerItem> items;  // in the service's order
  std::string next_marker;           // empty: this was the last page
};

}  // namespace tovi::azure
