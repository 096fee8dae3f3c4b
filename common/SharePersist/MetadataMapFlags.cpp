// Create- and delete-requested marks of the metadata map.
#include "common/SharePersist/CommonCacheMetadataMap.h"
#include "common/SharePersist/MetadataMap_internal.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

using namespace mapint;

namespace {

// Clears `bit` of a record fetched for update; for createRequested the owner goes too, unless
// another of its marks (a rewrite's, a delete's) still names it.
void ClearMark(SpDirRecord* r, uint32_t bit) {
  // With kCreateRequested and kWroteFile both set, clearing kCreateRequested leaves kWroteFile, so
  // ownerId stays. With kCreateRequested alone it becomes 0. Clearing kDeleteRequested through
  // here leaves ownerId as it was.
  const uint32_t left = r->LoadFlags() & ~bit;
  r->StoreFlags(left);
  if (bit == SpDirFlag::kCreateRequested &&
      (left & (SpDirFlag::kWroteFile | SpDirFlag::kDeleteRequested)) == 0) {
    AtomicPut(r->ownerId, int64_t{0});
  }
}

// Renews the record with expiry class 100, the class JustInsertDirObject uses for a directory
// listed without kLongExpiry, so a marked record is renewed like a freshly listed one. The
// `verify` call comes after the expiry has changed.
void RenewExpiry(SpReadWriteSession& s, SpDirRecord* r, const SpKey128& key) {
  s.SetExpiry(&r->base, 100);
  SpDirRecord::verify(r, "expiry", &key);
}

}  // namespace

// Works inside the caller's read session, so a stale mark is reported as false but stays in the
// record; CheckDeleteRequested is the variant that also removes it. A path without a record gives
// false.
bool CommonCacheMetadataMap::IsDeleteRequestedByLiveProcess(SpReadSession& session,
                                                            const std::string& path) {
  const SpDirRecord* r = RetrieveRecord(session, path);
  return r != nullptr && (r->LoadFlags() & SpDirFlag::kDeleteRequested) != 0 &&
         IsProcessAlive(static_cast<uint64_t>(AtomicGet(r->ownerId)));
}

namespace {

// True when the mark `bit` of the path's record names a live owner; a stale mark is removed
// with `remove` in a session of its own.
bool CheckMark(CommonCacheMetadataMap& map, const std::string& path, uint32_t bit,
               bool (CommonCacheMetadataMap::*remove)(HideEnum::LxTransID, const std::string&)) {
  // `rr` must stay open while its record is read below: flags first, then the owner.
  RetrievedRecord rr = map.OpenAndRetrieveRecord(path);
  if (rr.record == nullptr || (rr.record->LoadFlags() & bit) == 0) {
    return false;
  }
  // The mark counts only as long as the process in ownerId runs. A process that was killed cannot
  // take its own mark back, so the liveness test stands in for that.
  if (IsProcessAlive(static_cast<uint64_t>(AtomicGet(rr.record->ownerId)))) {
    return true;
  }
  // The record is finished with before `remove` opens its own Frame on the same map; `rr.record`
  // must not be used after this point. The removal runs under a new transaction ID, not under one
  // of the caller's.
  rr.Reset();
  (map.*remove)(map.NewTransID(), path);
  // The answer is false whether or not the removal succeeded: the owner is gone, and a mark that
  // is still there is found stale again by the next check.
  return false;
}

}  // namespace

// This query can write. If a process set the mark and then died, the first call finds its ownerId
// dead, clears kDeleteRequested and answers false; later calls stop at the flag test.
bool CommonCacheMetadataMap::CheckDeleteRequested(const std::string& path) {
  return CheckMark(*this, path, SpDirFlag::kDeleteRequested,
                   &CommonCacheMetadataMap::RemoveDeleteRequestedFlag);
}

