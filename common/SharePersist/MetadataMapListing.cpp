// A directory listing merged into the records of the directory and its children.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

#include "common/SharePersist/CommonCacheMetadataMap.h"
#include "common/SharePersist/MetadataMap_internal.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

using namespace mapint;

namespace {

// Actions of the update list.
enum JidoAction : int {
  kNew = 0,           // listed, not yet numbered
  kDeleted = 1,       // not listed any more
  kNumbered = 2,      // listed, new, numbered for appending
  kPresent = 3,       // listed and already present
  kKeptNoRecord = 4,  // present, no record
  kKeptProtected = 5  // present, record protected or deleted
};

struct JidoEntry {
  int action = kNew;
  uint32_t newPos = 0;
  uint32_t oldPos = 0;
  uint32_t flags = 0;
  SpStatBlock stat{};
  std::string path;
  std::string target;
  std::vector<std::string> backs;
  uint64_t slots = 0;
  uint64_t listedTime = 0;
  TransportPtr record;
  // A child that was already deletedByUpdate before this listing: it is erased now, and its
  // key leaves the directory's list. A child marked by this listing stays listed (without
  // detail, so readers skip it) until the next listing that still lacks it.
  bool erase = false;
};

struct KeyLess {
  bool operator()(const SpKey128& a, const SpKey128& b) const { return a.Compare(b) < 0; }
};
using UpdateList = std::map<SpKey128, JidoEntry, KeyLess>;

std::atomic<UploadUnderWayQuery> g_upload_under_way{nullptr};

bool UploadUnderWay(const std::string& path) {
  const UploadUnderWayQuery query = g_upload_under_way.load();
  return query != nullptr && query(path);
}

int32_t CreateProtectionSeconds() {
  return OptionSet::InstanceExists() ? OptionSet::Global().notification_create_protection_secs
                                     : 600;
}

SpTimeField FromMs(uint64_t ms) {
  return SpTimeField{static_cast<int64_t>(ms / 1000), static_cast<int32_t>(ms % 1000 * 1000000), 0};
}

void MakeUpdateList(UpdateList& list, const TransportList& listing, uint64_t& newest) {
  for (const TransportPtr& tr : listing) {
    if (tr == nullptr) {
      continue;
    }
    if (tr->time() > newest) {
      newest = tr->time();
    }
    ReportBadRecordPath(tr->name(), "JIDO_MakeUpdateListFromCloudList");
    const SpKey128 key = DirKey(tr->name());
    if (list.count(key) != 0) {
      continue;  // the first listing of a path wins
    }
    JidoEntry e;
    e.action = kNew;
    e.newPos = static_cast<uint32_t>(list.size());
    e.flags = SpDirFlag::kDirent;
    e.record = tr;
    e.listedTime = tr->time();
    e.path = tr->name();
    const char kind = tr->kind();
    e.stat.mode = kind == 'D' ? S_IFDIR : S_IFREG;
    e.stat.size = tr->size();
    e.stat.mtime = FromMs(tr->time());
    e.stat.hash = tr->HardLinkOriginalHash();
    const auto* sym = dynamic_cast<const CloudList::TransportRecordSymlink*>(tr.get());
    const auto* hard = dynamic_cast<const CloudList::TransportRecordHardLink*>(tr.get());
    if (hard != nullptr) {
      e.flags = SpDirFlag::kCloudDirent | SpDirFlag::kHardlink;
      if (kind == 's' || kind == 'f') {
        e.flags |= SpDirFlag::kHardOriginal;
        e.backs = hard->backLinks();
      }
      if (kind == 'S' || kind == 'h' || kind == 's') {
        e.flags |= SpDirFlag::kSymlink;
        e.stat.mode = S_IFLNK;
      }
      e.target = hard->target();
    } else if (sym != nullptr) {
      e.flags = SpDirFlag::kSymlink | SpDirFlag::kStat;
      e.stat.mode = S_IFLNK;
      e.target = sym->target();
    } else if (kind != 'D') {
      e.flags = SpDirFlag::kCloudDirent;
    }
    if (sym != nullptr) {
      const uint64_t bytes =
          LinkAreaBytes(e.target, e.backs, (e.flags & SpDirFlag::kHardOriginal) != 0);
      e.slots = bytes == 0 ? 0 : (bytes + 15) / 16;
    }
    list.emplace(key, std::move(e));
  }
}

// What the merge keeps of the directory record (the record pointer itself does not survive the
// writes of the merge).
struct DirInfo {
  uint32_t flags = 0;
  int64_t owner = 0;  // the record's owner (the process of its marks)
  uint32_t count = 0;
  uint64_t capacity = 0;
  bool expired = false;
  SpStatBlock stat{};
  std::vector<SpKey128> entries;
};

}  // namespace

