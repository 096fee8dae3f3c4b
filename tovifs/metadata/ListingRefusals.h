// Listings refused for what the service answered, and the watch a running listing reports to.
//
// A listing is refused for its content: more pages or entries than the bounds allow, a
// continuation token given twice, or no page for the listing's wait. Such an answer does not
// change from one try to the next, so the same listing asked again soon (the look-up, the open
// and the read of one `ls`, a background refresh, a read-ahead) is refused at once with the
// first reason instead of taking its thousands of pages again. A refusal is kept
// ListingRefusals::kKept and then forgotten; the next ask then lists anew.
//
// A listing run by the metadata cache installs a ListingWatch for its thread
// (ScopedListingWatch); the back ends' listings take it once with CurrentListingWatch() (and
// hand it to their helper threads), count each page they take in, and report a refusal with
// its reason. The cache's waiter reads the page count to tell a slow listing (pages arriving,
// it goes on) from one without progress (cut).
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tovi {

// The bounds of one listing (every back end): pages and entries. Process-wide; tests lower
// them.
struct ListingBounds {
  static constexpr uint64_t kDefaultPages = 20000;
  static constexpr uint64_t kDefaultEntries = 2000000;
  static uint64_t Pages();
  static uint64_t Entries();
  // Replaces both (0 restores the defaults); for tests.
  static void SetForTesting(uint64_t pages, uint64_t entries);
};

// Lowers the bounds for one test body and restores the defaults however it ends; forgets the
// refusals kept before and after.
class ScopedListingBounds {
 public:
  ScopedListingBounds(uint64_t pages, uint64_t entries);
  ~ScopedListingBounds();
  ScopedListingBounds(const ScopedListingBounds&) = delete;
  ScopedListingBounds& operator=(const ScopedListingBounds&) = delete;
};

class ListingRefusals {
 public:
  static constexpr std::chrono::seconds kKept{30};
  static constexpr size_t kMaxKept = 1024;

  struct Refusal {
    int error = 0;  // 0 when the listing is not refused
    std::string reason;
    explicit operator bool() const { return error != 0; }
  };

  static ListingRefusals& Instance();
  // The refusal of listing `key` less than kKept ago (error 0 when none).
  Refusal Find(const std::string& key);
  void Remember(const std::string& key, int error, const std::string& reason);
  // Forgets every refusal (tests).
  void Clear();

 private:
  struct Kept {
    std::chrono::steady_clock::time_point at;
    int error = 0;
    std::string reason;
  };
  std::mutex mutex_;  // guards kept_
  std::map<std::string, Kept> kept_;
};

// The key under which the cache keeps the refusal of its listing of the record path `path`.
inline std::string ListingRefusalKey(const std::string& path) { return "P|" + path; }

// What one running listing reports: its pages and the refusal of its content.
class ListingWatch {
 public:
  void NotePage() { pages_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t Pages() const { return pages_.load(std::memory_order_relaxed); }
  // The first refusal stands.
  void NoteRefusal(int error, const std::string& reason);
  ListingRefusals::Refusal Refused() const;

 private:
  std::atomic<uint64_t> pages_{0};
  mutable std::mutex mutex_;  // guards refusal_
  ListingRefusals::Refusal refusal_;
};
using ListingWatchPtr = std::shared_ptr<ListingWatch>;

namespace internal {
inline thread_local ListingWatchPtr g_listing_watch;
}  // namespace internal

// The watch of the listing this thread runs; null when none was installed.
inline ListingWatchPtr CurrentListingWatch() { return internal::g_listing_watch; }

// Counts one page on `watch` (none: nothing).
inline void NoteListingPage(const ListingWatchPtr& watch) {
  if (watch != nullptr) watch->NotePage();
}
inline void NoteListingRefusal(const ListingWatchPtr& watch, int error,
                               const std::string& reason) {
  if (watch != nullptr) watch->NoteRefusal(error, reason);
}

// Installs `watch` for this thread for the scope's lifetime.
class ScopedListingWatch {
 public:
  explicit ScopedListingWatch(ListingWatchPtr watch)
      : previous_(std::move(internal::g_listing_watch)) {
    internal::g_listing_watch = std::move(watch);
  }
  ~ScopedListingWatch() { internal::g_listing_watch = std::move(previous_); }
  ScopedListingWatch(const ScopedListingWatch&) = delete;
  ScopedListingWatch& operator=(const ScopedListingWatch&) = delete;

 private:
  ListingWatchPtr previous_;
};

}  // namespace tovi
