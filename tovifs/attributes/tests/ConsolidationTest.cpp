// The delete-or-merge decision, the merge, directory consolidation over an object store
// (recursive and flat) checked by parsing the records back, and the faults the consolidation
// must not make: deleting on doubtful answers, before a grace age, or on a garbage object.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>

#include "TestSupport.h"
#include "tovifs/attributes/ConsolidationRun.h"
#include "tovifs/attributes/Consolidators.h"
#include "tovifs/attributes/DirectoryMarkers.h"
#include "tovifs/attributes/HiddenObjects.h"
#include "tovifs/attributes/RecordParser.h"

namespace tovi {
namespace {

using ::tovi::testing::InMemoryObjectStore;
using ::tovi::testing::ParseLocation;
using ::tovi::testing::Rec;

// Wall-clock seconds since the epoch. Object times in these tests are milliseconds and record
// stamps nanoseconds, hence the factors of 1000 and 1,000,000,000 at the places of use.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The byte form of the hash is what records carry and what PosixRecordMap is keyed by, so results
// can be looked up by location.
std::string HashOf(const std::string& location) {
  return Hash128::ToBytes(LocationHash(ParseLocation(location)));
}

// Names of a single attribute object for `location` dated `when` (ctime and stamp).
std::vector<std::string> SingleNames(const std::string& dir, const std::string& location,
                                     uint16_t mode, int64_t when) {
  // The attributes are encoded in the object names themselves. One record may need several names,
  // so callers must add all of them to the hidden area.
  PosixAttributes r;
  r.record_hash = HashOf(location);
  r.st_mode = mode;
  r.st_ctim = {when, 0};
  // The mtime is one second before the ctime, so a mix-up of the two would give a different value.
  r.st_mtim = {when - 1, 0};
  r.timestamp_nsec = when * 1000000000;
  std::vector<std::string> names;
  for (const auto& [key, part] : EncodeAttributeMarker(r, 0, 0, 1024, false))
    names.push_back(dir + std::string(kHiddenDir) + key + part);
  return names;
}

// Each case builds a listing with f and sub/ but without "gone", adds its singles to the hidden
// area, and checks which are deleted and which one is handed on for merging.
TEST(ConsolidationTest, DeleteOrMergeDecisionTable) {
  struct Single {
    const char* object;
    int64_t age;  // seconds before now of its ctime and listing
  };
  struct Case {
    const char* name;
    std::vector<Single> singles;
    int64_t threshold_age;
    std::vector<bool> deleted;
    int merged;  // index of the single merged, -1 none
  };
  // The threshold is now less threshold_age. In the first case the single is 100 s old and the
  // threshold 50 s back, so it is merged; at 20 s it lies after the threshold and waits. With two
  // singles only the newest is merged, and the older goes once it is old enough: at 20 s it does,
  // at 5 s it does not. Singles of an unlisted object are never merged here, and are deleted at
  // 7200 s but not at 60 s.
  const Case kCases[] = {
      {"newest single before the threshold is merged", {{"f", 100}}, 50, {false}, 0},
      {"single after the threshold waits", {{"f", 20}}, 50, {false}, -1},
      {"older of two singles is deleted", {{"f", 20}, {"f", 5}}, 0, {true, false}, 1},
      {"superseded single only 5 s old stays", {{"f", 5}, {"f", 3}}, 0, {false, false}, 1},
      {"single of a missing object past the grace age is deleted", {{"gone", 7200}}, 0, {true}, -1},
      {"single of a missing object within the grace age stays", {{"gone", 60}}, 0, {false}, -1},
  };
  const std::string dir = "s3://b/d/";
  // Taken once for the table, so that ages and thresholds are measured from the same instant.
  const int64_t now = Now();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordList listing = {Rec(dir + "f"), Rec(dir + "sub/", 'D')};
    RecordList hidden;
    std::vector<std::vector<std::string>> names;
    for (const Single& s : c.singles) {
      names.push_back(SingleNames(dir, dir + s.object, 0640, now - s.age));
      // The listing time is set to the same moment as the ctime, in milliseconds, so both give the
      // same age.
      for (const std::string& n : names.back())
        hidden.push_back(Rec(n, 'F', static_cast<uint64_t>(now - s.age) * 1000));
    }
    std::set<std::string> deletion, cleanup, old;
    std::map<std::string, std::vector<std::string>> unreferenced;
    std::vector<PosixAttributes> merge;
    GetEntriesToDeleteOrMerge(ParseLocation, listing, hidden, deletion, cleanup, unreferenced,
                              merge, old, static_cast<uint64_t>(now - c.threshold_age));
    for (size_t i = 0; i < names.size(); ++i)
      EXPECT_EQ(deletion.count(names[i][0]) == 1, c.deleted[i]) << "single " << i;
    if (c.merged < 0) {
      EXPECT_TRUE(merge.empty());
    } else {
      ASSERT_EQ(merge.size(), 1u);
      // The origin name has to travel with the record, because the object may be deleted only
      // after its content has been merged.
      EXPECT_EQ(merge[0].origin_object, names[static_cast<size_t>(c.merged)][0]);
      EXPECT_EQ(merge[0].st_ctim.sec, now - c.singles[static_cast<size_t>(c.merged)].age);
    }
    // This set receives partials that have been taken over, and the table has singles only.
    EXPECT_TRUE(cleanup.empty());
  }
}

TEST(ConsolidationTest, PartialsAclsAndOldConsolidationsInTheDecision) {
  const std::string dir = "s3://b/d/";
  const std::string hidden_dir = dir + std::string(kHiddenDir);
  const int64_t now = Now();
  RecordList listing = {Rec(dir + "f")};
  PosixAttributes p;
  p.record_hash = HashOf(dir + "f");
  p.mask = kMaskMode | kMaskAcl;
  p.st_mode = 0600;
  p.acl_hash = "USED";
  // Builds the hidden area anew with the partial stamped as asked. The names of the partial are
  // added first, so hidden[0] is one of them. The lambda holds p by reference and changes its
  // stamp.
  auto hidden_of = [&](int64_t stamp) {
    p.timestamp_nsec = stamp * 1000000000;
    RecordList hidden;
    for (const auto& n : EncodeAttributePayloadParts({p}, hidden_dir, 0, 1024))
      hidden.push_back(Rec(n));
    // Two ACL objects are stored but the partial refers to USED alone, so FREE has no user.
    for (const char* acl : {"USED", "FREE"})
      for (const auto& part : BuildSingleAttributePayload(AclPayload("x"), 0, acl, 0, 1024))
        hidden.push_back(Rec(hidden_dir + "A/" + part));
    hidden.push_back(Rec(hidden_dir + "M/00abc"));
    return hidden;
  };
  for (bool old_partial : {true, false}) {
    SCOPED_TRACE(old_partial ? "partial before the threshold" : "partial after the threshold");
    RecordList hidden = hidden_of(old_partial ? now - 1000 : now);
    std::set<std::string> deletion, cleanup, old;
    std::map<std::string, std::vector<std::string>> unreferenced;
    std::vector<PosixAttributes> merge;
    // The threshold is 500 s back, between the two stamps tried: a partial 1000 s old is merged
    // and marked for cleanup, while one stamped now is left for a later run.
    GetEntriesToDeleteOrMerge(ParseLocation, listing, hidden, deletion, cleanup, unreferenced,
                              merge, old, static_cast<uint64_t>(now - 500));
    EXPECT_EQ(cleanup.count(hidden[0]->name()), old_partial ? 1u : 0u);
    EXPECT_EQ(merge.size(), old_partial ? 1u : 0u);
    EXPECT_TRUE(deletion.empty());
    ASSERT_EQ(unreferenced.size(), 1u);
    // USED must stay out of this map even when its partial is not merged in this run, or the
    // partial would lose its ACL.
    EXPECT_EQ(unreferenced.begin()->first, "FREE");
    // A name in the M/ area is reported as an old consolidation in both rounds, whatever the age
    // of the partial.
    EXPECT_EQ(old, (std::set<std::string>{hidden_dir + "M/00abc"}));
  }
  // A partial none of whose objects is listed any more is left alone.
  RecordList hidden = hidden_of(now - 1000);
  // Fresh outputs are needed here, as the emptiness checks below would be meaningless with results
  // of the earlier rounds in them.
  std::set<std::string> deletion, cleanup, old;
  std::map<std::string, std::vector<std::string>> unreferenced;
  std::vector<PosixAttributes> merge;
  // The threshold is now, so the partial is old enough to be merged; what holds it back is that f
  // is not in the listing.
  GetEntriesToDeleteOrMerge(ParseLocation, {Rec(dir + "other")}, hidden, deletion, cleanup,
                            unreferenced, merge, old, static_cast<uint64_t>(now));
  EXPECT_TRUE(cleanup.empty());
  EXPECT_TRUE(deletion.empty());
  EXPECT_TRUE(merge.empty());
}

TEST(ConsolidationTest, MergeIntoConsolidation) {
  PosixAttributes a;
  a.record_hash = Hash128::ToBytes(Hash128{1, 1});
  a.mask = kMaskMode;
  a.st_mode = 0600;
  a.timestamp_nsec = 100LL * 1000000000;
  // Both records carry a hash, so neither is folded into the other, unlike a record without one.
  ConsolidationPtr c = BuildConsolidatedAttributes({a, a}, true);  // two entries, one hash
  // The record is stamped at 100 s and the consolidation at 50 s, so the record is the newer and
  // wins.
  c->timestamp = 50;
  PosixAttributes newer = a;
  newer.st_mode = 0644;
  newer.origin_object = "single-1";
  std::set<std::string> cleanup;
  std::vector<PosixAttributes> merge = {newer};
  EXPECT_TRUE(MergeIntoConsolidation(*c, merge, cleanup));
  // The merge must reach every entry with the hash; stopping at the first would leave an outdated
  // mode in the second.
  EXPECT_EQ(c->modes, (std::vector<int16_t>{0644, 0644}));
  EXPECT_EQ(cleanup, (std::set<std::string>{"single-1"}));
  // A record older than the consolidation changes nothing but still counts as merged.
  c->timestamp = 200;
  PosixAttributes older = a;
  older.st_mode = 0700;
  older.origin_object = "single-2";
  merge = {older};
  // The record's 100 s lies before the 200 s of the consolidation, so its mode 0700 is ignored.
  // Its object still goes to cleanup, since otherwise it would be looked at again in every later
  // run.
  EXPECT_TRUE(MergeIntoConsolidation(*c, merge, cleanup));
  EXPECT_EQ(c->modes[0], 0644);
  EXPECT_EQ(cleanup.count("single-2"), 1u);
  // One record that matches nothing on an empty consolidation is not consolidated.
  Consolidation empty;
  merge = {a};
  EXPECT_FALSE(MergeIntoConsolidation(empty, merge, cleanup));
  // The record stays in the list when nothing was consolidated, so the caller must keep its object
  // too.
  EXPECT_EQ(merge.size(), 1u);
}

// Runs the consolidators against an object store in memory. Tests put files and single records
// with old times, move the consolidator's clock through clock_lag_, and compare what Parse reads
// before and after a run.
class StoreConsolidationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConsolidationSettings settings;
    settings.parser = ParseLocation;
    settings.max_name_length = 1024;
    // The lambda reads clock_lag_ on each call, so a test can shift the clock between runs by
    // assigning the member, without building new ops.
    settings.clock = [this] { return static_cast<uint64_t>(Now() - clock_lag_); };
    ops_ = std::make_unique<StoreDirectoryOps>(&store_, settings);
    // Five hours back is still two hours in the past for a clock that lags by three, so these
    // records count as old in each test.
    old_ = Now() - 5 * 3600;
  }

  // The store takes bucket and key apart, so the bucket is dropped here and named again in each
  // store call.
  std::string Key(const std::string& location) {
    std::string bucket, key;
    ops_->Split(location, bucket, key);
    return key;
  }
  void PutFile(const std::string& location) {
    store_.PutAt("b", Key(location), static_cast<uint64_t>(old_) * 1000, "data");
  }
  // The objects are created without content, as the names carry the attributes.
  void PutSingle(const std::string& dir, const std::string& location, uint16_t mode, int64_t when) {
    for (const std::string& n : SingleNames(dir, location, mode, when))
      store_.PutAt("b", Key(n), static_cast<uint64_t>(when) * 1000);
  }
  // Lists the directory afresh and parses whatever is stored at that moment, be it single records
  // or a consolidation. That makes results from before and after a run comparable. Parse errors
  // fail the test.
  PosixRecordMap Parse(const std::string& dir) {
    RecordList objects, attrs;
    EXPECT_TRUE(ops_->GetDirectoryAttributes(dir, objects, attrs));
    PosixRecordMap result;
    AclMap acls;
    RecordList links;
    ErrorList errors;
    ParseRecords(result, ParseLocation, attrs, objects, acls, links, dir, nullptr, &errors);
    EXPECT_TRUE(errors.empty());
    return result;
  }
  // Reduces the records to mode and ctime seconds. Details that differ between a single and a
  // consolidated record, such as where it came from, then do not disturb the comparison.
  static std::map<std::string, std::pair<uint16_t, int64_t>> Modes(const PosixRecordMap& m) {
    std::map<std::string, std::pair<uint16_t, int64_t>> out;
    for (const auto& [hash, r] : m)
      out[hash] = {r.st_mode, r.st_ctim.sec};
    return out;
  }
  // Counts the hidden keys of a directory that start with the given area, for example "M/" for
  // consolidation parts or "d/+" for positive markers.
  size_t Count(const std::string& dir, std::string_view area) {
    return store_.Keys("b", Key(dir) + std::string(kHiddenDir) + std::string(area)).size();
  }

  // The ops keep a pointer to the store, so store_ is declared first: members are destroyed in
  // reverse order and it outlives them.
  InMemoryObjectStore store_;
  std::unique_ptr<StoreDirectoryOps> ops_;
  int64_t old_ = 0;
  int64_t clock_lag_ = 0;  // how far behind the wall clock runs consolidate
};

