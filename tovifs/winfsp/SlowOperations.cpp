// The slow-operation tracker.
#include "tovifs/winfsp/SlowOperations.h"

namespace tovi::frontend {

// Counts running operations per path in a map and answers which one to show as busy. ReportSlowOp
// and EndSlowOp must come in pairs, since a path stays until its count runs out. The public
// methods that touch the map take the mutex and return copies, so entries stay valid after the
// lock is gone; ToEntry expects it to be held.
SlowOpEntry SlowOperations::ToEntry(const std::map<std::string, Counts>::const_iterator& it) {
  return SlowOpEntry{it->first, it->second.count, it->second.largest_kind, it->second.largest_size};
}

int64_t SlowOperations::ReportSlowOp(const std::string& path, int kind, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [it, inserted] = paths_.try_emplace(path);
  Counts& c = it->second;
  if (inserted) {
    c = Counts{1, kind, bytes};
  } else {
    ++c.count;
    // Kind and size are separate maxima and may stem from different operations; they do not shrink
    // until the path is removed.
    if (kind > c.largest_kind) {
      c.largest_kind = kind;
    }
    if (bytes > c.largest_size) {
      c.largest_size = bytes;
    }
  }
  // The first path above the limit keeps the place until its last operation ends; exactly 1048576
  // bytes does not qualify.
  if (!tracked_ && c.largest_size > kTrackedSize) {
    tracked_ = path;
  }
  // With 3 paths and this one counted twice, 3 + 2 - 1 = 4.
  return static_cast<int64_t>(paths_.size()) + c.count - 1;
}

int64_t SlowOperations::EndSlowOp(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = paths_.find(path);
  if (it == paths_.end()) {
    return -static_cast<int64_t>(paths_.size());
  }
  if (it->second.count < 2) {
    paths_.erase(it);
    if (tracked_ && *tracked_ == path) {
      tracked_.reset();
    }
    return static_cast<int64_t>(paths_.size());
  }
  --it->second.count;
  return static_cast<int64_t>(paths_.size()) + it->second.count - 1;
}

std::string SlowOperations::DescribeSlowOps(const SlowOpEntry& entry) const {
  std::string text = "uploading " + entry.path;
  if (entry.largest_size > kTrackedSize) {
    text += " " + std::to_string(entry.largest_size / kTrackedSize) + " mb";
  }
  return text;
}

std::optional<SlowOpEntry> SlowOperations::BusyEntry() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (tracked_) {
    auto it = paths_.find(*tracked_);
    if (it != paths_.end()) {
      return ToEntry(it);
    }
  }
  if (paths_.empty()) {
    return std::nullopt;
  }
  // The map is sorted, so this is the lowest path in string order, not the oldest.
  return ToEntry(paths_.begin());
}

std::optional<SlowOpEntry> SlowOperations::Find(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = paths_.find(path);
  if (it == paths_.end()) {
    return std::nullopt;
  }
  return ToEntry(it);
}

SlowOperations& GlobalSlowOperations() {
  // Never deleted, so threads still running at exit can use it.
  static SlowOperations* tracker = new SlowOperations();
  return *tracker;
}

}  // namespace tovi::frontend
