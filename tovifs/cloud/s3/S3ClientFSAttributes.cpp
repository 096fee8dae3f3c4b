// POSIX attributes of S3ClientFS: utimes into the metadata cache, the attribute runner that
// writes pending changes to the bucket (hidden attribute objects, and object metadata where the
// bucket keeps it), the codec through which the cache names link side files and reads attribute
// objects back from listings, and the small metadata queries (tags and ACLs, copy checks).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "common/SharePersist/SpKey128.h"
#include "tovifs/attributes/HiddenObjects.h"
#include "tovifs/attributes/LinkRecords.h"
#include "tovifs/attributes/RecordParser.h"
#include "tovifs/cloud/AttributeMaintenanceRunner.h"
#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/cloud/s3/S3ClientFS.h"
#include "tovifs/cloud/s3/S3ClientFileOps.h"
#include "tovifs/cloud/s3/S3CopyFileHandler.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/ThreadPool.h"
#include "tovifs/metadata/ClientFileCCMA.h"

namespace tovi {

namespace {

using Ops = S3ClientFileOps;

// Stands in for the bucket while link names are built from object keys: the name builders
// want a whole location, the cache wants object keys back.
constexpr const char kKeyBase[] = "s3://b";

std::string Slashed(const std::string& key) {
  return !key.empty() && key.front() == '/' ? key : "/" + key;
}

std::vector<std::string> KeysOf(std::vector<std::string> names) {
  const size_t cut = sizeof(kKeyBase);  // the base and its "/"
  for (std::string& n : names) n = n.size() > cut ? n.substr(cut) : std::string();
  return names;
}

size_t PeriodOf(const ListingSettings& limits) {
  return limits.splitAt >= 2 ? static_cast<size_t>(limits.splitAt) : 250;
}

// Runs `tasks` on a pool of up to `threads` workers, or here with fewer than two; returns once
// all have run.
void RunAll(const char* name, int threads, std::vector<std::function<void()>> tasks) {
  if (threads < 2 || tasks.size() < 2) {
    for (auto& t : tasks) t();
    return;
  }
  try {
    ThreadPool pool(name, std::min<int64_t>(threads, static_cast<int64_t>(tasks.size())), 1);
    for (auto& t : tasks) (void)pool.enqueueWithStartTime(ThreadPool::Now(), std::move(t));
    pool.Shutdown(false);
  } catch (const std::exception& e) {
    LogPrintf(kLogWarning, "%s: %s; working on the calling thread", name, e.what());
    for (auto& t : tasks) {
      if (t) t();
    }
  }
}

}  // namespace

// ---- link keys read from the bucket ----

bool IsSafeLinkKey(const std::string& key) {
  if (key.empty() || key.front() != '/' || key.find('\0') != std::string::npos) return false;
  size_t start = 1;
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string::npos) end = key.size();
    if (key.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

namespace {

// Hard-link records whose original or referees could lead anywhere but to an object key of the
// same bucket are dropped: a key must start with "/" and hold no ".." element.
bool SafeLinkRecord(const TransportPtr& record, const std::string& where) {
  auto hard = std::dynamic_pointer_cast<CloudList::TransportRecordHardLink>(record);
  if (hard == nullptr) return record != nullptr;
  bool ok = true;
  if (record->kind() == 'H' || record->kind() == 'h') ok = IsSafeLinkKey(hard->target());
  for (const std::string& back : hard->backLinks()) ok = ok && IsSafeLinkKey(back);
  if (!ok) {
    LogPrintf(kLogWarning, "Ignoring the hard-link record of %s in %s: it names no key of the bucket",
              record->name().c_str(), where.c_str());
  }
  return ok;
}

bool AppendSafeLinks(const RecordList& links, TransportList* parts, const std::string& where) {
  if (parts == nullptr) return false;
  const size_t before = parts->size();
  for (const TransportPtr& r : links) {
    if (SafeLinkRecord(r, where)) parts->push_back(r);
  }
  if (before != 0 && parts->size() != before) {
    std::stable_sort(parts->begin(), parts->end(),
                     [](const TransportPtr& a, const TransportPtr& b) { return a->name() < b->name(); });
  }
  return parts->size() != before;
}

// The attribute layer's names and records as the metadata cache asks for them.
class S3AttributeCodec : public SideFileNamer, public AttributeRecordParser {
 public:
  std::vector<std::string> AttributeObjectNames(const std::string& object_key,
                                                const std::string* link, uint32_t flags,
                                                uint64_t value, bool marker_only,
                                                const ListingSettings& limits) override {
    std::optional<std::string> target;
    if (link != nullptr) {
      target = *link;
    } else if (!marker_only) {
      target = std::string();
    }
    PosixAttributes none;
    none.st_mode = kModeNotSet;
    return KeysOf(BuildLinkRecordNames(kKeyBase + Slashed(object_key), target, none,
                                       PeriodOf(limits), limits.maxPath, marker_only,
                                       static_cast<uint8_t>(flags & 0x7), value));
  }
  std::vector<std::string> HardLinkPairNames(const std::string& original_key,
                                             const std::string& link_key, bool remove,
                                             const ListingSettings& limits) override {
    return KeysOf(BuildHardLinkSideFileNames(kKeyBase + Slashed(original_key), Slashed(link_key),
                                             remove, PeriodOf(limits), limits.maxPath));
  }

  AttributeRecordMap ParseRecords(const TransportList& attribute_objects,
                                  const TransportList& listed, TransportList* parts,
                                  const std::string& description) override {
    PosixRecordMap merged;
    AclMap acls;
    RecordList links;
    const LocationParser parser = [](const std::string& text) {
      return S3ClientManager::Instance()->ParseUri(text);
    };
    tovi::ParseRecords(merged, parser, attribute_objects, listed, acls, links, description,
                       nullptr, nullptr);
    AttributeRecordMap out;
    for (const auto& [hash, r] : merged) {
      if (r.record_hash.size() != 16) continue;
      AttributeRecord a;
      a.digest = Hash128::FromBytes(r.record_hash);
      a.path = r.origin_object;
      a.uid = r.st_uid;
      a.gid = r.st_gid;
      a.mtime = SpTimeField{r.st_mtim.sec, r.st_mtim.nsec, 0};
      a.ctime = SpTimeField{r.st_ctim.sec, r.st_ctim.nsec, 0};
      a.atime = a.mtime;
      a.mode = r.st_mode;
      a.mask = r.mask;
      a.pushState = 129;
      a.written = true;
      out.emplace(a.digest, std::move(a));
    }
    AppendSafeLinks(links, parts, description);
    return out;
  }
  bool AssembleListingRecords(const TransportList& part_objects, TransportList* parts,
                              const std::string& description) override {
    RecordList links;
    tovi::AssembleListingRecords(part_objects, links, false, description);
    return AppendSafeLinks(links, parts, description);
  }
};

PosixAttributes ToPosix(const AttributeRecord& r) {
  PosixAttributes p;
  p.origin_object = r.path;
  p.object_path = r.path;
  p.timestamp_nsec = r.timeNs;
  p.st_uid = r.uid;
  p.st_gid = r.gid;
  p.st_atim = {r.atime.sec, r.atime.nsec};
  p.st_mtim = {r.mtime.sec, r.mtime.nsec};
  p.st_ctim = {r.ctime.sec, r.ctime.nsec};
  p.st_mode = r.mode;
  p.record_hash = Hash128::ToBytes(r.digest);
  p.mask = r.mask;
  p.cloud_metadata_written = r.written;
  return p;
}

}  // namespace

void S3ClientFS::InstallAttributeCodec(S3CachedMetadata& cache) {
  auto codec = std::make_shared<S3AttributeCodec>();
  cache.SetSideFileNamer(codec);
  cache.SetAttributeParser(codec);
}

// ---- the attribute runner ----

// What the runner needs of this file system. Passes run one at a time (the runner's mutex), so
// the record of what was handed out needs no lock of its own beyond the one guarding it against
// a concurrent StopAttributeThread.
class S3AttributeHost : public AttributeRunnerHost<PosixAttributes> {
 public:
  explicit S3AttributeHost(S3ClientFS& fs) : fs_(fs) {}

  std::vector<PosixAttributes> GetAttributesToWrite(uint32_t min_age_ms) override {
    S3CachedMetadata& cache = fs_.Cache();
    std::lock_guard<std::mutex> lock(mutex_);
    // What the last pass handed out and did not give back was written: only now is it settled.
    if (!handed_out_.empty()) cache.AcknowledgeAttributes(handed_out_, true);
    handed_out_ = cache.GetAttributesToWrite(min_age_ms);
    std::vector<PosixAttributes> out;
    out.reserve(handed_out_.size());
    for (const AttributeRecord& r : handed_out_) out.push_back(ToPosix(r));
    return out;
  }
  std::vector<std::string> GetAttributeRecordsToPersist() override {
    return fs_.Cache().GetAttributeRecordsToPersist();
  }
  void ReturnAttributes(std::vector<PosixAttributes> records) override {
    std::vector<AttributeRecord> back;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const PosixAttributes& p : records) {
        auto it = std::find_if(handed_out_.begin(), handed_out_.end(), [&](const AttributeRecord& r) {
          return r.timeNs == p.timestamp_nsec && Hash128::ToBytes(r.digest) == p.record_hash;
        });
        if (it == handed_out_.end()) continue;
        back.push_back(std::move(*it));
        handed_out_.erase(it);
      }
    }
    fs_.Cache().AcknowledgeAttributes(back, false);
  }
  char CachedKind(const std::string& object_path,
                  const std::shared_ptr<CloudClient>& client) override {
    auto s3 = std::dynamic_pointer_cast<S3Client>(client);
    if (s3 == nullptr) return 0;
    char kind = 0;
    if (fs_.Cache().GetObjectType(object_path, std::make_shared<S3MetadataClient>(s3), &kind) != 0) {
      return 0;
    }
    return kind;
  }
  std::vector<std::pair<std::string, std::string>> EncodeAttributeMarker(
      const PosixAttributes& record, size_t prefix_length, uint32_t period,
      int32_t max_name) override {
    const bool removal = record.mask == 0 && record.st_mode == kModeNotSet;
    auto pairs = tovi::EncodeAttributeMarker(record, static_cast<int64_t>(prefix_length),
                                             period >= 2 ? period : 250, max_name, removal);
    // The runner puts the names right after the directory's path (which ends with "/").
    for (auto& pair : pairs) pair.first = std::string(kHiddenDir) + pair.first;
    return pairs;
  }
  std::vector<std::string> EncodeAttributePayloadParts(const std::vector<PosixAttributes>& records,
                                                       const std::string& prefix, uint32_t period,
                                                       int32_t max_name) override {
    std::string dir = prefix;
    if (dir.empty() || dir.back() != '/') dir += '/';
    return tovi::EncodeAttributePayloadParts(records, HiddenDirectoryOf(dir),
                                             period >= 2 ? period : 250, max_name);
  }
  bool SavePosixMetadata(const std::vector<PosixAttributes>& records, int parallelism) override {
    return fs_.SavePosixMetadata(records, parallelism);
  }
  bool AttrCleanup() override { return fs_.Cache().GetPosixSettings().attrCleanup; }
  bool MarkerCleanup() override { return fs_.Cache().GetPosixSettings().sgCleanup; }

