// Listings into the cache on a real record store with a scripted S3 lister (a test double):
// the lister arming table, the head rules and hidden names, empty and missing directories,
// failed and truncated listings never shown as empty, a stalled lister bounded, background
// refresh requests, and the Google record copy.
#include <cerrno>

#include "common/SharePersist/ProcessIdentity.h"
#include "tovifs/attributes/LinkRecords.h"
#include "tovifs/metadata/ClientFileCCMA.h"
#include "tovifs/metadata/tests/MetadataTestSupport.h"

namespace tovi {
namespace {

using namespace SpDirFlag;
using CommonCacheMetadataAdaptor::ClientFileCCMA;
using test::DirRec;
using test::FileRec;

const std::string kMarker = kHiddenMarkerText;

class ListingTest : public test::CacheTest {
 protected:
  void SetUp() override {
    test::CacheTest::SetUp();
    client_->settings.backgroundListingDisabled = true;  // counts stay exact
  }
  std::vector<std::string> Names(const TransportList& list) {
    std::vector<std::string> out;
    for (const TransportPtr& r : list) {
      out.push_back(r->name());
    }
    return out;
  }
};

TEST_F(ListingTest, ListerArming) {
  struct Case {
    const char* name;
    const char* path;
    uint32_t flags;
    bool ignore_empty;
    int posix_mode;
    std::map<int, std::pair<std::string, int32_t>> armed;  // index: location, mode
    bool force_posix = false;
  };
  const std::string parts = "s3://b/a/" + kMarker + "/S/";
  const Case kCases[] = {
      {"file form",
       "s3://b/a/f",
       0,
       false,
       1,
       {{0, {"s3://b/a/f", 0x1101}}, {1, {"s3://b/a/f/", 0x1011}}}},
      {"empty prefixes",
       "s3://b/a/f",
       0,
       true,
       1,
       {{0, {"s3://b/a/f", 0x1101}},
        {1, {"s3://b/a/f/", 0x1011}},
        {7, {"s3://b/a/f/" + kMarker + "/d/", 0x1012}}}},
      {"parallel",
       "s3://b/a/f",
       0x4,
       false,
       1,
       {{0, {"s3://b/a/f", 0x101}}, {1, {"s3://b/a/f/", 0x11}}}},
      {"posix directory",
       "s3://b/a/",
       0,
       false,
       2,
       {{0, {"s3://b/", 0x1011}},
        {1, {"s3://b/a/", 0x1011}},
        {2, {"s3://b/" + kMarker + "/", 0x12}},
        {3, {"s3://b/a/" + kMarker + "/", 0x1012}}}},
      {"forced attributes: parts only, the object's name plain and encoded, its side files",
       "s3://b/a/f",
       0,
       false,
       1,
       {{0, {"s3://b/a/f", 0x1101}},
        {1, {"s3://b/a/f/", 0x1011}},
        {4, {parts + "f", 0x1012}},
        {5, {parts + EncodedRecordName("f"), 0x1012}},
        {8, {parts + HardLinkSideFileFolder("f"), 0x1012}},
        {6, {"s3://b/a/f/" + kMarker + "/S/", 0x1012}}},
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    client_->settings.posixMode = c.posix_mode;
    client_->settings.forcePosix = c.force_posix;
    AttributeMap collected;
    ListerArray listers;
    cache_->SelectGetAndCacheListers(c.path, collected, listers, c.flags, c.ignore_empty);
    for (int i = 0; i < kListerCount; ++i) {
      SCOPED_TRACE(i);
      auto it = c.armed.find(i);
      if (it == c.armed.end()) {
        EXPECT_EQ(listers[i].mode, 0);
        continue;
      }
      EXPECT_EQ(LocationPath(listers[i].location), it->second.first);
      EXPECT_EQ(listers[i].mode, it->second.second);
    }
  }
}

TEST_F(ListingTest, CachedAttributeTablesReplaceAttributeListings) {
  client_->settings.posixMode = 2;
  CLOUDURI own;
  ParseRecordPath("s3://b/a/dummy_entry", &own);
  CLOUDURI parent;
  ParseRecordPath("s3://b/a/", &parent);
  AttributeRecordMap table_a;
  table_a[Hash128{1, 1}].uid = 7;
  AttributeRecordMap table_b;
  table_b[Hash128{2, 2}].uid = 8;
  cache_->UpdateAttributeCache(CommonCacheMetadataHybrid::AttributeKey(AttributeFolderOf(own)),
                               table_a);
  cache_->UpdateAttributeCache(CommonCacheMetadataHybrid::AttributeKey(AttributeFolderOf(parent)),
                               table_b);
  AttributeMap collected;
  ListerArray listers;
  cache_->SelectGetAndCacheListers("s3://b/a/", collected, listers, 0, false);
  std::vector<int> armed;
  for (int i = 0; i < kListerCount; ++i) {
    if (listers[i].mode != 0) {
      armed.push_back(i);
    }
  }
  EXPECT_EQ(armed, (std::vector<int>{1, 6}));
  EXPECT_EQ(collected.size(), 2u);

  // 61 seconds later the tables count as missing and, with nothing unpersisted, are dropped.
  const int64_t later = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() +
                        61'000'000'000;
  cache_->clock.nowNs = [later] {
    return later;
  };
  EXPECT_FALSE(
      cache_
          ->GetCachedAttributeTable(CommonCacheMetadataHybrid::AttributeKey(AttributeFolderOf(own)))
          .first);
  EXPECT_EQ(cache_->AttributeCacheSize(), 1u);
}

TEST_F(ListingTest, DirectoryListingHeadRulesAndHiddenNames) {
  listing_->Set("s3://b/d/", {{FileRec("s3://b/d"), DirRec("s3://b/d/"), FileRec("s3://b/d/a"),
                               FileRec("s3://b/d/" + kMarker + "x"), DirRec("s3://b/d/sub/"),
                               FileRec("s3://b/d/z")}});
  TransportList entries;
  TransportPtr own = cache_->GetAndCacheListing("s3://b/d/", &entries, client_, 1);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->kind(), 'D');
  EXPECT_EQ(own->name(), "s3://b/d/");
  EXPECT_EQ(own->size(), 0u);
  EXPECT_EQ(Names(entries),
            (std::vector<std::string>{"s3://b/d/a", "s3://b/d/sub/", "s3://b/d/z"}));
  // The listing is in the store now: read back without a listing.
  const int calls = listing_->TotalCalls();
  TransportList cached;
  ASSERT_EQ(ReadDirectory("s3://b/d/", &cached), 0);
  EXPECT_EQ(cached.size(), 3u);
  EXPECT_EQ(listing_->TotalCalls(), calls);
  EXPECT_TRUE(cache_->HasFreshCompleteListing("s3://b/d/", client_));
}

// Test double of a client that ignores empty prefixes: it answers which directories are dead
// and records the marker changes it is asked for.
class DeadDirClient : public test::TestClient {
 public:
  bool IsDeadDir(const CLOUDURI& directory) const override {
    asked.push_back(LocationPath(directory));
    return dead.count(LocationPath(directory)) != 0;
  }
  void UpdateDeadDirMarkers(const std::vector<CLOUDURI>& obsolete,
                            const std::vector<CLOUDURI>& updates) const override {
    removed += obsolete.size();
    for (const CLOUDURI& u : updates) {
      written.push_back(u.name.substr(0, 1));  // "+" live, "-" dead
    }
  }
  std::set<std::string> dead;
  mutable std::vector<std::string> asked;
  mutable std::vector<std::string> written;
  mutable size_t removed = 0;
};

TEST_F(ListingTest, DeadPrefixesLeaveTheListing) {
  auto client = std::make_shared<DeadDirClient>();
  client->settings = client_->settings;
  client->ignoreEmpty = true;
  client->dead = {"s3://b/d/dead/"};
  const std::string markers = "s3://b/d/" + kMarker + "/d/";
  listing_->Set("s3://b/d/", {{DirRec("s3://b/d/"), DirRec("s3://b/d/dead/"),
                               DirRec("s3://b/d/live/"), FileRec("s3://b/d/x")}});
  TransportList entries;
  ASSERT_NE(cache_->GetAndCacheListing("s3://b/d/", &entries, client, 1), nullptr);
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"s3://b/d/live/", "s3://b/d/x"}));
  EXPECT_EQ(listing_->Calls(markers), 1);
  EXPECT_EQ(client->asked, (std::vector<std::string>{"s3://b/d/dead/", "s3://b/d/live/"}));
  EXPECT_EQ(client->written, (std::vector<std::string>{"+", "-"}));
  // The stored listing is the filtered one.
  TransportList cached;
  ASSERT_EQ(ReadDirectory("s3://b/d/", &cached), 0);
  EXPECT_EQ(Names(cached), Names(entries));

  // A marker listing that failed judges nothing: the prefix stays, no marker is written.
  client->asked.clear();
  client->written.clear();
  listing_->Set(markers, {{}, EIO, false});
  entries.clear();
  ASSERT_NE(cache_->GetAndCacheListing("s3://b/d/", &entries, client, 1), nullptr);
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_TRUE(client->asked.empty());
  EXPECT_TRUE(client->written.empty());
}

