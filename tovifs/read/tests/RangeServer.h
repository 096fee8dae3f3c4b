// A small range-serving HTTP/1.1 server of the tests' own on 127.0.0.1: it serves one object
// from memory, honours Range and If-Match like S3 and answers each ranged GET without touching
// the rest of the object (moto reads the whole object for every ranged GET). It can also be
// told to misbehave, as a FAULT INJECTOR: ignore Range, send a wrong Content-Range, cut bodies
// short, stall. Thread-safe; the destructor stops it and joins its threads.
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloudapi/http/tests/Loopback.h"

namespace tovi::testing {

class RangeServer {
 public:
  struct Faults {
    bool ignore_range = false;         // answer 200 with the whole object
    bool ignore_if_match = false;      // serve the version held now whatever If-Match says
    bool wrong_content_range = false;  // 206 with a Content-Range one byte off
    int64_t cut_after = -1;            // close after this many body bytes
    int cut_requests = 0;              // ... for this many requests (then serve normally)
    bool stall = false;                // send headers and 1000 body bytes, then go silent
    bool stall_half = false;           // send half the asked range, then go silent
    int trickle_ms = 0;                // send a piece of the body every this many milliseconds
    uint64_t trickle_bytes = 1;        // ... of this many bytes
    int64_t delay_at = -1;             // answer a range that starts here only...
    int delay_ms = 0;                  // ... after this long
    bool no_etag = false;              // send no ETag
    bool dated = false;                // send a Last-Modified of the version held
    bool endless = false;              // a chunked 206 whose body goes on past the range
  };

