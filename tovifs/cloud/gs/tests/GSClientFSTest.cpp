// GSClientFS through the ClientFS interface, against the project's GCS test server (one per
// binary, see GSTestSupport.h) with a fresh bucket and a fresh record store per test. Faults
// are the server's own fault injection (scripted error answers), said where used.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <string>

#include "common/SharePersist/SharePersist.h"
#include "common/SharePersist/tests/SpTestSupport.h"
#include "platform/win32/PosixShims.h"
#include "tovifs/attributes/LinkRecords.h"
#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/cloud/gs/GSClientFS.h"
#include "tovifs/cloud/gs/GSClientOps.h"
#include "tovifs/cloud/gs/GSUploadFileHandler.h"
#include "tovifs/cloud/gs/tests/GSTestSupport.h"
#include "tovifs/cloud/tests/CloudClientFSCases.h"
#include "tovifs/cloud/tests/CloudTestSupport.h"
#include "tovifs/cloud/tests/WarningCapture.h"
#include "tovifs/files/WriteCache.h"
#include "tovifs/files/RemoteFile.h"
#include "tovifs/metadata/ListingRefusals.h"
#include "cloudapi/http/tests/FaultProxy.h"

namespace tovi {
namespace {

using testing::GSService;
using test::ScopedEnv;
using test::TempDir;
using test::kSmallGeometry;

std::set<std::string> Names(const DirListing& listing) {
  std::set<std::string> names;
  for (const auto& e : listing) names.insert(e->name);
  return names;
}

std::string Pattern(size_t size, char seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + (i * 7 + i / 4096) % 61);
  return data;
}

class GSClientFSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterGSClientFactory(); }
  void SetUp() override {
    ASSERT_TRUE(GSService::Get().problem().empty()) << GSService::Get().problem();
    bucket_ = GSService::Get().NewBucket();
    wire_ = GSService::Get().Wire();
    MakeFS();
  }
  void MakeFS(bool parallel = false) {
    ForgetFS();
    store_.reset();
    dir_ = std::make_unique<TempDir>();
    store_ = std::make_unique<SharePersist>(dir_->path(), nullptr);
    ASSERT_TRUE(store_->Good());
    GSClientFS::Options o;
    o.store = store_.get();
    o.parallel_upload = parallel;
    fs_ = std::make_unique<GSClientFS>(o);
  }
  void TearDown() override {
    GSService::Get().ClearFaults();
    if (fs_ != nullptr) {
      EXPECT_TRUE(fs_->DeleteQueue().Drain(std::chrono::seconds(30)));
      EXPECT_TRUE(fs_->WaitForMarkerTasks(std::chrono::seconds(30)));
    }
    ForgetFS();
    store_.reset();
    GSService::Get().ForgetPairings();
  }
  // An upload still ending tells the file system that opened it: the file system goes only
  // once its uploads have ended.
  void ForgetFS() {
    if (fs_ != nullptr) {
      EXPECT_TRUE(WriteCache::Instance()->WaitForUploads(std::chrono::seconds(60)));
    }
    fs_.reset();
  }
  std::string P(const std::string& rest) const {
    return bucket_ + (rest.empty() ? "" : "/" + rest);
  }
  void Put(const std::string& name, const std::string& body) {
    gcs::InsertObjectRequest r;
    r.bucket = bucket_;
    r.name = name;
    r.contents = body;
    auto o = wire_->InsertObject(r);
    ASSERT_TRUE(o.ok()) << name << " " << o.http_status << " " << o.message;
  }
  bool Exists(const std::string& name) {
    return wire_->GetObjectMetadata({bucket_, name, {}}).ok();
  }
  std::map<std::string, std::string> ObjectMetadata(const std::string& name) {
    auto o = wire_->GetObjectMetadata({bucket_, name, {}});
    return o.ok() ? o.result.metadata : std::map<std::string, std::string>{};
  }
  std::string Body(const std::string& name) {
    gcs::ReadObjectRequest r;
    r.bucket = bucket_;
    r.name = name;
    auto o = wire_->ReadObject(r);
    return o.ok() ? o.result.body : "<missing>";
  }
  std::vector<std::string> Keys(const std::string& prefix = "") {
    std::vector<std::string> keys;
    gcs::ListObjectsRequest r;
    r.bucket = bucket_;
    r.prefix = prefix;
    wire_->ListAllObjects(r, [&](const gcs::ObjectMetadata* o, const std::string*) {
      if (o != nullptr) keys.push_back(o->name);
      return true;
    });
    return keys;
  }
  // Writes `data` through an open file in pieces of `piece` bytes; the close's result.
  int WriteFile(const std::string& rest, const std::string& data, size_t piece = 300000,
                int flags = O_WRONLY | O_CREAT | O_TRUNC) {
    auto file = fs_->open(P(rest).c_str(), flags, 0644);
    if (file == nullptr) return -2;
    for (size_t done = 0; done < data.size(); done += piece) {
      const size_t n = std::min(piece, data.size() - done);
      if (file->write(data.data() + done, n) != static_cast<int64_t>(n)) return -3;
    }
    // The close returns before the upload (unless it waits, O_DSYNC); the object is looked
    // at once the upload has ended.
    const int rc = file->close();
    if (rc == 0 && !WriteCache::Instance()->WaitForUploads(std::chrono::seconds(60))) return -4;
    return rc;
  }
  std::string ReadFile(const std::string& rest) {
    auto file = fs_->open(P(rest).c_str(), O_RDONLY, 0);
    if (file == nullptr) return "<open failed>";
    std::string out;
    char buffer[65536];
    for (;;) {
      const int64_t n = file->read(buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    file->close();
    return out;
  }
  std::shared_ptr<GSClient> Client() {
    return GSClientManager::Instance()->GetClientAs<GSClient>("gs://" + bucket_ + "/", true);
  }

  std::string bucket_;
  std::shared_ptr<gcs::GcsClient> wire_;
  ScopedEnv geometry_{"TOVI_DB_GEOMETRY", kSmallGeometry};
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<SharePersist> store_;
  std::unique_ptr<GSClientFS> fs_;
};

TEST_F(GSClientFSTest, ObjectsPutByTheWireClientAppear) {
  Put("top.txt", "hello");
  Put("a/b.txt", "12345678");
  Put("a/b.txt.bak", "a longer backup");
  Put("a/c/d.txt", "x");
  Put(std::string("a/") + kHiddenMarkerText + "/x", "");  // attribute entries stay hidden
  Put("tmp_tovi_upload_abcdefgh/000001", "part");        // so do parts of a running upload

  PosixStat st;
  ASSERT_EQ(fs_->stat(P("a/b.txt").c_str(), st, false, nullptr), 0) << errno;
  EXPECT_EQ(st.st_mode & S_IFMT, static_cast<uint32_t>(S_IFREG));
  EXPECT_EQ(st.st_size, 8);  // its own size, never the neighbour's
  EXPECT_GT(st.st_mtim.tv_sec, 1600000000);

  struct Case {
    const char* path;
    bool directory;
  };
  const Case kCases[] = {{"a", true}, {"a/c", true}, {"top.txt", false}, {"a/b.txt.bak", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fs_->isOfType(P(c.path).c_str(), false), c.directory);
    EXPECT_EQ(fs_->isOfType(P(c.path).c_str(), true), !c.directory);
  }
  DirListing root;
  ASSERT_EQ(fs_->readDir(P("").c_str(), root, false), 0) << errno;
  EXPECT_EQ(Names(root), (std::set<std::string>{"a", "top.txt"}));
  DirListing a;
  ASSERT_EQ(fs_->readDir(P("a").c_str(), a, false), 0) << errno;
  EXPECT_EQ(Names(a), (std::set<std::string>{"b.txt", "b.txt.bak", "c"}));

  errno = 0;
  EXPECT_EQ(fs_->stat(P("a/missing").c_str(), st, false, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(fs_->stat("", st, false, nullptr), 0);
  EXPECT_EQ(st.st_mode, static_cast<uint32_t>(S_IFDIR | 0555));
}

// A read-only or O_PATH open is a RemoteFile of Google Cloud Storage; a write open is not.
TEST_F(GSClientFSTest, ReadOnlyAndPathOpensAreRemoteFiles) {
  ASSERT_EQ(WriteFile("kinds", "0123456789"), 0);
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
      EXPECT_EQ(remote->CloudType(), RemoteFile::kCloudGS);
      EXPECT_EQ(remote->FileSystem(), fs_.get());
    }
    EXPECT_EQ(file->close(), 0) << errno;
  }
  ASSERT_TRUE(WriteCache::Instance()->WaitForUploads(std::chrono::seconds(60)));
  EXPECT_EQ(ReadFile("kinds"), "0123456789");
}

TEST_F(GSClientFSTest, ListingRecords) {
  Put("2024/", "");
  Put("2024/a.jpg", "jpeg");
  Put("2024/raw/b.cr2", "raw");
  Put("only/b", "b");
  Put("f.txt", "1");
  Put("f.txt.bak", "22");
  auto client = Client();
  ASSERT_NE(client, nullptr);
  const auto list = [&](const std::string& uri, int flags) {
    TransportList out;
    auto keep = std::make_shared<std::atomic<bool>>(true);
    const int rc = GSClientOps::List(client, GSClientManager::Instance()->ParseUri(uri), out,
                                     keep, flags);
    std::vector<std::string> rows;
    for (const auto& r : out) rows.push_back(std::string(1, r->kind()) + " " + r->name() + " " + r->baseName());
    return std::make_pair(rc, rows);
  };
  const std::string g = "gs://" + bucket_ + "/";
  struct Case {
    std::string uri;
    int flags;
    std::vector<std::string> rows;
  };
  const Case kCases[] = {
      {g + "2024/", 0, {"D " + g + "2024/ .", "F " + g + "2024/a.jpg a.jpg", "D " + g + "2024/raw/ raw"}},
      {g + "2024/", kGSListRecursive,
       {"D " + g + "2024/ .", "F " + g + "2024/a.jpg a.jpg", "F " + g + "2024/raw/b.cr2 raw/b.cr2"}},
      {g + "only/", 0, {"D " + g + "only/ .", "F " + g + "only/b b"}},  // made-up own entry
      {g + "nothing/", 0, {}},
      {g + "f.txt", 0, {"F " + g + "f.txt f.txt"}},  // exactly its key
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.uri);
    auto [rc, rows] = list(c.uri, c.flags);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(rows, c.rows);
  }
  const std::string empty = GSService::Get().NewBucket();
  TransportList out;
  auto keep = std::make_shared<std::atomic<bool>>(true);
  auto empty_client = GSClientManager::Instance()->GetClientAs<GSClient>("gs://" + empty + "/", true);
  ASSERT_EQ(GSClientOps::List(empty_client, GSClientManager::Instance()->ParseUri("gs://" + empty + "/"),
                              out, keep, 0), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->name(), "gs://" + empty + "/");

  // A stopped walk is no complete listing; a failed one undoes only what it added.
  keep->store(false);
  TransportList stopped;
  EXPECT_EQ(GSClientOps::List(client, GSClientManager::Instance()->ParseUri(g + "2024/"), stopped,
                              keep, 0), ECANCELED);
  // A refresh's stop test (the client manager stops) ends the walk at the object it answers for.
  keep->store(true);
  int asked = 0;
  TransportList cut;
  EXPECT_EQ(GSClientOps::List(client, GSClientManager::Instance()->ParseUri(g), cut, keep,
                              kGSListRecursive, [&asked] { return ++asked > 2; }),
            ECANCELED);
  EXPECT_EQ(asked, 3);
  TransportList before{std::make_shared<CloudList::TransportRecord>('F', "x", "x", "", 0, 0)};
  keep->store(true);
  // FAULT: the server answers the listing with 503.
  GSService::Get().server().Faults({{{"method", "GET"}, {"query", "delimiter"}, {"status", 503}, {"count", 5}}});
  EXPECT_EQ(GSClientOps::List(client, GSClientManager::Instance()->ParseUri(g + "2024/"), before, keep, 0), EIO);
  EXPECT_EQ(before.size(), 1u);
}

