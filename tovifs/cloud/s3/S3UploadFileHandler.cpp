// S3 uploads: single PutObject or multipart, completed or aborted at close.
#include "tovifs/cloud/s3/S3UploadFileHandler.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "tovifs/cloud/RequestOptions.h"
#include "tovifs/cloud/s3/S3ClientFileOps.h"
#include "tovifs/cloud/s3/S3MultipartUploads.h"
#include "tovifs/cloud/s3/S3RequestSupport.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

constexpr uint64_t kMinPart = uint64_t{5} << 20;

const char* Message(const s3api::OutcomeBase& o) {
  return !o.error_message.empty() ? o.error_message.c_str() : o.error_code.c_str();
}

// The service refused the caller (AccessDenied, InvalidAccessKeyId, SignatureDoesNotMatch,
// AllAccessDisabled, ...): another try with the same credentials gets the same answer, so the
// upload ends at once with EACCES instead of being tried again. An expired session token or a
// clock the service finds skewed may be mended before a later try, and stay tries.
bool Refused(const s3api::OutcomeBase& o) {
  return !o.IsSuccess() && o.http_status == 403 && o.error_code != "ExpiredToken" &&
         o.error_code != "TokenRefreshRequired" && o.error_code != "RequestTimeTooSkewed";
}
int ErrorOf(const s3api::OutcomeBase& o) { return Refused(o) ? EACCES : EIO; }

}  // namespace

S3UploadFileHandler::S3UploadFileHandler(std::shared_ptr<S3Client> client, CLOUDURI uri,
                                         uint64_t part_size, s3api::Metadata metadata)
    : CloudUploadFileHandler(uri, part_size == 0 ? kMinPart : part_size),
      client_(std::move(client)),
      key_(S3ObjectKey(uri)),
      metadata_(std::move(metadata)),
      part_size_(part_size == 0 ? kMinPart : part_size) {}

S3UploadFileHandler::~S3UploadFileHandler() { AbandonUpload(); }

void S3UploadFileHandler::SetOnlyIfAbsent(bool only_if_absent) {
  only_if_absent_ = only_if_absent;
  create_token_.clear();
  metadata_.erase(S3ClientFileOps::CreateTokenKey());
  if (only_if_absent) {
    // In the object's metadata from the first request on: a multipart upload's object takes
    // the metadata its CreateMultipartUpload named.
    create_token_ = S3ClientFileOps::NewCreateToken();
    metadata_[S3ClientFileOps::CreateTokenKey()] = create_token_;
  }
}

void S3UploadFileHandler::SetFileVersion(std::shared_ptr<S3StoredVersion> version) {
  version_ = std::move(version);
  store_token_.clear();
  if (version_ == nullptr)
    return;
  if (only_if_absent_) {
    // The first store of a new name is this file's too: a later store refused on its
    // condition that finds this object finds the file's own bytes, not another writer's.
    version_->AddStoreToken(create_token_);
    return;
  }
  // In the object's metadata from the first request on, as the create token is.
  store_token_ = S3ClientFileOps::NewCreateToken();
  metadata_[S3ClientFileOps::CreateTokenKey()] = store_token_;
  version_->AddStoreToken(store_token_);
}

std::string S3UploadFileHandler::ConditionTag(const std::string& etag, bool completion) const {
  return !completion && client_->ConditionalSupport().put_if_match_bare ? s3api::BareETag(etag)
                                                                        : etag;
}

bool S3UploadFileHandler::VersionCondition(s3api::S3ApiClient& wire, bool completion,
                                           bool* builds_on_stored, std::string* if_match,
                                           bool* if_none_match, bool* absent_honoured) {
  *builds_on_stored = false;
  *absent_honoured = false;
  if (version_ == nullptr || only_if_absent_)
    return false;  // the request keeps the condition it has
  // Asked only here: a mount that makes no such store never probes the bucket for it.
  const s3api::ConditionalWriteSupport support = client_->ConditionalSupport();
  constexpr auto kHonoured = s3api::ConditionalSupport::kHonoured;
  if ((completion ? support.complete_if_match : support.put_if_match) != kHonoured)
    return false;
  *absent_honoured = (completion ? support.complete : support.put) == kHonoured;
  if_match->clear();
  *if_none_match = false;
  const std::string pinned = version_->Get();
  if (!pinned.empty()) {
    *builds_on_stored = true;
    *if_match = ConditionTag(pinned, completion);
    return true;
  }
  // A name that was free needs no look: where it still is, the store takes it, and a late try
  // of an earlier store finds it taken.
  if (name_was_free_ && *absent_honoured) {
    *if_none_match = true;
    return true;
  }
  // Bytes that do not build on the stored ones go over the object's version right before the
  // store, which a late try of an earlier store does not meet any more either.
  auto before = HeadStored(wire, "S3UploadFileHandler::VersionCondition::HeadObject");
  if (before.IsSuccess() && !before.result.etag.empty()) {
    *if_match = ConditionTag(before.result.etag, completion);
    return true;
  }
  if (before.http_status == 404 && *absent_honoured) {
    *if_none_match = true;
    return true;
  }
  return false;  // not to be seen: stored as before, without a condition
}

