// Disk-cache records and the record flush queue.
#include "tovifs/diskcache/DiskCacheRecords.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/SharePersist/SharePersist.h"
#include "common/SharePersist/SpRecordBase.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

// A region record holds the chunk size at 24 and the state at 32, then the entries, then a trailer
// that starts with the data key. A usage record has no state in its header: its trailer holds the
// last-use time and then the state. With two entries a region record takes 40 + 32 + 20 = 92 bytes
// and a usage record 32 + 32 + 16 = 80.
constexpr size_t kRegionHeader = 40;
constexpr size_t kRegionTrailer = 20;
constexpr size_t kUsageHeader = 32;
constexpr size_t kUsageTrailer = 16;

// These four go through memcpy because an offset need not be aligned: in a URI list a length word
// follows a string of arbitrary size. They check no bounds, so the caller must have made sure that
// the bytes exist. Values are stored in the machine's own byte order.
void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }
void PutU64(std::vector<uint8_t>& b, size_t at, uint64_t v) { memcpy(b.data() + at, &v, 8); }
uint32_t GetU32(const uint8_t* p) { uint32_t v; memcpy(&v, p, 4); return v; }
uint64_t GetU64(const uint8_t* p) { uint64_t v; memcpy(&v, p, 8); return v; }

// A record of `count` 16-byte entries between a header and a trailer: class, size, version 1,
// count and chunk size written.
std::vector<uint8_t> NewRecord(uint32_t class_id, size_t header, size_t count, size_t trailer,
                               uint64_t chunk_size) {
  // The zero fill gives a defined value to the bytes that no field covers, such as 36 to 39 of a
  // region record. The size word written below counts header, entries and trailer, without the
  // padding that Padded adds.
  std::vector<uint8_t> b(header + 16 * count + trailer, 0);
  PutU32(b, 0, class_id);
  PutU32(b, 4, static_cast<uint32_t>(b.size()));
  PutU64(b, 8, 1);
  PutU64(b, 16, count);
  PutU64(b, 24, chunk_size);
  return b;
}

// Writes the (key, value) pairs as 16-byte entries from `at`; returns the offset after them.
size_t PutEntries(std::vector<uint8_t>& b, size_t at, const std::map<uint64_t, uint64_t>& entries) {
  // The map iterates in ascending key order, so the entries of a record are sorted by key.
  for (const auto& [first, second] : entries) {
    PutU64(b, at, first);
    PutU64(b, at + 8, second);
    at += 16;
  }
  return at;
}