// Test double of the attribute layer's decoding: every attribute folder holds one record for
// s3://b/a/x, a symbolic link s3://b/a/link and the original s3://b/a/ghost of an unlisted file.
class ScriptedParser : public AttributeRecordParser {
 public:
  AttributeRecordMap ParseRecords(const TransportList&, const TransportList&, TransportList* parts,
                                  const std::string&) override {
    ++calls;
    parts->push_back(
        std::make_shared<CloudList::TransportRecordSymlink>("s3://b/a/link", "link", "", "x", 0));
    parts->push_back(
        std::make_shared<CloudList::TransportRecord>('f', "s3://b/a/ghost", "ghost", "", 0, 0));
    AttributeRecordMap map;
    map[Hash128{3, 3}].uid = 4242;
    return map;
  }
  bool AssembleListingRecords(const TransportList&, TransportList*, const std::string&) override {
    return false;
  }
  int calls = 0;
};

TEST_F(ListingTest, AttributeTablesOfAListingReachTheCacheAndTheEntries) {
  client_->settings.posixMode = 2;
  auto parser = std::make_shared<ScriptedParser>();
  cache_->SetAttributeParser(parser);
  listing_->Set("s3://b/a/", {{DirRec("s3://b/a/"), FileRec("s3://b/a/m"), FileRec("s3://b/a/x")}});
  const std::string attr_folder = "s3://b/a/" + kMarker + "/";
  listing_->Set(attr_folder, {{FileRec(attr_folder + "record")}});
  TransportList entries;
  ASSERT_NE(cache_->GetAndCacheListing("s3://b/a/", &entries, client_, 1), nullptr);
  EXPECT_EQ(Names(entries),
            (std::vector<std::string>{"s3://b/a/link", "s3://b/a/m", "s3://b/a/x"}));
  EXPECT_GE(parser->calls, 1);
  AttributeCacheEntry entry;
  ASSERT_TRUE(cache_->AttributeCacheEntryOf("b/a/" + kMarker + "/", &entry));
  EXPECT_EQ(entry.attributes.at(Hash128{3, 3}).uid, 4242u);
  // A second listing within the minute takes the cached table instead of listing it again.
  const int folder_calls = listing_->Calls(attr_folder);
  ASSERT_NE(cache_->GetAndCacheListing("s3://b/a/", &entries, client_, 1), nullptr);
  EXPECT_EQ(listing_->Calls(attr_folder), folder_calls);
}

