// The Azure form of the part-wise upload: a file that never fills its first part is stored
// with one Put Blob at close; otherwise every part becomes a block (Put Block, ids the base64
// of an 8-byte little-endian counter) and close commits them in file order with Put Block
// List. Both carry the blob's user metadata and content type, read from the blob before the
// upload starts, so the POSIX attributes kept in metadata survive every rewrite; the metadata
// is read again right before the store, so that what was set on the blob while the file was
// written (extended attributes, POSIX attributes) is kept too.
//
// A failed or cancelled upload leaves the stored blob as it was: its blocks stay uncommitted
// (the service drops them) and nothing is committed.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cloudapi/azure/AzureBlobTypes.h"
#include "cloudapi/azure/CancellationToken.h"
#include "tovifs/cloud/CloudUploadFileHandler.h"
#include "tovifs/cloud/az/AZClient.h"

namespace tovi {

// The shared stop flag of one transfer: setting it cancels the token every request of the
// transfer carries, so one failure ends the others. Thread-safe; the flag never goes back.
class AZErrorHandler {
 public:
  AZErrorHandler() = default;
  // A handler that is also set when `parent` is cancelled (the client manager's stop).
  explicit AZErrorHandler(const azure::CancellationToken& parent) : source_(parent) {}
  void SetError() { source_.Cancel(); }
  bool IsSet() const { return source_.IsCancelled(); }
  azure::CancellationToken GetCancellationToken() const { return source_.Token(); }

 private:
  azure::CancellationSource source_;
};

// The text of block number `n`: base64 of its 8-byte little-endian form.
std::string AZBlockId(uint64_t n);

class AZUploadFileHandler : public CloudUploadFileHandler {
 public:
  AZUploadFileHandler(std::shared_ptr<AZClient> client, CLOUDURI uri, uint64_t part_size,
                      azure::Metadata metadata, std::string content_type,
                      uint64_t max_object_size);
  ~AZUploadFileHandler() override;

  std::string OpenUpload() override;
  void UploadChunk(UploadPart* part) override;
  int FinalizeUpload() override;
  int CleanRemoteChunks() override;
  void RemovePart(int32_t part_number) override;
  uint64_t MaxObjectSize() const override { return max_object_size_; }
  // Also cancels the requests of the upload that are running.
  void Cancel(int error) override;
  // Forgets the blocks of the failed try. Its stop flag stays set (it never goes back), so a
  // replay of a cancelled Azure upload fails at once: Azure closes wait for their upload and
  // report its failure instead.
  void ResetForReplay() override;

  // The blob's ETag after a successful close.
  std::string etag() const;

 private:
  // The blob's user metadata now; the one read at the start where it cannot be read.
  azure::Metadata CurrentMetadata() const;

  std::shared_ptr<AZClient> client_;
  std::string blob_;
  azure::Metadata metadata_;
  std::string content_type_;
  uint64_t max_object_size_;
  AZErrorHandler errors_;
  mutable std::mutex blocks_mutex_;  // guards blocks_ and etag_
  std::map<int32_t, std::string> blocks_;  // part number -> block id, uploaded
  std::string etag_;
};

}  // namespace tovi
