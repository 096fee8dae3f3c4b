// Rename, move and copy of S3ClientFS against moto_server (one per binary, see S3TestSupport.h),
// with a fresh bucket and record store per test. One test puts a FAKE in front of the real
// file system's remoteMove to inject a failure in the middle of a tree move.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "common/SharePersist/SharePersist.h"
#include "common/SharePersist/tests/SpTestSupport.h"
#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/s3/S3Client.h"
#include "tovifs/cloud/s3/S3ClientFS.h"
#include "tovifs/cloud/s3/S3ClientFileOps.h"
#include "tovifs/cloud/s3/tests/S3FSTestSupport.h"
#include "tovifs/cloud/s3/tests/S3TestSupport.h"

namespace tovi {
namespace {

using testing::Pattern;
using testing::S3BucketTest;
using testing::S3Service;
using test::ScopedEnv;
using test::TempDir;
using test::kSmallGeometry;

// A FAKE for fault injection: the real file system, except that moving one chosen path fails.
class FailingMoveFS : public S3ClientFS {
 public:
  using S3ClientFS::S3ClientFS;
  std::string fail_on;
  std::atomic<int> attempts{0};
  int remoteMove(const std::string& source, const std::string& destination, int flags,
                 bool update_cache, bool keep_source) override {
    ++attempts;
    if (!fail_on.empty() && source.size() >= fail_on.size() &&
        source.compare(source.size() - fail_on.size(), fail_on.size(), fail_on) == 0) {
      errno = EIO;
      return -1;
    }
    return S3ClientFS::remoteMove(source, destination, flags, update_cache, keep_source);
  }
};

// A call on two paths that is refused with `error`.
struct PathCase {
  const char* what;
  std::string from;
  std::string to;
  int error;
};

std::set<std::string> Names(const DirListing& listing) {
  std::set<std::string> names;
  for (const auto& e : listing) names.insert(e->name);
  return names;
}

class S3ClientFSRenameTest : public S3BucketTest {
 protected:
  void SetUp() override {
    S3BucketTest::SetUp();
    if (HasFatalFailure()) return;
    testing::TestClientFactory::Get().Set(bucket_, S3Service::Get().MakeCredentials());
    testing::TestClientFactory::Get().Install();
    store_ = std::make_unique<SharePersist>(dir_.path(), nullptr);
    ASSERT_TRUE(store_->Good());
    S3ClientFS::Options o;
    o.store = store_.get();
    fs_ = std::make_unique<FailingMoveFS>(o);
  }
  void TearDown() override {
    if (fs_ != nullptr) {
      EXPECT_TRUE(fs_->DeleteQueue().Drain(std::chrono::seconds(30)));
    }
    fs_.reset();
    store_.reset();
  }
  std::string P(const std::string& rest) const { return bucket_ + "/" + rest; }
  bool Exists(const std::string& key) { return Head(key).IsSuccess(); }
  std::string Body(const std::string& key) {
    auto o = Get(key);
    return o.IsSuccess() ? o.result.body : std::string("<missing>");
  }
  // Every key of the bucket below `prefix`.
  std::set<std::string> Keys(const std::string& prefix) {
    std::set<std::string> keys;
    s3api::ListObjectsV2Request l;
    l.bucket = bucket_;
    l.prefix = prefix;
    while (true) {
      auto o = client_->GetS3Client()->ListObjectsV2(l);
      EXPECT_TRUE(o.IsSuccess()) << o.error_code;
      if (!o.IsSuccess()) break;
      for (const auto& object : o.result.objects) keys.insert(object.key);
      if (!o.result.is_truncated) break;
      l.continuation_token = o.result.next_continuation_token;
    }
    return keys;
  }
  void Drain() { ASSERT_TRUE(fs_->DeleteQueue().Drain(std::chrono::seconds(30))); }

