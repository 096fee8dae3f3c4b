// Extended attributes of S3 paths: the caller's own "user.*" attributes, kept in one user
// metadata entry of the object (a directory's in its marker object), and the control names
// "user.qb.*" through which the shell extension and tools pin, unpin and reset paths in the
// disk cache, read pin states, bucket membership and the room left for longer paths, reset
// the directory cache and dump a directory's attribute records.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>

#include "tovifs/attributes/RecordParser.h"
#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/CloudFSSupport.h"
#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/cloud/s3/S3ClientFS.h"
#include "tovifs/cloud/s3/S3ClientFS_internal.h"
#include "tovifs/cloud/s3/S3ClientFileOps.h"
#include "tovifs/cloud/s3/S3CopyFileHandler.h"
#include "tovifs/cloud/s3/S3RequestSupport.h"
#include "tovifs/files/WriteCache.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/Utilities.h"

namespace tovi {
namespace {

using Ops = S3ClientFileOps;
using s3fs_internal::BucketOnly;
using s3fs_internal::ErrnoKeeper;
using s3fs_internal::WithoutSlash;
using s3fs_internal::WithSlash;

constexpr char kPinnedName[] = "user.qb.isPinned";
constexpr char kBucketName[] = "user.qb.zovuvBucket";
constexpr char kPathMaxName[] = "user.qb.pathconf_PC_PATH_MAX";
constexpr char kTraceName[] = "user.qb.posixAttrTrace";
// What S3 allows for all user metadata of an object, names and values together.
constexpr size_t kMaxUserMetadata = 2048;

using XattrSet = UserXattrSet;

// The object that carries a path's attributes: the file itself, or a directory's marker
// (hidden "D/d" marker on buckets that ask for those).
CLOUDURI MarkerObjectOf(const CLOUDURI& directory, bool hidden_markers) {
  if (hidden_markers)
    return s3fs_internal::HiddenMarkerOf(directory);
  CLOUDURI marker = directory;
  marker.prefix = directory.prefix == "/" ? std::string() : directory.prefix;
  if (!directory.name.empty())
    marker.prefix += WithSlash(directory.name);
  marker.name.clear();
  return marker;
}

struct StoredAttributes {
  bool exists = false;  // the carrying object is on the bucket
  s3api::ObjectInfo head;
  XattrSet set;
};

// Reads the carrying object's head. 0, or -1 with errno (EIO: failed request or a value this
// code cannot read; EACCES without a wire client).
int ReadStored(const std::shared_ptr<S3Client>& client, const CLOUDURI& object,
               StoredAttributes& out) {
  auto wire = client->GetS3Client();
  if (wire == nullptr) {
    LogPrintf(kLogTrace, "[getXattr] S3 client unavailable");
    errno = EACCES;
    return -1;
  }
  s3api::HeadObjectRequest head;
  head.bucket = object.bucket;
  head.key = S3ObjectKey(object);
  head.request_payer = client->RequesterPays();
  head.customer = ReadCustomerKey(ParseS3Options());
  auto retry = client->MakeRetry("S3ClientFS::Xattr::HeadObject", 3, 10, 1000, 3.0f);
  auto outcome = retry.Execute([&] { return wire->HeadObject(head); },
                               [](const auto& o) { return o.IsSuccess() || o.http_status == 404; });
  out = StoredAttributes{};
  if (outcome.http_status == 404)
    return 0;
  if (!outcome.IsSuccess()) {
    LogPrintf(kLogError, "Failed to read the attributes of %s: %d %s", head.key.c_str(),
              static_cast<int>(outcome.http_status), outcome.error_code.c_str());
    errno = EIO;
    return -1;
  }
  out.exists = true;
  out.head = outcome.result;
  auto it = out.head.metadata.find(kUserXattrsKey);
  if (it != out.head.metadata.end() && !DecodeUserXattrs(it->second, out.set)) {
    LogPrintf(kLogError, "Unreadable extended attributes on %s", head.key.c_str());
    errno = EIO;
    return -1;
  }
  return 0;
}

// Writes the set onto the carrying object: a directory marker is (re)written empty with the
// marker's other metadata; a file is copied onto itself with the entry replaced, its tags and
// ACL kept. 0, or -1 with errno (ENOSPC: the object's metadata would pass S3's limit).
int WriteStored(const std::shared_ptr<S3Client>& client, const CLOUDURI& object, bool directory,
                const StoredAttributes& current, const XattrSet& set) {
  const std::string value = EncodeUserXattrs(set);
  size_t total = std::strlen(kUserXattrsKey) + value.size();
  for (const auto& [k, v] : current.head.metadata) {
    if (k != kUserXattrsKey)
      total += k.size() + v.size();
  }
  if (total >= kMaxUserMetadata) {
    errno = ENOSPC;
    return -1;
  }
  auto wire = client->GetS3Client();
  if (wire == nullptr) {
    LogPrintf(kLogTrace, "[setXattr] S3 client unavailable");
    errno = EACCES;
    return -1;
  }
  const std::string key = S3ObjectKey(object);
  if (directory && (!current.exists || current.head.content_length <= 0)) {
    s3api::PutObjectRequest put;
    put.bucket = object.bucket;
    put.key = key;
    put.request_payer = client->RequesterPays();
    put.metadata = current.head.metadata;
    put.metadata[kUserXattrsKey] = value;
    put.content_type = current.head.content_type;
    ApplyWriteOptions(ParseS3Options(), put.encryption, put.acl, put.storage_class);
    auto retry = client->MakeRetry("S3ClientFS::Xattr::PutObject", 8, 10, 1000, 3.0f);
    auto outcome = retry.Execute([&] { return wire->PutObject(put); },
                                 [](const auto& o) { return o.IsSuccess(); });
    if (!outcome.IsSuccess()) {
      LogPrintf(kLogError, "Failed to store the attributes of %s: %d %s", key.c_str(),
                static_cast<int>(outcome.http_status), outcome.error_code.c_str());
      errno = EIO;
      return -1;
    }
    return 0;
  }
  // A copy onto itself keeps the tags but not the ACL, which is read first and put back.
  S3ObjectRemoteMetadata kept;
  if (!Ops::GetObjectRemoteMetadata(client, object, kept)) {
    errno = EIO;
    return -1;
  }
  S3CopyFileHandler copy(client, object, client, object, {{kUserXattrsKey, value}}, false);
  if (copy.failed() || copy.Start() != 0) {
    LogPrintf(kLogError, "Failed to store the attributes of %s (errno %d)", key.c_str(),
              copy.error_code());
    errno = EIO;
    return -1;
  }
  kept.has_tags = false;  // the copy kept them
  if (kept.has_acl && !Ops::UploadMetadata(client, object, kept)) {
    errno = EIO;
    return -1;
  }
  return 0;
}

// Stores `value` as an integer of the width `size` asks for (see the path-length answer).
bool StoreSized(uint64_t value, void* buffer, uint64_t& size) {
  if (size < 2) {
    errno = ERANGE;
    return false;
  }
  if (size == 2 || size == 3) {
    const uint16_t v = static_cast<uint16_t>(value);
    std::memcpy(buffer, &v, sizeof v);
    size = 2;
  } else if (size == 8) {
    std::memcpy(buffer, &value, sizeof value);
  } else {
    const uint32_t v = static_cast<uint32_t>(value);
    std::memcpy(buffer, &v, sizeof v);
    size = 4;
  }
  return true;
}

}  // namespace

// ---- the calls of the POSIX core ----

bool S3ClientFS::setXattr(const char* path, const char* name, const void* value, uint64_t size,
                          int flags) {
  ErrnoKeeper keep;
  if (path == nullptr || name == nullptr || name[0] == '\0' || (value == nullptr && size != 0)) {
    errno = EINVAL;
    return false;
  }
  if (!ControlCallerAllowed(name))
    return false;
  Target t = Resolve(path, false);
  if (t.client == nullptr) {
    errno = ENOENT;
    return false;
  }
  const std::string text =
      size == 0 ? std::string() : std::string(static_cast<const char*>(value), size);
  if (std::strcmp(name, "qb.dircacheReset") == 0 ||
      std::strcmp(name, "user.qb.dircacheReset") == 0) {
    // Records of uploads still running would come back: let them finish first (bounded).
    if (!WriteCache::Instance()->WaitForUploads(wait_limit_)) {
      LogPrintf(kLogWarning, "Directory cache reset of %s waits no longer for uploads",
                t.cloud.c_str());
    }
    const int64_t cleared = Cache().ClearCacheCommand(text.data(), text.size(), t.cloud,
                                                      BucketComponentCount(path), CallerUid());
    // The bucket's client is built anew at its next use: a reset also picks up a changed
    // pairing or credential file.
    S3ClientManager::Instance()->ForgetClient(t.cloud);
    if (cleared < 0)
      return false;
    keep.Restore();
    return true;
  }
  if (std::strcmp(name, kTraceName) == 0) {
    DumpPosixMappings(t);
    keep.Restore();
    return true;
  }
  if (std::strcmp(name, kBucketPosixXattr) == 0) {
    if (!SetBucketPosixSwitch(t.cloud, text))
      return false;
    keep.Restore();
    return true;
  }
  // Everything else acts on a file or a directory below the bucket.
  const bool is_file = !t.cloud.empty() && t.cloud.back() != '/' && isOfType(path, true);
  keep.Restore();
  const std::string cloud = is_file ? t.cloud : WithSlash(t.cloud);
  const CLOUDURI location = S3ClientManager::Instance()->ParseUri(cloud);
  if (BucketOnly(location)) {
    errno = EPERM;
    return false;
  }
  if (IsUserXattrName(name)) {
    if (!is_file && !isOfType(path, false)) {
      errno = ENOENT;
      return false;
    }
    keep.Restore();
    if (!SetUserXattr(t, is_file, name, text, flags, false))
      return false;
    keep.Restore();
    return true;
  }
  if (std::strcmp(name, kPinnedName) != 0) {
    // Any other control name, "user.qb.TrackChanges" among them: the POSIX core registers
    // change watchers itself while notifications are on, and hands the name down only when
    // they are off; refused here as by the other clouds.
    errno = ENOTSUP;
    return false;
  }
  if (!SetPinWord(path, text, !is_file))
    return false;
  keep.Restore();
  return true;
}

bool S3ClientFS::getXattr(const char* path, const char* name, void* buffer, uint64_t& size) {
  ErrnoKeeper keep;
  if (path == nullptr || name == nullptr || name[0] == '\0') {
    errno = EINVAL;
    return false;
  }
  if (!ControlCallerAllowed(name))
    return false;
  const bool probe = buffer == nullptr && size == 0;
  if (std::strcmp(name, kBucketName) == 0) {
    const char* slash = std::strchr(path, '/');
    if (std::strlen(path) < 2 || slash == nullptr) {
      errno = EINVAL;
      return false;
    }
    const std::string bucket(path, static_cast<size_t>(slash - path));
    auto root = S3ClientManager::Instance()->GetClientAs<S3Client>(ToCloudUri("/"), true);
    if (root == nullptr) {
      errno = EINVAL;
      return false;
    }
    DirListing listing;
    if (Cache().ListDirectory(ToCloudUri("/"), &listing, std::make_shared<S3MetadataClient>(root),
                              false) < 0) {
      return false;
    }
    if (probe || buffer == nullptr || size == 0) {
      size = 4;
      keep.Restore();
      return true;
    }
    bool found = false;
    for (const auto& entry : listing) {
      if (entry->name == bucket) {
        found = true;
        break;
      }
    }
    WriteBucketFlag(buffer, size, found);
    keep.Restore();
    return true;
  }
  if (std::strcmp(name, kPathMaxName) == 0) {
    if (probe) {
      size = 4;
      keep.Restore();
      return true;
    }
    const CLOUDURI location = ParseCloudUri(path);
    uint64_t max_path = 1024;
    uint64_t max_name = 1024;
    getPathLimits(path, max_path, max_name);
    // The answer is about whole paths: the room the path limit leaves below this key.
    std::string key = S3ObjectKey(location);
    if (!key.empty() && key.front() == '/')
      key.erase(0, 1);
    int64_t room = static_cast<int64_t>(max_path) - static_cast<int64_t>(key.size());
    if (!key.empty() && key.back() != '/')
      --room;
    if (room < 2) {
      errno = ENAMETOOLONG;
      return false;
    }
    if (buffer == nullptr) {
      errno = ENOTSUP;
      return false;
    }
    if (!StoreSized(static_cast<uint64_t>(room - 1), buffer, size))
      return false;
    keep.Restore();
    return true;
  }
  if (std::strcmp(name, kPinnedName) == 0) {
    if (!GetPinState(path, buffer, size))
      return false;
    keep.Restore();
    return true;
  }
  if (!IsUserXattrName(name)) {
    errno = ENOTSUP;
    return false;
  }
  Target t = Resolve(path, false);
  if (t.client != nullptr &&
      BucketOnly(S3ClientManager::Instance()->ParseUri(WithSlash(t.cloud)))) {
    errno = ENODATA;  // a bucket keeps no attributes of its own
    return false;
  }
  StoredAttributes stored;
  CLOUDURI object;
  if (!FindXattrCarrier(t, path, object) || ReadStored(t.client, object, stored) != 0) {
    return false;
  }
  auto it = stored.set.find(name);
  if (it == stored.set.end()) {
    errno = ENODATA;
    return false;
  }
  if (!probe) {
    if (buffer == nullptr || it->second.size() > size) {
      errno = ERANGE;
      return false;
    }
    std::memcpy(buffer, it->second.data(), it->second.size());
  }
  size = it->second.size();
  keep.Restore();
  return true;
}

bool S3ClientFS::listXattr(const char* path, std::vector<std::string>& names) {
  ErrnoKeeper keep;
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  Target t = Resolve(path, false);
  if (t.client == nullptr) {
    errno = ENOENT;
    return false;
  }
  if (BucketOnly(S3ClientManager::Instance()->ParseUri(WithSlash(t.cloud)))) {
    keep.Restore();
    return true;  // a bucket keeps no attributes of its own
  }
  StoredAttributes stored;
  CLOUDURI object;
  if (!FindXattrCarrier(t, path, object) || ReadStored(t.client, object, stored) != 0) {
    return false;
  }
  for (const auto& entry : stored.set)
    names.push_back(entry.first);
  keep.Restore();
  return true;
}

bool S3ClientFS::removeXattr(const char* path, const char* name) {
  ErrnoKeeper keep;
  if (path == nullptr || name == nullptr || name[0] == '\0') {
    errno = EINVAL;
    return false;
  }
  Target t = Resolve(path, false);
  if (t.client == nullptr) {
    errno = ENOENT;
    return false;
  }
  if (!IsUserXattrName(name)) {
    errno = ENOTSUP;
    return false;
  }
  if (BucketOnly(S3ClientManager::Instance()->ParseUri(WithSlash(t.cloud)))) {
    errno = EPERM;
    return false;
  }
  const bool is_file = isOfType(path, true);
  keep.Restore();
  if (!is_file && !isOfType(path, false)) {
    errno = ENOENT;
    return false;
  }
  // XATTR_REPLACE with no value: the entry must exist, and it goes.
  if (!SetUserXattr(t, is_file, name, std::string(), XATTR_REPLACE, true)) {
    return false;
  }
  keep.Restore();
  return true;
}

// ---- the caller's own attributes ----

bool S3ClientFS::FindXattrCarrier(const Target& t, const char* path, CLOUDURI& object) {
  if (t.client == nullptr) {
    errno = ENOENT;
    return false;
  }
  PosixStat st;
  if (stat(path, st, true, nullptr) != 0)
    return false;
  const bool directory = (st.st_mode & S_IFMT) == S_IFDIR;
  if (!directory) {
    object = t.location;
    return true;
  }
  const CLOUDURI dir = S3ClientManager::Instance()->ParseUri(WithSlash(t.cloud));
  object = MarkerObjectOf(dir, t.client->GetCredentials().directory_markers);
  return true;
}

bool S3ClientFS::SetUserXattr(const Target& t, bool is_file, const char* name,
                              const std::string& value, int flags, bool remove) {
  CLOUDURI object;
  if (is_file) {
    object = t.location;
  } else {
    const CLOUDURI dir = S3ClientManager::Instance()->ParseUri(WithSlash(t.cloud));
    object = MarkerObjectOf(dir, t.client->GetCredentials().directory_markers);
  }
  // A closed file's upload still running would find no object yet, or write the object again
  // without the change: it ends first (bounded).
  if (is_file)
    WriteCache::Instance()->Synchronize(t.cloud, wait_limit_, true);
  StoredAttributes stored;
  if (ReadStored(t.client, object, stored) != 0)
    return false;
  if (is_file && !stored.exists) {
    // The cache knows the file but the bucket does not hold it yet (an upload still running).
    LogPrintf(kLogDebug, "Attributes of %s wait for its upload", t.cloud.c_str());
    errno = EAGAIN;
    return false;
  }
  XattrSet set = stored.set;
  if (const int refused = ChangeUserXattr(set, name, value, flags, remove); refused != 0) {
    errno = refused;
    return false;
  }
  if (WriteStored(t.client, object, !is_file, stored, set) != 0) {
    const int error = errno;
    LogPrintf(kLogDebug, "setxattr %s on %s failed (errno %d)", name, t.cloud.c_str(), error);
    errno = error;
    return false;
  }
  // The copy may give the object a new version tag: the next look asks the bucket.
  if (is_file)
    Cache().MakeExpired(Cache().NewTransID(), t.cloud, 3);
  return true;
}

// ---- version tags ----

std::string S3ClientFS::GetVersionTag(const char* path) {
  const ErrnoKeeper keep;
  std::string tag = path != nullptr ? PinEtag(path) : std::string();
  keep.Restore();
  if (tag.empty())
    errno = ENOENT;
  return tag;
}

// ---- the attribute-record dump ----

void S3ClientFS::DumpPosixMappings(const Target& t) {
  const std::string directory = WithSlash(t.cloud);
  TransportList records;
  TransportList attribute_records;
  Cache().GetDirectoryAttributes(directory, &records, &attribute_records, t.slot, true);
  std::cout << PosixMappingsText([](const std::string& text) { return ParseS3Uri(text); },
                                 attribute_records, records, directory)
            << std::flush;
}

}  // namespace tovi