TEST_F(StoreConsolidationTest, OneDirectoryConsolidatesAndParsesBackTheSameAttributes) {
  const std::string dir = "s3://b/d/";
  for (int i = 0; i < 5; ++i) {
    PutFile(dir + "f" + std::to_string(i));
    // Each file gets its own mode and ctime, so attributes assigned to the wrong entry would show.
    PutSingle(dir, dir + "f" + std::to_string(i), static_cast<uint16_t>(0600 + i), old_ + i);
  }
  const auto before = Modes(Parse(dir));
  ASSERT_EQ(before.size(), 5u);

  ClientFSRecursiveAttributeConsolidator consolidator(ops_.get(), 3600, 300, [] { return false; });
  // The first run is dated three hours back, so that the record added later, two hours back, is
  // newer than the consolidation it produces.
  clock_lag_ = 3 * 3600;
  ASSERT_TRUE(consolidator.Run(dir));
  EXPECT_GT(Count(dir, "M/"), 0u);
  // Every key left in the hidden area belongs to the consolidation, which means that the single
  // records are gone.
  EXPECT_EQ(store_.Keys("b", "d/" + std::string(kHiddenDir)).size(), Count(dir, "M/"));
  EXPECT_EQ(Modes(Parse(dir)), before);
  // One part object holds the entries' full hashes, 16 bytes each.
  size_t with_hashes = 0;
  for (const std::string& key : store_.Keys("b", "d/" + std::string(kHiddenDir) + "M/")) {
    std::string content;
    ASSERT_TRUE(store_.Get("b", key, content).ok());
    if (!content.empty()) {
      EXPECT_EQ(content.size(), 5u * 16);
      ++with_hashes;
    }
  }
  EXPECT_EQ(with_hashes, 1u);

  // A later record of f0 merges into the stored consolidation at the next period.
  const int64_t later = Now() - 2 * 3600;
  PutSingle(dir, dir + "f0", 0777, later);
  clock_lag_ = 0;
  ASSERT_TRUE(consolidator.Run(dir));
  auto after = Modes(Parse(dir));
  EXPECT_EQ(after[HashOf(dir + "f0")], (std::pair<uint16_t, int64_t>{0777, later}));
  // The one expected change is put back to its old value, so the comparison covers the four other
  // files.
  after[HashOf(dir + "f0")] = before.at(HashOf(dir + "f0"));
  EXPECT_EQ(after, before);
  // The second run must also clear away the single it has merged.
  EXPECT_EQ(store_.Keys("b", "d/" + std::string(kHiddenDir)).size(), Count(dir, "M/"));
}

