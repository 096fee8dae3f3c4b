// Compact attribute form and object-metadata pairs of an attribute record.
#include "tovifs/attributes/PosixAttributes.h"

namespace tovi {

namespace {

void PutBigEndian(uint8_t* out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(value & 0xff);
    value >>= 8;
  }
}

uint64_t GetBigEndian(const uint8_t* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i)
    value = (value << 8) | in[i];
  return value;
}

bool AfterEpoch(const AttributeTime& t) { return t.sec > 0 || (t.sec == 0 && t.nsec > 0); }

bool Later(const AttributeTime& a, const AttributeTime& b) {
  return a.sec != b.sec ? a.sec > b.sec : a.nsec > b.nsec;
}

}  // namespace

int PackAttributes(const PosixAttributes& record, uint8_t* buffer, size_t capacity,
                   size_t& position) {
  int presence = 0;
  auto room = [&](size_t need) { return position <= capacity && capacity - position >= need; };
  if (record.st_mode != kModeNotSet) {
    if (!room(3))
      return -1;
    // Other clients read nine permission bits from the low bits of these three bytes; the
    // sticky bit goes in the bit above them (a shared directory's 01777 stays 01777, so that
    // its users cannot remove each other's files). Set-id and file-type bits are not stored,
    // so 04755 is written as 0755.
    buffer[position] = 0;
    buffer[position + 1] = static_cast<uint8_t>((record.st_mode & kStoredModeBits) >> 8);
    buffer[position + 2] = static_cast<uint8_t>(record.st_mode & 0xff);
    position += 3;
    presence |= kMaskMode;
  }
  // Times are stored as 32-bit seconds (the low bits; times from 2106 on come back wrong) and
  // only when after the epoch, as every reader of this form expects.
  const struct {
    const AttributeTime* time;
    uint8_t bit;
  } times[] = {{&record.st_mtim, kMaskMtime}, {&record.st_ctim, kMaskCtime}};
  for (const auto& t : times) {
    if (!AfterEpoch(*t.time))
      continue;
    if (!room(8))
      return -1;
    PutBigEndian(buffer + position, static_cast<uint64_t>(t.time->sec) & 0xffffffffu, 4);
    PutBigEndian(buffer + position + 4, static_cast<uint32_t>(t.time->nsec), 4);
    position += 8;
    presence |= t.bit;
  }
  const struct {
    const std::string* hash;
    uint8_t bit;
  } acls[] = {{&record.acl_hash, kMaskAcl}, {&record.default_acl_hash, kMaskDefaultAcl}};
  for (const auto& a : acls) {
    if (a.hash->empty())
      continue;
    if (!room(4))
      return -1;
    for (size_t i = 0; i < 4; ++i)
      buffer[position + i] = i < a.hash->size() ? static_cast<uint8_t>((*a.hash)[i]) : 0;
    position += 4;
    presence |= a.bit;
  }
  if (record.location_id != 0) {
    if (!room(2))
      return -1;
    PutBigEndian(buffer + position, record.location_id, 2);
    position += 2;
    presence |= kMaskLocation;
  }
  return presence;
}

bool UnpackAttributes(uint8_t presence, const uint8_t* fields, size_t length,
                      PosixAttributes& record) {
  record.mask = presence;
  record.st_uid = kIdNotSet;
  record.st_gid = kIdNotSet;
  size_t at = 0;
  auto take = [&](size_t n) {
    if (length - at < n)
      return false;
    at += n;
    return true;
  };
  if (presence & kMaskMode) {
    if (!take(3))
      return false;
    record.st_mode = static_cast<uint16_t>(GetBigEndian(fields + at - 3, 3) & 0xffff);
  }
  // Owner and group are accepted and skipped: the ids of this form are never trusted.
  if ((presence & kMaskUid) && !take(4))
    return false;
  if ((presence & kMaskGid) && !take(4))
    return false;
  AttributeTime* times[] = {&record.st_mtim, &record.st_ctim};
  const uint8_t time_bits[] = {kMaskMtime, kMaskCtime};
  for (int i = 0; i < 2; ++i) {
    if (!(presence & time_bits[i]))
      continue;
    if (!take(8))
      return false;
    times[i]->sec = static_cast<int64_t>(GetBigEndian(fields + at - 8, 4));
    times[i]->nsec = static_cast<int32_t>(static_cast<uint32_t>(GetBigEndian(fields + at - 4, 4)));
  }
  if (presence & kMaskAcl) {
    if (!take(4))
      return false;
    record.acl_hash.assign(reinterpret_cast<const char*>(fields + at - 4), 4);
  }
  if (presence & kMaskDefaultAcl) {
    if (!take(4))
      return false;
    record.default_acl_hash.assign(reinterpret_cast<const char*>(fields + at - 4), 4);
  }
  if (presence & kMaskLocation) {
    if (!take(2))
      return false;
    record.location_id = static_cast<uint16_t>(GetBigEndian(fields + at - 2, 2));
  }
  record.persisted = kPersistedFromStore;
  return true;
}

std::string FormatInteger(uint64_t value, int base, int width) {
  std::string digits;
  const uint64_t b = base == 8 ? 8 : 10;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + value % b));
    value /= b;
  } while (value != 0);
  if (width > 0 && digits.size() < static_cast<size_t>(width))
    digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
  return base == 8 ? "0" + digits : digits;
}

std::string FormatTimeValue(int64_t sec, int32_t nsec) {
  // Seconds are written as an unsigned number: a time before 1970 wraps, as stored by every
  // client of these keys.
  return FormatInteger(static_cast<uint64_t>(sec), 10, 0) +
         FormatInteger(static_cast<uint32_t>(nsec), 10, 9) + "ns";
}

MetadataPairs BuildPosixMetadata(const PosixAttributes& record, int style) {
  MetadataPairs pairs;
  if (style < 0 || style > kMetadataStyleAzure)
    return pairs;
  static const char* const kDashed[] = {"tovi-owner", "tovi-group", "tovi-permissions",
                                        "tovi-atime", "tovi-ctime", "tovi-mtime",
                                        "tovi-posix-acl", "tovi-posix-acl-default"};
  static const char* const kAzure[] = {"ToviOwner", "ToviGroup", "ToviPermissions",
                                       "ToviATime", "ToviCTime", "ToviMTime",
                                       "ToviPosixAcl", "ToviPosixAclDefault"};
  const char* const* keys = style == kMetadataStyleAzure ? kAzure : kDashed;
  const AttributeTime& atime = Later(record.st_ctim, record.st_mtim) ? record.st_ctim : record.st_mtim;
  pairs.emplace_back(keys[0], FormatInteger(record.st_uid, 10, 0));
  pairs.emplace_back(keys[1], FormatInteger(record.st_gid, 10, 0));
  pairs.emplace_back(keys[2], FormatInteger(record.st_mode, 8, 0));
  pairs.emplace_back(keys[3], FormatTimeValue(atime.sec, atime.nsec));
  pairs.emplace_back(keys[4], FormatTimeValue(record.st_ctim.sec, record.st_ctim.nsec));
  pairs.emplace_back(keys[5], FormatTimeValue(record.st_mtim.sec, record.st_mtim.nsec));
  if (!record.acl_hash.empty() && record.acl_hash != kAclRemoved)
    pairs.emplace_back(keys[6], record.acl_hash);
  if (!record.default_acl_hash.empty() && record.default_acl_hash != kAclRemoved)
    pairs.emplace_back(keys[7], record.default_acl_hash);
  return pairs;
}

}  // namespace tovi
