// Pinning on the cloud back ends: the control attribute "user.qb.isPinned" read and set on a
// file or a directory, the disk cache's view of this file system (its version tags and
// "<scheme>://" locations), the pins resumed at start and dropped at the end, and the read of a
// pinned file whose version check got no answer, served from its disk cache alone.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "tovifs/cloud/CloudClientFS.h"
#include "tovifs/cloud/CloudFSSupport.h"
#include "tovifs/diskcache/DiskCache.h"
#include "tovifs/diskcache/DiskCacheInstanceManager.h"
#include "tovifs/files/CloudReadFile.h"
#include "tovifs/files/RemoteFile.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

using Clock = std::chrono::steady_clock;

// Strips the whole run of slashes: "a/b//" becomes "a/b", and a text of slashes alone becomes
// empty. Pin locations are compared as text, so "dir" and "dir/" have to end up as one spelling.
std::string WithoutTrailingSlash(std::string text) {
  while (!text.empty() && text.back() == '/')
    text.pop_back();
  return text;
}

std::string Lower(std::string text) {
  // The cast to unsigned char matters: std::tolower has undefined behaviour for a negative char,
  // which a byte above 0x7F can be.
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The state a pin word names (compared as text, after lower-casing); kDcInvalid for any other.
uint32_t PinStateOfWord(const std::string& word) {
  const std::string lower = Lower(word);
  // The words come from DiskCacheCachedStateName, the function that also words the answers, so
  // parsing and printing stay in step. A state missing from this list cannot be named by a caller.
  // Being listed does not make a state settable: SetPinWord narrows the choice further.
  for (uint32_t state :
       {kDcNotCached, kDcHot, kDcUnpinned, kDcInProgress, kDcPinned, kDcParentPinned, kDcReset}) {
    if (lower == DiskCacheCachedStateName(state))
      return state;
  }
  return kDcInvalid;
}

// The value a pin-state query answers.
const char* PinStateAnswer(uint32_t state) {
  // Three states share the answer "unpinned": not cached, hot and explicitly unpinned all mean
  // that no pin holds the data. The others answer with their own names, so a caller can tell a pin
  // in progress from a finished one.
  switch (state) {
    case kDcNotCached:
    case kDcHot:
    case kDcUnpinned:
      return "unpinned";
    case kDcInProgress:
    case kDcPinned:
    case kDcParentPinned:
    case kDcReset:
      return DiskCacheCachedStateName(state);
    default:
      return "invalid";
  }
}

// Uses the steady clock, so a change of the wall clock during a pin cannot give a negative or
// inflated time.
double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Copies a text answer when the buffer has room for it and one more byte. `operation` is the
// signature text the trace names the call by.
bool AnswerText(const std::string& operation, const char* path, const std::string& text,
                void* buffer, uint64_t& size) {
  // The comparison is strict: "unpinned" has 8 bytes, so a size of 8 fails and 9 succeeds. On
  // success size becomes 8 and no terminator is written, so the caller must go by the size. On
  // failure size keeps its incoming value.
  if (buffer != nullptr && size > text.size()) {
    std::memcpy(buffer, text.data(), text.size());
    size = text.size();
    return true;
  }
  LogPrintf(kLogTrace, "%s: path: %s - failed buf size check (buf: %p, size: %llu)",
            operation.c_str(), path, buffer, static_cast<unsigned long long>(size));
  errno = ERANGE;
  return false;
}

// The signature text the pin-state trace names the attribute read by.
std::string GetXattrSignature(const std::string& fs_class) {
  return "virtual bool " + fs_class + "::getXattr(const char *, const char *, void *, size_t *)";
}

// Reads a pinned version from its disk-cache data alone: a byte the cache does not hold fails
// the read (EIO) instead of being asked of the service, whose answer could be of another version.
class DiskCacheStreamer : public ObjectStreamer {
 public:
  // Shares ownership of the cache, so the instance outlives the function that looked it up for as
  // long as a streamer reads from it.
  DiskCacheStreamer(std::shared_ptr<DiskCache> cache, uint64_t size)
      : cache_(std::move(cache)), size_(size) {}
  int64_t ReadAt(char* buffer, size_t size, uint64_t offset, bool) override {
    // A read at or past the end is an ordinary end of file and returns 0, not an error. The test
    // also keeps the subtraction below from wrapping round.
    if (offset >= size_ || size == 0)
      return 0;
    // Cuts the request at the end of the object: with size_ 10, offset 8 and size 4, want is 2.
    // The cache is then asked just for bytes that the object has, so a short count below can be
    // treated as missing data.
    const uint64_t want = std::min<uint64_t>(size, size_ - offset);
    const int64_t got = cache_->Read(buffer, offset, want);
    // A partial result is refused as a whole. Handing back fewer bytes would look like a normal
    // short read and hide the gap in the cached copy.
    if (got != static_cast<int64_t>(want)) {
      LogPrintf(kLogWarning, "%s: the disk cache no longer holds bytes at %llu",
                cache_->Location().c_str(), static_cast<unsigned long long>(offset));
      errno = EIO;
      return -1;
    }
    return got;
  }

 private:
  std::shared_ptr<DiskCache> cache_;
  const uint64_t size_;
};

}  // namespace

