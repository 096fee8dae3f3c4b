// tovimgr run as a real child process against Azurite (started on a free 127.0.0.1 port):
// import of an account key file, pairings, listings, container POSIX metadata and SAS
// pairings; then the store is read back with tovifs's own pairing and credential readers.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "cloudapi/azure/AzureBlobClient.h"
#include "cloudapi/azure/AzureSharedKey.h"
#include "cloudapi/azure/tests/AzuriteServer.h"
#include "cloudapi/http/tests/FaultInjectingServer.h"
#include "tovifs/cloud/CloudClient.h"
#include "tovifs/cloud/CloudLocation.h"
#include "tovimgr/cli/tests/TovimgrHome.h"

namespace {

using tovi::testing::AzuriteServer;
using tovi::testing::CreateTestContainer;
using tovi::testing::Home;
using tovi::testing::kDevAccount;
using tovi::testing::kDevKey;
using tovi::testing::kSecondAccount;
using tovi::testing::kSecondKey;
using tovi::testing::Mode;
using tovi::testing::ReadAll;
using tovi::testing::Result;
namespace az = tovi::azure;

// Reads the pairing record of a location the way the mounted file system does.
class StoreReader : public tovi::CloudClient {
 public:
  explicit StoreReader(const tovi::CLOUDURI& location) : CloudClient(location, false) {
    LoadBucketStore(location, {tovi::kCredentialManagerStore});
  }
  bool VerifyClient() override { return true; }
};

class TovimgrAzuriteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<AzuriteServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(server_ && server_->ready()) << "Azurite: " << server_->problem();
    dev_ = Client(kDevAccount, kDevKey);
    ASSERT_TRUE(dev_);
    container_ = "mgr" + std::to_string(++counter_);
    ASSERT_TRUE(Create(*dev_, container_));
    creds_ = home_.File("azkey.txt", "azure_storage_account = " + std::string(kDevAccount) +
                                         "\nazure_storage_access_key = " + kDevKey +
                                         "\nendpoint = " + server_->Endpoint(kDevAccount) + "\n");
  }

  static std::unique_ptr<az::AzureBlobClient> Client(const std::string& account,
                                                     const std::string& key) {
    az::AzureClientConfig config;
    config.credentials = {account, key, ""};
    config.endpoint = server_->Endpoint(account);
    config.use_https = false;
    config.proxy_from_environment = false;
    std::string error;
    auto client = az::AzureBlobClient::Create(config, &error);
    EXPECT_TRUE(client) << error;
    return client;
  }
  static bool Create(az::AzureBlobClient& client, const std::string& container) {
    az::ContainerRequest r;
    r.container = container;
    const std::string made =
        CreateTestContainer(container, [&] { return client.CreateContainer(r); });
    EXPECT_EQ(made, "");
    return made.empty();
  }
  az::Metadata Meta(const std::string& container) {
    az::ContainerRequest r;
    r.container = container;
    return dev_->GetContainerProperties(r).result.metadata;
  }
  std::string Sas(const std::string& container, const std::string& permissions) {
    az::SasFields fields;
    fields.permissions = permissions;
    fields.protocol = "https,http";
    fields.expiry = std::time(nullptr) + 3600;
    std::string key;
    EXPECT_TRUE(az::Base64Decode(kDevKey, &key));
    return "?" + az::MakeContainerSas(kDevAccount, container, key, fields);
  }
  // Anonymous and SAS clients have no credential file: the setting points them at Azurite.
  std::vector<std::string> Env() const {
    return {"TOVI_AZURE_ENDPOINT=http://127.0.0.1:" + std::to_string(server_->port())};
  }
  std::string Record(const std::string& container) const {
    return home_.store() + "az/bucketstore/" + kDevAccount + "_" + container + ".azc";
  }

  static std::unique_ptr<AzuriteServer> server_;
  static int counter_;
  std::unique_ptr<az::AzureBlobClient> dev_;
  std::string container_;
  Home home_;
  std::string creds_;
};