S3UploadFileHandler::AfterRefusal S3UploadFileHandler::LookAfterRefusal(s3api::S3ApiClient& wire,
                                                                        bool builds_on_stored) {
  AfterRefusal after;
  auto now = HeadStored(wire, "S3UploadFileHandler::LookAfterRefusal::HeadObject");
  if (!now.IsSuccess() && now.http_status != 404) {
    LogPrintf(kLogWarning, "The upload of %s was refused and the object could not be looked at: "
              "tried again later", key_.c_str());
    return after;
  }
  after.gone = !now.IsSuccess();
  const auto carried = now.result.metadata.find(S3ClientFileOps::CreateTokenKey());
  const std::string seen =
      !after.gone && carried != now.result.metadata.end() ? carried->second : std::string();
  if (!seen.empty() && seen == store_token_) {
    LogPrintf(kLogDebug, "Upload of %s: an earlier try whose answer was lost stored it",
              key_.c_str());
    after.kind = AfterRefusal::kOwn;
    after.etag = now.result.etag;
    return after;
  }
  const bool ours = !seen.empty() && version_->HasStoreToken(seen);
  if (builds_on_stored && !ours) {
    LogPrintf(kLogError, "s3://%s/%s was replaced by another writer: not merged",
              uri().bucket.c_str(), key_.c_str());
    after.kind = AfterRefusal::kReplaced;
    return after;
  }
  // An earlier store of this file moved the version (its answer lost, or it was given up on
  // and reached the service later), or this store replaces whatever is there: stored over
  // what the object is now.
  LogPrintf(kLogDebug, "The upload of %s met a changed object (%s); stored over it now",
            key_.c_str(), after.gone ? "gone" : ours ? "an earlier store of the file" : "replaced");
  after.kind = AfterRefusal::kStoreOver;
  after.etag = after.gone ? std::string() : now.result.etag;
  return after;
}

// The stored object's HEAD under the retry policy (`what` names the retry in the log).
s3api::Outcome<s3api::HeadObjectResult> S3UploadFileHandler::HeadStored(s3api::S3ApiClient& wire,
                                                                         const char* what) {
  s3api::HeadObjectRequest head;
  head.bucket = uri().bucket;
  head.key = key_;
  head.request_payer = client_->RequesterPays();
  head.customer = ReadCustomerKey(ParseS3Options());
  auto retry = client_->MakeRetry(what, 8, 10, 1000, 3.0f);
  return retry.Execute([&] { return wire.HeadObject(head); },
                       [](const auto& o) { return o.IsSuccess() || !o.retryable; });
}

bool S3UploadFileHandler::RefusedStoreIsOwn(s3api::S3ApiClient& wire, std::string* etag) {
  auto made = HeadStored(wire, "S3UploadFileHandler::RefusedStoreIsOwn::HeadObject");
  if (made.IsSuccess()) {
    auto it = made.result.metadata.find(S3ClientFileOps::CreateTokenKey());
    if (it != made.result.metadata.end() && it->second == create_token_) {
      LogPrintf(kLogDebug, "Upload of %s: an earlier try whose answer was lost stored it",
                key_.c_str());
      *etag = made.result.etag;
      return true;
    }
  }
  LogPrintf(kLogError,
            "Failed to upload %s to bucket %s: another writer stored the name meanwhile (not "
            "overwritten)",
            key_.c_str(), uri().bucket.c_str());
  return false;
}

uint64_t S3UploadFileHandler::MaxObjectSize() const {
  // 10000 parts of the fixed part size, and never more than S3's 5 TiB.
  const uint64_t limit = uint64_t{5} << 40;
  const uint64_t parts = part_size_ * 10000;
  return parts < limit ? parts : limit;
}

