// Consolidation of a bucket tree: the directory operations over an AttributeObjectStore that
// a consolidation needs (listing a directory and its hidden area, the attribute clean-up of
// one directory, marker updates), the recursive consolidators (children before parents,
// walked with an explicit stack) and the flat consolidator (one tree listing feeding a worker
// thread through a ConsolidationQueue).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovifs/attributes/AttributeObjectStore.h"
#include "tovifs/attributes/ConsolidatedAttributes.h"

namespace tovi {

struct ConsolidationSettings {
  std::string scheme = "s3";  // of the location texts records are named by
  LocationParser parser;      // location text -> CLOUDURI
  size_t split_at = 0;        // "/" period of encoded names (0: none)
  int64_t max_name_length = 1024;
  // Seconds since 1970 that set the merge threshold of a run; the wall clock when empty.
  std::function<uint64_t()> clock;
  // What the mount knows of its own removals. `hold` makes a deletion of the directories it
  // names (location texts), or of a directory above them, wait until the handle it returns is
  // let go; `stands` says whether a directory is still there (not removed since its listing).
  // Unset, as over a bare store: nothing is held and every directory stands.
  std::function<std::shared_ptr<void>(const std::vector<std::string>& directories)> hold;
  std::function<bool(const std::string& directory)> stands;
};

class ConsolidationQueue;

// The location of the directory a listed object belongs to: the prefix cut before the hidden
// attribute directory, no name, "/" for an empty prefix.
CLOUDURI HiddenAttributeDirectoryOf(const CLOUDURI& location);
// True when the location lies in the hidden attribute directory of directory prefix `dir`.
bool IsInHiddenAttributeDirOf(const CLOUDURI& location, const std::string& dir);

// Thread-safe as far as the store is: holds no mutable state of its own.
class StoreDirectoryOps {
 public:
  StoreDirectoryOps(AttributeObjectStore* store, ConsolidationSettings settings);
  virtual ~StoreDirectoryOps() = default;

  const ConsolidationSettings& settings() const { return settings_; }
  std::string Location(const std::string& bucket, const std::string& key) const;
  // Bucket and key of a location; a directory's key ends with "/" ("" at the bucket root).
  void Split(const std::string& location, std::string& bucket, std::string& key) const;

  // The directory's own record ('D', when its "dir/" object exists), its files and its
  // subdirectories ('D', time 0), and the records of its hidden attribute directory. False
  // when a listing fails: a failed listing is never an empty directory.
  bool GetDirectoryAttributes(const std::string& directory, RecordList& objects,
                              RecordList& attribute_records);
  // Consolidates the directory's attribute records, stores the new consolidation unless a
  // newer one exists, and deletes what it replaces. False when storing failed. A file system
  // that stores the records its own way overrides it.
  virtual bool AttributeConsolidationCleanupFromRecords(const std::string& directory,
                                                const RecordList& objects,
                                                const RecordList& attribute_records,
                                                uint64_t period, uint64_t offset);
  // Lists the tree under `root` page by page into one batch of `queue`. Returns the number of
  // records listed, or -1 when a listing failed.
  int64_t FillConsolidationListing(const std::string& root, ConsolidationQueue& queue,
                                   const std::function<bool()>& stop);
  bool UpdateDeadDirMarkers(const std::vector<CLOUDURI>& to_delete,
                            const std::vector<CLOUDURI>& to_create);
  // A directory's step stores under it (its consolidated records, its subdirectories'
  // markers) what it worked out from a listing made before: it holds the directory and the
  // subdirectories it lists against their deletion for the step, then looks whether the
  // directory still stands. The hold's handle, or nullptr when the directory was removed (its
  // step then stores nothing, so that a removed tree does not come back).
  std::shared_ptr<void> HoldStanding(const std::string& directory, const RecordList& objects);
  bool Stands(const std::string& directory) const;
  StoreResult HeadDirectory(const std::string& directory);

 private:
  std::string KeyOf(const CLOUDURI& location) const;
  AttributeObjectStore* store_;
  ConsolidationSettings settings_;
};

// One consolidation run's worth of state; Run is called from one thread and reports every
// failure, exceptions included, as false.
class ClientFSConsolidator {
 public:
  ClientFSConsolidator(StoreDirectoryOps* fs, uint64_t period, uint64_t offset,
                       std::function<bool()> stop)
      : fs_(fs), period_(period), offset_(offset), stop_(std::move(stop)) {}
  virtual ~ClientFSConsolidator() = default;
  // Consolidates the tree below the root location; true on success.
  virtual bool Run(const std::string& root) = 0;

 protected:
  StoreDirectoryOps* fs_;
  uint64_t period_;
  uint64_t offset_;
  std::function<bool()> stop_;
};

class ClientFSRecursiveConsolidator : public ClientFSConsolidator {
 public:
  using ClientFSConsolidator::ClientFSConsolidator;
  bool Run(const std::string& root) override;
  // 0: the directory has content; 1: empty; 2: failed or interrupted.
  int ConsolidateDirectory(const std::string& directory);

 protected:
  virtual bool ConsolidateStep(RecordList& objects, RecordList& attribute_records,
                               const std::string& directory) = 0;
  bool AttributeStep(RecordList& objects, RecordList& attribute_records,
                     const std::string& directory);
  bool ConsolidateCleanupFromRecords(RecordList& objects, RecordList& attribute_records,
                                     const std::string& directory);
};

class ClientFSRecursiveMarkersOnlyConsolidator : public ClientFSRecursiveConsolidator {
 public:
  using ClientFSRecursiveConsolidator::ClientFSRecursiveConsolidator;