TEST_F(StoreConsolidationTest, FlatAndRecursiveRunsWalkATree) {
  // The bucket root, a nested directory and two siblings: between them they cover an empty key
  // prefix, descent, and the step from one directory to the next.
  const std::vector<std::string> dirs = {"s3://b/", "s3://b/a/", "s3://b/a/x/", "s3://b/c/"};
  for (const std::string& dir : dirs) {
    for (int i = 0; i < 3; ++i) {
      PutFile(dir + "f" + std::to_string(i));
      PutSingle(dir, dir + "f" + std::to_string(i), 0640, old_ + i);
    }
  }
  std::map<std::string, std::map<std::string, std::pair<uint16_t, int64_t>>> before;
  for (const std::string& dir : dirs)
    before[dir] = Modes(Parse(dir));
  // A page may stop in the middle of a directory, so the flat walk has to carry a directory's
  // records over to the next page before it consolidates them.
  store_.page_size = 7;  // pages end inside directories
  auto flat = MakeConsolidator(false, false, ops_.get(), 3600, 300, [] { return false; });
  ASSERT_NE(dynamic_cast<ClientFSFlatAttributeConsolidator*>(flat.get()), nullptr);
  ASSERT_TRUE(flat->Run("s3://b/"));
  for (const std::string& dir : dirs) {
    SCOPED_TRACE(dir);
    EXPECT_GT(Count(dir, "M/"), 0u);
    EXPECT_EQ(Modes(Parse(dir)), before[dir]);
  }
  // The recursive run starts from directories that are already consolidated and must leave their
  // attributes unchanged; what it adds is the markers.
  auto recursive = MakeConsolidator(true, true, ops_.get(), 3600, 300, [] { return false; });
  ASSERT_TRUE(recursive->Run("s3://b/"));
  for (const std::string& dir : dirs)
    EXPECT_EQ(Modes(Parse(dir)), before[dir]) << dir;
  // Subdirectories with content got positive markers in their parents.
  EXPECT_EQ(Count("s3://b/", "d/+"), 2u);
  // A marker lies in the parent's hidden area: the root has two for a/ and c/, and a/ has one for
  // a/x/.
  EXPECT_EQ(Count("s3://b/a/", "d/+"), 1u);
}

