// POSIX attributes and links of GSClientFS: utimes into the metadata cache, the attribute thread
// (the shared cloud attribute layer) with what it needs of Google buckets (custom metadata keys
// PATCHed onto the object, hidden attribute objects created and removed), and symbolic and hard
// links, which are entries of the metadata cache plus empty side objects in the hidden attribute
// area of their directory whose names carry the link. No link writes an object body.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>

#include "tovifs/attributes/HiddenObjects.h"
#include "tovifs/attributes/LinkRecords.h"
#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/cloud/GSPathSupport.h"
#include "tovifs/cloud/gs/GSClientFS.h"
#include "tovifs/cloud/gs/GSClientOps.h"
#include "tovifs/files/WriteCache.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

namespace {

std::shared_ptr<GSClient> GSClientOf(const CloudClientPtr& client) {
  auto slot = std::dynamic_pointer_cast<GSMetadataClient>(client);
  return slot != nullptr ? slot->client() : nullptr;
}

}  // namespace

bool GSClientFS::PosixApplies(const GSClient& client) {
  return IsPosixEnabled(client.GetCredentials(), PosixAttributesApply(ListingSettings{}, Cache()));
}

// ---- the attribute thread ----

void GSClientFS::StartBackground() {
  Credentials defaults;
  StartAttributeThread(defaults);
}

void GSClientFS::StartAttributeThread(const Credentials& credentials) {
  GSCachedMetadata& cache = Cache();
  const PosixSettings& settings = cache.GetPosixSettings();
  if (!settings.sgCleanup && !IsPosixEnabled(credentials, settings.posix)) return;
  CloudAttributeBackEnd back_end;
  back_end.cached_kind = [&cache](const std::string& object_path,
                                  const std::shared_ptr<CloudClient>& client) -> char {
    auto gs = std::dynamic_pointer_cast<GSClient>(client);
    if (gs == nullptr) return 0;
    char kind = 0;
    if (cache.GetObjectType(object_path, std::make_shared<GSMetadataClient>(gs), &kind) != 0) {
      return 0;
    }
    return kind;
  };
  back_end.save_metadata = [this](const std::vector<PosixAttributes>& records, int threads) {
    return SavePosixMetadata(records, threads);
  };
  (void)attribute_thread_.Start(*this, *GSClientManager::Instance(), *queue_, cache,
                                std::move(back_end), true);
}

void GSClientFS::StopAttributeThread() { attribute_thread_.Stop(std::chrono::seconds(30)); }

bool GSClientFS::FlushAttributes() { return attribute_thread_.Flush(); }

int GSClientFS::UpdateAttributeSubdir(const std::set<std::string>& names_to_delete,
                                      const std::vector<std::string>& names_to_create,
                                      int parallelism) {
  return UpdateCloudAttributeObjects(
      *this, *GSClientManager::Instance(), names_to_delete, names_to_create, parallelism,
      [](const std::string& name, const CLOUDURI& location, bool create) {
        auto client = GSClientManager::Instance()->GetClientAs<GSClient>(name, true);
        if (client == nullptr) return -1;
        if (create) return GSClientOps::CreateEmptyFile(client, location, true);
        const int rc = GSClientOps::Rm(client, location, 0);
        return rc == kGSRemoved || rc == kGSNotFound || rc == kGSPersistentNotFound ? 0 : -1;
      });
}

bool GSClientFS::SavePosixMetadata(const std::vector<PosixAttributes>& records, int threads) {
  std::atomic<bool> ok{true};
  std::vector<std::function<void()>> tasks;
  for (const PosixAttributes& r : records) {
    MetadataPairs pairs = BuildPosixMetadata(r, kMetadataStyleGoogle);
    std::string path = r.object_path;
    tasks.push_back([this, &ok, path, pairs] {
      if (SaveObjectPosixMetadata(path, pairs) != 0) ok = false;
    });
  }
  RunCloudTasks("gs_psx_savemd", threads, std::move(tasks));
  return ok.load();
}

int GSClientFS::SaveObjectPosixMetadata(const std::string& path, const MetadataPairs& pairs) {
  const int saved = errno;
  const CLOUDURI location = GSClientManager::Instance()->ParseUri(path);
  auto client = GSClientManager::Instance()->GetClientAs<GSClient>(path, true);
  if (client == nullptr) {
    LogPrintf(kLogWarning, "Client for specified bucket is not available");
    errno = EINVAL;
    return -1;
  }
  const bool directory = !path.empty() && path.back() == '/';
  // An upload still in flight would replace the metadata written here.
  if (!directory) WriteCache::Instance()->Synchronize(path, wait_limit_);
  std::map<std::string, std::optional<std::string>> keys;
  for (const auto& [key, value] : pairs) keys[key] = value;
  if (GSClientOps::PatchMetadataKeys(client, location, keys) != 0) {
    if (directory && errno == ENOENT) {
      // A directory known only by the objects below it has no marker to carry metadata; its
      // attribute objects hold its attributes.
      errno = saved;
      return 0;
    }
    LogPrintf(kLogWarning, "Unable to update metadata for %s: %s", path.c_str(),
              std::strerror(errno));
    return -1;
  }
  errno = saved;
  return 0;
}

