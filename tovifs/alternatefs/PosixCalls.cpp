// The POSIX call layer: path conversions, canned answers for special names, owner repairs of
// stat results, and the errno -> last-error hand-over.
#include "tovifs/alternatefs/PosixCalls.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/win32/LastError.h"
#include "platform/win32/PosixShims.h"
#include "tovifs/alternatefs/CoreUtilities.h"
#include "tovifs/clientfs/AggregateClientFS.h"
#include "tovifs/clientfs/SelectClientFSImpl.h"
#include "tovifs/foundation/Directories.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

constexpr char16_t kPrivateUseBase = 0xF000;

// Code points 0x01..0x1F and " * : < > ? \ | : the characters Windows forbids in names.
constexpr bool IsReservedChar(uint32_t c) {
  if (c >= 0x01 && c <= 0x1F) {
    return true;
  }
  switch (c) {
    case '"': case '*': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return false;
  }
}

// Fails the call: errno and the thread's last-error value.
int FailWith(int error) {
  errno = error;
  win32::SetLastError(static_cast<uint32_t>(error));
  return -1;
}

// Copies the current errno into the last-error value; answers -1. A failure that left no
// errno is reported as EIO, never as "no error".
int FailWithErrno() { return FailWith(errno != 0 ? errno : EIO); }

AlternateFS* Core() { return AlternateFS::Global(); }

// The name after the last '/' or '\'; empty for a path ending in a separator.
std::string_view LastName(std::string_view path) {
  size_t s = path.find_last_of("/\\");
  return s == std::string_view::npos ? path : path.substr(s + 1);
}

enum class SpecialName { kNone, kFolderImage, kDesktopIni };

SpecialName Classify(std::string_view path) {
  std::string_view name = LastName(path);
  if (name == "folder.jpg" || name == "folder.gif") {
    return SpecialName::kFolderImage;
  }
  if (name == "Desktop.ini" || name == "desktop.ini") {
    return SpecialName::kDesktopIni;
  }
  return SpecialName::kNone;
}

uint32_t ProcessUid() {
  static const uint32_t uid = static_cast<uint32_t>(win32::getuidWin32());
  return uid;
}

uint32_t ProcessGid() {
  static const uint32_t gid = static_cast<uint32_t>(win32::getgidWin32());
  return gid;
}

// Repairs the owner of a stat result (errno is preserved).
void CheckOwner(PosixStat* st, const char* name) {
  int saved = errno;
  const char* shown = name != nullptr ? name : "<name not revealed>";
  if (st->st_uid == 0) {
    if (ProcessUid() != 0 && strcmp(shown, "/tovi") != 0 && strcmp(shown, "/toviL") != 0) {
      LogPrintf(kLogWarning,
                "stat/fstat call: %s Unexpected UID == 0 (root)! In this windows version the UID "
                "should always be the user ID %i. This will be returned as 0 and may cause "
                "access issues.\n",
                shown, static_cast<int>(ProcessUid()));
    }
  } else if ((st->st_uid & 0xFFFF) == 0xFFFE) {
    // Every stat of such a file meets it again (a chown to nobody on a test bucket wrote three
    // lines a stat): said once at WARNING, then at DEBUG.
    static std::atomic<bool> said{false};
    LogPrintf(said.exchange(true) ? kLogDebug : kLogWarning,
              "stat/fstat call: %s Unexpected UID == -2 (FspUnmappedUid)! In this windows "
              "version the UID should always be the user ID %i. This will be returned as "
              "current user.\n",
              shown, static_cast<int>(ProcessUid()));
    st->st_uid = ProcessUid();
  }
  if (st->st_gid == 0) {
    st->st_gid = st->st_uid;
  }
  errno = saved;
}

