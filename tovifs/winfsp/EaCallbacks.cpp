// GetEa and SetEa: extended attributes through the core, and the attributes the volume answers
// itself (three-step server-side copy, background upload state, change notices still to send).
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tovifs/alternatefs/PosixCalls.h"
#include "tovifs/files/WriteCache.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/notify/NotificationsDispatchHub.h"
#include "tovifs/winfsp/CallbackFrame.h"
#include "tovifs/winfsp/Notifications.h"
#include "tovifs/winfsp/RemoteCopyRequests.h"
#include "tovifs/winfsp/SlowOperations.h"

namespace tovi::frontend {
namespace {

constexpr char kCanRemoteCopy[] = "user.qb.CanRemoteCopy";
constexpr char kRemoteCopyTarget[] = "user.qb.RemoteCopyTarget";
constexpr char kDoRemoteCopy[] = "user.qb.DoRemoteCopy";
constexpr char kBackgroundBusyState[] = "user.qb.BackgroundBusyState";
constexpr char kUnsentNotifications[] = "user.qb.UnsentNotifications";
// The hexadecimal digits of a server-side copy token.
constexpr size_t kTokenLength = 32;

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, strlen(prefix), prefix) == 0;
}

int64_t Fail(int error) {
  errno = error;
  return -1;
}

RequestOwner OwnerOfRequest() {
  RequestCaller caller = CurrentCaller();
  return RequestOwner{caller.pid, caller.uid};
}

// Whether the request comes from the mounting user or root (or from the service itself).
bool CallerIsMountingUser() {
  const RequestCaller caller = CurrentCaller();
  return !caller.known || caller.uid == 0 || caller.uid == ::getuid();
}

// Whether the caller may remove `path` from its directory: write and search permission on the
// directory, and with the sticky bit ownership of the file or the directory. Root may.
bool CallerMayDelete(const std::string& path) {
  RequestCaller caller = CurrentCaller();
  if (!caller.known || caller.uid == 0) {
    return true;
  }
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return false;
  }
  std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  PosixStat dir, file;
  if (wrap_stat_utf8(parent.c_str(), &dir) != 0 || wrap_stat_utf8(path.c_str(), &file) != 0) {
    return false;
  }
  uint32_t bits;
  if (dir.st_uid == caller.uid) {
    bits = (dir.st_mode >> 6) & 7;
  } else if (dir.st_gid == caller.gid) {
    bits = (dir.st_mode >> 3) & 7;
  } else {
    bits = dir.st_mode & 7;
  }
  if ((bits & 3) != 3) {
    return false;
  }
  if ((dir.st_mode & S_ISVTX) != 0 && file.st_uid != caller.uid && dir.st_uid != caller.uid) {
    return false;
  }
  return true;
}

// Control attributes change the volume's behaviour: only the mounting user or root may set
// them.
bool IsControlAttribute(const std::string& name) {
  return StartsWith(name, "user.qb.") || StartsWith(name, "user.tovi.");
}

// Whether the request being served changes attributes (setxattr, removexattr).
bool ServesAttributeChange() {
  FSP_FILE_SYSTEM_OPERATION_CONTEXT* context = FspFileSystemGetOperationContext();
  return context != nullptr && context->Request != nullptr &&
         context->Request->Kind == FspTransactSetEaKind;
}

}  // namespace