TEST_F(GSClientFSTest, DirectoryStatus) {
  Put("m/", "");
  Put(std::string("h/") + kHiddenMarkerText + "/x", "");
  Put("dot/./x", "");
  Put("kid/", "");
  Put("kid/b", "1");
  auto client = Client();
  struct Case {
    const char* dir;
    int status;
  };
  const Case kCases[] = {{"m/", 2}, {"h/", 64}, {"dot/", 32}, {"kid/", 16}, {"none/", 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dir);
    bool failed = true;
    EXPECT_EQ(client->RequestDirectoryStatus(
                  GSClientManager::Instance()->ParseUri("gs://" + bucket_ + "/" + c.dir), 0, -1, &failed),
              c.status);
    EXPECT_FALSE(failed);
  }
}

TEST_F(GSClientFSTest, AttributeEntriesOfADirectory) {
  const std::string hidden = std::string("a/") + kHiddenMarkerText + "/";
  Put(hidden + "S/part", "");
  Put(hidden + "x", "");
  Put("a/keep", "");
  auto client = Client();
  const CLOUDURI a = GSClientManager::Instance()->ParseUri("gs://" + bucket_ + "/a/");
  bool left = false;
  EXPECT_EQ(GSClientOps::RmStatsDirEntries(client, a, &left), 0);
  EXPECT_TRUE(left);  // a link's part record: the walk stops there
  EXPECT_TRUE(Exists(hidden + "S/part"));
  // FAULT: the listing of the attribute folder answers 503.
  GSService::Get().server().Faults({{{"method", "GET"}, {"path", "/b/" + bucket_ + "/o"}, {"status", 503}, {"count", 5}}});
  EXPECT_EQ(GSClientOps::RmStatsDirEntries(client, a, nullptr), -1);
  GSService::Get().ClearFaults();
  EXPECT_EQ(GSClientOps::RmStatsDirEntries(client, a, nullptr), 0);
  EXPECT_EQ(Keys("a/"), (std::vector<std::string>{"a/keep"}));
}

