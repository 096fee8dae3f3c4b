// The core's own working directory (a process may stand in a cloud directory the operating
// system knows nothing about), the cloud-root-over option, and the rules that decide whether a
// path belongs to the core.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tovifs/alternatefs/AlternateFS.h"
#include "tovifs/clientfs/SelectClientFSImpl.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

// Empty when getcwd fails, which includes a directory whose path and NUL exceed the buffer.
std::string ProcessDirectory() {
  char buffer[4096];
  return getcwd(buffer, sizeof(buffer)) != nullptr ? std::string(buffer) : std::string();
}

// A lone "/" is kept, so the root does not become an empty path.
void StripTrailingSlashes(std::string* text) {
  while (text->size() > 1 && text->back() == '/') {
    text->pop_back();
  }
}

// True only for a path strictly below base: "/a/b/c" continues "/a/b", but "/a/bc" and "/a/b" do
// not. The base must carry no trailing slash, since the separator is looked for right after it.
bool Continues(const std::string& path, const std::string& base) {
  return !base.empty() && path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
         path[base.size()] == '/';
}

}  // namespace

// The directory as the caller named it. Each getter copies under its own shared lock, so two
// getters called in a row may see different changes of directory.
std::string AlternateFS::GivenWorkingDirectory() const {
  std::shared_lock<std::shared_mutex> lock(wd_mutex_);
  return given_wd_;
}

// The current directory with the leading form the caller used, the base to which relative paths
// are joined.
std::string AlternateFS::MappedWorkingDirectory() const {
  std::shared_lock<std::shared_mutex> lock(wd_mutex_);
  return mapped_wd_;
}

// The resolver's location of the current directory. Empty means that the core holds no cloud
// directory and the process's own one counts.
std::string AlternateFS::ResolvedWorkingDirectory() const {
  std::shared_lock<std::shared_mutex> lock(wd_mutex_);
  return resolved_wd_;
}

bool AlternateFS::VirtualWorkingDirectory() const {
  std::shared_lock<std::shared_mutex> lock(wd_mutex_);
  return virtual_wd_;
}

// The caller holds wd_mutex_ exclusively and has already stored the new given_wd_ and
// resolved_wd_. The flag marks a directory at or above the cloud root for which no cloud location
// is held; with root "mnt/cloud", "/mnt" is one.
void AlternateFS::UpdateVirtualFlagLocked() {
  virtual_wd_ = resolved_wd_.empty() && (IsAboveCloudRoot(given_wd_) || IsCloudRootDir(given_wd_));
}

// Drops the cloud directory and goes back to the one the operating system reports. The selector is
// told under the same lock, in step with the strings.
bool AlternateFS::ResetWorkingDirectory() {
  std::unique_lock<std::shared_mutex> lock(wd_mutex_);
  mapped_wd_.clear();
  resolved_wd_.clear();
  given_wd_ = ProcessDirectory();
  StripTrailingSlashes(&given_wd_);
  UpdateVirtualFlagLocked();
  selector_->SetWorkingDirectoryOverride(&given_wd_);
  return true;
}

