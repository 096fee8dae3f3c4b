// The metadata map's modify frame, read side, hold checks and the stat update of one entry.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string_view>

#include "common/SharePersist/CommonCacheMetadataMap.h"
#include "common/SharePersist/MetadataMap_internal.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

using namespace mapint;

// ---------------------------------------------------------------------------------------------
// Records and the frame

RetrievedRecord::RetrievedRecord(SpReadSession session, const SpDirRecord* rec)
    : record(rec), session_(std::move(session)) {}

// The pointer goes first because the record is reached through the session: once End() has run,
// nothing may follow it. CheckHolderProcess relies on this to give up its read before it opens a
// write.
void RetrievedRecord::Reset() {
  record = nullptr;
  session_.End();
}

// Prefix and name are joined without a separator, so only the combined text counts: "a/" with "b"
// and "a" with "/b" give the same key.
Hash128 AttributeKeyOf(const CLOUDURI& uri) {
  return Hash128::FromBytes(HashBlake3(uri.prefix + uri.name, 16));
}

// A null store is accepted here and not resolved yet; Store() looks up the shared instance at each
// call instead.
CommonCacheMetadataMap::CommonCacheMetadataMap(SharePersist* store,
                                               std::shared_ptr<ChangeEventSink> sink)
    : mountUid(static_cast<int64_t>(getuid())), store_(store), sink_(std::move(sink)) {}

// The result can still be null when no shared instance exists, so callers test it before they open
// a session.
SharePersist* CommonCacheMetadataMap::Store() const {
  return store_ != nullptr ? store_ : SharePersist::Inst();
}

namespace {
// The batch open on this thread, if any.
thread_local CommonCacheMetadataMap::Batch* t_batch = nullptr;
}  // namespace

// A frame joins the batch open on this thread if that batch belongs to the same map and holds a
// usable frame; otherwise it works on a session and collector of its own. The later initialisers
// read outer_, so outer_ must stay declared ahead of them.
CommonCacheMetadataMap::Frame::Frame(CommonCacheMetadataMap& map, HideEnum::LxTransID trans_id,
                                     const std::string& reason, bool skip, bool try_form)
    : outer_(t_batch != nullptr && &t_batch->map_ == &map && t_batch->frame_ != nullptr &&
                     t_batch->frame_->Usable()
                 ? t_batch
                 : nullptr),
      ownCollector_(skip || outer_ != nullptr, map.sink_),
      ownSession_([&] {
        SharePersist* store = map.Store();
        // A joined frame must not open a second write session beside the batch's, and without a
        // store there is nothing to open. Both cases leave an empty session here.
        if (store == nullptr || outer_ != nullptr) {
          return SpReadWriteSession();
        }
        return try_form ? store->TryStartReadWriteSession(trans_id, reason.c_str())
                        : store->StartReadWriteSession(trans_id, reason.c_str());
      }()),
      session_(outer_ != nullptr ? &outer_->frame_->Session() : &ownSession_),
      collector_(outer_ != nullptr && !skip ? &outer_->frame_->Collector() : &ownCollector_),
      context_{*session_, *collector_} {}

// A frame that leaves scope unfinished commits; it does not roll back. An early return therefore
// has to come before the first change to a record, or the partial change is stored.
CommonCacheMetadataMap::Frame::~Frame() {
  Finish();
}

// Works once: a repeated call returns the first result and does not run the callback it is given.
// The destructor's call after an explicit Finish is therefore harmless.
bool CommonCacheMetadataMap::Frame::Finish(const std::function<void(bool)>& after_commit) {
  if (finished_) {
    return committed_;
  }
  finished_ = true;
  if (outer_ != nullptr) {
    // For a joined frame true means that the change sits in the batch's transaction, not that it
    // is stored. The callback below also runs at this point, so a caller that needs the real
    // outcome takes it from the batch's Finish.
    committed_ = session_->HasTransaction();  // the batch's end commits
    // Names dropped from caches above the store leave with the batch's commit, not before it.
    ownCollector_.MoveVanishedTo(outer_->frame_->Collector());
    if (after_commit) {
      after_commit(committed_);
    }
    return committed_;
  }
  committed_ = ownSession_.HasTransaction() && ownSession_.Commit();
  // Ending the session releases the write locks (and runs its collection pass) before any
  // event leaves, so a subscriber that reads the store sees the change.
  ownSession_ = SpReadWriteSession();
  // The callback runs after the write locks are gone and before events leave. RunGrouped uses this
  // spot to wake its waiting threads.
  if (after_commit) {
    after_commit(committed_);
  }
  if (committed_) {
    ownCollector_.Publish();
  } else {
    // A failed commit drops the collected events, so subscribers are not told of a change the
    // store does not hold.
    ownCollector_.Discard();
  }
  return committed_;
}

