// Self-relative security descriptors in their Windows byte layout.
#include "platform/win32/SecurityDescriptor.h"

#include <sys/stat.h>

#include <algorithm>

namespace tovi::win32 {
namespace {

constexpr size_t kAclHeaderSize = 8;
constexpr size_t kAceHeaderSize = 8;  // type, flags, size, mask

// Writes the low byte first whatever the host's byte order. The vector is not grown, so the caller
// must have sized it to hold the bytes from `at` on.
void Put16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}

void Put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// Reading byte by byte also works at odd addresses, which matters because offsets inside a
// descriptor come from its data.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Must count exactly what BuildSecurityDescriptor writes, since the buffer is sized from it. One
// entry with a 12-byte SID takes 8 + 8 + 12 = 28 bytes.
size_t AclSize(const std::vector<AccessEntry>& entries) {
  size_t size = kAclHeaderSize;
  for (const AccessEntry& e : entries) {
    size += kAceHeaderSize + e.sid.size();
  }
  return (size + 3) & ~size_t{3};
}

// Drops the top four bits, which hold the generic rights, and puts in their place only the read,
// write and execute bits that Triple looks at. The result serves working out a mode, not a full
// access check.
uint32_t ExpandGeneric(uint32_t mask) {
  uint32_t out = mask & 0x0FFFFFFFu;
  if (mask & kGenericAll) {
    out |= kFileReadData | kFileWriteData | kFileExecute;
  }
  if (mask & kGenericRead) {
    out |= kFileReadData;
  }
  if (mask & kGenericWrite) {
    out |= kFileWriteData;
  }
  if (mask & kGenericExecute) {
    out |= kFileExecute;
  }
  return out;
}

// The rights a trustee ends up with: `applies` says which entries concern it.
template <typename Applies>
uint32_t Evaluate(const std::vector<AccessEntry>& dacl, Applies applies) {
  uint32_t allowed = 0;
  uint32_t denied = 0;
  for (const AccessEntry& e : dacl) {
    if ((e.flags & kInheritOnlyAce) != 0 || !applies(e.sid)) {
      continue;
    }
    // The first entry that names a right settles it: a bit already allowed or denied is masked out
    // here. Allow read followed by deny read leaves read allowed; the other order leaves it
    // denied. Entry order is therefore part of the meaning.
    const uint32_t undecided = ExpandGeneric(e.mask) & ~(allowed | denied);
    if (e.type == kAccessAllowedAceType) {
      allowed |= undecided;
    } else if (e.type == kAccessDeniedAceType) {
      denied |= undecided;
    }
  }
  return allowed;
}

// Folds rights into one octal digit: read and execute without write give 5. Append and the other
// rights play no part.
uint32_t Triple(uint32_t rights) {
  return ((rights & kFileReadData) ? 4u : 0u) | ((rights & kFileWriteData) ? 2u : 0u) |
         ((rights & kFileExecute) ? 1u : 0u);
}

// The inverse of Triple, except that the caller chooses what the write bit grants, as that differs
// between files and directories.
uint32_t RightsOf(uint32_t triple, uint32_t write_rights) {
  return ((triple & 4) ? kFileReadData : 0u) | ((triple & 1) ? kFileExecute : 0u) |
         ((triple & 2) ? write_rights : 0u);
}

// An absent owner or group is an empty SID and must match no entry.
bool SameSid(const SidBytes& a, const SidBytes& b) { return !a.empty() && a == b; }

}  // namespace

std::vector<uint8_t> BuildSecurityDescriptor(const SecurityDescriptorParts& parts) {
  const size_t acl_size = parts.dacl_present ? AclSize(parts.dacl) : 0;
  // The vector starts zeroed, so the offset of a part that is not written stays 0, which the
  // parser reads as absent. The SACL offset is never filled in.
  std::vector<uint8_t> out(kSecurityDescriptorHeaderSize + parts.owner.size() +
                           parts.group.size() + acl_size);
  out[0] = kSecurityDescriptorRevision;
  // The self-relative flag is forced on, and the DACL flag follows dacl_present rather than the
  // caller's control bits, so the header always agrees with the body.
  uint16_t control = static_cast<uint16_t>(parts.control | kSeSelfRelative);
  if (parts.dacl_present) {
    control |= kSeDaclPresent;
  } else {
    control &= static_cast<uint16_t>(~kSeDaclPresent);
  }
  Put16(out, 2, control);
  // Running write position: owner, group and DACL follow the header back to back, and each one's
  // offset is recorded before its bytes are copied.
  size_t at = kSecurityDescriptorHeaderSize;
  if (!parts.owner.empty()) {
    Put32(out, 4, static_cast<uint32_t>(at));
    std::copy(parts.owner.begin(), parts.owner.end(), out.begin() + at);
    at += parts.owner.size();
  }
  if (!parts.group.empty()) {
    Put32(out, 8, static_cast<uint32_t>(at));
    std::copy(parts.group.begin(), parts.group.end(), out.begin() + at);
    at += parts.group.size();
  }
  if (parts.dacl_present) {
    Put32(out, 16, static_cast<uint32_t>(at));
    out[at] = kAclRevision;
    Put16(out, at + 2, static_cast<uint16_t>(acl_size));
    Put16(out, at + 4, static_cast<uint16_t>(parts.dacl.size()));
    size_t ace = at + kAclHeaderSize;
    for (const AccessEntry& e : parts.dacl) {
      out[ace] = e.type;
      out[ace + 1] = e.flags;
      Put16(out, ace + 2, static_cast<uint16_t>(kAceHeaderSize + e.sid.size()));
      Put32(out, ace + 4, e.mask);
      std::copy(e.sid.begin(), e.sid.end(), out.begin() + ace + kAceHeaderSize);
      ace += kAceHeaderSize + e.sid.size();
    }
  }
  return out;
}

