// The S3 client against a real moto_server on 127.0.0.1, or against the S3 server named by
// TOVI_TEST_S3_ENDPOINT (with TOVI_TEST_S3_ACCESS_KEY, _SECRET_KEY and _REGION), such as the gateway
// bench/s3-server starts. The signing test always uses its own moto_server.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cloudapi/http/tests/FaultProxy.h"
#include "cloudapi/s3/S3ApiClient.h"
#include "cloudapi/s3/SigV4Signer.h"
#include "cloudapi/s3/tests/MotoServer.h"
#include "tovifs/foundation/Crc32c.h"

namespace tovi::s3api {
namespace {

using tovi::testing::MotoServer;

S3ClientConfig MotoConfig(const std::string& endpoint) {
  S3ClientConfig c;
  c.endpoint = endpoint;
  c.region = "us-east-1";
  c.virtual_addressing = false;
  c.credentials = {"testing", "testing", ""};
  c.http.connect_timeout_ms = 10000;
  c.http.stall_timeout_ms = 60000;
  return c;
}

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

bool External() { return Env("TOVI_TEST_S3_ENDPOINT") != nullptr; }

S3ClientConfig ExternalConfig() {
  S3ClientConfig c = MotoConfig(Env("TOVI_TEST_S3_ENDPOINT"));
  c.region = Env("TOVI_TEST_S3_REGION") ? Env("TOVI_TEST_S3_REGION") : "us-east-1";
  c.credentials = {Env("TOVI_TEST_S3_ACCESS_KEY") ? Env("TOVI_TEST_S3_ACCESS_KEY") : "",
                   Env("TOVI_TEST_S3_SECRET_KEY") ? Env("TOVI_TEST_S3_SECRET_KEY") : "", ""};
  return c;
}

// Deterministic bytes, different for every offset, so misplaced ranges show.
std::string Pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

class S3MotoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!External())
      server_ = std::make_unique<MotoServer>();
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (External()) {
      client_ = std::make_unique<S3ApiClient>(ExternalConfig());
    } else {
      ASSERT_TRUE(server_ && server_->ready()) << "moto_server did not start";
      client_ = std::make_unique<S3ApiClient>(MotoConfig(server_->Endpoint()));
    }
    // The process id keeps runs apart on a server that outlives them.
    bucket_ =
        "qb-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_) + "-" +
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).substr(0, 20);
    for (char& c : bucket_) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    BucketRequest b;
    b.bucket = bucket_;
    auto o = client_->CreateBucket(b);
    ASSERT_TRUE(o.IsSuccess()) << o.error_code << " " << o.error_message;
  }

  // A FAULT INJECTOR in front of the moto_server of the suite (null when its endpoint names no
  // port).
  static std::unique_ptr<tovi::testing::FaultProxy> ProxyInFrontOfMoto() {
    const std::string endpoint = server_->Endpoint();
    const size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos)
      return nullptr;
    return std::make_unique<tovi::testing::FaultProxy>(std::atoi(endpoint.c_str() + colon + 1));
  }

  Outcome<PutObjectResult> Put(const std::string& key, std::string_view body) {
    PutObjectRequest r;
    r.bucket = bucket_;
    r.key = key;
    r.body = body;
    return client_->PutObject(r);
  }
  std::string Get(const std::string& key, int64_t first = -1, int64_t last = -1) {
    GetObjectRequest r;
    r.bucket = bucket_;
    r.key = key;
    r.range_first = first;
    r.range_last = last;
    auto o = client_->GetObject(r);
    EXPECT_TRUE(o.IsSuccess()) << key << ": " << o.error_code;
    return o.result.body;
  }

  static std::unique_ptr<MotoServer> server_;
  static std::atomic<int> counter_;
  std::unique_ptr<S3ApiClient> client_;
  std::string bucket_;
};
std::unique_ptr<MotoServer> S3MotoTest::server_;
std::atomic<int> S3MotoTest::counter_{0};

