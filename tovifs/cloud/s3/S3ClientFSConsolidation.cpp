// Consolidation of the POSIX attribute records that S3 directories accumulate: the object
// store the consolidators walk (each bucket through its own client), the storing of one
// directory's consolidated records, and the creation and deletion of hidden attribute objects
// in parallel.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>

#include "cloudapi/objects/S3ObjectClient.h"
#include "tovifs/attributes/ConsolidationRun.h"
#include "tovifs/attributes/Consolidators.h"
#include "tovifs/attributes/ObjectClientStore.h"
#include "tovifs/attributes/PayloadGroups.h"
#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/cloud/s3/S3ClientFS.h"
#include "tovifs/cloud/s3/S3ClientFS_internal.h"
#include "tovifs/cloud/s3/S3ClientFileOps.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/ThreadPool.h"

namespace tovi {
namespace {

using Ops = S3ClientFileOps;
using s3fs_internal::WithSlash;

std::shared_ptr<S3Client> ClientOf(const std::string& location) {
  return S3ClientManager::Instance()->GetClientAs<S3Client>(location, false);
}

// Passed by address as the parser in the consolidation settings, so its signature has to stay the
// one ConsolidationSettingsOf accepts.
CLOUDURI ParseLocationText(const std::string& text) {
  return ParseS3Uri(text);
}

// The object store of the consolidators over the buckets' own clients. Thread-safe: every call
// takes the bucket's client afresh.
class S3ConsolidationStore : public AttributeObjectStore {
 public:
  StoreResult ListPage(const std::string& bucket, const std::string& prefix,
                       const std::string& delimiter, const std::string& token,
                       StorePage& page) override {
    return With(bucket, [&](ObjectClientStore& s) {
      return s.ListPage(bucket, prefix, delimiter, token, page);
    });
  }
  StoreResult Put(const std::string& bucket, const std::string& key,
                  const std::string& content) override {
    return With(bucket, [&](ObjectClientStore& s) { return s.Put(bucket, key, content); });
  }
  StoreResult Get(const std::string& bucket, const std::string& key,
                  std::string& content) override {
    return With(bucket, [&](ObjectClientStore& s) { return s.Get(bucket, key, content); });
  }
  StoreResult Delete(const std::string& bucket, const std::string& key) override {
    return With(bucket, [&](ObjectClientStore& s) { return s.Delete(bucket, key); });
  }
  StoreResult Head(const std::string& bucket, const std::string& key) override {
    return With(bucket, [&](ObjectClientStore& s) { return s.Head(bucket, key); });
  }

 private:
  // Every store operation goes through here. The adapters live on the stack for a single call, so
  // no state is shared between threads, and the local shared pointers keep client and connection
  // alive until the call returns. An unavailable client becomes a kError result, which the
  // consolidators can handle like a failed request.
  template <class Call>
  StoreResult With(const std::string& bucket, Call call) {
    auto client = ClientOf("s3://" + bucket + "/");
    auto wire = client != nullptr ? client->GetS3Client() : nullptr;
    if (wire == nullptr) {
      LogPrintf(kLogTrace, "[Consolidation] S3 client unavailable for %s", bucket.c_str());
      return StoreResult{StoreStatus::kError, 0, "S3 client unavailable"};
    }
    objects::S3ObjectClient objects(wire);
    ObjectClientStore store(&objects);
    return call(store);
  }
};

// The consolidators' directory operations, with the clean-up of each directory done by the
// file system (parallel creation, replaced records deleted only after all were created).
class S3DirectoryOps : public StoreDirectoryOps {
 public:
  // Keeps a reference to the file system and passes the store pointer to the base class, so both
  // must outlive this object. DoRunPosixConsolidation holds the store on its stack for the whole
  // run.
  S3DirectoryOps(S3ClientFS& fs, AttributeObjectStore* store, ConsolidationSettings settings)
      : StoreDirectoryOps(store, std::move(settings)), fs_(fs) {}
  bool AttributeConsolidationCleanupFromRecords(const std::string& directory,
                                                const RecordList& objects,
                                                const RecordList& attribute_records,
                                                uint64_t period, uint64_t offset) override {
    return fs_.AttributeConsolidationCleanupFromRecords(directory, objects, attribute_records,
                                                        period, offset);
  }

