// AZClientFS driven through the ClientFS interface against a real Azurite server (one per
// binary), with a fresh container and a fresh record store per test; the FAULT INJECTOR (a
// scripted fake HTTP server, not Azure) stands in for a service whose requests fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <set>

#include "cloudapi/azure/AzureSharedKey.h"
#include "cloudapi/http/tests/FaultInjectingServer.h"
#include "cloudapi/http/tests/FaultProxy.h"
#include "common/SharePersist/SharePersist.h"
#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/az/AZClientFS.h"
#include "tovifs/cloud/az/AZClientFileOps.h"
#include "tovifs/cloud/az/AZClientListing.h"
#include "tovifs/cloud/az/AZUploadFileHandler.h"
#include "tovifs/cloud/az/AZWriteFile.h"
#include "tovifs/cloud/az/tests/AZTestSupport.h"
#include "tovifs/cloud/tests/CloudTestSupport.h"
#include "tovifs/cloud/tests/WarningCapture.h"
#include "tovifs/cloud/tests/CloudClientFSCases.h"
#include "tovifs/files/UpstreamPool.h"
#include "tovifs/files/WriteCache.h"
#include "tovifs/files/RemoteFile.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/metadata/ListingRefusals.h"

namespace tovi {
namespace {

using testing::AzuriteSuite;
using testing::Pattern;

std::set<std::string> Names(const DirListing& listing) {
  std::set<std::string> names;
  for (const auto& e : listing) names.insert(e->name);
  return names;
}

class AZClientFSTest : public AzuriteSuite {
 protected:
  void SetUp() override {
    AzuriteSuite::SetUp();
    if (HasFatalFailure()) return;
    store_ = std::make_unique<SharePersist>(dir_.path(), nullptr);
    ASSERT_TRUE(store_->Good());
    AZClientFS::Options o;
    o.store = store_.get();
    fs_ = std::make_unique<AZClientFS>(o);
    fs_->SetWaitLimit(std::chrono::seconds(20));
  }
  void TearDown() override {
    if (fs_ != nullptr) {
      EXPECT_TRUE(fs_->DeleteQueue().Drain(std::chrono::seconds(30)));
      // An upload still ending tells the file system that opened it.
      EXPECT_TRUE(WriteCache::Instance()->WaitForUploads(std::chrono::seconds(60)));
    }
    fs_.reset();
    store_.reset();
  }
  // A new file system over a new, empty record store: all it knows comes from the container.
  void Reopen() {
    fs_.reset();
    store_.reset();
    fresh_dir_ = std::make_unique<test::TempDir>();
    store_ = std::make_unique<SharePersist>(fresh_dir_->path(), nullptr);
    ASSERT_TRUE(store_->Good());
    AZClientFS::Options o;
    o.store = store_.get();
    fs_ = std::make_unique<AZClientFS>(o);
    fs_->SetWaitLimit(std::chrono::seconds(20));
  }
  std::string Cloud(const std::string& rest) { return "az://" + P(rest); }
  void Settle(const std::string& dir) { ASSERT_EQ(fs_->WaitForCreate(Cloud(dir) + "/"), 0); }
  // Writes `body` through the file system; the close must store it.
  void WriteFile(const std::string& rest, const std::string& body, int flags) {
    auto f = fs_->open(P(rest).c_str(), O_WRONLY | flags, 0644);
    ASSERT_NE(f, nullptr) << errno;
    ASSERT_EQ(f->write(body.data(), body.size()), static_cast<int64_t>(body.size()));
    ASSERT_EQ(f->close(), 0) << errno;
    // The close returns before the upload; the blob is looked at once the upload has ended.
    ASSERT_TRUE(WriteCache::Instance()->WaitForUploads(std::chrono::seconds(60)));
  }
  std::string ReadFile(const std::string& rest) {
    auto f = fs_->open(P(rest).c_str(), O_RDONLY, 0);
    EXPECT_NE(f, nullptr) << errno;
    if (f == nullptr) return "<no file>";
    std::string out;
    char buffer[65536];
    for (;;) {
      const int64_t n = f->read(buffer, sizeof buffer);
      EXPECT_GE(n, 0) << errno;
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    f->close();
    return out;
  }

  test::TempDir dir_;
  test::ScopedEnv geometry_{"TOVI_DB_GEOMETRY", test::kSmallGeometry};
  std::unique_ptr<test::TempDir> fresh_dir_;  // the store of a reopened file system
  std::unique_ptr<SharePersist> store_;
  std::unique_ptr<AZClientFS> fs_;
};

// New block ids of a rebuilt blob keep the width of its committed ones and skip every id in
// use; when a narrow width has no id left, the allocation says so instead of going round for
// ever.
TEST(AZBlockIdsTest, NewIdsSkipTheUsedOnesAndEndWhenNoneIsLeft) {
  auto id_of = [](size_t width, uint64_t n) {
    std::string raw(width, '\0');
    for (size_t i = 0; i < width && i < 8; ++i)
      raw[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return azure::Base64Encode(raw);
  };
  struct Case {
    const char* name;
    size_t width;
    std::vector<uint64_t> used;  // counters already taken
    uint64_t taken_below = 0;    // and every counter below this one
    bool found;
    uint64_t expected = 0;  // the counter of the id handed out
  };
  const Case kCases[] = {
      {"8-byte ids skip the committed ones", 8, {0, 1, 3}, 0, true, 2},
      {"16-byte ids count from zero", 16, {5}, 0, true, 0},
      {"1-byte ids with one left", 1, {}, 255, true, 255},
      {"1-byte ids all taken", 1, {}, 256, false},
      {"2-byte ids all taken", 2, {}, 65536, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> used;
    for (uint64_t n : c.used) used.insert(id_of(c.width, n));
    for (uint64_t n = 0; n < c.taken_below; ++n) used.insert(id_of(c.width, n));
    const size_t before = used.size();
    uint64_t counter = 0;
    const std::string id = AZNextFreeBlockId(used, c.width, &counter);
    if (!c.found) {
      EXPECT_TRUE(id.empty());
      EXPECT_EQ(used.size(), before);
      continue;
    }
    EXPECT_EQ(id, id_of(c.width, c.expected));
    EXPECT_EQ(used.size(), before + 1);
    EXPECT_EQ(counter, c.expected + 1);
  }
}

TEST_F(AZClientFSTest, BlobsPutByAnotherClientAppear) {
  Put("top.txt", "hello");
  Put("a/", "");
  Put("a/b.txt", "12345678");
  Put("a/c/d.txt", "x");

  struct Case {
    const char* path;
    int result;
    uint32_t type;
    int64_t size;
  };
  const Case kCases[] = {
      {"top.txt", 0, S_IFREG, 5}, {"a/b.txt", 0, S_IFREG, 8}, {"a", 0, S_IFDIR, 0},
      {"a/c", 0, S_IFDIR, 0},     {"", 0, S_IFDIR, 0},        {"missing.txt", -1, 0, 0},
      {"a/nope/x", -1, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    PosixStat st;
    errno = 0;
    ASSERT_EQ(fs_->stat(P(c.path).c_str(), st, false, nullptr), c.result);
    if (c.result != 0) {
      EXPECT_EQ(errno, ENOENT);
      continue;
    }
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    if (c.type == S_IFREG) {
      EXPECT_EQ(st.st_size, c.size);
      EXPECT_GT(st.st_mtim.tv_sec, 1700000000);  // the blob's time, not zero
    }
  }

  DirListing top;
  ASSERT_EQ(fs_->readDir(P("").c_str(), top, false), 0) << errno;
  EXPECT_EQ(Names(top), (std::set<std::string>{"top.txt", "a"}));
  DirListing a;
  ASSERT_EQ(fs_->readDir(P("a").c_str(), a, false), 0) << errno;
  EXPECT_EQ(Names(a), (std::set<std::string>{"b.txt", "c"}));
  // The account level lists the paired containers.
  DirListing account;
  ASSERT_EQ(fs_->readDir(testing::kDevAccount, account, false), 0) << errno;
  EXPECT_EQ(Names(account).count(container_), 1u);
}

TEST_F(AZClientFSTest, ServesAgainAfterAShutdown) {
  Put("before.txt", "1");
  WriteFile("queued", "x", O_CREAT);
  ASSERT_EQ(fs_->rm(P("queued").c_str()), 0);
  fs_->Shutdown(true);  // the delete queue is carried out, the client manager freed
  EXPECT_FALSE(Exists("queued"));
  PosixStat st;
  ASSERT_EQ(fs_->stat(P("before.txt").c_str(), st, false, nullptr), 0) << errno;
  WriteFile("after.txt", "2", O_CREAT);
  EXPECT_EQ(Get("after.txt").result.body, "2");
}

// A read-only or O_PATH open is a RemoteFile of Azure; a write open is not.
TEST_F(AZClientFSTest, ReadOnlyAndPathOpensAreRemoteFiles) {
  WriteFile("kinds", "0123456789", O_CREAT | O_TRUNC);
  struct Case {
    int flags;
    bool remote;
  };
  const Case kCases[] = {{O_RDONLY, true}, {O_PATH, true}, {O_WRONLY, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags));
    auto file = fs_->open(P("kinds").c_str(), c.flags, 0);
    ASSERT_NE(file, nullptr) << errno;
    auto* remote = dynamic_cast<RemoteFile*>(file.get());
    ASSERT_EQ(remote != nullptr, c.remote);
    if (remote != nullptr) {
      EXPECT_EQ(remote->CloudType(), RemoteFile::kCloudAZ);
      EXPECT_EQ(remote->FileSystem(), fs_.get());
    }
    EXPECT_EQ(file->close(), 0) << errno;
  }
  ASSERT_TRUE(WriteCache::Instance()->WaitForUploads(std::chrono::seconds(60)));
  EXPECT_EQ(ReadFile("kinds"), "0123456789");
}

TEST_F(AZClientFSTest, DirectoriesAndDeletesReachTheContainer) {
  ASSERT_EQ(fs_->mkdir(P("d").c_str(), 0755), 0) << errno;
  Settle("d");
  EXPECT_TRUE(Exists("d/"));
  EXPECT_EQ(fs_->mkdir(P("d").c_str(), 0755), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(fs_->mkdir(P("nope/e").c_str(), 0755), -1);
  EXPECT_EQ(errno, ENOENT);
  // Made by another writer after the cache listed the container: the container says so.
  Put("late/", "");
  Put("late/x", "");
  EXPECT_EQ(fs_->mkdir(P("late").c_str(), 0755), -1);
  EXPECT_EQ(errno, EEXIST);
  PosixStat late;
  ASSERT_EQ(fs_->stat(P("late").c_str(), late, false, nullptr), 0) << errno;
  EXPECT_EQ(late.st_mode & S_IFMT, static_cast<uint32_t>(S_IFDIR));

  WriteFile("d/f.txt", "data", O_CREAT);
  EXPECT_EQ(fs_->rmdir(P("d").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(fs_->rmdir(P("d/f.txt").c_str()), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(fs_->rm(P("d").c_str()), -1);
  EXPECT_EQ(errno, EISDIR);

  ASSERT_EQ(fs_->rm(P("d/f.txt").c_str()), 0) << errno;
  PosixStat st;
  EXPECT_EQ(fs_->stat(P("d/f.txt").c_str(), st, false, nullptr), -1);  // gone at once
  ASSERT_EQ(fs_->rmdir(P("d").c_str()), 0) << errno;
  ASSERT_TRUE(fs_->DeleteQueue().Drain(std::chrono::seconds(30)));
  EXPECT_FALSE(Exists("d/f.txt"));
  EXPECT_FALSE(Exists("d/"));
  EXPECT_EQ(fs_->DeleteQueue().FailuresTotal(), 0u);
}

TEST_F(AZClientFSTest, WritesAndReadsRoundTrip) {
  struct Case {
    const char* name;
    size_t size;
    size_t committed_blocks;  // 0: one Put Blob
  };
  // Parts are 1 MiB (the credential file's "part-size-mb").
  const Case kCases[] = {{"empty", 0, 0}, {"small", 1000, 0}, {"multi", (3 << 20) + 12345, 4}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string body = Pattern(c.size, static_cast<uint32_t>(c.size));
    WriteFile(c.name, body, O_CREAT | O_TRUNC);
    auto stored = Get(c.name);
    ASSERT_TRUE(stored.success) << stored.error_code;
    EXPECT_TRUE(stored.result.body == body);
    azure::GetBlockListRequest blocks;
    blocks.container = container_;
    blocks.blob = c.name;
    auto list = wire_->GetBlockList(blocks);
    ASSERT_TRUE(list.success);
    EXPECT_EQ(list.result.committed.size(), c.committed_blocks);
    PosixStat st;
    ASSERT_EQ(fs_->stat(P(c.name).c_str(), st, false, nullptr), 0) << errno;
    EXPECT_EQ(st.st_size, static_cast<int64_t>(c.size));
    EXPECT_TRUE(ReadFile(c.name) == body);
  }
}

// An upload hands back the version the file system's version source names for the blob (the
// text the disk cache looks the blob up with): one Put Blob, and a committed block list. The
// blob the store's answer describes, which the upload's end records without asking, is the
// one a look-up shows: its size, ETag and time.
TEST_F(AZClientFSTest, UploadsHandBackTheVersionTheVersionSourceNames) {
  const size_t kSizes[] = {0, 1000, (2 << 20) + 17};  // parts of 1 MiB
  for (size_t size : kSizes) {
    SCOPED_TRACE(size);
    const std::string name = "version" + std::to_string(size);
    WriteFile(name, "", O_CREAT | O_TRUNC);
    const std::string cloud = Cloud(name);
    auto client = AZClientManager::Instance()->GetClientAs<AZClient>(cloud, true);
    ASSERT_NE(client, nullptr);
    auto upload = CreateAZUpload(client, ParseAzureUri(cloud));
    ASSERT_NE(upload, nullptr);
    const std::string body = Pattern(size, 5);
    ASSERT_EQ(upload->Write(body.data(), body.size()), static_cast<int64_t>(body.size()));
    ASSERT_EQ(upload->Close(), 0) << errno;
    EXPECT_NE(upload->StoredVersionTag(), "");
    EXPECT_EQ(upload->StoredVersionTag(), fs_->GetVersionTag(P(name).c_str()));
    const std::optional<azure::BlobProperties> answered = upload->StoredAnswer();
    ASSERT_TRUE(answered.has_value());
    azure::BlobPropertiesRequest head;
    head.container = container_;
    head.blob = name;
    auto looked = wire_->GetBlobProperties(head);
    ASSERT_TRUE(looked.success);
    EXPECT_EQ(answered->content_length, looked.result.content_length);
    EXPECT_EQ(answered->etag, looked.result.etag);
    EXPECT_EQ(answered->last_modified_ms, looked.result.last_modified_ms);
    EXPECT_GT(answered->last_modified_ms, 0);
  }
}

// Reads of an open file go through the readers: a 64 MiB blob read front to back and at
// random places, every byte compared with the blob.
TEST_F(AZClientFSTest, ReadsThroughTheReadersReturnEveryByteOfTheBlob) {
  const std::string body = Pattern(size_t{64} << 20, 77);
  Put("big.bin", body);
  EXPECT_TRUE(ReadFile("big.bin") == body);
  auto f = fs_->open(P("big.bin").c_str(), O_RDONLY, 0);
  ASSERT_NE(f, nullptr) << errno;
  std::mt19937_64 random(13);
  std::string buffer;
  for (int i = 0; i < 120; ++i) {
    const uint64_t offset = random() % body.size();
    const uint64_t length = 1 + random() % (256 * 1024);
    buffer.assign(length, '\0');
    const int64_t n = f->pread(buffer.data(), length, static_cast<int64_t>(offset));
    ASSERT_EQ(n, static_cast<int64_t>(std::min<uint64_t>(length, body.size() - offset))) << offset;
    ASSERT_TRUE(buffer.compare(0, static_cast<size_t>(n), body, offset, static_cast<size_t>(n)) ==
                0)
        << offset;
  }
  EXPECT_EQ(f->close(), 0);
}

// A read never mixes two versions of a blob: an overwrite or a removal after the open ends the
// reads with ESTALE.
TEST_F(AZClientFSTest, ReadsAfterAnOverwriteOrARemovalFailInsteadOfMixingVersions) {
  struct Case {
    const char* name;
    bool read_first;  // a read before the change
    bool remove;      // else overwrite (same size)
  };
  const Case kCases[] = {
      {"overwritten after the first read", true, false},
      {"overwritten before the first read", false, false},
      {"removed after the first read", true, true},
  };
  const size_t size = size_t{24} << 20;
  const std::string first = Pattern(size, 1);
  // Every case's blob is stored before the first look-up lists the top (a name stored after
  // that listing is not seen until it expires).
  for (const Case& c : kCases) Put(std::string("v") + std::to_string(&c - kCases) + ".bin", first);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("v") + std::to_string(&c - kCases) + ".bin";
    auto f = fs_->open(P(name).c_str(), O_RDONLY, 0);
    ASSERT_NE(f, nullptr) << errno;
    std::string buffer(4096, '\0');
    if (c.read_first) {
      ASSERT_EQ(f->pread(buffer.data(), buffer.size(), 0), 4096);
      EXPECT_TRUE(buffer.compare(0, 4096, first, 0, 4096) == 0);
    }
    if (c.remove) {
      azure::DeleteBlobRequest r;
      r.container = container_;
      r.blob = name;
      ASSERT_TRUE(wire_->DeleteBlob(r).success);
    } else {
      Put(name, Pattern(size, 2));
    }
    errno = 0;
    EXPECT_EQ(f->pread(buffer.data(), buffer.size(), int64_t{20} << 20), -1);
    EXPECT_EQ(errno, ESTALE) << strerror(errno);
    f->close();
  }
}

// While a file is open for writing (and until its upload ended), stat answers the length
// written so far, not the empty blob of its create nor the blob's previous size; after the
// close it answers the stored blob's size.
TEST_F(AZClientFSTest, StatAnswersTheLengthWrittenWhileTheFileIsOpen) {
  struct Case {
    const char* name;
    size_t existing;  // bytes of the blob before the open (0: created by the open)
    int flags;
  };
  const Case kCases[] = {{"created", 0, O_CREAT | O_TRUNC},
                         {"truncated", 5000, O_TRUNC},
                         {"extended", 1000, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string before = Pattern(c.existing, 5);
    if (c.existing > 0) WriteFile(c.name, before, O_CREAT | O_TRUNC);
    const std::string added = Pattern((size_t{2} << 20) + 77, 6);
    const uint64_t start = (c.flags & O_TRUNC) != 0 ? 0 : c.existing;
    auto file = fs_->open(P(c.name).c_str(), O_WRONLY | c.flags, 0644);
    ASSERT_NE(file, nullptr) << errno;
    ASSERT_EQ(file->pwrite(added.data(), added.size(), static_cast<int64_t>(start)),
              static_cast<int64_t>(added.size()));
    PosixStat st;
    ASSERT_EQ(fs_->stat(P(c.name).c_str(), st, false, nullptr), 0) << errno;
    EXPECT_EQ(st.st_size, static_cast<int64_t>(start + added.size()));
    ASSERT_EQ(file->close(), 0) << errno;
    file.reset();
    const std::string expected = before.substr(0, start) + added;
    ASSERT_EQ(fs_->stat(P(c.name).c_str(), st, false, nullptr), 0) << errno;
    EXPECT_EQ(st.st_size, static_cast<int64_t>(expected.size()));
    EXPECT_TRUE(ReadFile(c.name) == expected);
  }
}

TEST_F(AZClientFSTest, CreatesNeverOverwriteAndReadOnlyTruncateKeepsTheBlob) {
  Put("keep.txt", "precious");
  // The cache lists the container before another writer's blob arrives: only the service's
  // "If-None-Match: *" can see it.
  PosixStat st;
  ASSERT_EQ(fs_->stat(P("late.txt").c_str(), st, false, nullptr), -1);
  Put("late.txt", "theirs");
  // An exclusive create answered from that listing asks nothing at the open: its first
  // upload finds the blob, keeps it and reports the failure with the bytes kept.
  auto exclusive = fs_->open(P("late.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_NE(exclusive, nullptr) << errno;
  ASSERT_EQ(exclusive->write("excl", 4), 4);
  EXPECT_EQ(exclusive->close(), 0);  // the upload runs behind the close
  ASSERT_TRUE(WriteCache::Instance()->WaitForUploads(std::chrono::seconds(60)));
  EXPECT_EQ(Get("late.txt").result.body, "theirs");
  errno = 0;
  EXPECT_EQ(fs_->stat(P("late.txt").c_str(), st, false, nullptr), -1) << "the failure is reported";
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(testing::RecoveryFileHolds("late.txt", "excl")) << "the refused bytes were lost";
  // The blob is known now: refused at the open.
  errno = 0;
  EXPECT_EQ(fs_->open(P("late.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644), nullptr);
  EXPECT_EQ(errno, EEXIST);
  // Without O_EXCL the blob is opened as it is, not emptied.
  auto f = fs_->open(P("late.txt").c_str(), O_RDONLY | O_CREAT, 0644);
  ASSERT_NE(f, nullptr) << errno;
  f->close();
  EXPECT_EQ(Get("late.txt").result.body, "theirs");

  // O_TRUNC without write access is ignored.
  auto r = fs_->open(P("keep.txt").c_str(), O_RDONLY | O_TRUNC, 0);
  ASSERT_NE(r, nullptr) << errno;
  char buffer[16] = {};
  EXPECT_EQ(r->read(buffer, sizeof buffer), 8);
  EXPECT_EQ(r->close(), 0);
  EXPECT_EQ(Get("keep.txt").result.body, "precious");

  // An existing blob with O_CREAT|O_EXCL is refused from the cache's answer too.
  EXPECT_EQ(fs_->open(P("keep.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644), nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(fs_->open(P("absent.txt").c_str(), O_RDONLY, 0), nullptr);
  EXPECT_EQ(errno, ENOENT);

  // A new name is stored by its first upload, behind the close, only where no blob of it
  // exists: a blob another client stored after the open is kept, and the failure reported.
  auto created = fs_->open(P("raced.txt").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_NE(created, nullptr) << errno;
  Put("raced.txt", "stored elsewhere after the open");
  ASSERT_EQ(created->write("mine", 4), 4);
  EXPECT_EQ(created->close(), 0);  // the upload runs behind the close
  ASSERT_TRUE(WriteCache::Instance()->WaitForUploads(std::chrono::seconds(60)));
  EXPECT_EQ(Get("raced.txt").result.body, "stored elsewhere after the open");
  errno = 0;
  EXPECT_EQ(fs_->stat(P("raced.txt").c_str(), st, false, nullptr), -1) << "the failure is reported";
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(testing::RecoveryFileHolds("raced.txt", "mine")) << "the refused bytes were lost";
}

// A directory (a marker blob, one made here, or only a prefix of other blobs) is never taken
// for a missing blob: opens answer EISDIR (EEXIST for an exclusive create) and leave it alone.
TEST_F(AZClientFSTest, OpensOfDirectoriesAreRefusedAsDirectories) {
  Put("prefixonly/x", "x");
  Put("marked/", "");
  Put("file", "f");
  ASSERT_EQ(fs_->mkdir(P("made").c_str(), 0755), 0) << errno;
  struct Case {
    const char* name;
    int flags;
    int error;
  };
  const Case kCases[] = {
      {"prefixonly", O_RDONLY, EISDIR},
      {"prefixonly", O_RDONLY | O_DIRECTORY, EISDIR},
      {"marked", O_WRONLY | O_CREAT | O_TRUNC, EISDIR},
      {"made", O_RDONLY | O_DIRECTORY, EISDIR},
      {"made", O_WRONLY | O_CREAT | O_EXCL, EEXIST},
      {"file", O_RDONLY | O_DIRECTORY, ENOTDIR},
      {"absent", O_RDONLY | O_DIRECTORY, ENOENT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
    errno = 0;
    EXPECT_EQ(fs_->open(P(c.name).c_str(), c.flags, 0644), nullptr);
    EXPECT_EQ(errno, c.error);
  }
  EXPECT_FALSE(Exists("prefixonly"));
  EXPECT_FALSE(Exists("made"));
  PosixStat st;
  ASSERT_EQ(fs_->stat(P("made").c_str(), st, false, nullptr), 0) << errno;
  EXPECT_EQ(st.st_mode & S_IFMT, static_cast<uint32_t>(S_IFDIR));
}

TEST_F(AZClientFSTest, MetadataAndContentTypeSurviveRewrites) {
  const azure::Metadata posix = {{"toviuid", "1000"}, {"tovimode", "100640"}};
  // A store over a stored blob also carries a token of its own (which tells a try of it whose
  // answer was lost from another writer's store): the blob's metadata without it.
  auto kept = [](azure::Metadata metadata) {
    metadata.erase(AZClientFileOps::kCreateTokenKey);
    return metadata;
  };
  struct Case {
    const char* name;
    size_t size;
    int flags;
  };
  const Case kCases[] = {{"single", 100, O_TRUNC}, {"blocks", (2 << 20) + 1, O_TRUNC}};
  // Every blob is stored before the first look-up lists the top (a name stored after that
  // listing is not seen until it expires).
  for (const Case& c : kCases) Put(c.name, "old", posix, "text/x-kept");
  Put("merge.txt", "0123456789", posix);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string body = Pattern(c.size, 3);
    WriteFile(c.name, body, c.flags);
    auto stored = Get(c.name);
    ASSERT_TRUE(stored.success);
    EXPECT_TRUE(stored.result.body == body);
    EXPECT_EQ(kept(stored.result.metadata), posix);
    EXPECT_EQ(stored.result.content_type, "text/x-kept");
  }
  // A rewrite that keeps the old bytes (no O_TRUNC) merges and keeps them too.
  {
    auto f = fs_->open(P("merge.txt").c_str(), O_RDWR, 0);
    ASSERT_NE(f, nullptr) << errno;
    ASSERT_EQ(f->pwrite("AB", 2, 4), 2);
    ASSERT_EQ(f->close(), 0) << errno;
  }
  auto merged = Get("merge.txt");
  EXPECT_EQ(merged.result.body, "0123AB6789");
  EXPECT_EQ(kept(merged.result.metadata), posix);
}

// A metadata change that a store's note tells of (its ETag and the whole map it sent) is made
// over that ETag without reading the blob: a blob another client changed or removed since is
// read as it is now (its keys kept, the noted ones never written back) or reported gone, and
// one unchanged gets the new keys on the stored map.
TEST_F(AZClientFSTest, MetadataWritesOverANotedStoreNeverOverwriteALaterBlob) {
  enum class Since { kUnchanged, kStoredAgain, kMetadataChanged, kRemoved };
  struct Case {
    const char* name;
    Since since;
    int result;                // errno of the change, 0 for success
    azure::Metadata expected;  // the blob's metadata after it, without the store's tag mark
  };
  const azure::Metadata noted = {{"toviuid", "1000"}, {"noted", "1"}};
  const azure::Metadata other = {{"other", "2"}};
  const Case kCases[] = {
      {"unchanged",
       Since::kUnchanged,
       0,
       {{"toviuid", "1000"}, {"noted", "1"}, {"tovimode", "100600"}}},
      {"stored-again", Since::kStoredAgain, 0, {{"other", "2"}, {"tovimode", "100600"}}},
      {"metadata-changed",
       Since::kMetadataChanged,
       0,
       {{"toviuid", "1000"}, {"other", "2"}, {"tovimode", "100600"}}},
      {"removed", Since::kRemoved, ENOENT, {}},
  };
  WriteFile("first", "", O_CREAT | O_TRUNC);  // the container's client is made by a first use
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    azure::PutBlobRequest put;
    put.container = container_;
    put.blob = c.name;
    put.body = "bytes";
    put.metadata = noted;
    auto stored = wire_->PutBlob(put);
    ASSERT_TRUE(stored.success) << stored.error_code;
    switch (c.since) {
      case Since::kUnchanged:
        break;
      case Since::kStoredAgain:
        Put(c.name, "other bytes", other);
        break;
      case Since::kMetadataChanged: {
        azure::SetBlobMetadataRequest set;
        set.container = container_;
        set.blob = c.name;
        set.metadata = {{"toviuid", "1000"}, {"other", "2"}};
        ASSERT_TRUE(wire_->SetBlobMetadata(set).success);
        break;
      }
      case Since::kRemoved: {
        azure::DeleteBlobRequest remove;
        remove.container = container_;
        remove.blob = c.name;
        ASSERT_TRUE(wire_->DeleteBlob(remove).success);
        break;
      }
    }
    const std::string cloud = Cloud(c.name);
    auto client = AZClientManager::Instance()->GetClientAs<AZClient>(cloud, true);
    ASSERT_NE(client, nullptr);
    const CLOUDURI location = ParseAzureUri(cloud);
    AZClientFileOps::NoteStoredBlob(client, location, stored.result.etag, noted);
    errno = 0;
    const int rc = AZClientFileOps::SetMetadata(client, location, {{"tovimode", "100600"}}, false);
    if (c.result != 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, c.result);
      EXPECT_FALSE(Exists(c.name));
      continue;
    }
    ASSERT_EQ(rc, 0) << errno;
    auto now = Get(c.name);
    ASSERT_TRUE(now.success);
    EXPECT_EQ(now.result.body, c.since == Since::kStoredAgain ? "other bytes" : "bytes");
    azure::Metadata metadata = now.result.metadata;
    metadata.erase(AZClientFileOps::kStoredTagKey);
    EXPECT_EQ(metadata, c.expected);
  }
}

TEST_F(AZClientFSTest, RewritesOfABlockBlobKeepWhatWasNotWritten) {
  const size_t size = (3 << 20) + 100;  // four blocks of 1 MiB
  const std::string body = Pattern(size, 9);
  WriteFile("big", body, O_CREAT | O_TRUNC);
  azure::GetBlockListRequest blocks;
  blocks.container = container_;
  blocks.blob = "big";

  // A write into the middle of the blob.
  {
    auto f = fs_->open(P("big").c_str(), O_RDWR, 0);
    ASSERT_NE(f, nullptr) << errno;
    ASSERT_EQ(f->pwrite("MIDDLE", 6, (1 << 20) + 3), 6);
    ASSERT_EQ(f->close(), 0) << errno;
  }
  std::string expected = body;
  expected.replace((1 << 20) + 3, 6, "MIDDLE");
  EXPECT_TRUE(Get("big").result.body == expected);

  // Truncated down: the committed blocks past the new end are gone; then up: zeros.
  struct Case {
    int64_t length;
    size_t committed;
  };
  const Case kCases[] = {{(1 << 20) + 5, 2}, {(1 << 20) + 50, 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.length);
    auto f = fs_->open(P("big").c_str(), O_RDWR, 0);
    ASSERT_NE(f, nullptr) << errno;
    ASSERT_TRUE(f->truncate(c.length)) << errno;
    ASSERT_EQ(f->close(), 0) << errno;
    expected.resize(static_cast<size_t>(c.length), '\0');
    auto stored = Get("big");
    ASSERT_TRUE(stored.success);
    EXPECT_EQ(stored.result.body.size(), expected.size());
    EXPECT_TRUE(stored.result.body == expected);
    auto list = wire_->GetBlockList(blocks);
    ASSERT_TRUE(list.success);
    EXPECT_EQ(list.result.committed.size(), c.committed);
    PosixStat st;
    ASSERT_EQ(fs_->stat(P("big").c_str(), st, false, nullptr), 0);
    EXPECT_EQ(st.st_size, c.length);
  }
}

// A rebuild of a stored blob starts from its committed block list: the blocks it leaves
// unchanged are committed again by id and only the rewritten ones are sent (counted in the
// client's bytes sent); a later write into a block already kept sends that block once more
// and nothing else. A blob that is not made of equal blocks is sent whole, and every
// case stores exactly the bytes written.
TEST_F(AZClientFSTest, RebuildsOfABlobSendOnlyTheBlocksTheyChange) {
  constexpr size_t kMiB = 1 << 20;
  constexpr size_t kBlock = 4 * kMiB;
  struct Case {
    const char* name;
    std::vector<size_t> blocks;  // sizes of the committed blocks; empty: put in one piece
    size_t size;                 // with no blocks
    uint64_t offset;             // of the write; UINT64_MAX: an append
    size_t length;
    uint64_t most_sent;   // bytes the rebuild may send at most
    uint64_t least_sent;  // and at least
    std::vector<bool> kept;  // per committed block: its id is still in the list afterwards
    uint64_t then_offset = 0;  // a second write after the first, when then_length is not 0
    size_t then_length = 0;
  };
  const std::vector<size_t> kEight(8, kBlock);
  const Case kCases[] = {
      {"append-1k", kEight, 0, UINT64_MAX, 1024, 64 << 10, 1024,
       {true, true, true, true, true, true, true, true}},
      {"rewrite-in-block-3", kEight, 0, 3 * kBlock + 100, 10, kBlock + (64 << 10), kBlock,
       {true, true, true, false, true, true, true, true}},
      {"then-back-into-kept-block-1", kEight, 0, 3 * kBlock + 100, 10,
       2 * kBlock + (64 << 10), 2 * kBlock, {true, false, true, false, true, true, true, true},
       kBlock + 7, 20},
      {"short-last-block", {kBlock, kBlock, kMiB + 7}, 0, UINT64_MAX, 1024,
       kMiB + (64 << 10), kMiB, {true, true, false}},
      {"put-in-one-piece", {}, 9 * kMiB, UINT64_MAX, 1024, 10 * kMiB, 9 * kMiB, {}},
      {"blocks-of-differing-sizes", {3 * kMiB, 5 * kMiB, kMiB}, 0, UINT64_MAX, 1024, 10 * kMiB,
       9 * kMiB, {false, false, false}},
  };
  uint32_t seed = 40;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string cloud = Cloud(c.name);
    // The blob as another tool stores it: blocks with 16-byte ids, or one Put Blob.
    std::string model;
    std::vector<std::string> ids;
    if (c.blocks.empty()) {
      model = Pattern(c.size, ++seed);
      Put(c.name, model);
    } else {
      azure::PutBlockListRequest commit;
      commit.container = container_;
      commit.blob = c.name;
      for (size_t i = 0; i < c.blocks.size(); ++i) {
        const std::string data = Pattern(c.blocks[i], ++seed);
        azure::PutBlockRequest block;
        block.container = container_;
        block.blob = c.name;
        block.block_id = azure::Base64Encode("other-tool-" + std::to_string(10000 + i));
        block.body = data;
        ASSERT_TRUE(wire_->PutBlock(block).success);
        commit.blocks.push_back({block.block_id, azure::BlockMode::kUncommitted});
        ids.push_back(block.block_id);
        model += data;
      }
      ASSERT_TRUE(wire_->PutBlockList(commit).success);
    }
    // A fresh record store: the listing of the top an earlier case's look-up made would not
    // show this blob, stored after it, until it expires.
    ASSERT_NO_FATAL_FAILURE(Reopen());
    PosixStat st;
    ASSERT_EQ(fs_->stat(P(c.name).c_str(), st, false, nullptr), 0);  // the container's client
    auto client = AZClientManager::Instance()->GetClientAs<AZClient>(cloud, true);
    ASSERT_NE(client, nullptr);
    auto f = AZWriteFile::Open(client, ParseAzureUri(cloud), cloud, O_WRONLY, model.size(),
                               nullptr);
    ASSERT_NE(f, nullptr) << errno;
    const std::string data = Pattern(c.length, ++seed);
    const uint64_t at = c.offset == UINT64_MAX ? model.size() : c.offset;
    const uint64_t sent_before = client->Wire()->body_bytes_sent();
    ASSERT_EQ(f->pwrite(data.data(), data.size(), static_cast<int64_t>(at)),
              static_cast<int64_t>(data.size()));
    const std::string then = Pattern(c.then_length, ++seed);
    if (c.then_length != 0) {
      ASSERT_EQ(f->pwrite(then.data(), then.size(), static_cast<int64_t>(c.then_offset)),
                static_cast<int64_t>(then.size()));
    }
    ASSERT_EQ(f->close(), 0) << errno;
    const uint64_t sent = client->Wire()->body_bytes_sent() - sent_before;
    if (model.size() < at + data.size()) model.resize(at + data.size(), '\0');
    model.replace(at, data.size(), data);
    if (c.then_length != 0)
      model.replace(c.then_offset, then.size(), then);
    std::cout << "[ counted  ] " << c.name << ": " << model.size() << " bytes stored, " << sent
              << " bytes sent\n";
    EXPECT_LE(sent, c.most_sent);
    EXPECT_GE(sent, c.least_sent);
    auto stored = Get(c.name);
    ASSERT_TRUE(stored.success);
    EXPECT_TRUE(stored.result.body == model) << "the blob differs from what was written";
    azure::GetBlockListRequest list;
    list.container = container_;
    list.blob = c.name;
    auto after = wire_->GetBlockList(list);
    ASSERT_TRUE(after.success);
    std::set<std::string> now;
    for (const auto& b : after.result.committed) now.insert(b.id);
    for (size_t i = 0; i < c.kept.size(); ++i) {
      EXPECT_EQ(now.count(ids[i]) == 1, c.kept[i]) << "committed block " << i;
    }
  }
}

// Blocks kept from a stored blob belong to its version: when another writer stores the blob
// while the file is open, the commit is refused (EIO) and the blob holds the other writer's
// bytes, never a mix.
TEST_F(AZClientFSTest, ARebuildNeverMixesInABlobAnotherWriterStored) {
  const std::string cloud = Cloud("pinned");
  const std::string body = Pattern((2 << 20) + 5, 71);
  WriteFile("pinned", body, O_CREAT | O_TRUNC);  // blocks of 1 MiB (the store's part size)
  auto client = AZClientManager::Instance()->GetClientAs<AZClient>(cloud, true);
  ASSERT_NE(client, nullptr);
  auto f = AZWriteFile::Open(client, ParseAzureUri(cloud), cloud, O_WRONLY, body.size(),
                             nullptr);
  ASSERT_NE(f, nullptr) << errno;
  ASSERT_EQ(f->pwrite("tail", 4, static_cast<int64_t>(body.size())), 4);
  const std::string other = Pattern(3 << 20, 72);
  {
    // The other writer's blob, in blocks of its own.
    azure::PutBlockListRequest commit;
    commit.container = container_;
    commit.blob = "pinned";
    for (int i = 0; i < 3; ++i) {
      azure::PutBlockRequest block;
      block.container = container_;
      block.blob = "pinned";
      block.block_id = AZBlockId(static_cast<uint64_t>(100 + i));
      block.body = std::string_view(other).substr(static_cast<size_t>(i) << 20, 1 << 20);
      ASSERT_TRUE(wire_->PutBlock(block).success);
      commit.blocks.push_back({block.block_id, azure::BlockMode::kUncommitted});
    }
    ASSERT_TRUE(wire_->PutBlockList(commit).success);
  }
  // The close does not wait: the merge fails behind it, at once for good (the version it
  // builds on is gone), the failure is kept for the name's next open, stat or close, and the
  // bytes written go to the recovery directory (the case's own).
  const std::string data_home = (std::filesystem::temp_directory_path() /
                                 ("qb-az-data-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(data_home);
  setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  EXPECT_EQ(f->close(), 0);
  EXPECT_TRUE(WriteCache::Instance()->Synchronize(cloud, std::chrono::seconds(60)));
  errno = 0;
  EXPECT_EQ(CloudWriteFile::TakePendingFailure(cloud), -1);
  EXPECT_EQ(errno, EIO);
  size_t kept = 0;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(data_home + "/quillbridge/recovery", ec)) {
    kept += entry.path().filename().string().find("pinned.") != std::string::npos ? 1 : 0;
  }
  EXPECT_GT(kept, 0u) << "the bytes written are not in the recovery directory";
  unsetenv("XDG_DATA_HOME");
  std::filesystem::remove_all(data_home, ec);
  auto stored = Get("pinned");
  ASSERT_TRUE(stored.success);
  EXPECT_TRUE(stored.result.body == other) << "the blob mixes two writers";
}

TEST_F(AZClientFSTest, RenamesMoveBlobsAndTreesOnTheServer) {
  const azure::Metadata posix = {{"toviuid", "1000"}};
  Put("f.txt", "file", posix);
  Put("t/", "");
  Put("t/a.txt", "A");
  Put("t/s/", "");
  Put("t/s/b.txt", "B");
  Put("other.txt", "o");

  ASSERT_EQ(fs_->rename(P("f.txt").c_str(), P("g.txt").c_str(), false), 0) << errno;
  EXPECT_FALSE(Exists("f.txt"));
  auto moved = Get("g.txt");
  EXPECT_EQ(moved.result.body, "file");
  EXPECT_EQ(moved.result.metadata, posix);
  PosixStat st;
  EXPECT_EQ(fs_->stat(P("f.txt").c_str(), st, false, nullptr), -1);
  ASSERT_EQ(fs_->stat(P("g.txt").c_str(), st, false, nullptr), 0);
  EXPECT_EQ(st.st_size, 4);

  ASSERT_EQ(fs_->rename(P("t").c_str(), P("u").c_str(), false), 0) << errno;
  ASSERT_TRUE(fs_->DeleteQueue().Drain(std::chrono::seconds(30)));
  ASSERT_EQ(fs_->WaitForCreate(Cloud("u/s/")), 0);
  EXPECT_EQ(Get("u/a.txt").result.body, "A");
  EXPECT_EQ(Get("u/s/b.txt").result.body, "B");
  EXPECT_TRUE(Exists("u/s/"));
  for (const char* gone : {"t/a.txt", "t/s/b.txt", "t/s/", "t/"}) {
    EXPECT_FALSE(Exists(gone)) << gone;
  }
  DirListing u;
  ASSERT_EQ(fs_->readDir(P("u").c_str(), u, false), 0);
  EXPECT_EQ(Names(u), (std::set<std::string>{"a.txt", "s"}));

  struct Case {
    const char* from;
    const char* to;
    bool no_replace;
    int error;
  };
  const Case kCases[] = {
      {"g.txt", "other.txt", true, EEXIST},
      {"u", "u/s/inner", false, EINVAL},
      {"g.txt", "u", false, EISDIR},
      {"u", "g.txt", false, ENOTDIR},
      {"missing", "x", false, ENOENT},
      {"g.txt", "nodir/x", false, ENOENT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    errno = 0;
    EXPECT_EQ(fs_->rename(P(c.from).c_str(), P(c.to).c_str(), c.no_replace), -1);
    EXPECT_EQ(errno, c.error);
  }
  EXPECT_EQ(Get("other.txt").result.body, "o");

  // Copies by the service keep the source and carry the metadata.
  ASSERT_EQ(fs_->remoteCopy(P("g.txt"), P("u/copy.txt"), -1), 0) << errno;
  EXPECT_EQ(Get("g.txt").result.body, "file");
  EXPECT_EQ(Get("u/copy.txt").result.metadata, posix);
  ASSERT_EQ(fs_->stat(P("u/copy.txt").c_str(), st, false, nullptr), 0);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_EQ(fs_->remoteCopy(P("g.txt"), P("u/part.txt"), 2), -1);  // a part: not by the service
  EXPECT_EQ(fs_->remoteCopy(P("u"), P("v"), -1), -1);
  EXPECT_EQ(fs_->remoteCopy(P("g.txt"), P("nodir/x"), -1), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(Exists("nodir/x"));
  EXPECT_FALSE(Exists("u/part.txt"));

  // Another account: the copy cannot be server-side.
  WriteCredentialFile("second.azc", testing::kSecondAccount, testing::kSecondKey,
                      server_->Endpoint(testing::kSecondAccount));
  Pair(testing::kSecondAccount, container_, "second.azc");
  const std::string there = std::string(testing::kSecondAccount) + "/" + container_ + "/g.txt";
  errno = 0;
  EXPECT_EQ(fs_->rename(P("g.txt").c_str(), there.c_str(), false), -1);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_EQ(fs_->remoteCopy(P("g.txt"), there, -1), -1);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_TRUE(Exists("g.txt"));
}

TEST_F(AZClientFSTest, PathLimitsMeasureThePathAndEachElement) {
  std::string many_short;
  while (many_short.size() < 1030) many_short += "abcd/";
  many_short += "f";
  struct Case {
    const char* name;
    std::string rest;
    int error;
  };
  const Case kCases[] = {
      {"long element", std::string(1025, 'e'), ENAMETOOLONG},
      {"long path", many_short, ENAMETOOLONG},
      {"long but within", std::string(1000, 'e') + "/" + std::string(20, 'f'), ENOENT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PosixStat st;
    errno = 0;
    EXPECT_EQ(fs_->stat(P(c.rest).c_str(), st, false, nullptr), -1);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(fs_->open(P(c.rest).c_str(), O_WRONLY | O_CREAT, 0644), nullptr);
    EXPECT_EQ(errno, c.error);
  }
}

TEST_F(AZClientFSTest, ControlAttributes) {
  Put("dir/", "");
  Put("dir/file", "x");
  PosixStat st;
  ASSERT_EQ(fs_->stat(P("dir/file").c_str(), st, false, nullptr), 0);

  // Does the container exist in its account?
  uint32_t answer = 77;
  uint64_t size = 4;
  ASSERT_TRUE(fs_->getXattr(P("dir").c_str(), "user.qb.zovuvBucket", &answer, size));
  EXPECT_EQ(answer, 1u);
  answer = 77;
  const std::string other = std::string(testing::kDevAccount) + "/not-paired/x";
  ASSERT_TRUE(fs_->getXattr(other.c_str(), "user.qb.zovuvBucket", &answer, size));
  EXPECT_EQ(answer, 0u);  // not listed: 0, never the bytes the buffer held before
  EXPECT_EQ(size, 4u);
  size = 0;
  ASSERT_TRUE(fs_->getXattr(P("dir").c_str(), "user.qb.zovuvBucket", nullptr, size));
  EXPECT_EQ(size, 4u);
  EXPECT_FALSE(fs_->getXattr(testing::kDevAccount, "user.qb.zovuvBucket", &answer, size));
  EXPECT_EQ(errno, EINVAL);

  // What may still be appended: element limit 1024 less "dir/file" and its "/".
  struct Case {
    uint64_t size;
    bool ok;
    uint64_t size_after;
    int error;
  };
  const Case kCases[] = {{8, true, 8, 0}, {4, true, 4, 0}, {3, true, 2, 0}, {1, false, 1, ERANGE}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    uint64_t value = 0;
    uint64_t n = c.size;
    errno = 0;
    EXPECT_EQ(fs_->getXattr(P("dir/file").c_str(), "user.qb.pathconf_PC_PATH_MAX", &value, n),
              c.ok);
    EXPECT_EQ(n, c.size_after);
    if (c.ok) {
      EXPECT_EQ(value, 1024u - 9u - 1u);
    } else {
      EXPECT_EQ(errno, c.error);
    }
  }

  // The cache reset is honoured in both forms; unknown names are refused.
  EXPECT_TRUE(fs_->setXattr(P("dir").c_str(), "user.qb.dircacheReset", "r", 1, 0)) << errno;
  EXPECT_TRUE(fs_->setXattr(P("dir").c_str(), "qb.dircacheReset", "r", 1, 0)) << errno;
  // A pin needs a disk cache (none here); a word that names no pin state is refused first.
  EXPECT_FALSE(fs_->setXattr(P("dir/file").c_str(), "user.qb.isPinned", "pinned", 6, 0));
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_FALSE(fs_->setXattr(P("dir/file").c_str(), "user.qb.isPinned", "1", 1, 0));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(fs_->setXattr(P("").c_str(), "user.other", "1", 1, 0));
  EXPECT_EQ(errno, EPERM);
  EXPECT_FALSE(fs_->getXattr(P("dir/file").c_str(), "user.other", &answer, size));
  EXPECT_EQ(errno, ENODATA);  // a caller's own name, never set
  std::vector<std::string> names;
  EXPECT_TRUE(fs_->listXattr(P("dir/file").c_str(), names));
  EXPECT_TRUE(names.empty());
  ASSERT_EQ(fs_->stat(P("dir/file").c_str(), st, false, nullptr), 0);  // listed again
}

// The caller's "user.*" attributes live in the carrying blob's metadata (the file, or a
// directory's marker, made for a directory known only by its blobs): read back by a fresh file
// system, with the blob's other metadata and its content left as they were.
TEST_F(AZClientFSTest, UserAttributesAreKeptInBlobMetadata) {
  Put("dir/", "");
  Put("dir/file", "abc", {{"keep", "1"}}, "text/plain");
  Put("bare/x", "x");  // a directory without a marker
  struct Case {
    const char* path;
    const char* name;
    std::string value;
    const char* carrier;  // the blob whose metadata holds it
  };
  const Case kCases[] = {
      {"dir/file", "user.color", "blue", "dir/file"},
      {"dir/file", "user.long.name-with.dots:and spaces", std::string("\0\xff\x10 v", 5),
       "dir/file"},
      {"dir", "user.on-dir", "dir value", "dir/"},
      {"bare", "user.b", "on a marker made for it", "bare/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs_->setXattr(P(c.path).c_str(), c.name, c.value.data(), c.value.size(), 0))
        << errno;
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "same file system" : "fresh file system");
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      char buffer[64] = {};
      uint64_t size = sizeof(buffer);
      ASSERT_TRUE(fs_->getXattr(P(c.path).c_str(), c.name, buffer, size)) << errno;
      EXPECT_EQ(std::string(buffer, size), c.value);
      size = 0;
      ASSERT_TRUE(fs_->getXattr(P(c.path).c_str(), c.name, nullptr, size)) << errno;
      EXPECT_EQ(size, c.value.size());
      size = 2;
      errno = 0;
      EXPECT_FALSE(fs_->getXattr(P(c.path).c_str(), c.name, buffer, size));
      EXPECT_EQ(errno, ERANGE);
      EXPECT_TRUE(Exists(c.carrier));
    }
    std::vector<std::string> names;
    ASSERT_TRUE(fs_->listXattr(P("dir/file").c_str(), names)) << errno;
    EXPECT_EQ(names, (std::vector<std::string>{"user.color", kCases[1].name}));
    Reopen();
  }
  auto blob = Get("dir/file");
  ASSERT_TRUE(blob.success);
  EXPECT_EQ(blob.result.body, "abc");
  EXPECT_EQ(blob.result.content_type, "text/plain");
  EXPECT_EQ(blob.result.metadata.count("keep"), 1u);

  // setxattr's flags, removal, and a set too large for the blob's metadata.
  struct Change {
    const char* what;
    const char* name;
    std::string value;  // empty: removal
    int flags;
    int error;  // 0: done
  };
  const Change kChanges[] = {
      {"create over an existing one", "user.color", "red", XATTR_CREATE, EEXIST},
      {"replace of a missing one", "user.none", "x", XATTR_REPLACE, ENODATA},
      {"replace", "user.color", "green", XATTR_REPLACE, 0},
      {"too large", "user.big", std::string(9000, 'v'), 0, ENOSPC},
      {"removal of a missing one", "user.none", "", 0, ENODATA},
      {"removal", "user.color", "", 0, 0},
      {"removal of the last one", kCases[1].name, "", 0, 0},
  };
  for (const Change& c : kChanges) {
    SCOPED_TRACE(c.what);
    errno = 0;
    const bool done =
        c.value.empty() ? fs_->removeXattr(P("dir/file").c_str(), c.name)
                        : fs_->setXattr(P("dir/file").c_str(), c.name, c.value.data(),
                                        c.value.size(), c.flags);
    EXPECT_EQ(done, c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error);
    }
  }
  char buffer[16];
  uint64_t size = sizeof(buffer);
  errno = 0;
  EXPECT_FALSE(fs_->getXattr(P("dir/file").c_str(), "user.color", buffer, size));
  EXPECT_EQ(errno, ENODATA);
  blob = Get("dir/file");
  ASSERT_TRUE(blob.success);
  // Only the blob's own "keep" is left, beside the tag of its bytes' store that every metadata
  // change names.
  EXPECT_EQ(blob.result.metadata.count(AZClientFileOps::kStoredTagKey), 1u);
  blob.result.metadata.erase(AZClientFileOps::kStoredTagKey);
  EXPECT_EQ(blob.result.metadata.size(), 1u);
  EXPECT_EQ(blob.result.body, "abc");
  // A rewrite of the file keeps its attributes.
  ASSERT_TRUE(fs_->setXattr(P("dir/file").c_str(), "user.color", "blue", 4, 0)) << errno;
  WriteFile("dir/file", "rewritten", O_TRUNC);
  size = sizeof(buffer);
  ASSERT_TRUE(fs_->getXattr(P("dir/file").c_str(), "user.color", buffer, size)) << errno;
  EXPECT_EQ(std::string(buffer, size), "blue");
  EXPECT_EQ(ReadFile("dir/file"), "rewritten");
  // One set while the file is open for writing is kept by the store at its close.
  {
    auto f = fs_->open(P("dir/file").c_str(), O_WRONLY | O_TRUNC, 0644);
    ASSERT_NE(f, nullptr) << errno;
    ASSERT_EQ(f->write("during", 6), 6);
    ASSERT_TRUE(fs_->setXattr(P("dir/file").c_str(), "user.during", "w", 1, 0)) << errno;
    ASSERT_EQ(f->close(), 0) << errno;
  }
  for (const auto& [name, value] :
       {std::pair{"user.color", "blue"}, std::pair{"user.during", "w"}}) {
    size = sizeof(buffer);
    ASSERT_TRUE(fs_->getXattr(P("dir/file").c_str(), name, buffer, size)) << name << ": " << errno;
    EXPECT_EQ(std::string(buffer, size), value);
  }
  EXPECT_EQ(ReadFile("dir/file"), "during");
}

// ---- failures of the service (FAULT INJECTOR: a scripted fake server, not Azure) ----

class AZFaultTest : public AzuriteSuite {
 protected:
  void SetUp() override {
    AzuriteSuite::SetUp();
    RegisterAZClientFactory();
  }
  // Pairs `container` with a credential file that points at the fault server.
  void PairWithFaults(const std::string& container) {
    WriteCredentialFile("faulty.azc", testing::kDevAccount, testing::kDevKey,
                        faults_.Url() + "/" + testing::kDevAccount);
    Pair(testing::kDevAccount, container, "faulty.azc");
  }
  static testing::FaultInjectingServer::Reply Ok(std::string body = "") {
    testing::FaultInjectingServer::Reply r;
    r.body = std::move(body);
    r.headers = {{"Content-Type", "application/xml"}};
    return r;
  }
  // The answer to the container check (a listing of one blob).
  static testing::FaultInjectingServer::Reply ContainerThere() {
    return Ok("<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults><Blobs/>"
              "<NextMarker/></EnumerationResults>");
  }
  static testing::FaultInjectingServer::Reply ServerError() {
    testing::FaultInjectingServer::Reply r;
    r.status = 500;
    r.body = "<?xml version=\"1.0\"?><Error><Code>InternalError</Code><Message>injected"
             "</Message></Error>";
    return r;
  }
  // A file system over a fresh record store.
  AZClientFS& MakeFS() {
    store_ = std::make_unique<SharePersist>(dir_.path(), nullptr);
    AZClientFS::Options o;
    o.store = store_.get();
    fs_ = std::make_unique<AZClientFS>(o);
    return *fs_;
  }
  void TearDown() override {
    fs_.reset();
    store_.reset();
  }

  testing::FaultInjectingServer faults_;
  test::TempDir dir_;
  test::ScopedEnv geometry_{"TOVI_DB_GEOMETRY", test::kSmallGeometry};
  std::unique_ptr<SharePersist> store_;
  std::unique_ptr<AZClientFS> fs_;
};

TEST_F(AZFaultTest, FailedDeletesAreReported) {
  PairWithFaults("deletes");
  auto client = AZClientManager::Instance()->GetClientAs<AZClient>(
      std::string("az://") + testing::kDevAccount + "/deletes/x", true);
  ASSERT_NE(client, nullptr);
  faults_.Script({ContainerThere(), ServerError()});  // then every request fails
  CLOUDURI file = ParseAzureUri(std::string("az://") + testing::kDevAccount + "/deletes/a/x");
  errno = 0;
  EXPECT_EQ(AZClientFileOps::Rm(client, file, 0), -1);
  EXPECT_EQ(errno, EIO);
  CLOUDURI dir = ParseAzureUri(std::string("az://") + testing::kDevAccount + "/deletes/a/");
  EXPECT_EQ(AZClientFileOps::RmDir(client, dir, 0), -1);
  EXPECT_EQ(AZClientFileOps::RmStatsDirEntries(client, dir, nullptr), -1);
  // A failed look below a directory is a failure, never "nothing there".
  bool failed = false;
  errno = 0;
  EXPECT_EQ(client->RequestDirectoryStatus(dir, 0, -1, &failed), kAZDirEmpty);
  EXPECT_TRUE(failed);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(AZFaultTest, PendingCopyIsAbortedAtTheBound) {
  PairWithFaults("copies");
  testing::FaultInjectingServer::Reply started = Ok();
  started.status = 202;
  started.headers = {{"x-ms-copy-id", "copy-77"}, {"x-ms-copy-status", "pending"}};
  testing::FaultInjectingServer::Reply pending = Ok();
  pending.headers = {{"x-ms-copy-status", "pending"}, {"Content-Length", "0"}};
  // The container check and its POSIX metadata, the start of the copy; then the copy stays
  // pending for every poll.
  faults_.Script({ContainerThere(), Ok(), started, pending});

  AZClientFS& fs = MakeFS();
  fs.SetCopyWaitLimit(std::chrono::milliseconds(300), std::chrono::milliseconds(50));
  const std::string base = std::string("az://") + testing::kDevAccount + "/copies/";
  errno = 0;
  EXPECT_EQ(fs.remoteMove(base + "a", base + "b", 0, false, false), -1);
  EXPECT_EQ(errno, EIO);
  bool aborted = false;
  bool source_deleted = false;
  for (const auto& r : faults_.Requests()) {
    auto action = r.headers.find("x-ms-copy-action");
    aborted = aborted || (r.target.find("copyid=copy-77") != std::string::npos &&
                          action != r.headers.end() && action->second == "abort");
    source_deleted = source_deleted ||
                     (r.method == "DELETE" && r.target.find("/copies/a") != std::string::npos);
  }
  EXPECT_TRUE(aborted);
  EXPECT_FALSE(source_deleted);  // a copy that did not finish never costs the source
}

// A copy that the service ends without success (aborted by someone else, or failed) fails the
// move with EIO and leaves the source where it is.
TEST_F(AZFaultTest, CopiesEndedWithoutSuccessFailTheMove) {
  const char* kEnds[] = {"aborted", "failed"};
  int round = 0;
  for (const char* end : kEnds) {
    SCOPED_TRACE(end);
    const std::string container = "ends" + std::to_string(++round);
    PairWithFaults(container);
    testing::FaultInjectingServer::Reply started = Ok();
    started.status = 202;
    started.headers = {{"x-ms-copy-id", "copy-9"}, {"x-ms-copy-status", "pending"}};
    testing::FaultInjectingServer::Reply ended = Ok();
    ended.headers = {{"x-ms-copy-status", end},
                     {"x-ms-copy-status-description", "injected"},
                     {"Content-Length", "0"}};
    // The container check and its POSIX metadata, the start of the copy, then every poll
    // (and any later request) sees the copy ended.
    faults_.Script({ContainerThere(), Ok(), started, ended});
    AZClientFS& fs = MakeFS();
    fs.SetCopyWaitLimit(std::chrono::seconds(20), std::chrono::milliseconds(20));
    const std::string base = std::string("az://") + testing::kDevAccount + "/" + container + "/";
    errno = 0;
    EXPECT_EQ(fs.remoteMove(base + "a", base + "b", 0, false, false), -1);
    EXPECT_EQ(errno, EIO);
    bool copy_started = false;
    bool source_deleted = false;
    const std::string source = "/" + container + "/a";
    for (const auto& r : faults_.Requests()) {
      copy_started = copy_started || r.headers.count("x-ms-copy-source") != 0;
      source_deleted = source_deleted ||
                       (r.method == "DELETE" && r.target.find(source) != std::string::npos);
    }
    EXPECT_TRUE(copy_started);
    EXPECT_FALSE(source_deleted);
    TearDown();
  }
}

TEST_F(AZFaultTest, UnreadableMetadataRefusesTheRewrite) {
  PairWithFaults("rewrites");
  // The container check answers; the properties of the blob (read before a rewrite, to keep
  // its metadata) and everything after fail.
  faults_.Script({ContainerThere(), ServerError()});
  const std::string cloud = std::string("az://") + testing::kDevAccount + "/rewrites/f";
  auto client = AZClientManager::Instance()->GetClientAs<AZClient>(cloud, true);
  ASSERT_NE(client, nullptr);
  const CLOUDURI uri = ParseAzureUri(cloud);
  EXPECT_EQ(CreateAZUpload(client, uri), nullptr);
  auto f = AZWriteFile::Open(client, uri, cloud, O_WRONLY | O_TRUNC, 0, nullptr);
  ASSERT_NE(f, nullptr) << errno;
  errno = 0;
  EXPECT_EQ(f->write("new", 3), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(f->close(), -1);
  EXPECT_EQ(errno, EIO);
  for (const auto& r : faults_.Requests()) {
    EXPECT_NE(r.method, "PUT") << r.target;  // nothing was written over the blob
  }
}

TEST_F(AZFaultTest, ListingThatFailsMidwayIsAnErrorNotAnEmptyDirectory) {
  PairWithFaults("lists");
  const std::string page =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults ContainerName=\"lists\">"
      "<Blobs><Blob><Name>a.txt</Name><Properties><Content-Length>3</Content-Length>"
      "<Etag>0x1</Etag><BlobType>BlockBlob</BlobType></Properties></Blob></Blobs>"
      "<NextMarker>m2</NextMarker></EnumerationResults>";
  // The container check and the first segment answer; every later request fails.
  faults_.Script({ContainerThere(), Ok(page), ServerError()});
  auto client = AZClientManager::Instance()->GetClientAs<AZClient>(
      std::string("az://") + testing::kDevAccount + "/lists/", true);
  ASSERT_NE(client, nullptr);
  AZListing listing;
  TransportList out;
  out.push_back(nullptr);  // the caller's own entries stay as they were
  auto slot = std::make_shared<AZMetadataClient>(client);
  const int rc = listing.List(slot, ParseAzureUri(std::string("az://") + testing::kDevAccount +
                                                  "/lists/"),
                              out, 0);
  EXPECT_EQ(rc, EIO);
  EXPECT_EQ(out.size(), 1u);
  int segments = 0;
  for (const auto& r : faults_.Requests()) segments += r.target.find("comp=list") != std::string::npos;
  // The container check, the first segment, and every try of the second, which fails each time.
  EXPECT_EQ(segments, 2 + AZClient::kLookUpAttempts);

  AZClientFS& fs = MakeFS();
  DirListing entries;
  errno = 0;
  EXPECT_EQ(fs.readDir((std::string(testing::kDevAccount) + "/lists").c_str(), entries, false),
            -1);
  EXPECT_NE(errno, 0);
  EXPECT_TRUE(entries.empty());
}

// A segment of the scripted server (a FAULT INJECTOR posing as Azure) listing `blobs` (name,
// Content-Length as written) and the virtual directories `prefixes`.
std::string HostileSegment(const std::vector<std::pair<std::string, std::string>>& blobs,
                           const std::vector<std::string>& prefixes) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults ContainerName=\"c\"><Blobs>";
  for (const auto& [name, size] : blobs) {
    xml += "<Blob><Name>" + name + "</Name><Properties><Content-Length>" + size +
           "</Content-Length><Etag>0x1</Etag><BlobType>BlockBlob</BlobType></Properties></Blob>";
  }
  for (const std::string& p : prefixes)
    xml += "<BlobPrefix><Name>" + p + "</Name></BlobPrefix>";
  return xml + "</Blobs><NextMarker/></EnumerationResults>";
}

// Listings a hostile server answers never pass for the directory: a size that is no decimal
// number fails the whole listing (it used to show as 0, or as 2^63-1 for one past 64 bits),
// and names outside the prefix asked are dropped ("badkeys" listed for "badkeys/" used to show
// as badkeys/badkeys, and made the directory seem to exist).
TEST_F(AZFaultTest, HostileListingsFailInsteadOfShowingAPart) {
  struct Case {
    const char* what;
    std::string directory;  // listed, below the container
    std::string segment;
    int error;
    std::vector<std::string> rows;  // kind, base name
  };
  const Case kCases[] = {
      {"size that is no number", "d/", HostileSegment({{"d/a", "1"}, {"d/b", "abc"}}, {}), EIO, {}},
      {"negative size", "d/", HostileSegment({{"d/a", "-1"}}, {}), EIO, {}},
      {"size past 64 bits",
       "d/",
       HostileSegment({{"d/a", "99999999999999999999999"}}, {}),
       EIO,
       {}},
      {"size with a tail", "d/", HostileSegment({{"d/a", "12x"}}, {}), EIO, {}},
      {"names outside the prefix",
       "d/",
       HostileSegment({{"d/a", "3"}, {"badkeys", "1"}, {"other/x", "1"}}, {"elsewhere/", "d/s/"}),
       0,
       {"D .", "F a", "D s"}},
      {"only the name of the directory itself",
       "badkeys/",
       HostileSegment({{"badkeys", "1"}}, {}),
       0,
       {}},
  };
  int round = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string container = "hostile" + std::to_string(++round);
    PairWithFaults(container);
    faults_.Script({ContainerThere(), Ok(c.segment)});
    const std::string base = std::string("az://") + testing::kDevAccount + "/" + container + "/";
    auto client = AZClientManager::Instance()->GetClientAs<AZClient>(base, true);
    ASSERT_NE(client, nullptr);
    AZListing listing;
    TransportList out;
    out.push_back(nullptr);  // the caller's own entry stays as it was
    testing::WarningCapture warnings;
    const int rc = listing.List(std::make_shared<AZMetadataClient>(client),
                                ParseAzureUri(base + c.directory), out, 0);
    const std::string log = warnings.Take();
    EXPECT_EQ(rc, c.error);
    ASSERT_GE(out.size(), 1u);
    EXPECT_EQ(out[0], nullptr);
    std::vector<std::string> rows;
    for (size_t i = 1; i < out.size(); ++i) {
      rows.push_back(std::string(1, out[i]->kind()) + " " + out[i]->baseName());
    }
    EXPECT_EQ(rows, c.rows);
    if (c.error == 0 && c.directory == "d/") {
      EXPECT_NE(log.find("dropped 'badkeys', which lies outside the prefix asked"),
                std::string::npos)
          << log;
    }
  }
}

// Blocks go out without holding a thread of the part pools: with the answers to Put Block held
// (FAULT INJECTOR: the test's fault proxy in front of Azurite), every part pool thread is free
// again while the blocks are still on their way, and the close stores every byte once the
// answers come. Before, each pool thread waited for its block's answer. A block that fails
// after its retries still fails the close (EIO) and stores nothing.
TEST_F(AZFaultTest, BlocksGoOutWithoutHoldingThePartPool) {
  using Action = testing::FaultProxy::Action;
  struct Case {
    const char* name;
    Action action;
    int close_result;
  };
  const Case kCases[] = {
      {"answers held: the pool is free meanwhile, every byte stored", Action::kHold, 0},
      {"every block refused: the close fails", Action::kServerError, -1},
  };
  constexpr uint64_t kPart = uint64_t{1} << 20;
  UpstreamSettings settings;
  settings.cache_size = 16 * kPart;
  settings.threads = 2;
  settings.open_limit = 16;
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::FaultProxy proxy(server_->port());
    const std::string credentials = "proxied" + std::to_string(++n) + ".azc";
    WriteCredentialFile(credentials, testing::kDevAccount, testing::kDevKey,
                        proxy.Url() + "/" + testing::kDevAccount);
    const std::string container = container_ + "-" + std::to_string(n);
    azure::ContainerRequest create;
    create.container = container;
    ASSERT_TRUE(wire_->CreateContainer(create).success);
    Pair(testing::kDevAccount, container, credentials);
    const std::string cloud =
        std::string("az://") + testing::kDevAccount + "/" + container + "/blocks.bin";
    auto client = AZClientManager::Instance()->GetClientAs<AZClient>(cloud, true);
    ASSERT_NE(client, nullptr);
    UpstreamPool pool(settings);
    proxy.Arm({.method = "PUT", .target = "blockid=", .action = c.action});
    const std::string data = Pattern(3 * kPart + 10, 7);
    {
      AZUploadFileHandler upload(client, ParseAzureUri(cloud), kPart, {}, "", uint64_t{1} << 40);
      upload.SetUpstreamPool(&pool);
      ASSERT_EQ(upload.Start(), 0);
      ASSERT_EQ(upload.Write(data.data(), data.size()), static_cast<int64_t>(data.size()));
      if (c.action == Action::kHold) {
        // The three full parts leave as the writer has moved past them.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (proxy.Failed().size() < 3 && std::chrono::steady_clock::now() < limit)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(proxy.Failed().size(), 3u) << "blocks held at the proxy";
        EXPECT_TRUE(pool.WaitIdle(std::chrono::seconds(60)))
            << "the part pool's threads wait for the answers of the blocks";
        proxy.Release();
      }
      errno = 0;
      EXPECT_EQ(upload.Close(), c.close_result);
      if (c.close_result != 0) {
        EXPECT_EQ(errno, EIO);
      }
    }
    azure::GetBlobRequest get;
    get.container = container;
    get.blob = "blocks.bin";
    auto stored = wire_->GetBlob(get);
    EXPECT_EQ(stored.success, c.close_result == 0);
    if (c.close_result == 0) {
      EXPECT_TRUE(stored.result.body == data) << "the blob differs from what was written";
    }
  }
}

}  // namespace
}  // namespace tovi

namespace tovi {
namespace {

// One segment of the hostile front: blobs `names` (one byte each), and `marker` as the next
// segment's.
std::string HostileBlobSegment(const std::vector<std::string>& names, const std::string& marker) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults ContainerName=\"c\"><Blobs>";
  for (const std::string& name : names) {
    xml += "<Blob><Name>" + name +
           "</Name><Properties><Content-Length>1</Content-Length><Etag>0x1</Etag>"
           "<BlobType>BlockBlob</BlobType></Properties></Blob>";
  }
  return xml + "</Blobs><NextMarker>" + marker + "</NextMarker></EnumerationResults>";
}

// Listings of a hostile or slow service, read through the cache as a program's `ls` reads them.
// The FAULT PROXY (a forwarding fake in front of Azurite) answers the listings below three
// directories itself: "endless/" with a fresh marker on every segment, "slow/" with five
// segments each slower than the listing's wait, "stalled/" with no segment within it; the rest
// reaches Azurite. A listing refused for its content (past its page bound, or without a page
// for its wait) is refused again at once with the same error, and the service is not asked
// again; a listing whose pages keep arriving goes on however long it takes.
TEST_F(AZFaultTest, HostileListingsAreRefusedAgainAtOnceAndSlowOnesGoOn) {
  ScopedListingBounds bounds(40, 100000);
  testing::FaultProxy proxy(server_->port());
  WriteCredentialFile("fronted.azc", testing::kDevAccount, testing::kDevKey,
                      proxy.Url() + "/" + testing::kDevAccount);
  Pair(testing::kDevAccount, container_, "fronted.azc");
  Put("fine/a", "x");

  std::atomic<int> fresh{0};
  testing::FaultProxy::Fault front =
      testing::HostileListingFront({"comp=list", "marker", HostileBlobSegment}, fresh);
  proxy.Arm(front);
  AZClientFS& fs = MakeFS();
  fs.Cache().SetListerWaitBound(std::chrono::milliseconds(600));

  const std::string base = std::string(testing::kDevAccount) + "/" + container_ + "/";
  testing::ExpectHostileListingsRefusedAgainAtOnceAndSlowOnesGoOn(
      fs, proxy, [&](const char* name) { return base + name; });
  fs_.reset();  // before the proxy goes
}

}  // namespace
}  // namespace tovi

namespace tovi {
namespace {

// The unmount does not wait for the read-ahead: a directory read of the container lists its
// subdirectory "endless/" ahead in the background, whose every segment the FAULT PROXY (a
// forwarding fake in front of Azurite) answers slowly with a fresh marker. The file system's
// stop cancels that listing: it takes at most a page or two more per lister, where the stop
// used to wait for it until its wait ran out.
TEST_F(AZFaultTest, TheStopCancelsAReadAheadListing) {
  ScopedListingBounds bounds(1000000, 10000000);
  testing::FaultProxy proxy(server_->port());
  WriteCredentialFile("fronted.azc", testing::kDevAccount, testing::kDevKey,
                      proxy.Url() + "/" + testing::kDevAccount);
  Pair(testing::kDevAccount, container_, "fronted.azc");
  Put("endless/real", "x");
  std::atomic<int> fresh{0};
  testing::FaultProxy::Fault front =
      testing::EndlessListingFront({"comp=list", "marker", HostileBlobSegment}, fresh);
  proxy.Arm(front);
  AZClientFS& fs = MakeFS();
  DirListing root;
  const std::string base = std::string(testing::kDevAccount) + "/" + container_;
  ASSERT_EQ(fs.readDir(base.c_str(), root, false), 0) << strerror(errno);
  ASSERT_EQ(Names(root), (std::set<std::string>{"endless"}));
  testing::ExpectTheStopCancelsTheReadAhead(fresh, [&] { fs_.reset(); });
}

}  // namespace
}  // namespace tovi

namespace tovi {
namespace {

// A rewrite in place whose blob only this process's metadata writes changed since its open is
// stored, also when the answer to one of those writes was lost after the service applied it
// (FAULT PROXY: the test's forwarding fake in front of Azurite breaks the answer of the first
// Set Blob Metadata made while the file is open; the write's try again is refused as stale).
// The open reads the tag of the blob, which an earlier metadata write (the attributes kept
// after the blob's store) may already have moved. Before, the move of the lost write was never
// recorded, the blob's store mark names the store's tag, not the one opened: the rewrite was
// given up as "replaced by another writer since its open" and its bytes went to the recovery
// file. A blob another writer stored since the open still fails the rewrite, its bytes kept.
// A metadata write none of whose answers came, applied all the same, says it was made (it said
// it failed, though the blob holds what it wrote); one whose tries never reached the service
// fails.
TEST_F(AZFaultTest, ARewriteOverAMetadataWriteWhoseAnswerWasLostIsStored) {
  using Action = testing::FaultProxy::Action;
  struct Case {
    const char* name;
    bool opened_after_a_change;  // the open reads a tag a metadata write made
    Action action;               // what becomes of the answers to the write while open
    int times;                   // of how many of its tries
    int set_result;              // of that write
    bool other_store;            // another writer stores new bytes while the file is open
  };
  const Case kCases[] = {
      {"opened at the store's tag, answer cut", false, Action::kDropMidAnswer, 1, 0, false},
      {"opened after a change, answer cut", true, Action::kDropMidAnswer, 1, 0, false},
      {"opened after a change, 500 after it was applied", true, Action::kServerErrorAfterApply, 1,
       0, false},
      {"opened after a change, no status line after it was applied", true,
       Action::kGarbageAfterApply, 1, 0, false},
      // Every try answered 500 after it was applied: the blob, read again, holds the map
      // written under a new tag, so the write was made and says so.
      {"opened after a change, every answer lost", true, Action::kServerErrorAfterApply, 5, 0,
       false},
      // Every try refused before the service saw it: the write fails, and the rewrite is
      // stored over the tag it was opened at all the same.
      {"opened after a change, every try refused", true, Action::kServerError, 5, -1, false},
      {"another writer's store, then an answer cut", true, Action::kDropMidAnswer, 1, 0, true},
  };
  testing::FaultProxy proxy(server_->port());
  WriteCredentialFile("lostmeta.azc", testing::kDevAccount, testing::kDevKey,
                      proxy.Url() + "/" + testing::kDevAccount);
  Pair(testing::kDevAccount, container_, "lostmeta.azc");
  const std::string old_bytes = Pattern(1000, 5);
  const std::string theirs = Pattern(1000, 11);
  // Every blob is stored before the first look-up lists the container.
  for (size_t i = 0; i < std::size(kCases); ++i)
    Put("f" + std::to_string(i), old_bytes);
  AZClientFS& fs = MakeFS();
  const std::string base = std::string(testing::kDevAccount) + "/" + container_ + "/";
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    const std::string name = "f" + std::to_string(i);
    const std::string cloud = "az://" + base + name;
    auto client = AZClientManager::Instance()->GetClientAs<AZClient>(cloud, true);
    ASSERT_NE(client, nullptr);
    const CLOUDURI uri = ParseAzureUri(cloud);
    if (c.opened_after_a_change) {
      ASSERT_EQ(AZClientFileOps::SetMetadata(client, uri, {{"first", "1"}}, false), 0)
          << strerror(errno);
    }
    auto f = fs.open((base + name).c_str(), O_RDWR, 0);
    ASSERT_NE(f, nullptr) << strerror(errno);
    if (c.other_store)
      Put(name, theirs);
    const size_t failed_before = proxy.Failed().size();
    const size_t writes_before = proxy.CountSeen("PUT", "comp=metadata");
    proxy.Arm({.method = "PUT", .target = "comp=metadata", .action = c.action, .times = c.times});
    EXPECT_EQ(AZClientFileOps::SetMetadata(client, uri, {{"second", "2"}}, false), c.set_result)
        << strerror(errno);
    EXPECT_EQ(proxy.Failed().size() - failed_before, static_cast<size_t>(c.times))
        << "the metadata write's answers were not lost";
    if (c.set_result == 0 && c.times == 1) {
      // The lost try and the one refused as stale after it: the blob then shows the map they
      // wrote, taken as made, not written a third time.
      EXPECT_EQ(proxy.CountSeen("PUT", "comp=metadata") - writes_before, 2u);
    }
    proxy.Clear();
    const std::string patch = Pattern(64, 3);
    ASSERT_EQ(f->pwrite(patch.data(), patch.size(), 500), static_cast<int64_t>(patch.size()));
    EXPECT_EQ(f->close(), 0);  // the upload runs behind the close
    ASSERT_TRUE(WriteCache::Instance()->WaitForUploads(std::chrono::seconds(60)));
    auto stored = Get(name);
    ASSERT_TRUE(stored.success);
    if (c.other_store) {
      EXPECT_TRUE(stored.result.body == theirs) << "another writer's blob was overwritten";
      // The recovery file of a rewrite holds its written bytes at their offsets.
      bool kept = false;
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator(GetRecoveryDirectory(), error)) {
        const std::string file = entry.path().filename().string();
        const std::string bytes = testing::ReadFile(entry.path().string());
        kept = kept || (file.find("%2F" + name + ".") != std::string::npos && bytes.size() >= 564 &&
                        bytes.compare(500, 64, patch) == 0);
      }
      EXPECT_TRUE(kept) << "the refused bytes were lost";
    } else {
      std::string expected = old_bytes;
      expected.replace(500, patch.size(), patch);
      EXPECT_TRUE(stored.result.body == expected) << "the rewrite was not stored";
      EXPECT_EQ(stored.result.metadata.count("second"), c.set_result == 0 ? 1u : 0u)
          << "the metadata write was lost, or one refused shows";
    }
  }
  fs_.reset();  // before the proxy goes
}

}  // namespace
}  // namespace tovi
