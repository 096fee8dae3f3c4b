// AlternateFS start-up and exit: the order in which the process-wide services come up and go
// down, the statistics records, the close-keep sweep and the debug tracking of chosen paths.
#include "tovifs/alternatefs/AlternateFS.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/SharePersist/SharePersist.h"
#include "tovifs/alternatefs/CoreUtilities.h"
#include "tovifs/alternatefs/FilePrefetchCache.h"
#include "tovifs/alternatefs/InternalsCache.h"
#include "tovifs/alternatefs/OpenPathRegistry.h"
#include "tovifs/alternatefs/PeriodicThread.h"
#include "tovifs/clientfs/AggregateClientFS.h"
#include "tovifs/clientfs/HandleClientFile.h"
#include "tovifs/clientfs/RemoteClientFile.h"
#include "tovifs/clientfs/SelectClientFSImpl.h"
#include "tovifs/diskcache/DiskCacheInstanceManager.h"
#include "tovifs/diskcache/DiskUsageAggregator.h"
#include "tovifs/files/WriteCache.h"
#include "tovifs/foundation/ActivityStatistics.h"
#include "tovifs/foundation/ChildProcess.h"
#include "tovifs/foundation/LogMessage.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/TrackingPatterns.h"
#include "tovifs/notify/NotificationMonitor.h"
#include "tovifs/notify/NotificationsDispatchHub.h"
#include "tovifs/notify/SyncInfoCache.h"
#include "tovifs/read/ColdCacheManager.h"
#include "tovifs/read/GlobalCacheStatistics.h"
#include "tovifs/read/ReaderStrategySelector.h"

