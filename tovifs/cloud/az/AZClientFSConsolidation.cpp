// Consolidation of the POSIX attribute records of Azure directories: the object store the
// consolidators walk, over the blob service of each container's own client. A container is
// named "account/container" where the consolidators speak of a bucket.
#include <cerrno>

#include "tovifs/attributes/AttributeObjectStore.h"
#include "tovifs/attributes/Consolidators.h"
#include "tovifs/cloud/CloudFSSupport.h"
#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/cloud/az/AZClientFS.h"
#include "tovifs/cloud/az/AZClientListing.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

// The account and container of the location as one bucket text.
CLOUDURI ParseJoinedContainer(const std::string& text) {
  CLOUDURI location = ParseAzureUri(text);
  location.bucket = location.leading + "/" + location.bucket;
  location.leading.clear();
  return location;
}

// Expects a failed outcome. Only a 404 becomes kNotFound; every other status, including 0 when no
// answer came, is kError, so trouble reaching the service is not read as an absent blob.
StoreResult Failure(const azure::OutcomeBase& o) {
  StoreResult r;
  r.status = o.http_status == 404 ? StoreStatus::kNotFound : StoreStatus::kError;
  r.http_status = o.http_status;
  r.message = !o.error_message.empty() ? o.error_message : o.error_code;
  return r;
}

// Keeps no state: every call looks its client up again from the bucket text, so one store can
// serve containers of several accounts.
class AZConsolidationStore : public AttributeObjectStore {
 public:
  StoreResult ListPage(const std::string& bucket, const std::string& prefix,
                       const std::string& delimiter, const std::string& token,
                       StorePage& page) override {
    // Fetches one page per call; the caller goes on by passing page.next_token back as the token.
    // Entries are appended, so a page that is reused still holds its earlier ones.
    auto client = ClientOf(bucket, false);
    if (client == nullptr) return Unavailable(bucket);
    azure::ListBlobsRequest request;
    request.container = client->Container();
    request.prefix = prefix;
    request.delimiter = delimiter;
    request.marker = token;
    request.cancel = client->StopToken();
    auto o = client->Wire()->ListBlobs(request);
    if (!o.success) return Failure(o);
    for (const azure::BlobItem& item : o.result.items) {
      // A prefix item stands for the names grouped below the delimiter, not for a blob, so it has
      // no size or time to copy.
      if (item.is_prefix) {
        page.common_prefixes.push_back(item.name);
        continue;
      }
      StoreObject object;
      object.key = item.name;
      // A negative length would wrap in the unsigned field (-1 would become 18446744073709551615),
      // so it is stored as 0; the time below is treated alike.
      object.size = item.properties.content_length > 0
                        ? static_cast<uint64_t>(item.properties.content_length)
                        : 0;
      object.mtime_ms = item.properties.last_modified_ms > 0
                            ? static_cast<uint64_t>(item.properties.last_modified_ms)
                            : 0;
      page.objects.push_back(std::move(object));
    }
    page.next_token = o.result.next_marker;
    return StoreResult{};
  }
  StoreResult Put(const std::string& bucket, const std::string& key,
                  const std::string& content) override {
    auto client = ClientOf(bucket, true);
    if (client == nullptr) {
      LogPrintf(kLogError, "Failed to retrieve AZ container to write metadata consolidation file");
      return StoreResult{StoreStatus::kError, 0, "container unavailable"};
    }
    azure::PutBlobRequest request;
    request.container = client->Container();
    request.blob = key;
    // No condition is set on the request, so a blob already stored under this key is replaced.
    request.body = content;
    request.cancel = client->StopToken();
    auto o = client->Wire()->PutBlob(request);
    if (!o.success) {
      LogPrintf(kLogError, "Writing the attribute consolidation %s failed: %s", key.c_str(),
                Failure(o).message.c_str());
      return Failure(o);
    }
    return StoreResult{};
  }
  StoreResult Get(const std::string& bucket, const std::string& key,
                  std::string& content) override {
    auto client = ClientOf(bucket, false);
    if (client == nullptr) return Unavailable(bucket);
    azure::GetBlobRequest request;
    request.container = client->Container();
    request.blob = key;
    request.cancel = client->StopToken();
    auto o = client->Wire()->GetBlob(request);
    if (!o.success) return Failure(o);
    // Reached only on success: after a failure the caller's content is as it was.
    content = std::move(o.result.body);
    return StoreResult{};
  }
  StoreResult Delete(const std::string& bucket, const std::string& key) override {
    auto client = ClientOf(bucket, false);
    if (client == nullptr) return Unavailable(bucket);
    azure::DeleteBlobRequest request;
    request.container = client->Container();
    request.blob = key;
    request.cancel = client->StopToken();
    auto o = client->Wire()->DeleteBlob(request);
    // A blob that is already gone counts as deleted, so repeating a delete succeeds. Get and Head
    // report the same 404 as kNotFound.
    if (!o.success && o.http_status != 404) return Failure(o);
    return StoreResult{};
  }
  StoreResult Head(const std::string& bucket, const std::string& key) override {
    auto client = ClientOf(bucket, false);
    if (client == nullptr) return Unavailable(bucket);
    azure::BlobPropertiesRequest request;
    request.container = client->Container();
    request.blob = key;
    request.cancel = client->StopToken();
    // Only the existence of the blob matters here; the properties that come back are dropped.
    auto o = client->Wire()->GetBlobProperties(request);
    if (!o.success) return Failure(o);
    return StoreResult{};
  }

