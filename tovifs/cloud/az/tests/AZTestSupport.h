// Fixtures of the Azure back-end tests: one real Azurite server per test binary, a credential
// store in a temporary directory written in the credential manager's format (a credential file
// with the account, its key and the endpoint, and one pairing record per container), and a
// fresh container per test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>

#include "cloudapi/azure/AzureBlobClient.h"
#include "cloudapi/azure/tests/AzuriteServer.h"
#include "common/SharePersist/tests/SpTestSupport.h"

namespace tovi::testing {

// Writes one file of the credential store (mode 0600, directories made).
inline void WriteStoreFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write);
}

class AzuriteSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new AzuriteServer();
    store_dir_ = new test::TempDir();
    ::setenv("TOVI_CREDENTIALS", store_dir_->path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete store_dir_;
    store_dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(server_ != nullptr && server_->ready()) << "Azurite: " << server_->problem();
    wire_ = MakeWire(kDevAccount, kDevKey);
    ASSERT_TRUE(wire_);
    container_ = "qbaz" + std::to_string(::getpid()) + "-" + std::to_string(++counter_);
    azure::ContainerRequest create;
    create.container = container_;
    ASSERT_EQ(CreateTestContainer(container_, [&] { return wire_->CreateContainer(create); }), "");
    Pair(kDevAccount, container_, "dev.azc");
  }

  // The credential file `name` of the account, pointing at `endpoint` (Azurite by default).
  static void WriteCredentialFile(const std::string& name, const std::string& account,
                                  const std::string& key, const std::string& endpoint,
                                  const std::string& extra = "part-size-mb = 1\n") {
    WriteStoreFile(Bind("az/credstore/" + name),
                   "azure_storage_account = " + account + "\nazure_storage_access_key = " + key +
                       "\nendpoint = " + endpoint + "\nnossl\n" + extra);
  }
  // Pairs a container with a credential file of the store.
  static void Pair(const std::string& account, const std::string& container,
                   const std::string& credential_file) {
    if (!std::filesystem::exists(Bind("az/credstore/" + credential_file))) {
      WriteCredentialFile(credential_file, account, kDevKey, server_->Endpoint(account));
    }
    WriteStoreFile(Bind("az/bucketstore/" + account + "_" + container + ".azc"),
                   "{\"Credpath\": \"az/credstore/" + credential_file +
                       "\", \"Timestamp\": \"1700000000\"}");
  }
  static std::string Bind(const std::string& rest) {
    return store_dir_->path() + "/bindpoint/" + rest;
  }

  static std::shared_ptr<azure::AzureBlobClient> MakeWire(const std::string& account,
                                                          const std::string& key) {
    azure::AzureClientConfig config;
    config.credentials = {account, key, ""};
    config.endpoint = server_->Endpoint(account);
    config.use_https = false;
    config.proxy_from_environment = false;
    std::string error;
    std::shared_ptr<azure::AzureBlobClient> client = azure::AzureBlobClient::Create(config, &error);
    EXPECT_TRUE(client) << error;
    return client;
  }

  // A blob written beside the file system, as another program would.
  void Put(const std::string& blob, const std::string& body, azure::Metadata metadata = {},
           const std::string& content_type = "") {
    azure::PutBlobRequest r;
    r.container = container_;
    r.blob = blob;
    r.body = body;
    r.metadata = std::move(metadata);
    r.content_type = content_type;
    auto o = wire_->PutBlob(r);
    ASSERT_TRUE(o.success) << o.error_code;
  }
  azure::Outcome<azure::GetBlobResult> Get(const std::string& blob) {
    azure::GetBlobRequest r;
    r.container = container_;
    r.blob = blob;
    return wire_->GetBlob(r);
  }
  bool Exists(const std::string& blob) {
    azure::BlobPropertiesRequest r;
    r.container = container_;
    r.blob = blob;
    return wire_->GetBlobProperties(r).success;
  }
  // The file-system path of a blob of this test's container.
  std::string P(const std::string& rest) const {
    return std::string(kDevAccount) + "/" + container_ + (rest.empty() ? "" : "/" + rest);
  }

  static inline AzuriteServer* server_ = nullptr;
  static inline test::TempDir* store_dir_ = nullptr;
  static inline std::atomic<int> counter_{0};
  std::shared_ptr<azure::AzureBlobClient> wire_;
  std::string container_;
};

}  // namespace tovi::testing