int64_t AnswerQbAttribute(FSP_FILE_SYSTEM* fs, const std::string& path, const std::string& name,
                          char* buffer, size_t size) {
  const MountContext& mount = MountOf(fs);
  RemoteCopyRequests& requests = GlobalRemoteCopyRequests();
  if (name == kCanRemoteCopy) {
    PosixStat st;
    if (wrap_stat_utf8(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) == S_IFDIR) {
      return Fail(ENXIO);
    }
    if (size == 0) {
      // A size probe: the length of a token, without registering one.
      return static_cast<int64_t>(kTokenLength + 1);
    }
    std::string token = requests.Register(path, OwnerOfRequest());
    if (token.empty()) {
      return Fail(EIO);
    }
    if (buffer == nullptr || token.size() + 1 > size) {
      requests.Take(token, OwnerOfRequest());
      return Fail(E2BIG);
    }
    memcpy(buffer, token.c_str(), token.size() + 1);
    return static_cast<int64_t>(token.size() + 1);
  }
  if (StartsWith(name, kRemoteCopyTarget) && name.size() >= strlen(kRemoteCopyTarget) + 2) {
    const RequestOwner owner = OwnerOfRequest();
    if (mount.ReadOnly) {
      return Fail(EROFS);
    }
    int32_t move = name[strlen(kRemoteCopyTarget)] == '1' ? 1 : 0;
    std::string token = name.substr(strlen(kRemoteCopyTarget) + 1);
    PosixStat st;
    if (wrap_stat_utf8(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) != S_IFDIR) {
      return Fail(EBADF);
    }
    std::optional<RemoteCopyRequest> request = requests.Find(token, owner);
    if (!request) {
      return Fail(EBADF);
    }
    if (size == 0) {
      return 1;  // a size probe: the request is neither checked nor recorded, the token stays
    }
    std::string uri = wrap_cloud_uri(request->source.c_str());
    if (uri.empty() || uri == "://" ||
        !wrap_same_credentials(request->source.c_str(), path.c_str())) {
      requests.Take(token, owner);
      return Fail(EBADF);
    }
    size_t slash = request->source.find_last_of('/');
    if (slash == std::string::npos || slash + 1 == request->source.size()) {
      requests.Take(token, owner);
      return Fail(EBADF);
    }
    std::string target = path;
    if (target.empty() || target.back() != '/') {
      target += '/';
    }
    target += request->source.substr(slash + 1);
    if (!requests.SetTarget(token, owner, target, move)) {
      requests.Take(token, owner);
      return Fail(EBADF);
    }
    if (buffer == nullptr || size < 2) {
      requests.Take(token, owner);
      return Fail(E2BIG);
    }
    buffer[0] = 0;
    return 1;
  }
  if (StartsWith(name, kDoRemoteCopy)) {
    if (size == 0) {
      // A size probe copies nothing and leaves the token for the read that asks for the copy.
      if (!requests.Find(name.substr(strlen(kDoRemoteCopy)), OwnerOfRequest())) {
        return Fail(ENXIO);
      }
      return 1;
    }
    if (buffer == nullptr || size < 2) {
      return Fail(E2BIG);
    }
    std::optional<RemoteCopyRequest> request =
        requests.Take(name.substr(strlen(kDoRemoteCopy)), OwnerOfRequest());
    if (!request) {
      return Fail(ENXIO);
    }
    if (request->move == 1 && !CallerMayDelete(request->source)) {
      return Fail(EACCES);
    }
    if (!wrap_remote_copy(request->source.c_str(), request->target.c_str())) {
      buffer[0] = 1;
      return 1;
    }
    if (request->move == 1 && wrap_unlink(request->source.c_str()) != 0) {
      LogPrintf(kLogError, "DoRemoteCopy: removing the source %s after the copy failed: %s\n",
                request->source.c_str(), strerror(errno));
    }
    NotifyRemoteCopy(fs, *request);
    buffer[0] = 0;
    return 1;
  }
  if (name == kUnsentNotifications) {
    // What this mount still owes the notification service, as decimal text: the change events
    // no service has taken yet, and the uploads still running, whose end announces the stored
    // file. "0" once everything it announces is out (always with notifications off).
    if (!CallerIsMountingUser()) {
      return Fail(EPERM);
    }
    NotificationsDispatchHub* hub = NotificationsDispatchHub::Instance();
    const uint64_t unsent = hub == nullptr ? 0
                                           : static_cast<uint64_t>(hub->UnsentCount()) +
                                                 WriteCache::Instance()->PendingCount();
    const std::string text = std::to_string(unsent);
    if (size == 0) {
      return static_cast<int64_t>(text.size());
    }
    if (buffer == nullptr || text.size() > size) {
      return Fail(E2BIG);
    }
    memcpy(buffer, text.data(), text.size());
    return static_cast<int64_t>(text.size());
  }
  if (name == kBackgroundBusyState) {
    // It names the paths others are busy with: for the mounting user (or root) alone.
    if (!CallerIsMountingUser()) {
      return Fail(EPERM);
    }
    SlowOperations& tracker = GlobalSlowOperations();
    std::optional<SlowOpEntry> entry = tracker.BusyEntry();
    if (!entry || entry->path.empty()) {
      if (buffer != nullptr && size > 0) {
        buffer[0] = 0;
      }
      return 0;
    }
    std::string text = tracker.DescribeSlowOps(*entry);
    if (size == 0) {
      return static_cast<int64_t>(text.size());
    }
    if (buffer == nullptr || text.size() > size) {
      return Fail(E2BIG);
    }
    memcpy(buffer, text.data(), text.size());
    if (text.size() < size) {
      buffer[text.size()] = 0;
    }
    return static_cast<int64_t>(text.size());
  }
  return wrap_getxattr(path.c_str(), name.c_str(), buffer, size);
}