TEST_F(GSClientFSTest, MkdirRmdirAndRemove) {
  ASSERT_EQ(fs_->mkdir(P("d").c_str(), 0755), 0) << errno;
  EXPECT_TRUE(fs_->isOfType(P("d").c_str(), false));  // at once, before the marker
  ASSERT_EQ(fs_->mkdir(P("d/e").c_str(), 0755), 0) << errno;
  ASSERT_TRUE(fs_->WaitForMarkerTasks(std::chrono::seconds(30)));
  EXPECT_TRUE(Exists("d/"));
  EXPECT_TRUE(Exists("d/e/"));
  errno = 0;
  EXPECT_EQ(fs_->mkdir(P("d").c_str(), 0755), -1);
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  EXPECT_EQ(fs_->rmdir(P("d").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);

  ASSERT_EQ(WriteFile("d/f.txt", "data"), 0) << errno;
  ASSERT_EQ(WriteFile("d/g.txt", "data"), 0) << errno;
  DirListing d;
  ASSERT_EQ(fs_->readDir(P("d").c_str(), d, false), 0);
  EXPECT_EQ(Names(d), (std::set<std::string>{"e", "f.txt", "g.txt"}));
  ASSERT_EQ(fs_->rm(P("d/f.txt").c_str()), 0) << errno;
  EXPECT_FALSE(fs_->isOfType(P("d/f.txt").c_str(), true));  // gone at once
  errno = 0;
  EXPECT_EQ(fs_->rm(P("d/e").c_str()), -1);
  EXPECT_EQ(errno, EISDIR);
  ASSERT_EQ(fs_->rmdir(P("d/e").c_str()), 0) << errno;
  ASSERT_TRUE(fs_->DeleteQueue().Drain(std::chrono::seconds(30)));
  EXPECT_FALSE(Exists("d/f.txt"));
  EXPECT_FALSE(Exists("d/e/"));
  EXPECT_TRUE(Exists("d/g.txt"));
  EXPECT_EQ(fs_->DeleteQueue().FailuresTotal(), 0u);

  // A fresh file system over an empty record store sees what the bucket holds.
  MakeFS();
  DirListing again;
  ASSERT_EQ(fs_->readDir(P("d").c_str(), again, false), 0);
  EXPECT_EQ(Names(again), (std::set<std::string>{"g.txt"}));
}

TEST_F(GSClientFSTest, AFailedMarkerDoesNotLeaveAPhantomDirectory) {
  const RetrySettings saved = GetRetrySettings();
  RetrySettings fast = saved;
  fast.retry_factor = 0.05f;  // the marker write gives up after a few tries
  SetRetrySettings(fast);
  // ...and is tried again behind the mkdir for a second only.
  WriteCache* uploads = WriteCache::Instance();
  const auto retry_time = uploads->RetryTime();
  const auto retry_delay = uploads->RetryDelay();
  uploads->SetRetryTime(std::chrono::seconds(1), std::chrono::milliseconds(100));
  // FAULT: the marker object of "m" is refused (403) every time.
  GSService::Get().server().Faults(
      {{{"method", "POST"}, {"path", "/upload/storage/v1/b/" + bucket_}, {"query", "name=m%2F"},
        {"status", 403}, {"count", 1000}}});
  ASSERT_EQ(fs_->mkdir(P("m").c_str(), 0755), 0) << errno;  // answered from the cache
  EXPECT_TRUE(fs_->WaitForMarkerTasks(std::chrono::seconds(30)));
  SetRetrySettings(saved);
  uploads->SetRetryTime(retry_time, retry_delay);
  GSService::Get().ClearFaults();
  EXPECT_FALSE(Exists("m/"));
  PosixStat st;
  errno = 0;
  EXPECT_EQ(fs_->stat(P("m").c_str(), st, false, nullptr), -1);  // asked again: not there
  EXPECT_EQ(errno, ENOENT);
  // Nothing waits for the failed directory's creation.
  ASSERT_EQ(fs_->mkdir(P("m").c_str(), 0755), 0) << errno;
  EXPECT_TRUE(fs_->WaitForMarkerTasks(std::chrono::seconds(30)));
  EXPECT_TRUE(Exists("m/"));
}

// The delete job asks the bucket before it removes a directory: a child that another client
// put there, or a listing that fails, leaves the directory and its marker in place.
TEST_F(GSClientFSTest, DeleteJobLeavesDirectoriesItCannotProveEmpty) {
  struct Case {
    const char* name;
    bool child;
    bool listing_fails;
  };
  const Case kCases[] = {{"child", true, false}, {"failing", false, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = c.name;
    Put(dir + "/", "");
    DirListing listing;
    ASSERT_EQ(fs_->readDir(P(dir).c_str(), listing, false), 0);  // cached: empty
    EXPECT_TRUE(listing.empty());
    if (c.child) Put(dir + "/late.txt", "late");
    if (c.listing_fails) {
      // FAULT: the status listing of the directory answers 503 every time.
      GSService::Get().server().Faults(
          {{{"method", "GET"}, {"query", "noAcl&prefix=" + dir + "%2F"}, {"status", 503}, {"count", 1000}}});
    }
    const uint64_t failures = fs_->DeleteQueue().FailuresTotal();
    ASSERT_EQ(fs_->rmdir(P(dir).c_str()), 0) << errno;
    ASSERT_TRUE(fs_->DeleteQueue().Drain(std::chrono::seconds(30)));
    GSService::Get().ClearFaults();
    EXPECT_TRUE(Exists(dir + "/"));
    EXPECT_EQ(fs_->DeleteQueue().FailuresTotal(), failures + 1);
  }
}

// rm -r's order: the files and directories below are removed before their directory, each
// removal queued at once. A directory's delete job must not run while deletes below it are
// still under way (it would find their objects and leave the directory). The server's fault
// injection keeps the deepest file's delete busy: its first DELETEs answer 503 and are retried.
TEST_F(GSClientFSTest, RemovingATreeWaitsForTheDeletesBelowEachDirectory) {
  for (const char* dir : {"x", "x/y", "x/y/z"}) ASSERT_EQ(fs_->mkdir(P(dir).c_str(), 0755), 0);
  ASSERT_TRUE(fs_->WaitForMarkerTasks(std::chrono::seconds(30)));
  ASSERT_EQ(WriteFile("x/y/z/f", "f\n"), 0) << errno;
  ASSERT_EQ(WriteFile("x/f", "f\n"), 0) << errno;
  // FAULT: the first DELETEs of x/y/z/f answer 503.
  GSService::Get().server().Faults(
      {{{"method", "DELETE"}, {"path", "/o/x%2Fy%2Fz%2Ff"}, {"status", 503}, {"count", 3}}});
  const uint64_t failures = fs_->DeleteQueue().FailuresTotal();
  ASSERT_EQ(fs_->rm(P("x/y/z/f").c_str()), 0) << errno;
  ASSERT_EQ(fs_->rmdir(P("x/y/z").c_str()), 0) << errno;
  ASSERT_EQ(fs_->rmdir(P("x/y").c_str()), 0) << errno;
  ASSERT_EQ(fs_->rm(P("x/f").c_str()), 0) << errno;
  ASSERT_EQ(fs_->rmdir(P("x").c_str()), 0) << errno;
  ASSERT_TRUE(fs_->DeleteQueue().Drain(std::chrono::seconds(30)));
  EXPECT_EQ(Keys(), std::vector<std::string>{});
  EXPECT_EQ(fs_->DeleteQueue().FailuresTotal(), failures);
  PosixStat st;
  errno = 0;
  EXPECT_EQ(fs_->stat(P("x").c_str(), st, false, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(fs_->mkdir(P("x").c_str(), 0755), 0) << errno;  // the name is free again
}

// Listings a hostile server answers never pass for the directory (FAULT: the project's GCS
// test server answers every listing with the case's page): a size that is no decimal number
// fails the whole listing (it used to show as 0, or as 2^63-1 for one past 64 bits), and
// names outside the prefix asked are dropped.
TEST_F(GSClientFSTest, HostileListingsFailInsteadOfShowingAPart) {
  const auto page = [&](const std::vector<std::pair<std::string, std::string>>& objects,
                        const std::vector<std::string>& prefixes) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& [name, size] : objects) {
      items.push_back({{"kind", "storage#object"},
                       {"bucket", bucket_},
                       {"name", name},
                       {"size", size},
                       {"generation", "1"},
                       {"metageneration", "1"},
                       {"updated", "2026-01-02T03:04:05.678Z"}});
    }
    return nlohmann::json{{"kind", "storage#objects"}, {"items", items}, {"prefixes", prefixes}}
        .dump();
  };
  struct Case {
    const char* what;
    std::string directory;
    std::string page;
    int error;
    std::vector<std::string> rows;  // kind, base name
  };
  const Case kCases[] = {
      {"size that is no number", "d/", page({{"d/a", "1"}, {"d/b", "abc"}}, {}), EIO, {}},
      {"negative size", "d/", page({{"d/a", "-1"}}, {}), EIO, {}},
      {"size past 64 bits", "d/", page({{"d/a", "99999999999999999999999"}}, {}), EIO, {}},
      {"size with a tail", "d/", page({{"d/a", "12x"}}, {}), EIO, {}},
      {"names outside the prefix",
       "d/",
       page({{"d/a", "3"}, {"badkeys", "1"}, {"other/x", "1"}}, {"elsewhere/", "d/s/"}),
       0,
       {"D .", "F a", "D s"}},
  };
  auto client = Client();
  ASSERT_NE(client, nullptr);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    GSService::Get().server().Faults({{{"method", "GET"},
                                       {"query", "delimiter"},
                                       {"status", 200},
                                       {"body", c.page},
                                       {"headers", {{"Content-Type", "application/json"}}},
                                       {"count", 1000}}});
    TransportList out{std::make_shared<CloudList::TransportRecord>('F', "x", "x", "", 0, 0)};
    auto keep = std::make_shared<std::atomic<bool>>(true);
    testing::WarningCapture warnings;
    const int rc = GSClientOps::List(
        client, GSClientManager::Instance()->ParseUri("gs://" + bucket_ + "/" + c.directory), out,
        keep, 0);
    const std::string log = warnings.Take();
    GSService::Get().ClearFaults();
    EXPECT_EQ(rc, c.error);
    ASSERT_GE(out.size(), 1u);
    EXPECT_EQ(out[0]->name(), "x");  // the caller's own entry stays as it was
    std::vector<std::string> rows;
    for (size_t i = 1; i < out.size(); ++i) {
      rows.push_back(std::string(1, out[i]->kind()) + " " + out[i]->baseName());
    }
    EXPECT_EQ(rows, c.rows);
    if (c.error == 0) {
      EXPECT_NE(log.find("dropped 'badkeys', which lies outside the prefix asked"),
                std::string::npos)
          << log;
    }
  }
}

TEST_F(GSClientFSTest, ReadDirReportsAFailedListing) {
  Put("a/b", "1");
  // FAULT: every directory listing answers 503.
  GSService::Get().server().Faults({{{"method", "GET"}, {"query", "delimiter"}, {"status", 503}, {"count", 1000}}});
  DirListing listing;
  errno = 0;
  EXPECT_EQ(fs_->readDir(P("a").c_str(), listing, false), -1);
  EXPECT_NE(errno, 0);
  EXPECT_NE(errno, ENOENT);
  EXPECT_TRUE(listing.empty());
  GSService::Get().ClearFaults();
  ASSERT_EQ(fs_->readDir(P("a").c_str(), listing, false), 0) << errno;
  EXPECT_EQ(Names(listing), (std::set<std::string>{"b"}));
}

// A lookup whose listing the server refuses fails with an error, never "not found", and the
// failure is not remembered: once the server answers, the path is there.
TEST_F(GSClientFSTest, StatReportsARefusedListing) {
  const std::string plain = bucket_;
  const std::string posix =
      GSService::Get().NewBucket({{"toviposix", "true"}, {"toviposixmetadata", "true"}});
  for (const std::string& b : {plain, posix}) {
    bucket_ = b;
    Put("a/b", "1");
    Put("a/sub/c", "2");
  }
  const RetrySettings saved = GetRetrySettings();
  RetrySettings fast = saved;
  fast.retry_factor = 0.05f;  // a refused listing gives up after a few tries
  SetRetrySettings(fast);
  struct Case {
    int status;
    const char* path;
  };
  const Case kCases[] = {{403, "a/b"}, {403, "a/sub"}, {500, "a/b"}, {500, "a/sub"}, {403, "a"}};
  for (const Case& c : kCases) for (const std::string& b : {plain, posix}) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.path + (b == posix ? " posix" : ""));
    bucket_ = b;
    MakeFS();
    // FAULT: every listing (a request with a prefix) answers with the case's status.
    GSService::Get().server().Faults(
        {{{"method", "GET"}, {"query", "prefix="}, {"status", c.status}, {"count", 100000}}});
    PosixStat st;
    errno = 0;
    EXPECT_EQ(fs_->stat(P(c.path).c_str(), st, false, nullptr), -1);
    EXPECT_NE(errno, 0);
    EXPECT_NE(errno, ENOENT);
    GSService::Get().ClearFaults();
    ASSERT_EQ(fs_->stat(P(c.path).c_str(), st, false, nullptr), 0) << errno;
  }
  SetRetrySettings(saved);
}

