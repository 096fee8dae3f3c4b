// Per-bucket S3 client: credentials, connection settings and the two wire clients.
#include "tovifs/cloud/s3/S3Client.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/win32/PosixShims.h"
#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/cloud/RequestOptions.h"
#include "tovifs/cloud/s3/S3ClientFileOps.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/read/ReaderTuning.h"

namespace tovi {
namespace {

// Turns a bucket location, its stored credentials and the environment into two S3 wire clients,
// one for ordinary requests and one with longer minimum timeouts for transfers. Both constructors
// store the credentials first and then run LoadClient, which fills a configuration and hands it to
// BuildClients; where it returns early, no wire client exists and VerifyClient reports that.
// Credentials that expire go through a shared provider, so both wire clients see a renewal at
// once. Later calls decide on reloading and probe, once per client, which conditional requests the
// bucket supports.
int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Accepts decimal digits alone. The first character is checked by hand because strtoull would skip
// blanks and accept a sign, turning "-1" into a huge number. "12ms" fails on the leftover text and
// a number beyond 64 bits on ERANGE, which is why errno is cleared first. On failure value keeps
// what it held.
bool ParseWholeNumber(const char* text, uint64_t& value) {
  if (text == nullptr || *text < '0' || *text > '9')
    return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno == ERANGE || *end != '\0')
    return false;
  value = v;
  return true;
}

// A file that cannot be opened yields no lines and so counts as not mentioning it.
bool FileMentionsEc2(const char* path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("EC2") != std::string::npos || line.find("ec2") != std::string::npos)
      return true;
  }
  return false;
}

}  // namespace

// Sixteen connections per hardware thread, up to 1024: 8 threads give 128, and from 64 threads on
// the limit holds. A count of 0 means the number of threads is unknown and also gives 1024.
uint32_t DefaultS3MaxConnections(unsigned hardware_threads) {
  uint32_t n = 1024;
  if (hardware_threads != 0 && 16u * hardware_threads < n)
    n = 16u * hardware_threads;
  return n;
}

S3ConnectionSettings ReadS3ConnectionSettings() {
  S3ConnectionSettings s;
  s.max_connections = DefaultS3MaxConnections(std::thread::hardware_concurrency());
  uint64_t value = 0;
  // Unset, malformed and zero values leave the default computed from the hardware threads in
  // place.
  if (ParseWholeNumber(std::getenv("TOVI_S3_MAX_CONNECTIONS"), value) && value != 0)
    s.max_connections = static_cast<uint32_t>(value);
  LogPrintf(kLogTrace, "S3 connection pool: %u", s.max_connections);
  if (LogLevelEnabled(kLogTrace)) {
    LogPrintf(kLogTrace, "Downstream configuration:\n%s",
              DescribeDownstreamConfiguration().c_str());
  }
  if (const char* agent = std::getenv("S3_AGENT")) {
    s.user_agent = agent;
    LogPrintf(kLogTrace, "Setting User Agent: %s", agent);
  }
  if (const char* timeout = std::getenv("S3_TIMEOUT")) {
    // value is read only after a successful parse, so a leftover from an earlier variable cannot
    // slip in. Zero is accepted and passed on as a real setting; LoadClient treats only negative
    // timeouts as not set.
    if (ParseWholeNumber(timeout, value) && value <= INT32_MAX) {
      s.timeout_ms = static_cast<int64_t>(value);
    } else {
      LogPrintf(kLogWarning, "S3_TIMEOUT is not a number of milliseconds; keeping the defaults");
    }
  }
  if (const char* timeout = std::getenv("S3_ANSWER_TIMEOUT")) {
    if (ParseWholeNumber(timeout, value) && value <= INT32_MAX) {
      s.answer_timeout_ms = static_cast<int64_t>(value);
    } else {
      LogPrintf(kLogWarning,
                "S3_ANSWER_TIMEOUT is not a number of milliseconds; keeping the default");
    }
  }
  return s;
}