 private:
  S3ClientFS& fs_;
  std::mutex mutex_;  // guards handed_out_
  std::vector<AttributeRecord> handed_out_;
};

struct S3ClientFS::AttributeUpkeep {
  explicit AttributeUpkeep(S3ClientFS& fs)
      : host(fs), runner(fs, *S3ClientManager::Instance(), fs.DeleteQueue(), host) {}
  S3AttributeHost host;
  PosixAttributeMaintenanceRunner<PosixAttributes> runner;
};

void S3ClientFS::StartBackground() {
  Credentials defaults;
  StartAttributeThread(defaults);
  ResumePins();
}

void S3ClientFS::StartAttributeThread(const Credentials& credentials) {
  const PosixSettings& settings = Cache().GetPosixSettings();
  if (!settings.sgCleanup && !IsPosixEnabled(credentials, settings.posix)) return;
  std::lock_guard<std::mutex> lock(upkeep_mutex_);
  if (upkeep_ != nullptr) return;
  try {
    auto upkeep = std::make_shared<AttributeUpkeep>(*this);
    upkeep->runner.Start();
    upkeep_ = std::move(upkeep);
  } catch (const std::exception& e) {
    LogPrintf(kLogError, "The POSIX attribute thread did not start: %s", e.what());
  }
}

