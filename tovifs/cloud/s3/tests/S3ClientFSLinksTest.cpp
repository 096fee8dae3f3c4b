// Links and POSIX attributes of S3ClientFS against moto_server (see S3TestSupport.h): what one
// file system stores must be read back by a fresh one over an empty record store, from the
// bucket alone. One test replaces the attribute-object writer by a FAKE that fails, to show
// that a failed write keeps the change pending.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "common/SharePersist/SharePersist.h"
#include "common/SharePersist/tests/SpTestSupport.h"
#include "tovifs/attributes/LinkRecords.h"
#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/s3/S3ClientFS.h"
#include "tovifs/cloud/tests/CloudClientFSCases.h"
#include "tovifs/cloud/s3/S3ClientFileOps.h"
#include "tovifs/cloud/s3/tests/S3FSTestSupport.h"
#include "tovifs/cloud/s3/tests/S3TestSupport.h"
#include "tovifs/files/HeldAttributes.h"
#include "tovifs/files/WriteCache.h"

namespace tovi {
namespace {

using test::kSmallGeometry;
using test::ScopedEnv;
using test::TempDir;
using testing::S3BucketTest;
using testing::S3Service;
using testing::TestClientFactory;

// A call on two paths and the errno it must fail with.
struct PairCase {
  const char* name;
  std::string from;
  std::string to;
  int error;
};

class S3LinksTest : public S3BucketTest {
 protected:
  void SetUp() override {
    S3BucketTest::SetUp();
    if (HasFatalFailure()) return;
    Credentials c = S3Service::Get().MakeCredentials();
    c.posix_mode = Credentials::Enabled;
    TestClientFactory::Get().Set(bucket_, c);
    Reopen();
  }
  void TearDown() override { Close(); }
  void Close() {
    if (fs_ != nullptr) {
      EXPECT_TRUE(fs_->DeleteQueue().Drain(std::chrono::seconds(30)));
    }
    fs_.reset();
    store_.reset();
    dir_.reset();
  }
  // A new file system over a new, empty record store: all it knows comes from the bucket.
  void Reopen() {
    Close();
    dir_ = std::make_unique<TempDir>();
    store_ = std::make_unique<SharePersist>(dir_->path(), nullptr);
    ASSERT_TRUE(store_->Good());
    S3ClientFS::Options o;
    o.store = store_.get();
    fs_ = std::make_unique<S3ClientFS>(o);
  }
  std::string P(const std::string& rest) const { return bucket_ + "/" + rest; }
  PosixStat Stat(const std::string& rest) {
    PosixStat st;
    EXPECT_EQ(fs_->stat(P(rest).c_str(), st, false, nullptr), 0) << rest << ": " << errno;
    return st;
  }
  std::string ReadAll(const std::string& rest) {
    auto file = fs_->open(P(rest).c_str(), O_RDONLY, 0);
    if (file == nullptr) return "<open errno " + std::to_string(errno) + ">";
    std::string got;
    char buffer[4096];
    int64_t n;
    while ((n = file->read(buffer, sizeof(buffer))) > 0) got.append(buffer, n);
    file->close();
    return n < 0 ? "<read errno " + std::to_string(errno) + ">" : got;
  }
  std::string Body(const std::string& key) {
    auto o = Get(key);
    return o.IsSuccess() ? o.result.body : "<" + o.error_code + ">";
  }
  std::string Readlink(const std::string& rest, bool* hard = nullptr) {
    bool h = false;
    std::string target = fs_->readlink(P(rest).c_str(), h);
    if (hard != nullptr) *hard = h;
    return target;
  }

  // This fixture as the shared cases of the file-system core drive it.
  testing::CloudCaseBackEnd Cases() {
    testing::CloudCaseBackEnd b;
    b.fs = [this]() -> CloudClientFS& { return *fs_; };
    b.path = [this](const std::string& rest) { return P(rest); };
    b.put = [this](const std::string& name, const std::string& body) { Put(name, body); };
    b.body = [this](const std::string& name) { return Body(name); };
    b.exists = [this](const std::string& name) { return Head(name).IsSuccess(); };
    b.reopen = [this] { Reopen(); };
    b.uploads_done = [] {
      ASSERT_TRUE(WriteCache::Instance()->WaitForUploads(std::chrono::seconds(60)));
    };
    b.flush_attributes = [this] { return fs_->FlushAttributes(); };
    b.expire = [this](const std::string& rest) {
      return fs_->Cache().MakeExpired(fs_->Cache().NewTransID(), "s3://" + P(rest), 3);
    };
    return b;
  }