TEST_F(S3MotoTest, ObjectRoundTripWithMetadataAndOptions) {
  struct Case {
    const char* name;
    Encryption encryption;
    std::string storage_class;
    std::string acl;
    bool request_payer;
  };
  const Case kCases[] = {
      {"plain", {}, "", "", false},
      {"sse-s3", {"AES256", "", {}}, "", "", false},
      {"sse-kms", {"aws:kms", "alias/quillbridge-test", {}}, "", "", false},
      {"storage class, acl, requester pays", {}, "STANDARD_IA", "bucket-owner-full-control", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (External() && (!c.encryption.sse.empty() || !c.storage_class.empty())) {
      std::cout << "[ SKIPPED  ] " << c.name
                << ": the gateway needs HTTPS for encryption and has one storage class\n";
      continue;
    }
    const std::string key = std::string("dir/") + c.name + " obj+1.txt";
    const std::string body = Pattern(1000, 7);
    PutObjectRequest put;
    put.bucket = bucket_;
    put.key = key;
    put.body = body;
    put.content_type = "text/plain";
    put.content_headers = {"max-age=60", "attachment; filename=\"a b.txt\"", "identity", "en",
                           "/elsewhere"};
    put.metadata = {{"mode", "0644"}, {"title", "caf\xc3\xa9 \xe2\x82\xac"}};
    put.encryption = c.encryption;
    put.storage_class = c.storage_class;
    put.acl = c.acl;
    put.request_payer = c.request_payer;
    auto p = client_->PutObject(put);
    ASSERT_TRUE(p.IsSuccess()) << p.error_code << " " << p.error_message;
    EXPECT_FALSE(p.result.etag.empty());

    HeadObjectRequest head;
    head.bucket = bucket_;
    head.key = key;
    auto h = client_->HeadObject(head);
    ASSERT_TRUE(h.IsSuccess()) << h.error_code;
    EXPECT_EQ(h.result.content_length, 1000);
    EXPECT_EQ(h.result.content_type, "text/plain");
    EXPECT_EQ(h.result.content_headers.cache_control, "max-age=60");
    EXPECT_EQ(h.result.content_headers.content_disposition, "attachment; filename=\"a b.txt\"");
    EXPECT_EQ(h.result.content_headers.content_language, "en");
    EXPECT_EQ(h.result.content_headers.website_redirect_location, "/elsewhere");
    EXPECT_EQ(h.result.metadata["mode"], "0644");
    EXPECT_EQ(h.result.metadata["title"], "caf\xc3\xa9 \xe2\x82\xac");
    if (!c.encryption.sse.empty()) {
      EXPECT_EQ(h.result.server_side_encryption, c.encryption.sse);
    }
    if (!c.storage_class.empty()) {
      EXPECT_EQ(h.result.storage_class, c.storage_class);
    }
    EXPECT_EQ(Get(key), body);

    DeleteObjectRequest del;
    del.bucket = bucket_;
    del.key = key;
    ASSERT_TRUE(client_->DeleteObject(del).IsSuccess());
    auto gone = client_->HeadObject(head);
    EXPECT_FALSE(gone.IsSuccess());
    EXPECT_EQ(gone.http_status, 404);
    EXPECT_FALSE(gone.retryable);
  }
}

TEST_F(S3MotoTest, MissingObjectReportsServiceErrorCode) {
  GetObjectRequest r;
  r.bucket = bucket_;
  r.key = "absent";
  auto o = client_->GetObject(r);
  EXPECT_FALSE(o.IsSuccess());
  EXPECT_EQ(o.http_status, 404);
  EXPECT_EQ(o.error_code, "NoSuchKey");
  EXPECT_FALSE(o.retryable);
  r.bucket = bucket_ + "-absent";
  o = client_->GetObject(r);
  EXPECT_EQ(o.error_code, "NoSuchBucket");
}

TEST_F(S3MotoTest, KeysWithDotSegmentsAndSpecialCharactersStayExact) {
  const std::vector<std::string> keys = {
      "a/../b",  "./c",   "d/./e", "f//g",
      "h?i#j%k", "l+m n", "o%2Fp", "\xe6\x97\xa5\xe6\x9c\xac/\xc3\xa9"};
  for (const auto& k : keys) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(Put(k, "v:" + k).IsSuccess());
  }
  std::vector<std::string> expected = keys;
  std::sort(expected.begin(), expected.end());
  for (bool url_encoded : {false, true}) {
    SCOPED_TRACE(url_encoded);
    ListObjectsV2Request list;
    list.bucket = bucket_;
    list.url_encoded_names = url_encoded;
    auto o = client_->ListObjectsV2(list);
    ASSERT_TRUE(o.IsSuccess());
    std::vector<std::string> listed;
    for (const auto& s : o.result.objects) {
      listed.push_back(s.key);
    }
    EXPECT_EQ(listed, expected);
  }
  for (const auto& k : keys) {
    SCOPED_TRACE(k);
    EXPECT_EQ(Get(k), "v:" + k);
  }
}

// Keys XML and URLs treat specially survive copy, the encoded listing and the batch delete.
TEST_F(S3MotoTest, AwkwardKeysCopyListAndBatchDelete) {
  const std::vector<std::string> keys = {"a&b<c>", "q\"'", "sp ace+plus", "pct%41", "h?i#j",
                                         "\xc3\xa9t\xc3\xa9"};
  std::vector<std::string> all;
  for (const auto& k : keys) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(Put(k, "v:" + k).IsSuccess());
    CopyObjectRequest copy;
    copy.bucket = bucket_;
    copy.key = "copy/" + k;
    copy.source_bucket = bucket_;
    copy.source_key = k;
    auto c = client_->CopyObject(copy);
    ASSERT_TRUE(c.IsSuccess()) << c.error_code << " " << c.error_message;
    EXPECT_EQ(Get("copy/" + k), "v:" + k);
    all.push_back(k);
    all.push_back("copy/" + k);
  }
  std::sort(all.begin(), all.end());
  ListObjectsV2Request list;
  list.bucket = bucket_;
  auto l = client_->ListObjectsV2(list);
  ASSERT_TRUE(l.IsSuccess());
  std::vector<std::string> listed;
  for (const auto& o : l.result.objects)
    listed.push_back(o.key);
  EXPECT_EQ(listed, all);

  DeleteObjectsRequest del;
  del.bucket = bucket_;
  del.keys = all;
  auto d = client_->DeleteObjects(del);
  ASSERT_TRUE(d.IsSuccess()) << d.error_code;
  EXPECT_TRUE(d.result.errors.empty());
  auto after = client_->ListObjectsV2(list);
  ASSERT_TRUE(after.IsSuccess());
  EXPECT_TRUE(after.result.objects.empty());
}

// Metadata values HTTP would trim or libcurl drop travel encoded, are signed as sent (moto
// checks the signature) and read back exactly.
TEST_F(S3MotoTest, MetadataValuesWithBlanksAndLookalikesRoundTrip) {
  PutObjectRequest put;
  put.bucket = bucket_;
  put.key = "meta";
  put.body = "x";
  put.metadata = {{"blank", "   "},
                  {"lead", " x"},
                  {"trail", "x "},
                  {"tab", "a\tb"},
                  {"lookalike", "=?UTF-8?B?aGVsbG8=?="},
                  {"encodedlookalike", "=?UTF-8?B?Y2Fmw6k=?="},
                  {"utf8", "caf\xc3\xa9"}};
  auto p = client_->PutObject(put);
  ASSERT_TRUE(p.IsSuccess()) << p.error_code << " " << p.error_message;
  HeadObjectRequest head;
  head.bucket = bucket_;
  head.key = "meta";
  auto h = client_->HeadObject(head);
  ASSERT_TRUE(h.IsSuccess());
  EXPECT_EQ(h.result.metadata, put.metadata);
}

// moto honours If-None-Match on PutObject and CompleteMultipartUpload and ignores it on
// CopyObject, as it ignores copy-source-if-match; it honours If-Match on PutObject and ignores
// it on CompleteMultipartUpload; it honours If-Match on DeleteObject and ignores a key's ETag in
// DeleteObjects. The probes find exactly that and leave nothing behind.
TEST_F(S3MotoTest, ProbeFindsWhichWritesHonourIfNoneMatch) {
  const ConditionalWriteSupport support = client_->ProbeConditionalWrites(bucket_, "probe/");
  if (!External()) {  // what moto does; another server only has to be probed cleanly
  EXPECT_EQ(support.put, ConditionalSupport::kHonoured);
  EXPECT_EQ(support.copy, ConditionalSupport::kIgnored);
  EXPECT_EQ(support.complete, ConditionalSupport::kHonoured);
  EXPECT_EQ(support.copy_source_if_match, ConditionalSupport::kIgnored);
  EXPECT_EQ(support.put_if_match, ConditionalSupport::kHonoured);
  EXPECT_EQ(support.complete_if_match, ConditionalSupport::kIgnored);
  const ConditionalDeleteSupport deletes = client_->ProbeConditionalDeletes(bucket_, "probe/");
  EXPECT_EQ(deletes.if_match, ConditionalSupport::kHonoured);
  EXPECT_EQ(deletes.batch_etag, ConditionalSupport::kIgnored);
  }
  ListObjectsV2Request list;
  list.bucket = bucket_;
  auto l = client_->ListObjectsV2(list);
  ASSERT_TRUE(l.IsSuccess());
  EXPECT_TRUE(l.result.objects.empty());
}

