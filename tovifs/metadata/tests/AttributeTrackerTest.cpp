// The attribute cache (push states across writer passes, too-recent entries pushed back,
// failed writes returned, listing folds and pruning) and the directory-usage tracker with its
// LRU table. The clock of the attribute cache is set by the tests.
#include <cerrno>

#include "tovifs/attributes/RecordParser.h"
#include "tovifs/metadata/tests/MetadataTestSupport.h"

namespace tovi {
namespace {

class AttributeTest : public test::CacheTest {
 protected:
  void SetUp() override {
    test::CacheTest::SetUp();
    now_ = 2'000'000'000'000'000'000;
    cache_->clock.nowNs = [this] {
      return now_;
    };
  }
  void Insert(const std::string& path, uint16_t mode, const std::string& deletion = "") {
    CLOUDURI location;
    ParseRecordPath(path, &location);
    SpStatBlock stat{};
    stat.mode = mode;
    stat.uid = 5;
    stat.gid = 6;
    cache_->InsertAttributeEntry(path, location, stat, deletion, "", "");
  }
  AttributeCacheEntry Entry(const std::string& key) {
    AttributeCacheEntry e;
    EXPECT_TRUE(cache_->AttributeCacheEntryOf(key, &e)) << key;
    return e;
  }
  uint32_t StateOf(const std::string& key) {
    AttributeCacheEntry e = Entry(key);
    return e.attributes.empty() ? 999 : e.attributes.begin()->second.pushState;
  }
  void Advance(int64_t ms) { now_ += ms * 1'000'000; }

  int64_t now_;
  const std::string kKey = "b/d/" + std::string(kHiddenMarkerText) + "/";
};

TEST_F(AttributeTest, PushStatesAcrossWriterPasses) {
  Insert("s3://b/d/f", 0100644);
  EXPECT_EQ(Entry(kKey).unpersisted, 1u);
  // Too recent for a one-second minimum age: pushed back, nothing handed out.
  EXPECT_TRUE(cache_->GetAttributesToWrite(1000).empty());
  EXPECT_EQ(Entry(kKey).unpersisted, 1u);
  Advance(1500);
  std::vector<AttributeRecord> out = cache_->GetAttributesToWrite(1000);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].mode, 0644);
  EXPECT_EQ(out[0].mask, 0x7F);
  EXPECT_EQ(StateOf(kKey), 1u);
  cache_->AcknowledgeAttributes(out, true);
  EXPECT_TRUE(cache_->GetAttributesToWrite(1000).empty());
  EXPECT_EQ(StateOf(kKey), 2u);
  EXPECT_TRUE(cache_->GetAttributesToWrite(1000).empty());
  // No activity, idle and created a day ago: the directory's entry is gone.
  EXPECT_FALSE(cache_->AttributeCacheEntryOf(kKey, nullptr));
}

// Access lists queued in the cache become hidden attribute objects whose names today's record
// reader (the listing's ParseRecords) reads back into the same lists; a name whose store
// failed is handed out again.
TEST_F(AttributeTest, QueuedAccessListsBecomeObjectsTheRecordReaderReads) {
  const std::string folder = "s3://b/d/" + std::string(kHiddenMarkerText) + "/";
  struct Case {
    std::string hash;
    std::string text;
  };
  const Case kCases[] = {
      {"WXYZ", "u::rw-,g::r--,o::---"},
      {std::string("\x00\x01\xFE\xFF", 4), "u::rwx,u:1234:r-x,m::r-x,g::---,o::---"},
      {"LONG", std::string(600, 'r')},  // more than one part at the default split
  };
  for (const Case& c : kCases) cache_->QueueAttributeRecord(c.hash, folder, c.text);
  cache_->QueueAttributeRecord("WXYZ", folder, kCases[0].text);  // the same key once more
  const std::vector<std::string> names = cache_->GetAttributeRecordsToPersist();
  ASSERT_FALSE(names.empty());
  EXPECT_TRUE(cache_->GetAttributeRecordsToPersist().empty()) << "each list is handed out once";
  RecordList hidden;
  for (const std::string& name : names) {
    EXPECT_EQ(name.rfind(folder + "A/", 0), 0u) << name;
    hidden.push_back(std::make_shared<CloudList::TransportRecord>(
        'F', name, name.substr(name.rfind('/') + 1), "", 0, 1000));
  }
  const LocationParser parser = [](const std::string& text) {
    CLOUDURI u;
    ParseRecordPath(text, &u);
    return u;
  };
  PosixRecordMap records;
  AclMap acls;
  RecordList links;
  ParseRecords(records, parser, hidden, {}, acls, links, "s3://b/d/", nullptr, nullptr);
  EXPECT_EQ(acls.size(), std::size(kCases));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(acls[c.hash], c.text);
  }

  cache_->ReturnAttributeRecordNames({names.front()});
  EXPECT_EQ(cache_->GetAttributeRecordsToPersist(), std::vector<std::string>{names.front()});
}

