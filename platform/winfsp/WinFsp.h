// The WinFsp-style file-system interface of this system, implemented over FUSE: the types,
// constants and records the file-system callbacks exchange, the interface table of callbacks,
// the file-system object with its mount and dispatcher, directory buffers, change notification,
// the service host, and the POSIX identity helpers.
//
// How FUSE requests become callbacks (every request is answered exactly once; paths reach the
// callbacks as "\"-separated UTF-16 names relative to the volume, "\" being the root):
//   lookup / getattr without a handle: GetSecurityByName (type and mode, link itself),
//       Open (FILE_READ_ATTRIBUTES; FILE_OPEN_REPARSE_POINT for a reparse point), GetFileInfo,
//       Close.
//   getattr with a handle: GetFileInfo, GetSecurity.
//   open: Open (access from the O_ flags, FILE_NON_DIRECTORY_FILE), then Overwrite for O_TRUNC.
//   create: CreateEx (or Create) with a security descriptor built from the mode and the
//       request's CreateDisposition (FILE_CREATE for O_EXCL, else FILE_OPEN_IF, or
//       FILE_OVERWRITE_IF with O_TRUNC); a name that
//       appeared meanwhile (STATUS_OBJECT_NAME_COLLISION) is opened instead unless O_EXCL was
//       asked.
//   mkdir: CreateEx (FILE_DIRECTORY_FILE), Cleanup, Close.
//   read / write: Read / Write (O_APPEND handles write with WriteToEndOfFile set).
//   fsync and fdatasync: Flush. flush (sent on every close of a descriptor, also of one of
//       several that share the handle): CloseDescriptor, whose answer close(2) returns; it is
//       not a request to write buffers out.
//   release / releasedir: Cleanup (flags 0), Close.
//   truncate: SetFileSize (with an Open for FILE_WRITE_DATA and Cleanup/Close when no handle).
//   fallocate: GetFileInfo, then SetFileSize to offset + length when that is longer (plain
//     mode only; FALLOC_FL_KEEP_SIZE changes nothing; other modes: EOPNOTSUPP).
//   copy_file_range: Control of the target's handle with kFspControlDuplicateExtents and an
//     FSP_DUPLICATE_EXTENTS_DATA naming the source's handle; the bytes copied (UINT64) come
//     back in the output buffer. Without Control the answer is EOPNOTSUPP, and the kernel and
//     programs copy the bytes themselves.
//   utimens: SetBasicInfo with INVALID_FILE_ATTRIBUTES and 0 for every time left unchanged.
//   chmod / chown: GetSecurity, then SetSecurity with a complete descriptor (owner, group and a
//       DACL built from the mode).
//   unlink / rmdir: Open (DELETE, FILE_OPEN_REPARSE_POINT), SetDelete (TRUE), Cleanup with
//       FspCleanupDelete, Close; a failing Open or SetDelete is the answer, and a name that is
//       still there afterwards is reported as EIO (Cleanup itself has no result).
//   rename: Open (DELETE, FILE_OPEN_REPARSE_POINT), Rename (ReplaceIfExists clear for
//       RENAME_NOREPLACE), Cleanup, Close; RENAME_EXCHANGE is refused with EINVAL.
//   link: Open (FILE_OPEN_REPARSE_POINT, FILE_READ_ATTRIBUTES) of the existing name, SetLink
//       with the new name, Cleanup, Close; without SetLink the answer is EPERM. The link count
//       stat shows is FSP_FSCTL_FILE_INFO::HardLinks (0 counts as 1, as 2 for a directory).
//       The kernel keeps one node per name: a write, truncation, link or unlink through one
//       name of a hard-linked file invalidates the kernel's attributes and pages of the other
//       names getattr has seen.
//   statfs: GetVolumeInfo.
//   getxattr: Open (FILE_READ_EA), GetEa for the one name, Cleanup, Close. The kernel's
//       "security.capability" query before each write is answered ENODATA without a callback
//       (the mount is nosuid). listxattr: the same, GetEa with no request (null, length 0),
//       which answers a chain of entries naming every attribute, with empty values.
//   setxattr / removexattr: Open (FILE_WRITE_EA), SetEa with one entry (removal: value length
//       0), Cleanup, Close. XATTR_CREATE / XATTR_REPLACE and removal ask GetEa first; an empty
//       value is refused with EINVAL (it would read as a removal).
//   symlink: CreateEx, SetReparsePoint with a symbolic-link reparse buffer, Cleanup, Close.
//   readlink: Open (FILE_OPEN_REPARSE_POINT, FILE_READ_ATTRIBUTES), GetReparsePoint, Close.
//   opendir: Open (FILE_DIRECTORY_FILE), then MonitorAdded; releasedir: MonitorRemoved (only
//       when MonitorAdded succeeded), Cleanup, Close.
//   readdir: ReadDirectory pages, each continuing after the last name received (the marker),
//       until a page carries the end-of-listing marker.
// With FILE_OPEN_REPARSE_POINT in the create options the layer means the symbolic link itself,
// never its target. A callback slot left null makes the requests that need it fail with ENOSYS
// (Flush, Cleanup, GetSecurity and the monitor slots are optional; without CloseDescriptor a
// close succeeds).
//
// Statuses: callbacks return NTSTATUS; STATUS_SUCCESS is the only success, every other status
// becomes the errno the file system recorded with it (FspFileSystemSetOperationErrno), or else
// an errno through ErrnoFromNtStatus (NtStatus.h). Memory: every security descriptor
// and SID this layer hands out is allocated with malloc and freed with FspDeleteSecurityDescriptor
// / FspDeleteSid; descriptors the callbacks hand to the layer are copied, never freed by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/winfsp/NtStatus.h"

