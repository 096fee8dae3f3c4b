// Column operations, hash-prefix truncation and the consolidated payload codec.
#include "tovifs/attributes/ConsolidatedAttributes.h"

#include <algorithm>
#include <bit>
#include <map>
#include <numeric>

#include "tovifs/attributes/Base91.h"
#include "tovifs/attributes/HiddenObjects.h"
#include "tovifs/attributes/PayloadStream.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

namespace {

// Keeps file attributes as parallel columns, one cell per entry, and turns them into a compact
// payload and back. Records enter through BuildConsolidatedAttributes; TruncateHashes shortens
// location hashes to prefixes that are unique in a listing, and WriteConsolidatedPayload encodes
// the columns and cuts the bytes into object names. On the way back ReadConsolidatedPayload
// rebuilds the columns and RestoreFullHashes completes the prefixes from a listing. An entry's
// mask tells which of its attribute cells hold a value. Encoder and decoder must walk the columns
// in the same order.
constexpr int64_t kNs = 1000000000;

// Keeps four bytes of the ACL hash, so a record rebuilt by EntryToRecord carries a four-byte
// acl_hash. The bytes FF FF FF FF give -1, the same as an unset cell, so test the mask bit and not
// the cell.
int32_t AclCell(const std::string& hash) {
  return static_cast<int32_t>(static_cast<uint32_t>(ReadBigEndian(std::string_view(hash).substr(0, 4))));
}

std::string AclBytes(int32_t cell) { return WriteBigEndian(static_cast<uint32_t>(cell), 4); }

int64_t TimeNs(const AttributeTime& t) { return t.sec * kNs + t.nsec; }

AttributeTime FromNs(int64_t ns) {
  AttributeTime t;
  t.sec = ns / kNs;
  t.nsec = static_cast<int32_t>(ns % kNs);
  // Division rounds toward zero, so a time before 1970 can leave a negative remainder: -1 ns
  // becomes -1 s and 999999999 ns.
  if (t.nsec < 0) {
    t.nsec += kNs;
    t.sec -= 1;
  }
  return t;
}

bool InHiddenDirectory(const std::string& name) {
  return name.find(kHiddenDir) != std::string::npos;
}

// Hash with every bit after the first `bits` cleared.
Hash128 MaskedHash(const Hash128& h, unsigned bits) {
  Hash128 m = h;
  if (bits >= 128)
    return m;
  // Widths 0 and 64 are handled apart because shifting a 64-bit value by 64 is undefined. With 12
  // bits the mask is ~0 << 52; with 100 bits high stays whole and low keeps its top 36 bits.
  if (bits <= 64) {
    m.low = 0;
    m.high = bits == 64 ? h.high : (bits == 0 ? 0 : h.high & (~uint64_t{0} << (64 - bits)));
  } else {
    m.low = h.low & (~uint64_t{0} << (128 - bits));
  }
  return m;
}

bool SamePrefix(const Hash128& a, const Hash128& b, unsigned bits) {
  return MaskedHash(a, bits) == MaskedHash(b, bits);
}

}  // namespace

Hash128 LocationHash(const CLOUDURI& location) {
  return Hash128::FromBytes(HashBlake3(location.prefix + location.name, 16));
}

namespace AttributeCodec {

// Sorts the full hashes of the listed objects and finds each prefix by binary search. An entry
// without a match keeps what its cell held, and the result is still true, so it does not tell
// whether all hashes were found.
bool ConsolidatedAttributes::RestoreFullHashes(const LocationParser& parser,
                                               const RecordList& listing, bool only_not_newer) {
  hashes.resize(truncated_hashes.size());
  std::vector<Hash128> full;
  for (const auto& record : listing) {
    if (!record || InHiddenDirectory(record->name()) || record->kind() == 'D')
      continue;
    // An object modified after the consolidation may be missing from the listing that made the
    // prefixes unique, so it could match another object's prefix. Record times are divided down
    // from milliseconds to seconds.
    if (only_not_newer && static_cast<int64_t>(record->time() / 1000) > timestamp)
      continue;
    full.push_back(LocationHash(parser(record->name())));
  }
  std::sort(full.begin(), full.end());
  for (size_t i = 0; i < truncated_hashes.size(); ++i) {
    const TruncatedHash& t = truncated_hashes[i];
    // A whole hash needs no lookup. TruncateHashes leaves directories and unlisted entries at 128
    // bits, and neither could be found in the list built above.
    if (t.bits >= 128) {
      hashes[i] = t.hash;
      continue;
    }
    // With the bits past the width cleared, this is the smallest hash that has the prefix, so
    // lower_bound lands on the first listed match if there is one.
    const Hash128 prefix = MaskedHash(t.hash, t.bits);
    auto it = std::lower_bound(full.begin(), full.end(), prefix);
    if (it != full.end() && SamePrefix(*it, prefix, t.bits))
      hashes[i] = *it;
  }
  return true;
}

}  // namespace AttributeCodec