// Stat of a UTF-16 path with the canned answers; flags 0 follows, 0x1 does not.
int StatWide(const char16_t* wide, PosixStat* st, uint32_t flags) {
  std::string path;
  if (!ConvertWidePath(wide, &path)) {
    return FailWithErrno();
  }
  AlternateFS* core = Core();
  if (core == nullptr || st == nullptr) {
    return FailWith(EFAULT);
  }
  switch (Classify(path)) {
    case SpecialName::kFolderImage:
      core->StatPath("/tovi", st, 0, nullptr, nullptr);
      st->st_mode = S_IFREG | 0444;
      st->st_uid = ProcessUid();
      st->st_gid = ProcessGid();
      CheckOwner(st, path.c_str());
      return 0;
    case SpecialName::kDesktopIni:
      return FailWith(ENOENT);
    case SpecialName::kNone:
      break;
  }
  if (core->StatPath(path.c_str(), st, flags, nullptr, nullptr) != 0) {
    return FailWithErrno();
  }
  CheckOwner(st, path.c_str());
  return 0;
}

}  // namespace

size_t PathToUtf8(const char16_t* wide, char* buffer, size_t size) {
  if (wide == nullptr || wide[0] == 0) {
    if (buffer != nullptr && size != 0) {
      buffer[0] = '\0';
    }
    return 0;
  }
  std::string out;
  std::u16string_view text(wide);
  size_t run_start = 0;
  auto flush_run = [&](size_t end) -> bool {
    if (end > run_start) {
      std::string part = win32::WideToUtf8(text.substr(run_start, end - run_start));
      if (part.empty()) {
        return false;
      }
      out += part;
    }
    return true;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t unit = text[i];
    // The stand-in of a backslash stays as it is: in the core it is the name form of a
    // backslash (a plain one would separate components).
    if (unit >= kPrivateUseBase && unit <= kPrivateUseBase + 0x7F &&
        unit != kPrivateUseBase + '\\' && IsReservedChar(unit - kPrivateUseBase)) {
      if (!flush_run(i)) {
        return 0;
      }
      out += static_cast<char>(unit - kPrivateUseBase);
      run_start = i + 1;
    }
  }
  if (!flush_run(text.size())) {
    return 0;
  }
  if (buffer == nullptr || out.size() + 1 > size) {
    return 0;
  }
  memcpy(buffer, out.c_str(), out.size() + 1);
  return out.size();
}

int PathToWide(const char* utf8, char16_t* buffer, size_t size) {
  if (utf8 == nullptr || utf8[0] == '\0') {
    if (buffer != nullptr && size != 0) {
      buffer[0] = 0;
    }
    return 0;
  }
  std::u16string wide = win32::Utf8ToWide(utf8);
  if (wide.empty() || buffer == nullptr || wide.size() + 1 > size) {
    if (buffer != nullptr && size != 0) {
      buffer[0] = 0;
    }
    return -1;
  }
  for (size_t i = 0; i < wide.size(); ++i) {
    char16_t unit = wide[i];
    buffer[i] = unit < 0x80 && IsReservedChar(unit) ? static_cast<char16_t>(kPrivateUseBase + unit)
                                                     : unit;
  }
  buffer[wide.size()] = 0;
  return static_cast<int>(wide.size() + 1);
}

bool ConvertWidePath(const char16_t* wide, std::string* out) {
  out->clear();
  if (wide == nullptr || wide[0] == 0) {
    return true;
  }
  // A backslash inside a name arrives as its private-use stand-in and stays so (its name
  // form): the core and the resolver take a plain backslash for a separator, so "a\b" would
  // reach the file "b" in directory "a", and "..\x" a directory above.
  // A UTF-16 unit takes at most three bytes in UTF-8 (a surrogate pair four for its two).
  std::string buffer(3 * std::char_traits<char16_t>::length(wide) + 1, '\0');
  const size_t n = PathToUtf8(wide, buffer.data(), buffer.size());
  if (n == 0) {
    errno = EINVAL;
    return false;
  }
  if (n + 1 > kPathBufferSize) {
    errno = ENAMETOOLONG;
    return false;
  }
  buffer.resize(n);
  *out = std::move(buffer);
  return true;
}

std::string WidePathToString(const char16_t* wide) {
  std::string out;
  if (!ConvertWidePath(wide, &out)) {
    out.clear();
  }
  return out;
}

int wrap_stat(const char16_t* path, PosixStat* st) { return StatWide(path, st, 0); }

int wrap_lstat(const char16_t* path, PosixStat* st) { return StatWide(path, st, 0x1); }

