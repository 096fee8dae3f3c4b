// The environment store and its process-level entry points.
#include "platform/win32/EnvStore.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/win32/PosixShims.h"

namespace tovi::win32 {
namespace {

// Keeps a map of environment variables that is loaded from the process environment, changed by set
// and remove calls, and merged into the environment of programs about to start. Operations on the
// map hold the store's mutex and record themselves through Begin and End. The flags on an entry
// decide its fate: a removed entry stays in the map as a marker, and only entries flagged
// kEnvSetByProcess reach a child. Close disables and empties the store, after which GetEnv falls
// back to the process environment.
std::string MakeAssignment(const std::string& name, const std::optional<std::string>& value) {
  std::string text = name;
  text.push_back('=');
  if (value) {
    text.append(*value);
  }
  return text;
}

// The name part of a "name=value" entry; empty optional when it holds no "=".
std::optional<std::string> NameOf(const char* entry) {
  const char* equals = std::strchr(entry, '=');
  if (equals == nullptr) {
    return std::nullopt;
  }
  return std::string(entry, static_cast<size_t>(equals - entry));
}

}  // namespace

EnvStore::EnvStore() = default;

EnvStore& EnvStore::Instance() {
  // Never freed: Close() runs at exit and empties it, so late callers (other exit handlers,
  // threads still running) meet a disabled store rather than a destroyed object.
  static EnvStore* const instance = [] {
    auto* store = new EnvStore();
    store->LoadEnvMap(GetProcessEnviron(), kEnvWholeBlock, false);
    // The handler calls Instance() only at exit, when the static is already initialised, so it
    // does not re-enter this initialiser.
    std::atexit([] { Instance().Close(); });
    return store;
  }();
  return *instance;
}

char** EnvStore::GetProcessEnviron() { return environ; }

const char* EnvStore::ProcessLookup(const char* name) {
  char** block = GetProcessEnviron();
  if (block == nullptr) {
    errno = ENODATA;
    return nullptr;
  }
  if (name != nullptr) {
    const size_t length = std::strlen(name);
    for (char** entry = block; *entry != nullptr; ++entry) {
      // A match over the whole length means the entry has at least that many characters, so
      // reading the next one stays inside the text. The "=" test keeps PATH from matching
      // PATHEXT=...
      if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') {
        return *entry + length + 1;
      }
    }
  }
  errno = ENOENT;
  return nullptr;
}

void EnvStore::Begin(const char* operation, const std::string& argument) {
  last_.name = operation;
  last_.text = argument;
  last_.thread_id = gettidWin32();
}

void EnvStore::End(const char* outcome) { last_.text = outcome; }

void EnvStore::LoadLocked(char* const* block, size_t count, bool reset) {
  if (reset) {
    variables_.clear();
  }
  if (block == nullptr) {
    return;
  }
  for (size_t index = 0; index < count && block[index] != nullptr; ++index) {
    std::optional<std::string> name = NameOf(block[index]);
    if (!name) {
      continue;
    }
    EnvEntry& entry = variables_[*name];
    entry.value = std::string(block[index] + name->size() + 1);
    // The flags are replaced, so reloading a name also clears its removed and read marks. Skipped
    // entries still count towards the index: the entry at index 3 gets 0x10003, and index 65536
    // wraps to position 0.
    entry.flags = kEnvLoaded + static_cast<uint32_t>(index & kEnvPositionMask);
  }
}

void EnvStore::LoadEnvMap(char* const* block, size_t count, bool reset) {
  std::lock_guard<std::mutex> lock(mutex_);
  Begin("LoadEnvMap", "");
  LoadLocked(block, count, reset);
  End("<done>");
}

void EnvStore::SetEnv(const std::string& name, const char* value, uint32_t flags) {
  if (!enabled_.load()) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Begin("SetEnv", name);
  EnvEntry& entry = variables_[name];
  const bool differs = value == nullptr ? entry.value.has_value()
                                        : (!entry.value.has_value() || *entry.value != value);
  if (differs) {
    if (value == nullptr) {
      entry.value.reset();
    } else {
      entry.value = std::string(value);
    }
  }
  // The flags are stored even when the value is unchanged; this is what brings a removed variable
  // back, since the new flags replace kEnvRemoved.
  entry.flags = flags;
  End("<done>");
}

void EnvStore::UnSetEnv(const std::string& name, uint32_t flags) {
  if (!enabled_.load()) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Begin("UnSetEnv", name);
  auto it = variables_.find(name);
  if (it != variables_.end()) {
    // The entry is marked rather than erased, because AddToExecEnviron needs it to delete the name
    // from a child's list. The old value stays visible through Find.
    it->second.flags = flags | kEnvRemoved;
  }
  End("<done>");
}