std::unique_ptr<AzuriteServer> TovimgrAzuriteTest::server_;
int TovimgrAzuriteTest::counter_ = 0;

// The second account holds exactly the containers made here: import pairs every one of them,
// the store is private, and the key never shows in any output.
TEST_F(TovimgrAzuriteTest, ImportPairsEveryContainerTheKeyReaches) {
  auto second = Client(kSecondAccount, kSecondKey);
  const std::vector<std::string> containers = {"red", "green", "blue"};
  for (const auto& c : containers)
    ASSERT_TRUE(Create(*second, c));
  const std::string file = home_.File(
      "second.txt", "azure_storage_account = " + std::string(kSecondAccount) +
                        "\nazure_storage_access_key = " + kSecondKey +
                        "\nendpoint = " + server_->Endpoint(kSecondAccount) + "\n");
  const Result r = home_.Run({"-p", "import", file});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("/3 "), std::string::npos) << r.out;  // progress lines "i/3 ..."
  for (const auto& c : containers) {
    const std::string record = home_.store() + "az/bucketstore/" + kSecondAccount + "_" + c + ".azc";
    ASSERT_TRUE(std::filesystem::exists(record)) << record;
    EXPECT_EQ(Mode(record), 0600);
    const auto json = nlohmann::json::parse(ReadAll(record));
    EXPECT_EQ(json["Credpath"], "az/credstore/second.azc");
    EXPECT_FALSE(json["Timestamp"].get<std::string>().empty());
  }
  EXPECT_EQ(Mode(home_.store() + "az/credstore/second.azc"), 0600);
  for (const char* dir : {"az", "az/credstore", "az/bucketstore"})
    EXPECT_EQ(Mode(home_.store() + dir), 0700) << dir;
  EXPECT_TRUE(std::filesystem::is_empty(home_.store() + "tmpImport"));

  const Result list = home_.Run({"-j", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  std::set<std::string> uris;
  const auto listed = nlohmann::json::parse(list.out);
  for (const auto& p : listed["Pairings"])
    uris.insert(p["URI"].get<std::string>());
  for (const auto& c : containers)
    EXPECT_EQ(uris.count("az://" + std::string(kSecondAccount) + "/" + c), 1u) << list.out;
  const Result info = home_.Run({"info", "az://" + std::string(kSecondAccount) + "/green"});
  EXPECT_EQ(info.code, 0) << info.err;
  EXPECT_NE(info.out.find("second.azc"), std::string::npos) << info.out;
  for (const Result* out : {&r, &list, &info})
    EXPECT_EQ((out->out + out->err).find(kSecondKey), std::string::npos);

  // A key the account refuses imports nothing and says so.
  const std::string wrong = home_.File(
      "wrong.txt", "azure_storage_account = " + std::string(kSecondAccount) +
                       "\nazure_storage_access_key = " + kDevKey +
                       "\nendpoint = " + server_->Endpoint(kSecondAccount) + "\n");
  const Result refused = home_.Run({"import", wrong});
  EXPECT_NE(refused.code, 0);
  EXPECT_EQ(refused.err.rfind("[Error] ", 0), 0u) << refused.err;
  EXPECT_EQ((refused.out + refused.err).find(kDevKey), std::string::npos);
}

TEST_F(TovimgrAzuriteTest, PairUnpairPurgeAndInfo) {
  ASSERT_EQ(home_.Run({"import", creds_}).code, 0);
  const std::string uri = "az://" + std::string(kDevAccount) + "/" + container_;
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out;
    const char* err;
    bool record_after;
  };
  const Case kCases[] = {
      {{"info", uri}, 0, "Credential file :  azkey.azc", "", true},
      {{"unpair", uri}, 0, "", "", false},
      {{"info", uri}, 5, "", "has not been paired", false},
      {{"pair", "az://" + std::string(kDevAccount) + "/nosuch", "azkey.azc"}, 2, "",
       "Cannot access", false},
      {{"pair", uri, "public"}, 1, "", "does not correspond to a public", false},
      {{"pair", uri, "azkey.azc"}, 0, "", "", true},
      {{"purge", "../azkey.azc"}, 2, "", "Please provide a valid", true},
      {{"purge", "azkey.azc"}, 0, "Purged azkey.azc", "", false},
  };
  for (const auto& c : kCases) {
    std::string label;
    for (const auto& a : c.args)
      label += a + " ";
    SCOPED_TRACE(label);
    const Result r = home_.Run(c.args, Env());
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.code != 0) {
      EXPECT_EQ(r.err.rfind("[Error] ", 0), 0u) << r.err;
    }
    EXPECT_EQ(std::filesystem::exists(Record(container_)), c.record_after);
  }
  EXPECT_FALSE(std::filesystem::exists(home_.store() + "az/credstore/azkey.azc"));
}

