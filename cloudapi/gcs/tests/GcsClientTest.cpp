// The Google Cloud Storage client against the project's own JSON-API test server
// (gcs_test_server.py, started per test process on 127.0.0.1). Faults come from the server's
// fault rules, which the tests name where they use them.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "cloudapi/gcs/GcsClient.h"
#include "cloudapi/gcs/tests/GcsTestServer.h"
#include "cloudapi/http/RetryExponential.h"
#include "cloudapi/http/tests/RecordingRetryClock.h"

namespace tovi::gcs {
namespace {

using nlohmann::json;

std::string Md5Base64(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
  unsigned char out[64];
  const int len = EVP_EncodeBlock(out, digest, static_cast<int>(n));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len));
}

std::string Pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

class GcsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing::GcsTestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(server_->problem().empty()) << server_->problem();
    bucket_ = "bkt-" + std::to_string(++bucket_counter_);
    server_->MakeBucket(bucket_);
    server_->ClearLog();
    client_ = MakeClient();
  }

  std::unique_ptr<GcsClient> MakeClient(int64_t stall_ms = 30000) {
    GcsClientConfig config;
    config.endpoint = server_->Endpoint();
    config.stall_timeout_ms = stall_ms;
    return std::make_unique<GcsClient>(config);
  }

  Outcome<ObjectMetadata> Put(const std::string& name, std::string_view data,
                              RequestOptions options = {}) {
    InsertObjectRequest r{bucket_, name, data, "", options};
    return client_->InsertObject(r);
  }

  std::string Read(const std::string& name, RequestOptions options = {}) {
    ReadObjectRequest r;
    r.bucket = bucket_;
    r.name = name;
    r.options = options;
    auto out = client_->ReadObject(r);
    EXPECT_TRUE(out.ok()) << out.message;
    return out.result.body;
  }

  static testing::GcsTestServer* server_;
  static int bucket_counter_;
  std::string bucket_;
  std::unique_ptr<GcsClient> client_;
};

testing::GcsTestServer* GcsClientTest::server_ = nullptr;
int GcsClientTest::bucket_counter_ = 0;

TEST_F(GcsClientTest, BucketLabelsAndRequesterPays) {
  server_->MakeBucket("labelled", {{"toviposix", "permissive"}, {"alpha", "1"}});
  auto b = client_->GetBucketMetadata("labelled");
  ASSERT_TRUE(b.ok()) << b.message;
  EXPECT_EQ(b.result.name, "labelled");
  ASSERT_EQ(b.result.labels.size(), 2u);
  EXPECT_EQ(b.result.labels.begin()->first, "alpha");
  EXPECT_EQ(b.result.labels.at("toviposix"), "permissive");

  auto missing = client_->GetBucketMetadata("no-such-bucket");
  EXPECT_EQ(missing.code, StatusCode::kNotFound);
  EXPECT_EQ(missing.http_status, 404);
  EXPECT_EQ(missing.reason, "notFound");
  EXPECT_FALSE(missing.retryable);

  server_->MakeBucket("pays", json::object(), true);
  EXPECT_EQ(client_->GetBucketMetadata("pays").code, StatusCode::kInvalidArgument);
  RequestOptions billed;
  billed.user_project = "my-project";
  EXPECT_TRUE(client_->GetBucketMetadata("pays", billed).ok());
  auto log = server_->Requests("GET", "/b/pays");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["query"], "userProject=my-project");
}