namespace tovi {

using WCHAR = char16_t;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using BOOLEAN = uint8_t;
using UINT8 = uint8_t;
using UINT16 = uint16_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using INT64 = int64_t;
using PUINT32 = UINT32*;
using PULONG = ULONG*;
using SIZE_T = size_t;
using PSIZE_T = SIZE_T*;
using PVOID = void*;
using HANDLE = void*;
using PSID = void*;
using PSECURITY_DESCRIPTOR = void*;
using SECURITY_INFORMATION = UINT32;

// File attributes.
constexpr UINT32 FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr UINT32 FILE_ATTRIBUTE_HIDDEN = 0x00000002;
constexpr UINT32 FILE_ATTRIBUTE_SYSTEM = 0x00000004;
constexpr UINT32 FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr UINT32 FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
constexpr UINT32 FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr UINT32 FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
constexpr UINT32 FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;
constexpr UINT32 FILE_ATTRIBUTE_OFFLINE = 0x00001000;
constexpr UINT32 FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS = 0x00400000;
constexpr UINT32 INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

// Access rights.
constexpr UINT32 FILE_READ_DATA = 0x00000001;
constexpr UINT32 FILE_LIST_DIRECTORY = 0x00000001;
constexpr UINT32 FILE_WRITE_DATA = 0x00000002;
constexpr UINT32 FILE_ADD_FILE = 0x00000002;
constexpr UINT32 FILE_APPEND_DATA = 0x00000004;
constexpr UINT32 FILE_ADD_SUBDIRECTORY = 0x00000004;
constexpr UINT32 FILE_READ_EA = 0x00000008;
constexpr UINT32 FILE_WRITE_EA = 0x00000010;
constexpr UINT32 FILE_EXECUTE = 0x00000020;
constexpr UINT32 FILE_TRAVERSE = 0x00000020;
constexpr UINT32 FILE_DELETE_CHILD = 0x00000040;
constexpr UINT32 FILE_READ_ATTRIBUTES = 0x00000080;
constexpr UINT32 FILE_WRITE_ATTRIBUTES = 0x00000100;
constexpr UINT32 DELETE = 0x00010000;
constexpr UINT32 READ_CONTROL = 0x00020000;
constexpr UINT32 WRITE_DAC = 0x00040000;
constexpr UINT32 WRITE_OWNER = 0x00080000;
constexpr UINT32 SYNCHRONIZE = 0x00100000;

// Create dispositions (FSP_FSCTL_TRANSACT_REQ::CreateDisposition).
constexpr UINT32 FILE_CREATE = 0x00000002;   // a new name only; an existing one is a collision
constexpr UINT32 FILE_OPEN_IF = 0x00000003;  // the existing file, else a new one
constexpr UINT32 FILE_OVERWRITE_IF = 0x00000005;  // the existing file emptied, else a new one

// Create options.
constexpr UINT32 FILE_DIRECTORY_FILE = 0x00000001;
constexpr UINT32 FILE_WRITE_THROUGH = 0x00000002;
constexpr UINT32 FILE_NON_DIRECTORY_FILE = 0x00000040;
constexpr UINT32 FILE_DELETE_ON_CLOSE = 0x00001000;
constexpr UINT32 FILE_OPEN_REPARSE_POINT = 0x00200000;

// Cleanup flags.
constexpr ULONG FspCleanupDelete = 0x01;
constexpr ULONG FspCleanupSetAllocationSize = 0x02;
constexpr ULONG FspCleanupSetArchiveBit = 0x10;
constexpr ULONG FspCleanupSetLastAccessTime = 0x20;
constexpr ULONG FspCleanupSetLastWriteTime = 0x40;
constexpr ULONG FspCleanupSetChangeTime = 0x80;

// Security-information flags of SetSecurity.
constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x1;
constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x2;
constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x4;

// Change-notification filters and actions.
constexpr UINT32 FILE_NOTIFY_CHANGE_FILE_NAME = 0x001;
constexpr UINT32 FILE_NOTIFY_CHANGE_DIR_NAME = 0x002;
constexpr UINT32 FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x004;
constexpr UINT32 FILE_NOTIFY_CHANGE_SIZE = 0x008;
constexpr UINT32 FILE_NOTIFY_CHANGE_LAST_WRITE = 0x010;
constexpr UINT32 FILE_ACTION_ADDED = 1;
constexpr UINT32 FILE_ACTION_REMOVED = 2;
constexpr UINT32 FILE_ACTION_MODIFIED = 3;
constexpr UINT32 FILE_ACTION_RENAMED_OLD_NAME = 4;
constexpr UINT32 FILE_ACTION_RENAMED_NEW_NAME = 5;

// Reparse points.
constexpr UINT32 IO_REPARSE_TAG_SYMLINK = 0xA000000C;
constexpr UINT32 IO_REPARSE_TAG_NFS = 0x80000014;
constexpr ULONG SYMLINK_FLAG_RELATIVE = 1;

// Service-log types.
constexpr ULONG EVENTLOG_ERROR_TYPE = 0x0001;
constexpr ULONG EVENTLOG_WARNING_TYPE = 0x0002;
constexpr ULONG EVENTLOG_INFORMATION_TYPE = 0x0004;

// Device names accepted by FspFileSystemCreate (only logged here).
constexpr PCWSTR FSP_FSCTL_DISK_DEVICE_NAME = u"WinFsp.Disk";
constexpr PCWSTR FSP_FSCTL_NET_DEVICE_NAME = u"WinFsp.Net";

// FILETIME: 100-ns intervals since 1601-01-01 UTC.
constexpr UINT64 kFileTimeUnixEpoch = 116444736000000000ull;

// Bits of FSP_FSCTL_VOLUME_PARAMS::Flags.
constexpr UINT32 FSP_VOLUME_CASE_SENSITIVE_SEARCH = 1u << 0;
constexpr UINT32 FSP_VOLUME_CASE_PRESERVED_NAMES = 1u << 1;
constexpr UINT32 FSP_VOLUME_UNICODE_ON_DISK = 1u << 2;
constexpr UINT32 FSP_VOLUME_PERSISTENT_ACLS = 1u << 3;
constexpr UINT32 FSP_VOLUME_REPARSE_POINTS = 1u << 4;
constexpr UINT32 FSP_VOLUME_REPARSE_POINTS_ACCESS_CHECK = 1u << 5;
constexpr UINT32 FSP_VOLUME_NAMED_STREAMS = 1u << 6;
constexpr UINT32 FSP_VOLUME_HARD_LINKS = 1u << 7;
constexpr UINT32 FSP_VOLUME_EXTENDED_ATTRIBUTES = 1u << 8;
constexpr UINT32 FSP_VOLUME_READ_ONLY_VOLUME = 1u << 9;
constexpr UINT32 FSP_VOLUME_POST_CLEANUP_WHEN_MODIFIED_ONLY = 1u << 10;
constexpr UINT32 FSP_VOLUME_PASS_QUERY_DIRECTORY_PATTERN = 1u << 11;
constexpr UINT32 FSP_VOLUME_ALWAYS_USE_DOUBLE_BUFFERING = 1u << 12;
constexpr UINT32 FSP_VOLUME_PASS_QUERY_DIRECTORY_FILE_NAME = 1u << 13;
constexpr UINT32 FSP_VOLUME_FLUSH_AND_PURGE_ON_CLEANUP = 1u << 14;
constexpr UINT32 FSP_VOLUME_DEVICE_CONTROL = 1u << 15;
constexpr UINT32 FSP_VOLUME_UM_FILE_CONTEXT_IS_USER_CONTEXT2 = 1u << 16;
constexpr UINT32 FSP_VOLUME_UM_FILE_CONTEXT_IS_FULL_CONTEXT = 1u << 17;
constexpr UINT32 FSP_VOLUME_CASE_PRESERVED_EXTENDED_ATTRIBUTES = 1u << 25;
// Linux only (a bit Windows leaves unused): other users than the mounting one may use the
// mount (FUSE's allow_other; the kernel checks their access by the modes shown). A mount by
// a user other than root needs user_allow_other in /etc/fuse.conf.
constexpr UINT32 FSP_VOLUME_ALLOW_OTHER_USERS = 1u << 30;
// Bits of FSP_FSCTL_VOLUME_PARAMS::TimeoutFlags.
constexpr UINT32 FSP_VOLUME_VOLUME_INFO_TIMEOUT_VALID = 1u << 0;
constexpr UINT32 FSP_VOLUME_DIR_INFO_TIMEOUT_VALID = 1u << 1;
constexpr UINT32 FSP_VOLUME_SECURITY_TIMEOUT_VALID = 1u << 2;
constexpr UINT32 FSP_VOLUME_STREAM_INFO_TIMEOUT_VALID = 1u << 3;
constexpr UINT32 FSP_VOLUME_EA_TIMEOUT_VALID = 1u << 4;

// The volume parameters (504 bytes; Version = sizeof). Used here: FileInfoTimeout (ms;
// 0xFFFFFFFF = keep forever) gives the kernel's attribute and entry time-outs; the
// FSP_VOLUME_READ_ONLY_VOLUME flag mounts read-only, FSP_VOLUME_ALLOW_OTHER_USERS lets other users
// in; SectorSize x SectorsPerAllocationUnit is
// the block size statfs reports (0 = 4096); MaxComponentLength the name limit (0 = 255). The
// file-system name shown by the mount is always "tovi_mount".
struct FSP_FSCTL_VOLUME_PARAMS {
  UINT16 Version;
  UINT16 SectorSize;
  UINT16 SectorsPerAllocationUnit;
  UINT16 MaxComponentLength;
  UINT64 VolumeCreationTime;
  UINT32 VolumeSerialNumber;
  UINT32 TransactTimeout;
  UINT32 IrpTimeout;
  UINT32 IrpCapacity;
  UINT32 FileInfoTimeout;
  UINT32 Flags;
  WCHAR Prefix[192];
  WCHAR FileSystemName[16];
  UINT32 TimeoutFlags;
  UINT32 VolumeInfoTimeout;
  UINT32 DirInfoTimeout;
  UINT32 SecurityTimeout;
  UINT32 StreamInfoTimeout;
  UINT32 EaTimeout;
  UINT32 FsextControlCode;
  UINT32 Reserved32[1];
  UINT64 Reserved64[2];
};
static_assert(sizeof(FSP_FSCTL_VOLUME_PARAMS) == 504);

struct FSP_FSCTL_VOLUME_INFO {
  UINT64 TotalSize;
  UINT64 FreeSize;
  UINT16 VolumeLabelLength;  // bytes
  WCHAR VolumeLabel[32];
};

// File information. Times are FILETIME values. IndexNumber becomes st_ino. The file type
// follows FileAttributes: DIRECTORY is a directory, REPARSE_POINT with ReparseTag
// IO_REPARSE_TAG_SYMLINK (or a link reported by GetSecurityByName) a symbolic link, anything
// else a regular file.
struct FSP_FSCTL_FILE_INFO {
  UINT32 FileAttributes;
  UINT32 ReparseTag;
  UINT64 AllocationSize;
  UINT64 FileSize;
  UINT64 CreationTime;
  UINT64 LastAccessTime;
  UINT64 LastWriteTime;
  UINT64 ChangeTime;
  UINT64 IndexNumber;
  UINT32 HardLinks;
  UINT32 EaSize;
};
static_assert(sizeof(FSP_FSCTL_FILE_INFO) == 72);

// One directory entry for FspFileSystemAddDirInfo: Size = sizeof(FSP_FSCTL_DIR_INFO) (104) +
// 2 x name length; the UTF-16 name (no terminator) follows in FileNameBuf.
// A file system may describe the entry's owner in the padding (FSP_DIR_INFO_OWNER): the
// POSIX owner, group and mode its GetSecurityByName descriptor of the name maps to. The FUSE
// layer then hands the entry's attributes to the kernel with the listing (readdirplus), so
// that a listing followed by stat of every entry asks nothing more; without it the kernel
// looks every entry up by name.
struct FSP_FSCTL_DIR_INFO {
  UINT16 Size;
  FSP_FSCTL_FILE_INFO FileInfo;
  UINT8 Padding[24];
  WCHAR FileNameBuf[];
};
static_assert(sizeof(FSP_FSCTL_DIR_INFO) == 104);

inline constexpr UINT32 kFspDirInfoOwnerMark = 0x4F575052;  // "RPWO"
struct FSP_DIR_INFO_OWNER {
  UINT32 Mark;  // kFspDirInfoOwnerMark when filled
  UINT32 Uid;
  UINT32 Gid;
  UINT32 Mode;  // permission bits (07777)
};
static_assert(sizeof(FSP_DIR_INFO_OWNER) <= sizeof(FSP_FSCTL_DIR_INFO::Padding));

// One change notification: Size = 12 + 2 x name length; FileNameBuf is the volume path
// ("\dir\name"). Several records may be passed at once, each starting at an 8-byte boundary.
struct FSP_FSCTL_NOTIFY_INFO {
  UINT16 Size;
  UINT32 Filter;
  UINT32 Action;
  WCHAR FileNameBuf[];
};
static_assert(sizeof(FSP_FSCTL_NOTIFY_INFO) == 12);

// Extended attributes. A full entry: header of 8 bytes, the name (EaNameLength bytes) and its
// zero byte, then the value (EaValueLength bytes). A request entry: header of 5 bytes, the name
// and its zero byte. Names are byte strings (UTF-8); values are raw bytes.
struct FILE_FULL_EA_INFORMATION {
  ULONG NextEntryOffset;
  UINT8 Flags;
  UINT8 EaNameLength;
  UINT16 EaValueLength;
  char EaName[1];
};
using PFILE_FULL_EA_INFORMATION = FILE_FULL_EA_INFORMATION*;
constexpr size_t kFullEaHeaderSize = 8;

struct FILE_GET_EA_INFORMATION {
  ULONG NextEntryOffset;
  UINT8 EaNameLength;
  char EaName[1];
};
using PFILE_GET_EA_INFORMATION = FILE_GET_EA_INFORMATION*;
constexpr size_t kGetEaHeaderSize = 5;

// The request that a callback serves, as FspFileSystemGetOperationContext shows it. The
// parameter area begins right after the header (Version, Size, Kind, Hint): its first 64-bit
// word is the id of the process that issued the request, the second the caller's uid, the
// third the caller's gid.
// FSP_FSCTL_TRANSACT_REQ::Kind: the FUSE request being served.
enum FspTransactKind : UINT32 {
  FspTransactGetattrKind = 1,
  FspTransactOpenKind,
  FspTransactCreateKind,  // create, mkdir, symlink
  FspTransactReadKind,
  FspTransactWriteKind,
  FspTransactFlushKind,  // flush, fsync, fsyncdir
  FspTransactReleaseKind,
  FspTransactSetInfoKind,  // truncate, fallocate, utimens
  FspTransactSetSecurityKind,  // chmod, chown
  FspTransactDeleteKind,  // unlink, rmdir
  FspTransactRenameKind,
  FspTransactVolumeInfoKind,
  FspTransactGetEaKind,  // getxattr, listxattr
  FspTransactSetEaKind,  // setxattr, removexattr
  FspTransactReadlinkKind,
  FspTransactOpendirKind,
  FspTransactReaddirKind,
  FspTransactReleasedirKind,
};

// After them, for the create of a file (FspTransactCreateKind), its disposition: FILE_CREATE
// when the caller asked for a new name only (O_EXCL), FILE_OPEN_IF (FILE_OVERWRITE_IF with
// O_TRUNC) when the kernel, having found no such name, lets a file that appeared meanwhile be
// opened (emptied) instead; 0 for any other request (a create then is FILE_CREATE).
struct FSP_FSCTL_TRANSACT_REQ {
  UINT16 Version;
  UINT16 Size;
  UINT32 Kind;
  UINT64 Hint;
  UINT64 ProcessId;
  UINT64 CallerUid;
  UINT64 CallerGid;
  UINT32 CreateDisposition;
};

// Status with PosixErrno: the POSIX errno behind that failure status, when the file system
// gave one (FspFileSystemSetOperationErrno); 0 when it did not.
struct FSP_FSCTL_TRANSACT_RSP {
  UINT16 Version;
  UINT16 Size;
  UINT32 Kind;
  UINT64 Hint;
  NTSTATUS Status;
  int32_t PosixErrno;
};

struct FSP_FILE_SYSTEM_OPERATION_CONTEXT {
  FSP_FSCTL_TRANSACT_REQ* Request;
  FSP_FSCTL_TRANSACT_RSP* Response;
};

struct FSP_FILE_SYSTEM;
struct FspFuseVolume;  // the FUSE side of a file system; private to this layer

// The interface table: 64 pointer slots; the first 33 are the public operations, slots 33 and
// 34 the directory-monitor notifications, slot 35 hard links, the rest reserved (null). FileContext is the pointer
// that Open / Create / CreateEx stored in *PFileContext.
// The control code by which a Windows program asks a file system to copy a range of another
// open file into this one on the storage side (FSCTL_DUPLICATE_EXTENTS_TO_FILE).
inline constexpr UINT32 kFspControlDuplicateExtents = 0x00098344;
// Its input. Where Windows passes the source's handle the layer passes the source's file
// context, the value Open or CreateEx gave for it.
struct FSP_DUPLICATE_EXTENTS_DATA {
  PVOID SourceFileContext;
  UINT64 SourceFileOffset;
  UINT64 TargetFileOffset;
  UINT64 ByteCount;
};

struct FSP_FILE_SYSTEM_INTERFACE {
  NTSTATUS (*GetVolumeInfo)(FSP_FILE_SYSTEM* FileSystem, FSP_FSCTL_VOLUME_INFO* VolumeInfo);
  NTSTATUS (*SetVolumeLabel)(FSP_FILE_SYSTEM* FileSystem, PWSTR VolumeLabel,
                             FSP_FSCTL_VOLUME_INFO* VolumeInfo);
  // Fills the attributes and, when PSecurityDescriptorSize is not null, the descriptor of a
  // name without following a final symbolic link. A buffer smaller than the descriptor gives
  // STATUS_BUFFER_OVERFLOW with the needed size stored.
  NTSTATUS (*GetSecurityByName)(FSP_FILE_SYSTEM* FileSystem, PWSTR FileName,
                                PUINT32 PFileAttributes, PSECURITY_DESCRIPTOR SecurityDescriptor,
                                SIZE_T* PSecurityDescriptorSize);
  NTSTATUS (*Create)(FSP_FILE_SYSTEM* FileSystem, PWSTR FileName, UINT32 CreateOptions,
                     UINT32 GrantedAccess, UINT32 FileAttributes,
                     PSECURITY_DESCRIPTOR SecurityDescriptor, UINT64 AllocationSize,
                     PVOID* PFileContext, FSP_FSCTL_FILE_INFO* FileInfo);
  NTSTATUS (*Open)(FSP_FILE_SYSTEM* FileSystem, PWSTR FileName, UINT32 CreateOptions,
                   UINT32 GrantedAccess, PVOID* PFileContext, FSP_FSCTL_FILE_INFO* FileInfo);
  NTSTATUS (*Overwrite)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, UINT32 FileAttributes,
                        BOOLEAN ReplaceFileAttributes, UINT64 AllocationSize,
                        FSP_FSCTL_FILE_INFO* FileInfo);
  void (*Cleanup)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, PWSTR FileName, ULONG Flags);
  void (*Close)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext);
  NTSTATUS (*Read)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, PVOID Buffer, UINT64 Offset,
                   ULONG Length, PULONG PBytesTransferred);
  NTSTATUS (*Write)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, PVOID Buffer, UINT64 Offset,
                    ULONG Length, BOOLEAN WriteToEndOfFile, BOOLEAN ConstrainedIo,
                    PULONG PBytesTransferred, FSP_FSCTL_FILE_INFO* FileInfo);
  NTSTATUS (*Flush)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, FSP_FSCTL_FILE_INFO* FileInfo);
  NTSTATUS (*GetFileInfo)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext,
                          FSP_FSCTL_FILE_INFO* FileInfo);
  // Times of 0 are left unchanged; FileAttributes INVALID_FILE_ATTRIBUTES leaves them unchanged.
  NTSTATUS (*SetBasicInfo)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, UINT32 FileAttributes,
                           UINT64 CreationTime, UINT64 LastAccessTime, UINT64 LastWriteTime,
                           UINT64 ChangeTime, FSP_FSCTL_FILE_INFO* FileInfo);
  NTSTATUS (*SetFileSize)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, UINT64 NewSize,
                          BOOLEAN SetAllocationSize, FSP_FSCTL_FILE_INFO* FileInfo);
  NTSTATUS (*CanDelete)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, PWSTR FileName);
  NTSTATUS (*Rename)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, PWSTR FileName,
                     PWSTR NewFileName, BOOLEAN ReplaceIfExists);
  NTSTATUS (*GetSecurity)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext,
                          PSECURITY_DESCRIPTOR SecurityDescriptor, SIZE_T* PSecurityDescriptorSize);
  // ModificationDescriptor is a complete self-relative descriptor (owner, group, DACL).
  NTSTATUS (*SetSecurity)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext,
                          SECURITY_INFORMATION SecurityInformation,
                          PSECURITY_DESCRIPTOR ModificationDescriptor);
  // Fills Buffer with FspFileSystemAddDirInfo: the entries after Marker (all entries when
  // Marker is null), as many as fit, and the end-of-listing marker once the listing is done.
  NTSTATUS (*ReadDirectory)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, PWSTR Pattern,
                            PWSTR Marker, PVOID Buffer, ULONG Length, PULONG PBytesTransferred);
  NTSTATUS (*ResolveReparsePoints)(FSP_FILE_SYSTEM* FileSystem, PWSTR FileName,
                                   UINT32 ReparsePointIndex, BOOLEAN ResolveLastPathComponent,
                                   PVOID PIoStatus, PVOID Buffer, PSIZE_T PSize);
  // Symbolic links travel as symlink reparse buffers (see MakeSymlinkReparseBuffer).
  NTSTATUS (*GetReparsePoint)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, PWSTR FileName,
                              PVOID Buffer, PSIZE_T PSize);
  NTSTATUS (*SetReparsePoint)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, PWSTR FileName,
                              PVOID Buffer, SIZE_T Size);
  NTSTATUS (*DeleteReparsePoint)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, PWSTR FileName,
                                 PVOID Buffer, SIZE_T Size);
  NTSTATUS (*GetStreamInfo)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, PVOID Buffer,
                            ULONG Length, PULONG PBytesTransferred);
  NTSTATUS (*GetDirInfoByName)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, PWSTR FileName,
                               FSP_FSCTL_DIR_INFO* DirInfo);
  NTSTATUS (*Control)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, UINT32 ControlCode,
                      PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                      ULONG OutputBufferLength, PULONG PBytesTransferred);
  // Answers whether the open file may be deleted; the deletion itself happens in Cleanup with
  // FspCleanupDelete. A directory that is not empty answers STATUS_DIRECTORY_NOT_EMPTY.
  NTSTATUS (*SetDelete)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, PWSTR FileName,
                        BOOLEAN DeleteFile);
  // Creates a new name (an existing one gives STATUS_OBJECT_NAME_COLLISION).
  NTSTATUS (*CreateEx)(FSP_FILE_SYSTEM* FileSystem, PWSTR FileName, UINT32 CreateOptions,
                       UINT32 GrantedAccess, UINT32 FileAttributes,
                       PSECURITY_DESCRIPTOR SecurityDescriptor, UINT64 AllocationSize,
                       PVOID ExtraBuffer, ULONG ExtraLength, BOOLEAN ExtraBufferIsReparsePoint,
                       PVOID* PFileContext, FSP_FSCTL_FILE_INFO* FileInfo);
  NTSTATUS (*OverwriteEx)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, UINT32 FileAttributes,
                          BOOLEAN ReplaceFileAttributes, UINT64 AllocationSize,
                          PFILE_FULL_EA_INFORMATION Ea, ULONG EaLength,
                          FSP_FSCTL_FILE_INFO* FileInfo);
  // Reads the one attribute named by Request into Answer (one full entry) and stores the
  // bytes used. A missing attribute answers STATUS_END_OF_FILE or STATUS_NONEXISTENT_EA_ENTRY
  // (ENODATA); a value that does not fit AnswerLength answers a failure status. With no
  // Request (null, length 0) it names every attribute: a chain of 4-aligned entries with empty
  // values; STATUS_BUFFER_OVERFLOW when they do not fit.
  NTSTATUS (*GetEa)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext,
                    PFILE_GET_EA_INFORMATION Request, ULONG RequestLength, PVOID Answer,
                    ULONG AnswerLength, PULONG PBytesTransferred);
  // Applies the first entry of Ea; an entry with EaValueLength 0 removes the attribute.
  NTSTATUS (*SetEa)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, PFILE_FULL_EA_INFORMATION Ea,
                    ULONG EaLength, FSP_FSCTL_FILE_INFO* FileInfo);
  PVOID Obsolete0;
  void (*DispatcherStopped)(FSP_FILE_SYSTEM* FileSystem, BOOLEAN Normally);
  // A program started (opendir) or stopped (releasedir) watching the open directory FileName.
  NTSTATUS (*MonitorAdded)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, PWSTR FileName);
  NTSTATUS (*MonitorRemoved)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, PWSTR FileName);
  // Gives the open file FileName the further name NewFileName, a hard link (the final link of
  // neither name is followed). An existing NewFileName answers STATUS_OBJECT_NAME_COLLISION.
  NTSTATUS (*SetLink)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, PWSTR FileName,
                      PWSTR NewFileName);
  // A descriptor of the open file is being closed (others may remain and keep using it): the
  // answer is close(2)'s, the place to report data that could not be stored.
  NTSTATUS (*CloseDescriptor)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext);
  PVOID Reserved[27];
};
static_assert(sizeof(FSP_FILE_SYSTEM_INTERFACE) == 64 * sizeof(void*));