// The merge and child steps need the map's ownership rules; they live in one class of helpers.
class JidoMerge {
 public:
  JidoMerge(CommonCacheMetadataMap& map, ModifyContext& ctx, const AttributeMap* attrs)
      : map_(map), ctx_(ctx), s_(ctx.session), attrs_(attrs) {}

  // Whether the listed entry `e` of a name this mount removed (its record `c` carries
  // kDeletedByAction) stays hidden: only while it is the version that was deleted, and only
  // while a live process still owes its delete or the delete just ended (a listing may still
  // show what was deleted). Another version at the name (written by another client since) and
  // an object whose delete was left unsent by a killed process show. A listed directory has no
  // version to compare: a common prefix, or a directory a tree refresh made from the names
  // below it, carries no ETag of its marker object, while its record may carry the marker's. It
  // is the directory deleted, still listed while the objects below it wait for their deletes.
  bool StaysDeleted(SpDirRecord* c, const JidoEntry& e) {
    const uint32_t cf = c->LoadFlags();
    const char* deleted_tag = c->SecondText();
    const bool same_version =
        e.record != nullptr &&
        (e.record->kind() == 'D' ||
         e.record->etag() == (deleted_tag != nullptr ? deleted_tag : ""));
    const bool owed = c->HasLiveDeleteMark();
    const bool just_done = (cf & SpDirFlag::kDeleteRequested) == 0 && !Outdated(s_, &c->base);
    return same_version && (owed || just_done);
  }

  // Whether the name of `c` is still being created by a live process, whose upload's end records
  // what it stored: a create of another process holds while that process lives, one of this
  // process for the create-protection window, and beyond it while its upload is still under way
  // (a large file being written, or an upload retried behind its close).
  bool BeingCreated(const SpDirRecord* c, const std::string& path) {
    if ((c->LoadFlags() & SpDirFlag::kCreateRequested) == 0) {
      return false;
    }
    const uint64_t owner = static_cast<uint64_t>(AtomicGet(c->ownerId));
    if (!IsProcessAlive(owner)) {
      return false;
    }
    if (owner != CurrentProcessId()) {
      return true;
    }
    const uint64_t window_ms = static_cast<uint64_t>(CreateProtectionSeconds()) * 1000;
    const int64_t age = static_cast<int64_t>(s_.CachedNow()) - static_cast<int64_t>(c->addTime);
    if (age <= static_cast<int64_t>(window_ms) || UploadUnderWay(path)) {
      return true;
    }
    LogPrintf(kLogDev, "JIDO: createRequested protection expired for '%s' (age=%lldms, max=%ds)",
              path.c_str(), static_cast<long long>(age), static_cast<int>(window_ms / 1000));
    return false;
  }