TEST_F(AttributeTest, FailedWriteReturnsTheChangeToTheCache) {
  Insert("s3://b/d/f", 0100600);
  Advance(2000);
  size_t written = cache_->WriteAttributes(1000, [](const std::vector<AttributeRecord>& batch) {
    EXPECT_EQ(batch.size(), 1u);
    return false;  // the cloud refused the write
  });
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(StateOf(kKey), 0u);
  EXPECT_GE(Entry(kKey).unpersisted, 1u);
  // Passes without a writer answer never settle a record that is in flight.
  std::vector<AttributeRecord> again = cache_->GetAttributesToWrite(1000);
  ASSERT_EQ(again.size(), 1u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(cache_->GetAttributesToWrite(1000).empty());
    EXPECT_TRUE(cache_->AttributeCacheEntryOf(kKey, nullptr));
  }
  cache_->AcknowledgeAttributes(again, true);
  EXPECT_EQ(cache_->WriteAttributes(1000, [](const std::vector<AttributeRecord>&) { return true; }),
            0u);
  EXPECT_EQ(StateOf(kKey), 2u);
}

TEST_F(AttributeTest, DeletionsAndRepeatedInserts) {
  Insert("s3://b/d/f", 0100644);
  Insert("s3://b/d/f", 0100600);  // the later values win; counted twice
  AttributeCacheEntry e = Entry(kKey);
  ASSERT_EQ(e.attributes.size(), 1u);
  EXPECT_EQ(e.attributes.begin()->second.mode, 0600);
  EXPECT_EQ(e.unpersisted, 2u);
  Insert("s3://b/d/g", 0100644, "deleted");  // unlink: removes no entry
  e = Entry(kKey);
  ASSERT_EQ(e.attributes.size(), 2u);
  for (const auto& [digest, rec] : e.attributes) {
    if (rec.path == "s3://b/d/g") {
      EXPECT_EQ(rec.mode, 0xFFFF);
      EXPECT_EQ(rec.uid, 0xFFFFu);
      EXPECT_EQ(rec.mask, 0);
    }
  }
  // rmdir of s3://b/d/sub/ passes the directory's own key: its entries go.
  Insert("s3://b/d/sub/x", 0100644);
  const std::string sub_key = "b/d/sub/" + std::string(kHiddenMarkerText) + "/";
  ASSERT_TRUE(cache_->AttributeCacheEntryOf(sub_key, nullptr));
  Insert("s3://b/d/sub/", 040755, sub_key);
  EXPECT_FALSE(cache_->AttributeCacheEntryOf(sub_key, nullptr));
  CLOUDURI dir;
  ParseRecordPath("s3://b/d/", &dir);
  cache_->RemoveCachedAttributesKey(dir);
  EXPECT_FALSE(cache_->AttributeCacheEntryOf(kKey, nullptr));
}