// The file-system object. UserContext belongs to the caller. MountPoint is set by
// FspFileSystemSetMountPoint. Other fields are for the layer.
struct FSP_FILE_SYSTEM {
  UINT16 Version;
  PVOID UserContext;
  const FSP_FILE_SYSTEM_INTERFACE* Interface;
  FSP_FSCTL_VOLUME_PARAMS VolumeParams;
  PWSTR MountPoint;
  UINT32 DebugLog;
  FspFuseVolume* Fuse;
};

// Creates a file system with a copy of the volume parameters; the interface table must
// outlive it. DevicePath is only logged. STATUS_INVALID_PARAMETER for null arguments.
NTSTATUS FspFileSystemCreate(PCWSTR DevicePath, const FSP_FSCTL_VOLUME_PARAMS* VolumeParams,
                             const FSP_FILE_SYSTEM_INTERFACE* Interface,
                             FSP_FILE_SYSTEM** PFileSystem);
// Stops the dispatcher when it runs, unmounts, frees the object. Null is ignored.
void FspFileSystemDelete(FSP_FILE_SYSTEM* FileSystem);
// Mounts the volume on an existing directory (absolute or relative to the working directory).
// Drive forms ("X:", "X:\\dir", "*") and null are refused with STATUS_INVALID_PARAMETER; a missing
// directory gives STATUS_OBJECT_PATH_NOT_FOUND, a mount the kernel refuses
// STATUS_ACCESS_DENIED or STATUS_UNSUCCESSFUL. Requests wait in the kernel until the
// dispatcher starts. A second call on a mounted file system gives STATUS_INVALID_PARAMETER.
NTSTATUS FspFileSystemSetMountPoint(FSP_FILE_SYSTEM* FileSystem, PCWSTR MountPoint);
// Linux only: flags the kernel applies to the mount ("noexec", "exec", "noatime"), given
// before FspFileSystemSetMountPoint; the last of "exec" and "noexec" holds. Any other word, a
// null file system or a mounted one gives STATUS_INVALID_PARAMETER and changes nothing.
NTSTATUS FspFileSystemSetKernelMountFlags(FSP_FILE_SYSTEM* FileSystem,
                                          const std::vector<std::string>& Flags);
