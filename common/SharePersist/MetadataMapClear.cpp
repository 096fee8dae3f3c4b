// POSIX settings, the persisted bucket POSIX mode, and clearing the metadata cache.
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/SharePersist/CommonCacheMetadataMap.h"
#include "common/SharePersist/MetadataMap_internal.h"
#include "platform/win32/PosixShims.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

using namespace mapint;

namespace {

// Holds the process's POSIX settings, keeps a bucket's POSIX mode in the flag bits of its root
// record, and clears cached directory records. A clear request comes down in steps:
// ClearCacheCommand maps a word to a scope and a path, ClearCacheTree cuts the path for that
// scope, and ClearCache does the work on one record, on a walk over the store or by resetting the
// database. Each clear either erases records or expires them in place. The walks run visitor
// classes inside one session, and a session's result counts only if its Frame finishes.
PosixSettings g_posix;  // process-wide; whole-value stores only

// The comparison ignores case; a value outside the list, the empty one included, reads as off.
bool IsOnWord(const char* value) {
  static const char* const kWords[] = {"true", "t", "yes", "y", "enabled", "enable", "1"};
  for (const char* w : kWords) {
    if (strcasecmp(value, w) == 0) {
      return true;
    }
  }
  return false;
}

// The path cut after the last "/" before its final character; empty when there is none.
std::string ParentCut(const std::string& path) {
  // A shorter path has no separator before its last character, and size() - 2 would wrap around.
  if (path.size() < 2) {
    return std::string();
  }
  const size_t pos = path.rfind('/', path.size() - 2);
  return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

// The path cut after its n-th separator ("s3://" counting as the first); whole when shorter.
std::string CutAfterElement(const std::string& path, int n) {
  size_t pos = path.find('/', 1);
  if (pos == std::string::npos) {
    return path;
  }
  if (pos + 1 < path.size() && path[pos + 1] == '/') {
    ++pos;
  }
  if (pos + 1 >= path.size()) {
    return path;
  }
  for (int i = 1; i < n; ++i) {
    pos = path.find('/', pos + 1);
    if (pos == std::string::npos || pos + 1 >= path.size()) {
      return path;
    }
  }
  return path.substr(0, pos + 1);
}

// Store walks over directory records.
class DirRecordVisitor : public ForAllDbRdWr {
 public:
  // Records that AsDirRecord does not take as directory records are passed over with false, so the
  // derived Act methods get a non-null record.
  bool Visit(SpReadWriteSession& session, const SpKey128& key,
             const SpRecordBase* record) override {
    const SpDirRecord* r = AsDirRecord(record);
    return r != nullptr && Act(session, key, r);
  }

 protected:
  virtual bool Act(SpReadWriteSession& session, const SpKey128& key, const SpDirRecord* r) = 0;
  // Puts the expiry just before the session's own clock, so the record stays in the store but
  // counts as expired at once.
  static void Expire(SpReadWriteSession& session, const SpKey128& key) {
    if (SpRecordBase* w = session.GetWritable(key)) {
      w->SetExpiryAt(session.CachedNow() - 1);
    }
  }
  static bool StartsWith(const SpDirRecord* r, const std::string& prefix) {
    return strncmp(r->Path(), prefix.c_str(), prefix.size()) == 0;
  }
};

// Expires the records under a prefix and, when a list was given, adds their paths to it; the list
// is not cleared first.
class InvalidateAllMatchingDirRecs : public DirRecordVisitor {
 public:
  InvalidateAllMatchingDirRecs(std::string prefix, std::vector<std::string>* paths)
      : prefix_(std::move(prefix)), paths_(paths) {}

 protected:
  bool Act(SpReadWriteSession& session, const SpKey128& key, const SpDirRecord* r) override {
    if (!StartsWith(r, prefix_)) {
      return false;
    }
    Expire(session, key);
    if (paths_ != nullptr) {
      paths_->emplace_back(r->Path());
    }
    return true;
  }

 private:
  std::string prefix_;
  std::vector<std::string>* paths_;  // may be null
};

// Erases the records under a prefix. The prefix's parent is worked out once, up front, because the
// walk may meet it before or after its children.
class DeleteAllMatchingDirRecs : public DirRecordVisitor {
 public:
  explicit DeleteAllMatchingDirRecs(std::string prefix)
      : prefix_(std::move(prefix)), parent_(ParentCut(prefix_)) {}

 protected:
  bool Act(SpReadWriteSession& session, const SpKey128& key, const SpDirRecord* r) override {
    if (StartsWith(r, prefix_)) {
      session.Stats().recordsErased += 1;
      return session.Erase(key);
    }
    // The parent's record would go on listing the erased names until it expired by itself. It is
    // expired, not erased, so it answers false like an untouched record.
    if (!parent_.empty() && parent_ == r->Path()) {
      Expire(session, key);
    }
    return false;
  }

 private:
  std::string prefix_;
  std::string parent_;
};

class InvalidateAllAllDirRecs : public DirRecordVisitor {
 protected:
  bool Act(SpReadWriteSession& session, const SpKey128& key, const SpDirRecord*) override {
    Expire(session, key);
    return true;
  }
};

class DeleteAllAllDirRecs : public DirRecordVisitor {
 protected:
  bool Act(SpReadWriteSession& session, const SpKey128& key, const SpDirRecord*) override {
    session.Stats().recordsErased += 1;
    return session.Erase(key);
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// POSIX settings

const PosixSettings& CommonCacheMetadataMap::GetPosixSettings() {
  // The environment is read while posixState_ is still -1. That value is replaced last, after the
  // settings it stands for are filled in.
  if (posixState_.load() == -1) {
    g_posix.uid = static_cast<uint32_t>(win32::getuidWin32());
    g_posix.gid = static_cast<uint32_t>(win32::getgidWin32());
    bool posix = g_posix.posix;
    if (const char* v = getenv("TOVI_ENABLE_PERMISSION_CTL")) {
      posix = IsOnWord(v);
    }
    // Read second, so TOVI_POSIX wins when both variables are set.
    if (const char* v = getenv("TOVI_POSIX")) {
      posix = IsOnWord(v);
    }
    g_posix.posix = posix;
    // Presence alone turns the two cleanup switches on, whatever the value; IsOnWord is not asked
    // here.
    g_posix.attrCleanup = getenv("TOVI_ENABLE_ATTR_CLEANUP") != nullptr;
    g_posix.sgCleanup = getenv("TOVI_ENABLE_SG_CLEANUP") != nullptr;
    attrCleanup_.exchange(g_posix.attrCleanup);
    sgCleanup_.exchange(g_posix.sgCleanup);
    posixState_.exchange(posix ? 1 : 0);
  }
  // Applied on each call, not just the first, because the option set may come into being after the
  // environment was read. A value of -1 leaves the user or group as it is.
  if (OptionSet::InstanceExists()) {
    const OptionSet& set = OptionSet::Global();
    if (set.uid != -1) {
      g_posix.uid = static_cast<uint32_t>(set.uid);
    }
    if (set.gid != -1) {
      g_posix.gid = static_cast<uint32_t>(set.gid);
    }
  }
  return g_posix;
}

// Returns the mode from flag bits 9 to 11, or 0 when the record is missing or too old, so 0 cannot
// be told from a stored mode of 0.
int CommonCacheMetadataMap::GetPosixModeForBucket(const std::string& bucket_root,
                                                  uint64_t max_age_ms) {
  RetrievedRecord rr = TryOpenAndRetrieveRecord(bucket_root);
  if (rr.record == nullptr) {
    return 0;
  }
  const int64_t expiry = static_cast<int64_t>(rr.record->base.LoadExpiry());
  // Turns the expiry into an age: with a class 100 lifetime of L, a record stamped at time T holds
  // T + L and passes while now - T is at most max_age_ms. The arithmetic is signed so that a large
  // max_age_ms goes below zero instead of wrapping.
  const int64_t oldest = static_cast<int64_t>(Now()) + static_cast<int64_t>(ExpiryForClass(100)) -
                         static_cast<int64_t>(max_age_ms);
  const bool fresh = expiry != 0 && expiry >= oldest;
  return fresh ? static_cast<int>((rr.record->LoadFlags() >> 9) & 7) : 0;
}

// Gives up silently when there is no store, no transaction id or no usable frame, so a caller
// cannot tell whether the mode was kept.
void CommonCacheMetadataMap::SetPosixModeForBucket(const std::string& bucket_root, int mode) {
  SharePersist* store = Store();
  if (store == nullptr) {
    return;
  }
  const auto [trans_id, ok] = store->TryNextTransID();
  if (!ok) {
    return;
  }
  Frame frame(*this, trans_id, "CommonCacheMetadataMap::SetPosixModeForBucket", false, true);
  if (!frame.Usable()) {
    return;
  }
  SpReadWriteSession& s = frame.Session();
  ReportBadRecordPath(bucket_root, "SetPosixModeForBucket");
  const SpKey128 key = DirKey(bucket_root);
  SpDirRecord* r = s.GetDirRecordForUpdate(key);
  if (r == nullptr) {
    // With no root record to carry the bits, one is made first and linked to its parents.
    // JustAddFileEntry stores a 'D' entry under its WithSlash path, so bucket_root must already
    // have that form for key to find it again.
    auto root = std::make_shared<CloudList::TransportRecord>('D', bucket_root, "", "", 0, 0);
    JustAddFileEntry(frame.Context(), root, nullptr, SpDirFlag::kCloudStat, 0, AddOption::kLearned);
    AddToParentDirectory(s, bucket_root, 2, 0);
    // Looked up again because JustAddFileEntry does not hand back the record it wrote, and may
    // decline to write one.
    r = s.GetDirRecordForUpdate(key);
    if (r == nullptr) {
      return;
    }
  }
  SpDirRecord::verify(r, "SetPosixModeForBucket-modify", &key);
  // Replaces the mode bits and keeps the rest: mode 5 is stored as 5 << 9 = 0xA00, which
  // GetPosixModeForBucket shifts back to 5.
  r->StoreFlags((static_cast<uint32_t>(mode & 7) << 9) |
                (r->LoadFlags() & ~SpDirFlag::kPosixModeMask));
  r->base.SetExpiryAfter(60000);
  LogPrintf(kLogTrace, "Persisted posix mode for %s, mode = %d", bucket_root.c_str(), mode);
  frame.Finish();
}

// ---------------------------------------------------------------------------------------------
// Clearing

int64_t CommonCacheMetadataMap::ClearCache(const std::string* path, bool recursive,
                                           bool invalidate, std::vector<std::string>* expired) {
  const bool no_path = path == nullptr || path->empty();
  SharePersist* store = Store();
  // Without a path and without recursion the whole database is reset, with no session opened. A
  // reset cannot merely expire records, so asking for that is refused with ENOSYS.
  if (!recursive && no_path) {
    if (invalidate) {
      errno = ENOSYS;
      return -1;
    }
    if (store == nullptr || !store->ResetDatabase()) {
      errno = EIO;
      return -1;
    }
    return 1;
  }
  if (!recursive) {
    Frame frame(*this, NewTransID(), "ClearCacheSingle", true);
    if (!frame.Usable()) {
      return 0;
    }
    SpReadWriteSession& s = frame.Session();
    int64_t count = 0;
    if (invalidate) {
      count = JustMakeExpired(frame.Context(), *path) ? 1 : 0;
    } else {
      ReportBadRecordPath(*path, "ClearCache");
      if (s.Erase(DirKey(*path))) {
        std::string p = *path;
        // The nearest listed ancestor may still name the erased path. It can lie several levels
        // up, so its key is built from its own path and not from the parent of the cleared one.
        if (const SpDirRecord* a = RetrieveListedAncestor(s, p, 0)) {
          const SpKey128 akey = DirKey(a->Path());
          if (SpDirRecord* w = s.GetDirRecordForUpdate(akey)) {
            SpDirRecord::verify(w, "modify", &akey);
            w->base.SetExpiryAt(s.CachedNow() - 1);
          }
        }
        count = 1;
      }
    }
    return frame.Finish() ? count : -1;
  }
  Frame frame(*this, NewTransID(), "ClearCache", true);
  if (!frame.Usable()) {
    return 0;
  }
  uint32_t count;
  if (!no_path) {
    if (invalidate) {
      InvalidateAllMatchingDirRecs v(*path, expired);
      count = frame.Session().ForAll(v);
    } else {
      DeleteAllMatchingDirRecs v(*path);
      count = frame.Session().ForAll(v);
    }
  } else if (invalidate) {
    InvalidateAllAllDirRecs v;
    count = frame.Session().ForAll(v);
  } else {
    DeleteAllAllDirRecs v;
    count = frame.Session().ForAll(v);
  }
  // Widened to 64 bits so that no 32-bit count can be mistaken for the -1 of a failed finish.
  return frame.Finish() ? static_cast<int64_t>(count) : -1;
}

int64_t CommonCacheMetadataMap::ClearCacheTree(int scope, const std::string& path, bool invalidate,
                                               int depth) {
  // Stays empty for scopes 0 and 1. ClearCache takes an empty string like a null pointer, and that
  // is how these two reach its whole-store branches.
  std::string p;
  switch (scope) {
    case 0:
      return ClearCache(&p, false, invalidate);
    case 1:
      return ClearCache(&p, true, invalidate);
    case 2:
      p = CutAfterElement(path, 1);
      return ClearCache(&p, true, invalidate);
    case 3:
      p = CutAfterElement(path, depth + 1);
      return ClearCache(&p, true, invalidate);
    case 4:
      // The slash confines the prefix match to this directory, leaving out siblings whose names
      // merely begin the same way.
      p = WithSlash(path);
      return ClearCache(&p, true, invalidate);
    case 5:
      p = ParentCut(path);
      return ClearCache(&p, true, invalidate);
    case 6:
    case 7:
      p = path;
      return ClearCache(&p, false, invalidate);
    case 8: {
      // The parent goes first and its failure ends the call before the path itself is touched. On
      // success both counts are added.
      const int64_t parent = ClearCacheTree(9, path, invalidate, depth);
      if (parent < 0) {
        return parent;
      }
      p = path;
      const int64_t own = ClearCache(&p, false, invalidate);
      return own < 0 ? own : parent + own;
    }
    case 9:
      p = ParentCut(path);
      return ClearCache(&p, false, invalidate);
    default:
      errno = EINVAL;
      return -1;
  }
}

int64_t CommonCacheMetadataMap::ClearCacheCommand(const char* word, size_t length,
                                                  const std::string& path, int depth,
                                                  int64_t caller_uid) {
  // Without a word just the one path is erased. Clearing nothing is then an error, ENXIO, while a
  // failure keeps the errno that ClearCacheTree left.
  if (word == nullptr || length == 0) {
    const int64_t r = ClearCacheTree(7, path, false, depth);
    if (r != 0) {
      return r;
    }
    errno = ENXIO;
    return -1;
  }
  // The word comes with a length and need not be zero-terminated, so it is copied before it is
  // compared.
  const std::string w(word, length);
  struct WordScope {
    const char* word;
    int scope;
    int path_kind;  // 0 empty, 1 service, 2 bucket, 3 path, 4 parent, 5 parent then path
    bool invalidate;
  };
  // Letter case carries meaning: the upper-case words erase and the lower-case ones expire, so the
  // lookup must stay case-sensitive. The scope is a ClearCacheTree scope; path_kind says how the
  // path is cut before it is passed there.
  static const WordScope kWords[] = {
      {"ALL", 0, 0, false},
      {"ALLDB", 0, 0, false},
      {"ALLTREE", 0, 0, false},
      {"ALLDATA", 1, 0, false},
      {"all", 0, 0, true},
      {"alldb", 0, 0, true},
      {"alltree", 0, 0, true},
      {"alldata", 0, 0, true},
      {"SERVICE", 4, 1, false},
      {"SERVICETREE", 4, 1, false},
      {"service", 4, 1, true},
      {"servicetree", 4, 1, true},
      {"BUCKET", 4, 2, false},
      {"BUCKETTREE", 4, 2, false},
      {"bucket", 4, 2, true},
      {"buckettree", 4, 2, true},
      {"PATH", 4, 3, false},
      {"TREE", 4, 3, false},
      {"PATHTREE", 4, 3, false},
      {"path", 4, 3, true},
      {"tree", 4, 3, true},
      {"pathtree", 4, 3, true},
      {"PARENT", 4, 4, false},
      {"PARENTTREE", 4, 4, false},
      {"parent", 4, 4, true},
      {"parenttree", 4, 4, true},
      {"ONLY", 7, 3, false},
      {"PATHONLY", 7, 3, false},
      {"only", 7, 3, true},
      {"pathonly", 7, 3, true},
      {"PARENTONLY", 7, 4, false},
      {"parentonly", 7, 4, true},
      {"THISANDPARENT", 7, 5, false},
      {"THISANDPARENTONLY", 7, 5, false},
      {"thisandparent", 7, 5, true},
      {"thisandparentonly", 7, 5, true},
  };
  const WordScope* found = nullptr;
  for (const WordScope& ws : kWords) {
    if (w == ws.word) {
      found = &ws;
      break;
    }
  }
  if (found == nullptr) {
    errno = EINVAL;
    return 0;
  }
  if (found->path_kind == 0 && caller_uid != 0 && caller_uid != mountUid) {
    // Words that act on the whole store belong to the mounting user and root.
    LogPrintf(kLogWarning, "cache reset %s refused for user %lld", w.c_str(),
              static_cast<long long>(caller_uid));
    errno = EPERM;
    return -1;
  }
  switch (found->path_kind) {
    case 0:
      return ClearCacheTree(found->scope, std::string(), found->invalidate, depth);
    case 1:
      return ClearCacheTree(found->scope, CutAfterElement(path, 1), found->invalidate, depth);
    case 2:
      return ClearCacheTree(found->scope, CutAfterElement(path, depth + 1), found->invalidate,
                            depth);
    case 3:
      return ClearCacheTree(found->scope, path, found->invalidate, depth);
    case 4:
      return ClearCacheTree(found->scope, ParentCut(path), found->invalidate, depth);
    default: {
      // Unlike scope 8, both parts run even if the first fails, and one success is enough: parent
      // -1 with own 1 returns 1, and -1 comes back when both fail.
      const int64_t parent = ClearCacheTree(7, ParentCut(path), found->invalidate, depth);
      const int64_t own = ClearCacheTree(7, path, found->invalidate, depth);
      if (parent >= 0 && own >= 0) {
        return parent + own;
      }
      return own < 0 ? parent : own;
    }
  }
}

}  // namespace tovi
