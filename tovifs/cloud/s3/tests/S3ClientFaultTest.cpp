// The S3 bucket client against a FAULT INJECTOR (FaultInjectingServer: a scripted fake HTTP
// server, not a real S3 service) for the answers a real service gives only under trouble:
// failed listing pages, failed deletes, NoSuchUpload at completion, errors inside 200 answers.
// Retries run on a clock that records the pauses instead of sleeping.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "cloudapi/http/tests/FaultInjectingServer.h"
#include "cloudapi/http/tests/RecordingRetryClock.h"
#include "tovifs/cloud/PairingLookup.h"
#include "tovifs/cloud/s3/S3ClientFileOps.h"
#include "tovifs/cloud/s3/S3ClientListing.h"
#include "tovifs/cloud/s3/S3CopyFileHandler.h"
#include "tovifs/cloud/s3/S3UploadFileHandler.h"
#include "tovifs/cloud/s3/tests/S3TestSecrets.h"
#include "tovifs/cloud/s3/tests/S3TestSupport.h"
#include "tovifs/foundation/CallerStop.h"

namespace tovi {
namespace {

using testing::FaultInjectingServer;
using testing::Uri;
using Reply = FaultInjectingServer::Reply;
using Ops = S3ClientFileOps;

Reply Answer(int status, std::string body,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

std::string ErrorXml(const std::string& code) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code +
         "</Code><Message>scripted " + code + "</Message><RequestId>r</RequestId></Error>";
}

std::string ListXml(const std::vector<std::string>& keys, const std::string& next_token) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>b</Name>"
      "<IsTruncated>" +
      std::string(next_token.empty() ? "false" : "true") + "</IsTruncated>";
  if (!next_token.empty())
    xml += "<NextContinuationToken>" + next_token + "</NextContinuationToken>";
  for (const auto& k : keys) {
    xml += "<Contents><Key>" + k +
           "</Key><LastModified>2026-01-02T03:04:05.678Z</LastModified><ETag>&quot;e&quot;"
           "</ETag><Size>1</Size><StorageClass>STANDARD</StorageClass></Contents>";
  }
  return xml + "</ListBucketResult>";
}

// An object's ACL answer with `grants` (Grant elements) under `owner`.
std::string AclXml(const std::string& owner, const std::string& grants) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><AccessControlPolicy><Owner><ID>" + owner +
         "</ID></Owner><AccessControlList>" + grants + "</AccessControlList></AccessControlPolicy>";
}

// Sets AWS_S3OPTIONS for one test body and unsets it however the body ends.
class ScopedS3Options {
 public:
  explicit ScopedS3Options(const char* text) { ::setenv("AWS_S3OPTIONS", text, 1); }
  ~ScopedS3Options() { ::unsetenv("AWS_S3OPTIONS"); }
  ScopedS3Options(const ScopedS3Options&) = delete;
  ScopedS3Options& operator=(const ScopedS3Options&) = delete;
};

class S3ClientFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    S3BucketListing::ForgetRefusals();
    client_ = std::make_shared<S3Client>(Uri("b", "/", ""),
                                         testing::FakeServerCredentials(server_.Url()));
    client_->SetRetryClockForTesting(&clock_);
  }
  void TearDown() override { client_->SetRetryClockForTesting(nullptr); }

  FaultInjectingServer server_;
  testing::RecordingRetryClock clock_;
  std::shared_ptr<S3Client> client_;
};

TEST_F(S3ClientFaultTest, AFailedPageFailsTheWholeListing) {
  struct Case {
    const char* what;
    uint32_t flags;
  };
  const Case kCases[] = {
      {"sequential", kS3ListNamesDir | kS3ListNoParallel},
      {"parallel", kS3ListNamesDir},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    server_.Script({Answer(200, ListXml({"d/a", "d/b"}, "token-2")),
                    Answer(500, ErrorXml("InternalError"))});
    TransportRecords out;
    out.push_back(std::make_shared<CloudList::TransportRecord>('F', "s3://b/x", "x", "", 0, 0));
    S3BucketListing listing;
    EXPECT_EQ(listing.GetListing(client_, Uri("b", "/", "d"), &out, c.flags), EIO);
    EXPECT_EQ(listing.error_http_status(), 500);
    ASSERT_EQ(out.size(), 1u) << "records of a failed listing were kept";
    EXPECT_EQ(out[0]->name(), "s3://b/x");
  }
  // A refused listing says so.
  server_.Script({Answer(403, ErrorXml("AccessDenied"))});
  TransportRecords out;
  S3BucketListing listing;
  EXPECT_EQ(listing.GetListing(client_, Uri("b", "/", "d"), &out, kS3ListNamesDir), EACCES);
  EXPECT_TRUE(out.empty());
}

// The continuation token a hostile listing answers with (a FAULT of the scripted server): the
// token asked for, or "" for the first page, gives the next.
std::string TokenAsked(const FaultInjectingServer::Received& request) {
  const size_t at = request.target.find("continuation-token=");
  if (at == std::string::npos) return "";
  const size_t end = request.target.find('&', at);
  return request.target.substr(at + 19, end == std::string::npos ? std::string::npos
                                                                  : end - at - 19);
}