// Copies the bytes into 8-byte words, rounding up: 92 bytes become 12 words, the last four bytes
// zero. The word storage gives the buffer the alignment wanted when it is later cast to
// SpRecordBase; the record's own size word stays at 92.
std::vector<uint64_t> Padded(const std::vector<uint8_t>& bytes) {
  std::vector<uint64_t> out((bytes.size() + 7) / 8, 0);
  memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// The class, state and size words, checked against what the bytes can hold.
bool CheckHeader(const uint8_t* p, size_t available, uint32_t class_id, size_t fixed,
                 uint64_t* count) {
  // This comes before any read: both callers pass a fixed part of at least 48 bytes, which covers
  // the words at 0, 4 and 16 read below.
  if (p == nullptr || available < fixed) {
    return false;
  }
  const uint32_t word = GetU32(p);
  // Only the class bits must match, since the same word also carries the state in bits 24 to 27. A
  // record in the dead state is treated as unreadable even though its bytes may still be intact.
  if ((word & kSpClassMask) != class_id || ((word >> 24) & 0xF) == kSpStateDead) {
    return false;
  }
  const uint64_t size = GetU32(p + 4);
  *count = GetU64(p + 16);
  if (size > available || *count > (size - fixed) / 16 || fixed + 16 * *count > size) {
    return false;
  }
  return true;
}

// A URI list has its count at 16, a second copy of the record size at 20 and, from 24 on, each URI
// as a 4-byte length followed by its bytes without a terminator.
constexpr size_t kUriListHeader = 24;
constexpr uint64_t kUriListStep = 16384;

// Every class other than the monitored one gets the pinning key text, so callers must pass one of
// the two list classes.
const char* UriListKeyText(uint32_t class_id) {
  return class_id == kDcMonitoredClass ? kDcMonitoredKeyText : kDcPinningKeyText;
}

// Count and URIs from offset 24 on; `b` has room for them (the size was computed for them).
void PutUris(uint8_t* b, const std::vector<std::string>& uris) {
  // Only the count and the URIs are written, so the same code serves a new record and one changed
  // in place. After a removal, old bytes may remain behind the last URI; the count keeps the
  // parser from reaching them.
  const uint32_t n = static_cast<uint32_t>(uris.size());
  memcpy(b + 16, &n, 4);
  size_t at = kUriListHeader;
  for (const std::string& uri : uris) {
    const uint32_t length = static_cast<uint32_t>(uri.size());
    memcpy(b + at, &length, 4);
    memcpy(b + at + 4, uri.data(), uri.size());
    at += 4 + uri.size();
  }
}

enum class UriChange { kAdd, kRemove };

// Reads the stored list, changes it in memory and writes it back within one session. It returns
// true without writing when the list already is as asked: the URI is present on an add, or absent
// on a remove. False means that the store or session was unusable or the write failed.
bool ChangeUriList(SharePersist* store, uint32_t class_id, const std::string& uri,
                   UriChange change) {
  if (store == nullptr || !store->Good()) {
    return false;
  }
  const char* key_text = UriListKeyText(class_id);
  const std::string reason =
      std::string(key_text) + (change == UriChange::kAdd ? "::AddUri" : "::RemoveUri");
  SpReadWriteSession session = store->StartReadWriteSession(store->NextTransID(), reason.c_str());
  if (!session) {
    return false;
  }
  const SpKey128 key = UriListKey(class_id);
  SpRecordBase* record = session.GetForUpdate(key);
  std::optional<std::vector<std::string>> stored;
  if (record != nullptr) {
    stored = ParseUriListRecord(record, session.StoredLength(key), class_id);
  }
  // A missing record and an unreadable one both start as an empty list here; an add then writes a
  // list with just the new URI.
  std::vector<std::string> uris = stored ? *stored : std::vector<std::string>();
  const auto it = std::find(uris.begin(), uris.end(), uri);
  if (change == UriChange::kAdd) {
    if (it != uris.end()) {
      LogPrintf(kLogDebug, "[Monitor] uri %s already in record list - %s", uri.c_str(), key_text);
      return true;
    }
    uris.push_back(uri);
  } else {
    if (!stored) {
      return true;
    }
    if (it == uris.end()) {
      LogPrintf(kLogDebug, "[Monitor] Uri %s not found in record list - %s", uri.c_str(),
                key_text);
      return true;
    }
    uris.erase(it);
    if (uris.empty()) {
      // An empty list is not stored: removing the last URI erases the record, and
      // DiskCacheReadUriList returns an empty list for a missing one.
      const bool ok = session.Erase(key) && session.Commit();
      if (ok) {
        LogPrintf(kLogDebug, "[Monitor] Removed last uri %s, erased record %s", uri.c_str(),
                  key_text);
      } else {
        LogPrintf(kLogWarning, "[Monitor] Failed to erase record %s", key_text);
      }
      return ok;
    }
  }
  const uint32_t size = UriListRecordSize(uris);
  bool ok = false;
  // The record is overwritten in place only when the new list rounds to the same size, so the size
  // words at 4 and 20 stay right. The stored length is checked too, because PutUris writes without
  // bounds checks.
  if (stored && record->maxRecordSize == size && session.StoredLength(key) >= size) {
    PutUris(reinterpret_cast<uint8_t*>(record), uris);
    ok = session.Commit();
  } else {
    if (record != nullptr) {
      session.Erase(key);  // a record of another size (or unreadable) is replaced whole
    }
    LogPrintf(kLogDebug, "[Monitor] Creating new record for %s with size %lu\n", key_text,
              static_cast<unsigned long>(size));
    const std::vector<uint64_t> words = BuildUriListRecord(class_id, uris);
    ok = session.Put(key, reinterpret_cast<const SpRecordBase*>(words.data())) &&
         session.Commit();
  }
  if (ok && change == UriChange::kAdd) {
    LogPrintf(kLogDebug, "[Monitor] Added uri %s to record list - %s", uri.c_str(), key_text);
  } else if (ok) {
    LogPrintf(kLogDebug, "[Monitor] Removed uri %s from record list - %s", uri.c_str(), key_text);
  } else {
    LogPrintf(kLogWarning, "[Monitor] Failed to persist uris after %s %s - %s",
              change == UriChange::kAdd ? "adding" : "removing", uri.c_str(), key_text);
  }
  return ok;
}

}  // namespace

