// The metadata map on a real store in a temporary directory, with a recording event sink:
// stat updates and their events, listed parents and ancestors, listings and their merge,
// copies, growth, hard links, the stat lookup, clearing, and publication after commit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "common/SharePersist/CommonCacheMetadataMap.h"
#include "common/SharePersist/ProcessIdentity.h"
#include "common/SharePersist/tests/SpTestSupport.h"
#include "platform/win32/PosixShims.h"

namespace tovi {
namespace {

using namespace SpDirFlag;
using CloudList::TransportRecord;

constexpr uint32_t kListing = kDirlist | kComplete | kCloudStat;

// What a test looks at of one stored record (copied out of the read session).
struct View {
  uint32_t flags = 0;
  SpStatBlock stat{};
  uint64_t expiry = 0;
  uint64_t trans = 0;
  int64_t owner = 0;
  uint8_t held = 0;
  uint64_t capacity = 0;
  std::vector<SpKey128> entries;
  std::string second;
  std::optional<std::string> link;
  std::vector<std::string> backs;
};

SpKey128 K(const std::string& path) {
  return SpKey128::FromPath(kSpClassDirRecord, path);
}

TransportPtr File(const std::string& path, uint64_t size = 1, uint64_t time_ms = 5000) {
  return std::make_shared<TransportRecord>('F', path, path.substr(path.rfind('/') + 1), "e1", size,
                                           time_ms);
}
TransportPtr Dir(const std::string& path) {
  return std::make_shared<TransportRecord>('D', path, "", "", 0, 5000);
}

// A dead process identity: a child that has exited (and was reaped).
uint64_t DeadIdentity() {
  test::Child child([](test::Child& c) {
    c.WaitParent();
    return 0;
  });
  const uint64_t id = MakeProcessIdentity(child.pid(), ProcessStartTicks(child.pid()));
  child.Tell('x');
  child.Wait();
  return id;
}

class MapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<SharePersist>(dir_.path(), nullptr);
    ASSERT_TRUE(store_->Good());
    sink_ = std::make_shared<RecordingEventSink>();
    map_ = std::make_unique<CommonCacheMetadataMap>(store_.get(), sink_);
  }

  // Writes a record directly: path, flags, expiry relative to now, and a tweak.
  void Put(const std::string& path, uint32_t flags, int64_t expires_in_ms = 600000,
           const std::function<void(SpDirRecord*)>& tweak = nullptr, uint64_t entries = 0) {
    SpReadWriteSession s = store_->StartReadWriteSession(map_->NewTransID(), "test");
    SpDirRecord* r = SpDirRecord::New(s.TransId(), path, "", entries, 0);
    ASSERT_NE(r, nullptr);
    r->flags = flags;
    r->base.expiry = static_cast<uint64_t>(static_cast<int64_t>(Now()) + expires_in_ms);
    r->stat.size = 100;
    r->stat.mtime = SpTimeField{1000, 0, 0};
    r->stat.ctime = SpTimeField{1000, 0, 0};
    r->addTime = Now();
    if (tweak) {
      tweak(r);
    }
    ASSERT_TRUE(s.Put(K(path), &r->base));
    SpDirRecord::Delete(r);
    ASSERT_TRUE(s.Commit());
  }
  // A complete listing of `dir` holding `children`, each a detailed record.
  void PutListing(const std::string& dir, const std::vector<std::string>& children,
                  int64_t expires_in_ms = 600000) {
    Put(
        dir, kListing, expires_in_ms,
        [&](SpDirRecord* r) {
          r->stat.mode = S_IFDIR | 0777;
          for (const std::string& c : children)
            r->AddEntry(K(c));
        },
        children.size());
    for (const std::string& c : children)
      Put(c, kCloudStat, expires_in_ms, [](SpDirRecord* r) { r->stat.mode = S_IFREG | 0644; });
  }

  std::optional<View> Get(const std::string& path) {
    SpReadSession s = store_->StartReadSession();
    const SpRecordBase* b = s.Get(K(path));
    if (b == nullptr || b->ClassId() != kSpClassDirRecord || b->IsDead())
      return std::nullopt;
    const auto* r = reinterpret_cast<const SpDirRecord*>(b);
    View v;
    v.flags = r->LoadFlags();
    v.stat = r->stat;
    v.expiry = r->base.expiry;
    v.trans = r->base.prepareLxTransID;
    v.owner = r->ownerId;
    v.held = r->held;
    v.capacity = r->dirEntriesCapacity();
    for (uint32_t i = 0; i < r->dirEntriesCount(); ++i)
      v.entries.push_back(r->Entry(i));
    v.second = r->SecondText();
    if (const char* t = r->LinkText())
      v.link = t;
    v.backs = r->BackLinks();
    return v;
  }

  std::vector<std::pair<std::string, uint32_t>> Events() {
    std::vector<std::pair<std::string, uint32_t>> out;
    for (const ChangeEvent& e : sink_->Take())
      out.emplace_back(e.oldPath.empty() ? e.path : e.oldPath + ">" + e.path, e.type);
    return out;
  }

  test::TempDir dir_;
  test::ScopedEnv geometry_{"TOVI_DB_GEOMETRY", test::kSmallGeometry};
  test::ScopedEnv posix_{"TOVI_POSIX", nullptr};
  test::ScopedEnv permission_{"TOVI_ENABLE_PERMISSION_CTL", nullptr};
  std::unique_ptr<SharePersist> store_;
  std::shared_ptr<RecordingEventSink> sink_;
  std::unique_ptr<CommonCacheMetadataMap> map_;
};

// ---------------------------------------------------------------------------------------------
// The stat update

TEST_F(MapTest, UpdateFileEntryAdaptorEventTable) {
  struct Ev {
    uint32_t type;
    int64_t size;
    uint64_t time_us;
  };
  struct Case {
    const char* name;
    SpTimeField stored_ctime;
    int64_t size;
    SpTimeField mtime;
    int32_t mode;
    int64_t force;
    uint32_t options;
    uint32_t quiet;
    std::vector<Ev> events;
  };
  const SpTimeField t0{0, 0, 0};
  const SpTimeField t2{2000, 0, 0};
  const SpTimeField c3{3000, 0, 0};
  const SpTimeField c2close{2000, 5000000, 0};
  const Case kCases[] = {
      {"size and time, ctime follows",
       {1000, 0, 0},
       200,
       t2,
       -1,
       0,
       0,
       0,
       {{0x1C, 200, 2000000000}}},
      {"size and time, ctime apart",
       c3,
       200,
       t2,
       -1,
       0,
       0,
       0,
       {{0x18, 200, 2000000000}, {0x08, -1, 3000000000}}},
      {"size only", c3, 200, t0, -1, 0, 0, 0, {{0x14, 200, 1000000000}}},
      {"time close to ctime", c2close, -1, t2, -1, 0, 0, 0, {{0x0C, -1, 2000000000}}},
      {"time apart from ctime",
       c3,
       -1,
       t2,
       -1,
       0,
       0,
       0,
       {{0x08, -1, 3000000000}, {0x04, -1, 2000000000}}},
      {"mode only", c3, -1, t0, 0644, 0, 0, 0, {{0x08, -1, 3000000000}}},
      {"forced", c3, -1, t0, -1, 1, 0, 0, {{0x08, -1, 3000000000}}},
      {"time only, ctime follows", {1000, 0, 0}, -1, t2, -1, 0, 0, 0, {{0x04, -1, 2000000000}}},
      {"nothing", c3, -1, t0, -1, 0, 0, 0, {}},
      {"same size keeps the time", c3, 100, t2, -1, 0, 0, 0, {}},
      {"hold released", c3, -1, t0, -1, 0, UpdateOption::kReleaseHold, 0, {{0x82, -1, 0}}},
      {"quiet", c3, 200, t2, -1, 0, UpdateOption::kReleaseHold, 1, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = "s3://b/f";
    Put(path, kCloudStat, 600000, [&](SpDirRecord* r) {
      r->stat.mode = S_IFREG | 0600;
      r->stat.ctime = c.stored_ctime;
      r->held = 1;
    });
    sink_->Take();
    ASSERT_TRUE(map_->UpdateFileEntryAdaptor(map_->NewTransID(), K(path), c.size, c.mtime,
                                             ForceChange{c.force}, c.mode, -1, -1, kCloudStat,
                                             c.options, c.quiet));
    const std::vector<ChangeEvent> got = sink_->Take();
    ASSERT_EQ(got.size(), c.events.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].path, path);
      EXPECT_EQ(got[i].type, c.events[i].type) << i;
      EXPECT_EQ(got[i].size, c.events[i].size) << i;
      EXPECT_EQ(got[i].timeUs, c.events[i].time_us) << i;
    }
    if (c.options & UpdateOption::kReleaseHold) {
      EXPECT_EQ(Get(path)->held, 0);
    }
  }
}

TEST_F(MapTest, UpdateFileEntryAdaptorFieldRules) {
  // Mode keeps the stored type bits; without type bits it is stored whole.
  Put("s3://b/d/", kListing, 600000, [](SpDirRecord* r) { r->stat.mode = S_IFDIR | 0755; });
  Put("s3://b/n", kCloudStat, 600000, [](SpDirRecord* r) { r->stat.mode = 0; });
  for (const char* p : {"s3://b/d/", "s3://b/n"})
    ASSERT_TRUE(map_->UpdateFileEntryAdaptor(map_->NewTransID(), K(p), -1, {0, 0, 0}, {}, 0644, -1,
                                             -1, kCloudStat, UpdateOption::kKeepDetail, 0));
  EXPECT_EQ(Get("s3://b/d/")->stat.mode, S_IFDIR | 0644);
  EXPECT_EQ(Get("s3://b/n")->stat.mode, 0644);

  // A detail level below 0xFFFF replaces the whole word and renews the expiry.
  Put("s3://b/l/", kListing, 1000);
  ASSERT_TRUE(map_->UpdateFileEntryAdaptor(map_->NewTransID(), K("s3://b/l/"), -1, {0, 0, 0}, {},
                                           -1, -1, -1, 4, 0, 0));
  EXPECT_EQ(Get("s3://b/l/")->flags, 4u);
  EXPECT_GT(Get("s3://b/l/")->expiry, Now() + ExpiryForClass(100) / 2);
  // ... and is refused on a record without detail.
  EXPECT_FALSE(map_->UpdateFileEntryAdaptor(map_->NewTransID(), K("s3://b/l/"), -1, {0, 0, 0}, {},
                                            -1, -1, -1, 4, 0, 0));
  EXPECT_FALSE(map_->UpdateFileEntryAdaptor(map_->NewTransID(), K("s3://b/none"), 1, {0, 0, 0}, {},
                                            -1, -1, -1, kCloudStat, 0, 0));
}

// ---------------------------------------------------------------------------------------------
// Holders and marks

// A forked child is another owner: its identity names its own pid, also when the parent had
// asked for its identity before the fork, and the parent's stays its own.
TEST(ProcessIdentityTest, AForkedChildHasItsOwnIdentity) {
  const uint64_t parent = CurrentProcessIdentity();
  ASSERT_EQ(IdentityPid(parent), static_cast<uint64_t>(getpid()));
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0) << strerror(errno);
  const pid_t child = fork();
  ASSERT_GE(child, 0) << strerror(errno);
  if (child == 0) {
    const uint64_t mine = CurrentProcessIdentity();
    const bool right = IdentityPid(mine) == static_cast<uint64_t>(getpid()) && mine != parent &&
                       CurrentProcessIdentity() == mine && IsProcessIdentityAlive(parent);
    const char answer = right ? 'y' : 'n';
    _exit(write(pipe_fds[1], &answer, 1) == 1 ? 0 : 1);
  }
  close(pipe_fds[1]);
  char answer = 0;
  EXPECT_EQ(read(pipe_fds[0], &answer, 1), 1);
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(answer, 'y');
  EXPECT_EQ(CurrentProcessIdentity(), parent);
}

TEST_F(MapTest, HolderAndMarksOfDeadProcessesAreReleased) {
  const uint64_t dead = DeadIdentity();
  // Same pid as this process but another start time: a reused pid is not this process.
  const uint64_t reused = MakeProcessIdentity(IdentityPid(CurrentProcessIdentity()),
                                              (CurrentProcessIdentity() >> 32) + 1);
  EXPECT_TRUE(IsProcessIdentityAlive(CurrentProcessIdentity()));
  EXPECT_FALSE(IsProcessIdentityAlive(dead));
  EXPECT_FALSE(IsProcessIdentityAlive(reused));
  EXPECT_FALSE(IsProcessIdentityAlive(0));

  auto owned = [](uint64_t owner, uint32_t extra) {
    return [owner, extra](SpDirRecord* r) {
      r->ownerId = static_cast<int64_t>(owner);
      r->held = 1;
      r->flags |= extra;
    };
  };
  Put("s3://b/live", kCloudStat, 600000, owned(CurrentProcessIdentity(), kCreateRequested));
  Put("s3://b/dead", kCloudStat, 600000, owned(dead, kDeleteRequested));
  Put("s3://b/reused", kCloudStat, 600000, owned(reused, kCreateRequested));
  EXPECT_TRUE(map_->CheckHolderProcess("s3://b/live"));
  EXPECT_TRUE(map_->CheckCreateRequested("s3://b/live"));
  EXPECT_FALSE(map_->CheckHolderProcess("s3://b/dead"));
  EXPECT_EQ(Get("s3://b/dead")->held, 0);
  // The release stamps the time (a MODIFIED_TIME) and reports the completed creation.
  EXPECT_EQ(Events(), (std::vector<std::pair<std::string, uint32_t>>{{"s3://b/dead", 0x04},
                                                                     {"s3://b/dead", 0x82}}));
  EXPECT_FALSE(map_->CheckDeleteRequested("s3://b/dead"));
  EXPECT_EQ(Get("s3://b/dead")->flags & kDeleteRequested, 0u);
  EXPECT_FALSE(map_->CheckCreateRequested("s3://b/reused"));
  EXPECT_EQ(Get("s3://b/reused")->flags & kCreateRequested, 0u);
  EXPECT_TRUE(Events().empty());  // stale marks go silently
}

