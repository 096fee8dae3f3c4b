// S3ClientFS through the ClientFS interface: against moto_server (one per binary, see
// S3TestSupport.h) with a fresh bucket and a fresh record store per test; and against the
// FAULT INJECTOR (a scripted fake HTTP server, not S3) for a listing that fails.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "cloudapi/http/tests/FaultInjectingServer.h"
#include "cloudapi/http/tests/FaultProxy.h"
#include "cloudapi/http/tests/RecordingRetryClock.h"
#include "common/SharePersist/SharePersist.h"
#include "common/SharePersist/tests/SpTestSupport.h"
#include "platform/win32/PosixShims.h"
#include "tovifs/attributes/DirectoryMarkers.h"
#include "tovifs/attributes/HiddenObjects.h"
#include "tovifs/clientfs/SelectClientFSImpl.h"
#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/s3/S3ClientFS.h"
#include "tovifs/cloud/s3/tests/S3FSTestSupport.h"
#include "tovifs/cloud/s3/tests/S3TestSupport.h"
#include "tovifs/cloud/tests/CloudClientFSCases.h"
#include "tovifs/files/WriteCache.h"
#include "tovifs/foundation/CloudOptions.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/metadata/ListingRefusals.h"

namespace tovi {
namespace {

using testing::S3BucketTest;
using testing::S3Service;
using testing::TestClientFactory;
using test::ScopedEnv;
using test::TempDir;
using test::kSmallGeometry;

std::set<std::string> Names(const DirListing& listing) {
  std::set<std::string> names;
  for (const auto& e : listing) names.insert(e->name);
  return names;
}

class S3ClientFSTest : public S3BucketTest {
 protected:
  void SetUp() override {
    S3BucketTest::SetUp();
    if (HasFatalFailure()) return;
    TestClientFactory::Get().Set(bucket_, Credentials(S3Service::Get().MakeCredentials()));
    MakeFS();
  }
  void MakeFS() {
    store_ = std::make_unique<SharePersist>(dir_.path(), nullptr);
    ASSERT_TRUE(store_->Good());
    S3ClientFS::Options o;
    o.store = store_.get();
    fs_ = std::make_unique<S3ClientFS>(o);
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
  std::string P(const std::string& rest) const { return bucket_ + (rest.empty() ? "" : "/" + rest); }
  // Waits until the directory's marker is on the bucket.
  void Settle(const std::string& rest) {
    ASSERT_EQ(fs_->WaitForCreate("s3://" + P(rest) + "/"), 0);
  }
  bool Exists(const std::string& key) { return Head(key).IsSuccess(); }

  TempDir dir_;
  ScopedEnv geometry_{"TOVI_DB_GEOMETRY", kSmallGeometry};
  std::unique_ptr<SharePersist> store_;
  std::unique_ptr<S3ClientFS> fs_;
};

TEST_F(S3ClientFSTest, ObjectsPutByAnotherClientAppearWithDefaults) {
  Put("top.txt", "hello");
  Put("a/b.txt", "12345678");
  Put("a/c/d.txt", "x");

  PosixStat st;
  ASSERT_EQ(fs_->stat(P("a/b.txt").c_str(), st, false, nullptr), 0) << errno;
  EXPECT_EQ(st.st_mode & S_IFMT, static_cast<uint32_t>(S_IFREG));
  EXPECT_EQ(st.st_size, 8);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_GT(st.st_mtim.tv_sec, 1700000000);  // the object's time, not zero
  EXPECT_NE(st.st_ino, 0u);

  struct Case {
    const char* path;
    bool directory;
  };
  const Case kCases[] = {{"a", true}, {"a/c", true}, {"top.txt", false}, {"a/c/d.txt", false}};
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
  EXPECT_EQ(Names(a), (std::set<std::string>{"b.txt", "c"}));

  ASSERT_EQ(fs_->stat("", st, false, nullptr), 0);
  EXPECT_EQ(st.st_mode, static_cast<uint32_t>(S_IFDIR | 0555));
  ASSERT_EQ(fs_->stat(P("").c_str(), st, false, nullptr), 0) << errno;  // the bucket
  EXPECT_EQ(st.st_mode & S_IFMT, static_cast<uint32_t>(S_IFDIR));

  errno = 0;
  EXPECT_EQ(fs_->stat(P("a/missing").c_str(), st, false, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(fs_->isOfType(P("a/missing").c_str(), true));
}

// Callers that hold only the base interface get the metadata cache's own POSIX settings, and
// a bucket whose credentials leave the POSIX mode unset decides by them.
TEST_F(S3ClientFSTest, UnsetPosixModeFollowsTheSettingsHandedOut) {
  RemoteClientFS& base = *fs_;
  const PosixSettings* settings = base.CachePosixSettings();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings, &fs_->Cache().GetPosixSettings());
  Put("x", "1");
  EXPECT_EQ(fs_->IsPosixEnabledForEntry(P("x").c_str()), settings->posix);
}

TEST_F(S3ClientFSTest, MkdirWritesTheMarkerAndRmdirRemovesIt) {
  ASSERT_EQ(fs_->mkdir(P("d").c_str(), 0755), 0) << errno;
  EXPECT_TRUE(fs_->isOfType(P("d").c_str(), false));  // at once, before the marker
  Settle("d");
  EXPECT_TRUE(Exists("d/"));
  // A child waits for its parent's marker and gets its own.
  ASSERT_EQ(fs_->mkdir(P("d/e").c_str(), 0755), 0) << errno;
  Settle("d/e");
  EXPECT_TRUE(Exists("d/e/"));

  errno = 0;
  EXPECT_EQ(fs_->mkdir(P("d").c_str(), 0755), -1);
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  EXPECT_EQ(fs_->rmdir(P("d").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_TRUE(fs_->isOfType(P("d").c_str(), false));

  ASSERT_EQ(fs_->rmdir(P("d/e").c_str()), 0) << errno;
  EXPECT_FALSE(fs_->isOfType(P("d/e").c_str(), false));  // gone at once
  ASSERT_EQ(fs_->rmdir(P("d").c_str()), 0) << errno;
  ASSERT_TRUE(fs_->DeleteQueue().Drain(std::chrono::seconds(30)));
  EXPECT_FALSE(Exists("d/e/"));
  EXPECT_FALSE(Exists("d/"));

  // A fresh file system over an empty record store sees what the bucket holds.
  fs_.reset();
  MakeFS();
  DirListing root;
  ASSERT_EQ(fs_->readDir(P("").c_str(), root, false), 0) << errno;
  EXPECT_TRUE(root.empty());
}

TEST_F(S3ClientFSTest, HiddenDirectoryMarkersWhenTheBucketAsksForThem) {
  Credentials c = S3Service::Get().MakeCredentials();
  c.directory_markers = true;
  TestClientFactory::Get().Set(bucket_, c);
  ASSERT_EQ(fs_->mkdir(P("a").c_str(), 0755), 0) << errno;
  ASSERT_EQ(fs_->mkdir(P("a/b").c_str(), 0755), 0) << errno;
  Settle("a/b");
  EXPECT_TRUE(Exists(std::string("a/b/") + kHiddenMarkerText + "/D/d"));
  EXPECT_FALSE(Exists("a/b/"));
  ASSERT_EQ(fs_->rmdir(P("a/b").c_str()), 0) << errno;
  ASSERT_TRUE(fs_->DeleteQueue().Drain(std::chrono::seconds(30)));
  EXPECT_FALSE(Exists(std::string("a/b/") + kHiddenMarkerText + "/D/d"));
}

// On a bucket with "ignore-empty-prefixes" the S3 client tells dead prefixes (no object of the
// directory's name, nothing below it) from live ones, and a listing keeps its judgement of each
// sub-directory as a marker in the hidden attribute directory. (The client answered every
// directory as live and wrote no marker.)
TEST_F(S3ClientFSTest, EmptyPrefixesAreJudgedAndTheListingKeepsItsMarkers) {
  Credentials c = S3Service::Get().MakeCredentials();
  c.ignore_empty_prefixes = true;
  TestClientFactory::Get().Set(bucket_, c);
  Put("d/live/f", "x");
  Put("d/marked/", "");  // a directory marker with nothing below it
  auto client = S3ClientManager::Instance()->GetClientAs<S3Client>("s3://" + P("d/"), true);
  ASSERT_NE(client, nullptr);
  const S3MetadataClient slot(client);
  struct Case {
    const char* directory;
    bool dead;
  };
  const Case kCases[] = {{"d/live/", false}, {"d/marked/", false}, {"d/gone/", true}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.directory);
    EXPECT_EQ(slot.IsDeadDir(S3ClientManager::Instance()->ParseUri("s3://" + P(k.directory))),
              k.dead);
  }
  DirListing listing;
  ASSERT_EQ(fs_->readDir(P("d").c_str(), listing, false), 0) << errno;
  EXPECT_EQ(Names(listing), (std::set<std::string>{"live", "marked"}));
  s3api::ListObjectsV2Request l;
  l.bucket = bucket_;
  l.prefix = std::string("d/") + kHiddenMarkerText + "/d/";
  auto markers = client_->GetS3Client()->ListObjectsV2(l);
  ASSERT_TRUE(markers.IsSuccess());
  ASSERT_EQ(markers.result.objects.size(), 2u);
  for (const auto& marker : markers.result.objects) {
    EXPECT_EQ(marker.key.substr(l.prefix.size(), 1), "+") << marker.key;
  }

  // Without the setting nothing is judged dead and no request is made for it.
  TestClientFactory::Get().Set(bucket_, S3Service::Get().MakeCredentials());
  S3ClientManager::Instance()->ForgetClient("s3://" + P(""));
  auto plain = S3ClientManager::Instance()->GetClientAs<S3Client>("s3://" + P("d/"), true);
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(S3MetadataClient(plain).IsDeadDir(
      S3ClientManager::Instance()->ParseUri("s3://" + P("d/gone/"))));
}

// The marker locations of mkdir and rmdir on "ignore-empty-prefixes" buckets: in the parent's
// hidden attribute directory under "d/", "+" or "-" and the marker text of the directory's
// leaf ('1' and 22 base-91 characters, split every split_at characters), the text the
// listing looks for; none for the bucket itself.
TEST(DirectoryMarkerTextTest, MarkersSitInTheParentsHiddenDirectoryUnderTheLeafsText) {
  const std::string area = std::string(kHiddenMarkerText) + "/d/";
  struct Case {
    const char* uri;
    int64_t split_at;
    int rc;
    const char* parent;  // the marker's prefix before the hidden directory
    const char* leaf;
  };
  const Case kCases[] = {
      {"s3://b/a/", 250, 0, "", "a"},
      {"s3://b/x/y/dir/", 250, 0, "x/y/", "dir"},
      {"s3://b/x/y/dir", 250, 0, "x/y/", "dir"},  // the name form of the same directory
      {"s3://b/other/dir/", 250, 0, "other/", "dir"},
      {"s3://b/x/\xC3\xA9t\xC3\xA9 2/", 250, 0, "x/", "\xC3\xA9t\xC3\xA9 2"},
      {"s3://b/x/split/", 5, 0, "x/", "split"},
      {"s3://b/x/unsplit/", 0, 0, "x/", "unsplit"},
      {"s3://b/", 250, -1, "", ""},
      {"s3://b", 250, -1, "", ""},
  };
  std::map<std::string, std::string> texts;  // leaf -> unsplit marker text
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.uri);
    const CLOUDURI location = S3ClientManager::Instance()->ParseUri(c.uri);
    CLOUDURI positive;
    CLOUDURI negative;
    ASSERT_EQ(IsValidDirectoryMarker(location, c.split_at, positive, negative), c.rc);
    if (c.rc != 0) continue;
    EXPECT_EQ(positive.bucket, "b");
    EXPECT_EQ(positive.prefix, c.parent + area);
    EXPECT_EQ(negative.prefix, positive.prefix);
    ASSERT_FALSE(positive.name.empty());
    EXPECT_EQ(positive.name[0], '+');
    EXPECT_EQ(negative.name, "-" + positive.name.substr(1));
    // The pad digit, then the base-91 text cut as the codec cuts it: a separator where the text
    // with its separators reaches a multiple of split_at characters.
    const std::string text = positive.name.substr(1);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text[0], '1');  // the pad digit of 17 bytes
    std::string joined = text.substr(0, 1);
    size_t from = 1;
    while (from <= text.size()) {
      const size_t slash = text.find('/', from);
      const std::string piece = text.substr(from, slash == std::string::npos ? std::string::npos
                                                                             : slash - from);
      if (c.split_at > 0 && slash != std::string::npos) {
        EXPECT_EQ(piece.size(), static_cast<size_t>(from == 1 ? c.split_at : c.split_at - 1))
            << text;
      }
      EXPECT_FALSE(piece.empty()) << text;
      joined += piece;
      if (slash == std::string::npos) break;
      from = slash + 1;
    }
    if (c.split_at <= 0 || c.split_at >= 22) {
      EXPECT_EQ(text.find('/'), std::string::npos) << text;
    }
    EXPECT_EQ(joined.size(), 23u) << text;
    EXPECT_EQ(joined, DirectoryMarkerName(c.leaf, 0));  // what the listing reads
    auto [at, fresh] = texts.emplace(c.leaf, joined);
    EXPECT_EQ(at->second, joined) << "one leaf, one text, whatever its parent";
  }
  std::set<std::string> distinct;
  for (const auto& [leaf, text] : texts) distinct.insert(text);
  EXPECT_EQ(distinct.size(), texts.size()) << "two leaves share a marker text";
}

// mkdir on a bucket with "ignore-empty-prefixes" writes the plain marker and the positive one
// and removes a negative one; rmdir replaces the positive marker by a negative one before it
// returns, and the listing shows the directory exactly while it exists. (No marker was written
// or removed.)
TEST_F(S3ClientFSTest, DirectoriesOfIgnoreEmptyPrefixesBucketsKeepSignedMarkers) {
  Credentials c = S3Service::Get().MakeCredentials();
  c.ignore_empty_prefixes = true;
  TestClientFactory::Get().Set(bucket_, c);
  Put("d/keep", "x");
  CLOUDURI positive;
  CLOUDURI negative;
  ASSERT_EQ(IsValidDirectoryMarker(S3ClientManager::Instance()->ParseUri("s3://" + P("d/sub/")),
                                   c.split_at, positive, negative),
            0);
  const std::string plus = positive.prefix + positive.name;
  const std::string minus = negative.prefix + negative.name;
  Put(minus, "");  // an earlier removal of the name
  auto listed = [&] {
    DirListing listing;
    EXPECT_EQ(fs_->readDir(P("d").c_str(), listing, false), 0) << errno;
    return Names(listing);
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(fs_->mkdir(P("d/sub").c_str(), 0755), 0) << errno;
    EXPECT_FALSE(Exists(minus)) << "the negative marker is removed before mkdir returns";
    Settle("d/sub");
    EXPECT_TRUE(Exists("d/sub/"));
    EXPECT_TRUE(Exists(plus));
    EXPECT_EQ(listed(), (std::set<std::string>{"keep", "sub"}));

    ASSERT_EQ(fs_->rmdir(P("d/sub").c_str()), 0) << errno;
    EXPECT_FALSE(Exists(plus));
    EXPECT_TRUE(Exists(minus)) << "the negative marker is written before rmdir returns";
    ASSERT_TRUE(fs_->DeleteQueue().Drain(std::chrono::seconds(30)));
    EXPECT_FALSE(Exists("d/sub/"));
    EXPECT_EQ(listed(), (std::set<std::string>{"keep"}));
  }

  // Without the setting mkdir and rmdir write no signed marker.
  TestClientFactory::Get().Set(bucket_, S3Service::Get().MakeCredentials());
  S3ClientManager::Instance()->ForgetClient("s3://" + P(""));
  ASSERT_EQ(fs_->mkdir(P("d/plain").c_str(), 0755), 0) << errno;
  Settle("d/plain");
  ASSERT_EQ(fs_->rmdir(P("d/plain").c_str()), 0) << errno;
  ASSERT_EQ(IsValidDirectoryMarker(S3ClientManager::Instance()->ParseUri("s3://" + P("d/plain/")),
                                   c.split_at, positive, negative),
            0);
  EXPECT_FALSE(Exists(positive.prefix + positive.name));
  EXPECT_FALSE(Exists(negative.prefix + negative.name));
}

TEST_F(S3ClientFSTest, RmQueuesTheDeleteAndHidesTheObjectAtOnce) {
  Put("f/", "");  // the directory's own marker: it stays when its files go
  for (int i = 0; i < 5; ++i) Put("f/" + std::to_string(i), "x");
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(fs_->rm(P("f/" + std::to_string(i)).c_str()), 0) << errno;
  }
  PosixStat st;
  errno = 0;
  EXPECT_EQ(fs_->stat(P("f/0").c_str(), st, false, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
  DirListing f;
  EXPECT_EQ(fs_->readDir(P("f").c_str(), f, false), 0) << errno;
  EXPECT_TRUE(f.empty());
  ASSERT_TRUE(fs_->DeleteQueue().Drain(std::chrono::seconds(30)));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(Exists("f/" + std::to_string(i))) << i;
  EXPECT_EQ(fs_->DeleteQueue().FailuresTotal(), 0u);
}

// A delete still queued when the file system shuts down is carried out, not dropped.
TEST_F(S3ClientFSTest, ShutdownCarriesOutQueuedDeletes) {
  Put("gone.txt", "x");
  ASSERT_TRUE(fs_->isOfType(P("gone.txt").c_str(), true));
  ASSERT_EQ(fs_->rm(P("gone.txt").c_str()), 0) << errno;
  fs_->Shutdown(false);
  TestClientFactory::Get().Install();  // in case the manager was made anew
  EXPECT_FALSE(Exists("gone.txt"));
  EXPECT_FALSE(fs_->isOfType(P("gone.txt").c_str(), true));
}

// The final shutdown ends the refreshes of directories that run in the background: the
// process's exit handlers run after it and free what a request needs (OpenSSL's cleanup among
// them), so a refresh still listing then crashed the exit (SIGSEGV at the end of a storm run).
TEST_F(S3ClientFSTest, TheFinalShutdownEndsTheDirectoryRefreshes) {
  Put("r/a", "x");
  Put("s/b", "y");
  auto s3 = S3ClientManager::Instance()->GetClientAs<S3Client>("s3://" + P("r/"), false);
  ASSERT_NE(s3, nullptr);
  const CloudClientPtr client = std::make_shared<S3MetadataClient>(s3);
  S3CachedMetadata& cache = fs_->Cache();
  ASSERT_TRUE(cache.MaybeFireABackgroundRecursiveListingRequest("s3://" + P("r/"), client, 0,
                                                                 false));
  fs_->Shutdown(true);
  TestClientFactory::Get().Install();  // in case the manager was made anew
  EXPECT_TRUE(cache.Tracker().WaitIdle(std::chrono::milliseconds(0)))
      << "a refresh outlived the shutdown";
  cache.MaybeFireABackgroundRecursiveListingRequest("s3://" + P("s/"), client, 0, false);
  EXPECT_FALSE(cache.Tracker().Lookup("s3://" + P("s/"), nullptr))
      << "a refresh was asked for after the shutdown";
}

// A refresh of a directory tree lists it page by page. When the client manager stops (the
// unmount) it takes no further page and stores nothing of the part it listed, unless the
// manager was made with TOVI_WAIT_LISTER, which lets listers finish. The FAULT PROXY (a
// forwarding fake in front of moto) holds the refresh's first listing request until the
// manager has stopped.
TEST_F(S3ClientFSTest, ARefreshTakesNoFurtherPageOnceTheClientManagerStops) {
  if (S3Service::Get().external()) {
    GTEST_SKIP() << "the fault proxy forwards to this binary's moto_server only";
  }
  const std::string service = S3Service::Get().MakeCredentials().endpoint;
  const int moto_port = std::stoi(service.substr(service.rfind(':') + 1));
  // 1001 objects: a page of the refresh holds 1000 keys, so the listing takes two.
  constexpr int kObjects = 1001;
  constexpr int kPutters = 8;
  std::atomic<int> put_failures{0};
  std::vector<std::thread> putters;
  for (int t = 0; t < kPutters; ++t) {
    putters.emplace_back([&, t] {
      for (int i = t; i < kObjects; i += kPutters) {
        s3api::PutObjectRequest put;
        put.bucket = bucket_;
        put.key = "t/f" + std::to_string(10000 + i);
        put.body = "x";
        if (!client_->GetS3Client()->PutObject(put).IsSuccess()) ++put_failures;
      }
    });
  }
  for (std::thread& t : putters) t.join();
  ASSERT_EQ(put_failures.load(), 0);

  struct Case {
    const char* name;
    bool wait_lister;
    bool completed;
  };
  const Case kCases[] = {{"the refresh ends at the next page", false, false},
                         {"TOVI_WAIT_LISTER: the refresh lists to the end", true, true}};
  const std::string dir = "s3://" + P("t/");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnv> wait_lister;
    if (c.wait_lister) wait_lister.emplace("TOVI_WAIT_LISTER", "1");
    S3ClientManager::Shutdown(true);  // the next manager reads TOVI_WAIT_LISTER
    TestClientFactory::Get().Install();
    testing::FaultProxy proxy(moto_port);
    Credentials through_proxy = S3Service::Get().MakeCredentials();
    through_proxy.endpoint = proxy.Url();
    TestClientFactory::Get().Set(bucket_, through_proxy);
    auto s3 = S3ClientManager::Instance()->GetClientAs<S3Client>(dir, false);
    ASSERT_NE(s3, nullptr);
    const CloudClientPtr client = std::make_shared<S3MetadataClient>(s3);
    testing::FaultProxy::Fault hold;
    hold.method = "GET";
    hold.target = "list-type=";
    hold.action = testing::FaultProxy::Action::kHold;
    hold.times = 1;
    proxy.Arm(hold);
    bool completed = !c.completed;
    std::thread refresh([&] {
      fs_->Cache().RefreshDirectory(client, dir, std::make_shared<std::atomic<bool>>(true),
                                    &completed, fs_->Cache().NewTransID(), false);
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (proxy.Failed().empty() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(proxy.Failed().empty()) << "the refresh sent no listing request in 60 s";
    S3ClientManager::Shutdown(false);  // the manager stops, as at the unmount
    proxy.Release();
    refresh.join();
    EXPECT_EQ(completed, c.completed);
    EXPECT_EQ(proxy.CountSeen("GET", "continuation-token=") != 0, c.completed)
        << "the second page";
    EXPECT_EQ(fs_->Cache().HasFreshCompleteListing(dir, client), c.completed);
  }
  S3ClientManager::Shutdown(true);
  TestClientFactory::Get().Install();
  TestClientFactory::Get().Set(bucket_, Credentials(S3Service::Get().MakeCredentials()));
}

// With the "symlinks" option the cloud options force POSIX attributes on a bucket that keeps
// none of its own: a symbolic link is stored as part objects in its directory's hidden folder
// ("/S/"). A refresh of the directory keeps the link among the entries; before, it cut every
// hidden name down to its directory, and the link vanished from the cached listing.
TEST_F(S3ClientFSTest, ARefreshKeepsTheLinksOfABucketWhoseAttributesTheOptionsForce) {
  OptionSet forced = OptionSet::Global();
  forced.symlinks = true;
  ASSERT_TRUE(ApplyCloudOptions(forced));
  struct Restore {
    ~Restore() { ApplyCloudOptions(OptionSet::Global()); }
  } restore;
  ASSERT_TRUE(IsPosixForced());
  Credentials c = S3Service::Get().MakeCredentials();
  c.posix_mode = Credentials::Disabled;
  TestClientFactory::Get().Set(bucket_, c);
  S3ClientManager::Instance()->ForgetClient("s3://" + P(""));
  Put("r/x", "1");
  ASSERT_TRUE(fs_->symlink("x", P("r/l").c_str())) << errno;
  const std::set<std::string> kEntries = {"l", "x"};
  DirListing before;
  ASSERT_EQ(fs_->readDir(P("r").c_str(), before, false), 0) << errno;
  ASSERT_EQ(Names(before), kEntries);

  auto s3 = S3ClientManager::Instance()->GetClientAs<S3Client>("s3://" + P("r/"), false);
  ASSERT_NE(s3, nullptr);
  const CloudClientPtr client = std::make_shared<S3MetadataClient>(s3);
  bool completed = false;
  fs_->Cache().RefreshDirectory(client, "s3://" + P("r/"), std::make_shared<std::atomic<bool>>(true),
                                &completed, fs_->Cache().NewTransID(), false);
  ASSERT_TRUE(completed);
  ASSERT_TRUE(fs_->Cache().HasFreshCompleteListing("s3://" + P("r/"), client));
  DirListing after;
  ASSERT_EQ(fs_->readDir(P("r").c_str(), after, false), 0) << errno;
  EXPECT_EQ(Names(after), kEntries);
  bool hard_link = false;
  EXPECT_EQ(fs_->readlink(P("r/l").c_str(), hard_link), "x");
}

TEST_F(S3ClientFSTest, RefusedRequestsSayWhy) {
  Put("file", "x");
  ASSERT_EQ(fs_->mkdir(P("dir").c_str(), 0755), 0);
  Settle("dir");
  struct Case {
    const char* what;
    std::function<int()> call;
    int error;
  };
  const Case kCases[] = {
      {"mkdir of the bucket", [&] { return fs_->mkdir(P("").c_str(), 0755); }, EPERM},
      {"mkdir over a file", [&] { return fs_->mkdir(P("file").c_str(), 0755); }, EEXIST},
      {"mkdir in an unknown bucket", [&] { return fs_->mkdir("qb-none-such/x", 0755); }, EINVAL},
      {"rmdir of a file", [&] { return fs_->rmdir(P("file").c_str()); }, ENOTDIR},
      {"rmdir of the bucket", [&] { return fs_->rmdir(P("").c_str()); }, EPERM},
      {"rm of a directory", [&] { return fs_->rm(P("dir").c_str()); }, EISDIR},
      {"rm with a trailing slash", [&] { return fs_->rm(P("dir/").c_str()); }, EISDIR},
      {"rm of a missing object", [&] { return fs_->rm(P("nothing").c_str()); }, ENOENT},
      {"readDir of an unknown bucket",
       [&] {
         DirListing l;
         return fs_->readDir("qb-none-such/x", l, false);
       },
       EINVAL},
      {"open of a directory", [&] { return fs_->open(P("dir").c_str(), 0, 0) ? 0 : -1; },
       EISDIR},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, c.error);
  }
  EXPECT_TRUE(Exists("file"));
}

TEST_F(S3ClientFSTest, AMarkThatIsNeverClearedEndsTheWaitWithEIO) {
  // A directory recorded as being created whose marker task never runs.
  ASSERT_TRUE(fs_->Cache().InsertNewDirectory("s3://" + P("stuck")));
  fs_->SetWaitLimit(std::chrono::milliseconds(200));
  errno = 0;
  EXPECT_EQ(fs_->mkdir(P("stuck/child").c_str(), 0755), -1);
  EXPECT_EQ(errno, EIO);
  errno = 0;
  EXPECT_EQ(fs_->rmdir(P("stuck").c_str()), -1);
  EXPECT_EQ(errno, EIO);
}

TEST_F(S3ClientFSTest, ControlAttributesOnlyFromTheMountingUserOrRoot) {
  const int64_t me = static_cast<int64_t>(::getuid());
  Put("o.txt", "x");
  struct Case {
    int64_t caller;
    bool refused;
  };
  const Case kCases[] = {{me, false}, {0, false}, {me + 4242, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.caller);
    fs_->SetCallerUidSource([&c] { return c.caller; });
    errno = 0;
    EXPECT_FALSE(fs_->setXattr(P("o.txt").c_str(), "user.qb.clearcache", "ALL", 3, 0));
    // Refused: EPERM; allowed: an unknown control name.
    EXPECT_EQ(errno, c.refused ? EPERM : ENOTSUP);
    uint64_t size = 0;
    errno = 0;
    EXPECT_FALSE(fs_->getXattr(P("o.txt").c_str(), "user.qb.dump", nullptr, size));
    EXPECT_EQ(errno, c.refused ? EPERM : ENOTSUP);
  }
  // Other attributes are not gated.
  fs_->SetCallerUidSource([me] { return me + 4242; });
  EXPECT_TRUE(fs_->setXattr(P("o.txt").c_str(), "user.other", "v", 1, 0)) << errno;
}

TEST_F(S3ClientFSTest, StatfsAndLimits) {
  StatfsRecord r;
  ASSERT_EQ(fs_->statfs(r, P("").c_str()), 0);
  EXPECT_GT(r.f_blocks, 0u);
  EXPECT_EQ(r.f_bavail, r.f_blocks);
  EXPECT_EQ(r.f_namelen, 1024u);
  uint64_t max_path = 0;
  uint64_t max_name = 0;
  EXPECT_FALSE(fs_->getPathLimits("qb-none-such/x", max_path, max_name));
  EXPECT_EQ(max_path, 1024u);
  EXPECT_EQ(max_name, 1024u);
}

TEST(S3ClientFSRegistration, TheSelectorServesS3Paths) {
  RegisterS3ClientFS();
  SelectFullClientFSImpl select;
  EXPECT_TRUE(select.HasScheme("s3"));
  const SelectResult chosen = select.Select("/tovi/s3/some-bucket/dir/file", 4, true);
  EXPECT_NE(dynamic_cast<S3ClientFS*>(chosen.first), nullptr);
  ASSERT_NE(chosen.second, nullptr);
  EXPECT_EQ(std::string(chosen.second).find("some-bucket/dir/file"), 0u) << chosen.second;
  TestClientFactory::Get().Install();
}

// A listing that fails on the service is an error, never an empty directory.
class S3ClientFSFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Credentials c = FaultCredentials();
    // A bucket name per test: the client manager keeps each bucket's client (and endpoint).
    static int counter = 0;
    bucket_ = "qb-fault-" + std::to_string(++counter);
    TestClientFactory::Get().Set(bucket_, c, &clock_);
    store_ = std::make_unique<SharePersist>(dir_.path(), nullptr);
    S3ClientFS::Options o;
    o.store = store_.get();
    fs_ = std::make_unique<S3ClientFS>(o);
  }
  void TearDown() override {
    fs_.reset();
    store_.reset();
  }
  std::string P(const std::string& rest) const { return bucket_ + (rest.empty() ? "" : "/" + rest); }
  Credentials FaultCredentials() const {
    Credentials c;
    c.endpoint = server_.Url();
    c.no_ssl = true;
    c.path_style = true;
    c.access_key_id = "AKIDEXAMPLE";
    c.secret_access_key = "secret";
    return c;
  }
  // A service failure for every request from now on.
  static testing::FaultInjectingServer::Reply Failure() {
    testing::FaultInjectingServer::Reply r;
    r.status = 500;
    r.body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InternalError</Code>"
        "<Message>scripted</Message><RequestId>r</RequestId></Error>";
    return r;
  }
  testing::FaultInjectingServer server_;
  testing::RecordingRetryClock clock_;
  std::string bucket_;
  TempDir dir_;
  ScopedEnv geometry_{"TOVI_DB_GEOMETRY", kSmallGeometry};
  std::unique_ptr<SharePersist> store_;
  std::unique_ptr<S3ClientFS> fs_;
};

TEST_F(S3ClientFSFaultTest, AFailedListingIsAnError) {
  server_.Script({Failure()});
  DirListing listing;
  errno = 0;
  EXPECT_EQ(fs_->readDir(P("d").c_str(), listing, false), -1);
  EXPECT_NE(errno, 0);
  EXPECT_TRUE(listing.empty());
}

// FAULT: the scripted server refuses every request; a lookup fails with an error, never with
// "not found", also when asked again (no absence was recorded).
TEST_F(S3ClientFSFaultTest, AFailedLookupIsAnErrorEveryTime) {
  struct Case {
    int status;
    const char* code;
  };
  const Case kCases[] = {{403, "AccessDenied"}, {500, "InternalError"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    testing::FaultInjectingServer::Reply r = Failure();
    r.status = c.status;
    r.body = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>") + c.code +
             "</Code><Message>scripted</Message><RequestId>r</RequestId></Error>";
    server_.Script({r});
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      PosixStat st;
      errno = 0;
      EXPECT_EQ(fs_->stat(P("d/f").c_str(), st, false, nullptr), -1);
      EXPECT_NE(errno, 0);
      EXPECT_NE(errno, ENOENT);
    }
  }
}

TEST_F(S3ClientFSFaultTest, AFailedMarkerWriteDoesNotLeaveADirectoryBehind) {
  // The bucket is listed once (empty), so the new directory is known to be absent.
  testing::FaultInjectingServer::Reply empty;
  empty.body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>b</Name>"
      "<Prefix></Prefix><KeyCount>0</KeyCount><MaxKeys>1000</MaxKeys><Delimiter>/</Delimiter>"
      "<IsTruncated>false</IsTruncated></ListBucketResult>";
  server_.Script({empty});
  DirListing root;
  ASSERT_EQ(fs_->readDir(P("").c_str(), root, false), 0) << errno;
  ASSERT_TRUE(root.empty());
  // From now on every request fails: the marker cannot be written.
  server_.Script({Failure()});
  ASSERT_EQ(fs_->mkdir(P("d").c_str(), 0755), 0) << errno;
  ASSERT_EQ(fs_->WaitForCreate("s3://" + P("d") + "/"), 0);
  bool put_seen = false;
  for (const auto& r : server_.Requests()) put_seen = put_seen || r.method == "PUT";
  EXPECT_TRUE(put_seen);
  // The directory's record expired with the failed write: the next look asks the bucket,
  // which does not answer, and the directory does not show.
  EXPECT_FALSE(fs_->isOfType(P("d").c_str(), false));
}

TEST_F(S3ClientFSFaultTest, LockFilesOfAWriteConditionBucketAreDeletedAtOnce) {
  Credentials c = FaultCredentials();
  c.write_condition = true;
  TestClientFactory::Get().Set(bucket_, c, &clock_);
  testing::FaultInjectingServer::Reply listing;
  listing.body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>b</Name>"
      "<Prefix></Prefix><KeyCount>2</KeyCount><MaxKeys>1000</MaxKeys><Delimiter>/</Delimiter>"
      "<IsTruncated>false</IsTruncated>"
      "<Contents><Key>x.LCK</Key><LastModified>2026-01-02T03:04:05.678Z</LastModified>"
      "<ETag>&quot;e&quot;</ETag><Size>1</Size><StorageClass>STANDARD</StorageClass></Contents>"
      "<Contents><Key>x.txt</Key><LastModified>2026-01-02T03:04:05.678Z</LastModified>"
      "<ETag>&quot;e&quot;</ETag><Size>1</Size><StorageClass>STANDARD</StorageClass></Contents>"
      "</ListBucketResult>";
  server_.Script({listing});
  DirListing root;
  ASSERT_EQ(fs_->readDir(P("").c_str(), root, false), 0) << errno;
  ASSERT_EQ(root.size(), 2u);
  server_.Script({Failure()});
  const size_t before = server_.Requests().size();
  // The lock file's delete is sent now, and its failure is reported.
  errno = 0;
  EXPECT_EQ(fs_->rm(P("x.LCK").c_str()), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_GT(server_.Requests().size(), before);
  // Any other file is only queued: rm succeeds before the service is asked.
  fs_->DeleteQueue().SetWaitLimit(std::chrono::milliseconds(100));
  EXPECT_EQ(fs_->rm(P("x.txt").c_str()), 0) << errno;
}

}  // namespace
}  // namespace tovi

namespace tovi {
namespace {

// One ListObjectsV2 page of the hostile front: `keys`, and `token` as the next page's.
std::string HostileListPage(const std::vector<std::string>& keys, const std::string& token) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>b</Name><IsTruncated>" +
      std::string(token.empty() ? "false" : "true") + "</IsTruncated>";
  if (!token.empty()) xml += "<NextContinuationToken>" + token + "</NextContinuationToken>";
  for (const std::string& k : keys) {
    xml += "<Contents><Key>" + k +
           "</Key><LastModified>2026-01-02T03:04:05.678Z</LastModified><ETag>&quot;e&quot;"
           "</ETag><Size>1</Size><StorageClass>STANDARD</StorageClass></Contents>";
  }
  return xml + "</ListBucketResult>";
}

// Listings of a hostile or slow service, read through the cache as a program's `ls` reads them.
// The FAULT PROXY (a forwarding fake in front of moto) answers the listings below three
// directories itself: "endless/" with a fresh continuation token on every page, "slow/" with
// five pages each slower than the listing's wait, "stalled/" with no page within it; the rest
// reaches moto. A listing refused for its content (past its page bound, or without a page for
// its wait) is refused again at once with the same error, and the service is not asked again;
// a listing whose pages keep arriving goes on however long it takes.
TEST_F(S3ClientFSTest, HostileListingsAreRefusedAgainAtOnceAndSlowOnesGoOn) {
  if (S3Service::Get().external()) {
    GTEST_SKIP() << "the fault proxy forwards to this binary's moto_server only";
  }
  ScopedListingBounds bounds(40, 100000);
  const std::string service = S3Service::Get().MakeCredentials().endpoint;
  testing::FaultProxy proxy(std::stoi(service.substr(service.rfind(':') + 1)));
  S3ClientManager::Shutdown(true);
  TestClientFactory::Get().Install();
  Credentials through_proxy = S3Service::Get().MakeCredentials();
  through_proxy.endpoint = proxy.Url();
  TestClientFactory::Get().Set(bucket_, through_proxy);
  s3api::PutObjectRequest put;
  put.bucket = bucket_;
  put.key = "fine/a";
  put.body = "x";
  ASSERT_TRUE(client_->GetS3Client()->PutObject(put).IsSuccess());

  std::atomic<int> fresh{0};
  testing::FaultProxy::Fault front =
      testing::HostileListingFront({"list-type=", "continuation-token", HostileListPage}, fresh);
  proxy.Arm(front);
  fs_->Cache().SetListerWaitBound(std::chrono::milliseconds(600));

  testing::ExpectHostileListingsRefusedAgainAtOnceAndSlowOnesGoOn(
      *fs_, proxy, [&](const char* name) { return P(name); });
  fs_.reset();  // before the proxy and the factory go
  S3ClientManager::Shutdown(true);
  TestClientFactory::Get().Install();
  TestClientFactory::Get().Set(bucket_, Credentials(S3Service::Get().MakeCredentials()));
}

}  // namespace
}  // namespace tovi

