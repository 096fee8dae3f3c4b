// The libcurl transport behind HttpClient.
#include "cloudapi/http/HttpClient.h"

#include <curl/curl.h>
#if defined(__linux__)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi::http {

namespace {

constexpr size_t kMaxErrorBody = 1 << 20;  // error answers are small; keep at most 1 MiB
// libcurl's own bounds for CURLOPT_BUFFERSIZE are 1 KiB .. 10 MiB; less than its 16 KiB
// default only slows transfers down.
constexpr uint32_t kMinReceiveBuffer = 16 * 1024;
constexpr uint32_t kMaxReceiveBuffer = 10 * 1024 * 1024;
// Largest announced length a collected body is reserved for up front.
constexpr curl_off_t kMaxReserve = curl_off_t{1} << 32;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Puts the socket into quick-ACK mode: an ACK the kernel holds back goes out now, and the next
// segments are acknowledged as they arrive. Best effort; nothing to do where the option is
// unknown.
void ArmQuickAck(curl_socket_t socket) {
#if defined(__linux__) && defined(TCP_QUICKACK)
  if (socket != CURL_SOCKET_BAD) {
    const int one = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
#else
  (void)socket;
#endif
}

// `user` is the handle's socket slot (see HandlePool::SocketSlot): the connection's socket is
// remembered there so that later answers on the kept-alive connection can re-arm it.
int QuickAckSocketOption(void* user, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    *static_cast<curl_socket_t*>(user) = socket;
    ArmQuickAck(socket);
  }
  return CURL_SOCKOPT_OK;
}

// Forgets the remembered socket before its number can be reused by anything else.
int CloseRememberedSocket(void* user, curl_socket_t socket) {
  auto* slot = static_cast<curl_socket_t*>(user);
  if (*slot == socket)
    *slot = CURL_SOCKET_BAD;
#if defined(_WIN32)
  return closesocket(socket);
#else
  return close(socket);
#endif
}

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool Unbase64(std::string_view in, std::string* out) {
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=')
      break;
    const char* p = std::strchr(kBase64, c);
    if (c == 0 || p == nullptr)
      return false;
    acc = (acc << 6) | uint32_t(p - kBase64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return true;
}

TransportStatus MapCurlCode(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return TransportStatus::kOk;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:  // a scheme refused before sending (Perform: after it)
      return TransportStatus::kInvalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
      return TransportStatus::kConnectFailed;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportStatus::kTimedOut;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
      return TransportStatus::kTlsFailed;
    case CURLE_SEND_ERROR:
    case CURLE_READ_ERROR:
      return TransportStatus::kSendFailed;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:  // bytes that are no HTTP answer
      return TransportStatus::kReceiveFailed;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
      return TransportStatus::kAborted;
    default:
      return TransportStatus::kOther;
  }
}

// Per-attempt state the curl callbacks work on.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  CURL* handle = nullptr;
  size_t body_offset = 0;  // bytes of request->body already handed to curl
  bool aborted_by_caller = false;
  // With quick-ACK on: the handle's socket slot, re-armed when a status line arrives.
  curl_socket_t* quick_ack_socket = nullptr;
  bool status_known = false;  // the final status line of this answer has been read
  // The empty line that ends the answer's headers has been read. libcurl takes an answer
  // without a body (HEAD) whose connection closes inside its headers as complete.
  bool head_ended = false;
  bool checked = false;       // request->check has seen this answer
  uint64_t max_body = 0;      // bound of a collected successful body; 0: none
  bool too_large = false;     // the collected body passed max_body
};

size_t HeaderCallback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    t->head_ended = true;
    return n;
  }
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after 100 Continue, say): only the last answer's headers count.
    t->response->headers.clear();
    t->head_ended = false;
    if (t->quick_ack_socket != nullptr) {
      // Acknowledge the headers now: a server with Nagle's algorithm on holds the rest of a
      // small answer until they are.
      ArmQuickAck(*t->quick_ack_socket);
    }
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return n;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(), LowerAscii);
  std::string value(Trim(line.substr(colon + 1)));
  auto [it, inserted] = t->response->headers.emplace(name, value);
  if (!inserted)
    it->second += ", " + value;
  return n;
}

