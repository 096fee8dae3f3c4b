// AlternateFS: the one object of the POSIX file-system core. It brings the process-wide services
// up and down, keeps the descriptor and open-file tables, resolves every path through the path
// selector, and serves the POSIX-style operations (open, close, read, write, stat, listings,
// rename, names, extended attributes) over the selected ClientFS. The front end reaches it only
// through the wrap_* call layer of PosixCalls.h.
//
// Errors follow the file-system convention: -1 (false, null, empty) with errno set by name.
//
// Thread safety: every operation may be called from many front-end threads at once, unless its
// comment says otherwise. Locks, in the order they may be taken (outer first):
//   1. an open-path registry entry's owner mark (one open of a resolved path at a time);
//   2. the registry's sharing lock (OpenPathRegistry::sharing_lock, exclusive);
//   3. a descriptor slot mutex (descriptor AND 255), taken by a registration and held by the
//      registering open until it returns;
//   4. descriptor_mutex_, then open_files_mutex_; the registry's own mutex is taken inside its
//      operations and never held while another of these is taken.
// close_keep_lock_ is always taken alone; wd_mutex_ and hook_mutex_ are leaves. A close holds
// its path's close mark (CloseTracker) around the whole close and takes 2 and 4 inside it; an
// open waits for that mark, and for the release of a writer whose program closed it, before it
// takes 1, and holds nothing while it waits.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tovifs/alternatefs/CloseTracker.h"
#include "tovifs/clientfs/ClientFS.h"
#include "tovifs/clientfs/ClientFile.h"
#include "tovifs/foundation/CLOUDURI.h"

namespace tovi {

class AggregateClientFS;
class DirectoryStreamTable;
class ActivityStats;
class FilePrefetchCache;
class InternalsCache;
class OpenPathRegistry;
class OptionSet;
class PeriodicThread;
class RemoteClientFS;
class SelectClientFSImpl;

// An entry of a directory stream (fixed-size, like struct dirent).
struct DirectoryEntry {
  uint64_t d_ino = 0;
  int64_t d_off = 0;
  uint16_t d_reclen = 0;
  uint8_t d_type = 0;
  char d_name[256] = {};
};

// An open directory stream of the core (opaque to callers).
class DirectoryStream;

// Answers the process id of the program on whose behalf the current request runs. The
// argument is always 0.
using ProcessHook = std::function<int64_t(int)>;

// Resolution modes of AlternateFS::Resolve (the resolver flags they use are in the .cpp).
enum ResolveMode : int {
  kResolveFollow2 = 0,         // flags 2
  kResolveFollowAll = 1,       // flags 15: follow a final link
  kResolveNoFollowRoot = 2,    // flags 2, level 1, no root
  kResolveLinkOnly = 4,        // flags 1
  kResolveNoLast = 5,          // flags 0: the last component is not examined
  kResolveHardOnly = 6,        // flags 2
  kResolveCloudFollow = 10,    // flags 15, level 1, no root; mode 0 on the local file system
  kResolveCloudFollowAll = 11, // flags 15, level 1, no root; mode 1 on the local file system
};

// The shared pointer type of every open file the core hands out.
using ClientFilePtr = std::shared_ptr<ClientFile>;

// Result of an open's sharing step.
struct ShareResult {
  ClientFilePtr file;    // the file to use, or null
  bool proceed = true;   // false: the open fails (errno set)
};

// What AlternateFS::ApplyWorkingDirectoryRules decides about a path.
struct PathClass {
  std::string path;    // the caller's text, or the rewritten (resolved) path
  uint32_t kind = 0;   // 0 not the core's, 16 the core's, 17 rewritten, 33 rewritten by a rule
};

class AlternateFS {
 public:
  // Brings up the process-wide services and reads the options that shape the core. The first
  // instance built becomes the one the call layer uses (Global()) until it is destroyed.
  AlternateFS();
  virtual ~AlternateFS();
  AlternateFS(const AlternateFS&) = delete;
  AlternateFS& operator=(const AlternateFS&) = delete;

  // The instance the call layer uses; null when there is none.
  static AlternateFS* Global();
  // Builds the process's instance (once) and arranges its destruction at process exit. The
  // program calls it before anything else uses the file system.
  static AlternateFS& CreateGlobal();

