// The internals cache.
#include "tovifs/alternatefs/InternalsCache.h"

namespace tovi {

// Holds the records in two nested maps, by directory and then by file name. Store sets the mark as
// bit 62 of p; Lookup reports that bit separately and clears it in the copy it hands out. A miss
// leaves *record untouched and sets *marked to false.
bool InternalsCache::Lookup(const std::string& directory, const std::string& name,
                            InternalsRecord* record, bool* marked) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (marked != nullptr) {
    *marked = false;
  }
  auto dir = directories_.find(directory);
  if (dir == directories_.end()) {
    return false;
  }
  auto file = dir->second.files.find(name);
  if (file == dir->second.files.end()) {
    return false;
  }
  InternalsRecord found = file->second;
  if (marked != nullptr) {
    *marked = (found.p & kMarkBit) != 0;
  }
  found.p &= ~kMarkBit;
  if (record != nullptr) {
    *record = found;
  }
  return true;
}

void InternalsCache::Store(const std::string& directory, const std::string& name,
                           InternalsRecord record, bool mark) {
  std::lock_guard<std::mutex> lock(mutex_);
  DirectoryRecord& dir = directories_[directory];
  if (dir.path.empty()) {
    dir.path = directory;
  }
  if (mark) {
    // A p of 4096 is kept as 2^62 + 4096 and read back as 4096.
    record.p |= kMarkBit;
  }
  dir.files[name] = record;
}

void InternalsCache::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  directories_.clear();
}

}  // namespace tovi