 protected:
  bool ConsolidateStep(RecordList& objects, RecordList& attribute_records,
                       const std::string& directory) override {
    return ConsolidateCleanupFromRecords(objects, attribute_records, directory);
  }
};

class ClientFSRecursiveMarkersAndAttributeConsolidator : public ClientFSRecursiveConsolidator {
 public:
  using ClientFSRecursiveConsolidator::ClientFSRecursiveConsolidator;

 protected:
  bool ConsolidateStep(RecordList& objects, RecordList& attribute_records,
                       const std::string& directory) override {
    return AttributeStep(objects, attribute_records, directory) &&
           ConsolidateCleanupFromRecords(objects, attribute_records, directory);
  }
};

class ClientFSRecursiveAttributeConsolidator : public ClientFSRecursiveConsolidator {
 public:
  using ClientFSRecursiveConsolidator::ClientFSRecursiveConsolidator;

 protected:
  bool ConsolidateStep(RecordList& objects, RecordList& attribute_records,
                       const std::string& directory) override {
    return AttributeStep(objects, attribute_records, directory);
  }
};

// Records of one directory cut out of a listing.
struct DirectoryRecords {
  RecordList objects;
  RecordList attribute_records;
  std::string name;
  uint64_t count = 0;
  bool empty = true;
};

// One listed root: records in key order and the stack of open directories. Guarded by its
// mutex.
struct ConsolidationBatch {
  struct OpenDirectory {
    std::list<std::shared_ptr<CloudList::TransportRecord>>::iterator position;
    std::shared_ptr<CloudList::TransportRecord> record;
    std::string prefix;  // the directory's key prefix ("" at the bucket root)
  };
  std::vector<OpenDirectory> directories;
  std::list<std::shared_ptr<CloudList::TransportRecord>> records;
  std::list<std::shared_ptr<CloudList::TransportRecord>>::iterator cursor;
  std::string root;
  std::string bucket;
  uint64_t handed_out = 0;
  bool started = false;  // the first records arrived and the root directory is open
  bool finished = false;
  std::mutex mutex;
};

// Between the tree listing (producer) and the flat worker (consumer). Lock order: a batch's
// mutex is taken alone; the list mutex is never held while a batch mutex is taken; the budget
// mutex is taken alone.
class ConsolidationQueue {
 public:
  static constexpr uint64_t kMaxQueuedRecords = 99999999;

  explicit ConsolidationQueue(const StoreDirectoryOps* fs) : fs_(fs) {}
  std::shared_ptr<ConsolidationBatch> Push(const std::string& root);
  DirectoryRecords PopDirectory();
  DirectoryRecords GetNextAttributeRecords(ConsolidationBatch& batch);
  // Producer side: appends one page; `last` marks the final page. Waits (at most 5 s) while
  // too many records are queued.
  void AddPage(ConsolidationBatch& batch, RecordList page, bool last);
  // The records queued and not yet taken, over every batch.
  uint64_t QueuedRecords() {
    std::lock_guard<std::mutex> lock(budget_mutex_);
    return queued_records_;
  }
  std::atomic<bool> listing_done{false};

 private:
  std::string DirectoryPrefixOf(const CloudList::TransportRecord& record) const;
  const StoreDirectoryOps* fs_;
  std::mutex list_mutex_;  // guards batches_
  std::list<std::shared_ptr<ConsolidationBatch>> batches_;
  std::mutex budget_mutex_;  // guards queued_records_
  std::condition_variable budget_cv_;
  uint64_t queued_records_ = 0;
};

class ClientFSFlatAttributeConsolidator : public ClientFSConsolidator {
 public:
  ClientFSFlatAttributeConsolidator(StoreDirectoryOps* fs, uint64_t period, uint64_t offset,
                                    std::function<bool()> stop)
      : ClientFSConsolidator(fs, period, offset, std::move(stop)), queue_(fs) {}
  bool Run(const std::string& root) override;

 private:
  void Worker();
  // False when a directory's clean-up failed (the worker then stops).
  bool WorkerLoop();
  ConsolidationQueue queue_;
  std::atomic<bool> worker_failed_{false};
};

// The consolidator a file system runs for the clean-up flags of its settings: both set gives
// markers and attributes, only marker clean-up gives markers only, otherwise the flat kind.
std::unique_ptr<ClientFSConsolidator> MakeConsolidator(bool attr_cleanup, bool marker_cleanup,
                                                       StoreDirectoryOps* fs, uint64_t period,
                                                       uint64_t offset,
                                                       std::function<bool()> stop);

// One consolidation pass over each location in turn (the roots of buckets or containers,
// "scheme://bucket/"): `ops_for` gives a location's directory operations, null when no usable
// client answers there, which fails the run. Every location is tried even when one fails; false
// when any failed, true when every one ran or `stop` asked to stop before the next.
bool RunConsolidationPasses(
    const std::vector<std::string>& locations,
    const std::function<std::unique_ptr<StoreDirectoryOps>(const std::string&)>& ops_for,
    bool attr_cleanup, bool marker_cleanup, uint64_t period, uint64_t offset,
    const std::function<bool()>& stop);

}  // namespace tovi