TEST_F(AttributeTest, ListingFoldKeepsUnwrittenChanges) {
  Insert("s3://b/d/f", 0100600);
  AttributeCacheEntry e = Entry(kKey);
  const Hash128 digest = e.attributes.begin()->first;
  AttributeRecordMap listed;
  listed[digest].mode = 0644;
  listed[digest].uid = 99;
  cache_->UpdateAttributeCache(kKey, listed);
  EXPECT_EQ(Entry(kKey).attributes.at(digest).uid, 5u);  // state 0: the local change stays
  Advance(2000);
  cache_->AcknowledgeAttributes(cache_->GetAttributesToWrite(1000), true);
  cache_->GetAttributesToWrite(1000);  // state 2
  cache_->GetAttributesToWrite(1000);  // state 130, unpersisted 0
  Insert("s3://b/d/other", 0100644);   // keeps the entry unpersisted
  cache_->UpdateAttributeCache(kKey, listed);
  const AttributeRecord folded = Entry(kKey).attributes.at(digest);
  EXPECT_EQ(folded.pushState, 129u);
  EXPECT_EQ(folded.uid, 99u);
}

// A record read back from a bucket keeps no owner (all ones): the listing's table says "not
// known", so the entry keeps its own owner. Taken as an owner of all ones instead, the entry
// looked never owned, and the next write's placeholder reset its mode to the default.
TEST(AttributeTableTest, ARecordWithoutOwnersLeavesTheEntrysOwners) {
  struct Case {
    uint32_t uid, gid;
    int64_t table_uid, table_gid;
  };
  const Case kCases[] = {
      {0xFFFFFFFFu, 0xFFFFFFFFu, -1, -1},
      {0, 0, 0, 0},
      {1000, 0xFFFFFFFFu, 1000, -1},
      {0xFFFFFFFEu, 7, 0xFFFFFFFE, 7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.uid);
    AttributeRecord r;
    r.uid = c.uid;
    r.gid = c.gid;
    r.mode = 0640;
    const AttrCacheEntry e = ToAttrCacheEntry(r);
    EXPECT_EQ(e.uid, c.table_uid);
    EXPECT_EQ(e.gid, c.table_gid);
    EXPECT_EQ(e.mode, 0640);
  }
}

TEST_F(AttributeTest, RefreshMergeKeepsPendingChangesAndTakesWrittenOnes) {
  AttributeRecordMap cached;
  cached[Hash128{1, 1}].pushState = 0;  // not written yet: wins
  cached[Hash128{1, 1}].uid = 1;
  cached[Hash128{1, 1}].mode = 0100600;
  cached[Hash128{2, 2}].pushState = 130;  // written: the listing wins
  cached[Hash128{2, 2}].uid = 2;
  cached[Hash128{3, 3}].uid = 3;  // only cached
  AttributeRecordMap incoming;
  incoming[Hash128{1, 1}].uid = 10;
  incoming[Hash128{1, 1}].mode = 040755;
  incoming[Hash128{2, 2}].uid = 20;
  incoming[Hash128{2, 2}].mode = 0xFFFF;
  incoming[Hash128{4, 4}].uid = 40;  // only listed
  CommonCacheMetadataHybrid::MergeAttributeTables(cached, incoming);
  ASSERT_EQ(cached.size(), 4u);
  ASSERT_EQ(incoming.size(), 4u);
  EXPECT_EQ(incoming.at(Hash128{1, 1}).uid, 1u);
  EXPECT_EQ(incoming.at(Hash128{1, 1}).mode, 040600);  // its own type bits, the winner's rights
  EXPECT_EQ(cached.at(Hash128{2, 2}).uid, 20u);
  EXPECT_EQ(cached.at(Hash128{2, 2}).mode, 0xFFFF);
  EXPECT_EQ(incoming.at(Hash128{3, 3}).uid, 3u);
  EXPECT_EQ(cached.at(Hash128{4, 4}).uid, 40u);

  // The refresh form keeps the entry's update time and merges only with unpersisted entries.
  Insert("s3://b/d/f", 0100644);
  const int64_t stamp = Entry(kKey).updateTimeNs;
  AttributeRecordMap listed;
  listed[Hash128{9, 9}].uid = 9;
  cache_->UpdateAttributeCacheFromRefresh(kKey, listed);
  AttributeCacheEntry e = Entry(kKey);
  EXPECT_EQ(e.updateTimeNs, stamp);
  EXPECT_EQ(e.attributes.size(), 2u);
  EXPECT_EQ(listed.size(), 2u);  // the refresh sees the pending change too
}

