#include "tovifs/cloud/az/AZUploadFileHandler.h"

#include <cerrno>

#include "cloudapi/azure/AzureSharedKey.h"
#include "tovifs/cloud/az/AZClientListing.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

const char* Text(const azure::OutcomeBase& o) {
  return !o.error_message.empty() ? o.error_message.c_str() : o.error_code.c_str();
}

}  // namespace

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
      errors_(client_->StopToken()) {}

AZUploadFileHandler::~AZUploadFileHandler() { AbandonUpload(); }

void AZUploadFileHandler::Cancel(int error) {
  errors_.SetError();
  CloudUploadFileHandler::Cancel(error);
}

void AZUploadFileHandler::ResetForReplay() {
  std::lock_guard<std::mutex> lock(blocks_mutex_);
  blocks_.clear();
  etag_.clear();
}

std::string AZUploadFileHandler::etag() const {
  std::lock_guard<std::mutex> lock(blocks_mutex_);
  return etag_;
}

azure::Metadata AZUploadFileHandler::CurrentMetadata() const {
  auto wire = client_->Wire();
  if (wire == nullptr) return metadata_;
  azure::BlobPropertiesRequest request;
  request.container = client_->Container();
  request.blob = blob_;
  request.cancel = errors_.GetCancellationToken();
  RetryExponential retry = client_->MakeRetry(
      "AZUploadFileHandler::CurrentMetadata::download_attributes", 5, 10, 1000, 3.0f);
  auto outcome = azure::RunWithRetry(retry, [&] { return wire->GetBlobProperties(request); });
  if (outcome.success) return outcome.result.metadata;
  if (outcome.http_status != 404) {
    LogPrintf(kLogWarning, "Metadata of %s not read again before its store: %s", blob_.c_str(),
              Text(outcome));
  }
  return metadata_;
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
    put.metadata = CurrentMetadata();
    put.content_type = content_type_;
    put.cancel = token;
    RetryExponential retry = client_->MakeRetry("AZUploadFileHandler::UploadChunk::upload_text",
                                                64, 10, 1000, 3.0f);
    auto outcome = azure::RunWithRetry(retry, [&] { return wire->PutBlob(put); });
    if (outcome.success) {
      std::lock_guard<std::mutex> lock(blocks_mutex_);
      etag_ = outcome.result.etag;
    } else if (!cancelled()) {
      LogPrintf(kLogError, "Failed to upload %s: %s", blob_.c_str(), Text(outcome));
      Cancel(EIO);
    }
    ReleasePart(part);
    return;
  }
  azure::PutBlockRequest request;
  request.container = client_->Container();
  request.blob = blob_;
  request.block_id = AZBlockId(static_cast<uint64_t>(part->part_number));
  request.body = part->buffer;
  request.send_md5 = true;
  request.cancel = token;
  LogPrintf(kLogTrace, "Uploading block %d of %s [%llu:%llu]", part->part_number, blob_.c_str(),
            static_cast<unsigned long long>(part->offset),
            static_cast<unsigned long long>(part->offset + part->bytes_written()));
  auto outcome = azure::RunWithLinearRetry(azure::kBlockUploadRetry, token,
                                           [&] { return wire->PutBlock(request); });
  if (outcome.success) {
    std::lock_guard<std::mutex> lock(blocks_mutex_);
    blocks_[part->part_number] = request.block_id;
  } else if (!cancelled()) {
    LogPrintf(kLogError, "Failed to upload block %d of %s: %s", part->part_number, blob_.c_str(),
              Text(outcome));
    Cancel(EIO);
  }
  ReleasePart(part);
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
    for (const auto& [number, id] : blocks_) {
      request.blocks.push_back({id, azure::BlockMode::kUncommitted});
    }
  }
  LogPrintf(kLogTrace, "Committing %zu blocks of %s", request.blocks.size(), blob_.c_str());
  RetryExponential retry = client_->MakeRetry("AZUploadFileHandler::FinalizeUpload::upload_block_list",
                                              64, 10, 1000, 3.0f);
  auto outcome = azure::RunWithRetry(retry, [&] { return wire->PutBlockList(request); });
  if (!outcome.success) {
    LogPrintf(kLogError, "Failed to commit the blocks of %s: %s", blob_.c_str(), Text(outcome));
    errno = EIO;
    return -1;
  }
  std::lock_guard<std::mutex> lock(blocks_mutex_);
  etag_ = outcome.result.etag;
  return 0;
}

int AZUploadFileHandler::CleanRemoteChunks() {
  // Uncommitted blocks are not part of the blob; the service discards them.
  std::lock_guard<std::mutex> lock(blocks_mutex_);
  blocks_.clear();
  return 0;
}

}  // namespace tovi
