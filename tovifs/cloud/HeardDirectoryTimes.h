// The times directories show while their records have none: a directory that exists as a
// listed prefix carries no time of its own, and would show 1970 until its attribute record is
// read. A directory heard of from another mount shows the change's time; others the time the
// mount first saw them.
//
// Thread-safe (one process-wide table, bounded: the directories heard of longest ago go first).
#pragma once

#include <cstdint>
#include <string>

namespace tovi {

// Notes that the directory `cloud` ("s3://bucket/a/b", a trailing "/" ignored) was made or
// moved there at `claimed_ns` (nanoseconds since 1970, as the change event says) as heard at
// `heard_ns`. A claimed time that is not positive or lies after the hearing is not taken; the
// hearing's time stands in. Only the time a directory shows comes from here.
void NoteHeardDirectoryTime(const std::string& cloud, int64_t claimed_ns, int64_t heard_ns);

// The time noted for `cloud`, or 0.
int64_t HeardDirectoryTimeNs(const std::string& cloud);

// Forgets every noted time (for tests and remounts).
void ClearHeardDirectoryTimes();

}  // namespace tovi
