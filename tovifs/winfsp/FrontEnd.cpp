// The callback frame: options, path building, file information and the request's caller.
#include "tovifs/winfsp/FrontEnd.h"

#include <errno.h>

#include <cstdarg>
#include <cstdio>

#include "tovifs/alternatefs/PosixCalls.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi::frontend {

// Backs the volume's callbacks with shared state and conversions. The options, the single-thread
// mutex and the stream table are built on first use and never deleted, so no exit-time destructor
// can pull them from under a running thread. A request's name becomes a slash-separated path under
// the mount's root, and stat results or errno values become the information and status the request
// returns.
ServiceOptions& FrontEndOptions() {
  static ServiceOptions* options = new ServiceOptions();
  return *options;
}

std::mutex& SingleThreadMutex() {
  static std::mutex* mutex = new std::mutex();  // serialises callbacks under -s
  return *mutex;
}

// The table holds untyped pointers, so each stream stored in it must be a DirectoryStream for the
// cast in the closer to hold.
DirectoryStreamTable& DirectoryStreams() {
  static DirectoryStreamTable* table = new DirectoryStreamTable(
      [](void* stream) { return wrap_closedir(static_cast<DirectoryStream*>(stream)); });
  return *table;
}

// Repeats BuildPath's length test, so the two must change together; a null name falls through to
// the invalid-name status.
NTSTATUS RefusedPathStatus(const char16_t* file_name) {
  return file_name != nullptr && std::u16string_view(file_name).size() + 1 > kMaxPathUnits
             ? STATUS_NAME_TOO_LONG
             : STATUS_OBJECT_NAME_INVALID;
}

// The cast is unchecked: UserContext must already point to a MountContext.
MountContext& MountOf(FSP_FILE_SYSTEM* file_system) {
  return *static_cast<MountContext*>(file_system->UserContext);
}

bool BuildPath(const MountContext& mount, const char16_t* file_name, std::u16string* out) {
  if (file_name == nullptr) {
    return false;
  }
  const std::u16string_view name(file_name);
  // The 1 is the terminator: a name of 4095 units passes, one of 4096 is refused.
  if (name.size() + 1 > kMaxPathUnits) {
    return false;
  }
  std::u16string path = mount.RootPath;
  path += name;
  // Only an empty root with an empty name gets here; `out` is untouched on every refusal.
  if (path.empty()) {
    return false;
  }
  for (char16_t& c : path) {
    if (c == u'\\') {
      c = u'/';
    }
  }
  *out = std::move(path);
  return true;
}

void FileInfoFromStat(const MountContext& mount, const PosixStat& st, FSP_FSCTL_FILE_INFO* info) {
  *info = FSP_FSCTL_FILE_INFO{};
  info->FileAttributes =
      FileAttributesFromMode(mount.ReadOnly, st.st_mode, OptionSet::Global().thumbnails);
  // Derived from the attributes just set, so it must follow them.
  info->ReparseTag =
      (info->FileAttributes & kFileAttributeReparsePoint) != 0 ? IO_REPARSE_TAG_SYMLINK : 0;
  // A negative size would turn into a huge unsigned one, so it counts as 0.
  uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // Rounds up to 64 KiB and adds 1 MiB: size 1 gives 65536 + 1048576 = 1114112, size 0 gives
  // 1048576.
  info->AllocationSize = (size + 65535) / 65536 * 65536 + 1048576;
  info->FileSize = size;
  info->CreationTime = TimespecToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  info->LastAccessTime = TimespecToFileTime(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  info->LastWriteTime = TimespecToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  info->ChangeTime = TimespecToFileTime(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  info->IndexNumber = st.st_ino;
  // The link count programs see in st_nlink (hard links are real on this volume).
  info->HardLinks = st.st_nlink;
}

NTSTATUS StatusFromErrno() {
  return NtStatusFromErrno(errno);
}

NTSTATUS FileInfoOfDescriptor(const MountContext& mount, int fd, FSP_FSCTL_FILE_INFO* info) {
  if (fd == -1) {
    return NtStatusFromErrno(ENXIO);
  }
  PosixStat st;
  if (wrap_fstat(fd, &st) != 0) {
    // errno must be read before any other call can overwrite it.
    return StatusFromErrno();
  }
  FileInfoFromStat(mount, st, info);
  return STATUS_SUCCESS;
}

uint64_t CurrentRequestProcessId(int selector) {
  FSP_FILE_SYSTEM_OPERATION_CONTEXT* context = FspFileSystemGetOperationContext();
  if (context == nullptr || context->Request == nullptr) {
    return 0;
  }
  // Selector 1 picks the uid; any other value picks the process id.
  return selector == 1 ? context->Request->CallerUid : context->Request->ProcessId;
}

RequestCaller CurrentCaller() {
  RequestCaller caller;
  FSP_FILE_SYSTEM_OPERATION_CONTEXT* context = FspFileSystemGetOperationContext();
  if (context == nullptr || context->Request == nullptr) {
    return caller;
  }
  caller.pid = context->Request->ProcessId;
  caller.uid = static_cast<uint32_t>(context->Request->CallerUid);
  caller.gid = static_cast<uint32_t>(context->Request->CallerGid);
  // Tells a real uid 0 from the zeros returned outside a request.
  caller.known = true;
  return caller;
}

void Diag(const char* format, ...) {
  // Arguments are evaluated before this test, so callers pay for their conversions even with
  // diagnostics off.
  if (!FrontEndOptions().Diagnostics()) {
    return;
  }
  // Asked for with -d: written whatever the logger's level, through the logger so that the
  // lines reach its file and never interleave with other output.
  ProcessLogger* logger = GetProcessLogger();
  if (logger == nullptr) {
    return;
  }
  va_list args;
  va_start(args, format);
  logger->WriteDiagnosticLine(format, args);
  va_end(args);
}

std::string Narrow(const char16_t* text) {
  // Building a u16string from null is undefined, hence the placeholder.
  if (text == nullptr) {
    return "<null>";
  }
  return Narrow(std::u16string(text));
}

std::string Narrow(const std::u16string& text) {
  std::string out;
  if (!Utf16ToUtf8(text, &out)) {
    return "<bad text>";
  }
  return out;
}

}  // namespace tovi::frontend