void S3ClientFS::StopAttributeThread() {
  std::shared_ptr<AttributeUpkeep> upkeep;
  {
    std::lock_guard<std::mutex> lock(upkeep_mutex_);
    upkeep = std::move(upkeep_);
  }
  if (upkeep != nullptr) upkeep->runner.Stop(std::chrono::seconds(30));
}

void S3ClientFS::ForgetAttributeThreadAfterFork() {
  // The mutex may have been held by a thread of the parent: it is not taken here.
  if (upkeep_ != nullptr) (void)new std::shared_ptr<AttributeUpkeep>(std::move(upkeep_));
  upkeep_.reset();
}

bool S3ClientFS::FlushAttributes() {
  std::shared_ptr<AttributeUpkeep> upkeep;
  {
    std::lock_guard<std::mutex> lock(upkeep_mutex_);
    upkeep = upkeep_;
  }
  if (upkeep == nullptr) return false;
  upkeep->runner.PersistAttributesPass(0);
  return true;
}

void S3ClientFS::SetAttributeObjectWriterForTesting(AttributeObjectWriter writer) {
  std::lock_guard<std::mutex> lock(upkeep_mutex_);
  attribute_writer_ = std::move(writer);
}

int S3ClientFS::UpdateAttributeSubdir(const std::set<std::string>& names_to_delete,
                                      const std::vector<std::string>& names_to_create,
                                      int parallelism) {
  AttributeObjectWriter writer;
  {
    std::lock_guard<std::mutex> lock(upkeep_mutex_);
    writer = attribute_writer_;
  }
  if (!writer) {
    writer = [](const std::shared_ptr<S3Client>& client, const CLOUDURI& location, bool create) {
      return create ? Ops::CreateEmptyFile(client, location, false, false)
                    : Ops::Rm(client, location, 0);
    };
  }
  std::atomic<int> handled{0};
  std::vector<std::function<void()>> tasks;
  auto add = [&](const std::string& name, bool create) {
    if (name.find(kHiddenMarkerText) == std::string::npos) return;
    auto client = S3ClientManager::Instance()->GetClientAs<S3Client>(name, true);
    if (client == nullptr) return;
    const CLOUDURI location = S3ClientManager::Instance()->ParseUri(name);
    tasks.push_back([&handled, writer, client, location, create] {
      if (writer(client, location, create) == 0) ++handled;
    });
  };
  for (const std::string& name : names_to_delete) add(name, false);
  for (const std::string& name : names_to_create) {
    // Markers of a directory that is gone meanwhile are not written: nothing is left to do.
    const std::string directory = name.substr(0, name.find(kHiddenMarkerText));
    if (name.find(kHiddenMarkerText) != std::string::npos && isOfType(directory.c_str(), false)) {
      add(name, true);
    } else {
      ++handled;
    }
  }
  RunAll("s3_psx_save", parallelism, std::move(tasks));
  return handled.load();
}

