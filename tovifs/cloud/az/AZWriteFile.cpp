#include "tovifs/cloud/az/AZWriteFile.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "tovifs/cloud/CloudFSSupport.h"
#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/cloud/az/AZClientFileOps.h"
#include "tovifs/cloud/NotifyingUpload.h"
#include "tovifs/files/UploadLimits.h"
#include "tovifs/foundation/CloudOptions.h"
#include "tovifs/files/WriteCache.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

std::shared_ptr<AZUploadFileHandler> CreateAZUpload(
    const std::shared_ptr<AZClient>& client, const CLOUDURI& uri, bool only_if_absent,
    std::function<azure::Metadata()> pending_metadata, const std::string& create_token) {
  azure::BlobProperties existing;
  if (only_if_absent) {
    // A name this mount created has no blob to read the metadata of.
  } else if (!AZClientFileOps::GetProperties(client, uri, &existing)) {
    if (errno != ENOENT) {
      // No upload starts: whoever asked for it reports the failure, or tries again.
      LogPrintf(kLogWarning, "Cannot read the metadata of %s before rewriting it",
                AZBlobName(uri).c_str());
      return nullptr;
    }
    existing = azure::BlobProperties{};
  }
  const Credentials credentials = client->GetCredentials();
  const uint64_t cache = WriteCache::Instance()->pool().settings().cache_size;
  const PartSizeOptions options = PartSizeOptionsOf(credentials);
  const ChunkSizePolicy policy(options, PartSizeLimitsFor(UploadBackEnd::kAzure), cache);
  auto upload = std::make_shared<AZUploadFileHandler>(
      client, uri, policy.min_part_size(), existing.metadata, existing.content_type,
      MaxObjectSizeFor(UploadBackEnd::kAzure, options, cache));
  upload->SetPartSchedule(policy, cache);
  upload->SetOnlyIfAbsent(only_if_absent, create_token);
  if (only_if_absent)
    upload->SetPendingMetadata(std::move(pending_metadata));
  if (upload->Start() != 0) return nullptr;
  return upload;
}

CloudWriteFile::ObjectReader AZObjectReader(const std::shared_ptr<AZClient>& client,
                                            const CLOUDURI& uri) {
  return [client, uri](uint64_t offset, char* buffer, size_t size) -> int64_t {
    return AZClientFileOps::ReadRange(client, uri, offset, buffer, size);
  };
}

namespace {

// Rewrites kept in the container: a blob beside `uri`, named after it with a suffix.
DeltaObjectOps AZDeltaObject(const std::shared_ptr<AZClient>& client, const CLOUDURI& uri) {
  // Hidden from listings: no user sees it while it is kept, nor after a crash left it.
  auto beside = [uri](const std::string& suffix) { return DeltaObjectOf(uri, suffix); };
  DeltaObjectOps ops;
  ops.upload = [client, beside](const std::string& suffix) -> std::shared_ptr<UploadHandle> {
    return CreateAZUpload(client, beside(suffix));
  };
  ops.read = [client, beside](const std::string& suffix, uint64_t offset, char* buffer,
                              size_t size) {
    return AZClientFileOps::ReadRange(client, beside(suffix), offset, buffer, size);
  };
  ops.remove = [client, beside](const std::string& suffix) {
    if (AZClientFileOps::Rm(client, beside(suffix), 0) != 0)
      LogPrintf(kLogWarning, "Delta blob %s not removed", AZBlobName(beside(suffix)).c_str());
  };
  return ops;
}

}  // namespace