  uint32_t MergeExisting(UpdateList& list, const DirInfo& d, uint32_t& new_count, uint32_t& total) {
    uint32_t next = static_cast<uint32_t>(list.size());
    for (uint32_t i = 0; i < d.entries.size(); ++i) {
      const SpKey128& k = d.entries[i];
      auto it = list.find(k);
      if (it != list.end()) {
        JidoEntry& e = it->second;
        if (e.action != kNew) {
          continue;  // a key held twice in the directory record
        }
        e.action = kPresent;
        e.oldPos = i;
        if (new_count > 0) {
          --new_count;
        }
        SpDirRecord* c = s_.GetDirRecordForUpdate(k);
        if (c != nullptr && (c->LoadFlags() & SpDirFlag::kDeletedByAction) != 0) {
          if (StaysDeleted(c, e)) {
            e.flags = (c->LoadFlags() & SpDirFlag::kDeleteRequested) | SpDirFlag::kDeletedByAction;
            e.stat.size = 0;
            e.action = kKeptProtected;
          } else {
            s_.Erase(k);
          }
        }
        continue;
      }
      JidoEntry e;
      e.oldPos = i;
      SpDirRecord* c = s_.GetDirRecordForUpdate(k);
      if (c == nullptr) {
        e.action = kKeptNoRecord;
      } else {
        const uint32_t cf = c->LoadFlags();
        e.path = c->Path();
        e.flags = cf;
        e.stat = c->stat;
        if (BeingCreated(c, e.path)) {
          e.action = kKeptProtected;
        } else {
          if (c->OwnerState() != 0) {
            e.erase = cf == SpDirFlag::kDeletedByUpdate;
            if ((cf & SpDirFlag::kDeletionMask) == 0 &&
                map_.JustDeleteObject(ctx_, e.path, SpDirFlag::kDeletedByUpdate, 0) &&
                cf > 0xFFFE) {
              // Another client removed a name this process showed: the kernel may still hold it.
              ctx_.collector.RecordVanished(e.path);
            }
            e.action = kDeleted;
            e.newPos = 0xFFFF;
          } else {
            e.action = kKeptProtected;
          }
        }
        if (e.action == kKeptProtected) {
          // A name kept for its live creator (an upload not stored yet, a create still on its
          // way) is listed from its record alone: the record lives as long as the listing does,
          // or the directory's cached listing would be unreadable and the bucket's listing,
          // which lacks the name, would be shown in its place.
          s_.SetExpiry(&c->base, 100);
          SpDirRecord::verify(c, "expiry", &k);
        }
      }
      if (e.action == kKeptNoRecord || e.action == kKeptProtected ||
          (e.action == kDeleted && !e.erase)) {
        e.newPos = next++;
        ++total;
      }
      list.emplace(k, std::move(e));
    }
    uint32_t appended = d.count;
    for (auto& [k, e] : list) {
      if (e.action == kNew) {
        e.action = kNumbered;
        e.oldPos = appended++;
      }
    }
    return appended;
  }