void S3UploadFileHandler::AddPart(int32_t part_number, const std::string& etag, uint64_t size,
                                  const std::string& checksum) {
  std::lock_guard<std::mutex> lock(parts_mutex_);
  LogPrintf(kLogTrace, "[%s] Adding part %d / %s", upload_id().c_str(), part_number, etag.c_str());
  // A part sent again replaces it.
  completed_parts_.insert_or_assign(part_number, RecordedPart{etag, size, checksum});
}

void S3UploadFileHandler::ResetForReplay() {
  std::lock_guard<std::mutex> lock(parts_mutex_);
  completed_parts_.clear();
  etag_.clear();
}

void S3UploadFileHandler::RemovePart(int32_t part_number) {
  std::lock_guard<std::mutex> lock(parts_mutex_);
  completed_parts_.erase(part_number);
}

std::string S3UploadFileHandler::etag() const {
  std::lock_guard<std::mutex> lock(parts_mutex_);
  return etag_;
}

std::string S3UploadFileHandler::OpenUpload() {
  auto wire = client_->GetS3Client();
  if (wire == nullptr) {
    LogPrintf(kLogTrace, "[OpenMultipart] S3 client unavailable");
    return kNullUpload;
  }
  s3api::CreateMultipartUploadRequest req;
  req.bucket = uri().bucket;
  req.key = key_;
  req.request_payer = client_->RequesterPays();
  req.content_type = "binary/octet-stream";
  req.metadata = metadata_;
  ApplyWriteOptions(ParseS3Options(), req.encryption, req.acl, req.storage_class);
  // The parts carry their CRC-32C unless the service is known not to take checksums (the
  // client that sends the parts has learnt what it does from its answers).
  auto transfer = client_->GetTransferS3Client();
  req.checksum_crc32c = transfer != nullptr && transfer->config().checksum_bodies &&
                        !transfer->ServiceIgnoresChecksums();
  checksummed_upload_.store(req.checksum_crc32c);
  s3api::OutcomeBase failure;
  const std::string id = OpenS3MultipartUpload(
      *client_, *wire, req, "S3UploadFileHandler::OpenUpload::CreateMultipartUpload", 8, &failure,
      shared_retry_state());
  if (id.empty()) {
    LogPrintf(kLogWarning, "Failed to create s3 file uploader: %s", Message(failure));
    if (Refused(failure))
      Cancel(EACCES);
    return kNullUpload;
  }
  return id;
}

