/*
 * Serves Azure Blob containers through the Cloud interface, under bucket names of the form
 * "<account>_<container>". An operation that goes to the service splits the name or takes the
 * account of the settings, builds a client for that account and sends its requests through
 * Retried; a failure becomes text through ErrorText or a plain false. CheckSas and AddSasPairing
 * stand outside the class but use the same client code to test and store a signature for one
 * container. AddSasPairing tells failures apart by searching their text, so the wording made by
 * NoAnswerText, ErrorText and CheckSas is part of how this code works.
 */
#include "tovimgr/cloud/AzureCloud.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cloudapi/azure/AzureBlobClient.h"
#include "cloudapi/azure/AzureSharedKey.h"
#include "tovimgr/store/CredStore.h"
#include "tovimgr/store/FileHelpers.h"
#include "tovimgr/store/Text.h"

namespace tovi::mgr {

namespace {

using azure::AzureBlobClient;

// Splits "<account>_<container>" at the last "_".
bool SplitBucket(const std::string& bucket, std::string* account, std::string* container) {
  // "a_b_c" gives account "a_b" and container "c". Without an underscore the outputs stay
  // untouched; an empty half, as in "_c", still counts as a split.
  const auto pos = bucket.rfind('_');
  if (pos == std::string::npos)
    return false;
  *account = bucket.substr(0, pos);
  *container = bucket.substr(pos + 1);
  return true;
}

// Whole seconds, cut and not rounded: 1999 gives "1". A negative time gives an empty text.
std::string SecondsText(int64_t ms) { return ms < 0 ? "" : std::to_string(ms / 1000); }

// The bound on one request whose answer is kept in memory (the transport's default).
constexpr int64_t kAnswerTimeoutMs = 30000;

// The text of a request that got no answer at all, or empty when an answer came.
std::string NoAnswerText(const azure::OutcomeBase& o) {
  // Any HTTP status, even an error one, means that the service answered.
  if (o.http_status != 0)
    return std::string();
  // Both texts below begin with "the service ", the prefix by which AddSasPairing knows that
  // nothing was learned about the signature.
  if (o.transport == http::TransportStatus::kTimedOut)
    return "the service did not answer within " + std::to_string(kAnswerTimeoutMs / 1000) + " s";
  if (o.transport == http::TransportStatus::kConnectFailed)
    return "the service cannot be reached";
  // Other transport results without a status also end here, so ErrorText falls back to its general
  // wording for them.
  return std::string();
}

// The error text of a failed request; never holds a secret (the wire client keeps the key and
// the signature out of its outcomes).
std::string ErrorText(const azure::OutcomeBase& o) {
  const std::string no_answer = NoAnswerText(o);
  if (!no_answer.empty())
    return no_answer;
  // Status 404 with code ContainerNotFound and message "No such container\nId 7" becomes "request
  // failed, RESPONSE 404, ServiceCode=ContainerNotFound: No such container". AddSasPairing looks
  // for the "ServiceCode=" part, so keep its spelling.
  std::string text = "request failed";
  if (o.http_status != 0)
    text += ", RESPONSE " + std::to_string(o.http_status);
  if (!o.error_code.empty())
    text += ", ServiceCode=" + o.error_code;
  // Only the first line of the message is kept; without a line break find returns npos and substr
  // takes it whole.
  if (!o.error_message.empty())
    text += ": " + o.error_message.substr(0, o.error_message.find('\n'));
  return text;
}

// Retries of every request: exponential back-off, at most three tries, 1 s first delay and
// 30 s longest. A request that timed out is not tried again: the service did not answer within
// the bound, and more tries would only make the user wait that long again.
template <class Call>
auto Retried(Call&& call) {
  // The call may run more than once, so a lambda passed in must be repeatable. The callers here
  // capture their request by reference and change it only between calls.
  RetryExponential policy("tovimgr-az", 3, 1000, 30000, 2.0f);
  using R = std::invoke_result_t<Call&>;
  return policy.Execute(
      std::forward<Call>(call),
      [](const R& o) {
        // True ends the tries: on success, on an error not worth repeating, on cancellation, or on
        // a timeout even if it is marked retryable.
        return o.success || !o.retryable || o.cancelled ||
               o.transport == http::TransportStatus::kTimedOut;
      },
      [](const R& o) { return azure::RetryAfterMillis(o); });
}

// Keeps only settings and a credential path; each operation makes its own client. AvailableBuckets
// lists the account of the settings, while the methods that take a bucket name use the account
// found in that name.
class AzureCloud : public Cloud {
 public:
  explicit AzureCloud(AzureSettings settings) : settings_(std::move(settings)) {}