  void UpdateOrCreateChild(const SpKey128& k, JidoEntry& e, SpTimeField& newest) {
    SpDirRecord* c = s_.GetDirRecordForUpdate(k);
    // A removed name whose key has already left the directory's list comes here as new when a
    // listing still shows it; it stays deleted by the same rule as one still in the list.
    if (c != nullptr && (c->LoadFlags() & SpDirFlag::kDeletedByAction) != 0 && StaysDeleted(c, e)) {
      return;
    }
    bool candidate = false;
    if (c != nullptr) {
      if (!Outdated(s_, &c->base) || c->OwnerState() == 0) {
        return;
      }
      const uint32_t cf = c->LoadFlags();
      candidate = (c->stat.mode & S_IFMT) == (e.stat.mode & S_IFMT) &&
                  (cf & SpDirFlag::kLinkBits) == (e.flags & SpDirFlag::kLinkBits) &&
                  e.record->etag() == c->SecondText();
      if (candidate && (e.flags & SpDirFlag::kLinkBits) != 0) {
        const char* text = c->LinkText();
        candidate = text != nullptr && e.target == text && c->BackLinks() == e.backs;
      }
    }
    if ((e.flags & SpDirFlag::kCreateRequested) != 0) {
      return;
    }
    // A file still being created is left to its creator even where the listing shows an object
    // of it under another version: that may be the object the create's upload has just stored,
    // whose end is not recorded yet. A record built from the listing had no create mark, and a
    // listing that went out before the store but came later (a tree refresh's page and a
    // directory's own listing) then took the stored file for one another client removed.
    if (c != nullptr && !candidate && (c->stat.mode & S_IFMT) != S_IFDIR &&
        BeingCreated(c, e.path)) {
      s_.SetExpiry(&c->base, 100);  // it lives as long as the listing that names it
      SpDirRecord::verify(c, "expiry", &k);
      return;
    }
    if (candidate && c->LoadFlags() > 0xFFFF) {
      const bool clear_created =
          (c->LoadFlags() & SpDirFlag::kCreateRequested) != 0 && AtomicGet(c->held) == 0;
      SpDirRecord::verify(c, "JustInsertDirObject-modify-child", &k);
      if (UpdateExistingChild(e, c, s_.IsExpired(&c->base))) {
        if ((e.flags & SpDirFlag::kDeletedByAction) == 0) {
          s_.SetExpiry(&c->base, 100);
          SpDirRecord::verify(c, "expiry", &k);
        }
        if (clear_created) {
          c->StoreFlags(c->LoadFlags() & ~SpDirFlag::kCreateRequested);
          // The owner stays while another of its marks (a rewrite's, a delete's) names it.
          if ((c->LoadFlags() & (SpDirFlag::kWroteFile | SpDirFlag::kDeleteRequested)) == 0)
            AtomicPut(c->ownerId, int64_t{0});
        }
        c->addTime = s_.CachedNow();
        return;
      }
      CreateNewChild(k, e, c, newest);
      return;
    }
    if (candidate && (c->LoadFlags() & SpDirFlag::kDeletedByAction) != 0 &&
        (e.flags & SpDirFlag::kDeletedByAction) != 0) {
      return;
    }
    // A directory listed under another tag is still the directory its record describes: a
    // common prefix carries no tag, while the record may carry its marker object's. The new
    // record keeps the names the old one lists (CreateNewChild), so that the directory's next
    // listing marks those it no longer shows as removed; without them, such a name's own
    // record went on answering for a file another client had removed.
    const bool directories =
        c != nullptr && (c->stat.mode & S_IFMT) == S_IFDIR && (e.stat.mode & S_IFMT) == S_IFDIR;
    CreateNewChild(k, e, directories ? c : nullptr, newest);
  }

  bool UpdateExistingChild(JidoEntry& e, SpDirRecord* c, bool expired) {
    c->ReleaseDeadOwner();
    // The listing tells what the object holds now; not what a directory holds (the mark of a
    // killed move into it stays until the directory itself is listed).
    if ((c->stat.mode & S_IFMT) != S_IFDIR)
      c->ClearDeadWriteMark();
    const uint16_t type = e.stat.mode & S_IFMT;
    if (expired) {
      if (!SpDirRecord::SameContent(c->stat, e.stat)) {
        c->stat.uid = e.stat.uid;
        c->stat.gid = e.stat.gid;
        c->stat.atime = e.stat.atime;
        c->stat.ctime = e.stat.ctime;
        c->stat.mode = e.stat.mode;
        c->stat.hash = e.stat.hash;
        AtomicPut(c->stat.size, e.stat.size);
        c->StoreFlags(c->LoadFlags() & ~SpDirFlag::kComplete);
        c->stat.mtime = e.stat.mtime;
        map_.GetOwnershipAndPermissions(c->Path(), c->stat, attrs_, type, false);
        SpDirRecord::verify(c, "JustInsertDirObject Update existing child", nullptr);
      }
      // The same bytes: a mode, owner or time changed by another client shows only in the
      // attributes, which the expired record must take (it would keep the old ones for good).
      if (attrs_ != nullptr && !attrs_->empty()) {
        SpStatBlock own = c->stat;
        if (map_.GetOwnershipAndPermissions(c->Path(), own, attrs_, type, false) &&
            !SpDirRecord::SameAttributes(own, c->stat)) {
          c->stat.uid = own.uid;
          c->stat.gid = own.gid;
          c->stat.mode = static_cast<uint16_t>((c->stat.mode & S_IFMT) | (own.mode & ~S_IFMT));
          c->stat.atime = own.atime;
          c->stat.ctime = own.ctime;
          c->stat.mtime = own.mtime;
          SpDirRecord::verify(c, "JustInsertDirObject Update attributes of existing child",
                              nullptr);
        }
      }
      return true;
    }
    if (attrs_ != nullptr && !attrs_->empty()) {
      SpStatBlock own{};
      if (map_.GetOwnershipAndPermissions(c->Path(), own, attrs_, type, false) &&
          !SpDirRecord::SameAttributes(own, c->stat)) {
        return false;
      }
    }
    if (e.stat.size == ~uint64_t{0} || e.stat.size == AtomicGet(c->stat.size)) {
      return true;
    }
    AtomicPut(c->stat.size, e.stat.size);
    SpDirRecord::verify(c, "JustInsertDirObject Keep existing child - update size", nullptr);
    return true;
  }

