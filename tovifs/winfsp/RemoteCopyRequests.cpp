// The remote-copy request table.
#include "tovifs/winfsp/RemoteCopyRequests.h"

#include <errno.h>
#include <sys/random.h>

#include <ctime>

namespace tovi::frontend {
namespace {

// Keeps pending copy requests in one map under one mutex, so that a copy can be put together over
// several calls. Register stores a source under a random token, SetTarget adds the target and move
// flag, and Find or Take hands the request back, Take removing it as well. These three lookups
// answer a wrong owner exactly like an unknown token. The sweep helper expects its caller to hold
// the mutex already; Register and Sweep both run it, so abandoned requests go without a timer.
void SweepLocked(std::unordered_map<std::string, RemoteCopyRequest>& requests, int64_t& last_sweep,
                 int64_t now) {
  // With a last sweep at 1000, a call at 1059 returns here and one at 1060 walks the map. That
  // walk drops an entry created at 999 but keeps one created at 1000, whose age is exactly 60.
  // Lookups do not check the age, so an entry stays usable until a sweep removes it.
  if (now - last_sweep < RemoteCopyRequests::kMaxAgeSeconds) {
    return;
  }
  for (auto it = requests.begin(); it != requests.end();) {
    if (now - it->second.created > RemoteCopyRequests::kMaxAgeSeconds) {
      // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
      it = requests.erase(it);
    } else {
      ++it;
    }
  }
  last_sweep = now;
}

}  // namespace

std::string RemoteCopyRequests::NewToken() {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal; the loop continues
  // behind the bytes already received.
  while (got < sizeof(bytes)) {
    ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::string();
    }
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(32);
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0xF]);
  }
  return token;
}

int64_t RemoteCopyRequests::Now() {
  return static_cast<int64_t>(std::time(nullptr));
}

std::string RemoteCopyRequests::Register(const std::string& source, const RequestOwner& owner,
                                         int64_t now) {
  // Drawn before the lock is taken, so the system call does not hold up other users of the table.
  std::string token = NewToken();
  if (token.empty()) {
    return token;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  SweepLocked(requests_, last_sweep_, now);
  requests_[token] = RemoteCopyRequest{0, source, std::string(), now, 0, owner};
  return token;
}

std::optional<RemoteCopyRequest> RemoteCopyRequests::Find(const std::string& token,
                                                          const RequestOwner& owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = requests_.find(token);
  if (it == requests_.end() || !(it->second.owner == owner)) {
    return std::nullopt;
  }
  return it->second;
}

std::optional<RemoteCopyRequest> RemoteCopyRequests::Take(const std::string& token,
                                                          const RequestOwner& owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = requests_.find(token);
  if (it == requests_.end() || !(it->second.owner == owner)) {
    return std::nullopt;
  }
  // Moved out before the erase, which destroys the entry.
  RemoteCopyRequest request = std::move(it->second);
  requests_.erase(it);
  return request;
}

bool RemoteCopyRequests::SetTarget(const std::string& token, const RequestOwner& owner,
                                   const std::string& target, int32_t move) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = requests_.find(token);
  if (it == requests_.end() || !(it->second.owner == owner)) {
    return false;
  }
  it->second.target = target;
  it->second.move = move;
  return true;
}

void RemoteCopyRequests::SetValue(const std::string& token, int32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = requests_.find(token);
  if (it != requests_.end()) {
    it->second.value = value;
  }
}

void RemoteCopyRequests::Sweep(int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  SweepLocked(requests_, last_sweep_, now);
}

size_t RemoteCopyRequests::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

RemoteCopyRequests& GlobalRemoteCopyRequests() {
  // Never deleted, so the table stays valid for code that still runs during static destruction.
  static RemoteCopyRequests* table = new RemoteCopyRequests();
  return *table;
}

}  // namespace tovi::frontend