bool ApplyProxyFromEnvironment(const char* name, http::ProxySettings& proxy) {
  const char* value = std::getenv(name);
  if (value == nullptr)
    return false;
  std::string text = value;
  std::string rest;
  std::string scheme;
  if (text.rfind("http://", 0) == 0) {
    scheme = "http";
    rest = text.substr(7);
  } else if (text.rfind("https://", 0) == 0) {
    scheme = "https";
    rest = text.substr(8);
  } else {
    LogPrintf(kLogDebug, "%s: %s", "Cannot recognize proxy type", name);
    return false;
  }
  std::string user, password;
  const size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    const std::string credentials = rest.substr(0, at);
    const size_t colon = credentials.find(':');
    user = credentials.substr(0, colon);
    if (colon != std::string::npos)
      password = credentials.substr(colon + 1);
    rest = rest.substr(at + 1);
  }
  while (!rest.empty() && rest.back() == '/')
    rest.pop_back();
  const size_t colon = rest.find(':');
  const std::string host = rest.substr(0, colon);
  const std::string port_text = colon == std::string::npos ? "" : rest.substr(colon + 1);
  if (host.empty())
    return false;
  proxy.scheme = scheme;
  proxy.host = host;
  proxy.user = user;
  proxy.password = password;
  uint64_t port = 0;
  if (!port_text.empty()) {
    // A bad port does not reject the proxy: the port the caller passed in stays, and the function
    // still returns true.
    if (ParseWholeNumber(port_text.c_str(), port) && port <= 65535) {
      proxy.port = static_cast<uint32_t>(port);
    } else {
      LogPrintf(kLogWarning, "Failed to parse proxy port '%s': %s", port_text.c_str(),
                "not a port number");
    }
  }
  LogPrintf(kLogDebug, "Proxy detected: %s://%s:%s ** user: %s / pass: %s", scheme.c_str(),
            host.c_str(), port_text.c_str(), user.empty() ? "-" : user.c_str(),
            password.empty() ? "-" : "********");
  return true;
}

// Collects the endpoint and CA bundle of one profile from the AWS configuration file;
// AWS_CONFIG_FILE takes precedence over the file in the home directory. The result tells whether
// the section exists, even if it sets neither value. If a section or key occurs twice, the later
// value wins.
bool ReadAwsProfile(const std::string& profile, AwsProfileSettings& settings) {
  std::string path;
  if (const char* file = std::getenv("AWS_CONFIG_FILE")) {
    path = file;
  } else if (const char* home = std::getenv("HOME")) {
    path = std::string(home) + "/.aws/config";
  } else {
    return false;
  }
  std::ifstream in(path);
  if (!in.is_open())
    return false;
  // Strips '\r' as well, so files with Windows line ends read the same.
  const auto trim = [](std::string text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
      return std::string();
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
  };
  // The default profile's section is plain [default]; other sections carry the word "profile"
  // before their name.
  const std::string wanted = profile == "default" ? "default" : "profile " + profile;
  bool found = false;
  bool inside = false;
  std::string line;
  while (std::getline(in, line)) {
    // Indented lines belong to a nested block ("s3 =" and its settings): not the profile's own.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t'))
      continue;
    const std::string text = trim(line);
    if (text.empty() || text[0] == '#' || text[0] == ';')
      continue;
    if (text.front() == '[') {
      const size_t end = text.find(']');
      // Takes the text between the brackets: for "[default]" the closing one is at index 8, so 7
      // characters are copied from index 1. Without a closing bracket the rest of the line is the
      // name.
      std::string name = trim(text.substr(1, end == std::string::npos ? end : end - 1));
      // "profile  name" with several blanks is the same section.
      if (name.rfind("profile", 0) == 0 && name.size() > 7 && (name[7] == ' ' || name[7] == '\t'))
        name = "profile " + trim(name.substr(8));
      inside = name == wanted;
      found = found || inside;
      continue;
    }
    if (!inside)
      continue;
    const size_t equals = text.find('=');
    if (equals == std::string::npos)
      continue;
    const std::string key = trim(text.substr(0, equals));
    const std::string value = trim(text.substr(equals + 1));
    if (key == "endpoint_url") {
      settings.endpoint_url = value;
    } else if (key == "ca_bundle") {
      settings.ca_bundle = value;
    }
  }
  return found;
}

bool IsRunningOnEC2() {
  return FileMentionsEc2("/sys/hypervisor/uuid") ||
         FileMentionsEc2("/sys/devices/virtual/dmi/id/sys_vendor");
}

