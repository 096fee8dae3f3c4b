// The remote file-system base: location texts, path limits, short-name codes, inode numbers,
// the consolidation set and the entity-tag validity period.
#include "tovifs/clientfs/RemoteClientFS.h"

#include <gtest/gtest.h>

#include <cstring>

#include "TestSupport.h"
#include "tovifs/foundation/CityHash64.h"

namespace tovi {
namespace {

using testing::StandInCloudFS;

// Limits answered for every path.
class LimitedFS : public StandInCloudFS {
 public:
  // Takes the path limit first and the element limit second, the same order as the pair given to
  // FitsPathLimits.
  LimitedFS(uint64_t path_limit, uint64_t element_limit)
      : StandInCloudFS("s3"), path_limit_(path_limit), element_limit_(element_limit) {}
  bool getPathLimits(const char*, uint64_t& max_path, uint64_t& max_name) override {
    max_path = path_limit_;
    max_name = element_limit_;
    return true;
  }
  // Stands in for the real work: it copies the roots that RunConsolidation has left in the set and
  // hands back the answer of stop, so a test can see both.
  bool DoRunPosixConsolidation(uint64_t period, uint64_t offset, const StopTest& stop) override {
    // The set may be read only under this mutex. RunConsolidation must have released it before it
    // calls here, since a std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(ConsolidationMutex());
    seen.assign(ConsolidationRootsLocked().begin(), ConsolidationRootsLocked().end());
    // Stores the sum, so one field shows that both numbers arrived: 600 and 300 give 900.
    last_period = period + offset;
    return stop();
  }
  std::vector<std::string> seen;
  uint64_t last_period = 0;

 private:
  uint64_t path_limit_;
  uint64_t element_limit_;
};

CLOUDURI Location(const std::string& bucket, const std::string& prefix, const std::string& name) {
  CLOUDURI l;
  l.bucket = bucket;
  l.prefix = prefix;
  l.name = name;
  l.scheme = "s3";
  return l;
}

TEST(RemoteClientFSTest, LocationTexts) {
  StandInCloudFS fs("s3");
  struct Case {
    const char* path;
    const char* expected;
  };
  // Only a scheme at the very start followed by "://" is kept as it is. A colon elsewhere, as in
  // b/x:/y or a:b/c, is part of the key or bucket, and the back end's own scheme is put in front.
  const Case kCases[] = {{"", "s3://"},          {"/", "s3://"},         {"gs://b/k", "gs://b/k"},
                         {"b/dir/k", "s3://b/dir/k"}, {"b/x:/y", "s3://b/x:/y"}, {"a:b/c", "s3://a:b/c"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fs.ToCloudUri(c.path), c.expected);
  }
  EXPECT_EQ(fs.ToCloudUri(nullptr), "s3://");
  // The prefix brings its own trailing slash. A prefix of "/" and an empty one mean the same, the
  // top of the bucket, and must not give a double slash.
  EXPECT_EQ(fs.CloudUriToPath(Location("b", "dir/", "f")), "s3://b/dir/f");
  EXPECT_EQ(fs.CloudUriToPath(Location("b", "/", "f")), "s3://b/f");
  EXPECT_EQ(fs.CloudUriToPath(Location("b", "", "f")), "s3://b/f");
}

TEST(RemoteClientFSTest, PathLimits) {
  LimitedFS fs(1024, 255);
  const std::string e255(255, 'e');
  const std::string e256(256, 'e');
  struct Case {
    CLOUDURI location;
    bool expected;
  };
  // Bucket and key are measured apart, and the element limit does not apply to the bucket: 1024
  // characters pass there against an element limit of 255. Elements are measured in the joined
  // key, so 200 characters at the end of the prefix and 55 at the start of the name make one
  // element of 255, which fits, while 200 and 56 make 256, which does not.
  const Case kCases[] = {
      {Location(std::string(1024, 'b'), "/", ""), true},
      {Location(std::string(1025, 'b'), "/", ""), false},
      {Location("b", e256 + "/", "f"), false},
      {Location("b", "d/", e256), false},
      {Location("b", "d/", e255), true},
      {Location("b", "/", std::string(1024, 'a')), false},        // element limit
      // An element that spans prefix and name, a prefix without its trailing '/'.
      {Location("b", "d/" + e255.substr(0, 200), e255.substr(0, 55)), true},
      {Location("b", "d/" + e255.substr(0, 200), e255.substr(0, 56)), false},
      {Location("b", "d/", e255 + "/"), true},                    // a directory's trailing '/'
      {Location("b", e255 + "/", ""), true},
      {Location("b", "/" + e255 + "/", "f"), true},               // a leading '/' in the prefix
      {Location("b", "", e255 + "/" + e256), false},
      {Location("b", "d//", "f"), true},                           // an empty element
      {Location("b", "d/", std::string(4 * 256, 'e')), false},     // path limit
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.location.prefix.size() + c.location.name.size());
    EXPECT_EQ(fs.IsWithinPathLimits(c.location), c.expected);
    // The same answer from limits looked up once for many locations.
    EXPECT_EQ(RemoteClientFS::FitsPathLimits(c.location, {1024, 255}), c.expected);
  }
  // With the element limit raised to the path limit, only the total length can refuse. 1023
  // characters and a slash make 1024 and fit; 1024 and a slash make 1025 and do not.
  LimitedFS wide(1024, 1024);
  EXPECT_TRUE(wide.IsWithinPathLimits(Location("b", "/", std::string(1024, 'a'))));
  EXPECT_TRUE(wide.IsWithinPathLimits(Location("b", std::string(1023, 'a') + "/", "")));
  // The maximum length plus a trailing '/' is too long.
  EXPECT_FALSE(wide.IsWithinPathLimits(Location("b", std::string(1024, 'a') + "/", "")));
}

TEST(RemoteClientFSTest, ShortNameCodes) {
  struct Case {
    const char* name;
    uint32_t expected;
  };
  // The code holds up to four characters, one byte each, with the first in the highest used byte:
  // "s3" is 0x73 and 0x33, giving 0x7333. In a longer name, later capitals take over the last
  // places, which keeps testLocal and testCacheLocal apart although both begin with "test".
  const Case kCases[] = {
      {"", 0},
      {"s3", 0x7333},
      {"ROOT", 0x524F4F54},
      {"abcde", 0x61626364},
      {"testLocal", 0x7465734C},           // "tes" + 'L'
      {"testCacheLocal", 0x7465434C},  // "te" + 'C', 'L'
      {"ab_cd", 0x616263},  // '_' takes the next character
      {"abcd_", 0x61626364},               // '_' last ends the scan
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PackShortName(c.name, std::strlen(c.name)), c.expected);
  }
  EXPECT_NE(PackShortName("testLocal", 9), PackShortName("testCacheLocal", 14));
}

