// Helpers shared by the metadata map's .cpp files (never included by users).
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "common/SharePersist/CommonCacheMetadataMap.h"
#include "common/SharePersist/TransportRecord.h"

namespace tovi::mapint {

inline SpKey128 DirKey(const std::string& path) {
  return SpKey128::FromPath(kSpClassDirRecord, path);
}
inline SpKey128 FileKey(const std::string& path) {
  return SpKey128::FromPath(kSpClassFileValue, path);
}

inline uint64_t NowMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Now at millisecond precision as a record time.
inline SpTimeField NowMillisecondTime() {
  const uint64_t us = NowMicros();
  return SpTimeField{static_cast<int64_t>(us / 1000000),
                     static_cast<int32_t>((us / 1000 % 1000) * 1000000), 0};
}

inline uint64_t TimeUs(const SpTimeField& t) {
  return static_cast<uint64_t>(t.sec) * 1000000 + static_cast<uint64_t>(t.nsec) / 1000;
}
inline uint64_t TimeMs(const SpTimeField& t) {
  return static_cast<uint64_t>(t.sec) * 1000 + static_cast<uint64_t>(t.nsec) / 1000000;
}
inline bool TimeBefore(const SpTimeField& a, const SpTimeField& b) {
  return a.sec != b.sec ? a.sec < b.sec : a.nsec < b.nsec;
}

template <typename T>
inline void AtomicPut(T& field, T value) {
  std::atomic_ref<T>(field).store(value);
}
template <typename T>
inline T AtomicGet(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load();
}

inline bool IsDirFlags(uint32_t flags) {
  return (flags & (SpDirFlag::kDirlist | SpDirFlag::kComplete)) != 0;
}

// A live directory record behind a record pointer of a session (null otherwise).
inline const SpDirRecord* AsDirRecord(const SpRecordBase* r) {
  if (r == nullptr || r->ClassId() != kSpClassDirRecord || r->IsDead() ||
      r->maxRecordSize < sizeof(SpDirRecord)) {
    return nullptr;
  }
  return reinterpret_cast<const SpDirRecord*>(r);
}

// The record is outdated for this session: no later transaction has written it. Only outdated
// records may be overwritten by what this session learns (a listing or a look-up whose request
// went out when the session's transaction was drawn). A record written since stays even once it
// has expired: the answer is older than the change the record holds, and an expired record is
// asked of the bucket again by its next reader anyway.
inline bool Outdated(SpReadWriteSession& s, const SpRecordBase* r) {
  return s.IsNotNewer(r);
}

inline std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') {
    path.push_back('/');
  }
  return path;
}
inline std::string WithoutSlash(std::string path) {
  if (!path.empty() && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

// The last element of a record path without its trailing "/".
inline std::string LastElement(const std::string& path) {
  std::string p = WithoutSlash(path);
  const size_t pos = p.rfind('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

// A copy of `source` under `path` that keeps the link area of a link record (a renaming copy
// drops it). Null with errno as SpDirRecord::New.
SpDirRecord* CopyRecordAs(HideEnum::LxTransID trans_id, const SpKey128& key,
                          const SpDirRecord* source, const std::string& path,
                          const std::string& second);

}  // namespace tovi::mapint

namespace tovi::mapint {

// KeepFlags that keeps the persisted bucket POSIX mode of `old_flags` when `keep` brings none:
// merges and listings must not drop a mode that SetPosixModeForBucket stored.
inline uint32_t KeepFlagsWithMode(uint32_t flags, uint32_t keep, uint32_t old_flags) {
  if ((keep & SpDirFlag::kPosixModeMask) == 0) {
    keep |= old_flags & SpDirFlag::kPosixModeMask;
  }
  return SpDirRecord::KeepFlags(flags, keep);
}

// Bytes of the link area a record needs for a link target and back links (0 for none).
inline uint64_t LinkAreaBytes(const std::string& target, const std::vector<std::string>& backs,
                              bool original) {
  if (!original) {
    return target.empty() ? 0 : target.size() + 2;
  }
  return uint64_t{target.size()} + 1 + PackedStringListSize(backs);
}

}  // namespace tovi::mapint