  void CreateNewChild(const SpKey128& k, JidoEntry& e, const SpDirRecord* old,
                      SpTimeField& newest) {
    // A directory's record replaced by its parent's listing (its attributes changed) keeps the
    // names it lists: a current listing stays as it is, and an expired one is listed again and
    // merged with what the bucket holds, so that names only this mount knows (a file whose
    // upload has not stored it yet) stay listed.
    const bool directories = old != nullptr && (old->stat.mode & S_IFMT) == S_IFDIR &&
                             (e.stat.mode & S_IFMT) == S_IFDIR;
    const bool current =
        old != nullptr && !s_.IsExpired(&old->base) &&
        (old->LoadFlags() & SpDirFlag::kComplete) != 0 &&
        (directories ||
         (old->LoadFlags() & ~SpDirFlag::kComplete) == (e.flags & ~SpDirFlag::kComplete));
    const bool carry = current || (directories && old->dirEntriesCount() > 0);
    const uint64_t room = carry ? old->dirEntriesCount() : e.slots;
    SpDirRecord* r = SpDirRecord::New(s_.TransId(), e.path, e.record->etag(), room,
                                      carry ? 5 : (room == 0 ? 0 : kSpHintExact + room));
    if (r == nullptr) {
      LogPrintf(kLogError, "JustInsertDirObject: no record for %s (%s)", e.path.c_str(),
                strerror(errno));
      return;
    }
    r->flags = e.flags;
    r->stat = e.stat;
    r->listingTime = e.listedTime;
    r->addTime = s_.CachedNow();
    if (carry) {
      const uint32_t n = old->dirEntriesCount();
      std::memcpy(r->dirEnts(), old->dirEnts(), 16 * uint64_t{n});
      r->entryCount = n;
      if (current) {
        // The marks go with the process they name (a move filling the directory, a delete).
        r->flags = old->LoadFlags();
        r->ownerId = AtomicGet(old->ownerId);
      }
    } else {
      bool ok = true;
      if (!e.target.empty()) {
        ok = r->SetLinkText(e.target);
      }
      if (ok && !e.backs.empty()) {
        ok = r->SetBackLinks(e.backs);
      }
      if (!ok) {
        LogPrintf(kLogError, "JustInsertDirObject: link area of %s does not fit", e.path.c_str());
        SpDirRecord::Delete(r);
        return;
      }
    }
    const bool known =
        map_.GetOwnershipAndPermissions(e.path, r->stat, attrs_, e.stat.mode & S_IFMT, false);
    // Only an object that no mount made tells of a change of its directory by its time: a
    // mount's create, link or store changed the directory's own attributes when it was made
    // (a link's records, or an object carrying its attributes, are stored whenever their store
    // ends, which may be after a time set on the directory since).
    const bool foreign = (e.flags & SpDirFlag::kLinkBits) == 0 && e.record->StatInfo() == nullptr;
    if (old == nullptr && !known && foreign && TimeBefore(newest, r->stat.mtime)) {
      newest = r->stat.mtime;
    }
    PutDirRecord(s_, k, r);
    SpDirRecord::verify(r, "JustInsertDirObject Create New child", &k);
    if (const SpDirRecord* back = AsDirRecord(s_.Get(k))) {
      SpDirRecord::verify(back, "JustInsertDirObject put Readback", &k);
    }
    SpDirRecord::Delete(r);
  }

