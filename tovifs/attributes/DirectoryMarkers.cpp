// Directory marker names and their reconciliation with listings.
#include "tovifs/attributes/DirectoryMarkers.h"

#include <chrono>

#include "tovifs/attributes/Attributes_internal.h"
#include "tovifs/attributes/ConsolidationRun.h"
#include "tovifs/attributes/HiddenObjects.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

namespace {

using attributes_internal::NowSeconds;

// Decides, from a listing of one directory and the marker objects found with it, which
// subdirectories count as existing or removed, and which markers to write or delete.
// CollectDirectoryMarkers reduces the markers to the newest state per marker name; its three
// callers then look up listed directories in that map under the name DirectoryMarkerLocations
// would give them. Names are digests, so they are compared and not turned back into directories,
// and `period` must match the one the markers were written with. Results go into the callers'
// vectors; no object is created or deleted here.
const std::string& MarkerPattern() {
  static const std::string pattern = std::string(kHiddenComponent) + "/d/";
  return pattern;
}

// Names below a hidden directory belong to attribute objects, not to user content, so they take no
// part in the reconciliation.
bool IsObjectRecord(const CloudList::TransportRecord& r) {
  return r.name().find(kHiddenDir) == std::string::npos;
}

// The leaf of a directory location: its name, else the last component of its prefix.
std::string DirectoryLeaf(const CLOUDURI& d, std::string* parent) {
  if (!d.name.empty()) {
    if (parent)
      *parent = d.prefix;
    return d.name;
  }
  std::string p = d.prefix;
  // Without dropping the final slash, rfind would find it and the leaf would be empty. Prefix
  // "a/b/" gives parent "a/" and leaf "b"; "b/" gives parent "" and leaf "b"; an empty prefix
  // gives an empty leaf.
  if (!p.empty() && p.back() == '/')
    p.pop_back();
  const size_t slash = p.rfind('/');
  if (parent)
    *parent = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The name depends on the leaf alone; the parent shows in where the marker lies.
std::string MarkerNameOf(const CLOUDURI& d, size_t period) {
  return DirectoryMarkerName(DirectoryLeaf(d, nullptr), period);
}

}  // namespace

// Compares the fields as text, so one directory written as prefix "a/b/" and as prefix "a/" with
// name "b" counts as two locations.
bool SameLocation(const CLOUDURI& a, const CLOUDURI& b) {
  return a.leading == b.leading && a.bucket == b.bucket && a.prefix == b.prefix &&
         a.name == b.name && a.scheme == b.scheme;
}

std::string DescribeLocation(const CLOUDURI& l) {
  return "[ " + l.leading + " + " + l.bucket + " + " + l.prefix + " + " + l.name + " + " +
         l.scheme + " ]";
}

// Returns -1 with both outputs untouched when the leaf is empty. For prefix "a/b/" both markers
// get the prefix "a/" plus the hidden directory and "d/", and their names differ in the sign
// alone.
int DirectoryMarkerLocations(const CLOUDURI& directory, CLOUDURI& positive, CLOUDURI& negative,
                             size_t period) {
  std::string parent;
  const std::string leaf = DirectoryLeaf(directory, &parent);
  if (leaf.empty())
    return -1;
  // A parent of "/" and an empty one both stand for the top of the bucket and must yield the same
  // marker prefix.
  if (parent == "/")
    parent.clear();
  const std::string name = DirectoryMarkerName(leaf, period);
  // Copying the whole directory carries leading, bucket and scheme over to the markers.
  positive = directory;
  positive.prefix = parent + std::string(kHiddenDir) + std::string(kMarkerArea);
  negative = positive;
  positive.name = "+" + name;
  negative.name = "-" + name;
  return 0;
}

int IsValidDirectoryMarker(const CLOUDURI& location, int64_t split_at, CLOUDURI& positive,
                           CLOUDURI& negative) {
  // A negative split must not reach the cast, where it would become a huge period; it is treated
  // as 0.
  const size_t period = split_at > 0 ? static_cast<size_t>(split_at) : 0;
  return DirectoryMarkerLocations(location, positive, negative, period);
}

// Groups the markers by name and time, puts the newest of each name into `newest` and appends the
// older ones to `obsolete`. A malformed name makes the result false, yet the remaining markers are
// still handled. With `marker_paths` given, the paths of accepted markers are added, old and new
// alike.
bool CollectDirectoryMarkers(const std::string& directory, const LocationParser& parser,
                             const RecordList& markers, std::vector<CLOUDURI>& obsolete,
                             MarkerMap& newest, std::vector<std::string>* marker_paths) {
  bool ok = true;
  std::map<std::string, std::map<uint64_t, MarkerState>> states;
  for (const auto& record : markers) {
    if (!record)
      continue;
    const size_t at = record->name().find(MarkerPattern());
    // A name that ends right after the pattern is the marker area itself; it is skipped without a
    // warning, and text[0] below can rely on a character being there.
    if (at == std::string::npos || at + MarkerPattern().size() >= record->name().size())
      continue;
    const std::string text = record->name().substr(at + MarkerPattern().size());
    // A sign with nothing behind it is refused too, since substr(1) would give an empty key.
    if ((text[0] != '+' && text[0] != '-') || text.size() == 1) {
      LogPrintf(kLogWarning, "Consolidating [%s] marker name %s is not valid. Will be ignored",
                directory.c_str(), text.c_str());
      ok = false;
      continue;
    }
    // Milliseconds become whole seconds, the unit of the ages checked later. Markers of one name
    // and one second share a slot, which the later record takes.
    const uint64_t time = record->time() / 1000;
    states[text.substr(1)][time] = MarkerState{text[0] == '+', record->name(), time};
    if (marker_paths)
      marker_paths->push_back(record->name());
  }
  // Each inner map came into being by an insertion, so it is not empty and std::prev(end()) is
  // valid. States at 100, 200 and 300 leave 300 in `newest` and send 100 and 200 to `obsolete`.
  for (auto& [name, by_time] : states) {
    newest[name] = std::prev(by_time.end())->second;
    for (auto it = by_time.begin(); it != std::prev(by_time.end()); ++it)
      obsolete.push_back(parser(it->second.path));
  }
  return ok;
}

namespace {

// A marker whose directory is not listed: a positive one is obsolete once past the grace age
// (the listing may predate a new mkdir), a negative one after five days.
bool UnlistedMarkerObsolete(const MarkerState& s, uint64_t now) {
  // Adding to the marker's time, instead of subtracting it from `now`, keeps the unsigned
  // arithmetic from wrapping when a marker is dated ahead of the local clock.
  if (s.positive)
    return s.time + kAttributeGraceSeconds < now;
  return s.time + kObsoleteMarkerSeconds < now;
}

}  // namespace

// Finds listed directories that no marker speaks for. A marker of either sign settles the matter
// here; names without one go to `ambiguous`. `obsolete` collects superseded markers and aged ones
// whose directory is not listed.
bool AmbiguousMarkerResolution(const CLOUDURI& directory, const LocationParser& parser,
                               const RecordList& listed, const RecordList& markers,
                               std::vector<CLOUDURI>& obsolete,
                               std::vector<std::string>& ambiguous, size_t period) {
  const uint64_t now = NowSeconds();
  const std::string text = DescribeLocation(directory);
  MarkerMap newest;
  const bool ok = CollectDirectoryMarkers(text, parser, markers, obsolete, newest, nullptr);
  for (const auto& record : listed) {
    if (!record || !IsObjectRecord(*record) || record->kind() != 'D')
      continue;
    const CLOUDURI location = parser(record->name());
    // The listing can contain the directory itself, whose marker belongs in its parent's area and
    // not in this one.
    if (SameLocation(location, directory))
      continue;
    auto it = newest.find(MarkerNameOf(location, period));
    if (it == newest.end())
      ambiguous.push_back(record->name());
    else
      newest.erase(it);
  }
  // Directories matched above were erased, so what is left in `newest` are markers without a
  // listed directory.
  for (const auto& [name, state] : newest) {
    if (UnlistedMarkerObsolete(state, now))
      obsolete.push_back(parser(state.path));
  }
  if (!ambiguous.empty() && !obsolete.empty())
    LogPrintf(kLogTrace,
              "AmbiguousMarkerResolution [%s] found %lu ambiguous records and %lu  obsolete "
              "markers to remove",
              text.c_str(), static_cast<unsigned long>(ambiguous.size()),
              static_cast<unsigned long>(obsolete.size()));
  return ok;
}

// `live` and `dead` hold record names whose status the caller has settled; they take precedence
// over stored markers and are queued as new positive and negative ones. Directories in neither set
// are judged by their newest marker.
bool FilterDeadPrefixes(const CLOUDURI& directory, const LocationParser& parser,
                        std::vector<CLOUDURI>& to_write, RecordList& listed,
                        const RecordList& markers, const std::set<std::string>& live,
                        const std::set<std::string>& dead, size_t period) {
  const std::string text = DescribeLocation(directory);
  MarkerMap newest;
  // Superseded markers end in this local list, since reporting them is not part of this function's
  // results.
  std::vector<CLOUDURI> discarded;
  const bool ok = CollectDirectoryMarkers(text, parser, markers, discarded, newest, nullptr);
  for (const std::string& path : live) {
    CLOUDURI positive, negative;
    if (DirectoryMarkerLocations(parser(path), positive, negative, period) == 0)
      to_write.push_back(positive);
  }
  for (const std::string& path : dead) {
    CLOUDURI positive, negative;
    if (DirectoryMarkerLocations(parser(path), positive, negative, period) == 0)
      to_write.push_back(negative);
  }
  RecordList kept;
  for (const auto& record : listed) {
    bool keep = true;
    // Null records, other kinds and hidden objects pass through unchanged and in order.
    if (record && IsObjectRecord(*record) && record->kind() == 'D') {
      const CLOUDURI location = parser(record->name());
      if (!SameLocation(location, directory)) {
        // `dead` is tested first, so a name in both sets is dropped. A directory without a marker
        // stays listed, with a warning; one whose newest marker is negative goes.
        if (dead.count(record->name())) {
          keep = false;
        } else if (!live.count(record->name())) {
          auto it = newest.find(MarkerNameOf(location, period));
          if (it == newest.end())
            LogPrintf(kLogWarning,
                      "Filtering directories [%s] did not manage to resolve directory %s status. "
                      "Something went wrong",
                      text.c_str(), record->name().c_str());
          else if (!it->second.positive)
            keep = false;
        }
        if (!keep)
          LogPrintf(kLogTrace, "Filtering dead prefix in %s, filtered out %s", text.c_str(),
                    record->name().c_str());
      }
    }
    if (keep)
      kept.push_back(record);
  }
  listed = std::move(kept);
  return ok;
}

// Works out the changes that bring the stored markers in line with the listing. A listed directory
// with a time needs a positive marker, one with time 0 a negative one; a marker of the opposite
// sign is replaced, and a matching one stays as it is.
bool ReconcileDirectoryMarkers(const std::string& directory, const LocationParser& parser,
                               const RecordList& listed, const RecordList& markers,
                               std::vector<CLOUDURI>& to_delete,
                               std::vector<CLOUDURI>& to_create,
                               std::vector<std::string>& marker_paths, size_t period) {
  const uint64_t now = NowSeconds();
  MarkerMap newest;
  const bool ok =
      CollectDirectoryMarkers(directory, parser, markers, to_delete, newest, &marker_paths);
  bool has_objects = false;
  for (const auto& record : listed) {
    if (!record || !IsObjectRecord(*record))
      continue;
    // The record of the directory itself has a name no longer than `directory`, so a longer name
    // means that something lies inside.
    if (record->name().size() > directory.size())
      has_objects = true;
    if (record->kind() != 'D')
      continue;
    const CLOUDURI location = parser(record->name());
    if (SameLocation(location, parser(directory)))
      continue;
    CLOUDURI positive, negative;
    if (DirectoryMarkerLocations(location, positive, negative, period) != 0)
      continue;
    auto it = newest.find(MarkerNameOf(location, period));
    const bool found = it != newest.end();
    // For a record with time 5000 and a newest marker "-X", "+X" is queued for creation and the
    // "-X" object for deletion.
    if (record->time() != 0) {
      if (!found || !it->second.positive)
        to_create.push_back(positive);
      if (found && !it->second.positive)
        to_delete.push_back(parser(it->second.path));
    } else {
      if (!found || it->second.positive)
        to_create.push_back(negative);
      if (found && it->second.positive)
        to_delete.push_back(parser(it->second.path));
    }
    // Keeps the age check below from treating the marker of a listed directory as unlisted.
    if (found)
      newest.erase(it);
  }
  for (const auto& [name, state] : newest) {
    if (UnlistedMarkerObsolete(state, now))
      to_delete.push_back(parser(state.path));
  }
  // The marker paths are candidates for removal when the directory turns out not to be a concrete
  // one; with objects present the list is emptied, so the caller gets none.
  if (has_objects)
    marker_paths.clear();
  else
    LogPrintf(kLogDebug,
              "Consolidating [%s] There are no object records outside of attribute but %lu attr, "
              "will remove %lu markers if not concrete dir",
              directory.c_str(), static_cast<unsigned long>(listed.size()),
              static_cast<unsigned long>(marker_paths.size()));
  return ok;
}

}  // namespace tovi