// The temporary credentials of one client, shared by its two wire clients: once they are
// within five minutes of their end, each request looks at the credential file and reads it
// again when it changed, so long-lived holders of the client keep working across renewals.
// Thread-safe.
class S3Client::SessionCredentials : public s3api::S3CredentialProvider {
 public:
  SessionCredentials(s3api::S3Credentials initial, std::string path, std::string bucket)
      : current_(std::move(initial)), path_(std::move(path)), bucket_(std::move(bucket)) {}

  // With an expiration of 10000 the file is first looked at when now reaches 9700. The lock is
  // held while the file is read, so two wire clients asking at once cause one renewal and get the
  // same keys.
  s3api::S3Credentials Current(int64_t now) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (current_.expiration != 0 && now + kRenewAheadSeconds >= current_.expiration &&
        !path_.empty() && FileChanged()) {
      Credentials fresh;
      LoadS3CredentialsFile(path_, fresh);
      // A file without both keys, or with an end no later than the current one, is ignored and the
      // old credentials stay. This also covers the first look, which usually reads back the very
      // credentials the client started with. If the new ones have no expiration, the file is not
      // looked at again.
      if (!fresh.access_key_id.empty() && !fresh.secret_access_key.empty() &&
          (fresh.session_expiration == 0 || fresh.session_expiration > current_.expiration)) {
        current_ = {fresh.access_key_id, fresh.secret_access_key, fresh.session_token,
                    fresh.session_expiration};
        // Reached only after a change of the file, so an expired set is not reported again on
        // every request.
        LogPrintf(kLogDebug, "Renewed the temporary credentials of bucket %s", bucket_.c_str());
      } else if (now >= current_.expiration) {
        LogPrintf(kLogWarning,
                  "The temporary credentials of bucket %s have expired and the credential "
                  "file holds no newer ones",
                  bucket_.c_str());
      }
    }
    return current_;
  }

  int64_t Expiration() {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_.expiration;
  }

 private:
  static constexpr int64_t kRenewAheadSeconds = 300;

  // True when the file is not the one last looked at (replaced, rewritten or touched).
  bool FileChanged() {
    // A missing file counts as unchanged, which keeps the current credentials in use while the
    // file is being replaced.
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0)
      return false;
    const FileIdentity seen{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                            st.st_mtim.tv_nsec};
    if (seen_ && *seen_ == seen)
      return false;
    // Recorded before the caller reads the file, so a write between the two steps shows up as
    // another change on the next look.
    seen_ = seen;
    return true;
  }

  // The inode and the nanoseconds catch a replacement of the same size within the same second,
  // which size and whole seconds would miss.
  struct FileIdentity {
    dev_t device;
    ino_t inode;
    off_t size;
    time_t seconds;
    long nanoseconds;
    bool operator==(const FileIdentity&) const = default;
  };
  std::mutex mutex_;  // guards current_ and seen_
  s3api::S3Credentials current_;
  std::optional<FileIdentity> seen_;
  const std::string path_;
  const std::string bucket_;
};

// An alternative client takes its keys from ALT_AWS_* variables in LoadClient, so the bucket store
// is not consulted for it.
S3Client::S3Client(const CLOUDURI& location, bool alternative)
    : CloudClient(location, alternative) {
  static const std::vector<int> kStore = {kCredentialManagerStore};
  if (!alternative)
    LoadBucketStore(location, kStore);
  load_time_ns_ = MonotonicNanos();
  LoadClient(location, alternative);
}

// Builds a client from credentials given by the caller. They must be stored before LoadClient,
// which reads them back, and bucket_store_found must be set or LoadClient would return without
// building anything. Settings passed here replace those of the environment.
S3Client::S3Client(const CLOUDURI& location, const Credentials& credentials,
                   std::optional<S3ConnectionSettings> settings)
    : CloudClient(location, false), settings_override_(std::move(settings)) {
  Credentials c = credentials;
  c.bucket = location.bucket;
  c.bucket_store_found = true;
  SetCredentials(c);
  load_time_ns_ = MonotonicNanos();
  LoadClient(location, false);
  // The client manager warns for the clients it builds; this one is built without it.
  if (c.skip_ssl_verify) {
    LogPrintf(kLogWarning, "Bucket %s: TLS certificates are not verified (no-verify-ssl)",
              location.bucket.c_str());
  }
}

S3Client::~S3Client() = default;