TEST_F(GSClientFSTest, WriteAndReadRoundTrips) {
  struct Case {
    const char* name;
    bool parallel;
    size_t size;
  };
  // Parts are 1 MiB (the key file's "part-size-mb").
  const Case kCases[] = {{"small.txt", false, 1000},
                         {"resumable.bin", false, (3u << 20) + 12345},
                         {"exact.bin", false, 2u << 20},
                         {"windows.bin", false, (9u << 20) + 3},  // reads cross a read window
                         {"dir/composed.bin", true, (5u << 20) + 777},
                         {"empty.txt", false, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MakeFS(c.parallel);
    GSService::Get().server().ClearLog();
    const std::string data = Pattern(c.size, c.name[0]);
    ASSERT_EQ(WriteFile(c.name, data), 0) << errno;
    EXPECT_EQ(Body(c.name), data);
    PosixStat st;
    ASSERT_EQ(fs_->stat(P(c.name).c_str(), st, false, nullptr), 0) << errno;
    EXPECT_EQ(st.st_size, static_cast<int64_t>(c.size));
    EXPECT_EQ(ReadFile(c.name), data);
    if (c.size > (1u << 20)) {
      const auto sessions = GSService::Get().server().Requests("POST", "/upload/");
      size_t resumable = 0;
      for (const auto& s : sessions)
        if (s["query"].get<std::string>().find("uploadType=resumable") != std::string::npos) ++resumable;
      EXPECT_EQ(resumable, c.parallel ? 0u : 1u);
      EXPECT_EQ(!GSService::Get().server().Requests("POST", "/compose").empty(), c.parallel);
    }
  }
  // The composed upload's temporaries are gone.
  for (const std::string& key : Keys()) EXPECT_EQ(key.find(kGSTemporaryUploadPrefix), std::string::npos) << key;
  // A fresh file system lists what was written.
  MakeFS();
  DirListing root;
  ASSERT_EQ(fs_->readDir(P("").c_str(), root, false), 0);
  EXPECT_EQ(Names(root), (std::set<std::string>{"dir", "empty.txt", "exact.bin", "resumable.bin",
                                                "small.txt", "windows.bin"}));
}

// An upload hands back the version the file system's version source names for the object
// (the text the disk cache looks the object up with): one media upload, a resumable session
// and a compose.
TEST_F(GSClientFSTest, UploadsHandBackTheVersionTheVersionSourceNames) {
  struct Case {
    const char* name;
    bool parallel;
    size_t size;
  };
  const Case kCases[] = {{"single", false, 1000},
                         {"resumable", false, (2u << 20) + 5},
                         {"composed", true, (2u << 20) + 5},
                         {"empty", false, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CLOUDURI uri = GSClientManager::Instance()->ParseUri("gs://" + P(c.name));
    auto upload = CreateGSUpload(Client(), uri, c.parallel);
    ASSERT_NE(upload, nullptr);
    const std::string data = Pattern(c.size, 3);
    ASSERT_EQ(upload->Write(data.data(), data.size()), static_cast<int64_t>(data.size()));
    ASSERT_EQ(upload->Close(), 0) << errno;
    ASSERT_EQ(Body(c.name), data);
    EXPECT_NE(upload->StoredVersionTag(), "");
    EXPECT_EQ(upload->StoredVersionTag(), fs_->GetVersionTag(P(c.name).c_str()));
  }
}

TEST_F(GSClientFSTest, UploadsRideOutTransientFailures) {
  // FAULT: the second chunk of the resumable session and the first part object of the
  // composed upload are answered 503 once each; both uploads resend and complete.
  struct Case {
    const char* name;
    bool parallel;
    nlohmann::json rule;
  };
  const Case kCases[] = {
      {"flat.bin", false, {{"method", "PUT"}, {"path", "/upload/storage/v1/b/" + bucket_}, {"skip", 1}, {"status", 503}}},
      {"parallel.bin", true,
       {{"method", "POST"}, {"path", "/upload/storage/v1/b/" + bucket_}, {"query", "tmp_tovi_upload"}, {"status", 503}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MakeFS(c.parallel);
    GSService::Get().server().Faults(nlohmann::json::array({c.rule}));
    GSService::Get().server().ClearLog();
    const std::string data = Pattern((3u << 20) + 5, 'q');
    ASSERT_EQ(WriteFile(c.name, data), 0) << errno;
    EXPECT_EQ(Body(c.name), data);
    // Four parts of 1 MiB, and at least the one request that was refused.
    size_t sent = 0;
    for (const auto& e : GSService::Get().server().Requests(c.rule["method"], "/upload/")) {
      if (!c.parallel || e["query"].get<std::string>().find("tmp_tovi_upload") != std::string::npos) ++sent;
    }
    EXPECT_GE(sent, 5u);
    GSService::Get().ClearFaults();
  }
}

// While a file is open for writing (and until its upload ended), stat answers the length
// written so far, not the empty object of its create.
TEST_F(GSClientFSTest, StatAnswersTheLengthWrittenWhileTheFileIsOpen) {
  const std::string data = Pattern(size_t{1} << 20, 'w');
  auto file = fs_->open(P("w").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_NE(file, nullptr) << errno;
  ASSERT_EQ(file->write(data.data(), data.size()), static_cast<int64_t>(data.size()));
  PosixStat st;
  ASSERT_EQ(fs_->stat(P("w").c_str(), st, false, nullptr), 0) << errno;
  EXPECT_EQ(st.st_size, static_cast<int64_t>(data.size()));
  ASSERT_EQ(file->close(), 0) << errno;
  file.reset();
  ASSERT_EQ(fs_->stat(P("w").c_str(), st, false, nullptr), 0) << errno;
  EXPECT_EQ(st.st_size, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(WriteCache::Instance()->WaitForUploads(std::chrono::seconds(60)));
  EXPECT_EQ(Body("w"), data);
}

// Reads of an open file go through the readers: a 64 MiB object read front to back and at
// random places, every byte compared with the object.
TEST_F(GSClientFSTest, ReadsThroughTheReadersReturnEveryByteOfTheObject) {
  const std::string data = Pattern(size_t{64} << 20, 'g');
  Put("big.bin", data);
  EXPECT_TRUE(ReadFile("big.bin") == data);
  auto file = fs_->open(P("big.bin").c_str(), O_RDONLY, 0);
  ASSERT_NE(file, nullptr) << errno;
  std::mt19937_64 random(11);
  std::string buffer;
  for (int i = 0; i < 120; ++i) {
    const uint64_t offset = random() % data.size();
    const uint64_t length = 1 + random() % (256 * 1024);
    buffer.assign(length, '\0');
    const int64_t n = file->pread(buffer.data(), length, static_cast<int64_t>(offset));
    ASSERT_EQ(n, static_cast<int64_t>(std::min<uint64_t>(length, data.size() - offset))) << offset;
    ASSERT_TRUE(buffer.compare(0, static_cast<size_t>(n), data, offset, static_cast<size_t>(n)) ==
                0)
        << offset;
  }
  EXPECT_EQ(file->close(), 0);
}

// A read never mixes two generations of an object: an overwrite or a removal after the open
// ends the reads with ESTALE; a refused download (FAULT: the server answers every media GET
// 403) with EIO.
TEST_F(GSClientFSTest, ReadsAfterAnOverwriteOrARefusalFailInsteadOfMixingVersions) {
  struct Case {
    const char* name;
    bool overwrite_after_first_read;
    bool overwrite_before_first_read;  // with another size
    bool remove_before_first_read;
    bool refuse;
    int error;
  };
  const Case kCases[] = {
      {"overwritten after the first read", true, false, false, false, ESTALE},
      {"overwritten before the first read", false, true, false, false, ESTALE},
      {"removed before the first read", false, false, true, false, ESTALE},
      {"downloads refused", false, false, false, true, EIO},
  };
  const size_t size = size_t{24} << 20;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string first = Pattern(size, 'a');
    Put("v.bin", first);
    MakeFS();
    auto file = fs_->open(P("v.bin").c_str(), O_RDONLY, 0);
    ASSERT_NE(file, nullptr) << errno;
    std::string buffer(4096, '\0');
    if (c.overwrite_before_first_read)
      Put("v.bin", Pattern(size + 1, 'b'));
    if (c.remove_before_first_read) {
      ASSERT_TRUE(wire_->DeleteObject({bucket_, "v.bin", {}}).ok());
    }
    if (c.overwrite_after_first_read) {
      ASSERT_EQ(file->pread(buffer.data(), buffer.size(), 0), 4096);
      EXPECT_TRUE(buffer.compare(0, 4096, first, 0, 4096) == 0);
      Put("v.bin", Pattern(size, 'b'));
    }
    if (c.refuse) {
      GSService::Get().server().Faults(nlohmann::json::array(
          {{{"method", "GET"}, {"query", "alt=media"}, {"status", 403}, {"count", 1000}}}));
    }
    errno = 0;
    EXPECT_EQ(file->pread(buffer.data(), buffer.size(), int64_t{20} << 20), -1);
    EXPECT_EQ(errno, c.error) << strerror(errno);
    file->close();
    GSService::Get().ClearFaults();
  }
}

TEST_F(GSClientFSTest, RewritingAnExistingObject) {
  Put("r.txt", "0123456789");
  auto file = fs_->open(P("r.txt").c_str(), O_RDWR, 0);
  ASSERT_NE(file, nullptr) << errno;
  ASSERT_EQ(file->pwrite("AB", 2, 3), 2);
  ASSERT_EQ(file->pwrite("XYZ", 3, 10), 3);  // beyond the end: appended
  char buffer[16] = {};
  EXPECT_EQ(file->pread(buffer, sizeof buffer, 0), 13);
  EXPECT_EQ(std::string(buffer, 13), "012AB56789XYZ");
  ASSERT_EQ(file->close(), 0);
  EXPECT_EQ(Body("r.txt"), "012AB56789XYZ");
  PosixStat st;
  ASSERT_EQ(fs_->stat(P("r.txt").c_str(), st, false, nullptr), 0);
  EXPECT_EQ(st.st_size, 13);
}

TEST_F(GSClientFSTest, LargeDirectoriesListCompletely) {
  GSService::Get().server().Control("seed", {{"bucket", bucket_}, {"prefix", "many/f"}, {"count", 2500}});
  GSService::Get().server().Configure({{"page_size", 700}});
  DirListing listing;
  const int rc = fs_->readDir(P("many").c_str(), listing, false);
  GSService::Get().server().Configure({{"page_size", 1000}});
  ASSERT_EQ(rc, 0) << errno;
  EXPECT_EQ(listing.size(), 2500u);
}

TEST_F(GSClientFSTest, CreateNeverWipesAnObjectTheCacheDidNotKnow) {
  DirListing listing;
  ASSERT_EQ(fs_->readDir(P("").c_str(), listing, false), 0);  // cached: nothing
  Put("theirs.txt", "their data");
  // An exclusive create answered from that listing asks nothing at the open: its first
  // upload, made only where no object of the name exists, finds the object, keeps it and
  // reports the failure with the bytes kept.
  auto exclusive = fs_->open(P("theirs.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_NE(exclusive, nullptr) << errno;
  ASSERT_EQ(exclusive->write("excl", 4), 4);
  EXPECT_EQ(exclusive->close(), 0);  // the upload runs behind the close
  ASSERT_TRUE(WriteCache::Instance()->WaitForUploads(std::chrono::seconds(60)));
  EXPECT_EQ(Body("theirs.txt"), "their data");
  {
    PosixStat failed;
    errno = 0;
    EXPECT_EQ(fs_->stat(P("theirs.txt").c_str(), failed, false, nullptr), -1);
    EXPECT_EQ(errno, EIO) << "the failure is reported";
    EXPECT_TRUE(testing::RecoveryFileHolds("theirs.txt", "excl")) << "the refused bytes were lost";
  }
  // Known now: refused at the open.
  errno = 0;
  EXPECT_EQ(fs_->open(P("theirs.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644), nullptr);
  EXPECT_EQ(errno, EEXIST);
  // Without O_EXCL the open takes the object as it is.
  auto file = fs_->open(P("theirs.txt").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_NE(file, nullptr) << errno;
  char buffer[32] = {};
  EXPECT_EQ(file->read(buffer, sizeof buffer), 10);
  EXPECT_EQ(file->close(), 0);
  EXPECT_EQ(Body("theirs.txt"), "their data");

  // A new name is stored by its first upload, behind the close, only where the bucket holds
  // no object of it; an object stored by another client after the cache looked fails that
  // upload and keeps its bytes.
  GSService::Get().server().ClearLog();
  auto created = fs_->open(P("mine.txt").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_NE(created, nullptr) << errno;
  ASSERT_EQ(created->close(), 0);
  ASSERT_TRUE(WriteCache::Instance()->WaitForUploads(std::chrono::seconds(60)));
  const auto inserts = GSService::Get().server().Requests("POST", "/upload/");
  ASSERT_FALSE(inserts.empty());
  EXPECT_NE(inserts[0]["query"].get<std::string>().find("ifGenerationMatch=0"), std::string::npos);
  EXPECT_TRUE(Exists("mine.txt"));

  auto late = fs_->open(P("late.txt").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_NE(late, nullptr) << errno;
  Put("late.txt", "stored elsewhere after the open");
  ASSERT_EQ(late->write("mine", 4), 4);
  EXPECT_EQ(late->close(), 0);  // the upload runs behind the close
  ASSERT_TRUE(WriteCache::Instance()->WaitForUploads(std::chrono::seconds(60)));
  EXPECT_EQ(Body("late.txt"), "stored elsewhere after the open");
  PosixStat st;
  errno = 0;
  EXPECT_EQ(fs_->stat(P("late.txt").c_str(), st, false, nullptr), -1) << "the failure is reported";
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(testing::RecoveryFileHolds("late.txt", "mine")) << "the refused bytes were lost";
}

TEST_F(GSClientFSTest, AFailedUploadFailsTheFile) {
  struct Case {
    const char* name;
    size_t size;
    bool parallel;
    const char* query;  // which uploads are refused
  };
  const Case kCases[] = {{"single.bin", 1000, false, ""},
                         {"parts.bin", 3u << 20, false, ""},
                         {"composed.bin", 3u << 20, true, "000003"}};  // the third part object
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Put(c.name, "old");
    MakeFS(c.parallel);
    DirListing listing;
    ASSERT_EQ(fs_->readDir(P("").c_str(), listing, false), 0);
    // FAULT: the uploads to this bucket are refused (403).
    GSService::Get().server().Faults({{{"method", "POST"}, {"path", "/upload/storage/v1/b/" + bucket_ + "/o"},
                                       {"query", c.query}, {"status", 403}, {"count", 1000}}});
    errno = 0;
    // A close that waits (O_DSYNC), or for a multi-part file possibly a write before it,
    // reports the failure.
    const int rc = WriteFile(c.name, Pattern(c.size, 'z'), 300000, O_WRONLY | O_TRUNC | O_DSYNC);
    EXPECT_TRUE(rc == -1 || (rc == -3 && c.size > (1u << 20))) << rc;
    EXPECT_EQ(errno, EIO);
    GSService::Get().ClearFaults();
    EXPECT_EQ(Body(c.name), "old");
    for (const std::string& key : Keys()) EXPECT_EQ(key.find(kGSTemporaryUploadPrefix), std::string::npos) << key;
  }
}

TEST_F(GSClientFSTest, RenameFilesAndTrees) {
  Put("a.txt", "alpha");
  Put("t/", "");
  Put("t/one", "1");
  Put("t/sub/two", "22");
  ASSERT_EQ(fs_->rename(P("a.txt").c_str(), P("b.txt").c_str(), false), 0) << errno;
  EXPECT_FALSE(Exists("a.txt"));
  EXPECT_EQ(Body("b.txt"), "alpha");
  EXPECT_FALSE(fs_->isOfType(P("a.txt").c_str(), true));
  EXPECT_TRUE(fs_->isOfType(P("b.txt").c_str(), true));
  errno = 0;
  EXPECT_EQ(fs_->rename(P("b.txt").c_str(), P("t").c_str(), false), -1);
  EXPECT_EQ(errno, EISDIR);

  ASSERT_EQ(fs_->rename(P("t").c_str(), P("u").c_str(), false), 0) << errno;
  ASSERT_TRUE(fs_->DeleteQueue().Drain(std::chrono::seconds(30)));
  ASSERT_TRUE(fs_->WaitForMarkerTasks(std::chrono::seconds(30)));
  EXPECT_EQ(Body("u/one"), "1");
  EXPECT_EQ(Body("u/sub/two"), "22");
  EXPECT_TRUE(Keys("t/").empty()) << Keys("t/").size();
  DirListing u;
  ASSERT_EQ(fs_->readDir(P("u").c_str(), u, false), 0);
  EXPECT_EQ(Names(u), (std::set<std::string>{"one", "sub"}));
}

TEST_F(GSClientFSTest, MetadataUpdatesArePatchesOfTheKeys) {
  Put("m.txt", "m");
  auto client = Client();
  const CLOUDURI m = GSClientManager::Instance()->ParseUri("gs://" + bucket_ + "/m.txt");
  GSService::Get().server().ClearLog();
  ASSERT_EQ(GSClientOps::PatchMetadataKeys(client, m, {{"k1", "v1"}, {"gone", std::nullopt}}), 0);
  ASSERT_TRUE(GSClientOps::CloneMetadata("gs://" + bucket_ + "/m.txt", "gs://" + bucket_ + "/n.txt", 0) ==
              false);  // the destination does not exist: the update fails and says so
  Put("n.txt", "n");
  ASSERT_TRUE(GSClientOps::CloneMetadata("gs://" + bucket_ + "/m.txt", "gs://" + bucket_ + "/n.txt", 0));
  auto n = wire_->GetObjectMetadata({bucket_, "n.txt", {}});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.result.metadata, (std::map<std::string, std::string>{{"k1", "v1"}}));
  const auto log = GSService::Get().server().Log();
  int patches = 0;
  for (const auto& e : log) {
    EXPECT_NE(e["method"], "PUT") << e["path"];
    if (e["method"] == "PATCH") {
      ++patches;
      EXPECT_NE(e["query"].get<std::string>().find("ifMetagenerationMatch="), std::string::npos);
    }
  }
  EXPECT_EQ(patches, 2);
  errno = 0;
  EXPECT_FALSE(GSClientOps::CloneMetadata("gs://" + bucket_ + "/", "gs://" + bucket_ + "/n.txt", 0));
  EXPECT_EQ(errno, EINVAL);
  // The file system's copy of the metadata, by the names it serves.
  Put("o.txt", "o");
  ASSERT_TRUE(fs_->CloneObjectMetadata(P("m.txt").c_str(), P("o.txt").c_str())) << errno;
  auto o = wire_->GetObjectMetadata({bucket_, "o.txt", {}});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.result.metadata, (std::map<std::string, std::string>{{"k1", "v1"}}));
}

// The bucket POSIX switch of the volume ("user.qb.bucketPosix"): forced on, a bucket that
// keeps no attributes takes a mode change (on its live client and on a client made later);
// switched off, it refuses one.
TEST_F(GSClientFSTest, TheBucketPosixSwitchTurnsAttributesOnAndOff) {
  Put("f", "x");
  SetAttrRecord mode;
  mode.mode = 0600;
  errno = 0;
  EXPECT_FALSE(fs_->utimes(P("f").c_str(), mode));
  EXPECT_EQ(errno, ENOTSUP);
  ASSERT_TRUE(fs_->setXattr(P("f").c_str(), "user.qb.bucketPosix", "yes", 3, 0)) << errno;
  EXPECT_TRUE(fs_->utimes(P("f").c_str(), mode)) << errno;
  PosixStat st;
  ASSERT_EQ(fs_->stat(P("f").c_str(), st, false, nullptr), 0) << errno;
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  GSClientManager::Instance()->ForgetClient("gs://" + bucket_ + "/");
  mode.mode = 0640;
  EXPECT_TRUE(fs_->utimes(P("f").c_str(), mode)) << "a client made later is not forced" << errno;
  ASSERT_TRUE(fs_->setXattr(P("").c_str(), "user.qb.bucketPosix", "false", 6, 0)) << errno;
  errno = 0;
  EXPECT_FALSE(fs_->utimes(P("f").c_str(), mode));
  EXPECT_EQ(errno, ENOTSUP);
}

TEST_F(GSClientFSTest, OpeningARemovedFile) {
  Put("a.txt", "old a");
  Put("b.txt", "old b");
  ASSERT_TRUE(fs_->isOfType(P("a.txt").c_str(), true));
  ASSERT_EQ(fs_->rm(P("a.txt").c_str()), 0);
  ASSERT_EQ(fs_->rm(P("b.txt").c_str()), 0);
  errno = 0;
  EXPECT_EQ(fs_->open(P("a.txt").c_str(), O_RDWR, 0), nullptr);  // no O_CREAT: gone
  EXPECT_EQ(errno, ENOENT);
  // Created again before (or while) its deletion runs: the new, empty file wins.
  ASSERT_EQ(WriteFile("b.txt", "new b", 300000, O_WRONLY | O_CREAT), 0) << errno;
  ASSERT_TRUE(fs_->DeleteQueue().Drain(std::chrono::seconds(30)));
  EXPECT_FALSE(Exists("a.txt"));
  EXPECT_EQ(Body("b.txt"), "new b");
  EXPECT_EQ(ReadFile("b.txt"), "new b");
}

TEST_F(GSClientFSTest, ShutdownCarriesOutQueuedDeletes) {
  Put("gone.txt", "x");
  ASSERT_TRUE(fs_->isOfType(P("gone.txt").c_str(), true));
  ASSERT_EQ(fs_->rm(P("gone.txt").c_str()), 0) << errno;
  fs_->Shutdown(false);
  RegisterGSClientFactory();  // the manager was freed; the next one needs the factory again
  EXPECT_FALSE(Exists("gone.txt"));
  EXPECT_FALSE(fs_->isOfType(P("gone.txt").c_str(), true));
}

TEST_F(GSClientFSTest, ControlAttributesOnlyForTheMountingUser) {
  fs_->SetMountUid(1000);
  fs_->SetCallerUidSource([] { return int64_t{4242}; });
  uint64_t size = 0;
  errno = 0;
  EXPECT_FALSE(fs_->setXattr(P("").c_str(), "user.qb.TrackChanges", "1", 1, 0));
  EXPECT_EQ(errno, EPERM);
  errno = 0;
  EXPECT_FALSE(fs_->getXattr(P("").c_str(), "qb.dircacheReset", nullptr, size));
  EXPECT_EQ(errno, EPERM);
}

// A bucket answers statfs as on S3 and Azure: fixed figures and the bucket's name limit.
TEST_F(GSClientFSTest, StatfsAnswersTheFixedFigures) {
  StatfsRecord record;
  ASSERT_EQ(fs_->statfs(record, P("").c_str()), 0) << errno;
  EXPECT_GT(record.f_blocks, 0u);
  EXPECT_EQ(record.f_bavail, record.f_blocks);
  EXPECT_EQ(record.f_namelen, 1024u);
}

TEST_F(GSClientFSTest, ExtendedAttributes) {
  Put("abcd/wxyz", "1");
  uint64_t size = 0;
  ASSERT_TRUE(fs_->getXattr(P("abcd/wxyz").c_str(), "user.qb.pathconf_PC_PATH_MAX", nullptr, size));
  EXPECT_EQ(size, 4u);
  struct Case {
    uint64_t size;
    bool ok;
    uint64_t size_after;
  };
  // The key file leaves the element limit at 1024: used 5 + 4 + 1, room 1014, answer 1013.
  const Case kCases[] = {{1, false, 1}, {2, true, 2}, {3, true, 2}, {4, true, 4}, {6, true, 4}, {8, true, 8}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    uint64_t buffer[2] = {0, 0};
    uint64_t n = c.size;
    errno = 0;
    EXPECT_EQ(fs_->getXattr(P("abcd/wxyz").c_str(), "user.qb.pathconf_PC_PATH_MAX", buffer, n), c.ok);
    if (!c.ok) {
      EXPECT_EQ(errno, ERANGE);
      continue;
    }
    EXPECT_EQ(n, c.size_after);
    uint64_t value = 0;
    std::memcpy(&value, buffer, n);
    EXPECT_EQ(value, 1013u);
  }
  uint32_t found = 7;
  size = sizeof found;
  ASSERT_TRUE(fs_->getXattr(P("abcd").c_str(), "user.qb.zovuvBucket", &found, size));
  EXPECT_EQ(found, 1u);
  size = sizeof found;
  ASSERT_TRUE(fs_->getXattr("not-a-paired-bucket/x", "user.qb.zovuvBucket", &found, size));
  EXPECT_EQ(found, 0u);
  errno = 0;
  EXPECT_FALSE(fs_->getXattr("nobucketslash", "user.qb.zovuvBucket", &found, size));
  EXPECT_EQ(errno, EINVAL);

  struct SetCase {
    const char* path;
    const char* name;
    const char* value;
    int error;  // 0: accepted
  };
  // The cache reset answers under both names, as on S3 and Azure: "user.qb.dircacheReset" is
  // the one a caller on Linux can set. A pin needs a disk cache (none here); a word that names
  // no pin state is refused first.
  const SetCase kSets[] = {{"abcd/wxyz", "user.qb.isPinned", "pinned", ENOTSUP},
                           {"abcd/wxyz", "user.qb.isPinned", "s", EINVAL},
                           {"abcd/wxyz", "user.qb.dircacheReset", "s", 0},
                           {"", "user.anything", "s", EPERM},
                           {"abcd", "qb.dircacheReset", "s", 0}};
  for (const SetCase& c : kSets) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    errno = 0;
    EXPECT_EQ(fs_->setXattr(P(c.path).c_str(), c.name, c.value, std::strlen(c.value), 0),
              c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error);
    }
  }
  std::vector<std::string> names;
  EXPECT_TRUE(fs_->listXattr(P("abcd/wxyz").c_str(), names));
  EXPECT_TRUE(names.empty());
  errno = 0;
  EXPECT_FALSE(fs_->removeXattr(P("abcd/wxyz").c_str(), "system.posix_acl_access"));
  EXPECT_EQ(errno, ENOTSUP);  // POSIX is off on this bucket
}


// The caller's own attributes live in one metadata key of the object (a directory's marker),
// beside the object's other metadata, and a fresh instance reads them back.
TEST_F(GSClientFSTest, UserAttributesAreKeptWithTheObject) {
  Put("d/f", "f");
  const CLOUDURI f = GSClientManager::Instance()->ParseUri("gs://" + bucket_ + "/d/f");
  ASSERT_EQ(GSClientOps::PatchMetadataKeys(Client(), f, {{"other", "kept"}}), 0);
  auto get = [&](const std::string& rest, const char* name) {
    char buffer[64];
    uint64_t size = sizeof buffer;
    errno = 0;
    if (!fs_->getXattr(P(rest).c_str(), name, buffer, size)) return "errno " + std::to_string(errno);
    return std::string(buffer, size);
  };
  const std::string binary("\x00\xff\x10", 3);
  struct Step {
    const char* path;
    const char* name;
    std::string value;
    int flags;
    bool remove;
    int error;  // 0: accepted
  };
  const Step kSteps[] = {
      {"d/f", "user.color", "blue", 0, false, 0},
      {"d/f", "user.bin", binary, 0, false, 0},
      {"d/f", "user.color", "red", XATTR_CREATE, false, EEXIST},
      {"d/f", "user.color", "green", XATTR_REPLACE, false, 0},
      {"d/f", "user.absent", "x", XATTR_REPLACE, false, ENODATA},
      {"d/f", "user.absent", "", 0, true, ENODATA},
      {"d", "user.on-dir", "dir value", 0, false, 0},  // no marker yet: one is made
      {"", "user.on-bucket", "x", 0, false, EPERM},
      {"d/missing", "user.color", "x", 0, false, ENOENT},
  };
  for (const Step& c : kSteps) {
    SCOPED_TRACE(std::string(c.path) + " " + c.name);
    errno = 0;
    const bool ok = c.remove ? fs_->removeXattr(P(c.path).c_str(), c.name)
                             : fs_->setXattr(P(c.path).c_str(), c.name, c.value.data(),
                                             c.value.size(), c.flags);
    EXPECT_EQ(ok, c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error);
    }
  }
  EXPECT_EQ(ObjectMetadata("d/f").at("other"), "kept");
  EXPECT_TRUE(Exists("d/"));
  MakeFS();
  EXPECT_EQ(get("d/f", "user.color"), "green");
  EXPECT_EQ(get("d/f", "user.bin"), binary);
  EXPECT_EQ(get("d", "user.on-dir"), "dir value");
  EXPECT_EQ(get("d/f", "user.never"), "errno " + std::to_string(ENODATA));
  uint64_t size = 0;
  ASSERT_TRUE(fs_->getXattr(P("d/f").c_str(), "user.color", nullptr, size));  // the size probe
  EXPECT_EQ(size, 5u);
  char small[2];
  size = sizeof small;
  errno = 0;
  EXPECT_FALSE(fs_->getXattr(P("d/f").c_str(), "user.color", small, size));
  EXPECT_EQ(errno, ERANGE);
  std::vector<std::string> names;
  ASSERT_TRUE(fs_->listXattr(P("d/f").c_str(), names));
  EXPECT_EQ(names, (std::vector<std::string>{"user.bin", "user.color"}));

  // Removing the last attribute removes the key; the other metadata stays.
  ASSERT_TRUE(fs_->removeXattr(P("d/f").c_str(), "user.color"));
  ASSERT_TRUE(fs_->removeXattr(P("d/f").c_str(), "user.bin"));
  EXPECT_EQ(ObjectMetadata("d/f"), (std::map<std::string, std::string>{{"other", "kept"}}));

  // More than the bucket keeps for an object is refused and changes nothing.
  const std::string big(9000, 'b');
  errno = 0;
  EXPECT_FALSE(fs_->setXattr(P("d/f").c_str(), "user.big", big.data(), big.size(), 0));
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(ObjectMetadata("d/f"), (std::map<std::string, std::string>{{"other", "kept"}}));
}

// A value under the attributes' key that this code did not write is reported, never replaced.
TEST_F(GSClientFSTest, AForeignAttributeValueIsAnErrorAndStays) {
  Put("f", "f");
  const CLOUDURI f = GSClientManager::Instance()->ParseUri("gs://" + bucket_ + "/f");
  ASSERT_EQ(GSClientOps::PatchMetadataKeys(Client(), f, {{kUserXattrsKey, "not ours"}}), 0);
  char buffer[16];
  uint64_t size = sizeof buffer;
  errno = 0;
  EXPECT_FALSE(fs_->getXattr(P("f").c_str(), "user.x", buffer, size));
  EXPECT_EQ(errno, EIO);
  errno = 0;
  EXPECT_FALSE(fs_->setXattr(P("f").c_str(), "user.x", "v", 1, 0));
  EXPECT_EQ(errno, EIO);
  auto o = wire_->GetObjectMetadata({bucket_, "f", {}});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.result.metadata.at(kUserXattrsKey), "not ours");
}


// ---- links and POSIX attributes (buckets labelled for POSIX attributes) ----

class GSAttributesTest : public GSClientFSTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(GSService::Get().problem().empty()) << GSService::Get().problem();
    bucket_ = GSService::Get().NewBucket({{"toviposix", "true"}, {"toviposixmetadata", "true"}});
    wire_ = GSService::Get().Wire();
    MakeFS();
  }
  // A fresh file system over an empty record store: all it knows comes from the bucket.
  void Reopen() {
    EXPECT_TRUE(fs_->DeleteQueue().Drain(std::chrono::seconds(30)));
    MakeFS();  // the old one writes its pending attributes as it goes
  }
  std::string Readlink(const std::string& rest, bool* hard = nullptr) {
    bool h = false;
    std::string target = fs_->readlink(P(rest).c_str(), h);
    if (hard != nullptr) *hard = h;
    return target;
  }
  PosixStat Stat(const std::string& rest) {
    PosixStat st;
    EXPECT_EQ(fs_->stat(P(rest).c_str(), st, false, nullptr), 0) << rest << " " << errno;
    return st;
  }
  // This fixture as the shared cases of the file-system core drive it.
  testing::CloudCaseBackEnd Cases() {
    testing::CloudCaseBackEnd b;
    b.fs = [this]() -> CloudClientFS& { return *fs_; };
    b.path = [this](const std::string& rest) { return P(rest); };
    b.put = [this](const std::string& name, const std::string& body) { Put(name, body); };
    b.body = [this](const std::string& name) { return Body(name); };
    b.exists = [this](const std::string& name) { return Exists(name); };
    b.reopen = [this] { Reopen(); };
    b.uploads_done = [] {};
    b.flush_attributes = [this] { return fs_->FlushAttributes(); };
    b.expire = [this](const std::string& rest) {
      return fs_->Cache().MakeExpired(fs_->Cache().NewTransID(), "gs://" + P(rest), 3);
    };
    return b;
  }
};

TEST_F(GSAttributesTest, LinksSurviveAFreshInstance) {
  Put("d/orig", "payload");
  Put("d/file", "f");
  ASSERT_TRUE(fs_->symlink("../elsewhere/x", P("d/ln").c_str())) << errno;
  ASSERT_TRUE(fs_->link(P("d/orig").c_str(), P("e/second").c_str())) << errno;
  struct Case {
    std::string from, to;
    int error;
  };
  ASSERT_EQ(fs_->mkdir(P("dir").c_str(), 0755), 0) << errno;
  const std::string other = GSService::Get().NewBucket({{"toviposix", "true"}});
  const Case kCases[] = {{P("d/orig"), other + "/x", EXDEV},
                         {P("d/orig"), P("d/file"), EEXIST},
                         {P("dir"), P("dirlink"), EPERM}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.to);
    errno = 0;
    EXPECT_FALSE(fs_->link(c.from.c_str(), c.to.c_str()));
    EXPECT_EQ(errno, c.error);
  }
  errno = 0;
  EXPECT_FALSE(fs_->symlink("t", P("d/file").c_str()));
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  bool hard = true;
  EXPECT_EQ(Readlink("d/file", &hard), "");
  EXPECT_EQ(errno, EINVAL);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(Readlink("d/ln", &hard), "../elsewhere/x") << errno;
    EXPECT_FALSE(hard);
    EXPECT_EQ(Stat("d/ln").st_mode & S_IFMT, static_cast<uint32_t>(S_IFLNK));
    EXPECT_EQ(Readlink("e/second", &hard), "/d/orig") << errno;
    EXPECT_TRUE(hard);
    EXPECT_EQ(Stat("d/orig").st_nlink, 2u);
    const PosixStat second = Stat("e/second");
    EXPECT_EQ(second.st_nlink, 2u);
    EXPECT_EQ(second.st_size, 7);
    Reopen();
  }
  // No link wrote an object body: the bucket holds the original and hidden side objects only.
  EXPECT_FALSE(Exists("d/ln"));
  EXPECT_FALSE(Exists("e/second"));
}

// A write through either name of a hard-linked file changes the one object: both names show the
// new size and bytes and keep their link count, and removing one name keeps the file. An open
// of a further name whose first name is gone finds nothing and makes no object.
// A new file is stored by its first upload, after its close: a mode and time set while its
// create is pending (no object of the name exists yet) are kept in the records and that upload
// carries them in the object's metadata, so that a fresh file system reads them back.
TEST_F(GSAttributesTest, AttributesSetBeforeTheFirstUploadGoWithIt) {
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
  const std::map<std::string, std::string> carried = ObjectMetadata("n/new.txt");
  ASSERT_EQ(carried.count("tovi-permissions"), 1u) << "the first upload carried no attributes";
  ASSERT_TRUE(fs_->FlushAttributes());
  EXPECT_EQ(Body("n/new.txt"), "new bytes");
  Reopen();
  const PosixStat st = Stat("n/new.txt");
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
}

TEST_F(GSAttributesTest, WritesThroughEitherNameReachTheOtherName) {
  testing::WritesThroughEitherNameReachTheOtherName(Cases());
  if (HasFatalFailure()) return;
  // The first name's object went behind the file system's back: the further name's open
  // answers ENOENT, with or without O_CREAT, and writes nothing under its own name.
  Put("gone/orig", "x");
  ASSERT_TRUE(fs_->link(P("gone/orig").c_str(), P("gone/second").c_str())) << errno;
  ASSERT_TRUE(wire_->DeleteObject({bucket_, "gone/orig", {}}).ok());
  Reopen();
  for (int flags : {O_RDONLY, O_WRONLY | O_CREAT}) {
    SCOPED_TRACE(flags);
    errno = 0;
    EXPECT_EQ(fs_->open(P("gone/second").c_str(), flags, 0644), nullptr);
    EXPECT_EQ(errno, ENOENT);
  }
  EXPECT_FALSE(Exists("gone/second"));
}

// Hard-link records on the bucket whose original or referees name no key of this bucket (a
// text without the leading "/" would be joined onto the bucket's name: "2/x" reaching the
// bucket "<name>2") are ignored when read back.
TEST_F(GSAttributesTest, HardLinkRecordsNamingNoKeyOfTheBucketAreIgnored) {
  const std::string base = "gs://" + bucket_;
  Put("d/orig", "payload");
  const char* const kUnsafe[] = {"2/x", "/d/../../x", "/.."};
  int n = 0;
  for (const char* text : kUnsafe) {
    SCOPED_TRACE(text);
    const std::string evil = "d/evil" + std::to_string(n++);
    std::vector<std::string> names =
        BuildLinkRecordNames(base + "/" + evil, std::string(text), PosixAttributes{}, 250, 1024,
                             false, kLinkHardLinkHash, 42);
    auto orig = BuildLinkRecordNames(base + "/d/orig", std::string(), PosixAttributes{}, 250, 1024,
                                     false, kLinkHardLinkHash | kLinkOriginal, 42);
    auto side = BuildHardLinkSideFileNames(base + "/d/orig", text, false, 250, 1024);
    ASSERT_FALSE(names.empty());
    ASSERT_FALSE(orig.empty());
    ASSERT_FALSE(side.empty());
    names.insert(names.end(), orig.begin(), orig.end());
    names.insert(names.end(), side.begin(), side.end());
    for (const std::string& name : names) Put(name.substr(base.size() + 1), "");
    Reopen();
    bool hard = false;
    EXPECT_EQ(Readlink(evil, &hard), "");
    PosixStat st;
    EXPECT_NE(fs_->stat(P(evil).c_str(), st, false, nullptr), 0);
    EXPECT_EQ(Stat("d/orig").st_nlink, 1u);
  }
}

TEST_F(GSAttributesTest, ModesOwnersAndTimesAreStoredAndReadBack) {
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
  dir.mode = 0710;
  ASSERT_TRUE(fs_->utimes(P("d").c_str(), dir)) << errno;
  EXPECT_EQ(Stat("d").st_mode, static_cast<uint32_t>(S_IFDIR | 0710));
  PosixStat st = Stat("d/f");
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  // What cannot be stored is refused.
  SetAttrRecord nothing;
  errno = 0;
  EXPECT_FALSE(fs_->utimes(P("d/f").c_str(), nothing));
  EXPECT_EQ(errno, ENOTSUP);
  errno = 0;
  EXPECT_FALSE(fs_->utimes(P("").c_str(), file));
  EXPECT_EQ(errno, EPERM);
  ASSERT_TRUE(fs_->FlushAttributes());
  // The object's custom metadata carries the attributes (a PATCH kept its body).
  EXPECT_FALSE(ObjectMetadata("d/f").empty());
  EXPECT_EQ(Body("d/f"), "abc");
  Reopen();
  st = Stat("d/f");
  EXPECT_EQ(st.st_mode, static_cast<uint32_t>(S_IFREG | 0640));
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);

  // The attribute trace of a directory lists what was read back, with and without the
  // directory's "/".
  for (const char* dir : {"d", "d/"}) {
    SCOPED_TRACE(dir);
    ::testing::internal::CaptureStdout();
    const bool ok = fs_->setXattr(P(dir).c_str(), "user.qb.posixAttrTrace", "", 0, 0);
    const std::string trace = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << errno;
    EXPECT_NE(trace.find("posix_mappings:\n  directory: gs://" + P("d/") + "\n  records: "),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("objects:"), std::string::npos) << trace;
    EXPECT_NE(trace.find("- uri: \"d/f\""), std::string::npos) << trace;
    EXPECT_NE(trace.find("st_mode: 0640"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("ERRORS"), std::string::npos) << trace;
  }
}

// Times and modes set on a file before it is renamed (rsync's temporary file) follow it to its
// new name, whether their attributes were written to the object before the rename or not.
TEST_F(GSAttributesTest, TimesAndModesSetBeforeARenameFollowTheObject) {
  testing::TimesAndModesSetBeforeARenameFollowTheObject(Cases());
}

TEST_F(GSAttributesTest, HardLinkedNamesMoveThroughRename) {
  testing::HardLinkedNamesMoveThroughRename(Cases());
}

TEST_F(GSAttributesTest, TruncateByPathStoresTheNewLength) {
  testing::TruncateByPathStoresTheNewLength(Cases());
}

// A directory listed again with nothing committed to the record store since takes its plain
// files' attributes from the answers its first listing built, until a change.
TEST_F(GSAttributesTest, AListingAskedAgainReusesItsAnswersUntilTheStoreChanges) {
  testing::ListingAskedAgainReusesItsAnswersUntilTheStoreChanges(Cases());
}

// The first name of a hard-linked file moves, and its old object's delete is queued. A look
// that was sent before that delete ended still finds the old object (the bucket answered it
// first) but reaches the record store after the end: the old name stays gone, whichever way
// the name's record was made.
TEST_F(GSAttributesTest, ALookSentBeforeAMovedFirstNamesDeleteEndedDoesNotBringItBack) {
  struct Case {
    const char* name;
    const char* dir;
    // Makes the first name of a file with the bytes "linked\n" and a further name; returns
    // the first name's rest below the bucket.
    std::function<std::string(const std::string& dir)> make;
  };
  const auto linked = [this](const std::string& dir) {
    Put(dir + "a", "linked\n");
    EXPECT_TRUE(fs_->link(P(dir + "a").c_str(), P(dir + "b").c_str())) << errno;
  };
  const Case kCases[] = {
      {"looked up by a fresh file system", "fresh/",
       [&](const std::string& dir) {
         linked(dir);
         Reopen();
         EXPECT_EQ(Stat(dir + "a").st_nlink, 2u);
         return dir + "a";
       }},
      {"taken by an earlier move of the first name", "moved/",
       [&](const std::string& dir) {
         linked(dir);
         EXPECT_EQ(fs_->rename(P(dir + "a").c_str(), P(dir + "x").c_str(), false), 0) << errno;
         EXPECT_TRUE(fs_->DeleteQueue().Drain(std::chrono::seconds(30)));
         return dir + "x";
       }},
      {"taken by the removal of the first name", "removed/",
       [&](const std::string& dir) {
         linked(dir);
         EXPECT_TRUE(fs_->link(P(dir + "a").c_str(), P(dir + "c").c_str())) << errno;
         EXPECT_EQ(fs_->rm(P(dir + "a").c_str()), 0) << errno;
         EXPECT_TRUE(fs_->DeleteQueue().Drain(std::chrono::seconds(30)));
         return dir + "c";
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string first = c.make(c.dir);
    auto old_object = wire_->GetObjectMetadata({bucket_, first, {}});
    ASSERT_TRUE(old_object.ok()) << first;
    GSCachedMetadata& cache = fs_->Cache();
    const HideEnum::LxTransID sent = cache.NewTransID();  // the look goes out
    const std::string moved = std::string(c.dir) + "d";
    ASSERT_EQ(fs_->rename(P(first).c_str(), P(moved).c_str(), false), 0) << errno;
    ASSERT_TRUE(fs_->DeleteQueue().Drain(std::chrono::seconds(30)));
    ASSERT_FALSE(Exists(first));
    // Its answer, naming the old object as it was, arrives now.
    const std::string cloud = "gs://" + P(first);
    cache.AddFileEntry(
        sent,
        std::make_shared<CloudList::TransportRecord>('F', cloud, first.substr(first.rfind('/') + 1),
                                                     old_object.result.etag, 7, 0),
        nullptr, AddOption::kLearned);
    PosixStat st;
    errno = 0;
    EXPECT_NE(fs_->stat(P(first).c_str(), st, false, nullptr), 0) << "the old name is back";
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(Stat(moved).st_nlink, 2u);
    EXPECT_EQ(ReadFile(moved), "linked\n");
  }
}

TEST_F(GSAttributesTest, OffBucketsStoreNothing) {
  const std::string plain = GSService::Get().NewBucket();
  Put("x", "x");
  wire_->InsertObject([&] {
    gcs::InsertObjectRequest r;
    r.bucket = plain;
    r.name = "f";
    r.contents = "f";
    return r;
  }());
  SetAttrRecord mode;
  mode.mode = 0600;
  const std::string f = plain + "/f";
  errno = 0;
  EXPECT_FALSE(fs_->utimes(f.c_str(), mode));
  EXPECT_EQ(errno, ENOTSUP);
  errno = 0;
  EXPECT_FALSE(fs_->symlink("t", (plain + "/ln").c_str()));
  EXPECT_EQ(errno, ENOTSUP);
  errno = 0;
  EXPECT_FALSE(fs_->link(f.c_str(), (plain + "/g").c_str()));
  EXPECT_EQ(errno, EPERM);  // not ENOTSUP: the core would make a copy in its place
}

// The server's fault injection fails the metadata PATCHes: the change stays pending and a later
// pass writes it.
TEST_F(GSAttributesTest, AFailedMetadataWriteIsRetried) {
  Put("m", "m");
  SetAttrRecord mode;
  mode.mode = 0604;
  ASSERT_TRUE(fs_->utimes(P("m").c_str(), mode)) << errno;
  GSService::Get().server().Faults(
      {{{"method", "PATCH"}, {"path", "/b/" + bucket_ + "/o/m"}, {"status", 503}, {"count", 1000}}});
  ASSERT_TRUE(fs_->FlushAttributes());
  EXPECT_TRUE(ObjectMetadata("m").empty());
  GSService::Get().ClearFaults();
  ASSERT_TRUE(fs_->FlushAttributes());
  EXPECT_FALSE(ObjectMetadata("m").empty());
}

// Removing a link name takes the link's records with it: a symbolic link stays gone for a
// fresh instance, the original of a removed second name counts one link again, and removing the
// first name of a hard-linked file leaves the object under its other name.
TEST_F(GSAttributesTest, RemovingLinkNames) {
  Put("d/orig", "payload");
  ASSERT_TRUE(fs_->symlink("target", P("d/ln").c_str())) << errno;
  ASSERT_TRUE(fs_->link(P("d/orig").c_str(), P("e/second").c_str())) << errno;
  ASSERT_EQ(fs_->remoteRm(P("d/ln").c_str()), 0) << errno;
  ASSERT_EQ(fs_->remoteRm(P("e/second").c_str()), 0) << errno;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (const char* gone : {"d/ln", "e/second"}) {
      SCOPED_TRACE(gone);
      PosixStat st;
      errno = 0;
      EXPECT_NE(fs_->stat(P(gone).c_str(), st, false, nullptr), 0);
      EXPECT_EQ(errno, ENOENT);
    }
    EXPECT_EQ(Stat("d/orig").st_nlink, 1u);
    EXPECT_EQ(ReadFile("d/orig"), "payload");
    Reopen();
  }

  ASSERT_TRUE(fs_->link(P("d/orig").c_str(), P("e/third").c_str())) << errno;
  ASSERT_EQ(fs_->remoteRm(P("d/orig").c_str()), 0) << errno;
  ASSERT_TRUE(fs_->DeleteQueue().Drain(std::chrono::seconds(30)));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    PosixStat st;
    EXPECT_NE(fs_->stat(P("d/orig").c_str(), st, false, nullptr), 0);
    const PosixStat third = Stat("e/third");
    EXPECT_EQ(third.st_nlink, 1u);
    EXPECT_EQ(third.st_size, 7);
    EXPECT_EQ(ReadFile("e/third"), "payload");
    Reopen();
  }
  EXPECT_FALSE(Exists("d/orig"));
}

// The server's fault injection refuses every object write: the removal record of a symbolic
// link cannot be stored, so the removal fails and the link stays.
TEST_F(GSAttributesTest, AFailedLinkRemovalIsReported) {
  ASSERT_TRUE(fs_->symlink("target", P("d/ln").c_str())) << errno;
  GSService::Get().server().Faults({{{"method", "POST"},
                                     {"path", "/upload/storage/v1/b/" + bucket_ + "/o"},
                                     {"status", 403},
                                     {"count", 1000}}});
  errno = 0;
  EXPECT_EQ(fs_->remoteRm(P("d/ln").c_str()), -1);
  EXPECT_NE(errno, 0);
  GSService::Get().ClearFaults();
  Reopen();
  EXPECT_EQ(Readlink("d/ln"), "target");
}

// A directory that only exists through the objects below it (no marker object) keeps its mode
// in its attribute objects; a fresh instance reads it back.
TEST_F(GSAttributesTest, AMarkerlessDirectoryKeepsItsModeForAFreshInstance) {
  Put("implicit/f", "x");
  SetAttrRecord mode;
  mode.mode = 0710;
  ASSERT_TRUE(fs_->utimes(P("implicit").c_str(), mode)) << errno;
  ASSERT_TRUE(fs_->FlushAttributes());
  EXPECT_FALSE(Exists("implicit/"));
  Reopen();
  EXPECT_EQ(Stat("implicit").st_mode, static_cast<uint32_t>(S_IFDIR | 0710));
  EXPECT_EQ(Stat("implicit/f").st_mode & S_IFMT, static_cast<uint32_t>(S_IFREG));
}

// Attribute objects pile up one per change; a consolidation run folds those old enough into
// fewer objects, and a fresh instance still reads every attribute from them.
TEST_F(GSAttributesTest, ConsolidationKeepsTheAttributesItFolds) {
  testing::ConsolidationKeepsTheAttributesItFolds(
      Cases(), [this] { return Keys(std::string("d/") + kHiddenMarkerText).size(); },
      [this](const std::string& root) { return fs_->RunConsolidation(root, 300, 0, nullptr); },
      "");
}

}  // namespace
}  // namespace tovi

