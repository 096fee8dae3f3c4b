// nginx as the benchmarks' local object server: a child process on a free port serving a
// temporary directory that holds bucket/key (path-style GETs, ranges served without reading
// the whole file); stopped and removed at exit. Also the helpers to start programs.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cloudapi/http/tests/ChildReaper.h"

extern char** environ;

namespace tovi::bench {

inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool Connects(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Starts `args`; `quiet` sends its output to /dev/null, `stdout_file` (when not empty) takes
// its standard output.
inline pid_t Spawn(const std::vector<std::string>& args, bool quiet,
                   const std::string& stdout_file = "") {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (!stdout_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// nginx over a temporary directory holding bucket/object; stopped and removed at exit.
class NginxPeer {
 public:
  // Serves `bucket`/`key`: `size` bytes, byte i = (i mod 1 MiB) * 131 + 7.
  NginxPeer(const std::string& bucket, const std::string& key, int64_t size) {
    char tmpl[] = "/tmp/qb-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
      return;
    dir_ = tmpl;
    // nginx workers may run as another user; the benchmark data is not secret.
    ::chmod(dir_.c_str(), 0755);
    const std::string bucket_dir = dir_ + "/www/" + bucket;
    std::filesystem::create_directories(bucket_dir);
    std::filesystem::permissions(dir_ + "/www", std::filesystem::perms(0755));
    std::filesystem::permissions(bucket_dir, std::filesystem::perms(0755));
    {
      std::ofstream out(bucket_dir + "/" + key, std::ios::binary);
      std::string block(1 << 20, '\0');
      for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 131 + 7);
      for (int64_t written = 0; written < size; written += int64_t(block.size())) {
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    ::chmod((bucket_dir + "/" + key).c_str(), 0644);
    port_ = FreePort();
    std::ofstream conf(dir_ + "/nginx.conf");
    conf << "daemon off;\nworker_processes 4;\npid " << dir_ << "/nginx.pid;\n"
         << "error_log " << dir_ << "/error.log;\n"
         << (::geteuid() == 0 ? "user root;\n" : "") << "events { worker_connections 256; }\n"
         << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
         << "  keepalive_requests 100000;\n"
         << "  client_body_temp_path " << dir_ << "/body;\n"
         << "  proxy_temp_path " << dir_ << "/proxy;\n"
         << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n"
         << "  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
         << "  scgi_temp_path " << dir_ << "/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << dir_ << "/www;\n"
         << "  }\n}\n";
    conf.close();
    pid_ = Spawn({"nginx", "-p", dir_, "-c", dir_ + "/nginx.conf"}, true);
    // Its master (which ends its workers on SIGTERM) goes with this process however it ends.
    testing::ReapChildWithThisProcess(pid_);
    for (int i = 0; i < 100 && pid_ > 0 && !Connects(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~NginxPeer() {
    if (pid_ > 0) {
      const pid_t master = pid_;
      ::kill(pid_, SIGQUIT);
      for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
      }
      testing::ForgetChild(master);
    }
    if (!dir_.empty())
      std::filesystem::remove_all(dir_);
  }
  bool ok() const { return pid_ > 0 && Connects(port_); }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// curl's own transfer time of one GET ("%{time_total}": connect to last byte, without the
// program's start-up), read back from `out_file`; -1 on failure.
inline double CurlTransferSeconds(const std::string& url, const std::string& out_file) {
  const pid_t pid =
      Spawn({"curl", "-s", "-f", "-o", "/dev/null", "-w", "%{time_total}\n", url}, false, out_file);
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return -1;
  }
  std::ifstream in(out_file);
  double seconds = -1;
  in >> seconds;
  return seconds;
}

}  // namespace tovi::bench