// Chooses between three outcomes: no wire client (sentinel bucket, no stored credentials, or an
// incomplete alternative set), a client from the ALT_AWS_* variables, or one from the bucket's
// stored credentials. It works on a copy of the credentials, so changes such as the resolved
// region take effect only through SetCredentials.
void S3Client::LoadClient(const CLOUDURI& location, bool alternative) {
  LogPrintf(kLogTrace, "Loading S3Client for uri: bucket:[%s] prefix:[%s] key:[%s]",
            location.bucket.c_str(), location.prefix.c_str(), location.name.c_str());
  Credentials c = GetCredentials();
  if (!alternative && IsSentinelBucket()) {
    LogPrintf(kLogTrace, "S3Client::LoadClient: a location without bucket needs no client");
    return;
  }
  if (!alternative && !c.bucket_store_found) {
    LogPrintf(kLogTrace,
              "S3Client::LoadClient not using lxman but not other options, so no client gets "
              "created");
    return;
  }

  s3api::S3ClientConfig config;
  const S3ConnectionSettings settings =
      settings_override_.has_value() ? *settings_override_ : ReadS3ConnectionSettings();
  config.http.max_connections = settings.max_connections;
  config.http.user_agent = settings.user_agent;
  const std::string ca = UsableCaCertificates();
  config.http.ca_file = ca;
  // Negative means not set and keeps the wire client's own defaults. The one value serves for both
  // connecting and stalled transfers.
  if (settings.timeout_ms >= 0) {
    config.http.connect_timeout_ms = settings.timeout_ms;
    config.http.stall_timeout_ms = settings.timeout_ms;
  }
  if (settings.answer_timeout_ms >= 0)
    config.http.answer_timeout_ms = settings.answer_timeout_ms;

  if (alternative) {
    LogPrintf(kLogTrace, "Attempting to load ALTFS");
    const char* region = std::getenv("ALT_AWS_REGION");
    const char* profile = std::getenv("ALT_AWS_PROFILE");
    const char* key = std::getenv("ALT_AWS_ACCESS_KEY_ID");
    const char* secret = std::getenv("ALT_AWS_SECRET_ACCESS_KEY");
    // The request options of this credential set become those of the whole process.
    if (const char* options = std::getenv("ALT_AWS_S3OPTIONS"))
      SetS3OptionsText(std::string(options));
    // A configuration of its own: the connection settings of the environment do not apply.
    config = s3api::S3ClientConfig();
    // Set again because the fresh configuration dropped it. A CA bundle named in the profile still
    // overrides it below.
    config.http.ca_file = ca;
    AwsProfileSettings from_profile;
    if (profile != nullptr) {
      if (ReadAwsProfile(profile, from_profile)) {
        if (!from_profile.endpoint_url.empty())
          config.endpoint = from_profile.endpoint_url;
        if (!from_profile.ca_bundle.empty())
          config.http.ca_file = from_profile.ca_bundle;
      } else {
        LogPrintf(kLogWarning, "ALT_AWS_PROFILE: profile %s not found in the AWS configuration",
                  profile);
      }
    }
    // Without a region or a key pair no wire client is built, and VerifyClient then returns false.
    if (region == nullptr) {
      LogPrintf(kLogWarning, "Using ALT_S3 without region set");
      return;
    }
    if (key == nullptr || secret == nullptr) {
      LogPrintf(kLogTrace, "Using ALTFS but failed to get AWS_KEYS");
      return;
    }
    config.region = region;
    config.credentials = {key, secret, ""};
    config.virtual_addressing = true;
    config.sign_payload = true;
    config.unsigned_checked_bodies = s3api::BodiesSafeOnTheWay(config);
    c.region = region;
    SetCredentials(c);
    // Takes the built-in minimum rather than the one in settings, in line with ignoring the
    // environment's connection settings here.
    BuildClients(std::move(config), S3ConnectionSettings().transfer_min_timeout_ms);
    return;
  }

  if (!IsRunningOnEC2()) {
    win32::setenvWin32("AWS_EC2_METADATA_DISABLED", "true", false);
    LogPrintf(kLogDebug, "Not On EC2");
  }
  LogPrintf(kLogTrace, "Attempting to load ZOVUV");
  const std::string pairing_region = Region();
  // The region comes from the credentials first, then from Region(), and last falls back to
  // us-east-1. It is stored below, so HasSameCredentials compares the resolved region.
  if (c.region.empty())
    c.region = pairing_region.empty() ? "us-east-1" : pairing_region;
  config.region = c.region;
  if (!c.endpoint.empty()) {
    LogPrintf(kLogDebug, "Using custom Endpoint: %s", c.endpoint.c_str());
    config.endpoint = c.endpoint;
  }
  config.scheme = c.no_ssl ? "http" : "https";
  config.credentials = {c.access_key_id, c.secret_access_key, c.session_token,
                        c.session_expiration};
  // Only credentials with an end get a provider. The same object is kept in session_, so
  // CurrentWireCredentials and NeedsReload see renewals made by the wire clients' requests.
  if (c.session_expiration != 0) {
    session_ = std::make_shared<SessionCredentials>(config.credentials, CredentialPath(),
                                                    location.bucket);
    config.credential_provider = session_;
  }
  config.http.verify_tls = !c.skip_ssl_verify;
  // The proxy variables are read for plain http only. The lower-case name wins; the upper-case one
  // is tried when the first is unset or unusable.
  if (c.no_ssl) {
    http::ProxySettings proxy;
    if (ApplyProxyFromEnvironment("http_proxy", proxy) ||
        ApplyProxyFromEnvironment("HTTP_PROXY", proxy))
      config.http.proxy = proxy;
  }
  if (c.path_style)
    LogPrintf(kLogTrace, "Using custom pathstyle");
  config.virtual_addressing = !c.path_style;
  // Always signed: over plain http:// an unsigned payload could be changed on the way. Where
  // nothing on the way can change it (TLS, this machine), a body whose checksum the service
  // checks needs no SHA-256 of its own.
  config.sign_payload = true;
  config.unsigned_checked_bodies = s3api::BodiesSafeOnTheWay(config);
  if (c.host_kind == Credentials::StorageGrid) {
    config.extra_header_name = "Consistency-Control";
    config.extra_header_value = "strong-site";
  }
  SetCredentials(c);
  BuildClients(std::move(config), settings.transfer_min_timeout_ms);
}

