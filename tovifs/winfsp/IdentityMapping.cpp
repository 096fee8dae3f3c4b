// SIDs and POSIX ids, SID descriptions, and security descriptors from POSIX modes.
#include "tovifs/winfsp/IdentityMapping.h"

#include <sys/stat.h>

#include <new>

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi::frontend {
namespace {

// What a log line prints for an id the caller gave no place for.
constexpr unsigned long long kNoOutputId = 0x123400000000ULL;

// The emptiness test comes first because an empty vector stands for a missing SID throughout this
// code.
bool Valid(const SidBytes& sid) {
  return !sid.empty() && win32::IsValidSid(sid.data(), sid.size());
}

// The permission bits of one triple as an access mask.
uint32_t TripleMask(uint32_t triple, uint32_t write_mask) {
  uint32_t mask = 0;
  if (triple & 4) {
    mask |= win32::kFileReadData;
  }
  if (triple & 1) {
    mask |= win32::kFileExecute;
  }
  // The caller chooses the write bits, as they differ for owner, directory and sticky bit: triple
  // 6 with write mask 0x106 gives read data plus 0x106.
  if (triple & 2) {
    mask |= write_mask;
  }
  return mask;
}

}  // namespace

bool HasDomainPrefix(const SidBytes& domain, const SidBytes& sid) {
  // Must precede the reads below, which index into both SIDs; it also makes an empty domain slot
  // match nothing.
  if (!Valid(domain) || !Valid(sid)) {
    return false;
  }
  size_t n = win32::SidSubAuthorityCount(domain.data());
  // Demanding exactly one more sub-authority keeps the loop in bounds and leaves the last one as
  // the RID: domain S-1-5-21-1-2-3 matches S-1-5-21-1-2-3-1001 but not itself.
  if (win32::SidSubAuthorityCount(sid.data()) != n + 1 || sid[0] != domain[0] ||
      win32::SidAuthority(sid.data()) != win32::SidAuthority(domain.data())) {
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    if (win32::SidSubAuthority(sid.data(), i) != win32::SidSubAuthority(domain.data(), i)) {
      return false;
    }
  }
  return true;
}

void NormaliseTrustOffsets(std::vector<TrustedDomain>* trusted) {
  for (TrustedDomain& d : *trusted) {
    // An offset of 0 becomes 0xFE500000, while exactly 0x100000 is kept.
    if (d.posix_offset < kMinimumTrustOffset) {
      d.posix_offset = kDefaultTrustOffset;
    }
  }
}

const DomainKnowledge& MachineDomainKnowledge() {
  // No local security authority, domain trust or directory service exists here: the domain
  // slots stay empty and the trusted-domain table has no entries.
  static const DomainKnowledge* knowledge = new DomainKnowledge();
  return *knowledge;
}

// Builds the SID's text with its key numbers, then appends the first class that fits. The tests
// run from special to general, so their order decides the result. Nothing is mapped here: the text
// only names the rule, and a SID that cannot be read gives a marker text instead of an error.
std::string DescribeSID(const SidBytes& sid, const DomainKnowledge& domains) {
  if (domains.Empty()) {
    LogPrintf(kLogDev, "DescribeSID:No trusted domains identified!\n");
  }
  if (!Valid(sid)) {
    return "<!IsValidSid>";
  }
  uint32_t n = win32::SidSubAuthorityCount(sid.data());
  if (n == 0) {
    return "<!GetSidSubAuthorityCount>";
  }
  // Byte 7 is the last of the six big-endian authority bytes, so this is the whole authority only
  // for values up to 255.
  uint32_t a = sid[7];
  // With a single sub-authority that one is the RID, so S0 is shown as 0. S-1-22-1-1000 gives
  // A=22, C=2, S0=1 and R1000.
  uint32_t s0 = n == 1 ? 0 : win32::SidSubAuthority(sid.data(), 0);
  uint32_t r = win32::SidSubAuthority(sid.data(), n - 1);
  std::string text = win32::SidToString(sid.data(), sid.size());
  text += " A=" + std::to_string(a) + ",C=" + std::to_string(n) + ",S0=" + std::to_string(s0) +
          ",R" + std::to_string(r);
  if (a == 16) {
    return text + "=[IDMAP]-Mandatory-S-1-16-=0x60000+Rid";
  }
  if (a == 5) {
    if (n == 1) {
      return text + "=[IDMAP]-WK-SYS-S-1-5-=Rid";
    }
    if (n == 2 && s0 == 32) {
      return text + "=[IDMAP]-WK-User-S-1-5-32-=Rid";
    }
    // Has to come before the count test below, which would otherwise claim logon SIDs such as
    // S-1-5-5-X-Y.
    if (s0 == 5) {
      return text + "=[IDMAP]-Logon-Error=Fail";
    }
    // Domain accounts have the form S-1-5-21-X-Y-Z-RID, at least five sub-authorities starting
    // with 21. Of the rest, S-1-5-64-10 has two and gets the first text; longer ones get the
    // second.
    if (n <= 4 || s0 != 21) {
      return text + (n == 2 ? "=[IDMAP]-WK-Other-S-1-C2-5-X-=0x1000*SA0+Rid"
                            : "=[IDMAP]-Failed=FspUnmappedUid");
    }
    // The first matching domain wins, in the order account, DNS, primary, trusted. With the empty
    // MachineDomainKnowledge none matches and the NOMATCH text is returned.
    if (HasDomainPrefix(domains.account_domain, sid)) {
      return text + "=[IDMAP]-Local-S-1-5-21-X-Y-Z-=0x30000+RID";
    }
    if (HasDomainPrefix(domains.dns_domain, sid)) {
      return text + "=[IDMAP]-DNS-S-1-5-21-X-Y-Z-=0x100000+RID";
    }
    if (HasDomainPrefix(domains.primary_domain, sid)) {
      return text + "=[IDMAP]-Prime-S-1-5-21-X-Y-Z-=0x!!!!!!+RID";
    }
    for (const TrustedDomain& d : domains.trusted) {
      if (HasDomainPrefix(d.sid, sid)) {
        std::string name = d.dns_name.empty() ? "<bad domain>" : d.dns_name;
        return text + "=[IDMAP]-TRUST-S-1-5-21-#" + name + "=" + std::to_string(d.posix_offset) +
               "+RID";
      }
    }
    return text + "=[IDMAP]-NOMATCH-S-1-5-21-X-Y-Z-=??+RID";
  }
  if (r == 65534) {
    return text + "RID=" + std::to_string(65534) + "[FspUnmappedSid]";
  }
  return text + "=[IDMAP]-Other-WK-S-1-A" + std::to_string(a) + "-C" + std::to_string(n) +
         "-X-=0x10000+0x100*A+Rid";
}

std::string DescribeSID(const SidBytes& sid) {
  return DescribeSID(sid, MachineDomainKnowledge());
}

// Checking the level first spares the formatting, and the extra log line DescribeSID writes when
// no domains are known.
std::string DescribeSIDIfLogging(int level, const SidBytes& sid) {
  if (!LogLevelEnabled(level)) {
    return std::string();
  }
  return DescribeSID(sid);
}

std::vector<win32::AccessEntry> PermissionEntries(const SidBytes& owner, const SidBytes& group,
                                                  uint32_t mode) {
  uint32_t o = (mode >> 6) & 7;
  uint32_t g = (mode >> 3) & 7;
  uint32_t w = mode & 7;
  // Windows checks entries in order, and the owner also matches the everyone entry and perhaps the
  // group's. Bits those would grant but the owner lacks must be denied: mode 0477 gives od = 3,
  // write and execute.
  uint32_t od = ~o & (g | w) & 7;
  // Mode 0604 gives gd = 4: without that deny entry, group members would gain read through
  // everyone.
  uint32_t gd = ~g & w & 7;
  bool dir = (mode & S_IFMT) == S_IFDIR;
  uint32_t owner_write = dir ? 0x146 : 0x106;
  // Leaves out 0x100, which kOwnerAllowBase grants in every case, so the deny entry never
  // contradicts the allow entry before it.
  uint32_t owner_deny_write = dir ? 0x46 : 0x06;
  // The comparison holds only for a directory without the sticky bit: 040777 gives 0x146, while
  // 041777 drops the delete-child bit 0x40.
  uint32_t shared_write = (mode & (S_IFMT | S_ISVTX)) == S_IFDIR ? 0x146 : 0x106;
  using win32::kAccessAllowedAceType;
  using win32::kAccessDeniedAceType;
  std::vector<win32::AccessEntry> entries;
  if (Valid(owner)) {
    entries.push_back(
        {kAccessAllowedAceType, 0, kOwnerAllowBase | TripleMask(o, owner_write), owner});
    if (od != 0) {
      entries.push_back({kAccessDeniedAceType, 0, TripleMask(od, owner_deny_write), owner});
    }
  }
  if (Valid(group)) {
    entries.push_back(
        {kAccessAllowedAceType, 0, kOtherAllowBase | TripleMask(g, shared_write), group});
    if (gd != 0) {
      entries.push_back({kAccessDeniedAceType, 0, TripleMask(gd, shared_write), group});
    }
  }
  entries.push_back(
      {kAccessAllowedAceType, 0, kOtherAllowBase | TripleMask(w, shared_write), win32::WorldSid()});
  // Last, the set-id and sticky bits (an entry that grants and denies nobody anything).
  entries.push_back(win32::ModeBitsEntry(mode));
  return entries;
}

NtStatus PermissionsToSecurityDescriptor(const SidBytes& owner, const SidBytes& group,
                                         uint32_t mode, std::vector<uint8_t>* descriptor) {
  try {
    win32::SecurityDescriptorParts parts;
    // A protected DACL takes no inherited entries from the parent, so the mode alone decides
    // access.
    parts.control = win32::kSeDaclProtected;
    if (Valid(owner)) {
      parts.owner = owner;
    }
    if (Valid(group)) {
      parts.group = group;
    }
    // In Windows a descriptor without a DACL grants everyone full access, so its presence has to
    // be stated.
    parts.dacl_present = true;
    parts.dacl = PermissionEntries(owner, group, mode);
    *descriptor = win32::BuildSecurityDescriptor(parts);
    return STATUS_SUCCESS;
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
}

NtStatus MapIdsToSecurityDescriptor(uint32_t uid, uint32_t gid, uint32_t mode,
                                    std::vector<uint8_t>* descriptor) {
  return PermissionsToSecurityDescriptor(win32::UnixUserSid(uid), win32::UnixGroupSid(gid), mode,
                                         descriptor);
}

NtStatus MapSidToUid(const SidBytes& sid, uint32_t* uid) {
  // An invalid SID becomes the unmapped id and the call still succeeds, so callers must look at
  // the id, not the status.
  uint32_t id = Valid(sid) ? win32::SidToUnixId(sid.data()) : win32::kUnmappedId;
  if (uid != nullptr) {
    *uid = id;
  }
  if (LogLevelEnabled(kLogDebug)) {
    LogPrintf(kLogDebug, "MapSidToUid: SID %s => uid 0x%08llx\n", DescribeSID(sid).c_str(),
              static_cast<unsigned long long>(id));
  }
  return STATUS_SUCCESS;
}

NtStatus MapSecurityDescriptorToPermissions(const void* descriptor, size_t length, uint32_t* uid,
                                            uint32_t* gid, uint32_t* mode, bool* has_mode_bits) {
  win32::SecurityDescriptorParts parts;
  // Returns before any output is written, which lets callers keep their earlier values on failure.
  if (descriptor == nullptr || !win32::ParseSecurityDescriptor(descriptor, length, &parts)) {
    return STATUS_INVALID_SECURITY_DESCR;
  }
  bool carries_mode_bits = false;
  // The flag goes into a local because the caller's pointer may be null.
  const uint32_t permissions = win32::ModeFromSecurityDescriptor(parts, &carries_mode_bits);
  if (mode != nullptr) {
    *mode = permissions;
  }
  if (has_mode_bits != nullptr) {
    *has_mode_bits = carries_mode_bits;
  }
  if (uid != nullptr && Valid(parts.owner)) {
    *uid = win32::SidToUnixId(parts.owner.data());
  }
  if (gid != nullptr && Valid(parts.group)) {
    *gid = win32::SidToUnixId(parts.group.data());
  }
  if (LogLevelEnabled(kLogDebug)) {
    const std::string owner = Valid(parts.owner) ? DescribeSIDIfLogging(kLogDebug, parts.owner)
                                                 : std::string("<none>");
    LogPrintf(kLogDebug,
              "LxFspPosixMapSecurityDescriptorToPermissions: SID %s => uid 0x%08llx gid 0x%08llx\n",
              owner.c_str(), static_cast<unsigned long long>(uid != nullptr ? *uid : kNoOutputId),
              static_cast<unsigned long long>(gid != nullptr ? *gid : kNoOutputId));
  }
  return STATUS_SUCCESS;
}

}  // namespace tovi::frontend