// Rounds up to whole 16384-byte steps with at least 12 bytes to spare behind the 24-byte header
// and the URIs. A sum of 16348 gives 16383 / 16384 = 0 steps plus one, so 16384 bytes; a sum of
// 16349 gives 32768. Thanks to the steps most small changes keep the size, which lets
// ChangeUriList rewrite the record in place.
uint32_t UriListRecordSize(const std::vector<std::string>& uris) {
  uint64_t sum = 0;
  for (const std::string& uri : uris) {
    sum += 4 + uri.size();
  }
  return static_cast<uint32_t>((sum + 35) / kUriListStep * kUriListStep + kUriListStep);
}

std::vector<uint64_t> BuildUriListRecord(uint32_t class_id, const std::vector<std::string>& uris) {
  const uint32_t size = UriListRecordSize(uris);
  // The unused tail stays 0xFF. Nothing reads it, as the count says where the list ends.
  std::vector<uint8_t> b(size, 0xFF);
  PutU32(b, 0, class_id);
  PutU32(b, 4, size);
  PutU64(b, 8, 1);
  PutU32(b, 20, size);
  PutUris(b.data(), uris);
  return Padded(b);
}

// Returns copies of the strings, so the result outlives the record. One bad length or size rejects
// the whole list; a partial list is never returned.
std::optional<std::vector<std::string>> ParseUriListRecord(const void* record, size_t available,
                                                           uint32_t class_id) {
  const auto* p = static_cast<const uint8_t*>(record);
  if (p == nullptr || available < kUriListHeader) {
    return std::nullopt;
  }
  const uint32_t word = GetU32(p);
  if ((word & kSpClassMask) != class_id || ((word >> 24) & 0xF) == kSpStateDead) {
    return std::nullopt;
  }
  const uint64_t size = GetU32(p + 4);
  // Both copies of the size must agree, and the size must fit in the bytes at hand, because every
  // later bound is taken from it.
  if (size > available || size < kUriListHeader || GetU32(p + 20) != size) {
    return std::nullopt;
  }
  const uint32_t n = GetU32(p + 16);
  // Each URI needs at least its 4-byte length, so a 16384-byte record can hold at most (16384 -
  // 24) / 4 = 4090. Checking this first keeps a damaged count from causing a huge reserve.
  if (n > (size - kUriListHeader) / 4) {
    return std::nullopt;
  }
  std::vector<std::string> uris;
  uris.reserve(n);
  uint64_t at = kUriListHeader;
  for (uint32_t i = 0; i < n; ++i) {
    // The offset never passes the size, so this subtraction cannot wrap; comparing what is left
    // also avoids an overflow that adding the length to the offset could bring.
    if (size - at < 4) {
      return std::nullopt;
    }
    const uint32_t length = GetU32(p + at);
    at += 4;
    if (size - at < length) {
      return std::nullopt;
    }
    uris.emplace_back(reinterpret_cast<const char*>(p + at), length);
    at += length;
  }
  return uris;
}

// The key depends on the class alone, so a store has a single record for each list.
SpKey128 UriListKey(uint32_t class_id) {
  return SpKey128::FromPath(class_id, UriListKeyText(class_id));
}

std::vector<std::string> DiskCacheReadUriList(SharePersist* store, uint32_t class_id) {
  if (store == nullptr || !store->Good()) {
    return {};
  }
  const SpKey128 key = UriListKey(class_id);
  auto [session, record] = store->GetInReadSession(key);
  if (record == nullptr) {
    return {};
  }
  std::optional<std::vector<std::string>> uris =
      ParseUriListRecord(record, session.StoredLength(key), class_id);
  // An unreadable record reads as an empty list, so a caller cannot tell it from a missing one.
  return uris ? std::move(*uris) : std::vector<std::string>();
}

