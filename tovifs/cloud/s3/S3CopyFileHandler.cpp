// Server-side copies: flat, multipart over part copies, zero-size, and through this machine.
#include "tovifs/cloud/s3/S3CopyFileHandler.h"

#include <cerrno>
#include <algorithm>
#include <mutex>
#include <thread>

#include "tovifs/cloud/RequestOptions.h"
#include "tovifs/cloud/s3/S3ClientFileOps.h"
#include "tovifs/cloud/s3/S3MultipartUploads.h"
#include "tovifs/cloud/s3/S3RequestSupport.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/ThreadPool.h"

namespace tovi {
namespace {

// S3 limits user metadata to 2 KB, counted over names and values together, which is how the
// constructor adds them up.
constexpr size_t kMaxMetadataBytes = 2048;

// Points into the outcome's own strings, so the result must not outlive it. The error code stands
// in when the service sent no message.
const char* Message(const s3api::OutcomeBase& o) {
  return !o.error_message.empty() ? o.error_message.c_str() : o.error_code.c_str();
}

// The two answers S3 gives to a conditional write that lost: 412 when the condition does not hold,
// 409 when another write got in its way.
bool IsConflict(const s3api::OutcomeBase& o) {
  return o.http_status == 409 || o.http_status == 412;
}

// The fields every request that creates the destination carries: where it goes, the
// source's content headers, metadata and storage class, and the write options.
template <class Request>
void FillDestination(Request& r, const std::string& bucket, const std::string& key, bool payer,
                     const s3api::ObjectInfo& head) {
  r.bucket = bucket;
  r.key = key;
  r.request_payer = payer;
  r.content_type = head.content_type;
  r.content_headers = head.content_headers;
  r.metadata = head.metadata;
  r.storage_class = head.storage_class;
  // Runs after the source's storage class is filled in, so the write options are applied on top of
  // it and not overwritten by it.
  ApplyWriteOptions(ParseS3Options(), r.encryption, r.acl, r.storage_class);
}

}  // namespace

// Plans the copy, which takes requests: a HEAD of the source and, for a multipart plan, the
// opening of the upload. Problems go to Fail and end the constructor early, and Start checks
// failed_ before it does anything. The keys are derived from the members source_ and destination_,
// because the parameters have been moved from by then.
S3CopyFileHandler::S3CopyFileHandler(std::shared_ptr<S3Client> source_client, CLOUDURI source,
                                     std::shared_ptr<S3Client> destination_client,
                                     CLOUDURI destination, MetadataPairs metadata,
                                     bool no_replace, uint64_t part_size)
    : source_client_(std::move(source_client)),
      destination_client_(std::move(destination_client)),
      source_(std::move(source)),
      destination_(std::move(destination)),
      source_key_(S3ObjectKey(source_)),
      destination_key_(S3ObjectKey(destination_)),
      no_replace_(no_replace),
      part_size_(part_size == 0 ? kDefaultPartSize : part_size) {
  if (destination_client_ == nullptr)
    destination_client_ = source_client_;
  // A server-side copy involves both ends, so one client that rules it out is enough to send the
  // data through this machine.
  client_side_ = source_client_->GetCredentials().no_remote_copy ||
                 destination_client_->GetCredentials().no_remote_copy;
  auto wire = source_client_->GetS3Client();
  if (wire == nullptr) {
    LogPrintf(kLogDiag, "[S3CopyFileHandler] S3 client unavailable");
    Fail(EACCES);
    return;
  }
  // The plan is made from what the service holds now, never from a cached size.
  s3api::HeadObjectRequest head;
  head.bucket = source_.bucket;
  head.key = source_key_;
  head.request_payer = source_client_->RequesterPays();
  head.customer = ReadCustomerKey(ParseS3Options());
  // A 404 is a definite answer and ends the tries; other failures are tried again.
  auto retry = source_client_->MakeRetry("S3CopyFileHandler::S3CopyFileHandler::HeadObject", 64,
                                         10, 1000, 3.0f);
  auto outcome = retry.Execute([&] { return wire->HeadObject(head); },
                               [](const auto& o) { return o.IsSuccess() || o.http_status == 404; });
  if (!outcome.IsSuccess()) {
    LogPrintf(kLogError, "Failed to detect file %s %s", source_key_.c_str(), Message(outcome));
    Fail(ENOENT);
    return;
  }
  // The ETag kept here is the condition of the later reads and copies of the source, which ties
  // them to the version this plan was made from.
  head_ = outcome.result;
  size_ = head_.content_length < 0 ? 0 : static_cast<uint64_t>(head_.content_length);
  // Merges the caller's pairs into the source's metadata, the caller's winning on equal names.
  // Without any pairs the source's metadata is carried over as it is.
  if (!metadata.empty()) {
    s3api::Metadata map;
    size_t total = 0;
    for (const auto& [k, v] : head_.metadata) {
      bool replaced = false;
      for (const auto& pair : metadata)
        replaced = replaced || pair.first == k;
      // Pairs about to be replaced are left out of the total, so their old size does not use up
      // room for the new value.
      if (!replaced) {
        map[k] = v;
        total += k.size() + v.size();
      }
    }
    for (const auto& [k, v] : metadata) {
      total += k.size() + v.size();
      // The first pair that brings the total to the limit is dropped with all that follow: after
      // 2000 bytes a pair of 47 still fits, and one of 48 makes 2048 and ends the loop. The
      // source's own pairs are not cut.
      if (total >= kMaxMetadataBytes) {
        LogPrintf(kLogWarning,
                  "Custom object metadata exceeds maximum allowed metadata size. Additional "
                  "metadata will be truncated");
        break;
      }
      map[k] = v;
    }
    head_.metadata = std::move(map);
  }
  // Division rounded up: 100 MiB in parts of 64 MiB gives 2, and an empty object gives 0.
  parts_ = static_cast<int>((size_ + part_size_ - 1) / part_size_);
  // S3 takes at most 10000 parts per upload, so the part size grows until the count fits. 1 TiB in
  // 64 MiB parts would be 16384, and one step to 128 MiB makes it 8192. 2 TiB goes on through 192
  // MiB (10923 parts) to 256 MiB (8192).
  while (parts_ > 10000) {
    part_size_ = part_size_ == (uint64_t{64} << 20)    ? (uint64_t{128} << 20)
                 : part_size_ == (uint64_t{128} << 20) ? (uint64_t{192} << 20)
                 : part_size_ == (uint64_t{192} << 20) ? (uint64_t{256} << 20)
                                                       : part_size_ * 2;
    parts_ = static_cast<int>((size_ + part_size_ - 1) / part_size_);
  }
  LogPrintf(kLogDebug, "S3 remote copy file %s to %s, filesize:%llu parts:%d part size:%llu",
            source_key_.c_str(), destination_key_.c_str(),
            static_cast<unsigned long long>(size_), parts_,
            static_cast<unsigned long long>(part_size_ >> 20));
  // One part needs no multipart upload, unless the destination must not be replaced: then even a
  // single part goes through an upload, whose completion can carry the condition. An empty object
  // is always flat, as it has no range to copy.
  flat_ = (parts_ == 1 && !no_replace_) || size_ == 0;
  // Neither way uses an upload opened here; ClientSideCopy opens its own when the object is larger
  // than one part.
  if (flat_ || client_side_)
    return;
  auto dest = destination_client_->GetS3Client();
  if (dest == nullptr) {
    LogPrintf(kLogDiag, "[S3CopyFileHandler] S3 client unavailable for destination");
    // Marks an upload that was never opened. Abort and MultipartCopy both treat this value like an
    // empty ID.
    upload_id_ = "__null__";
    Fail(EACCES);
    return;
  }
  // Content headers, metadata and storage class have to be given when the upload is created, since
  // part copies carry nothing but bytes.
  s3api::CreateMultipartUploadRequest create;
  FillDestination(create, destination_.bucket, destination_key_, source_client_->RequesterPays(),
                  head_);
  s3api::OutcomeBase failure;
  upload_id_ = OpenS3MultipartUpload(*destination_client_, *dest, create,
                                     "S3CopyFileHandler::S3CopyFileHandler::CreateMultipartUpload",
                                     64, &failure);
  if (upload_id_.empty()) {
    LogPrintf(kLogError, "Failed to initiate multipart copy for %s: %s", destination_key_.c_str(),
              Message(failure));
    upload_id_ = "__null__";
    Fail(EIO);
  }
}

// An upload left open keeps its parts stored at the service, so a handler that goes away without
// completing its copy aborts it. Without an open upload Abort returns at once.
S3CopyFileHandler::~S3CopyFileHandler() {
  if (!completed_)
    Abort();
}

// Compares bucket and key alone; the two clients and their endpoints play no part.
bool S3CopyFileHandler::SelfCopy() const {
  return source_.bucket == destination_.bucket && source_key_ == destination_key_;
}

void S3CopyFileHandler::Abort() {
  if (upload_id_.empty() || upload_id_ == "__null__")
    return;
  auto wire = destination_client_->GetTransferS3Client();
  if (wire == nullptr) {
    LogPrintf(kLogError, "Failed to abort Multipart Upload of %s: no S3 client",
              destination_key_.c_str());
    return;
  }
  s3api::OutcomeBase outcome;
  if (!AbortS3MultipartUpload(*destination_client_, *wire, destination_.bucket, destination_key_,
                              upload_id_, "S3CopyFileHandler::Abort::AbortMultipartUpload",
                              &outcome))
    LogPrintf(kLogError, "Failed to abort Multipart Upload: %s", Message(outcome));
  // Cleared even when the abort failed, so the destructor does not send it a second time.
  upload_id_.clear();
}

// Guards a no-replace copy when the final write cannot do so itself. Answers 0 to go ahead, EEXIST
// when the name is taken, or -1 with the reason in error_code_.
int S3CopyFileHandler::ClaimDestination(bool final_write_honoured) {
  if (!no_replace_ || final_write_honoured)
    return 0;
  auto wire = destination_client_->GetS3Client();
  if (wire == nullptr) {
    error_code_ = EACCES;
    return -1;
  }
  // Where conditional PUTs work, an empty object is created under the condition that none exists.
  // The service decides this in one step, so of two writers just one gets the name, and the copy
  // then writes over its own placeholder.
  if (destination_client_->ConditionalSupport().put == s3api::ConditionalSupport::kHonoured) {
    s3api::PutObjectRequest claim;
    claim.bucket = destination_.bucket;
    claim.key = destination_key_;
    claim.request_payer = destination_client_->RequesterPays();
    claim.if_none_match = true;
    auto retry = destination_client_->MakeRetry("S3CopyFileHandler::ClaimDestination::PutObject",
                                                64, 10, 1000, 3.0f);
    auto outcome = retry.Execute([&] { return wire->PutObject(claim); },
                                 [](const auto& o) { return o.IsSuccess() || IsConflict(o); },
                                 [](const auto& o) { return s3api::GetRetryAfterMillis(o); });
    if (outcome.IsSuccess()) {
      // Tells Start that the empty object is ours, to be removed if the copy fails.
      placeholder_ = true;
      return 0;
    }
    error_code_ = IsConflict(outcome) ? EEXIST : EIO;
    return IsConflict(outcome) ? EEXIST : -1;
  }
  s3api::HeadObjectRequest head;
  head.bucket = destination_.bucket;
  head.key = destination_key_;
  head.request_payer = destination_client_->RequesterPays();
  head.customer = ReadCustomerKey(ParseS3Options());
  auto retry = destination_client_->MakeRetry("S3CopyFileHandler::ClaimDestination::HeadObject",
                                              8, 10, 1000, 3.0f);
  // A 404 and failures not worth repeating end the tries; the code below tells them apart from a
  // look that got no answer.
  auto exists = retry.Execute([&] { return wire->HeadObject(head); },
                              [](const auto& o) {
                                return o.IsSuccess() || o.http_status == 404 || !o.retryable;
                              });
  if (exists.IsSuccess()) {
    error_code_ = EEXIST;
    return EEXIST;
  }
  if (exists.http_status != 404 && exists.retryable) {
    // A look that got no answer does not say the name is free.
    LogPrintf(kLogError, "Cannot tell whether %s exists: %s", destination_key_.c_str(),
              Message(exists));
    error_code_ = EIO;
    return -1;
  }
  LogPrintf(kLogDebug, "Copying to %s without a service-side guard against a concurrent writer",
            destination_key_.c_str());
  return 0;
}

// Runs the planned copy. The order matters: claim the name, read the tags while the old object
// still stands, copy, then put the tags back or take the claim back.
int S3CopyFileHandler::Start() {
  if (failed_.load())
    return -1;
  if (no_replace_) {
    const s3api::ConditionalWriteSupport support = destination_client_->ConditionalSupport();
    const auto honoured = s3api::ConditionalSupport::kHonoured;
    // Picks the request that makes the destination appear, because its condition is the one that
    // counts: an empty server-side copy ends in a PUT, a multipart one in the completion request.
    const bool final_honoured = client_side_ ? support.put == honoured
                                : flat_ && size_ > 0 ? support.copy == honoured
                                : flat_            ? support.put == honoured
                                                   : support.complete == honoured;
    const int claimed = ClaimDestination(final_honoured);
    if (claimed != 0)
      return claimed;
    // Claimed (or looked at): the final write goes without the condition it would ignore.
    if (!final_honoured)
      no_replace_ = false;
  }
  // A copy of an object onto itself rewrites its metadata. S3 keeps the tags through a flat
  // one, but not through a multipart one, and some services (Ceph's gateway) drop them on any
  // copy: read them first and put them back afterwards.
  s3api::TagSet kept_tags;
  if (SelfCopy())
    kept_tags = SelfCopyTags();
  const int rc = Run();
  // Only after success: a failed copy has produced no object whose tags would need restoring.
  if (rc == 0 && !kept_tags.empty())
    RestoreTags(kept_tags);
  if (rc != 0 && placeholder_) {
    // The copy failed: take the claim back rather than leave an empty object.
    S3ClientFileOps::Rm(destination_client_, destination_, 0);
  }
  return rc;
}

// Makes one attempt. A failure is logged and answered with an empty set, which Start takes as
// nothing to restore, so missing tag rights do not stop the copy.
s3api::TagSet S3CopyFileHandler::SelfCopyTags() const {
  auto wire = source_client_->GetS3Client();
  if (wire == nullptr || source_client_->GetCredentials().no_object_tagging)
    return {};
  s3api::ObjectTaggingRequest get;
  get.bucket = source_.bucket;
  get.key = source_key_;
  get.request_payer = source_client_->RequesterPays();
  auto tags = wire->GetObjectTagging(get);
  if (!tags.IsSuccess()) {
    LogPrintf(kLogWarning, "Cannot read the tags of %s before rewriting it: %s",
              source_key_.c_str(), Message(tags));
    return {};
  }
  return tags.result;
}

// The object is already written when this runs, so a failure is logged and does not change what
// Start returns.
void S3CopyFileHandler::RestoreTags(const s3api::TagSet& tags) const {
  auto wire = destination_client_->GetS3Client();
  if (wire == nullptr)
    return;
  s3api::PutObjectTaggingRequest put;
  put.bucket = destination_.bucket;
  put.key = destination_key_;
  put.request_payer = destination_client_->RequesterPays();
  put.tags = tags;
  auto retry = destination_client_->MakeRetry("S3CopyFileHandler::RestoreTags::PutObjectTagging",
                                              8, 10, 1000, 3.0f);
  auto outcome = retry.Execute([&] { return wire->PutObjectTagging(put); },
                               [](const auto& o) { return o.IsSuccess() || !o.retryable; });
  if (!outcome.IsSuccess())
    LogPrintf(kLogWarning, "Failed to keep the tags of %s: %s", destination_key_.c_str(),
              Message(outcome));
}

int S3CopyFileHandler::Run() {
  // Tested first, because flat_ is computed for client-side copies as well and would otherwise
  // send them to the service.
  if (client_side_)
    return ClientSideCopy();
  // flat_ also covers empty objects, which are written with a plain PUT instead of a CopyObject.
  if (flat_ && size_ > 0)
    return FlatCopy();
  if (flat_)
    return ZeroSizeCopy();
  return MultipartCopy();
}

int S3CopyFileHandler::FlatCopy() {
  LogPrintf(kLogDiag, "S3 remote flat copy");
  auto wire = destination_client_->GetTransferS3Client();
  if (wire == nullptr) {
    LogPrintf(kLogDiag, "[S3CopyFileHandler::Start] S3 client unavailable for flat copy");
    error_code_ = EACCES;
    return -1;
  }
  s3api::CopyObjectRequest copy;
  FillDestination(copy, destination_.bucket, destination_key_, source_client_->RequesterPays(),
                  head_);
  copy.source_bucket = source_.bucket;
  copy.source_key = source_key_;
  // If the source changed after the HEAD, the service answers 412 instead of copying a version the
  // plan was not made for.
  copy.source_if_match = head_.etag;
  copy.if_none_match = no_replace_;
  // Replacing is needed to copy an object onto itself, and to carry changed metadata.
  copy.replace_metadata = true;
  copy.source_customer = ReadCustomerKey(ParseS3Options());
  auto retry = destination_client_->MakeRetry(
      "S3CopyFileHandler::S3CopyFileHandler::Start::CopyObject", 64, 10, 1000, 3.0f);
  auto outcome = retry.Execute(
      [&] { return wire->CopyObject(copy); },
      [&](const auto& o) {
        // Success, a conflict and client errors that will not change end the tries. 429 is left
        // out although it is a 4xx, because it asks for a later attempt.
        if (o.IsSuccess() || IsConflict(o) || (o.http_status >= 400 && o.http_status < 500 &&
                                              o.http_status != 429 && !o.retryable))
          return true;
        LogPrintf(kLogWarning, "Failed to flat copy: %s to %s: %s [Retrying]", source_key_.c_str(),
                  destination_key_.c_str(), Message(o));
        return false;
      },
      [](const auto& o) { return s3api::GetRetryAfterMillis(o); });
  if (outcome.IsSuccess()) {
    etag_ = outcome.result.etag;
    LogPrintf(kLogDiag, "Finished S3 remote flat copy");
    return 0;
  }
  LogPrintf(kLogError, "Failed to flat copy %s to %s: %s", source_key_.c_str(),
            destination_key_.c_str(), Message(outcome));
  if (no_replace_ && outcome.http_status == 412 && !SelfCopy()) {
    // Either the destination exists or the source changed: tell them apart by the source.
    error_code_ = EEXIST;
    return EEXIST;
  }
  // Here 412 means that the source no longer has the ETag from the HEAD. EAGAIN tells the caller
  // that a new attempt, planned from the present object, may succeed.
  error_code_ = outcome.http_status == 412 ? EAGAIN : EIO;
  return -1;
}

// Creates the destination from the source's headers and metadata with an empty body; the source is
// not read again.
int S3CopyFileHandler::ZeroSizeCopy() {
  LogPrintf(kLogDiag, "S3 remote flat copy zero-size file");
  auto wire = destination_client_->GetTransferS3Client();
  if (wire == nullptr) {
    LogPrintf(kLogDiag, "[S3CopyFileHandler::Start] S3 client unavailable for zero-size copy");
    error_code_ = EACCES;
    return -1;
  }
  s3api::PutObjectRequest put;
  FillDestination(put, destination_.bucket, destination_key_, source_client_->RequesterPays(),
                  head_);
  // Still set only if Start found that this PUT honours the condition; after a claim it is false,
  // or the placeholder would make the PUT fail.
  put.if_none_match = no_replace_;
  auto retry = destination_client_->MakeRetry(
      "S3CopyFileHandler::S3CopyFileHandler::Start::PutObject", 64, 10, 1000, 3.0f);
  // A conflict is final, since trying again would meet the same object.
  auto outcome = retry.Execute([&] { return wire->PutObject(put); },
                               [](const auto& o) { return o.IsSuccess() || IsConflict(o); },
                               [](const auto& o) { return s3api::GetRetryAfterMillis(o); });
  if (outcome.IsSuccess()) {
    etag_ = outcome.result.etag;
    LogPrintf(kLogDiag, "Finished S3 remote flat copy");
    return 0;
  }
  if (IsConflict(outcome)) {
    LogPrintf(kLogDebug, "Failed to flat copy zero-size object %s to %s: destination already exists",
              source_key_.c_str(), destination_key_.c_str());
    error_code_ = EEXIST;
    return EEXIST;
  }
  LogPrintf(kLogError, "Failed to flat copy zero-size object %s to %s: %s", source_key_.c_str(),
            destination_key_.c_str(), Message(outcome));
  error_code_ = EINVAL;
  return EINVAL;
}

// Copies the bytes from first up to but not including end. It runs on a pool thread and reports
// through shared state: failed_, or an entry in parts_done_.
void S3CopyFileHandler::CopyPart(int index, uint64_t first, uint64_t end) {
  auto wire = destination_client_->GetTransferS3Client();
  s3api::UploadPartCopyRequest req;
  req.bucket = destination_.bucket;
  req.key = destination_key_;
  req.request_payer = source_client_->RequesterPays();
  req.upload_id = upload_id_;
  // S3 numbers parts from 1, the loop in MultipartCopy from 0.
  req.part_number = index + 1;
  req.source_bucket = source_.bucket;
  req.source_key = source_key_;
  // Each part carries the condition, so parts taken from two versions of the source cannot end up
  // in one object.
  req.source_if_match = head_.etag;
  req.range_first = static_cast<int64_t>(first);
  // The request wants an inclusive last byte: a part from 0 to 67108864 asks for 0 to 67108863.
  req.range_last = static_cast<int64_t>(end - 1);
  const S3RequestOptions options = ParseS3Options();
  // Two keys may be needed, one to encrypt the destination's part and one to read the encrypted
  // source.
  req.customer = WriteCustomerKey(options);
  req.source_customer = ReadCustomerKey(options);
  LogPrintf(kLogDiag, "Starting UploadPartCopy: %s %d", destination_key_.c_str(), index);
  const bool varko = source_client_->GetCredentials().host_kind == Credentials::Varko;
  auto retry = destination_client_->MakeRetry("S3CopyFileHandler::CopyPartWorker::UploadPartCopy",
                                              varko ? 1 : 10, 10, 1000, 3.0f);
  auto outcome = retry.Execute([&] { return wire->UploadPartCopy(req); },
                               [](const auto& o) { return o.IsSuccess() || !o.retryable; },
                               [](const auto& o) { return s3api::GetRetryAfterMillis(o); });
  if (!outcome.IsSuccess()) {
    LogPrintf(kLogError, "Failed to copy part: %s", Message(outcome));
    // Stops MultipartCopy from queueing further parts and makes it abort the upload.
    failed_.store(true);
  } else {
    // Parts finish in any order on several threads, so the list is filled under the lock and
    // sorted later.
    std::lock_guard<std::mutex> lock(parts_mutex_);
    parts_done_.push_back({req.part_number, outcome.result.etag});
  }
  LogPrintf(kLogDiag, "Completed UploadPartCopy: %s %d", destination_key_.c_str(), index);
}

int S3CopyFileHandler::MultipartCopy() {
  if (upload_id_.empty() || upload_id_ == "__null__") {
    LogPrintf(kLogError, "Failed to start Multipart Upload: Invalid Upload ID");
    error_code_ = EINVAL;
    return -1;
  }
  auto wire = destination_client_->GetTransferS3Client();
  if (wire == nullptr) {
    LogPrintf(kLogDiag, "[S3CopyFileHandler::Start] S3 client unavailable for multi copy");
    error_code_ = EACCES;
    return -1;
  }
  LogPrintf(kLogDiag, "S3 remote multi copy");
  {
    // One thread per part, at least 1 and at most 512. The pool lives in a block of its own
    // because its end waits for the queued parts; after that parts_done_ can be read without the
    // lock.
    ThreadPool pool("s3_rmt_cp", std::min(512, std::max(parts_, 1)), 1);
    for (int i = 0; static_cast<uint64_t>(i) * part_size_ < size_ && !failed_.load(); ++i) {
      const uint64_t first = static_cast<uint64_t>(i) * part_size_;
      // The last part may be shorter: 100 MiB in parts of 64 MiB gives 0 to 64 and 64 to 100.
      const uint64_t end = std::min(size_, first + part_size_);
      pool.enqueueWithStartTime(ThreadPool::TimePoint{}, [this, i, first, end] {
        CopyPart(i, first, end);
      });
    }
  }
  // The count is checked besides the flag, so an upload with a part missing is never completed.
  if (failed_.load() || static_cast<int>(parts_done_.size()) != parts_) {
    Abort();
    error_code_ = EIO;
    return -1;
  }
  // S3 demands the parts in ascending order of their numbers and refuses the completion otherwise.
  std::sort(parts_done_.begin(), parts_done_.end(),
            [](const auto& a, const auto& b) { return a.part_number < b.part_number; });
  s3api::CompleteMultipartUploadRequest complete;
  complete.bucket = destination_.bucket;
  complete.key = destination_key_;
  complete.upload_id = upload_id_;
  complete.parts = parts_done_;
  complete.if_none_match = no_replace_;
  auto retry = destination_client_->MakeRetry(
      "S3CopyFileHandler::Start::CompleteMultipartUpload", 64, 10, 1000, 3.0f);
  auto outcome = retry.Execute(
      [&] { return wire->CompleteMultipartUpload(complete); },
      [](const auto& o) {
        // A success without an ETag is not trusted and is tried again, because S3 can answer a
        // completion with status 200 and still report an error in the body. NoSuchUpload ends the
        // tries and is looked into below.
        return (o.IsSuccess() && !o.result.etag.empty()) || IsConflict(o) ||
               o.error_code == "NoSuchUpload" || (!o.IsSuccess() && !o.retryable);
      });
  if (outcome.IsSuccess() && !outcome.result.etag.empty()) {
    // Keeps the destructor from aborting an upload that has become an object.
    completed_ = true;
    EndS3MultipartUpload(upload_id_);
    etag_ = outcome.result.etag;
    LogPrintf(kLogDiag, "S3 finished remote multi copy");
    return 0;
  }
  if (IsConflict(outcome)) {
    LogPrintf(kLogDebug,
              "Multipart Copy: %s to %s, RENAME_NOREPLACE is specified and object already exists",
              source_key_.c_str(), destination_key_.c_str());
    // The object that stood in the way stays; only the parts gathered for this copy are given up.
    Abort();
    error_code_ = EEXIST;
    return EEXIST;
  }
  // NoSuchUpload (an earlier attempt may have completed it) or an answer without an ETag:
  // only an object of the expected size made of parts counts as done.
  if (outcome.error_code == "NoSuchUpload" || outcome.IsSuccess()) {
    s3api::HeadObjectRequest head;
    head.bucket = destination_.bucket;
    head.key = destination_key_;
    head.request_payer = source_client_->RequesterPays();
    head.customer = ReadCustomerKey(ParseS3Options());
    auto head_retry = destination_client_->MakeRetry(
        "S3CopyFileHandler::MultipartCopy::HeadObject", 8, 10, 1000, 3.0f);
    auto check = head_retry.Execute([&] { return wire->HeadObject(head); },
                                    [](const auto& o) { return o.IsSuccess() || !o.retryable; });
    // S3 gives objects made of parts an ETag with a dash and a part count, such as "…-12".
    // Together with the size this tells the finished copy from an older object or an empty
    // placeholder under the same name.
    if (check.IsSuccess() && static_cast<uint64_t>(check.result.content_length) == size_ &&
        check.result.etag.find('-') != std::string::npos) {
      completed_ = true;
      EndS3MultipartUpload(upload_id_);
      upload_id_.clear();
      etag_ = check.result.etag;
      LogPrintf(kLogDiag, "S3 finished remote multi copy");
      return 0;
    }
  }
  LogPrintf(kLogError, "Failed to Multipart Copy: %s", Message(outcome));
  Abort();
  error_code_ = EIO;
  return -1;
}

int S3CopyFileHandler::ClientSideCopy() {
  LogPrintf(kLogDiag, "Using client-side copy since no-remote-copy is defined");
  // A key that ends in a slash is a directory marker without data worth moving, so the directory
  // is simply made at the destination.
  if (!source_key_.empty() && source_key_.back() == '/') {
    CLOUDURI marker = destination_;
    return S3ClientFileOps::Mkdir(destination_client_, marker, false) == 0 ? 0 : -1;
  }
  auto src = source_client_->GetTransferS3Client();
  auto dst = destination_client_->GetTransferS3Client();
  if (src == nullptr || dst == nullptr) {
    error_code_ = EACCES;
    return -1;
  }
  // Reads the bytes from first up to but not including end into body. It answers false also when
  // the service sent fewer or more bytes than asked for, so a short read cannot become a damaged
  // copy.
  auto read_range = [&](uint64_t first, uint64_t end, std::string& body) {
    s3api::GetObjectRequest get;
    get.bucket = source_.bucket;
    get.key = source_key_;
    get.request_payer = source_client_->RequesterPays();
    // The ranges are fetched by separate requests, and the condition makes sure that they all come
    // from the version the plan was made from.
    get.if_match = head_.etag;
    get.customer = ReadCustomerKey(ParseS3Options());
    if (end > first) {
      get.range_first = static_cast<int64_t>(first);
      get.range_last = static_cast<int64_t>(end - 1);
    }
    auto retry = source_client_->MakeRetry("S3CopyFileHandler::ClientSideCopy::GetObject", 10, 10,
                                           1000, 3.0f);
    auto outcome = retry.Execute([&] { return src->GetObject(get); },
                                 [](const auto& o) { return o.IsSuccess() || !o.retryable; });
    if (!outcome.IsSuccess() || outcome.result.body.size() != end - first)
      return false;
    body = std::move(outcome.result.body);
    return true;
  };
  // Up to and including one part size the object is held in memory whole and written with a single
  // PUT.
  if (size_ <= part_size_) {
    std::string body;
    // An empty object is not fetched, and the PUT then goes out with an empty body.
    if (size_ > 0 && !read_range(0, size_, body)) {
      LogPrintf(kLogError, "Failed to open file %s", source_key_.c_str());
      error_code_ = ENOENT;
      return -1;
    }
    s3api::PutObjectRequest put;
    FillDestination(put, destination_.bucket, destination_key_,
                    destination_client_->RequesterPays(), head_);
    put.body = body;
    put.if_none_match = no_replace_;
    auto retry = destination_client_->MakeRetry("S3CopyFileHandler::ClientSideCopy::PutObject", 10,
                                                10, 1000, 3.0f);
    auto outcome = retry.Execute([&] { return dst->PutObject(put); },
                                 [](const auto& o) { return o.IsSuccess() || !o.retryable; });
    if (outcome.IsSuccess())
      return 0;
    error_code_ = IsConflict(outcome) ? EEXIST : EINVAL;
    // A conflict is handed back as EEXIST itself, as in the server-side ways; another failure is
    // -1 with the reason in error_code_.
    return error_code_ == EEXIST ? EEXIST : -1;
  }
  s3api::CreateMultipartUploadRequest create;
  FillDestination(create, destination_.bucket, destination_key_,
                  destination_client_->RequesterPays(), head_);
  upload_id_ = OpenS3MultipartUpload(
      *destination_client_, *dst, create,
      "S3CopyFileHandler::ClientSideCopy::CreateMultipartUpload", 64);
  if (upload_id_.empty()) {
    error_code_ = EIO;
    return -1;
  }
  std::vector<s3api::CompletedPart> parts;
  // One part after another, so no more than one part's data is read ahead. The list grows in
  // ascending order and needs no sorting.
  for (uint64_t first = 0; first < size_; first += part_size_) {
    const uint64_t end = std::min(size_, first + part_size_);
    std::string body;
    if (!read_range(first, end, body)) {
      error_code_ = EIO;
      Abort();
      return -1;
    }
    s3api::UploadPartRequest part;
    part.bucket = destination_.bucket;
    part.key = destination_key_;
    part.upload_id = upload_id_;
    // Parts are appended only after success, so the next number is the count so far plus one: 1
    // for the first.
    part.part_number = static_cast<int32_t>(parts.size() + 1);
    part.body = body;
    part.customer = WriteCustomerKey(ParseS3Options());
    auto retry = destination_client_->MakeRetry("S3CopyFileHandler::ClientSideCopy::UploadPart",
                                                10, 10, 1000, 3.0f);
    auto outcome = retry.Execute([&] { return dst->UploadPart(part); },
                                 [](const auto& o) { return o.IsSuccess() || !o.retryable; });
    if (!outcome.IsSuccess()) {
      error_code_ = EIO;
      Abort();
      return -1;
    }
    parts.push_back({part.part_number, outcome.result.etag});
  }
  s3api::CompleteMultipartUploadRequest complete;
  complete.bucket = destination_.bucket;
  complete.key = destination_key_;
  complete.upload_id = upload_id_;
  complete.parts = parts;
  auto retry = destination_client_->MakeRetry(
      "S3CopyFileHandler::ClientSideCopy::CompleteMultipartUpload", 64, 10, 1000, 3.0f);
  auto outcome = retry.Execute(
      [&] { return dst->CompleteMultipartUpload(complete); },
      [](const auto& o) {
        // NoSuchUpload will not change with another try, so it ends them; the test below then
        // counts it as a failure, as it does a success without an ETag.
        return (o.IsSuccess() && !o.result.etag.empty()) || o.error_code == "NoSuchUpload" ||
               (!o.IsSuccess() && !o.retryable);
      },
      [](const auto& o) { return s3api::GetRetryAfterMillis(o); });
  if (outcome.IsSuccess() && !outcome.result.etag.empty()) {
    completed_ = true;
    EndS3MultipartUpload(upload_id_);
    // The upload no longer exists under this ID, so nothing is left for Abort to act on.
    upload_id_.clear();
    etag_ = outcome.result.etag;
    return 0;
  }
  error_code_ = EIO;
  Abort();
  return -1;
}

}  // namespace tovi
