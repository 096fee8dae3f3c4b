// The per-bucket sync values: read from the bucket's sync object, or made and stored when the
// bucket has none. The store here is a FAKE that injects read faults (it stands for the cloud
// client, which the mount cases exercise for real).
#include <gtest/gtest.h>

#include <errno.h>

#include <memory>
#include <string>

#include "tovifs/notify/ChannelIdentity.h"
#include "tovifs/notify/SyncInfoCache.h"

namespace tovi {
namespace {

class FaultyStore : public SyncObjectStore {
 public:
  bool Read(const std::string& /*uri*/, std::string* content) override {
    ++reads;
    if (read_errno != 0) {
      errno = read_errno;
      return false;
    }
    *content = stored;
    return true;
  }
  int Create(const std::string& /*uri*/, const std::string& content, bool /*if_absent*/) override {
    ++creates;
    stored = content;
    return 0;
  }
  bool WriteCondition(const std::string& /*bucket*/) override { return false; }
  int read_errno = 0;
  int reads = 0;
  int creates = 0;
  std::string stored;
};

// A read that fails says nothing of the object: no new values may replace the ones every
// other mount uses (a service without conditional writes would overwrite them). Only an
// absent object is made, and a failure is tried again on the next call.
TEST(SyncInfoCacheTest, OnlyAnAbsentSyncObjectIsMadeNeverOneThatFailedToRead) {
  auto store = std::make_shared<FaultyStore>();
  SetSyncObjectStore(store);
  SyncInfoCache cache;
  const std::string bucket = "s3://sync-fault-bucket";
  store->read_errno = EIO;
  EXPECT_TRUE(cache.GetSyncInfo(bucket).Empty());
  EXPECT_EQ(store->creates, 0);
  store->read_errno = ENOENT;
  const notify::SyncInfo made = cache.GetSyncInfo(bucket);
  EXPECT_FALSE(made.Empty());
  EXPECT_EQ(store->creates, 1);
  // Cached from now on; another cache reads what was stored.
  EXPECT_EQ(cache.GetSyncInfo(bucket).seed, made.seed);
  SyncInfoCache other;
  store->read_errno = 0;
  EXPECT_EQ(other.GetSyncInfo(bucket).seed, made.seed);
  EXPECT_EQ(store->creates, 1);
  SetSyncObjectStore(nullptr);
}

}  // namespace
}  // namespace tovi
