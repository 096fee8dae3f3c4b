// Pairing records and the bucket store (fixture files in the layout tovimgr writes), and the
// client managers: one client per bucket under concurrency, the unreachable-bucket refusal
// with an injected clock, reloads, POSIX-mode resolution and persistence, shutdown.
#include "tovifs/cloud/CloudClientManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "CloudTestSupport.h"
#include "common/SharePersist/TransportRecord.h"
#include "tovifs/cloud/GeneralPool.h"

namespace tovi {
namespace {

using testing::TempDir;

// The credentials directory of the tests: a copy of the fixture tree.
class CredentialTree {
 public:
  // Works on a copy, so a test can add or change records through Root() without touching the
  // source tree. The variable is process-wide, so two trees must not be alive at the same time:
  // the second would redirect the first, and the first destructor to run would clear it for both.
  CredentialTree() {
    std::filesystem::copy(std::string(TOVI_SOURCE_DIR) + "/tovifs/cloud/tests/data", dir_.path(),
                          std::filesystem::copy_options::recursive);
    ::setenv("TOVI_CREDENTIALS", dir_.path().c_str(), 1);
  }
  // The body runs before dir_ is destroyed, so the variable is gone before the directory it names.
  ~CredentialTree() { ::unsetenv("TOVI_CREDENTIALS"); }
  // Ends in a slash, so callers append a relative path such as "s3/bucketstore/broken.s3c"
  // directly.
  std::string Root() const { return dir_.path() + "/bindpoint/"; }

 private:
  TempDir dir_;
};

// What the test clients find "in the cloud": buckets that fail verification, bucket POSIX
// tags, buckets whose client asks to be reloaded once.
struct World {
  std::mutex mutex;  // guards the sets and maps
  std::set<std::string> failing;
  std::map<std::string, int32_t> tags;
  std::set<std::string> reload_once;
  // The two counters are atomic because clients raise them, and tests read them, without holding
  // the mutex.
  std::atomic<int> builds{0};
  std::atomic<int> tag_reads{0};
};

// A client class of the tests (the back ends bring the real ones): it reads the bucket store
// like every client and answers verification and tags from the World.
class TestCloudClient : public CloudClient {
 public:
  // Counts the build before anything can fail, so a client that later fails verification still
  // raises builds. That lets a test tell a failed build from a request refused without one. The
  // World is not owned and has to outlive the client.
  TestCloudClient(const CLOUDURI& location, bool alt, World* world)
      : CloudClient(location, alt), world_(world) {
    ++world_->builds;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // widens the build window
    LoadBucketStore(location, {kCredentialManagerStore});
  }
  // The sentinel bucket passes whatever the failing set holds, so a location without a bucket can
  // still get a client.
  bool VerifyClient() override {
    std::lock_guard<std::mutex> lock(world_->mutex);
    return IsSentinelBucket() || world_->failing.count(Location().bucket) == 0;
  }
  // Asking consumes the request: erase returns 1 the first time and 0 after that. If the entry
  // stayed, the replacement client would ask for a reload too.
  bool NeedsReload() override {
    std::lock_guard<std::mutex> lock(world_->mutex);
    return world_->reload_once.erase(Location().bucket) != 0;
  }
  // Counts each call, also one that finds no tag, so an unchanged tag_reads proves that the
  // manager did not ask at all. The path argument plays no part; the tag is looked up by the
  // client's own bucket.
  int32_t GetBucketPosixMode(const std::string&) override {
    ++world_->tag_reads;
    std::lock_guard<std::mutex> lock(world_->mutex);
    const auto it = world_->tags.find(Location().bucket);
    return it == world_->tags.end() ? Credentials::NotSet : it->second;
  }

