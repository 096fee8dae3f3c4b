/*
 * Checks how Unix owners, groups and modes are turned into Windows security descriptors and back.
 * MapIdsToSecurityDescriptor builds the bytes that MapSecurityDescriptorToPermissions reads, and
 * PermissionEntries is looked at alone because the order and masks of its entries decide what is
 * granted. Unknown identities map to 65534 without an error, while a damaged descriptor is an
 * error.
 */
#include <gtest/gtest.h>

#include "tovifs/winfsp/IdentityMapping.h"

namespace tovi::frontend {
namespace {

SidBytes Sid(const char* text) {
  SidBytes sid;
  win32::SidFromString(text, &sid);
  return sid;
}

const SidBytes kOwner = win32::UnixUserSid(1000);
const SidBytes kGroup = win32::UnixGroupSid(100);
const SidBytes kWorld = win32::WorldSid();

TEST(IdentityMappingTest, SidsAndIdsMapBothWays) {
  struct Case {
    SidBytes sid;
    uint32_t id;
  };
  const Case kCases[] = {
      {win32::UnixUserSid(1000), 1000},    {win32::UnixGroupSid(100), 100}, {Sid("S-1-5-18"), 0},
      {Sid("S-1-5-21-1-2-3-1001"), 65534}, {SidBytes{1, 2, 3}, 65534},      {SidBytes(), 65534},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    // Starts at a value no row expects, so a result of 0 has to be written by the call.
    uint32_t uid = 1;
    EXPECT_EQ(MapSidToUid(c.sid, &uid), STATUS_SUCCESS);
    EXPECT_EQ(uid, c.id);
  }
  EXPECT_EQ(MapSidToUid(kOwner, nullptr), STATUS_SUCCESS);
}

// A class gets a deny entry when a later class is allowed more, because Windows would otherwise
// add up the allowed masks. In 0705 the group is denied 0x21, which the world has. In 040570 the
// owner lacks the group's write mask 0x146, but only 0x46 is denied, since 0x100 is already part
// of the owner's 0x1F0198. Directories add 0x40 to write; the sticky bit takes it out of the
// group's allow entry again, as 041570 shows.
TEST(IdentityMappingTest, PermissionEntriesFollowTheModeBits) {
  struct Case {
    uint32_t mode;
    std::vector<std::pair<bool, uint32_t>> entries;  // allow?, mask; SIDs: owner..group..world
  };
  const Case kCases[] = {
      {0100755,
       {{true, 0x1F0198 | 0x1 | 0x20 | 0x106}, {true, 0x120088 + 0x21}, {true, 0x120088 + 0x21}}},
      {0100705,
       {{true, 0x1F0198 | 0x127}, {true, 0x120088}, {false, 0x21}, {true, 0x120088 + 0x21}}},
      {040570,
       {{true, 0x1F0198 | 0x21}, {false, 0x46}, {true, 0x120088 + 0x21 + 0x146}, {true, 0x120088}}},
      {041570,
       {{true, 0x1F0198 | 0x21}, {false, 0x46}, {true, 0x120088 + 0x21 + 0x106}, {true, 0x120088}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    std::vector<win32::AccessEntry> got = PermissionEntries(kOwner, kGroup, c.mode);
    ASSERT_EQ(got.size(), c.entries.size() + 1);
    // Last, the entry of the set-id and sticky bits.
    const win32::AccessEntry bits = win32::ModeBitsEntry(c.mode);
    EXPECT_EQ(got.back().sid, win32::NullSid());
    EXPECT_EQ(got.back().mask, bits.mask);
    // Dropped so that the remaining entries line up with the row by index.
    got.pop_back();
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].type == win32::kAccessAllowedAceType, c.entries[i].first);
      EXPECT_EQ(got[i].mask, c.entries[i].second);
    }
    EXPECT_EQ(got.front().sid, kOwner);
    EXPECT_EQ(got.back().sid, kWorld);
  }
}

// The file type bits do not survive, only 07777 does. The modes include 0705, which needs a deny
// entry, one without any permission, and the setuid, setgid and sticky bits, alone and together.
TEST(IdentityMappingTest, DescriptorRoundTripsOwnerGroupAndMode) {
  struct Case {
    uint32_t uid, gid, mode;
  };
  const Case kCases[] = {{1000, 100, 0100644},
                         {0, 0, 0100705},
                         {1000, 1000, 040750},
                         {1234, 5, 0100000},
                         {1000, 100, 041777},
                         {1000, 100, 0104755},
                         {1000, 100, 042750},
                         {1000, 100, 0107644}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    std::vector<uint8_t> sd;
    ASSERT_EQ(MapIdsToSecurityDescriptor(c.uid, c.gid, c.mode, &sd), STATUS_SUCCESS);
    win32::SecurityDescriptorParts parts;
    ASSERT_TRUE(win32::ParseSecurityDescriptor(sd.data(), sd.size(), &parts));
    // A protected list takes no entries inherited from the parent, which could change the mode
    // read back.
    EXPECT_NE(parts.control & win32::kSeDaclProtected, 0);
    uint32_t uid = 1, gid = 1, mode = 1;
    bool has_mode_bits = false;
    ASSERT_EQ(MapSecurityDescriptorToPermissions(sd.data(), sd.size(), &uid, &gid, &mode,
                                                 &has_mode_bits),
              STATUS_SUCCESS);
    EXPECT_EQ(uid, c.uid);
    EXPECT_EQ(gid, c.gid);
    EXPECT_EQ(mode, c.mode & 07777);
    EXPECT_TRUE(has_mode_bits);
  }
}

TEST(IdentityMappingTest, UnreadableDescriptorFailsInsteadOfGrantingEverything) {
  std::vector<uint8_t> sd;
  ASSERT_EQ(MapIdsToSecurityDescriptor(1000, 100, 0100600, &sd), STATUS_SUCCESS);
  // Empty, shorter than the descriptor's header, and one byte short of complete.
  const size_t kLengths[] = {0, 10, sd.size() - 1};
  for (size_t len : kLengths) {
    SCOPED_TRACE(len);
    uint32_t mode = 0640;
    EXPECT_EQ(MapSecurityDescriptorToPermissions(sd.data(), len, nullptr, nullptr, &mode),
              STATUS_INVALID_SECURITY_DESCR);
    EXPECT_EQ(mode, 0640u);  // untouched, never 0777
  }
  EXPECT_EQ(MapSecurityDescriptorToPermissions(nullptr, 0, nullptr, nullptr, nullptr),
            STATUS_INVALID_SECURITY_DESCR);
}

TEST(IdentityMappingTest, DescribeSidClassifies) {
  DomainKnowledge domains;
  domains.account_domain = Sid("S-1-5-21-1-2-3");
  domains.trusted.push_back({Sid("S-1-5-21-7-8-9"), "CORP", "corp.example", 0x80000});
  // Replaces the offset 0x80000 by the default before the descriptions are made; the trusted row
  // then prints 4266655744 and not 524288.
  NormaliseTrustOffsets(&domains.trusted);
  EXPECT_EQ(domains.trusted[0].posix_offset, kDefaultTrustOffset);
  struct Case {
    const char* sid;
    const char* suffix;
  };
  const Case kCases[] = {
      {"S-1-5-18", " A=5,C=1,S0=0,R18=[IDMAP]-WK-SYS-S-1-5-=Rid"},
      {"S-1-5-32-544", "=[IDMAP]-WK-User-S-1-5-32-=Rid"},
      {"S-1-5-21-1-2-3-1001", "=[IDMAP]-Local-S-1-5-21-X-Y-Z-=0x30000+RID"},
      {"S-1-5-21-7-8-9-1001", "=[IDMAP]-TRUST-S-1-5-21-#corp.example=4266655744+RID"},
      {"S-1-5-21-4-5-6-1001", "=[IDMAP]-NOMATCH-S-1-5-21-X-Y-Z-=??+RID"},
      {"S-1-16-12288", "=[IDMAP]-Mandatory-S-1-16-=0x60000+Rid"},
      {"S-1-22-1-65534", "RID=65534[FspUnmappedSid]"},
      {"S-1-22-1-1000", "=[IDMAP]-Other-WK-S-1-A22-C2-X-=0x10000+0x100*A+Rid"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sid);
    std::string text = DescribeSID(Sid(c.sid), domains);
    EXPECT_EQ(text.rfind(c.sid, 0), 0u) << text;
    std::string suffix(c.suffix);
    // Guards the subtraction in the next check, which would wrap on a shorter text.
    ASSERT_GE(text.size(), suffix.size());
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
  }
  EXPECT_EQ(DescribeSID(SidBytes{1, 2, 3}), "<!IsValidSid>");
  EXPECT_FALSE(HasDomainPrefix(SidBytes(), Sid("S-1-5-21-1-2-3-4")));
  // Two numbers follow the domain here, where a member of it has just one, like 1001 in the table.
  EXPECT_FALSE(HasDomainPrefix(domains.account_domain, Sid("S-1-5-21-1-2-3-4-5")));
}

}  // namespace
}  // namespace tovi::frontend