TEST(RemoteClientFSTest, InodeNumbers) {
  const uint64_t plain = MakePathInodeNumber(nullptr, "b/dir/file");
  // Bits 63 and 31 are set in each path number, whatever the hash gives.
  EXPECT_EQ(plain, CityHash64("b/dir/file") | 0x8000000080000000ull);
  // Without a prefix the text is hashed as it stands, so a trailing slash makes another number.
  // With a prefix the slash is dropped first, and the two forms of a directory agree.
  EXPECT_NE(MakePathInodeNumber(nullptr, "b/dir/"), MakePathInodeNumber(nullptr, "b/dir"));
  const uint64_t prefixed = MakePathInodeNumber("/tovi/s3/", "b/dir/");
  EXPECT_EQ(prefixed, MakePathInodeNumber("/tovi/s3/", "b/dir"));
  // The top 16 bits come from the first two characters of the last component: 'd' and 'i' give
  // 0x6469, and with bit 63 set 0xE469. The mask in the next check leaves out these bits and bit
  // 31, so what remains must be the hash of prefix and path together.
  EXPECT_EQ(prefixed >> 48, (uint64_t{'d'} << 8 | 'i') | 0x8000);
  EXPECT_EQ(prefixed & 0x0000FFFF7FFFFFFFull,
            CityHash64("/tovi/s3/b/dir") & 0x0000FFFF7FFFFFFFull);
  EXPECT_EQ(MakePathInodeNumber("", "") & 0x8000000080000000ull, 0x8000000080000000ull);
}

// The second call replaces the root of the first instead of adding to it, so seen holds b/two
// alone. The results show that the answer of the stop test is returned unchanged.
TEST(RemoteClientFSTest, ConsolidationSetHoldsTheLastRoot) {
  LimitedFS fs(1024, 1024);
  EXPECT_TRUE(fs.RunConsolidation("b/one", 300, 300, [] { return true; }));
  EXPECT_FALSE(fs.RunConsolidation("b/two", 600, 300, [] { return false; }));
  EXPECT_EQ(fs.seen, std::vector<std::string>{"b/two"});
  EXPECT_EQ(fs.last_period, 900u);
}

TEST(RemoteClientFSTest, EtagValidityPeriod) {
  struct Case {
    const char* value;
    int32_t expected;
  };
  // The value is read with the usual base prefixes, 0x for hexadecimal and a leading 0 for octal,
  // and reading stops at the first character that does not fit, so "90s" is 90. An unset variable,
  // a zero or a text without a number falls back to 60.
  const Case kCases[] = {{nullptr, 60}, {"0", 60}, {"abc", 60}, {"0x10", 16}, {"010", 8}, {"90s", 90}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    c.value ? ::setenv("TOVI_ETAG_VALID_SECONDS", c.value, 1) : ::unsetenv("TOVI_ETAG_VALID_SECONDS");
    // Built anew for each case, after the variable has been changed, so no case depends on when a
    // back end reads it.
    StandInCloudFS fs("s3");
    EXPECT_EQ(fs.EtagValidSeconds(), c.expected);
  }
  ::unsetenv("TOVI_ETAG_VALID_SECONDS");
  StandInCloudFS fs("s3");
  errno = 0;
  EXPECT_EQ(fs.remoteMove("a", "b", 0, true, false), -1);
  EXPECT_EQ(errno, ENOTSUP);
  // Starts at 0, so the -1 checked below proves that the failed call wrote to it.
  int64_t size = 0;
  EXPECT_EQ(fs.cachedStatValue("b/x", size), -1);
  EXPECT_EQ(size, -1);
}

}  // namespace
}  // namespace tovi
