// The Azure Blob client against a real Azurite server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "cloudapi/azure/AsyncBlockUploader.h"
#include "cloudapi/azure/AzureBlobClient.h"
#include "cloudapi/azure/AzureSharedKey.h"
#include "cloudapi/azure/tests/AzuriteServer.h"
#include "cloudapi/http/tests/Loopback.h"
#include "tovifs/foundation/ThreadPool.h"

namespace tovi::azure {
namespace {

using tovi::testing::AzuriteServer;
using tovi::testing::CreateTestContainer;
using tovi::testing::FreeLoopbackPort;
using tovi::testing::kDevAccount;
using tovi::testing::kDevKey;
using tovi::testing::kSecondAccount;
using tovi::testing::kSecondKey;

using tovi::testing::Pattern;

// The SAS makers need the raw key bytes, while the test keys are base64 text. A key that does not
// decode fails the test and comes back empty.
std::string DecodedKey(const char* key) {
  std::string raw;
  EXPECT_TRUE(Base64Decode(key, &raw));
  return raw;
}

// One server serves the suite, and each of its tests gets its own client and container, so blobs
// of one test do not show in another's listings. The helpers address container_ and, unless given
// another client, use client_.
class AzuriteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<AzuriteServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  // A failed ASSERT here makes gtest skip the test body, so the tests use client_ without checking
  // it.
  void SetUp() override {
    ASSERT_TRUE(server_ && server_->ready()) << "Azurite: " << server_->problem();
    client_ = MakeClient(kDevAccount, kDevKey, "");
    ASSERT_TRUE(client_);
    // The process id keeps names apart should two test processes ever share one server.
    container_ = "qb" + std::to_string(::getpid()) + "-" + std::to_string(++counter_);
    ContainerRequest c;
    c.container = container_;
    ASSERT_EQ(CreateTestContainer(container_, [&] { return client_->CreateContainer(c); }), "");
  }

  // Callers give either a key or a SAS and leave the other empty. endpoint_account puts another
  // account into the URL than the one that signs, for requests that must be refused.
  static std::shared_ptr<AzureBlobClient> MakeClient(const std::string& account,
                                                     const std::string& key, const std::string& sas,
                                                     const std::string& endpoint_account = "") {
    AzureClientConfig config;
    config.credentials = {account, key, sas};
    config.endpoint = server_->Endpoint(endpoint_account.empty() ? account : endpoint_account);
    config.use_https = false;
    config.proxy_from_environment = false;
    std::string error;
    std::shared_ptr<AzureBlobClient> client = AzureBlobClient::Create(config, &error);
    // ASSERT works only in functions returning void, so a failed creation is recorded here and the
    // caller gets a null client.
    EXPECT_TRUE(client) << error;
    return client;
  }

  // The body is a view: a temporary such as std::to_string(i) lasts to the end of the caller's
  // full expression, which is after the request has returned.
  Outcome<PutBlobResult> Put(const std::string& blob, std::string_view body,
                             AzureBlobClient* client = nullptr, Metadata metadata = {}) {
    PutBlobRequest r;
    r.container = container_;
    r.blob = blob;
    r.body = body;
    r.metadata = std::move(metadata);
    return (client ? client : client_.get())->PutBlob(r);
  }
  Outcome<GetBlobResult> Get(const std::string& blob, AzureBlobClient* client = nullptr) {
    GetBlobRequest r;
    r.container = container_;
    r.blob = blob;
    return (client ? client : client_.get())->GetBlob(r);
  }
  Outcome<BlobProperties> Head(const std::string& blob) {
    BlobPropertiesRequest r;
    r.container = container_;
    r.blob = blob;
    return client_->GetBlobProperties(r);
  }
  // The request comes by value because the container and the marker are overwritten. An empty
  // marker means the beginning in the first request and the end in a response, hence the do-while.
  // A failed page ends the loop with what was gathered so far.
  std::vector<BlobItem> ListAll(ListBlobsRequest r, int* pages = nullptr) {
    r.container = container_;
    std::vector<BlobItem> all;
    int count = 0;
    do {
      auto o = client_->ListBlobs(r);
      EXPECT_TRUE(o.success) << o.error_code << " " << o.error_message;
      if (!o.success)
        break;
      ++count;
      all.insert(all.end(), o.result.items.begin(), o.result.items.end());
      r.marker = o.result.next_marker;
    } while (!r.marker.empty());
    if (pages != nullptr)
      *pages = count;
    return all;
  }