bool DiskCacheAddUri(SharePersist* store, uint32_t class_id, const std::string& uri) {
  return ChangeUriList(store, class_id, uri, UriChange::kAdd);
}

bool DiskCacheRemoveUri(SharePersist* store, uint32_t class_id, const std::string& uri) {
  return ChangeUriList(store, class_id, uri, UriChange::kRemove);
}

const char* DiskCacheCachedStateName(uint32_t state) {
  switch (state) {
    case kDcNotCached: return "not cached";
    case kDcHot: return "hot";
    case kDcUnpinned: return "unpinned";
    case kDcInProgress: return "in progress";
    case kDcPinned: return "pinned";
    case kDcParentPinned: return "parent pinned";
    case kDcReset: return "reset";
    default: return "invalid";
  }
}

std::vector<uint64_t> BuildRegionRecord(const DiskCacheRegionSnapshot& snapshot) {
  std::vector<uint8_t> b = NewRecord(kDcRegionClass, kRegionHeader, snapshot.regions.size(),
                                     kRegionTrailer, snapshot.chunk_size);
  PutU32(b, 32, snapshot.state);
  const size_t at = PutEntries(b, kRegionHeader, snapshot.regions);
  snapshot.data_key.ToBytes(b.data() + at);
  return Padded(b);
}

std::optional<DiskCacheRegionSnapshot> ParseRegionRecord(const void* record, size_t available) {
  const auto* p = static_cast<const uint8_t*>(record);
  uint64_t n = 0;
  if (!CheckHeader(p, available, kDcRegionClass, kRegionHeader + kRegionTrailer, &n)) {
    return std::nullopt;
  }
  DiskCacheRegionSnapshot out;
  out.chunk_size = GetU64(p + 24);
  out.state = GetU32(p + 32);
  const uint8_t* entry = p + kRegionHeader;
  for (uint64_t i = 0; i < n; ++i, entry += 16) {
    out.regions.emplace(GetU64(entry), GetU64(entry + 8));  // a repeated start keeps the first
  }
  // After the loop the entry pointer stands just behind the last entry, which is where the trailer
  // begins.
  out.data_key = SpKey128::FromBytes(entry);
  return out;
}

std::vector<uint64_t> BuildUsageRecord(const DiskCacheUsageSnapshot& snapshot) {
  std::vector<uint8_t> b = NewRecord(kDcUsageClass, kUsageHeader, snapshot.counts.size(),
                                     kUsageTrailer, snapshot.chunk_size);
  const size_t at = PutEntries(b, kUsageHeader, snapshot.counts);
  PutU64(b, at, snapshot.last_use_ns);
  PutU32(b, at + 8, snapshot.state);
  return Padded(b);
}

std::optional<DiskCacheUsageSnapshot> ParseUsageRecord(const void* record, size_t available) {
  const auto* p = static_cast<const uint8_t*>(record);
  uint64_t m = 0;
  if (!CheckHeader(p, available, kDcUsageClass, kUsageHeader + kUsageTrailer, &m)) {
    return std::nullopt;
  }
  DiskCacheUsageSnapshot out;
  out.chunk_size = GetU64(p + 24);
  const uint8_t* entry = p + kUsageHeader;
  for (uint64_t i = 0; i < m; ++i, entry += 16) {
    out.counts.emplace(GetU64(entry), GetU64(entry + 8));
  }
  out.last_use_ns = GetU64(entry);
  out.state = GetU32(entry + 8);
  return out;
}

// The key leaves out the etag, so all versions of a location share one region key, while
// DiskCacheDataKey gives each version its own.
SpKey128 DiskCacheRegionKey(const std::string& location) {
  return SpKey128::FromPath(kDcRegionClass, location);
}

SpKey128 DiskCacheDataKey(const std::string& location, const std::string& etag) {
  std::string text = location;
  // The NUL keeps the two parts apart: without it, location "ab" with etag "c" and location "a"
  // with etag "bc" would give the same key.
  text.push_back('\0');
  text += etag;
  return SpKey128::FromPath(kDcUsageClass, text);
}

