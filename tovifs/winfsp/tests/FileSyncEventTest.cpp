// Received change events applied to a cloud back end's metadata cache: an S3 file system on a
// real record store (no bucket is asked: the cache's records are made by the test), served
// through the real POSIX core's selector. No volume is mounted, so the kernel's notices are
// dropped (with a warning).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/SharePersist/SharePersist.h"
#include "common/SharePersist/tests/SpTestSupport.h"
#include "tovifs/clientfs/SelectClientFSImpl.h"
#include "tovifs/cloud/s3/S3ClientFS.h"
#include "tovifs/notify/FsEvent.h"
#include "tovifs/winfsp/FileSyncManager.h"
#include "tovifs/winfsp/tests/CallbackTestSupport.h"

namespace tovi::frontend {
namespace {

// One S3 file system for the whole binary: the selector keeps what it is given.
S3ClientFS* SharedS3() {
  static S3ClientFS* fs = [] {
    static test::ScopedEnv geometry("TOVI_DB_GEOMETRY", test::kSmallGeometry);
    static test::TempDir dir;
    static SharePersist store(dir.path(), nullptr);
    S3ClientFS::Options options;
    options.store = &store;
    auto made = std::make_unique<S3ClientFS>(options);
    S3ClientFS* raw = made.get();
    std::unique_ptr<RemoteClientFS> registered = std::move(made);
    AlternateFS::Global()->AddTestClouds(true);
    return AlternateFS::Global()->Selector().AddClientFS(registered) ? raw : nullptr;
  }();
  return fs;
}

class FileSyncEventTest : public CallbackVolume {
 protected:
  void SetUp() override {
    CallbackVolume::SetUp();
    s3_ = SharedS3();
    ASSERT_NE(s3_, nullptr) << "the selector took no S3 file system";
    ASSERT_EQ(AlternateFS::Global()->Selector().Select("/tovi/s3/b/d/x", 4, true).first, s3_);
    ClearDirectoryHistory();
  }
  void TearDown() override {
    ClearDirectoryHistory();
    CallbackVolume::TearDown();
  }
  // A complete, fresh listing of `dir` in the cache.
  void CacheListing(const std::string& dir, const std::string& child) {
    CommonCacheMetadata& cache = s3_->Cache();
    const TransportList entries = {std::make_shared<CloudList::TransportRecord>(
        'F', dir + child, child, "etag", 1, 1000)};
    ASSERT_TRUE(cache.InsertDirObject(cache.NewTransID(), dir, entries, nullptr, 0x44));
    ASSERT_TRUE(cache.HasFreshCompleteListing(dir, nullptr));
  }
  static notify::FsEvent Event(uint8_t type, const std::string& name, int64_t created_us) {
    notify::FsEvent e;
    e.event_ = type;
    e.arg1_ = name;
    e.event_created_timestamp_ = created_us;
    return e;
  }
  S3ClientFS* s3_ = nullptr;
};

// A writer sends the per-file events of one send, then a directory event of the watched
// location with the first one's creation time: the directory event only repeats them and is
// dropped, a MULTIPLE_CHANGES as much as a DIR_MODIFIED. The history is kept per watched
// location, not per directory of the names (here the name is one level below it). A directory
// event with another time (or none) still expires every record below the directory.
TEST_F(FileSyncEventTest, ADirectoryEventThatRepeatsTheFileEventsOfTheLocationIsDropped) {
  constexpr int64_t kSent = 1700000000000000;
  constexpr uint8_t kDirModified = notify::FsEvent::IS_DIR | notify::FsEvent::MODIFIED_TIME;
  struct Case {
    const char* name;
    uint8_t type;
    int64_t created_us;
    bool dropped;
  };
  const Case kCases[] = {
      {"DIR_MODIFIED of the same send", kDirModified, kSent, true},
      {"MULTIPLE_CHANGES of the same send", notify::FsEvent::MULTIPLE_CHANGES, kSent, true},
      {"MULTIPLE_CHANGES of another send", notify::FsEvent::MULTIPLE_CHANGES, kSent + 1, false},
      {"DIR_MODIFIED without a time", kDirModified, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ClearDirectoryHistory();
    CacheListing("s3://b/d/other/", "w");
    // The watched location as it may arrive, with a doubled slash.
    HandleRemoteEvent(nullptr, Event(notify::FsEvent::CREATED, "sub/x", kSent), "s3://b//d");
    ASSERT_TRUE(s3_->Cache().HasFreshCompleteListing("s3://b/d/other/", nullptr))
        << "a file event expired a directory beside its name";
    // Directory events name their directory from the bucket root.
    HandleRemoteEvent(nullptr, Event(c.type, "d", c.created_us), "s3://b//d");
    EXPECT_EQ(s3_->Cache().HasFreshCompleteListing("s3://b/d/other/", nullptr), c.dropped);
  }
}

}  // namespace
}  // namespace tovi::frontend