TEST_F(GcsClientTest, BucketListingLabelPatchAndPermissionTest) {
  for (const char* name : {"lp-c", "lp-a", "lp-b"})
    server_->Control("bucket", {{"name", name}, {"project", "list-project"}});
  server_->Configure({{"page_size", 2}});
  std::vector<std::string> names;
  std::string token;
  int pages = 0;
  do {
    auto page = client_->ListBuckets("list-project", token);
    ASSERT_TRUE(page.ok()) << page.message;
    for (const auto& b : page.result.items) {
      names.push_back(b.name);
      EXPECT_FALSE(b.time_created.empty());
    }
    token = page.result.next_page_token;
    ++pages;
  } while (!token.empty() && pages < 5);
  server_->Configure({{"page_size", 1000}});
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(names, (std::vector<std::string>{"lp-a", "lp-b", "lp-c"}));
  // A page that hands back the token it was asked with would never end.
  server_->Faults(json::array({{{"path", "/storage/v1/b"},
                                {"query", "pageToken=same"},
                                {"status", 200},
                                {"body", R"({"items": [], "nextPageToken": "same"})"}}}));
  EXPECT_FALSE(client_->ListBuckets("list-project", "same").ok());

  server_->MakeBucket("lp-labels", {{"keep", "1"}, {"drop", "2"}});
  auto patched = client_->PatchBucketLabels("lp-labels", {{"drop", std::nullopt}, {"new", "3"}});
  ASSERT_TRUE(patched.ok()) << patched.message;
  const std::map<std::string, std::string> expected = {{"keep", "1"}, {"new", "3"}};
  EXPECT_EQ(patched.result.labels, expected);
  EXPECT_EQ(client_->GetBucketMetadata("lp-labels").result.labels, expected);

  server_->Control("bucket",
                   {{"name", "lp-narrow"}, {"permissions", json::array({"storage.objects.get"})}});
  auto granted =
      client_->TestBucketPermissions("lp-narrow", {"storage.objects.get", "storage.objects.list"});
  ASSERT_TRUE(granted.ok()) << granted.message;
  EXPECT_EQ(granted.result, (std::vector<std::string>{"storage.objects.get"}));
  auto log = server_->Requests("GET", "/b/lp-narrow/iam/testPermissions");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["query"], "permissions=storage.objects.get&permissions=storage.objects.list");
}

TEST_F(GcsClientTest, AwkwardNamesRoundTrip) {
  const std::string kHidden = ".\xF3\xBB\xBE\x80";  // the hidden attribute directory's name
  const std::string kNames[] = {"plain.txt",
                                "dir/sub/file",
                                "dir//double",
                                "../up",
                                "dir/../x",
                                "100%25 real%",
                                "a+b c",
                                "dir/" + kHidden + "/S/attr",
                                "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"};
  int i = 0;
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    const std::string data = "data of " + std::to_string(i++);
    auto put = Put(name, data);
    ASSERT_TRUE(put.ok()) << put.message;
    EXPECT_EQ(put.result.name, name);
    EXPECT_EQ(put.result.size, static_cast<int64_t>(data.size()));
    EXPECT_GT(put.result.generation, 0);
    EXPECT_FALSE(put.result.etag.empty());
    EXPECT_GT(put.result.updated_ms, 1'600'000'000'000);
    auto meta = client_->GetObjectMetadata({bucket_, name, {}});
    ASSERT_TRUE(meta.ok()) << meta.message;
    EXPECT_EQ(meta.result.generation, put.result.generation);
    EXPECT_EQ(Read(name), data);
  }
  // A content type that would not travel as written is refused before anything is sent.
  server_->ClearLog();
  InsertObjectRequest bad{bucket_, "bad-type", "x", "text/plain\r\nX-Evil: 1", {}};
  EXPECT_EQ(client_->InsertObject(bad).code, StatusCode::kInvalidArgument);
  EXPECT_TRUE(server_->Log().empty());

  // Exactly the names stored, nothing decoded twice or merged.
  std::set<std::string> listed;
  ASSERT_TRUE(client_
                  ->ListAllObjects({bucket_, "", "", "", 0, {}},
                                   [&](const ObjectMetadata* o, const std::string*) {
                                     listed.insert(o->name);
                                     return true;
                                   })
                  .ok());
  EXPECT_EQ(listed, std::set<std::string>(std::begin(kNames), std::end(kNames)));
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(client_->DeleteObject({bucket_, name, {}}).ok());
    auto again = client_->DeleteObject({bucket_, name, {}});
    EXPECT_EQ(again.code, StatusCode::kNotFound);
    EXPECT_EQ(client_->GetObjectMetadata({bucket_, name, {}}).code, StatusCode::kNotFound);
  }
}