// A probe upload whose opening the service made but whose answer was lost (the FAULT INJECTOR
// FaultProxy answers 500 after moto has done the request, once for each opening) is ended by the
// probe: no upload of the scratch key stays open.
TEST_F(S3MotoTest, ProbeLeavesNoUploadOpenWhenAnOpeningsAnswerIsLost) {
  if (External())
    GTEST_SKIP() << "runs against moto behind the fault proxy";
  auto front = ProxyInFrontOfMoto();
  ASSERT_NE(front, nullptr) << server_->Endpoint();
  tovi::testing::FaultProxy& proxy = *front;
  S3ApiClient client(MotoConfig(proxy.Url()));
  proxy.Arm({"POST", "?uploads", tovi::testing::FaultProxy::Action::kServerErrorAfterApply, 2});
  client.ProbeConditionalWrites(bucket_, "lost/");
  proxy.Clear();
  ListMultipartUploadsRequest list;
  list.bucket = bucket_;
  list.prefix = "lost/";
  auto open = client_->ListMultipartUploads(list);
  ASSERT_TRUE(open.IsSuccess()) << open.error_code;
  EXPECT_TRUE(open.result.uploads.empty()) << open.result.uploads.size() << " uploads left open";
}

// A service that refuses every PUT or DELETE carrying If-Match, its own version's too (the FAULT
// INJECTOR FaultProxy answers 412 to each in moto's place, as Ceph's gateway 16 does to a quoted
// ETag on a PUT): the probe does not take If-Match on that request for honoured, so stores, or
// deletes, do not go with it (a delete refused every time would leave each removed file).
TEST_F(S3MotoTest, ProbeDoesNotTrustIfMatchThatRefusesTheObjectsOwnVersion) {
  if (External())
    GTEST_SKIP() << "runs against moto behind the fault proxy";
  struct Case {
    const char* what;
    const char* method;
    std::string refused_prefix;  // of the If-Match values refused; "" refuses every one
    bool honoured;
    bool bare;
  };
  const Case kCases[] = {
      {"every If-Match refused", "PUT", "", false, false},
      // As Ceph's gateway 16: the quoted form of the object's own ETag is refused, the bare
      // one taken (and a bare ETag no object has refused, as moto does).
      {"quoted If-Match refused", "PUT", "\"", true, true},
      {"every If-Match of a delete refused", "DELETE", "", true, false},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    auto front = ProxyInFrontOfMoto();
    ASSERT_NE(front, nullptr) << server_->Endpoint();
    tovi::testing::FaultProxy& proxy = *front;
    S3ApiClient client(MotoConfig(proxy.Url()));
    proxy.Arm(tovi::testing::FaultProxy::RefuseIfMatch(c.method, c.refused_prefix));
    const std::string prefix = "refusing" + std::to_string(++n) + "/";
    const ConditionalWriteSupport support = client.ProbeConditionalWrites(bucket_, prefix);
    const ConditionalDeleteSupport deletes = client.ProbeConditionalDeletes(bucket_, prefix);
    proxy.Clear();
    EXPECT_EQ(support.put_if_match == ConditionalSupport::kHonoured, c.honoured);
    EXPECT_EQ(support.put_if_match_bare, c.bare);
    EXPECT_EQ(support.put, ConditionalSupport::kHonoured);  // If-None-Match is judged as before
    // moto's delete If-Match is honoured unless the proxy refuses it.
    EXPECT_EQ(deletes.if_match == ConditionalSupport::kHonoured, std::string(c.method) != "DELETE");
  }
}

TEST_F(S3MotoTest, ConditionalCreateIsRefusedWith412WhenTheKeyExists) {
  if (External() &&
      client_->ProbeConditionalWrites(bucket_, "probe/").put != ConditionalSupport::kHonoured)
    GTEST_SKIP() << "the server does not honour If-None-Match on PUT";
  PutObjectRequest r;
  r.bucket = bucket_;
  r.key = "once";
  r.body = "first";
  r.if_none_match = true;
  ASSERT_TRUE(client_->PutObject(r).IsSuccess());
  r.body = "second";
  auto again = client_->PutObject(r);
  EXPECT_FALSE(again.IsSuccess());
  EXPECT_EQ(again.http_status, 412);
  EXPECT_EQ(again.error_code, "PreconditionFailed");
  EXPECT_FALSE(again.retryable);
  EXPECT_EQ(Get("once"), "first");
}

TEST_F(S3MotoTest, RangedReadsReturnExactlyTheRange) {
  const std::string body = Pattern(10000, 3);
  ASSERT_TRUE(Put("r", body).IsSuccess());
  struct Case {
    int64_t first, last;
  };
  const Case kCases[] = {{0, 9}, {1234, 5678}, {9999, 9999}, {9000, 20000}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.first);
    const int64_t end = std::min<int64_t>(c.last, 9999);
    EXPECT_EQ(Get("r", c.first, c.last), body.substr(c.first, end - c.first + 1));
  }
  GetObjectRequest past;
  past.bucket = bucket_;
  past.key = "r";
  past.range_first = 20000;
  past.range_last = 20010;
  auto o = client_->GetObject(past);
  EXPECT_FALSE(o.IsSuccess());
  EXPECT_EQ(o.http_status, 416);
}

