// The client factory of the S3ClientFS tests: which credentials (and retry clock) the
// process-wide S3 client manager builds each test bucket's client with. One instance per test
// binary, shared by every S3ClientFS test file.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/s3/S3Client.h"

namespace tovi::testing {

class TestClientFactory {
 public:
  static TestClientFactory& Get() {
    static TestClientFactory factory;
    return factory;
  }
  void Set(const std::string& bucket, const Credentials& c, RetryClock* clock = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    buckets_[bucket] = {c, clock};
  }

 // (Re)installs this factory on the manager (registration installs the real one).
  void Install() {
    S3ClientManager::Instance()->SetClientFactory(
        [this](const CLOUDURI& location, bool) -> std::shared_ptr<CloudClient> {
          std::lock_guard<std::mutex> lock(mutex_);
          auto it = buckets_.find(location.bucket);
          if (it == buckets_.end()) return nullptr;
          auto client = std::make_shared<S3Client>(location, it->second.first);
          if (it->second.second != nullptr) client->SetRetryClockForTesting(it->second.second);
          return client;
        });
  }

 private:
  TestClientFactory() { Install(); }
  std::mutex mutex_;
  std::map<std::string, std::pair<Credentials, RetryClock*>> buckets_;
};

}  // namespace tovi::testing
