// The prefetch orderings of the read-ahead cache.
#include "tovifs/metadata/PrefetchOrders.h"

#include <fcntl.h>

#include <algorithm>
#include <vector>

#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/ThreadPool.h"

namespace tovi {

RemoteObjMeta::~RemoteObjMeta() {
  CloseFile();
}

void RemoteObjMeta::CloseFile() {
  if (file) {
    file->close();
    file.reset();
  }
  hint = ReadHint{};
}

int RemoteObjMeta::Prefetch(ClientFS* fs, int64_t budget, int flags, uint64_t chunk_size,
                            ReadHint* out) {
  if ((flags & O_ACCMODE) != 0 || file || fs == nullptr) {
    LogPrintf(kLogDev, "Cannot prefetch: %s - already prefetching or invalid flags?", uri.c_str());
    return -1;
  }
  LogPrintf(kLogDev, "Prefetching: %s - access hint: %d", uri.c_str(), hint.accessHint);
  file = fs->open(uri.c_str(), O_RDONLY | flags, 0);
  if (!file) {
    return -1;
  }
  const uint64_t chunk = chunk_size == 0 ? kDefaultDownloadChunkSize : chunk_size;
  const uint64_t limit = std::min<uint64_t>(size, budget > 0 ? static_cast<uint64_t>(budget) : 0);
  const int64_t chunks = std::max<int64_t>(1, static_cast<int64_t>(limit / chunk));
  hint.chunks = chunks;
  hint.bytes = chunks * static_cast<int64_t>(chunk);
  if (out != nullptr) {
    *out = hint;
  }
  return 0;
}

RemoteObjMeta* UriMap::Find(const std::string& path) const {
  auto it = map_.find(path);
  return it == map_.end() ? nullptr : it->second.get();
}

RemoteObjMeta* UriMap::Register(std::unique_ptr<RemoteObjMeta> entry) {
  if (!entry) {
    return nullptr;
  }
  auto [it, inserted] = map_.try_emplace(entry->uri);
  if (!inserted) {
    LogPrintf(kLogDev, "Cannot add %s - already inserted!", entry->uri.c_str());
    return nullptr;
  }
  it->second = std::move(entry);
  return it->second.get();
}

void UriMap::Clear() {
  map_.clear();
}

RemoteObjMetaList::RemoteObjMetaList(std::shared_ptr<UriMap> uri_map,
                                     std::shared_ptr<ThreadPoolWrapper> pool, int slot, bool expand,
                                     uint64_t chunk_size)
    : uri_map_(std::move(uri_map)),
      pool_(std::move(pool)),
      slot_(slot),
      expand_(expand),
      chunk_size_(chunk_size == 0 ? kDefaultDownloadChunkSize : chunk_size) {}

void RemoteObjMetaList::Reset() {
  head_ = nullptr;
  tail_ = nullptr;
}

void RemoteObjMetaList::ResetWindow() {
  cache_start_ = nullptr;
  cache_end_ = nullptr;
  byte_budget_ = kOrderByteBudget;
  chunk_budget_ = kOrderChunkBudget;
}

std::deque<RemoteObjMeta*> RemoteObjMetaList::Entries() const {
  std::deque<RemoteObjMeta*> out;
  for (RemoteObjMeta* e = head_; e != nullptr && out.size() < WalkLimit(); e = Link(e)) {
    out.push_back(e);
  }
  return out;
}

bool RemoteObjMetaList::Unlink(RemoteObjMeta* entry) {
  RemoteObjMeta* previous = nullptr;
  size_t steps = 0;
  for (RemoteObjMeta* e = head_; e != nullptr && steps < WalkLimit(); e = Link(e), ++steps) {
    if (e != entry) {
      previous = e;
      continue;
    }
    RemoteObjMeta* following = Link(entry);
    if (previous != nullptr) {
      Link(previous) = following;
    } else {
      head_ = following;
    }
    if (tail_ == entry) {
      tail_ = previous;
    }
    if (cache_start_ == entry) {
      cache_start_ = following;
    }
    if (cache_end_ == entry) {
      cache_end_ = following;
    }
    Link(entry) = nullptr;
    entry->owner[slot_] = nullptr;
    Relinked();
    return true;
  }
  return false;
}

void RemoteObjMetaList::Append(RemoteObjMeta* entry) {
  if (entry == nullptr) {
    return;
  }
  const RemoteObjMetaList* owner = entry->owner[slot_];
  if (owner != nullptr && owner != this && !SharesChain()) {
    // Already placed in this slot's chain by another list of a sorted kind: placing it a
    // second time would re-thread that chain.
    LogPrintf(kLogDev, "%s: %s already placed in this order", Name(), entry->uri.c_str());
    return;
  }
  if (owner != nullptr) {
    if (entry == tail_) {
      return;  // already last
    }
    if (tail_ != nullptr && Link(tail_) == entry) {
      // The next link of a chain shared with another list: follow it, keep what comes after.
      tail_ = entry;
      entry->owner[slot_] = this;
      return;
    }
    Unlink(entry);
  }
  AppendRule(entry);
  entry->owner[slot_] = this;
}

void RemoteObjMetaList::SpliceAfter(RemoteObjMeta* after, RemoteObjMetaList& other) {
  if (other.head_ == nullptr || other.slot_ != slot_) {
    other.Reset();
    return;
  }
  size_t steps = 0;
  for (RemoteObjMeta* e = other.head_; e != nullptr && steps < WalkLimit(); e = Link(e), ++steps) {
    e->owner[slot_] = this;
  }
  if (after == nullptr) {
    Link(other.tail_) = head_;
    head_ = other.head_;
    if (tail_ == nullptr) {
      tail_ = other.tail_;
    }
  } else {
    Link(other.tail_) = Link(after);
    Link(after) = other.head_;
    if (tail_ == after) {
      tail_ = other.tail_;
    }
  }
  other.Reset();
}

void RemoteObjMetaList::SortListing(std::deque<const NFSEntry*>& entries, SortRule rule) {
  if (rule == SortRule::kInode) {
    std::stable_sort(entries.begin(), entries.end(), [](const NFSEntry* a, const NFSEntry* b) {
      return static_cast<int64_t>(a->fileid) < static_cast<int64_t>(b->fileid);
    });
  } else if (rule == SortRule::kName) {
    auto key = [](const NFSEntry* e) {
      return e->attrib->type == kNfsDirectory ? e->name + "/" : e->name;
    };
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const NFSEntry* a, const NFSEntry* b) { return key(a) < key(b); });
  }
}

