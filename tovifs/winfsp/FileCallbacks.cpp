// Read, write, flush, file information, size, basic information, rename, delete checks and
// volume information.
#include <errno.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>

#include "platform/win32/PosixShims.h"
#include "tovifs/alternatefs/PosixCalls.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/winfsp/CallbackFrame.h"

namespace tovi::frontend {
namespace {

// Turns file system requests on an open handle or a pair of names into POSIX-style wrap_ calls and
// turns their errno into an NTSTATUS. Each callback runs its body inside Guarded, gets the mount
// from the file system object or the descriptor from the handle's context, and refuses with a
// status when either rules the request out. Handlers that change a file usually end by reading its
// information back from the descriptor, so the caller gets the state after the change. Nothing is
// kept here between calls; open directory streams and fake handles live in shared tables that are
// looked up by the context's Handle.
bool IsDir(uint32_t mode) {
  return (mode & S_IFMT) == S_IFDIR;
}

// Returns -1 when the stat fails and leaves errno as the stat set it, so a caller can answer with
// StatusFromErrno() at once. The result is signed for that reason; test it before casting to
// unsigned.
int64_t CurrentSize(int fd) {
  PosixStat st;
  if (wrap_fstat(fd, &st) != 0) {
    return -1;
  }
  return st.st_size;
}

// A time of the request as the call layer's time entry; 0 leaves the time unchanged (the
// call layer's own keep marker, not UTIME_OMIT, which it need not know).
PosixTime TimeEntry(UINT64 file_time) {
  PosixTime t;
  if (file_time == 0) {
    t.tv_sec = 0;
    t.tv_nsec = kCallLayerTimeKeep;
    return t;
  }
  return FileTimeToTimespec(file_time);
}

}  // namespace

// Passes on the count of the positional read as it is: a short read is a success with a smaller
// count, and so is a read of zero bytes. The count is zeroed first, so a failure reports nothing
// transferred.
NTSTATUS Read(FSP_FILE_SYSTEM*, PVOID file_context, PVOID buffer, UINT64 offset, ULONG length,
              PULONG transferred) {
  return Guarded([&]() -> NTSTATUS {
    *transferred = 0;
    // A handle without a descriptor fails like Write: nothing is read from a stale value.
    int fd = DescriptorOf(ContextOf(file_context));
    if (fd < 0) {
      return NtStatusFromErrno(ENXIO);
    }
    int64_t n = wrap_pread(fd, buffer, length, static_cast<int64_t>(offset));
    if (n < 0) {
      return StatusFromErrno();
    }
    *transferred = static_cast<ULONG>(n);
    return STATUS_SUCCESS;
  });
}

// Settles the position and count first, then does one positional write. The handle is checked
// before the mount, so a null or fake handle gets ENXIO even on a read-only mount. A short write
// is a success, and the count tells how much was taken.
NTSTATUS Write(FSP_FILE_SYSTEM* fs, PVOID file_context, PVOID buffer, UINT64 offset, ULONG length,
               BOOLEAN write_to_end, BOOLEAN constrained, PULONG transferred,
               FSP_FSCTL_FILE_INFO* info) {
  return Guarded([&]() -> NTSTATUS {
    const MountContext& mount = MountOf(fs);
    *transferred = 0;
    OpenContext* context = ContextOf(file_context);
    if (context == nullptr || context->IsFake) {
      return NtStatusFromErrno(ENXIO);
    }
    if (mount.ReadOnly) {
      return STATUS_MEDIA_WRITE_PROTECTED;
    }
    int fd = DescriptorOf(context);
    if (fd < 0) {
      return NtStatusFromErrno(ENXIO);
    }
    int64_t at = static_cast<int64_t>(offset);
    uint64_t count = length;
    // Only these two modes depend on the current size, so a plain write saves the stat.
    if (write_to_end || constrained) {
      int64_t size = CurrentSize(fd);
      if (size < 0) {
        return StatusFromErrno();
      }
      // The append position replaces the given offset before the constrained check below, which
      // must see the final position. With both flags set, the position equals the size and nothing
      // is written.
      if (write_to_end) {
        at = size;
      }
      // A constrained write must not make the file longer. With a size of 100, a write of 20 bytes
      // at 90 is cut to 10, and one at 100 or beyond succeeds with zero bytes transferred.
      if (constrained) {
        if (at >= size) {
          return FileInfoOfDescriptor(mount, fd, info);
        }
        if (static_cast<uint64_t>(size - at) < count) {
          count = static_cast<uint64_t>(size - at);
        }
      }
    }
    int64_t n = wrap_pwrite(fd, buffer, count, at);
    if (n < 0) {
      return StatusFromErrno();
    }
    *transferred = static_cast<ULONG>(n);
    return FileInfoOfDescriptor(mount, fd, info);
  });
}

// A flush without a file succeeds and leaves info untouched, as there is no file to describe. With
// a file, the information is read only after the flush has succeeded.
NTSTATUS Flush(FSP_FILE_SYSTEM* fs, PVOID file_context, FSP_FSCTL_FILE_INFO* info) {
  return Guarded([&]() -> NTSTATUS {
    if (file_context == nullptr) {
      return STATUS_SUCCESS;  // a flush of the whole volume: nothing is buffered here
    }
    int fd = DescriptorOf(ContextOf(file_context));
    Diag("Flush: %p = %i", file_context, fd);
    if (fd < 0) {
      return NtStatusFromErrno(ENXIO);
    }
    if (wrap_flush(fd) < 0) {
      return StatusFromErrno();
    }
    return FileInfoOfDescriptor(MountOf(fs), fd, info);
  });
}

// A close of one descriptor: files whose close waits for the upload report its failure here,
// the only answer close(2) gets.
NTSTATUS CloseDescriptor(FSP_FILE_SYSTEM*, PVOID file_context) {
  return Guarded([&]() -> NTSTATUS {
    OpenContext* context = ContextOf(file_context);
    // Fake handles and directory streams have nothing to flush, so their close is a success rather
    // than the ENXIO that other callbacks give.
    if (context == nullptr || context->IsFake) {
      return STATUS_SUCCESS;
    }
    int fd = DescriptorOf(context);
    if (fd < 0) {
      return STATUS_SUCCESS;  // a directory stream
    }
    Diag("CloseDescriptor: %p = %i", file_context, fd);
    // The log call stands before the flush, so nothing can overwrite errno between the flush and
    // its use on the next line.
    const int result = wrap_flush_on_close(fd);
    return NtStatusFromErrnoResult(result, errno);
  });
}

NTSTATUS GetFileInfo(FSP_FILE_SYSTEM* fs, PVOID file_context, FSP_FSCTL_FILE_INFO* info) {
  return Guarded([&]() -> NTSTATUS {
    const MountContext& mount = MountOf(fs);
    OpenContext* context = ContextOf(file_context);
    // A fake handle is answered from the stat held in the FakeHandles table, not through a
    // descriptor. If the table no longer has the handle, the request fails with ENXIO.
    if (context != nullptr && context->IsFake) {
      PosixStat st;
      if (!FakeHandles().Find(context->Handle, &st)) {
        return NtStatusFromErrno(ENXIO);
      }
      FileInfoFromStat(mount, st, info);
      return STATUS_SUCCESS;
    }
    Diag("GetFileInfo: %p", file_context);
    int fd = DescriptorOf(context);
    if (fd < 0) {
      return NtStatusFromErrno(ENXIO);
    }
    return FileInfoOfDescriptor(mount, fd, info);
  });
}

// Applies the mode first and the times second, as two separate calls. If the times fail, a mode
// change already made stays. The unnamed last time is ignored.
NTSTATUS SetBasicInfo(FSP_FILE_SYSTEM* fs, PVOID file_context, UINT32 attributes,
                      UINT64 creation_time, UINT64 access_time, UINT64 write_time, UINT64,
                      FSP_FSCTL_FILE_INFO* info) {
  return Guarded([&]() -> NTSTATUS {
    const MountContext& mount = MountOf(fs);
    if (mount.ReadOnly) {
      return STATUS_MEDIA_WRITE_PROTECTED;
    }
    OpenContext* context = ContextOf(file_context);
    int fd = DescriptorOf(context);
    Diag("SetBasicInfo: NOT IMPLEMENTED FOR UNIX/TOVI %p %i", file_context, fd);
    if (fd < 0) {
      return NtStatusFromErrno(ENXIO);
    }
    // INVALID_FILE_ATTRIBUTES means that the attributes are to be left alone. Zero is a real
    // request: it takes the branch that makes the file writable.
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      // Only the read-only attribute has a POSIX meaning: it clears or restores the write
      // bits; every other bit of the mode stays.
      PosixStat st;
      if (wrap_fstat(fd, &st) != 0) {
        return StatusFromErrno();
      }
      uint32_t mode = st.st_mode & 07777;
      uint32_t wanted = mode;
      // Setting read-only drops the write bits of owner, group and others: 0664 becomes 0444.
      // Clearing it gives back the owner's bit alone, so 0444 becomes 0644, and a mode the owner
      // can already write is not touched.
      if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        wanted &= ~static_cast<uint32_t>(0222);
      } else if ((mode & S_IWUSR) == 0) {
        wanted |= S_IWUSR;
      }
      // An unchanged mode makes no call, so a request that merely repeats the present state cannot
      // fail here for lack of rights to change the mode.
      if (wanted != mode && wrap_fchmod(fd, static_cast<uint16_t>(wanted)) != 0) {
        return StatusFromErrno();
      }
    }
    if (access_time != 0 || creation_time != 0 || write_time != 0) {
      // The order is fixed: access time first, modification time second. No creation time is
      // stored, so the later of the creation and write times becomes the modification time. As
      // zero means "not given", a creation time of 0 with a write time of 500 yields 500, and two
      // zeros yield the keep marker.
      PosixTime times[2] = {TimeEntry(access_time),
                            TimeEntry(creation_time > write_time ? creation_time : write_time)};
      if (wrap_futimens(fd, times) != 0) {
        // errno is saved because reading the information may overwrite it. The caller still gets
        // the file's present state along with the failure of the time change.
        int saved = errno;
        FileInfoOfDescriptor(mount, fd, info);
        return NtStatusFromErrno(saved);
      }
    }
    return FileInfoOfDescriptor(mount, fd, info);
  });
}

