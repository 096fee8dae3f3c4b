// The bytes of object versions this process stored itself, kept for a while after their
// upload: once an upload is stored, the bytes it held in memory for a retry stay here under the
// object's location with the version the upload's answer named (tag and size), so that the
// reads of an open that found that same version in the bucket (its look at the object's tag
// and size, no fetch of the bytes) are served here.
// The bytes stay counted in the upload spools' memory budget (UploadSpool) as they were while
// the upload ran, at most half of that budget: a spool that needs memory takes it back from
// them first, the oldest go first, and the version is then forgotten (its next open asks the
// bucket as any other).
//
// Only a version the caller names is served: a read of another version (another client's
// rewrite, which the open's look at the bucket finds) finds nothing here.
//
// Thread-safe: mutex_ guards the table; no other lock is taken under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "tovifs/files/CloudReadFile.h"
#include "tovifs/foundation/CLOUDURI.h"

namespace tovi {

// The text that names an object's location in the table (scheme, bucket, key).
std::string StoredCopyKey(const CLOUDURI& uri);

class StoredCopies {
 public:
  // The most versions kept (empty ones cost their name alone); the oldest go first.
  static constexpr size_t kMaxVersions = 16384;

  static StoredCopies& Instance();

  // An upload stored `location` as version `tag` of `size` bytes. `bytes` is what the upload
  // held, taken from its spool (UploadSpool::TakeMemory) and still counted in the spools'
  // memory: from here on this table gives that count back. The bytes are kept when they are
  // the whole object (bytes.size() == size) and the tag is known; any earlier version of the
  // location goes in every case.
  void Stored(const std::string& location, const std::string& tag, uint64_t size,
              std::string bytes);
  // Forgets the location (its object is being rewritten, or is gone).
  void Forget(const std::string& location);
  // The object of `from` was moved to `to`, where the service names it `tag`: the bytes held
  // for `from` go with it when `tag` is the one they are held under, a tag that names the
  // bytes themselves (an S3 ETag of a single PUT or copy is their MD5): then they are the
  // moved object's bytes, whatever happened to `from` before the move. Otherwise both names
  // are forgotten.
  void Moved(const std::string& from, const std::string& to, const std::string& tag);
  // Whether the bytes of version `tag` of `size` bytes of `location` are held (the last upload
  // this process stored there made that version, and its bytes were not given back).
  bool Holds(const std::string& location, const std::string& tag, uint64_t size);
  // Copies up to `length` bytes at `offset` of that version: the count (0 at its end), or -1
  // when its bytes are not held (any more).
  int64_t Read(const std::string& location, const std::string& tag, uint64_t size,
               uint64_t offset, char* buffer, uint64_t length);
  // Gives back held bytes, oldest first (their versions are forgotten), until at least `needed`
  // bytes went back or none are left. Returns the bytes given back.
  uint64_t GiveBack(uint64_t needed);
  // Bytes held now.
  uint64_t HeldBytes();

 private:
  struct Version {
    std::string tag;
    uint64_t size = 0;
    std::string bytes;  // the whole object
    std::list<std::string>::iterator age;  // place in ages_
  };
  using Versions = std::unordered_map<std::string, Version>;
  // Under mutex_: forgets the version at `it` and gives its bytes back; returns how many.
  uint64_t ForgetLocked(Versions::iterator it);
  // Under mutex_: the version of `location` when it is (tag, size).
  Version* FindLocked(const std::string& location, const std::string& tag, uint64_t size);

  std::mutex mutex_;  // guards everything below
  Versions versions_;
  std::list<std::string> ages_;  // locations, oldest first
  uint64_t held_bytes_ = 0;
};

// The read front end of a version whose bytes StoredCopies holds: reads are copied from there;
// once the bytes were given back, reads go to the streamer `fallback` makes (at the first such
// read; a null one fails the read with EIO). Thread-safe (mutex_ guards the fallback).
class StoredCopyStreamer : public ObjectStreamer {
 public:
  using Fallback = std::function<std::unique_ptr<ObjectStreamer>()>;
  StoredCopyStreamer(std::string key, std::string tag, uint64_t size, Fallback fallback)
      : key_(std::move(key)), tag_(std::move(tag)), size_(size), fallback_(std::move(fallback)) {}
  int64_t ReadAt(char* buffer, size_t size, uint64_t offset, bool sequential) override;
  int Close() override;

 private:
  const std::string key_;
  const std::string tag_;
  const uint64_t size_;
  Fallback fallback_;
  std::mutex mutex_;  // guards inner_
  std::shared_ptr<ObjectStreamer> inner_;
};

// Streamers of `info` from the held copy when StoredCopies holds the version the file reads
// (info.uri, info.etag, info.size), else from `inner`.
CloudReadFile::StreamerFactory StoredCopyFirst(CloudReadFile::StreamerFactory inner);
// The same for the read-ahead form: a held version is read from the copy, nothing is granted.
CloudReadFile::HintedStreamerFactory StoredCopyFirst(CloudReadFile::HintedStreamerFactory inner,
                                                     CloudReadFile::StreamerFactory plain);

}  // namespace tovi