// True means the core now stands in a cloud directory or at the cloud root. Otherwise the result
// is false, with ENODEV when the path is not served by a cloud back end. Candidates are resolved
// and checked without wd_mutex_, because the getters used on the way lock it themselves; the
// exclusive lock is taken only to store the result.
bool AlternateFS::SetWorkingDirectory(const char* path, bool raw, bool refresh_base) {
  const OptionSet& options = OptionSet::Global();
  const uint8_t uri_mode = options.urifile;
  const int8_t w = static_cast<int8_t>(uri_mode < 2 ? uri_mode : 2);
  const std::string text = path != nullptr ? path : "";
  std::string candidate;
  bool from_mapped = false;
  const std::string mapped = MappedWorkingDirectory();

  if (!raw && uri_mode != 0) {
    std::string base = GivenWorkingDirectory();
    if (refresh_base || base.empty()) {
      std::string process = ProcessDirectory();
      if (!process.empty()) {
        base = process;
      }
    }
    StripTrailingSlashes(&base);
    if (Continues(text, base)) {
      std::string rest = text.substr(base.size() + 1);
      if (selector_->Select(rest.c_str(), static_cast<int8_t>(uri_mode), false).first !=
          LocalFS()) {
        candidate = rest;
      }
    }
    const std::string resolved_wd = ResolvedWorkingDirectory();
    if (candidate.empty() && !resolved_wd.empty() && base.size() > mapped.size()) {
      // A path given relative to the part by which the base outgrows the mapped directory.
      const size_t k = base.size() - mapped.size();
      if (text.size() > k && text[k - 1] == '/' && text.compare(0, k - 1, base, 0, k - 1) == 0) {
        std::string rest = text.substr(k);
        if (selector_->Select(rest.c_str(), static_cast<int8_t>(uri_mode), false).first !=
            LocalFS()) {
          candidate = rest;
        }
      }
    }
    if (candidate.empty() && Continues(text, mapped)) {
      std::string rest = text.substr(mapped.size() + 1);
      if (selector_->Select(rest.c_str(), w, false).first != LocalFS()) {
        candidate = rest;
      }
    }
  }
  // A raw path is read at level 1 and without the cloud root, whatever the options say.
  const int8_t j = raw ? 1 : w;
  const bool use_root = raw ? false : options.cloud;
  if (candidate.empty()) {
    if (!text.empty() && text[0] != '/') {
      if (selector_->Select(text.c_str(), j, use_root).first != LocalFS()) {
        candidate = text;
      } else if (!mapped.empty()) {
        candidate = mapped + "/" + text;
        from_mapped = true;
      } else {
        std::string process = ProcessDirectory();
        if (process.empty()) {
          return false;
        }
        candidate = process + "/" + text;
      }
    } else {
      candidate = text;
    }
  }
  ClientFS* serving = nullptr;
  std::string resolved =
      Resolve(candidate.c_str(), kResolveFollowAll, static_cast<uint8_t>(j), use_root ? 1 : 0,
              &serving, nullptr);
  if (serving != nullptr && !resolved.empty() && serving != LocalFS()) {
    PosixStat st;
    // Resolve has switched the root file system to the aggregate by now if a cloud back end serves
    // the path, so RootFS() can answer for it. No member has changed yet, so a failure here leaves
    // the old directory in force.
    if (RootFS()->stat(resolved.c_str(), st, false, nullptr) != 0) {
      // Saved at once because the calls below may overwrite errno. For a cloud location below the
      // current cloud directory, ELOOP replaces the stat's own error.
      int error = errno;
      const std::string cwd = ResolvedWorkingDirectory();
      if (Continues(resolved, cwd) &&
          selector_->Select(resolved.c_str(), w, false).first != LocalFS()) {
        error = ELOOP;
      }
      errno = error;
      return false;
    }
    if ((st.st_mode & S_IFMT) != S_IFDIR) {
      errno = ENOTDIR;
      return false;
    }
    if (resolved.size() > 1 && resolved.back() == '/') {
      resolved.pop_back();
    }
    std::string mapped_new = resolved;
    SelectResult candidate_sel = selector_->Select(candidate.c_str(), w, false);
    // When the same back end serves both forms, the leading part of the candidate is kept and the
    // resolved remainder put behind it. Both Select results point into their strings, so neither
    // string may change before the pieces are taken.
    if (candidate_sel.first == serving) {
      SelectResult resolved_sel = selector_->Select(resolved.c_str(), 1, false);
      mapped_new = candidate.substr(0, static_cast<size_t>(candidate_sel.second -
                                                           candidate.c_str())) +
                   resolved_sel.second;
    } else if (options.cloud) {
      size_t scheme_end = mapped_new.find("://");
      if (scheme_end != std::string::npos && scheme_end >= 2) {
        mapped_new = "/" + options.cloud_prefix + "/" + mapped_new.substr(0, scheme_end) + "/" +
                     mapped_new.substr(scheme_end + 3);
      }
    }
    std::unique_lock<std::shared_mutex> lock(wd_mutex_);
    mapped_wd_ = mapped_new;
    selector_->SetWorkingDirectoryOverride(&mapped_wd_);
    resolved_wd_ = resolved;
    if (from_mapped && !given_wd_.empty()) {
      // A step relative to the cloud directory: kept in its cloud form, normalised, so that a
      // later path given against it ("../x") is matched against the directory it names.
      given_wd_ += (given_wd_.back() == '/' ? "" : "/") + text;
      given_wd_ = selector_->ToCloudPath(given_wd_.c_str(), 1, use_root);
    } else {
      given_wd_ = text;
    }
    StripTrailingSlashes(&given_wd_);
    UpdateVirtualFlagLocked();
    return true;
  }
  // The cloud root itself belongs to no cloud back end, so it is accepted without a stat. Storing
  // it as resolved_wd_ too makes later relative paths count as cloud paths.
  if ((serving == nullptr || serving == LocalFS()) && IsCloudRootDir(resolved)) {
    if (resolved.size() > 1 && resolved.back() == '/') {
      resolved.pop_back();
    }
    std::unique_lock<std::shared_mutex> lock(wd_mutex_);
    mapped_wd_ = resolved;
    selector_->SetWorkingDirectoryOverride(&mapped_wd_);
    resolved_wd_ = resolved;
    given_wd_ = text;
    UpdateVirtualFlagLocked();
    return true;
  }
  std::unique_lock<std::shared_mutex> lock(wd_mutex_);
  // The path is recorded although the call fails, so that the virtual flag can recognise a
  // directory above the cloud root. The mapped and resolved directories stay as they were;
  // ResetWorkingDirectory is what clears them.
  given_wd_ = candidate;
  UpdateVirtualFlagLocked();
  // Set last, since the calls before it may change errno.
  errno = ENODEV;
  return false;
}