// A plain size sets the length exactly, growing or shrinking the file. An allocation size can only
// shorten it: for a file of 1000 bytes, an allocation of 4096 changes nothing, while one of 500
// truncates it to 500.
NTSTATUS SetFileSize(FSP_FILE_SYSTEM* fs, PVOID file_context, UINT64 new_size, BOOLEAN allocation,
                     FSP_FSCTL_FILE_INFO* info) {
  return Guarded([&]() -> NTSTATUS {
    const MountContext& mount = MountOf(fs);
    if (mount.ReadOnly) {
      return STATUS_MEDIA_WRITE_PROTECTED;
    }
    int fd = DescriptorOf(ContextOf(file_context));
    Diag("SetFileSize: %p = %llu %s", file_context, static_cast<unsigned long long>(new_size),
         allocation ? "ALLOC" : "size");
    if (fd < 0) {
      return NtStatusFromErrno(ENXIO);
    }
    if (allocation) {
      int64_t size = CurrentSize(fd);
      if (size >= 0 && new_size < static_cast<uint64_t>(size) &&
          wrap_ftruncate(fd, static_cast<int64_t>(new_size)) != 0) {
        return StatusFromErrno();
      }
    } else if (wrap_ftruncate(fd, static_cast<int64_t>(new_size)) != 0) {
      return StatusFromErrno();
    }
    return FileInfoOfDescriptor(mount, fd, info);
  });
}