// Test double of the attribute layer's decoding: every attribute folder holds the bucket's
// records of the directories `paths`, mode 0700 and time kStoredTime.
class StoredDirectoryRecordParser : public AttributeRecordParser {
 public:
  static constexpr int64_t kStoredTime = 1000000000;
  AttributeRecordMap ParseRecords(const TransportList&, const TransportList&, TransportList*,
                                  const std::string&) override {
    AttributeRecordMap map;
    for (const std::string& path : paths) {
      CLOUDURI location;
      ParseRecordPath(path, &location);
      AttributeRecord r;
      r.path = path;
      r.digest = CommonCacheMetadataHybrid::AttributeDigest(location, true);
      r.mode = 0700;
      r.mtime = r.ctime = r.atime = SpTimeField{kStoredTime, 0, 0};
      r.mask = 0x7F;
      r.pushState = 129;
      r.written = true;
      map.emplace(r.digest, r);
    }
    return map;
  }
  bool AssembleListingRecords(const TransportList&, TransportList*, const std::string&) override {
    return false;
  }
  std::vector<std::string> paths;
};

// A mode and a time set here on a directory and not stored yet stay the directory's when a
// listing of its parent, or a refresh of the parent's tree, reads the parent's attribute
// objects from the bucket again (this process's copy of the table has outlived its life, the
// records have expired), although the bucket still holds the older record. Before, the listing
// put the bucket's older mode and time into the directory's entry, until its next listing.
TEST_F(ListingTest, AChangeNotStoredYetStaysThroughARelistedAttributeTable) {
  client_->settings.posixMode = 2;
  auto parser = std::make_shared<StoredDirectoryRecordParser>();
  cache_->SetAttributeParser(parser);
  const std::string top_folder = "s3://b/" + kMarker + "/";
  listing_->Set(top_folder, {{FileRec(top_folder + "record")}});
  struct Case {
    const char* name;
    bool refresh;  // a refresh of the parent's tree, else a listing of the parent
  };
  const Case kCases[] = {{"listing", false}, {"refresh", true}};
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The parent (its attributes kept in the bucket's top folder) and a directory in it.
    const std::string parent = std::string("s3://b/") + c.name + "/";
    const std::string dir = parent + "d/";
    parser->paths = {parent, dir};
    const std::string attr_folder = parent + kMarker + "/";
    listing_->Set(attr_folder, {{FileRec(attr_folder + "record")}});
    if (c.refresh) {
      test::ScriptedS3Listing::Script tree;  // the whole tree, the attribute objects in it
      tree.pages.push_back({FileRec(attr_folder + "record"), FileRec(dir + "f")});
      listing_->Set(parent, tree);
    } else {
      listing_->Set(parent, {{DirRec(parent), DirRec(dir)}});
    }
    auto list = [&] {
      if (!c.refresh) {
        return cache_->GetAndCacheListing(parent, nullptr, client_, 1) != nullptr;
      }
      bool completed = false;
      cache_->RefreshDirectory(client_, parent, std::make_shared<std::atomic<bool>>(true),
                               &completed, cache_->NewTransID(), false);
      return completed;
    };
    auto mode_and_time = [&](const std::string& path) {
      StatInfoResult r = Cached(path);
      const CloudList::TransportStat* st = r.record != nullptr ? r.record->StatInfo() : nullptr;
      return st == nullptr ? std::pair<uint32_t, int64_t>{0, 0}
                           : std::pair<uint32_t, int64_t>{st->mode & 07777u, st->mtime.sec};
    };
    ASSERT_TRUE(list());
    for (const std::string& path : {parent, dir}) {
      ASSERT_EQ(mode_and_time(path),
                (std::pair<uint32_t, int64_t>{0700, StoredDirectoryRecordParser::kStoredTime}))
          << path;
    }

    // chmod 0751 and a time, as the cloud file systems record them: in the entry and in the
    // attribute cache, for the attribute thread to store.
    constexpr int64_t kSetTime = 1400000000;
    for (const std::string& path : {parent, dir}) {
      ClientFileCCMA entry(cache_.get(), path.c_str());
      entry.UpdateMode(S_IFDIR | 0751);
      entry.UpdateModificationTime(PosixTime{kSetTime, 0});
      cache_->SetAttributes(path, client_, "", "", "");
      ASSERT_EQ(mode_and_time(path), (std::pair<uint32_t, int64_t>{0751, kSetTime})) << path;
    }

    now += 61'000'000'000;
    cache_->clock.nowNs = [now] {
      return now;
    };
    for (const std::string& path : {parent, dir}) {
      ASSERT_TRUE(cache_->MakeExpired(cache_->NewTransID(), path, 0)) << path;
    }
    const int calls = listing_->Calls(c.refresh ? parent : attr_folder);
    ASSERT_TRUE(list());
    ASSERT_GT(listing_->Calls(c.refresh ? parent : attr_folder), calls);
    for (const std::string& path : {parent, dir}) {
      EXPECT_EQ(mode_and_time(path), (std::pair<uint32_t, int64_t>{0751, kSetTime})) << path;
    }
  }
}