bool AlternateFS::ApplyCloudRootOver(OptionSet& options) {
  // Read before SetRootPrefix and SetCloudRootOver are called, as the last branch needs the mode
  // in force on entry.
  const int32_t previous_rule_mode = selector_->RuleMode();
  std::string word = options.cloud_prefix;
  options.effective_cloud_root = selector_->SetRootPrefix(word.c_str(), options.cloudrootover);
  // An empty effective root means "use cloud_prefix" throughout the core, so one equal to the
  // prefix is stored as empty.
  if (options.effective_cloud_root == options.cloud_prefix) {
    options.effective_cloud_root.clear();
  }
  // Zero stands for no known device. It is replaced only in exact mode, and only when the root
  // also exists as a local directory.
  cloud_root_dev_.store(0);
  if (options.cloudrootover == kCloudRootOverExact && !options.cloud_prefix.empty()) {
    const std::string& root = options.effective_cloud_root.empty() ? options.cloud_prefix
                                                                   : options.effective_cloud_root;
    std::string dir = "/" + root + "/";
    PosixStat st;
    int saved = errno;
    if (LocalFS()->stat(dir.c_str(), st, true, nullptr) == 0) {
      cloud_root_dev_.store(st.st_dev);
    }
    // A missing local directory is normal here, so the failed stat must not show in the caller's
    // errno.
    errno = saved;
  }
  if (options.cloudrootover != kCloudRootOverOff && !options.cloudrootover_path.empty()) {
    LogPrintf(kLogWarning,
              "Could not match TOVI_OPTIONS cloudrootover=%s to a mounted cloud path - "
              "ignored\n",
              options.cloudrootover_path.c_str());
    selector_->SetCloudRootOver(std::string(), std::string(), 1);
  } else if (options.cloudrootover == kCloudRootOverOff && previous_rule_mode != 0) {
    selector_->SetCloudRootOver(std::string(), std::string(), 0);
  }
  std::unique_lock<std::shared_mutex> lock(wd_mutex_);
  // The flag depends on where the cloud root lies, which may just have moved, so it is computed
  // again for the unchanged directory.
  UpdateVirtualFlagLocked();
  return true;
}