  ScopedEnv geometry_{"TOVI_DB_GEOMETRY", kSmallGeometry};
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<SharePersist> store_;
  std::unique_ptr<S3ClientFS> fs_;
};

// The bucket POSIX switch of the volume ("user.qb.bucketPosix"): forced on, a bucket whose
// credentials keep no attributes takes a mode change (on its live client and on a client made
// later); switched off, it refuses one. A value that is neither on nor off changes nothing.
TEST_F(S3LinksTest, TheBucketPosixSwitchTurnsAttributesOnAndOff) {
  Credentials c = S3Service::Get().MakeCredentials();
  c.posix_mode = Credentials::Disabled;
  TestClientFactory::Get().Set(bucket_, c);
  S3ClientManager::Instance()->ForgetClient("s3://" + bucket_ + "/");
  Reopen();
  Put("f", "x");
  SetAttrRecord mode;
  mode.mode = 0600;
  errno = 0;
  EXPECT_FALSE(fs_->utimes(P("f").c_str(), mode));
  EXPECT_EQ(errno, ENOTSUP);
  for (const char* bad : {"maybe", "", "permissive"}) {
    SCOPED_TRACE(bad);
    errno = 0;
    EXPECT_FALSE(fs_->setXattr(bucket_.c_str(), "user.qb.bucketPosix", bad, std::strlen(bad), 0));
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_FALSE(fs_->utimes(P("f").c_str(), mode));
  ASSERT_TRUE(fs_->setXattr(P("f").c_str(), "user.qb.bucketPosix", "true", 4, 0)) << errno;
  EXPECT_TRUE(fs_->utimes(P("f").c_str(), mode)) << errno;
  EXPECT_EQ(Stat("f").st_mode & 07777, 0600u);
  S3ClientManager::Instance()->ForgetClient("s3://" + bucket_ + "/");
  mode.mode = 0640;
  EXPECT_TRUE(fs_->utimes(P("f").c_str(), mode)) << "a client made later is not forced" << errno;
  ASSERT_TRUE(fs_->setXattr(bucket_.c_str(), "user.qb.bucketPosix", "false", 6, 0)) << errno;
  errno = 0;
  EXPECT_FALSE(fs_->utimes(P("f").c_str(), mode));
  EXPECT_EQ(errno, ENOTSUP);
}

TEST_F(S3LinksTest, SymbolicLinksSurviveAFreshRecordStore) {
  Put("d/file", "x");
  struct Case {
    const char* link;
    const char* target;
  };
  const Case kCases[] = {{"d/ln", "file"}, {"top", "../elsewhere/x"}, {"d/abs", "/tmp/abs"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.link);
    ASSERT_TRUE(fs_->symlink(c.target, P(c.link).c_str())) << errno;
    errno = 0;
    EXPECT_FALSE(fs_->symlink(c.target, P(c.link).c_str()));
    EXPECT_EQ(errno, EEXIST);
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "same store" : "fresh store");
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.link);
      bool hard = true;
      EXPECT_EQ(Readlink(c.link, &hard), c.target);
      EXPECT_FALSE(hard);
      EXPECT_EQ(Stat(c.link).st_mode & S_IFMT, static_cast<uint32_t>(S_IFLNK));
    }
    errno = 0;
    EXPECT_EQ(Readlink("d/file"), "");  // a plain file is no link
    EXPECT_EQ(errno, EINVAL);
    Reopen();
  }
  // No link wrote an object of its own name.
  EXPECT_FALSE(Head("d/ln").IsSuccess());
  EXPECT_FALSE(Head("top").IsSuccess());

  // A removed link stays removed, also for a store that never saw it.
  ASSERT_EQ(fs_->rm(P("d/ln").c_str()), 0) << errno;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "same store" : "fresh store");
    PosixStat st;
    errno = 0;
    EXPECT_NE(fs_->stat(P("d/ln").c_str(), st, false, nullptr), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(Readlink("d/abs"), "/tmp/abs") << errno;
    EXPECT_EQ(Readlink("top"), "../elsewhere/x") << errno;
    Reopen();
  }
  EXPECT_TRUE(Head("d/file").IsSuccess());
}

// A link whose name is too long for its directory's link records is stored under digests of
// its name; a look-up of that one name still finds it when the directory's attributes are known
// (listed by the look-up of another name), for the store that made it and a fresh one.
TEST_F(S3LinksTest, LinksWithNamesTooLongForTheLinkAreaAreFound) {
  Credentials c = S3Service::Get().MakeCredentials();
  c.posix_mode = Credentials::Enabled;
  c.max_path_size = 160;
  TestClientFactory::Get().Set(bucket_, c);
  Reopen();
  Put("d/file", "x");
  Put("d/orig", "hard");
  const std::string symbolic = "d/" + std::string(150, 's');
  const std::string hard = "d/" + std::string(150, 'h');
  ASSERT_TRUE(fs_->symlink("file", P(symbolic).c_str())) << errno;
  ASSERT_TRUE(fs_->link(P("d/orig").c_str(), P(hard).c_str())) << errno;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "same store" : "fresh store");
    Stat("d/file");
    bool is_hard = true;
    EXPECT_EQ(Readlink(symbolic, &is_hard), "file") << errno;
    EXPECT_FALSE(is_hard);
    EXPECT_EQ(Stat(symbolic).st_mode & S_IFMT, static_cast<uint32_t>(S_IFLNK));
    EXPECT_EQ(Stat(hard).st_nlink, 2u);
    EXPECT_EQ(ReadAll(hard), "hard");
    Reopen();
  }
  // Removed, it stays removed.
  ASSERT_EQ(fs_->rm(P(symbolic).c_str()), 0) << errno;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "removed, same store" : "removed, fresh store");
    Stat("d/file");
    PosixStat st;
    errno = 0;
    EXPECT_NE(fs_->stat(P(symbolic).c_str(), st, false, nullptr), 0);
    EXPECT_EQ(errno, ENOENT);
    Reopen();
  }
}

