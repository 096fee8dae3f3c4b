#include "tovifs/metadata/ListingRefusals.h"

namespace tovi {
namespace {

std::atomic<uint64_t> g_pages{0};    // 0: the default
std::atomic<uint64_t> g_entries{0};  // 0: the default

}  // namespace

uint64_t ListingBounds::Pages() {
  const uint64_t set = g_pages.load();
  return set != 0 ? set : kDefaultPages;
}

uint64_t ListingBounds::Entries() {
  const uint64_t set = g_entries.load();
  return set != 0 ? set : kDefaultEntries;
}

void ListingBounds::SetForTesting(uint64_t pages, uint64_t entries) {
  g_pages.store(pages);
  g_entries.store(entries);
}

ScopedListingBounds::ScopedListingBounds(uint64_t pages, uint64_t entries) {
  ListingBounds::SetForTesting(pages, entries);
  ListingRefusals::Instance().Clear();
}

ScopedListingBounds::~ScopedListingBounds() {
  ListingBounds::SetForTesting(0, 0);
  ListingRefusals::Instance().Clear();
}

ListingRefusals& ListingRefusals::Instance() {
  static ListingRefusals* refusals = new ListingRefusals();  // never destroyed: used at exit
  return *refusals;
}

ListingRefusals::Refusal ListingRefusals::Find(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = kept_.find(key);
  if (it == kept_.end()) {
    return {};
  }
  if (std::chrono::steady_clock::now() - it->second.at >= kKept) {
    kept_.erase(it);
    return {};
  }
  return {it->second.error, it->second.reason};
}

void ListingRefusals::Remember(const std::string& key, int error, const std::string& reason) {
  if (error == 0) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  for (auto it = kept_.begin(); it != kept_.end();) {
    it = now - it->second.at >= kKept ? kept_.erase(it) : std::next(it);
  }
  if (kept_.size() < kMaxKept || kept_.count(key) != 0) {
    kept_[key] = {now, error, reason};
  }
}

void ListingRefusals::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_.clear();
}

void ListingWatch::NoteRefusal(int error, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (refusal_.error == 0) {
    refusal_ = {error, reason};
  }
}

ListingRefusals::Refusal ListingWatch::Refused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refusal_;
}

}  // namespace tovi
