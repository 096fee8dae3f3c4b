// Per-bucket S3 client: credentials, connection settings and the two wire clients.
#include "tovifs/cloud/s3/S3Client.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/cloud/s3/S3ClientFileOps.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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
  if (ParseWholeNumber(std::getenv("TOVI_S3_MAX_CONNECTIONS"), value) && value != 0)
    s.max_connections = static_cast<uint32_t>(value);
  LogPrintf(kLogTrace, "S3 connection pool: %u", s.max_connections);
  if (const char* agent = std::getenv("S3_AGENT")) {
    s.user_agent = agent;
    LogPrintf(kLogTrace, "Setting User Agent: %s", agent);
  }
  if (const char* timeout = std::getenv("S3_TIMEOUT")) {
    if (ParseWholeNumber(timeout, value) && value <= INT32_MAX) {
      s.timeout_ms = static_cast<int64_t>(value);
    } else {
      LogPrintf(kLogWarning, "S3_TIMEOUT is not a number of milliseconds; keeping the defaults");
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

bool IsRunningOnEC2() {
  return FileMentionsEc2("/sys/hypervisor/uuid") ||
         FileMentionsEc2("/sys/devices/virtual/dmi/id/sys_vendor");
}

S3Client::S3Client(const CLOUDURI& location, bool alternative)
    : CloudClient(location, alternative) {
  static const std::vector<int> kStore = {kCredentialManagerStore};
  if (!alternative)
    LoadBucketStore(location, kStore);
  load_time_ns_ = MonotonicNanos();
  LoadClient(location, alternative);
}

S3Client::S3Client(const CLOUDURI& location, const Credentials& credentials)
    : CloudClient(location, false) {
  Credentials c = credentials;
  c.bucket = location.bucket;
  c.bucket_store_found = true;
  SetCredentials(c);
  load_time_ns_ = MonotonicNanos();
  LoadClient(location, false);
}

S3Client::~S3Client() = default;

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
  const S3ConnectionSettings settings = ReadS3ConnectionSettings();
  config.http.max_connections = settings.max_connections;
  config.http.user_agent = settings.user_agent;
  // A bundle that is not there would fail every TLS connection: the system's own then.
  const std::string ca = FindCaCertificates();
  if (!ca.empty() && ::access(ca.c_str(), R_OK) == 0)
    config.http.ca_file = ca;
  if (settings.timeout_ms >= 0) {
    config.http.connect_timeout_ms = settings.timeout_ms;
    config.http.stall_timeout_ms = settings.timeout_ms;
  }

  if (alternative) {
    LogPrintf(kLogTrace, "Attempting to load ALTFS");
    const char* region = std::getenv("ALT_AWS_REGION");
    const char* key = std::getenv("ALT_AWS_ACCESS_KEY_ID");
    const char* secret = std::getenv("ALT_AWS_SECRET_ACCESS_KEY");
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
    c.region = region;
    SetCredentials(c);
    BuildClients(std::move(config));
    return;
  }

  if (!IsRunningOnEC2()) {
    ::setenv("AWS_EC2_METADATA_DISABLED", "true", 0);
    LogPrintf(kLogDebug, "Not On EC2");
  }
  LogPrintf(kLogTrace, "Attempting to load ZOVUV");
  const std::string pairing_region = Region();
  if (c.region.empty())
    c.region = pairing_region.empty() ? "us-east-1" : pairing_region;
  config.region = c.region;
  if (!c.endpoint.empty()) {
    LogPrintf(kLogDebug, "Using custom Endpoint: %s", c.endpoint.c_str());
    config.endpoint = c.endpoint;
  }
  config.scheme = c.no_ssl ? "http" : "https";
  config.credentials = {c.access_key_id, c.secret_access_key, c.session_token};
  config.http.verify_tls = !c.skip_ssl_verify;
  if (c.no_ssl) {
    http::ProxySettings proxy;
    if (ApplyProxyFromEnvironment("http_proxy", proxy) ||
        ApplyProxyFromEnvironment("HTTP_PROXY", proxy))
      config.http.proxy = proxy;
  }
  if (c.path_style)
    LogPrintf(kLogTrace, "Using custom pathstyle");
  config.virtual_addressing = !c.path_style;
  // Always signed: over plain http:// an unsigned payload could be changed on the way.
  config.sign_payload = true;
  if (c.host_kind == Credentials::StorageGrid) {
    config.extra_header_name = "Consistency-Control";
    config.extra_header_value = "strong-site";
  }
  SetCredentials(c);
  BuildClients(std::move(config));
}

void S3Client::BuildClients(s3api::S3ClientConfig config) {
  config_ = config;
  main_ = std::make_shared<s3api::S3ApiClient>(config);
  s3api::S3ClientConfig transfer = config;
  if (transfer.http.connect_timeout_ms >= 0 && transfer.http.connect_timeout_ms < 60000)
    transfer.http.connect_timeout_ms = 60000;
  if (transfer.http.stall_timeout_ms >= 1 && transfer.http.stall_timeout_ms < 60000)
    transfer.http.stall_timeout_ms = 60000;
  transfer_ = std::make_shared<s3api::S3ApiClient>(transfer);
}

bool S3Client::HasSameCredentials(const S3Client& other) const {
  const Credentials a = GetCredentials();
  const Credentials b = other.GetCredentials();
  return a.access_key_id == b.access_key_id && a.secret_access_key == b.secret_access_key &&
         a.region == b.region;
}

bool S3Client::VerifyClient() {
  if (IsSentinelBucket())
    return true;
  return main_ != nullptr;
}

bool S3Client::NeedsReload() {
  const int64_t now = MonotonicNanos();
  if (now - load_time_ns_ < int64_t{7200} * 1000000000)
    return false;
  LogPrintf(kLogDebug, "Reloading S3Client for bucket:[%s]", GetCredentials().bucket.c_str());
  load_time_ns_ = now;
  return true;
}

int32_t S3Client::GetBucketPosixMode(const std::string& bucket_uri) {
  std::shared_ptr<S3Client> self = weak_from_this().lock();
  if (self == nullptr || main_ == nullptr)
    return Credentials::NotSet;
  const std::string bucket =
      bucket_uri.find("://") != std::string::npos ? ParseS3Uri(bucket_uri).bucket : bucket_uri;
  LogPrintf(kLogTrace, "Querying tags for bucket %s", bucket_uri.c_str());
  return S3ClientFileOps::GetBucketPosixMode(self, bucket.empty() ? bucket_uri : bucket);
}

RetryExponential S3Client::MakeRetry(
    std::string label, int32_t attempts, int32_t initial_ms, int32_t max_ms, float multiplier,
    std::shared_ptr<RetryExponential::SharedRetryState> shared) const {
  return RetryExponential(std::move(label), attempts, initial_ms, max_ms, multiplier,
                          std::move(shared), GetRetrySettings(), retry_clock());
}

s3api::ConditionalWriteSupport S3Client::ConditionalSupport() {
  std::lock_guard<std::mutex> lock(probe_mutex_);
  if (!probed_) {
    probed_ = true;
    if (main_ != nullptr) {
      conditions_ = main_->ProbeConditionalWrites(GetCredentials().bucket, ".qb-condition-probe/");
      LogPrintf(kLogDebug, "Conditional writes of bucket %s: put %s, copy %s, complete %s",
                GetCredentials().bucket.c_str(), s3api::ConditionalSupportName(conditions_.put),
                s3api::ConditionalSupportName(conditions_.copy),
                s3api::ConditionalSupportName(conditions_.complete));
    }
  }
  return conditions_;
}

void S3Client::SetConditionalSupportForTesting(const s3api::ConditionalWriteSupport& support) {
  std::lock_guard<std::mutex> lock(probe_mutex_);
  probed_ = true;
  conditions_ = support;
}

void RegisterS3ClientFactory() {
  S3ClientManager::Instance()->SetClientFactory(
      [](const CLOUDURI& location, bool alt) -> std::shared_ptr<CloudClient> {
        return std::make_shared<S3Client>(location, alt);
      });
}

}  // namespace tovi
