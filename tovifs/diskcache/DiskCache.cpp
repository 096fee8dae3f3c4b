// The disk cache of one object version.
#include "tovifs/diskcache/DiskCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/PosixShims.h"
#include "tovifs/clientfs/ClientFile.h"
#include "tovifs/diskcache/DiskCacheInstanceManager.h"
#include "tovifs/diskcache/PinStateCallback.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

// Keeps one version of one remote object in a local file, with a map of the byte ranges it holds,
// use counts per chunk and a pin state. The first call that needs the file or the records goes
// through EnsureInit, which opens the file and checks the stored map against it; Read and Insert
// then serve and fill the file. Changes leave as snapshots of both records, through the flush
// queue when there is one, else straight to the store. Local writes make the instance dirty, and
// it writes no records until FinalizeDirty gives the data a new version. Where locks nest,
// fetch_mutex_ comes before file_mutex_, and file_mutex_ before state_mutex_.
uint64_t WallNanos() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Repeats a positioned transfer until every byte moved; false on an error or end of file.
template <class Buffer, class Op>
bool TransferAll(int fd, Buffer* buffer, uint64_t length, uint64_t offset, Op op) {
  // A short transfer moves the window on: if 4 of 10 bytes moved, the next call asks for 6 at
  // offset + 4. A zero length succeeds without a call.
  while (length > 0) {
    const ssize_t n = op(fd, buffer, length, static_cast<off_t>(offset));
    // An interrupted call moved nothing, so the same range is tried again.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Zero counts as failure too: at the end of the file no further byte comes, and retrying would
    // loop forever.
    if (n <= 0) {
      return false;
    }
    buffer += n;
    length -= static_cast<uint64_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// The shims move at most 32 bits of bytes a call; TransferAll repeats until all moved.
constexpr uint64_t kMaxTransfer = uint64_t{1} << 30;

// The length is capped before it is narrowed to 32 bits. Without the cap a 4 GiB request would
// narrow to 0, and TransferAll would take the result for the end of the file.
bool PreadAll(int fd, char* buffer, uint64_t length, uint64_t offset) {
  return TransferAll(fd, buffer, length, offset, [](int f, char* b, uint64_t n, off_t at) {
    return win32::preadWin32(f, b, static_cast<uint32_t>(std::min(n, kMaxTransfer)),
                             static_cast<uint64_t>(at));
  });
}

bool PwriteAll(int fd, const char* data, uint64_t length, uint64_t offset) {
  return TransferAll(fd, data, length, offset, [](int f, const char* d, uint64_t n, off_t at) {
    return win32::pwriteWin32(f, d, static_cast<uint32_t>(std::min(n, kMaxTransfer)),
                              static_cast<uint64_t>(at));
  });
}

// Writes both records of a snapshot in one transaction.
bool PutEntry(SharePersist* store, const DiskCacheDbFlushQueue::Entry& entry) {
  return DiskCachePutRecords(store, {{entry.region_key, BuildRegionRecord(entry.region)},
                                     {entry.usage_key, BuildUsageRecord(entry.usage)}},
                             "DiskCache::PutRecord");
}

}  // namespace

// Opens nothing; the first use does, through EnsureInit. The region key comes from the location
// alone, so the versions of an object share one region record, while the data key, made later,
// also depends on the version. region_key_ is built from the member location_, since the parameter
// has been moved from by then.
DiskCache::DiskCache(std::string cache_dir, SharePersist* store, DiskCacheDbFlushQueue* queue,
                     std::string location, std::string etag, bool is_directory)
    : cache_dir_(std::move(cache_dir)),
      store_(store),
      queue_(queue),
      location_(std::move(location)),
      etag_(std::move(etag)),
      is_directory_(is_directory),
      log_regions_(getenv("DC_LOG_REGIONS") != nullptr),
      region_key_(DiskCacheRegionKey(location_)) {
  // A file given without a version gets the location as its version too, so the data key still has
  // something to be made from.
  if (is_directory_ || etag_.empty()) {
    etag_ = location_;  // a directory has no version of its own
  }
}

DiskCache::~DiskCache() {
  LogPrintf(kLogDebug, "%p: disk cache for %s:%s being destroyed", static_cast<void*>(this),
            location_.c_str(), etag_.empty() ? "uninitialized" : etag_.c_str());
  // A dirty instance is left out because its map describes local writes and not a stored version.
  // QueueRecords takes file_mutex_ itself, so it must not be held here.
  if (valid_ && changed_ && !dirty_) {
    QueueRecords();
    LogPrintf(kLogTrace, "[%s] saved regions map for %s (%s)", "DiskCache::~DiskCache()",
              DiskCacheKeyHex(region_key_).c_str(), location_.c_str());
  }
  if (fd_ >= 0) {
    close(fd_);
  }
}

// Runs InitLocked once and remembers the outcome, so a failed start is not tried again. Call it
// before taking file_mutex_, which is not recursive. Retire uses the same two flags to make later
// calls return false without opening a file.
bool DiskCache::EnsureInit() {
  std::lock_guard<std::mutex> lock(file_mutex_);
  if (!initialised_) {
    valid_ = InitLocked();
    initialised_ = true;
  }
  return valid_;
}

bool DiskCache::Valid() { return EnsureInit(); }

// The caller holds file_mutex_. The file is opened before the records are read, because the stored
// regions are checked against its size. Returns false when the file can't be used; a missing or
// unusable record only means an empty start.
bool DiskCache::InitLocked() {
  data_key_ = DiskCacheDataKey(location_, etag_);
  bool fresh_file = false;
  if (!is_directory_) {
    local_path_ = cache_dir_ + "/" + DiskCacheKeyHex(data_key_);
    // O_NOFOLLOW makes the open fail when the name is a symbolic link, so the cache doesn't write
    // through it to another file.
    fd_ = open(local_path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0 && errno == ENOENT) {
      LogPrintf(kLogDebug, "[%s] %s (%s): clearing record, expected file not found on disk",
                "bool DiskCache::InitLocalFile(const string &)", location_.c_str(),
                DiskCacheKeyHex(region_key_).c_str());
      // O_EXCL makes this fail if the name has appeared since the first open, so fresh_file does
      // stand for an empty file made here.
      fd_ = open(local_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      fresh_file = true;
    }
    struct stat st {};
    // The file must be a regular one owned by the effective user; anything else under that name
    // leaves the instance invalid.
    if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
      LogPrintf(kLogWarning, "[%s] dc couldn't open file '%s' for reading and writing",
                "bool DiskCache::InitLocalFile(const string &)", local_path_.c_str());
      if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
      }
      return false;
    }
    // A file from an earlier run may carry wider permissions; they are narrowed to the owner
    // before any data is written.
    if ((st.st_mode & 0777) != 0600) {
      fchmod(fd_, 0600);
    }
    LogPrintf(kLogDebug, "[%s] dc init local file: %s (etag: %s)",
              "bool DiskCache::InitLocalFile(const string &)", local_path_.c_str(),
              etag_.c_str());
  } else {
    LogPrintf(kLogDebug, "[DiskCache] Directory cache initialized for %s with synthetic ETag: %s",
              location_.c_str(), etag_.c_str());
    LogPrintf(kLogDebug, "[%s] dc init for directory (no local file needed): %s (etag: %s)",
              "bool DiskCache::InitLocalFile(const string &)", location_.c_str(), etag_.c_str());
  }
  DiskCacheDbFlushQueue::Entry queued;
  std::optional<DiskCacheRegionSnapshot> snapshot;
  // A snapshot still waiting in the queue is preferred, since the store may hold an older one
  // until the next flush.
  const int taken = queue_ != nullptr ? queue_->TakeRegionSnapshot(InstanceKey(), &queued) : 0;
  if (taken != 0) {
    snapshot = queued.region;
  } else {
    snapshot = DiskCacheReadRegion(store_, region_key_);
  }
  regions_.Clear();
  if (!snapshot) {
    LogPrintf(kLogTrace, "[%s] %s (%s): found no record", "void DiskCache::init_()",
              location_.c_str(), DiskCacheKeyHex(region_key_).c_str());
  }
  // The state is taken over even when the regions are refused below, as it belongs to the object
  // and not to the bytes. "In progress" is loaded as "not cached"; StartBackgroundFetch sets it
  // again when a fetch starts.
  if (snapshot) {
    std::lock_guard<std::mutex> state_lock(state_mutex_);
    state_ = snapshot->state == kDcInProgress ? kDcNotCached : snapshot->state;
  }
  // The stored map counts only for this same version and chunk size, and only if the data file was
  // already there: a file just created holds none of the bytes the map claims.
  bool used = snapshot && !fresh_file && snapshot->chunk_size == kDcChunkSize &&
              snapshot->data_key == data_key_ && !dirty_;
  if (used && !is_directory_) {
    struct stat st {};
    fstat(fd_, &st);
    // A region is stored as its start and the distance to its last byte, so start 0 with span 99
    // means bytes 0 to 99 and needs a file of at least 100 bytes. The first comparison catches a
    // sum that wraps round.
    for (const auto& [start, span] : snapshot->regions) {
      // A stored region beyond the end of the file is not trusted: start afresh.
      if (start + span < start || start + span >= static_cast<uint64_t>(st.st_size) ||
          !regions_.Add({start, start + span, false})) {
        used = false;
        break;
      }
    }
  }
  if (taken == 1 && (used || is_directory_)) {
    // Records taken out of the flush queue are this instance's to write now, also when it
    // changes nothing: else they would never reach the store.
    std::lock_guard<std::mutex> state_lock(state_mutex_);
    usage_ = queued.usage.counts;
    last_use_ns_ = queued.usage.last_use_ns;
    changed_ = true;
  }
  if (used) {
    LogPrintf(kLogTrace, "[Pinning] Loaded valid db record for %s with cache state %s",
              location_.c_str(), DiskCacheCachedStateName(state_));
    uint64_t bytes = 0;
    for (const interval_t& r : regions_.Snapshot()) {
      bytes += r.Length();
    }
    LogPrintf(kLogTrace, "[%s] %s (%s): found existing db record, loaded %llu regions (%llu bytes)",
              "void DiskCache::init_()", location_.c_str(), DiskCacheKeyHex(region_key_).c_str(),
              static_cast<unsigned long long>(regions_.Snapshot().size()),
              static_cast<unsigned long long>(bytes));
    LogPrintf(kLogTrace, "[%s | %p] finished init on disk cache instance for remote file %s",
              local_path_.c_str(), static_cast<void*>(this), location_.c_str());
    return true;
  }
  // The loop above may have added some regions before it met a bad one, so the map is emptied
  // again.
  regions_.Clear();
  if (snapshot && !is_directory_) {
    // Nothing of the record holds for this file. One of this version (another chunk size, a
    // file made anew, regions past its end) is erased; one of another version is left, since
    // that version may be the current one (a look-up by a version already replaced must
    // not take the new version's cache away). This instance's own record replaces it.
    if (snapshot->data_key == data_key_) {
      DiskCacheEraseRecord(store_, region_key_);
    }
    std::lock_guard<std::mutex> state_lock(state_mutex_);
    if (state_ == kDcPinned || state_ == kDcParentPinned) {
      state_ = kDcNotCached;  // pinned means its data is here; it is not any more
    }
  }
  LogPrintf(kLogTrace, "[%s] %s (%s): starting fresh", "void DiskCache::init_()",
            location_.c_str(), DiskCacheKeyHex(region_key_).c_str());
  // Bytes left in the file are no longer described by any map, so the file starts empty to match.
  // If that fails the instance is invalid.
  if (!is_directory_ && ftruncate(fd_, 0) != 0) {
    return false;
  }
  LogPrintf(kLogTrace, "[%s | %p] finished init on disk cache instance for remote file %s",
            local_path_.c_str(), static_cast<void*>(this), location_.c_str());
  return true;
}