namespace {
// The attribute the pin state is read and set through.
constexpr char kPinStateName[] = "user.qb.isPinned";
}  // namespace

// Builds the class name used in the trace texts from the scheme: "gs" gives "GSClientFS".
std::string CloudClientFS::FsClassName() const {
  std::string name(FsTypeName());
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name + "ClientFS";
}

std::string CloudClientFS::PinLocation(const std::string& path) const {
  const std::string scheme = std::string(FsTypeName()) + "://";
  // A cloud text ("gs://bucket/key") is already one.
  if (path.compare(0, scheme.size(), scheme) == 0)
    return WithoutTrailingSlash(path);
  return scheme + WithoutTrailingSlash(path);
}

// Looks up the version tag that a file's cache instance is keyed by. An empty result covers both a
// path that resolves to no client and an entry without a record; SetPinState takes it as a failure
// for a file.
std::string CloudClientFS::PinEtag(const std::string& path) {
  const CloudEntry t = ResolveEntry(path.c_str());
  if (t.client == nullptr)
    return std::string();
  StatInfoResult r = SharedCache().GetStatInfo(t.cloud, t.slot, 0);
  return r.record != nullptr ? r.record->etag() : std::string();
}

// Asks about one version of a file: the tag is part of the lookup, so a pin on another version
// does not count. An empty tag names no version and gives false.
bool CloudClientFS::PinnedInDiskCache(const std::string& path, const std::string& etag) {
  DiskCacheInstanceManager* manager = GetDiskCacheInstanceManager();
  if (manager == nullptr || manager->Directory().empty() || etag.empty())
    return false;
  const uint32_t state = manager->GetCachedState(PinLocation(path), etag, false);
  // A pin still in progress is not accepted, since its data may not be complete yet.
  return state == kDcPinned || state == kDcParentPinned;
}

// Opens a file that reads from the disk cache alone, for the given tag and size. The caller
// supplies both, because the service did not answer. Without a cache instance the result is null
// with errno EIO.
std::unique_ptr<ClientFile> CloudClientFS::OpenPinnedCopy(const std::string& path,
                                                          const CloudEntry& t, int flags,
                                                          const std::string& etag, uint64_t size) {
  DiskCacheInstanceManager* manager = GetDiskCacheInstanceManager();
  std::shared_ptr<DiskCache> cache =
      manager != nullptr ? manager->GetInstance(PinLocation(path), etag, false) : nullptr;
  if (cache == nullptr) {
    errno = EIO;
    return nullptr;
  }
  LogPrintf(kLogDebug, "%s: no answer to the version check; reading the pinned copy",
            t.cloud.c_str());
  RemoteObjectInfo info = MakeRemoteObjectInfo(t.location, size, 0, t.cloud);
  info.etag = etag;
  // The stream factory ignores the object info it is handed and captures the cache and size
  // instead. Each streamer it makes shares the same instance, and the captured pointer keeps that
  // instance alive while the file is open.
  auto file = std::make_unique<CloudReadFile>(
      t.cloud, flags, std::move(info),
      [cache, size](const RemoteObjectInfo&) -> std::unique_ptr<ObjectStreamer> {
        return std::make_unique<DiskCacheStreamer>(cache, size);
      });
  const std::string type(FsTypeName());
  // Any type other than "gs" and "az" is taken as S3, so a new back end needs its own case here.
  const int32_t cloud = type == "gs"   ? RemoteFile::kCloudGS
                        : type == "az" ? RemoteFile::kCloudAZ
                                       : RemoteFile::kCloudS3;
  return std::make_unique<RemoteFile>(t.cloud, size, flags, this, cloud, 0, std::move(file));
}