// Listings a hostile server answers never pass for the whole directory: a token given before
// (repeated, or alternating with another) is an error, so is an endless chain past the page
// bound and a page past the entry bound; a size that is no number fails the page. Each case
// runs sequentially and over parallel key ranges.
TEST_F(S3ClientFaultTest, HostileListingsFailInsteadOfShowingAPart) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> next;  // token asked -> token given
    std::string size;                                     // of every listed key
    int error;
  };
  const Case kCases[] = {
      {"repeated token", [](const std::string&) { return std::string("t1"); }, "1", EIO},
      {"alternating tokens",
       [](const std::string& t) { return std::string(t == "t1" ? "t2" : "t1"); }, "1", EIO},
      {"endless chain", [](const std::string& t) { return t + "x"; }, "1", EIO},
      {"size that is no number", [](const std::string&) { return std::string(); }, "abc", EIO},
      {"negative size", [](const std::string&) { return std::string(); }, "-1", EIO},
      {"size past 64 bits", [](const std::string&) { return std::string(); },
       "99999999999999999999999", EIO},
  };
  for (uint32_t flags : {kS3ListNamesDir | kS3ListNoParallel, uint32_t{kS3ListNamesDir}}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.what) + ((flags & kS3ListNoParallel) ? " sequential" : " parallel"));
      S3BucketListing::ForgetRefusals();
      server_.Respond([&c](const FaultInjectingServer::Received& request) {
        std::string xml = ListXml({"d/a" + TokenAsked(request)}, c.next(TokenAsked(request)));
        const std::string one = "<Size>1</Size>";
        xml.replace(xml.find(one), one.size(), "<Size>" + c.size + "</Size>");
        return Answer(200, xml);
      });
      TransportRecords out;
      S3BucketListing listing;
      listing.SetBounds(50, 1000);
      EXPECT_EQ(listing.GetListing(client_, Uri("b", "/", "d"), &out, flags), c.error);
      EXPECT_TRUE(out.empty()) << out.size() << " records of a failed listing";
    }
  }
  // More entries than the bound, on one page.
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) many.push_back("d/k" + std::to_string(i));
  server_.Respond([&many](const FaultInjectingServer::Received&) {
    return Answer(200, ListXml(many, ""));
  });
  TransportRecords out;
  S3BucketListing listing;
  listing.SetBounds(50, 20);
  EXPECT_EQ(listing.GetListing(client_, Uri("b", "/", "d"), &out,
                               kS3ListNamesDir | kS3ListNoParallel),
            EIO);
  EXPECT_TRUE(out.empty());
  server_.Respond(nullptr);
}

// A listing refused for what the service answered is refused again at once, with its reason,
// when it is asked again soon: one ls of a directory with an endless chain of tokens started
// it three times (the look-up, the open, a background refresh), 20,000 pages each. A flat
// listing of the directory is refused with it; another directory is listed as ever.
TEST_F(S3ClientFaultTest, ARefusedListingIsNotTakenAgain) {
  std::atomic<int> pages{0};
  server_.Respond([&](const FaultInjectingServer::Received& request) {
    ++pages;
    if (request.target.find("prefix=e%2F") != std::string::npos) {
      return Answer(200, ListXml({"e/a"}, ""));
    }
    return Answer(200, ListXml({"d/a" + TokenAsked(request)}, TokenAsked(request) + "x"));
  });
  const uint32_t flags = kS3ListNamesDir | kS3ListNoParallel;
  S3BucketListing first;
  first.SetBounds(50, 1000);
  TransportRecords out;
  ASSERT_EQ(first.GetListing(client_, Uri("b", "/", "d"), &out, flags), EIO);
  const int taken = pages.load();
  EXPECT_GE(taken, 50);
  for (const uint32_t again : {flags, flags | kS3ListFlat}) {
    SCOPED_TRACE(again);
    S3BucketListing listing;
    listing.SetBounds(50, 1000);
    EXPECT_EQ(listing.GetListing(client_, Uri("b", "/", "d"), &out, again), EIO);
    EXPECT_EQ(listing.error_message(), first.error_message());
    EXPECT_TRUE(out.empty());
  }
  EXPECT_EQ(pages.load(), taken) << "a refused listing was taken again";
  S3BucketListing other;
  EXPECT_EQ(other.GetListing(client_, Uri("b", "/", "e"), &out, flags), 0);
  EXPECT_EQ(pages.load(), taken + 1);
  server_.Respond(nullptr);
}

// A listing whose caller stopped waiting stops at its next page instead of following an
// endless chain of tokens in the background; keys outside the prefix asked are dropped.
TEST_F(S3ClientFaultTest, AListingStopsWhenItsCallerHasGoneAndDropsKeysOutsideItsPrefix) {
  std::atomic<int> pages{0};
  auto stop = std::make_shared<std::atomic<bool>>(false);
  server_.Respond([&](const FaultInjectingServer::Received& request) {
    if (++pages == 3) stop->store(true);  // the caller gives up while page 3 is answered
    return Answer(200, ListXml({"d/a" + TokenAsked(request)}, TokenAsked(request) + "x"));
  });
  {
    ScopedCallerStop scope(stop);
    TransportRecords out;
    S3BucketListing listing;
    EXPECT_EQ(listing.GetListing(client_, Uri("b", "/", "d"), &out,
                                 kS3ListNamesDir | kS3ListNoParallel),
              ECANCELED);
    EXPECT_TRUE(out.empty());
  }
  EXPECT_EQ(pages.load(), 3);

  server_.Respond(nullptr);
  server_.Script({Answer(200, ListXml({"d/a", "badkeys", "other/x", "d/b"}, ""))});
  TransportRecords out;
  S3BucketListing listing;
  ASSERT_EQ(listing.GetListing(client_, Uri("b", "/", "d"), &out,
                               kS3ListNamesDir | kS3ListNoParallel),
            0);
  std::set<std::string> names;
  for (const auto& record : out) names.insert(record->name());
  EXPECT_EQ(names, (std::set<std::string>{"s3://b/d/", "s3://b/d/a", "s3://b/d/b"}));
}

// One page of 200,000 prefixes (a 14 MB answer of the scripted server): the listing keeps a
// few hundred bytes per entry once the page is taken in (the figure is printed; the README
// states it).
TEST_F(S3ClientFaultTest, AListingKeepsAFewHundredBytesPerEntry) {
  constexpr int kEntries = 200000;
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>b</Name>"
      "<IsTruncated>false</IsTruncated>";
  for (int i = 0; i < kEntries; ++i) {
    xml += "<CommonPrefixes><Prefix>d/prefix-" + std::to_string(1000000 + i) +
           "/</Prefix></CommonPrefixes>";
  }
  xml += "</ListBucketResult>";
  server_.Script({Answer(200, xml)});
  xml.clear();
  xml.shrink_to_fit();
  const size_t before = mallinfo2().uordblks;
  TransportRecords out;
  S3BucketListing listing;
  ASSERT_EQ(listing.GetListing(client_, Uri("b", "/", "d"), &out,
                               kS3ListNamesDir | kS3ListNoParallel),
            0);
  ASSERT_EQ(out.size(), static_cast<size_t>(kEntries) + 1);
  const size_t after = mallinfo2().uordblks;
  const double per_entry = after > before ? double(after - before) / kEntries : 0.0;
  std::printf("listing: %.0f bytes kept per entry\n", per_entry);
  EXPECT_LT(per_entry, 512.0);
}

