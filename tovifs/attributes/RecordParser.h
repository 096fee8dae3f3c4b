// Record parsing: the attribute objects of one directory's hidden area (single records, ACL
// payloads, partial consolidations and the consolidation) merged into one PosixAttributes per
// object, with the optional diagnostic map and its text dump. Runs on the caller's thread.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tovifs/attributes/ConsolidatedAttributes.h"
#include "tovifs/attributes/PayloadGroups.h"

namespace tovi {

struct PosixMappingInput {
  std::vector<std::string> sources;
  AttributeSourceType source_type = AttributeSourceType::SINGLE;
  PosixAttributes attributes;
};

struct PosixMapping {
  std::string uri = "UNMAPPED";
  std::vector<PosixMappingInput> inputs;
};

// Diagnostic maps are ordered and looked up by the high half of the hash only.
struct HighHalfLess {
  bool operator()(const Hash128& a, const Hash128& b) const { return a.high < b.high; }
};
using PosixMappings = std::map<Hash128, PosixMapping, HighHalfLess>;

// Result and ACL maps: 16-byte record hash -> merged record; 4-byte ACL hash -> ACL text.
using PosixRecordMap = std::map<std::string, PosixAttributes>;
using AclMap = std::map<std::string, std::string>;

PosixRecordMap& ParseRecords(PosixRecordMap& result, const LocationParser& parser,
                             const RecordList& hidden, const RecordList& listing, AclMap& acls,
                             RecordList& link_records, const std::string& directory,
                             PosixMappings* mappings, ErrorList* errors);

// Appends the text of one mapping entry to `out` (flushed per line); leaves it in decimal.
void DumpAttributeRecords(const PosixMapping& mapping, std::ostream& out);

// The attribute dump of one directory (`directory` ends with "/"): the number of listed
// objects and of attribute objects, then each object's records as DumpAttributeRecords writes
// them, then the errors met while merging, each record name with every byte outside printable
// ASCII, and the double quote, written as "\x" and two hex digits.
std::string PosixMappingsText(const LocationParser& parser, const RecordList& hidden,
                              const RecordList& listing, const std::string& directory);

}  // namespace tovi
