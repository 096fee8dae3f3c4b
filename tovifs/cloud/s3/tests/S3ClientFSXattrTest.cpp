// Extended attributes, pin words and attribute consolidation of S3ClientFS against moto_server
// (one per binary, see S3TestSupport.h), with a fresh bucket and record store per test. One
// FAKE: a file system whose creation of hidden attribute objects fails, to show that a failed
// consolidation keeps the records it would have replaced.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "common/SharePersist/SharePersist.h"
#include "common/SharePersist/tests/SpTestSupport.h"
#include "tovifs/attributes/HiddenObjects.h"
#include "tovifs/attributes/RecordParser.h"
#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/cloud/s3/S3ClientFS.h"
#include "tovifs/cloud/tests/WarningCapture.h"
#include "tovifs/cloud/s3/tests/S3FSTestSupport.h"
#include "tovifs/cloud/s3/tests/S3TestSupport.h"
#include "tovifs/diskcache/DiskCacheInstanceManager.h"

namespace tovi {
namespace {

using test::kSmallGeometry;
using test::ScopedEnv;
using test::TempDir;
using testing::S3BucketTest;
using testing::S3Service;
using testing::TestClientFactory;

// FAKE: creating hidden attribute objects fails (deletes still go to the bucket).
class FailingCreatesFS : public S3ClientFS {
 public:
  using S3ClientFS::S3ClientFS;
  int UpdateAttributeSubdir(const std::set<std::string>& names_to_delete,
                            const std::vector<std::string>& names_to_create,
                            int parallelism) override {
    if (!names_to_create.empty()) {
      refused += names_to_create.size();
      return 0;
    }
    return S3ClientFS::UpdateAttributeSubdir(names_to_delete, names_to_create, parallelism);
  }
  size_t refused = 0;
};

class S3ClientFSXattrTest : public S3BucketTest {
 protected:
  void SetUp() override {
    S3BucketTest::SetUp();
    if (HasFatalFailure())
      return;
    credentials_ = S3Service::Get().MakeCredentials();
    TestClientFactory::Get().Set(bucket_, credentials_);
    TestClientFactory::Get().Install();
    fs_ = MakeFS<S3ClientFS>();
  }
  void TearDown() override {
    fs_.reset();
    stores_.clear();
  }
  // A file system over a record store of its own (a fresh, empty one each time).
  template <class FS>
  std::unique_ptr<FS> MakeFS() {
    dirs_.push_back(std::make_unique<TempDir>());
    stores_.push_back(std::make_unique<SharePersist>(dirs_.back()->path(), nullptr));
    S3ClientFS::Options o;
    o.store = stores_.back().get();
    return std::make_unique<FS>(o);
  }
  std::string P(const std::string& rest) const { return bucket_ + "/" + rest; }
  std::string Loc(const std::string& rest) const { return "s3://" + bucket_ + "/" + rest; }
  // The value of a user attribute, or "<errno N>".
  static std::string Read(S3ClientFS& fs, const std::string& path, const char* name) {
    uint64_t size = 0;
    if (!fs.getXattr(path.c_str(), name, nullptr, size))
      return "<errno " + std::to_string(errno) + ">";
    std::string value(size, '\0');
    if (!fs.getXattr(path.c_str(), name, value.data(), size)) {
      return "<errno " + std::to_string(errno) + ">";
    }
    value.resize(size);
    return value;
  }
  static std::set<std::string> List(S3ClientFS& fs, const std::string& path) {
    std::vector<std::string> names;
    EXPECT_TRUE(fs.listXattr(path.c_str(), names)) << errno;
    return std::set<std::string>(names.begin(), names.end());
  }
  std::set<std::string> KeysUnder(const std::string& prefix) {
    std::set<std::string> keys;
    s3api::ListObjectsV2Request l;
    l.bucket = bucket_;
    l.prefix = prefix;
    for (;;) {
      auto o = client_->GetS3Client()->ListObjectsV2(l);
      EXPECT_TRUE(o.IsSuccess());
      for (const auto& obj : o.result.objects)
        keys.insert(obj.key);
      if (!o.IsSuccess() || !o.result.is_truncated)
        break;
      l.continuation_token = o.result.next_continuation_token;
    }
    return keys;
  }

