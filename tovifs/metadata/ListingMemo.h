// The in-memory copies of complete directory listings read from the record store, so that a
// directory listed again is answered without reading each of its entries' records.
//
// A copy is tied to the store's snapshot number it was read at (SpReadSession::SnapshotId):
// every committed write of the store, by this process or another one sharing the store (a
// create, remove, rename, attribute or flag change, an expiry set by a notification or by the
// cache itself, a stored listing, a collection pass), raises that number, and a copy of another
// number is never answered. A copy also ends at the earliest expiry of the records it was read
// from (and at most one expiry unit after it was read, the least a reader's in-place extension
// gives a record), so a listing the store would refuse as stale is refused here too.
//
// A copy holds its entries packed (a fixed row per entry and their texts in one buffer, the
// directory's part of their names once, of each base name only what it does not share with the
// one before, size and time as numbers of a few bytes, an MD5 ETag as its 16 bytes and an Azure
// one as 9: about 30 bytes for an entry of a sorted listing, instead of about 240 for the records
// themselves) when every entry is of a form the record store's listings give: a plain record or a symbolic
// link without an attribute block. Each answer is made of new records, equal to those kept. A
// listing with entries of other forms is kept as it was given.
//
// Thread safety: every member may be called from any thread (one mutex, never held across a
// record-store session).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/SharePersist/CommonCacheMetadataMap.h"
#include "tovifs/foundation/LiveInstances.h"

namespace tovi {

class ListingMemo {
 public:
  // At most `max_entries` entries over all copies and `max_directories` copies; the least
  // recently used go first.
  ListingMemo(size_t max_entries, size_t max_directories)
      : maxEntries_(max_entries), maxDirectories_(max_directories) {}
  // 200,000 entries in at most TOVI_LISTING_COPIES directories (default 512; 0 keeps no
  // copies, for measuring what they are worth).
  ListingMemo();

  // The entries of `directory` read at `snapshot` into `out` (replacing what it held), when a
  // copy of that snapshot is there and `now_ms` is before its end; false otherwise (a copy of
  // another snapshot or past its end is dropped) and `out` is left alone.
  bool Find(const std::string& directory, uint64_t snapshot, uint64_t now_ms, TransportList* out);
  // Keeps the entries of `directory` read at `snapshot`, valid until `valid_until_ms`.
  void Keep(const std::string& directory, uint64_t snapshot, uint64_t valid_until_ms,
            TransportList entries);
  void Forget(const std::string& directory);
  void Clear();
  // Drops every copy that no Find or Keep touched for `idle_ms` (its directory's work has
  // ended; any commit to the store ends a copy anyway).
  void DropUnused(uint64_t idle_ms);
  // DropUnused of every ListingMemo of the process (the periodic trim calls it).
  static void DropUnusedEverywhere(uint64_t idle_ms);

  size_t Directories();
  // Listings answered from a copy, since the start.
  uint64_t Hits() const { return hits_.load(); }

 private:
  struct Packed;
  struct Copy {
    uint64_t snapshot = 0;
    uint64_t validUntilMs = 0;
    size_t count = 0;
    std::shared_ptr<const Packed> packed;          // the entries packed, or
    std::shared_ptr<const TransportList> entries;  // as they were given
    uint64_t lastUseMs = 0;                        // steady clock
    std::list<std::string>::iterator use;
  };
  // Null when an entry is of a form that is not packed.
  static std::shared_ptr<const Packed> Pack(const std::string& directory,
                                            const TransportList& entries);
  static void Unpack(const Packed& packed, TransportList* out);
  void DropLocked(std::unordered_map<std::string, Copy>::iterator it);

  const size_t maxEntries_;
  const size_t maxDirectories_;
  std::mutex mutex_;
  std::unordered_map<std::string, Copy> copies_;
  std::list<std::string> uses_;  // most recently used first
  size_t entries_ = 0;
  std::atomic<uint64_t> hits_{0};
  LiveInstance<ListingMemo> live_{this};  // last: entered once every member is built
};

}  // namespace tovi