// Kind 0 leaves the path to the ordinary rules and 16 marks it as the core's with its text
// unchanged. Kinds 17 and 33 also replace path with the resolver's result, and PreparePath then
// uses that result as it is.
PathClass AlternateFS::ApplyWorkingDirectoryRules(const char* path, uint32_t resolve_flags) {
  PathClass result{path != nullptr ? path : "", 0};
  const OptionSet& options = OptionSet::Global();
  if (path == nullptr || !options.cloud || options.cloud_prefix.empty() ||
      options.cloudrootover == kCloudRootOverOff) {
    return result;
  }
  ClientFS* selected =
      selector_->Select(path, static_cast<int8_t>(options.urifile), true).first;
  // A path served by the auxiliary back end does not count as a cloud path yet; the later tests
  // decide.
  if (selected != LocalFS() && selected != selector_->GetAuxiliaryClientFS()) {
    result.kind = 16;
    return result;
  }
  if (IsCloudRootDir(path)) {
    result.kind = 16;
    return result;
  }
  if ((VirtualWorkingDirectory() || !ResolvedWorkingDirectory().empty()) && path[0] != '/' &&
      path[0] != '\\') {
    if (!ResolvedWorkingDirectory().empty()) {
      result.kind = 16;
      return result;
    }
    // The working directory lies above the cloud root: the path may still reach into it.
    const std::string given = GivenWorkingDirectory();
    const std::string& prefix = options.cloud_prefix;
    if (!given.empty()) {
      // Matches the path against what is left of the prefix below the current directory. With
      // prefix "mnt/cloud" and given "/mnt", n is 3, s is 1 for the separator and l is 5, so
      // "cloud/s3" matches because path[5] is '/', while "clouds" does not. A given path that ends
      // in a slash already covers the separator, so s stays 0.
      size_t n = given.size() - 1;
      bool match = prefix.size() >= n && given.compare(1, n, prefix, 0, n) == 0;
      size_t s = 0;
      if (given.back() != '/' && given.back() != '\\') {
        match = match && prefix.size() > n && (prefix[n] == '/' || prefix[n] == '\\');
        s = 1;
      }
      if (match && prefix.size() >= n + s) {
        size_t l = prefix.size() - n - s;
        size_t path_len = strlen(path);
        if (path_len >= l && prefix.compare(n + s, l, path, l) == 0 &&
            (path_len == l || path[l] == '/' || path[l] == '\\')) {
          result.kind = 16;
          return result;
        }
      }
    }
  }
  // The full resolution runs only in these modes and only after the cheaper tests have found
  // nothing.
  if (options.cloudrootover >= kCloudRootOverResolve) {
    uint32_t findings = 0;
    ClientFS* serving = nullptr;
    std::string resolved = selector_->Resolve(path, resolve_flags | 0x10,
                                              static_cast<int8_t>(options.urifile), true,
                                              &serving, &findings);
    if ((findings & 0x400) != 0) {
      // Bit 0x400 in the findings is what lets the resolved path replace the given one; the 0x6000
      // bits only choose between the two kinds.
      result.kind = (findings & 0x6000) != 0 ? 33 : 17;
      result.path = resolved;
      return result;
    }
  }
  return result;
}

// A null path counts as local. A relative path is not local while a cloud directory is current,
// even if its text alone would select the local back end.
bool AlternateFS::IsLocalPath(const char* path, bool raw) {
  if (path == nullptr) {
    return true;
  }
  if (path[0] != '/' && !ResolvedWorkingDirectory().empty()) {
    return false;
  }
  const OptionSet& options = OptionSet::Global();
  int8_t level = raw ? 1 : static_cast<int8_t>(options.urifile);
  return selector_->Select(path, level, !raw && options.cloud).first == LocalFS();
}

// Recognises the cloud root and the entry of each enabled scheme, which exist without having been
// created. A match leaves EEXIST in errno. With prefix "cloud" and scheme "s3" these are "/cloud",
// "/cloud/s3" and, when urifile is on, "s3:", each with or without one trailing separator.
bool AlternateFS::IsReservedRootName(const char* path) {
  if (path == nullptr) {
    return false;
  }
  const OptionSet& options = OptionSet::Global();
  std::string text = path;
  auto strip_one = [](std::string value) {
    if (value.size() > 1 && (value.back() == '/' || value.back() == '\\')) {
      value.pop_back();
    }
    return value;
  };
  const std::string root = "/" + options.cloud_prefix;
  if (options.cloud && strip_one(text) == root) {
    errno = EEXIST;
    return true;
  }
  for (const auto& [back_end, name] : selector_->GetEnabledSchemes()) {
    (void)back_end;
    if ((options.urifile != 0 && strip_one(text) == name + ":") ||
        strip_one(text) == root + "/" + name) {
      errno = EEXIST;
      return true;
    }
  }
  return false;
}