TEST_F(GcsClientTest, RangedReadsWithGenerationPrecondition) {
  const std::string data = Pattern(1000, 1);
  auto first = Put("ranged", data);
  ASSERT_TRUE(first.ok());
  ReadObjectRequest r;
  r.bucket = bucket_;
  r.name = "ranged";
  r.range_first = 10;
  r.range_last = 19;
  r.options.if_generation_match = first.result.generation;
  auto part = client_->ReadObject(r);
  ASSERT_TRUE(part.ok()) << part.message;
  EXPECT_EQ(part.result.body, data.substr(10, 10));
  EXPECT_EQ(part.result.content_range, "bytes 10-19/1000");
  EXPECT_EQ(part.result.generation, first.result.generation);
  r.range_first = 990;
  r.range_last = -1;
  EXPECT_EQ(client_->ReadObject(r).result.body, data.substr(990));

  // The object changes under the reader: the old generation no longer matches.
  auto second = Put("ranged", Pattern(1000, 2));
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second.result.generation, first.result.generation);
  auto stale = client_->ReadObject(r);
  EXPECT_EQ(stale.code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(stale.http_status, 412);
  EXPECT_EQ(stale.reason, "conditionNotMet");
  EXPECT_TRUE(stale.result.body.empty());

  r.options.if_generation_match.reset();
  r.range_first = 5000;
  EXPECT_EQ(client_->ReadObject(r).code, StatusCode::kOutOfRange);

  // ifGenerationMatch 0 on a write: only when no object exists.
  RequestOptions create_only;
  create_only.if_generation_match = 0;
  EXPECT_EQ(Put("ranged", "x", create_only).code, StatusCode::kFailedPrecondition);
  EXPECT_TRUE(Put("fresh", "x", create_only).ok());
}

TEST_F(GcsClientTest, UpdateSetsTheWritableFieldsAndReplacesTheMap) {
  ASSERT_TRUE(Put("meta", "m").ok());
  ObjectPatch initial;
  initial.metadata = {{"old", "1"}, {"keep", "2"}};
  auto first = client_->PatchObject({bucket_, "meta", initial, {}});
  ASSERT_TRUE(first.ok()) << first.message;

  ObjectMetadata desired;
  desired.content_type = "text/plain";
  desired.cache_control = "no-cache";
  desired.content_disposition = "attachment";
  desired.content_encoding = "identity";
  desired.content_language = "en";
  desired.storage_class = "NEARLINE";
  desired.event_based_hold = false;
  desired.metadata = {{"keep", "3"}, {"new", "\xC3\xA9"}};
  auto updated = client_->UpdateObject(bucket_, "meta", desired);
  ASSERT_TRUE(updated.ok()) << updated.message;
  EXPECT_EQ(updated.result.content_type, "text/plain");
  EXPECT_EQ(updated.result.cache_control, "no-cache");
  EXPECT_EQ(updated.result.storage_class, "NEARLINE");
  EXPECT_EQ(updated.result.event_based_hold, std::optional<bool>(false));
  EXPECT_EQ(updated.result.metadata, desired.metadata);
  EXPECT_EQ(updated.result.metageneration, 3);

  RequestOptions full;
  full.projection = "full";
  auto with_acl = client_->GetObjectMetadata({bucket_, "meta", full});
  ASSERT_TRUE(with_acl.ok());
  EXPECT_FALSE(with_acl.result.acl.empty());
  RequestOptions no_acl;
  no_acl.projection = "noAcl";
  EXPECT_TRUE(client_->GetObjectMetadata({bucket_, "meta", no_acl}).result.acl.empty());

  // A stale metageneration is refused rather than overwriting a newer change.
  RequestOptions stale;
  stale.if_metageneration_match = 1;
  EXPECT_EQ(client_->PatchObject({bucket_, "meta", {}, stale}).code,
            StatusCode::kFailedPrecondition);
}

