// Path splitting and the directory of the running program.
#include "tovifs/foundation/ModulePath.h"

#include <unistd.h>

#include <cctype>

namespace tovi {
namespace {

// Splits paths into directory and name, and finds the program's directory by giving the target of
// /proc/self/exe, or a fallback, to that same split. Both '/' and '\' count as separators.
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
    // When the current directory cannot be read, the path stays relative and is split as given.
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
    // The only separator was the first character: "/etc" gives "/" and "etc".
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
  // readlink cuts a long target without an error, so a result that fills all 4095 bytes counts as
  // a failure too.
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

}  // namespace tovi
