// Anonymous, fixed-token and service-account credentials (RS256 JWT bearer flow).
#include "cloudapi/gcs/GcsCredentials.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cloudapi/gcs/GcsInternal.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi::gcs {

namespace {

// Supplies the Authorization header value that requests carry: an empty one, a fixed bearer token,
// or a bearer token obtained for a service account. In the last case a JWT is signed with the
// account's RSA key and posted to the token endpoint, and the token in the answer is cached until
// shortly before it expires. The cached token, its expiry, the remembered failure and the exchange
// counter are shared between threads under one mutex. A token that a service rejects is handed to
// Refused, so that the next request for a header fetches a new one.
constexpr char kDefaultTokenUri[] = "https://oauth2.googleapis.com/token";

// Returns a default Outcome: the same status as a successful token lookup, with an empty header
// value.
class AnonymousCredentials final : public Credentials {
 public:
  Outcome<std::string> AuthorizationHeader() override { return {}; }
};

// Builds the header once in the constructor and never changes it, so concurrent callers need no
// lock.
class AccessTokenCredentials final : public Credentials {
 public:
  explicit AccessTokenCredentials(std::string token) : header_("Bearer " + std::move(token)) {}
  Outcome<std::string> AuthorizationHeader() override {
    Outcome<std::string> out;
    out.result = header_;
    return out;
  }

