// ReadDirectory: pages of a directory listing from the handle's directory stream.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <map>
#include <tuple>
#include <vector>

#include "common/SharePersist/ScCollectNotification.h"
#include "tovifs/alternatefs/PosixCalls.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/winfsp/CallbackFrame.h"
#include "tovifs/winfsp/IdentityMapping.h"
#include "tovifs/winfsp/VolumePaths.h"

namespace tovi::frontend {
namespace {

constexpr char kInternalPrefix[] = "\x2E\xF3\xBB\xBE\x80";  // "." U+FBF80: the core's own names
constexpr size_t kMaxNameUnits = 260;
// Most entries whose attributes one call asks for together.
constexpr size_t kStatBatch = 256;

int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

DirectoryScanDetector& ScanDetector() {
  static DirectoryScanDetector* detector = new DirectoryScanDetector();
  return *detector;
}

ReadDirectoryStats& Stats() {
  static ReadDirectoryStats* stats = new ReadDirectoryStats("ReadDirectory");
  return *stats;
}

int64_t MonotonicMs() { return MonotonicNs() / 1000000; }

// Ends the call's timing; at the end of a listing, and every so many calls, the record is
// reported (with -d) and started afresh.
class StatsScope {
 public:
  StatsScope() : calls_(Stats().Enter(MonotonicMs())) {}
  ~StatsScope() {
    Stats().Leave(MonotonicMs());
    if (report_ || calls_ % ReadDirectoryStats::kReportEvery == 0) {
      try {
        const std::string report = Stats().ReportAndReset(MonotonicMs());
        Diag("%s", report.c_str());
      } catch (const std::bad_alloc&) {
        // Diagnostics only: a report that cannot be built is left out.
      }
    }
  }
  void EndOfListing() { report_ = true; }

