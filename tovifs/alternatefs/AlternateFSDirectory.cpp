// Directory streams of AlternateFS: opendir over a back end's listing, a local directory or the
// namespace levels the core makes up itself (the cloud root and the levels above it), reading
// and positioning, the rebuild of a listing that was marked dirty or has aged, and closedir.
#include <fcntl.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "tovifs/alternatefs/AlternateFS.h"
#include "tovifs/alternatefs/AlternateFSOperations_internal.h"
#include "tovifs/alternatefs/CoreUtilities.h"
#include "tovifs/alternatefs/DirectoryStream.h"
#include "tovifs/alternatefs/FilePrefetchCache.h"
#include "tovifs/clientfs/AggregateClientFS.h"
#include "tovifs/clientfs/HandleClientFile.h"
#include "tovifs/clientfs/SelectClientFSImpl.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/StringUtils.h"
#include "tovifs/metadata/ReadAheadObjLevelCache.h"

namespace tovi {
namespace {


uint64_t DeviceId(const std::string& path) {
  return SelectClientFSImpl::PathDeviceId("", path.c_str());
}

uint8_t TypeOfNfs(uint32_t type) {
  switch (type) {
    case kNfsDirectory:
      return DT_DIR;
    case kNfsRegular:
      return DT_REG;
    case kNfsSymlink:
      return DT_LNK;
    case kNfsCharDevice:
      return DT_CHR;
    case kNfsBlockDevice:
      return DT_BLK;
    default:
      return DT_UNKNOWN;
  }
}

// Builds the entry list of one stream; a name already added is skipped (the first one wins).
class ListingBuilder {
 public:
  ListingBuilder(DirectoryStream& stream, std::vector<DirectoryStream::Entry>& out)
      : stream_(stream), out_(out) {}

  // Room for `count` more entries: an entry holds a whole name buffer, so growing the list
  // step by step copied every entry again at each step.
  void Expect(size_t count) {
    out_.reserve(out_.size() + count);
    names_.reserve(names_.size() + count);
  }

  void Add(const std::string& listed, uint64_t inode, uint32_t cookie, uint8_t type) {
    // A listed name is one name: a backslash in it is a character, never a way into another
    // directory (or above the bucket) when the name is looked up.
    const std::string name = BackslashesToNameForm(listed);
    if (!names_.insert(name).second) {
      return;
    }
    DirectoryStream::Entry entry;
    entry.cookie = cookie;
    entry.record.d_ino = inode;
    entry.record.d_off = cookie;
    entry.record.d_type = type;
    entry.record.d_reclen = static_cast<uint16_t>(sizeof(DirectoryEntry));
    if (name.size() >= sizeof(entry.record.d_name)) {
      // Such a name cannot be handed out; readdir reports it as an error when it gets there.
      entry.name_too_long = true;
      if (!long_name_logged_) {
        long_name_logged_ = true;
        LogPrintf(kLogWarning, "readdir %s: a name of %zu bytes is too long to be listed",
                  stream_.path.c_str(), name.size());
      }
    } else {
      memcpy(entry.record.d_name, name.c_str(), name.size() + 1);
    }
    out_.push_back(entry);
  }

 private:
  DirectoryStream& stream_;
  std::vector<DirectoryStream::Entry>& out_;
  std::unordered_set<std::string> names_;
  bool long_name_logged_ = false;
};

}  // namespace

DirectoryStreamTable& AlternateFS::DirectoryStreams() {
  std::call_once(dir_streams_once_,
                 [this] { dir_streams_ = std::make_shared<DirectoryStreamTable>(); });
  return *dir_streams_;
}

namespace {

// Reads a local directory through the platform's directory stream. False with errno when it
// cannot be opened.
bool ReadPlatformDirectory(const std::string& path, ListingBuilder& builder) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    return false;
  }
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    builder.Add(entry->d_name, entry->d_ino, static_cast<uint32_t>(entry->d_off), entry->d_type);
  }
  const int error = errno;
  ::closedir(dir);
  errno = error;
  return error == 0;
}

}  // namespace