// The container metadata that selects the POSIX mode: set, replaced, removed, with the
// user's own metadata kept throughout.
TEST_F(TovimgrAzuriteTest, SetPosixWritesContainerMetadata) {
  ASSERT_EQ(home_.Run({"import", creds_}).code, 0);
  az::SetContainerMetadataRequest own;
  own.container = container_;
  own.metadata = {{"team", "blue"}};
  ASSERT_TRUE(dev_->SetContainerMetadata(own).success);
  const std::string uri = "az://" + std::string(kDevAccount) + "/" + container_;
  struct Case {
    const char* mode;
    const char* posix;  // nullptr: absent
    bool metadata;
    const char* out;
  };
  const Case kCases[] = {
      {"unset", nullptr, false, "[warn] 'toviposix' already set to ''"},
      {"permissive-with-metadata", "permissive", true,
       "Added \"toviposixmetadata\" with value true to container"},
      {"true", "true", false, "Removed \"toviposixmetadata\" from container"},
      {"true", "true", false, "[warn] 'toviposix' already set to 'true'"},
      {"false", "false", false, "Added \"toviposix\" with value \"false\" to container"},
      {"unset", nullptr, false, "Removed \"toviposix\" from container"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.out);
    const Result r = home_.Run({"setposix", uri, c.mode});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    const az::Metadata m = Meta(container_);
    EXPECT_EQ(m.count("toviposix") ? m.at("toviposix") : "(absent)",
              c.posix ? c.posix : "(absent)");
    EXPECT_EQ(m.count("toviposixmetadata") != 0, c.metadata);
    EXPECT_EQ(m.count("team") ? m.at("team") : "", "blue");
    // info reads the mode back from the container as setposix names it.
    const std::string shown = std::string(c.mode) == "unset" ? "not set" : c.mode;
    const Result info = home_.Run({"info", uri});
    EXPECT_NE(info.out.find("POSIX mode      :  " + shown + "\n"), std::string::npos)
        << info.out << info.err;
    const Result json = home_.Run({"-j", "info", uri});
    ASSERT_EQ(json.code, 0) << json.err;
    EXPECT_EQ(nlohmann::ordered_json::parse(json.out)["posix_mode"], shown) << json.out;
  }
  const Result missing =
      home_.Run({"setposix", "az://" + std::string(kDevAccount) + "/nosuch", "true"});
  EXPECT_NE(missing.code, 0);
  EXPECT_EQ(missing.err.rfind("[Error] ", 0), 0u) << missing.err;
}

