/*
 * Serves one Azure container through a wire client that the constructor builds from stored or
 * environment credentials. When none can be built, wire_ stays null and the calls that need the
 * service give up early. The others first pass GetContainer, which probes the container and keeps
 * the answer, and then send their requests with the stop token held by the manager.
 * RegisterAZClientFactory has to run first, as it gives the manager both that token and the
 * factory for these clients. Listing the stored buckets needs no request: it reads the credential
 * store's directory.
 */
#include "tovifs/cloud/az/AZClient.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "common/SharePersist/TransportRecord.h"
#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/CloudFSSupport.h"
#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/cloud/TrustedStore.h"
#include "tovifs/foundation/Directories.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

// The Azure manager's stop token over the request layer's cancellation.
class AZStopToken : public CancellationToken {
 public:
  void Cancel() override { source_.Cancel(); }
  azure::CancellationToken Token() const { return source_.Token(); }

 private:
  azure::CancellationSource source_;
};

std::string Lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Blanks are removed everywhere and case is ignored, so " Yes " counts as true.
bool TrueWord(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  static const std::set<std::string> kWords = {"true", "t", "yes", "y", "enabled", "enable", "1"};
  return kWords.count(Lower(text)) != 0;
}

// The pointer belongs to the outcome and is valid only while that lives unchanged. The error code
// stands in when there is no message.
const char* Text(const azure::OutcomeBase& o) {
  return !o.error_message.empty() ? o.error_message.c_str() : o.error_code.c_str();
}

// The host part of an endpoint text "[scheme://]host[:port][/path]".
std::string HostOf(const std::string& endpoint) {
  std::string rest = endpoint;
  const size_t scheme = rest.find("://");
  if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
  return rest.substr(0, rest.find('/'));
}

}  // namespace

// The prefix "/" stands for the container's root and is dropped, as blob names do not begin with a
// slash: "/" and "a.txt" give "a.txt", while "d/" and "a.txt" give "d/a.txt".
std::string AZBlobName(const CLOUDURI& location) {
  return (location.prefix == "/" ? std::string() : location.prefix) + location.name;
}

bool IsLoopbackHost(const std::string& host_and_port) {
  std::string host = host_and_port;
  // A bracketed IPv6 address is handled before the port is cut off, because its own colons would
  // end the host too early.
  if (!host.empty() && host.front() == '[') {
    return host.compare(0, 5, "[::1]") == 0;
  }
  host = host.substr(0, host.find(':'));
  return Lower(host) == "localhost" || host.compare(0, 4, "127.") == 0;
}

// The bucket store is loaded before LoadClient, which builds the wire client from what
// GetCredentials then returns. A failure does not throw; it shows in VerifyClient.
AZClient::AZClient(const CLOUDURI& location, bool alternative)
    : CloudClient(location, alternative),
      account_(location.leading),
      uri_account_(location.leading),
      container_(location.bucket) {
  LoadBucketStore(location, {kCredentialManagerStore});
  LoadClient(alternative);
}

AZClient::~AZClient() = default;

// Each early return leaves wire_ as it was, null during construction. wire_ is assigned at the
// very end, after every check has passed.
void AZClient::LoadClient(bool alternative) {
  Credentials c = GetCredentials();
  if (c.bucket_store_found && container_ == DefaultBucketName) return;
  azure::AzureClientConfig config;
  if (alternative) {
    azure::AzureCredentials env = azure::CredentialsFromEnvironment();
    if (env.account.empty() || env.account_key.empty()) {
      LogPrintf(kLogTrace, "ALT_AZURE_STORAGE_ACCOUNT or ALT_AZURE_STORAGE_ACCESS_KEY not set");
      return;
    }
    // Only account_ takes the environment's account. uri_account_ keeps the name from the
    // location, so SchemePrefix and the failure notes still show the path as the user knows it.
    account_ = env.account;
    config.credentials = env;
  } else {
    if (!c.bucket_store_found) {
      LogPrintf(kLogTrace,
                "AZClient::LoadClient not using lxman but not other options, so no client gets "
                "created");
      return;
    }
    // The account name in the credentials goes before the one in the location.
    const std::string account = !c.account_name.empty() ? c.account_name : account_;
    // A SAS serves only when there is no key: the key signs every request itself.
    config.credentials = {account, c.access_key_id,
                          c.access_key_id.empty() ? c.sas : std::string()};
    config.use_https = !c.no_ssl;
    config.http.verify_tls = !c.skip_ssl_verify;
    config.endpoint = c.endpoint;
  }
  // The variable fills in only when the credentials name no endpoint.
  if (config.endpoint.empty()) {
    if (const char* env = std::getenv("TOVI_AZURE_ENDPOINT")) config.endpoint = env;
  }
  if (config.use_https) config.http.ca_file = UsableCaCertificates();
  std::string error;
  std::unique_ptr<azure::AzureBlobClient> wire = azure::AzureBlobClient::Create(config, &error);
  if (wire == nullptr) {
    LogPrintf(kLogWarning, "Creating Azure client : %s", error.c_str());
    // Said where the user looks: without it the container reads as one that does not exist.
    if (!container_.empty() && container_ != DefaultBucketName) {
      NoteCredentialFailure("az://" + uri_account_ + "/" + container_,
                            "the credentials cannot be used: " + error +
                                " (azure_storage_access_key of the account's credential file)");
    }
    return;
  }
  // Asks the finished client, not the configuration, so that the endpoint really chosen decides.
  if (!wire->UsesHttps() && !IsLoopbackHost(wire->endpoint().host)) {
    // The key or the signature would cross the network in the clear.
    LogPrintf(kLogWarning,
              "Creating Azure client : plain HTTP is refused for %s (only loopback endpoints "
              "may be used without TLS)",
              HostOf(wire->endpoint().host).c_str());
    return;
  }
  wire_ = std::move(wire);
}