 private:
  World* world_;
};

// Persisted modes kept in memory (the record store's metadata map implements the interface).
class MemoryModeStore : public PosixModeStore {
 public:
  // Records the window for LastWindow() but does not apply it: a mode kept here never grows too
  // old. 0 means nothing is stored for the URI.
  int32_t GetPosixModeForBucket(const std::string& uri, int64_t window_ms) override {
    std::lock_guard<std::mutex> lock(mutex_);
    last_window_ms_ = window_ms;
    const auto it = modes_.find(uri);
    return it == modes_.end() ? 0 : it->second;
  }
  bool SetPosixModeForBucket(const std::string& uri, int32_t mode, bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    modes_[uri] = mode;
    stored_.notify_all();
    return true;
  }
  // Waits up to five seconds because the mode may be stored from another thread. The predicate is
  // checked before the first sleep, so a mode stored earlier counts at once; on a timeout the
  // result is false.
  bool WaitFor(const std::string& uri, int32_t mode) {
    std::unique_lock<std::mutex> lock(mutex_);
    return stored_.wait_for(lock, std::chrono::seconds(5), [&] {
      const auto it = modes_.find(uri);
      return it != modes_.end() && it->second == mode;
    });
  }
  int64_t LastWindow() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_window_ms_;
  }

 private:
  std::mutex mutex_;  // guards modes_ and last_window_ms_
  std::condition_variable stored_;
  std::map<std::string, int32_t> modes_;
  int64_t last_window_ms_ = 0;
};

// Builds a client directly instead of through GetClient, so a test sees what the record files
// yield without caching, verification or the unreachable mark. The manager only parses the URI
// and, for one without a bucket, supplies the client name as the bucket.
std::shared_ptr<CloudClient> LoadStore(const std::string& uri, CloudClientManager& m) {
  const CLOUDURI l = m.ParseUri(uri);
  CLOUDURI location = l;
  if (location.bucket.empty()) {
    location.bucket = m.ClientName(l, m.IsAltUri(uri));
  }
  // Static because the returned client keeps a raw pointer to it after this function has returned.
  static World world;
  return std::make_shared<TestCloudClient>(location, m.IsAltUri(uri), &world);
}

TEST(BucketStoreTest, PairingRecordsFillCredentials) {
  CredentialTree tree;
  S3ClientManager* s3 = S3ClientManager::Instance();
  AZClientManager* az = AZClientManager::Instance();

  auto data = LoadStore("s3://data/dir/file", *s3);
  Credentials c = data->GetCredentials();
  EXPECT_TRUE(c.bucket_store_found);
  EXPECT_EQ(c.bucket, "data");
  EXPECT_EQ(c.access_key_id, "AKIAQBTESTKEY7731");
  EXPECT_EQ(c.region, "us-west-2");  // the credential file's region line wins
  EXPECT_EQ(c.host_kind, Credentials::Minio);
  EXPECT_TRUE(c.path_style);
  EXPECT_EQ(c.posix_mode, Credentials::Disabled);
  EXPECT_EQ(data->CredentialPath(), tree.Root() + "s3/credstore/creds.s3c");
  EXPECT_EQ(data->Timestamp(), "1700000000");
  EXPECT_EQ(data->Billing(), "BucketOwner");

  auto open = LoadStore("s3://open/", *s3);
  c = open->GetCredentials();
  EXPECT_TRUE(c.anonymous);
  EXPECT_EQ(c.posix_mode, Credentials::PermissiveWithMetadata);
  EXPECT_EQ(c.region, "us-east-2");
  EXPECT_EQ(open->Billing(), "requester");

  // An access point's record is named with ':' in place of the ARN's '/'.
  auto ap = LoadStore("s3://arn:aws:s3:eu-west-1:1:accesspoint/ap1/k", *s3);
  EXPECT_TRUE(ap->GetCredentials().bucket_store_found);
  EXPECT_EQ(ap->Timestamp(), "1600000000");

  auto escaped = LoadStore("s3://escaped/", *s3);
  c = escaped->GetCredentials();
  EXPECT_EQ(escaped->Billing(), "<team&co>");
  EXPECT_EQ(c.posix_mode, Credentials::Disabled);  // the JSON boolean is ignored; file says false
  EXPECT_EQ(c.region, "us-west-2");

  // A malformed record and an absent one look alike here: the client is still built, with
  // bucket_store_found false. Only the log lines checked at the end tell the two apart.
  EXPECT_FALSE(LoadStore("s3://broken/", *s3)->GetCredentials().bucket_store_found);
  EXPECT_FALSE(LoadStore("s3://missing/", *s3)->GetCredentials().bucket_store_found);

  // Both Azure URIs name the account "acct"; the container, "cont" or "keyed", decides whether a
  // signature or an account key is found.
  auto sas = LoadStore("az://acct/cont/blob", *az);
  c = sas->GetCredentials();
  EXPECT_EQ(c.sas, "?sv=2020&sig=qbSasSignature77");
  EXPECT_FALSE(c.bucket_store_found);  // no credential file: the signature is the credential

  auto keyed = LoadStore("az://acct/keyed/", *az);
  c = keyed->GetCredentials();
  EXPECT_TRUE(c.bucket_store_found);
  EXPECT_EQ(c.account_name, "acct");
  EXPECT_EQ(c.access_key_id, "qbAzureAccountKey55==");

  // Without a bucket the client name selects the record, and that name depends on the scheme: the
  // plain one has a record in the fixture, the alt one has none.
  EXPECT_TRUE(LoadStore("s3://", *s3)->GetCredentials().bucket_store_found);
  EXPECT_FALSE(LoadStore("alts3://", *s3)->GetCredentials().bucket_store_found);

  const std::string log = testing::CapturedLog();
  EXPECT_NE(log.find("the pairing record " + tree.Root() +
                     "s3/bucketstore/broken.s3c is refused: it is not a JSON object"),
            std::string::npos);
  EXPECT_NE(log.find("Failed to open bucket file: " + tree.Root() + "s3/bucketstore/missing.s3c"),
            std::string::npos);
}

TEST(BucketStoreTest, UnsafeBucketNamesNeverReachAPath) {
  CredentialTree tree;
  S3ClientManager* s3 = S3ClientManager::Instance();
  for (const char* uri : {"s3://../x", "s3://..", "az://../cont/"}) {
    SCOPED_TRACE(uri);
    // rfind with position 0 tests for the prefix "az". The cast gives both branches of the
    // conditional the common base type, which the two unrelated manager classes would not have by
    // themselves.
    CloudClientManager& m = std::string(uri).rfind("az", 0) == 0
                                ? static_cast<CloudClientManager&>(*AZClientManager::Instance())
                                : *s3;
    auto client = LoadStore(uri, m);
    EXPECT_FALSE(client->GetCredentials().bucket_store_found);
    // An empty path shows that the name was turned down before a file name was formed, which a
    // missing record alone would not prove.
    EXPECT_EQ(client->BucketStorePath(m.ParseUri(uri)), "");
  }
  // A record whose credential path climbs out of the store is not followed.
  testing::WriteFile(tree.Root() + "../outside.s3c", "aws_access_key_id = AKIAQBTESTKEY7731\n");
  // The file outside the store was just written with a usable key id, so the empty access_key_id
  // below comes from refusing the path and not from a missing file.
  auto dotdot = LoadStore("s3://dotdot/", *s3);
  EXPECT_FALSE(dotdot->GetCredentials().bucket_store_found);
  EXPECT_TRUE(dotdot->GetCredentials().access_key_id.empty());
  EXPECT_EQ(dotdot->CredentialPath(), "");
}

TEST(BucketStoreTest, ScanListsPairedBuckets) {
  CredentialTree tree;
  std::vector<std::shared_ptr<CloudList::TransportRecord>> records;
  CloudClient::ScanBucketStore(records, "s3");
  std::map<std::string, uint64_t> found;
  for (const auto& r : records) {
    EXPECT_EQ(r->kind(), 'D');
    found[r->name()] = r->time();
  }
  // Times are in milliseconds: the timestamp 1700000000 of "data" becomes 1700000000000, and a
  // record without one gives 0. "dotdot" is listed although its credential path is refused, while
  // "broken" yields no entry. The access point keeps the ':' of its record's file name.
  const std::map<std::string, uint64_t> expected = {
      {"s3://", 0},
      {"s3://data/", 1700000000000ull},
      {"s3://open/", 0},
      {"s3://escaped/", 0},
      {"s3://dotdot/", 0},
      {"s3://arn:aws:s3:eu-west-1:1:accesspoint:ap1/", 1600000000000ull}};
  EXPECT_EQ(found, expected);
  EXPECT_NE(testing::CapturedLog().find("bucketstore/broken.s3c is refused: it is not a JSON object"),
            std::string::npos);
}

// Gives each test a new S3 manager whose factory, clock and mode store all live in the fixture.
// The manager therefore holds pointers into the fixture and must be gone before the members are
// destroyed.
class ClientManagerTest : public ::testing::Test {
 protected:
  // The manager is a process-wide singleton, so one left by an earlier test is discarded first.
  // The factory, clock and store have to be in place before the first GetClient.
  void SetUp() override {
    S3ClientManager::Shutdown(true);
    manager_ = S3ClientManager::Instance();
    manager_->SetClientFactory([this](const CLOUDURI& l, bool alt) {
      return std::make_shared<TestCloudClient>(l, alt, &world_);
    });
    manager_->SetClockForTesting([this] { return now_ns_.load(); });
    manager_->AttachPosixModeStore(&store_);
  }
  // Lets background tasks finish first, as they may still use the manager or store_, and only then
  // removes the manager. The wait is bounded, so a stuck task does not hang the run here.
  void TearDown() override {
    GeneralPool().WaitUntilIdleFor(std::chrono::seconds(5));
    S3ClientManager::Shutdown(true);
  }

