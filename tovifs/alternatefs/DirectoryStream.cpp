// The table of open directory streams and its per-directory index.
#include "tovifs/alternatefs/DirectoryStream.h"

#include <time.h>

namespace tovi {

// Keeps the open directory streams in two maps under one mutex: streams_ finds a stream by its
// handle and holds a reference to it, and by_path_ groups handles by directory with a dirty flag
// and the time their listing was built. Add and Remove change both maps together. MarkDirty flags
// the streams of a changed directory, IsStale reports the flag or an outdated listing, and Rebuilt
// resets both. The times come from the caller and must share one clock, such as the monotonic one
// read here.
uint64_t MonotonicNowNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(now.tv_nsec);
}

void DirectoryStreamTable::Add(const DirectoryStreamPtr& stream, uint64_t now_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  streams_[stream.get()] = stream;
  // A new stream starts clean, with its listing counted as built at now_ns.
  by_path_[stream->path][stream.get()] = Mark{false, now_ns};
}

DirectoryStreamPtr DirectoryStreamTable::Find(DirectoryStream* handle) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The handle serves only as a key and is not dereferenced, so an unknown or already removed one
  // simply gives null.
  auto it = streams_.find(handle);
  return it == streams_.end() ? nullptr : it->second;
}

DirectoryStreamPtr DirectoryStreamTable::Remove(DirectoryStream* handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = streams_.find(handle);
  if (it == streams_.end()) {
    return nullptr;
  }
  // This reference keeps the stream alive after the erase, as its path is still needed below and
  // the caller receives it.
  DirectoryStreamPtr stream = it->second;
  streams_.erase(it);
  // The path cannot change while the stream is in the table; it is read without the stream's
  // mutex because only opendir writes it, before Add.
  auto path_it = by_path_.find(stream->path);
  if (path_it != by_path_.end()) {
    path_it->second.erase(handle);
    // Empty directories are dropped so that the index does not grow with each directory ever
    // opened.
    if (path_it->second.empty()) {
      by_path_.erase(path_it);
    }
  }
  return stream;
}

uint64_t DirectoryStreamTable::MarkDirty(const std::string& directory) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_path_.find(directory);
  if (it == by_path_.end()) {
    return 0;
  }
  for (auto& [handle, mark] : it->second) {
    mark.dirty = true;
  }
  return it->second.size();
}

bool DirectoryStreamTable::IsStale(DirectoryStream* handle, const std::string& path,
                                   uint64_t now_ns) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_path_.find(path);
  if (it == by_path_.end()) {
    return false;
  }
  auto mark = it->second.find(handle);
  if (mark == it->second.end()) {
    return false;
  }
  // An age of exactly kMaxListingAgeNs still counts as fresh. The subtraction is unsigned, so a
  // now_ns earlier than the build time wraps to a huge age and reads as stale.
  return mark->second.dirty || now_ns - mark->second.built_ns > kMaxListingAgeNs;
}

uint64_t DirectoryStreamTable::Rebuilt(DirectoryStream* handle, const std::string& path,
                                       uint64_t now_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_path_.find(path);
  if (it == by_path_.end()) {
    return 0;
  }
  auto mark = it->second.find(handle);
  if (mark != it->second.end()) {
    mark->second = Mark{false, now_ns};
  }
  // Counts the streams open on the directory, including when this handle is not among them.
  return it->second.size();
}

uint64_t DirectoryStreamTable::StreamCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return streams_.size();
}

uint64_t DirectoryStreamTable::StreamsOnPath(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_path_.find(path);
  return it == by_path_.end() ? 0 : it->second.size();
}

bool DirectoryStreamTable::IsDirty(DirectoryStream* handle, const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_path_.find(path);
  if (it == by_path_.end()) {
    return false;
  }
  auto mark = it->second.find(handle);
  return mark != it->second.end() && mark->second.dirty;
}

}  // namespace tovi
