// Symbolic links as reparse points: reading a link's target, turning a new file into a link.
#include <errno.h>

#include <cstring>
#include <vector>

#include "tovifs/alternatefs/PosixCalls.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/winfsp/CallbackFrame.h"

namespace tovi::frontend {
namespace {

// Presents symbolic links as reparse points, working by path: the get and set callbacks build it
// from the file name and ignore the file context. Reading takes the link's target, restores plain
// characters and packs it into a reparse buffer. Setting unpacks such a buffer and puts a link in
// place of the existing file. Removing a reparse point is always refused.
constexpr size_t kTargetUnits = 4096;  // the longest target Linux takes (4,095) and more

// The call layer hands characters Windows reserves as private-use code points; the layer's
// programs see the plain characters.
void UnmapReserved(std::u16string* text) {
  for (char16_t& c : *text) {
    // For example, 0xF03A becomes 0x3A, a colon. 0xF000 itself is left out, as it would become a
    // zero and end the text early.
    if (c > 0xF000 && c < 0xF080) {
      c = static_cast<char16_t>(c - 0xF000);
    }
  }
}

}  // namespace

NTSTATUS GetReparsePoint(FSP_FILE_SYSTEM* fs, PVOID, PWSTR file_name, PVOID buffer, PSIZE_T size) {
  return Guarded([&]() -> NTSTATUS {
    std::u16string path;
    if (!BuildPath(MountOf(fs), file_name, &path)) {
      return RefusedPathStatus(file_name);
    }
    std::string utf8 = WidePathToString(path.c_str());
    // Zero-filled, because the text is later read up to the first zero unit and not by the
    // returned count.
    std::vector<char16_t> target(kTargetUnits + 1, 0);
    int64_t n = wrap_readlink(utf8.c_str(), target.data(), target.size());
    if (n < 0) {
      return errno == EINVAL ? STATUS_NOT_A_REPARSE_POINT : StatusFromErrno();
    }
    std::u16string text(target.data());
    UnmapReserved(&text);
    std::vector<UINT8> reparse = MakeSymlinkReparseBuffer(text);
    // The size is both input and output: the caller's capacity is saved before the needed size
    // overwrites it, so a too small buffer still learns how much to provide.
    SIZE_T available = *size;
    *size = reparse.size();
    if (available < reparse.size()) {
      return STATUS_BUFFER_TOO_SMALL;
    }
    memcpy(buffer, reparse.data(), reparse.size());
    return STATUS_SUCCESS;
  });
}

NTSTATUS SetReparsePoint(FSP_FILE_SYSTEM* fs, PVOID, PWSTR file_name, PVOID buffer, SIZE_T size) {
  return Guarded([&]() -> NTSTATUS {
    const MountContext& mount = MountOf(fs);
    if (mount.ReadOnly) {
      return STATUS_MEDIA_WRITE_PROTECTED;
    }
    std::u16string path;
    if (!BuildPath(mount, file_name, &path)) {
      return RefusedPathStatus(file_name);
    }
    std::u16string target;
    if (!ParseSymlinkReparseBuffer(buffer, size, &target)) {
      return STATUS_IO_REPARSE_TAG_MISMATCH;
    }
    // The target is checked in full before the unlink below, so a malformed request leaves the
    // existing file alone.
    std::string target_utf8;
    if (!Utf16ToUtf8(target, &target_utf8) || target_utf8.empty()) {
      return STATUS_INVALID_PARAMETER;
    }
    std::string utf8 = WidePathToString(path.c_str());
    // symlink does not replace an existing name, so the file has to go first; if that fails, no
    // link is attempted.
    const bool unlinked = wrap_unlink(utf8.c_str()) == 0;
    if (!unlinked || wrap_symlink(target_utf8.c_str(), path.c_str()) != 0) {
      // Saved at once, since logging may change errno; it belongs to whichever of the two calls
      // failed.
      int saved = errno;
      LogPrintf(kLogError, "SetReparsePoint: %s of %s -> %s failed: %s\n",
                unlinked ? "symlink" : "unlink", utf8.c_str(), target_utf8.c_str(),
                strerror(saved));
      return NtStatusFromErrno(saved);
    }
    return STATUS_SUCCESS;
  });
}

NTSTATUS DeleteReparsePoint(FSP_FILE_SYSTEM*, PVOID, PWSTR, PVOID, SIZE_T) {
  return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace tovi::frontend
