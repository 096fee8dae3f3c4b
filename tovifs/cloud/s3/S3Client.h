// The client of one S3 (or S3-compatible) bucket for one credential set: reads the bucket's
// pairing record and credential file, fills the connection settings from the environment and
// builds two wire clients, the main one and the transfer one (longer time-outs) that uploads,
// part copies and slow listings use.
//
// Environment read when a client is built: TOVI_S3_MAX_CONNECTIONS, S3_AGENT, S3_TIMEOUT
// (milliseconds; a value that is not a number keeps the defaults), http_proxy / HTTP_PROXY
// (only for "disable-ssl" buckets), ALT_AWS_REGION, ALT_AWS_ACCESS_KEY_ID,
// ALT_AWS_SECRET_ACCESS_KEY, ALT_AWS_PROFILE and ALT_AWS_S3OPTIONS (the "alts3://" credential
// set). Keys are never logged and never copied into the process environment.
//
// Temporary credentials (a session token with an expiration in the credential file) are
// renewed in place: shortly before they expire every request re-reads the credential file,
// and a request is never signed with credentials that have expired.
//
// Thread-safe after construction: the wire clients serve any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cloudapi/http/RetryExponential.h"
#include "cloudapi/s3/S3ApiClient.h"
#include "tovifs/cloud/CloudClient.h"

namespace tovi {

// The connection settings a client takes from the environment.
struct S3ConnectionSettings {
  uint32_t max_connections = 1024;
  std::string user_agent;       // empty: the transport's own
  int64_t timeout_ms = -1;      // S3_TIMEOUT; -1: the transport's defaults
  // S3_ANSWER_TIMEOUT: the bound on a whole request whose answer is kept in memory (listings,
  // look-ups), in milliseconds; -1: the transport's default (30 s).
  int64_t answer_timeout_ms = -1;
  // The transfer client's connect, stall and answer time-outs are raised to at least this.
  int64_t transfer_min_timeout_ms = 60000;
};

// What the "alts3://" client takes from the profile ALT_AWS_PROFILE names, in the shared
// configuration file (AWS_CONFIG_FILE, else ~/.aws/config; section "[profile NAME]", or
// "[default]"): the endpoint ("endpoint_url") and the CA bundle ("ca_bundle").
struct AwsProfileSettings {
  std::string endpoint_url;
  std::string ca_bundle;
};
// False when the file or the profile is not there.
bool ReadAwsProfile(const std::string& profile, AwsProfileSettings& settings);

// 1024, at most 16 per hardware thread when that number is known (not 0).
uint32_t DefaultS3MaxConnections(unsigned hardware_threads);
// Reads TOVI_S3_MAX_CONNECTIONS, S3_AGENT and S3_TIMEOUT. A count of 0 or text keeps the
// default; a time-out that is not a whole non-negative number keeps the defaults (a WARNING
// names the variable, never a silent time-out of 0).
S3ConnectionSettings ReadS3ConnectionSettings();
// Applies the proxy in environment variable `name` ("http://[user[:password]@]host[:port]" or
// "https://..."); false when it is unset or not a proxy text. The password is never logged.
bool ApplyProxyFromEnvironment(const char* name, http::ProxySettings& proxy);
// True when /sys says this is an EC2 machine.
bool IsRunningOnEC2();

class S3Client : public CloudClient, public std::enable_shared_from_this<S3Client> {
 public:
  // Reads the pairing record of `location` (unless `alternative`) and builds the wire clients.
  // Never fails: a client without wire clients answers VerifyClient false.
  S3Client(const CLOUDURI& location, bool alternative);
  // A client over explicit credentials (no pairing record), as tests and tools build one;
  // `settings` in place of those of the environment when given.
  S3Client(const CLOUDURI& location, const Credentials& credentials,
           std::optional<S3ConnectionSettings> settings = std::nullopt);
  ~S3Client() override;

  // The wire clients; either may be empty: every caller tests it.
  std::shared_ptr<s3api::S3ApiClient> GetS3Client() const { return main_; }
  std::shared_ptr<s3api::S3ApiClient> GetTransferS3Client() const { return transfer_; }

  // Same access key, secret key and region.
  bool HasSameCredentials(const S3Client& other) const;
  bool VerifyClient() override;
  // With temporary credentials: true once they expire within an hour; otherwise every two
  // hours.
  bool NeedsReload() override;
  // The credentials requests are signed with now (renewed temporary ones included).
  s3api::S3Credentials CurrentWireCredentials() const;
  // The bucket's "toviposix" / "toviposixmetadata" tags as a PosixMode (3: none or unreadable).
  int32_t GetBucketPosixMode(const std::string& bucket_uri) override;
  bool IgnoreEmptyPrefixes() const { return GetCredentials().ignore_empty_prefixes; }
  // Requests carry "x-amz-request-payer: requester" when the pairing record says so.
  bool RequesterPays() const { return Billing() == "requester"; }

  // The clock every retried request of this client runs on (tests record the pauses).
  RetryClock& retry_clock() const { return *clock_.load(); }
  void SetRetryClockForTesting(RetryClock* clock) {
    clock_.store(clock != nullptr ? clock : &SystemRetryClock());
  }
  // A policy for one retried operation of this client.
  RetryExponential MakeRetry(std::string label, int32_t attempts, int32_t initial_ms,
                             int32_t max_ms, float multiplier,
                             std::shared_ptr<RetryExponential::SharedRetryState> shared =
                                 nullptr) const;

  // The wire settings the clients were built with (for tests and log lines).
  const s3api::S3ClientConfig& WireConfig() const { return config_; }

  // Which conditional writes ("If-None-Match: *", copy-source-if-match) and deletes the
  // service honours. Found out once per client, on first need, by a probe that writes and
  // removes two scratch objects under kS3ConditionProbePrefix of the bucket (never listed); a
  // failed probe trusts nothing.
  s3api::ConditionalWriteSupport ConditionalSupport();
  void SetConditionalSupportForTesting(const s3api::ConditionalWriteSupport& support);
  // Which conditional deletes the service honours, found out the same way by a probe of its
  // own (with a lock of its own: a delete the service holds up delays only other deletes).
  s3api::ConditionalDeleteSupport ConditionalDeleteSupport();

 private:
  class SessionCredentials;
  void LoadClient(const CLOUDURI& location, bool alternative);
  void BuildClients(s3api::S3ClientConfig config, int64_t transfer_min_timeout_ms);

  std::optional<S3ConnectionSettings> settings_override_;
  std::shared_ptr<SessionCredentials> session_;  // null: static credentials

  std::shared_ptr<s3api::S3ApiClient> main_;
  std::shared_ptr<s3api::S3ApiClient> transfer_;
  s3api::S3ClientConfig config_;
  int64_t load_time_ns_ = 0;
  std::atomic<RetryClock*> clock_{&SystemRetryClock()};
  std::mutex probe_mutex_;  // guards the two fields below
  bool probed_ = false;
  s3api::ConditionalWriteSupport conditions_;
  std::mutex delete_probe_mutex_;  // guards the two fields below
  bool delete_probed_ = false;
  s3api::ConditionalDeleteSupport delete_conditions_;
};

// Installs the S3 client class in the S3 client manager.
void RegisterS3ClientFactory();

}  // namespace tovi
