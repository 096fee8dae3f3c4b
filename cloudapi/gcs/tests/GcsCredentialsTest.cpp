// Service-account credentials against the project's own test server's token endpoint and
// Bearer check: the signed JWT, the token cache and its refresh on an injected clock, refused
// key files, and what reaches the log. The test's RSA key is made here, never stored.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cloudapi/gcs/GcsClient.h"
#include "cloudapi/gcs/GcsCredentials.h"
#include "cloudapi/gcs/tests/GcsTestServer.h"
#include "cloudapi/http/tests/RecordingRetryClock.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi::gcs {
namespace {

using nlohmann::json;

std::string Base64UrlDecode(std::string s) {
  for (char& c : s)
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4)
    s.push_back('=');
  std::string out(s.size(), '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  while (!s.empty() && s.back() == '=') {
    s.pop_back();
    out.pop_back();
  }
  return out;
}

// A fresh 2048-bit RSA key for this test run, as PEM private key and the key itself.
struct TestKey {
  TestKey() {
    pkey = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
  }
  ~TestKey() { EVP_PKEY_free(pkey); }
  bool Verifies(const std::string& signing_input, const std::string& signature) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                                     signature.size(),
                                     reinterpret_cast<const unsigned char*>(signing_input.data()),
                                     signing_input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  }
  EVP_PKEY* pkey = nullptr;
  std::string pem;
};

class GcsCredentialsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testing::GcsTestServer();
    key_ = new TestKey();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete key_;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->problem().empty()) << server_->problem();
    char dir[] = "/tmp/qb-gcs-cred-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    server_->MakeBucket("secured");
    server_->Configure({{"require_auth", true}, {"token_lifetime", 3600}});
    server_->ClearLog();
  }
  void TearDown() override {
    server_->Configure({{"require_auth", false}});
    std::filesystem::remove_all(dir_);
  }

  json KeyFile() const {
    return {{"type", "service_account"},
            {"project_id", "qb-test"},
            {"private_key_id", "kid-1"},
            {"private_key", key_->pem},
            {"client_email", "tester@qb-test.iam.gserviceaccount.com"},
            {"client_id", "1"},
            {"token_uri", server_->Endpoint() + "/token"}};
  }
  std::string WriteFile(const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  GcsClient Client(std::shared_ptr<Credentials> credentials) {
    GcsClientConfig config;
    config.endpoint = server_->Endpoint();
    config.credentials = std::move(credentials);
    return GcsClient(config);
  }

  static testing::GcsTestServer* server_;
  static TestKey* key_;
  std::string dir_;
};

testing::GcsTestServer* GcsCredentialsTest::server_ = nullptr;
TestKey* GcsCredentialsTest::key_ = nullptr;

