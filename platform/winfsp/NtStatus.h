// NTSTATUS and Win32 error codes with their true Windows values, the Win32 -> NTSTATUS mapping
// the file-system callbacks rely on (FspNtStatusFromWin32), and the NTSTATUS -> errno mapping
// this layer applies to every FUSE reply.
#pragma once

#include <cstdint>

namespace tovi {

using NTSTATUS = int32_t;
using ULONG = uint32_t;

constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

// Builds an NTSTATUS constant from its documented unsigned spelling.
constexpr NTSTATUS NtStatusValue(uint32_t value) { return static_cast<NTSTATUS>(value); }

// Success and warning statuses.
constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_PENDING = NtStatusValue(0x00000103);
constexpr NTSTATUS STATUS_REPARSE = NtStatusValue(0x00000104);
constexpr NTSTATUS STATUS_DEVICE_BUSY = NtStatusValue(0x80000011);
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = NtStatusValue(0x80000005);
constexpr NTSTATUS STATUS_NO_MORE_FILES = NtStatusValue(0x80000006);
constexpr NTSTATUS STATUS_INVALID_EA_NAME = NtStatusValue(0x80000013);

// Error statuses.
constexpr NTSTATUS STATUS_UNSUCCESSFUL = NtStatusValue(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = NtStatusValue(0xC0000002);
constexpr NTSTATUS STATUS_ACCESS_VIOLATION = NtStatusValue(0xC0000005);
constexpr NTSTATUS STATUS_INVALID_HANDLE = NtStatusValue(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = NtStatusValue(0xC000000D);
constexpr NTSTATUS STATUS_NO_SUCH_FILE = NtStatusValue(0xC000000F);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = NtStatusValue(0xC0000010);
constexpr NTSTATUS STATUS_END_OF_FILE = NtStatusValue(0xC0000011);
constexpr NTSTATUS STATUS_NO_MEMORY = NtStatusValue(0xC0000017);
constexpr NTSTATUS STATUS_ACCESS_DENIED = NtStatusValue(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = NtStatusValue(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = NtStatusValue(0xC0000033);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = NtStatusValue(0xC0000034);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = NtStatusValue(0xC0000035);
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = NtStatusValue(0xC000003A);
constexpr NTSTATUS STATUS_SHARING_VIOLATION = NtStatusValue(0xC0000043);
constexpr NTSTATUS STATUS_EA_TOO_LARGE = NtStatusValue(0xC0000050);
constexpr NTSTATUS STATUS_NONEXISTENT_EA_ENTRY = NtStatusValue(0xC0000051);
constexpr NTSTATUS STATUS_NO_EAS_ON_FILE = NtStatusValue(0xC0000052);
constexpr NTSTATUS STATUS_FILE_LOCK_CONFLICT = NtStatusValue(0xC0000054);
constexpr NTSTATUS STATUS_LOCK_NOT_GRANTED = NtStatusValue(0xC0000055);
constexpr NTSTATUS STATUS_DELETE_PENDING = NtStatusValue(0xC0000056);
constexpr NTSTATUS STATUS_PROCEDURE_NOT_FOUND = NtStatusValue(0xC000007A);
constexpr NTSTATUS STATUS_INVALID_IMAGE_FORMAT = NtStatusValue(0xC000007B);
constexpr NTSTATUS STATUS_DISK_FULL = NtStatusValue(0xC000007F);
constexpr NTSTATUS STATUS_FILE_INVALID = NtStatusValue(0xC0000098);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = NtStatusValue(0xC000009A);
constexpr NTSTATUS STATUS_MEDIA_WRITE_PROTECTED = NtStatusValue(0xC00000A2);
constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = NtStatusValue(0xC00000BA);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = NtStatusValue(0xC00000BB);
constexpr NTSTATUS STATUS_UNEXPECTED_NETWORK_ERROR = NtStatusValue(0xC00000C4);
constexpr NTSTATUS STATUS_NETWORK_NAME_DELETED = NtStatusValue(0xC00000C9);
constexpr NTSTATUS STATUS_NOT_SAME_DEVICE = NtStatusValue(0xC00000D4);
constexpr NTSTATUS STATUS_CANT_WAIT = NtStatusValue(0xC00000D8);
constexpr NTSTATUS STATUS_DIRECTORY_NOT_EMPTY = NtStatusValue(0xC0000101);
constexpr NTSTATUS STATUS_NOT_A_DIRECTORY = NtStatusValue(0xC0000103);
constexpr NTSTATUS STATUS_NAME_TOO_LONG = NtStatusValue(0xC0000106);
constexpr NTSTATUS STATUS_TOO_MANY_OPENED_FILES = NtStatusValue(0xC000011F);
constexpr NTSTATUS STATUS_CANCELLED = NtStatusValue(0xC0000120);
constexpr NTSTATUS STATUS_CANNOT_DELETE = NtStatusValue(0xC0000121);
constexpr NTSTATUS STATUS_FILE_DELETED = NtStatusValue(0xC0000123);
constexpr NTSTATUS STATUS_PIPE_BROKEN = NtStatusValue(0xC000014B);
constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = NtStatusValue(0xC0000185);
constexpr NTSTATUS STATUS_POSSIBLE_DEADLOCK = NtStatusValue(0xC0000194);
constexpr NTSTATUS STATUS_CONNECTION_RESET = NtStatusValue(0xC000020D);
constexpr NTSTATUS STATUS_CONNECTION_REFUSED = NtStatusValue(0xC0000236);
constexpr NTSTATUS STATUS_ADDRESS_ALREADY_ASSOCIATED = NtStatusValue(0xC0000238);
constexpr NTSTATUS STATUS_CONNECTION_INVALID = NtStatusValue(0xC000023A);
constexpr NTSTATUS STATUS_CONNECTION_ACTIVE = NtStatusValue(0xC000023B);
constexpr NTSTATUS STATUS_NETWORK_UNREACHABLE = NtStatusValue(0xC000023C);
constexpr NTSTATUS STATUS_HOST_UNREACHABLE = NtStatusValue(0xC000023D);
constexpr NTSTATUS STATUS_CONNECTION_ABORTED = NtStatusValue(0xC0000241);
constexpr NTSTATUS STATUS_TOO_MANY_LINKS = NtStatusValue(0xC0000265);
constexpr NTSTATUS STATUS_NOT_A_REPARSE_POINT = NtStatusValue(0xC0000275);
constexpr NTSTATUS STATUS_IO_REPARSE_TAG_MISMATCH = NtStatusValue(0xC0000277);
constexpr NTSTATUS STATUS_REPARSE_POINT_NOT_RESOLVED = NtStatusValue(0xC0000280);
constexpr NTSTATUS STATUS_CANNOT_MAKE = NtStatusValue(0xC00002EA);
constexpr NTSTATUS STATUS_HOST_DOWN = NtStatusValue(0xC0000350);

// Win32 error codes (the values of the Windows error list).
constexpr ULONG ERROR_SUCCESS = 0;
constexpr ULONG ERROR_INVALID_FUNCTION = 1;
constexpr ULONG ERROR_FILE_NOT_FOUND = 2;
constexpr ULONG ERROR_PATH_NOT_FOUND = 3;
constexpr ULONG ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr ULONG ERROR_ACCESS_DENIED = 5;
constexpr ULONG ERROR_INVALID_HANDLE = 6;
constexpr ULONG ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr ULONG ERROR_OUTOFMEMORY = 14;
constexpr ULONG ERROR_NOT_SAME_DEVICE = 17;
constexpr ULONG ERROR_WRITE_PROTECT = 19;
constexpr ULONG ERROR_SHARING_VIOLATION = 32;
constexpr ULONG ERROR_LOCK_VIOLATION = 33;
constexpr ULONG ERROR_HANDLE_EOF = 38;
constexpr ULONG ERROR_NOT_SUPPORTED = 50;
constexpr ULONG ERROR_UNEXP_NET_ERR = 59;
constexpr ULONG ERROR_NETNAME_DELETED = 64;
constexpr ULONG ERROR_FILE_EXISTS = 80;
constexpr ULONG ERROR_CANNOT_MAKE = 82;
constexpr ULONG ERROR_INVALID_PARAMETER = 87;
constexpr ULONG ERROR_BROKEN_PIPE = 109;
constexpr ULONG ERROR_DISK_FULL = 112;
constexpr ULONG ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr ULONG ERROR_INSUFFICIENT_BUFFER = 122;
constexpr ULONG ERROR_INVALID_NAME = 123;
constexpr ULONG ERROR_PROC_NOT_FOUND = 127;
constexpr ULONG ERROR_DIR_NOT_EMPTY = 145;
constexpr ULONG ERROR_BUSY = 170;
constexpr ULONG ERROR_ALREADY_EXISTS = 183;
constexpr ULONG ERROR_BAD_EXE_FORMAT = 193;
constexpr ULONG ERROR_FILENAME_EXCED_RANGE = 206;
constexpr ULONG ERROR_MORE_DATA = 234;
constexpr ULONG ERROR_DIRECTORY = 267;
constexpr ULONG ERROR_MR_MID_NOT_FOUND = 317;
constexpr ULONG ERROR_OPERATION_ABORTED = 995;
constexpr ULONG ERROR_NOACCESS = 998;
constexpr ULONG ERROR_FILE_INVALID = 1006;
constexpr ULONG ERROR_IO_DEVICE = 1117;
constexpr ULONG ERROR_POSSIBLE_DEADLOCK = 1131;
constexpr ULONG ERROR_TOO_MANY_LINKS = 1142;
constexpr ULONG ERROR_CONNECTION_REFUSED = 1225;
constexpr ULONG ERROR_ADDRESS_ALREADY_ASSOCIATED = 1227;
constexpr ULONG ERROR_CONNECTION_INVALID = 1229;
constexpr ULONG ERROR_CONNECTION_ACTIVE = 1230;
constexpr ULONG ERROR_NETWORK_UNREACHABLE = 1231;
constexpr ULONG ERROR_HOST_UNREACHABLE = 1232;
constexpr ULONG ERROR_CONNECTION_ABORTED = 1236;
constexpr ULONG ERROR_HOST_DOWN = 1256;
constexpr ULONG ERROR_NO_SYSTEM_RESOURCES = 1450;
constexpr ULONG ERROR_CANT_RESOLVE_FILENAME = 1921;

// The NTSTATUS of a Win32 error code. ERROR_SUCCESS gives STATUS_SUCCESS; a known code gives
// the status Windows reports for it; any other code gives the facility-Win32 form
// 0xC0070000 | (code & 0xFFFF), which is never a success. Pure; thread-safe.
NTSTATUS FspNtStatusFromWin32(ULONG error);

// The Win32 error code of an NTSTATUS, used for the service's exit code: STATUS_SUCCESS gives 0,
// a status of the table above gives its code, a facility-Win32 status gives back its code, and
// any other status gives ERROR_MR_MID_NOT_FOUND (317), as Windows does. Pure; thread-safe.
ULONG FspWin32FromNtStatus(NTSTATUS status);

// The Linux errno value (by its <errno.h> name) that a FUSE reply carries for an NTSTATUS.
// STATUS_SUCCESS gives 0. Every other status, including unknown ones and success codes other
// than STATUS_SUCCESS (a callback cannot leave an operation pending here), gives a nonzero
// errno: an unknown status gives EIO, never success. Pure; thread-safe.
int ErrnoFromNtStatus(NTSTATUS status);

// The NTSTATUS this layer reports for an errno value raised inside the layer itself (allocation
// failures, a mount point that cannot be used). Unknown values give STATUS_UNSUCCESSFUL.
NTSTATUS NtStatusFromLayerErrno(int error);

}  // namespace tovi