  Credentials credentials_;
  ScopedEnv geometry_{"TOVI_DB_GEOMETRY", kSmallGeometry};
  std::vector<std::unique_ptr<TempDir>> dirs_;
  std::vector<std::unique_ptr<SharePersist>> stores_;
  std::unique_ptr<S3ClientFS> fs_;
};

TEST_F(S3ClientFSXattrTest, UserAttributesRoundTripAndLiveOnTheBucket) {
  Put("d/f.txt", "file body");
  Put("e/", "");            // a directory with a marker object
  Put("g/inner.txt", "x");  // a directory without one: the marker is made for its attributes
  s3api::PutObjectTaggingRequest tag;
  tag.bucket = bucket_;
  tag.key = "d/f.txt";
  tag.tags = {{"team", "blue"}};
  ASSERT_TRUE(client_->GetS3Client()->PutObjectTagging(tag).IsSuccess());

  const std::string binary("\x00\x01\xFFz", 4);
  for (const char* rest : {"d/f.txt", "e", "g"}) {
    SCOPED_TRACE(rest);
    const std::string path = P(rest);
    EXPECT_EQ(List(*fs_, path), std::set<std::string>{});
    ASSERT_TRUE(fs_->setXattr(path.c_str(), "user.comment", "hello", 5, 0)) << errno;
    ASSERT_TRUE(fs_->setXattr(path.c_str(), "user.empty", "", 0, 0)) << errno;
    ASSERT_TRUE(fs_->setXattr(path.c_str(), "user.Bin", binary.data(), binary.size(), 0)) << errno;
    ASSERT_TRUE(fs_->setXattr(path.c_str(), "user.comment", "bye", 3, XATTR_REPLACE)) << errno;
    EXPECT_FALSE(fs_->setXattr(path.c_str(), "user.comment", "x", 1, XATTR_CREATE));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_FALSE(fs_->setXattr(path.c_str(), "user.none", "x", 1, XATTR_REPLACE));
    EXPECT_EQ(errno, ENODATA);

    char small[2];
    uint64_t size = sizeof small;
    EXPECT_FALSE(fs_->getXattr(path.c_str(), "user.comment", small, size));
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(Read(*fs_, path, "user.none"), "<errno " + std::to_string(ENODATA) + ">");

    // A fresh file system over an empty record store reads them from the bucket.
    auto fresh = MakeFS<S3ClientFS>();
    EXPECT_EQ(List(*fresh, path),
              (std::set<std::string>{"user.Bin", "user.comment", "user.empty"}));
    EXPECT_EQ(Read(*fresh, path, "user.comment"), "bye");
    EXPECT_EQ(Read(*fresh, path, "user.empty"), "");
    EXPECT_EQ(Read(*fresh, path, "user.Bin"), binary);

    ASSERT_TRUE(fresh->removeXattr(path.c_str(), "user.comment")) << errno;
    EXPECT_FALSE(fresh->removeXattr(path.c_str(), "user.comment"));
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(List(*fs_, path), (std::set<std::string>{"user.Bin", "user.empty"}));
  }
  // The file kept its content and its tags through the rewrites of its metadata.
  EXPECT_EQ(Get("d/f.txt").result.body, "file body");
  s3api::ObjectTaggingRequest tags;
  tags.bucket = bucket_;
  tags.key = "d/f.txt";
  EXPECT_EQ(client_->GetS3Client()->GetObjectTagging(tags).result,
            (s3api::TagSet{{"team", "blue"}}));
  // The directory keeps its attributes on its marker, which did not exist before.
  EXPECT_TRUE(Head("g/").IsSuccess());
  PosixStat st;
  ASSERT_EQ(fs_->stat(P("g").c_str(), st, false, nullptr), 0);
  EXPECT_EQ(st.st_mode & S_IFMT, static_cast<uint32_t>(S_IFDIR));
}

TEST_F(S3ClientFSXattrTest, AttributeRequestsThatCannotBeServed) {
  Put("f.txt", "x");
  const std::string big(3000, 'v');
  struct Case {
    const char* what;
    std::string path;
    const char* name;
    std::string value;
    int error;
  };
  const Case kCases[] = {
      {"names outside the user namespace", P("f.txt"), "trusted.x", "1", ENOTSUP},
      {"the ACL names", P("f.txt"), "system.posix_acl_access", "1", ENOTSUP},
      {"an unknown control name", P("f.txt"), "user.qb.nosuch", "1", ENOTSUP},
      {"a bucket root", bucket_, "user.x", "1", EPERM},
      // Change tracking is the POSIX core's; handed down, it is refused as on the other clouds.
      {"change tracking of a file", P("f.txt"), "user.qb.TrackChanges", "1", ENOTSUP},
      {"change tracking of a bucket root", bucket_, "user.qb.TrackChanges", "1", EPERM},
      {"a missing path", P("nothing"), "user.x", "1", ENOENT},
      {"a value past the bucket's metadata limit", P("f.txt"), "user.big", big, ENOSPC},
      {"a bucket without a client", "no-such-bucket/f", "user.x", "1", ENOENT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_FALSE(fs_->setXattr(c.path.c_str(), c.name, c.value.data(), c.value.size(), 0));
    EXPECT_EQ(errno, c.error);
  }
  uint64_t size = 0;
  EXPECT_FALSE(fs_->getXattr(P("f.txt").c_str(), "security.capability", nullptr, size));
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_FALSE(fs_->getXattr(bucket_.c_str(), "user.x", nullptr, size));
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(List(*fs_, P("f.txt")), std::set<std::string>{});
  EXPECT_EQ(List(*fs_, bucket_), std::set<std::string>{});
}

// A directory cache reset also drops the bucket's cached client: a pairing changed since the
// client was built (here: write conditions switched on) takes effect at the next operation,
// without a restart. The client was kept until the process ended.
TEST_F(S3ClientFSXattrTest, ADirectoryCacheResetBuildsTheBucketsClientAnew) {
  auto write_condition = [this] {
    auto client = S3ClientManager::Instance()->GetClientAs<S3Client>(Loc(""), true);
    return client != nullptr && client->GetCredentials().write_condition;
  };
  ASSERT_FALSE(write_condition());
  Credentials changed = credentials_;
  changed.write_condition = true;
  TestClientFactory::Get().Set(bucket_, changed);
  EXPECT_FALSE(write_condition());  // the cached client stays until a reset
  for (const char* name : {"user.qb.dircacheReset", "qb.dircacheReset"}) {
    SCOPED_TRACE(name);
    TestClientFactory::Get().Set(bucket_, credentials_);
    ASSERT_TRUE(fs_->setXattr(P("").c_str(), name, "r", 1, 0)) << errno;
    EXPECT_FALSE(write_condition());
    TestClientFactory::Get().Set(bucket_, changed);
    ASSERT_TRUE(fs_->setXattr(P("").c_str(), name, "r", 1, 0)) << errno;
    EXPECT_TRUE(write_condition());
  }
}

TEST_F(S3ClientFSXattrTest, AttributeRecordDumpOfADirectory) {
  Put("d/f.txt", "x");
  ::testing::internal::CaptureStdout();
  const bool ok = fs_->setXattr(P("d").c_str(), "user.qb.posixAttrTrace", "", 0, 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ok) << errno;
  EXPECT_EQ(out.rfind("posix_mappings:\n  directory: " + Loc("d/") + "\n  records: ", 0), 0u)
      << out;
  EXPECT_NE(out.find("  attribute_records: 0\n"), std::string::npos) << out;
}

TEST_F(S3ClientFSXattrTest, RoomLeftForLongerPaths) {
  struct Case {
    std::string path;
    uint64_t size;
    uint64_t value;
    uint64_t size_after;
  };
  const Case kCases[] = {
      {P("dir/file"), 4, 1014, 4},
      {bucket_, 4, 1023, 4},
      {P("dir/file"), 3, 1014, 2},
      {P("dir/file"), 8, 1014, 8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path + " size " + std::to_string(c.size));
    unsigned char buffer[8] = {};
    uint64_t size = c.size;
    ASSERT_TRUE(fs_->getXattr(c.path.c_str(), "user.qb.pathconf_PC_PATH_MAX", buffer, size));
    EXPECT_EQ(size, c.size_after);
    uint64_t value = 0;
    std::memcpy(&value, buffer, size);
    EXPECT_EQ(value, c.value);
  }
  uint64_t size = 1;
  unsigned char one[1];
  EXPECT_FALSE(fs_->getXattr(P("dir/file").c_str(), "user.qb.pathconf_PC_PATH_MAX", one, size));
  EXPECT_EQ(errno, ERANGE);
}

// The disk cache of these tests lives in a directory of their own.
class S3ClientFSPinTest : public S3ClientFSXattrTest {
 protected:
  void SetUp() override {
    S3ClientFSXattrTest::SetUp();
    ShutdownDiskCache();
    ::setenv("TOVI_DISK_CACHE", cache_dir_.path().c_str(), 1);
    InitDiskCache();
  }
  void TearDown() override {
    ShutdownDiskCache();
    ::unsetenv("TOVI_DISK_CACHE");
    S3ClientFSXattrTest::TearDown();
  }
  std::string PinState(const std::string& path) {
    char buffer[32];
    uint64_t size = sizeof buffer;
    if (!fs_->getXattr(path.c_str(), "user.qb.isPinned", buffer, size)) {
      return "<errno " + std::to_string(errno) + ">";
    }
    return std::string(buffer, size);
  }
  bool Pin(const std::string& path, const std::string& word) {
    return fs_->setXattr(path.c_str(), "user.qb.isPinned", word.data(), word.size(), 0);
  }
  TempDir cache_dir_;
};

TEST_F(S3ClientFSPinTest, PinWordsAreComparedAsWholeTexts) {
  Put("docs/a.txt", "aaa");
  Put("docs/b.txt", "bbb");
  const std::string dir = P("docs");
  EXPECT_EQ(PinState(dir), "unpinned");

  struct Case {
    const char* word;
    bool accepted;
    const char* state_after;
  };
  const Case kCases[] = {
      {"0knned", false, "unpinned"},  // the same 64-bit text hash as "pinned", not the word
      {"pinned\n", false, "unpinned"},
      {"", false, "unpinned"},
      {"hot", false, "unpinned"},
      {"not cached", false, "unpinned"},
      {"parent pinned", false, "unpinned"},
      {"reset", false, "unpinned"},  // nothing to reset yet
      {"PINNED", true, "pinned"},
      {"pinned", true, "pinned"},  // already pinned: nothing new is queued
      {"unpinned", true, "unpinned"},
      {"In Progress", true, "pinned"},
      {"reset", true, "unpinned"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("word '") + c.word + "'");
    errno = 0;
    EXPECT_EQ(Pin(dir, c.word), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(PinState(dir), c.state_after);
  }

  // A file: "parent pinned" is no request of a user, and a bucket root cannot be pinned.
  EXPECT_FALSE(Pin(P("docs/a.txt"), "parent pinned"));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(Pin(bucket_, "pinned"));
  EXPECT_EQ(errno, EPERM);
  // Size probe and a buffer exactly as long as the answer, each named in the trace.
  testing::WarningCapture trace("trace", kLogTrace);
  uint64_t size = 0;
  ASSERT_TRUE(fs_->getXattr(dir.c_str(), "user.qb.isPinned", nullptr, size));
  EXPECT_EQ(size, 16u);
  char exact[8];
  size = sizeof exact;  // "unpinned" has 8 bytes: one more is needed
  EXPECT_FALSE(fs_->getXattr(dir.c_str(), "user.qb.isPinned", exact, size));
  EXPECT_EQ(errno, ERANGE);
  const std::string said = trace.Take();
  const std::string operation =
      "virtual bool S3ClientFS::getXattr(const char *, const char *, void *, size_t *): path: ";
  EXPECT_NE(said.find(operation), std::string::npos) << said;
  EXPECT_NE(said.find(" - size of 0, setting expected size (buf: "), std::string::npos) << said;
  EXPECT_NE(said.find(" - failed buf size check (buf: "), std::string::npos) << said;
  EXPECT_NE(said.find(", size: 8)"), std::string::npos) << said;
}

TEST_F(S3ClientFSPinTest, WithoutADiskCachePinsAreRefused) {
  ShutdownDiskCache();
  ::unsetenv("TOVI_DISK_CACHE");
  InitDiskCache();
  Put("docs/a.txt", "aaa");
  EXPECT_EQ(PinState(P("docs")), "invalid");
  EXPECT_FALSE(Pin(P("docs"), "pinned"));
  EXPECT_EQ(errno, ENOTSUP);
}

// A directory pinned before a restart is pinned again after it, in the background once the
// file system starts its background work, over this file system (the bytes a resumed pin
// fetches are checked by the disk-cache tests).
TEST_F(S3ClientFSPinTest, PinsStoredBeforeARestartAreResumedAtStart) {
  ScopedEnv delay("TOVI_PIN_RESUME_DELAY_MS", "0");
  ShutdownDiskCache();
  InitDiskCache();
  Put("docs/a.txt", testing::Pattern(3000, 1));
  ASSERT_TRUE(Pin(P("docs"), "pinned"));
  // The tree is walked, and then monitored, on the disk cache's workers.
  for (int i = 0; i < 1000 && !GetDiskCacheInstanceManager()->IsMonitored(Loc("docs")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(GetDiskCacheInstanceManager()->IsMonitored(Loc("docs")));

  fs_.reset();
  ShutdownDiskCache();
  Put("docs/b.txt", testing::Pattern(5000, 2));
  InitDiskCache();
  fs_ = MakeFS<S3ClientFS>();
  DiskCacheInstanceManager* manager = GetDiskCacheInstanceManager();
  EXPECT_EQ(PinState(P("docs")), "pinned");
  EXPECT_FALSE(manager->IsMonitored(Loc("docs")));
  fs_->StartBackground();
  for (int i = 0; i < 1000 && !manager->IsMonitored(Loc("docs")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(manager->IsMonitored(Loc("docs")));
  fs_.reset();  // takes its monitors along
  EXPECT_FALSE(manager->IsMonitored(Loc("docs")));
}

// ---- consolidation ----

// Single attribute records of `count` files of directory "d/" of the bucket, dated hours ago.
class S3ConsolidationTest : public S3ClientFSXattrTest {
 protected:
  void PutRecords(int count) {
    const std::string dir = Loc("d/");
    const int64_t old = static_cast<int64_t>(::time(nullptr)) - 5 * 3600;
    for (int i = 0; i < count; ++i) {
      const std::string file = "d/f" + std::to_string(i);
      Put(file, "x");
      PosixAttributes r;
      r.record_hash = Hash128::ToBytes(LocationHash(ParseS3Uri(Loc(file))));
      r.st_mode = static_cast<uint16_t>(0100600 + i);
      r.st_ctim = {old + i, 0};
      r.st_mtim = {old + i - 1, 0};
      r.timestamp_nsec = (old + i) * 1000000000;
      for (const auto& [key, part] : EncodeAttributeMarker(r, 0, 0, 1024, false)) {
        const std::string name = "d/" + std::string(kHiddenDir) + key + part;
        Put(name, "");
        singles_.insert(name);
      }
    }
  }
  // The attributes a fresh file system over an empty record store reads for "d/".
  std::map<std::string, uint32_t> ModesSeenFresh() {
    auto fresh = MakeFS<S3ClientFS>();
    auto client = S3ClientManager::Instance()->GetClientAs<S3Client>(Loc(""), true);
    TransportList objects;
    TransportList attributes;
    EXPECT_TRUE(fresh->Cache().GetDirectoryAttributes(
        Loc("d/"), &objects, &attributes, std::make_shared<S3MetadataClient>(client), true));
    PosixRecordMap records;
    AclMap acls;
    RecordList links;
    ErrorList errors;
    ParseRecords(
        records, [](const std::string& t) { return ParseS3Uri(t); }, attributes, objects, acls,
        links, Loc("d/"), nullptr, &errors);
    EXPECT_TRUE(errors.empty()) << errors.front().first << ": " << errors.front().second;
    std::map<std::string, uint32_t> modes;
    for (const auto& [hash, r] : records)
      modes[hash] = r.st_mode;
    return modes;
  }
  std::set<std::string> singles_;
};

TEST_F(S3ConsolidationTest, ManyRecordsFoldIntoAConsolidationThatReadsBackTheSame) {
  PutRecords(40);
  const auto before = ModesSeenFresh();
  ASSERT_EQ(before.size(), 40u);

  ASSERT_TRUE(fs_->RunConsolidation(bucket_, 3600, 300, [] { return false; }));

  const std::set<std::string> hidden = KeysUnder("d/" + std::string(kHiddenDir));
  for (const std::string& single : singles_)
    EXPECT_EQ(hidden.count(single), 0u) << single;
  EXPECT_FALSE(hidden.empty());
  EXPECT_LT(hidden.size(), singles_.size());
  EXPECT_EQ(ModesSeenFresh(), before);
}

TEST_F(S3ConsolidationTest, AFailureCreatingTheNewRecordsKeepsTheOldOnes) {
  // Short names make the consolidation span several record names.
  credentials_.max_path_element_size = 160;
  TestClientFactory::Get().Set(bucket_, credentials_);
  PutRecords(40);
  const auto before = ModesSeenFresh();

  auto failing = MakeFS<FailingCreatesFS>();
  EXPECT_FALSE(failing->RunConsolidation(bucket_, 3600, 300, [] { return false; }));
  ASSERT_GT(failing->refused, 0u) << "the consolidation needed no further record names";

  // Every old record stays, and nothing of the unfinished consolidation is left behind.
  EXPECT_EQ(KeysUnder("d/" + std::string(kHiddenDir)), singles_);
  EXPECT_EQ(ModesSeenFresh(), before);

  // The next run, with creation working again, completes the consolidation.
  ASSERT_TRUE(fs_->RunConsolidation(bucket_, 3600, 300, [] { return false; }));
  const std::set<std::string> after = KeysUnder("d/" + std::string(kHiddenDir));
  for (const std::string& single : singles_)
    EXPECT_EQ(after.count(single), 0u) << single;
  EXPECT_EQ(ModesSeenFresh(), before);
}

}  // namespace
}  // namespace tovi
