// The path selector and its variants.
#include "tovifs/clientfs/SelectClientFSImpl.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>

namespace tovi {

namespace {

// Decides which back end serves a path and which part of the path that back end receives.
// MatchScheme runs the textual forms from strict to loose as level and use_root allow, then looks
// the scheme up in registry_; Select and ToCloudPath both build on its answer. The root words that
// RootForm compares with are kept in prefixes_ by SetRootPrefix. Cloud factories and fork hooks
// are process-wide and share one mutex, and the full and light selectors read the factories only
// while being constructed, so registration has to come first. Around a fork, OnForkPrepare must be
// followed by OnForkChild or OnForkParent in each process.
bool IsSep(char c) { return c == '/' || c == '\\'; }

// A function-local static is built on first use, so a registration made during another file's
// static initialisation still finds a constructed mutex.
std::mutex& HooksMutex() {
  static std::mutex mutex;  // guards the fork hooks and the cloud factories
  return mutex;
}

SelectorForkHooks& ForkHooks() {
  static SelectorForkHooks hooks;
  return hooks;
}

// Callers must hold HooksMutex while they use the returned reference.
std::vector<std::pair<std::string, CloudBackEndFactory>>& Factories() {
  static std::vector<std::pair<std::string, CloudBackEndFactory>> factories;
  return factories;
}

// Copies the hook under the lock and calls it after release, so a hook may itself call
// SetSelectorForkHooks without deadlocking on the non-recursive mutex. An unset hook is skipped,
// because calling an empty std::function throws.
void RunHook(std::function<void()> SelectorForkHooks::*which) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(HooksMutex());
    hook = ForkHooks().*which;
  }
  if (hook) {
    hook();
  }
}

// A scheme found by one of the forms: its text and where it ends in the path (the index just
// past the scheme's ":" or its root-form component).
struct Found {
  bool found = false;
  std::string scheme;
  size_t end = 0;
};

// Level 1 (and the drive-like form of level 2) for a path not beginning with a separator.
Found StrictForm(const std::string& path, bool allow_single_sep_text) {
  Found f;
  const size_t sep = path.find_first_of("/\\");
  if (sep != std::string::npos) {
    if (sep == 0 || path[sep - 1] != ':') {
      return f;
    }
    const bool strict = sep + 1 == path.size() || path[sep + 1] == path[sep];
    const bool single = allow_single_sep_text && sep + 1 < path.size() && !IsSep(path[sep + 1]);
    if (strict || single) {
      f.found = true;
      f.scheme = path.substr(0, sep - 1);
      f.end = sep;
    }
    return f;
  }
  // Without a separator only a bare "s3:" qualifies; "s3:b" does not, nor does "a:b:", whose first
  // colon is not the last character.
  const size_t colon = path.find(':');
  if (colon != std::string::npos && colon + 1 == path.size()) {
    f.found = true;
    f.scheme = path.substr(0, colon);
    f.end = path.size();
  }
  return f;
}

// The component starting at start must end with ":" and be followed by a separator; with no
// separator after it, the first ":" of the whole path must be its last character.
Found ComponentForm(const std::string& path, size_t start) {
  Found f;
  const size_t sep = path.find_first_of("/\\", start);
  if (sep != std::string::npos) {
    // One separator is enough here: "/s3:/b" with start 1 has sep 4 and gives "s3". A component of
    // just ":" counts as found with an empty scheme, which MatchScheme turns into no match.
    if (sep > start && path[sep - 1] == ':') {
      f.found = true;
      f.scheme = path.substr(start, sep - 1 - start);
      f.end = sep;
    }
    return f;
  }
  const size_t colon = path.find(':');
  // The test against start keeps colon - start from wrapping when the first colon lies before the
  // component.
  if (colon != std::string::npos && colon + 1 == path.size() && colon >= start) {
    f.found = true;
    f.scheme = path.substr(start, colon - start);
    f.end = path.size();
  }
  return f;
}