// Same check for the create mark. Removing a stale one also resets ownerId, unless a write or
// delete mark is still set on the record.
bool CommonCacheMetadataMap::CheckCreateRequested(const std::string& path) {
  return CheckMark(*this, path, SpDirFlag::kCreateRequested,
                   &CommonCacheMetadataMap::RemoveCreateRequestedFlag);
}

namespace {

// Shared body of the two Remove...Flag methods. The caller opens the Frame so that the transaction
// carries its own name, and `caller` labels the path report and the verification.
bool RemoveFlag(CommonCacheMetadataMap::Frame& frame, const std::string& path, const char* caller,
                uint32_t bit) {
  if (!frame.Usable()) {
    return false;
  }
  ReportBadRecordPath(path, caller);
  const SpKey128 key = DirKey(path);
  SpDirRecord* r = frame.Session().GetDirRecordForUpdate(key);
  if (r == nullptr) {
    return false;
  }
  SpDirRecord::verify(r, (std::string(caller) + "-modify").c_str(), &key);
  // The bit is not tested first: a record without the mark keeps its flags, and the result is
  // still that of Finish. False therefore does not mean that the mark was absent.
  ClearMark(r, bit);
  return frame.Finish();
}

}  // namespace

// Drops the mark without recording an event, unlike SetNeedsDeleteSynchronization with needs_sync
// false, which reports the delete as completed. That suits a stale mark, whose delete has no known
// outcome.
bool CommonCacheMetadataMap::RemoveDeleteRequestedFlag(HideEnum::LxTransID trans_id,
                                                       const std::string& path) {
  Frame frame(*this, trans_id, "CommonCacheMetadataMap::RemoveDeleteRequestedFlag", false);
  return RemoveFlag(frame, path, "RemoveDeleteRequestedFlag", SpDirFlag::kDeleteRequested);
}

// The silent counterpart for creates: no CREATED event is recorded, because the mark of a dead
// process does not show that its object was stored.
bool CommonCacheMetadataMap::RemoveCreateRequestedFlag(HideEnum::LxTransID trans_id,
                                                       const std::string& path) {
  Frame frame(*this, trans_id, "CommonCacheMetadataMap::RemoveCreateRequestedFlag", false);
  return RemoveFlag(frame, path, "RemoveCreateRequestedFlag", SpDirFlag::kCreateRequested);
}

