// Open, CreateEx, Overwrite, Cleanup and Close: the life of an open file.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "tovifs/alternatefs/PosixCalls.h"
#include "tovifs/clientfs/ClientFile.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/winfsp/CallbackFrame.h"
#include "tovifs/winfsp/IdentityMapping.h"

namespace tovi::frontend {
namespace {

constexpr UINT32 kWriteLikeAccess = 0x11106;  // DELETE, 0x1000, write attributes/append/data
constexpr UINT32 kDataAccess = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_EXECUTE;

bool IsLink(uint32_t mode) {
  return (mode & S_IFMT) == S_IFLNK;
}
bool IsDir(uint32_t mode) {
  return (mode & S_IFMT) == S_IFDIR;
}

// Registers a fresh descriptor and its context; closes the descriptor on failure.
NTSTATUS AdoptDescriptor(const MountContext& mount, int fd, PVOID* file_context,
                         FSP_FSCTL_FILE_INFO* info, bool report_info_status) {
  uint64_t handle = Descriptors().Register(fd);
  if (handle == kInvalidHandle) {
    int saved = errno;
    wrap_close(fd);
    return NtStatusFromErrno(saved);
  }
  OpenContext* context = new (std::nothrow) OpenContext();
  if (context == nullptr) {
    wrap_close(fd);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  context->Handle = handle;
  NTSTATUS status = FileInfoOfDescriptor(mount, fd, info);
  if (report_info_status && !NT_SUCCESS(status)) {
    wrap_close(fd);
    delete context;
    return status;
  }
  *file_context = context;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS Open(FSP_FILE_SYSTEM* fs, PWSTR file_name, UINT32 create_options, UINT32 granted_access,
              PVOID* file_context, FSP_FSCTL_FILE_INFO* info) {
  return Guarded([&]() -> NTSTATUS {
    const MountContext& mount = MountOf(fs);
    if (mount.ReadOnly && (granted_access & kWriteLikeAccess) != 0) {
      return STATUS_MEDIA_WRITE_PROTECTED;
    }
    std::u16string path;
    if (!BuildPath(mount, file_name, &path)) {
      return RefusedPathStatus(file_name);
    }
    const bool link_itself = (create_options & FILE_OPEN_REPARSE_POINT) != 0;
    auto stat_path = [&](PosixStat* st) {
      return link_itself ? wrap_lstat(path.c_str(), st) : wrap_stat(path.c_str(), st);
    };

    if ((granted_access & FILE_READ_ATTRIBUTES) != 0 &&
        (granted_access & ~(FILE_READ_ATTRIBUTES | SYNCHRONIZE)) == 0) {
      uint64_t fake = FakeHandles().Allocate();
      if (fake != kInvalidHandle) {
        PosixStat st;
        if (stat_path(&st) != 0) {
          int saved = errno;
          NTSTATUS status = NtStatusFromErrno(saved);
          Diag("Open: %s: wrap_stat failed for FILE_READ_ATTRIBUTES! %i 0x%x",
               Narrow(path).c_str(), saved, static_cast<unsigned>(status));
          return status;
        }
        FileInfoFromStat(mount, st, info);
        OpenContext* context = new OpenContext();
        context->IsFake = true;
        context->Handle = fake;
        FakeHandles().Insert(fake, st);
        Diag("Open: %s CO %08x GA %0x FILE_READ_ATTRIBUTES fake => %p Context %p",
             Narrow(path).c_str(), create_options, granted_access, reinterpret_cast<void*>(fake),
             static_cast<void*>(context));
        *file_context = context;
        return STATUS_SUCCESS;
      }
      LogPrintf(kLogWarning,
              "Open: %s: FILE_READ_ATTRIBUTES optimisation ran out of handles! Doing a normal "
              "open!\n",
              Narrow(path).c_str());
    }

    // Directory or not: the create options decide when exactly one is set, else the file.
    const bool want_dir = (create_options & FILE_DIRECTORY_FILE) != 0;
    const bool want_file = (create_options & FILE_NON_DIRECTORY_FILE) != 0;
    bool directory = want_dir && !want_file;
    bool link = false;
    if (want_dir == want_file || link_itself) {
      PosixStat st;
      if (stat_path(&st) != 0) {
        return StatusFromErrno();
      }
      link = IsLink(st.st_mode);
      if (want_dir == want_file) {
        directory = IsDir(st.st_mode);
      }
    }
    int flags;
    const char* label;
    if (link) {
      // The link itself, never its target.
      flags = O_PATH | O_NOFOLLOW;
      label = "O_PATH LINK ";
    } else if (directory) {
      flags = O_DIRECTORY;
      label = "O_DIRECTORY! ";
    } else if ((granted_access & 3) == 3) {
      flags = O_RDWR;
      label = "READ/WRITE ";
    } else if ((granted_access & 3) == 2) {
      flags = O_RDWR;
      label = "WRITE (as RD/WR)";
    } else if ((granted_access & FILE_APPEND_DATA) != 0) {
      // Append-only access comes with the EA bits but no FILE_WRITE_DATA: it still writes.
      flags = O_RDWR;
      label = "READ/APPEND ";
    } else if ((granted_access & 3) == 0 && (granted_access & (FILE_READ_EA | FILE_WRITE_EA))) {
      flags = O_PATH;
      label = "O_PATH EA";
    } else if ((granted_access & kDataAccess) == 0 && (granted_access & DELETE) != 0) {
      // The open of an unlink or a rename reads nothing. As a read it asked the bucket for the
      // object first (a round trip per name: rm -r of 2,000 files took over two minutes on a
      // loaded machine) and fed the read-ahead of files opened in listed order, which then
      // opened the next names ahead only for rm to remove them.
      flags = O_PATH;
      label = "O_PATH DELETE ";
    } else if ((granted_access & kDataAccess) == 0 &&
               (granted_access & (FILE_WRITE_ATTRIBUTES | WRITE_DAC | WRITE_OWNER)) != 0) {
      // The open of a chmod, chown or utimens by name changes attributes and reads nothing. As
      // a read it asked the bucket for the object's current version first (a round trip per
      // call: chmod of a stored file took over 2 ms against 0.3 ms for one being written).
      flags = O_PATH;
      label = "O_PATH ATTRIBUTES ";
    } else {
      flags = O_RDONLY;
      label = "READ ONLY ";
    }
    if ((create_options & FILE_DELETE_ON_CLOSE) != 0 && !link && !directory) {
      flags = O_RDWR;
      label = "DELETE! ";
    }
    int fd = wrap_open(path.c_str(), flags, 0);
    if (fd < 0) {
      int saved = errno;
      NTSTATUS status = NtStatusFromErrno(saved);
      Diag("Open: %s: wrap_open failed! %i 0x%x", Narrow(path).c_str(), saved,
           static_cast<unsigned>(status));
      return status;
    }
    Diag("Open: %s CO %08x GA %0x open flags:%0x %s -> %i", Narrow(path).c_str(), create_options,
         granted_access, static_cast<unsigned>(flags), label, fd);
    return AdoptDescriptor(mount, fd, file_context, info, true);
  });
}

NTSTATUS CreateEx(FSP_FILE_SYSTEM* fs, PWSTR file_name, UINT32 create_options,
                  UINT32 granted_access, UINT32, PSECURITY_DESCRIPTOR descriptor, UINT64, PVOID,
                  ULONG, BOOLEAN, PVOID* file_context, FSP_FSCTL_FILE_INFO* info) {
  return Guarded([&]() -> NTSTATUS {
    const MountContext& mount = MountOf(fs);
    if (mount.ReadOnly) {
      return STATUS_ACCESS_DENIED;
    }
    std::u16string path;
    if (!BuildPath(mount, file_name, &path)) {
      return RefusedPathStatus(file_name);
    }
    // A new name only, unless the request lets an existing file be opened (FILE_OPEN_IF, or
    // emptied with FILE_OVERWRITE_IF: the caller did not ask for O_EXCL). Insisting on a new
    // name costs the cloud back ends a question to the bucket at every create.
    const FSP_FILE_SYSTEM_OPERATION_CONTEXT* op = FspFileSystemGetOperationContext();
    const UINT32 disposition =
        op != nullptr && op->Request != nullptr ? op->Request->CreateDisposition : 0;
    const bool writes = (granted_access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    int flags = O_CREAT | (writes ? O_RDWR : O_RDONLY);
    const char* label = (granted_access & FILE_WRITE_DATA) != 0
                            ? ((granted_access & FILE_READ_DATA) != 0 ? "READ/WRITE "
                                                                      : "WRITE (as RD/WR) ")
                        : (granted_access & FILE_APPEND_DATA) != 0 ? "READ/APPEND "
                                                                   : "READ ONLY ";
    if ((create_options & FILE_DIRECTORY_FILE) != 0) {
      label = "DIR ";
    } else if ((create_options & FILE_DELETE_ON_CLOSE) != 0) {
      label = "DELETE ";
    }
    if (disposition == FILE_OVERWRITE_IF && writes) {
      flags |= O_TRUNC;
    } else if (disposition != FILE_OPEN_IF && disposition != FILE_OVERWRITE_IF) {
      flags |= O_EXCL;
    }
    uint32_t mode = 0777;
    if (descriptor != nullptr) {
      uint32_t mapped = 0;
      NTSTATUS status = MapSecurityDescriptorToPermissions(
          descriptor, FspSecurityDescriptorLength(descriptor), nullptr, nullptr, &mapped);
      if (!NT_SUCCESS(status)) {
        // A descriptor that cannot be read must not create a file open to everyone.
        return status;
      }
      mode = mapped;
      // The owner and group the descriptor names are not given to the new file: it belongs
      // to the mounting user like every other.
      LogPrintf(kLogDebug,
                "LxFspPosixMapSecurityDescriptorToPermissions: Forced SID %s => uid 0x%08llx gid "
                "0x%08llx",
                "<dont care>", 1234ull, 1234ull);
    }
    int fd;
    if ((create_options & FILE_DIRECTORY_FILE) != 0) {
      if (wrap_mkdir(path.c_str(), mode) != 0) {
        return StatusFromErrno();
      }
      fd = wrap_open(path.c_str(), O_DIRECTORY, 0);
    } else {
      fd = wrap_open(path.c_str(), flags, mode);
    }
    if (fd < 0) {
      int saved = errno;
      NTSTATUS status = NtStatusFromErrno(saved);
      Diag("Create: %s CO %08x GA %08x %s Flags: 0%o FAILED! %i %0x ERR:%s",
           Narrow(path).c_str(), create_options, granted_access, label,
           static_cast<unsigned>(flags), saved, static_cast<unsigned>(status), strerror(saved));
      return status;
    }
    Diag("Create: %s CO %08x GA %08x %s Flags: 0%o -> %i", Narrow(path).c_str(), create_options,
         granted_access, label, static_cast<unsigned>(flags), fd);
    return AdoptDescriptor(mount, fd, file_context, info, false);
  });
}

NTSTATUS Overwrite(FSP_FILE_SYSTEM* fs, PVOID file_context, UINT32 attributes, BOOLEAN, UINT64,
                   FSP_FSCTL_FILE_INFO* info) {
  return Guarded([&]() -> NTSTATUS {
    const MountContext& mount = MountOf(fs);
    if (mount.ReadOnly) {
      return STATUS_MEDIA_WRITE_PROTECTED;
    }
    OpenContext* context = ContextOf(file_context);
    int fd = DescriptorOf(context);
    if (fd < 0) {
      Diag("Overwrite: %p BAD FD MAPPING ", file_context);
      return NtStatusFromErrno(ENXIO);
    }
    Diag("Overwrite: %p = %i ", file_context, fd);
    Diag("Overwrite: %p %i %s 0x%0x", file_context, fd,
         attributes != 0 ? "Ignoring changed attributes" : "Only truncate", attributes);
    {
      // An open with O_TRUNC: new times and a store, even for a file that is empty already.
      OverwriteScope overwrite;
      if (wrap_ftruncate(fd, 0) != 0) {
        return StatusFromErrno();
      }
    }
    FileInfoOfDescriptor(mount, fd, info);
    return STATUS_SUCCESS;
  });
}

void Cleanup(FSP_FILE_SYSTEM* fs, PVOID file_context, PWSTR file_name, ULONG flags) {
  Guarded([&]() -> NTSTATUS {
    const MountContext& mount = MountOf(fs);
    OpenContext* context = ContextOf(file_context);
    if (context == nullptr || context->IsFake) {
      return STATUS_SUCCESS;
    }
    int fd = DescriptorOf(context);
    DirectoryStreams().Close(context->Handle);
    Diag("Cleanup: %p=%i Flags = 0x%0x", file_context, fd, static_cast<unsigned>(flags));
    if (fd < 0) {
      return STATUS_SUCCESS;
    }
    if ((flags & FspCleanupDelete) != 0) {
      if (mount.ReadOnly) {
        Diag("Cleanup: blocked delete on read-only volume for %p", file_context);
        return STATUS_SUCCESS;
      }
      // The name the file was opened by goes, not the descriptor's: a further name of a
      // hard-linked cloud file opens the object under its first name.
      std::string path;
      std::u16string opened;
      if (file_name != nullptr && BuildPath(mount, file_name, &opened)) {
        path = WidePathToString(opened.c_str());
      }
      if (path.empty()) {
        path = wrap_get_fd_path(fd);
      }
      PosixStat st;
      bool directory = wrap_fstat(fd, &st) == 0 && IsDir(st.st_mode);
      if (!directory)
        Diag("Cleanup Delete: fd=%i setting deleteAfterClose for %s", fd, path.c_str());
      wrap_handle_state(fd);  // a pending upload of the file is dropped
      wrap_close(fd);
      if (!directory)
        Diag("Cleanup Delete: fd=%i wrap_close returned for %s", fd, path.c_str());
      context->Handle = kInvalidHandle;
      if (path.empty()) {
        LogPrintf(kLogError, "Cleanup: delete of descriptor %d without a path\n", fd);
        return STATUS_SUCCESS;
      }
      int result = directory ? wrap_rmdir(path.c_str()) : wrap_unlink(path.c_str());
      if (result != 0) {
        int saved = errno;
        LogPrintf(kLogError, "Cleanup: %s of %s failed: %s\n", directory ? "rmdir" : "unlink",
                  path.c_str(), strerror(saved));
        // Cleanup has no result: the deletion's answer carries this errno.
        NoteRequestErrno(STATUS_UNEXPECTED_IO_ERROR, saved);
      }
      return STATUS_SUCCESS;
    }
    if ((flags & (FspCleanupSetLastAccessTime | FspCleanupSetLastWriteTime)) != 0) {
      PosixTime times[2];
      // The call layer's markers: set to now, or leave unchanged.
      times[0] = {0, (flags & FspCleanupSetLastAccessTime) != 0 ? kCallLayerTimeNow
                                                                : kCallLayerTimeKeep};
      times[1] = {0, (flags & FspCleanupSetLastWriteTime) != 0 ? kCallLayerTimeNow
                                                               : kCallLayerTimeKeep};
      wrap_futimens(fd, times);
    }
    return STATUS_SUCCESS;
  });
}

void Close(FSP_FILE_SYSTEM*, PVOID file_context) {
  OpenContext* context = ContextOf(file_context);
  if (context == nullptr) {
    return;
  }
  Guarded([&]() -> NTSTATUS {
    if (context->IsFake) {
      Diag("Close: %p = FILE_READ_ATTRIBUTES fake ", file_context);
      FakeHandles().Erase(context->Handle);
      delete context;
      return STATUS_SUCCESS;
    }
    if (context->Handle != kInvalidHandle) {
      int fd = Descriptors().Lookup(context->Handle);
      if (fd >= 0) {
        Diag("Close: %p = %i ", file_context, fd);
        wrap_close(fd);
      } else {
        Diag("Close: %p BAD FD MAPPING (delete and write are closed in Cleanup) ", file_context);
      }
      DirectoryStreams().Close(context->Handle);
    } else {
      Diag("Close: %p BAD HANDLE ", file_context);
    }
    delete context;
    return STATUS_SUCCESS;
  });
}

}  // namespace tovi::frontend