// Fills `out` for the stream's path and kind from the platform stream or the back end (listed
// again here) and the levels the core makes up. False with errno when the listing failed.
static bool BuildDirListing(AlternateFS& core, DirectoryStream& stream,
                            std::vector<DirectoryStream::Entry>& out, const DirListing* listing) {
  const OptionSet& options = OptionSet::Global();
  ListingBuilder builder(stream, out);
  std::string pending;
  const bool above = (stream.kind & 0xFFFF0000u) == kListingAboveRoot && options.cloud;
  if (above) {
    const std::string root =
        options.effective_cloud_root.empty() ? options.cloud_prefix : options.effective_cloud_root;
    const size_t offset = stream.kind & 0xFFFFu;
    const std::string rest = offset < root.size() ? root.substr(offset) : std::string();
    const size_t slash = rest.find('/');
    std::string name = slash == std::string::npos ? rest : rest.substr(0, slash);
    if (!name.empty()) {
      if (slash == std::string::npos && options.cloudrootover != kCloudRootOverOff) {
        builder.Add(name, DeviceId(name), static_cast<uint32_t>(DeviceId(name)), DT_DIR);
      } else {
        pending = name;
      }
    }
  }
  if (stream.kind == kListingCloudRoot) {
    for (const auto& [fs, scheme] : core.Selector().GetEnabledSchemes()) {
      const int saved = errno;
      if (fs != nullptr && fs->isOfType("", false)) {
        builder.Add(scheme, DeviceId(scheme), static_cast<uint32_t>(DeviceId(scheme)), DT_DIR);
      }
      errno = saved;
    }
  }
  if (stream.platform) {
    if (!ReadPlatformDirectory(stream.path, builder)) {
      return false;
    }
  } else {
    const int saved = errno;
    ClientFS* aggregate = &core.Aggregate();
    const std::string dot = stream.path + ".";
    uint64_t dot_inode = DeviceId(dot);
    PosixStat st;
    if (aggregate->stat(stream.path.c_str(), st, false, nullptr) == 0) {
      dot_inode = st.st_ino;
    }
    builder.Add(".", dot_inode, static_cast<uint32_t>(DeviceId(dot)), DT_DIR);
    const std::string dotdot = stream.path + "..";
    ClientFS* parent_fs = nullptr;
    std::string parent =
        core.ResolvePath((stream.path + "..").c_str(), kResolveFollow2, &parent_fs);
    uint64_t dotdot_inode = dot_inode & 0xFFFF;
    if (!parent.empty()) {
      dotdot_inode = DeviceId(dotdot);
      PosixStat parent_st;
      if (aggregate->stat(parent.c_str(), parent_st, false, nullptr) == 0) {
        dotdot_inode = parent_st.st_ino;
      }
    }
    builder.Add("..", dotdot_inode, static_cast<uint32_t>(DeviceId(dotdot)), DT_DIR);
    errno = saved;
    if (listing != nullptr) {
      builder.Expect(listing->size() + 1);
      for (const auto& entry : *listing) {
        if (!entry) {
          continue;
        }
        uint32_t cookie = static_cast<uint32_t>(entry->cookie & 0xFFFFFFFFu);
        if ((cookie & 0x7FFFFFFFu) == 0) {
          // Without a cookie of its own an entry could never be returned to (seekdir).
          cookie = static_cast<uint32_t>(DeviceId(stream.path + entry->name)) | 1u;
        }
        builder.Add(
            entry->name, entry->fileid & 0xFFFFFFFFu, cookie,
            entry->attrib ? TypeOfNfs(entry->attrib->type) : static_cast<uint8_t>(DT_UNKNOWN));
      }
    }
  }
  if (!pending.empty()) {
    builder.Add(pending, DeviceId(pending), static_cast<uint32_t>(DeviceId(pending)), DT_DIR);
  }
  return true;
}