// Tells whether the entry or its immediate parent is a pinned folder. Folders are looked up with
// an empty tag and the directory flag, the same key SetPinState uses when it pins one.
bool CloudClientFS::InPinnedFolder(const std::string& cloud) {
  DiskCacheInstanceManager* manager = GetDiskCacheInstanceManager();
  if (manager == nullptr || manager->Directory().empty())
    return false;
  const std::string scheme = std::string(FsTypeName()) + "://";
  std::string location = PinLocation(cloud);
  // The entry itself as a folder, then the folder it lies in.
  for (int level = 0; level < 2; ++level) {
    const uint32_t state = manager->GetCachedState(location, std::string(), true);
    if (state == kDcPinned || state == kDcParentPinned)
      return true;
    const size_t slash = location.rfind('/');
    if (slash == std::string::npos || slash <= scheme.size())
      return false;
    location.resize(slash);
  }
  return false;
}

// Answers the attribute read. size is the buffer's capacity on entry and the answer's length on
// success. The entry's kind is settled first, because files are looked up by version tag and
// directories with an empty one.
bool CloudClientFS::GetPinState(const char* path, void* buffer, uint64_t& size) {
  const CloudEntry t = ResolveEntry(path);
  const std::string& cloud = t.cloud;
  bool directory = cloud.empty() || cloud.back() == '/' || NamesBucketOnly(t.location);
  std::string etag;
  if (!directory) {
    StatInfoResult r = SharedCache().SmartGetStatInfo(cloud, true, t.slot, 0);
    // An entry with no record is treated as a directory, so its lookup goes by location with an
    // empty tag instead of failing here.
    if (r.record == nullptr || r.record->kind() == 'D') {
      directory = true;
    } else {
      etag = r.record->etag();
    }
  }
  const std::string fs = FsClassName();
  const std::string operation = GetXattrSignature(fs);
  // A null buffer with size 0 asks how much room is needed. It is answered before the disk cache
  // is consulted, so it succeeds even when the cache is disabled.
  if (buffer == nullptr && size == 0) {
    size = 16;  // room for the longest answer
    LogPrintf(kLogTrace, "%s: path: %s - size of 0, setting expected size (buf: %p, size: %llu)",
              operation.c_str(), path, buffer, static_cast<unsigned long long>(size));
    return true;
  }
  DiskCacheInstanceManager* manager = GetDiskCacheInstanceManager();
  // With the disk cache disabled the read still succeeds and answers "invalid". SetPinState treats
  // the same condition as an error, ENOTSUP.
  if (manager == nullptr || manager->Directory().empty()) {
    LogPrintf(kLogDebug,
              "[Pinning] Disk cache is disabled. %s::getXattr for path %s returned %s OK with "
              "value '%s'",
              fs.c_str(), path, kPinStateName, "invalid");
    return AnswerText(operation, path, "invalid", buffer, size);
  }
  LogPrintf(kLogTrace, "[Pinning] %s::getXattr for path %s: querying cached state ", fs.c_str(),
            path);
  const uint32_t state = manager->GetCachedState(PinLocation(path), etag, directory);
  // ENODATA is the usual answer for an attribute that is not there, so an entry without a valid
  // state looks like one lacking the attribute.
  if (state == kDcInvalid) {
    errno = ENODATA;
    return false;
  }
  LogPrintf(kLogTrace, "%s: path: %s - locked disk cache instance %s", operation.c_str(), path,
            PinLocation(path).c_str());
  const std::string text = PinStateAnswer(state);
  if (!AnswerText(operation, path, text, buffer, size))
    return false;
  LogPrintf(kLogTrace, "[Pinning] %s::getXattr for path %s returned %s OK with value '%s'",
            fs.c_str(), path, kPinStateName, text.c_str());
  return true;
}

