// The caller's own "user.*" extended attributes on Google buckets: one custom metadata key of
// the object that carries them (the file, or a directory's marker), changed by a PATCH of
// that key alone against the metageneration read, so that neither the object's other metadata
// nor a concurrent change of another attribute is lost.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/CloudFSSupport.h"
#include "tovifs/cloud/gs/GSClientFS.h"
#include "tovifs/cloud/gs/GSClientOps.h"
#include "tovifs/files/WriteCache.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

namespace {

// What Google allows for all custom metadata of an object, keys and values together.
constexpr size_t kMaxCustomMetadata = 8192;

}  // namespace

bool GSClientFS::FindUserXattrCarrier(const char* path, Target& t, CLOUDURI& object,
                                      bool& directory) {
  t = Resolve(path, false);
  if (t.client == nullptr) {
    errno = ENOENT;
    return false;
  }
  PosixStat st;
  if (stat(path, st, true, nullptr) != 0) {
    errno = ENOENT;
    return false;
  }
  directory = (st.st_mode & S_IFMT) == S_IFDIR;
  object = directory ? GSClientManager::Instance()->ParseUri(TrailingSlash(t.cloud)) : t.location;
  return true;
}

bool GSClientFS::ReadUserXattrs(const char* path, UserXattrSet& set) {
  set.clear();
  Target t;
  CLOUDURI object;
  bool directory = false;
  if (!FindUserXattrCarrier(path, t, object, directory)) return false;
  if (NamesBucketOnly(object)) return true;  // a bucket keeps no attributes of its own
  auto current = GSClientOps::GetMetadata(t.client, object);
  if (!current.ok()) {
    if (current.code == gcs::StatusCode::kNotFound) {
      // A directory without a marker, or a file whose upload has not ended: nothing stored.
      return true;
    }
    LogPrintf(kLogError, "Failed to read the attributes of %s: %s", t.cloud.c_str(),
              current.message.c_str());
    errno = EIO;
    return false;
  }
  auto it = current.result.metadata.find(kUserXattrsKey);
  if (it != current.result.metadata.end() && !DecodeUserXattrs(it->second, set)) {
    LogPrintf(kLogError, "Unreadable extended attributes on %s", t.cloud.c_str());
    errno = EIO;
    return false;
  }
  return true;
}

bool GSClientFS::ChangeUserXattrOf(const char* path, const char* name, const std::string& value,
                                   int flags, bool remove) {
  Target t;
  CLOUDURI object;
  bool directory = false;
  if (!FindUserXattrCarrier(path, t, object, directory)) return false;
  if (NamesBucketOnly(object)) {
    errno = EPERM;
    return false;
  }
  // A finished file's upload still running would write the object again without the change.
  if (!directory) WriteCache::Instance()->Synchronize(t.cloud, wait_limit_, true);
  const std::string key = name;
  auto change = [&](const gcs::ObjectMetadata& current,
                    GSClientOps::MetadataKeyChanges& changes) -> int {
    UserXattrSet set;
    size_t others = 0;
    for (const auto& [k, v] : current.metadata) {
      if (k != kUserXattrsKey) {
        others += k.size() + v.size();
      } else if (!DecodeUserXattrs(v, set)) {
        LogPrintf(kLogError, "Unreadable extended attributes on %s", t.cloud.c_str());
        return EIO;
      }
    }
    if (const int refused = ChangeUserXattr(set, key, value, flags, remove); refused != 0) {
      return refused;
    }
    if (set.empty()) {
      changes[kUserXattrsKey] = std::nullopt;
      return 0;
    }
    std::string encoded = EncodeUserXattrs(set);
    if (others + std::strlen(kUserXattrsKey) + encoded.size() > kMaxCustomMetadata) return ENOSPC;
    changes[kUserXattrsKey] = std::move(encoded);
    return 0;
  };
  int rc = GSClientOps::PatchMetadataWith(t.client, object, change);
  if (rc != 0 && errno == ENOENT && directory && !remove) {
    // A directory known only by the objects below it gets its marker to carry them; one that
    // another writer made meanwhile is kept as it is.
    if (GSClientOps::CreateEmptyFile(t.client, object, true, true) == 0 || errno == EEXIST) {
      rc = GSClientOps::PatchMetadataWith(t.client, object, change);
    }
  }
  if (rc != 0) {
    if (errno == ENOENT) {
      if (remove) {
        errno = ENODATA;  // nothing is stored where no object is
      } else if (!directory) {
        // The cache knows the file but the bucket does not hold it yet (still being written).
        LogPrintf(kLogDebug, "Attributes of %s wait for its upload", t.cloud.c_str());
        errno = EAGAIN;
      }
    }
    return false;
  }
  // The PATCH gave the object a new version tag: the next look asks the bucket.
  if (!directory) Cache().MakeExpired(Cache().NewTransID(), t.cloud, 3);
  return true;
}

}  // namespace tovi
