// The shared cloud file-system core: links, link removal and the caller checks, over the hooks
// each back end supplies (CloudClientFS.h). Nothing here sends a request of its own: objects
// are written, copied and removed only through the hooks.
#include "tovifs/cloud/CloudClientFS.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>

#include "common/SharePersist/CommonCacheMetadataMap.h"
#include "tovifs/attributes/LinkRecords.h"
#include "tovifs/attributes/RecordParser.h"
#include "tovifs/cloud/CloudFSSupport.h"
#include "tovifs/cloud/HeardDirectoryTimes.h"
#include "tovifs/cloud/MetadataMapAdapters.h"
#include "tovifs/files/CloudWriteFile.h"
#include "tovifs/files/HeldAttributes.h"
#include "tovifs/files/WriteCache.h"
#include "tovifs/files/WriteTimeOrder.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/metadata/ClientFileCCMA.h"

namespace tovi {

// ---- creates ----

void CloudClientFS::PlaceCreateEntry(const std::string& cloud) {
  CommonCacheMetadata& cache = SharedCache();
  const uint64_t ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
  // The kernel keeps what stat answered at the open: the time of the open, not the epoch.
  const SpTimeField now{static_cast<int64_t>(ms / 1000),
                        static_cast<int32_t>((ms % 1000) * 1000000), 0};
  cache.RunGrouped("CloudClientFS::PlaceCreateEntry", [&] {
    cache.AddFilePlaceHolderEntry(cache.NewTransID(), cloud, true, 0);
    cache.UpdateFileEntryAdaptor(cache.NewTransID(), SpKey128::FromPath(kSpClassDirRecord, cloud),
                                 -1, now, ForceChange{}, -1, -1, -1, SpDirFlag::kCloudStat,
                                 UpdateOption::kKeepSize, 0);
  });
}

void CloudClientFS::SettleCreate(const std::string& cloud, int result) {
  const int saved = errno;
  CommonCacheMetadata& cache = SharedCache();
  // A failed first upload stored nothing: the name goes (from this mount's listings and the
  // kernel too), and the next open or stat reports the failure.
  if (result == 0 || !cache.ForgetUnstoredCreate(cloud, cache.NewTransID())) {
    cache.SetNeedsCreateSynchronization(cloud, cache.NewTransID(), false);
    if (result != 0)
      cache.MakeExpired(cache.NewTransID(), cloud, 3);
  }
  errno = saved;
}

// ---- the delete queue's marks ----

bool CloudClientFS::IsMarkedForDeletion(const std::string& path) {
  return MetadataMapDeleteMarks(SharedCache()).IsMarkedForDeletion(path);
}

void CloudClientFS::MarkForDeletion(const std::string& path, bool delete_requested,
                                    bool mark_deleted) {
  if (!delete_requested) {
    // A withdrawn deletion leaves no version behind for a later delete of the path to hold on to.
    bool kept = false;
    {
      std::lock_guard<std::mutex> lock(unlinked_versions_mutex_);
      unlinked_versions_.erase(path);
      kept = other_versions_kept_.erase(path) != 0;
    }
    if (kept) {
      // The bucket holds another client's version at the name: it shows again now.
      MetadataMapDeleteMarks(SharedCache()).DeleteFailed(path);
      return;
    }
  }
  MetadataMapDeleteMarks(SharedCache()).MarkForDeletion(path, delete_requested, mark_deleted);
}

void CloudClientFS::NoteOtherVersionKept(const std::string& path) {
  LogPrintf(kLogDebug, "Delete of %s: the name holds another version now; it stays", path.c_str());
  std::lock_guard<std::mutex> lock(unlinked_versions_mutex_);
  other_versions_kept_.insert(path);
}

void CloudClientFS::NoteUnlinkedVersion(const std::string& path, const std::string& tag) {
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  std::lock_guard<std::mutex> lock(unlinked_versions_mutex_);
  if (tag.empty())
    unlinked_versions_.erase(path);
  else
    unlinked_versions_[path] = UnlinkedVersion{tag, now_ms};
}

CloudClientFS::UnlinkedVersion CloudClientFS::TakeUnlinkedVersion(const std::string& path) {
  std::lock_guard<std::mutex> lock(unlinked_versions_mutex_);
  const auto it = unlinked_versions_.find(path);
  if (it == unlinked_versions_.end())
    return UnlinkedVersion{};
  UnlinkedVersion taken = std::move(it->second);
  unlinked_versions_.erase(it);
  return taken;
}

void CloudClientFS::DeleteFailed(const std::string& path) {
  MetadataMapDeleteMarks(SharedCache()).DeleteFailed(path);
}

// ---- where bucket POSIX modes persist ----

void CloudClientFS::AttachPosixModes(CloudClientManager& manager) {
  std::lock_guard<std::mutex> lock(posix_modes_mutex_);
  if (posix_modes_ == nullptr) {
    posix_modes_ = std::make_unique<MetadataMapPosixModeStore>(SharedCache());
  }
  manager.AttachPosixModeStore(posix_modes_.get());
}

void CloudClientFS::StartCommonBackground(CloudClientManager& manager) {
  AttachPosixModes(manager);
  SetUploadUnderWayQuery(&WriteCache::UploadRegistered);
}

void CloudClientFS::DetachPosixModes() {
  std::lock_guard<std::mutex> lock(posix_modes_mutex_);
  if (posix_modes_ != nullptr) {
    CloudClientManager::DetachPosixModeStoreEverywhere(posix_modes_.get());
    posix_modes_.reset();
  }
}

// ---- server-side copies ----

int CloudClientFS::CheckWholeFileCopy(const std::string& source, const std::string& target,
                                      int64_t length) {
  PosixStat st;
  if (stat(source.c_str(), st, false, nullptr) != 0) return -1;
  if ((st.st_mode & S_IFMT) != S_IFREG) {
    errno = EISDIR;
    return -1;
  }
  if (length >= 0 && length != st.st_size) {
    errno = ENOTSUP;
    return -1;
  }
  PosixStat existing;
  if (stat(target.c_str(), existing, false, nullptr) == 0 &&
      (existing.st_mode & S_IFMT) == S_IFDIR) {
    errno = EISDIR;
    return -1;
  }
  return 0;
}

// ---- the caller of a request ----

void CloudClientFS::SetCallerUidSource(std::function<int64_t()> source) {
  std::lock_guard<std::mutex> lock(caller_mutex_);
  caller_uid_ = std::move(source);
}

int64_t CloudClientFS::CallerUid() {
  std::lock_guard<std::mutex> lock(caller_mutex_);
  return caller_uid_ ? caller_uid_() : static_cast<int64_t>(::getuid());
}

bool CloudClientFS::SetBucketPosixSwitch(const std::string& cloud, const std::string& value) {
  // setfattr may hand the value over with its terminating NUL.
  const std::string word(value.c_str());
  const int flag = ParsePosixFlagValue(word.c_str());
  if ((flag != 1 && flag != -1) || ParseCloudUri(cloud.c_str()).bucket.empty()) {
    errno = EINVAL;
    return false;
  }
  const bool enable = flag == 1;
  LogPrintf(kLogDebug, "Bucket %s posix mode switched %s for this mount", cloud.c_str(),
            enable ? "on" : "off");
  return bucketQuery(cloud, enable) == 0;
}

bool CloudClientFS::ControlCallerAllowed(const char* name) {
  if (name == nullptr || !IsControlXattrName(name)) return true;
  const int64_t caller = CallerUid();
  if (caller == 0 || caller == mount_uid_.load()) return true;
  LogPrintf(kLogWarning, "Control attribute %s refused for user %lld", name,
            static_cast<long long>(caller));
  errno = EPERM;
  return false;
}

// ---- times, modes and owners ----

namespace {

// Set while the changes held for a file are recorded: they are not held again.
thread_local bool t_recording_held = false;

}  // namespace

bool CloudClientFS::RecordHeldChange(const std::string& cloud,
                                     const HeldAttributes::Change& change) {
  SetAttrRecord attrs = change.attrs;
  // A write after the times were set gives the file its own time again, as for a change
  // recorded at once.
  if (WriteTimeOrder::LastWriteTimeNs(cloud) > 0) {
    attrs.atime = attrs.mtime = PosixTime{SetAttrRecord::kKeepTime, 0};
  }
  if (!attrs.HasMode() && !attrs.HasUid() && !attrs.HasGid() && !attrs.HasAtime() &&
      !attrs.HasMtime())
    return true;
  // The changes of a file's own close: its upload is not waited for (see PlanAttributeChange).
  const WriteCache::ClosingTimesScope closing;
  t_recording_held = true;
  const bool kept = utimes(cloud.c_str(), attrs);
  t_recording_held = false;
  return kept;
}

bool CloudClientFS::utimes(const char* path, const SetAttrRecord& attrs) {
  PlannedAttributeChange plan;
  if (!PlanAttributeChange(path, attrs, &plan))
    return false;
  if (!plan.pending)
    return true;
  std::vector<PlannedAttributeChange> plans;
  plans.push_back(std::move(plan));
  return ApplyPlannedChanges(plans);
}

bool CloudClientFS::PlanAttributeChange(const char* path, const SetAttrRecord& attrs,
                                        PlannedAttributeChange* plan) {
  plan->pending = false;
  if (path == nullptr || path[0] == '\0') {
    errno = EINVAL;
    return false;
  }
  const int saved = errno;
  const CloudEntry t = ResolveEntry(path);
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
  if (t.client == nullptr) {
    errno = ENOENT;
    return false;
  }
  // The access time is this mount's to keep (no record of the bucket holds one): a change of
  // it alone is done here, whether or not the bucket keeps attributes. It changes the entry's
  // time of change like any other time set, which a bucket that keeps attributes keeps.
  const auto keep_access_time = [&] {
    std::lock_guard<std::mutex> lock(access_times_mutex_);
    access_times_[NoTrailingSlash(t.cloud)] = attrs.atime;
  };
  if (attrs.HasAtime() && !attrs.HasMtime() && !attrs.HasMode() && !attrs.HasUid() &&
      !attrs.HasGid()) {
    keep_access_time();
    if (!EntryKeepsPosix(t)) {
      errno = saved;
      return true;
    }
  }
  if (!EntryKeepsPosix(t)) {
    // A new file's upload gives it the current time: touch of a new name succeeds. So does
    // the upload of a file truncated or written and not stored yet: a time of now set on it
    // (a copy that touches its open destination) is the time its store gives it, however
    // long ago its object was stored before.
    const bool store_to_come =
        SharedCache().CheckCreateRequested(t.cloud) || WriteTimeOrder::StorePending(t.cloud);
    if (type == S_IFREG && SetsOnlyTheStoreTime(attrs, store_to_come, st.st_mtim)) {
      if (attrs.HasAtime()) keep_access_time();
      errno = saved;
      return true;
    }
    errno = ENOTSUP;  // nothing of the change can be kept
    return false;
  }
  if (attrs.HasAtime())
    keep_access_time();
  // A new file this mount is still writing and has not stored yet (tar's fchmod, fchown and
  // futimens before its close): the change waits in memory for the close (or fsync) of a
  // descriptor of the file, which records every such change in one session and answers for
  // it. A kill before then loses the file itself: no object of it is stored before its close.
  if (type == S_IFREG && !t_recording_held && !WriteCache::ApplyingTimesOfAClose() &&
      !attrs.HasSize() && HeldAttributes::Writing(t.cloud) &&
      SharedCache().CheckCreateRequested(t.cloud)) {
    if (attrs.HasMtime()) WriteTimeOrder::NoteTimeSet(t.cloud);
    HeldAttributes::Hold(t.cloud, attrs, WallClockNow(),
                         [this](const std::string& cloud, const HeldAttributes::Change& change) {
                           return RecordHeldChange(cloud, change);
                         });
    errno = saved;
    return true;
  }
  // A closed file's upload still running ends by stamping its own time on the entry: a time or
  // mode set now (cp -p sets them on the open file and they are applied at its close) goes on
  // after it, or the upload's time would be what the bucket keeps. The times of a file's own
  // close are not held up by its upload, which a fault may keep retrying for minutes: that
  // upload keeps a time set after its writes by itself (WriteTimeOrder below).
  if (type == S_IFREG && !WriteCache::ApplyingTimesOfAClose())
    WriteCache::Instance()->Synchronize(t.cloud, wait_limit_, true);
  // A file still open or uploading keeps this time over the time of the store of what was
  // written before it (cp -p sets the time after its writes, before the upload ends); a later
  // write gives the file its own time again.
  if (type == S_IFREG && attrs.HasMtime()) WriteTimeOrder::NoteTimeSet(t.cloud);
  plan->entry = t;
  plan->cloud = type == S_IFDIR ? TrailingSlash(t.cloud) : t.cloud;
  plan->type = type;
  plan->attrs = attrs;
  plan->pending = true;
  errno = saved;
  return true;
}

bool CloudClientFS::ApplyPlannedChanges(std::vector<PlannedAttributeChange>& plans) {
  const int saved = errno;
  bool any = false;
  for (const PlannedAttributeChange& plan : plans)
    any = any || plan.pending;
  if (!any)
    return true;  // no session for nothing
  CommonCacheMetadata& cache = SharedCache();
  int error = 0;
  bool committed = false;
  if (t_recording_held) {
    // The changes held for a new file until its close share the session of other threads'
    // changes meanwhile (the ends of earlier files' uploads wait a little for one): one sync
    // for all of them.
    committed = cache.RunGrouped("CloudClientFS::utimes", [&] {
      error = RecordPlannedChanges(plans);
    });
  } else {
    // The changes of one call (a new file's attributes and its directory's time) are one
    // record-store session: the caller waits for one sync, not one per entry.
    CommonCacheMetadataMap::Batch batch(cache, cache.NewTransID(), "CloudClientFS::utimes");
    error = RecordPlannedChanges(plans);
    committed = batch.Finish();
  }
  if (!committed) {
    errno = error != 0 ? error : EIO;  // the store kept none of it
    return false;
  }
  FinishPlannedChanges(plans);
  errno = error != 0 ? error : saved;
  return error == 0;
}

int CloudClientFS::RecordPlannedChanges(std::vector<PlannedAttributeChange>& plans) {
  CommonCacheMetadata& cache = SharedCache();
  for (PlannedAttributeChange& plan : plans) {
    if (!plan.pending)
      continue;
    if (!ApplyAttributeChange(cache, plan.cloud, plan.type, plan.attrs))
      return errno;
    plan.recorded = true;
  }
  return 0;
}

void CloudClientFS::FinishPlannedChanges(const std::vector<PlannedAttributeChange>& plans) {
  CommonCacheMetadata& cache = SharedCache();
  // What the session kept goes to the attribute thread, also when a later change failed.
  for (const PlannedAttributeChange& plan : plans) {
    if (!plan.recorded)
      continue;
    StartAttributeUpkeep(plan.entry);
    cache.SetAttributes(plan.cloud, plan.entry.slot, std::string(), std::string(), std::string());
  }
}

namespace {

// A file written through this mount whose upload has not recorded the write yet shows the
// write's time as its modification and change time at once (a write that kept the size, a
// truncation, an in-place write: make and rsync decide by it). It shows the time as the
// upload's end records it, to the millisecond, so that the time a stat answers stays the same
// when the upload ends (it never steps back by the part of a millisecond the record drops).
void ShowWriteTime(const std::string& cloud, PosixStat& st) {
  if ((st.st_mode & S_IFMT) != S_IFREG && (st.st_mode & S_IFMT) != 0) return;
  int64_t ns = WriteTimeOrder::LastWriteTimeNs(cloud);
  if (ns <= 0) return;
  ns -= ns % 1000000;
  const PosixTime written{ns / 1000000000, ns % 1000000000};
  const auto before = [](const PosixTime& a, const PosixTime& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
  };
  if (before(st.st_mtim, written)) st.st_mtim = written;
  if (before(st.st_ctim, written)) st.st_ctim = written;
}

// A directory without a time of its own (a listed prefix) shows the time heard with the change
// that made it, or else the time this mount first saw it, never 1970; the time it shows stays
// the same from one look to the next.
void ShowHeardDirectoryTime(const std::string& cloud, PosixStat& st) {
  if ((st.st_mode & S_IFMT) != S_IFDIR || st.st_mtim.tv_sec != 0)
    return;
  int64_t ns = HeardDirectoryTimeNs(cloud);
  if (ns <= 0) {
    const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    NoteHeardDirectoryTime(cloud, 0, now_ns);
    ns = HeardDirectoryTimeNs(cloud);
    if (ns <= 0)
      ns = now_ns;
  }
  st.st_mtim = st.st_ctim = PosixTime{ns / 1000000000, ns % 1000000000};
  if (st.st_atim.tv_sec == 0)
    st.st_atim = st.st_mtim;
}

}  // namespace

void CloudClientFS::ShowAccessTime(const std::string& cloud, PosixStat& st) {
  std::lock_guard<std::mutex> lock(access_times_mutex_);
  if (access_times_.empty()) return;
  const auto it = access_times_.find(NoTrailingSlash(cloud));
  if (it != access_times_.end()) st.st_atim = it->second;
}

void CloudClientFS::ForgetAccessTimes(const std::string& cloud) {
  const std::string name = NoTrailingSlash(cloud);
  const std::string below = name + "/";
  std::lock_guard<std::mutex> lock(access_times_mutex_);
  if (access_times_.empty()) return;
  access_times_.erase(name);
  // The names below follow "NAME/" in order (names such as "NAME.x" sort before them).
  for (auto it = access_times_.lower_bound(below);
       it != access_times_.end() && it->first.compare(0, below.size(), below) == 0;) {
    it = access_times_.erase(it);
  }
}

void CloudClientFS::KeepWriteTime(const std::string& cloud) {
  const int saved = errno;
  const CloudEntry t = ResolveEntry(cloud.c_str());
  CommonCacheMetadata& cache = SharedCache();
  // The mark is on the entry only where an attribute record with a time was queued for it or
  // read back: a file written by others, never given attributes, costs nothing here.
  if (t.client != nullptr && EntryKeepsPosix(t) &&
      MakeClientFileCCMA(cache, cloud)->KeepsTimeInAttributes()) {
    cache.SetAttributes(cloud, t.slot, std::string(), std::string(), std::string());
    StartAttributeUpkeep(t);
  }
  errno = saved;
}

// ---- stat and directory reading ----

int CloudClientFS::statfs(StatfsRecord& record, const char* path) {
  uint64_t max_path = 0;
  uint64_t max_name = 0;
  getPathLimits(path, max_path, max_name);
  FillBucketStatfs(record, FsTypeCode(), max_name);
  return 0;
}

bool CloudClientFS::isOfType(const char* path, bool non_directory) {
  SavedErrno keep;
  // Asked by the service itself (the attribute upkeep): a failed upload's report stays for
  // the user's next open, stat or close of the name.
  CloudWriteFile::KeepPendingFailures keep_failures;
  PosixStat st;
  if (stat(path, st, true, nullptr) != 0) return false;
  keep.Restore();
  const uint32_t type = st.st_mode & S_IFMT;
  return non_directory ? (type == S_IFREG || type == S_IFLNK) : type == S_IFDIR;
}

int CloudClientFS::StatCachedEntry(const CloudEntry& t, PosixStat& st) {
  // An upload of the path that failed after its close is reported here, once.
  if (CloudWriteFile::TakePendingFailure(t.cloud) != 0) return -1;
  const std::string key = NamesBucketOnly(t.location) ? TrailingSlash(t.cloud) : t.cloud;
  StatInfoResult r = SharedCache().GetStatInfo(key, t.slot, 0);
  if (r.record == nullptr) {
    errno = LinkLookupErrno(r.status);
    return -1;
  }
  StatFromRecord(*r.record, FsTypeCode(), st);
  ShowHeardDirectoryTime(t.cloud, st);
  // The names of a hard-linked file count each other; a further name shows the file's size.
  FillLinkStat(t, *r.record, st);
  HeldAttributes::Show(t.cloud, st);
  ShowWriteTime(t.cloud, st);
  ShowAccessTime(t.cloud, st);
  return 0;
}

void CloudClientFS::StatCachedEntries(const std::vector<CloudEntry>& entries,
                                      std::vector<ListedStat>& out) {
  out.assign(entries.size(), ListedStat{});
  if (entries.empty()) return;
  std::vector<std::string> keys;
  std::vector<size_t> asked;
  keys.reserve(entries.size());
  asked.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const CloudEntry& t = entries[i];
    // As in StatCachedEntry: a failed upload's report comes first, and only once.
    if (CloudWriteFile::TakePendingFailure(t.cloud) != 0) {
      out[i].answer = kListedFailed;
      out[i].error = errno;
      continue;
    }
    if (NamesBucketOnly(t.location)) continue;
    keys.push_back(t.cloud);
    asked.push_back(i);
  }
  CommonCacheMetadataHybrid& cache = SharedCache();
  // A directory listed again with no commit to the store since is answered from the answers
  // built last time; a size a writer of this process holds is not in the store and goes the
  // full way.
  uint64_t snapshot = 0;
  uint64_t now_ms = 0;
  if (cache.StoreSnapshotNow(&snapshot, &now_ms)) {
    // The names a writer holds are not asked for: their copies would be passed over anyway.
    std::vector<std::string> copied_keys;
    std::vector<size_t> copied;
    copied_keys.reserve(keys.size());
    copied.reserve(keys.size());
    size_t left = 0;
    for (size_t k = 0; k < asked.size(); ++k) {
      if (!cache.WrittenHere(SpKey128::FromPath(kSpClassDirRecord, keys[k]))) {
        copied_keys.push_back(std::move(keys[k]));
        copied.push_back(asked[k]);
        continue;
      }
      if (left != k) {
        keys[left] = std::move(keys[k]);
        asked[left] = asked[k];
      }
      ++left;
    }
    keys.resize(left);
    asked.resize(left);
    std::vector<PosixStat> sts;
    std::vector<uint8_t> found;
    listed_stats_.FindAll(copied_keys, snapshot, now_ms, &sts, &found);
    for (size_t k = 0; k < copied.size(); ++k) {
      if (found[k] == 0) {
        keys.push_back(std::move(copied_keys[k]));
        asked.push_back(copied[k]);
        continue;
      }
      ListedStat& listed = out[copied[k]];
      listed.st = sts[k];
      HeldAttributes::Show(copied_keys[k], listed.st);
      ShowWriteTime(copied_keys[k], listed.st);
      ShowAccessTime(copied_keys[k], listed.st);
      listed.answer = kListedStat;
    }
  }
  if (keys.empty()) return;
  CommonCacheMetadataHybrid::StoredStatsKeep keep;
  const std::vector<StatInfoResult> found =
      cache.GetStoredStatInfos(keys, entries[0].slot, 0, &keep);
  for (size_t k = 0; k < asked.size() && k < found.size(); ++k) {
    const StatInfoResult& r = found[k];
    // Only a plain file's record is its whole answer: a directory, a link of either kind (its
    // size and link count come from elsewhere) and everything the store cannot answer go the
    // full way.
    if (r.record == nullptr || r.record->kind() != 'F' ||
        dynamic_cast<const CloudList::TransportRecordSymlink*>(r.record.get()) != nullptr) {
      continue;
    }
    ListedStat& listed = out[asked[k]];
    StatFromRecord(*r.record, FsTypeCode(), listed.st);
    if (k < keep.keepable.size() && keep.keepable[k] && now_ms < keep.validUntilMs) {
      listed_stats_.Keep(keys[k], keep.snapshot, keep.validUntilMs, listed.st);
    }
    HeldAttributes::Show(keys[k], listed.st);
    ShowWriteTime(keys[k], listed.st);
    ShowAccessTime(keys[k], listed.st);
    listed.answer = kListedStat;
  }
}

