// Received events: what they resolve to, and the hostile ones that are refused.
#include "tovifs/notify/RemoteChange.h"

#include <gtest/gtest.h>

namespace tovi::notify {
namespace {

// Runs a table of received events through ResolveRemoteChange and checks the verdict for each row.
// A row is turned into an FsEvent, resolved against its base, and compared by return value, by the
// step of the refusal counter, by kind and, when accepted, by both paths. The first rows resolve
// inside the bucket of the base; the later ones try to leave it or name nothing usable. Three
// direct checks of the URI and path helpers close the test.
TEST(RemoteChangeTest, ReceivedEventsResolveInsideTheirBucketOrAreRefused) {
  struct Case {
    const char* name;
    uint8_t type;
    const char* arg1;
    const char* arg2;
    const char* base;
    bool ok;
    RemoteChange::Kind kind;
    const char* path;
    const char* new_path;
  };
  const Case kCases[] = {
      {"file at root", 0x02, "f", "", "s3://b//", true, RemoteChange::kCreated, "s3://b/f", ""},
      {"file in dir", 0x01, "f", "", "s3://b//d", true, RemoteChange::kDeleted, "s3://b/d/f", ""},
      {"nested name on root", 0x14, "d/e/f", "", "s3://b//", true, RemoteChange::kAttributes,
       "s3://b/d/e/f", ""},
      {"rename", 0x43, "x", "s3://b/y/z", "s3://b//", true, RemoteChange::kRenamed, "s3://b/x",
       "s3://b/y/z"},
      {"dir modified", 0x44, "/d", "", "s3://b//", true, RemoteChange::kDirectory, "s3://b/d",
       ""},
      {"multiple changes at root", 0xFF, "/", "", "s3://b//", true, RemoteChange::kDirectory,
       "s3://b", ""},
      {"doubled slashes", 0x02, "f", "", "s3://b///d//", true, RemoteChange::kCreated,
       "s3://b/d/f", ""},
      // The hostile peer.
      {"dot dot", 0x02, "../x", "", "s3://b//", false, RemoteChange::kNone, "", ""},
      {"dot dot inside", 0x01, "d/../../c/x", "", "s3://b//d", false, RemoteChange::kNone, "", ""},
      {"dot dot dir event", 0xFF, "/..", "", "s3://b//", false, RemoteChange::kNone, "", ""},
      {"another bucket", 0x02, "s3://other/x", "", "s3://b//", false, RemoteChange::kNone, "", ""},
      {"another scheme", 0x01, "gs://b/x", "", "s3://b//", false, RemoteChange::kNone, "", ""},
      {"rename into another bucket", 0x03, "x", "s3://other/x", "s3://b//", false,
       RemoteChange::kNone, "", ""},
      {"rename into another scheme", 0x03, "x", "az://b/x", "s3://b//", false,
       RemoteChange::kNone, "", ""},
      {"rename with dot dot", 0x03, "x", "s3://b/../other/x", "s3://b//", false,
       RemoteChange::kNone, "", ""},
      {"rename to a bucket prefix twin", 0x03, "x", "s3://bb/x", "s3://b//", false,
       RemoteChange::kNone, "", ""},
      {"backslash", 0x02, "..\\x", "", "s3://b//", false, RemoteChange::kNone, "", ""},
      {"no name", 0x02, "", "", "s3://b//", false, RemoteChange::kNone, "", ""},
      {"no bucket", 0x02, "f", "", "/etc/", false, RemoteChange::kNone, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FsEvent e;
    e.event_ = c.type;
    e.arg1_ = c.arg1;
    e.arg2_ = c.arg2;
    RemoteChange change;
    std::string reason;
    // RefusedRemoteEvents is a running total, so it is read before each case and only the
    // difference is compared; refusals of earlier rows do not disturb later ones.
    const uint64_t refused = RefusedRemoteEvents();
    EXPECT_EQ(ResolveRemoteChange(e, c.base, &change, &reason), c.ok) << reason;
    EXPECT_EQ(RefusedRemoteEvents() - refused, c.ok ? 0u : 1u);
    EXPECT_EQ(change.kind, c.kind);
    // A refused row is checked for kind kNone only; its paths are not compared.
    if (c.ok) {
      EXPECT_EQ(change.path, c.path);
      EXPECT_EQ(change.new_path, c.new_path);
    }
  }
  // The last JoinPath checks show one slash between the parts, whether both sides bring one or
  // neither does.
  EXPECT_EQ(CloudUriToCorePath("s3://b/x"), "/tovi/s3/b/x");
  EXPECT_EQ(JoinPath("a/", "/b"), "a/b");
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
}

}  // namespace
}  // namespace tovi::notify