TEST_F(MapTest, SynchronisationMarksPublishCompletion) {
  Put("s3://b/f", kCloudStat);
  ASSERT_TRUE(map_->SetNeedsDeleteSynchronization("s3://b/f", map_->NewTransID(), true, true));
  View v = *Get("s3://b/f");
  EXPECT_EQ(v.flags & (kDeleteRequested | kDeletedByAction), kDeleteRequested | kDeletedByAction);
  EXPECT_EQ(static_cast<uint64_t>(v.owner), CurrentProcessIdentity());
  EXPECT_TRUE(Events().empty());
  ASSERT_TRUE(map_->SetNeedsDeleteSynchronization("s3://b/f", map_->NewTransID(), false, false));
  EXPECT_EQ(Events(), (std::vector<std::pair<std::string, uint32_t>>{{"s3://b/f", 0x81}}));
  ASSERT_TRUE(map_->SetNeedsDeleteSynchronization("s3://b/f", map_->NewTransID(), false, false));
  EXPECT_TRUE(Events().empty());

  ASSERT_TRUE(map_->SetNeedsCreateSynchronization("s3://b/f", map_->NewTransID(), true));
  ASSERT_TRUE(map_->SetNeedsCreateSynchronization("s3://b/f", map_->NewTransID(), false));
  EXPECT_EQ(Events(), (std::vector<std::pair<std::string, uint32_t>>{{"s3://b/f", 0x82}}));
  EXPECT_FALSE(map_->SetNeedsCreateSynchronization("s3://b/none", map_->NewTransID(), true));
  EXPECT_FALSE(Get("s3://b/none"));

  for (const char* p : {"s3://b/", "s3://b/x/", "s3://b/x/y/", "s3://"})
    Put(p, kListing | kCreateRequested);
  map_->RecursiveClearCreateRequestedFlag(map_->NewTransID(), "s3://b/x/y/file");
  EXPECT_EQ(Events(), (std::vector<std::pair<std::string, uint32_t>>{
                          {"s3://b/x/y/", 0xC2}, {"s3://b/x/", 0xC2}, {"s3://b/", 0xC2}}));
  EXPECT_NE(Get("s3://")->flags & kCreateRequested, 0u);
}

// ---------------------------------------------------------------------------------------------
// Listed parents and ancestors, directory reads

TEST_F(MapTest, ListedParentTable) {
  struct Case {
    uint32_t parent_flags;
    bool found;
  };
  const Case kCases[] = {
      {kDirlist, true}, {kDirlist | kMinidir, false},
      {kDirent, true},  {kDirent | kCloudStat, false},
      {kListing, true}, {kCloudStat, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.parent_flags);
    Put("s3://b/d/", c.parent_flags);
    SpReadSession s = store_->StartReadSession();
    EXPECT_EQ(map_->RetrieveListedParent(s, "s3://b/d/f") != nullptr, c.found);
    EXPECT_EQ(map_->RetrieveListedParent(s, "s3://b/d/g/") != nullptr, c.found);
  }
  SpReadSession s = store_->StartReadSession();
  EXPECT_EQ(map_->RetrieveListedParent(s, ""), nullptr);
  EXPECT_EQ(map_->RetrieveListedParent(s, "nothing"), nullptr);
}

TEST_F(MapTest, ListedParentMemoAnswersAsTheLookup) {
  Put("s3://b/d/", kListing);
  Put("s3://b/e/", kCloudStat);  // no listing: no listed parent
  Put("s3://b/", kListing);
  SpReadSession s = store_->StartReadSession();
  ListedParentMemo memo;
  // Entries of one parent, then others, back and forth, and paths that have none.
  for (const char* path : {"s3://b/d/f", "s3://b/d/g/", "s3://b/d/h", "s3://b/e/f", "s3://b/d/f",
                           "s3://b/d", "s3://b/d/", "s3://b/e/", "s3://b/d//", "", "nothing",
                           "s3://b/d/f", "s3://b/x/f", "s3://b/d/f"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(map_->RetrieveListedParent(s, path, memo), map_->RetrieveListedParent(s, path));
  }
}

TEST_F(MapTest, ExtendExpiryInOneSessionAnswersAsLookupsOneByOne) {
  // Two directories' entries read in one session, interleaved: the first directory's listing
  // is about to expire (extended at its first entry), the second's is fresh, and some entries
  // have no record. With the parent memo the answers and extensions must be those of the
  // look-ups without it.
  const std::vector<std::string> keys = {"s3://b/a/", "s3://b/a/f1", "s3://b/a/f2",
                                         "s3://b/a/sub/", "s3://b/c/", "s3://b/c/g1"};
  auto seed = [&] {
    {
      SpReadWriteSession w = store_->StartReadWriteSession(map_->NewTransID(), "wipe");
      for (const std::string& k : keys) w.Erase(K(k));
      ASSERT_TRUE(w.Commit());
    }
    PutListing("s3://b/a/", {"s3://b/a/f1", "s3://b/a/f2"}, 10000);
    Put("s3://b/a/sub/", kDirent, 600000);
    PutListing("s3://b/c/", {"s3://b/c/g1"});
  };
  const std::vector<std::string> paths = {"s3://b/a/f1", "s3://b/a/f2", "s3://b/c/g1",
                                          "s3://b/a/f3", "s3://b/a/sub/", "s3://b/a/f1",
                                          "s3://b/c/none", "s3://b/c/g1"};
  struct Answer {
    bool record;
    bool absent;
    uint8_t extended;
  };
  auto run = [&](bool with_memo) {
    std::vector<Answer> out;
    SpReadSession s = store_->StartReadSession();
    ListedParentMemo memo;
    for (const std::string& p : paths) {
      const FoundRecord f = map_->ExtendExpiryIn(s, p, false, 1, false, with_memo ? &memo : nullptr);
      out.push_back(Answer{f.record != nullptr, f.knownAbsent, f.extended});
    }
    return out;
  };
  seed();
  const std::vector<Answer> one_by_one = run(false);
  seed();
  const std::vector<Answer> shared = run(true);
  ASSERT_EQ(shared.size(), one_by_one.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(shared[i].record, one_by_one[i].record);
    EXPECT_EQ(shared[i].absent, one_by_one[i].absent);
    EXPECT_EQ(shared[i].extended, one_by_one[i].extended);
  }
  // The listing about to expire was extended once, at its first entry.
  EXPECT_EQ(shared[0].extended, 2);
  EXPECT_EQ(shared[1].extended, 0);
  EXPECT_GT(Get("s3://b/a/")->expiry, Now() + 30000);
}

TEST_F(MapTest, ListedAncestorTable) {
  struct Case {
    const char* listed;  // the only listed directory
    int depth;
    const char* found;  // nullptr: none
  };
  const Case kCases[] = {
      {"s3://b/x/y/", 0, "s3://b/x/y/"}, {"s3://b/x/", 0, "s3://b/x/"},
      {"s3://b/", 0, "s3://b/"},         {"s3://", 0, "s3://"},
      {"s3://b/", 1, "s3://b/"},         {"s3://", 1, nullptr},
      {"s3://b/x/", 2, "s3://b/x/"},     {"s3://b/", 2, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.listed << " depth " << c.depth);
    for (const char* p : {"s3://b/x/y/", "s3://b/x/", "s3://b/", "s3://"})
      Put(p, std::string(p) == c.listed ? kDirlist : kCloudStat);
    SpReadSession s = store_->StartReadSession();
    std::string path = "s3://b/x/y/z";
    const SpDirRecord* r = map_->RetrieveListedAncestor(s, path, c.depth);
    if (c.found == nullptr) {
      EXPECT_EQ(r, nullptr);
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_STREQ(r->Path(), c.found);
    }
  }
  EXPECT_EQ(PathElementEnd("s3://b/x/y", 1), 6);
  EXPECT_EQ(PathElementEnd("s3://b/", 1), -1);
  EXPECT_EQ(PathElementEnd("nothing", 0), -1);
}

TEST_F(MapTest, ReadDirEntriesDropsAListingWithAnExpiredChild) {
  PutListing("s3://b/d/", {"s3://b/d/a", "s3://b/d/b", "s3://b/d/c"});
  {
    RetrievedRecord rr = map_->OpenAndRetrieveRecord("s3://b/d/");
    auto [list, valid] = map_->ReadDirEntries(rr);
    EXPECT_TRUE(valid);
    EXPECT_EQ(list.size(), 3u);
  }
  Put("s3://b/d/b", kCloudStat | kDeleteRequested);
  {
    RetrievedRecord rr = map_->OpenAndRetrieveRecord("s3://b/d/");
    auto [list, valid] = map_->ReadDirEntries(rr);
    EXPECT_TRUE(valid);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->name(), "s3://b/d/a");
    EXPECT_EQ(list[0]->baseName(), "a");
    EXPECT_EQ(list[0]->kind(), 'F');
  }
  Put("s3://b/d/c", kCloudStat, -1000);
  RetrievedRecord rr = map_->OpenAndRetrieveRecord("s3://b/d/");
  auto [list, valid] = map_->ReadDirEntries(rr);
  EXPECT_FALSE(valid);
  EXPECT_TRUE(list.empty());
}

// ---------------------------------------------------------------------------------------------
// Listings

TEST_F(MapTest, ChildMissingFromTwoListingsIsMarkedThenErased) {
  ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), "s3://b/d",
                                    {File("s3://b/d/a"), File("s3://b/d/b")}, nullptr, 0));
  EXPECT_EQ(Events(), (std::vector<std::pair<std::string, uint32_t>>{{"s3://b/d/", 0x42}}));
  View d = *Get("s3://b/d/");
  EXPECT_EQ(d.flags & kListing, kListing);
  EXPECT_EQ(d.entries.size(), 2u);
  EXPECT_EQ(Get("s3://b/")->entries, std::vector<SpKey128>{K("s3://b/d/")});

  ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), "s3://b/d/", {File("s3://b/d/a")}, nullptr,
                                    InsertOption::kQuietMask));
  EXPECT_EQ(Events(), (std::vector<std::pair<std::string, uint32_t>>{{"s3://b/d/b", 0x01}}));
  ASSERT_TRUE(Get("s3://b/d/b"));
  EXPECT_EQ(Get("s3://b/d/b")->flags, kDeletedByUpdate);
  {
    RetrievedRecord rr = map_->OpenAndRetrieveRecord("s3://b/d/");
    EXPECT_EQ(map_->ReadDirEntries(rr).first.size(), 1u);
  }
  ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), "s3://b/d/", {File("s3://b/d/a")}, nullptr,
                                    InsertOption::kQuietMask));
  EXPECT_FALSE(Get("s3://b/d/b"));
  EXPECT_TRUE(Get("s3://b/d/a"));
  EXPECT_TRUE(Events().empty());
}

// A look-up sent before a listing of its directory found the name gone, or before a listing
// wrote over the mark of this mount's ended delete, is answered after it: the name stays gone
// (the look's answer is older than what the listing told). One sent after that listing brings
// the name back.
TEST_F(MapTest, ALookAnsweredAfterItsNameWasFoundGoneDoesNotBringItBack) {
  const std::string d = "s3://b/late/";
  const std::string f = d + "f";
  ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), d, {File(f), File(d + "g")}, nullptr, 0));
  const HideEnum::LxTransID sent = map_->NewTransID();  // the look goes out
  ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), d, {File(d + "g")}, nullptr,
                                    InsertOption::kQuietMask));
  ASSERT_TRUE(Get(f).has_value());
  ASSERT_EQ(Get(f)->flags, kDeletedByUpdate);
  map_->AddFileEntry(sent, File(f), nullptr, AddOption::kLearned);  // its answer arrives
  ASSERT_TRUE(Get(f).has_value());
  EXPECT_EQ(Get(f)->flags & kDeletionMask, kDeletedByUpdate) << "the name came back";
  map_->AddFileEntry(map_->NewTransID(), File(f), nullptr, AddOption::kLearned);
  ASSERT_TRUE(Get(f).has_value());
  EXPECT_EQ(Get(f)->flags & kDeletionMask, 0u) << "a later look found it and it stayed gone";
}

