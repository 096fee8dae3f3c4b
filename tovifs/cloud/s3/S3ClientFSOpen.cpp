// Opening S3 objects: the existence and type checks of an open against the metadata cache,
// the creation of objects that must exist at once, the read file over the readers and the
// write file over the S3 upload, and the cache update when an upload ends.
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/SharePersist/SpDirRecord.h"
#include "tovifs/clientfs/SelectClientFSImpl.h"
#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/CloudFSSupport.h"
#include "tovifs/cloud/s3/S3ClientFS.h"
#include "tovifs/cloud/s3/S3ClientFS_internal.h"
#include "tovifs/cloud/s3/S3ClientFileOps.h"
#include "tovifs/cloud/s3/S3RequestSupport.h"
#include "tovifs/cloud/s3/S3WriteFile.h"
#include "tovifs/files/CloudReadFile.h"
#include "tovifs/files/CloudWriteFile.h"
#include "tovifs/files/ReadBuffering.h"
#include "tovifs/files/ReaderStreamer.h"
#include "tovifs/files/RemoteFile.h"
#include "tovifs/files/StoredCopies.h"
#include "tovifs/files/WriteCache.h"
#include "tovifs/files/WriteTimeOrder.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/Strptime.h"
#include "tovifs/metadata/ClientFileCCMA.h"
#include "tovifs/read/RemoteObjectStreamer.h"
#include "tovifs/read/S3RangedObjectSource.h"

namespace tovi {
namespace {

// The lookup status of a path removed by an action of this system (the metadata cache's own
// code beside ENOENT and ENODATA).
constexpr int32_t kDeletedByAction = 120;
// Call-option bits of remoteOpen.
constexpr int kSkipUploadWait = 0x1;
constexpr int kNoPlaceholders = 0x2;
// Lookup flags of the open: a writer's held size after the wait for uploads, none of the held
// sizes without it; a fresh look asks the bucket even when the cache has an entry.
constexpr uint32_t kLookupAfterWait = StatFlag::kWriterSize;
constexpr uint32_t kLookupNoWait = StatFlag::kNoHeldSize;
constexpr uint32_t kLookupFresh = StatFlag::kSkipStore;
// How long an open waits for a pending upload of the same object.
constexpr std::chrono::minutes kUploadWait{10};
// How long the settling of an upload ended behind a closed file waits to join another
// change's record-store session.
constexpr std::chrono::milliseconds kSettleLinger{5};

bool IsMissingStatus(int32_t status) {
  return status == ENOENT || status == ENODATA || status == kDeletedByAction;
}

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

SpTimeField TimeOfMs(uint64_t ms) {
  return SpTimeField{static_cast<int64_t>(ms / 1000), static_cast<int32_t>((ms % 1000) * 1000000),
                     0};
}

// The entry of a file opened for writing carries the time of the open (not the epoch) while
// the file is written: the kernel keeps what stat answered then.
void StampOpenTime(S3CachedMetadata& cache, const std::string& cloud) {
  cache.UpdateFileEntryAdaptor(cache.NewTransID(), SpKey128::FromPath(kSpClassDirRecord, cloud),
                               -1, TimeOfMs(NowMs()), ForceChange{}, -1, -1, -1,
                               SpDirFlag::kCloudStat, UpdateOption::kKeepSize, 0);
}

// What a HEAD of the object tells: `found` with its tag and size, `missing` when there is no
// object; neither when the bucket could not be asked.
struct ObjectHead {
  bool found = false;
  bool missing = false;
  std::string etag;
  uint64_t size = 0;
  uint64_t modified_ms = 0;  // the object's Last-Modified; 0 when the answer had none
};

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") as milliseconds since 1970; 0 when it does
// not parse.
uint64_t HttpDateToMillis(const std::string& text) {
  std::tm tm{};
  if (strptimeWin32(text.c_str(), "%a, %d %b %Y %H:%M:%S %z", &tm) == nullptr) return 0;
  const int64_t seconds = static_cast<int64_t>(timegm(&tm)) - tm.tm_gmtoff;
  return seconds > 0 ? static_cast<uint64_t>(seconds) * 1000 : 0;
}

// `bound` (when positive) limits the whole check, its retries included, and a request that
// gets no answer is not tried again: the check then ends with neither `found` nor `missing`.
// The read-side customer key of the request options, for the chunk downloads of one open
// (nullptr when none is set). A key the service would refuse (not the base64 of 32 bytes, or an
// algorithm other than AES256) fails the open with EINVAL: its reads must never go out without
// the key. The log line names the fault, never the key.
bool ReadKeyOfOpen(const std::string& cloud, std::shared_ptr<const CustomerKeyHolder>* key) {
  S3RequestOptions options = ParseS3Options();
  key->reset();
  if (!options.read_sse_customer_key.empty()) {
    const std::string algorithm = options.read_sse_customer_algorithm.empty()
                                      ? std::string("AES256")
                                      : options.read_sse_customer_algorithm;
    *key = std::make_shared<const CustomerKeyHolder>(algorithm, options.read_sse_customer_key);
  }
  WipeString(options.read_sse_customer_key);
  WipeString(options.read_sse_customer_key_md5);
  WipeString(options.write_sse_customer_key);
  WipeString(options.write_sse_customer_key_md5);
  if (*key != nullptr && !(*key)->Valid()) {
    LogPrintf(kLogError, "%s open(): %s", cloud.c_str(), (*key)->Error().c_str());
    key->reset();
    errno = EINVAL;
    return false;
  }
  return true;
}

ObjectHead HeadOf(const std::shared_ptr<S3Client>& client, const CLOUDURI& location,
                  std::chrono::milliseconds bound = std::chrono::milliseconds(0)) {
  ObjectHead out;
  auto wire = client->GetS3Client();
  if (wire == nullptr) return out;
  s3api::HeadObjectRequest head;
  head.bucket = location.bucket;
  head.key = S3ObjectKey(location);
  head.request_payer = client->RequesterPays();
  head.customer = ReadCustomerKey(ParseS3Options());
  const bool bounded = bound.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto left_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now())
        .count();
  };
  auto retry = client->MakeRetry("S3ClientFS::remoteOpen::HeadObject", 8, 10, 1000, 3.0f);
  auto outcome = retry.Execute(
      [&] {
        if (bounded) head.total_timeout_ms = std::max<int64_t>(left_ms(), 1);
        return wire->HeadObject(head);
      },
      [&](const auto& o) {
        // A bounded check tries again only after an answer (a 503, say): no answer at all
        // (refused, timed out) leaves the cached copy to be read at once.
        return o.http_status == 404 || S3LookUpSettled(o) ||
               (bounded && (o.http_status == 0 || left_ms() <= 0));
      },
      [](const auto& o) { return s3api::GetRetryAfterMillis(o); });
  if (outcome.http_status == 404) {
    out.missing = true;
  } else if (outcome.IsSuccess()) {
    out.found = true;
    out.etag = outcome.result.etag;
    out.size = outcome.result.content_length > 0
                   ? static_cast<uint64_t>(outcome.result.content_length)
                   : 0;
    out.modified_ms = HttpDateToMillis(outcome.result.last_modified);
  }
  return out;
}

