// The one parser and matching rule of TOVI_TRACK_DIR_OBJECT.
#include <gtest/gtest.h>

#include "tovifs/foundation/TrackingPatterns.h"

namespace tovi {
namespace {

TEST(TrackingPatterns, ParsedFromTheValue) {
  struct Case {
    const char* debug;
    const char* value;
    std::vector<std::string> patterns;
  };
  const Case kCases[] = {
      {"1", "s3://b/x:/y", {"s3", "s3://b/x", "//b/x", "/y"}},
      {"1", "s3://b/*", {"s3", "s3://b/*", "//b/*"}},
      {"1", "*.log::/tmp/*", {"*.log", "/tmp/*"}},
      {"1", "a*://x", {"a*", "//x"}},  // a piece ending with '*' is not a scheme
      {"1", "", {}},
      {"", "s3://b/x", {}},
      {nullptr, "s3://b/x", {}},
      {"1", nullptr, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << (c.debug ? c.debug : "<unset>") << " / " << (c.value ? c.value : "<unset>"));
    EXPECT_EQ(ParseTrackingPatterns(c.debug, c.value), c.patterns);
  }
}

// A star at the end matches a prefix and a star at the start a suffix, and the star counts towards
// the length the path must reach. ".log" has 4 characters and "*.log" has 5, so they do not match.
// An empty pattern matches nothing, not even an empty path.
TEST(TrackingPatterns, MatchRule) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case kCases[] = {
      {"s3://b/*", "s3://b/d", true},
      {"s3://b/*", "s3://b/", false},  // the path must be as long as the whole pattern
      {"s3://b/*", "s3://c/d", false},
      {"*.log", "/d/app.log", true},
      {"*.log", ".log", false},
      {"*abc", "xabc", true},
      {"/exact", "/exact", true},
      {"/exact", "/exactly", false},
      {"", "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.pattern << " / " << c.path);
    EXPECT_EQ(MatchesTrackingPattern(c.path, c.pattern), c.matches);
  }
  EXPECT_TRUE(MatchesAnyTrackingPattern("s3", {"/x", "s3"}));
  EXPECT_FALSE(MatchesAnyTrackingPattern("s3", {}));
}

}  // namespace
}  // namespace tovi
