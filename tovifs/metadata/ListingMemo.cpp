#include "tovifs/metadata/ListingMemo.h"

#include <cstdlib>

namespace tovi {

namespace {

size_t CopiesSetting() {
  const char* text = std::getenv("TOVI_LISTING_COPIES");
  if (text == nullptr || *text == '\0') {
    return 512;
  }
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  return end != nullptr && *end == '\0' ? static_cast<size_t>(value) : 512;
}

}  // namespace

ListingMemo::ListingMemo() : ListingMemo(200000, CopiesSetting()) {}

std::shared_ptr<const TransportList> ListingMemo::Find(const std::string& directory,
                                                       uint64_t snapshot, uint64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = copies_.find(directory);
  if (it == copies_.end()) {
    return nullptr;
  }
  if (it->second.snapshot != snapshot || now_ms >= it->second.validUntilMs) {
    DropLocked(it);
    return nullptr;
  }
  uses_.splice(uses_.begin(), uses_, it->second.use);
  ++hits_;
  return it->second.entries;
}

void ListingMemo::Keep(const std::string& directory, uint64_t snapshot, uint64_t valid_until_ms,
                       TransportList entries) {
  if (entries.size() > maxEntries_ || maxDirectories_ == 0) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = copies_.find(directory); it != copies_.end()) {
    if (it->second.snapshot > snapshot) {
      return;  // a reader of a later snapshot kept its copy first
    }
    DropLocked(it);
  }
  while (!uses_.empty() &&
         (entries_ + entries.size() > maxEntries_ || copies_.size() >= maxDirectories_)) {
    DropLocked(copies_.find(uses_.back()));
  }
  uses_.push_front(directory);
  Copy copy;
  copy.snapshot = snapshot;
  copy.validUntilMs = valid_until_ms;
  entries_ += entries.size();
  copy.entries = std::make_shared<const TransportList>(std::move(entries));
  copy.use = uses_.begin();
  copies_.emplace(directory, std::move(copy));
}

void ListingMemo::Forget(const std::string& directory) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = copies_.find(directory); it != copies_.end()) {
    DropLocked(it);
  }
}

void ListingMemo::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  copies_.clear();
  uses_.clear();
  entries_ = 0;
}

size_t ListingMemo::Directories() {
  std::lock_guard<std::mutex> lock(mutex_);
  return copies_.size();
}

void ListingMemo::DropLocked(std::unordered_map<std::string, Copy>::iterator it) {
  entries_ -= it->second.entries->size();
  uses_.erase(it->second.use);
  copies_.erase(it);
}

}  // namespace tovi