CommonCacheMetadataMap::Batch::Batch(CommonCacheMetadataMap& map, HideEnum::LxTransID trans_id,
                                     const char* reason)
    : map_(map), previous_(t_batch) {
  // A nested batch opens no frame and leaves t_batch with the outer one. The thread's pointer is
  // set only after the frame is built, so if opening it throws, t_batch does not point at a batch
  // that was never completed.
  if (previous_ == nullptr) {
    frame_ = std::make_unique<Frame>(map, trans_id, reason, false);
    t_batch = this;
  }
}

CommonCacheMetadataMap::Batch::~Batch() {
  Finish();
}

bool CommonCacheMetadataMap::Batch::Finish(const std::function<void(bool)>& after_commit) {
  // There is no frame in a nested batch, which reports true because the outer batch still has to
  // commit, nor in an outermost batch that already finished, which reports false whatever its
  // commit gave. Keep the result of the first call.
  if (frame_ == nullptr) {
    const bool joined = previous_ != nullptr;
    if (after_commit) {
      after_commit(joined);
    }
    return joined;
  }
  // The thread leaves the batch before the commit, so code run from the callback or from a
  // published event opens a frame of its own instead of joining one that is ending.
  if (t_batch == this) {
    t_batch = previous_;
  }
  const bool committed = frame_->Finish(after_commit);
  frame_.reset();
  return committed;
}

// An entry lives on the stack of the thread that waits for it, and the group holds only pointers.
// That thread must not return before done is set; done and committed are written under
// group_mutex_.
struct CommonCacheMetadataMap::GroupedWork {
  const std::function<void()>* work;
  bool done = false;
  bool committed = false;
};

namespace {
// A thread waiting for its group's commit says so in the log at each further such wait.
constexpr std::chrono::seconds kGroupWaitReport{30};
}  // namespace

// Threads queue their work, and one of them runs the whole queue in a single batch and commits it
// once. The work may run on another thread, so it must not depend on thread-local state;
// references into the caller's stack stay valid because the caller waits for done.
bool CommonCacheMetadataMap::RunGrouped(const char* reason, const std::function<void()>& work,
                                        std::chrono::milliseconds linger) {
  // A thread inside a batch must not queue here: it would hold the batch's write session while it
  // waits for a leader that needs one too. True means joined, as with a nested batch.
  if (t_batch != nullptr && &t_batch->map_ == this) {
    work();  // the batch of this thread commits it
    return true;
  }
  GroupedWork mine{&work};
  std::unique_lock<std::mutex> lock(group_mutex_);
  group_waiting_.push_back(&mine);
  // Lingering lets more work gather before anyone leads. With 5 ms and arrivals at 0 and 1 ms, the
  // first thread wakes at 5 ms and takes both entries; the second then finds itself done, or waits
  // below for that commit.
  if (linger.count() > 0) {
    group_cv_.wait_for(lock, linger, [&] { return mine.done; });
  }
  // wait_for gives false only when 30 seconds pass with the condition unmet, so the loop logs and
  // waits again without an upper limit. The logged count covers entries no leader has taken yet.
  while (!group_cv_.wait_for(lock, kGroupWaitReport,
                             [&] { return mine.done || !group_leading_; })) {
    LogPrintf(kLogWarning, "TOVI DB: %s still waits for the commit of its group (%zu waiting)",
              reason, group_waiting_.size());
  }
  if (mine.done) {
    return mine.committed;
  }
  // No group runs: this thread leads one with every work waiting now (its own among them).
  group_leading_ = true;
  // The swap happens under the lock and takes this thread's own entry too. An entry that is not
  // done while nobody leads is thus still in the queue.
  std::vector<GroupedWork*> group;
  group.swap(group_waiting_);
  // The lock is released while the works run, so other threads can queue up for the next group.
  lock.unlock();
  {
    Batch batch(*this, NewTransID(), reason);
    for (GroupedWork* entry : group) {
      // An exception ends only the work that threw it. The others still run, what it changed
      // before throwing is committed with theirs, and its caller receives the group's commit
      // result rather than the exception.
      try {
        (*entry->work)();
      } catch (const std::exception& e) {
        LogPrintf(kLogError, "TOVI DB: a grouped change (%s) failed: %s", reason, e.what());
      }
    }
    batch.Finish([&](bool committed) {
      {
        // Marking the entries done and giving up the lead form one step under the lock, so a woken
        // thread either sees its result or may lead. Once the lock is released the other entries
        // may be gone with their threads' stacks, so nothing below touches them.
        std::lock_guard<std::mutex> guard(group_mutex_);
        for (GroupedWork* entry : group) {
          entry->done = true;
          entry->committed = committed;
        }
        group_leading_ = false;
      }
      group_cv_.notify_all();
    });
  }
  // This thread's own entry was in the group and was filled in by the callback on this same
  // thread, so it can be read without the lock.
  return mine.committed;
}