TEST_F(GcsCredentialsTest, JwtExchangeAndRefreshOnAnInjectedClock) {
  testing::RecordingRetryClock clock;
  ServiceAccountOptions options;
  options.clock = &clock;
  auto loaded = LoadServiceAccountFile(WriteFile("sa.json", KeyFile().dump(), 0600), options);
  ASSERT_TRUE(loaded.ok()) << loaded.message;
  auto* sa = dynamic_cast<ServiceAccountCredentials*>(loaded.result.get());
  ASSERT_NE(sa, nullptr);
  GcsClient client = Client(loaded.result);

  ASSERT_TRUE(client.GetBucketMetadata("secured").ok());
  ASSERT_TRUE(client.GetBucketMetadata("secured").ok());
  EXPECT_EQ(sa->exchanges(), 1);

  // The assertion is an RS256 JWT signed by the file's key, for the file's token URI.
  auto tokens = server_->Requests("POST", "/token");
  ASSERT_EQ(tokens.size(), 1u);
  std::string body = tokens[0]["body"];
  const std::string lead =
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";
  ASSERT_EQ(body.rfind(lead, 0), 0u);
  const std::string jwt = body.substr(lead.size());
  const size_t dot1 = jwt.find('.');
  const size_t dot2 = jwt.rfind('.');
  ASSERT_NE(dot1, dot2);
  const json header = json::parse(Base64UrlDecode(jwt.substr(0, dot1)));
  const json claims = json::parse(Base64UrlDecode(jwt.substr(dot1 + 1, dot2 - dot1 - 1)));
  EXPECT_EQ(header["alg"], "RS256");
  EXPECT_EQ(header["kid"], "kid-1");
  EXPECT_EQ(claims["iss"], "tester@qb-test.iam.gserviceaccount.com");
  EXPECT_EQ(claims["aud"], server_->Endpoint() + "/token");
  EXPECT_EQ(claims["iat"].get<int64_t>(), clock.NowMicros() / 1000000);
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 3600);
  EXPECT_TRUE(key_->Verifies(jwt.substr(0, dot2), Base64UrlDecode(jwt.substr(dot2 + 1))));
  auto gets = server_->Requests("GET", "/b/secured");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1]["headers"]["authorization"], gets[0]["headers"]["authorization"]);

  // Shortly before the token runs out it is replaced; until then it is reused.
  clock.now_us_ += (3600 - 300 - 1) * 1000000LL;
  ASSERT_TRUE(client.GetBucketMetadata("secured").ok());
  EXPECT_EQ(sa->exchanges(), 1);
  clock.now_us_ += 2 * 1000000LL;
  ASSERT_TRUE(client.GetBucketMetadata("secured").ok());
  EXPECT_EQ(sa->exchanges(), 2);
  gets = server_->Requests("GET", "/b/secured");
  ASSERT_EQ(gets.size(), 4u);
  EXPECT_NE(gets[3]["headers"]["authorization"], gets[0]["headers"]["authorization"]);
}

TEST_F(GcsCredentialsTest, ConcurrentCallersShareOneExchangeAndARevokedTokenIsReplaced) {
  auto loaded = LoadServiceAccountFile(WriteFile("sa.json", KeyFile().dump(), 0600));
  ASSERT_TRUE(loaded.ok());
  auto* sa = dynamic_cast<ServiceAccountCredentials*>(loaded.result.get());
  GcsClient client = Client(loaded.result);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        if (!client.GetBucketMetadata("secured").ok())
          ++failures;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(sa->exchanges(), 1);

  // The service stops taking the token before its time: the refusal is worth another attempt,
  // which fetches a new token.
  server_->Control("revoke_tokens");
  auto refused = client.GetBucketMetadata("secured");
  EXPECT_EQ(refused.code, StatusCode::kUnauthenticated);
  EXPECT_TRUE(refused.retryable);
  EXPECT_TRUE(client.GetBucketMetadata("secured").ok());
  EXPECT_EQ(sa->exchanges(), 2);
  // A fixed token cannot be replaced, so its refusal is final.
  auto fixed = Client(MakeAccessTokenCredentials("never-issued")).GetBucketMetadata("secured");
  EXPECT_EQ(fixed.code, StatusCode::kUnauthenticated);
  EXPECT_FALSE(fixed.retryable);
}

