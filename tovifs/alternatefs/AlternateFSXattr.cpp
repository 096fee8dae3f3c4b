// The extended attributes AlternateFS answers itself: selector letters on the internal letter
// lists, the cloud root directory (no attributes to read; "user.qb.setenv." names set variables
// of the mount, and their removal removes them), commands to a process's read-ahead cache
// through "user.tovi.ml." names, and the refusal of all attribute traffic under
// `xattrforcesidefile`. Everything else goes to the back end. The control names are accepted
// only from the mounting user or root.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "platform/win32/EnvStore.h"
#include "tovifs/alternatefs/AlternateFS.h"
#include "tovifs/alternatefs/AlternateFSOperations_internal.h"
#include "tovifs/alternatefs/FilePrefetchCache.h"
#include "tovifs/alternatefs/LetterList.h"
#include "tovifs/clientfs/AggregateClientFS.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/OptionSources.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/metadata/FileLists.h"
#include "tovifs/metadata/ReadAheadObjLevelCache.h"
#include "tovifs/notify/NotificationMonitor.h"

namespace tovi {
namespace {

// A cloud location, in the volume's form ("/tovi/s3/...", either separator) or as a URI
// ("s3://...").
bool IsCloudPathForTracking(std::string path) {
  // The parameter is taken by value, so turning backslashes into slashes changes only this copy;
  // the caller's path keeps its separators.
  std::replace(path.begin(), path.end(), '\\', '/');
  for (const char* scheme : {"s3", "gs", "az"}) {
    if (path.compare(0, 9, std::string("/tovi/") + scheme + "/") == 0 ||
        path.compare(0, 5, std::string(scheme) + "://") == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

// "1" registers a change watcher for the directory's location, "0" drops that registration.
// Only the mounting user or root may steer it.
int AlternateFS::TrackChanges(const std::string& resolved, const void* value, uint64_t size) {
  const int64_t caller = CallerUid();
  if (caller != 0 && caller != static_cast<int64_t>(getuid())) {
    errno = EPERM;
    return -1;
  }
  // A null pointer is accepted together with size 0, so that case must not reach the pointer
  // constructor. The text is not cut at a NUL: a "1" whose terminator is counted in `size` is two
  // bytes long, matches neither command and ends in EINVAL.
  const std::string text =
      size == 0 ? std::string() : std::string(static_cast<const char*>(value), size);
  NotificationMonitor* monitor = NotificationMonitor::Instance();
  if (monitor == nullptr) {
    errno = ENOTSUP;
    return -1;
  }
  if (text == "1") {
    if (!monitor->RegisterWatcher(resolved)) {
      LogPrintf(kLogError, "Failed to register watcher for '%s'", resolved.c_str());
      errno = EIO;
      return -1;
    }
    return 0;
  }
  if (text == "0") {
    // Dropping a registration reports success whether or not a watcher was registered, so sending
    // "0" twice does no harm.
    monitor->UnregisterWatcher(resolved);
    return 0;
  }
  errno = EINVAL;
  return -1;
}
namespace {

constexpr char kInternalPrefix[] = "user.tovi.";
constexpr char kReadAheadPrefix[] = "user.tovi.ml.";
constexpr char kSetEnvPrefix[] = "user.qb.setenv.";
// Flags of a variable set through the volume.
constexpr uint32_t kEnvSetThroughVolume = 0x20000;
// Most threads a read-ahead cache may be told to use.
constexpr int64_t kMaxReadAheadThreads = 64;

bool StartsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool IsLetterListName(const std::string& name) {
  return name == "user.tovi..md5sum" || name == "user.tovi.internals.decompressed" ||
         name == "user.tovi.internals.timestamps";
}

std::string Upper(std::string text) {
  for (char& c : text) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char above 0x7F can be.
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

// Variables that name files or directories, load code, or switch on the test back ends are
// fixed at start-up: changing them through the volume would let a caller point the mount at
// files of its choosing.
bool IsProtectedVariable(const std::string& name) {
  if (name == "PWD" || name == "__TOVI_PWD__") {
    return false;  // the working directory of the mount's own namespace
  }
  const std::string upper = Upper(name);
  static const char* const kWords[] = {"FILE", "PATH", "DIR",  "HOME",   "CRED", "CACHE",
                                       "LOG",  "CONF", "CERT", "SOCKET", "TMP",  "TEMP"};
  // The words match anywhere in the name and in any case, so the net is wide: "AWS_PROFILE" is
  // refused because it contains "FILE". The prefixes tested after the loop count only at the start
  // of the name.
  for (const char* word : kWords) {
    if (upper.find(word) != std::string::npos) {
      return true;
    }
  }
  return upper.rfind("LD_", 0) == 0 || upper.rfind("TEST", 0) == 0 || upper.rfind("XDG_", 0) == 0 ||
         upper == "TOVI_MOUNT" || upper == "LX_MOUNTPOINT" || upper == "LX_MOUNTSUBDIR";
}

// Option tags that name files or directories or enable the test back ends.
bool HasProtectedOption(const std::string& options) {
  static const char* const kTags[] = {
      "logfile",          "cachehome", "lockpath", "staticpath", "notification_config",
      "notification_url", "urlpath",   "urlfile",  "debugtest"};
  size_t i = 0;
  while (i < options.size()) {
    while (i < options.size() && (isspace(static_cast<unsigned char>(options[i])) ||
                                  options[i] == '+' || options[i] == '-' || options[i] == '=')) {
      ++i;
    }
    size_t end = i;
    while (end < options.size() &&
           (isalnum(static_cast<unsigned char>(options[end])) || options[end] == '_')) {
      ++end;
    }
    // With trailing blanks both `i` and `end` equal options.size() here; substr allows that
    // position and gives an empty tag, which matches nothing.
    const std::string tag = options.substr(i, end - i);
    for (const char* protected_tag : kTags) {
      if (strcasecmp(tag.c_str(), protected_tag) == 0) {
        return true;
      }
    }
    // Skips the rest of the word, so an option's value is not taken for a tag. Without further
    // whitespace this gives npos, which is larger than any size and ends the loop.
    i = options.find_first_of(" \t\n", end);
  }
  return false;
}

}  // namespace

void AlternateFS::SetCallerUidHook(std::function<int64_t()> hook) {
  std::lock_guard<std::mutex> lock(caller_uid_mutex_);
  caller_uid_hook_ = std::move(hook);
}

// The hook is copied under the lock and called after its release, so a slow hook does not block
// other callers and a hook may itself call SetCallerUidHook. In return, a replaced hook can still
// be running after SetCallerUidHook has returned, so whatever it captures must outlive such calls.
// Without a hook the caller counts as the mounting user.
int64_t AlternateFS::CallerUid() {
  std::function<int64_t()> hook;
  {
    std::lock_guard<std::mutex> lock(caller_uid_mutex_);
    hook = caller_uid_hook_;
  }
  return hook ? hook() : static_cast<int64_t>(::getuid());
}

int64_t AlternateFS::wrap_getxattr(const char* path, const char* name, void* buffer, uint64_t size,
                                   int resolve_mode) {
  if (path == nullptr || name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (IsCloudRootDir(path)) {
    errno = ENODATA;
    return -1;
  }
  const OptionSet& options = OptionSet::Global();
  ClientFS* serving = nullptr;
  uint32_t findings = 0;
  std::string resolved =
      Resolve(path, resolve_mode, options.urifile, options.cloud ? 1 : 0, &serving, &findings);
  // Tested again after resolving, because a path that does not look like the cloud root can still
  // resolve to it.
  if (IsCloudRootDir(resolved)) {
    errno = ENODATA;
    return -1;
  }
  if (resolved.empty()) {
    errno = ENOENT;
    return -1;
  }
  // `findings` was filled in by Resolve and is handed on here. This check has to stay ahead of the
  // back end call, so that a refused link reads nothing.
  if (LinkLeavesBucket(*this, path, resolved, findings)) {
    errno = EACCES;
    return -1;
  }
  std::string attribute = name;
  char letter = 0;
  // Splits off a one-character selector: "user.tovi.internals.timestamps:a" becomes the attribute
  // "user.tovi.internals.timestamps" and the letter 'a'. This happens for every name under the
  // prefix, not only the letter lists, so the back end gets the name without the suffix.
  if (StartsWith(name, kInternalPrefix) && attribute.size() >= 2 &&
      attribute[attribute.size() - 2] == ':') {
    letter = attribute.back();
    attribute.resize(attribute.size() - 2);
  }
  if (options.xattrforcesidefile) {
    errno = ENOTSUP;
    return -1;
  }
  // `length` goes in as the room in the buffer and is read afterwards as the length of the value.
  uint64_t length = size;
  if (!AggregateFS()->getXattr(resolved.c_str(), attribute.c_str(), size == 0 ? nullptr : buffer,
                               length)) {
    return -1;
  }
  // A length query gets the length of the whole value even when a letter was given, since there is
  // no content to pick an entry from. The selector '*' returns the list unparsed.
  if (size == 0 || buffer == nullptr || !IsLetterListName(attribute) || letter == '*') {
    return static_cast<int64_t>(length);
  }
  std::map<char, std::string> entries;
  // Limits parsing to the caller's buffer, even if the reported length is larger than `size`.
  const uint64_t value_length = std::min(length, size);
  if (ParseLetterStringList(static_cast<const char*>(buffer), value_length, &entries) <= 0) {
    return static_cast<int64_t>(length);
  }
  // A letter list asked for without a selector finds no entry here and ends in ENODATA once it has
  // parsed; the whole list is read with ":*".
  auto it = letter != 0 ? entries.find(letter) : entries.end();
  if (it == entries.end() || it->second.empty()) {
    errno = ENODATA;
    return -1;
  }
  // The entry is copied with its terminating NUL, but the returned length leaves it out. The entry
  // "abc" needs a size of 4 and returns 3; with a size of 3 it fails with ERANGE.
  if (it->second.size() + 1 > size) {
    errno = ERANGE;
    return -1;
  }
  memcpy(buffer, it->second.c_str(), it->second.size() + 1);
  return static_cast<int64_t>(it->second.size());
}

// Only decides and logs; errno is left to the calling method, as RemoveVolumeVariable does with
// EPERM. A negative id from the hook equals neither 0 nor the widened uid and is refused.
bool AlternateFS::CallerMayControl(const char* name) {
  const int64_t caller = CallerUid();
  if (caller != 0 && caller != static_cast<int64_t>(::getuid())) {
    LogPrintf(kLogWarning, "attribute %s refused for user %lld", name,
              static_cast<long long>(caller));
    return false;
  }
  return true;
}

// True means only that there is no objection here: names outside the control set, and a null name,
// pass without a look at the caller. The set covers everything under "user.qb.", not just the
// variables.
bool AlternateFS::MayRemoveAttribute(const char* name) {
  const bool control = name != nullptr &&
                       (StartsWith(name, "user.qb.") || StartsWith(name, kReadAheadPrefix) ||
                        strcmp(name, "qb.dircacheReset") == 0);
  return !control || CallerMayControl(name);
}

int AlternateFS::RemoveVolumeVariable(const char* name) {
  if (name == nullptr || !StartsWith(name, kSetEnvPrefix)) {
    errno = ENOTSUP;
    return -1;
  }
  if (!CallerMayControl(name)) {
    errno = EPERM;
    return -1;
  }
  // The prefix was checked above, so the offset stays within the name; a name that is only the
  // prefix gives an empty variable.
  const std::string variable = name + strlen(kSetEnvPrefix);
  if (variable.empty()) {
    errno = EINVAL;
    return -1;
  }
  if (IsProtectedVariable(variable)) {
    LogPrintf(kLogWarning, "unsetenv %s through the volume refused: fixed at start-up",
              variable.c_str());
    errno = EPERM;
    return -1;
  }
  win32::EnvStore::Instance().UnSetEnv(variable, kEnvSetThroughVolume);
  if (IsOptionsVariable(variable.c_str())) {
    // Nothing is parsed; the option set only leaves the mode the option text had put it in.
    OptionSet::Global().ParseOptions("", true, true, " ");
  } else if (IsOptionSourceVariable(variable.c_str())) {
    OptionSet::Global().OnUnsetEnv(variable.c_str());
  }
  return 0;
}

int AlternateFS::wrap_setxattr(const char* path, const char* name, const void* value, uint64_t size,
                               int flags, int resolve_mode) {
  if (path == nullptr || name == nullptr || (value == nullptr && size != 0)) {
    errno = EINVAL;
    return -1;
  }
  const bool control = StartsWith(name, kReadAheadPrefix) || StartsWith(name, kSetEnvPrefix);
  if (control) {
    const int64_t caller = CallerUid();
    if (caller != 0 && caller != static_cast<int64_t>(::getuid())) {
      LogPrintf(kLogWarning, "setxattr %s on %s refused for user %lld", name, path,
                static_cast<long long>(caller));
      errno = EPERM;
      return -1;
    }
  }
  // Read-ahead commands are handled before the path is looked at, so they work on any path.
  // Without a prefetch cache such a name falls through and is treated like any other attribute.
  if (prefetch_ && StartsWith(name, kReadAheadPrefix)) {
    const char* id_text = name + strlen(kReadAheadPrefix);
    // Expects a process id, a dot and a command: "user.tovi.ml.1234.thread_count" gives 1234 and
    // "thread_count". The search starts one character in, so the id cannot be empty, and the test
    // for the end of the string keeps that step inside the name.
    const char* dot = *id_text != '\0' ? strchr(id_text + 1, '.') : nullptr;
    if (dot == nullptr || !isdigit(static_cast<unsigned char>(*id_text))) {
      errno = EINVAL;
      return -1;
    }
    const uint64_t pid = strtoull(id_text, nullptr, 10);
    // A caller steers only its own processes (root steers any).
    if (!MayCommandProcess(CallerUid(), pid)) {
      LogPrintf(kLogWarning, "setxattr %s refused: process %llu is not the caller's", name,
                static_cast<unsigned long long>(pid));
      errno = EPERM;
      return -1;
    }
    const std::string command = dot + 1;
    std::string argument(static_cast<const char*>(value), static_cast<size_t>(size));
    argument = argument.substr(0, argument.find('\0'));
    if (command == "thread_count") {
      char* end = nullptr;
      const long long threads = strtoll(argument.c_str(), &end, 10);
      // Only a number above the limit is rewritten: "100" becomes "64", while "8" stays. An
      // overflowing number is capped too, because strtoll then returns its maximum. Text without a
      // number goes on unchanged for HandleCommand to judge.
      if (end != argument.c_str() && threads > kMaxReadAheadThreads) {
        argument = std::to_string(kMaxReadAheadThreads);
      }
    }
    std::shared_ptr<ReadAheadObjLevelCache> cache = prefetch_->Get(pid);
    if (!cache) {
      errno = EINVAL;
      return -1;
    }
    const int result = cache->HandleCommand(command, argument);
    // Only -1 is turned into an errno; any other result of the command is returned to the caller
    // as it is.
    if (result == -1) {
      errno = EINVAL;
      return -1;
    }
    return result;
  }
  // Variables are set only when the path is the cloud root; on any other path a "user.qb.setenv."
  // name goes on to the back end as an ordinary attribute.
  if (IsCloudRootDir(path)) {
    if (!StartsWith(name, kSetEnvPrefix)) {
      errno = ENOTSUP;
      return -1;
    }
    // The value ends at its first NUL or after `size` bytes; nothing beyond is read.
    std::string text =
        size == 0 ? std::string()
                  : std::string(static_cast<const char*>(value), static_cast<size_t>(size));
    text = text.substr(0, text.find('\0'));
    const std::string variable = name + strlen(kSetEnvPrefix);
    if (variable.empty()) {
      errno = EINVAL;
      return -1;
    }
    // For a variable that holds options the value matters as well as the name: the variable may be
    // set, but not to a text such as "+logfile=/x".
    if (IsProtectedVariable(variable) ||
        (IsOptionsVariable(variable.c_str()) && HasProtectedOption(text))) {
      LogPrintf(kLogWarning, "setenv %s through the volume refused: fixed at start-up",
                variable.c_str());
      errno = EPERM;
      return -1;
    }
    // The store is written before the option set is told, since OnSetEnv is passed the variable's
    // name but not its value.
    win32::EnvStore::Instance().SetEnv(variable, text.c_str(), kEnvSetThroughVolume);
    if (IsOptionsVariable(variable.c_str())) {
      OptionSet::Global().ParseOptions(text.c_str(), true, true, " ");
    } else if (IsOptionSourceVariable(variable.c_str())) {
      OptionSet::Global().OnSetEnv(false, variable.c_str());
    }
    return 0;
  }
  const OptionSet& options = OptionSet::Global();
  ClientFS* serving = nullptr;
  uint32_t findings = 0;
  std::string resolved =
      Resolve(path, resolve_mode, options.urifile, options.cloud ? 1 : 0, &serving, &findings);
  if (resolved.empty()) {
    errno = ENOENT;
    return -1;
  }
  if (LinkLeavesBucket(*this, path, resolved, findings)) {
    errno = EACCES;
    return -1;
  }
  // Stands before the `xattrforcesidefile` refusal, so tracking can be switched even in that mode.
  // With notifications off, or for a location outside the cloud, the name is handled as an
  // ordinary attribute.
  if (std::strcmp(name, "user.qb.TrackChanges") == 0 && IsNotificationEnabled() &&
      IsCloudPathForTracking(resolved)) {
    return TrackChanges(resolved, value, size);
  }
  if (options.xattrforcesidefile) {
    errno = ENOTSUP;
    return -1;
  }
  return AggregateFS()->setXattr(resolved.c_str(), name, value, size, flags) ? 0 : -1;
}

}  // namespace tovi
