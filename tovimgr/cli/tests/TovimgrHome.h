// Test helper: a temporary home for one tovimgr test (credentials and configuration
// directories, files handed to tovimgr) and a runner of tovimgr as a real child process with
// no terminal and a bounded wait. Not thread-safe: one test owns one Home.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tovi::testing {

struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

inline int Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A temporary home for one test: credentials, configuration and the files handed to tovimgr.
class Home {
 public:
  Home() {
    char tmpl[] = "/tmp/tovimgr-cli-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~Home() { std::filesystem::remove_all(root_); }
  const std::string& root() const { return root_; }
  std::string store() const { return root_ + "/creds/bindpoint/"; }
  std::string File(const std::string& name, const std::string& content) const {
    const std::string path = root_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

  // Runs tovimgr with stdin from /dev/null (no terminal) and a bounded wait.
  // `input` becomes standard input (through a file, so still no terminal).
  Result Run(std::vector<std::string> args, std::vector<std::string> env = {},
             const std::string& input = "") const {
    return Spawn(std::move(args), std::move(env), input, false);
  }
  // As Run, with standard output on a pseudo-terminal (what the process writes there is
  // `out`; the terminal turns each line end into "\r\n").
  Result RunOnTerminal(std::vector<std::string> args) const { return Spawn(args, {}, "", true); }
  // As Run, in a network namespace of its own (`unshare -n`: only a loopback that is down), so
  // that a case that would reach an outside host reaches nothing.
  Result RunWithoutNetwork(std::vector<std::string> args, std::vector<std::string> env = {}) const {
    return Spawn(std::move(args), std::move(env), "", false, true);
  }

 private:
  Result Spawn(std::vector<std::string> args, std::vector<std::string> env,
               const std::string& input, bool terminal, bool no_network = false) const {
    std::string stdin_path = "/dev/null";
    if (!input.empty())
      stdin_path = File(".stdin", input);
    args.insert(args.begin(), TOVIMGR_PATH);
    const char* program = TOVIMGR_PATH;
    if (no_network) {
      args.insert(args.begin(), {"unshare", "-n"});
      program = "/usr/bin/unshare";
    }
    std::vector<std::string> env_strings = {"TOVI_CREDENTIALS=" + root_ + "/creds",
                                            "XDG_CONFIG_HOME=" + root_ + "/config",
                                            "HOME=" + root_, "PATH=/usr/bin:/bin"};
    for (auto& e : env)
      env_strings.push_back(e);
    std::vector<char*> argv, envp;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    int out_pipe[2], err_pipe[2];
    if (terminal) {
      out_pipe[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      EXPECT_GE(out_pipe[0], 0);
      EXPECT_EQ(::grantpt(out_pipe[0]), 0);
      EXPECT_EQ(::unlockpt(out_pipe[0]), 0);
      out_pipe[1] = ::open(::ptsname(out_pipe[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
      EXPECT_GE(out_pipe[1], 0);
    } else {
      EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    }
    EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    pid_t pid = -1;
    Result result;
    const int rc = ::posix_spawn(&pid, program, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
      ::close(out_pipe[0]);
      ::close(err_pipe[0]);
      return result;
    }
    // Generous for a loaded machine: the bulk import case sends 10,000 checks, which took 20 s
    // beside other work on 16 cores and over a minute with the whole suite running.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
      if (::poll(fds, 2, 200) <= 0)
        continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0)
          continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        } else {
          (i == 0 ? result.out : result.err).append(buffer, n);
        }
      }
    }
    for (auto& f : fds)
      if (f.fd >= 0) {
        ::kill(pid, SIGKILL);
        ::close(f.fd);
      }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  std::string root_;
};

}  // namespace tovi::testing
