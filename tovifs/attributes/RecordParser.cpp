// Merging every stored attribute record of a directory, and the dump of one mapping.
#include "tovifs/attributes/RecordParser.h"

#include <cstdio>
#include <sstream>

#include "tovifs/attributes/Base91.h"
#include "tovifs/attributes/ConsolidationRun.h"
#include "tovifs/attributes/HiddenObjects.h"
#include "tovifs/attributes/LinkRecords.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

namespace {

// Collects the attribute records stored in one directory's hidden objects and merges them into one
// record per object hash. Single records, partial consolidations and the latest consolidation are
// first filed by hash and timestamp, and only then folded from oldest to newest, so the order in
// which sources are read matters only when timestamps tie. ACL payloads go straight to their own
// map. When a diagnostic map is passed, every record filed is also noted there with its sources,
// and the text dump at the end is printed from that map.
constexpr int64_t kNs = 1000000000;

using RecordsByHash = std::map<std::string, std::map<int64_t, PosixAttributes>>;

// The record's own ctime wins when it is at least one second past the epoch; otherwise the payload
// time, in whole seconds, stands in. A ctime of 5 s and 7 ns gives 5000000007, while a ctime of 0
// with payload time 9 gives 9000000000.
int64_t RecordTimestamp(const PosixAttributes& r, int64_t payload_time) {
  if (r.st_ctim.sec >= 1)
    return r.st_ctim.sec * kNs + r.st_ctim.nsec;
  return payload_time * kNs;
}

// Files `r` under its hash and timestamp; false when that timestamp was already taken.
bool File(RecordsByHash& records, const PosixAttributes& r, int64_t payload_time) {
  // emplace keeps the record already there, so on equal timestamps the source filed first wins:
  // singles, then partials, then the consolidation.
  return records[r.record_hash].emplace(RecordTimestamp(r, payload_time), r).second;
}

void AddInput(PosixMappings* mappings, const std::string& hash,
              std::vector<std::string> sources, AttributeSourceType type,
              const PosixAttributes& r) {
  if (!mappings)
    return;
  // The first input for a hash creates its entry, with uri still "UNMAPPED". The map compares only
  // the high half, so hashes that share it share an entry.
  PosixMapping& m = (*mappings)[Hash128::FromBytes(hash)];
  m.inputs.push_back(PosixMappingInput{std::move(sources), type, r});
}

// A default record has ids and mode 0, which would read as real values; the merge starts from "not
// set" instead.
PosixAttributes EmptyMerged() {
  PosixAttributes r;
  r.st_uid = kIdNotSet;
  r.st_gid = kIdNotSet;
  r.st_mode = kModeNotSet;
  return r;
}

}  // namespace