// The mount makes a symbolic link by creating a file, removing it while it is still open and
// making the link at its name; the file's close (and the end of its upload) comes after the
// link's time was set. The link keeps that time, for the store that made it and a fresh one.
TEST_F(S3LinksTest, ALinkMadeWhereAnOpenFileWasRemovedKeepsItsTime) {
  Put("d/file", "x");
  const int64_t target_time = Stat("d/file").st_mtim.tv_sec;
  fs_->SetBlockingClose(true);  // the close returns once the upload has ended
  auto file = fs_->open(P("d/ln").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_NE(file, nullptr) << errno;
  ASSERT_EQ(fs_->rm(P("d/ln").c_str()), 0) << errno;
  ASSERT_TRUE(fs_->symlink("file", P("d/ln").c_str())) << errno;
  SetAttrRecord times;
  times.mtime = PosixTime{1500000000, 0};
  ASSERT_TRUE(fs_->utimes(P("d/ln").c_str(), times)) << errno;
  file->close();
  file.reset();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round == 0 ? "same store" : round == 1 ? "after the flush" : "fresh store");
    if (round == 1) {
      ASSERT_TRUE(fs_->FlushAttributes());
    } else if (round == 2) {
      Reopen();
    }
    PosixStat st = Stat("d/ln");
    EXPECT_EQ(st.st_mode & S_IFMT, static_cast<uint32_t>(S_IFLNK));
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(Readlink("d/ln"), "file");
    EXPECT_EQ(Stat("d/file").st_mtim.tv_sec, target_time);
  }
  EXPECT_FALSE(Head("d/ln").IsSuccess());  // the removed file left no object behind
}

TEST_F(S3LinksTest, HardLinksShareTheObjectAndCountTheirNames) {
  Put("d/orig", "payload");
  Put("e/other", "o");
  ASSERT_TRUE(fs_->link(P("d/orig").c_str(), P("d/second").c_str())) << errno;

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "same store" : "fresh store");
    EXPECT_EQ(Stat("d/orig").st_nlink, 2u);
    const PosixStat second = Stat("d/second");
    EXPECT_EQ(second.st_nlink, 2u);
    EXPECT_EQ(second.st_size, 7);
    // The second name leads to the first name's object: both read the same bytes.
    bool hard = false;
    const std::string key = Readlink("d/second", &hard);
    EXPECT_TRUE(hard);
    ASSERT_EQ(key, "/d/orig");
    auto body = Get(key.substr(1));
    ASSERT_TRUE(body.IsSuccess());
    EXPECT_EQ(body.result.body, "payload");
    errno = 0;
    EXPECT_EQ(Readlink("d/orig"), "");  // the first name is the file itself
    EXPECT_EQ(errno, EINVAL);
    Reopen();
  }
  EXPECT_FALSE(Head("d/second").IsSuccess());  // no copy was made

  const std::string other_bucket = bucket_ + "-x";
  const PairCase kCases[] = {
      {"existing name", P("d/orig"), P("e/other"), EEXIST},
      {"directory", P("d"), P("e/dirlink"), EPERM},
      {"missing source", P("d/none"), P("e/x"), ENOENT},
      {"other bucket", P("d/orig"), other_bucket + "/y", EXDEV},
      {"bucket itself", P("d/orig"), bucket_, EACCES},
      {"too short", "b", P("e/y"), EACCES},
  };
  for (const PairCase& c : kCases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_FALSE(fs_->link(c.from.c_str(), c.to.c_str()));
    EXPECT_EQ(errno, c.error);
  }
  errno = 0;
  EXPECT_FALSE(fs_->link(nullptr, P("e/z").c_str()));
  EXPECT_EQ(errno, EACCES);

  // Removing the second name keeps the first, in this store and from the bucket.
  ASSERT_EQ(fs_->rm(P("d/second").c_str()), 0) << errno;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "same store" : "fresh store");
    PosixStat st;
    EXPECT_NE(fs_->stat(P("d/second").c_str(), st, false, nullptr), 0);
    EXPECT_EQ(Stat("d/orig").st_size, 7);
    EXPECT_EQ(Stat("d/orig").st_nlink, 1u);
    Reopen();
  }
  EXPECT_TRUE(Head("d/orig").IsSuccess());

  // Removing the first name hands the object to the other name.
  ASSERT_TRUE(fs_->link(P("d/orig").c_str(), P("e/third").c_str())) << errno;
  ASSERT_EQ(fs_->rm(P("d/orig").c_str()), 0) << errno;
  ASSERT_TRUE(fs_->DeleteQueue().Drain(std::chrono::seconds(30)));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "same store" : "fresh store");
    PosixStat st;
    EXPECT_NE(fs_->stat(P("d/orig").c_str(), st, false, nullptr), 0);
    st = Stat("e/third");
    EXPECT_EQ(st.st_size, 7);
    EXPECT_EQ(st.st_mode & S_IFMT, static_cast<uint32_t>(S_IFREG));
    Reopen();
  }
  EXPECT_FALSE(Head("d/orig").IsSuccess());
  auto body = Get("e/third");
  ASSERT_TRUE(body.IsSuccess());
  EXPECT_EQ(body.result.body, "payload");
}