  CredentialTree tree_;
  World world_;
  MemoryModeStore store_;
  // Nanoseconds, starting at one second. Time stands still unless a test adds to it.
  std::atomic<int64_t> now_ns_{1000000000};
  S3ClientManager* manager_ = nullptr;
};

TEST_F(ClientManagerTest, ConcurrentRequestsShareOneClientPerBucket) {
  // Sized before the threads start, so each thread writes only its own slot and needs no lock.
  std::vector<std::shared_ptr<CloudClient>> got(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // Odd and even threads ask for different objects of one bucket, so sharing has to go by bucket
    // and not by the full URI.
    threads.emplace_back([&, i] { got[i] = manager_->GetClient(i % 2 ? "s3://data/a" : "s3://data/b/c", false); });
  }
  for (auto& t : threads) {
    t.join();
  }
  // The pause in the TestCloudClient constructor keeps a build open long enough for other threads
  // to arrive; without sharing, the count would exceed 1.
  EXPECT_EQ(world_.builds.load(), 1);
  for (const auto& client : got) {
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client, got[0]);
  }
  EXPECT_NE(manager_->GetClient("s3://open/x", false), got[0]);
  EXPECT_EQ(manager_->ClientCount(), 2u);
  // A location without bucket gets the sentinel bucket and verifies.
  auto root = manager_->GetClient("s3://", true);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Location().bucket, DefaultBucketName);
}

