// Test fixture helper: a real Azurite blob server (npm "azurite", installed into
// tests/peers/node_modules by scripts/setup.sh) as a child process on a free 127.0.0.1 port,
// in memory or in a temporary directory of its own, with two accounts: Azurite's well-known
// development account and a second one for cross-account checks. Waited for with a bounded
// wait, stopped (and its directory removed) when the object goes.
// Not thread-safe: one owner (a fixture) makes and destroys it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloudapi/http/HttpClient.h"
#include "cloudapi/http/tests/ChildReaper.h"
#include "cloudapi/http/tests/Loopback.h"
#include "tovifs/foundation/ChildProcess.h"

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

// How long a peer may take to come up: a minute on a quiet machine, stretched by how far the
// machine's load runs past its cores (a suite run with twice as many tests as cores starts a
// dozen servers at once), up to five minutes.
inline std::chrono::seconds PeerStartBound() {
  double load[1] = {0};
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  double factor = getloadavg(load, 1) == 1 ? load[0] / cores : 1.0;
  factor = std::clamp(factor, 1.0, 5.0);
  return std::chrono::seconds(static_cast<int64_t>(60 * factor));
}

// Where the server keeps blobs and its databases.
enum class AzuriteStorage {
  // In memory: most tests put blobs of a few MiB at most, and a server in memory starts
  // sooner, writes nothing to disk and leaves nothing behind; --extentMemoryLimit caps the
  // blob bytes it may hold (1 GiB), past which it refuses writes.
  kMemory,
  // In a temporary directory, removed when the server goes: for a server that large blobs
  // (hundreds of MiB over its life) go through, which in memory would take what the machine's
  // other work needs and could reach the cap.
  kDisk,
};

class AzuriteServer {
 public:
  // With `cert` and `key` (PEM files) the server speaks HTTPS only.
  // `pick_port` chooses the port of each start (a test of the start itself puts a port that is
  // taken first).
  explicit AzuriteServer(const std::string& cert = "", const std::string& key = "",
                         std::function<int()> pick_port = FreeLoopbackPort,
                         AzuriteStorage storage = AzuriteStorage::kMemory)
      : tls_(!cert.empty()), pick_port_(std::move(pick_port)) {
    const std::string program =
        std::string(TOVI_SOURCE_DIR) + "/tests/peers/node_modules/.bin/azurite-blob";
    if (!std::filesystem::exists(program)) {
      problem_ = program + " is missing: run scripts/setup.sh (npm ci --prefix tests/peers)";
      return;
    }
    if (storage == AzuriteStorage::kDisk) {
      std::string dir = (std::filesystem::temp_directory_path() / "qb-azurite-XXXXXX").string();
      if (::mkdtemp(dir.data()) == nullptr) {
        problem_ = "cannot make a directory for azurite-blob";
        return;
      }
      location_ = dir;
    }
    // The port is free when it is picked, not when the server binds it: another program
    // (any client's outgoing connection takes ports of the same range) may hold it by then,
    // and the server ends. It is then started again on another port.
    const auto deadline = std::chrono::steady_clock::now() + PeerStartBound();
    for (int attempt = 1; attempt <= kStartAttempts && !ready_; ++attempt) {
      StartOnce(program, cert, key, deadline);
      if (std::chrono::steady_clock::now() >= deadline) {
        break;
      }
    }
  }

  // Disk-backed: a server of its own on a directory of its own.
  static std::unique_ptr<AzuriteServer> OnDisk() {
    return std::make_unique<AzuriteServer>("", "", FreeLoopbackPort, AzuriteStorage::kDisk);
  }

