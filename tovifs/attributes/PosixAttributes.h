// The attribute record of one object (owner, group, mode, times, ACL references), the kinds
// of stored object a record is read from, the compact form that single attribute objects and
// link records carry, and the object-metadata pairs written for a record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tovi {

// Presence bits of PosixAttributes::mask and of a consolidation entry's mask.
inline constexpr uint8_t kMaskDefaultAcl = 0x01;
inline constexpr uint8_t kMaskAcl = 0x02;
inline constexpr uint8_t kMaskGid = 0x04;
inline constexpr uint8_t kMaskUid = 0x08;
inline constexpr uint8_t kMaskMode = 0x10;
inline constexpr uint8_t kMaskCtime = 0x20;
inline constexpr uint8_t kMaskMtime = 0x40;
inline constexpr uint8_t kMaskLocation = 0x80;

// st_mode value that means "not set".
inline constexpr uint16_t kModeNotSet = 0xFFFF;
// The mode bits a bucket keeps: the nine permission bits and the sticky bit (set-id and
// file-type bits are not stored).
inline constexpr uint16_t kStoredModeBits = 01777;
// Owner or group that is not known.
inline constexpr uint32_t kIdNotSet = 0xFFFFFFFF;
// persisted value of records decoded from stored objects.
inline constexpr int32_t kPersistedFromStore = 129;
// acl_hash / default_acl_hash value of a removed access list.
inline constexpr char kAclRemoved[] = "RMVD";

// A time as the attribute records keep it (distinct from the stat record's PosixTime).
struct AttributeTime {
  int64_t sec = 0;
  int32_t nsec = 0;
  bool operator==(const AttributeTime&) const = default;
};

// A plain value; copied freely, owns its strings.
struct PosixAttributes {
  std::string origin_object;  // stored object the record was read from, or the local path
  int64_t timestamp_nsec = 0;
  uint32_t st_uid = 0;
  uint32_t st_gid = 0;
  AttributeTime st_atim;
  AttributeTime st_mtim;
  AttributeTime st_ctim;
  uint16_t st_mode = 0;  // kModeNotSet (0xFFFF) when not set
  std::string object_path;       // a directory's path ends with "/"
  std::string record_hash;       // 16 bytes (Hash128::ToBytes form) or empty
  std::string acl_hash;          // 4 bytes or empty; "RMVD" = removed
  std::string default_acl_hash;  // 4 bytes or empty
  uint8_t mask = 0;
  uint16_t location_id = 0;
  int32_t persisted = 0;
  bool cloud_metadata_written = false;

  bool operator==(const PosixAttributes&) const = default;
};

enum class AttributeSourceType : int32_t {
  SINGLE = 0,
  SINGLE_PART = 1,
  PARTIAL = 2,
  PARTIAL_PART = 3,
  CONSOLIDATED = 4,
  CONSOLIDATED_PART = 5,
};

// Writes the present fields of `record` in the compact form at `position`, advancing it, and
// returns the presence byte (not written). Presence follows the values: mode other than
// 0xFFFF, mtime/ctime after the epoch, non-empty ACL hashes, location id not 0. Returns -1 when
// a field does not fit before `capacity` (position then stands after the fields written).
int PackAttributes(const PosixAttributes& record, uint8_t* buffer, size_t capacity,
                   size_t& position);

// Fills `record` from the compact fields named by `presence`: mask = presence, st_uid and
// st_gid all ones, persisted 129. False when the bytes end inside a present field.
bool UnpackAttributes(uint8_t presence, const uint8_t* fields, size_t length,
                      PosixAttributes& record);

// Object-metadata key styles.
inline constexpr int kMetadataStyleS3 = 0;
inline constexpr int kMetadataStyleGoogle = 1;
inline constexpr int kMetadataStyleAzure = 2;

using MetadataPairs = std::vector<std::pair<std::string, std::string>>;

// The ordered metadata pairs of `record` in the key style (0 S3, 1 Google, 2 Azure); an
// unknown style gives an empty list. The ACL values are the raw hash bytes: whoever places
// them into a request header must encode or refuse control and non-ASCII bytes.
MetadataPairs BuildPosixMetadata(const PosixAttributes& record, int style);

// Unsigned text of `value`: base 8 as "0" + octal digits, base 10 as decimal digits; a width
// above zero pads the digits with leading zeros.
std::string FormatInteger(uint64_t value, int base, int width);
// Seconds in decimal, nanoseconds in nine digits, then "ns".
std::string FormatTimeValue(int64_t sec, int32_t nsec);

}  // namespace tovi