DirectoryStream* AlternateFS::wrap_opendir(int dir_fd, const char* path, bool no_platform_stream,
                                           uint8_t listing_flags) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const OptionSet& options = OptionSet::Global();
  ClientFilePtr dir_file;
  std::string given = dir_fd == -1 ? std::string(path) : AbsolutePathAt(dir_fd, path, &dir_file);
  uint8_t level = options.urifile;
  uint8_t use_root = options.cloud ? 1 : 0;
  if (auto* faking = dynamic_cast<PossFakingHandleClientFile*>(dir_file.get())) {
    if (faking->isFaking()) {
      level = 1;
      use_root = 0;
    }
  }
  ClientFS* serving = nullptr;
  uint32_t findings = 0;
  std::string resolved =
      Resolve(given.c_str(), kResolveFollowAll, level, use_root, &serving, &findings);
  // A link stored in a bucket is not followed out of that bucket.
  if (!resolved.empty() && LinkLeavesBucket(*this, given, resolved, findings)) {
    errno = EACCES;
    return nullptr;
  }
  ClientFS* auxiliary = selector_->GetAuxiliaryClientFS();
  const bool local_like = serving == nullptr || serving == LocalFS() || serving == auxiliary;

  auto stream = std::make_shared<DirectoryStream>();
  stream->caller_path = given;
  stream->listing_flags = listing_flags;
  int open_error = 0;
  if (!no_platform_stream && !resolved.empty() && (dir_fd == -1 || dir_fd == AT_FDCWD) &&
      local_like) {
    DIR* probe = ::opendir(resolved.c_str());
    if (probe != nullptr) {
      ::closedir(probe);
      stream->platform = true;
    } else {
      open_error = errno;
    }
  }
  DirListing listing;
  bool have_descriptor = false;
  auto register_fake = [&](const std::string& target) -> bool {
    ClientFilePtr fake = RegisterFakeHandle(
        std::make_unique<FakeWeakHandleClientFile>(target, AggregateFS(), O_DIRECTORY), -1, target,
        O_RDONLY | O_DIRECTORY, given);
    if (!fake) {
      return false;
    }
    auto* handle = dynamic_cast<HandleClientFile*>(fake.get());
    stream->descriptor = handle != nullptr ? handle->getFd() : -1;
    have_descriptor = true;
    return true;
  };
  if (!stream->platform && !local_like && !resolved.empty()) {
    if (AggregateFS()->readDir(resolved.c_str(), listing, listing_flags != 0) != 0) {
      // A failed listing is an error with the back end's reason, never an empty directory.
      if (errno == 0) {
        errno = EIO;
      }
      LogPrintf(kLogDebug, "wrap_opendir: listing %s failed: %s", resolved.c_str(),
                strerror(errno));
      return nullptr;
    }
    stream->back_end = true;
    stream->kind = kListingBackEnd;
    if (!register_fake(resolved)) {
      return nullptr;
    }
  } else {
    const std::string classified = resolved.empty() ? given : resolved;
    if (serving != nullptr && serving == auxiliary) {
      stream->kind = kListingAuxiliary;
    } else if (options.cloud) {
      std::string bare = classified;
      if (bare.size() > 1 && bare.back() == '/') {
        bare.pop_back();
      }
      if (IsCloudRootDir(classified)) {
        stream->kind = kListingCloudRoot;
      } else if (bare == "/") {
        stream->kind = kListingAboveRoot;
      } else if (IsAboveCloudRoot(classified)) {
        stream->kind = kListingAboveRoot + static_cast<uint32_t>(bare.size() & 0xFFFF);
      }
    }
    if (resolved.empty()) {
      resolved = given;
    }
    if (!stream->platform) {
      if (stream->kind == kListingLocal) {
        errno = open_error != 0 ? open_error : ENOENT;
        return nullptr;
      }
      if (!register_fake(resolved)) {
        return nullptr;
      }
    }
  }
  (void)have_descriptor;
  if (resolved.empty() || resolved.back() != '/') {
    resolved += '/';
  }
  stream->path = resolved;
  if (!BuildDirListing(*this, *stream, stream->entries, stream->back_end ? &listing : nullptr)) {
    const int error = errno != 0 ? errno : EIO;
    if (stream->descriptor != -1) {
      CloseDescriptor(stream->descriptor);
    }
    errno = error;
    return nullptr;
  }
  DirectoryStreams().Add(stream, MonotonicNowNs());
  LogPrintf(kLogTrace, "wrap_opendir: adding %s with DIRP %p and listing %p", stream->path.c_str(),
            static_cast<void*>(stream.get()), static_cast<void*>(&stream->entries));
  if (prefetch_ && stream->back_end && stream->path.rfind("/tovi", 0) != 0) {
    if (std::shared_ptr<ReadAheadObjLevelCache> cache =
            prefetch_->Get(static_cast<uint64_t>(RequestProcessId()))) {
      // Taken in at the process's next open: a listing program that opens nothing (ls, find)
      // does not pay for ordering every entry of every directory it lists.
      cache->KeepListing(stream->path, std::move(listing));
    }
  }
  errno = 0;
  return stream.get();
}