  // A client of `account`: the settings' own endpoint only serves the settings' account.
  std::unique_ptr<AzureBlobClient> Client(const std::string& account, std::string* error) const {
    azure::AzureClientConfig config;
    config.http.connect_timeout_ms = 10000;
    config.http.answer_timeout_ms = kAnswerTimeoutMs;
    config.http.pool_wait_timeout_ms = 60000;
    config.http.verify_tls = !settings_.skip_verify;
    config.no_activity_timeout_ms = 30000;
    config.use_https = !settings_.plain_http;
    config.credentials.account = account;
    // Key, signature and endpoint go only into a client for their own account. For another account
    // the client is built without credentials, so a secret is not used with an account it does not
    // belong to.
    if (account == settings_.account) {
      config.credentials.account_key = settings_.key;
      config.credentials.sas_token = settings_.signature;
      config.endpoint = settings_.endpoint;
    }
    // The environment fills in an endpoint only where the settings gave none, and it does so for
    // other accounts too.
    if (config.endpoint.empty()) {
      if (const char* env = std::getenv("TOVI_AZURE_ENDPOINT"))
        config.endpoint = env;
    }
    // A null result means that no client could be made; callers check for it before any request.
    return AzureBlobClient::Create(std::move(config), error);
  }

  // Probes the container by listing at most one blob. Only the success of the listing counts, so
  // an empty container passes. On failure *info is left alone and the reason is dropped.
  bool CheckContainer(const std::string& account, const std::string& container,
                      BucketInfo* info) const {
    std::string error;
    auto client = Client(account, &error);
    if (!client)
      return false;
    azure::ListBlobsRequest list;
    list.container = container;
    list.max_results = 1;
    if (!Retried([&] { return client->ListBlobs(list); }).success)
      return false;
    *info = BucketInfo{};
    info->Name = account + "_" + container;
    return true;
  }

  // The time comes from the container's last-modified property, which is what the code uses as its
  // creation time. Any failure gives an empty text.
  std::string CreationTime(const std::string& account, const std::string& container) const {
    std::string error;
    auto client = Client(account, &error);
    if (!client)
      return "";
    azure::ContainerRequest r;
    r.container = container;
    auto o = Retried([&] { return client->GetContainerProperties(r); });
    return o.success ? SecondsText(azure::ParseHttpDateMillis(o.result.last_modified)) : "";
  }

  // A container's permissions are not tested ahead of its use: the answer names the bucket.
  bool MinPermissions(const std::string& bucket, Spinner&, BucketInfo* info,
                      std::string* error) override {
    // No request is sent, so success here does not show that the container exists or can be read.
    error->clear();
    *info = BucketInfo{};
    info->Name = bucket;
    return true;
  }

  bool AvailableBucket(const std::string& bucket, Spinner&, BucketInfo* info) override {
    std::string account, container;
    if (!SplitBucket(bucket, &account, &container) || !CheckContainer(account, container, info))
      return false;
    // Must follow CheckContainer, which resets the whole of *info. If the time cannot be read it
    // stays empty and the bucket still counts as available.
    info->Timestamp = CreationTime(account, container);
    return true;
  }

