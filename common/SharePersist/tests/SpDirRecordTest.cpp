// The directory record: layout, growth, copies, link texts, flag rules, path checks,
// tracking patterns and its round trip through a real store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/SharePersist/SpDirRecord.h"
#include "common/SharePersist/tests/SpTestSupport.h"

namespace tovi {
namespace {

// Builds directory records in process memory and checks them from outside: size, byte layout,
// copies, link texts, flag arithmetic and path rules. Records made with New sit in a RecordPtr,
// which gives them back to SpDirRecord::Delete. Calls that complain on standard error run under
// gtest's capture, so silence is checked as well as text. The last test stores a record in one
// session, changes it in a second and reads it in a third.
struct RecordDeleter {
  void operator()(SpDirRecord* r) const { SpDirRecord::Delete(r); }
};
using RecordPtr = std::unique_ptr<SpDirRecord, RecordDeleter>;

TEST(SpDirRecord, RecordSizeAndCapacity) {
  struct Case {
    uint64_t l1, l2, n, g;
    uint64_t capacity;
  };
  // A plain hint is added in full to 30 or 100 entries (35, 105) but gives a single entry only 2
  // slots. kSpHintExact ignores n (7 entries, 3 slots), kSpHintAdd adds to it (4 + 2 = 6), and
  // kSpHintRemove stops at 0 instead of wrapping (3 - 5).
  const Case kCases[] = {
      {9, 0, 0, 0, 0},
      {9, 0, 1, 5, 2},
      {9, 0, 30, 5, 35},
      {9, 0, 100, 5, 105},
      {9, 0, 10, 0, 10},
      {9, 0, 7, kSpHintExact + 3, 3},
      {9, 0, 3, kSpHintRemove + 5, 0},
      {9, 0, 4, kSpHintAdd + 2, 6},
      {14, 0, 0, 0, 0},
      {15, 0, 2, 0, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.l1 << " " << c.n << " " << c.g);
    const uint64_t size = SpDirRecord::NewRecordSize(c.l1, c.l2, c.n, c.g);
    // Both texts carry a terminating zero, so l1 + l2 + 2 bytes are rounded up to units of 16: 14
    // characters fill one unit exactly, 15 need two. Header (9 units), slots and guard (1 unit)
    // are added to that.
    const uint64_t units = ((c.l1 + c.l2 + 1) >> 4) + 1;
    EXPECT_EQ(size, 16 * (9 + units + c.capacity + 1));
  }
  EXPECT_EQ(SpDirRecord::NewRecordSize(9, 0, 0, 0), 176u);
}

TEST(SpDirRecord, OversizedRequestsAreRefused) {
  struct Case {
    uint64_t l1, l2, n, g;
    int error;
  };
  // A name area may have 255 units at most: 4079 characters give (4080 >> 4) + 1 = 256, however
  // they are split between the two texts. The slot limit lies far below 64-bit overflow: 4000050
  // slots of 16 bytes, about 64 MB, are refused.
  const Case kCases[] = {
      {4079, 0, 0, 0, ENAMETOOLONG},
      {2000, 2079, 0, 0, ENAMETOOLONG},
      {9, 0, 0, kSpHintExact + (uint64_t{1} << 40), EOVERFLOW},
      {9, 0, uint64_t{1} << 40, 0, EOVERFLOW},
      {9, 0, 4000000, 50, EOVERFLOW},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.l1 << " " << c.n << " " << c.g);
    // Cleared for each case, since an error left by the case before could otherwise pass for this
    // one's.
    errno = 0;
    EXPECT_EQ(SpDirRecord::NewRecordSize(c.l1, c.l2, c.n, c.g), 0u);
    EXPECT_EQ(errno, c.error);
  }
  errno = 0;
  EXPECT_EQ(SpDirRecord::New(5, std::string(4070, 'p'), std::string(20, 'e'), 0, 0), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
  RecordPtr fits(SpDirRecord::New(5, std::string(4070, 'p'), std::string(8, 'e'), 0, 0));
  ASSERT_NE(fits, nullptr);
  EXPECT_EQ(fits->nameUnits, 255);
}

TEST(SpDirRecord, NewRecordLayout) {
  const uint64_t before = Now();
  RecordPtr r(SpDirRecord::New(42, "s3://b/d/", "etag1", 3, 0));
  ASSERT_NE(r, nullptr);
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(r.get());
  EXPECT_EQ(r->base.objectClass, kSpClassDirRecord);
  EXPECT_EQ(r->base.maxRecordSize % 16, 0u);
  EXPECT_EQ(r->base.prepareLxTransID, 42u);
  EXPECT_GE(r->base.expiry, before + 60000);
  EXPECT_EQ(r->listingTime, r->base.expiry - 60000);
  EXPECT_EQ(r->ownerId, static_cast<int64_t>(CurrentProcessId()));
  EXPECT_EQ(r->stat.mode, S_IFDIR);
  EXPECT_STREQ(r->Path(), "s3://b/d/");
  EXPECT_STREQ(r->SecondText(), "etag1");
  EXPECT_EQ(r->nameUnits, 1);
  EXPECT_EQ(r->dirEntriesCapacity(), 3u);
  // The texts take 9 + 1 + 5 + 1 = 16 bytes, so one name unit follows the 144-byte header and the
  // slots start at offset 160.
  EXPECT_EQ(r->dirEnts(), raw + 144 + 16);
  uint64_t guard[2];
  // The guard is the last 16 bytes, here at offset 208 of 16 * (9 + 1 + 3 + 1) = 224: a marker,
  // then a second copy of the record size.
  std::memcpy(guard, raw + r->base.maxRecordSize - 16, 16);
  EXPECT_EQ(guard[0], 0xBAADF00DULL);
  EXPECT_EQ(guard[1], r->base.maxRecordSize);
  RecordPtr file(SpDirRecord::New(42, "s3://b/d/f", "", 0, 0));
  EXPECT_EQ(file->stat.mode, S_IFREG);
  EXPECT_EQ(file->TypeLetter(), 'F');
  testing::internal::CaptureStderr();
  EXPECT_EQ(SpDirRecord::verify(r.get(), "fresh", nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(SpDirRecord, VerifyReportsBrokenLayouts) {
  struct Case {
    const char* name;
    void (*damage)(SpDirRecord*);
    const char* expect;
  };
  // The first case leaves the marker alone and changes only the size behind it. The second claims
  // 9 entries in 2 slots. The third fills the whole 16-byte name unit, so no terminating zero ends
  // the path.
  const Case kCases[] = {
      {"guard size",
       [](SpDirRecord* r) {
         uint64_t wrong = r->base.maxRecordSize - 16;
         std::memcpy(reinterpret_cast<char*>(r) + r->base.maxRecordSize - 8, &wrong, 8);
       },
       "BAADFOOD marker stomped?"},
      {"entry count", [](SpDirRecord* r) { r->entryCount = 9; },
       "overflowed dirEntriesCapacity() 2"},
      {"name", [](SpDirRecord* r) { std::memset(r->NameArea(), 'x', 16); }, "endName >"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordPtr r(SpDirRecord::New(1, "s3://b/x", "", 2, 0));
    c.damage(r.get());
    testing::internal::CaptureStderr();
    EXPECT_GT(SpDirRecord::verify(r.get(), "test", nullptr), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("SpDirRecord::verify(test) ")), std::string::npos) << err;
    EXPECT_NE(err.find(c.expect), std::string::npos) << err;
  }
}

TEST(SpDirRecord, CopiesGrowAndKeepWhatTheyShould) {
  using namespace SpDirFlag;
  RecordPtr dir(SpDirRecord::New(1, "s3://b/d/", "", 2, 0));
  dir->flags = kDirlist | kComplete | kCloudStat;
  dir->stat.size = 77;
  ASSERT_TRUE(dir->AddEntry(SpKey128::FromPath(kSpClassDirRecord, "s3://b/d/x")));
  ASSERT_TRUE(dir->AddEntry(SpKey128::FromPath(kSpClassDirRecord, "s3://b/d/y")));
  EXPECT_FALSE(dir->AddEntry(SpKey128::FromPath(kSpClassDirRecord, "s3://b/d/z")));  // full

  // Without a new path the copy keeps entries and flags. The hint counts from the 2 entries
  // present, 2 + 10 = 12 slots, which is how a full record gets room for z.
  RecordPtr full(SpDirRecord::New(2, SpKey128{}, dir.get(), kSpHintAdd + 10));
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->dirEntriesCount(), 2u);
  EXPECT_EQ(full->dirEntriesCapacity(), 12u);
  EXPECT_EQ(full->Entry(1), SpKey128::FromPath(kSpClassDirRecord, "s3://b/d/y"));
  EXPECT_EQ(full->flags, dir->flags);  // all bits, the complete-listing bit included
  EXPECT_EQ(full->stat.size, 77u);
  EXPECT_TRUE(full->AddEntry(SpKey128::FromPath(kSpClassDirRecord, "s3://b/d/z")));

  // A copy under another path starts without entries, since those were keyed by the old path.
  // kComplete has to go with them, or the empty record would pass for a complete listing.
  RecordPtr renamed(SpDirRecord::New(3, SpKey128{}, dir.get(), "s3://b/e/", "", 0));
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(renamed->dirEntriesCount(), 0u);
  EXPECT_EQ(renamed->flags, dir->flags & ~kComplete);
  EXPECT_STREQ(renamed->Path(), "s3://b/e/");

  RecordPtr empty(SpDirRecord::New(1, "s3://b/empty/", "", 0, 0));
  RecordPtr same(SpDirRecord::New(2, SpKey128{}, empty.get(), "s3://b/empty/", "", 0));
  RecordPtr moved(SpDirRecord::New(2, SpKey128{}, empty.get(), "s3://b/other/", "", 0));
  EXPECT_EQ(same->dirEntriesCapacity(), 1u);  // an empty directory copied under its own name
  EXPECT_EQ(moved->dirEntriesCapacity(), 0u);
}

TEST(SpDirRecord, LinkTextsAndBackLinks) {
  using namespace SpDirFlag;
  // This record holds no entries, so its slot area serves as text space: exactly 4 slots of 16
  // bytes, shared by link text and back links.
  RecordPtr link(SpDirRecord::New(1, "s3://b/l", "", 0, kSpHintExact + 4));
  link->stat.mode = S_IFLNK | 0777;
  EXPECT_FALSE(link->SetLinkText("target"));  // not a link record yet
  link->flags = kSymlink;
  ASSERT_TRUE(link->SetLinkText("some/target"));
  EXPECT_STREQ(link->LinkText(), "some/target");
  EXPECT_TRUE(link->BackLinks().empty());
  EXPECT_FALSE(link->SetLinkText(std::string(80, 't')));  // 64 bytes of room
  EXPECT_STREQ(link->LinkText(), "some/target");
  ASSERT_TRUE(link->SetLinkText(""));
  EXPECT_EQ(link->flags & kSymlink, 0u);

  // kHardOriginal admits a link text just as kSymlink does. Text and back links have to fit
  // together, here 10 + 6 + 6 characters and their separators in 64 bytes; a 70-character link is
  // too long even alone.
  RecordPtr original(SpDirRecord::New(1, "s3://b/o", "", 0, kSpHintExact + 4));
  original->flags = kHardOriginal;
  EXPECT_TRUE(original->SetBackLinks({"/b/one", "/b/two"}));
  EXPECT_EQ(original->BackLinks(), (std::vector<std::string>{"/b/one", "/b/two"}));
  ASSERT_TRUE(original->SetLinkText("new-target"));  // back links move behind the new text
  EXPECT_STREQ(original->LinkText(), "new-target");
  EXPECT_EQ(original->BackLinks(), (std::vector<std::string>{"/b/one", "/b/two"}));
  EXPECT_FALSE(original->SetBackLinks({std::string(70, 'x')}));  // does not fit: unchanged
  EXPECT_EQ(original->BackLinks().size(), 2u);
}

TEST(SpDirRecord, FlagRules) {
  struct Merge {
    uint32_t old_flags, new_flags, result;
  };
  // New detail replaces old detail but leaves other bits: 0x10040 merged with 0x40000 loses
  // 0x10000 and keeps 0x40. 0x20000000 alone is the weakest: it is taken over an empty word, gives
  // way to 0x40, and is dropped when 0x40 is already there.
  const Merge kMerges[] = {
      {0x40000, 0x100000, 0x100000}, {0x60100000, 0x20100000, 0x20100000},
      {0x10040, 0x40000, 0x40040},   {0, 0x20000000, 0x20000000},
      {0x20000000, 0x40, 0x40},      {0x40, 0x20000000, 0x40},
  };
  for (const Merge& m : kMerges) {
    SCOPED_TRACE(testing::Message() << std::hex << m.old_flags << " " << m.new_flags);
    EXPECT_EQ(SpDirRecord::MergeDetail(m.old_flags, m.new_flags), m.result);
  }
  EXPECT_EQ(SpDirRecord::KeepFlags(0x100080, 0x40), 0x100040u);

  struct Text {
    uint32_t flags;
    const char* text;
  };
  // 0x20000000 has a name of its own, but together with 0x40000000 it prints as dirlist, so the
  // two bits are read as one value. Zero gets a placeholder, not an empty text.
  const Text kTexts[] = {
      {0x60100000, "0x60100000=S:cloudstat/D:dirlist"},
      {0, "0x0=<EMPTY-newRecord?>"},
      {2, "0x2=I:deletedByStat"},
      {0x20000000, "0x20000000=D:asIncompleteDir"},
      {0x10080, "0x10080=F:deleteRequested/L:injected"},
  };
  for (const Text& t : kTexts) {
    SCOPED_TRACE(t.text);
    EXPECT_EQ(FlagsText(t.flags), t.text);
  }
}

TEST(SpDirRecord, RecordPathChecks) {
  struct Case {
    const char* path;
    const char* printed;  // nullptr: accepted silently
  };
  const Case kCases[] = {
      {"s3://b/x", nullptr},
      {"s3://", nullptr},
      {"/a/b/", nullptr},
      {"s3:///x", "Failed for path: 's3:///x' caller me\n"},
      {"s3:/x", "Failed for path: 's3:/x' caller me\n"},
      {"bucket/x", "Failed for path: 'bucket/x' caller me\n"},
      {"", "Failed for path: '' caller me\n"},
      {"s3://b/x//", "Failed for path: 's3://b/x//' caller me\n"},
      {"/a//", "Failed for path: '/a//'\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReportBadRecordPath(c.path, "me"), c.printed != nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.printed != nullptr) {
      EXPECT_NE(err.find(c.printed), std::string::npos) << err;  // one log line
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST(SpDirRecord, TrackingPatternsAndPrintableNames) {
  SetDirRecordTrackingPatterns({"*abc", "s3://b/*", "/exact"});
  struct Case {
    const char* path;
    bool tracked;
  };
  // One rule with the core's: the path is at least as long as the whole pattern.
  const Case kCases[] = {{"abc", false},     {"xabc", true},     {"s3://b/", false},
                         {"s3://b/d", true}, {"s3://c/", false}, {"/exact", true},
                         {"/exactly", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsTrackedItem(c.path), c.tracked);
  }
  // Without patterns nothing is tracked, and patterns set later are taken up again.
  SetDirRecordTrackingPatterns({});
  EXPECT_FALSE(IsTrackedItem("xabc"));
  SetDirRecordTrackingPatterns({"*abc"});
  EXPECT_TRUE(IsTrackedItem("xabc"));
  SetDirRecordTrackingPatterns({});
  EXPECT_FALSE(IsTrackedItem("xabc"));
  // The four bytes F3 BB BE 80 become a single mark, while C3 A9 turns into one exclamation mark
  // per byte.
  EXPECT_EQ(MakePrintableName("a\x2E\xF3\xBB\xBE\x80z\xC3\xA9"), "a.<U>z!!");
}

TEST(SpDirRecord, OwnerChecksUseRealProcesses) {
  using namespace SpDirFlag;
  RecordPtr r(SpDirRecord::New(1, "s3://b/i", "", 0, 0));
  EXPECT_EQ(r->OwnerState(), -1);
  r->flags = kInjected | kCloudStat;
  EXPECT_EQ(r->OwnerState(), 0);  // this process
  test::Child gone([](test::Child&) { return 0; });
  // Read before Wait, which resets the child's pid to -1. Wait also reaps the child, so the id no
  // longer names a process and the owner counts as dead.
  const pid_t pid = gone.pid();
  ASSERT_EQ(gone.Wait(), 0);
  r->ownerId = pid;
  r->held = 1;
  EXPECT_EQ(r->OwnerState(), 1);
  // ownerId, held and kInjected are cleared together and kCloudStat stays. With kInjected gone,
  // the second call finds no owner to check and answers -1.
  EXPECT_EQ(r->ReleaseDeadOwner(), 1);
  EXPECT_EQ(r->ownerId, 0);
  EXPECT_EQ(r->held, 0);
  EXPECT_EQ(r->flags, kCloudStat);
  EXPECT_EQ(r->ReleaseDeadOwner(), -1);
}

TEST(SpDirRecord, RoundTripThroughTheStore) {
  test::TempDir dir;
  test::ScopedEnv geometry("TOVI_DB_GEOMETRY", test::kSmallGeometry);
  SharePersist store(dir.path(), nullptr);
  ASSERT_TRUE(store.Good());
  const SpKey128 key = SpKey128::FromPath(kSpClassDirRecord, "s3://b/d/");
  {
    RecordPtr r(SpDirRecord::New(store.NextTransID(), "s3://b/d/", "tag", 2, 0));
    r->flags = SpDirFlag::kDirlist;
    r->AddEntry(SpKey128::FromPath(kSpClassDirRecord, "s3://b/d/x"));
    SpReadWriteSession s = store.StartReadWriteSession(HideEnum::kNoTransID, "write");
    ASSERT_TRUE(s.Put(key, &r->base));
  }
  {
    SpReadWriteSession s = store.StartReadWriteSession(HideEnum::kNoTransID, "update reason");
    // The pointer is for changes in place: the entry added below is stored when the session ends,
    // with no Put. The fetch is also noted in Fetched with the record's path and flags.
    SpDirRecord* r = s.GetDirRecordForUpdate(key);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(s.Fetched().size(), 1u);
    EXPECT_EQ(s.Fetched()[0].description, "s3://b/d/");
    EXPECT_EQ(s.Fetched()[0].flagsWord, SpDirFlag::kDirlist);
    EXPECT_TRUE(r->AddEntry(SpKey128::FromPath(kSpClassDirRecord, "s3://b/d/y")));
    EXPECT_EQ(s.GetDirRecordForUpdate(SpKey128::FromPath(kSpClassDirRecord, "s3://b/none")),
              nullptr);
  }
  SpReadSession s = store.StartReadSession();
  const auto* r = reinterpret_cast<const SpDirRecord*>(s.Get(key));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->dirEntriesCount(), 2u);
  EXPECT_STREQ(r->SecondText(), "tag");
  EXPECT_EQ(r->Entry(1), SpKey128::FromPath(kSpClassDirRecord, "s3://b/d/y"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(SpDirRecord::verify(r, "stored", &key), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace tovi
