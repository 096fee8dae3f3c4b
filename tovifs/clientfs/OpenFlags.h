// The open-flag word of the file system: this platform's <fcntl.h> flags (O_RDONLY, O_WRONLY,
// O_RDWR, O_APPEND, O_CREAT, O_TRUNC, O_EXCL, O_DIRECTORY, O_NOFOLLOW, O_PATH, ...) plus the
// open modes that only some callers' platforms know, kept as named bits that Linux never uses.
// The local back end strips the extra bits before it calls open(2).
//
// Bit plan (Linux x86-64 / arm64 use bits 0..22 of the word):
//   bits 23..28  open modes without a Linux flag (kOpenTemporary ... kOpenRandom)
//   bits 29..31  marks that handle wrappers keep above the flags of the file they wrap
#pragma once

#include <fcntl.h>

#include <cstdint>

namespace tovi {

// Delete the file when its last descriptor closes (never shared between opens).
inline constexpr int kOpenTemporary = 1 << 23;
// Text-mode transfer (line-ending translation elsewhere); the local file makes one request per
// positioned transfer in this mode.
inline constexpr int kOpenText = 1 << 24;
// Binary transfer; the local back end adds it when neither text nor binary is asked for.
inline constexpr int kOpenBinary = 1 << 25;
// Short-lived file: keep it in memory where possible.
inline constexpr int kOpenShortLived = 1 << 26;
// Access-pattern hints.
inline constexpr int kOpenSequential = 1 << 27;
inline constexpr int kOpenRandom = 1 << 28;

// Every open mode above that open(2) does not understand.
inline constexpr int kOpenNonPosixMask = kOpenTemporary | kOpenText | kOpenBinary |
                                         kOpenShortLived | kOpenSequential | kOpenRandom;

// Marks kept by handle wrappers above the flags of the file they stand for.
// The push-back (line-reading) wrapper's own mark.
inline constexpr int kOpenUngetcMark = 1 << 29;
// A fake handle whose file was flagged for process sharing (sharing bit 0x20).
inline constexpr int kOpenFakeSharedMark = 1 << 30;
// Spare wrapper mark.
inline constexpr int kOpenWrapperSpareMark = static_cast<int>(1u << 31);
// All wrapper marks; a clone of a shared handle inherits these from the first handle.
inline constexpr int kOpenWrapperMarks = kOpenUngetcMark | kOpenFakeSharedMark | kOpenWrapperSpareMark;

// The access mode of a flag word: O_RDONLY, O_WRONLY, O_RDWR (or O_ACCMODE itself).
inline constexpr int OpenAccessMode(int flags) { return flags & O_ACCMODE; }
inline constexpr bool OpenReads(int flags) {
  return OpenAccessMode(flags) == O_RDONLY || OpenAccessMode(flags) == O_RDWR;
}
inline constexpr bool OpenWrites(int flags) {
  return OpenAccessMode(flags) == O_WRONLY || OpenAccessMode(flags) == O_RDWR;
}
// The flags open(2) receives: the word without the non-POSIX modes and the wrapper marks.
inline constexpr int PosixOpenFlags(int flags) {
  return flags & ~(kOpenNonPosixMask | kOpenWrapperMarks);
}

static_assert((kOpenNonPosixMask & (O_ACCMODE | O_APPEND | O_CREAT | O_TRUNC | O_EXCL |
                                    O_DIRECTORY | O_NOFOLLOW | O_PATH | O_CLOEXEC | O_SYNC |
                                    O_NONBLOCK | O_NOCTTY | O_DIRECT | O_NOATIME)) == 0,
              "non-POSIX open modes must not share a bit with a Linux flag");
static_assert((kOpenWrapperMarks & (kOpenNonPosixMask | O_PATH | O_TMPFILE)) == 0,
              "wrapper marks must not share a bit with an open mode");

}  // namespace tovi
