// The consolidation run of one directory: read the newest stored consolidation, bring it up to
// date with the listing, decide which attribute objects are merged, deleted at once or deleted
// once the new consolidation is stored, merge, shorten the hashes and name the new parts. No
// cloud request is made here; the caller lists before and stores and deletes after. Runs on
// the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tovifs/attributes/ConsolidatedAttributes.h"
#include "tovifs/attributes/PayloadGroups.h"

namespace tovi {

// Single records whose object is not listed, and positive directory markers whose directory
// is not listed, are only deleted once they are older than this, so that a new file or a new
// directory that a stale listing does not show yet keeps its attributes.
inline constexpr uint64_t kAttributeGraceSeconds = 3600;

// Reads `count` full hashes from the content of the named object (16 bytes each).
using HashProvider = std::function<std::vector<Hash128>(const std::string& object, size_t count)>;

ConsolidationPtr ReadLatestConsolidation(const RecordList& hidden, const std::string& directory,
                                         const std::string& directory_text, uint64_t period,
                                         uint64_t offset, ErrorList* errors);

bool DropVanishedEntries(const LocationParser& parser, const RecordList& listing,
                         ConsolidationPtr& c, const std::string& directory);

void GetEntriesToDeleteOrMerge(const LocationParser& parser, const RecordList& listing,
                               const RecordList& hidden, std::set<std::string>& deletion,
                               std::set<std::string>& cleanup,
                               std::map<std::string, std::vector<std::string>>& unreferenced_acl,
                               std::vector<PosixAttributes>& merge,
                               std::set<std::string>& old_consolidations,
                               uint64_t merge_threshold);

bool MergeIntoConsolidation(Consolidation& c, std::vector<PosixAttributes>& merge,
                            std::set<std::string>& cleanup);

void CollectUnreferencedAcl(std::map<std::string, std::vector<std::string>> unreferenced_acl,
                            const Consolidation& c, std::set<std::string>& deletion);

// Returns the merge threshold when a new consolidation was named (its parts appended to
// `part_names`, the full hashes of its entries in `hash_text`), else 0. The caller stores the
// first part with `hash_text` as content unless CheckForNewerConsolidation says otherwise, then
// deletes `cleanup`; `deletion` is deleted in any case.
uint64_t TruncateConsolidationHashes(const std::string& directory, uint64_t period,
                                     uint64_t offset, const LocationParser& parser,
                                     const RecordList& listing, const RecordList& hidden,
                                     std::set<std::string>& deletion,
                                     std::set<std::string>& cleanup,
                                     std::vector<std::string>& part_names,
                                     const HashProvider& hash_provider, std::string& hash_text,
                                     uint64_t merge_threshold, size_t split_period,
                                     int64_t max_name_length);

// The merge threshold now - (offset + now mod period) in whole seconds.
uint64_t ConsolidationThreshold(uint64_t now_seconds, uint64_t period, uint64_t offset);

// TruncateConsolidationHashes with the threshold taken from the wall clock.
uint64_t TruncateConsolidationHashesNow(const std::string& directory, uint64_t period,
                                        uint64_t offset, const LocationParser& parser,
                                        const RecordList& listing, const RecordList& hidden,
                                        std::set<std::string>& deletion,
                                        std::set<std::string>& cleanup,
                                        std::vector<std::string>& part_names,
                                        HashProvider hash_provider, std::string& hash_text,
                                        size_t split_period, int64_t max_name_length);

}  // namespace tovi
