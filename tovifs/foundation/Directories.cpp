// Per-user directories. Variables are read with ::getenv: the operating system's environment
// is the one the mounting user started the process with; changes made through the volume go to
// the environment store only and so never redirect these paths.
#include "tovifs/foundation/Directories.h"
#include "tovifs/foundation/ProcessLogger.h"

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace tovi {

namespace {

const char* StartupEnv(const char* name) {
  return ::getenv(name);
}

std::string DirectoryPart(const std::string& path) {
  size_t slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
  if (slash == std::string::npos) {
    return "";
  }
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A directory we own, that is not a link and that nobody else may enter.
bool MakePrivateDirectory(const std::string& dir) {
  if (!CreateDirectories(dir, 0700)) {
    return false;
  }
  // Without the trailing "/", so that lstat sees a link itself rather than its target.
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return false;
  }
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
    return false;
  }
  return true;
}

struct ProcessTempCache {
  std::mutex mutex;  // guards every field below
  bool initialised = false;
  std::string last_source;
  std::string cached;
};

ProcessTempCache& TempCache() {
  static ProcessTempCache* cache = new ProcessTempCache();  // lives until exit
  return *cache;
}

}  // namespace

std::string WithTrailingSeparator(std::string path) {
  if (!path.empty() && path.back() != '/' && path.back() != '\\') {
    path.push_back('/');
  }
  return path;
}

bool CreateDirectories(const std::string& dir, int mode) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  std::vector<std::string> missing;
  std::string level = path;
  while (true) {
    if (::mkdir(level.c_str(), mode) == 0) {
      break;
    }
    if (errno == EEXIST) {
      break;
    }
    if (errno != ENOENT) {
      return false;
    }
    missing.push_back(level);
    level = DirectoryPart(level);
    if (level.empty() || level == "/") {
      break;
    }
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) {
      return false;
    }
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

std::string GetHomeDirectory(bool warn) {
  std::string home;
  const char* env = StartupEnv("HOME");
  if (env != nullptr && *env != '\0') {
    home = env;
  } else {
    std::vector<char> buffer(16384);
    struct passwd pw;
    struct passwd* result = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &result) == 0 &&
        result != nullptr && result->pw_dir != nullptr) {
      home = result->pw_dir;
    }
  }
  if (home.empty()) {
    if (warn) {
      LogPrintf(kLogWarning, "Warning: Could not find user home directory.");
    }
    return "";
  }
  return WithTrailingSeparator(home);
}

std::string GetLocalAppDataDirectory(bool warn) {
  const char* env = StartupEnv("XDG_CONFIG_HOME");
  // Relative XDG values are invalid and ignored.
  if (env != nullptr && env[0] == '/') {
    return WithTrailingSeparator(env);
  }
  std::string home = GetHomeDirectory(false);
  if (home.empty()) {
    if (warn) {
      LogPrintf(kLogWarning, "Warning: Could not find user config directory.");
    }
    return "";
  }
  return home + ".config/";
}

std::string GetConfigDirectory(bool warn) {
  const char* env = StartupEnv("TOVI_CONFIG_HOME");
  if (env != nullptr) {
    return WithTrailingSeparator(env);
  }
  return GetLocalAppDataDirectory(warn) + "Quillbridge/";
}

std::string GetCredentialsDirectory(bool warn) {
  struct stat st;
  const char* env = StartupEnv("TOVI_CREDENTIALS");
  if (env != nullptr && *env != '\0' && ::stat(env, &st) == 0) {
    return WithTrailingSeparator(env) + "bindpoint/";
  }
  std::string config = GetConfigDirectory(warn);
  if (config.empty()) {
    return "";
  }
  std::string path = config + "creds/bindpoint/";
  return ::stat(path.c_str(), &st) == 0 ? path : "";
}

std::string GetUserStateDirectory() {
  const char* runtime = StartupEnv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    std::string dir = WithTrailingSeparator(runtime) + "quillbridge/";
    if (MakePrivateDirectory(dir)) {
      return dir;
    }
  }
  // No usable runtime directory (unset, missing, or something else planted in our place).
  std::string home = GetHomeDirectory(false);
  if (home.empty()) {
    return "";
  }
  std::string dir = home + ".cache/quillbridge/";
  return MakePrivateDirectory(dir) ? dir : "";
}

namespace {
// $XDG_DATA_HOME/quillbridge/<leaf>, else ~/.local/share/quillbridge/<leaf>, as a name ("" without
// a home).
std::string UserDataDirectoryName(const char* leaf) {
  std::string base;
  const char* data = StartupEnv("XDG_DATA_HOME");
  // Relative XDG values are invalid and ignored.
  if (data != nullptr && data[0] == '/') {
    base = WithTrailingSeparator(data);
  } else {
    const std::string home = GetHomeDirectory(false);
    if (home.empty()) {
      return "";
    }
    base = home + ".local/share/";
  }
  return base + "quillbridge/" + leaf;
}

// The same directory, made private.
std::string UserDataDirectory(const char* leaf) {
  std::string dir = UserDataDirectoryName(leaf);
  return !dir.empty() && MakePrivateDirectory(dir) ? dir : "";
}
}  // namespace

std::string GetRecoveryDirectory() { return UserDataDirectory("recovery/"); }

std::string GetPrivateRecoveryDirectory() {
  std::string dir = UserDataDirectoryName("recovery/");
  if (dir.empty()) {
    return "";
  }
  // What MakePrivateDirectory leaves behind, looked at without making anything: asked at the
  // close of every written file, where the directory is nearly always there already.
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) == 0) {
    return dir;
  }
  return GetRecoveryDirectory();
}

std::string GetUploadJournalDirectory() { return UserDataDirectory("uploads/"); }

std::string GetSystemTempPath() {
  return GetUserStateDirectory();
}

std::string GetProcessTempDirectory() {
  std::string source = GetSystemTempPath();
  if (source.empty()) {
    return "";
  }
  ProcessTempCache& cache = TempCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (cache.initialised && source == cache.last_source) {
    return cache.cached;
  }
  cache.initialised = true;
  cache.last_source = source;
  cache.cached.clear();
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) {
    if (!CreateDirectories(source, 0700)) {
      return "";
    }
  } else if (!S_ISDIR(st.st_mode) || ::access(source.c_str(), W_OK | X_OK) != 0) {
    return "";
  }
  cache.cached = source;
  return source;
}

}  // namespace tovi
