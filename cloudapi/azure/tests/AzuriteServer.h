// Test fixture helper: a real Azurite blob server (npm "azurite", installed into
// tests/peers/node_modules by scripts/setup.sh) as a child process on a free 127.0.0.1 port,
// in memory, with two accounts: Azurite's well-known development account and a second one
// for cross-account checks. Waited for with a bounded wait, stopped when the object goes.
// Not thread-safe: one owner (a fixture) makes and destroys it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cloudapi/http/HttpClient.h"
#include "tovifs/foundation/ChildProcess.h"
#include "cloudapi/http/tests/Loopback.h"

namespace tovi::testing {

// Azurite's published development account; it exists only for the emulator.
inline constexpr char kDevAccount[] = "devstoreaccount1";
inline constexpr char kDevKey[] =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
// The second account, with a key made up for these tests.
inline constexpr char kSecondAccount[] = "qbsecond";
inline constexpr char kSecondKey[] = "cXVpbGxicmlkZ2Utc2Vjb25kLWFjY291bnQta2V5LTAx";

// Deterministic bytes, different for every offset, so misplaced blocks and ranges show.
inline std::string Pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

class AzuriteServer {
 public:
  // With `cert` and `key` (PEM files) the server speaks HTTPS only.
  explicit AzuriteServer(const std::string& cert = "", const std::string& key = "")
      : tls_(!cert.empty()) {
    const std::string program =
        std::string(TOVI_SOURCE_DIR) + "/tests/peers/node_modules/.bin/azurite-blob";
    if (!std::filesystem::exists(program)) {
      problem_ = program + " is missing: run scripts/setup.sh (npm ci --prefix tests/peers)";
      return;
    }
    port_ = FreePort();
    const std::string port = std::to_string(port_);
    std::vector<const char*> argv = {program.c_str(),
                                     "--blobHost",
                                     "127.0.0.1",
                                     "--blobPort",
                                     port.c_str(),
                                     "--inMemoryPersistence",
                                     "--extentMemoryLimit",
                                     "1024",
                                     "--silent",
                                     "--skipApiVersionCheck",
                                     "--disableTelemetry"};
    if (tls_) {
      for (const char* a : {"--cert", cert.c_str(), "--key", key.c_str()})
        argv.push_back(a);
    }
    argv.push_back(nullptr);
    const std::string accounts =
        std::string(kDevAccount) + ":" + kDevKey + ";" + kSecondAccount + ":" + kSecondKey;
    // The child takes the accounts from its environment, which it inherits.
    ::setenv("AZURITE_ACCOUNTS", accounts.c_str(), 1);
    if (child_.Start(
            kChildShareStderr | kChildShareStdin, [] {}, program.c_str(), argv.data(),
            argv.size()) != 0) {
      problem_ = "cannot start " + program;
      return;
    }
    http::HttpClientConfig config;
    config.connect_timeout_ms = 1000;
    config.stall_timeout_ms = 5000;
    config.verify_tls = false;  // the probe only asks whether it answers
    http::HttpClient probe(config);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      http::HttpRequest r;
      r.url = Endpoint(kDevAccount) + "?comp=list";
      if (probe.Perform(r).Answered()) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    problem_ = "azurite-blob did not answer within 60 s";
  }

  ~AzuriteServer() {
    if (child_.IsRunning()) {
      child_.Kill();
      child_.Wait(false);
    }
  }
  AzuriteServer(const AzuriteServer&) = delete;
  AzuriteServer& operator=(const AzuriteServer&) = delete;

  bool ready() const { return ready_; }
  const std::string& problem() const { return problem_; }
  int port() const { return port_; }
  int64_t pid() const { return child_.pid(); }  // the server process, -1 when it did not start
  // The path-style endpoint of one account.
  std::string Endpoint(const std::string& account) const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + "/" +
           account;
  }

 private:
  static int FreePort() { return FreeLoopbackPort(); }

  ChildProcess child_;
  std::string problem_;
  int port_ = 0;
  bool tls_ = false;
  bool ready_ = false;
};

}  // namespace tovi::testing
