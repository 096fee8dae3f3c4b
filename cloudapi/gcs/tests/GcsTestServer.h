// Test fixture helper: the project's own Google Cloud Storage JSON-API test server
// (gcs_test_server.py beside this file, Python standard library only; NOT Google's service) as
// a child process on a 127.0.0.1 port it picks itself, plus the calls of its /_test/ controls:
// buckets, bulk objects, fault rules, settings and the request log. The server keeps object
// bytes in the fixture's temporary directory. Waits are bounded; the server is stopped and the
// directory removed when the object goes; the server runs in a process group of its own, which
// ends with the test process however that ends (ChildReaper.h). Not thread-safe: one owner (a
// fixture).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloudapi/http/HttpClient.h"
#include "cloudapi/http/tests/ChildReaper.h"

extern char** environ;

namespace tovi::testing {

class GcsTestServer {
 public:
  GcsTestServer() {
    char dir_template[] = "/tmp/qb-gcs-server-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) {
      problem_ = "mkdtemp failed";
      return;
    }
    dir_ = dir_template;
    const std::string script =
        std::string(TOVI_SOURCE_DIR) + "/cloudapi/gcs/tests/gcs_test_server.py";
    const std::string out = dir_ + "/stdout";
    // The bytes of objects are kept in the fixture's directory, not in the server's memory.
    std::vector<std::string> args = {"python3", "-u", script, "--data-dir", dir_ + "/data"};
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ + "/stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = posix_spawnp(&pid_, "python3", &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      pid_ = -1;
      problem_ = "cannot start python3";
      return;
    }
    ReapGroupWithThisProcess(pid_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(out);
      std::string word;
      int port = 0;
      if (in >> word >> port && word == "PORT" && port > 0) {
        port_ = port;
        break;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ForgetGroup(pid_);
        pid_ = -1;
        problem_ = "the test server ended at start";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (port_ == 0)
      problem_ = "the test server did not report its port";
    http::HttpClientConfig config;
    config.connect_timeout_ms = 2000;
    config.stall_timeout_ms = 10000;
    control_ = std::make_unique<http::HttpClient>(config);
  }

  ~GcsTestServer() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      bool gone = false;
      for (int i = 0; i < 100 && !gone; ++i) {
        int status = 0;
        gone = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!gone)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::kill(-pid_, SIGKILL);
      if (!gone) {
        int status = 0;
        waitpid(pid_, &status, 0);
      }
      ForgetGroup(pid_);
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  GcsTestServer(const GcsTestServer&) = delete;
  GcsTestServer& operator=(const GcsTestServer&) = delete;

  // Empty when the server runs; otherwise why it does not.
  const std::string& problem() const { return problem_; }
  pid_t pid() const { return pid_; }  // the server process, -1 when it did not start
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // POSTs `body` to /_test/<what>; the answer's JSON (null on failure).
  nlohmann::json Control(const std::string& what, const nlohmann::json& body = nullptr) {
    http::HttpRequest r;
    r.method = what == "log" ? "GET" : "POST";
    r.url = Endpoint() + "/_test/" + what;
    const std::string text = body.dump();
    if (r.method == "POST")
      r.body = text;
    const http::HttpResponse answer = control_->Perform(r);
    if (!answer.Answered() || answer.status != 200)
      return nullptr;
    return nlohmann::json::parse(answer.body, nullptr, false);
  }
  void MakeBucket(const std::string& name, const nlohmann::json& labels = nlohmann::json::object(),
                  bool requester_pays = false) {
    Control("bucket", {{"name", name}, {"labels", labels}, {"requester_pays", requester_pays}});
  }
  void Faults(const nlohmann::json& rules) { Control("faults", rules); }
  void Configure(const nlohmann::json& settings) { Control("config", settings); }
  nlohmann::json Log() { return Control("log"); }
  void ClearLog() { Control("clear_log"); }
  // Log entries whose method is `method` and whose path contains `path_part`.
  std::vector<nlohmann::json> Requests(const std::string& method, const std::string& path_part) {
    std::vector<nlohmann::json> out;
    for (const auto& e : Log()) {
      if (e["method"] == method &&
          e["path"].get<std::string>().find(path_part) != std::string::npos)
        out.push_back(e);
    }
    return out;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string problem_;
  std::unique_ptr<http::HttpClient> control_;
};

}  // namespace tovi::testing