// A directory's record carries the tag of its marker object from the directory's own listing;
// the directory is then shown under another tag: by its parent's listing, as a common prefix
// (which carries none), or by a look-up that finds its marker rewritten. The record written
// then keeps the names the directory listed, whether the old record was current or had
// expired, so that the directory's next listing marks a name it no longer shows as removed. A
// record written without them had that listing pass over the name, whose own record went on
// answering for a file another client had removed.
TEST_F(MapTest, ADirectoryShownUnderAnotherTagKeepsItsNames) {
  struct Case {
    const char* name;
    std::function<void(const std::string& parent, const std::string& dir)> show;
  };
  const Case kCases[] = {
      {"the parent's listing",
       [&](const std::string& parent, const std::string& dir) {
         const auto prefix = std::make_shared<TransportRecord>('D', dir, "d", "", 0, 0);
         ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), parent, {prefix}, nullptr,
                                           InsertOption::kQuietMask));
       }},
      {"a look-up of the directory",
       [&](const std::string&, const std::string& dir) {
         const auto rewritten = std::make_shared<TransportRecord>('D', dir, "d", "m2", 0, 6000);
         map_->AddFileAndOrDirEntry(map_->NewTransID(), "", nullptr, rewritten, nullptr, nullptr,
                                    8);
       }},
  };
  const TransportList none;
  int n = 0;
  for (const Case& c : kCases) {
    for (const bool expired : {false, true}) {
      SCOPED_TRACE(std::string(c.name) +
                   (expired ? ", the record expired" : ", the record current"));
      const std::string parent = "gs://b/" + std::to_string(++n) + "/";
      const std::string dir = parent + "d/";
      const std::string file = dir + "f";
      const auto marker = std::make_shared<TransportRecord>('D', dir, "d", "m1", 0, 5000);
      const TransportList listed = {File(file)};
      map_->AddFileAndOrDirEntry(map_->NewTransID(), dir, nullptr, marker, &listed, nullptr, 8);
      ASSERT_TRUE(Get(dir).has_value());
      ASSERT_EQ(Get(dir)->second, "m1");
      ASSERT_EQ(Get(dir)->entries, std::vector<SpKey128>{K(file)});
      if (expired) {
        SpReadWriteSession s = store_->StartReadWriteSession(map_->NewTransID(), "test");
        SpDirRecord* r = s.GetDirRecordForUpdate(K(dir));
        ASSERT_NE(r, nullptr);
        r->base.SetExpiryAt(Now() - 1);
        ASSERT_TRUE(s.Commit());
      }
      c.show(parent, dir);
      EXPECT_NE(Get(dir)->second, "m1");
      EXPECT_EQ(Get(dir)->entries, std::vector<SpKey128>{K(file)});
      map_->AddFileAndOrDirEntry(map_->NewTransID(), dir, nullptr, marker, &none, nullptr, 8);
      ASSERT_TRUE(Get(file).has_value());
      EXPECT_EQ(Get(file)->flags & kDeletionMask, kDeletedByUpdate);
    }
  }
}

// The record a parent's listing writes anew for a current directory keeps its marks with the
// process they name: a move into the directory by a process that died since leaves a mark that
// the directory's next listing clears, where a mark taken over by this process would stay.
TEST_F(MapTest, ADirectoryWrittenAnewKeepsItsMarksWithTheirProcess) {
  const uint64_t dead = DeadIdentity();
  const std::string dir = "gs://b/p/d/";
  const auto marker = std::make_shared<TransportRecord>('D', dir, "d", "m1", 0, 5000);
  const TransportList listed = {File(dir + "f")};
  map_->AddFileAndOrDirEntry(map_->NewTransID(), dir, nullptr, marker, &listed, nullptr, 8);
  {
    SpReadWriteSession s = store_->StartReadWriteSession(map_->NewTransID(), "test");
    SpDirRecord* r = s.GetDirRecordForUpdate(K(dir));
    ASSERT_NE(r, nullptr);
    r->StoreFlags(r->LoadFlags() | kWroteFile);
    r->ownerId = static_cast<int64_t>(dead);
    ASSERT_TRUE(s.Commit());
  }
  const auto prefix = std::make_shared<TransportRecord>('D', dir, "d", "", 0, 0);
  ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), "gs://b/p/", {prefix}, nullptr,
                                    InsertOption::kQuietMask));
  EXPECT_EQ(Get(dir)->owner, static_cast<int64_t>(dead));
  map_->AddFileAndOrDirEntry(map_->NewTransID(), dir, nullptr, marker, &listed, nullptr, 8);
  EXPECT_EQ(Get(dir)->flags & kWroteFile, 0u);
}

// A listing gives its directory the time of a newer child only for an object no mount made: a
// link's records and an object that carries its own attributes were made through a mount,
// which changed the directory's own attributes then (their store may end after a time set on
// the directory since, which must stay).
TEST_F(MapTest, OnlyAForeignChildGivesItsDirectoryItsTime) {
  constexpr uint64_t kLater = 9000000;  // ms
  CloudList::TransportStat stat;
  stat.mode = S_IFREG | 0640;
  stat.mtime = {9000, 0};
  struct Case {
    const char* name;
    TransportPtr child;
    int64_t shown;  // the directory's time afterwards, in seconds
  };
  const Case kCases[] = {
      {"a plain object", File("s3://b/d0/a", 1, kLater), 9000},
      {"a further name's records",
       std::make_shared<CloudList::TransportRecordHardLink>("s3://b/d1/a", "a", "", stat,
                                                            "/d1/first", kLater, false, false, 7,
                                                            std::vector<std::string>{}),
       0},
      {"a symbolic link's record",
       std::make_shared<CloudList::TransportRecordSymlink>("s3://b/d2/a", "a", "", "t", kLater),
       0},
      {"an object carrying its attributes",
       std::make_shared<CloudList::TransportRecordStat>('F', "s3://b/d3/a", "a", "e1", kLater,
                                                        stat),
       0},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string d = "s3://b/d" + std::to_string(n++) + "/";
    ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), d, {c.child}, nullptr, 1));
    const std::optional<View> v = Get(d);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->stat.mtime.sec, c.shown);
  }
}

TEST_F(MapTest, CreatedChildIsProtectedForItsWindow) {
  struct Case {
    int64_t age_ms;
    bool kept;
  };
  const Case kCases[] = {{5 * 60000, true}, {11 * 60000, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.age_ms);
    const std::string d = "s3://b/p" + std::to_string(c.age_ms) + "/";
    ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), d, {File(d + "a")}, nullptr, 1));
    {
      // A file this process created and the cloud does not list yet.
      CommonCacheMetadataMap::Frame frame(*map_, map_->NewTransID(), "create", true);
      ASSERT_TRUE(map_->JustAddFileEntry(frame.Context(), File(d + "new"), nullptr, kCloudStat,
                                         kCreateRequested, 1));
      ASSERT_TRUE(map_->AddToParentDirectory(frame.Session(), d + "new", 3, 0));
      SpDirRecord* r = frame.Session().GetDirRecordForUpdate(K(d + "new"));
      ASSERT_NE(r, nullptr);
      r->addTime = Now() - c.age_ms;
      ASSERT_TRUE(frame.Finish());
    }
    sink_->Take();
    ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), d, {File(d + "a")}, nullptr, 1));
    const View v = *Get(d + "new");
    EXPECT_EQ((v.flags & kDeletionMask) == 0, c.kept);
    EXPECT_EQ(Events().size(), c.kept ? 0u : 1u);
    RetrievedRecord rr = map_->OpenAndRetrieveRecord(d);
    EXPECT_EQ(map_->ReadDirEntries(rr).first.size(), c.kept ? 2u : 1u);
  }
}

// A directory whose listing names a file its live creator has not stored yet outlives the
// collection of expired records with the file: the bucket's listing lacks the name, so the
// next listing of the directory shows it only from the directory's entries. (The file's own
// record was kept, but the directory's went once it and its parent had expired, and the file
// dropped out of ls while its upload was still being retried.)
TEST_F(MapTest, ADirectoryListingAFileStillBeingCreatedOutlivesTheCollection) {
  const std::string d = "s3://b/held/";
  ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), "s3://b/", {Dir(d)}, nullptr, 1));
  ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), d, {File(d + "a")}, nullptr, 1));
  {
    CommonCacheMetadataMap::Frame frame(*map_, map_->NewTransID(), "create", true);
    ASSERT_TRUE(map_->JustAddFileEntry(frame.Context(), File(d + "new"), nullptr, kCloudStat,
                                       kCreateRequested, 1));
    ASSERT_TRUE(map_->AddToParentDirectory(frame.Session(), d + "new", 3, 0));
    ASSERT_TRUE(frame.Finish());
  }
  {
    SpReadWriteSession s = store_->StartReadWriteSession(map_->NewTransID(), "age");
    for (const std::string& p : {std::string("s3://"), std::string("s3://b/"), d, d + "a",
                                 d + "new"}) {
      ASSERT_NE(s.GetWritable(K(p)), nullptr) << p;
      s.GetWritable(K(p))->SetExpiryAt(Now() - 600000);
    }
    ASSERT_TRUE(s.Commit());
  }
  SpCollectionControl* control = store_->Control();
  control->Store(control->lastStart, 0);
  store_->GarbageCollect(5000, 500, 10);
  ASSERT_TRUE(Get(d + "new"));
  ASSERT_TRUE(Get(d)) << "the directory naming a file still being created was collected";
  ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), d, {File(d + "a")}, nullptr, 1));
  RetrievedRecord rr = map_->OpenAndRetrieveRecord(d);
  EXPECT_EQ(map_->ReadDirEntries(rr).first.size(), 2u);
}

TEST_F(MapTest, MarksOfAnotherProcessLastAsLongAsItLives) {
  const std::string d = "s3://b/m/";
  ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), d, {File(d + "a")}, nullptr, 1));
  const std::string path = dir_.path();
  test::Child other([&](test::Child& self) {
    SharePersist store(path, nullptr);
    CommonCacheMetadataMap map(&store);
    if (!store.Good() || !map.AddFilePlaceHolderEntry(map.NewTransID(), d + "new", true, 1))
      return 10;
    self.TellParent('c');
    self.WaitParent();
    return 0;
  });
  ASSERT_EQ(other.WaitChild(), 'c');
  EXPECT_EQ(IdentityPid(static_cast<uint64_t>(Get(d + "new")->owner)),
            static_cast<uint64_t>(other.pid()));
  ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), d, {File(d + "a")}, nullptr, 1));
  EXPECT_EQ(Get(d + "new")->flags & kDeletionMask, 0u);
  EXPECT_TRUE(map_->CheckCreateRequested(d + "new"));
  EXPECT_TRUE(map_->ExtendExpiry(d + "new", false, 1, false));

  other.Tell('x');
  ASSERT_EQ(other.Wait(), 0);
  EXPECT_FALSE(map_->ExtendExpiry(d + "new", false, 1, false));
  EXPECT_FALSE(map_->CheckCreateRequested(d + "new"));
  sink_->Take();
  ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), d, {File(d + "a")}, nullptr, 1));
  EXPECT_EQ(Get(d + "new")->flags, kDeletedByUpdate);
  EXPECT_EQ(Events(), (std::vector<std::pair<std::string, uint32_t>>{{d + "new", 0x01}}));
}

TEST_F(MapTest, ListedChildPendingDeletionStaysDeleted) {
  const std::string d = "s3://b/q/";
  ASSERT_TRUE(
      map_->InsertDirObject(map_->NewTransID(), d, {File(d + "a"), File(d + "b")}, nullptr, 1));
  ASSERT_TRUE(map_->SetNeedsDeleteSynchronization(d + "b", map_->NewTransID(), true, true));
  ASSERT_TRUE(
      map_->InsertDirObject(map_->NewTransID(), d, {File(d + "a"), File(d + "b")}, nullptr, 1));
  EXPECT_EQ(Get(d + "b")->flags & kDeletionMask, kDeletedByAction);
  RetrievedRecord rr = map_->OpenAndRetrieveRecord(d);
  const auto [list, valid] = map_->ReadDirEntries(rr);
  EXPECT_TRUE(valid);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->name(), d + "a");
}

// A name whose queued delete this mount owes, shown again by the bucket before the delete ran
// (a look-up, a listing that names it, a listing of its parent): it stays deleted in every
// way the bucket can show it. Once the delete has failed for good the same showing brings it
// back.
TEST_F(MapTest, NameWithAPendingDeleteStaysDeletedWhateverTheBucketShows) {
  const std::string d = "s3://b/p/";
  struct Case {
    const char* name;
    std::string path;  // the record path
    std::function<void(const std::string&)> show;
  };
  auto file = [](const std::string& p) { return File(p); };
  auto dir = [](const std::string& p) { return Dir(p.substr(0, p.size() - 1)); };
  const Case kCases[] = {
      {"look-up of a file", d + "f1",
       [&](const std::string& p) {
         map_->AddFileEntry(map_->NewTransID(), file(p), nullptr, AddOption::kLearned);
       }},
      {"listing that names the file", d + "f2",
       [&](const std::string& p) {
         map_->AddFileAndOrDirEntry(map_->NewTransID(), "", file(p), nullptr, nullptr, nullptr, 8);
       }},
      {"listing that names the directory's marker", d + "e1/",
       [&](const std::string& p) {
         map_->AddFileAndOrDirEntry(map_->NewTransID(), "", nullptr, dir(p), nullptr, nullptr, 8);
       }},
      {"listing of the empty directory itself", d + "e2/",
       [&](const std::string& p) {
         const TransportList none;
         map_->AddFileAndOrDirEntry(map_->NewTransID(), p, nullptr, dir(p), &none, nullptr, 8);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool is_dir = c.path.back() == '/';
    if (is_dir) {
      ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), c.path, {}, nullptr,
                                        InsertOption::kMarkCreated));
    } else {
      ASSERT_TRUE(map_->AddFilePlaceHolderEntry(map_->NewTransID(), c.path, true, 0));
    }
    // rm / rmdir: the record is deleted, then the delete is queued (and marked).
    ASSERT_TRUE(map_->DeleteObject(map_->NewTransID(), c.path, is_dir ? 0 : 3, 4, 0));
    ASSERT_TRUE(map_->SetNeedsDeleteSynchronization(c.path, map_->NewTransID(), true, true));
    c.show(c.path);
    ASSERT_TRUE(Get(c.path).has_value());
    EXPECT_EQ(Get(c.path)->flags & (kDeletionMask | kDeleteRequested),
              kDeletedByAction | kDeleteRequested);
    EXPECT_TRUE(map_->CheckDeleteRequested(c.path));
    // The delete failed: the mark goes and the record expires, so the name is asked for
    // again and shows.
    ASSERT_TRUE(map_->SetDeleteSynchronizationFailed(c.path, map_->NewTransID()));
    c.show(c.path);
    EXPECT_EQ(Get(c.path)->flags & kDeletionMask, 0u);
    EXPECT_GT(Get(c.path)->flags, 0xFFFFu);
  }
}