TEST_F(S3MotoTest, MultipartUploadOf64MiBReadsBackAcrossPartBoundaries) {
  constexpr int kParts = 8;
  constexpr size_t kPartSize = 8 << 20;
  const std::string data = Pattern(kParts * kPartSize, 11);

  CreateMultipartUploadRequest create;
  create.bucket = bucket_;
  create.key = "big/object.bin";
  create.metadata = {{"origin", "multipart"}};
  auto c = client_->CreateMultipartUpload(create);
  ASSERT_TRUE(c.IsSuccess()) << c.error_code;
  ASSERT_FALSE(c.result.upload_id.empty());

  std::vector<CompletedPart> parts(kParts);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int p = t; p < kParts; p += 4) {
        UploadPartRequest u;
        u.bucket = bucket_;
        u.key = create.key;
        u.upload_id = c.result.upload_id;
        u.part_number = p + 1;
        const std::string_view part = std::string_view(data).substr(p * kPartSize, kPartSize);
        size_t offset = 0;
        if (p % 2 == 0) {
          u.body = part;  // signed payload from memory
        } else {
          // Streamed from a source (sent as an unsigned payload).
          u.body_size = static_cast<int64_t>(part.size());
          u.body_source = [&part, &offset](char* buffer, size_t size) -> int64_t {
            const size_t n = std::min(size, part.size() - offset);
            std::memcpy(buffer, part.data() + offset, n);
            offset += n;
            return static_cast<int64_t>(n);
          };
        }
        auto o = client_->UploadPart(u);
        if (!o.IsSuccess() || o.result.etag.empty())
          ++failures;
        parts[p] = CompletedPart{p + 1, o.result.etag};
      }
    });
  }
  for (auto& t : threads)
    t.join();
  ASSERT_EQ(failures.load(), 0);

  // ListParts, two pages.
  ListPartsRequest list;
  list.bucket = bucket_;
  list.key = create.key;
  list.upload_id = c.result.upload_id;
  list.max_parts = 5;
  auto l1 = client_->ListParts(list);
  ASSERT_TRUE(l1.IsSuccess()) << l1.error_code << " " << l1.error_message;
  ASSERT_EQ(l1.result.parts.size(), 5u);
  EXPECT_TRUE(l1.result.is_truncated);
  EXPECT_EQ(l1.result.parts[0].size, static_cast<int64_t>(kPartSize));
  EXPECT_EQ(l1.result.parts[2].etag, parts[2].etag);
  list.part_number_marker = l1.result.next_part_number_marker;
  auto l2 = client_->ListParts(list);
  ASSERT_TRUE(l2.IsSuccess());
  ASSERT_EQ(l2.result.parts.size(), 3u);
  EXPECT_EQ(l2.result.parts[0].part_number, 6);
  EXPECT_FALSE(l2.result.is_truncated);

  CompleteMultipartUploadRequest complete;
  complete.bucket = bucket_;
  complete.key = create.key;
  complete.upload_id = c.result.upload_id;
  complete.parts = parts;
  auto done = client_->CompleteMultipartUpload(complete);
  ASSERT_TRUE(done.IsSuccess()) << done.error_code << " " << done.error_message;
  EXPECT_FALSE(done.result.etag.empty());

  HeadObjectRequest head;
  head.bucket = bucket_;
  head.key = create.key;
  auto h = client_->HeadObject(head);
  ASSERT_TRUE(h.IsSuccess());
  EXPECT_EQ(h.result.content_length, static_cast<int64_t>(data.size()));
  EXPECT_EQ(h.result.metadata["origin"], "multipart");

  // A range spanning the boundary of parts 2 and 3 and the next one, streamed into a sink.
  const int64_t first = 2 * kPartSize - 100;
  const int64_t last = 3 * kPartSize + 99;
  std::string sunk;
  GetObjectRequest get;
  get.bucket = bucket_;
  get.key = create.key;
  get.range_first = first;
  get.range_last = last;
  get.sink = [&](const char* d, size_t n) {
    sunk.append(d, n);
    return true;
  };
  auto g = client_->GetObject(get);
  ASSERT_TRUE(g.IsSuccess()) << g.error_code;
  EXPECT_EQ(g.result.content_length, last - first + 1);
  EXPECT_TRUE(g.result.body.empty());
  EXPECT_TRUE(sunk == data.substr(first, last - first + 1));
}

// An upload created with CRC-32C checksums: each part carries its CRC-32C (given back in the
// result as sent, the value the completion lists), the service takes the completion with
// them, and the object reads back whole.
TEST_F(S3MotoTest, AChecksummedMultipartUploadCompletesWithItsPartsChecksums) {
  const std::string data = Pattern((5 << 20) + 12345, 5);
  const std::string_view parts_bytes[] = {std::string_view(data).substr(0, 5 << 20),
                                          std::string_view(data).substr(5 << 20)};
  CreateMultipartUploadRequest create;
  create.bucket = bucket_;
  create.key = "checksummed/object.bin";
  create.checksum_crc32c = true;
  auto c = client_->CreateMultipartUpload(create);
  ASSERT_TRUE(c.IsSuccess()) << c.error_code;
  CompleteMultipartUploadRequest complete;
  complete.bucket = bucket_;
  complete.key = create.key;
  complete.upload_id = c.result.upload_id;
  for (int p = 0; p < 2; ++p) {
    UploadPartRequest u;
    u.bucket = bucket_;
    u.key = create.key;
    u.upload_id = c.result.upload_id;
    u.part_number = p + 1;
    u.body = parts_bytes[p];
    u.checksum_crc32c = true;
    auto o = client_->UploadPart(u);
    ASSERT_TRUE(o.IsSuccess()) << o.error_code << " " << o.error_message;
    const uint32_t crc = Crc32c(parts_bytes[p]);
    const char be[4] = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16),
                        static_cast<char>(crc >> 8), static_cast<char>(crc)};
    EXPECT_EQ(o.result.checksum_crc32c, Base64Encode(std::string_view(be, 4)));
    complete.parts.push_back({p + 1, o.result.etag});
    complete.part_checksums_crc32c.push_back(o.result.checksum_crc32c);
  }
  // moto sends the checksums back; a gateway that does not know them (Ceph's before its
  // checksum support) sends none, and takes the upload all the same.
  if (!External()) {
    EXPECT_TRUE(client_->ServiceChecksBodies());
  }
  auto done = client_->CompleteMultipartUpload(complete);
  ASSERT_TRUE(done.IsSuccess()) << done.error_code << " " << done.error_message;
  GetObjectRequest get;
  get.bucket = bucket_;
  get.key = create.key;
  auto g = client_->GetObject(get);
  ASSERT_TRUE(g.IsSuccess()) << g.error_code;
  EXPECT_TRUE(g.result.body == data);
}