namespace tovi {
namespace {

// One objects.list page of the hostile front: objects `names`, and `token` as the next page's.
std::string HostileObjectsPage(const std::string& bucket, const std::vector<std::string>& names,
                               const std::string& token) {
  nlohmann::json items = nlohmann::json::array();
  for (const std::string& name : names) {
    items.push_back({{"kind", "storage#object"},
                     {"bucket", bucket},
                     {"name", name},
                     {"size", "1"},
                     {"generation", "1"},
                     {"metageneration", "1"},
                     {"updated", "2026-01-02T03:04:05.678Z"}});
  }
  nlohmann::json page{{"kind", "storage#objects"}, {"items", items}};
  if (!token.empty()) page["nextPageToken"] = token;
  return page.dump();
}

// Listings of a hostile or slow service, read through the cache as a program's `ls` reads them.
// The FAULT PROXY (a forwarding fake in front of the project's GCS test server) answers the
// listings below three directories itself: "endless/" with a fresh page token on every page,
// "slow/" with five pages each slower than the listing's wait, "stalled/" with no page within
// it; the rest reaches the test server. A listing refused for its content (past its page
// bound, or without a page for its wait) is refused again at once with the same error, and the
// service is not asked again; a listing whose pages keep arriving goes on however long it takes.
// Before, an endless listing had no bound at all on Google, and was taken again at every ask.
TEST_F(GSClientFSTest, HostileListingsAreRefusedAgainAtOnceAndSlowOnesGoOn) {
  ScopedListingBounds bounds(40, 100000);
  const std::string service = GSService::Get().server().Endpoint();
  testing::FaultProxy proxy(std::stoi(service.substr(service.rfind(':') + 1)));
  const std::string proxy_url = proxy.Url();
  ScopedEnv through_proxy(gcs::kEmulatorEndpointVariable, proxy_url.c_str());
  bucket_ = GSService::Get().NewBucket();  // its client is made with the proxy's endpoint
  MakeFS();
  Put("fine/a", "x");

  std::atomic<int> fresh{0};
  testing::FaultProxy::Fault front = testing::HostileListingFront(
      {"/o?", "pageToken",
       [this](const std::vector<std::string>& names, const std::string& next) {
         return HostileObjectsPage(bucket_, names, next);
       },
       "application/json"},
      fresh);
  proxy.Arm(front);
  fs_->Cache().SetListerWaitBound(std::chrono::milliseconds(600));

  testing::ExpectHostileListingsRefusedAgainAtOnceAndSlowOnesGoOn(
      *fs_, proxy, [&](const char* name) { return P(name); });
  EXPECT_TRUE(fs_->DeleteQueue().Drain(std::chrono::seconds(30)));
  fs_.reset();  // before the proxy goes
}

}  // namespace
}  // namespace tovi