TEST_F(S3ClientFaultTest, MarkerAndAttributeRemovalReportFailuresOtherThanNotFound) {
  struct Case {
    int status;
    const char* code;
    int rmdir;
    int rmstats;
  };
  const Case kCases[] = {
      {404, "NoSuchBucket", 0, 0},
      {500, "InternalError", -1, -1},
      {403, "AccessDenied", -1, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    server_.Script({Answer(c.status, ErrorXml(c.code))});
    errno = 0;
    EXPECT_EQ(Ops::RmDir(client_, Uri("b", "a/", "d"), 0), c.rmdir);
    if (c.rmdir != 0) {
      EXPECT_EQ(errno, EIO);
    }
    EXPECT_EQ(Ops::RmStatsDirEntries(client_, Uri("b", "a/", "d"), nullptr), c.rmstats);
    // A failed look below a directory is not knowing, never "nothing below".
    EXPECT_EQ(Ops::RequestDirectoryStatus(client_, Uri("b", "a/", "d")), kS3DirUnknown);
  }
  // The marker key: prefix, name and one "/".
  server_.Script({Answer(204, "")});
  const size_t before = server_.Requests().size();
  EXPECT_EQ(Ops::RmDir(client_, Uri("b", "/", "photos"), 0), 0);
  ASSERT_EQ(server_.Requests().size(), before + 1);
  EXPECT_EQ(server_.Requests().back().target, "/b/photos/");
}

TEST_F(S3ClientFaultTest, BatchDeleteRetriesOnlyTheKeysThatFailed) {
  const std::string two_errors =
      "<?xml version=\"1.0\"?><DeleteResult>"
      "<Error><Key>k1</Key><Code>AccessDenied</Code><Message>no</Message></Error>"
      "<Error><Key>k&amp;2</Key><Code>InternalError</Code><Message>no</Message></Error>"
      "</DeleteResult>";
  std::vector<CLOUDURI> objects = {Uri("b", "/", "k0"), Uri("b", "/", "k1"),
                                   Uri("b", "/", "k&2")};
  server_.Script({Answer(200, two_errors), Answer(200, "<DeleteResult></DeleteResult>")});
  EXPECT_TRUE(Ops::BatchRemoveBucketObjects(client_, "b", objects).empty());
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find("<Key>k0</Key>"), std::string::npos);
  EXPECT_EQ(requests[1].body.find("<Key>k0</Key>"), std::string::npos);
  EXPECT_NE(requests[1].body.find("<Key>k1</Key>"), std::string::npos);
  EXPECT_NE(requests[1].body.find("<Key>k&amp;2</Key>"), std::string::npos);
  ASSERT_EQ(clock_.sleeps_.size(), 1u);
  EXPECT_GE(clock_.sleeps_[0], 70);
  EXPECT_LE(clock_.sleeps_[0], 130);

  // Keys that never go are reported once the passes are spent.
  server_.Script({Answer(200, two_errors)});
  auto failed = Ops::BatchRemoveBucketObjects(client_, "b", objects);
  EXPECT_EQ(failed, (std::vector<std::string>{"b/k1", "b/k&2"}));
}

// A batch delete under the objects' versions, on a service that honours a key's ETag (the
// server answers as AWS does, which moto does not): a key under another version stays, is not
// tried again and is no failure; the others go, one without a version unconditioned.
TEST_F(S3ClientFaultTest, BatchDeleteUnderVersionsLeavesAKeyUnderAnotherOne) {
  server_.Script({Answer(200,
                         "<?xml version=\"1.0\"?><DeleteResult><Error><Key>k1</Key>"
                         "<Code>PreconditionFailed</Code><Message>At least one of the "
                         "pre-conditions you specified did not hold</Message></Error>"
                         "</DeleteResult>")});
  const std::vector<CLOUDURI> objects = {Uri("b", "/", "k0"), Uri("b", "/", "k1"),
                                         Uri("b", "/", "k2")};
  std::vector<std::string> refused;
  EXPECT_TRUE(
      Ops::BatchRemoveBucketObjects(client_, "b", objects, {"\"e0\"", "\"e1\""}, &refused)
          .empty());
  EXPECT_EQ(refused, std::vector<std::string>{"k1"});
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& body = requests[0].body;
  EXPECT_NE(body.find("<Key>k0</Key><ETag>&quot;e0&quot;</ETag>"), std::string::npos) << body;
  EXPECT_NE(body.find("<Key>k1</Key><ETag>&quot;e1&quot;</ETag>"), std::string::npos) << body;
  EXPECT_NE(body.find("<Key>k2</Key></Object>"), std::string::npos) << body;
  EXPECT_TRUE(clock_.sleeps_.empty());
}

