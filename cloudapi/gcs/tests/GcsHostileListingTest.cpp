// Object listings of a server posing as Google Cloud Storage (a FAULT INJECTOR: the scripted
// FaultInjectingServer answering by request, not a real service): page tokens that come back
// (alternating between two, or one repeated) fail the walk instead of listing for ever.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cloudapi/gcs/GcsClient.h"
#include "cloudapi/http/tests/FaultInjectingServer.h"

namespace tovi::gcs {
namespace {

using Server = tovi::testing::FaultInjectingServer;

std::string TokenAsked(const Server::Received& request) {
  const size_t at = request.target.find("pageToken=");
  if (at == std::string::npos) return "";
  const size_t end = request.target.find('&', at);
  return request.target.substr(at + 10, end == std::string::npos ? std::string::npos
                                                                 : end - at - 10);
}

TEST(GcsHostileListingTest, PageTokensGivenBeforeFailTheWalk) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> next;  // token asked -> token given
  };
  const Case kCases[] = {
      {"alternating tokens",
       [](const std::string& t) { return std::string(t == "t1" ? "t2" : "t1"); }},
      {"one token repeated", [](const std::string&) { return std::string("t1"); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Server server;
    server.Respond([&c](const Server::Received& request) {
      Server::Reply reply;
      reply.headers = {{"Content-Type", "application/json"}};
      reply.body = "{\"kind\":\"storage#objects\",\"items\":[{\"name\":\"d/a\",\"bucket\":\"b\","
                   "\"size\":\"1\",\"generation\":\"1\"}],\"nextPageToken\":\"" +
                   c.next(TokenAsked(request)) + "\"}";
      return reply;
    });
    GcsClientConfig config;
    config.endpoint = server.Url();
    GcsClient client(config);
    ListObjectsRequest request;
    request.bucket = "b";
    request.prefix = "d/";
    request.delimiter = "/";
    size_t visited = 0;
    const Status status =
        client.ListAllObjects(request, [&](const ObjectMetadata*, const std::string*) {
          ++visited;
          return true;
        });
    EXPECT_FALSE(status.ok()) << visited << " entries visited";
    EXPECT_LE(visited, 3u);
  }
}

}  // namespace
}  // namespace tovi::gcs
