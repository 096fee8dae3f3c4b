/*
 * Gives a test body one interface to a bucket on any of three services. The constructor picks the
 * service, starts a local server where one is needed, makes the bucket and keeps the target data
 * for it; failures it detects go into problem_, which a test must check before it mounts. Mounts
 * work on copies of that target, while views use the stored one. The servers are shared by all
 * buckets of the process, so buckets are kept apart by their names alone.
 */
#include "tests/e2e/CloudBuckets.h"

#include <unistd.h>

#include <cstdlib>

#include "cloudapi/azure/tests/AzuriteServer.h"
#include "cloudapi/s3/tests/MotoServer.h"
#include "tests/e2e/AzureBucketView.h"
#include "tests/e2e/GcsService.h"

namespace tovi::e2e {
namespace {


// Constructed on the first call and kept until the process exits, so a run without Azure cases
// never starts it.
testing::AzuriteServer& Azurite() {
  static testing::AzuriteServer server;
  return server;
}

// A variable set to the empty string counts as unset: an empty TOVI_TEST_S3_ENDPOINT still selects
// moto.
const char* EnvOrNull(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

// The names must differ, as gtest rejects duplicate parameter names. A new provider needs its own
// case, or it would share "S3" through the default.
std::string ProviderName(const ::testing::TestParamInfo<Provider>& info) {
  switch (info.param) {
    case Provider::kGS:
      return "GS";
    case Provider::kAzure:
      return "Azure";
    default:
      return "S3";
  }
}

testing::MotoServer& SharedMoto() {
  static testing::MotoServer server;
  return server;
}

CloudBucket::CloudBucket(Provider provider, const std::string& prefix, bool posix)
    : provider_(provider) {
  static int made = 0;
  // The process id separates test programs that share a server, the counter the buckets within
  // one: prefix "cold" in process 4711 gives "cold-4711-1", then "cold-4711-2". The counter is a
  // plain int, so make buckets on one thread.
  const std::string name = prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(++made);
  switch (provider) {
    case Provider::kS3: {
      if (const char* endpoint = EnvOrNull("TOVI_TEST_S3_ENDPOINT")) {
        other_s3_ = true;
        s3_.endpoint = endpoint;
        const char* key = EnvOrNull("TOVI_TEST_S3_ACCESS_KEY");
        const char* secret = EnvOrNull("TOVI_TEST_S3_SECRET_KEY");
        // A std::string must not be built from a null pointer, so an unset variable becomes "".
        s3_.access_key = key != nullptr ? key : "";
        s3_.secret_key = secret != nullptr ? secret : "";
      } else if (SharedMoto().ready()) {
        s3_.endpoint = SharedMoto().Endpoint();
        s3_.access_key = "testing";
        s3_.secret_key = "testing";
      } else {
        problem_ = "moto_server did not start";
        return;
      }
      s3_.bucket = name;
      problem_ = CreateS3Bucket(s3_, posix ? "true" : nullptr);
      return;
    }
    case Provider::kGS:
      if (!Gcs().server.problem().empty()) {
        problem_ = "GCS test server: " + Gcs().server.problem();
        return;
      }
      gs_.endpoint = Gcs().server.Endpoint();
      gs_.bucket = name;
      gs_.key_json = Gcs().key_json;
      // POSIX attributes on, as `tovimgr setposix gs://BUCKET true` leaves the bucket.
      Gcs().server.MakeBucket(gs_.bucket, posix ? nlohmann::json{{"toviposix", "true"}}
                                                : nlohmann::json::object());
      return;
    case Provider::kAzure:
      if (!Azurite().ready()) {
        problem_ = "Azurite: " + Azurite().problem();
        return;
      }
      az_.endpoint = "http://127.0.0.1:" + std::to_string(Azurite().port());
      az_.accounts = {{testing::kDevAccount, testing::kDevKey}};
      az_.container = name;
      // This view serves only to create the container and is gone after the line; View makes a new
      // one.
      problem_ = AzureBucketView(az_)->CreateContainer(posix);
      return;
  }
}

std::unique_ptr<MountedVolume> CloudBucket::Mount(std::string* error,
                                                  const std::vector<std::string>& env) const {
  // An empty endpoint means the bucket's own.
  return MountThrough(error, std::string(), env);
}

std::unique_ptr<MountedVolume> CloudBucket::MountThrough(
    std::string* error, const std::string& endpoint, const std::vector<std::string>& env) const {
  switch (provider_) {
    case Provider::kS3: {
      // The endpoint and environment are changed in a copy, so they hold for this mount alone and
      // the next one starts from the stored target again.
      S3Target target = s3_;
      if (!endpoint.empty())
        target.endpoint = endpoint;
      target.env = env;
      return MountedVolume::Start(error, &target);
    }
    case Provider::kGS: {
      GSTarget target = gs_;
      if (!endpoint.empty())
        target.endpoint = endpoint;
      target.env = env;
      return MountedVolume::Start(error, target);
    }
    case Provider::kAzure: {
      AZTarget target = az_;
      if (!endpoint.empty())
        target.endpoint = endpoint;
      target.env = env;
      return MountedVolume::Start(error, nullptr, &target);
    }
  }
  return nullptr;
}

int CloudBucket::ServicePort() const {
  std::string endpoint;
  switch (provider_) {
    case Provider::kS3:
      endpoint = s3_.endpoint;
      break;
    case Provider::kGS:
      endpoint = gs_.endpoint;
      break;
    case Provider::kAzure:
      endpoint = az_.endpoint;
      break;
  }
  const size_t colon = endpoint.rfind(':');
  return colon == std::string::npos ? -1 : std::atoi(endpoint.c_str() + colon + 1);
}

pid_t CloudBucket::ServicePid() const {
  switch (provider_) {
    case Provider::kS3:
      // The test comes first so that asking for the pid does not start moto when another server is
      // in use.
      return other_s3_ ? -1 : SharedMoto().pid();
    case Provider::kGS:
      return Gcs().server.pid();
    case Provider::kAzure:
      return static_cast<pid_t>(Azurite().pid());
  }
  return -1;
}

// Built from the stored target, so a view talks to the service directly even while a mount made by
// MountThrough goes through a proxy.
std::unique_ptr<BucketView> CloudBucket::View() const {
  switch (provider_) {
    case Provider::kS3:
      return S3BucketView(s3_);
    case Provider::kGS:
      return GSBucketView(gs_);
    case Provider::kAzure:
      return AzureBucketView(az_);
  }
  return nullptr;
}

}  // namespace tovi::e2e