TEST_F(S3ClientFaultTest, NoSuchUploadAtCompletionCountsOnlyForOurObject) {
  const uint64_t part = uint64_t{5} << 20;
  const std::string data(part + 10, 'x');
  struct Case {
    const char* what;
    size_t head_size;
    const char* head_etag;
    int rc;
  };
  const Case kCases[] = {
      {"our object", part + 10, "\"abc-2\"", 0},
      {"another size", part, "\"abc-2\"", -1},
      {"single-part object", part + 10, "\"abc\"", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    server_.Script({
        Answer(200, "<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>f</Key>"
                    "<UploadId>u1</UploadId></InitiateMultipartUploadResult>"),
        Answer(200, "", {{"ETag", "\"p1\""}}),
        Answer(200, "", {{"ETag", "\"p2\""}}),
        Answer(404, ErrorXml("NoSuchUpload")),
        Answer(200, std::string(c.head_size, 'h'), {{"ETag", c.head_etag}}),
        Answer(204, ""),
    });
    const size_t before = server_.Requests().size();
    S3UploadFileHandler handler(client_, Uri("b", "/", "f"), part);
    ASSERT_EQ(handler.Start(), 0);
    ASSERT_EQ(handler.Write(data.data(), data.size()), static_cast<int64_t>(data.size()));
    errno = 0;
    EXPECT_EQ(handler.Close(), c.rc);
    auto requests = server_.Requests();
    ASSERT_GE(requests.size(), before + 5);
    EXPECT_EQ(requests[before + 4].method, "HEAD");
    if (c.rc != 0) {
      EXPECT_EQ(errno, EIO);
      // The failed upload is aborted.
      ASSERT_EQ(requests.size(), before + 6);
      EXPECT_EQ(requests.back().method, "DELETE");
      EXPECT_NE(requests.back().target.find("uploadId=u1"), std::string::npos);
    }
  }
}

TEST_F(S3ClientFaultTest, FailedPartAbortsTheUploadAndCloseReportsIt) {
  const uint64_t part = uint64_t{5} << 20;
  const std::string data(part + 10, 'x');
  server_.Script({
      Answer(200, "<InitiateMultipartUploadResult><UploadId>u9</UploadId>"
                  "</InitiateMultipartUploadResult>"),
      Answer(403, ErrorXml("AccessDenied")),
      Answer(204, ""),
  });
  {
    S3UploadFileHandler handler(client_, Uri("b", "/", "f"), part);
    ASSERT_EQ(handler.Start(), 0);
    handler.Write(data.data(), data.size());
    errno = 0;
    EXPECT_EQ(handler.Close(), -1);
    // A part the service refused (403 AccessDenied): EACCES, final, not tried again.
    EXPECT_EQ(errno, EACCES);
  }
  bool aborted = false;
  for (const auto& r : server_.Requests())
    aborted = aborted || (r.method == "DELETE" && r.target.find("uploadId=u9") != std::string::npos);
  EXPECT_TRUE(aborted);
}

TEST_F(S3ClientFaultTest, CopyIsPlannedFromTheHeadAndReadsOnlyThatVersion) {
  // HEAD says 3 bytes: one flat copy. The copy answer is an error inside a 200, retried.
  server_.Script({
      Answer(200, "abc", {{"ETag", "\"src-etag\""}, {"x-amz-meta-old", "1"}}),
      Answer(200, ErrorXml("InternalError")),
      Answer(200, "<CopyObjectResult><ETag>&quot;new&quot;</ETag>"
                  "<LastModified>2026-01-02T03:04:05.000Z</LastModified></CopyObjectResult>"),
  });
  const CLOUDURI uri = Uri("b", "dir/", "with space+plus%#?");
  S3CopyFileHandler handler(client_, uri, client_, uri, {{"mode", "0600"}}, false);
  ASSERT_FALSE(handler.failed());
  EXPECT_EQ(handler.size(), 3u);
  EXPECT_TRUE(handler.flat());
  EXPECT_EQ(handler.Start(), 0);
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& copy = requests[2];
  EXPECT_EQ(copy.method, "PUT");
  EXPECT_EQ(copy.headers.at("x-amz-copy-source"), "/b/dir/with%20space%2Bplus%25%23%3F");
  EXPECT_EQ(copy.headers.at("x-amz-copy-source-if-match"), "\"src-etag\"");
  EXPECT_EQ(copy.headers.at("x-amz-meta-mode"), "0600");
  EXPECT_EQ(copy.headers.at("x-amz-meta-old"), "1");

  // A source that changed meanwhile fails the copy; it is never reported done.
  server_.Script({Answer(200, "abc", {{"ETag", "\"src-etag\""}}),
                  Answer(412, ErrorXml("PreconditionFailed"))});
  S3CopyFileHandler changed(client_, uri, client_, uri, {{"mode", "0600"}}, false);
  EXPECT_EQ(changed.Start(), -1);
}

TEST_F(S3ClientFaultTest, FailedMultipartCopyIsAborted) {
  const uint64_t part = uint64_t{5} << 20;
  server_.Script({
      Answer(200, std::string(part + 1, 'h'), {{"ETag", "\"src\""}}),
      Answer(200, "<InitiateMultipartUploadResult><UploadId>c7</UploadId>"
                  "</InitiateMultipartUploadResult>"),
      Answer(403, ErrorXml("AccessDenied")),
  });
  {
    S3CopyFileHandler handler(client_, Uri("b", "/", "src"), client_, Uri("b", "/", "dst"), {},
                              false, part);
    ASSERT_FALSE(handler.failed());
    EXPECT_FALSE(handler.flat());
    server_.Script({Answer(403, ErrorXml("AccessDenied")), Answer(403, ErrorXml("AccessDenied")),
                    Answer(204, "")});
    EXPECT_EQ(handler.Start(), -1);
  }
  bool aborted = false;
  for (const auto& r : server_.Requests())
    aborted = aborted || (r.method == "DELETE" && r.target.find("uploadId=c7") != std::string::npos);
  EXPECT_TRUE(aborted);
}

// The completion of a multipart copy answered NoSuchUpload (an earlier try may have completed
// it): done only when a HEAD of the target shows the whole size and a multipart ETag. With a
// customer key set, that HEAD carries it (the target is stored with it).
TEST_F(S3ClientFaultTest, NoSuchUploadAtCopyCompletionCountsOnlyForTheWholeCopy) {
  const ScopedS3Options read_key("--sse-read-c-key qbSseCustomerKey0123456789abcdef");
  const uint64_t part = uint64_t{5} << 20;
  const uint64_t size = part + 1;  // two parts
  struct Case {
    const char* what;
    uint64_t head_size;
    const char* head_etag;
    int rc;
  };
  const Case kCases[] = {
      {"the whole copy", size, "\"abc-2\"", 0},
      {"another size", part, "\"abc-2\"", -1},
      {"single-part object", size, "\"abc\"", -1},
  };
  const std::string part_answer =
      "<CopyPartResult><ETag>&quot;p&quot;</ETag>"
      "<LastModified>2026-01-02T03:04:05.000Z</LastModified></CopyPartResult>";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    server_.Script({
        Answer(200, std::string(size, 'h'), {{"ETag", "\"src\""}}),
        Answer(200, "<InitiateMultipartUploadResult><UploadId>c8</UploadId>"
                    "</InitiateMultipartUploadResult>"),
    });
    S3CopyFileHandler handler(client_, Uri("b", "/", "src"), client_, Uri("b", "/", "dst"), {},
                              false, part);
    ASSERT_FALSE(handler.failed());
    ASSERT_FALSE(handler.flat());
    server_.Script({
        Answer(200, part_answer),
        Answer(200, part_answer),
        Answer(404, ErrorXml("NoSuchUpload")),
        Answer(200, std::string(c.head_size, 'h'), {{"ETag", c.head_etag}}),
        Answer(204, ""),
    });
    const size_t before = server_.Requests().size();
    EXPECT_EQ(handler.Start(), c.rc);
    auto requests = server_.Requests();
    ASSERT_GE(requests.size(), before + 4);
    EXPECT_EQ(requests[before + 2].method, "POST");
    EXPECT_NE(requests[before + 2].target.find("uploadId=c8"), std::string::npos);
    EXPECT_EQ(requests[before + 3].method, "HEAD");
    EXPECT_EQ(requests[before + 3].target, "/b/dst");
    EXPECT_EQ(requests[before + 3].headers.count("x-amz-server-side-encryption-customer-key"), 1u);
    if (c.rc == 0) {
      EXPECT_EQ(requests.size(), before + 4) << "a finished copy is not aborted";
    } else {
      ASSERT_EQ(requests.size(), before + 5);
      EXPECT_EQ(requests.back().method, "DELETE");
      EXPECT_NE(requests.back().target.find("uploadId=c8"), std::string::npos);
    }
  }
}

