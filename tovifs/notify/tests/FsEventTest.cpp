// The byte form of one change event, its parser, type names and equality.
#include "tovifs/notify/FsEvent.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tovi::notify {
namespace {

// Pins the byte form of change events: a type byte, a two-byte length before each name, then
// eight-byte numbers, with the lowest byte first. The two helpers build the expected bytes and the
// events. The tests marshal events and parse them back, cut the input short at successive fields,
// and check type names, equality and the printed text.
std::string S64(int64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF));
  return out;
}

// ts and created are in microseconds, but the bytes hold nanoseconds: a created of 5 is expected
// as S64(5000).
FsEvent Make(uint8_t type, std::string a1, std::string a2, int64_t ts, int64_t size,
             int64_t created) {
  FsEvent e;
  e.event_ = type;
  e.arg1_ = std::move(a1);
  e.arg2_ = std::move(a2);
  e.timestamp_ = ts;
  e.filesize_ = size;
  e.event_created_timestamp_ = created;
  return e;
}

TEST(FsEventTest, ByteFormAndParseBack) {
  struct Case {
    const char* name;
    FsEvent event;
    std::string bytes;
    uint8_t parsed_type;
  };
  // The top bit does not travel: 0xC2 is written as 0x42 and 0x83 as 0x03, and parsing does not
  // bring it back. 0xFF is the exception, written as 0x7F and read back as 0xFF. The last row sets
  // both time bits, 0x04 and 0x08, yet carries a single time.
  const Case kCases[] = {
      {"empty", Make(0, "", "", 0, 0, 0), std::string(1, '\0'), 0},
      {"multiple changes", Make(0xFF, "dir", "", 0, 0, 5),
       std::string("\x7F\x03\x00", 3) + "dir" + S64(5000), 0xFF},
      {"multiple changes, no dir", Make(0xFF, "", "", 0, 0, 5),
       std::string("\x7F\x00\x00", 3) + S64(5000), 0xFF},
      {"created dir completed", Make(0xC2, "d", "", 0, 0, 7),
       std::string("\x42\x01\x00", 3) + "d" + S64(7000), 0x42},
      {"rename, empty new name", Make(0x03, "a", "", 0, 0, 1),
       std::string("\x03\x01\x00", 3) + "a" + std::string("\x00\x00", 2) + S64(1000), 0x03},
      {"rename", Make(0x83, "old.txt", "s3://b/y/new.txt", 0, -1, 2),
       std::string("\x03\x07\x00", 3) + "old.txt" + std::string("\x10\x00", 2) +
           "s3://b/y/new.txt" + S64(2000),
       0x03},
      {"size -1", Make(0x10, "f", "", 0, -1, 3),
       std::string("\x10\x01\x00", 3) + "f" + std::string(8, '\xFF') + S64(3000), 0x10},
      {"time and size", Make(0x1C, "f", "", 9, 42, 3),
       std::string("\x1C\x01\x00", 3) + "f" + S64(9000) + S64(42) + S64(3000), 0x1C},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    ASSERT_TRUE(c.event.Marshal(&bytes));
    EXPECT_EQ(bytes, c.bytes);
    FsEvent back;
    std::string error;
    ASSERT_TRUE(FsEvent::Parse(bytes, &back, &error)) << error;
    EXPECT_EQ(back.event_, c.parsed_type);
    // An empty event is one zero byte, so it has no other fields to compare.
    if (c.parsed_type != 0) {
      EXPECT_EQ(back.arg1_, c.event.arg1_);
      // The second name travels only when both low bits are set, which marks a rename.
      EXPECT_EQ(back.arg2_, (c.parsed_type & 3) == 3 ? c.event.arg2_ : "");
      EXPECT_EQ(back.event_created_timestamp_, c.event.event_created_timestamp_);
    }
    // 0xFF has this bit too, although its bytes carry no size; those rows expect 0 back.
    if (c.parsed_type & 0x10) {
      EXPECT_EQ(back.filesize_, c.event.filesize_);
    }
    if (c.parsed_type & 0x0C && c.parsed_type != 0xFF) {
      EXPECT_EQ(back.timestamp_, c.event.timestamp_);
    }
  }
}

