// The S3 client against a FAULT INJECTOR (FaultInjectingServer: a scripted fake HTTP server,
// not a real S3 service), for the answers moto never gives: throttling with Retry-After,
// server errors, errors inside 200 answers, stalled bodies and aborted transfers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "cloudapi/http/RetryExponential.h"
#include "cloudapi/http/tests/FaultInjectingServer.h"
#include "cloudapi/http/tests/RecordingRetryClock.h"
#include "cloudapi/s3/S3ApiClient.h"
#include "cloudapi/s3/SigV4Signer.h"

namespace tovi::s3api {
namespace {

using tovi::testing::FaultInjectingServer;
using Reply = FaultInjectingServer::Reply;

using RecordingClock = tovi::testing::RecordingRetryClock;

// Path-style addressing keeps the bucket in the path, which is why later tests expect targets such
// as "/b?delete=". The stall time-out of 1000 ms is what ends the stalled download in
// StalledBodyAndCallerAbortEndTheDownload; a longer one would slow that test by as much. The third
// credential, the session token, is empty, and the header test relies on that for its "signed"
// case.
S3ClientConfig FaultConfig(const FaultInjectingServer& server) {
  S3ClientConfig c;
  c.endpoint = server.Url();
  c.virtual_addressing = false;
  c.credentials = {"AKIDEXAMPLE", "secret", ""};
  c.http.stall_timeout_ms = 1000;
  return c;
}

// Sets only status, body and headers; the other Reply fields keep their defaults. Tests that need
// a repeated body, a missing length or a stall set those fields on the returned value before
// scripting it.
Reply Answer(int status, std::string body,
             std::vector<std::pair<std::string, std::string>> h = {}) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(h);
  return r;
}

// Code and message go in unescaped, so callers must pass text that is already valid inside an XML
// element. The text begins with the XML declaration, which matters to the case further down that
// puts white space in front of it.
std::string ErrorXml(const std::string& code, const std::string& message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" +
         message + "</Message><RequestId>r</RequestId></Error>";
}

// Runs the client inside the retry policy: the 429 is the first scripted answer and the 200 the
// second, so success proves that the policy sent the request again. The wait must come from the
// Retry-After header and not from the policy's own back-off.
TEST(S3FaultTest, ThrottledRequestWaitsWhatRetryAfterAsksThenSucceeds) {
  FaultInjectingServer server;
  server.Script({Answer(429, ErrorXml("SlowDown", "Please reduce your request rate."),
                        {{"Retry-After", "3"}}),
                 Answer(200, "", {{"ETag", "\"e\""}})});
  S3ApiClient client(FaultConfig(server));
  RecordingClock clock;
  // The back-off settings here (10 ms at first, growing by the factor 3) would give a first wait
  // of about 10 ms. That is far from the 3000 ms expected below, so the two sources of delay
  // cannot be confused.
  RetryExponential policy("S3ClientFileOps::CreateFile::PutObject", 64, 10, 1000, 3.0f, nullptr,
                          RetrySettings{}, clock);
  PutObjectRequest put;
  put.bucket = "b";
  put.key = "k";
  put.body = "data";
  // Execute takes three callables: the request itself, a test that tells when to stop, and one
  // that reads a delay out of the outcome. Without the third, the policy would have nothing but
  // its own back-off to go by.
  auto outcome = policy.Execute([&] { return client.PutObject(put); },
                                [](const auto& o) { return o.IsSuccess(); },
                                [](const auto& o) { return GetRetryAfterMillis(o); });
  ASSERT_TRUE(outcome.IsSuccess()) << outcome.error_code;
  EXPECT_EQ(outcome.result.etag, "\"e\"");
  EXPECT_EQ(server.Requests().size(), 2u);
  // Retry-After counts seconds and the clock records milliseconds, so 3 becomes 3000. The exact
  // comparison also shows that a delay asked for by the server gets no random spread, unlike a
  // back-off wait.
  EXPECT_EQ(clock.sleeps_, std::vector<int64_t>{3000});
  // One retry was made, and its single wait was the one taken from the answer. Both counters are
  // checked because a retry after an ordinary back-off would raise the attempt but not the
  // override count.
  EXPECT_EQ(policy.attempt(), 1);
  EXPECT_EQ(policy.override_count(), 1);
}

// The server asks for 86400 s, which is 86400000 ms, while the settings allow 20000 ms. The wait
// is cut to that cap, and the request is then still repeated instead of being given up.
TEST(S3FaultTest, ServerAskingForHoursWaitsOnlyTheCap) {
  FaultInjectingServer server;
  server.Script(
      {Answer(429, ErrorXml("SlowDown", ""), {{"Retry-After", "86400"}}), Answer(200, "")});
  S3ApiClient client(FaultConfig(server));
  RecordingClock clock;
  RetrySettings settings;
  settings.max_retry_after_ms = 20000;
  RetryExponential policy("t", 8, 10, 1000, 3.0f, nullptr, settings, clock);
  DeleteObjectRequest del;
  del.bucket = "b";
  del.key = "k";
  auto outcome = policy.Execute([&] { return client.DeleteObject(del); },
                                [](const auto& o) { return o.IsSuccess(); },
                                [](const auto& o) { return GetRetryAfterMillis(o); });
  EXPECT_TRUE(outcome.IsSuccess());
  EXPECT_EQ(clock.sleeps_, std::vector<int64_t>{20000});
}

// Mixes two retryable failures before the success. The 503 carries Retry-After: 5, yet the policy
// must treat it as an ordinary server error and back off on its own schedule.
TEST(S3FaultTest, ServerErrorIsRetriedWithBackOffThenSucceeds) {
  FaultInjectingServer server;
  server.Script({Answer(500, ErrorXml("InternalError", "We encountered an internal error.")),
                 Answer(503, ErrorXml("SlowDown", ""), {{"Retry-After", "5"}}), Answer(200, "ok")});
  S3ApiClient client(FaultConfig(server));
  RecordingClock clock;
  RetryExponential policy("t", 5, 10, 1000, 3.0f, nullptr, RetrySettings{}, clock);
  GetObjectRequest get;
  get.bucket = "b";
  get.key = "k";
  // Execute returns only the last outcome, so the request callable stores each one here. The
  // checks on the 500 and the 503 below depend on this record.
  std::vector<Outcome<GetObjectResult>> seen;
  auto outcome = policy.Execute(
      [&] {
        // The outcome is stored first and a copy of it returned, so the policy judges the same
        // values that the test looks at afterwards.
        seen.push_back(client.GetObject(get));
        return seen.back();
      },
      [](const auto& o) { return o.IsSuccess() || !o.retryable; },
      [](const auto& o) { return GetRetryAfterMillis(o); });
  ASSERT_TRUE(outcome.IsSuccess());
  EXPECT_EQ(outcome.result.body, "ok");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].error_code, "InternalError");
  EXPECT_TRUE(seen[0].retryable);
  EXPECT_EQ(seen[1].http_status, 503);  // Retry-After on a 503 is not the caller's delay
  // Two back-off waits (10 then 30 ms, each ±30 %), no caller-delayed one.
  ASSERT_EQ(clock.sleeps_.size(), 2u);
  // The first wait is 10 ms with a spread of 30 %, so 7 to 13 ms. The second is 10 * 3 = 30 ms, so
  // 21 to 39 ms. Had the 503's header been obeyed, the second wait would be 5000 ms and miss the
  // range.
  EXPECT_GE(clock.sleeps_[0], 7);
  EXPECT_LE(clock.sleeps_[0], 13);
  EXPECT_GE(clock.sleeps_[1], 21);
  EXPECT_LE(clock.sleeps_[1], 39);
  EXPECT_EQ(policy.override_count(), 0);
}