TEST_F(AttributeTest, PruneAboveAThousandEntriesOncePerSecond) {
  AttributeRecordMap one;
  one[Hash128{1, 2}].uid = 1;
  for (int i = 0; i < 1000; ++i) {
    cache_->UpdateAttributeCache("b/k" + std::to_string(i), one);
  }
  Advance(61000);
  cache_->UpdateAttributeCache("b/fresh", one);  // 1001 entries: the idle ones go
  EXPECT_EQ(cache_->AttributeCacheSize(), 1u);
  for (int i = 0; i < 1001; ++i) {
    cache_->UpdateAttributeCache("b/n" + std::to_string(i), one);
  }
  Advance(61000);
  cache_->UpdateAttributeCache("b/m1", one);  // prunes
  for (int i = 0; i < 1001; ++i) {
    cache_->UpdateAttributeCache("b/o" + std::to_string(i), one);
  }
  Advance(61000);
  cache_->UpdateAttributeCache("b/m2", one);  // a minute later: prunes again
  EXPECT_EQ(cache_->AttributeCacheSize(), 1u);
  for (int i = 0; i < 1001; ++i) {
    cache_->UpdateAttributeCache("b/p" + std::to_string(i), one);
  }
  // Within the same second of the last prune nothing is pruned, however old.
  EXPECT_EQ(cache_->AttributeCacheSize(), 1002u);
}

using Tracker = CommonCacheMetadataHybrid::DirectoryUsageTracker;

TEST(TrackerTest, UsageTable) {
  Tracker t;
  struct Case {
    const char* directory;
    bool due;
  };
  const Case kCases[] = {
      {"s3://b/a/", true},     // first use: granted, pending
      {"s3://b/a/", false},    // pending
      {"s3://b/a/c/", false},  // parent pending: nothing stored
      {"", false},
      {"/", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.directory);
    EXPECT_EQ(t.RecordUsage(c.directory), c.due);
  }
  EXPECT_FALSE(t.Lookup("s3://b/a/c/", nullptr));
  t.ResetUsage("s3://b/a/");  // the refresh ended
  Tracker::Stat stat;
  ASSERT_TRUE(t.Lookup("s3://b/a/", &stat));
  EXPECT_EQ(stat.count, 0);
  EXPECT_FALSE(stat.pending->load());
  EXPECT_TRUE(t.RecordUsage("s3://b/a/"));
  t.Stop();
  EXPECT_FALSE(t.RecordUsage("s3://b/new/"));
}

TEST(TrackerTest, TableTrimsToFiftyAtTheElasticLimit) {
  Tracker t;
  for (int i = 0; i < 1049; ++i) {
    t.ResetUsage("s3://b/d" + std::to_string(i) + "/");
  }
  EXPECT_EQ(t.TableSize(), 1049u);
  t.Lookup("s3://b/d0/", nullptr);  // most recently used now
  t.ResetUsage("s3://b/last/");
  EXPECT_EQ(t.TableSize(), 50u);
  EXPECT_TRUE(t.Lookup("s3://b/d0/", nullptr));
  EXPECT_TRUE(t.Lookup("s3://b/last/", nullptr));
  EXPECT_FALSE(t.Lookup("s3://b/d1/", nullptr));
}

// A cache whose refreshes are always cancelled (test double of the slot).
class CancellingCache : public test::CacheTest {};

TEST_F(CancellingCache, CancelledRefreshIsNotGrantedAgain) {
  client_->settings.backgroundListingDisabled = false;
  // The directory's listing fails: the refresh reports not completed.
  listing_->Set("s3://b/cx/", {{}, EIO, false});
  EXPECT_TRUE(cache_->MaybeFireABackgroundRecursiveListingRequest("s3://b/cx/", client_, 7, false));
  ASSERT_TRUE(cache_->Tracker().WaitIdle(std::chrono::seconds(20)));
  EXPECT_FALSE(cache_->Tracker().RecordUsage("s3://b/cx/"));
  Tracker::Stat stat;
  ASSERT_TRUE(cache_->Tracker().Lookup("s3://b/cx/", &stat));
  EXPECT_EQ(stat.count, 1);
}

}  // namespace
}  // namespace tovi
