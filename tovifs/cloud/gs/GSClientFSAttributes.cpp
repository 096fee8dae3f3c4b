// POSIX attributes of GSClientFS: the attribute thread (the shared cloud attribute layer) with
// what it needs of Google buckets (custom metadata keys PATCHed onto the object, hidden
// attribute objects created and removed), and the object operations the shared core
// (CloudClientFS: utimes, links) calls: the empty side objects whose names carry a link, and the
// rewrite that moves a hard-linked file's object to its next name. No link writes an object body.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>

#include "tovifs/attributes/HiddenObjects.h"
#include "tovifs/attributes/LinkRecords.h"
#include "tovifs/cloud/CloudAttributes.h"
#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/cloud/GSPathSupport.h"
#include "tovifs/cloud/gs/GSClientFS.h"
#include "tovifs/cloud/gs/GSClientOps.h"
#include "tovifs/files/WriteCache.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

namespace {

// Carries POSIX attribute changes from the shared layers to the bucket. The attribute thread hands
// its records to SavePosixMetadata, which turns each into metadata pairs and lets
// SaveObjectPosixMetadata PATCH them in a task per record; hidden attribute objects go through
// UpdateAttributeSubdir instead. Clients come in two forms: the manager hands out a GSClient,
// while the cache and the link code hold a GSMetadataClient around it, which GSClientOf unwraps,
// giving null for an empty slot or another kind. The thread's callbacks keep `this` and a
// reference to the cache, so both must outlive the running thread.
std::shared_ptr<GSClient> GSClientOf(const CloudClientPtr& client) {
  auto slot = std::dynamic_pointer_cast<GSMetadataClient>(client);
  return slot != nullptr ? slot->client() : nullptr;
}

}  // namespace

// Nothing is kept between calls: the client's credentials and the cache's settings are asked again
// each time.
bool GSClientFS::PosixApplies(const GSClient& client) {
  return IsPosixEnabled(client.GetCredentials(), PosixAttributesApply(ListingSettings{}, Cache()));
}

// ---- the attribute thread ----

void GSClientFS::StartBackground() {
  StartCommonBackground(*GSClientManager::Instance());
  // Default-constructed credentials name no bucket, so the thread may not start here;
  // StartAttributeUpkeep tries again with the credentials of an actual entry.
  Credentials defaults;
  StartAttributeThread(defaults);
  ResumePins();
}

void GSClientFS::StartAttributeThread(const Credentials& credentials) {
  GSCachedMetadata& cache = Cache();
  const PosixSettings& settings = cache.GetPosixSettings();
  // Returning before Start leaves a thread that already runs untouched.
  if (!settings.sgCleanup && !IsPosixEnabled(credentials, settings.posix)) return;
  CloudAttributeBackEnd back_end;
  // A kind of 0 means no answer: the client is not a Google one, or the type lookup failed.
  // `cache` refers to the object Cache() returned, not to a local, so the capture stays valid
  // after this method ends.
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
        // The client is looked up for each name, because one call may hold names from several
        // buckets.
        auto client = GSClientManager::Instance()->GetClientAs<GSClient>(name, true);
        if (client == nullptr) return -1;
        if (create) return GSClientOps::CreateEmptyFile(client, location, true);
        const int rc = GSClientOps::Rm(client, location, 0);
        // An object that is already gone counts as removed, so repeating a deletion does not
        // report a failure.
        return rc == kGSRemoved || rc == kGSNotFound || rc == kGSPersistentNotFound ? 0 : -1;
      });
}

