// POSIX identities and modes through security descriptors.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/winfsp/WinFsp.h"

namespace tovi {
namespace {

// Converts each mode to a security descriptor and back; the distinct uid and gid would expose a
// swap of owner and group.
TEST(PosixMapTest, ModeOwnerAndGroupRoundTrip) {
  // Several entries, such as 0077 and 0570, give a later class rights that the owner lacks.
  const UINT32 kModes[] = {0755,   0644,   0600,   0705,   0570,   0077,   0000,  0777,
                           040755, 040570, 041777, 0421,   0111,   040000, 0642,  0246,
                           04755,  02755,  01755,  06711,  07777,  07000,  04000, 042770,
                           043777, 041000};
  for (UINT32 mode : kModes) {
    // The trace prints the mode in decimal, so a failure on 0755 shows 493.
    SCOPED_TRACE(mode);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // A failed ASSERT leaves the whole test, so later modes are not tried.
    ASSERT_EQ(FspPosixMapPermissionsToSecurityDescriptor(1000, 2000, mode, &descriptor),
              STATUS_SUCCESS);
    UINT32 uid = 0, gid = 0, back = 0;
    ASSERT_EQ(FspPosixMapSecurityDescriptorToPermissions(descriptor, &uid, &gid, &back),
              STATUS_SUCCESS);
    EXPECT_EQ(uid, 1000u);
    EXPECT_EQ(gid, 2000u);
    // File type bits do not survive the trip: 040755 must come back as 0755.
    EXPECT_EQ(back, mode & 07777);
    EXPECT_GT(FspSecurityDescriptorLength(descriptor), 20u);
    FspDeleteSecurityDescriptor(descriptor);
  }
}

TEST(PosixMapTest, UidSidRoundTripAndMalformedDescriptor) {
  PSID sid = nullptr;
  ASSERT_EQ(FspPosixMapUidToSid(4242, &sid), STATUS_SUCCESS);
  UINT32 uid = 0;
  ASSERT_EQ(FspPosixMapSidToUid(sid, &uid), STATUS_SUCCESS);
  EXPECT_EQ(uid, 4242u);
  FspDeleteSid(sid);
  // The remaining bytes of the array are zero.
  UINT8 garbage[32] = {2, 0, 0, 0};
  UINT32 mode = 0;
  EXPECT_EQ(FspPosixMapSecurityDescriptorToPermissions(garbage, nullptr, nullptr, &mode),
            STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace tovi
