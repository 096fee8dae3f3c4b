// The Azure form of the part-wise upload: a file that never fills its first part is stored
// with one Put Blob at close; otherwise every part becomes a block (Put Block, ids the base64
// of an 8-byte little-endian counter) and close commits them in file order with Put Block
// List. Both carry the blob's user metadata and content type, read from the blob before the
// upload starts, so the POSIX attributes kept in metadata survive every rewrite; the metadata
// is read again right before the store, so that what was set on the blob while the file was
// written (extended attributes, POSIX attributes) is kept too.
//
// Blocks go out asynchronously: UploadChunk queues the block on the upload pool's "xfer_pool"
// and returns, so that the part pool's thread is free again at once; the block's continuation
// records it and releases the part, which keeps the upload's in-flight count (and so its bound,
// and the close's wait for every block) on the block until it has ended. A block that fails
// after its retries cancels the others and fails the upload, as a failed part does.
//
// A failed or cancelled upload leaves the stored blob as it was: its blocks stay uncommitted
// (the service drops them) and nothing is committed.
//
// A rebuild of a stored blob (a merge of rewrites, an append to an existing blob) starts from
// the blob's committed block list (PrepareCopies): when every block but the last has one size,
// the ranges the rebuild leaves unchanged are committed again by their block ids and only the
// rewritten blocks are sent. The commit then carries the ETag the list was read at
// (If-Match), so that a blob another writer stored meanwhile is never mixed with this one: the
// commit fails and the blob keeps the other writer's content. Such a commit also carries a
// token of its own in the metadata: when the service made it but its answer was lost (a 500,
// a cut or unreadable answer), the next try meets the new ETag, and the token tells the blob is
// this commit's, which then counts as stored. A list that cannot be mapped so
// (a blob put in one piece, blocks of differing sizes) makes the rebuild send every byte.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cloudapi/azure/AsyncBlockUploader.h"
#include "cloudapi/azure/AzureBlobTypes.h"
#include "cloudapi/azure/CancellationToken.h"
#include "tovifs/cloud/CloudUploadFileHandler.h"
#include "tovifs/cloud/az/AZClient.h"

namespace tovi {

// The shared stop flag of one try of an upload (named apart from the readers' AZErrorHandler
// of tovifs/read, a different class): setting it cancels the token every request
// of the try carries, so one failure ends the others. Reset starts the next try with a flag
// of its own (still linked to the parent): a try's requests hold the token they were given.
// Thread-safe.
class AZUploadStop {
 public:
  AZUploadStop() : source_(std::make_shared<azure::CancellationSource>()) {}
  // A handler that is also set when `parent` is cancelled (the client manager's stop).
  explicit AZUploadStop(const azure::CancellationToken& parent)
      : parent_(parent), source_(std::make_shared<azure::CancellationSource>(parent)) {}
  void SetError() { Source()->Cancel(); }
  bool IsSet() const { return Source()->IsCancelled(); }
  azure::CancellationToken GetCancellationToken() const { return Source()->Token(); }
  // A fresh flag for the next try; set at once when the parent is cancelled.
  void Reset() {
    auto fresh = std::make_shared<azure::CancellationSource>(parent_);
    std::lock_guard<std::mutex> lock(mutex_);
    source_ = std::move(fresh);
  }

 private:
  std::shared_ptr<azure::CancellationSource> Source() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return source_;
  }
  const azure::CancellationToken parent_;
  mutable std::mutex mutex_;  // guards source_
  std::shared_ptr<azure::CancellationSource> source_;
};

// The version of the blob a write file works on (see StoredVersion).
using AZStoredVersion = StoredVersion;

// The text of block number `n`: base64 of its 8-byte little-endian form.
std::string AZBlockId(uint64_t n);

