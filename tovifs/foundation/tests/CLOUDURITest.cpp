#include "tovifs/foundation/CLOUDURI.h"

#include <gtest/gtest.h>

namespace tovi {
namespace {

TEST(CLOUDURITest, ToStringNamesSchemeLeadingPartAndBucketOnly) {
  struct Case {
    CLOUDURI location;
    const char* text;
  };
  const Case kCases[] = {
      {{"", "b", "/", "", "gs"}, "gs://b/"},
      {{"", "b", "/dir/", "key", "s3"}, "s3://b/"},
      {{"account", "container", "/", "", "az"}, "az://account/container/"},
      {{"", "", "", "", "s3"}, "s3://"},
      {{}, "://"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.location.ToString(), c.text);
  }
}

}  // namespace
}  // namespace tovi
