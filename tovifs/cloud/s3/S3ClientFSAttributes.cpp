// POSIX attributes of S3ClientFS: utimes into the metadata cache, the attribute thread (the
// shared cloud attribute layer) with what it needs of S3 (object metadata rewritten by a copy of
// the object onto itself, hidden attribute objects created and removed), and the small metadata
// queries (tags and ACLs, copy checks).
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/SharePersist/SpKey128.h"
#include "tovifs/attributes/HiddenObjects.h"
#include "tovifs/cloud/CloudAttributes.h"
#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/cloud/s3/S3ClientFS.h"
#include "tovifs/cloud/s3/S3ClientFileOps.h"
#include "tovifs/cloud/s3/S3CopyFileHandler.h"
#include "tovifs/cloud/s3/S3MultipartUploads.h"
#include "tovifs/files/WriteCache.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/metadata/ClientFileCCMA.h"

namespace tovi {

namespace {

using Ops = S3ClientFileOps;

}  // namespace

void S3ClientFS::InstallAttributeCodec(S3CachedMetadata& cache) {
  InstallCloudAttributeCodec(cache, "s3://b", *S3ClientManager::Instance());
}

// ---- the attribute runner ----

void S3ClientFS::StartBackground() {
  StartCommonBackground(*S3ClientManager::Instance());
  Credentials defaults;
  StartAttributeThread(defaults);
  ResumePins();
  std::lock_guard<std::mutex> lock(sweep_mutex_);
  if (upload_sweep_ == nullptr) {
    // Cleared before the thread exists, because the flag may still be true from an earlier
    // StopUploadSweep and the new sweep would then see a stop request at once.
    sweep_stopping_.store(false);
    // Creating a std::thread can throw when the system is out of threads. The sweep is optional,
    // so the failure is logged, upload_sweep_ stays empty and start-up goes on.
    try {
      upload_sweep_ = std::make_unique<std::thread>([this] { AbortUploadsOfEndedRuns(); });
    } catch (const std::exception& e) {
      LogPrintf(kLogWarning, "Uploads left open by earlier runs are not aborted: %s", e.what());
    }
  }
}

int S3ClientFS::AbortUploadsOfEndedRuns() {
  // Handed to the sweep as its stop test. It reads the atomic that StopUploadSweep sets, so the
  // sweep thread needs no lock to notice the request.
  auto stop = [this] { return sweep_stopping_.load(); };
  const int handled = SweepLeftS3Uploads(
      [this](const LeftS3Upload& upload) {
        // Only with this file system's client of the bucket, on the endpoint the upload was
        // opened on: another bucket's uploads wait for a run that serves it.
        auto client = S3ClientManager::Instance()->GetClientAs<S3Client>(
            "s3://" + upload.bucket + "/" + upload.key, true);
        if (client == nullptr || client->GetCredentials().endpoint != upload.endpoint)
          return false;
        auto wire = client->GetS3Client();
        if (wire == nullptr)
          return false;
        s3api::OutcomeBase outcome;
        // The outcome is filled by the abort and used only for the log text, where the error code
        // stands in when the service sent no message. A false result reports the upload as still
        // open.
        if (!AbortS3MultipartUpload(*client, *wire, upload.bucket, upload.key, upload.upload_id,
                                    "S3ClientFS::AbortUploadsOfEndedRuns::AbortMultipartUpload",
                                    &outcome)) {
          LogPrintf(kLogWarning, "An upload of s3://%s/%s left open by an earlier run is left: %s",
                    upload.bucket.c_str(), upload.key.c_str(),
                    outcome.error_message.empty() ? outcome.error_code.c_str()
                                                  : outcome.error_message.c_str());
          return false;
        }
        LogPrintf(kLogWarning, "Aborted an upload of s3://%s/%s left open by an earlier run",
                  upload.bucket.c_str(), upload.key.c_str());
        return true;
      },
      stop);
  return handled;
}

// The thread is moved out under the lock and joined after the lock is released, so a long join
// does not hold sweep_mutex_. A second call finds an empty pointer and has nothing to join, so
// calling this twice, or without a running sweep, does no harm.
void S3ClientFS::StopUploadSweep() {
  std::unique_ptr<std::thread> sweep;
  {
    std::lock_guard<std::mutex> lock(sweep_mutex_);
    sweep = std::move(upload_sweep_);
  }
  sweep_stopping_.store(true);
  if (sweep != nullptr && sweep->joinable())
    sweep->join();
}

// The thread runs if either clean-up is switched on in the settings or POSIX attributes are
// enabled for the given credentials; otherwise the method returns without starting it. Both
// callbacks handed over refer to this object and its cache, so the thread must be stopped before
// the file system is destroyed.
void S3ClientFS::StartAttributeThread(const Credentials& credentials) {
  const PosixSettings& settings = Cache().GetPosixSettings();
  if (!settings.sgCleanup && !IsPosixEnabled(credentials, settings.posix)) return;
  S3CachedMetadata& cache = Cache();
  CloudAttributeBackEnd back_end;
  // Gives the kind the cache holds for an object. 0 means unknown and covers both a client that is
  // not an S3 client and a failed lookup, so the caller cannot tell these two apart.
  back_end.cached_kind = [&cache](const std::string& object_path,
                                  const std::shared_ptr<CloudClient>& client) -> char {
    auto s3 = std::dynamic_pointer_cast<S3Client>(client);
    if (s3 == nullptr) return 0;
    char kind = 0;
    if (cache.GetObjectType(object_path, std::make_shared<S3MetadataClient>(s3), &kind) != 0) {
      return 0;
    }
    return kind;
  };
  back_end.save_metadata = [this](const std::vector<PosixAttributes>& records, int threads) {
    return SavePosixMetadata(records, threads);
  };
  (void)attribute_thread_.Start(*this, *S3ClientManager::Instance(), DeleteQueue(), cache,
                                std::move(back_end));
}

void S3ClientFS::StopAttributeThread() { attribute_thread_.Stop(std::chrono::seconds(30)); }

// Only the forking thread exists in the child, so the attribute thread cannot be joined there and
// its handle has to be given up instead of stopped in the usual way.
void S3ClientFS::ForgetAttributeThreadAfterFork() { attribute_thread_.ForgetAfterFork(); }

bool S3ClientFS::FlushAttributes() { return attribute_thread_.Flush(); }

void S3ClientFS::SetAttributeObjectWriterForTesting(AttributeObjectWriter writer) {
  std::lock_guard<std::mutex> lock(upkeep_mutex_);
  attribute_writer_ = std::move(writer);
}

int S3ClientFS::UpdateAttributeSubdir(const std::set<std::string>& names_to_delete,
                                      const std::vector<std::string>& names_to_create,
                                      int parallelism) {
  // The writer is copied under the lock and called without it, so parallel creations and deletions
  // do not wait for each other and a writer set meanwhile takes effect from the next call on.
  AttributeObjectWriter writer;
  {
    std::lock_guard<std::mutex> lock(upkeep_mutex_);
    writer = attribute_writer_;
  }
  // Without a replacement writer, creating a name stores an empty object, since the attributes are
  // in the name itself, and deleting removes the object.
  if (!writer) {
    writer = [](const std::shared_ptr<S3Client>& client, const CLOUDURI& location, bool create) {
      return create ? Ops::CreateEmptyFile(client, location, false, false)
                    : Ops::Rm(client, location, 0);
    };
  }
  // The result is compared by the consolidation with the number of names it asked for, so it has
  // to count the objects that were really handled. A name whose client is unavailable yields -1
  // and counts as failed.
  return UpdateCloudAttributeObjects(
      *this, *S3ClientManager::Instance(), names_to_delete, names_to_create, parallelism,
      [&writer](const std::string& name, const CLOUDURI& location, bool create) {
        auto client = S3ClientManager::Instance()->GetClientAs<S3Client>(name, true);
        return client == nullptr ? -1 : writer(client, location, create);
      });
}

bool S3ClientFS::SavePosixMetadata(const std::vector<PosixAttributes>& records, int threads) {
  std::atomic<bool> ok{true};
  std::vector<std::function<void()>> tasks;
  for (const PosixAttributes& r : records) {
    MetadataPairs pairs = BuildPosixMetadata(r, kMetadataStyleS3);
    std::string path = r.object_path;
    // Path and pairs are captured by value because the loop variables are gone when the task runs.
    // The flag is captured by reference, which requires RunCloudTasks to finish every task before
    // it returns. A failed record only clears the flag; the tasks for the others still run.
    tasks.push_back([this, &ok, path, pairs] {
      if (SaveObjectPosixMetadata(path, pairs) != 0) ok = false;
    });
  }
  RunCloudTasks("s3_psx_savemd", threads, std::move(tasks));
  return ok.load();
}

// S3 cannot change the user metadata of a stored object in place, so the object is rewritten by a
// copy onto itself. The order is fixed: read tags and ACL, copy, put them back. On success errno
// is restored to its value at entry, so errors met and handled on the way do not reach the caller.
int S3ClientFS::SaveObjectPosixMetadata(std::string path, const MetadataPairs& pairs) {
  const int saved = errno;
  const CLOUDURI location = S3ClientManager::Instance()->ParseUri(path);
  auto client = S3ClientManager::Instance()->GetClientAs<S3Client>(path, true);
  if (client == nullptr) {
    LogPrintf(kLogWarning, "Client for specified bucket is not available");
    errno = EINVAL;
    return -1;
  }
  const bool directory = !path.empty() && path.back() == '/';
  if (directory && client->GetCredentials().directory_markers) {
    return 0;  // directories of such buckets keep no metadata
  }
  // Has to come before the copy, which replaces the object together with its ACL. For a directory
  // path the result is null and the put-back step below is skipped.
  std::unique_ptr<S3ObjectRemoteMetadata> kept = GetRemoteMetadata(path);
  // The object is copied onto itself with the new user metadata.
  S3CopyFileHandler copy(client, location, client, location, pairs, false);
  // The handler can already have failed when it was constructed, and Start is then not called.
  if (copy.failed() || copy.Start() != 0) {
    if (directory && copy.error_code() == ENOENT) {
      // A directory known only by the keys below it has no object to carry metadata; its
      // attribute objects hold its attributes.
      errno = saved;
      return 0;
    }
    LogPrintf(kLogWarning, "Failed to update metadata for %s", path.c_str());
    return -1;
  }
  if (kept != nullptr && !PutRemoteMetadata(path, kept.get())) {
    LogPrintf(kLogWarning, "Failed to put back the tags and ACL of %s", path.c_str());
    return -1;
  }
  LogPrintf(kLogTrace, "Updated metadata for %s", path.c_str());
  errno = saved;
  return 0;
}

bool S3ClientFS::PendingAttributeOf(const CLOUDURI& location, AttributeRecord* out) {
  const std::string path = CloudUriToPath(location);
  CLOUDURI named = location;
  if (!path.empty() && path.back() == '/') named = S3ClientManager::Instance()->ParseUri(path + "dummy_entry");
  return Cache().PendingAttributeOf(named, location, out);
}

namespace {

// The metadata pairs of `record`, at most 2047 bytes of keys and values.
std::map<std::string, std::string> PairsOf(const PosixAttributes& record) {
  std::map<std::string, std::string> out;
  size_t total = 0;
  for (const auto& [key, value] : BuildPosixMetadata(record, kMetadataStyleS3)) {
    total += key.size() + value.size();
    // The pair that crosses the limit is dropped with all that follow it, even if a later one
    // would fit. With 2040 bytes collected, a pair of 7 bytes is still kept (2047), but one of 8
    // bytes ends the loop.
    if (total > 2047) {
      LogPrintf(kLogWarning,
                "Custom object metadata exeeds maximum allowed metadata size. Additional metadata "
                "will be truncated");
      break;
    }
    out[key] = value;
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> S3ClientFS::GetCustomMetadata(const CLOUDURI& location,
                                                                 int64_t* record_time) {
  // Set first, so that every return without pairs leaves -1 and the caller has no record to mark
  // as written.
  if (record_time != nullptr) *record_time = -1;
  const std::string path = CloudUriToPath(location);
  auto client = S3ClientManager::Instance()->GetClientAs<S3Client>(path, true);
  if (client == nullptr) return {};
  const int32_t mode = client->GetCredentials().posix_mode;
  if (mode != Credentials::EnabledWithMetadata && mode != Credentials::PermissiveWithMetadata) {
    return {};
  }
  // Read only: the record is marked written by MarkCustomMetadataWritten once the upload that
  // carries these pairs has succeeded.
  AttributeRecord pending;
  if (!PendingAttributeOf(location, &pending)) return {};
  PosixAttributes record = ToPosixAttributes(pending);
  const bool directory = path.empty() || path.back() == '/';
  // The stored mode lacks the file type, which is added here from the trailing slash. An unset
  // mode is left alone, because adding bits would turn the marker into a value that looks like a
  // real mode.
  if (record.st_mode != kModeNotSet) record.st_mode |= directory ? S_IFDIR : S_IFREG;
  std::map<std::string, std::string> out = PairsOf(record);
  if (record_time != nullptr && !out.empty()) *record_time = pending.timeNs;
  return out;
}

std::map<std::string, std::string> S3ClientFS::UploadMetadata(const CLOUDURI& location,
                                                              uint64_t time_ms,
                                                              CarriedAttributes* carried) {
  *carried = CarriedAttributes{};
  int64_t record_time = -1;
  if (GetCustomMetadata(location, &record_time).empty()) return {};
  AttributeRecord pending;
  // The record is read a second time, and its time must match the one GetCustomMetadata saw. If it
  // was changed between the two reads, the upload carries no attributes and the record stays
  // pending.
  if (!PendingAttributeOf(location, &pending) || pending.timeNs != record_time ||
      pending.mode == kModeNotSet) {
    return {};
  }
  PosixAttributes record = ToPosixAttributes(pending);
  record.st_mode |= S_IFREG;
  if (time_ms != 0) {
    // The upload stores the file now: that is the time its end gives the file (OnUploadEnd).
    const AttributeTime now{static_cast<int64_t>(time_ms / 1000),
                            static_cast<int32_t>((time_ms % 1000) * 1000000)};
    record.st_mtim = now;
    record.st_ctim = now;
  }
  std::map<std::string, std::string> out = PairsOf(record);
  if (out.empty()) return out;
  // Filled only when there are pairs to send, so an empty result always goes with a reset
  // CarriedAttributes. The mode is kept as the record has it, without S_IFREG.
  carried->record_time = record_time;
  carried->mode = pending.mode;
  carried->uid = pending.uid;
  carried->gid = pending.gid;
  carried->time_ms = time_ms;
  return out;
}

// Whether the upload covered the pending record is decided by its contents, not by its time:
// permission bits, owner, group and modification time must all equal what was sent. Only the lower
// twelve mode bits (07777) are compared, so file type bits make no difference. The mark then names
// the time of the record just compared.
void S3ClientFS::MarkCarriedWritten(const std::string& cloud, const CarriedAttributes& carried) {
  const CLOUDURI location = S3ClientManager::Instance()->ParseUri(cloud);
  AttributeRecord now;
  if (!PendingAttributeOf(location, &now)) return;
  const int64_t sec = static_cast<int64_t>(carried.time_ms / 1000);
  const int32_t nsec = static_cast<int32_t>((carried.time_ms % 1000) * 1000000);
  // Anything else (a chmod, chown or time set since the PutObject was built) is still to be
  // written to the object.
  if ((now.mode & 07777) != (carried.mode & 07777) || now.uid != carried.uid ||
      now.gid != carried.gid || now.mtime.sec != sec || now.mtime.nsec != nsec) {
    return;
  }
  Cache().GetAttributeToWriteAndMarkAsCloudMetadataWritten(location, cloud, nullptr, now.timeNs);
}

// Takes the record time that GetCustomMetadata returned with the pairs, so the mark refers to the
// record that was uploaded and not merely to the latest one.
void S3ClientFS::MarkCustomMetadataWritten(const CLOUDURI& location, int64_t record_time) {
  Cache().GetAttributeToWriteAndMarkAsCloudMetadataWritten(location, CloudUriToPath(location),
                                                           nullptr, record_time);
}

// ---- utimes and the attribute queries ----

bool S3ClientFS::IsPosixEnabledForEntry(const char* path) {
  auto client = S3ClientManager::Instance()->GetClientAs<S3Client>(
      ToCloudUri(path != nullptr ? path : ""), true);
  return client != nullptr && PosixApplies(*client);
}

int S3ClientFS::bucketQuery(const std::string& location, bool enable) {
  const std::string cloud = ToCloudUri(location.c_str());
  if (enable) {
    S3ClientManager::Instance()->EnablePosixForBucket(cloud);
  } else {
    S3ClientManager::Instance()->DisablePosixForBucket(cloud);
  }
  return 0;
}

// ---- tags and ACLs ----

bool S3ClientFS::CloneObjectMetadata(const char* source, const char* destination) {
  if (source == nullptr || destination == nullptr || source[0] == '\0' || destination[0] == '\0') {
    errno = EINVAL;
    return false;
  }
  const std::string from = ToCloudUri(source);
  const std::string to = ToCloudUri(destination);
  // Tags and ACLs are cloned between objects only; a path ending in a slash on either side is
  // refused before any request is made.
  if (from.back() == '/' || to.back() == '/') {
    errno = ENOSYS;
    return false;
  }
  const int saved = errno;
  // An upload still running for either object would store its own tags and ACL over them.
  WriteCache::Instance()->Synchronize(from, wait_limit_, true);
  WriteCache::Instance()->Synchronize(to, wait_limit_, true);
  auto* manager = S3ClientManager::Instance();
  auto from_client = manager->GetClientAs<S3Client>(from, true);
  auto to_client = manager->GetClientAs<S3Client>(to, true);
  if (from_client == nullptr || to_client == nullptr) {
    errno = EINVAL;
    return false;
  }
  // The metadata is read with one client and written with the other, so both must have the same
  // credentials and billing. EXDEV reports a pair of locations that cannot be served together, as
  // rename does across file systems.
  if (!from_client->HasSameCredentials(*to_client) ||
      from_client->Billing() != to_client->Billing()) {
    errno = EXDEV;
    return false;
  }
  S3ObjectRemoteMetadata kept;
  if (!Ops::GetObjectRemoteMetadata(from_client, manager->ParseUri(from), kept)) {
    LogPrintf(kLogWarning, "Failed To clone tags");
    return false;
  }
  // The source is read as it is stored now: the create it waited for is over.
  S3CachedMetadata& cache = Cache();
  // Starts at 0, so a lookup that leaves the mask untouched does not lead to the flag being
  // cleared below.
  int32_t mask = 0;
  cache.GetCachedModeMasked(from, std::make_shared<S3MetadataClient>(from_client), &mask);
  if ((mask & 0x40) != 0)
    cache.SetNeedsCreateSynchronization(from, cache.NewTransID(), false);
  if (!Ops::UploadMetadata(to_client, manager->ParseUri(to), kept)) {
    LogPrintf(kLogWarning, "Failed To clone ACL");
    return false;
  }
  errno = saved;
  return true;
}

// Null stands for a directory, an unavailable client and a failed read alike. Callers must check
// it, since PutRemoteMetadata answers a null argument with false, which would look like a failed
// write.
std::unique_ptr<S3ObjectRemoteMetadata> S3ClientFS::GetRemoteMetadata(const std::string& path) {
  if (path.empty() || path.back() == '/') return nullptr;
  auto client = S3ClientManager::Instance()->GetClientAs<S3Client>(path, true);
  if (client == nullptr) return nullptr;
  auto kept = std::make_unique<S3ObjectRemoteMetadata>();
  if (!Ops::GetObjectRemoteMetadata(client, S3ClientManager::Instance()->ParseUri(path), *kept)) {
    return nullptr;
  }
  return kept;
}

bool S3ClientFS::PutRemoteMetadata(const std::string& path, const S3ObjectRemoteMetadata* kept) {
  if (kept == nullptr || path.empty() || path.back() == '/') return false;
  auto client = S3ClientManager::Instance()->GetClientAs<S3Client>(path, true);
  if (client == nullptr) return false;
  return Ops::UploadMetadata(client, S3ClientManager::Instance()->ParseUri(path), *kept);
}

}  // namespace tovi