int wrap_stat_utf8(const char* path, PosixStat* st) {
  AlternateFS* core = Core();
  if (core == nullptr || st == nullptr) {
    return FailWith(EFAULT);
  }
  if (core->StatPath(path, st, 0, nullptr, nullptr) != 0) {
    return FailWithErrno();
  }
  CheckOwner(st, "from wrap_stat");
  return 0;
}

int wrap_fstat(int fd, PosixStat* st) {
  AlternateFS* core = Core();
  if (core == nullptr || st == nullptr) {
    return FailWith(EFAULT);
  }
  // Holding the file keeps it alive while its attributes are read.
  ClientFilePtr held = core->LookupDescriptor(fd);
  if (core->StatAt(fd, nullptr, st, 0x100) != 0) {
    return FailWithErrno();
  }
  CheckOwner(st, "<fstat>");
  return 0;
}

int wrap_fstatat(int fd, const char16_t* path, PosixStat* st) {
  std::string utf8;
  if (!ConvertWidePath(path, &utf8)) {
    return FailWithErrno();
  }
  AlternateFS* core = Core();
  if (core == nullptr || st == nullptr) {
    return FailWith(EFAULT);
  }
  if (core->StatAt(fd, utf8.c_str(), st, 0x100) != 0) {
    return FailWithErrno();
  }
  CheckOwner(st, utf8.c_str());
  return 0;
}

void wrap_fstatat_listed(int fd, const std::vector<std::u16string>& names,
                         std::vector<ClientFS::ListedStat>& out) {
  out.assign(names.size(), ClientFS::ListedStat{});
  AlternateFS* core = Core();
  if (core == nullptr) {
    return;
  }
  const int saved = errno;
  std::vector<std::string> utf8(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    if (!ConvertWidePath(names[i].c_str(), &utf8[i])) {
      utf8[i].clear();  // not answered: wrap_fstatat reports it
    }
  }
  core->StatListed(fd, utf8, out);
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].answer == ClientFS::kListedStat) {
      CheckOwner(&out[i].st, utf8[i].c_str());
    }
  }
  errno = saved;
}

int wrap_open(const char16_t* path, int flags, uint32_t mode) {
  std::string utf8;
  if (path == nullptr || !ConvertWidePath(path, &utf8)) {
    return FailWith(EINVAL);
  }
  AlternateFS* core = Core();
  if (core == nullptr) {
    return FailWith(ENXIO);
  }
  ClientFilePtr file;
  switch (Classify(utf8)) {
    case SpecialName::kFolderImage: {
      std::string image = GetConfigDirectory(true) + "folder.jpg";
      file = core->wrap_open(image.c_str(), O_RDONLY, 0);
      break;
    }
    case SpecialName::kDesktopIni:
      return FailWith(ENOENT);
    case SpecialName::kNone:
      file = core->wrap_open(utf8.c_str(), flags, mode & 0xFFFF);
      break;
  }
  if (!file) {
    return FailWithErrno();
  }
  auto* handle = dynamic_cast<HandleClientFile*>(file.get());
  if (handle == nullptr) {
    return FailWith(EBADF);
  }
  return handle->getFd();
}

int wrap_close(int fd) {
  AlternateFS* core = Core();
  if (core == nullptr) {
    return FailWith(EBADF);
  }
  // The release: once the file's close has handed its upload on (opens of the path wait for
  // that through the close mark), opens that waited for this release go on.
  struct ReleaseDone {
    AlternateFS* core;
    int fd;
    ~ReleaseDone() { core->Closes().Released(fd); }
  } release_done{core, fd};
  if (core->CloseDescriptor(fd)) {
    return 0;
  }
  int slot = core->LockDescriptorSlot(fd);
  if (slot == 1) {
    return FailWith(EBADF);
  }
  if (slot == 2) {
    // An open of this descriptor was still registering it: try once more now that it is done.
    core->UnlockDescriptorSlot(fd);
    return core->CloseDescriptor(fd) ? 0 : FailWith(EBADF);
  }
  core->MarkSlotClosed(fd);
  core->UnlockDescriptorSlot(fd);
  return FailWith(EBADF);
}

