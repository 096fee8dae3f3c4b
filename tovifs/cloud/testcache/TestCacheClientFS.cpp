// The cache-checking test back end and its cache side.
#include "tovifs/cloud/testcache/TestCacheClientFS.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tovifs/clientfs/OpenFlags.h"
#include "tovifs/clientfs/SelectClientFSImpl.h"
#include "tovifs/files/WriteCache.h"

namespace tovi {

namespace {

// A null path becomes an empty string here, since building a std::string from a null pointer is
// undefined behaviour.
std::string Text(const char* path) { return path != nullptr ? path : ""; }

// Gives the directory form of a path or URI and leaves one that already ends in a slash alone, so
// it can be applied twice. Empty text becomes "/".
std::string WithSlash(std::string text) {
  if (text.empty() || text.back() != '/') {
    text += '/';
  }
  return text;
}

bool IsDot(const std::string& name) { return name == "." || name == ".."; }

// The caller owns args and must call va_end on it afterwards. vfprintf leaves the list consumed,
// so it cannot be used for a second print.
void VReport(const char* format, va_list args) {
  vfprintf(stderr, format, args);
  fflush(stderr);
}

// The open file of the cache-checking back end when it writes: its close records the file's
// size in the cache, as an upload's completion does on a cloud back end.
class TestCacheWrapLocalClientFile : public TestMinWrapLocalClientFile {
 public:
  // The adaptor is made from the member uri_, not from the parameter, which has been moved from by
  // then. This relies on uri_ being declared before ccma_, because members are initialised in the
  // order of their declaration.
  TestCacheWrapLocalClientFile(std::unique_ptr<ClientFile> wrapped, int flags,
                               CommonCacheMetadataHybrid& cache, std::string uri, std::string local)
      : TestMinWrapLocalClientFile(std::move(wrapped), flags),
        cache_(&cache),
        uri_(std::move(uri)),
        local_(std::move(local)),
        ccma_(MakeClientFileCCMA(cache, uri_)) {}

  // The order matters: the size is asked for while the file is still open, the wrapped file is
  // closed, and only then is the time read by path and the cache told. The result of the wrapped
  // close is kept and returned whatever the cache steps do.
  int close() override {
    // The size and time are the local file's own: the record must describe the bytes last
    // written (the time of the close itself can lie a second after that of the last write).
    const int64_t size = getSize();
    const int result = TestMinWrapLocalClientFile::close();
    if (ccma_ != nullptr) {
      // A negative size means that the size could not be had. The size and time are then left out
      // of the cache, while the object is still marked as created below.
      if (size >= 0) {
        struct stat written {};
        PosixTime time;
        // When this stat fails, the time stays as PosixTime's default and the size is recorded all
        // the same.
        if (::stat(local_.c_str(), &written) == 0)
          time = PosixTime{written.st_ctim.tv_sec, written.st_ctim.tv_nsec};
        ccma_->UpdateFile(size, time, 2);
      }
      // Stored, as a finished upload is: the new file shows in its directory's listing.
      cache_->SetNeedsCreateSynchronization(uri_, cache_->NewTransID(), false);
    }
    // Dropping the adaptor also makes a second close harmless to the cache: with ccma_ null the
    // whole recording block is skipped.
    ccma_.reset();
    return result;
  }

