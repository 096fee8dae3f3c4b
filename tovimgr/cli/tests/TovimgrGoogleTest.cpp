// tovimgr run as a real child process against the project's own Google Cloud Storage test
// server (gcs_test_server.py, started on a free 127.0.0.1 port, Bearer tokens required), with
// a service-account key generated for this run (never stored in the tree). The pairing store it
// writes is then read back with tovifs's own readers.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cloudapi/gcs/GcsClient.h"
#include "cloudapi/gcs/GcsCredentials.h"
#include "cloudapi/gcs/tests/GcsTestServer.h"
#include "tovifs/cloud/CloudClient.h"
#include "tovifs/cloud/CloudLocation.h"
#include "tovimgr/cli/tests/PosixModeCases.h"
#include "tovimgr/cli/tests/TovimgrHome.h"

namespace {

using tovi::testing::GcsTestServer;
using tovi::testing::Home;
using tovi::testing::Mode;
using tovi::testing::ReadAll;
using tovi::testing::Result;
namespace gcs = tovi::gcs;

// A fresh RSA private key in PEM form.
std::string NewPrivateKeyPem() {
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(pkey);
  return pem;
}

// The tovifs side of a pairing: the record and credential file names it reads.
class StoreReader : public tovi::CloudClient {
 public:
  explicit StoreReader(const tovi::CLOUDURI& location) : CloudClient(location, false) {
    LoadBucketStore(location, {tovi::kCredentialManagerStore});
  }
  bool VerifyClient() override { return true; }
};

class TovimgrGoogleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<GcsTestServer>();
    pem_ = NewPrivateKeyPem();
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(server_->problem().empty()) << server_->problem();
    // Two projects per page, so the project listing takes two pages.
    server_->Control("config", {{"require_auth", true},
                                {"static_token", "test-direct"},
                                {"page_size", 2},
                                {"projects", {"test-project", "empty-project", "other-project"}}});
    const std::string n = std::to_string(++counter_);
    reached_ = {"gsa" + n, "gsb" + n, "gsc" + n, "gsother" + n};
    for (const auto& b : reached_)
      server_->Control("bucket",
                       {{"name", b},
                        {"labels", {{"team", "blue"}}},
                        {"project", b == "gsother" + n ? "other-project" : "test-project"}});
    // One whose objects the account may not list.
    server_->Control("bucket", {{"name", "gsnarrow" + n},
                                {"permissions", nlohmann::json::array({"storage.objects.get"})}});
    narrow_ = "gsnarrow" + n;
    key_ = KeyFile("key.json", "test-project");
    gcs::GcsClientConfig config;
    config.endpoint = server_->Endpoint();
    config.credentials = gcs::MakeAccessTokenCredentials("test-direct");
    direct_ = std::make_unique<gcs::GcsClient>(config);
  }
  void TearDown() override {
    // Buckets of one test must not be found by the next.
    for (const auto& b : reached_)
      server_->Control("bucket", {{"name", b}, {"project", "retired"}});
    server_->Control("bucket", {{"name", narrow_}, {"project", "retired"}});
  }

  std::string KeyFile(const std::string& name, const std::string& project) {
    nlohmann::ordered_json key = {
        {"type", "service_account"}, {"private_key_id", "k1"},
        {"private_key", pem_},       {"client_email", "tovimgr@test-project.iam.example"},
        {"client_id", "1"},          {"token_uri", server_->Endpoint() + "/token"}};
    if (!project.empty())
      key["project_id"] = project;
    return home_.File(name, key.dump(2) + "\n");
  }

  Result Run(std::vector<std::string> args) const {
    return home_.Run(std::move(args), {"CLOUD_STORAGE_EMULATOR_ENDPOINT=" + server_->Endpoint()});
  }

  std::map<std::string, std::string> Labels(const std::string& bucket) {
    const auto b = direct_->GetBucketMetadata(bucket);
    EXPECT_TRUE(b.ok()) << b.message;
    return b.result.labels;
  }

  static void ExpectNoSecrets(const Result& r) {
    for (const std::string& text : {r.out, r.err}) {
      EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << text;
      EXPECT_EQ(text.find("ya29."), std::string::npos) << text;
    }
  }

  static std::unique_ptr<GcsTestServer> server_;
  static std::string pem_;
  static int counter_;
  Home home_;
  std::vector<std::string> reached_;
  std::string narrow_;
  std::string key_;
  std::unique_ptr<gcs::GcsClient> direct_;
};
std::unique_ptr<GcsTestServer> TovimgrGoogleTest::server_;
std::string TovimgrGoogleTest::pem_;
int TovimgrGoogleTest::counter_ = 0;