bool ParseSecurityDescriptor(const void* descriptor, size_t available,
                             SecurityDescriptorParts* out) {
  if (descriptor == nullptr || available < kSecurityDescriptorHeaderSize) {
    return false;
  }
  const uint8_t* p = static_cast<const uint8_t*>(descriptor);
  const uint16_t control = Get16(p + 2);
  if (p[0] != kSecurityDescriptorRevision || (control & kSeSelfRelative) == 0) {
    return false;
  }
  // Filled locally and moved to the caller only at the end, so a rejected descriptor leaves `*out`
  // untouched.
  SecurityDescriptorParts parts;
  parts.control = control;
  auto read_sid = [&](uint32_t offset, SidBytes* sid) {
    if (offset == 0) {
      return true;
    }
    // The offset is compared first so that the subtraction cannot wrap; IsValidSid then gets just
    // the bytes that remain.
    if (offset >= available || !IsValidSid(p + offset, available - offset)) {
      return false;
    }
    sid->assign(p + offset, p + offset + SidLength(p + offset));
    return true;
  };
  if (!read_sid(Get32(p + 4), &parts.owner) || !read_sid(Get32(p + 8), &parts.group)) {
    return false;
  }
  const uint32_t dacl_offset = Get32(p + 16);
  // A present flag with a zero offset is a null DACL. It leaves dacl_present false, and
  // ModeFromSecurityDescriptor turns that into 0777.
  if ((control & kSeDaclPresent) != 0 && dacl_offset != 0) {
    if (dacl_offset > available || available - dacl_offset < kAclHeaderSize) {
      return false;
    }
    const uint8_t* acl = p + dacl_offset;
    const size_t acl_size = Get16(acl + 2);
    const size_t count = Get16(acl + 4);
    // The ACL's own size field becomes the limit for its entries, so it has to cover the header
    // and stay within the bytes available.
    if (acl_size < kAclHeaderSize || acl_size > available - dacl_offset) {
      return false;
    }
    parts.dacl_present = true;
    size_t at = kAclHeaderSize;
    for (size_t i = 0; i < count; ++i) {
      // `at` never passes acl_size: it starts at the header size checked above and grows only by
      // entry sizes that fit, so this subtraction cannot wrap.
      if (acl_size - at < kAceHeaderSize) {
        return false;
      }
      const uint8_t* ace = acl + at;
      const size_t ace_size = Get16(ace + 2);
      if (ace_size < kAceHeaderSize || ace_size > acl_size - at ||
          !IsValidSid(ace + kAceHeaderSize, ace_size - kAceHeaderSize)) {
        return false;
      }
      AccessEntry entry;
      entry.type = ace[0];
      entry.flags = ace[1];
      entry.mask = Get32(ace + 4);
      entry.sid.assign(ace + kAceHeaderSize, ace + kAceHeaderSize + SidLength(ace + kAceHeaderSize));
      parts.dacl.push_back(std::move(entry));
      // Steps by the entry's declared size, which may exceed its SID; the bytes in between are
      // skipped.
      at += ace_size;
    }
  }
  *out = std::move(parts);
  return true;
}

// Parses first, so the owner, group and DACL offsets used below are known to be in range. The
// result is the furthest end of any part, which allows for parts in any order and for gaps between
// them.
size_t SecurityDescriptorLength(const void* descriptor, size_t available) {
  SecurityDescriptorParts parts;
  if (!ParseSecurityDescriptor(descriptor, available, &parts)) {
    return 0;
  }
  const uint8_t* p = static_cast<const uint8_t*>(descriptor);
  size_t end = kSecurityDescriptorHeaderSize;
  if (uint32_t off = Get32(p + 4); off != 0) {
    end = std::max(end, off + parts.owner.size());
  }
  if (uint32_t off = Get32(p + 8); off != 0) {
    end = std::max(end, off + parts.group.size());
  }
  // The parser does not look at the SACL, so its header is bounds-checked here and its claimed end
  // is cut to the bytes available.
  if (uint32_t off = Get32(p + 12); off != 0 && off + kAclHeaderSize <= available) {
    end = std::max(end, std::min(available, off + size_t{Get16(p + off + 2)}));
  }
  if (uint32_t off = Get32(p + 16); off != 0 && parts.dacl_present) {
    end = std::max(end, off + size_t{Get16(p + off + 2)});
  }
  return end;
}