// Goes through the installed hook instead of a core object; with no hook set the answer is false.
bool PathIsInCloud(const char* path) {
  OptionCoreHooks hooks = GetOptionCoreHooks();
  return hooks.path_is_in_cloud ? hooks.path_is_in_cloud(path) : false;
}

bool IsCloudRootOverActive() {
  int32_t mode = OptionSet::Global().cloudrootover;
  return mode != kCloudRootOverOff && mode != kCloudRootOverExe;
}

// An absolute path ignores the descriptor. A relative one is examined only against an open
// descriptor; with AT_FDCWD or an unknown one it keeps kind 0.
PathClass AlternateFS::ClassifyPathAt(int fd, const char* path, uint32_t flags) {
  PathClass result{path != nullptr ? path : "", 0};
  const OptionSet& options = OptionSet::Global();
  const bool open_fd = fd != AT_FDCWD && fd != -1 && LookupDescriptor(fd) != nullptr;
  if (options.cloudrootover == kCloudRootOverOff) {
    // With the option off, only an empty path on an open descriptor, which names the open file
    // itself, is claimed.
    if (result.path.empty() && open_fd) {
      result.kind = 16;
    }
    return result;
  }
  if (!result.path.empty() && result.path[0] == '/') {
    return ApplyWorkingDirectoryRules(path, flags);
  }
  // The path must select the local back end, since one that names a cloud location does not depend
  // on the descriptor. Kind 16 then stands unless the joined path resolves with bit 0x400, which
  // also replaces the text.
  if (open_fd && path != nullptr &&
      selector_->Select(path, static_cast<int8_t>(options.urifile), false).first == LocalFS()) {
    result.kind = 16;
    if (options.cloudrootover > kCloudRootOverExact) {
      std::string joined = AbsolutePathAt(fd, path, nullptr);
      uint32_t findings = 0;
      ClientFS* serving = nullptr;
      std::string resolved = selector_->Resolve(joined.c_str(), 0x11,
                                                static_cast<int8_t>(options.urifile), true,
                                                &serving, &findings);
      if ((findings & 0x400) != 0) {
        result.kind = (findings & 0x6000) != 0 ? 33 : 17;
        result.path = resolved;
      }
    }
  }
  return result;
}

// The path must exist: a failed stat gives an empty string. StatPath supplies the resolved
// location, so links are already worked into the result.
std::string AlternateFS::NamespacePathOf(const char* path) {
  if (path == nullptr) {
    return std::string();
  }
  std::string prepared = PreparePath(path);
  PosixStat st;
  std::string resolved;
  if (StatPath(prepared.c_str(), &st, 0, &resolved, nullptr) != 0) {
    return std::string();
  }
  size_t scheme_end = resolved.find("://");
  size_t first_slash = resolved.find('/');
  if (scheme_end != std::string::npos && scheme_end >= 2 && first_slash == scheme_end + 1) {
    resolved = "/" + OptionSet::Global().cloud_prefix + "/" + resolved.substr(0, scheme_end) +
               "/" + resolved.substr(scheme_end + 3);
  }
  return resolved;
}

bool IsExecutableFile(AlternateFS& core, uint32_t kind, const char* path) {
  const int32_t mode = OptionSet::Global().cloudrootover;
  // Mask 0x30 covers the kinds 16, 17 and 33, so while the option is active only a path classified
  // as the core's goes on to the stat. With the option off, the kind is not considered.
  if (mode == kCloudRootOverExe || (mode != kCloudRootOverOff && (kind & 0x30) == 0) ||
      path == nullptr) {
    return false;
  }
  PosixStat st;
  int saved = errno;
  // The local file system is asked directly, and any one of the three execute bits is enough.
  // errno is put back because a missing file is an ordinary answer here.
  bool executable = core.LocalFS()->stat(path, st, false, nullptr) == 0 &&
                    (st.st_mode & S_IFMT) == S_IFREG && (st.st_mode & 0111) != 0;
  errno = saved;
  return executable;
}

}  // namespace tovi