namespace tovi {
namespace {

// The unmount does not wait for the read-ahead: a directory read of the bucket root lists its
// subdirectory "endless/" ahead in the background, whose every page the FAULT PROXY (a
// forwarding fake in front of moto) answers slowly with a fresh continuation token. The file
// system's stop cancels that listing: it takes at most a page or two more per lister, where it
// used to run on until its wait ran out (tens of pages, and that long).
TEST_F(S3ClientFSTest, TheStopCancelsAReadAheadListing) {
  if (S3Service::Get().external()) {
    GTEST_SKIP() << "the fault proxy forwards to this binary's moto_server only";
  }
  ScopedListingBounds bounds(1000000, 10000000);
  const std::string service = S3Service::Get().MakeCredentials().endpoint;
  testing::FaultProxy proxy(std::stoi(service.substr(service.rfind(':') + 1)));
  S3ClientManager::Shutdown(true);
  TestClientFactory::Get().Install();
  Credentials through_proxy = S3Service::Get().MakeCredentials();
  through_proxy.endpoint = proxy.Url();
  TestClientFactory::Get().Set(bucket_, through_proxy);
  s3api::PutObjectRequest put;
  put.bucket = bucket_;
  put.key = "endless/real";
  put.body = "x";
  ASSERT_TRUE(client_->GetS3Client()->PutObject(put).IsSuccess());
  std::atomic<int> fresh{0};
  testing::FaultProxy::Fault front =
      testing::EndlessListingFront({"list-type=", "continuation-token", HostileListPage}, fresh);
  proxy.Arm(front);
  MakeFS();
  DirListing root;
  ASSERT_EQ(fs_->readDir(P("").c_str(), root, false), 0) << strerror(errno);
  ASSERT_EQ(Names(root), (std::set<std::string>{"endless"}));
  testing::ExpectTheStopCancelsTheReadAhead(fresh, [&] { fs_.reset(); });
  S3ClientManager::Shutdown(true);
  TestClientFactory::Get().Install();
  TestClientFactory::Get().Set(bucket_, Credentials(S3Service::Get().MakeCredentials()));
}

}  // namespace
}  // namespace tovi