 private:
  // The client of "account/container" whose container answers; `long_retry` for writes.
  static std::shared_ptr<AZClient> ClientOf(const std::string& bucket, bool long_retry) {
    auto client = AZManagerWithFactory()->GetClientAs<AZClient>("az://" + bucket + "/", false);
    // The order matters: the null tests must pass before GetContainer is called on the client.
    if (client == nullptr || client->Wire() == nullptr || !client->GetContainer(long_retry)) {
      return nullptr;
    }
    return client;
  }
  static StoreResult Unavailable(const std::string& bucket) {
    // Reports kError with status 0 rather than kNotFound, so that an unreachable container does
    // not look like a missing object.
    LogPrintf(kLogTrace, "[Consolidation] no usable client for %s", bucket.c_str());
    return StoreResult{StoreStatus::kError, 0, "client unavailable"};
  }
};

}  // namespace

bool AZClientFS::DoRunPosixConsolidation(uint64_t period, uint64_t offset, const StopTest& stop) {
  // Lives on this frame while each StoreDirectoryOps made below holds its address, so none of them
  // may outlive this call.
  AZConsolidationStore store;
  return RunConsolidationOverRoots(
      period, offset, stop,
      [this](const std::string& root, std::vector<std::string>& locations) {
        const CLOUDURI top = ParseAzureUri(root);
        // A root above the containers walks every container the credential store pairs there.
        std::vector<CLOUDURI> accounts;
        // Three shapes of root are told apart: no account (walk all accounts), an account alone
        // (walk its containers), and account with container (taken as it is).
        if (top.leading.empty()) {
          DirListing listed;
          if (ListStore(CLOUDURI{}, listed) != 0) return false;
          for (const auto& e : listed) {
            CLOUDURI account;
            account.leading = e->name;
            if (!e->name.empty() && e->name != "." && e->name != "..") accounts.push_back(account);
          }
        } else {
          accounts.push_back(top);
        }
        for (const CLOUDURI& account : accounts) {
          // Accounts taken from the listing carry no bucket, so this holds only for a root that
          // names its own container, and the root is added once.
          if (!account.bucket.empty()) {
            locations.push_back(TrailingSlash(root));
            continue;
          }
          DirListing containers;
          CLOUDURI query;
          query.leading = account.leading;
          // One failed listing ends the whole root with false, though locations already added stay
          // in the vector. An account without containers adds nothing and is no failure.
          if (ListStore(query, containers) != 0) return false;
          for (const auto& e : containers) {
            if (!e->name.empty() && e->name != "." && e->name != "..") {
              locations.push_back("az://" + account.leading + "/" + e->name + "/");
            }
          }
        }
        return true;
      },
      [&](const std::string& location) -> std::unique_ptr<StoreDirectoryOps> {
        // Only the client's presence is tested here; whether its container answers is asked by
        // ClientOf on each store request.
        auto client = AZManagerWithFactory()->GetClientAs<AZClient>(location, false);
        if (client == nullptr) return nullptr;
        return std::make_unique<StoreDirectoryOps>(
            &store,
            ConsolidationSettingsOf(client->GetCredentials(), "az", &ParseJoinedContainer));
      });
}

}  // namespace tovi
