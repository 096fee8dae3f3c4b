// The framework over a real record store (LMDB files in a temporary directory): POSIX modes
// persisted by one manager and found by the next, and the deleted-objects queue's marks.
#include "tovifs/cloud/MetadataMapAdapters.h"

#include <gtest/gtest.h>

#include <thread>

#include "CloudTestSupport.h"
#include "MemoryCloudFS.h"
#include "tovifs/cloud/GeneralPool.h"

namespace tovi {
namespace {

class TaggedClient : public CloudClient {
 public:
  TaggedClient(const CLOUDURI& l, bool alt, std::atomic<int>* reads) : CloudClient(l, alt), reads_(reads) {}
  bool VerifyClient() override { return true; }
  // Buckets named "untagged..." carry no POSIX tag (as one that does not exist).
  int32_t GetBucketPosixMode(const std::string& uri) override {
    ++*reads_;
    return uri.find("untagged") != std::string::npos ? Credentials::NotSet
                                                      : Credentials::EnabledWithMetadata;
  }

 private:
  std::atomic<int>* reads_;
};

class RecordStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<SharePersist>(dir_.path(), nullptr);
    ASSERT_TRUE(store_->Good());
    map_ = std::make_unique<CommonCacheMetadataMap>(store_.get(), nullptr);
  }
  S3ClientManager* FreshManager(PosixModeStore* modes) {
    S3ClientManager::Shutdown(true);
    S3ClientManager* m = S3ClientManager::Instance();
    m->SetClientFactory([this](const CLOUDURI& l, bool alt) {
      return std::make_shared<TaggedClient>(l, alt, &tag_reads_);
    });
    m->AttachPosixModeStore(modes);
    return m;
  }
  void TearDown() override {
    GeneralPool().WaitUntilIdleFor(std::chrono::seconds(5));
    S3ClientManager::Shutdown(true);
  }

  testing::TempDir dir_;
  std::unique_ptr<SharePersist> store_;
  std::unique_ptr<CommonCacheMetadataMap> map_;
  std::atomic<int> tag_reads_{0};
};

TEST_F(RecordStoreTest, PosixModePersistsAcrossManagers) {
  MetadataMapPosixModeStore modes(*map_);
  auto client = FreshManager(&modes)->GetClient("s3://bucket/file", false);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->GetCredentials().posix_mode, Credentials::EnabledWithMetadata);
  ASSERT_TRUE(GeneralPool().WaitUntilIdleFor(std::chrono::seconds(5)));
  EXPECT_EQ(map_->GetPosixModeForBucket("s3://bucket/", 86400000), Credentials::EnabledWithMetadata);

  client = FreshManager(&modes)->GetClient("s3://bucket/other", false);
  EXPECT_EQ(tag_reads_.load(), 1);  // the stored mode was used
  EXPECT_EQ(client->GetCredentials().posix_mode, Credentials::EnabledWithMetadata);
}

// A mode the bucket did not give (no tag: it may not even exist) is stored only once the store
// has met the bucket's root; a record made for the mode would answer for that root.
TEST_F(RecordStoreTest, AModeWithoutTagWaitsForTheBucketsRoot) {
  MetadataMapPosixModeStore modes(*map_);
  S3ClientManager* manager = FreshManager(&modes);
  ASSERT_NE(manager->GetClient("s3://untagged/file", false), nullptr);
  ASSERT_TRUE(GeneralPool().WaitUntilIdleFor(std::chrono::seconds(5)));
  EXPECT_EQ(map_->TryOpenAndRetrieveRecord("s3://untagged/").record, nullptr);

  auto file = std::make_shared<CloudList::TransportRecord>('F', "s3://untagged/a", "a", "", 1, 0);
  ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), "s3://untagged/", {file}, nullptr, 1));
  // Later look-ups try again, at most once a second.
  int32_t stored = 0;
  for (int i = 0; i < 300 && stored == 0; ++i) {
    ASSERT_NE(manager->GetClient("s3://untagged/a", false), nullptr);
    ASSERT_TRUE(GeneralPool().WaitUntilIdleFor(std::chrono::seconds(5)));
    stored = map_->GetPosixModeForBucket("s3://untagged/", 86400000);
    if (stored == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(stored, Credentials::NotSet);
  EXPECT_EQ(tag_reads_.load(), 1);
}

TEST_F(RecordStoreTest, QueueMarksLiveInTheStore) {
  auto file = std::make_shared<CloudList::TransportRecord>('F', "s3://b/a", "a", "", 1, 0);
  ASSERT_TRUE(map_->InsertDirObject(map_->NewTransID(), "s3://b/", {file}, nullptr, 1));
  MetadataMapDeleteMarks marks(*map_);
  marks.MarkForDeletion("s3://b/a", true, true);
  EXPECT_TRUE(marks.IsMarkedForDeletion("s3://b/a"));
  marks.MarkForDeletion("s3://b/a", false, false);
  EXPECT_FALSE(marks.IsMarkedForDeletion("s3://b/a"));
  EXPECT_FALSE(marks.IsMarkedForDeletion("s3://b/never"));
}

}  // namespace
}  // namespace tovi
