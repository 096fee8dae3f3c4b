// stat, fstat and attribute changes of AlternateFS: the back end's answer corrected where the
// mount knows better (the namespace levels without an object behind them, files still open for
// writing, link sizes as seen through the mount, a moved cloud root's device number), and the
// mode, owner and time changes with the times kept by an open file until it closes.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "tovifs/alternatefs/AlternateFS.h"
#include "tovifs/alternatefs/AlternateFSOperations_internal.h"
#include "tovifs/alternatefs/CoreUtilities.h"
#include "tovifs/clientfs/AggregateClientFS.h"
#include "tovifs/clientfs/HandleClientFile.h"
#include "tovifs/clientfs/LocalClientFS.h"
#include "tovifs/clientfs/LocalClientFile.h"
#include "tovifs/clientfs/RemoteClientFS.h"
#include "tovifs/clientfs/RemoteClientFile.h"
#include "tovifs/clientfs/SelectClientFSImpl.h"
#include "tovifs/files/WriteCache.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

constexpr uint64_t kRootDevice = 0x524F4F54;  // "ROOT"
constexpr uint64_t kUnreachableInodeBits = 0x0040000004000000ull;

// Stat flags of StatPath and StatAt.
constexpr uint32_t kStatNoFollow = 0x1;
constexpr uint32_t kStatStrict = 0x100;
constexpr uint32_t kStatAtNoFollow = 0x100;
constexpr uint32_t kStatAtDescriptor = 0x1000;
// Looks by name of a descriptor's file that go again when a rename over some name began.
constexpr int kNamedStatAttempts = 3;

std::string WithoutTrailingSlash(std::string path) {
  if (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

uint64_t DeviceId(const std::string& path) {
  return SelectClientFSImpl::PathDeviceId("", path.c_str());
}

// The record of a namespace directory that has no object behind it.
void SynthesizedDirectory(const std::string& resolved, PosixStat* st) {
  *st = PosixStat();
  st->st_dev = kRootDevice;
  st->st_ino = DeviceId(WithoutTrailingSlash(resolved));
  st->st_mode = S_IFDIR | 0555;
  st->st_nlink = 1;
}

PosixTime Now() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return PosixTime{now.tv_sec, now.tv_nsec};
}

std::string NameOf(ClientFile* file) {
  auto* named = dynamic_cast<NamedClientFile*>(file);
  return named != nullptr ? named->getName() : std::string();
}

bool IsFakingHandle(ClientFile* file) {
  auto* faking = dynamic_cast<PossFakingHandleClientFile*>(file);
  return faking != nullptr && faking->isFaking();
}

// The innermost file of a chain of wrappers.
ClientFile* Innermost(ClientFile* file) {
  while (auto* wrapper = dynamic_cast<PossFakingHandleClientFile*>(file)) {
    ClientFile* next = wrapper->getWrapped();
    if (next == nullptr || next == file) {
      break;
    }
    file = next;
  }
  return file;
}

std::once_flag g_times_applier_once;

}  // namespace

// A link stored on a cloud back end reads back with the mount prefix in front of its target
// (link translation); its size grows by that prefix's length.
// lstat of a resolved path on the local file system, whose stat follows a final symbolic link
// as stat(2) does: a local link reports itself. False when the path is not local (nothing is
// done); otherwise *result is 0, or -1 with errno.
static bool LocalLinkStat(AlternateFS& core, const std::string& target, PosixStat* st,
                          int* result) {
  SelectResult selected = core.Selector().Select(target.c_str(), 1, false);
  auto* local = selected.first == core.LocalFS() ? dynamic_cast<LocalClientFS*>(selected.first)
                                                 : nullptr;
  if (local == nullptr || selected.second == nullptr) {
    return false;
  }
  *result = local->LinkStat(selected.second, *st);
  return true;
}