// rmdir's own look after the delete (or any look-up) sent its listing while the queued delete
// still ran, and the answer, still naming what was deleted, is stored after the delete ended:
// the name stays deleted. A listing sent after the end tells what the bucket holds.
TEST_F(MapTest, AListingSentBeforeTheDeleteEndedDoesNotBringTheNameBack) {
  const std::string d = "s3://b/r/";
  auto dir = [](const std::string& p) { return Dir(p.substr(0, p.size() - 1)); };
  struct Case {
    const char* name;
    std::string path;
    std::function<void(HideEnum::LxTransID, const std::string&)> show;
  };
  const Case kCases[] = {
      {"look-up of a file", d + "f",
       [&](HideEnum::LxTransID id, const std::string& p) {
         map_->AddFileEntry(id, File(p), nullptr, AddOption::kLearned);
       }},
      {"listing that names the directory's marker", d + "e/",
       [&](HideEnum::LxTransID id, const std::string& p) {
         map_->AddFileAndOrDirEntry(id, "", nullptr, dir(p), nullptr, nullptr, 8);
       }},
      {"listing of the empty directory itself", d + "e2/",
       [&](HideEnum::LxTransID id, const std::string& p) {
         const TransportList none;
         map_->AddFileAndOrDirEntry(id, p, nullptr, dir(p), &none, nullptr, 8);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool is_dir = c.path.back() == '/';
    if (is_dir) {
      ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), c.path, {}, nullptr,
                                        InsertOption::kMarkCreated));
    } else {
      ASSERT_TRUE(map_->AddFileEntry(map_->NewTransID(), File(c.path), nullptr, 0));
    }
    ASSERT_TRUE(map_->DeleteObject(map_->NewTransID(), c.path, is_dir ? 0 : 3, 4, 0));
    ASSERT_TRUE(map_->SetNeedsDeleteSynchronization(c.path, map_->NewTransID(), true, true));
    const HideEnum::LxTransID sent = map_->NewTransID();  // the listing goes out
    ASSERT_TRUE(map_->SetNeedsDeleteSynchronization(c.path, map_->NewTransID(), false, false));
    c.show(sent, c.path);  // its answer arrives after the delete ended
    ASSERT_TRUE(Get(c.path).has_value());
    EXPECT_EQ(Get(c.path)->flags & kDeletionMask, kDeletedByAction);
    // A listing sent now still naming the name: another client made it again.
    c.show(map_->NewTransID(), c.path);
    EXPECT_EQ(Get(c.path)->flags & kDeletionMask, 0u);
    EXPECT_GT(Get(c.path)->flags, 0xFFFFu);
  }
}

// A listing of a directory sent before a change this mount made in it (an unlink, a rename
// inside it, a create) is stored only after the change's records have expired: its answer is
// older than the change all the same. The change stays: the names it removed stay deleted and
// the names it made stay, in their records and in what a directory read answers; a listing
// sent after the change, naming what the bucket holds then, is stored as usual.
TEST_F(MapTest, AListingSentBeforeAChangeKeepsTheChangeWhenItsRecordsHaveExpired) {
  // The records' expiry set to the past in place, as time would (their writer stays).
  auto age = [&](const std::string& path) {
    SpReadWriteSession s = store_->StartReadWriteSession(map_->NewTransID(), "test");
    SpDirRecord* r = s.GetDirRecordForUpdate(K(path));
    ASSERT_NE(r, nullptr) << path;
    r->base.SetExpiryAt(Now() - 1);
    ASSERT_TRUE(s.Commit());
  };
  auto settle_delete = [&](const std::string& path) {
    ASSERT_TRUE(map_->SetNeedsDeleteSynchronization(path, map_->NewTransID(), true, true));
    ASSERT_TRUE(map_->SetNeedsDeleteSynchronization(path, map_->NewTransID(), false, false));
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& d)> change;
    std::set<std::string> gone;
    std::set<std::string> after;  // the names in the directory
  };
  const Case kCases[] = {
      {"unlink",
       [&](const std::string& d) {
         ASSERT_TRUE(map_->DeleteObject(map_->NewTransID(), d + "a", 3, kDeletedByAction, 0));
         settle_delete(d + "a");
       },
       {"a"},
       {"b"}},
      {"rename inside the directory",
       [&](const std::string& d) {
         ASSERT_TRUE(map_->InsertCopy(map_->NewTransID(), d + "a", d + "c", true, 0));
         ASSERT_TRUE(map_->DeleteObject(map_->NewTransID(), d + "a", 3, kDeletedByAction, 0));
         settle_delete(d + "a");
       },
       {"a"},
       {"b", "c"}},
      {"create",
       [&](const std::string& d) {
         const std::string path = d + "n";
         ASSERT_TRUE(map_->AddFilePlaceHolderEntry(map_->NewTransID(), path, true, 0));
         ASSERT_TRUE(map_->SetNeedsCreateSynchronization(path, map_->NewTransID(), false));
         ASSERT_TRUE(map_->UpdateFileEntryAdaptor(
             map_->NewTransID(), K(path), 2, SpTimeField{2001, 0, 0}, ForceChange{}, -1, -1, -1,
             kCloudStat, UpdateOption::kStoredTime, 0));
       },
       {},
       {"a", "b", "n"}},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string d = "s3://b/race" + std::to_string(++n) + "/";
    auto names_of = [&](const std::set<std::string>& bases) {
      std::set<std::string> out;
      for (const std::string& b : bases) out.insert(d + b);
      return out;
    };
    auto listing = [&](const std::set<std::string>& bases) {
      TransportList out;
      for (const std::string& b : bases) out.push_back(File(d + b));
      return out;
    };
    ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), d, listing({"a", "b"}), nullptr, 1));
    const HideEnum::LxTransID sent = map_->NewTransID();  // the listing goes out
    c.change(d);
    // Every record of the directory expires before the listing's answer is stored.
    for (const char* name : {"", "a", "b", "c", "n"}) {
      if (Get(d + name).has_value()) age(d + name);
    }
    map_->InsertDirObject(sent, d, listing({"a", "b"}), nullptr, 1);
    for (const std::string& name : c.gone) {
      const std::optional<View> v = Get(d + name);
      EXPECT_TRUE(!v.has_value() || (v->flags & kDeletionMask) != 0 || v->flags <= 0xFFFF)
          << name << " came back, flags " << std::hex << (v ? v->flags : 0);
    }
    for (const std::string& name : c.after) {
      if (name == "a" || name == "b") continue;
      const std::optional<View> v = Get(d + name);
      ASSERT_TRUE(v.has_value()) << name;
      EXPECT_EQ(v->flags & kDeletionMask, 0u) << name << " flags " << std::hex << v->flags;
      EXPECT_GT(v->flags, 0xFFFFu) << name;
    }
    {
      // A directory read answers the change, or lists the directory again.
      RetrievedRecord rr = map_->OpenAndRetrieveRecord(d);
      auto [listed, valid] = map_->ReadDirEntries(rr);
      if (valid) {
        std::set<std::string> names;
        for (const TransportPtr& e : listed) names.insert(e->name());
        EXPECT_EQ(names, names_of(c.after));
      }
    }
    // A listing sent now shows what the bucket holds after the change.
    ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), d, listing(c.after), nullptr, 1));
    RetrievedRecord rr = map_->OpenAndRetrieveRecord(d);
    auto [listed, valid] = map_->ReadDirEntries(rr);
    std::set<std::string> names;
    for (const TransportPtr& e : listed) names.insert(e->name());
    EXPECT_TRUE(valid);
    EXPECT_EQ(names, names_of(c.after));
  }
}

// A new file's first upload ends while a look at its directory (or at the name) is under way:
// the look was sent before the upload stored the object, so its answer lacks the name, and it
// is stored after the end of the upload cleared the create's mark. The name stays, with its
// size, in the records and the directory's listing, and nothing reports it deleted or
// vanished. A look sent after the upload ended that still lacks the name tells that another
// client removed it: the name goes then.
TEST_F(MapTest, ALookSentBeforeTheFirstUploadEndedKeepsTheNewName) {
  std::vector<std::string> vanished;
  SetVanishedNamesHook([&](const std::vector<std::string>& names) {
    vanished.insert(vanished.end(), names.begin(), names.end());
  });
  struct Case {
    const char* name;
    std::function<void(HideEnum::LxTransID, const std::string& d)> answer;  // lacks the name
  };
  const Case kCases[] = {
      {"listing of the directory",
       [&](HideEnum::LxTransID id, const std::string& d) {
         map_->InsertDirObject(id, d, {File(d + "kept")}, nullptr, InsertOption::kQuietMask);
       }},
      {"listing of the directory with its own record",
       [&](HideEnum::LxTransID id, const std::string& d) {
         const TransportList listed = {File(d + "kept")};
         map_->AddFileAndOrDirEntry(id, d, nullptr, Dir(d.substr(0, d.size() - 1)), &listed,
                                    nullptr, 8);
       }},
      {"look-up of the name",
       [&](HideEnum::LxTransID id, const std::string& d) {
         map_->InjectMissing(id, d + "new", 5, kDeletedByStat, 8);
       }},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string d = "s3://b/up" + std::to_string(++n) + "/";
    const std::string path = d + "new";
    PutListing(d, {d + "kept"});
    // The create: a placeholder with its mark, then the open's time.
    const SpTimeField opened{2000, 0, 0};
    ASSERT_TRUE(map_->AddFilePlaceHolderEntry(map_->NewTransID(), path, true, 0));
    ASSERT_TRUE(map_->UpdateFileEntryAdaptor(map_->NewTransID(), K(path), -1, opened, ForceChange{},
                                             -1, -1, -1, kCloudStat, UpdateOption::kKeepSize, 0));
    const HideEnum::LxTransID sent = map_->NewTransID();  // the look goes out
    // The upload stores the object and settles the create.
    ASSERT_TRUE(map_->SetNeedsCreateSynchronization(path, map_->NewTransID(), false));
    ASSERT_TRUE(map_->UpdateFileEntryAdaptor(map_->NewTransID(), K(path), 2,
                                             SpTimeField{2001, 0, 0}, ForceChange{}, -1, -1, -1,
                                             kCloudStat, UpdateOption::kStoredTime, 0));
    ASSERT_FALSE(map_->CheckCreateRequested(path));
    sink_->Take();
    vanished.clear();
    c.answer(sent, d);  // its answer arrives now
    ASSERT_TRUE(Get(path).has_value());
    EXPECT_EQ(Get(path)->flags & kDeletionMask, 0u) << "flags " << std::hex << Get(path)->flags;
    EXPECT_GT(Get(path)->flags, 0xFFFFu);
    EXPECT_EQ(Get(path)->stat.size, 2u);
    {
      RetrievedRecord rr = map_->OpenAndRetrieveRecord(d);
      auto [listed, valid] = map_->ReadDirEntries(rr);
      std::set<std::string> names;
      for (const TransportPtr& e : listed)
        names.insert(e->name());
      EXPECT_TRUE(valid);
      EXPECT_EQ(names, (std::set<std::string>{d + "kept", path}));
    }
    for (const ChangeEvent& e : sink_->Take())
      EXPECT_NE(e.path, path) << "event " << e.type;
    EXPECT_TRUE(vanished.empty());
    // The same answer to a look sent now: the name is no longer in the bucket.
    c.answer(map_->NewTransID(), d);
    const std::optional<View> after = Get(path);
    EXPECT_TRUE(!after.has_value() || (after->flags & kDeletionMask) != 0) << "the name stayed";
  }
  SetVanishedNamesHook(nullptr);
}

