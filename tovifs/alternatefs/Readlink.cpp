// readlink, the rewriting of link targets stored in Windows form into the mounted namespace,
// path preparation, and the tests of the namespace levels above the clouds.
#include <cerrno>
#include <cstring>

#include "tovifs/alternatefs/AlternateFS.h"
#include "tovifs/clientfs/AggregateClientFS.h"
#include "tovifs/clientfs/SelectClientFSImpl.h"
#include "tovifs/foundation/OptionSet.h"

namespace tovi {
namespace {

// The closing slash belongs to the prefix, so sizeof(kProcSelfFd) - 1 is both its length and the
// offset of the first digit.
constexpr char kProcSelfFd[] = "/proc/self/fd/";

// "/" + word, with or without one trailing "/".
bool IsSlashWord(const std::string& path, const std::string& word) {
  // The size test comes before the compare, which would throw on a position past the end of the
  // path. An empty word matches nothing, so an unset prefix does not turn "/" into a cloud root.
  // For "cloud", "/cloud" and "/cloud/" match, while "/clouds" and "/cloud//" do not.
  if (word.empty() || path.size() < word.size() + 1 || path[0] != '/' ||
      path.compare(1, word.size(), word) != 0) {
    return false;
  }
  return path.size() == word.size() + 1 ||
         (path.size() == word.size() + 2 && path.back() == '/');
}

// The tests below rely on this for a non-empty path that starts with "/"; without it, size() - 1
// in IsAboveCloudRoot could wrap.
bool CloudTestsApply(const std::string& path) {
  return OptionSet::Global().cloud && !path.empty() && path[0] == '/';
}

}  // namespace

// With use_effective_root a non-empty effective root replaces cloud_prefix; the two are not both
// tried. IsCloudRootDir is the test that accepts either.
bool IsCloudRootPath(const std::string& path, bool use_effective_root) {
  if (!CloudTestsApply(path)) {
    return false;
  }
  const OptionSet& options = OptionSet::Global();
  if (use_effective_root && !options.effective_cloud_root.empty()) {
    return IsSlashWord(path, options.effective_cloud_root);
  }
  return IsSlashWord(path, options.cloud_prefix);
}

bool IsCloudRootDir(const std::string& path) {
  if (!CloudTestsApply(path)) {
    return false;
  }
  const OptionSet& options = OptionSet::Global();
  if (!options.cloud_prefix.empty() && IsSlashWord(path, options.cloud_prefix)) {
    return true;
  }
  return !options.effective_cloud_root.empty() && IsCloudRootPath(path, true);
}

// True for a proper ancestor of the cloud root, ending at a component boundary. With root
// "mnt/cloud", "/mnt" gives length 3 and root[3] is '/', so it matches; "/mn" stops inside a
// component and "/mnt/cloud" is the root itself, so both fail.
bool IsAboveCloudRoot(const std::string& path) {
  if (!CloudTestsApply(path)) {
    return false;
  }
  const OptionSet& options = OptionSet::Global();
  const std::string& root =
      options.effective_cloud_root.empty() ? options.cloud_prefix : options.effective_cloud_root;
  size_t length = path.size() - 1;
  if (length > 0 && path.back() == '/') {
    --length;
  }
  return root.size() >= length && root.compare(0, length, path, 1, length) == 0 &&
         length < root.size() && root[length] == '/';
}

// Answers the name recorded in the open file, or an empty string when the text is no descriptor
// path, the descriptor is unknown, or its file carries no name.
std::string AlternateFS::ProcFdPath(const char* path) const {
  if (path == nullptr || strncmp(path, kProcSelfFd, sizeof(kProcSelfFd) - 1) != 0 ||
      strlen(path) <= sizeof(kProcSelfFd) - 1) {
    return std::string();
  }
  const char* digits = path + sizeof(kProcSelfFd) - 1;
  // strtol would also take leading spaces and a sign, so the first character must be a digit.
  if (*digits < '0' || *digits > '9') {
    return std::string();
  }
  long fd = strtol(digits, nullptr, 10);
  if (fd < 0 || fd > 0x7FFFFFFF) {
    return std::string();
  }
  ClientFilePtr file = LookupDescriptor(static_cast<int>(fd));
  // dynamic_cast of a null pointer gives null, so an unknown descriptor ends the same way as a
  // file without a name.
  auto* named = dynamic_cast<NamedClientFile*>(file.get());
  return named != nullptr ? named->getName() : std::string();
}

// Descriptor paths bypass the working directory rules. A descriptor that is not known gives an
// empty path, which Resolve rejects and wrap_readlink reports as ENOENT.
std::string AlternateFS::PrepareLinkPath(const char* path) {
  if (path != nullptr && strncmp(path, kProcSelfFd, sizeof(kProcSelfFd) - 1) == 0) {
    return ProcFdPath(path);
  }
  return PreparePath(path);
}

std::string AlternateFS::PreparePath(const char* path) {
  if (path == nullptr) {
    return std::string();
  }
  PathClass rules = ApplyWorkingDirectoryRules(path, 0);
  // Only kinds 17 and 33 carry a path rewritten by the resolver. For 0 and 16 the text is
  // unchanged and a relative path still has to be joined below.
  if (rules.kind == 17 || rules.kind == 33) {
    return rules.path;
  }
  const std::string cwd = ResolvedWorkingDirectory();
  if (!cwd.empty() && path[0] != '/') {
    SelectResult selected = selector_->Select(path, 1, false);
    // The second test compares pointers: equality means Select skipped no leading part, so the
    // text names no location of its own. The mapped directory is preferred for the join: with
    // "/cloud/s3/b" and "x" the result is "/cloud/s3/b/x".
    if (selected.first == LocalFS() || selected.second == path) {
      std::string mapped = MappedWorkingDirectory();
      return (mapped.empty() ? cwd : mapped) + "/" + path;
    }
  }
  return path;
}

// Rewrites target in place. The number of leading backslashes selects the case: three for a path
// off the volume, two for a location that names its own back end, one for a path inside the link's
// own first component.
void AlternateFS::TranslateLinkTarget(std::string& target, const std::string& link_path,
                                      ClientFS* link_fs) {
  if (link_fs == LocalFS()) {
    return;
  }
  // A target off the volume is stored behind two more slashes ("//" + "/etc/hosts").
  if (target.compare(0, 3, "///") == 0) {
    target.erase(0, 2);
    return;
  }
  if (!target.empty() && target[0] != '\\') {
    return;
  }
  // Targets stored in Windows form ("\\" separators) come back in the namespace's "/" form.
  auto to_slashes = [](std::string text) {
    for (char& c : text) {
      if (c == '\\') {
        c = '/';
      }
    }
    return text;
  };
  const OptionSet& options = OptionSet::Global();
  const int8_t level = static_cast<int8_t>(options.urifile);
  const bool use_root = options.cloud;
  // Three backslashes also match the two-backslash test, so this case must come first. Dropping
  // two keeps one as the root slash: "\\\etc\hosts" becomes "/etc/hosts".
  if (target.compare(0, 3, "\\\\\\") == 0) {
    target = to_slashes(target.substr(2));
    return;
  }
  if (target.compare(0, 2, "\\\\") == 0) {
    std::string rest = to_slashes(target.substr(2));
    SelectResult to = selector_->Select(rest.c_str(), level, use_root);
    SelectResult from = selector_->Select(link_path.c_str(), level, use_root);
    std::string tail = to.second;
    // On the same back end the target reuses the link's own leading part. If Select leaves
    // "b/link" of "/cloud/s3/b/link", link_prefix is 10 and a tail "b2/k" gives "/cloud/s3/b2/k".
    // For another back end the path is built from cloud_prefix, and if that is not possible the
    // target keeps its stored form.
    if (to.first == from.first) {
      size_t link_prefix = static_cast<size_t>(from.second - link_path.c_str());
      target = link_path.substr(0, link_prefix) + tail;
    } else if (options.cloud && to.first != LocalFS()) {
      if (auto* remote = dynamic_cast<RemoteClientFS*>(to.first)) {
        target = "/" + options.cloud_prefix + "/" + std::string(remote->FsTypeName()) + "/" +
                 tail;
      }
    }
    return;
  }
  SelectResult from = selector_->Select(link_path.c_str(), level, use_root);
  auto* remote = from.first != LocalFS() ? dynamic_cast<RemoteClientFS*>(from.first) : nullptr;
  if (remote == nullptr) {
    return;
  }
  std::string remainder = from.second;
  // The first component of the link's remainder supplies what a one-backslash target leaves out.
  // With cloud on, type "s3" and remainder "bucket/dir/link", the target "\a\b" becomes
  // "/cloud/s3/bucket/a/b".
  size_t first_end = remainder.find_first_of("/\\");
  std::string first = remainder.substr(0, first_end);
  std::string type(remote->FsTypeName());
  std::string prefix = options.cloud ? "/" + options.cloud_prefix + "/" + type + "/" + first
                                     : type + "://" + first;
  if (!target.empty()) {
    target = prefix + to_slashes(target);
  } else {
    target = prefix;
    if (first_end != std::string::npos) {
      target += to_slashes(remainder.substr(first_end));
    }
  }
}

int64_t AlternateFS::wrap_readlink(const char* path, char* buffer, uint64_t size) {
  if (path == nullptr || buffer == nullptr) {
    return -1;
  }
  std::string prepared = PrepareLinkPath(path);
  const OptionSet& options = OptionSet::Global();
  ClientFS* serving = nullptr;
  std::string resolved = Resolve(prepared.c_str(), kResolveHardOnly, options.urifile,
                                 options.cloud ? 1 : 0, &serving, nullptr);
  if (resolved.empty()) {
    errno = ENOENT;
    return -1;
  }
  // Cleared so that an empty answer from readlink can be told apart from a failure by the errno it
  // leaves.
  errno = 0;
  bool hard_link = false;
  std::string target = AggregateFS()->readlink(resolved.c_str(), hard_link);
  if (target.empty()) {
    // The cloud root and the levels above it may not exist on the local disk, yet they are
    // directories of the namespace. Reading one as a link is therefore EINVAL, not a missing name.
    if (errno == ENOENT && serving == LocalFS() &&
        (IsCloudRootDir(resolved) || IsAboveCloudRoot(resolved))) {
      errno = EINVAL;
    } else if (errno == ENOTSUP) {
      errno = AggregateFS()->isOfType(resolved.c_str(), false) ? EINVAL : ENOENT;
    }
  }
  if (!target.empty() || errno == 0) {
    // The prepared path is passed, not the resolved one, so a rewritten target keeps the leading
    // form in which the link was named.
    TranslateLinkTarget(target, prepared, serving);
  }
  if (target.empty()) {
    if (errno == 0) {
      errno = EINVAL;  // an empty target is no link at all
    }
    return -1;
  }
  const uint64_t n = target.size();
  // The terminator is written only when it fits. With size 4, "abc" is copied with its NUL and
  // returns 3, while "abcd" fills the buffer without a NUL and returns 4, so a result equal to
  // size may be a cut target.
  if (n < size) {
    memcpy(buffer, target.c_str(), n + 1);
    return static_cast<int64_t>(n);
  }
  memcpy(buffer, target.data(), size);
  return static_cast<int64_t>(size);
}

}  // namespace tovi