namespace {

// The names of every attribute of the file, as a chain of entries without values (each entry
// 4-aligned, the last with NextEntryOffset 0).
NTSTATUS ListEaNames(const std::string& path, PVOID answer, ULONG answer_length,
                     PULONG transferred) {
  std::vector<std::string> names;
  if (wrap_listxattr(path.c_str(), &names) != 0) {
    return StatusFromErrno();
  }
  char* out = static_cast<char*>(answer);
  size_t used = 0;
  FILE_FULL_EA_INFORMATION* previous = nullptr;
  for (const std::string& name : names) {
    if (name.empty() || name.size() > 0xFF) {
      continue;
    }
    const size_t start = (used + 3) & ~size_t{3};
    const size_t size = kFullEaHeaderSize + name.size() + 1;
    if (out == nullptr || start + size > answer_length) {
      return STATUS_BUFFER_OVERFLOW;
    }
    auto* entry = reinterpret_cast<FILE_FULL_EA_INFORMATION*>(out + start);
    entry->NextEntryOffset = 0;
    entry->Flags = 0;
    entry->EaNameLength = static_cast<UINT8>(name.size());
    entry->EaValueLength = 0;
    memcpy(entry->EaName, name.c_str(), name.size() + 1);
    if (previous != nullptr) {
      previous->NextEntryOffset =
          static_cast<ULONG>(start - (reinterpret_cast<char*>(previous) - out));
    }
    previous = entry;
    used = start + size;
  }
  *transferred = static_cast<ULONG>(used);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS GetEa(FSP_FILE_SYSTEM* fs, PVOID file_context, PFILE_GET_EA_INFORMATION request,
               ULONG request_length, PVOID answer, ULONG answer_length, PULONG transferred) {
  return Guarded([&]() -> NTSTATUS {
    *transferred = 0;
    int fd = DescriptorOf(ContextOf(file_context));
    if (fd < 0) {
      return NtStatusFromErrno(ENXIO);
    }
    if (request == nullptr && request_length == 0) {
      return ListEaNames(wrap_get_fd_path(fd), answer, answer_length, transferred);
    }
    if (request == nullptr || request_length < kGetEaHeaderSize ||
        request_length < kGetEaHeaderSize + request->EaNameLength) {
      return STATUS_INVALID_EA_NAME;
    }
    std::string path = wrap_get_fd_path(fd);
    std::string name(request->EaName, request->EaNameLength);
    // The look a removal (or a conditional set) takes first: another user's change of a
    // control attribute is refused here, before the back end answers that the name is not
    // there or not kept, as SetEa would refuse it.
    if (IsControlAttribute(name) && ServesAttributeChange() && !CallerIsMountingUser()) {
      return NtStatusFromErrno(EPERM);
    }
    const size_t header = kFullEaHeaderSize + name.size() + 1;
    if (answer == nullptr || answer_length < header) {
      return STATUS_BUFFER_OVERFLOW;
    }
    char* value = static_cast<char*>(answer) + header;
    size_t room = answer_length - header;
    // An answer with room for the entry's header alone is a size probe: the attribute answers
    // its length without its side effects, and the header carries that length.
    const bool probe = room == 0;
    int64_t n = AnswerQbAttribute(fs, path, name, probe ? nullptr : value, room);
    if (n < 0) {
      return StatusFromErrno();
    }
    if (!probe && static_cast<uint64_t>(n) > room) {
      // The value does not fit: the answer must never claim bytes beyond the buffer.
      return STATUS_BUFFER_OVERFLOW;
    }
    if (n > 0xFFFF) {
      return STATUS_EA_TOO_LARGE;
    }
    auto* entry = static_cast<FILE_FULL_EA_INFORMATION*>(answer);
    entry->NextEntryOffset = 0;
    entry->Flags = 0;
    entry->EaNameLength = static_cast<UINT8>(name.size());
    entry->EaValueLength = static_cast<UINT16>(n);
    memcpy(entry->EaName, name.c_str(), name.size() + 1);
    if (probe && n > 0) {
      *transferred = static_cast<ULONG>(header);
      return STATUS_BUFFER_OVERFLOW;
    }
    *transferred = static_cast<ULONG>(header + static_cast<size_t>(n));
    return STATUS_SUCCESS;
  });
}

NTSTATUS SetEa(FSP_FILE_SYSTEM* fs, PVOID file_context, PFILE_FULL_EA_INFORMATION ea,
               ULONG ea_length, FSP_FSCTL_FILE_INFO* info) {
  return Guarded([&]() -> NTSTATUS {
    const MountContext& mount = MountOf(fs);
    if (mount.ReadOnly) {
      return STATUS_MEDIA_WRITE_PROTECTED;
    }
    OpenContext* context = ContextOf(file_context);
    if (context == nullptr || context->IsFake) {
      return NtStatusFromErrno(ENXIO);
    }
    int fd = DescriptorOf(context);
    if (fd < 0) {
      return NtStatusFromErrno(ENXIO);
    }
    std::string path = wrap_get_fd_path(fd);
    RequestCaller caller = CurrentCaller();
    // Walk every entry, checking each lies within the list before it is used.
    const uint8_t* base = reinterpret_cast<const uint8_t*>(ea);
    size_t offset = 0;
    while (ea != nullptr) {
      if (offset + kFullEaHeaderSize > ea_length) {
        return STATUS_INVALID_PARAMETER;
      }
      const auto* entry = reinterpret_cast<const FILE_FULL_EA_INFORMATION*>(base + offset);
      size_t need = kFullEaHeaderSize + entry->EaNameLength + 1 + entry->EaValueLength;
      if (offset + need > ea_length || entry->EaNameLength == 0) {
        return STATUS_INVALID_PARAMETER;
      }
      std::string name(entry->EaName, entry->EaNameLength);
      const char* value = entry->EaName + entry->EaNameLength + 1;
      Diag("SetEa: %p = %i %s name %s ", file_context, fd, path.c_str(), name.c_str());
      if (IsControlAttribute(name) && caller.known && caller.uid != 0 &&
          caller.uid != mount.MountUid) {
        return NtStatusFromErrno(EPERM);
      }
      // An entry without a value removes the attribute; the command names of this system
      // (user.qb.*, user.tovi.*) keep their empty value, which is an argument to them.
      const int result = entry->EaValueLength == 0 && !IsControlAttribute(name)
                             ? wrap_removexattr(path.c_str(), name.c_str())
                             : wrap_setxattr(path.c_str(), name.c_str(), value,
                                             entry->EaValueLength, 0);
      if (result != 0) {
        return StatusFromErrno();
      }
      if (entry->NextEntryOffset == 0) {
        break;
      }
      offset += entry->NextEntryOffset;
    }
    return FileInfoOfDescriptor(mount, fd, info);
  });
}

}  // namespace tovi::frontend
