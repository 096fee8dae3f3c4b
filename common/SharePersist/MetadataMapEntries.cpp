// File entries, parent links, ownership, the stat lookup with expiry extension, negative
// entries, and the delete, expire, copy and add operations of the metadata map.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "common/SharePersist/CommonCacheMetadataMap.h"
#include "common/SharePersist/MetadataMap_internal.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

using namespace mapint;

namespace {

// Keeps the metadata records of files and directories in step with what listings, look-ups and
// local actions report. Changes run inside a Frame, whose session holds the records and whose
// collector gathers events; the Just... methods do the work in a frame their caller opened, and
// the public ones open and finish it. A stored entry is linked into its parent's list, and new
// parents are linked upwards in turn. Flags below 0x10000 mean a bare record without detail,
// typically a negative entry, and much of the code branches on that. ExtendExpiryIn is the reading
// side: it decides whether a record still answers for a path.
constexpr char kHiddenMarker[] = "\x2E\xF3\xBB\xBE\x80";

// In each field -1 means not set, which is also what remains when no option set exists.
struct OptionDefaults {
  int32_t uid = -1;
  int32_t gid = -1;
  int32_t filemode = -1;
  int32_t dirmode = -1;
};

OptionDefaults ReadOptionDefaults() {
  OptionDefaults d;
  if (OptionSet::InstanceExists()) {
    const OptionSet& set = OptionSet::Global();
    d.uid = set.uid;
    d.gid = set.gid;
    d.filemode = set.filemode;
    d.dirmode = set.dirmode;
  }
  return d;
}

// Splits the time so that 1234 ms becomes 1 s and 234000000 ns; the largest remainder, 999000000,
// still fits 32 bits.
SpTimeField FromMilliseconds(uint64_t ms) {
  return SpTimeField{static_cast<int64_t>(ms / 1000), static_cast<int32_t>(ms % 1000 * 1000000), 0};
}

SpTimeField FromTransport(const CloudList::TransportTime& t) {
  return SpTimeField{t.sec, t.nsec, 0};
}

// Leaves out the reserved field, which a stored time may use for marks such as
// kSpTimeKeptInAttributes and a transport time does not carry.
bool SameTime(const SpTimeField& a, const CloudList::TransportTime& b) {
  return a.sec == b.sec && a.nsec == b.nsec;
}

}  // namespace

