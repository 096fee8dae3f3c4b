// Single-blob requests of an Azure container: blobs with content (empty ones too, optionally
// only when absent), directory markers, deletes, properties, ranged reads, and the removal of
// a directory's hidden attribute entries. Every request but the existence test runs under
// RetryExponential ("AZClientFileOps::<operation>::<call>"); bit 0x40 of the flags (or the
// persistent switch) makes 64 attempts of it.
//
// Stateless and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloudapi/azure/AzureBlobTypes.h"
#include "tovifs/cloud/az/AZClient.h"

namespace tovi {

class AZClientFileOps {
 public:
  using Client = std::shared_ptr<AZClient>;

  // Writes the blob with `content`, `metadata` and `content_type` (empty: the service's
  // default). With `if_absent` only when no blob of that name exists ("If-None-Match: *"):
  // an existing one gives EEXIST. 0, or -1 with errno (EEXIST, EACCES without a client,
  // ENOENT without the container, EIO).
  static int CreateFile(Client client, const CLOUDURI& uri, const std::string& content,
                        bool persistent, bool if_absent, const azure::Metadata& metadata = {},
                        const std::string& content_type = std::string());
  static int CreateEmptyFile(Client client, const CLOUDURI& uri, bool persistent,
                             bool if_absent) {
    return CreateFile(std::move(client), uri, std::string(), persistent, if_absent);
  }
  // The marker blob of the directory `uri` (its key followed by "/").
  static int Mkdir(Client client, const CLOUDURI& uri, bool persistent);
  // Deletes the blob (with its snapshots). 0 also when it was absent; -1 with errno when the
  // last try failed.
  static int Rm(Client client, const CLOUDURI& uri, uint32_t flags);
  // Deletes the blob only while it is under `etag` (If-Match): 0 also when it was absent,
  // kAZOtherVersion when it is under another tag, else as Rm.
  static constexpr int kAZOtherVersion = 412;
  static int RmIfMatch(Client client, const CLOUDURI& uri, const std::string& etag, uint32_t flags);
  // Deletes the directory's marker blob; as Rm.
  static int RmDir(Client client, const CLOUDURI& uri, uint32_t flags);
  static bool FileExists(Client client, const CLOUDURI& uri) {
    return client != nullptr && client->FileExists(uri);
  }
  // The blob's properties and user metadata. False with errno (ENOENT when absent).
  static bool GetProperties(Client client, const CLOUDURI& uri, azure::BlobProperties* out);
  // The same within `bound`, its tries included: an answered, retryable failure is tried
  // again while time is left, a request that gets no answer (refused, timed out) is not; then
  // `answered` is false, as it is when retryable failures (5xx, throttling) used up the bound.
  // False with errno (ENOENT when absent, ETIMEDOUT without an answer).
  static bool GetPropertiesWithin(Client client, const CLOUDURI& uri,
                                  std::chrono::milliseconds bound, azure::BlobProperties* out,
                                  bool* answered);
  // Sets the user metadata keys of `pairs` on the blob (Set Blob Metadata after a read of its
  // current map): other keys stay, the content and its properties are not touched. 0, or -1
  // with errno (ENOENT when the blob is absent).
  static int SetMetadata(Client client, const CLOUDURI& uri,
                         const std::vector<std::pair<std::string, std::string>>& pairs,
                         bool persistent);
  // Changes the blob's user metadata map as `change` says (0, or an errno that ends the change
  // with nothing written), written only over the version read ("If-Match"): when the blob
  // changed in between, its map is read and changed again (at most 10 times, then EBUSY). The
  // first round takes the blob as NoteStoredBlob last told of it, if it did, instead of reading
  // it. The blob's new ETag goes to `etag`. A try whose answer was lost may have been applied:
  // when a later try is refused as stale and the blob holds exactly the map that try wrote, the
  // change is taken as made (its tag as this process's move). 0, or -1 with errno (ENOENT when
  // the blob is absent).
  using MetadataChange = std::function<int(azure::Metadata&)>;
  static int ChangeMetadata(Client client, const CLOUDURI& uri, const MetadataChange& change,
                            bool persistent, std::string* etag = nullptr);
  // Tells the next metadata change of the blob (one only) that a store of this process made it
  // with ETag `etag` and the user metadata `metadata` (all of it, as the store sent it): that
  // change is written over this ETag without reading the blob first, and reads it as before
  // when the blob changed since (the service refuses the write). An empty `etag` tells nothing.
  // Thread-safe.
  static void NoteStoredBlob(Client client, const CLOUDURI& uri, const std::string& etag,
                             const azure::Metadata& metadata);
  // Whether the blob went from tag `from` to tag `to` by changes of its metadata alone (each
  // written over the tag before it): then both hold the same bytes. Changes this process made
  // are known here; for those of another process (another mount of the container) the blob is
  // asked: its tag must be `to`, and the store of its bytes that ChangeMetadata keeps in its
  // metadata must be `from`, or the store whose bytes `from` was seen holding (a tag a metadata
  // change made carries that store's mark) by a look of this process (GetProperties) or by its
  // own change. The last covers a change of this process whose record is missing too.
  static bool SameBytesUnderTags(Client client, const CLOUDURI& uri, const std::string& from,
                                 const std::string& to);
  // The metadata name under which ChangeMetadata keeps the tag the blob's bytes were stored
  // under. A store of new bytes must not carry it over (StripStoredTag on the metadata it
  // writes), or a reader of the old bytes would take the new ones for them.
  static constexpr const char* kStoredTagKey = "tovistoredtag";
  static void StripStoredTag(azure::Metadata& metadata) { metadata.erase(kStoredTagKey); }
  // The metadata name of the token a store made only if absent carries, so that a later try
  // refused as existing can tell its own earlier store (whose answer was lost) from another
  // writer's blob; and a new token (sixteen random hexadecimal digits).
  static constexpr const char* kCreateTokenKey = "qbcreate";
  static std::string NewCreateToken();
  // Up to `size` bytes at `offset` (with `if_match`, only of that version: ESTALE when it
  // changed). The count, short only at the end, or -1 with errno.
  static int64_t ReadRange(Client client, const CLOUDURI& uri, uint64_t offset, char* buffer,
                           size_t size, const std::string& if_match = std::string());
  // Removes every blob below the hidden attribute directory of `directory`. With
  // `left_entries` given, an entry of its "S" sub-directory stops the removal there and sets
  // the flag. 0, or -1 when the listing or a delete failed.
  static int RmStatsDirEntries(Client client, const CLOUDURI& directory, bool* left_entries);
};

}  // namespace tovi