// Level 4: a scheme anywhere, "<sep><scheme>:<sep>" with text after it, or a trailing
// "/<scheme>:".
Found AnyForm(const std::string& path) {
  Found f;
  for (const char sep : {'\\', '/'}) {
    const char pattern[3] = {':', sep, '\0'};
    // Only the first ":<sep>" is examined for each separator kind, backslash before slash. In
    // "/data/s3:/b" it is at 8 and the preceding '/' at 5, so the scheme is "s3" and end is 9.
    const size_t at = path.find(pattern);
    if (at == std::string::npos || at + 2 >= path.size() || at == 0) {
      continue;
    }
    const size_t before = path.rfind(sep, at - 1);
    if (before == std::string::npos || before + 1 >= at) {
      continue;
    }
    f.found = true;
    f.scheme = path.substr(before + 1, at - before - 1);
    f.end = at + 1;
    return f;
  }
  if (!path.empty() && path.back() == ':') {
    const size_t colon = path.size() - 1;
    // Looks back from before the colon; the check for colon 0 avoids a wrapped index. The nearest
    // separator of either kind must be '/', so "/a\s3:" is not accepted.
    const size_t sep = colon == 0 ? std::string::npos : path.find_last_of("/\\", colon - 1);
    if (sep != std::string::npos && path[sep] == '/' && sep + 1 < colon) {
      f.found = true;
      f.scheme = path.substr(sep + 1, colon - sep - 1);
      f.end = path.size();
    }
  }
  return f;
}

// /<word>/<scheme>...: the scheme is the component after the word.
Found RootForm(const std::string& path, const std::string& word) {
  Found f;
  if (word.empty() || path.empty() || !IsSep(path[0])) {
    return f;
  }
  // The word must be a whole component followed by '/', so "/tovix/s3" does not match "tovi". For
  // "/tovi/s3/b" start is 6, end is 8 and the scheme is "s3".
  if (path.compare(1, word.size(), word) != 0 || path.size() <= 1 + word.size() ||
      path[1 + word.size()] != '/') {
    return f;
  }
  const size_t start = word.size() + 2;
  size_t end = path.find_first_of("/\\", start);
  if (end == std::string::npos) {
    end = path.size();
  }
  // Refuses a scheme shorter than two characters, which also covers "/tovi/", where start equals
  // the path size.
  if (end - start < 2) {
    return f;
  }
  f.found = true;
  f.scheme = path.substr(start, end - start);
  f.end = end;
  return f;
}

size_t SkipRemainderLead(const std::string& path, size_t at) {
  for (;;) {
    if (at < path.size() && IsSep(path[at])) {
      ++at;
    } else if (at + 1 < path.size() && path[at] == '.' && IsSep(path[at + 1])) {
      at += 2;
    } else {
      return at;
    }
  }
}

}  // namespace

// A leading pair of backslashes is kept when more text follows it; later backslashes all become
// '/'. A text of exactly two backslashes becomes "//".
void ForwardSlashes(std::string& text) {
  size_t start = 0;
  if (text.size() > 2 && text[0] == '\\' && text[1] == '\\') {
    start = 2;
  }
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] == '\\') {
      text[i] = '/';
    }
  }
}

void SetSelectorForkHooks(SelectorForkHooks hooks) {
  std::lock_guard<std::mutex> lock(HooksMutex());
  ForkHooks() = std::move(hooks);
}

void RegisterCloudBackEndFactory(const std::string& name, CloudBackEndFactory factory) {
  std::lock_guard<std::mutex> lock(HooksMutex());
  for (auto& entry : Factories()) {
    // A known name gets its factory replaced in place. Back ends already made by the old factory
    // are not touched.
    if (entry.first == name) {
      entry.second = std::move(factory);
      return;
    }
  }
  Factories().emplace_back(name, std::move(factory));
}

// Returns a copy, so the caller can run it without the lock. An unknown name gives an empty
// function that must be tested before it is called.
CloudBackEndFactory RegisteredCloudBackEndFactory(const std::string& name) {
  std::lock_guard<std::mutex> lock(HooksMutex());
  for (const auto& entry : Factories()) {
    if (entry.first == name) {
      return entry.second;
    }
  }
  return nullptr;
}