 private:
  const std::string header_;
};

using internal::Failure;

// Supplies a zero-length passphrase. Without a callback OpenSSL would use its own, which prompts
// on the terminal and could block the process.
int NoPassphrase(char*, int, int, void*) {
  return 0;
}

// Returns a key the caller must free with EVP_PKEY_free, or null when the text does not parse or
// holds another kind of key.
EVP_PKEY* ReadRsaKey(const std::string& pem) {
  // The BIO reads the string's memory in place without copying it, so pem must stay alive until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr)
    return nullptr;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr);
  BIO_free(bio);
  // An EC key, for example, parses fine but cannot make the RS256 signature that MakeAssertion
  // announces in its header.
  if (key != nullptr && EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  return key;
}

// A missing member and one that is not a string both give an empty string, so callers need only
// test for emptiness, and a wrong type does not throw.
std::string Member(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::shared_ptr<Credentials> MakeAnonymousCredentials() {
  return std::make_shared<AnonymousCredentials>();
}

std::shared_ptr<Credentials> MakeAccessTokenCredentials(std::string token) {
  return std::make_shared<AccessTokenCredentials>(std::move(token));
}

Outcome<ServiceAccountInfo> ParseServiceAccountJson(std::string_view text) {
  // With exceptions turned off, malformed text yields a discarded value, which is_object then
  // rejects along with arrays and scalars.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object())
    return Failure<ServiceAccountInfo>(StatusCode::kInvalidArgument,
                                       "service-account credentials are not a JSON object");
  Outcome<ServiceAccountInfo> out;
  ServiceAccountInfo& info = out.result;
  info.project_id = Member(j, "project_id");
  info.private_key_id = Member(j, "private_key_id");
  info.private_key = Member(j, "private_key");
  info.client_email = Member(j, "client_email");
  info.token_uri = Member(j, "token_uri");
  if (info.token_uri.empty())
    info.token_uri = kDefaultTokenUri;
  if (info.client_email.empty())
    return Failure<ServiceAccountInfo>(StatusCode::kInvalidArgument,
                                       "service-account credentials lack \"client_email\"");
  if (info.private_key.empty())
    return Failure<ServiceAccountInfo>(StatusCode::kInvalidArgument,
                                       "service-account credentials lack \"private_key\"");
  // The key is parsed only to prove it usable and then freed, so a bad one is reported at load
  // time rather than at the first request. The credentials object parses it again for itself.
  EVP_PKEY* key = ReadRsaKey(info.private_key);
  if (key == nullptr)
    return Failure<ServiceAccountInfo>(StatusCode::kInvalidArgument,
                                       "the \"private_key\" is not a usable RSA private key");
  EVP_PKEY_free(key);
  return out;
}

// Owns the OpenSSL key. EVP_PKEY_free accepts null, so a key that failed to parse needs no special
// case.
struct ServiceAccountCredentials::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

// Does not report an unusable key: pkey stays null, MakeAssertion then returns an empty string,
// and AuthorizationHeader turns that into kInvalidArgument.
ServiceAccountCredentials::ServiceAccountCredentials(ServiceAccountInfo info,
                                                     ServiceAccountOptions options)
    : info_(std::move(info)), options_(std::move(options)), key_(std::make_unique<Key>()) {
  if (info_.token_uri.empty())
    info_.token_uri = kDefaultTokenUri;
  key_->pkey = ReadRsaKey(info_.private_key);
  options_.http.max_connections = std::max<uint32_t>(options_.http.max_connections, 1);
  http_ = std::make_unique<http::HttpClient>(options_.http);
}

// Defined here because destroying the unique_ptr needs the complete Key type, which exists only in
// this file.
ServiceAccountCredentials::~ServiceAccountCredentials() = default;

int64_t ServiceAccountCredentials::NowSeconds() const {
  RetryClock& clock = options_.clock != nullptr ? *options_.clock : SystemRetryClock();
  return clock.NowMicros() / 1000000;
}

int64_t ServiceAccountCredentials::exchanges() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exchanges_;
}

// Builds header.claims.signature, each part base64url-encoded, and returns an empty string when
// the key is missing or signing fails. With now_s 1000 and a lifetime of 3600, iat is 1000 and exp
// is 4600.
std::string ServiceAccountCredentials::MakeAssertion(int64_t now_s) const {
  if (key_->pkey == nullptr)
    return {};
  nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!info_.private_key_id.empty())
    header["kid"] = info_.private_key_id;
  const nlohmann::json claims = {{"iss", info_.client_email},
                                 {"scope", options_.scope},
                                 {"aud", info_.token_uri},
                                 {"iat", now_s},
                                 {"exp", now_s + options_.assertion_lifetime_s}};
  const std::string signing_input =
      internal::Base64Url(header.dump()) + "." + internal::Base64Url(claims.dump());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr)
    return {};
  std::string signature;
  size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(signing_input.data());
  // The first EVP_DigestSign call has no buffer and only reports the largest signature size; the
  // second signs and sets length to the size actually written, to which the string is then cut.
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_->pkey) == 1 &&
      EVP_DigestSign(ctx, nullptr, &length, data, signing_input.size()) == 1) {
    signature.resize(length);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                       signing_input.size()) == 1)
      signature.resize(length);
    else
      signature.clear();
  }
  EVP_MD_CTX_free(ctx);
  if (signature.empty())
    return {};
  return signing_input + "." + internal::Base64Url(signature);
}

