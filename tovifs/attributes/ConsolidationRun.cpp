// Consolidation run of one directory and its delete-or-merge decision.
#include "tovifs/attributes/ConsolidationRun.h"

#include <algorithm>
#include <chrono>

#include "tovifs/attributes/Attributes_internal.h"
#include "tovifs/attributes/Base91.h"
#include "tovifs/attributes/HiddenObjects.h"
#include "tovifs/attributes/PayloadStream.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

namespace {

using attributes_internal::NowSeconds;
using attributes_internal::WithSlash;

constexpr uint64_t kNs = 1000000000;

bool InHiddenDirectory(const std::string& name) {
  return name.find(kHiddenDir) != std::string::npos;
}

// Nanosecond sort key for ordering several records of one object. A change time of 5 s and 20 ns
// gives 5000000020; a record whose change time is zero or negative falls back to the given whole
// seconds, so it still takes a place in the order.
uint64_t TimeKey(const PosixAttributes& r, uint64_t fallback_seconds) {
  if (r.st_ctim.sec > 0)
    return static_cast<uint64_t>(r.st_ctim.sec) * kNs + static_cast<uint64_t>(r.st_ctim.nsec);
  return fallback_seconds * kNs;
}

// A record competing to be the current state of its object. `source_key` is the key of its group
// among the single records, and is empty when the record came from a partial consolidation, whose
// objects are cleaned up as a whole instead.
struct MergeCandidate {
  std::string source_key;
  PosixAttributes record;
};

using CandidateMap = std::map<std::string, std::multimap<uint64_t, MergeCandidate>>;

// Keeps the ACL groups that a live record names from being reported as unreferenced. A record
// without an ACL, or one naming a group that is not in the map, changes nothing.
void MarkReferenced(PayloadGroupMap& acls, const PosixAttributes& r) {
  for (const std::string* hash : {&r.acl_hash, &r.default_acl_hash}) {
    if (hash->empty())
      continue;
    if (auto it = acls.find(*hash); it != acls.end())
      it->second.referenced = true;
  }
}

}  // namespace

// Gathers the stored parts into one group per payload hash, joins and decodes each group, and
// keeps the one with the highest payload timestamp. Broken groups are logged, added to `errors` if
// that is given, and skipped. The result is never null: with no usable group it is an empty object
// with timestamp 0.
ConsolidationPtr ReadLatestConsolidation(const RecordList& hidden, const std::string& directory,
                                         const std::string& directory_text, uint64_t period,
                                         uint64_t offset, ErrorList* errors) {
  std::map<std::string, PayloadGroup> groups;
  std::map<std::string, std::string> part0;
  ForEachConsolidationPart(
      hidden, directory,
      [&](const CloudList::TransportRecord& record, PayloadPart& part) {
        PayloadGroup& g = groups[part.hash];
        g.parts[part.number] = std::move(part.data);
        // Record times are in milliseconds, while the payload timestamp and the period arithmetic
        // below use seconds.
        g.time = record.time() / 1000;
        g.stored_hash = part.hash;
        g.object_names.push_back(record.name());
        if (part.number == 0)
          part0[part.hash] = record.name();
      },
      [&](const std::string& name) {
        LogPrintf(kLogDebug, "Failed to understand existing partial consolidation file in %s ",
                  directory_text.c_str());
        if (errors)
          errors->emplace_back(name, "Failed to parse part of consolidation file");
      });
  ConsolidationPtr best;
  for (auto& [hash, g] : groups) {
    if (!g.Join()) {
      LogPrintf(kLogWarning, "Failed to validate payload parts in directory %s",
                directory_text.c_str());
      if (errors)
        errors->emplace_back(g.object_names.front(), "Failed to validate payload parts");
      continue;
    }
    ConsolidationPtr c = ReadConsolidatedPayload(g.payload, 0);
    if (c->error == 1) {
      LogPrintf(kLogWarning, "Failed to decode consolidation dated %lu in directory %s",
                static_cast<unsigned long>(g.time), directory_text.c_str());
      if (errors)
        errors->emplace_back(g.object_names.front(), "Failed to decode consolidation");
      continue;
    }
    c->origin_name = part0.count(hash) ? part0[hash] : std::string();
    // The comparison is strict, so a payload with timestamp 0 is not chosen, and of two equal
    // timestamps the first in hash order stays.
    if (c->timestamp > (best ? best->timestamp : 0)) {
      best = c;
      const int64_t listed = static_cast<int64_t>(g.time);
      const int64_t o = listed - 300;
      // The lowest threshold a run could have used if it stored this object within 300 s. Listed
      // at 10000 with period 3600 and offset 60: o is 9700, 9700 mod 3600 is 2500, so cut is 7140.
      // A payload stamped 7139 is marked 2, one stamped 7140 is not.
      const int64_t cut = o - static_cast<int64_t>(offset) -
                          (period ? o % static_cast<int64_t>(period) : 0);
      if (c->timestamp < cut) {
        LogPrintf(kLogDebug,
                  "Consolidation in  %s was created (%lu) more than %d seconds later than the "
                  "payload timestamp (%lu) : will downstream hashes. (Should only happen on "
                  "operation such as bucket copy)",
                  directory_text.c_str(), static_cast<unsigned long>(g.time), 300,
                  static_cast<unsigned long>(c->timestamp));
        // Object times newer than the payload say nothing here, so the caller must take the full
        // hashes from the content of `origin_name` and not from the listing.
        c->error = 2;
      }
    }
  }
  return best ? best : std::make_shared<Consolidation>();
}

