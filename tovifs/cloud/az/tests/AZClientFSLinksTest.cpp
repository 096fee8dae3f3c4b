// Links, modes and times of AZClientFS on a real Azurite server: what one file system keeps
// must be read back by a fresh one over an empty record store, from the container alone. One
// test replaces the blob-metadata write by a FAKE that fails, to show that the change stays
// pending and is written by a later pass.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/SharePersist/SharePersist.h"
#include "tovifs/attributes/LinkRecords.h"
#include "tovifs/cloud/az/AZClientFS.h"
#include "tovifs/cloud/tests/CloudClientFSCases.h"
#include "tovifs/cloud/az/tests/AZTestSupport.h"
#include "tovifs/files/WriteCache.h"

namespace tovi {
namespace {

using testing::AzuriteSuite;

class AZLinksTest : public AzuriteSuite {
 protected:
  void SetUp() override {
    AzuriteSuite::SetUp();
    if (HasFatalFailure()) return;
    // The container keeps POSIX attributes, in blob metadata too.
    azure::SetContainerMetadataRequest r;
    r.container = container_;
    r.metadata = {{"toviposix", "true"}, {"toviposixmetadata", "true"}};
    ASSERT_TRUE(wire_->SetContainerMetadata(r).success);
    Reopen();
  }
  void TearDown() override { Close(); }
  void Close() {
    if (fs_ != nullptr) {
      EXPECT_TRUE(fs_->DeleteQueue().Drain(std::chrono::seconds(30)));
      fs_->StopAttributeThread();
    }
    fs_.reset();
    store_.reset();
    dir_.reset();
  }
  // A new file system over a new, empty record store: all it knows comes from the container.
  void Reopen() {
    Close();
    dir_ = std::make_unique<test::TempDir>();
    store_ = std::make_unique<SharePersist>(dir_->path(), nullptr);
    ASSERT_TRUE(store_->Good());
    AZClientFS::Options o;
    o.store = store_.get();
    fs_ = std::make_unique<AZClientFS>(o);
    fs_->SetWaitLimit(std::chrono::seconds(20));
  }
  PosixStat Stat(const std::string& rest) {
    PosixStat st;
    EXPECT_EQ(fs_->stat(P(rest).c_str(), st, false, nullptr), 0) << rest << ": " << errno;
    return st;
  }
  std::string Readlink(const std::string& rest, bool* hard) {
    bool h = false;
    std::string target = fs_->readlink(P(rest).c_str(), h);
    *hard = h;
    return target;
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
  // This fixture as the shared cases of the file-system core drive it.
  testing::CloudCaseBackEnd Cases() {
    testing::CloudCaseBackEnd b;
    b.fs = [this]() -> CloudClientFS& { return *fs_; };
    b.path = [this](const std::string& rest) { return P(rest); };
    b.put = [this](const std::string& name, const std::string& body) { Put(name, body); };
    b.body = [this](const std::string& name) {
      auto o = Get(name);
      return o.success ? o.result.body : "<" + o.error_code + ">";
    };
    b.exists = [this](const std::string& name) { return Exists(name); };
    b.reopen = [this] { Reopen(); };
    b.uploads_done = [] {};
    b.flush_attributes = [this] { return fs_->FlushAttributes(); };
    b.expire = [this](const std::string& rest) {
      return fs_->Cache().MakeExpired(fs_->Cache().NewTransID(), "az://" + P(rest), 3);
    };
    return b;
  }
  azure::Metadata MetadataOf(const std::string& blob) {
    azure::BlobPropertiesRequest r;
    r.container = container_;
    r.blob = blob;
    auto o = wire_->GetBlobProperties(r);
    EXPECT_TRUE(o.success) << blob;
    return o.result.metadata;
  }

  test::ScopedEnv geometry_{"TOVI_DB_GEOMETRY", test::kSmallGeometry};
  std::unique_ptr<test::TempDir> dir_;
  std::unique_ptr<SharePersist> store_;
  std::unique_ptr<AZClientFS> fs_;
};

TEST_F(AZLinksTest, SymbolicAndHardLinksSurviveAFreshFileSystem) {
  Put("d/file", "abc");
  ASSERT_TRUE(fs_->symlink("file", P("d/ln").c_str())) << errno;
  ASSERT_TRUE(fs_->symlink("../elsewhere/x", P("top").c_str())) << errno;
  ASSERT_TRUE(fs_->link(P("d/file").c_str(), P("d/hard").c_str())) << errno;
  errno = 0;
  EXPECT_FALSE(fs_->symlink("other", P("d/ln").c_str()));
  EXPECT_EQ(errno, EEXIST);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "same file system" : "fresh file system");
    bool hard = true;
    EXPECT_EQ(Readlink("d/ln", &hard), "file");
    EXPECT_FALSE(hard);
    EXPECT_EQ(Readlink("top", &hard), "../elsewhere/x");
    EXPECT_EQ(Stat("d/ln").st_mode & S_IFMT, static_cast<uint32_t>(S_IFLNK));
    EXPECT_EQ(Readlink("d/hard", &hard), "/d/file");
    EXPECT_TRUE(hard);
    errno = 0;
    EXPECT_EQ(Readlink("d/file", &hard), "");  // the first name is the file itself
    EXPECT_EQ(errno, EINVAL);
    Reopen();
  }