  // ---- lifecycle (start-up and exit) ----

  // The child's side of a fork(2) of the process: the reader selector (with the chunk size),
  // the cold-cache manager and the cache statistics are made again, so that the child counts
  // from zero and never waits on a lock a thread of the parent held at the fork. Each is
  // replaced only when the parent had it. The first AlternateFS registers it with
  // pthread_atfork; children started with posix_spawn (as the program starts its own) run no
  // fork handlers.
  static void onFork_childStart();

  // The exit handler: transfer accounting of every open file, the "Stats" and "exit" records,
  // then the services in their tear-down order. Only the first run does anything.
  void Shutdown();
  // Writes the "Stats: %s" record (final: the report at exit).
  void ReportStats(bool final);
  // Adds one file's transfers to the activity statistics.
  void AccountTransfer(const ClientFilePtr& file);
  // One tick of the close-keep cache (run every 100 ms by the sweep thread).
  void SweepCloseKeepCache();
  bool IsShutDown() const { return shut_down_.load(); }

  // ---- descriptors and close ----

  // The file behind a descriptor, or null.
  ClientFilePtr LookupDescriptor(int fd) const;
  // The descriptor's file when it is a faking handle that stands in for another file.
  ClientFilePtr LookupFakeDescriptor(int fd) const;
  // Removes the descriptor (when its file belongs to this process) and answers its file.
  ClientFilePtr TakeDescriptor(int fd);
  // Registers a file under its own descriptor (HandleClientFile::getFd). With use_registry the
  // descriptor joins the path's registry entry; with check_slot the descriptor's slot mutex is
  // locked and left locked for the caller (UnlockDescriptorSlot). Null with errno (EBADF for a
  // file without descriptor under check_slot; the file is then destroyed).
  ClientFilePtr RegisterFile(std::unique_ptr<ClientFile> file, int flags, const std::string& path,
                             bool use_registry, bool check_slot);
  // Puts new_file in place of old_file behind every descriptor of old_file.
  bool ReplaceFile(const ClientFilePtr& old_file, const ClientFilePtr& new_file);
  // Closes a descriptor: false when the core does not know it. Honours delete-after-close,
  // the close-keep cache and the transfer statistics.
  bool CloseDescriptor(int fd);
  // Transfer accounting, then ClientFile::close.
  void AccountAndClose(const ClientFilePtr& file);
  // Fake handle for a directory stream, registered without registry and slot check.
  ClientFilePtr RegisterFakeHandle(std::unique_ptr<ClientFile> file, int64_t size,
                                   const std::string& handle_path, int flags,
                                   const std::string& registered_path);
  // 1 for a negative descriptor (nothing locked); 2 when the registry knows the descriptor;
  // otherwise the slot's state. The slot stays locked for the caller unless the answer is 1.
  int LockDescriptorSlot(int fd);
  void UnlockDescriptorSlot(int fd);
  // Marks a slot as "closed while not in the table" (call with the slot locked).
  void MarkSlotClosed(int fd);
  // Number of descriptors in the table (test and diagnostics aid).
  uint64_t DescriptorCount() const;
  // The open flags and path recorded for a file object; false when it has no entry.
  bool OpenFileInfo(const ClientFile* file, int* flags, std::string* path) const;
  // Pushes / pops the process-id stack consulted by close.
  void PushProcessId(int64_t pid);
  void PopProcessId();

  // ---- resolution, cloud schemes, commands ----

  // Resolves a path in one of the modes of ResolveMode. `serving` receives the file system that
  // serves the result; `findings` (optional) the resolver's findings bits. Empty when nothing
  // was resolved; errno is kept, except that ELOOP is carried out of a failed resolution.
  std::string Resolve(const char* path, int mode, uint8_t level, uint8_t use_root,
                      ClientFS** serving, uint32_t* findings);
  // Resolve with level 1 and no root.
  std::string ResolvePath(const char* path, int mode, ClientFS** serving);
  // Joins a descriptor-relative path (AT_FDCWD: the working directory).
  std::string AbsolutePathAt(int dir_fd, const char* path, ClientFilePtr* dir_file);
  // The cloud location of a path on a cloud back end (scheme, bucket, prefix, name); an empty
  // location for any other path.
  CLOUDURI GetCloudUri(const char* path);
  int sameCredentials(const char* path1, const char* path2);
  void AddTestClouds(bool on);
  void EnableS3Clouds(bool on);
  void EnableAZClouds(bool on);
  void EnableGSClouds(bool on);
  void HandleCommand(const std::string& text);