// Removes entries whose object is no longer listed, and returns true if it did. It compares full
// hashes, so `hashes` must be filled first. On a change `c` points to a new object holding the
// survivors in hash order, with only the timestamp and origin name carried over.
bool DropVanishedEntries(const LocationParser& parser, const RecordList& listing,
                         ConsolidationPtr& c, const std::string& directory) {
  std::set<Hash128> listed;
  for (const auto& record : listing) {
    if (!record || InHiddenDirectory(record->name()) || record->name().size() == directory.size())
      continue;
    // An object modified after the consolidation does not count as listed, so its old entry is
    // dropped too.
    if (static_cast<int64_t>(record->time() / 1000) > c->timestamp)
      continue;
    listed.insert(LocationHash(parser(record->name())));
  }
  std::map<Hash128, size_t> remaining;
  for (size_t i = 0; i < c->hashes.size(); ++i) {
    if (listed.count(c->hashes[i]))
      remaining[c->hashes[i]] = i;
  }
  // Duplicate hashes share one slot in the map, so they also make it smaller than the entry count
  // and cause a rebuild that keeps the last of them.
  if (remaining.size() >= c->size())
    return false;
  auto fresh = std::make_shared<Consolidation>();
  for (const auto& [hash, i] : remaining)
    AppendEntries(*fresh, *CopyEntry(*c, i));
  fresh->timestamp = c->timestamp;
  fresh->origin_name = c->origin_name;
  c = fresh;
  return true;
}