// Works on the text alone and asks no file system, so "a/link/.." becomes "a" even when link is a
// symbolic link. Only '/' is a separator here, hence ForwardSlashes runs first in the callers.
// Returns npos when nothing changed, else the index of the first difference: "/a/./b" becomes
// "/a/b" and gives 3.
size_t NormalisePath(std::string& text) {
  const std::string original = text;
  // 1. Leading "./" steps.
  while (text.size() > 2 && text.compare(0, 2, "./") == 0) {
    text.erase(0, 2);
  }
  // 2. "//" -> "/".
  for (size_t at = text.find("//"); at != std::string::npos; at = text.find("//", at)) {
    // The search resumes at the same index, so a longer run such as "///" shrinks to one slash.
    // The later steps depend on single slashes to find component borders.
    text.erase(at, 1);
  }
  // 3. "/./" -> "/".
  for (size_t at = text.find("/./"); at != std::string::npos; at = text.find("/./", at)) {
    text.erase(at, 2);
  }
  // 4. "/../" removes the component before it (not a ".." component).
  for (size_t at = text.find("/../"); at != std::string::npos; at = text.find("/../", at)) {
    // The parent of the root is the root: "/../a" becomes "/a".
    if (at == 0) {
      text.erase(0, 3);
      continue;
    }
    const size_t prev = text.rfind('/', at - 1);
    const size_t start = prev == std::string::npos ? 0 : prev + 1;
    if (text.compare(start, at - start, "..") == 0) {
      // Keeps a ".." that has nothing to cancel, as in "../../a", and moves to the slash that ends
      // the second "..", where another "/../" may begin.
      at += 3;
      continue;
    }
    // a/../c -> c, /a/../c -> /c, x/a/../c -> x/c
    text.erase(start, at + 4 - start);
    // Steps back to the slash before the removed component, since the removal can form a new
    // "/../": "/a/b/../../c" becomes "/a/../c" and then "/c".
    at = start == 0 ? 0 : start - 1;
  }
  // 5. Trailing "/." -> "/".
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "/.") == 0) {
    text.erase(text.size() - 1);
  }
  // 6. Trailing "/.." removes the last component (unless it is "..").
  if (text.size() >= 3 && text.compare(text.size() - 3, 3, "/..") == 0) {
    const size_t slash = text.size() - 3;
    const size_t prev = slash == 0 ? std::string::npos : text.rfind('/', slash - 1);
    const size_t start = prev == std::string::npos ? 0 : prev + 1;
    if (slash == 0) {
      text = "/";
    } else if (text.compare(start, slash - start, "..") != 0) {
      // Results by case: "a/.." gives ".", "/a/.." gives "/", and "/a/b/.." gives "/a".
      if (prev == std::string::npos) {
        text = ".";
      } else if (prev == 0) {
        text = "/";
      } else {
        text.erase(prev);
      }
    }
  }
  if (text == original) {
    return std::string::npos;
  }
  size_t i = 0;
  while (i < text.size() && i < original.size() && text[i] == original[i]) {
    ++i;
  }
  return i;
}

SelectClientFSImpl::SelectClientFSImpl() : local_(std::make_unique<LocalClientFS>()) {
  SetRootPrefix("tovi", 0);
}

SelectClientFSImpl::SelectClientFSImpl(std::vector<InitialScheme>& initial)
    : local_(std::make_unique<LocalClientFS>()) {
  for (InitialScheme& entry : initial) {
    // The first entry of a name wins. Skipped entries keep their back end in the caller's list;
    // accepted ones are moved out of it.
    if (entry.back_end == nullptr || registry_.count(entry.name) != 0) {
      continue;
    }
    // Read before the move below, which leaves entry.back_end null.
    const std::string_view type_name = entry.back_end->FsTypeName();
    SchemeEntry& slot = registry_[entry.name];
    slot.name = type_name;
    slot.back_end = std::move(entry.back_end);
    slot.enabled = true;
  }
  SetRootPrefix("tovi", 0);
}

SelectClientFSImpl::~SelectClientFSImpl() {
  // The explicit order destroys the registered back ends before auxiliary_ and local_, however the
  // members are declared.
  prefixes_.clear();
  registry_.clear();
  auxiliary_.reset();
  local_.reset();
}

std::string SelectClientFSImpl::WorkingDirectory() const {
  if (cwd_override_ != nullptr && !cwd_override_->empty()) {
    return *cwd_override_;
  }
  char buffer[8192];
  // A failure, such as a directory name too long for the buffer, yields an empty string, and
  // MatchScheme then skips the working-directory form.
  if (::getcwd(buffer, sizeof(buffer)) == nullptr) {
    return std::string();
  }
  return buffer;
}