TEST_F(TovimgrAzuriteTest, SasPairingChecksTheSignatureAndAsksBeforeReplacing) {
  const std::string uri = "az://" + std::string(kDevAccount) + "/" + container_;
  const std::string sas = Sas(container_, "rl");
  ASSERT_NE(sas.find('&'), std::string::npos);
  struct Refused {
    std::string uri;
    std::string signature;
    const char* err;
  };
  const Refused kRefused[] = {
      {"az://" + std::string(kDevAccount) + "/nosuch", Sas("nosuch", "rl"),
       "[Error] provided container does not exist"},
      // Azurite answers a wrong signature with AuthorizationFailure.
      {uri, "?sv=2021-08-06&sr=c&sp=rl&sig=bm90IGEgc2lnbmF0dXJl",
       "[Error] the provided SAS is invalid"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.uri);
    const Result r = home_.Run({"pair", c.uri, c.signature}, Env());
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ((r.out + r.err).find(c.signature.substr(c.signature.find("sig=") + 4)),
              std::string::npos)
        << "signature shown";
    EXPECT_FALSE(std::filesystem::exists(Record(container_)));
  }

  const Result paired = home_.Run({"pair", uri, sas}, Env());
  ASSERT_EQ(paired.code, 0) << paired.out << paired.err;
  const std::string text = ReadAll(Record(container_));
  EXPECT_NE(text.find(sas), std::string::npos) << text;  // "&" written literally
  EXPECT_EQ(Mode(Record(container_)), 0600);
  const auto json = nlohmann::json::parse(text);
  EXPECT_EQ(json["Credpath"], "");
  EXPECT_EQ(json["SAS"], sas);
  std::vector<std::string> order;
  const auto ordered = nlohmann::ordered_json::parse(text);
  for (auto it = ordered.begin(); it != ordered.end(); ++it)
    order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"Credpath", "Region", "Timestamp", "Billing", "SAS"}));
  const std::string signature = sas.substr(sas.find("sig=") + 4);
  const Result list = home_.Run({"list"});
  EXPECT_NE(list.out.find("SAS: "), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find(signature), std::string::npos) << list.out;

  // Re-pairing asks first; "no" keeps the record, "yes" replaces it.
  const std::string other = Sas(container_, "racwdl");
  const Result declined = home_.Run({"-i", "pair", uri, other}, Env(), "n\n");
  EXPECT_EQ(declined.code, 0) << declined.err;
  EXPECT_NE(declined.out.find("is already paired with a SAS"), std::string::npos) << declined.out;
  EXPECT_NE(declined.out.find("Replace it?"), std::string::npos) << declined.out;
  EXPECT_EQ(ReadAll(Record(container_)), text);
  const Result replaced = home_.Run({"-i", "pair", uri, other}, Env(), "y\n");
  EXPECT_EQ(replaced.code, 0) << replaced.err;
  EXPECT_NE(ReadAll(Record(container_)).find(other), std::string::npos);

  // A container paired with a credential file names that file in the question.
  ASSERT_EQ(home_.Run({"-f", "import", creds_}).code, 0);
  const Result named = home_.Run({"-i", "pair", uri, sas}, Env(), "n\n");
  EXPECT_EQ(named.code, 0) << named.err;
  EXPECT_NE(named.out.find("is paired with \"azkey.azc\""), std::string::npos) << named.out;
  EXPECT_NE(named.out.find("Replace it with the provided signature?"), std::string::npos);
}

