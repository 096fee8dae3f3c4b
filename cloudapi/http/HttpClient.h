// The HTTP transport under every cloud wire client: a pool of reusable connections per client,
// streaming request and response bodies, connect and stall time-outs, proxies and TLS settings.
// The client performs exactly one attempt per call; retrying is the caller's business.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovi::http {

// Request headers in the order they are sent (name, value).
using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Response headers by lower-case name; repeated headers are joined with ", ".
using HeaderMap = std::map<std::string, std::string>;

// Proxy for every request of a client. An empty host means no proxy.
struct ProxySettings {
  std::string scheme = "http";  // "http" or "https"
  std::string host;
  uint32_t port = 0;  // 0: the scheme's default port
  std::string user;
  std::string password;  // never logged
};

struct HttpClientConfig {
  // Largest number of requests in flight at once; each one holds a pooled handle whose
  // connection stays open between requests (HTTP/1.1 keep-alive).
  uint32_t max_connections = 64;
  // Time allowed to establish a connection (TCP and TLS).
  int64_t connect_timeout_ms = 10000;
  // A transfer that moves no byte for this long is ended; 0 turns the check off. There is
  // deliberately no limit on the total time, so large bodies are never cut.
  int64_t stall_timeout_ms = 30000;
  // The longest a request whose answer is collected in memory (a GET or HEAD without a body
  // sink: listings, metadata, small answers) may take from start to end; past it the transfer
  // ends as kTimedOut, also when bytes still trickle in. 0 turns the bound off.
  int64_t answer_timeout_ms = 30000;
  // The largest successful answer body collected in memory (a request without a body sink);
  // a longer one ends the transfer as kBodyTooLarge once past the bound instead of growing.
  // 0 turns the bound off.
  uint64_t max_collected_body_bytes = uint64_t{64} << 20;
  // Longest wait for a free pooled handle when max_connections requests are in flight.
  int64_t pool_wait_timeout_ms = 300000;
  // Size of the receive buffer of each GET: the largest portion a body sink is handed at
  // once and the most one read from the socket takes. Small buffers cost one system call and
  // one sink call per 16 KiB; clamped to 16 KiB .. 10 MiB. The other methods' answers, a few
  // hundred bytes as a rule, are received with 16 KiB.
  uint32_t receive_buffer_bytes = 512 * 1024;
  // Acknowledge received data at once instead of after the kernel's delayed-ACK time (Linux's
  // TCP_QUICKACK, set on every new connection and again when each answer's status line
  // arrives, since the kernel leaves quick-ACK mode on its own). A server that keeps Nagle's
  // algorithm on sends the body of a small answer only after its headers are acknowledged, so
  // without this a small answer on a kept-alive connection waits ~40 ms. Ignored elsewhere.
  bool quick_ack = true;
  std::string user_agent;  // empty: "quillbridge/0.1"
  std::string ca_file;     // empty: the system's default bundle
  bool verify_tls = true;  // false logs a warning when the client is made...
  // ...unless this is false: an owner of several clients warns once for all of them.
  bool warn_unverified_tls = true;
  ProxySettings proxy;
};

// What ended an attempt short of a complete HTTP answer.
enum class TransportStatus {
  kOk,              // an HTTP answer arrived (any status)
  kInvalidRequest,  // refused before sending (bad URL, header name or value)
  kConnectFailed,   // name resolution or connection failed
  kTimedOut,        // connect time-out or stall time-out
  kTlsFailed,       // the peer's certificate failed verification (or the CA file is unusable)
  kSendFailed,      // the connection broke while sending
  kReceiveFailed,   // the connection broke while receiving
  kAborted,         // the progress callback or the body sink asked to stop
  kPoolExhausted,   // no pooled handle became free in time
  kBodyTooLarge,    // a collected answer body passed its size bound
  kOther,
};

const char* TransportStatusName(TransportStatus status);
// Network trouble that another attempt may cure.
bool IsRetryableTransport(TransportStatus status);

