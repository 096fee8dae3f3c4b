// The object versions this process stored, or changed the metadata of, by bucket and object
// name: a delete queued before such a change ended tells this process's versions from one
// another client stored at the name after the unlink.
//
// Thread-safe (one process-wide table, bounded: when full it starts again, and a version
// forgotten is only taken for another client's where its other signs say so too).
#pragma once

#include <string>

namespace tovi {

// Notes `version` (the back end's own text: a generation, an ETag) of `name` in `bucket`, with
// the tag the service gave it where that is another text (a Google object's ETag for its
// generation). An empty version is not noted.
void NoteOwnVersion(const std::string& bucket, const std::string& name, const std::string& version,
                    const std::string& tag = std::string());

// Whether `version` of `name` in `bucket` was noted.
bool IsOwnVersion(const std::string& bucket, const std::string& name, const std::string& version);

// The version noted with `tag` for `name` in `bucket`, or "".
std::string OwnVersionOfTag(const std::string& bucket, const std::string& name,
                            const std::string& tag);

}  // namespace tovi