// Sorts the attribute objects by when they may go: `deletion` at once, `cleanup` only after their
// content is stored again. For each listed object the newest record wins, and it enters `merge` if
// it is older than the threshold. ACL groups are only reported here, since the consolidation may
// still use them.
void GetEntriesToDeleteOrMerge(const LocationParser& parser, const RecordList& listing,
                               const RecordList& hidden, std::set<std::string>& deletion,
                               std::set<std::string>& cleanup,
                               std::map<std::string, std::vector<std::string>>& unreferenced_acl,
                               std::vector<PosixAttributes>& merge,
                               std::set<std::string>& old_consolidations,
                               uint64_t merge_threshold) {
  const uint64_t now = NowSeconds();
  PayloadGroupMap singles, acls, partials;
  ComputePayloadFromRecords(hidden, singles, acls, partials, &deletion, &old_consolidations, 0,
                            nullptr);
  std::set<std::string> existing;
  for (const auto& record : listing) {
    if (!record)
      continue;
    const CLOUDURI location = parser(record->name());
    existing.insert(HashBlake3(location.prefix + location.name, 16));
  }

  CandidateMap candidates;
  for (auto& [key, g] : partials) {
    if (g.failed) {
      deletion.insert(g.object_names.begin(), g.object_names.end());
      continue;
    }
    ConsolidationPtr c = ReadConsolidatedPayload(g.payload, 1);
    if (c->error == 1) {
      LogPrintf(kLogDebug,
                "Error reading partially consolidated payload in GetEntriesToDeleteOrMerge. Will "
                "remove corresponding records");
      for (const std::string& name : g.object_names) {
        LogPrintf(kLogTrace, "Deleting ill-formed %s", name.c_str());
        deletion.insert(name);
      }
    }
    bool any_listed = false;
    for (const Hash128& h : c->hashes)
      any_listed = any_listed || existing.count(Hash128::ToBytes(h));
    if (!any_listed)
      continue;
    int64_t newest_signed = c->timestamps.empty() ? 0 : c->timestamps.front();
    for (int64_t t : c->timestamps)
      newest_signed = std::max(newest_signed, t);
    const uint64_t newest = static_cast<uint32_t>(newest_signed);
    // A partial consolidation is taken over whole or not at all. While its newest entry has
    // reached the threshold, none of its entries become candidates and its objects stay.
    if (newest < merge_threshold)
      cleanup.insert(g.object_names.begin(), g.object_names.end());
    for (size_t i = 0; i < c->hashes.size(); ++i) {
      PosixAttributes r = EntryToRecord(*c, i);
      if (newest < merge_threshold) {
        // Used by TimeKey when the entry has no change time; the entry's own stored timestamp then
        // gives its place.
        const uint64_t fallback =
            i < c->timestamps.size() ? static_cast<uint64_t>(c->timestamps[i]) : 0;
        candidates[r.record_hash].emplace(TimeKey(r, fallback), MergeCandidate{"", r});
      }
      MarkReferenced(acls, r);
    }
  }

  // Partial consolidations can mix listed and vanished objects, so their candidates are filtered
  // here. Single records are checked one by one before they join below.
  CandidateMap kept;
  for (auto& [hash, list] : candidates) {
    if (existing.count(hash))
      kept.emplace(hash, std::move(list));
  }

  for (auto& [key, g] : singles) {
    PosixAttributes r;
    if (!DecodeSingleGroup(g, r))
      continue;
    const std::string& first = g.object_names.front();
    // The object's hash is the Base91 text between the hidden component plus one character and the
    // next slash. The clamp keeps substr from throwing when the component is missing or ends the
    // name.
    const size_t at = first.find(kHiddenComponent);
    size_t start = at == std::string::npos ? first.size() : at + kHiddenComponent.size() + 1;
    start = std::min(start, first.size());
    const size_t end = first.find('/', start);
    std::string text = first.substr(start, end == std::string::npos ? std::string::npos : end - start);
    uint8_t hash[16] = {};
    const size_t n = Base91Decode(text, hash, 0, sizeof hash);
    if (n == SIZE_MAX || n < sizeof hash) {
      // An undecodable name must never be merged under some other object's hash.
      LogPrintf(kLogError,
                "Error reading hash of single attr in GetEntriesToDeleteOrMerge. First uri was : %s",
                first.c_str());
      continue;
    }
    r.record_hash.assign(reinterpret_cast<char*>(hash), sizeof hash);
    if (!existing.count(r.record_hash)) {
      // The object is not listed: deleted only past the grace age, as the listing may predate
      // a file that was just created.
      if (g.time + kAttributeGraceSeconds < now)
        deletion.insert(g.object_names.begin(), g.object_names.end());
      continue;
    }
    // Added whatever its age, because a recent record must still outrank older ones; the threshold
    // is applied once the winner is known. For equal keys a multimap keeps insertion order, so a
    // single record beats a partial entry.
    kept[r.record_hash].emplace(TimeKey(r, g.time), MergeCandidate{key, r});
    MarkReferenced(acls, r);
  }

  for (const auto& [key, g] : acls) {
    if (!g.failed && !g.referenced)
      unreferenced_acl[key] = g.object_names;
  }

  for (const auto& [hash, list] : kept) {
    if (list.empty())
      continue;
    // The list is in time order, so the last element is the current state and is not deleted in
    // this loop. Older single records go once they are more than 10 s old: with now at 105, a
    // record from second 100 stays, and one from second 94 goes.
    auto last = std::prev(list.end());
    for (auto it = list.begin(); it != last; ++it) {
      if (it->first / kNs + 10 < now && !it->second.source_key.empty()) {
        const PayloadGroup& g = singles[it->second.source_key];
        deletion.insert(g.object_names.begin(), g.object_names.end());
      }
    }
    // With a threshold of 7140, a winner from second 7139 is merged and one from second 7140 waits
    // for a later run.
    if (last->first / kNs < merge_threshold)
      merge.push_back(last->second.record);
  }
}

