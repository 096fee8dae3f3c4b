// The POSIX attribute upkeep of AZClientFS: the hidden attribute blobs and the blob metadata
// that the attribute thread writes, and the thread itself.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include "tovifs/attributes/PayloadGroups.h"
#include "tovifs/attributes/RecordParser.h"
#include "tovifs/cloud/CloudAttributes.h"
#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/CloudFSSupport.h"
#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/cloud/az/AZClientFS.h"
#include "tovifs/cloud/az/AZClientFileOps.h"
#include "tovifs/cloud/az/AZClientListing.h"
#include "tovifs/files/WriteCache.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

// A metadata value travels as a header: only printable ASCII goes (the raw ACL hashes do not).
bool HeaderSafe(const std::string& value) {
  // Bytes are read as unsigned so that those from 0x80 up compare above 0x7e; as a signed char
  // they would be negative and merely look like control bytes. A tab (0x09) or the first byte of a
  // UTF-8 "é" (0xc3) refuses the whole value, while a space (0x20), "~" (0x7e) and an empty value
  // pass.
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

// The switch is kept by the client manager under the location's cloud form, not in this object.
// The result is 0 in either direction.
int AZClientFS::bucketQuery(const std::string& location, bool enable) {
  const std::string cloud = ToCloudUri(location.c_str());
  if (enable) {
    AZManagerWithFactory()->EnablePosixForBucket(cloud);
  } else {
    AZManagerWithFactory()->DisablePosixForBucket(cloud);
  }
  return 0;
}

// Reads the source's stored metadata and writes it to the destination blob in one request. Each
// early refusal sets its own errno; a failed read or write returns with the errno that call left,
// and only success puts back the caller's.
bool AZClientFS::CloneObjectMetadata(const char* source, const char* destination) {
  SavedErrno keep;
  if (source == nullptr || destination == nullptr || source[0] == '\0' ||
      destination[0] == '\0') {
    errno = EINVAL;
    return false;
  }
  Target from = Resolve(source);
  Target to = Resolve(destination);
  // A trailing slash marks a directory path. This test comes before the client test, so a
  // directory gives ENOSYS even where no client exists.
  if (from.cloud.back() == '/' || to.cloud.back() == '/') {
    errno = ENOSYS;
    return false;
  }
  if (from.client == nullptr || to.client == nullptr) {
    errno = EINVAL;
    return false;
  }
  if (!from.client->HasSameCredentials(*to.client)) {
    errno = EXDEV;
    return false;
  }
  // An upload still ending behind its close would store its own metadata over the copied one.
  (void)WriteCache::Instance()->Synchronize(from.cloud, std::chrono::minutes(10), true);
  (void)WriteCache::Instance()->Synchronize(to.cloud, std::chrono::minutes(10), true);
  azure::BlobProperties properties;
  if (!AZClientFileOps::GetProperties(from.client, from.location, &properties)) return false;
  const MetadataPairs pairs(properties.metadata.begin(), properties.metadata.end());
  if (AZClientFileOps::SetMetadata(to.client, to.location, pairs, false) != 0) return false;
  // The source was read as stored: a create it was marked for is over.
  auto& cache = Cache();
  // Reached only after the destination was written, so a failed clone leaves the source's mark
  // alone. A cached mode of 0x41 has the 0x40 bit and is cleared under a new transaction id; 0x01
  // is left as it is.
  if ((cache.GetCachedMode(from.cloud, from.slot) & 0x40) != 0)
    cache.SetNeedsCreateSynchronization(from.cloud, cache.NewTransID(), false);
  keep.Restore();
  return true;
}

// A write already under way keeps the writer it copied; the next SaveObjectPosixMetadata call
// takes the new one.
void AZClientFS::SetMetadataWriterForTesting(MetadataWriter writer) {
  std::lock_guard<std::mutex> lock(upkeep_mutex_);
  metadata_writer_ = std::move(writer);
}

azure::Metadata AZClientFS::PendingPosixMetadata(const AZClient& client,
                                                 const CLOUDURI& location) {
  azure::Metadata out;
  PosixAttributes record;
  if (!PendingFileAttributes(client.GetCredentials().posix_mode, location, &record)) return out;
  for (auto& [key, value] : BuildPosixMetadata(record, kMetadataStyleAzure)) {
    // An unprintable value drops only its own pair; the record's other pairs still go with the
    // upload.
    if (HeaderSafe(value)) out[key] = std::move(value);
  }
  return out;
}

int AZClientFS::UpdateAttributeSubdir(const std::set<std::string>& names_to_delete,
                                      const std::vector<std::string>& names_to_create,
                                      int parallelism) {
  // The client is looked up for each name, since the names may lie in different containers. The
  // lambda captures nothing, so workers share no state through it.
  const HiddenObjectWriter writer = [](const std::string& name, const CLOUDURI& location,
                                       bool create) {
    auto client = AZManagerWithFactory()->GetClientAs<AZClient>(name, true);
    if (client == nullptr) return -1;  // not handled: the change stays pending
    return create ? AZClientFileOps::CreateEmptyFile(client, location, true, false)
                  : AZClientFileOps::Rm(client, location, 0);
  };
  return UpdateCloudAttributeObjects(*this, *AZManagerWithFactory(), names_to_delete,
                                     names_to_create, parallelism, writer);
}

// One task is made per record, and a failed one does not stop the rest: with three records and one
// failure, the other two are still tried and the result is false.
bool AZClientFS::SavePosixMetadata(const std::vector<PosixAttributes>& records, int threads) {
  std::atomic<bool> all{true};
  std::vector<std::function<void()>> tasks;
  for (const PosixAttributes& record : records) {
    MetadataPairs pairs;
    for (auto& pair : BuildPosixMetadata(record, kMetadataStyleAzure)) {
      if (HeaderSafe(pair.second)) pairs.push_back(std::move(pair));
    }
    // The path and pairs belong to the task, but the flag is a reference to this call's local, so
    // RunCloudTasks must not return before its last task has ended.
    tasks.push_back([this, &all, path = record.object_path, pairs = std::move(pairs)] {
      if (SaveObjectPosixMetadata(path, pairs) != 0) all = false;
    });
  }
  RunCloudTasks("az_psx_savemd", threads, std::move(tasks));
  return all.load();
}

int AZClientFS::SaveObjectPosixMetadata(const std::string& path, const MetadataPairs& pairs) {
  SavedErrno keep;
  const CLOUDURI location = ParseAzureUri(path);
  (void)WriteCache::Instance()->Synchronize(path, std::chrono::seconds(60));
  auto client = AZManagerWithFactory()->GetClientAs<AZClient>(path, true);
  if (client == nullptr) {
    LogPrintf(kLogWarning, "Client for specified bucket is not available");
    errno = EINVAL;
    return -1;
  }
  if (!client->GetContainer(false)) {
    keep.Restore();
    return -1;
  }
  MetadataWriter writer;
  {
    std::lock_guard<std::mutex> lock(upkeep_mutex_);
    // The writer is copied under the lock and called outside it, so a slow request blocks neither
    // other workers nor a change of the writer.
    writer = metadata_writer_;
  }
  const int rc = writer ? writer(client, location, pairs)
                        : AZClientFileOps::SetMetadata(client, location, pairs, false);
  if (rc != 0) {
    // Taken at once, because logging may change errno before the caller sees it.
    const int error = errno;
    if (error == ENOENT) {
      // The blob is gone (or a directory has no marker blob): nothing carries the metadata,
      // and the hidden attribute blobs hold the attributes.
      keep.Restore();
      // Counted as success, so SavePosixMetadata does not report a failed write for this record.
      return 0;
    }
    LogPrintf(kLogWarning, "Unable to update metadata for %s: %s", path.c_str(),
              std::strerror(error));
    errno = error;
    return -1;
  }
  keep.Restore();
  return 0;
}

}  // namespace tovi