  void DeleteChild(const SpKey128& k, const JidoEntry& e) {
    SpDirRecord* c = s_.GetDirRecordForUpdate(k);
    if (c == nullptr) {
      s_.Erase(k);
      return;
    }
    if (!Outdated(s_, &c->base)) {
      return;
    }
    // A name removed here whose delete a live process still owes keeps its record as it is: its
    // marks are all that keep the bucket's listings, which show the object until the delete is
    // stored, from bringing the name back (a directory made again at its parent's name starts
    // from an empty listing, and its next listing from the bucket still names the object).
    if (c->HasLiveDeleteMark()) {
      return;
    }
    SpDirRecord::verify(c, "JustInsertDirObject-modify-rm-child", &k);
    if (c->ReleaseDeadOwner() == 0) {
      return;
    }
    if (e.erase && c->LoadFlags() == SpDirFlag::kDeletedByUpdate) {
      s_.Erase(k);
      return;
    }
    c->StoreFlags(SpDirFlag::kDeletedByUpdate);
    s_.SetExpiry(&c->base, 100);
    SpDirRecord::verify(c, "expiry", &k);
    SpDirRecord::verify(c, "JustInsertDirObject delete child", &k);
  }

 private:
  CommonCacheMetadataMap& map_;
  ModifyContext& ctx_;
  SpReadWriteSession& s_;
  const AttributeMap* attrs_;
};