void CloudClientFS::StatListedEntries(const char* directory, const std::vector<std::string>& names,
                                      std::vector<ListedStat>& out) {
  SavedErrno keep;
  out.assign(names.size(), ListedStat{});
  if (directory == nullptr || names.empty()) return;
  const std::string base = std::string(directory) + "/";
  std::vector<CloudEntry> entries;
  std::vector<size_t> index;
  entries.reserve(names.size());
  index.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    CloudEntry t = ResolveEntry((base + names[i]).c_str());
    if (t.client == nullptr || NamesBucketOnly(t.location) || !IsWithinPathLimits(t.location)) {
      continue;
    }
    if (!entries.empty() && t.client != entries[0].client) continue;  // one client a batch
    entries.push_back(std::move(t));
    index.push_back(i);
  }
  if (entries.empty()) return;
  std::vector<ListedStat> found;
  StatCachedEntries(entries, found);
  for (size_t k = 0; k < index.size() && k < found.size(); ++k) {
    out[index[k]] = found[k];
  }
  keep.Restore();
}

int CloudClientFS::ListEntryDirectory(const CloudEntry& t, DirListing& listing, bool prefetch) {
  if (SharedCache().ListDirectory(TrailingSlash(t.cloud), &listing, t.slot, prefetch) < 0) {
    if (errno == 0) errno = EIO;
    return -1;
  }
  return 0;
}