namespace {

// Marks a file as written by this process (bit 0x2: no further sharing) before a write.
void MarkWriteSharing(const ClientFilePtr& file) {
  auto* named = dynamic_cast<NamedClientFile*>(file.get());
  if (named == nullptr) {
    return;
  }
  int bits = named->getProcessSharingBits();
  if ((bits & ~kShareNone) != 0 && (bits & (0x2 | 0x4)) == 0) {
    named->SetBitsProcessSharing(kShareRefuse);
  }
}

}  // namespace

int64_t wrap_pread(int fd, void* buffer, uint64_t count, int64_t offset) {
  AlternateFS* core = Core();
  ClientFilePtr file = core != nullptr ? core->LookupDescriptor(fd) : nullptr;
  if (!file) {
    return FailWith(EBADF);
  }
  int64_t n = file->pread(buffer, count, offset);
  if (n < 0) {
    return FailWithErrno();
  }
  return n;
}

int64_t wrap_pwrite(int fd, const void* buffer, uint64_t count, int64_t offset) {
  AlternateFS* core = Core();
  ClientFilePtr file = core != nullptr ? core->LookupDescriptor(fd) : nullptr;
  if (!file) {
    return FailWith(EBADF);
  }
  MarkWriteSharing(file);
  core->Closes().ClearReleasePending(fd);  // a duplicate descriptor still writes
  core->Closes().NoteWritten(fd);
  int64_t n = file->pwrite(buffer, count, offset);
  if (n < 0) {
    return FailWithErrno();
  }
  return n;
}

int wrap_flush(int fd) {
  AlternateFS* core = Core();
  ClientFilePtr file = core != nullptr ? core->LookupDescriptor(fd) : nullptr;
  if (!file) {
    return FailWith(EBADF);
  }
  return file->flush() == 0 ? 0 : FailWithErrno();
}

int wrap_flush_on_close(int fd) {
  AlternateFS* core = Core();
  ClientFilePtr file = core != nullptr ? core->LookupDescriptor(fd) : nullptr;
  if (!file) {
    return FailWith(EBADF);
  }
  // The program's close(2) returns with this answer, before the release: an open of the path
  // meanwhile waits for the release, so that it sees what this writer wrote. A writer that
  // changed nothing (touch opens, dups and closes one descriptor, then sets the times by name
  // while the duplicate stays open) leaves nothing to wait for: the open would wait out the
  // whole limit for a release that comes only after it.
  int flags = 0;
  std::string path;
  if (core->OpenFileInfo(file.get(), &flags, &path) && (flags & O_ACCMODE) != O_RDONLY &&
      !path.empty() && (core->Closes().WasWritten(fd) || (flags & O_TRUNC) != 0)) {
    core->Closes().SetReleasePending(fd, path);
  }
  return file->flushOnClose() == 0 ? 0 : FailWithErrno();
}

int wrap_ftruncate(int fd, int64_t length) {
  AlternateFS* core = Core();
  ClientFilePtr file = core != nullptr ? core->LookupDescriptor(fd) : nullptr;
  if (!file) {
    return FailWith(EBADF);
  }
  MarkWriteSharing(file);
  core->Closes().ClearReleasePending(fd);  // a duplicate descriptor still writes
  core->Closes().NoteWritten(fd);
  return core->wrap_ftruncate(file, length) == 0 ? 0 : FailWithErrno();
}

