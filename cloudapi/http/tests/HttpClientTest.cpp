#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "cloudapi/http/HttpClient.h"
#include "cloudapi/http/tests/FaultInjectingServer.h"
#include "cloudapi/http/tests/FaultProxy.h"

namespace tovi::http {
namespace {

using tovi::testing::FaultInjectingServer;

HttpClientConfig FastConfig() {
  HttpClientConfig c;
  c.max_connections = 4;
  c.connect_timeout_ms = 5000;
  c.stall_timeout_ms = 1000;
  c.pool_wait_timeout_ms = 60000;
  return c;
}

// What goes out is what is signed: values HTTP or libcurl would alter (blanks at either end, a
// value of spaces only, tabs) are refused as they are and travel encoded; every value, one
// that looks encoded included, reads back as written.
TEST(HttpHeaderTest, ValuesThatWouldNotTravelExactlyAreRefusedOrEncoded) {
  struct Case {
    std::string value;
    bool valid;     // may be sent as it is
    bool encoded;   // EncodeHeaderValue changes it
  };
  const Case kCases[] = {
      {"plain value", true, false},
      {"inner  double  spaces", true, false},
      {"", true, false},
      {"tab\tinside", false, true},
      {"   ", false, true},
      {" leading", false, true},
      {"trailing ", false, true},
      {"line\r\nX-Injected: 1", false, true},
      {std::string("nul") + '\0' + "byte", false, true},
      {"bell\x07", false, true},
      {"del\x7f", false, true},
      {"caf\xc3\xa9", false, true},
      // ASCII that merely looks encoded ("hello"): sent and read back unchanged.
      {"=?UTF-8?B?aGVsbG8=?=", true, false},
      {"=?UTF-8?Q?caf=C3=A9?=", true, false},
      // Looks like the encoding of a value that needs it ("caf\xc3\xa9"): encoded once more, so
      // that reading it back cannot decode it into something else.
      {"=?UTF-8?B?Y2Fmw6k=?=", true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(IsValidHeaderValue(c.value), c.valid);
    const std::string encoded = EncodeHeaderValue(c.value);
    EXPECT_EQ(encoded != c.value, c.encoded);
    EXPECT_TRUE(IsValidHeaderValue(encoded));
    EXPECT_EQ(DecodeHeaderValue(encoded), c.value);
  }
  // Only the exact form this client writes is decoded.
  EXPECT_EQ(DecodeHeaderValue("=?UTF-8?B?Y2Fmw6k=?="), "caf\xc3\xa9");
  for (const char* foreign : {"=?utf-8?b?Y2Fmw6k=?=", "=?UTF-8?B?Y2Fmw6k?=", "=?UTF-8?B?Y2Fm!6k=?=",
                              "=?UTF-8?Q?caf=C3=A9?="}) {
    EXPECT_EQ(DecodeHeaderValue(foreign), foreign);
  }
  EXPECT_TRUE(IsValidHeaderName("x-amz-meta-a1"));
  EXPECT_FALSE(IsValidHeaderName("bad name"));
  EXPECT_FALSE(IsValidHeaderName("bad:name"));
  EXPECT_FALSE(IsValidHeaderName(""));
}

TEST(HttpClientTest, RefusedHeaderSendsNothing) {
  FaultInjectingServer server;
  HttpClient client(FastConfig());
  struct Case {
    std::string name, value;
  };
  const Case kCases[] = {{"x-ok", "a\r\nx-evil: 1"}, {"x bad", "v"}, {"x-meta", "\xff"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpRequest r;
    r.url = server.Url() + "/a";
    r.headers = {{c.name, c.value}};
    const HttpResponse resp = client.Perform(r);
    EXPECT_EQ(resp.transport, TransportStatus::kInvalidRequest);
    EXPECT_FALSE(IsRetryableTransport(resp.transport));
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpClientTest, StreamsBodiesBothWaysAndLowersHeaderNames) {
  FaultInjectingServer server;
  FaultInjectingServer::Reply reply;
  reply.headers = {{"X-Mixed-Case", "One"}, {"X-Twice", "a"}, {"X-Twice", "b"}};
  reply.body = std::string(300000, 'r');
  server.Script({reply});
  HttpClient client(FastConfig());

  const std::string payload(200000, 'p');
  size_t offset = 0;
  HttpRequest r;
  r.method = "PUT";
  r.url = server.Url() + "/obj";
  r.body_size = static_cast<int64_t>(payload.size());
  r.body_source = [&](char* buffer, size_t size) -> int64_t {
    const size_t n = std::min(size, payload.size() - offset);
    std::memcpy(buffer, payload.data() + offset, n);
    offset += n;
    return static_cast<int64_t>(n);
  };
  std::string sunk;
  r.sink = [&](const char* data, size_t size) {
    sunk.append(data, size);
    return true;
  };
  const HttpResponse resp = client.Perform(r);
  ASSERT_EQ(resp.transport, TransportStatus::kOk) << resp.transport_message;
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(sunk, reply.body);
  EXPECT_TRUE(resp.body.empty());
  EXPECT_EQ(resp.headers.at("x-mixed-case"), "One");
  EXPECT_EQ(resp.headers.at("x-twice"), "a, b");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].method, "PUT");
  EXPECT_EQ(server.Requests()[0].body, payload);
}

TEST(HttpClientTest, BodiesGoOutWithEveryMethodThatCarriesOne) {
  FaultInjectingServer server;
  server.Script({{}, {}, {}});
  HttpClient client(FastConfig());
  const char* kMethods[] = {"PUT", "POST", "PATCH"};
  for (const char* method : kMethods) {
    SCOPED_TRACE(method);
    HttpRequest r;
    r.method = method;
    r.url = server.Url() + "/m";
    const std::string body = std::string("{\"via\":\"") + method + "\"}";
    r.body = body;
    ASSERT_EQ(client.Perform(r).status, 200);
    const auto received = server.Requests().back();
    EXPECT_EQ(received.method, method);
    EXPECT_EQ(received.body, body);
    EXPECT_EQ(received.headers.at("content-length"), std::to_string(body.size()));
  }
}

TEST(HttpClientTest, ErrorAnswerBodyIsCollectedNotSunk) {
  FaultInjectingServer server;
  FaultInjectingServer::Reply reply;
  reply.status = 500;
  reply.body = "<Error><Code>InternalError</Code></Error>";
  server.Script({reply});
  HttpClient client(FastConfig());
  HttpRequest r;
  r.url = server.Url() + "/obj";
  bool sink_called = false;
  r.sink = [&](const char*, size_t) {
    return sink_called = true;
  };
  const HttpResponse resp = client.Perform(r);
  ASSERT_TRUE(resp.Answered());
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, reply.body);
  EXPECT_FALSE(sink_called);
}

TEST(HttpClientTest, ConnectionIsKeptAliveBetweenRequests) {
  FaultInjectingServer server;
  HttpClientConfig config = FastConfig();
  config.max_connections = 1;
  HttpClient client(config);
  for (int i = 0; i < 3; ++i) {
    HttpRequest r;
    r.url = server.Url() + "/k" + std::to_string(i);
    ASSERT_EQ(client.Perform(r).status, 200);
  }
  EXPECT_EQ(server.Accepted(), 1);
}

TEST(HttpClientTest, TransportFailuresAreReportedAndClassified) {
  struct Case {
    const char* name;
    FaultInjectingServer::Reply reply;
    bool abort_in_progress;
    bool abort_in_sink;
    TransportStatus expected;
    bool retryable;
    bool head = false;  // a HEAD request (an answer without a body)
  };
  FaultInjectingServer::Reply cut_head;
  cut_head.headers = {{"ETag", "\"abc\""}, {"Last-Modified", "Wed, 16 Dec 2026 10:00:00 GMT"}};
  cut_head.body = std::string(300000, 'h');
  cut_head.cut_head_after = 40;  // the status line and part of the ETag header
  FaultInjectingServer::Reply stalled;
  stalled.body = std::string(100000, 's');
  stalled.stall = true;
  stalled.stall_after = 1000;
  FaultInjectingServer::Reply dropped;
  dropped.drop = true;
  FaultInjectingServer::Reply big;
  big.body = std::string(2'000'000, 'b');
  const Case kCases[] = {
      {"stalled body ends by the stall time-out", stalled, false, false, TransportStatus::kTimedOut,
       true},
      {"dropped connection", dropped, false, false, TransportStatus::kReceiveFailed, true},
      {"progress callback aborts", big, true, false, TransportStatus::kAborted, false},
      {"sink aborts", big, false, true, TransportStatus::kAborted, false},
      // libcurl takes such an answer to a HEAD as complete; without its Content-Length it
      // would read as an empty object.
      {"HEAD answer cut inside its headers", cut_head, false, false,
       TransportStatus::kReceiveFailed, true, true},
      {"GET answer cut inside its headers", cut_head, false, false, TransportStatus::kReceiveFailed,
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FaultInjectingServer server;
    server.Script({c.reply});
    HttpClient client(FastConfig());
    HttpRequest r;
    r.url = server.Url() + "/x";
    if (c.head)
      r.method = "HEAD";
    if (c.abort_in_progress) {
      r.progress = [](int64_t down, int64_t, int64_t, int64_t) {
        return down == 0;
      };
    }
    if (c.abort_in_sink) {
      r.sink = [](const char*, size_t) {
        return false;
      };
    }
    const HttpResponse resp = client.Perform(r);
    EXPECT_EQ(resp.transport, c.expected) << resp.transport_message;
    EXPECT_EQ(IsRetryableTransport(resp.transport), c.retryable);
  }
}

// Bytes without a status line in place of an answer (through FaultProxy, the project's FAULT
// INJECTOR, in front of the scripted server), before or after the peer got the request, to
// requests with and without a body: a broken connection that another try may cure, never a
// refused request nor an answer with a status.
TEST(HttpClientTest, AnAnswerWithoutAStatusLineIsARetryableReceiveFailure) {
  using Action = tovi::testing::FaultProxy::Action;
  struct Case {
    const char* method;
    Action action;
  };
  const Case kCases[] = {
      {"GET", Action::kGarbageBeforeApply}, {"GET", Action::kGarbageAfterApply},
      {"HEAD", Action::kGarbageBeforeApply}, {"HEAD", Action::kGarbageAfterApply},
      {"PUT", Action::kGarbageBeforeApply}, {"PUT", Action::kGarbageAfterApply},
  };
  FaultInjectingServer server;
  FaultInjectingServer::Reply ok;
  ok.body = "stored";
  server.Script({ok});
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) +
                 (c.action == Action::kGarbageBeforeApply ? " before" : " after"));
    tovi::testing::FaultProxy proxy(server.port());
    proxy.Arm({.method = c.method, .target = "", .action = c.action, .times = 1});
    HttpClient client(FastConfig());
    HttpRequest r;
    r.method = c.method;
    r.url = proxy.Url() + "/x";
    const std::string body(1000, 'p');
    if (std::string(c.method) == "PUT")
      r.body = body;
    const HttpResponse resp = client.Perform(r);
    EXPECT_EQ(proxy.Failed().size(), 1u);
    EXPECT_FALSE(resp.Answered());
    EXPECT_EQ(resp.transport, TransportStatus::kReceiveFailed) << resp.transport_message;
    EXPECT_TRUE(IsRetryableTransport(resp.transport));
    // The next try gets the peer's answer.
    EXPECT_EQ(client.Perform(r).status, 200);
  }
}