  static std::unique_ptr<AzuriteServer> server_;
  // With process id 77 the containers are "qb77-1", "qb77-2" and so on, one for each test that
  // sets up.
  static std::atomic<int> counter_;
  std::shared_ptr<AzureBlobClient> client_;
  std::string container_;
};

std::unique_ptr<AzuriteServer> AzuriteTest::server_;
std::atomic<int> AzuriteTest::counter_{0};

// The port a server is given is free when it is picked, not always when the server binds it:
// under load another program may hold it by then. The server that finds its port taken ends,
// and whoever holds the port must not pass for it (here another Azurite, the likeliest holder
// in a suite run, which answers every probe an Azurite would). The first port offered is
// taken on purpose; the server must come up on another and be the one that answers there.
TEST(AzuriteStartTest, AServerWhosePortIsTakenStartsOnAnother) {
  AzuriteServer holder;
  ASSERT_TRUE(holder.ready()) << holder.problem();
  int picks = 0;
  // The first call offers the holder's port and later ones a free port, so the server must ask
  // again to start.
  AzuriteServer server("", "", [&] { return ++picks == 1 ? holder.port() : FreeLoopbackPort(); });
  ASSERT_TRUE(server.ready()) << server.problem();
  // At least two, not exactly two, since a port picked as free can also be lost before it is
  // bound.
  EXPECT_GE(picks, 2);
  EXPECT_NE(server.port(), holder.port());
  // A container made through the new server is its own: the holder does not have it.
  AzureClientConfig config;
  config.credentials = {kDevAccount, kDevKey, ""};
  config.use_https = false;
  config.proxy_from_environment = false;
  std::string error;
  config.endpoint = server.Endpoint(kDevAccount);
  auto mine = AzureBlobClient::Create(config, &error);
  ASSERT_TRUE(mine) << error;
  // Only the endpoint changes: both clients use the same account and key, so the 404 below means
  // that the holder lacks the container, not that it refused the caller.
  config.endpoint = holder.Endpoint(kDevAccount);
  auto theirs = AzureBlobClient::Create(config, &error);
  ASSERT_TRUE(theirs) << error;
  ContainerRequest c;
  c.container = "qbstart" + std::to_string(::getpid());
  ASSERT_EQ(CreateTestContainer(c.container, [&] { return mine->CreateContainer(c); }), "");
  EXPECT_TRUE(mine->GetContainerProperties(c).success);
  EXPECT_EQ(theirs->GetContainerProperties(c).http_status, 404);
}

TEST_F(AzuriteTest, ContainerMetadataIsReplacedAndReadWithoutRegardToCase) {
  SetContainerMetadataRequest set;
  set.container = container_;
  set.metadata = {{"ToviPosix", "permissive"}, {"old", "x"}};
  ASSERT_TRUE(client_->SetContainerMetadata(set).success);
  // "old" is missing from this second map; a merge would leave three entries, a replacement leaves
  // two.
  set.metadata = {{"ToviPosix", "enabled"}, {"toviposixmetadata", "1"}};
  ASSERT_TRUE(client_->SetContainerMetadata(set).success);

  ContainerRequest c;
  c.container = container_;
  auto o = client_->GetContainerProperties(c);
  ASSERT_TRUE(o.success) << o.error_code;
  EXPECT_FALSE(o.result.etag.empty());
  EXPECT_EQ(o.result.metadata.size(), 2u);
  EXPECT_EQ(o.result.metadata.count("old"), 0u);
  // ASSERT rather than EXPECT, because the next line dereferences what find returns. The other
  // spelling checks that lookup ignores case.
  ASSERT_EQ(o.result.metadata.count("TOVIPOSIX"), 1u);
  EXPECT_EQ(o.result.metadata.find("toviposix")->second, "enabled");
  EXPECT_EQ(o.result.metadata.find("ToviPosixMetadata")->second, "1");

  ASSERT_TRUE(client_->DeleteContainer(c).success);
  auto missing = client_->GetContainerProperties(c);
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.http_status, 404);
  EXPECT_EQ(missing.error_code, "ContainerNotFound");
  EXPECT_FALSE(missing.retryable);
}