// Builds both wire clients from one configuration. The transfer client's timeouts are raised to
// the minimum but never lowered: with a minimum of 5000 and a setting of 1000, ordinary requests
// use 1000 and transfers 5000. Negative values stay as they are, and so do stall and answer
// timeouts of 0, while a connect timeout of 0 is raised.
void S3Client::BuildClients(s3api::S3ClientConfig config, int64_t transfer_min_timeout_ms) {
  // One warning per client for unverified TLS (the manager's or the constructor's), not one
  // per wire client.
  config.http.warn_unverified_tls = false;
  config_ = config;
  main_ = std::make_shared<s3api::S3ApiClient>(config);
  s3api::S3ClientConfig transfer = config;
  const int64_t floor = transfer_min_timeout_ms;
  if (transfer.http.connect_timeout_ms >= 0 && transfer.http.connect_timeout_ms < floor)
    transfer.http.connect_timeout_ms = floor;
  if (transfer.http.stall_timeout_ms >= 1 && transfer.http.stall_timeout_ms < floor)
    transfer.http.stall_timeout_ms = floor;
  if (transfer.http.answer_timeout_ms >= 1 && transfer.http.answer_timeout_ms < floor)
    transfer.http.answer_timeout_ms = floor;
  transfer_ = std::make_shared<s3api::S3ApiClient>(transfer);
}

// Gives the credentials a request would use now. For temporary ones this may read the credential
// file; the copy in config_ would still hold the set the client started with.
s3api::S3Credentials S3Client::CurrentWireCredentials() const {
  if (session_ != nullptr)
    return session_->Current(static_cast<int64_t>(std::time(nullptr)));
  return config_.credentials;
}

// The key pair and the region decide; session token and endpoint are not compared.
bool S3Client::HasSameCredentials(const S3Client& other) const {
  const Credentials a = GetCredentials();
  const Credentials b = other.GetCredentials();
  return a.access_key_id == b.access_key_id && a.secret_access_key == b.secret_access_key &&
         a.region == b.region;
}

// The sentinel bucket never gets a wire client, so it has to pass before the pointer is checked.
bool S3Client::VerifyClient() {
  if (IsSentinelBucket())
    return true;
  return main_ != nullptr;
}