// Two listings of a directory meet a new file whose first upload is ending: one whose request
// went out after the store (a tree refresh's page of the directory) shows the object, one that
// went out before it but is counted later (the directory's own refresh, asked after the tree's)
// does not. The name stays, still being created, until its upload's end records it, and its
// record lives as long as the listing that names it. (The first listing replaced the placeholder
// with the listed object, dropping the create's mark, and the second then removed a stored file
// from ls and stat.)
TEST_F(MapTest, AListingShowingANewNameBeforeItsUploadEndedLeavesItToItsCreator) {
  const std::string d = "s3://b/cr/";
  const std::string path = d + "new";
  PutListing(d, {d + "kept"});
  // The create as the mount makes it: the placeholder, the open's time, the write mark.
  ASSERT_TRUE(map_->AddFilePlaceHolderEntry(map_->NewTransID(), path, true, 0));
  ASSERT_TRUE(map_->UpdateFileEntryAdaptor(map_->NewTransID(), K(path), -1, SpTimeField{2000, 0, 0},
                                           ForceChange{}, -1, -1, -1, kCloudStat,
                                           UpdateOption::kKeepSize, 0));
  ASSERT_TRUE(map_->SetWriteMark(path, map_->NewTransID(), true));
  {
    // A create older than the records' expiry (a large file still being written).
    SpReadWriteSession s = store_->StartReadWriteSession(map_->NewTransID(), "age");
    ASSERT_NE(s.GetWritable(K(path)), nullptr);
    s.GetWritable(K(path))->SetExpiryAt(Now() - 1);
    ASSERT_TRUE(s.Commit());
  }
  const HideEnum::LxTransID tree = map_->NewTransID();
  const HideEnum::LxTransID own = map_->NewTransID();
  auto names_listed = [&] {
    RetrievedRecord rr = map_->OpenAndRetrieveRecord(d);
    auto [listed, valid] = map_->ReadDirEntries(rr);
    EXPECT_TRUE(valid) << "the directory's listing is not usable";
    std::set<std::string> names;
    for (const TransportPtr& e : listed)
      names.insert(e->name());
    return names;
  };
  ASSERT_TRUE(map_->InsertDirObject(tree, d, {File(d + "kept"), File(path, 7)}, nullptr,
                                    InsertOption::kQuietMask));
  EXPECT_EQ(names_listed(), (std::set<std::string>{d + "kept", path}));
  ASSERT_TRUE(map_->InsertDirObject(own, d, {File(d + "kept")}, nullptr, InsertOption::kQuietMask));
  ASSERT_TRUE(Get(path).has_value());
  EXPECT_EQ(Get(path)->flags & kDeletionMask, 0u) << "flags " << std::hex << Get(path)->flags;
  EXPECT_TRUE(map_->CheckCreateRequested(path));
  EXPECT_EQ(names_listed(), (std::set<std::string>{d + "kept", path}));
  // The upload's end settles the create and records the stored object.
  ASSERT_TRUE(map_->SetNeedsCreateSynchronization(path, map_->NewTransID(), false));
  ASSERT_TRUE(map_->UpdateFileEntryAdaptor(map_->NewTransID(), K(path), 7, SpTimeField{2001, 0, 0},
                                           ForceChange{}, -1, -1, -1, kCloudStat,
                                           UpdateOption::kStoredTime, 0));
  ASSERT_TRUE(Get(path).has_value());
  EXPECT_EQ(Get(path)->flags & kDeletionMask, 0u);
  EXPECT_EQ(Get(path)->stat.size, 7u);
  EXPECT_EQ(names_listed(), (std::set<std::string>{d + "kept", path}));
}

// A listing no longer shows a name this process held (another client removed it): the name
// goes to the vanished-names hook once the listing is committed, for the kernel to drop; a
// name already known deleted, or still listed, does not.
TEST_F(MapTest, ANameAListingNoLongerShowsIsHandedToTheVanishedHook) {
  std::vector<std::string> vanished;
  SetVanishedNamesHook([&](const std::vector<std::string>& names) {
    vanished.insert(vanished.end(), names.begin(), names.end());
  });
  const std::string d = "s3://b/v/";
  ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), d,
                                    {File(d + "a"), File(d + "b"), Dir(d + "c")}, nullptr, 1));
  EXPECT_TRUE(vanished.empty());
  ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), d, {File(d + "a")}, nullptr,
                                    InsertOption::kQuietMask));
  std::sort(vanished.begin(), vanished.end());
  EXPECT_EQ(vanished, (std::vector<std::string>{d + "b", d + "c"}));
  vanished.clear();
  // Listed once more without them: they are no news any more.
  ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), d, {File(d + "a")}, nullptr,
                                    InsertOption::kQuietMask));
  EXPECT_TRUE(vanished.empty());
  SetVanishedNamesHook(nullptr);
}

// The queued delete of a listed name failed for good (after the back end's own expiry of the
// record, as the providers do): the record is no longer deleted or marked, and neither it nor
// the fresh listing of its directory answers for the name any more, so the next look asks the
// bucket. What is published is the name's CREATED|COMPLETED marked as a failed delete, never a
// DELETED|COMPLETED. Without a mark (a withdrawn delete) nothing changes or is published.
TEST_F(MapTest, AFailedDeleteShowsTheNameAgainAndIsNoDelete) {
  struct Case {
    const char* name;
    std::string path;
    uint32_t type;
  };
  const std::string d = "s3://b/fd/";
  const Case kCases[] = {
      {"file", d + "f", FsEvent::CREATED | FsEvent::COMPLETED},
      {"directory", d + "sub/", FsEvent::CREATED | FsEvent::COMPLETED | FsEvent::IS_DIR},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PutListing(d, {d + "keep", c.path});
    ASSERT_TRUE(map_->DeleteObject(map_->NewTransID(), c.path, c.path.back() == '/' ? 0 : 3,
                                   kDeletedByAction, 0));
    ASSERT_TRUE(map_->SetNeedsDeleteSynchronization(c.path, map_->NewTransID(), true, true));
    {
      RetrievedRecord rr = map_->OpenAndRetrieveRecord(d);
      const auto [list, valid] = map_->ReadDirEntries(rr);
      ASSERT_TRUE(valid);
      ASSERT_EQ(list.size(), 1u);  // hidden while the delete is owed
    }
    map_->MakeExpired(map_->NewTransID(), c.path, 5);
    sink_->Take();

    ASSERT_TRUE(map_->SetDeleteSynchronizationFailed(c.path, map_->NewTransID()));
    const View v = *Get(c.path);
    EXPECT_EQ(v.flags & (kDeletionMask | kDeleteRequested), 0u);
    EXPECT_EQ(v.owner, 0);
    EXPECT_FALSE(map_->CheckDeleteRequested(c.path));
    // Neither the record (renewed by nothing) nor the listing answers: the bucket is asked.
    EXPECT_LT(v.expiry, Now());
    RetrievedRecord found = map_->ExtendExpiry(c.path, false, 1, false);
    EXPECT_FALSE(found);
    EXPECT_FALSE(found.knownAbsent);
    found.Reset();
    RetrievedRecord rr = map_->OpenAndRetrieveRecord(d);
    EXPECT_FALSE(map_->ReadDirEntries(rr).second);
    rr.Reset();
    const std::vector<ChangeEvent> events = sink_->Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].path, c.path);
    EXPECT_EQ(events[0].type, c.type);
    EXPECT_TRUE(events[0].deleteFailed);

    // Once more, or for a record without a mark: nothing.
    EXPECT_TRUE(map_->SetDeleteSynchronizationFailed(c.path, map_->NewTransID()));
    EXPECT_TRUE(Events().empty());
  }
  EXPECT_FALSE(map_->SetDeleteSynchronizationFailed("s3://b/none", map_->NewTransID()));
  EXPECT_FALSE(Get("s3://b/none"));
}

// The first upload of a name this process created failed: no placeholder of it stays. The next
// listing of its directory, which does not find it in the bucket, leaves it out (an injected
// entry would be kept as a create still on its way), the record answers nothing (the bucket is
// asked), DELETED|COMPLETED is published and the name goes to whoever caches names above the
// store. A name whose create was settled, or one without a record, is left alone.
TEST_F(MapTest, AFailedFirstUploadLeavesNoPlaceholderOfItsName) {
  const std::string d = "s3://b/made/";
  std::vector<std::string> vanished;
  SetVanishedNamesHook([&](const std::vector<std::string>& names) {
    vanished.insert(vanished.end(), names.begin(), names.end());
  });
  struct Case {
    const char* name;
    std::string path;
    bool settled;  // its create was settled by an upload that stored it
  };
  const Case kCases[] = {{"a create still owed", d + "owed", false},
                         {"a create already stored", d + "stored", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    vanished.clear();
    PutListing(d, {d + "kept"});
    ASSERT_TRUE(map_->AddFilePlaceHolderEntry(map_->NewTransID(), c.path, true, 0));
    ASSERT_TRUE(map_->CheckCreateRequested(c.path));
    if (c.settled) {
      ASSERT_TRUE(map_->SetNeedsCreateSynchronization(c.path, map_->NewTransID(), false));
    }
    sink_->Take();
    EXPECT_EQ(map_->ForgetUnstoredCreate(c.path, map_->NewTransID()), !c.settled);
    const std::vector<ChangeEvent> events = sink_->Take();
    if (c.settled) {
      EXPECT_TRUE(events.empty());
      EXPECT_TRUE(vanished.empty());
      EXPECT_GT(Get(c.path)->flags, 0xFFFFu) << "the record of a stored name was dropped";
      continue;
    }
    // A fresh listing of the directory that finds only the name that is in the bucket.
    ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), d, {File(d + "kept")}, nullptr, 0));
    RetrievedRecord rr = map_->OpenAndRetrieveRecord(d);
    auto [listed, valid] = map_->ReadDirEntries(rr);
    rr.Reset();
    std::vector<std::string> names;
    for (const TransportPtr& e : listed)
      names.push_back(e->name());
    EXPECT_TRUE(valid);
    EXPECT_EQ(names, std::vector<std::string>{d + "kept"});
    EXPECT_FALSE(map_->CheckCreateRequested(c.path));
    RetrievedRecord found = map_->ExtendExpiry(c.path, false, 1, false);
    EXPECT_FALSE(found) << "the record of a name never stored still answers";
    found.Reset();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].path, c.path);
    EXPECT_EQ(events[0].type, FsEvent::DELETED | FsEvent::COMPLETED);
    EXPECT_EQ(vanished, std::vector<std::string>{c.path});
    // Once more: the mark is gone, nothing changes.
    EXPECT_FALSE(map_->ForgetUnstoredCreate(c.path, map_->NewTransID()));
  }
  EXPECT_FALSE(map_->ForgetUnstoredCreate("s3://b/none", map_->NewTransID()));
  EXPECT_FALSE(Get("s3://b/none"));
  SetVanishedNamesHook(nullptr);
}

TEST_F(MapTest, FailedListingChangesNothing) {
  ASSERT_TRUE(
      map_->InsertDirObject(map_->NewTransID(), "s3://b/d/", {File("s3://b/d/a")}, nullptr, 1));
  sink_->Take();
  errno = 0;
  EXPECT_FALSE(
      map_->InsertDirObject(map_->NewTransID(), "s3://b/d/", {}, nullptr, 0, ListingStatus{EIO}));
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(Get("s3://b/d/a")->flags & kDeletionMask, 0u);
  EXPECT_FALSE(map_->InjectMissing(map_->NewTransID(), "s3://b/d/a", 3, kDeletedByStat, 0,
                                   ListingStatus{ETIMEDOUT}));
  EXPECT_FALSE(map_->InjectMissing(map_->NewTransID(), "s3://b/gone", 3, kDeletedByStat, 0,
                                   ListingStatus{ETIMEDOUT}));
  const TransportList nothing;
  map_->AddFileAndOrDirEntry(map_->NewTransID(), "s3://b/d/", nullptr, Dir("s3://b/d/"), &nothing,
                             nullptr, 0, ListingStatus{EHOSTUNREACH});
  EXPECT_EQ(Get("s3://b/d/a")->flags & kDeletionMask, 0u);
  EXPECT_FALSE(Get("s3://b/gone"));
  RetrievedRecord rr = map_->OpenAndRetrieveRecord("s3://b/d/");
  EXPECT_EQ(map_->ReadDirEntries(rr).first.size(), 1u);
  EXPECT_TRUE(Events().empty());
  // A listing that succeeded and found nothing is a real answer: the negative entry is made.
  EXPECT_TRUE(map_->InjectMissing(map_->NewTransID(), "s3://b/gone", 3, kDeletedByStat, 0));
  EXPECT_EQ(Get("s3://b/gone")->flags, kDeletedByStat);
}

TEST_F(MapTest, DirectoryOwnObjectIsChosenByName) {
  // A listing of s3://b/d/ that holds the directory's own object and a sibling whose name has
  // the same length: the own object describes the directory; the sibling is not taken for it.
  auto sibling = std::make_shared<TransportRecord>('D', "s3://b/e/", "e", "sib-tag", 0, 9000);
  auto own = std::make_shared<TransportRecord>('D', "s3://b/d/", "d", "own-tag", 0, 9000);
  ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), "s3://b/d",
                                    {sibling, own, File("s3://b/d/a")}, nullptr, 1));
  const View d = *Get("s3://b/d/");
  EXPECT_EQ(d.second, "own-tag");
  EXPECT_EQ(std::count(d.entries.begin(), d.entries.end(), K("s3://b/d/")), 0);
  EXPECT_EQ(std::count(d.entries.begin(), d.entries.end(), K("s3://b/d/a")), 1);
  EXPECT_TRUE(IsOwnDirectoryRecord("s3://b/d/", "s3://b/d"));
  EXPECT_FALSE(IsOwnDirectoryRecord("s3://b/d/", "s3://b/e/"));
}

TEST_F(MapTest, BucketModeSurvivesListingsAndCollection) {
  map_->SetPosixModeForBucket("s3://b/", 4);
  EXPECT_EQ(map_->GetPosixModeForBucket("s3://b/", 86400000), 4);
  EXPECT_EQ(Get("s3://")->entries, std::vector<SpKey128>{K("s3://b/")});
  ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), "s3://b/", {File("s3://b/a")}, nullptr, 1));
  ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), "s3://b/", {File("s3://b/c")}, nullptr, 1));
  ASSERT_TRUE(map_->UpdateFileEntryAdaptor(map_->NewTransID(), K("s3://b/"), -1, {0, 0, 0}, {},
                                           0700, -1, -1, kCloudStat, 0, 0));
  EXPECT_EQ((Get("s3://b/")->flags >> 9) & 7, 4u);
  EXPECT_EQ(map_->GetPosixModeForBucket("s3://b/", 86400000), 4);

  // Expired a while ago, its parent too: the collection keeps the record while its mode may
  // still be read.
  {
    SpReadWriteSession s = store_->StartReadWriteSession(map_->NewTransID(), "age");
    s.GetWritable(K("s3://b/"))->SetExpiryAt(Now() - 600000);
    s.GetWritable(K("s3://"))->SetExpiryAt(Now() - 600000);
    ASSERT_TRUE(s.Commit());
  }
  SpCollectionControl* control = store_->Control();
  control->Store(control->lastStart, 0);
  store_->GarbageCollect(5000, 500, 10);
  ASSERT_TRUE(Get("s3://b/"));
  EXPECT_EQ(map_->GetPosixModeForBucket("s3://b/", 86400000), 4);
  EXPECT_EQ(map_->GetPosixModeForBucket("s3://b/", 0), 0);
}