// Overwrites entries whose hash matches a record and appends the rest as new ones. On true,
// `merge` is left with only the appended records. On false, `c`, `merge` and `cleanup` are all
// unchanged.
bool MergeIntoConsolidation(Consolidation& c, std::vector<PosixAttributes>& merge,
                            std::set<std::string>& cleanup) {
  std::vector<PosixAttributes> aside;
  bool any_matched = false;
  for (const PosixAttributes& r : merge) {
    const Hash128 h = Hash128::FromBytes(r.record_hash);
    bool matched = false;
    for (size_t i = 0; i < c.hashes.size(); ++i) {
      if (c.hashes[i] != h)
        continue;
      // A record older than the consolidation does not replace the entry, but it still counts as
      // matched and its object is cleaned up, as the entry supersedes it.
      if (static_cast<uint64_t>(r.timestamp_nsec) >= static_cast<uint64_t>(c.timestamp) * kNs)
        SetEntryFromRecord(c, i, r);
      matched = true;
      if (!r.origin_object.empty())
        cleanup.insert(r.origin_object);
    }
    any_matched = any_matched || matched;
    if (!matched)
      aside.push_back(r);
  }
  // A lone record with no consolidation to join is not worth one: 1 + 0 is below 2. One record
  // beside one unrelated entry makes 2 and goes ahead.
  if (merge.empty() || (!any_matched && merge.size() + c.size() < 2))
    return false;
  merge = std::move(aside);
  ConsolidationPtr added = BuildConsolidatedAttributes(merge, true);
  AppendEntries(c, *added);
  return true;
}

// Takes the map by value, so striking out the used groups leaves the caller's copy intact. Call it
// after merging, or the ACL of a freshly merged record would be deleted.
void CollectUnreferencedAcl(std::map<std::string, std::vector<std::string>> unreferenced_acl,
                            const Consolidation& c, std::set<std::string>& deletion) {
  for (const auto* column : {&c.acl_hashes, &c.default_acl_hashes}) {
    // Group keys are the 4-byte form of the hash; the cast keeps the bits of negative cells.
    for (int32_t cell : *column)
      unreferenced_acl.erase(WriteBigEndian(static_cast<uint32_t>(cell), 4));
  }
  for (const auto& [key, names] : unreferenced_acl)
    deletion.insert(names.begin(), names.end());
}