bool S3ClientFS::SavePosixMetadata(const std::vector<PosixAttributes>& records, int threads) {
  std::atomic<bool> ok{true};
  std::vector<std::function<void()>> tasks;
  for (const PosixAttributes& r : records) {
    MetadataPairs pairs = BuildPosixMetadata(r, kMetadataStyleS3);
    std::string path = r.object_path;
    tasks.push_back([this, &ok, path, pairs] {
      if (SaveObjectPosixMetadata(path, pairs) != 0) ok = false;
    });
  }
  RunAll("s3_psx_savemd", threads, std::move(tasks));
  return ok.load();
}

int S3ClientFS::SaveObjectPosixMetadata(std::string path, const MetadataPairs& pairs) {
  const int saved = errno;
  const CLOUDURI location = S3ClientManager::Instance()->ParseUri(path);
  auto client = S3ClientManager::Instance()->GetClientAs<S3Client>(path, true);
  if (client == nullptr) {
    LogPrintf(kLogWarning, "Client for specified bucket is not available");
    errno = EINVAL;
    return -1;
  }
  const bool directory = !path.empty() && path.back() == '/';
  if (directory && client->GetCredentials().directory_markers) {
    return 0;  // directories of such buckets keep no metadata
  }
  std::unique_ptr<S3ObjectRemoteMetadata> kept = GetRemoteMetadata(path);
  // The object is copied onto itself with the new user metadata.
  S3CopyFileHandler copy(client, location, client, location, pairs, false);
  if (copy.failed() || copy.Start() != 0) {
    if (directory && copy.error_code() == ENOENT) {
      // A directory known only by the keys below it has no object to carry metadata; its
      // attribute objects hold its attributes.
      errno = saved;
      return 0;
    }
    LogPrintf(kLogWarning, "Failed to update metadata for %s", path.c_str());
    return -1;
  }
  if (kept != nullptr && !PutRemoteMetadata(path, kept.get())) {
    LogPrintf(kLogWarning, "Failed to put back the tags and ACL of %s", path.c_str());
    return -1;
  }
  LogPrintf(kLogTrace, "Updated metadata for %s", path.c_str());
  errno = saved;
  return 0;
}