// The caller holds file_mutex_, so that regions and data key belong together, and must not hold
// state_mutex_, which is taken here. The state goes into both records.
DiskCacheDbFlushQueue::Entry DiskCache::SnapshotLocked() {
  DiskCacheDbFlushQueue::Entry entry;
  entry.region_key = region_key_;
  entry.region.regions = regions_.OrderedSnapshot();
  entry.region.data_key = data_key_;
  entry.usage_key = data_key_;
  std::lock_guard<std::mutex> state_lock(state_mutex_);
  entry.region.state = state_;
  entry.usage.counts = usage_;
  entry.usage.last_use_ns = last_use_ns_;
  entry.usage.state = state_;
  return entry;
}

// Takes file_mutex_, so methods that already hold it, such as Insert and EvictRange, hand over
// SnapshotLocked themselves. Does nothing for an instance that is not initialised, not valid or
// dirty.
void DiskCache::QueueRecords() {
  std::lock_guard<std::mutex> lock(file_mutex_);
  if (!initialised_ || !valid_ || dirty_) {
    return;
  }
  if (LogLevelEnabled(kLogTrace)) {
    // This lock must end with the block: SnapshotLocked takes the same mutex below.
    std::lock_guard<std::mutex> state_lock(state_mutex_);
    LogPrintf(kLogTrace, "queueing records for flush to DB: %s (%s) has cache state %s",
              location_.c_str(), DiskCacheKeyHex(region_key_).c_str(),
              DiskCacheCachedStateName(state_));
  }
  if (queue_ != nullptr) {
    queue_->QueueRecords(InstanceKey(), SnapshotLocked());
  } else {
    PutEntry(store_, SnapshotLocked());
  }
}

