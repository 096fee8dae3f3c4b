// A FAULT INJECTOR for tests: a tiny HTTP/1.1 server on 127.0.0.1 that answers each request
// with the next scripted reply (throttling, server errors, errors inside 200 answers, stalled
// bodies, dropped connections, requests never answered, endless bodies). It is not a real
// peer; the real peers are moto_server and nginx. Thread-safe; the destructor stops the server
// and joins its threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloudapi/http/tests/Loopback.h"

namespace tovi::testing {

class FaultInjectingServer {
 public:
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Stall: announce the full body, send only its first `stall_after` bytes, then go silent
    // until the client gives up or the server stops.
    bool stall = false;
    size_t stall_after = 0;
    // Drop the connection without any answer.
    bool drop = false;
    // Read the request and never answer it, holding the connection open until the client
    // gives up or the server stops.
    bool silent = false;
    // Follows `body`: `repeated` sent `repeat` times, then `tail` (a long body made on the fly,
    // never held in memory whole).
    std::string repeated;
    uint64_t repeat = 0;
    std::string tail;
    // Announce no length: the body ends where the server closes the connection.
    bool no_length = false;
    // Close the connection after this many bytes of the answer's head (the status line and
    // headers, with Content-Length), so that it ends inside its headers; 0: the whole answer.
    size_t cut_head_after = 0;
  };
  struct Received {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
  };

  FaultInjectingServer() {
    listen_fd_ = ListenOnLoopback(64, &port_);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~FaultInjectingServer() {
    stopping_ = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : open_fds_)
        ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    acceptor_.join();
    for (std::thread& t : workers_)
      t.join();
    ::close(listen_fd_);
  }

  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Replies are used in order; the last one repeats once the script runs out.
  void Script(std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.assign(replies.begin(), replies.end());
  }
  // Replies made from each request instead of the script (a scripted peer that answers by
  // what is asked).
  void Respond(std::function<Reply(const Received&)> respond) {
    std::lock_guard<std::mutex> lock(mutex_);
    respond_ = std::move(respond);
  }
  // Connections accepted so far.
  int Accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
  }
  std::vector<Received> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0)
        continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        continue;
      std::lock_guard<std::mutex> lock(mutex_);
      ++accepted_;
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  bool ReadMore(int fd, std::string& buffer) {
    char chunk[65536];
    for (;;) {
      if (stopping_)
        return false;
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 100);
      if (r == 0)
        continue;
      if (r < 0)
        return false;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0)
        return false;
      buffer.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  static bool SendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  void Serve(int fd) {
    std::string buffer;
    for (;;) {
      size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadMore(fd, buffer))
          return Close(fd);
      }
      Received req;
      std::string head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      size_t line_end = head.find("\r\n");
      std::string request_line = head.substr(0, line_end);
      const size_t sp1 = request_line.find(' ');
      const size_t sp2 = request_line.rfind(' ');
      req.method = request_line.substr(0, sp1);
      req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos)
          e = head.size();
        std::string line = head.substr(pos, e - pos);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          std::transform(name.begin(), name.end(), name.begin(), ::tolower);
          size_t v = colon + 1;
          while (v < line.size() && line[v] == ' ')
            ++v;
          req.headers[name] = line.substr(v);
        }
        pos = e + 2;
      }
      size_t length = 0;
      if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
        length = std::stoul(it->second);
      }
      while (buffer.size() < length) {
        if (!ReadMore(fd, buffer))
          return Close(fd);
      }
      req.body = buffer.substr(0, length);
      buffer.erase(0, length);

      Reply reply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(req);
        if (respond_) {
          reply = respond_(req);
        } else if (!script_.empty()) {
          reply = script_.front();
          if (script_.size() > 1)
            script_.pop_front();
        }
      }
      if (reply.drop)
        return Close(fd);
      if (reply.silent) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(120), [this] { return stopping_.load(); });
        lock.unlock();
        return Close(fd);
      }
      const uint64_t body_size =
          reply.body.size() + reply.repeated.size() * reply.repeat + reply.tail.size();
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
      for (const auto& [n, v] : reply.headers)
        out += n + ": " + v + "\r\n";
      out += reply.no_length ? std::string("Connection: close\r\n\r\n")
                             : "Content-Length: " + std::to_string(body_size) + "\r\n\r\n";
      if (reply.cut_head_after > 0) {
        SendAll(fd, out.substr(0, std::min(reply.cut_head_after, out.size() - 1)));
        return Close(fd);
      }
      if (reply.stall) {
        out += reply.body.substr(0, reply.stall_after);
        SendAll(fd, out);
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(60), [this] { return stopping_.load(); });
        lock.unlock();
        return Close(fd);
      }
      if (req.method != "HEAD")
        out += reply.body;
      if (!SendAll(fd, out))
        return Close(fd);
      if (req.method != "HEAD" && reply.repeat > 0) {
        // Sent in pieces of about 1 MiB until the client stops reading.
        std::string piece;
        const uint64_t per_piece =
            std::max<uint64_t>(1, (1u << 20) / std::max<size_t>(1, reply.repeated.size()));
        for (uint64_t i = 0; i < per_piece; ++i)
          piece += reply.repeated;
        uint64_t left = reply.repeat;
        while (left > 0 && !stopping_) {
          const uint64_t n = std::min(left, per_piece);
          if (!SendAll(fd, n == per_piece ? piece : piece.substr(0, n * reply.repeated.size())))
            return Close(fd);
          left -= n;
        }
        if (!SendAll(fd, reply.tail))
          return Close(fd);
      }
      if (reply.no_length)
        return Close(fd);
    }
  }

  void Close(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;  // guards script_, respond_, received_, open_fds_, workers_, accepted_
  std::condition_variable cv_;
  std::deque<Reply> script_;
  std::function<Reply(const Received&)> respond_;
  std::vector<Received> received_;
  std::vector<int> open_fds_;
  int accepted_ = 0;
  std::vector<std::thread> workers_;
};

}  // namespace tovi::testing