// Expiring credentials ask for a reload in their last hour: with an end of 10000, the answer turns
// true at 6400. Others ask two hours after loading. A true answer also restarts the two-hour
// count, so the caller is expected to act on it.
bool S3Client::NeedsReload() {
  const int64_t now = MonotonicNanos();
  const int64_t expiration = session_ != nullptr ? session_->Expiration() : 0;
  if (expiration != 0) {
    if (static_cast<int64_t>(std::time(nullptr)) + 3600 < expiration)
      return false;
  } else if (now - load_time_ns_ < int64_t{7200} * 1000000000) {
    return false;
  }
  LogPrintf(kLogDebug, "Reloading S3Client for bucket:[%s]", GetCredentials().bucket.c_str());
  load_time_ns_ = now;
  return true;
}

// Accepts a URI or a bare bucket name. The tag query needs a shared pointer to this client, so an
// object not owned by a shared_ptr gets NotSet, as does one without a wire client.
int32_t S3Client::GetBucketPosixMode(const std::string& bucket_uri) {
  std::shared_ptr<S3Client> self = weak_from_this().lock();
  if (self == nullptr || main_ == nullptr)
    return Credentials::NotSet;
  const std::string bucket =
      bucket_uri.find("://") != std::string::npos ? ParseS3Uri(bucket_uri).bucket : bucket_uri;
  LogPrintf(kLogTrace, "Querying tags for bucket %s", bucket_uri.c_str());
  return S3ClientFileOps::GetBucketPosixMode(self, bucket.empty() ? bucket_uri : bucket);
}

// Reads the process's retry settings at the time of the call, so a later change affects new
// retries and not those already made.
RetryExponential S3Client::MakeRetry(
    std::string label, int32_t attempts, int32_t initial_ms, int32_t max_ms, float multiplier,
    std::shared_ptr<RetryExponential::SharedRetryState> shared) const {
  return RetryExponential(std::move(label), attempts, initial_ms, max_ms, multiplier,
                          std::move(shared), GetRetrySettings(), retry_clock());
}

// The first caller probes the bucket while holding the lock; others wait and then share the stored
// answer. The probe is not repeated, whatever its outcome, and without a wire client the initial
// values of conditions_ are returned.
s3api::ConditionalWriteSupport S3Client::ConditionalSupport() {
  std::lock_guard<std::mutex> lock(probe_mutex_);
  if (!probed_) {
    probed_ = true;
    if (main_ != nullptr) {
      conditions_ = main_->ProbeConditionalWrites(GetCredentials().bucket, kS3ConditionProbePrefix);
      LogPrintf(kLogDebug, "Conditional writes of bucket %s: put %s, copy %s, complete %s",
                GetCredentials().bucket.c_str(), s3api::ConditionalSupportName(conditions_.put),
                s3api::ConditionalSupportName(conditions_.copy),
                s3api::ConditionalSupportName(conditions_.complete));
    }
  }
  return conditions_;
}

// Has its own lock and flag, so a running delete probe does not hold up callers asking about
// conditional writes.
s3api::ConditionalDeleteSupport S3Client::ConditionalDeleteSupport() {
  std::lock_guard<std::mutex> lock(delete_probe_mutex_);
  if (!delete_probed_) {
    delete_probed_ = true;
    if (main_ != nullptr)
      delete_conditions_ =
          main_->ProbeConditionalDeletes(GetCredentials().bucket, kS3ConditionProbePrefix);
  }
  return delete_conditions_;
}

// Marking the probe as done keeps a later ConditionalSupport call from replacing these values. The
// answer for deletes is not affected.
void S3Client::SetConditionalSupportForTesting(const s3api::ConditionalWriteSupport& support) {
  std::lock_guard<std::mutex> lock(probe_mutex_);
  probed_ = true;
  conditions_ = support;
}

void RegisterS3ClientFactory() {
  S3ClientManager::Instance()->SetClientFactory(
      [](const CLOUDURI& location, bool alt) -> std::shared_ptr<CloudClient> {
        // Clients must be made as shared pointers, since GetBucketPosixMode obtains its own owner
        // through weak_from_this.
        return std::make_shared<S3Client>(location, alt);
      });
}

}  // namespace tovi
