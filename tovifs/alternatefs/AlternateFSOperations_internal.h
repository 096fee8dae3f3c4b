// Helpers shared by the stat, name, rename and attribute operations of AlternateFS.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

namespace tovi {

class AlternateFS;

// Whether a resolved path names a bucket itself (nothing below it) on a cloud back end.
bool IsBucketRootPath(AlternateFS& core, const std::string& resolved);

// Whether the resolution of `given` into `resolved` (with the resolver's findings) went through
// a symbolic link of a bucket that leads out of that bucket (to the local file system, another
// back end or another bucket).
bool LinkLeavesBucket(AlternateFS& core, const std::string& given, const std::string& resolved,
                      uint32_t findings);

// Whether a path that did not resolve keeps `error` as its reason: a loop, a look-up the back
// end could not answer (EIO), one whose answer did not come in time (ETIMEDOUT) or one the
// service refused (EACCES). Anything else is a missing name: a failed listing must not show as
// "No such file or directory".
inline bool IsUnresolvedReason(int error) {
  return error == ELOOP || error == EIO || error == ETIMEDOUT || error == EACCES;
}

// errno after a path that did not resolve (see IsUnresolvedReason).
inline void SetUnresolvedErrno() {
  if (!IsUnresolvedReason(errno)) {
    errno = ENOENT;
  }
}

}  // namespace tovi