TEST_F(ListingTest, HardLinkOriginalTakesTheListedSizeAndTime) {
  client_->settings.posixMode = 2;
  cache_->SetAttributeParser(std::make_shared<ScriptedParser>());
  listing_->Set("s3://b/a/", {{DirRec("s3://b/a/"), FileRec("s3://b/a/ghost", 77)}});
  TransportPtr r = cache_->GetAndCacheListing("s3://b/a/ghost", nullptr, client_, 6);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->kind(), 'f');
  EXPECT_EQ(r->size(), 77u);
  EXPECT_EQ(r->time(), 5000u);
}

// Test double of the link-record assembly: each part object becomes one symbolic link.
class PartPerObjectParser : public ScriptedParser {
 public:
  bool AssembleListingRecords(const TransportList& objects, TransportList* parts,
                              const std::string&) override {
    for (const TransportPtr& o : objects) {
      parts->push_back(
          std::make_shared<CloudList::TransportRecordSymlink>(o->name(), "", "", "t", 0));
    }
    return !objects.empty();
  }
};

// Test double of the link-record assembly: all part objects make one symbolic link of
// s3://b/a/f whose target joins their base names.
class JoiningPartsParser : public ScriptedParser {
 public:
  bool AssembleListingRecords(const TransportList& objects, TransportList* parts,
                              const std::string&) override {
    std::string target;
    for (const TransportPtr& o : objects) {
      target += o->baseName();
    }
    parts->push_back(
        std::make_shared<CloudList::TransportRecordSymlink>("s3://b/a/f", "f", "", target, 0));
    return !objects.empty();
  }
};

TEST_F(ListingTest, LinkPartsUnderThePlainAndTheEncodedNameJoin) {
  client_->settings.forcePosix = true;
  cache_->SetAttributeParser(std::make_shared<JoiningPartsParser>());
  const std::string parts = "s3://b/a/" + kMarker + "/S/";
  listing_->Set(parts + "f", {{FileRec(parts + "f/one")}});
  listing_->Set(parts + EncodedRecordName("f"),
                {{FileRec(parts + EncodedRecordName("f") + "/two")}});
  TransportPtr r = cache_->GetAndCacheListing("s3://b/a/f", nullptr, client_, 6);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->kind(), 'S');
  EXPECT_EQ(static_cast<CloudList::TransportRecordSymlink&>(*r).target(), "onetwo");
  // A path about to be deleted finds the parts stored under the encoded name as well.
  TransportList candidates = cache_->CollectDeletionCandidates(client_, "s3://b/a/f", false);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(static_cast<CloudList::TransportRecordSymlink&>(*candidates[1]).target(), "two");
}

// Test double of the link-record assembly: any part object makes s3://b/a/f the first name of
// a hard-linked file.
class FirstNamePartParser : public ScriptedParser {
 public:
  bool AssembleListingRecords(const TransportList& objects, TransportList* parts,
                              const std::string&) override {
    if (!objects.empty())
      parts->push_back(std::make_shared<CloudList::TransportRecord>('f', "s3://b/a/f", "f", "", 0, 0));
    return !objects.empty();
  }
};

