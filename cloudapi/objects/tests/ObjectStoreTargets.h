// Where a back end's test body runs, for TEST_P suites of any folder above cloudapi/objects:
// - "memory": a MemoryObjectStore, fast, every fault available through FaultyObjectClient;
// - "s3": the S3 wire client through S3ObjectClient, against a moto_server child process on
//   127.0.0.1 started once per test binary, or, when TOVI_TEST_S3_ENDPOINT is set, against that
//   endpoint with TOVI_TEST_S3_ACCESS_KEY and TOVI_TEST_S3_SECRET_KEY (TOVI_TEST_S3_REGION,
//   default us-east-1), so the same bodies can be run on a real S3-compatible service.
// Every test gets a bucket of its own and a key prefix of its own; bodies put every key under
// Key() and list under prefix(), so they also hold on a shared bucket (TOVI_TEST_S3_BUCKET).
// Not thread-safe: one fixture owns a target.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>

#include "cloudapi/objects/testsupport/MemoryObjectStore.h"
#include "cloudapi/objects/S3ObjectClient.h"
#include "cloudapi/s3/tests/MotoServer.h"

namespace tovi::objects::testing {

inline const char* EnvOrNull(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// The S3 endpoint the "s3" target uses: the one from the environment, or the shared moto.
class S3Endpoint {
 public:
  static S3Endpoint& Get() {
    static S3Endpoint endpoint;
    return endpoint;
  }
  bool ready() const { return !config_.endpoint.empty(); }
  const s3api::S3ClientConfig& config() const { return config_; }
  const char* shared_bucket() const { return EnvOrNull("TOVI_TEST_S3_BUCKET"); }
  std::string description() const { return external_ ? config_.endpoint : "moto_server"; }

 private:
  S3Endpoint() {
    config_.virtual_addressing = false;
    config_.http.stall_timeout_ms = 60000;
    if (const char* e = EnvOrNull("TOVI_TEST_S3_ENDPOINT")) {
      external_ = true;
      config_.endpoint = e;
      config_.credentials.access_key_id = EnvOrNull("TOVI_TEST_S3_ACCESS_KEY")
                                              ? EnvOrNull("TOVI_TEST_S3_ACCESS_KEY")
                                              : "";
      config_.credentials.secret_access_key = EnvOrNull("TOVI_TEST_S3_SECRET_KEY")
                                                  ? EnvOrNull("TOVI_TEST_S3_SECRET_KEY")
                                                  : "";
      config_.region = EnvOrNull("TOVI_TEST_S3_REGION") ? EnvOrNull("TOVI_TEST_S3_REGION")
                                                        : "us-east-1";
      return;
    }
    moto_ = std::make_unique<tovi::testing::MotoServer>();
    if (!moto_->ready())
      return;
    config_.endpoint = moto_->Endpoint();
    config_.region = "us-east-1";
    config_.credentials = {"testing", "testing", ""};
  }

  bool external_ = false;
  std::unique_ptr<tovi::testing::MotoServer> moto_;
  s3api::S3ClientConfig config_;
};

class ObjectStoreTarget {
 public:
  // `kind` is "memory" or "s3"; `test_name` goes into the bucket name.
  ObjectStoreTarget(const std::string& kind, const std::string& test_name) : kind_(kind) {
    static std::atomic<int> counter{0};
    const int n = ++counter;
    // The process id keeps runs apart on a server that outlives them (a shared bucket, or a
    // bucket name that an earlier run created and the server hands back).
    const std::string run = std::to_string(::getpid());
    prefix_ = "t" + run + "-" + std::to_string(n) + "/";
    std::string bucket =
        "qb-obj-" + run + "-" + std::to_string(n) + "-" + test_name.substr(0, 24);
    for (char& c : bucket) {
      c = std::isalnum(static_cast<unsigned char>(c))
              ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
              : '-';
    }
    while (!bucket.empty() && bucket.back() == '-')
      bucket.pop_back();
    if (kind == "memory") {
      memory_ = std::make_unique<MemoryObjectStore>();
      client_ = memory_.get();
    } else {
      S3Endpoint& endpoint = S3Endpoint::Get();
      if (!endpoint.ready()) {
        error_ = "moto_server did not start";
        return;
      }
      s3_ = std::make_unique<S3ObjectClient>(endpoint.config());
      client_ = s3_.get();
      if (const char* shared = endpoint.shared_bucket()) {
        bucket_ = shared;
        return;
      }
    }
    bucket_ = bucket;
    const ObjectStatus created = client_->CreateBucket(bucket_);
    if (!created.ok())
      error_ = "cannot create bucket " + bucket_ + ": " + created.message;
  }

  // Empty when the target is usable; otherwise why not.
  const std::string& error() const { return error_; }
  bool is_memory() const { return memory_ != nullptr; }
  const std::string& kind() const { return kind_; }
  ObjectClient& client() { return *client_; }
  MemoryObjectStore* memory() { return memory_.get(); }
  const std::string& bucket() const { return bucket_; }
  const std::string& prefix() const { return prefix_; }
  std::string Key(const std::string& name) const { return prefix_ + name; }

 private:
  std::string kind_;
  std::unique_ptr<MemoryObjectStore> memory_;
  std::unique_ptr<S3ObjectClient> s3_;
  ObjectClient* client_ = nullptr;
  std::string bucket_;
  std::string prefix_;
  std::string error_;
};

// The two kinds, for INSTANTIATE_TEST_SUITE_P(..., ::testing::ValuesIn(kObjectStoreKinds),
// ObjectStoreKindName).
inline const char* const kObjectStoreKinds[] = {"memory", "s3"};
inline std::string ObjectStoreKindName(const ::testing::TestParamInfo<const char*>& info) {
  return info.param;
}

// A TEST_P fixture with a target per test.
class ObjectStoreTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    target_ = std::make_unique<ObjectStoreTarget>(
        GetParam(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(target_->error().empty()) << target_->error();
  }
  ObjectClient& client() { return target_->client(); }
  const std::string& bucket() const { return target_->bucket(); }
  std::string Key(const std::string& name) const { return target_->Key(name); }

  std::unique_ptr<ObjectStoreTarget> target_;
};

}  // namespace tovi::objects::testing
