// Self-relative security descriptors in their Windows byte layout: building one from an owner,
// a group and a list of access entries, reading one back, and the mapping between POSIX
// permission bits and the access entries of a descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/win32/Sid.h"

namespace tovi::win32 {

// Access rights (true Windows values).
constexpr uint32_t kFileReadData = 0x0001;
constexpr uint32_t kFileWriteData = 0x0002;
constexpr uint32_t kFileAppendData = 0x0004;
constexpr uint32_t kFileReadEa = 0x0008;
constexpr uint32_t kFileWriteEa = 0x0010;
constexpr uint32_t kFileExecute = 0x0020;
constexpr uint32_t kFileDeleteChild = 0x0040;
constexpr uint32_t kFileReadAttributes = 0x0080;
constexpr uint32_t kFileWriteAttributes = 0x0100;
constexpr uint32_t kDelete = 0x00010000;
constexpr uint32_t kReadControl = 0x00020000;
constexpr uint32_t kWriteDac = 0x00040000;
constexpr uint32_t kWriteOwner = 0x00080000;
constexpr uint32_t kSynchronize = 0x00100000;
constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kGenericExecute = 0x20000000;
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kGenericRead = 0x80000000;

// Entry types and flags.
constexpr uint8_t kAccessAllowedAceType = 0;
constexpr uint8_t kAccessDeniedAceType = 1;
constexpr uint8_t kInheritOnlyAce = 0x08;

// Descriptor control bits.
constexpr uint16_t kSeDaclPresent = 0x0004;
constexpr uint16_t kSeDaclProtected = 0x1000;
constexpr uint16_t kSeSelfRelative = 0x8000;

constexpr uint8_t kSecurityDescriptorRevision = 1;
constexpr uint8_t kAclRevision = 2;
// Header of a self-relative descriptor: revision, padding, control, four 32-bit offsets.
constexpr size_t kSecurityDescriptorHeaderSize = 20;

struct AccessEntry {
  uint8_t type = kAccessAllowedAceType;
  uint8_t flags = 0;
  uint32_t mask = 0;
  SidBytes sid;
};

// The parts of a descriptor. An empty owner or group is left out of the descriptor; with
// `dacl_present` false there is no DACL (everyone has every right), with it true and no entries
// the DACL is empty (nobody has any right).
struct SecurityDescriptorParts {
  uint16_t control = 0;
  SidBytes owner;
  SidBytes group;
  bool dacl_present = false;
  std::vector<AccessEntry> dacl;
};

// Self-relative bytes: header, owner SID, group SID, DACL (revision 2, entries in order).
// kSeSelfRelative and, with a DACL, kSeDaclPresent are set in the control word.
std::vector<uint8_t> BuildSecurityDescriptor(const SecurityDescriptorParts& parts);

// Reads a self-relative descriptor of at most `available` bytes. Returns false for anything
// malformed (wrong revision, not self-relative, an offset or size outside `available`).
bool ParseSecurityDescriptor(const void* descriptor, size_t available, SecurityDescriptorParts* out);

// Length of a self-relative descriptor: the end of its furthest part. Requires a descriptor
// that ParseSecurityDescriptor accepts within `available`; returns 0 otherwise.
size_t SecurityDescriptorLength(const void* descriptor, size_t available);

// Access entries that give the owner, the group and everyone the rights of the POSIX mode's
// three permission triples, in the order: allow owner, deny owner what group or others may
// and the owner may not, allow group, deny group what others may and the group may not, allow
// everyone, and last the mode-bits entry (see ModeBitsEntry). Write rights include
// FILE_DELETE_CHILD for a directory (S_IFDIR in `mode`) unless the sticky bit keeps group and
// others from deleting.
std::vector<AccessEntry> AccessEntriesFromMode(const SidBytes& owner, const SidBytes& group,
                                               uint32_t mode);

// The set-user-id, set-group-id and sticky bits travel in one access-denied entry for the
// null SID (S-1-0-0, which no caller holds, so the entry changes nobody's access): its mask
// holds FILE_READ_DATA for S_ISUID, FILE_WRITE_DATA for S_ISGID and FILE_EXECUTE for S_ISVTX.
// The entry is written also when none of the bits is set, so that a descriptor can say "clear
// them"; a descriptor without it says nothing about them.
AccessEntry ModeBitsEntry(uint32_t mode);
SidBytes NullSid();

// The permission bits (07777) of a descriptor: the set-id and sticky bits from its mode-bits
// entry (none without one; `has_mode_bits`, when given, tells whether there was one), and the
// 0777 bits that the DACL gives the owner, the group and everyone, evaluated as
// Windows evaluates an ACL (entries in order; the first entry to decide a right wins; the owner
// matches owner and everyone entries, the group its own and everyone entries). No DACL gives
// 0777; generic rights count as the rights they stand for.
uint32_t ModeFromSecurityDescriptor(const SecurityDescriptorParts& parts,
                                    bool* has_mode_bits = nullptr);

}  // namespace tovi::win32