HideEnum::LxTransID CommonCacheMetadataMap::NewTransID() {
  SharePersist* store = Store();
  return store != nullptr ? store->NextTransID() : HideEnum::kNoTransID;
}

// ---------------------------------------------------------------------------------------------
// Path helpers

int64_t PathElementEnd(const std::string& path, int n) {
  // Finds the slash that closes the n-th element after the root, a leading "//" counting as one
  // root. For "//a/b" and n = 1 the search starts at index 1 and returns 3.
  size_t pos = path.find('/');
  if (pos == std::string::npos) {
    return -1;
  }
  if (pos + 1 < path.size() && path[pos + 1] == '/') {
    ++pos;
  }
  for (int i = 0; i < n; ++i) {
    pos = path.find('/', pos + 1);
    if (pos == std::string::npos) {
      return -1;
    }
  }
  // A slash that ends the path has nothing behind it and counts as not found: "//a/" with n = 1
  // gives -1.
  return pos + 1 == path.size() ? -1 : static_cast<int64_t>(pos);
}

// Both sides get a trailing slash before the comparison, so the directory is recognised in either
// form.
bool IsOwnDirectoryRecord(const std::string& directory, const std::string& name) {
  return WithSlash(name) == WithSlash(directory);
}

std::string ParentRecordPath(const std::string& path) {
  if (path.size() < 2) {
    return std::string();
  }
  // The search starts one before the last character so that a trailing slash is passed over:
  // "/a/b/" and "/a/b" both give "/a/". "//srv/" gives "//", while "//" itself gives an empty
  // string and so ends a climb.
  const size_t pos = path.rfind('/', path.size() - 2);
  if (pos == std::string::npos || (pos + 1 < path.size() && path[pos + 1] == '/')) {
    return std::string();
  }
  return path.substr(0, pos + 1);
}

// Form 0 adds the trailing slash, 1 removes it and 6 flips it, so "/a" becomes "/a/" and the
// reverse. Other values leave the path alone.
void ApplyPathForm(std::string& path, int form) {
  switch (form) {
    case 0:
      path = WithSlash(std::move(path));
      break;
    case 1:
      path = WithoutSlash(std::move(path));
      break;
    case 6:
      path = (!path.empty() && path.back() == '/') ? WithoutSlash(std::move(path))
                                                   : WithSlash(std::move(path));
      break;
    default:
      break;
  }
}