// Does not initialise the instance: one not yet used, invalid or dirty gives false, and nothing is
// written.
bool DiskCache::PutRecordsNow() {
  std::lock_guard<std::mutex> lock(file_mutex_);
  if (!initialised_ || !valid_ || dirty_) {
    return false;
  }
  DiskCacheDbFlushQueue::Entry entry = SnapshotLocked();
  if (queue_ != nullptr) {
    // Through the queue, so that no older snapshot waiting there lands after this one.
    queue_->QueueRecords(InstanceKey(), std::move(entry));
    return queue_->FlushNow();
  }
  return PutEntry(store_, entry);
}

// Adds one use to each chunk the range touches, keyed by the chunk's start. With chunk size C, 2
// bytes at offset C - 1 count once under 0 and once under C. The length must be at least 1, or the
// last byte's offset would wrap or fall before the range; Read and Insert both see to that.
void DiskCache::CountUse(uint64_t offset, uint64_t length) {
  std::lock_guard<std::mutex> state_lock(state_mutex_);
  for (uint64_t c = offset / kDcChunkSize; c <= (offset + length - 1) / kDcChunkSize; ++c) {
    ++usage_[c * kDcChunkSize];
  }
  last_use_ns_ = WallNanos();
  changed_ = true;
}

// Stops at the end of the region that holds the offset: with bytes 0 to 99 cached, 50 bytes asked
// at 90 give 10, and a read at 100 gives 0. A failed init or disk read also gives 0, so the caller
// sees it as a miss.
int64_t DiskCache::Read(void* buffer, uint64_t offset, uint64_t length) {
  if (length == 0 || is_directory_ || !EnsureInit()) {
    return 0;
  }
  // Held from the look-up to the end of the transfer, so that EvictRange can't zero the bytes in
  // between.
  std::lock_guard<std::mutex> lock(file_mutex_);
  const std::optional<interval_t> region = regions_.Find(offset);
  // After Destroy the instance is still valid but has no open file, hence the check of fd_.
  if (!region || fd_ < 0) {
    return 0;
  }
  const uint64_t n = std::min(length, region->end - offset + 1);
  if (!PreadAll(fd_, static_cast<char*>(buffer), n, offset)) {
    return 0;
  }
  CountUse(offset, n);
  return static_cast<int64_t>(n);
}

