// The cache front: stat lookups through the record store, listing on a miss, object flags and
// the held sizes of files being written.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/metadata/CommonCacheMetadata.h"

namespace tovi {

std::string PathBaseName(std::string text) {
  if (!text.empty() && text.back() == '/') {
    text.pop_back();
  }
  const size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

std::string PathDirName(std::string text) {
  if (!text.empty() && text.back() == '/') {
    text.pop_back();
  }
  const size_t slash = text.rfind('/');
  if (slash == std::string::npos || slash == 0) {
    return "";
  }
  return text.substr(0, slash);
}

// ---- held sizes ----

HeldSize CommonCacheMetadataCache::HoldSize(const SpKey128& key, uint64_t size) {
  auto held = std::make_shared<std::atomic<uint64_t>>(size);
  std::lock_guard<std::mutex> lock(hold_lock_);
  heldSizes_[key] = held;
  return held;
}

HeldSize CommonCacheMetadataCache::HoldWriterSize(const SpKey128& key, uint64_t size) {
  auto held = std::make_shared<std::atomic<uint64_t>>(size);
  std::lock_guard<std::mutex> lock(hold_lock_);
  heldWriterSizes_[key] = held;
  return held;
}

void CommonCacheMetadataCache::ReleaseHold(const SpKey128& key) {
  std::lock_guard<std::mutex> lock(hold_lock_);
  heldSizes_.erase(key);
  heldWriterSizes_.erase(key);
}

void CommonCacheMetadataCache::ReleaseHold(const SpKey128& key, const HeldSize& held) {
  std::lock_guard<std::mutex> lock(hold_lock_);
  auto it = heldSizes_.find(key);
  if (it != heldSizes_.end() && it->second == held) {
    heldSizes_.erase(it);
  }
}

int64_t CommonCacheMetadataCache::HeldSizeOf(const SpKey128& key, bool writer) {
  HeldSize held;
  {
    std::lock_guard<std::mutex> lock(hold_lock_);
    auto& table = writer ? heldWriterSizes_ : heldSizes_;
    auto it = table.find(key);
    if (it == table.end() || it->second == nullptr) {
      return -1;
    }
    held = it->second;
  }
  const int64_t value = static_cast<int64_t>(held->load());
  return value < 0 ? -1 : value;
}

// ---- the record-store lookup ----

namespace {

CloudList::TransportStat StatView(const SpStatBlock& s, uint64_t size) {
  CloudList::TransportStat v;
  v.mode = s.mode;
  v.uid = s.uid;
  v.gid = s.gid;
  v.size = size;
  v.atime = {s.atime.sec, s.atime.nsec};
  v.mtime = {s.mtime.sec, s.mtime.nsec};
  v.ctime = {s.ctime.sec, s.ctime.nsec};
  return v;
}

StatInfoResult Answer(int32_t status, uint8_t extended) {
  StatInfoResult r;
  r.status = status;
  r.extended = extended;
  return r;
}

}  // namespace

namespace {

// A failure that says the service gave no answer (as opposed to one it answered).
bool NoAnswer(int error) {
  return error == EIO || error == ETIMEDOUT || error == ECONNREFUSED || error == ECONNRESET ||
         error == EHOSTUNREACH || error == ENETUNREACH;
}

bool AcceptsBareRecords(uint32_t flags) {
  return (flags & (StatFlag::kDeletedPresent | StatFlag::kDeletedStates)) != 0;
}

// The answer of the lookup from what it found (in a read session that is still open).
StatInfoResult StatInfoOfFound(CommonCacheMetadataCache& cache, const std::string& path,
                               const FoundRecord& found, uint32_t flags) {
  using namespace SpDirFlag;
  if (found.record == nullptr) {
    return found.knownAbsent ? Answer(ENOENT, found.extended) : Answer(11, 0x20);
  }
  const SpDirRecord* rec = found.record;
  const uint32_t word = rec->LoadFlags();
  // A delete whose requesting process is gone may never have reached the service: the record
  // is no answer, the service is asked.
  if ((word & kDeleteRequested) != 0 && !rec->HasLiveDeleteMark()) {
    return Answer(11, 0x20);
  }
  // So is a create whose process was killed before its first upload ended: the object may
  // never have been stored.
  if (rec->HasDeadCreateMark()) {
    return Answer(11, 0x20);
  }
  // And a rewrite whose process was killed while its upload ran or had just ended: the object
  // may hold the new bytes, the record the old size.
  if (rec->HasDeadWriteMark()) {
    return Answer(11, 0x20);
  }
  if ((word & kDeletionMask) != 0) {
    if ((flags & StatFlag::kDeletedStates) != 0) {
      return Answer((word & kDeletedByAction) != 0 ? 120 : ENOENT, 0x20);
    }
    if ((flags & StatFlag::kDeletedPresent) == 0) {
      return Answer(ENOENT, 0x20);
    }
  }
  if ((flags & StatFlag::kNeedDetail) != 0 && (word & ~kInjected) <= 0xFFFF) {
    return Answer(11, 0x20);
  }
  // A directory record made only to hold a child looked up below it carries default
  // attributes, not the directory's own: it is no answer while the directory was never listed
  // or made here.
  if ((word & 0xFFFF0000u & ~kInjected) == kDirlist && (word & kCreateRequested) == 0 &&
      (flags & StatFlag::kNoListing) == 0) {
    return Answer(11, 0x20);
  }
  uint64_t size = rec->stat.size;
  if ((flags & StatFlag::kWriterSize) != 0 || (flags & StatFlag::kNoHeldSize) == 0) {
    const int64_t held = cache.HeldSizeOf(SpKey128::FromPath(kSpClassDirRecord, path),
                                          (flags & StatFlag::kWriterSize) != 0);
    if (held >= 0) {
      size = static_cast<uint64_t>(held);
    }
  }
  const std::string record_path = rec->Path();
  const std::string name = PathBaseName(record_path);
  const CloudList::TransportStat view = StatView(rec->stat, size);
  if (IsTrackedItem(path) && size == 0 && rec->stat.size >= 1 && rec->stat.size <= 999999999) {
    LogPrintf(3, "Tracking item %s When SmartGetStatInfoCache Size zeroed from %i\n", path.c_str(),
          static_cast<int>(rec->stat.size));
  }
  const std::string etag = rec->SecondText() != nullptr ? rec->SecondText() : "";
  const char* link = rec->LinkText();
  TransportPtr out;
  if ((word & ~kInjected) <= 0xFFFE) {  // no detail
    out = std::make_shared<CloudList::TransportRecord>('U', record_path, name, "", 0, 0);
  } else if ((word & (kHardlink | kHardOriginal)) != 0) {
    out = std::make_shared<CloudList::TransportRecordHardLink>(
        record_path, name, etag, view, link != nullptr ? link : "", rec->listingTime,
        (word & kSymlink) != 0, (word & kHardOriginal) != 0, rec->stat.hash, rec->BackLinks());
  } else if ((word & kSymlink) != 0) {
    out = std::make_shared<CloudList::TransportRecordSymlink>(
        record_path, name, etag, view, link != nullptr ? link : "", rec->listingTime);
  } else {
    const char kind = (rec->stat.mode & 0170000) == 0040000 ? 'D' : 'F';
    out = std::make_shared<CloudList::TransportRecordStat>(kind, record_path, name, etag,
                                                           rec->listingTime, view);
  }
  StatInfoResult result;
  result.record = out;
  result.status = static_cast<int32_t>(word);
  result.extended = found.extended;
  result.addTime = rec->addTime;
  return result;
}

}  // namespace

StatInfoResult SmartGetStatInfoCache(CommonCacheMetadataCache& cache, const std::string& path,
                                     bool try_directory, int depth, uint32_t flags) {
  RetrievedRecord found = cache.ExtendExpiry(path, try_directory, depth, AcceptsBareRecords(flags));
  return StatInfoOfFound(cache, path, FoundRecord{found.record, found.knownAbsent, found.extended},
                         flags);
}

// ---- adaptors ----

bool PosixAttributesApply(const ListingSettings& settings, CommonCacheMetadataMap& map) {
  switch (settings.posixMode) {
    case 2:
    case 4:
    case 5:
    case 6:
      return true;
    case 3:
      return map.GetPosixSettings().posix;
    default:
      return false;
  }
}

bool CommonCacheMetadataAdaptors::IsPosixEnabled(const ListingSettings& settings) {
  return PosixAttributesApply(settings, *this);
}

bool CommonCacheMetadataAdaptors::DeleteObjectAdaptor(HideEnum::LxTransID trans_id,
                                                      std::string path, int form, uint32_t state,
                                                      uint32_t quiet) {
  return DeleteObject(trans_id, std::move(path), form, state, quiet);
}

bool CommonCacheMetadataAdaptors::AddFilePlaceHolderEntryAdaptor(HideEnum::LxTransID trans_id,
                                                                 std::string path, bool new_file) {
  return AddFilePlaceHolderEntry(trans_id, path, new_file, 0);
}

bool CommonCacheMetadataAdaptors::InsertCopyAdaptor(HideEnum::LxTransID trans_id,
                                                    const std::string& from, const std::string& to,
                                                    bool move) {
  const bool ok = InsertCopy(trans_id, from, to, move, 0);
  if (ok) {
    ReleaseHold(SpKey128::FromPath(kSpClassDirRecord, to));
  }
  return ok;
}

// ---- the hybrid front ----

TransportPtr CommonCacheMetadataClient::AddTransportRecord(const TransportPtr& record) {
  if (record == nullptr) {
    return nullptr;
  }
  return std::make_shared<CloudList::TransportRecord>(record->kind(), record->name(),
                                                      PathBaseName(record->name()),
                                                      record->etag(), 0, 0);
}

CommonCacheMetadataHybrid::CommonCacheMetadataHybrid(SharePersist* store,
                                                     std::shared_ptr<ChangeEventSink> sink)
    : CommonCacheMetadataAdaptors(store, std::move(sink)),
      tracker_(std::make_unique<DirectoryUsageTracker>()),
      readAhead_(std::make_unique<ListingReadAhead>()) {}

CommonCacheMetadataHybrid::~CommonCacheMetadataHybrid() {
  // Refreshes running on the tracker's pool use this object: stop them first.
  StopBackgroundWork();
}

void CommonCacheMetadataHybrid::StopBackgroundWork() {
  {
    // Every listing running now stops at its next page: nobody is left to answer, and only
    // uploads and queued deletes are waited for at an unmount.
    std::lock_guard<std::mutex> lock(runningListers_->mutex);
    runningListers_->stopped = true;
    for (const auto& flag : runningListers_->flags) {
      flag->store(true, std::memory_order_release);
    }
  }
  tracker_->Stop();
  readAhead_->Stop();
  WaitForStragglers();
}

void CommonCacheMetadataHybrid::WaitForStragglers() {
  const auto deadline = std::chrono::steady_clock::now() + listerBound_;
  while (stragglers_->load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int64_t CommonCacheMetadataHybrid::NowNs() const {
  if (clock.nowNs) {
    return clock.nowNs();
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() *
         1000;
}

int CommonCacheMetadataHybrid::DepthOf(const CloudClientPtr& client,
                                       const std::string& path) const {
  return client != nullptr ? client->BucketComponentCount(path) : 1;
}

bool CommonCacheMetadataHybrid::CloudSpeedupEnabled() {
  const char* value = getenv("TOVI_CLOUD_SPEEDUP");
  if (value != nullptr &&
      (strcmp(value, "0") == 0 || strcmp(value, "false") == 0 || strcmp(value, "off") == 0)) {
    cloudSpeedup_ = false;
  }
  return cloudSpeedup_;
}

namespace {

// The directory a hit with `extended` expiries refreshes, or empty.
std::string RefreshDirectoryOf(const std::string& path, const StatInfoResult& r) {
  if (path.size() < 2) {
    return "";
  }
  const int n = r.extended & 0xF;
  if (r.record != nullptr && r.record->kind() == 'D' && n == 1) {
    return path.back() == '/' ? path : path + "/";
  }
  std::string dir = path;
  for (int i = 0; i < (n > 2 ? n - 1 : 1); ++i) {
    if (dir.size() < 2) {
      break;
    }
    const size_t slash = dir.rfind('/', dir.size() - 2);
    if (slash == std::string::npos) {
      break;
    }
    dir = dir.substr(0, slash + 1);
  }
  return dir;
}

// True when the refresh a hit asks for is that of the directory looked up itself.
bool RefreshesItself(const StatInfoResult& r) {
  return r.record != nullptr && r.record->kind() == 'D' && (r.extended & 0xF) == 1;
}

}  // namespace

namespace {

// Look-ups that want the answer of their own name's listing (a fresh one, or its record).
constexpr uint32_t kLookupListingExcluded = StatFlag::kSkipStore | StatFlag::kListingRecord;

// The directory a look-up of `path` lists for its neighbours: its parent below a bucket, or
// empty (a bucket, the list of buckets, a hidden attribute object, a name in its directory
// form, which asks for that directory's own listing).
std::string LookupDirectoryOf(const std::string& path) {
  if (path.size() < 2 || path.back() == '/' || path.find(kHiddenMarkerText) != std::string::npos) {
    return "";
  }
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return "";
  }
  const size_t scheme = path.find("://");
  // "s3://b/name": the parent is the bucket's top, which is listed like any directory;
  // "s3://b" names a bucket.
  if (scheme == std::string::npos || slash <= scheme + 2) {
    return "";
  }
  return path.substr(0, slash + 1);
}

// Set while this thread lists a directory for a look-up: a look-up made inside that listing
// asks for its own name (it would otherwise wait for the listing it is part of).
thread_local bool t_listing_for_lookup = false;

}  // namespace

struct CommonCacheMetadataHybrid::LookupListing {
  std::mutex mutex;  // guards done and listed
  std::condition_variable ended;
  bool done = false;
  bool listed = false;
};

bool CommonCacheMetadataHybrid::ListDirectoryForLookup(const std::string& path,
                                                       const CloudClientPtr& client) {
  const std::string directory = LookupDirectoryOf(path);
  if (directory.empty() || !cloudSpeedup_ || t_listing_for_lookup ||
      !ListsDirectoriesForLookups()) {
    return false;
  }
  std::shared_ptr<LookupListing> flight;
  bool lists = false;
  {
    std::lock_guard<std::mutex> lock(lookupListingMutex_);
    auto [it, added] = lookupListings_.try_emplace(directory);
    if (added) {
      it->second = std::make_shared<LookupListing>();
      lists = true;
    }
    flight = it->second;
  }
  if (!lists) {
    std::unique_lock<std::mutex> lock(flight->mutex);
    if (!flight->ended.wait_for(lock, listerBound_, [&] { return flight->done; })) {
      LogPrintf(kLogDebug, "%s: the listing of its directory did not end in time; it is looked "
                "up by itself", path.c_str());
      return false;
    }
    return flight->listed;
  }
  bool listed = false;
  t_listing_for_lookup = true;
  try {
    errno = 0;
    // A read-ahead listing the directory now is waited for rather than repeated. Otherwise the
    // directory is listed at once: a listing the store still held (one a change heard from
    // another mount expired, say) would not answer what the store could not.
    listed = readAhead_->AwaitListing(directory, listerBound_) ||
             GetCachedListing(directory, client, 0x10).record != nullptr;
  } catch (...) {
    listed = false;  // the look-up asks for its name alone, and meets the failure itself
  }
  t_listing_for_lookup = false;
  {
    std::lock_guard<std::mutex> lock(lookupListingMutex_);
    lookupListings_.erase(directory);
  }
  {
    std::lock_guard<std::mutex> lock(flight->mutex);
    flight->done = true;
    flight->listed = listed;
  }
  flight->ended.notify_all();
  return listed;
}

StatInfoResult CommonCacheMetadataHybrid::SmartGetStatInfo(const std::string& path,
                                                           bool try_directory,
                                                           const CloudClientPtr& client,
                                                           uint32_t flags) {
  const int depth = DepthOf(client, path);
  if ((flags & StatFlag::kSkipStore) == 0) {
    StatInfoResult r = SmartGetStatInfoCache(*this, path, try_directory, depth, flags);
    if ((flags & StatFlag::kNoBackground) == 0 && (r.record != nullptr || r.status != 11) &&
        (r.extended & 0xF) != 0) {
      const std::string dir = RefreshDirectoryOf(path, r);
      if (!dir.empty() && (!RefreshesItself(r) || WasEntered(dir))) {
        MaybeFireABackgroundRecursiveListingRequest(dir, client, 7, false);
      }
    }
    if (r.record != nullptr || r.status == ENOENT || r.status == 120) {
      return r;
    }
    if (r.status == 11 && ((flags & StatFlag::kNoListing) != 0 || client == nullptr)) {
      return r;
    }
  }
  // A name the store keeps a record of past its expiry for offline use waits only a short
  // time for the service: one that gives no answer leaves that record to answer. While an
  // earlier such listing still waits for the service, the record answers at once.
  const bool offline_answer = expiredAnswerAllowed_ && expiredAnswerAllowed_(path);
  if (offline_answer && unansweredOfflineListers_->load() > 0) {
    StatInfoResult kept = ExpiredAnswer(path, try_directory, flags);
    if (kept.record != nullptr) {
      LogPrintf(kLogDebug, "%s: the service has not answered yet; its kept record answers",
                path.c_str());
      return kept;
    }
  }
  // A name the store cannot answer lists its directory, as a directory read would: the
  // listing answers this look-up and those of the directory's other names that follow.
  if (!offline_answer && client != nullptr && (flags & kLookupListingExcluded) == 0 &&
      ListDirectoryForLookup(path, client)) {
    StatInfoResult listed = SmartGetStatInfoCache(*this, path, try_directory, depth, flags);
    if (listed.record != nullptr || listed.status == ENOENT || listed.status == 120) {
      return listed;
    }
  }
  const bool kept_record =
      offline_answer && ExpiredAnswer(path, try_directory, flags).record != nullptr;
  errno = 0;
  TransportPtr listed = GetAndCacheListingWithin(
      path, nullptr, client, 6,
      kept_record ? std::min(expiredAnswerWait_, listerBound_) : listerBound_, kept_record);
  if (listed == nullptr) {
    StatInfoResult r;
    r.status = errno != 0 ? errno : EIO;
    if (NoAnswer(r.status) && offline_answer) {
      StatInfoResult kept = ExpiredAnswer(path, try_directory, flags);
      if (kept.record != nullptr) {
        LogPrintf(kLogDebug, "%s: no answer from the service; its kept record answers",
                  path.c_str());
        return kept;
      }
    }
    return r;
  }
  StatInfoResult from_listing;
  from_listing.record = listed;
  from_listing.status = 0;
  if ((flags & StatFlag::kListingRecord) != 0) {
    return from_listing;
  }
  StatInfoResult again = SmartGetStatInfoCache(*this, path, try_directory, depth, flags);
  if (again.record != nullptr || again.status == ENOENT || again.status == 120) {
    return again;
  }
  // The listing may name the path in its other form (a directory's marker for a name without
  // "/"): a name whose queued delete this mount still owes stays deleted though listed.
  if (listed->name() != path) {
    StatInfoResult own = SmartGetStatInfoCache(*this, listed->name(), false, depth, flags);
    if (own.record == nullptr && (own.status == ENOENT || own.status == 120)) {
      return own;
    }
  }
  const bool is_dir = listed->kind() == 'D';
  const bool dir_form = !path.empty() && path.back() == '/';
  if (!try_directory && is_dir != dir_form) {
    return again;
  }
  return from_listing;
}

StatInfoResult CommonCacheMetadataHybrid::ExpiredAnswer(const std::string& path, bool try_directory,
                                                        uint32_t flags) {
  SharePersist* store = Store();
  if (store == nullptr)
    return Answer(EIO, 0);
  SpReadSession s = store->StartReadSession();
  if (!s.HasTransaction())
    return Answer(EIO, 0);
  const SpDirRecord* r = RetrieveRecord(s, path);
  if (r == nullptr && try_directory && (path.empty() || path.back() != '/'))
    r = RetrieveRecord(s, path + "/");
  if (r == nullptr)
    return Answer(EIO, 0);
  StatInfoResult kept = StatInfoOfFound(*this, path, FoundRecord{r, false, 0}, flags);
  if (kept.record == nullptr)
    kept.status = EIO;  // no answer of its own: the failure stands
  return kept;
}

StatInfoResult CommonCacheMetadataHybrid::GetStatInfo(const std::string& path,
                                                      const CloudClientPtr& client,
                                                      uint32_t flags) {
  const bool try_directory = !path.empty() && path.back() != '/';
  return SmartGetStatInfo(std::string(path), try_directory, client, flags);
}

bool CommonCacheMetadataHybrid::StoreSnapshotNow(uint64_t* snapshot, uint64_t* now_ms) {
  SharePersist* store = Store();
  if (store == nullptr) {
    return false;
  }
  SpReadSession session = store->StartReadSession();
  if (!session.HasTransaction()) {
    return false;
  }
  *snapshot = session.SnapshotId();
  *now_ms = session.CachedNow();
  return true;
}

std::vector<StatInfoResult> CommonCacheMetadataHybrid::GetStoredStatInfos(
    const std::vector<std::string>& paths, const CloudClientPtr& client, uint32_t flags,
    StoredStatsKeep* keep) {
  std::vector<StatInfoResult> out(paths.size());
  std::vector<std::string> refresh;
  if (keep != nullptr) {
    *keep = StoredStatsKeep{};
    keep->keepable.assign(paths.size(), false);
  }
  if (SharePersist* store = Store(); store != nullptr && (flags & StatFlag::kSkipStore) == 0) {
    SpReadSession session = store->StartReadSession();
    if (session.HasTransaction()) {
      if (keep != nullptr) {
        keep->snapshot = session.SnapshotId();
        keep->validUntilMs = session.CachedNow() + ExpiryBaseUnit();
      }
      // The entries of one directory share their parent: its record is read once.
      ListedParentMemo parents;
      for (size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        const bool try_directory = !path.empty() && path.back() != '/';
        const FoundRecord found =
            ExtendExpiryIn(session, path, try_directory, DepthOf(client, path),
                           AcceptsBareRecords(flags), &parents);
        out[i] = StatInfoOfFound(*this, path, found, flags);
        const StatInfoResult& r = out[i];
        if (keep != nullptr && r.record != nullptr && found.record != nullptr &&
            found.extended == 0) {
          using namespace SpDirFlag;
          const SpDirRecord* rec = found.record;
          // Marks and held sizes change answers without a commit (a process that dies, a
          // writer here): such answers are never kept.
          constexpr uint32_t kMarks = kInjected | kCreateRequested | kDeleteRequested | kWroteFile;
          const bool plain = (rec->LoadFlags() & kMarks) == 0 &&
                             !WrittenHere(SpKey128::FromPath(kSpClassDirRecord, path));
          if (plain) {
            keep->keepable[i] = true;
            keep->validUntilMs = std::min(keep->validUntilMs, rec->base.LoadExpiry());
            if (parents.valid && parents.record != nullptr) {
              const uint64_t parent_expiry = parents.record->base.LoadExpiry();
              keep->validUntilMs = std::min(
                  keep->validUntilMs, parent_expiry > 30000 ? parent_expiry - 30000 : 0);
            }
          }
        }
        if ((flags & StatFlag::kNoBackground) == 0 && (r.record != nullptr || r.status != 11) &&
            (r.extended & 0xF) != 0) {
          std::string dir = RefreshDirectoryOf(path, r);
          if (!dir.empty() && (!RefreshesItself(r) || WasEntered(dir)) &&
              std::find(refresh.begin(), refresh.end(), dir) == refresh.end()) {
            refresh.push_back(std::move(dir));
          }
        }
      }
    }
  }
  // The refreshes a lookup's extension asks for start once the session has ended.
  for (const std::string& dir : refresh) {
    MaybeFireABackgroundRecursiveListingRequest(dir, client, 7, false);
  }
  return out;
}

namespace {

int32_t ObjectAnswer(const StatInfoResult& r) {
  if (r.status == 11) {
    return 1;
  }
  if (r.status == 120) {
    errno = ENOENT;
    return -2;
  }
  errno = r.status;
  return -1;
}

}  // namespace

int32_t CommonCacheMetadataHybrid::GetObjectType(const std::string& path,
                                                 const CloudClientPtr& client, char* kind) {
  StatInfoResult r = GetStatInfo(path, client, client != nullptr ? 0x200 : 0x220);
  if (r.record != nullptr) {
    if (kind != nullptr) {
      *kind = r.record->kind();
    }
    return 0;
  }
  return ObjectAnswer(r);
}

int32_t CommonCacheMetadataHybrid::GetObjectSize(const std::string& path,
                                                 const CloudClientPtr& client, uint64_t* size) {
  StatInfoResult r = GetStatInfo(path, client, client != nullptr ? 0x200 : 0x220);
  if (r.record != nullptr) {
    if (size != nullptr) {
      *size = r.record->size();
    }
    return 0;
  }
  return ObjectAnswer(r);
}

bool CommonCacheMetadataHybrid::GetCachedModeMasked(const std::string& path,
                                                    const CloudClientPtr& client, int32_t* mask) {
  RetrievedRecord r = ExtendExpiry(path, false, DepthOf(client, path), false);
  const int32_t given = mask != nullptr ? *mask : 0;
  const uint32_t bits = (given & 0xFFF0) != 0 ? static_cast<uint32_t>(given & 0xFFF0) : 0xFFF0;
  if (mask != nullptr) {
    *mask = r ? static_cast<int32_t>(r.record->LoadFlags() & bits) : 0;
  }
  return static_cast<bool>(r);
}

uint32_t CommonCacheMetadataHybrid::GetCachedMode(const std::string& path,
                                                  const CloudClientPtr& client) {
  RetrievedRecord r = ExtendExpiry(path, false, DepthOf(client, path), false);
  return r ? (r.record->LoadFlags() & 0xFFF0) : 0;
}

bool CommonCacheMetadataHybrid::HasFreshCompleteListing(const std::string& path,
                                                        const CloudClientPtr& client) {
  RetrievedRecord r = ExtendExpiry(path, true, DepthOf(client, path), false);
  return r && (r.record->LoadFlags() & SpDirFlag::kComplete) != 0 &&
         !r.record->base.IsExpiredNow();
}

namespace {

bool ChangeObjectFlags(CommonCacheMetadataMap& map, HideEnum::LxTransID trans_id,
                       const std::string& path, uint32_t bits, bool set) {
  SharePersist* store = map.Store();
  if (store == nullptr) {
    return false;
  }
  const char* reason = set ? "CommonCacheMetadataHybrid::SetObjectFlags"
                           : "CommonCacheMetadataHybrid::ClearObjectFlags";
  SpReadWriteSession s = store->StartReadWriteSession(trans_id, reason);
  if (!s.HasTransaction()) {
    return false;
  }
  ReportBadRecordPath(path, set ? "SetObjectFlags" : "ClearObjectFlags");
  const SpKey128 key = SpKey128::FromPath(kSpClassDirRecord, path);
  SpDirRecord* rec = s.GetDirRecordForUpdate(key);
  if (rec == nullptr) {
    s.End(true);
    return false;
  }
  SpDirRecord::verify(rec, set ? "SetObjectFlags-modify" : "ClearObjectFlags-modify", &key);
  const uint32_t old = rec->LoadFlags();
  const uint32_t now = set ? ((old & ~0xFFF0u) | bits) : (old & ~(bits & 0xFFF0u));
  rec->StoreFlags(now);
  s.SetExpiry(&rec->base, 100);
  SpDirRecord::verify(rec, "expiry", &key);
  return s.Commit();
}

}  // namespace

bool CommonCacheMetadataHybrid::SetObjectFlags(HideEnum::LxTransID trans_id,
                                               const std::string& path, uint32_t bits) {
  return ChangeObjectFlags(*this, trans_id, path, bits, true);
}

bool CommonCacheMetadataHybrid::ClearObjectFlags(HideEnum::LxTransID trans_id,
                                                 const std::string& path, uint32_t bits) {
  return ChangeObjectFlags(*this, trans_id, path, bits, false);
}

bool CommonCacheMetadataHybrid::AddFileEntryHybrid(HideEnum::LxTransID trans_id,
                                                   const TransportPtr& record) {
  const AttributeMap empty;
  return AddFileEntry(trans_id, record, &empty, 0);
}

}  // namespace tovi
