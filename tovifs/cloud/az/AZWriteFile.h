// Opening Azure blobs for writing: the block-list upload of a blob with the part schedule of
// its container, and the cloud write file over it (ranged reads of the stored blob serve its
// merges and read-back). The upload keeps the blob's user metadata and content type.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tovifs/cloud/az/AZClient.h"
#include "tovifs/cloud/az/AZUploadFileHandler.h"
#include "tovifs/files/CloudWriteFile.h"

namespace tovi {

// A started upload of `uri`; null when it cannot start, or when the blob's metadata cannot be
// read (a rewrite must not drop it).
std::shared_ptr<AZUploadFileHandler> CreateAZUpload(const std::shared_ptr<AZClient>& client,
                                                    const CLOUDURI& uri);

// Ranged reads of the stored blob of `uri`.
CloudWriteFile::ObjectReader AZObjectReader(const std::shared_ptr<AZClient>& client,
                                            const CLOUDURI& uri);

// The write file of a blob; `closed` runs after every close of it (the file system refreshes
// its record of the blob there), `on_length` is told the file's length after every change of
// it (CloudWriteFile::Options). Closes wait for the upload, so a 0 from close means stored.
class AZWriteFile : public CloudWriteFile {
 public:
  // Null with errno EIO when the last background upload of `path` failed.
  static std::unique_ptr<AZWriteFile> Open(const std::shared_ptr<AZClient>& client,
                                           const CLOUDURI& uri, const std::string& path,
                                           int flags, uint64_t existing_size,
                                           std::function<void()> closed,
                                           std::function<void(uint64_t)> on_length = nullptr);
  AZWriteFile(std::string path, int flags, UploadFactory factory, Options options,
              std::function<void()> closed);
  int close() override;

 protected:
  void StoredBeforeRename() override;

 private:
  std::function<void()> closed_;
};

}  // namespace tovi