TEST_F(AzuriteTest, BlobPutHeadRangedGetAndDelete) {
  const std::string data = Pattern(100000, 1);
  auto put = Put("dir/data.bin", data);
  ASSERT_TRUE(put.success) << put.error_code << " " << put.error_message;
  PutBlobRequest text;
  text.container = container_;
  text.blob = "dir/note.txt";
  text.body = "hello";
  text.content_type = "text/plain; charset=utf-8";
  ASSERT_TRUE(client_->PutBlob(text).success);

  auto head = Head("dir/data.bin");
  ASSERT_TRUE(head.success);
  EXPECT_EQ(head.result.content_length, 100000);
  EXPECT_EQ(head.result.etag, put.result.etag);
  EXPECT_EQ(head.result.blob_type, "BlockBlob");
  // The hour of slack absorbs clock differences; the check still catches a time left at 0 or given
  // in seconds instead of milliseconds.
  EXPECT_GT(head.result.last_modified_ms, int64_t(std::time(nullptr) - 3600) * 1000);
  EXPECT_EQ(Head("dir/note.txt").result.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(Get("dir/note.txt").result.body, "hello");

  GetBlobRequest ranged;
  ranged.container = container_;
  ranged.blob = "dir/data.bin";
  // Both ends are inclusive, so 1000 to 1999 is 1000 bytes.
  ranged.range_first = 1000;
  ranged.range_last = 1999;
  ranged.if_match = put.result.etag;
  auto part = client_->GetBlob(ranged);
  ASSERT_TRUE(part.success) << part.error_code;
  EXPECT_EQ(part.http_status, 206);
  EXPECT_EQ(part.result.body, data.substr(1000, 1000));
  ranged.range_first = 99990;
  ranged.range_last = -1;  // to the end
  EXPECT_EQ(client_->GetBlob(ranged).result.body, data.substr(99990));
  ranged.range_last = 99990 + (8 << 20) - 1;  // a whole chunk past the end: the blob's tail
  EXPECT_EQ(client_->GetBlob(ranged).result.body, data.substr(99990));
  std::string streamed;
  GetBlobRequest whole;
  whole.container = container_;
  whole.blob = "dir/data.bin";
  whole.sink = [&streamed](const char* p, size_t n) {
    streamed.append(p, n);
    return true;
  };
  auto sunk = client_->GetBlob(whole);
  ASSERT_TRUE(sunk.success);
  EXPECT_TRUE(sunk.result.body.empty());  // the sink had the bytes
  // Comparing inside EXPECT_TRUE keeps a failure from printing 100000 bytes twice.
  EXPECT_TRUE(streamed == data);

  // The range is one that worked before, which leaves the ETag as the only reason for the refusal.
  ranged.range_first = 1000;
  ranged.range_last = 1999;
  ranged.if_match = "\"0x8D000000000000\"";
  auto stale = client_->GetBlob(ranged);
  EXPECT_FALSE(stale.success);
  EXPECT_EQ(stale.http_status, 412);
  EXPECT_EQ(stale.error_code, "ConditionNotMet");

  DeleteBlobRequest del;
  del.container = container_;
  del.blob = "dir/data.bin";
  auto first = client_->DeleteBlob(del);
  ASSERT_TRUE(first.success) << first.error_code;
  EXPECT_TRUE(first.result.existed);
  // Deleting a blob that is already gone counts as success, and only existed tells the two cases
  // apart.
  auto again = client_->DeleteBlob(del);
  ASSERT_TRUE(again.success) << again.error_code;
  EXPECT_FALSE(again.result.existed);
  auto head_gone = Head("dir/data.bin");
  EXPECT_EQ(head_gone.http_status, 404);
  EXPECT_FALSE(head_gone.success);

  // A missing container is no "did not exist": the delete fails.
  del.container = container_ + "-missing";
  auto no_container = client_->DeleteBlob(del);
  EXPECT_FALSE(no_container.success);
  EXPECT_EQ(no_container.error_code, "ContainerNotFound");
}

TEST_F(AzuriteTest, AwkwardNamesRoundTrip) {
  // The names hold characters that a URL treats specially or that an extra round of decoding would
  // change: "50%25.bin" would become "50%.bin". A hex escape takes every hex digit after it, so
  // the literal is split after \xB6 to keep "de" out of it.
  const char* const kNames[] = {
      "with space/file name.txt",
      "100%/50%25.bin",
      "a+b/c+d",
      "\xC3\xBC"
      "nic\xC3\xB6"
      "de/\xE6\x97\xA5\xE6\x9C\xAC.txt",
      "dir/.\xF3\xBB\xBE\x80/S/attr",  // the hidden attribute directory
      "q?x#y&z=1;k",
      "trailing/",
  };
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    // The name is also the body, so a request that reaches the wrong blob shows in what is read
    // back.
    auto put = Put(name, name);
    ASSERT_TRUE(put.success) << put.error_code << " " << put.error_message;
    EXPECT_EQ(Get(name).result.body, name);
    EXPECT_EQ(Head(name).result.content_length, static_cast<int64_t>(strlen(name)));
  }
  std::set<std::string> listed;
  for (const BlobItem& item : ListAll({}))
    listed.insert(item.name);
  EXPECT_EQ(listed, std::set<std::string>(std::begin(kNames), std::end(kNames)));

  ListBlobsRequest under_hidden;
  under_hidden.prefix = "dir/.\xF3\xBB\xBE\x80/";
  auto items = ListAll(under_hidden);
  ASSERT_EQ(items.size(), 1u);
  // The index depends on the order of kNames; a name inserted before the hidden one shifts it.
  EXPECT_EQ(items[0].name, kNames[4]);

  for (const char* name : kNames) {
    DeleteBlobRequest del;
    del.container = container_;
    del.blob = name;
    auto o = client_->DeleteBlob(del);
    // Deleting under a mangled name would still report success, so existed is needed to show that
    // this very blob was hit.
    EXPECT_TRUE(o.success && o.result.existed) << name << ": " << o.error_code;
  }
}

TEST_F(AzuriteTest, ListingOf2500BlobsFollowsMarkers) {
  constexpr int kCount = 2500;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      // Each thread takes every eighth number from its own start: thread 3 writes 3, 11, 19 and so
      // on, so no two write the same blob.
      for (int i = t; i < kCount; i += 8) {
        char name[32];
        // The padding makes name order equal number order; without it "many/10" would come before
        // "many/2" and the index check below would fail.
        std::snprintf(name, sizeof name, "many/%04d", i);
        // Failures are only counted here and asserted after the join, since an ASSERT in a worker
        // would return from the lambda alone.
        if (!Put(name, std::to_string(i)).success)
          ++failures;
      }
    });
  }
  for (auto& w : writers)
    w.join();
  ASSERT_EQ(failures.load(), 0);

  ListBlobsRequest r;
  r.prefix = "many/";
  r.max_results = 1000;
  int pages = 0;
  auto items = ListAll(r, &pages);
  // 2500 names at 1000 to a page make 1000 + 1000 + 500.
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(items.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "many/%04d", i);
    ASSERT_EQ(items[i].name, name);  // the service lists in name order, without repeats
    ASSERT_FALSE(items[i].is_prefix);
    ASSERT_EQ(items[i].properties.content_length, static_cast<int64_t>(std::to_string(i).size()));
  }
}

