// The per-process read-ahead cache: learns in which order a process walks a tree of objects
// (from the directories it lists, the files it opens, file lists given up front and numbered
// file names) and opens the next files of that order ahead of need, so that the open of the
// next file is a cache hit. Only "s3://" paths take part; everything else passes through.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovifs/clientfs/ClientFS.h"
#include "tovifs/clientfs/ClientFile.h"
#include "tovifs/clientfs/PathResolver.h"
#include "tovifs/metadata/PrefetchOrders.h"
#include "tovifs/metadata/SequentialNameDetector.h"

namespace tovi {

class SelectClientFS;
class ThreadPoolWrapper;

// Limits of a read-ahead cache.
struct ReadAheadSettings {
  uint64_t chunk_size = kDefaultDownloadChunkSize;    // download chunk of the readers
  uint64_t max_fileset_bytes = uint64_t{1} << 20;     // longest "fileset" value accepted
  uint64_t max_file_list_bytes = uint64_t{16} << 20;  // longest "--files-from=" list read
  uint64_t max_arguments_bytes = uint64_t{1} << 20;   // longest argument list read
};

// Thread-safe: every operation holds mutex_ for its whole work (prefetch walks included).
class ReadAheadObjLevelCache {
 public:
  // Lowest thread count the cache's pool keeps, and the highest a command may ask for.
  static constexpr int64_t kMinThreadCount = 4;
  static constexpr int64_t kMaxThreadCount = 64;
  static constexpr size_t kHistory = 5;

  // A namespace path (one inside the mount, with ".." applied and a backslash of a name in its
  // name form) to its "s3://" form; empty when it does not lie on S3.
  using PathResolver = std::function<std::string(const std::string&)>;

  // pool: the shared reader-pool holder; aggregate (opens, stats and listings) and selector
  // (resolving program paths) are not owned. process_id: the process served.
  ReadAheadObjLevelCache(std::shared_ptr<ThreadPoolWrapper> pool, ClientFS* aggregate,
                         SelectClientFS* selector, uint64_t process_id,
                         ReadAheadSettings settings = ReadAheadSettings());
  ~ReadAheadObjLevelCache();
  ReadAheadObjLevelCache(const ReadAheadObjLevelCache&) = delete;
  ReadAheadObjLevelCache& operator=(const ReadAheadObjLevelCache&) = delete;

  // On a hit, a file already opened for path (the caller owns it); on a miss null. Never fails
  // otherwise.
  std::unique_ptr<ClientFile> getClientFile(const std::string& path);
  // "disable" / "no_populate" ("1" sets, anything else clears), "thread_count" (a decimal
  // number, capped at kMaxThreadCount, at least kMinThreadCount), "fileset" (paths each
  // followed by ">", at most max_fileset_bytes). 0, or -1 for an unknown command or bad value.
  int HandleCommand(const std::string& command, const std::string& value);
  // A freshly listed directory and its listing, taken in at once.
  void InsertToBatch(const std::string& directory, const DirListing& listing);
  // The same, taken in when the process next uses the cache (an open, a command or an
  // inspection), in the order kept and exactly as InsertToBatch would have at the listing: a
  // process that lists and never opens (ls, find) pays for keeping the listing only. At most
  // kMaxKeptEntries entries wait; beyond that the oldest kept listings are taken in at once.
  void KeepListing(const std::string& directory, DirListing listing);
  static constexpr size_t kMaxKeptEntries = size_t{1} << 16;

  // Replaces the resolver of program paths (the default asks the selector).
  void SetPathResolver(PathResolver resolver);
  // Replaces the mount point pair of this process (the default is GetMountPointInfo()).
  void SetMountPoint(MountPointInfo mount);

  uint64_t ProcessId() const { return process_id_; }
  bool Disabled() const;
  bool NoPopulate() const;
  bool Failed() const;
  bool FileListActive();
  bool OrderDetected();
  int OrderIndex();
  int64_t ThreadCount() const;
  std::string FileSet() const;
  uint64_t Misses();
  // The uris of order index, head to tail (for inspection).
  std::vector<std::string> OrderUris(int index);
  // The uris of the entries that hold a file opened ahead of time.
  std::vector<std::string> PrefetchedUris();

 private:
  void ScanCommandLineLocked();
  void InsertToBatchLocked(const std::string& directory, const DirListing& listing);
  // Takes in the listings KeepListing kept, oldest first.
  void TakeInKeptLocked();
  void LoadFileSetLocked(const std::string& value);
  void DetectSequenceLocked(const std::string& path);
  void SeqFifoAddLocked(const std::string& directory,
                        const std::map<int32_t, std::pair<std::string, uint64_t>>& sequence);
  // A new entry for a stat'ed path appended to order index; false when already registered.
  bool AddStatEntryLocked(const std::string& path, const PosixStat& st, int index);
  void ActivateLocked(int index);
  // A path the program names to the "s3://" location it reaches in this mount: resolved as
  // the kernel would (a relative path from the program's working directory, ".." applied, a
  // backslash a plain character of a name), it must lie inside the mount, and its location
  // inside the location the mount shows. Empty otherwise: nothing outside the mounted bucket
  // is ever requested for a program's paths.
  std::string Resolve(const std::string& path) const;
  // `path` made absolute from the program's working directory and cleaned of ".", ".." and
  // empty components as the kernel would; empty when the working directory cannot be read.
  std::string KernelPath(const std::string& path) const;
  const MountPointInfo& Mount() const;
  // Whether a path the program names (relative ones from its working directory) lies in the
  // mount this process serves; true as well when that cannot be told.
  bool ListLiesInTheMount(const std::string& path) const;

  std::shared_ptr<ThreadPoolWrapper> pool_;
  ClientFS* client_fs_;       // not owned
  SelectClientFS* selector_;  // not owned
  const uint64_t process_id_;
  const ReadAheadSettings settings_;

  mutable std::mutex mutex_;  // guards the fields below
  std::shared_ptr<UriMap> uri_map_;
  std::unique_ptr<FileOrder> file_order_;
  RemoteObjMetaList* dirlist_ = nullptr;  // one of file_order_'s lists, or none
  uint64_t misses_ = 3;
  std::deque<std::string> history_;
  bool cmdline_checked_ = false;
  bool file_list_active_ = false;
  bool order_detected_ = false;
  bool failed_ = false;
  bool no_populate_ = false;
  bool disabled_ = false;
  int64_t thread_count_ = kMinThreadCount;
  std::string file_set_;
  PathResolver resolver_;
  std::optional<MountPointInfo> mount_;  // replaces GetMountPointInfo() when set
  mutable std::optional<std::string> shown_;  // the location the mount shows, once resolved
  SequentialNameDetector seq_detector_;
  std::deque<std::pair<std::string, DirListing>> kept_;  // listings not taken in yet
  size_t kept_entries_ = 0;
};

}  // namespace tovi