// Brackets a delete. A call with needs_sync true marks the record and names this process as owner;
// a later call with false takes the mark off and records the completed delete. Both need an
// existing record and return false without one. SetDeleteSynchronizationFailed ends the bracket
// when the delete did not go through.
bool CommonCacheMetadataMap::SetNeedsDeleteSynchronization(const std::string& path,
                                                           HideEnum::LxTransID trans_id,
                                                           bool needs_sync, bool mark_deleted) {
  const SpKey128 key = DirKey(path);
  Frame frame(*this, trans_id,
              std::string("CommonCacheMetadataHybrid::SetNeedsDeleteSynchronization-") +
                  (needs_sync ? "1" : "0"),
              false);
  if (!frame.Usable()) {
    return false;
  }
  LogPrintf(kLogTrace, "SetNeedsDeleteSynchronization for %s to %d with mark_deleted %d",
            path.c_str(), needs_sync ? 1 : 0, mark_deleted ? 1 : 0);
  SpDirRecord* r = frame.Session().GetDirRecordForUpdate(key);
  if (r == nullptr) {
    LogPrintf(kLogTrace,
              "SetNeedsDeleteSynchronization for %s to %d with mark_deleted %d - entry not found!",
              path.c_str(), needs_sync ? 1 : 0, mark_deleted ? 1 : 0);
    return false;
  }
  SpDirRecord::verify(r, "SetNeedsDeleteSynchronization-modify", &key);
  RenewExpiry(frame.Session(), r, key);
  // Independent of needs_sync, so a delete can be marked as done here with or without a pending
  // bucket delete. When a listing is merged, kDeletedByAction is what leads to the StaysDeleted
  // test that can keep the name hidden.
  if (mark_deleted) {
    r->StoreFlags(r->LoadFlags() | SpDirFlag::kDeletedByAction);
  }
  if (needs_sync) {
    // Flag and owner belong together: CheckMark ignores the flag once the process in ownerId is
    // dead. A second process marking the same record takes over as its owner.
    r->StoreFlags(r->LoadFlags() | SpDirFlag::kDeleteRequested);
    AtomicPut(r->ownerId, static_cast<int64_t>(CurrentProcessId()));
    return frame.Finish();
  }
  // Read after mark_deleted was applied, so that storing `f` without the delete mark below keeps a
  // kDeletedByAction set just above.
  const uint32_t f = r->LoadFlags();
  // The last three values are masked bits, not 0 or 1: a set 0x80 bit is logged as 128 and a set
  // 0x40 bit as 64.
  LogPrintf(kLogTrace,
            "SetNeedsDeleteSynchronization for %s to %d with mark_deleted %d - entry is "
            "deleted:%d delete requested:%d create requested:%d",
            path.c_str(), 0, mark_deleted ? 1 : 0, static_cast<int>(f & 0xF),
            static_cast<int>(f & 0x80), static_cast<int>(f & 0x40));
  // The event depends on the mark, so a repeated call with needs_sync false records the completed
  // delete once and afterwards changes no mark.
  if ((f & SpDirFlag::kDeleteRequested) != 0) {
    r->StoreFlags(f & ~SpDirFlag::kDeleteRequested);
    frame.Collector().RecordEvent(path, FsEvent::DELETED | FsEvent::COMPLETED, IsDirFlags(f), -1,
                                  0);
    AtomicPut(r->ownerId, int64_t{0});
  }
  return frame.Finish();
}

// Ends a pending delete that failed: the deletion marks go, the record and its parent's listing
// expire, and the collector is told, so that the name can show up again from the bucket.
bool CommonCacheMetadataMap::SetDeleteSynchronizationFailed(const std::string& path,
                                                            HideEnum::LxTransID trans_id) {
  const SpKey128 key = DirKey(path);
  Frame frame(*this, trans_id, "CommonCacheMetadataMap::SetDeleteSynchronizationFailed", false);
  if (!frame.Usable()) {
    return false;
  }
  SpDirRecord* r = frame.Session().GetDirRecordForUpdate(key);
  if (r == nullptr) {
    LogPrintf(kLogTrace, "SetDeleteSynchronizationFailed for %s - entry not found!", path.c_str());
    return false;
  }
  const uint32_t f = r->LoadFlags();
  // Without a pending mark there is nothing to undo. Nothing expires and no failure is recorded,
  // yet the call counts as successful if Finish does.
  if ((f & SpDirFlag::kDeleteRequested) == 0) {
    return frame.Finish();
  }
  SpDirRecord::verify(r, "SetDeleteSynchronizationFailed-modify", &key);
  // The object is still in the bucket. The record's detail went with the delete, so it is not
  // restored here: the record expires, and so does the listing of its directory (a fresh
  // listing would otherwise answer for the child that it no longer holds), and the next look
  // asks the bucket.
  r->StoreFlags(f & ~(SpDirFlag::kDeleteRequested | SpDirFlag::kDeletionMask));
  AtomicPut(r->ownerId, int64_t{0});
  // One unit before the session's current time, so the record already counts as expired at the
  // next look instead of living out its old period.
  r->base.SetExpiryAt(frame.Session().CachedNow() - 1);
  SpDirRecord::verify(r, "expiry", &key);
  // The mode may no longer tell after the delete, so a trailing slash in the path also identifies
  // a directory.
  const bool is_dir = (r->stat.mode & S_IFMT) == S_IFDIR || (!path.empty() && path.back() == '/');
  std::string parent = WithoutSlash(path);
  const size_t slash = parent.rfind('/');
  if (slash != std::string::npos && slash > 0 && parent[slash - 1] != '/') {
    parent.resize(slash + 1);
    JustMakeExpired(frame.Context(), parent);
  }
  LogPrintf(kLogTrace, "SetDeleteSynchronizationFailed for %s: the record and %s expire",
            path.c_str(), parent.c_str());
  frame.Collector().RecordDeleteFailed(path, is_dir);
  return frame.Finish();
}