// A write through either name of a hard-linked file changes the one object: both names show the
// new size and bytes and keep their link count, and removing one name keeps the file.
TEST_F(S3LinksTest, WritesThroughEitherNameReachTheOtherName) {
  testing::WritesThroughEitherNameReachTheOtherName(Cases());
}

TEST_F(S3LinksTest, TimesAndModesSetBeforeARenameFollowTheObject) {
  testing::TimesAndModesSetBeforeARenameFollowTheObject(Cases());
}

TEST_F(S3LinksTest, HardLinkedNamesMoveThroughRename) {
  testing::HardLinkedNamesMoveThroughRename(Cases());
}

TEST_F(S3LinksTest, TruncateByPathStoresTheNewLength) {
  testing::TruncateByPathStoresTheNewLength(Cases());
}

// Reading a hard-linked file to its end through one name leaves the other name's link count;
// removing every name, in either order, leaves nothing that a fresh store would show. One case
// lies at the bucket's top.
TEST_F(S3LinksTest, ReadsKeepTheLinkCountAndRemovingEveryNameLeavesNothing) {
  struct Case {
    const char* dir;
    const char* read;
    const char* first_removed;
    const char* last_removed;
  };
  const Case kCases[] = {{"sub/", "orig", "orig", "second"}, {"", "second", "second", "orig"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("in '") + c.dir + "', read through " + c.read + ", " +
                 c.first_removed + " removed first");
    const std::string d = c.dir;
    const std::string orig = d + "orig", second = d + "second";
    Put(orig, "shared\n");
    ASSERT_TRUE(fs_->link(P(orig).c_str(), P(second).c_str())) << errno;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "same store" : "fresh store");
      EXPECT_EQ(ReadAll(d + c.read), "shared\n");
      for (const std::string& name : {orig, second}) {
        EXPECT_EQ(Stat(name).st_nlink, 2u) << name;
      }
      Reopen();
    }
    ASSERT_EQ(fs_->rm(P(d + c.first_removed).c_str()), 0) << errno;
    ASSERT_TRUE(fs_->DeleteQueue().Drain(std::chrono::seconds(30)));
    EXPECT_EQ(Stat(d + c.last_removed).st_nlink, 1u);
    ASSERT_EQ(fs_->rm(P(d + c.last_removed).c_str()), 0) << errno;
    ASSERT_TRUE(fs_->DeleteQueue().Drain(std::chrono::seconds(30)));
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "same store, after removal" : "fresh store, after removal");
      for (const std::string& name : {orig, second}) {
        PosixStat st;
        errno = 0;
        EXPECT_NE(fs_->stat(P(name).c_str(), st, false, nullptr), 0) << name;
        EXPECT_EQ(errno, ENOENT) << name;
      }
      DirListing listing;  // (the directory itself may be gone)
      if (fs_->readDir(P(d).c_str(), listing, false) == 0) {
        for (const auto& e : listing) {
          EXPECT_TRUE(e->name != "orig" && e->name != "second") << "still listed: " << e->name;
        }
      }
      Reopen();
    }
  }
}

// Hard-link records on the bucket whose original or referees name no key of this bucket (a
// text without the leading "/" would be joined onto the bucket's name: "2/x" reaching the
// bucket "<name>2") are ignored when read back.
TEST_F(S3LinksTest, HardLinkRecordsNamingNoKeyOfTheBucketAreIgnored) {
  const std::string base = "s3://" + bucket_;
  Put("d/orig", "payload");
  Put("d/file", "f");
  const char* const kUnsafe[] = {"2/x", "/d/../../x", "/.."};
  int n = 0;
  for (const char* text : kUnsafe) {
    SCOPED_TRACE(text);
    std::vector<std::string> names;
    // A second name whose original is the unsafe text...
    const std::string evil = "d/evil" + std::to_string(n++);
    auto link = BuildLinkRecordNames(base + "/" + evil, std::string(text), PosixAttributes{}, 250,
                                     1024, false, kLinkHardLinkHash, 42);
    // ...and the original claiming it as a referee.
    auto orig = BuildLinkRecordNames(base + "/d/orig", std::string(), PosixAttributes{}, 250, 1024,
                                     false, kLinkHardLinkHash | kLinkOriginal, 42);
    auto side = BuildHardLinkSideFileNames(base + "/d/orig", text, false, 250, 1024);
    ASSERT_FALSE(link.empty());
    ASSERT_FALSE(orig.empty());
    ASSERT_FALSE(side.empty());
    names.insert(names.end(), link.begin(), link.end());
    names.insert(names.end(), orig.begin(), orig.end());
    names.insert(names.end(), side.begin(), side.end());
    for (const std::string& name : names) Put(name.substr(base.size() + 1), "");
    Reopen();
    errno = 0;
    bool hard = false;
    EXPECT_EQ(Readlink(evil, &hard), "");
    PosixStat st;
    EXPECT_NE(fs_->stat(P(evil).c_str(), st, false, nullptr), 0);
    EXPECT_EQ(Stat("d/orig").st_nlink, 1u);
  }
  EXPECT_FALSE(IsSafeLinkKey("2/x"));
  EXPECT_TRUE(IsSafeLinkKey("/d/a..b"));
}