// ---- extended attributes ----

bool CloudClientFS::ChangeUserXattrOf(const char*, const char*, const std::string&, int, bool) {
  errno = ENOTSUP;
  return false;
}

void CloudClientFS::PrintPosixMappings(const CloudEntry& t) {
  const std::string directory = TrailingSlash(t.cloud);
  TransportList records;
  TransportList attribute_records;
  if (t.slot != nullptr) {
    SharedCache().GetDirectoryAttributes(directory, &records, &attribute_records, t.slot, true);
  }
  std::cout << PosixMappingsText(
                   [this](const std::string& text) { return ParseCloudUri(text.c_str()); },
                   attribute_records, records, directory)
            << std::flush;
}

bool CloudClientFS::setXattr(const char* path, const char* name, const void* value,
                             uint64_t size, int flags) {
  SavedErrno keep;
  if (path == nullptr || name == nullptr || name[0] == '\0' || (value == nullptr && size != 0)) {
    errno = EINVAL;
    return false;
  }
  if (!ControlCallerAllowed(name)) return false;
  const CloudEntry t = ResolveEntry(path);
  if (t.client == nullptr) {
    errno = ENOENT;
    return false;
  }
  const std::string text =
      size == 0 ? std::string() : std::string(static_cast<const char*>(value), size);
  if (std::strcmp(name, "qb.dircacheReset") == 0 ||
      std::strcmp(name, "user.qb.dircacheReset") == 0) {
    // Records of uploads still running would come back: let them finish first (bounded).
    WriteCache::Instance()->WaitForUploads();
    const int64_t rc = SharedCache().ClearCacheCommand(text.data(), text.size(), t.cloud,
                                                       BucketComponentCount(path), CallerUid());
    if (rc < 0) return false;
    keep.Restore();
    return true;
  }
  if (std::strcmp(name, "user.qb.posixAttrTrace") == 0) {
    PrintPosixMappings(t);
    keep.Restore();
    return true;
  }
  if (std::strcmp(name, kBucketPosixXattr) == 0) {
    if (!SetBucketPosixSwitch(t.cloud, text))
      return false;
    keep.Restore();
    return true;
  }
  std::string target = t.cloud;
  if (target.back() != '/' && !isOfType(path, true)) target += '/';
  if (NamesBucketOnly(ParseCloudUri(target.c_str()))) {
    errno = EPERM;  // a bucket keeps no attributes of its own
    return false;
  }
  if (std::strcmp(name, "user.qb.isPinned") == 0) {
    if (!SetPinWord(path, text, target.back() == '/'))
      return false;
    keep.Restore();
    return true;
  }
  if (!IsUserXattrName(name)) {
    errno = ENOTSUP;
    return false;
  }
  if (!ChangeUserXattrOf(path, name, text, flags, false)) return false;
  keep.Restore();
  return true;
}