// The next id of `width` bytes (a little-endian counter, from `*counter` on, which moves past
// it) that `used` does not hold; it is added to `used`. Empty when every id of that width is
// taken (a width below 8 bytes has few of them).
std::string AZNextFreeBlockId(std::set<std::string>& used, size_t width, uint64_t* counter);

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
  // Reads the blob's committed block list: the block size, or 0 when the list cannot serve.
  uint64_t PrepareCopies() override;
  // Takes the committed blocks that make up [offset, offset + length) as the next parts, by
  // their ids (nothing is sent); -1 when the range is not made of whole committed blocks.
  int CopyStoredRange(uint64_t offset, uint64_t length, bool wait) override;
  // Also cancels the requests of the upload that are running.
  void Cancel(int error) override;
  // Forgets the blocks of the failed try, and its stop flag: the next try's requests carry a
  // token of their own, which the failed try's cancellation does not reach.
  void ResetForReplay() override;
  // A block put again under its part's number replaces it in the list committed.
  bool CanReplaceParts() const override { return true; }

  // The blob's ETag after a successful close.
  std::string etag() const;
  // After a successful close: the blob the last store made, as the service's answer to that
  // store (Put Blob, Put Block List) described it, its ETag and time, with the upload's own
  // size and the metadata the store sent (the blob's whole map under that ETag). None when the
  // answer did not carry both: a store found made by an earlier try whose answer was lost has
  // only the tag a look gave it. The end of the upload records the blob from this without
  // asking the container again.
  std::optional<azure::BlobProperties> StoredAnswer() const;
  // The ETag header of the Put Blob or Put Block List answer, as Get Blob Properties gives it.
  std::string StoredVersionTag() const override { return etag(); }
  // The version a rebuild must start from (PrepareCopies maps no other), told the new ETag
  // when this upload stores the blob. Before the first write.
  void SetStoredVersion(std::shared_ptr<AZStoredVersion> version) {
    version_ = std::move(version);
  }
  // The first store of a name this mount created: Put Blob and Put Block List are sent only
  // where no blob of the name exists ("If-None-Match: *"), so that a blob another client
  // stored meanwhile is never overwritten (the upload fails for good instead, its bytes kept
  // for the recovery file). Each store carries `token` (a new one when empty) in its
  // metadata: the stores of one file share it, so that a blob an earlier upload of the file
  // stored without its answer arriving is told apart from another writer's. Before Start.
  void SetOnlyIfAbsent(bool only_if_absent, const std::string& token = std::string());
  // With SetOnlyIfAbsent: the attributes of the name still waiting to be written (its POSIX
  // metadata pairs), asked at each store, which carries them. Before Start.
  void SetPendingMetadata(std::function<azure::Metadata()> pending) {
    pending_metadata_ = std::move(pending);
  }

 private:
  // After a store made on a condition was refused (an earlier try, of this upload or of an
  // earlier one of the file, may have stored the blob without the answer arriving: the blob is
  // always looked at): 1 when the blob is that store's, by the `token` it carries (its ETag
  // then goes to `etag`), 0 when it is not (its ETag then goes to `other_etag` when given), -1
  // when the blob could not be looked at.
  int StoredByThisUpload(const std::string& token, std::string* etag,
                         std::string* other_etag = nullptr) const;
  // The same refusal decided and logged for the `action` ("upload", "commit"): true when the
  // blob is the file's own store (its ETag in `etag`); otherwise the failure is logged, and
  // only a blob of another writer also refuses every later try (a look that failed decides
  // nothing: the later tries look again).
  bool TakeRefusedStoreAsOwn(const char* action, std::string* etag);
  // The blob's user metadata now; the one read at the start where it cannot be read. With
  // `etag` given, the blob's ETag then goes there ("" when it could not be read), and
  // `absent` tells whether the service said there is no such blob.
  azure::Metadata CurrentMetadata(std::string* etag = nullptr, bool* absent = nullptr) const;
  // The Put Blob of a single-part store that is no first store of a new name. It is made over
  // the version the store builds on (If-Match: the version the write file read, or the one the
  // blob has right before the store), so that a late try of an earlier store, which the client
  // gave up on and which reaches the service only after a later store, is refused instead of
  // bringing the older bytes back. A refusal is looked into: the blob holds this store's token
  // (a try whose answer was lost made it), or one of an earlier store of the file, or only this
  // process's metadata changes moved its tag, or the store does not build on the old bytes:
  // then it is stored over the blob's tag now. Otherwise another writer replaced the blob:
  // the store fails for good, its bytes kept by the writer's failure path.
  azure::Outcome<azure::PutBlobResult> PutOverVersion(azure::AzureBlobClient& wire,
                                                     azure::PutBlobRequest& put);
  // The id of a new block of part `part_number`: AZBlockId of the number, or, once a committed
  // list is in use, the next counter of the committed ids' width that no committed block has.
  std::string NewBlockId(int32_t part_number);
  // The block sender of this try of the upload, made on first need; null without a wire client.
  azure::AsyncBlockUploader* BlockUploader();
  // A store of this upload made the blob's version etag_: the write file's next store builds on
  // it, and a delete this process queued of the name still removes it (OwnVersions).
  void RecordStoredVersion();

  std::shared_ptr<AZClient> client_;
  std::string blob_;
  bool only_if_absent_ = false;  // set before Start, read-only afterwards, as the token
  std::string create_token_;
  std::function<azure::Metadata()> pending_metadata_;  // likewise
  azure::Metadata metadata_;
  std::string content_type_;
  uint64_t max_object_size_;
  const uint64_t first_part_size_;
  AZUploadStop errors_;
  mutable std::mutex blocks_mutex_;  // guards everything below
  std::map<int32_t, azure::BlockListItem> blocks_;  // part number -> block, uploaded or kept
  std::string etag_;
  // The time (ms) of the store's answer that gave etag_; -1 when no answer gave one.
  int64_t answer_time_ms_ = -1;
  // The metadata that store sent, which the blob holds under etag_.
  azure::Metadata answer_metadata_;
  // The committed list of the stored blob (PrepareCopies): its blocks, their size (all but the
  // last), the blob's ETag then, and the ids in use with their width.
  std::vector<azure::BlockInfo> base_blocks_;
  uint64_t base_block_size_ = 0;
  uint64_t base_size_ = 0;
  std::string base_etag_;
  std::set<std::string> used_ids_;
  size_t id_width_ = 8;
  uint64_t next_counter_ = 0;
  bool kept_blocks_ = false;  // a committed block is among blocks_: the commit is pinned
  std::set<std::string> store_tokens_;  // of this upload's whole-blob stores
  std::shared_ptr<AZStoredVersion> version_;  // null: none known
  // Last, so that it goes first: its destructor waits for the ends of the block continuations,
  // which use the members above. Order: uploader_mutex_ before the uploader's own lock.
  std::mutex uploader_mutex_;  // guards uploader_
  std::unique_ptr<azure::AsyncBlockUploader> uploader_;
};

}  // namespace tovi