std::optional<std::string> EnvStore::GetEnv(const std::string& name) {
  if (!enabled_.load()) {
    const char* value = ProcessLookup(name.c_str());
    if (value == nullptr) {
      return std::nullopt;
    }
    return std::string(value);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Begin("GetEnv", name);
  auto it = variables_.find(name);
  if (it == variables_.end()) {
    End("<not found>");
    return std::nullopt;
  }
  if ((it->second.flags & kEnvRemoved) != 0) {
    End("<deleted>");
    return std::nullopt;
  }
  it->second.flags |= kEnvRead;
  End("<found>");
  // A variable set without a value also returns an empty optional here, although the recorded
  // outcome is "<found>".
  return it->second.value;
}

std::optional<std::string> EnvStore::getEnvCopy(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  Begin("getEnvCopy", name);
  auto it = variables_.find(name);
  // There is no check for a closed store: Close empties the map, so the lookup then finds nothing
  // and does not turn to the process environment.
  if (it == variables_.end() || (it->second.flags & kEnvRemoved) != 0) {
    End("<not found>");
    return std::nullopt;
  }
  End("<found>");
  return it->second.value;
}

size_t EnvStore::AddToExecEnviron(EnvList* list, EnvStringStore* strings) {
  std::lock_guard<std::mutex> lock(mutex_);
  Begin("AddToExecEnviron", "");
  // Every slot of each name in the list, so that a name listed twice cannot leave a stale
  // earlier entry that a child's getenv would find first.
  std::map<std::string, std::vector<size_t>> slots;
  for (size_t index = 0; index < list->size(); ++index) {
    const char* entry = (*list)[index];
    if (entry == nullptr) {
      continue;
    }
    if (std::optional<std::string> name = NameOf(entry)) {
      slots[*name].push_back(index);
    }
  }
  std::set<size_t> deleted;
  for (const auto& [name, entry] : variables_) {
    // Variables that were merely loaded are left out, so the caller's list keeps its own entries
    // for them.
    if ((entry.flags & kEnvSetByProcess) == 0) {
      continue;
    }
    const bool removed = (entry.flags & kEnvRemoved) != 0;
    auto found = slots.find(name);
    if (found != slots.end()) {
      const std::vector<size_t>& indexes = found->second;
      for (size_t k = 0; k < indexes.size(); ++k) {
        // Only the last slot of a name survives, and only if it was not removed. With slots 1 and
        // 4, a set variable drops 1 and rewrites 4, while a removed one drops both.
        if (removed || k + 1 < indexes.size()) {
          deleted.insert(indexes[k]);
        }
      }
      if (!removed) {
        strings->push_back(MakeAssignment(name, entry.value));
        (*list)[indexes.back()] = strings->back().data();
      }
      continue;
    }
    if (removed) {
      continue;
    }
    strings->push_back(MakeAssignment(name, entry.value));
    // Inserting just before the final null moves nothing but that null, so the positions already
    // collected in slots and deleted stay correct.
    if (!list->empty() && list->back() == nullptr) {
      list->insert(list->end() - 1, strings->back().data());
    } else {
      list->push_back(strings->back().data());
    }
  }
  // Deletion waits until all variables are merged, because removing entries earlier would shift
  // the positions the loop relies on.
  if (!deleted.empty()) {
    EnvList kept;
    kept.reserve(list->size());
    for (size_t index = 0; index < list->size(); ++index) {
      if (deleted.count(index) == 0) {
        kept.push_back((*list)[index]);
      }
    }
    list->swap(kept);
  }
  if (!list->empty() && list->back() != nullptr) {
    list->push_back(nullptr);
  }
  End("<done>");
  return list->size();
}

std::optional<EnvEntry> EnvStore::Find(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = variables_.find(name);
  if (it == variables_.end()) {
    return std::nullopt;
  }
  return it->second;
}

EnvLastOperation EnvStore::LastOperation() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

void EnvStore::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  enabled_.store(false);
  variables_.clear();
  last_ = EnvLastOperation();
}

std::optional<std::string> EnvStoreGet(const char* name) {
  if (name == nullptr) {
    errno = EINVAL;
    return std::nullopt;
  }
  return EnvStore::Instance().GetEnv(name);
}

// The result is 0 in every case, including a null name or a closed store, where nothing is stored.
int EnvStoreSet(const char* name, const char* value) {
  EnvStore& store = EnvStore::Instance();
  if (name != nullptr && store.Enabled()) {
    store.SetEnv(name, value, kEnvSetByProcess);
  }
  return 0;
}

int EnvStoreUnset(const char* name) {
  EnvStore& store = EnvStore::Instance();
  if (name != nullptr && store.Enabled()) {
    store.UnSetEnv(name, kEnvSetByProcess);
  }
  return 0;
}

char** EnvStoreBuildChildEnvironment(EnvList* list, EnvStringStore* strings,
                                     char* const* process_block) {
  // The block only seeds an empty list; a caller's own entries are not mixed with it. Pointers are
  // copied, not texts, so the block must stay valid as long as the list is used.
  if (process_block != nullptr && list->empty()) {
    for (char* const* entry = process_block; *entry != nullptr; ++entry) {
      list->push_back(*entry);
    }
  }
  EnvStore::Instance().AddToExecEnviron(list, strings);
  // AddToExecEnviron leaves an empty list empty, but the returned array needs its null entry even
  // then.
  if (list->empty() || list->back() != nullptr) {
    list->push_back(nullptr);
  }
  return list->data();
}

}  // namespace tovi::win32