// A run works from listings made before its stores, while the mount may remove a directory
// meanwhile: every directory's step holds the directory and its subdirectories against their
// deletion (the hooks stand in for the mount's delete queue and its records), and a directory
// removed since its listing gets nothing stored under it, neither its consolidated records nor
// a marker in its parent, which would bring the removed tree back.
TEST_F(StoreConsolidationTest, ADirectoryRemovedSinceItsListingGetsNothingStoredUnderIt) {
  const std::vector<std::string> dirs = {"s3://b/", "s3://b/a/", "s3://b/c/"};
  for (const std::string& dir : dirs) {
    for (int i = 0; i < 3; ++i) {
      PutFile(dir + "f" + std::to_string(i));
      PutSingle(dir, dir + "f" + std::to_string(i), 0640, old_ + i);
    }
  }
  const std::string removed = "s3://b/c/";
  std::vector<std::string> events;
  std::set<std::string> held;
  // The hooks are added to a copy of the settings, which goes to separate ops below. The clock in
  // the copy still reads the fixture's clock_lag_.
  ConsolidationSettings settings = ops_->settings();
  settings.hold = [&](const std::vector<std::string>& directories) {
    for (const std::string& d : directories)
      held.insert(d);
    // The hold lasts as long as the returned handle: when its last owner lets go, the deleter
    // releases the directories. It captures the list by value because the argument is a reference
    // that may be gone by then. The int only gives the pointer something to own.
    return std::shared_ptr<void>(new int(0), [&, directories](void* handle) {
      delete static_cast<int*>(handle);
      for (const std::string& d : directories)
        held.erase(d);
    });
  };
  settings.stands = [&](const std::string& directory) {
    // The question whether a directory stands is worth asking only while it is held; without the
    // hold it could be removed between the answer and the store.
    EXPECT_EQ(held.count(directory), 1u) << directory << " looked at without its hold";
    return directory != removed;
  };
  // The hook sees each store operation. It records and checks the puts, then returns a default
  // result so that the operation goes ahead.
  store_.fault = [&](const std::string& op, const std::string& key) {
    if (op == "put") {
      events.push_back(key);
      // A store under a directory goes while the directory is held.
      const std::string dir = "s3://b/" + key.substr(0, key.find(kHiddenDir));
      EXPECT_EQ(held.count(dir), 1u) << key;
    }
    return StoreResult{};
  };
  StoreDirectoryOps ops(&store_, settings);
  auto recursive = MakeConsolidator(true, true, &ops, 3600, 300, [] { return false; });
  clock_lag_ = 3 * 3600;
  ASSERT_TRUE(recursive->Run("s3://b/"));
  EXPECT_GT(Count("s3://b/a/", "M/"), 0u);
  EXPECT_EQ(Count(removed, "M/"), 0u);
  // The parent marks a/ and not the removed c/.
  EXPECT_EQ(Count("s3://b/", "d/+"), 1u);
  // With a start position of 0, rfind can match only at the beginning, so this asks whether the
  // key lies under c/.
  for (const std::string& key : events)
    EXPECT_NE(key.rfind("c/", 0), 0u) << key;
  // A hold left behind would block the deletion of its directory for good, so all must be released
  // when the run ends.
  EXPECT_TRUE(held.empty());
  // The flat run (attributes only) leaves the removed directory alone too.
  events.clear();
  auto flat = MakeConsolidator(false, false, &ops, 3600, 300, [] { return false; });
  ASSERT_TRUE(flat->Run("s3://b/"));
  EXPECT_EQ(Count(removed, "M/"), 0u);
  EXPECT_TRUE(held.empty());
}