std::unique_ptr<AZWriteFile> AZWriteFile::Open(
    const std::shared_ptr<AZClient>& client, const CLOUDURI& uri, const std::string& path,
    int flags, uint64_t existing_size, std::function<void()> closed,
    std::function<void(uint64_t)> on_length,
    std::function<void(int, const azure::BlobProperties*)> upload_end,
    std::shared_ptr<WriteTimeOrder> time_order, bool only_if_absent,
    std::function<azure::Metadata()> pending_metadata, std::function<void()> on_close,
    bool gone_fails) {
  if (TakePendingFailure(path) != 0) return nullptr;
  Options options;
  // Close returns before the upload has ended unless the caller asked for synchronized
  // writes, the process is set to block, or the file is large enough to block.
  options.blocking_close = (flags & O_DSYNC) == O_DSYNC ||
                           WriteCache::Instance()->pool().settings().blocking_close;
  const int64_t block_size = GetBlockInCloseSize();
  options.block_in_close_size = block_size > 0 ? static_cast<uint64_t>(block_size) : 0;
  options.existing_size = existing_size;
  options.new_object = (flags & O_CREAT) != 0;  // the opener keeps O_CREAT for a new name only
  options.max_object_size =
      MaxObjectSizeFor(UploadBackEnd::kAzure, PartSizeOptionsOf(client->GetCredentials()),
                       WriteCache::Instance()->pool().settings().cache_size);
  // The blob's version at the open: the reads of a rebuild and its kept blocks must be of it.
  auto version = std::make_shared<AZStoredVersion>();
  if ((flags & O_TRUNC) == 0 && !options.new_object) {
    // Asked even when the record says the blob is empty: a record left behind by a refresh
    // that failed (the create's, of size 0, after the first upload stored the bytes) would
    // otherwise make the rewrite a new blob of the written bytes alone.
    azure::BlobProperties stored;
    if (!AZClientFileOps::GetProperties(client, uri, &stored)) {
      if (gone_fails && errno == ENOENT) {
        return nullptr;
      }
      if (existing_size == 0 && errno != ENOENT) {
        const int saved = errno;
        LogPrintf(kLogError, "Cannot read the size of %s before rewriting it: %s",
                  AZBlobName(uri).c_str(), std::strerror(saved));
        errno = saved;
        return nullptr;
      }
    } else {
      version->Set(stored.etag);
      // The size a merge builds on is that of the version its reads are pinned to (the
      // record's may be older: another mount's append since then would otherwise have the
      // merge lay this file's writes over the middle of that one's).
      if (stored.content_length >= 0)
        options.existing_size = static_cast<uint64_t>(stored.content_length);
    }
  }
  options.read_object = [client, uri, version](uint64_t offset, char* buffer,
                                               size_t size) -> int64_t {
    const std::string opened = version->Get();
    int64_t got = AZClientFileOps::ReadRange(client, uri, offset, buffer, size, opened);
    if (got < 0 && errno == ESTALE && !opened.empty()) {
      // This process's own change of the blob's metadata (the write's time kept after the
      // last upload, which may land after this open read the tag; a chmod) moved the tag over
      // the same bytes: the reads follow it. (They failed, and a merge of an append reopened
      // right after its close lost the file's stored bytes: "the stored object gave -1".)
      azure::BlobProperties now;
      if (AZClientFileOps::GetProperties(client, uri, &now) &&
          AZClientFileOps::SameBytesUnderTags(client, uri, opened, now.etag)) {
        version->Set(now.etag);
        got = AZClientFileOps::ReadRange(client, uri, offset, buffer, size, now.etag);
      } else {
        errno = ESTALE;
      }
    }
    return got;
  };
  options.delta_object = AZDeltaObject(client, uri);
  // The caller holds the size stat answers at the record's: when the blob turned out to be of
  // another size, the hold takes the one this file builds on (a rewrite in place changes no
  // length, so nothing else would tell it, and stat answered the record's 0 of the create
  // while the upload of the rewrite was on its way).
  if (on_length && (flags & O_TRUNC) == 0 && options.existing_size != existing_size)
    on_length(options.existing_size);
  options.on_length = std::move(on_length);
  options.on_close = std::move(on_close);
  options.time_order = std::move(time_order);
  if ((flags & O_TRUNC) != 0) {
    options.store_when_empty = true;
    options.existing_size = 0;
  }
  auto uploaded = std::make_shared<std::atomic<bool>>(false);
  // Set before the removal drops the upload, whose end then runs on the removing thread.
  auto removed = std::make_shared<std::atomic<bool>>(false);
  options.on_removed = [removed] { removed->store(true); };
  // Until an upload has stored the new name, none overwrites a blob another client stored.
  auto first_store = std::make_shared<std::atomic<bool>>(only_if_absent && (flags & O_CREAT) != 0);
  // One token for every upload of the file: a later upload refused as existing finds the
  // blob an earlier one stored when that one's answer was lost.
  const std::string create_token = AZClientFileOps::NewCreateToken();
  auto ended = [upload_end, removed, first_store](int result, const azure::BlobProperties* stored) {
    if (result == 0)
      first_store->store(false);
    if (upload_end && !removed->load())
      upload_end(result, stored);
  };
  return std::make_unique<AZWriteFile>(
      path, flags,
      [client, uri, version, ended, uploaded, first_store, pending_metadata,
       create_token]() -> std::shared_ptr<UploadHandle> {
        std::shared_ptr<AZUploadFileHandler> upload =
            CreateAZUpload(client, uri, first_store->load(), pending_metadata, create_token);
        if (upload == nullptr)
          return nullptr;
        upload->SetStoredVersion(version);
        uploaded->store(true);
        // The observer runs only inside calls of the NotifyingUpload, which holds the upload.
        AZUploadFileHandler* answered = upload.get();
        NotifyingUpload::Observer told = [ended, answered](int result, uint64_t) {
          const std::optional<azure::BlobProperties> stored =
              result == 0 ? answered->StoredAnswer() : std::nullopt;
          ended(result, stored.has_value() ? &*stored : nullptr);
        };
        return std::make_shared<NotifyingUpload>(std::move(upload), std::move(told));
      },
      std::move(options), std::move(closed), uploaded, removed);
}

AZWriteFile::AZWriteFile(std::string path, int flags, UploadFactory factory, Options options,
                         std::function<void()> closed,
                         std::shared_ptr<std::atomic<bool>> uploaded,
                         std::shared_ptr<std::atomic<bool>> removed)
    : CloudWriteFile(std::move(path), flags, std::move(factory), std::move(options)),
      closed_(std::move(closed)),
      uploaded_(uploaded != nullptr ? std::move(uploaded)
                                    : std::make_shared<std::atomic<bool>>(false)),
      removed_(removed != nullptr ? std::move(removed)
                                  : std::make_shared<std::atomic<bool>>(false)) {}

int AZWriteFile::close() {
  const int rc = CloudWriteFile::close();
  const int saved = errno;
  // After a rename the successor under the new name refreshes its own record; an upload
  // refreshes it when it ends.
  if (closed_ && !HasSuccessor() && !uploaded_->load() && !removed_->load())
    closed_();
  closed_ = nullptr;
  errno = saved;
  return rc;
}

void AZWriteFile::StoredBeforeRename() {
  if (closed_ && !uploaded_->load() && !removed_->load())
    closed_();
}

}  // namespace tovi