TEST_F(AzuriteTest, HierarchicalListingWithMetadataAndUncommittedBlobs) {
  ASSERT_TRUE(Put("top.txt", "t", nullptr, {{"Color", "blue"}}).success);
  ASSERT_TRUE(Put("a/", "").success);  // a directory marker
  ASSERT_TRUE(Put("a/one", "1").success);
  ASSERT_TRUE(Put("a/sub/two", "2").success);
  ASSERT_TRUE(Put("b/three", "3").success);
  PutBlockRequest block;
  block.container = container_;
  block.blob = "a/pending";
  // A block that is put but not committed leaves a blob that only a listing with
  // include_uncommitted shows.
  block.block_id = BlockIdForCounter(0);
  block.body = "uncommitted";
  ASSERT_TRUE(client_->PutBlock(block).success);

  // Blobs and prefixes each come in name order; how the two kinds interleave is the
  // service's choice, so the checks sort them.
  auto names_of = [this](ListBlobsRequest r) {
    std::vector<std::string> names;
    for (const BlobItem& item : ListAll(r))
      names.push_back(item.name + (item.is_prefix ? " (prefix)" : ""));
    std::sort(names.begin(), names.end());
    return names;
  };
  ListBlobsRequest top;
  top.delimiter = "/";
  top.include_metadata = true;
  // With the delimiter everything under "a/", the marker included, folds into one prefix entry.
  EXPECT_EQ(names_of(top), (std::vector<std::string>{"a/ (prefix)", "b/ (prefix)", "top.txt"}));
  for (const BlobItem& item : ListAll(top)) {
    if (item.name != "top.txt")
      continue;
    EXPECT_EQ(item.properties.metadata.find("color")->second, "blue");
    EXPECT_GT(item.properties.last_modified_ms, 0);
    EXPECT_FALSE(item.properties.etag.empty());
    EXPECT_EQ(item.properties.content_length, 1);
  }

  ListBlobsRequest a;
  a.prefix = "a/";
  a.delimiter = "/";
  // The marker's name equals the prefix and has no delimiter after it, so it is listed as a blob;
  // "a/sub/two" has one and folds into "a/sub/". The pending blob is left out because it was not
  // asked for.
  EXPECT_EQ(names_of(a), (std::vector<std::string>{"a/", "a/one", "a/sub/ (prefix)"}));

  a.delimiter.clear();
  a.include_uncommitted = true;
  EXPECT_EQ(names_of(a), (std::vector<std::string>{"a/", "a/one", "a/pending", "a/sub/two"}));
  a.include_uncommitted = false;
  EXPECT_EQ(names_of(a), (std::vector<std::string>{"a/", "a/one", "a/sub/two"}));
}

TEST_F(AzuriteTest, SetBlobMetadataReplacesTheWholeMap) {
  ASSERT_TRUE(Put("m", "x", nullptr, {{"keep", "no"}, {"Mode", "0644"}}).success);
  EXPECT_EQ(Head("m").result.metadata.size(), 2u);

  SetBlobMetadataRequest set;
  set.container = container_;
  set.blob = "m";
  // A raw line end cannot stand in an HTTP header and a trailing tab would be trimmed, so the
  // value comes back unchanged only if the client encodes it on the way out and decodes it on the
  // way in.
  set.metadata = {{"mode", "0600"},
                  {"label",
                   "gr\xC3\xBC\xC3\x9F"
                   " \n tab\t"}};
  auto o = client_->SetBlobMetadata(set);
  ASSERT_TRUE(o.success) << o.error_code << " " << o.error_message;
  EXPECT_FALSE(o.result.etag.empty());
  const Metadata after = Head("m").result.metadata;
  EXPECT_EQ(after.size(), 2u);
  EXPECT_EQ(after.count("keep"), 0u);
  EXPECT_EQ(after.find("MODE")->second, "0600");
  EXPECT_EQ(after.find("label")->second,
            "gr\xC3\xBC\xC3\x9F"
            " \n tab\t");

  // With If-Match the write lands only on the version read: a stale ETag changes nothing.
  ASSERT_TRUE(Put("m", "y", nullptr, {{"mode", "0600"}}).success);
  // Still current at this point. The first conditional write succeeds with it and gives the blob a
  // new ETag, which makes it stale for the second.
  const std::string stale = Head("m").result.etag;
  ASSERT_FALSE(stale.empty());
  set.metadata = {{"mode", "0640"}};
  set.if_match = stale;
  ASSERT_TRUE(client_->SetBlobMetadata(set).success);
  set.metadata = {{"mode", "0444"}};
  auto late = client_->SetBlobMetadata(set);
  EXPECT_FALSE(late.success);
  EXPECT_EQ(late.http_status, 412);
  EXPECT_EQ(Head("m").result.metadata.find("mode")->second, "0640");
  // Left in place, the old ETag would make the next write fail with 412 as well.
  set.if_match.clear();

  set.metadata = {};
  ASSERT_TRUE(client_->SetBlobMetadata(set).success);
  EXPECT_TRUE(Head("m").result.metadata.empty());

  // Names the service cannot store are refused before anything is sent.
  set.metadata = {{"bad-name", "v"}};
  auto refused = client_->SetBlobMetadata(set);
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.error_code, "InvalidRequest");
  // No response came, so the status is 0, which tells a refusal by the client from a 400 of the
  // service.
  EXPECT_EQ(refused.http_status, 0);
}

