// Credentials of the Google Cloud Storage client: anonymous access, a fixed access token, and
// service accounts (an RS256-signed JWT exchanged at the key file's token URI for an access
// token, cached and refreshed before it expires). Private keys and tokens are never logged.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cloudapi/gcs/GcsTypes.h"
#include "cloudapi/http/HttpClient.h"
#include "cloudapi/http/RetryExponential.h"

namespace tovi::gcs {

// What a request needs to carry. Implementations are thread-safe.
class Credentials {
 public:
  virtual ~Credentials() = default;
  // The Authorization header value ("Bearer ..."), or the empty text for no header. On failure
  // the status says why (the token exchange's answer).
  virtual Outcome<std::string> AuthorizationHeader() = 0;
  // The service refused `header` (401): drops it when it is still the cached token, so the
  // next AuthorizationHeader fetches a new one. True when another attempt may succeed.
  virtual bool Refused(const std::string& header) {
    (void)header;
    return false;
  }
};

// Sends no Authorization header.
std::shared_ptr<Credentials> MakeAnonymousCredentials();
// Sends "Bearer <token>" as given.
std::shared_ptr<Credentials> MakeAccessTokenCredentials(std::string token);

// The members of a service-account key file that the token flow needs.
struct ServiceAccountInfo {
  std::string project_id;
  std::string private_key_id;
  std::string private_key;  // PEM; never logged
  std::string client_email;
  std::string token_uri;  // empty in the file: "https://oauth2.googleapis.com/token"
};

// Reads the JSON text of a key file. Fails (kInvalidArgument) when the text is not a JSON
// object, or lacks "client_email" or "private_key", or the key is not a usable RSA key.
Outcome<ServiceAccountInfo> ParseServiceAccountJson(std::string_view text);

// How long a failed token exchange is answered without another one.
inline constexpr int64_t kTokenFailureHoldSeconds = 10;

struct ServiceAccountOptions {
  std::string scope = "https://www.googleapis.com/auth/devstorage.full_control";
  int64_t assertion_lifetime_s = 3600;
  // A token is replaced this long before it expires (or at half its life when that is shorter).
  int64_t refresh_margin_s = 300;
  http::HttpClientConfig http;  // the token endpoint's transport (CA file, time-outs)
  RetryClock* clock = nullptr;  // null: the system clock; must outlive the credentials
};

// Thread-safe. The first caller that finds the token missing or due fetches a new one while the
// others wait for it (a bounded wait: the transport's own time-outs). A failed exchange is
// logged at ERROR naming the token URI and its answer ("the token exchange at URI for EMAIL
// failed: ..."), and given to every caller for kTokenFailureHoldSeconds without a new
// exchange; an answer of the token endpoint (a key or grant it refuses) is not retryable.
class ServiceAccountCredentials final : public Credentials {
 public:
  ServiceAccountCredentials(ServiceAccountInfo info, ServiceAccountOptions options);
  ~ServiceAccountCredentials() override;

  Outcome<std::string> AuthorizationHeader() override;
  bool Refused(const std::string& header) override;

  // The signed assertion for `now_s` (seconds since 1970); empty when signing fails.
  std::string MakeAssertion(int64_t now_s) const;
  const ServiceAccountInfo& info() const { return info_; }
  // Number of token exchanges made so far.
  int64_t exchanges() const;

 private:
  int64_t NowSeconds() const;

  ServiceAccountInfo info_;
  ServiceAccountOptions options_;
  std::unique_ptr<http::HttpClient> http_;
  struct Key;
  std::unique_ptr<Key> key_;
  // Held across the token exchange on purpose: concurrent callers must not each start one.
  mutable std::mutex mutex_;  // guards token_, expiry_s_, exchanges_, failure_, failed_until_s_
  std::string token_;
  int64_t expiry_s_ = 0;
  int64_t exchanges_ = 0;
  // The last failed exchange, answered to every caller until failed_until_s_ without a new
  // one: the retries of many requests would otherwise each send it again (and each resolve
  // the endpoint's name).
  Status failure_;
  int64_t failed_until_s_ = 0;
};

// Reads a service-account key file. A file that group or others may read is used, with a
// WARNING naming the file. Fails when the file cannot be read or ParseServiceAccountJson fails.
Outcome<std::shared_ptr<Credentials>> LoadServiceAccountFile(const std::string& path,
                                                             ServiceAccountOptions options = {});

}  // namespace tovi::gcs
