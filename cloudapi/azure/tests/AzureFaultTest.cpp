// The Azure client against the FAULT INJECTOR of the HTTP tests: a scripted HTTP server (not a
// real peer) for what Azurite cannot produce: copies that stay pending or end aborted or
// failed, stalled bodies, error answers, proxies.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "cloudapi/azure/AsyncBlockUploader.h"
#include "cloudapi/azure/AzureBlobClient.h"
#include "cloudapi/http/tests/FaultInjectingServer.h"
#include "tovifs/foundation/ThreadPool.h"

namespace tovi::azure {
namespace {

using tovi::testing::FaultInjectingServer;
using Reply = FaultInjectingServer::Reply;

// A made-up key: base64 of "fault-injector-key".
constexpr char kKey[] = "ZmF1bHQtaW5qZWN0b3Ita2V5";

// Builds a client aimed at the given server, signing with the made-up account key unless the
// caller passes other credentials, as the SAS test does.
std::unique_ptr<AzureBlobClient> ClientFor(const FaultInjectingServer& server,
                                           AzureCredentials credentials = {"acct", kKey, ""}) {
  AzureClientConfig config;
  config.credentials = credentials;
  config.endpoint = server.Url();  // an IP without a path: "/acct" is appended
  config.use_https = false;
  // A proxy variable set on the machine that runs the tests would otherwise draw the requests away
  // from the scripted server. The proxy test builds its client without this helper for that
  // reason.
  config.proxy_from_environment = false;
  config.no_activity_timeout_ms = 60000;
  std::string error;
  auto client = AzureBlobClient::Create(config, &error);
  EXPECT_TRUE(client) << error;
  return client;
}

// The answer to a copy's start and the answer to a status request carry the state in the same
// headers, so one helper makes both. An empty description leaves its header out altogether.
Reply CopyStateReply(const char* state, const char* description = "") {
  Reply r;
  r.headers = {{"x-ms-copy-status", state}, {"x-ms-copy-id", "copy-1"}};
  if (*description != '\0')
    r.headers.emplace_back("x-ms-copy-status-description", description);
  return r;
}

TEST(AzureFaultTest, CopyIsPolledUntilItLeavesPending) {
  struct Case {
    const char* final_state;
    CopyStatus expected;
  };
  const Case kCases[] = {
      {"success", CopyStatus::kSuccess},
      {"aborted", CopyStatus::kAborted},
      {"failed", CopyStatus::kFailed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.final_state);
    FaultInjectingServer server;
    Reply started = CopyStateReply("pending");
    started.status = 202;
    // Four replies in the order they are used up: the first answers the PUT of CopyBlob, the next
    // two keep the wait polling, and the last one ends it.
    server.Script({started, CopyStateReply("pending"), CopyStateReply("pending"),
                   CopyStateReply(c.final_state, "500 InternalError: copy stopped")});
    auto client = ClientFor(server);
    CopyBlobRequest copy;
    copy.container = "dst";
    copy.blob = "to it";
    copy.source_container = "src";
    // The name mixes a slash, a two-byte UTF-8 letter and a plus sign to test the encoding of the
    // copy source: the slash stays, the letter becomes %C3%A9 and the plus becomes %2B.
    copy.source_blob = "from/\xC3\xA9+1";
    auto o = client->CopyBlob(copy);
    ASSERT_TRUE(o.success) << o.error_code;
    EXPECT_EQ(o.result.status, CopyStatus::kPending);
    EXPECT_EQ(o.result.copy_id, "copy-1");

    WaitForCopyRequest wait;
    wait.container = "dst";
    wait.blob = "to it";
    wait.poll_interval_ms = 5;
    auto done = client->WaitForCopy(wait);
    // Success here means that the wait reached a final state, not that the copy worked: aborted
    // and failed copies pass this check too. Callers have to look at the status to tell them
    // apart.
    ASSERT_TRUE(done.success) << done.error_code;
    EXPECT_EQ(done.result.status, c.expected);
    // Counts status requests alone: pending, pending, final. With the PUT before them that makes
    // the four requests checked below.
    EXPECT_EQ(done.result.polls, 3);
    EXPECT_EQ(done.result.description, "500 InternalError: copy stopped");

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].target, "/acct/dst/to%20it");
    EXPECT_EQ(requests[0].headers.at("x-ms-copy-source"),
              server.Url() + "/acct/src/from/%C3%A9%2B1");
    // rfind with position 0 is a prefix test. The signature after the colon is not compared.
    EXPECT_EQ(requests[0].headers.at("authorization").rfind("SharedKey acct:", 0), 0u);
    EXPECT_EQ(requests[1].method, "HEAD");
  }
}

