// Credentials that pair a bucket but that its service (or Google's token endpoint) does not
// take: the start and the log name the real cause, on Google (the project's GCS test server)
// and Azure (Azurite). The volume is first mounted with good credentials, so that the pairing,
// the credential store and the record store are laid out as a user has them; then the stored
// credential file is edited and the bucket checked with a fresh record store, and mounted
// again with the record store of the earlier mount.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/CloudBuckets.h"
#include "tests/e2e/GcsService.h"
#include "tests/e2e/MountedVolume.h"

namespace tovi::e2e {
namespace {

namespace fs = std::filesystem;

// "http://127.0.0.1:PORT/token" with a port nothing listens on.
std::string ClosedTokenUri() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/token";
}

// The one credential file of `provider` ("gs", "az") that tovimgr stored in `creds`.
std::string StoredCredentialFile(const std::string& creds, const std::string& provider) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(creds + "/bindpoint/" + provider + "/credstore", ec)) {
    if (e.path().filename().string().rfind("_public_.", 0) != 0) return e.path().string();
  }
  return "";
}

// The credential file `text` with its Azure account key replaced by `key`.
std::string WithAzureKey(const std::string& text, const std::string& key) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    out += (line.rfind("azure_storage_access_key", 0) == 0 ? "azure_storage_access_key = " + key
                                                           : line) +
           "\n";
    start = end + 1;
  }
  return out;
}

struct Case {
  const char* name;
  Provider provider;
  // Makes the stored credential file's new text from its old one.
  std::string (*edit)(const std::string& text);
  std::vector<std::string> said;   // what the start and the log say, "$TOKEN" the closed URI
  std::vector<std::string> unsaid;  // what they no longer say
};

std::string g_closed_token;  // set once by the test before the cases run

const Case kCases[] = {
    // Refused on a fresh record store as "the service ... did not answer"; with the record
    // store of earlier mounts it mounted, every call answered EIO and nothing said why.
    {"a Google key whose token endpoint does not answer", Provider::kGS,
     [](const std::string& text) {
       auto key = nlohmann::json::parse(text);
       key["token_uri"] = g_closed_token;
       return key.dump();
     },
     {"the token exchange at $TOKEN for e2e@test-project.iam.gserviceaccount.com failed"},
     {"did not answer"}},
    // Both were "the bucket az://.../CONTAINER does not exist at ... (deleted, or its name is
    // misspelled ...)"; the real reason was only in the log.
    {"an Azure account key that is not base64", Provider::kAzure,
     [](const std::string& text) { return WithAzureKey(text, "not*base64!"); },
     {"account key is not base64"},
     {"does not exist"}},
    {"a wrong Azure account key", Provider::kAzure,
     [](const std::string& text) { return WithAzureKey(text, "d3Jvbmcga2V5IG9mIHRoaXMgdGVzdA=="); },
     {"refused the credentials (HTTP 403"},
     {"does not exist"}},
};

std::string Expand(std::string text) {
  for (size_t at = text.find("$TOKEN"); at != std::string::npos; at = text.find("$TOKEN", at))
    text.replace(at, 6, g_closed_token);
  return text;
}