// These operations can answer 200 and still report a failure in the body, so the status alone does
// not prove success. Three operations are crossed with two error bodies, giving six runs, each
// with its own server and client.
TEST(S3FaultTest, ErrorInsideA200AnswerIsAnError) {
  struct Case {
    const char* name;
    // Returns the common base of the typed outcomes, so that operations with different result
    // types fit in one table. Only the error fields are needed here, so losing the typed result in
    // the conversion does no harm.
    std::function<OutcomeBase(S3ApiClient&)> call;
  };
  const Case kCases[] = {
      {"CopyObject",
       [](S3ApiClient& c) {
         CopyObjectRequest r;
         r.bucket = "b";
         r.key = "to";
         r.source_bucket = "b";
         r.source_key = "from";
         return static_cast<OutcomeBase>(c.CopyObject(r));
       }},
      {"UploadPartCopy",
       [](S3ApiClient& c) {
         UploadPartCopyRequest r;
         r.bucket = "b";
         r.key = "to";
         r.upload_id = "u";
         r.part_number = 1;
         r.source_bucket = "b";
         r.source_key = "from";
         return static_cast<OutcomeBase>(c.UploadPartCopy(r));
       }},
      {"CompleteMultipartUpload",
       [](S3ApiClient& c) {
         CompleteMultipartUploadRequest r;
         r.bucket = "b";
         r.key = "to";
         r.upload_id = "u";
         r.parts = {{1, "\"e\""}};
         return static_cast<OutcomeBase>(c.CompleteMultipartUpload(r));
       }},
  };
  struct Body {
    std::string xml;
    const char* code;
    bool retryable;
  };
  // One error that is worth retrying and one that is not. Both arrive with status 200, so the
  // retryable flag can only follow from the code in the body.
  const Body kBodies[] = {
      // Empty <Message> as some services send it; leading white space as a long complete does.
      {"\n  \n" + ErrorXml("InternalError", ""), "InternalError", true},
      {ErrorXml("AccessDenied", "Access Denied"), "AccessDenied", false},
  };
  for (const Case& c : kCases) {
    for (const Body& b : kBodies) {
      SCOPED_TRACE(std::string(c.name) + " " + b.code);
      FaultInjectingServer server;
      server.Script({Answer(200, b.xml)});
      S3ApiClient client(FaultConfig(server));
      const OutcomeBase o = c.call(client);
      EXPECT_FALSE(o.IsSuccess());
      // The status stays 200 even though the outcome is a failure. Callers must therefore decide
      // by IsSuccess and the error code, not by the status.
      EXPECT_EQ(o.http_status, 200);
      EXPECT_EQ(o.error_code, b.code);
      EXPECT_EQ(o.retryable, b.retryable);
    }
  }
}

// CreateMultipartUpload has to give back an upload id, so a 200 without the expected document is
// useless to the caller. An empty body and an HTML page, such as a proxy might put in the way,
// must both end as MalformedResponse.
TEST(S3FaultTest, EmptyOrForeignAnswerToARequestWithAResultIsNoSuccess) {
  FaultInjectingServer server;
  server.Script({Answer(200, ""), Answer(200, "<html>proxy login</html>")});
  S3ApiClient client(FaultConfig(server));
  CreateMultipartUploadRequest r;
  r.bucket = "b";
  r.key = "k";
  // One client sends both requests and the script gives out one answer for each: the empty body at
  // i = 0 and the HTML page at i = 1.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto o = client.CreateMultipartUpload(r);
    EXPECT_FALSE(o.IsSuccess());
    EXPECT_EQ(o.error_code, "MalformedResponse");
  }
}

// Paging on from a missing marker would restart the listing from the top for ever.
TEST(S3FaultTest, TruncatedListingWithoutTheNextMarkerIsAnError) {
  struct Case {
    const char* name;
    std::string body;
    bool success;
    std::function<OutcomeBase(S3ApiClient&)> call;
  };
  // The explicit return type turns the typed outcome into its base, so that this lambda and the
  // one for parts can share the std::function in the table.
  auto objects = [](S3ApiClient& c) -> OutcomeBase {
    ListObjectsV2Request r;
    r.bucket = "b";
    return c.ListObjectsV2(r);
  };
  auto parts = [](S3ApiClient& c) -> OutcomeBase {
    ListPartsRequest r;
    r.bucket = "b";
    r.key = "k";
    r.upload_id = "u";
    // The request starts after part 3. An answer whose next marker is again 3 would make a caller
    // fetch the same page for ever, while 4 moves on; the two marker cases in the table differ
    // only in that number.
    r.part_number_marker = 3;
    return c.ListParts(r);
  };
  // Part 4 is the first one after the requested marker 3, so the part itself is plausible in each
  // of the parts cases. What decides the outcome is IsTruncated together with the next marker.
  const std::string kPart = "<Part><PartNumber>4</PartNumber><ETag>\"e\"</ETag></Part>";
  const Case kCases[] = {
      {"objects without a token",
       "<ListBucketResult><IsTruncated>true</IsTruncated><KeyCount>1</KeyCount>"
       "<Contents><Key>a</Key><Size>1</Size></Contents></ListBucketResult>",
       false, objects},
      {"parts without a marker",
       "<ListPartsResult><IsTruncated>true</IsTruncated>" + kPart + "</ListPartsResult>", false,
       parts},
      {"parts with a marker that does not move",
       "<ListPartsResult><IsTruncated>true</IsTruncated><NextPartNumberMarker>3"
       "</NextPartNumberMarker>" +
           kPart + "</ListPartsResult>",
       false, parts},
      {"parts with the next marker",
       "<ListPartsResult><IsTruncated>true</IsTruncated><NextPartNumberMarker>4"
       "</NextPartNumberMarker>" +
           kPart + "</ListPartsResult>",
       true, parts},
      {"last page of parts",
       "<ListPartsResult><IsTruncated>false</IsTruncated>" + kPart + "</ListPartsResult>", true,
       parts},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FaultInjectingServer server;
    server.Script({Answer(200, c.body)});
    S3ApiClient client(FaultConfig(server));
    const OutcomeBase o = c.call(client);
    EXPECT_EQ(o.IsSuccess(), c.success);
    // The same request would bring the same unusable page again, so the failure must also be
    // final. The error fields are looked at only in the cases that expect a failure.
    if (!c.success) {
      EXPECT_EQ(o.error_code, "MalformedResponse");
      EXPECT_FALSE(o.retryable);
    }
  }
}

