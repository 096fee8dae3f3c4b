// Test fixture helper: the test relay (tests/peers/notify_relay.py) as a child process on a
// free 127.0.0.1 port, started with posix_spawn (no shell), waited for with a bounded wait,
// stopped when the object goes. Stop/Restart keep the port. Not thread-safe: one owner.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cloudapi/http/tests/Loopback.h"

extern char** environ;

namespace tovi::testing {

class NotifyRelay {
 public:
  // `pick_port` chooses the port of each start (a test of the start itself puts a port that is
  // taken first).
  explicit NotifyRelay(double idle_seconds = 30, std::string tag = "qbNotify",
                       const std::function<int()>& pick_port = FreeLoopbackPort)
      : idle_(idle_seconds), tag_(std::move(tag)) {
    // The port is free when it is picked, not always when the relay binds it (any client's
    // outgoing connection takes ports of the same range): a relay that ended at its start is
    // started again on another port.
    for (int attempt = 0; attempt < kStartAttempts && !ready_; ++attempt) {
      port_ = pick_port();
      Start();
    }
  }
  ~NotifyRelay() { Stop(); }
  NotifyRelay(const NotifyRelay&) = delete;
  NotifyRelay& operator=(const NotifyRelay&) = delete;

  bool ready() const { return ready_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void Stop() {
    if (pid_ <= 0) {
      return;
    }
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        ready_ = false;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    ready_ = false;
  }

  void Start() {
    const std::string script = std::string(TOVI_SOURCE_DIR) + "/tests/peers/notify_relay.py";
    // The port may be taken between its choice and the relay's bind (the relay then ends),
    // even by another test's relay, which answers as this one would: the relay's own id in
    // its answer tells them apart.
    static std::atomic<int> starts{0};
    id_ = std::to_string(getpid()) + "-" + std::to_string(++starts);
    std::vector<std::string> args = {"python3", script,
                                     "--port",  std::to_string(port_),
                                     "--idle",  std::to_string(idle_),
                                     "--tag",   tag_,
                                     "--id",    id_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Request("GET", "/_stats", "").find("\"id\": \"" + id_ + "\"") != std::string::npos) {
        ready_ = true;
        return;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // One counter of GET /_stats (-1 when the relay does not answer).
  long long Stat(const std::string& name) const {
    const std::string body = Request("GET", "/_stats", "");
    const std::string key = "\"" + name + "\": ";
    const size_t at = body.find(key);
    return at == std::string::npos ? -1 : std::stoll(body.substr(at + key.size()));
  }
  // The watches open on one channel (its 64-digit hash); 0 when none, -1 when the relay does
  // not answer.
  long long OpenWatchesOn(const std::string& channel) const {
    const std::string body = Request("GET", "/_stats", "");
    if (body.empty())
      return -1;
    const std::string key = "\"" + channel + "\": ";
    const size_t at = body.find(key);
    return at == std::string::npos ? 0 : std::stoll(body.substr(at + key.size()));
  }
  // The posts of each database id ("posts_by_db" of GET /_stats); empty when the relay does
  // not answer.
  std::map<std::string, long long> PostsByDb() const {
    std::map<std::string, long long> out;
    const std::string body = Request("GET", "/_stats", "");
    const std::string key = "\"posts_by_db\": {";
    size_t at = body.find(key);
    if (at == std::string::npos) return out;
    at += key.size();
    const size_t end = body.find('}', at);
    while (at < end) {
      const size_t open = body.find('"', at);
      if (open == std::string::npos || open >= end) break;
      const size_t close = body.find('"', open + 1);
      const size_t colon = body.find(':', close);
      out[body.substr(open + 1, close - open - 1)] = std::stoll(body.substr(colon + 1));
      at = body.find(',', colon);
      if (at == std::string::npos) break;
    }
    return out;
  }
  // POST /_control with a JSON object; whether it was answered.
  bool Control(const std::string& json) const { return !Request("POST", "/_control", json).empty(); }

  // The answer body of one request ("" when there was no 200 answer).
  std::string Request(const std::string& method, const std::string& path,
                      const std::string& body) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              "Connection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, n);
      }
    }
    ::close(fd);
    if (answer.compare(0, 12, "HTTP/1.1 200") != 0 && answer.compare(0, 12, "HTTP/1.0 200") != 0) {
      return {};
    }
    const size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
  }

 private:
  static constexpr int kStartAttempts = 5;

  pid_t pid_ = -1;
  int port_ = 0;
  double idle_;
  std::string tag_;
  std::string id_;
  bool ready_ = false;
};

}  // namespace tovi::testing