int64_t wrap_copy_range(int source_fd, int64_t source_offset, int target_fd,
                        int64_t target_offset, int64_t length) {
  AlternateFS* core = Core();
  ClientFilePtr source = core != nullptr ? core->LookupDescriptor(source_fd) : nullptr;
  ClientFilePtr target = core != nullptr ? core->LookupDescriptor(target_fd) : nullptr;
  int source_flags = 0;
  int target_flags = 0;
  std::string from;
  std::string to;
  if (!source || !target || !core->OpenFileInfo(source.get(), &source_flags, &from) ||
      !core->OpenFileInfo(target.get(), &target_flags, &to) ||
      (target_flags & O_ACCMODE) == O_RDONLY || (source_flags & O_ACCMODE) == O_WRONLY) {
    return FailWith(EBADF);
  }
  if (source_offset < 0 || target_offset < 0 || length < 0) {
    return FailWith(EINVAL);
  }
  const int64_t size = source->getSize();
  if (size < 0) {
    return FailWithErrno();
  }
  if (length == 0 || source_offset >= size) {
    return 0;
  }
  // The service copies whole objects: a part of a file, a target with bytes of its own beyond
  // the copy, or a file onto itself is left to the caller, which copies the bytes.
  const int64_t held = target->getSize();
  if (source_offset != 0 || target_offset != 0 || length < size || held < 0 || held > size ||
      from == to) {
    return FailWith(ENOTSUP);
  }
  // Bytes a writer of this mount still holds for the source are not in its object yet: the
  // caller copies what the source's descriptor reads.
  if (core->ShareOpenFile(from, O_WRONLY, true).file) {
    return FailWith(ENOTSUP);
  }
  MarkWriteSharing(target);
  core->Closes().ClearReleasePending(target_fd);
  core->Closes().NoteWritten(target_fd);
  const int64_t copied =
      core->copy(from.c_str(), to.c_str(), false, source.get(), target.get(), size, 0, 0);
  if (copied < 0) {
    // Nothing reached the target (it takes a copy only once the copy is made): the caller
    // copies the bytes itself, and reports what that copy meets.
    LogPrintf(kLogDebug, "copy of %s to %s on the service: %s; left to the caller", from.c_str(),
              to.c_str(), strerror(errno));
    return FailWith(ENOTSUP);
  }
  return copied;
}

int wrap_fchown(int fd, uint32_t uid, uint32_t gid) {
  AlternateFS* core = Core();
  if (core == nullptr) {
    return FailWith(EBADF);
  }
  return core->wrap_fchownat(fd, "", uid, gid, 2) == 0 ? 0 : FailWithErrno();
}

int wrap_fchmod(int fd, uint16_t mode) {
  AlternateFS* core = Core();
  if (core == nullptr) {
    return FailWith(EBADF);
  }
  return core->ChangeMode(fd, "", mode, kResolveNoFollowRoot) == 0 ? 0 : FailWithErrno();
}

int wrap_futimens(int fd, const PosixTime times[2]) {
  AlternateFS* core = Core();
  if (core == nullptr) {
    errno = EBADF;
    return -1;
  }
  return core->wrap_utimensat(fd, nullptr, times, kResolveNoFollowRoot);
}

std::string wrap_get_fd_path(int fd) {
  AlternateFS* core = Core();
  ClientFilePtr file = core != nullptr ? core->LookupDescriptor(fd) : nullptr;
  auto* named = dynamic_cast<NamedClientFile*>(file.get());
  return named != nullptr ? named->getName() : std::string();
}

DirectoryStream* wrap_opendir(const char* path, uint8_t listing_flags) {
  AlternateFS* core = Core();
  if (core == nullptr) {
    FailWith(ENXIO);
    return nullptr;
  }
  DirectoryStream* stream = core->wrap_opendir(-1, path, false, listing_flags);
  if (stream == nullptr) {
    FailWithErrno();
  }
  return stream;
}

DirectoryEntry* wrap_readdir(DirectoryStream* stream) {
  AlternateFS* core = Core();
  DirectoryEntry* entry = core != nullptr ? core->wrap_readdir(stream) : nullptr;
  if (entry == nullptr) {
    // The end of the listing leaves errno as it was (0 when the caller cleared it).
    win32::SetLastError(static_cast<uint32_t>(errno));
  }
  return entry;
}

int wrap_closedir(DirectoryStream* stream) {
  AlternateFS* core = Core();
  if (core == nullptr) {
    return FailWith(EBADF);
  }
  int result = core->wrap_closedir(stream);
  if (result == -1) {
    FailWithErrno();
  }
  return result;
}

int wrap_seekdir(DirectoryStream* stream, int64_t position) {
  AlternateFS* core = Core();
  if (core != nullptr) {
    core->wrap_seekdir(stream, position);
  }
  return 0;
}

int64_t wrap_telldir(DirectoryStream* stream) {
  AlternateFS* core = Core();
  int64_t position = core != nullptr ? core->wrap_telldir(stream) : -1;
  if (position == -1) {
    FailWithErrno();
  }
  return position;
}

int wrap_rewinddir(DirectoryStream* stream) {
  AlternateFS* core = Core();
  if (core != nullptr) {
    core->wrap_rewinddir(stream);
  }
  return 0;
}