// A body changed on the way (by the FAULT INJECTOR FaultProxy in front of the service, which
// flips a byte of one request's body) is refused by the service, signed with its SHA-256 or sent
// unsigned with a CRC-32C the service checks; sent again unchanged it is stored. moto checks
// neither (it stores the changed body), so this runs against a real service only
// (TOVI_TEST_S3_ENDPOINT on this machine, such as bench/s3-server's gateway).
TEST_F(S3MotoTest, ABodyChangedOnTheWayIsRefusedAndStoredWhenSentAgain) {
  if (!External()) {
    GTEST_SKIP() << "moto checks no payload hash and no checksum: it stores a changed body; "
                    "set TOVI_TEST_S3_ENDPOINT to a real service to run this";
  }
  const std::string endpoint = Env("TOVI_TEST_S3_ENDPOINT");
  const size_t colon = endpoint.rfind(':');
  ASSERT_NE(colon, std::string::npos) << endpoint;
  tovi::testing::FaultProxy proxy(std::atoi(endpoint.c_str() + colon + 1));
  S3ClientConfig config = ExternalConfig();
  config.endpoint = proxy.Url();
  config.unsigned_checked_bodies = true;
  S3ApiClient client(config);
  const std::string data = Pattern((5 << 20) + 77, 9);
  // Two rounds: the first bodies go signed; once the service has sent a checksum back (where
  // it does), the later ones go unsigned with their CRC-32C.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round << (client.SendsCheckedBodiesUnsigned()
                                                                 ? ", unsigned bodies"
                                                                 : ", signed bodies"));
    const std::string key = "changed/put-" + std::to_string(round);
    proxy.Arm({"PUT", key, tovi::testing::FaultProxy::Action::kCorruptBody, 1});
    PutObjectRequest put;
    put.bucket = bucket_;
    put.key = key;
    put.body = data;
    auto refused = client.PutObject(put);
    EXPECT_FALSE(refused.IsSuccess());
    EXPECT_EQ(refused.http_status, 400) << refused.error_code;
    auto stored = client.PutObject(put);
    ASSERT_TRUE(stored.IsSuccess()) << stored.error_code << " " << stored.error_message;
    EXPECT_TRUE(Get(key) == data);

    const std::string part_key = "changed/part-" + std::to_string(round);
    CreateMultipartUploadRequest create;
    create.bucket = bucket_;
    create.key = part_key;
    create.checksum_crc32c = true;
    auto c = client.CreateMultipartUpload(create);
    ASSERT_TRUE(c.IsSuccess()) << c.error_code;
    UploadPartRequest part;
    part.bucket = bucket_;
    part.key = part_key;
    part.upload_id = c.result.upload_id;
    part.part_number = 1;
    part.body = data;
    part.checksum_crc32c = true;
    proxy.Arm({"PUT", "partNumber=1", tovi::testing::FaultProxy::Action::kCorruptBody, 1});
    auto part_refused = client.UploadPart(part);
    EXPECT_FALSE(part_refused.IsSuccess());
    EXPECT_EQ(part_refused.http_status, 400) << part_refused.error_code;
    auto part_stored = client.UploadPart(part);
    ASSERT_TRUE(part_stored.IsSuccess()) << part_stored.error_code;
    CompleteMultipartUploadRequest complete;
    complete.bucket = bucket_;
    complete.key = part_key;
    complete.upload_id = c.result.upload_id;
    complete.parts = {{1, part_stored.result.etag}};
    if (client.ServiceChecksBodies())
      complete.part_checksums_crc32c = {part_stored.result.checksum_crc32c};
    auto done = client.CompleteMultipartUpload(complete);
    ASSERT_TRUE(done.IsSuccess()) << done.error_code << " " << done.error_message;
    EXPECT_TRUE(Get(part_key) == data);
    proxy.Clear();
  }
}

TEST_F(S3MotoTest, CompleteWithIfNoneMatchRefusesAnExistingKey) {
  if (External() &&
      client_->ProbeConditionalWrites(bucket_, "probe/").complete != ConditionalSupport::kHonoured)
    GTEST_SKIP() << "the server does not honour If-None-Match on complete";
  ASSERT_TRUE(Put("taken", "x").IsSuccess());
  CreateMultipartUploadRequest create;
  create.bucket = bucket_;
  create.key = "taken";
  auto c = client_->CreateMultipartUpload(create);
  ASSERT_TRUE(c.IsSuccess());
  UploadPartRequest u;
  u.bucket = bucket_;
  u.key = "taken";
  u.upload_id = c.result.upload_id;
  u.part_number = 1;
  u.body = "tiny";
  auto part = client_->UploadPart(u);
  ASSERT_TRUE(part.IsSuccess());
  CompleteMultipartUploadRequest complete;
  complete.bucket = bucket_;
  complete.key = "taken";
  complete.upload_id = c.result.upload_id;
  complete.parts = {{1, part.result.etag}};
  complete.if_none_match = true;
  auto done = client_->CompleteMultipartUpload(complete);
  EXPECT_FALSE(done.IsSuccess());
  EXPECT_EQ(done.http_status, 412);
  EXPECT_EQ(Get("taken"), "x");

  AbortMultipartUploadRequest abort;
  abort.bucket = bucket_;
  abort.key = "taken";
  abort.upload_id = c.result.upload_id;
  EXPECT_TRUE(client_->AbortMultipartUpload(abort).IsSuccess());
  ListPartsRequest list;
  list.bucket = bucket_;
  list.key = "taken";
  list.upload_id = c.result.upload_id;
  auto l = client_->ListParts(list);
  EXPECT_FALSE(l.IsSuccess());
  EXPECT_EQ(l.error_code, "NoSuchUpload");
}

