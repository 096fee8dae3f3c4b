// CityHash64 against the published v1.1 vectors kept in the project's test data.
#include "tovifs/foundation/CityHash64.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tovi {
namespace {

TEST(CityHash64Test, MatchesPublishedVectors) {
  std::ifstream in(std::string(TOVI_TESTDATA_DIR) + "/cityhash-v1.1.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    std::string input;
    std::string rest;
    // A "bytes N" line names only a length; the input is built by formula, starting 7, 138, 13 (2
    // * 131 + 7 = 269, cut to 8 bits). Lines of neither form are skipped.
    if (line.rfind("bytes ", 0) == 0) {
      std::istringstream s(line.substr(6));
      size_t n = 0;
      s >> n;
      for (size_t i = 0; i < n; ++i) {
        input.push_back(static_cast<char>((i * 131 + 7) & 0xff));
      }
      std::getline(s, rest);
    } else if (line.rfind("text \"", 0) == 0) {
      const size_t close = line.find('"', 6);
      // The text starts at 6, just past the opening quote, and ends before the next quote.
      input = line.substr(6, close - 6);
      rest = line.substr(close + 1);
    } else {
      continue;
    }
    std::istringstream r(rest);
    std::string h64;
    // Only the first value after the input is compared, read as hexadecimal.
    r >> h64;
    SCOPED_TRACE(line);
    EXPECT_EQ(CityHash64(input), std::stoull(h64, nullptr, 16));
    ++checked;
  }
  // Without this minimum, a file with no recognised lines would pass unchecked.
  EXPECT_GE(checked, 30);
}

}  // namespace
}  // namespace tovi