TEST_F(S3LinksTest, ModesOwnersAndTimesAreStoredAndReadBack) {
  Put("d/f", "abc");
  SetAttrRecord file;
  file.mode = 0640;  // without type bits: the file's are added
  file.mtime = PosixTime{1600000000, 0};
  ASSERT_TRUE(fs_->utimes(P("d/f").c_str(), file)) << errno;
  SetAttrRecord owner;
  owner.uid = 1234;
  owner.gid = 5678;
  ASSERT_TRUE(fs_->utimes(P("d/f").c_str(), owner)) << errno;
  SetAttrRecord dir;
  dir.mode = 0750;
  ASSERT_TRUE(fs_->utimes(P("d").c_str(), dir)) << errno;

  PosixStat st = Stat("d/f");
  EXPECT_EQ(st.st_mode, static_cast<uint32_t>(S_IFREG | 0640));
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(Stat("d").st_mode, static_cast<uint32_t>(S_IFDIR | 0750));

  ASSERT_TRUE(fs_->FlushAttributes());
  Reopen();
  EXPECT_EQ(Stat("d").st_mode, static_cast<uint32_t>(S_IFDIR | 0750));
  st = Stat("d/f");
  EXPECT_EQ(st.st_mode, static_cast<uint32_t>(S_IFREG | 0640));
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(Get("d/f").result.body, "abc");  // the data is untouched

  struct Case {
    const char* name;
    std::string path;
    SetAttrRecord attrs;
    int error;
  };
  SetAttrRecord size_only;
  size_only.size = 1;
  SetAttrRecord mode;
  mode.mode = 0600;
  const Case kCases[] = {
      {"bucket top", bucket_, mode, EPERM},
      {"missing path", P("d/none"), mode, ENOENT},
      {"nothing it keeps", P("d/f"), size_only, ENOTSUP},
      {"empty path", "", mode, EINVAL},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_FALSE(fs_->utimes(c.path.c_str(), c.attrs));
    EXPECT_EQ(errno, c.error);
  }
}

// A directory's stored mode reads back on a fresh store whatever is looked up first: the
// directory itself, a sibling file whose lookup lists the parent, or an entry below it.
TEST_F(S3LinksTest, DirectoryModeSurvivesEveryLookupOrder) {
  Put("m/a", "abc");
  Put("m/sub/x", "1");
  SetAttrRecord dir;
  dir.mode = 0710;
  ASSERT_TRUE(fs_->utimes(P("m/sub").c_str(), dir)) << errno;
  SetAttrRecord file;
  file.mode = 0604;
  ASSERT_TRUE(fs_->utimes(P("m/a").c_str(), file)) << errno;
  SetAttrRecord parent;
  parent.mode = 0711;
  ASSERT_TRUE(fs_->utimes(P("m").c_str(), parent)) << errno;
  ASSERT_TRUE(fs_->FlushAttributes());

  struct Case {
    const char* name;
    std::vector<const char*> order;
  };
  const Case kCases[] = {
      {"directory first", {"m/sub", "m/a"}},
      {"sibling first", {"m/a", "m/sub"}},
      {"parent listed first", {"m", "m/sub", "m/a"}},
      {"parent looked up last", {"m/a", "m/sub", "m"}},
  };
  const std::map<std::string, uint32_t> expected = {
      {"m", S_IFDIR | 0711}, {"m/sub", S_IFDIR | 0710}, {"m/a", S_IFREG | 0604}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Reopen();
    for (const char* path : c.order) {
      SCOPED_TRACE(path);
      EXPECT_EQ(Stat(path).st_mode, expected.at(path));
    }
    EXPECT_EQ(Stat("m/sub").st_mode, static_cast<uint32_t>(S_IFDIR | 0710));
  }
}

