// Test helper: the POSIX modes `tovimgr setposix` takes, each with the marker set a bucket
// that already carries the user's "team" = "blue" holds afterwards (tags, labels or metadata,
// by provider), applied in this order to one bucket.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tovi::testing {

struct PosixModeCase {
  const char* mode;
  std::map<std::string, std::string> markers;
};

inline const std::vector<PosixModeCase>& PosixModeCases() {
  static const std::vector<PosixModeCase> cases = {
      {"true", {{"team", "blue"}, {"toviposix", "true"}}},
      {"metadata", {{"team", "blue"}, {"toviposix", "true"}, {"toviposixmetadata", "true"}}},
      {"permissive-with-metadata",
       {{"team", "blue"}, {"toviposix", "permissive"}, {"toviposixmetadata", "true"}}},
      {"false", {{"team", "blue"}, {"toviposix", "false"}}},
      {"unset", {{"team", "blue"}}},
  };
  return cases;
}

}  // namespace tovi::testing