bool DiskCache::Insert(const void* data, uint64_t offset, uint64_t length, bool dirty) {
  if (is_directory_) {
    LogPrintf(kLogDebug,
              "[DiskCache] Insert called on directory DiskCache instance - operation not "
              "supported for %s",
              location_.c_str());
    return false;
  }
  // Keeps offset + length from wrapping in the range sums below: 5 bytes at UINT64_MAX - 4 are
  // refused, at UINT64_MAX - 5 they pass this check.
  if (length == 0 || offset > UINT64_MAX - length || !EnsureInit()) {
    return false;
  }
  std::lock_guard<std::mutex> lock(file_mutex_);
  if (fd_ < 0) {
    return false;
  }
  if (dirty && !dirty_) {
    // Local writes: the stored map of the current version no longer describes this file.
    dirty_ = true;
    LogPrintf(kLogDebug, "[%s] dc instance for %s marked as dirty",
              "bool DiskCache::Insert(const char *, const uint64_t, const uint64_t, const bool)",
              location_.c_str());
    // The waiting snapshot goes before the stored record is erased; a flush in between could
    // otherwise write the record back.
    if (queue_ != nullptr) {
      queue_->Forget(InstanceKey());
    }
    if (DiskCacheReadRegion(store_, region_key_) && !DiskCacheEraseRecord(store_, region_key_)) {
      return false;
    }
  }
  // Bytes of the same version are already there, so they are neither written nor counted as a use.
  // Dirty data is new content and must overwrite what is cached.
  if (regions_.Covering(offset, offset + length - 1) && !dirty) {
    return true;
  }
  // The bytes are written before the range joins the map, so a write that fails part way adds no
  // region that Read would serve.
  if (!PwriteAll(fd_, static_cast<const char*>(data), length, offset)) {
    LogPrintf(kLogWarning, "%s",
              ("[disk:insert] dc physically_write count < length! " + std::to_string(length) +
               ", " + std::to_string(length) + " | caused by " + std::strerror(errno))
                  .c_str());
    return false;
  }
  regions_.Join(offset, length);
  CountUse(offset, length);
  if (log_regions_ && LogLevelEnabled(kLogTrace)) {
    LogRegions(offset, length);
  }
  // While dirty, nothing is queued: the records would tie local changes to the old version's key.
  if (!dirty_ && queue_ != nullptr) {
    queue_->QueueRecords(InstanceKey(), SnapshotLocked());
  }
  return true;
}

