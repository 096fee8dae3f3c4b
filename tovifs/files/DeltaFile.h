// The rewrites of an open cloud file that its upload can no longer take in place: each is
// kept in a local file (in the process temporary directory, under a fixed prefix and a unique
// name, removed from the directory at once so nothing is left behind) and laid over the
// stored bytes when the object is merged or read back. Later rewrites win over earlier ones.
//
// Not thread-safe: owned by one write file, under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovi {

class DeltaFile {
 public:
  static constexpr const char* kPrefix = "upload-delta-";

  DeltaFile() = default;
  ~DeltaFile();
  DeltaFile(const DeltaFile&) = delete;
  DeltaFile& operator=(const DeltaFile&) = delete;

  // Keeps `size` bytes for file offset `offset`. 0, or -1 with errno.
  int Write(uint64_t offset, const char* data, size_t size);
  // Drops what lies at or beyond `length`.
  void Truncate(uint64_t length);
  // Lays the rewrites within [offset, offset + size) over `buffer`. 0, or -1 with errno
  // (EIO when the local file gives fewer bytes than it holds).
  int Apply(uint64_t offset, char* buffer, size_t size) const;
  bool empty() const { return ranges_.empty(); }
  // Whether a rewrite lies within [offset, offset + size).
  bool Touches(uint64_t offset, uint64_t size) const;
  // Drops every rewrite and the local file.
  void Clear();

 private:
  struct Range {
    uint64_t offset;  // in the cloud file
    uint64_t local;   // in the local file
    uint64_t size;
  };
  int fd_ = -1;
  uint64_t local_end_ = 0;
  std::vector<Range> ranges_;  // in the order written
};

}  // namespace tovi
