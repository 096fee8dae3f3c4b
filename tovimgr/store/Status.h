// The error value of tovimgr: success, a failure text, and optionally the exit code the
// process ends with when the failure reaches the command line.
#pragma once

#include <string>
#include <utility>

namespace tovi::mgr {

// A plain value type.
struct Status {
  bool ok = true;
  std::string text;
  int exit_code = -1;  // -1: a failure without an exit code of its own

  static Status Ok() { return {}; }
  static Status Fail(std::string text) { return {false, std::move(text), -1}; }
  static Status Exit(int code, std::string text) { return {false, std::move(text), code}; }
  explicit operator bool() const { return ok; }
};

}  // namespace tovi::mgr