// The second half comes first, each half as 16 zero-padded digits: second 1 and first 0xab give
// fifteen zeros, "1", fourteen zeros and "ab". DiskCacheKeyFromHex relies on this order.
std::string DiskCacheKeyHex(const SpKey128& key) {
  char text[40];
  snprintf(text, sizeof(text), "%016" PRIx64 "%016" PRIx64, key.second, key.first);
  return text;
}

bool DiskCacheKeyFromHex(const std::string& name, SpKey128* key) {
  if (name.size() != 32) {
    return false;
  }
  for (char c : name) {
    // Upper-case digits are refused, so an accepted name is exactly the text DiskCacheKeyHex makes
    // from the key. The key is left untouched on failure.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  key->second = strtoull(name.substr(0, 16).c_str(), nullptr, 16);
  key->first = strtoull(name.substr(16).c_str(), nullptr, 16);
  return true;
}

bool DiskCachePutRecords(SharePersist* store,
                         const std::vector<std::pair<SpKey128, std::vector<uint64_t>>>& records,
                         const char* reason) {
  if (store == nullptr || !store->Good()) {
    return false;
  }
  SpReadWriteSession session = store->StartReadWriteSession(store->NextTransID(), reason);
  if (!session) {
    return false;
  }
  bool ok = true;
  for (const auto& [key, words] : records) {
    // Put stands before ok so that it runs for every record, even after one has failed. The commit
    // below likewise runs regardless, and the result is true only when everything succeeded.
    ok = session.Put(key, reinterpret_cast<const SpRecordBase*>(words.data())) && ok;
  }
  return session.Commit() && ok;
}

bool DiskCacheEraseRecord(SharePersist* store, const SpKey128& key) {
  return DiskCacheEraseRecords(store, {key});
}

bool DiskCacheEraseRecords(SharePersist* store, const std::vector<SpKey128>& keys) {
  if (store == nullptr || !store->Good()) {
    return false;
  }
  SpReadWriteSession session = store->StartReadWriteSession(store->NextTransID(),
                                                            "DiskCache::Erase");
  if (!session) {
    return false;
  }
  for (const SpKey128& key : keys) {
    // The result of each erase is ignored, so only the commit decides what is returned.
    session.Erase(key);
  }
  return session.Commit();
}

std::optional<DiskCacheRegionSnapshot> DiskCacheReadRegion(SharePersist* store,
                                                           const SpKey128& key) {
  if (store == nullptr || !store->Good()) {
    return std::nullopt;
  }
  // The session stays bound while the record is parsed, and the parser copies everything it
  // returns, so nothing points into the store after the return.
  auto [session, record] = store->GetInReadSession(key);
  return record == nullptr ? std::nullopt
                           : ParseRegionRecord(record, session.StoredLength(key));
}

std::optional<DiskCacheUsageSnapshot> DiskCacheReadUsage(SharePersist* store,
                                                         const SpKey128& key) {
  if (store == nullptr || !store->Good()) {
    return std::nullopt;
  }
  auto [session, record] = store->GetInReadSession(key);
  return record == nullptr ? std::nullopt : ParseUsageRecord(record, session.StoredLength(key));
}

DiskCacheDbFlushQueue::DiskCacheDbFlushQueue(SharePersist* store) : store_(store) {
  // Without a store no thread starts: queued snapshots then just stay in memory and FlushNow
  // returns false. The thread starts in the body, once all the members it uses are constructed.
  if (store_ != nullptr) {
    thread_ = std::thread([this] { FlushLoop(); });
  }
}

DiskCacheDbFlushQueue::~DiskCacheDbFlushQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that the loop cannot miss it between testing its condition and going
    // to sleep. The join then waits until the loop has written what is still pending.
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void DiskCacheDbFlushQueue::QueueRecords(const std::string& instance_key, Entry entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A newer snapshot replaces one of the same instance that is still waiting, so only the latest
  // is written.
  pending_[instance_key] = std::move(entry);
  // Up to 32 waiting instances wake nobody; the loop finds them when its 50 ms wait runs out.
  if (pending_.size() > 32) {
    wake_.notify_one();
  }
}

bool DiskCacheDbFlushQueue::FindRegionRecord(const SpKey128& region_key,
                                             DiskCacheRegionSnapshot* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Looks in pending_ first, since its snapshots are newer than those being written. The maps are
  // keyed by instance, so finding a region key takes a scan.
  for (auto* map : {&pending_, &in_flight_}) {
    for (const auto& [name, entry] : *map) {
      if (entry.region_key == region_key) {
        *out = entry.region;
        return true;
      }
    }
  }
  return false;
}

// Returns 1 when a waiting snapshot was taken out, which means the queue will no longer write it;
// 2 when the snapshot is a copy of one being written; 0 when there is none.
int DiskCacheDbFlushQueue::TakeRegionSnapshot(const std::string& instance_key, Entry* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = pending_.find(instance_key); it != pending_.end()) {
    *out = std::move(it->second);
    pending_.erase(it);
    return 1;
  }
  if (auto it = in_flight_.find(instance_key); it != in_flight_.end()) {
    *out = it->second;
    return 2;
  }
  return 0;
}

