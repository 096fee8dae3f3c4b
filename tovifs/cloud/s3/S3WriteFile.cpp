// Opening S3 objects for writing.
#include "tovifs/cloud/s3/S3WriteFile.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/cloud/s3/S3ClientFileOps.h"
#include "tovifs/cloud/s3/S3RequestSupport.h"
#include "tovifs/files/UploadLimits.h"
#include "tovifs/files/WriteCache.h"
#include "tovifs/foundation/CloudOptions.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

PartSizeOptions PartOptions(const Credentials& c) {
  PartSizeOptions o;
  o.part_size_mb = c.part_size_mb;
  o.min_part_size_mb = c.min_part_size_mb;
  o.max_part_size_mb = c.max_part_size_mb;
  o.part_inc_interval = c.part_inc_interval;
  return o;
}

// An upload that tells its observer (when there is one) how it ended, and keeps the version
// it stored for the file's later merges.
class ObservedUpload : public UploadHandle {
 public:
  ObservedUpload(std::shared_ptr<S3UploadFileHandler> upload, S3UploadObserver observer,
                 std::shared_ptr<S3StoredVersion> version)
      : upload_(std::move(upload)), observer_(std::move(observer)), version_(std::move(version)) {}
  int64_t Write(const char* data, size_t size) override { return upload_->Write(data, size); }
  int64_t WriteZeros(size_t size) override { return upload_->WriteZeros(size); }
  bool Rewrite(uint64_t offset, const char* data, size_t size) override {
    return upload_->Rewrite(offset, data, size);
  }
  int Close() override {
    const int rc = upload_->Close();
    const int saved = errno;
    const std::string etag = rc == 0 ? upload_->etag() : std::string();
    if (rc == 0)
      version_->Set(etag);
    // A failure that a replay may still mend is told once it is final (GiveUp).
    if (rc != 0 && upload_->CanReplay()) {
      failure_ = saved;
    } else if (observer_) {
      observer_(rc, upload_->Size(), etag);
    }
    errno = saved;
    return rc;
  }
  void GiveUp() override {
    if (failure_ == 0)
      return;
    errno = failure_;
    failure_ = 0;
    if (observer_)
      observer_(-1, upload_->Size(), std::string());
  }
  void Cancel(int error) override { upload_->Cancel(error); }
  void Drop(int error) override { upload_->Drop(error); }
  bool CanReplay() override { return upload_->CanReplay(); }
  int Replay() override {
    const int rc = upload_->Replay();
    const int saved = errno;
    if (rc == 0) {
      const std::string etag = upload_->etag();
      version_->Set(etag);
      failure_ = 0;
      if (observer_)
        observer_(0, upload_->Size(), etag);
    }
    errno = saved;
    return rc;
  }
  bool HoldsAllBytes() override { return upload_->HoldsAllBytes(); }
  int64_t ReadHeld(uint64_t offset, char* buffer, size_t size) override {
    return upload_->ReadHeld(offset, buffer, size);
  }
  bool SaveHeld(const std::string& path) override { return upload_->SaveHeld(path); }
  void ReleaseHeld() override { upload_->ReleaseHeld(); }
  bool LostHeldBytes() override { return upload_->LostHeldBytes(); }
  uint64_t HeldInMemory() override { return upload_->HeldInMemory(); }
  uint64_t Size() const override { return upload_->Size(); }
  uint64_t PrepareCopies() override { return upload_->PrepareCopies(); }
  int CopyStoredRange(uint64_t offset, uint64_t length, bool wait) override {
    upload_->SetStoredVersion(version_->Get());
    return upload_->CopyStoredRange(offset, length, wait);
  }

 private:
  std::shared_ptr<S3UploadFileHandler> upload_;
  S3UploadObserver observer_;
  std::shared_ptr<S3StoredVersion> version_;
  int failure_ = 0;  // the errno of a failed close not yet told (the thread that ends it)
};

// Ranged reads of the stored object, of its version `version` when one is known (a replaced
// object fails the read). Each read runs under the retry policy like every other request: a
// failed, cut or unreadable answer (or one that did not come in time) is asked again, and only
// an answer no retry changes (the version is gone, the object is absent) or a failure that
// outlives the tries fails the read.
CloudWriteFile::ObjectReader VersionedReader(const std::shared_ptr<S3Client>& client,
                                             const CLOUDURI& uri,
                                             std::shared_ptr<S3StoredVersion> version) {
  const std::string bucket = uri.bucket;
  const std::string key = S3ObjectKey(uri);
  return [client, bucket, key, version](uint64_t offset, char* buffer, size_t size) -> int64_t {
    if (size == 0)
      return 0;
    auto wire = client->GetS3Client();
    if (wire == nullptr) {
      errno = EIO;
      return -1;
    }
    s3api::GetObjectRequest g;
    g.bucket = bucket;
    g.key = key;
    g.range_first = static_cast<int64_t>(offset);
    g.range_last = static_cast<int64_t>(offset + size - 1);
    if (version != nullptr)
      g.if_match = version->Get();
    g.customer = ReadCustomerKey(ParseS3Options());
    RetryExponential retry =
        client->MakeRetry("S3WriteFile::ReadStored::GetObject", 10, 10, 1000, 3.0f);
    auto o = retry.Execute(
        [&] { return wire->GetObject(g); },
        [](const auto& r) { return r.IsSuccess() || (r.http_status != 0 && !r.retryable); },
        [](const auto& r) { return s3api::GetRetryAfterMillis(r); });
    if (!o.IsSuccess()) {
      if (o.http_status == 412)
        LogPrintf(kLogError, "s3://%s/%s was replaced by another writer: not merged",
                  bucket.c_str(), key.c_str());
      errno = o.http_status == 412 ? ESTALE : EIO;
      return -1;
    }
    const size_t n = std::min(size, o.result.body.size());
    std::memcpy(buffer, o.result.body.data(), n);
    return static_cast<int64_t>(n);
  };
}

}  // namespace