void AZClient::LoadCredentialsFile(const std::string& path) {
  if (path.empty()) return;
  CloudClient::LoadCredentialsFile(path);
}

// A sentinel bucket has no container to talk to and passes without a wire client.
bool AZClient::VerifyClient() { return IsSentinelBucket() || wire_ != nullptr; }

bool AZClient::HasSameCredentials(const AZClient& other) const {
  const Credentials a = GetCredentials();
  const Credentials b = other.GetCredentials();
  return a.access_key_id == b.access_key_id && a.account_name == b.account_name &&
         account_ == other.account_;
}

std::string AZClient::SchemePrefix() const {
  return std::string(IsAltClient() ? "altaz://" : "az://") + uri_account_ + "/" + container_ +
         "/";
}

azure::CancellationToken AZClient::StopToken() const {
  // Looked up anew for every request, so a token set later in the manager applies from the next
  // request on. If the manager holds no AZStopToken, a default token is used.
  auto token = std::dynamic_pointer_cast<AZStopToken>(
      AZClientManager::Instance()->GetCancellationToken());
  return token != nullptr ? token->Token() : azure::CancellationToken();
}

RetryExponential AZClient::MakeRetry(std::string name, int32_t attempts, int32_t first_ms,
                                     int32_t max_ms, float factor) const {
  return RetryExponential(std::move(name), attempts, first_ms, max_ms, factor);
}

// The probe's result is stored and later calls return it without a request, so long_retry matters
// only to the call that makes the probe.
bool AZClient::GetContainer(bool long_retry) {
  if (container_ready_.load(std::memory_order_acquire)) return container_exists_.load();
  std::lock_guard<std::mutex> lock(container_mutex_);
  // Looked at again under the lock: another thread may have finished the probe while this one
  // waited.
  if (container_ready_.load(std::memory_order_acquire)) return container_exists_.load();
  bool exists = false;
  // No request is made without a client, for an empty or default name, or for a name ending in
  // "._p"; these count as not existing. The length test comes first because compare would throw on
  // a name shorter than three characters.
  if (wire_ != nullptr && !container_.empty() && container_ != DefaultBucketName &&
      !(container_.size() >= 3 && container_.compare(container_.size() - 3, 3, "._p") == 0)) {
    // A listing of one blob: what a container SAS ("l") may ask, unlike the properties.
    azure::ListBlobsRequest request;
    request.container = container_;
    request.max_results = 1;
    request.cancel = StopToken();
    auto outcome = azure::RunWithLinearRetry(
        long_retry ? azure::kContainerCheckLongRetry : azure::kContainerCheckRetry, request.cancel,
        [&] { return wire_->ListBlobs(request); });
    exists = outcome.success;
    // A 404 is the ordinary answer for a missing container and is not logged.
    if (!outcome.success && outcome.http_status != 404) {
      LogPrintf(kLogError, "GetContainer: %s", Text(outcome));
    }
    if (outcome.http_status == 403) {
      // A wrong key (or an expired signature) is refused on every request: that is the cause
      // to name, not a container that would seem to be missing.
      NoteCredentialFailure("az://" + uri_account_ + "/" + container_,
                            "the service refused the credentials (HTTP 403 " +
                                outcome.error_code + "): " + Text(outcome));
    }
  }
  // The answer must be stored before the flag: the release store pairs with the acquire loads
  // above, so whoever sees the flag without the lock also sees the answer.
  container_exists_.store(exists);
  container_ready_.store(true, std::memory_order_release);
  return exists;
}