// Serves one control code, a copy of a byte range between two open files. The handle the request
// came on is the target; the source handle is named inside the input. The output receives the
// number of bytes copied as a UINT64.
NTSTATUS Control(FSP_FILE_SYSTEM* fs, PVOID file_context, UINT32 code, PVOID input,
                 ULONG input_length, PVOID output, ULONG output_length, PULONG transferred) {
  return Guarded([&]() -> NTSTATUS {
    if (code != kFspControlDuplicateExtents) {
      return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Both buffers are measured before either is touched, since the input is read and the answer
    // written with fixed sizes.
    if (input == nullptr || input_length < sizeof(FSP_DUPLICATE_EXTENTS_DATA) ||
        output == nullptr || output_length < sizeof(UINT64) || transferred == nullptr) {
      return STATUS_INVALID_PARAMETER;
    }
    if (MountOf(fs).ReadOnly) {
      return STATUS_MEDIA_WRITE_PROTECTED;
    }
    FSP_DUPLICATE_EXTENTS_DATA data;
    // Copying the bytes into a local structure makes no demand on the alignment of the input
    // buffer; the answer is written the same way below.
    memcpy(&data, input, sizeof(data));
    const int target = DescriptorOf(ContextOf(file_context));
    const int source = DescriptorOf(ContextOf(data.SourceFileContext));
    if (target < 0 || source < 0) {
      return NtStatusFromErrno(EBADF);
    }
    // The copy call takes signed 64-bit values. Anything above INT64_MAX would turn negative in
    // the casts below, so it is refused first.
    if (data.SourceFileOffset > static_cast<UINT64>(INT64_MAX) ||
        data.TargetFileOffset > static_cast<UINT64>(INT64_MAX) ||
        data.ByteCount > static_cast<UINT64>(INT64_MAX)) {
      return STATUS_INVALID_PARAMETER;
    }
    Diag("Control: copy %p @ %llu -> %p @ %llu, %llu bytes", data.SourceFileContext,
         static_cast<unsigned long long>(data.SourceFileOffset), file_context,
         static_cast<unsigned long long>(data.TargetFileOffset),
         static_cast<unsigned long long>(data.ByteCount));
    const int64_t copied = wrap_copy_range(source, static_cast<int64_t>(data.SourceFileOffset),
                                           target, static_cast<int64_t>(data.TargetFileOffset),
                                           static_cast<int64_t>(data.ByteCount));
    if (copied < 0) {
      return StatusFromErrno();
    }
    const UINT64 answer = static_cast<UINT64>(copied);
    memcpy(output, &answer, sizeof(answer));
    *transferred = sizeof(answer);
    return STATUS_SUCCESS;
  });
}

namespace {

// Rename and SetLink: the read-only check, both names joined to the root, then `call` on the
// two paths (0, or -1 with errno).
template <typename Call>
NTSTATUS OnTwoNames(FSP_FILE_SYSTEM* fs, const char* what, PWSTR file_name, PWSTR new_name,
                    Call call) {
  return Guarded([&]() -> NTSTATUS {
    const MountContext& mount = MountOf(fs);
    if (mount.ReadOnly) {
      return STATUS_MEDIA_WRITE_PROTECTED;
    }
    std::u16string from, to;
    // The source name is checked before the new one, and the first that is refused decides the
    // status. The call runs only when both paths were built.
    if (!BuildPath(mount, file_name, &from)) {
      return RefusedPathStatus(file_name);
    }
    if (!BuildPath(mount, new_name, &to)) {
      return RefusedPathStatus(new_name);
    }
    Diag("%s: %s --> %s", what, Narrow(file_name).c_str(), Narrow(new_name).c_str());
    const int result = call(from, to);
    return NtStatusFromErrnoResult(result, errno);
  });
}

}  // namespace

// Works from the two names alone and ignores the handle. The last argument of the rename is 0 when
// an existing target may be replaced and 1 when it may not.
NTSTATUS Rename(FSP_FILE_SYSTEM* fs, PVOID, PWSTR file_name, PWSTR new_name, BOOLEAN replace) {
  return OnTwoNames(fs, "Rename", file_name, new_name,
                    [&](const std::u16string& from, const std::u16string& to) {
                      return wrap_rename(from.c_str(), to.c_str(), replace ? 0 : 1);
                    });
}

// The existing file comes first and the new link second, as in link(2). There is no replace choice
// to pass on.
NTSTATUS SetLink(FSP_FILE_SYSTEM* fs, PVOID, PWSTR file_name, PWSTR new_name) {
  return OnTwoNames(fs, "SetLink", file_name, new_name,
                    [](const std::u16string& from, const std::u16string& to) {
                      return wrap_link(from.c_str(), to.c_str());
                    });
}

// Decides whether a delete may go ahead; nothing is removed here. Anything that is not a directory
// passes once its stat succeeds, while a directory is scanned for entries and refused with
// ENOTEMPTY if it has one.
NTSTATUS SetDelete(FSP_FILE_SYSTEM* fs, PVOID file_context, PWSTR, BOOLEAN remove) {
  return Guarded([&]() -> NTSTATUS {
    const MountContext& mount = MountOf(fs);
    if (mount.ReadOnly) {
      return STATUS_MEDIA_WRITE_PROTECTED;
    }
    OpenContext* context = ContextOf(file_context);
    if (context == nullptr || context->IsFake) {
      return NtStatusFromErrno(ENXIO);
    }
    Diag("SetDelete: %p delete=%s", file_context, remove ? "yes" : "no");
    int fd = DescriptorOf(context);
    if (fd < 0) {
      return StatusFromErrno();
    }
    PosixStat st;
    if (wrap_fstat(fd, &st) != 0) {
      return StatusFromErrno();
    }
    if (!IsDir(st.st_mode)) {
      return STATUS_SUCCESS;
    }
    auto has_entries = [](DirectoryStream* stream) {
      for (;;) {
        // A null entry can mean the end or a failure, and the end does not set errno. Without this
        // reset, an old ENAMETOOLONG would make an empty directory look full.
        errno = 0;
        DirectoryEntry* entry = wrap_readdir(stream);
        if (entry == nullptr) {
          // A name too long to be shown is an entry all the same.
          return errno == ENAMETOOLONG;
        }
        // The two dot entries do not count, so a directory that lists nothing else is empty. The
        // first other name ends the scan.
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
          return true;
        }
      }
    };
    bool not_empty;
    // A stream already open for this handle is used again; only without one is a second stream
    // opened by path. The reference is held until the scan is over. The scan moves the position of
    // that shared stream.
    DirectoryStreamRef ref = DirectoryStreams().Find(context->Handle);
    if (ref) {
      auto* stream = static_cast<DirectoryStream*>(ref->stream);
      if (!ref->marker.empty()) {
        // The seek's outcome is read from errno, so errno must be clear beforehand. If the seek
        // fails, the scan starts from the beginning instead.
        errno = 0;
        wrap_seekdir(stream, ref->position);
        if (errno != 0) {
          Diag("SetDelete: Failed to seekdir %s %lli", Narrow(ref->marker).c_str(),
               static_cast<long long>(ref->position));
          wrap_rewinddir(stream);
        }
      } else {
        wrap_rewinddir(stream);
      }
      not_empty = has_entries(stream);
      ref.Release();
    } else {
      // Opening a directory takes a path, so it is looked up from the descriptor. This stream
      // belongs to this call and is closed here, whatever the scan found.
      std::string path = wrap_get_fd_path(fd);
      DirectoryStream* stream = wrap_opendir(path.c_str(), 0);
      if (stream == nullptr) {
        return StatusFromErrno();
      }
      not_empty = has_entries(stream);
      wrap_closedir(stream);
    }
    return not_empty ? NtStatusFromErrno(ENOTEMPTY) : STATUS_SUCCESS;
  });
}

