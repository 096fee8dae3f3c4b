// Link side files on a real record store. The name builder and the side-file operations are
// test doubles: the builder makes readable names, the operations record each create and
// remove and fail the create the test chooses.
#include <cerrno>

#include "tovifs/metadata/tests/MetadataTestSupport.h"

namespace tovi {
namespace {

using namespace SpDirFlag;

// Test double of the attribute-object name encoding.
class ReadableNamer : public SideFileNamer {
 public:
  // Flags, marker, key and link text all go into the name, so a log entry shows what was asked
  // for: flags 2, key "/d/ln" and link "/d/orig" give "A2:/d/ln>/d/orig".
  std::vector<std::string> AttributeObjectNames(const std::string& key, const std::string* link,
                                                uint32_t flags, uint64_t, bool marker_only,
                                                const ListingSettings&) override {
    return {"A" + std::to_string(flags) + (marker_only ? "m:" : ":") + key +
            (link != nullptr ? ">" + *link : "")};
  }
  // "P+" stands for adding a pair and "P-" for removing it. Both are written as new side files, so
  // in the log a removal is also a create.
  std::vector<std::string> HardLinkPairNames(const std::string& original, const std::string& link,
                                             bool remove, const ListingSettings&) override {
    return {std::string(remove ? "P-" : "P+") + original + "|" + link};
  }
};

class LinkTest : public test::CacheTest {
 protected:
  void SetUp() override {
    test::CacheTest::SetUp();
    cache_->SetSideFileNamer(std::make_shared<ReadableNamer>());
    ops_.create = [this](const CloudClientPtr&, const CLOUDURI& l) {
      ++creates_;
      // The count goes up before the comparison, so fail_at_ = 3 fails the third create. A failed
      // create is counted but not logged.
      if (creates_ == fail_at_) {
        return -1;
      }
      log_.push_back("+" + l.name);
      return 0;
    };
    ops_.remove = [this](const CloudClientPtr&, const CLOUDURI& l) {
      log_.push_back("-" + l.name);
    };
  }
  CLOUDURI At(const std::string& path) {
    CLOUDURI u;
    ParseRecordPath(path, &u);
    return u;
  }

