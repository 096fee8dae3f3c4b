/*
 * Keeps copies of stat records grouped by directory, so that stats after a listing can be answered
 * without reading the records again. Keep fills a directory's group for one snapshot and expiry
 * time; Find and FindAll answer from it while both still hold. The map of directories, the use
 * list (most recent first) and the entry total change together under one mutex, and DropLocked
 * keeps them in step. A directory that grows too large stays as an empty overflow mark, which
 * stops its copies from being built up again.
 */
#include "tovifs/cloud/ListedStatCopies.h"

#include <algorithm>
#include <iterator>

namespace tovi {

bool ListedStatCopies::Split(const std::string& path, std::string_view* directory,
                             std::string_view* name) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash + 1 >= path.size()) {
    return false;
  }
  *directory = std::string_view(path).substr(0, slash + 1);
  *name = std::string_view(path).substr(slash + 1);
  return true;
}

ListedStatCopies::Directory* ListedStatCopies::UsableLocked(std::string_view directory,
                                                            uint64_t snapshot, uint64_t now_ms) {
  auto it = directories_.find(directory);
  if (it == directories_.end()) {
    return nullptr;
  }
  if (it->second.snapshot > snapshot) {
    return nullptr;  // kept by a reader of a later snapshot: not this reader's answers
  }
  // The mark is left in place, because dropping it would let Keep start collecting this directory
  // again.
  if (it->second.overflow) {
    return nullptr;
  }
  // The expiry is exclusive: copies valid until 1000 are already dropped at 1000.
  if (it->second.snapshot != snapshot || now_ms >= it->second.validUntilMs) {
    DropLocked(it);
    return nullptr;
  }
  it->second.lastUseMs = SteadyNowMs();
  return &it->second;
}

// Looks a name up by linear probing. An index slot holds the position in `stats` plus one, so that
// 0 can mean empty. The mask works because the table size is a power of two: it starts at 16 and
// doubles.
size_t ListedStatCopies::PositionOf(const Directory& kept, std::string_view name) {
  if (kept.index.empty()) {
    return kNotKept;
  }
  const size_t mask = kept.index.size() - 1;
  // The table is at most half full: the probe ends at an empty slot.
  for (size_t slot = std::hash<std::string_view>{}(name) & mask;; slot = (slot + 1) & mask) {
    const uint32_t entry = kept.index[slot];
    if (entry == 0) {
      return kNotKept;
    }
    if (kept.stats[entry - 1].name == name) {
      return entry - 1;
    }
  }
}

// Enters the newest element of `stats`, so it must run once right after each push_back. Names are
// never removed singly, so probing needs no markers for deleted slots.
void ListedStatCopies::IndexLast(Directory* kept) {
  const auto enter = [kept](size_t position) {
    const size_t mask = kept->index.size() - 1;
    size_t slot = std::hash<std::string_view>{}(kept->stats[position].name) & mask;
    while (kept->index[slot] != 0) {
      slot = (slot + 1) & mask;
    }
    kept->index[slot] = static_cast<uint32_t>(position + 1);
  };
  // Sixteen slots serve eight names; the ninth (18 > 16) brings 32 slots, and the first eight are
  // entered again because their slots depend on the mask.
  if (kept->stats.size() * 2 > kept->index.size()) {
    std::vector<uint32_t>(std::max<size_t>(16, kept->index.size() * 2)).swap(kept->index);
    for (size_t position = 0; position + 1 < kept->stats.size(); ++position) {
      enter(position);
    }
  }
  enter(kept->stats.size() - 1);
}

// Tries the element at the cursor first, so names asked for in the order they were kept need one
// comparison and no hash. A hit moves the cursor past it; a miss leaves it alone.
const PosixStat* ListedStatCopies::FindInLocked(const Directory& kept, std::string_view name,
                                                size_t* cursor) {
  if (*cursor < kept.stats.size() && kept.stats[*cursor].name == name) {
    return &kept.stats[(*cursor)++].st;
  }
  const size_t position = PositionOf(kept, name);
  if (position == kNotKept) {
    return nullptr;
  }
  *cursor = position + 1;
  return &kept.stats[position].st;
}

bool ListedStatCopies::Find(const std::string& path, uint64_t snapshot, uint64_t now_ms,
                            PosixStat* st) {
  std::string_view directory;
  std::string_view name;
  if (!Split(path, &directory, &name)) {
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Directory* kept = UsableLocked(directory, snapshot, now_ms);
  if (kept == nullptr) {
    return false;
  }
  // A cursor at the end skips the guess and goes straight to the index.
  size_t cursor = kept->stats.size();
  const PosixStat* found = FindInLocked(*kept, name, &cursor);
  if (found == nullptr) {
    return false;
  }
  // Splicing moves the list node without invalidating the iterator stored in `use`.
  uses_.splice(uses_.begin(), uses_, kept->use);
  *st = *found;
  ++hits_;
  return true;
}

// Answers many paths under one lock. The directory is looked up again when it differs from the
// previous path's, so paths grouped by directory cost least. A stat in `sts` has meaning only
// where `found` is 1.
void ListedStatCopies::FindAll(const std::vector<std::string>& paths, uint64_t snapshot,
                               uint64_t now_ms, std::vector<PosixStat>* sts,
                               std::vector<uint8_t>* found) {
  sts->resize(paths.size());
  found->assign(paths.size(), 0);
  std::lock_guard<std::mutex> lock(mutex_);
  std::string_view current;
  bool have_current = false;
  Directory* kept = nullptr;
  size_t cursor = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string_view directory;
    std::string_view name;
    if (!Split(paths[i], &directory, &name)) {
      continue;
    }
    if (!have_current || directory != current) {
      current = directory;
      have_current = true;
      kept = UsableLocked(directory, snapshot, now_ms);
      cursor = 0;
      if (kept != nullptr) {
        uses_.splice(uses_.begin(), uses_, kept->use);
      }
    }
    if (kept == nullptr) {
      continue;
    }
    const PosixStat* st = FindInLocked(*kept, name, &cursor);
    if (st == nullptr) {
      continue;
    }
    (*sts)[i] = *st;
    (*found)[i] = 1;
    ++hits_;
  }
}