 private:
  CommonCacheMetadataHybrid* cache_;  // the back end's, which outlives its files
  std::string uri_;
  std::string local_;  // the local file's path
  std::shared_ptr<CommonCacheMetadataAdaptor::ClientFileCCMA> ccma_;
};

// Marks an operation as failed by the check and not by the local file system. Call it last before
// returning, as closing a file or printing a report in between may overwrite errno.
bool Failed() {
  errno = ENOTRECOVERABLE;
  return true;
}

// The record of an object found by a local stat, as a listing of its directory names it.
TransportPtr ObjectRecord(const std::string& uri, const PosixStat& st) {
  if (S_ISDIR(st.st_mode)) {
    std::string trimmed = uri;
    while (!trimmed.empty() && trimmed.back() == '/') {
      trimmed.pop_back();
    }
    return std::make_shared<CloudList::TransportRecord>('D', WithSlash(uri),
                                                        trimmed.substr(trimmed.rfind('/') + 1),
                                                        "", 0, 0);
  }
  // The record's time is in milliseconds but has whole seconds as its precision: a change time of
  // 12.9 s is recorded as 12000. The comparison in stat relies on no more than the seconds.
  return std::make_shared<CloudList::TransportRecord>(
      'F', uri, uri.substr(uri.rfind('/')), "", static_cast<uint64_t>(st.st_size),
      static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000);
}

}  // namespace

// Returns string literals, so callers may keep the pointer and hand it to a printf-style report
// without owning anything.
const char* CacheStateName(CacheState state) {
  switch (state) {
    case CacheState::UNCERTAIN:
      return "UNCERTAIN";
    case CacheState::DEFINITELY_MISSING:
      return "DEFINITELY_MISSING";
    case CacheState::FOUND_DIR:
      return "FOUND_DIR";
    case CacheState::FOUND_DIR_EMPTY:
      return "FOUND_DIR_EMPTY";
    case CacheState::FOUND_DIR_FULL:
      return "FOUND_DIR_FULL";
    case CacheState::FOUND_DIR_OUTOFDATE:
      return "FOUND_DIR_OUTOFDATE";
    case CacheState::FOUND_FILE:
      return "FOUND_FILE";
  }
  // Reached by a value outside the enumerators, for example one cast from an integer. Keeping it
  // outside the switch lets the compiler warn when a new enumerator has no case.
  return "<CacheState::unmapped>";
}

// Printing and failing are decided apart. Unset prints and returns false, "1" prints and returns
// true, "0" is silent and returns false, and "value" is silent and returns true. A variable that
// is set but empty also returns true silently, since its first character is the terminator and not
// '0'. Callers put this call last in an && chain, so that nothing is printed unless the belief is
// really contradicted.
bool ReportCacheMismatch(const char* format, ...) {
  const char* setting = getenv("TEST_FAIL_CACHE");
  const bool print = setting == nullptr || setting[0] == '1';
  if (print) {
    va_list args;
    va_start(args, format);
    VReport(format, args);
    va_end(args);
  }
  return setting != nullptr && setting[0] != '0';
}

// With "1" a difference is printed but does not fail the operation, whereas the same setting does
// fail it for ReportCacheMismatch. With "value" it fails the operation without a word.
bool ReportCacheDifference(const char* format, ...) {
  const char* setting = getenv("TEST_FAIL_CACHE");
  if (setting == nullptr || setting[0] == '1') {
    va_list args;
    va_start(args, format);
    VReport(format, args);
    va_end(args);
  }
  return setting != nullptr && strcmp(setting, "value") == 0;
}

CLOUDURI ParseTestUri(const std::string& uri) {
  CLOUDURI out;
  const size_t marker = uri.find("://?/");
  if (marker == std::string::npos) {
    const size_t sep = uri.find("://");
    // The compare cannot throw: "://" was found at sep, so sep + 3 is at most the length of the
    // text, and at the very end an empty piece is compared and differs from "?".
    out.bucket = sep != std::string::npos && uri.compare(sep + 3, 1, "?") == 0
                     ? std::string("?")
                     : DefaultBucketName;
    return out;
  }
  out.bucket = "?";
  const size_t start = marker + 5;
  const size_t last = uri.rfind('/');
  if (last >= start) {
    out.prefix = uri.substr(start, last + 1 - start);
  }
  out.name = uri.substr(std::max(last + 1, start));
  return out;
}

// ---- TestCloudClient ----

TestCloudClient::TestCloudClient(TestCacheWrapLocalClientFS* owner, LocalClientFS* local)
    : CloudClient(CLOUDURI{"", "?", "", "", "testCacheLocal"}, false),
      owner_(owner),
      local_(local) {}

int TestCloudClient::BucketComponentCount(const std::string& path) const {
  return owner_->BucketComponentCount(path.c_str());
}

TransportList TestCloudClient::ListStoredBuckets(const std::string&) const {
  return {std::make_shared<CloudList::TransportRecord>(
      'D', std::string(owner_->FsTypeName()) + "://?/", "", "?", 0, 0)};
}

void TestCloudClient::UpdateDeadDirMarkers(const std::vector<CLOUDURI>&,
                                           const std::vector<CLOUDURI>&) const {
  fprintf(stderr, "UpdateDeadDirMarkers not implemented\n");
  fflush(stderr);
}

// Stops at the first entry other than "." and "..", so a large directory costs no more checks than
// a small one once it has been read. The prefix "/" stands for the root and is dropped, or the
// path would start with two slashes; prefix "a/" and name "b" give "/a/b/".
int TestCloudClient::RequestDirectoryStatus(const CLOUDURI& location) const {
  std::string prefix = location.prefix == "/" ? std::string() : location.prefix;
  const std::string directory = WithSlash("/" + prefix + location.name);
  DirListing listing;
  // Any failure to list counts here, not just a missing directory: a plain file also gives 0, and
  // DirectoryExists then answers false.
  if (local_->readDir(directory.c_str(), listing, false) != 0) {
    return 0;
  }
  for (const auto& entry : listing) {
    if (!IsDot(entry->name)) {
      return 16;
    }
  }
  return 2;
}

// ---- TestCachedMetadata ----

TestCachedMetadata::TestCachedMetadata(TestCacheWrapLocalClientFS* owner, SharePersist* store)
    : CommonCacheMetadata(store), owner_(owner) {
  // The callback holds a bare this, so it must not be called once this object has begun to be
  // destroyed. The destructor sees to that by stopping the background work.
  uriOf = [this](const std::string& path, CLOUDURI* out) { return ParseUri(path, out); };
}

// The work must stop here and not in the base destructor: by that time manager_ is gone and
// virtual calls such as FetchListing no longer reach this class.
TestCachedMetadata::~TestCachedMetadata() { StopBackgroundWork(); }

// Accepts only text with "://" in it. On false, out is left untouched.
bool TestCachedMetadata::ParseUri(const std::string& path, CLOUDURI* out) {
  if (out == nullptr || path.find("://") == std::string::npos) {
    return false;
  }
  *out = ParseTestUri(path);
  // The cache names records by the location's text: give it the scheme and the root prefix.
  out->scheme = manager_.Provider();
  if (out->prefix.empty()) {
    out->prefix = "/";
  }
  return true;
}

// Failures are not reported through the result, which is 0 on every path. A caller tells a missing
// object from a present one by the records appended to out.
int TestCachedMetadata::FetchListing(const CloudClientPtr& client, const CLOUDURI& location,
                                     TransportList& out, int32_t /*mode*/) {
  // A null client, or one of another type, gives null here, and the listing then falls back to
  // this cache's own back end and its local file system.
  auto* test_client = dynamic_cast<TestCloudClient*>(client.get());
  TestCacheWrapLocalClientFS* owner = test_client != nullptr ? test_client->Owner() : owner_;
  LocalClientFS& local = test_client != nullptr ? *test_client->Local() : owner->Local();
  const std::string prefix = location.prefix == "/" ? std::string() : location.prefix;
  std::string p = "/" + prefix + location.name;
  std::string u = std::string(owner->FsTypeName()) + "://?" + p;
  DirListing listing;
  const bool listed = local.readDir(p.c_str(), listing, false) == 0;
  // The location may name a directory without its slash, so the listing is tried first and the
  // slash added once it succeeds. If it fails, a trailing slash still marks the location as a
  // directory, and it gets its own "D" record and no entries.
  if (listed || p.back() == '/') {
    p = WithSlash(p);
    u = WithSlash(u);
    out.push_back(std::make_shared<CloudList::TransportRecord>('D', u, ".", "", 0, 0));
    if (!listed) {
      return 0;
    }
    for (auto it = listing.rbegin(); it != listing.rend(); ++it) {
      const std::string& name = (*it)->name;
      if (IsDot(name)) {
        continue;
      }
      PosixStat st;
      // An entry can vanish between the listing and this call. It is then left out, and the rest
      // of the listing goes on.
      if (local.LinkStat((p + name).c_str(), st) != 0) {
        continue;
      }
      const uint64_t time_ms = static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000;
      // As the back end's own stat sees it: a symbolic link is an object of its own.
      if (!S_ISDIR(st.st_mode)) {
        out.push_back(std::make_shared<CloudList::TransportRecord>(
            'F', u + name, "", name, static_cast<uint64_t>(st.st_size), time_ms));
      } else {
        out.push_back(
            std::make_shared<CloudList::TransportRecord>('D', u + name + "/", name, "", 0, time_ms));
      }
    }
    return 0;
  }
  // Here the location has no trailing slash and could not be listed, so it is a single object or
  // nothing. LinkStat does not follow a symbolic link, so even a dangling one gives a record.
  PosixStat st;
  if (local.LinkStat(p.c_str(), st) == 0) {
    out.push_back(std::make_shared<CloudList::TransportRecord>(
        'F', u, u, "", static_cast<uint64_t>(st.st_size),
        static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000));
  }
  return 0;
}

// Everything is delivered in one call by FetchListing: the incoming continuation is ignored and
// the empty one is returned. The error pointer may be null.
std::string TestCachedMetadata::FetchObject(const CloudClientPtr& client, const CLOUDURI& location,
                                            TransportList& out, const std::string&, int32_t mode,
                                            int* error) {
  const int result = FetchListing(client, location, out, mode);
  if (error != nullptr) {
    *error = result;
  }
  return std::string();
}

// ---- TestCacheWrapLocalClientFS ----

TestCacheWrapLocalClientFS::~TestCacheWrapLocalClientFS() { delete cache_.exchange(nullptr); }

// Creates the cache on first use without a lock. Several threads may each build one, but the
// exchange publishes a single winner, and every caller gets that one. The reference stays valid
// until the back end is destroyed.
TestCachedMetadata& TestCacheWrapLocalClientFS::GetTestCachedMetadata() {
  TestCachedMetadata* current = cache_.load();
  if (current != nullptr) {
    return *current;
  }
  auto made = std::make_unique<TestCachedMetadata>(this, store_);
  TestCachedMetadata* expected = nullptr;
  // The strong form is needed: a weak exchange may fail spuriously and leave expected null, which
  // would then be dereferenced below. On a real failure expected holds the winner's pointer, and
  // the loser's object is deleted when made goes out of scope.
  if (cache_.compare_exchange_strong(expected, made.get())) {
    return *made.release();
  }
  return *expected;
}

// The client holds plain pointers to this back end and its local file system, so whoever keeps the
// shared pointer must let go of it before the back end is destroyed.
std::shared_ptr<TestCloudClient> TestCacheWrapLocalClientFS::NewClient() {
  return std::make_shared<TestCloudClient>(this, &local_);
}

// Reads the belief without a client. With examine_contents false a directory is reported as
// FOUND_DIR; with true it is one of the EMPTY, FULL or OUTOFDATE states and never plain FOUND_DIR.
// The callers' comparisons depend on which form they asked for.
CacheState TestCacheWrapLocalClientFS::LookupCacheState(const std::string& uri,
                                                        bool examine_contents) {
  TestCachedMetadata& cache = GetTestCachedMetadata();
  const StatInfoResult found = cache.GetStatInfo(uri, nullptr, StatFlag::kNoListing);
  if (found.record == nullptr) {
    // Status 11 is taken to mean that the cache knows nothing, which can contradict no outcome.
    // Any other status without a record counts as knowledge that the object is absent.
    return found.status == 11 ? CacheState::UNCERTAIN : CacheState::DEFINITELY_MISSING;
  }
  if (found.record->kind() != 'D') {
    return CacheState::FOUND_FILE;
  }
  if (!examine_contents) {
    return CacheState::FOUND_DIR;
  }
  // What the store holds alone: a lookup never lists.
  const CachedListing listing = cache.GetCachedListing(WithSlash(uri), nullptr, 0x20);
  // The directory itself is known but its contents are not, so neither "empty" nor "full" may be
  // claimed. rmdir accepts this state both for a success and for ENOTEMPTY.
  if (listing.record == nullptr) {
    return CacheState::FOUND_DIR_OUTOFDATE;
  }
  return listing.entries.empty() ? CacheState::FOUND_DIR_EMPTY : CacheState::FOUND_DIR_FULL;
}

int TestCacheWrapLocalClientFS::remoteRm(const char* path) {
  std::string local;
  if (!MapChecked(path, local)) {
    return -1;
  }
  const std::string uri = ToCloudUri(path);
  // The belief is taken before the local operation, so that it is a prediction which the outcome
  // can then confirm or contradict.
  const CacheState state = LookupCacheState(uri, false);
  const int rc = local_.rm(local.c_str());
  // Saved at once, because the cache calls, getenv and the printing that follow may all change
  // errno.
  const int err = errno;
  TestCachedMetadata& cache = GetTestCachedMetadata();
  if (rc == 0) {
    // A removal fits a known file or no knowledge at all. If the check fails the call, the local
    // removal is not undone and the cache update below is not reached.
    if (state != CacheState::UNCERTAIN && state != CacheState::FOUND_FILE &&
        ReportCacheMismatch("rm '%s' successful, but cache state did not expect that - state %s\n",
                            uri.c_str(), CacheStateName(state))) {
      Failed();
      return -1;
    }
    cache.DeleteObject(cache.NewTransID(), uri, 3, 4, 1);
    return 0;
  }
  if (state != CacheState::UNCERTAIN) {
    if ((err == ENOENT || err == ENOTDIR) && state != CacheState::DEFINITELY_MISSING &&
        ReportCacheMismatch("rm '%s' failed ENOENT, but cache state did not expect that - state %s\n",
                            uri.c_str(), CacheStateName(state))) {
      Failed();
      return -1;
    }
    if (err == EISDIR && state != CacheState::FOUND_DIR &&
        ReportCacheMismatch("rm '%s' failed EISDIR, but cache state did not expect that - state %s\n",
                            uri.c_str(), CacheStateName(state))) {
      Failed();
      return -1;
    }
  }
  // After a failure the cached record is expired even where it agreed, so that later operations do
  // not go on relying on it.
  cache.MakeExpired(cache.NewTransID(), uri, 1);
  errno = EINVAL;
  return -1;
}

// Shared by remoteOpen and openExclusive. A successful open for reading returns a wrapper that
// leaves the cache alone; one for writing puts a placeholder in the cache, which the wrapper's
// close later completes with the real size and time.
std::unique_ptr<ClientFile> TestCacheWrapLocalClientFS::CheckedOpen(const char* path, int flags,
                                                                    uint32_t mode, bool exclusive) {
  std::string local;
  if (!MapChecked(path, local)) {
    return nullptr;
  }
  const std::string uri = ToCloudUri(path);
  const CacheState state = LookupCacheState(uri, false);
  std::unique_ptr<ClientFile> file = exclusive ? local_.openExclusive(local.c_str(), flags, mode)
                                               : local_.open(local.c_str(), flags, mode);
  const int err = errno;
  const char* name = CacheStateName(state);
  if (file != nullptr) {
    const bool writes = OpenWrites(flags);
    // A directory opened for reading exists as the cache says when it knows a directory.
    PosixStat opened;
    // Open succeeds on a directory for reading only, so the extra stat is made just for that case.
    // Without it, a correctly cached directory would be reported as a mismatch against FOUND_FILE.
    const bool directory = !writes && local_.stat(local.c_str(), opened, false, nullptr) == 0 &&
                           S_ISDIR(opened.st_mode);
    const CacheState agrees = directory ? CacheState::FOUND_DIR : CacheState::FOUND_FILE;
    // An open for writing with O_CREAT succeeds whether or not the file existed, so it proves
    // nothing about the belief. Any other success shows that the object was there: O_RDONLY with
    // DEFINITELY_MISSING is a contradiction.
    if (!(writes && (flags & O_CREAT) != 0) && state != CacheState::UNCERTAIN &&
        state != agrees &&
        ReportCacheMismatch("open '%s' successful for O_RDONLY/~O_CREAT, when file should already "
                            "exist, but cache state did not expect that - state %s\n",
                            uri.c_str(), name)) {
      // The file is closed before Failed, as closing may set errno and would hide ENOTRECOVERABLE.
      file->close();
      Failed();
      return nullptr;
    }
    if ((flags & O_EXCL) != 0 && state != CacheState::UNCERTAIN &&
        state != CacheState::DEFINITELY_MISSING &&
        ReportCacheMismatch("open '%s' successful for O_EXCL, when file should not exist, but "
                            "cache state did not expect that - state %s\n",
                            uri.c_str(), name)) {
      file->close();
      Failed();
      return nullptr;
    }
    if (!writes) {
      return std::make_unique<TestMinWrapLocalClientFile>(std::move(file), flags);
    }
    TestCachedMetadata& cache = GetTestCachedMetadata();
    // The old contents are kept in the cache's view only if the cache knew a file and O_TRUNC is
    // absent. With O_WRONLY alone, FOUND_FILE gives false and DEFINITELY_MISSING gives true. The
    // size recorded at close is the local file's in either case.
    const bool truncates = (flags & O_TRUNC) != 0 || state != CacheState::FOUND_FILE;
    cache.AddFilePlaceHolderEntry(cache.NewTransID(), uri, truncates, 0);
    return std::make_unique<TestCacheWrapLocalClientFile>(std::move(file), flags, cache, uri,
                                                          local);
  }
  if (state != CacheState::UNCERTAIN) {
    bool fail = false;
    if ((err == ENOENT || err == ENOTDIR) && state != CacheState::DEFINITELY_MISSING) {
      fail = ReportCacheMismatch(
          "open '%s' failed ENOENT, but cache state did not expect that - state %s\n", uri.c_str(),
          name);
    } else if (err == EEXIST && state != CacheState::FOUND_FILE) {
      fail = ReportCacheMismatch(
          "open '%s' failed EEXIST, but cache state did not expect that - state %s\n", uri.c_str(),
          name);
    } else if (err == EISDIR && state != CacheState::FOUND_DIR) {
      fail = ReportCacheMismatch(
          "open '%s' failed EISDIR, but cache state did not expect that - state %s\n", uri.c_str(),
          name);
    }
    if (fail) {
      Failed();
      return nullptr;
    }
  }
  // When no check failed the operation, the caller sees the local error, restored here since a
  // printed report may have changed it.
  errno = err;
  return nullptr;
}

std::unique_ptr<ClientFile> TestCacheWrapLocalClientFS::remoteOpen(const char* path, int flags,
                                                                   uint32_t mode, int) {
  return CheckedOpen(path, flags, mode, false);
}

std::unique_ptr<ClientFile> TestCacheWrapLocalClientFS::openExclusive(const char* path, int flags,
                                                                      uint32_t mode) {
  return CheckedOpen(path, flags, mode, true);
}

int TestCacheWrapLocalClientFS::mkdir(const char* path, uint32_t mode) {
  std::string local;
  if (!MapChecked(path, local)) {
    return -1;
  }
  const std::string uri = ToCloudUri(path);
  const CacheState state = LookupCacheState(uri, false);
  const int rc = local_.mkdir(local.c_str(), mode);
  const int err = errno;
  const char* name = CacheStateName(state);
  if (rc == 0) {
    // mkdir never succeeds on an existing name, so every FOUND state contradicts a success, a
    // known file as well as a known directory.
    if (state != CacheState::UNCERTAIN && state != CacheState::DEFINITELY_MISSING &&
        ReportCacheMismatch("mkdir '%s' succeeded, but cache state did not expect that - state %s\n",
                            uri.c_str(), name)) {
      Failed();
      return -1;
    }
    TestCachedMetadata& cache = GetTestCachedMetadata();
    // The record must be inserted before its create-requested flag is cleared: the next call works
    // on the entry that this one makes.
    cache.InsertNewDirectory(uri);
    // Made at once, as a written directory marker is: it shows in its parent's listing.
    cache.RecursiveClearCreateRequestedFlag(cache.NewTransID(), WithSlash(uri));
    return 0;
  }
  if (state != CacheState::UNCERTAIN) {
    bool fail = false;
    // mkdir gives EEXIST for a file in the way just as for a directory, so both beliefs agree with
    // it.
    if (err == EEXIST && state != CacheState::FOUND_DIR && state != CacheState::FOUND_FILE) {
      fail = ReportCacheMismatch(
          "mkdir '%s' failed EEXIST, but cache state did not expect that - state %s\n", uri.c_str(),
          name);
    } else if ((err == ENOENT || err == ENOTDIR) && state != CacheState::DEFINITELY_MISSING) {
      fail = ReportCacheMismatch(
          "mkdir '%s' failed ENOENT, but cache state did not expect that - state %s\n", uri.c_str(),
          name);
    }
    if (fail) {
      Failed();
      return -1;
    }
  }
  errno = err;
  return -1;
}

int TestCacheWrapLocalClientFS::rmdir(const char* path) {
  std::string local;
  if (!MapChecked(path, local)) {
    return -1;
  }
  const std::string uri = ToCloudUri(path);
  // The contents are examined here because the outcome of rmdir depends on whether the directory
  // is empty, which plain FOUND_DIR would not tell.
  const CacheState state = LookupCacheState(uri, true);
  const int rc = local_.rmdir(local.c_str());
  const int err = errno;
  const char* name = CacheStateName(state);
  TestCachedMetadata& cache = GetTestCachedMetadata();
  if (rc == 0) {
    // Success proves that the directory was there and empty. A listing with entries contradicts
    // that, while an absent or unusable listing does not.
    if (state != CacheState::UNCERTAIN && state != CacheState::FOUND_DIR_EMPTY &&
        state != CacheState::FOUND_DIR_OUTOFDATE &&
        ReportCacheMismatch("rmdir '%s' succeeded, but cache state did not expect that - state %s\n",
                            uri.c_str(), name)) {
      Failed();
      return -1;
    }
    // A directory's record is deleted under its name with the trailing slash, whereas remoteRm
    // uses the bare URI for a file.
    cache.DeleteObject(cache.NewTransID(), WithSlash(uri), 0, 4, 1);
    return 0;
  }
  if (state != CacheState::UNCERTAIN) {
    bool fail = false;
    if (err == ENOTEMPTY && state != CacheState::FOUND_DIR_FULL &&
        state != CacheState::FOUND_DIR_OUTOFDATE) {
      fail = ReportCacheMismatch(
          "rmdir '%s' failed ENOTEMPTY, but cache state did not expect that - state %s\n",
          uri.c_str(), name);
    } else if (err == ENOTDIR && state != CacheState::FOUND_FILE) {
      fail = ReportCacheMismatch(
          "rmdir '%s' failed ENOTDIR, but cache state did not expect that - state %s\n",
          uri.c_str(), name);
    } else if (err == ENOENT && state != CacheState::DEFINITELY_MISSING) {
      fail = ReportCacheMismatch(
          "rmdir '%s' failed ENOENT, but cache state did not expect that - state %s\n",
          uri.c_str(), name);
    }
    if (fail) {
      Failed();
      return -1;
    }
  }
  cache.MakeExpired(cache.NewTransID(), uri, 1);
  errno = err;
  return -1;
}

int TestCacheWrapLocalClientFS::rename(const char* old_path, const char* new_path, bool) {
  using S = CacheState;
  const std::string from = ToCloudUri(old_path);
  const std::string to = ToCloudUri(new_path);
  // The source is looked up without its contents and the target with them, since a target
  // directory can be replaced only when it is empty. So s is never one of the detailed directory
  // states, and t is never plain FOUND_DIR.
  const S s = LookupCacheState(from, false);
  const S t = LookupCacheState(to, true);
  const int rc = local_.rename(ToLocalPath(Text(old_path)).c_str(),
                               ToLocalPath(Text(new_path)).c_str(), false);
  const int err = errno;
  auto unset = [](S v) { return v == S::UNCERTAIN || v == S::DEFINITELY_MISSING; };
  // Stays null when the outcome agrees with the belief. The branches below only choose a text; the
  // report and the failure are handled in one place after them.
  const char* message = nullptr;
  if (rc == 0) {
    const bool expected =
        (s == S::UNCERTAIN && t == S::FOUND_DIR_FULL) ||
        (s == S::FOUND_FILE && (unset(t) || t == S::FOUND_FILE)) ||
        (s == S::FOUND_DIR && t != S::FOUND_FILE && t != S::FOUND_DIR_FULL);
    if (!expected) {
      message = "rename '%s' '%s' succeeded, but cache state did not expect that - state %s %s\n";
    }
  } else if (err == ENOENT) {
    // ENOENT can come from a missing source or from a missing directory on the way to the target,
    // so it is a contradiction only if both names are believed to exist.
    if (!unset(s) && !unset(t)) {
      message = "rename '%s' '%s' failed ENOENT , but cache state did not expect that - state %s %s\n";
    }
  } else if (err == EEXIST || err == ENOTEMPTY) {
    const bool expected = t == S::UNCERTAIN || t == S::FOUND_DIR_FULL ||
                          t == S::FOUND_DIR_OUTOFDATE || s == S::UNCERTAIN || s == S::FOUND_DIR;
    if (!expected) {
      message =
          "rename '%s' '%s' failed (target) ENOTEMPTY, but cache state did not expect that - state "
          "%s %s\n";
    }
  } else if (err == ENOTDIR) {
    if (s == S::FOUND_FILE && !unset(t)) {
      message =
          "rename '%s' '%s' failed (path) ENOTDIR, but cache state did not expect that - state %s "
          "%s\n";
    } else if (s == S::FOUND_DIR && t != S::UNCERTAIN && t != S::FOUND_FILE) {
      message =
          "rename '%s' '%s' failed (target) ENOTDIR, but cache state did not expect that - state "
          "%s %s\n";
    }
  } else if (err == EISDIR) {
    if (!(s == S::FOUND_FILE && t != S::DEFINITELY_MISSING && t != S::FOUND_FILE)) {
      message =
          "rename '%s' '%s' failed (target) EISDIR , but cache state did not expect that - state "
          "%s %s\n";
    }
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // Every message must take exactly four strings, in the order source, target, source state,
  // target state. With the format in a variable the compiler cannot check this, which is why its
  // warning is turned off around the call.
  if (message != nullptr &&
      ReportCacheMismatch(message, from.c_str(), to.c_str(), CacheStateName(s), CacheStateName(t))) {
    Failed();
    return -1;
  }
#pragma GCC diagnostic pop
  if (rc != 0) {
    errno = err;
    return -1;
  }
  RecordRenamed(from, to, ToLocalPath(Text(new_path)));
  return 0;
}

// Runs after the local rename has succeeded and takes the object's type from its new place, since
// the old name can no longer be examined.
void TestCacheWrapLocalClientFS::RecordRenamed(const std::string& from, const std::string& to,
                                               const std::string& local_to) {
  // As a cloud back end records a move: the old name is gone, the new one is what the
  // directory now holds (a moved directory's contents are listed again when asked for).
  TestCachedMetadata& cache = GetTestCachedMetadata();
  PosixStat st;
  // LinkStat looks at the moved object itself, so a renamed symbolic link is recorded as a link
  // and not as what it points to. If the object is already gone again, nothing can be said of the
  // new name and its record is expired.
  if (local_.LinkStat(local_to.c_str(), st) != 0) {
    cache.MakeExpired(cache.NewTransID(), to, 1);
    return;
  }
  const bool is_dir = S_ISDIR(st.st_mode);
  cache.DeleteObject(cache.NewTransID(), is_dir ? WithSlash(from) : from, is_dir ? 0 : 3, 4, 1);
  // Whatever the move replaced must leave the cache before the new record goes in; deleting it
  // after AddFileEntry would remove the record just added.
  cache.DeleteObject(cache.NewTransID(), is_dir ? WithSlash(to) : to, is_dir ? 0 : 3, 4, 1);
  cache.AddFileEntry(cache.NewTransID(), ObjectRecord(to, st), nullptr, 1);
}

// Compares in stages: whether the object exists, then its kind, then size and time. A mismatch
// that does not fail the call ends the comparison at that stage, because the later ones would have
// nothing meaningful to compare. The caller's st holds the local file system's answer.
int TestCacheWrapLocalClientFS::stat(const char* path, PosixStat& st, bool hint, bool* posix_mode) {
  if (posix_mode != nullptr) {
    *posix_mode = false;
  }
  const std::string text = Text(path);
  const std::string local = ToLocalPath(text);
  // The root is answered without asking the cache: an empty path, or one whose local form is no
  // longer than "/", names no object below the bucket.
  if (text.empty() || local.size() < 2) {
    RootAnswer(text, local, st);
    return 0;
  }
  const std::string uri = ToCloudUri(path);
  TestCachedMetadata& cache = GetTestCachedMetadata();
  const StatInfoResult found = cache.GetStatInfo(uri, NewClient(), StatFlag::kNoListing);
  const int rc = TestMinWrapLocalClientFS::stat(path, st, hint, nullptr);
  if (rc != 0) {
    const int err = errno;
    if (found.record != nullptr &&
        ReportCacheMismatch("stat '%s' failed, but cache did find record.\n", uri.c_str())) {
      Failed();
      return -1;
    }
    errno = err;
    return -1;
  }
  const bool is_dir = S_ISDIR(st.st_mode);
  if (found.record == nullptr) {
    // The cache had no opinion, so there is nothing to check. The local answer is stored instead,
    // which gives later operations a belief to be checked against.
    if (found.status == 11) {
      cache.AddFileEntry(cache.NewTransID(), ObjectRecord(uri, st), nullptr, 1);
      return 0;
    }
    if (ReportCacheMismatch("stat '%s' succeeded, but cache failed to find record.\n",
                            uri.c_str())) {
      Failed();
      return -1;
    }
    return 0;
  }
  const char kind = found.record->kind();
  // Only directory against non-directory is compared. The mode is printed in octal with its type
  // bits, so a regular file with permissions 644 shows as 100644.
  if ((kind == 'D') != is_dir) {
    if (ReportCacheMismatch("stat '%s' succeeded, but cache type differs %03o vs %c.\n",
                            uri.c_str(), static_cast<unsigned>(st.st_mode), kind)) {
      Failed();
      return -1;
    }
    return 0;
  }
  // Directories are left out because their records carry no real size or time: ObjectRecord stores
  // 0 for both.
  if (kind != 'D') {
    const auto size = static_cast<long long>(st.st_size);
    const auto cached = static_cast<long long>(found.record->size());
    if (size != cached &&
        ReportCacheDifference("stat '%s' succeeded, but cached file size differs %lli vs %lli \n",
                              uri.c_str(), size, cached)) {
      Failed();
      return -1;
    }
    const CloudList::TransportStat* block = found.record->StatInfo();
    // Only whole seconds are compared, as records built from local objects keep no fraction: a
    // local time of 12.9 s agrees with a cached 12. A record without a stat block is not compared
    // at all.
    if (block != nullptr && block->ctime.sec != st.st_ctim.tv_sec &&
        ReportCacheDifference("stat '%s' succeeded, but cached file time differs %lli vs %lli \n",
                              uri.c_str(), static_cast<long long>(st.st_ctim.tv_sec),
                              static_cast<long long>(block->ctime.sec))) {
      Failed();
      return -1;
    }
  }
  return 0;
}

int TestCacheWrapLocalClientFS::readDir(const char* path, DirListing& listing, bool) {
  std::string local;
  if (!MapChecked(path, local)) {
    return -1;
  }
  const std::string text = Text(path);
  // The root holds no local files here but the one bucket "?", given as a single made-up entry
  // with fixed numbers.
  if (text.empty() || text == "/") {
    auto entry = std::make_unique<NFSEntry>();
    entry->fileid = 5678;
    entry->name = "?";
    entry->cookie = 1234;
    listing.push_back(std::move(entry));
    return 0;
  }
  // The entries come from the cache and not directly from the local directory, so a stale listing
  // shows up to the caller as it would on a cloud back end. A count of 0 is an empty directory and
  // a success; only a negative one is an error.
  const int64_t count =
      GetTestCachedMetadata().ListDirectory(WithSlash(ToCloudUri(path)), &listing, NewClient(), false);
  return count < 0 ? -1 : 0;
}

std::string TestCacheWrapLocalClientFS::readlink(const char* path, bool& hard_link) {
  std::string local;
  if (!MapChecked(path, local)) {
    return std::string();
  }
  // The link's target is read from the local file system alone; no belief is looked up or changed.
  return local_.readlink(local.c_str(), hard_link);
}

bool TestCacheWrapLocalClientFS::symlink(const char* target, const char* link_path) {
  std::string local;
  if (!MapChecked(link_path, local)) {
    return false;
  }
  // Only the link's own path is mapped; the target text is passed on as it was given.
  if (!TestMinWrapLocalClientFS::symlink(target, link_path)) {
    return false;
  }
  // As a cloud back end stores the link's object: its directory lists it from now on.
  PosixStat st;
  // LinkStat describes the link itself, so one whose target does not exist is recorded too. If it
  // fails, the link still counts as made and only the cache entry is left out.
  if (local_.LinkStat(local.c_str(), st) == 0) {
    TestCachedMetadata& cache = GetTestCachedMetadata();
    cache.AddFileEntry(cache.NewTransID(), ObjectRecord(ToCloudUri(link_path), st), nullptr, 1);
  }
  return true;
}

bool TestCacheWrapLocalClientFS::setXattr(const char* path, const char* name, const void* value,
                                          uint64_t size, int) {
  std::string local;
  if (!MapChecked(path, local)) {
    return false;
  }
  if (path == nullptr || name == nullptr || name[0] == '\0') {
    errno = EINVAL;
    return false;
  }
  if (strcmp(name, "qb.dircacheReset") != 0 && strcmp(name, "user.qb.dircacheReset") != 0) {
    errno = ENOTSUP;
    return false;
  }
  // Waiting comes before clearing: an upload that finished afterwards could put records back into
  // the part of the cache just cleared.
  WriteCache::Instance()->WaitForUploads();
  TestCachedMetadata& cache = GetTestCachedMetadata();
  const int depth = path[0] == '&' ? 2 : 1;
  // The command's own result decides: zero or more is a success, and a negative value makes this
  // return false.
  return cache.ClearCacheCommand(static_cast<const char*>(value), static_cast<size_t>(size),
                                 ToCloudUri(path), depth, cache.mountUid) >= 0;
}

// Each call of the factory makes a back end of its own with a null store, so all of them keep
// their records in the process-wide store.
void RegisterTestCacheClientFS() {
  RegisterCloudBackEndFactory("testCacheLocal",
                              [] { return std::make_unique<TestCacheWrapLocalClientFS>(); });
}

}  // namespace tovi
