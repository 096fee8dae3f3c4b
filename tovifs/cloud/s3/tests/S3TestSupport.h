// Fixtures of the S3 bucket-client tests: one S3 service per test binary (a real moto_server
// on 127.0.0.1, or the endpoint of TOVI_TEST_S3_ENDPOINT with TOVI_TEST_S3_ACCESS_KEY and
// TOVI_TEST_S3_SECRET_KEY), a fresh bucket per test, and S3Client objects over it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "cloudapi/s3/tests/MotoServer.h"
#include "tovifs/cloud/s3/S3Client.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi::testing {

class S3Service {
 public:
  static S3Service& Get() {
    static S3Service service;
    return service;
  }
  bool ready() const { return external_ || (moto_ && moto_->ready()); }
  bool external() const { return external_; }
  Credentials MakeCredentials() const {
    Credentials c;
    c.endpoint = endpoint_;
    c.no_ssl = endpoint_.rfind("http://", 0) == 0;
    c.path_style = true;
    c.access_key_id = key_;
    c.secret_access_key = secret_;
    c.region = "us-east-1";
    return c;
  }

 private:
  S3Service() {
    if (const char* e = std::getenv("TOVI_TEST_S3_ENDPOINT")) {
      external_ = true;
      endpoint_ = e;
      key_ = std::getenv("TOVI_TEST_S3_ACCESS_KEY") ? std::getenv("TOVI_TEST_S3_ACCESS_KEY") : "";
      secret_ =
          std::getenv("TOVI_TEST_S3_SECRET_KEY") ? std::getenv("TOVI_TEST_S3_SECRET_KEY") : "";
      return;
    }
    moto_ = std::make_unique<MotoServer>();
    endpoint_ = moto_->Endpoint();
  }
  std::unique_ptr<MotoServer> moto_;
  bool external_ = false;
  std::string endpoint_;
  std::string key_ = "testing";
  std::string secret_ = "testing";
};

inline CLOUDURI Uri(const std::string& bucket, const std::string& prefix,
                    const std::string& name) {
  CLOUDURI u;
  u.bucket = bucket;
  u.prefix = prefix;
  u.name = name;
  u.scheme = "s3";
  return u;
}

// Credentials for a client of a fault-injecting fake server at `url`.
inline Credentials FakeServerCredentials(const std::string& url) {
  Credentials c;
  c.endpoint = url;
  c.no_ssl = true;
  c.path_style = true;
  c.access_key_id = "AKIDEXAMPLE";
  c.secret_access_key = "secret";
  return c;
}

// A fresh bucket on the service per test, and a client of it.
class S3BucketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(S3Service::Get().ready()) << "no S3 service";
    static int counter = 0;
    bucket_ = "qbc-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    client_ = MakeClient(S3Service::Get().MakeCredentials());
    s3api::BucketRequest b;
    b.bucket = bucket_;
    auto o = client_->GetS3Client()->CreateBucket(b);
    ASSERT_TRUE(o.IsSuccess()) << o.error_code << " " << o.error_message;
  }
  std::shared_ptr<S3Client> MakeClient(const Credentials& c) {
    return std::make_shared<S3Client>(Uri(bucket_, "/", ""), c);
  }
  void Put(const std::string& key, const std::string& body) {
    s3api::PutObjectRequest p;
    p.bucket = bucket_;
    p.key = key;
    p.body = body;
    auto o = client_->GetS3Client()->PutObject(p);
    ASSERT_TRUE(o.IsSuccess()) << key << ": " << o.error_code;
  }
  s3api::Outcome<s3api::GetObjectResult> Get(const std::string& key) {
    s3api::GetObjectRequest g;
    g.bucket = bucket_;
    g.key = key;
    return client_->GetS3Client()->GetObject(g);
  }
  s3api::Outcome<s3api::HeadObjectResult> Head(const std::string& key) {
    s3api::HeadObjectRequest h;
    h.bucket = bucket_;
    h.key = key;
    return client_->GetS3Client()->HeadObject(h);
  }
  // Multipart uploads still open under the bucket (moto answers ListMultipartUploads only
  // through a listing of parts, so callers check by upload id).
  bool UploadOpen(const std::string& key, const std::string& upload_id) {
    s3api::ListPartsRequest l;
    l.bucket = bucket_;
    l.key = key;
    l.upload_id = upload_id;
    return client_->GetS3Client()->ListParts(l).IsSuccess();
  }
  CLOUDURI At(const std::string& prefix, const std::string& name) {
    return Uri(bucket_, prefix, name);
  }

  std::string bucket_;
  std::shared_ptr<S3Client> client_;
};

// Deterministic bytes, different for every offset, so misplaced ranges show.
inline std::string Pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// The text of this binary's captured log so far (S3TestLog.cpp: every run logs at TRACE into
// the file TOVI_CLOUD_DEBUG names).
inline std::string CapturedS3Log() {
  if (ProcessLogger* logger = GetProcessLogger())
    std::fflush(logger->Output());
  const char* setting = std::getenv("TOVI_CLOUD_DEBUG");
  const std::string text = setting != nullptr ? setting : "";
  std::ifstream in(text.substr(text.find(',') + 1));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace tovi::testing
