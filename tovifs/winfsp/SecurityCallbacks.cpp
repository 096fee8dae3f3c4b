// GetSecurityByName, GetSecurity and SetSecurity: security descriptors built from POSIX modes,
// with the mounting user and primary group as owner and group.
#include <errno.h>

#include <cstring>

#include "platform/win32/LastError.h"
#include "tovifs/alternatefs/PosixCalls.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/winfsp/CallbackFrame.h"
#include "tovifs/winfsp/IdentityMapping.h"

namespace tovi::frontend {
namespace {

// Builds the descriptor of `st` into `buffer` (`*size` bytes available; the needed size is
// stored).
NTSTATUS DescriptorFromStat(const MountContext& mount, const PosixStat& st, void* buffer,
                            SIZE_T* size) {
  std::vector<uint8_t> descriptor;
  // Only the mode comes from `st`. Owner and group are the mount's ids, so whoever owns the file
  // on disk does not show in the descriptor.
  NTSTATUS status =
      MapIdsToSecurityDescriptor(mount.MountUid, mount.MountGid, st.st_mode, &descriptor);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // `*size` is both input and output, so the capacity is read before the needed size replaces it.
  // With 64 bytes available and a 100-byte descriptor, the caller gets STATUS_BUFFER_OVERFLOW,
  // `*size` is 100 and the buffer is untouched.
  SIZE_T available = *size;
  *size = descriptor.size();
  if (available < descriptor.size()) {
    return STATUS_BUFFER_OVERFLOW;
  }
  // A null buffer with a large enough `*size` still succeeds and reports only the size.
  if (buffer != nullptr) {
    memcpy(buffer, descriptor.data(), descriptor.size());
  }
  return STATUS_SUCCESS;
}

}  // namespace

// Answers by path, without an open handle. One stat feeds both the attributes and the descriptor,
// so the two agree, and a caller may pass null for either output it does not want.
NTSTATUS GetSecurityByName(FSP_FILE_SYSTEM* fs, PWSTR file_name, PUINT32 attributes,
                           PSECURITY_DESCRIPTOR descriptor, SIZE_T* descriptor_size) {
  return Guarded([&]() -> NTSTATUS {
    const MountContext& mount = MountOf(fs);
    std::u16string path;
    if (!BuildPath(mount, file_name, &path)) {
      return RefusedPathStatus(file_name);
    }
    PosixStat st;
    // Cleared so that a zero after the failed call means no Win32 error was recorded. Such a
    // failure is reported as a missing name whatever errno says: EACCES with last error 0 gives
    // STATUS_OBJECT_NAME_NOT_FOUND.
    win32::SetLastError(0);
    if (wrap_lstat(path.c_str(), &st) != 0) {
      // Copied at once, because the calls that follow may overwrite errno.
      int saved = errno;
      NTSTATUS status = (saved == ENOENT || win32::GetLastError() == 0)
                            ? STATUS_OBJECT_NAME_NOT_FOUND
                            : NtStatusFromErrno(saved);
      Diag("GetSecurityByName: %s failed to stat! %i 0x%x", Narrow(path).c_str(), saved,
           static_cast<unsigned>(status));
      return status;
    }
    if (attributes != nullptr) {
      *attributes =
          FileAttributesFromMode(mount.ReadOnly, st.st_mode, OptionSet::Global().thumbnails);
    }
    if (descriptor_size != nullptr) {
      NTSTATUS status = DescriptorFromStat(mount, st, descriptor, descriptor_size);
      // STATUS_BUFFER_OVERFLOW also fails NT_SUCCESS, so a short buffer leaves here, with the
      // attributes already filled in.
      if (!NT_SUCCESS(status)) {
        return status;
      }
    }
    // Checked first to spare the path and SID conversions when diagnostics are off. In the line,
    // 0xffffffff and -1 stand for outputs the caller did not ask for.
    if (FrontEndOptions().Diagnostics()) {
      Diag("GetSecurityByName: %s Good! PFileAttributes 0x%x Caller %s PSecurityDescriptorSize %i",
           Narrow(path).c_str(), attributes != nullptr ? *attributes : ~0u,
           DescribeSID(win32::ProcessUserSid()).c_str(),
           descriptor_size != nullptr ? static_cast<int>(*descriptor_size) : -1);
    }
    return STATUS_SUCCESS;
  });
}

NTSTATUS GetSecurity(FSP_FILE_SYSTEM* fs, PVOID file_context, PSECURITY_DESCRIPTOR descriptor,
                     SIZE_T* descriptor_size) {
  return Guarded([&]() -> NTSTATUS {
    const MountContext& mount = MountOf(fs);
    OpenContext* context = ContextOf(file_context);
    PosixStat st;
    // A fake handle's stat comes from the FakeHandles() table rather than from a file descriptor;
    // below this branch both kinds are treated alike.
    if (context != nullptr && context->IsFake) {
      if (!FakeHandles().Find(context->Handle, &st)) {
        return NtStatusFromErrno(ENXIO);
      }
    } else {
      int fd = DescriptorOf(context);
      if (fd < 0) {
        Diag("GetSecurity: %p failed to map to fd!", file_context);
        return NtStatusFromErrno(EBADF);
      }
      if (wrap_fstat(fd, &st) != 0) {
        int saved = errno;
        return saved == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : NtStatusFromErrno(saved);
      }
    }
    // Without a size pointer nothing is built, but the handle has been checked by the stat above.
    if (descriptor_size == nullptr) {
      return STATUS_SUCCESS;
    }
    return DescriptorFromStat(mount, st, descriptor, descriptor_size);
  });
}

// Applies owner and group first, then the mode. What changes is worked out from the descriptor
// alone; the SECURITY_INFORMATION argument is not read.
NTSTATUS SetSecurity(FSP_FILE_SYSTEM* fs, PVOID file_context, SECURITY_INFORMATION,
                     PSECURITY_DESCRIPTOR descriptor) {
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
    Diag("SetSecurity: %p %i", file_context, fd);
    if (fd < 0) {
      return NtStatusFromErrno(ENXIO);
    }
    // Tested after the handle, so a bad handle fails even when there is nothing to apply.
    if (descriptor == nullptr) {
      return STATUS_SUCCESS;
    }
    // Starting from the mount's ids means that any id the mapping leaves alone compares equal
    // below and causes no fchown.
    uint32_t uid = mount.MountUid;
    uint32_t gid = mount.MountGid;
    uint32_t mode = 0;
    bool has_mode_bits = false;
    NTSTATUS status = MapSecurityDescriptorToPermissions(
        descriptor, FspSecurityDescriptorLength(descriptor), &uid, &gid, &mode, &has_mode_bits);
    if (!NT_SUCCESS(status)) {
      // Never widen a file's permissions because its new descriptor could not be read.
      return status;
    }
    // Files show the mounting user as owner; only a descriptor that names someone else asks
    // for a change of owner.
    if (uid != mount.MountUid || gid != mount.MountGid) {
      if (wrap_fchown(fd, uid, gid) != 0) {
        return StatusFromErrno();
      }
    }
    PosixStat st;
    // Read after the fchown, since a change of owner can clear the set-id bits; a mode read
    // earlier could make a needed fchmod look unnecessary.
    if (wrap_fstat(fd, &st) != 0) {
      return StatusFromErrno();
    }
    // The set-id and sticky bits change only when the descriptor says what they are.
    uint32_t wanted = has_mode_bits ? (mode & 07777) : (st.st_mode & 07000) | (mode & 0777);
    // For a file at 04755 and a descriptor giving 0640, `wanted` is 04640 without mode bits and
    // 0640 with them. An unchanged mode skips the call, and the cast loses nothing because
    // `wanted` never exceeds 07777.
    if (wanted != (st.st_mode & 07777) && wrap_fchmod(fd, static_cast<uint16_t>(wanted)) != 0) {
      return StatusFromErrno();
    }
    return STATUS_SUCCESS;
  });
}

}  // namespace tovi::frontend