bool GSClientFS::SavePosixMetadata(const std::vector<PosixAttributes>& records, int threads) {
  // Shared by tasks on several threads and only ever turned to false, so one failed record fails
  // the result while the others are still written. It lives on this stack, so RunCloudTasks must
  // not return before its tasks have ended.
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

std::map<std::string, std::string> GSClientFS::PendingPosixMetadata(const GSClient& client,
                                                                    const CLOUDURI& location) {
  std::map<std::string, std::string> out;
  PosixAttributes record;
  if (!PendingFileAttributes(client.GetCredentials().posix_mode, location, &record)) return out;
  // Should a key occur twice among the pairs, the last value wins.
  for (auto& [key, value] : BuildPosixMetadata(record, kMetadataStyleGoogle)) out[key] = value;
  return out;
}

int GSClientFS::SaveObjectPosixMetadata(const std::string& path, const MetadataPairs& pairs) {
  // Success gives the caller back the errno it came with, whatever the requests below set on the
  // way; a failed request leaves its own.
  const int saved = errno;
  const CLOUDURI location = GSClientManager::Instance()->ParseUri(path);
  auto client = GSClientManager::Instance()->GetClientAs<GSClient>(path, true);
  if (client == nullptr) {
    LogPrintf(kLogWarning, "Client for specified bucket is not available");
    errno = EINVAL;
    return -1;
  }
  // The trailing slash alone tells a directory's marker from a file, so callers must pass
  // directory paths with it.
  const bool directory = !path.empty() && path.back() == '/';
  // An upload still in flight would replace the metadata written here.
  if (!directory) WriteCache::Instance()->Synchronize(path, wait_limit_);
  // An optional without a value would ask for the key's removal; here each key gets a value, so
  // this PATCH removes none.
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

// ---- links ----

SideFileOps GSClientFS::LinkSideFileOps() {
  SideFileOps ops;
  // Neither callback captures anything: the client comes with the call, so the operations do not
  // depend on this object's lifetime.
  ops.create = [](const CloudClientPtr& client, const CLOUDURI& location) {
    auto gs = GSClientOf(client);
    return gs == nullptr ? -1 : GSClientOps::CreateEmptyFile(gs, location, true);
  };
  ops.remove = [](const CloudClientPtr& client, const CLOUDURI& location) {
    auto gs = GSClientOf(client);
    // The outcome is dropped, so a side object that could not be removed is not reported to the
    // caller.
    if (gs != nullptr) (void)GSClientOps::Rm(gs, location, 0);
  };
  return ops;
}

int GSClientFS::bucketQuery(const std::string& location, bool enable) {
  const std::string cloud = ToCloudUri(location.c_str());
  if (enable) {
    GSClientManager::Instance()->EnablePosixForBucket(cloud);
  } else {
    GSClientManager::Instance()->DisablePosixForBucket(cloud);
  }
  return 0;
}

bool GSClientFS::IsPosixEnabledForEntry(const char* path) {
  return path != nullptr && EntryKeepsPosix(ResolveEntry(path));
}

// An entry without a client, or with one of another service, fails the cast and counts as keeping
// no POSIX attributes.
bool GSClientFS::EntryKeepsPosix(const CloudEntry& entry) {
  auto client = std::dynamic_pointer_cast<GSClient>(entry.client);
  return client != nullptr && PosixApplies(*client);
}

// `at` supplies only the client; the object is written at `location`, which may be another name.
int GSClientFS::WriteEmptyObject(const CloudEntry& at, const CLOUDURI& location) {
  auto client = GSClientOf(at.slot);
  return client == nullptr ? -1 : GSClientOps::CreateEmptyFile(client, location, false);
}

// The source entry's client makes the whole copy, so its credentials must also reach `to`. Without
// a client the result is -1 and no request is sent.
int GSClientFS::CopyObjectTo(const CloudEntry& from, const CLOUDURI& to) {
  auto client = GSClientOf(from.slot);
  return client != nullptr &&
                 GSClientOps::RemoteCopy(client, from.location, to, std::nullopt, 0) == 0
             ? 0
             : -1;
}

void GSClientFS::StartAttributeUpkeep(const CloudEntry& entry) {
  // The check comes first because starting again would stop and join the running thread. The entry
  // must have a client, as it is dereferenced untested.
  if (!attribute_thread_.Running()) StartAttributeThread(entry.client->GetCredentials());
}

}  // namespace tovi