// The first form that finds a scheme ends the search. If that scheme is unregistered or disabled
// the result is no match; looser forms are not tried after it.
SelectClientFSImpl::Match SelectClientFSImpl::MatchScheme(const std::string& path,
                                                          int8_t level, bool use_root) const {
  Match none;
  if (path.empty() || cloud_schemes_ == 0) {
    return none;
  }
  Found f;
  const bool leading_sep = IsSep(path[0]);
  if (level >= 1 && !leading_sep) {
    f = StrictForm(path, level >= 2);
  }
  if (!f.found && level >= 2 && leading_sep) {
    f = ComponentForm(path, 1);
  }
  if (!f.found && level >= 3) {
    const std::string cwd = WorkingDirectory();
    if (!cwd.empty() && path.size() > cwd.size() && path.compare(0, cwd.size(), cwd) == 0) {
      size_t at = cwd.size();
      for (int i = 0; i < 2 && at < path.size() && path[at] == '/'; ++i) {
        ++at;
      }
      f = ComponentForm(path, at);
    }
  }
  if (!f.found && level >= 4) {
    f = AnyForm(path);
  }
  if (!f.found && use_root) {
    // at() throws for a missing key, so this relies on the constructors having called
    // SetRootPrefix, which creates both entries. An empty real root word matches nothing.
    f = RootForm(path, prefixes_.at(kPrefixRootWord));
    if (!f.found) {
      f = RootForm(path, prefixes_.at(kPrefixRealRootWord));
    }
  }
  if (!f.found || f.scheme.empty()) {
    return none;
  }
  auto it = registry_.find(f.scheme);
  if (it == registry_.end() || !it->second.enabled) {
    return none;
  }
  Match m;
  m.back_end = it->second.back_end.get();
  m.remainder = SkipRemainderLead(path, f.end);
  return m;
}

SelectResult SelectClientFSImpl::Select(const char* path, int8_t level, bool use_root) {
  if (path == nullptr || path[0] == '\0') {
    return {local_.get(), path};
  }
  const Match m = MatchScheme(path, level, use_root);
  if (m.back_end == nullptr) {
    return {local_.get(), path};
  }
  // The match was made on a copy, but the remainder is an index, so it applies to the caller's
  // buffer too. The returned pointer is valid only as long as that buffer.
  return {m.back_end, path + m.remainder};
}

std::string SelectClientFSImpl::ToCloudPath(const char* path, int8_t level, bool use_root) {
  const std::string text = path != nullptr ? path : "";
  const Match m = MatchScheme(text, level, use_root);
  std::string prefix;
  std::string tail = text;
  if (m.back_end != nullptr) {
    const std::string remainder = text.substr(m.remainder);
    size_t bucket_end = remainder.find_first_of("/\\");
    // With two bucket components the split moves to the second separator: "acct/cont/k" keeps
    // "acct/cont" in the prefix. A lone "acct/" stays split at its only slash.
    if (bucket_end != std::string::npos &&
        m.back_end->BucketComponentCount(remainder.c_str()) == 2 &&
        !(remainder[bucket_end] == '/' && bucket_end + 1 == remainder.size())) {
      bucket_end = remainder.find_first_of("/\\", bucket_end + 1);
    }
    if (bucket_end == std::string::npos) {
      bucket_end = remainder.size();
    }
    prefix = std::string(m.back_end->FsTypeName()) + "://" + remainder.substr(0, bucket_end);
    tail = remainder.substr(bucket_end);
  }
  if (tail.empty()) {
    return prefix + "/";
  }
  ForwardSlashes(tail);
  NormalisePath(tail);
  return prefix + tail;
}

std::vector<std::pair<ClientFS*, std::string>> SelectClientFSImpl::GetEnabledSchemes() {
  std::vector<std::pair<ClientFS*, std::string>> out;
  for (auto& [name, entry] : registry_) {
    if (entry.enabled) {
      out.emplace_back(entry.back_end.get(), name);
    }
  }
  return out;
}

