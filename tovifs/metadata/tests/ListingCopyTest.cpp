// The in-memory copies of complete listings, on a real record store with a scripted S3 lister
// (a test double): a directory listed again is answered from its copy, and every change to the
// records (through the cache's own entry points or written to the store directly) and every
// lifetime that ends makes the next listing read the store again, so no listing shows a removed
// name or misses a created one.
#include <cerrno>
#include <chrono>
#include <thread>
#include <typeinfo>

#include "tovifs/metadata/tests/MetadataTestSupport.h"

namespace tovi {
namespace {

using namespace SpDirFlag;
using test::DirRec;
using test::FileRec;

class ListingCopyTest : public test::CacheTest {
 protected:
  void SetUp() override {
    test::CacheTest::SetUp();
    client_->settings.backgroundListingDisabled = true;
    Use(dir_path_);
  }
  // Each case works in a directory of its own: a, b of 10 and 20 bytes in the cloud.
  void Use(const std::string& dir) {
    dir_path_ = dir;
    listing_->Set(dir, {{DirRec(dir), FileRec(dir + "a", 10), FileRec(dir + "b", 20)}});
  }
  std::string N(const std::string& name) const { return dir_path_ + name; }
  // name (in the directory) -> size of a listing read from the store or its copy, never from
  // the cloud (0x20).
  std::map<std::string, uint64_t> Stored(int* status = nullptr) {
    CachedListing l = cache_->GetCachedListing(dir_path_, client_, 0x20);
    if (status != nullptr) {
      *status = l.status;
    }
    std::map<std::string, uint64_t> out;
    for (const TransportPtr& e : l.entries) {
      out[e->name().substr(dir_path_.size())] = e->size();
    }
    return out;
  }
  std::string dir_path_;
  // Lists the directory from the cloud into the store, then reads it until a copy answers.
  void ListAndCopy() {
    TransportList entries;
    ASSERT_EQ(ReadDirectory(dir_path_, &entries), 0);
    ASSERT_EQ(entries.size(), 2u);
    Stored();
    const uint64_t hits = cache_->Listings().Hits();
    ASSERT_EQ(Stored().size(), 2u);
    ASSERT_EQ(cache_->Listings().Hits(), hits + 1) << "the third read is the copy's";
  }
};

TEST_F(ListingCopyTest, EveryChangeOfTheRecordsEndsTheCopy) {
  using Names = std::map<std::string, uint64_t>;
  struct Case {
    const char* name;
    std::function<void()> change;
    Names expected;
  };
  const Case kCases[] = {
      {"create",
       [this] {
         auto& c = *cache_;
         ASSERT_TRUE(c.AddFilePlaceHolderEntry(c.NewTransID(), N("c"), true, 0));
       },
       {{"a", 10}, {"b", 20}, {"c", 0}}},
      {"listed object added",
       [this] {
         auto& c = *cache_;
         ASSERT_TRUE(c.AddFileEntry(c.NewTransID(), FileRec(N("c"), 30), nullptr, 0));
       },
       {{"a", 10}, {"b", 20}, {"c", 30}}},
      {"remove",
       [this] {
         auto& c = *cache_;
         ASSERT_TRUE(c.DeleteObject(c.NewTransID(), N("a"), 3, 4, 0));
       },
       {{"b", 20}}},
      {"rename",
       [this] {
         auto& c = *cache_;
         ASSERT_TRUE(c.InsertCopyAdaptor(c.NewTransID(), N("b"), N("e"), true));
       },
       {{"a", 10}, {"e", 20}}},
      {"size of a rewritten file",
       [this] {
         auto& c = *cache_;
         ASSERT_TRUE(c.AddFileEntry(c.NewTransID(), FileRec(N("a"), 777), nullptr, 0));
       },
       {{"a", 777}, {"b", 20}}},
      {"object flags (an attribute change)",
       [this] {
         auto& c = *cache_;
         ASSERT_TRUE(c.SetObjectFlags(c.NewTransID(), N("a"), 0x10));
       },
       {{"a", 10}, {"b", 20}}},
      {"a record written to the store directly",
       [this] { Put("s3://b/other", kCloudStat); },
       {{"a", 10}, {"b", 20}}},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Use("s3://b/case" + std::to_string(++n) + "/");
    ListAndCopy();
    c.change();
    const uint64_t hits = cache_->Listings().Hits();
    int status = -1;
    EXPECT_EQ(Stored(&status), c.expected);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(cache_->Listings().Hits(), hits) << "answered from a copy older than the change";
  }
}

TEST_F(ListingCopyTest, ExpiredRecordsEndTheCopy) {
  struct Case {
    const char* name;
    std::function<void()> expire;
  };
  const Case kCases[] = {
      // What a change notification of another client does to the names it reports.
      {"an entry expired by a notification",
       [this] {
         ASSERT_TRUE(cache_->MakeExpired(cache_->NewTransID(), N("a"), 3));
       }},
      {"the directory expired by a notification",
       [this] {
         ASSERT_TRUE(cache_->MakeExpired(cache_->NewTransID(), dir_path_, 0));
       }},
      // An entry's own lifetime ends without any write to the store.
      {"an entry's lifetime ends",
       [this] {
         Put(N("a"), kCloudStat, 300);
         Stored();
         const uint64_t hits = cache_->Listings().Hits();
         ASSERT_EQ(Stored().size(), 2u);
         ASSERT_EQ(cache_->Listings().Hits(), hits + 1);
         std::this_thread::sleep_for(std::chrono::milliseconds(400));
       }},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Use("s3://b/case" + std::to_string(++n) + "/");
    ListAndCopy();
    c.expire();
    const uint64_t hits = cache_->Listings().Hits();
    int status = 0;
    EXPECT_TRUE(Stored(&status).empty());
    EXPECT_EQ(status, 11) << "a stale listing is not in the cache";
    EXPECT_EQ(cache_->Listings().Hits(), hits);
    // Listed again from the cloud, it is answered (and copied) again.
    TransportList entries;
    ASSERT_EQ(ReadDirectory(dir_path_, &entries), 0);
    EXPECT_EQ(entries.size(), 2u);
  }
}

TEST(ListingMemoTest, CopiesAreBoundedAndTiedToTheirSnapshot) {
  auto list = [](int n) {
    TransportList out;
    for (int i = 0; i < n; ++i) {
      out.push_back(FileRec("s3://b/x/" + std::to_string(i)));
    }
    return out;
  };
  ListingMemo memo(5, 2);
  // The number of entries a find answers, -1 when it finds none.
  auto found = [&memo](const char* directory, uint64_t snapshot, uint64_t now) {
    TransportList out;
    return memo.Find(directory, snapshot, now, &out) ? static_cast<int>(out.size()) : -1;
  };
  memo.Keep("s3://b/1/", 7, 1000, list(2));
  EXPECT_EQ(found("s3://b/1/", 7, 999), 2);
  EXPECT_EQ(found("s3://b/1/", 8, 999), -1) << "another snapshot";
  EXPECT_EQ(found("s3://b/1/", 7, 999), -1) << "dropped by the mismatch";
  memo.Keep("s3://b/1/", 7, 1000, list(2));
  EXPECT_EQ(found("s3://b/1/", 7, 1000), -1) << "past its end";
  // The least recently used copy goes first, by directories and by entries.
  memo.Keep("s3://b/1/", 9, 5000, list(2));
  memo.Keep("s3://b/2/", 9, 5000, list(2));
  EXPECT_EQ(found("s3://b/1/", 9, 0), 2);
  memo.Keep("s3://b/3/", 9, 5000, list(1));
  EXPECT_EQ(memo.Directories(), 2u);
  EXPECT_EQ(found("s3://b/2/", 9, 0), -1);
  memo.Keep("s3://b/4/", 9, 5000, list(4));  // 1 and 3 hold 3 entries: 1 goes
  EXPECT_EQ(memo.Directories(), 2u);
  EXPECT_EQ(found("s3://b/1/", 9, 0), -1);
  EXPECT_EQ(found("s3://b/3/", 9, 0), 1);
  EXPECT_EQ(found("s3://b/4/", 9, 0), 4);
  memo.Keep("s3://b/5/", 9, 5000, list(6));
  EXPECT_EQ(found("s3://b/5/", 9, 0), -1) << "larger than the whole bound";
  // A copy of an older snapshot never replaces a newer one.
  memo.Keep("s3://b/4/", 3, 5000, list(1));
  EXPECT_EQ(found("s3://b/4/", 9, 0), 4);
}

// The periodic trim lets go of copies nobody asked for within its idle time (in every memo of
// the process), and keeps one that was used since (a wait on the clock: 1.5 s).
TEST(ListingMemoTest, CopiesUnusedForTheIdleTimeAreDropped) {
  ListingMemo memo(10, 4);
  ListingMemo other(10, 4);
  memo.Keep("s3://b/used/", 1, ~uint64_t{0}, {FileRec("s3://b/used/a")});
  memo.Keep("s3://b/idle/", 1, ~uint64_t{0}, {FileRec("s3://b/idle/a")});
  other.Keep("s3://b/else/", 1, ~uint64_t{0}, {FileRec("s3://b/else/a")});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  TransportList out;
  ASSERT_TRUE(memo.Find("s3://b/used/", 1, 0, &out));
  ListingMemo::DropUnusedEverywhere(1000);
  EXPECT_TRUE(memo.Find("s3://b/used/", 1, 0, &out)) << "used within the idle time";
  EXPECT_FALSE(memo.Find("s3://b/idle/", 1, 0, &out));
  EXPECT_FALSE(other.Find("s3://b/else/", 1, 0, &out)) << "another memo of the process";
  EXPECT_EQ(memo.Directories(), 1u);
  memo.DropUnused(0);
  EXPECT_EQ(memo.Directories(), 0u);
}

// A directory listed again at a later snapshot keeps one copy, the latest: the older ones go as
// the new one is kept, and their entries with them.
TEST(ListingMemoTest, ADirectoryListedAgainKeepsOneCopy) {
  ListingMemo memo(10, 4);
  for (uint64_t snapshot = 1; snapshot <= 3; ++snapshot) {
    memo.Keep("s3://b/d/", snapshot, 1000,
              {FileRec("s3://b/d/a", snapshot), FileRec("s3://b/d/b", snapshot)});
    EXPECT_EQ(memo.Directories(), 1u);
  }
  // Eight more entries fit only beside one copy of two.
  memo.Keep("s3://b/e/", 3, 1000, TransportList(8, FileRec("s3://b/e/x", 1)));
  EXPECT_EQ(memo.Directories(), 2u);
  TransportList out;
  ASSERT_TRUE(memo.Find("s3://b/d/", 3, 0, &out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->size(), 3u);
  EXPECT_FALSE(memo.Find("s3://b/d/", 2, 0, &out));
}

// A copy answers records equal to those it was given, of every form a listing holds: those it
// packs (files, directories, symbolic links of the store's listings) and those it keeps as given
// (records with attribute blocks, hard links).
TEST(ListingMemoTest, ACopyAnswersTheRecordsItWasGiven) {
  const std::string kLongBase(300, 'n');
  const std::string kHugeBase(70000, 'h');
  using CloudList::TransportRecord;
  using CloudList::TransportRecordSymlink;
  CloudList::TransportStat stat;
  stat.mode = 0100640;
  stat.uid = 7;
  stat.size = 12;
  stat.mtime = {1700000000, 5};
  struct Case {
    const char* label;
    TransportList entries;
  };
  const Case kCases[] = {
      {"packed",
       {std::make_shared<TransportRecord>('F', "s3://b/d/file", "file", "\"e1\"", 10, 1000),
        std::make_shared<TransportRecord>('D', "s3://b/d/sub/", "sub", "", 0, 2000),
        std::make_shared<TransportRecord>('F', "s3://b/d/x", "y", "", 3, 3),
        std::make_shared<TransportRecord>(0, "s3://b/d/odd", "odd", "e2", 0, 0),
        std::make_shared<TransportRecordSymlink>("s3://b/d/link", "link", "e3", "../file", 4000),
        std::make_shared<TransportRecordSymlink>("s3://b/d/empty", "empty", "", "", 5)}},
      // Names the directory's name and the base name do not form keep their own text.
      {"packed, names of every form",
       {std::make_shared<TransportRecord>('D', "s3://b/d/", ".", "", 0, 0),
        std::make_shared<TransportRecord>('D', "s3://b/d/sub/", "sub", "", 0, 2000),
        std::make_shared<TransportRecord>('D', "s3://b/d/two//", "two", "", 0, 1),
        std::make_shared<TransportRecord>('F', "s3://b/d/sub/deeper", "deeper", "e7", 8, 2),
        std::make_shared<TransportRecord>('F', "s3://b/elsewhere", "elsewhere", "e8", 9, 3),
        std::make_shared<TransportRecord>('F', "s3://b/d/", "", "e9", 1, 4),
        std::make_shared<TransportRecord>('F', "s3://b/d/suffix", "fix", "", 2, 5),
        std::make_shared<TransportRecordSymlink>("s3://b/dd/link", "link", "", "t2", 6),
        std::make_shared<TransportRecordSymlink>("s3://b/d/l2/", "l2", "", "t3", 7)}},
      // A base name keeps only what it does not share with the one before it, however long.
      {"packed, base names sharing their beginnings",
       {std::make_shared<TransportRecord>('F', "s3://b/d/entry-0000009", "entry-0000009", "", 1, 1),
        std::make_shared<TransportRecord>('F', "s3://b/d/entry-0000010", "entry-0000010", "", 2, 2),
        std::make_shared<TransportRecord>('D', "s3://b/d/entry-0000010x/", "entry-0000010x", "", 0,
                                          3),
        std::make_shared<TransportRecord>('F', "s3://b/d/entry-00000", "entry-00000", "", 4, 4),
        std::make_shared<TransportRecordSymlink>("s3://b/d/entry-00000", "entry-00000", "", "t",
                                                 5),
        std::make_shared<TransportRecord>('F', "s3://b/d/other", "entry-0", "", 6, 6),
        std::make_shared<TransportRecord>('F', "s3://b/d/" + kLongBase + "1", kLongBase + "1", "",
                                          7, 7),
        std::make_shared<TransportRecord>('F', "s3://b/d/" + kLongBase + "2", kLongBase + "2", "",
                                          8, 8),
        std::make_shared<TransportRecord>('F', "s3://b/d/" + kLongBase, kLongBase, "", 9, 9),
        std::make_shared<TransportRecord>('F', "s3://b/d/z", "z", "", 10, 10)}},
      // Sizes and times of every magnitude, times that go back as well as forward.
      {"packed, sizes and times of every magnitude",
       {std::make_shared<TransportRecord>('F', "s3://b/d/a", "a", "", 0, 0),
        std::make_shared<TransportRecord>('F', "s3://b/d/b", "b", "", 127, 127),
        std::make_shared<TransportRecord>('F', "s3://b/d/c", "c", "", 128, 128),
        std::make_shared<TransportRecord>('F', "s3://b/d/d", "d", "", UINT64_MAX, 1),
        std::make_shared<TransportRecord>('F', "s3://b/d/e", "e", "", 1ull << 63, UINT64_MAX),
        std::make_shared<TransportRecord>('F', "s3://b/d/f", "f", "", 16383, 0),
        std::make_shared<TransportRecord>('F', "s3://b/d/g", "g", "", 16384, 1700000000123),
        std::make_shared<TransportRecord>('F', "s3://b/d/h", "h", "", 5, 1699999999999),
        std::make_shared<TransportRecordSymlink>("s3://b/d/i", "i", "", "target", 1ull << 63),
        std::make_shared<TransportRecord>('F', "s3://b/d/j", "j", "", 1, (1ull << 63) - 1)}},
      // A base name too long for a row's length is kept as given.
      {"kept as given, a base name too long to pack",
       {std::make_shared<TransportRecord>('F', "s3://b/d/a", "a", "", 1, 1),
        std::make_shared<TransportRecord>('F', "s3://b/d/" + kHugeBase, kHugeBase, "", 2, 2)}},
      // MD5 ETags and Azure's numbers keep their bytes; ETags that only look like one of them
      // keep their text.
      {"packed, ETags of every form",
       {std::make_shared<TransportRecord>('F', "s3://b/d/q", "q",
                                          "\"0123456789abcdef0123456789abcdef\"", 1, 1),
        std::make_shared<TransportRecord>('F', "s3://b/d/bare", "bare",
                                          "fedcba98765432100123456789abcdef", 2, 2),
        std::make_shared<TransportRecord>('F', "s3://b/d/upper", "upper",
                                          "\"0123456789ABCDEF0123456789abcdef\"", 3, 3),
        std::make_shared<TransportRecord>('F', "s3://b/d/parts", "parts",
                                          "\"0123456789abcdef0123456789abcdef-2\"", 4, 4),
        std::make_shared<TransportRecord>('F', "s3://b/d/short", "short",
                                          "\"0123456789abcdef0123456789abcde\"", 5, 5),
        std::make_shared<TransportRecord>('F', "s3://b/d/open", "open",
                                          "\"0123456789abcdef0123456789abcdef0", 6, 6),
        std::make_shared<TransportRecord>('F', "s3://b/d/azure", "azure", "0x8DC1A2B3C4D5E6F",
                                          7, 7),
        std::make_shared<TransportRecord>('F', "s3://b/d/azq", "azq", "\"0x8DC1A2B3C4D5E6F\"",
                                          7, 7),
        std::make_shared<TransportRecord>('F', "s3://b/d/az1", "az1", "0x1", 7, 7),
        std::make_shared<TransportRecord>('F', "s3://b/d/azmax", "azmax", "\"0xFFFFFFFFFFFFFFFF\"",
                                          7, 7),
        std::make_shared<TransportRecord>('F', "s3://b/d/azlong", "azlong",
                                          "0x1FFFFFFFFFFFFFFFF", 7, 7),
        std::make_shared<TransportRecord>('F', "s3://b/d/azlead", "azlead", "0x08DC1", 7, 7),
        std::make_shared<TransportRecord>('F', "s3://b/d/azzero", "azzero", "0x0", 7, 7),
        std::make_shared<TransportRecord>('F', "s3://b/d/azlow", "azlow", "0x8dc1", 7, 7),
        std::make_shared<TransportRecord>('F', "s3://b/d/azx", "azx", "0x", 7, 7),
        std::make_shared<TransportRecord>('F', "s3://b/d/azqx", "azqx", "\"0x\"", 7, 7),
        std::make_shared<TransportRecord>('F', "s3://b/d/azopen", "azopen", "\"0x8DC1", 7, 7),
        std::make_shared<TransportRecord>('F', "s3://b/d/azq1", "azq1", "\"", 7, 7),
        std::make_shared<TransportRecordSymlink>("s3://b/d/ql", "ql",
                                                 "\"00000000000000000000000000000000\"", "t4",
                                                 8),
        std::make_shared<TransportRecord>('F', "s3://b/d/zero", "zero",
                                          "ffffffffffffffffffffffffffffffff", 9, 9)}},
      {"kept as given",
       {std::make_shared<TransportRecord>('F', "s3://b/d/file", "file", "e1", 10, 1000),
        std::make_shared<CloudList::TransportRecordStat>('F', "s3://b/d/posix", "posix", "e4", 6000,
                                                         stat),
        std::make_shared<TransportRecordSymlink>("s3://b/d/plink", "plink", "e5", stat, "t", 7000),
        std::make_shared<CloudList::TransportRecordHardLink>(
            "s3://b/d/hard", "hard", "e6", stat, "s3://b/d/file", 8000, false, false, 42,
            std::vector<std::string>{"s3://b/d/file"})}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    ListingMemo memo(100, 4);
    memo.Keep("s3://b/d/", 1, 1000, c.entries);
    TransportList out;
    ASSERT_TRUE(memo.Find("s3://b/d/", 1, 0, &out));
    ASSERT_EQ(out.size(), c.entries.size());
    for (size_t i = 0; i < out.size(); ++i) {
      const TransportRecord& want = *c.entries[i];
      const TransportRecord& got = *out[i];
      SCOPED_TRACE(want.name());
      EXPECT_EQ(typeid(got), typeid(want));
      EXPECT_EQ(got.kind(), want.kind());
      EXPECT_EQ(got.name(), want.name());
      EXPECT_EQ(got.baseName(), want.baseName());
      EXPECT_EQ(got.etag(), want.etag());
      EXPECT_EQ(got.size(), want.size());
      EXPECT_EQ(got.time(), want.time());
      EXPECT_EQ(got.Hash(), want.Hash());
      EXPECT_EQ(got.InodeNumber(), want.InodeNumber());
      EXPECT_EQ(got.DefaultMode(), want.DefaultMode());
      EXPECT_EQ(got.StatInfo() != nullptr, want.StatInfo() != nullptr);
      if (want.StatInfo() != nullptr && got.StatInfo() != nullptr) {
        EXPECT_EQ(got.StatInfo()->mode, want.StatInfo()->mode);
        EXPECT_EQ(got.StatInfo()->mtime.sec, want.StatInfo()->mtime.sec);
      }
      const auto* want_link = dynamic_cast<const TransportRecordSymlink*>(&want);
      const auto* got_link = dynamic_cast<const TransportRecordSymlink*>(&got);
      ASSERT_EQ(got_link != nullptr, want_link != nullptr);
      if (want_link != nullptr) {
        EXPECT_EQ(got_link->target(), want_link->target());
      }
    }
  }
}

}  // namespace
}  // namespace tovi
