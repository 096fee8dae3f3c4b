#include "tovifs/cloud/az/AZUploadFileHandler.h"

#include <algorithm>
#include <cerrno>

#include "cloudapi/azure/AzureSharedKey.h"
#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/cloud/OwnVersions.h"
#include "tovifs/cloud/az/AZClientFileOps.h"
#include "tovifs/cloud/az/AZClientListing.h"
#include "tovifs/files/CloudReadFile.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/SlowOpReport.h"

namespace tovi {
namespace {

const char* Text(const azure::OutcomeBase& o) {
  return !o.error_message.empty() ? o.error_message.c_str() : o.error_code.c_str();
}

}  // namespace

std::string AZNextFreeBlockId(std::set<std::string>& used, size_t width, uint64_t* counter) {
  // A narrow width has few ids: once every one is taken, the counter would go round for ever.
  const uint64_t ids = width >= 8 ? UINT64_MAX : uint64_t{1} << (8 * width);
  for (uint64_t tried = 0; tried < ids; ++tried) {
    std::string raw(width, '\0');
    const uint64_t n = (*counter)++;
    for (size_t i = 0; i < width && i < 8; ++i)
      raw[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    std::string id = azure::Base64Encode(raw);
    if (used.insert(id).second)
      return id;
  }
  return std::string();
}

std::string AZBlockId(uint64_t n) {
  std::string raw(8, '\0');
  for (int i = 0; i < 8; ++i) raw[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return azure::Base64Encode(raw);
}

AZUploadFileHandler::AZUploadFileHandler(std::shared_ptr<AZClient> client, CLOUDURI uri,
                                         uint64_t part_size, azure::Metadata metadata,
                                         std::string content_type, uint64_t max_object_size)
    : CloudUploadFileHandler(uri, part_size),
      client_(std::move(client)),
      blob_(AZBlobName(uri)),
      metadata_(std::move(metadata)),
      content_type_(std::move(content_type)),
      max_object_size_(max_object_size),
      first_part_size_(part_size),
      errors_(client_->StopToken()) {
  AZClientFileOps::StripStoredTag(metadata_);
  metadata_.erase(AZClientFileOps::kCreateTokenKey);
}

void AZUploadFileHandler::SetOnlyIfAbsent(bool only_if_absent, const std::string& token) {
  only_if_absent_ = only_if_absent;
  create_token_ = !only_if_absent ? std::string()
                  : token.empty() ? AZClientFileOps::NewCreateToken()
                                  : token;
}

int AZUploadFileHandler::StoredByThisUpload(const std::string& token, std::string* etag,
                                            std::string* other_etag) const {
  auto wire = client_->Wire();
  if (wire == nullptr)
    return -1;
  azure::BlobPropertiesRequest request;
  request.container = client_->Container();
  request.blob = blob_;
  request.cancel = errors_.GetCancellationToken();
  RetryExponential retry = client_->MakeRetry(
      "AZUploadFileHandler::StoredByThisUpload::download_attributes", 5, 10, 1000, 3.0f);
  auto outcome = azure::RunWithRetry(retry, [&] { return wire->GetBlobProperties(request); });
  if (!outcome.success)
    return -1;
  auto it = outcome.result.metadata.find(AZClientFileOps::kCreateTokenKey);
  if (it == outcome.result.metadata.end() || it->second != token) {
    if (other_etag != nullptr)
      *other_etag = outcome.result.etag;
    return 0;
  }
  *etag = outcome.result.etag;
  return 1;
}

bool AZUploadFileHandler::TakeRefusedStoreAsOwn(const char* action, std::string* etag) {
  const int own = StoredByThisUpload(create_token_, etag);
  if (own > 0) {
    LogPrintf(kLogDebug, "The %s of %s: an earlier try whose answer was lost stored it", action,
              blob_.c_str());
    return true;
  }
  if (own < 0) {
    LogPrintf(kLogWarning, "The %s of %s was refused and the blob could not be looked at: "
              "tried again later", action, blob_.c_str());
  } else {
    LogPrintf(kLogError,
              "Failed to %s %s: another writer stored the name meanwhile (not overwritten)",
              action, blob_.c_str());
    RefuseReplay();
  }
  return false;
}

AZUploadFileHandler::~AZUploadFileHandler() { AbandonUpload(); }

void AZUploadFileHandler::Cancel(int error) {
  errors_.SetError();
  {
    // Marks the blocks' failure as this cancel: the blocks it ends fail silently.
    std::lock_guard<std::mutex> lock(uploader_mutex_);
    if (uploader_ != nullptr)
      uploader_->Cancel();
  }
  CloudUploadFileHandler::Cancel(error);
}

void AZUploadFileHandler::ResetForReplay() {
  errors_.Reset();
  std::unique_ptr<azure::AsyncBlockUploader> done;
  {
    // The failed try's sender carries its stop flag; the next try makes one of its own.
    std::lock_guard<std::mutex> lock(uploader_mutex_);
    done = std::move(uploader_);
  }
  done.reset();  // idle: a replay starts once every part has ended
  std::lock_guard<std::mutex> lock(blocks_mutex_);
  blocks_.clear();
  etag_.clear();
  answer_time_ms_ = -1;
  answer_metadata_.clear();
  kept_blocks_ = false;
}

azure::AsyncBlockUploader* AZUploadFileHandler::BlockUploader() {
  std::lock_guard<std::mutex> lock(uploader_mutex_);
  if (uploader_ == nullptr) {
    auto wire = client_->Wire();
    if (wire == nullptr)
      return nullptr;
    azure::AsyncBlockUploaderOptions options;
    options.send_md5 = true;
    uploader_ = std::make_unique<azure::AsyncBlockUploader>(
        std::move(wire), upstream().TransferPool(), client_->Container(), blob_,
        errors_.GetCancellationToken(), std::move(options));
  }
  return uploader_.get();
}

uint64_t AZUploadFileHandler::PrepareCopies() {
  // Blocks above this size would make every part of the rebuild that large.
  constexpr uint64_t kLargestBlock = uint64_t{256} << 20;
  constexpr uint64_t kSmallestBlock = uint64_t{1} << 20;
  auto wire = client_->Wire();
  if (wire == nullptr) {
    // Without a client no block of this upload could go out either.
    LogPrintf(kLogError, "Failed to fetch initial block list, cancelling transfer");
    Cancel(EIO);
    return 0;
  }
  const azure::CancellationToken token = errors_.GetCancellationToken();
  azure::BlobPropertiesRequest head;
  head.container = client_->Container();
  head.blob = blob_;
  head.cancel = token;
  RetryExponential retry = client_->MakeRetry(
      "AZUploadFileHandler::PrepareCopies::download_attributes", 5, 10, 1000, 3.0f);
  auto properties = azure::RunWithRetry(retry, [&] { return wire->GetBlobProperties(head); });
  if (!properties.success || properties.result.etag.empty() ||
      properties.result.content_length <= 0)
    return 0;
  const std::string pinned = version_ != nullptr ? version_->Get() : std::string();
  if (!pinned.empty() && pinned != properties.result.etag) {
    if (!AZClientFileOps::SameBytesUnderTags(client_, uri(), pinned, properties.result.etag)) {
      LogPrintf(kLogError, "%s was replaced by another writer since its open", blob_.c_str());
      return 0;  // its reads are pinned too, and fail
    }
    // Only this process's metadata changes moved the tag: the bytes are the ones opened.
    version_->Set(properties.result.etag);
  }
  azure::GetBlockListRequest request;
  request.container = client_->Container();
  request.blob = blob_;
  request.cancel = token;
  RetryExponential list_retry = client_->MakeRetry(
      "AZUploadFileHandler::PrepareCopies::download_block_list", 5, 10, 1000, 3.0f);
  auto list = azure::RunWithRetry(list_retry, [&] { return wire->GetBlockList(request); });
  if (!list.success)
    return 0;
  const std::vector<azure::BlockInfo>& blocks = list.result.committed;
  // Whole blocks of one size, the last one no longer, adding up to the blob: a range of the
  // file then maps to blocks by division alone.
  uint64_t total = 0;
  size_t width = 0;
  std::set<std::string> ids;
  bool usable = !blocks.empty();
  const uint64_t size = usable ? static_cast<uint64_t>(std::max<int64_t>(blocks[0].size, 0)) : 0;
  for (size_t i = 0; usable && i < blocks.size(); ++i) {
    const uint64_t s = static_cast<uint64_t>(std::max<int64_t>(blocks[i].size, 0));
    std::string raw;
    usable = s > 0 && (i + 1 == blocks.size() ? s <= size : s == size) &&
             azure::Base64Decode(blocks[i].id, &raw) && !raw.empty() && raw.size() <= 64 &&
             (width == 0 || raw.size() == width) && ids.insert(blocks[i].id).second;
    width = raw.size();
    total += s;
  }
  usable = usable && total == static_cast<uint64_t>(properties.result.content_length) &&
           (blocks.size() == 1 || (size >= kSmallestBlock && size <= kLargestBlock));
  if (!usable) {
    LogPrintf(kLogDebug, "%s: its %zu committed blocks do not map to the file; sent whole",
              blob_.c_str(), blocks.size());
    return 0;
  }
  // A blob of one block: later parts take the size of the upload's own schedule.
  const uint64_t window =
      blocks.size() == 1 ? std::max<uint64_t>(size, std::min(kLargestBlock, first_part_size_))
                         : size;
  {
    std::lock_guard<std::mutex> lock(blocks_mutex_);
    base_blocks_ = blocks;
    base_block_size_ = window;
    base_size_ = total;
    base_etag_ = properties.result.etag;
    used_ids_ = std::move(ids);
    id_width_ = width;
    next_counter_ = 0;
  }
  UseFixedParts(window);
  LogPrintf(kLogDebug, "%s: rebuilt from %zu committed blocks of %llu bytes", blob_.c_str(),
            blocks.size(), static_cast<unsigned long long>(window));
  return window;
}

int AZUploadFileHandler::CopyStoredRange(uint64_t offset, uint64_t length, bool /*wait*/) {
  size_t first = 0;
  size_t last = 0;  // one past
  {
    std::lock_guard<std::mutex> lock(blocks_mutex_);
    const uint64_t s = base_block_size_;
    const uint64_t end = offset + length;
    if (s == 0 || length == 0 || offset % s != 0 || end > base_size_ ||
        (end % s != 0 && end != base_size_)) {
      errno = ENOTSUP;
      return -1;
    }
    first = static_cast<size_t>(offset / s);
    last = end == base_size_ ? base_blocks_.size() : static_cast<size_t>(end / s);
    // A blob of one block shorter than the window: only the whole block maps.
    if (last > base_blocks_.size() || first >= last ||
        (base_blocks_.size() == 1 && (offset != 0 || end != base_size_))) {
      errno = ENOTSUP;
      return -1;
    }
  }
  const std::string id = EnsureMultipart();
  if (id.empty() || id == kNullUpload) {
    errno = EIO;
    return -1;
  }
  SealPart();
  for (size_t i = first; i < last; ++i) {
    const int32_t number = ReservePartNumber();
    std::lock_guard<std::mutex> lock(blocks_mutex_);
    blocks_[number] = {base_blocks_[i].id, azure::BlockMode::kCommitted};
    kept_blocks_ = true;
  }
  GrowToAtLeast(offset + length);
  return 0;
}

std::string AZUploadFileHandler::NewBlockId(int32_t part_number) {
  std::lock_guard<std::mutex> lock(blocks_mutex_);
  if (used_ids_.empty())
    return AZBlockId(static_cast<uint64_t>(part_number));
  // Ids of one blob all have one width; a new block must not take a committed block's id.
  return AZNextFreeBlockId(used_ids_, id_width_, &next_counter_);
}

std::string AZUploadFileHandler::etag() const {
  std::lock_guard<std::mutex> lock(blocks_mutex_);
  return etag_;
}

std::optional<azure::BlobProperties> AZUploadFileHandler::StoredAnswer() const {
  azure::BlobProperties stored;
  {
    std::lock_guard<std::mutex> lock(blocks_mutex_);
    if (etag_.empty() || answer_time_ms_ < 0)
      return std::nullopt;
    stored.etag = etag_;
    stored.last_modified_ms = answer_time_ms_;
    stored.metadata = answer_metadata_;
  }
  stored.content_length = static_cast<int64_t>(Size());
  return stored;
}

azure::Metadata AZUploadFileHandler::CurrentMetadata(std::string* etag, bool* absent) const {
  if (etag != nullptr)
    etag->clear();
  if (absent != nullptr)
    *absent = false;
  if (only_if_absent_) {
    // A new name has no blob to read: it carries the attributes set on it since its create.
    azure::Metadata metadata = metadata_;
    if (pending_metadata_) {
      for (auto& [key, value] : pending_metadata_()) metadata[key] = std::move(value);
    }
    return metadata;
  }
  auto wire = client_->Wire();
  if (wire == nullptr) return metadata_;
  azure::BlobPropertiesRequest request;
  request.container = client_->Container();
  request.blob = blob_;
  request.cancel = errors_.GetCancellationToken();
  RetryExponential retry = client_->MakeRetry(
      "AZUploadFileHandler::CurrentMetadata::download_attributes", 5, 10, 1000, 3.0f);
  auto outcome = azure::RunWithRetry(retry, [&] { return wire->GetBlobProperties(request); });
  if (outcome.success) {
    if (etag != nullptr)
      *etag = outcome.result.etag;
    // New bytes: the tag of the old ones' store goes with them.
    azure::Metadata metadata = std::move(outcome.result.metadata);
    AZClientFileOps::StripStoredTag(metadata);
    metadata.erase(AZClientFileOps::kCreateTokenKey);
    return metadata;
  }
  if (outcome.http_status != 404) {
    LogPrintf(kLogWarning, "Metadata of %s not read again before its store: %s", blob_.c_str(),
              Text(outcome));
  } else if (absent != nullptr) {
    *absent = true;
  }
  return metadata_;
}

azure::Outcome<azure::PutBlobResult> AZUploadFileHandler::PutOverVersion(
    azure::AzureBlobClient& wire, azure::PutBlobRequest& put) {
  const std::string pinned = version_ != nullptr ? version_->Get() : std::string();
  std::string before;
  bool absent = false;
  put.metadata = CurrentMetadata(&before, &absent);
  // A store that builds on stored bytes is made over their version; one that does not (a file
  // written anew, a blob absent at the open) over the blob's version right before it, which
  // a late try of an earlier store does not meet any more either.
  const bool builds_on_stored = !pinned.empty();
  put.if_match = builds_on_stored ? pinned : before;
  put.if_none_match = !builds_on_stored && absent;
  const std::string token = AZClientFileOps::NewCreateToken();
  const bool conditional = !put.if_match.empty() || put.if_none_match;
  if (conditional) {
    put.metadata[AZClientFileOps::kCreateTokenKey] = token;
    std::lock_guard<std::mutex> lock(blocks_mutex_);
    store_tokens_.insert(token);
    if (version_ != nullptr)
      version_->AddStoreToken(token);
  }
  auto own_store = [&](const std::string& seen) {
    if (version_ != nullptr && version_->HasStoreToken(seen))
      return true;
    std::lock_guard<std::mutex> lock(blocks_mutex_);
    return store_tokens_.count(seen) != 0;
  };
  RetryExponential retry =
      client_->MakeRetry("AZUploadFileHandler::UploadChunk::upload_text", 64, 10, 1000, 3.0f);
  auto outcome = azure::RunWithRetry(retry, [&] { return wire.PutBlob(put); });
  // Each round follows a change of the blob that this file or process made, or, for a store
  // that does not build on the old bytes, any writer's: bounded all the same.
  for (int round = 0; conditional && round < 8 && !outcome.success && !cancelled() &&
                      (outcome.http_status == 412 || outcome.http_status == 409);
       ++round) {
    azure::BlobPropertiesRequest head;
    head.container = client_->Container();
    head.blob = blob_;
    head.cancel = put.cancel;
    RetryExponential look = client_->MakeRetry(
        "AZUploadFileHandler::StoredByThisUpload::download_attributes", 5, 10, 1000, 3.0f);
    auto now = azure::RunWithRetry(look, [&] { return wire.GetBlobProperties(head); });
    if (!now.success && now.http_status != 404) {
      LogPrintf(kLogWarning, "The upload of %s was refused and the blob could not be looked at: "
                "tried again later", blob_.c_str());
      return outcome;
    }
    const bool gone = !now.success;
    const auto carried = now.result.metadata.find(AZClientFileOps::kCreateTokenKey);
    const std::string seen =
        !gone && carried != now.result.metadata.end() ? carried->second : std::string();
    if (!seen.empty() && seen == token) {
      LogPrintf(kLogDebug, "The upload of %s: an earlier try whose answer was lost stored it",
                blob_.c_str());
      outcome.success = true;
      outcome.result.etag = now.result.etag;
      return outcome;
    }
    const bool ours = !seen.empty() && own_store(seen);
    const bool same_bytes =
        builds_on_stored && !gone &&
        AZClientFileOps::SameBytesUnderTags(client_, uri(), pinned, now.result.etag);
    if (builds_on_stored && !ours && !same_bytes) {
      LogPrintf(kLogError, "%s was replaced by another writer: not merged", blob_.c_str());
      RefuseReplay();
      return outcome;
    }
    // The blob is an earlier store of this file, or holds the bytes this store builds on under
    // a new tag, or this store replaces whatever is there: stored over what the blob is now.
    LogPrintf(kLogDebug, "The upload of %s met a changed blob (%s); stored over its tag now",
              blob_.c_str(),
              gone ? "gone" : ours ? "an earlier store of the file" : "metadata changed");
    put.if_match = gone ? std::string() : now.result.etag;
    put.if_none_match = gone;
    RetryExponential again =
        client_->MakeRetry("AZUploadFileHandler::UploadChunk::upload_text", 64, 10, 1000, 3.0f);
    outcome = azure::RunWithRetry(again, [&] { return wire.PutBlob(put); });
  }
  return outcome;
}

std::string AZUploadFileHandler::OpenUpload() {
  // Blocks need no session: the id only tells the parts that they belong to a block list.
  return client_->Wire() != nullptr ? "az-block-list" : kNullUpload;
}

void AZUploadFileHandler::RemovePart(int32_t part_number) {
  std::lock_guard<std::mutex> lock(blocks_mutex_);
  blocks_.erase(part_number);
}

void AZUploadFileHandler::UploadChunk(UploadPart* part) {
  if (cancelled()) {
    ReleasePart(part);
    return;
  }
  auto wire = client_->Wire();
  if (wire == nullptr) {
    LogPrintf(kLogError, "UploadChunk: Failed to Initialize Blob");
    Cancel(EACCES);
    ReleasePart(part);
    return;
  }
  const azure::CancellationToken token = errors_.GetCancellationToken();
  if (part->single_upload) {
    azure::PutBlobRequest put;
    put.container = client_->Container();
    put.blob = blob_;
    put.body = part->buffer;
    put.content_type = content_type_;
    put.cancel = token;
    azure::Outcome<azure::PutBlobResult> outcome;
    if (only_if_absent_) {
      put.metadata = CurrentMetadata();
      put.if_none_match = true;
      put.metadata[AZClientFileOps::kCreateTokenKey] = create_token_;
      RetryExponential retry = client_->MakeRetry(
          "AZUploadFileHandler::UploadChunk::upload_text", 64, 10, 1000, 3.0f);
      outcome = azure::RunWithRetry(retry, [&] { return wire->PutBlob(put); });
    } else {
      outcome = PutOverVersion(*wire, put);
    }
    if (!outcome.success && only_if_absent_ &&
        (outcome.http_status == 409 || outcome.http_status == 412) &&
        TakeRefusedStoreAsOwn("upload", &outcome.result.etag)) {
      outcome.success = true;
    }
    if (outcome.success) {
      std::lock_guard<std::mutex> lock(blocks_mutex_);
      etag_ = outcome.result.etag;
      // Only the store's own answer carries a time (a store taken as this file's after a
      // refusal has none): without it the upload's end asks the container.
      answer_time_ms_ = azure::ParseHttpDateMillis(outcome.result.last_modified);
      answer_metadata_ = put.metadata;
      RecordStoredVersion();
    } else if (!cancelled()) {
      LogPrintf(kLogWarning, "Failed to upload %s: %s", blob_.c_str(), Text(outcome));
      Cancel(EIO);
    }
    ReleasePart(part);
    return;
  }
  azure::AsyncBlockUploader* uploader = BlockUploader();
  if (uploader == nullptr) {
    LogPrintf(kLogError, "UploadChunk: Failed to Initialize Blob");
    Cancel(EACCES);
    ReleasePart(part);
    return;
  }
  const int32_t number = part->part_number;
  const std::string block_id = NewBlockId(number);
  if (block_id.empty()) {
    LogPrintf(kLogError, "Failed to find available eTag");
    Cancel(EIO);
    ReleasePart(part);
    return;
  }
  LogPrintf(kLogTrace, "Uploading block %d of %s [%llu:%llu]", number, blob_.c_str(),
            static_cast<unsigned long long>(part->offset),
            static_cast<unsigned long long>(part->offset + part->bytes_written()));
  // Shown in the volume's busy state until the block has ended, not only while this task runs.
  auto busy = std::make_shared<ScopedSlowOp>(uri().ToString() + CloudUriKey(uri()),
                                             kSlowOpUploading, part->length);
  // The part (and with it its bytes) lives until the continuation releases it, which is the
  // last use of this handler by the block: the close and the destructor wait for it.
  uploader->Submit(block_id, std::string_view(part->buffer),
                   [this, part, number, busy](const azure::BlockUploadResult& result) mutable {
                     if (result.outcome.success) {
                       std::lock_guard<std::mutex> lock(blocks_mutex_);
                       blocks_[number] = {result.block_id, azure::BlockMode::kUncommitted};
                     } else if (!cancelled()) {
                       // Logged by the sender with the block's id (its first failure only).
                       Cancel(EIO);
                     }
                     busy.reset();
                     ReleasePart(part);
                   });
}

int AZUploadFileHandler::FinalizeUpload() {
  if (!multipart()) return 0;  // the single upload stored the blob
  auto wire = client_->Wire();
  if (wire == nullptr) {
    errno = EACCES;
    return -1;
  }
  azure::PutBlockListRequest request;
  request.container = client_->Container();
  request.blob = blob_;
  request.metadata = CurrentMetadata();
  request.content_type = content_type_;
  request.cancel = errors_.GetCancellationToken();
  {
    std::lock_guard<std::mutex> lock(blocks_mutex_);
    for (const auto& [number, block] : blocks_) request.blocks.push_back(block);
    // Blocks kept from the stored blob belong to the version their list was read at.
    if (kept_blocks_)
      request.if_match = base_etag_;
  }
  if (only_if_absent_) {
    request.if_none_match = true;
    request.metadata[AZClientFileOps::kCreateTokenKey] = create_token_;
  }
  // A commit over the version its kept blocks were read at carries a token of its own: a try
  // whose commit was made but answered with a 500, or not whole, meets the changed ETag on
  // its next try (412), and the token tells that the blob is this commit's, not another
  // writer's.
  const std::string rebuild_token =
      !request.if_match.empty() && !only_if_absent_ ? AZClientFileOps::NewCreateToken()
                                                    : std::string();
  if (!rebuild_token.empty())
    request.metadata[AZClientFileOps::kCreateTokenKey] = rebuild_token;
  LogPrintf(kLogTrace, "Committing %zu blocks of %s", request.blocks.size(), blob_.c_str());
  RetryExponential retry = client_->MakeRetry("AZUploadFileHandler::FinalizeUpload::upload_block_list",
                                              64, 10, 1000, 3.0f);
  auto outcome = azure::RunWithRetry(retry, [&] { return wire->PutBlockList(request); });
  if (!outcome.success && only_if_absent_ &&
      (outcome.http_status == 409 || outcome.http_status == 412) &&
      TakeRefusedStoreAsOwn("commit", &outcome.result.etag)) {
    outcome.success = true;
  }
  bool replaced = false;
  if (!outcome.success && !rebuild_token.empty() && outcome.http_status == 412) {
    std::string now_etag;
    int own = StoredByThisUpload(rebuild_token, &outcome.result.etag, &now_etag);
    if (own == 0 && AZClientFileOps::SameBytesUnderTags(client_, uri(), base_etag_, now_etag)) {
      // Only this process's metadata writes (a mode, a time, a mark) moved the blob's tag since
      // its blocks were read: its bytes are still those the kept blocks come from, so the
      // commit is made again over the tag it has now.
      LogPrintf(kLogDebug, "The commit of %s: the blob's metadata changed since its blocks were "
                "read; committed over the new tag", blob_.c_str());
      request.if_match = now_etag;
      RetryExponential again = client_->MakeRetry(
          "AZUploadFileHandler::FinalizeUpload::upload_block_list", 64, 10, 1000, 3.0f);
      outcome = azure::RunWithRetry(again, [&] { return wire->PutBlockList(request); });
      if (!outcome.success && outcome.http_status == 412)
        own = StoredByThisUpload(rebuild_token, &outcome.result.etag);
      else if (!outcome.success)
        own = -2;  // failed otherwise: tried again by a replay, or reported by the close
    }
    if (!outcome.success && own > 0) {
      LogPrintf(kLogDebug, "The commit of %s: an earlier try whose answer was lost made it",
                blob_.c_str());
      outcome.success = true;
    } else if (!outcome.success) {
      replaced = own == 0;
      if (own == -1)
        LogPrintf(kLogWarning, "The commit of %s was refused and the blob could not be looked "
                  "at", blob_.c_str());
    }
  }
  if (!outcome.success) {
    // Another writer's blob ends every later try; any other failure is tried again by a replay
    // or reported by the writer's close: neither is the user's to act on yet.
    if (replaced) {
      LogPrintf(kLogError, "%s was replaced by another writer: not merged", blob_.c_str());
      RefuseReplay();
    }
    LogPrintf(kLogWarning, "FinalizeUpload: %s %s", blob_.c_str(), Text(outcome));
    errno = EIO;
    return -1;
  }
  std::lock_guard<std::mutex> lock(blocks_mutex_);
  etag_ = outcome.result.etag;
  answer_time_ms_ = azure::ParseHttpDateMillis(outcome.result.last_modified);
  answer_metadata_ = std::move(request.metadata);
  RecordStoredVersion();
  return 0;
}

void AZUploadFileHandler::RecordStoredVersion() {
  if (version_ != nullptr)
    version_->Set(etag_);
  NoteOwnVersion(client_->Container(), blob_, UnquotedTag(etag_));
}

int AZUploadFileHandler::CleanRemoteChunks() {
  // Uncommitted blocks are not part of the blob; the service discards them.
  std::lock_guard<std::mutex> lock(blocks_mutex_);
  blocks_.clear();
  return 0;
}

}  // namespace tovi
