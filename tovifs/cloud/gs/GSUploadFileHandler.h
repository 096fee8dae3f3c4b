// The uploads of Google Cloud Storage objects, over the shared part-wise upload:
//  - GSFlatUploadFileHandler: one resumable upload session fed part after part, in file order
//    (one part in flight); the part that ends the file completes the object. A last chunk
//    (or a small file's one upload) whose every try failed without an answer that tells
//    counts as stored when the object holds exactly the held bytes, as a compose does below.
//  - GSParallelUploadFileHandler (GS_SPEEDUP): the parts go up at once as temporary objects
//    under a "tmp_tovi_upload_<random>/" folder beside the file, composed into the object at
//    close (intermediates under "tmp_tovi_upload_inter_<random>/"); the temporaries are
//    deleted afterwards, also when the upload fails. The compose is tried again like every
//    request; one whose answer was lost (cut, unreadable, a 500 after the service composed)
//    counts as made when the object holds exactly the held bytes (its MD5, or the CRC-32C a
//    composite object carries), so that a later try refused as existing is not given up.
// A file that never fills its first part is stored with one upload at close.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "cloudapi/gcs/GcsClient.h"
#include "tovifs/cloud/CloudUploadFileHandler.h"
#include "tovifs/cloud/gs/GSClient.h"
#include "tovifs/cloud/gs/GSClientOps.h"
#include "tovifs/files/CloudWriteFile.h"

namespace tovi {

// The generation of the object a write file's merges build on: the one whose size the file
// took at its open, or -1 (any) once an upload of the file has stored a newer one. It also
// keeps the generation the file's next store builds on (the one opened, then the one each
// store made) and the digests of the bytes the file's stores carried, so that a store refused
// on its condition can tell an object one of them made (its answer lost) from another
// writer's. Thread-safe.
class GSStoredGeneration {
 public:
  explicit GSStoredGeneration(int64_t generation = -1)
      : generation_(generation), base_(generation) {}
  int64_t Get() const { return generation_.load(); }
  // The generation opened: the one reads are pinned to and stores build on.
  void Set(int64_t generation) {
    generation_.store(generation);
    base_.store(generation);
  }
  // Reads follow this file's own stores unpinned; stores keep building on the last one.
  void Unpin() { generation_.store(-1); }
  // The generation the next store of the file builds on (-1: none; it writes the file anew).
  int64_t Base() const { return base_.load(); }
  void SetStored(int64_t generation) { base_.store(generation); }
  void AddStoredDigest(const std::string& md5) {
    std::lock_guard<std::mutex> lock(mutex_);
    digests_.insert(md5);
  }
  bool HasStoredDigest(const std::string& md5) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return digests_.count(md5) != 0;
  }
  // The object the last store made, as the service's answer to it described it: the end of
  // the upload records it without asking the service again. Taken once.
  void SetStoredObject(const gcs::ObjectMetadata& stored) {
    gcs::ObjectMetadata kept;
    kept.name = stored.name;
    kept.generation = stored.generation;
    kept.size = stored.size;
    kept.etag = stored.etag;
    kept.updated_ms = stored.updated_ms;
    std::lock_guard<std::mutex> lock(mutex_);
    stored_object_ = std::move(kept);
  }
  std::optional<gcs::ObjectMetadata> TakeStoredObject() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<gcs::ObjectMetadata> taken = std::move(stored_object_);
    stored_object_.reset();
    return taken;
  }

 private:
  std::atomic<int64_t> generation_;
  std::atomic<int64_t> base_;
  mutable std::mutex mutex_;  // guards digests_ and stored_object_
  std::set<std::string> digests_;
  std::optional<gcs::ObjectMetadata> stored_object_;
};

class GSFlatUploadFileHandler : public CloudUploadFileHandler {
 public:
  GSFlatUploadFileHandler(std::shared_ptr<GSClient> client, CLOUDURI uri, uint64_t part_size);
  ~GSFlatUploadFileHandler() override;