// The mount directory (absolute, UTF-16), or null before a successful FspFileSystemSetMountPoint.
PWSTR FspFileSystemMountPoint(FSP_FILE_SYSTEM* FileSystem);
// Starts serving FUSE requests with up to ThreadCount dispatcher threads (0: one per
// processor, at least 2): a few start, and one more whenever the kernel hands a request to the
// last thread that waited for one; a thread beyond the kept ones that waits for a request
// longer than the idle time ends (FspFileSystemSetDispatcherIdle). Requires a mount point.
// STATUS_INVALID_PARAMETER when not mounted or already started.
NTSTATUS FspFileSystemStartDispatcher(FSP_FILE_SYSTEM* FileSystem, ULONG ThreadCount);
// Before FspFileSystemStartDispatcher: how many dispatcher threads stay however long they wait
// for a request (KeptThreads, at least 1; 4 unless set) and how long one more waits before it
// ends (IdleMilliseconds; 10 s unless set). STATUS_INVALID_PARAMETER once started.
NTSTATUS FspFileSystemSetDispatcherIdle(FSP_FILE_SYSTEM* FileSystem, ULONG KeptThreads,
                                        ULONG IdleMilliseconds);
// The dispatcher threads running now (0 before the start and after the end).
ULONG FspFileSystemDispatcherThreads(FSP_FILE_SYSTEM* FileSystem);
// Ends the loop, unmounts (lazily when the volume is busy) and joins the dispatcher; returns
// once no callback runs any more; contexts the kernel never released are then cleaned up and
// closed. Safe to call twice and after an outside unmount; never call it from a callback.
void FspFileSystemStopDispatcher(FSP_FILE_SYSTEM* FileSystem);
// True while the dispatcher serves requests (false after an outside unmount ended it).
bool FspFileSystemDispatcherRunning(FSP_FILE_SYSTEM* FileSystem);
void FspFileSystemSetDebugLog(FSP_FILE_SYSTEM* FileSystem, UINT32 DebugLog);

