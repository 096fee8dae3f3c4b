// The aggregate file system over a selector with stand-in cloud back ends (the cloud file
// systems are built elsewhere) and the real local back end.
#include "tovifs/clientfs/AggregateClientFS.h"

#include "platform/win32/PosixShims.h"
#include "tovifs/clientfs/SelectClientFSImpl.h"
#include "tovifs/clientfs/tests/TestSupport.h"

namespace tovi {
namespace {

using testing::StandInCloudFS;

class AggregateTest : public ::testing::Test {
 protected:
  AggregateTest() {
    std::vector<InitialScheme> initial;
    for (const char* name : {"s3", "gs"}) {
      auto fs = std::make_unique<StandInCloudFS>(name);
      // The raw pointer has to be taken here, because the push_back below moves the owner away and
      // leaves fs null.
      backs_[name] = fs.get();
      initial.push_back(InitialScheme{name, std::move(fs), true});
    }
    // The list dies with this constructor, so the pointers in backs_ stay usable only because the
    // selector takes the back ends over.
    selector_ = std::make_unique<SelectClientFSImpl>(initial);
    aggregate_.SetSelector(selector_.get());
  }
  std::map<std::string, StandInCloudFS*> backs_;
  std::unique_ptr<SelectClientFSImpl> selector_;
  AggregateClientFS aggregate_;
};

TEST_F(AggregateTest, CrossBackEndRefusals) {
  struct Case {
    const char* op;
    const char* from;
    const char* to;
    bool refused;
    int err;
  };
  // The accepted rows from bucket b to bucket c show that the scheme decides, not the bucket.
  // Across back ends rename and link give EXDEV, which tools such as mv take as the cue to copy
  // instead, while both copy operations give ENOTSUP. The 0 in accepted rows is not compared.
  const Case kCases[] = {
      {"rename", "s3://b/x", "gs://b/x", true, EXDEV},
      {"rename", "s3://b/x", "/tmp/x", true, EXDEV},
      {"rename", "s3://b/x", "s3://c/y", false, 0},
      {"link", "s3://b/x", "gs://b/x", true, EXDEV},
      {"link", "s3://b/x", "s3://b/y", false, 0},
      {"copy", "s3://b/x", "gs://b/x", true, ENOTSUP},
      {"remoteCopy", "s3://b/x", "gs://b/x", true, ENOTSUP},
      {"remoteCopy", "s3://b/x", "s3://c/y", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.from + " -> " + c.to);
    errno = 0;
    bool refused = false;
    const std::string op = c.op;
    // Failure is -1 for rename and remoteCopy but false for link and copy, so each branch reduces
    // its own form to one flag. An op name that matches no branch runs as remoteCopy.
    if (op == "rename") {
      refused = aggregate_.rename(c.from, c.to, false) == -1;
    } else if (op == "link") {
      refused = !aggregate_.link(c.from, c.to);
    } else if (op == "copy") {
      refused = !aggregate_.copy(c.from, c.to, 0);
    } else {
      refused = aggregate_.remoteCopy(c.from, c.to, -1) == -1;
    }
    EXPECT_EQ(refused, c.refused);
    if (c.refused) {
      EXPECT_EQ(errno, c.err);
    }
  }
  aggregate_.rename("s3://b/x", "s3://c/y", false);
  EXPECT_EQ(backs_["s3"]->last_path, "b/x");
  EXPECT_EQ(backs_["s3"]->last_second_path, "c/y");
  aggregate_.remoteCopy("s3://b/x", "s3://c/y", 10);
  EXPECT_EQ(backs_["s3"]->last_path, "s3://b/x") << "remoteCopy gets the full paths";
  EXPECT_EQ(backs_["s3"]->last_second_path, "s3://c/y");
  EXPECT_EQ(aggregate_.sameClientFS("s3://a/x", "s3://b/y"), backs_["s3"]);
  EXPECT_EQ(aggregate_.sameClientFS("s3://a/x", "gs://b/y"), nullptr);
}

TEST_F(AggregateTest, ForwardsRemaindersAndRootFormsStayLocal) {
  aggregate_.mkdir("s3://bucket/dir", 0755);
  EXPECT_EQ(backs_["s3"]->last_op, "mkdir");
  EXPECT_EQ(backs_["s3"]->last_path, "bucket/dir");
  aggregate_.rm("gs://g/k");
  EXPECT_EQ(backs_["gs"]->last_path, "g/k");
  // Root forms are not scheme forms here: /tovi/s3/b/x goes to the local file system.
  backs_["s3"]->last_path.clear();
  errno = 0;
  // The ENOENT comes from the local disk, so this needs a machine on which that path does not
  // exist.
  EXPECT_EQ(aggregate_.rm("/tovi/s3/b/x"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(backs_["s3"]->last_path, "");
}

TEST_F(AggregateTest, ReadlinkOfASchemeRootAndStatfsWithoutPath) {
  bool hard = true;
  errno = 0;
  EXPECT_EQ(aggregate_.readlink("s3://", hard), "");
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(backs_["s3"]->last_op, "") << "the back end is not asked";
  errno = 0;
  // A directory is not a link, so the local readlink fails with the same EINVAL that the aggregate
  // gives for a bare scheme root.
  EXPECT_EQ(aggregate_.readlink("/tmp", hard), "");
  EXPECT_EQ(errno, EINVAL) << "forwarded to the local file system";
  win32::StatfsRecord record;
  errno = 0;
  EXPECT_EQ(aggregate_.statfs(record, ""), -1);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(aggregate_.statfs(record, "s3://b"), 0);
  EXPECT_EQ(backs_["s3"]->last_path, "b");
}

TEST_F(AggregateTest, SymlinkTargetTranslation) {
  struct Case {
    const char* link;
    const char* target;
    const char* back;
    const char* stored;
  };
  // A target in the link's own bucket is stored as a path from the bucket root, with doubled
  // slashes reduced to one. Any other bucket, scheme or absolute local path is stored whole behind
  // "//", so "/d/x" becomes "///d/x". The b1 and b10 rows show that whole bucket names are
  // compared, not prefixes.
  const Case kCases[] = {
      {"s3://b1/l", "s3://b1/dir/f", "s3", "/dir/f"},
      {"s3://b1/l", "s3://b1//dir", "s3", "/dir"},
      {"s3://b1/l", "s3://b1", "s3", "/"},
      {"s3://b1/l", "s3://b2/k", "s3", "//s3://b2/k"},
      {"s3://b1/l", "s3://b10/k", "s3", "//s3://b10/k"},
      {"s3://b10/l", "s3://b1/k", "s3", "//s3://b1/k"},
      {"s3://b1/l", "gs://b/k", "s3", "//gs://b/k"},
      {"s3://b1/l", "/d/x", "s3", "///d/x"},
      {"s3://b1/l", "D:/x", "s3", "D:/x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.link) + " -> " + c.target);
    ASSERT_TRUE(aggregate_.symlink(c.target, c.link));
    EXPECT_EQ(backs_[c.back]->last_path, c.stored);
    EXPECT_EQ(backs_[c.back]->last_second_path, std::string(c.link).substr(5));
  }
  // A local link to a cloud target stores the location.
  auto [local, rest] = aggregate_.Select("/d/l");
  auto [s3, s3_rest] = aggregate_.Select("s3://b1/f");
  EXPECT_EQ(aggregate_.TranslateLinkTarget(s3, s3_rest, local, rest), "s3://b1/f");
}

}  // namespace
}  // namespace tovi
