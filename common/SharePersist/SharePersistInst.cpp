// The process-wide record store: its location in a per-user directory, its one-time creation
// under concurrent first use, its shutdown, and the process-level fork hooks.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "common/SharePersist/SharePersist.h"
#include "common/SharePersist/SharePersist_internal.h"
#include "common/SharePersist/SpRecordBase.h"
#include "tovifs/foundation/CloudOptions.h"
#include "tovifs/foundation/Directories.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

// Instance states (changed with atomic operations only).
constexpr int32_t kStateCreating = -3;
constexpr int32_t kStateWorking = -4;
constexpr int32_t kStateShuttingDown = -1;
constexpr int32_t kStateShutDown = -2;

std::atomic<int32_t> g_state{0};
alignas(SharePersist) unsigned char g_storage[sizeof(SharePersist)];
std::atomic<SharePersist*> g_published{nullptr};
std::atomic<SharePersist*> g_built{nullptr};  // stays set after shutdown: the closed store
int32_t g_reason = kDbNotStarted;
std::atomic<pid_t> g_creator_tid{0};
std::once_flag g_bad_note_once;
std::once_flag g_closed_note_once;

std::mutex g_path_mutex;  // guards g_path, g_path_computed, g_directory_list
std::string g_path;
bool g_path_computed = false;
bool g_directory_list_set = false;
std::string g_directory_list;

void Pause(int attempt) {
  if (attempt >= 50) {
    std::this_thread::yield();
  }
}

// Why `dir` is no directory we may keep our files in (a real directory, no symbolic link,
// owned by us and writable by nobody else); null when it is one.
const char* NotPrivateBecause(const std::string& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    return "cannot be read";
  }
  if (S_ISLNK(st.st_mode)) {
    return "is a symbolic link";
  }
  if (!S_ISDIR(st.st_mode)) {
    return "is not a directory";
  }
  if (st.st_uid != geteuid()) {
    return "belongs to another user";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "may be written by other users";
  }
  return nullptr;
}

// Creates `dir` 0700 or accepts an existing private one. A directory refused is named in an
// ERROR line with the reason: without it the store's open only says that it got no path.
bool MakePrivateDirectory(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) == 0) {
    return true;
  }
  const int saved = errno;
  const char* why = saved == EEXIST ? NotPrivateBecause(dir) : strerror(saved);
  if (why == nullptr) {
    return true;
  }
  LogPrintf(kLogError, "TOVI DB: refused the record store directory %s: it %s%s", dir.c_str(),
            saved == EEXIST ? "" : "cannot be made: ", why);
  return false;
}

std::string SubdirectoryName() {
  char host[129] = {};
  if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0') {
    host[0] = '?';
    host[1] = '\0';
  }
  const unsigned uid = static_cast<unsigned>(getuid());
  return "tovi.db64.uid." + std::string(host) + "." + std::to_string(uid) + "." +
         std::to_string(uid) + "/persist";
}

// base + name, creating each level privately; "" when a level cannot be made safe.
std::string BuildUnder(const std::string& base, const std::string& name) {
  std::string out = base;
  size_t start = 0;
  while (start < name.size()) {
    size_t slash = name.find('/', start + 1);
    out += name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!MakePrivateDirectory(out)) {
      return "";
    }
    if (slash == std::string::npos) {
      break;
    }
    start = slash;
  }
  return out;
}

// The first usable base of the configured list; "" when the list gives none.
std::string BaseFromList(const std::string& list) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    std::string entry =
        list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? list.size() + 1 : end + 1;
    if (entry.empty()) {
      continue;
    }
    struct stat st {};
    if (stat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      continue;
    }
    const bool absolute =
        entry[0] == '/' || entry[0] == '\\' || (entry.size() > 1 && entry[1] == ':');
    if (!absolute) {
      return "";  // a relative first entry gives up the whole list
    }
    // Folders that others may write to (such as /tmp or /dev/shm) would give a predictable
    // shared path: they are passed over.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      continue;
    }
    if (entry.back() != '/' && entry.back() != '\\') {
      entry += '/';
    }
    return entry;
  }
  return "";
}

// From the store's start on, every push of the cloud option block (start-up, each keyword that
// applies, a "+reset" or a TOVI_OPTIONS set through the volume) reaches the store's expiry unit,
// clean-up limits and directory list. The path, once chosen, stays: the list only decides where
// a store opened later would live.
void RegisterOptionPushes() {
  CloudOptionPushHooks hooks;
  hooks.set_expiry_base_unit = [](int64_t milliseconds) {
    if (milliseconds > 0) {
      SetExpiryBaseUnit(static_cast<uint64_t>(milliseconds));
    }
  };
  hooks.set_persist_directory_list = [](const std::string& list) { SetPersistDirectoryList(list); };
  hooks.set_persist_clean_limits = [](int64_t search_limit, int64_t delete_limit) {
    SetPersistCleanLimits(static_cast<int32_t>(search_limit), static_cast<int32_t>(delete_limit));
  };
  SetCloudOptionPushHooks(std::move(hooks));
}

void ApplyOptionSettings() {
  RegisterOptionPushes();
  // The options live below the record store; they are taken over at first use, unless the
  // setters were called already, and follow each later push through the hooks above.
  if (!OptionSet::InstanceExists()) {
    return;
  }
  const OptionSet& options = OptionSet::Global();
  if (!ExpiryBaseUnitSet() && options.clouddirtimeout > 0) {
    SetExpiryBaseUnit(static_cast<uint64_t>(options.clouddirtimeout) * 1000);
  }
  if (!internal::g_clean_limits_set.load()) {
    SetPersistCleanLimits(options.cachecleansearch, options.cachecleandelete);
  }
  std::lock_guard<std::mutex> lock(g_path_mutex);
  if (!g_directory_list_set) {
    g_directory_list = options.cachehome;
    g_directory_list_set = true;
  }
}

}  // namespace