  ~AzuriteServer() {
    Stop();
    if (!location_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(location_, ec);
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
  static constexpr int kStartAttempts = 5;

  // Whether the child has ended (it is not reaped here).
  bool ChildEnded() const {
    siginfo_t info{};
    const int options = WEXITED | WNOHANG | WNOWAIT;
    return ::waitid(P_PID, static_cast<id_t>(child_.pid()), &info, options) == 0 &&
           info.si_pid != 0;
  }

  void Stop() {
    if (child_.IsRunning()) {
      const auto pid = static_cast<pid_t>(child_.pid());
      child_.Kill();
      child_.Wait(false);
      ForgetChild(pid);
    }
  }

  void StartOnce(const std::string& program, const std::string& cert, const std::string& key,
                 std::chrono::steady_clock::time_point deadline) {
    Stop();
    port_ = pick_port_();
    const std::string port = std::to_string(port_);
    std::vector<const char*> argv = {program.c_str(),
                                     "--blobHost",
                                     "127.0.0.1",
                                     "--blobPort",
                                     port.c_str(),
                                     "--silent",
                                     "--skipApiVersionCheck",
                                     "--disableTelemetry"};
    if (location_.empty()) {
      for (const char* a : {"--inMemoryPersistence", "--extentMemoryLimit", "1024"})
        argv.push_back(a);
    } else {
      // A start after a taken port begins afresh: nothing of the failed start is kept.
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(location_, ec))
        std::filesystem::remove_all(entry.path(), ec);
      for (const char* a : {"--location", location_.c_str()})
        argv.push_back(a);
    }
    if (tls_) {
      for (const char* a : {"--cert", cert.c_str(), "--key", key.c_str()})
        argv.push_back(a);
    }
    argv.push_back(nullptr);
    // An account of this start alone (named for this process and a count of its starts)
    // tells its answers from those of any other server that holds the port: another Azurite
    // answers 404 for an account it does not have, this one 403 for the unsigned probe.
    static std::atomic<int> starts{0};
    const std::string probe_account =
        "qbprobe" + std::to_string(::getpid()) + "n" + std::to_string(++starts);
    const std::string accounts = std::string(kDevAccount) + ":" + kDevKey + ";" + kSecondAccount +
                                 ":" + kSecondKey + ";" + probe_account + ":" + kSecondKey;
    // The child takes the accounts from its environment, which it inherits.
    ::setenv("AZURITE_ACCOUNTS", accounts.c_str(), 1);
    if (child_.Start(
            kChildShareStderr | kChildShareStdin, [] {}, program.c_str(), argv.data(),
            argv.size()) != 0) {
      problem_ = "cannot start " + program;
      return;
    }
    ReapChildWithThisProcess(static_cast<pid_t>(child_.pid()));
    http::HttpClientConfig config;
    config.connect_timeout_ms = 1000;
    config.stall_timeout_ms = 5000;
    config.verify_tls = false;  // the probe only asks who answers
    http::HttpClient probe(config);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ChildEnded()) {
        const auto pid = static_cast<pid_t>(child_.pid());
        child_.Wait(false);
        ForgetChild(pid);
        problem_ =
            "azurite-blob ended while starting on port " + port + " (the port was taken meanwhile)";
        return;
      }
      http::HttpRequest r;
      r.url = Endpoint(probe_account) + "?comp=list";
      const http::HttpResponse answer = probe.Perform(r);
      const auto code = answer.headers.find("x-ms-error-code");
      if (answer.Answered() && answer.status == 403 && code != answer.headers.end() &&
          code->second == "AuthorizationFailure") {
        ready_ = true;
        problem_.clear();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    problem_ =
        "azurite-blob did not answer within " + std::to_string(PeerStartBound().count()) + " s";
  }

  ChildProcess child_;
  std::string location_;  // the server's directory; empty: in memory
  std::string problem_;
  int port_ = 0;
  bool tls_ = false;
  std::function<int()> pick_port_;
  bool ready_ = false;
};

// Creates a test's own container with `create` (a call of a wire client's CreateContainer for
// that name, returning its outcome); "" or what went wrong. Under load a server that answers
// its probe may still miss an answer (the client's stall time-out ends it) or say it is busy:
// such an attempt is made again, a few times with growing pauses. Once an attempt went
// unanswered, "already exists" means it was made then (the name is the test's alone).
template <class Create>
std::string CreateTestContainer(const std::string& name, Create&& create) {
  constexpr int kAttempts = 5;
  bool unanswered_before = false;
  std::string failure;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    const auto o = create();
    if (o.success || (unanswered_before && o.error_code == "ContainerAlreadyExists")) {
      return {};
    }
    failure = "CreateContainer " + name + ": " +
              (o.error_code.empty() ? "no answer" : o.error_code) +
              (o.error_message.empty() ? "" : " (" + o.error_message + ")") + " after " +
              std::to_string(attempt) + " attempt(s)";
    if (!o.retryable) {
      return failure;
    }
    unanswered_before = unanswered_before || o.http_status == 0 || o.http_status >= 500;
    std::this_thread::sleep_for(std::chrono::seconds(attempt));
  }
  return failure;
}

}  // namespace tovi::testing