  // The mount's front end opens a name it deletes: an open of the link as itself (with write
  // access asked too) finds no blob behind it, and neither loses the link nor writes through it.
  for (const int flags : {O_RDONLY, O_RDWR}) {
    auto opened = fs_->open(P("d/ln").c_str(), flags, 0);
    ASSERT_NE(opened, nullptr) << errno;
    EXPECT_LT(opened->write("x", 1), 0);
    EXPECT_EQ(opened->close(), 0) << errno;
    EXPECT_EQ(Stat("d/ln").st_mode & S_IFMT, static_cast<uint32_t>(S_IFLNK));
  }
  EXPECT_EQ(Stat("d/file").st_size, 3) << "a write through the link reached its target";

  // A removed symbolic link stays removed for a fresh file system too.
  ASSERT_EQ(fs_->rm(P("d/ln").c_str()), 0) << errno;
  ASSERT_TRUE(fs_->DeleteQueue().Drain(std::chrono::seconds(30)));
  Reopen();
  PosixStat st;
  EXPECT_NE(fs_->stat(P("d/ln").c_str(), st, false, nullptr), 0);
  bool hard = false;
  EXPECT_EQ(Readlink("d/hard", &hard), "/d/file");
}

// A write through either name of a hard-linked file changes the one blob: both names show the
// new size and bytes and keep their link count, and removing one name keeps the file.
TEST_F(AZLinksTest, WritesThroughEitherNameReachTheOtherName) {
  testing::WritesThroughEitherNameReachTheOtherName(Cases());
}

TEST_F(AZLinksTest, HardLinkedNamesMoveThroughRename) {
  testing::HardLinkedNamesMoveThroughRename(Cases());
}

TEST_F(AZLinksTest, TruncateByPathStoresTheNewLength) {
  testing::TruncateByPathStoresTheNewLength(Cases());
}

// A directory listed again with nothing committed to the record store since takes its plain
// files' attributes from the answers its first listing built, until a change.
TEST_F(AZLinksTest, AListingAskedAgainReusesItsAnswersUntilTheStoreChanges) {
  testing::ListingAskedAgainReusesItsAnswersUntilTheStoreChanges(Cases());
}

// A further name whose first name is gone (its records name an original the container does
// not hold) opens nothing: ENOENT, and no blob is made under either name, whatever the open
// asks.
TEST_F(AZLinksTest, AFurtherNameOfAGoneFileOpensNothing) {
  Put("d/other", "x");
  const std::string base = "az://" + P("");
  for (const std::string& name :
       BuildLinkRecordNames(base + "/d/second", std::string("/d/orig"), PosixAttributes{}, 250,
                            1024, false, kLinkHardLinkHash, 42)) {
    Put(name.substr(base.size() + 1), "");
  }
  Reopen();
  bool hard = false;
  ASSERT_EQ(Readlink("d/second", &hard), "/d/orig");
  ASSERT_TRUE(hard);
  for (const int flags : {O_RDONLY, O_WRONLY, O_WRONLY | O_CREAT, O_RDWR | O_CREAT | O_TRUNC}) {
    SCOPED_TRACE(flags);
    errno = 0;
    EXPECT_EQ(fs_->open(P("d/second").c_str(), flags, 0644), nullptr);
    EXPECT_EQ(errno, ENOENT);
  }
  EXPECT_FALSE(Exists("d/second"));
  EXPECT_FALSE(Exists("d/orig"));
}

TEST_F(AZLinksTest, LinksAreRefusedAcrossContainersAndWhereNothingIsKept) {
  Put("f", "x");
  const std::string other = container_ + "-b";
  azure::ContainerRequest create;
  create.container = other;
  ASSERT_TRUE(wire_->CreateContainer(create).success);
  Pair(testing::kDevAccount, other, "dev.azc");
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    int error;
  };
  const Case kCases[] = {
      {"other container", P("f"), std::string(testing::kDevAccount) + "/" + other + "/g", EXDEV},
      {"other account", P("f"), "otheraccount/" + container_ + "/g", EXDEV},
      {"container itself", P("f"), P(""), EACCES},
      {"missing original", P("nope"), P("g"), ENOENT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_FALSE(fs_->link(c.from.c_str(), c.to.c_str()));
    EXPECT_EQ(errno, c.error);
  }
  // The second container keeps no attributes: nothing of a link or a mode could be stored.
  const std::string in_other = std::string(testing::kDevAccount) + "/" + other + "/f";
  errno = 0;
  EXPECT_FALSE(fs_->symlink("t", in_other.c_str()));
  EXPECT_EQ(errno, ENOTSUP);
  SetAttrRecord mode;
  mode.mode = 0600;
  errno = 0;
  EXPECT_FALSE(fs_->utimes("nosuchaccount/c/f", mode));
  EXPECT_EQ(errno, ENOENT);
}

// The container POSIX switch of the volume ("user.qb.bucketPosix"): switched off, a container
// that keeps attributes refuses a mode change; switched on again, it takes one.
TEST_F(AZLinksTest, TheContainerPosixSwitchTurnsAttributesOffAndOn) {
  Put("f", "x");
  SetAttrRecord mode;
  mode.mode = 0600;
  ASSERT_TRUE(fs_->utimes(P("f").c_str(), mode)) << errno;
  ASSERT_TRUE(fs_->setXattr(P("f").c_str(), "user.qb.bucketPosix", "0", 1, 0)) << errno;
  mode.mode = 0640;
  errno = 0;
  EXPECT_FALSE(fs_->utimes(P("f").c_str(), mode));
  EXPECT_EQ(errno, ENOTSUP);
  ASSERT_TRUE(fs_->setXattr(P("").c_str(), "user.qb.bucketPosix", "enable", 6, 0)) << errno;
  EXPECT_TRUE(fs_->utimes(P("f").c_str(), mode)) << errno;
  EXPECT_EQ(Stat("f").st_mode & 07777, 0640u);
}

TEST_F(AZLinksTest, UnsafeLinkRecordsAreIgnored) {
  Put("d/orig", "x");
  const std::string base = "az://" + P("");
  const char* const kUnsafe[] = {"2/x", "/d/../../x", "/.."};
  int n = 0;
  for (const char* text : kUnsafe) {
    SCOPED_TRACE(text);
    // A further name whose original is the unsafe text, and the original claiming it back.
    const std::string evil = "d/evil" + std::to_string(n++);
    std::vector<std::string> names = BuildLinkRecordNames(
        base + "/" + evil, std::string(text), PosixAttributes{}, 250, 1024, false,
        kLinkHardLinkHash, 42);
    auto orig = BuildLinkRecordNames(base + "/d/orig", std::string(), PosixAttributes{}, 250,
                                     1024, false, kLinkHardLinkHash | kLinkOriginal, 42);
    auto side = BuildHardLinkSideFileNames(base + "/d/orig", text, false, 250, 1024);
    ASSERT_FALSE(names.empty() || orig.empty() || side.empty());
    names.insert(names.end(), orig.begin(), orig.end());
    names.insert(names.end(), side.begin(), side.end());
    for (const std::string& name : names) Put(name.substr(base.size() + 1), "");
    Reopen();
    bool hard = false;
    EXPECT_EQ(Readlink(evil, &hard), "");
    PosixStat st;
    EXPECT_NE(fs_->stat(P(evil).c_str(), st, false, nullptr), 0);
    EXPECT_EQ(Stat("d/orig").st_size, 1);
  }
}

TEST_F(AZLinksTest, ModesAndTimesAreStoredAndReadBack) {
  Put("d/f", "abc", {{"keep", "1"}}, "text/plain");
  Put("x/e/g", "");  // in another directory than the file
  SetAttrRecord file;
  file.mode = 0640;
  file.mtime = PosixTime{1600000000, 0};
  ASSERT_TRUE(fs_->utimes(P("d/f").c_str(), file)) << errno;
  SetAttrRecord dir;
  dir.mode = 0750;
  ASSERT_TRUE(fs_->utimes(P("x/e").c_str(), dir)) << errno;
  SetAttrRecord nothing;
  errno = 0;
  EXPECT_FALSE(fs_->utimes(P("d/f").c_str(), nothing));
  EXPECT_EQ(errno, ENOTSUP);
  ASSERT_TRUE(fs_->FlushAttributes());

  // The blob keeps its other metadata, its content and its content type.
  const azure::Metadata meta = MetadataOf("d/f");
  EXPECT_EQ(meta.count("keep"), 1u);
  ASSERT_EQ(meta.count("ToviPermissions"), 1u);
  auto blob = Get("d/f");
  ASSERT_TRUE(blob.success);
  EXPECT_EQ(blob.result.body, "abc");
  EXPECT_EQ(blob.result.content_type, "text/plain");

  Reopen();
  const PosixStat f = Stat("d/f");
  EXPECT_EQ(f.st_mode & 07777, 0640u);
  EXPECT_EQ(f.st_mode & S_IFMT, static_cast<uint32_t>(S_IFREG));
  EXPECT_EQ(f.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(Stat("x/e").st_mode & 07777, 0750u);

  // The attribute trace of a directory lists what was read back.
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(fs_->setXattr(P("d").c_str(), "user.qb.posixAttrTrace", "", 0, 0)) << errno;
  const std::string trace = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(trace.find("posix_mappings:\n  directory: az://" + P("d/")), std::string::npos)
      << trace;
  EXPECT_NE(trace.find("objects:"), std::string::npos) << trace;

  // The metadata of one blob cloned onto another, whose content stays.
  ASSERT_TRUE(fs_->CloneObjectMetadata(P("d/f").c_str(), P("x/e/g").c_str())) << errno;
  EXPECT_EQ(MetadataOf("x/e/g").count("ToviPermissions"), 1u);
  EXPECT_EQ(MetadataOf("x/e/g").count("keep"), 1u);
  errno = 0;
  EXPECT_FALSE(fs_->CloneObjectMetadata(P("d/f").c_str(), "otheraccount/c/g"));
  EXPECT_EQ(errno, EINVAL);  // no client for an account the store does not know
}

// A new file is stored by its first upload, after its close: a mode and time set while its
// create is pending (no blob of the name exists yet) are kept in the records and that upload
// carries them in the blob's metadata, so that a fresh file system reads them back.
TEST_F(AZLinksTest, AttributesSetBeforeTheFirstUploadGoWithIt) {
  Put("n/other.txt", "x");  // the directory
  auto file = fs_->open(P("n/new.txt").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_NE(file, nullptr) << errno;
  ASSERT_EQ(file->write("new bytes", 9), 9);
  SetAttrRecord set;
  set.mode = 0600;
  set.mtime = PosixTime{1500000000, 0};
  ASSERT_TRUE(fs_->utimes(P("n/new.txt").c_str(), set)) << errno;
  ASSERT_EQ(file->close(), 0) << errno;
  file.reset();
  ASSERT_TRUE(WriteCache::Instance()->WaitForUploads(std::chrono::seconds(60)));
  // The upload itself carried them (no pass of the attribute thread is waited for).
  const azure::Metadata carried = MetadataOf("n/new.txt");
  ASSERT_EQ(carried.count("ToviPermissions"), 1u) << "the first upload carried no attributes";
  ASSERT_TRUE(fs_->FlushAttributes());
  EXPECT_EQ(Get("n/new.txt").result.body, "new bytes");
  EXPECT_EQ(MetadataOf("n/new.txt").count("ToviPermissions"), 1u);
  Reopen();
  const PosixStat st = Stat("n/new.txt");
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
}

TEST_F(AZLinksTest, ModesOfEntriesAtEveryLevelSurviveAFreshFileSystem) {
  // Entries right under the container, and several changes of one directory written in one
  // pass (a part of several records, directories among them), then folded by consolidation.
  struct Case {
    const char* blob;  // put beside the file system
    const char* path;  // whose mode changes
    uint32_t mode;
    uint32_t kind;
  };
  const Case kCases[] = {
      {"top", "top", 0604, S_IFREG},
      {"tdir/x", "tdir", 0711, S_IFDIR},
      {"m/a", "m/a", 0640, S_IFREG},
      {"m/b", "m/b", 0660, S_IFREG},
      {"m/sub/x", "m/sub", 0750, S_IFDIR},
  };
  for (const Case& c : kCases) Put(c.blob, "x");
  for (const Case& c : kCases) {
    SetAttrRecord r;
    r.mode = c.mode;
    ASSERT_TRUE(fs_->utimes(P(c.path).c_str(), r)) << c.path << ": " << errno;
  }
  ASSERT_TRUE(fs_->FlushAttributes());
  for (const bool consolidated : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.path) + (consolidated ? " after consolidation" : ""));
      Reopen();  // each entry looked at first by a fresh file system
      const PosixStat st = Stat(c.path);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
      EXPECT_EQ(st.st_mode & S_IFMT, c.kind);
    }
    const uint64_t later = static_cast<uint64_t>(::time(nullptr)) + 7200;
    fs_->SetConsolidationClockForTesting([later] { return later; });
    ASSERT_TRUE(fs_->RunConsolidation(P(""), 300, 0, nullptr));
  }
}

