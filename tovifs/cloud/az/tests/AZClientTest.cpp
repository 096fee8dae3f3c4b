// AZClient and the Azure listing against a real Azurite server: credential sources of the
// credential store and the environment, container metadata, the store's containers, directory
// status and listing shapes. Every run logs at TRACE into a file that must not hold the key.
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>

#include "cloudapi/azure/AzureSharedKey.h"
#include "common/SharePersist/TransportRecord.h"
#include "tovifs/cloud/az/AZClient.h"
#include "tovifs/cloud/az/AZClientFileOps.h"
#include "tovifs/cloud/az/AZClientListing.h"
#include "tovifs/cloud/az/tests/AZTestSupport.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

using testing::AzuriteSuite;
using testing::kDevAccount;
using testing::kDevKey;
using testing::WriteStoreFile;

// The log of the whole run, searched for the account keys at the end.
class KeyNeverLogged : public ::testing::Environment {
 public:
  void SetUp() override {
    // The logger's setting is read without regard to case: a lower-case path.
    dir_ = (std::filesystem::temp_directory_path() / ("qb-az-log-" + std::to_string(::getpid())))
               .string();
    std::filesystem::create_directories(dir_);
    path_ = dir_ + "/az.log";
    ::setenv("TOVI_CLOUD_DEBUG", ("trace," + path_).c_str(), 1);
    DestroyProcessLogger();
    CreateProcessLogger();
    LogPrintf(kLogTrace, "az log capture");
  }
  void TearDown() override {
    DestroyProcessLogger();
    std::ifstream in(path_);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("az log capture"), std::string::npos);  // the file is the log
    for (const char* secret : {kDevKey, testing::kSecondKey, "sig=", "qbProxyPass55"}) {
      EXPECT_EQ(text.str().find(secret), std::string::npos) << "in the log: " << secret;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::string dir_;
  std::string path_;
};
const auto* const kLogCheck = ::testing::AddGlobalTestEnvironment(new KeyNeverLogged);

class AZClientTest : public AzuriteSuite {
 protected:
  std::shared_ptr<AZClient> Client(const std::string& container, bool alt = false) {
    const std::string scheme = alt ? "altaz://" : "az://";
    return std::make_shared<AZClient>(ParseAzureUri(scheme + kDevAccount + "/" + container + "/"),
                                      alt);
  }
  CLOUDURI Loc(const std::string& rest) {
    return ParseAzureUri(std::string("az://") + kDevAccount + "/" + container_ + "/" + rest);
  }
  // Kind and name of each record, in name order (the service orders blobs and virtual
  // directories in its own way).
  std::set<std::pair<char, std::string>> Kinds(const TransportList& records) {
    std::set<std::pair<char, std::string>> out;
    for (const auto& r : records) out.emplace(r->kind(), r->baseName());
    return out;
  }
};

TEST_F(AZClientTest, CredentialSources) {
  // The pairing of the fixture: a credential file with key and endpoint.
  auto paired = Client(container_);
  ASSERT_NE(paired->Wire(), nullptr);
  EXPECT_TRUE(paired->GetContainer());
  EXPECT_FALSE(paired->UseHttps());

  EXPECT_EQ(Client("unpaired")->Wire(), nullptr);
  EXPECT_FALSE(Client("unpaired")->VerifyClient());

  struct Case {
    const char* name;
    const char* endpoint;
    const char* extra;
    bool made;
  };
  // No request goes to these addresses: the client is only built.
  const Case kCases[] = {
      {"plain-http-elsewhere", "http://10.0.0.7:10000/devstoreaccount1", "", false},
      {"tls-elsewhere", "https://10.0.0.7/devstoreaccount1", "", true},
      {"plain-http-loopback", "http://127.0.0.1:9/devstoreaccount1", "", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteStoreFile(Bind(std::string("az/credstore/") + c.name + ".azc"),
                   std::string("azure_storage_account = devstoreaccount1\n"
                               "azure_storage_access_key = ") +
                       kDevKey + "\nendpoint = " + c.endpoint + "\n" + c.extra);
    Pair(kDevAccount, c.name, std::string(c.name) + ".azc");
    EXPECT_EQ(Client(c.name)->Wire() != nullptr, c.made);
  }

  {
    // A proxy's password never reaches the log, whether the proxy text is usable or not.
    for (const char* proxy : {"http://qbuser:qbProxyPass55@127.0.0.1:notaport",
                              "http://qbuser:qbProxyPass55@127.0.0.1:9"}) {
      SCOPED_TRACE(proxy);
      test::ScopedEnv https_proxy("https_proxy", proxy);
      auto client = Client("tls-elsewhere");
      EXPECT_EQ(client->Wire() != nullptr, std::string(proxy).back() == '9');
    }
  }

  // A SAS pairing has no credential file; TOVI_AZURE_ENDPOINT names the service.
  azure::SasFields fields;
  fields.permissions = "racwdl";
  fields.protocol = "https,http";
  fields.expiry = std::time(nullptr) + 3600;
  std::string raw_key;
  ASSERT_TRUE(azure::Base64Decode(kDevKey, &raw_key));
  const std::string sas = azure::MakeContainerSas(kDevAccount, container_, raw_key, fields);
  WriteStoreFile(Bind(std::string("az/bucketstore/") + kDevAccount + "_" + container_ + ".azc"),
                 "{\"SAS\": \"?" + sas + "\", \"Timestamp\": \"1700000000\"}");
  {
    test::ScopedEnv endpoint("TOVI_AZURE_ENDPOINT", server_->Endpoint(kDevAccount).c_str());
    auto by_sas = Client(container_);
    ASSERT_NE(by_sas->Wire(), nullptr);
    EXPECT_TRUE(AZClientFileOps::CreateFile(by_sas, Loc("by-sas.txt"), "s", false, false) == 0)
        << errno;
    EXPECT_TRUE(Exists("by-sas.txt"));

    // The alternative set comes from the environment alone.
    EXPECT_EQ(Client(container_, true)->Wire(), nullptr);
    test::ScopedEnv account("ALT_AZURE_STORAGE_ACCOUNT", kDevAccount);
    test::ScopedEnv key("ALT_AZURE_STORAGE_ACCESS_KEY", kDevKey);
    auto alt = Client(container_, true);
    ASSERT_NE(alt->Wire(), nullptr);
    EXPECT_TRUE(alt->GetContainer());
    EXPECT_EQ(alt->SchemePrefix(), std::string("altaz://") + kDevAccount + "/" + container_ + "/");
  }
}

TEST_F(AZClientTest, PosixModeFromContainerMetadata) {
  struct Case {
    azure::Metadata metadata;
    int32_t mode;
  };
  const Case kCases[] = {
      {{}, Credentials::NotSet},
      {{{"ToviPosix", "true"}}, Credentials::Enabled},
      {{{"toviposix", "false"}}, Credentials::Disabled},
      {{{"ToviPosix", "permissive"}, {"toviposixmetadata", "1"}},
       Credentials::PermissiveWithMetadata},
      {{{"toviposix", "yes"}, {"TOVIPOSIXMETADATA", "enabled"}}, Credentials::EnabledWithMetadata},
      {{{"toviposix", "sometimes"}}, Credentials::NotSet},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    azure::SetContainerMetadataRequest set;
    set.container = container_;
    set.metadata = c.metadata;
    ASSERT_TRUE(wire_->SetContainerMetadata(set).success);
    EXPECT_EQ(Client(container_)->GetBucketPosixMode("az://x/"), c.mode);
  }
  EXPECT_EQ(Client("missing-container")->GetBucketPosixMode("az://x/"), Credentials::NotSet);
}

TEST_F(AZClientTest, StoredContainersOfTheCredentialStore) {
  WriteStoreFile(Bind(std::string("az/bucketstore/") + kDevAccount + "_broken.azc"), "{not json");
  WriteStoreFile(Bind("az/bucketstore/otheracct_c1.azc"), "{}");
  TransportList mine;
  AZClient::ListStoredBuckets(mine, kDevAccount);
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(mine.front()->baseName(), ".");
  bool found = false;
  for (const auto& r : mine) {
    EXPECT_NE(r->baseName(), "broken");
    if (r->baseName() == container_) {
      found = true;
      EXPECT_EQ(r->name(), std::string("az://") + kDevAccount + "/" + container_ + "/");
      EXPECT_EQ(r->time(), 1700000000000u);
    }
  }
  EXPECT_TRUE(found);

  TransportList accounts;
  AZClient::ListStoredBuckets(accounts, "");
  std::set<std::string> names;
  for (const auto& r : accounts) names.insert(r->baseName());
  EXPECT_EQ(names, (std::set<std::string>{".", kDevAccount, "otheracct"}));

  TransportList none;
  errno = 0;
  AZClient::ListStoredBuckets(none, "nobody");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(AZClientTest, DirectoryStatusAndExistence) {
  Put("m/", "");
  Put("c/", "");
  Put("c/child", "x");
  Put(std::string("h/") + kHiddenMarkerText + "/x", "");
  Put("dots//x", "");
  auto client = Client(container_);
  struct Case {
    const char* dir;
    int status;
  };
  const Case kCases[] = {{"m/", kAZDirOnlyMarker}, {"c/", kAZDirHasChild},
                         {"h/", kAZDirOnlyHidden}, {"dots/", kAZDirOnlyDots},
                         {"none/", kAZDirEmpty},   {"", kAZDirOnlyMarker}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dir);
    bool failed = true;
    EXPECT_EQ(client->RequestDirectoryStatus(Loc(c.dir), 0, -1, &failed), c.status);
    EXPECT_FALSE(failed);
  }
  EXPECT_TRUE(client->FileExists(Loc("c/child")));
  EXPECT_FALSE(client->FileExists(Loc("c/nothing")));
  EXPECT_FALSE(client->FileExists(Loc("")));
}

TEST_F(AZClientTest, ListingShapes) {
  auto slot = std::make_shared<AZMetadataClient>(Client(container_));
  AZListing listing;
  TransportList top;
  ASSERT_EQ(listing.List(slot, Loc(""), top, 0), 0);
  EXPECT_EQ(Kinds(top), (std::set<std::pair<char, std::string>>{{'D', "."}}));

  Put("a/", "");
  Put("a/b.txt", "12");
  Put("a/b.txt.bak", "123");
  Put("a/raw/", "");
  Put("a/raw/c.cr2", "1");
  struct Case {
    const char* location;
    int mode;
    std::set<std::pair<char, std::string>> records;
  };
  const Case kCases[] = {
      {"a/", 0, {{'D', "."}, {'F', "b.txt"}, {'F', "b.txt.bak"}, {'D', "raw"}}},
      {"a/", kAZListFlat,
       {{'D', "a"}, {'F', "b.txt"}, {'F', "b.txt.bak"}, {'D', "raw"}, {'F', "c.cr2"}}},
      {"a/b.txt", 0, {{'F', "b.txt"}, {'F', "b.txt.bak"}}},
      {"empty/", 0, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.location);
    TransportList out;
    ASSERT_EQ(listing.List(slot, Loc(c.location), out, c.mode), 0);
    EXPECT_EQ(Kinds(out), c.records);
  }
  TransportList flat;
  ASSERT_EQ(listing.List(slot, Loc("a/"), flat, kAZListFlat), 0);
  ASSERT_FALSE(flat.empty());
  EXPECT_EQ(flat[0]->name(), std::string("az://") + kDevAccount + "/" + container_ + "/a/");
  EXPECT_GT(flat[0]->time(), 1700000000000u);  // a marker blob's time

  TransportList missing;
  Pair(kDevAccount, "no-such-container", "dev.azc");
  EXPECT_EQ(listing.List(std::make_shared<AZMetadataClient>(Client("no-such-container")),
                         Loc(""), missing, 0),
            ENOENT);
}

}  // namespace
}  // namespace tovi
