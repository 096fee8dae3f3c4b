// The core's cache of decompressed-file internals, per directory and file name.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace tovi {

// The values stored under the letters P, M and F of a file's internals text.
struct InternalsRecord {
  uint64_t p = 0;
  uint64_t m = 0;
  uint64_t f = 0;
};

// Thread-safe: one mutex guards both map levels.
class InternalsCache {
 public:
  // Bit of InternalsRecord::p that carries the cache's own mark; never part of a value.
  static constexpr uint64_t kMarkBit = uint64_t{1} << 62;

  // True when found; the record comes back without the mark, `marked` (optional) tells whether
  // it was stored with it.
  bool Lookup(const std::string& directory, const std::string& name, InternalsRecord* record,
              bool* marked) const;
  // Stores (or replaces) the record of a name, with the mark when `mark`.
  void Store(const std::string& directory, const std::string& name, InternalsRecord record,
             bool mark);
  // Frees every directory record.
  void Clear();

 private:
  struct DirectoryRecord {
    std::string path;
    std::map<std::string, InternalsRecord> files;
    uint8_t state = 0;
  };

  mutable std::mutex mutex_;  // guards directories_ and every DirectoryRecord in it
  std::map<std::string, DirectoryRecord> directories_;
};

}  // namespace tovi