// Checks the value written to the attribute, then passes it on as a state. Each rejected value
// gives EINVAL before the disk cache is touched.
bool CloudClientFS::SetPinWord(const char* path, const std::string& text, bool directory) {
  if (text.empty()) {
    errno = EINVAL;
    return false;
  }
  // Only printable ASCII passes, so "pinned" followed by a newline is refused. The check has to
  // come before the trace below, which prints the text.
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) {
      errno = EINVAL;
      return false;
    }
  }
  if (directory) {
    LogPrintf(kLogTrace, "[Pinning] detected directory operation for %s", path);
  } else {
    LogPrintf(kLogTrace, "[Pinning] file %s got setxattr with value %s", path, text.c_str());
  }
  const uint32_t requested = PinStateOfWord(text);
  // Hot and not-cached are words PinStateOfWord knows, but they describe what the cache did and
  // cannot be requested. Parent-pinned gets through here and is then refused by SetPinState with
  // EINVAL.
  if (requested != kDcUnpinned && requested != kDcInProgress && requested != kDcPinned &&
      requested != kDcParentPinned && requested != kDcReset) {
    errno = EINVAL;
    return false;
  }
  // The slash is removed here because SetPinState joins prefix and path without trimming, and the
  // result must match what PinLocation gives.
  return SetPinState(WithoutTrailingSlash(path), directory, requested);
}

// Packs what the disk cache needs to work on this file system later. The tag callback holds a
// plain this pointer, so StopPinWork has to withdraw the source before the object goes away.
PinSource CloudClientFS::PinSourceOfThis() {
  PinSource source;
  source.file_system = this;
  source.etag = [this](const std::string& p) {
    return PinEtag(p);
  };
  source.location_prefix = std::string(FsTypeName()) + "://";
  return source;
}

// Hands pins from earlier runs to the manager with its own delay, so the caller does not wait for
// them.
void CloudClientFS::ResumePins() {
  DiskCacheInstanceManager* manager = GetDiskCacheInstanceManager();
  if (manager != nullptr && manager->Usable())
    manager->ResumePinsLater(PinSourceOfThis(), manager->ResumeDelay());
}

// Counterpart of PinSourceOfThis: the manager finds the source by this same pointer. It must run
// while the object is still whole, as the tag callback calls into it.
void CloudClientFS::StopPinWork() {
  if (DiskCacheInstanceManager* manager = GetDiskCacheInstanceManager())
    manager->ForgetSource(this);
}