// Copies a record under a new path for InsertCopy. The caller owns the result and releases it with
// SpDirRecord::Delete; null means it could not be built.
SpDirRecord* mapint::CopyRecordAs(HideEnum::LxTransID trans_id, const SpKey128& key,
                                  const SpDirRecord* source, const std::string& path,
                                  const std::string& second) {
  const bool link = (source->LoadFlags() & SpDirFlag::kLinkBits) != 0 && source->HasText();
  if (!link) {
    return SpDirRecord::New(trans_id, key, source, path, second, 5);
  }
  // The link area lives in the entry slots: copy them all, byte for byte.
  const uint64_t slots = source->dirEntriesCapacity();
  // The exact capacity matters: the memcpy below writes 16 bytes for each slot of the source, so
  // the copy must have at least as many.
  SpDirRecord* r = SpDirRecord::New(trans_id, key, source, path, second, kSpHintExact + slots);
  if (r != nullptr && slots != 0) {
    std::memcpy(r->dirEnts(), source->dirEnts(), 16 * slots);
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// Ownership

void CommonCacheMetadataMap::ApplyDefaultOwnership(SpStatBlock& stat, uint16_t mode_type, bool skip,
                                                   int level) {
  if (skip) {
    return;
  }
  const OptionDefaults d = ReadOptionDefaults();
  uint32_t perms;
  if (mode_type == S_IFREG) {
    // A configured mode wins over the level. Otherwise level 0 is open to all and level 1
    // restricts writing to the owner: a file with no filemode set gets 0666 or 0644.
    perms = d.filemode != -1 ? static_cast<uint32_t>(d.filemode) : (level == 0 ? 0666 : 0644);
  } else if (mode_type == S_IFDIR) {
    perms = d.dirmode != -1 ? static_cast<uint32_t>(d.dirmode) : (level == 0 ? 0777 : 0755);
  } else {
    perms = 0777;
  }
  stat.mode = static_cast<uint16_t>((stat.mode & S_IFMT) | (perms & 07777));
  const PosixSettings& ps = GetPosixSettings();
  stat.uid = ps.uid;
  stat.gid = ps.gid;
  stat.atime = stat.mtime;
  stat.ctime = stat.mtime;
}

// Fills in the defaults first and then lays the object's cached attributes over them. It returns
// true only when such attributes were found; after false the defaults stand.
bool CommonCacheMetadataMap::GetOwnershipAndPermissions(const std::string& path, SpStatBlock& stat,
                                                        const AttributeMap* attrs,
                                                        uint16_t mode_type, bool skip) {
  // Called for its side effect: it moves posixState_ off -1, and the state is read below.
  GetPosixSettings();
  int level = 0;
  bool consult = false;
  CLOUDURI uri;
  if (uriOf && uriOf(path, &uri)) {
    // A bucket root keeps the open level 0 defaults and its attributes are not consulted.
    const bool bucket_root = (uri.prefix.empty() || uri.prefix == "/") && uri.name.empty();
    if (!bucket_root) {
      // Mode 3 defers to the process-wide setting, and is also assumed when no callback is
      // installed. Modes 2, 4, 5 and 6 switch POSIX handling on regardless of that setting.
      const int mode = posixModeOf ? posixModeOf(path) : 3;
      if (mode == 2 || mode == 4 || mode == 5 || mode == 6 ||
          (mode == 3 && posixState_.load() == 1)) {
        level = 1;
        consult = true;
      }
    }
  }
  ApplyDefaultOwnership(stat, mode_type, skip, level);
  if (!consult || attrs == nullptr || path.empty()) {
    return false;
  }
  const auto it = attrs->find(AttributeKeyOf(uri));
  if (it == attrs->end()) {
    if (IsTrackedItem(path)) {
      LogPrintf(
          kLogDebug,
          "Tracking item %s When GetOwnershipAndPermissions - MISSING in attr cache size %i\n",
          path.c_str(), static_cast<int>(attrs->size()));
    }
    return false;
  }
  if (IsTrackedItem(path)) {
    LogPrintf(kLogDebug,
              "Tracking item %s When GetOwnershipAndPermissions - found in attr cache with %i "
              "elements\n",
              path.c_str(), static_cast<int>(attrs->size()));
  }
  const AttrCacheEntry& e = it->second;
  // Each attribute has its own "not present" value: -1 for the ids, a second count of 0 or less
  // for the times, and 0xFFFF for the mode. Those fields keep the defaults.
  if (e.uid != -1) {
    stat.uid = static_cast<uint32_t>(e.uid);
  }
  if (e.gid != -1) {
    stat.gid = static_cast<uint32_t>(e.gid);
  }
  if (e.mtime.sec > 0) {
    stat.mtime = e.mtime;
  }
  // Keeps ctime from falling before mtime: with mtime 100, a ctime of 120 is taken but one of 90
  // gives 100. It must follow the mtime assignment, whose result it compares with.
  stat.ctime = e.ctime.sec > 0 && TimeBefore(stat.mtime, e.ctime) ? e.ctime : stat.mtime;
  stat.atime = stat.mtime;
  if (e.mode != 0xFFFF) {
    stat.mode = static_cast<uint16_t>((stat.mode & S_IFMT) | (e.mode & 07777));
  }
  // Marked after atime and ctime were copied from mtime, so the bit added here lands on mtime
  // alone.
  if (e.mtime.sec > 0) {
    stat.mtime.reserved |= kSpTimeKeptInAttributes;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// File entries

bool CommonCacheMetadataMap::JustAddFileEntry(ModifyContext& ctx, const TransportPtr& tr,
                                              const AttributeMap* attrs, uint32_t detail,
                                              uint32_t keep, uint32_t options) {
  if (tr == nullptr) {
    errno = EINVAL;
    return false;
  }
  SpReadWriteSession& s = ctx.session;
  LogPrintf(kLogDev, "JustAddFileEntry '%s'\n", tr->name().c_str());
  const char kind = tr->kind();
  std::string path = tr->name();
  uint16_t type;
  // The path form is settled before the key is made, because the key and the parent's entry depend
  // on whether a directory path ends in a slash.
  if (kind == 'D') {
    type = S_IFDIR;
    path = WithSlash(std::move(path));
  } else {
    type = S_IFREG;
    path = WithoutSlash(std::move(path));
  }
  std::string target;
  std::vector<std::string> backs;
  uint64_t link_bytes = 0;
  const auto* sym = dynamic_cast<const CloudList::TransportRecordSymlink*>(tr.get());
  if (sym != nullptr) {
    // The kinds combine three properties. 'S' is a symbolic link, 'H' a hard link and 'h' both;
    // 's' and 'f' are the originals of hard links, with 's' a symbolic link as well. 'H' and 'f'
    // stay regular files in their type.
    if (kind == 'S' || kind == 'h' || kind == 's') {
      type = S_IFLNK;
      detail |= SpDirFlag::kSymlink;
    }
    if (kind == 'H' || kind == 'h' || kind == 's' || kind == 'f') {
      detail |= SpDirFlag::kHardlink;
    }
    if (kind == 's' || kind == 'f') {
      detail |= SpDirFlag::kHardOriginal;
      if (const auto* hard = dynamic_cast<const CloudList::TransportRecordHardLink*>(sym)) {
        backs = hard->backLinks();
      }
    }
    target = sym->target();
    link_bytes = LinkAreaBytes(target, backs, (detail & SpDirFlag::kHardOriginal) != 0);
  }
  // The link text and back links share the 16-byte entry slots, rounded up: 33 bytes need 3 slots.
  const uint64_t slots = link_bytes == 0 ? 0 : (link_bytes + 15) / 16;
  const CloudList::TransportStat* sv = tr->StatInfo();
  const uint64_t hash = tr->HardLinkOriginalHash();
  ReportBadRecordPath(path, "JustAddFileEntry");
  const SpKey128 key = DirKey(path);
  SpDirRecord* r = s.GetDirRecordForUpdate(key);
  bool reused = false;
  uint32_t old_flags = 0;
  if (r != nullptr) {
    old_flags = r->LoadFlags();
    if ((options & 0x8) != 0 && (old_flags & SpDirFlag::kDeleteRequested) != 0) {
      LogPrintf(kLogDebug,
                "JustAddFileEntry WARNING: '%s' is pending async deletion but being re-added by "
                "listing",
                path.c_str());
    }
    // The bucket may still show a name whose queued delete this mount owes: it stays deleted
    // here until the delete has run (or failed, which expires the record and shows the name
    // again), so a delete that succeeds never looks undone. A listing sent before the delete
    // ended may still show the deleted version when it is stored after the end (the end stamps
    // the record): it stays deleted too, as in a directory's listing.
    if ((options & (0x8 | AddOption::kLearned)) != 0 &&
        (old_flags & SpDirFlag::kDeletedByAction) != 0) {
      const char* deleted_tag = r->SecondText();
      // A directory counts as the same version whatever its tag; other kinds must carry the ETag
      // the record had when it was deleted.
      const bool same_version =
          kind == 'D' || tr->etag() == (deleted_tag != nullptr ? deleted_tag : "");
      // Outdated compares the record with this session's transaction. A record that is not
      // outdated was stamped after the look was sent, so the look cannot know about it.
      const bool just_done =
          (old_flags & SpDirFlag::kDeleteRequested) == 0 && !Outdated(s, &r->base);
      if (r->HasLiveDeleteMark() || (same_version && just_done)) {
        LogPrintf(kLogDebug, "JustAddFileEntry: '%s' stays deleted: %s", path.c_str(),
                  just_done ? "its delete ended after the listing was sent"
                            : "its queued delete is pending");
        // Reported as success because the entry was dealt with: the deletion stands and nothing is
        // written.
        return true;
      }
    }
    // A name the records took for gone after the look was sent (a later listing or look-up
    // found nothing, or a later listing wrote the end of this mount's delete over its mark): the
    // look's answer is older than that and does not bring the name back.
    if ((options & (0x8 | AddOption::kLearned)) != 0 &&
        (old_flags & SpDirFlag::kDeletionMask) != 0 && !Outdated(s, &r->base)) {
      LogPrintf(kLogDebug,
                "JustAddFileEntry: '%s' stays deleted: it was found gone after the "
                "look was sent",
                path.c_str());
      return true;
    }
    // Changing in place needs room for the link area and the same type, link bits and hash. A
    // mismatch in one of them is enough to build the record anew.
    reused = (slots == 0 || r->dirEntriesCapacity() >= slots) && (r->stat.mode & S_IFMT) == type &&
             (old_flags & SpDirFlag::kLinkBits) == (detail & SpDirFlag::kLinkBits) &&
             r->stat.hash == hash;
    if (reused && sym != nullptr) {
      const char* text = r->LinkText();
      reused = text != nullptr && target == text;
    }
    if (reused && sv != nullptr) {
      const SpStatBlock& st = r->stat;
      // The stored mode was composed as (sv->mode & 0xFFF) | type, so the same expression is used
      // for the comparison.
      reused = (st.mode & 0xFFFF) == ((sv->mode & 0xFFF) | type) && st.uid == sv->uid &&
               st.gid == sv->gid && st.size == sv->size && SameTime(st.atime, sv->atime) &&
               SameTime(st.mtime, sv->mtime) && SameTime(st.ctime, sv->ctime) &&
               tr->etag() == r->SecondText();
    }
    // A record seen without attributes (a single-object lookup) still names the object's
    // version: a new ETag builds the record anew, since it cannot change in place.
    if (reused && sv == nullptr && !tr->etag().empty()) {
      reused = tr->etag() == r->SecondText();
    }
    if (reused && (detail & SpDirFlag::kHardOriginal) != 0) {
      std::vector<std::string> stored = r->BackLinks();
      // Compared as sets, so a different order or a repeated back link does not force a new
      // record.
      reused = std::set<std::string>(stored.begin(), stored.end()) ==
               std::set<std::string>(backs.begin(), backs.end());
    }
  }
  SpDirRecord* built = nullptr;
  SpDirRecord* target_record = nullptr;
  // A bare record is not upgraded in place even if everything matched; it is replaced by a built
  // one.
  if (reused && old_flags >= 0x10000) {
    SpDirRecord::verify(r, "JustAddFileEntry-modify", &key);
    uint32_t nf;
    if ((detail & SpDirFlag::kInjected) != 0) {
      // An injected detail replaces bits 16 to 19 of the old flags and leaves the others alone.
      nf = detail | (old_flags & ~0xF0000u);
    } else {
      uint32_t f = old_flags & ~SpDirFlag::kInjected;
      // Dropping the injected bit can leave no detail at all. kCloudStat then fills in, so the
      // merge does not start from what looks like a bare record.
      if (f < 0xFFFF) {
        f |= SpDirFlag::kCloudStat;
      }
      nf = SpDirRecord::MergeDetail(f, detail);
    }
    r->StoreFlags(KeepFlagsWithMode(nf, keep, old_flags));
    s.SetExpiry(&r->base, 100);
    SpDirRecord::verify(r, "expiry", &key);
    // This process becomes the owner only while held is zero. ExtendExpiryIn reads ownerId to
    // decide whether an injected record still has a living process behind it.
    if (AtomicGet(r->held) == 0) {
      AtomicPut(r->ownerId, static_cast<int64_t>(CurrentProcessId()));
    }
    target_record = r;
  } else {
    if (r == nullptr || old_flags < 0x10000) {
      reused = reused && r != nullptr;
    } else {
      reused = false;
    }
    // A directory's record built anew (a look-up found its marker object under another tag)
    // keeps the names it lists; its listing is no longer complete, so the next read lists it
    // again, and that listing marks the names it no longer shows as removed. Without them,
    // such a name's own record went on answering for a file another client had removed.
    const uint32_t carried = type == S_IFDIR && r != nullptr && (r->stat.mode & S_IFMT) == S_IFDIR
                                 ? r->dirEntriesCount()
                                 : 0;
    built = carried != 0 ? SpDirRecord::New(s.TransId(), path, tr->etag(), carried, 5)
                         : SpDirRecord::New(s.TransId(), path, tr->etag(), slots,
                                            slots == 0 ? 0 : kSpHintExact + slots);
    if (built == nullptr) {
      const int err = errno;
      LogPrintf(kLogError, "JustAddFileEntry %s: record not built (%s)", path.c_str(),
                strerror(err));
      errno = err;
      return false;
    }
    built->flags = detail;
    if (carried != 0) {
      // The names are taken over while the old record is still the stored one; PutDirRecord below
      // replaces it under the same key.
      std::memcpy(built->dirEnts(), r->dirEnts(), 16 * uint64_t{carried});
      built->entryCount = carried;
    }
    if (sv == nullptr) {
      // The all-ones uid marks ownership as not yet known. The test further down looks for it and
      // has the ownership worked out.
      built->stat.uid = ~uint32_t{0};
      built->stat.mode = type;
    } else {
      built->stat.uid = sv->uid;
      built->stat.gid = sv->gid;
      built->stat.atime = FromTransport(sv->atime);
      built->stat.mtime = FromTransport(sv->mtime);
      built->stat.ctime = FromTransport(sv->ctime);
      built->stat.mode = static_cast<uint16_t>((sv->mode & 0xFFF) | type);
      built->stat.size = sv->size;
    }
    built->flags = KeepFlagsWithMode(built->flags, keep, old_flags);
    built->ownerId = static_cast<int64_t>(CurrentProcessId());
    built->stat.hash = hash;
    // A failure from here on releases the built record and leaves the stored one as it was, since
    // nothing has been put yet.
    if (!target.empty() && !built->SetLinkText(target)) {
      SpDirRecord::Delete(built);
      errno = ENAMETOOLONG;
      return false;
    }
    if (!backs.empty() && !built->SetBackLinks(backs)) {
      SpDirRecord::Delete(built);
      errno = ENAMETOOLONG;
      return false;
    }
    target_record = built;
  }
  // When the record is reused this is the live one in the shared mapping, hence the atomic store.
  // The size is set outside the reuse check, so both ways get it.
  AtomicPut(target_record->stat.size, tr->size());
  target_record->addTime = s.CachedNow();
  const bool fresh = built != nullptr && !reused;
  // Without transport attributes the time and ownership come from the object's time and the
  // attribute cache. A reused record with known ownership keeps its values unless new attributes
  // arrived.
  if (sv == nullptr &&
      (fresh || (attrs != nullptr && !attrs->empty()) || target_record->stat.uid == ~uint32_t{0})) {
    target_record->stat.mtime = FromMilliseconds(tr->time());
    // A file without a known time gets the current one; a directory keeps zero.
    if (type != S_IFDIR && target_record->stat.mtime.sec == 0 &&
        target_record->stat.mtime.nsec == 0) {
      target_record->stat.mtime = NowMillisecondTime();
    }
    // Has to follow the mtime assignment, because the defaults copy mtime into the other two
    // times.
    GetOwnershipAndPermissions(path, target_record->stat,
                               attrs != nullptr && !attrs->empty() ? attrs : nullptr, type, false);
  }
  // The event is gathered before the write. If the write then fails, AddFileEntry discards the
  // collector, so a name that was not stored is not announced.
  if ((options & 0xF) == 0) {
    ctx.collector.RecordEvent(tr->name(), FsEvent::CREATED, type == S_IFDIR, -1, 0,
                              (options & AddOption::kLearned) != 0);
  }
  // A record changed in place is already stored, so only a built one is put.
  if (built != nullptr) {
    const bool ok = PutDirRecord(s, key, built);
    SpDirRecord::Delete(built);
    if (!ok) {
      errno = EIO;
      return false;
    }
  }
  return true;
}

// Climbs the tree together with AddObjectToParentDir: that method calls back here for a parent it
// had to create or revive. The climb ends at a path without a parent, or at a parent that already
// had detail.
bool CommonCacheMetadataMap::AddToParentDirectory(SpReadWriteSession& session,
                                                  const std::string& path, int form,
                                                  int create_requested) {
  const std::string parent = ParentRecordPath(path);
  if (parent.empty()) {
    return false;
  }
  // Form 4 tries the key of form 0 first, and links the key without a slash only when that attempt
  // returns false.
  if (form == 4) {
    if (AddObjectToParentDir(session, parent, KeyForPathForm(0, path), create_requested)) {
      return true;
    }
    return AddObjectToParentDir(session, parent, DirKey(WithoutSlash(path)), create_requested);
  }
  return AddObjectToParentDir(session, parent, KeyForPathForm(form, path), create_requested);
}

// Adds a child key to its parent's list, creating the parent if needed. False covers failure but
// also a child that was already listed, so callers here do not treat it as an error.
bool CommonCacheMetadataMap::AddObjectToParentDir(SpReadWriteSession& session,
                                                  const std::string& parent, const SpKey128& child,
                                                  int create_requested) {
  ReportBadRecordPath(parent, "AddObjectToParentDir");
  const SpKey128 pkey = DirKey(parent);
  const uint32_t n_flags =
      SpDirFlag::kDirlist | (create_requested != 0 ? SpDirFlag::kCreateRequested : 0);
  SpDirRecord* p = session.GetDirRecordForUpdate(pkey);
  SpDirRecord* target = nullptr;
  SpDirRecord* copy = nullptr;
  bool link_up = false;
  if (p != nullptr) {
    const uint32_t f = p->LoadFlags();
    const uint32_t count = p->dirEntriesCount();
    bool present = false;
    // Bounded by the capacity as well as the count, so a count larger than the array cannot lead
    // the loop past its end.
    for (uint32_t i = 0; i < count && i < p->dirEntriesCapacity(); ++i) {
      if (p->Entry(i) == child) {
        present = true;
        break;
      }
    }
    // A parent with detail that lists the child needs no change. A bare parent goes on even if the
    // child is present, because its flags still have to be revived below.
    if (present && f > 0xFFFE) {
      return false;
    }
    // With a free slot the key is appended to the stored record itself. A full array means working
    // on a copy, which must then be put back.
    if (count < p->dirEntriesCapacity()) {
      SpDirRecord::verify(p, "Before AddObjectToParentDir append", &pkey);
      SpDirRecord::verify(p, "AddObjectToParentDir-modify", &pkey);
      target = p;
    } else {
      copy = SpDirRecord::New(session.TransId(), pkey, p, 5);
      if (copy == nullptr) {
        return false;
      }
      SpDirRecord::verify(p, "AddObjectToParentDir duplicated before append -  gotOld", &pkey);
      SpDirRecord::verify(copy, "AddObjectToParentDir duplicated before append - writeNew", &pkey);
      target = copy;
    }
    if (!present) {
      target->AddEntry(child);
    }
    // A child exists below a parent held as bare, so the parent must exist too. Its flag word is
    // replaced by that of a listing, and it is linked into its own parent afterwards.
    if (f < 0xFFFF) {
      target->StoreFlags(n_flags);
      link_up = true;
    }
  } else {
    copy = SpDirRecord::New(session.TransId(), parent, "", 1, 5);
    if (copy == nullptr) {
      return false;
    }
    copy->flags = n_flags;
    GetOwnershipAndPermissions(parent, copy->stat, nullptr, S_IFDIR, false);
    SpDirRecord::verify(copy, "AddObjectToParentDir - brand new record", &pkey);
    copy->AddEntry(child);
    target = copy;
    link_up = true;
  }
  // A directory's listing time is the latest of its own and its linked children's.
  if (const SpDirRecord* c = AsDirRecord(session.Get(child))) {
    if (c->listingTime > target->listingTime) {
      target->listingTime = c->listingTime;
    }
  }
  // The record changed in place just needs a fresh expiry; a copy or new record must be written
  // and then released, whether or not the write succeeded.
  if (copy == nullptr) {
    session.SetExpiry(&target->base, 100);
    SpDirRecord::verify(target, "expiry", &pkey);
  } else {
    const bool ok = PutDirRecord(session, pkey, copy);
    SpDirRecord::Delete(copy);
    if (!ok) {
      return false;
    }
  }
  // Done after the parent is stored, so the level above links a record that exists.
  if (link_up) {
    AddToParentDirectory(session, parent, 2, create_requested);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The stat lookup

RetrievedRecord CommonCacheMetadataMap::ExtendExpiry(const std::string& path, bool try_directory,
                                                     int depth, bool accept_bare) {
  SharePersist* store = Store();
  if (store == nullptr) {
    return RetrievedRecord();
  }
  SpReadSession s = store->StartReadSession();
  if (!s.HasTransaction()) {
    return RetrievedRecord();
  }
  const FoundRecord found = ExtendExpiryIn(s, path, try_directory, depth, accept_bare);
  RetrievedRecord out;
  if (found.record != nullptr) {
    out = RetrievedRecord(std::move(s), found.record);
  }
  out.knownAbsent = found.knownAbsent;
  out.extended = found.extended;
  return out;
}

// Decides whether a cached record may still answer for a path, and gives it more time where its
// parent vouches for it. The answer is a usable record, nothing with knownAbsent set (the path
// does not exist), or nothing at all, when the caller must ask elsewhere. In extended, 1 means the
// record was extended and 2 the parent, which overwrites a 1.
FoundRecord CommonCacheMetadataMap::ExtendExpiryIn(SpReadSession& s, const std::string& path,
                                                   bool try_directory, int depth,
                                                   bool accept_bare, ListedParentMemo* parents) {
  const uint64_t now = s.CachedNow();
  auto listed_parent = [&] {
    return parents != nullptr ? RetrieveListedParent(s, path, *parents)
                              : RetrieveListedParent(s, path);
  };
  const bool has_marker = path.find(kHiddenMarker) != std::string::npos;
  // Expiry words are changed in place in the mapped view, one atomic store each.
  auto extend = [](const SpDirRecord* r) {
    const_cast<SpRecordBase&>(r->base).SetExpiryClass(100);
  };
  auto expired_at = [](const SpDirRecord* r, uint64_t t) {
    return r->base.IsExpiredAt(t);
  };
  auto answer = [](const SpDirRecord* r, bool absent, uint8_t extended) {
    return FoundRecord{r, absent, extended};
  };
  // Known absent when a listed, unexpired ancestor is complete (or, with `owner_counts`,
  // injected by a live owner).
  auto absent_by_ancestor = [&](bool owner_counts) {
    std::string p = path;
    const SpDirRecord* a = RetrieveListedAncestor(s, p, depth);
    if (a == nullptr || s.IsExpired(&a->base) || a->HasDeadWriteMark()) {
      return false;  // (a directory a killed process was filling may hold more than listed)
    }
    return (a->LoadFlags() & SpDirFlag::kComplete) != 0 || (owner_counts && a->OwnerState() == 0);
  };

  uint8_t extended = 0;
  const SpDirRecord* r = RetrieveRecord(s, path);
  // A caller that does not know whether the path is a file or a directory gets both looked up. A
  // directory record with detail wins over a bare file record, unless bare records are accepted.
  if (try_directory && (path.empty() || path.back() != '/')) {
    const std::string d = path + "/";
    if (r == nullptr) {
      r = RetrieveRecord(s, d);
    } else if (r->LoadFlags() < 0xFFFF) {
      if (accept_bare) {
        if ((r->LoadFlags() & SpDirFlag::kDeleteRequested) != 0) {
          extend(r);
          extended = 1;
        }
        const SpDirRecord* parent = listed_parent();
        // A parent with less than 30 seconds left is extended along with the deleted record: one
        // expiring at now + 20000 is, one at now + 40000 is not.
        if (parent != nullptr && expired_at(parent, now + 30000)) {
          extend(parent);
          extended = 2;
          LogPrintf(kLogDebug, "Extended the expiry of deleted record %s and its parent",
                    path.c_str());
        }
        return answer(r, false, extended);
      }
      const SpDirRecord* dr = RetrieveRecord(s, d);
      if (dr != nullptr && dr->LoadFlags() > 0xFFFF) {
        r = dr;
      }
    }
  }
  if (r == nullptr) {
    // A path containing the marker is not reported absent from a listing; the caller gets no
    // answer either way.
    if (has_marker) {
      return answer(nullptr, false, 0);
    }
    return answer(nullptr, absent_by_ancestor(true), 0);
  }
  const SpDirRecord* parent = nullptr;
  bool already_extended = false;
  const uint32_t f = r->LoadFlags();
  if ((f & SpDirFlag::kInjected) != 0) {
    const uint64_t owner = static_cast<uint64_t>(AtomicGet(r->ownerId));
    // An injected record rests on its owner's word alone. Once that process is gone the record is
    // ignored, without claiming that the path is absent.
    if (owner != CurrentProcessId() && !IsProcessAlive(owner)) {
      return answer(nullptr, false, 0);
    }
    if (s.IsExpired(&r->base)) {
      extend(r);
      extended = 1;
    }
  } else if (s.IsExpired(&r->base)) {
    bool rescued = false;
    // A record expired for up to an hour can be rescued. With now at 10000000, an expiry of
    // 6500000 qualifies and one of 6300000 does not. A complete listing is excluded, so it has to
    // be read anew.
    if (r->base.LoadExpiry() >= now - 3600000 && (f & SpDirFlag::kComplete) == 0) {
      if ((f & SpDirFlag::kDeleteRequested) != 0) {
        extend(r);
        extended = 1;
        rescued = true;
      } else {
        const SpDirRecord* lp = listed_parent();
        // A complete, unexpired parent listing vouches for the child. A dead write mark means the
        // process filling it was killed, so its word does not count.
        if (lp != nullptr && !s.IsExpired(&lp->base) &&
            (lp->LoadFlags() & SpDirFlag::kComplete) != 0 && !lp->HasDeadWriteMark()) {
          LogPrintf(kLogTrace, "Record expired but parent is still good %s", path.c_str());
          extend(r);
          extended = 1;
          parent = lp;
          rescued = true;
        }
      }
    }
    if (!rescued) {
      // Even an expired bare record can lead to "absent", but then through a complete ancestor
      // listing; a live owner is not enough here.
      const bool absent = !has_marker && f < 0xFFFF && absent_by_ancestor(false);
      return answer(nullptr, absent, 0);
    }
    // Remembered because a rescued record skips the bare-record test and may revive an expired
    // parent further down.
    already_extended = true;
  }
  if (!already_extended && r->LoadFlags() < 0x10000 &&
      (r->LoadFlags() & SpDirFlag::kDeleteRequested) == 0) {
    // A bare record: only its place in the tree says whether the path may exist.
    size_t boundary = path.find('/');
    if (boundary == std::string::npos) {
      return answer(nullptr, false, 0);
    }
    if (boundary + 1 < path.size() && path[boundary + 1] == '/') {
      ++boundary;
    }
    for (int i = 0; i < depth; ++i) {
      boundary = path.find('/', boundary + 1);
      if (boundary == std::string::npos) {
        return answer(nullptr, false, 0);
      }
    }
    const bool beyond = boundary + 1 != path.size() && !has_marker;
    if (accept_bare && beyond) {
      return answer(r, false, extended);
    }
    return answer(nullptr, beyond, 0);
  }
  if (parent == nullptr) {
    parent = listed_parent();
  }
  if (parent != nullptr) {
    const uint32_t pf = parent->LoadFlags();
    if ((pf & SpDirFlag::kComplete) != 0 || (pf & SpDirFlag::kDeleteRequested) != 0 ||
        (r->LoadFlags() & SpDirFlag::kDeleteRequested) != 0) {
      // An expired parent is left expired, unless the record itself was just rescued. Otherwise
      // each look at a child would bring an old listing back to life.
      const bool skip = !already_extended && s.IsExpired(&parent->base);
      if (!skip && expired_at(parent, now + 30000)) {
        extend(parent);
        extended = 2;
        LogPrintf(kLogTrace, "Extended the expiry of %s parent", path.c_str());
      }
    }
  }
  return answer(r, false, extended);
}

// ---------------------------------------------------------------------------------------------
// Negative entries and forced expiry

bool CommonCacheMetadataMap::JustDeleteObject(ModifyContext& ctx, const std::string& path,
                                              uint32_t state, uint32_t quiet) {
  SpReadWriteSession& s = ctx.session;
  LogPrintf(kLogDev, "JustDeleteObject '%s'", path.c_str());
  ReportBadRecordPath(path, "JustDeleteObject");
  const SpKey128 key = DirKey(path);
  SpDirRecord* r = s.GetDirRecordForUpdate(key);
  // An unknown name still gets a bare record, so later look-ups are answered from the cache. No
  // event is recorded, as the object was not known to exist.
  if (r == nullptr) {
    SpDirRecord* bare = SpDirRecord::New(s.TransId(), path, "", 0, 5);
    if (bare == nullptr) {
      return false;
    }
    bare->flags = state;
    const bool ok = PutDirRecord(s, key, bare);
    SpDirRecord::Delete(bare);
    return ok;
  }
  const uint32_t old_flags = r->LoadFlags();
  if (state != SpDirFlag::kDeletedByAction && old_flags <= 0xFFFE) {
    return false;
  }
  // What the bucket no longer shows is told by a look sent when this session's transaction
  // began: a record changed since (a create, the end of its first upload) is newer than that
  // answer and keeps what it holds. Deciding after the record was overwritten would drop a
  // name the bucket was about to get.
  if (state != SpDirFlag::kDeletedByAction && !Outdated(s, &r->base)) {
    return false;
  }
  SpDirRecord::verify(r, "JustDeleteObject-modify", &key);
  // The whole flag word is replaced, so the detail and listing bits go too. That is why old_flags
  // was read beforehand and is what the event test uses.
  r->StoreFlags(state);
  if (state == SpDirFlag::kDeletedByAction) {
    s.SetExpiry(&r->base, 100);
    SpDirRecord::verify(r, "expiry", &key);
  }
  if (!Outdated(s, &r->base)) {
    return false;
  }
  SpDirRecord::verify(r, "JustDeleteObject", &key);
  LogPrintf(kLogDev, "JustDeleteObject before recording event '%s'", path.c_str());
  // Only an object that was known to exist is reported as deleted; a listing or a look-up that
  // no longer finds it reports what the bucket shows.
  if ((quiet & 0xF) == 0 && old_flags > 0xFFFE) {
    const bool from_bucket =
        state == SpDirFlag::kDeletedByUpdate || state == SpDirFlag::kDeletedByStat;
    // A delete the bucket already holds (made before the call, not queued) is complete now: an
    // announcement left waiting for a completion that never comes holds back every later one.
    const uint32_t type = (quiet & DeleteOption::kBucketHoldsIt) != 0
                              ? FsEvent::DELETED | FsEvent::COMPLETED
                              : FsEvent::DELETED;
    ctx.collector.RecordEvent(path, type, (r->stat.mode & S_IFMT) == S_IFDIR, -1, 0, from_bucket);
  }
  return true;
}

// Returns false without a change when the record is missing, newer than this session's transaction
// or already expired. ClearCache counts on this to report 0 for such a path.
bool CommonCacheMetadataMap::JustMakeExpired(ModifyContext& ctx, const std::string& path) {
  SpReadWriteSession& s = ctx.session;
  ReportBadRecordPath(path, "JustMakeExpired");
  const SpKey128 key = DirKey(path);
  SpDirRecord* r = s.GetDirRecordForUpdate(key);
  if (r == nullptr || !s.IsNotNewer(&r->base) || s.IsExpired(&r->base)) {
    return false;
  }
  SpDirRecord::verify(r, "JustMakeExpired-modify", &key);
  r->base.SetExpiryAt(s.CachedNow() - 1);
  return true;
}

// Records that a look-up found nothing. A failed look-up is turned away with its error in errno
// before anything is opened.
bool CommonCacheMetadataMap::InjectMissing(HideEnum::LxTransID trans_id, std::string path, int form,
                                           uint32_t state, uint32_t quiet, ListingStatus status) {
  if (!status.ok()) {
    // A failed lookup proves nothing: an object must never vanish because the network did.
    errno = status.error;
    return false;
  }
  ApplyPathForm(path, form);
  Frame frame(*this, trans_id, "CommonCacheMetadataMap::InjectMissing", false);
  if (!frame.Usable()) {
    return false;
  }
  const bool done = JustDeleteObject(frame.Context(), path, state, quiet);
  // Finish stands first in the condition so that it runs even when nothing was changed.
  return frame.Finish() && done;
}

// ---------------------------------------------------------------------------------------------
// Delete, expire, copy, add

bool CommonCacheMetadataMap::DeleteObject(HideEnum::LxTransID trans_id, std::string path, int form,
                                          uint32_t state, uint32_t quiet) {
  // The path is taken by value and brought into its final form here, before JustDeleteObject
  // derives the key from it.
  ApplyPathForm(path, form);
  Frame frame(*this, trans_id, "CommonCacheMetadataMap::DeleteObject", (quiet & 0xF) != 0);
  if (!frame.Usable()) {
    return false;
  }
  const bool done = JustDeleteObject(frame.Context(), path, state, quiet);
  return frame.Finish() && done;
}

// Same frame pattern as DeleteObject, but the record keeps its flags and contents; the expiry
// alone changes.
bool CommonCacheMetadataMap::MakeExpired(HideEnum::LxTransID trans_id, std::string path, int form) {
  ApplyPathForm(path, form);
  Frame frame(*this, trans_id, "CommonCacheMetadataMap::MakeExpired", false);
  if (!frame.Usable()) {
    return false;
  }
  const bool done = JustMakeExpired(frame.Context(), path);
  return frame.Finish() && done;
}

// Gives the target of a copy or move its records before any listing shows it. The value record
// goes first, then the directory record, then the link into the parent. On a move the source is
// marked deleted last, after everything needed from it has been read.
bool CommonCacheMetadataMap::InsertCopy(HideEnum::LxTransID trans_id, const std::string& from,
                                        const std::string& to, bool move, uint32_t quiet) {
  LogPrintf(kLogDev, "InsertCopy '%s' -> '%s'", from.c_str(), to.c_str());
  const bool is_quiet = (quiet & 0xF) != 0;
  Frame frame(*this, trans_id, "CommonCacheMetadataMap::InsertCopy", is_quiet);
  if (!frame.Usable()) {
    return false;
  }
  SpReadWriteSession& s = frame.Session();
  // Value records are carried over only where POSIX handling applies to the target. A source
  // without one is no error.
  if (PosixApplies(to)) {
    ReportBadRecordPath(from, "InsertCopy");
    const SpKey128 from_key = FileKey(from);
    if (SpRecordBase* fr = GetFileRecordForUpdate(s, from_key)) {
      ReportBadRecordPath(to, "InsertCopy");
      SpRecordBase* copy = CopyFileRecord(s.TransId(), fr);
      if (copy != nullptr) {
        PutFileRecord(s, FileKey(to), copy);
        FreeFileRecord(copy);
      }
      if (move) {
        // The source is fetched again after PutFileRecord wrote to the session, not reached
        // through the earlier pointer.
        if (SpRecordBase* again = GetFileRecordForUpdate(s, from_key)) {
          again->SetExpiryAt(s.CachedNow() - 1);
        }
      }
    }
  }
  const SpKey128 from_key = DirKey(from);
  // Noted before anything is written for the target; it decides whether a move has a source record
  // to mark deleted.
  const bool has_old = RetrieveRecord(s, from) != nullptr;
  ReportBadRecordPath(to, "InsertCopy");
  const SpKey128 to_key = DirKey(to);
  // The trailing slash of the target alone decides between the directory and the file branch.
  const bool dir = !to.empty() && to.back() == '/';
  uint32_t type = 0;
  int64_t size = 0;
  uint64_t time_us = 0;
  SpDirRecord* built = nullptr;
  if (dir) {
    if (const SpDirRecord* existing = RetrieveRecord(s, to)) {
      const uint32_t ef = existing->LoadFlags();
      // A target directory that has detail but no complete listing keeps its record. The events
      // gathered so far are dropped and the call returns false.
      if (ef >= 0x10000 && (ef & SpDirFlag::kComplete) == 0) {
        frame.Collector().Discard();
        frame.Finish();
        return false;
      }
    }
    built = SpDirRecord::New(s.TransId(), to, "", 0, 0);
    if (built == nullptr) {
      return false;
    }
    if (const SpDirRecord* old = RetrieveRecord(s, from)) {
      if (old->LoadFlags() > 0xFFFF) {
        built->stat = old->stat;
        // The size may be updated atomically in the shared record, as JustAddFileEntry does, so it
        // is loaded again that way after the plain struct copy.
        built->stat.size = AtomicGet(old->stat.size);
      }
      // Carries over bits 20 to 27: old flags of 0x10300000 leave 0x00300000 and give 0x60300000.
      // The two parts share no bits, so the addition acts like an OR. With none of these bits set,
      // the flags stay as New made them.
      const uint32_t b = old->LoadFlags() & 0x0FF00000u;
      if (b != 0) {
        built->flags = b + 0x60000000u;
      }
    }
    type = FsEvent::MODIFIED_TIME | FsEvent::CREATION_TIME;
    size = 0;
    time_us = TimeUs(built->stat.mtime);
  } else {
    const SpDirRecord* old = RetrieveRecord(s, from);
    if (old != nullptr && old->LoadFlags() > 0xFFFF) {
      // Passing the source's second text keeps the ETag, and CopyRecordAs also brings the link
      // area along.
      built = CopyRecordAs(s.TransId(), to_key, old, to, old->SecondText());
      if (built == nullptr) {
        return false;
      }
      SpDirRecord::verify(built, "CommonCacheMetadataMap::InsertCopy from gotOld", &to_key);
      type = FsEvent::MODIFIED_TIME | FsEvent::CREATION_TIME | FsEvent::FILESIZE;
      size = static_cast<int64_t>(built->stat.size);
      time_us = TimeUs(built->stat.mtime);
    } else {
      built = SpDirRecord::New(s.TransId(), to, "", 0, 0);
      if (built == nullptr) {
        return false;
      }
      SpDirRecord::verify(built, "CommonCacheMetadataMap::InsertCopy no gotOld", &to_key);
      built->ownerId = static_cast<int64_t>(CurrentProcessId());
      // Nothing is known about the source, so this stands in as an injected regular file.
      // ExtendExpiryIn honours it only while the process in ownerId is alive.
      built->flags = SpDirFlag::kInjected;
      built->stat.mode = S_IFREG;
    }
  }
  // Read before the source is marked deleted below, which would overwrite its flags and make it
  // look bare.
  const bool from_has_detail = [&] {
    const SpDirRecord* old = RetrieveRecord(s, from);
    return old != nullptr && old->LoadFlags() > 0xFFFF;
  }();
  const bool put = PutDirRecord(s, to_key, built);
  SpDirRecord::Delete(built);
  if (!put) {
    return false;
  }
  AddToParentDirectory(s, to, dir ? 2 : 3, 0);
  if (move && has_old) {
    // A quiet value of 4 keeps JustDeleteObject from recording a DELETED event; the rename
    // recorded below already tells of the old name's end.
    JustDeleteObject(frame.Context(), from, SpDirFlag::kDeletedByAction, 4);
  }
  (void)from_key;
  if (!is_quiet) {
    ScCollectNotification& c = frame.Collector();
    using namespace FsEvent;
    if (move) {
      // The rename comes first, so the changes that follow refer to a name the receiver has
      // already heard of.
      c.RecordEventRename(from, to, dir);
      if (dir) {
        c.RecordEvent(to, MODIFIED_TIME | CREATION_TIME, true, -1, 0);
      } else if (from_has_detail) {
        c.RecordEvent(to, MODIFIED_TIME | CREATION_TIME | FILESIZE, false, -1, 0);
      }
    } else {
      c.RecordEvent(to, CREATED, dir, size, time_us);
      c.RecordEvent(to, CREATED | COMPLETED, dir, size, time_us);
      c.RecordEvent(to, type, dir, size, time_us);
    }
  }
  return frame.Finish();
}

// Stores one object and links it into its parent in a single frame. The quiet value doubles as the
// options of JustAddFileEntry, where nonzero low four bits suppress the event.
bool CommonCacheMetadataMap::AddFileEntry(HideEnum::LxTransID trans_id, const TransportPtr& record,
                                          const AttributeMap* attrs, uint32_t quiet) {
  if (record == nullptr) {
    errno = EINVAL;
    return false;
  }
  Frame frame(*this, trans_id, "CommonCacheMetadataMap::AddFileEntry", (quiet & 0xF) != 0);
  if (!frame.Usable()) {
    return false;
  }
  if (!JustAddFileEntry(frame.Context(), record, attrs, SpDirFlag::kCloudStat, 0, quiet)) {
    // Discard and Finish may change errno, so the reason for the failure is put aside and restored
    // for the caller.
    const int err = errno;
    frame.Collector().Discard();
    frame.Finish();
    errno = err;
    return false;
  }
  // The result is not checked, since false is also what an already listed name gives.
  AddToParentDirectory(frame.Session(), record->name(), record->kind() == 'D' ? 0 : 3, 0);
  return frame.Finish();
}

}  // namespace tovi