// Brackets a create as SetNeedsDeleteSynchronization does a delete: true sets mark and owner,
// false clears the mark and records the completed create. While the owner lives, the mark lets
// JidoMerge keep a name that the bucket's listing lacks.
bool CommonCacheMetadataMap::SetNeedsCreateSynchronization(const std::string& path,
                                                           HideEnum::LxTransID trans_id,
                                                           bool needs_sync) {
  const SpKey128 key = DirKey(path);
  Frame frame(*this, trans_id,
              std::string("CommonCacheMetadataHybrid::SetNeedsCreateSynchronization-") +
                  (needs_sync ? "1" : "0"),
              false);
  if (!frame.Usable()) {
    return false;
  }
  LogPrintf(kLogTrace, "SetNeedsCreateSynchronization for %s to %d", path.c_str(),
            needs_sync ? 1 : 0);
  SpDirRecord* r = frame.Session().GetDirRecordForUpdate(key);
  if (r == nullptr) {
    LogPrintf(kLogTrace, "SetNeedsCreateSynchronization for %s to %d - entry not found!",
              path.c_str(), needs_sync ? 1 : 0);
    return false;
  }
  SpDirRecord::verify(r, "SetNeedsCreateSynchronization-modify", &key);
  RenewExpiry(frame.Session(), r, key);
  const uint32_t f = r->LoadFlags();
  if (needs_sync) {
    r->StoreFlags(f | SpDirFlag::kCreateRequested);
    AtomicPut(r->ownerId, static_cast<int64_t>(CurrentProcessId()));
  } else if ((f & SpDirFlag::kCreateRequested) != 0) {
    // ClearMark rather than a plain flag store, because a rewrite of the same file may still need
    // ownerId. The event follows only if the mark was set, so a repeated call reports nothing.
    ClearMark(r, SpDirFlag::kCreateRequested);
    frame.Collector().RecordEvent(path, FsEvent::CREATED | FsEvent::COMPLETED, IsDirFlags(f), -1,
                                  0);
  }
  return frame.Finish();
}

// Sets or clears kWroteFile with this process as owner. It neither renews the expiry nor records
// an event, so it can surround a write without announcing a change.
bool CommonCacheMetadataMap::SetWriteMark(const std::string& path, HideEnum::LxTransID trans_id,
                                          bool on) {
  const SpKey128 key = DirKey(path);
  Frame frame(*this, trans_id,
              std::string("CommonCacheMetadataMap::SetWriteMark-") + (on ? "1" : "0"), false);
  if (!frame.Usable()) {
    return false;
  }
  SpDirRecord* r = frame.Session().GetDirRecordForUpdate(key);
  if (r == nullptr) {
    return false;
  }
  SpDirRecord::verify(r, "SetWriteMark-modify", &key);
  const uint32_t f = r->LoadFlags();
  if (on) {
    r->StoreFlags(f | SpDirFlag::kWroteFile);
    AtomicPut(r->ownerId, static_cast<int64_t>(CurrentProcessId()));
  } else if ((f & SpDirFlag::kWroteFile) != 0) {
    r->StoreFlags(f & ~SpDirFlag::kWroteFile);
    // ownerId is one field shared by three marks. It is reset only when neither a create nor a
    // delete still relies on it; otherwise that mark would lose its live owner and be taken for
    // stale.
    if ((f & (SpDirFlag::kCreateRequested | SpDirFlag::kDeleteRequested)) == 0)
      AtomicPut(r->ownerId, int64_t{0});
  }
  return frame.Finish();
}