NTSTATUS GetVolumeInfo(FSP_FILE_SYSTEM* fs, FSP_FSCTL_VOLUME_INFO* info) {
  return Guarded([&]() -> NTSTATUS {
    *info = FSP_FSCTL_VOLUME_INFO{};
    // Data kept on a local file system shows that file system's size and free space; a bucket
    // has no capacity of its own and shows the configured figures.
    const std::string& local = fs != nullptr ? MountOf(fs).LocalDataPath : std::string();
    win32::StatfsRecord record;
    // The configured figures also serve when the local file system cannot be queried, so a failed
    // query does not fail the request.
    if (!local.empty() && win32::statfsWin32(local.c_str(), &record) == 0) {
      // Both figures are block counts times the block size: 1000 blocks of 4096 bytes give
      // 4096000. The free size uses the blocks available to the caller, f_bavail.
      info->TotalSize = record.f_blocks * record.f_bsize;
      info->FreeSize = record.f_bavail * record.f_bsize;
    } else {
      int64_t total = GetTotalSpaceOverride();
      int64_t free_space = GetFreeSpaceOverride();
      // An override of zero or less is shown as 0, so a negative figure cannot wrap to a huge
      // unsigned size.
      info->TotalSize = total > 0 ? static_cast<uint64_t>(total) : 0;
      info->FreeSize = free_space > 0 ? static_cast<uint64_t>(free_space) : 0;
    }
    static const char16_t kLabel[] = u"tovi";
    // The length is in bytes, not characters: four UTF-16 units of two bytes each make 8. The
    // terminating zero is not copied.
    memcpy(info->VolumeLabel, kLabel, 8);
    info->VolumeLabelLength = 8;
    Diag("GetVolumeInfo: tovi ");
    return STATUS_SUCCESS;
  });
}

// No label is ever stored. The request is refused on every mount, and a read-only one just gives a
// different status.
NTSTATUS SetVolumeLabel_(FSP_FILE_SYSTEM* fs, PWSTR label, FSP_FSCTL_VOLUME_INFO*) {
  return Guarded([&]() -> NTSTATUS {
    if (MountOf(fs).ReadOnly) {
      return STATUS_MEDIA_WRITE_PROTECTED;
    }
    Diag("SetVolumeLabel_: IGNORED %s ", Narrow(label).c_str());
    return STATUS_INVALID_DEVICE_REQUEST;
  });
}

}  // namespace tovi::frontend