// The modes of a directory's entries, written in one pass (one part of several records), read
// back on a fresh file system whichever entry is looked up first.
TEST_F(AZLinksTest, ModesSurviveEveryLookupOrder) {
  Put("m/a", "x");
  Put("m/sub/x", "x");
  const std::map<std::string, uint32_t> modes = {
      {"m", S_IFDIR | 0711}, {"m/a", S_IFREG | 0640}, {"m/sub", S_IFDIR | 0750}};
  for (const auto& [path, mode] : modes) {
    SetAttrRecord r;
    r.mode = mode & 07777;
    ASSERT_TRUE(fs_->utimes(P(path).c_str(), r)) << path << ": " << errno;
  }
  ASSERT_TRUE(fs_->FlushAttributes());
  const std::vector<std::vector<std::string>> kOrders = {
      {"m/sub", "m/a", "m"}, {"m/a", "m/sub", "m"}, {"m", "m/a", "m/sub"}};
  for (const bool consolidated : {false, true}) {
    for (const auto& order : kOrders) {
      SCOPED_TRACE(order.front() + " first" + (consolidated ? " after consolidation" : ""));
      Reopen();
      for (const std::string& path : order) {
        SCOPED_TRACE(path);
        const PosixStat st = Stat(path);
        if (modes.count(path) != 0) {
          EXPECT_EQ(st.st_mode, modes.at(path));
        }
      }
    }
    const uint64_t later = static_cast<uint64_t>(::time(nullptr)) + 7200;
    fs_->SetConsolidationClockForTesting([later] { return later; });
    ASSERT_TRUE(fs_->RunConsolidation(P(""), 300, 0, nullptr));
  }
}

