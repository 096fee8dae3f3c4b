// The notification message format: the event batch (plaintext), the encrypted message body
// (version, AES-256-GCM ciphertext, tag, initialisation vector) and the length-prefixed framing
// of the watch stream, with the reader that cuts a stream into messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tovifs/notify/FsEvent.h"

namespace tovi::notify {

inline constexpr size_t kMaxFrameLength = 65536;
inline constexpr size_t kMaxReceiveBuffer = 262144;
inline constexpr size_t kCompactAfter = 4096;
inline constexpr uint32_t kMaxEventsPerMessage = 10000;
inline constexpr int64_t kMaxEventAgeUs = 120'000'000;
inline constexpr size_t kIvBytes = 12;
inline constexpr size_t kTagBytes = 16;

// The initialisation vectors of one sender: a random base, XORed in bytes 0..7 with a counter
// that starts at 0. Thread-safe.
class IvSequence {
 public:
  IvSequence();
  explicit IvSequence(std::string base);  // a 12-byte base (tests)
  std::string Next();

 private:
  std::mutex mutex_;  // guards counter_
  std::string base_;
  uint64_t counter_ = 0;
};

// The message body for `events` under the 32-byte `key` and vector `iv`; empty on failure
// (logged). An event whose byte form cannot be written fails the whole body.
std::string EncryptEvents(const std::string& key, const std::string& iv,
                          const std::vector<FsEvent>& events);

// The length prefix of a frame of `length` bytes.
std::string EncodeFrameLength(uint32_t length);
// Decodes a prefix at `pos`: the number of prefix bytes (1 to 4) and the length, or 0 when the
// bytes there are not (yet) a complete valid prefix. `invalid` tells which (a byte that can
// never start or continue a prefix).
size_t DecodeFrameLength(const std::string& buffer, size_t pos, uint32_t* length,
                         bool* invalid = nullptr);

// Decrypts a body without its version field. On failure returns false with `error` set.
// Events older than kMaxEventAgeUs before `now_us` fail the message. `iv` receives the
// vector of an authenticated message.
bool DecryptEvents(const std::string& key, const std::string& payload, int64_t now_us,
                   std::vector<FsEvent>* events, std::string* error, std::string* iv = nullptr);

// Cuts a watch stream into messages and hands the events of each authenticated message to a
// handler. Keeps the vectors of accepted messages for the acceptance window, so a message
// replayed within it is dropped. Not thread-safe: one reader per watch, on the monitor thread.
class StreamReader {
 public:
  // Called for each event in message order; false stops the rest of that message.
  using Handler = std::function<bool(const FsEvent&)>;
  // The key is derived for each message from the bucket root and the 16-byte seed.
  StreamReader(std::string bucket_root, std::string seed);

  // Feeds one chunk. Returns false when the stream must be aborted (an oversized frame, a
  // full buffer, a byte that cannot start a length prefix); the buffer is then empty.
  bool Feed(const char* data, size_t size, int64_t now_us, const Handler& handler);
  // Forgets buffered bytes (a new watch request); the replay window stays.
  void ResetBuffer();

  struct Counters {
    uint64_t heartbeats = 0;
    uint64_t messages = 0;  // authenticated and handed over
    uint64_t dropped = 0;   // bad version, failed decryption, bad events
    uint64_t replays = 0;
    uint64_t aborts = 0;
  };
  const Counters& counters() const { return counters_; }
  static constexpr size_t kMaxRememberedIvs = 100000;

 private:
  void HandleBody(const std::string& body, int64_t now_us, const Handler& handler);
  // The level of a complaint about what the stream carried: what arrives is another party's
  // doing (a relay, a peer, a forger), not this mount's fault, so the first one is a WARNING
  // and the later ones of this reader are logged at the developer level.
  int ComplaintLevel();
  bool SeenRecently(const std::string& iv, int64_t now_us);

  std::string bucket_root_;
  std::string seed_;
  std::string buffer_;
  size_t pos_ = 0;
  std::unordered_map<std::string, int64_t> seen_;  // vector -> when accepted
  std::deque<std::pair<int64_t, std::string>> seen_order_;
  Counters counters_;
  uint64_t complaints_ = 0;
};

}  // namespace tovi::notify