TEST_F(AzuriteTest, BlocksCommitAndRecommit) {
  const std::string a = Pattern(3000, 2), b = Pattern(5000, 3), c = Pattern(700, 4);
  const std::string ids[] = {BlockIdForCounter(0), BlockIdForCounter(1), BlockIdForCounter(2)};
  const std::string* bodies[] = {&a, &b, &c};
  // The blocks are uploaded in the order 0, 1, 2; their order in the blob is set later by the list
  // that commits them.
  for (int i = 0; i < 3; ++i) {
    PutBlockRequest p;
    p.container = container_;
    p.blob = "blocks";
    p.block_id = ids[i];
    p.body = *bodies[i];
    p.send_md5 = true;
    auto o = client_->PutBlock(p);
    ASSERT_TRUE(o.success) << o.error_code << " " << o.error_message;
  }
  PutBlockRequest corrupt;
  corrupt.container = container_;
  corrupt.blob = "blocks";
  corrupt.block_id = BlockIdForCounter(9);
  corrupt.body = a;
  corrupt.content_md5 = Md5Base64(b);  // what a damaged transfer looks like to the service
  auto bad = client_->PutBlock(corrupt);
  EXPECT_FALSE(bad.success);
  EXPECT_EQ(bad.http_status, 400);  // "Md5Mismatch" on Azure, "InvalidOperation" on Azurite
  EXPECT_FALSE(bad.retryable);

  PutBlockListRequest commit;
  commit.container = container_;
  commit.blob = "blocks";
  // Puts b before a although a was uploaded first. kLatest looks among the uncommitted blocks
  // first and then among the committed ones; kUncommitted looks only among the former.
  commit.blocks = {{ids[1], BlockMode::kLatest}, {ids[0], BlockMode::kUncommitted}};
  commit.content_type = "application/x-test";
  auto committed = client_->PutBlockList(commit);
  ASSERT_TRUE(committed.success) << committed.error_code << " " << committed.error_message;
  EXPECT_EQ(Head("blocks").result.etag, committed.result.etag);
  EXPECT_EQ(Head("blocks").result.content_type, "application/x-test");
  EXPECT_EQ(Get("blocks").result.body, b + a);

  GetBlockListRequest list;
  list.container = container_;
  list.blob = "blocks";
  auto blocks = client_->GetBlockList(list);
  ASSERT_TRUE(blocks.success) << blocks.error_code;
  ASSERT_EQ(blocks.result.committed.size(), 2u);
  // The listing follows the commit order, so b with its 5000 bytes comes first.
  EXPECT_EQ(blocks.result.committed[0].id, ids[1]);
  EXPECT_EQ(blocks.result.committed[0].size, 5000);
  EXPECT_EQ(blocks.result.committed[1].id, ids[0]);

  // Committed blocks are kept by id; a new block joins them without re-sending the others.
  PutBlockRequest p;
  // Block 2 was uploaded before the first commit but not named in it, and a commit discards the
  // uncommitted blocks it leaves out, so it has to be sent again.
  p.container = container_;
  p.blob = "blocks";
  p.block_id = ids[2];
  p.body = c;
  ASSERT_TRUE(client_->PutBlock(p).success);
  commit.blocks = {{ids[0], BlockMode::kCommitted},
                   {ids[2], BlockMode::kLatest},
                   {ids[1], BlockMode::kCommitted}};
  // Putting a block leaves the committed blob and its ETag alone, so the ETag of the first commit
  // still matches.
  commit.if_match = committed.result.etag;
  ASSERT_TRUE(client_->PutBlockList(commit).success);
  EXPECT_EQ(Get("blocks").result.body, a + c + b);

  commit.if_match = committed.result.etag;  // stale now
  EXPECT_EQ(client_->PutBlockList(commit).http_status, 412);
}

TEST_F(AzuriteTest, CopyWithinTheAccount) {
  const std::string data = Pattern(20000, 5);
  // The space and the '+' must also survive in the source address that the copy request carries,
  // not just in a request path.
  ASSERT_TRUE(Put("src name+1", data, nullptr, {{"origin", "src"}}).success);
  CopyBlobRequest copy;
  copy.container = container_ + "b";
  ContainerRequest second;
  second.container = copy.container;
  ASSERT_TRUE(client_->CreateContainer(second).success);
  copy.blob = "copied/\xC3\xA9t\xC3\xA9";
  copy.source_container = container_;
  copy.source_blob = "src name+1";
  auto started = client_->CopyBlob(copy);
  ASSERT_TRUE(started.success) << started.error_code << " " << started.error_message;
  EXPECT_FALSE(started.result.copy_id.empty());

  // A copy may still be pending when the service accepts it, so its result is read only after the
  // wait.
  WaitForCopyRequest wait;
  wait.container = copy.container;
  wait.blob = copy.blob;
  auto done = client_->WaitForCopy(wait);
  ASSERT_TRUE(done.success) << done.error_code;
  EXPECT_EQ(done.result.status, CopyStatus::kSuccess);
  GetBlobRequest get;
  get.container = copy.container;
  get.blob = copy.blob;
  auto copied = client_->GetBlob(get);
  EXPECT_EQ(copied.result.body, data);
  // The copy request sets no metadata, and so the blob takes over that of its source.
  EXPECT_EQ(copied.result.metadata.find("origin")->second, "src");

  copy.source_blob = "no such blob";
  auto missing = client_->CopyBlob(copy);
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.http_status, 404);
}

// A FAULT INJECTOR over the real client: the block upload call fails as chosen, otherwise
// forwards to Azurite.
struct FaultyPutBlock {
  std::shared_ptr<AzureBlobClient> client;
  std::string failing_id;
  // Counts down only on attempts at failing_id; once it is 0, that block goes through like the
  // others.
  int failures_left = 0;
  bool permanent = false;
  // Guards failures_left and calls, which the pool's workers may change at the same time.
  std::mutex mutex;
  int calls = 0;