TEST_F(ListingTest, FirstNameLinkRecordWithoutItsObjectIsNoFile) {
  client_->settings.forcePosix = true;
  cache_->SetAttributeParser(std::make_shared<FirstNamePartParser>());
  const std::string parts = "s3://b/a/" + kMarker + "/S/";
  listing_->Set(parts + "f", {{FileRec(parts + "f/one")}});
  listing_->Set("s3://b/a/f", {{FileRec("s3://b/a/f", 77)}});
  TransportPtr r = cache_->GetAndCacheListing("s3://b/a/f", nullptr, client_, 6);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->kind(), 'f');
  EXPECT_EQ(r->size(), 77u);
  // The object went behind the cache's back: its link record alone is no file.
  listing_->Set("s3://b/a/f", {{}});
  errno = 0;
  EXPECT_EQ(cache_->GetAndCacheListing("s3://b/a/f", nullptr, client_, 6), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(ListingTest, DeletionCandidatesAreThePartsOfThePath) {
  cache_->SetAttributeParser(std::make_shared<PartPerObjectParser>());
  const std::string part_folder = "s3://b/a/" + kMarker + "/S/";
  listing_->Set(part_folder + "x", {{FileRec(part_folder + "x/p1")}});
  listing_->Set(part_folder, {{FileRec(part_folder + "x/p1"), FileRec(part_folder + "y/p2")}});
  EXPECT_EQ(cache_->CollectDeletionCandidates(client_, "s3://b/a/x", false).size(), 1u);
  EXPECT_EQ(cache_->CollectDeletionCandidates(client_, "s3://b/a/", true).size(), 2u);
  EXPECT_TRUE(cache_->CollectDeletionCandidates(client_, "s3://b/a/none", false).empty());
}

TEST(MergeEntryPartsTest, PartsFoldIntoSortedEntries) {
  TransportList entries = {DirRec("s3://b/d/sub/"), FileRec("s3://b/d/b", 5),
                           FileRec("s3://b/d/d")};
  auto original = std::make_shared<CloudList::TransportRecord>('f', "s3://b/d/b", "b", "", 0, 0);
  TransportList parts = {
      std::make_shared<CloudList::TransportRecordSymlink>("s3://b/d/a", "a", "", "t", 0), original,
      std::make_shared<CloudList::TransportRecord>('f', "s3://b/d/c", "c", "", 0, 0),
      std::make_shared<CloudList::TransportRecordSymlink>("s3://b/d/d", "d", "", "t", 0),
      std::make_shared<CloudList::TransportRecord>('f', "s3://b/d/z", "z", "", 0, 0)};
  MergeEntryParts(entries, parts);
  std::vector<std::string> names;
  for (const TransportPtr& e : entries) {
    names.push_back(std::string(1, e->kind()) + e->name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Ds3://b/d/sub/", "Ss3://b/d/a", "fs3://b/d/b",
                                             "Fs3://b/d/d"}));
  EXPECT_EQ(original->size(), 5u);
  EXPECT_EQ(original->time(), 5000u);  // the listed object's time, not the part's 0
}

TEST_F(ListingTest, EmptyDirectoryIsStoredAsEmptyListing) {
  listing_->Set("s3://b/e/", {{DirRec("s3://b/e/")}});
  TransportList entries{FileRec("s3://b/stale")};
  ASSERT_EQ(ReadDirectory("s3://b/e/", &entries), 0);
  EXPECT_TRUE(entries.empty());
  const int calls = listing_->TotalCalls();
  ASSERT_EQ(ReadDirectory("s3://b/e/", &entries), 0);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(listing_->TotalCalls(), calls);
}

TEST_F(ListingTest, PathNotFoundLeavesNegativeEntriesForBothForms) {
  StatInfoResult r = cache_->SmartGetStatInfo("s3://b/nothing", false, client_, 0);
  EXPECT_EQ(r.record, nullptr);
  EXPECT_EQ(r.status, ENOENT);
  for (const char* p : {"s3://b/nothing", "s3://b/nothing/"}) {
    SCOPED_TRACE(p);
    StatInfoResult again = SmartGetStatInfoCache(*cache_, p, false, 1, 0x200);
    EXPECT_EQ(again.record, nullptr);
    EXPECT_EQ(again.status, ENOENT);
  }
  const int calls = listing_->TotalCalls();
  EXPECT_EQ(cache_->SmartGetStatInfo("s3://b/nothing", false, client_, 0).status, ENOENT);
  EXPECT_EQ(listing_->TotalCalls(), calls);
}

