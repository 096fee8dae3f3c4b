// The stored form of the caller's extended attributes, read back as another client may have
// written it.
#include <gtest/gtest.h>

#include <string>

#include "tovifs/cloud/CloudFSSupport.h"

namespace tovi {
namespace {

using namespace std::string_literals;

// A stored value names attributes that setxattr refuses or that would not list as themselves:
// only the names setxattr could have stored come back, each with its own value.
TEST(UserXattrsTest, OnlyStorableUserNamesComeBackFromAStoredValue) {
  struct Case {
    std::string name;
    bool kept;
  };
  const Case kCases[] = {
      {"user.color", true},
      {"user." + std::string(250, 'n'), true},  // 255 bytes: the longest name there is
      {"user." + std::string(251, 'n'), false},
      {"security.selinux", false},
      {"trusted.overlay.opaque", false},
      {"system.posix_acl_access", false},
      {"user.qb.isPinned", false},  // a control name, never stored
      {"qb.dircacheReset", false},
      {"user.", false},
      {"", false},
      {"user.a\0security.evil"s, false},  // would list as two names
      {"user.b\0"s, false},
  };
  UserXattrSet written;
  for (const Case& c : kCases) written[c.name] = "value of " + c.name;
  UserXattrSet read;
  ASSERT_TRUE(DecodeUserXattrs(EncodeUserXattrs(written), read));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto it = read.find(c.name);
    ASSERT_EQ(it != read.end(), c.kept);
    if (c.kept) {
      EXPECT_EQ(it->second, "value of " + c.name);
    }
  }
  size_t kept = 0;
  for (const Case& c : kCases) kept += c.kept ? 1 : 0;
  EXPECT_EQ(read.size(), kept);
}

}  // namespace
}  // namespace tovi