  Outcome<NoResult> operator()(const PutBlockRequest& r) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++calls;
      if (r.block_id == failing_id && failures_left > 0) {
        --failures_left;
        Outcome<NoResult> o;
        // The transient form is a 503 marked retryable, which the uploader is expected to try
        // again; the permanent one is a 400 that ends the upload.
        o.http_status = permanent ? 400 : 503;
        o.error_code = permanent ? "InvalidBlockId" : "ServerBusy";
        o.retryable = !permanent;
        return o;
      }
    }
    // The lock is released before the forwarding, so uploads still run side by side.
    return client->PutBlock(r);
  }
};

TEST_F(AzuriteTest, AsyncUploadOf64MiBIn8MiBBlocksSurvivesOneFailure) {
  constexpr size_t kBlock = 8 << 20;
  constexpr int kBlocks = 8;
  auto faults = std::make_shared<FaultyPutBlock>();
  faults->client = client_;
  faults->failing_id = BlockIdForCounter(3);
  faults->failures_left = 1;
  AsyncBlockUploaderOptions options;
  // The mutex makes the injector non-copyable, so the option gets a lambda that shares it; the
  // test keeps its own pointer to read calls afterwards.
  options.put_block = [faults](const PutBlockRequest& r) {
    return (*faults)(r);
  };
  options.send_md5 = true;
  ThreadPool pool("az_test_up", 4, 0);
  AsyncBlockUploader uploader(client_, &pool, container_, "big.bin", {}, options);

  std::string all;
  std::mutex done_mutex;
  std::vector<std::string> done_ids;
  std::vector<std::string> ids;
  for (int i = 0; i < kBlocks; ++i) {
    auto data = std::make_shared<std::string>(Pattern(kBlock, 100 + i));
    all += *data;
    ids.push_back(BlockIdForCounter(i));
    uploader.Submit(ids.back(), data, [&](const BlockUploadResult& r) {
      EXPECT_TRUE(r.outcome.success) << r.block_id << ": " << r.outcome.error_code;
      EXPECT_EQ(r.size, static_cast<int64_t>(kBlock));
      std::lock_guard<std::mutex> lock(done_mutex);
      done_ids.push_back(r.block_id);
    });
  }
  ASSERT_EQ(uploader.WaitIdle(std::chrono::seconds(120)), AsyncBlockUploader::WaitResult::kIdle);
  EXPECT_EQ(uploader.InFlight(), 0);
  EXPECT_FALSE(uploader.Failed());
  // Read without the lock, because no continuation is left to run once the uploader is idle.
  EXPECT_EQ(done_ids.size(), static_cast<size_t>(kBlocks));
  EXPECT_EQ(faults->calls, kBlocks + 1);  // the failed block was sent again

  PutBlockListRequest commit;
  commit.container = container_;
  commit.blob = "big.bin";
  // The commit follows ids, the order of submission; done_ids holds the order in which the blocks
  // happened to finish.
  for (const std::string& id : ids)
    commit.blocks.push_back({id, BlockMode::kLatest});
  auto committed = client_->PutBlockList(commit);
  ASSERT_TRUE(committed.success) << committed.error_code << " " << committed.error_message;
  auto got = Get("big.bin");
  ASSERT_TRUE(got.success);
  EXPECT_EQ(got.result.body.size(), all.size());
  EXPECT_TRUE(got.result.body == all);
}

TEST_F(AzuriteTest, AsyncUploadFailureCancelsTheRestAndSettlesEveryBlock) {
  auto faults = std::make_shared<FaultyPutBlock>();
  faults->client = client_;
  faults->failing_id = BlockIdForCounter(1);
  faults->failures_left = 1;
  faults->permanent = true;
  AsyncBlockUploaderOptions options;
  options.put_block = [faults](const PutBlockRequest& r) {
    return (*faults)(r);
  };
  ThreadPool pool("az_test_one", 1, 0);  // one worker: the blocks run in order
  AsyncBlockUploader uploader(client_, &pool, container_, "failed.bin", {}, options);
  std::mutex mutex;
  std::vector<std::string> codes(6);
  std::atomic<int> continuations{0};
  for (int i = 0; i < 6; ++i) {
    uploader.Submit(BlockIdForCounter(i), std::make_shared<std::string>(Pattern(1000, i)),
                    [&, i](const BlockUploadResult& r) {
                      std::lock_guard<std::mutex> lock(mutex);
                      codes[i] = r.outcome.success ? "ok" : r.outcome.error_code;
                      ++continuations;
                    });
  }
  ASSERT_EQ(uploader.WaitIdle(std::chrono::seconds(60)), AsyncBlockUploader::WaitResult::kIdle);
  EXPECT_EQ(continuations.load(), 6);
  EXPECT_EQ(uploader.InFlight(), 0);
  EXPECT_TRUE(uploader.Failed());
  EXPECT_EQ(uploader.FirstFailure().error_code, "InvalidBlockId");
  EXPECT_EQ(codes, (std::vector<std::string>{"ok", "InvalidBlockId", kCancelledCode, kCancelledCode,
                                             kCancelledCode, kCancelledCode}));
  // The uploader still calls put_block for the four cancelled blocks, so the injector counts 6; it
  // forwards them, and the client turns them away. Block 1 fails inside the injector, which leaves
  // block 0 as the only one stored.
  EXPECT_EQ(faults->calls, 2 + 4);  // the cancelled ones were refused before sending

  GetBlockListRequest list;
  list.container = container_;
  list.blob = "failed.bin";
  list.committed = false;
  list.uncommitted = true;
  auto blocks = client_->GetBlockList(list);
  ASSERT_TRUE(blocks.success) << blocks.error_code;
  EXPECT_EQ(blocks.result.uncommitted.size(), 1u);
}