int RemoteObjMetaList::ExpandDirectory(const std::string& directory, RemoteObjMetaList* target,
                                       ClientFS* fs) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') {
    path += '/';
  }
  DirListing listing;
  if (fs == nullptr || target == nullptr || fs->readDir(path.c_str(), listing, false) != 0) {
    LogPrintf(kLogDev, "Directory Expansion failed: %s", path.c_str());
    return -1;
  }
  std::deque<const NFSEntry*> entries;
  for (const auto& e : listing) {
    if (e && e->attrib && e->name != "." && e->name != "..") {
      entries.push_back(e.get());
    }
  }
  SortListing(entries, Sorting());
  for (const NFSEntry* e : entries) {
    const std::string full = path + e->name;
    if (uri_map_->Find(full) != nullptr) {
      LogPrintf(kLogDev, "Cannot add %s - already inserted!", full.c_str());
      continue;
    }
    auto entry = std::make_unique<RemoteObjMeta>();
    entry->uri = full;
    entry->inode = e->fileid;
    entry->size = e->attrib->size;
    entry->dir = e->attrib->type == kNfsDirectory;
    target->Append(uri_map_->Register(std::move(entry)));
  }
  return 0;
}

void RemoteObjMetaList::Charge(const ReadHint& hint) {
  if (hint.bytes < 0 || hint.chunks < 0) {
    return;
  }
  byte_budget_ = std::max<int64_t>(0, byte_budget_ - hint.bytes);
  chunk_budget_ = std::max<int64_t>(0, chunk_budget_ - hint.chunks);
}