std::vector<AccessEntry> AccessEntriesFromMode(const SidBytes& owner, const SidBytes& group,
                                               uint32_t mode) {
  const uint32_t o = (mode >> 6) & 7;
  const uint32_t g = (mode >> 3) & 7;
  const uint32_t w = mode & 7;
  // Rights the owner lacks but group or others have. Without a deny entry the owner would gain
  // them through the later entries. For 0604 nothing is denied to the owner, while group_denied is
  // 4, which keeps the group from reading through the world entry.
  const uint32_t owner_denied = ~o & (g | w) & 7;
  const uint32_t group_denied = ~g & w & 7;
  // Needs the file type bits in `mode`; with permission bits alone everything is treated as a
  // file.
  const bool directory = S_ISDIR(mode);
  const uint32_t owner_write = kFileWriteData | kFileAppendData | (directory ? kFileDeleteChild : 0);
  // Write on a directory includes deleting its children. With the sticky bit set, group and others
  // lose that right and only the owner keeps it.
  const uint32_t shared_write =
      (directory && (mode & S_ISVTX) == 0) ? owner_write : (kFileWriteData | kFileAppendData);
  constexpr uint32_t kOwnerBase = kDelete | kReadControl | kWriteDac | kWriteOwner | kSynchronize |
                                  kFileReadAttributes | kFileWriteAttributes | kFileReadEa |
                                  kFileWriteEa;
  constexpr uint32_t kOtherBase = kReadControl | kSynchronize | kFileReadAttributes | kFileReadEa;

  std::vector<AccessEntry> entries;
  // Order matters: each allow precedes the deny for the same SID, and the two share no read, write
  // or execute bit. Owner entries come before group entries and the world entry is behind both, so
  // the narrower class decides first.
  entries.push_back({kAccessAllowedAceType, 0, kOwnerBase | RightsOf(o, owner_write), owner});
  if (owner_denied != 0) {
    entries.push_back({kAccessDeniedAceType, 0, RightsOf(owner_denied, owner_write), owner});
  }
  entries.push_back({kAccessAllowedAceType, 0, kOtherBase | RightsOf(g, shared_write), group});
  if (group_denied != 0) {
    entries.push_back({kAccessDeniedAceType, 0, RightsOf(group_denied, shared_write), group});
  }
  entries.push_back({kAccessAllowedAceType, 0, kOtherBase | RightsOf(w, shared_write), WorldSid()});
  // Added even when the special bits are all zero, so a reader can tell recorded zeros from a
  // descriptor that never carried them.
  entries.push_back(ModeBitsEntry(mode));
  return entries;
}

SidBytes NullSid() { return MakeSid(0, {0}); }

// Stores setuid, setgid and sticky as the read, write and execute rights of a deny entry for the
// null SID. 04755 gives digit 4, hence read. Evaluate never counts the entry unless the owner or
// group is the null SID itself.
AccessEntry ModeBitsEntry(uint32_t mode) {
  return {kAccessDeniedAceType, 0, RightsOf((mode >> 9) & 7, kFileWriteData), NullSid()};
}

uint32_t ModeFromSecurityDescriptor(const SecurityDescriptorParts& parts, bool* has_mode_bits) {
  if (has_mode_bits != nullptr) {
    *has_mode_bits = false;
  }
  // Without a DACL nothing is restricted, so everyone gets full access and no special bits are
  // reported.
  if (!parts.dacl_present) {
    return 0777;
  }
  const SidBytes null_sid = NullSid();
  uint32_t special = 0;
  for (const AccessEntry& e : parts.dacl) {
    // Only the first match counts. Triple reverses the mapping of ModeBitsEntry, so read becomes
    // 04000 again.
    if (e.type == kAccessDeniedAceType && (e.flags & kInheritOnlyAce) == 0 && e.sid == null_sid) {
      special = Triple(e.mask) << 9;
      if (has_mode_bits != nullptr) {
        *has_mode_bits = true;
      }
      break;
    }
  }
  const SidBytes world = WorldSid();
  // World entries count for the owner and group too, but group entries do not count for the owner.
  // Entries made from 0640 evaluate to 6, 4 and 0, which gives the same mode back.
  const uint32_t owner = Evaluate(parts.dacl, [&](const SidBytes& sid) {
    return SameSid(sid, parts.owner) || sid == world;
  });
  const uint32_t group = Evaluate(parts.dacl, [&](const SidBytes& sid) {
    return SameSid(sid, parts.group) || sid == world;
  });
  const uint32_t other = Evaluate(parts.dacl, [&](const SidBytes& sid) { return sid == world; });
  return special | (Triple(owner) << 6) | (Triple(group) << 3) | Triple(other);
}

}  // namespace tovi::win32
