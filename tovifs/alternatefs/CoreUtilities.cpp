// Small shared services of the file-system core.
#include "tovifs/alternatefs/CoreUtilities.h"

#include "tovifs/foundation/CLOUDURI.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace tovi {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsAbsolute(const std::string& path) {
  if (!path.empty() && IsSeparator(path[0])) {
    return true;
  }
  return path.size() >= 3 && isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         IsSeparator(path[2]);
}

}  // namespace

bool SplitPathDirFile(std::string path, std::string* directory, std::string* name,
                      bool absolutize) {
  if (absolutize && !path.empty() && !IsAbsolute(path)) {
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) != nullptr) {
      std::string base = cwd;
      if (base.empty() || !IsSeparator(base.back())) {
        base += '/';
      }
      path = base + path;
    }
  }
  size_t s = path.find_last_of("/\\");
  if (s == std::string::npos) {
    *directory = path;
    *name = path;
  } else {
    *directory = path.substr(0, s);
    if (directory->empty()) {
      *directory = "/";
    }
    *name = path.substr(s + 1);
  }
  return !name->empty();
}

std::string GetModulePathOr(const char* fallback) {
  char buffer[4096] = {};
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  std::string path;
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof(buffer) - 1)) {
    path = std::string(fallback == nullptr ? "" : fallback).substr(0, sizeof(buffer) - 1);
  } else {
    path.assign(buffer, static_cast<size_t>(n));
  }
  std::string directory;
  std::string name;
  SplitPathDirFile(path, &directory, &name, true);
  return directory;
}

uint64_t StrToULong(const char* text) {
  int saved = errno;
  const char* p = text == nullptr ? "" : text;
  while (isspace(static_cast<unsigned char>(*p))) {
    ++p;
  }
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  if (!isdigit(static_cast<unsigned char>(*p))) {
    errno = saved;
    throw std::invalid_argument("StrToULong: no digits");
  }
  uint64_t value = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      errno = saved;
      throw std::out_of_range("StrToULong: value beyond 64 bits");
    }
    value = value * 10 + digit;
  }
  errno = saved;
  return negative ? uint64_t{0} - value : value;
}

std::string CloudUriToFullString(const CLOUDURI& location) {
  std::string joined = location.prefix;
  if (!joined.empty() && joined.back() != '/' && !location.name.empty() &&
      location.name.front() != '/') {
    joined += '/';
  }
  joined += location.name;
  if (!joined.empty() && joined.front() == '/') {
    joined.erase(0, 1);
  }
  return location.ToString() + joined;
}

uint32_t GetDownloadChunkSize() {
  uint64_t mebibytes = 8;
  const char* value = getenv("TOVI_DL_CHUNK_SZ");
  if (value != nullptr) {
    try {
      mebibytes = StrToULong(value);
    } catch (const std::out_of_range&) {
      mebibytes = 16;
    } catch (const std::invalid_argument&) {
      mebibytes = 8;
    }
  }
  if (mebibytes == 0) {
    mebibytes = 1;
  }
  if (mebibytes > 16) {
    mebibytes = 16;
  }
  return static_cast<uint32_t>(mebibytes << 20);
}

}  // namespace tovi