TEST_F(StoreConsolidationTest, AFailedStoreFailsTheFlatRunAndKeepsTheRecords) {
  const std::string dir = "s3://b/d/";  // nothing at the top: the tree starts in a directory
  for (int i = 0; i < 3; ++i) {
    PutFile(dir + "f" + std::to_string(i));
    PutSingle(dir, dir + "f" + std::to_string(i), 0640, old_ + i);
  }
  const auto before = Modes(Parse(dir));
  const size_t hidden = store_.Keys("b", "d/" + std::string(kHiddenDir)).size();
  // Only puts fail; listing, reading and deleting still work. A consolidator that deleted the
  // singles without looking at the result of its stores would therefore lose them here.
  store_.fault = [](const std::string& op, const std::string&) {
    return op == "put" ? StoreResult{StoreStatus::kError, 503, "SlowDown"} : StoreResult{};
  };
  auto flat = MakeConsolidator(false, false, ops_.get(), 3600, 300, [] { return false; });
  EXPECT_FALSE(flat->Run("s3://b/"));
  store_.fault = nullptr;
  // The hidden area has as many keys as before: no record was deleted and no part of a
  // consolidation was left.
  EXPECT_EQ(store_.Keys("b", "d/" + std::string(kHiddenDir)).size(), hidden);
  EXPECT_EQ(Modes(Parse(dir)), before);
  // The same object runs again, so a failed run must leave no state in it that hinders the retry.
  ASSERT_TRUE(flat->Run("s3://b/"));
  EXPECT_GT(Count(dir, "M/"), 0u);
  EXPECT_EQ(Modes(Parse(dir)), before);
}

