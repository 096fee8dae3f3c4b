// Attribute objects on a real S3 server (moto_server on 127.0.0.1): a directory consolidated
// over the object-store interface through the S3 wire client, parsed back to the same
// attributes, and object metadata with raw ACL hash bytes surviving the request headers. The
// store here is a small adapter of the test; the file system brings its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "TestSupport.h"
#include "cloudapi/s3/S3ApiClient.h"
#include "cloudapi/s3/tests/MotoServer.h"
#include "tovifs/attributes/Consolidators.h"
#include "tovifs/attributes/HiddenObjects.h"
#include "tovifs/attributes/RecordParser.h"

namespace tovi {
namespace {

using ::tovi::testing::MotoServer;
using ::tovi::testing::ParseLocation;

// Runs the attribute code against a local S3 server shared by the suite, with a fresh bucket for
// each test. S3Store turns each store call into one client request, and this function maps the
// outcome back: success gives a default result, status 404 becomes kNotFound, and other failures
// become kError with status and message kept. The first test reads a directory, consolidates it
// and reads it again through that adapter. The second talks to the client directly, because the
// store interface carries no metadata.
StoreResult ResultOf(const s3api::OutcomeBase& o) {
  if (o.IsSuccess())
    return {};
  return StoreResult{o.http_status == 404 ? StoreStatus::kNotFound : StoreStatus::kError,
                     static_cast<int>(o.http_status), o.error_code + " " + o.error_message};
}

// Reads the six leading numbers and ignores what follows, such as a fraction or a zone letter.
// Fewer than six numbers give 0. For example, 1970-01-02T00:00:00.000Z gives 86400000.
uint64_t IsoMillis(const std::string& text) {
  std::tm tm{};
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
    return 0;
  // std::tm counts years from 1900 and months from 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm takes the fields as UTC; mktime would shift them by the local time zone.
  return static_cast<uint64_t>(timegm(&tm)) * 1000;
}

// Borrows the client without owning it, so the client must outlive the store.
class S3Store : public AttributeObjectStore {
 public:
  explicit S3Store(s3api::S3ApiClient* client) : client_(client) {}
  // Fetches one page per call; the caller repeats the call with next_token until it is empty. A
  // failed request leaves the page untouched.
  StoreResult ListPage(const std::string& bucket, const std::string& prefix,
                       const std::string& delimiter, const std::string& token,
                       StorePage& page) override {
    s3api::ListObjectsV2Request r;
    r.bucket = bucket;
    r.prefix = prefix;
    r.delimiter = delimiter;
    r.continuation_token = token;
    auto o = client_->ListObjectsV2(r);
    if (!o.IsSuccess())
      return ResultOf(o);
    for (const auto& s : o.result.objects)
      page.objects.push_back(
          StoreObject{s.key, static_cast<uint64_t>(s.size), IsoMillis(s.last_modified)});
    page.common_prefixes = o.result.common_prefixes;
    // The token is cleared unless the server says the list was cut, since an empty token marks the
    // last page.
    page.next_token = o.result.is_truncated ? o.result.next_continuation_token : "";
    return {};
  }
  StoreResult Put(const std::string& bucket, const std::string& key,
                  const std::string& content) override {
    s3api::PutObjectRequest r;
    r.bucket = bucket;
    r.key = key;
    r.body = content;
    return ResultOf(client_->PutObject(r));
  }
  StoreResult Get(const std::string& bucket, const std::string& key,
                  std::string& content) override {
    s3api::GetObjectRequest r;
    r.bucket = bucket;
    r.key = key;
    auto o = client_->GetObject(r);
    // The content is overwritten even when the request fails, so callers must look at the result
    // first.
    content = o.result.body;
    return ResultOf(o);
  }
  StoreResult Delete(const std::string& bucket, const std::string& key) override {
    s3api::DeleteObjectRequest r;
    r.bucket = bucket;
    r.key = key;
    return ResultOf(client_->DeleteObject(r));
  }
  StoreResult Head(const std::string& bucket, const std::string& key) override {
    s3api::HeadObjectRequest r;
    r.bucket = bucket;
    r.key = key;
    return ResultOf(client_->HeadObject(r));
  }

 private:
  s3api::S3ApiClient* client_;
};

class S3StoreMotoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<MotoServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can use client_ and
    // store_ without checking them.
    ASSERT_TRUE(server_ && server_->ready()) << "moto_server did not start";
    s3api::S3ClientConfig c;
    c.endpoint = server_->Endpoint();
    c.region = "us-east-1";
    // The bucket goes into the path, because a bucket name put in front of a numeric host address
    // would not resolve.
    c.virtual_addressing = false;
    c.credentials = {"testing", "testing", ""};
    c.http.connect_timeout_ms = 10000;
    c.http.stall_timeout_ms = 60000;
    client_ = std::make_unique<s3api::S3ApiClient>(c);
    // The server outlives the single test, so the counter keeps the objects of one test out of the
    // listings of another.
    bucket_ = "qb-attrs-" + std::to_string(++counter_);
    s3api::BucketRequest b;
    b.bucket = bucket_;
    auto o = client_->CreateBucket(b);
    ASSERT_TRUE(o.IsSuccess()) << o.error_code << " " << o.error_message;
    store_ = std::make_unique<S3Store>(client_.get());
  }