  Status AvailableBuckets(Spinner&, int, std::vector<BucketInfo>* buckets) override {
    std::string error;
    auto client = Client(settings_.account, &error);
    if (!client)
      return Status::Fail(error);
    // Results gather here and reach *buckets only after the last page, so a failure midway leaves
    // the caller's list as it was.
    std::vector<BucketInfo> found;
    azure::ListContainersRequest r;
    for (int pages = 0;; ++pages) {
      // A service that hands out markers for ever would keep the command going: stop at a
      // bound far past any real account.
      if (pages >= 100000)
        return Status::Fail("the container listing does not end");
      auto o = Retried([&] { return client->ListContainers(r); });
      if (!o.success)
        return Status::Fail(ErrorText(o));
      const auto& items = o.result.items;
      for (size_t i = 0; i < items.size(); ++i) {
        // A name no container can have comes from a service that cannot be trusted with it.
        if (!IsValidBucketName("az", items[i].name)) {
          // The rejected name is escaped because it may hold characters that would upset a
          // terminal.
          std::fprintf(stderr, "[Warning] Skipped \"%s\" of the container listing: not a valid "
                       "Azure container name\n", EscapedForDisplay(items[i].name).c_str());
          continue;
        }
        // The count is per page and starts again with each one: the second of four items prints
        // "2/4 50.00" and its name. Skipped names still use up a number.
        if (G().progress && !G().json)
          std::printf("%d/%d %.2f %s \n", static_cast<int>(i + 1), static_cast<int>(items.size()),
                      100.0 * static_cast<double>(i + 1) / static_cast<double>(items.size()),
                      items[i].name.c_str());
        BucketInfo info;
        // Joined in the form that SplitBucket takes apart again, so the name can be passed back to
        // the other methods.
        info.Name = settings_.account + "_" + items[i].name;
        info.Timestamp = SecondsText(items[i].last_modified_ms);
        found.push_back(std::move(info));
      }
      // An empty marker means the last page; otherwise the marker goes into the same request to
      // fetch the next one.
      if (o.result.next_marker.empty())
        break;
      r.marker = o.result.next_marker;
    }
    *buckets = std::move(found);
    return Status::Ok();
  }

  Status FinalizeImport(const std::string&) override { return Status::Ok(); }

  Status ImportBuckets(const std::string& cred_dir, const std::vector<BucketInfo>& buckets,
                       Spinner& spinner, std::vector<std::string>* written,
                       std::map<std::string, std::string>* notes) override {
    // The mgr:: qualifier is needed because the member of the same name hides the namespace
    // function. cred_path_ should be set by then, through ImportCredFile or SetCredPath.
    return mgr::ImportBuckets("az", cred_dir, buckets, cred_path_, spinner, written, notes);
  }

  Status ImportCredFile(const std::string& cred_dir, const std::string& src,
                        Spinner& spinner) override {
    // StoreFile receives the address of cred_path_, the field that ImportBuckets later reads, so
    // the file is imported ahead of the buckets.
    return StoreFile("az", cred_dir, src, spinner, "", &cred_path_);
  }

  std::string Provider() const override { return "az"; }
  void SetCredPath(const std::string& path) override { cred_path_ = path; }

