#include <gtest/gtest.h>

#include "tovifs/winfsp/ServiceOptions.h"

namespace tovi::frontend {
namespace {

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
  const std::vector<std::string> kUsage[] = {{},
                                             {"-m", "/mnt"},
                                             {"-p"},
                                             {"p", "/srv"},
                                             {"-p", "/srv", "-q"},
                                             {"-p", "/srv", "-"},
                                             {"-p", "/srv", "-o"},
                                             {"-p", "/srv", "-o", "allow_root"},
                                             {"-p", "/srv", "-o", "allow_other,suid"},
                                             {"-p", "/srv", "-o", ""}};
  for (const auto& args : kUsage) {
    SCOPED_TRACE(args.size());
    ServiceOptions u;
    EXPECT_FALSE(ParseServiceArguments(args, &u));
  }
}

TEST(ServiceOptionsTest, MaintenanceScan) {
  MaintenanceRequest r = ScanMaintenanceArguments({"-x", "-v"});
  EXPECT_TRUE(r.version);
  r = ScanMaintenanceArguments({"--check-path", "-p"});
  EXPECT_TRUE(r.check);
  EXPECT_FALSE(r.path);
  r = ScanMaintenanceArguments({"-p", "/tovi/s3/missing"});
  EXPECT_FALSE(r.check);
  EXPECT_EQ(*r.path, "/tovi/s3/missing");
  EXPECT_EQ(DispatcherThreadCount(12), 96);
  EXPECT_EQ(DispatcherThreadCount(20), 128);
}

}  // namespace
}  // namespace tovi::frontend