TEST_F(AzuriteTest, BlocksThePoolDropsOrRefusesAreSettledAsCancelled) {
  ThreadPool pool("az_test_drop", 1, 0);
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false;
  std::atomic<bool> blocker_started{false};
  pool.enqueueWithStartTime(ThreadPool::Now(), [&] {
    blocker_started = true;
    std::unique_lock<std::mutex> lock(gate_mutex);
    // Holds the pool's only worker, so the blocks submitted below stay queued. The 30 s limit ends
    // the wait if the gate is never opened.
    gate_cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
  });
  // Waits until the blocker occupies the worker, so that the shutdown finds it running and the
  // three blocks behind it in the queue.
  while (!blocker_started)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  AsyncBlockUploader uploader(client_, &pool, container_, "dropped.bin");
  std::atomic<int> cancelled{0};
  auto count = [&](const BlockUploadResult& r) {
    if (r.outcome.cancelled)
      ++cancelled;
  };
  for (int i = 0; i < 3; ++i)
    uploader.Submit(BlockIdForCounter(i), std::make_shared<std::string>("x"), count);
  EXPECT_EQ(uploader.InFlight(), 3);
  // Runs on its own thread because this one still has to open the gate, and a Shutdown that waits
  // for the running task would hold it up.
  std::thread stopper([&] { pool.Shutdown(true); });  // drops the three queued blocks
  // While the gate is shut, the count can reach 0 only through the dropping of the tasks, not by
  // their running.
  while (uploader.InFlight() != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    // Set under the mutex, so the change cannot fall between the waiter's test and its sleep.
    open = true;
  }
  gate_cv.notify_all();
  stopper.join();
  EXPECT_EQ(cancelled.load(), 3);

  // A stopped pool refuses the task: the block is settled on the submitting thread.
  uploader.Submit(BlockIdForCounter(3), std::make_shared<std::string>("y"), count);
  // Checked without any wait: Submit has already run the continuation when it returns.
  EXPECT_EQ(cancelled.load(), 4);
  EXPECT_EQ(uploader.InFlight(), 0);
}

TEST_F(AzuriteTest, SharedKeyAndSasAccess) {
  ASSERT_TRUE(Put("signed", "by key").success);

  // A key that is not the account's: the service refuses the signature.
  auto wrong = MakeClient(kDevAccount, kSecondKey, "");
  auto refused = Get("signed", wrong.get());
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.http_status, 403);
  EXPECT_EQ(refused.error_code, "AuthorizationFailure");

  SasFields fields;
  fields.permissions = "racwdl";
  // The test server is reached over plain http, which the default "https" would not allow.
  fields.protocol = "https,http";
  fields.expiry = std::time(nullptr) + 3600;
  const std::string account_sas = MakeAccountSas(kDevAccount, DecodedKey(kDevKey), fields);
  // This token is passed with a leading "?", the container token further down without one; the
  // client has to take both.
  auto sas_client = MakeClient(kDevAccount, "", "?" + account_sas);
  EXPECT_EQ(Get("signed", sas_client.get()).result.body, "by key");
  auto put = Put("by sas", "written", sas_client.get());
  EXPECT_TRUE(put.success) << put.error_code << " " << put.error_message;
  ListBlobsRequest list;
  list.container = container_;
  EXPECT_EQ(sas_client->ListBlobs(list).result.items.size(), 2u);
  CopyBlobRequest copy;
  copy.container = container_;
  copy.blob = "sas copy";
  copy.source_container = container_;
  copy.source_blob = "signed";
  auto copied = sas_client->CopyBlob(copy);
  EXPECT_TRUE(copied.success) << copied.error_code << " " << copied.error_message;

  // A read-only container SAS reads but cannot write.
  SasFields read_only = fields;
  // Protocol and expiry stay as in the working token, so the refused write can only be due to the
  // permissions.
  read_only.permissions = "rl";
  auto reader = MakeClient(
      kDevAccount, "", MakeContainerSas(kDevAccount, container_, DecodedKey(kDevKey), read_only));
  EXPECT_EQ(Get("by sas", reader.get()).result.body, "written");
  auto denied = Put("not allowed", "x", reader.get());
  EXPECT_FALSE(denied.success);
  EXPECT_EQ(denied.http_status, 403);

  SasFields expired = fields;
  // A well-formed window that closed an hour ago, so the token fails by its expiry and not by an
  // end before its start.
  expired.start = std::time(nullptr) - 7200;
  expired.expiry = std::time(nullptr) - 3600;
  auto late =
      MakeClient(kDevAccount, "", MakeAccountSas(kDevAccount, DecodedKey(kDevKey), expired));
  EXPECT_EQ(Get("signed", late.get()).http_status, 403);
}

