// The S3 form of the part-wise upload: a file that never fills its first part is stored with
// one PutObject at close; otherwise a multipart upload takes the parts (UploadPart, or
// UploadPartCopy for ranges of the stored object) and close completes it. A part whose answer
// was lost is sent again under its number (the service keeps the last one). The upload is
// completed only when its recorded parts hold exactly the file's bytes, and the completed
// object's size is checked against the file's; a mismatch fails the close. A completion
// answered NoSuchUpload, or without an ETag, counts only when the object now has the expected
// size and a multipart ETag; a failed or abandoned upload is aborted. An upload that makes a
// new name may be stored only where the bucket holds no object of it (SetOnlyIfAbsent).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "cloudapi/s3/S3Types.h"
#include "tovifs/cloud/CloudUploadFileHandler.h"
#include "tovifs/cloud/s3/S3Client.h"

namespace tovi {

// The version of the object a write file works on (see StoredVersion).
using S3StoredVersion = StoredVersion;

class S3UploadFileHandler : public CloudUploadFileHandler {
 public:
  // `part_size` 0: 5 MiB (the smallest part S3 takes).
  S3UploadFileHandler(std::shared_ptr<S3Client> client, CLOUDURI uri, uint64_t part_size = 0,
                      s3api::Metadata metadata = {});
  ~S3UploadFileHandler() override;

  // Where a single PutObject takes the POSIX metadata of its object (buckets that keep the
  // attributes in object metadata): `pending` gives the pairs of the attribute change waiting
  // for the object and that change's time (-1: none), read when the PutObject is built;
  // `written` is told that time once the PutObject carrying the pairs has succeeded, so no
  // later copy of the object onto itself is needed for it. Set before Start.
  struct MetadataSource {
    std::function<s3api::Metadata(int64_t* record_time)> pending;
    std::function<void(int64_t record_time)> written;
  };
  void SetMetadataSource(MetadataSource source) { metadata_source_ = std::move(source); }

  // Stores the object only where the bucket holds none of its name ("If-None-Match: *" on the
  // PutObject, or on the completion of a multipart upload where the service honours it there):
  // an object another client stored meanwhile is never overwritten. Such a refusal fails the
  // upload with EIO for good (no replay; the bytes stay held for the recovery file) unless the
  // object is this upload's own (an earlier try whose answer was lost stored it: the object
  // carries this upload's token). Set before Start.
  void SetOnlyIfAbsent(bool only_if_absent);

  // The version of the write file this upload stores (after SetOnlyIfAbsent, before Start).
  // A store that is no first store of a new name is then made over the version it builds on
  // where the service takes the condition ("If-Match" on the PutObject, and on the completion
  // where the service honours it there): the version the file read, or, for bytes that do not
  // build on the stored ones, the object's version right before the store ("If-None-Match: *"
  // where there is none). A late try of an earlier store, which the client gave up on and
  // which reaches the service only after a later store, is so refused instead of bringing the
  // older bytes back. A refusal is looked into: the object holds this upload's token (a try
  // whose answer was lost stored it: success), or the token of an earlier store of the file
  // (its first store of a new name among them: that token is kept with the version too),
  // or the store does not build on the old bytes: then it is stored over the object's version
  // now. Otherwise another writer replaced the object: the upload fails with EIO for good (no
  // replay; the bytes stay held for the recovery file).
  void SetFileVersion(std::shared_ptr<S3StoredVersion> version);
  // For SetFileVersion's stores: the bucket held no object of the name when this mount opened
  // the file and no upload of it has stored one since. Its store is then made only where the
  // name is still free ("If-None-Match: *" where the service honours it) instead of over the
  // version a look right before it finds; a refusal is looked into as any other (an earlier
  // try's own object is taken, another writer's is stored over). Set before Start.
  void SetNameWasFree(bool free) { name_was_free_ = free; }

  std::string OpenUpload() override;
  void UploadChunk(UploadPart* part) override;
  int FinalizeUpload() override;
  int CleanRemoteChunks() override;
  void RemovePart(int32_t part_number) override;
  uint64_t MaxObjectSize() const override;
  void ResetForReplay() override;
  // A part number sent again replaces the part (its last ETag is the one completed).
  bool CanReplaceParts() const override { return true; }

