// Windows identities of the volume: SIDs and POSIX ids, the description of a SID for the log,
// and security descriptors built from and read into POSIX permission bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/SecurityDescriptor.h"
#include "platform/win32/Sid.h"
#include "tovifs/winfsp/NtStatusValues.h"

namespace tovi::frontend {

using SidBytes = win32::SidBytes;

// True when `sid` has exactly one sub-authority more than `domain` and agrees with it in
// revision, identifier authority and every sub-authority of the domain. A missing domain
// gives false.
bool HasDomainPrefix(const SidBytes& domain, const SidBytes& sid);

// A domain that trusts this machine, with the POSIX offset of its ids.
struct TrustedDomain {
  SidBytes sid;
  std::string netbios_name;
  std::string dns_name;
  uint32_t posix_offset = 0;
};

// What the machine knows of its domains. On this platform there is no local security
// authority, no domain trust and no directory service: every slot stays empty, which the
// description tolerates.
struct DomainKnowledge {
  SidBytes account_domain;
  SidBytes dns_domain;
  SidBytes primary_domain;
  std::vector<TrustedDomain> trusted;
  bool Empty() const {
    return account_domain.empty() && dns_domain.empty() && primary_domain.empty() &&
           trusted.empty();
  }
};

// Offsets below this are not trusted and replaced by kDefaultTrustOffset.
inline constexpr uint32_t kMinimumTrustOffset = 0x100000;
inline constexpr uint32_t kDefaultTrustOffset = 0xFE500000;
// Replaces the offsets below kMinimumTrustOffset (also those never determined).
void NormaliseTrustOffsets(std::vector<TrustedDomain>* trusted);

// The process's domain knowledge, found once (thread-safe) on first use.
const DomainKnowledge& MachineDomainKnowledge();

// The SID's text and the class it falls into under the SID-to-POSIX scheme. Thread-safe.
std::string DescribeSID(const SidBytes& sid, const DomainKnowledge& domains);
std::string DescribeSID(const SidBytes& sid);
// The description when `level` is enabled, else an empty text.
std::string DescribeSIDIfLogging(int level, const SidBytes& sid);

// The access-mask bases of the descriptors built here.
inline constexpr uint32_t kOwnerAllowBase = 0x1F0198;
inline constexpr uint32_t kOtherAllowBase = 0x120088;

// The ACL entries for POSIX `mode` with `owner` and `group`, in the order they are written:
// allow owner, deny owner (what group or others may and the owner may not), allow group, deny
// group (what others may and the group may not), allow everyone, and last the entry that
// carries the set-id and sticky bits (win32::ModeBitsEntry). Write rights carry
// FILE_WRITE_ATTRIBUTES, and FILE_DELETE_CHILD for a directory (for group and everyone only
// without the sticky bit).
std::vector<win32::AccessEntry> PermissionEntries(const SidBytes& owner, const SidBytes& group,
                                                  uint32_t mode);

// A self-relative security descriptor with a protected DACL holding the owner, group and
// PermissionEntries of `mode`. A missing owner or group is left out (and has no entry).
// Returns STATUS_SUCCESS, or STATUS_INSUFFICIENT_RESOURCES when memory runs out.
NtStatus PermissionsToSecurityDescriptor(const SidBytes& owner, const SidBytes& group,
                                         uint32_t mode, std::vector<uint8_t>* descriptor);

// The same for the SIDs of POSIX `uid` and `gid`.
NtStatus MapIdsToSecurityDescriptor(uint32_t uid, uint32_t gid, uint32_t mode,
                                    std::vector<uint8_t>* descriptor);

// The POSIX id of a SID: Unix user and group SIDs give their id, local system 0, anything else
// the unmapped id 65534. Returns STATUS_SUCCESS; `uid` may be null.
NtStatus MapSidToUid(const SidBytes& sid, uint32_t* uid);

// Reads the owner, group and permission bits (07777) of a self-relative descriptor
// of `length` bytes; the set-id and sticky bits come from its mode-bits entry, and
// `has_mode_bits` (optional) tells whether it had one (without it those bits read as 0 and say
// nothing). A descriptor that cannot be read answers STATUS_INVALID_SECURITY_DESCR
// and leaves the outputs untouched: it is never taken as mode 0777. A missing owner or group
// leaves that output untouched.
NtStatus MapSecurityDescriptorToPermissions(const void* descriptor, size_t length, uint32_t* uid,
                                            uint32_t* gid, uint32_t* mode,
                                            bool* has_mode_bits = nullptr);

}  // namespace tovi::frontend