static void CorrectLinkSize(AlternateFS& core, const std::string& resolved, PosixStat* st) {
  if ((st->st_mode & S_IFMT) != S_IFLNK) {
    return;
  }
  const OptionSet& options = OptionSet::Global();
  SelectResult selected =
      core.Selector().Select(resolved.c_str(), static_cast<int8_t>(options.urifile), options.cloud);
  if (selected.first == nullptr || selected.first == core.LocalFS() || selected.second == nullptr) {
    return;
  }
  // Only a target stored in the absolute form (beginning with a backslash) gets the mount
  // prefix in front when it is read back; a relative target reads back as stored, so its
  // size is already right.
  const int saved_errno = errno;
  bool hard_link = false;
  const std::string stored = core.Aggregate().readlink(resolved.c_str(), hard_link);
  errno = saved_errno;
  if (stored.empty() || stored[0] != '\\') {
    return;
  }
  const char* remainder = selected.second;
  const char* slash = strchr(remainder, '/');
  if (slash == nullptr) {
    return;
  }
  const char* after = slash + 1;
  auto* remote = dynamic_cast<RemoteClientFS*>(selected.first);
  if (remote != nullptr && remote->BucketComponentCount(resolved.c_str()) == 2) {
    const char* next = strchr(after, '/');
    after = next != nullptr ? next + 1 : after + strlen(after);
  }
  int64_t growth = after - resolved.c_str();
  if (growth < 0 || growth > static_cast<int64_t>(resolved.size())) {
    return;
  }
  if (options.cloud && !resolved.empty() && resolved[0] != '\\') {
    growth += static_cast<int64_t>(options.cloud_prefix.size());
  }
  st->st_size += growth;
}

