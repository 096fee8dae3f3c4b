// Consolidation of the POSIX attribute records of Google directories: the object store the
// consolidators walk, over the wire client of each bucket's own GSClient, and the roots a run
// walks. The run itself (roots, settings, passes) is CloudClientFS's.
#include <cerrno>

#include "tovifs/attributes/AttributeObjectStore.h"
#include "tovifs/attributes/Consolidators.h"
#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/cloud/gs/GSClientFS.h"
#include "tovifs/cloud/gs/GSClientOps.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

// Lets the shared consolidators list, read, write and delete attribute objects in Google buckets.
// DoRunPosixConsolidation gives RunConsolidationOverRoots two callbacks: one turns a root into
// locations ending in a slash, the other makes the directory operations of a location, or null
// where its bucket has no usable client. Those operations work through one GSConsolidationStore,
// which finds the client by bucket name on each call and reports the outcome as a StoreResult.
// They hold a plain pointer to that store, a local of the run, so they must not outlive it.
CLOUDURI ParseLocationText(const std::string& text) {
  return GSClientManager::Instance()->ParseUri(text);
}

// Only kNotFound keeps a status of its own, so callers can tell an absent object from a failed
// request; any other code becomes kError. The reason serves as text when the message is empty.
StoreResult Failure(const gcs::Status& status) {
  StoreResult r;
  r.status = status.code == gcs::StatusCode::kNotFound ? StoreStatus::kNotFound
                                                        : StoreStatus::kError;
  r.http_status = static_cast<int>(status.http_status);
  r.message = !status.message.empty() ? status.message : status.reason;
  return r;
}

// Thread-safe: every call takes the bucket's client afresh.
class GSConsolidationStore : public AttributeObjectStore {
 public:
  // Fetches a single page; the caller passes next_token back for the following one. Objects are
  // appended to `page` while prefixes and token are overwritten, so each call wants a fresh page.
  // A failure leaves it unchanged.
  StoreResult ListPage(const std::string& bucket, const std::string& prefix,
                       const std::string& delimiter, const std::string& token,
                       StorePage& page) override {
    auto client = ClientOf(bucket);
    if (client == nullptr) return Unavailable(bucket);
    gcs::ListObjectsRequest request;
    request.bucket = bucket;
    request.prefix = prefix;
    request.delimiter = delimiter;
    request.page_token = token;
    request.options = client->BaseOptions();
    auto o = client->storage()->ListObjects(request);
    if (!o.ok()) return Failure(o);
    for (const gcs::ObjectMetadata& item : o.result.items) {
      StoreObject object;
      object.key = item.name;
      // Negative values become 0 before the cast: a size of -1 would otherwise turn into
      // 18446744073709551615.
      object.size = item.size > 0 ? static_cast<uint64_t>(item.size) : 0;
      object.mtime_ms = item.updated_ms > 0 ? static_cast<uint64_t>(item.updated_ms) : 0;
      page.objects.push_back(std::move(object));
    }
    page.common_prefixes = std::move(o.result.prefixes);
    page.next_token = o.result.next_page_token;
    return StoreResult{};
  }
  StoreResult Put(const std::string& bucket, const std::string& key,
                  const std::string& content) override {
    auto client = ClientOf(bucket);
    if (client == nullptr) return Unavailable(bucket);
    gcs::InsertObjectRequest request;
    request.bucket = bucket;
    request.name = key;
    request.contents = content;
    request.options = client->BaseOptions();
    // Put is the one call of this store that retries; the others return their first failure.
    // Resending is harmless to the content, since the request carries the whole object.
    RetryExponential retry =
        client->MakeRetry("GSClientFS::Consolidation::InsertObject", 10, 100, 1000, 3.0f);
    for (;;) {
      auto o = client->storage()->InsertObject(request);
      if (o.ok()) return StoreResult{};
      // The order matters: an error that is not retryable ends the loop at once, without the wait
      // that WaitBeforeRetry would add.
      if (!o.retryable || !retry.WaitBeforeRetry(false)) {
        LogPrintf(kLogError, "Writing the attribute consolidation %s failed: %s", key.c_str(),
                  Failure(o).message.c_str());
        return Failure(o);
      }
    }
  }
  StoreResult Get(const std::string& bucket, const std::string& key,
                  std::string& content) override {
    auto client = ClientOf(bucket);
    if (client == nullptr) return Unavailable(bucket);
    gcs::ReadObjectRequest request;
    request.bucket = bucket;
    request.name = key;
    request.options = client->BaseOptions();
    auto o = client->storage()->ReadObject(request);
    if (!o.ok()) return Failure(o);
    // `content` is replaced only on success; after a failure it still holds what the caller put
    // there.
    content = std::move(o.result.body);
    return StoreResult{};
  }
  StoreResult Delete(const std::string& bucket, const std::string& key) override {
    auto client = ClientOf(bucket);
    if (client == nullptr) return Unavailable(bucket);
    auto o = client->storage()->DeleteObject({bucket, key, client->BaseOptions()});
    // An object already absent counts as deleted, so a repeated pass does not fail on it.
    if (!o.ok() && o.code != gcs::StatusCode::kNotFound) return Failure(o);
    return StoreResult{};
  }
  // Tests existence by a metadata read, so no content is transferred; an absent object answers
  // kNotFound.
  StoreResult Head(const std::string& bucket, const std::string& key) override {
    auto client = ClientOf(bucket);
    if (client == nullptr) return Unavailable(bucket);
    auto o = client->storage()->GetObjectMetadata({bucket, key, client->BaseOptions()});
    if (!o.ok()) return Failure(o);
    return StoreResult{};
  }