 private:
  const uint64_t calls_;
  bool report_ = false;
};

std::string ImageNameOf(uint64_t pid) {
  if (pid == 0) {
    return std::string();
  }
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[1284];
  ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The next entry of `stream`, or null at its end (or on a failure of the stream). An entry
// whose name cannot be shown (longer than a name may be on this system) is passed over, never
// taken for the end: the entries after it are listed. The first one of a page is logged.
DirectoryEntry* NextShownEntry(DirectoryStream* stream, int fd, bool* logged) {
  for (;;) {
    errno = 0;
    DirectoryEntry* entry = wrap_readdir(stream);
    if (entry != nullptr || errno != ENAMETOOLONG) {
      return entry;
    }
    if (!*logged) {
      *logged = true;
      LogPrintf(
          kLogWarning, "ReadDirectory: %s holds a name longer than %d bytes; it is not listed",
          wrap_get_fd_path(fd).c_str(), static_cast<int>(sizeof(DirectoryEntry{}.d_name) - 1));
    }
  }
}

// The owner, group and mode that GetSecurityByName's descriptor of an entry with this mode
// maps back to, for the entry's owner record. The mapping depends on the mode alone for one
// mount, so each mode is mapped once.
bool OwnerOfMode(const MountContext& mount, uint32_t st_mode, FSP_DIR_INFO_OWNER* owner) {
  static std::mutex mutex;
  static auto* known =
      new std::map<std::tuple<uint32_t, uint32_t, uint32_t>, FSP_DIR_INFO_OWNER>();
  const auto key = std::make_tuple(mount.MountUid, mount.MountGid, st_mode);
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = known->find(key);
    if (it != known->end()) {
      *owner = it->second;
      return true;
    }
  }
  std::vector<uint8_t> descriptor;
  if (!NT_SUCCESS(MapIdsToSecurityDescriptor(mount.MountUid, mount.MountGid, st_mode,
                                             &descriptor)) ||
      descriptor.empty()) {
    return false;
  }
  FSP_DIR_INFO_OWNER mapped{};
  if (FspPosixMapSecurityDescriptorToPermissions(descriptor.data(), &mapped.Uid, &mapped.Gid,
                                                 &mapped.Mode) != STATUS_SUCCESS) {
    return false;
  }
  mapped.Mark = kFspDirInfoOwnerMark;
  mapped.Mode &= 07777;
  std::lock_guard<std::mutex> lock(mutex);
  if (known->size() < 4096) {
    known->emplace(key, mapped);
  }
  *owner = mapped;
  return true;
}

}  // namespace

NTSTATUS ReadDirectory(FSP_FILE_SYSTEM* fs, PVOID file_context, PWSTR pattern, PWSTR marker,
                       PVOID buffer, ULONG length, PULONG transferred) {
  StatsScope stats;
  // A listing may show what another thread's listing committed a moment ago, before that
  // thread has had the kernel drop the attributes of the names it found gone: the answer waits
  // for it (bounded), so that a stat right after it never shows a removed name's old size.
  struct AfterListing {
    ~AfterListing() { WaitForVanishedNamesPublished(std::chrono::seconds(30)); }
  } after_listing;
  return Guarded([&]() -> NTSTATUS {
    const MountContext& mount = MountOf(fs);
    *transferred = 0;
    OpenContext* context = ContextOf(file_context);
    int fd = DescriptorOf(context);
    if (fd < 0) {
      return NtStatusFromErrno(ENXIO);
    }
    const bool has_marker = marker != nullptr && marker[0] != 0;
    DirectoryStream* stream = nullptr;
    bool own_stream = false;
    // After a seek to the saved entry, only the first entry read may be the marker again; after
    // a rewind, every entry up to the marker is skipped.
    bool seeked = false;
    std::string dir_path;
    {
      DirectoryStreamRef ref = DirectoryStreams().Find(context->Handle);
      if (ref) {
        stream = static_cast<DirectoryStream*>(ref->stream);
        if (has_marker && !ref->marker.empty() && ref->marker == marker) {
          errno = 0;
          wrap_seekdir(stream, ref->position);
          if (errno != 0) {
            Diag("ReadDirectory: Failed to seekdir %s %lli", Narrow(marker).c_str(),
                 static_cast<long long>(ref->position));
            wrap_rewinddir(stream);
          } else {
            seeked = true;
          }
        } else {
          wrap_rewinddir(stream);
        }
        ref->marker.clear();
      }
    }
    if (stream == nullptr) {
      dir_path = wrap_get_fd_path(fd);
      Diag("ReadDirectory: doing wrap_opendir %p=%i %s/%s ", file_context, fd, dir_path.c_str(),
           pattern != nullptr ? Narrow(pattern).c_str() : "<null>");
      std::string scan =
          ScanDetector().Detect(ImageNameOf(CurrentRequestProcessId(0)), dir_path, MonotonicNs());
      if (!scan.empty()) {
        Diag("going to prefetch resolve dir %s", scan.c_str());
        if (DirectoryStream* prefetch = wrap_opendir(scan.c_str(), 1)) {
          wrap_closedir(prefetch);
        }
      }
      stream = wrap_opendir(dir_path.c_str(), 0);
      if (stream == nullptr) {
        return StatusFromErrno();
      }
      DirectoryStreamRef existing = DirectoryStreams().Register(context->Handle, stream);
      if (existing) {
        own_stream = existing->stream != stream;
        existing.Release();
      }
    }

    std::string marker_utf8;
    if (has_marker && !Utf16ToUtf8(marker, &marker_utf8)) {
      marker_utf8.clear();
    }
    bool skipping = has_marker;
    bool full = false;
    bool found_marker = !has_marker;
    std::u16string last_name;
    int64_t last_position = 0;
    bool added_any = false;
    alignas(8) uint8_t record[sizeof(FSP_FSCTL_DIR_INFO) + 2 * (kMaxNameUnits + 8)];
    bool logged_long_name = false;

    // Entries are read a batch at a time, as many as the rest of the buffer may hold, and their
    // attributes asked for together: the core answers the plain files of a back end's listing
    // from their records at once, and each entry it leaves is stat by name.
    struct Pending {
      std::u16string shown;
      int64_t position = 0;
    };
    std::vector<Pending> batch;
    std::vector<std::u16string> batch_names;
    std::vector<ClientFS::ListedStat> listed;
    bool at_end = false;
    while (!full && !at_end) {
      batch.clear();
      batch_names.clear();
      size_t room = length > *transferred ? length - *transferred : 0;
      while (batch.size() < kStatBatch) {
        DirectoryEntry* entry = NextShownEntry(stream, fd, &logged_long_name);
        if (entry == nullptr) {
          at_end = true;
          break;
        }
        const char* name = entry->d_name;
        if (strncmp(name, kInternalPrefix, sizeof(kInternalPrefix) - 1) == 0) {
          continue;
        }
        if (skipping) {
          bool is_marker = !marker_utf8.empty() && marker_utf8 == name;
          if (is_marker) {
            skipping = false;
            found_marker = true;
            continue;
          }
          if (seeked) {
            // The saved position already points past the marker: this entry is the next one.
            skipping = false;
            found_marker = true;
          } else {
            continue;
          }
        }
        seeked = false;
        // Names reach the kernel unchanged (the layer serves POSIX programs, which can use
        // every name the directory holds), so they are neither mapped nor shortened.
        std::u16string shown;
        if (!Utf8ToUtf16(name, &shown) || shown.empty() || shown.size() > kMaxNameUnits) {
          Diag("Unable to widen filename '%s' - skipped!", name);
          continue;
        }
        const size_t need = (sizeof(FSP_FSCTL_DIR_INFO) + 2 * shown.size() + 7) & ~size_t{7};
        batch_names.push_back(shown);
        batch.push_back(Pending{std::move(shown), wrap_telldir(stream)});
        if (need >= room) {
          break;  // the buffer is full with this one (or before it)
        }
        room -= need;
      }
      if (batch.size() > 1) {
        wrap_fstatat_listed(fd, batch_names, listed);
      } else {
        listed.assign(batch.size(), ClientFS::ListedStat{});
      }
      for (size_t i = 0; i < batch.size(); ++i) {
        const std::u16string& shown = batch[i].shown;
        PosixStat st;
        if (listed[i].answer == ClientFS::kListedStat) {
          st = listed[i].st;
        } else if (listed[i].answer == ClientFS::kListedFailed) {
          continue;
        } else if (wrap_fstatat(fd, shown.c_str(), &st) != 0) {
          continue;
        }
        auto* info = reinterpret_cast<FSP_FSCTL_DIR_INFO*>(record);
        memset(record, 0, sizeof(FSP_FSCTL_DIR_INFO));
        info->Size = static_cast<UINT16>(sizeof(FSP_FSCTL_DIR_INFO) + 2 * shown.size());
        FileInfoFromStat(mount, st, &info->FileInfo);
        FSP_DIR_INFO_OWNER owner{};
        if (OwnerOfMode(mount, st.st_mode, &owner)) {
          static_assert(offsetof(FSP_FSCTL_DIR_INFO, Padding) % alignof(FSP_DIR_INFO_OWNER) == 0);
          memcpy(info->Padding, &owner, sizeof(owner));
        }
        memcpy(info->FileNameBuf, shown.data(), 2 * shown.size());
        if (!FspFileSystemAddDirInfo(info, buffer, length, transferred)) {
          full = true;
          break;
        }
        added_any = true;
        last_name = shown;
        last_position = batch[i].position;
      }
    }
    if (!found_marker) {
      Diag("ReadDirectory: %p %s Did not find marker %s! ", file_context, dir_path.c_str(),
           Narrow(marker).c_str());
    }
    if (!full && !FspFileSystemAddDirInfo(nullptr, buffer, length, transferred)) {
      full = true;  // the end marker did not fit: the next page brings it
    }
    if (!full) {
      stats.EndOfListing();
    }
    if (own_stream) {
      wrap_closedir(stream);
    } else if (full && added_any) {
      DirectoryStreamRef ref = DirectoryStreams().Find(context->Handle);
      if (ref && ref->stream == stream) {
        ref->marker = last_name;
        ref->position = last_position;
      }
    }
    return STATUS_SUCCESS;
  });
}

}  // namespace tovi::frontend