// Supplies the request body in portions: fills up to `size` bytes at `buffer` and returns
// the count (0 at the end), or -1 to abort the request.
using BodySource = std::function<int64_t(char* buffer, size_t size)>;
// Receives the response body of a successful (2xx) answer; returns false to abort.
using BodySink = std::function<bool(const char* data, size_t size)>;
// Checks an answer's status and headers once, before the first byte of its body is handed
// over (to the sink or the collected body); returns false to abort the transfer.
using ResponseCheck = std::function<bool(int64_t status, const HeaderMap& headers)>;
// Called while data moves, with bytes received, expected, sent and to send (0 when unknown);
// returns false to abort the transfer.
using ProgressCallback =
    std::function<bool(int64_t down_now, int64_t down_total, int64_t up_now, int64_t up_total)>;

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, PUT, POST, PATCH, DELETE
  std::string url;
  HeaderList headers;
  // Body: either `body` (kept alive by the caller until Perform returns) or `body_source`
  // with `body_size` bytes. PUT, POST and PATCH always send a Content-Length.
  std::string_view body;
  BodySource body_source;
  int64_t body_size = 0;
  // Optional per-attempt streaming of a successful answer's body; without it the body is
  // collected in HttpResponse::body. Error answers are always collected.
  BodySink sink;
  ProgressCallback progress;
  ResponseCheck check;
  // The stall time-out of this request; -1 takes the client's. For a request whose answer
  // comes only once the service has done long work (a compose of large objects).
  int64_t stall_timeout_ms = -1;
  // The bound on the whole request; -1 takes the client's answer_timeout_ms for a GET or HEAD
  // without a sink and none for the others; 0: none.
  int64_t total_timeout_ms = -1;
  // The size bound of a collected answer body; -1 takes the client's max_collected_body_bytes;
  // 0: none.
  int64_t max_body_bytes = -1;
};

struct HttpResponse {
  TransportStatus transport = TransportStatus::kOther;
  std::string transport_message;  // curl's explanation when transport is not kOk
  int64_t status = 0;             // HTTP status code, 0 without an answer
  HeaderMap headers;
  std::string body;        // collected body (see HttpRequest::sink)
  int64_t body_bytes = 0;  // body bytes received, sink or not

  bool Answered() const { return transport == TransportStatus::kOk; }
};

// True when `name` is an HTTP token (letters, digits and !#$%&'*+-.^_`|~).
bool IsValidHeaderName(std::string_view name);
// True when `value` goes out and is signed exactly as it is: visible ASCII and inner spaces
// only. Refused: control bytes (tab included: servers sign it as a tab, the canonical form as a
// space), non-ASCII bytes, and leading or trailing spaces (HTTP trims them, and libcurl drops a
// value made only of spaces). The empty value is valid.
bool IsValidHeaderValue(std::string_view value);

// Values of user metadata travel as themselves or as the MIME encoded-word
// "=?UTF-8?B?<base64>?=" of their bytes. The rule that makes every value round-trip:
// - a value is encoded when it is not a valid header value, or when it looks like an encoded
//   value itself (so that reading it back cannot mistake it for one);
// - a value read back is decoded only when it is exactly that form (upper-case "UTF-8" and
//   "B", canonical padded base64) and its decoded bytes are a value that would have been
//   encoded. Any other value, "=?UTF-8?Q?...?=" and "=?utf-8?b?...?=" included, and an ASCII
//   value that merely looks encoded, comes back unchanged.
bool HeaderValueNeedsEncoding(std::string_view value);
std::string EncodeHeaderValue(std::string_view value);
std::string DecodeHeaderValue(std::string_view value);

// A size as a service writes it in a listing or a header: decimal digits only (at least one),
// within 63 bits. False otherwise (a sign, a tail, too many digits): a size read from anything
// else would show bytes an object lacks, or hide bytes it has.
bool ParseDecimalSize(std::string_view text, int64_t* value);

class HandlePool;

// One client with its own handle pool. Thread-safe: Perform may be called from any number of
// threads; at most max_connections run at once and the others wait (bounded) for a handle.
// The client must outlive every Perform call made through it.
class HttpClient {
 public:
  explicit HttpClient(HttpClientConfig config);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and waits for its answer. Never throws; every failure is reported in
  // the response's transport field. Header names or values that fail the checks above make
  // the request kInvalidRequest without sending anything.
  HttpResponse Perform(const HttpRequest& request);

  const HttpClientConfig& config() const { return config_; }

 private:
  HttpClientConfig config_;
  std::unique_ptr<HandlePool> pool_;
};

}  // namespace tovi::http