 private:
  static std::shared_ptr<GSClient> ClientOf(const std::string& bucket) {
    auto client = GSClientManager::Instance()->GetClientAs<GSClient>("gs://" + bucket + "/", false);
    // Checking storage() here lets each caller use it untested. The shared pointer keeps the
    // client alive until the request is done.
    return client != nullptr && client->storage() != nullptr ? client : nullptr;
  }
  static StoreResult Unavailable(const std::string& bucket) {
    LogPrintf(kLogTrace, "[Consolidation] no usable client for %s", bucket.c_str());
    // kError rather than kNotFound, so that an unreachable bucket is not taken for a missing
    // object; HTTP status 0 as no request was made.
    return StoreResult{StoreStatus::kError, 0, "client unavailable"};
  }
};

}  // namespace

bool GSClientFS::DoRunPosixConsolidation(uint64_t period, uint64_t offset, const StopTest& stop) {
  GSConsolidationStore store;
  return RunConsolidationOverRoots(
      period, offset, stop,
      [](const std::string& root, std::vector<std::string>& locations) {
        if (ParseLocationText(root).bucket.empty()) {
          // A root above the buckets walks every bucket the credential store pairs.
          TransportList paired;
          CloudClient::ScanBucketStore(paired, "gs");
          for (const TransportPtr& record : paired) {
            const std::string name = record != nullptr ? record->baseName() : std::string();
            if (!name.empty() && name != "." && name != "..") {
              locations.push_back("gs://" + name + "/");
            }
          }
        } else {
          locations.push_back(root.back() == '/' ? root : root + "/");
        }
        // Finding no paired bucket is still a success: the run then has nothing to walk under this
        // root.
        return true;
      },
      [&](const std::string& location) -> std::unique_ptr<StoreDirectoryOps> {
        auto client = GSClientManager::Instance()->GetClientAs<GSClient>(location, false);
        if (client == nullptr || client->storage() == nullptr) return nullptr;
        // The settings come from the credentials of this location's client, so they may differ
        // between buckets of one run.
        return std::make_unique<StoreDirectoryOps>(
            &store, ConsolidationSettingsOf(client->GetCredentials(), "gs", &ParseLocationText));
      });
}

}  // namespace tovi