  // ---- working directory and path rules ----

  bool SetWorkingDirectory(const char* path, bool raw, bool refresh_base);
  bool ResetWorkingDirectory();
  bool ApplyCloudRootOver(OptionSet& options);
  PathClass ApplyWorkingDirectoryRules(const char* path, uint32_t resolve_flags);
  std::string ProcFdPath(const char* path) const;
  // Whether a descriptor-relative path belongs to the core (classes as for
  // ApplyWorkingDirectoryRules).
  PathClass ClassifyPathAt(int fd, const char* path, uint32_t flags);
  // The resolved path of a path in the namespace form ("/" + cloud prefix + "/" + scheme + "/"
  // + bucket and key for a cloud location); empty when it does not stat.
  std::string NamespacePathOf(const char* path);
  // A relative path with a working directory of the core is not local; otherwise whether the
  // path selects the local file system.
  bool IsLocalPath(const char* path, bool raw);
  // True (errno EEXIST) for the names the namespace reserves: "/" + cloud prefix, and an
  // enabled scheme as "<scheme>:" (with the urifile mode on) or "/" + prefix + "/" + scheme.
  bool IsReservedRootName(const char* path);
  // Copies of the working-directory state.
  std::string GivenWorkingDirectory() const;
  std::string MappedWorkingDirectory() const;
  std::string ResolvedWorkingDirectory() const;
  bool VirtualWorkingDirectory() const;
  uint64_t CloudRootDeviceId() const { return cloud_root_dev_.load(); }

  // ---- readlink and link targets ----

  // Reads a link's target into buffer (size bytes): n < size copies the target and its NUL
  // and returns n; otherwise size bytes without NUL and returns size. -1 with errno.
  int64_t wrap_readlink(const char* path, char* buffer, uint64_t size);
  // "/proc/self/fd/N" stands for descriptor N's path; other paths go through PreparePath.
  std::string PrepareLinkPath(const char* path);
  std::string PreparePath(const char* path);
  // Rewrites a target stored in Windows form (leading "\") into the mounted namespace.
  void TranslateLinkTarget(std::string& target, const std::string& link_path,
                           ClientFS* link_fs);

  // ---- open ----

  // Opens a path: the shared pointer to the file behind the new descriptor (its
  // HandleClientFile::getFd), or null with errno (a null path leaves errno untouched).
  ClientFilePtr wrap_open(const char* path, int flags, uint32_t mode);
  // The sharing step of open (reuse: only find a compatible file, share nothing).
  ShareResult ShareOpenFile(const std::string& path, int flags, bool reuse);
  ClientFilePtr ReopenFromCloseKeepCache(const std::string& path, int flags);
  std::unique_ptr<ClientFile> OpenOnBackEnd(const std::string& resolved, int flags, uint32_t mode,
                                            bool not_local);
  void setDeleteAfterClose(const std::string& path, bool flag);
  bool GetDeleteAfterClose(const std::string& path);
  uint64_t CountOpenDescriptors(const std::string& path);
  void RenameOpenPathEntry(const std::string& old_path, const std::string& new_path);
  void MarkSharedOpensOfPath(const std::string& path, int flags);
  ClientFilePtr GetUngetcFile(const ClientFilePtr& file);
  // Installs the process hook (force: replace one already installed).
  void SetProcessHook(ProcessHook hook, bool force);
  // The requesting program's process id (the hook's answer, else this process's).
  int64_t RequestProcessId();
  // Installs the hook that answers the user id of the caller of the current request (the
  // front end's operation context); without one the caller is this process's user.
  void SetCallerUidHook(std::function<int64_t()> hook);
  int64_t CallerUid();
  // setxattr "user.qb.TrackChanges" on a cloud directory: 0, or -1 with errno.
  int TrackChanges(const std::string& resolved, const void* value, uint64_t size);