TEST(CredentialsVolumeTest, CredentialsTheServiceDoesNotTakeAreNamedAsTheCause) {
  g_closed_token = ClosedTokenUri();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CloudBucket bucket(c.provider, "e2e-creds");
    ASSERT_EQ(bucket.problem(), "");
    std::string error;
    auto volume = bucket.Mount(&error);
    ASSERT_NE(volume, nullptr) << error;
    ASSERT_TRUE(WriteFile(volume->M("kept.txt"), "kept\n"));
    ASSERT_EQ(volume->Stop(), 0) << volume->Log();
    const std::string base = fs::path(volume->mount()).parent_path().string();
    const std::string creds = base + "/creds";
    const std::string stored =
        StoredCredentialFile(creds, c.provider == Provider::kGS ? "gs" : "az");
    ASSERT_NE(stored, "");
    ASSERT_TRUE(WriteFile(stored, c.edit(ReadFile(stored))));

    // A fresh record store: the bucket is checked and refused, naming the cause.
    const std::string fresh = base + "/fresh";
    fs::create_directories(fresh);
    fs::permissions(fresh, fs::perms::owner_all);
    std::vector<std::string> argv = {"env", "TOVI_CREDENTIALS=" + creds,
                                     "XDG_RUNTIME_DIR=" + fresh, "TOVI_OPTIONS=debugtest"};
    if (c.provider == Provider::kGS)
      argv.push_back("CLOUD_STORAGE_EMULATOR_ENDPOINT=" + Gcs().server.Endpoint());
    argv.insert(argv.end(), {TOVIFS_BINARY, "--check-path", "-p", volume->root_path()});
    const ProgramResult checked = RunProgram(argv, 120);
    EXPECT_NE(checked.status, 0) << checked.err;
    EXPECT_NE(checked.status, -1) << "the check did not end";
    for (const std::string& text : c.said)
      EXPECT_NE(checked.err.find(Expand(text)), std::string::npos) << text << "\n" << checked.err;
    for (const std::string& text : c.unsaid)
      EXPECT_EQ(checked.err.find(text), std::string::npos) << text << "\n" << checked.err;

    // The record store of the earlier mount: a volume that mounts from it says why its calls
    // fail, on standard error and in the log.
    error.clear();
    if (volume->Restart(&error)) {
      const ProgramResult listed = RunProgram({"cat", volume->M("kept.txt")}, 120);
      EXPECT_NE(listed.status, 0) << listed.out;
      EXPECT_NE(listed.status, -1) << "a call waited without end";
      error = volume->Log();
    }
    for (const std::string& text : c.said)
      EXPECT_NE(error.find(Expand(text)), std::string::npos) << text << "\n" << error;
    volume.reset();
  }
}

// A key without "token_uri" goes to the library's default token endpoint; an exchange that
// cannot resolve its host was tried again for every try of every request (200 name look-ups
// before the start gave up). It runs where no outside host can be reached (unshare -n): the
// start names the exchange and its URI, and tries it a few times at most.
TEST(CredentialsVolumeTest, AKeyWithoutTokenUriIsNamedAndNotTriedWithoutEnd) {
  CloudBucket bucket(Provider::kGS, "e2e-creds-uri");
  ASSERT_EQ(bucket.problem(), "");
  std::string error;
  auto volume = bucket.Mount(&error);
  ASSERT_NE(volume, nullptr) << error;
  ASSERT_EQ(volume->Stop(), 0) << volume->Log();
  const std::string base = fs::path(volume->mount()).parent_path().string();
  const std::string creds = base + "/creds";
  const std::string stored = StoredCredentialFile(creds, "gs");
  ASSERT_NE(stored, "");
  auto key = nlohmann::json::parse(ReadFile(stored));
  key.erase("token_uri");
  ASSERT_TRUE(WriteFile(stored, key.dump()));
  const std::string fresh = base + "/fresh";
  fs::create_directories(fresh);
  fs::permissions(fresh, fs::perms::owner_all);
  const ProgramResult checked = RunProgram(
      {"unshare", "-n", "env", "TOVI_CREDENTIALS=" + creds, "XDG_RUNTIME_DIR=" + fresh,
       "TOVI_OPTIONS=debugtest", "TOVI_LOG=error",
       "CLOUD_STORAGE_EMULATOR_ENDPOINT=" + Gcs().server.Endpoint(), TOVIFS_BINARY,
       "--check-path", "-p", volume->root_path()},
      240);
  ASSERT_NE(checked.status, -1) << "the check did not end";
  EXPECT_NE(checked.status, 0) << checked.err;
  const std::string said = "the token exchange at https://oauth2.googleapis.com/token";
  EXPECT_NE(checked.err.find("check-path: "), std::string::npos) << checked.err;
  EXPECT_NE(checked.err.find(said), std::string::npos) << checked.err;
  // Each exchange is one ERROR line of the log (standard error here).
  size_t tries = 0;
  for (size_t at = checked.err.find("[ERROR]"); at != std::string::npos;
       at = checked.err.find("[ERROR]", at + 1)) {
    const size_t end = checked.err.find('\n', at);
    if (checked.err.substr(at, end - at).find(said) != std::string::npos) ++tries;
  }
  EXPECT_GE(tries, 1u);
  EXPECT_LE(tries, 5u) << checked.err;
}

}  // namespace
}  // namespace tovi::e2e
