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
#include "tovifs/diskcache/DiskCacheInstanceManager.h"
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
using Clock = std::chrono::steady_clock;

constexpr char kPinnedName[] = "user.qb.isPinned";
constexpr char kBucketName[] = "user.qb.zovuvBucket";
constexpr char kPathMaxName[] = "user.qb.pathconf_PC_PATH_MAX";
constexpr char kTraceName[] = "user.qb.posixAttrTrace";
constexpr char kGetSignature[] =
    "virtual bool S3ClientFS::getXattr(const char *, const char *, void *, size_t *)";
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

// ---- pin words ----

std::string Lower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The state a pin word names (compared as text, after lower-casing); kDcInvalid for any other.
uint32_t PinStateOfWord(const std::string& word) {
  const std::string lower = Lower(word);
  for (uint32_t state :
       {kDcNotCached, kDcHot, kDcUnpinned, kDcInProgress, kDcPinned, kDcParentPinned, kDcReset}) {
    if (lower == DiskCacheCachedStateName(state))
      return state;
  }
  return kDcInvalid;
}

// The value a pin-state query answers.
const char* PinStateAnswer(uint32_t state) {
  switch (state) {
    case kDcNotCached:
    case kDcHot:
    case kDcUnpinned:
      return "unpinned";
    case kDcInProgress:
    case kDcPinned:
    case kDcParentPinned:
    case kDcReset:
      return DiskCacheCachedStateName(state);
    default:
      return "invalid";
  }
}

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Copies a text answer when the buffer has room for it and one more byte.
bool AnswerText(const char* path, const std::string& text, void* buffer, uint64_t& size) {
  if (buffer != nullptr && size > text.size()) {
    std::memcpy(buffer, text.data(), text.size());
    size = text.size();
    return true;
  }
  LogPrintf(kLogTrace, "%s: path: %s - failed buf size check (buf: %p, size: %llu)", kGetSignature,
            path, buffer, static_cast<unsigned long long>(size));
  errno = ERANGE;
  return false;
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
  if (size == 0) {
    errno = EINVAL;
    return false;
  }
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) {
      errno = EINVAL;
      return false;
    }
  }
  LogPrintf(kLogTrace, "[Pinning] file %s got setxattr with value %s", path, text.c_str());
  const uint32_t requested = PinStateOfWord(text);
  if (requested != kDcUnpinned && requested != kDcInProgress && requested != kDcPinned &&
      requested != kDcParentPinned && requested != kDcReset) {
    errno = EINVAL;
    return false;
  }
  if (!SetPinState(WithoutSlash(std::string(path)), !is_file, requested))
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
    std::memset(buffer, 0, size);
    for (const auto& entry : listing) {
      if (entry->name != bucket)
        continue;
      if (size == 2) {
        const uint16_t one = 1;
        std::memcpy(buffer, &one, sizeof one);
      } else if (size == 4) {
        const uint32_t one = 1;
        std::memcpy(buffer, &one, sizeof one);
      } else if (size == 8) {
        const uint64_t one = 1;
        std::memcpy(buffer, &one, sizeof one);
      } else {
        static_cast<unsigned char*>(buffer)[0] = 1;
      }
      break;
    }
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

// ---- pinning ----

std::string S3ClientFS::PinEtag(const std::string& path) {
  Target t = Resolve(path.c_str(), false);
  if (t.client == nullptr)
    return std::string();
  StatInfoResult r = Cache().GetStatInfo(t.cloud, t.slot, 0);
  return r.record != nullptr ? r.record->etag() : std::string();
}

std::string S3ClientFS::GetVersionTag(const char* path) {
  const ErrnoKeeper keep;
  std::string tag = path != nullptr ? PinEtag(path) : std::string();
  keep.Restore();
  if (tag.empty())
    errno = ENOENT;
  return tag;
}

bool S3ClientFS::GetPinState(const char* path, void* buffer, uint64_t& size) {
  Target t = Resolve(path, false);
  std::string cloud = t.cloud;
  bool directory = cloud.empty() || cloud.back() == '/' || BucketOnly(t.location);
  std::string etag;
  if (!directory) {
    StatInfoResult r = Cache().SmartGetStatInfo(cloud, true, t.slot, 0);
    if (r.record == nullptr || r.record->kind() == 'D') {
      directory = true;
    } else {
      etag = r.record->etag();
    }
  }
  if (buffer == nullptr && size == 0) {
    LogPrintf(kLogTrace, "%s: path: %s - size of 0, setting expected size (buf: %p, size: %llu)",
              kGetSignature, path, buffer, static_cast<unsigned long long>(size));
    size = 16;
    return true;
  }
  DiskCacheInstanceManager* manager = GetDiskCacheInstanceManager();
  if (manager == nullptr || manager->Directory().empty()) {
    if (!AnswerText(path, "invalid", buffer, size))
      return false;
    LogPrintf(kLogDebug,
              "[Pinning] Disk cache is disabled. S3ClientFS::getXattr for path %s returned %s OK "
              "with value '%s'",
              path, kPinnedName, "invalid");
    return true;
  }
  LogPrintf(kLogTrace, "[Pinning] S3ClientFS::getXattr for path %s: querying cached state ", path);
  const std::string location = "s3://" + WithoutSlash(path);
  const uint32_t state = manager->GetCachedState(location, etag, directory);
  if (state == kDcInvalid) {
    errno = ENODATA;
    return false;
  }
  LogPrintf(kLogTrace, "%s: path: %s - locked disk cache instance %s", kGetSignature, path,
            location.c_str());
  const std::string text = PinStateAnswer(state);
  if (!AnswerText(path, text, buffer, size))
    return false;
  LogPrintf(kLogTrace, "[Pinning] S3ClientFS::getXattr for path %s returned %s OK with value '%s'",
            path, kPinnedName, text.c_str());
  return true;
}

