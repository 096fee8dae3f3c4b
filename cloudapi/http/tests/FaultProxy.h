// A FAULT INJECTOR for tests: a forwarding HTTP/1.1 proxy on 127.0.0.1 in front of a real peer
// (moto_server). Requests pass through byte for byte, and the replies come back the same way,
// until the test arms a fault: then the requests that match it (method and a text in the
// request target, such as "uploadId=" or "list-type=") get a 500 answer of the proxy's own
// (before the peer saw the request, or in place of the answer of a peer that has done it), a
// 503 "SlowDown", their connection is dropped (without an answer, while the request is still
// being sent, or halfway through the peer's answer: the peer has then done the request), or the
// peer's reply comes a byte at a time, or bytes without a status line come back (before or after
// the peer has done the request), or a request (or the peer's answer to it) is held until the test releases it. A fault
// may also ask for a header of the request, and may hit only a share of its requests
// (`percent`, drawn from a seeded generator). Everything else still reaches the peer, so the
// client under test sees failing requests on an otherwise working service. Thread-safe; the
// destructor stops the proxy and joins its threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cloudapi/http/tests/Loopback.h"

namespace tovi::testing {

class FaultProxy {
 public:
  enum class Action {
    kServerError,     // answer 500 with an S3 "InternalError" body
    kDrop,            // close the connection without an answer
    kTrickle,         // forward the request, then send the peer's reply a byte at a time
    kSlowDown,        // answer 503 with an S3 "SlowDown" body
    kAccessDenied,    // answer 403 with an S3 "AccessDenied" body: the service refuses the caller
    kHugeHeaders,     // answer 200 with one header line of 200 KiB (more than a client takes)
    kDropMidRequest,  // close the connection after the request's head, its body unread
    kDropMidAnswer,   // forward the request, then close halfway through the peer's answer
    // Answer bytes that are no HTTP answer at all (no status line), as a broken middlebox or a
    // kept-alive connection cut and reused can leave, then close: before the request reaches
    // the peer, or after the peer has done it (its real answer is thrown away).
    kGarbageBeforeApply,
    kGarbageAfterApply,
    // Forward the request, then answer 500 "InternalError" in place of the peer's answer: the
    // peer has done what the client is told failed.
    kServerErrorAfterApply,
    // Hold the request, read but not forwarded, until Release() (at most `hold_seconds`, or the
    // proxy's end), then pass it on: a test acts while a request is known to be in flight.
    kHold,
    // Forward the request and read the peer's whole answer, then hold that answer until
    // Release() (at most `hold_seconds`, or the proxy's end) before passing it on: the client gets
    // late what the peer answered when the request came (AnswersHeld counts such answers).
    kHoldAnswer,
    // Answer with the fault's `answer` in place of the peer (which never sees the request),
    // after its `delay_ms`; the connection stays open: a hostile or slow service for some
    // requests (endless listings, pages that come slowly) in front of a real one.
    kAnswer,
    // Forward the request with one byte of its body changed (the middle one, its bits
    // flipped), as a fault on the way would: the service must refuse it. A request without a
    // body passes unchanged.
    kCorruptBody,
  };
  // The proxy's own answer of a kAnswer fault.
  struct Answer {
    int status = 200;  // 0: no answer of the proxy's own; the request goes on to the peer
    std::string content_type = "application/xml";
    std::string body;
    int delay_ms = 0;
  };
  struct Fault {
    std::string method;  // "PUT", "GET", ...; empty matches every method
    std::string target;  // a text the request target contains; empty matches every target
    Action action = Action::kServerError;
    // How many matching requests fail; 0 fails every matching request until Clear().
    int times = 0;
    // kTrickle: the pause after each byte of the reply.
    int trickle_ms = 100;
    // The share of matching requests that fail, in percent (the others pass).
    int percent = 100;
    // A header (name in lower case) the request must carry; empty matches every request.
    std::string header = std::string();
    // kAnswer: the answer to a request target.
    std::function<Answer(const std::string& target)> answer = nullptr;
    // Called (outside the proxy's lock: it may arm faults) each time the fault fires, before
    // its action.
    std::function<void()> on_match = nullptr;
    // kHold, kHoldAnswer: the longest a request or answer is held when Release() does not come.
    int hold_seconds = 120;
    // With `header`: the text its value must begin with (empty: any value).
    std::string header_prefix = std::string();
  };