  std::string OpenUpload() override;
  void UploadChunk(UploadPart* part) override;
  int FinalizeUpload() override;
  int CleanRemoteChunks() override;
  uint64_t MaxObjectSize() const override;
  void ResetForReplay() override;
  // One resumable session takes the bytes in order.
  bool SendsPartsInOrder() const override { return true; }
  // The "etag" of the object resource the store answered with, as object metadata gives it.
  std::string StoredVersionTag() const override;
  // Stores the object only where the bucket holds none of its name (before Start). A session
  // refused so, at its opening once the file is closed or at its last chunk, is stored when
  // the object holds exactly the file's bytes (a try whose answers were lost stored them).
  void SetOnlyIfAbsent(bool only_if_absent) { only_if_absent_ = only_if_absent; }
  // With SetOnlyIfAbsent: the attributes of the name still waiting to be written (its POSIX
  // metadata pairs), asked when the object is stored, which carries them in its resource (a
  // file of one part then goes up through a resumable session too). Before Start.
  void SetPendingMetadata(std::function<std::map<std::string, std::string>()> pending) {
    pending_metadata_ = std::move(pending);
  }
  // The version of the write file this upload stores (before Start): a store that is no first
  // store of a new name is then made over the generation it builds on (ifGenerationMatch: the
  // one the file opened or last stored, or, for bytes that do not build on the stored ones,
  // the object's generation right before the store, 0 where there is none), so that a late
  // try of an earlier store, which the client gave up on and which reaches the service only
  // after a later store, is refused instead of bringing the older bytes back. A refusal (of
  // the last chunk, or of a session at its opening once the file is closed) is looked into:
  // the object holds exactly this store's bytes (a try whose answer was lost stored them:
  // success), or those of an earlier store of the file, or the store does not build on the old
  // bytes: then it is stored over the object's generation now (a session already sent fails,
  // and its replay opens one over it). Otherwise another writer replaced the object: the
  // upload fails with EIO for good (no replay; the bytes stay held). A store all of whose
  // tries failed, one perhaps done by the service (no answer, a cut one, a 5xx), is looked
  // into alike: an object of exactly its bytes is its own.
  void SetFileVersion(std::shared_ptr<GSStoredGeneration> version) {
    version_ = std::move(version);
  }

 private:
  // The metadata the first store of a new name carries (empty without such a store).
  std::map<std::string, std::string> CarriedMetadata() const;
  // The resumable session of this upload's object, carrying `metadata`.
  gcs::ResumableUploadRequest SessionRequest(std::map<std::string, std::string> metadata) const;
  // One store of `body` through a session whose resource carries `metadata`: true, or false
  // (with `*taken` when another writer stored the name meanwhile).
  bool StoreWithMetadata(std::string_view body, const std::map<std::string, std::string>& metadata,
                         gcs::ObjectMetadata* out, bool* taken);
  // After a session's last chunk was refused as existing: 1 when the object holds exactly the
  // file's held bytes (an earlier try stored them; its resource goes to `*out`), 0 when it is
  // another writer's, -1 when that cannot be told yet.
  int HeldBytesAreStored(gcs::ObjectMetadata* out);
  // After every try of the session's last chunk failed, one of them perhaps done by the
  // service (no answer, a cut or unreadable one, a 5xx), whose `last` status is not a refusal
  // (under session_mutex_): whether the object holds exactly the file's held bytes, which such
  // a try then stored (session_ is then done, with the object's resource). A look that fails
  // decides nothing (false: the upload fails, and a later try stores or looks again).
  bool LastChunkStoredAnyway(const gcs::Status& last);
  // After the session's last chunk, or its opening, was refused on its condition (under
  // session_mutex_):
  // 1 when the object is this upload's own (session_.metadata then its resource), 0 when
  // another writer's, -1 when not decided (or to be stored over by a replay: store_over_).
  int RefusedSessionIsOwn();

