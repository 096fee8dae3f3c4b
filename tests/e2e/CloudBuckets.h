// Buckets of the three cloud providers for end-to-end cases that run one body on each: S3 on
// a moto_server of the test binary (or the server of TOVI_TEST_S3_ENDPOINT when set), Google
// on the project's GCS test server, Azure on Azurite. Each case gets a fresh bucket; every
// mount of it has its own record store, credentials and disk cache.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/BucketView.h"
#include "tests/e2e/MountedVolume.h"

namespace tovi::testing {
class MotoServer;
}

namespace tovi::e2e {

enum class Provider { kS3, kGS, kAzure };

// "S3", "GS", "Azure": the parameter's name in test names.
std::string ProviderName(const ::testing::TestParamInfo<Provider>& info);

// This binary's moto_server, started on first use.
testing::MotoServer& SharedMoto();

class CloudBucket {
 public:
  // Makes a fresh bucket named after `prefix`, with POSIX attributes on unless `posix` is
  // false (a bucket that `tovimgr setposix` never touched); problem() tells what went wrong.
  CloudBucket(Provider provider, const std::string& prefix, bool posix = true);

  const std::string& problem() const { return problem_; }
  Provider provider() const { return provider_; }
  // Whether the S3 bucket is on a server given by TOVI_TEST_S3_ENDPOINT (not moto).
  bool OnOtherS3Server() const { return other_s3_; }
  // Mounts the bucket with `env` added to tovifs' environment; null with the reason in
  // `error`. TOVI_OPTIONS in `env` replaces the default option words ("debugtest" must be
  // among them).
  std::unique_ptr<MountedVolume> Mount(std::string* error,
                                       const std::vector<std::string>& env = {}) const;
  // The same with the service's requests sent to `endpoint` ("http://127.0.0.1:PORT", a fault
  // proxy in front of ServicePort()) instead.
  std::unique_ptr<MountedVolume> MountThrough(std::string* error, const std::string& endpoint,
                                              const std::vector<std::string>& env = {}) const;
  // Lines added to the credential file of every later S3 mount ("write-condition = true\n");
  // the other providers have no such lines.
  void SetS3CredentialLines(const std::string& lines) { s3_.credential_lines = lines; }
  // The port on 127.0.0.1 the bucket's service answers on (moto, the GCS test server, Azurite).
  int ServicePort() const;
  // The process of that service, -1 for a server given by TOVI_TEST_S3_ENDPOINT.
  pid_t ServicePid() const;
  // The bucket as another client of the service sees it.
  std::unique_ptr<BucketView> View() const;

 private:
  Provider provider_;
  bool other_s3_ = false;
  std::string problem_;
  S3Target s3_;
  GSTarget gs_;
  AZTarget az_;
};

}  // namespace tovi::e2e
