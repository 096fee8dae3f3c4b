// The single-object requests and the listings of the Google Cloud Storage back end: empty
// objects, directory markers, deletes, existence tests, server-side copies, metadata copies
// and metadata-key updates, directory listings for the metadata cache and the removal of a
// directory's attribute entries. Every retried request runs under its own RetryExponential
// named "GSOps::<operation>::<call>".
//
// Stateless and thread-safe: each call builds its own retry policy and request options.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloudapi/gcs/GcsClient.h"
#include "tovifs/cloud/gs/GSClient.h"
#include "tovifs/metadata/CloudListing.h"

namespace tovi {

// Results of the deletes.
enum GSRemoveResult : int {
  kGSRemoved = 0,
  kGSEmptyName = 1,
  kGSNotFound = 11,
  kGSPersistentNotFound = 14,
  kGSOtherGeneration = 412,  // the name holds another generation than the one asked for
  kGSRemoveFailed = -1,
};

// Bit of the flags word of deletes and copies: the record needs create synchronisation; the
// operation makes 64 nominal attempts and a delete retries "not found".
inline constexpr int kGSPersistentFlag = 0x40;
// Bit of the flags word of deletes: background work (the delete queue), which makes 64 nominal
// attempts so that it outlasts an outage of the service; "not found" ends it as done.
inline constexpr int kGSBackgroundFlag = 0x80;

// The folder names of the temporaries of a composed upload begin with this; listings of a
// directory leave such folders out.
inline constexpr const char kGSTemporaryUploadPrefix[] = "tmp_tovi_upload";

// Listing flags of GSClientOps::List.
inline constexpr int kGSListRecursive = 0x2;
inline constexpr int kGSListLight = 0x100;

// The errno of a failed request: ENOENT (not found), EACCES (refused), EEXIST (a precondition
// of a create), else EIO.
int GSErrno(const gcs::Status& status, bool create = false);

class GSClientOps {
 public:
  // An empty object at the location's key. `exclusive`: only when no object of that name
  // exists (ifGenerationMatch=0); an existing one fails with EEXIST. 0, or -1 with errno.
  static int CreateEmptyFile(const std::shared_ptr<GSClient>& client, const CLOUDURI& uri,
                             bool persistent, bool exclusive = false);
  // The directory's marker object. 0, or -1 with errno.
  static int Mkdir(const std::shared_ptr<GSClient>& client, const CLOUDURI& uri, bool persistent);
  // Deletes the object (GSRemoveResult).
  static int Rm(const std::shared_ptr<GSClient>& client, const CLOUDURI& uri, int flags);
  // Deletes the object only while it is at `generation` (ifGenerationMatch): kGSOtherGeneration
  // when the name holds another one; otherwise as Rm.
  static int RmGeneration(const std::shared_ptr<GSClient>& client, const CLOUDURI& uri,
                          int64_t generation, int flags);
  // Deletes the directory's marker (GSRemoveResult).
  static int RmDir(const std::shared_ptr<GSClient>& client, const CLOUDURI& uri, int flags);
  // Whether the directory marker (ObjectExists) or the object (FileExists) can be read.
  static bool ObjectExists(const std::shared_ptr<GSClient>& client, const CLOUDURI& uri);
  static bool FileExists(const std::shared_ptr<GSClient>& client, const CLOUDURI& uri);
  // The object's metadata (full projection); the status on failure.
  static gcs::Outcome<gcs::ObjectMetadata> GetMetadata(const std::shared_ptr<GSClient>& client,
                                                       const CLOUDURI& uri);
  // The same within `bound`, its tries included: an answered, retryable failure is tried
  // again while time is left, a request that gets no answer (refused, timed out) is not. The
  // outcome then has no HTTP status.
  static gcs::Outcome<gcs::ObjectMetadata> GetMetadataWithin(
      const std::shared_ptr<GSClient>& client, const CLOUDURI& uri,
      std::chrono::milliseconds bound);
  // Server-side copy of the object: the destination gets `metadata`'s writable fields (the
  // source's own when none is given). 0, or -1 with errno.
  static int RemoteCopy(const std::shared_ptr<GSClient>& client, const CLOUDURI& source,
                        const CLOUDURI& destination,
                        const std::optional<gcs::ObjectMetadata>& metadata, int flags);
  // Copies the writable metadata of one object to another (a PATCH with ifMetagenerationMatch).
  // True when done or when the source cannot be read; false with errno EINVAL for unusable
  // locations, EIO when the update failed.
  static bool CloneMetadata(const std::string& source_path, const std::string& destination_path,
                            int flags);
  // Sets (value) and removes (no value) custom metadata keys of the object, leaving every
  // other field (its ACL among them) alone: PATCH with ifMetagenerationMatch of the version
  // read first, read again when another writer came in between. 0, or -1 with errno.
  static int PatchMetadataKeys(const std::shared_ptr<GSClient>& client, const CLOUDURI& uri,
                               const std::map<std::string, std::optional<std::string>>& keys);
  // The key changes of one PATCH (a key without a value is removed).
  using MetadataKeyChanges = std::map<std::string, std::optional<std::string>>;
  // Works out the key changes from the object's current metadata: 0, or an errno that ends
  // the update without a write.
  using MetadataChange =
      std::function<int(const gcs::ObjectMetadata& current, MetadataKeyChanges& changes)>;
  // The same with keys worked out from the version read, again for each read: a change that
  // depends on the current values (read, change, write back) loses no other writer's change.
  // 0, or -1 with errno (the errno `change` answered among them).
  static int PatchMetadataWith(const std::shared_ptr<GSClient>& client, const CLOUDURI& uri,
                               const MetadataChange& change);
  // The writable fields of `source` into `destination`.
  static void CopyWritableMetadata(const gcs::ObjectMetadata& source,
                                   gcs::ObjectMetadata& destination);