TEST_F(S3ClientFaultTest, ALostAclIsReportedAfterItsRetries) {
  S3ObjectRemoteMetadata saved;
  saved.has_tags = true;
  saved.tags = {{"k", "v"}};
  saved.has_acl = true;
  saved.acl.owner_id = "owner";
  saved.acl.grants.push_back({"CanonicalUser", "owner", "", "", "", "FULL_CONTROL"});
  server_.Script({Answer(200, ""), Answer(500, ErrorXml("InternalError"))});
  EXPECT_FALSE(Ops::UploadMetadata(client_, Uri("b", "/", "obj"), saved));
  auto requests = server_.Requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_NE(requests[0].target.find("tagging"), std::string::npos);
  EXPECT_NE(requests.back().target.find("acl"), std::string::npos);
  EXPECT_EQ(requests.size(), 1u + 8u);  // the ACL is retried as the tags are

  server_.Script({Answer(200, ""), Answer(200, AclXml("owner", "")), Answer(200, "")});
  EXPECT_TRUE(Ops::UploadMetadata(client_, Uri("b", "/", "obj"), saved));
}

// A service that answers grants without their type (the scripted server plays one), and an
// object whose owner changed between the read and the write back (another account's copy).
TEST_F(S3ClientFaultTest, UntypedGrantsAreTypedByTheirFieldAndGoBackUnderTheCurrentOwner) {
  const std::string untyped =
      "<Grant><Grantee><ID>id-1</ID><DisplayName>one</DisplayName></Grantee>"
      "<Permission>FULL_CONTROL</Permission></Grant>"
      "<Grant><Grantee><URI>http://acs.amazonaws.com/groups/global/AllUsers</URI></Grantee>"
      "<Permission>READ</Permission></Grant>"
      "<Grant><Grantee><EmailAddress>a@example.com</EmailAddress></Grantee>"
      "<Permission>READ_ACP</Permission></Grant>";
  server_.Script(
      {Answer(200, "<Tagging><TagSet/></Tagging>"), Answer(200, AclXml("src", untyped))});
  S3ObjectRemoteMetadata saved;
  ASSERT_TRUE(Ops::GetObjectRemoteMetadata(client_, Uri("b", "/", "obj"), saved));
  ASSERT_TRUE(saved.has_acl);
  struct Case {
    const char* type;
    const char* field;
  };
  const Case kCases[] = {{"CanonicalUser", "<ID>id-1</ID>"},
                         {"Group", "<URI>http://acs.amazonaws.com/groups/global/AllUsers</URI>"},
                         {"AmazonCustomerByEmail", "<EmailAddress>a@example.com</EmailAddress>"}};
  ASSERT_EQ(saved.acl.grants.size(), std::size(kCases));
  saved.has_tags = false;
  server_.Script({Answer(200, AclXml("now", "")), Answer(200, "")});
  const size_t before = server_.Requests().size();
  ASSERT_TRUE(Ops::UploadMetadata(client_, Uri("b", "/", "obj"), saved));
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), before + 2);
  const std::string& body = requests.back().body;
  EXPECT_EQ(requests.back().method, "PUT");
  EXPECT_NE(body.find("<Owner><ID>now</ID>"), std::string::npos) << body;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].type);
    EXPECT_EQ(saved.acl.grants[i].grantee_type, kCases[i].type);
    EXPECT_NE(body.find(std::string("xsi:type=\"") + kCases[i].type + "\">" + kCases[i].field),
              std::string::npos)
        << body;
  }
}

TEST_F(S3ClientFaultTest, CustomerKeysGoOnTheWireOnly) {
  ::setenv("AWS_S3OPTIONS", "--sse-write-c-key qbSseCustomerKey0123456789abcdef", 1);
  server_.Script({Answer(200, "", {{"ETag", "\"m\""}})});
  EXPECT_EQ(Ops::Mkdir(client_, Uri("b", "a/", "d"), false), 0);
  ::unsetenv("AWS_S3OPTIONS");
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/b/a/d/");
  EXPECT_EQ(requests[0].headers.at("x-amz-server-side-encryption-customer-algorithm"), "AES256");
  EXPECT_EQ(requests[0].headers.at("x-amz-server-side-encryption-customer-key"),
            testing::kS3TestSecrets[3]);
}