size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->status_known) {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    t->response->status = status;
    t->status_known = true;
  }
  if (t->request->check && !t->checked) {
    t->checked = true;
    if (!t->request->check(t->response->status, t->response->headers)) {
      t->aborted_by_caller = true;
      return 0;
    }
  }
  t->response->body_bytes += static_cast<int64_t>(n);
  if (t->request->progress) {
    // libcurl reports progress only between bursts of reads, which with a large receive
    // buffer can be the whole body: ask here too, so that a caller's abort takes effect within
    // one buffer.
    curl_off_t total = 0;
    curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    if (!t->request->progress(t->response->body_bytes, total > 0 ? total : 0, 0, 0)) {
      t->aborted_by_caller = true;
      return 0;
    }
  }
  const bool success = t->response->status >= 200 && t->response->status < 300;
  if (success && t->request->sink) {
    if (!t->request->sink(data, n)) {
      t->aborted_by_caller = true;
      return 0;  // makes curl stop with CURLE_WRITE_ERROR
    }
    return n;
  }
  if (!success && t->response->body.size() + n > kMaxErrorBody) {
    return n;  // drop the excess of an oversized error body rather than fail the answer
  }
  if (success && t->max_body > 0 && t->response->body.size() + n > t->max_body) {
    // Growing further would let a server fill the memory of the process.
    t->too_large = true;
    return 0;
  }
  if (success && t->response->body.empty()) {
    // A collected body is sized once from the announced length rather than grown by doubling
    // (each doubling copies everything received so far).
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0 && length <= kMaxReserve) {
      if (t->max_body > 0 && static_cast<uint64_t>(length) > t->max_body) {
        t->too_large = true;  // announced longer than the bound: refused before it arrives
        return 0;
      }
      t->response->body.reserve(static_cast<size_t>(length));
    }
  }
  t->response->body.append(data, n);
  return n;
}

size_t ReadCallback(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t room = size * count;
  const HttpRequest& r = *t->request;
  if (r.body_source) {
    const int64_t got = r.body_source(buffer, room);
    if (got < 0 || static_cast<size_t>(got) > room) {
      t->aborted_by_caller = true;
      return CURL_READFUNC_ABORT;
    }
    return static_cast<size_t>(got);
  }
  const size_t left = r.body.size() - t->body_offset;
  const size_t n = std::min(left, room);
  std::memcpy(buffer, r.body.data() + t->body_offset, n);
  t->body_offset += n;
  return n;
}

int SeekCallback(void* user, curl_off_t offset, int origin) {
  // curl rewinds the body when it must resend it (after an auth or redirect answer); only
  // in-memory bodies can do so.
  auto* t = static_cast<Transfer*>(user);
  if (t->request->body_source || origin != SEEK_SET || offset < 0 ||
      static_cast<size_t>(offset) > t->request->body.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->body_offset = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int ProgressCallbackThunk(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                          curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->request->progress)
    return 0;
  if (!t->request->progress(dlnow, dltotal, ulnow, ultotal)) {
    t->aborted_by_caller = true;
    return 1;
  }
  return 0;
}

}  // namespace

const char* TransportStatusName(TransportStatus status) {
  switch (status) {
    case TransportStatus::kOk:
      return "ok";
    case TransportStatus::kInvalidRequest:
      return "invalid request";
    case TransportStatus::kConnectFailed:
      return "connect failed";
    case TransportStatus::kTimedOut:
      return "timed out";
    case TransportStatus::kTlsFailed:
      return "TLS verification failed";
    case TransportStatus::kSendFailed:
      return "send failed";
    case TransportStatus::kReceiveFailed:
      return "receive failed";
    case TransportStatus::kAborted:
      return "aborted";
    case TransportStatus::kPoolExhausted:
      return "connection pool exhausted";
    case TransportStatus::kBodyTooLarge:
      return "answer too large";
    case TransportStatus::kOther:
      break;
  }
  return "transport error";
}