bool CloudClientFS::removeXattr(const char* path, const char* name) {
  SavedErrno keep;
  const CloudEntry t = ResolveEntry(path);
  if (t.client == nullptr) {
    errno = ENOENT;
    return false;
  }
  if (name != nullptr && IsUserXattrName(name)) {
    if (!ChangeUserXattrOf(path, name, std::string(), 0, true)) return false;
    keep.Restore();
    return true;
  }
  if (!EntryKeepsPosix(t)) {
    errno = ENOTSUP;
    return false;
  }
  if (name != nullptr && (std::strcmp(name, "system.posix_acl_access") == 0 ||
                          std::strcmp(name, "system.posix_acl_default") == 0)) {
    keep.Restore();
    return setXattr(path, name, nullptr, 0, 0);
  }
  errno = ENOTSUP;
  return false;
}

// ---- attribute consolidation ----

void CloudClientFS::SetConsolidationClockForTesting(std::function<uint64_t()> clock) {
  std::lock_guard<std::mutex> lock(consolidation_clock_mutex_);
  consolidation_clock_ = std::move(clock);
}

ConsolidationSettings CloudClientFS::ConsolidationSettingsOf(const Credentials& c,
                                                             const char* scheme,
                                                             LocationParser parser) {
  ConsolidationSettings settings;
  settings.scheme = scheme;
  settings.parser = std::move(parser);
  settings.split_at = c.split_at > 0 ? static_cast<size_t>(c.split_at) : 0;
  settings.max_name_length = c.max_path_element_size;
  // A run works from listings made before its stores: it holds the directories it stores
  // under against their deletion, and looks under the hold whether they still stand, as the
  // attribute writer does, so that a tree removed meanwhile does not come back.
  const auto path_of = [this, parser = settings.parser](const std::string& directory) {
    std::string path = CloudUriToPath(parser(directory));
    if (path.empty() || path.back() != '/') path += '/';
    return path;
  };
  settings.hold = [this, path_of](const std::vector<std::string>& directories) {
    std::vector<std::string> paths;
    paths.reserve(directories.size());
    for (const std::string& directory : directories) paths.push_back(path_of(directory));
    return std::static_pointer_cast<void>(
        std::make_shared<DeletedObjectsQueue::StoreHold>(DeleteQueue(), std::move(paths)));
  };
  settings.stands = [this, path_of](const std::string& directory) {
    const std::string path = path_of(directory);
    return !DeleteQueue().IsMarkedForDeletion(path) && isOfType(path.c_str(), false);
  };
  std::lock_guard<std::mutex> lock(consolidation_clock_mutex_);
  settings.clock = consolidation_clock_;
  return settings;
}

