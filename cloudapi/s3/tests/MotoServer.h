// Test fixture helper: a real moto_server child process on a 127.0.0.1 port, started with
// posix_spawn (no shell), waited for with a bounded wait and stopped when the object goes. The
// fixture binds the listening socket itself and hands it to the server (the descriptor its
// web server takes over from a restarting parent), so no other program can take the port
// between its pick and the server's bind, and whatever answers on it is this server. Its
// output goes to a log file of its own; Ended() tells whether it ended early and how (moto
// keeps every object in memory, and the completion of a multipart upload holds about four
// times the object: 1 GiB took 4.2 GB, so a multi-GiB file can end it by the kernel's
// out-of-memory kill, which a test saw only as failed requests). The server's process group
// ends with the test process, however that ends (ChildReaper.h).
// Not thread-safe: one owner (a fixture) makes and destroys it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloudapi/http/tests/ChildReaper.h"
#include "cloudapi/http/tests/Loopback.h"

extern char** environ;

namespace tovi::testing {

class MotoServer {
 public:
  // `extra_env` entries are "NAME=value" added to the child's environment; `extra_args` go on
  // the command line ("-c", cert, "-k", key serve HTTPS).
  explicit MotoServer(std::vector<std::string> extra_env = {},
                      std::vector<std::string> extra_args = {}) {
    const int listening = ListenOnLoopback(128, &port_);
    const int listen_fd = listening < 0 ? -1 : ::fcntl(listening, F_DUPFD_CLOEXEC, kServerFd + 1);
    if (listening >= 0) {
      ::close(listening);
    }
    if (listen_fd < 0) {
      return;
    }
    const std::string port = std::to_string(port_);
    std::vector<std::string> args = {"moto_server", "-H", "127.0.0.1", "-p", port};
    for (auto& a : extra_args) {
      tls_ = tls_ || a == "-c" || a == "-s";
      args.push_back(a);
    }
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e)
      env_strings.emplace_back(*e);
    for (auto& e : extra_env)
      env_strings.push_back(e);
    env_strings.push_back("WERKZEUG_RUN_MAIN=true");
    env_strings.push_back("WERKZEUG_SERVER_FD=" + std::to_string(kServerFd));
    std::vector<char*> envp;
    for (auto& e : env_strings)
      envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const char* tmp = std::getenv("TMPDIR");
    log_path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/moto-XXXXXX";
    const int log_fd = ::mkstemp(log_path_.data());
    if (log_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, log_fd, STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
      posix_spawn_file_actions_addclose(&actions, log_fd);
    } else {
      log_path_.clear();
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // Last, so that no descriptor above lands on it; dup2 leaves the copy open across exec,
    // the original (above the low numbers) closes with exec.
    posix_spawn_file_actions_adddup2(&actions, listen_fd, kServerFd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);  // its own group, so the stop reaches every child
    const int rc = posix_spawnp(&pid_, "moto_server", &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (log_fd >= 0) {
      ::close(log_fd);
    }
    ::close(listen_fd);
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    ReapGroupWithThisProcess(pid_);
    // Bounded wait until it accepts connections and answers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Answers()) {
        ready_ = true;
        break;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ForgetGroup(pid_);
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  ~MotoServer() {
    if (!log_path_.empty()) {
      ::unlink(log_path_.c_str());
    }
    if (pid_ <= 0)
      return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // What the launcher started in its group goes with it.
        ::kill(-pid_, SIGKILL);
        ForgetGroup(pid_);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    ForgetGroup(pid_);
  }

  MotoServer(const MotoServer&) = delete;
  MotoServer& operator=(const MotoServer&) = delete;

  bool ready() const { return ready_; }
  // The started program (its own process group), -1 once it ended or when it did not start.
  pid_t pid() const { return pid_; }
  // Empty while the server runs (or was never started); once it ended, how (its exit status
  // or the signal that ended it) with the last lines of its output.
  std::string Ended() {
    if (pid_ > 0 && ended_.empty()) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ForgetGroup(pid_);
        pid_ = -1;
        ended_ = WIFSIGNALED(status)
                     ? "moto_server was killed by signal " + std::to_string(WTERMSIG(status)) +
                           " (" + ::strsignal(WTERMSIG(status)) + ")"
                     : "moto_server exited with status " + std::to_string(WEXITSTATUS(status));
        if (WIFEXITED(status) && WEXITSTATUS(status) > 128) {
          // The launcher (a pyenv shim) reports the server's own end by signal so.
          const int signal = WEXITSTATUS(status) - 128;
          ended_ += std::string(" (its server killed by signal ") + std::to_string(signal) + ", " +
                    ::strsignal(signal) + ")";
        }
        ended_ += "; its last output:\n" + LogTail(2000);
      }
    }
    return ended_;
  }
  int port() const { return port_; }
  std::string Endpoint() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
  }

 private:
  // The descriptor number the server finds its listening socket at.
  static constexpr int kServerFd = 3;

  // True when a GET of "/moto-api/" gets any HTTP answer (over TLS: when it accepts).
  bool Answers() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      if (tls_) {
        ok = true;
      } else {
        const std::string req = "GET /moto-api/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
          timeval tv{5, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          char buf[16];
          ok = ::recv(fd, buf, sizeof buf, 0) >= 5 && std::string(buf, 5) == "HTTP/";
        }
      }
    }
    ::close(fd);
    return ok;
  }

  std::string LogTail(size_t limit) const {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    return all.size() > limit ? "..." + all.substr(all.size() - limit) : all;
  }

  std::string log_path_;
  std::string ended_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
  bool tls_ = false;
};

}  // namespace tovi::testing