TEST_F(S3MotoTest, PartCopyWithRangesFromAKeyThatNeedsEncoding) {
  const std::string source_key = "src dir/\xc3\xa4+b&c?.bin";
  const std::string data = Pattern((5 << 20) + 4096, 5);
  ASSERT_TRUE(Put(source_key, data).IsSuccess());

  CreateMultipartUploadRequest create;
  create.bucket = bucket_;
  create.key = "copied";
  auto c = client_->CreateMultipartUpload(create);
  ASSERT_TRUE(c.IsSuccess());
  std::vector<CompletedPart> parts;
  const int64_t split = 5 << 20;
  const int64_t ranges[2][2] = {{0, split - 1}, {split, static_cast<int64_t>(data.size()) - 1}};
  for (int p = 0; p < 2; ++p) {
    UploadPartCopyRequest u;
    u.bucket = bucket_;
    u.key = "copied";
    u.upload_id = c.result.upload_id;
    u.part_number = p + 1;
    u.source_bucket = bucket_;
    u.source_key = source_key;
    u.range_first = ranges[p][0];
    u.range_last = ranges[p][1];
    auto o = client_->UploadPartCopy(u);
    ASSERT_TRUE(o.IsSuccess()) << o.error_code << " " << o.error_message;
    parts.push_back({p + 1, o.result.etag});
  }
  CompleteMultipartUploadRequest complete;
  complete.bucket = bucket_;
  complete.key = "copied";
  complete.upload_id = c.result.upload_id;
  complete.parts = parts;
  auto done = client_->CompleteMultipartUpload(complete);
  ASSERT_TRUE(done.IsSuccess()) << done.error_code << " " << done.error_message;
  EXPECT_TRUE(Get("copied") == data);
}