// Returns NotSet whenever the tags cannot be read, whether the client, the container or the
// request is the cause.
int32_t AZClient::GetBucketPosixMode(const std::string& bucket_uri) {
  if (wire_ == nullptr || !GetContainer(false)) return Credentials::NotSet;
  LogPrintf(kLogTrace, "Querying tags for bucket %s\n", bucket_uri.c_str());
  azure::ContainerRequest request;
  request.container = container_;
  request.cancel = StopToken();
  auto outcome = wire_->GetContainerProperties(request);
  if (!outcome.success) return Credentials::NotSet;
  const azure::Metadata& meta = outcome.result.metadata;
  const auto posix = meta.find("toviposix");
  const auto metadata = meta.find("toviposixmetadata");
  if (posix != meta.end()) {
    LogPrintf(kLogTrace, "Found posix tag for container %s with value:%s\n", bucket_uri.c_str(),
              posix->second.c_str());
  }
  if (metadata != meta.end()) {
    LogPrintf(kLogTrace, "Found posix object metadata tag for container %s with value:%s\n",
              bucket_uri.c_str(), metadata->second.c_str());
  }
  // The metadata tag may be any word TrueWord accepts; it is passed on as plain "true", or as null
  // when absent or not true.
  const bool with_metadata = metadata != meta.end() && TrueWord(metadata->second);
  return PosixModeFromMarkers(posix != meta.end() ? posix->second.c_str() : nullptr,
                              with_metadata ? "true" : nullptr);
}

// Answers two levels: without an account the accounts that have stored containers, with one the
// containers of that account. The first record, ".", is the listed directory itself.
void AZClient::ListStoredBuckets(std::vector<std::shared_ptr<CloudList::TransportRecord>>& out,
                                 const std::string& account) {
  out.push_back(std::make_shared<CloudList::TransportRecord>(
      'D', account.empty() ? std::string("az://") : "az://" + account + "/", ".", "", 0, 0));
  const std::string directory = GetCredentialsDirectory(false) + "az/bucketstore/";
  // The ordered map yields each account once and sorted; the containers of an account keep the
  // order in which readdir gave them.
  std::map<std::string, std::vector<std::string>> containers;  // account -> containers
  if (DIR* dir = ::opendir(directory.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      // The first underscore separates the two names, as Azure account names contain none.
      // "acct_my_box.azc" has 15 characters and its cut at 4, so the container is the 15 - 5 - 4 =
      // 6 characters from position 5: "my_box".
      const size_t cut = name.find('_');
      if (cut == std::string::npos || name.size() < 5 ||
          name.compare(name.size() - 4, 4, ".azc") != 0 || cut >= name.size() - 4) {
        continue;
      }
      containers[name.substr(0, cut)].push_back(name.substr(cut + 1, name.size() - 5 - cut));
    }
    ::closedir(dir);
  }
  if (account.empty()) {
    for (const auto& [name, unused] : containers) {
      out.push_back(std::make_shared<CloudList::TransportRecord>('D', "az://" + name + "/", name,
                                                                 "", 0, 0));
    }
    return;
  }
  const auto it = containers.find(account);
  if (it == containers.end()) {
    // The "." record is taken out again, so an unknown account gives an empty list with ENOENT.
    out.clear();
    errno = ENOENT;
    return;
  }
  for (const std::string& container : it->second) {
    const std::string path = directory + account + "_" + container + ".azc";
    nlohmann::json record;
    std::string problem;
    // A refused record costs only its own container; the rest are still listed.
    if (!ReadPairingRecord(GetCredentialsDirectory(false), path, &record, &problem)) {
      LogPrintf(kLogWarning, "%s", problem.c_str());
      continue;
    }
    // Stays 0 when the record has no Timestamp text. The record below takes the value times 1000,
    // so "1700000000" becomes 1700000000000.
    uint64_t seconds = 0;
    if (record.contains("Timestamp") && record["Timestamp"].is_string()) {
      seconds = std::strtoull(record["Timestamp"].get<std::string>().c_str(), nullptr, 10);
    }
    out.push_back(std::make_shared<CloudList::TransportRecord>(
        'D', "az://" + account + "/" + container + "/", container, "", 0, seconds * 1000));
  }
}

