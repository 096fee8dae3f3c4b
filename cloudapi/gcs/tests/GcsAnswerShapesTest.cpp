// Recorded JSON API answers in the published shapes (tests/answers/*.json): the client reads
// them, and the project's own test server answers in the same shapes, so the server cannot
// drift into a dialect only our client understands.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cloudapi/gcs/GcsClient.h"
#include "cloudapi/gcs/tests/GcsTestServer.h"

namespace tovi::gcs {
namespace {

using nlohmann::json;

// Holds the client and the test server to the same recorded JSON answers, from two sides. One test
// has the server replay recordings and checks the fields the client parsed from them. The other
// sends plain HTTP requests and compares the server's own answers with the recordings by shape,
// not by value. Recorded parses without throwing, so an unreadable file shows up as a failed
// expectation, and the fixture gives each test a fresh server with the bucket "shapes".
json Recorded(const std::string& name) {
  std::ifstream in(std::string(TOVI_SOURCE_DIR) + "/cloudapi/gcs/tests/answers/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str(), nullptr, false);
}

// Every member both answers hold has the same JSON type, recursively (arrays by their first
// element); `required` members of the recorded answer must be in the served one.
void ExpectSameShape(const json& recorded, const json& served, const std::string& where) {
  // type_name() says "number" for signed, unsigned and floating values alike, so these count as
  // one type. A failed ASSERT leaves only this call, and the caller goes on to compare the
  // remaining members.
  ASSERT_EQ(recorded.type_name(), std::string(served.type_name())) << where;
  if (recorded.is_object()) {
    for (auto it = served.begin(); it != served.end(); ++it) {
      // Keys under "metadata" and "labels" are chosen by users, so equal names there need not mean
      // equal shapes. Members that the recording lacks are passed over.
      if (recorded.contains(it.key()) && it.key() != "metadata" && it.key() != "labels")
        ExpectSameShape(recorded[it.key()], it.value(), where + "." + it.key());
    }
  } else if (recorded.is_array() && !recorded.empty() && !served.empty()) {
    ExpectSameShape(recorded[0], served[0], where + "[0]");
  }
}

// Complements ExpectSameShape, which accepts a served answer that leaves members out. Each missing
// name is reported, not just the first.
void ExpectMembers(const json& served, std::initializer_list<const char*> names,
                   const std::string& where) {
  for (const char* n : names)
    EXPECT_TRUE(served.contains(n)) << where << " lacks " << n;
}

class GcsAnswerShapesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A server that failed to start ends the setup here, before its endpoint is used.
    ASSERT_TRUE(server_.problem().empty()) << server_.problem();
    server_.MakeBucket("shapes", {{"toviposix", "1"}});
    GcsClientConfig config;
    config.endpoint = server_.Endpoint();
    client_ = std::make_unique<GcsClient>(config);
  }
  // Makes the next request matching `path` get `body` (a recorded answer) in place of the
  // server's own.
  void Serve(const std::string& method, const std::string& path, const json& body,
             int status = 200) {
    // The body travels as JSON text inside the JSON fault description, hence dump().
    server_.Faults(json::array(
        {{{"method", method}, {"path", path}, {"status", status}, {"body", body.dump()}}}));
  }
  // Goes around GcsClient so that the test sees the JSON as the server sent it. The target must
  // already be percent-encoded, and the HTTP status is dropped.
  json Raw(const std::string& method, const std::string& target, const std::string& body = "") {
    http::HttpClient http(http::HttpClientConfig{});
    http::HttpRequest r;
    r.method = method;
    r.url = server_.Endpoint() + target;
    r.body = body;
    return json::parse(http.Perform(r).body, nullptr, false);
  }

  // Declared before client_, so it is destroyed after it and outlives the client that talks to it.
  testing::GcsTestServer server_;
  std::unique_ptr<GcsClient> client_;
};

// The bucket holds no objects in this test, so the expected values can only come from the
// recordings. Each Serve must precede the call it is meant for.
TEST_F(GcsAnswerShapesTest, ClientReadsRecordedAnswers) {
  Serve("GET", "/o/photos", Recorded("object.json"));
  auto o = client_->GetObjectMetadata({"shapes", "photos/cat.jpeg", {}});
  ASSERT_TRUE(o.ok()) << o.message;
  EXPECT_EQ(o.result.name, "photos/cat.jpeg");
  EXPECT_EQ(o.result.generation, 1711990000000000);
  EXPECT_EQ(o.result.metageneration, 2);
  EXPECT_EQ(o.result.size, 48213);
  EXPECT_EQ(o.result.etag, "CICu4Pf/j4UDEAI=");
  // The last three digits are a fraction of a second, so this fails if the time is cut to whole
  // seconds.
  EXPECT_EQ(o.result.updated_ms, 1711992600500);
  EXPECT_EQ(o.result.component_count, 3);
  EXPECT_EQ(o.result.event_based_hold, std::optional<bool>(true));
  EXPECT_EQ(o.result.metadata.at("camera"), "x100");
  EXPECT_EQ(o.result.customer_key_sha256, "H8LzV3E0bDlE0BrFSfUWOdDwP3ZY5F3x8dTTVbY4bj0=");
  ASSERT_EQ(o.result.acl.size(), 1u);
  EXPECT_EQ(o.result.acl[0].role, "OWNER");

  Serve("GET", "/b/shapes/o", Recorded("objects.json"));
  auto page = client_->ListObjects({"shapes", "photos/", "/", "", 0, {}});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page.result.items.size(), 2u);
  // Zero is a size the answer carried; a missing one would read -1.
  EXPECT_EQ(page.result.items[1].size, 0);
  EXPECT_EQ(page.result.items[1].updated_ms, 1711985201000);
  EXPECT_EQ(page.result.prefixes, (std::vector<std::string>{"photos/2023/", "photos/2024/"}));
  EXPECT_EQ(page.result.next_page_token, "CgtwaG90b3MvYi5qcGc=");

