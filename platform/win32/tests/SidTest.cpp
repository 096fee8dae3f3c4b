// SIDs and security descriptors in their Windows byte layout.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/win32/SecurityDescriptor.h"
#include "platform/win32/Sid.h"

namespace tovi::win32 {
namespace {

TEST(SidTest, ByteLayoutAndText) {
  const SidBytes sid = UnixUserSid(1000);
  // Revision 1, two sub-authorities, authority 22 big-endian, then 1 and 1000 little-endian.
  const SidBytes expected = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0xE8, 0x03, 0, 0};
  // Equality covers the length too: 8 header bytes and two 4-byte sub-authorities make 16, with
  // 1000 = 0x3E8 stored as E8 03 00 00.
  EXPECT_EQ(sid, expected);
  EXPECT_EQ(SidToString(sid.data(), sid.size()), "S-1-22-1-1000");
  SidBytes parsed;
  ASSERT_TRUE(SidFromString("S-1-5-21-1-2-3-1001", &parsed));
  EXPECT_EQ(SidToString(parsed.data(), parsed.size()), "S-1-5-21-1-2-3-1001");
  // In order: no authority, no number after the last dash, a wrong first letter, a sub-authority
  // that is not a number, and one above the 32-bit limit of 4294967295.
  const char* kBad[] = {"S-1-", "S-1-5-", "X-1-5", "S-1-5-x", "S-1-5-99999999999"};
  for (const char* bad : kBad) {
    EXPECT_FALSE(SidFromString(bad, &parsed)) << bad;
  }
  // The count byte still promises two sub-authorities, which need 16 bytes, so 15 must be refused.
  EXPECT_FALSE(IsValidSid(sid.data(), sid.size() - 1));
  EXPECT_EQ(SidToString(sid.data(), 4), "<invalid sid>");
}

TEST(SidTest, SidsMapBackToIds) {
  struct Case {
    SidBytes sid;
    uint32_t id;
    bool group;
  };
  // S-1-5-18 (the local system account) maps to id 0, while the world SID and an account of a
  // Windows domain have no Unix id. All three report no group.
  const Case kCases[] = {
      {UnixUserSid(1234), 1234, false},
      {UnixGroupSid(55), 55, true},
      {MakeSid(kNtAuthority, {18}), 0, false},
      {WorldSid(), kUnmappedId, false},
      {MakeSid(kNtAuthority, {21, 1, 2, 3, 1001}), kUnmappedId, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(SidToString(c.sid.data(), c.sid.size()));
    // Starts as the opposite of the expected answer, so the check also fails if the call leaves
    // the flag unwritten, even for an unmapped SID.
    bool group = !c.group;
    EXPECT_EQ(SidToUnixId(c.sid.data(), &group), c.id);
    EXPECT_EQ(group, c.group);
  }
  EXPECT_EQ(SidToUnixId(ProcessUserSid().data()), geteuid());
  EXPECT_EQ(SidToUnixId(ProcessPrimaryGroupSid().data()), getegid());
}

TEST(SecurityDescriptorTest, AccessEntriesFromMode) {
  const SidBytes owner = UnixUserSid(1);
  const SidBytes group = UnixGroupSid(2);
  struct Case {
    uint32_t mode;
    std::vector<std::pair<uint8_t, uint32_t>> entries;  // type, mask
  };
  // Entries run owner, group, everyone, then mode bits, with a denial wherever a later entry would
  // grant a class more than its own bits. In 0705 the group has 0 and others have 5, so 0x21 is
  // denied to the group before everyone is allowed it. In 0755 no class exceeds an earlier one, so
  // only the mode-bits entry denies. Write is 0x6 on a file and 0x46 on a directory; the sticky
  // bit takes 0x40 out of the group's allowance.
  const Case kCases[] = {
      {0100755,
       {{kAccessAllowedAceType, 0x1F0198 | 0x1 | 0x20 | 0x6},
        {kAccessAllowedAceType, 0x120088 | 0x21},
        {kAccessAllowedAceType, 0x120088 | 0x21},
        {kAccessDeniedAceType, 0}}},
      {0100705,
       {{kAccessAllowedAceType, 0x1F0198 | 0x27},
        {kAccessAllowedAceType, 0x120088},
        {kAccessDeniedAceType, 0x21},
        {kAccessAllowedAceType, 0x120088 | 0x21},
        {kAccessDeniedAceType, 0}}},
      {040570,
       {{kAccessAllowedAceType, 0x1F0198 | 0x21},
        {kAccessDeniedAceType, 0x46},
        {kAccessAllowedAceType, 0x120088 | 0x21 | 0x46},
        {kAccessAllowedAceType, 0x120088},
        {kAccessDeniedAceType, 0}}},
      {041570,
       {{kAccessAllowedAceType, 0x1F0198 | 0x21},
        {kAccessDeniedAceType, 0x46},
        {kAccessAllowedAceType, 0x120088 | 0x21 | 0x06},
        {kAccessAllowedAceType, 0x120088},
        {kAccessDeniedAceType, 0x20}}},  // sticky: FILE_EXECUTE in the mode-bits entry
      {0106751,
       {{kAccessAllowedAceType, 0x1F0198 | 0x27},
        {kAccessAllowedAceType, 0x120088 | 0x21},
        {kAccessAllowedAceType, 0x120088 | 0x20},
        {kAccessDeniedAceType, 0x03}}},  // set-uid and set-gid
  };
  for (const Case& c : kCases) {
    // The trace prints the mode in decimal: 0100755 appears as 33261.
    SCOPED_TRACE(c.mode);
    const std::vector<AccessEntry> entries = AccessEntriesFromMode(owner, group, c.mode);
    // Fatal on purpose: the loop indexes both lists by the same position, and back() below needs
    // an entry.
    ASSERT_EQ(entries.size(), c.entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].type, c.entries[i].first) << i;
      EXPECT_EQ(entries[i].mask, c.entries[i].second) << i;
    }
    // The mode-bits entry names the null SID, which no caller holds.
    EXPECT_EQ(SidToString(entries.back().sid.data(), entries.back().sid.size()), "S-1-0-0");
  }
}