std::map<std::string, std::string> S3ClientFS::GetCustomMetadata(const CLOUDURI& location) {
  std::map<std::string, std::string> out;
  const std::string path = CloudUriToPath(location);
  auto client = S3ClientManager::Instance()->GetClientAs<S3Client>(path, true);
  if (client == nullptr) return out;
  const int32_t mode = client->GetCredentials().posix_mode;
  if (mode != Credentials::EnabledWithMetadata && mode != Credentials::PermissiveWithMetadata) {
    return out;
  }
  // Read only: the record is marked written by MarkCustomMetadataWritten once the upload that
  // carries these pairs has succeeded.
  CLOUDURI named = location;
  if (!path.empty() && path.back() == '/') named = S3ClientManager::Instance()->ParseUri(path + "dummy_entry");
  AttributeCacheEntry entry;
  if (!Cache().AttributeCacheEntryOf(S3CachedMetadata::AttributeKey(AttributeFolderOf(named)),
                                     &entry)) {
    return out;
  }
  auto it = entry.attributes.find(S3CachedMetadata::AttributeDigest(location, false));
  if (it == entry.attributes.end()) return out;
  PosixAttributes record = ToPosix(it->second);
  const bool directory = path.empty() || path.back() == '/';
  if (record.st_mode != kModeNotSet) record.st_mode |= directory ? S_IFDIR : S_IFREG;
  size_t total = 0;
  for (const auto& [key, value] : BuildPosixMetadata(record, kMetadataStyleS3)) {
    total += key.size() + value.size();
    if (total > 2047) {
      LogPrintf(kLogWarning,
                "Custom object metadata exeeds maximum allowed metadata size. Additional metadata "
                "will be truncated");
      break;
    }
    out[key] = value;
  }
  return out;
}

void S3ClientFS::MarkCustomMetadataWritten(const CLOUDURI& location) {
  Cache().GetAttributeToWriteAndMarkAsCloudMetadataWritten(location, CloudUriToPath(location),
                                                           nullptr);
}

// ---- utimes and the attribute queries ----

bool S3ClientFS::utimes(const char* path, const SetAttrRecord& attrs) {
  if (path == nullptr || path[0] == '\0') {
    errno = EINVAL;
    return false;
  }
  const int saved = errno;
  PosixStat st;
  const int found = stat(path, st, true, nullptr);
  Target t = Resolve(path, false);
  if (!IsWithinPathLimits(t.location)) {
    errno = ENAMETOOLONG;
    return false;
  }
  uint32_t type = 0;
  if (found == 0 && (st.st_mode & S_IFMT) != S_IFDIR) {
    type = S_IFREG;
  } else if (found == 0) {
    type = S_IFDIR;
  } else {
    errno = ENOENT;
    return false;
  }
  if ((t.location.prefix.empty() || t.location.prefix == "/") && t.location.name.empty()) {
    errno = EPERM;
    return false;
  }
  std::string cloud = t.cloud;
  if (type == S_IFDIR && cloud.back() != '/') cloud += '/';
  if (t.client == nullptr) {
    errno = ENOENT;
    return false;
  }
  if (!PosixApplies(*t.client)) {
    errno = ENOTSUP;  // nothing of the change can be kept
    return false;
  }
  S3CachedMetadata& cache = Cache();
  CommonCacheMetadataAdaptor::ClientFileCCMA entry(&cache, cloud.c_str());
  bool changed = false;
  if (attrs.HasMode()) {
    uint32_t mode = attrs.mode;
    if ((mode & S_IFMT) == 0) mode |= type;
    entry.UpdateMode(static_cast<int32_t>(mode));
    changed = true;
  }
  if (attrs.HasUid() || attrs.HasGid()) {
    // The ids go into the entry itself; a change that reaches no entry is no change.
    const int32_t uid = attrs.HasUid() ? static_cast<int32_t>(attrs.uid) : -1;
    const int32_t gid = attrs.HasGid() ? static_cast<int32_t>(attrs.gid) : -1;
    if (!cache.UpdateFileEntryAdaptor(cache.NewTransID(), entry.directoryKey(), -1,
                                      SpTimeField{0, 0, 0}, ForceChange{}, -1, uid, gid,
                                      SpDirFlag::kCloudStat, UpdateOption::kKeepDetail, 0)) {
      errno = EIO;
      return false;
    }
    changed = true;
  }
  if (attrs.mtime.tv_sec != SetAttrRecord::kKeepTime) {
    entry.UpdateModificationTime(attrs.mtime);
    changed = true;
  }
  if (!changed) {
    errno = ENOTSUP;
    return false;
  }
  StartAttributeThread(t.client->GetCredentials());
  cache.SetAttributes(cloud, t.slot, std::string(), std::string(), std::string());
  errno = saved;
  return true;
}