TEST(AzureFaultTest, CopyWaitEndsOnCancellationAndOnItsBound) {
  FaultInjectingServer server;
  // The server repeats its last reply once the script has run out, so this single one keeps the
  // copy pending through both waits and the timed status request between them.
  server.Script({CopyStateReply("pending")});
  auto client = ClientFor(server);
  WaitForCopyRequest wait;
  wait.container = "dst";
  wait.blob = "b";
  wait.poll_interval_ms = 60000;  // only the cancellation can end the first pause early
  CancellationSource source;
  wait.cancel = source.Token();
  // The 100 ms are meant to let the first status request be answered, so that the cancellation
  // falls into the long pause after it.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    source.Cancel();
  });
  auto cancelled = client->WaitForCopy(wait);
  // Joined before the checks: a std::thread that is destroyed while still joinable terminates the
  // whole test program.
  canceller.join();
  EXPECT_FALSE(cancelled.success);
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_EQ(cancelled.error_code, kCancelledCode);
  // A wait that was cut short still reports the state of the copy beside its error.
  EXPECT_EQ(cancelled.result.status, CopyStatus::kPending);

  // The bound leaves room for a few polls however slow one status request is on this machine
  // (a loaded one took longer than a fixed 30 ms for the first): it is set from the time of one.
  BlobPropertiesRequest status;
  status.container = "dst";
  status.blob = "b";
  const auto start = std::chrono::steady_clock::now();
  // The result is ignored, as just the time taken matters here.
  client->GetBlobProperties(status);
  const int64_t one_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
  WaitForCopyRequest bounded;
  bounded.container = "dst";
  bounded.blob = "b";
  bounded.poll_interval_ms = 5;
  // Room for twenty rounds of one request and one pause. A request that took 40 ms gives 20 * (40
  // + 5) = 900 ms; one below a millisecond is truncated to 0 and gives 20 * 5 = 100 ms. The
  // explicit int64_t lets std::max compare the int 30 with the wider product.
  bounded.max_wait_ms = std::max<int64_t>(30, 20 * (one_ms + bounded.poll_interval_ms));
  auto timed_out = client->WaitForCopy(bounded);
  EXPECT_FALSE(timed_out.success);
  EXPECT_EQ(timed_out.error_code, "CopyTimedOut");
  // At least two polls show that the wait went on after a pause and did not give up on the first
  // pending answer.
  EXPECT_GE(timed_out.result.polls, 2);
}

TEST(AzureFaultTest, CancellingAStalledDownloadEndsItAsCancelledNotTimedOut) {
  FaultInjectingServer server;
  Reply stalled;
  // The body is 1 MiB and the stall sets in at 1000, so the download has begun but cannot complete
  // by itself.
  stalled.body = std::string(1 << 20, 'x');
  stalled.stall = true;
  stalled.stall_after = 1000;
  server.Script({stalled});
  auto client = ClientFor(server);  // 60 s without a byte would be needed to time out
  CancellationSource source;
  GetBlobRequest get;
  get.container = "c";
  get.blob = "big";
  get.cancel = source.Token();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    source.Cancel();
  });
  auto o = client->GetBlob(get);
  canceller.join();
  EXPECT_FALSE(o.success);
  EXPECT_TRUE(o.cancelled);
  EXPECT_EQ(o.error_code, kCancelledCode);
  EXPECT_EQ(o.transport, http::TransportStatus::kAborted);
  // A retry loop that goes by this flag must not start again a transfer its caller has just given
  // up.
  EXPECT_FALSE(o.retryable);
}

