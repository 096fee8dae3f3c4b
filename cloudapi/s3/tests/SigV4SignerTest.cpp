#include <gtest/gtest.h>

#include "cloudapi/s3/S3ApiClient.h"
#include "cloudapi/s3/SigV4Signer.h"

namespace tovi::s3api {
namespace {

// Published AWS signature examples: the generic test suite's keys and the S3 developer guide's.
constexpr char kSuiteKey[] = "AKIDEXAMPLE";
constexpr char kSuiteSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr char kS3Key[] = "AKIAIOSFODNN7EXAMPLE";
constexpr char kS3Secret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

struct Vector {
  const char* name;
  const char* key;
  const char* secret;
  const char* service;
  const char* amz_date;
  SigningRequest request;
  const char* string_to_sign_hash;  // last line of the string to sign; empty: not published
  const char* signature;
};

std::vector<Vector> Vectors() {
  const std::string body_hash_put =
      "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072";
  return {
      {"get-vanilla", kSuiteKey, kSuiteSecret, "service", "20150830T123600Z",
       SigningRequest{"GET",
                      "/",
                      {},
                      {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
                      kEmptyPayloadSha256},
       "", "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case", kSuiteKey, kSuiteSecret, "service", "20150830T123600Z",
       SigningRequest{"GET",
                      "/",
                      {{"Param2", "value2"}, {"Param1", "value1"}},
                      {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
                      kEmptyPayloadSha256},
       "", "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"s3 GET object with range", kS3Key, kS3Secret, "s3", "20130524T000000Z",
       SigningRequest{"GET",
                      "/test.txt",
                      {},
                      {{"Host", "examplebucket.s3.amazonaws.com"},
                       {"Range", "bytes=0-9"},
                       {"x-amz-content-sha256", kEmptyPayloadSha256},
                       {"x-amz-date", "20130524T000000Z"}},
                      kEmptyPayloadSha256},
       "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"s3 PUT object", kS3Key, kS3Secret, "s3", "20130524T000000Z",
       SigningRequest{"PUT",
                      UriEncode("/test$file.text", true),
                      {},
                      {{"Host", "examplebucket.s3.amazonaws.com"},
                       {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                       {"x-amz-date", "20130524T000000Z"},
                       {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                       {"x-amz-content-sha256", body_hash_put}},
                      body_hash_put},
       "", "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"s3 GET bucket lifecycle", kS3Key, kS3Secret, "s3", "20130524T000000Z",
       SigningRequest{"GET",
                      "/",
                      {{"lifecycle", ""}},
                      {{"Host", "examplebucket.s3.amazonaws.com"},
                       {"x-amz-date", "20130524T000000Z"},
                       {"x-amz-content-sha256", kEmptyPayloadSha256}},
                      kEmptyPayloadSha256},
       "", "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"s3 list objects", kS3Key, kS3Secret, "s3", "20130524T000000Z",
       SigningRequest{"GET",
                      "/",
                      {{"prefix", "J"}, {"max-keys", "2"}},
                      {{"Host", "examplebucket.s3.amazonaws.com"},
                       {"x-amz-date", "20130524T000000Z"},
                       {"x-amz-content-sha256", kEmptyPayloadSha256}},
                      kEmptyPayloadSha256},
       "", "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
}

TEST(SigV4SignerTest, PublishedExamplesSignAlike) {
  for (const Vector& v : Vectors()) {
    SCOPED_TRACE(v.name);
    const SigningScope scope{v.amz_date, "us-east-1", v.service};
    const SigningKeys keys{v.key, v.secret};
    const std::string canonical = SigV4Signer::CanonicalRequest(v.request);
    const std::string to_sign = SigV4Signer::StringToSign(scope, canonical);
    if (*v.string_to_sign_hash != 0) {
      EXPECT_EQ(to_sign.substr(to_sign.rfind('\n') + 1), v.string_to_sign_hash) << canonical;
    }
    EXPECT_EQ(SigV4Signer::Signature(keys, scope, to_sign), v.signature) << canonical;
    const std::string auth = SigV4Signer::Authorization(keys, scope, v.request);
    EXPECT_NE(auth.find(std::string("Signature=") + v.signature), std::string::npos) << auth;
  }
}

TEST(SigV4SignerTest, CanonicalFormEncodesSortsAndFolds) {
  SigningRequest r{"GET",
                   "/a%20b",
                   {{"b", "2 3"}, {"a", "x/y"}, {"a", "w"}},
                   {{"X-Amz-Date", "20150830T123600Z"}, {"Host", "h"}, {"X-Multi", "  a   b  "}},
                   kUnsignedPayload};
  EXPECT_EQ(SigV4Signer::CanonicalQuery(r), "a=w&a=x%2Fy&b=2%203");
  EXPECT_EQ(SigV4Signer::SignedHeaders(r), "host;x-amz-date;x-multi");
  EXPECT_NE(SigV4Signer::CanonicalRequest(r).find("x-multi:a b\n"), std::string::npos);
}

TEST(SigV4SignerTest, HelpersMatchKnownValues) {
  EXPECT_EQ(Sha256Hex(""), kEmptyPayloadSha256);
  EXPECT_EQ(Md5Base64(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(UriEncode("a b/c~d+é", true), "a%20b/c~d%2B%C3%A9");
  EXPECT_EQ(UriEncode("a/b", false), "a%2Fb");
  EXPECT_EQ(AmzDate(1369353600), "20130524T000000Z");
  std::string decoded;
  ASSERT_TRUE(Base64Decode(Base64Encode("hello!?"), &decoded));
  EXPECT_EQ(decoded, "hello!?");
  EXPECT_FALSE(Base64Decode("abc", &decoded));
}

TEST(S3AddressingTest, TargetsFollowAddressingStyleAndEndpoint) {
  struct Case {
    const char* name;
    std::string region;
    std::string endpoint;
    bool virtual_addressing;
    std::string bucket;
    std::string key;
    std::string url;
    std::string host;
    std::string signing_region;
  };
  const Case kCases[] = {
      {"virtual host, us-east-1", "us-east-1", "", true, "my-bucket", "a/b c.txt",
       "https://my-bucket.s3.amazonaws.com/a/b%20c.txt", "my-bucket.s3.amazonaws.com", "us-east-1"},
      {"aws-global signs as us-east-1", "aws-global", "", true, "bkt", "k",
       "https://bkt.s3.amazonaws.com/k", "bkt.s3.amazonaws.com", "us-east-1"},
      {"regional endpoint", "eu-west-1", "", true, "bkt", "k",
       "https://bkt.s3.eu-west-1.amazonaws.com/k", "bkt.s3.eu-west-1.amazonaws.com", "eu-west-1"},
      {"path-style asked", "eu-west-1", "", false, "bkt", "k",
       "https://s3.eu-west-1.amazonaws.com/bkt/k", "s3.eu-west-1.amazonaws.com", "eu-west-1"},
      {"name not DNS-safe goes path-style", "us-east-1", "", true, "My_Bucket", "k",
       "https://s3.amazonaws.com/My_Bucket/k", "s3.amazonaws.com", "us-east-1"},
      {"dotted name over TLS goes path-style", "us-east-1", "", true, "a.b.c", "k",
       "https://s3.amazonaws.com/a.b.c/k", "s3.amazonaws.com", "us-east-1"},
      {"endpoint with scheme and port", "us-east-1", "http://127.0.0.1:9000/", true, "bkt", "k",
       "http://127.0.0.1:9000/bkt/k", "127.0.0.1:9000", "us-east-1"},
      {"endpoint without scheme, virtual", "us-east-1", "minio.example:9000", true, "bkt", "k",
       "https://bkt.minio.example:9000/k", "bkt.minio.example:9000", "us-east-1"},
      {"bucket only", "us-east-1", "http://h:1", false, "bkt", "", "http://h:1/bkt", "h:1",
       "us-east-1"},
      {"no bucket (service)", "us-east-1", "", true, "", "", "https://s3.amazonaws.com/",
       "s3.amazonaws.com", "us-east-1"},
      {"access point ARN", "us-east-1", "", true,
       "arn:aws:s3:us-west-2:123456789012:accesspoint/my-ap", "d/k",
       "https://my-ap-123456789012.s3-accesspoint.us-west-2.amazonaws.com/d/k",
       "my-ap-123456789012.s3-accesspoint.us-west-2.amazonaws.com", "us-west-2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    S3ClientConfig config;
    config.region = c.region;
    config.endpoint = c.endpoint;
    config.virtual_addressing = c.virtual_addressing;
    const S3Target t = ResolveS3Target(config, c.bucket, c.key);
    EXPECT_EQ(t.url, c.url);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.signing_region, c.signing_region);
  }
}

// Bodies may go without their own SHA-256 only where nothing on the way can change them.
TEST(S3AddressingTest, BodiesAreSafeOnTheWayOnlyOverTlsOrToThisMachine) {
  struct Case {
    const char* endpoint;
    const char* scheme;
    bool proxy;
    bool safe;
  };
  const Case kCases[] = {
      {"", "https", false, true},  // the AWS endpoint of the region
      {"https://s3.example.com", "http", false, true},
      {"s3.example.com:9000", "https", false, true},
      {"http://s3.example.com", "https", false, false},
      {"s3.example.com", "http", false, false},
      {"http://127.0.0.1:9000", "https", false, true},
      {"127.10.0.3:8080", "http", false, true},
      {"http://localhost:9000", "https", false, true},
      {"http://[::1]:9000", "https", false, true},
      {"http://127.0.0.1:9000", "https", true, false},  // a proxy in between
      {"http://127.0.0.1.example.com", "https", false, false},
      {"http://127.0.0.256", "https", false, false},
      {"http://10.0.0.1:9000", "https", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.endpoint);
    S3ClientConfig config;
    config.endpoint = c.endpoint;
    config.scheme = c.scheme;
    config.virtual_addressing = false;
    if (c.proxy)
      config.http.proxy.host = "proxy.example.com";
    EXPECT_EQ(BodiesSafeOnTheWay(config), c.safe);
  }
}

TEST(S3AddressingTest, DnsSafeNames) {
  struct Case {
    const char* name;
    bool safe;
  };
  const Case kCases[] = {
      {"abc", true},
      {"a-b.c1", true},
      {"ab", false},
      {"Abc", false},
      {"a..b", false},
      {"-ab", false},
      {"ab-", false},
      {"a_b", false},
      {"192.168.1.1", false},
      {"a.-b", false},
      {"a-.b", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsDnsSafeBucketName(c.name), c.safe);
  }
}

}  // namespace
}  // namespace tovi::s3api
