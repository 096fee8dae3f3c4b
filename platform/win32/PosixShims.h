// POSIX-shaped helpers that the rest of the code calls by their historical names (process
// identity, positioned I/O, file-system statistics, environment, UTF-16 and UTF-8 text).
// On Linux each one is a thin layer over the system call of the same meaning.
//
// All functions are thread-safe unless their comment says otherwise. Failures return -1 (or
// the documented failure value) and set errno by its <errno.h> name. They never log through the
// process logger: the few diagnostics they have go to standard error as "ERROR: ..." or
// "WARN: ..." lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovi::win32 {

// Memory figures of the machine. Every byte count is 64-bit: a machine with 16 GiB reports
// 17179869184, never a value cut to 32 bits.
struct SysinfoRecord {
  uint64_t uptime = 0;     // time since boot, microseconds
  uint64_t totalram = 0;   // total physical memory, bytes
  uint64_t freeram = 0;    // physical memory available to new work, bytes
  uint64_t totalswap = 0;  // total swap, bytes
  uint64_t freeswap = 0;   // free swap, bytes
  uint32_t word1 = 0x32320000;
  uint8_t byte1 = 0x32;
};

// File-system kinds reported in StatfsRecord::f_type.
inline constexpr uint64_t kStatfsTypeNtfs = 0x5346544E;
inline constexpr uint64_t kStatfsTypeOther = 0x4D44;
// StatfsRecord counts blocks of this many bytes.
inline constexpr uint64_t kStatfsBlockSize = 512;

// File-system statistics. Every count is 64-bit so that volumes above 2 TiB report their
// true size.
struct StatfsRecord {
  uint64_t f_type = 0;    // kStatfsTypeNtfs for NTFS volumes, else kStatfsTypeOther
  uint64_t f_bsize = 0;   // always kStatfsBlockSize
  uint64_t f_blocks = 0;  // total bytes / 512
  uint64_t f_bfree = 0;   // free bytes / 512
  uint64_t f_bavail = 0;  // bytes available to unprivileged callers / 512
  uint64_t f_files = 0;   // same as f_blocks
  uint64_t f_ffree = 0;   // same as f_bavail
  uint64_t f_fsid = 0;    // the volume's identifier
  uint64_t f_namelen = 0; // longest name component the volume accepts
};

// Fills `record`. Returns 0; -1 with errno EFAULT for a null record, or the system's errno
// when the memory query fails (the record is then untouched).
int sysinfoWin32(SysinfoRecord* record);

// The process's uid and gid, read once on first use and kept for the life of the process.
int getuidWin32();
int getgidWin32();
// The calling thread's operating-system id.
uint64_t gettidWin32();

// One positioned read or write on descriptor `fd` (no loop for short transfers). Returns the
// byte count; a read at or beyond the end of the file returns 0. On failure returns -1 and
// sets errno (EBADF, EINVAL for an offset beyond the signed 64-bit range, EIO, ...).
int64_t preadWin32(int fd, void* buffer, uint32_t count, uint64_t offset);
int64_t pwriteWin32(int fd, const void* buffer, uint32_t count, uint64_t offset);

// The full path of the running program, read once; valid until exit. Empty when unknown.
const std::string& ExecutablePathWin32();

// Statistics of the file system holding `path`. Returns 0; on failure writes an "ERROR:" line
// to standard error and returns -1 with errno set (ENOENT for a missing path, EFAULT for null
// arguments, or the system's errno).
int statfsWin32(const char* path, StatfsRecord* record);

// Sets variable `name` in the operating system's environment of the process. Returns 1 when
// set, 0 when the variable exists and `overwrite` is false, -1 with errno EINVAL for a null,
// empty or '='-holding name or a null value, ENOMEM when out of memory. Not thread-safe
// against concurrent getenv/setenv (the C library's environment is not); call it from start-up
// code.
int setenvWin32(const char* name, const char* value, bool overwrite);

// Truncates or extends the file at `path` to `length` bytes. Returns 0, or -1 with errno
// (EINVAL for a negative length, ENOENT, EACCES, ...). The file is unchanged on failure.
int __truncateWin32(const char* path, int64_t length);

// Bytes per sector of the block device `device_path`; 4096 when it cannot be read (the failure
// line goes to a discarding LoggerProxy stream).
uint32_t SectorSizeWin32(const char* device_path);

// Strict UTF-16 <-> UTF-8 conversions: empty for empty input or for input that is not valid
// (unpaired surrogates, bad or overlong UTF-8 sequences, code points above U+10FFFF).
std::string WideToUtf8(std::u16string_view text);
std::u16string Utf8ToWide(std::string_view text);

// Converts the zero-terminated `text` into `out` (260 bytes; the narrow code page on Linux is
// UTF-8). Returns the bytes written including the terminator; 0 when the text is invalid, null,
// or does not fit.
inline constexpr size_t kWideToAnsiBufferSize = 260;
size_t WideToAnsi(const char16_t* text, char (&out)[kWideToAnsiBufferSize]);

// True when `text` begins with `prefix`; an empty (or null) prefix always matches; a null text
// matches nothing else.
bool HasPrefix(const char* text, const char* prefix);

// Sleeps for `microseconds` rounded up to whole milliseconds (0 does not sleep). Returns 0;
// a negative argument returns -1 with errno EINVAL. Interrupted sleeps are resumed.
int usleepWin32(int microseconds);

}  // namespace tovi::win32
