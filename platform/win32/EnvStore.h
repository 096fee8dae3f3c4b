// The process's own copy of its environment variables. It is filled once from the process
// environment and then changed only through the store: setting a variable here does not change
// the operating system's environment of the process. Programs started by the process get the
// variables that were set or removed through the process-level entry points merged into their
// environment.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovi::win32 {

// Bits of EnvEntry::flags.
inline constexpr uint32_t kEnvPositionMask = 0xFFFF;     // index in the block last loaded from
inline constexpr uint32_t kEnvLoaded = 0x10000;          // loaded from an environment block
inline constexpr uint32_t kEnvSetByAttribute = 0x20000;  // set through the volume's attribute
inline constexpr uint32_t kEnvSetByProcess = 0x200000;   // set/removed by the process entries
inline constexpr uint32_t kEnvRead = 0x1000000;          // read through GetEnv at least once
inline constexpr uint32_t kEnvRemoved = 0x2000000;       // removed: treated as absent

// A count for LoadEnvMap that reads up to the block's null entry.
inline constexpr size_t kEnvWholeBlock = static_cast<size_t>(-1);

struct EnvEntry {
  std::optional<std::string> value;  // empty optional = no value
  uint32_t flags = 0;
};

// What the store did last, for diagnostics: the operation's name ("SetEnv", "UnSetEnv",
// "GetEnv", "getEnvCopy", "LoadEnvMap", "AddToExecEnviron"), its argument while it runs and its
// outcome ("<done>", "<found>", "<not found>", "<deleted>") once it ended, and the thread.
struct EnvLastOperation {
  std::string name;
  std::string text;
  uint64_t thread_id = 0;
};

// The environment of a program about to be started: pointers to "name=value" texts, usually
// ending with a null entry. The texts pointed at live in an EnvStringStore (or belong to the
// process environment).
using EnvList = std::vector<char*>;
// Owned texts that keep new EnvList entries alive; elements never move while it grows.
using EnvStringStore = std::list<std::string>;

// Thread-safe: one mutex serialises every operation on one store.
class EnvStore {
 public:
  // An empty, enabled store (the process-wide one is made by Instance()).
  EnvStore();
  EnvStore(const EnvStore&) = delete;
  EnvStore& operator=(const EnvStore&) = delete;

  // The process-wide store, filled from the process environment on first use. It stays usable
  // until exit, when it is closed (see Close).
  static EnvStore& Instance();
  // The process's own environment array (null-terminated; may be null).
  static char** GetProcessEnviron();
  // The value of the first "name=..." entry of the process environment, or null with errno
  // ENOENT (no such entry) or ENODATA (the process has no environment). Points into the
  // process environment: valid until the process environment changes.
  static const char* ProcessLookup(const char* name);

  // Reads up to `count` "name=value" entries of `block` (fewer when a null entry comes first).
  // With `reset` the store is emptied first. Entries without "=" are skipped; of two entries of
  // one name the later wins. Each loaded entry gets flags kEnvLoaded + its index.
  void LoadEnvMap(char* const* block, size_t count, bool reset);

  // Sets `name` to a copy of `value` (null = no value) with `flags` exactly. Does nothing once
  // the store is closed.
  void SetEnv(const std::string& name, const char* value, uint32_t flags);
  // Marks an existing `name` removed: its flags become `flags` + kEnvRemoved. A missing name
  // creates nothing. Does nothing once the store is closed.
  void UnSetEnv(const std::string& name, uint32_t flags);

  // A copy of the value of `name` (so that a concurrent SetEnv cannot free it under the
  // caller); empty when missing, removed or without a value. Marks the entry kEnvRead. Once
  // the store is closed, reads the process environment instead and sets errno ENOENT or
  // ENODATA when nothing is found.
  std::optional<std::string> GetEnv(const std::string& name);
  // Like GetEnv, but without marking the entry read.
  std::optional<std::string> getEnvCopy(const std::string& name);

  // Merges every variable flagged kEnvSetByProcess into `list`, in name order: a removed one is
  // deleted from the list (every entry of that name), others replace the list's entry of that
  // name or are added before the final null entry (or at the end when there is none). New
  // texts are appended to `strings`. A non-empty list ends with a null entry afterwards.
  // Returns the new number of entries (the final null included).
  size_t AddToExecEnviron(EnvList* list, EnvStringStore* strings);

  // The entry of `name` as stored, removed ones included; for diagnostics and tests.
  std::optional<EnvEntry> Find(const std::string& name) const;
  EnvLastOperation LastOperation() const;
  bool Enabled() const { return enabled_.load(); }

  // The exit step of the process-wide store: disables the store and frees every entry. Later
  // GetEnv calls read the process environment; SetEnv and UnSetEnv do nothing.
  void Close();

 private:
  void Begin(const char* operation, const std::string& argument);  // requires mutex_
  void End(const char* outcome);                                   // requires mutex_
  void LoadLocked(char* const* block, size_t count, bool reset);   // requires mutex_

  mutable std::mutex mutex_;  // guards variables_ and last_
  std::map<std::string, EnvEntry> variables_;
  EnvLastOperation last_;
  std::atomic<bool> enabled_{true};
};

// Process-level entry points over EnvStore::Instance().
// The value of `name`, or empty (see EnvStore::GetEnv).
std::optional<std::string> EnvStoreGet(const char* name);
// Sets `name` with kEnvSetByProcess; returns 0.
int EnvStoreSet(const char* name, const char* value);
// Removes `name` with kEnvSetByProcess; returns 0.
int EnvStoreUnset(const char* name);
// Builds the environment of a program to be started: when `process_block` is given and `list`
// is empty, the block's entries are copied into it first; then the process store's variables
// are merged (AddToExecEnviron) and a final null entry ensured. Returns list->data().
char** EnvStoreBuildChildEnvironment(EnvList* list, EnvStringStore* strings,
                                     char* const* process_block);

}  // namespace tovi::win32