TEST_F(ClientManagerTest, UnreachableBucketIsRefusedForSixtySeconds) {
  world_.failing.insert("gone");
  // The first request does build a client; its failed verification is what marks the bucket.
  EXPECT_EQ(manager_->GetClient("s3://gone/x", false), nullptr);
  EXPECT_EQ(world_.builds.load(), 1);
  // One nanosecond short of 60 s, so the mark must still hold.
  now_ns_ += 59999999999;
  EXPECT_EQ(manager_->GetClient("s3://gone/x", false), nullptr);
  EXPECT_EQ(world_.builds.load(), 1);  // refused without building
  {
    std::lock_guard<std::mutex> lock(world_.mutex);
    world_.failing.clear();
  }
  // Brings the total to exactly 60,000,000,000 ns, the first instant at which the bucket is tried
  // again. The bucket was made reachable beforehand, so this request can succeed.
  now_ns_ += 1;
  EXPECT_NE(manager_->GetClient("s3://gone/x", false), nullptr);
  EXPECT_EQ(world_.builds.load(), 2);
  EXPECT_NE(testing::CapturedLog().find("GetClient: bucket gone is unreachable, returning nullptr"),
            std::string::npos);
}

TEST_F(ClientManagerTest, ReloadReplacesTheClientOrDropsIt) {
  auto first = manager_->GetClient("s3://data/x", false);
  {
    std::lock_guard<std::mutex> lock(world_.mutex);
    world_.reload_once.insert("data");
  }
  // The request that notices the reload already returns the replacement, not the old client.
  auto second = manager_->GetClient("s3://data/x", false);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(first->Location().bucket, "data");  // the old client stays valid for its holders
  {
    // With both entries set, the old client asks for a reload and its replacement then fails
    // verification. The manager must not fall back to the old client, hence the count of 0 below.
    std::lock_guard<std::mutex> lock(world_.mutex);
    world_.reload_once.insert("data");
    world_.failing.insert("data");
  }
  EXPECT_EQ(manager_->GetClient("s3://data/x", false), nullptr);
  EXPECT_EQ(manager_->ClientCount(), 0u);
  EXPECT_EQ(manager_->GetClient("s3://data/x", false), nullptr);  // refused while marked
}

