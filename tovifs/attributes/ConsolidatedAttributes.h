// The column form of many attribute records of one directory, its column operations, the
// hash-prefix truncation, and the byte-exact consolidated payload (form 0: a directory's
// consolidation; form 1: a partial consolidation) with the part names it is stored under.
// A ConsolidatedAttributes is owned by one thread while it is built or edited, then shared
// read-only through its shared_ptr.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/SharePersist/TransportRecord.h"
#include "common/blake3/RecordHash.h"
#include "tovifs/attributes/PosixAttributes.h"
#include "tovifs/foundation/CLOUDURI.h"

namespace tovi {

// Turns a location text ("s3://bucket/key") into its CLOUDURI (the client manager's parser).
using LocationParser = std::function<CLOUDURI(const std::string&)>;
using RecordList = std::vector<std::shared_ptr<CloudList::TransportRecord>>;

// Full record hash of a location: the 16-byte BLAKE3 digest of prefix followed by name (a
// top-level object's text starts with "/").
Hash128 LocationHash(const CLOUDURI& location);

namespace AttributeCodec {

struct ConsolidatedAttributes {
  std::set<uint32_t> gid_table;
  std::set<uint32_t> uid_table;
  std::vector<int32_t> gid_indexes;
  std::vector<int32_t> uid_indexes;
  int64_t timestamp = 0;
  std::string origin_name;
  int form = 0;
  int error = 0;  // 1: payload unreadable; 2: older than its listing (hashes from the content)
  std::vector<int64_t> timestamps;
  std::vector<TruncatedHash> truncated_hashes;
  std::vector<Hash128> hashes;
  std::vector<int32_t> default_acl_hashes;
  std::vector<int32_t> acl_hashes;
  std::vector<int16_t> location_ids;
  std::vector<uint64_t> gids;
  std::vector<uint64_t> uids;
  std::vector<int64_t> mtimes;
  std::vector<int64_t> ctimes;
  std::vector<int16_t> modes;
  std::vector<uint8_t> masks;

  size_t size() const { return masks.size(); }

  // Fills `hashes` from `truncated_hashes` with the full hashes of the listed non-directory
  // objects (only those not newer than `timestamp` when the flag is set).
  bool RestoreFullHashes(const LocationParser& parser, const RecordList& listing,
                         bool only_not_newer);
};

}  // namespace AttributeCodec

using Consolidation = AttributeCodec::ConsolidatedAttributes;
using ConsolidationPtr = std::shared_ptr<Consolidation>;

// Column operations.
PosixAttributes EntryToRecord(const Consolidation& c, size_t i);
uint8_t SetEntryFromRecord(Consolidation& c, size_t i, const PosixAttributes& record);
ConsolidationPtr CopyEntry(const Consolidation& c, size_t i);
void AppendEntries(Consolidation& target, const Consolidation& source);
void BuildIdTables(Consolidation& c);
// Empty when an index is not below the table size (logged).
std::vector<uint64_t> ResolveIdIndexes(const std::vector<int32_t>& indexes,
                                       const std::set<uint32_t>& ids);
std::pair<int64_t, std::vector<int64_t>> MinTimestampAndDeltas(
    const std::vector<int64_t>& timestamps);
// One entry per record with a record_hash; a record without one amends the entry before it.
ConsolidationPtr BuildConsolidatedAttributes(const std::vector<PosixAttributes>& records,
                                             bool keep_ids);

// Hash-prefix truncation. TruncateHashes returns 1 unchanged, 0 changed, 3 on failure.
int TruncateHashes(Consolidation& c, const LocationParser& parser, const RecordList& listing);
std::vector<TruncatedHash> ComputePrefixLengths(const std::vector<TruncatedHash>& list,
                                                uint8_t minimum);
bool VerifyUniquePrefixes(const std::vector<TruncatedHash>& list);
std::vector<std::pair<uint8_t, std::string>> PrefixBytes(const std::vector<TruncatedHash>& list);
int FirstDifferingBit(uint64_t a, uint64_t b);
int FirstDifferingBit(const Hash128& a, const Hash128& b);
std::vector<size_t> InversePermutation(const std::vector<size_t>& p);
template <typename T>
std::vector<T> ApplyPermutation(const std::vector<size_t>& p, const std::vector<T>& v) {
  std::vector<T> w;
  w.reserve(p.size());
  for (size_t i : p)
    w.push_back(v[i]);
  return w;
}

// Cuts a payload into part names under `prefix` (used unchanged). Sets `failed` and gives no
// names when the prefix leaves fewer than 10 characters for a part text.
std::vector<std::string> SplitPayloadIntoPartNames(const std::string& payload,
                                                   const std::string& prefix, int kind,
                                                   int64_t max_name_length, size_t period,
                                                   bool& failed);

// Writes the payload of `c` in its form and appends its part names to `names`. Reorders
// `hashes` (and fills the id tables) of `c`. False when there are no hashes, the columns do
// not match, compression failed, or no part fits.
bool WriteConsolidatedPayload(const std::string& prefix, const ConsolidationPtr& c,
                              std::vector<std::string>& names, size_t period,
                              int64_t max_name_length);
// The payload bytes alone (no names); empty on failure. Used by WriteConsolidatedPayload.
std::string EncodeConsolidatedPayload(Consolidation& c, bool& ok);
// Never throws on bad data: an unreadable payload gives an empty object with error 1.
ConsolidationPtr ReadConsolidatedPayload(const std::string& payload, int form);

}  // namespace tovi