// The request the calling thread serves, or null outside a callback. Thread-local. The caller's
// process id is FspFileSystemGetOperationContext()->Request->ProcessId.
FSP_FILE_SYSTEM_OPERATION_CONTEXT* FspFileSystemGetOperationContext();

// Records that the failure `Status` a callback of the request being served returns stands for
// the POSIX errno `Errno`. The layer then answers the request with exactly that errno when it
// fails with that status, and uses ErrnoFromNtStatus only for statuses that came without one.
// A deletion whose Cleanup failed answers the errno recorded during that Cleanup. The latest
// record wins; outside a callback, or for a success status or an errno of 0 or less, nothing is
// recorded.
void FspFileSystemSetOperationErrno(NTSTATUS Status, int Errno);

// Appends one directory entry (DirInfo) or, with DirInfo null, the end-of-listing marker
// (a zero Size word) to Buffer at *PBytesTransferred, each at an 8-byte boundary. Returns
// false, leaving the buffer unchanged, when it does not fit.
BOOLEAN FspFileSystemAddDirInfo(FSP_FSCTL_DIR_INFO* DirInfo, PVOID Buffer, ULONG Length,
                                PULONG PBytesTransferred);

// A notification batch: NotifyBegin takes the file system's notification lock (waiting up to
// Timeout ms; STATUS_CANT_WAIT when it is busy), Notify hands over records, NotifyEnd releases
// the lock. The records become kernel cache invalidations of the named entries and their parent
// directories, carried out on a thread of the layer so that a callback may notify safely. A
// record of a name gone (FILE_ACTION_REMOVED, FILE_ACTION_RENAMED_OLD_NAME) also has the
// kernel drop the name from its directory, so that the next use of the name looks it up again
// (a create of it then makes a new file).
NTSTATUS FspFileSystemNotifyBegin(FSP_FILE_SYSTEM* FileSystem, ULONG Timeout);
NTSTATUS FspFileSystemNotify(FSP_FILE_SYSTEM* FileSystem, FSP_FSCTL_NOTIFY_INFO* NotifyInfo,
                             SIZE_T Size);