  // ---- stat and times (AlternateFSStat.cpp) ----

  // Stat of a path; flags bit 0x1: do not follow a final link. resolved (optional) receives
  // the resolved path, serving (optional) its file system.
  int StatPath(const char* path, PosixStat* st, uint32_t flags, std::string* resolved,
               ClientFS** serving);
  int StatAt(int fd, const char* path, PosixStat* st, uint32_t flags);
  // Whether the regular file `name` already shows `times` (access, modification; kTimeKeep
  // matches anything, kTimeNow nothing).
  bool TimesAlreadyShown(const std::string& name, const PosixTime times[2]);
  // StatAt(fd, names[i], flags 0x100) of the entries of the directory open as `fd` (a back
  // end's listing), answered together where that gives the same answers: the directory is
  // resolved once, not once per entry, and its back end reads the plain files' records in one
  // go (ClientFS::statListed). out[i] is kListedStat with the answer, kListedFailed with the
  // errno the stat by name reports (once only), or kListedAsk: stat that name by name (open
  // for writing, a link, a directory, anything the back end does not answer, or a directory
  // whose path does not resolve to itself). One element per name.
  void StatListed(int fd, const std::vector<std::string>& names,
                  std::vector<ClientFS::ListedStat>& out);
  int SetAttributes(int fd, const char* path, const SetAttrRecord& attrs, int mode);
  int ChangeMode(int fd, const char* path, uint16_t mode, int resolve_mode);
  int wrap_utimensat(int fd, const char* path, const PosixTime* times, int resolve_mode);

  // ---- directory streams (AlternateFSDirectory.cpp) ----

  DirectoryStream* wrap_opendir(int dir_fd, const char* path, bool no_platform_stream,
                                uint8_t listing_flags);
  DirectoryEntry* wrap_readdir(DirectoryStream* stream);
  int wrap_readdir_r(DirectoryStream* stream, DirectoryEntry* buffer, DirectoryEntry** result);
  void wrap_seekdir(DirectoryStream* stream, int64_t cookie);
  int64_t wrap_telldir(DirectoryStream* stream);
  void wrap_rewinddir(DirectoryStream* stream);
  int wrap_dirfd(DirectoryStream* stream);
  int wrap_closedir(DirectoryStream* stream);
  // Marks the open listings of a path's parent directory as needing a refresh.
  void MarkParentListingsDirty(const std::string& path);
  // The table of open directory streams (made on first use).
  DirectoryStreamTable& DirectoryStreams();

  // ---- rename, copy, truncate (AlternateFSRename.cpp) ----

  int wrap_renameat(int old_dir_fd, const char* old_path, int new_dir_fd, const char* new_path,
                    int no_replace);
  int ExchangePaths(const char* path_a, const char* path_b);
  int RemoteCopy(const char* source, const char* target, bool raw);
  virtual int64_t copy(const char* source, const char* target, bool allow_fallback,
                       ClientFile* source_file, ClientFile* target_file, int64_t length,
                       int64_t source_offset, int64_t target_offset);
  virtual int64_t copyData(ClientFile* source_file, ClientFile* target_file, int64_t length,
                           int64_t source_offset, int64_t target_offset);
  int wrap_truncate(const char* path, int64_t size);
  int wrap_ftruncate(const ClientFilePtr& file, int64_t size);
  int wrap_fsync(const ClientFilePtr& file);
  int wrap_fallocate(const ClientFilePtr& file, int64_t offset, int64_t length);
  int CancelUpload(int fd);

  // ---- name operations (AlternateFSNames.cpp) ----

