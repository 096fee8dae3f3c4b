// Sorting a hidden listing into payload groups, the single-part reader, and the threshold of
// a consolidation run.
#include "tovifs/attributes/PayloadGroups.h"

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "tovifs/attributes/Base91.h"
#include "tovifs/attributes/ConsolidationRun.h"
#include "tovifs/attributes/HiddenObjects.h"

namespace tovi {
namespace {

using ::tovi::testing::Rec;

// Builds a part name the way the reader expects it: kind "0", one pad digit, then the base-91
// text.
std::string SinglePart(const std::string& bytes) {
  auto [text, pad] = Base91Encode(bytes, 0);
  return "0" + std::to_string(pad) + text;
}

TEST(PayloadGroupsTest, SinglePartReaderTakesTheTimeOnlyFromALongEnoughPartZero) {
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t number;
    uint32_t time;
    std::string data;
  };
  // The bytes are four of hash, two of part number, then data. Only part 0 with at least 10 bytes
  // has a time in between: 00 00 00 07 is time 7 in part 0 but plain data in part 1. A bare 6-byte
  // header counts as failed.
  const Case kCases[] = {
      {"part 0 of 10 bytes", std::string("HHHH\x00\x00\x00\x00\x00\x07", 10), 0, 7, ""},
      {"part 0 of 9 bytes", std::string("HHHH\x00\x00xyz", 9), 0, 0, "xyz"},
      {"part 1", std::string("HHHH\x00\x01\x00\x00\x00\x07", 10), 1, 0,
       std::string("\x00\x00\x00\x07", 4)},
      {"6 bytes", std::string("HHHH\x00\x00", 6), kFailedPart, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const SinglePayloadPart part = ReadSinglePayloadPart(SinglePart(c.bytes));
    EXPECT_EQ(part.number, c.number);
    EXPECT_EQ(part.time, c.time);
    EXPECT_EQ(part.data, c.data);
  }
  EXPECT_EQ(ReadSinglePayloadPart("").number, kFailedPart);
  EXPECT_EQ(ReadSinglePayloadPart("0" + std::string(3000, '~')).number, kFailedPart);
}

TEST(PayloadGroupsTest, GroupsPartsAndListsWhatCannotBeJoined) {
  const std::string h = "s3://b/d/" + std::string(kHiddenDir);
  const std::string key = "KEYTEXT/";
  // Stamp 0x64 is 100 seconds, followed by the data "ab"; part 1 has no stamp and adds "cd".
  const std::string p0 = SinglePart(std::string("HHHH\x00\x00\x00\x00\x00\x64", 10) + "ab");
  const std::string p1 = SinglePart(std::string("HHHH\x00\x01", 6) + "cd");
  // Part 2 of another hash, with parts 0 and 1 absent, so its group can never be joined.
  const std::string gap = SinglePart(std::string("GGGG\x00\x02", 6) + "zz");
  RecordList hidden = {
      Rec(h + key + p0, 'F', 50000), Rec(h + key + p1, 'F', 80000), Rec(h + key + p1, 'F', 80000),
      Rec(h + key + gap), Rec(h + "P/0" + std::string(3, '~')), Rec(h + "M/anything"),
      Rec(h + "d/+marker"), Rec(h + "S/link/b.S"),
  };
  PayloadGroupMap singles, acls, partials;
  std::set<std::string> deletion, old;
  ErrorList errors;
  ComputePayloadFromRecords(hidden, singles, acls, partials, &deletion, &old, 0, &errors);
  // Groups are keyed by key text and payload hash, so two payloads under one key stay apart.
  ASSERT_EQ(singles.size(), 2u);
  const PayloadGroup& g = singles.at(key + "HHHH");
  EXPECT_EQ(g.payload, "abcd");
  EXPECT_EQ(g.time, 50u);  // the stamp (100 s) lowered to the earliest listing time
  // Part 1 was listed twice: both listings are kept as names, but its data enters the payload
  // once.
  EXPECT_EQ(g.object_names.size(), 3u);
  EXPECT_TRUE(singles.at(key + "GGGG").failed);
  EXPECT_EQ(old, (std::set<std::string>{h + "M/anything"}));
  // The marker and link names are left alone; only the unjoinable part and the unreadable partial
  // name are put up for deletion.
  EXPECT_EQ(deletion, (std::set<std::string>{h + key + gap, h + "P/0~~~"}));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].second, "Failed to parse partial consolidation file");
  EXPECT_EQ(errors[1].second, "Failed to join parts of single attribute payload");
}

TEST(PayloadGroupsTest, ThresholdIsTheStartOfThePeriodLessTheOffset) {
  // 10:20:00 with period 3600 and offset 300 gives 09:55:00; 12:07:30 with 300 and 300 gives
  // 12:00:00 (the day itself does not matter).
  const uint64_t day = 1700006400;  // a midnight, UTC
  // Rounding down comes first, then the offset: 10:20 becomes 10:00, less 5 minutes 09:55.
  // Subtracting first would give 10:15 and then 10:00. The second case comes to 12:00 in either
  // order, so this one guards the order.
  EXPECT_EQ(ConsolidationThreshold(day + 10 * 3600 + 20 * 60, 3600, 300), day + 9 * 3600 + 55 * 60);
  EXPECT_EQ(ConsolidationThreshold(day + 12 * 3600 + 7 * 60 + 30, 300, 300), day + 12 * 3600);
}

}  // namespace
}  // namespace tovi