bool CloudClientFS::RunConsolidationOverRoots(
    uint64_t period, uint64_t offset, const StopTest& stop,
    const std::function<bool(const std::string& root, std::vector<std::string>& locations)>&
        locations_of,
    const std::function<std::unique_ptr<StoreDirectoryOps>(const std::string&)>& ops_for) {
  const PosixSettings posix = SharedCache().GetPosixSettings();
  std::lock_guard<std::mutex> lock(ConsolidationMutex());
  bool all_ok = true;
  for (const std::string& root : ConsolidationRootsLocked()) {
    if (stop && stop()) break;
    std::vector<std::string> locations;
    if (!locations_of(ToCloudUri(root.c_str()), locations)) {
      all_ok = false;
      continue;
    }
    all_ok = RunConsolidationPasses(locations, ops_for, posix.attrCleanup, posix.sgCleanup,
                                    period, offset, stop) &&
             all_ok;
  }
  return all_ok;
}

// ---- the delete queue's directory step ----

bool CloudClientFS::RemoveDirectoryAttributes(
    const std::string& path, const CLOUDURI& directory, const CloudClientPtr& slot,
    bool complex_pass, const std::function<int(bool* complex)>& remove,
    const std::function<int(const std::function<int()>&)>& retried) {
  CommonCacheMetadata& cache = SharedCache();
  cache.RemoveCachedAttributesKey(directory);
  if (complex_pass) {
    bool left = false;
    if (remove(&left) == 0 && !left) return true;
    if (!cache.CollectDeletionCandidates(slot, path, true).empty()) {
      LogPrintf(kLogError, "Failed to remove dir, symlinks found: %s", path.c_str());
      cache.MakeExpired(cache.NewTransID(), path, 0);
      return false;
    }
  }
  if (retried([&] { return remove(nullptr); }) != 0) {
    LogPrintf(kLogError, "Failed to remove directory: %s", path.c_str());
    cache.MakeExpired(cache.NewTransID(), path, 0);
    return false;
  }
  return true;
}

// ---- links ----

std::string CloudClientFS::readlink(const char* path, bool& hard_link) {
  hard_link = false;
  const int saved = errno;
  const CloudEntry t = ResolveEntry(path);
  if (t.client == nullptr) {
    errno = EINVAL;
    return std::string();
  }
  if (!EntryKeepsPosix(t)) {
    errno = ENOTSUP;
    return std::string();
  }
  errno = saved;
  return ReadCachedLink(SharedCache(), t.cloud, t.slot, hard_link);
}

bool CloudClientFS::link(const char* existing_path, const char* new_path) {
  const int saved = errno;
  if (existing_path == nullptr || new_path == nullptr || std::strlen(existing_path) < 2 ||
      std::strlen(new_path) < 2) {
    errno = EACCES;
    return false;
  }
  const CloudEntry from = ResolveEntry(existing_path);
  if (from.client == nullptr) {
    errno = MissingClientErrno();
    return false;
  }
  if (!EntryKeepsPosix(from)) {
    // The bucket keeps no links: refused like a symbolic link there, and not made another way
    // (a copy in its place would not be the same file).
    errno = EPERM;
    return false;
  }
  const CloudEntry to = ResolveEntry(new_path);
  if (from.location.leading != to.location.leading || from.location.bucket != to.location.bucket) {
    errno = EXDEV;  // hard links do not cross buckets
    return false;
  }
  if (!IsWithinPathLimits(from.location) || !IsWithinPathLimits(to.location)) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (NamesBucketOnly(from.location) || NamesBucketOnly(to.location)) {
    errno = EACCES;
    return false;
  }
  if (to.client == nullptr) {
    errno = MissingClientErrno();
    return false;
  }
  // An upload of either name still ending behind its close ends first: its end records the
  // name as a plain object, over the link.
  for (const std::string* name : {&from.cloud, &to.cloud}) {
    if (!WriteCache::Instance()->Synchronize(*name, std::chrono::minutes(10), true)) {
      LogPrintf(kLogError, "%s: an earlier upload of it did not end in time", name->c_str());
      errno = EIO;
      return false;
    }
  }
  if (!AddCachedHardLink(*this, SharedCache(), from.location, from.cloud, from.slot, to.location,
                         to.cloud, to.slot, LinkSideFileOps())) {
    return false;
  }
  StartAttributeUpkeep(to);
  TouchParentOf(to.cloud);
  errno = saved;
  return true;
}

