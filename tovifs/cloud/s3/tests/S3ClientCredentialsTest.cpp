// Credential upkeep of the S3 bucket client against a real S3 service (moto_server on
// 127.0.0.1): temporary credentials renewed from the credential file and never used once
// expired, the "alts3://" credential set with its profile and request options, and one
// warning per client for unverified TLS.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tovifs/cloud/RequestOptions.h"
#include "tovifs/cloud/s3/S3ClientFileOps.h"
#include "tovifs/cloud/s3/S3UploadFileHandler.h"
#include "tovifs/cloud/s3/tests/S3TestSupport.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

using testing::S3BucketTest;
using testing::S3Service;
using Ops = S3ClientFileOps;

// A credential store in a temporary directory, named by TOVI_CREDENTIALS while it lives.
class TemporaryStore {
 public:
  TemporaryStore() {
    char pattern[] = "/tmp/qb-s3cred-XXXXXX";
    dir_ = ::mkdtemp(pattern) != nullptr ? pattern : "";
    root_ = dir_ + "/bindpoint/";
    std::filesystem::create_directories(root_ + "s3/bucketstore");
    std::filesystem::create_directories(root_ + "s3/credstore");
    ::setenv("TOVI_CREDENTIALS", dir_.c_str(), 1);
  }
  ~TemporaryStore() {
    ::unsetenv("TOVI_CREDENTIALS");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Written beside and renamed into place, as a tool that renews the file does.
  void Write(const std::string& relative, const std::string& text) {
    const std::string path = root_ + relative;
    const std::string temporary = path + ".new";
    std::ofstream(temporary) << text;
    std::filesystem::permissions(temporary, std::filesystem::perms::owner_read |
                                                std::filesystem::perms::owner_write);
    std::filesystem::rename(temporary, path);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string root_;
};

std::string CredentialFile(const Credentials& c, const std::string& token, int64_t expiration) {
  return "aws_access_key_id = " + c.access_key_id + "\naws_secret_access_key = " +
         c.secret_access_key + "\naws_endpoint = " + c.endpoint + "\npathstyle\n" +
         (c.no_ssl ? "disable-ssl\n" : "") + "aws_session_token = " + token +
         "\naws_session_expiration = " + std::to_string(expiration) + "\n";
}

std::string CapturedLog() {
  return testing::CapturedS3Log();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

class S3ClientCredentialsTest : public S3BucketTest {};

TEST_F(S3ClientCredentialsTest, TemporaryCredentialsAreRenewedAndNeverUsedExpired) {
  const Credentials base = S3Service::Get().MakeCredentials();
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  TemporaryStore store;
  store.Write("s3/bucketstore/" + bucket_ + ".s3c", "{\"Credpath\": \"s3/credstore/t.s3c\"}");
  store.Write("s3/credstore/t.s3c", CredentialFile(base, "qbToken1", now - 10));

  auto client = std::make_shared<S3Client>(testing::Uri(bucket_, "/", ""), false);
  ASSERT_TRUE(client->VerifyClient());
  EXPECT_TRUE(client->NeedsReload());
  // Expired and not renewed: refused here, nothing reaches the service.
  EXPECT_EQ(Ops::CreateFile(client, At("/", "early"), "x", false, false), -1);
  EXPECT_EQ(Head("early").http_status, 404);

  // Renewed in the file: the same client (as open files hold it) signs with the new set.
  store.Write("s3/credstore/t.s3c", CredentialFile(base, "qbToken2", now + 1800));
  EXPECT_EQ(Ops::CreateFile(client, At("/", "renewed"), "x", false, false), 0);
  EXPECT_TRUE(Head("renewed").IsSuccess());
  EXPECT_EQ(client->CurrentWireCredentials().session_token, "qbToken2");
  // Half an hour left: the manager builds a new client at once.
  EXPECT_TRUE(client->NeedsReload());

  store.Write("s3/credstore/t.s3c", CredentialFile(base, "qbToken3", now + 7200));
  auto fresh = std::make_shared<S3Client>(testing::Uri(bucket_, "/", ""), false);
  EXPECT_FALSE(fresh->NeedsReload());
  EXPECT_EQ(fresh->CurrentWireCredentials().session_token, "qbToken3");
  // Far from their end the file is not read again for every request.
  store.Write("s3/credstore/t.s3c", CredentialFile(base, "qbToken4", now + 9000));
  EXPECT_EQ(fresh->CurrentWireCredentials().session_token, "qbToken3");
}

TEST_F(S3ClientCredentialsTest, AlternativeSetTakesItsProfileAndRequestOptions) {
  if (S3Service::Get().external())
    GTEST_SKIP() << "the alternative set addresses buckets by host name";
  const Credentials base = S3Service::Get().MakeCredentials();
  TemporaryStore store;
  const std::string config = store.dir() + "/aws-config";
  std::ofstream(config) << "[default]\nendpoint_url = http://127.0.0.1:9\n"
                        << "[profile  qb-alt]\nregion = eu-west-3\nendpoint_url = "
                        << base.endpoint << "\ns3 =\n  endpoint_url = http://127.0.0.1:9\n";
  ::setenv("AWS_CONFIG_FILE", config.c_str(), 1);
  ::setenv("ALT_AWS_PROFILE", "qb-alt", 1);
  ::setenv("ALT_AWS_REGION", "us-east-1", 1);
  ::setenv("ALT_AWS_ACCESS_KEY_ID", base.access_key_id.c_str(), 1);
  ::setenv("ALT_AWS_SECRET_ACCESS_KEY", base.secret_access_key.c_str(), 1);
  ::setenv("ALT_AWS_S3OPTIONS", "--storage-class STANDARD_IA", 1);
  ::unsetenv("AWS_S3OPTIONS");

  auto alt = std::make_shared<S3Client>(testing::Uri(bucket_, "/", ""), true);
  ASSERT_TRUE(alt->VerifyClient());
  EXPECT_EQ(alt->WireConfig().endpoint, base.endpoint);
  EXPECT_EQ(alt->WireConfig().region, "us-east-1");
  {
    S3UploadFileHandler upload(alt, At("/", "alt-object"));
    ASSERT_EQ(upload.Start(), 0);
    ASSERT_EQ(upload.Write("alt", 3), 3);
    EXPECT_EQ(upload.Close(), 0);
  }
  auto head = Head("alt-object");
  ASSERT_TRUE(head.IsSuccess());
  EXPECT_EQ(head.result.storage_class, "STANDARD_IA");
  // The options stay inside this process: started programs never inherit them.
  EXPECT_EQ(std::getenv("AWS_S3OPTIONS"), nullptr);

  SetS3OptionsText(std::nullopt);
  for (const char* name : {"AWS_CONFIG_FILE", "ALT_AWS_PROFILE", "ALT_AWS_REGION",
                           "ALT_AWS_ACCESS_KEY_ID", "ALT_AWS_SECRET_ACCESS_KEY",
                           "ALT_AWS_S3OPTIONS"})
    ::unsetenv(name);
}

// Every client made logs the download tuning in effect at TRACE, under "Downstream
// configuration:", with the read-ahead chunks first.
TEST_F(S3ClientCredentialsTest, AClientLogsTheDownstreamConfiguration) {
  const size_t before = Count(CapturedLog(), "Downstream configuration:\n");
  auto client = MakeClient(S3Service::Get().MakeCredentials());
  ASSERT_NE(client->GetS3Client(), nullptr);
  const std::string log = CapturedLog();
  EXPECT_EQ(Count(log, "Downstream configuration:\n") - before, 1u);
  EXPECT_NE(log.find("Downstream configuration:\ntovi: [TRACE]\tread ahead chunks: "),
            std::string::npos);
}

TEST_F(S3ClientCredentialsTest, UnverifiedTlsIsWarnedOncePerClient) {
  Credentials c = S3Service::Get().MakeCredentials();
  c.skip_ssl_verify = true;
  const size_t before = Count(CapturedLog(), "TLS certificate");
  auto client = MakeClient(c);
  ASSERT_NE(client->GetTransferS3Client(), nullptr);
  EXPECT_FALSE(client->GetTransferS3Client()->config().http.verify_tls);
  EXPECT_EQ(Count(CapturedLog(), "TLS certificate") - before, 1u);
}

}  // namespace
}  // namespace tovi