TEST(AzureFaultTest, ErrorAnswersBecomeOutcomes) {
  struct Case {
    const char* name;
    Reply reply;
    bool head;  // HEAD answers carry no body, only the error-code header
    const char* code;
    const char* message;
    bool retryable;
  };
  // Makes an error document with a byte order mark in front, which the parser has to skip. Two
  // more lines, RequestId and Time, follow the message text; the expected messages in the cases
  // lack them, so the client must cut the message at its first line.
  auto xml = [](int status, const char* code, const char* message) {
    Reply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/xml"}};
    r.body = std::string("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>") +
             code + "</Code><Message>" + message +
             "\nRequestId:1\nTime:2026-12-16T00:00:00Z</Message></Error>";
    return r;
  };
  Reply head_missing;
  head_missing.status = 404;
  head_missing.headers = {{"x-ms-error-code", "BlobNotFound"}};
  // With neither a body nor an error-code header, the client has to make up the code from the
  // status, giving "HTTP500", and to judge by the status alone whether a retry makes sense.
  Reply bare_500;
  bare_500.status = 500;
  const Case kCases[] = {
      {"busy", xml(503, "ServerBusy", "The server is busy."), false, "ServerBusy",
       "The server is busy.", true},
      {"timed out", xml(500, "OperationTimedOut", "Too slow."), false, "OperationTimedOut",
       "Too slow.", true},
      {"conflict", xml(409, "LeaseIdMissing", "There is a lease."), false, "LeaseIdMissing",
       "There is a lease.", false},
      {"head 404", head_missing, true, "BlobNotFound", "", false},
      {"bare 500", bare_500, false, "HTTP500", "", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FaultInjectingServer server;
    server.Script({c.reply});
    auto client = ClientFor(server);
    // The two calls return outcomes with different results. Assigning either to the base keeps the
    // shared fields, which are what the checks below compare.
    OutcomeBase o;
    if (c.head) {
      BlobPropertiesRequest r;
      r.container = "c";
      r.blob = "b";
      o = client->GetBlobProperties(r);
    } else {
      GetBlobRequest r;
      r.container = "c";
      r.blob = "b";
      o = client->GetBlob(r);
    }
    EXPECT_FALSE(o.success);
    EXPECT_EQ(o.http_status, c.reply.status);
    EXPECT_EQ(o.error_code, c.code);
    EXPECT_EQ(o.error_message, c.message);
    EXPECT_EQ(o.retryable, c.retryable);
  }
}

TEST(AzureFaultTest, UnreadableListingIsAnErrorNotAnEmptyDirectory) {
  FaultInjectingServer server;
  Reply garbage;
  // The status stays at the default of Reply, so the body is the one sign that something is wrong.
  // Taken for a listing without entries, it would make a full container look empty.
  garbage.body = "<html>proxy login</html>";
  server.Script({garbage});
  auto client = ClientFor(server);
  ListBlobsRequest r;
  r.container = "c";
  auto o = client->ListBlobs(r);
  EXPECT_FALSE(o.success);
  EXPECT_EQ(o.error_code, "MalformedResponse");
  EXPECT_TRUE(o.result.items.empty());
}

TEST(AzureFaultTest, ListingNamesSentEncodedAreDecoded) {
  FaultInjectingServer server;
  Reply listing;
  // The first name is marked as encoded, so %01 and %2B turn into a control byte and a plus sign.
  // The second is marked as not encoded and must keep its %20 literally.
  listing.body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults ContainerName=\"c\">"
      "<Blobs><Blob><Name Encoded=\"true\">a%01b%2Bc</Name><Properties>"
      "<Content-Length>3</Content-Length></Properties></Blob>"
      "<BlobPrefix><Name Encoded=\"false\">d%20e/</Name></BlobPrefix></Blobs>"
      "<NextMarker>2!16!token</NextMarker></EnumerationResults>";
  server.Script({listing});
  auto client = ClientFor(server);
  ListBlobsRequest r;
  r.container = "c";
  r.delimiter = "/";
  r.marker = "1!8!start";
  auto o = client->ListBlobs(r);
  ASSERT_TRUE(o.success) << o.error_code;
  // Blobs and prefixes come back in one list, in the order of the document; is_prefix tells them
  // apart.
  ASSERT_EQ(o.result.items.size(), 2u);
  // The expected name is split into two literals because a hex escape takes in as many hex digits
  // as follow: written in one piece, the b after \x01 would become part of the escape.
  EXPECT_EQ(o.result.items[0].name,
            "a\x01"
            "b+c");
  EXPECT_EQ(o.result.items[0].properties.content_length, 3);
  EXPECT_EQ(o.result.items[1].name, "d%20e/");  // not marked encoded: taken as it is
  EXPECT_TRUE(o.result.items[1].is_prefix);
  EXPECT_EQ(o.result.next_marker, "2!16!token");
  // The delimiter and the marker are escaped for the query: "/" is sent as %2F and each "!" as
  // %21.
  EXPECT_EQ(server.Requests()[0].target,
            "/acct/c?restype=container&comp=list&delimiter=%2F&marker=1%218%21start");
}

// An emulator on this machine writes control bytes of names raw into its listing: they are
// read as the service's encoded names would be, and a NUL byte, raw or encoded, or a raw
// control byte where no name text is, refuses the listing (nothing partial passes).
TEST(AzureFaultTest, RawControlBytesOfALoopbackListingAreReadSafely) {
  struct Case {
    const char* what;
    std::string blobs;  // inside <Blobs>
    std::string next_marker;
    std::vector<std::string> names;  // empty: the listing is refused
    std::string expected_marker;
  };
  // A std::string rather than a char array, so that + can join it to the literals around it in the
  // cases.
  const std::string kProps = "<Properties><Content-Length>1</Content-Length></Properties>";
  // Percent signs are the delicate part: a name that is not marked as encoded must keep them.
  // "&#37;41" is a percent sign followed by 41 and has to come out as "%41", not be decoded once
  // more into "A". The other references become UTF-8, so U+00E9 gives the bytes C3 A9. The raw NUL
  // is added through std::string(1, '\0') because a literal converted to a string ends at its
  // first NUL.
  const Case kCases[] = {
      {"raw control bytes", "<Blob><Name>x\x01y</Name>" + kProps + "</Blob>", "", {"x\x01y"}, ""},
      {"with a percent sign and an escape",
       "<Blob><Name>50%\x1f&amp;\x7f</Name>" + kProps +
           "</Blob><BlobPrefix><Name>d\x02/</Name>"
           "</BlobPrefix>",
       "",
       {"50%\x1f&\x7f", "d\x02/"},
       ""},
      {"with character references",
       "<Blob><Name>&#37;41\x01&#xE9;&#x1F600;</Name>" + kProps + "</Blob>",
       "",
       {"%41\x01\xC3\xA9\xF0\x9F\x98\x80"},
       ""},
      {"a reference to NUL", "<Blob><Name>x\x01&#0;</Name>" + kProps + "</Blob>", "", {}, ""},
      {"in the next marker",
       "<Blob><Name>a</Name>" + kProps + "</Blob>",
       "m\x03k",
       {"a"},
       "m\x03k"},
      {"a raw NUL",
       "<Blob><Name>x" + std::string(1, '\0') + "y</Name>" + kProps + "</Blob>",
       "",
       {},
       ""},
      {"an encoded NUL",
       "<Blob><Name Encoded=\"true\">x%00y</Name>" + kProps + "</Blob>",
       "",
       {},
       ""},
      {"a raw byte in an attribute",
       "<Blob a=\"\x01\"><Name>x</Name>" + kProps + "</Blob>",
       "",
       {},
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FaultInjectingServer server;
    Reply listing;
    // The Prefix holds a raw control byte in each case, so the accepted cases also show that such
    // a byte there does not refuse the listing.
    listing.body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults><Prefix>p\x01"
        "</Prefix><Blobs>" +
        c.blobs + "</Blobs><NextMarker>" + c.next_marker + "</NextMarker></EnumerationResults>";
    server.Script({listing});
    auto client = ClientFor(server);
    ListBlobsRequest r;
    r.container = "c";
    auto o = client->ListBlobs(r);
    std::vector<std::string> names;
    // Collected before success is looked at, so that a refused listing can be shown to have left
    // no names behind.
    for (const BlobItem& item : o.result.items)
      names.push_back(item.name);
    if (c.names.empty()) {
      EXPECT_FALSE(o.success);
      EXPECT_EQ(o.error_code, "MalformedResponse");
      EXPECT_TRUE(names.empty());
      continue;
    }
    ASSERT_TRUE(o.success) << o.error_code << " " << o.error_message;
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(o.result.next_marker, c.expected_marker);
  }
}

TEST(AzureFaultTest, LinearRetryRepeatsOnlyWhatMayStillSucceed) {
  Reply busy;
  busy.status = 503;
  Reply created;
  created.status = 201;
  Reply refused;
  refused.status = 400;
  struct Case {
    const char* name;
    std::vector<Reply> script;
    bool success;
    size_t requests;
  };
  // The refused case has a second reply that would succeed, so a wrong retry would show both as a
  // success and as a second request. In the last case the single busy reply is repeated until the
  // attempts run out.
  const Case kCases[] = {
      {"two busy answers, then created", {busy, busy, created}, true, 3},
      {"refused at once", {refused, created}, false, 1},
      {"busy every time", {busy}, false, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FaultInjectingServer server;
    server.Script(c.script);
    auto client = ClientFor(server);
    PutBlockRequest r;
    r.container = "c";
    r.blob = "b";
    r.block_id = "AAAAAAAAAAA=";
    r.body = "data";
    // The 4 bounds the attempts including the first one, hence the four requests of the case that
    // stays busy. The lambda sends the same block id and body each time.
    auto o = RunWithLinearRetry(LinearRetry{4, 10}, r.cancel, [&] { return client->PutBlock(r); });
    EXPECT_EQ(o.success, c.success);
    EXPECT_EQ(server.Requests().size(), c.requests);
  }
}

TEST(AzureFaultTest, ExponentialRetryFollowsRetryAfterAndStopsOnPermanentErrors) {
  Reply throttled;
  throttled.status = 429;
  // A delay of zero lets the retry go ahead without slowing the test.
  throttled.headers = {{"Retry-After", "0"}};
  Reply busy;
  busy.status = 503;
  Reply missing;
  missing.status = 404;
  missing.headers = {{"x-ms-error-code", "BlobNotFound"}};
  Reply ok;
  struct Case {
    const char* name;
    std::vector<Reply> script;
    bool success;
    size_t requests;
  };
  // 429 and 503 are tried again, while 404 ends the loop at once although the next scripted reply
  // would have succeeded.
  const Case kCases[] = {
      {"throttled, busy, then answered", {throttled, busy, ok}, true, 3},
      {"missing is final", {missing, ok}, false, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FaultInjectingServer server;
    server.Script(c.script);
    auto client = ClientFor(server);
    BlobPropertiesRequest r;
    r.container = "c";
    r.blob = "b";
    // Built anew for each case, so that nothing it may keep from one run carries over to the next.
    RetryExponential policy("AzureFaultTest::GetBlobProperties", 5, 1, 10, 2.0f);
    auto o = RunWithRetry(policy, [&] { return client->GetBlobProperties(r); });
    EXPECT_EQ(o.success, c.success);
    EXPECT_EQ(server.Requests().size(), c.requests);
  }
}

// A FAKE block call that hangs until its transfer is cancelled, as a stalled upload would.
Outcome<NoResult> HangUntilCancelled(const PutBlockRequest& r) {
  Outcome<NoResult> o;
  // The 60 seconds are a backstop: if the cancellation never arrives, the call returns without the
  // cancelled flag, and the counts in the test fall short instead of the test hanging for good.
  if (r.cancel.WaitFor(std::chrono::seconds(60))) {
    o.cancelled = true;
    o.error_code = kCancelledCode;
  }
  return o;
}

TEST(AzureFaultTest, CancellingOrDestroyingAnUploaderSettlesTheBlocksInFlight) {
  // The client needs an endpoint to be created, but put_block is replaced below, so no request may
  // arrive here; the last check of the test confirms it.
  FaultInjectingServer unused;
  std::shared_ptr<AzureBlobClient> client = ClientFor(unused);
  ThreadPool pool("az_test_hang", 4, 0);
  AsyncBlockUploaderOptions options;
  options.put_block = HangUntilCancelled;
  // Atomic because the callbacks may run on pool threads. It is captured by reference and is
  // therefore declared outside both scopes, to outlive the uploaders that report to it.
  std::atomic<int> cancelled{0};
  auto count = [&](const BlockUploadResult& r) {
    if (r.outcome.cancelled)
      ++cancelled;
  };
  {
    CancellationSource transfer;  // the owner's token, for example an error handler's
    AsyncBlockUploader uploader(client, &pool, "c", "b", transfer.Token(), options);
    for (int i = 0; i < 3; ++i)
      uploader.Submit(BlockIdForCounter(i), std::make_shared<std::string>("x"), count);
    // Three ways for a wait to end, in this order: its time runs out, its own token is cancelled,
    // or the blocks are settled. The first two end just the wait and leave the blocks in flight,
    // which is why the later waits still find them.
    EXPECT_EQ(uploader.WaitIdle(std::chrono::milliseconds(50)),
              AsyncBlockUploader::WaitResult::kTimedOut);
    CancellationSource impatient;
    // Cancelled before the wait starts, so the wait returns without using up its 60 seconds.
    impatient.Cancel();
    EXPECT_EQ(uploader.WaitIdle(std::chrono::seconds(60), impatient.Token()),
              AsyncBlockUploader::WaitResult::kCancelled);
    // This token belongs to the transfer, not to a wait: it releases the hanging block calls, and
    // the uploader can become idle.
    transfer.Cancel();
    EXPECT_EQ(uploader.WaitIdle(std::chrono::seconds(60)), AsyncBlockUploader::WaitResult::kIdle);
    // Read after the idle result and compared exactly: idle must mean that the callbacks have run
    // too, not just the block calls.
    EXPECT_EQ(cancelled.load(), 3);
    EXPECT_TRUE(uploader.Failed());
  }
  {
    // The empty token leaves nobody outside to cancel these two blocks, so the end of the scope
    // has to do it.
    AsyncBlockUploader uploader(client, &pool, "c", "b", {}, options);
    for (int i = 0; i < 2; ++i)
      uploader.Submit(BlockIdForCounter(i), std::make_shared<std::string>("x"), count);
  }  // the destructor cancels what runs and waits for it
  // Three from the first uploader and two from the second. Reading the count right after the scope
  // shows that the destructor waited for the callbacks.
  EXPECT_EQ(cancelled.load(), 5);
  EXPECT_TRUE(unused.Requests().empty());
}

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  // A null value removes the variable for the lifetime of the object, where an empty string would
  // set it to empty.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      // Copied before the variable is changed, because setenv and unsetenv may invalidate the
      // pointer that getenv returned.
      old_ = old;
    }
    if (value == nullptr)
      ::unsetenv(name);
    else
      ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_.c_str(), old_.c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::string old_;
  // Tells a variable that was unset from one that was set to an empty string; old_ is empty in
  // both cases.
  bool had_ = false;
};

TEST(AzureFaultTest, PlainHttpGoesThroughTheProxyOfTheEnvironment) {
  // The scripted server plays the proxy here, and the endpoint below is an address that the client
  // must not contact itself.
  FaultInjectingServer proxy;
  Reply ok;
  ok.headers = {{"x-ms-blob-type", "BlockBlob"}};
  proxy.Script({ok});
  const std::string proxy_url = proxy.Url();
  ScopedEnv http_lower("http_proxy", proxy_url.c_str());
  ScopedEnv http_upper("HTTP_PROXY", nullptr);
  ScopedEnv no_lower("no_proxy", nullptr);
  ScopedEnv no_upper("NO_PROXY", nullptr);
  ScopedEnv https_lower("https_proxy", "http://127.0.0.1:1");  // not for plain HTTP
  AzureClientConfig config;
  config.credentials = {"acct", kKey, ""};
  config.endpoint = "http://127.0.0.1:9/acct";  // never reached directly
  config.use_https = false;
  std::string error;
  // Created after the variables are set, with proxy_from_environment left at its default, so the
  // test also covers that default.
  auto client = AzureBlobClient::Create(config, &error);
  ASSERT_TRUE(client) << error;
  BlobPropertiesRequest r;
  r.container = "c";
  r.blob = "b";
  auto o = client->GetBlobProperties(r);
  EXPECT_TRUE(o.success) << o.error_code << " " << o.error_message;
  const auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // A proxy is sent the absolute URL in the request line instead of a path. The endpoint already
  // ends in /acct, so the account is not appended a second time.
  EXPECT_EQ(requests[0].target, "http://127.0.0.1:9/acct/c/b");
}

TEST(AzureFaultTest, SasRequestsCarryTheTokenAndEncodedMetadata) {
  FaultInjectingServer server;
  Reply created;
  created.status = 201;
  server.Script({created});
  // No account key, just a token with a leading question mark. The token goes into the query as it
  // stands: its %2B must not be escaped again into %252B.
  auto client = ClientFor(server, {"acct", "", "?sv=2021-08-06&sig=c2ln%2B"});
  PutBlobRequest r;
  r.container = "c";
  r.blob = "b";
  r.body = "x";
  // A line break cannot stand in a header value, so the first value has to be sent as a base64
  // encoded word, while the second needs no change.
  r.metadata = {{"note", "line one\nline two"}, {"plain", "as is"}};
  ASSERT_TRUE(client->PutBlob(r).success);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/acct/c/b?sv=2021-08-06&sig=c2ln%2B");
  // The token in the query is the whole credential, so the request must not be signed as well.
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
  EXPECT_EQ(requests[0].headers.at("x-ms-meta-note"), "=?UTF-8?B?bGluZSBvbmUKbGluZSB0d28=?=");
  EXPECT_EQ(requests[0].headers.at("x-ms-meta-plain"), "as is");
  EXPECT_EQ(requests[0].headers.at("x-ms-version"), "2021-08-06");
  EXPECT_EQ(requests[0].headers.at("x-ms-blob-type"), "BlockBlob");
}

}  // namespace
}  // namespace tovi::azure