  static std::unique_ptr<MotoServer> server_;
  static std::atomic<int> counter_;
  // Declared before store_ and so destroyed after it, which keeps the pointer inside the store
  // valid.
  std::unique_ptr<s3api::S3ApiClient> client_;
  std::unique_ptr<S3Store> store_;
  std::string bucket_;
};
std::unique_ptr<MotoServer> S3StoreMotoTest::server_;
std::atomic<int> S3StoreMotoTest::counter_{0};

TEST_F(S3StoreMotoTest, DirectoryConsolidatesOnARealServer) {
  ConsolidationSettings settings;
  settings.parser = ParseLocation;
  settings.max_name_length = 1024;
  StoreDirectoryOps ops(store_.get(), settings);
  const std::string dir = "s3://" + bucket_ + "/d/";
  // The record times start 18000 s in the past, well beyond the 3600 given to the consolidator
  // below.
  const int64_t old = static_cast<int64_t>(std::time(nullptr)) - 5 * 3600;
  for (int i = 0; i < 4; ++i) {
    const std::string object = dir + "f" + std::to_string(i);
    ASSERT_TRUE(store_->Put(bucket_, "d/f" + std::to_string(i), "x").ok());
    PosixAttributes r;
    r.record_hash = Hash128::ToBytes(LocationHash(ParseLocation(object)));
    // Modes 0600 to 0603 differ for each object, so attributes swapped between objects would show
    // up.
    r.st_mode = static_cast<uint16_t>(0600 + i);
    r.st_ctim = {old + i, 0};
    r.timestamp_nsec = (old + i) * 1000000000;
    // The marker objects have empty bodies; the attributes are held in the key.
    for (const auto& [key, part] : EncodeAttributeMarker(r, 0, 0, 1024, false))
      ASSERT_TRUE(store_->Put(bucket_, "d/" + std::string(kHiddenDir) + key + part, "").ok());
  }
  // Lists and parses the directory anew on each call and returns the mode by location hash, so two
  // calls can be compared directly.
  auto parse = [&] {
    RecordList objects, attrs;
    EXPECT_TRUE(ops.GetDirectoryAttributes(dir, objects, attrs));
    PosixRecordMap result;
    AclMap acls;
    RecordList links;
    ParseRecords(result, ParseLocation, attrs, objects, acls, links, dir, nullptr, nullptr);
    std::map<std::string, uint16_t> modes;
    for (const auto& [hash, r] : result)
      modes[hash] = r.st_mode;
    return modes;
  };
  const auto before = parse();
  // Without this count, two empty results would compare equal at the end and the test would prove
  // nothing.
  ASSERT_EQ(before.size(), 4u);
  ClientFSRecursiveAttributeConsolidator consolidator(&ops, 3600, 300, [] { return false; });
  ASSERT_TRUE(consolidator.Run(dir));
  StorePage page;
  // With no delimiter the listing descends into all subfolders of the hidden directory.
  ASSERT_TRUE(store_->ListPage(bucket_, "d/" + std::string(kHiddenDir), "", "", page).ok());
  ASSERT_FALSE(page.objects.empty());
  // Any key outside "M/" would be a single marker that the consolidation left behind.
  for (const StoreObject& o : page.objects)
    EXPECT_NE(o.key.find(std::string(kHiddenDir) + "M/"), std::string::npos) << o.key;
  EXPECT_EQ(parse(), before);
}

TEST_F(S3StoreMotoTest, RawAclBytesInObjectMetadataArriveUnchanged) {
  PosixAttributes r;
  r.st_uid = 1000;
  r.st_mode = 0100644;
  // The explicit length is needed because the value holds a zero byte, at which a plain literal
  // would end.
  r.acl_hash = std::string("\r\n\x00\xFF", 4);
  r.default_acl_hash = std::string("\x7F\x01\"\x80", 4);
  s3api::PutObjectRequest put;
  put.bucket = bucket_;
  put.key = "f";
  put.body = "x";
  for (const auto& [key, value] : BuildPosixMetadata(r, kMetadataStyleS3))
    put.metadata[key] = value;
  ASSERT_TRUE(client_->PutObject(put).IsSuccess());
  s3api::HeadObjectRequest head;
  head.bucket = bucket_;
  head.key = "f";
  auto h = client_->HeadObject(head);
  ASSERT_TRUE(h.IsSuccess());
  // The test calls neither the encoder nor the decoder, so equality here shows that the client
  // applies both. A missing header would read as an empty string and fail.
  EXPECT_EQ(h.result.metadata["tovi-posix-acl"], r.acl_hash);
  EXPECT_EQ(h.result.metadata["tovi-posix-acl-default"], r.default_acl_hash);
  EXPECT_EQ(h.result.metadata["tovi-permissions"], "0100644");
}

}  // namespace
}  // namespace tovi