namespace {

// Rebuilds the listing of a stream (its mutex held) when it was marked dirty or has aged, unless
// the reader is inside it at an entry with a cookie it can come back to.
void RefreshIfNeeded(AlternateFS& core, ClientFS* aggregate, DirectoryStream* handle,
                     DirectoryStream& stream) {
  if (stream.position > 0 && stream.position <= stream.entries.size() &&
      stream.entries[stream.position - 1].cookie != 0) {
    return;
  }
  DirectoryStreamTable& table = core.DirectoryStreams();
  const uint64_t now = MonotonicNowNs();
  if (!table.IsStale(handle, stream.path, now)) {
    return;
  }
  LogPrintf(kLogTrace, "GetAndRefreshDirectoryListingIfNeeded: %s is marked as dirty",
            stream.path.c_str());
  const int saved = errno;
  DirListing listing;
  if (stream.back_end) {
    if (aggregate->readDir(stream.path.c_str(), listing, false) != 0) {
      errno = saved;
      return;  // the old listing stays in use
    }
  } else if (!stream.platform) {
    // The namespace levels the core makes up do not change while the mount runs.
    table.Rebuilt(handle, stream.path, now);
    return;
  }
  std::vector<DirectoryStream::Entry> fresh;
  if (!BuildDirListing(core, stream, fresh, stream.back_end ? &listing : nullptr)) {
    errno = saved;
    return;
  }
  stream.previous = std::move(stream.entries);
  stream.entries = std::move(fresh);
  stream.position = 0;
  const uint64_t streams = table.Rebuilt(handle, stream.path, now);
  LogPrintf(kLogTrace,
            "GetAndRefreshDirectoryListingIfNeeded: refreshed %s with %llu associated DIRP",
            stream.path.c_str(), static_cast<unsigned long long>(streams));
  errno = saved;
}

}  // namespace