// The fork hooks of the back ends and the record store. The service never forks (children are
// started with posix_spawn, which runs no fork handlers), so nothing installs these with
// pthread_atfork; a caller that forks a process that keeps serving must call them itself.
void SelectClientFSImpl::OnForkPrepare() {
  // Waits until no other thread holds the lock. Otherwise the child could inherit a mutex locked
  // by a thread that does not exist there.
  GetClientManagerLock().lock();
  fork_locked_ = true;
  for (auto& [name, entry] : registry_) {
    entry.back_end->OnForkPrepare();
  }
  // This hook runs last here and first in OnForkChild and OnForkParent, so what it acquires is
  // released before the back ends resume.
  RunHook(&SelectorForkHooks::prepare);
}

void SelectClientFSImpl::OnForkChild() {
  RunHook(&SelectorForkHooks::child);
  // The flag is false without an earlier OnForkPrepare, and unlocking a mutex that is not held
  // would be undefined. The child unlocks before the back-end hooks run, while the parent unlocks
  // after them.
  if (fork_locked_) {
    fork_locked_ = false;
    GetClientManagerLock().unlock();
  }
  for (auto& [name, entry] : registry_) {
    entry.back_end->OnForkChild();
  }
}

void SelectClientFSImpl::OnForkParent() {
  RunHook(&SelectorForkHooks::parent);
  for (auto& [name, entry] : registry_) {
    entry.back_end->OnForkParent();
  }
  if (fork_locked_) {
    fork_locked_ = false;
    GetClientManagerLock().unlock();
  }
}

// Reaches disabled schemes as well, but not local_ or auxiliary_.
void SelectClientFSImpl::Shutdown(uint32_t flags) {
  for (auto& [name, entry] : registry_) {
    entry.back_end->Shutdown(flags != 0);
  }
}

void SelectClientFSImpl::StartBackground() {
  for (auto& [name, entry] : registry_) {
    entry.back_end->StartBackground();
  }
}

void* SelectClientFSImpl::SetPinStateCallback(void* callback, void* /*opaque*/) {
  void* previous = nullptr;
  for (auto& [name, entry] : registry_) {
    // Disabled schemes receive the callback too, so enabling one later needs no second call.
    void* old = entry.back_end->SetUserData(callback);
    if (old != nullptr) {
      previous = old;
    }
  }
  return previous;
}

// Null counts as an empty word. The previous root word, which the other overload writes back, is
// lost here with the local copy.
std::string SelectClientFSImpl::SetRootPrefix(const char* word, int32_t mode) {
  std::string text = word != nullptr ? word : "";
  return SetRootPrefix(text, mode);
}

// When cloud schemes are on, a non-empty word is swapped with the stored one, so the caller gets
// the previous root word back through the parameter; an empty word resets the root to "tovi". The
// return value is the real root word, not the root word.
std::string SelectClientFSImpl::SetRootPrefix(std::string& word, int32_t mode) {
  rule_mode_ = mode;
  std::string& root = prefixes_[kPrefixRootWord];
  prefixes_.try_emplace(kPrefixRealRootWord);
  if (cloud_schemes_ != 0) {
    if (!word.empty()) {
      std::string previous = root;
      root = word;
      word = previous;
    } else {
      root = "tovi";
    }
  }
  // The real root word: the system's final name of the directory "/<root word>".
  std::string candidate = root;
  ForwardSlashes(candidate);
  if (candidate.empty() || candidate[0] != '/') {
    candidate.insert(0, "/");
  }
  while (candidate.size() > 1 && candidate[1] == '/') {
    candidate.erase(0, 1);
  }
  while (candidate.size() > 1 && candidate.back() == '/') {
    candidate.pop_back();
  }
  char resolved[PATH_MAX];
  // Succeeds only when the path exists. If "/tovi" is a link to "/mnt/data", the real root word
  // becomes "mnt/data" and "/mnt/data/s3/b" is recognised as well. On failure the candidate stays
  // as written.
  if (::realpath(candidate.c_str(), resolved) != nullptr) {
    candidate = resolved;
  }
  NormalisePath(candidate);
  size_t first = candidate.find_first_not_of('/');
  size_t last = candidate.find_last_not_of('/');
  std::string real = first == std::string::npos ? std::string()
                                                : candidate.substr(first, last - first + 1);
  // An equal real word is cleared, as it would only repeat the first RootForm attempt in
  // MatchScheme.
  if (real == root) {
    real.clear();
  }
  prefixes_[kPrefixRealRootWord] = real;
  return real;
}