// The placeholder entry of a file opened for writing (new_file: created by this open) with the
// time of the open, in one record-store session (shared with the changes other threads make
// meanwhile, such as the settling of ended uploads).
// `also` (when set) records more changes in that session (a new file's attributes).
// True when the session was committed.
bool PlaceOpenEntry(S3CachedMetadata& cache, const std::string& cloud, bool new_file,
                    const std::function<void()>& also = nullptr) {
  return cache.RunGrouped("S3ClientFS::PlaceOpenEntry", [&] {
    cache.AddFilePlaceHolderEntry(cache.NewTransID(), cloud, new_file, 0);
    StampOpenTime(cache, cloud);
    if (also)
      also();
  });
}

}  // namespace

std::unique_ptr<ClientFile> S3ClientFS::remoteOpen(const char* path, int flags, uint32_t mode,
                                                   int options) {
  const int entry_errno = errno;
  Target t = Resolve(path, false);
  if (t.client == nullptr) {
    // Only the top of the tree and unreachable buckets have no client.
    errno = EISDIR;
    return nullptr;
  }
  if (!IsWithinPathLimits(t.location)) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  uint32_t lookup = kLookupNoWait;
  if ((options & kSkipUploadWait) == 0) {
    LogPrintf(kLogTrace, "remoteOpen SyncUri started %s", t.cloud.c_str());
    // Only uploads whose file is closed: an open writer of the path (often the caller itself)
    // does not end while this open waits.
    if (!WriteCache::Instance()->Synchronize(t.cloud, kUploadWait, true)) {
      LogPrintf(kLogError, "open of %s: an earlier upload of it did not end in time",
                t.cloud.c_str());
      errno = EIO;
      return nullptr;
    }
    LogPrintf(kLogTrace, "remoteOpen SyncUri ended %s", t.cloud.c_str());
    lookup = kLookupAfterWait;
  }
  // An upload of the path that failed after its close is reported here, once, before a
  // create could store anything under the name.
  if (CloudWriteFile::TakePendingFailure(t.cloud) != 0) return nullptr;
  S3CachedMetadata& cache = Cache();
  StatInfoResult r = cache.SmartGetStatInfo(t.cloud, true, t.slot, lookup);
  if (FollowFurtherName(*this, cache, t, r, lookup, LinkKeyLocation, IsMissingStatus) != 0)
    return nullptr;
  const bool no_answer = r.record == nullptr && r.status == EAGAIN;
  const bool missing = r.record == nullptr && !no_answer;
  const bool create = (flags & O_CREAT) != 0;
  const bool exclusive = create && (flags & O_EXCL) != 0;
  const bool writes = OpenWrites(flags);

  if ((!t.cloud.empty() && t.cloud.back() == '/') || t.location.name.empty() ||
      (r.record != nullptr && r.record->kind() == 'D') || no_answer) {
    errno = (!missing && exclusive) ? EEXIST : EISDIR;
    return nullptr;
  }
  if (missing && !IsMissingStatus(r.status)) {
    // The bucket could not be asked (a failed listing): that is an error, not absence.
    errno = r.status != 0 ? r.status : EIO;
    return nullptr;
  }
  if (r.record != nullptr && (flags & O_DIRECTORY) != 0) {
    errno = ENOTDIR;
    return nullptr;
  }
  if (missing && (flags & O_DIRECTORY) != 0) {
    errno = ENOENT;
    return nullptr;
  }

  std::vector<PlannedAttributeChange> creator;  // recorded with the placeholder
  bool creator_placed = false;
  bool only_if_absent = false;  // the first store of a new name must find it free
  bool name_was_free = false;   // no object of the name, as far as this mount knows
  if (!missing) {
    if (exclusive) {
      errno = EEXIST;
      return nullptr;
    }
    flags &= ~(O_CREAT | O_DIRECTORY);
  } else {
    const bool condition = (flags & O_EXCL) != 0 && t.client->GetCredentials().write_condition &&
                           s3fs_internal::IsLockFileName(t.location.name);
    // A name this mount deleted and whose delete is not yet stored is its own to make again.
    const bool own_to_make = r.status == kDeletedByAction || IsMarkedForDeletion(t.cloud);
    // The kernel sends a create only once its own look-up found no such name: the records
    // answered it from a listing of the directory or asked the bucket. An exclusive create
    // (but a lock file's, whose empty object is stored at the open below) may follow an
    // object another client stored since: where the bucket takes conditional writes, the
    // file's first store is made only where the name is still free and decides it (nothing is
    // asked at the open); elsewhere a listing of the name asks first, unless this mount holds
    // the directory's complete listing, fresh (as a plain create, which asks nothing). A lock
    // file is always decided at the open: its program takes the open's success as holding
    // the lock, so another client's lock made since the listing must give EEXIST there.
    const bool lock_file = IsLockTakenByCreate(t.location.name);
    if (exclusive && writes && !condition && !own_to_make && !lock_file) {
      only_if_absent = t.client->GetCredentials().write_condition &&
                       t.client->ConditionalSupport().put == s3api::ConditionalSupport::kHonoured;
    }
    if (exclusive && writes && !condition && !own_to_make && !only_if_absent &&
        (lock_file ||
         !cache.HasFreshCompleteListing(TrailingSlash(CloudPathParent(t.cloud)), t.slot))) {
      const int present = S3ClientFileOps::ObjectPresence(t.client, t.location, false);
      if (present != 0) {
        if (present > 0) cache.MakeExpired(cache.NewTransID(), t.cloud, 3);
        errno = present > 0 ? EEXIST : EIO;
        return nullptr;
      }
    }
    bool create_now = false;
    if (writes) {
      if (condition) {
        create_now = true;
      } else if (!create) {
        errno = ENOENT;
        return nullptr;
      } else if ((options & kNoPlaceholders) == 0) {
        LogPrintf(kLogTrace, "remoteOpen going to create a new file %s", t.cloud.c_str());
        queue_->Remove(t.location, false, true);
        // The placeholder, the file's attributes and its directory's time: one session (one
        // sync) for the create.
        if (PosixApplies(*t.client))
          creator = PlanCreatorAttributes(EntryOf(t), mode, true);
        int creator_errno = 0;
        creator_placed = PlaceOpenEntry(cache, t.cloud, true,
                                        [&] { creator_errno = RecordPlannedChanges(creator); }) &&
                         !creator.empty();
        if (creator_errno != 0) {
          LogPrintf(kLogDebug, "attributes of new file %s not stored (errno %d)", t.cloud.c_str(),
                    creator_errno);
        }
      }
    } else if (condition || create) {
      create_now = true;
    } else {
      errno = ENOENT;
      return nullptr;
    }
    if (create_now) {
      LogPrintf(kLogTrace, "remoteOpen Creating empty file %s matchesWriteConditionPattern %d",
                t.cloud.c_str(), condition ? 1 : 0);
      const int before = errno;
      queue_->Remove(t.location, false, true);
      cache.AddFileEntryHybrid(cache.NewTransID(), std::make_shared<CloudList::TransportRecord>(
                                                       'F', t.cloud, "", "", 0, NowMs()));
      const CLOUDURI location = S3ClientManager::Instance()->ParseUri(t.cloud);
      if (S3ClientFileOps::CreateEmptyFile(t.client, location, true, condition) != 0) {
        const int error = errno;
        LogPrintf(kLogTrace, "remoteOpen Creating empty file %s failed with errno:%d",
                  t.cloud.c_str(), error);
        if (error == EEXIST && (flags & O_EXCL) == 0) {
          errno = before;  // another client made it meanwhile: open that one
        } else {
          // The record added above must not outlive the failure: the next look asks the
          // bucket.
          if (error == EEXIST) {
            cache.GetStatInfo(t.cloud, t.slot, kLookupFresh);
          } else {
            cache.MakeExpired(cache.NewTransID(), t.cloud, 3);
          }
          errno = error;
          return nullptr;
        }
      }
    }
    if (!create_now) flags |= O_TRUNC;
    // Not a name whose queued delete the create withdrew: that object is still stored.
    name_was_free = writes && !create_now && !own_to_make;
  }

  // A read of an object another client may have rewritten: the open asks the bucket for the
  // object as it is now, and an object whose tag or size is not the record's gets a fresh
  // record, so that the file, stat and the kernel take the new size and the reads its tag
  // (not the old length, nor a refusal of every read). So does a write that keeps the
  // object's bytes (no truncation): built on an older record, a rewrite in place or an append
  // would store its bytes over the old length and drop what the other client stored. Not
  // while this process writes the object: the record then holds what it wrote. The first name
  // of a hard-linked file (the name git's object store leaves too: a temporary name linked to
  // the final one, then removed) is such an object as well.
  bool version_confirmed = false;
  if ((!writes || (flags & O_TRUNC) == 0) && (flags & O_PATH) != O_PATH && r.record != nullptr &&
      (r.record->kind() == 'F' || r.record->kind() == 'f') &&
      (options & kSkipUploadWait) == 0) {
    const SpKey128 key = SpKey128::FromPath(kSpClassDirRecord, t.cloud);
    if (!cache.WrittenHere(key)) {
      // A pinned file whose bytes are all cached waits only a short time for the check: a
      // service that does not answer leaves the cached version to be read (an answer naming
      // another version renews the record below, and the reads then take the new bytes).
      const bool pinned = PinnedInDiskCache(path, r.record->etag());
      const HideEnum::LxTransID asked = cache.NewTransID();
      const ObjectHead head =
          HeadOf(t.client, t.location,
                 pinned ? kPinnedCheckBound : std::chrono::milliseconds(0));
      if (pinned && !head.found && !head.missing) {
        LogPrintf(kLogDebug, "%s: no answer to the version check; reading the pinned copy",
                  t.cloud.c_str());
      }
      if (head.missing) {
        // Another client removed the object: the name is gone for every look from now on
        // (the kernel's look-up again after this open's ENOENT included, which a create then
        // follows), not only once its record has expired.
        if (!cache.ForgetVanishedObject(t.cloud, asked))
          cache.MakeExpired(cache.NewTransID(), t.cloud, 3);
        errno = ENOENT;
        return nullptr;
      }
      // The bucket named the record's version itself: bytes this process stored of that
      // version and still holds are those bytes, and the reads may take them.
      version_confirmed =
          head.found && head.etag == r.record->etag() && head.size == r.record->size();
      if (head.found && (head.etag != r.record->etag() || head.size != r.record->size())) {
        LogPrintf(kLogDebug, "%s changed since its record (size %llu, now %llu): record renewed",
                  t.cloud.c_str(), static_cast<unsigned long long>(r.record->size()),
                  static_cast<unsigned long long>(head.size));
        if (r.record->kind() == 'f') {
          // The record carries the file's other names, which a record made anew from the
          // bucket would drop (each would then name a file that is gone): it takes the
          // object's size, tag and time in place.
          StatInfoResult renewed;
          if (cache.UpdateStoredObject(t.cloud, head.size, head.modified_ms, head.etag, false))
            renewed = cache.GetStatInfo(t.cloud, t.slot, lookup);
          if (renewed.record == nullptr || renewed.record->size() != head.size) {
            cache.MakeExpired(cache.NewTransID(), t.cloud, 3);
            errno = EIO;
            return nullptr;
          }
          r = std::move(renewed);
        } else {
          StatInfoResult fresh = cache.GetStatInfo(t.cloud, t.slot, kLookupFresh | lookup);
          if (fresh.record == nullptr || fresh.record->kind() != 'F') {
            cache.MakeExpired(cache.NewTransID(), t.cloud, 3);
            errno = fresh.record == nullptr && IsMissingStatus(fresh.status) ? ENOENT : EIO;
            return nullptr;
          }
          r = std::move(fresh);
        }
      }
    }
  }

  errno = entry_errno;
  const uint64_t size = r.record != nullptr ? r.record->size() : 0;
  const std::string etag = r.record != nullptr ? r.record->etag() : std::string();
  std::unique_ptr<ClientFile> file =
      OpenObject(t.cloud, size, flags, mode, options, etag, version_confirmed && !writes,
                 only_if_absent, name_was_free);
  const int open_errno = errno;
  // The record of a hard-linked file's first name carries its other names: a placeholder would
  // make it a plain file. The held length answers stat while it is written.
  const bool linked = r.record != nullptr && r.record->kind() == 'f';
  if (file != nullptr && writes && (options & kNoPlaceholders) == 0 && (flags & O_CREAT) == 0 &&
      !linked) {
    queue_->Remove(t.location, false, false);
    // Only a truncation changes the content at the open; otherwise the placeholder keeps the
    // file's time until what is written is stored (touch opens for writing and then sets or
    // refuses a time: the open must not replace the time an earlier call set).
    // Until an upload after the file's close has settled the record, its size is not the
    // object's for a process started after this one was killed: the rewrite mark (naming this
    // process) goes in with the placeholder. (A created name's create mark does the same.)
    const auto mark = [&] { cache.SetWriteMark(t.cloud, cache.NewTransID(), true); };
    const CloudList::TransportStat* prior = r.record->StatInfo();
    if ((flags & O_TRUNC) != 0 || prior == nullptr || prior->mtime.sec <= 0) {
      PlaceOpenEntry(cache, t.cloud, false, mark);
    } else {
      const HideEnum::LxTransID trans = cache.NewTransID();
      CommonCacheMetadataMap::Batch batch(cache, trans, "S3ClientFS::PlaceOpenEntry");
      cache.AddFilePlaceHolderEntry(trans, t.cloud, false, 0);
      mark();
      cache.UpdateFileEntryAdaptor(
          cache.NewTransID(), SpKey128::FromPath(kSpClassDirRecord, t.cloud), -1,
          SpTimeField{prior->mtime.sec, static_cast<int32_t>(prior->mtime.nsec), 0},
          ForceChange{}, -1, -1, -1, SpDirFlag::kCloudStat, UpdateOption::kKeepSize, 0);
    }
  }
  if (file != nullptr && missing && PosixApplies(*t.client)) {
    if (creator_placed) {
      FinishPlannedChanges(creator);
    } else {
      RecordCreatorAttributes(EntryOf(t), mode, true);
    }
  }
  CloudWriteFile::ReopenThrough(file.get(), this);
  if (IsTrackedItem(t.cloud))
    MarkTrackedWriteFile(file.get());
  errno = open_errno;
  return file;
}

