// Reading the small files the programs take settings and secrets from: credential files,
// pairing records, notification settings, files to import. Such a file is a regular file, read
// with a size bound, opened non-blocking (a FIFO or a device named in its place is refused at
// once instead of read for ever or waited on), and, where it holds what decides whom the
// program trusts, owned by this user and writable by nobody else, as the record store's
// directories are.
//
// Thread-safe: the functions keep no state.
#pragma once

#include <cstdint>
#include <string>

namespace tovi {

// The longest credential file, pairing record or settings file read (1 MiB).
inline constexpr uint64_t kMaxTrustedFileBytes = uint64_t{1} << 20;

struct TrustedFileRule {
  uint64_t max_bytes = kMaxTrustedFileBytes;
  bool follow_links = false;  // false: a symbolic link in place of the file is refused
  bool private_to_user = true;  // owned by this user and writable by nobody else
};

// The bytes of the file at `path` into *text. On failure false, errno set and *why (when not
// null) the reason as words that follow the path ("is a FIFO, not a regular file", "is larger
// than 1048576 bytes", "belongs to another user (uid 1000)", "may be written by other users
// (mode 0666)", "cannot be opened: No such file or directory").
bool ReadTrustedFile(const std::string& path, const TrustedFileRule& rule, std::string* text,
                     std::string* why);

// Why the directory `dir` may not hold files this user trusts (a symbolic link, no directory,
// owned by another user, writable by other users), as words that follow its name; "" when it
// may. A directory that does not exist is "" as well: there is nothing in it to trust.
std::string UntrustedDirectoryReason(const std::string& dir);

}  // namespace tovi
