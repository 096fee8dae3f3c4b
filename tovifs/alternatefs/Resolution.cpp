// Path resolution in the core's modes, the switch of the root file system to the aggregate on
// the first cloud path, descriptor-relative paths, cloud locations, and the operations through
// which options enable cloud schemes and test back ends and run commands.
#include <fcntl.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <new>
#include <mutex>

#include "tovifs/alternatefs/AlternateFS.h"
#include "tovifs/alternatefs/AlternateFSOperations_internal.h"
#include "tovifs/alternatefs/FilePrefetchCache.h"
#include "tovifs/alternatefs/InternalsCache.h"
#include "tovifs/clientfs/AggregateClientFS.h"
#include "tovifs/clientfs/SelectClientFSImpl.h"
#include "tovifs/clientfs/TestLocalClientFS.h"
#include "tovifs/foundation/ActivityStatistics.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

struct ModeRow {
  int mode;
  uint32_t flags;
  bool fixed_level;  // level 1 and no root, whatever the caller asked
};

// The core's resolution modes and the resolver flags each one uses.
constexpr ModeRow kModes[] = {
    {kResolveFollow2, kResolveReplaceHard, false},
    {kResolveFollowAll, 15, false},
    {kResolveNoFollowRoot, kResolveReplaceHard, true},
    {kResolveLinkOnly, kResolveFollowLast, false},
    {kResolveNoLast, 0, false},
    {kResolveHardOnly, kResolveReplaceHard, false},
    {kResolveCloudFollow, 15, true},
    {kResolveCloudFollowAll, 15, true},
};

const ModeRow* FindMode(int mode) {
  for (const ModeRow& row : kModes) {
    if (row.mode == mode) {
      return &row;
    }
  }
  return nullptr;
}

std::once_flag g_cloud_exit_once;

}  // namespace

void AlternateFS::SwitchRootToAggregate() {
  static std::mutex switch_mutex;  // serialises the one switch of the root file system
  std::lock_guard<std::mutex> lock(switch_mutex);
  if (root_fs_.load() == LocalFS()) {
    stats_->Start(1, static_cast<int64_t>(time(nullptr)));
    root_fs_.store(AggregateFS());
  }
  // A process that touched a cloud path gets the full shutdown before the destructor runs.
  std::call_once(g_cloud_exit_once, [] {
    atexit([] {
      if (AlternateFS* core = AlternateFS::Global()) {
        core->Shutdown();
      }
    });
  });
}

std::string AlternateFS::Resolve(const char* path, int mode, uint8_t level, uint8_t use_root,
                                 ClientFS** serving, uint32_t* findings) {
  const int saved = errno;
  if (serving != nullptr) {
    *serving = nullptr;
  }
  if (findings != nullptr) {
    *findings = 0;
  }
  if (path != nullptr && *path == '\0') {
    if (findings != nullptr) {
      *findings = 1;
    }
    return std::string();
  }
  if (mode == kResolveCloudFollow || mode == kResolveCloudFollowAll) {
    if (selector_->Select(path, 1, false).first == LocalFS()) {
      mode = mode == kResolveCloudFollow ? kResolveFollow2 : kResolveFollowAll;
    }
  }
  const ModeRow* row = FindMode(mode);
  if (row == nullptr || path == nullptr) {
    return std::string();
  }
  if (row->fixed_level) {
    level = 1;
    use_root = 0;
  }
  ClientFS* back_end = nullptr;
  std::string result;
  try {
    result = selector_->Resolve(path, row->flags, static_cast<int8_t>(level), use_root != 0,
                                &back_end, findings);
  } catch (const std::bad_alloc&) {
    LogPrintf(kLogError, "resolve %s: out of memory", path);
    errno = saved;
    return std::string();
  } catch (const std::exception& e) {
    // A resolver fault must not unwind through the file system: the path does not resolve.
    LogPrintf(kLogError, "resolve %s failed: %s", path, e.what());
    errno = saved;
    return std::string();
  }
  // A path that does not resolve keeps a reason the caller must not report as a missing name.
  if (!(result.empty() && IsUnresolvedReason(errno))) {
    errno = saved;
  }
  if (serving != nullptr) {
    *serving = back_end;
  }
  if (back_end != nullptr && back_end != LocalFS() && root_fs_.load() == LocalFS()) {
    SwitchRootToAggregate();
  }
  return result;
}

std::string AlternateFS::ResolvePath(const char* path, int mode, ClientFS** serving) {
  return Resolve(path, mode, 1, 0, serving, nullptr);
}

std::string AlternateFS::AbsolutePathAt(int dir_fd, const char* path, ClientFilePtr* dir_file) {
  if (dir_file != nullptr) {
    dir_file->reset();
  }
  std::string text = path != nullptr ? path : "";
  const OptionSet& options = OptionSet::Global();
  const std::string cwd = ResolvedWorkingDirectory();
  if (!text.empty() && text[0] == '/') {
    return text;
  }
  if (dir_fd == AT_FDCWD && cwd.empty()) {
    return text;
  }
  if (options.urifile != 0 && !text.empty() &&
      selector_->Select(text.c_str(), static_cast<int8_t>(options.urifile), false).first !=
          LocalFS()) {
    return text;
  }
  std::string base;
  if (dir_fd == AT_FDCWD) {
    base = cwd;
  } else if (ClientFilePtr file = LookupDescriptor(dir_fd)) {
    if (auto* named = dynamic_cast<NamedClientFile*>(file.get())) {
      base = named->getName();
    }
    if (dir_file != nullptr) {
      *dir_file = file;
    }
  }
  if (!text.empty()) {
    if (base.empty() || base.back() != '/') {
      base += '/';
    }
    base += text;
  }
  return base;
}