// The end printed is the last byte's offset, so 100 bytes at 0 appear as 0, 100, 99.
void DiskCache::LogRegions(uint64_t offset, uint64_t length) const {
  using ull = unsigned long long;
  LogPrintf(kLogTrace, "[disk:insert]");
  LogPrintf(kLogTrace, "[disk:insert] This insert request was for: %llu @ %llu",
            static_cast<ull>(length), static_cast<ull>(offset));
  LogPrintf(kLogTrace, "[disk:insert] Legend: offset, length, ends at");
  LogPrintf(kLogTrace, "[disk:insert] mapped regions for %s:", location_.c_str());
  for (const interval_t& r : regions_.Snapshot()) {
    LogPrintf(kLogTrace, "[disk:insert] %llu, %llu, %llu", static_cast<ull>(r.start),
              static_cast<ull>(r.Length()), static_cast<ull>(r.end));
  }
}

// Both ends are inclusive: 0 and 4095 cut 4096 bytes.
bool DiskCache::EvictRange(uint64_t f, uint64_t g) {
  if (is_directory_ || !EnsureInit()) {
    return false;
  }
  std::lock_guard<std::mutex> lock(file_mutex_);
  // Kept to put the map back if the shortened one can't be stored; the file has not been touched
  // by then, so the old map still holds.
  const std::vector<interval_t> before = regions_.Snapshot();
  if (!regions_.Cut(f, g)) {
    return false;
  }
  bool stored = false;
  // A dirty instance has no stored map that could claim the zeroed bytes, so the eviction goes on
  // without storing one.
  if (!dirty_) {
    DiskCacheDbFlushQueue::Entry entry = SnapshotLocked();
    if (queue_ != nullptr) {
      queue_->QueueRecords(InstanceKey(), std::move(entry));
      stored = queue_->FlushNow();
    } else {
      stored = PutEntry(store_, entry);
    }
  }
  if (!stored && !dirty_) {
    regions_.Clear();
    for (const interval_t& region : before) {
      regions_.Add(region);
    }
    return false;
  }
  // The file keeps its size, so regions after the hole still pass the size check at the next init.
  // If punching fails, the bytes stay on disk but the map no longer claims them, and the eviction
  // still counts as done.
  if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(f),
                static_cast<off_t>(g - f + 1)) != 0) {
    LogPrintf(kLogWarning, "[%s] Setting zero data failed. %lld (length %lld). error code:%d",
              "void DiskCache::evict_regions_map(uint64_t, uint64_t)", static_cast<long long>(f),
              static_cast<long long>(g - f + 1), errno);
  } else {
    LogPrintf(kLogWarning, "[%s] Setting zero data ok. %lld (length %lld)",
              "void DiskCache::evict_regions_map(uint64_t, uint64_t)", static_cast<long long>(f),
              static_cast<long long>(g - f + 1));
  }
  changed_ = true;
  return true;
}