// A request may wait longer for a silent answer than the client's stall time-out (1 s here).
TEST(HttpClientTest, ARequestsOwnStallTimeOutReplacesTheClients) {
  FaultInjectingServer::Reply stalled;
  stalled.body = std::string(1000, 's');
  stalled.stall = true;
  stalled.stall_after = 10;
  FaultInjectingServer server;
  server.Script({stalled});
  HttpClient client(FastConfig());
  HttpRequest r;
  r.url = server.Url() + "/x";
  r.stall_timeout_ms = 3000;
  const auto start = std::chrono::steady_clock::now();
  const HttpResponse resp = client.Perform(r);
  EXPECT_EQ(resp.transport, TransportStatus::kTimedOut) << resp.transport_message;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST(HttpClientTest, ConnectionRefusedIsRetryable) {
  int port;
  {
    FaultInjectingServer server;
    port = server.port();
  }
  HttpClient client(FastConfig());
  HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  const HttpResponse resp = client.Perform(r);
  EXPECT_EQ(resp.transport, TransportStatus::kConnectFailed);
  EXPECT_TRUE(IsRetryableTransport(resp.transport));
}

TEST(HttpClientTest, FullPoolWaitIsBounded) {
  FaultInjectingServer server;
  FaultInjectingServer::Reply stalled;
  stalled.body = std::string(1000, 's');
  stalled.stall = true;
  stalled.stall_after = 10;
  server.Script({stalled});
  HttpClientConfig config = FastConfig();
  config.max_connections = 1;
  config.stall_timeout_ms = 2000;  // holds the only handle well past the second wait
  config.pool_wait_timeout_ms = 100;
  HttpClient client(config);
  HttpRequest r;
  r.url = server.Url() + "/slow";
  std::thread holder([&] { client.Perform(r); });
  // The first request holds the only handle once the server has seen it.
  for (int i = 0; i < 6000 && server.Requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool holding = server.Requests().size() == 1u;
  EXPECT_TRUE(holding);
  if (holding) {
    const HttpResponse resp = client.Perform(r);
    EXPECT_EQ(resp.transport, TransportStatus::kPoolExhausted);
  }
  holder.join();
}

}  // namespace
}  // namespace tovi::http

namespace tovi::http {
namespace {

TEST(HttpClientTest, RequestsGoThroughTheProxyWithItsCredentials) {
  // The fault injector stands in for the proxy: it sees the absolute target and the
  // proxy credentials.
  tovi::testing::FaultInjectingServer proxy;
  HttpClientConfig config = FastConfig();
  config.proxy.host = "127.0.0.1";
  config.proxy.port = static_cast<uint32_t>(proxy.port());
  config.proxy.user = "user";
  config.proxy.password = "pa:ss";
  HttpClient client(config);
  HttpRequest r;
  r.url = "http://bucket.example.invalid/obj";
  const HttpResponse resp = client.Perform(r);
  ASSERT_EQ(resp.status, 200) << resp.transport_message;
  const auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "http://bucket.example.invalid/obj");
  EXPECT_EQ(requests[0].headers.at("proxy-authorization"), "Basic dXNlcjpwYTpzcw==");
}

}  // namespace
}  // namespace tovi::http