void RemoteObjMetaList::Refund(const ReadHint& hint) {
  if (hint.bytes > 0 && hint.chunks > 0) {
    byte_budget_ += hint.bytes;
    chunk_budget_ += hint.chunks;
  }
}

int RemoteObjMetaList::Walk(ClientFS* fs, RemoteObjMeta* start, bool limited,
                            std::set<RemoteObjMeta*>* kept) {
  int remaining = kFillAfterHitFiles;
  const int64_t chunk = static_cast<int64_t>(chunk_size_);
  size_t steps = 0;
  RemoteObjMeta* e = start;
  for (; e != nullptr; e = Link(e)) {
    if (byte_budget_ <= chunk || chunk_budget_ <= 0 || (limited && remaining == 0)) {
      break;
    }
    // An order holds each entry once, so a walk longer than the map has met a cycle.
    if (++steps > WalkLimit()) {
      LogPrintf(kLogWarning, "%s order: walk from %s revisits entries - read-ahead stopped", Name(),
                start->uri.c_str());
      cache_end_ = nullptr;
      return -1;
    }
    if (e->dir) {
      if (!e->expanded && expand_) {
        std::unique_ptr<RemoteObjMetaList> children = Clone(true);
        if (ExpandDirectory(e->uri, children.get(), fs) != 0) {
          return -1;
        }
        SpliceAfter(e, *children);
        e->expanded = true;
      }
      continue;
    }
    if (e->file) {
      if (kept != nullptr) {
        Charge(e->hint);
        kept->erase(e);
      }
      continue;
    }
    ReadHint hint;
    if (e->Prefetch(fs, byte_budget_, 0, chunk_size_, &hint) != 0) {
      return -1;
    }
    Charge(hint);
    if (cache_start_ == nullptr) {
      cache_start_ = e;
    }
    if (kept != nullptr) {
      kept->erase(e);
    }
    --remaining;
  }
  cache_end_ = e;
  return 0;
}

int RemoteObjMetaList::FillCache(ClientFS* fs, RemoteObjMeta* start) {
  return Walk(fs, start, true, nullptr);
}

void RemoteObjMetaList::PreloadAfter(RemoteObjMeta* from, int count) {
  if (from == nullptr || pool_ == nullptr) {
    return;
  }
  RemoteObjMeta* e = Link(from);
  int streams = 0;
  for (int i = 0; e != nullptr && i < count; e = Link(e), ++i) {
    if (!e->file) {
      continue;
    }
    if (e->size <= kPreloadLimit) {
      e->file->preload(kPreloadLimit, pool_->Pool());
      continue;
    }
    if (streams < kReadAheadStreams && e->size <= chunk_size_) {
      ReadHint hint;
      hint.accessHint = 0;  // a file of a listed order is read from its start
      if (e->file->readAhead(pool_->Pool(), static_cast<int64_t>(chunk_size_), &hint)) {
        LogPrintf(kLogTrace, "Reading ahead %s: %lld bytes in %lld chunks", e->uri.c_str(),
                  static_cast<long long>(hint.bytes), static_cast<long long>(hint.chunks));
        ++streams;
      }
    }
  }
}

int RemoteObjMetaList::FillCacheAfterHit(ClientFS* fs) {
  LogPrintf(kLogTrace, "FillCacheAfterHit");
  return cache_end_ != nullptr ? FillCache(fs, cache_end_) : 0;
}

int RemoteObjMetaList::FillCacheAfterSwitch(ClientFS* fs, RemoteObjMeta* requested,
                                            RemoteObjMetaList* old,
                                            std::set<RemoteObjMeta*>& kept) {
  int result = 0;
  if (requested != nullptr && Link(requested) != nullptr) {
    result = Walk(fs, Link(requested), false, &kept);
  }
  if (old != nullptr) {
    for (RemoteObjMeta* e : kept) {
      e->CloseFile();
    }
    kept.clear();
  }
  return result;
}