TEST_F(MapTest, DirectoryRecordGrowth) {
  struct Case {
    uint32_t count;
    uint64_t grown;
  };
  const Case kCases[] = {{1, 2}, {19, 20}, {20, 25}, {49, 54}, {50, 52}, {100, 105}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.count);
    const std::string d = "s3://b/g" + std::to_string(c.count) + "/";
    {
      SpReadWriteSession s = store_->StartReadWriteSession(map_->NewTransID(), "fill");
      SpDirRecord* r = SpDirRecord::New(s.TransId(), d, "", c.count, kSpHintExact + c.count);
      r->flags = kListing;
      for (uint32_t i = 0; i < c.count; ++i)
        r->AddEntry(K(d + std::to_string(i)));
      ASSERT_TRUE(s.Put(K(d), &r->base));
      SpDirRecord::Delete(r);
      ASSERT_TRUE(s.Commit());
    }
    SpReadWriteSession s = store_->StartReadWriteSession(map_->NewTransID(), "grow");
    EXPECT_FALSE(map_->AddObjectToParentDir(s, d, K(d + "0"), 0));  // already listed
    EXPECT_TRUE(map_->AddObjectToParentDir(s, d, K(d + "new"), 0));
    ASSERT_TRUE(s.Commit());
    s = SpReadWriteSession();
    const View v = *Get(d);
    EXPECT_EQ(v.capacity, c.grown);
    EXPECT_EQ(v.entries.size(), c.count + 1);
    EXPECT_EQ(v.entries.back(), K(d + "new"));
    EXPECT_EQ(v.flags, kListing);
  }
  // A first child makes its parent (capacity 2, dirlist) and links it upward.
  {
    SpReadWriteSession s = store_->StartReadWriteSession(map_->NewTransID(), "new");
    EXPECT_TRUE(map_->AddObjectToParentDir(s, "s3://n/x/", K("s3://n/x/f"), 1));
    ASSERT_TRUE(s.Commit());
  }
  const View v = *Get("s3://n/x/");
  EXPECT_EQ(v.capacity, 2u);
  EXPECT_EQ(v.flags, kDirlist | kCreateRequested);
  EXPECT_EQ(v.stat.mode, S_IFDIR | 0777);
  EXPECT_EQ(Get("s3://n/")->entries, std::vector<SpKey128>{K("s3://n/x/")});
}

// ---------------------------------------------------------------------------------------------
// Copies, links, tags

TEST_F(MapTest, InsertCopyEventTable) {
  struct Case {
    const char* name;
    bool dir;
    bool with_old;
    bool move;
    std::vector<uint32_t> types;  // renames show as 3 (| 0x40 for directories)
  };
  const Case kCases[] = {
      {"file copy", false, true, false, {0x02, 0x82, 0x1C}},
      {"file move", false, true, true, {0x03, 0x1C}},
      {"file copy without source", false, false, false, {0x02, 0x82, 0x00}},
      {"file move without source", false, false, true, {0x03}},
      {"directory copy", true, true, false, {0x42, 0xC2, 0x4C}},
      {"directory move", true, true, true, {0x43, 0x4C}},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = std::to_string(n++) + (c.dir ? "/" : "");
    const std::string from = "s3://b/src" + suffix;
    const std::string to = "s3://b/dst" + suffix;
    if (c.with_old)
      Put(from, c.dir ? kListing : kCloudStat, 600000,
          [&](SpDirRecord* r) { r->stat.mode = c.dir ? S_IFDIR | 0755 : S_IFREG | 0644; });
    ASSERT_TRUE(map_->InsertCopy(map_->NewTransID(), from, to, c.move, 0));
    std::vector<uint32_t> types;
    for (const ChangeEvent& e : sink_->Take()) {
      types.push_back(e.type);
      EXPECT_EQ(e.path, to);
    }
    EXPECT_EQ(types, c.types);
    const View v = *Get(to);
    if (c.with_old) {
      EXPECT_EQ(v.stat.size, 100u);
      EXPECT_EQ(v.stat.mtime.sec, 1000);
    } else {
      EXPECT_EQ(v.flags, kInjected);
      EXPECT_EQ(v.stat.mode, S_IFREG);
      EXPECT_EQ(static_cast<uint64_t>(v.owner), CurrentProcessIdentity());
    }
    if (c.move && c.with_old) {
      EXPECT_EQ(Get(from)->flags, kDeletedByAction);
    }
  }
  // Into a directory whose record is an incomplete listing with detail: refused.
  Put("s3://b/partial/", kDirlist | kCloudStat);
  EXPECT_FALSE(map_->InsertCopy(map_->NewTransID(), "s3://b/src0", "s3://b/partial/", false, 0));
  EXPECT_TRUE(sink_->Take().empty());
}

// A file seen by a single-object lookup (a record without attributes) keeps the ETag it was
// seen with, and a later look with a new ETag replaces it: the opens of the file pin their
// reads to that version.
TEST_F(MapTest, FileRecordsWithoutAttributesKeepTheirETag) {
  struct Case {
    const char* etag;
    uint64_t size;
  };
  const Case kCases[] = {{"\"v1\"", 10}, {"\"v1\"", 10}, {"\"v2-3\"", 12}, {"\"v3\"", 12}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.etag);
    auto seen = std::make_shared<TransportRecord>('F', "s3://b/f", "f", c.etag, c.size, 5000);
    ASSERT_TRUE(map_->AddFileEntry(map_->NewTransID(), seen, nullptr, 0));
    EXPECT_EQ(Get("s3://b/f")->second, c.etag);
    EXPECT_EQ(Get("s3://b/f")->stat.size, c.size);
  }
}

TEST_F(MapTest, LinkRecordsKeepTheirTargetThroughCopiesAndTags) {
  const std::string target(15, 't');  // text, its zero byte and the end mark need two slots
  auto link =
      std::make_shared<CloudList::TransportRecordSymlink>("s3://b/l", "l", "e1", target, 7000);
  ASSERT_TRUE(map_->AddFileEntry(map_->NewTransID(), link, nullptr, 1));
  ASSERT_EQ(Get("s3://b/l")->link, target);
  EXPECT_EQ(Get("s3://b/l")->stat.mode & S_IFMT, S_IFLNK);
  ASSERT_TRUE(map_->InsertCopy(map_->NewTransID(), "s3://b/l", "s3://b/m", true, 0));
  EXPECT_EQ(Get("s3://b/m")->link, target);
  EXPECT_EQ(Get("s3://b/l")->flags, kDeletedByAction);
  ASSERT_TRUE(map_->UpdateETag(map_->NewTransID(), K("s3://b/m"), "e2"));
  EXPECT_EQ(Get("s3://b/m")->second, "e2");
  EXPECT_EQ(Get("s3://b/m")->link, target);
  const uint64_t trans = Get("s3://b/m")->trans;
  ASSERT_TRUE(map_->UpdateETag(map_->NewTransID(), K("s3://b/m"), "e2"));
  EXPECT_EQ(Get("s3://b/m")->trans, trans);  // same tag: nothing written
  EXPECT_FALSE(map_->UpdateETag(map_->NewTransID(), K("s3://b/none"), "e2"));
  // Read back as a listing entry, the link still names its target.
  RetrievedRecord rr = map_->OpenAndRetrieveRecord("s3://b/m");
  auto tr = CommonCacheMetadataMap::MakeTransportRecord(rr.record);
  auto* sym = dynamic_cast<CloudList::TransportRecordSymlink*>(tr.get());
  ASSERT_NE(sym, nullptr);
  EXPECT_EQ(sym->target(), target);
}

TEST_F(MapTest, NamesThatDoNotFitAreRefused) {
  const std::string long_path = "s3://b/" + std::string(5000, 'n');
  errno = 0;
  EXPECT_FALSE(map_->AddFileEntry(map_->NewTransID(), File(long_path), nullptr, 0));
  EXPECT_EQ(errno, ENAMETOOLONG);
  errno = 0;
  EXPECT_FALSE(map_->AddFilePlaceHolderEntry(map_->NewTransID(), long_path, true, 0));
  EXPECT_EQ(errno, ENAMETOOLONG);
  errno = 0;
  EXPECT_FALSE(map_->InsertDirObject(map_->NewTransID(), long_path, {}, nullptr, 0));
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_TRUE(sink_->Take().empty());
}

TEST_F(MapTest, HardLinkOriginalMovesToALink) {
  Put("s3://bkt/d/a", kCloudStat, 600000, [](SpDirRecord* r) { r->stat.mode = S_IFREG | 0640; });
  ASSERT_TRUE(map_->ConvertEntryToHardLinkOriginal(map_->NewTransID(), "s3://bkt/d/a", 77));
  ASSERT_TRUE(map_->ConvertEntryToHardLinkOriginal(map_->NewTransID(), "s3://bkt/d/a", 99));
  EXPECT_EQ(Get("s3://bkt/d/a")->stat.hash, 77u);
  EXPECT_EQ(map_->AddHardOriginalBackLink(map_->NewTransID(), "s3://bkt/d/a", "/d/b", false), 1u);
  EXPECT_EQ(map_->AddHardOriginalBackLink(map_->NewTransID(), "s3://bkt/d/a", "/d/c", false), 2u);
  EXPECT_EQ(map_->AddHardOriginalBackLink(map_->NewTransID(), "s3://bkt/d/a", "/d/c", false), 2u);
  EXPECT_EQ(map_->AddHardOriginalBackLink(map_->NewTransID(), "s3://bkt/d/a", "/d/x", true), 2u);
  EXPECT_EQ(Get("s3://bkt/d/a")->backs, (std::vector<std::string>{"/d/b", "/d/c"}));
  sink_->Take();

  EXPECT_FALSE(map_->MoveHardlinkOriginalEntry(map_->NewTransID(), "s3://bkt/d/a", "s3://bkt/d/b",
                                               8, {"/d/c", "/d/b"}, "", 77));
  ASSERT_TRUE(map_->MoveHardlinkOriginalEntry(map_->NewTransID(), "s3://bkt/d/a", "s3://bkt/d/b", 8,
                                              {"/d/b", "/d/c"}, "", 77));
  const View c = *Get("s3://bkt/d/c");
  EXPECT_EQ(c.flags & (kHardlink | kHardOriginal), kHardlink);
  EXPECT_EQ(c.link, "/d/b");
  EXPECT_EQ(c.stat.hash, 77u);
  const View b = *Get("s3://bkt/d/b");
  EXPECT_EQ(b.flags & (kHardlink | kHardOriginal), kHardlink | kHardOriginal);
  EXPECT_EQ(b.backs, std::vector<std::string>{"/d/c"});
  EXPECT_EQ(b.stat.mode, S_IFREG | 0640);
  EXPECT_EQ(Get("s3://bkt/d/a")->flags, kDeletedByAction);
  EXPECT_TRUE(sink_->Take().empty());
  EXPECT_EQ(Get("s3://bkt/d/")->entries,
            (std::vector<SpKey128>{K("s3://bkt/d/c"), K("s3://bkt/d/b")}));
  EXPECT_EQ(map_->AddHardOriginalBackLink(map_->NewTransID(), "s3://bkt/d/b", "/d/c", true), 0u);
  EXPECT_TRUE(Get("s3://bkt/d/b")->backs.empty());
}

// ---------------------------------------------------------------------------------------------
// The stat lookup

TEST_F(MapTest, ExtendExpiryTable) {
  struct Case {
    const char* name;
    std::function<void()> seed;
    bool record;
    bool absent;
    uint8_t extended;
  };
  const std::string f = "s3://b/d/f";
  const uint64_t dead = DeadIdentity();
  const Case kCases[] = {
      {"fresh record", [&] { PutListing("s3://b/d/", {f}); }, true, false, 0},
      {"no record under a complete listing", [&] { PutListing("s3://b/d/", {"s3://b/d/other"}); },
       false, true, 0},
      {"no record under an incomplete listing", [&] { Put("s3://b/d/", kDirlist | kCloudStat); },
       false, false, 0},
      {"expired ten minutes ago under a fresh complete listing",
       [&] {
         PutListing("s3://b/d/", {f});
         Put(f, kCloudStat, -600000);
       },
       true, false, 1},
      {"expired two hours ago",
       [&] {
         PutListing("s3://b/d/", {f});
         Put(f, kCloudStat, -7200000);
       },
       false, false, 0},
      {"parent about to expire is extended", [&] { PutListing("s3://b/d/", {f}, 10000); }, true,
       false, 2},
      {"injected by a dead owner",
       [&] {
         PutListing("s3://b/d/", {});
         Put(f, kCloudStat | kInjected, 600000,
             [&](SpDirRecord* r) { r->ownerId = static_cast<int64_t>(dead); });
       },
       false, false, 0},
      {"injected by this process, expired",
       [&] {
         Put(f, kCloudStat | kInjected, -1000,
             [](SpDirRecord* r) { r->ownerId = static_cast<int64_t>(CurrentProcessIdentity()); });
       },
       true, false, 1},
      {"bare record deep in the tree", [&] { Put(f, kDeletedByStat); }, false, true, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      SpReadWriteSession s = store_->StartReadWriteSession(map_->NewTransID(), "wipe");
      for (const char* p : {"s3://b/d/", "s3://b/d/f", "s3://b/d/other"})
        s.Erase(K(p));
      ASSERT_TRUE(s.Commit());
    }
    c.seed();
    RetrievedRecord rr = map_->ExtendExpiry(f, false, 1, false);
    EXPECT_EQ(rr.record != nullptr, c.record);
    EXPECT_EQ(rr.knownAbsent, c.absent);
    EXPECT_EQ(rr.extended, c.extended);
    if (c.extended == 1) {
      EXPECT_GT(rr.record->base.LoadExpiry(), Now());
    }
  }
}

