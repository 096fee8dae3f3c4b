// TLS verification against a real moto_server serving HTTPS with a certificate made for the
// test (the openssl program, run as a child process).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "cloudapi/s3/S3ApiClient.h"
#include "cloudapi/s3/tests/MotoServer.h"

namespace tovi::s3api {
namespace {

using tovi::testing::MotoServer;

// A temporary directory with a self-signed certificate for 127.0.0.1; removed afterwards.
class SelfSignedCertificate {
 public:
  // Failure is reported only through ok(): an early return or a failed openssl run leaves ok_
  // false, so callers must check it before using the paths.
  SelfSignedCertificate() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array rather than a
    // pointer to a literal.
    char tmpl[] = "/tmp/qb-tls-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
      return;
    dir_ = tmpl;
    // The strings must stay alive and unmodified until the spawn, because argv points into their
    // buffers. -nodes leaves the key unencrypted, so no passphrase is asked for.
    std::vector<std::string> args = {
        "openssl",  "req",           "-x509",   "-newkey",
        "rsa:2048", "-nodes",        "-keyout", key(),
        "-out",     cert(),          "-days",   "2",
        "-subj",    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"};
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int status = 0;
    // The order matters: waitpid runs only if the spawn succeeded, and status is read only once
    // the child has been reaped. WEXITSTATUS is meaningful only after WIFEXITED holds.
    ok_ = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ) == 0 &&
          waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~SelfSignedCertificate() {
    if (!dir_.empty())
      std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  std::string cert() const { return dir_ + "/cert.pem"; }
  std::string key() const { return dir_ + "/key.pem"; }
  std::string dir() const { return dir_; }

 private:
  // Stays empty when mkdtemp fails, which tells the destructor there is nothing to remove.
  std::string dir_;
  bool ok_ = false;
};

TEST(S3TlsTest, CertificatesAreVerifiedUnlessTurnedOff) {
  // Declared before the server so that it is destroyed after it, keeping the PEM files on disk
  // while the server exists.
  SelfSignedCertificate certificate;
  ASSERT_TRUE(certificate.ok());
  MotoServer server({}, {"-c", certificate.cert(), "-k", certificate.key()});
  ASSERT_TRUE(server.ready());
  struct Case {
    const char* name;
    bool verify;
    std::string ca_file;
    bool success;
    http::TransportStatus transport;
  };
  // Being self-signed, the certificate acts as its own CA, so passing cert() as ca_file makes
  // verification succeed.
  const Case kCases[] = {
      {"unknown issuer is refused", true, "", false, http::TransportStatus::kTlsFailed},
      {"the right CA file is trusted", true, certificate.cert(), true, http::TransportStatus::kOk},
      {"a missing CA file is refused", true, certificate.dir() + "/absent.pem", false,
       http::TransportStatus::kTlsFailed},
      {"verification turned off", false, "", true, http::TransportStatus::kOk},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    S3ClientConfig config;
    config.endpoint = server.Endpoint();
    config.virtual_addressing = false;
    config.credentials = {"testing", "testing", ""};
    config.http.verify_tls = c.verify;
    config.http.ca_file = c.ca_file;
    S3ApiClient client(config);
    auto o = client.ListBuckets();
    EXPECT_EQ(o.IsSuccess(), c.success) << o.error_message;
    EXPECT_EQ(o.transport, c.transport) << o.error_message;
    // A refused certificate would be refused again, so the failure must not invite a retry.
    if (!c.success) {
      EXPECT_FALSE(o.retryable);
    }
  }
}

}  // namespace
}  // namespace tovi::s3api