// A field is filled when its mask bit is set and its column reaches i; otherwise it keeps its
// default, though the mask still reports the bit. The masks column itself must reach i. For form
// 0, record_hash needs RestoreFullHashes to have run.
PosixAttributes EntryToRecord(const Consolidation& c, size_t i) {
  PosixAttributes r;
  r.mask = c.masks[i];
  r.timestamp_nsec = c.timestamp * kNs;
  if ((r.mask & kMaskMode) && i < c.modes.size())
    r.st_mode = static_cast<uint16_t>(c.modes[i]);
  if ((r.mask & kMaskUid) && i < c.uids.size())
    r.st_uid = static_cast<uint32_t>(c.uids[i]);
  if ((r.mask & kMaskGid) && i < c.gids.size())
    r.st_gid = static_cast<uint32_t>(c.gids[i]);
  if ((r.mask & kMaskMtime) && i < c.mtimes.size())
    r.st_mtim = FromNs(c.mtimes[i]);
  if ((r.mask & kMaskCtime) && i < c.ctimes.size())
    r.st_ctim = FromNs(c.ctimes[i]);
  if ((r.mask & kMaskAcl) && i < c.acl_hashes.size())
    r.acl_hash = AclBytes(c.acl_hashes[i]);
  if ((r.mask & kMaskDefaultAcl) && i < c.default_acl_hashes.size())
    r.default_acl_hash = AclBytes(c.default_acl_hashes[i]);
  if ((r.mask & kMaskLocation) && i < c.location_ids.size())
    r.location_id = static_cast<uint16_t>(c.location_ids[i]);
  if (i < c.hashes.size())
    r.record_hash = Hash128::ToBytes(c.hashes[i]);
  return r;
}

// Overwrites the cells named by the record's mask and adds those bits to the entry's mask; earlier
// bits stay set. Columns are indexed without a check, so masks and the columns touched must
// already reach i. The entry's hash is not changed.
uint8_t SetEntryFromRecord(Consolidation& c, size_t i, const PosixAttributes& r) {
  if (r.mask & kMaskCtime)
    c.ctimes[i] = TimeNs(r.st_ctim);
  if (r.mask & kMaskMtime)
    c.mtimes[i] = TimeNs(r.st_mtim);
  if (r.mask & kMaskUid)
    c.uids[i] = r.st_uid;
  if (r.mask & kMaskGid)
    c.gids[i] = r.st_gid;
  // Only the nine permission bits and the sticky bit travel in a consolidation.
  if (r.mask & kMaskMode)
    c.modes[i] = static_cast<int16_t>(r.st_mode & kStoredModeBits);
  if (r.mask & kMaskAcl)
    c.acl_hashes[i] = AclCell(r.acl_hash);
  if (r.mask & kMaskDefaultAcl)
    c.default_acl_hashes[i] = AclCell(r.default_acl_hash);
  if (r.mask & kMaskLocation)
    c.location_ids[i] = static_cast<int16_t>(r.location_id);
  c.masks[i] = static_cast<uint8_t>(c.masks[i] | r.mask);
  return c.masks[i];
}

