// One paste: lists the sources, recreates their folders at the destination breadth-first,
// copies or moves every file on a worker pool (through the volume's server-side copy when
// source and target lie on one Quillbridge volume), and then recreates the symbolic links. Name conflicts are settled by the policy
// the caller chose.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shellext/FileOps.h"
#include "shellext/Metrics.h"
#include "shellext/Volume.h"

namespace tovi {
class ThreadPool;
}

namespace tovi::shellext {

enum class ConflictPolicy {
  Ask,         // no answer given: the item fails with "already exists"
  ReplaceAll,  // the target is replaced once the copy is complete
  SkipAll,     // the target is kept, the item counts as done
  KeepBoth,    // the copy takes the name "name (2).ext"
};

struct PasteOptions {
  bool move = false;
  ConflictPolicy conflicts = ConflictPolicy::Ask;
  int64_t maxThreads = 0;  // 0: min(8 x processors, 128)
  FileIo io = FileIo::System();
  // The bound of every wait of the paste: once nothing moved for this long (counted in time the
  // program ran), the paste stops with a failure that says so.
  std::chrono::milliseconds stallLimit = Metrics::kDefaultStallLimit;
};

// Run on one thread; the metrics may be read and paused or cancelled from any other.
class PasteJob {
 public:
  PasteJob(VolumeAccess& volumes, std::vector<std::string> sources, std::string destination,
           PasteOptions options);
  // Waits for the workers. After a stall (metrics().Stalled()) a worker may still be inside a
  // call on a volume that does not answer, and this would wait with it: an owner that must go
  // on keeps the job alive instead (the command line leaks it and exits).
  ~PasteJob();

  // Pastes. Returns true when every item was pasted or skipped by the policy; failures are in
  // metrics().Failures(). Refuses, before anything is written, a destination that is not a
  // folder or that lies inside one of the sources. Returns within the stall limit of a
  // standstill: nothing moved for that long (a volume that does not answer, a pause that does
  // not end) fails the paste with a failure that says so.
  bool Run();

  Metrics& metrics() { return metrics_; }
  // True while the sources are being listed.
  bool Discovering() const { return discovering_.load(); }

 private:
  void QueueFile(const FileListEntry& entry, bool remove_empty_parent);
  // The work for one file or link on a pool worker.
  void PasteItem(const FileListEntry& entry, std::string target, bool remove_empty_parent);
  // Tries the volume's server-side copy. False when the volume declined (copy locally);
  // true when it was asked to copy (its outcome is recorded).
  bool TryServerSideCopy(const std::string& source, const std::string& target, uint64_t size,
                         bool remove_empty_parent);
  std::string TargetOf(const std::string& path) const;
  // True when the paste is cancelled; the paste then counts as cut short, since something was
  // left undone.
  bool Stopped();

  VolumeAccess& volumes_;
  std::vector<std::string> sources_;
  std::string destination_;
  std::string base_;
  PasteOptions options_;
  Metrics metrics_;
  std::atomic<bool> discovering_{false};
  std::atomic<bool> cut_{false};
  struct PendingLink {
    const FileListEntry* entry;
    bool remove_empty_parent;
  };
  FileList listing_;  // the items of the paste; workers hold pointers into it
  std::vector<PendingLink> links_;  // made by the coordinator after the files
  std::unique_ptr<ThreadPool> pool_;
};

}  // namespace tovi::shellext