// The order of steps matters: full hashes are restored before vanished entries are dropped,
// merging comes before truncation so that prefixes are chosen over the final set, and old objects
// are released only after the new names exist. `deletion` may be filled even when 0 is returned.
uint64_t TruncateConsolidationHashes(const std::string& directory, uint64_t period,
                                     uint64_t offset, const LocationParser& parser,
                                     const RecordList& listing, const RecordList& hidden,
                                     std::set<std::string>& deletion,
                                     std::set<std::string>& cleanup,
                                     std::vector<std::string>& part_names,
                                     const HashProvider& hash_provider, std::string& hash_text,
                                     uint64_t merge_threshold, size_t split_period,
                                     int64_t max_name_length) {
  const std::string path = WithSlash(directory);
  const std::string own_hidden = path + std::string(kHiddenDir);
  RecordList filtered;
  for (const auto& record : listing) {
    if (record && record->name() != path && record->name() != own_hidden)
      filtered.push_back(record);
  }
  ConsolidationPtr c = ReadLatestConsolidation(hidden, path, path, period, offset, nullptr);
  if (c->error == 2) {
    if (!hash_provider) {
      LogPrintf(kLogError, "No hash provider to restore the hashes of the consolidation in %s",
                directory.c_str());
      return 0;
    }
    std::vector<Hash128> full = hash_provider(c->origin_name, c->truncated_hashes.size());
    // The provider may return fewer or more hashes than asked; the column must match the truncated
    // one entry for entry.
    full.resize(c->truncated_hashes.size());
    c->hashes = std::move(full);
  } else {
    c->RestoreFullHashes(parser, filtered, true);
  }
  const bool dropped = DropVanishedEntries(parser, filtered, c, directory);
  std::map<std::string, std::vector<std::string>> unreferenced;
  std::vector<PosixAttributes> merge;
  std::set<std::string> old_consolidations;
  GetEntriesToDeleteOrMerge(parser, filtered, hidden, deletion, cleanup, unreferenced, merge,
                            old_consolidations, merge_threshold);
  const bool merged = MergeIntoConsolidation(*c, merge, cleanup);
  const int truncated = TruncateHashes(*c, parser, filtered);
  if (truncated == 3) {
    LogPrintf(kLogWarning, "Failed to truncate hashes in directory %s", directory.c_str());
    return 0;
  }
  CollectUnreferencedAcl(unreferenced, *c, deletion);
  // Neither the entries nor the prefix lengths changed, so storing the consolidation again would
  // gain nothing.
  if (!dropped && !merged && truncated == 1)
    return 0;
  // The next run measures object times and single records against this stamp, so it must be the
  // threshold used for merging and not the current time.
  c->timestamp = static_cast<int64_t>(merge_threshold);
  c->form = 0;
  // When no entry is left, no part is named, yet the run still succeeds and the old consolidations
  // are cleaned up.
  if (c->size() > 0) {
    std::vector<std::string> names;
    if (!WriteConsolidatedPayload(own_hidden + std::string(kConsolidationArea), c, names,
                                  split_period, max_name_length)) {
      // Nothing new can be stored: keep every record the old objects carry.
      LogPrintf(kLogWarning, "Failed to write the consolidation of directory %s",
                directory.c_str());
      return 0;
    }
    part_names.insert(part_names.end(), names.begin(), names.end());
  }
  // Must follow WriteConsolidatedPayload, which reorders `hashes`: the text has to match the order
  // of the stored entries. Three entries give 48 bytes.
  hash_text.clear();
  for (const Hash128& h : c->hashes)
    hash_text += Hash128::ToBytes(h);
  for (const PosixAttributes& r : merge) {
    if (!r.origin_object.empty())
      cleanup.insert(r.origin_object);
  }
  cleanup.insert(old_consolidations.begin(), old_consolidations.end());
  // A part that is written again under the same name must survive the clean-up.
  for (const std::string& name : part_names)
    cleanup.erase(name);
  return merge_threshold;
}

// Stays constant through a period. With period 3600 and offset 60, both 10000 and 10799 give 7140,
// and 10800 gives 10740. A period of 0 leaves now minus offset. The arithmetic is unsigned, so the
// amount subtracted must not exceed `now_seconds`.
uint64_t ConsolidationThreshold(uint64_t now_seconds, uint64_t period, uint64_t offset) {
  return now_seconds - (offset + (period ? now_seconds % period : 0));
}

uint64_t TruncateConsolidationHashesNow(const std::string& directory, uint64_t period,
                                        uint64_t offset, const LocationParser& parser,
                                        const RecordList& listing, const RecordList& hidden,
                                        std::set<std::string>& deletion,
                                        std::set<std::string>& cleanup,
                                        std::vector<std::string>& part_names,
                                        HashProvider hash_provider, std::string& hash_text,
                                        size_t split_period, int64_t max_name_length) {
  const uint64_t threshold = ConsolidationThreshold(NowSeconds(), period, offset);
  return TruncateConsolidationHashes(directory, period, offset, parser, listing, hidden,
                                     deletion, cleanup, part_names, hash_provider, hash_text,
                                     threshold, split_period, max_name_length);
}

}  // namespace tovi