void S3UploadFileHandler::UploadChunk(UploadPart* part) {
  if (cancelled()) {
    LogPrintf(kLogDebug, "Skipping upload of part %d for %s (already cancelled)", part->part_number,
              key_.c_str());
    ReleasePart(part);
    return;
  }
  auto wire = client_->GetTransferS3Client();
  if (wire == nullptr) {
    LogPrintf(kLogTrace, "[UploadChunk] S3 client unavailable");
    Cancel(EACCES);
    ReleasePart(part);
    return;
  }
  const S3RequestOptions options = ParseS3Options();
  if (part->single_upload) {
    s3api::PutObjectRequest put;
    put.bucket = uri().bucket;
    put.key = key_;
    put.request_payer = client_->RequesterPays();
    put.content_type = "binary/octet-stream";
    put.body = part->buffer;
    put.metadata = metadata_;
    int64_t record_time = -1;
    if (metadata_source_.pending) {
      for (auto& [name, value] : metadata_source_.pending(&record_time)) {
        put.metadata.emplace(name, value);
      }
    }
    const bool carries_attributes = record_time >= 0;
    put.if_none_match = only_if_absent_;
    bool builds_on_stored = false;
    bool absent_honoured = false;
    const bool over_version = VersionCondition(*wire, false, &builds_on_stored, &put.if_match,
                                               &put.if_none_match, &absent_honoured);
    ApplyWriteOptions(options, put.encryption, put.acl, put.storage_class);
    RetryExponential::SharedRetryState::WaitCooldown(shared_retry_state(), 0,
                                                     client_->retry_clock());
    auto store = [&] {
      auto retry = client_->MakeRetry("S3UploadFileHandler::UploadChunk::PutObject " + key_, 64,
                                      10, 1000, 3.0f, shared_retry_state());
      return retry.Execute([&] { return wire->PutObject(put); },
                           [this](const auto& o) {
                             return o.IsSuccess() || cancelled() ||
                                    (!o.retryable && o.http_status != 0);
                           },
                           [](const auto& o) { return s3api::GetRetryAfterMillis(o); });
    };
    auto outcome = store();
    bool taken = false;
    // Each round follows a change of the object that this file made, or, for a store that
    // does not build on the old bytes, any writer's: bounded all the same.
    for (int round = 0; over_version && round < 8 && !outcome.IsSuccess() && !cancelled() &&
                        (outcome.http_status == 409 || outcome.http_status == 412 ||
                         (outcome.http_status == 404 && !put.if_match.empty()));
         ++round) {
      const AfterRefusal after = LookAfterRefusal(*wire, builds_on_stored);
      if (after.kind == AfterRefusal::kOwn) {
        outcome.success = true;
        outcome.result.etag = after.etag;
      } else if (after.kind == AfterRefusal::kReplaced) {
        taken = true;
      } else if (after.kind == AfterRefusal::kStoreOver) {
        put.if_match = ConditionTag(after.etag, false);
        put.if_none_match = after.gone && absent_honoured;
        outcome = store();
        continue;
      }
      break;
    }
    if (!outcome.IsSuccess() && only_if_absent_ &&
        (outcome.http_status == 409 || outcome.http_status == 412)) {
      std::string own_etag;
      if (RefusedStoreIsOwn(*wire, &own_etag)) {
        outcome.success = true;
        outcome.result.etag = own_etag;
      } else {
        taken = true;
      }
    }
    if (taken) {
      RefuseReplay();
      Cancel(EIO);
    } else if (outcome.IsSuccess()) {
      AddPart(part->part_number, outcome.result.etag, part->bytes_written());
      {
        std::lock_guard<std::mutex> lock(parts_mutex_);
        etag_ = outcome.result.etag;
      }
      if (carries_attributes && metadata_source_.written) {
        metadata_source_.written(record_time);
      }
    } else {
      LogPrintf(kLogWarning, "Failed to Upload file %s to bucket %s with error %s%s", key_.c_str(),
                uri().bucket.c_str(), Message(outcome),
                Refused(outcome) ? " (the service refuses the write; it is not tried again)" : "");
      Cancel(ErrorOf(outcome));
    }
    ReleasePart(part);
    return;
  }
  if (part->upload_id.empty() || part->upload_id == kNullUpload) {
    LogPrintf(kLogWarning, "Failed to upload part %d of %s: no multipart upload", part->part_number,
              key_.c_str());
    Cancel(EIO);
    ReleasePart(part);
    return;
  }
  s3api::UploadPartRequest req;
  req.bucket = uri().bucket;
  req.key = key_;
  req.request_payer = client_->RequesterPays();
  req.upload_id = part->upload_id;
  req.part_number = part->part_number;
  req.body = part->buffer;
  req.checksum_crc32c = checksummed_upload_.load();
  req.customer = WriteCustomerKey(options);
  req.progress = [this](int64_t, int64_t, int64_t, int64_t) { return !cancelled(); };
  LogPrintf(kLogTrace, "[started] Multipart upload of %s / %d [%llu:%llu] belonging to %s",
            key_.c_str(), part->part_number, static_cast<unsigned long long>(part->offset),
            static_cast<unsigned long long>(part->offset + part->bytes_written() - 1),
            part->upload_id.c_str());
  auto retry = client_->MakeRetry("S3UploadFileHandler::UploadChunk::UploadPart", 10, 10, 1000,
                                  3.0f, shared_retry_state());
  auto outcome = retry.Execute([&] { return wire->UploadPart(req); },
                               [this](const auto& o) {
                                 return o.IsSuccess() || cancelled() || Refused(o);
                               },
                               [](const auto& o) { return s3api::GetRetryAfterMillis(o); });
  if (outcome.IsSuccess()) {
    AddPart(part->part_number, outcome.result.etag, part->bytes_written(),
            outcome.result.checksum_crc32c);
  } else if (!cancelled()) {
    LogPrintf(kLogWarning, "Failed to upload part %d of %s (upload %s): %s", part->part_number,
              key_.c_str(), part->upload_id.c_str(), Message(outcome));
    Cancel(ErrorOf(outcome));
  }
  ReleasePart(part);
}

