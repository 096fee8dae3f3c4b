// Directory streams of the core: the in-memory listing of one open stream, and the table of open
// streams with its per-directory index of dirty marks and build times.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovifs/alternatefs/AlternateFS.h"

namespace tovi {

// Kinds of listing (DirectoryStream::kind).
inline constexpr uint32_t kListingLocal = 0;            // a local directory (platform stream)
inline constexpr uint32_t kListingBackEnd = 0x10000;    // a back end's listing
inline constexpr uint32_t kListingAboveRoot = 0x20000;  // "/" and the levels above the cloud root
                                                        // (plus the level's path length)
inline constexpr uint32_t kListingCloudRoot = 0x30000;  // the cloud root directory
inline constexpr uint32_t kListingAuxiliary = 0x40000;  // the selector's auxiliary file system

// One open directory stream. The stream's own mutex guards every field; it is held by the
// thread that reads, positions or rebuilds this stream (a rebuild lists the directory while
// holding it, which stalls only readers of this one stream). Lock order: a stream's mutex
// before the table's mutex.
class DirectoryStream {
 public:
  struct Entry {
    DirectoryEntry record;
    uint32_t cookie = 0;
    bool name_too_long = false;  // the name does not fit a DirectoryEntry: readdir reports it
  };

  std::mutex mutex;         // guards the fields below
  int descriptor = -1;      // the fake directory handle's descriptor, -1 when none
  std::string path;         // resolved directory path, ending in "/"
  std::string caller_path;  // the path as the caller gave it
  uint32_t kind = kListingLocal;
  bool platform = false;  // read through the platform's directory stream
  bool back_end = false;  // listed through a back end (refreshes list it again)
  uint8_t listing_flags = 0;
  std::vector<Entry> entries;
  uint64_t position = 0;  // index of the next entry to return
  // The entries replaced by the last rebuild: a record handed out just before it stays valid
  // until the next call on the stream.
  std::vector<Entry> previous;
};

using DirectoryStreamPtr = std::shared_ptr<DirectoryStream>;

// The open streams of one AlternateFS and, per directory path, the streams open on it with
// their dirty mark and build time. Thread-safe: mutex_ guards both maps and is never held
// across a back-end call or while a stream's mutex is taken.
class DirectoryStreamTable {
 public:
  // Longest age of a listing that is handed out without rebuilding it (6 s).
  static constexpr uint64_t kMaxListingAgeNs = 5'999'999'999ull;

  void Add(const DirectoryStreamPtr& stream, uint64_t now_ns);
  DirectoryStreamPtr Find(DirectoryStream* handle) const;
  // Removes the stream from the table and from its path's entry (the path entry goes when it
  // holds no stream any more). Null for a stream the table does not know.
  DirectoryStreamPtr Remove(DirectoryStream* handle);
  // Sets the dirty mark of every stream open on a directory path (with trailing "/"); answers
  // how many streams were marked.
  uint64_t MarkDirty(const std::string& directory);
  // Whether the stream's listing is dirty or older than kMaxListingAgeNs.
  bool IsStale(DirectoryStream* handle, const std::string& path, uint64_t now_ns) const;
  // Clears the dirty mark and records a new build time; answers the streams open on the path.
  uint64_t Rebuilt(DirectoryStream* handle, const std::string& path, uint64_t now_ns);
  // Test and diagnostics aids.
  uint64_t StreamCount() const;
  uint64_t StreamsOnPath(const std::string& path) const;
  bool IsDirty(DirectoryStream* handle, const std::string& path) const;

 private:
  struct Mark {
    bool dirty = false;
    uint64_t built_ns = 0;
  };

  mutable std::mutex mutex_;  // guards streams_ and by_path_
  std::map<DirectoryStream*, DirectoryStreamPtr> streams_;
  std::map<std::string, std::map<DirectoryStream*, Mark>> by_path_;
};

// Monotonic clock in nanoseconds.
uint64_t MonotonicNowNs();

}  // namespace tovi