int wrap_dirfd(DirectoryStream* stream) {
  AlternateFS* core = Core();
  int fd = core != nullptr ? core->wrap_dirfd(stream) : -1;
  if (fd == -1) {
    FailWithErrno();
  }
  return fd;
}

int wrap_unlink(const char* path) {
  AlternateFS* core = Core();
  if (core == nullptr) {
    return FailWith(ENXIO);
  }
  return core->wrap_unlinkat(AT_FDCWD, path, 0) == 0 ? 0 : FailWithErrno();
}

int wrap_rmdir(const char* path) {
  AlternateFS* core = Core();
  if (core == nullptr) {
    return FailWith(ENXIO);
  }
  return core->wrap_unlinkat(AT_FDCWD, path, AT_REMOVEDIR) == 0 ? 0 : FailWithErrno();
}

int wrap_mkdir(const char16_t* path, uint32_t mode) {
  std::string utf8;
  if (path == nullptr || !ConvertWidePath(path, &utf8)) {
    return FailWith(EINVAL);
  }
  AlternateFS* core = Core();
  if (core == nullptr) {
    return FailWith(ENXIO);
  }
  return core->wrap_mkdirat(AT_FDCWD, utf8.c_str(), mode) == 0 ? 0 : FailWithErrno();
}

int wrap_symlink(const char* target, const char16_t* link_path) {
  std::string utf8;
  if (link_path == nullptr || !ConvertWidePath(link_path, &utf8)) {
    return FailWith(EINVAL);
  }
  AlternateFS* core = Core();
  if (core == nullptr) {
    return FailWith(ENXIO);
  }
  return core->wrap_symlinkat(target, AT_FDCWD, utf8.c_str()) ? 0 : FailWithErrno();
}

int64_t wrap_readlink(const char* path, char16_t* buffer, size_t units) {
  constexpr size_t kTargetBuffer = 4096;  // the longest target Linux takes, and its NUL
  AlternateFS* core = Core();
  if (core == nullptr) {
    errno = ENXIO;
    return -1;
  }
  char target[kTargetBuffer];
  uint64_t size = units < kTargetBuffer ? units : kTargetBuffer;
  int64_t n = core->wrap_readlink(path, target, size);
  if (n >= 0) {
    // The core copies the NUL only when it fits; the conversion needs a terminated text.
    std::string text(target, static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size);
    if (PathToWide(text.c_str(), buffer, units) < 0 && !text.empty()) {
      errno = ENAMETOOLONG;
      return -1;
    }
  } else if (buffer != nullptr && units != 0) {
    buffer[0] = 0;
  }
  return n;
}

char16_t* wrap_resolve_link(const char16_t* path, char16_t* buffer, size_t units, uint8_t mode,
                            bool relative) {
  std::string utf8;
  if (!ConvertWidePath(path, &utf8)) {
    return nullptr;
  }
  AlternateFS* core = Core();
  if (core == nullptr) {
    errno = ENXIO;
    return nullptr;
  }
  PosixStat st;
  std::string resolved;
  uint32_t flags = relative ? static_cast<uint32_t>(mode) + 1 : (mode ^ 0x11u);
  if (core->StatPath(utf8.c_str(), &st, flags, &resolved, nullptr) != 0) {
    return nullptr;
  }
  if (PathToWide(resolved.c_str(), buffer, units) <= 0) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  return buffer;
}

int wrap_rename(const char16_t* source, const char16_t* target, int no_replace) {
  std::string from;
  std::string to;
  if (source == nullptr || target == nullptr || !ConvertWidePath(source, &from) ||
      !ConvertWidePath(target, &to)) {
    return FailWith(EINVAL);
  }
  AlternateFS* core = Core();
  if (core == nullptr) {
    return FailWith(ENXIO);
  }
  return core->wrap_renameat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), no_replace & 0xFF) == 0
             ? 0
             : FailWithErrno();
}

int wrap_link(const char16_t* existing, const char16_t* new_path) {
  std::string from;
  std::string to;
  if (existing == nullptr || new_path == nullptr || !ConvertWidePath(existing, &from) ||
      !ConvertWidePath(new_path, &to)) {
    return FailWith(EINVAL);
  }
  AlternateFS* core = Core();
  if (core == nullptr) {
    return FailWith(ENXIO);
  }
  return core->wrap_linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) ? 0 : FailWithErrno();
}

