// The consolidation over the object clients of the cloud back ends, one test body over the
// in-memory object store and a real S3 server (moto_server on 127.0.0.1 through the S3 wire
// client): a directory consolidated and parsed back to the same attributes, a definite 404,
// and object metadata with raw ACL hash bytes surviving the request headers.
#include "tovifs/attributes/ObjectClientStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>

#include "TestSupport.h"
#include "cloudapi/objects/testsupport/MemoryObjectStore.h"
#include "cloudapi/objects/S3ObjectClient.h"
#include "cloudapi/s3/tests/MotoServer.h"
#include "tovifs/attributes/Consolidators.h"
#include "tovifs/attributes/HiddenObjects.h"
#include "tovifs/attributes/RecordParser.h"

namespace tovi {
namespace {

using ::tovi::testing::MotoServer;
using ::tovi::testing::ParseLocation;

// The parameter selects the back end. Each test gets a new client, store and bucket, while the
// server process is shared by the whole suite because starting it is the slow part.
class ObjectClientStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Stops the shared server once the suite's last test is done, rather than leaving it to static
  // destruction at exit.
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (GetParam() == "moto") {
      // Started by the first "moto" test and reused by later ones; a run of the "memory" tests
      // alone never starts it.
      if (!server_)
        server_ = std::make_unique<MotoServer>();
      // A fatal failure in SetUp keeps the test body from running, so no test goes on with a null
      // client_.
      ASSERT_TRUE(server_->ready()) << "moto_server did not start";
      s3api::S3ClientConfig c;
      c.endpoint = server_->Endpoint();
      c.region = "us-east-1";
      c.virtual_addressing = false;
      c.credentials = {"testing", "testing", ""};
      c.http.connect_timeout_ms = 10000;
      c.http.stall_timeout_ms = 60000;
      client_ = std::make_unique<objects::S3ObjectClient>(c);
    } else {
      client_ = std::make_unique<objects::MemoryObjectStore>();
    }
    // The server outlives the single test and keeps its buckets, so a counter gives every test a
    // bucket name of its own.
    bucket_ = "qb-attrs-" + std::to_string(++counter_);
    ASSERT_TRUE(client_->CreateBucket(bucket_).ok());
    store_ = std::make_unique<ObjectClientStore>(client_.get());
  }

  static std::unique_ptr<MotoServer> server_;
  static std::atomic<int> counter_;
  // store_ holds a raw pointer to client_. Members are destroyed in reverse order of declaration,
  // so client_ has to stay declared before store_.
  std::unique_ptr<objects::ObjectClient> client_;
  std::unique_ptr<ObjectClientStore> store_;
  std::string bucket_;
};
std::unique_ptr<MotoServer> ObjectClientStoreTest::server_;
std::atomic<int> ObjectClientStoreTest::counter_{0};