namespace tovi {
namespace {

// Set by the first instance constructed and cleared by that same instance's destructor. Both steps
// are compare-exchanges, so a second instance neither replaces the first here nor clears it when
// destroyed.
std::atomic<AlternateFS*> g_global{nullptr};

int64_t NowSeconds() { return static_cast<int64_t>(time(nullptr)); }

// The runtime's exit list reaches the instance the call layer uses; the handler does nothing
// when that instance is gone or has already shut down.
void ShutdownAtExit() {
  AlternateFS* core = g_global.load();
  if (core != nullptr) {
    core->Shutdown();
  }
}

// Once per process: every instance the process builds is reached through the same handler.
void RegisterShutdownAtExit() {
  static std::once_flag once;
  std::call_once(once, [] { atexit(ShutdownAtExit); });
}

// The tracked-path patterns of TOVI_TRACK_DIR_OBJECT (only with TOVI_CLOUD_DEBUG set).
struct TrackedPaths {
  std::mutex mutex;  // guards built and patterns
  bool built = false;
  std::vector<std::string> patterns;
};

TrackedPaths& Tracked() {
  static TrackedPaths tracked;
  return tracked;
}

// The file a faking wrapper stands for, followed to the bottom.
ClientFile* Unwrap(ClientFile* file) {
  // Each round steps one wrapper inwards. A wrapper with nothing inside, or one that wraps itself,
  // ends the walk: a FakeWeakHandleClientFile then gives null, which AccountTransfer skips, and
  // another wrapper stands for itself. A null argument fails the cast and comes back as null.
  while (auto* wrapper = dynamic_cast<PossFakingHandleClientFile*>(file)) {
    ClientFile* inner = wrapper->getWrapped();
    if (inner == nullptr || inner == file) {
      return dynamic_cast<FakeWeakHandleClientFile*>(file) != nullptr ? nullptr : file;
    }
    file = inner;
  }
  return file;
}

}  // namespace

bool IsTrackedPath(const std::string& path) {
  TrackedPaths& tracked = Tracked();
  std::lock_guard<std::mutex> lock(tracked.mutex);
  // The environment is read on the first call and the patterns are kept, so a later change of
  // either variable has no effect until ResetTrackedPathsForTesting clears the flag.
  if (!tracked.built) {
    tracked.patterns =
        ParseTrackingPatterns(getenv("TOVI_CLOUD_DEBUG"), getenv("TOVI_TRACK_DIR_OBJECT"));
    tracked.built = true;
  }
  // Matching stays under the lock because a reset may clear the vector from another thread.
  return MatchesAnyTrackingPattern(path, tracked.patterns);
}

void ResetTrackedPathsForTesting() {
  TrackedPaths& tracked = Tracked();
  std::lock_guard<std::mutex> lock(tracked.mutex);
  tracked.built = false;
  tracked.patterns.clear();
}

AlternateFS* AlternateFS::Global() { return g_global.load(); }

AlternateFS& AlternateFS::CreateGlobal() {
  static AlternateFS* instance = [] {
    auto* core = new AlternateFS();
    // Registered after the constructor's own exit handler, so it runs before it.
    atexit([] { delete g_global.load(); });
    return core;
  }();
  return *instance;
}

// After a fork the child has just the thread that called it, while the memory is a copy of the
// parent's as it stood. These three services are therefore replaced in the child.
void AlternateFS::onFork_childStart() {
  ReaderStrategySelector::ReplaceInForkedChild();
  ColdCacheManager::ReplaceInForkedChild();
  ReplaceGlobalCacheStatisticsInForkedChild();
}

AlternateFS::AlternateFS() {
  CreateProcessLogger();
  InitDiskCache();
  StartDiskUsageAggregator();
  ReaderStrategySelector::Create();
  ColdCacheManager::Create();
  CreateGlobalCacheStatistics();
  static std::once_flag fork_handler;
  // A pthread_atfork handler cannot be taken back, so it is registered once per process however
  // many instances are built.
  std::call_once(fork_handler, [] { pthread_atfork(nullptr, nullptr, &onFork_childStart); });
  // These three checks run before this constructor loads the options from the environment. If the
  // options switch notifications on, the block at the end of the constructor sees that there is no
  // hub and does the same three steps then.
  if (IsNotificationEnabled()) {
    NotificationMonitor::Init();
  }
  if (IsNotificationEnabled()) {
    NotificationsDispatchHub::Init();
  }
  if (IsNotificationEnabled()) {
    InitSyncInfoCache();
  }
  internals_ = std::make_unique<InternalsCache>();
  selector_ = std::make_unique<SelectFullClientFSImpl>();
  // The selector's fork hooks take the record store along (its write lock before a fork, its
  // reopen in the child). Nothing installs them with pthread_atfork: the service never forks.
  SetSelectorForkHooks({SharePersistForkPrepare, SharePersistForkChild, SharePersistForkParent});
  root_fs_.store(selector_->GetLocalClientFS());
  aggregate_ = std::make_unique<AggregateClientFS>(selector_.get());
  stats_ = std::make_unique<ActivityStats>();
  // The index is the kind number that AccountTransfer computes: 4 for a remote file plus 2 for a
  // decompressing one. A plain local file is counted under 0, "ld", and a plain remote file under
  // 4, "cu".
  static const char* const kKindLabels[] = {"ld", "lc", "lv", "cm", "cu", "cc", "cv"};
  for (int kind = 0; kind < 7; ++kind) {
    stats_->SetKindLabel(kind, kKindLabels[kind]);
  }

  // The core answers the option keywords that reach into it (cloud root, schemes, working
  // directory) from the first load of the options on.
  RegisterOptionHooks();
  OptionSet& options = OptionSet::Global();
  options.LoadFromEnvironment(false);
  registry_ = std::make_unique<OpenPathRegistry>();
  slots_ = std::make_unique<std::array<DescriptorSlot, 256>>();
  // Taken from the first option load, whereas close_keep_ticks_ below is read after the second.
  // ShutdownTables tests this copy, not the option.
  fileprefetch_ = options.fileprefetch;
  if (fileprefetch_) {
    prefetch_ =
        std::make_unique<FilePrefetchCache>(aggregate_.get(), selector_.get(), NowMicroseconds());
  }
  selector_->SetRootPrefix(GetCloudPrefix().c_str(), options.cloudrootover);
  for (auto& word : presence_) {
    word.store(0);
  }
  options.LoadFromEnvironment(false);

  // Zero means no sweep thread, and sweep_ stays null. Otherwise expiry is measured in calls of
  // SweepCloseKeepCache, each of which advances tick_ by one, and not in clock time.
  close_keep_ticks_ = options.closekeepcache;
  if (close_keep_ticks_ != 0) {
    sweep_ = std::make_unique<PeriodicThread>();
    sweep_->Start(100, [this] { SweepCloseKeepCache(); });
  }
  options.copy_all =
      ApplyCopyProgramRule(options, [](const OptionSet&, std::vector<std::string>*) {});
  {
    SelectResult s3 = selector_->Select("s3://", 1, false);
    // The pointer is null when the selector answers with the local file system or with a client
    // that is not a RemoteClientFS. The registration below takes place in that case too, with the
    // null pointer.
    auto* remote = s3.first != selector_->GetLocalClientFS()
                       ? dynamic_cast<RemoteClientFS*>(s3.first)
                       : nullptr;
    std::string name = "s3";
    if (DiskCacheInstanceManager* manager = GetDiskCacheInstanceManager()) {
      manager->RegisterEtagSource(name, remote);
    }
  }
  stats_->Start(0, NowSeconds());
  if (options.ShouldLog(kLogDebug)) {
    LogMessage(options, kLogDebug).Printf("Start-up: %s\n", "");
  }
  RegisterShutdownAtExit();
  if (g_global.load() == nullptr) {
    AlternateFS* expected = nullptr;
    // The load above is only a shortcut. If two constructors both get past it, the exchange lets
    // one of them in.
    g_global.compare_exchange_strong(expected, this);
  }
  selector_->StartBackground();
  if (ReaderStrategySelector* readers = ReaderStrategySelector::Instance()) {
    // Being static, the size is asked for once per process, and instances built later pass on the
    // same value.
    static const uint32_t chunk_size = GetDownloadChunkSize();
    readers->SetDownloadChunkSize(chunk_size);
  }
  if (IsNotificationEnabled()) {
    if (NotificationsDispatchHub::Instance() == nullptr) {
      // Switched on by the options of the environment, which are read above.
      NotificationMonitor::Init();
      NotificationsDispatchHub::Init();
      InitSyncInfoCache();
    }
    NotificationsDispatchHub::LoadConfig();
    NotificationMonitor::LoadConfig();
  }
}

void AlternateFS::RegisterOptionHooks() {
  OptionCoreHooks hooks;
  // The hooks hold a bare this, so they must not outlive the object; the destructor replaces them
  // with empty ones. Building another instance points them at that one instead.
  hooks.apply_cloud_root_over = [this](OptionSet& set) { return ApplyCloudRootOver(set); };
  hooks.add_test_clouds = [this](bool on) {
    AddTestClouds(on);
    return on;
  };
  hooks.enable_s3_clouds = [this](bool on) {
    EnableS3Clouds(on);
    return on;
  };
  hooks.enable_az_clouds = [this](bool on) {
    EnableAZClouds(on);
    return on;
  };
  hooks.enable_gs_clouds = [this](bool on) {
    EnableGSClouds(on);
    return on;
  };
  hooks.handle_command = [this](const std::string& text) { HandleCommand(text); };
  // A null path is never in the cloud, and a non-empty one is decided by SetWorkingDirectory
  // alone. An empty path means the process's own working directory, which counts if cloudrootover
  // is not off, its class has a bit of 0x30 set and SetWorkingDirectory accepts it. If one of
  // these fails, or getcwd does (for instance on a path too long for the buffer), the working
  // directory is reset and the answer is false.
  hooks.path_is_in_cloud = [this](const char* path) {
    if (path == nullptr) {
      return false;
    }
    if (*path != '\0') {
      return SetWorkingDirectory(path, false, true);
    }
    const OptionSet& options = OptionSet::Global();
    char cwd[4096];
    if (options.cloudrootover != kCloudRootOverOff && getcwd(cwd, sizeof(cwd)) != nullptr) {
      PathClass kind = ApplyWorkingDirectoryRules(cwd, 0);
      if ((kind.kind & 0x30) != 0 && SetWorkingDirectory(cwd, false, true)) {
        return true;
      }
    }
    ResetWorkingDirectory();
    return false;
  };
  SetOptionCoreHooks(std::move(hooks));
}

// The order matters: transfers are accounted while the tables still hold the files, the report
// follows so that it includes them, and only then are the tables emptied and the caches and the
// selector taken down. Shutdown() passes true and the destructor false.
void AlternateFS::ShutdownTables(bool with_fetch_manager) {
  {
    // Accounting walks the open-file table under its lock; the files stay open.
    std::vector<ClientFilePtr> open_files;
    {
      // Only the copying is done under the lock. AccountTransfer may ask a file for its size, so
      // it runs on the copies after the lock is released.
      std::lock_guard<std::mutex> lock(open_files_mutex_);
      for (const auto& [key, entry] : open_files_) {
        open_files.push_back(entry.file);
      }
    }
    for (const ClientFilePtr& file : open_files) {
      AccountTransfer(file);
    }
  }
  ReportStats(true);
  const OptionSet& options = OptionSet::Global();
  if (options.ShouldLog(kLogDebug)) {
    LogMessage(options, kLogDebug).Printf("exit: %s\n", "");
  }
  {
    // Lock order: descriptor_mutex_ before open_files_mutex_. Code that needs both must take them
    // the same way round, or two threads can deadlock.
    std::lock_guard<std::mutex> descriptor_lock(descriptor_mutex_);
    std::lock_guard<std::mutex> files_lock(open_files_mutex_);
    descriptors_.clear();
    open_files_.clear();
    for (auto& word : presence_) {
      word.store(0);
    }
  }
  WriteCache::DestroyInstance();
  if (fileprefetch_ && prefetch_) {
    // The prefetch cache was built with pointers to the aggregate and the selector, so it goes
    // while both still exist.
    prefetch_.reset();
  }
  if (with_fetch_manager) {
    ShutdownDiskCacheFetchManager();
  }
  selector_->Shutdown(1);
  SharePersist::Shutdown();
}

void AlternateFS::Shutdown() {
  bool expected = false;
  // The exit handler, direct callers and the destructor share this flag, so the tables are taken
  // down once. A caller that comes second returns at once and does not wait for the first to
  // finish.
  if (!shut_down_.compare_exchange_strong(expected, true)) {
    return;
  }
  ShutdownTables(true);
  StopDiskUsageAggregator();
  ShutdownDiskCache();
  ReaderStrategySelector::Destroy();
  ColdCacheManager::Destroy();
  ReportAndFreeGlobalCacheStatistics();
  // ShutdownTables has already called this once, so it has to tolerate a repeated call.
  SharePersist::Shutdown();
  if (IsNotificationEnabled()) {
    NotificationMonitor::Destroy();
    NotificationsDispatchHub::Destroy();
    FreeSyncInfoCache();
  }
  OptionSet::Global().mode = kOptionModeShutDown;
  // Last, because the steps before it may still log.
  DestroyProcessLogger();
}

// After an earlier Shutdown() only the internals cache, the sweep thread, the option hooks and the
// kept files are left to deal with. Without one, the tables and the logger go here too, but the
// disk cache, reader and notification services that Shutdown() stops are not touched.
AlternateFS::~AlternateFS() {
  LogPrintf(kLogDebug, "Starting to destruct alternatefs");
  LogPrintf(kLogDebug, "finished to destruct notification stuff");
  internals_->Clear();
  // The sweep's callback uses this object's kept files and statistics, so the thread is stopped
  // before any of them goes.
  if (sweep_) {
    sweep_->Stop();
    sweep_.reset();
  }
  bool expected = false;
  if (shut_down_.compare_exchange_strong(expected, true)) {
    ShutdownTables(false);
    DestroyProcessLogger();
  }
  OptionSet::Global().mode = kOptionModeDestroyed;
  SetOptionCoreHooks(OptionCoreHooks{});
  // compare_exchange_strong needs a variable it can write the found value to, and this is not one.
  AlternateFS* self = this;
  g_global.compare_exchange_strong(self, nullptr);
  {
    // Files still kept after their last close are closed with the object.
    std::unique_lock<std::shared_mutex> lock(close_keep_lock_);
    for (auto& [path, kept] : kept_files_) {
      kept.file->close();
    }
    kept_files_.clear();
    expiry_.clear();
  }
}

void AlternateFS::ReportStats(bool final) {
  // A report that is not final is always marked as made, a final one only if it was due. The text
  // goes to the debug log either way.
  if (!final || stats_->ReportDue()) {
    stats_->MarkReported();
  }
  const OptionSet& options = OptionSet::Global();
  if (options.ShouldLog(kLogDebug)) {
    std::string text = stats_->Format(final, NowSeconds());
    LogMessage(options, kLogDebug).Printf("Stats: %s\n", text.c_str());
  }
}

void AlternateFS::AccountTransfer(const ClientFilePtr& file) {
  if (!file) {
    return;
  }
  // The access mode is read from the handle the caller holds, but the size and the read context
  // come from the file beneath its wrappers.
  ClientFile* real = Unwrap(file.get());
  if (real == nullptr) {
    return;
  }
  const int access = file->getFlags() & O_ACCMODE;
  // Decoding wrappers do not exist in this system yet: the raw file is the real file.
  ClientFile* raw = real;
  const bool decompressing = false;
  const bool remote = dynamic_cast<RemoteClientFile*>(Unwrap(raw)) != nullptr;
  const int kind = (remote ? 4 : 0) + (decompressing ? 2 : 0);
  auto* named = dynamic_cast<NamedClientFile*>(file.get());
  std::string name = named != nullptr ? named->getName() : std::string();
  // A file that is not a NamedClientFile counts as zero bytes. errno is put back because getSize
  // may change it, and accounting should not alter the error a caller sees.
  auto size_of = [](ClientFile* f) -> uint64_t {
    if (dynamic_cast<NamedClientFile*>(f) == nullptr) {
      return 0;
    }
    int saved = errno;
    int64_t size = f->getSize();
    errno = saved;
    return static_cast<uint64_t>(size);
  };
  // Only write-only files count as writes; a file opened O_RDWR is counted as a read.
  if (access == O_WRONLY) {
    stats_->AddWrite(kind, size_of(real), 0, 1);
    return;
  }
  stats_->AddRead(kind, real->getContext(), size_of(real), 0, 1);
}

void AlternateFS::SweepCloseKeepCache() {
  // fetch_add returns the value before the addition, so the one added gives this sweep's own
  // number. With tick_ at 7, now is 8, and everything due at tick 8 or earlier is closed.
  const uint64_t now = tick_.fetch_add(1) + 1;
  {
    std::shared_lock<std::shared_mutex> lock(close_keep_lock_);
    // Most useful when nothing is due: a shared lock is enough to look at the first entry, which
    // relies on expiry_ being sorted by tick. The map may change before the exclusive lock is
    // taken, so the loop below tests again.
    if (expiry_.empty() || expiry_.begin()->first > now) {
      return;
    }
  }
  std::vector<ClientFilePtr> expired;
  {
    std::unique_lock<std::shared_mutex> lock(close_keep_lock_);
    while (!expiry_.empty() && expiry_.begin()->first <= now) {
      for (const std::string& path : expiry_.begin()->second) {
        auto it = kept_files_.find(path);
        // A path listed for expiry may no longer have a kept file; it is then skipped and its
        // entry dropped with the rest of the tick.
        if (it != kept_files_.end()) {
          expired.push_back(std::move(it->second.file));
          kept_files_.erase(it);
        }
      }
      expiry_.erase(expiry_.begin());
    }
  }
  // Closing may take time (a cloud file); the lock is not held for it.
  for (const ClientFilePtr& file : expired) {
    AccountAndClose(file);
  }
}

ClientFS* AlternateFS::LocalFS() const { return selector_->GetLocalClientFS(); }

// The pointer is borrowed: aggregate_ keeps ownership, so it must not be deleted or used after
// this object is gone.
ClientFS* AlternateFS::AggregateFS() const { return aggregate_.get(); }

}  // namespace tovi