// Expects a path without a trailing slash. Directories and files take separate branches: a
// directory's instance is keyed by location alone and its state is set at once, while a file's is
// keyed by its current tag and a pin goes through a fetch.
bool CloudClientFS::SetPinState(const std::string& path, bool directory, uint32_t requested) {
  DiskCacheInstanceManager* manager = GetDiskCacheInstanceManager();
  if (manager == nullptr || manager->Directory().empty()) {
    LogPrintf(kLogWarning, "[Pinning] Disk cache is disabled: cannot pin %s", path.c_str());
    errno = ENOTSUP;
    return false;
  }
  const PinSource source = PinSourceOfThis();
  const std::string location = source.location_prefix + path;
  const char* requested_text = DiskCacheCachedStateName(requested);
  if (directory) {
    std::shared_ptr<DiskCache> instance = manager->GetInstance(location, std::string(), true);
    if (instance == nullptr) {
      LogPrintf(kLogWarning, "[Pinning] Could not lock disk cache instance for path %s",
                location.c_str());
      errno = EIO;
      return false;
    }
    const uint32_t current = instance->GetCachedState();
    LogPrintf(kLogTrace, "[Pinning] directory %s current state: %s, requested: %s", path.c_str(),
              DiskCacheCachedStateName(current), requested_text);
    // For a directory, pinned and in-progress are the same request: both start the pin, and both
    // store kDcPinned.
    if (requested == kDcPinned || requested == kDcInProgress) {
      if (current == kDcPinned) {
        LogPrintf(kLogTrace, "[Pinning] directory %s already pinned, returning", path.c_str());
        return true;
      }
      // The state is stored before the background work starts, so a second request finds kDcPinned
      // and returns without starting another walk. A query may therefore answer pinned while files
      // are still being fetched.
      instance->SetCachedState(kDcPinned);
      // The tree is listed and its files fetched on the disk cache's workers: a large tree
      // is not walked while the caller waits.
      manager->PinDirectoryInBackground(source, path);
      LogPrintf(kLogDebug, "[Pinning] Async directory pin started for %s", location.c_str());
      return true;
    }
    if (requested == kDcUnpinned) {
      instance->SetCachedState(kDcUnpinned);
      manager->UnpinDirectory(source, path);
      return true;
    }
    // Reset differs from unpin in the state left behind: kDcNotCached is passed on for the tree
    // and then set on the directory itself.
    if (requested == kDcReset && current != kDcNotCached) {
      manager->UnpinDirectory(source, path, kDcNotCached);
      instance->SetCachedState(kDcNotCached);
      return true;
    }
    LogPrintf(kLogWarning, "[Pinning] Invalid pin type requested: %s", requested_text);
    errno = EINVAL;
    return false;
  }
  const Clock::time_point start = Clock::now();
  const std::string etag = PinEtag(path);
  // Without a tag there is no version to pin, so the manager is not asked and the request ends in
  // EIO below.
  std::shared_ptr<DiskCache> instance =
      etag.empty() ? nullptr : manager->GetInstance(location, etag, false);
  if (instance == nullptr || requested == kDcParentPinned) {
    LogPrintf(kLogWarning,
              "failed to lock disk cache instance for path %s, cannot set pinning state",
              path.c_str());
    errno = instance == nullptr ? EIO : EINVAL;
    return false;
  }
  LogPrintf(kLogTrace, "[Pinning] file %s got weak_ptr to dc instance", path.c_str());
  // Read before anything changes the instance; the unpin path below still needs this value after
  // Destroy.
  const uint32_t current = instance->GetCachedState();
  if (requested == kDcPinned || requested == kDcInProgress) {
    LogPrintf(kLogTrace, "[Pinning] file %s acquired lock on dc instance. dc state: %s",
              path.c_str(), DiskCacheCachedStateName(current));
    if (current == kDcInProgress) {
      LogPrintf(kLogDebug, "[Pinning] file %s is already being pinned", path.c_str());
      return true;
    }
    // A file already pinned returns early only for a plain pin. A request for in-progress on the
    // same file goes on and starts the fetch again.
    if (current == kDcPinned && requested == kDcPinned) {
      LogPrintf(kLogDebug, "[Pinning] file %s is already pinned", path.c_str());
      return true;
    }
    LogPrintf(kLogTrace, "[Pinning] file %s opening file for bg fetch", path.c_str());
    // This function does not set the file's state itself. The target state travels with the fetch,
    // and the time logged below covers starting the request, not the transfer.
    if (!manager->FetchInBackground(source, path, kDcPinned)) {
      errno = EIO;
      return false;
    }
    LogPrintf(kLogDebug, "[Pinning] request %s completed, took %fms", path.c_str(),
              MillisSince(start));
    return true;
  }
  // The fetch ends first, so that no byte it reads lands after the cached data is gone.
  manager->WithdrawFilePin(location);
  instance->Destroy();
  if (requested == kDcUnpinned) {
    // Tests the state saved before Destroy. A file that was covered by its folder's pin is marked
    // unpinned explicitly; for any other earlier state nothing is set here.
    if (current == kDcParentPinned)
      instance->SetCachedState(kDcUnpinned);
    LogPrintf(kLogDebug, "Unpinned file %s took %fms to unpin", path.c_str(), MillisSince(start));
  } else {
    LogPrintf(kLogDebug, "Reseting pinned state for file %s took %fms", path.c_str(),
              MillisSince(start));
  }
  // The destroyed instance leaves the repository; the next reader starts with an empty file.
  instance.reset();
  manager->UntrackInstance(location);
  return true;
}

}  // namespace tovi
