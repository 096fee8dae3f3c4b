// Runs a short Python program and returns what it prints: values the tests compare against are
// computed there independently (hashlib, a bitwise CRC, the cryptography package).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace tovi::notify::testing_support {

inline std::string HexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

// The program gets its arguments (as hex strings) in sys.argv[1:].
inline std::string RunPython(const std::string& program, const std::vector<std::string>& args) {
  std::string command = "python3 -c '" + program + "'";
  for (const std::string& a : args) {
    command += " " + a;
  }
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
    out.append(buf, n);
  }
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
    out.pop_back();
  }
  return out;
}

}  // namespace tovi::notify::testing_support
