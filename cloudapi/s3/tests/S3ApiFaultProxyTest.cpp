// The FAULT INJECTOR FaultProxy (a forwarding proxy in front of a real moto_server) does what
// the mount's fault cases rely on: unarmed it passes requests and answers through unchanged,
// also large bodies on kept-alive connections; armed, it fails exactly the matching requests,
// as often as asked, while the others still reach moto.
#include <gtest/gtest.h>

#include <string>

#include "cloudapi/http/tests/FaultProxy.h"
#include "cloudapi/s3/S3ApiClient.h"
#include "cloudapi/s3/tests/MotoServer.h"

namespace tovi::s3api {
namespace {

using tovi::testing::FaultProxy;
using tovi::testing::MotoServer;

S3ClientConfig ProxyConfig(const FaultProxy& proxy) {
  S3ClientConfig c;
  c.endpoint = proxy.Url();
  c.region = "us-east-1";
  c.virtual_addressing = false;
  c.credentials = {"testing", "testing", ""};
  c.http.connect_timeout_ms = 10000;
  c.http.stall_timeout_ms = 60000;
  return c;
}

TEST(FaultProxyTest, PassesThroughUntilArmedThenFailsOnlyTheMatchingRequests) {
  MotoServer moto;
  ASSERT_TRUE(moto.ready()) << "moto_server did not start";
  FaultProxy proxy(moto.port());
  S3ApiClient client(ProxyConfig(proxy));
  BucketRequest bucket;
  bucket.bucket = "proxied";
  ASSERT_TRUE(client.CreateBucket(bucket).IsSuccess());

  auto put = [&](const std::string& key, const std::string& body) {
    PutObjectRequest request;
    request.bucket = "proxied";
    request.key = key;
    request.body = body;
    return client.PutObject(request);
  };
  auto get = [&](const std::string& key) {
    GetObjectRequest request;
    request.bucket = "proxied";
    request.key = key;
    return client.GetObject(request);
  };
  auto list = [&] {
    ListObjectsV2Request request;
    request.bucket = "proxied";
    return client.ListObjectsV2(request);
  };

  // Unarmed: bytes through both ways, several requests on one connection.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>((i * 131) ^ (i >> 9));
  }
  ASSERT_TRUE(put("big", big).IsSuccess());
  ASSERT_TRUE(put("small", "s").IsSuccess());
  auto back = get("big");
  ASSERT_TRUE(back.IsSuccess()) << back.error_code;
  EXPECT_EQ(back.result.body, big);
  EXPECT_TRUE(proxy.Failed().empty());

  // Two PUTs fail with 500, then PUTs pass again; GETs and listings are never touched.
  proxy.Arm({"PUT", "", FaultProxy::Action::kServerError, 2});
  for (int i = 0; i < 2; ++i) {
    auto failed = put("refused", "r");
    EXPECT_FALSE(failed.IsSuccess());
    EXPECT_EQ(failed.http_status, 500);
    EXPECT_EQ(failed.error_code, "InternalError");
    EXPECT_TRUE(get("small").IsSuccess());
  }
  EXPECT_TRUE(put("accepted", "a").IsSuccess());
  EXPECT_FALSE(get("refused").IsSuccess()) << "a failed PUT reached moto";
  EXPECT_EQ(proxy.Failed().size(), 2u);

  // Listings dropped until cleared: no answer at all, then answers again.
  proxy.Arm({"GET", "list-type=2", FaultProxy::Action::kDrop, 0});
  for (int i = 0; i < 3; ++i) {
    auto dropped = list();
    EXPECT_FALSE(dropped.IsSuccess());
    EXPECT_EQ(dropped.http_status, 0) << "a dropped request got an answer";
  }
  EXPECT_TRUE(get("accepted").IsSuccess());
  proxy.Clear();
  auto listed = list();
  ASSERT_TRUE(listed.IsSuccess()) << listed.error_code;
  EXPECT_EQ(listed.result.objects.size(), 3u);  // big, small, accepted
}

}  // namespace
}  // namespace tovi::s3api