bool DiskCacheDbFlushQueue::HasPendingUsage(const SpKey128& usage_key) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto* map : {&pending_, &in_flight_}) {
    for (const auto& [name, entry] : *map) {
      if (entry.usage_key == usage_key) {
        return true;
      }
    }
  }
  return false;
}

// Drops only a waiting snapshot; one already in flight is still written.
void DiskCacheDbFlushQueue::Forget(const std::string& instance_key) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.erase(instance_key);
}

bool DiskCacheDbFlushQueue::FlushNow() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!thread_.joinable()) {
    return false;
  }
  if (pending_.empty() && in_flight_.empty()) {
    return last_ok_;
  }
  const uint64_t target = batches_ + (in_flight_.empty() ? 1 : 2);
  flush_now_ = true;
  wake_.notify_one();
  // The wait releases the mutex, which FlushLoop needs to take and count a batch. After ten
  // seconds the answer is false, although the write may still finish later.
  const bool done = written_.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return batches_ >= target; });
  return done && last_ok_;
}

// Runs without the mutex and only reads the batch. The region and usage records of all its
// instances go into one session with one commit.
bool DiskCacheDbFlushQueue::WriteBatch(std::unordered_map<std::string, Entry>& batch) {
  std::vector<std::pair<SpKey128, std::vector<uint64_t>>> records;
  for (const auto& [name, entry] : batch) {
    records.emplace_back(entry.region_key, BuildRegionRecord(entry.region));
    records.emplace_back(entry.usage_key, BuildUsageRecord(entry.usage));
  }
  return DiskCachePutRecords(store_, records, "DiskCache::PutRecord()");
}

void DiskCacheDbFlushQueue::FlushLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    // One deadline covers both waits below, so a snapshot that arrives during the idle wait is
    // delayed by at most the rest of these 50 ms before its batch starts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (pending_.empty() && !stop_) {
      wake_.wait_until(lock, deadline);
      if (std::chrono::steady_clock::now() >= deadline) {
        break;
      }
    }
    if (pending_.empty()) {
      // The loop ends only once nothing is pending, so a stop still writes the snapshots queued
      // before it.
      if (stop_) {
        return;
      }
      continue;
    }
    if (!stop_ && pending_.size() <= 32) {
      // Let more snapshots gather until the deadline unless woken for a full batch.
      wake_.wait_until(lock, deadline, [&] { return stop_ || flush_now_ || pending_.size() > 32; });
    }
    // Cleared under the same lock as the swap, so a request made during the write stays set for
    // the next batch.
    flush_now_ = false;
    // in_flight_ was cleared after the previous batch, so the swap leaves pending_ empty. The
    // snapshots remain findable there while the store write runs unlocked and QueueRecords goes on
    // without waiting for it.
    in_flight_.swap(pending_);
    lock.unlock();
    const bool ok = WriteBatch(in_flight_);
    lock.lock();
    last_ok_ = ok;
    // The batch leaves in_flight_ whether or not the write succeeded; last_ok_ carries the outcome
    // to FlushNow.
    in_flight_.clear();
    ++batches_;
    written_.notify_all();
  }
}

}  // namespace tovi