void ListedStatCopies::Keep(const std::string& path, uint64_t snapshot, uint64_t valid_until_ms,
                            const PosixStat& st) {
  std::string_view directory;
  std::string_view name;
  if (maxEntries_ == 0 || maxDirectories_ == 0 || !Split(path, &directory, &name)) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = directories_.find(directory);
  size_t carried = 0;
  if (it != directories_.end()) {
    if (it->second.snapshot > snapshot) {
      return;  // answers of a later snapshot are kept
    }
    if (it->second.snapshot < snapshot && it->second.overflow) {
      // Still too large, most likely: its answers are not built up again only to be dropped.
      it->second.snapshot = snapshot;
      it->second.validUntilMs = valid_until_ms;
    } else if (it->second.snapshot < snapshot) {
      // A name the older answers do not hold goes on with the listing they were kept from (a
      // listing again starts with names kept before): a directory read while the snapshot
      // moves, again and again, would otherwise keep its last answers however large it is.
      if (PositionOf(it->second, name) == kNotKept) {
        // With room for 100 entries, 60 copies from the older snapshot are carried over, so the
        // 41st new name overflows the directory.
        carried = it->second.carried + it->second.stats.size();
      }
      DropLocked(it);
      // The erased iterator is replaced by end() so that a fresh group is made below.
      it = directories_.end();
    }
  }
  if (it == directories_.end()) {
    // The store's snapshot number only grows: answers of an older one are never given again.
    for (auto at = directories_.begin(); at != directories_.end();) {
      // Taken first, since DropLocked invalidates `at`.
      auto next = std::next(at);
      if (at->second.snapshot < snapshot && !at->second.overflow) {
        DropLocked(at);
      }
      at = next;
    }
    // Each directory has one node in the use list, so its back names the least recently used one
    // still in the map.
    while (!uses_.empty() && directories_.size() >= maxDirectories_) {
      DropLocked(directories_.find(uses_.back()));
    }
    uses_.emplace_front(directory);
    Directory fresh;
    fresh.snapshot = snapshot;
    fresh.validUntilMs = valid_until_ms;
    fresh.carried = carried;
    fresh.use = uses_.begin();
    it = directories_.emplace(std::string(directory), std::move(fresh)).first;
  } else {
    uses_.splice(uses_.begin(), uses_, it->second.use);
  }
  Directory& kept = it->second;
  kept.lastUseMs = SteadyNowMs();
  if (kept.overflow) {
    return;
  }
  // The copies of a directory hold until the first of their records could change.
  kept.validUntilMs = std::min(kept.validUntilMs, valid_until_ms);
  const size_t known = PositionOf(kept, name);
  if (known != kNotKept) {
    // Replacing a known name's stat changes neither the index nor the entry total.
    kept.stats[known].st = st;
    return;
  }
  // Checked before the new name is added. Carried names count towards this limit but not in
  // `entries_`, since their copies are gone.
  if (kept.carried + kept.stats.size() >= maxEntries_) {
    // A directory larger than all copies together is read from its records each time.
    entries_ -= kept.stats.size();
    kept.stats = {};
    kept.index = {};
    kept.overflow = true;
    return;
  }
  kept.stats.push_back(Kept{std::string(name), st});
  IndexLast(&kept);
  ++entries_;
  // Other directories make room, least recently used first.
  while (entries_ > maxEntries_ && uses_.size() > 1 && uses_.back() != it->first) {
    // The directory just written is at the front of the use list, so it does not evict itself.
    DropLocked(directories_.find(uses_.back()));
  }
}

// The hit total is kept, so it goes on counting across clears.
void ListedStatCopies::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  directories_.clear();
  uses_.clear();
  entries_ = 0;
}

void ListedStatCopies::DropUnused(uint64_t idle_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Removal goes through DropLocked so that the use list and the entry total follow the map.
  DropUnusedEntries(directories_, idle_ms, [this](auto it) { DropLocked(it); });
}

void ListedStatCopies::DropUnusedEverywhere(uint64_t idle_ms) {
  LiveInstances<ListedStatCopies>::ForEach(
      [idle_ms](ListedStatCopies& copies) { copies.DropUnused(idle_ms); });
}

uint64_t ListedStatCopies::Hits() {
  std::lock_guard<std::mutex> lock(mutex_);
  return hits_;
}

// The caller holds the mutex, and `it` is invalid afterwards. The list node goes before the map
// entry, because the entry stores the iterator to that node.
void ListedStatCopies::DropLocked(TextMap<Directory>::iterator it) {
  entries_ -= it->second.stats.size();
  uses_.erase(it->second.use);
  directories_.erase(it);
}

}  // namespace tovi
