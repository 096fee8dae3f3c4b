// Small helpers the source files of S3ClientFS share: errno kept across a successful call, the
// trailing "/" of directory texts, the test for a location that names only a bucket, the
// hidden marker object of a directory, and the test for a lock-file name.
#pragma once

#include <cctype>
#include <cerrno>
#include <string>

#include "tovifs/foundation/CLOUDURI.h"
#include "tovifs/foundation/CloudOptions.h"
#include "tovifs/metadata/CloudListing.h"

namespace tovi::s3fs_internal {

// Keeps errno at its entry value unless the operation sets a failure.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  void Restore() const { errno = saved_; }

 private:
  int saved_;
};

inline std::string WithSlash(std::string text) {
  if (text.empty() || text.back() != '/')
    text += '/';
  return text;
}

inline std::string WithoutSlash(std::string text) {
  while (!text.empty() && text.back() == '/')
    text.pop_back();
  return text;
}

inline bool BucketOnly(const CLOUDURI& location) {
  return (location.prefix.empty() || location.prefix == "/") && location.name.empty();
}

// The marker of a directory on a bucket with hidden directory markers: key + "/", the hidden
// attribute directory, "/", then "D/d".
inline CLOUDURI HiddenMarkerOf(CLOUDURI location) {
  std::string prefix = location.prefix == "/" ? std::string() : location.prefix;
  if (!location.name.empty())
    prefix += WithSlash(location.name);
  location.prefix = prefix + kHiddenMarkerText + "/";
  location.name = "D/d";
  return location;
}

// A lock file of other clients' programs (option `exclwrite`). On a bucket with write
// conditions such a file is created "only if absent" and deleted before the call returns, so
// that two clients never both hold one.
using tovi::IsLockFileName;

}  // namespace tovi::s3fs_internal