// The peak resident memory of this process so far (VmHWM), in KiB; 0 when unknown.
long PeakResidentKiB() {
  // This file comes from the Linux /proc file system. Where it cannot be opened the function
  // returns 0, and the test goes on, because the figure is only printed.
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr)
    return 0;
  char line[256];
  long kib = 0;
  // A line longer than 255 characters arrives in several pieces. That does no harm: a piece that
  // does not match the pattern is skipped, and the loop stops at the first match.
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // A space in the pattern matches any run of white space, tabs included. The result is 1 as
    // soon as the number has been read; if no line matches, kib keeps its 0, which stands for
    // unknown.
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
      break;
  }
  std::fclose(f);
  return kib;
}

// A listing answer is kept in memory to be parsed: one longer than the bound (64 MiB unless the
// caller sets another) fails with a clear, final error once past the bound, whether its length
// is announced (a 200 MB page) or not (a page that never ends), instead of growing the process.
TEST(S3FaultTest, AListingAnswerPastTheBoundFailsInsteadOfGrowing) {
  // The page is sent as this head, then the entry over and over, then a closing tag. The server
  // can thus produce a huge answer from a short piece of text, without the test building it in
  // memory first.
  const std::string kHead =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><Name>b</Name>"
      "<IsTruncated>false</IsTruncated>";
  const std::string kEntry =
      "<Contents><Key>some/longish/key/name-0000000</Key><Size>1</Size><ETag>\"e\"</ETag>"
      "<LastModified>2024-01-01T00:00:00.000Z</LastModified></Contents>";
  struct Case {
    const char* name;
    uint64_t bound;  // 0: the client's default
    uint64_t entries;
    bool no_length;
    bool success;
  };
  // An entry is 144 bytes long, so the first case sends 209715200 / 144 = 1456355 entries and the
  // last 4194304 / 144 = 29127. The middle case asks for 2^40 entries without a length, so only
  // the bound can end it in any reasonable time.
  const Case kCases[] = {
      {"a 200 MB page", 0, (200u << 20) / kEntry.size(), false, false},
      {"a page without end or length", 16u << 20, uint64_t{1} << 40, true, false},
      {"a page under the bound", 16u << 20, (4u << 20) / kEntry.size(), false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FaultInjectingServer server;
    Reply page = Answer(200, kHead);
    page.repeated = kEntry;
    page.repeat = c.entries;
    page.tail = "</ListBucketResult>";
    page.no_length = c.no_length;
    server.Script({page});
    S3ClientConfig config = FaultConfig(server);
    // With 0 the field is left alone, so the first case tests the client's own default. Writing
    // the 0 into the configuration would test a different setting.
    if (c.bound != 0)
      config.http.max_collected_body_bytes = c.bound;
    S3ApiClient client(config);
    ListObjectsV2Request r;
    r.bucket = "b";
    const auto o = client.ListObjectsV2(r);
    // The peak covers the whole life of the process and never falls, so a later case prints at
    // least the figure of an earlier one. It is there for a person to read; no check depends on
    // it.
    std::printf("[ %s ] VmHWM %ld KiB\n", c.name, PeakResidentKiB());
    ASSERT_EQ(o.IsSuccess(), c.success) << o.error_message;
    if (c.success) {
      // The entries carry the same key, yet each one must be counted: 29127 objects for the page
      // of about 4 MiB. This shows that the bound lets a large but permitted page through whole.
      EXPECT_EQ(o.result.objects.size(), c.entries);
      continue;
    }
    // The failure is reported as a transport status of its own, so callers can tell an answer that
    // is too long from one that was cut off or could not be parsed.
    EXPECT_EQ(o.transport, http::TransportStatus::kBodyTooLarge);
    EXPECT_NE(o.error_message.find("longer than the bound of"), std::string::npos)
        << o.error_message;
    EXPECT_FALSE(o.retryable);
  }
}

// Decoding follows the rules for URL-encoded forms: %2B becomes "+", a bare "+" becomes a space
// and %01 becomes the control byte. So "d/a%2Bb+c%01" is read as "d/a+b c" followed by the byte 1.
// Common prefixes are decoded in the same way as keys.
TEST(S3FaultTest, UrlEncodedListingNamesAreDecoded) {
  FaultInjectingServer server;
  server.Script({Answer(200,
                        "<ListBucketResult><EncodingType>url</EncodingType>"
                        "<IsTruncated>false</IsTruncated><Contents><Key>d/a%2Bb+c%01</Key>"
                        "<Size>3</Size></Contents><CommonPrefixes><Prefix>d/x%20y/</Prefix>"
                        "</CommonPrefixes></ListBucketResult>")});
  S3ApiClient client(FaultConfig(server));
  ListObjectsV2Request r;
  r.bucket = "b";
  r.prefix = "d/";
  r.delimiter = "/";
  r.url_encoded_names = true;
  auto o = client.ListObjectsV2(r);
  ASSERT_TRUE(o.IsSuccess()) << o.error_code;
  ASSERT_EQ(o.result.objects.size(), 1u);
  EXPECT_EQ(o.result.objects[0].key, "d/a+b c\x01");
  EXPECT_EQ(o.result.objects[0].size, 3);
  EXPECT_EQ(o.result.common_prefixes, std::vector<std::string>{"d/x y/"});
  // The query parameters go out sorted by name, and the "/" in their values is encoded as %2F. The
  // test compares the whole target, so a new default parameter on listings would have to be added
  // here.
  EXPECT_EQ(server.Requests().at(0).target,
            "/b?delimiter=%2F&encoding-type=url&list-type=2&prefix=d%2F");
}

// Shows how status and body together give the code and the retryable flag. A code in the body
// takes precedence: Throttling and RequestTimeout are retryable although their status is 400,
// while InvalidArgument with the same status is not.
TEST(S3FaultTest, OutcomesClassifyRetryableErrors) {
  struct Case {
    int status;
    std::string body;
    const char* code;
    bool retryable;
  };
  // The two cases with an empty body have no code to read, so the client makes one from the
  // status: 429 gives TooManyRequests and 412 gives PreconditionFailed.
  const Case kCases[] = {
      {500, ErrorXml("InternalError", "x"), "InternalError", true},
      {503, ErrorXml("SlowDown", "x"), "SlowDown", true},
      {429, "", "TooManyRequests", true},
      {400, ErrorXml("Throttling", "x"), "Throttling", true},
      {400, ErrorXml("RequestTimeout", "x"), "RequestTimeout", true},
      {403, ErrorXml("AccessDenied", ""), "AccessDenied", false},
      {404, ErrorXml("NoSuchKey", "x"), "NoSuchKey", false},
      {412, "", "PreconditionFailed", false},
      {400, ErrorXml("InvalidArgument", "x"), "InvalidArgument", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    FaultInjectingServer server;
    server.Script({Answer(c.status, c.body)});
    S3ApiClient client(FaultConfig(server));
    GetObjectRequest r;
    r.bucket = "b";
    r.key = "k";
    auto o = client.GetObject(r);
    EXPECT_FALSE(o.IsSuccess());
    EXPECT_EQ(o.http_status, c.status);
    EXPECT_EQ(o.error_code, c.code);
    EXPECT_EQ(o.retryable, c.retryable);
  }
}

// Both cases break off a 4 MiB download part of the way, one through the server and one through
// the caller. A stall may pass, so it is retryable; an abort was the caller's own wish and must
// not be repeated.
TEST(S3FaultTest, StalledBodyAndCallerAbortEndTheDownload) {
  struct Case {
    const char* name;
    bool stall;
    bool abort_by_progress;
    http::TransportStatus transport;
    bool retryable;
  };
  const Case kCases[] = {
      {"stalled body ends by the stall time-out", true, false, http::TransportStatus::kTimedOut,
       true},
      {"progress callback aborts", false, true, http::TransportStatus::kAborted, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FaultInjectingServer server;
    Reply reply = Answer(200, std::string(4 << 20, 'd'));
    reply.stall = c.stall;
    // The server falls silent after 64 KiB, well inside the body. With the 1000 ms from
    // FaultConfig the client then gives up, where it would otherwise wait for the rest.
    reply.stall_after = 65536;
    server.Script({reply});
    S3ApiClient client(FaultConfig(server));
    GetObjectRequest r;
    r.bucket = "b";
    r.key = "k";
    r.range_first = 0;
    // The last byte of the range is inclusive, so 4 MiB end at offset 4194303.
    r.range_last = (4 << 20) - 1;
    int64_t sunk = 0;
    // The sink counts the bytes and agrees to go on each time, so it cannot be what ends the
    // transfer. It holds a reference to sunk, which must outlive the request.
    r.sink = [&](const char*, size_t n) {
      sunk += static_cast<int64_t>(n);
      return true;
    };
    if (c.abort_by_progress) {
      // Returning false asks for the abort. It happens at the first report of 100000 bytes or
      // more, so the exact point depends on how the data arrives; that is why the check below only
      // asks for less than the full size.
      r.progress = [](int64_t down, int64_t, int64_t, int64_t) {
        return down < 100000;
      };
    }
    auto o = client.GetObject(r);
    EXPECT_FALSE(o.IsSuccess());
    EXPECT_EQ(o.transport, c.transport) << o.error_message;
    EXPECT_EQ(o.retryable, c.retryable);
    EXPECT_LT(sunk, int64_t{4} << 20);
  }
}

// The request as a whole succeeds although one of its keys failed, so a caller has to look through
// the errors of the result as well. The test checks both directions: the answer as it is read and
// the request as it was sent.
TEST(S3FaultTest, BatchDeleteSendsDigestAndReportsPerKeyErrors) {
  FaultInjectingServer server;
  server.Script({Answer(200,
                        "<?xml version=\"1.0\"?><DeleteResult><Deleted><Key>a</Key></Deleted>"
                        "<Error><Key>b&amp;c</Key><Code>AccessDenied</Code><Message></Message>"
                        "</Error></DeleteResult>")});
  S3ApiClient client(FaultConfig(server));
  DeleteObjectsRequest r;
  r.bucket = "b";
  r.keys = {"a", "b&c"};
  // ETags belong to keys by position, and the list may be shorter than the one of keys. Here index
  // 0 gives "a" its condition, and "b&c" at index 1 has none, so its Object element carries only
  // the key.
  r.etags = {"\"e1\""};  // a goes only under its version; b&c without a condition
  // In quiet mode S3 reports only the failures. The check on the deleted keys needs the full
  // answer.
  r.quiet = false;
  auto o = client.DeleteObjects(r);
  ASSERT_TRUE(o.IsSuccess()) << o.error_code;
  EXPECT_EQ(o.result.deleted, std::vector<std::string>{"a"});
  ASSERT_EQ(o.result.errors.size(), 1u);
  EXPECT_EQ(o.result.errors[0].key, "b&c");
  EXPECT_EQ(o.result.errors[0].code, "AccessDenied");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/b?delete=");
  // The digest is computed again from the bytes the server received, so a body changed after
  // hashing would show up here.
  EXPECT_EQ(requests[0].headers.at("content-md5"), Md5Base64(requests[0].body));
  EXPECT_NE(requests[0].body.find("<Object><Key>a</Key><ETag>&quot;e1&quot;</ETag></Object>"),
            std::string::npos)
      << requests[0].body;
  EXPECT_NE(requests[0].body.find("<Object><Key>b&amp;c</Key></Object>"), std::string::npos);
  EXPECT_NE(requests[0].body.find("<Quiet>false</Quiet>"), std::string::npos);
}

// Each case changes one setting of the same base configuration and sends the same PutObject.
// Header names are looked up in lower case, also for the extra header that is configured with
// capitals.
TEST(S3FaultTest, RequestsCarryTheConfiguredHeaders) {
  struct Case {
    const char* name;
    std::function<void(S3ClientConfig&)> configure;
    std::map<std::string, std::string> present;  // "" value: any
    std::vector<std::string> absent;
  };
  const Case kCases[] = {
      {"signed",
       [](S3ClientConfig&) {},
       {{"authorization", ""}, {"x-amz-content-sha256", Sha256Hex("data")}},
       {"x-amz-security-token", "consistency-control"}},
      {"anonymous", [](S3ClientConfig& c) { c.credentials = {}; }, {}, {"authorization"}},
      {"session token",
       [](S3ClientConfig& c) { c.credentials.session_token = "tok"; },
       {{"x-amz-security-token", "tok"}},
       {}},
      {"unsigned payload",
       [](S3ClientConfig& c) { c.sign_payload = false; },
       {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}},
       {}},
      {"user agent",
       [](S3ClientConfig& c) { c.http.user_agent = "qb-test/1.0"; },
       {{"user-agent", "qb-test/1.0"}},
       {}},
      {"extra header",
       [](S3ClientConfig& c) {
         c.extra_header_name = "Consistency-Control";
         c.extra_header_value = "strong-site";
       },
       {{"consistency-control", "strong-site"}},
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FaultInjectingServer server;
    S3ClientConfig config = FaultConfig(server);
    // The change must be made before the client is constructed from the configuration. No answer
    // is scripted in this test, and the server's default answer is enough for PutObject to
    // succeed.
    c.configure(config);
    S3ApiClient client(config);
    PutObjectRequest put;
    put.bucket = "b";
    put.key = "k";
    // The "signed" case expects the SHA-256 of exactly this text, so the two must be changed
    // together.
    put.body = "data";
    put.request_payer = true;
    ASSERT_TRUE(client.PutObject(put).IsSuccess());
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& h = requests[0].headers;
    EXPECT_EQ(h.at("x-amz-request-payer"), "requester");
    for (const auto& [name, value] : c.present) {
      ASSERT_TRUE(h.count(name)) << name;
      // An empty expected value means that the header only has to be there. The authorization
      // header uses this, as its signature is not a fixed text.
      if (!value.empty()) {
        EXPECT_EQ(h.at(name), value);
      }
    }
    for (const auto& name : c.absent)
      EXPECT_FALSE(h.count(name)) << name;
  }
}

// A PutObject body carries its CRC-32C (big-endian, base64: "4waSgw==" for the check string
// "123456789"). The scripted answers stand for services of three kinds: one that sends the
// checksum back (it checked it), one that does not (it ignores the header), and one that sent
// it back before and then stops. A body goes unsigned only while the answers have sent its
// checksum back, and only where the configuration allows it; otherwise it carries its SHA-256.
TEST(S3FaultTest, BodiesGoUnsignedOnlyWhileTheServiceSendsTheirChecksumBack) {
  const std::string kBody = "123456789";
  const std::string kCrc = "4waSgw==";
  const std::string kSha = Sha256Hex(kBody);
  const std::string kUnsigned = "UNSIGNED-PAYLOAD";
  struct Case {
    const char* name;
    bool unsigned_allowed;
    std::vector<bool> answers_echo;            // per request: the answer sends the CRC back
    std::vector<std::string> payload_hashes;   // per request: what x-amz-content-sha256 says
  };
  // The choice is made before sending, so it can only rest on earlier answers: the first body is
  // signed in each case. In the third case answer 0 returns the checksum, so body 1 goes unsigned;
  // answer 1 does not, so body 2 is signed again, whatever its own answer will say.
  const Case kCases[] = {
      {"a service that checks", true, {true, true, true}, {kSha, kUnsigned, kUnsigned}},
      {"a service that ignores the header", true, {false, false, false}, {kSha, kSha, kSha}},
      {"a service that stops sending it back", true, {true, false, true}, {kSha, kUnsigned, kSha}},
      {"unsigned bodies not allowed", false, {true, true, true}, {kSha, kSha, kSha}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FaultInjectingServer server;
    size_t answered = 0;
    server.Respond([&](const FaultInjectingServer::Received&) {
      std::vector<std::pair<std::string, std::string>> headers = {{"ETag", "\"e\""}};
      // The index is held at the last entry, so a request beyond the planned ones would repeat
      // that behaviour instead of reading past the end. The number of requests is checked
      // separately afterwards.
      if (c.answers_echo[std::min(answered, c.answers_echo.size() - 1)])
        headers.emplace_back("x-amz-checksum-crc32c", kCrc);
      ++answered;
      return Answer(200, "", headers);
    });
    S3ClientConfig config = FaultConfig(server);
    config.unsigned_checked_bodies = c.unsigned_allowed;
    S3ApiClient client(config);
    // The same client must send these bodies one after the other, because what it learned from one
    // answer decides how the next body is sent. A new client for each body would sign them all.
    for (size_t i = 0; i < c.payload_hashes.size(); ++i) {
      PutObjectRequest put;
      put.bucket = "b";
      put.key = "k" + std::to_string(i);
      put.body = kBody;
      ASSERT_TRUE(client.PutObject(put).IsSuccess());
    }
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), c.payload_hashes.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& h = requests[i].headers;
      ASSERT_TRUE(h.count("x-amz-checksum-crc32c"));
      EXPECT_EQ(h.at("x-amz-checksum-crc32c"), kCrc);
      EXPECT_EQ(h.at("x-amz-content-sha256"), c.payload_hashes[i]);
      // The checksum is signed with the request, so that it cannot be changed with the body.
      EXPECT_NE(h.at("authorization").find("x-amz-checksum-crc32c"), std::string::npos);
    }
  }
}

// The parts' checksums go into the completion only where given (an upload created without
// checksums lists none; one that has them lists each part's), and the creation asks for the
// algorithm only when told to.
TEST(S3FaultTest, ChecksumsOfPartsAreListedOnlyWhereGiven) {
  struct Case {
    const char* name;
    bool checksummed;
  };
  const Case kCases[] = {{"plain upload", false}, {"checksummed upload", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FaultInjectingServer server;
    // The two answers are used up in order, the first by the creation and the second by the
    // completion. Swapping the calls below would hand each of them the wrong document.
    server.Script({Answer(200,
                          "<InitiateMultipartUploadResult><UploadId>u1</UploadId>"
                          "</InitiateMultipartUploadResult>"),
                   Answer(200,
                          "<CompleteMultipartUploadResult><ETag>\"e-2\"</ETag>"
                          "</CompleteMultipartUploadResult>")});
    S3ApiClient client(FaultConfig(server));
    CreateMultipartUploadRequest create;
    create.bucket = "b";
    create.key = "k";
    create.checksum_crc32c = c.checksummed;
    ASSERT_TRUE(client.CreateMultipartUpload(create).IsSuccess());
    CompleteMultipartUploadRequest complete;
    complete.bucket = "b";
    complete.key = "k";
    complete.upload_id = "u1";
    // Part checksums are matched to the parts by position: the first belongs to part 1 and the
    // second to part 2. The checks below look for each checksum directly behind the ETag of its
    // part.
    complete.parts = {{1, "e1"}, {2, "e2"}};
    if (c.checksummed)
      complete.part_checksums_crc32c = {"AAAAAQ==", "AAAAAg=="};
    ASSERT_TRUE(client.CompleteMultipartUpload(complete).IsSuccess());
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].headers.count("x-amz-checksum-algorithm"), c.checksummed ? 1u : 0u);
    if (c.checksummed) {
      EXPECT_EQ(requests[0].headers.at("x-amz-checksum-algorithm"), "CRC32C");
    }
    const std::string& body = requests[1].body;
    // Comparing the result of the search with the flag lets one line cover both cases: the element
    // must be there for the checksummed upload and must be missing for the plain one.
    EXPECT_EQ(body.find("<ETag>e1</ETag><ChecksumCRC32C>AAAAAQ==</ChecksumCRC32C>") !=
                  std::string::npos,
              c.checksummed)
        << body;
    EXPECT_EQ(body.find("<ETag>e2</ETag><ChecksumCRC32C>AAAAAg==</ChecksumCRC32C>") !=
                  std::string::npos,
              c.checksummed)
        << body;
    EXPECT_EQ(body.find("ChecksumCRC32C") != std::string::npos, c.checksummed) << body;
  }
}

// With path-style addressing an object request without a key would have the same path as the
// bucket itself, and a DELETE on it would mean the bucket. The client therefore refuses it
// locally, and likewise a bucket request without a bucket name.
TEST(S3FaultTest, ObjectRequestWithoutKeyNeverReachesTheBucket) {
  FaultInjectingServer server;
  S3ApiClient client(FaultConfig(server));
  DeleteObjectRequest del;
  del.bucket = "b";  // no key: must not turn into DELETE /b
  auto o = client.DeleteObject(del);
  EXPECT_FALSE(o.IsSuccess());
  EXPECT_EQ(o.transport, http::TransportStatus::kInvalidRequest);
  BucketRequest no_bucket;
  EXPECT_FALSE(client.DeleteBucket(no_bucket).IsSuccess());
  EXPECT_TRUE(server.Requests().empty());
}

// Names and values are treated differently. A name with a space or a line break cannot be sent as
// a header name, so the request is refused; a value with a line break is encoded and can be read
// back unchanged.
TEST(S3FaultTest, UnsafeMetadataNamesAreRefusedAndValuesEncoded) {
  FaultInjectingServer server;
  S3ApiClient client(FaultConfig(server));
  PutObjectRequest put;
  put.bucket = "b";
  put.key = "k";
  put.metadata = {{"bad name\r\nx-evil", "v"}};
  auto refused = client.PutObject(put);
  EXPECT_FALSE(refused.IsSuccess());
  EXPECT_EQ(refused.transport, http::TransportStatus::kInvalidRequest);
  EXPECT_FALSE(refused.retryable);
  EXPECT_TRUE(server.Requests().empty());

  put.metadata = {{"note", "line1\r\nx-evil: 1"}};
  ASSERT_TRUE(client.PutObject(put).IsSuccess());
  const auto requests = server.Requests();
  // Exactly one request has arrived, the second one. The put with the bad name left nothing
  // behind, and the same client could go on working after refusing it.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].headers.count("x-evil"));
  EXPECT_EQ(http::DecodeHeaderValue(requests[0].headers.at("x-amz-meta-note")),
            "line1\r\nx-evil: 1");
}

// Values libcurl or HTTP would alter travel encoded, so what goes out is what was signed; a
// standard header that would be altered is refused before anything is sent.
TEST(S3FaultTest, HeaderValuesGoOutExactlyAsSigned) {
  FaultInjectingServer server;
  S3ApiClient client(FaultConfig(server));
  PutObjectRequest put;
  put.bucket = "b";
  put.key = "k";
  // Blanks at the ends of a value are not kept by HTTP, so "blank", "lead" and "trail" would
  // arrive changed if sent as they are. "plain" has two spaces in its middle, which may stay, so
  // it goes out without encoding.
  put.metadata = {{"blank", "   "},     {"lead", " x"},
                  {"tab", "a\tb"},      {"trail", "x "},
                  {"plain", "a  b c"},  {"lookalike", "=?UTF-8?B?aGVsbG8=?="}};
  ASSERT_TRUE(client.PutObject(put).IsSuccess());
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  for (const auto& [name, value] : put.metadata) {
    SCOPED_TRACE(name);
    const std::string& sent = requests[0].headers.at("x-amz-meta-" + name);
    EXPECT_EQ(sent, http::EncodeHeaderValue(value));
    EXPECT_EQ(http::DecodeHeaderValue(sent), value);
  }
  EXPECT_EQ(requests[0].headers.at("x-amz-meta-plain"), "a  b c");
  EXPECT_EQ(requests[0].headers.at("x-amz-meta-lookalike"), "=?UTF-8?B?aGVsbG8=?=");

  // The metadata is removed so that the trailing space in the content disposition is the only
  // possible reason for the refusal. The count of requests then stays at the one from before.
  put.metadata.clear();
  put.content_headers.content_disposition = "attachment ";
  auto refused = client.PutObject(put);
  EXPECT_FALSE(refused.IsSuccess());
  EXPECT_EQ(refused.transport, http::TransportStatus::kInvalidRequest);
  EXPECT_EQ(server.Requests().size(), 1u);
}

// Covers the whole rule for ranges: both ends given and in order make a header, both -1 mean the
// whole source, and anything else is refused. The ends are inclusive, so 5 to 5 is a single byte.
TEST(S3FaultTest, PartCopySourceIsPercentEncodedAndItsRangeExplicitOrRefused) {
  struct Case {
    int64_t first, last;
    const char* header;  // nullptr: no range header; "refused": nothing sent
  };
  const Case kCases[] = {
      {0, 99, "bytes=0-99"}, {5, 5, "bytes=5-5"},   {-1, -1, nullptr},
      {100, -1, "refused"},  {200, 100, "refused"}, {-1, 50, "refused"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.first << "-" << c.last);
    FaultInjectingServer server;
    server.Script({Answer(200, "<CopyPartResult><ETag>\"p\"</ETag></CopyPartResult>")});
    S3ApiClient client(FaultConfig(server));
    UploadPartCopyRequest r;
    r.bucket = "b";
    r.key = "to";
    r.upload_id = "u/1+";
    r.part_number = 3;
    r.source_bucket = "src";
    r.source_key = "dir a/\xc3\xa4+b?&";
    r.range_first = c.first;
    r.range_last = c.last;
    auto o = client.UploadPartCopy(r);
    const auto requests = server.Requests();
    // The null check has to come first, because a std::string must not be built from a null
    // pointer. For a refused range the client reports InvalidRange itself, and the scripted answer
    // is never used.
    if (c.header != nullptr && std::string(c.header) == "refused") {
      EXPECT_FALSE(o.IsSuccess());
      EXPECT_EQ(o.error_code, "InvalidRange");
      EXPECT_FALSE(o.retryable);
      EXPECT_TRUE(requests.empty());
      continue;
    }
    ASSERT_TRUE(o.IsSuccess()) << o.error_code;
    EXPECT_EQ(o.result.etag, "\"p\"");
    ASSERT_EQ(requests.size(), 1u);
    // The source key is percent-encoded, keeping its "/".
    EXPECT_EQ(requests[0].headers.at("x-amz-copy-source"), "/src/dir%20a/%C3%A4%2Bb%3F%26");
    // In the query the "/" of the upload id is encoded, giving u%2F1%2B, while the copy source
    // above keeps the "/" of its key. The two places need different encoding rules.
    EXPECT_EQ(requests[0].target, "/b/to?partNumber=3&uploadId=u%2F1%2B");
    if (c.header == nullptr) {
      EXPECT_FALSE(requests[0].headers.count("x-amz-copy-source-range"));
    } else {
      EXPECT_EQ(requests[0].headers.at("x-amz-copy-source-range"), c.header);
    }
  }
}

// Services write ETags with quotes, without them, as entities or with blanks around them. Whatever
// the form and whichever request brings it, the result must be the quoted one, so that ETags from
// different requests can be compared as plain strings.
TEST(S3FaultTest, ETagsComeBackInOneFormFromEveryRequest) {
  struct Case {
    const char* name;
    Reply answer;
    std::function<std::string(S3ApiClient&)> etag;
  };
  auto put = [](S3ApiClient& c) {
    PutObjectRequest r;
    r.bucket = "b";
    r.key = "k";
    return c.PutObject(r).result.etag;
  };
  auto head = [](S3ApiClient& c) {
    HeadObjectRequest r;
    r.bucket = "b";
    r.key = "k";
    return c.HeadObject(r).result.etag;
  };
  auto copy = [](S3ApiClient& c) {
    CopyObjectRequest r;
    r.bucket = "b";
    r.key = "k";
    r.source_bucket = "b";
    r.source_key = "s";
    return c.CopyObject(r).result.etag;
  };
  auto part_copy = [](S3ApiClient& c) {
    UploadPartCopyRequest r;
    r.bucket = "b";
    r.key = "k";
    r.upload_id = "u";
    r.part_number = 1;
    r.source_bucket = "b";
    r.source_key = "s";
    return c.UploadPartCopy(r).result.etag;
  };
  auto complete = [](S3ApiClient& c) {
    CompleteMultipartUploadRequest r;
    r.bucket = "b";
    r.key = "k";
    r.upload_id = "u";
    r.parts = {{1, "\"p\""}};
    return c.CompleteMultipartUpload(r).result.etag;
  };
  auto list = [](S3ApiClient& c) {
    ListObjectsV2Request r;
    r.bucket = "b";
    auto o = c.ListObjectsV2(r);
    // An empty listing gives the text "none", so the comparison fails with a readable message
    // instead of the test reading an element that does not exist.
    return o.result.objects.empty() ? std::string("none") : o.result.objects[0].etag;
  };
  const Case kCases[] = {
      {"put, unquoted header", Answer(200, "", {{"ETag", "abc"}}), put},
      {"head, quoted header", Answer(200, "", {{"ETag", "\"abc\""}}), head},
      {"copy, unquoted", Answer(200, "<CopyObjectResult><ETag>abc</ETag></CopyObjectResult>"),
       copy},
      {"part copy, entity-quoted",
       Answer(200, "<CopyPartResult><ETag>&quot;abc&quot;</ETag></CopyPartResult>"), part_copy},
      {"part copy, unquoted", Answer(200, "<CopyPartResult><ETag>abc</ETag></CopyPartResult>"),
       part_copy},
      {"complete, unquoted",
       Answer(200,
              "<CompleteMultipartUploadResult><ETag>abc</ETag></CompleteMultipartUploadResult>"),
       complete},
      {"listing, padded",
       Answer(200,
              "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>k</Key>"
              "<ETag> \"abc\" </ETag></Contents></ListBucketResult>"),
       list},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FaultInjectingServer server;
    server.Script({c.answer});
    S3ApiClient client(FaultConfig(server));
    EXPECT_EQ(c.etag(client), "\"abc\"");
  }
  // An ETag that is already quoted and a weak one stay as they are. A pair of quotes with nothing
  // between them becomes the empty string, so that an ETag without content is recognised as
  // missing.
  EXPECT_EQ(NormalizeETag("\"abc-3\""), "\"abc-3\"");
  EXPECT_EQ(NormalizeETag("W/\"abc\""), "W/\"abc\"");
  EXPECT_EQ(NormalizeETag("\"\""), "");
}

// An upload that may be complete but came back without an ETag is not reported as a success
// whose empty ETag later compares equal to nothing.
TEST(S3FaultTest, CompleteWithAnEmptyETagIsReportedAsSuch) {
  // The three forms are an empty element, an element holding only a pair of quotes, and no element
  // at all. They must lead to the same error, MissingETag.
  for (const char* etag_element : {"<ETag></ETag>", "<ETag>\"\"</ETag>", ""}) {
    SCOPED_TRACE(etag_element);
    FaultInjectingServer server;
    // The explicit std::string is needed because a string literal and a char pointer cannot be
    // joined with "+".
    server.Script({Answer(200, std::string("<CompleteMultipartUploadResult><Key>k</Key>") +
                                   etag_element + "</CompleteMultipartUploadResult>")});
    S3ApiClient client(FaultConfig(server));
    CompleteMultipartUploadRequest r;
    r.bucket = "b";
    r.key = "k";
    r.upload_id = "u";
    r.parts = {{1, "\"p\""}};
    auto o = client.CompleteMultipartUpload(r);
    EXPECT_FALSE(o.IsSuccess());
    EXPECT_EQ(o.error_code, "MissingETag");
    // The answer was a 200, so the upload may already be complete on the server. Sending the
    // completion again is therefore not suggested to the caller.
    EXPECT_FALSE(o.retryable);
  }
}

// A listing asks for encoded names; an answer that cannot be parsed would fail the same way
// on every retry.
TEST(S3FaultTest, ListingsAskForEncodedNamesAndAnUnparsableAnswerIsFinal) {
  FaultInjectingServer server;
  // The raw byte 1 is not allowed in XML 1.0, so the parser has to reject the document as a whole.
  server.Script({Answer(200, std::string("<ListBucketResult><IsTruncated>false</IsTruncated>"
                                         "<Contents><Key>bad\x01key</Key></Contents>"
                                         "</ListBucketResult>"))});
  S3ApiClient client(FaultConfig(server));
  // The request does not set url_encoded_names, so the parameter found in the target below shows
  // that encoded names are the default.
  ListObjectsV2Request r;
  r.bucket = "b";
  auto o = client.ListObjectsV2(r);
  EXPECT_FALSE(o.IsSuccess());
  EXPECT_EQ(o.error_code, "MalformedResponse");
  EXPECT_FALSE(o.retryable);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].target.find("encoding-type=url"), std::string::npos)
      << requests[0].target;
}