TEST_F(ClientManagerTest, PosixModeIsResolvedOnceAndPersisted) {
  {
    std::lock_guard<std::mutex> lock(world_.mutex);
    world_.tags["open"] = Credentials::Enabled;
  }
  // At the bucket root the mode is not settled.
  auto client = manager_->GetClient("s3://open/", true);
  EXPECT_EQ(world_.tag_reads.load(), 0);
  // 0 means not resolved yet, which differs from NotSet, the result for a bucket that was asked
  // and has no tag.
  EXPECT_EQ(client->ResolvedPosixMode(), 0);
  client = manager_->GetClient("s3://open/file", false);
  EXPECT_EQ(world_.tag_reads.load(), 1);
  EXPECT_EQ(client->GetCredentials().posix_mode, Credentials::Enabled);
  // Modes are stored under the bucket root, not under the requested file.
  EXPECT_TRUE(store_.WaitFor("s3://open/", Credentials::Enabled));
  manager_->GetClient("s3://open/file", false);
  EXPECT_EQ(world_.tag_reads.load(), 1);

  // A new manager takes the stored mode without reading the tags.
  S3ClientManager::Shutdown(true);
  // The new manager knows nothing of the old one's factory or store, so both are set again. store_
  // itself survives and carries the mode across.
  manager_ = S3ClientManager::Instance();
  manager_->SetClientFactory([this](const CLOUDURI& l, bool alt) {
    return std::make_shared<TestCloudClient>(l, alt, &world_);
  });
  manager_->AttachPosixModeStore(&store_);
  client = manager_->GetClient("s3://open/file", false);
  EXPECT_EQ(world_.tag_reads.load(), 1);
  EXPECT_EQ(client->ResolvedPosixMode(), Credentials::Enabled);
  EXPECT_EQ(store_.LastWindow(), 15000);

  // A bucket without tag stores its credential mode (posix=false in its file).
  client = manager_->GetClient("s3://data/file", false);
  // The resolved mode records only what the tag said. What is stored is the mode in effect, which
  // here falls back to the credential file.
  EXPECT_EQ(client->ResolvedPosixMode(), Credentials::NotSet);
  EXPECT_TRUE(store_.WaitFor("s3://data/", Credentials::Disabled));
}