  explicit RangeServer(std::string object, std::string etag = "\"v1\"")
      : object_(std::make_shared<const std::string>(std::move(object))), etag_(std::move(etag)) {
    listen_fd_ = ListenOnLoopback(128, &port_);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~RangeServer() {
    stopping_ = true;
    Release();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : fds_)
        ::shutdown(fd, SHUT_RDWR);
    }
    acceptor_.join();
    for (std::thread& t : workers_)
      t.join();
    ::close(listen_fd_);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& etag() {
    std::lock_guard<std::mutex> lock(mutex_);
    return etag_;
  }
  // Replaces the object (a new version with a new ETag).
  void Overwrite(std::string object, std::string etag) {
    std::lock_guard<std::mutex> lock(mutex_);
    object_ = std::make_shared<const std::string>(std::move(object));
    etag_ = std::move(etag);
    ++version_;
  }
  void SetFaults(const Faults& faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = faults;
  }
  int Requests() const { return requests_.load(); }
  // Body bytes sent by endless answers.
  uint64_t EndlessSent() const { return endless_sent_.load(); }
  // Holds every answer to a range that starts at `at` until Release (at most 60 s).
  void Hold(uint64_t at) {
    std::lock_guard<std::mutex> lock(gate_mutex_);
    held_at_ = static_cast<int64_t>(at);
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(gate_mutex_);
      held_at_ = -1;
    }
    gate_.notify_all();
  }
  // The answers waiting at the hold now.
  int Held() {
    std::lock_guard<std::mutex> lock(gate_mutex_);
    return held_count_;
  }
  std::string LastIfMatch() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_if_match_;
  }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0)
        continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        continue;
      std::lock_guard<std::mutex> lock(mutex_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  static bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  static std::string Header(const std::string& head, const char* name) {
    const size_t n = strlen(name);
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
      at += 2;
      if (strncasecmp(head.c_str() + at, name, n) == 0 && head[at + n] == ':') {
        size_t v = at + n + 1;
        while (head[v] == ' ')
          ++v;
        return head.substr(v, head.find("\r\n", v) - v);
      }
    }
    return "";
  }

  void Serve(int fd) {
    std::string in;
    char buf[65536];
    while (!stopping_) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
          if (stopping_)
            return Close(fd);
          continue;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
          return Close(fd);
        in.append(buf, static_cast<size_t>(n));
      }
      const std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      requests_.fetch_add(1);
      std::shared_ptr<const std::string> held;
      std::string etag;
      Faults faults;
      int version = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        held = object_;  // keeps one version for the whole answer while a test overwrites
        etag = etag_;
        version = version_;
        faults = faults_;
        if (faults_.cut_requests > 0 && --faults_.cut_requests == 0)
          faults_.cut_after = -1;
        last_if_match_ = Header(head, "if-match");
      }
      const std::string& object = *held;
      std::string reply;
      const std::string if_match = Header(head, "if-match");
      if (!if_match.empty() && if_match != etag && !faults.ignore_if_match) {
        const std::string body = "<Error><Code>PreconditionFailed</Code></Error>";
        reply =
            "HTTP/1.1 412 Precondition Failed\r\nContent-Type: application/xml\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        if (!SendAll(fd, reply.data(), reply.size()))
          return Close(fd);
        continue;
      }
      uint64_t first = 0, last = object.size() - 1;
      const std::string range = Header(head, "range");
      bool ranged = false;
      if (!range.empty() && !faults.ignore_range &&
          sscanf(range.c_str(), "bytes=%lu-%lu", &first, &last) >= 1) {
        ranged = true;
        if (last >= object.size())
          last = object.size() - 1;
      }
      const uint64_t length = last - first + 1;
      if (faults.delay_at >= 0 && first == static_cast<uint64_t>(faults.delay_at))
        std::this_thread::sleep_for(std::chrono::milliseconds(faults.delay_ms));
      {
        std::unique_lock<std::mutex> lock(gate_mutex_);
        ++held_count_;
        gate_.wait_for(lock, std::chrono::seconds(60),
                       [&] { return held_at_ < 0 || first != static_cast<uint64_t>(held_at_); });
        --held_count_;
      }
      reply = ranged ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
      if (!faults.no_etag)
        reply += "ETag: " + etag + "\r\n";
      if (faults.dated)
        reply += "Last-Modified: Mon, 0" + std::to_string(1 + version % 9) +
                 " Jan 2024 00:00:00 GMT\r\n";
      reply += faults.endless ? std::string("Transfer-Encoding: chunked\r\n")
                              : "Content-Length: " + std::to_string(length) + "\r\n";
      if (ranged) {
        const uint64_t shown = faults.wrong_content_range ? first + 1 : first;
        reply += "Content-Range: bytes " + std::to_string(shown) + "-" +
                 std::to_string(shown + length - 1) + "/" + std::to_string(object.size()) + "\r\n";
      }
      reply += "\r\n";
      if (!SendAll(fd, reply.data(), reply.size()))
        return Close(fd);
      if (faults.endless) {
        // The range's bytes, then more for as long as the client takes them.
        for (uint64_t at = first; !stopping_; at += 4096) {
          std::string piece(4096, 'E');
          if (at < object.size())
            piece = object.substr(at, 4096);
          char size_line[32];
          snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
          const std::string chunk = size_line + piece + "\r\n";
          if (!SendAll(fd, chunk.data(), chunk.size()))
            return Close(fd);
          endless_sent_.fetch_add(piece.size());
        }
        return Close(fd);
      }
      uint64_t send = length;
      if (faults.cut_after >= 0 && static_cast<uint64_t>(faults.cut_after) < send)
        send = static_cast<uint64_t>(faults.cut_after);
      if (faults.stall)
        send = std::min<uint64_t>(send, 1000);
      if (faults.stall_half)
        send = std::min<uint64_t>(send, length / 2);
      if (faults.trickle_ms > 0) {
        const uint64_t step = std::max<uint64_t>(faults.trickle_bytes, 1);
        for (uint64_t i = 0; i < send; i += step) {
          if (stopping_ || !SendAll(fd, object.data() + first + i, std::min(step, send - i)))
            return Close(fd);
          std::this_thread::sleep_for(std::chrono::milliseconds(faults.trickle_ms));
        }
      } else if (!SendAll(fd, object.data() + first, send)) {
        return Close(fd);
      }
      if (faults.stall || faults.stall_half) {
        while (!stopping_)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return Close(fd);
      }
      if (send < length)
        return Close(fd);
    }
    Close(fd);
  }

  void Close(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = fds_.begin(); it != fds_.end(); ++it) {
      if (*it == fd) {
        fds_.erase(it);
        ::close(fd);
        return;
      }
    }
  }

  std::mutex mutex_;  // guards object_, etag_, faults_, fds_, workers_, last_if_match_
  std::shared_ptr<const std::string> object_;
  std::string etag_;
  Faults faults_;
  std::string last_if_match_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex gate_mutex_;  // guards held_at_ and held_count_; taken alone
  std::condition_variable gate_;
  int64_t held_at_ = -1;
  int held_count_ = 0;  // answers waiting at the hold (one that passes never shows)
  std::atomic<int> requests_{0};
  std::atomic<uint64_t> endless_sent_{0};
  int version_ = 0;  // guarded by mutex_; counts overwrites
  std::thread acceptor_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
};

}  // namespace tovi::testing