TEST_F(GcsCredentialsTest, AnonymousAndRefusedTokensAreUnauthenticated) {
  GcsClient anonymous = Client(MakeAnonymousCredentials());
  auto out = anonymous.GetBucketMetadata("secured");
  EXPECT_EQ(out.code, StatusCode::kUnauthenticated);
  EXPECT_EQ(out.http_status, 401);
  auto logged = server_->Requests("GET", "/b/secured");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_FALSE(logged[0]["headers"].contains("authorization"));

  GcsClient wrong = Client(MakeAccessTokenCredentials("not-issued"));
  EXPECT_EQ(wrong.GetBucketMetadata("secured").code, StatusCode::kUnauthenticated);
  server_->Configure({{"static_token", "fixed-token"}});
  GcsClient fixed = Client(MakeAccessTokenCredentials("fixed-token"));
  EXPECT_TRUE(fixed.GetBucketMetadata("secured").ok());

  // A token endpoint that refuses the grant: the request is not sent at all.
  server_->Faults(
      json::array({{{"path", "/token"},
                    {"status", 400},
                    {"body", R"({"error":"invalid_grant","error_description":"no"})"}}}));
  auto loaded = LoadServiceAccountFile(WriteFile("sa.json", KeyFile().dump(), 0600));
  ASSERT_TRUE(loaded.ok());
  server_->ClearLog();
  auto refused = Client(loaded.result).GetBucketMetadata("secured");
  EXPECT_EQ(refused.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(refused.reason, "invalid_grant");
  EXPECT_TRUE(server_->Requests("GET", "/b/secured").empty());
}

TEST_F(GcsCredentialsTest, UnusableKeyFilesAreRefused) {
  json no_key = KeyFile();
  no_key.erase("private_key");
  json bad_key = KeyFile();
  bad_key["private_key"] = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  json no_email = KeyFile();
  no_email.erase("client_email");
  struct Case {
    const char* label;
    std::string text;
  };
  const Case kCases[] = {{"not json", "{ this is not json"},
                         {"array", "[1,2]"},
                         {"no private key", no_key.dump()},
                         {"garbage private key", bad_key.dump()},
                         {"no client email", no_email.dump()}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    auto out = LoadServiceAccountFile(WriteFile("bad.json", c.text, 0600));
    EXPECT_EQ(out.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(out.result, nullptr);
  }
  EXPECT_EQ(LoadServiceAccountFile(dir_ + "/missing.json").code, StatusCode::kNotFound);
  json default_uri = KeyFile();
  default_uri.erase("token_uri");
  auto info = ParseServiceAccountJson(default_uri.dump());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.result.token_uri, "https://oauth2.googleapis.com/token");
}

TEST_F(GcsCredentialsTest, OpenKeyFileWarnsAndSecretsStayOutOfTheLog) {
  // The logger lower-cases its settings, so the log goes to a lower-case path of its own.
  const std::string log_dir = "/tmp/qb-gcs-log-" + std::to_string(::getpid());
  std::filesystem::create_directories(log_dir);
  const std::string log_path = log_dir + "/trace.log";
  ::setenv("TOVI_CLOUD_DEBUG", ("trace," + log_path).c_str(), 1);
  CreateProcessLogger();
  const std::string path = WriteFile("open.json", KeyFile().dump(), 0644);
  auto loaded = LoadServiceAccountFile(path);
  ASSERT_TRUE(loaded.ok());
  GcsClient client = Client(loaded.result);
  EXPECT_TRUE(client.GetBucketMetadata("secured").ok());
  EXPECT_EQ(client.GetObjectMetadata({"secured", "missing", {}}).code, StatusCode::kNotFound);
  EXPECT_EQ(client.DeleteObject({"secured", "missing", {}}).code, StatusCode::kNotFound);
  server_->Faults(json::array({{{"path", "/token"}, {"status", 500}}}));
  auto again = LoadServiceAccountFile(path);
  EXPECT_FALSE(Client(again.result).GetBucketMetadata("secured").ok());
  DestroyProcessLogger();
  ::unsetenv("TOVI_CLOUD_DEBUG");

  std::ifstream in(log_path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  std::filesystem::remove_all(log_dir);
  EXPECT_NE(log.find(path + " may be read by other users"), std::string::npos) << log;
  EXPECT_NE(log.find("DeleteObject secured/missing"), std::string::npos) << log;
  // Not the key, nor any part of it, nor a token or the assertion.
  const std::string key_line = key_->pem.substr(key_->pem.find('\n') + 1, 40);
  EXPECT_EQ(log.find(key_line), std::string::npos);
  EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(log.find("ya29."), std::string::npos);
  EXPECT_EQ(log.find("assertion"), std::string::npos);
}

}  // namespace
}  // namespace tovi::gcs