namespace {

template <typename T>
void CopyCell(std::vector<T>& to, const std::vector<T>& from, size_t i) {
  if (i < from.size())
    to.push_back(from[i]);
}

template <typename T>
void AppendColumn(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

// A column too short to reach i stays empty in the copy. The id tables and index columns are left
// out; BuildIdTables derives them again from uids and gids before encoding.
ConsolidationPtr CopyEntry(const Consolidation& c, size_t i) {
  auto out = std::make_shared<Consolidation>();
  CopyCell(out->truncated_hashes, c.truncated_hashes, i);
  CopyCell(out->hashes, c.hashes, i);
  CopyCell(out->default_acl_hashes, c.default_acl_hashes, i);
  CopyCell(out->acl_hashes, c.acl_hashes, i);
  CopyCell(out->location_ids, c.location_ids, i);
  CopyCell(out->gids, c.gids, i);
  CopyCell(out->uids, c.uids, i);
  CopyCell(out->mtimes, c.mtimes, i);
  CopyCell(out->ctimes, c.ctimes, i);
  CopyCell(out->modes, c.modes, i);
  CopyCell(out->masks, c.masks, i);
  out->timestamp = c.timestamp;
  out->origin_name = c.origin_name;
  out->form = c.form;
  return out;
}

// Both sides must fill the same columns, or cells of later entries slide to the wrong row. s must
// not be t itself, because vector::insert does not accept a range from its own vector.
void AppendEntries(Consolidation& t, const Consolidation& s) {
  AppendColumn(t.truncated_hashes, s.truncated_hashes);
  AppendColumn(t.hashes, s.hashes);
  AppendColumn(t.default_acl_hashes, s.default_acl_hashes);
  AppendColumn(t.acl_hashes, s.acl_hashes);
  AppendColumn(t.location_ids, s.location_ids);
  AppendColumn(t.gids, s.gids);
  AppendColumn(t.uids, s.uids);
  AppendColumn(t.mtimes, s.mtimes);
  AppendColumn(t.ctimes, s.ctimes);
  AppendColumn(t.modes, s.modes);
  AppendColumn(t.masks, s.masks);
  if (t.timestamp == 0)
    t.timestamp = s.timestamp;
  if (t.origin_name.empty())
    t.origin_name = s.origin_name;
}

// Replaces each id by its position among the distinct ids in ascending order: uids 1000, 0, 1000
// give the table {0, 1000} and the indexes 1, 0, 1. An entry without the mask bit gets -1. Ranking
// needs a second pass, since a smaller id found later would shift the positions.
void BuildIdTables(Consolidation& c) {
  c.uid_table.clear();
  c.gid_table.clear();
  c.uid_indexes.clear();
  c.gid_indexes.clear();
  for (size_t i = 0; i < c.masks.size(); ++i) {
    if ((c.masks[i] & kMaskUid) && i < c.uids.size())
      c.uid_table.insert(static_cast<uint32_t>(c.uids[i]));
    if ((c.masks[i] & kMaskGid) && i < c.gids.size())
      c.gid_table.insert(static_cast<uint32_t>(c.gids[i]));
  }
  auto rank = [](const std::set<uint32_t>& table, uint32_t id) {
    return static_cast<int32_t>(std::distance(table.begin(), table.find(id)));
  };
  for (size_t i = 0; i < c.masks.size(); ++i) {
    c.uid_indexes.push_back((c.masks[i] & kMaskUid) && i < c.uids.size()
                                ? rank(c.uid_table, static_cast<uint32_t>(c.uids[i]))
                                : -1);
    c.gid_indexes.push_back((c.masks[i] & kMaskGid) && i < c.gids.size()
                                ? rank(c.gid_table, static_cast<uint32_t>(c.gids[i]))
                                : -1);
  }
}

// Turns positions back into ids, with UINT64_MAX for an entry that has none. A position outside
// the table gives an empty vector, which ReadConsolidatedPayload notices by its size.
std::vector<uint64_t> ResolveIdIndexes(const std::vector<int32_t>& indexes,
                                       const std::set<uint32_t>& ids) {
  const std::vector<uint32_t> table(ids.begin(), ids.end());
  std::vector<uint64_t> out;
  out.reserve(indexes.size());
  for (size_t i = 0; i < indexes.size(); ++i) {
    const int32_t k = indexes[i];
    if (k == -1) {
      out.push_back(UINT64_MAX);
      continue;
    }
    if (k < 0 || static_cast<size_t>(k) >= table.size()) {
      LogPrintf(kLogDebug, "Encoding failed because index %lu has position %lu bigger than %lu",
                static_cast<unsigned long>(i), static_cast<unsigned long>(static_cast<uint32_t>(k)),
                static_cast<unsigned long>(table.size()));
      return {};
    }
    out.push_back(table[static_cast<size_t>(k)]);
  }
  return out;
}

// Times 105, 100, 107 give the minimum 100 and the deltas 5, 0, 7.
std::pair<int64_t, std::vector<int64_t>> MinTimestampAndDeltas(
    const std::vector<int64_t>& timestamps) {
  if (timestamps.empty())
    return {0, {}};
  const int64_t minimum = *std::min_element(timestamps.begin(), timestamps.end());
  std::vector<int64_t> deltas;
  deltas.reserve(timestamps.size());
  for (int64_t t : timestamps)
    deltas.push_back(t - minimum);
  return {minimum, deltas};
}

// Makes one entry per record that has a hash. Cells without a value are still filled, so that the
// columns stay equally long. The consolidation's own timestamp and form are left at their defaults
// for the caller to set.
ConsolidationPtr BuildConsolidatedAttributes(const std::vector<PosixAttributes>& records,
                                             bool keep_ids) {
  auto c = std::make_shared<Consolidation>();
  for (const PosixAttributes& r : records) {
    if (r.record_hash.empty()) {
      // Amends the entry before it; a list that starts with such a record has nothing to amend.
      if (!c->masks.empty())
        SetEntryFromRecord(*c, c->masks.size() - 1, r);
      continue;
    }
    const Hash128 h = Hash128::FromBytes(r.record_hash);
    c->hashes.push_back(h);
    c->truncated_hashes.push_back(TruncatedHash{h, 128});
    c->timestamps.push_back(r.timestamp_nsec / kNs);
    c->ctimes.push_back((r.mask & kMaskCtime) ? TimeNs(r.st_ctim) : -1);
    c->mtimes.push_back((r.mask & kMaskMtime) ? TimeNs(r.st_mtim) : -1);
    c->uids.push_back(keep_ids && (r.mask & kMaskUid) ? r.st_uid : kIdNotSet);
    c->gids.push_back(keep_ids && (r.mask & kMaskGid) ? r.st_gid : kIdNotSet);
    c->modes.push_back((r.mask & kMaskMode) ? static_cast<int16_t>(r.st_mode & kStoredModeBits)
                                            : -1);
    c->acl_hashes.push_back((r.mask & kMaskAcl) ? AclCell(r.acl_hash) : -1);
    c->default_acl_hashes.push_back((r.mask & kMaskDefaultAcl) ? AclCell(r.default_acl_hash)
                                                               : -1);
    c->location_ids.push_back((r.mask & kMaskLocation) ? static_cast<int16_t>(r.location_id)
                                                       : -1);
    c->masks.push_back(r.mask);
  }
  return c;
}

// ---------------------------------------------------------------------------------------------
// Hash-prefix truncation.

int FirstDifferingBit(uint64_t a, uint64_t b) {
  // Counts from 1 at the top bit and gives 65 for equal values: 8 and 9 differ in the last bit, so
  // 63 leading zeros give 64. The result is also the shortest prefix length that tells a and b
  // apart.
  return 1 + (a == b ? 64 : std::countl_zero(a ^ b));
}

int FirstDifferingBit(const Hash128& a, const Hash128& b) {
  const int high = FirstDifferingBit(a.high, b.high) - 1;
  if (high < 64)
    return high + 1;
  return 64 + FirstDifferingBit(a.low, b.low);
}

// p must hold each index below its size exactly once, as it addresses q directly. {2, 0, 1} gives
// {1, 2, 0}.
std::vector<size_t> InversePermutation(const std::vector<size_t>& p) {
  std::vector<size_t> q(p.size());
  for (size_t i = 0; i < p.size(); ++i)
    q[p[i]] = i;
  return q;
}

// Sorts a copy and compares neighbours instead of all pairs. Neighbours of different widths are
// passed over; two of equal width with the same leading bits fail the check.
bool VerifyUniquePrefixes(const std::vector<TruncatedHash>& list) {
  std::vector<TruncatedHash> sorted = list;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 1; i < sorted.size(); ++i) {
    const TruncatedHash& a = sorted[i - 1];
    const TruncatedHash& b = sorted[i];
    if (a.bits != b.bits || !SamePrefix(a.hash, b.hash, a.bits))
      continue;
    int position = -1;
    for (size_t k = 0; k < list.size(); ++k) {
      if (list[k].bits == a.bits && SamePrefix(list[k].hash, a.hash, a.bits)) {
        position = static_cast<int>(k);
        break;
      }
    }
    LogPrintf(kLogWarning,
              " hashes found twice in verification %#018llx ; %#018llx  vs %#018llx ; %#018llx , "
              "position %d",
              static_cast<unsigned long long>(a.hash.high),
              static_cast<unsigned long long>(a.hash.low),
              static_cast<unsigned long long>(b.hash.high),
              static_cast<unsigned long long>(b.hash.low), position);
    return false;
  }
  return true;
}

// Gives each hash the shortest width that separates it from both sorted neighbours; hashes further
// away share no longer prefix with it. Hashes starting 0000, 0001 and 1000 need 4, 4 and 1 bits,
// which a minimum of 12 raises to 12. The result is in the caller's order, and empty when the
// prefixes are not unique.
std::vector<TruncatedHash> ComputePrefixLengths(const std::vector<TruncatedHash>& list,
                                                uint8_t minimum) {
  std::vector<size_t> order(list.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return list[a] < list[b]; });
  std::vector<TruncatedHash> sorted = ApplyPermutation(order, list);
  int b = 1;
  for (size_t j = 0; j < sorted.size(); ++j) {
    int c = 1;
    if (j + 1 < sorted.size())
      c = sorted[j].hash == sorted[j + 1].hash ? 129
                                                : FirstDifferingBit(sorted[j].hash, sorted[j + 1].hash);
    // Equal hashes arrive here with 129, which the cap at the cell's own bits brings down to 128
    // for the cells TruncateHashes passes. Both then have the same width and bits, so the check
    // below refuses the list.
    const int length = std::max<int>(minimum, std::min<int>(sorted[j].bits, std::max(b, c)));
    sorted[j].bits = static_cast<uint8_t>(length);
    // The first differing bit is the same seen from either side, so the next hash reuses it for
    // its left neighbour.
    b = c;
  }
  if (!VerifyUniquePrefixes(sorted))
    return {};
  return ApplyPermutation(InversePermutation(order), sorted);
}

