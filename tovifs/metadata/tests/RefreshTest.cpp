// The paged refresh of a directory tree on a real record store with a scripted S3 lister (a
// test double that pages): the page limit, failed pages, the tree's shape and directory
// marker objects.
#include <cerrno>

#include "tovifs/metadata/tests/MetadataTestSupport.h"

namespace tovi {
namespace {

using test::FileRec;

class RefreshTest : public test::CacheTest {
 protected:
  // A listing of s3://b/r/ in `pages` pages of two objects each.
  void Script(int pages, int fail_page = -1) {
    test::ScriptedS3Listing::Script script;
    for (int p = 0; p < pages; ++p) {
      script.pages.push_back({FileRec("s3://b/r/f" + std::to_string(1000 + 2 * p)),
                              FileRec("s3://b/r/f" + std::to_string(1001 + 2 * p))});
    }
    script.failPage = fail_page;
    script.error = EIO;
    listing_->Set("s3://b/r/", script);
  }
  bool Refresh(const std::string& dir) {
    bool completed = false;
    cache_->RefreshDirectory(client_, dir, std::make_shared<std::atomic<bool>>(true), &completed,
                             cache_->NewTransID(), false);
    return completed;
  }
  size_t CachedEntries(const std::string& dir) {
    RetrievedRecord rec = cache_->OpenAndRetrieveRecord(dir);
    if (!rec) {
      return 0;
    }
    auto [entries, valid] = cache_->ReadDirEntries(rec);
    return valid ? entries.size() : 0;
  }
};

TEST_F(RefreshTest, PageLimit) {
  struct Case {
    int pages;
    int fail_page;
    bool stored;
  };
  const Case kCases[] = {{99, -1, true}, {100, -1, false}, {50, 20, false}, {1, -1, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.pages) + " pages, failing " + std::to_string(c.fail_page));
    cache_->ClearCache(nullptr, true, false);
    Script(c.pages, c.fail_page);
    EXPECT_EQ(Refresh("s3://b/r/"), c.stored);
    EXPECT_EQ(cache_->HasFreshCompleteListing("s3://b/r/", client_), c.stored);
    EXPECT_EQ(CachedEntries("s3://b/r/"), c.stored ? static_cast<size_t>(2 * c.pages) : 0u);
    EXPECT_EQ(listing_->lastMode, 0x402);
  }
}

TEST_F(RefreshTest, TreeShapeAndDirectoryMarkers) {
  test::ScriptedS3Listing::Script script;
  const std::string marker = "/" + std::string(kHiddenMarkerText) + "/D/d";
  script.pages.push_back(
      {FileRec("s3://b/t/x"), FileRec("s3://b/t/sub/y"), FileRec("s3://b/t/only" + marker)});
  listing_->Set("s3://b/t/", script);
  ASSERT_TRUE(Refresh("s3://b/t/"));
  RetrievedRecord rec = cache_->OpenAndRetrieveRecord("s3://b/t/");
  ASSERT_TRUE(rec);
  auto [entries, valid] = cache_->ReadDirEntries(rec);
  ASSERT_TRUE(valid);
  std::vector<std::string> names;
  for (const TransportPtr& e : entries) {
    names.push_back(e->name());
  }
  // Subdirectories, the marker-only one included, come before the object.
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(names.back(), "s3://b/t/x");
  rec.Reset();
  EXPECT_EQ(CachedEntries("s3://b/t/sub/"), 1u);
  EXPECT_TRUE(cache_->HasFreshCompleteListing("s3://b/t/only/", client_));
}

// The checks before each segment: a failed one fails the refresh and the stored listing
// stays; a location that is neither a directory nor an object lists nothing.
TEST_F(RefreshTest, SegmentStatusChecks) {
  struct Case {
    const char* name;
    int status;
    int exists;
    bool completed;
    size_t entries;  // in the store afterwards
  };
  const Case kCases[] = {
      {"directory status failed", S3ClientListing::kStatusFailed, 1, false, 2},
      {"existence check failed", 0, S3ClientListing::kStatusFailed, false, 2},
      {"a directory", 0x10, 1, true, 6},
      {"nothing there: nothing listed, nothing changed", 0, 0, true, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    cache_->ClearCache(nullptr, true, false);
    Script(1);  // a first refresh stores two entries
    ASSERT_TRUE(Refresh("s3://b/r/"));
    test::ScriptedS3Listing::Script checked;
    for (int p = 0; p < 3; ++p) {
      checked.pages.push_back({FileRec("s3://b/r/g" + std::to_string(2 * p)),
                               FileRec("s3://b/r/g" + std::to_string(2 * p + 1))});
    }
    checked.directoryStatus = c.status;
    checked.exists = c.exists;
    listing_->Set("s3://b/r/", checked);
    EXPECT_EQ(Refresh("s3://b/r/"), c.completed);
    EXPECT_EQ(CachedEntries("s3://b/r/"), c.entries);
  }
}

// The directory's own status is checked with the first page of a refresh, not again with each
// later one: on a service that answers a delimited listing of a large directory whole, every
// page of the refresh cost a second listing of the directory itself.
TEST_F(RefreshTest, TheDirectoryIsCheckedOncePerRefresh) {
  test::ScriptedS3Listing::Script script;
  for (int p = 0; p < 5; ++p) {
    script.pages.push_back({FileRec("s3://b/r/h" + std::to_string(2 * p)),
                            FileRec("s3://b/r/h" + std::to_string(2 * p + 1))});
  }
  script.directoryStatus = 0x10;
  listing_->Set("s3://b/r/", script);
  const int before = listing_->DirectoryStatusChecks();
  ASSERT_TRUE(Refresh("s3://b/r/"));
  EXPECT_EQ(CachedEntries("s3://b/r/"), 10u);
  EXPECT_EQ(listing_->DirectoryStatusChecks() - before, 1);
}

TEST_F(RefreshTest, NamedDirectoryIsListedBelowItsName) {
  test::ScriptedS3Listing::Script script;
  script.pages.push_back({FileRec("s3://b/a/d/x")});
  script.directoryStatus = 0x10;
  listing_->Set("s3://b/a/d", script);
  CLOUDURI location;
  ParseRecordPath("s3://b/a/d", &location);
  TransportList out;
  int error = -1;
  EXPECT_EQ(cache_->FetchObject(client_, location, out, "", 0x402, &error), "");
  EXPECT_EQ(error, 0);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_TRUE(listing_->lastRequest.isDirectory);
  EXPECT_EQ(listing_->lastRequest.prefix, "a/d/");
  EXPECT_EQ(listing_->lastRequest.objectName, "");
}

TEST_F(RefreshTest, CancelledRefreshStoresNothing) {
  Script(5);
  auto keep_going = std::make_shared<std::atomic<bool>>(false);
  bool completed = true;
  cache_->RefreshDirectory(client_, "s3://b/r/", keep_going, &completed, cache_->NewTransID(),
                           false);
  EXPECT_FALSE(completed);
  EXPECT_FALSE(cache_->HasFreshCompleteListing("s3://b/r/", client_));
}

}  // namespace
}  // namespace tovi