// The lock is held across the network exchange, so threads that arrive meanwhile wait and then
// find the new token instead of each starting an exchange.
Outcome<std::string> ServiceAccountCredentials::AuthorizationHeader() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = NowSeconds();
  if (!token_.empty() && now < expiry_s_) {
    Outcome<std::string> out;
    out.result = "Bearer " + token_;
    return out;
  }
  // After a failed exchange the stored failure is repeated until the hold ends, which keeps a busy
  // client from hitting the token endpoint with every request.
  if (token_.empty() && now < failed_until_s_) {
    Outcome<std::string> out;
    static_cast<Status&>(out) = failure_;
    return out;
  }
  const std::string assertion = MakeAssertion(now);
  if (assertion.empty())
    return Failure<std::string>(StatusCode::kInvalidArgument,
                                "cannot sign the token request for " + info_.client_email);
  const std::string body =
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + assertion;
  http::HttpRequest request;
  request.method = "POST";
  request.url = info_.token_uri;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = body;
  // Counted before the request is sent, so failed exchanges count too.
  ++exchanges_;
  const http::HttpResponse response = http_->Perform(request);
  Status status = internal::StatusFromResponse(response);
  if (!status.ok()) {
    std::string answer =
        status.http_status > 0 ? "HTTP " + std::to_string(status.http_status) : "no answer";
    if (!status.message.empty())
      answer += " (" + status.message + ")";
    status.message = "the token exchange at " + info_.token_uri + " for " + info_.client_email +
                     " failed: " + answer;
    // The endpoint's own refusal (a key it does not know, a grant it does not take) is the
    // same at every try.
    if (status.http_status > 0 && status.http_status < 500 && status.http_status != 429)
      status.retryable = false;
    LogPrintf(kLogError, "%s", status.message.c_str());
    failure_ = status;
    failed_until_s_ = now + kTokenFailureHoldSeconds;
    // Drops the expired token as well, because the hold above applies only while token_ is empty.
    token_.clear();
    Outcome<std::string> out;
    static_cast<Status&>(out) = std::move(status);
    return out;
  }
  const nlohmann::json j = nlohmann::json::parse(response.body, nullptr, false);
  const std::string token = j.is_object() ? Member(j, "access_token") : std::string();
  // The token becomes part of a header line, so one that is not a valid header value is rejected
  // like a missing one.
  if (token.empty() || !http::IsValidHeaderValue(token)) {
    const std::string text = "the token exchange at " + info_.token_uri + " for " +
                             info_.client_email + " failed: the answer holds no usable access token";
    LogPrintf(kLogError, "%s", text.c_str());
    return Failure<std::string>(StatusCode::kUnauthenticated, text);
  }
  int64_t lifetime = 3600;
  if (j.contains("expires_in") && j["expires_in"].is_number_integer())
    lifetime = j["expires_in"].get<int64_t>();
  // Renews early, but never gives up more than half the lifetime. With a refresh margin of 300, a
  // lifetime of 3600 expires here after 3300 seconds, while one of 100 has its margin cut to 50
  // and still serves for 50.
  const int64_t margin = std::min(options_.refresh_margin_s, lifetime / 2);
  token_ = token;
  expiry_s_ = now + lifetime - margin;
  Outcome<std::string> out;
  out.result = "Bearer " + token_;
  return out;
}

// Returns whether asking for a header again may help. Only the token still cached is dropped; a
// late refusal of an older one leaves its replacement in place and returns true. With nothing
// cached it returns false.
bool ServiceAccountCredentials::Refused(const std::string& header) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (token_.empty() || header != "Bearer " + token_)
    return !token_.empty();  // a newer token is already there
  token_.clear();
  expiry_s_ = 0;
  return true;
}

Outcome<std::shared_ptr<Credentials>> LoadServiceAccountFile(const std::string& path,
                                                             ServiceAccountOptions options) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return Failure<std::shared_ptr<Credentials>>(StatusCode::kNotFound,
                                                 "cannot read credentials file " + path);
  struct stat st {};
  // Mode 0640 leaves the group read bit set and warns, 0600 does not. The file is loaded either
  // way, and a failed stat merely skips the check.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    LogPrintf(kLogWarning, "Credentials file %s may be read by other users; it should be mode 0600",
              path.c_str());
  std::ostringstream text;
  text << in.rdbuf();
  Outcome<ServiceAccountInfo> info = ParseServiceAccountJson(text.str());
  if (!info.ok()) {
    Outcome<std::shared_ptr<Credentials>> out;
    // Copies only the Status part, since the two Outcome types carry different results; the path
    // is then added to the message.
    static_cast<Status&>(out) = info;
    out.message += " (" + path + ")";
    return out;
  }
  Outcome<std::shared_ptr<Credentials>> out;
  out.result =
      std::make_shared<ServiceAccountCredentials>(std::move(info.result), std::move(options));
  return out;
}

}  // namespace tovi::gcs