  // Reads the container's metadata, edits a copy and writes the whole set back. Azure replaces all
  // metadata of a container on such a write, so unrelated entries survive only because the copy
  // starts from what was read.
  Status SetPosixMode(const std::string& bucket, bool enable, bool unset, bool metadata,
                      bool permissive) override {
    std::string account, container;
    if (!SplitBucket(bucket, &account, &container))
      return Status::Fail("not a valid az URI: '" + bucket + "'");
    std::string error;
    auto client = Client(account, &error);
    if (!client) {
      std::printf("%s\n", error.c_str());
      return Status::Fail(error);
    }
    azure::ContainerRequest get;
    get.container = container;
    auto props = Retried([&] { return client->GetContainerProperties(get); });
    if (!props.success) {
      const std::string text = ErrorText(props);
      std::printf("%s\n", text.c_str());
      return Status::Fail(text);
    }
    azure::Metadata meta = props.result.metadata;
    const auto posix = meta.find("toviposix");
    const bool had_posix = posix != meta.end();
    const std::string current = had_posix ? posix->second : "";
    const bool had_meta = meta.count("toviposixmetadata") != 0;
    // The flags rank unset, enable, permissive: enable and permissive together give "true", and no
    // flag at all gives "false".
    const std::string value = unset        ? "unset"
                              : enable     ? "true"
                              : permissive ? "permissive"
                                           : "false";
    // This only warns; the metadata is still written below.
    if ((had_posix ? current : "unset") == value && metadata == had_meta)
      std::printf("[warn] 'toviposix' already set to '%s'\n", current.c_str());
    if (!unset) {
      if (had_posix)
        meta.erase(posix);  // the stored spelling of the name may differ in case
      meta["toviposix"] = value;
      std::printf("Added %s with value %s to container %s\n", Quote("toviposix").c_str(),
                  Quote(value).c_str(), container.c_str());
    } else if (had_posix) {
      meta.erase(posix);
      std::printf("Removed %s from container %s\n", Quote("toviposix").c_str(), container.c_str());
    }
    // Handled apart from the mode, even with unset. Calling without metadata removes an existing
    // flag, so a caller who wants to keep it must pass it each time.
    if (metadata) {
      // Erased first because assigning through [] to an existing key would keep that key's old
      // spelling.
      meta.erase("toviposixmetadata");
      meta["toviposixmetadata"] = "true";
      std::printf("Added %s with value true to container %s\n", Quote("toviposixmetadata").c_str(),
                  container.c_str());
    } else if (had_meta) {
      meta.erase("toviposixmetadata");
      std::printf("Removed %s from container %s\n", Quote("toviposixmetadata").c_str(),
                  container.c_str());
    }
    // Pushes the lines out before the write, which can take several tries.
    std::fflush(stdout);
    azure::SetContainerMetadataRequest set;
    set.container = container;
    set.metadata = meta;
    auto put = Retried([&] { return client->SetContainerMetadata(set); });
    if (!put.success)
      return Status::Fail(ErrorText(put));
    return Status::Ok();
  }

  Status PosixMode(const std::string& bucket, std::string* mode) override {
    std::string account, container;
    if (!SplitBucket(bucket, &account, &container))
      return Status::Fail("not a valid az URI: '" + bucket + "'");
    std::string error;
    auto client = Client(account, &error);
    if (!client)
      return Status::Fail(error);
    azure::ContainerRequest get;
    get.container = container;
    auto props = Retried([&] { return client->GetContainerProperties(get); });
    if (!props.success)
      return Status::Fail(ErrorText(props));
    const azure::Metadata& meta = props.result.metadata;
    // A missing entry is passed on as a null pointer, which keeps "not set" apart from an empty
    // value. The pointer leads into props, which lives until the method returns.
    const auto posix = meta.find("toviposix");
    const auto metadata = meta.find("toviposixmetadata");
    *mode = PosixModeName(posix != meta.end() ? &posix->second : nullptr,
                          metadata != meta.end() && metadata->second == "true");
    return Status::Ok();
  }