NTSTATUS FspFileSystemNotifyEnd(FSP_FILE_SYSTEM* FileSystem);

// Where the debug log (one line per request while a file system's DebugLog mask is nonzero)
// goes: a file descriptor cast to HANDLE (e.g. reinterpret_cast<HANDLE>(intptr_t{2})); null or
// the invalid value -1 turns it off.
void FspDebugLogSetHandle(HANDLE Handle);

// POSIX identities and security descriptors (Windows byte layout, see platform/win32). uid N
// maps to S-1-22-1-N; SIDs map back by platform/win32 SidToUnixId.
NTSTATUS FspPosixMapUidToSid(UINT32 Uid, PSID* PSid);
NTSTATUS FspPosixMapSidToUid(PSID Sid, PUINT32 PUid);
void FspDeleteSid(PSID Sid, PVOID CreateFunc = nullptr);
// Builds a self-relative descriptor: owner S-1-22-1-Uid, group S-1-22-2-Gid, the DACL of
// AccessEntriesFromMode (S_IFDIR in Mode marks a directory).
NTSTATUS FspPosixMapPermissionsToSecurityDescriptor(UINT32 Uid, UINT32 Gid, UINT32 Mode,
                                                    PSECURITY_DESCRIPTOR* PSecurityDescriptor);