TEST_F(StoreConsolidationTest, ABucketThatFailsLeavesTheNextBucketsConsolidated) {
  // The first bucket either has no usable client or refuses every store (a store of its own).
  InMemoryObjectStore refusing;
  for (int i = 0; i < 3; ++i) {
    const std::string file = "s3://x/d/f" + std::to_string(i);
    refusing.PutAt("x", Key(file), static_cast<uint64_t>(old_) * 1000, "data");
    for (const std::string& n : SingleNames("s3://x/d/", file, 0640, old_ + i))
      refusing.PutAt("x", Key(n), static_cast<uint64_t>(old_ + i) * 1000);
  }
  refusing.fault = [](const std::string& op, const std::string&) {
    return op == "put" ? StoreResult{StoreStatus::kError, 503, "SlowDown"} : StoreResult{};
  };
  clock_lag_ = 3 * 3600;
  // Each round uses a directory of its own in bucket b, because the records of the first round are
  // already consolidated when the second begins.
  for (const bool reachable : {false, true}) {
    SCOPED_TRACE(reachable ? "the first bucket fails its pass" : "the first bucket is unreachable");
    const std::string dir = std::string("s3://b/") + (reachable ? "fails" : "unreachable") + "/";
    for (int i = 0; i < 3; ++i) {
      PutFile(dir + "f" + std::to_string(i));
      PutSingle(dir, dir + "f" + std::to_string(i), 0640, old_ + i);
    }
    const auto before = Modes(Parse(dir));
    // Stands for the lookup of a client per bucket. A null result means that the bucket has none,
    // and the pass over the others has to go on. The return type is spelled out because the
    // branches return different types.
    const auto ops_for = [&](const std::string& location) -> std::unique_ptr<StoreDirectoryOps> {
      if (location != "s3://x/") return std::make_unique<StoreDirectoryOps>(&store_, ops_->settings());
      if (!reachable) return nullptr;
      return std::make_unique<StoreDirectoryOps>(&refusing, ops_->settings());
    };
    // The failing bucket comes first, so the checks on b below hold only if the loop continues
    // after it. The overall result is still false.
    EXPECT_FALSE(RunConsolidationPasses({"s3://x/", "s3://b/"}, ops_for, false, false, 3600, 300,
                                        [] { return false; }));
    EXPECT_GT(Count(dir, "M/"), 0u);
    EXPECT_EQ(Modes(Parse(dir)), before);
  }
}

TEST_F(StoreConsolidationTest, DeepTreesAreWalkedWithoutRecursion) {
  std::string dir = "s3://b/";
  // 400 levels make a key of 800 characters, so the names in its hidden area have to fit in what
  // is left of the 1024. A walk that called itself for each level would go 400 calls deep.
  for (int depth = 0; depth < 400; ++depth)
    dir += "x/";
  for (const char* leaf : {"leaf1", "leaf2"}) {  // one record alone is not consolidated
    PutFile(dir + leaf);
    PutSingle(dir, dir + leaf, 0600, old_);
  }
  ClientFSRecursiveAttributeConsolidator consolidator(ops_.get(), 3600, 300, [] { return false; });
  ASSERT_TRUE(consolidator.Run("s3://b/"));
  EXPECT_GT(Count(dir, "M/"), 0u);
  // The stop callback answers true from the start, and a run that was stopped must not report
  // success.
  bool stop = true;
  ClientFSRecursiveAttributeConsolidator stopped(ops_.get(), 3600, 300, [&] { return stop; });
  EXPECT_FALSE(stopped.Run("s3://b/"));
}