bool CommonCacheMetadataMap::JustInsertDirObject(ModifyContext& ctx, std::string& directory,
                                                 const TransportPtr& self,
                                                 const TransportList& listing,
                                                 const AttributeMap* attrs, uint32_t options,
                                                 ListingStatus status) {
  if (!status.ok()) {
    errno = status.error;
    return false;
  }
  SpReadWriteSession& s = ctx.session;
  LogPrintf(kLogDev, "JustInsertDirObject '%s'", directory.c_str());
  directory = WithSlash(std::move(directory));
  ReportBadRecordPath(directory, "JustInsertDirObject");
  const SpKey128 dkey = DirKey(directory);
  const bool long_expiry = (options & InsertOption::kLongExpiry) != 0;
  const int64_t expiry_class = long_expiry ? 200 : 100;
  bool have_d = false;
  DirInfo d;
  if (SpDirRecord* dr = s.GetDirRecordForUpdate(dkey)) {
    have_d = true;
    d.flags = dr->LoadFlags();
    const bool outdated = Outdated(s, &dr->base);
    if ((d.flags & SpDirFlag::kDeletionMask) != 0 && (options & InsertOption::kMarkCreated) == 0 &&
        ((options & InsertOption::kAcceptCurrent) != 0 || !outdated)) {
      return false;
    }
    // A directory whose queued delete this mount still owes stays deleted, however late the
    // listing that still shows it.
    if ((d.flags & SpDirFlag::kDeletedByAction) != 0 &&
        (options & InsertOption::kMarkCreated) == 0 && dr->HasLiveDeleteMark()) {
      return false;
    }
    if (!outdated &&
        ((options & InsertOption::kAcceptCurrent) != 0 || (d.flags & SpDirFlag::kComplete) != 0)) {
      if (long_expiry) {
        LogPrintf(kLogTrace, "Marking directory %s with long expiry", directory.c_str());
        SpDirRecord::verify(dr, "JustInsertDirObject-modify-long-expiry", &dkey);
        dr->base.SetExpiryAt(s.CachedNow() + ExpiryForClass(200));
      }
      return false;
    }
    // The listing tells what the directory holds now: a mark left by a killed process that
    // was filling it goes.
    if (dr->HasDeadWriteMark()) {
      SpDirRecord::verify(dr, "JustInsertDirObject-modify-mark", &dkey);
      dr->ClearDeadWriteMark();
      d.flags = dr->LoadFlags();
    }
    d.owner = AtomicGet(dr->ownerId);
    d.count = dr->dirEntriesCount();
    d.capacity = dr->dirEntriesCapacity();
    d.expired = s.IsExpired(&dr->base);
    d.stat = dr->stat;
    for (uint32_t i = 0; i < d.count && i < d.capacity; ++i) {
      d.entries.push_back(dr->Entry(i));
    }
  }
  if (long_expiry) {
    LogPrintf(kLogTrace, "Inserting directory %s with long expiry", directory.c_str());
  }
  // A lister may hand back the directory's own object among its children: it describes the
  // directory, never a child. It is recognised by its name alone.
  TransportPtr own_record = self;
  TransportList children;
  children.reserve(listing.size());
  for (const TransportPtr& tr : listing) {
    if (tr != nullptr && IsOwnDirectoryRecord(directory, tr->name())) {
      if (own_record == nullptr) {
        own_record = tr;
      }
      continue;
    }
    children.push_back(tr);
  }
  UpdateList list;
  uint64_t newest_listed = 0;
  MakeUpdateList(list, children, newest_listed);
  uint32_t new_count = static_cast<uint32_t>(list.size());
  uint32_t total = new_count;
  // The persisted bucket POSIX mode lives in these bits and outlives the record's expiry; a
  // listing keeps it (its freshness is judged by its reader).
  const uint32_t mode_bits = d.flags & SpDirFlag::kPosixModeMask;
  JidoMerge merge(*this, ctx, attrs);
  bool in_place = false;
  if (have_d) {
    merge.MergeExisting(list, d, new_count, total);
    in_place = (new_count == 0 || d.capacity - d.count >= new_count) && d.flags >= 0x10000 &&
               ((d.flags & SpDirFlag::kComplete) != 0 || (new_count == 0 && d.count == 0));
    if (in_place) {
      if (SpDirRecord* dr = s.GetDirRecordForUpdate(dkey)) {
        SpDirRecord::verify(dr, "JustInsertDirObject-modify-parent", &dkey);
      } else {
        in_place = false;
      }
    }
  }
  SpStatBlock own{};
  const bool known = GetOwnershipAndPermissions(directory, own, attrs, 0, false);
  SpDirRecord* built = nullptr;
  if (!in_place || (known && !SpDirRecord::SameAttributes(own, d.stat))) {
    in_place = false;
    built = SpDirRecord::New(s.TransId(), directory,
                             own_record != nullptr ? own_record->etag() : "", total, 5);
    if (built == nullptr) {
      const int err = errno;
      LogPrintf(kLogError, "JustInsertDirObject %s: record not built (%s)", directory.c_str(),
                strerror(err));
      errno = err;
      return false;
    }
    built->flags = SpDirFlag::kDirlist | SpDirFlag::kComplete | SpDirFlag::kCloudStat | mode_bits;
    built->stat.mode = S_IFDIR;
    built->entryCount = total;
    built->stat.size = 0;
    if (own_record != nullptr) {
      built->listingTime = own_record->time();
      built->stat.size = own_record->size();
    } else {
      built->listingTime = newest_listed;
    }
    built->stat.uid = own.uid;
    built->stat.gid = own.gid;
    built->stat.atime = own.atime;
    built->stat.mtime = own.mtime;
    built->stat.ctime = own.ctime;
    built->stat.mode = static_cast<uint16_t>(S_IFDIR | (own.mode & 07777));
  }
  // A live process filling the directory (a move into it) keeps its mark across the listings
  // made meanwhile: should it die, the next process lists the directory again.
  const uint32_t filling = have_d ? d.flags & SpDirFlag::kWroteFile : 0;
  const uint32_t keep = ((options & InsertOption::kMarkCreated) != 0
                             ? SpDirFlag::kCreateRequested
                             : (have_d ? d.flags & SpDirFlag::kDeleteRequested : 0)) |
                        filling;
  if (built != nullptr) {
    built->flags = KeepFlagsWithMode(built->flags, keep, mode_bits);
    if (filling != 0) {
      built->ownerId = d.owner;
    }
    for (auto& [k, e] : list) {
      const bool listed = e.action == kNew || e.action == kNumbered || e.action == kPresent ||
                          e.action == kKeptNoRecord || e.action == kKeptProtected ||
                          (e.action == kDeleted && !e.erase);
      if (listed && e.newPos < built->dirEntriesCapacity()) {
        k.ToBytes(built->dirEnts() + 16 * uint64_t{e.newPos});
      }
    }
  } else if (SpDirRecord* dr = s.GetDirRecordForUpdate(dkey)) {
    dr->StoreFlags(KeepFlagsWithMode(dr->LoadFlags(), keep, mode_bits));
    for (auto& [k, e] : list) {
      if (e.action == kNumbered && e.oldPos < dr->dirEntriesCapacity()) {
        k.ToBytes(dr->dirEnts() + 16 * uint64_t{e.oldPos});
      }
    }
  }
  SpTimeField newest_child{0, 0, 0};
  for (auto& [k, e] : list) {
    switch (e.action) {
      case kNew:
      case kNumbered:
      case kPresent:
        merge.UpdateOrCreateChild(k, e, newest_child);
        break;
      case kDeleted:
        merge.DeleteChild(k, e);
        break;
      default:
        break;
    }
  }
  SpDirRecord* p = built;
  if (built == nullptr) {
    SpDirRecord* dr = s.GetDirRecordForUpdate(dkey);
    if (dr == nullptr) {
      return false;
    }
    SpDirRecord::verify(dr, "JustInsertDirObject-modify-parent-moved", &dkey);
    dr->ReleaseDeadOwner();
    AtomicPut(dr->entryCount, dr->dirEntriesCount() + new_count);
    s.SetExpiry(&dr->base, expiry_class);
    SpDirRecord::verify(dr, "expiry", &dkey);
    dr->StoreFlags(SpDirRecord::MergeDetail(
        dr->LoadFlags(), SpDirFlag::kDirlist | SpDirFlag::kComplete | SpDirFlag::kCloudStat));
    p = dr;
  }
  // A directory whose time is kept in its attributes takes a newer child's time only for a
  // child stored after those attributes were set (their change time): the time set last stays.
  const bool time_kept = (p->stat.mtime.reserved & kSpTimeKeptInAttributes) != 0;
  if (TimeBefore(p->stat.mtime, newest_child) &&
      (!time_kept || TimeBefore(p->stat.ctime, newest_child))) {
    p->stat.mtime = newest_child;
    if (TimeBefore(p->stat.ctime, newest_child)) {
      p->stat.ctime = newest_child;
    }
    if (TimeBefore(p->stat.atime, newest_child)) {
      p->stat.atime = newest_child;
    }
  }
  if ((options & InsertOption::kQuietMask) == 0) {
    // Without kMarkCreated the directory is what the bucket showed, not one made here.
    ctx.collector.RecordEvent(directory, FsEvent::CREATED, true, -1, 0,
                              (options & InsertOption::kMarkCreated) == 0);
    if (!children.empty() && children.front() != nullptr) {
      LogPrintf(kLogWarning,
                "JustAddDirObject '%s' from MKDIR but has %i child objects including '%s' which "
                "have not been logged.\n",
                directory.c_str(), static_cast<int>(children.size()),
                children.front()->baseName().c_str());
    }
  }
  if (built != nullptr) {
    built->base.expiry = s.CachedNow() + ExpiryForClass(expiry_class);
    const bool ok = PutDirRecord(s, dkey, built);
    SpDirRecord::Delete(built);
    if (!ok) {
      errno = EIO;
      return false;
    }
  }
  return true;
}

bool CommonCacheMetadataMap::InsertDirObject(HideEnum::LxTransID trans_id, std::string directory,
                                             const TransportList& listing,
                                             const AttributeMap* attrs, uint32_t options,
                                             ListingStatus status) {
  if (!status.ok()) {
    errno = status.error;
    return false;
  }
  Frame frame(*this, trans_id, "CommonCacheMetadataMap::InsertDirObject", false);
  if (!frame.Usable()) {
    return false;
  }
  if (!JustInsertDirObject(frame.Context(), directory, nullptr, listing, attrs, options)) {
    frame.Finish();
    return false;
  }
  // Linking answers false when the parent already lists the directory; either way it is
  // listed there now.
  AddToParentDirectory(frame.Session(), directory, 0,
                       (options & InsertOption::kMarkCreated) != 0 ? 1 : 0);
  return frame.Finish();
}

void SetUploadUnderWayQuery(UploadUnderWayQuery query) { g_upload_under_way.store(query); }

}  // namespace tovi