 private:
  // Holds the secrets; Client is where they are read, and nothing changes them after construction.
  AzureSettings settings_;
  // Empty until SetCredPath or ImportCredFile fills it; read by ImportBuckets.
  std::string cred_path_;
};

}  // namespace

// Returns null with *error filled in by the client's creation when that fails. The trial client is
// dropped at once, since operations build their own.
std::unique_ptr<Cloud> NewAzureCloud(const AzureSettings& settings, std::string* error) {
  auto cloud = std::make_unique<AzureCloud>(settings);
  // Made once here so that a bad key or endpoint shows when the file is examined.
  if (!cloud->Client(settings.account, error))
    return nullptr;
  return cloud;
}

// Tests a signature by listing at most one blob of the container, then tries to read the
// container's time. Only the listing decides the result.
Status CheckSas(const std::string& bucket, const std::string& signature, std::string* timestamp) {
  std::string account, container;
  // AddSasPairing searches for this exact word to tell a bad name from a bad signature.
  if (!SplitBucket(bucket, &account, &container))
    return Status::Fail("invalidURI");
  AzureSettings settings;
  // Client attaches the signature only when the account asked for equals the one in the settings,
  // so without this line the check would run unsigned.
  settings.account = account;
  settings.signature = signature;
  AzureCloud cloud(settings);
  std::string error;
  auto client = cloud.Client(account, &error);
  if (!client)
    return Status::Fail(error);
  azure::ListBlobsRequest list;
  list.container = container;
  list.max_results = 1;
  auto o = Retried([&] { return client->ListBlobs(list); });
  if (!o.success)
    return Status::Fail(ErrorText(o));
  azure::ContainerRequest r;
  r.container = container;
  // A signature may allow listing but not reading the properties, so a failure here just leaves
  // the timestamp empty.
  auto props = Retried([&] { return client->GetContainerProperties(r); });
  *timestamp =
      props.success ? SecondsText(azure::ParseHttpDateMillis(props.result.last_modified)) : "";
  return Status::Ok();
}

// Checks the name, then the signature, then asks before replacing an existing pairing, and writes
// last. An existing record therefore stays in place if the new signature fails or the user
// declines.
Status AddSasPairing(const std::string& cred_dir, const std::string& bucket,
                     const std::string& signature, const std::string& uri) {
  // The parts are joined as they are, so cred_dir must end in a slash: "/c/" and "acct_logs" give
  // "/c/az/bucketstore/acct_logs.azc". The path is not used until the name has passed the check
  // below.
  const std::string record = cred_dir + "az/bucketstore/" + bucket + ".azc";
  if (!IsValidStoreName(bucket + ".azc"))
    return Status::Fail("cannot process the provided remote URI");
  std::string timestamp;
  Status status = CheckSas(bucket, signature, &timestamp);
  if (!status) {
    const std::string& t = status.text;
    if (t.find("ServiceCode=ContainerNotFound") != std::string::npos)
      return Status::Fail("provided container does not exist");
    if (t.find("ServiceCode=AuthenticationFailed") != std::string::npos)
      return Status::Fail("authentication using SAS failed");
    // rfind from position 0 matches only at the start of the text. This test must come before the
    // next one, which would report a timeout as an invalid SAS.
    if (t.rfind("the service ", 0) == 0)
      return Status::Fail(t);  // no answer says nothing of the signature
    // Whatever is left except a bad name counts as an invalid SAS, including a client that could
    // not be made.
    if (t.find("invalidURI") == std::string::npos)
      return Status::Fail("the provided SAS is invalid");
    return Status::Fail("cannot process the provided remote URI");
  }
  BucketAttrs old;
  if (PathExists(record) && ReadRecord(record, &old)) {
    std::string statement = "\"" + uri + "\" is already paired with a SAS";
    std::string question = "Replace it?";
    if (!old.Credpath.empty()) {
      // A relative path is taken from cred_dir: "az/k.json" under "/c/" becomes "/c/az/k.json".
      const std::string full = old.Credpath[0] == '/' ? old.Credpath : cred_dir + old.Credpath;
      // The file is named in the question only if it exists and its path begins with cred_dir;
      // otherwise the general SAS wording stays.
      if (full.rfind(cred_dir, 0) == 0 && PathExists(full)) {
        statement = Quote(uri) + " is paired with " + Quote(BaseName(full));
        question = "Replace it with the provided signature?";
      }
    }
    bool yes = false;
    std::string error;
    if (!Confirm(statement, question, &yes, &error))
      return Status::Fail(error);
    // Declining is not an error: Ok is returned with the old record unchanged, so Ok does not
    // prove that a new one was written.
    if (!yes)
      return Status::Ok();
    if (::unlink(record.c_str()) != 0)
      return Status::Fail("cannot remove the old pairing of " + Quote(uri));
  }
  // Starts from empty attributes, so nothing of an old pairing, such as its Credpath, is carried
  // over.
  BucketAttrs attrs;
  attrs.Timestamp = timestamp;
  attrs.SAS = signature;
  // The record holds a secret: it is written like every other store file (0600, atomic).
  return WriteRecord(record, attrs, false);
}

}  // namespace tovi::mgr
