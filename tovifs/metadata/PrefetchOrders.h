// The prefetch orderings of the read-ahead cache: the known objects of a walked tree (entries
// owned by a path map) threaded through five intrusive singly linked orders, each with its own
// prefetch window and budgets, and the detector that finds which order a process follows.
//
// Nothing here takes a lock: every operation runs under the owning cache's mutex.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "tovifs/clientfs/ClientFS.h"
#include "tovifs/clientfs/ClientFile.h"

namespace tovi {

class ThreadPoolWrapper;

inline constexpr int kOrderSlots = 5;
inline constexpr int64_t kOrderByteBudget = int64_t{2147483648};
inline constexpr int64_t kOrderChunkBudget = 1000;
inline constexpr int kFillAfterHitFiles = 50;
inline constexpr uint64_t kDefaultDownloadChunkSize = uint64_t{8} << 20;
// The largest object a file opened ahead reads whole before its reader asks, and how many of
// the files next in order do so (the others stay opened only).
inline constexpr uint64_t kPreloadLimit = uint64_t{256} << 10;
inline constexpr int kPreloadAhead = 8;
// How many of those files with a larger object, up to one download chunk, read it ahead
// through a reader of their own on the list's pool (ClientFile::readAhead, one chunk each):
// the memory this holds stays at a few chunks however many files are opened ahead.
inline constexpr int kReadAheadStreams = 2;

class RemoteObjMetaList;

// One known object. Owned by the UriMap; linked into the orders through next[slot].
struct RemoteObjMeta {
  ~RemoteObjMeta();

  // Opens the object ahead of time through fs (read-only) and fills hint as the reader does:
  // chunks = max(1, min(size, budget) / chunk_size), bytes = chunks * chunk_size. -1 when the
  // flags ask for writing, a file is already held, or the open fails.
  int Prefetch(ClientFS* fs, int64_t budget, int flags, uint64_t chunk_size, ReadHint* out);
  // Closes and drops the held file, clearing the hint.
  void CloseFile();

  std::unique_ptr<ClientFile> file;
  std::string uri;
  uint64_t inode = 0;
  uint64_t size = 0;
  int32_t kind = 0;
  ReadHint hint;
  bool dir = false;
  bool expanded = false;
  std::array<RemoteObjMeta*, kOrderSlots> next{};
  // The list that last placed the entry in each slot (cleared when it is unlinked).
  std::array<const RemoteObjMetaList*, kOrderSlots> owner{};
};

// Path to owned entry.
class UriMap {
 public:
  RemoteObjMeta* Find(const std::string& path) const;
  // Takes the entry; refused (null, "Cannot add ... already inserted!") when the path has one.
  RemoteObjMeta* Register(std::unique_ptr<RemoteObjMeta> entry);
  // Closes every held file and frees every entry.
  void Clear();
  size_t Size() const { return map_.size(); }

 private:
  std::map<std::string, std::unique_ptr<RemoteObjMeta>> map_;
};

// An intrusive order through one link slot of the entries.
class RemoteObjMetaList {
 public:
  RemoteObjMetaList(std::shared_ptr<UriMap> uri_map, std::shared_ptr<ThreadPoolWrapper> pool,
                    int slot, bool expand, uint64_t chunk_size);
  virtual ~RemoteObjMetaList() = default;

  // Sort rules of ExpandDirectory and of a directory's placement: listing order, file id
  // ascending (signed), or name in byte order with "/" appended to directory names. Stable.
  enum class SortRule { kNone, kInode, kName };
  static void SortListing(std::deque<const NFSEntry*>& entries, SortRule rule);

  virtual std::unique_ptr<RemoteObjMetaList> Clone(bool expand) const = 0;
  virtual void Reset();
  // Places entry by the list's rule. An entry this list already holds is unlinked first, so a
  // repeated append never makes an entry its own successor.
  void Append(RemoteObjMeta* entry);
  virtual const char* Name() const = 0;
  // Lists directory, sorts it by the list's rule and Appends the unregistered children to
  // target (registering them). -1 when the listing fails.
  int ExpandDirectory(const std::string& directory, RemoteObjMetaList* target, ClientFS* fs);

  // Prefetches along the order from start (at most 50 new files, within the budgets).
  int FillCache(ClientFS* fs, RemoteObjMeta* start);
  // The files opened ahead among the `count` entries after `from` read their small objects
  // whole on the list's pool (ClientFile::preload); the first kReadAheadStreams of them whose
  // object is larger, up to one chunk, read it ahead through a sequential reader on the pool
  // (ClientFile::readAhead).
  void PreloadAfter(RemoteObjMeta* from, int count);
  int FillCacheAfterHit(ClientFS* fs);
  // After a switch to this list: prefetches from the entry after requested without the file
  // limit, keeping the files of kept (the old list's window) it reaches; with old, closes the
  // rest of kept.
  int FillCacheAfterSwitch(ClientFS* fs, RemoteObjMeta* requested, RemoteObjMetaList* old,
                           std::set<RemoteObjMeta*>& kept);
  // Takes the hit's file out (returned through file), closing window entries more than six
  // steps behind it. -1 without a window or hit.
  int PruneCache(RemoteObjMeta* hit, std::unique_ptr<ClientFile>* file);
  void CollectWindow(std::set<RemoteObjMeta*>& out) const;
  // Links other (a list of the same slot) right after `after` and empties other.
  void SpliceAfter(RemoteObjMeta* after, RemoteObjMetaList& other);
  // Forgets the window and restores the budgets.
  void ResetWindow();