TEST(SecurityDescriptorTest, BuildParseAndEvaluate) {
  SecurityDescriptorParts parts;
  parts.control = kSeDaclProtected;
  parts.owner = UnixUserSid(7);
  parts.group = UnixGroupSid(8);
  parts.dacl_present = true;
  parts.dacl = AccessEntriesFromMode(parts.owner, parts.group, 0640);
  const std::vector<uint8_t> bytes = BuildSecurityDescriptor(parts);
  EXPECT_EQ(bytes[0], kSecurityDescriptorRevision);
  EXPECT_EQ(SecurityDescriptorLength(bytes.data(), bytes.size()), bytes.size());
  SecurityDescriptorParts back;
  ASSERT_TRUE(ParseSecurityDescriptor(bytes.data(), bytes.size(), &back));
  EXPECT_EQ(back.owner, parts.owner);
  EXPECT_EQ(back.group, parts.group);
  EXPECT_EQ(back.dacl.size(), parts.dacl.size());
  // The parts set only the protected bit; the other two must come back set as well. The mask
  // leaves further control bits out of the comparison.
  EXPECT_EQ(back.control & (kSeSelfRelative | kSeDaclPresent | kSeDaclProtected),
            kSeSelfRelative | kSeDaclPresent | kSeDaclProtected);
  bool has_mode_bits = false;
  // Comparing the DACLs by size alone says little of their content; evaluating the parsed one back
  // to 0640 checks its entries.
  EXPECT_EQ(ModeFromSecurityDescriptor(back, &has_mode_bits), 0640u);
  EXPECT_TRUE(has_mode_bits);
  // Truncated descriptors are refused, never read past their end.
  for (size_t cut : {size_t{0}, size_t{19}, bytes.size() - 1}) {
    // 19 is one byte short of the fixed 20-byte header; the last cut loses only the final byte.
    EXPECT_FALSE(ParseSecurityDescriptor(bytes.data(), cut, &back)) << cut;
  }
  // No DACL means every right; an empty DACL none; generic rights count.
  SecurityDescriptorParts open_parts;
  EXPECT_EQ(ModeFromSecurityDescriptor(open_parts), 0777u);
  open_parts.dacl_present = true;
  EXPECT_EQ(ModeFromSecurityDescriptor(open_parts), 0u);
  // The world SID covers owner, group and others alike, so one generic read entry yields 4 for
  // each class.
  open_parts.dacl.push_back({kAccessAllowedAceType, 0, kGenericRead, WorldSid()});
  EXPECT_EQ(ModeFromSecurityDescriptor(open_parts, &has_mode_bits), 0444u);
  EXPECT_FALSE(has_mode_bits);  // a descriptor without the entry says nothing of those bits
  // An inherit-only entry does not apply to the object itself.
  open_parts.dacl.insert(open_parts.dacl.begin(),
                         {kAccessDeniedAceType, kInheritOnlyAce, kGenericAll, WorldSid()});
  // Placed first, the denial of all rights would bring the mode to 0 if it were applied.
  EXPECT_EQ(ModeFromSecurityDescriptor(open_parts), 0444u);
}

}  // namespace
}  // namespace tovi::win32