// Gives up a create of this process whose object never reached the bucket: the mark goes, the
// record becomes deleted, and the record and its parent's listing expire.
bool CommonCacheMetadataMap::ForgetUnstoredCreate(const std::string& path,
                                                  HideEnum::LxTransID trans_id) {
  const SpKey128 key = DirKey(path);
  Frame frame(*this, trans_id, "CommonCacheMetadataMap::ForgetUnstoredCreate", false);
  if (!frame.Usable()) {
    return false;
  }
  SpDirRecord* r = frame.Session().GetDirRecordForUpdate(key);
  if (r == nullptr) {
    return false;
  }
  const uint32_t f = r->LoadFlags();
  // Only the process that set the create mark may withdraw it. Another owner's create, or a record
  // whose mark is already gone, is left untouched and gives false.
  if ((f & SpDirFlag::kCreateRequested) == 0 ||
      static_cast<uint64_t>(AtomicGet(r->ownerId)) != CurrentProcessId()) {
    return false;
  }
  SpDirRecord::verify(r, "ForgetUnstoredCreate-modify", &key);
  ClearMark(r, SpDirFlag::kCreateRequested);
  // No placeholder stays: a listing of the directory would keep an injected entry it does not
  // find in the bucket (it takes it for a create still on its way). What the bucket holds of
  // the name decides from now on.
  (void)JustDeleteObject(frame.Context(), path, SpDirFlag::kDeletedByStat, 1);
  // Fetched again because JustDeleteObject may have replaced or removed the record, which leaves
  // the earlier pointer unusable.
  r = frame.Session().GetDirRecordForUpdate(key);
  if (r != nullptr) {
    r->base.SetExpiryAt(frame.Session().CachedNow() - 1);
    SpDirRecord::verify(r, "expiry", &key);
  }
  std::string parent = WithoutSlash(path);
  const size_t slash = parent.rfind('/');
  if (slash != std::string::npos && slash > 0 && parent[slash - 1] != '/') {
    parent.resize(slash + 1);
    JustMakeExpired(frame.Context(), parent);
  }
  LogPrintf(kLogTrace, "ForgetUnstoredCreate for %s: the record and %s expire", path.c_str(),
            parent.c_str());
  // `f` was read before the deletion, so the event still tells a directory from a file although
  // the record's flags have changed since.
  frame.Collector().RecordEvent(path, FsEvent::DELETED | FsEvent::COMPLETED, IsDirFlags(f), -1, 0);
  frame.Collector().RecordVanished(path);
  return frame.Finish();
}

// Marks a record deleted after the bucket answered that it holds no such object. `asked` is the
// transaction ID of that question and becomes the Frame's, which is how a record written in the
// meantime can be told apart.
bool CommonCacheMetadataMap::ForgetVanishedObject(const std::string& path,
                                                  HideEnum::LxTransID asked) {
  const SpKey128 key = DirKey(path);
  Frame frame(*this, asked, "CommonCacheMetadataMap::ForgetVanishedObject", false);
  if (!frame.Usable()) {
    return false;
  }
  const SpDirRecord* r = frame.Session().GetDirRecordForUpdate(key);
  if (r == nullptr) {
    return false;
  }
  const uint32_t f = r->LoadFlags();
  const bool live_owner = IsProcessAlive(static_cast<uint64_t>(AtomicGet(r->ownerId)));
  // Three kinds of record are left alone: flags up to 0xFFFE, which carry no higher detail bits;
  // records already marked deleted; and those created, deleted or injected under a live owner,
  // where the bucket may simply not have caught up. The same marks under a dead owner protect
  // nothing.
  if (f <= 0xFFFE || (f & SpDirFlag::kDeletionMask) != 0 ||
      ((f & (SpDirFlag::kCreateRequested | SpDirFlag::kDeleteRequested | SpDirFlag::kInjected)) !=
           0 &&
       live_owner)) {
    return false;
  }
  // JustDeleteObject keeps a record written after `asked` (newer than the answer).
  if (!JustDeleteObject(frame.Context(), path, SpDirFlag::kDeletedByStat,
                        DeleteOption::kBucketHoldsIt)) {
    return false;
  }
  LogPrintf(kLogDebug, "%s: the bucket holds no object of it; the record says so", path.c_str());
  frame.Collector().RecordVanished(path);
  return frame.Finish();
}