// Ceph's gateway writes the request's prefix back with a control character as a character
// reference XML 1.0 refuses, while it encodes the names (its answer, as it came). Without
// encoded names such a reference could be a name, and the answer stays refused.
TEST(S3FaultTest, AnEncodedListingWhoseEchoedPrefixHoldsAControlCharacterIsRead) {
  const std::string kAnswer =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult "
      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><EncodingType>url</EncodingType>"
      "<Name>b</Name><Prefix>d&#x01;r&#1;</Prefix><MaxKeys>1000</MaxKeys>"
      "<Delimiter>/</Delimiter><IsTruncated>false</IsTruncated><Contents><Key>d%01r%01k</Key>"
      "<Size>2</Size></Contents><CommonPrefixes><Prefix>d%01r%01/</Prefix></CommonPrefixes>"
      "<KeyCount>2</KeyCount></ListBucketResult>";
  FaultInjectingServer server;
  server.Script({Answer(200, kAnswer)});
  S3ApiClient client(FaultConfig(server));
  // The first request leaves encoded names switched on. Its answer holds the control character in
  // the echoed prefix both as a hexadecimal and as a decimal reference, and neither may keep the
  // names from being read.
  ListObjectsV2Request r;
  r.bucket = "b";
  r.prefix = "d\x01r\x01";
  r.delimiter = "/";
  auto o = client.ListObjectsV2(r);
  ASSERT_TRUE(o.IsSuccess()) << o.error_code;
  ASSERT_EQ(o.result.objects.size(), 1u);
  EXPECT_EQ(o.result.objects[0].key, "d\x01r\x01k");
  EXPECT_EQ(o.result.common_prefixes, std::vector<std::string>{"d\x01r\x01/"});

  std::string plain = kAnswer;
  // The element is 32 characters long: 14 for the opening tag, 3 for "url" and 15 for the closing
  // tag. Without it the answer no longer says that its names are encoded.
  plain.erase(plain.find("<EncodingType>url</EncodingType>"), 32);
  server.Script({Answer(200, plain)});
  // The request is changed along with the answer, so neither side speaks of encoded names any
  // more. The control references then make the answer malformed, although the rest of it is the
  // same as before.
  r.url_encoded_names = false;
  o = client.ListObjectsV2(r);
  EXPECT_FALSE(o.IsSuccess());
  EXPECT_EQ(o.error_code, "MalformedResponse");
}

