// The front end's shared frame: the per-mount and per-open records, the options the service
// arguments set, the callbacks of the interface table, and the conversions they end with.
//
// Every callback has the argument list of its interface slot and returns an NTSTATUS; failures
// of the POSIX call layer become statuses through StatusMapping.h. Callbacks may run on many
// dispatcher threads at once; with the single-thread option one process-wide mutex serialises
// them (the monitor callbacks excepted).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/winfsp/WinFsp.h"
#include "tovifs/clientfs/ClientFS.h"
#include "tovifs/winfsp/HandleTables.h"
#include "tovifs/winfsp/ServiceOptions.h"
#include "tovifs/winfsp/StatusMapping.h"

namespace tovi::frontend {

// One per mounted volume; complete before the dispatcher starts, read-only afterwards.
struct MountContext {
  FSP_FILE_SYSTEM* FileSystem = nullptr;
  std::u16string RootPath;  // the exposed directory, without a trailing separator
  // The local directory whose file system holds the volume's data (a local directory or a
  // testLocal bucket), or "" for a cloud bucket.
  std::string LocalDataPath;
  bool ReadOnly = false;
  uint32_t MountUid = 0;  // the mounting user: owner of control requests and shown identities
  uint32_t MountGid = 0;
};

// What the layer keeps for each open.
struct OpenContext {
  bool IsFake = false;
  uint64_t Handle = kInvalidHandle;
};

// The process-wide front-end options (written by the service start before any callback runs).
ServiceOptions& FrontEndOptions();
// The mutex of the single-thread option.
std::mutex& SingleThreadMutex();

// The table handed to the layer.
const FSP_FILE_SYSTEM_INTERFACE& FrontEndInterface();

// The directory-stream table of the callbacks (streams close through the call layer).
DirectoryStreamTable& DirectoryStreams();

// Longest volume name in UTF-16 units, terminator included: Linux's PATH_MAX. The RootPath
// before it does not count (whatever the mount's root, a name as long as the bucket's keys
// allow gets through; the back ends check their own key limits).
inline constexpr size_t kMaxPathUnits = 4096;

// RootPath followed by the volume name (which begins with "\"), with "\" turned into "/".
// False for an empty name or a name that does not fit kMaxPathUnits.
bool BuildPath(const MountContext& mount, const char16_t* file_name, std::u16string* out);
// What a request answers for a name BuildPath refused: STATUS_NAME_TOO_LONG for one past
// kMaxPathUnits (ENAMETOOLONG), else STATUS_OBJECT_NAME_INVALID.
NTSTATUS RefusedPathStatus(const char16_t* file_name);

MountContext& MountOf(FSP_FILE_SYSTEM* file_system);

// File information from a stat record.
void FileInfoFromStat(const MountContext& mount, const PosixStat& st, FSP_FSCTL_FILE_INFO* info);
// File information of an open descriptor; ENXIO's status for descriptor -1.
NTSTATUS FileInfoOfDescriptor(const MountContext& mount, int fd, FSP_FSCTL_FILE_INFO* info);

// The status of the errno value the last call left.
NTSTATUS StatusFromErrno();

// The process id, uid and gid of the request the calling thread serves; 0 outside a request.
uint64_t CurrentRequestProcessId(int selector);
struct RequestCaller {
  uint64_t pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  bool known = false;
};
RequestCaller CurrentCaller();

// Writes a diagnostic line to standard error when the debug output letter asks for them.
void Diag(const char* format, ...) __attribute__((format(printf, 1, 2)));
// UTF-16 text as UTF-8 for diagnostics.
std::string Narrow(const char16_t* text);
std::string Narrow(const std::u16string& text);

// The callbacks.
NTSTATUS GetVolumeInfo(FSP_FILE_SYSTEM* fs, FSP_FSCTL_VOLUME_INFO* info);
NTSTATUS SetVolumeLabel_(FSP_FILE_SYSTEM* fs, PWSTR label, FSP_FSCTL_VOLUME_INFO* info);
NTSTATUS GetSecurityByName(FSP_FILE_SYSTEM* fs, PWSTR file_name, PUINT32 attributes,
                           PSECURITY_DESCRIPTOR descriptor, SIZE_T* descriptor_size);
NTSTATUS Open(FSP_FILE_SYSTEM* fs, PWSTR file_name, UINT32 create_options, UINT32 granted_access,
              PVOID* file_context, FSP_FSCTL_FILE_INFO* info);
NTSTATUS Overwrite(FSP_FILE_SYSTEM* fs, PVOID file_context, UINT32 attributes,
                   BOOLEAN replace_attributes, UINT64 allocation_size, FSP_FSCTL_FILE_INFO* info);
void Cleanup(FSP_FILE_SYSTEM* fs, PVOID file_context, PWSTR file_name, ULONG flags);
void Close(FSP_FILE_SYSTEM* fs, PVOID file_context);
NTSTATUS Read(FSP_FILE_SYSTEM* fs, PVOID file_context, PVOID buffer, UINT64 offset, ULONG length,
              PULONG transferred);
NTSTATUS Write(FSP_FILE_SYSTEM* fs, PVOID file_context, PVOID buffer, UINT64 offset, ULONG length,
               BOOLEAN write_to_end, BOOLEAN constrained, PULONG transferred,
               FSP_FSCTL_FILE_INFO* info);
NTSTATUS Flush(FSP_FILE_SYSTEM* fs, PVOID file_context, FSP_FSCTL_FILE_INFO* info);
NTSTATUS CloseDescriptor(FSP_FILE_SYSTEM* fs, PVOID file_context);
NTSTATUS GetFileInfo(FSP_FILE_SYSTEM* fs, PVOID file_context, FSP_FSCTL_FILE_INFO* info);
NTSTATUS SetBasicInfo(FSP_FILE_SYSTEM* fs, PVOID file_context, UINT32 attributes,
                      UINT64 creation_time, UINT64 access_time, UINT64 write_time,
                      UINT64 change_time, FSP_FSCTL_FILE_INFO* info);
NTSTATUS SetFileSize(FSP_FILE_SYSTEM* fs, PVOID file_context, UINT64 new_size, BOOLEAN allocation,
                     FSP_FSCTL_FILE_INFO* info);
// kFspControlDuplicateExtents: copies the whole source file into the (empty) target on the
// storage side when the back end can (wrap_copy_range); the bytes copied, 0 at the source's
// end. Other codes: STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS Control(FSP_FILE_SYSTEM* fs, PVOID file_context, UINT32 code, PVOID input,
                 ULONG input_length, PVOID output, ULONG output_length, PULONG transferred);
