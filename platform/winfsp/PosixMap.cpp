// POSIX identities and security descriptors for the callbacks, and symbolic-link reparse
// buffers.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/win32/SecurityDescriptor.h"
#include "platform/win32/Sid.h"
#include "platform/winfsp/WinFsp.h"

namespace tovi {
namespace {

// Descriptors handed to the layer carry no length; this bounds how far they are read.
constexpr size_t kMaxDescriptorSize = 64 * 1024;

// Copies the bytes into a malloc block, because FspDeleteSid and FspDeleteSecurityDescriptor
// release their argument with free. Empty input still gets a one-byte block, so a null result
// means that the allocation failed and nothing else.
void* MallocCopy(const std::vector<uint8_t>& bytes) {
  void* p = std::malloc(bytes.empty() ? 1 : bytes.size());
  if (p != nullptr && !bytes.empty()) {
    std::memcpy(p, bytes.data(), bytes.size());
  }
  return p;
}

// Equals 0xF000 plus 0x5C, the code of the backslash, the same mapping that ReservedToPrivateUse
// applies in Utf16.cpp. Both must agree for a backslash to look the same in link targets and in
// file names.
constexpr char16_t kBackslashInName = 0xF05C;

constexpr size_t kReparseHeaderSize = 8;    // tag, data length, reserved
constexpr size_t kSymlinkFieldsSize = 12;   // four name offsets/lengths, flags

// Stores the low byte first, whatever the host's byte order. The vector must already reach past at
// + 1, since nothing here grows it.
void Put16(std::vector<UINT8>& out, size_t at, UINT16 v) {
  out[at] = static_cast<UINT8>(v);
  out[at + 1] = static_cast<UINT8>(v >> 8);
}
void Put32(std::vector<UINT8>& out, size_t at, UINT32 v) {
  for (int i = 0; i < 4; ++i) {
    out[at + i] = static_cast<UINT8>(v >> (8 * i));
  }
}
UINT16 Get16(const UINT8* p) { return static_cast<UINT16>(p[0] | (p[1] << 8)); }
UINT32 Get32(const UINT8* p) {
  // Each byte is widened to unsigned before its shift: as a plain int, a top byte of 0x80 or more
  // shifted by 24 would land in the sign bit.
  return static_cast<UINT32>(p[0]) | (static_cast<UINT32>(p[1]) << 8) |
         (static_cast<UINT32>(p[2]) << 16) | (static_cast<UINT32>(p[3]) << 24);
}

}  // namespace

NTSTATUS FspPosixMapUidToSid(UINT32 uid, PSID* p_sid) {
  if (p_sid == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *p_sid = MallocCopy(win32::UnixUserSid(uid));
  return *p_sid == nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

NTSTATUS FspPosixMapSidToUid(PSID sid, PUINT32 p_uid) {
  // SidToUnixId is given no length, so the SID has to pass the bounded check first.
  if (p_uid == nullptr || !win32::IsValidSid(sid, kMaxDescriptorSize)) {
    return STATUS_INVALID_PARAMETER;
  }
  *p_uid = win32::SidToUnixId(sid);
  return STATUS_SUCCESS;
}

void FspDeleteSid(PSID sid, PVOID /*create_func*/) { std::free(sid); }

// On success the caller owns the descriptor and releases it with FspDeleteSecurityDescriptor. When
// building it fails for lack of memory, the output is left null.
NTSTATUS FspPosixMapPermissionsToSecurityDescriptor(UINT32 uid, UINT32 gid, UINT32 mode,
                                                    PSECURITY_DESCRIPTOR* p_descriptor) {
  if (p_descriptor == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *p_descriptor = nullptr;
  try {
    win32::SecurityDescriptorParts parts;
    parts.control = win32::kSeDaclProtected;
    parts.owner = win32::UnixUserSid(uid);
    parts.group = win32::UnixGroupSid(gid);
    parts.dacl_present = true;
    // Reads the owner and group SIDs set just above, so those assignments must come first.
    parts.dacl = win32::AccessEntriesFromMode(parts.owner, parts.group, mode);
    *p_descriptor = MallocCopy(win32::BuildSecurityDescriptor(parts));
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return *p_descriptor == nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

// Each output pointer may be null when the caller does not want that value. Nothing is written
// until the descriptor has parsed, and a missing owner or group is reported as kUnmappedId.
NTSTATUS FspPosixMapSecurityDescriptorToPermissions(PSECURITY_DESCRIPTOR descriptor, PUINT32 p_uid,
                                                    PUINT32 p_gid, PUINT32 p_mode) {
  try {
    win32::SecurityDescriptorParts parts;
    if (!win32::ParseSecurityDescriptor(descriptor, kMaxDescriptorSize, &parts)) {
      return STATUS_INVALID_PARAMETER;
    }
    if (p_uid != nullptr) {
      *p_uid = parts.owner.empty() ? win32::kUnmappedId : win32::SidToUnixId(parts.owner.data());
    }
    if (p_gid != nullptr) {
      *p_gid = parts.group.empty() ? win32::kUnmappedId : win32::SidToUnixId(parts.group.data());
    }
    if (p_mode != nullptr) {
      *p_mode = win32::ModeFromSecurityDescriptor(parts);
    }
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

void FspDeleteSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, PVOID /*create_func*/) {
  std::free(descriptor);
}

SIZE_T FspSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor) {
  return win32::SecurityDescriptorLength(descriptor, kMaxDescriptorSize);
}

// For example, "/a/b" becomes "\a\b", 4 units or 8 bytes, so the buffer takes 8 + 12 + 16 = 36
// bytes, the data length field holds 28 and the print name starts at offset 8.
std::vector<UINT8> MakeSymlinkReparseBuffer(const std::u16string& target) {
  // A "\\" in the link text is a name character; it travels as U+F05C so that it is not taken
  // for a separator.
  std::u16string windows_form = target;
  // One pass with an else branch decides by the original character, so a backslash that has just
  // replaced a slash is not turned into U+F05C as well.
  for (char16_t& c : windows_form) {
    if (c == u'\\') {
      c = kBackslashInName;
    } else if (c == u'/') {
      c = u'\\';
    }
  }
  const size_t name_bytes = windows_form.size() * sizeof(WCHAR);
  // Substitute name and print name, the same text twice.
  std::vector<UINT8> out(kReparseHeaderSize + kSymlinkFieldsSize + 2 * name_bytes);
  Put32(out, 0, IO_REPARSE_TAG_SYMLINK);
  // The data length leaves out the 8 header bytes in front of it.
  Put16(out, 4, static_cast<UINT16>(kSymlinkFieldsSize + 2 * name_bytes));
  Put16(out, 8, 0);                                   // substitute name offset
  Put16(out, 10, static_cast<UINT16>(name_bytes));    // substitute name length
  // Name offsets count from the end of the fixed fields, so the print name begins right after the
  // substitute name.
  Put16(out, 12, static_cast<UINT16>(name_bytes));    // print name offset
  Put16(out, 14, static_cast<UINT16>(name_bytes));    // print name length
  // A target that starts with a slash gets no flag; all others, the empty one included, are marked
  // relative.
  Put32(out, 16, !target.empty() && target[0] == u'/' ? 0 : SYMLINK_FLAG_RELATIVE);
  const size_t names = kReparseHeaderSize + kSymlinkFieldsSize;
  std::memcpy(out.data() + names, windows_form.data(), name_bytes);
  std::memcpy(out.data() + names + name_bytes, windows_form.data(), name_bytes);
  return out;
}

// Reverses MakeSymlinkReparseBuffer from the substitute name alone; the print name is not looked
// at. The target is written only on success.
bool ParseSymlinkReparseBuffer(const void* buffer, SIZE_T size, std::u16string* target) {
  const size_t names = kReparseHeaderSize + kSymlinkFieldsSize;
  if (buffer == nullptr || size < names) {
    return false;
  }
  const auto* p = static_cast<const UINT8*>(buffer);
  if (Get32(p) != IO_REPARSE_TAG_SYMLINK) {
    return false;
  }
  const size_t offset = Get16(p + 8);
  const size_t length = Get16(p + 10);
  // An odd length cannot be whole UTF-16 units. The sum is at most 20 + 65535 + 65535, so it
  // cannot wrap before it is compared with the size.
  if (length % sizeof(WCHAR) != 0 || names + offset + length > size) {
    return false;
  }
  std::u16string text(length / sizeof(WCHAR), u'\0');
  std::memcpy(text.data(), p + names + offset, length);
  for (char16_t& c : text) {
    if (c == u'\\') {
      c = u'/';
    } else if (c == kBackslashInName) {
      c = u'\\';
    }
  }
  *target = std::move(text);
  return true;
}

}  // namespace tovi