std::shared_ptr<S3UploadFileHandler> CreateS3Upload(const std::shared_ptr<S3Client>& client,
                                                    const CLOUDURI& uri,
                                                    S3UploadFileHandler::MetadataSource metadata,
                                                    bool only_if_absent,
                                                    std::shared_ptr<S3StoredVersion> version,
                                                    bool name_was_free) {
  const Credentials credentials = client->GetCredentials();
  const UploadBackEnd kind = credentials.host_kind == Credentials::Varko ? UploadBackEnd::kS3Varko
                                                                         : UploadBackEnd::kS3;
  const uint64_t cache = WriteCache::Instance()->pool().settings().cache_size;
  const ChunkSizePolicy policy(PartOptions(credentials), PartSizeLimitsFor(kind), cache);
  auto upload = std::make_shared<S3UploadFileHandler>(client, uri, policy.min_part_size());
  upload->SetPartSchedule(policy, cache);
  upload->SetMetadataSource(std::move(metadata));
  upload->SetOnlyIfAbsent(only_if_absent);
  upload->SetFileVersion(std::move(version));
  upload->SetNameWasFree(name_was_free);
  if (upload->Start() != 0)
    return nullptr;
  return upload;
}

CloudWriteFile::ObjectReader S3ObjectReader(const std::shared_ptr<S3Client>& client,
                                            const CLOUDURI& uri) {
  return VersionedReader(client, uri, nullptr);
}

DeltaObjectOps S3DeltaObject(const std::shared_ptr<S3Client>& client, const CLOUDURI& uri) {
  // Hidden from listings: no user sees it while it is kept, nor after a crash left it.
  auto beside = [uri](const std::string& suffix) { return DeltaObjectOf(uri, suffix); };
  DeltaObjectOps ops;
  ops.upload = [client, beside](const std::string& suffix) -> std::shared_ptr<UploadHandle> {
    return CreateS3Upload(client, beside(suffix));
  };
  ops.read = [client, beside](const std::string& suffix, uint64_t offset, char* buffer,
                              size_t size) {
    return VersionedReader(client, beside(suffix), nullptr)(offset, buffer, size);
  };
  ops.remove = [client, beside](const std::string& suffix) {
    s3api::DeleteObjectRequest d;
    d.bucket = beside(suffix).bucket;
    d.key = S3ObjectKey(beside(suffix));
    auto o = client->GetS3Client()->DeleteObject(d);
    if (!o.IsSuccess())
      LogPrintf(kLogWarning, "Delta object s3://%s/%s not removed (HTTP %lld)", d.bucket.c_str(),
                d.key.c_str(), static_cast<long long>(o.http_status));
  };
  return ops;
}

std::unique_ptr<CloudWriteFile> OpenS3WriteFile(const std::shared_ptr<S3Client>& client,
                                                const CLOUDURI& uri, const std::string& path,
                                                int flags, uint64_t existing_size,
                                                bool blocking_close,
                                                S3WriteHooks hooks) {
  const Credentials credentials = client->GetCredentials();
  CloudWriteFile::Options options;
  // Close returns before the upload has ended unless the caller asked for synchronized
  // writes, the process or file system is set to block, or the file is large (then the close
  // waits, so that a 0 from it means stored; failures of the others are kept for the path).
  options.blocking_close = blocking_close || (flags & O_DSYNC) == O_DSYNC ||
                           WriteCache::Instance()->pool().settings().blocking_close;
  const int64_t block_size = GetBlockInCloseSize();
  options.block_in_close_size = block_size > 0 ? static_cast<uint64_t>(block_size) : 0;
  options.existing_size = existing_size;
  options.new_object = (flags & O_CREAT) != 0;  // the opener keeps O_CREAT for a missing name
  options.max_object_size = MaxObjectSizeFor(
      UploadBackEnd::kS3, PartOptions(credentials),
      WriteCache::Instance()->pool().settings().cache_size);
  auto version = std::make_shared<S3StoredVersion>(
      (flags & O_TRUNC) == 0 && existing_size > 0 ? hooks.stored_etag : std::string());
  options.read_object = VersionedReader(client, uri, version);
  options.delta_object = S3DeltaObject(client, uri);
  options.on_length = std::move(hooks.length);
  options.on_close = std::move(hooks.closed);
  options.time_order = std::move(hooks.time_order);
  S3UploadFileHandler::MetadataSource metadata = std::move(hooks.metadata);
  // Set by the first upload that stores the name: later uploads replace this file's own
  // object, so neither the only-if-absent condition nor the free name holds for them.
  auto stored = std::make_shared<std::atomic<bool>>(false);
  S3UploadObserver observer = [stored, told = std::move(hooks.upload_end)](
                                  int result, uint64_t size, const std::string& etag) {
    if (result == 0)
      stored->store(true);
    if (told)
      told(result, size, etag);
  };
  return CloudWriteFile::Open(
      path, flags,
      [client, uri, observer, version, metadata, stored, only_if_absent = hooks.only_if_absent,
       name_was_free = hooks.name_was_free]() -> std::shared_ptr<UploadHandle> {
        const bool first = !stored->load();
        std::shared_ptr<S3UploadFileHandler> upload =
            CreateS3Upload(client, uri, metadata, only_if_absent && first, version,
                           name_was_free && first);
        if (upload == nullptr)
          return nullptr;
        return std::make_shared<ObservedUpload>(std::move(upload), observer, version);
      },
      std::move(options));
}

}  // namespace tovi
