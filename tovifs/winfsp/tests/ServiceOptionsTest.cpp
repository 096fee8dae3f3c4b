/*
 * Checks how the command line becomes ServiceOptions. ParseServiceArguments accepts two forms, the
 * service form with -p and -m and the mount helper form with source and mount point as bare words,
 * and answers a refusal with false and, if asked, a problem text. The form also decides whether
 * the program goes to the background. ScanMaintenanceArguments is a separate, more lenient pass
 * for version and path checks.
 */
#include <gtest/gtest.h>

#include "tovifs/winfsp/ServiceOptions.h"

namespace tovi::frontend {
namespace {

// One capital letter may stand before or after the number, and the number follows C notation: 0x10
// is 16, and 010C is octal 8 with the letter C. A letter alone leaves the mask at 0.
TEST(ServiceOptionsTest, DebugFlags) {
  struct Case {
    const char* value;
    char letter;
    int64_t mask;
  };
  const Case kCases[] = {{"F5", 'F', 5}, {"5Q", 'Q', 5},  {"X", 'X', 0},
                         {"-1", 0, -1},  {"0x10", 0, 16}, {"010C", 'C', 8}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    ServiceOptions o;
    EXPECT_TRUE(ParseDebugFlags(c.value, &o));
    EXPECT_EQ(o.debug_letter, c.letter);
    EXPECT_EQ(o.debug_mask, c.mask);
  }
  // Taken silently before, as no mask at all.
  for (const char* bad : {"abc", "", "5x", "F5Qz", "0x"}) {
    SCOPED_TRACE(bad);
    ServiceOptions o;
    EXPECT_FALSE(ParseDebugFlags(bad, &o));
    std::string problem;
    // The same values must also stop the whole command line, with a text that names the option.
    EXPECT_FALSE(ParseServiceArguments({"-p", "/srv", "-d", bad}, &o, &problem));
    EXPECT_NE(problem.find("-d takes a debug mask"), std::string::npos) << problem;
  }
}

TEST(ServiceOptionsTest, ArgumentsAndUsageCases) {
  ServiceOptions o;
  ASSERT_TRUE(ParseServiceArguments({"-p", "/srv", "-m", "/mnt", "-zx", "-s", "-S", "-r"}, &o));
  EXPECT_EQ(*o.directory, "/srv");
  EXPECT_EQ(*o.mount_point, "/mnt");
  EXPECT_TRUE(o.read_only);
  EXPECT_FALSE(o.single_thread);
  EXPECT_TRUE(o.reparse);
  EXPECT_FALSE(o.allow_other);
  ServiceOptions other;
  ASSERT_TRUE(ParseServiceArguments({"-p", "/srv", "-o", "allow_other"}, &other));
  EXPECT_TRUE(other.allow_other);
  // Each list must be refused: no directory, an option without its value, bare words that fit
  // neither form, an unknown or empty option, or a bad -o list. One unknown word is enough, even
  // beside allow_other.
  const std::vector<std::string> kUsage[] = {{},
                                             {"-m", "/mnt"},
                                             {"-p"},
                                             {"p", "/srv", "/mnt"},
                                             {"-p", "/srv", "/mnt", "/other"},
                                             {"-p", "/srv", "-q"},
                                             {"-p", "/srv", "-"},
                                             {"-p", "/srv", "-o"},
                                             {"-p", "/srv", "-o", "allow_root"},
                                             {"-p", "/srv", "-o", "allow_other,bogus"},
                                             {"-p", "/srv", "-o", ""}};
  for (const auto& args : kUsage) {
    SCOPED_TRACE(args.size());
    ServiceOptions u;
    EXPECT_FALSE(ParseServiceArguments(args, &u));
  }
}

// mount(8) runs "tovifs SOURCE MOUNTPOINT -o LIST" for the type fuse.tovifs (an fstab line),
// with the words of the line that mount.fuse3 does not keep for itself and "dev,suid" added.
TEST(ServiceOptionsTest, TheMountHelperFormAndItsOptionWords) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool background;
    bool read_only;
    bool allow_other;
    std::vector<std::string> kernel;
  };
  // rw and ro only set read_only, dev and suid are dropped, and noatime, noexec and exec reach
  // kernel_options. Empty words between commas are skipped. With ro followed by rw,exec the later
  // word wins, so read_only is false and only exec is passed on.
  const Case kCases[] = {
      {"as mount.fuse3 runs it",
       {"/tovi/s3/b/", "/mnt/b", "-o", "rw,noatime,allow_other,dev,suid"},
       true, false, true, {"noatime"}},
      {"the words an fstab line may carry",
       {"/tovi/s3/b/", "/mnt/b", "-o",
        "defaults,_netdev,nofail,auto,noauto,user,users,nouser,relatime,async,nodev,nosuid,"
        "x-systemd.automount,comment=x,,"},
       true, false, false, {}},
      {"read-only, no programs", {"/tovi/s3/b/", "/mnt/b", "-o", "ro,noexec"}, true, true, false,
       {"noexec"}},
      {"two lists, the last word holds", {"/srv", "/mnt", "-o", "ro", "-o", "rw,exec"}, true,
       false, false, {"exec"}},
      {"in the foreground", {"/srv", "/mnt", "-f"}, false, false, false, {}},
      {"options first", {"-o", "allow_other", "/srv", "/mnt"}, true, false, true, {}},
      {"the service form stays in the foreground", {"-p", "/srv", "-m", "/mnt", "-o", "ro"},
       false, true, false, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ServiceOptions o;
    std::string problem;
    ASSERT_TRUE(ParseServiceArguments(c.args, &o, &problem)) << problem;
    EXPECT_EQ(o.Background(), c.background);
    EXPECT_EQ(o.read_only, c.read_only);
    EXPECT_EQ(o.allow_other, c.allow_other);
    EXPECT_EQ(o.kernel_options, c.kernel);
    // Rows that begin with an option do not have the source and mount point at these two
    // positions.
    if (c.args[0][0] != '-') {
      EXPECT_EQ(*o.directory, c.args[0]);
      EXPECT_EQ(*o.mount_point, c.args[1]);
    }
  }
  struct Refused {
    std::vector<std::string> args;
    const char* said;
  };
  // A bare mount point conflicts with -m even when it comes first, and it is the bare word that
  // the text names. An empty list is refused, although empty words within a list are not.
  const Refused kRefused[] = {
      {{"/srv", "/mnt", "-o", "allow_other,sync"}, "unknown mount option 'sync'"},
      {{"/srv", "/mnt", "-o", "uid=0"}, "unknown mount option 'uid=0'"},
      {{"/srv", "/mnt", "/more"}, "'/more' is not an option"},
      {{"-p", "/srv", "/other"}, "'/other' is not an option (options begin with '-'; the path"},
      {{"/srv", "/mnt", "-m", "/m2"}, "'/mnt' is not an option (options begin with '-'; the mount"},
      {{"/srv", "/mnt", "-o", ""}, "-o needs a list"},
  };
  for (const Refused& r : kRefused) {
    SCOPED_TRACE(r.said);
    ServiceOptions o;
    std::string problem;
    EXPECT_FALSE(ParseServiceArguments(r.args, &o, &problem));
    EXPECT_NE(problem.find(r.said), std::string::npos) << problem;
  }
}

// The scan passes over words it does not know, such as -x, and a trailing -p leaves path empty.
TEST(ServiceOptionsTest, MaintenanceScan) {
  MaintenanceRequest r = ScanMaintenanceArguments({"-x", "-v"});
  EXPECT_TRUE(r.version);
  r = ScanMaintenanceArguments({"--check-path", "-p"});
  EXPECT_TRUE(r.check);
  EXPECT_FALSE(r.path);
  r = ScanMaintenanceArguments({"-p", "/tovi/s3/missing"});
  EXPECT_FALSE(r.check);
  EXPECT_EQ(*r.path, "/tovi/s3/missing");
  // 12 * 8 is 96; 20 * 8 would be 160 and is cut to 128.
  EXPECT_EQ(DispatcherThreadCount(12), 96);
  EXPECT_EQ(DispatcherThreadCount(20), 128);
}

}  // namespace
}  // namespace tovi::frontend