  RemoteObjMeta* Head() const { return head_; }
  RemoteObjMeta* Tail() const { return tail_; }
  RemoteObjMeta* CacheStart() const { return cache_start_; }
  RemoteObjMeta* CacheEnd() const { return cache_end_; }
  int64_t ByteBudget() const { return byte_budget_; }
  int64_t ChunkBudget() const { return chunk_budget_; }
  int Slot() const { return slot_; }
  bool Expand() const { return expand_; }
  // Upper bound on the steps of any walk: an order never holds more entries than the map.
  size_t WalkLimit() const { return uri_map_->Size() + 2; }
  // The entries of the order from head, at most WalkLimit() of them (for inspection).
  std::deque<RemoteObjMeta*> Entries() const;

 protected:
  virtual SortRule Sorting() const = 0;
  virtual void AppendRule(RemoteObjMeta* entry) = 0;
  // Recomputes kind-specific markers after an entry was unlinked.
  virtual void Relinked() {}
  // True for the arrival-order kind, whose two lists follow one chain of links.
  virtual bool SharesChain() const { return false; }
  RemoteObjMeta*& Link(RemoteObjMeta* entry) const { return entry->next[slot_]; }
  void Charge(const ReadHint& hint);
  void Refund(const ReadHint& hint);
  int Walk(ClientFS* fs, RemoteObjMeta* start, bool limited, std::set<RemoteObjMeta*>* kept);
  bool Unlink(RemoteObjMeta* entry);

  RemoteObjMeta* head_ = nullptr;
  RemoteObjMeta* tail_ = nullptr;
  RemoteObjMeta* cache_start_ = nullptr;
  RemoteObjMeta* cache_end_ = nullptr;
  int64_t byte_budget_ = kOrderByteBudget;
  int64_t chunk_budget_ = kOrderChunkBudget;
  std::shared_ptr<UriMap> uri_map_;
  std::shared_ptr<ThreadPoolWrapper> pool_;
  const int slot_;
  const bool expand_;
  const uint64_t chunk_size_;
};

class InodeRemoteObjMetaList : public RemoteObjMetaList {
 public:
  using RemoteObjMetaList::RemoteObjMetaList;
  std::unique_ptr<RemoteObjMetaList> Clone(bool expand) const override;
  const char* Name() const override { return "inode"; }

 protected:
  SortRule Sorting() const override { return SortRule::kInode; }
  void AppendRule(RemoteObjMeta* entry) override;
};

// Files first (in placement order), then directories.
class LexRemoteObjMetaList : public RemoteObjMetaList {
 public:
  using RemoteObjMetaList::RemoteObjMetaList;
  std::unique_ptr<RemoteObjMetaList> Clone(bool expand) const override;
  void Reset() override;
  const char* Name() const override { return "lexico"; }

 protected:
  SortRule Sorting() const override { return SortRule::kName; }
  void AppendRule(RemoteObjMeta* entry) override;
  void Relinked() override;
  RemoteObjMeta* last_file_ = nullptr;
};

// Directories first, then files.
class LexDirFirstRemoteObjMetaList : public LexRemoteObjMetaList {
 public:
  using LexRemoteObjMetaList::LexRemoteObjMetaList;
  std::unique_ptr<RemoteObjMetaList> Clone(bool expand) const override;
  void Reset() override;
  const char* Name() const override { return "lexico-dirs-first"; }

 protected:
  void AppendRule(RemoteObjMeta* entry) override;
  void Relinked() override;
  RemoteObjMeta* last_dir_ = nullptr;
};

class FIFORemoteObjMetaList : public RemoteObjMetaList {
 public:
  using RemoteObjMetaList::RemoteObjMetaList;
  std::unique_ptr<RemoteObjMetaList> Clone(bool expand) const override;
  const char* Name() const override { return "FIFO"; }

 protected:
  SortRule Sorting() const override { return SortRule::kInode; }
  void AppendRule(RemoteObjMeta* entry) override;
  bool SharesChain() const override { return true; }
};

// Kinds 0 lexico, 1 inode, 2 FIFO expanding, 3 FIFO not expanding (sharing slot 2 with 2),
// 4 lexico dirs first; null for any other kind.
std::unique_ptr<RemoteObjMetaList> MakeRemoteObjMetaList(std::shared_ptr<ThreadPoolWrapper> pool,
                                                         std::shared_ptr<UriMap> uri_map, int kind,
                                                         uint64_t chunk_size);

// The five orders, the pending lists InsertToBatch builds, and the detected order.
class FileOrder {
 public:
  FileOrder(std::shared_ptr<ThreadPoolWrapper> pool, std::shared_ptr<UriMap> uri_map,
            uint64_t chunk_size);

  // 1 when the history (exactly five paths, oldest first) follows one order, which becomes
  // the current index; else -1.
  int DetectOrder(const std::deque<std::string>& history);
  void ResetAll();

  RemoteObjMetaList* List(int index) const;
  std::unique_ptr<RemoteObjMetaList>& Pending(int index) { return pending_[index]; }
  int Index() const { return index_; }
  void SetIndex(int index) { index_ = index; }

 private:
  std::array<std::unique_ptr<RemoteObjMetaList>, kOrderSlots> lists_;
  std::array<std::unique_ptr<RemoteObjMetaList>, kOrderSlots> pending_;
  std::shared_ptr<UriMap> uri_map_;
  int index_ = -1;
};

}  // namespace tovi
