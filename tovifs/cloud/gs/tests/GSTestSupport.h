// Test fixture helpers for the Google back end: one project GCS test server per binary
// (cloudapi/gcs/tests/gcs_test_server.py on 127.0.0.1, NOT Google's service) with the Bearer
// check on, a service-account key made for the run (never stored beyond the run's temporary
// credential store), the credential store in tovimgr's layout (TOVI_CREDENTIALS), and a fresh
// bucket with its pairing record per test.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cloudapi/gcs/GcsClient.h"
#include "cloudapi/gcs/tests/GcsTestServer.h"
#include "cloudapi/http/RetryExponential.h"
#include "tovifs/cloud/gs/GSClient.h"

namespace tovi::testing {

// The run's service: server, key, credential store. Made on first use, gone at exit.
class GSService {
 public:
  static GSService& Get() {
    static GSService service;
    return service;
  }
  const std::string& problem() const { return server_.problem(); }
  GcsTestServer& server() { return server_; }
  const std::string& store() const { return store_; }
  const std::string& key_path() const { return key_path_; }
  nlohmann::json KeyJson() const { return key_; }
  void ClearFaults() { server_.Control("clear_faults"); }
  // A direct wire client of the service with the run's key.
  std::shared_ptr<gcs::GcsClient> Wire() { return wire_; }
  // A new bucket with its pairing record; `labels` on the bucket.
  std::string NewBucket(const nlohmann::json& labels = nlohmann::json::object()) {
    const std::string name = "qb-gs-" + std::to_string(::getpid()) + "-" + std::to_string(++count_);
    server_.MakeBucket(name, labels);
    std::ofstream(PairingRecord(name))
        << nlohmann::json{{"Credpath", "gs/credstore/key.gsc"}, {"Region", ""},
                          {"Timestamp", "1700000000"}, {"Billing", ""}, {"SAS", ""}}
               .dump();
    std::lock_guard<std::mutex> lock(paired_mutex_);
    paired_.push_back(name);
    return name;
  }
  // Removes the pairing records of the buckets made so far (the buckets and their objects
  // stay on the service): a case leaves no bucket paired for the next one, whose walk of every
  // paired bucket would otherwise meet buckets of earlier cases, some made through a proxy
  // that is gone with its case.
  void ForgetPairings() {
    std::lock_guard<std::mutex> lock(paired_mutex_);
    for (const std::string& name : paired_) {
      std::error_code ec;
      std::filesystem::remove(PairingRecord(name), ec);
    }
    paired_.clear();
  }

 private:
  std::string PairingRecord(const std::string& bucket) const {
    return store_ + "bindpoint/gs/bucketstore/" + bucket + ".gsc";
  }
  GSService() {
    if (!server_.problem().empty()) return;
    char dir[] = "/tmp/qb-gs-store-XXXXXX";
    store_ = std::string(::mkdtemp(dir)) + "/";
    std::filesystem::create_directories(store_ + "bindpoint/gs/bucketstore");
    std::filesystem::create_directories(store_ + "bindpoint/gs/credstore");
    ::setenv("TOVI_CREDENTIALS", store_.c_str(), 1);
    ::setenv("TOVI_CRT_PATH", "/etc/ssl/certs/ca-certificates.crt", 1);
    ::setenv(gcs::kEmulatorEndpointVariable, server_.Endpoint().c_str(), 1);
    // Short pauses between retries: failures in these tests are injected.
    RetrySettings settings;
    settings.retry_factor = 0.3f;
    SetRetrySettings(settings);
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    const std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(pkey);
    key_ = {{"type", "service_account"},
            {"project_id", "qb-test"},
            {"private_key_id", "kid-1"},
            {"private_key", pem},
            {"client_email", "tester@qb-test.iam.gserviceaccount.com"},
            {"client_id", "1"},
            {"token_uri", server_.Endpoint() + "/token"},
            {"part-size-mb", 1}};  // small parts: a few MiB make multi-part uploads
    key_path_ = store_ + "bindpoint/gs/credstore/key.gsc";
    std::ofstream(key_path_) << key_.dump();
    ::chmod(key_path_.c_str(), 0600);
    server_.Configure({{"require_auth", true}});
    gcs::GcsClientConfig config;
    config.endpoint = server_.Endpoint();
    auto credentials = gcs::LoadServiceAccountFile(key_path_);
    config.credentials = credentials.result;
    wire_ = std::make_shared<gcs::GcsClient>(config);
  }
  ~GSService() {
    std::error_code ec;
    if (!store_.empty()) std::filesystem::remove_all(store_, ec);
  }

  GcsTestServer server_;
  std::string store_;
  std::string key_path_;
  nlohmann::json key_;
  std::shared_ptr<gcs::GcsClient> wire_;
  std::atomic<int> count_{0};
  std::mutex paired_mutex_;  // guards paired_
  std::vector<std::string> paired_;  // buckets whose pairing record is in the store
};

}  // namespace tovi::testing