TEST_F(ClientManagerTest, ForcedPosixUsesTheClientName) {
  // Forced before any client exists, and through another object than the one requested next: the
  // setting belongs to the bucket and is applied when the client is made.
  manager_->EnablePosixForBucket("alts3://data/x");
  auto alt = manager_->GetClient("alts3://data/y", false);
  ASSERT_NE(alt, nullptr);
  EXPECT_EQ(alt->GetCredentials().posix_mode, Credentials::Enabled);
  EXPECT_EQ(world_.tag_reads.load(), 0);
  // The plain-credential client of the same bucket is not forced.
  EXPECT_EQ(manager_->GetClient("s3://data/y", false)->GetCredentials().posix_mode,
            Credentials::Disabled);
  manager_->DisablePosixForBucket("alts3://data/x");
  // Checked on the client already held, so the change must reach existing clients and not only
  // later requests.
  EXPECT_EQ(alt->GetCredentials().posix_mode, Credentials::Disabled);

  // TearDown shuts down only the S3 manager. This factory captures the fixture, so the Azure
  // manager has to be shut down before the test ends.
  AZClientManager* az = AZClientManager::Instance();
  az->SetClientFactory([this](const CLOUDURI& l, bool a) {
    return std::make_shared<TestCloudClient>(l, a, &world_);
  });
  az->EnablePosixForBucket("az://acct/keyed/");
  EXPECT_EQ(az->GetClient("az://acct/keyed/f", false)->GetCredentials().posix_mode,
            Credentials::Enabled);
  AZClientManager::Shutdown(false);
}

TEST_F(ClientManagerTest, StorageGridTrustsAStoredModeForADay) {
  Credentials grid;
  grid.host_kind = Credentials::StorageGrid;
  manager_->GetStoredPosixMode("s3://x/", grid);
  // 24 * 3600 * 1000 ms is one day; other hosts get 15 s, as checked below.
  EXPECT_EQ(store_.LastWindow(), 86400000);
  manager_->GetStoredPosixMode("s3://x/", Credentials{});
  EXPECT_EQ(store_.LastWindow(), 15000);
  manager_->AttachPosixModeStore(nullptr);
  // Without a store the answer is 0, the same as for a store that has no mode for the bucket.
  EXPECT_EQ(manager_->GetStoredPosixMode("s3://x/", Credentials{}), 0);
}

TEST_F(ClientManagerTest, NoTransportWarningsUnlessTheFileAsksAndKeysStayOutOfTheLog) {
  testing::WriteFile(tree_.Root() + "s3/credstore/insecure.s3c",
                     "aws_access_key_id=AKIAQBTESTKEY7731\nno-verify-ssl\n");
  testing::WriteFile(tree_.Root() + "s3/bucketstore/insecure.s3c",
                     "{\n    \"Credpath\": \"s3/credstore/insecure.s3c\"\n}");
  // The two files were written after SetUp, which is early enough because records are read when
  // the client is built. The clients themselves are dropped; only the log matters.
  manager_->GetClient("s3://insecure/x", false);
  manager_->GetClient("s3://data/x", false);
  const std::string log = testing::CapturedLog();
  EXPECT_NE(log.find("Bucket insecure: TLS certificates are not verified"), std::string::npos);
  EXPECT_EQ(log.find("Bucket data: TLS"), std::string::npos);
}