// Leaves the record's fields as they are and only announces the create as completed. The record is
// needed to tell a directory from a file, so without one no event is recorded.
bool CommonCacheMetadataMap::PublishStored(const std::string& path, HideEnum::LxTransID trans_id) {
  const SpKey128 key = DirKey(path);
  Frame frame(*this, trans_id, "CommonCacheMetadataMap::PublishStored", false);
  if (!frame.Usable()) {
    return false;
  }
  const SpDirRecord* r = frame.Session().GetDirRecordForUpdate(key);
  if (r == nullptr) {
    return false;
  }
  frame.Collector().RecordEvent(path, FsEvent::CREATED | FsEvent::COMPLETED,
                                IsDirFlags(r->LoadFlags()), -1, 0);
  return frame.Finish();
}

// Clears the mark like SetNeedsCreateSynchronization with false, but records no event. The expiry
// is renewed even if the mark was not set.
bool CommonCacheMetadataMap::ClearCreateRequested(const std::string& path,
                                                  HideEnum::LxTransID trans_id) {
  const SpKey128 key = DirKey(path);
  Frame frame(*this, trans_id, "CommonCacheMetadataMap::ClearCreateRequested", false);
  if (!frame.Usable()) {
    return false;
  }
  SpDirRecord* r = frame.Session().GetDirRecordForUpdate(key);
  if (r == nullptr) {
    return false;
  }
  SpDirRecord::verify(r, "ClearCreateRequested-modify", &key);
  RenewExpiry(frame.Session(), r, key);
  if ((r->LoadFlags() & SpDirFlag::kCreateRequested) != 0) {
    ClearMark(r, SpDirFlag::kCreateRequested);
  }
  return frame.Finish();
}

void CommonCacheMetadataMap::RecursiveClearCreateRequestedFlag(HideEnum::LxTransID trans_id,
                                                               std::string path) {
  Frame frame(*this, trans_id, "CommonCacheMetadataMap::RecursiveClearCreateRequestedFlag", false);
  if (!frame.Usable()) {
    return;
  }
  while (!path.empty()) {
    const size_t pos = path.rfind('/');
    if (pos == std::string::npos) {
      break;
    }
    if (pos >= 3 && path[pos - 1] == '/') {
      break;  // the "//" after a scheme
    }
    const std::string prefix = path.substr(0, pos + 1);
    ReportBadRecordPath(prefix, "RecursiveClearCreateRequestedFlag");
    const SpKey128 key = DirKey(prefix);
    SpDirRecord* r = frame.Session().GetDirRecordForUpdate(key);
    // A level without a record or mark is skipped and does not end the climb, since a directory
    // further up may still be marked.
    if (r != nullptr && (r->LoadFlags() & SpDirFlag::kCreateRequested) != 0) {
      SpDirRecord::verify(r, "RecursiveClearCreateRequestedFlag-modify", &key);
      ClearMark(r, SpDirFlag::kCreateRequested);
      frame.Collector().RecordEvent(prefix, FsEvent::CREATED | FsEvent::COMPLETED, true, -1, 0);
    }
    // Cuts the slash off as well; otherwise rfind would find the same one again and the loop would
    // not end.
    path.resize(pos);
  }
  // One Finish covers all levels, so the whole climb is a single transaction.
  frame.Finish();
}

}  // namespace tovi
