// Record keys against the published CityHash128 v1.1 vectors, the split derivation of
// directory-record keys, and the clock's expiry classes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/SharePersist/SpKey128.h"
#include "common/SharePersist/SpRecordBase.h"

namespace tovi {
namespace {

// Checks record keys from the hash upwards, then the expiry clock. LoadVectors reads reference
// inputs and hashes from a text file, and the first test holds CityHash128Of to them. The key
// tests then use that function, or FromTwoParts, to rebuild what FromPath should return for whole
// and split paths. The last test covers the expiry table and the limits of the expiry comparison.
struct Vector {
  std::string input;
  uint64_t low;
  uint64_t high;
};

// Understands two kinds of line and skips the others: "bytes N" stands for N generated bytes (i *
// 131 + 7 modulo 256, so 7, 138, 13 and so on), and text in quotes is taken literally up to the
// next quote. A file that can't be opened gives an empty list.
std::vector<Vector> LoadVectors() {
  std::vector<Vector> out;
  std::ifstream in(std::string(TOVI_TESTDATA_DIR) + "/cityhash-v1.1.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    Vector v;
    std::string rest;
    if (line.rfind("bytes ", 0) == 0) {
      std::istringstream s(line.substr(6));
      size_t n = 0;
      s >> n;
      for (size_t i = 0; i < n; ++i)
        v.input.push_back(static_cast<char>((i * 131 + 7) & 0xff));
      std::getline(s, rest);
    } else if (line.rfind("text \"", 0) == 0) {
      size_t close = line.find('"', 6);
      v.input = line.substr(6, close - 6);
      rest = line.substr(close + 1);
    } else {
      continue;
    }
    // Three hexadecimal columns follow the input. The first is read only to step past it, since
    // just the two 128-bit halves are compared.
    std::istringstream r(rest);
    std::string h64, lo, hi;
    r >> h64 >> lo >> hi;
    v.low = std::stoull(lo, nullptr, 16);
    v.high = std::stoull(hi, nullptr, 16);
    out.push_back(v);
  }
  return out;
}

TEST(SpKey128, CityHash128MatchesPublishedVectors) {
  std::vector<Vector> vectors = LoadVectors();
  // Guards against a missing or shortened data file, with which the loop below would pass without
  // checking much or anything.
  ASSERT_GE(vectors.size(), 30u);
  for (const Vector& v : vectors) {
    SCOPED_TRACE("input length " + std::to_string(v.input.size()));
    SpHash128 h = CityHash128Of(v.input.data(), v.input.size());
    EXPECT_EQ(h.low, v.low);
    EXPECT_EQ(h.high, v.high);
  }
}

TEST(SpKey128, KeyIsTypeHashXorPathHash) {
  // Non-directory types hash the whole path: key = H(type) ^ H(path), halves low/high.
  const std::string path = "s3://bucket/key";
  const uint32_t type = kSpClassFileValue;
  const unsigned char type_bytes[4] = {0x01, 0x02, 0x10, 0x00};  // 0x100201 little-endian
  SpHash128 t = CityHash128Of(type_bytes, 4);
  SpHash128 h = CityHash128Of(path.data(), path.size());
  SpKey128 key = SpKey128::FromPath(type, path);
  EXPECT_EQ(key.first, t.low ^ h.low);
  EXPECT_EQ(key.second, t.high ^ h.high);
  // Stored form: each half little-endian.
  unsigned char b[16];
  key.ToBytes(b);
  EXPECT_EQ(b[0], static_cast<unsigned char>(key.first & 0xFF));
  EXPECT_EQ(b[8], static_cast<unsigned char>(key.second & 0xFF));
  EXPECT_EQ(SpKey128::FromBytes(b), key);
}

TEST(SpKey128, DirectoryKeysSplitAtTheLastSeparator) {
  struct Case {
    const char* path;
    const char* first;
    const char* second;  // nullptr: hashed whole with no fold
  };
  // The separator at the split belongs to neither part: "/a/b" gives "/a" and "b". A slash at the
  // very end does not count as a split point, so "a/" has none left and is hashed whole, which
  // equals an empty second part.
  const Case kCases[] = {
      {"/a/b", "/a", "b"},
      {"/a", "", "a"},
      {"/a/", "", "a/"},  // a trailing "/" belongs to the last element
      {"s3://b/d/f", "s3://b/d", "f"},
      {"/", nullptr, nullptr},  // hashed whole
      {"a/", nullptr, nullptr},
      {"abc", nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    SpKey128 key = SpKey128::FromPath(kSpClassDirRecord, c.path);
    std::string p = c.path;
    SpKey128 expected = c.first != nullptr
                            ? SpKey128::FromTwoParts(kSpClassDirRecord, c.first, strlen(c.first),
                                                     c.second, strlen(c.second))
                            : SpKey128::FromTwoParts(kSpClassDirRecord, p.data(), p.size(), "", 0);
    EXPECT_EQ(key, expected);
    EXPECT_FALSE(key.IsZero());
  }
  EXPECT_NE(SpKey128::FromPath(kSpClassDirRecord, "/a/b"),
            SpKey128::FromPath(kSpClassFileValue, "/a/b"));
  // The fold really takes part: swapping parent and element changes the key.
  EXPECT_NE(SpKey128::FromPath(kSpClassDirRecord, "/x/y"),
            SpKey128::FromPath(kSpClassDirRecord, "/y/x"));
}

TEST(SpRecordBase, ExpiryClassesAndTests) {
  struct Case {
    int64_t expiry_class;
    uint64_t ms;
  };
  // The classes are names in a table, not a scale: 1440 gives 86400000 ms, more than the 60000000
  // of class 10000. A class outside the table, here 7, gets the same 60000 ms as class 100, and -1
  // gives the largest value.
  const Case kCases[] = {{0, 0},
                         {1, 60},
                         {10, 600},
                         {50, 6000},
                         {100, 60000},
                         {200, 600000},
                         {1000, 6000000},
                         {1440, 86400000},
                         {10000, 60000000},
                         {14400, 240000000},
                         {432000, 2400000000ULL},
                         {5184000, 30000000000ULL},
                         {-1, ~uint64_t{0}},
                         {7, 60000}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expiry_class);
    EXPECT_EQ(ExpiryForClass(c.expiry_class), c.ms);
  }
  SpRecordBase r{kSpClassFileValue, 24, 1, 0};
  EXPECT_TRUE(r.IsExpiredAt(0));  // 0 is always expired
  r.expiry = 5000;
  // The expiry moment itself still counts as valid; the record expires one millisecond later.
  EXPECT_FALSE(r.IsExpiredAt(5000));
  EXPECT_TRUE(r.IsExpiredAt(5001));

  r.expiry = Now() - 3600000;  // expired an hour ago
  // The result is true for the record that had expired and false for the two calls on a live one.
  // False does not mean that nothing changed: after class -1 the record outlasts a time just below
  // the maximum, which two minutes would not.
  EXPECT_TRUE(r.SetExpiryClass(100));
  EXPECT_FALSE(r.IsExpiredNow());
  r.expiry = Now() + 120000;  // two minutes to go
  EXPECT_FALSE(r.SetExpiryClass(100));
  EXPECT_TRUE(r.SetExpiryClass(-1) == false);
  EXPECT_FALSE(r.IsExpiredAt(~uint64_t{0} - 1));  // "never" does not wrap into the past
}

}  // namespace
}  // namespace tovi
