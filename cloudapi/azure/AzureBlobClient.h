// The Azure Blob wire client: addressing, SharedKey and SAS authorisation, and the REST
// requests the system makes of a storage account. One attempt per call; callers retry under
// RetryExponential or LinearRetry.
//
// Endpoint override, for the credentials file of an Azure container: the line
//     endpoint = http://127.0.0.1:10000/devstoreaccount1
// (key "endpoint", or its aliases "aws_endpoint" and "awsendpoint", the same option the S3
// client reads) points the client at an Azure-compatible service in path style: requests go
// to <endpoint>/<container>/<blob>. The value is "scheme://host[:port][/path]" or
// "host[:port][/path]" (the scheme then follows the "nossl" flag). Without a path, an IP
// address or "localhost" gets "/<account>" appended (Azurite's layout), while any other host
// is taken as the account's own host name. The "host" line keeps its S3 meaning (the
// server's product name) and does not address anything here. The value goes into
// AzureClientConfig::endpoint as it stands. Without an override the client uses
// https://<account>.blob.core.windows.net.
//
// Authorisation: SharedKey when the credentials hold an account key, else the SAS token on
// every request's query, else none (public containers).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cloudapi/azure/AzureBlobTypes.h"
#include "cloudapi/http/HttpClient.h"
#include "cloudapi/http/RetryExponential.h"

namespace tovi::azure {

// The account and its secret. Neither the key nor the SAS is ever logged.
struct AzureCredentials {
  std::string account;      // empty: ALT_AZURE_STORAGE_ACCOUNT
  std::string account_key;  // base64 as the portal shows it
  std::string sas_token;    // a leading "?" is dropped
};

// ALT_AZURE_STORAGE_ACCOUNT and ALT_AZURE_STORAGE_ACCESS_KEY.
AzureCredentials CredentialsFromEnvironment();

struct AzureClientConfig {
  // Transport. Its stall_timeout_ms is replaced by no_activity_timeout_ms, and its proxy is
  // filled from the environment (below) unless one is given.
  http::HttpClientConfig http;
  // A transfer that moves no byte for this long fails (retryable), so that stalled
  // connections end fast and the callers' retries can act; 0 turns the check off.
  int64_t no_activity_timeout_ms = 5000;
  bool use_https = true;  // false: plain HTTP (the credentials file's "nossl")
  bool proxy_from_environment = true;
  AzureCredentials credentials;
  std::string endpoint;  // the override described above; empty: the public endpoint
  std::string api_version = "2021-08-06";
  // Clock for x-ms-date (seconds since the epoch); null: the system clock.
  int64_t (*now_seconds)() = nullptr;
};

// Where the requests of a client go.
struct AzureEndpoint {
  std::string scheme;     // "https" or "http"
  std::string host;       // Host header value, with a non-default port
  std::string base_path;  // "" (virtual host) or "/account" (path style)
};
// Resolves the endpoint of `account` from an override text (see the file comment). Returns
// false with a reason in `error` when the text is not usable.
bool ResolveEndpoint(std::string_view override_text, std::string_view account, bool use_https,
                     AzureEndpoint* out, std::string* error);

// The proxy for requests over HTTPS (https_proxy, then HTTPS_PROXY) or plain HTTP (http_proxy,
// then HTTP_PROXY): "[scheme://][user[:password]@]host[:port][/]". Returns false with a reason
// when a variable is set but unusable; `out` stays empty when none is set.
bool ProxyFromEnvironment(bool https, http::ProxySettings* out, std::string* error);

// Thread-safe: any number of threads may send requests through one client at once.
class AzureBlobClient {
 public:
  // Null with a reason in `error` (never holding a secret) when the account is missing, the
  // key is not base64, the endpoint or a proxy variable is unusable.
  static std::unique_ptr<AzureBlobClient> Create(AzureClientConfig config, std::string* error);
  ~AzureBlobClient();
  AzureBlobClient(const AzureBlobClient&) = delete;
  AzureBlobClient& operator=(const AzureBlobClient&) = delete;

  // The account's containers, one page.
  Outcome<ListContainersResult> ListContainers(const ListContainersRequest& request);

  // Containers.
  Outcome<NoResult> CreateContainer(const ContainerRequest& request);
  Outcome<NoResult> DeleteContainer(const ContainerRequest& request);
  Outcome<ContainerProperties> GetContainerProperties(const ContainerRequest& request);
  Outcome<NoResult> SetContainerMetadata(const SetContainerMetadataRequest& request);
  Outcome<ListBlobsResult> ListBlobs(const ListBlobsRequest& request);