namespace tovi {
namespace {

// The unmount does not wait for the read-ahead: a directory read of the bucket root lists its
// subdirectory "endless/" ahead in the background, whose every page the FAULT PROXY (a
// forwarding fake in front of the GCS test server) answers slowly with a fresh page token. The
// file system's stop cancels that listing: it takes at most a page or two more per lister,
// where it used to run on until its wait ran out, and was then tried again.
TEST_F(GSClientFSTest, TheStopCancelsAReadAheadListing) {
  ScopedListingBounds bounds(1000000, 10000000);
  const std::string service = GSService::Get().server().Endpoint();
  testing::FaultProxy proxy(std::stoi(service.substr(service.rfind(':') + 1)));
  const std::string proxy_url = proxy.Url();
  ScopedEnv through_proxy(gcs::kEmulatorEndpointVariable, proxy_url.c_str());
  bucket_ = GSService::Get().NewBucket();
  Put("endless/real", "x");
  std::atomic<int> fresh{0};
  testing::FaultProxy::Fault front = testing::EndlessListingFront(
      {"/o?", "pageToken",
       [this](const std::vector<std::string>& names, const std::string& next) {
         return HostileObjectsPage(bucket_, names, next);
       },
       "application/json"},
      fresh);
  proxy.Arm(front);
  MakeFS();
  DirListing root;
  ASSERT_EQ(fs_->readDir(P("").c_str(), root, false), 0) << strerror(errno);
  ASSERT_EQ(Names(root), (std::set<std::string>{"endless"}));
  testing::ExpectTheStopCancelsTheReadAhead(fresh, [&] { fs_.reset(); });
}

}  // namespace
}  // namespace tovi