TEST_F(ListingTest, FailedOrTruncatedListingIsNeverEmptyOrMissing) {
  struct Case {
    const char* name;
    test::ScriptedS3Listing::Script script;
  };
  const Case kCases[] = {
      {"failed", {{}, EIO, false}},
      {"truncated", {{DirRec("s3://b/t/"), FileRec("s3://b/t/a")}, EIO, false}},
      {"refused", {{}, EACCES, false}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    listing_->Set("s3://b/t/", c.script);
    TransportList entries;
    errno = 0;
    EXPECT_EQ(ReadDirectory("s3://b/t/", &entries), -1);
    EXPECT_EQ(errno, c.script.error);
    EXPECT_TRUE(entries.empty());
    EXPECT_FALSE(cache_->HasFreshCompleteListing("s3://b/t/", client_));
    // Nothing below it is recorded missing, and the directory is not known absent.
    EXPECT_EQ(Cached("s3://b/t/zzz").status, 11);
    EXPECT_NE(Cached("s3://b/t/").status, ENOENT);
    StatInfoResult stat = cache_->SmartGetStatInfo("s3://b/t/", false, client_, 0);
    if (stat.record == nullptr) {
      EXPECT_EQ(stat.status, c.script.error);
    }
  }
  // Once the back end answers, the directory lists normally.
  listing_->Set("s3://b/t/", {{DirRec("s3://b/t/"), FileRec("s3://b/t/a")}});
  TransportList entries;
  ASSERT_EQ(ReadDirectory("s3://b/t/", &entries), 0);
  EXPECT_EQ(entries.size(), 1u);
}

TEST_F(ListingTest, FailedObjectListingOfAFileIsNotMissing) {
  listing_->Set("s3://b/x/f", {{}, ETIMEDOUT, false});
  listing_->Set("s3://b/x/f/", {{}, ETIMEDOUT, false});
  StatInfoResult r = cache_->SmartGetStatInfo("s3://b/x/f", false, client_, 0);
  EXPECT_EQ(r.record, nullptr);
  EXPECT_EQ(r.status, ETIMEDOUT);
  EXPECT_EQ(Cached("s3://b/x/f").status, 11);
}

TEST_F(ListingTest, StalledListerDoesNotHoldAStatPastItsBound) {
  cache_->SetListerWaitBound(std::chrono::milliseconds(100));
  listing_->Set("s3://b/slow/f", {{FileRec("s3://b/slow/f")}, 0, true});
  StatInfoResult r = cache_->SmartGetStatInfo("s3://b/slow/f", false, client_, 0);
  // The stat came back while the lister still stalls: a time-out, and nothing cached.
  EXPECT_EQ(listing_->Stalled(), 1);
  EXPECT_EQ(r.record, nullptr);
  EXPECT_EQ(r.status, ETIMEDOUT);
  listing_->Release();
  EXPECT_EQ(Cached("s3://b/slow/f").status, 11);
}

// A look-up of a name kept for offline use (a pinned folder's) whose record has expired waits
// only the policy's short time for its listing, then its kept record answers; while that
// listing still waits for the service, further look-ups answer from their records without
// asking again. Once the service has answered, look-ups ask it again.
TEST_F(ListingTest, KeptRecordAnswersALookUpWhoseListingGetsNoAnswer) {
  cache_->SetListerWaitBound(std::chrono::hours(1));  // what any other look-up would wait
  cache_->SetExpiredAnswerPolicy(
      [](const std::string& p) { return p.rfind("s3://b/pin/", 0) == 0; },
      std::chrono::milliseconds(100));
  Put("s3://b/pin/f", kCloudStat, -1000);  // a listed record, expired
  // The listing stalls, then fails as a request that got no answer.
  listing_->Set("s3://b/pin/f", {{}, ETIMEDOUT, true});
  StatInfoResult first = cache_->SmartGetStatInfo("s3://b/pin/f", false, client_, 0);
  EXPECT_EQ(listing_->Stalled(), 1) << "the look-up waited for the stalled listing";
  ASSERT_NE(first.record, nullptr) << first.status;
  EXPECT_EQ(first.record->kind(), 'F');
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    StatInfoResult again = cache_->SmartGetStatInfo("s3://b/pin/f", false, client_, 0);
    EXPECT_NE(again.record, nullptr) << again.status;
  }
  EXPECT_EQ(listing_->Calls("s3://b/pin/f"), 1) << "the stalled service was asked again";

  // The service answers: the stalled listing ends, and a later look-up asks again.
  listing_->Set("s3://b/pin/f", {{FileRec("s3://b/pin/f")}});
  listing_->Release();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (listing_->Calls("s3://b/pin/f") < 2 && std::chrono::steady_clock::now() < end) {
    StatInfoResult r = cache_->SmartGetStatInfo("s3://b/pin/f", false, client_, 0);
    EXPECT_NE(r.record, nullptr) << r.status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(listing_->Calls("s3://b/pin/f"), 2) << "the service was not asked again";
}

TEST_F(ListingTest, BackgroundRefreshNeverBlocksTheStat) {
  client_->settings.backgroundListingDisabled = false;
  listing_->Set("s3://b/bg/", {{DirRec("s3://b/bg/"), FileRec("s3://b/bg/f")}, 0, true});
  // A stale record of this process: the lookup extends its expiry (extended 1) and asks for a
  // refresh of its directory.
  Put("s3://b/bg/f", kInjected | kCloudStat, -1000,
      [](SpDirRecord* r) { r->ownerId = static_cast<int64_t>(CurrentProcessIdentity()); });
  StatInfoResult r = cache_->SmartGetStatInfo("s3://b/bg/f", false, client_, 0);
  ASSERT_NE(r.record, nullptr);
  EXPECT_EQ(r.extended & 0xF, 1);
  ASSERT_TRUE(listing_->WaitStalled(1));  // the refresh runs, and stalls, on the pool
  CommonCacheMetadataHybrid::DirectoryUsageTracker::Stat stat;
  ASSERT_TRUE(cache_->Tracker().Lookup("s3://b/bg/", &stat));
  EXPECT_TRUE(stat.pending->load());
  // A second stat is answered while the refresh still stalls, and queues nothing more.
  StatInfoResult again = cache_->SmartGetStatInfo("s3://b/bg/f", false, client_, 0x2000);
  EXPECT_NE(again.record, nullptr);
  listing_->Release();
  EXPECT_TRUE(cache_->Tracker().WaitIdle(std::chrono::seconds(20)));
  EXPECT_EQ(listing_->Calls("s3://b/bg/"), 1);
}

// A look-up whose record had aged asks for a refresh of its directory; a directory's own
// aged record refreshes it only when a program entered it lately (`ls -l` of a directory of
// many subdirectories looks each of them up, and does not walk into them).
TEST_F(ListingTest, BackgroundRequestsPerExtendedValue) {
  client_->settings.backgroundListingDisabled = false;
  listing_->Set("s3://b/q/", {{DirRec("s3://b/q/"), FileRec("s3://b/q/f")}});
  ASSERT_GE(cache_->ListDirectory("s3://b/q/", nullptr, client_, false), 0) << errno;
  struct Case {
    const char* name;
    const char* path;
    bool stale;  // expired record: the lookup extends its expiry
    uint32_t flags;
    const char* directory;  // the directory whose refresh is (or is not) requested
    bool requested;
  };
  const Case kCases[] = {
      {"file, extended 1: its directory", "s3://b/p/x", true, 0, "s3://b/p/", true},
      {"entered directory, extended 1: itself", "s3://b/q/", true, 0, "s3://b/q/", true},
      {"directory not entered, extended 1: not refreshed", "s3://b/n/", true, 0, "s3://b/n/",
       false},
      {"flag 0x2000", "s3://b/r/x", true, 0x2000, "s3://b/r/", false},
      {"fresh record, extended 0", "s3://b/s/x", false, 0, "s3://b/s/", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Put(c.path, kInjected | kCloudStat, c.stale ? -1000 : 600000,
        [](SpDirRecord* r) { r->ownerId = static_cast<int64_t>(CurrentProcessIdentity()); });
    StatInfoResult r = cache_->SmartGetStatInfo(c.path, false, client_, c.flags);
    ASSERT_NE(r.record, nullptr);
    EXPECT_EQ(r.extended & 0xF, c.stale ? 1 : 0);
    EXPECT_EQ(cache_->Tracker().Lookup(c.directory, nullptr), c.requested);
  }
  EXPECT_TRUE(cache_->Tracker().WaitIdle(std::chrono::seconds(20)));
}

// A directory a program read with more entries than the read-ahead's large listing is not
// refreshed in the background: its tree is past a refresh's pages (a refresh of 200,000
// subdirectories took its 100 pages at every other `ls` and stored nothing). A smaller one is.
TEST_F(ListingTest, ALargeDirectoryIsNotRefreshedInTheBackground) {
  client_->settings.backgroundListingDisabled = false;
  struct Case {
    const char* directory;
    size_t entries;
    bool requested;
  };
  const Case kCases[] = {
      {"s3://b/large/", ListingReadAhead::kLargeListing + 1, false},
      {"s3://b/small/", 3, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.directory);
    TransportList records{DirRec(c.directory)};
    for (size_t i = 0; i < c.entries; ++i) {
      records.push_back(FileRec(std::string(c.directory) + "f" + std::to_string(i)));
    }
    listing_->Set(c.directory, {records});
    ASSERT_GE(cache_->ListDirectory(c.directory, nullptr, client_, false), 0) << errno;
    ASSERT_TRUE(cache_->Tracker().WaitIdle(std::chrono::seconds(20)));
    const int listed = listing_->Calls(c.directory);
    const std::string file = std::string(c.directory) + "f0";
    Put(file, kInjected | kCloudStat, -1000,
        [](SpDirRecord* r) { r->ownerId = static_cast<int64_t>(CurrentProcessIdentity()); });
    StatInfoResult r = cache_->SmartGetStatInfo(file, false, client_, 0);
    ASSERT_NE(r.record, nullptr);
    EXPECT_EQ(r.extended & 0xF, 1);
    ASSERT_TRUE(cache_->Tracker().WaitIdle(std::chrono::seconds(20)));
    EXPECT_EQ(listing_->Calls(c.directory) > listed, c.requested) << "a background refresh";
  }
}

TEST_F(ListingTest, BackgroundRequestRefusals) {
  client_->settings.backgroundListingDisabled = false;
  cache_->Tracker().Stop();
  // The bucket root is never refreshed; a directory with a create request pending is not.
  EXPECT_FALSE(cache_->MaybeFireABackgroundRecursiveListingRequest("s3://b/", client_, 7, false));
  Put("s3://b/c/", kCloudStat | kCreateRequested);
  EXPECT_FALSE(cache_->MaybeFireABackgroundRecursiveListingRequest("s3://b/c/", client_, 7, false));
  EXPECT_FALSE(
      cache_->MaybeFireABackgroundRecursiveListingRequest("s3://b/c/x", nullptr, 7, false));
  client_->settings.backgroundListingDisabled = true;
  EXPECT_FALSE(cache_->MaybeFireABackgroundRecursiveListingRequest("s3://b/z/", client_, 7, false));
}

// An object "f" whose directory form "f/" cannot be listed: every lookup of "f" answers the
// object (or the listing's error), never "not found".
TEST_F(ListingTest, FailedDirectoryFormOfAnExistingObjectIsNeverMissing) {
  struct Case {
    const char* name;
    int posix_mode;
    test::ScriptedS3Listing::Script dir_script;
    bool parent_fails;
  };
  const Case kCases[] = {
      {"failed", 1, {{}, EIO, false}, false},
      {"truncated", 1, {{FileRec("s3://b/o/f/a")}, EIO, false}, false},
      {"failed, attributes on", 2, {{}, EIO, false}, false},
      {"truncated, attributes on", 2, {{FileRec("s3://b/o/f/a")}, EIO, false}, false},
      {"parent fails too, attributes on", 2, {{}, EIO, false}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    client_->settings.posixMode = c.posix_mode;
    const std::string dir = std::string("s3://b/") + c.name + "/";
    const std::string f = dir + "f";
    listing_->Set(f, {{FileRec(f)}});
    listing_->Set(dir, {{DirRec(dir), FileRec(f)}, c.parent_fails ? EIO : 0, false});
    test::ScriptedS3Listing::Script script = c.dir_script;
    for (TransportPtr& r : script.records) {
      r = FileRec(f + "/a");
    }
    listing_->Set(f + "/", script);
    for (const bool try_directory : {false, true}) {
      SCOPED_TRACE(try_directory);
      StatInfoResult r = cache_->SmartGetStatInfo(f, try_directory, client_, 0);
      EXPECT_NE(r.status, ENOENT);
      if (r.record == nullptr) {
        EXPECT_EQ(r.status, EIO);
      } else {
        EXPECT_EQ(r.record->name(), f);
      }
    }
    // The directory form: the failure of its own listing, or, once a look-up of "f" has
    // listed the parent (which shows no "f/" below it), absent as after a directory read.
    StatInfoResult d = cache_->SmartGetStatInfo(f + "/", false, client_, 0);
    EXPECT_EQ(d.record, nullptr);
    EXPECT_EQ(d.status, c.parent_fails ? EIO : ENOENT);
    EXPECT_NE(cache_->GetStatInfo(f, client_, 0).status, ENOENT);
  }
}

TEST(GoogleRecordTest, CopyKeepsBaseNameAndEtagInTheirOwnFields) {
  test::TempDir dir;
  test::ScopedEnv geometry("TOVI_DB_GEOMETRY", test::kSmallGeometry);
  SharePersist store(dir.path(), nullptr);
  CloudCacheSlots slots;
  slots.store = &store;
  GSCachedMetadata cache(nullptr, slots);
  auto gs = std::make_shared<GSMetaRecord>('F', "gs://b/d/obj", "obj", "etag-1", 99, 5000,
                                           std::map<std::string, std::string>{{"k", "v"}}, true);
  struct Case {
    const char* name;
    TransportPtr in;
    bool keeps_metadata;
  };
  const Case kCases[] = {
      {"google record", gs, true},
      {"plain record", test::FileRec("gs://b/d/obj"), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TransportPtr out = cache.AddTransportRecord(c.in);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->name(), "gs://b/d/obj");
    EXPECT_EQ(out->baseName(), "obj");
    EXPECT_EQ(out->etag(), c.in->etag());
    EXPECT_EQ(out->size(), 0u);
    EXPECT_EQ(out->time(), 0u);
    auto meta = std::dynamic_pointer_cast<GSMetaRecord>(out);
    EXPECT_EQ(meta != nullptr, c.keeps_metadata);
    if (meta != nullptr) {
      EXPECT_EQ(meta->metadata().at("k"), "v");
      EXPECT_TRUE(meta->fullMetadata());
    }
  }
  int error = -1;
  TransportList out;
  EXPECT_EQ(cache.FetchObject(nullptr, CLOUDURI{}, out, "", 0, &error), "DON'T CALL ME");
  EXPECT_TRUE(out.empty());
}

// Test double of the Google listing: one answer for every location.
class ScriptedGSOps : public GSOps {
 public:
  int List(const CloudClientPtr&, const CLOUDURI&, TransportList& out, const KeepGoing&,
           int mode) override {
    lastMode = mode;
    out = records;
    return error;
  }
  TransportList records;
  int error = 0;
  int lastMode = 0;
};

TEST(GoogleRefreshTest, FailedListingIsNoCompletedRefresh) {
  test::TempDir dir;
  test::ScopedEnv geometry("TOVI_DB_GEOMETRY", test::kSmallGeometry);
  SharePersist store(dir.path(), nullptr);
  CloudCacheSlots slots;
  slots.store = &store;
  auto ops = std::make_shared<ScriptedGSOps>();
  GSCachedMetadata cache(ops, slots);
  auto client = std::make_shared<test::TestClient>();
  ops->records = {test::FileRec("gs://b/g/x"), test::FileRec("gs://b/g/sub/y")};
  struct Case {
    int error;
    bool completed;
  };
  const Case kCases[] = {{EIO, false}, {0, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    ops->error = c.error;
    bool completed = !c.completed;
    cache.RefreshDirectory(client, "gs://b/g/", std::make_shared<std::atomic<bool>>(true),
                           &completed, cache.NewTransID(), false);
    EXPECT_EQ(completed, c.completed);
    EXPECT_EQ(ops->lastMode, 0x12);
    EXPECT_EQ(cache.HasFreshCompleteListing("gs://b/g/", client), c.completed);
  }
  EXPECT_TRUE(cache.HasFreshCompleteListing("gs://b/g/sub/", client));
}

// Once the client manager stops, a refresh lists no further and stores nothing of the tree
// (unless the manager waits for its listers, which the stop test then answers).
TEST(GoogleRefreshTest, ARefreshStopsWithTheClientManager) {
  test::TempDir dir;
  test::ScopedEnv geometry("TOVI_DB_GEOMETRY", test::kSmallGeometry);
  SharePersist store(dir.path(), nullptr);
  std::atomic<bool> stopping{true};
  CloudCacheSlots slots;
  slots.store = &store;
  slots.managerStopping = [&stopping] {
    return stopping.load();
  };
  auto ops = std::make_shared<ScriptedGSOps>();
  GSCachedMetadata cache(ops, slots);
  auto client = std::make_shared<test::TestClient>();
  ops->records = {test::FileRec("gs://b/g/x"), test::FileRec("gs://b/g/sub/y")};
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "manager stops" : "manager runs");
    stopping = stop;
    bool completed = stop;
    cache.RefreshDirectory(client, "gs://b/g/", std::make_shared<std::atomic<bool>>(true),
                           &completed, cache.NewTransID(), false);
    EXPECT_EQ(completed, !stop);
    EXPECT_EQ(cache.HasFreshCompleteListing("gs://b/g/", client), !stop);
  }
}

}  // namespace
}  // namespace tovi