// Times and modes set on a file before it is renamed (rsync's temporary file) follow it to its
// new name, whether their attribute record was written before the rename or not.
TEST_F(AZLinksTest, TimesAndModesSetBeforeARenameFollowTheBlob) {
  testing::TimesAndModesSetBeforeARenameFollowTheObject(Cases());
}

TEST_F(AZLinksTest, AFailedMetadataWriteStaysPendingAndIsRetried) {
  Put("d/f", "abc");
  // FAKE: the blob-metadata write fails as a refusing service would.
  int failures = 0;
  fs_->SetMetadataWriterForTesting(
      [&failures](const std::shared_ptr<AZClient>&, const CLOUDURI&, const MetadataPairs&) {
        ++failures;
        errno = EIO;
        return -1;
      });
  SetAttrRecord mode;
  mode.mode = 0604;
  ASSERT_TRUE(fs_->utimes(P("d/f").c_str(), mode)) << errno;
  ASSERT_TRUE(fs_->FlushAttributes());
  EXPECT_GE(failures, 1);
  EXPECT_EQ(MetadataOf("d/f").count("ToviPermissions"), 0u);

  fs_->SetMetadataWriterForTesting(nullptr);  // the service answers again
  ASSERT_TRUE(fs_->FlushAttributes());
  const azure::Metadata meta = MetadataOf("d/f");
  ASSERT_EQ(meta.count("ToviPermissions"), 1u);
  EXPECT_NE(meta.at("ToviPermissions").find("604"), std::string::npos);
}

}  // namespace
}  // namespace tovi

namespace tovi {
namespace {

TEST_F(AZLinksTest, ConsolidationKeepsTheAttributesItFolds) {
  testing::ConsolidationKeepsTheAttributesItFolds(
      Cases(),
      [this] {
        azure::ListBlobsRequest l;
        l.container = container_;
        l.prefix = "d/.";
        auto o = wire_->ListBlobs(l);
        EXPECT_TRUE(o.success);
        return o.result.items.size();
      },
      [this](const std::string& root) { return fs_->RunConsolidation(root, 300, 0, nullptr); },
      testing::kDevAccount);
}

}  // namespace
}  // namespace tovi
