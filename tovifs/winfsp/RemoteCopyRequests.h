// The table of server-side copy requests that a client of the volume runs in three steps over
// extended attributes, keyed by random tokens.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tovi::frontend {

// Who issued a request: a token is honoured only for the process and user that registered it.
struct RequestOwner {
  uint64_t pid = 0;
  uint32_t uid = 0;
  bool operator==(const RequestOwner&) const = default;
};

struct RemoteCopyRequest {
  int32_t move = 0;  // 1 means move: the source goes after the copy
  std::string source;
  std::string target;
  int64_t created = 0;  // seconds since 1970
  int32_t value = 0;
  RequestOwner owner;
};

// Thread-safe: one mutex serialises every operation.
class RemoteCopyRequests {
 public:
  static constexpr int64_t kMaxAgeSeconds = 60;

  // Stores a request for `source` and returns its token; empty when the system gives no
  // random bytes. Old requests are swept first.
  std::string Register(const std::string& source, const RequestOwner& owner) {
    return Register(source, owner, Now());
  }
  // As above, with the registration time `now` (seconds since 1970).
  std::string Register(const std::string& source, const RequestOwner& owner, int64_t now);
  // A copy of the request of `token` when it exists and belongs to `owner`.
  std::optional<RemoteCopyRequest> Find(const std::string& token, const RequestOwner& owner);
  // The request of `token`, removed from the table, when it exists and belongs to `owner`.
  std::optional<RemoteCopyRequest> Take(const std::string& token, const RequestOwner& owner);
  // Stores the target and move flag; false when the token is unknown or not `owner`'s.
  bool SetTarget(const std::string& token, const RequestOwner& owner, const std::string& target,
                 int32_t move);
  void SetValue(const std::string& token, int32_t value);
  // When at least 60 seconds passed since the last sweep, drops the requests created more
  // than 60 seconds before `now`.
  void Sweep(int64_t now);
  size_t Size();

  // 32 lowercase hexadecimal digits from 16 random bytes of the system; empty on failure.
  static std::string NewToken();
  static int64_t Now();

 private:
  std::mutex mutex_;  // guards requests_ and last_sweep_
  std::unordered_map<std::string, RemoteCopyRequest> requests_;
  int64_t last_sweep_ = 0;
};

RemoteCopyRequests& GlobalRemoteCopyRequests();

}  // namespace tovi::frontend