TEST_F(MapTest, ExtendExpiryDirectoryFormAndBareRecords) {
  PutListing("s3://b/d/", {});
  Put("s3://b/x", kDeletedByStat);
  RetrievedRecord dir = map_->ExtendExpiry("s3://b/d", true, 1, false);
  ASSERT_TRUE(dir);
  EXPECT_STREQ(dir.record->Path(), "s3://b/d/");
  dir.Reset();
  RetrievedRecord bare = map_->ExtendExpiry("s3://b/x", true, 1, true);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare.record->LoadFlags(), kDeletedByStat);
  bare.Reset();
  RetrievedRecord refused = map_->ExtendExpiry("s3://b/x", true, 1, false);
  EXPECT_FALSE(refused);
  EXPECT_TRUE(refused.knownAbsent);
}

TEST_F(MapTest, RefusedDirectoryInsertIsNotLinked) {
  const HideEnum::LxTransID older = map_->NewTransID();
  PutListing("s3://b/z/", {});  // written by a later transaction: current and complete
  const TransportList listed = {File("s3://b/z/a")};
  map_->AddFileAndOrDirEntry(older, "s3://b/z/", File("s3://b/f"), Dir("s3://b/z/"), &listed,
                             nullptr, 0);
  EXPECT_FALSE(Get("s3://b/z/a"));
  EXPECT_TRUE(Get("s3://b/f"));  // the file stored before the refusal stays
  EXPECT_EQ(Get("s3://b/")->entries, std::vector<SpKey128>{K("s3://b/f")});
  EXPECT_TRUE(sink_->Take().empty());
}

// ---------------------------------------------------------------------------------------------
// Clearing

TEST_F(MapTest, ClearCacheScopeWords) {
  const std::vector<std::string> seeded = {"s3://",       "s3://b/",  "s3://b/d/", "s3://b/d/f",
                                           "s3://b/d/g/", "s3://b/e", "s3://c/x"};
  struct Case {
    const char* word;
    const char* path;
    int64_t caller;  // -1: the mounting user
    int64_t result;
    int error;
    std::set<std::string> erased;
    std::set<std::string> expired;
  };
  const Case kCases[] = {
      {"PATH", "s3://b/d", -1, 3, 0, {"s3://b/d/", "s3://b/d/f", "s3://b/d/g/"}, {"s3://b/"}},
      {"path", "s3://b/d", -1, 3, 0, {}, {"s3://b/d/", "s3://b/d/f", "s3://b/d/g/"}},
      {"ONLY", "s3://b/none", -1, 0, 0, {}, {}},
      {"only", "s3://b/e", -1, 1, 0, {}, {"s3://b/e"}},
      {"ONLY", "s3://b/e", -1, 1, 0, {"s3://b/e"}, {"s3://b/"}},
      {"", "s3://b/none", -1, -1, ENXIO, {}, {}},
      {"THISANDPARENT", "s3://b/d/f", -1, 2, 0, {"s3://b/d/f", "s3://b/d/"}, {"s3://b/"}},
      {"BUCKET",
       "s3://b/d/f",
       -1,
       5,
       0,
       {"s3://b/", "s3://b/d/", "s3://b/d/f", "s3://b/d/g/", "s3://b/e"},
       {"s3://"}},
      {"SERVICE",
       "s3://b/d",
       -1,
       7,
       0,
       {"s3://", "s3://b/", "s3://b/d/", "s3://b/d/f", "s3://b/d/g/", "s3://b/e", "s3://c/x"},
       {}},
      {"PARENTONLY", "s3://b/d/f", -1, 1, 0, {"s3://b/d/"}, {"s3://b/"}},
      {"nonsense", "s3://b/d", -1, 0, EINVAL, {}, {}},
      {"all", "", -1, -1, ENOSYS, {}, {}},
      {"ALL", "", 12345, -1, EPERM, {}, {}},
      {"ALLDATA", "", 12345, -1, EPERM, {}, {}},
      {"ALLDATA",
       "",
       0,
       7,
       0,
       {"s3://", "s3://b/", "s3://b/d/", "s3://b/d/f", "s3://b/d/g/", "s3://b/e", "s3://c/x"},
       {}},
      {"ALL",
       "",
       -1,
       1,
       0,
       {"s3://", "s3://b/", "s3://b/d/", "s3://b/d/f", "s3://b/d/g/", "s3://b/e", "s3://c/x"},
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.word << " " << c.path << " by " << c.caller);
    for (const std::string& p : seeded)
      Put(p, p.back() == '/' ? kListing : kCloudStat);
    errno = 0;
    const int64_t r = map_->ClearCacheCommand(c.word, strlen(c.word), c.path, 1,
                                              c.caller == -1 ? map_->mountUid : c.caller);
    EXPECT_EQ(r, c.result);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error);
    }
    for (const std::string& p : seeded) {
      SCOPED_TRACE(p);
      const std::optional<View> v = Get(p);
      EXPECT_EQ(!v.has_value(), c.erased.count(p) == 1);
      if (v) {
        EXPECT_EQ(v->expiry < Now(), c.expired.count(p) == 1);
      }
    }
  }
  EXPECT_TRUE(sink_->Take().empty());
}

TEST_F(MapTest, NegativeEntriesAndForcedExpiry) {
  struct Case {
    const char* name;
    std::optional<uint32_t> stored;  // none: no record
    uint32_t state;
    bool result;
    uint32_t flags_after;
    size_t events;
  };
  const Case kCases[] = {
      {"no record", std::nullopt, kDeletedByUpdate, true, kDeletedByUpdate, 0},
      {"detailed record", kCloudStat, kDeletedByAction, true, kDeletedByAction, 1},
      {"stat miss on an action delete", kDeletedByAction, kDeletedByStat, false, kDeletedByAction,
       0},
      {"action delete renews a negative entry", kDeletedByUpdate, kDeletedByAction, true,
       kDeletedByAction, 0},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = "s3://b/n" + std::to_string(n++);
    if (c.stored)
      Put(path, *c.stored, 1000);
    EXPECT_EQ(map_->DeleteObject(map_->NewTransID(), path, 3, c.state, 0), c.result);
    const View v = *Get(path);
    EXPECT_EQ(v.flags, c.flags_after);
    if (c.state == kDeletedByAction) {
      EXPECT_GT(v.expiry, Now() + ExpiryForClass(100) / 2);
    }
    EXPECT_EQ(sink_->Take().size(), c.events);
  }
  // Forced expiry; a record written by a later transaction is left alone.
  Put("s3://b/d/", kListing);
  EXPECT_TRUE(map_->MakeExpired(map_->NewTransID(), "s3://b/d", 0));
  EXPECT_LT(Get("s3://b/d/")->expiry, Now());
  EXPECT_FALSE(map_->MakeExpired(map_->NewTransID(), "s3://b/d/", 3));  // already expired
  const HideEnum::LxTransID older = map_->NewTransID();
  Put("s3://b/later", kCloudStat);
  EXPECT_FALSE(map_->MakeExpired(older, "s3://b/later", 3));
  EXPECT_GT(Get("s3://b/later")->expiry, Now());
  EXPECT_TRUE(sink_->Take().empty());
}

TEST_F(MapTest, PosixSettingsFromTheEnvironment) {
  struct Case {
    const char* permission;
    const char* posix;
    const char* attr_cleanup;
    bool on;
    bool cleanup;
  };
  const Case kCases[] = {
      {nullptr, "Yes", nullptr, true, false},
      {nullptr, "on", nullptr, false, false},
      {"1", "0", nullptr, false, false},
      {"ENABLED", nullptr, "", true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << (c.permission ? c.permission : "-") << " " << (c.posix ? c.posix : "-"));
    test::ScopedEnv a("TOVI_ENABLE_PERMISSION_CTL", c.permission);
    test::ScopedEnv b("TOVI_POSIX", c.posix);
    test::ScopedEnv d("TOVI_ENABLE_ATTR_CLEANUP", c.attr_cleanup);
    CommonCacheMetadataMap map(store_.get(), sink_);
    const PosixSettings& ps = map.GetPosixSettings();
    EXPECT_EQ(ps.posix, c.on);
    EXPECT_EQ(ps.attrCleanup, c.cleanup);
    EXPECT_EQ(map.PosixApplies("s3://b/f"), c.on);
    map.posixModeOf = [](const std::string&) {
      return 1;
    };
    EXPECT_FALSE(map.PosixApplies("s3://b/f"));
  }
  test::ScopedEnv b("TOVI_POSIX", "no");
  CommonCacheMetadataMap reset(store_.get(), sink_);
  EXPECT_FALSE(reset.GetPosixSettings().posix);
}

// ---------------------------------------------------------------------------------------------
// Publication

TEST_F(MapTest, EventsArePublishedAfterTheCommit) {
  int checked = 0;
  sink_->SetHook([&](const std::vector<ChangeEvent>& events) {
    // The store is free for writers at publication time, and a new read session sees the change.
    SpReadWriteSession w = store_->TryStartReadWriteSession(map_->NewTransID(), "probe");
    EXPECT_TRUE(w.HasTransaction());
    w = SpReadWriteSession();
    for (const ChangeEvent& e : events) {
      if ((e.type & 3) == FsEvent::CREATED) {
        SpReadSession s = store_->StartReadSession();
        std::string p = e.path;
        if ((e.type & FsEvent::IS_DIR) != 0 && p.back() != '/')
          p += "/";
        EXPECT_NE(s.Get(K(p)), nullptr) << p;
        ++checked;
      }
    }
  });
  ASSERT_TRUE(map_->AddFileEntry(map_->NewTransID(), File("s3://b/new"), nullptr, 0));
  ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), "s3://b/dir/", {}, nullptr,
                                    InsertOption::kMarkCreated));
  EXPECT_EQ(checked, 2);
  EXPECT_NE(Get("s3://b/dir/")->flags & kCreateRequested, 0u);
  sink_->SetHook(nullptr);
  EXPECT_EQ(sink_->Take().size(), 2u);
  // A quiet change publishes nothing.
  ASSERT_TRUE(map_->AddFileEntry(map_->NewTransID(), File("s3://b/quiet"), nullptr, 2));
  EXPECT_TRUE(sink_->Take().empty());
}

TEST_F(MapTest, BatchCommitsItsFramesOnceAndThenPublishes) {
  auto snapshot = [&] { return store_->StartReadSession().SnapshotId(); };
  const uint64_t before = snapshot();
  int published_in_batch = 0;
  bool in_batch = false;
  sink_->SetHook([&](const std::vector<ChangeEvent>&) {
    if (in_batch) ++published_in_batch;
  });
  {
    const HideEnum::LxTransID trans = map_->NewTransID();
    CommonCacheMetadataMap::Batch batch(*map_, trans, "test");
    in_batch = true;
    // Several operations, as a create and its close do: each sees what the ones before wrote.
    ASSERT_TRUE(map_->AddFilePlaceHolderEntry(trans, "s3://b/f", true, 0));
    ASSERT_TRUE(map_->UpdateFileEntryAdaptor(map_->NewTransID(), K("s3://b/f"), 42,
                                             SpTimeField{2000, 0, 0}, ForceChange{}, -1, -1, -1,
                                             kCloudStat, 0, 0));
    ASSERT_TRUE(map_->UpdateETag(map_->NewTransID(), K("s3://b/f"), "tag"));
    ASSERT_TRUE(map_->AddFileEntry(map_->NewTransID(), File("s3://b/quiet"), nullptr, 2));
    // Nothing is committed or published before the batch ends.
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(published_in_batch, 0);
    in_batch = false;
    ASSERT_TRUE(batch.Finish());
  }
  EXPECT_EQ(snapshot(), before + 1) << "one commit for the whole batch";
  {
    // Another thread's frame is no part of the batch: it works in a session of its own once
    // the batch's writer is free.
    CommonCacheMetadataMap::Batch batch(*map_, map_->NewTransID(), "test");
    bool other = false;
    std::thread writer([&] {
      other = map_->AddFileEntry(map_->NewTransID(), File("s3://b/other"), nullptr, 0);
    });
    ASSERT_TRUE(batch.Finish());
    writer.join();
    EXPECT_TRUE(other);
  }
  const std::optional<View> f = Get("s3://b/f");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->stat.size, 42u);
  EXPECT_EQ(f->second, "tag");
  EXPECT_TRUE(Get("s3://b/quiet").has_value());
  std::set<std::string> paths;
  for (const auto& [path, type] : Events()) paths.insert(path);
  EXPECT_EQ(paths.count("s3://b/f"), 1u);
  EXPECT_EQ(paths.count("s3://b/quiet"), 0u) << "a quiet operation stays quiet in a batch";
  EXPECT_EQ(paths.count("s3://b/other"), 1u);
  sink_->SetHook(nullptr);
  // Without a store session (a batch inside a batch, or after its end) frames work alone.
  {
    CommonCacheMetadataMap::Batch outer(*map_, map_->NewTransID(), "outer");
    CommonCacheMetadataMap::Batch inner(*map_, map_->NewTransID(), "inner");
    ASSERT_TRUE(map_->AddFileEntry(map_->NewTransID(), File("s3://b/nested"), nullptr, 0));
    EXPECT_TRUE(inner.Finish());
    EXPECT_FALSE(Get("s3://b/nested").has_value()) << "joined the outer batch";
  }
  EXPECT_TRUE(Get("s3://b/nested").has_value());
  ASSERT_TRUE(map_->AddFileEntry(map_->NewTransID(), File("s3://b/after"), nullptr, 0));
  EXPECT_TRUE(Get("s3://b/after").has_value());
}

