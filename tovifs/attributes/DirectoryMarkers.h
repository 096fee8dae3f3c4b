// Directory markers: per subdirectory, a positive ("exists") or negative ("removed") marker
// object in the parent's hidden attribute directory, and the routines that read them back
// from a listing. Reentrant; BLAKE3 digests take the process-wide lock.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tovifs/attributes/ConsolidatedAttributes.h"

namespace tovi {

// Negative markers whose directory is not listed are dropped after this age.
inline constexpr uint64_t kObsoleteMarkerSeconds = 432000;

struct MarkerState {
  bool positive = false;
  std::string path;
  uint64_t time = 0;  // seconds
};

using MarkerMap = std::map<std::string, MarkerState>;

bool SameLocation(const CLOUDURI& a, const CLOUDURI& b);

// Fills the positive and negative marker locations of a directory; -1 for the bucket root.
int DirectoryMarkerLocations(const CLOUDURI& directory, CLOUDURI& positive, CLOUDURI& negative,
                             size_t period);
// The markers that mkdir and rmdir of buckets with "ignore-empty-prefixes" write: those of
// DirectoryMarkerLocations with the marker text split every `split_at` characters (0 or less:
// not split). 0, or -1 when the location names no directory below the bucket.
int IsValidDirectoryMarker(const CLOUDURI& location, int64_t split_at, CLOUDURI& positive,
                           CLOUDURI& negative);

bool CollectDirectoryMarkers(const std::string& directory, const LocationParser& parser,
                             const RecordList& markers, std::vector<CLOUDURI>& obsolete,
                             MarkerMap& newest, std::vector<std::string>* marker_paths);

bool AmbiguousMarkerResolution(const CLOUDURI& directory, const LocationParser& parser,
                               const RecordList& listed, const RecordList& markers,
                               std::vector<CLOUDURI>& obsolete,
                               std::vector<std::string>& ambiguous, size_t period);

bool FilterDeadPrefixes(const CLOUDURI& directory, const LocationParser& parser,
                        std::vector<CLOUDURI>& to_write, RecordList& listed,
                        const RecordList& markers, const std::set<std::string>& live,
                        const std::set<std::string>& dead, size_t period);

bool ReconcileDirectoryMarkers(const std::string& directory, const LocationParser& parser,
                               const RecordList& listed, const RecordList& markers,
                               std::vector<CLOUDURI>& to_delete,
                               std::vector<CLOUDURI>& to_create,
                               std::vector<std::string>& marker_paths, size_t period);

// "[ " + the fields joined by " + " + " ]".
std::string DescribeLocation(const CLOUDURI& location);

}  // namespace tovi