  // Lists one directory (or with kGSListRecursive the whole tree) into `out`. 0, or an errno:
  // a failed page undoes what this call added; a cleared keep_going ends with ECANCELED. A
  // file location lists exactly its key.
  // With `must_stop`, the listing also ends with ECANCELED once it answers true.
  static int List(const std::shared_ptr<GSClient>& client, const CLOUDURI& location,
                  TransportList& out, const KeepGoing& keep_going, int flags,
                  const std::function<bool()>& must_stop = {});
  // Deletes the attribute entries of a directory (the objects below its hidden attribute
  // directory). With `left_entries` the walk stops at the first entry of the "S" folder (part
  // records of links) and sets it. 0, or -1 when the listing or a delete failed.
  static int RmStatsDirEntries(const std::shared_ptr<GSClient>& client, const CLOUDURI& location,
                               bool* left_entries);
};

// The narrow view of a GSClient that the metadata cache reads.
class GSMetadataClient : public MetadataClientSlot {
 public:
  explicit GSMetadataClient(std::shared_ptr<GSClient> client) : client_(std::move(client)) {}
  int BucketComponentCount(const std::string&) const override { return 1; }
  ListingSettings Settings() const override;
  TransportList ListStoredBuckets(const std::string& leading) const override;
  const std::shared_ptr<GSClient>& client() const { return client_; }

 private:
  std::shared_ptr<GSClient> client_;
};

// The metadata cache's listing call over GSClientOps::List.
class GSListingAdapter : public GSOps {
 public:
  int List(const CloudClientPtr& client, const CLOUDURI& location, TransportList& out,
           const KeepGoing& keep_going, int mode) override;
  int ListUntil(const CloudClientPtr& client, const CLOUDURI& location, TransportList& out,
                const KeepGoing& keep_going, int mode,
                const std::function<bool()>& must_stop) override;
};

}  // namespace tovi
