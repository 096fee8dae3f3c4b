// Security identifiers (SIDs) in their Windows byte layout, and the SIDs of this process's user
// and primary group. Users and groups of this machine are written in the "Unix user" and
// "Unix group" authorities: uid N is S-1-22-1-N and gid N is S-1-22-2-N.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tovi::win32 {

// Byte layout: revision (1, always 1), sub-authority count (1, at most 15), identifier
// authority (6 bytes, big-endian), sub-authorities (4 bytes each, little-endian).
constexpr uint8_t kSidRevision = 1;
constexpr size_t kSidMaxSubAuthorities = 15;
constexpr size_t kSidHeaderSize = 8;
constexpr uint64_t kWorldAuthority = 1;      // S-1-1-0, everyone
constexpr uint64_t kNtAuthority = 5;         // S-1-5-...
constexpr uint64_t kUnixIdAuthority = 22;    // S-1-22-1-uid and S-1-22-2-gid
constexpr uint32_t kUnixUserSubAuthority = 1;
constexpr uint32_t kUnixGroupSubAuthority = 2;
// The id given to a SID that names no user or group of this machine.
constexpr uint32_t kUnmappedId = 65534;

using SidBytes = std::vector<uint8_t>;

// Builds a SID; more than kSidMaxSubAuthorities sub-authorities gives an empty result.
SidBytes MakeSid(uint64_t authority, const std::vector<uint32_t>& sub_authorities);

SidBytes UnixUserSid(uint32_t uid);
SidBytes UnixGroupSid(uint32_t gid);
SidBytes WorldSid();

// True when `sid` holds a well-formed SID that fits into `available` bytes.
bool IsValidSid(const void* sid, size_t available);
// Length in bytes of a SID (8 + 4 x sub-authority count). Requires a valid SID.
size_t SidLength(const void* sid);
uint64_t SidAuthority(const void* sid);
uint8_t SidSubAuthorityCount(const void* sid);
uint32_t SidSubAuthority(const void* sid, size_t index);
bool EqualSid(const void* a, const void* b);

// "S-1-22-1-1000" text form; "<invalid sid>" when `sid` is not valid within `available` bytes.
std::string SidToString(const void* sid, size_t available);
// Parses the text form; false (and `out` untouched) on malformed text.
bool SidFromString(const std::string& text, SidBytes* out);

// The POSIX id a SID names: S-1-22-1-N and S-1-22-2-N give N; S-1-5-18 (local system) gives 0;
// every other SID gives kUnmappedId. `is_group` (optional) is set for a Unix-group SID.
uint32_t SidToUnixId(const void* sid, bool* is_group = nullptr);

// The SIDs of this process's token: the effective user and the effective primary group. They
// are computed on every call (cheap) so that they follow a change of the effective ids.
// Thread-safe.
SidBytes ProcessUserSid();
SidBytes ProcessPrimaryGroupSid();

}  // namespace tovi::win32