  int wrap_unlinkat(int dir_fd, const char* path, int flags);
  int wrap_mkdirat(int dir_fd, const char* path, uint32_t mode);
  bool wrap_symlinkat(const char* target, int dir_fd, const char* link_path);
  int wrap_fchownat(int dir_fd, const char* path, uint32_t uid, uint32_t gid, int flags);
  bool wrap_linkat(int old_dir_fd, const char* old_path, int new_dir_fd, const char* new_path,
                   int flags);
  // Formatted text written to an open file: the write's result (-1 with errno on failure).
  int64_t PrintToFile(ClientFile* file, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  // Reads one line (newline kept) of at most size - 1 bytes into buffer, NUL-terminated; null
  // at the end of data before any byte or on failure.
  char* ReadLine(char* buffer, int64_t size, ClientFile* file);
  // getdelim(3) over a descriptor's file: *buffer (malloc'd, grown by doubling) receives the
  // bytes up to and including the delimiter; the count, or -1 at the end with nothing read or
  // on failure (ENOMEM, EBADF).
  int64_t GetDelimited(int fd, char** buffer, uint64_t* capacity, int delimiter);

  // ---- extended attributes (AlternateFSXattr.cpp) ----

  int64_t wrap_getxattr(const char* path, const char* name, void* buffer, uint64_t size,
                        int resolve_mode);
  int wrap_setxattr(const char* path, const char* name, const void* value, uint64_t size,
                    int flags, int resolve_mode);
  // Removes the variable of a "user.qb.setenv." name of the cloud root and lets the options
  // follow (the option text's mode back to its start, a debug variable's flags cleared, the
  // working directory evaluated again). On failure returns -1 and sets errno: ENOTSUP for
  // another name, EINVAL for no variable name, EPERM for a caller other than the mounting user
  // or root or a variable fixed at start-up.
  int RemoveVolumeVariable(const char* name);
  // Whether the caller may remove the attribute `name` anywhere on the volume: always for the
  // caller's own names, and for the control names ("user.qb.*", "user.tovi.ml.*",
  // "qb.dircacheReset") only as the mounting user or root (a refusal is logged), whatever the
  // back end.
  bool MayRemoveAttribute(const char* name);

  // ---- members other parts reach ----

  SelectClientFSImpl& Selector() { return *selector_; }
  ClientFS* LocalFS() const;
  // The file system that serves paths outside the selector's special handling: the local file
  // system until the first resolution of a path on another back end, then the aggregate.
  ClientFS* RootFS() const { return root_fs_.load(); }
  AggregateClientFS& Aggregate() { return *aggregate_; }
  CloseTracker& Closes() { return close_tracker_; }
  OpenPathRegistry& Registry() { return *registry_; }
  InternalsCache& Internals() { return *internals_; }
  int32_t CloseKeepTicks() const { return close_keep_ticks_; }
  uint64_t CloseKeepCount() const;
  uint64_t CurrentTick() const { return tick_.load(); }

 private:
  // Whether the caller is the mounting user or root; logs a refusal.
  bool CallerMayControl(const char* name);

  struct OpenFileEntry {
    ClientFilePtr file;
    std::set<int> descriptors;
    int flags = 0;
    std::string path;
  };
  struct DescriptorSlot {
    std::mutex mutex;  // serialises registrations and not-in-table closes of this slot
    uint32_t state = 0;  // 0 never closed outside the table, 1 closed while not in the table
  };
  struct KeptFile {
    ClientFilePtr file;
    uint64_t expiry = 0;
  };

  bool PresenceBit(int fd) const;
  void SetPresenceBit(int fd);
  void ClearPresenceBit(int fd);
  // Inserts (fd -> file) in both tables. Requires neither table mutex.
  void InsertDescriptor(int fd, const ClientFilePtr& file, int flags, const std::string& path);
  // Registers a clone of a shared handle for the new descriptor (registry lock held).
  ClientFilePtr RegisterClone(std::unique_ptr<ClientFile> clone, int flags,
                              const std::string& path);
  // Takes the kept file of a path out of the close-keep cache (close_keep_lock_ held).
  ClientFilePtr TakeKeptFileLocked(const std::string& path);
  void SwitchRootToAggregate();
  // The aggregate file system as a ClientFS.
  ClientFS* AggregateFS() const;
  // The short form of Shutdown that the destructor runs when the exit handler did not.
  void ShutdownTables(bool with_fetch_manager);
  void UpdateVirtualFlagLocked();
  void RegisterOptionHooks();

  // Descriptor table. Lock order: descriptor_mutex_ before open_files_mutex_.
  mutable std::mutex descriptor_mutex_;  // guards descriptors_
  std::map<int, ClientFilePtr> descriptors_;
  mutable std::mutex open_files_mutex_;  // guards open_files_
  std::map<const ClientFile*, OpenFileEntry> open_files_;
  // Bit n set while descriptor n (0..1023) is in descriptors_; a hint read without lock.
  std::array<std::atomic<uint64_t>, 16> presence_{};

  CloseTracker close_tracker_;
  std::unique_ptr<InternalsCache> internals_;
  std::unique_ptr<SelectClientFSImpl> selector_;
  std::unique_ptr<FilePrefetchCache> prefetch_;
  std::atomic<ClientFS*> root_fs_{nullptr};
  std::unique_ptr<AggregateClientFS> aggregate_;
  std::unique_ptr<ActivityStats> stats_;

  mutable std::mutex pid_stack_mutex_;  // guards pid_stack_
  std::vector<int64_t> pid_stack_;

  // Close-keep cache; close_keep_lock_ is always taken alone.
  int32_t close_keep_ticks_ = 0;
  mutable std::shared_mutex close_keep_lock_;  // guards kept_files_ and expiry_
  std::map<std::string, KeptFile> kept_files_;
  std::map<uint64_t, std::set<std::string>> expiry_;
  std::atomic<uint64_t> tick_{0};
  std::unique_ptr<PeriodicThread> sweep_;

  std::atomic<int32_t> write_open_count_{0};
  bool fileprefetch_ = false;
  std::atomic<bool> shut_down_{false};

  mutable std::mutex hook_mutex_;  // guards process_hook_
  ProcessHook process_hook_;

  // Working-directory state.
  mutable std::shared_mutex wd_mutex_;  // guards the four fields below
  std::string given_wd_;
  std::string mapped_wd_;
  std::string resolved_wd_;
  bool virtual_wd_ = false;
  std::atomic<uint64_t> cloud_root_dev_{0};

  std::unique_ptr<OpenPathRegistry> registry_;
  std::unique_ptr<std::array<DescriptorSlot, 256>> slots_;


  // Directory streams (DirectoryStream.h); made on first use.
  std::once_flag dir_streams_once_;
  std::shared_ptr<DirectoryStreamTable> dir_streams_;
  mutable std::mutex caller_uid_mutex_;  // guards caller_uid_hook_
  std::function<int64_t()> caller_uid_hook_;
};

// Hands `path` (the option layer's PWD / __TOVI_PWD__) to the core through the hook the core
// registered: a non-empty path becomes the core's working directory when the core takes it;
// an empty path makes the core look at the process's current directory (taken when
// cloudrootover is on and that directory is the core's; otherwise the core's working directory
// is reset). True when the core took a working directory; false for a null path or when no
// core registered the hook.
bool PathIsInCloud(const char* path);
// Whether a path (of class `kind`, see PathClass) is an executable file on the local file
// system: false in "exe" mode, and with another mode for a path that is not the core's.
bool IsExecutableFile(AlternateFS& core, uint32_t kind, const char* path);
// Whether the cloudrootover mode is active (neither off nor "exe").
bool IsCloudRootOverActive();

// Whether debug tracking (TOVI_CLOUD_DEBUG with TOVI_TRACK_DIR_OBJECT) applies to a path.
bool IsTrackedPath(const std::string& path);
// Rebuilds the tracked-path patterns from the environment (test aid; normally built once).
void ResetTrackedPathsForTesting();

// Cloud-root tests (all false with the `cloud` switch off, or for a path not beginning "/").
bool IsCloudRootDir(const std::string& path);
bool IsCloudRootPath(const std::string& path, bool use_effective_root);
bool IsAboveCloudRoot(const std::string& path);

// Copies the core's stat record into the platform's stat layout.
void ConvertStatRecord(const PosixStat& from, struct stat* to);

// The file-table wrapping of a file object: a handle with a runtime descriptor.
std::unique_ptr<ClientFile> MakeFakeHandle(std::unique_ptr<ClientFile> file, int64_t size,
                                           const std::string& path, int flags);
// The handle an open registers (read-only opens of plain files are served through a fake
// handle; a writable open keeps the file's own descriptor when it has one).
std::unique_ptr<ClientFile> MakeOpenHandle(std::unique_ptr<ClientFile> file, int64_t size,
                                           const std::string& path, int flags);

}  // namespace tovi