// ---- utimes ----

bool GSClientFS::utimes(const char* path, const SetAttrRecord& attrs) {
  if (path == nullptr || path[0] == '\0') {
    errno = EINVAL;
    return false;
  }
  const int saved = errno;
  Target t = Resolve(path, false);
  if (!IsWithinPathLimits(t.location)) {
    errno = ENAMETOOLONG;
    return false;
  }
  PosixStat st;
  if (stat(path, st, true, nullptr) != 0) {
    errno = ENOENT;
    return false;
  }
  const uint32_t type = (st.st_mode & S_IFMT) == S_IFDIR ? S_IFDIR : S_IFREG;
  if (NamesBucketOnly(t.location)) {
    errno = EPERM;
    return false;
  }
  std::string cloud = t.cloud;
  if (type == S_IFDIR && cloud.back() != '/') cloud += '/';
  if (t.client == nullptr) {
    errno = EINVAL;
    return false;
  }
  if (!PosixApplies(*t.client)) {
    // A new file's upload gives it the current time: touch of a new name succeeds.
    if (type == S_IFREG && SetsOnlyTheStoreTime(attrs, Cache().CheckCreateRequested(t.cloud), st.st_mtim)) {
      errno = saved;
      return true;
    }
    errno = ENOTSUP;  // nothing of the change can be kept
    return false;
  }
  // A closed file's upload still running ends by stamping its own time on the entry: the
  // change goes on after it.
  if (type == S_IFREG) WriteCache::Instance()->Synchronize(t.cloud, wait_limit_, true);
  GSCachedMetadata& cache = Cache();
  if (!ApplyAttributeChange(cache, cloud, type, attrs)) return false;
  if (!attribute_thread_.Running()) StartAttributeThread(t.client->GetCredentials());
  cache.SetAttributes(cloud, t.slot, std::string(), std::string(), std::string());
  errno = saved;
  return true;
}

// ---- links ----

SideFileOps GSClientFS::LinkSideFileOps() {
  SideFileOps ops;
  ops.create = [](const CloudClientPtr& client, const CLOUDURI& location) {
    auto gs = GSClientOf(client);
    return gs == nullptr ? -1 : GSClientOps::CreateEmptyFile(gs, location, true);
  };
  ops.remove = [](const CloudClientPtr& client, const CLOUDURI& location) {
    auto gs = GSClientOf(client);
    if (gs != nullptr) (void)GSClientOps::Rm(gs, location, 0);
  };
  return ops;
}

int GSClientFS::RemoveLinkName(const Target& t, const TransportPtr& record) {
  GSCachedMetadata& cache = Cache();
  const char kind = record->kind();
  auto link = std::dynamic_pointer_cast<CloudList::TransportRecordSymlink>(record);
  if (link == nullptr || !IsLinkKind(kind)) return 1;
  if (kind == 'H' || kind == 'h') {
    // A second name: its records go, the original's referee list loses it.
    if (!IsSafeLinkKey(link->target())) {
      errno = EINVAL;
      return -1;
    }
    if (!cache.RemoveHardLinkEntry(t.location, t.cloud, link->target(), t.slot,
                                   LinkSideFileOps())) {
      if (errno == 0) errno = EIO;
      return -1;
    }
    return 0;
  }
  if (kind == 'S') {
    // A dated removal record hides the link's records from every later listing.
    const ListingSettings limits = GSMetadataClient(t.client).Settings();
    PosixAttributes none;
    none.st_mode = kModeNotSet;
    const std::vector<std::string> names =
        BuildLinkRecordNames(t.cloud, std::nullopt, none, limits.splitAt >= 2 ? limits.splitAt : 250,
                             limits.maxPath, true, 0, 0);
    if (names.empty()) {
      if (errno == 0) errno = ENAMETOOLONG;
      return -1;
    }
    for (const std::string& name : names) {
      if (GSClientOps::CreateEmptyFile(t.client, GSClientManager::Instance()->ParseUri(name),
                                       false) != 0) {
        LogPrintf(kLogError, "The removal record of the link %s could not be written",
                  t.cloud.c_str());
        return -1;
      }
    }
    cache.DeleteObject(cache.NewTransID(), t.cloud, 3, SpDirFlag::kDeletedByAction, 0);
    return 0;
  }
  auto hard = std::dynamic_pointer_cast<CloudList::TransportRecordHardLink>(record);
  if (hard == nullptr || hard->backLinks().empty()) return 1;
  // The first name goes; its last referee becomes the object's name.
  const std::string referee = hard->backLinks().back();
  if (!IsSafeLinkKey(referee)) {
    errno = EINVAL;
    return -1;
  }
  const CLOUDURI heir = LinkKeyLocation(t.location, referee);
  if (kind == 'f' && GSClientOps::RemoteCopy(t.client, t.location, heir, std::nullopt, 0) != 0) {
    LogPrintf(kLogError, "The object of %s could not be copied to its next name",
              t.cloud.c_str());
    errno = EIO;
    return -1;
  }
  auto [moved, error] =
      cache.MoveHardLinkOriginal(t.location, t.cloud, t.slot, referee, LinkSideFileOps());
  (void)moved;
  if (error != 0) {
    errno = error;
    return -1;
  }
  if (kind == 'f') {
    cache.DeleteObject(cache.NewTransID(), t.cloud, 3, SpDirFlag::kDeletedByAction, 0);
    queue_->Add(t.location, false);
  }
  return 0;
}