  // A fault that answers S3's 412 "PreconditionFailed" in the peer's place to every request of
  // `method` carrying If-Match whose value begins with `prefix` (every one when it is empty).
  static Fault RefuseIfMatch(const std::string& method, const std::string& prefix = std::string()) {
    Fault refuse;
    refuse.method = method;
    refuse.header = "if-match";
    refuse.header_prefix = prefix;
    refuse.action = Action::kAnswer;
    refuse.answer = [](const std::string&) {
      Answer a;
      a.status = 412;
      a.body =
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>PreconditionFailed</Code>"
          "<Message>At least one of the pre-conditions you specified did not hold</Message>"
          "</Error>";
      return a;
    };
    return refuse;
  }

  // Forwards to the peer at 127.0.0.1:`upstream_port`.
  explicit FaultProxy(int upstream_port) : upstream_port_(upstream_port) {
    listen_fd_ = ListenOnLoopback(64, &port_);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~FaultProxy() {
    stopping_ = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : open_fds_) {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    release_.notify_all();  // held requests end with the proxy
    acceptor_.join();
    for (std::thread& t : workers_) {
      t.join();
    }
    ::close(listen_fd_);
  }

  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // The value of query parameter `name` in a request target, percent-decoded ("" when absent).
  static std::string QueryParameter(const std::string& target, const std::string& name) {
    const size_t query = target.find('?');
    if (query == std::string::npos) {
      return std::string();
    }
    size_t at = query + 1;
    while (at < target.size()) {
      size_t end = target.find('&', at);
      if (end == std::string::npos) {
        end = target.size();
      }
      const std::string pair = target.substr(at, end - at);
      if (pair.compare(0, name.size() + 1, name + "=") == 0) {
        std::string value;
        for (size_t i = name.size() + 1; i < pair.size(); ++i) {
          if (pair[i] == '%' && i + 2 < pair.size()) {
            value += static_cast<char>(std::stoi(pair.substr(i + 1, 2), nullptr, 16));
            i += 2;
          } else {
            value += pair[i] == '+' ? ' ' : pair[i];
          }
        }
        return value;
      }
      at = end + 1;
    }
    return std::string();
  }

  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Arms a fault; faults are tried in the order they were armed.
  void Arm(Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(Armed{std::move(fault), 0});
  }
  // Disarms every fault.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
  }
  // Lets every held request (kHold) go on, and every later one pass at once.
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    release_.notify_all();
  }
  // Seeds the generator that picks the requests of faults below 100 percent.
  void Seed(unsigned seed) {
    std::lock_guard<std::mutex> lock(mutex_);
    random_.seed(seed);
  }
  // The answers of kHoldAnswer faults the peer has given so far (held now or passed on since).
  size_t AnswersHeld() const { return answers_held_.load(); }
  // The requests held by kHold faults that the peer has since done and answered (whether or
  // not the client still waited for the answer).
  size_t HeldRequestsDone() const { return held_done_.load(); }
  // Requests failed by a fault so far, as "METHOD target".
  std::vector<std::string> Failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }
  // Every request seen so far (failed or passed on), as "METHOD target", in arrival order.
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  // The bytes of the request bodies read so far (with the chunk framing of chunked ones): what
  // a client sent to the service beyond the requests' heads.
  uint64_t RequestBodyBytes() const { return request_body_bytes_.load(); }
  // How many requests seen so far have `method` and a target that contains `target`.
  size_t CountSeen(const std::string& method, const std::string& target) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(seen_.begin(), seen_.end(), [&](const std::string& r) {
      return SeenMatches(r, method, target);
    }));
  }
  // The requests seen so far (as "METHOD target") that have `method` and a target that contains
  // `target` but lack the header `header` (name in lower case). Only header names are kept,
  // never their values.
  std::vector<std::string> SeenWithout(const std::string& method, const std::string& target,
                                       const std::string& header) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lacking;
    for (size_t i = 0; i < seen_.size(); ++i) {
      const std::vector<std::string>& names = seen_header_names_[i];
      if (SeenMatches(seen_[i], method, target) &&
          std::find(names.begin(), names.end(), header) == names.end()) {
        lacking.push_back(seen_[i]);
      }
    }
    return lacking;
  }

 private:
  static bool SeenMatches(const std::string& request, const std::string& method,
                          const std::string& target) {
    return request.compare(0, method.size() + 1, method + " ") == 0 &&
           request.find(target, method.size() + 1) != std::string::npos;
  }

  struct Armed {
    Fault fault;
    int used = 0;
  };
  // One parsed message head: the start line, the headers (names lower-cased) and where the
  // head ends in the buffer.
  struct Head {
    std::string start_line;
    std::vector<std::pair<std::string, std::string>> headers;
    size_t size = 0;
    std::string Header(const std::string& name) const {
      for (const auto& [n, v] : headers) {
        if (n == name) {
          return v;
        }
      }
      return std::string();
    }
  };

  void AcceptLoop() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        continue;
      }
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  bool ReadMore(int fd, std::string& buffer) {
    char chunk[65536];
    for (;;) {
      if (stopping_) {
        return false;
      }
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 100);
      if (r == 0) {
        continue;
      }
      if (r < 0) {
        return false;
      }
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        return false;
      }
      buffer.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  static bool SendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads until `buffer` holds a whole head; false when the connection ends first.
  bool ReadHead(int fd, std::string& buffer, Head* head) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(fd, buffer)) {
        return false;
      }
    }
    head->size = end + 4;
    head->headers.clear();
    const size_t line_end = buffer.find("\r\n");
    head->start_line = buffer.substr(0, line_end);
    size_t pos = line_end + 2;
    while (pos < end) {
      size_t e = buffer.find("\r\n", pos);
      if (e == std::string::npos || e > end) {
        e = end;
      }
      const std::string line = buffer.substr(pos, e - pos);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') {
          ++v;
        }
        head->headers.emplace_back(name, line.substr(v));
      }
      pos = e + 2;
    }
    return true;
  }

  // Makes sure `buffer` holds the whole message whose head is `head` (a body of
  // Content-Length bytes, a chunked body, or with `to_close` everything up to the end of the
  // connection); returns its size, or 0 when the connection ended early.
  size_t ReadMessage(int fd, std::string& buffer, const Head& head, bool to_close) {
    std::string encoding = head.Header("transfer-encoding");
    std::transform(encoding.begin(), encoding.end(), encoding.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (encoding.find("chunked") != std::string::npos) {
      size_t pos = head.size;
      for (;;) {
        size_t line_end;
        while ((line_end = buffer.find("\r\n", pos)) == std::string::npos) {
          if (!ReadMore(fd, buffer)) {
            return 0;
          }
        }
        const size_t length = std::strtoul(buffer.substr(pos, line_end - pos).c_str(), nullptr, 16);
        pos = line_end + 2;
        if (length == 0) {
          // Trailers end with an empty line.
          size_t end;
          while ((end = buffer.find("\r\n", pos)) == std::string::npos) {
            if (!ReadMore(fd, buffer)) {
              return 0;
            }
          }
          while (end != pos) {
            pos = end + 2;
            while ((end = buffer.find("\r\n", pos)) == std::string::npos) {
              if (!ReadMore(fd, buffer)) {
                return 0;
              }
            }
          }
          return pos + 2;
        }
        while (buffer.size() < pos + length + 2) {
          if (!ReadMore(fd, buffer)) {
            return 0;
          }
        }
        pos += length + 2;
      }
    }
    const std::string length_text = head.Header("content-length");
    if (!length_text.empty()) {
      const size_t total = head.size + std::strtoull(length_text.c_str(), nullptr, 10);
      while (buffer.size() < total) {
        if (!ReadMore(fd, buffer)) {
          return 0;
        }
      }
      return total;
    }
    if (to_close) {
      while (ReadMore(fd, buffer)) {
      }
      return buffer.size();
    }
    return head.size;
  }

  // Whether a fault fails the request (its use counted, its action in `action`).
  bool Match(const std::string& method, const std::string& target, const Head& head, Action* action,
             int* trickle_ms, std::function<Answer(const std::string&)>* answer = nullptr,
             std::function<void()>* on_match = nullptr, int* hold_seconds = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(method + " " + target);
    std::vector<std::string> names;
    for (const auto& header : head.headers) {
      names.push_back(header.first);
    }
    seen_header_names_.push_back(std::move(names));
    for (Armed& armed : faults_) {
      const Fault& f = armed.fault;
      if ((!f.method.empty() && f.method != method) ||
          (!f.target.empty() && target.find(f.target) == std::string::npos) ||
          (!f.header.empty() && !HasHeader(head, f.header, f.header_prefix)) ||
          (f.times > 0 && armed.used >= f.times)) {
        continue;
      }
      if (f.percent < 100 && static_cast<int>(random_() % 100) >= f.percent) {
        continue;
      }
      ++armed.used;
      *action = f.action;
      *trickle_ms = f.trickle_ms;
      if (hold_seconds != nullptr) {
        *hold_seconds = f.hold_seconds;
      }
      if (answer != nullptr) {
        *answer = f.answer;
      }
      if (on_match != nullptr) {
        *on_match = f.on_match;
      }
      failed_.push_back(method + " " + target);
      return true;
    }
    return false;
  }

  // The proxy's own 500 "InternalError", 503 "SlowDown" or 403 "AccessDenied" answer; the
  // connection ends after it.
  static void SendError(int fd, Action action) {
    const bool slow = action == Action::kSlowDown;
    const bool denied = action == Action::kAccessDenied;
    const std::string body =
        std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>") +
        (slow ? "SlowDown" : denied ? "AccessDenied" : "InternalError") +
        "</Code><Message>" + (denied ? "Access Denied" : "failed by the test's fault proxy") +
        "</Message></Error>";
    const std::string status = slow     ? "HTTP/1.1 503 Slow Down"
                               : denied ? "HTTP/1.1 403 Forbidden"
                                        : "HTTP/1.1 500 Internal Server Error";
    SendAll(fd, status +
                    "\r\nContent-Type: application/xml\r\nConnection: close\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  static bool HasHeader(const Head& head, const std::string& name,
                        const std::string& prefix = std::string()) {
    for (const auto& header : head.headers) {
      if (header.first == name && header.second.compare(0, prefix.size(), prefix) == 0) {
        return true;
      }
    }
    return false;
  }

  int ConnectUpstream() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(upstream_port_));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void Serve(int fd) {
    std::string buffer;
    int upstream = -1;
    std::string from_upstream;
    for (;;) {
      Head request;
      if (!ReadHead(fd, buffer, &request)) {
        break;
      }
      const size_t sp1 = request.start_line.find(' ');
      const size_t sp2 = request.start_line.rfind(' ');
      const std::string method = request.start_line.substr(0, sp1);
      const std::string target = request.start_line.substr(sp1 + 1, sp2 - sp1 - 1);
      Action action = Action::kServerError;
      int trickle_ms = 0;
      std::function<Answer(const std::string&)> answer;
      std::function<void()> on_match;
      int hold_seconds = 120;
      const bool failed =
          Match(method, target, request, &action, &trickle_ms, &answer, &on_match, &hold_seconds);
      if (failed && on_match != nullptr) {
        on_match();
      }
      if (failed && action == Action::kDropMidRequest) {
        break;  // the body is still on its way
      }
      const size_t request_size = ReadMessage(fd, buffer, request, false);
      if (request_size == 0) {
        break;
      }
      request_body_bytes_ += request_size - request.size;
      if (failed && action == Action::kHold) {
        std::unique_lock<std::mutex> lock(mutex_);
        release_.wait_for(lock, std::chrono::seconds(hold_seconds),
                          [this] { return released_ || stopping_.load(); });
      }
      if (failed && action == Action::kHold && upstream >= 0) {
        // The peer may have closed the kept-alive connection while the request was held: the
        // request goes on a fresh one.
        Close(upstream);
        upstream = -1;
        from_upstream.clear();
      }
      Answer a;
      if (failed && action == Action::kAnswer && answer != nullptr) {
        a = answer(target);
      }
      if (failed && action == Action::kAnswer && a.status != 0) {
        if (a.delay_ms > 0) {
          std::unique_lock<std::mutex> lock(mutex_);
          release_.wait_for(lock, std::chrono::milliseconds(a.delay_ms),
                            [this] { return stopping_.load(); });
        }
        buffer.erase(0, request_size);
        if (stopping_ ||
            !SendAll(fd, "HTTP/1.1 " + std::to_string(a.status) + " Answer\r\nContent-Type: " +
                             a.content_type + "\r\nContent-Length: " +
                             std::to_string(a.body.size()) + "\r\n\r\n" +
                             (method == "HEAD" ? std::string() : a.body))) {
          break;
        }
        continue;
      }
      if (failed && action == Action::kGarbageBeforeApply) {
        SendAll(fd, kGarbage);
        break;
      }
      if (failed && action == Action::kCorruptBody && request_size > request.size) {
        buffer[request.size + (request_size - request.size) / 2] ^= '\xff';
      }
      if (failed && action != Action::kTrickle && action != Action::kDropMidAnswer &&
          action != Action::kGarbageAfterApply && action != Action::kServerErrorAfterApply &&
          action != Action::kHold && action != Action::kHoldAnswer && action != Action::kAnswer &&
          action != Action::kCorruptBody) {
        if (action == Action::kServerError || action == Action::kSlowDown ||
            action == Action::kAccessDenied) {
          SendError(fd, action);
        } else if (action == Action::kHugeHeaders) {
          SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\nX-Huge: " +
                          std::string(200 << 10, 'a') + "\r\n\r\nok");
        }
        break;  // either way the connection ends here
      }
      if (upstream < 0) {
        upstream = ConnectUpstream();
        if (upstream < 0) {
          break;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        open_fds_.push_back(upstream);
      }
      if (!SendAll(upstream, buffer.substr(0, request_size))) {
        break;
      }
      buffer.erase(0, request_size);
      Head reply;
      if (!ReadHead(upstream, from_upstream, &reply)) {
        break;
      }
      if (failed && action == Action::kHold) {
        ++held_done_;
      }
      const std::string status = reply.start_line.substr(reply.start_line.find(' ') + 1, 3);
      const bool no_body = method == "HEAD" || status == "204" || status == "304" ||
                           status[0] == '1';
      size_t reply_size = reply.size;
      if (!no_body) {
        reply_size = ReadMessage(upstream, from_upstream, reply, true);
        if (reply_size == 0) {
          break;
        }
      }
      if (failed && action == Action::kGarbageAfterApply) {
        SendAll(fd, kGarbage);
        break;
      }
      if (failed && action == Action::kServerErrorAfterApply) {
        SendError(fd, Action::kServerError);
        break;
      }
      if (failed && action == Action::kHoldAnswer) {
        ++answers_held_;
        std::unique_lock<std::mutex> lock(mutex_);
        release_.wait_for(lock, std::chrono::seconds(hold_seconds),
                          [this] { return released_ || stopping_.load(); });
      }
      if (failed && action == Action::kDropMidAnswer) {
        // The peer has done the request; its answer is cut off halfway.
        SendAll(fd, from_upstream.substr(0, reply_size / 2));
        break;
      }
      if (failed && action == Action::kTrickle && trickle_ms > 0) {
        bool sent = true;
        for (size_t i = 0; sent && i < reply_size; ++i) {
          sent = !stopping_ && SendAll(fd, from_upstream.substr(i, 1));
          std::this_thread::sleep_for(std::chrono::milliseconds(trickle_ms));
        }
        if (!sent) {
          break;
        }
      } else if (!SendAll(fd, from_upstream.substr(0, reply_size))) {
        break;
      }
      from_upstream.erase(0, reply_size);
    }
    Close(fd);
    if (upstream >= 0) {
      Close(upstream);
    }
  }

  void Close(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  }

  // Bytes with no status line in front of them (curl: "Received HTTP/0.9 when not allowed").
  static constexpr const char* kGarbage = "\x17\x03\x03garbled reply bytes\r\n\r\n";

  const int upstream_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::condition_variable release_;  // signalled by Release and the destructor
  bool released_ = false;
  std::atomic<size_t> answers_held_{0};
  std::atomic<size_t> held_done_{0};
  std::thread acceptor_;
  std::mutex mutex_;  // guards faults_, failed_, seen_, seen_header_names_, open_fds_, workers_,
                      // random_, released_
  std::mt19937 random_{1};
  std::vector<Armed> faults_;
  std::vector<std::string> failed_;
  std::atomic<uint64_t> request_body_bytes_{0};
  std::vector<std::string> seen_;
  std::vector<std::vector<std::string>> seen_header_names_;  // of each of seen_, in its order
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
};

}  // namespace tovi::testing