int wrap_setxattr(const char* path, const char* name, const void* value, size_t size,
                  int flags) {
  AlternateFS* core = Core();
  if (core == nullptr) {
    return FailWith(ENXIO);
  }
  int result = core->wrap_setxattr(path, name, value, size, flags, kResolveNoFollowRoot);
  return result == -1 ? FailWithErrno() : result;
}

int64_t wrap_getxattr(const char* path, const char* name, void* buffer, size_t size) {
  if (path != nullptr && name != nullptr && strcmp(name, "user.qb.local_path") == 0) {
    size_t length = strlen(path);
    if (buffer == nullptr || size == 0) {
      return static_cast<int64_t>(length + 1);
    }
    if (length < size) {
      memcpy(buffer, path, length + 1);
      return static_cast<int64_t>(length);
    }
    return FailWith(E2BIG);
  }
  AlternateFS* core = Core();
  if (core == nullptr) {
    errno = ENXIO;
    return -1;
  }
  return core->wrap_getxattr(path, name, buffer, size, kResolveNoFollowRoot);
}

namespace {

// Runs an attribute call of the serving back end on the path, resolved without following a
// final link: 0, or -1 with last error.
template <typename Call>
int WithResolvedAttributePath(const char* path, Call call) {
  AlternateFS* core = Core();
  if (core == nullptr) {
    return FailWith(ENXIO);
  }
  const OptionSet& options = OptionSet::Global();
  ClientFS* serving = nullptr;
  std::string resolved = core->Resolve(path, kResolveNoFollowRoot, options.urifile,
                                       options.cloud ? 1 : 0, &serving, nullptr);
  if (resolved.empty()) {
    return FailWith(ENOENT);
  }
  errno = 0;
  return call(core->Aggregate(), resolved.c_str()) ? 0 : FailWithErrno();
}

}  // namespace

int wrap_removexattr(const char* path, const char* name) {
  if (path == nullptr || name == nullptr || *path == '\0' || *name == '\0') {
    return FailWith(EINVAL);
  }
  AlternateFS* core = Core();
  // Another user's removal of a control attribute is refused alike on every back end.
  if (core != nullptr && !core->MayRemoveAttribute(name)) {
    return FailWith(EPERM);
  }
  if (core != nullptr && IsCloudRootDir(path)) {
    return core->RemoveVolumeVariable(name) == 0 ? 0 : FailWithErrno();
  }
  return WithResolvedAttributePath(
      path, [&](ClientFS& fs, const char* resolved) { return fs.removeXattr(resolved, name); });
}

int wrap_listxattr(const char* path, std::vector<std::string>* names) {
  if (path == nullptr || names == nullptr || *path == '\0') {
    return FailWith(EINVAL);
  }
  return WithResolvedAttributePath(
      path, [&](ClientFS& fs, const char* resolved) { return fs.listXattr(resolved, *names); });
}

int wrap_same_credentials(const char* path1, const char* path2) {
  AlternateFS* core = Core();
  return core != nullptr ? core->sameCredentials(path1, path2) : 0;
}

bool wrap_remote_copy(const char* source, const char* target) {
  AlternateFS* core = Core();
  return core != nullptr && core->RemoteCopy(source, target, true) >= 0;
}

bool wrap_handle_state(int fd) {
  AlternateFS* core = Core();
  return core != nullptr && core->CancelUpload(fd) >= 0;
}

std::string wrap_cloud_uri(const char* path) {
  AlternateFS* core = Core();
  return CloudUriToFullString(core != nullptr ? core->GetCloudUri(path) : CLOUDURI());
}

void* wrap_set_pin_state_callback(void* callback) {
  AlternateFS* core = Core();
  return core != nullptr ? core->Selector().SetPinStateCallback(callback, nullptr) : nullptr;
}

void wrap_shutdown() {
  AlternateFS* core = Core();
  if (core != nullptr) {
    core->Shutdown();
  }
}

void wrap_set_process_hook(ProcessHook hook, bool force) {
  AlternateFS* core = Core();
  if (core != nullptr) {
    core->SetProcessHook(std::move(hook), force);
  }
}

}  // namespace tovi