// A create, a mkdir and a change of mode, owner and time each wait for at most one committed
// write of the record store (one sync of its file), however many attributes of the entry and of
// its directory they record; what they record is what a fresh file system reads back from the
// bucket. The count is of the calling thread's own commits: the sessions of other threads (an
// upload's end, the attribute thread) do not enter it.
TEST_F(S3LinksTest, CreatesMkdirsAndAttributeChangesCommitTheRecordStoreOnceEach) {
  Put("d/old", "abc");
  DirListing listing;
  ASSERT_EQ(fs_->readDir(P("d").c_str(), listing, false), 0) << errno;  // the names are known
  std::unique_ptr<ClientFile> created;
  struct Case {
    const char* name;
    std::function<bool()> call;
  };
  const Case kCases[] = {
      {"create of d/new with mode 0640",
       [&] {
         created = fs_->open(P("d/new").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0640);
         return created != nullptr;
       }},
      {"mkdir of d/sub",
       [&] {
         return fs_->mkdir(P("d/sub").c_str(), 0755) == 0;
       }},
      {"mode, owner and time of d/old",
       [&] {
         SetAttrRecord all;
         all.mode = 0600;
         all.uid = 1234;
         all.gid = 5678;
         all.mtime = PosixTime{1600000000, 0};
         return fs_->utimes(P("d/old").c_str(), all);
       }},
      {"mode of d/sub",
       [&] {
         SetAttrRecord mode;
         mode.mode = 0750;
         return fs_->utimes(P("d/sub").c_str(), mode);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = SharePersist::CommittedWritesOnThisThread();
    ASSERT_TRUE(c.call()) << errno;
    EXPECT_LE(SharePersist::CommittedWritesOnThisThread() - before, 1u);
  }
  ASSERT_EQ(created->write("data", 4), 4);
  ASSERT_EQ(created->close(), 0) << errno;
  created.reset();
  ASSERT_TRUE(WriteCache::Instance()->WaitForUploads(std::chrono::seconds(60)));
  ASSERT_TRUE(fs_->FlushAttributes());

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "same file system" : "fresh file system");
    PosixStat st = Stat("d/new");
    EXPECT_EQ(st.st_mode, static_cast<uint32_t>(S_IFREG | 0640));
    EXPECT_EQ(ReadAll("d/new"), "data");
    st = Stat("d/old");
    EXPECT_EQ(st.st_mode, static_cast<uint32_t>(S_IFREG | 0600));
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    if (round == 0) {  // the bucket's records keep no owners: a fresh file system shows its own
      EXPECT_EQ(st.st_uid, 1234u);
      EXPECT_EQ(st.st_gid, 5678u);
    }
    EXPECT_EQ(Stat("d/sub").st_mode, static_cast<uint32_t>(S_IFDIR | 0750));
    Reopen();
  }
}

// tar's owner, mode and time changes of a file it is still writing (fchown, fchmod, futimens
// before the close) commit nothing to the record store: stat and the listing's stats show them
// at once, the file's close records them all in one session, and they are the file's after
// its upload, also on a fresh file system. A change of a stored file is recorded at once.
TEST_F(S3LinksTest, ChangesOfANewFileStillWrittenWaitForItsCloseAndCommitOnce) {
  Put("t/stored", "abc");
  DirListing listing;
  ASSERT_EQ(fs_->readDir(P("t").c_str(), listing, false), 0) << errno;
  std::unique_ptr<ClientFile> file = fs_->open(P("t/new").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
  ASSERT_NE(file, nullptr) << errno;
  ASSERT_EQ(file->write("data", 4), 4);
  constexpr int64_t kOld = 1500000000;
  struct Case {
    const char* name;
    SetAttrRecord change;
  };
  SetAttrRecord owner;
  owner.uid = 1234;
  owner.gid = 5678;
  SetAttrRecord mode;
  mode.mode = 0751;
  SetAttrRecord times;
  times.atime = PosixTime{kOld, 0};
  times.mtime = PosixTime{kOld, 500};
  const Case kCases[] = {{"owner", owner}, {"mode", mode}, {"times", times}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = SharePersist::CommittedWritesOnThisThread();
    ASSERT_TRUE(fs_->utimes(P("t/new").c_str(), c.change)) << errno;
    EXPECT_EQ(SharePersist::CommittedWritesOnThisThread() - before, 0u);
  }
  auto check = [&](const PosixStat& st, bool owners_kept) {
    EXPECT_EQ(st.st_mode, static_cast<uint32_t>(S_IFREG | 0751));
    EXPECT_EQ(st.st_mtim.tv_sec, kOld);
    if (owners_kept) {  // the bucket's records keep no owners: a fresh file system shows its own
      EXPECT_EQ(st.st_uid, 1234u);
      EXPECT_EQ(st.st_gid, 5678u);
    }
  };
  {
    SCOPED_TRACE("while the file is open");
    check(Stat("t/new"), true);
    std::vector<ClientFS::ListedStat> listed;
    fs_->statListed(P("t").c_str(), {"new"}, listed);
    ASSERT_EQ(listed.size(), 1u);
    if (listed[0].answer != ClientFS::kListedAsk) check(listed[0].st, true);
  }
  {
    SCOPED_TRACE("a stored file's change");
    const uint64_t before = SharePersist::CommittedWritesOnThisThread();
    ASSERT_TRUE(fs_->utimes(P("t/stored").c_str(), mode)) << errno;
    EXPECT_EQ(SharePersist::CommittedWritesOnThisThread() - before, 1u);
  }
  const uint64_t before_close = SharePersist::CommittedWritesOnThisThread();
  ASSERT_EQ(file->flushOnClose(), 0) << errno;
  ASSERT_EQ(file->close(), 0) << errno;
  EXPECT_LE(SharePersist::CommittedWritesOnThisThread() - before_close, 1u);
  file.reset();
  ASSERT_TRUE(WriteCache::Instance()->WaitForUploads(std::chrono::seconds(60)));
  ASSERT_TRUE(fs_->FlushAttributes());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "same file system, after the upload" : "fresh file system");
    check(Stat("t/new"), round == 0);
    EXPECT_EQ(ReadAll("t/new"), "data");
    EXPECT_EQ(Stat("t/stored").st_mode, static_cast<uint32_t>(S_IFREG | 0751));
    Reopen();
  }
}