int RemoteObjMetaList::PruneCache(RemoteObjMeta* hit, std::unique_ptr<ClientFile>* file) {
  if (cache_start_ == nullptr || hit == nullptr) {
    return -1;
  }
  if (hit != cache_start_) {
    size_t k = 0;
    bool found = false;
    for (RemoteObjMeta* e = cache_start_; e != nullptr && k < WalkLimit(); e = Link(e), ++k) {
      if (e == hit) {
        found = true;
        break;
      }
    }
    if (found && k > 6) {
      RemoteObjMeta* e = cache_start_;
      for (size_t i = 0; i < k - 6 && e != nullptr; ++i, e = Link(e)) {
        if (e->file) {
          const ReadHint hint = e->hint;
          e->CloseFile();
          Refund(hint);
        }
      }
      cache_start_ = e;
    }
  }
  const ReadHint hint = hit->hint;
  if (file != nullptr) {
    *file = std::move(hit->file);
  }
  hit->file.reset();
  hit->hint = ReadHint{};
  Refund(hint);
  LogPrintf(kLogDiag, "PruneCache: cache_start_ is now %s",
            cache_start_ != nullptr ? cache_start_->uri.c_str() : "(none)");
  return 0;
}

void RemoteObjMetaList::CollectWindow(std::set<RemoteObjMeta*>& out) const {
  if (cache_start_ == nullptr || cache_start_ == cache_end_) {
    return;
  }
  size_t steps = 0;
  for (RemoteObjMeta* e = cache_start_; e != nullptr && e != cache_end_ && steps < WalkLimit();
       e = Link(e), ++steps) {
    out.insert(e);
  }
}

void InodeRemoteObjMetaList::AppendRule(RemoteObjMeta* entry) {
  if (tail_ != nullptr && tail_->inode >= entry->inode) {
    return;  // out of inode order: left out of this order
  }
  if (tail_ != nullptr) {
    Link(tail_) = entry;
    Link(entry) = nullptr;
  } else {
    Link(entry) = head_;
    head_ = entry;
  }
  tail_ = entry;
}

void LexRemoteObjMetaList::Reset() {
  RemoteObjMetaList::Reset();
  last_file_ = nullptr;
}

void LexRemoteObjMetaList::AppendRule(RemoteObjMeta* entry) {
  if (entry->dir) {
    Link(entry) = nullptr;
    if (tail_ != nullptr) {
      Link(tail_) = entry;
    } else if (last_file_ != nullptr) {
      Link(last_file_) = entry;
    } else {
      head_ = entry;
    }
    tail_ = entry;
    return;
  }
  if (last_file_ != nullptr) {
    Link(entry) = Link(last_file_);
    Link(last_file_) = entry;
  } else {
    Link(entry) = head_;
    head_ = entry;
  }
  last_file_ = entry;
  if (tail_ == nullptr || !tail_->dir) {
    tail_ = entry;
  }
}

void LexRemoteObjMetaList::Relinked() {
  last_file_ = nullptr;
  for (RemoteObjMeta* e : Entries()) {
    if (!e->dir) {
      last_file_ = e;
    }
  }
}

void LexDirFirstRemoteObjMetaList::Reset() {
  LexRemoteObjMetaList::Reset();
  last_dir_ = nullptr;
}

void LexDirFirstRemoteObjMetaList::AppendRule(RemoteObjMeta* entry) {
  if (entry->dir) {
    if (last_dir_ != nullptr) {
      RemoteObjMeta* following = Link(last_dir_);
      Link(entry) = following != nullptr && !following->dir ? following : nullptr;
      Link(last_dir_) = entry;
    } else {
      Link(entry) = head_;
      head_ = entry;
    }
    last_dir_ = entry;
    if (tail_ == nullptr || tail_->dir) {
      tail_ = entry;
    }
    return;
  }
  Link(entry) = nullptr;
  if (tail_ != nullptr) {
    Link(tail_) = entry;
  }
  tail_ = entry;
  if (head_ == nullptr) {
    head_ = entry;
  }
}

void LexDirFirstRemoteObjMetaList::Relinked() {
  LexRemoteObjMetaList::Relinked();
  last_dir_ = nullptr;
  for (RemoteObjMeta* e : Entries()) {
    if (e->dir) {
      last_dir_ = e;
    }
  }
}