// Adds to `result` without clearing it, and a hash already present there keeps its old record.
// `mappings` may be null, which turns off the diagnostic notes.
PosixRecordMap& ParseRecords(PosixRecordMap& result, const LocationParser& parser,
                             const RecordList& hidden, const RecordList& listing, AclMap& acls,
                             RecordList& link_records, const std::string& directory,
                             PosixMappings* mappings, ErrorList* errors) {
  AssembleListingRecords(hidden, link_records, false, "");
  PayloadGroupMap singles, acl_groups, partials;
  ComputePayloadFromRecords(hidden, singles, acl_groups, partials, nullptr, nullptr, 0, errors);

  for (const auto& [key, g] : acl_groups) {
    // An ACL payload shorter than its length field cannot be read and is skipped.
    if (g.failed || g.payload.size() < 4)
      continue;
    // The length is little-endian: bytes 05 00 00 00 mean 5. Each char goes through uint8_t first,
    // since a signed char of 0x80 or more would otherwise set all the higher bits.
    const uint32_t length = static_cast<uint8_t>(g.payload[0]) |
                            (uint32_t(static_cast<uint8_t>(g.payload[1])) << 8) |
                            (uint32_t(static_cast<uint8_t>(g.payload[2])) << 16) |
                            (uint32_t(static_cast<uint8_t>(g.payload[3])) << 24);
    // The length field is capped by the bytes present, so a length of 10 in a 9-byte payload keeps
    // the 5 bytes after the field.
    acls[key] = g.payload.substr(4, std::min<size_t>(length, g.payload.size() - 4));
  }

  RecordsByHash records;
  for (const auto& [key, g] : singles) {
    if (g.failed) {
      if (errors)
        errors->emplace_back(g.object_names.front(), "Failed to join payload parts");
      continue;
    }
    PosixAttributes r;
    if (!DecodeSingleGroup(g, r))
      continue;
    const std::string& name = r.origin_object;
    // The search for the hidden component leaves out the last four characters of the name; a
    // shorter name gives an empty head.
    const std::string_view head =
        std::string_view(name).substr(0, name.size() >= 4 ? name.size() - 4 : 0);
    const size_t at = head.find(kHiddenComponent);
    // The hash text begins 6 characters past the match, or at 5 without one, and runs to the next
    // "/" or the end. The min matters because substr throws when its start lies beyond the string.
    const size_t start = std::min(name.size(), at == std::string_view::npos ? size_t{5} : at + 6);
    const size_t end = name.find('/', start);
    std::string text =
        name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    uint8_t hash[16] = {};
    // Two characters carry 13 bits, so a 16-byte hash needs ten pairs, or twenty characters.
    // Ill-formed or shorter text cannot name an object, and its record is dropped.
    const size_t n = Base91Decode(text, hash, 0, sizeof hash);
    if (n == SIZE_MAX || n < sizeof hash)
      continue;
    r.record_hash.assign(reinterpret_cast<char*>(hash), sizeof hash);
    // A duplicate is only logged: the earlier record stays in the merge, but this one is still
    // added to the diagnostic inputs below.
    if (!File(records, r, static_cast<int64_t>(g.time)))
      LogPrintf(kLogWarning, "Duplicate timestamp %lu found for %s",
                static_cast<unsigned long>(RecordTimestamp(r, static_cast<int64_t>(g.time))),
                directory.c_str());
    AddInput(mappings, r.record_hash, g.object_names,
             g.object_names.size() > 1 ? AttributeSourceType::SINGLE_PART
                                       : AttributeSourceType::SINGLE,
             r);
  }

  for (const auto& [key, g] : partials) {
    if (g.failed) {
      if (errors)
        errors->emplace_back(g.object_names.front(), "Failed to join payload parts");
      continue;
    }
    ConsolidationPtr c = ReadConsolidatedPayload(g.payload, 1);
    // An unreadable partial is logged at debug level and skipped, without an entry in `errors`;
    // the other sources still count.
    if (c->error != 0) {
      LogPrintf(kLogDebug, "Error reading partially consolidated payload in ParseRecords [%s]",
                directory.c_str());
      continue;
    }
    for (size_t i = 0; i < c->hashes.size(); ++i) {
      PosixAttributes r = EntryToRecord(*c, i);
      File(records, r, static_cast<int64_t>(g.time));
      AddInput(mappings, r.record_hash, g.object_names, AttributeSourceType::PARTIAL, r);
    }
  }

  ConsolidationPtr c = ReadLatestConsolidation(hidden, directory, directory, 3600, 300, errors);
  // Entries may hold truncated hashes, so this must run before the loop below files them by full
  // hash.
  c->RestoreFullHashes(parser, listing, false);
  for (size_t i = 0; i < c->hashes.size(); ++i) {
    // An entry whose object is not listed any more has no full hash to be filed under.
    if (c->truncated_hashes[i].bits < 128 && c->hashes[i] == Hash128{})
      continue;
    PosixAttributes r = EntryToRecord(*c, i);
    // The consolidation's timestamp is in seconds, and serves only entries without a usable ctime.
    File(records, r, c->timestamp);
    AddInput(mappings, r.record_hash, {c->origin_name}, AttributeSourceType::CONSOLIDATED, r);
  }

  for (const auto& [hash, by_time] : records) {
    PosixAttributes merged = EmptyMerged();
    // The inner map is ordered by timestamp, so newer fields overwrite older ones one by one. Mode
    // 0755 (mask 0x10) followed by an mtime-only record (0x40) gives mask 0x50 with both values.
    for (const auto& [time, r] : by_time) {
      // A record with no fields wipes everything older, and later records build up from "not set"
      // again. The hash is kept so that, if this is the newest record, the result is still filed
      // under its object with mask 0.
      if (r.mask == 0) {
        merged = EmptyMerged();
        merged.record_hash = r.record_hash;
        continue;
      }
      merged.record_hash = r.record_hash;
      merged.mask = static_cast<uint8_t>(merged.mask | r.mask);
      merged.origin_object = r.origin_object;
      merged.timestamp_nsec = r.timestamp_nsec;
      if (r.mask & kMaskMode)
        merged.st_mode = r.st_mode;
      if (r.mask & kMaskMtime)
        merged.st_mtim = r.st_mtim;
      if (r.mask & kMaskCtime)
        merged.st_ctim = r.st_ctim;
      if (r.mask & kMaskAcl)
        merged.acl_hash = r.acl_hash;
      if (r.mask & kMaskDefaultAcl)
        merged.default_acl_hash = r.default_acl_hash;
    }
    merged.persisted = kPersistedFromStore;
    result.emplace(merged.record_hash, merged);
  }

  // Hashes cannot be turned back into names, so each listed object outside the hidden directory is
  // hashed and looked up. Entries that no listed object matches stay "UNMAPPED".
  if (mappings) {
    const std::string hidden_dir = "/" + std::string(kHiddenDir);
    for (const auto& record : listing) {
      if (!record || record->name().find(hidden_dir) != std::string::npos)
        continue;
      const CLOUDURI location = parser(record->name());
      const std::string text = location.prefix + location.name;
      if (auto it = mappings->find(Hash128::FromBytes(HashBlake3(text, 16))); it != mappings->end())
        it->second.uri = text;
    }
  }
  return result;
}