void GSClientFS::TouchParentOf(const std::string& cloud) {
  TouchCloudParent(*this, cloud);
}

void GSClientFS::FillLinkStat(const Target& t, const CloudList::TransportRecord& record,
                              PosixStat& st) {
  FillHardLinkStat(*this, Cache(), t.location, t.slot, record, st);
}

std::string GSClientFS::readlink(const char* path, bool& hard_link) {
  hard_link = false;
  const int saved = errno;
  Target t = Resolve(path, false);
  if (t.client == nullptr) {
    errno = EINVAL;
    return std::string();
  }
  if (!PosixApplies(*t.client)) {
    errno = ENOTSUP;
    return std::string();
  }
  errno = saved;
  return ReadCachedLink(Cache(), t.cloud, t.slot, hard_link);
}

bool GSClientFS::link(const char* existing_path, const char* new_path) {
  const int saved = errno;
  if (existing_path == nullptr || new_path == nullptr || std::strlen(existing_path) < 2 ||
      std::strlen(new_path) < 2) {
    errno = EACCES;
    return false;
  }
  Target from = Resolve(existing_path, false);
  if (from.client == nullptr) {
    errno = ENOENT;
    return false;
  }
  if (!PosixApplies(*from.client)) {
    // The bucket keeps no links: refused like a symbolic link there, and not made another way
    // (a copy in its place would not be the same file).
    errno = EPERM;
    return false;
  }
  Target to = Resolve(new_path, false);
  if (from.location.leading != to.location.leading || from.location.bucket != to.location.bucket) {
    errno = EXDEV;  // hard links do not cross buckets
    return false;
  }
  if (!IsWithinPathLimits(to.location) || !IsWithinPathLimits(from.location)) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (NamesBucketOnly(from.location) || NamesBucketOnly(to.location)) {
    errno = EACCES;
    return false;
  }
  if (to.client == nullptr) {
    errno = ENOENT;
    return false;
  }
  if (!AddCachedHardLink(*this, Cache(), from.location, from.cloud, from.slot, to.location,
                         to.cloud, to.slot, LinkSideFileOps())) {
    return false;
  }
  TouchParentOf(to.cloud);
  errno = saved;
  return true;
}

bool GSClientFS::symlink(const char* target, const char* link_path) {
  const int saved = errno;
  if (target == nullptr || target[0] == '\0') {
    errno = EINVAL;
    return false;
  }
  Target t = Resolve(link_path, false);
  if (t.client == nullptr) {
    errno = ENOENT;
    return false;
  }
  if (!PosixApplies(*t.client)) {
    errno = ENOTSUP;
    return false;
  }
  if (!IsWithinPathLimits(t.location)) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (NamesBucketOnly(t.location)) {
    errno = EACCES;
    return false;
  }
  // A deletion of the same name still queued finishes first, or it would remove the link.
  if (queue_->Remove(t.location, false, true) != 0) return false;
  GSCachedMetadata& cache = Cache();
  if (cache.SmartGetStatInfo(t.cloud, true, t.slot, 0).record != nullptr) {
    errno = EEXIST;
    return false;
  }
  errno = saved;
  const PosixTime now = WallClockNow();
  const uint64_t now_ms = static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  if (!cache.AddSymlink(t.location, t.cloud, target, t.slot, now_ms, LinkSideFileOps())) {
    return false;
  }
  TouchParentOf(t.cloud);
  errno = saved;
  return true;
}

}  // namespace tovi
