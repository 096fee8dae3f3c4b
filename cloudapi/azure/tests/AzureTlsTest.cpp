// Certificate checks of the Azure client against a real Azurite serving HTTPS with a
// certificate made for the test (the openssl program, run as a child process).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "cloudapi/azure/AzureBlobClient.h"
#include "cloudapi/azure/tests/AzuriteServer.h"
#include "tovifs/foundation/ChildProcess.h"

namespace tovi::azure {
namespace {

using tovi::testing::AzuriteServer;

// A temporary directory with a self-signed certificate for 127.0.0.1; removed afterwards.
class TestCertificate {
 public:
  TestCertificate() {
    char tmpl[] = "/tmp/qb-aztls-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr)
      return;
    dir_ = tmpl;
    const std::string key_path = key(), cert_path = cert();
    const char* argv[] = {"openssl",  "req",
                          "-x509",    "-newkey",
                          "rsa:2048", "-nodes",
                          "-keyout",  key_path.c_str(),
                          "-out",     cert_path.c_str(),
                          "-days",    "2",
                          "-subj",    "/CN=127.0.0.1",
                          "-addext",  "subjectAltName=IP:127.0.0.1",
                          nullptr};
    ChildProcess openssl;
    if (openssl.Start(
            kChildSearchPath | kChildStderrToStdout, [] {}, "openssl", argv,
            sizeof argv / sizeof argv[0]) != 0) {
      return;
    }
    char sink[4096];
    while (openssl.ReadStdoutOnce(sink, sizeof sink) > 0) {
    }
    ok_ = openssl.Close(true) == 0 && std::filesystem::exists(cert_path);
  }
  ~TestCertificate() {
    std::error_code ec;
    if (!dir_.empty())
      std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  std::string cert() const { return dir_ + "/cert.pem"; }
  std::string key() const { return dir_ + "/key.pem"; }

 private:
  std::string dir_;
  bool ok_ = false;
};

TEST(AzureTlsTest, CertificatesAreCheckedUnlessTurnedOffOnRequest) {
  TestCertificate certificate;
  ASSERT_TRUE(certificate.ok()) << "openssl could not make a certificate";
  AzuriteServer server(certificate.cert(), certificate.key());
  ASSERT_TRUE(server.ready()) << "Azurite: " << server.problem();

  struct Case {
    const char* name;
    bool use_ca_file;
    bool verify;
    bool reachable;
  };
  const Case kCases[] = {
      {"unknown issuer", false, true, false},
      {"issuer from the CA bundle", true, true, true},
      {"checks turned off", false, false, true},
  };
  int created = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AzureClientConfig config;
    config.credentials = {tovi::testing::kDevAccount, tovi::testing::kDevKey, ""};
    config.endpoint = server.Endpoint(tovi::testing::kDevAccount);
    config.proxy_from_environment = false;
    config.http.verify_tls = c.verify;
    if (c.use_ca_file)
      config.http.ca_file = certificate.cert();
    std::string error;
    auto client = AzureBlobClient::Create(config, &error);
    ASSERT_TRUE(client) << error;
    EXPECT_TRUE(client->UsesHttps());
    ContainerRequest r;
    r.container = "tls" + std::to_string(++created);
    auto o = client->CreateContainer(r);
    EXPECT_EQ(o.success, c.reachable) << o.error_code << " " << o.error_message;
    if (!c.reachable) {
      EXPECT_EQ(o.transport, http::TransportStatus::kTlsFailed);
      EXPECT_FALSE(o.retryable);
    }
  }
}

}  // namespace
}  // namespace tovi::azure