// Renames the file, moves the instance to the new version and then writes its records. The lock is
// held in an inner block because PutRecordsNow takes it again.
bool DiskCache::FinalizeDirty(const std::string& new_etag) {
  if (is_directory_ || new_etag.empty() || !EnsureInit()) {
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(file_mutex_);
    // A clean instance is only logged; it is moved to the new version all the same.
    if (!dirty_) {
      LogPrintf(kLogDebug, "[%s] attempted to clear dirty flag on clean disk cache instance (%s:%s)",
                "void DiskCache::FinalizeDirty(const string &)", location_.c_str(),
                new_etag.c_str());
    }
    const SpKey128 new_key = DiskCacheDataKey(location_, new_etag);
    const std::string new_path = cache_dir_ + "/" + DiskCacheKeyHex(new_key);
    if (dirty_) {
      LogPrintf(kLogDebug, "[%s] dc migrating dirty %s (%s) -> %s (%s)",
                "void DiskCache::FinalizeDirty(const string &)", local_path_.c_str(),
                etag_.c_str(), new_path.c_str(), new_etag.c_str());
    }
    // rename replaces a file left under the new name; our descriptor follows the file.
    if (new_path != local_path_ && rename(local_path_.c_str(), new_path.c_str()) != 0) {
      // The changed bytes must not stay under the old version's name, so they are dropped. dirty_
      // stays set, which keeps records from being written.
      regions_.Clear();
      ftruncate(fd_, 0);
      return false;
    }
    // This drops the old version's usage record and must come before data_key_ changes. The region
    // record keeps its key and is overwritten by PutRecordsNow.
    DiskCacheEraseRecord(store_, data_key_);
    etag_ = new_etag;
    data_key_ = new_key;
    local_path_ = new_path;
    // Must be cleared before PutRecordsNow, which refuses a dirty instance.
    dirty_ = false;
    changed_ = true;
    LogPrintf(kLogDebug, "[%s] dc instance for %s marked as clean (etag: %s)",
              "void DiskCache::FinalizeDirty(const string &)", location_.c_str(),
              new_etag.c_str());
  }
  return PutRecordsNow();
}

void DiskCache::ForgetRegionsLocked() {
  regions_.Clear();
  // As in Insert, the waiting snapshot is dropped first, so that a later flush doesn't restore
  // what is erased next.
  if (queue_ != nullptr) {
    queue_->Forget(InstanceKey());
  }
  DiskCacheEraseRecords(store_, {region_key_, data_key_});
}

void DiskCache::Invalidate() {
  if (!EnsureInit()) {
    return;
  }
  std::lock_guard<std::mutex> lock(file_mutex_);
  LogPrintf(kLogDebug, "%p: invalidating disk cache for %s:%s", static_cast<void*>(this),
            location_.c_str(), etag_.c_str());
  ForgetRegionsLocked();
  // The file stays open under its name, so later inserts can fill it again.
  if (fd_ >= 0) {
    ftruncate(fd_, 0);
  }
}