TEST_F(AzuriteTest, SecondAccountIsSeparateAndRefusesTheFirstAccountsKey) {
  auto second = MakeClient(kSecondAccount, kSecondKey, "");
  ContainerRequest c;
  c.container = container_;  // the same name, in the other account
  ASSERT_TRUE(second->CreateContainer(c).success);
  ASSERT_TRUE(Put("only-in-first", "1").success);
  // The container exists in both accounts, so the 404 is about the blob.
  EXPECT_EQ(Get("only-in-first", second.get()).http_status, 404);

  // The first account's key does not open the second account.
  auto impostor = MakeClient(kSecondAccount, kDevKey, "");
  // The blob need not exist: a bad signature is refused before the service looks for it, hence 403
  // and not 404.
  EXPECT_EQ(Get("anything", impostor.get()).http_status, 403);
  // A client signing as the first account cannot reach the second account's path.
  auto crossing = MakeClient(kDevAccount, kDevKey, "", kSecondAccount);
  EXPECT_EQ(Get("anything", crossing.get()).http_status, 403);

  // A copy names its source inside the client's own account: the first account's blob is not
  // found from the second.
  CopyBlobRequest copy;
  copy.container = container_;
  copy.blob = "copy";
  copy.source_container = container_;
  copy.source_blob = "only-in-first";
  auto o = second->CopyBlob(copy);
  EXPECT_FALSE(o.success);
  EXPECT_EQ(o.http_status, 404);
}

// Containers listed by pages with a prefix, by key and by account SAS; a wrong key is refused.
TEST_F(AzuriteTest, ContainerListingFollowsMarkersWithKeyAndSas) {
  // The suffix keeps the fixture's own container out: container_ alone does not begin with this
  // prefix.
  const std::string prefix = container_ + "-l";
  std::set<std::string> made;
  for (int i = 0; i < 5; ++i) {
    ContainerRequest c;
    c.container = prefix + std::to_string(i);
    ASSERT_TRUE(client_->CreateContainer(c).success);
    made.insert(c.container);
  }
  // Leaves the permissions at the default "rl", whose "l" is what a listing needs.
  SasFields fields;
  fields.protocol = "https,http";
  fields.expiry = std::time(nullptr) + 3600;
  auto sas_client =
      MakeClient(kDevAccount, "", "?" + MakeAccountSas(kDevAccount, DecodedKey(kDevKey), fields));
  for (AzureBlobClient* client : {client_.get(), sas_client.get()}) {
    std::set<std::string> seen;
    ListContainersRequest r;
    r.prefix = prefix;
    r.max_results = 2;
    int pages = 0;
    do {
      auto o = client->ListContainers(r);
      ASSERT_TRUE(o.success) << o.error_code << " " << o.error_message;
      EXPECT_LE(o.result.items.size(), 2u);
      for (const auto& item : o.result.items) {
        EXPECT_GT(item.last_modified_ms, 0) << item.last_modified;
        seen.insert(item.name);
      }
      r.marker = o.result.next_marker;
      // A marker that never became empty would loop for ever; the limit is well above the three
      // pages expected.
      ASSERT_LT(++pages, 10);
    } while (!r.marker.empty());
    EXPECT_EQ(seen, made);
    // Five containers at two to a page make 2 + 2 + 1.
    EXPECT_EQ(pages, 3);
  }
  auto wrong = MakeClient(kDevAccount, kSecondKey, "");
  auto refused = wrong->ListContainers({});
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.http_status, 403);
}

TEST_F(AzuriteTest, CancellingAStreamedUploadEndsItAndStoresNothing) {
  // The body trickles out (64 KiB every 5 ms) so that the transfer is still running when the
  // token is cancelled; uncancelled it would take about 5 s.
  constexpr int64_t kSize = 64 << 20;
  int64_t produced = 0;
  PutBlobRequest r;
  r.container = container_;
  r.blob = "streamed";
  r.body_size = kSize;
  r.body_source = [&produced](char* buffer, size_t size) -> int64_t {
    // Limited by the buffer, by 64 KiB and by what is left, so 0 is returned once the whole size
    // has been produced. 64 MiB is 1024 full pieces, which at 5 ms each take 5.12 s.
    const int64_t n = std::min<int64_t>({static_cast<int64_t>(size), 65536, kSize - produced});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::memset(buffer, 'z', static_cast<size_t>(n));
    produced += n;
    return n;
  };
  CancellationSource source;
  r.cancel = source.Token();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    source.Cancel();
  });
  auto o = client_->PutBlob(r);
  canceller.join();
  EXPECT_FALSE(o.success);
  EXPECT_TRUE(o.cancelled) << o.error_code << " " << o.error_message;
  // Shows that the body was cut off while being read, and not cancelled after it had been sent
  // whole.
  EXPECT_LT(produced, kSize);
  // A single put stores the blob only when the whole body has arrived, so the part sent leaves
  // nothing.
  EXPECT_EQ(Head("streamed").http_status, 404);
}

TEST_F(AzuriteTest, CancelledTokenStopsARequestBeforeItIsSent) {
  CancellationSource source;
  // Cancelled before the token is taken: Token shares the source's state, so the request sees it
  // from the start.
  source.Cancel();
  PutBlobRequest r;
  r.container = container_;
  r.blob = "never";
  r.body = "x";
  r.cancel = source.Token();
  auto o = client_->PutBlob(r);
  EXPECT_FALSE(o.success);
  EXPECT_TRUE(o.cancelled);
  EXPECT_EQ(o.error_code, kCancelledCode);
  EXPECT_EQ(Head("never").http_status, 404);
}

}  // namespace
}  // namespace tovi::azure
