// The attribute cache: POSIX attribute changes kept per directory until the writer has
// written them, and attribute tables read by listings.
#include "common/blake3/RecordHash.h"
#include "tovifs/attributes/HiddenObjects.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/metadata/CommonCacheMetadata.h"

namespace tovi {

namespace {

// The age at which a table stops being served by GetCachedAttributeTable and, once nothing in it
// is unpersisted, may be dropped.
constexpr int64_t kMinuteNs = 60'000'000'000;
// Subtracted from the time of a table that starts with a local change, so that it counts as stale
// from the beginning.
constexpr int64_t kDayNs = 86'400'000'000'000;

}  // namespace

AttrCacheEntry ToAttrCacheEntry(const AttributeRecord& r) {
  AttrCacheEntry e;
  // All ones is an id that is not known (as read back from a bucket): the entry keeps its own.
  // (Both arms are widened first: a plain `? -1 : r.uid` is unsigned and gives all ones back,
  // which an entry takes as ownership never set, and the next placeholder of the name then
  // resets its mode to the default.)
  e.uid = r.uid == 0xFFFFFFFFu ? int64_t{-1} : int64_t{r.uid};
  e.gid = r.gid == 0xFFFFFFFFu ? int64_t{-1} : int64_t{r.gid};
  e.mtime = r.mtime;
  e.ctime = r.ctime;
  e.mode = r.mode;
  return e;
}

// Gives the key of an object within its table: 16 bytes of BLAKE3 over prefix and name. The
// location is taken by value because it is normalised here. With prefix "/" and name "d", a
// directory hashes "d/" and a file "/d". Callers that pass false for a directory depend on the
// trailing slash in the location.
Hash128 CommonCacheMetadataHybrid::AttributeDigest(CLOUDURI location, bool is_directory) {
  // With an empty name the prefix decides, so a location that is only a prefix ending in a slash
  // counts as a directory.
  const std::string& tail = location.name.empty() ? location.prefix : location.name;
  if (is_directory || (!tail.empty() && tail.back() == '/')) {
    if (location.prefix == "/") {
      location.prefix.clear();
    }
    if (!location.name.empty() && location.name.back() != '/') {
      location.name += "/";
    }
  }
  return Hash128::FromBytes(HashBlake3(location.prefix + location.name, 16));
}

// The flag tells a fresh but empty table from no usable table. On false the caller has to get the
// attributes elsewhere.
std::pair<bool, AttributeMap> CommonCacheMetadataHybrid::GetCachedAttributeTable(
    const std::string& key) {
  std::lock_guard<std::mutex> lock(attr_mutex_);
  const int64_t now = NowNs();
  auto it = attributeCache_.find(key);
  if (it == attributeCache_.end()) {
    return {false, {}};
  }
  if (it->second.updateTimeNs >= now - kMinuteNs) {
    AttributeMap out;
    for (const auto& [digest, rec] : it->second.attributes) {
      out.emplace(digest, ToAttrCacheEntry(rec));
    }
    return {true, std::move(out)};
  }
  // A stale table with unpersisted changes is kept, since erasing it would lose them. The caller
  // still gets false.
  if (it->second.unpersisted == 0) {
    attributeCache_.erase(it);
  }
  return {false, {}};
}

// Takes in a table that was just read and marks it fresh. With nothing unpersisted it replaces the
// cached table. Otherwise it merges record by record, and cached records that the new table lacks
// stay.
void CommonCacheMetadataHybrid::UpdateAttributeCache(const std::string& key,
                                                     const AttributeRecordMap& parsed) {
  std::lock_guard<std::mutex> lock(attr_mutex_);
  const int64_t now = NowNs();
  AttributeCacheEntry& entry = attributeCache_[key];
  entry.updateTimeNs = now;
  if (entry.unpersisted != 0) {
    for (const auto& [digest, incoming] : parsed) {
      auto found = entry.attributes.find(digest);
      if (found == entry.attributes.end()) {
        entry.attributes.emplace(digest, incoming);
        continue;
      }
      AttributeRecord& cached = found->second;
      if (cached.pushState < 3 || cached.inFlight) {
        continue;  // not yet written: the local change wins
      }
      // The cached record keeps its file-type bits and takes the permissions: cached 0x41ED with
      // incoming 0x01A4 gives 0x41A4. The value 0xFFFF is passed on whole, because masking it
      // would turn a marker into the permission bits 0x0FFF.
      const uint16_t type_bits = cached.mode & 0xF000;
      cached = incoming;
      cached.mode = incoming.mode == 0xFFFF ? 0xFFFF
                                            : static_cast<uint16_t>(type_bits | (incoming.mode & 0x0FFF));
      // Any value from 3 up keeps GetAttributesToWrite from handing the record out and lets a
      // later read replace it.
      cached.pushState = 129;
    }
  } else {
    entry.attributes = parsed;
  }
  PruneAttributeCache(now, pruneDeadlineNs_);
}

// Lays local changes that are not settled yet over a table from elsewhere, so a listing shows them
// before the bucket does. The age of the cached table does not matter here, since local changes
// count even in a stale one.
void CommonCacheMetadataHybrid::OverlayUnwrittenAttributes(const std::string& key,
                                                           AttributeMap* attrs) {
  std::lock_guard<std::mutex> lock(attr_mutex_);
  auto it = attributeCache_.find(key);
  if (it == attributeCache_.end()) {
    return;
  }
  for (const auto& [digest, rec] : it->second.attributes) {
    // (A removal's record, mask 0, describes no name a listing shows.)
    if ((rec.pushState < 3 || rec.inFlight) && rec.mask != 0) {
      (*attrs)[digest] = ToAttrCacheEntry(rec);
    }
  }
}

// Takes no lock itself, so the caller must hold attr_mutex_. The deadline is passed by reference
// because the two callers keep separate ones, each allowing one sweep per second.
void CommonCacheMetadataHybrid::PruneAttributeCache(int64_t now, int64_t& deadline) {
  if (attributeCache_.size() <= 1000 || now <= deadline) {
    return;
  }
  deadline = now + 1'000'000'000;
  size_t erased = 0;
  for (auto it = attributeCache_.begin(); it != attributeCache_.end();) {
    // Tables with unpersisted changes stay whatever their age, so the cache can remain above 1000
    // tables after a sweep.
    if (it->second.updateTimeNs < now - kMinuteNs && it->second.unpersisted == 0) {
      it = attributeCache_.erase(it);
      ++erased;
    } else {
      ++it;
    }
  }
  LogPrintf(2, "AttributeCache pruned %lu, leaving %lu\n", static_cast<unsigned long>(erased),
            static_cast<unsigned long>(attributeCache_.size()));
}

namespace {

// Makes the two records equal: the winner's fields over the other's, the other keeping its
// file-type bits.
void MergeAttributeRecord(AttributeRecord& cached, AttributeRecord& incoming) {
  // States 0 to 2 are local changes that are new or only recently written, and these win. A record
  // in flight has state 1, so it wins too.
  const bool cached_wins = cached.pushState <= 2;
  AttributeRecord& winner = cached_wins ? cached : incoming;
  AttributeRecord& other = cached_wins ? incoming : cached;
  // Must be read before the assignment below overwrites the record. A winner with mode 0x01ED and
  // another with 0x41A4 leave the other at 0x41ED.
  const uint16_t type_bits = other.mode & 0xF000;
  const uint16_t mode = winner.mode == 0xFFFF
                            ? uint16_t{0xFFFF}
                            : static_cast<uint16_t>((winner.mode & 0x0FFF) | type_bits);
  other = winner;
  other.mode = mode;
}

}  // namespace

// Afterwards both tables hold the same digests. The first loop adds incoming records to the cache
// or reconciles them, and the second copies over those that only the cache had. try_emplace leaves
// present records alone, so the reconciled ones survive the second loop.
void CommonCacheMetadataHybrid::MergeAttributeTables(AttributeRecordMap& cached,
                                                     AttributeRecordMap& incoming) {
  for (auto& [digest, rec] : incoming) {
    auto [it, inserted] = cached.try_emplace(digest, rec);
    if (!inserted) {
      MergeAttributeRecord(it->second, rec);
    }
  }
  for (auto& [digest, rec] : cached) {
    incoming.try_emplace(digest, rec);
  }
}

// The parsed table is changed as well: when the cache has unpersisted changes, the caller gets
// them merged into it. Unlike UpdateAttributeCache, this leaves updateTimeNs alone, so a refresh
// alone does not make a table count as fresh.
void CommonCacheMetadataHybrid::UpdateAttributeCacheFromRefresh(const std::string& key,
                                                                AttributeRecordMap& parsed) {
  std::lock_guard<std::mutex> lock(attr_mutex_);
  const int64_t now = NowNs();
  AttributeCacheEntry& entry = attributeCache_[key];
  if (entry.unpersisted != 0) {
    MergeAttributeTables(entry.attributes, parsed);
  } else {
    entry.attributes = parsed;
  }
  PruneAttributeCache(now, refreshPruneDeadlineNs_);
}

// Records one local change in the table of the folder that contains the object, replacing an
// earlier change to the same object. A non-empty deletion_key makes it a removal.
void CommonCacheMetadataHybrid::InsertAttributeEntry(const std::string& path,
                                                     const CLOUDURI& location,
                                                     const SpStatBlock& stat,
                                                     const std::string& deletion_key,
                                                     const std::string& text_a,
                                                     const std::string& text_b) {
  std::lock_guard<std::mutex> lock(attr_mutex_);
  const bool tracked = IsTrackedItem(path);
  // In a POSIX mode the top four bits give the file type, and 0x4000 is a directory.
  const bool is_dir = (stat.mode & 0xF000) == 0x4000;
  const std::string key = AttributeKey(AttributeFolderOf(location));
  AttributeRecord rec;
  rec.path = path;
  // Also identifies this change: AcknowledgeAttributes compares the time to tell it from a later
  // change to the same object.
  rec.timeNs = NowNs();
  rec.uid = stat.uid;
  rec.gid = stat.gid;
  rec.atime = stat.atime;
  rec.mtime = stat.mtime;
  rec.ctime = stat.ctime;
  rec.mode = static_cast<uint16_t>(stat.mode & 0x0FFF);
  rec.recordText = path;
  rec.digest = AttributeDigest(location, is_dir);
  rec.textA = text_a;
  rec.textB = text_b;
  // Mask 0 marks a removal, which OverlayUnwrittenAttributes keeps out of listings.
  rec.mask = deletion_key.empty() ? 0x7F : 0;
  rec.tracked = tracked;
  if (!deletion_key.empty()) {
    rec.uid = 0xFFFF;
    rec.gid = 0xFFFF;
    rec.mode = 0xFFFF;
  }
  auto [it, created] = attributeCache_.try_emplace(key);
  // A table created here holds only this change, not the folder's full contents. Dating it a day
  // back makes GetCachedAttributeTable report a miss, so the partial table is not taken for a
  // complete one.
  if (created) {
    it->second.updateTimeNs = rec.timeNs - kDayNs;
  }
  it->second.attributes[rec.digest] = rec;
  // Counts changes, not records: two changes to one object leave one record and a count of 2. What
  // matters elsewhere is whether it is zero.
  it->second.unpersisted += 1;
  if (tracked) {
    it->second.tracking = true;
    LogPrintf(3, "Tracking Object %s (debugMe) InsertAttributeEntry in %s now has %i,U=%i entries\n",
              path.c_str(), key.c_str(), static_cast<int>(it->second.attributes.size()),
              static_cast<int>(it->second.unpersisted));
  }
  // A deletion_key that names another table drops that table whole, with any changes in it that
  // were not written. The comparison with key protects the removal recorded just above.
  if (!deletion_key.empty() && deletion_key != key) {
    auto removed = attributeCache_.find(deletion_key);
    if (removed != attributeCache_.end()) {
      if (tracked) {
        it->second.tracking = true;
        LogPrintf(3,
                  "Tracking Object %s (debugMe) InsertAttributeEntry DELETE in %s now has "
                  "%i,U=%i entries\n",
                  path.c_str(), key.c_str(), static_cast<int>(it->second.attributes.size()),
                  static_cast<int>(it->second.unpersisted));
      }
      attributeCache_.erase(removed);
    }
  }
}

// Queues the item's current attributes as a change. An item without a record queues nothing. The
// lookup is done before InsertAttributeEntry takes attr_mutex_, so it does not run under that
// lock.
void CommonCacheMetadataHybrid::SetAttributes(const std::string& path,
                                              const CloudClientPtr& client,
                                              const std::string& deletion_key,
                                              const std::string& text_a,
                                              const std::string& text_b) {
  StatInfoResult r = GetStatInfo(path, client, 0);
  if (r.record == nullptr) {
    return;
  }
  CLOUDURI location;
  ParseUri(path, &location);
  SpStatBlock stat{};
  if (const CloudList::TransportStat* s = r.record->StatInfo()) {
    stat.mode = s->mode;
    stat.uid = s->uid;
    stat.gid = s->gid;
    stat.atime = {s->atime.sec, s->atime.nsec, 0};
    stat.mtime = {s->mtime.sec, s->mtime.nsec, 0};
    stat.ctime = {s->ctime.sec, s->ctime.nsec, 0};
  } else {
    // Without stat data only the mode is filled in. Owner and times keep their initial values.
    stat.mode = static_cast<uint16_t>(r.record->DefaultMode());
  }
  InsertAttributeEntry(path, location, stat, deletion_key, text_a, text_b);
}

// Hands out changes that are old enough and moves earlier ones along. A new record goes from state
// 0 to 1 and is in flight until AcknowledgeAttributes answers. After a successful write, one pass
// takes it to 2 and the next to 130. Until then the local value wins over a table read from the
// bucket, so a listing that lags behind the write cannot undo it.
std::vector<AttributeRecord> CommonCacheMetadataHybrid::GetAttributesToWrite(uint32_t min_age_ms) {
  std::lock_guard<std::mutex> lock(attr_mutex_);
  std::vector<AttributeRecord> out;
  const int64_t now = NowNs();
  const int64_t window = static_cast<int64_t>(static_cast<uint32_t>(min_age_ms * 1000000u));
  const int64_t old = now - kMinuteNs;
  bool activity = false;
  for (auto it = attributeCache_.begin(); it != attributeCache_.end();) {
    AttributeCacheEntry& entry = it->second;
    uint64_t too_recent = 0;
    const size_t appended_before = out.size();
    for (auto& [digest, rec] : entry.attributes) {
      // A change must reach the minimum age first. A newer change to the same object replaces the
      // record and restarts its age, so quick successive changes are handed out as one.
      if (now < rec.timeNs + window) {
        ++too_recent;
        continue;
      }
      if (rec.inFlight) {
        activity = true;  // waits for the writer's answer
        continue;
      }
      switch (rec.pushState) {
        case 0:
          // The copy is taken before the state changes. Its path, digest and timeNs are what
          // AcknowledgeAttributes uses to find the record again.
          out.push_back(rec);
          rec.pushState = 1;
          rec.inFlight = true;
          activity = true;
          break;
        case 1:
          rec.pushState = 2;
          activity = true;
          break;
        // The last step does not count as activity, so the same pass can clear the unpersisted
        // count and, if the table is over a minute old, drop it.
        case 2:
          rec.pushState = 130;
          break;
        default:
          break;
      }
    }
    if (entry.tracking && (out.size() > appended_before || entry.unpersisted != 0)) {
      LogPrintf(3,
                "Tracking Object %s (debugMe) GetAttributesToWrite Pushed %i AttributeCache "
                "entries of %i, U=%i=>0 expiry left = %f seconds\n",
                it->first.c_str(), static_cast<int>(out.size() - appended_before),
                static_cast<int>(entry.attributes.size()), static_cast<int>(entry.unpersisted),
                static_cast<double>(entry.updateTimeNs - old) / 1e9);
    }
    // While records are handed out, in flight or being moved along, the count stays as it is. That
    // keeps the table from being dropped or replaced whole in the meantime.
    if (!activity) {
      if (too_recent != 0) {
        // Only the records that are too young still need a later pass, so they become the new
        // count.
        entry.unpersisted = too_recent;
        LogPrintf(2, "GetAttributesToWrite: Pushing back (%lu, %lu) entries due to being too recent\n",
                  static_cast<unsigned long>(entry.attributes.size()),
                  static_cast<unsigned long>(too_recent));
      } else {
        entry.unpersisted = 0;
        if (entry.updateTimeNs < old) {
          if (entry.tracking) {
            LogPrintf(3,
                      "Tracking Object %s (debugMe) GetAttributesToWrite Expired. Deleted whole "
                      "dir entry of %i, U=%i=>0\n",
                      it->first.c_str(), static_cast<int>(entry.attributes.size()), 0);
          }
          // erase returns the next table, so the increment at the end of the loop must be skipped.
          it = attributeCache_.erase(it);
          continue;
        }
      }
    }
    ++it;
  }
  return out;
}

// Takes the writer's answer for a batch. After success the record stays in state 1 and later
// passes move it on. Tables or records that have gone in the meantime are passed over.
void CommonCacheMetadataHybrid::AcknowledgeAttributes(const std::vector<AttributeRecord>& records,
                                                      bool written) {
  std::lock_guard<std::mutex> lock(attr_mutex_);
  for (const AttributeRecord& sent : records) {
    CLOUDURI location;
    if (!ParseUri(sent.path, &location)) {
      continue;
    }
    auto entry = attributeCache_.find(AttributeKey(AttributeFolderOf(location)));
    if (entry == attributeCache_.end()) {
      continue;
    }
    auto rec = entry->second.attributes.find(sent.digest);
    if (rec == entry->second.attributes.end() || !rec->second.inFlight ||
        rec->second.timeNs != sent.timeNs) {
      continue;  // replaced by a newer change, which is handed out on its own
    }
    rec->second.inFlight = false;
    if (!written) {
      // Back to new: the next pass hands it out again.
      rec->second.pushState = 0;
      // A count above zero protects the table from being dropped or replaced before the retry.
      entry->second.unpersisted += 1;
    }
  }
}

// Runs one round: hand out, write, acknowledge. The writer is called without attr_mutex_, so
// attributes can change during a slow write. The batch succeeds or fails as a whole, and a null
// writer counts as a failure, which puts the records back for the next round.
size_t CommonCacheMetadataHybrid::WriteAttributes(
    uint32_t min_age_ms, const std::function<bool(const std::vector<AttributeRecord>&)>& writer) {
  std::vector<AttributeRecord> batch = GetAttributesToWrite(min_age_ms);
  if (batch.empty()) {
    return 0;
  }
  const bool ok = writer != nullptr && writer(batch);
  AcknowledgeAttributes(batch, ok);
  return ok ? batch.size() : 0;
}

// Finds the change for one object, marks it written and copies it to out. The path selects the
// table and the location the record in it. A negative only_time_ns accepts any change; otherwise
// the record must still be the one with that time.
bool CommonCacheMetadataHybrid::GetAttributeToWriteAndMarkAsCloudMetadataWritten(
    const CLOUDURI& location, const std::string& path, AttributeRecord* out,
    int64_t only_time_ns) {
  CLOUDURI named;
  // A path ending in a slash gets an invented entry name, so that the folder found is the
  // directory itself and not its parent.
  ParseUri(!path.empty() && path.back() == '/' ? path + "dummy_entry" : path, &named);
  const std::string key = AttributeKey(AttributeFolderOf(named));
  std::lock_guard<std::mutex> lock(attr_mutex_);
  const bool tracked = IsTrackedItem(path);
  auto entry = attributeCache_.find(key);
  if (entry == attributeCache_.end()) {
    if (tracked) {
      LogPrintf(3, "Tracking Object %s NOT found in attrs as %s \n", path.c_str(), key.c_str());
    }
    return false;
  }
  auto rec = entry->second.attributes.find(AttributeDigest(location, false));
  if (rec == entry->second.attributes.end()) {
    if (tracked) {
      LogPrintf(3,
                "Tracking Object %s not found in parent %s %s by "
                "GetAttributeToWriteAndMarkAsCloudMetadataWritten %i, U=%i=>0 \n",
                path.c_str(), key.c_str(),
                entry->second.tracking ? "(parent is debugMe)" : "(parent not flagged debugMe)",
                static_cast<int>(entry->second.attributes.size()),
                static_cast<int>(entry->second.unpersisted));
    }
    return false;
  }
  if (tracked) {
    const char* note = !entry->second.tracking ? "(parent not flagged debugMe)"
                       : rec->second.tracked   ? "(both flagged debugMe)"
                                               : "(entry not flagged but parent is debugMe)";
    LogPrintf(3,
              "Tracking Object %s found %s by GetAttributeToWriteAndMarkAsCloudMetadataWritten "
              "%i, U=%i=>0 \n",
              path.c_str(), note, static_cast<int>(entry->second.attributes.size()),
              static_cast<int>(entry->second.unpersisted));
  }
  if (only_time_ns >= 0 && rec->second.timeNs != only_time_ns) {
    return false;  // replaced by a later change, which is still to be written
  }
  rec->second.written = true;
  if (out != nullptr) {
    // out->mode is also an input: the caller's file-type bits are saved before the copy and put
    // back after it, because stored changes carry only permission bits.
    const uint16_t type_bits = out->mode & 0xF000;
    *out = rec->second;
    out->mode = rec->second.mode == 0xFFFF
                    ? 0xFFFF
                    : static_cast<uint16_t>(type_bits | (rec->second.mode & 0x0FFF));
  }
  return true;
}

// Drops a directory's own table, including changes in it that were not written. The location is
// taken by value because the name is moved into the prefix: prefix "b/" with name "d" becomes
// prefix "b/d".
void CommonCacheMetadataHybrid::RemoveCachedAttributesKey(CLOUDURI location) {
  std::lock_guard<std::mutex> lock(attr_mutex_);
  location.prefix = (location.prefix == "/" ? "" : location.prefix) + location.name;
  location.name = "/dummy_entry";  // a location inside the directory: its own key
  auto it = attributeCache_.find(AttributeKey(AttributeFolderOf(location)));
  if (it == attributeCache_.end()) {
    return;
  }
  if (it->second.tracking) {
    LogPrintf(3, "Tracking Object %s (debugMe) RemoveCachedAttributesKey %i, U=%i=>0 \n",
              it->first.c_str(), static_cast<int>(it->second.attributes.size()),
              static_cast<int>(it->second.unpersisted));
  }
  attributeCache_.erase(it);
}

size_t CommonCacheMetadataHybrid::AttributeCacheSize() {
  std::lock_guard<std::mutex> lock(attr_mutex_);
  return attributeCache_.size();
}

// Copies the record for one object without marking it, whatever its pushState. The first location
// selects the table and the second the record. Here out must not be null.
bool CommonCacheMetadataHybrid::PendingAttributeOf(const CLOUDURI& named,
                                                   const CLOUDURI& location,
                                                   AttributeRecord* out) {
  const std::string key = AttributeKey(AttributeFolderOf(named));
  const auto digest = AttributeDigest(location, false);
  std::lock_guard<std::mutex> lock(attr_mutex_);
  auto entry = attributeCache_.find(key);
  if (entry == attributeCache_.end()) {
    return false;
  }
  auto it = entry->second.attributes.find(digest);
  if (it == entry->second.attributes.end()) {
    return false;
  }
  *out = it->second;
  return true;
}

// Copies a whole table without regard to its age. With a null out it only tells whether the table
// exists.
bool CommonCacheMetadataHybrid::AttributeCacheEntryOf(const std::string& key,
                                                      AttributeCacheEntry* out) {
  std::lock_guard<std::mutex> lock(attr_mutex_);
  auto it = attributeCache_.find(key);
  if (it == attributeCache_.end()) {
    return false;
  }
  if (out != nullptr) {
    *out = it->second;
  }
  return true;
}

void CommonCacheMetadataHybrid::QueueAttributeRecord(const std::string& acl_hash,
                                                     const std::string& attribute_folder,
                                                     const std::string& value) {
  std::lock_guard<std::mutex> lock(attr_mutex_);
  // One record is kept per hash, so queuing the same hash again replaces the folder and value
  // queued before.
  pendingRecords_[acl_hash] = {attribute_folder, value};
}

// Empties both queues and returns the names to store. A name is handed out once, so a caller that
// cannot store it has to give it back through ReturnAttributeRecordNames.
std::vector<std::string> CommonCacheMetadataHybrid::GetAttributeRecordsToPersist() {
  std::vector<std::string> names;
  std::map<std::string, std::pair<std::string, std::string>> queued;
  {
    std::lock_guard<std::mutex> lock(attr_mutex_);
    // Names given back earlier are already complete, so they go first and are not built again.
    names.swap(returnedRecordNames_);
    queued.swap(pendingRecords_);
  }
  // The bucket's limits come from its credentials, which are not read under the mutex.
  for (const auto& [key, record] : queued) {
    const std::string base = record.first + std::string(kAclArea);
    const ListingSettings limits = GetListingSettings(record.first);
    // A split size below 2 is not used, and 250 takes its place.
    const size_t period = limits.splitAt >= 2 ? static_cast<size_t>(limits.splitAt) : 250;
    const std::vector<std::string> parts =
        BuildSingleAttributePayload(AclPayload(record.second), static_cast<int64_t>(base.size()),
                                    key, period, limits.maxPath);
    // No parts means the record could not be laid out within the limits. It has already left the
    // queue, so it is logged and not tried again.
    if (parts.empty()) {
      std::string hex;
      // The key is raw bytes, printed as two hex digits with the high half first, so byte 0xA3
      // becomes "a3". Reading it as unsigned keeps the table index from going negative.
      for (unsigned char c : key) {
        static constexpr char kDigits[] = "0123456789abcdef";
        hex += kDigits[c >> 4];
        hex += kDigits[c & 0xF];
      }
      LogPrintf(kLogError, "Access list %s does not fit below %s; it is not stored", hex.c_str(),
                record.first.c_str());
    }
    for (const std::string& part : parts) {
      names.push_back(base + part);
    }
  }
  return names;
}

// Keeps the names for the next call of GetAttributeRecordsToPersist, after any that were given
// back before.
void CommonCacheMetadataHybrid::ReturnAttributeRecordNames(std::vector<std::string> names) {
  std::lock_guard<std::mutex> lock(attr_mutex_);
  for (std::string& name : names) {
    returnedRecordNames_.push_back(std::move(name));
  }
}

}  // namespace tovi