// Reads owner, group and the 0777 permission bits from a self-relative descriptor. Any output
// may be null. STATUS_INVALID_PARAMETER for a malformed descriptor.
NTSTATUS FspPosixMapSecurityDescriptorToPermissions(PSECURITY_DESCRIPTOR SecurityDescriptor,
                                                    PUINT32 PUid, PUINT32 PGid, PUINT32 PMode);
void FspDeleteSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, PVOID CreateFunc = nullptr);
// Length of a self-relative descriptor (0 when malformed).
SIZE_T FspSecurityDescriptorLength(PSECURITY_DESCRIPTOR SecurityDescriptor);

// A symbolic-link reparse buffer: tag IO_REPARSE_TAG_SYMLINK, the target as substitute and
// print name in Windows form ("/" written as "\"), SYMLINK_FLAG_RELATIVE unless the target
// begins with "/". `target` is the POSIX link text in UTF-16; a "\" in it (a name character)
// is written as U+F05C.
std::vector<UINT8> MakeSymlinkReparseBuffer(const std::u16string& target);
// The POSIX link text ("\" turned back into "/", U+F05C into "\") of a symlink reparse buffer;
// false for another tag or a malformed buffer.
bool ParseSymlinkReparseBuffer(const void* buffer, SIZE_T size, std::u16string* target);