DirectoryEntry* AlternateFS::wrap_readdir(DirectoryStream* handle) {
  DirectoryStreamPtr stream = DirectoryStreams().Find(handle);
  if (!stream) {
    errno = EBADF;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(stream->mutex);
  RefreshIfNeeded(*this, AggregateFS(), handle, *stream);
  if (stream->position >= stream->entries.size()) {
    errno = 0;
    return nullptr;
  }
  DirectoryStream::Entry& entry = stream->entries[stream->position++];
  if (entry.name_too_long) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  return &entry.record;
}

int AlternateFS::wrap_readdir_r(DirectoryStream* handle, DirectoryEntry* buffer,
                                DirectoryEntry** result) {
  if (result != nullptr) {
    *result = nullptr;
  }
  DirectoryStreamPtr stream = DirectoryStreams().Find(handle);
  if (!stream || buffer == nullptr || result == nullptr) {
    errno = stream ? EINVAL : EBADF;
    return -1;
  }
  std::lock_guard<std::mutex> lock(stream->mutex);
  RefreshIfNeeded(*this, AggregateFS(), handle, *stream);
  if (stream->position >= stream->entries.size()) {
    return 0;
  }
  DirectoryStream::Entry& entry = stream->entries[stream->position++];
  if (entry.name_too_long) {
    errno = ENAMETOOLONG;
    return -1;
  }
  *buffer = entry.record;
  *result = buffer;
  return 0;
}

int64_t AlternateFS::wrap_telldir(DirectoryStream* handle) {
  DirectoryStreamPtr stream = DirectoryStreams().Find(handle);
  if (!stream) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> lock(stream->mutex);
  if (stream->position == 0 || stream->position > stream->entries.size()) {
    return 0;
  }
  return stream->entries[stream->position - 1].cookie & 0x7FFFFFFF;
}

void AlternateFS::wrap_seekdir(DirectoryStream* handle, int64_t cookie) {
  DirectoryStreamPtr stream = DirectoryStreams().Find(handle);
  if (!stream) {
    errno = EINVAL;
    return;
  }
  std::lock_guard<std::mutex> lock(stream->mutex);
  if (cookie == 0) {
    stream->position = 0;
    return;
  }
  const uint32_t mask = cookie < 0 ? 0xFFFFFFFFu : 0x7FFFFFFFu;
  const uint32_t wanted = static_cast<uint32_t>(cookie) & mask;
  const uint64_t count = stream->entries.size();
  auto matches = [&](uint64_t i) {
    return (stream->entries[i].cookie & mask) == wanted;
  };
  // A reader that steps back a little finds its entry near the position without a full scan.
  if (stream->position > 50 && stream->position < count) {
    for (uint64_t i = stream->position - 5; i <= stream->position; ++i) {
      if (matches(i)) {
        stream->position = i;
        return;
      }
    }
  }
  for (uint64_t i = 0; i < count; ++i) {
    if (matches(i)) {
      stream->position = i;
      return;
    }
  }
  errno = EINVAL;
}

void AlternateFS::wrap_rewinddir(DirectoryStream* handle) {
  DirectoryStreamPtr stream = DirectoryStreams().Find(handle);
  if (!stream) {
    return;
  }
  std::lock_guard<std::mutex> lock(stream->mutex);
  stream->position = 0;
}

int AlternateFS::wrap_dirfd(DirectoryStream* handle) {
  DirectoryStreamPtr stream = DirectoryStreams().Find(handle);
  if (!stream) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> lock(stream->mutex);
  if (stream->platform || stream->descriptor == -1) {
    errno = EINVAL;
    return -1;
  }
  return stream->descriptor;
}

int AlternateFS::wrap_closedir(DirectoryStream* handle) {
  DirectoryStreamTable& table = DirectoryStreams();
  DirectoryStreamPtr stream = table.Remove(handle);
  if (!stream) {
    errno = EBADF;
    return -1;
  }
  if (table.StreamsOnPath(stream->path) == 0) {
    LogPrintf(kLogTrace, "closedir: %s pathDirMap is empty - removed", stream->path.c_str());
  }
  LogPrintf(kLogTrace, "closedir: deleting cache for %s with DIRP %p and listing %p",
            stream->path.c_str(), static_cast<void*>(handle), static_cast<void*>(&stream->entries));
  // A reader still inside this stream finishes first.
  std::lock_guard<std::mutex> lock(stream->mutex);
  if (stream->descriptor != -1) {
    const int saved = errno;
    CloseDescriptor(stream->descriptor);
    errno = saved;
    stream->descriptor = -1;
  }
  return 0;
}

void AlternateFS::MarkParentListingsDirty(const std::string& path) {
  const OptionSet& options = OptionSet::Global();
  ClientFS* serving = nullptr;
  std::string resolved = path;
  // Paths the core resolved already name their back end; others are resolved as open does.
  if (path.find("://") == std::string::npos) {
    resolved = Resolve(path.c_str(), kResolveFollowAll, options.urifile, options.cloud ? 1 : 0,
                       &serving, nullptr);
  }
  if (resolved.empty()) {
    return;
  }
  std::string directory;
  std::string name;
  SplitPathDirFile(resolved, &directory, &name, false);
  if (directory.empty() || directory.back() != '/') {
    directory += '/';
  }
  const uint64_t marked = DirectoryStreams().MarkDirty(directory);
  if (marked > 0) {
    LogPrintf(kLogTrace, "Marking %llu DIR pointers as dirty for parent:%s",
              static_cast<unsigned long long>(marked), directory.c_str());
  }
}

}  // namespace tovi