TEST_F(StoreConsolidationTest, OnlyADefinite404ClearsTheMarkersOfAVanishedDirectory) {
  const std::string dir = "s3://b/gone/";
  // Markers of a subdirectory kept in gone/'s hidden area; gone/ itself has no objects.
  CLOUDURI positive, negative;
  ASSERT_EQ(DirectoryMarkerLocations(ParseLocation("s3://b/gone/sub/"), positive, negative, 0), 0);
  // A prefix of "/" stands for no prefix and must not become part of the key.
  const std::string marker = (positive.prefix == "/" ? "" : positive.prefix) + positive.name;
  store_.PutAt("b", marker, static_cast<uint64_t>(Now()) * 1000);
  struct Case {
    const char* name;
    StoreResult head;
    bool deleted;
  };
  // The case that deletes comes last, because the marker is stored once before the loop and the
  // earlier cases rely on it. Only a not-found answer proves that the directory is gone; a
  // time-out or a 403 says nothing about it.
  const Case kCases[] = {
      {"time-out", {StoreStatus::kError, 0, "timed out"}, false},
      {"403", {StoreStatus::kError, 403, "AccessDenied"}, false},
      {"503", {StoreStatus::kError, 503, "SlowDown"}, false},
      {"404", {StoreStatus::kNotFound, 404, "Not Found"}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fault-injecting wrapper: HeadObject answers as the case says.
    store_.fault = [&c](const std::string& op, const std::string&) {
      return op == "head" ? c.head : StoreResult{};
    };
    ClientFSRecursiveMarkersOnlyConsolidator markers(ops_.get(), 3600, 300, [] { return false; });
    // The run succeeds in each case: an unclear answer means that the marker is kept, not that the
    // run has failed.
    EXPECT_TRUE(markers.Run(dir));
    EXPECT_EQ(!store_.Has("b", marker), c.deleted);
  }
}

TEST(DirectoryMarkerTest, UnlistedPositiveMarkersSurviveTheGraceAge) {
  const std::string dir = "s3://b/d/";
  const int64_t now = Now();
  // Makes the listing record of a marker for a subdirectory of d/, dated as asked. The name comes
  // from DirectoryMarkerLocations, so it is valid for that subdirectory.
  auto marker = [&](const char* sub, bool positive, int64_t when) {
    CLOUDURI p, n;
    EXPECT_EQ(DirectoryMarkerLocations(ParseLocation(dir + sub + "/"), p, n, 0), 0);
    const CLOUDURI& m = positive ? p : n;
    return Rec("s3://b/" + m.prefix + m.name, 'F', static_cast<uint64_t>(when) * 1000);
  };
  // None of the subdirectories is listed below, so age and kind decide. At 7200 s a positive
  // marker is due for deletion but a negative one is not; the negative one of 500,000 s, almost
  // six days, is. The positive one of 10 s may belong to a directory just made.
  RecordList markers = {marker("new", true, now - 10), marker("old", true, now - 7200),
                        marker("neg", false, now - 7200), marker("neg5d", false, now - 500000),
                        Rec(dir + std::string(kHiddenDir) + "d/+")};
  RecordList listed = {Rec(dir + "file")};
  std::vector<CLOUDURI> to_delete, to_create;
  std::vector<std::string> paths;
  // The invalid name makes the result false, yet the other markers are still handled and the
  // outputs are filled.
  EXPECT_FALSE(ReconcileDirectoryMarkers(dir, ParseLocation, listed, markers, to_delete, to_create,
                                         paths, 0));  // the bare "+" is not a valid name
  std::set<std::string> deleted;
  for (const CLOUDURI& u : to_delete)
    deleted.insert(u.name);
  EXPECT_EQ(deleted.size(), 2u);
  EXPECT_EQ(deleted.count(ParseLocation(markers[1]->name()).name), 1u);
  EXPECT_EQ(deleted.count(ParseLocation(markers[3]->name()).name), 1u);
  EXPECT_TRUE(paths.empty());  // the directory has objects

  // A listed subdirectory without content gets a negative marker; one with content a positive.
  RecordList subdirs = {Rec(dir + "empty/", 'D', 0), Rec(dir + "full/", 'D', 1)};
  // The outputs still hold the results of the first call, and the count below is meant for the
  // second alone.
  to_delete.clear();
  to_create.clear();
  ReconcileDirectoryMarkers(dir, ParseLocation, subdirs, {}, to_delete, to_create, paths, 0);
  ASSERT_EQ(to_create.size(), 2u);
  EXPECT_EQ(to_create[0].name[0], '-');
  EXPECT_EQ(to_create[1].name[0], '+');
  CLOUDURI p, n;
  // The bucket root has no parent whose hidden area could hold its marker, so no location exists
  // and the call returns -1.
  EXPECT_EQ(DirectoryMarkerLocations(ParseLocation("s3://b/"), p, n, 0), -1);
}

TEST(NewerConsolidationTest, OnlyPayloadsThatDecodeCount) {
  const std::string dir = "s3://b/d/";
  const std::string prefix = dir + std::string(kHiddenDir) + "M/";
  PosixAttributes r;
  r.record_hash = HashOf(dir + "f");
  r.mask = kMaskMode;
  r.st_mode = 0600;
  ConsolidationPtr c = BuildConsolidatedAttributes({r}, true);
  // A multiple of 300 s, so rounding to that unit cannot shift it and the comparisons below can be
  // exact to the second.
  c->timestamp = 1700000100;
  std::vector<std::string> names;
  ASSERT_TRUE(WriteConsolidatedPayload(prefix, c, names, 0, 1024));
  RecordList good;
  for (const auto& n : names)
    good.push_back(Rec(n));
  // A garbage consolidation object whose head claims the largest possible time.
  bool failed = false;
  // The length is passed explicitly because the data starts with a zero byte, which would end a C
  // string at once. The part name built from it is well formed; just its payload is garbage.
  const auto garbage = SplitPayloadIntoPartNames(std::string("\x00\xFF\xFF\xFF", 4), prefix, 0,
                                                 1024, 0, failed);
  // One object has a readable part name with an undecodable payload, the other a name that is no
  // part at all.
  RecordList bad = {Rec(garbage[0]), Rec(prefix + "xx")};
  // The time asked for is 1, so practically anything that decoded would count as newer.
  EXPECT_FALSE(CheckForNewerConsolidation(bad, dir, 1));
  EXPECT_FALSE(CheckForNewerConsolidation({}, dir, 1));
  RecordList both = good;
  both.insert(both.end(), bad.begin(), bad.end());
  EXPECT_TRUE(CheckForNewerConsolidation(both, dir, 1700000100));  // equal counts
  // One second past the good consolidation nothing qualifies. The time claimed by the garbage
  // would, so it must not be taken from the head alone.
  EXPECT_FALSE(CheckForNewerConsolidation(both, dir, 1700000101));
}

}  // namespace
}  // namespace tovi