  SideFileOps ops_;
  int creates_ = 0;
  // Position, counted from 1, of the create that fails. Zero never matches, so by default no
  // create fails.
  int fail_at_ = 0;
  // Successful creates as "+name" and removals as "-name", in call order.
  std::vector<std::string> log_;
};

TEST_F(LinkTest, ThirdCreateFailingRollsBackThePrevious) {
  struct Case {
    bool rollback;
    std::vector<std::string> log;
  };
  // The third create, "c", fails and so never appears. With rollback the two finished files are
  // removed in the order they were made; without it they stay.
  const Case kCases[] = {
      {true, {"+a", "+b", "-a", "-b"}},
      {false, {"+a", "+b"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rollback);
    // The counter runs on across calls, so it must restart for the third create of each case to be
    // the failing one.
    creates_ = 0;
    fail_at_ = 3;
    log_.clear();
    errno = 0;
    EXPECT_FALSE(
        cache_->WriteSideFiles(client_, At("s3://b/d/x"), {"a", "b", "c"}, ops_, c.rollback));
    // The create double sets no errno, so EPERM comes from WriteSideFiles itself.
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(log_, c.log);
  }
}

TEST_F(LinkTest, HardLinkToAPlainFileMakesItTheOriginal) {
  Put("s3://b/d/orig", kCloudStat);
  ASSERT_TRUE(cache_->AddHardLink(At("s3://b/d/ln"), "s3://b/d/ln", At("s3://b/d/orig"),
                                  "s3://b/d/orig", client_, ops_));
  ASSERT_EQ(log_.size(), 3u);  // original record, link record, pair name
  EXPECT_EQ(log_[0].substr(0, 3), "+A6");
  EXPECT_EQ(log_[1], "+A2:/d/ln>/d/orig");
  EXPECT_EQ(log_[2], "+P+/d/orig|/d/ln");
  StatInfoResult orig = SmartGetStatInfoCache(*cache_, "s3://b/d/orig", false, 1, 0);
  ASSERT_NE(orig.record, nullptr);
  // Lower-case 'f' marks a file that is the original of hard links, and 'H' a link to it. The
  // plain record put above has become a hard-link record.
  EXPECT_EQ(orig.record->kind(), 'f');
  auto hard = std::dynamic_pointer_cast<CloudList::TransportRecordHardLink>(orig.record);
  ASSERT_NE(hard, nullptr);
  EXPECT_EQ(hard->backLinks(), std::vector<std::string>{"/d/ln"});
  StatInfoResult link = SmartGetStatInfoCache(*cache_, "s3://b/d/ln", false, 1, 0);
  ASSERT_NE(link.record, nullptr);
  EXPECT_EQ(link.record->kind(), 'H');

  // A second link to the original writes only its link record and pair name.
  log_.clear();
  ASSERT_TRUE(cache_->AddHardLink(At("s3://b/d/ln2"), "s3://b/d/ln2", At("s3://b/d/orig"),
                                  "s3://b/d/orig", client_, ops_));
  EXPECT_EQ(log_, (std::vector<std::string>{"+A2:/d/ln2>/d/orig", "+P+/d/orig|/d/ln2"}));
}

TEST_F(LinkTest, FailedLinkWriteLeavesNoLinkEntry) {
  Put("s3://b/d/orig", kCloudStat);
  // The original is still plain here, so its record is the first create, the link record the
  // second and the pair name the third.
  fail_at_ = 3;  // the pair name of the link fails
  EXPECT_FALSE(cache_->AddHardLink(At("s3://b/d/ln"), "s3://b/d/ln", At("s3://b/d/orig"),
                                   "s3://b/d/orig", client_, ops_));
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(log_.back(), "-A2:/d/ln>/d/orig");  // the link record was rolled back
  // The link enters the store only after its side files are written, so a failed write leaves no
  // entry that points to nothing.
  EXPECT_EQ(SmartGetStatInfoCache(*cache_, "s3://b/d/ln", false, 1, 0).record, nullptr);
}

TEST_F(LinkTest, OperationsOnAnUncachedOriginalWriteNothing) {
  errno = 0;
  EXPECT_FALSE(cache_->AddHardLink(At("s3://b/d/ln"), "s3://b/d/ln", At("s3://b/d/none"),
                                   "s3://b/d/none", client_, ops_));
  EXPECT_EQ(errno, ENOENT);
  auto moved =
      cache_->MoveHardLinkOriginal(At("s3://b/d/none"), "s3://b/d/none", client_, "/d/x", ops_);
  // The result pairs the new original's path with an error number; on failure the path is empty.
  EXPECT_EQ(moved, (std::pair<std::string, int>{"", ENOENT}));
  Put("s3://b/d/plain", kCloudStat);  // cached, but no hard-link record
  moved =
      cache_->MoveHardLinkOriginal(At("s3://b/d/plain"), "s3://b/d/plain", client_, "/d/x", ops_);
  EXPECT_EQ(moved.second, ENOENT);
  errno = 0;
  // "/d/plain" has no hard-link record, so there is no link to rename. The answer is EMLINK here,
  // not the ENOENT of the moves above.
  EXPECT_FALSE(cache_->RenameHardLink(At("s3://b/d/ln"), "s3://b/d/ln", "/d/plain", "s3://b/d/ln9",
                                      client_, ops_));
  EXPECT_EQ(errno, EMLINK);
  // Failed creates are counted too, so zero means that no side file was even tried.
  EXPECT_EQ(creates_, 0);
}

TEST_F(LinkTest, MoveOriginalToItsOnlyLink) {
  Put("s3://b/d/orig", kCloudStat);
  ASSERT_TRUE(cache_->AddHardLink(At("s3://b/d/ln"), "s3://b/d/ln", At("s3://b/d/orig"),
                                  "s3://b/d/orig", client_, ops_));
  log_.clear();
  auto moved =
      cache_->MoveHardLinkOriginal(At("s3://b/d/orig"), "s3://b/d/orig", client_, "/d/ln", ops_);
  // The only link takes over as original, and its path is returned with error 0.
  EXPECT_EQ(moved, (std::pair<std::string, int>{"/d/ln", 0}));
  ASSERT_EQ(log_.size(), 3u);  // new original's record, removal pair name, time marker
  // Names the same original and link as the "P+" written when the link was made, this time as a
  // removal.
  EXPECT_EQ(log_[1], "+P-/d/orig|/d/ln");
  EXPECT_EQ(log_[2], "+A1m:d/orig");
  StatInfoResult now = SmartGetStatInfoCache(*cache_, "s3://b/d/ln", false, 1, 0);
  ASSERT_NE(now.record, nullptr);
  // The path was of kind 'H' while it was a link; it must now be the original.
  EXPECT_EQ(now.record->kind(), 'f');
}

TEST_F(LinkTest, SymlinkIsRecordedAfterItsSideFile) {
  ASSERT_TRUE(cache_->AddSymlink(At("s3://b/d/s"), "s3://b/d/s", "../t", client_, 0, ops_));
  // The link text is stored as given: "../t" is not resolved against the symlink's folder.
  EXPECT_EQ(log_, std::vector<std::string>{"+A1:d/s>../t"});
  StatInfoResult r = SmartGetStatInfoCache(*cache_, "s3://b/d/s", false, 1, 0);
  ASSERT_NE(r.record, nullptr);
  EXPECT_EQ(r.record->kind(), 'S');
  // Counted from the creates so far, so the very next one fails. The symlink must then leave no
  // record behind.
  fail_at_ = creates_ + 1;
  EXPECT_FALSE(cache_->AddSymlink(At("s3://b/d/s2"), "s3://b/d/s2", "t", client_, 0, ops_));
  EXPECT_EQ(SmartGetStatInfoCache(*cache_, "s3://b/d/s2", false, 1, 0).record, nullptr);
}

}  // namespace
}  // namespace tovi
