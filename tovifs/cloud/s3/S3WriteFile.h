// Opening S3 objects for writing: the S3 upload of an object with the part schedule of its
// bucket, and the cloud write file over it (ranged reads of the object serve its merges and
// read-back).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tovifs/cloud/s3/S3Client.h"
#include "tovifs/cloud/s3/S3UploadFileHandler.h"
#include "tovifs/files/CloudWriteFile.h"

namespace tovi {

// A started upload of `uri`, its parts sized by the client's part options (VARKO hosts with
// their own schedule), a single PutObject carrying the POSIX metadata `metadata` gives; null
// when it cannot start. With `only_if_absent` the object is stored only where the bucket holds
// none of the name (S3UploadFileHandler::SetOnlyIfAbsent). With `version` (the write file's)
// the store is made over the version it builds on (S3UploadFileHandler::SetFileVersion), or,
// with `name_was_free`, only where the name is still free (SetNameWasFree).
std::shared_ptr<S3UploadFileHandler> CreateS3Upload(
    const std::shared_ptr<S3Client>& client, const CLOUDURI& uri,
    S3UploadFileHandler::MetadataSource metadata = {}, bool only_if_absent = false,
    std::shared_ptr<S3StoredVersion> version = nullptr, bool name_was_free = false);

// Ranged reads of the stored object of `uri`.
CloudWriteFile::ObjectReader S3ObjectReader(const std::shared_ptr<S3Client>& client,
                                            const CLOUDURI& uri);

// Rewrites of `uri` kept in the bucket (a delta size limit of 0): objects beside it, named
// after it with a suffix.
DeltaObjectOps S3DeltaObject(const std::shared_ptr<S3Client>& client, const CLOUDURI& uri);

// Told the end of every upload of a write file, on the thread that completes it (the closing
// thread, or "gen_pool" for a background close): `result` 0 with the stored size and the
// object's ETag, or -1 with errno when the object kept its previous content.
using S3UploadObserver =
    std::function<void(int result, uint64_t size, const std::string& etag)>;
// What the opener of a write file learns while the file lives, and the version it opened.
struct S3WriteHooks {
  S3UploadObserver upload_end;                // the end of each upload
  std::function<void(uint64_t)> length;       // CloudWriteFile::Options::on_length
  std::function<void()> closed;               // CloudWriteFile::Options::on_close
  std::shared_ptr<WriteTimeOrder> time_order;  // CloudWriteFile::Options::time_order
  // The ETag of the object whose bytes the file keeps (empty: not known). Merges read and
  // copy only that version, and then the version each upload of the file stored: an object
  // replaced meanwhile by another writer fails the merge (EIO) instead of mixing the two.
  std::string stored_etag;
  // The POSIX metadata a single PutObject of the file carries (S3UploadFileHandler).
  S3UploadFileHandler::MetadataSource metadata;
  // A new name whose first store must not overwrite an object another client stored since
  // this mount looked: until an upload of the file has stored it, each upload is made only
  // where the bucket holds no object of the name.
  bool only_if_absent = false;
  // The bucket held no object of the name when the file was opened (a new name, not one whose
  // queued delete the create withdrew): until an upload has stored it, each upload is made
  // only where the name is still free (S3UploadFileHandler::SetNameWasFree).
  bool name_was_free = false;
};

// The write file of `uri` opened as `path` with the open `flags`. `existing_size` is the
// object's size when it exists and is opened without O_TRUNC (its bytes are kept). Its close
// waits for the upload with `blocking_close`, with O_DSYNC (or O_SYNC) in `flags`, with
// TOVI_UPLOAD_BLOCKING_CLOSE, and for a file at or above the block-in-close size of the cloud
// options; otherwise the upload ends in the background. Null with errno EIO when the last
// background upload of `path` failed.
std::unique_ptr<CloudWriteFile> OpenS3WriteFile(const std::shared_ptr<S3Client>& client,
                                                const CLOUDURI& uri, const std::string& path,
                                                int flags, uint64_t existing_size,
                                                bool blocking_close,
                                                S3WriteHooks hooks = {});

}  // namespace tovi