std::string SelectClientFSImpl::SetCloudRootOver(const std::string& cloud_path,
                                                 const std::string& mount_path,
                                                 int32_t enable) {
  if (enable == 0) {
    // Clears only this entry; the slash form, the mount root and rule_mode_ keep their values.
    prefixes_[kPrefixCloudRoot].clear();
    return std::string();
  }
  // Unusable arguments change nothing and return the cloud root currently stored.
  if (cloud_path.empty() || mount_path.empty() || mount_path == cloud_path) {
    return prefixes_[kPrefixCloudRoot];
  }
  prefixes_[kPrefixCloudRoot] = cloud_path;
  prefixes_[kPrefixCloudRootSlash] =
      cloud_path.back() == '/' ? cloud_path : cloud_path + "/";
  prefixes_[kPrefixMountRoot] = mount_path;
  // SetRootPrefix writes the same rule_mode_, so the later of the two calls decides it.
  rule_mode_ = enable;
  return cloud_path;
}

// Takes ownership only when it returns true; after a refusal the caller still holds the back end.
// The key is the back end's own FsTypeName, while the constructor above uses the name in its list.
bool SelectClientFSImpl::AddClientFS(std::unique_ptr<RemoteClientFS>& back_end) {
  if (cloud_schemes_ == 0 || back_end == nullptr) {
    return false;
  }
  const std::string_view type_name = back_end->FsTypeName();
  const std::string name(type_name);
  if (registry_.count(name) != 0) {
    return false;
  }
  SchemeEntry& slot = registry_[name];
  slot.name = type_name;
  slot.back_end = std::move(back_end);
  slot.enabled = true;
  return true;
}

// Tells whether the scheme is registered, even if it is disabled.
bool SelectClientFSImpl::HasScheme(std::string_view name) const {
  return registry_.count(std::string(name)) != 0;
}

void SelectClientFSImpl::SetSchemeEnabled(std::string_view name, bool enabled) {
  auto it = registry_.find(std::string(name));
  if (it != registry_.end()) {
    // A disabled back end stays alive and registered, but MatchScheme no longer selects it.
    // Unknown names are ignored.
    it->second.enabled = enabled;
  }
}

uint64_t SelectClientFSImpl::PathDeviceId(const char* prefix, const char* path) {
  return MakePathInodeNumber(prefix, path);
}

namespace {

std::vector<InitialScheme> CloudBackEnds() {
  std::vector<std::pair<std::string, CloudBackEndFactory>> factories;
  {
    std::lock_guard<std::mutex> lock(HooksMutex());
    // Works on a copy so that the factories run without the lock and may themselves use the
    // registration functions.
    factories = Factories();
  }
  std::vector<InitialScheme> list;
  // This list fixes the order and the choice: a factory registered under another name is not run
  // here. A factory that returns null leaves its scheme out.
  for (const char* name : {"s3", "gs", "az"}) {
    for (auto& [factory_name, factory] : factories) {
      if (factory_name == name && factory) {
        std::unique_ptr<RemoteClientFS> back_end = factory();
        if (back_end != nullptr) {
          list.push_back(InitialScheme{name, std::move(back_end), true});
        }
      }
    }
  }
  return list;
}

}  // namespace

// Each selector runs the factories anew and so owns separate back ends. One that AddClientFS
// refuses is destroyed with the list.
SelectFullClientFSImpl::SelectFullClientFSImpl() : SelectClientFSImpl() {
  std::vector<InitialScheme> list = CloudBackEnds();
  for (InitialScheme& entry : list) {
    AddClientFS(entry.back_end);
  }
}

// Registers the same schemes in the same way as SelectFullClientFSImpl.
SelectLightClientFSImpl::SelectLightClientFSImpl() : SelectClientFSImpl() {
  std::vector<InitialScheme> list = CloudBackEnds();
  for (InitialScheme& entry : list) {
    AddClientFS(entry.back_end);
  }
}

}  // namespace tovi
