// Per-file value records and the session write helpers.
#include "common/SharePersist/FileValueRecord.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace tovi {
namespace {

// Turns a list of named byte values into one flat heap record and back, and counts record writes
// on a session. FileRecordSize settles the byte count, BuildFileRecord then fills a block of that
// size, and both advance by EntryBytes, so size and fill must change together. ReadFileRecord
// steps by the lengths stored in the record instead. The Put helpers hand a finished record to the
// session and leave freeing it to the caller.
constexpr uint64_t kHeader = 28;

// The name takes 2 * ((name + 2) / 2) bytes with its terminator, the value follows, and the sum is
// rounded up to even. A 5-byte name with a 3-byte value needs 12 + 6 + 3 = 21, so 22; entry_units
// in BuildFileRecord must agree, and does: (3 + 4 + 15) / 2 = 11 units.
uint64_t EntryBytes(const FileValueItem& item) {
  const uint64_t name = item.name.size();
  const uint64_t value = item.value.size();
  return ((value + (name & ~uint64_t{1}) + 3) & ~uint64_t{1}) + 12;
}

// The session keeps one count of written records; a replacement of the record last read for
// update and a new record are both counted there.
void CountWrite(SpReadWriteSession& session, uint32_t size) {
  session.Stats().recordsModified += 1;
  session.Stats().bytesModified += size;
}

}  // namespace

uint64_t FileRecordSize(const std::vector<FileValueItem>& items) {
  // Starting 4 bytes above kHeader gives an empty list 32 bytes, the least ReadFileRecord accepts,
  // and keeps 0 free to mean failure.
  uint64_t total = 32;
  for (const FileValueItem& item : items) {
    // Bounding each length before it is added keeps the 64-bit sum from wrapping.
    if (item.name.size() > kMaxFileValueRecordSize || item.value.size() > kMaxFileValueRecordSize) {
      errno = EOVERFLOW;
      return 0;
    }
    total += EntryBytes(item);
    if (total > kMaxFileValueRecordSize) {
      errno = EOVERFLOW;
      return 0;
    }
  }
  return total;
}

SpRecordBase* BuildFileRecord(HideEnum::LxTransID trans_id,
                              const std::vector<FileValueItem>& items) {
  const uint64_t size = FileRecordSize(items);
  if (size == 0) {
    return nullptr;
  }
  auto* bytes = static_cast<unsigned char*>(::operator new(size, std::nothrow));
  if (bytes == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  // The zero fill supplies the name terminators and the padding; nothing below writes them.
  std::memset(bytes, 0, size);
  auto* r = reinterpret_cast<SpRecordBase*>(bytes);
  r->objectClass = kSpClassFileValue;
  r->maxRecordSize = static_cast<uint32_t>(size);
  r->prepareLxTransID = trans_id;
  r->expiry = ExpiresIn(ExpiryForClass(100));
  const uint32_t count = static_cast<uint32_t>(items.size());
  std::memcpy(bytes + 24, &count, 4);
  uint64_t at = kHeader;
  for (const FileValueItem& item : items) {
    const uint64_t name = item.name.size();
    const uint64_t value = item.value.size();
    const uint32_t name_units = static_cast<uint32_t>((name + 2) / 2);
    const uint32_t entry_units = static_cast<uint32_t>((value + (name & ~uint64_t{1}) + 15) / 2);
    const uint32_t value_length = static_cast<uint32_t>(value);
    // Entries are aligned to 2 bytes: after a 22-byte first entry the next starts at 50. Hence
    // memcpy instead of 32-bit stores.
    std::memcpy(bytes + at, &entry_units, 4);
    std::memcpy(bytes + at + 4, &name_units, 4);
    std::memcpy(bytes + at + 8, &value_length, 4);
    std::memcpy(bytes + at + 12, item.name.data(), name);
    std::memcpy(bytes + at + 12 + 2 * uint64_t{name_units}, item.value.data(), value);
    at += EntryBytes(item);
  }
  return r;
}

std::vector<FileValueItem> ReadFileRecord(const SpRecordBase* record) {
  std::vector<FileValueItem> items;
  if (record == nullptr || record->maxRecordSize < 32) {
    return items;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(record);
  const uint64_t size = record->maxRecordSize;
  uint32_t count = 0;
  std::memcpy(&count, bytes + 24, 4);
  uint64_t at = kHeader;
  for (uint32_t i = 0; i < count && at + 12 <= size; ++i) {
    uint32_t entry_units = 0, name_units = 0, value_length = 0;
    std::memcpy(&entry_units, bytes + at, 4);
    std::memcpy(&name_units, bytes + at + 4, 4);
    std::memcpy(&value_length, bytes + at + 8, 4);
    const uint64_t name_at = at + 12;
    const uint64_t value_at = name_at + 2 * uint64_t{name_units};
    // A zero entry length would leave the position unchanged and read the same entry again until
    // count ran out.
    if (entry_units == 0 || value_at + value_length > size) {
      break;
    }
    const char* name = reinterpret_cast<const char*>(bytes + name_at);
    FileValueItem item;
    item.name.assign(name, strnlen(name, 2 * uint64_t{name_units}));
    item.value.assign(reinterpret_cast<const char*>(bytes + value_at), value_length);
    items.push_back(std::move(item));
    at += 2 * uint64_t{entry_units};
  }
  return items;
}

// A null or too short source reads as no entries, so the result is then an empty 32-byte record,
// not null.
SpRecordBase* CopyFileRecord(HideEnum::LxTransID trans_id, const SpRecordBase* record) {
  return BuildFileRecord(trans_id, ReadFileRecord(record));
}

void FreeFileRecord(SpRecordBase* record) {
  ::operator delete(record);
}

SpRecordBase* GetFileRecordForUpdate(SpReadWriteSession& session, const SpKey128& key) {
  const SpRecordBase* r = session.Get(key);
  // Checked on the read-only view, so GetForUpdate is reached only for a live record of this
  // class.
  if (r == nullptr || r->ClassId() != kSpClassFileValue || r->IsDead() || r->maxRecordSize < 32) {
    return nullptr;
  }
  return session.GetForUpdate(key);
}

bool PutFileRecord(SpReadWriteSession& session, const SpKey128& key, const SpRecordBase* record) {
  if (record == nullptr) {
    return false;
  }
  // Counted before Put runs, so the statistics include a write that Put then reports as failed.
  CountWrite(session, record->maxRecordSize);
  return session.Put(key, record);
}

bool PutDirRecord(SpReadWriteSession& session, const SpKey128& key, const SpDirRecord* record) {
  if (record == nullptr) {
    return false;
  }
  SpDirRecord::verify(record, "Put", &key);
  CountWrite(session, record->base.maxRecordSize);
  return session.Put(key, &record->base);
}

}  // namespace tovi