// Works without EnsureInit, so that no file is created merely to be given up.
void DiskCache::Retire(bool remove_file) {
  std::lock_guard<std::mutex> lock(file_mutex_);
  if (queue_ != nullptr) {
    queue_->Forget(InstanceKey());
  }
  // Named from the version also when the instance never opened its file: one left by an
  // earlier run goes as well.
  const SpKey128 key = DiskCacheDataKey(location_, etag_);
  DiskCacheEraseRecord(store_, key);
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (remove_file && !is_directory_) {
    unlink((cache_dir_ + "/" + DiskCacheKeyHex(key)).c_str());
  }
  regions_.Clear();
  changed_ = false;
  // Together these two make EnsureInit return false from now on, so Read, Insert and the state
  // calls turn away without opening the file again.
  initialised_ = true;
  valid_ = false;
  // Tells Destroy that the instance was given up on purpose and did not fail to initialise, so it
  // logs no warning.
  retired_ = true;
}

// Returns a copy made under the lock, since FinalizeDirty can change the version. Needs no init.
std::string DiskCache::Etag() {
  std::lock_guard<std::mutex> lock(file_mutex_);
  return etag_;
}

void DiskCache::Destroy() {
  if (!EnsureInit()) {
    if (!retired_) {
      LogPrintf(kLogWarning,
                "[Pinning] Attempted to destroy disk cache instance which failed initialization: "
                "%s (record hash: %s)",
                location_.c_str(), DiskCacheKeyHex(DiskCacheDataKey(location_, etag_)).c_str());
    }
    return;  // a retired instance's records are another instance's now
  }
  std::lock_guard<std::mutex> lock(file_mutex_);
  LogPrintf(kLogTrace, "[Pinning] Disk cache: called Destroy with local path %s for %s",
            local_path_.c_str(), location_.c_str());
  ForgetRegionsLocked();
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  // Named from the version also when the file was not open: no fetched byte stays behind.
  if (!is_directory_ && unlink(local_path_.c_str()) != 0 && errno != ENOENT) {
    LogPrintf(kLogWarning, "[%s] Failed deleting %s from disk", location_.c_str(),
              local_path_.c_str());
  }
  // The state is set directly because SetCachedState would take file_mutex_ again, which is held
  // here. No pin state change is announced on this path.
  std::lock_guard<std::mutex> state_lock(state_mutex_);
  state_ = kDcUnpinned;
  usage_.clear();
  // The instance stays initialised without a data file: it serves and takes nothing (a later
  // read or fetch never brings a file back under it), while its state "unpinned" is still
  // recorded. The manager's next instance of the object starts with an empty file.
  changed_ = true;
}

// Gives kDcInvalid when the init failed or the instance was retired.
uint32_t DiskCache::GetCachedState() {
  if (!EnsureInit()) {
    return kDcInvalid;
  }
  std::lock_guard<std::mutex> state_lock(state_mutex_);
  LogPrintf(kLogTrace, "Returning cached state [%s] for %s", DiskCacheCachedStateName(state_),
            location_.c_str());
  return state_;
}

void DiskCache::SetCachedState(uint32_t state) {
  if (!EnsureInit()) {
    return;
  }
  uint32_t before;
  {
    // Released before QueueRecords, which takes file_mutex_ first and then this mutex; holding it
    // across the call would deadlock.
    std::lock_guard<std::mutex> state_lock(state_mutex_);
    before = state_;
    state_ = state;
    changed_ = true;
  }
  LogPrintf(kLogTrace, "[Pinning] Setting cached state for %s to [%s]", location_.c_str(),
            DiskCacheCachedStateName(state));
  QueueRecords();
  // Setting the same state again still queues the records but announces nothing. Neither
  // file_mutex_ nor state_mutex_ is held during the call.
  if (before != state) {
    NotifyPinStateChange(location_, state);
  }
}

// Does not initialise the instance, so counts waiting in the flush queue show up only after the
// first use.
std::map<uint64_t, uint64_t> DiskCache::UsageSnapshot() {
  std::lock_guard<std::mutex> state_lock(state_mutex_);
  return usage_;
}