  Serve("POST", "/rewriteTo/", Recorded("rewrite.json"));
  RewriteObjectRequest rewrite;
  rewrite.source_bucket = rewrite.destination_bucket = "shapes";
  rewrite.source_name = "a";
  rewrite.destination_name = "b";
  auto step = client_->RewriteObject(rewrite);
  ASSERT_TRUE(step.ok());
  // The recording is of an unfinished rewrite, 1048576 of 10000000 bytes, so a token to continue
  // with must come back too.
  EXPECT_FALSE(step.result.done);
  EXPECT_EQ(step.result.total_bytes_rewritten, 1048576);
  EXPECT_EQ(step.result.object_size, 10000000);
  EXPECT_FALSE(step.result.rewrite_token.empty());

  Serve("GET", "/b/shapes", Recorded("bucket.json"));
  auto b = client_->GetBucketMetadata("shapes");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.result.labels.at("toviposixmetadata"), "yes");
  EXPECT_EQ(b.result.metageneration, 7);

  // The 404 has to be given, because Serve answers 200 by default and the error would then arrive
  // as a success.
  Serve("GET", "/o/gone", Recorded("error.json"), 404);
  auto e = client_->GetObjectMetadata({"shapes", "gone", {}});
  EXPECT_EQ(e.code, StatusCode::kNotFound);
  EXPECT_EQ(e.reason, "notFound");
  EXPECT_EQ(e.message, "No such object: example-bucket/photos/missing.jpeg");
}

TEST_F(GcsAnswerShapesTest, ServerAnswersInTheRecordedShapes) {
  ASSERT_TRUE(
      client_->InsertObject({"shapes", "photos/cat.jpeg", std::string(5000, 'c'), "image/jpeg", {}})
          .ok());
  // Sets the two optional fields, so that the object answer has the "metadata" and
  // "eventBasedHold" members required below.
  ObjectPatch p;
  p.metadata = {{"camera", "x100"}};
  p.event_based_hold = true;
  ASSERT_TRUE(client_->PatchObject({"shapes", "photos/cat.jpeg", p, {}}).ok());
  // Lies one level deeper than the first object, so a listing with the delimiter folds it into the
  // prefix "photos/2024/".
  ASSERT_TRUE(client_->InsertObject({"shapes", "photos/2024/x", "x", "", {}}).ok());

  // The full projection is needed for "acl" to be present, and %2F keeps the slash of the object
  // name from splitting the path.
  const json object = Raw("GET", "/storage/v1/b/shapes/o/photos%2Fcat.jpeg?projection=full");
  ExpectSameShape(Recorded("object.json"), object, "object");
  ExpectMembers(
      object,
      {"kind", "name", "bucket", "generation", "metageneration", "size", "etag", "updated",
       "contentType", "storageClass", "md5Hash", "acl", "metadata", "eventBasedHold"},
      "object");

  // One result per page splits the listing: "photos/2024/" sorts before "photos/cat.jpeg", so the
  // first page carries the prefix and a token, and the second carries the item.
  const json list =
      Raw("GET", "/storage/v1/b/shapes/o?prefix=photos%2F&delimiter=%2F&maxResults=1");
  ExpectSameShape(Recorded("objects.json"), list, "objects");
  ExpectMembers(list, {"kind", "prefixes", "nextPageToken"}, "objects");
  // The token is opaque and may hold characters such as "=", so it is encoded before it goes into
  // the query.
  const json rest = Raw("GET", "/storage/v1/b/shapes/o?prefix=photos%2F&delimiter=%2F&pageToken=" +
                                   PercentEncode(list["nextPageToken"].get<std::string>()));
  ExpectSameShape(Recorded("objects.json"), rest, "objects page 2");
  ExpectMembers(rest, {"kind", "items"}, "objects page 2");

  // The object has 5000 bytes, so a limit of 1000 per call leaves the rewrite unfinished and makes
  // the server include "rewriteToken".
  const json step = Raw("POST",
                        "/storage/v1/b/shapes/o/photos%2Fcat.jpeg/rewriteTo/b/shapes/o/copy"
                        "?maxBytesRewrittenPerCall=1000");
  ExpectSameShape(Recorded("rewrite.json"), step, "rewrite");
  ExpectMembers(step, {"kind", "totalBytesRewritten", "objectSize", "done", "rewriteToken"},
                "rewrite");

  const json bucket = Raw("GET", "/storage/v1/b/shapes");
  ExpectSameShape(Recorded("bucket.json"), bucket, "bucket");
  ExpectMembers(bucket, {"kind", "name", "labels", "metageneration"}, "bucket");

  // No object of this name was inserted, so the server has to produce its own error body.
  const json error = Raw("GET", "/storage/v1/b/shapes/o/none");
  ExpectSameShape(Recorded("error.json"), error, "error");
  ExpectMembers(error["error"], {"code", "message", "errors"}, "error");
}

}  // namespace
}  // namespace tovi::gcs