  TempDir dir_;
  ScopedEnv geometry_{"TOVI_DB_GEOMETRY", kSmallGeometry};
  std::unique_ptr<SharePersist> store_;
  std::unique_ptr<FailingMoveFS> fs_;
};

TEST_F(S3ClientFSRenameTest, AFileMovesWithItsBytesMetadataAndTags) {
  const std::string bytes = Pattern(100000, 7);
  s3api::PutObjectRequest put;
  put.bucket = bucket_;
  put.key = "a/f.bin";
  put.body = bytes;
  put.content_type = "application/x-test";
  put.metadata = {{"tovimode", "100640"}, {"owner", "1234"}};
  put.tagging = "colour=blue";
  ASSERT_TRUE(client_->GetS3Client()->PutObject(put).IsSuccess());

  Put("a/", "");  // a's marker: the directory stays when its only file moves out
  Put("b/other", "o");
  PosixStat before;
  ASSERT_EQ(fs_->stat(P("a/f.bin").c_str(), before, false, nullptr), 0) << errno;
  DirListing listed;
  ASSERT_EQ(fs_->readDir(P("b").c_str(), listed, false), 0) << errno;  // now cached
  ASSERT_EQ(Names(listed), (std::set<std::string>{"other"}));
  errno = 0;
  ASSERT_EQ(fs_->rename(P("a/f.bin").c_str(), P("b/g.bin").c_str(), false), 0) << errno;
  EXPECT_EQ(errno, 0) << "errno is left as it was";

  // The cache knows both names at once, before the queued delete has run.
  PosixStat after;
  ASSERT_EQ(fs_->stat(P("b/g.bin").c_str(), after, false, nullptr), 0) << errno;
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mode, before.st_mode);
  PosixStat gone;
  errno = 0;
  EXPECT_EQ(fs_->stat(P("a/f.bin").c_str(), gone, false, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
  DirListing a;
  DirListing b;
  ASSERT_EQ(fs_->readDir(P("a").c_str(), a, false), 0) << errno;
  ASSERT_EQ(fs_->readDir(P("b").c_str(), b, false), 0) << errno;
  EXPECT_EQ(Names(a), std::set<std::string>{});
  EXPECT_EQ(Names(b), (std::set<std::string>{"g.bin", "other"}));

  Drain();
  EXPECT_FALSE(Exists("a/f.bin"));
  auto head = Head("b/g.bin");
  ASSERT_TRUE(head.IsSuccess());
  EXPECT_EQ(Body("b/g.bin"), bytes);
  EXPECT_EQ(head.result.content_type, "application/x-test");
  EXPECT_EQ(head.result.metadata, put.metadata);
  s3api::ObjectTaggingRequest tags;
  tags.bucket = bucket_;
  tags.key = "b/g.bin";
  auto tagged = client_->GetS3Client()->GetObjectTagging(tags);
  ASSERT_TRUE(tagged.IsSuccess());
  EXPECT_EQ(tagged.result, (s3api::TagSet{{"colour", "blue"}}));
}

TEST_F(S3ClientFSRenameTest, ReplacingAndNoReplace) {
  Put("x", "new content");
  Put("y", "old");
  // The directories of the last part, stored before the first look-up lists the top.
  Put("src/", "");
  Put("src/a", "a");
  Put("dst/", "");
  errno = 0;
  EXPECT_EQ(fs_->rename(P("x").c_str(), P("y").c_str(), true), -1);
  EXPECT_EQ(errno, EEXIST);
  Drain();
  EXPECT_EQ(Body("x"), "new content");
  EXPECT_EQ(Body("y"), "old");

  ASSERT_EQ(fs_->rename(P("x").c_str(), P("y").c_str(), false), 0) << errno;
  PosixStat st;
  ASSERT_EQ(fs_->stat(P("y").c_str(), st, false, nullptr), 0);
  EXPECT_EQ(st.st_size, 11);
  Drain();
  EXPECT_FALSE(Exists("x"));
  EXPECT_EQ(Body("y"), "new content");

  // Onto a name that is free, no-replace moves as usual.
  ASSERT_EQ(fs_->rename(P("y").c_str(), P("z").c_str(), true), 0) << errno;
  Drain();
  EXPECT_EQ(Keys(""), (std::set<std::string>{"dst/", "src/", "src/a", "z"}));

  // A directory replaces an empty one; no-replace keeps it.
  errno = 0;
  EXPECT_EQ(fs_->rename(P("src").c_str(), P("dst").c_str(), true), -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(fs_->rename(P("src").c_str(), P("dst").c_str(), false), 0) << errno;
  ASSERT_EQ(fs_->WaitForCreate("s3://" + P("dst") + "/"), 0);
  Drain();
  EXPECT_EQ(Keys(""), (std::set<std::string>{"dst/", "dst/a", "z"}));
  EXPECT_FALSE(fs_->isOfType(P("src").c_str(), false));

  // Between two buckets of one account the service copies.
  const std::string next = bucket_ + "-n";
  s3api::BucketRequest b;
  b.bucket = next;
  ASSERT_TRUE(client_->GetS3Client()->CreateBucket(b).IsSuccess());
  testing::TestClientFactory::Get().Set(next, S3Service::Get().MakeCredentials());
  ASSERT_EQ(fs_->rename(P("z").c_str(), (next + "/z").c_str(), false), 0) << errno;
  Drain();
  EXPECT_EQ(Keys(""), (std::set<std::string>{"dst/", "dst/a"}));
  s3api::GetObjectRequest g;
  g.bucket = next;
  g.key = "z";
  EXPECT_EQ(client_->GetS3Client()->GetObject(g).result.body, "new content");
}

TEST_F(S3ClientFSRenameTest, RefusedRenamesChangeNothing) {
  Put("file", "f");
  Put("other", "o");
  Put("dir/", "");
  Put("dir/sub/", "");
  Put("full/", "");
  Put("full/child", "c");
  Put("empty/", "");
  // A second bucket reached with another access key: the service cannot copy between them.
  const std::string foreign = bucket_ + "-x";
  s3api::BucketRequest b;
  b.bucket = foreign;
  ASSERT_TRUE(client_->GetS3Client()->CreateBucket(b).IsSuccess());
  Credentials other = S3Service::Get().MakeCredentials();
  other.access_key_id = "another-key";
  testing::TestClientFactory::Get().Set(foreign, other);
  // Another with the same key, spelled as another service: no server-side copy either.
  const std::string elsewhere = bucket_ + "-e";
  b.bucket = elsewhere;
  ASSERT_TRUE(client_->GetS3Client()->CreateBucket(b).IsSuccess());
  Credentials second = S3Service::Get().MakeCredentials();
  second.endpoint += "/";
  testing::TestClientFactory::Get().Set(elsewhere, second);
  const std::set<std::string> keys = Keys("");

  const PathCase kCases[] = {
      {"file onto a directory", P("file"), P("dir"), EISDIR},
      {"directory onto a file", P("dir"), P("file"), ENOTDIR},
      {"directory into itself", P("dir"), P("dir/sub/deeper"), EINVAL},
      {"directory onto a non-empty directory", P("empty"), P("full"), ENOTEMPTY},
      {"missing source", P("nothing"), P("somewhere"), ENOENT},
      {"unknown bucket", P("file"), "qb-none-such/file", ENOENT},
      {"bucket of another account", P("file"), foreign + "/file", EXDEV},
      {"bucket of another service", P("file"), elsewhere + "/file", EXDEV},
      {"empty path", "", P("file"), ENOENT},
  };
  for (const PathCase& c : kCases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(fs_->rename(c.from.c_str(), c.to.c_str(), false), -1);
    EXPECT_EQ(errno, c.error);
  }
  errno = 0;
  EXPECT_EQ(fs_->rename(P("file").c_str(), P("file").c_str(), false), 0) << "onto itself";
  Drain();
  EXPECT_EQ(Keys(""), keys);
  for (const char* path : {"full", "empty", "dir/sub"}) {
    EXPECT_TRUE(fs_->isOfType(P(path).c_str(), false)) << path;
  }
}

// The tree of the move tests: markers, files, and hidden attribute objects.
struct Tree {
  std::set<std::string> data;    // markers and files, keys below "t/" without the prefix
  std::set<std::string> hidden;  // hidden attribute objects
};

Tree MakeTree(const std::function<void(const std::string&, const std::string&)>& put) {
  Tree tree;
  tree.data.insert("");
  for (int d = 0; d < 5; ++d) {
    const std::string dir = "d" + std::to_string(d) + "/";
    tree.data.insert(dir);
    tree.hidden.insert(dir + std::string(kS3HiddenAttributeDir) + "/attrs");
    for (int f = 0; f < 55; ++f) tree.data.insert(dir + "f" + std::to_string(f));
  }
  tree.data.insert("d0/inner/");
  for (int f = 0; f < 20; ++f) tree.data.insert("d0/inner/g" + std::to_string(f));
  for (int f = 0; f < 5; ++f) tree.data.insert("top" + std::to_string(f));
  for (const std::string& key : tree.data) put("t/" + key, key.empty() || key.back() == '/' ? "" : key);
  for (const std::string& key : tree.hidden) put("t/" + key, "attributes");
  return tree;
}

TEST_F(S3ClientFSRenameTest, ADirectoryTreeMovesWhole) {
  const Tree tree = MakeTree([this](const std::string& k, const std::string& v) { Put(k, v); });
  ASSERT_GT(tree.data.size(), 300u);

  ASSERT_EQ(fs_->rename(P("t").c_str(), P("u").c_str(), false), 0) << errno;
  EXPECT_FALSE(fs_->isOfType(P("t").c_str(), false));
  EXPECT_TRUE(fs_->isOfType(P("u/d0/inner").c_str(), false));
  PosixStat st;
  ASSERT_EQ(fs_->stat(P("u/d3/f9").c_str(), st, false, nullptr), 0) << errno;
  EXPECT_EQ(st.st_size, 5);
  // The destination's markers are written in the background; then the queued deletes run.
  for (const char* dir : {"u", "u/d0", "u/d0/inner", "u/d4"}) {
    ASSERT_EQ(fs_->WaitForCreate("s3://" + P(dir) + "/"), 0);
  }
  Drain();

  EXPECT_EQ(Keys("t/"), std::set<std::string>{}) << "nothing is left at the old name";
  const std::set<std::string> moved = Keys("u/");
  for (const std::string& key : tree.data) {
    ASSERT_TRUE(moved.count("u/" + key)) << key;
  }
  EXPECT_EQ(Body("u/d0/inner/g7"), "d0/inner/g7");
  DirListing listing;
  ASSERT_EQ(fs_->readDir(P("u").c_str(), listing, false), 0) << errno;
  EXPECT_EQ(listing.size(), 10u);  // five directories and five files
}

TEST_F(S3ClientFSRenameTest, ATreeMoveThatFailsHalfWayLosesNothing) {
  // This bucket keeps hidden directory markers: the new directories get those.
  Credentials c = S3Service::Get().MakeCredentials();
  c.directory_markers = true;
  testing::TestClientFactory::Get().Set(bucket_, c);
  const Tree tree = MakeTree([this](const std::string& k, const std::string& v) { Put(k, v); });
  fs_->fail_on = "/t/d2/f17";

  errno = 0;
  EXPECT_EQ(fs_->rename(P("t").c_str(), P("u").c_str(), false), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_GT(fs_->attempts.load(), 1);
  for (const char* dir : {"u", "u/d0", "u/d2"}) {
    ASSERT_EQ(fs_->WaitForCreate("s3://" + P(dir) + "/"), 0);
  }
  Drain();

  // What moved went back, and the directories made for the move went: the tree stands whole
  // under its old name alone.
  const std::set<std::string> old_keys = Keys("t/");
  for (const std::string& key : tree.data) {
    if (key.empty() || key.back() == '/') continue;  // directories stay where they were
    EXPECT_TRUE(old_keys.count("t/" + key)) << key;
  }
  EXPECT_EQ(Body("t/d0/inner/g7"), "d0/inner/g7");
  EXPECT_EQ(Keys("u/"), std::set<std::string>{});
  EXPECT_FALSE(fs_->isOfType(P("u").c_str(), false)) << "the new name stays";
  EXPECT_TRUE(fs_->isOfType(P("t/d2/f17").c_str(), true));
  EXPECT_TRUE(fs_->isOfType(P("t").c_str(), false)) << "the source directory is not removed";
}

TEST_F(S3ClientFSRenameTest, ALargeObjectIsCopiedInParts) {
  const std::string bytes = Pattern(20u << 20, 3);
  Put("big", bytes);
  fs_->SetCopyPartSize(8u << 20);

  errno = 0;
  EXPECT_EQ(fs_->remoteCopy(P("big"), P("copy/big"), 1000), -1) << "a part is not a whole copy";
  EXPECT_EQ(errno, ENOTSUP);
  ASSERT_EQ(fs_->remoteCopy(P("big"), P("copy/big"), -2), 0) << errno;
  auto head = Head("copy/big");
  ASSERT_TRUE(head.IsSuccess());
  EXPECT_EQ(head.result.content_length, static_cast<int64_t>(bytes.size()));
  EXPECT_NE(head.result.etag.find("-3"), std::string::npos) << head.result.etag;
  EXPECT_TRUE(Body("copy/big") == bytes);
  EXPECT_TRUE(Exists("big")) << "a copy keeps its source";
  PosixStat st;
  ASSERT_EQ(fs_->stat(P("copy/big").c_str(), st, false, nullptr), 0) << errno;
  EXPECT_EQ(st.st_size, static_cast<int64_t>(bytes.size()));
}

// A file open for reading follows a rename of its object that is copied in parts (the copy's
// tag then is neither the source's nor the bytes' MD5): after the move, its reads go on to the
// end of the bytes.
TEST_F(S3ClientFSRenameTest, AnOpenFileFollowsAMoveCopiedInParts) {
  const std::string bytes = Pattern(20u << 20, 5);
  Put("opened", bytes);
  fs_->SetCopyPartSize(8u << 20);
  std::unique_ptr<ClientFile> file = fs_->open(P("opened").c_str(), O_RDONLY, 0);
  ASSERT_NE(file, nullptr) << errno;
  std::string seen(4096, '\0');
  ASSERT_EQ(file->read(seen.data(), seen.size()), static_cast<int64_t>(seen.size()));
  ASSERT_EQ(file->waitPending(P("moved")), 0);
  ASSERT_EQ(fs_->rename(P("opened").c_str(), P("moved").c_str(), false), 0) << errno;
  file->onRenamed(P("moved"));
  auto head = Head("moved");
  ASSERT_TRUE(head.IsSuccess());
  EXPECT_NE(head.result.etag.find("-3"), std::string::npos) << head.result.etag;
  std::string buffer(1u << 20, '\0');
  int64_t n;
  while ((n = file->read(buffer.data(), buffer.size())) > 0)
    seen.append(buffer.data(), static_cast<size_t>(n));
  EXPECT_EQ(n, 0) << errno;
  EXPECT_TRUE(seen == bytes) << "read " << seen.size() << " bytes, not the object";
  EXPECT_EQ(file->close(), 0);
}

TEST_F(S3ClientFSRenameTest, CopyObjectRefusesWhatItCannotCopy) {
  Put("f", "x");
  Put("d/", "");
  const PathCase kCases[] = {
      {"a bucket", bucket_, P("g"), ENOSYS},
      {"directory to file", P("d/"), P("g"), ENOSYS},
      {"unknown bucket", P("f"), "qb-none-such/g", EINVAL},
      {"empty path", "", P("g"), EINVAL},
  };
  for (const PathCase& c : kCases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(fs_->CopyObject(c.from, c.to, true, {}, false), -1);
    EXPECT_EQ(errno, c.error);
  }
  EXPECT_EQ(Keys(""), (std::set<std::string>{"d/", "f"}));
  // A directory marker is copied and kept: the tree move removes emptied directories.
  ASSERT_EQ(fs_->remoteMove(P("d/"), P("e/"), 0, true, false), 0) << errno;
  Drain();
  EXPECT_EQ(Keys(""), (std::set<std::string>{"d/", "e/", "f"}));

  // On a write-condition bucket a copy onto a lock file never replaces it: with the service's
  // own conditions, and with those of a service that honours If-None-Match only on a plain put
  // (Ceph's gateway: the copy claims the name with a put, then drops the upload it prepared).
  Credentials c = S3Service::Get().MakeCredentials();
  c.write_condition = true;
  s3api::ConditionalWriteSupport put_only;
  put_only.put = s3api::ConditionalSupport::kHonoured;
  put_only.copy = put_only.complete = s3api::ConditionalSupport::kIgnored;
  const std::optional<s3api::ConditionalWriteSupport> kSupports[] = {std::nullopt, put_only};
  for (const auto& support : kSupports) {
    SCOPED_TRACE(support ? "put only" : "as probed");
    const std::string other = bucket_ + (support ? "-wp" : "-wc");
    s3api::BucketRequest b;
    b.bucket = other;
    ASSERT_TRUE(client_->GetS3Client()->CreateBucket(b).IsSuccess());
    testing::TestClientFactory::Get().Set(other, c);
    if (support) {
      auto destination =
          S3ClientManager::Instance()->GetClientAs<S3Client>("s3://" + other + "/", false);
      ASSERT_NE(destination, nullptr);
      destination->SetConditionalSupportForTesting(*support);
    }
    s3api::PutObjectRequest put;
    put.bucket = other;
    put.key = "held.LCK";
    put.body = "held";
    ASSERT_TRUE(client_->GetS3Client()->PutObject(put).IsSuccess());
    errno = 0;
    EXPECT_EQ(fs_->CopyObject(P("f"), other + "/held.LCK", true, {}, false), -1);
    EXPECT_EQ(errno, EEXIST);
    s3api::GetObjectRequest g;
    g.bucket = other;
    g.key = "held.LCK";
    EXPECT_EQ(client_->GetS3Client()->GetObject(g).result.body, "held");
  }
}

}  // namespace
}  // namespace tovi