bool IsRetryableTransport(TransportStatus status) {
  switch (status) {
    case TransportStatus::kConnectFailed:
    case TransportStatus::kTimedOut:
    case TransportStatus::kSendFailed:
    case TransportStatus::kReceiveFailed:
    case TransportStatus::kPoolExhausted:
    case TransportStatus::kOther:
      return true;
    case TransportStatus::kOk:
    case TransportStatus::kInvalidRequest:
    case TransportStatus::kTlsFailed:
    case TransportStatus::kAborted:
    case TransportStatus::kBodyTooLarge:
      return false;
  }
  return false;
}

bool IsValidHeaderName(std::string_view name) {
  if (name.empty())
    return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!ok || c == 0)
      return false;
  }
  return true;
}

bool IsValidHeaderValue(std::string_view value) {
  if (!value.empty() && (value.front() == ' ' || value.back() == ' '))
    return false;
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f)
      return false;
  }
  return true;
}

namespace {

constexpr std::string_view kEncodedHead = "=?UTF-8?B?";
constexpr std::string_view kEncodedTail = "?=";

// The decoded bytes of `value` when it is exactly the encoded form this client writes.
bool DecodeOwnForm(std::string_view value, std::string* decoded) {
  if (value.size() < kEncodedHead.size() + kEncodedTail.size() ||
      value.substr(0, kEncodedHead.size()) != kEncodedHead ||
      value.substr(value.size() - kEncodedTail.size()) != kEncodedTail) {
    return false;
  }
  const std::string_view text =
      value.substr(kEncodedHead.size(), value.size() - kEncodedHead.size() - kEncodedTail.size());
  if (!Unbase64(text, decoded))
    return false;
  return Base64(*decoded) == text;  // canonical: the encoder writes exactly this
}

}  // namespace

bool HeaderValueNeedsEncoding(std::string_view value) {
  if (!IsValidHeaderValue(value))
    return true;
  std::string decoded;
  // Recursion on a shorter value: ends.
  return DecodeOwnForm(value, &decoded) && HeaderValueNeedsEncoding(decoded);
}

std::string EncodeHeaderValue(std::string_view value) {
  if (!HeaderValueNeedsEncoding(value))
    return std::string(value);
  return std::string(kEncodedHead) + Base64(value) + std::string(kEncodedTail);
}

bool ParseDecimalSize(std::string_view text, int64_t* value) {
  if (text.empty() || text.size() > 19)
    return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > static_cast<uint64_t>(INT64_MAX))
    return false;
  *value = static_cast<int64_t>(v);
  return true;
}

std::string DecodeHeaderValue(std::string_view value) {
  std::string decoded;
  if (DecodeOwnForm(value, &decoded) && HeaderValueNeedsEncoding(decoded))
    return decoded;
  return std::string(value);
}

// The idle handles of one client. Thread-safe.
class HandlePool {
 public:
  HandlePool(uint32_t limit, int64_t wait_ms)
      : limit_(std::max<uint32_t>(1, limit)), wait_ms_(wait_ms) {}
  ~HandlePool() {
    // Before the socket slots go: closing a connection writes its handle's slot.
    for (CURL* h : idle_)
      curl_easy_cleanup(h);
  }

