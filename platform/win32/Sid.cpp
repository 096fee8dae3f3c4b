// SIDs in their Windows byte layout.
#include "platform/win32/Sid.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tovi::win32 {
namespace {

// Assembling the value byte by byte works at odd addresses and on hosts of either byte order,
// which a cast to uint32_t* would not.
uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void WriteLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

const uint8_t* Bytes(const void* sid) { return static_cast<const uint8_t*>(sid); }

}  // namespace

SidBytes MakeSid(uint64_t authority, const std::vector<uint32_t>& sub_authorities) {
  // The authority field has 48 bits, so 2^48 and above cannot be stored. Both refusals give an
  // empty vector, which SidFromString turns into false.
  if (sub_authorities.size() > kSidMaxSubAuthorities || authority >= (uint64_t{1} << 48)) {
    return {};
  }
  SidBytes out(kSidHeaderSize + 4 * sub_authorities.size());
  out[0] = kSidRevision;
  out[1] = static_cast<uint8_t>(sub_authorities.size());
  for (int i = 0; i < 6; ++i) {
    // Big-endian: i = 0 takes bits 40 to 47 and i = 5 the lowest eight, so authority 22 gives five
    // zero bytes and then 22 in out[7].
    out[2 + i] = static_cast<uint8_t>(authority >> (8 * (5 - i)));
  }
  for (size_t i = 0; i < sub_authorities.size(); ++i) {
    WriteLe32(&out[kSidHeaderSize + 4 * i], sub_authorities[i]);
  }
  return out;
}

SidBytes UnixUserSid(uint32_t uid) { return MakeSid(kUnixIdAuthority, {kUnixUserSubAuthority, uid}); }
SidBytes UnixGroupSid(uint32_t gid) {
  return MakeSid(kUnixIdAuthority, {kUnixGroupSubAuthority, gid});
}
SidBytes WorldSid() { return MakeSid(kWorldAuthority, {0}); }

bool IsValidSid(const void* sid, size_t available) {
  // The header must fit before p[1] is read. The length claimed by that count is then checked, so
  // two sub-authorities need 8 + 4 x 2 = 16 bytes.
  if (sid == nullptr || available < kSidHeaderSize) {
    return false;
  }
  const uint8_t* p = Bytes(sid);
  if (p[0] != kSidRevision || p[1] > kSidMaxSubAuthorities) {
    return false;
  }
  return kSidHeaderSize + 4 * static_cast<size_t>(p[1]) <= available;
}

size_t SidLength(const void* sid) { return kSidHeaderSize + 4 * static_cast<size_t>(Bytes(sid)[1]); }

uint64_t SidAuthority(const void* sid) {
  const uint8_t* p = Bytes(sid);
  uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) {
    authority = (authority << 8) | p[2 + i];
  }
  return authority;
}

uint8_t SidSubAuthorityCount(const void* sid) { return Bytes(sid)[1]; }

uint32_t SidSubAuthority(const void* sid, size_t index) {
  return ReadLe32(Bytes(sid) + kSidHeaderSize + 4 * index);
}

// Both SIDs must already be valid, since the lengths come from their own count bytes. Comparing
// lengths first keeps memcmp inside the shorter one.
bool EqualSid(const void* a, const void* b) {
  const size_t length = SidLength(a);
  return length == SidLength(b) && std::memcmp(a, b, length) == 0;
}

std::string SidToString(const void* sid, size_t available) {
  if (!IsValidSid(sid, available)) {
    return "<invalid sid>";
  }
  std::string text = "S-1-" + std::to_string(SidAuthority(sid));
  for (size_t i = 0; i < SidSubAuthorityCount(sid); ++i) {
    text += "-" + std::to_string(SidSubAuthority(sid, i));
  }
  return text;
}

bool SidFromString(const std::string& text, SidBytes* out) {
  if (text.rfind("S-1-", 0) != 0) {
    return false;
  }
  std::vector<uint64_t> numbers;
  size_t pos = 4;
  while (true) {
    size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
      ++end;
    }
    // An empty run covers "S-1-", a doubled dash and a trailing dash. Fifteen digits are enough
    // for the largest authority, 281474976710655, and keep strtoull from overflowing.
    if (end == pos || end - pos > 15) {
      return false;
    }
    numbers.push_back(std::strtoull(text.substr(pos, end - pos).c_str(), nullptr, 10));
    if (end == text.size()) {
      break;
    }
    if (text[end] != '-') {
      return false;
    }
    pos = end + 1;
  }
  std::vector<uint32_t> subs;
  for (size_t i = 1; i < numbers.size(); ++i) {
    // Only sub-authorities are held to 32 bits here. numbers[0] is the authority, whose 48-bit
    // limit MakeSid checks along with the limit of 15 sub-authorities.
    if (numbers[i] > 0xFFFFFFFFull) {
      return false;
    }
    subs.push_back(static_cast<uint32_t>(numbers[i]));
  }
  SidBytes sid = MakeSid(numbers[0], subs);
  if (sid.empty()) {
    return false;
  }
  *out = std::move(sid);
  return true;
}

// Reads the SID without a length, so the caller must have validated it. `is_group` is cleared
// first, so it is also defined for unmapped SIDs.
uint32_t SidToUnixId(const void* sid, bool* is_group) {
  if (is_group != nullptr) {
    *is_group = false;
  }
  const uint64_t authority = SidAuthority(sid);
  const uint8_t count = SidSubAuthorityCount(sid);
  // The count is tested before any sub-authority is read, so index 1 lies inside the SID.
  if (authority == kUnixIdAuthority && count == 2) {
    const uint32_t kind = SidSubAuthority(sid, 0);
    if (kind == kUnixUserSubAuthority || kind == kUnixGroupSubAuthority) {
      if (is_group != nullptr) {
        *is_group = kind == kUnixGroupSubAuthority;
      }
      return SidSubAuthority(sid, 1);
    }
  }
  if (authority == kNtAuthority && count == 1 && SidSubAuthority(sid, 0) == 18) {
    return 0;
  }
  return kUnmappedId;
}

SidBytes ProcessUserSid() { return UnixUserSid(static_cast<uint32_t>(geteuid())); }
SidBytes ProcessPrimaryGroupSid() { return UnixGroupSid(static_cast<uint32_t>(getegid())); }

}  // namespace tovi::win32