  // Blobs.
  Outcome<BlobProperties> GetBlobProperties(const BlobPropertiesRequest& request);
  Outcome<PutBlobResult> PutBlob(const PutBlobRequest& request);
  // A blob that is not there is a success with existed = false.
  Outcome<DeleteBlobResult> DeleteBlob(const DeleteBlobRequest& request);
  Outcome<GetBlobResult> GetBlob(const GetBlobRequest& request);
  Outcome<SetBlobMetadataResult> SetBlobMetadata(const SetBlobMetadataRequest& request);
  // Starts a server-side copy within the account; the result's status may be pending.
  Outcome<CopyBlobResult> CopyBlob(const CopyBlobRequest& request);
  // Waits (bounded, cancellable) until the destination's copy leaves the pending state. The
  // outcome succeeds when the state could be read; the result says how the copy ended.
  Outcome<CopyWaitResult> WaitForCopy(const WaitForCopyRequest& request);
  // Aborts a pending copy (Abort Copy Blob); 409 when the copy is no longer pending.
  Outcome<NoResult> AbortCopyBlob(const AbortCopyBlobRequest& request);

  // Blocks.
  Outcome<BlockListResult> GetBlockList(const GetBlockListRequest& request);
  Outcome<NoResult> PutBlock(const PutBlockRequest& request);
  Outcome<PutBlockListResult> PutBlockList(const PutBlockListRequest& request);

  // Request body bytes sent by this client so far, every attempt counted (the statistics of
  // a transfer: how much of a blob a rewrite sent again).
  uint64_t body_bytes_sent() const { return body_bytes_sent_.load(); }

  const std::string& account() const { return account_; }
  const AzureEndpoint& endpoint() const { return endpoint_; }
  bool UsesHttps() const { return endpoint_.scheme == "https"; }
  // The URL of a blob (no query, no SAS): the form a copy source takes.
  std::string BlobUrl(std::string_view container, std::string_view blob) const;

 private:
  struct Wire;
  AzureBlobClient(AzureClientConfig config, AzureEndpoint endpoint, std::string account,
                  std::string key);
  http::HttpResponse Send(Wire& wire);
  Outcome<NoResult> SendNoResult(Wire& wire);

  AzureClientConfig config_;
  AzureEndpoint endpoint_;
  std::string account_;
  std::string key_;  // decoded account key; empty with SAS or anonymous access
  std::string sas_;  // without "?"
  std::unique_ptr<http::HttpClient> http_;
  std::atomic<uint64_t> body_bytes_sent_{0};
};

// Retries of the linear kind: a fixed pause between attempts, used for requests whose
// failures are mostly brief (container checks, block uploads).
struct LinearRetry {
  int32_t attempts = 5;
  int64_t delay_ms = 1000;
};

// The pauses the Azure operations use: the container check (short and long form) and the
// block uploads.
inline constexpr LinearRetry kContainerCheckRetry{5, 1000};
inline constexpr LinearRetry kContainerCheckLongRetry{64, 1000};
inline constexpr LinearRetry kBlockUploadRetry{10, 1000};

// Runs `call` until it succeeds, fails for good (not retryable), is cancelled or has used the
// attempts; the pauses end early, with the "cancelled" outcome, when `cancel` is cancelled.
template <class Call>
auto RunWithLinearRetry(const LinearRetry& policy, const CancellationToken& cancel, Call&& call) {
  auto outcome = call();
  for (int32_t attempt = 1; attempt < policy.attempts; ++attempt) {
    if (outcome.success || !outcome.retryable || outcome.cancelled)
      break;
    if (cancel.WaitFor(std::chrono::milliseconds(policy.delay_ms))) {
      outcome = decltype(outcome){};
      outcome.error_code = kCancelledCode;
      outcome.error_message = "cancelled";
      outcome.cancelled = true;
      outcome.transport = http::TransportStatus::kAborted;
      break;
    }
    outcome = call();
  }
  return outcome;
}

// The caller delay of an outcome for RetryExponential: the milliseconds a 429 answer's
// Retry-After asks for, or -1.
inline int64_t RetryAfterMillis(const OutcomeBase& outcome) {
  return outcome.success ? -1 : RetryAfterMillisFor(outcome.http_status, outcome.headers);
}

// Runs `call` under `policy` until it succeeds or fails for good (not retryable, cancelled).
template <class Call>
auto RunWithRetry(RetryExponential& policy, Call&& call) {
  using R = std::invoke_result_t<Call&>;
  return policy.Execute(
      std::forward<Call>(call), [](const R& o) { return o.success || !o.retryable || o.cancelled; },
      [](const R& o) { return RetryAfterMillis(o); });
}

}  // namespace tovi::azure