// The path is made by the init, hence the call first, whose result doesn't matter here. It is
// empty for a directory.
std::string DiskCache::LocalPath() {
  EnsureInit();
  std::lock_guard<std::mutex> lock(file_mutex_);
  return local_path_;
}

// The key is computed in InitLocked, so the init has to come first.
SpKey128 DiskCache::DataKey() {
  EnsureInit();
  std::lock_guard<std::mutex> lock(file_mutex_);
  return data_key_;
}

// Asks by location, so a fetch started for another instance of the same object counts as well.
// Waits while a start or cancel on this instance is under way.
bool DiskCache::IsBackgroundFetchActive() {
  std::lock_guard<std::mutex> lock(fetch_mutex_);
  DiskCacheInstanceManager* manager = fetch_manager_.load();
  return manager != nullptr && manager->HasTask(location_);
}

void DiskCache::CancelBackgroundFetch() {
  std::lock_guard<std::mutex> lock(fetch_mutex_);
  LogPrintf(kLogDebug, "[Pinning] Cancelling background fetch for %s", location_.c_str());
  if (DiskCacheInstanceManager* manager = fetch_manager_.load()) {
    manager->CancelFileFetch(location_);
  }
}

// On the failure paths `done` runs with fetch_mutex_ held, so it must not start, cancel or query a
// fetch on this instance.
bool DiskCache::StartBackgroundFetch(std::unique_ptr<ClientFile> file, uint32_t target,
                                     std::function<void(bool)> done, const ClientFS* fs) {
  std::lock_guard<std::mutex> lock(fetch_mutex_);
  DiskCacheInstanceManager* manager = fetch_manager_.load();
  // Null when no shared pointer owns the instance. Otherwise the reference is copied into
  // `finish`, which keeps the instance alive until the fetch has ended.
  std::shared_ptr<DiskCache> self = weak_from_this().lock();
  if (manager == nullptr || self == nullptr) {
    if (file) {
      file->close();
    }
    if (done) {
      done(false);
    }
    return false;
  }
  if (manager->HasTask(location_)) {
    // The new fetch takes the old one's place as it is registered (one step, so that no
    // third start comes between).
    LogPrintf(kLogDebug, "[Pinning] Cancelling existing background fetch for new one: %s",
              location_.c_str());
  }
  // Noted now because `file` is moved from before the failure path needs to know.
  const bool has_file = file != nullptr;
  // "In progress" before the fetch is queued: it may end before StartFileFetch returns.
  const uint32_t before = GetCachedState();
  if (has_file) {
    SetCachedState(kDcInProgress);
  }
  using FetchEnd = DiskCacheInstanceManager::FetchEnd;
  // Turns the way the fetch ended into a state. With target "pinned", a stop leaves "in progress"
  // and a failure gives "unpinned"; with "parent pinned", both give "not cached". It may run while
  // StartBackgroundFetch still holds fetch_mutex_, and SetCachedState doesn't take that one.
  auto finish = [self, target, done](FetchEnd end) {
    if (end == FetchEnd::kCompleted) {
      self->SetCachedState(target);
    } else if (end == FetchEnd::kReplaced) {
      // The newer fetch sets the state: this one must not undo what that one may have set.
    } else if (target == kDcParentPinned) {
      self->SetCachedState(kDcNotCached);
    } else if (end != FetchEnd::kStopped) {
      self->SetCachedState(kDcUnpinned);
    }  // a pin stopped by a shutdown stays "in progress" until it resumes
    if (done) {
      done(end == FetchEnd::kCompleted);
    }
  };
  if (!manager->StartFileFetch(location_, self, std::move(file), fs, target == kDcPinned,
                               finish)) {
    // Takes back the "in progress" set above; without a file it was not set, so there is nothing
    // to restore.
    if (has_file) {
      SetCachedState(before);
    }
    if (done) {
      done(false);
    }
    return false;
  }
  return true;
}

}  // namespace tovi
