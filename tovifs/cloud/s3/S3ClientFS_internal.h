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

// A lock file of other clients' programs: its lower-cased extension is one of the
// exclusive-write extensions (option `exclwrite`). On a bucket with write conditions such a file
// is created "only if absent" and deleted before the call returns, so that two clients never
// both hold one.
inline bool IsLockFileName(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos)
    return false;
  std::string ext = name.substr(dot + 1);
  for (char& ch : ext)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return IsExclusiveWriteExtension(ext);
}

}  // namespace tovi::s3fs_internal