// Rounds the width up to whole bytes: 8 bits take 1, 12 take 2, 128 take 16. Bits past the width
// in the last byte are not cleared. The width must be at least 1, because the subtraction is
// unsigned.
std::vector<std::pair<uint8_t, std::string>> PrefixBytes(const std::vector<TruncatedHash>& list) {
  std::vector<std::pair<uint8_t, std::string>> out;
  out.reserve(list.size());
  for (const TruncatedHash& t : list) {
    const size_t n = (static_cast<size_t>(t.bits) - 1) / 8 + 1;
    out.emplace_back(t.bits, Hash128::ToBytes(t.hash).substr(0, n));
  }
  return out;
}

// Returns 0 when a cell changed, 1 when none did or there are no entries, and 3 when the listing
// is empty or its objects cannot be told apart. On 3 the cells are not recomputed, though the
// column has been resized. No pointer in the listing may be null.
int TruncateHashes(Consolidation& c, const LocationParser& parser, const RecordList& listing) {
  if (c.hashes.empty())
    return 1;
  c.truncated_hashes.resize(c.hashes.size());
  std::vector<Hash128> sorted = c.hashes;
  std::sort(sorted.begin(), sorted.end());
  std::map<Hash128, size_t> listed_index;
  std::map<Hash128, size_t> non_directory_index;
  std::vector<TruncatedHash> candidates;
  std::vector<TruncatedHash> full;
  for (size_t k = 0; k < listing.size(); ++k) {
    const Hash128 h = LocationHash(parser(listing[k]->name()));
    auto it = std::lower_bound(sorted.begin(), sorted.end(), Hash128{h.high, 0});
    if (it != sorted.end() && it->high == h.high)
      listed_index[h] = k;
    // Listed objects without an entry in c take part too: RestoreFullHashes searches a whole
    // listing, so a prefix must not fit a neighbour that has no attributes.
    if (listing[k]->kind() != 'D') {
      non_directory_index[h] = candidates.size();
      candidates.push_back(TruncatedHash{h, 128});
    }
    full.push_back(TruncatedHash{h, 128});
  }
  std::vector<TruncatedHash> lengths = ComputePrefixLengths(candidates, 12);
  if (listing.empty() || (!candidates.empty() && lengths.empty()))
    return 3;
  bool changed = false;
  for (size_t i = 0; i < c.hashes.size(); ++i) {
    const Hash128& h = c.hashes[i];
    TruncatedHash cell{h, 128};
    // A listed directory falls to the second branch and keeps 128 bits, because RestoreFullHashes
    // leaves directories out of its search and could not complete a shorter prefix.
    if (auto it = non_directory_index.find(h); it != non_directory_index.end())
      cell = lengths[it->second];
    else if (auto jt = listed_index.find(h); jt != listed_index.end())
      cell = full[jt->second];
    // An entry that matches no listed object keeps its whole hash.
    const TruncatedHash& old = c.truncated_hashes[i];
    if (old.bits != cell.bits || !SamePrefix(old.hash, cell.hash, cell.bits))
      changed = true;
    c.truncated_hashes[i] = cell;
  }
  return changed ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Part names.

std::vector<std::string> SplitPayloadIntoPartNames(const std::string& payload,
                                                   const std::string& prefix, int kind,
                                                   int64_t max_name_length, size_t period,
                                                   bool& failed) {
  std::vector<std::string> names;
  failed = false;
  const int64_t room = max_name_length - static_cast<int64_t>(prefix.size()) - 1;
  // Too little room is a failure, while an empty payload below gives no names and no failure.
  if (room <= 9) {
    failed = true;
    return names;
  }
  if (payload.empty())
    return names;
  // Each part starts with this digest of the whole payload and its own number, so parts of one
  // payload share a mark and can be put in order.
  const std::string hash = Blake3Digest(payload, 3);
  size_t offset = 0;
  for (uint32_t part = 0; offset < payload.size(); ++part) {
    uint8_t itf8[5];
    std::string header = hash;
    header.append(reinterpret_cast<const char*>(itf8), static_cast<size_t>(Itf8Encode(part, itf8)));
    // 91 / 128 is the Base-91 yield of 13 / 16 times 7 / 8 as a margin. With room 252 and a 4-byte
    // header, v = 22568 and the capacity is 176 bytes; the 180 bytes then encode to 222
    // characters. It is computed per part because the number's encoding grows.
    const int64_t v = (room - static_cast<int64_t>(header.size())) * 91;
    const int64_t capacity = v / 128 - v / 32768;
    if (capacity <= 0) {
      failed = true;
      names.clear();
      return names;
    }
    const size_t chunk = std::min<size_t>(payload.size() - offset, static_cast<size_t>(capacity));
    const std::string bytes = header + payload.substr(offset, chunk);
    auto [text, pad] = Base91Encode(bytes, period);
    std::string name = prefix;
    name.push_back(static_cast<char>('0' + kind));
    name.push_back(static_cast<char>('0' + pad));
    name += text;
    names.push_back(std::move(name));
    offset += chunk;
  }
  return names;
}

// ---------------------------------------------------------------------------------------------
// Consolidated payload.

namespace {

void WriteFixed(AbstractWriter& w, uint64_t value, size_t n) {
  const std::string bytes = WriteBigEndian(value, n);
  w.Write(bytes.data(), bytes.size());
}

// The encoder indexes these columns without checks, so a short one would be read past its end. The
// timestamps column counts in form 1 alone, as form 0 stores a single time.
bool ColumnsMatch(const Consolidation& c, size_t n) {
  return c.masks.size() == n && c.hashes.size() == n && c.modes.size() == n &&
         c.uids.size() == n && c.gids.size() == n && c.ctimes.size() == n &&
         c.mtimes.size() == n && c.acl_hashes.size() == n && c.default_acl_hashes.size() == n &&
         c.location_ids.size() == n && (c.form != 1 || c.timestamps.size() == n);
}

}  // namespace

// Needs truncated_hashes to be filled, for instance by TruncateHashes, and changes c, whose id
// tables are rebuilt. ok becomes true after the final flush succeeds; until then a return gives an
// empty string.
std::string EncodeConsolidatedPayload(Consolidation& c, bool& ok) {
  ok = false;
  BuildIdTables(c);
  const size_t n = c.truncated_hashes.size();
  if (n == 0) {
    LogPrintf(kLogWarning, "Failed to consolidate because cannot find unique hashes");
    return {};
  }
  if (!ColumnsMatch(c, n)) {
    LogPrintf(kLogWarning, "Failed to consolidate because the columns hold %zu, not %zu entries",
              c.masks.size(), n);
    return {};
  }
  const size_t gw = ByteWidth(c.gid_table.size());
  const size_t uw = ByteWidth(c.uid_table.size());
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  // Compared as unsigned, an unset ctime (-1) is the largest value and sorts last, and the ctime
  // differences written below cannot go negative. The columns are written through this order, so
  // their cells still line up.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return static_cast<uint64_t>(c.ctimes[a]) < static_cast<uint64_t>(c.ctimes[b]);
  });

  StdStringWriter out;
  out.Itf8Write(static_cast<uint32_t>(n));
  int64_t smallest = 0;
  if (c.form == 0) {
    // The time is stored in steps of 300 seconds, rounded down: 1000 becomes 3 and is read back as
    // 900.
    WriteFixed(out, static_cast<uint64_t>(c.timestamp / 300), 3);
  } else {
    smallest = *std::min_element(c.timestamps.begin(), c.timestamps.end());
    out.Itf8Write(static_cast<uint32_t>(smallest));
  }
  c.hashes = ApplyPermutation(order, c.hashes);
  {
    // The prefixes go out ahead of the compressed part, and the bit writer must finish before the
    // CompressWriter takes over the same output.
    BitWriter bits(&out);
    for (size_t i : order) {
      const TruncatedHash& t = c.truncated_hashes[i];
      const std::string bytes = Hash128::ToBytes(t.hash);
      const size_t width = std::clamp<size_t>(t.bits, 1, 128);
      bits.WriteBits(width, reinterpret_cast<const uint8_t*>(bytes.data()));
    }
    bits.Finish();
  }
  CompressWriter z(&out, 13);
  if (c.form == 1) {
    for (size_t i : order)
      z.Itf8Write(static_cast<uint32_t>(c.timestamps[i] - smallest));
  }
  // The table sizes come before the index columns because the reader derives the byte width of an
  // index from them.
  z.Itf8Write(static_cast<uint32_t>(c.gid_table.size()));
  z.Itf8Write(static_cast<uint32_t>(c.uid_table.size()));
  // Masks precede the attribute columns, which hold cells just for entries with the bit set;
  // without the masks the reader could not tell whose cell comes next.
  for (size_t i : order)
    z.Write(&c.masks[i], 1);
  for (size_t i : order)
    if (c.masks[i] & kMaskMode)
      WriteFixed(z, static_cast<uint16_t>(c.modes[i]), 2);
  for (size_t i : order)
    if (c.masks[i] & kMaskGid)
      WriteFixed(z, static_cast<uint32_t>(c.gid_indexes[i]), gw);
  for (size_t i : order)
    if (c.masks[i] & kMaskUid)
      WriteFixed(z, static_cast<uint32_t>(c.uid_indexes[i]), uw);
  // Each ctime relative to the one before it, in the written (ascending ctime) order.
  uint64_t previous = 0;
  // The first ctime is written whole because previous starts at 0: 100, 130, 130 become 100, 30,
  // 0.
  for (size_t i : order) {
    if (!(c.masks[i] & kMaskCtime))
      continue;
    const uint64_t ctime = static_cast<uint64_t>(c.ctimes[i]);
    z.Ltf8Write(ctime - previous);
    previous = ctime;
  }
  for (size_t i : order) {
    if (!(c.masks[i] & kMaskMtime))
      continue;
    // The base is the entry's own ctime, or -1 without one. Ctime 100 with mtime 90 writes sign 0
    // and 10; no ctime with mtime 50 writes sign 1 and 51.
    const int64_t ctime = (c.masks[i] & kMaskCtime) ? c.ctimes[i] : -1;
    const int64_t mtime = c.mtimes[i];
    const uint8_t sign = ctime < mtime ? 1 : 0;
    z.Write(&sign, 1);
    z.Ltf8Write(sign ? static_cast<uint64_t>(mtime) - static_cast<uint64_t>(ctime)
                     : static_cast<uint64_t>(ctime) - static_cast<uint64_t>(mtime));
  }
  for (size_t i : order)
    if (c.masks[i] & kMaskAcl)
      WriteFixed(z, static_cast<uint32_t>(c.acl_hashes[i]), 4);
  for (size_t i : order)
    if (c.masks[i] & kMaskDefaultAcl)
      WriteFixed(z, static_cast<uint32_t>(c.default_acl_hashes[i]), 4);
  for (size_t i : order)
    if (c.masks[i] & kMaskLocation)
      WriteFixed(z, static_cast<uint16_t>(c.location_ids[i]), 2);
  // The set yields ids in ascending order, the order in which BuildIdTables ranked them.
  for (uint32_t id : c.gid_table)
    z.Itf8Write(id);
  for (uint32_t id : c.uid_table)
    z.Itf8Write(id);
  if (!z.Flush())
    return {};
  ok = true;
  return std::move(out.str());
}