PinSource S3ClientFS::PinSourceOfThis() {
  PinSource source;
  source.file_system = this;
  source.etag = [this](const std::string& p) {
    return PinEtag(p);
  };
  source.location_prefix = "s3://";
  return source;
}

void S3ClientFS::ResumePins() {
  DiskCacheInstanceManager* manager = GetDiskCacheInstanceManager();
  if (manager != nullptr && manager->Usable())
    manager->ResumePinsLater(PinSourceOfThis(), manager->ResumeDelay());
}

void S3ClientFS::StopPinWork() {
  if (DiskCacheInstanceManager* manager = GetDiskCacheInstanceManager())
    manager->ForgetSource(this);
}

bool S3ClientFS::SetPinState(const std::string& path, bool directory, uint32_t requested) {
  DiskCacheInstanceManager* manager = GetDiskCacheInstanceManager();
  if (manager == nullptr || manager->Directory().empty()) {
    LogPrintf(kLogWarning, "[Pinning] Disk cache is disabled: cannot pin %s", path.c_str());
    errno = ENOTSUP;
    return false;
  }
  const PinSource source = PinSourceOfThis();
  const std::string location = source.location_prefix + path;
  const char* requested_text = DiskCacheCachedStateName(requested);
  if (directory) {
    LogPrintf(kLogTrace, "[Pinning] detected directory operation for %s", path.c_str());
    std::shared_ptr<DiskCache> instance = manager->GetInstance(location, std::string(), true);
    if (instance == nullptr) {
      LogPrintf(kLogWarning, "[Pinning] Could not lock disk cache instance for path %s",
                location.c_str());
      errno = EIO;
      return false;
    }
    const uint32_t current = instance->GetCachedState();
    LogPrintf(kLogTrace, "[Pinning] directory %s current state: %s, requested: %s", path.c_str(),
              DiskCacheCachedStateName(current), requested_text);
    if (requested == kDcPinned || requested == kDcInProgress) {
      if (current == kDcPinned) {
        LogPrintf(kLogTrace, "[Pinning] directory %s already pinned, returning", path.c_str());
        return true;
      }
      instance->SetCachedState(kDcPinned);
      // Lists the tree now; the files are fetched on the disk cache's workers.
      manager->PinDirectory(source, path);
      LogPrintf(kLogDebug, "[Pinning] Async directory pin started for %s", location.c_str());
      return true;
    }
    if (requested == kDcUnpinned) {
      instance->SetCachedState(kDcUnpinned);
      manager->UnpinDirectory(source, path);
      return true;
    }
    if (requested == kDcReset && current != kDcNotCached) {
      manager->UnpinDirectory(source, path);
      instance->SetCachedState(kDcNotCached);
      return true;
    }
    LogPrintf(kLogWarning, "[Pinning] Invalid pin type requested: %s", requested_text);
    errno = EINVAL;
    return false;
  }
  const Clock::time_point start = Clock::now();
  const std::string etag = PinEtag(path);
  std::shared_ptr<DiskCache> instance =
      etag.empty() ? nullptr : manager->GetInstance(location, etag, false);
  if (instance == nullptr || requested == kDcParentPinned) {
    LogPrintf(kLogWarning,
              "failed to lock disk cache instance for path %s, cannot set pinning state",
              path.c_str());
    errno = instance == nullptr ? EIO : EINVAL;
    return false;
  }
  LogPrintf(kLogTrace, "[Pinning] file %s got weak_ptr to dc instance", path.c_str());
  const uint32_t current = instance->GetCachedState();
  if (requested == kDcPinned || requested == kDcInProgress) {
    LogPrintf(kLogTrace, "[Pinning] file %s acquired lock on dc instance. dc state: %s",
              path.c_str(), DiskCacheCachedStateName(current));
    if (current == kDcInProgress) {
      LogPrintf(kLogDebug, "[Pinning] file %s is already being pinned", path.c_str());
      return true;
    }
    if (current == kDcPinned && requested == kDcPinned) {
      LogPrintf(kLogDebug, "[Pinning] file %s is already pinned", path.c_str());
      return true;
    }
    LogPrintf(kLogTrace, "[Pinning] file %s opening file for bg fetch", path.c_str());
    if (!manager->FetchInBackground(source, path, kDcPinned)) {
      errno = EIO;
      return false;
    }
    LogPrintf(kLogDebug, "[Pinning] request %s completed, took %fms", path.c_str(),
              MillisSince(start));
    return true;
  }
  manager->WithdrawFilePin(location);
  instance->Destroy();
  if (requested == kDcUnpinned) {
    if (current == kDcParentPinned)
      instance->SetCachedState(kDcUnpinned);
    LogPrintf(kLogDebug, "Unpinned file %s took %fms to unpin", path.c_str(), MillisSince(start));
  } else {
    LogPrintf(kLogDebug, "Reseting pinned state for file %s took %fms", path.c_str(),
              MillisSince(start));
  }
  return true;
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
