// The caller's own "user.*" extended attributes on Azure containers: one user metadata value
// of the blob that carries them (the file's blob, a further name's first name, or a
// directory's marker). Metadata names must be C# identifiers, which attribute names are not:
// the whole set travels as the encoded value of the one name "ToviXattrs", so any attribute
// name is kept byte for byte. A change reads the blob's map and writes it back only over the
// version read ("If-Match"), reading again when the blob changed meanwhile, so that neither
// the blob's other metadata nor a concurrent change of another attribute is lost.
#include <cerrno>
#include <cstring>

#include "common/SharePersist/TransportRecord.h"
#include "tovifs/cloud/CloudFSSupport.h"
#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/cloud/az/AZClientFS.h"
#include "tovifs/cloud/az/AZClientFileOps.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

namespace {

// The blob metadata name of the encoded set.
constexpr char kAzureUserXattrsKey[] = "ToviXattrs";
// What Azure allows for all user metadata of a blob, names and values together.
constexpr size_t kMaxBlobMetadata = 8192;

bool SameMetadataName(const std::string& a, const char* b) {
  const azure::CaseInsensitiveLess less;
  return !less(a, b) && !less(b, a);
}

}  // namespace

int AZClientFS::FindUserXattrCarrier(const char* path, Target& t, bool& directory) {
  t = Resolve(path != nullptr ? path : "");
  directory = false;
  if (t.client == nullptr || t.location.leading.empty() || t.location.bucket.empty()) {
    errno = ENOENT;
    return -1;
  }
  if (NamesBucketOnly(t.location)) {
    directory = true;
    return 1;  // a container keeps no attributes of its own
  }
  AZCachedMetadata& cache = Cache();
  StatInfoResult r = cache.SmartGetStatInfo(t.cloud, true, t.slot, 0);
  if (r.record == nullptr) {
    errno = ENOENT;
    return -1;
  }
  const char kind = r.record->kind();
  if (kind == 'D') {
    directory = true;
    t.cloud = TrailingSlash(t.cloud);
    t.location.name = TrailingSlash(t.location.name);
    // A directory just made gets its marker on the pool: wait for it.
    if (WaitForCreate(t.cloud) != 0) return -1;
    return 0;
  }
  if (kind == 'H') {
    // A further name of a hard-linked file: the attributes are its first name's.
    auto link = std::dynamic_pointer_cast<CloudList::TransportRecordSymlink>(r.record);
    if (link == nullptr || !IsSafeLinkKey(link->target())) {
      errno = EINVAL;
      return -1;
    }
    t.location = LinkKeyLocation(t.location, link->target());
    t.cloud = CloudUriToPath(t.location);
    return 0;
  }
  if (kind == 'S' || kind == 's' || kind == 'h') return 1;  // a link has no blob to carry them
  return 0;
}

bool AZClientFS::ReadUserXattrs(const char* path, UserXattrSet& set) {
  set.clear();
  Target t;
  bool directory = false;
  const int found = FindUserXattrCarrier(path, t, directory);
  if (found < 0) return false;
  if (found > 0) return true;
  azure::BlobProperties properties;
  if (!AZClientFileOps::GetProperties(t.client, t.location, &properties)) {
    // A directory without a marker, or a file whose upload has not ended: nothing stored.
    if (errno == ENOENT) return true;
    LogPrintf(kLogError, "Failed to read the attributes of %s (errno %d)", t.cloud.c_str(), errno);
    errno = EIO;
    return false;
  }
  auto it = properties.metadata.find(kAzureUserXattrsKey);
  if (it != properties.metadata.end() && !DecodeUserXattrs(it->second, set)) {
    LogPrintf(kLogError, "Unreadable extended attributes on %s", t.cloud.c_str());
    errno = EIO;
    return false;
  }
  return true;
}

bool AZClientFS::ChangeUserXattrOf(const char* path, const char* name, const std::string& value,
                                   int flags, bool remove) {
  Target t;
  bool directory = false;
  const int found = FindUserXattrCarrier(path, t, directory);
  if (found < 0) return false;
  if (found > 0) {
    errno = EPERM;
    return false;
  }
  const std::string key = name;
  auto change = [&](azure::Metadata& metadata) -> int {
    UserXattrSet set;
    size_t others = 0;
    for (const auto& [k, v] : metadata) {
      if (SameMetadataName(k, kAzureUserXattrsKey)) {
        if (!DecodeUserXattrs(v, set)) {
          LogPrintf(kLogError, "Unreadable extended attributes on %s", t.cloud.c_str());
          return EIO;
        }
      } else {
        others += k.size() + v.size();
      }
    }
    if (const int refused = ChangeUserXattr(set, key, value, flags, remove); refused != 0) {
      return refused;
    }
    if (set.empty()) {
      metadata.erase(kAzureUserXattrsKey);
      return 0;
    }
    std::string encoded = EncodeUserXattrs(set);
    if (others + std::strlen(kAzureUserXattrsKey) + encoded.size() > kMaxBlobMetadata) {
      return ENOSPC;
    }
    metadata[kAzureUserXattrsKey] = std::move(encoded);
    return 0;
  };
  std::string etag;
  int rc = AZClientFileOps::ChangeMetadata(t.client, t.location, change, false, &etag);
  if (rc != 0 && errno == ENOENT && directory && !remove) {
    // A directory known only by the blobs below it gets its marker to carry them; one that
    // another writer made meanwhile is kept as it is.
    if (AZClientFileOps::CreateEmptyFile(t.client, t.location, false, true) == 0 ||
        errno == EEXIST) {
      rc = AZClientFileOps::ChangeMetadata(t.client, t.location, change, false, &etag);
    }
  }
  if (rc != 0) {
    if (errno == ENOENT) {
      if (remove) {
        errno = ENODATA;  // nothing is stored where no blob is
      } else if (!directory) {
        // The cache knows the file but the container does not hold it yet (still written).
        LogPrintf(kLogDebug, "Attributes of %s wait for its upload", t.cloud.c_str());
        errno = EAGAIN;
      }
    }
    return false;
  }
  // The write gave the blob a new ETag; the entry keeps everything else.
  if (!directory && !etag.empty()) {
    Cache().UpdateETag(Cache().NewTransID(), SpKey128::FromPath(kSpClassDirRecord, t.cloud), etag);
  }
  return true;
}

}  // namespace tovi