// A signature given as an argument is readable by every local user through ps while the
// command runs: "-" reads it from standard input, "@FILE" from the first line of a file (the
// leading "?" may be left out there).
TEST_F(TovimgrAzuriteTest, SasPairingReadsTheSignatureFromInputOrAFile) {
  const std::string uri = "az://" + std::string(kDevAccount) + "/" + container_;
  const std::string sas = Sas(container_, "rl");
  const std::string file = home_.File("sas.txt", sas.substr(1) + "\nsecond line\n");
  struct Case {
    const char* label;
    std::string argument;
    std::string input;
    int code;
    const char* err;
  };
  const Case kCases[] = {
      {"standard input", "-", sas + "\n", 0, ""},
      {"file", "@" + file, "", 0, ""},
      {"empty input", "-", "", 2, "[Error] No shared access signature on standard input."},
      {"missing file", "@" + home_.root() + "/none.txt", "", 2,
       "[Error] Cannot read the shared access signature from"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const Result r = home_.Run({"-f", "pair", uri, c.argument}, Env(), c.input);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    // After the warning -f gives about -i.
    const std::string kForced = "[Warning] Option -i disabled (-f was set)\n";
    ASSERT_EQ(r.err.rfind(kForced, 0), 0u) << r.err;
    EXPECT_EQ(r.err.substr(kForced.size()).rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ((r.out + r.err).find(sas.substr(sas.find("sig=") + 4)), std::string::npos);
    if (c.code == 0) {
      EXPECT_EQ(nlohmann::json::parse(ReadAll(Record(container_)))["SAS"], sas);
      ASSERT_EQ(home_.Run({"unpair", uri}).code, 0);
    } else {
      EXPECT_FALSE(std::filesystem::exists(Record(container_)));
    }
  }
}

// The files tovimgr wrote, read by the file system's own readers: a key pairing leads to the
// account and key, a SAS pairing to the signature.
TEST_F(TovimgrAzuriteTest, StoreIsReadByTheFileSystemsReaders) {
  ASSERT_EQ(home_.Run({"import", creds_}).code, 0);
  const std::string sas_container = container_ + "s";
  ASSERT_TRUE(Create(*dev_, sas_container));
  const std::string sas = Sas(sas_container, "rl");
  ASSERT_EQ(
      home_.Run({"pair", "az://" + std::string(kDevAccount) + "/" + sas_container, sas}, Env())
          .code,
      0);
  ::setenv("TOVI_CREDENTIALS", (home_.root() + "/creds").c_str(), 1);
  {
    StoreReader keyed(
        tovi::ParseAzureUri("az://" + std::string(kDevAccount) + "/" + container_ + "/"));
    const tovi::Credentials c = keyed.GetCredentials();
    EXPECT_TRUE(c.bucket_store_found);
    EXPECT_EQ(keyed.CredentialPath(), home_.store() + "az/credstore/azkey.azc");
    EXPECT_EQ(c.account_name, kDevAccount);
    EXPECT_EQ(c.access_key_id, kDevKey);
    EXPECT_TRUE(c.sas.empty());
  }
  {
    StoreReader signed_only(
        tovi::ParseAzureUri("az://" + std::string(kDevAccount) + "/" + sas_container + "/"));
    const tovi::Credentials c = signed_only.GetCredentials();
    // No credential file: the signature is the credential.
    EXPECT_FALSE(c.bucket_store_found);
    EXPECT_EQ(c.sas, sas);
    EXPECT_TRUE(signed_only.CredentialPath().empty());
  }
  ::unsetenv("TOVI_CREDENTIALS");
}

// An endpoint that takes the connection and never answers (the HTTP tests' FAULT INJECTOR, not
// a real peer): the pairing says the service did not answer, within the 30 s bound and after
// one try, and never that the signature is invalid.
TEST(TovimgrAzureNoAnswerTest, SasPairingWithASilentServiceReportsATimeOut) {
  tovi::testing::FaultInjectingServer server;
  tovi::testing::FaultInjectingServer::Reply silent;
  silent.silent = true;
  server.Script({silent});
  Home home;
  const Result r = home.Run({"pair", std::string("az://") + kDevAccount + "/quiet",
                             "?sv=2021-08-06&sr=c&sp=rl&sig=bm90IGEgc2lnbmF0dXJl"},
                            {"TOVI_AZURE_ENDPOINT=" + server.Url()});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.err.rfind("[Error] the service did not answer within 30 s", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("SAS is invalid"), std::string::npos) << r.err;
  EXPECT_EQ(server.Requests().size(), 1u) << "a request that timed out was tried again";
}

}  // namespace
