// Per-file value records (class 0x100201): the named byte values of one object, and the two
// helpers that write records inside a read-write session with the session's bookkeeping.
//
// Layout (little-endian): objectClass, maxRecordSize, prepareLxTransID, expiry (the common
// header), then at 24 the entry count and from 28 the entries back to back. An entry is: its
// length in 2-byte units, its name length in 2-byte units, the value length in bytes, the name
// (zero-terminated, padded to even) and the value. The layout is shared by every process that
// maps the store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/SharePersist/SharePersist.h"
#include "common/SharePersist/SpDirRecord.h"

namespace tovi {

// One named value.
struct FileValueItem {
  std::string name;
  std::string value;
  bool operator==(const FileValueItem&) const = default;
};

// The largest per-file value record made (its size field is 32 bits).
inline constexpr uint64_t kMaxFileValueRecordSize = uint64_t{16} << 20;

// Total size in bytes of a record holding `items`, computed in 64 bits; 0 with errno
// EOVERFLOW when it would pass kMaxFileValueRecordSize.
uint64_t FileRecordSize(const std::vector<FileValueItem>& items);
// A new heap record (free with FreeFileRecord) stamped with `trans_id` and the expiry of class
// 100; null with errno EOVERFLOW (too large) or ENOMEM.
SpRecordBase* BuildFileRecord(HideEnum::LxTransID trans_id,
                              const std::vector<FileValueItem>& items);
// The entries of a stored record in stored order; entries that would run past the record end
// are not read.
std::vector<FileValueItem> ReadFileRecord(const SpRecordBase* record);
// A new record with the entries of `record`, the new id and a fresh expiry.
SpRecordBase* CopyFileRecord(HideEnum::LxTransID trans_id, const SpRecordBase* record);
void FreeFileRecord(SpRecordBase* record);

// The live per-file value record under `key` for update, or null (missing, dead or of another
// class). Remembers it as the record last read for update.
SpRecordBase* GetFileRecordForUpdate(SpReadWriteSession& session, const SpKey128& key);
// Writes a per-file value record; counts a replacement when `key` was the last read for update.
bool PutFileRecord(SpReadWriteSession& session, const SpKey128& key, const SpRecordBase* record);
// Verifies and writes a directory record with the same bookkeeping.
bool PutDirRecord(SpReadWriteSession& session, const SpKey128& key, const SpDirRecord* record);

}  // namespace tovi