  // Where the quick-ACK callbacks of handle `h` remember its connection's socket (the one
  // opened last); stays valid as long as the pool. Only the thread holding `h` uses it.
  curl_socket_t* SocketSlot(CURL* h) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<curl_socket_t>& slot = sockets_[h];
    if (!slot)
      slot = std::make_unique<curl_socket_t>(CURL_SOCKET_BAD);
    return slot.get();
  }

  // A handle for one request, or null when none became free within the wait limit.
  CURL* Acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(0, wait_ms_)),
                      [this] { return in_use_ < limit_; })) {
      return nullptr;
    }
    ++in_use_;
    if (!idle_.empty()) {
      CURL* h = idle_.back();
      idle_.pop_back();
      return h;
    }
    lock.unlock();
    CURL* h = curl_easy_init();
    if (h == nullptr) {
      lock.lock();
      --in_use_;
      cv_.notify_one();
    }
    return h;
  }

  // Returns a handle; its open connection stays cached in it for the next request.
  void Release(CURL* h) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(h);
    --in_use_;
    cv_.notify_one();
  }

 private:
  const uint32_t limit_;
  const int64_t wait_ms_;
  std::mutex mutex_;  // guards idle_, in_use_ and sockets_
  std::condition_variable cv_;
  std::vector<CURL*> idle_;
  std::unordered_map<CURL*, std::unique_ptr<curl_socket_t>> sockets_;
  uint32_t in_use_ = 0;
};

HttpClient::HttpClient(HttpClientConfig config) : config_(std::move(config)) {
  GlobalInit();
  pool_ = std::make_unique<HandlePool>(config_.max_connections, config_.pool_wait_timeout_ms);
  if (!config_.verify_tls && config_.warn_unverified_tls) {
    LogPrintf(kLogWarning, "TLS certificate verification is turned off for this client");
  }
}

HttpClient::~HttpClient() = default;