TEST_P(ObjectClientStoreTest, DirectoryConsolidatesAndParsesBack) {
  ConsolidationSettings settings;
  settings.parser = ParseLocation;
  settings.max_name_length = 1024;
  StoreDirectoryOps ops(store_.get(), settings);
  const std::string dir = "s3://" + bucket_ + "/d/";
  // Five hours back is well beyond the 3600 and 300 seconds handed to the consolidator below, so
  // the records are old enough to be consolidated although their objects have only just been
  // written.
  const int64_t old = static_cast<int64_t>(std::time(nullptr)) - 5 * 3600;
  for (int i = 0; i < 4; ++i) {
    const std::string object = dir + "f" + std::to_string(i);
    ASSERT_TRUE(store_->Put(bucket_, "d/f" + std::to_string(i), "x").ok());
    PosixAttributes r;
    // The hash of the object's location ties the attributes to the object. It also supplies the
    // key text of the marker name; without it the loop below would store nothing.
    r.record_hash = Hash128::ToBytes(LocationHash(ParseLocation(object)));
    // Modes 0600 to 0603 and four different change times make a mix-up between files visible.
    r.st_mode = static_cast<uint16_t>(0600 + i);
    r.st_ctim = {old + i, 0};
    r.timestamp_nsec = (old + i) * 1000000000;
    // The attributes travel entirely in the object name, key text followed by the part; the
    // content is empty.
    for (const auto& [key, part] : EncodeAttributeMarker(r, 0, 0, 1024, false))
      ASSERT_TRUE(store_->Put(bucket_, "d/" + std::string(kHiddenDir) + key + part, "").ok());
  }
  // Lists and parses the directory afresh, then keeps only mode and change time per hash. The
  // sorted map makes the results before and after consolidation comparable whatever order the
  // records come in.
  auto parse = [&] {
    RecordList objects, attrs;
    EXPECT_TRUE(ops.GetDirectoryAttributes(dir, objects, attrs));
    PosixRecordMap result;
    AclMap acls;
    RecordList links;
    ParseRecords(result, ParseLocation, attrs, objects, acls, links, dir, nullptr, nullptr);
    std::map<std::string, std::pair<uint16_t, int64_t>> modes;
    for (const auto& [hash, r] : result)
      modes[hash] = {r.st_mode, r.st_ctim.sec};
    return modes;
  };
  const auto before = parse();
  ASSERT_EQ(before.size(), 4u);
  ClientFSRecursiveAttributeConsolidator consolidator(&ops, 3600, 300, [] { return false; });
  ASSERT_TRUE(consolidator.Run(dir));
  StorePage page;
  // Looks at the hidden folder directly: every object left must lie under "M/", so the single
  // records have to be gone and not merely joined by a consolidated copy.
  ASSERT_TRUE(store_->ListPage(bucket_, "d/" + std::string(kHiddenDir), "", "", page).ok());
  ASSERT_FALSE(page.objects.empty());
  for (const StoreObject& o : page.objects)
    EXPECT_NE(o.key.find(std::string(kHiddenDir) + "M/"), std::string::npos) << o.key;
  EXPECT_EQ(parse(), before);
}

TEST_P(ObjectClientStoreTest, OnlyAMissingKeyIsNotFound) {
  EXPECT_EQ(store_->Head(bucket_, "absent").status, StoreStatus::kNotFound);
  std::string content;
  EXPECT_EQ(store_->Get(bucket_, "absent", content).status, StoreStatus::kNotFound);
  StorePage page;
  // Only failure is required for a missing bucket, not a particular status.
  EXPECT_EQ(store_->ListPage("qb-no-such-bucket-x", "", "", "", page).status == StoreStatus::kOk,
            false);
  ASSERT_TRUE(store_->Put(bucket_, "here", "abc").ok());
  EXPECT_TRUE(store_->Head(bucket_, "here").ok());
  ASSERT_TRUE(store_->ListPage(bucket_, "", "", "", page).ok());
  ASSERT_EQ(page.objects.size(), 1u);
  // Milliseconds, like mtime_ms; the tolerance of 120000 allows two minutes between the clocks.
  const uint64_t now_ms = static_cast<uint64_t>(std::time(nullptr)) * 1000;
  EXPECT_NEAR(static_cast<double>(page.objects[0].mtime_ms), static_cast<double>(now_ms), 120000);
}

TEST_P(ObjectClientStoreTest, RawAclBytesInObjectMetadataArriveUnchanged) {
  PosixAttributes r;
  r.st_uid = 1000;
  r.st_mode = 0100644;
  // CR, LF and NUL cannot stand raw in an HTTP header value. The explicit length keeps the string
  // from ending at the NUL.
  r.acl_hash = std::string("\r\n\x00\xFF", 4);
  r.default_acl_hash = std::string("\x7F\x01\"\x80", 4);
  objects::PutOptions options;
  for (const auto& [key, value] : BuildPosixMetadata(r, kMetadataStyleS3))
    options.metadata[key] = value;
  // Goes through the client itself, since the metadata is passed in its PutOptions. Head must give
  // back the original bytes, with any header encoding undone.
  ASSERT_TRUE(client_->Put(bucket_, "f", "x", options).ok());
  auto h = client_->Head(bucket_, "f");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h.value.metadata["tovi-posix-acl"], r.acl_hash);
  EXPECT_EQ(h.value.metadata["tovi-posix-acl-default"], r.default_acl_hash);
  // The mode is kept as octal text with its file type bits, not just the permissions 0644.
  EXPECT_EQ(h.value.metadata["tovi-permissions"], "0100644");
}

// The parameter doubles as the test name suffix, so one back end can be picked with a gtest
// filter.
INSTANTIATE_TEST_SUITE_P(Stores, ObjectClientStoreTest, ::testing::Values("memory", "moto"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tovi