// The hard link new_name to the file file_name (through the core's link).
NTSTATUS SetLink(FSP_FILE_SYSTEM* fs, PVOID file_context, PWSTR file_name, PWSTR new_name);
NTSTATUS Rename(FSP_FILE_SYSTEM* fs, PVOID file_context, PWSTR file_name, PWSTR new_name,
                BOOLEAN replace);
NTSTATUS GetSecurity(FSP_FILE_SYSTEM* fs, PVOID file_context, PSECURITY_DESCRIPTOR descriptor,
                     SIZE_T* descriptor_size);
NTSTATUS SetSecurity(FSP_FILE_SYSTEM* fs, PVOID file_context, SECURITY_INFORMATION which,
                     PSECURITY_DESCRIPTOR descriptor);
NTSTATUS ReadDirectory(FSP_FILE_SYSTEM* fs, PVOID file_context, PWSTR pattern, PWSTR marker,
                       PVOID buffer, ULONG length, PULONG transferred);
NTSTATUS SetDelete(FSP_FILE_SYSTEM* fs, PVOID file_context, PWSTR file_name, BOOLEAN remove);
NTSTATUS CreateEx(FSP_FILE_SYSTEM* fs, PWSTR file_name, UINT32 create_options,
                  UINT32 granted_access, UINT32 attributes, PSECURITY_DESCRIPTOR descriptor,
                  UINT64 allocation_size, PVOID extra, ULONG extra_length, BOOLEAN extra_is_reparse,
                  PVOID* file_context, FSP_FSCTL_FILE_INFO* info);
NTSTATUS GetEa(FSP_FILE_SYSTEM* fs, PVOID file_context, PFILE_GET_EA_INFORMATION request,
               ULONG request_length, PVOID answer, ULONG answer_length, PULONG transferred);
NTSTATUS SetEa(FSP_FILE_SYSTEM* fs, PVOID file_context, PFILE_FULL_EA_INFORMATION ea,
               ULONG ea_length, FSP_FSCTL_FILE_INFO* info);
NTSTATUS GetReparsePoint(FSP_FILE_SYSTEM* fs, PVOID file_context, PWSTR file_name, PVOID buffer,
                         PSIZE_T size);
NTSTATUS SetReparsePoint(FSP_FILE_SYSTEM* fs, PVOID file_context, PWSTR file_name, PVOID buffer,
                         SIZE_T size);
NTSTATUS DeleteReparsePoint(FSP_FILE_SYSTEM* fs, PVOID file_context, PWSTR file_name, PVOID buffer,
                            SIZE_T size);
NTSTATUS MonitorAdded(FSP_FILE_SYSTEM* fs, PVOID file_context, PWSTR file_name);
NTSTATUS MonitorRemoved(FSP_FILE_SYSTEM* fs, PVOID file_context, PWSTR file_name);

// The value of one volume-answered attribute (or the core's) for the open file at `path`:
// the value length, or -1 with errno.
int64_t AnswerQbAttribute(FSP_FILE_SYSTEM* fs, const std::string& path, const std::string& name,
                          char* buffer, size_t size);

}  // namespace tovi::frontend