int AZClient::RequestDirectoryStatus(const CLOUDURI& location, int flags, int limit,
                                     bool* failed) {
  if (failed != nullptr) *failed = false;
  // Builds the key with a slash at its end, so that "a/b" does not also match "a/bc". Prefix "a/"
  // with name "b" gives "a/b/", prefix "/" with "b" gives "b/", and prefix "a/" with an empty name
  // gives "a/".
  std::string key = location.name;
  if (key.empty()) {
    key = "/";
  } else if (key.back() != '/') {
    key += '/';
  }
  std::string dir_key;
  if (location.prefix == "/") {
    dir_key = key;
  } else if (key == "/") {
    dir_key = location.prefix;
  } else {
    dir_key = location.prefix + key;
  }
  if (limit < 1) limit = 10;
  if (wire_ == nullptr) {
    if (failed != nullptr) *failed = true;
    return kAZDirEmpty;
  }
  // A missing container and the container's root are answered without a listing.
  if (!GetContainer(false) || dir_key.empty() || dir_key == "/") return kAZDirOnlyMarker;

  azure::ListBlobsRequest request;
  request.container = container_;
  request.prefix = dir_key;
  // With the delimiter, names further down are folded into one entry per subdirectory, so one
  // large subtree cannot use up the limit.
  request.delimiter = "/";
  request.max_results = limit;
  request.cancel = StopToken();
  // Created once, outside the loop, so all pages share one budget of attempts.
  RetryExponential retry =
      MakeRetry("AZClient::RequestDirectoryStatus",
                (flags & kAZPersistentFlag) ? 64 : kLookUpAttempts, 10, 1000, 3.0f);
  unsigned accumulated = 0;
  int seen = 0;
  while (seen < limit) {
    auto page = wire_->ListBlobs(request);
    while (!page.success) {
      LogPrintf(kLogWarning, "RequestDirectoryStatus: %s", Text(page));
      // Cancellation ends the loop at once. An error that is not retryable is tried again only
      // with the persistent flag. After giving up, the result equals that of an empty directory,
      // so a caller needs `failed` to tell them apart.
      if (page.cancelled || (!page.retryable && (flags & kAZPersistentFlag) == 0) ||
          !retry.WaitBeforeRetry(false)) {
        LogPrintf(kLogError, "RequestDirectoryStatus");
        if (failed != nullptr) *failed = true;
        errno = EINVAL;
        return kAZDirEmpty;
      }
      page = wire_->ListBlobs(request);
    }
    for (const azure::BlobItem& item : page.result.items) {
      if (++seen > limit) break;
      const std::string& name = item.name;
      // What follows the directory's key is classified. A real child settles the answer at once;
      // weaker kinds are collected as bits, since a later entry may still be a child.
      if (name.size() > dir_key.size()) {
        const unsigned kind = CloudClient::ClassifyPathElement(name.substr(dir_key.size()).c_str());
        if (kind == kAZDirHasChild) return kAZDirHasChild;
        accumulated |= kind;
      } else if (name == dir_key) {
        accumulated |= kAZDirOnlyMarker;
      }
    }
    if (page.result.next_marker.empty()) break;
    request.marker = page.result.next_marker;
    // Asks only for what is left: with a limit of 10 and 4 entries seen, the next page holds at
    // most 6.
    request.max_results = limit - seen;
  }
  // No child was found among the entries looked at. Of the collected kinds, dots go before hidden
  // names and those before the bare marker.
  if (accumulated == 0) return kAZDirEmpty;
  if (accumulated & kAZDirOnlyDots) return kAZDirOnlyDots;
  if (accumulated & kAZDirOnlyHidden) return kAZDirOnlyHidden;
  return kAZDirOnlyMarker;
}

bool AZClient::FileExists(const CLOUDURI& location) {
  if (wire_ == nullptr || !GetContainer(false)) return false;
  const std::string blob = AZBlobName(location);
  // The container's root has no blob name and so is not a file.
  if (blob.empty()) return false;
  azure::BlobPropertiesRequest request;
  request.container = container_;
  request.blob = blob;
  request.cancel = StopToken();
  RetryExponential retry =
      MakeRetry("AZClient::FileExists::get_properties", kLookUpAttempts, 10, 1000, 3.0f);
  auto outcome = azure::RunWithRetry(retry, [&] { return wire_->GetBlobProperties(request); });
  // A 404 means a plain no. Other failures are logged but return false as well, so false alone
  // does not prove that the blob is missing.
  if (!outcome.success && outcome.http_status != 404) {
    LogPrintf(kLogError, "FileExists: %s", Text(outcome));
  }
  return outcome.success;
}

// Judges by the type of the manager's token, which RegisterAZClientFactory installs together with
// the factory.
bool AZClientFactoryInstalled(AZClientManager& manager) {
  return std::dynamic_pointer_cast<AZStopToken>(manager.GetCancellationToken()) != nullptr;
}

void RegisterAZClientFactory() {
  AZClientManager* manager = AZClientManager::Instance();
  // A token already in place is kept when this runs again: requests under way hold tokens from its
  // source, and a Cancel on a new one would not reach them.
  if (std::dynamic_pointer_cast<AZStopToken>(manager->GetCancellationToken()) == nullptr) {
    manager->SetCancellationToken(std::make_shared<AZStopToken>());
  }
  manager->SetClientFactory([](const CLOUDURI& location, bool alt) -> std::shared_ptr<CloudClient> {
    return std::make_shared<AZClient>(location, alt);
  });
}

}  // namespace tovi