void SetPersistDirectoryList(const std::string& list) {
  std::lock_guard<std::mutex> lock(g_path_mutex);
  g_directory_list = list;
  g_directory_list_set = true;
}

std::string SharePersist::DefaultPath() {
  std::lock_guard<std::mutex> lock(g_path_mutex);
  if (g_path_computed) {
    return g_path;
  }
  const std::string name = SubdirectoryName();
  std::string result;
  if (g_directory_list_set && !g_directory_list.empty()) {
    std::string base = BaseFromList(g_directory_list);
    if (!base.empty()) {
      result = BuildUnder(base, name);
    }
  }
  if (result.empty()) {
    // The per-user state directory (0700, owned by this user) stands in for the shared
    // temporary folders.
    std::string base = GetUserStateDirectory();
    if (!base.empty()) {
      result = BuildUnder(base, name);
    } else {
      LogPrintf(kLogError,
                "TOVI DB: no record store directory: the per-user state directory "
                "($XDG_RUNTIME_DIR/quillbridge or ~/.cache/quillbridge) is missing, cannot be "
                "made or is not private to this user");
    }
  }
  g_path = result;
  g_path_computed = true;
  return g_path;
}

SharePersist* SharePersist::CreateInst(const std::function<std::string()>& path_source) {
  g_creator_tid.store(static_cast<pid_t>(gettid()));
  for (int attempt = 0;; ++attempt) {
    int32_t expected = 0;
    if (g_state.compare_exchange_strong(expected, kStateCreating)) {
      ApplyOptionSettings();
      std::string path = path_source ? path_source() : std::string();
      SharePersist* store = new (g_storage) SharePersist(path, &g_reason);
      g_built.store(store);
      g_published.store(store);
      g_state.store(kStateWorking);
      return store;
    }
    if (expected == kStateCreating || expected >= 0) {
      Pause(attempt);
      continue;
    }
    return g_published.load();
  }
}

SharePersist* SharePersist::InstWithPath(const std::function<std::string()>& path_source) {
  SharePersist* store = g_built.load();
  if (store == nullptr) {
    static std::once_flag once;
    std::call_once(once, [&] { CreateInst(path_source); });
    store = g_built.load();
    if (store == nullptr) {
      // Another path (a fork child reset) may be creating it.
      store = CreateInst(path_source);
    }
  }
  if (store != nullptr && !store->Good()) {
    if (store->pimpl_ != nullptr) {
      std::call_once(g_bad_note_once, [&] {
        LogPrintf(kLogError,
                  "NOTE: SharePersist::Inst in bad state! pimpl %s TID %i PID %i Process %s "
                  "Launcher TID %i ",
                  store->OwningProcess() ? "bad" : "proc-changed", static_cast<int>(gettid()), -1,
                  "<Not Known>", static_cast<int>(g_creator_tid.load()));
      });
    } else {
      std::call_once(g_closed_note_once, [&] {
        LogPrintf(kLogError,
                  "NOTE: SharePersist::Inst has been closed. DB accesses will fail. Reason: "
                  "%i %s",
                  g_reason, CloseReasonLabel(g_reason));
      });
    }
  }
  return store;
}

SharePersist* SharePersist::Inst() {
  return InstWithPath(&SharePersist::DefaultPath);
}

void SharePersist::ReleaseMappedPagesOfInst() {
  if (SharePersist* store = g_published.load()) {
    store->ReleaseMappedPages();
  }
}

int32_t SharePersist::InstReason() {
  return g_reason;
}

void SharePersist::Shutdown() {
  int32_t expected = kStateWorking;
  if (!g_state.compare_exchange_strong(expected, kStateShuttingDown)) {
    return;
  }
  SharePersist* store = g_published.exchange(nullptr);
  if (store != nullptr) {
    store->Close();
  }
  g_state.store(kStateShutDown);
}

void SharePersistForkPrepare() {
  for (int attempt = 0;; ++attempt) {
    int32_t s = g_state.load();
    if (s >= 0) {
      if (g_state.compare_exchange_weak(s, s + 1)) {
        return;
      }
      continue;
    }
    if (s == kStateCreating) {
      Pause(attempt);
      continue;
    }
    if (s == kStateWorking) {
      SharePersist* store = g_published.load();
      if (store != nullptr) {
        store->OnForkPrepare();
      }
    }
    return;  // shutting down or shut down: the instance is not touched
  }
}

void SharePersistForkParent() {
  for (;;) {
    int32_t s = g_state.load();
    if (s > 0) {
      if (g_state.compare_exchange_weak(s, s - 1)) {
        return;
      }
      continue;
    }
    if (s == kStateWorking) {
      SharePersist* store = g_published.load();
      if (store != nullptr) {
        store->OnForkParent();
      }
    }
    return;
  }
}

void SharePersistForkChild() {
  int32_t s = g_state.load();
  if (s >= 0) {
    g_state.store(0);
    return;
  }
  if (s == kStateWorking) {
    SharePersist* store = g_published.load();
    if (store != nullptr) {
      store->OnForkChild();
    }
  }
}

}  // namespace tovi
