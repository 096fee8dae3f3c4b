// The per-process read-ahead cache of the metadata layer: files of a freshly listed directory
// may be opened ahead of need, so that the open of the next file of the listing is a cache hit.
// For now the cache records its settings and listings and answers every lookup with a miss;
// the ahead-of-need opens come with the metadata cache.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovifs/clientfs/ClientFS.h"
#include "tovifs/clientfs/ClientFile.h"

namespace tovi {

class SelectClientFS;
class ThreadPoolWrapper;

// Thread-safe: every member is guarded by mutex_.
class ReadAheadObjLevelCache {
 public:
  // Lowest thread count the cache's pool keeps.
  static constexpr int64_t kMinThreadCount = 4;

  // pool: the shared interval-cache pool holder; aggregate and selector are not owned.
  ReadAheadObjLevelCache(std::shared_ptr<ThreadPoolWrapper> pool, ClientFS* aggregate,
                         SelectClientFS* selector, uint64_t process_id);

  // On a hit, a file already opened for path (the caller owns it); on a miss null. Never fails
  // otherwise.
  std::unique_ptr<ClientFile> getClientFile(const std::string& path);
  // "disable" / "no_populate" (switch values), "thread_count" (decimal; at least
  // kMinThreadCount), "fileset" (handed to the file-set reader). 0, or -1 for an unknown command
  // or a value that is not a number.
  int HandleCommand(const std::string& command, const std::string& value);
  // A freshly listed directory (path with trailing "/") and its listing.
  void InsertToBatch(const std::string& directory, const DirListing& listing);

  uint64_t ProcessId() const { return process_id_; }
  bool Disabled() const;
  bool NoPopulate() const;
  int64_t ThreadCount() const;
  std::string FileSet() const;
  uint64_t Misses() const;

 private:
  std::shared_ptr<ThreadPoolWrapper> pool_;
  ClientFS* aggregate_;       // not owned
  SelectClientFS* selector_;  // not owned
  const uint64_t process_id_;

  mutable std::mutex mutex_;  // guards the fields below
  bool disabled_ = false;
  bool no_populate_ = false;
  int64_t thread_count_ = kMinThreadCount;
  std::string file_set_;
  uint64_t misses_ = 0;
  std::vector<std::string> batch_;  // names of the last listed directory, with their directory
};

}  // namespace tovi