std::unique_ptr<ClientFile> S3ClientFS::openExclusive(const char* path, int flags,
                                                      uint32_t mode) {
  return remoteOpen(path, flags | O_CREAT | O_EXCL, mode, 0);
}

std::unique_ptr<ClientFile> S3ClientFS::OpenObject(const std::string& cloud, uint64_t size,
                                                   int flags, uint32_t mode, int /*options*/,
                                                   const std::string& etag,
                                                   bool version_confirmed, bool only_if_absent,
                                                   bool name_was_free) {
  LogPrintf(kLogAccess, "%s open() mode:%o, flags:%o size:%llu", cloud.c_str(), mode, flags,
            static_cast<unsigned long long>(size));
  if (!cloud.empty() && cloud.back() == '/') {
    errno = EPERM;
    return nullptr;
  }
  auto client = S3ClientManager::Instance()->GetClientAs<S3Client>(cloud, false);
  if (client == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const CLOUDURI location = S3ClientManager::Instance()->ParseUri(cloud);
  if ((flags & O_PATH) == O_PATH || OpenAccessMode(flags) == O_RDONLY) {
    // The key goes with every ranged GET of this open: the reads, the read-ahead and the
    // cache fills all download through this source.
    std::shared_ptr<const CustomerKeyHolder> read_key;
    if (!ReadKeyOfOpen(cloud, &read_key))
      return nullptr;
    auto source = std::make_shared<S3RangedObjectSource>(client->GetS3Client(), read_key,
                                                         client->RequesterPays());
    auto downloader = std::make_shared<RangedChunkDownloader>(source, CloudKind::kS3);
    auto slot = std::make_shared<S3MetadataClient>(client);
    // Every read asks for the version seen at the open (If-Match): an overwrite meanwhile
    // fails the read with ESTALE instead of mixing bytes of two versions.
    // The record's object bits go with the open: a name still being created here (its create
    // mark) has its chunk downloads retried longer, as its object may not show at once.
    RemoteObjectInfo info =
        MakeRemoteObjectInfo(location, size, Cache().GetCachedMode(cloud, slot), cloud);
    info.etag = etag;
    // The bytes of a version this process stored and still holds are read from there, once
    // the bucket itself named that version at this open: a record alone may be older than
    // another client's rewrite.
    CloudReadFile::StreamerFactory plain =
        [downloader](const RemoteObjectInfo& info) -> std::unique_ptr<ObjectStreamer> {
      return std::make_unique<ReaderStreamer>(downloader, info);
    };
    CloudReadFile::HintedStreamerFactory hinted = ReaderStreamerHintedFactory(downloader);
    if (version_confirmed) {
      hinted = StoredCopyFirst(std::move(hinted), ReaderStreamerFactory(downloader));
      plain = StoredCopyFirst(std::move(plain));
    }
    auto file = std::make_unique<CloudReadFile>(
        cloud, flags, std::move(info), std::move(plain),
        [this, slot](const std::string& name) -> int64_t {
          StatInfoResult r = Cache().GetStatInfo(name, slot, kLookupFresh | kLookupNoWait);
          return r.record != nullptr ? static_cast<int64_t>(r.record->size()) : -1;
        });
    // A file opened ahead of its reader may read its object ahead on the shared reader pool.
    file->SetHintedStreamerFactory(std::move(hinted));
    // A rename asks the bucket itself: the move's copy has a tag of its own.
    file->SetVersionQuery([this](const std::string& path, CloudReadFile::StoredVersion* version) {
      const Target t = Resolve(path.c_str(), false);
      if (t.client == nullptr) {
        errno = ENOENT;
        return false;
      }
      const ObjectHead head = HeadOf(t.client, t.location);
      if (!head.found) {
        errno = head.missing ? ENOENT : EIO;
        return false;
      }
      version->uri = t.location;
      version->path = t.cloud;
      version->size = head.size;
      version->tag = head.etag;
      return true;
    });
    // The move put the copy's tag (its answer's) into the new name's record: the file takes
    // it from there. A record of another kind, one not current, without a tag, or of a name
    // this process writes leaves the asking to the HEAD above.
    file->SetMovedVersionQuery(
        [this](const std::string& path, CloudReadFile::StoredVersion* version) {
          const Target t = Resolve(path.c_str(), false);
          if (t.client == nullptr) return false;
          S3CachedMetadata& cache = Cache();
          if (cache.WrittenHere(SpKey128::FromPath(kSpClassDirRecord, t.cloud))) return false;
          const StatInfoResult r = cache.GetStatInfo(
              t.cloud, t.slot, kLookupNoWait | StatFlag::kNoListing | StatFlag::kNoBackground);
          if (r.record == nullptr || r.record->kind() != 'F' || r.record->etag().empty())
            return false;
          version->uri = t.location;
          version->path = t.cloud;
          version->size = r.record->size();
          version->tag = r.record->etag();
          return true;
        });
    return WithReadBuffer(
        std::make_unique<RemoteFile>(cloud, size, flags, this, RemoteFile::kCloudS3, 0,
                                     std::move(file)),
        cloud, size, flags);
  }
  if (OpenAccessMode(flags) == O_ACCMODE) {
    errno = EINVAL;
    return nullptr;
  }
  const uint64_t kept = (flags & O_TRUNC) != 0 ? 0 : size;
  // While the file is open and while its upload runs after a close, stat answers the length
  // written so far. The hold ends with the first upload that ends after the file's close, or
  // with the last of the file and its uploads when none does (the guard is shared by both):
  // an upload that ends while the file stays open (a read, fsync or rename stores what was
  // written) leaves it, since later writes go on changing the length. Only this file's hold
  // is released: a later writer of the path has its own.
  S3CachedMetadata* cache = &Cache();
  const SpKey128 key = SpKey128::FromPath(kSpClassDirRecord, cloud);
  HeldSize held = CommonCacheMetadataAdaptor::ClientFileCCMA(cache, cloud.c_str())
                      .MakeAttributeCounter(kept);
  std::shared_ptr<void> hold_guard(nullptr,
                                   [cache, key, held](void*) { cache->ReleaseHold(key, held); });
  auto closed = std::make_shared<std::atomic<bool>>(false);
  S3WriteHooks hooks;
  hooks.stored_etag = etag;
  hooks.only_if_absent = only_if_absent;
  hooks.name_was_free = name_was_free;
  hooks.length = [held, hold_guard](uint64_t length) { held->store(length); };
  hooks.closed = [closed] { closed->store(true); };
  auto order = WriteTimeOrder::Track(cloud);
  hooks.time_order = order;
  hooks.upload_end = [this, cloud, cache, key, held, hold_guard, closed, order](
                         int result, uint64_t stored, const std::string& etag) {
    OnUploadEnd(cloud, result, stored, etag, order->TimeSetAfterLastWrite(),
                order->LastWriteMs(), closed->load());
    if (closed->load()) cache->ReleaseHold(key, held);
  };
  // On buckets that keep the attributes in object metadata, a file stored with one PutObject
  // carries its pending attributes, with the time the upload gives the file; the attribute
  // thread then has no copy of the object onto itself to make for them. The uploads of one
  // file run one after the other, so they share the record of what the last one carried.
  auto sent = std::make_shared<CarriedAttributes>();
  hooks.metadata.pending = [this, location, sent, order](int64_t* record_time) {
    // A time set after the last write stays the file's time: the pairs keep the record's.
    // Otherwise the object carries the last write's time, the time its upload's end records.
    const uint64_t last_write = order->LastWriteMs();
    const uint64_t time_ms =
        order->TimeSetAfterLastWrite() ? 0 : (last_write > 0 ? last_write : NowMs());
    std::map<std::string, std::string> pairs = UploadMetadata(location, time_ms, sent.get());
    *record_time = sent->record_time;
    return pairs;
  };
  hooks.metadata.written = [this, location, cloud, sent](int64_t record_time) {
    MarkCustomMetadataWritten(location, record_time);
    std::lock_guard<std::mutex> lock(carried_mutex_);
    carried_[cloud] = *sent;
  };
  // Unsigned requests are refused by nearly every service: the close waits for the answer,
  // so that the writer itself hears of a refusal rather than a later call of the name.
  const bool anonymous = client->GetCredentials().anonymous;
  return OpenS3WriteFile(client, location, cloud, flags, kept, blocking_close_.load() || anonymous,
                         std::move(hooks));
}

void S3ClientFS::OnUploadEnd(const std::string& cloud, int result, uint64_t size,
                             const std::string& etag, bool time_set_after, uint64_t write_ms,
                             bool file_closed) {
  const int error = errno;
  std::optional<CarriedAttributes> carried;
  {
    std::lock_guard<std::mutex> lock(carried_mutex_);
    auto it = carried_.find(cloud);
    if (it != carried_.end()) {
      if (result == 0) carried = it->second;
      carried_.erase(it);
    }
  }
  if (result != 0 && error == ECANCELED) return;  // a truncation to nothing starts anew
  S3CachedMetadata& cache = Cache();
  char kind = 0;
  if (cache.GetObjectType(cloud, nullptr, &kind) == 0 &&
      (kind == 'S' || kind == 's' || kind == 'h')) {
    // The file was removed while open and its name now holds a symbolic link: the entry is
    // the link's (its times included) and an object stored under the name would hide it.
    if (result == 0) {
      auto client = S3ClientManager::Instance()->GetClientAs<S3Client>(cloud, true);
      if (client == nullptr ||
          S3ClientFileOps::Rm(client, S3ClientManager::Instance()->ParseUri(cloud), 0) != 0) {
        LogPrintf(kLogError, "The upload of the removed file %s could not be taken back",
                  cloud.c_str());
      }
    }
    errno = error;
    return;
  }
  if (result != 0) {
    // What the bucket holds now is its previous content (or nothing): the next look asks. Not
    // an error of its own: a try that is followed by another (a merge tried again, a replay)
    // ends here too, and a failure the user must act on is reported where it is final.
    LogPrintf(kLogWarning, "The upload of %s failed; its cache entry expires", cloud.c_str());
  }
  // The entry's settling (create mark, size and time, ETag) is one record-store session,
  // shared with the changes of other threads meanwhile (other uploads ending, creates). Behind
  // a closed file, no writer waits for it: it waits a little for the next create's session
  // (a stream of small files then takes one sync per file, not two).
  // A PutObject that carried the file's attributes gave the object the time it was sent at:
  // the file takes that time, so object and record agree.
  const uint64_t now = carried.has_value() && carried->time_ms != 0 ? carried->time_ms : NowMs();
  const auto linger = WriteCache::InBackgroundCompletion() ? kSettleLinger
                                                           : std::chrono::milliseconds(0);
  bool in_place = false;
  cache.RunGrouped("S3ClientFS::OnUploadEnd", [&] {
    // The upload after the close settles the record (or expires it): the rewrite mark goes.
    if (file_closed) cache.SetWriteMark(cloud, cache.NewTransID(), false);
    if (result != 0) {
      // A new name whose first upload failed has no object: it shows no more, here and in the
      // kernel, and the next open or stat reports the failure.
      if (!cache.ForgetUnstoredCreate(cloud, cache.NewTransID())) {
        cache.SetNeedsCreateSynchronization(cloud, cache.NewTransID(), false);
        cache.MakeExpired(cache.NewTransID(), cloud, 3);
      }
      return;
    }
    cache.SetNeedsCreateSynchronization(cloud, cache.NewTransID(), false);
    const SpKey128 key = SpKey128::FromPath(kSpClassDirRecord, cloud);
    // A time set on the file after its last write stays its time (no time: only the size);
    // otherwise the write's time is the file's, also when the size stayed.
    const SpTimeField mtime =
        time_set_after ? SpTimeField{0, 0, 0} : TimeOfMs(write_ms > 0 ? write_ms : now);
    if (cache.UpdateFileEntryAdaptor(cache.NewTransID(), key, static_cast<int64_t>(size), mtime,
                                     ForceChange{}, -1, -1, -1, SpDirFlag::kCloudStat,
                                     UpdateOption::kStoredTime, 0)) {
      if (!etag.empty()) cache.UpdateETag(cache.NewTransID(), key, etag);
      in_place = true;
      return;
    }
    cache.AddFileEntryHybrid(cache.NewTransID(), std::make_shared<CloudList::TransportRecord>(
                                                     'F', cloud, "", etag, size, now));
  }, linger);
  if (in_place && !time_set_after) {
    KeepWriteTime(cloud);
    if (carried.has_value() && carried->time_ms != 0) MarkCarriedWritten(cloud, *carried);
  }
  errno = error;
}

void RegisterS3ClientFS(S3CallerHooks hooks) {
  RegisterS3ClientFactory();
  RegisterCloudBackEndFactory("s3", [hooks] {
    auto fs = std::make_unique<S3ClientFS>();
    if (hooks.caller_uid) fs->SetCallerUidSource(hooks.caller_uid);
    if (hooks.mount_uid >= 0) fs->SetMountUid(hooks.mount_uid);
    return fs;
  });
}

}  // namespace tovi