void S3UploadFileHandler::SetStoredVersion(const std::string& stored_etag) {
  std::lock_guard<std::mutex> lock(parts_mutex_);
  stored_etag_ = stored_etag;
}

uint64_t S3UploadFileHandler::PrepareCopies() {
  // Every part but the last must have S3's smallest part size: whole windows of it are
  // written or copied.
  UseFixedParts(kMinPart);
  return kMinPart;
}

int S3UploadFileHandler::CopyStoredRange(uint64_t offset, uint64_t length, bool wait) {
  const std::string id = EnsureMultipart();
  if (id.empty() || id == kNullUpload) {
    errno = EIO;
    return -1;
  }
  std::string version;
  {
    std::lock_guard<std::mutex> lock(parts_mutex_);
    version = stored_etag_;
  }
  SealPart();
  const int32_t number = ReservePartNumber();
  LogPrintf(kLogTrace, "Merge %s: remote copy part idx:%d [%llu:%llu]", key_.c_str(),
            static_cast<int>(number), static_cast<unsigned long long>(offset),
            static_cast<unsigned long long>(offset + length - 1));
  if (wait) {
    const int status = RemoteCopyPart(uri(), offset, length, number, version);
    if (status == 200)
      return 0;
    LogPrintf(kLogWarning, "Failed to copy remote part, got http response %d", status);
    errno = EIO;
    return -1;
  }
  // Later writes follow the range at once; the copy itself runs on the part pool.
  GrowToAtLeast(offset + length);
  const CLOUDURI source = uri();
  if (!QueueExternalPart([this, source, offset, length, number, version] {
        const int status = RemoteCopyPart(source, offset, length, number, version);
        if (status != 200)
          LogPrintf(kLogWarning, "Failed to copy remote part, got http response %d", status);
        return status == 200;
      })) {
    errno = EIO;
    return -1;
  }
  return 0;
}

int S3UploadFileHandler::RemoteCopyPart(const CLOUDURI& source, uint64_t offset,
                                        uint64_t length, int32_t part_number,
                                        const std::string& source_etag) {
  if (length == 0) {
    LogPrintf(kLogWarning, "[failed] Remote multipart upload of %s error: %s", key_.c_str(),
              "empty range");
    return 400;
  }
  const std::string id = EnsureMultipart();
  if (id.empty() || id == kNullUpload) {
    LogPrintf(kLogWarning, "[failed] Remote multipart upload of %s error: %s", key_.c_str(),
              "no multipart upload");
    return 400;
  }
  auto wire = client_->GetTransferS3Client();
  if (wire == nullptr) {
    LogPrintf(kLogTrace, "[RemoteCopyPart] S3 client unavailable");
    Cancel(EACCES);
    return 403;
  }
  const S3RequestOptions options = ParseS3Options();
  s3api::UploadPartCopyRequest req;
  req.bucket = uri().bucket;
  req.key = key_;
  req.request_payer = client_->RequesterPays();
  req.upload_id = id;
  req.part_number = part_number;
  req.source_bucket = source.bucket;
  req.source_key = S3ObjectKey(source);
  req.source_if_match = source_etag;
  // The range names its last byte.
  req.range_first = static_cast<int64_t>(offset);
  req.range_last = static_cast<int64_t>(offset + length - 1);
  req.customer = WriteCustomerKey(options);
  req.source_customer = ReadCustomerKey(options);
  LogPrintf(kLogTrace, "[started] Remote multipart upload of %s / %d belonging to %s",
            key_.c_str(), part_number, id.c_str());
  // The service keeps the last copy of a part number: a copy whose answer was lost (done or
  // not) is sent again, and only an answer in full records the part.
  auto retry =
      client_->MakeRetry("S3UploadFileHandler::RemoteCopyPart::UploadPartCopy", 10, 10, 1000, 3.0f);
  auto outcome = retry.Execute(
      [&] { return wire->UploadPartCopy(req); },
      [](const auto& o) {
        if (o.IsSuccess())
          return true;
        LogPrintf(kLogTrace, "Error: %s ** %s", o.error_message.c_str(), o.error_code.c_str());
        return !o.retryable;
      },
      [](const auto& o) { return s3api::GetRetryAfterMillis(o); });
  if (!outcome.IsSuccess() || outcome.result.etag.empty()) {
    LogPrintf(kLogWarning, "[failed] Remote multipart upload of %s error: %s", key_.c_str(),
              outcome.IsSuccess() ? "no ETag in the answer" : Message(outcome));
    // An answer whose status line said 200 but whose body never came whole is no copy.
    return outcome.http_status >= 300 ? static_cast<int>(outcome.http_status) : 0;
  }
  AddPart(part_number, outcome.result.etag, length, outcome.result.checksum_crc32c);
  LogPrintf(kLogTrace,
            "[completed] Remote multipart upload of %s / %d belonging to %s with eTag %s and "
            "size %llu",
            key_.c_str(), part_number, id.c_str(), outcome.result.etag.c_str(),
            static_cast<unsigned long long>(length));
  GrowToAtLeast(offset + length);
  return 200;
}