void FIFORemoteObjMetaList::AppendRule(RemoteObjMeta* entry) {
  Link(entry) = nullptr;
  if (head_ != nullptr) {
    Link(tail_) = entry;
  } else {
    head_ = entry;
  }
  tail_ = entry;
}

std::unique_ptr<RemoteObjMetaList> InodeRemoteObjMetaList::Clone(bool expand) const {
  return std::make_unique<InodeRemoteObjMetaList>(uri_map_, pool_, slot_, expand, chunk_size_);
}
std::unique_ptr<RemoteObjMetaList> LexRemoteObjMetaList::Clone(bool expand) const {
  return std::make_unique<LexRemoteObjMetaList>(uri_map_, pool_, slot_, expand, chunk_size_);
}
std::unique_ptr<RemoteObjMetaList> LexDirFirstRemoteObjMetaList::Clone(bool expand) const {
  return std::make_unique<LexDirFirstRemoteObjMetaList>(uri_map_, pool_, slot_, expand,
                                                        chunk_size_);
}
std::unique_ptr<RemoteObjMetaList> FIFORemoteObjMetaList::Clone(bool expand) const {
  return std::make_unique<FIFORemoteObjMetaList>(uri_map_, pool_, slot_, expand, chunk_size_);
}

std::unique_ptr<RemoteObjMetaList> MakeRemoteObjMetaList(std::shared_ptr<ThreadPoolWrapper> pool,
                                                         std::shared_ptr<UriMap> uri_map, int kind,
                                                         uint64_t chunk_size) {
  switch (kind) {
    case 0:
      return std::make_unique<LexRemoteObjMetaList>(uri_map, pool, 0, true, chunk_size);
    case 1:
      return std::make_unique<InodeRemoteObjMetaList>(uri_map, pool, 1, true, chunk_size);
    case 2:
      return std::make_unique<FIFORemoteObjMetaList>(uri_map, pool, 2, true, chunk_size);
    case 3:
      return std::make_unique<FIFORemoteObjMetaList>(uri_map, pool, 2, false, chunk_size);
    case 4:
      return std::make_unique<LexDirFirstRemoteObjMetaList>(uri_map, pool, 4, true, chunk_size);
    default:
      return nullptr;
  }
}

FileOrder::FileOrder(std::shared_ptr<ThreadPoolWrapper> pool, std::shared_ptr<UriMap> uri_map,
                     uint64_t chunk_size)
    : uri_map_(uri_map) {
  for (int kind = 0; kind < kOrderSlots; ++kind) {
    lists_[kind] = MakeRemoteObjMetaList(pool, uri_map, kind, chunk_size);
  }
}

RemoteObjMetaList* FileOrder::List(int index) const {
  return index >= 0 && index < kOrderSlots ? lists_[index].get() : nullptr;
}

int FileOrder::DetectOrder(const std::deque<std::string>& history) {
  if (history.size() != 5) {
    return -1;
  }
  std::vector<int> candidates = {0, 1, 2, 3, 4};
  const size_t limit = uri_map_->Size() + 2;
  for (size_t i = 0; i + 1 < history.size(); ++i) {
    RemoteObjMeta* earlier = uri_map_->Find(history[i]);
    if (earlier == nullptr) {
      return -1;
    }
    std::vector<int> kept;
    for (int candidate : candidates) {
      const int slot = lists_[candidate]->Slot();
      RemoteObjMeta* e = earlier->next[slot];
      for (size_t steps = 0; e != nullptr && e->dir && steps < limit; ++steps) {
        e = e->next[slot];
      }
      if (e != nullptr && !e->dir && e->uri == history[i + 1]) {
        kept.push_back(candidate);
      }
    }
    candidates.swap(kept);
    if (candidates.empty()) {
      return -1;
    }
  }
  index_ = index_ == 2 && candidates.size() > 1 ? 3 : candidates.front();
  return 1;
}

void FileOrder::ResetAll() {
  for (auto& list : lists_) {
    list->Reset();
    list->ResetWindow();
  }
  for (auto& pending : pending_) {
    pending.reset();
  }
  uri_map_->Clear();
  index_ = -1;
}

}  // namespace tovi
