// The rewrites of an open cloud file that its upload can no longer take in place: each is
// appended to a store and laid over the stored bytes when the object is merged or read back.
// Later rewrites win over earlier ones.
//
// The store is a local file (in the process temporary directory, under a fixed prefix and a
// unique name, removed from the directory at once so nothing is left behind), or, for a file
// whose delta size limit is 0, an object in the bucket beside the written one (named after it
// and DeltaSuffix(), hidden from listings), uploaded as the rewrites come and readable only once sealed: what lies in
// such an object is read back by merging first (NeedsSeal).
//
// Not thread-safe: owned by one write file, under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tovifs/files/WriteCache.h"

namespace tovi {

// The default of TOVI_UPLOAD_TMP_SIZE_MB, in bytes.
constexpr uint64_t kDefaultDeltaSizeLimit = uint64_t{2048} << 20;
// TOVI_UPLOAD_TMP_SIZE_MB times 1 MiB (a decimal integer, read at every call); a negative or
// unreadable value keeps kDefaultDeltaSizeLimit. 0 keeps the rewrites in the bucket.
uint64_t DeltaSizeLimitFromEnvironment();
// Six values drawn uniformly from 0 to 255, each in lowercase hexadecimal without padding.
std::string DeltaSuffix();

// What a back end gives for keeping rewrites in the bucket: the object is named after the
// written object and `suffix`, in the same directory, in a form the listings hide.
struct DeltaObjectOps {
  // A started upload of the new object; null when none can be made.
  std::function<std::shared_ptr<UploadHandle>(const std::string& suffix)> upload;
  // Bytes of the stored object at an offset: the count (short only at its end), or -1.
  std::function<int64_t(const std::string& suffix, uint64_t offset, char* buffer,
                        size_t size)> read;
  // Removes the object (nothing when it is not there).
  std::function<void(const std::string& suffix)> remove;
};

// Where a delta file keeps the bytes of its rewrites, one after the other.
class DeltaStore {
 public:
  virtual ~DeltaStore() = default;
  // Appends; 0, or -1 with errno.
  virtual int Append(const char* data, size_t size) = 0;
  // Reads exactly `size` bytes at `offset` of what was appended; 0, or -1 with errno.
  virtual int ReadAt(uint64_t offset, char* buffer, size_t size) = 0;
  // Whether what was appended can be read only after Seal (then nothing more is appended).
  virtual bool NeedsSeal() const { return false; }
  // Makes what was appended readable: 0, or -1 with errno.
  virtual int Seal() { return 0; }
  // Removes what the store holds; the store takes no more bytes.
  virtual void Remove() {}
};

class DeltaFile {
 public:
  static constexpr const char* kPrefix = "upload-delta-";

  DeltaFile() = default;
  ~DeltaFile();
  DeltaFile(const DeltaFile&) = delete;
  DeltaFile& operator=(const DeltaFile&) = delete;

  // Rewrites from now on go to an object of the bucket through `ops` (KeepLocal: the local
  // file again). Before the first write, or after Clear.
  void KeepInBucket(DeltaObjectOps ops);
  void KeepLocal() { ops_.reset(); }

  // Keeps `size` bytes for file offset `offset`. 0, or -1 with errno.
  int Write(uint64_t offset, const char* data, size_t size);
  // Drops what lies at or beyond `length`.
  void Truncate(uint64_t length);
  // Lays the rewrites within [offset, offset + size) over `buffer` (a bucket store is sealed
  // first). 0, or -1 with errno (EIO when the store gives fewer bytes than it holds).
  int Apply(uint64_t offset, char* buffer, size_t size);
  bool empty() const { return ranges_.empty(); }
  // Whether a rewrite lies within [offset, offset + size).
  bool Touches(uint64_t offset, uint64_t size) const;
  // Whether the rewrites lie in the bucket, where they cannot be read before a merge.
  bool InBucket() const { return ops_ != nullptr; }
  // Bytes appended to the store since it was made (rewrites of the same bytes add up).
  uint64_t stored_bytes() const { return store_end_; }
  // Drops every rewrite and the store.
  void Clear();
  // Hands every rewrite and the store to a new delta file (kept in the bucket as this one
  // is); this one is left empty, as after Clear, but removes nothing.
  std::unique_ptr<DeltaFile> Take();
  // The stretches of the file the rewrites cover, as (offset, length), in offset order and
  // joined where they meet.
  std::vector<std::pair<uint64_t, uint64_t>> Extents() const;

 private:
  struct Range {
    uint64_t offset;  // in the cloud file
    uint64_t local;   // in the store
    uint64_t size;
  };
  std::unique_ptr<DeltaObjectOps> ops_;  // null: a local file
  std::unique_ptr<DeltaStore> store_;
  bool sealed_ = false;
  uint64_t store_end_ = 0;
  std::vector<Range> ranges_;  // in the order written
};

}  // namespace tovi
