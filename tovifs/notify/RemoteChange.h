// What a received change event asks of this mount, checked before anything is touched: the
// paths it names are normalised, must stay inside the watched location's bucket and must not
// climb with "..". Events that fail the checks are refused, counted and logged.
#pragma once

#include <cstdint>
#include <string>

#include "tovifs/notify/FsEvent.h"

namespace tovi::notify {

struct RemoteChange {
  enum Kind { kNone, kDirectory, kCreated, kDeleted, kRenamed, kAttributes };
  Kind kind = kNone;
  bool is_dir = false;
  std::string path;      // normalised cloud URI of the object (the directory for kDirectory)
  std::string new_path;  // kRenamed: the normalised new URI
};

// "base" + "name" with exactly one "/" at the seam.
std::string JoinPath(const std::string& base, const std::string& name);

// Checks and resolves one received event. `base` is the watched location's bucket root, "/"
// and its path part (doubled slashes allowed). False when the event is refused (`reason`
// says why); the refusal is counted.
bool ResolveRemoteChange(const FsEvent& event, const std::string& base, RemoteChange* out,
                         std::string* reason);

// Events refused so far in this process.
uint64_t RefusedRemoteEvents();

// s3://bucket/a -> /tovi/s3/bucket/a (the form the file-system core names cloud paths in).
std::string CloudUriToCorePath(const std::string& uri);

}  // namespace tovi::notify
