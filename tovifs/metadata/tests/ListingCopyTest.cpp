// The in-memory copies of complete listings, on a real record store with a scripted S3 lister
// (a test double): a directory listed again is answered from its copy, and every change to the
// records (through the cache's own entry points or written to the store directly) and every
// lifetime that ends makes the next listing read the store again, so no listing shows a removed
// name or misses a created one.
#include <cerrno>
#include <chrono>
#include <thread>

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
  memo.Keep("s3://b/1/", 7, 1000, list(2));
  ASSERT_NE(memo.Find("s3://b/1/", 7, 999), nullptr);
  EXPECT_EQ(memo.Find("s3://b/1/", 7, 999)->size(), 2u);
  EXPECT_EQ(memo.Find("s3://b/1/", 8, 999), nullptr) << "another snapshot";
  EXPECT_EQ(memo.Find("s3://b/1/", 7, 999), nullptr) << "dropped by the mismatch";
  memo.Keep("s3://b/1/", 7, 1000, list(2));
  EXPECT_EQ(memo.Find("s3://b/1/", 7, 1000), nullptr) << "past its end";
  // The least recently used copy goes first, by directories and by entries.
  memo.Keep("s3://b/1/", 9, 5000, list(2));
  memo.Keep("s3://b/2/", 9, 5000, list(2));
  ASSERT_NE(memo.Find("s3://b/1/", 9, 0), nullptr);
  memo.Keep("s3://b/3/", 9, 5000, list(1));
  EXPECT_EQ(memo.Directories(), 2u);
  EXPECT_EQ(memo.Find("s3://b/2/", 9, 0), nullptr);
  memo.Keep("s3://b/4/", 9, 5000, list(4));  // 1 and 3 hold 3 entries: 1 goes
  EXPECT_EQ(memo.Directories(), 2u);
  EXPECT_EQ(memo.Find("s3://b/1/", 9, 0), nullptr);
  EXPECT_NE(memo.Find("s3://b/3/", 9, 0), nullptr);
  EXPECT_NE(memo.Find("s3://b/4/", 9, 0), nullptr);
  memo.Keep("s3://b/5/", 9, 5000, list(6));
  EXPECT_EQ(memo.Find("s3://b/5/", 9, 0), nullptr) << "larger than the whole bound";
  // A copy of an older snapshot never replaces a newer one.
  memo.Keep("s3://b/4/", 3, 5000, list(1));
  EXPECT_EQ(memo.Find("s3://b/4/", 9, 0)->size(), 4u);
}

}  // namespace
}  // namespace tovi