TEST_F(TovimgrGoogleTest, ImportPairsReachableBucketsThatTovifsReads) {
  const Result r = Run({"import", key_});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ExpectNoSecrets(r);
  // Three buckets of the key's project (over two listing pages) and one of another project.
  EXPECT_NE(r.out.find("Paired 4/4 buckets"), std::string::npos) << r.out;
  // The bucket without the listing permission is named with the reason.
  EXPECT_NE(r.err.find("[Error] Cannot pair bucket gs://\"" + narrow_ + "\".  Minimum permissions"),
            std::string::npos)
      << r.err;
  const std::string store = home_.store();
  EXPECT_EQ(Mode(store + "gs/credstore/key.gsc"), 0600);
  EXPECT_EQ(ReadAll(store + "gs/credstore/key.gsc"), ReadAll(key_));
  for (const char* dir : {"", "gs/credstore", "gs/bucketstore", "tmpImport"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(Mode(store + dir), 0700);
  }
  EXPECT_TRUE(std::filesystem::is_empty(store + "tmpImport"));
  std::vector<std::string> records;
  for (const auto& e : std::filesystem::directory_iterator(store + "gs/bucketstore"))
    records.push_back(e.path().filename());
  std::sort(records.begin(), records.end());
  std::vector<std::string> expected;
  for (const auto& b : reached_)
    expected.push_back(b + ".gsc");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(records, expected);

  ::setenv("TOVI_CREDENTIALS", (home_.root() + "/creds").c_str(), 1);
  for (const auto& b : reached_) {
    SCOPED_TRACE(b);
    const std::string record = store + "gs/bucketstore/" + b + ".gsc";
    EXPECT_EQ(Mode(record), 0600);
    const auto j = nlohmann::json::parse(ReadAll(record));
    StoreReader reader(tovi::ParseBaseUri("gs://" + b + "/", "gs"));
    EXPECT_EQ(reader.CredentialPath(), store + "gs/credstore/key.gsc");
    EXPECT_EQ(reader.Billing(), "");
    EXPECT_EQ(reader.Timestamp(), j["Timestamp"]);
    EXPECT_GT(std::stoll(reader.Timestamp()), 1600000000);
    // The stored key still works for the Google client tovifs builds from it.
    auto credentials = gcs::LoadServiceAccountFile(reader.CredentialPath());
    ASSERT_TRUE(credentials.ok()) << credentials.message;
    gcs::GcsClientConfig config;
    config.endpoint = server_->Endpoint();
    config.credentials = credentials.result;
    gcs::GcsClient client(config);
    EXPECT_TRUE(client.GetBucketMetadata(b).ok());
  }
  ::unsetenv("TOVI_CREDENTIALS");
}

TEST_F(TovimgrGoogleTest, ListPairUnpairPurge) {
  ASSERT_EQ(Run({"import", key_}).code, 0);
  const Result listed = Run({"-j", "list"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  const auto j = nlohmann::ordered_json::parse(listed.out);
  ASSERT_EQ(j["Credentials"].size(), 1u) << listed.out;
  std::vector<std::string> uris;
  for (const auto& p : j["Pairings"])
    uris.push_back(p.begin().value().get<std::string>());
  EXPECT_NE(std::find(uris.begin(), uris.end(), "gs://" + reached_[0]), uris.end()) << listed.out;

  const std::string record = home_.store() + "gs/bucketstore/" + reached_[0] + ".gsc";
  const Result unpaired = Run({"unpair", "gs://" + reached_[0]});
  ASSERT_EQ(unpaired.code, 0) << unpaired.out << unpaired.err;
  EXPECT_FALSE(std::filesystem::exists(record));
  const Result paired = Run({"pair", "gs://" + reached_[0], "key.gsc"});
  ASSERT_EQ(paired.code, 0) << paired.out << paired.err;
  ExpectNoSecrets(paired);
  EXPECT_EQ(nlohmann::json::parse(ReadAll(record))["Credpath"], "gs/credstore/key.gsc");
  const Result info = Run({"-j", "info", "gs://" + reached_[0]});
  EXPECT_EQ(info.code, 0) << info.out << info.err;
  ExpectNoSecrets(info);

  // A bucket the key cannot use is refused.
  const Result narrow = Run({"pair", "gs://" + narrow_, "key.gsc"});
  EXPECT_NE(narrow.code, 0);
  EXPECT_NE(narrow.err.find("[Error] "), std::string::npos) << narrow.err;

  const Result purged = Run({"-f", "purge", "key.gsc"});
  ASSERT_EQ(purged.code, 0) << purged.out << purged.err;
  EXPECT_FALSE(std::filesystem::exists(home_.store() + "gs/credstore/key.gsc"));
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(TovimgrGoogleTest, SetPosixKeepsOtherLabels) {
  ASSERT_EQ(Run({"import", key_}).code, 0);
  const std::string bucket = reached_[1];
  using Labels_ = std::map<std::string, std::string>;
  for (const auto& c : tovi::testing::PosixModeCases()) {
    SCOPED_TRACE(c.mode);
    const Result r = Run({"setposix", "gs://" + bucket, c.mode});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(Labels(bucket), c.markers);
    // info reads the mode back from the bucket's labels as setposix names it.
    const std::string shown = std::string(c.mode) == "unset" ? "not set" : c.mode;
    const Result info = Run({"info", "gs://" + bucket});
    EXPECT_NE(info.out.find("POSIX mode      :  " + shown + "\n"), std::string::npos)
        << info.out << info.err;
    const Result json = Run({"-j", "info", "gs://" + bucket});
    ASSERT_EQ(json.code, 0) << json.err;
    EXPECT_EQ(nlohmann::json::parse(json.out)["posix_mode"], shown) << json.out;
  }
  const Result unset = Run({"setposix", "gs://" + bucket, "unset"});
  EXPECT_NE(unset.out.find("Removed label \"toviposixmetadata\" from bucket " + bucket +
                           "\n"
                           "Removed label \"toviposix\" from bucket " +
                           bucket + "\n"),
            std::string::npos)
      << unset.out;
  // A refused update is a failure with the service's words.
  server_->Control(
      "faults", nlohmann::json::array({{{"method", "PATCH"}, {"status", 403}, {"path", bucket}}}));
  const Result refused = Run({"setposix", "gs://" + bucket, "true"});
  EXPECT_NE(refused.code, 0);
  EXPECT_NE(refused.err.find("[Error] "), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("Update: googleapi: Error 403"), std::string::npos) << refused.err;
  EXPECT_EQ(Labels(bucket), (Labels_{{"team", "blue"}}));
}

TEST_F(TovimgrGoogleTest, RequesterPaysNeedsABillingProject) {
  const std::string rp = "gsrp" + std::to_string(counter_);
  server_->Control("bucket", {{"name", rp}, {"requester_pays", true}});
  reached_.push_back(rp);
  // Without the billing switch and outside interactive mode the bucket is left out silently.
  const Result plain = Run({"import", key_});
  ASSERT_EQ(plain.code, 0) << plain.out << plain.err;
  EXPECT_EQ(plain.err.find(rp), std::string::npos) << plain.err;
  const std::string record = home_.store() + "gs/bucketstore/" + rp + ".gsc";
  EXPECT_FALSE(std::filesystem::exists(record));
  // With it, the project pays and is recorded for tovifs.
  const Result billed = Run({"-b", "test-project", "pair", "gs://" + rp, "key.gsc"});
  ASSERT_EQ(billed.code, 0) << billed.out << billed.err;
  EXPECT_EQ(nlohmann::json::parse(ReadAll(record))["Billing"], "test-project");
  // Interactive mode without the switch: the project is chosen from a list read from standard
  // input (no terminal); the last entry leaves the bucket unpaired.
  std::filesystem::remove(record);
  const Result declined =
      home_.Run({"-i", "pair", "gs://" + rp, "key.gsc"},
                {"CLOUD_STORAGE_EMULATOR_ENDPOINT=" + server_->Endpoint()}, "4\n");
  EXPECT_NE(declined.out.find("is a \"requester pays\" bucket"), std::string::npos) << declined.out;
  EXPECT_NE(declined.err.find("[Warning] Skipped pairing of bucket \"gs://" + rp + "\""),
            std::string::npos)
      << declined.err;
  EXPECT_FALSE(std::filesystem::exists(record));
  const Result chosen =
      home_.Run({"-i", "pair", "gs://" + rp, "key.gsc"},
                {"CLOUD_STORAGE_EMULATOR_ENDPOINT=" + server_->Endpoint()}, "3\n");
  ASSERT_EQ(chosen.code, 0) << chosen.out << chosen.err;
  EXPECT_EQ(nlohmann::json::parse(ReadAll(record))["Billing"], "other-project");

  // A project the account may not charge: one error line, the bucket is skipped.
  std::filesystem::remove(record);
  server_->Control("faults", nlohmann::json::array(
                                 {{{"path", rp + "/iam"},
                                   {"query", "userProject"},
                                   {"status", 403},
                                   {"body", R"({"error":{"code":403,"message":"Forbidden"}})"}}}));
  const Result denied = Run({"-b", "nopay", "pair", "gs://" + rp, "key.gsc"});
  EXPECT_NE(denied.err.find("[Error] Cannot set a billing project \"nopay\""), std::string::npos)
      << denied.err;
  EXPECT_NE(denied.err.find("[Warning] Skipping pairing bucket \"gs://" + rp + "\""),
            std::string::npos)
      << denied.err;
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(TovimgrGoogleTest, PublicPairingNeedsAnonymousAccess) {
  const std::string bucket = reached_[2];
  const std::string record = home_.store() + "gs/bucketstore/" + bucket + ".gsc";
  const Result refused = Run({"pair", "gs://" + bucket, "public"});
  EXPECT_NE(refused.code, 0);
  EXPECT_NE(refused.err.find("does not correspond to a public bucket"), std::string::npos)
      << refused.err;
  EXPECT_FALSE(std::filesystem::exists(record));
  server_->Control("config", {{"require_auth", false}});
  const Result paired = Run({"pair", "gs://" + bucket, "public"});
  ASSERT_EQ(paired.code, 0) << paired.out << paired.err;
  EXPECT_EQ(nlohmann::json::parse(ReadAll(record))["Credpath"], "gs/credstore/_public_.gsc");
}

TEST_F(TovimgrGoogleTest, UnusableKeyFilesEndNonZero) {
  struct Case {
    const char* name;
    std::string content;
    const char* message;
  };
  const Case kCases[] = {
      {"noproject.json", ReadAll(KeyFile("noproject.json", "")),
       "noproject.json\" is invalid: it names no \"project_id\"."},
      {"badkey.json", R"({"project_id": "test-project", "client_email": "a@b",
 "private_key": "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n"})",
       "failed to initialize google client"},
      {"notjson.json", "{ this is not json\n",
       "notjson.json\", line 1: not a valid JSON key file (syntax error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Result r = Run({"import", home_.File(c.name, c.content)});
    EXPECT_NE(r.code, 0);
    EXPECT_EQ(r.err.rfind("[Error] ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    ExpectNoSecrets(r);
    EXPECT_FALSE(std::filesystem::exists(home_.store() + "gs/credstore/" +
                                         std::filesystem::path(c.name).stem().string() + ".gsc"));
  }
}

// A key whose token exchange fails reached no bucket, yet the import ended 0 with "Paired 0/0
// buckets" and kept the key. The key without "token_uri" goes to the default token endpoint,
// so it runs where no outside host can be reached (unshare -n).
TEST_F(TovimgrGoogleTest, AKeyWhoseTokenExchangeFailsIsNotImported) {
  // A port of 127.0.0.1 that nothing listens on.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/token";
  ::close(fd);
  auto key = nlohmann::json::parse(ReadAll(KeyFile("closed-token.json", "test-project")));
  key["token_uri"] = closed;
  auto no_uri = key;
  no_uri.erase("token_uri");
  struct Case {
    const char* name;
    std::string content;
    bool without_network;
    std::string message;
  };
  const Case kCases[] = {
      {"closed-token.json", key.dump(), false, "the token exchange at " + closed},
      {"no-token-uri.json", no_uri.dump(), true,
       "the token exchange at https://oauth2.googleapis.com/token"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> args = {"import", home_.File(c.name, c.content)};
    const std::vector<std::string> env = {"CLOUD_STORAGE_EMULATOR_ENDPOINT=" +
                                          server_->Endpoint()};
    const Result r = c.without_network ? home_.RunWithoutNetwork(args, env) : Run(args);
    EXPECT_NE(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Paired"), std::string::npos) << r.out;
    ExpectNoSecrets(r);
    EXPECT_FALSE(std::filesystem::exists(home_.store() + "gs/credstore/" +
                                         std::filesystem::path(c.name).stem().string() + ".gsc"));
    EXPECT_TRUE(!std::filesystem::exists(home_.store() + "gs/bucketstore") ||
                std::filesystem::is_empty(home_.store() + "gs/bucketstore"));
  }
}

}  // namespace