// What a mount may post is what it changed itself: a record it learned from the bucket (a
// look-up, a listing, a listing that no longer names a record) records its event unpostable,
// so the mount does not announce another mount's change; its own creates and deletes stay
// postable, and a delete the bucket already holds is complete at once.
TEST_F(MapTest, OnlyChangesMadeHereArePostable) {
  using Events = std::vector<std::pair<std::string, uint32_t>>;
  struct Case {
    const char* name;
    std::function<void()> act;
    Events postable;
    size_t learned;  // events recorded as the bucket's news
  };
  const Case kCases[] = {
      {"a new file made here",
       [&] { map_->AddFilePlaceHolderEntry(map_->NewTransID(), "s3://b/made", true, 0); },
       {{"s3://b/made", FsEvent::CREATED}}, 0},
      {"a directory made here",
       [&] {
         map_->InsertDirObject(map_->NewTransID(), "s3://b/mkdir/", {}, nullptr,
                               InsertOption::kMarkCreated);
       },
       {{"s3://b/mkdir/", FsEvent::CREATED | FsEvent::IS_DIR}}, 0},
      {"a file found by a look-up",
       [&] {
         map_->AddFileEntry(map_->NewTransID(), File("s3://b/seen"), nullptr, AddOption::kLearned);
       },
       {}, 1},
      {"a directory found by a look-up",
       [&] {
         map_->AddFileEntry(map_->NewTransID(), Dir("s3://b/seen-dir"), nullptr,
                            AddOption::kLearned);
       },
       {}, 1},
      {"a directory listed",
       [&] {
         map_->InsertDirObject(map_->NewTransID(), "s3://b/listed/", {File("s3://b/listed/x")},
                               nullptr, 0);
       },
       {}, 1},
      {"a name the listing no longer shows",
       [&] {
         map_->InsertDirObject(map_->NewTransID(), "s3://b/listed/", {}, nullptr, 1);
       },
       {}, 1},
      {"the bucket's own root recorded with its mode",
       [&] { map_->SetPosixModeForBucket("s3://fresh/", 2); }, {}, 1},
      {"a file deleted here (queued)",
       [&] { map_->DeleteObject(map_->NewTransID(), "s3://b/made", 3, 4, 0); },
       {{"s3://b/made", FsEvent::DELETED}}, 0},
      {"a moved file's old name, already gone from the bucket",
       [&] {
         map_->AddFilePlaceHolderEntry(map_->NewTransID(), "s3://b/old", true, 0);
         sink_->Take();
         map_->DeleteObject(map_->NewTransID(), "s3://b/old", 3, 4, DeleteOption::kBucketHoldsIt);
       },
       {{"s3://b/old", FsEvent::DELETED | FsEvent::COMPLETED}}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    sink_->Take();
    c.act();
    Events postable;
    size_t learned = 0;
    for (const ChangeEvent& e : sink_->Take()) {
      if (e.fromBucket) {
        ++learned;
      } else {
        postable.emplace_back(e.path, e.type);
      }
    }
    EXPECT_EQ(postable, c.postable);
    EXPECT_EQ(learned, c.learned);
  }
  // Two CREATEDs of one name in one change: one made here makes the kept one postable.
  {
    ScCollectNotification collector(false, std::make_shared<RecordingEventSink>());
    collector.RecordEvent("s3://b/twice", FsEvent::CREATED, false, -1, 0, true);
    collector.RecordEvent("s3://b/twice", FsEvent::CREATED, false, -1, 0, false);
    ASSERT_EQ(collector.Pending().size(), 1u);
    EXPECT_FALSE(collector.Pending()[0].fromBucket);
  }
}

TEST_F(MapTest, GroupedChangesOfSeveralThreadsShareOneCommitAndEachReturnsCommitted) {
  auto snapshot = [&] { return store_->StartReadSession().SnapshotId(); };
  const uint64_t before = snapshot();
  constexpr int kThreads = 8;
  std::atomic<int> started{0};
  std::atomic<bool> first_running{false};
  std::atomic<bool> seen_all{true};
  auto change = [&](int i) {
    const std::string path = "s3://b/g" + std::to_string(i);
    EXPECT_TRUE(map_->RunGrouped("test", [&] {
      ASSERT_TRUE(map_->AddFilePlaceHolderEntry(map_->NewTransID(), path, true, 0));
      ASSERT_TRUE(map_->UpdateETag(map_->NewTransID(), K(path), "tag" + std::to_string(i)));
      if (i == 0) {
        // The first group's session is held while the other threads hand in their changes:
        // they wait and go into the next group together.
        first_running = true;
        while (started.load() < kThreads) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }));
    // Back from the call, the change is in the store for every reader.
    const std::optional<View> v = Get(path);
    if (!v.has_value() || v->second != "tag" + std::to_string(i)) seen_all = false;
  };
  std::vector<std::thread> threads;
  threads.emplace_back(change, 0);
  while (!first_running.load()) std::this_thread::yield();  // the first group runs
  started.fetch_add(1);
  for (int i = 1; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      started.fetch_add(1);
      change(i);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(seen_all.load());
  const uint64_t commits = snapshot() - before;
  EXPECT_GE(commits, 2u);
  EXPECT_LE(commits, 3u) << "eight grouped changes, two or three commits";
  std::set<std::string> paths;
  for (const auto& [path, type] : Events()) paths.insert(path);
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(paths.count("s3://b/g" + std::to_string(i)), 1u) << i;
  }
  // Inside a batch of the same thread a grouped change joins the batch: committed at its end.
  {
    CommonCacheMetadataMap::Batch batch(*map_, map_->NewTransID(), "outer");
    EXPECT_TRUE(map_->RunGrouped("inner", [&] {
      ASSERT_TRUE(map_->AddFileEntry(map_->NewTransID(), File("s3://b/in-batch"), nullptr, 0));
    }));
    EXPECT_FALSE(Get("s3://b/in-batch").has_value());
  }
  EXPECT_TRUE(Get("s3://b/in-batch").has_value());
}

TEST_F(MapTest, ALingeringChangeRidesInTheNextChangesSessionOrCommitsAlone) {
  auto snapshot = [&] { return store_->StartReadSession().SnapshotId(); };
  uint64_t before = snapshot();
  bool late_committed = false;
  std::chrono::steady_clock::duration late_took{};
  std::thread late([&] {
    const auto start = std::chrono::steady_clock::now();
    late_committed = map_->RunGrouped(
        "late",
        [&] { ASSERT_TRUE(map_->AddFileEntry(map_->NewTransID(), File("s3://b/late"), nullptr, 0)); },
        std::chrono::seconds(20));
    late_took = std::chrono::steady_clock::now() - start;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the late change waits
  EXPECT_FALSE(Get("s3://b/late").has_value());
  ASSERT_TRUE(map_->RunGrouped("next", [&] {
    ASSERT_TRUE(map_->AddFileEntry(map_->NewTransID(), File("s3://b/next"), nullptr, 0));
  }));
  late.join();
  EXPECT_TRUE(late_committed);
  EXPECT_LT(late_took, std::chrono::seconds(10)) << "taken along, not left to its linger";
  EXPECT_EQ(snapshot() - before, 1u) << "both changes in one commit";
  EXPECT_TRUE(Get("s3://b/late").has_value());
  EXPECT_TRUE(Get("s3://b/next").has_value());
  // Nobody else comes: the lingering change commits on its own once its wait is over.
  before = snapshot();
  EXPECT_TRUE(map_->RunGrouped(
      "alone",
      [&] { ASSERT_TRUE(map_->AddFileEntry(map_->NewTransID(), File("s3://b/alone"), nullptr, 0)); },
      std::chrono::milliseconds(20)));
  EXPECT_EQ(snapshot() - before, 1u);
  EXPECT_TRUE(Get("s3://b/alone").has_value());
}

// ---------------------------------------------------------------------------------------------
// Entries, placeholders, metadata items

TEST_F(MapTest, FileEntriesOwnershipAndPlaceholders) {
  ASSERT_TRUE(map_->AddFileEntry(map_->NewTransID(), File("s3://b/t0", 5, 0), nullptr, 0));
  ASSERT_TRUE(map_->AddFileEntry(map_->NewTransID(), Dir("s3://b/d0"), nullptr, 0));
  const View f = *Get("s3://b/t0");
  EXPECT_GT(f.stat.mtime.sec, 1000000000);  // a file listed with time 0 gets now
  EXPECT_EQ(f.stat.mode, S_IFREG | 0666);
  EXPECT_EQ(f.stat.uid, static_cast<uint32_t>(win32::getuidWin32()));
  EXPECT_EQ(f.stat.size, 5u);
  EXPECT_EQ(Get("s3://b/d0/")->stat.mode, S_IFDIR | 0777);
  EXPECT_EQ(Get("s3://b/d0/")->stat.mtime.sec, 5);

  // A re-added, unchanged entry is refreshed in place; a changed link target rebuilds it.
  auto l1 = std::make_shared<CloudList::TransportRecordSymlink>("s3://b/s", "s", "", "one", 1);
  auto l2 = std::make_shared<CloudList::TransportRecordSymlink>("s3://b/s", "s", "", "two", 1);
  ASSERT_TRUE(map_->AddFileEntry(map_->NewTransID(), l1, nullptr, 0));
  ASSERT_TRUE(map_->AddFileEntry(map_->NewTransID(), l2, nullptr, 0));
  EXPECT_EQ(Get("s3://b/s")->link, "two");

  // Placeholders: a new file is injected and create-requested; an existing one keeps its size
  // and records no event.
  sink_->Take();
  ASSERT_TRUE(map_->AddFilePlaceHolderEntry(map_->NewTransID(), "s3://b/p", true, 0));
  EXPECT_EQ(Get("s3://b/p")->flags & (kInjected | kCreateRequested), kInjected | kCreateRequested);
  EXPECT_EQ(Events(), (std::vector<std::pair<std::string, uint32_t>>{{"s3://b/p", 0x02}}));
  Put("s3://b/q", kCloudStat, 600000, [](SpDirRecord* r) { r->stat.size = 77; });
  ASSERT_TRUE(map_->AddFilePlaceHolderEntry(map_->NewTransID(), "s3://b/q", false, 0));
  EXPECT_EQ(Get("s3://b/q")->stat.size, 77u);
  EXPECT_EQ(Get("s3://b/q")->flags & 0xF0000u, kInjected | kCloudDirent);
  EXPECT_TRUE(Events().empty());
}

TEST_F(MapTest, MetadataItemsAndFileValueRecords) {
  const std::vector<FileValueItem> one = {{"abc", "12345"}};
  EXPECT_EQ(FileRecordSize(one), 54u);
  const SpKey128 key = SpKey128::FromPath(kSpClassFileValue, "s3://b/f");
  auto read = [&] {
    SpReadSession s = store_->StartReadSession();
    return ReadFileRecord(s.Get(key));
  };
  struct Step {
    const char* name;
    const char* value;  // nullptr: remove
    std::vector<FileValueItem> after;
  };
  const Step kSteps[] = {
      {"a", "1", {{"a", "1"}}},
      {"b", "22", {{"a", "1"}, {"b", "22"}}},
      {"a", "333", {{"a", "333"}, {"b", "22"}}},
      {"zz", nullptr, {{"a", "333"}, {"b", "22"}}},
      {"a", nullptr, {{"b", "22"}}},
  };
  for (const Step& st : kSteps) {
    SCOPED_TRACE(st.name);
    ASSERT_TRUE(map_->UpdateMetadata(map_->NewTransID(), key, st.name, st.value,
                                     st.value ? static_cast<uint32_t>(strlen(st.value)) : 0));
    EXPECT_EQ(read(), st.after);
  }
  EXPECT_FALSE(map_->UpdateMetadata(map_->NewTransID(), key, "", "x", 1));
  // Copies carry the per-file record where POSIX attributes apply.
  map_->posixModeOf = [](const std::string&) {
    return 4;
  };
  Put("s3://b/f", kCloudStat);
  ASSERT_TRUE(map_->InsertCopy(map_->NewTransID(), "s3://b/f", "s3://b/g", false, 1));
  SpReadSession s = store_->StartReadSession();
  EXPECT_EQ(ReadFileRecord(s.Get(SpKey128::FromPath(kSpClassFileValue, "s3://b/g"))),
            (std::vector<FileValueItem>{{"b", "22"}}));
}

}  // namespace
}  // namespace tovi