  // Copies bytes [offset, offset + length) of `source` into the upload as part `part_number`
  // (UploadPartCopy; ReservePartNumber gives the number), opening the multipart upload when
  // none is open, and grows the file to the range's end. A copy whose answer was lost or
  // failed with a retryable error is sent again. Returns 200 only when the range was copied
  // and its part recorded, else the service's error status (0: no whole answer; 403: no
  // client; 400: an empty range or no upload; 412: `source_etag` given and the source is no
  // longer that version). A failed copy does not cancel the upload: the caller decides.
  virtual int RemoteCopyPart(const CLOUDURI& source, uint64_t offset, uint64_t length,
                             int32_t part_number, const std::string& source_etag = {});
  // Copies of the stored object (the rebuild of a merge): parts of the smallest part size,
  // ranges copied from this upload's own object, only from its version `stored_etag` when one
  // was set (a replaced object fails the copy, and so the rebuild).
  uint64_t PrepareCopies() override;
  int CopyStoredRange(uint64_t offset, uint64_t length, bool wait) override;
  void SetStoredVersion(const std::string& stored_etag);
  // Records an uploaded part of `size` bytes (a part number sent again replaces the record).
  // `checksum`: the part's CRC-32C (base64) as the completion lists it; empty: none.
  void AddPart(int32_t part_number, const std::string& etag, uint64_t size,
               const std::string& checksum = std::string());
  // The object's ETag after a successful close.
  std::string etag() const;
  // The ETag of the PutObject or CompleteMultipartUpload answer (normalised, as listings and
  // HeadObject give it and the metadata cache keeps it).
  std::string StoredVersionTag() const override { return etag(); }

 private:
  // Whether the object completed as version `etag` has the file's size (true when the look
  // cannot be made or another writer replaced it meanwhile: the parts were counted before).
  bool CompletedSizeMatches(s3api::S3ApiClient& wire, const std::string& etag);
  s3api::Outcome<s3api::HeadObjectResult> HeadStored(s3api::S3ApiClient& wire, const char* what);
  // After a conditional store was refused (409 or 412): whether the object now stored is this
  // upload's own (its token; `*etag` its ETag). Logs the refusal at ERROR when it is not.
  bool RefusedStoreIsOwn(s3api::S3ApiClient& wire, std::string* etag);
  // What a store made over a version (SetFileVersion) does after the service refused its
  // condition (409, 412, or 404 for an object gone), by a look at the object now.
  struct AfterRefusal {
    enum Kind { kOwn, kStoreOver, kReplaced, kUnknown } kind = kUnknown;
    std::string etag;   // kOwn: the object's; kStoreOver: the version to store over
    bool gone = false;  // kStoreOver: there is no object to store over
  };
  AfterRefusal LookAfterRefusal(s3api::S3ApiClient& wire, bool builds_on_stored);
  // `etag` in the form the store's If-Match takes on this bucket (`completion`: of a multipart
  // upload's completion, else of a PutObject).
  std::string ConditionTag(const std::string& etag, bool completion) const;
  // The condition of a store made over a version (`completion`: of a multipart upload's
  // completion, else of a PutObject): `*if_match` the version it builds on (or the object's
  // right before it), or `*if_none_match` where there is no object; `*absent_honoured` tells
  // whether the service honours the latter on that store. False, with the request's condition
  // left as it is, when the store goes without one (a first store of a new name, no version
  // known, or the service ignores the condition).
  bool VersionCondition(s3api::S3ApiClient& wire, bool completion, bool* builds_on_stored,
                        std::string* if_match, bool* if_none_match, bool* absent_honoured);

  std::shared_ptr<S3Client> client_;
  std::string key_;
  s3api::Metadata metadata_;
  MetadataSource metadata_source_;  // set before Start, read-only afterwards
  uint64_t part_size_;
  bool only_if_absent_ = false;  // set before Start, read-only afterwards
  bool name_was_free_ = false;   // set before Start, read-only afterwards
  std::string create_token_;     // the token of a store made only where the name is free
  std::shared_ptr<S3StoredVersion> version_;  // set before Start; null: stores carry no version
  std::string store_token_;  // the token of this upload's stores made over a version
  struct RecordedPart {
    std::string etag;
    uint64_t size = 0;
    std::string checksum;
  };
  // The open multipart upload was created with CRC-32C checksums: its parts carry theirs.
  std::atomic<bool> checksummed_upload_{false};
  mutable std::mutex parts_mutex_;  // guards completed_parts_, etag_ and stored_etag_
  std::map<int32_t, RecordedPart> completed_parts_;
  std::string etag_;
  std::string stored_etag_;
};

}  // namespace tovi