// The store of a file whose name had no object when it was opened asks nothing first: it is
// made only where the name is still free, and a refusal is looked into then. A rewrite of a
// version it does not know still looks at the object right before its store. FAULT: the
// scripted server answers each case's refusals and lost answers.
TEST_F(S3ClientFaultTest, AStoreOfAFreeNameIsMadeWhereItIsStillFreeWithoutALookFirst) {
  const std::string token_header =
      std::string("x-amz-meta-") + S3ClientFileOps::CreateTokenKey();
  struct Case {
    const char* what;
    bool name_was_free;
    // The answer to the n-th request (from 0) given its method and the token the last PUT
    // carried; the methods the server must see, and the If-Match of the last PUT.
    std::function<Reply(size_t n, const std::string& method, const std::string& token)> answer;
    std::vector<std::string> methods;
    const char* last_if_match;
  };
  const Case kCases[] = {
      {"a free name", true,
       [](size_t, const std::string&, const std::string&) {
         return Answer(200, "", {{"ETag", "\"new\""}});
       },
       {"PUT"}, ""},
      {"another client stored the name meanwhile: stored over its object", true,
       [](size_t n, const std::string& method, const std::string&) {
         if (n == 0) return Answer(412, ErrorXml("PreconditionFailed"));
         if (method == "HEAD") return Answer(200, "", {{"ETag", "\"other\""}});
         return Answer(200, "", {{"ETag", "\"new\""}});
       },
       {"PUT", "HEAD", "PUT"}, "\"other\""},
      {"the first try stored it and its answer was lost: taken as stored", true,
       [&](size_t n, const std::string& method, const std::string& token) {
         if (n == 0) return Answer(500, ErrorXml("InternalError"));
         if (n == 1) return Answer(412, ErrorXml("PreconditionFailed"));
         return method == "HEAD"
                    ? Answer(200, "", {{"ETag", "\"own\""}, {token_header, token}})
                    : Answer(500, ErrorXml("InternalError"));
       },
       {"PUT", "PUT", "HEAD"}, ""},
      {"a name that holds an object of a version not known", false,
       [](size_t, const std::string& method, const std::string&) {
         return method == "HEAD" ? Answer(200, "", {{"ETag", "\"old\""}})
                                 : Answer(200, "", {{"ETag", "\"new\""}});
       },
       {"HEAD", "PUT"}, "\"old\""},
  };
  s3api::ConditionalWriteSupport support;
  support.put = s3api::ConditionalSupport::kHonoured;
  support.put_if_match = s3api::ConditionalSupport::kHonoured;
  client_->SetConditionalSupportForTesting(support);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const size_t before = server_.Requests().size();
    std::string token;
    size_t answered = 0;  // the server calls this under its own lock, one request at a time
    server_.Respond([&](const FaultInjectingServer::Received& r) {
      const auto carried = r.headers.find(token_header);
      if (r.method == "PUT" && carried != r.headers.end()) token = carried->second;
      return c.answer(answered++, r.method, token);
    });
    S3UploadFileHandler handler(client_, Uri("b", "/", "f"));
    handler.SetFileVersion(std::make_shared<S3StoredVersion>());
    handler.SetNameWasFree(c.name_was_free);
    ASSERT_EQ(handler.Start(), 0);
    ASSERT_EQ(handler.Write("data", 4), 4);
    EXPECT_EQ(handler.Close(), 0);
    const auto requests = server_.Requests();
    std::vector<std::string> methods;
    const FaultInjectingServer::Received* last_put = nullptr;
    for (size_t i = before; i < requests.size(); ++i) {
      methods.push_back(requests[i].method);
      if (requests[i].method == "PUT") last_put = &requests[i];
    }
    EXPECT_EQ(methods, c.methods);
    ASSERT_NE(last_put, nullptr);
    const auto if_match = last_put->headers.find("if-match");
    EXPECT_EQ(if_match == last_put->headers.end() ? "" : if_match->second,
              std::string(c.last_if_match));
    EXPECT_EQ(last_put->headers.count("if-none-match"),
              c.name_was_free && std::string(c.last_if_match).empty() ? 1u : 0u);
  }
  server_.Respond(nullptr);
}