namespace tovi {

void AZClientFS::InstallAttributeCodec(AZCachedMetadata& cache) {
  InstallCloudAttributeCodec(cache, "az://a/c", *AZManagerWithFactory());
}

// May be called again for later changes: a running thread is left as it is. Both callbacks hold
// this object's pointer, so the thread must be stopped before the object goes.
void AZClientFS::StartAttributeThread() {
  CloudAttributeBackEnd back_end;
  back_end.cached_kind = [this](const std::string& path, const std::shared_ptr<CloudClient>& client) {
    auto azure = std::dynamic_pointer_cast<AZClient>(client);
    char kind = 0;
    if (azure == nullptr ||
        Cache().GetObjectType(path, std::make_shared<AZMetadataClient>(azure), &kind) != 0) {
      // A client that is not an AZClient and a failed type lookup both end here, as kind '\0'.
      return '\0';
    }
    return kind;
  };
  back_end.save_metadata = [this](const std::vector<PosixAttributes>& records, int parallelism) {
    return SavePosixMetadata(records, parallelism);
  };
  if (!attribute_thread_.Running()) {
    (void)attribute_thread_.Start(*this, *AZManagerWithFactory(), *queue_, Cache(),
                                  std::move(back_end));
  }
}

void AZClientFS::StartBackground() {
  // At mount only when attributes apply by default or markers are to be cleaned up; a change
  // on a container that keeps attributes starts the thread otherwise.
  StartCommonBackground(*AZManagerWithFactory());
  const PosixSettings& settings = Cache().GetPosixSettings();
  // Either setting is enough to start the thread at mount.
  if (settings.sgCleanup || settings.posix) StartAttributeThread();
  ResumePins();
}

void AZClientFS::StopAttributeThread() { attribute_thread_.Stop(std::chrono::seconds(30)); }

bool AZClientFS::FlushAttributes() { return attribute_thread_.Flush(); }

}  // namespace tovi