TEST_F(GcsClientTest, ListingOverPagesIsCompleteAndStoppable) {
  server_->Control("seed", {{"bucket", bucket_}, {"prefix", "many/"}, {"count", 2500}});
  server_->Control("seed", {{"bucket", bucket_}, {"prefix", "many/sub/"}, {"count", 3}});
  server_->Configure({{"page_size", 1000}});
  server_->ClearLog();
  size_t objects = 0;
  std::string last;
  bool ordered = true;
  ASSERT_TRUE(client_
                  ->ListAllObjects({bucket_, "many/", "/", "", 0, {}},
                                   [&](const ObjectMetadata* o, const std::string* p) {
                                     if (p != nullptr) {
                                       EXPECT_EQ(*p, "many/sub/");
                                       return true;
                                     }
                                     ordered = ordered && o->name > last;
                                     last = o->name;
                                     ++objects;
                                     return true;
                                   })
                  .ok());
  EXPECT_EQ(objects, 2500u);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(server_->Requests("GET", "/o").size(), 3u);

  // A smaller page asked by the caller, and a walk stopped after the first few entries.
  auto page = client_->ListObjects({bucket_, "many/sub/", "", "", 2, {}});
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page.result.items.size(), 2u);
  EXPECT_FALSE(page.result.next_page_token.empty());
  server_->ClearLog();
  int seen = 0;
  EXPECT_TRUE(
      client_
          ->ListAllObjects({bucket_, "many/", "", "", 0, {}},
                           [&](const ObjectMetadata*, const std::string*) { return ++seen < 10; })
          .ok());
  EXPECT_EQ(seen, 10);
  EXPECT_EQ(server_->Requests("GET", "/o").size(), 1u);

  // A failed page fails the walk; it is never an empty listing.
  server_->Faults(json::array({{{"method", "GET"}, {"path", "/o"}, {"skip", 1}, {"status", 500}}}));
  objects = 0;
  auto failed = client_->ListAllObjects({bucket_, "many/", "", "", 0, {}},
                                        [&](const ObjectMetadata*, const std::string*) {
                                          ++objects;
                                          return true;
                                        });
  EXPECT_EQ(failed.code, StatusCode::kInternal);
  EXPECT_TRUE(failed.retryable);
  EXPECT_EQ(objects, 1000u);

  // Fault: a page whose token does not move; the walk ends as an error, not as a success.
  const json stuck = {{"kind", "storage#objects"}, {"nextPageToken", "same"}};
  server_->Faults(json::array({{{"method", "GET"},
                                {"path", "/o"},
                                {"query", "pageToken=same"},
                                {"status", 200},
                                {"body", stuck.dump()}}}));
  auto repeated =
      client_->ListAllObjects({bucket_, "many/", "", "same", 0, {}},
                              [](const ObjectMetadata*, const std::string*) { return true; });
  EXPECT_EQ(repeated.code, StatusCode::kInternal);
}

TEST_F(GcsClientTest, RewriteInThreeStepsWithCustomerKeys) {
  const std::string data = Pattern(3 * 1024 * 1024, 3);
  RequestOptions with_a;
  with_a.encryption_key = EncryptionKeyFromBytes(std::string(32, 'a'));
  ASSERT_TRUE(Put("src", data, with_a).ok());

  RewriteObjectRequest r;
  r.source_bucket = bucket_;
  r.source_name = "src";
  r.destination_bucket = bucket_;
  r.destination_name = "dst/copy";
  r.max_bytes_per_call = 1024 * 1024;
  ObjectMetadata md;
  md.content_type = "application/x-copied";
  md.metadata = {{"from", "src"}};
  r.destination_metadata = md;
  r.options.source_encryption_key = with_a.encryption_key;
  r.options.encryption_key = EncryptionKeyFromBytes(std::string(32, 'b'));
  auto done = client_->RewriteObjectBlocking(r);
  ASSERT_TRUE(done.ok()) << done.message;
  EXPECT_EQ(done.result.steps, 3);
  EXPECT_TRUE(done.result.done);
  EXPECT_EQ(done.result.total_bytes_rewritten, static_cast<int64_t>(data.size()));
  EXPECT_EQ(done.result.resource.content_type, "application/x-copied");
  EXPECT_EQ(done.result.resource.metadata.at("from"), "src");
  EXPECT_EQ(done.result.resource.customer_key_sha256, r.options.encryption_key.sha256_base64);
  auto log = server_->Requests("POST", "/rewriteTo/");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["query"].get<std::string>().find("rewriteToken"), std::string::npos);
  EXPECT_NE(log[2]["query"].get<std::string>().find("rewriteToken="), std::string::npos);
  EXPECT_EQ(log[1]["headers"]["x-goog-copy-source-encryption-algorithm"], "AES256");

  RequestOptions with_b;
  with_b.encryption_key = r.options.encryption_key;
  EXPECT_EQ(Read("dst/copy", with_b), data);
  ReadObjectRequest keyless;
  keyless.bucket = bucket_;
  keyless.name = "dst/copy";
  EXPECT_EQ(client_->ReadObject(keyless).code, StatusCode::kInvalidArgument);

  // Without the source's key the service refuses to read it.
  r.options.source_encryption_key = {};
  EXPECT_FALSE(client_->RewriteObjectBlocking(r).ok());
}