// Two limits of a batch are treated differently: a key that XML cannot carry costs only that key,
// while too many keys cost the whole request.
TEST(S3FaultTest, BatchDeleteEscapesEveryKeyAndTakesAtMost1000) {
  FaultInjectingServer server;
  server.Script({Answer(200, "<DeleteResult></DeleteResult>")});
  S3ApiClient client(FaultConfig(server));
  DeleteObjectsRequest r;
  r.bucket = "b";
  // Tab, line feed and carriage return are legal in XML only as the three allowed control
  // characters, and they are sent as numeric references. A raw carriage return would be turned
  // into a line feed by the parser on the other side, and so name another key.
  r.keys = {"a&b", "<x>", "q\"'", "tab\tkey", "line\nfeed", "cr\rkey", "ctl\x01key"};
  auto o = client.DeleteObjects(r);
  ASSERT_TRUE(o.IsSuccess()) << o.error_code;
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& body = requests[0].body;
  for (const char* escaped :
       {"<Key>a&amp;b</Key>", "<Key>&lt;x&gt;</Key>", "<Key>q&quot;&apos;</Key>",
        "<Key>tab&#9;key</Key>", "<Key>line&#10;feed</Key>", "<Key>cr&#13;key</Key>"}) {
    EXPECT_NE(body.find(escaped), std::string::npos) << escaped << " in " << body;
  }
  // A byte XML cannot carry in any form: that key alone is reported, never sent.
  EXPECT_EQ(body.find("ctl"), std::string::npos);
  // The scripted answer lists no errors, so this one was added by the client itself. The call
  // still counts as a success, and the caller finds the key that was left out only here.
  ASSERT_EQ(o.result.errors.size(), 1u);
  EXPECT_EQ(o.result.errors[0].key, "ctl\x01key");
  EXPECT_EQ(o.result.errors[0].code, "InvalidKeyForBatch");

  // 1001 keys are one more than a batch may hold. The refusal happens before sending, so the
  // number of requests stays at 1.
  r.keys.assign(1001, "k");
  auto refused = client.DeleteObjects(r);
  EXPECT_FALSE(refused.IsSuccess());
  EXPECT_EQ(refused.error_code, "TooManyKeys");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(S3FaultTest, CreateBucketSendsALocationConstraintOnlyWhenAskedOutsideUsEast1) {
  struct Case {
    const char* client_region;
    const char* request_region;
    bool asked;
    const char* constraint;  // nullptr: no body
  };
  // The region of the request takes precedence over the one of the client, which is used when the
  // request names none. If the region arrived at is us-east-1 or aws-global, no constraint is
  // sent: eu-west-1 with us-east-1 requested gives an empty body, while us-east-1 with ap-south-1
  // requested names ap-south-1.
  const Case kCases[] = {
      {"eu-west-1", "", false, nullptr},          {"eu-west-1", "", true, "eu-west-1"},
      {"us-east-1", "", true, nullptr},           {"aws-global", "", true, nullptr},
      {"us-east-1", "ap-south-1", true, "ap-south-1"}, {"eu-west-1", "us-east-1", true, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.client_region << "/" << c.request_region << "/"
                                    << c.asked);
    FaultInjectingServer server;
    S3ClientConfig config = FaultConfig(server);
    config.region = c.client_region;
    S3ApiClient client(config);
    CreateBucketRequest r;
    r.bucket = "new-bucket";
    r.location_constraint = c.asked;
    r.region = c.request_region;
    ASSERT_TRUE(client.CreateBucket(r).IsSuccess());
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    if (c.constraint == nullptr) {
      EXPECT_TRUE(requests[0].body.empty()) << requests[0].body;
    } else {
      EXPECT_NE(requests[0].body.find(std::string("<LocationConstraint>") + c.constraint +
                                      "</LocationConstraint>"),
                std::string::npos)
          << requests[0].body;
    }
  }
}

}  // namespace
}  // namespace tovi::s3api
