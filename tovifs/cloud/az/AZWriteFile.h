// Opening Azure blobs for writing: the block-list upload of a blob with the part schedule of
// its container, and the cloud write file over it (ranged reads of the stored blob serve its
// merges and read-back). The upload keeps the blob's user metadata and content type.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "tovifs/cloud/az/AZClient.h"
#include "tovifs/cloud/az/AZUploadFileHandler.h"
#include "tovifs/files/CloudWriteFile.h"

namespace tovi {

// A started upload of `uri`; null when it cannot start, or when the blob's metadata cannot be
// read (a rewrite must not drop it). `only_if_absent`: the first store of a name this mount
// created, made only where no blob of the name exists (AZUploadFileHandler::SetOnlyIfAbsent,
// with `create_token`, the token of every upload of one file).
std::shared_ptr<AZUploadFileHandler> CreateAZUpload(
    const std::shared_ptr<AZClient>& client, const CLOUDURI& uri, bool only_if_absent = false,
    std::function<azure::Metadata()> pending_metadata = nullptr,
    const std::string& create_token = std::string());

// Ranged reads of the stored blob of `uri`.
CloudWriteFile::ObjectReader AZObjectReader(const std::shared_ptr<AZClient>& client,
                                            const CLOUDURI& uri);

// The write file of a blob; `closed` runs after every close of it that made no upload, and
// `upload_end` when an upload of it has ended (result 0: stored, -1: failed for good; the file
// system refreshes its record of the blob in both), with the blob as the store's answer
// described it (AZUploadFileHandler::StoredAnswer; null after a failure or when the answer did
// not say, and the container is then asked); `on_length` is told the file's length after
// every change of it, `time_order` of every write, `on_close` of the start of its close
// (CloudWriteFile::Options). A close returns
// before its upload has ended unless it blocks (O_DSYNC, TOVI_UPLOAD_BLOCKING_CLOSE, the
// block-in-close size, or a merge): then a 0 from it means stored; a failure behind a close is
// reported to the next open, stat or close of the path.
// Once the name is removed while the file is open, `closed` and `upload_end` run no more: the
// end of the dropped upload and the close leave the removal's record alone (the blob is still
// in the container until the queued delete has run, and a refresh would record the name again).
class AZWriteFile : public CloudWriteFile {
 public:
  // Null with errno EIO when the last background upload of `path` failed. With
  // `only_if_absent` (a name this mount created, O_CREAT kept in `flags`) the uploads until
  // the first one stored are made only where no blob of the name exists, and carry the
  // attributes `pending_metadata` gives. With `gone_fails` an open that keeps the blob's bytes
  // (no O_TRUNC, not a new name) and finds no blob fails with ENOENT (another client removed
  // it); without it the open goes on from `existing_size` (a name this process is writing,
  // whose first upload has not stored the blob yet).
  static std::unique_ptr<AZWriteFile> Open(const std::shared_ptr<AZClient>& client,
                                           const CLOUDURI& uri, const std::string& path, int flags,
                                           uint64_t existing_size, std::function<void()> closed,
                                           std::function<void(uint64_t)> on_length = nullptr,
                                           std::function<void(int, const azure::BlobProperties*)>
                                               upload_end = nullptr,
                                           std::shared_ptr<WriteTimeOrder> time_order = nullptr,
                                           bool only_if_absent = false,
                                           std::function<azure::Metadata()> pending_metadata =
                                               nullptr,
                                           std::function<void()> on_close = nullptr,
                                           bool gone_fails = false);
  AZWriteFile(std::string path, int flags, UploadFactory factory, Options options,
              std::function<void()> closed,
              std::shared_ptr<std::atomic<bool>> uploaded = nullptr,
              std::shared_ptr<std::atomic<bool>> removed = nullptr);
  int close() override;

 protected:
  void StoredBeforeRename() override;

 private:
  std::function<void()> closed_;
  std::shared_ptr<std::atomic<bool>> uploaded_;  // an upload was made (it tells its end)
  std::shared_ptr<std::atomic<bool>> removed_;   // the name was removed while open
};

}  // namespace tovi