int AlternateFS::StatPath(const char* path, PosixStat* st, uint32_t flags, std::string* resolved,
                          ClientFS** serving) {
  if (path == nullptr || st == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (resolved != nullptr) {
    resolved->clear();
  }
  if (serving != nullptr) {
    *serving = nullptr;
  }
  const OptionSet& options = OptionSet::Global();
  std::string prepared = PreparePath(path);
  // The cloud root is answered without asking anything.
  if (IsCloudRootDir(prepared)) {
    SynthesizedDirectory(prepared, st);
    if (resolved != nullptr) {
      *resolved = prepared;
    }
    return 0;
  }
  const bool strict = (flags & kStatStrict) != 0;
  ClientFS* fs = nullptr;
  uint32_t findings = 0;
  std::string target =
      Resolve(prepared.c_str(), (flags & kStatNoFollow) != 0 ? kResolveFollow2 : kResolveFollowAll,
              strict ? 1 : options.urifile, strict ? 0 : (options.cloud ? 1 : 0), &fs, &findings);
  if (IsCloudRootDir(target)) {
    SynthesizedDirectory(target, st);
    if (resolved != nullptr) {
      *resolved = target;
    }
    return 0;
  }
  if (target.empty()) {
    // The levels above the cloud root exist in the namespace even where no local directory
    // stands behind them.
    if (errno != ELOOP && IsAboveCloudRoot(prepared) &&
        Selector().Select(prepared.c_str(), 1, false).first == LocalFS()) {
      SynthesizedDirectory(prepared, st);
      if (resolved != nullptr) {
        *resolved = WithoutTrailingSlash(prepared);
      }
      return 0;
    }
    SetUnresolvedErrno();
    return -1;
  }
  // A link stored in a bucket is not followed out of that bucket.
  if (LinkLeavesBucket(*this, prepared, target, findings)) {
    errno = EACCES;
    return -1;
  }
  if (resolved != nullptr) {
    *resolved = (findings & kResolveDotLast) != 0 ? WithoutTrailingSlash(target) : target;
  }
  if (serving != nullptr) {
    *serving = fs;
  }
  // A file open for writing knows its size and pending times better than the back end.
  ShareResult open = ShareOpenFile(target, O_WRONLY, true);
  if (open.file) {
    auto* handle = dynamic_cast<HandleClientFile*>(open.file.get());
    if (handle != nullptr && handle->getFd() >= 0 &&
        StatAt(handle->getFd(), nullptr, st, kStatAtNoFollow) == 0) {
      return 0;
    }
  }
  *st = PosixStat();
  close_tracker_.WaitWhileReplacing(target);
  int stat_result = 0;
  if (!((flags & kStatNoFollow) != 0 && LocalLinkStat(*this, target, st, &stat_result))) {
    stat_result = AggregateFS()->stat(target.c_str(), *st, false, nullptr);
  }
  if (stat_result != 0) {
    if (fs == LocalFS() && IsAboveCloudRoot(target)) {
      SynthesizedDirectory(target, st);
      if (serving != nullptr) {
        *serving = nullptr;
      }
      return 0;
    }
    return -1;
  }
  if (fs != LocalFS()) {
    CorrectLinkSize(*this, target, st);
    const uint64_t device = CloudRootDeviceId();
    if (device != 0) {
      st->st_dev = device;
    }
  }
  return 0;
}

int AlternateFS::StatAt(int fd, const char* path, PosixStat* st, uint32_t flags) {
  if (st == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const bool self_path = path == nullptr || *path == '\0' || strcmp(path, ".") == 0;
  const bool by_descriptor =
      fd != AT_FDCWD &&
      (((flags & kStatAtNoFollow) != 0 && (flags & kStatAtDescriptor) != 0) ||
       ((flags & kStatAtNoFollow) != 0 && self_path));
  ClientFilePtr file;
  if (by_descriptor) {
    file = fd == -1 ? nullptr : LookupDescriptor(fd);
    if (!file) {
      errno = EBADF;
      return -1;
    }
  }
  const std::string name = file ? NameOf(file.get()) : std::string();
  if (by_descriptor && !IsCloudRootDir(name)) {
    const OptionSet& options = OptionSet::Global();
    if (!IsFakingHandle(file.get())) {
      if (LocalFstat(fd, *st) != 0) {
        return -1;
      }
      if (dynamic_cast<LocalClientFile*>(Innermost(file.get())) == nullptr && !options.copy_all) {
        st->st_ino = DeviceId(name);
        const int64_t size = file->getSize();
        if (size >= 0) {
          st->st_size = size;
        }
      }
      file->pendingUngetc(st);
      return 0;
    }
    // Answered by name: the object behind a faking handle is not open. A rename over the name
    // moves the file aside under a hidden name and tells the file so while it replaces the
    // name; a look by the old name meanwhile would describe the file that takes the name, so
    // the look waits for such a rename and goes again when one began while it ran.
    *st = PosixStat();
    const int64_t size = file->getSize();
    std::string looked = name;
    int looked_up = -1;
    for (int attempt = 0; attempt < kNamedStatAttempts; ++attempt) {
      const uint64_t begun = close_tracker_.ReplacingsBegun();
      close_tracker_.WaitWhileReplacing(looked);
      looked = NameOf(file.get());
      *st = PosixStat();
      looked_up = AggregateFS()->stat(looked.c_str(), *st, false, nullptr);
      if (close_tracker_.ReplacingsBegun() == begun) {
        break;
      }
    }
    if (looked_up != 0) {
      const int error = errno;
      std::string directory;
      std::string leaf;
      SplitPathDirFile(looked, &directory, &leaf, false);
      *st = PosixStat();
      if (AggregateFS()->stat(directory.c_str(), *st, false, nullptr) != 0) {
        *st = PosixStat();
      }
      // The object went away behind the descriptor: a plain file without permission bits.
      st->st_ino = DeviceId(name) | kUnreachableInodeBits;
      st->st_mode = S_IFREG;
      st->st_nlink = error == ENOENT ? 0 : 1;
      st->st_size = size < 0 ? 0 : size;
    } else {
      ClientFile* inner = Innermost(file.get());
      if (dynamic_cast<RemoteClientFile*>(inner) == nullptr &&
          dynamic_cast<LocalClientFile*>(inner) == nullptr && !options.copy_all) {
        st->st_ino = DeviceId(name);
      }
    }
    file->pendingUngetc(st);
    const uint64_t device = CloudRootDeviceId();
    if (device != 0) {
      st->st_dev = device;
    }
    if (size >= 0 && OpenAccessMode(file->getFlags()) != O_RDONLY) {
      st->st_size = size;
    }
    ClientFS* serving =
        Selector().Select(name.c_str(), static_cast<int8_t>(options.urifile), options.cloud).first;
    if (serving != LocalFS()) {
      CorrectLinkSize(*this, name, st);
    }
    return 0;
  }
  // By path, relative to the descriptor.
  ClientFilePtr dir_file;
  std::string full = by_descriptor ? name : AbsolutePathAt(fd, path, &dir_file);
  if (full.empty()) {
    errno = ENOENT;
    return -1;
  }
  uint32_t stat_flags = 0;
  if ((flags & (kStatAtNoFollow | kStatAtDescriptor)) != 0 || path == nullptr) {
    stat_flags |= kStatNoFollow;
  }
  if (dir_file && IsFakingHandle(dir_file.get()) && !IsCloudRootDir(NameOf(dir_file.get()))) {
    stat_flags |= kStatStrict;
  }
  return StatPath(full.c_str(), st, stat_flags, nullptr, nullptr);
}

void AlternateFS::StatListed(int fd, const std::vector<std::string>& names,
                             std::vector<ClientFS::ListedStat>& out) {
  out.assign(names.size(), ClientFS::ListedStat{});
  if (names.empty() || fd < 0) {
    return;
  }
  const int saved = errno;
  // StatAt by path relative to a listing's descriptor is a strict, non-following StatPath of
  // the entry's full path; only such descriptors are answered here.
  ClientFilePtr dir_file = LookupDescriptor(fd);
  if (!dir_file || !IsFakingHandle(dir_file.get()) || IsCloudRootDir(NameOf(dir_file.get()))) {
    errno = saved;
    return;
  }
  ClientFS* auxiliary = selector_->GetAuxiliaryClientFS();
  std::string parent;           // the entries' directory as StatPath sees it
  bool parent_ok = false;       // it resolves to itself, through no link, on a cloud back end
  std::vector<std::string> asked_names;
  std::vector<size_t> asked;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      continue;
    }
    const std::string full = AbsolutePathAt(fd, name.c_str(), nullptr);
    const std::string prepared = PreparePath(full.c_str());
    if (prepared.size() <= name.size() + 1 || IsCloudRootDir(prepared) ||
        prepared.compare(prepared.size() - name.size(), name.size(), name) != 0 ||
        prepared[prepared.size() - name.size() - 1] != '/') {
      continue;
    }
    const std::string directory = prepared.substr(0, prepared.size() - name.size() - 1);
    if (directory != parent) {
      if (!asked.empty()) {
        break;  // one directory per call; the rest are stat by name
      }
      parent = directory;
      ClientFS* fs = nullptr;
      uint32_t findings = 0;
      // Resolving the entry's path walks the directory's components as resolving the
      // directory does (each one read as a possible link); when none of them is a link and the
      // directory resolves to itself, the entry's path resolves to itself unless the entry
      // itself is a link, which the back end does not answer.
      const std::string resolved = Resolve(directory.c_str(), kResolveFollow2, 1, 0, &fs,
                                           &findings);
      parent_ok = !resolved.empty() && resolved == directory &&
                  (findings & (kResolveSymlink | kResolveHardLink | kResolveMissing)) == 0 &&
                  fs != nullptr && fs != LocalFS() && fs != auxiliary &&
                  Selector().Select(directory.c_str(), 1, false).first != LocalFS();
    }
    if (!parent_ok) {
      continue;
    }
    // A file open for writing knows its size and pending times better than the back end.
    if (ShareOpenFile(prepared, O_WRONLY, true).file) {
      continue;
    }
    asked_names.push_back(name);
    asked.push_back(i);
  }
  if (!asked.empty()) {
    std::vector<ClientFS::ListedStat> found;
    AggregateFS()->statListed(parent.c_str(), asked_names, found);
    const uint64_t device = CloudRootDeviceId();
    for (size_t k = 0; k < asked.size() && k < found.size(); ++k) {
      ClientFS::ListedStat& listed = found[k];
      if (listed.answer == ClientFS::kListedStat) {
        const uint32_t type = listed.st.st_mode & S_IFMT;
        if (type == S_IFDIR || type == S_IFLNK) {
          continue;  // links and directories are stat by name
        }
        if (device != 0) {
          listed.st.st_dev = device;
        }
      }
      out[asked[k]] = listed;
    }
  }
  errno = saved;
}