TEST(FsEventTest, ParserFaults) {
  struct Case {
    std::string bytes;
    const char* error;  // nullptr: accepted
  };
  // Ends where the modification time would start, so the rows can cut that time or the creation
  // time after it.
  const std::string mtime_head = std::string("\x04\x01\x00", 3) + "f";
  // The number in a message tells where the input ran out: 1 and 2 in the first name's length and
  // text, 3 and 4 in the second's, 5 in the time, 6 in the size, 7 in the creation time. Messages
  // are compared letter for letter.
  const Case kCases[] = {
      {"", "Event malformed 0"},
      {std::string("\x02\x00", 2), "Event malormed 1"},
      {std::string("\x02\x05\x00\x61", 4), "Event malformed 2"},
      {std::string("\x03\x01\x00", 3) + "a", "Event malformed 3"},
      {std::string("\x03\x01\x00", 3) + "a" + std::string("\x05\x00", 2) + "xy",
       "Event malformed 4"},
      {mtime_head + S64(1).substr(0, 4), "Event malformed 5"},
      {std::string("\x10\x01\x00", 3) + "f" + S64(1).substr(0, 7), "Event malformed 6"},
      {mtime_head + S64(1) + S64(1).substr(0, 7), "Event malformed 7"},
      {std::string("\x7F\x09", 2), nullptr},  // a cut MULTIPLE_CHANGES is accepted
      {std::string("\x7F\x09\x00", 3), nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    FsEvent e;
    std::string error;
    EXPECT_EQ(FsEvent::Parse(c.bytes, &e, &error), c.error == nullptr);
    if (c.error != nullptr) {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(FsEventTest, WireTimesTruncateTowardZero) {
  struct Case {
    int64_t wire_ns;
    int64_t us;
  };
  // -1999 ns must give -1 and not the -2 of rounding down, and -999 ns gives 0.
  const Case kCases[] = {{-1999, -1}, {1999, 1}, {-999, 0}, {1000, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.wire_ns);
    FsEvent e;
    std::string error;
    // With an empty name the creation time follows the three head bytes directly.
    ASSERT_TRUE(FsEvent::Parse(std::string("\x01\x00\x00", 3) + S64(c.wire_ns), &e, &error));
    EXPECT_EQ(e.event_created_timestamp_, c.us);
  }
}

TEST(FsEventTest, OversizedArgumentIsRefused) {
  // The two-byte length holds at most 65535, so this name is one character too long.
  FsEvent e = Make(0x02, std::string(65536, 'a'), "", 0, -1, 1);
  // Filled beforehand to show that a refused event leaves the output empty.
  std::string bytes = "x";
  EXPECT_FALSE(e.Marshal(&bytes));
  EXPECT_TRUE(bytes.empty());
  e.arg1_.pop_back();
  EXPECT_TRUE(e.Marshal(&bytes));
}

TEST(FsEventTest, TypeNamesAndEquality) {
  struct Case {
    uint8_t type;
    const char* name;
  };
  // Names follow the value in memory: 0x7F spells out its bits here, although the same byte on the
  // wire means MULTIPLE_CHANGES.
  const Case kCases[] = {
      {0x00, "EMPTY"},
      {0x01, "DELETED"},
      {0x03, "RENAME"},
      {0xFF, "MULTIPLE_CHANGES"},
      {0x42, "CREATED|IS_DIR"},
      {0x14, "MODIFIED_TIME|FILESIZE"},
      {0x83, "RENAME|COMPLETED"},
      {0x7F, "RENAME|MODIFIED_TIME|CREATION_TIME|FILESIZE|PERM_SECURITY|IS_DIR"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FsEventTypeName(c.type), c.name);
  }
  bool equal = false;
  std::string error;
  // The return value says whether the types can be compared, and the answer goes to equal. For
  // 0x04 the differing sizes (0 and 9) and creation times (5 and 6) do not count; the time does,
  // as the next call shows with 1 and 2.
  ASSERT_TRUE(FsEvent::Equal(Make(0x04, "f", "", 1, 0, 5), Make(0x04, "f", "", 1, 9, 6), &equal,
                             &error));
  EXPECT_TRUE(equal);
  ASSERT_TRUE(FsEvent::Equal(Make(0x04, "f", "", 1, 0, 5), Make(0x04, "f", "", 2, 0, 5), &equal,
                             &error));
  EXPECT_FALSE(equal);
  // Even identical events fail for these types, with a message, so the result must be checked
  // before equal is used.
  EXPECT_FALSE(FsEvent::Equal(Make(0x20, "f", "", 0, 0, 0), Make(0x20, "f", "", 0, 0, 0), &equal,
                              &error));
  EXPECT_EQ(error, "Not implemented yet 1");
  EXPECT_FALSE(FsEvent::Equal(Make(0x14, "f", "", 0, 0, 0), Make(0x14, "f", "", 0, 0, 0), &equal,
                              &error));
  EXPECT_EQ(error, "Shouldn't be here ever");
  std::ostringstream text;
  // The type and the time are printed in hex, so 255 shows as ff, while size and creation time are
  // decimal. 0x54 is 0x40 (DIR), 0x10 (filesize) and 0x04 (mtime).
  text << Make(0x54, "f", "", 255, 10, 12);
  EXPECT_EQ(text.str(),
            "event: {\nevent_: 54 mtime filesize DIR\narg1_: 'f'\narg2_: ''\ntimestamp_: ff\n"
            "filesize_: 10\nevent_created_timestamp_: 12\n}\n");
}

}  // namespace
}  // namespace tovi::notify