bool S3ClientFS::IsPosixEnabledForEntry(const char* path) {
  auto client = S3ClientManager::Instance()->GetClientAs<S3Client>(
      ToCloudUri(path != nullptr ? path : ""), true);
  return client != nullptr && PosixApplies(*client);
}

int S3ClientFS::bucketQuery(const std::string& location, bool enable) {
  const std::string cloud = ToCloudUri(location.c_str());
  if (enable) {
    S3ClientManager::Instance()->EnablePosixForBucket(cloud);
  } else {
    S3ClientManager::Instance()->DisablePosixForBucket(cloud);
  }
  return 0;
}

// ---- tags and ACLs ----

bool S3ClientFS::CloneObjectMetadata(const char* source, const char* destination) {
  if (source == nullptr || destination == nullptr || source[0] == '\0' || destination[0] == '\0') {
    errno = EINVAL;
    return false;
  }
  const std::string from = ToCloudUri(source);
  const std::string to = ToCloudUri(destination);
  if (from.back() == '/' || to.back() == '/') {
    errno = ENOSYS;
    return false;
  }
  const int saved = errno;
  auto* manager = S3ClientManager::Instance();
  auto from_client = manager->GetClientAs<S3Client>(from, true);
  auto to_client = manager->GetClientAs<S3Client>(to, true);
  if (from_client == nullptr || to_client == nullptr) {
    errno = EINVAL;
    return false;
  }
  if (!from_client->HasSameCredentials(*to_client) ||
      from_client->Billing() != to_client->Billing()) {
    errno = EXDEV;
    return false;
  }
  S3ObjectRemoteMetadata kept;
  if (!Ops::GetObjectRemoteMetadata(from_client, manager->ParseUri(from), kept)) {
    LogPrintf(kLogWarning, "Failed To clone tags");
    return false;
  }
  if (!Ops::UploadMetadata(to_client, manager->ParseUri(to), kept)) {
    LogPrintf(kLogWarning, "Failed To clone ACL");
    return false;
  }
  errno = saved;
  return true;
}

std::unique_ptr<S3ObjectRemoteMetadata> S3ClientFS::GetRemoteMetadata(const std::string& path) {
  if (path.empty() || path.back() == '/') return nullptr;
  auto client = S3ClientManager::Instance()->GetClientAs<S3Client>(path, true);
  if (client == nullptr) return nullptr;
  auto kept = std::make_unique<S3ObjectRemoteMetadata>();
  if (!Ops::GetObjectRemoteMetadata(client, S3ClientManager::Instance()->ParseUri(path), *kept)) {
    return nullptr;
  }
  return kept;
}

bool S3ClientFS::PutRemoteMetadata(const std::string& path, const S3ObjectRemoteMetadata* kept) {
  if (kept == nullptr || path.empty() || path.back() == '/') return false;
  auto client = S3ClientManager::Instance()->GetClientAs<S3Client>(path, true);
  if (client == nullptr) return false;
  return Ops::UploadMetadata(client, S3ClientManager::Instance()->ParseUri(path), *kept);
}

}  // namespace tovi