// The path of a bucket itself (nothing below it) on a cloud back end.
static bool IsBucketRoot(AlternateFS& core, const std::string& resolved) {
  const OptionSet& options = OptionSet::Global();
  SelectResult selected =
      core.Selector().Select(resolved.c_str(), static_cast<int8_t>(options.urifile), options.cloud);
  auto* remote =
      selected.first != core.LocalFS() ? dynamic_cast<RemoteClientFS*>(selected.first) : nullptr;
  if (remote == nullptr || selected.second == nullptr) {
    return false;
  }
  std::string rest = selected.second;
  while (!rest.empty() && rest.back() == '/') {
    rest.pop_back();
  }
  while (!rest.empty() && rest.front() == '/') {
    rest.erase(0, 1);
  }
  int components = rest.empty() ? 0 : 1;
  for (char c : rest) {
    components += c == '/' ? 1 : 0;
  }
  return components <= remote->BucketComponentCount(resolved.c_str());
}

bool IsBucketRootPath(AlternateFS& core, const std::string& resolved) {
  return IsBucketRoot(core, resolved);
}

int AlternateFS::SetAttributes(int fd, const char* path, const SetAttrRecord& attrs,
                               int resolve_mode) {
  ClientFilePtr dir_file;
  std::string full;
  if (path == nullptr || *path == '\0') {
    dir_file = LookupDescriptor(fd);
    if (!dir_file) {
      errno = EBADF;
      return -1;
    }
    full = NameOf(dir_file.get());
  } else {
    full = AbsolutePathAt(fd, path, &dir_file);
  }
  if (full.empty()) {
    errno = ENOENT;
    return -1;
  }
  int mode = resolve_mode;
  if (dir_file && IsFakingHandle(dir_file.get()) && resolve_mode != kResolveNoFollowRoot) {
    const OptionSet& options = OptionSet::Global();
    ClientFS* selected =
        Selector().Select(full.c_str(), static_cast<int8_t>(options.urifile), options.cloud).first;
    if (selected != LocalFS()) {
      mode = path != nullptr && *path != '\0' && resolve_mode != 0 ? kResolveCloudFollowAll
                                                                   : kResolveNoFollowRoot;
    }
  }
  const OptionSet& options = OptionSet::Global();
  ClientFS* serving = nullptr;
  uint32_t findings = 0;
  std::string target =
      Resolve(full.c_str(), mode, options.urifile, options.cloud ? 1 : 0, &serving, &findings);
  if (target.empty()) {
    SetUnresolvedErrno();
    return -1;
  }
  // A link stored in a bucket never leads a change out of that bucket.
  if (LinkLeavesBucket(*this, full, target, findings)) {
    errno = EACCES;
    return -1;
  }
  if ((findings & kResolveSymlink) != 0 && attrs.HasMode()) {
    if (mode == kResolveNoFollowRoot) {
      errno = EBADF;
      return -1;
    }
    if (mode == kResolveFollow2) {
      errno = ENOTSUP;
      return -1;
    }
  }
  if (AggregateFS()->utimes(target.c_str(), attrs)) {
    return 0;
  }
  // A back end that cannot store attributes fails the change; only a bucket itself, which has
  // no attributes of its own, accepts it as done.
  if (errno == ENOTSUP && IsBucketRoot(*this, target)) {
    errno = 0;
    return 0;
  }
  return -1;
}