// Gives the key of the path in the wanted form without changing the caller's string. Forms 2, 3
// and 5 hash the path as it stands; a form not handled here gives a value-initialised key with no
// hashing.
SpKey128 KeyForPathForm(int form, const std::string& path) {
  switch (form) {
    case 0: {
      const std::string p = WithSlash(path);
      ReportBadRecordPath(p, "GetHash");
      return DirKey(p);
    }
    case 1:
      return DirKey(WithoutSlash(path));
    case 2:
    case 3:
    case 5:
      ReportBadRecordPath(path, "GetHash");
      return DirKey(path);
    case 6: {
      std::string p = path;
      ApplyPathForm(p, 6);
      // Only a path that grew, and so gained its slash, goes through the check, in line with form
      // 0. One that lost its slash is hashed unchecked, like form 1.
      if (p.size() > path.size()) {
        ReportBadRecordPath(p, "GetHash");
      }
      return DirKey(p);
    }
    default:
      return SpKey128{};
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

const SpDirRecord* CommonCacheMetadataMap::RetrieveRecord(SpReadSession& session,
                                                          const std::string& path) {
  // The returned pointer is good only while the session lasts. Callers that need it for longer use
  // the Open forms, which hand out the session with the record.
  ReportBadRecordPath(path, "RetrieveRecord");
  const SpDirRecord* r = AsDirRecord(session.Get(DirKey(path)));
  if (r != nullptr) {
    NoteTrackedRecordRead(r, 1, "ReadSession-Get");
  }
  return r;
}

namespace {

// A new read session on `store` (the non-waiting form when asked) with the record `find` picks
// in it; without a record the session ends at once.
RetrievedRecord OpenWith(SharePersist* store, bool try_form,
                         const std::function<const SpDirRecord*(SpReadSession&)>& find) {
  if (store == nullptr) {
    return RetrievedRecord();
  }
  SpReadSession session = try_form ? store->TryStartReadSession() : store->StartReadSession();
  // A session that could not start and a missing record both give an empty result, so callers of
  // the non-waiting form cannot tell the two apart.
  if (!session.HasTransaction()) {
    return RetrievedRecord();
  }
  const SpDirRecord* r = find(session);
  if (r == nullptr) {
    return RetrievedRecord();
  }
  // The session moves into the result, which keeps the record readable for as long as the result
  // is held and not reset.
  return RetrievedRecord(std::move(session), r);
}

}  // namespace

RetrievedRecord CommonCacheMetadataMap::OpenAndRetrieveRecord(const std::string& path) {
  return OpenWith(Store(), false, [&](SpReadSession& s) { return RetrieveRecord(s, path); });
}

RetrievedRecord CommonCacheMetadataMap::TryOpenAndRetrieveRecord(const std::string& path) {
  return OpenWith(Store(), true, [&](SpReadSession& s) { return RetrieveRecord(s, path); });
}

bool CommonCacheMetadataMap::IsRecordExpired(const std::string& path) {
  RetrievedRecord rr = OpenAndRetrieveRecord(path);
  // A path without a record, or a store that could not be read, counts as expired, which sends the
  // caller for fresh data.
  return rr.record == nullptr || rr.record->base.IsExpiredNow();
}

std::pair<const SpDirRecord*, const SpDirRecord*> CommonCacheMetadataMap::RetrieveRecordBothForms(
    SpReadSession& session, const std::string& path) {
  // The form without the slash comes first in the pair, and either half can be null. Both are read
  // in the same session.
  return {RetrieveRecord(session, WithoutSlash(path)), RetrieveRecord(session, WithSlash(path))};
}

const SpDirRecord* CommonCacheMetadataMap::RetrieveListedParent(SpReadSession& session,
                                                                const std::string& path) {
  std::string p = WithoutSlash(path);
  // A path that is empty or still ends in a slash after one was removed, such as "//", has no
  // parent to look for.
  if (p.empty() || p.back() == '/') {
    return nullptr;
  }
  const size_t pos = p.rfind('/');
  if (pos == std::string::npos) {
    return nullptr;
  }
  p.resize(pos + 1);
  const SpDirRecord* r = RetrieveRecord(session, p);
  if (r == nullptr) {
    return nullptr;
  }
  // The flags are loaded once so that both tests judge the same value. Accepted are a listing that
  // is not a minidir, or flags equal to kDirent with no other bit set.
  const uint32_t f = r->LoadFlags();
  const bool listing = (f & SpDirFlag::kDirlist) != 0 && (f & SpDirFlag::kMinidir) == 0;
  return listing || f == SpDirFlag::kDirent ? r : nullptr;
}

// Spares the lookup for neighbours: after "/d/x", a call for "/d/y" finds "/d/" in the memo and
// returns its record, even when that is null. The memo keeps a bare record pointer, so it must not
// be used beyond the session that filled it.
const SpDirRecord* CommonCacheMetadataMap::RetrieveListedParent(SpReadSession& session,
                                                                const std::string& path,
                                                                ListedParentMemo& memo) {
  // The parent's path as RetrieveListedParent forms it, without a copy of the path.
  std::string_view p = path;
  if (!p.empty() && p.back() == '/') {
    p.remove_suffix(1);
  }
  if (p.empty() || p.back() == '/') {
    return nullptr;
  }
  const size_t pos = p.rfind('/');
  if (pos == std::string_view::npos) {
    return nullptr;
  }
  p = p.substr(0, pos + 1);
  if (memo.valid && memo.parent == p) {
    return memo.record;
  }
  memo.record = RetrieveListedParent(session, path);
  memo.parent.assign(p);
  memo.valid = true;
  return memo.record;
}

RetrievedRecord CommonCacheMetadataMap::OpenAndRetrieveListedParent(const std::string& path) {
  return OpenWith(Store(), false, [&](SpReadSession& s) { return RetrieveListedParent(s, path); });
}

// Climbs from the path towards the root until a listed parent turns up. For "//srv/a/b/c" and
// depth 1 the boundary is index 5, and the parents tried are "//srv/a/b/", "//srv/a/" and
// "//srv/". The path is shortened on the way, so on success it names the element whose parent was
// returned.
const SpDirRecord* CommonCacheMetadataMap::RetrieveListedAncestor(SpReadSession& session,
                                                                  std::string& path, int depth) {
  size_t boundary = path.find('/');
  if (boundary == std::string::npos) {
    return nullptr;
  }
  if (boundary + 1 < path.size() && path[boundary + 1] == '/') {
    ++boundary;
  }
  for (int i = 0; i < depth; ++i) {
    boundary = path.find('/', boundary + 1);
    if (boundary == std::string::npos) {
      return nullptr;
    }
  }
  // A path that ends at the boundary has no element below it, so there is no parent within the
  // allowed range.
  if (boundary + 1 == path.size()) {
    return nullptr;
  }
  if (const SpDirRecord* r = RetrieveListedParent(session, path)) {
    return r;
  }
  while (path.size() >= 2) {
    const size_t pos = path.rfind('/', path.size() - 2);
    if (pos == std::string::npos || pos <= boundary ||
        (path.size() >= 2 && path.compare(path.size() - 2, 2, "//") == 0) || path[pos + 1] == '/') {
      return nullptr;
    }
    path.resize(pos + 1);
    if (const SpDirRecord* r = RetrieveListedParent(session, path)) {
      return r;
    }
  }
  return nullptr;
}

RetrievedRecord CommonCacheMetadataMap::OpenAndRetrieveListedAncestor(const std::string& path,
                                                                      int depth) {
  // The climb shortens its argument, so it works on a copy and the caller's path stays whole.
  std::string p = path;
  return OpenWith(Store(), false,
                  [&](SpReadSession& s) { return RetrieveListedAncestor(s, p, depth); });
}

TransportPtr CommonCacheMetadataMap::MakeTransportRecord(const SpDirRecord* child) {
  if (child == nullptr) {
    return nullptr;
  }
  const std::string path = child->Path();
  const std::string name = LastElement(path);
  const std::string second = child->SecondText();
  const uint64_t ms = TimeMs(child->stat.mtime);
  // The symlink flag is tested before the mode because only this branch carries a target. A record
  // with a link mode but no flag becomes a plain entry of kind 'S', and an unknown file type keeps
  // kind 0.
  if ((child->LoadFlags() & SpDirFlag::kSymlink) != 0) {
    const char* target = child->LinkText();
    return std::make_shared<CloudList::TransportRecordSymlink>(path, name, second,
                                                               target != nullptr ? target : "", ms);
  }
  char kind = 0;
  switch (child->stat.mode & S_IFMT) {
    case S_IFDIR:
      kind = 'D';
      break;
    case S_IFLNK:
      kind = 'S';
      break;
    case S_IFREG:
      kind = 'F';
      break;
    default:
      break;
  }
  return std::make_shared<CloudList::TransportRecord>(kind, path, name, second,
                                                      AtomicGet(child->stat.size), ms);
}

// The listing is given whole or not at all: false means that the caller needs a fresh one, while
// an empty list with true is an empty directory. The info is written only on success.
std::pair<TransportList, bool> CommonCacheMetadataMap::ReadDirEntries(RetrievedRecord& directory,
                                                                      DirEntriesInfo* info) {
  const SpDirRecord* d = directory.record;
  SpReadSession& session = directory.session();
  if (d == nullptr || !session.HasTransaction()) {
    return {{}, false};
  }
  const uint32_t f = d->LoadFlags();
  if ((f & (SpDirFlag::kMinidir | SpDirFlag::kDirlist)) == 0 || (f & SpDirFlag::kComplete) == 0 ||
      session.IsExpired(&d->base)) {
    return {{}, false};
  }
  if (d->HasDeadWriteMark()) {
    // A process that was filling the directory (a move into it) was killed part-way: the
    // bucket may hold entries it had not recorded yet. Only a fresh listing tells.
    return {{}, false};
  }
  TransportList out;
  DirEntriesInfo seen;
  const uint32_t count = d->dirEntriesCount();
  const uint64_t capacity = d->dirEntriesCapacity();
  // The capacity bounds the loop as well, so a count larger than the entry table cannot lead to a
  // read past its end.
  for (uint32_t i = 0; i < count && i < capacity; ++i) {
    const SpDirRecord* c = AsDirRecord(session.Get(d->Entry(i)));
    // A key without a record is passed over and does not spoil the listing.
    if (c == nullptr) {
      continue;
    }
    NoteTrackedRecordRead(c, 1, "ReadSession-Get");
    const uint32_t cf = c->LoadFlags();
    if ((cf & SpDirFlag::kDeleteRequested) != 0 && !c->HasLiveDeleteMark()) {
      // A delete left behind by a killed process may never have been sent: what the name
      // holds now only a fresh listing tells.
      return {{}, false};
    }
    if (c->HasDeadCreateMark() || c->HasDeadWriteMark()) {
      // So is a create whose process was killed before its first upload ended (the name may
      // never have reached the bucket), and a rewrite killed while its upload ran (the object
      // may hold other bytes than the record's size says).
      return {{}, false};
    }
    if ((cf & SpDirFlag::kDeleteRequested) != 0) {
      seen.settled = false;  // hidden while its deleting process lives
    }
    // Entries with flags up to 0xFFFF are left out, and 0x10000 is the lowest value listed. They
    // are skipped before the expiry test, so an old expiry on one of them does not reject the
    // listing.
    if (cf < 0x10000 || (cf & SpDirFlag::kDeleteRequested) != 0) {
      continue;
    }
    // One expired entry rejects the whole listing, since a part of it would look like a complete
    // directory.
    if (session.IsExpired(&c->base)) {
      return {{}, false};
    }
    // The minimum covers the listed entries only; the directory's own expiry is not in it.
    seen.earliestExpiry = std::min(seen.earliestExpiry, c->base.LoadExpiry());
    out.push_back(MakeTransportRecord(c));
  }
  if (info != nullptr) {
    *info = seen;
  }
  return {std::move(out), true};
}

// ---------------------------------------------------------------------------------------------
// Holds and the stat update

bool CommonCacheMetadataMap::CheckHolderProcess(const std::string& path) {
  // True needs both a hold and a living owner. A hold whose process is gone is released on the
  // way, so this check can write to the store.
  RetrievedRecord rr = OpenAndRetrieveRecord(path);
  if (rr.record == nullptr || AtomicGet(rr.record->held) != 1) {
    return false;
  }
  if (IsProcessAlive(static_cast<uint64_t>(AtomicGet(rr.record->ownerId)))) {
    return true;
  }
  // The read session ends before the update opens its write session, and rr.record may not be used
  // after this.
  rr.Reset();
  const uint64_t us = NowMicros();
  // Microseconds are split into seconds and nanoseconds: 1,500,000 becomes 1 s and 500,000,000 ns.
  // The remainder is at most 999,999,000, which fits 32 bits.
  const SpTimeField now{static_cast<int64_t>(us / 1000000),
                        static_cast<int32_t>(us % 1000000 * 1000), 0};
  // The -1 values leave mode, user and group alone, and kKeepSize prevents the 0 from being stored
  // as the size.
  UpdateFileEntryAdaptor(
      NewTransID(), DirKey(path), 0, now, ForceChange{}, -1, -1, -1, SpDirFlag::kCloudStat,
      UpdateOption::kReleaseHold | UpdateOption::kKeepSize | UpdateOption::kKeepDetail, 0);
  return false;
}

bool CommonCacheMetadataMap::PosixApplies(const std::string& path) {
  // Without a posixModeOf hook the mode is 3, which leaves the decision to posixState_. Modes 2,
  // 4, 5 and 6 apply whatever that state is, and the remaining ones do not. A state of -1 has not
  // been loaded yet.
  const int mode = posixModeOf ? posixModeOf(path) : 3;
  if (posixState_.load() == -1) {
    GetPosixSettings();
  }
  return mode == 2 || mode == 4 || mode == 5 || mode == 6 || (mode == 3 && posixState_.load() != 0);
}

// Changes an existing record and never creates one; -1 for size, mode, uid or gid means unchanged.
// A detail up to 0xFFFE replaces only the flags, a larger one takes the full path through stat,
// hold and events. Everything happens in one frame, so inside a batch true only means joined.
bool CommonCacheMetadataMap::UpdateFileEntryAdaptor(HideEnum::LxTransID trans_id,
                                                    const SpKey128& key, int64_t size,
                                                    SpTimeField mtime, ForceChange force,
                                                    int32_t mode, int32_t uid, int32_t gid,
                                                    uint32_t detail, uint32_t options,
                                                    uint32_t quiet) {
  // Only the low four bits silence the events: 0x01 is quiet, 0x10 is not.
  const bool is_quiet = (quiet & 0xF) != 0;
  Frame frame(*this, trans_id, "CommonCacheMetadataMap::UpdateFileEntryAdaptor", is_quiet);
  if (!frame.Usable()) {
    return false;
  }
  SpReadWriteSession& s = frame.Session();
  SpDirRecord* r = s.GetDirRecordForUpdate(key);
  if (r == nullptr) {
    return false;
  }
  const uint32_t old = r->LoadFlags();
  // A small detail may replace only flags of 0xFFFF and above. The refusal comes before any
  // change, so the frame's commit on return stores nothing new.
  if (detail <= 0xFFFE && old < 0xFFFF) {
    return false;
  }
  SpDirRecord::verify(r, "UpdateFileEntryAdaptor-modify", &key);
  const std::string path = r->Path();
  bool release_event = false;
  if (detail <= 0xFFFE) {
    r->StoreFlags(detail);
    release_event = (options & UpdateOption::kReleaseHold) != 0;
  } else {
    SpStatBlock& st = r->stat;
    const uint64_t stored_size = AtomicGet(st.size);
    // An upload's end records what the file's writes already did: its length and the last
    // write's time are no change of their own, and the time of change stays the one the writes
    // (or a later chmod, chown or time set) gave it. Stamping it with the end's time made the
    // file change under a program that compares what it saw at its write (git's index, make,
    // rsync) once the upload ended.
    const bool settles_write = (options & UpdateOption::kStoredTime) != 0;
    // A time of 0 seconds means none was given. Otherwise it is taken when no size came with it or
    // the size differs: 100 against a stored 100 keeps the old time unless kStoredTime is set.
    const bool apply_time =
        mtime.sec != 0 && (size == -1 || static_cast<uint64_t>(size) != stored_size ||
                           (options & UpdateOption::kStoredTime) != 0);
    bool changed = false;
    bool size_changed = false;
    if (mode != -1) {
      // The stored file type survives and only the permission bits are replaced: 0100644 with mode
      // 0755 becomes 0100755. A record without a type yet takes the whole value.
      st.mode =
          (st.mode & S_IFMT) != 0
              ? static_cast<uint16_t>((st.mode & S_IFMT) | (static_cast<uint32_t>(mode) & 07777))
              : static_cast<uint16_t>(mode);
      changed = true;
    }
    if (uid != -1) {
      st.uid = static_cast<uint32_t>(uid);
      changed = true;
    }
    if (gid != -1) {
      st.gid = static_cast<uint32_t>(gid);
      changed = true;
    }
    if (size != -1 && (options & UpdateOption::kKeepSize) == 0 &&
        static_cast<uint64_t>(size) != stored_size) {
      AtomicPut(st.size, static_cast<uint64_t>(size));
      // The end of an upload does not count as an attribute change here, but size_changed is still
      // set, so the size event goes out.
      changed = changed || !settles_write;
      size_changed = true;
    }
    // The mark that the bucket's attribute record keeps the time stays through every change
    // of the time, and a change that writes such a record brings it.
    const uint32_t kept = (st.mtime.reserved | mtime.reserved) & kSpTimeKeptInAttributes;
    // Written even when no new time is applied, so a record can gain the mark by itself.
    st.mtime.reserved = kept;
    if (apply_time) {
      st.mtime = SpTimeField{mtime.sec, mtime.nsec, kept};
      // The change time may not lie before the modification time. With a ctime of 100, an mtime of
      // 120 lifts it to 120 without counting as a change; an mtime of 90 counts as one, and the
      // ctime is stamped below if POSIX applies.
      if (TimeBefore(st.ctime, st.mtime)) {
        st.ctime = SpTimeField{st.mtime.sec, st.mtime.nsec, 0};
      } else if (!settles_write) {
        changed = true;
      }
    }
    const bool attr_changed = force.changed > 0 || changed;
    if (attr_changed && PosixApplies(path)) {
      st.ctime = NowMillisecondTime();
      // A modification time below 1 second counts as unset and takes the change time, with its
      // mark kept.
      if (st.mtime.sec < 1) {
        st.mtime = SpTimeField{st.ctime.sec, st.ctime.nsec, kept};
      }
    }
    bool hold_dropped = false;
    // A record below 0xFFFF always receives the new detail, even under kKeepDetail. Of its old
    // flags only the low four bits enter the merge, and a pending delete request is carried over.
    if (old < 0xFFFF) {
      r->StoreFlags(SpDirRecord::KeepFlags(SpDirRecord::MergeDetail(old & 0xF, detail),
                                           old & SpDirFlag::kDeleteRequested));
    } else if ((options & UpdateOption::kKeepDetail) == 0) {
      const uint32_t merged = SpDirRecord::MergeDetail(old, detail);
      // Losing kInjected through the merge counts as a release, so the event below is sent without
      // kReleaseHold too.
      hold_dropped = (old & SpDirFlag::kInjected) != 0 && (merged & SpDirFlag::kInjected) == 0;
      r->StoreFlags(SpDirRecord::KeepFlags(merged, old & 0xFFF0));
    }
    if ((options & UpdateOption::kHold) != 0) {
      // The owner is written before held, since CheckHolderProcess tests held first and then asks
      // whether the owner lives; the other order could pair a new hold with an old owner.
      AtomicPut(r->ownerId, static_cast<int64_t>(CurrentProcessId()));
      AtomicPut(r->held, uint8_t{1});
    }
    if ((options & UpdateOption::kReleaseHold) != 0) {
      // The release comes after the hold, so with both options set the record ends up free. The
      // owner id stays behind but is ignored while held is not 1.
      AtomicPut(r->held, uint8_t{0});
    }
    release_event = (options & UpdateOption::kReleaseHold) != 0 || hold_dropped;
    if (!is_quiet) {
      const bool dir = IsDirFlags(r->LoadFlags());
      const int64_t new_size = static_cast<int64_t>(AtomicGet(st.size));
      const uint64_t m_us = TimeUs(st.mtime);
      const uint64_t c_us = TimeUs(st.ctime);
      // Both times fit one event when they share the same second and ctime is less than 10 ms
      // later: .500 and .509 do, .500 and .510 do not. Times on either side of a second's turn are
      // reported apart, however near they are.
      const bool close = st.mtime.sec == st.ctime.sec && st.ctime.nsec >= st.mtime.nsec &&
                         st.ctime.nsec - st.mtime.nsec < 10000000;
      ScCollectNotification& c = frame.Collector();
      using namespace FsEvent;
      if (size_changed && apply_time) {
        if (close) {
          c.RecordEvent(path, MODIFIED_TIME | CREATION_TIME | FILESIZE, dir, new_size, m_us);
        } else {
          c.RecordEvent(path, CREATION_TIME | FILESIZE, dir, new_size, m_us);
          c.RecordEvent(path, CREATION_TIME, dir, -1, c_us);
        }
      } else if (size_changed) {
        c.RecordEvent(path, MODIFIED_TIME | FILESIZE, dir, new_size, m_us);
      } else if (apply_time && attr_changed) {
        if (close) {
          c.RecordEvent(path, MODIFIED_TIME | CREATION_TIME, dir, size, m_us);
        } else {
          c.RecordEvent(path, CREATION_TIME, dir, -1, c_us);
          c.RecordEvent(path, MODIFIED_TIME, dir, -1, m_us);
        }
      } else if (attr_changed) {
        c.RecordEvent(path, CREATION_TIME, dir, -1, c_us);
      } else if (apply_time) {
        // Reached when a time was applied without counting as a change, for example when ctime was
        // merely lifted to it or an upload's end stored it.
        c.RecordEvent(path, MODIFIED_TIME, dir, -1, m_us);
      }
    }
  }
  if (release_event && !is_quiet) {
    frame.Collector().RecordEvent(path, FsEvent::CREATED | FsEvent::COMPLETED,
                                  IsDirFlags(r->LoadFlags()), -1, 0);
  }
  // Runs for both kinds of detail, even if no field changed, and before the commit, so the new
  // expiry is stored together with the update.
  s.SetExpiry(&r->base, 100);
  SpDirRecord::verify(r, "expiry", &key);
  return frame.Finish();
}

}  // namespace tovi