TEST_F(GcsClientTest, ComposeManyOfFortySourcesThroughIntermediates) {
  std::vector<ComposeSourceObject> sources;
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "parts/p" + std::to_string(100 + i);
    const std::string data = "<" + std::to_string(i) + ">";
    auto put = Put(name, data);
    ASSERT_TRUE(put.ok());
    sources.push_back({name, put.result.generation, std::nullopt});
    expected += data;
  }
  server_->ClearLog();
  const std::string prefix = "tmp/inter/" + CreateRandomPrefixName("") + "/";
  auto composed = ComposeMany(*client_, bucket_, sources, prefix, "whole");
  ASSERT_TRUE(composed.ok()) << composed.message;
  EXPECT_EQ(composed.result.component_count, 40);
  EXPECT_EQ(Read("whole"), expected);
  EXPECT_EQ(server_->Requests("POST", "/compose").size(), 3u);
  auto left = client_->ListObjects({bucket_, "tmp/", "", "", 0, {}});
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left.result.items.empty());

  // Generation checks: a source that changed since it was listed stops the compose.
  ASSERT_TRUE(Put("parts/p100", "changed").ok());
  ComposeObjectRequest c;
  c.bucket = bucket_;
  c.destination_name = "again";
  c.sources.push_back({"parts/p101", std::nullopt, std::nullopt});
  c.sources.push_back({"parts/p100", std::nullopt, sources[0].generation});
  EXPECT_EQ(client_->ComposeObject(c).code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(ComposeMany(*client_, bucket_, sources, prefix, "whole2").code, StatusCode::kNotFound);
  EXPECT_TRUE(client_->ListObjects({bucket_, "tmp/", "", "", 0, {}}).result.items.empty());
  c.sources.assign(33, {"parts/p101", std::nullopt, std::nullopt});
  EXPECT_EQ(client_->ComposeObject(c).code, StatusCode::kInvalidArgument);
}