int AlternateFS::ChangeMode(int fd, const char* path, uint16_t mode, int resolve_mode) {
  SetAttrRecord attrs;
  attrs.mode = mode & 07777;
  return SetAttributes(fd, path, attrs, resolve_mode);
}

bool AlternateFS::TimesAlreadyShown(const std::string& name, const PosixTime times[2]) {
  constexpr int64_t kKeep = UngetcHandleClientFile::kTimeKeep;
  constexpr int64_t kNow = UngetcHandleClientFile::kTimeNow;
  if (times[0].tv_nsec == kNow || times[1].tv_nsec == kNow) {
    return false;
  }
  const int saved = errno;
  PosixStat st{};
  const bool found = StatPath(name.c_str(), &st, 0x1, nullptr, nullptr) == 0;
  errno = saved;
  if (!found || !S_ISREG(st.st_mode)) {
    return false;
  }
  auto shown = [](const PosixTime& wanted, const PosixTime& has) {
    return wanted.tv_nsec == kKeep ||
           (wanted.tv_sec == has.tv_sec && wanted.tv_nsec == has.tv_nsec);
  };
  return shown(times[0], st.st_atim) && shown(times[1], st.st_mtim);
}

int AlternateFS::wrap_utimensat(int fd, const char* path, const PosixTime* times,
                                int resolve_mode) {
  // Pending times of a file that is still open are applied when it closes.
  std::call_once(g_times_applier_once, [] {
    UngetcHandleClientFile::SetTimesApplier(
        [](int applier_fd, const std::string& name, const PosixTime applied[2], int mode) {
          AlternateFS* core = AlternateFS::Global();
          if (core == nullptr) {
            return -1;
          }
          (void)applier_fd;
          const WriteCache::ClosingTimesScope closing;
          // Most closes find the times where the change put them (nothing the close did moved
          // them): a look at the entry then spares the store a second session for the same
          // values. Only times the entry shows exactly count as kept.
          if (mode == UngetcHandleClientFile::kTimesRecorded &&
              core->TimesAlreadyShown(name, applied)) {
            return 0;
          }
          return core->wrap_utimensat(AT_FDCWD, name.c_str(), applied, mode);
        });
  });
  constexpr int64_t kNow = UngetcHandleClientFile::kTimeNow;
  constexpr int64_t kKeep = UngetcHandleClientFile::kTimeKeep;
  // The POSIX markers (UTIME_NOW, UTIME_OMIT) mean the same as the core's own.
  PosixTime given[2];
  if (times != nullptr) {
    for (int i = 0; i < 2; ++i) {
      given[i] = times[i];
      if (given[i].tv_nsec == UTIME_NOW) {
        given[i] = PosixTime{0, kNow};
      } else if (given[i].tv_nsec == UTIME_OMIT) {
        given[i] = PosixTime{0, kKeep};
      }
    }
    times = given;
  }
  const bool explicit_times =
      times != nullptr && !(times[0].tv_nsec == kNow && times[1].tv_nsec == kNow);
  const bool any = times == nullptr || !(times[0].tv_nsec == kKeep && times[1].tv_nsec == kKeep);
  std::string text = path != nullptr ? path : "";
  int descriptor = fd;
  if (!text.empty()) {
    ClientFilePtr dir_file;
    std::string full = AbsolutePathAt(fd, text.c_str(), &dir_file);
    int mode = resolve_mode;
    if (dir_file && IsFakingHandle(dir_file.get()) && resolve_mode != kResolveNoFollowRoot) {
      mode = resolve_mode != 0 ? kResolveCloudFollowAll : kResolveNoFollowRoot;
    }
    const OptionSet& options = OptionSet::Global();
    ClientFS* serving = nullptr;
    std::string target = full.empty() ? std::string()
                                      : Resolve(full.c_str(), mode, options.urifile,
                                                options.cloud ? 1 : 0, &serving, nullptr);
    if (target.empty()) {
      SetUnresolvedErrno();
      return -1;
    }
    ShareResult open = ShareOpenFile(target, O_RDONLY, true);
    auto* handle = dynamic_cast<HandleClientFile*>(open.file.get());
    if (handle != nullptr && handle->getFd() >= 0 && handle->getFd() != fd) {
      descriptor = handle->getFd();
      text.clear();
    }
  }
  if (text.empty()) {
    ClientFilePtr file = LookupDescriptor(descriptor);
    if (file && any) {
      ClientFilePtr ungetc = GetUngetcFile(file);
      if (auto* pending = dynamic_cast<UngetcHandleClientFile*>(ungetc.get())) {
        if (times != nullptr) {
          pending->SetPendingTimes(UngetcHandleClientFile::kTimesRecorded,
                                   times[0].tv_nsec == kKeep ? PosixTime{0, kKeep} : times[0],
                                   times[1].tv_nsec == kKeep ? PosixTime{0, kKeep} : times[1]);
        } else {
          pending->SetPendingTimes(UngetcHandleClientFile::kTimesNow, PosixTime{0, kNow},
                                   PosixTime{0, kNow});
        }
      }
    }
  }
  SetAttrRecord attrs;
  const PosixTime now = Now();
  auto pick = [&](int index) -> PosixTime {
    if (times == nullptr || times[index].tv_nsec == kNow) {
      return now;
    }
    if (times[index].tv_nsec == kKeep) {
      return PosixTime{SetAttrRecord::kKeepTime, 0};
    }
    return times[index];
  };
  attrs.atime = pick(0);
  attrs.mtime = pick(1);
  const int result =
      SetAttributes(descriptor, text.empty() ? nullptr : text.c_str(), attrs, resolve_mode);
  if (result != 0 && errno == EPERM && !explicit_times) {
    errno = EACCES;
  }
  return result;
}

}  // namespace tovi