HttpResponse HttpClient::Perform(const HttpRequest& request) {
  HttpResponse response;
  for (const auto& [name, value] : request.headers) {
    if (!IsValidHeaderName(name) || !IsValidHeaderValue(value)) {
      response.transport = TransportStatus::kInvalidRequest;
      response.transport_message = "refused header '" +
                                   (IsValidHeaderName(name) ? name : std::string("?")) +
                                   "': control or non-ASCII characters, or leading or trailing blanks";
      return response;
    }
  }
  if (request.url.find_first_of("\r\n \t") != std::string::npos) {
    response.transport = TransportStatus::kInvalidRequest;
    response.transport_message = "refused URL with white space or control characters";
    return response;
  }

  CURL* h = pool_->Acquire();
  if (h == nullptr) {
    response.transport = TransportStatus::kPoolExhausted;
    response.transport_message = "no connection became free in time";
    return response;
  }

  Transfer t;
  t.request = &request;
  t.response = &response;
  t.handle = h;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  if (config_.quick_ack) {
    curl_socket_t* slot = pool_->SocketSlot(h);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, QuickAckSocketOption);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, slot);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, CloseRememberedSocket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, slot);
    t.quick_ack_socket = slot;
  }
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Object keys may hold "." and ".." segments; they name objects, not directories, so the
  // path goes out exactly as built.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // libcurl allocates the receive buffer for each transfer and frees it at the end: one of
  // 512 KiB is a mapping of its own, whose removal interrupts every core the process runs on.
  // Only a GET's answer carries an object or a listing; the others' answers are a few hundred
  // bytes (an upload's ETag, a HEAD's headers), for which the smallest buffer is as fast.
  const uint32_t receive_buffer =
      request.method == "GET" ? config_.receive_buffer_bytes : kMinReceiveBuffer;
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE,
                   static_cast<long>(std::clamp<uint32_t>(receive_buffer, kMinReceiveBuffer,
                                                          kMaxReceiveBuffer)));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connect_timeout_ms));
  const int64_t stall_ms =
      request.stall_timeout_ms >= 0 ? request.stall_timeout_ms : config_.stall_timeout_ms;
  if (stall_ms > 0) {
    const long seconds = static_cast<long>((stall_ms + 999) / 1000);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, seconds);
  }
  const bool collected_answer =
      !request.sink && (request.method == "GET" || request.method == "HEAD");
  const int64_t total_ms = request.total_timeout_ms >= 0
                               ? request.total_timeout_ms
                               : (collected_answer ? config_.answer_timeout_ms : 0);
  if (total_ms > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total_ms));
  if (!request.sink) {
    t.max_body = request.max_body_bytes >= 0 ? static_cast<uint64_t>(request.max_body_bytes)
                                             : config_.max_collected_body_bytes;
  }
  curl_easy_setopt(h, CURLOPT_USERAGENT,
                   config_.user_agent.empty() ? "quillbridge/0.1" : config_.user_agent.c_str());
  if (!config_.ca_file.empty())
    curl_easy_setopt(h, CURLOPT_CAINFO, config_.ca_file.c_str());
  if (!config_.verify_tls) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  std::string proxy_url;
  if (!config_.proxy.host.empty()) {
    proxy_url = (config_.proxy.scheme.empty() ? std::string("http") : config_.proxy.scheme) +
                "://" + config_.proxy.host;
    if (config_.proxy.port != 0)
      proxy_url += ":" + std::to_string(config_.proxy.port);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy_url.c_str());
    if (!config_.proxy.user.empty()) {
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, config_.proxy.user.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, config_.proxy.password.c_str());
    }
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // no proxy from curl's own environment look-up
  }

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, ProgressCallbackThunk);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, request.progress ? 0L : 1L);

  const std::string& m = request.method;
  if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (m == "PUT" || m == "POST" || m == "PATCH") {
    const int64_t size =
        request.body_source ? request.body_size : static_cast<int64_t>(request.body.size());
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadCallback);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, SeekCallback);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    if (m != "PUT")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  const CURLcode code = curl_easy_perform(h);
  curl_slist_free_all(headers);

  if (code == CURLE_OK && !t.head_ended) {
    // Headers cut off are no answer: a missing Content-Length would read as an empty object.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    response.transport = TransportStatus::kReceiveFailed;
    response.transport_message = "the connection closed inside the answer's headers";
  } else if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    response.transport = TransportStatus::kOk;
  } else if (t.too_large) {
    response.transport = TransportStatus::kBodyTooLarge;
    response.transport_message = "the answer's body is longer than the bound of " +
                                 std::to_string(t.max_body) + " bytes for an answer kept in memory";
    response.body.clear();
    response.body.shrink_to_fit();
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
  } else {
    response.transport = t.aborted_by_caller ? TransportStatus::kAborted : MapCurlCode(code);
    // libcurl answers bytes without a status line ("Received HTTP/0.9 when not allowed") with
    // the code of a URL scheme it refuses. Once the request went out that is a broken answer:
    // the peer may have done the request, and another try may get its real answer.
    long sent = 0;
    if (code == CURLE_UNSUPPORTED_PROTOCOL &&
        curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent > 0)
      response.transport = TransportStatus::kReceiveFailed;
    response.transport_message = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    // libcurl refuses a header line beyond its bound as "Out of memory": the answer is the
    // service's (or a middlebox's) and another try gets the same, so it is named as such.
    if (code == CURLE_OUT_OF_MEMORY && !t.head_ended) {
      response.transport = TransportStatus::kBodyTooLarge;
      response.transport_message = "the answer's headers are larger than the client takes (a "
                                   "header line over 100 KiB; libcurl: " +
                                   response.transport_message + ")";
    }
    if (code == CURLE_OPERATION_TIMEDOUT && total_ms > 0) {
      const int64_t elapsed_ms = [&] {
        curl_off_t us = 0;
        curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &us);
        return static_cast<int64_t>(us / 1000);
      }();
      if (elapsed_ms + 500 >= total_ms) {
        response.transport_message = "the server did not answer within " +
                                     std::to_string((total_ms + 999) / 1000) + " s (" +
                                     response.transport_message + ")";
      }
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
  }
  // The handle no longer points at this attempt's state once it is back in the pool.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  pool_->Release(h);
  return response;
}

}  // namespace tovi::http