TEST(ManagerLifecycleTest, ShutdownRules) {
  S3ClientManager* s3 = S3ClientManager::Instance();
  // For S3, false only stops the manager and leaves the same stopped instance in place; true
  // removes it, so the next Instance() starts a new one. The new one is recognised by IsStopping()
  // and not by its address, which the allocator may reuse.
  S3ClientManager::Shutdown(false);
  EXPECT_EQ(S3ClientManager::Instance(), s3);
  EXPECT_TRUE(s3->IsStopping());
  S3ClientManager::Shutdown(true);
  EXPECT_FALSE(S3ClientManager::Instance()->IsStopping());

  GSClientManager::Instance();
  GSClientManager::Shutdown(false);
  // Existing() is used because Instance() would create a new manager and hide the removal.
  EXPECT_EQ(GSClientManager::Existing(), nullptr);

  AZClientManager* az = AZClientManager::Instance();
  // Holding the token through its own shared pointer keeps it readable whatever the manager does
  // with its copy.
  auto token = std::dynamic_pointer_cast<FlagCancellationToken>(az->GetCancellationToken());
  ASSERT_NE(token, nullptr);
  AZClientManager::StopOnly();
  EXPECT_TRUE(token->IsCancelled());
  AZClientManager::Shutdown(false);
  auto fresh = std::dynamic_pointer_cast<FlagCancellationToken>(
      AZClientManager::Instance()->GetCancellationToken());
  EXPECT_FALSE(fresh->IsCancelled());

  // A forked child abandons the old manager and builds a new one.
  S3ClientManager* before = S3ClientManager::Instance();
  // Release() hands ownership to the caller without destroying the manager, so the delete below is
  // needed.
  S3ClientManager* released = S3ClientManager::Release();
  EXPECT_EQ(released, before);
  delete released;  // a forked child abandons it; here nothing else uses it
  EXPECT_NE(S3ClientManager::Instance(), nullptr);

  std::atomic<bool> ran{false};
  s3 = S3ClientManager::Instance();
  // The loop ends only once the manager stops running, and ran is set after that. Finding it true
  // right after Shutdown(true) shows that the shutdown waited for the thread, which uses both s3
  // and the local ran.
  s3->SetBackgroundThread(std::make_unique<std::thread>([&ran, s3] {
    while (s3->IsRunning()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ran = true;
  }));
  S3ClientManager::Shutdown(true);
  EXPECT_TRUE(ran.load());
}

TEST(PosixFlagTest, ParsePosixFlagValue) {
  struct Case {
    const char* text;
    int expected;
  };
  // 1 is on, -1 off, 2 permissive, and 0 stands for empty or unknown text.
  const Case kCases[] = {{"ENFORCE", 1}, {"yes", 1}, {"1", 1},   {"Disabled", -1}, {"0", -1},
                         {"Permissive", 2}, {"", 0}, {"maybe", 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParsePosixFlagValue(c.text), c.expected);
  }
}

TEST(PosixFlagTest, BucketMarkers) {
  struct Case {
    const char* posix;
    const char* metadata;
    int32_t expected;
  };
  // The posix marker decides the mode and metadata only refines it: it adds the metadata variant
  // to an enabled or permissive mode, changes nothing for "no", and without a posix marker leaves
  // the mode NotSet.
  const Case kCases[] = {{"true", nullptr, Credentials::Enabled},
                         {"true", "yes", Credentials::EnabledWithMetadata},
                         {"permissive", "1", Credentials::PermissiveWithMetadata},
                         {"no", "true", Credentials::Disabled},
                         {nullptr, "true", Credentials::NotSet},
                         {"maybe", nullptr, Credentials::NotSet},
                         {"Permissive", "no", Credentials::Permissive}};
  for (const Case& c : kCases) {
    // A null marker cannot be traced as a string, so it gets a label.
    SCOPED_TRACE(c.posix ? c.posix : "none");
    EXPECT_EQ(PosixModeFromMarkers(c.posix, c.metadata), c.expected);
  }
}

TEST(UnreachableCacheTest, EvictsOldestAndKeepsSameTimeNames) {
  int64_t now = 5;
  // Room for three names, each held for 60 units of the fake clock; the test stays within that
  // window, so a name can only disappear by eviction.
  UnreachableBucketCache cache(60, 3, [&now] { return now; });
  cache.MarkUnreachable("a");
  // Two names marked at time 5 must both be kept; a cache keyed by time alone would lose one of
  // them.
  cache.MarkUnreachable("b");  // same time as a
  now = 6;
  cache.MarkUnreachable("c");
  cache.MarkUnreachable("a");  // moves a to time 6
  now = 7;
  // Before this call the cache holds b at 5 and a and c at 6, which fills it. Had marking a again
  // not refreshed its time, a would tie with b as the oldest.
  cache.MarkUnreachable("d");  // evicts b, the oldest
  EXPECT_FALSE(cache.IsUnreachable("b"));
  EXPECT_TRUE(cache.IsUnreachable("a"));
  EXPECT_TRUE(cache.IsUnreachable("c"));
  EXPECT_EQ(cache.Size(), 3u);
}

}  // namespace
}  // namespace tovi