// The service host.
struct FSP_SERVICE;
using FSP_SERVICE_START = NTSTATUS(FSP_SERVICE* Service, ULONG argc, PWSTR* argv);
using FSP_SERVICE_STOP = NTSTATUS(FSP_SERVICE* Service);
using FSP_SERVICE_CONTROL = NTSTATUS(FSP_SERVICE* Service, ULONG Control, ULONG EventType,
                                     PVOID EventData);
struct FSP_SERVICE {
  PVOID UserContext;
  PWSTR ServiceName;
  FSP_SERVICE_START* OnStart;
  FSP_SERVICE_STOP* OnStop;
  FSP_SERVICE_CONTROL* OnControl;
  ULONG ExitCode;
};

// Runs a service in the calling (main) thread: blocks SIGINT and SIGTERM for the whole process
// (call it before other threads start), calls OnStart with the program arguments (argv[0] the
// program, from /proc/self/cmdline), then waits until SIGINT or SIGTERM arrives, FspServiceStop
// is called, or every started dispatcher has ended because the volume was unmounted from
// outside; then calls OnStop. Returns 0, or the Win32 code of a failing OnStart.
ULONG FspServiceRunEx(PCWSTR ServiceName, FSP_SERVICE_START* OnStart, FSP_SERVICE_STOP* OnStop,
                      FSP_SERVICE_CONTROL* OnControl, PVOID UserContext);
// The same with explicit UTF-8 arguments (argv[0] the program).
ULONG FspServiceRunWithArguments(PCWSTR ServiceName, FSP_SERVICE_START* OnStart,
                                 FSP_SERVICE_STOP* OnStop, PVOID UserContext, int argc,
                                 const char* const* argv);
// Asks the running service host to stop. Thread-safe and async-signal-safe (one atomic store).
void FspServiceStop(FSP_SERVICE* Service);
// Writes one service-log line "tovi_mount[ERROR]: ..." (WARNING, INFO) through the log sink,
// at FspLogError, FspLogWarning or FspLogDebug. The format is UTF-8 printf; wide strings must be
// converted by the caller.
void FspServiceLog(ULONG Type, const char* Format, ...) __attribute__((format(printf, 2, 3)));

// The layer's diagnostics channel. The program installs its logger as the sink at start;
// until then, and after FspSetLogSink(nullptr, nullptr), the layer writes nothing. `enabled`
// answers whether a level would be written (the layer builds costly text only then); `write`
// takes one line without its newline. Both are called from any thread and must be
// thread-safe; installing a sink is not synchronised with lines being written, so install it
// before the first file system is created.
enum FspLogLevel : int { FspLogDebug = 1, FspLogWarning = 2, FspLogError = 3 };
using FspLogEnabledFunction = bool (*)(int Level);
using FspLogWriteFunction = void (*)(int Level, const char* Line);
void FspSetLogSink(FspLogEnabledFunction Enabled, FspLogWriteFunction Write);

// Raises the process's soft open-file limit (RLIMIT_NOFILE) to at least `count` (the hard limit
// is raised too when the process may). Returns `count`, or -1 with errno set (EINVAL for a
// count below 1, EPERM when the limit cannot be raised that far).
int SetMaxOpenFiles(int count);

// UTF-8 <-> UTF-16 for the layer and its callers; invalid input gives false.
bool Utf8ToUtf16(const std::string& in, std::u16string* out);
bool Utf16ToUtf8(const std::u16string& in, std::string* out);

}  // namespace tovi