int S3UploadFileHandler::FinalizeUpload() {
  if (!multipart())
    return 0;
  auto wire = client_->GetTransferS3Client();
  if (wire == nullptr) {
    LogPrintf(kLogTrace, "[FinalizeUpload] S3 client unavailable");
    errno = EACCES;
    return -1;
  }
  s3api::CompleteMultipartUploadRequest req;
  req.bucket = uri().bucket;
  req.key = key_;
  req.request_payer = client_->RequesterPays();
  req.upload_id = upload_id();
  uint64_t recorded = 0;
  // The parts' checksums are listed to a service that takes them (one that ignores them
  // ignored the upload's checksum algorithm too).
  const bool list_checksums = checksummed_upload_.load() && wire->ServiceChecksBodies();
  {
    std::lock_guard<std::mutex> lock(parts_mutex_);
    for (const auto& [number, part] : completed_parts_) {
      req.parts.push_back({number, part.etag});
      if (list_checksums)
        req.part_checksums_crc32c.push_back(part.checksum);
      recorded += part.size;
    }
  }
  // A part that never reached the record (its answer lost, or refused) would leave its bytes
  // out of the object: such an upload is not completed.
  if (recorded != file_size()) {
    LogPrintf(kLogError,
              "The parts of upload %s of %s hold %llu bytes of the file's %llu: it is not "
              "completed",
              req.upload_id.c_str(), uri().name.c_str(), static_cast<unsigned long long>(recorded),
              static_cast<unsigned long long>(file_size()));
    errno = EIO;
    return -1;
  }
  LogPrintf(kLogTrace, "[upload:%s] Joining multi-parts of %s with %zu parts", req.upload_id.c_str(),
            uri().name.c_str(), req.parts.size());
  // A service that ignores the condition on the completion would overwrite: the new name is
  // then stored as a plain upload, as on a bucket without conditional writes.
  req.if_none_match = only_if_absent_ && client_->ConditionalSupport().complete ==
                                             s3api::ConditionalSupport::kHonoured;
  // A store that is no first store of a new name is completed over the version it builds on
  // where the service honours that condition on the completion (SetFileVersion).
  bool builds_on_stored = false;
  bool absent_honoured = false;
  const bool over_version = VersionCondition(*wire, true, &builds_on_stored, &req.if_match,
                                             &req.if_none_match, &absent_honoured);
  auto complete = [&] {
    auto retry = client_->MakeRetry(
        "S3UploadFileHandler::FinalizeUpload::CompleteMultipartUpload", 64, 10, 1000, 3.0f);
    return retry.Execute(
        [&] { return wire->CompleteMultipartUpload(req); },
        [](const auto& o) {
          if (o.IsSuccess())
            return true;
          LogPrintf(kLogTrace, "Error: %s ** %s", o.error_message.c_str(), o.error_code.c_str());
          return o.error_code == "NoSuchUpload" || !o.retryable;
        },
        [](const auto& o) { return s3api::GetRetryAfterMillis(o); });
  };
  auto outcome = complete();
  // Each round follows a change of the object that this file made, or, for a store that does
  // not build on the old bytes, any writer's: bounded all the same. A refused completion leaves
  // the upload open, so it can be completed again.
  for (int round = 0; over_version && round < 8 && !outcome.IsSuccess() && !cancelled() &&
                      (outcome.http_status == 409 || outcome.http_status == 412 ||
                       (outcome.http_status == 404 && outcome.error_code != "NoSuchUpload" &&
                        !req.if_match.empty()));
       ++round) {
    const AfterRefusal after = LookAfterRefusal(*wire, builds_on_stored);
    if (after.kind == AfterRefusal::kOwn) {
      EndS3MultipartUpload(req.upload_id);
      std::lock_guard<std::mutex> lock(parts_mutex_);
      etag_ = after.etag;
      return 0;
    }
    if (after.kind == AfterRefusal::kReplaced) {
      RefuseReplay();
      errno = EIO;
      return -1;
    }
    if (after.kind != AfterRefusal::kStoreOver)
      break;
    req.if_match = after.etag;
    req.if_none_match = after.gone && absent_honoured;
    outcome = complete();
  }
  if (!outcome.IsSuccess() && only_if_absent_ && req.if_none_match &&
      (outcome.http_status == 409 || outcome.http_status == 412)) {
    std::string own_etag;
    if (RefusedStoreIsOwn(*wire, &own_etag)) {
      EndS3MultipartUpload(req.upload_id);
      std::lock_guard<std::mutex> lock(parts_mutex_);
      etag_ = own_etag;
      return 0;
    }
    RefuseReplay();
    errno = EIO;
    return -1;
  }
  if (outcome.IsSuccess() && !outcome.result.etag.empty()) {
    EndS3MultipartUpload(req.upload_id);
    if (!CompletedSizeMatches(*wire, outcome.result.etag)) {
      errno = EIO;
      return -1;
    }
    std::lock_guard<std::mutex> lock(parts_mutex_);
    etag_ = outcome.result.etag;
    return 0;
  }
  if (outcome.error_code == "NoSuchUpload" || outcome.IsSuccess()) {
    // An earlier attempt may have completed it, or another writer replaced or aborted it:
    // only an object of the written size made of parts is ours.
    s3api::HeadObjectRequest head;
    head.bucket = uri().bucket;
    head.key = key_;
    head.request_payer = client_->RequesterPays();
    head.customer = ReadCustomerKey(ParseS3Options());
    auto check = wire->HeadObject(head);
    if (check.IsSuccess() && check.result.content_length >= 0 &&
        static_cast<uint64_t>(check.result.content_length) == file_size() &&
        check.result.etag.find('-') != std::string::npos) {
      EndS3MultipartUpload(req.upload_id);
      std::lock_guard<std::mutex> lock(parts_mutex_);
      etag_ = check.result.etag;
      return 0;
    }
  }
  LogPrintf(kLogWarning, "Failed to complete multipart upload of %s: %s %s %s", req.upload_id.c_str(),
            uri().name.c_str(), Message(outcome), outcome.error_code.c_str());
  errno = ErrorOf(outcome);
  return -1;
}