// A look at a stored object (HEAD) carries the read customer key as its GET does: a service
// refuses the HEAD of an object stored with a customer key when the key is missing, which a
// create only-if-absent would take for a failure and a dead-directory check for a missing
// object. FAULT: the scripted server answers by method.
TEST_F(S3ClientFaultTest, LooksAtStoredObjectsCarryTheReadCustomerKey) {
  const ScopedS3Options read_key("--sse-read-c-key qbSseCustomerKey0123456789abcdef");
  Credentials empty_prefixes = testing::FakeServerCredentials(server_.Url());
  empty_prefixes.ignore_empty_prefixes = true;
  auto dead_dir_client = std::make_shared<S3Client>(Uri("b", "/", ""), empty_prefixes);
  dead_dir_client->SetRetryClockForTesting(&clock_);
  struct Case {
    const char* name;
    s3api::ConditionalSupport put;
    std::function<void()> run;
  };
  const Case kCases[] = {
      {"create only if absent on a service without a put condition",
       s3api::ConditionalSupport::kIgnored,
       [&] {
         EXPECT_EQ(Ops::CreateFile(client_, Uri("b", "/", "taken"), "x", false, true), -1);
       }},
      {"create whose first answer was lost, refused as existing",
       s3api::ConditionalSupport::kHonoured,
       [&] {
         EXPECT_EQ(Ops::CreateFile(client_, Uri("b", "/", "lost"), "x", false, true), -1);
       }},
      {"dead directory check", s3api::ConditionalSupport::kHonoured,
       [&] {
         EXPECT_TRUE(Ops::IsDeadDir(dead_dir_client, Uri("b", "/", "gone")));
       }},
      {"copy that must not replace, on a service without a put condition",
       s3api::ConditionalSupport::kIgnored,
       [&] {
         S3CopyFileHandler copy(client_, Uri("b", "/", "src"), client_, Uri("b", "/", "dst"), {},
                                true);
         EXPECT_EQ(copy.Start(), EEXIST);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    s3api::ConditionalWriteSupport support;
    support.put = c.put;
    client_->SetConditionalSupportForTesting(support);
    int puts = 0;
    server_.Respond([&](const FaultInjectingServer::Received& r) {
      if (r.method == "HEAD")
        return c.put == s3api::ConditionalSupport::kIgnored ? Answer(200, "", {{"ETag", "\"e\""}})
                                                            : Answer(404, "");
      if (r.method == "PUT")
        return ++puts == 1 ? Answer(500, ErrorXml("InternalError")) : Answer(412, "");
      return Answer(200, ListXml({}, ""));
    });
    const size_t before = server_.Requests().size();
    c.run();
    const auto requests = server_.Requests();
    size_t heads = 0;
    for (size_t i = before; i < requests.size(); ++i) {
      if (requests[i].method != "HEAD")
        continue;
      ++heads;
      const auto& h = requests[i].headers;
      const auto key = h.find("x-amz-server-side-encryption-customer-key");
      if (key == h.end()) {
        ADD_FAILURE() << "HEAD " << requests[i].target << " without the key";
        continue;
      }
      EXPECT_EQ(key->second, testing::kS3TestSecrets[3]);
      EXPECT_EQ(h.count("x-amz-server-side-encryption-customer-algorithm"), 1u);
      EXPECT_EQ(h.count("x-amz-server-side-encryption-customer-key-md5"), 1u);
    }
    EXPECT_GT(heads, 0u) << "no HEAD reached the server";
  }
  server_.Respond(nullptr);
  dead_dir_client->SetRetryClockForTesting(nullptr);
}

TEST(S3ClientSettingsTest, BucketComponentCount) {
  EXPECT_EQ(S3BucketComponentCount("arn:aws:s3:us-east-1:123456789012:accesspoint/ap/dir"), 2);
  EXPECT_EQ(S3BucketComponentCount("arn:aws:a:b:c:d:e:f:g/x"), 1);
  EXPECT_EQ(S3BucketComponentCount("bucket/dir"), 1);
}

TEST(S3ClientSettingsTest, ConnectionSettingsFromTheEnvironment) {
  EXPECT_EQ(DefaultS3MaxConnections(4), 64u);
  EXPECT_EQ(DefaultS3MaxConnections(128), 1024u);
  EXPECT_EQ(DefaultS3MaxConnections(0), 1024u);
  struct Case {
    const char* max_connections;
    const char* timeout;
    uint32_t want_connections;
    int64_t want_timeout;
  };
  const uint32_t fallback = DefaultS3MaxConnections(std::thread::hardware_concurrency());
  const Case kCases[] = {
      {"5000", "1500", 5000, 1500},
      {"0", "abc", fallback, -1},  // text keeps the defaults, never a time-out of 0
      {"many", "", fallback, -1},
      {nullptr, "12x", fallback, -1},
      {nullptr, "0", fallback, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.max_connections ? c.max_connections : "-") + "/" + c.timeout);
    if (c.max_connections)
      ::setenv("TOVI_S3_MAX_CONNECTIONS", c.max_connections, 1);
    else
      ::unsetenv("TOVI_S3_MAX_CONNECTIONS");
    ::setenv("S3_TIMEOUT", c.timeout, 1);
    const S3ConnectionSettings s = ReadS3ConnectionSettings();
    EXPECT_EQ(s.max_connections, c.want_connections);
    EXPECT_EQ(s.timeout_ms, c.want_timeout);
  }
  ::unsetenv("TOVI_S3_MAX_CONNECTIONS");
  ::unsetenv("S3_TIMEOUT");

  http::ProxySettings proxy;
  ::setenv("qb_test_proxy", "http://user:qbProxyPass77@proxy.local:3128", 1);
  ASSERT_TRUE(ApplyProxyFromEnvironment("qb_test_proxy", proxy));
  EXPECT_EQ(proxy.host, "proxy.local");
  EXPECT_EQ(proxy.port, 3128u);
  EXPECT_EQ(proxy.user, "user");
  EXPECT_EQ(proxy.password, "qbProxyPass77");
  ::setenv("qb_test_proxy", "socks", 1);
  EXPECT_FALSE(ApplyProxyFromEnvironment("qb_test_proxy", proxy));
  ::unsetenv("qb_test_proxy");
}

// Pairing records and credential files are trusted only as the record store is: a file or
// directory of the store that others may write or that another user owns, a credential path
// outside the store, a record that does not parse, a credential file that is no regular file
// (a FIFO, a link to /dev/zero) are refused with the path and the reason, and the bucket gets
// no client (no default endpoint stands in). A sound store still gives its client.
TEST(S3ClientSettingsTest, UntrustedRecordsAndCredentialFilesAreRefused) {
  char pattern[] = "/tmp/qb-s3trust-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = std::string(pattern) + "/bindpoint/";
  const std::string record = root + "s3/bucketstore/paired.s3c";
  const std::string cred = root + "s3/credstore/c.s3c";
  const bool root_user = ::geteuid() == 0;
  struct Case {
    const char* what;
    std::function<void()> spoil;  // applied to a sound store
    std::string refused;          // "" when the client is made
  };
  const auto write = [](const std::string& path, const std::string& text) {
    std::filesystem::remove(path);
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
  };
  const Case kCases[] = {
      {"sound store", [] {}, ""},
      {"record written by all", [&] { ::chmod(record.c_str(), 0666); },
       "the pairing record " + record + " is refused: it may be written by other users (mode 0666)"},
      {"store directory written by all", [&] { ::chmod((root + "s3").c_str(), 0777); },
       "the credential store directory " + root + "s3/ is refused: it may be written by other "
       "users (mode 0777)"},
      {"record that is no JSON", [&] { write(record, "{\"Credpath\": "); },
       "the pairing record " + record + " is refused: it is not a JSON object"},
      {"record without a credential file", [&] { write(record, "{\"Region\": \"\"}"); },
       "the pairing record " + record +
           " is refused: it names neither a credential file (\"Credpath\") nor a shared access "
           "signature (\"SAS\"); pair the bucket again with tovimgr"},
      {"credential path outside the store",
       [&] { write(record, "{\"Credpath\": \"/etc/shadow\"}"); },
       "the credential path \"/etc/shadow\" lies outside the credential store " + root},
      {"credential path stepping out", [&] { write(record, "{\"Credpath\": \"s3/../../x\"}"); },
       "the credential path \"s3/../../x\" lies outside the credential store " + root},
      {"credential file a FIFO",
       [&] {
         std::filesystem::remove(cred);
         ::mkfifo(cred.c_str(), 0600);
       },
       "the credential file " + cred + " is refused: it is a FIFO, not a regular file"},
      {"credential file a link to /dev/zero",
       [&] {
         std::filesystem::remove(cred);
         std::filesystem::create_symlink("/dev/zero", cred);
       },
       "the credential file " + cred + " is refused: it is a symbolic link"},
      // A file that is no credential file sent every request to the public default endpoint.
      {"credential file that is JSON", [&] { write(cred, "{not json\n"); },
       "the credential file " + cred +
           " is refused: line 1 is neither \"key = value\" nor a known option word"},
      {"credential file with a line that is no setting",
       [&] { write(cred, "aws_access_key_id = AKIAQBTESTKEY7731\nqbSecret99 and more\n"); },
       "the credential file " + cred +
           " is refused: line 2 is neither \"key = value\" nor a known option word"},
      {"empty credential file", [&] { write(cred, ""); },
       "the credential file " + cred +
           " is refused: it holds no settings (no aws_access_key_id, no endpoint)"},
      {"credential file written by all", [&] { ::chmod(cred.c_str(), 0646); },
       "the credential file " + cred + " is refused: it may be written by other users (mode 0646)"},
      {"record of another user",
       [&] {
         if (::chown(record.c_str(), 65534, 65534) != 0) {}
       },
       root_user ? "the pairing record " + record +
                       " is refused: it belongs to another user (uid 65534)"
                 : ""},
  };
  ::setenv("TOVI_CREDENTIALS", pattern, 1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(std::string(pattern) + "/bindpoint");
    std::filesystem::create_directories(root + "s3/bucketstore");
    std::filesystem::create_directories(root + "s3/credstore");
    write(cred, "aws_access_key_id = AKIAQBTESTKEY7731\naws_secret_access_key = qbSecret99\n"
                "aws_endpoint = http://127.0.0.1:9\npathstyle\n");
    write(record, "{\"Credpath\": \"s3/credstore/c.s3c\"}");
    c.spoil();
    S3Client paired(Uri("paired", "/", ""), false);
    EXPECT_EQ(paired.GetCredentials().refused, c.refused);
    const BucketPairing pairing = LookUpBucketPairing("s3", "", "paired");
    EXPECT_EQ(pairing.problem, c.refused);
    if (c.refused.empty()) {
      EXPECT_TRUE(paired.VerifyClient());
      EXPECT_EQ(paired.WireConfig().endpoint, "http://127.0.0.1:9");
    } else {
      EXPECT_FALSE(paired.VerifyClient());
      EXPECT_EQ(paired.GetS3Client(), nullptr);
    }
  }
  ::unsetenv("TOVI_CREDENTIALS");
  std::filesystem::remove_all(pattern);
}

TEST(S3ClientSettingsTest, ClientsFromTheCredentialStore) {
  char pattern[] = "/tmp/qb-s3client-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = std::string(pattern) + "/bindpoint/";
  std::filesystem::create_directories(root + "s3/bucketstore");
  std::filesystem::create_directories(root + "s3/credstore");
  auto write = [](const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
  };
  write(root + "s3/credstore/c.s3c",
        "aws_access_key_id = AKIAQBTESTKEY7731\naws_secret_access_key = qbSecret99\n"
        "aws_endpoint = http://127.0.0.1:9\npathstyle\nno-verify-ssl\nhost = StorageGRID\n");
  write(root + "s3/bucketstore/paired.s3c", "{\"Credpath\": \"s3/credstore/c.s3c\"}");
  ::setenv("TOVI_CREDENTIALS", pattern, 1);

  S3Client paired(Uri("paired", "/", ""), false);
  EXPECT_TRUE(paired.VerifyClient());
  const auto& config = paired.WireConfig();
  EXPECT_EQ(config.endpoint, "http://127.0.0.1:9");
  EXPECT_FALSE(config.virtual_addressing);
  EXPECT_FALSE(config.http.verify_tls);
  EXPECT_TRUE(config.sign_payload);  // also over plain http
  // A service on this machine: a body whose checksum it checks needs no SHA-256.
  EXPECT_TRUE(config.unsigned_checked_bodies);
  EXPECT_EQ(config.extra_header_name, "Consistency-Control");
  EXPECT_EQ(config.extra_header_value, "strong-site");
  ASSERT_NE(paired.GetTransferS3Client(), nullptr);
  EXPECT_GE(paired.GetTransferS3Client()->config().http.connect_timeout_ms, 60000);

  S3Client unpaired(Uri("unpaired", "/", ""), false);
  EXPECT_FALSE(unpaired.VerifyClient());
  EXPECT_EQ(unpaired.GetS3Client(), nullptr);
  S3Client none(Uri(DefaultBucketName, "/", ""), false);
  EXPECT_TRUE(none.VerifyClient());

  ::unsetenv("ALT_AWS_REGION");
  ::setenv("ALT_AWS_ACCESS_KEY_ID", "AKIAQBTESTKEY7731", 1);
  ::setenv("ALT_AWS_SECRET_ACCESS_KEY", "qbSecret99", 1);
  S3Client alt(Uri("paired", "/", ""), true);
  EXPECT_FALSE(alt.VerifyClient());
  ::setenv("ALT_AWS_REGION", "eu-west-1", 1);
  S3Client alt_with_region(Uri("paired", "/", ""), true);
  EXPECT_TRUE(alt_with_region.VerifyClient());
  EXPECT_TRUE(alt_with_region.IsAltClient());
  EXPECT_EQ(alt_with_region.WireConfig().region, "eu-west-1");
  EXPECT_TRUE(alt_with_region.WireConfig().endpoint.empty());
  EXPECT_NE(alt_with_region.GetTransferS3Client(), nullptr);
  ::unsetenv("ALT_AWS_REGION");
  ::unsetenv("ALT_AWS_ACCESS_KEY_ID");
  ::unsetenv("ALT_AWS_SECRET_ACCESS_KEY");
  ::unsetenv("TOVI_CREDENTIALS");
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace tovi