bool CloudClientFS::symlink(const char* target, const char* link_path) {
  const int saved = errno;
  if (target == nullptr || target[0] == '\0') {
    errno = EINVAL;
    return false;
  }
  const CloudEntry t = ResolveEntry(link_path);
  if (t.client == nullptr) {
    errno = MissingClientErrno();
    return false;
  }
  if (!EntryKeepsPosix(t)) {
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
  if (DeleteQueue().Remove(t.location, false, true) != 0) return false;
  CommonCacheMetadata& cache = SharedCache();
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
  StartAttributeUpkeep(t);
  TouchParentOf(t.cloud);
  errno = saved;
  return true;
}

namespace {

bool IsHardLinkKind(char kind) { return kind == 'f' || kind == 's' || kind == 'H' || kind == 'h'; }

// The link key ("/dir/name") of a location of the bucket.
std::string LinkKeyOf(const CLOUDURI& location) {
  const std::string prefix = location.prefix == "/" ? std::string() : location.prefix;
  const std::string key = prefix + location.name;
  return key.empty() || key.front() != '/' ? "/" + key : key;
}

}  // namespace

bool CloudClientFS::RecordRemovedName(const CloudEntry& t) {
  ForgetAccessTimes(t.cloud);
  if (t.client == nullptr || !EntryKeepsPosix(t)) return false;
  SharedCache().InsertAttributeEntry(t.cloud, t.location, SpStatBlock{}, "deleted",
                                     std::string(), std::string());
  return true;
}

void CloudClientFS::TouchRenameParents(const CloudEntry& from, const CloudEntry& to) {
  ForgetAccessTimes(from.cloud);
  ForgetAccessTimes(to.cloud);
  if (from.client != nullptr && EntryKeepsPosix(from)) TouchParentOf(from.cloud);
  if (to.client != nullptr && EntryKeepsPosix(to)) TouchParentOf(to.cloud);
}

void CloudClientFS::RegisterMovedAttributes(const CloudEntry& t) {
  if (t.client == nullptr || !EntryKeepsPosix(t)) return;
  const int entry_errno = errno;
  CommonCacheMetadata& cache = SharedCache();
  StatInfoResult r = cache.SmartGetStatInfo(t.cloud, false, t.slot, 0);
  if (r.record != nullptr && r.record->StatInfo() != nullptr) {
    MakeClientFileCCMA(cache, t.cloud)->UpdateMode(static_cast<int32_t>(r.record->StatInfo()->mode));
    cache.SetAttributes(t.cloud, t.slot, std::string(), std::string(), std::string());
  }
  errno = entry_errno;
}

std::vector<CloudClientFS::PlannedAttributeChange> CloudClientFS::PlanCreatorAttributes(
    const CloudEntry& t, uint32_t mode, bool touch_parent) {
  std::vector<PlannedAttributeChange> plans;
  if (t.client == nullptr || !EntryKeepsPosix(t))
    return plans;
  const int entry_errno = errno;
  // The file is new (the checks of utimes that need its entry are met by the create itself,
  // so they need no look-up); an upload of an earlier file of the name still ends first.
  WriteCache::Instance()->Synchronize(t.cloud, wait_limit_, true);
  plans.reserve(2);
  PlannedAttributeChange& own = plans.emplace_back();
  own.entry = t;
  own.cloud = t.cloud;
  own.type = S_IFREG;
  own.attrs.mode = mode;
  own.attrs.uid = static_cast<uint32_t>(CallerUid());
  own.attrs.mtime = WallClockNow();
  own.pending = true;
  WriteTimeOrder::NoteTimeSet(t.cloud);
  if (touch_parent) {
    // The directory's new time rides in the same session.
    const std::string parent = CloudParentToTouch(*this, t.cloud);
    SetAttrRecord touch;
    touch.mtime = own.attrs.mtime;
    PlannedAttributeChange& up = plans.emplace_back();
    if (!parent.empty())
      (void)PlanAttributeChange(parent.c_str(), touch, &up);
  }
  errno = entry_errno;
  return plans;
}

void CloudClientFS::RecordCreatorAttributes(const CloudEntry& t, uint32_t mode, bool touch_parent) {
  const int entry_errno = errno;
  std::vector<PlannedAttributeChange> plans = PlanCreatorAttributes(t, mode, touch_parent);
  if (plans.empty()) {
    if (touch_parent)
      TouchParentOf(t.cloud);
  } else if (!ApplyPlannedChanges(plans)) {
    LogPrintf(kLogDebug, "attributes of new file %s not stored (errno %d)", t.cloud.c_str(),
              errno);
  }
  errno = entry_errno;
}

namespace {

// The link key of the first name of the hard-linked file whose record `record` is at `t`;
// empty for any other record.
std::string HardLinkedFileKey(const CloudEntry& t, const TransportPtr& record) {
  if (record == nullptr) return std::string();
  const char kind = record->kind();
  if (kind == 'f' || kind == 's') return LinkKeyOf(t.location);
  if (kind != 'H' && kind != 'h') return std::string();
  auto* link = dynamic_cast<const CloudList::TransportRecordSymlink*>(record.get());
  return link != nullptr && IsSafeLinkKey(link->target()) ? link->target() : std::string();
}

}  // namespace

std::string CloudClientFS::otherLinkName(const char* path) {
  if (path == nullptr || path[0] == '\0') return std::string();
  const int saved = errno;
  std::string other;
  const CloudEntry t = ResolveEntry(path);
  if (t.client != nullptr && EntryKeepsPosix(t)) {
    const StatInfoResult r = SharedCache().SmartGetStatInfo(t.cloud, true, t.slot, 0);
    std::string key;
    if (r.record != nullptr && (r.record->kind() == 'f' || r.record->kind() == 's')) {
      auto* hard = dynamic_cast<const CloudList::TransportRecordHardLink*>(r.record.get());
      if (hard != nullptr && !hard->backLinks().empty()) key = hard->backLinks().back();
    } else if (r.record != nullptr) {
      key = HardLinkedFileKey(t, r.record);
    }
    // The answer keeps the form of `path`: its own key's place at its end takes the other's.
    const std::string own = LinkKeyOf(t.location).substr(1);
    std::string given = path;
    while (given.size() > 1 && given.back() == '/') given.pop_back();
    if (IsSafeLinkKey(key) && key.size() > 1 && !own.empty() && given.size() >= own.size() &&
        given.compare(given.size() - own.size(), own.size(), own) == 0 &&
        (given.size() == own.size() || given[given.size() - own.size() - 1] == '/')) {
      other = given.substr(0, given.size() - own.size()) + key.substr(1);
    }
  }
  errno = saved;
  return other;
}

bool CloudClientFS::NamesOneHardLinkedFile(const CloudEntry& from, const CloudEntry& to) {
  if (from.client == nullptr || to.client == nullptr || from.cloud == to.cloud ||
      from.location.leading != to.location.leading || from.location.bucket != to.location.bucket)
    return false;
  const int saved = errno;
  CommonCacheMetadata& cache = SharedCache();
  const StatInfoResult source = cache.SmartGetStatInfo(from.cloud, true, from.slot, 0);
  const StatInfoResult target = cache.SmartGetStatInfo(to.cloud, true, to.slot, 0);
  const std::string first = HardLinkedFileKey(from, source.record);
  errno = saved;
  return !first.empty() && first == HardLinkedFileKey(to, target.record);
}

int CloudClientFS::RenameLinkName(const CloudEntry& from, const CloudEntry& to) {
  CommonCacheMetadata& cache = SharedCache();
  const StatInfoResult source = cache.SmartGetStatInfo(from.cloud, true, from.slot, 0);
  if (source.record == nullptr) return 1;
  const StatInfoResult target = cache.SmartGetStatInfo(to.cloud, true, to.slot, 0);
  const char kind = source.record->kind();
  const char to_kind = target.record != nullptr ? target.record->kind() : '\0';
  const bool link = IsLinkKind(kind);
  if (!link && !IsHardLinkKind(to_kind)) return 1;
  // An existing destination goes first; ENOENT means it is gone already. A hard-linked
  // destination must go through its link records, never by an overwrite of its name.
  if (target.record != nullptr && remoteRm(to.cloud.c_str()) != 0 && errno != ENOENT) {
    LogPrintf(kLogDebug, "Failed to delete the destination file %s that already exists? errno %i",
              to.cloud.c_str(), errno);
    return -1;
  }
  if (!link) return 1;
  return MoveLinkEntry(source.record, to.cloud);
}

int CloudClientFS::MoveLinkEntry(const std::shared_ptr<CloudList::TransportRecord>& entry,
                                 const std::string& destination) {
  if (entry == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int entry_errno = errno;
  const std::string src = entry->name();
  const std::string dst = ToCloudUri(destination.c_str());
  const CloudEntry from = ResolveEntry(src.c_str());
  const CloudEntry to = ResolveEntry(dst.c_str());
  if (from.client == nullptr || to.client == nullptr) {
    errno = ENOENT;
    return -1;
  }
  const SideFileOps ops = LinkSideFileOps();
  CommonCacheMetadata& cache = SharedCache();
  const char kind = entry->kind();
  if (IsHardLinkKind(kind)) {
    if (from.location.leading != to.location.leading ||
        from.location.bucket != to.location.bucket) {
      errno = ENOTSUP;  // hard links never leave their bucket
      return -1;
    }
    if (kind == 'H' || kind == 'h') {
      // The link's text names the original (its own path is no link text).
      auto* link = dynamic_cast<CloudList::TransportRecordSymlink*>(entry.get());
      if (link == nullptr || link->target().empty()) {
        errno = EIO;
        return -1;
      }
      // The move works from the first name's cached record: one that expired meanwhile (a
      // tree move that waited on the service) is looked up again first.
      if (IsSafeLinkKey(link->target())) {
        const std::string original = CloudUriToPath(LinkKeyLocation(from.location, link->target()));
        (void)cache.SmartGetStatInfo(original, false, from.slot, 0);
      }
      if (!cache.RenameHardLink(from.location, src, link->target(), dst, from.slot, ops)) {
        if (errno == 0) errno = EIO;
        return -1;
      }
      errno = entry_errno;
      return 0;
    }
    // A deletion of the destination still queued (a file the move replaces, removed just
    // before) is withdrawn, or waited for when it runs: done after the copy, it would take the
    // object the copy put there.
    if (kind == 'f' && DeleteQueue().Remove(to.location, false, false) != 0) return -1;
    if (kind == 'f' && CopyLinkedObject(from, to) != 0) return -1;
    const int error =
        cache.MoveHardLinkOriginal(from.location, src, from.slot, LinkKeyOf(to.location), ops)
            .second;
    if (error != 0) {
      errno = error;
      return -1;
    }
    if (kind == 'f') {
      RecordCopiedObjectVersion(dst);
      // The records name the new original now, so remoteRm would no longer find the old
      // name's object (it stayed in the bucket and came back on the next mount): it goes here.
      cache.DeleteObject(cache.NewTransID(), src, 3, SpDirFlag::kDeletedByAction, 0);
      DeleteQueue().Add(from.location, false);
    }
    errno = entry_errno;
    return 0;
  }
  if (kind == 'S') {
    auto* link = dynamic_cast<CloudList::TransportRecordSymlink*>(entry.get());
    const std::string target = link != nullptr ? link->target() : std::string();
    if (!cache.AddSymlink(to.location, dst, target, to.slot, entry->time(), ops)) {
      if (errno == 0) errno = EIO;
      return -1;
    }
    if (EntryKeepsPosix(to)) {
      RegisterMovedAttributes(to);
      TouchParentOf(dst);
    }
    if (cache.UpdateHardLinkReferees(from.location, from.slot, true, ops)) {
      cache.DeleteObject(cache.NewTransID(), src, 3, 4, 0);
      if (EntryKeepsPosix(from)) TouchParentOf(src);
    }
    errno = entry_errno;
    return 0;
  }
  // Not a link after all: an ordinary move.
  errno = entry_errno;
  return remoteMove(src, dst, 0, true, false);
}

int CloudClientFS::WriteLinkRemovalRecord(const CloudEntry& t) {
  const ListingSettings limits = t.slot->Settings();
  PosixAttributes none;
  none.st_mode = kModeNotSet;
  const std::vector<std::string> names = BuildLinkRecordNames(
      t.cloud, std::nullopt, none, limits.splitAt >= 2 ? static_cast<size_t>(limits.splitAt) : 250,
      limits.maxPath, true, 0, 0);
  if (names.empty()) {
    if (errno == 0) errno = ENAMETOOLONG;
    return -1;
  }
  for (const std::string& name : names) {
    if (WriteEmptyObject(t, ParseCloudUri(name.c_str())) != 0) {
      LogPrintf(kLogError, "The removal record of the link %s could not be written",
                t.cloud.c_str());
      return -1;
    }
  }
  return 0;
}

int CloudClientFS::RemoveLinkName(const CloudEntry& t, const TransportPtr& record) {
  CommonCacheMetadata& cache = SharedCache();
  const char kind = record->kind();
  auto link = std::dynamic_pointer_cast<CloudList::TransportRecordSymlink>(record);
  if (link == nullptr || !IsLinkKind(kind)) return 1;
  auto hard = std::dynamic_pointer_cast<CloudList::TransportRecordHardLink>(record);
  // The last name of a once hard-linked file goes as any other object (the caller touches
  // its directory then).
  const bool as_object =
      kind != 'H' && kind != 'h' && kind != 'S' && (hard == nullptr || hard->backLinks().empty());
  if (!as_object) {
    // A removed link name changes its directory as a removed file does. The time is set while
    // the name still stands: the look at the directory it takes must not list the name again.
    ForgetAccessTimes(t.cloud);
    if (EntryKeepsPosix(t)) TouchParentOf(t.cloud);
  }
  if (kind == 'H' || kind == 'h') {
    // A further name: its records go, the original's list of names loses it.
    if (!IsSafeLinkKey(link->target())) {
      errno = EINVAL;
      return -1;
    }
    if (!cache.RemoveHardLinkEntry(t.location, t.cloud, link->target(), t.slot,
                                   LinkSideFileOps())) {
      if (errno == 0) errno = EIO;
      return -1;
    }
    // The file lost a name: its change time, as every name left shows it, is now.
    const std::string original = CloudUriToPath(LinkKeyLocation(t.location, link->target()));
    std::vector<std::string> names = {link->target()};
    const StatInfoResult first = cache.GetStatInfo(original, t.slot, 0);
    using HardLink = CloudList::TransportRecordHardLink;
    if (const auto* listed = dynamic_cast<const HardLink*>(first.record.get())) {
      names.insert(names.end(), listed->backLinks().begin(), listed->backLinks().end());
    }
    MarkNamesChanged(t, names);
    return 0;
  }
  if (kind == 'S') {
    if (WriteLinkRemovalRecord(t) != 0) return -1;
    cache.DeleteObject(cache.NewTransID(), t.cloud, 3, SpDirFlag::kDeletedByAction, 0);
    return 0;
  }
  if (hard == nullptr) return 1;
  if (hard->backLinks().empty()) {
    // The last name of a once hard-linked file: its object goes as any other, and its link
    // records must not bring the name back in a later listing.
    if (WriteLinkRemovalRecord(t) != 0) return -1;
    return 1;
  }
  // The first name goes; its last further name becomes the object's name.
  const std::string heir_key = hard->backLinks().back();
  if (!IsSafeLinkKey(heir_key)) {
    errno = EINVAL;
    return -1;
  }
  const CLOUDURI heir = LinkKeyLocation(t.location, heir_key);
  if (kind == 'f' && CopyObjectTo(t, heir) != 0) {
    LogPrintf(kLogError, "The object of %s could not be copied to its next name",
              t.cloud.c_str());
    errno = EIO;
    return -1;
  }
  auto [moved, error] =
      cache.MoveHardLinkOriginal(t.location, t.cloud, t.slot, heir_key, LinkSideFileOps());
  (void)moved;
  if (error != 0) {
    if (kind == 'f') DeleteQueue().Add(heir, false);  // the copy serves no name
    errno = error;
    return -1;
  }
  if (kind == 'f') {
    RecordCopiedObjectVersion(CloudUriToPath(heir));
    cache.DeleteObject(cache.NewTransID(), t.cloud, 3, SpDirFlag::kDeletedByAction, 0);
    DeleteQueue().Add(t.location, false);
  }
  // The file lost a name: its change time, as every name left shows it, is now.
  MarkNamesChanged(t, hard->backLinks());
  return 0;
}

bool CloudClientFS::pathQuery(const char* path, int64_t length) {
  if (path == nullptr || path[0] == '\0' || length < 0) {
    errno = EINVAL;
    return false;
  }
  const int saved = errno;
  const std::string cloud = ToCloudUri(path);
  if (!IsWithinPathLimits(ParseCloudUri(cloud.c_str()))) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (cloud.back() == '/' || isOfType(path, false)) {
    errno = EISDIR;
    return false;
  }
  if (!isOfType(path, true)) {
    errno = ENOENT;
    return false;
  }
  PosixStat st;
  stat(path, st, true, nullptr);  // refreshes the entry the open starts from
  if (ResolveEntry(path).client == nullptr) {
    errno = EPROTO;
    return false;
  }
  std::unique_ptr<ClientFile> file = open(path, O_WRONLY, 0);
  if (file == nullptr || dynamic_cast<CloudWriteFile*>(file.get()) == nullptr) {
    errno = ENOENT;
    return false;
  }
  // The new length is stored before the answer (flush waits for it): a truncate that
  // reported success must not fail later behind the close.
  bool ok = file->truncate(length) && file->flush() == 0;
  int error = errno;
  if (file->close() != 0 && ok) {
    ok = false;
    error = errno;
  }
  file.reset();
  errno = ok ? saved : error;
  return ok;
}

void CloudClientFS::RecordCopiedObjectVersion(const std::string& path) {
  const int saved = errno;
  const std::string tag = GetVersionTag(path.c_str());
  if (!tag.empty()) {
    CommonCacheMetadata& cache = SharedCache();
    cache.UpdateETag(cache.NewTransID(), SpKey128::FromPath(kSpClassDirRecord, path), tag);
  }
  errno = saved;
}

void CloudClientFS::MarkNamesChanged(const CloudEntry& t, const std::vector<std::string>& keys) {
  const int saved = errno;
  CommonCacheMetadata& cache = SharedCache();
  for (const std::string& key : keys) {
    if (!IsSafeLinkKey(key)) continue;
    const std::string path = CloudUriToPath(LinkKeyLocation(t.location, key));
    if (path == t.cloud) continue;  // the name that went
    MakeClientFileCCMA(cache, path)->MarkTimesUnset();
  }
  if (!keys.empty()) StartAttributeUpkeep(t);
  errno = saved;
}

bool CloudClientFS::PendingFileAttributes(int32_t posix_mode, const CLOUDURI& location,
                                          PosixAttributes* out) {
  if (posix_mode != Credentials::EnabledWithMetadata &&
      posix_mode != Credentials::PermissiveWithMetadata)
    return false;
  AttributeRecord pending;
  if (!SharedCache().PendingAttributeOf(location, location, &pending))
    return false;
  *out = ToPosixAttributes(pending);
  if (out->st_mode != kModeNotSet)
    out->st_mode |= S_IFREG;
  return true;
}

int CloudClientFS::FinishMove(const std::string& from_cloud, const std::string& to_cloud,
                              bool update_cache, bool keep_source,
                              const std::function<bool()>& record_moved,
                              const std::function<bool()>& remove_source) {
  if (update_cache && !record_moved()) {
    LogPrintf(kLogError, "Copied %s to %s but could not record the copy; the source stays",
              from_cloud.c_str(), to_cloud.c_str());
    errno = EIO;
    return -1;
  }
  if (keep_source)
    return 0;
  CommonCacheMetadata& cache = SharedCache();
  if (update_cache) {
    // Its announcement is complete as recorded: the delete is sent right below, never queued,
    // and an announcement left waiting for a completion that never comes holds back every
    // later one of this mount.
    cache.DeleteObject(cache.NewTransID(), from_cloud, 3, 4, DeleteOption::kBucketHoldsIt);
  }
  if (!remove_source()) {
    // The copy stays: it may have replaced an object of the new name, which a removal of the
    // copy would lose. Both names hold the object, and the move is not claimed.
    LogPrintf(kLogError, "Failed to remove original %s during move", from_cloud.c_str());
    cache.MakeExpired(cache.NewTransID(), from_cloud, 3);
    errno = EIO;
    return -1;
  }
  return 0;
}

}  // namespace tovi