TEST_F(GcsClientTest, ResumableUploadRecoversFromAFailedChunkByQueryingTheSession) {
  constexpr size_t kChunk = 8 * 1024 * 1024;
  const std::string data = Pattern(8 * kChunk, 4);
  auto session =
      client_->CreateResumableSession({bucket_, "big/object", "application/x-big", {}, {}});
  ASSERT_TRUE(session.ok()) << session.message;
  // Fault: the third chunk's request keeps 3 MiB of it and then fails with 503.
  server_->Faults(json::array({{{"method", "PUT"},
                                {"query", "upload_id"},
                                {"skip", 2},
                                {"commit", 3 * 1024 * 1024},
                                {"status", 503}}}));
  testing::RecordingRetryClock clock;
  for (size_t i = 0; i < 8; ++i) {
    RetryExponential retry("GcsClientTest::UploadChunk", 10, 100, 1000, 3.0f, nullptr,
                           RetrySettings{}, clock);
    const std::string_view chunk = std::string_view(data).substr(i * kChunk, kChunk);
    Status s = retry.Execute(
        [&] {
          return client_->UploadChunk(session.result, static_cast<int64_t>(i * kChunk), chunk);
        },
        [](const Status& st) { return st.ok() || !st.retryable; });
    ASSERT_TRUE(s.ok()) << i << ": " << s.message;
    EXPECT_EQ(session.result.committed, static_cast<int64_t>((i + 1) * kChunk));
  }
  EXPECT_EQ(clock.sleeps_.size(), 1u);
  Status final_status = client_->UploadFinalChunk(session.result, data.size(), {}, data.size());
  ASSERT_TRUE(final_status.ok()) << final_status.message;
  EXPECT_TRUE(session.result.done);
  EXPECT_EQ(session.result.metadata.size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(session.result.metadata.content_type, "application/x-big");
  EXPECT_EQ(session.result.metadata.md5_hash, Md5Base64(data));

  // After the failure the client asked where the session stood and sent only the rest.
  std::vector<std::string> ranges;
  for (const auto& e : server_->Requests("PUT", "/upload/"))
    ranges.push_back(e["headers"]["content-range"]);
  ASSERT_EQ(ranges.size(), 11u);
  EXPECT_EQ(ranges[2], "bytes 16777216-25165823/*");
  EXPECT_EQ(ranges[3], "bytes */*");
  EXPECT_EQ(ranges[4], "bytes 19922944-25165823/*");
  EXPECT_EQ(ranges[10], "bytes */67108864");
}

TEST_F(GcsClientTest, ResumableUploadEdges) {
  auto session = client_->CreateResumableSession({bucket_, "tail", "", {{"k", "v"}}, {}});
  ASSERT_TRUE(session.ok());
  const std::string data = Pattern(kUploadQuantum + 100, 5);
  EXPECT_EQ(client_->UploadChunk(session.result, 0, std::string_view(data).substr(0, 1000)).code,
            StatusCode::kInvalidArgument);
  ASSERT_TRUE(
      client_->UploadChunk(session.result, 0, std::string_view(data).substr(0, kUploadQuantum))
          .ok());
  // The same chunk again (a retry after a lost answer) sends nothing twice.
  ASSERT_TRUE(
      client_->UploadChunk(session.result, 0, std::string_view(data).substr(0, kUploadQuantum))
          .ok());
  ASSERT_TRUE(client_
                  ->UploadFinalChunk(session.result, kUploadQuantum,
                                     std::string_view(data).substr(kUploadQuantum), data.size())
                  .ok());
  EXPECT_EQ(session.result.metadata.metadata.at("k"), "v");
  EXPECT_EQ(Read("tail"), data);
  EXPECT_EQ(server_->Requests("PUT", "/upload/").size(), 2u);

  // A session URL that leads elsewhere is not followed with our token and data.
  server_->Faults(json::array({{{"method", "POST"},
                                {"query", "uploadType=resumable"},
                                {"status", 200},
                                {"headers", {{"Location", "http://127.0.0.2:1/elsewhere"}}},
                                {"body", " "}}}));
  EXPECT_EQ(client_->CreateResumableSession({bucket_, "x", "", {}, {}}).code,
            StatusCode::kInternal);
}

TEST_F(GcsClientTest, RetriesOf429And503UnderRetryExponential) {
  ASSERT_TRUE(Put("retried", "r").ok());
  // Faults: one 429 with Retry-After, then one 503, then the real answer.
  server_->Faults(json::array({{{"method", "GET"},
                                {"path", "/o/retried"},
                                {"status", 429},
                                {"headers", {{"Retry-After", "2"}}}},
                               {{"method", "GET"}, {"path", "/o/retried"}, {"status", 503}}}));
  testing::RecordingRetryClock clock;
  RetryExponential retry("GcsClientTest::GetObjectMetadata", 5, 100, 1000, 3.0f, nullptr,
                         RetrySettings{}, clock);
  auto out = retry.Execute(
      [&] {
        return client_->GetObjectMetadata({bucket_, "retried", {}});
      },
      [](const Outcome<ObjectMetadata>& r) { return r.ok() || !r.retryable; },
      [](const Outcome<ObjectMetadata>& r) {
        return RetryAfterMillisFor(r.http_status, r.headers);
      });
  ASSERT_TRUE(out.ok()) << out.message;
  ASSERT_EQ(clock.sleeps_.size(), 2u);
  EXPECT_EQ(clock.sleeps_[0], 2000);
  EXPECT_EQ(server_->Requests("GET", "/o/retried").size(), 3u);

  // A missing object is final: one request, no sleep.
  testing::RecordingRetryClock clock2;
  RetryExponential once("GcsClientTest::Missing", 5, 100, 1000, 3.0f, nullptr, RetrySettings{},
                        clock2);
  auto missing = once.Execute(
      [&] {
        return client_->GetObjectMetadata({bucket_, "nope", {}});
      },
      [](const Outcome<ObjectMetadata>& r) { return r.ok() || !r.retryable; });
  EXPECT_EQ(missing.code, StatusCode::kNotFound);
  EXPECT_TRUE(clock2.sleeps_.empty());
}

TEST_F(GcsClientTest, CutStalledAndRedirectedAnswersAreErrors) {
  ASSERT_TRUE(Put("faulty", Pattern(100000, 6)).ok());
  // Fault: the body is announced whole and cut after 1000 bytes.
  server_->Faults(json::array({{{"method", "GET"}, {"query", "alt=media"}, {"cut_after", 1000}}}));
  ReadObjectRequest r;
  r.bucket = bucket_;
  r.name = "faulty";
  auto cut = client_->ReadObject(r);
  EXPECT_FALSE(cut.ok());
  EXPECT_TRUE(cut.retryable);
  EXPECT_NE(cut.transport, http::TransportStatus::kOk);

  // Fault: the answer stalls past the client's stall time-out.
  auto impatient = MakeClient(300);
  server_->Faults(json::array({{{"method", "GET"}, {"path", "/o/faulty"}, {"stall_ms", 3000}}}));
  auto stalled = impatient->GetObjectMetadata({bucket_, "faulty", {}});
  EXPECT_EQ(stalled.code, StatusCode::kDeadlineExceeded);
  EXPECT_TRUE(stalled.retryable);

  // Fault: a redirect; it is reported, never followed.
  server_->ClearLog();
  server_->Faults(json::array({{{"method", "GET"},
                                {"path", "/o/faulty"},
                                {"status", 302},
                                {"headers", {{"Location", "/storage/v1/b/other/o/x"}}}}}));
  auto moved = client_->GetObjectMetadata({bucket_, "faulty", {}});
  EXPECT_FALSE(moved.ok());
  EXPECT_EQ(moved.http_status, 302);
  EXPECT_EQ(server_->Log().size(), 1u);
}

TEST_F(GcsClientTest, EmulatorVariableRedirectsTheDefaultEndpoint) {
  ::setenv(kEmulatorEndpointVariable, server_->Endpoint().c_str(), 1);
  GcsClient redirected(GcsClientConfig{});
  ::unsetenv(kEmulatorEndpointVariable);
  EXPECT_EQ(redirected.endpoint(), server_->Endpoint());
  EXPECT_TRUE(redirected.GetBucketMetadata(bucket_).ok());
  EXPECT_EQ(GcsClient(GcsClientConfig{}).endpoint(), kDefaultEndpoint);
}

TEST_F(GcsClientTest, KmsKeyNamesReachEveryKindOfWrite) {
  RequestOptions kms;
  kms.kms_key_name = "projects/p/locations/eu/keyRings/r/cryptoKeys/k one";
  auto put = Put("kms/a", "a", kms);
  ASSERT_TRUE(put.ok()) << put.message;
  EXPECT_EQ(put.result.kms_key_name, kms.kms_key_name);

  ComposeObjectRequest c;
  c.bucket = bucket_;
  c.destination_name = "kms/composed";
  c.sources = {{"kms/a", std::nullopt, std::nullopt}};
  c.options = kms;
  EXPECT_EQ(client_->ComposeObject(c).result.kms_key_name, kms.kms_key_name);

  RewriteObjectRequest r;
  r.source_bucket = r.destination_bucket = bucket_;
  r.source_name = "kms/a";
  r.destination_name = "kms/rewritten";
  r.options = kms;
  EXPECT_EQ(client_->RewriteObjectBlocking(r).result.resource.kms_key_name, kms.kms_key_name);
  EXPECT_EQ(
      server_->Requests("POST", "/rewriteTo/")[0]["query"],
      "destinationKmsKeyName=projects%2Fp%2Flocations%2Feu%2FkeyRings%2Fr%2FcryptoKeys%2Fk%20one");

  auto session = client_->CreateResumableSession({bucket_, "kms/resumed", "", {}, kms});
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(client_->UploadFinalChunk(session.result, 0, "z", 1).ok());
  EXPECT_EQ(session.result.metadata.kms_key_name, kms.kms_key_name);
}

TEST_F(GcsClientTest, DeleteByPrefixRemovesOnlyThatPrefix) {
  for (const char* n : {"gone/a", "gone/b/c", "gone-not/d", "kept"})
    ASSERT_TRUE(Put(n, "x").ok());
  ASSERT_TRUE(DeleteByPrefix(*client_, bucket_, "gone/").ok());
  std::vector<std::string> names;
  for (const auto& o : client_->ListObjects({bucket_, "", "", "", 0, {}}).result.items)
    names.push_back(o.name);
  EXPECT_EQ(names, (std::vector<std::string>{"gone-not/d", "kept"}));
}

}  // namespace
}  // namespace tovi::gcs