bool S3UploadFileHandler::CompletedSizeMatches(s3api::S3ApiClient& wire, const std::string& etag) {
  auto check = HeadStored(wire, "S3UploadFileHandler::FinalizeUpload::HeadObject");
  if (!check.IsSuccess() || check.result.etag != etag) {
    // Not to be seen (or already replaced by another writer): the parts were counted before
    // the completion, which is what this look confirms.
    LogPrintf(kLogDebug, "The size of %s after its completion was not checked: %s",
              key_.c_str(), check.IsSuccess() ? "replaced meanwhile" : Message(check));
    return true;
  }
  if (check.result.content_length >= 0 &&
      static_cast<uint64_t>(check.result.content_length) == file_size())
    return true;
  LogPrintf(kLogError, "The completed upload of %s holds %lld bytes of the file's %llu",
            key_.c_str(), static_cast<long long>(check.result.content_length),
            static_cast<unsigned long long>(file_size()));
  return false;
}

int S3UploadFileHandler::CleanRemoteChunks() {
  if (!multipart())
    return 0;
  const std::string id = upload_id();
  if (id.empty() || id == kNullUpload)
    return 0;
  auto wire = client_->GetS3Client();
  if (wire == nullptr) {
    LogPrintf(kLogTrace, "[CleanRemoteChunks] S3 client unavailable");
    errno = EACCES;
    return -1;
  }
  s3api::OutcomeBase outcome;
  const bool gone = AbortS3MultipartUpload(*client_, *wire, uri().bucket, key_, id,
                                           "S3UploadFileHandler::CleanRemoteChunks::"
                                           "AbortMultipartUpload",
                                           &outcome);
  if (!gone) {
    LogPrintf(kLogError, "Failed to abort multipart upload: %s", Message(outcome));
    errno = EIO;
    return -1;
  }
  return 0;
}

}  // namespace tovi