namespace tovi {
namespace {

TEST(DirectoryMarkerTest, ListingsResolveAmbiguousAndDeadSubdirectories) {
  const std::string dir = "s3://b/d/";
  const CLOUDURI d = ParseLocation(dir);
  const int64_t now = Now();
  auto marker = [&](const char* sub, bool positive) {
    CLOUDURI p, n;
    EXPECT_EQ(DirectoryMarkerLocations(ParseLocation(dir + sub + "/"), p, n, 0), 0);
    const CLOUDURI& m = positive ? p : n;
    return Rec("s3://b/" + m.prefix + m.name, 'F', static_cast<uint64_t>(now) * 1000);
  };
  RecordList markers = {marker("alive", true), marker("dead", false)};
  // The subdirectories unknown/ and both/ have no marker. The listing also holds the directory
  // itself and a file, which are never to be taken for subdirectories in doubt.
  RecordList listed = {Rec(dir, 'D'), Rec(dir + "alive/", 'D'), Rec(dir + "dead/", 'D'),
                       Rec(dir + "unknown/", 'D'), Rec(dir + "both/", 'D'), Rec(dir + "f")};
  std::vector<CLOUDURI> obsolete;
  std::vector<std::string> ambiguous;
  EXPECT_TRUE(AmbiguousMarkerResolution(d, ParseLocation, listed, markers, obsolete, ambiguous, 0));
  // A marker of either kind settles a subdirectory, so alive/ and dead/ are not in doubt. The rest
  // come in listing order.
  EXPECT_EQ(ambiguous, (std::vector<std::string>{dir + "unknown/", dir + "both/"}));
  EXPECT_TRUE(obsolete.empty());

  std::vector<CLOUDURI> to_write;
  // both/ is put into the live and the dead set on purpose, to fix which of them wins.
  const std::set<std::string> live = {dir + "both/"};
  const std::set<std::string> dead = {dir + "both/"};
  // The listing is filtered in place: dead/ goes because of its negative marker, both/ because of
  // the dead set.
  EXPECT_TRUE(FilterDeadPrefixes(d, ParseLocation, to_write, listed, markers, live, dead, 0));
  std::vector<std::string> kept;
  for (const auto& r : listed)
    kept.push_back(r->name());
  // The dead set is tested first; an unresolved subdirectory stays.
  EXPECT_EQ(kept, (std::vector<std::string>{dir, dir + "alive/", dir + "unknown/", dir + "f"}));
  // both/ is the sole member of the two sets, and the result is a positive marker followed by a
  // negative one.
  ASSERT_EQ(to_write.size(), 2u);
  EXPECT_EQ(to_write[0].name[0], '+');
  EXPECT_EQ(to_write[1].name[0], '-');
}

}  // namespace
}  // namespace tovi
