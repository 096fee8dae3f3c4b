// Signing, encodings, endpoint and proxy resolution of the Azure client, without a server.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cloudapi/azure/AsyncBlockUploader.h"
#include "cloudapi/azure/AzureBlobClient.h"
#include "cloudapi/azure/AzureSharedKey.h"

namespace tovi::azure {
namespace {

TEST(AzureEncodingTest, PercentEncodingKeepsOnlyUnreservedBytes) {
  struct Case {
    const char* in;
    bool keep_slash;
    const char* out;
  };
  const Case kCases[] = {
      {"a b", false, "a%20b"},
      {"100%", false, "100%25"},
      {"a+b", false, "a%2Bb"},
      {"dir/file", true, "dir/file"},
      {"dir/file", false, "dir%2Ffile"},
      {"\xC3\xBC", true, "%C3%BC"},
      {".\xF3\xBB\xBE\x80", true, ".%F3%BB%BE%80"},
      {"-_.~", false, "-_.~"},
      {"?#&=", true, "%3F%23%26%3D"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentEncode(c.in, c.keep_slash), c.out);
    EXPECT_EQ(PercentDecode(c.out), c.in);
  }
  EXPECT_EQ(PercentDecode("a+b%2"), "a+b%2");  // '+' is no space here; a cut escape stays
}

TEST(AzureEncodingTest, Base64RoundTripsAndRefusesOtherText) {
  for (const std::string& data : {std::string(), std::string("a"), std::string("ab"),
                                  std::string("abc"), std::string("\0\xff\x10", 3)}) {
    std::string back;
    ASSERT_TRUE(Base64Decode(Base64Encode(data), &back));
    EXPECT_EQ(back, data);
  }
  std::string out;
  EXPECT_FALSE(Base64Decode("not base64!", &out));
  EXPECT_FALSE(Base64Decode("ab\ncd", &out));
  ASSERT_TRUE(Base64Decode("YWJj", &out));
  EXPECT_EQ(out, "abc");
  EXPECT_EQ(Md5Base64(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

TEST(AzureEncodingTest, HttpDatesBothWays) {
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHttpDateMillis("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777000);
  EXPECT_EQ(IsoTime(784111777), "1994-11-06T08:49:37Z");
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 CET",
                          "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 32 Nov 1994 08:49:37 GMT"}) {
    EXPECT_EQ(ParseHttpDateMillis(bad), -1) << bad;
  }
}

TEST(AzureEncodingTest, BlockIdsAreLittleEndianCounters) {
  EXPECT_EQ(BlockIdForCounter(0), "AAAAAAAAAAA=");
  EXPECT_EQ(BlockIdForCounter(1), Base64Encode(std::string("\x01\0\0\0\0\0\0\0", 8)));
  EXPECT_EQ(BlockIdForCounter(0x0201), Base64Encode(std::string("\x01\x02\0\0\0\0\0\0", 8)));
  std::string wide;
  ASSERT_TRUE(Base64Decode(BlockIdForCounter(5, 16), &wide));
  EXPECT_EQ(wide, std::string("\x05", 1) + std::string(15, '\0'));
}

TEST(SharedKeySignerTest, CanonicalFormsSortAndFold) {
  SharedKeyRequest r;
  r.method = "GET";
  r.encoded_path = "/acct/cont";
  r.query = {{"restype", "container"},
             {"COMP", "list"},
             {"include", "metadata"},
             {"include", "deleted"},
             {"prefix", "a b/"}};
  r.headers = {{"X-MS-Version", "2021-08-06"}, {"x-ms-date", "Sun, 06 Nov 1994 08:49:37 GMT"},
               {"x-ms-meta-B", " two "},       {"x-ms-meta-a", "one"},
               {"Range", "bytes=0-9"},         {"If-Match", "\"e\""}};
  EXPECT_EQ(SharedKeySigner::CanonicalizedResource("acct", r),
            "/acct/acct/cont\ncomp:list\ninclude:deleted,metadata\nprefix:a b/\n"
            "restype:container");
  EXPECT_EQ(SharedKeySigner::CanonicalizedHeaders(r),
            "x-ms-date:Sun, 06 Nov 1994 08:49:37 GMT\nx-ms-meta-a:one\nx-ms-meta-b:two\n"
            "x-ms-version:2021-08-06\n");
  const std::string to_sign = SharedKeySigner::StringToSign("acct", r);
  EXPECT_EQ(to_sign.substr(0, to_sign.find("x-ms-date")),
            "GET\n\n\n\n\n\n\n\n\"e\"\n\n\nbytes=0-9\n");
  r.method = "PUT";
  r.content_length = 5;
  r.headers.emplace_back("Content-Type", "text/plain");
  EXPECT_EQ(SharedKeySigner::StringToSign("acct", r).substr(0, 21), "PUT\n\n\n5\n\ntext/plain\n\n");
  EXPECT_EQ(SharedKeySigner::Authorization("acct", "k", r).rfind("SharedKey acct:", 0), 0u);
}

TEST(AzureEndpointTest, OverridesResolveToPathOrHostStyle) {
  struct Case {
    const char* text;
    bool https;
    bool ok;
    const char* scheme;
    const char* host;
    const char* base_path;
  };
  const Case kCases[] = {
      {"", true, true, "https", "acct.blob.core.windows.net", ""},
      {"", false, true, "http", "acct.blob.core.windows.net", ""},
      {"http://127.0.0.1:10000", true, true, "http", "127.0.0.1:10000", "/acct"},
      {"http://127.0.0.1:10000/devstoreaccount1/", true, true, "http", "127.0.0.1:10000",
       "/devstoreaccount1"},
      {"localhost:10000", false, true, "http", "localhost:10000", "/acct"},
      {"https://acct.blob.example.net", true, true, "https", "acct.blob.example.net", ""},
      {"[::1]:10000", false, true, "http", "[::1]:10000", "/acct"},
      {"ftp://host", true, false, "", "", ""},
      {"http://", true, false, "", "", ""},
      {"http://host/a?b", true, false, "", "", ""},
      {"http://user@host", true, false, "", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    AzureEndpoint e;
    std::string error;
    ASSERT_EQ(ResolveEndpoint(c.text, "acct", c.https, &e, &error), c.ok) << error;
    if (!c.ok)
      continue;
    EXPECT_EQ(e.scheme, c.scheme);
    EXPECT_EQ(e.host, c.host);
    EXPECT_EQ(e.base_path, c.base_path);
  }
}

TEST(AzureEndpointTest, ProxyComesFromTheVariablesOfTheScheme) {
  struct Case {
    bool https;
    const char* https_lower;
    const char* https_upper;
    const char* http_lower;
    bool ok;
    const char* host;
    uint32_t port;
    const char* user;
  };
  const Case kCases[] = {
      {true, "http://proxy:3128", "http://other:1", nullptr, true, "proxy", 3128, ""},
      {true, nullptr, "http://u:p%40ss@upper:8080/", nullptr, true, "upper", 8080, "u"},
      {false, "http://ignored:1", nullptr, "plain:81", true, "plain", 81, ""},
      {false, nullptr, nullptr, nullptr, true, "", 0, ""},
      {true, "http://proxy:99999", nullptr, nullptr, false, "", 0, ""},
      {true, "socks5://proxy:1080", nullptr, nullptr, false, "", 0, ""},
  };
  const char* const kNames[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.https ? "https " : "http ") + (c.https_lower   ? c.https_lower
                                                              : c.https_upper ? c.https_upper
                                                                              : "-"));
    const char* values[] = {c.https_lower, c.https_upper, c.http_lower, nullptr};
    for (int i = 0; i < 4; ++i) {
      if (values[i] != nullptr)
        ::setenv(kNames[i], values[i], 1);
      else
        ::unsetenv(kNames[i]);
    }
    http::ProxySettings p;
    std::string error;
    ASSERT_EQ(ProxyFromEnvironment(c.https, &p, &error), c.ok);
    if (c.ok) {
      EXPECT_EQ(p.host, c.host);
      EXPECT_EQ(p.port, c.port);
      EXPECT_EQ(p.user, c.user);
    } else {
      EXPECT_EQ(error.find("proxy:"), std::string::npos) << "the value must not be repeated";
    }
  }
  ::setenv("https_proxy", "http://u:secret@:1", 1);
  http::ProxySettings p;
  std::string error;
  EXPECT_FALSE(ProxyFromEnvironment(true, &p, &error));
  EXPECT_EQ(error.find("secret"), std::string::npos);
  for (const char* name : kNames)
    ::unsetenv(name);
}

TEST(AzureEndpointTest, ClientCreationRefusesWhatCannotWork) {
  struct Case {
    const char* name;
    AzureCredentials credentials;
    const char* endpoint;
    const char* error_part;
  };
  const Case kCases[] = {
      {"no account", {"", "a2V5", ""}, "", "account"},
      {"key not base64", {"acct", "s3cr3t!!", ""}, "", "base64"},
      {"account with a slash", {"ac/ct", "a2V5", ""}, "", "account"},
      {"bad endpoint", {"acct", "a2V5", ""}, "gopher://x", "endpoint"},
  };
  ::unsetenv("ALT_AZURE_STORAGE_ACCOUNT");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AzureClientConfig config;
    config.credentials = c.credentials;
    config.endpoint = c.endpoint;
    config.proxy_from_environment = false;
    std::string error;
    EXPECT_EQ(AzureBlobClient::Create(config, &error), nullptr);
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    EXPECT_EQ(error.find("s3cr3t"), std::string::npos);
  }
  ::setenv("ALT_AZURE_STORAGE_ACCOUNT", "fromenv", 1);
  AzureClientConfig config;
  config.proxy_from_environment = false;
  std::string error;
  auto client = AzureBlobClient::Create(config, &error);
  ASSERT_TRUE(client) << error;
  EXPECT_EQ(client->account(), "fromenv");
  EXPECT_EQ(client->BlobUrl("c", "a b"), "https://fromenv.blob.core.windows.net/c/a%20b");
  ::unsetenv("ALT_AZURE_STORAGE_ACCOUNT");
}

}  // namespace
}  // namespace tovi::azure
