// What the metadata cache needs of a cloud back end: a narrow view of a client (bucket depth,
// listing settings, the stored buckets) and the listing calls of the three clients. The client
// implementations (S3, Google Cloud Storage, Azure) implement these interfaces; the cache never
// sees more of them.
//
// Every listing call reports failure: a listing that failed, or ended early on a failed page,
// is never an empty or complete listing.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/SharePersist/CommonCacheMetadataMap.h"
#include "tovifs/foundation/CLOUDURI.h"

namespace tovi {

// The settings of a bucket's credentials that the cache reads. Defaults are the values used
// for a path without a client.
struct ListingSettings {
  int posixMode = 3;  // Credentials::PosixMode: 1..6; 3 defers to the process switch
  bool backgroundListingDisabled = false;
  bool forcePosix = false;  // the cloud options force POSIX attributes
  int64_t splitAt = 250;
  int64_t maxPath = 1024;
  int64_t maxPathElement = 1024;
};

// The parts of a cloud client the metadata cache uses. Implementations are thread-safe: the
// cache calls them from file-system threads, lister threads and the "dir_tracker" pool.
class MetadataClientSlot {
 public:
  virtual ~MetadataClientSlot() = default;
  // Number of path components that name the bucket (the depth bound of the ancestor walk).
  virtual int BucketComponentCount(const std::string& path) const = 0;
  virtual bool IgnoreEmptyPrefixes() const { return false; }
  virtual ListingSettings Settings() const { return ListingSettings{}; }
  // True when the directory holds nothing but is still listed as a prefix (a dead directory).
  virtual bool IsDeadDir(const CLOUDURI& directory) const {
    (void)directory;
    return false;
  }
  // Removes the obsolete directory markers and writes the updated ones.
  virtual void UpdateDeadDirMarkers(const std::vector<CLOUDURI>& obsolete,
                                    const std::vector<CLOUDURI>& updates) const {
    (void)obsolete;
    (void)updates;
  }
  // The buckets the credential store knows, for a listing of the provider root.
  virtual TransportList ListStoredBuckets(const std::string& leading) const {
    (void)leading;
    return {};
  }
};
using CloudClientPtr = std::shared_ptr<MetadataClientSlot>;

// A shared keep-going flag: a listing goes on only while it reads true.
using KeepGoing = std::shared_ptr<std::atomic<bool>>;

// The listing request of one S3 page.
struct ListInfo {
  int mode = 0;
  bool isDirectory = false;
  bool bucketRoot = false;
  std::string prefix;
  std::string objectName;
  std::string scheme;  // "s3://" or "alts3://"
  CLOUDURI location;
};

// The S3 client's listing calls.
class S3ClientListing {
 public:
  virtual ~S3ClientListing() = default;
  // The whole listing of `location` into `out`. 0, or the errno of the failed request (a
  // failed page fails the whole listing; `out` then holds what came before it). Mode 0x10
  // lists the object name as a directory.
  virtual int GetListing(const CloudClientPtr& client, const CLOUDURI& location, TransportList& out,
                         int mode) = 0;
  // One page below request.prefix after `continuation`; the continuation of the next page,
  // empty when the listing is complete. *error is 0 or the errno of a failed page.
  virtual std::string List(const CloudClientPtr& client, TransportList& out,
                           const ListInfo& request, const std::string& continuation,
                           int* error) = 0;
  // What lies below a location taken as a directory: kStatusFailed when the status listing
  // failed, else bits (0x2 only its own key, 0x10 a child, 0x20 odd children, 0x40 only the
  // hidden attribute folder; 0 nothing). kNotChecked: the listing has no such check.
  static constexpr int kNotChecked = -2;
  static constexpr int kStatusFailed = -1;
  virtual int DirectoryStatus(const CloudClientPtr& client, const CLOUDURI& location) {
    (void)client;
    (void)location;
    return kNotChecked;
  }
  // 1 when the object exists, 0 when it does not, kStatusFailed when the check failed.
  virtual int ObjectExists(const CloudClientPtr& client, const CLOUDURI& location) {
    (void)client;
    (void)location;
    return 1;
  }
};

// The Google Cloud Storage listing (the client carries its storage client and user project).
class GSOps {
 public:
  virtual ~GSOps() = default;
  // 0, or an errno. The listing goes on only while keep_going reads true; stopping early is a
  // failure (ECANCELED), never a complete listing.
  virtual int List(const CloudClientPtr& client, const CLOUDURI& location, TransportList& out,
                   const KeepGoing& keep_going, int mode) = 0;
  // List for a background refresh, which also ends (ECANCELED) once `must_stop` answers true.
  // This version asks it only before and after the listing; a listing that pages itself asks
  // it before each object it takes in, so a long tree takes no further page.
  virtual int ListUntil(const CloudClientPtr& client, const CLOUDURI& location, TransportList& out,
                        const KeepGoing& keep_going, int mode,
                        const std::function<bool()>& must_stop) {
    if (must_stop && must_stop())
      return ECANCELED;
    const int result = List(client, location, out, keep_going, mode);
    return result == 0 && must_stop && must_stop() ? ECANCELED : result;
  }
};

// The Azure listing calls.
class AZClientListing {
 public:
  virtual ~AZClientListing() = default;
  virtual int List(const CloudClientPtr& client, const CLOUDURI& location, TransportList& out,
                   int mode) = 0;
  // One segment; the continuation of the next, empty at the end. *error as for S3.
  virtual std::string ListSegment(const CloudClientPtr& client, const CLOUDURI& location,
                                  TransportList& out, const std::string& continuation, int mode,
                                  int* error) = 0;
};

// "." followed by U+FBF80: names that contain it are attribute objects, hidden from listings.
inline constexpr const char kHiddenMarkerText[] = "\x2E\xF3\xBB\xBE\x80";
// The attribute folder of the directory that contains `location` (for a directory location,
// of its parent): the directory part followed by the hidden marker and "/", no object name.
CLOUDURI AttributeFolderOf(CLOUDURI location);
// The folder of part records (stored parts of symbolic links) beside that attribute folder:
// the directory part, the hidden marker and "/S/", with `name` as object name (with `encode`,
// a non-empty name in its encoded record form).
CLOUDURI PartRecordOf(CLOUDURI location, const std::string& name, bool encode = false);
// The encoded record name of a name: its short key in the link-record area.
std::string EncodedRecordName(const std::string& name);
// True when the object name of `location` may be too long for the link records of its
// directory to carry it whole (then they are stored under digests of the name), given the
// bucket's longest object name.
bool LeafMayOverflowLinkArea(const CLOUDURI& location, int64_t max_name_length);
// The record path text of a location: scheme "://", leading part and "/" when there is one,
// the bucket and "/" when there is one, the prefix unless it is exactly "/", the name.
std::string LocationPath(const CLOUDURI& location);
// Parses "scheme://bucket/dir/name" (a path ending with "/" has an empty name; the prefix is
// "/" at the bucket root). False when there is no "://".
bool ParseRecordPath(const std::string& path, CLOUDURI* out);

}  // namespace tovi