// Appends the part names on success and leaves names as it was on failure. An empty prefix gets no
// slash. The length limit includes the prefix.
bool WriteConsolidatedPayload(const std::string& prefix, const ConsolidationPtr& c,
                              std::vector<std::string>& names, size_t period,
                              int64_t max_name_length) {
  bool ok = false;
  const std::string payload = EncodeConsolidatedPayload(*c, ok);
  if (!ok)
    return false;
  std::string p = prefix;
  if (!p.empty() && p.back() != '/')
    p.push_back('/');
  bool failed = false;
  std::vector<std::string> parts =
      SplitPayloadIntoPartNames(payload, p, 0, max_name_length, period, failed);
  if (failed)
    return false;
  names.insert(names.end(), parts.begin(), parts.end());
  return true;
}

namespace {

// Reads what WriteFixed wrote, high byte first: 01 2C gives 300. More than 8 bytes are refused
// before the buffer is used, and value stays unchanged on failure.
bool ReadFixed(AbstractReader& r, size_t n, uint64_t& value) {
  uint8_t b[8];
  if (n > 8 || r.Read(b, n) != static_cast<int64_t>(n) || r.failed())
    return false;
  value = 0;
  for (size_t i = 0; i < n; ++i)
    value = (value << 8) | b[i];
  return true;
}

// A failed read hands back an empty consolidation with error set and not a null pointer, so
// callers must look at error.
ConsolidationPtr Unreadable() {
  auto c = std::make_shared<Consolidation>();
  c->error = 1;
  return c;
}

}  // namespace