TEST_F(S3MotoTest, CopyKeepsOrReplacesMetadata) {
  PutObjectRequest put;
  put.bucket = bucket_;
  put.key = "orig";
  put.body = "payload";
  put.metadata = {{"a", "1"}, {"b", "2"}};
  ASSERT_TRUE(client_->PutObject(put).IsSuccess());
  struct Case {
    const char* target;
    bool replace;
    Metadata metadata;
    Metadata expected;
  };
  const Case kCases[] = {
      {"kept", false, {{"ignored", "x"}}, {{"a", "1"}, {"b", "2"}}},
      {"replaced", true, {{"c", "3"}}, {{"c", "3"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    CopyObjectRequest copy;
    copy.bucket = bucket_;
    copy.key = c.target;
    copy.source_bucket = bucket_;
    copy.source_key = "orig";
    copy.replace_metadata = c.replace;
    copy.metadata = c.metadata;
    copy.content_type = "application/x-test";
    copy.content_headers.cache_control = "no-cache";
    auto o = client_->CopyObject(copy);
    ASSERT_TRUE(o.IsSuccess()) << o.error_code << " " << o.error_message;
    EXPECT_FALSE(o.result.etag.empty());
    HeadObjectRequest head;
    head.bucket = bucket_;
    head.key = c.target;
    auto h = client_->HeadObject(head);
    ASSERT_TRUE(h.IsSuccess());
    EXPECT_EQ(h.result.metadata, c.expected);
    EXPECT_EQ(h.result.content_type == "application/x-test", c.replace);
    EXPECT_EQ(h.result.content_headers.cache_control == "no-cache", c.replace);
    EXPECT_EQ(Get(c.target), "payload");
  }
}

TEST_F(S3MotoTest, ListsAndBatchDeletes2500Keys) {
  constexpr int kKeys = 2500;
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "d%d/k%05d", i % 3, i);
    keys.push_back(name);
  }
  std::atomic<int> next{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < kKeys; i = next++) {
        if (!Put(keys[i], "v").IsSuccess())
          ++failures;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  ASSERT_EQ(failures.load(), 0);

  // Whole listing across pages.
  std::vector<std::string> listed;
  ListObjectsV2Request list;
  list.bucket = bucket_;
  list.max_keys = 1000;
  int pages = 0;
  for (;;) {
    auto o = client_->ListObjectsV2(list);
    ASSERT_TRUE(o.IsSuccess()) << o.error_code;
    ++pages;
    for (const auto& s : o.result.objects)
      listed.push_back(s.key);
    if (!o.result.is_truncated)
      break;
    list.continuation_token = o.result.next_continuation_token;
    ASSERT_LT(pages, 10);
  }
  EXPECT_EQ(pages, 3);
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_TRUE(listed == sorted);

  struct Case {
    const char* name;
    std::string prefix, delimiter, start_after;
    int32_t max_keys;
    size_t objects;
    std::vector<std::string> prefixes;
  };
  const Case kCases[] = {
      {"delimiter at top", "", "/", "", -1, 0, {"d0/", "d1/", "d2/"}},
      {"prefix", "d1/k0000", "", "", -1, 3, {}},
      {"start after", "d2/", "", "d2/k02400", -1, 33, {}},
      {"max keys", "d0/", "", "", 7, 7, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ListObjectsV2Request r;
    r.bucket = bucket_;
    r.prefix = c.prefix;
    r.delimiter = c.delimiter;
    r.start_after = c.start_after;
    r.max_keys = c.max_keys;
    auto o = client_->ListObjectsV2(r);
    ASSERT_TRUE(o.IsSuccess()) << o.error_code;
    EXPECT_EQ(o.result.objects.size(), c.objects);
    EXPECT_EQ(o.result.common_prefixes, c.prefixes);
  }

  // Batch delete in three requests.
  int requests = 0;
  for (size_t i = 0; i < keys.size(); i += 1000) {
    DeleteObjectsRequest d;
    d.bucket = bucket_;
    d.keys.assign(keys.begin() + i, keys.begin() + std::min(keys.size(), i + 1000));
    d.quiet = i != 0;  // the first batch reports every deleted key
    auto o = client_->DeleteObjects(d);
    ++requests;
    ASSERT_TRUE(o.IsSuccess()) << o.error_code << " " << o.error_message;
    EXPECT_TRUE(o.result.errors.empty());
    if (!d.quiet) {
      EXPECT_EQ(o.result.deleted.size(), d.keys.size());
    }
  }
  EXPECT_EQ(requests, 3);
  ListObjectsV2Request after;
  after.bucket = bucket_;
  auto o = client_->ListObjectsV2(after);
  ASSERT_TRUE(o.IsSuccess());
  EXPECT_TRUE(o.result.objects.empty());
}

TEST_F(S3MotoTest, ObjectAndBucketTags) {
  ASSERT_TRUE(Put("tagged", "x").IsSuccess());
  PutObjectTaggingRequest put;
  put.bucket = bucket_;
  put.key = "tagged";
  put.tags = {{"k1", "v 1"}, {"k+2", "a=b/c"}};
  auto p = client_->PutObjectTagging(put);
  ASSERT_TRUE(p.IsSuccess()) << p.error_code << " " << p.error_message;
  ObjectTaggingRequest get;
  get.bucket = bucket_;
  get.key = "tagged";
  auto g = client_->GetObjectTagging(get);
  ASSERT_TRUE(g.IsSuccess());
  TagSet got = g.result;
  std::sort(got.begin(), got.end(), [](const Tag& a, const Tag& b) { return a.key < b.key; });
  EXPECT_EQ(got, (TagSet{{"k+2", "a=b/c"}, {"k1", "v 1"}}));

  BucketTaggingRequest bucket_tags;
  bucket_tags.bucket = bucket_;
  auto none = client_->GetBucketTagging(bucket_tags);
  EXPECT_FALSE(none.IsSuccess());
  EXPECT_EQ(none.error_code, "NoSuchTagSet");
  PutBucketTaggingRequest put_bucket;
  put_bucket.bucket = bucket_;
  put_bucket.tags = {{"toviposix", "1"}};
  ASSERT_TRUE(client_->PutBucketTagging(put_bucket).IsSuccess());
  auto b = client_->GetBucketTagging(bucket_tags);
  ASSERT_TRUE(b.IsSuccess()) << b.error_code;
  EXPECT_EQ(b.result, (TagSet{{"toviposix", "1"}}));
  ASSERT_TRUE(client_->DeleteBucketTagging(bucket_tags).IsSuccess());
  EXPECT_EQ(client_->GetBucketTagging(bucket_tags).error_code, "NoSuchTagSet");
}

TEST_F(S3MotoTest, ObjectAclsCannedAndExplicit) {
  ASSERT_TRUE(Put("acl", "x").IsSuccess());
  ObjectAclRequest get;
  get.bucket = bucket_;
  get.key = "acl";
  auto initial = client_->GetObjectAcl(get);
  ASSERT_TRUE(initial.IsSuccess()) << initial.error_code;
  ASSERT_FALSE(initial.result.owner_id.empty());
  ASSERT_FALSE(initial.result.grants.empty());
  EXPECT_EQ(initial.result.grants[0].permission, "FULL_CONTROL");
  EXPECT_EQ(initial.result.grants[0].grantee_type, "CanonicalUser");

  PutObjectAclRequest canned;
  canned.bucket = bucket_;
  canned.key = "acl";
  canned.canned_acl = "public-read";
  ASSERT_TRUE(client_->PutObjectAcl(canned).IsSuccess());
  auto after = client_->GetObjectAcl(get);
  ASSERT_TRUE(after.IsSuccess());
  bool all_users_read = false;
  for (const Grant& g : after.result.grants) {
    all_users_read =
        all_users_read || (g.grantee_type == "Group" &&
                           g.uri.find("AllUsers") != std::string::npos && g.permission == "READ");
  }
  EXPECT_TRUE(all_users_read);

  // Restoring the saved policy as a document takes the public grant away again.
  PutObjectAclRequest restore;
  restore.bucket = bucket_;
  restore.key = "acl";
  restore.policy = initial.result;
  auto r = client_->PutObjectAcl(restore);
  ASSERT_TRUE(r.IsSuccess()) << r.error_code << " " << r.error_message;
  auto back = client_->GetObjectAcl(get);
  ASSERT_TRUE(back.IsSuccess());
  EXPECT_EQ(back.result.grants.size(), initial.result.grants.size());
}

TEST_F(S3MotoTest, CustomerKeyEncryptionRoundTrip) {
  if (External())
    GTEST_SKIP() << "customer-key encryption needs HTTPS on the gateway";
  const std::string raw_key(32, '\x5a');
  CustomerKey key{"AES256", Base64Encode(raw_key), ""};
  PutObjectRequest put;
  put.bucket = bucket_;
  put.key = "ssec";
  put.body = "secret body";
  put.encryption.customer = key;
  auto p = client_->PutObject(put);
  ASSERT_TRUE(p.IsSuccess()) << p.error_code << " " << p.error_message;
  GetObjectRequest get;
  get.bucket = bucket_;
  get.key = "ssec";
  get.customer = key;
  get.range_first = 0;
  get.range_last = 5;
  auto g = client_->GetObject(get);
  ASSERT_TRUE(g.IsSuccess()) << g.error_code;
  EXPECT_EQ(g.result.body, "secret");
}

TEST_F(S3MotoTest, BucketLevelRequests) {
  auto buckets = client_->ListBuckets();
  ASSERT_TRUE(buckets.IsSuccess()) << buckets.error_code;
  bool found = false;
  for (const auto& b : buckets.result.buckets)
    found = found || b.name == bucket_;
  EXPECT_TRUE(found);
  BucketRequest b;
  b.bucket = bucket_;
  auto location = client_->GetBucketLocation(b);
  ASSERT_TRUE(location.IsSuccess()) << location.error_code;
  auto head = client_->HeadBucket(b);
  ASSERT_TRUE(head.IsSuccess()) << head.error_code;
  if (!External()) {  // Ceph's gateway names its zone group ("default") and sends no region
    EXPECT_EQ(location.result.region, "us-east-1");
    EXPECT_EQ(head.result.region, "us-east-1");
  }
  ASSERT_TRUE(Put("k", "v").IsSuccess());
  auto busy = client_->DeleteBucket(b);
  EXPECT_FALSE(busy.IsSuccess());
  EXPECT_EQ(busy.error_code, "BucketNotEmpty");
  DeleteObjectRequest del;
  del.bucket = bucket_;
  del.key = "k";
  ASSERT_TRUE(client_->DeleteObject(del).IsSuccess());
  EXPECT_TRUE(client_->DeleteBucket(b).IsSuccess());
  EXPECT_EQ(client_->GetBucketLocation(b).error_code, "NoSuchBucket");
  EXPECT_EQ(client_->HeadBucket(b).http_status, 404);
}

// Signature checks: moto in IAM mode lets the first few requests through (to create a user and
// key) and checks every signature after that.
class S3MotoSigningTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ =
        std::make_unique<MotoServer>(std::vector<std::string>{"INITIAL_NO_AUTH_ACTION_COUNT=4"});
    if (!server_->ready())
      return;
    // IAM query requests, signed with throw-away keys while auth is not yet checked.
    http::HttpClient http{http::HttpClientConfig{}};
    auto iam = [&](const std::string& form) {
      const std::string date = AmzDate(std::time(nullptr));
      SigningRequest sr{"POST",
                        "/",
                        {},
                        {{"host", "127.0.0.1:" + std::to_string(server_->port())},
                         {"x-amz-date", date},
                         {"content-type", "application/x-www-form-urlencoded"}},
                        Sha256Hex(form)};
      http::HttpRequest r;
      r.method = "POST";
      r.url = server_->Endpoint() + "/";
      r.body = form;
      r.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                   {"x-amz-date", date},
                   {"Authorization", SigV4Signer::Authorization({"AKIAIOSFODNN7EXAMPLE", "x"},
                                                                {date, "us-east-1", "iam"}, sr)}};
      return http.Perform(r);
    };
    iam("Action=CreateUser&UserName=qb&Version=2010-05-08");
    const std::string policy = UriEncode(
        R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"*","Resource":"*"}]})",
        false);
    iam("Action=PutUserPolicy&UserName=qb&PolicyName=all&PolicyDocument=" + policy +
        "&Version=2010-05-08");
    const http::HttpResponse key = iam("Action=CreateAccessKey&UserName=qb&Version=2010-05-08");
    auto between = [&](const std::string& open, const std::string& close) {
      const size_t a = key.body.find(open);
      const size_t b = key.body.find(close);
      if (a == std::string::npos || b == std::string::npos)
        return std::string();
      return key.body.substr(a + open.size(), b - a - open.size());
    };
    key_id_ = between("<AccessKeyId>", "</AccessKeyId>");
    secret_ = between("<SecretAccessKey>", "</SecretAccessKey>");
    // The fourth free request makes the bucket.
    S3ClientConfig config = MotoConfig(server_->Endpoint());
    config.credentials = {key_id_, secret_, ""};
    S3ApiClient client(config);
    BucketRequest b;
    b.bucket = "signed";
    client.CreateBucket(b);
  }
  static void TearDownTestSuite() { server_.reset(); }

  static std::unique_ptr<MotoServer> server_;
  static std::string key_id_, secret_;
};
std::unique_ptr<MotoServer> S3MotoSigningTest::server_;
std::string S3MotoSigningTest::key_id_;
std::string S3MotoSigningTest::secret_;

