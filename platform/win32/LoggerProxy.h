// An output stream for a one-off diagnostic line of the lowest layers. Everything written to it,
// line ends and flushes included, is dropped, and the stream never enters a failed state, so
// callers can write their line without checking anything.
#pragma once

#include <ostream>
#include <streambuf>

namespace tovi::win32 {
namespace logger_proxy_internal {

// Accepts and discards every character.
class DiscardBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type ch) override { return traits_type::not_eof(ch); }
  std::streamsize xsputn(const char_type*, std::streamsize count) override { return count; }
};

// Holds the buffer so that it is built before the stream that points at it.
struct BufferHolder {
  DiscardBuffer buffer;
};

}  // namespace logger_proxy_internal

// Thread-compatible: one stream per caller; no shared state.
class LoggerProxy : private logger_proxy_internal::BufferHolder, public std::ostream {
 public:
  explicit LoggerProxy(int level) : std::ostream(&buffer), level_(level) {}
  LoggerProxy(const LoggerProxy&) = delete;
  LoggerProxy& operator=(const LoggerProxy&) = delete;

  int Level() const { return level_; }

 private:
  int level_;
};

}  // namespace tovi::win32