CLOUDURI AlternateFS::GetCloudUri(const char* path) {
  CLOUDURI location;
  if (path == nullptr) {
    return location;
  }
  // Location forms and namespace paths (the front end's form) both name a cloud object.
  SelectResult selected = selector_->Select(path, 1, OptionSet::Global().cloud);
  auto* remote = selected.first != LocalFS() ? dynamic_cast<RemoteClientFS*>(selected.first)
                                             : nullptr;
  if (remote == nullptr) {
    return location;
  }
  CLOUDURI parsed = remote->ParseCloudUri(selected.second);
  if (!parsed.scheme.empty()) {
    return parsed;
  }
  // The back end parses no locations itself: split the remainder into the bucket (as many
  // components as the back end says) and the key.
  std::string remainder = selected.second;
  int components = remote->BucketComponentCount(remainder.c_str());
  size_t bucket_end = std::string::npos;
  for (int i = 0, from = 0; i < components; ++i) {
    bucket_end = remainder.find('/', static_cast<size_t>(from));
    if (bucket_end == std::string::npos) {
      break;
    }
    from = static_cast<int>(bucket_end) + 1;
  }
  std::string key;
  if (components <= 0) {
    key = remainder;
  } else if (bucket_end == std::string::npos) {
    location.bucket = remainder;
  } else {
    location.bucket = remainder.substr(0, bucket_end);
    key = remainder.substr(bucket_end + 1);
  }
  size_t last = key.rfind('/');
  location.prefix = last == std::string::npos ? "/" : key.substr(0, last + 1);
  location.name = last == std::string::npos ? key : key.substr(last + 1);
  location.scheme = std::string(remote->FsTypeName());
  return location;
}

int AlternateFS::sameCredentials(const char* path1, const char* path2) {
  const OptionSet& options = OptionSet::Global();
  ClientFS* fs1 = nullptr;
  ClientFS* fs2 = nullptr;
  std::string r1 = Resolve(path1, kResolveFollowAll, options.urifile, options.cloud ? 1 : 0,
                           &fs1, nullptr);
  std::string r2 = Resolve(path2, kResolveFollowAll, options.urifile, options.cloud ? 1 : 0,
                           &fs2, nullptr);
  if (r1.empty() || r2.empty()) {
    return 0;
  }
  LogPrintf(kLogDebug, "is using sameCredentials:[%s] [%s]", r1.c_str(), r2.c_str());
  if (fs1 == fs2 && fs1 != LocalFS()) {
    if (auto* remote = dynamic_cast<RemoteClientFS*>(fs1)) {
      return remote->CanCopyBetween(r1.c_str(), r2.c_str());
    }
  }
  return 0;
}

void AlternateFS::AddTestClouds(bool on) {
  if (on && selector_->CloudSchemesAllowed() == 1 && !selector_->HasScheme("testLocal")) {
    std::unique_ptr<RemoteClientFS> test = std::make_unique<TestWrapLocalClientFS>();
    selector_->AddClientFS(test);
    std::unique_ptr<RemoteClientFS> minimal = std::make_unique<TestMinWrapLocalClientFS>();
    selector_->AddClientFS(minimal);
    // The cache-checking back end lives above the metadata cache: its library registers it.
    if (CloudBackEndFactory factory = RegisteredCloudBackEndFactory("testCacheLocal")) {
      std::unique_ptr<RemoteClientFS> checking = factory();
      if (checking != nullptr) {
        selector_->AddClientFS(checking);
      }
    }
  }
  if (selector_->CloudSchemesAllowed() != 0) {
    selector_->SetSchemeEnabled("testLocal", on);
    selector_->SetSchemeEnabled("testMinLocal", on);
    selector_->SetSchemeEnabled("testCacheLocal", on);
  }
}

void AlternateFS::EnableS3Clouds(bool on) {
  if (selector_->CloudSchemesAllowed() == 1) {
    selector_->SetSchemeEnabled("s3", on);
    selector_->SetSchemeEnabled("alts3", on);
  }
}

void AlternateFS::EnableAZClouds(bool on) {
  if (selector_->CloudSchemesAllowed() == 1) {
    selector_->SetSchemeEnabled("az", on);
    selector_->SetSchemeEnabled("altaz", on);
  }
}

void AlternateFS::EnableGSClouds(bool on) {
  if (selector_->CloudSchemesAllowed() == 1) {
    selector_->SetSchemeEnabled("gs", on);
    selector_->SetSchemeEnabled("altgs", on);
  }
}

void AlternateFS::HandleCommand(const std::string& text) {
  internals_->Clear();
  if (prefetch_) {
    prefetch_->Reset();
  }
  if (text == "stats" && stats_->HasNewActivity()) {
    ReportStats(false);
  }
}

}  // namespace tovi