  std::shared_ptr<GSClient> client_;
  std::string name_;
  bool only_if_absent_ = false;  // set before Start, read-only afterwards, as the source
  std::function<std::map<std::string, std::string>()> pending_metadata_;
  std::shared_ptr<GSStoredGeneration> version_;  // set before Start; null: no condition
  bool session_builds_on_stored_ = false;  // of the session open (under session_mutex_)
  bool session_over_version_ = false;      // it carries a condition on the version (same)
  // The generation a replayed session goes over, where a refusal decided to store over the
  // object as it then was (under session_mutex_).
  std::optional<int64_t> store_over_;
  // guards session_ (one part in flight, but close reads it too) and stored_etag_
  mutable std::mutex session_mutex_;
  gcs::ResumableSession session_;
  std::string stored_etag_;  // of a single upload
};

class GSParallelUploadFileHandler : public CloudUploadFileHandler {
 public:
  GSParallelUploadFileHandler(std::shared_ptr<GSClient> client, CLOUDURI uri, uint64_t part_size);
  ~GSParallelUploadFileHandler() override;

  std::string OpenUpload() override;
  void UploadChunk(UploadPart* part) override;
  int FinalizeUpload() override;
  int CleanRemoteChunks() override;
  uint64_t MaxObjectSize() const override;
  void ResetForReplay() override;
  // The "etag" of the object resource the upload or compose answered with.
  std::string StoredVersionTag() const override;
  // Stores the object only where the bucket holds none of its name (before Start).
  void SetOnlyIfAbsent(bool only_if_absent) { only_if_absent_ = only_if_absent; }
  // As GSFlatUploadFileHandler::SetFileVersion, for a file that fits one upload (a compose
  // carries no condition on the version).
  void SetFileVersion(std::shared_ptr<GSStoredGeneration> version) {
    version_ = std::move(version);
  }

 private:
  std::shared_ptr<GSClient> client_;
  std::string name_;
  bool only_if_absent_ = false;  // set before Start, read-only afterwards
  std::shared_ptr<GSStoredGeneration> version_;  // set before Start; null: no condition
  std::string folder_;  // the key's directory ("" at the top)
  mutable std::mutex parts_mutex_;  // guards parts_ and stored_etag_
  std::map<int32_t, gcs::ComposeSourceObject> parts_;
  std::string stored_etag_;
};

// A started upload of `uri` of the given kind, its parts sized by the bucket's options; null
// when it cannot start. `only_if_absent`: the first store of a name this mount created, made
// only where the bucket holds no object of it (ifGenerationMatch=0), so that an object another
// client stored meanwhile is never overwritten (the upload fails instead); a resumable one
// carries the attributes `pending_metadata` gives. With `version` (the write file's) a later
// store is made over the generation it builds on (GSFlatUploadFileHandler::SetFileVersion).
std::shared_ptr<CloudUploadFileHandler> CreateGSUpload(
    const std::shared_ptr<GSClient>& client, const CLOUDURI& uri, bool parallel,
    bool only_if_absent = false,
    std::function<std::map<std::string, std::string>()> pending_metadata = nullptr,
    std::shared_ptr<GSStoredGeneration> version = nullptr);

// Ranged reads of the stored object of `uri`; of generation `pinned` when it names one (a
// replaced object then fails the read, so that a merge never lays its writes over bytes of
// another version than the size it took).
CloudWriteFile::ObjectReader GSObjectReader(const std::shared_ptr<GSClient>& client,
                                            const CLOUDURI& uri,
                                            std::shared_ptr<GSStoredGeneration> pinned = nullptr);

// Rewrites of `uri` kept in the bucket (a delta size limit of 0): objects beside it, named
// after it with a suffix, in a form listings hide, each stored by one plain upload.
DeltaObjectOps GSDeltaObject(const std::shared_ptr<GSClient>& client, const CLOUDURI& uri);

}  // namespace tovi