TEST_F(S3MotoSigningTest, ServiceAcceptsOnlyCorrectSignatures) {
  ASSERT_TRUE(server_ && server_->ready());
  ASSERT_FALSE(key_id_.empty());
  struct Case {
    const char* name;
    bool right_secret;
    bool anonymous;
    bool sign_payload;
    std::string region;
    bool expect_success;
    int64_t expect_status;  // of a failure; 0: any
    // PutObject bodies go unsigned with their CRC-32C once moto sends it back (a second put
    // follows the first, signed the other way).
    bool unsigned_checked = false;
  };
  const Case kCases[] = {
      {"signed payload", true, false, true, "us-east-1", true, 200},
      {"unsigned payload", true, false, false, "us-east-1", true, 200},
      {"aws-global signs as us-east-1", true, false, true, "aws-global", true, 200},
      {"wrong secret", false, false, true, "us-east-1", false, 403},
      {"anonymous", true, true, true, "us-east-1", false, 0},
      {"checked body unsigned", true, false, true, "us-east-1", true, 200, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    S3ClientConfig config = MotoConfig(server_->Endpoint());
    config.credentials = {key_id_, c.right_secret ? secret_ : secret_ + "x", ""};
    if (c.anonymous)
      config.credentials = {};
    config.sign_payload = c.sign_payload;
    config.region = c.region;
    config.unsigned_checked_bodies = c.unsigned_checked;
    S3ApiClient client(config);
    PutObjectRequest put;
    put.bucket = "signed";
    put.key = std::string("k ") + c.name;
    put.body = "body";
    put.metadata = {{"m", "v"}};
    auto o = client.PutObject(put);
    EXPECT_EQ(o.IsSuccess(), c.expect_success) << o.error_code << " " << o.error_message;
    if (c.unsigned_checked) {
      EXPECT_TRUE(client.SendsCheckedBodiesUnsigned());
      put.key += " again";
      auto again = client.PutObject(put);
      EXPECT_TRUE(again.IsSuccess()) << again.error_code << " " << again.error_message;
    }
    if (c.expect_status == 403) {
      EXPECT_EQ(o.http_status, 403);
      EXPECT_EQ(o.error_code, "SignatureDoesNotMatch");
      EXPECT_FALSE(o.retryable);
    }
    if (c.expect_success) {
      ListObjectsV2Request list;
      list.bucket = "signed";
      list.prefix = "k ";
      list.max_keys = 100;
      auto l = client.ListObjectsV2(list);
      EXPECT_TRUE(l.IsSuccess()) << l.error_code << " " << l.error_message;
    }
  }
}

// A moto_server that ends while a test uses it says how (the kernel's out-of-memory kill of one
// was seen only as failed requests): Ended() is empty while it runs and names the signal once
// the server is killed.
TEST(MotoServerTest, AServerThatEndsSaysHow) {
  testing::MotoServer moto;
  ASSERT_TRUE(moto.ready());
  EXPECT_EQ(moto.Ended(), "");
  ASSERT_EQ(::kill(-moto.pid(), SIGKILL), 0);
  std::string ended;
  for (int i = 0; i < 600 && (ended = moto.Ended()).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // at most 30 s for the reap
  }
  EXPECT_NE(ended.find("killed by signal 9"), std::string::npos) << ended;
}

// The fixture binds the server's port itself and hands the socket over, so the port cannot be
// taken between its pick and the server's start; the fixture must keep no copy of it, or a
// server that ended would still seem to take connections on its port.
TEST(MotoServerTest, TheListeningSocketGoesWithTheServer) {
  testing::MotoServer moto;
  ASSERT_TRUE(moto.ready());
  const auto connects = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(moto.port()));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  };
  EXPECT_TRUE(connects());
  ASSERT_EQ(::kill(-moto.pid(), SIGKILL), 0);
  for (int i = 0; i < 600 && moto.Ended().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // at most 30 s for the reap
  }
  ASSERT_NE(moto.Ended(), "");
  EXPECT_FALSE(connects()) << "the port still listens after the server ended";
}

}  // namespace
}  // namespace tovi::s3api