namespace {

std::string Escaped(std::string_view text) {
  std::string out = "\"";
  // Iterating as unsigned char keeps raw hash bytes in 0 to 255, so 0xFF becomes "\xff" and not a
  // sign-extended number.
  for (unsigned char ch : text) {
    if (ch < 0x20 || ch > 0x7E || ch == '"') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", ch);
      out += buf;
    } else {
      out.push_back(static_cast<char>(ch));
    }
  }
  out.push_back('"');
  return out;
}

const char* SourceName(AttributeSourceType t) {
  switch (t) {
    case AttributeSourceType::SINGLE:
      return "SINGLE";
    case AttributeSourceType::SINGLE_PART:
      return "SINGLE_PART";
    case AttributeSourceType::PARTIAL:
      return "PARTIAL";
    case AttributeSourceType::PARTIAL_PART:
      return "PARTIAL_PART";
    case AttributeSourceType::CONSOLIDATED:
      return "CONSOLIDATED";
    case AttributeSourceType::CONSOLIDATED_PART:
      return "CONSOLIDATED_PART";
  }
  // Reached only for a value outside the enum; the dump then leaves the source type blank.
  return nullptr;
}

}  // namespace

void DumpAttributeRecords(const PosixMapping& mapping, std::ostream& out) {
  auto line = [&out](const std::string& text) { out << text << '\n' << std::flush; };
  line("  - uri: " + Escaped(mapping.uri));
  line("    inputs:");
  for (const PosixMappingInput& input : mapping.inputs) {
    const char* name = SourceName(input.source_type);
    line(std::string("     - source_type: ") + (name ? "\"" + std::string(name) + "\"" : ""));
    line("       attributes:");
    const PosixAttributes& a = input.attributes;
    // Without the cast a uint8_t would print as a character. std::dec must follow, because the
    // base sticks to the caller's stream.
    out << "         mask: 0x" << std::hex << static_cast<unsigned>(a.mask) << std::dec << '\n'
        << std::flush;
    line("         timestamp_nsec: " + std::to_string(a.timestamp_nsec));
    line("         record_hash: " + Escaped(a.record_hash));
    line("         acl_hash: " + Escaped(a.acl_hash));
    line("         default_acl_hash: " + Escaped(a.default_acl_hash));
    line("         location_id: " + std::to_string(a.location_id));
    line("         persisted: " + std::to_string(a.persisted));
    line(std::string("         cloud_metadata_written: ") + (a.cloud_metadata_written ? "1" : "0"));
    // Written in octal after a literal 0, so 0755 reads "0755" and a mode that is not set reads
    // "0177777".
    out << "         st_mode: 0" << std::oct << a.st_mode << std::dec << '\n' << std::flush;
    line("         st_uid: " + std::to_string(a.st_uid));
    line("         st_gid: " + std::to_string(a.st_gid));
    const struct {
      const char* key;
      const AttributeTime* time;
    } times[] = {{"st_atim", &a.st_atim}, {"st_mtim", &a.st_mtim}, {"st_ctim", &a.st_ctim}};
    for (const auto& t : times)
      line(std::string("         ") + t.key + ": " + std::to_string(t.time->sec) + "." +
           std::to_string(t.time->nsec));
    line("         sources:");
    for (const std::string& source : input.sources)
      line("         - " + Escaped(source));
  }
}

std::string PosixMappingsText(const LocationParser& parser, const RecordList& hidden,
                              const RecordList& listing, const std::string& directory) {
  PosixRecordMap objects;
  AclMap acls;
  RecordList links;
  PosixMappings mappings;
  ErrorList errors;
  // Only the mappings and errors are printed; the merged records, ACLs and links are discarded on
  // return.
  ParseRecords(objects, parser, hidden, listing, acls, links, directory, &mappings, &errors);
  std::ostringstream out;
  out << "posix_mappings:\n  directory: " << directory << "\n  records: " << listing.size()
      << "\n  attribute_records: " << hidden.size() << "\n";
  if (!mappings.empty()) {
    out << "  objects:\n";
    for (const auto& entry : mappings) {
      DumpAttributeRecords(entry.second, out);
      out << "\n";
    }
  }
  if (!errors.empty()) {
    out << "ERRORS: " << errors.size() << "\n";
    // An escape takes four characters and the terminator, which fits in the 8 bytes.
    char hex[8];
    for (const auto& [record, message] : errors) {
      out << "  - \"" << message << " : ";
      for (unsigned char c : record) {
        if (c >= 0x20 && c <= 0x7E && c != '"') {
          out << static_cast<char>(c);
        } else {
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out << hex;
        }
      }
      out << "\"\n";
    }
  }
  return out.str();
}

}  // namespace tovi
