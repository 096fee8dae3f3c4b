// Which time changes a bucket without attributes meets by storing the object.
#include <gtest/gtest.h>

#include "tovifs/cloud/CloudAttributes.h"

namespace tovi {
namespace {

TEST(StoreTimeTest, OnlyATimeOfNowOnANewOrJustStoredFileIsMet) {
  const int64_t now = WallClockNow().tv_sec;
  const PosixTime keep{SetAttrRecord::kKeepTime, 0};
  struct Case {
    const char* what;
    int64_t atime;  // SetAttrRecord::kKeepTime to leave it
    int64_t mtime;
    uint32_t mode;
    bool pending;
    int64_t shown;
    bool met;
  };
  const Case kCases[] = {
      // touch of a new name: the request's time lies after the open's stamp.
      {"touch of a new name", now, now, SetAttrRecord::kKeep32, true, now, true},
      // The request reached the back end seconds after it was asked (an open by name waited).
      {"a late request", now - 6, now - 6, SetAttrRecord::kKeep32, true, now - 7, true},
      {"only the modification time", SetAttrRecord::kKeepTime, now, SetAttrRecord::kKeep32, true,
       now, true},
      {"a stored file at that time", now, now, SetAttrRecord::kKeep32, false, now - 1, true},
      {"an old time on a new file", now - 3600, now - 3600, SetAttrRecord::kKeep32, true, now,
       false},
      {"an old access time", now - 3600, now, SetAttrRecord::kKeep32, true, now, false},
      {"a time to come", now + 3600, now + 3600, SetAttrRecord::kKeep32, true, now, false},
      {"now on a file stored long ago", now, now, SetAttrRecord::kKeep32, false, now - 600,
       false},
      {"a mode as well", now, now, 0600, true, now, false},
      {"no modification time", now, SetAttrRecord::kKeepTime, SetAttrRecord::kKeep32, true, now,
       false},
      {"an entry without a time", now, now, SetAttrRecord::kKeep32, true, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SetAttrRecord attrs;
    attrs.mode = c.mode;
    attrs.atime = c.atime == SetAttrRecord::kKeepTime ? keep : PosixTime{c.atime, 0};
    attrs.mtime = c.mtime == SetAttrRecord::kKeepTime ? keep : PosixTime{c.mtime, 0};
    EXPECT_EQ(SetsOnlyTheStoreTime(attrs, c.pending, PosixTime{c.shown, 0}), c.met);
  }
}

}  // namespace
}  // namespace tovi