// Reads the fields in the order EncodeConsolidatedPayload writes them, so a change to one needs
// the same change to the other. The form is not part of the payload; the caller must pass the one
// used for writing. Form 0 has one time and hash prefixes, form 1 a time for each entry.
ConsolidationPtr ReadConsolidatedPayload(const std::string& payload, int form) {
  auto fail = [](const char* message, unsigned long a = 0, unsigned long b = 0) {
    LogPrintf(kLogDebug, message, a, b);
    return Unreadable();
  };
  StdStringReader in(payload);
  uint32_t n = 0;
  // Every entry takes at least one byte of hash bits, so a count beyond the bytes left is
  // ill-formed: the count never sizes anything before it is bounded.
  if (in.Itf8Read(n) < 0 || n > in.remaining())
    return fail("[deconsolidate] Error reading table size");
  auto c = std::make_shared<Consolidation>();
  c->form = form;
  if (form == 0) {
    uint64_t t = 0;
    if (!ReadFixed(in, 3, t))
      return fail("[deconsolidate] Error reading timestamp");
    c->timestamp = static_cast<int64_t>(t * 300);
  } else {
    uint32_t t = 0;
    if (in.Itf8Read(t) < 0)
      return fail("[deconsolidate] Error reading min timestamp");
    c->timestamp = t;
  }
  BitReader bits(&in);
  if (!bits.Prime())
    return fail("[deconsolidate] Error initializing hash reader");
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t buffer[16];
    const size_t width = bits.ReadBits(buffer);
    if (width == 0 || bits.failed())
      return fail("[deconsolidate] Error reading hash #%lu/%lu", i, n);
    const Hash128 h = Hash128::FromBytes(std::string_view(reinterpret_cast<char*>(buffer), 16));
    // Form 1 takes the bits as the entry's hash right away. In form 0 hashes stays empty until
    // RestoreFullHashes gets a listing.
    if (form == 1)
      c->hashes.push_back(h);
    c->truncated_hashes.push_back(TruncatedHash{h, static_cast<uint8_t>(width)});
  }
  if (form == 0 && !VerifyUniquePrefixes(c->truncated_hashes)) {
    LogPrintf(kLogWarning, "Failed to retrieve metadata : hashes could not be uniquely identified");
    return Unreadable();
  }
  DecompressReader z(&in);
  if (form == 1) {
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t delta = 0;
      if (z.Itf8Read(delta) < 0)
        return fail("[deconsolidate] Error reading single attribute timestamp #%lu/%lu", i, n);
      c->timestamps.push_back(c->timestamp + delta);
    }
  }
  uint32_t g = 0, u = 0;
  if (z.Itf8Read(g) < 0)
    return fail("[deconsolidate] Error reading gid size");
  if (z.Itf8Read(u) < 0)
    return fail("[deconsolidate] Error reading uid size");
  // Distinct ids cannot outnumber the entries they come from. The check also bounds the two table
  // loops near the end.
  if (g > n || u > n)
    return Unreadable();
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t m = 0;
    if (z.Read(&m, 1) != 1)
      return fail("[deconsolidate] Error reading mask #%lu/%lu", i, n);
    c->masks.push_back(m);
  }
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t v = 0;
    if ((c->masks[i] & kMaskMode) && !ReadFixed(z, 2, v))
      return fail("[deconsolidate] Error reading mode #%lu/%lu", i, n);
    c->modes.push_back((c->masks[i] & kMaskMode) ? static_cast<int16_t>(v) : int16_t{-1});
  }
  const size_t gw = ByteWidth(g);
  const size_t uw = ByteWidth(u);
  // Without the cap, 0xFFFFFFFF would become -1 and pass as an entry without an id. INT32_MAX lies
  // outside the table instead, so ResolveIdIndexes refuses it.
  auto index = [](uint64_t v) {
    return v >= 0x7FFFFFFF ? INT32_MAX : static_cast<int32_t>(v);
  };
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t v = 0;
    if ((c->masks[i] & kMaskGid) && !ReadFixed(z, gw, v))
      return fail("[deconsolidate] Error reading gid index #%lu, %lu", i, n);
    c->gid_indexes.push_back((c->masks[i] & kMaskGid) ? index(v) : -1);
  }
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t v = 0;
    if ((c->masks[i] & kMaskUid) && !ReadFixed(z, uw, v))
      return fail("[deconsolidate] Error reading uid index #%lu,%lu", i, n);
    c->uid_indexes.push_back((c->masks[i] & kMaskUid) ? index(v) : -1);
  }
  uint64_t ctime = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (!(c->masks[i] & kMaskCtime)) {
      c->ctimes.push_back(-1);
      continue;
    }
    uint64_t delta = 0;
    if (z.Ltf8Read(delta) < 0)
      return fail("[deconsolidate] Error reading ctime delta #%lu/%lu", i, n);
    // The running sum turns 100, 30, 0 back into 100, 130, 130. Being unsigned, it wraps on
    // ill-formed deltas, where signed overflow would be undefined.
    ctime += delta;
    c->ctimes.push_back(static_cast<int64_t>(ctime));
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (!(c->masks[i] & kMaskMtime)) {
      c->mtimes.push_back(-1);
      continue;
    }
    uint8_t sign = 0;
    if (z.Read(&sign, 1) != 1)
      return fail("[deconsolidate] Error reading mtimes to ctime #%lu/%lu sign", i, n);
    uint64_t diff = 0;
    if (z.Ltf8Read(diff) < 0)
      return fail("[deconsolidate] Error reading mtimes to ctime #%lu/%lu diff", i, n);
    // An entry without ctime has -1 here, the base the encoder used; adding 51 wraps round to 50.
    const uint64_t base = static_cast<uint64_t>(c->ctimes[i]);
    c->mtimes.push_back(static_cast<int64_t>(sign ? base + diff : base - diff));
  }
  // The array order must match the order in which the encoder writes the two ACL columns.
  const struct {
    uint8_t bit;
    std::vector<int32_t>* column;
    const char* message;
  } acls[] = {{kMaskAcl, &c->acl_hashes, "[deconsolidate] Error reading acl hash #%lu/%lu"},
              {kMaskDefaultAcl, &c->default_acl_hashes,
               "[deconsolidate] Error reading default acl hash #%lu/%lu"}};
  for (const auto& a : acls) {
    for (uint32_t i = 0; i < n; ++i) {
      uint64_t v = 0;
      if ((c->masks[i] & a.bit) && !ReadFixed(z, 4, v))
        return fail(a.message, i, n);
      a.column->push_back((c->masks[i] & a.bit) ? static_cast<int32_t>(static_cast<uint32_t>(v))
                                                : -1);
    }
  }
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t v = 0;
    if ((c->masks[i] & kMaskLocation) && !ReadFixed(z, 2, v))
      return fail("[deconsolidate] Error reading location id #%lu/%lu", i, n);
    c->location_ids.push_back((c->masks[i] & kMaskLocation) ? static_cast<int16_t>(v)
                                                            : int16_t{-1});
  }
  // The set restores the ascending order the positions refer to. A repeated id makes the table
  // shorter, and a position that then falls past its end is refused below.
  for (uint32_t i = 0; i < g; ++i) {
    uint32_t id = 0;
    if (z.Itf8Read(id) < 0)
      return fail("[deconsolidate] Error reading unique gid #%lu/%lu", i, g);
    c->gid_table.insert(id);
  }
  for (uint32_t i = 0; i < u; ++i) {
    uint32_t id = 0;
    if (z.Itf8Read(id) < 0)
      return fail("[deconsolidate] Error reading unique uid #%lu/%lu", i, u);
    c->uid_table.insert(id);
  }
  // Ids can be resolved no earlier, because the tables are the last thing in the payload.
  c->gids = ResolveIdIndexes(c->gid_indexes, c->gid_table);
  if (c->gids.size() != n)
    return fail("[deconsolidate] Reading consolidation posix failed, gids are ill-formed");
  c->uids = ResolveIdIndexes(c->uid_indexes, c->uid_table);
  if (c->uids.size() != n)
    return fail("[deconsolidate] Reading consolidation posix failed, uids are ill-formed");
  c->error = 0;
  return c;
}

}  // namespace tovi
