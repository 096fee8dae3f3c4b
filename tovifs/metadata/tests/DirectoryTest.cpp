// Directory reads, new directories and the open-file handle on a real record store, with a
// scripted S3 lister (a test double).
#include <cerrno>
#include <thread>

#include "tovifs/metadata/CachedMetadataRef.h"
#include "tovifs/metadata/ClientFileCCMA.h"
#include "tovifs/metadata/tests/MetadataTestSupport.h"

namespace tovi {
namespace {

using namespace SpDirFlag;
using test::DirRec;
using test::FileRec;

class DirectoryTest : public test::CacheTest {
 protected:
  void SetUp() override {
    // The base set-up goes first, so nothing it does to the client can undo the setting below.
    test::CacheTest::SetUp();
    client_->settings.backgroundListingDisabled = true;
  }
};

TEST_F(DirectoryTest, ListDirectoryAnswers) {
  // Three records are scripted, the first being the directory itself.
  listing_->Set("s3://b/l/",
                {{DirRec("s3://b/l/"), FileRec("s3://b/l/a", 3), DirRec("s3://b/l/s/")}});
  // An empty result with an error code, to be told apart from a listing that worked and found
  // nothing.
  listing_->Set("s3://b/bad/", {{}, EIO});
  DirListing list;
  // Two, not three: the directory's own record is left out of its entries.
  EXPECT_EQ(cache_->ListDirectory("s3://b/l/", &list, client_, false), 2);
  ASSERT_EQ(list.size(), 2u);
  const int calls = listing_->TotalCalls();
  // The path lacks its trailing slash and the output list is null. Both are accepted, and the
  // count comes from the listing already stored, so the total of calls stays the same.
  EXPECT_EQ(cache_->ListDirectory("s3://b/l", nullptr, client_, false), 2);  // counts only
  EXPECT_EQ(listing_->TotalCalls(), calls);

  struct Case {
    const char* path;
    uint32_t flags;
    int32_t status;
  };
  // The missing path has no script at all, so its ENOENT comes from a listing without records. The
  // EIO of the bad path must reach the caller unchanged.
  const Case kCases[] = {
      {"s3://b/unlisted/", 0x20, 11},  // never lists
      {"s3://b/missing/", 0, ENOENT},
      {"s3://b/bad/", 0, EIO},  // a failed listing is not "not found"
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    CachedListing r = cache_->GetCachedListing(c.path, client_, c.flags);
    EXPECT_EQ(r.record, nullptr);
    EXPECT_EQ(r.status, c.status);
  }
  EXPECT_EQ(listing_->Calls("s3://b/unlisted/"), 0);
  errno = 0;
  // The same missing directory seen through ListDirectory: the status turns into a return of -1
  // with the reason in errno.
  EXPECT_EQ(cache_->ListDirectory("s3://b/missing/", nullptr, client_, false), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(DirectoryTest, NfsEntryTypes) {
  DirListing list;
  CommonCacheMetadataHybrid::AppendNfsEntries(
      list,
      {DirRec("s3://b/d/"), FileRec("s3://b/f", 7),
       std::make_shared<CloudList::TransportRecordSymlink>("s3://b/s", "s", "", "target", 0)});
  ASSERT_EQ(list.size(), 3u);
  auto it = list.begin();
  // Entries come out in the order of the records passed in, which lets the test walk them with one
  // iterator.
  EXPECT_EQ((*it)->attrib->type, static_cast<uint32_t>(kNfsDirectory));
  EXPECT_EQ((*it)->name, "d");
  ++it;
  EXPECT_EQ((*it)->attrib->type, static_cast<uint32_t>(kNfsRegular));
  EXPECT_EQ((*it)->attrib->size, 7u);
  // One number serves as both file id and directory cookie.
  EXPECT_EQ((*it)->fileid, (*it)->cookie);
  ++it;
  EXPECT_EQ((*it)->attrib->type, static_cast<uint32_t>(kNfsSymlink));
  // A symlink's size is the length of its link text, and "target" has six characters.
  EXPECT_EQ((*it)->attrib->size, 6u);
}

TEST_F(DirectoryTest, NewDirectoryIsKnownEmptyAndComplete) {
  struct Case {
    int posix_mode;
    bool attribute_entry;
  };
  // The mode decides whether the new directory also gets an entry in the attribute cache: mode 1
  // does not make one, mode 2 does.
  const Case kCases[] = {{1, false}, {2, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.posix_mode);
    client_->settings.posixMode = c.posix_mode;
    const std::string dir = "s3://b/new" + std::to_string(c.posix_mode) + "/";
    ASSERT_TRUE(cache_->InsertNewDirectory(dir));
    // Flag 0x20 forbids listing, so the answer must come from what InsertNewDirectory stored. A
    // record with no entries means "known to be empty", whereas an unknown directory would give a
    // null record.
    CachedListing l = cache_->GetCachedListing(dir, client_, 0x20);
    ASSERT_NE(l.record, nullptr);
    EXPECT_TRUE(l.entries.empty());
    CLOUDURI inside;
    // The attribute folder is derived from a path inside the directory, so a made-up entry name is
    // appended. No such entry is created.
    ParseRecordPath(dir + "dummy_entry", &inside);
    EXPECT_EQ(cache_->AttributeCacheEntryOf(
                  CommonCacheMetadataHybrid::AttributeKey(AttributeFolderOf(inside)), nullptr),
              c.attribute_entry);
  }
  EXPECT_EQ(listing_->TotalCalls(), 0);
  // Without force and without POSIX attributes nothing is listed.
  client_->settings.posixMode = 1;
  TransportList objects, attributes;
  EXPECT_FALSE(
      cache_->GetDirectoryAttributes("s3://b/new1/", &objects, &attributes, client_, false));
  EXPECT_EQ(listing_->TotalCalls(), 0);
}

using CommonCacheMetadataAdaptor::ClientFileCCMA;

TEST_F(DirectoryTest, OpenFileHandle) {
  Put("s3://b/h", kCloudStat);
  auto handle = MakeClientFileCCMA(*cache_, "s3://b/h");
  // A zero time is passed in, and the handle returns the time it really used. The checks below
  // want a nonzero time in whole milliseconds, which is why the nanoseconds must divide by
  // 1,000,000.
  const PosixTime used = handle->UpdateFile(123, PosixTime{}, 0);
  EXPECT_NE(used.tv_sec, 0);
  EXPECT_EQ(used.tv_nsec % 1000000, 0);
  // Flag 0x2 reads the recorded size past any held one, so 123 proves that the record itself was
  // updated.
  StatInfoResult r = SmartGetStatInfoCache(*cache_, "s3://b/h", false, 1, 0x2);
  ASSERT_NE(r.record, nullptr);
  EXPECT_EQ(r.record->size(), 123u);
  ASSERT_NE(r.record->StatInfo(), nullptr);
  EXPECT_EQ(r.record->StatInfo()->mtime.sec, used.tv_sec);

  // No size is held yet; updating the file did not create a hold.
  EXPECT_EQ(handle->GetHeldValue(), -1);
  HeldSize counter = handle->MakeAttributeCounter(10);
  // The handle and the returned counter share one value: the hold starts at 10, and a store
  // through the counter is seen by the handle at once.
  counter->store(20);
  EXPECT_EQ(handle->GetHeldValue(), 20);
  handle->ReleaseHold();
  // The hold is gone after the release although the test still keeps its counter.
  EXPECT_EQ(handle->GetHeldValue(), -1);

  ClientFileCCMA unbound(nullptr, nullptr);
  const PosixTime given{0, 0};
  // Without a cache the handle changes nothing and hands back the given time, even a zero one,
  // where a bound handle would choose a time.
  EXPECT_EQ(unbound.UpdateFile(5, given, 0), given);
  EXPECT_EQ(unbound.GetMode(), 0u);
  EXPECT_TRUE(unbound.directoryKey().IsZero());

  Put("s3://b/m", kCloudStat | kCreateRequested);
  // The record also has kCloudStat, but the mode reports kCreateRequested alone.
  EXPECT_EQ(MakeClientFileCCMA(*cache_, "s3://b/m")->GetMode(), kCreateRequested);
}

// Counts constructions and destructions. The counters are atomic because the objects may be made
// and destroyed on several threads at once.
struct RacedCache {
  static inline std::atomic<int> made{0};
  static inline std::atomic<int> deleted{0};
  RacedCache() { ++made; }
  ~RacedCache() { ++deleted; }
};

TEST(CachedMetadataRefTest, OneInstalledCacheUnderRacingFirstUses) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so it never reallocates and each thread writes just its own
  // slot. The joins make those writes visible to the checks, so no lock is needed.
  std::vector<RacedCache*> seen(8, nullptr);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&seen, i] {
      // The index is captured by value because the loop goes on changing it while the threads run.
      seen[i] = CachedMetadataRef<RacedCache>::Get([] { return std::make_unique<RacedCache>(); });
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  for (RacedCache* p : seen) {
    EXPECT_EQ(p, CachedMetadataRef<RacedCache>::Peek());
  }
  // Several threads may build a cache, but the losers' objects must be destroyed: if three were
  // made, two must be deleted.
  EXPECT_EQ(RacedCache::made - RacedCache::deleted, 1);
}

TEST(TimespecTest, Orders) {
  struct Case {
    PosixTime a, b;
    bool less, equal, greater;
  };
  // Seconds decide first and nanoseconds break ties, so 4 s 999999999 ns is before 5 s. Seconds
  // are signed: -1 comes before 0.
  const Case kCases[] = {
      {{5, 10}, {5, 20}, true, false, false},       {{4, 999999999}, {5, 0}, true, false, false},
      {{5, 0}, {5, 0}, false, true, false},         {{-1, 0}, {0, 0}, true, false, false},
      {{6, 0}, {5, 999999999}, false, false, true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(TimespecLess(c.a, c.b), c.less);
    EXPECT_EQ(TimespecEqual(c.a, c.b), c.equal);
    EXPECT_EQ(TimespecGreater(c.a, c.b), c.greater);
  }
}

}  // namespace
}  // namespace tovi