// A close that cannot record the changes held for its file answers the failure, never 0, and
// the change stays held (stat shows it) for the next close to record. The store's refusal is
// injected: the held change is given a recorder that fails as a full record store does
// (ENOSPC) for the first close, then the real one again.
TEST_F(S3LinksTest, ACloseThatCannotRecordTheHeldChangesFailsAndTheNextCloseRecordsThem) {
  std::unique_ptr<ClientFile> file = fs_->open(P("r/new").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
  ASSERT_NE(file, nullptr) << errno;
  ASSERT_EQ(file->write("data", 4), 4);
  SetAttrRecord mode;
  mode.mode = 0604;
  ASSERT_TRUE(fs_->utimes(P("r/new").c_str(), mode)) << errno;
  const std::string cloud = "s3://" + P("r/new");
  HeldAttributes::Change held;
  ASSERT_TRUE(HeldAttributes::Find(cloud, &held));
  int refused = 0;
  HeldAttributes::Hold(cloud, SetAttrRecord{}, held.changed,
                       [&](const std::string&, const HeldAttributes::Change&) {
                         ++refused;
                         errno = ENOSPC;
                         return false;
                       });
  EXPECT_EQ(file->flushOnClose(), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(Stat("r/new").st_mode, static_cast<uint32_t>(S_IFREG | 0604));
  // The real recorder again (the one the file system gives a held change).
  ASSERT_TRUE(fs_->utimes(P("r/new").c_str(), mode)) << errno;
  EXPECT_EQ(file->flushOnClose(), 0) << errno;
  EXPECT_FALSE(HeldAttributes::Find(cloud, nullptr));
  EXPECT_EQ(file->close(), 0) << errno;
  file.reset();
  {
    SCOPED_TRACE("a last close without a flush before it");
    std::unique_ptr<ClientFile> last =
        fs_->open(P("r/last").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    ASSERT_NE(last, nullptr) << errno;
    ASSERT_TRUE(fs_->utimes(P("r/last").c_str(), mode)) << errno;
    HeldAttributes::Hold("s3://" + P("r/last"), SetAttrRecord{}, held.changed,
                         [](const std::string&, const HeldAttributes::Change&) {
                           errno = ENOSPC;
                           return false;
                         });
    EXPECT_EQ(last->close(), -1);
    EXPECT_EQ(errno, ENOSPC);
    // Nothing can be held for a file no longer open: the change is given up (an ERROR line).
    EXPECT_FALSE(HeldAttributes::Find("s3://" + P("r/last"), nullptr));
  }
  ASSERT_TRUE(WriteCache::Instance()->WaitForUploads(std::chrono::seconds(60)));
  ASSERT_TRUE(fs_->FlushAttributes());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "same file system, after the upload" : "fresh file system");
    EXPECT_EQ(Stat("r/new").st_mode, static_cast<uint32_t>(S_IFREG | 0604));
    EXPECT_EQ(ReadAll("r/new"), "data");
    Reopen();
  }
}

TEST_F(S3LinksTest, BucketsWithoutPosixAttributesRefuseLinksAndAttributes) {
  const std::string plain = bucket_ + "-plain";
  s3api::BucketRequest b;
  b.bucket = plain;
  ASSERT_TRUE(client_->GetS3Client()->CreateBucket(b).IsSuccess());
  Credentials c = S3Service::Get().MakeCredentials();
  c.posix_mode = Credentials::Disabled;
  TestClientFactory::Get().Set(plain, c);
  s3api::PutObjectRequest p;
  p.bucket = plain;
  p.key = "f";
  p.body = "x";
  ASSERT_TRUE(client_->GetS3Client()->PutObject(p).IsSuccess());

  errno = 0;
  EXPECT_FALSE(fs_->symlink("t", (plain + "/ln").c_str()));
  EXPECT_EQ(errno, ENOTSUP);
  errno = 0;
  EXPECT_FALSE(fs_->link((plain + "/f").c_str(), (plain + "/g").c_str()));
  EXPECT_EQ(errno, EPERM);  // not ENOTSUP: the core would make a copy in its place
  SetAttrRecord mode;
  mode.mode = 0600;
  errno = 0;
  EXPECT_FALSE(fs_->utimes((plain + "/f").c_str(), mode));
  EXPECT_EQ(errno, ENOTSUP);
  s3api::ListObjectsV2Request l;
  l.bucket = plain;
  auto listed = client_->GetS3Client()->ListObjectsV2(l);
  ASSERT_TRUE(listed.IsSuccess());
  EXPECT_EQ(listed.result.objects.size(), 1u);  // nothing was written
}

TEST_F(S3LinksTest, AFailedAttributeWriteStaysPendingAndIsRetried) {
  Put("d/f", "abc");
  std::atomic<int> failed{0};
  // FAKE: the attribute-object writer fails every request, as an unreachable service would.
  fs_->SetAttributeObjectWriterForTesting([&failed](const std::shared_ptr<S3Client>&,
                                                    const CLOUDURI&, bool) {
    ++failed;
    errno = EIO;
    return -1;
  });
  SetAttrRecord mode;
  mode.mode = 0604;
  ASSERT_TRUE(fs_->utimes(P("d/f").c_str(), mode)) << errno;
  ASSERT_TRUE(fs_->FlushAttributes());
  EXPECT_GT(failed.load(), 0);
  AttributeCacheEntry entry;
  ASSERT_TRUE(fs_->Cache().AttributeCacheEntryOf(bucket_ + "/d/" + kHiddenMarkerText + "/", &entry));
  ASSERT_EQ(entry.attributes.size(), 1u);
  EXPECT_EQ(entry.attributes.begin()->second.pushState, 0u);  // pending again
  EXPECT_FALSE(entry.attributes.begin()->second.inFlight);

  fs_->SetAttributeObjectWriterForTesting(nullptr);
  ASSERT_TRUE(fs_->FlushAttributes());
  Reopen();
  EXPECT_EQ(Stat("d/f").st_mode, static_cast<uint32_t>(S_IFREG | 0604));
}

// On a bucket that keeps attributes in object metadata, the attribute pass rewrites the object's
// user metadata (a copy onto itself) and keeps its tags; tags and ACL also copy between objects
// of buckets reached with the same credentials.
TEST_F(S3LinksTest, ObjectMetadataCarriesAttributesAndTagsAreKept) {
  Credentials c = S3Service::Get().MakeCredentials();
  c.posix_mode = Credentials::EnabledWithMetadata;
  TestClientFactory::Get().Set(bucket_, c);
  Reopen();
  Put("d/f", "abc");
  Put("d/g", "xyz");
  s3api::PutObjectTaggingRequest tag;
  tag.bucket = bucket_;
  tag.key = "d/f";
  tag.tags = {{"team", "blue"}};
  ASSERT_TRUE(client_->GetS3Client()->PutObjectTagging(tag).IsSuccess());

  SetAttrRecord mode;
  mode.mode = 0612;
  ASSERT_TRUE(fs_->utimes(P("d/f").c_str(), mode)) << errno;
  SetAttrRecord owner;
  owner.uid = 1234;
  owner.gid = 5678;
  ASSERT_TRUE(fs_->utimes(P("d/f").c_str(), owner)) << errno;
  const CLOUDURI location = S3ClientManager::Instance()->ParseUri("s3://" + P("d/f"));
  const std::map<std::string, std::string> pairs = fs_->GetCustomMetadata(location);
  EXPECT_EQ(pairs.at("tovi-permissions"), "0100612");
  // A directory without an object of its own holds up no pass.
  ASSERT_TRUE(fs_->utimes(P("d").c_str(), mode)) << errno;
  ASSERT_TRUE(fs_->FlushAttributes());

  auto head = Head("d/f");
  ASSERT_TRUE(head.IsSuccess());
  EXPECT_EQ(head.result.metadata["tovi-permissions"], "0100612");
  EXPECT_EQ(head.result.metadata["tovi-owner"], "1234");
  EXPECT_EQ(head.result.metadata["tovi-group"], "5678");
  EXPECT_EQ(Get("d/f").result.body, "abc");
  s3api::ObjectTaggingRequest read;
  read.bucket = bucket_;
  read.key = "d/f";
  auto tags = client_->GetS3Client()->GetObjectTagging(read);
  ASSERT_TRUE(tags.IsSuccess());
  EXPECT_EQ(tags.result, (s3api::TagSet{{"team", "blue"}}));

  ASSERT_TRUE(fs_->CloneObjectMetadata(("s3://" + P("d/f")).c_str(), ("s3://" + P("d/g")).c_str()))
      << errno;
  read.key = "d/g";
  tags = client_->GetS3Client()->GetObjectTagging(read);
  ASSERT_TRUE(tags.IsSuccess());
  EXPECT_EQ(tags.result, (s3api::TagSet{{"team", "blue"}}));

  const PairCase kCases[] = {
      {"directory", "s3://" + P("d/"), "s3://" + P("d/g"), ENOSYS},
      {"empty", "", "s3://" + P("d/g"), EINVAL},
      {"no client", "s3://" + bucket_ + "-none/x", "s3://" + P("d/g"), EINVAL},
  };
  for (const PairCase& k : kCases) {
    SCOPED_TRACE(k.name);
    errno = 0;
    EXPECT_FALSE(fs_->CloneObjectMetadata(k.from.c_str(), k.to.c_str()));
    EXPECT_EQ(errno, k.error);
  }
  EXPECT_EQ(fs_->GetRemoteMetadata("s3://" + P("d/")), nullptr);
  EXPECT_FALSE(fs_->PutRemoteMetadata("s3://" + P("d/g"), nullptr));
}

// A directory listed again with nothing committed to the record store since takes its plain
// files' attributes from the answers its first listing built, until a change.
TEST_F(S3LinksTest, AListingAskedAgainReusesItsAnswersUntilTheStoreChanges) {
  testing::ListingAskedAgainReusesItsAnswersUntilTheStoreChanges(Cases());
}

}  // namespace
}  // namespace tovi
