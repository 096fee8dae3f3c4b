// The view of an Azure container of the end-to-end tests.
#include "tests/e2e/AzureBucketView.h"

#include "cloudapi/azure/AzureBlobClient.h"
#include "cloudapi/azure/tests/AzuriteServer.h"
#include "tests/e2e/MountedVolume.h"

namespace tovi::e2e {
namespace {

// Keys of the hidden attribute directories the file system keeps beside blobs.
bool IsHiddenName(const std::string& name) {
  // rfind with position 0 compares at the start only, so this is a starts-with test. Names passes
  // the part after the listed directory, and the marker therefore counts at the start of that last
  // component, not further in.
  return name.rfind("\x2E\xF3\xBB\xBE\x80", 0) == 0;
}

}  // namespace

// Create may give a null client, and the constructor does not throw for it. Each method that sends
// a request tests client_ first and answers with its own failure value instead.
AzureView::AzureView(const std::string& endpoint, const std::string& account,
                     const std::string& key, std::string container)
    : container_(std::move(container)) {
  azure::AzureClientConfig config;
  config.credentials = {account, key, ""};
  // The account goes into the path, not the host name: an endpoint ending in ":10000" with account
  // "acct" becomes one ending in ":10000/acct".
  config.endpoint = endpoint + "/" + account;
  config.use_https = false;
  // Otherwise a proxy set in the environment of the test run could receive requests meant for the
  // local server.
  config.proxy_from_environment = false;
  std::string error;
  client_ = azure::AzureBlobClient::Create(config, &error);
}

AzureView::~AzureView() = default;

std::string AzureView::Read(const std::string& name) {
  if (client_ == nullptr) return {};
  azure::GetBlobRequest r;
  r.container = container_;
  r.blob = name;
  auto o = client_->GetBlob(r);
  // A missing blob, a failed request and an empty blob all read as "". Ask Exists where the
  // difference matters.
  return o.success ? o.result.body : std::string();
}

bool AzureView::Put(const std::string& name, const std::string& data) {
  return PutWithMetadata(name, data, {});
}

bool AzureView::Delete(const std::string& name) {
  if (client_ == nullptr) return false;
  azure::DeleteBlobRequest r;
  r.container = container_;
  r.blob = name;
  return client_->DeleteBlob(r).success;
}

bool AzureView::PutWithMetadata(const std::string& name, const std::string& data,
                                const std::map<std::string, std::string>& metadata) {
  if (client_ == nullptr) return false;
  azure::PutBlobRequest r;
  r.container = container_;
  r.blob = name;
  r.body = data;
  // Copied pair by pair, so the request's metadata need not be the same map type as the one in
  // this interface.
  for (const auto& [k, v] : metadata) r.metadata[k] = v;
  return client_->PutBlob(r).success;
}

bool AzureView::Exists(const std::string& name) {
  if (client_ == nullptr) return false;
  azure::BlobPropertiesRequest r;
  r.container = container_;
  r.blob = name;
  // The listing is sent only when the properties request fails, so a file costs one request. A
  // name that is only a directory has no blob of its own and is found by the second step.
  return client_->GetBlobProperties(r).success || IsDirectory(name);
}

bool AzureView::IsDirectory(const std::string& name) {
  if (client_ == nullptr) return false;
  azure::ListBlobsRequest l;
  l.container = container_;
  // The slash keeps siblings apart: for "a" the prefix "a/" matches "a/b" but not "ab". One result
  // is enough to decide.
  l.prefix = name + "/";
  l.max_results = 1;
  auto o = client_->ListBlobs(l);
  return o.success && !o.result.items.empty();
}

std::set<std::string> AzureView::Names(const std::string& dir) {
  std::set<std::string> names;
  // Failures are returned as a name in angle brackets, so a test that compares the set with the
  // names it expects fails and shows the reason.
  if (client_ == nullptr) return {"<no client>"};
  azure::ListBlobsRequest l;
  l.container = container_;
  // The top has an empty prefix; a lone "/" would match just the blobs whose names begin with a
  // slash.
  if (!dir.empty()) {
    l.prefix = dir;
    l.prefix.push_back('/');
  }
  // With the delimiter the service folds all blobs below a subdirectory into one prefix item, so
  // deeper levels are not listed.
  l.delimiter.push_back('/');
  for (;;) {
    auto o = client_->ListBlobs(l);
    if (!o.success) {
      std::string failure = "<listing failed: ";
      failure.append(o.error_code).push_back('>');
      // The names of earlier pages stay in the set beside the failure entry.
      names.insert(std::move(failure));
      return names;
    }
    for (const azure::BlobItem& item : o.result.items) {
      // For dir "d" the prefix is "d/": the item "d/sub/" becomes "sub/" and then "sub", while a
      // blob named "d/" itself becomes "" and is left out.
      std::string name = item.name.substr(l.prefix.size());
      if (item.is_prefix && !name.empty() && name.back() == '/') name.pop_back();
      if (!name.empty() && !IsHiddenName(name)) names.insert(name);
    }
    if (o.result.next_marker.empty()) return names;
    // The same request is sent again with the marker of the next page; an empty marker is what
    // ends the loop.
    l.marker = o.result.next_marker;
  }
}

// The prefix is used as given, with no slash added, so "a" also finds "ab". Failures come back as
// entries of the set, since nullopt is kept for views that cannot list raw keys.
std::optional<std::set<std::string>> AzureView::Keys(const std::string& prefix) {
  std::set<std::string> keys;
  if (client_ == nullptr) return std::set<std::string>{"<no client>"};
  azure::ListBlobsRequest l;
  l.container = container_;
  l.prefix = prefix;
  for (;;) {
    auto o = client_->ListBlobs(l);
    if (!o.success) {
      keys.insert("<listing failed: " + o.error_code + ">");
      return keys;
    }
    for (const azure::BlobItem& item : o.result.items) keys.insert(item.name);
    if (o.result.next_marker.empty()) return keys;
    l.marker = o.result.next_marker;
  }
}

std::string AzureView::CreateContainer(bool posix) {
  if (client_ == nullptr) return "no Azure client";
  azure::ContainerRequest r;
  r.container = container_;
  // The creation is handed over as a callable, and a non-empty answer is the error text, returned
  // to the caller unchanged. The metadata can be set only once the container exists.
  const std::string made =
      testing::CreateTestContainer(container_, [&] { return client_->CreateContainer(r); });
  if (!made.empty())
    return made;
  if (!posix) return std::string();
  // POSIX attributes on, in blob metadata too, as `tovimgr setposix` leaves the container.
  azure::SetContainerMetadataRequest m;
  m.container = container_;
  m.metadata = {{"toviposix", "true"}, {"toviposixmetadata", "true"}};
  auto t = client_->SetContainerMetadata(m);
  // When this step fails the container exists already, without the attributes; the text names the
  // step.
  return t.success ? std::string() : "SetContainerMetadata " + container_ + ": " + t.error_code;
}

std::map<std::string, std::string> AzureView::Metadata(const std::string& name) {
  std::map<std::string, std::string> out;
  if (client_ == nullptr) return out;
  azure::BlobPropertiesRequest r;
  r.container = container_;
  r.blob = name;
  auto o = client_->GetBlobProperties(r);
  if (o.success) {
    for (const auto& [k, v] : o.result.metadata) out[k] = v;
  }
  return out;
}

int AzureView::CommittedBlocks(const std::string& name) {
  if (client_ == nullptr) return -1;
  azure::GetBlockListRequest r;
  r.container = container_;
  r.blob = name;
  auto o = client_->GetBlockList(r);
  // A count of 0 is a real answer, a blob without committed blocks, which is why failure is the
  // negative value.
  return o.success ? static_cast<int>(o.result.committed.size()) : -1;
}

std::unique_ptr<AzureView> AzureBucketView(const AZTarget& target) {
  // The target must have at least one account, as front() on an empty list is undefined.
  const auto& [account, key] = target.accounts.front();
  return std::make_unique<AzureView>(target.endpoint, account, key, target.container);
}

}  // namespace tovi::e2e