 private:
  S3ClientFS& fs_;
};

}  // namespace


// Stores the one object of a consolidation that has a body; the other names are created by
// UpdateAttributeSubdir. Each attempt sends the same request, so repeating one whose answer was
// lost writes the same content to the same key again.
bool S3ClientFS::PutConsolidationRecord(const std::shared_ptr<S3Client>& client,
                                        const std::string& name, const std::string& payload) {
  auto wire = client->GetS3Client();
  if (wire == nullptr) {
    LogPrintf(kLogTrace, "[AttributeConsolidationCleanupFromRecords] S3 client unavailable for %s",
              name.c_str());
    return false;
  }
  const CLOUDURI location = ParseS3Uri(name);
  s3api::PutObjectRequest put;
  put.bucket = location.bucket;
  put.key = S3ObjectKey(location);
  put.request_payer = client->RequesterPays();
  put.body = payload;
  auto retry = client->MakeRetry("S3ClientFS::ProcessRecords::PutObject", 64, 10, 1000, 3.0f);
  auto outcome = retry.Execute([&] { return wire->PutObject(put); },
                               [](const auto& o) { return o.IsSuccess(); },
                               [](const auto& o) { return s3api::GetRetryAfterMillis(o); });
  if (!outcome.IsSuccess()) {
    LogPrintf(
        kLogError, "Consolidation failed to create first file: %s",
        outcome.error_message.empty() ? outcome.error_code.c_str() : outcome.error_message.c_str());
    return false;
  }
  return true;
}

// Works in a fixed order: compute the new names and payload, write the payload object, create the
// remaining names, and only then delete the replaced records. An interruption before the deletion
// therefore leaves the old records in place. False means the directory was not handled: it is a
// hidden one, has no client, or its new records could not all be written.
bool S3ClientFS::AttributeConsolidationCleanupFromRecords(
    const std::string& directory_text,
    const std::vector<std::shared_ptr<CloudList::TransportRecord>>& objects,
    const std::vector<std::shared_ptr<CloudList::TransportRecord>>& attribute_records,
    uint64_t period, uint64_t offset) {
  // The trailing slash also lets the test below match when the hidden directory is itself the last
  // part of the path.
  const std::string directory = WithSlash(directory_text);
  // A directory inside a hidden attribute directory holds no files of its own.
  if (directory.find(std::string(kHiddenMarkerText) + "/") != std::string::npos)
    return false;
  auto client = ClientOf(directory);
  if (client == nullptr)
    return false;
  const Credentials c = client->GetCredentials();
  const ConsolidationSettings settings = ConsolidationSettingsOf(c, "s3", &ParseLocationText);
  // Reads back the hashes an earlier consolidation stored in the body of an object, 16 bytes each
  // and at most count of them. A body of 40 bytes gives two hashes, at offsets 0 and 16; the last
  // 8 bytes do not fill a hash and are ignored. A failed read gives an empty list. The client is
  // captured by value, so the provider keeps it alive.
  HashProvider hashes = [client](const std::string& name, size_t count) {
    std::vector<Hash128> out;
    auto [rc, content] = Ops::GetFileContent(client, ParseS3Uri(name), 0);
    if (rc != 0)
      return out;
    for (size_t at = 0; at + 16 <= content.size() && out.size() < count; at += 16) {
      out.push_back(Hash128::FromBytes(std::string_view(content).substr(at, 16)));
    }
    return out;
  };
  std::set<std::string> stale;
  std::set<std::string> replaced;
  std::vector<std::string> names;
  std::string payload;
  // Makes no change in the bucket itself: it fills the sets of stale and replaced records, the new
  // names and the payload. The steps below act on these, and a result of 0 means that there is
  // nothing to consolidate.
  const uint64_t cutoff = TruncateConsolidationHashesNow(
      directory, period, offset, settings.parser, objects, attribute_records, stale, replaced,
      names, hashes, payload, settings.split_at, settings.max_name_length);
  // If a newer consolidation is already among the listed records, neither the new records are
  // written nor the replaced ones deleted. The stale records are still removed further down.
  if (cutoff != 0 && !CheckForNewerConsolidation(attribute_records, directory, cutoff)) {
    if (!names.empty()) {
      LogPrintf(kLogTrace, "Consolidating (%s) into %lu records", directory.c_str(),
                static_cast<unsigned long>(names.size()));
      // The payload belongs to the first name, so that object goes first. If it fails, the method
      // leaves before anything has been created or deleted, stale records included.
      if (!PutConsolidationRecord(client, names.front(), payload))
        return false;
      const std::vector<std::string> rest(names.begin() + 1, names.end());
      LogPrintf(kLogTrace, "Cleanup consolidation (%s) : will create the remaining %lu files",
                directory.c_str(), static_cast<unsigned long>(rest.size()));
      // With five names the first is already stored and four remain. If only three of these are
      // created, the branch below deletes all five names, the payload object among them, and
      // returns false.
      const int created = rest.empty() ? 0 : UpdateAttributeSubdir({}, rest, 50);
      if (created < static_cast<int>(rest.size())) {
        // Without all its names the new consolidation cannot be read: what was written of it
        // goes again, the records it would replace stay, and the next run tries again.
        LogPrintf(kLogWarning,
                  "Cleanup consolidation (%s) : created %d of %lu files, replaced records kept",
                  directory.c_str(), created, static_cast<unsigned long>(rest.size()));
        UpdateAttributeSubdir(std::set<std::string>(names.begin(), names.end()), {}, 50);
        return false;
      }
      LogPrintf(kLogTrace,
                "Cleanup consolidation (%s) : will create the remaining %lu files [DONE]",
                directory.c_str(), static_cast<unsigned long>(rest.size()));
    }
    LogPrintf(kLogTrace, "Cleanup consolidation (%s) : deleting %lu files", directory.c_str(),
              static_cast<unsigned long>(replaced.size()));
    if (!replaced.empty())
      UpdateAttributeSubdir(replaced, {}, 50);
  }
  // Does not depend on the cutoff, so stale records go even when no consolidation was due. It is
  // not reached after a failed write, because those paths have already returned.
  if (!stale.empty()) {
    LogPrintf(kLogTrace, "Cleanup (%s) : deleting %lu files", directory.c_str(),
              static_cast<unsigned long>(stale.size()));
    UpdateAttributeSubdir(stale, {}, 50);
  }
  return true;
}

// The first callback turns a root into the list of buckets to walk, and the second makes the
// operations for one location. The store is a local whose address goes into each S3DirectoryOps,
// so none of them may be used after this method returns.
bool S3ClientFS::DoRunPosixConsolidation(uint64_t period, uint64_t offset, const StopTest& stop) {
  S3ConsolidationStore store;
  return RunConsolidationOverRoots(
      period, offset, stop,
      [this](const std::string& root_location, std::vector<std::string>& bucket_roots) {
        // A root that names a bucket is taken as it is, including any prefix below the bucket.
        // Only a root without a bucket is expanded by listing.
        if (!ParseS3Uri(root_location).bucket.empty()) {
          bucket_roots.push_back(root_location);
          return true;
        }
        // The namespace root: every bucket it lists.
        auto client = ClientOf(root_location);
        DirListing listing;
        if (client == nullptr ||
            Cache().ListDirectory(root_location, &listing,
                                  std::make_shared<S3MetadataClient>(client), false) < 0) {
          LogPrintf(kLogWarning, "Consolidation routine failed for root %s, exiting",
                    root_location.c_str());
          return false;
        }
        for (const auto& entry : listing) {
          if (!entry->name.empty() && entry->name != "." && entry->name != "..") {
            bucket_roots.push_back("s3://" + entry->name + "/");
          }
        }
        return true;
      },
      [&](const std::string& location) -> std::unique_ptr<StoreDirectoryOps> {
        // Settings are built from the credentials of this location's own client, so buckets under
        // one root can be consolidated with different settings. Null tells the run that there are
        // no operations for the location.
        auto client = ClientOf(location);
        if (client == nullptr) return nullptr;
        return std::make_unique<S3DirectoryOps>(
            *this, &store,
            ConsolidationSettingsOf(client->GetCredentials(), "s3", &ParseLocationText));
      });
}

}  // namespace tovi
