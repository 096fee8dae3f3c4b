// The option record's instances, accessors, program-pattern helpers and core hooks.
#include "tovifs/foundation/OptionSet.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tovifs/foundation/OptionParser_internal.h"

namespace tovi {

namespace {

// Owns the global option instance and the lock that guards its string fields, and holds the
// registered core hooks under a mutex of their own. A write scope takes the option lock once per
// thread and counts nesting, so a parse can call SetCloudPrefix or a string accessor without
// blocking on itself. The string accessors copy their field under the shared lock. The
// program-pattern helpers at the end work on their arguments alone.
std::atomic<bool> g_instance_exists{false};

// Guards the string fields of the global instance against a re-parse on another thread.
std::shared_mutex& OptionsMutex() {
  // Allocated and never freed, so threads or static destructors that still read options during
  // exit find a live mutex.
  static std::shared_mutex* mutex = new std::shared_mutex();
  return *mutex;
}
thread_local int t_write_depth = 0;  // > 0 while this thread holds OptionsMutex exclusively

// Guards the registered hooks; calls run on a copy, outside the lock.
std::mutex g_hooks_mutex;
// The caller must hold g_hooks_mutex for as long as it uses the returned reference.
OptionCoreHooks& HooksStorage() {
  static OptionCoreHooks* hooks = new OptionCoreHooks();
  return *hooks;
}

}  // namespace

std::pair<OptionSet*, const OptionSet*> OptionSet::Instance() {
  // The global instance is never destroyed so that it outlives every other static; the
  // defaults copy is a function-local static, destroyed at exit.
  static const OptionSet defaults_copy;
  // The flag is stored last, so InstanceExists answers true only after the set is fully
  // constructed. Asking it never triggers the construction.
  static OptionSet* global = [] {
    OptionSet* set = new OptionSet();
    set->scratch_ = false;
    g_instance_exists.store(true);
    return set;
  }();
  return {global, &defaults_copy};
}

bool OptionSet::InstanceExists() {
  return g_instance_exists.load();
}

// counted_ must stay declared before locked_, because the initializer of locked_ reads it. A set
// other than the global instance takes no lock and leaves the depth alone.
OptionWriteScope::OptionWriteScope(const OptionSet& set)
    : counted_(&set == &OptionSet::Global()), locked_(counted_ && t_write_depth == 0) {
  if (locked_) {
    OptionsMutex().lock();
  }
  if (counted_) {
    ++t_write_depth;
  }
}

// Only the outermost scope unlocks. When SetCloudPrefix runs inside a parse of the global
// instance, the depth goes from 1 to 2 and back to 1, and the lock stays held.
OptionWriteScope::~OptionWriteScope() {
  if (counted_) {
    --t_write_depth;
  }
  if (locked_) {
    OptionsMutex().unlock();
  }
}

// std::shared_mutex is not recursive, so a thread that already holds it exclusively must not lock
// it again; lock_ then stays empty and releases nothing.
OptionReadLock::OptionReadLock() {
  if (t_write_depth == 0) {
    lock_ = std::shared_lock<std::shared_mutex>(OptionsMutex());
  }
}

void OptionSet::SetCloudPrefix(const char* text) {
  OptionWriteScope write(*this);
  if (text == nullptr || *text == '\0') {
    text = Defaults().cloud_prefix.c_str();
  }
  while (*text == '/') {
    ++text;
  }
  std::string prefix(text);
  for (char& c : prefix) {
    if (c == '\\') {
      c = '/';
    }
  }
  // Runs after the backslash conversion, so "/clouds\s3\" ends up as "clouds/s3".
  while (!prefix.empty() && prefix.back() == '/') {
    prefix.pop_back();
  }
  cloud_prefix = std::move(prefix);
  // The field is assigned before this call, so the hook sees the new prefix. For the global
  // instance the write scope is still held here.
  if (!scratch_) {
    auto hooks = GetOptionCoreHooks();
    if (hooks.apply_cloud_root_over) {
      hooks.apply_cloud_root_over(*this);
    }
  }
  SetMaskBits(kSetMaskCloudPrefix);
}

int64_t GetTotalSpaceOverride() {
  return OptionSet::Global().total_space_override;
}
int64_t GetFreeSpaceOverride() {
  return OptionSet::Global().free_space_override;
}
std::string GetCloudPrefix() {
  OptionSet& set = OptionSet::Global();
  OptionReadLock lock;
  // The returned copy is built before the lock is released.
  return set.cloud_prefix;
}
std::string GetNotificationConfig() {
  OptionSet& set = OptionSet::Global();
  OptionReadLock lock;
  return set.notification_config;
}
std::string GetNotificationUrl() {
  OptionSet& set = OptionSet::Global();
  OptionReadLock lock;
  return set.notification_url;
}
std::string GetNotificationTokenTag() {
  OptionSet& set = OptionSet::Global();
  OptionReadLock lock;
  return set.notification_token_tag;
}
bool IsNotificationEnabled() {
  return OptionSet::Global().notification_enable;
}
bool IsNotificationAutoRegEnabled() {
  return OptionSet::Global().notification_auto_reg;
}
int32_t GetNotificationBatchInterval() {
  return OptionSet::Global().notification_batch_interval;
}
int32_t GetNotificationBatchThreshold() {
  return OptionSet::Global().notification_batch_threshold;
}
int32_t GetNotificationBurstInterval() {
  return OptionSet::Global().notification_burst_interval;
}
int32_t GetNotificationCoarseDelayTicks() {
  return OptionSet::Global().notification_coarse_delay_ticks;
}
int32_t GetNotificationCreateProtectionSecs() {
  return OptionSet::Global().notification_create_protection_secs;
}

std::vector<std::string> SplitColonList(const std::string& text) {
  std::vector<std::string> items;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':' && text.compare(i + 1, 2, "//") != 0) {
      if (!current.empty()) {
        items.push_back(std::move(current));
      }
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) {
    items.push_back(std::move(current));
  }
  return items;
}

std::string JoinColonList(const std::vector<std::string>& entries) {
  std::string joined;
  for (const auto& entry : entries) {
    if (entry.empty()) {
      continue;
    }
    if (!joined.empty()) {
      joined.push_back(':');
    }
    joined += entry;
  }
  return joined;
}

// A shorter pattern must match the end of the entry, starting right after a "/" unless wildcard is
// set. "bin/tsh" matches "/usr/bin/tsh" (start 5, "/" at index 4), but "/usr/sbin/tsh" only as a
// wildcard.
bool MatchesProgramPattern(const std::string& entry, const char* pattern, size_t length,
                           bool absolute, bool wildcard) {
  if (entry.empty()) {
    return false;
  }
  if (entry.size() == length) {
    return std::memcmp(entry.data(), pattern, length) == 0;
  }
  // Keeps the subtraction below from wrapping and start at 1 or more, so start - 1 is a valid
  // index.
  if (absolute || length >= entry.size()) {
    return false;
  }
  size_t start = entry.size() - length;
  if (std::memcmp(entry.data() + start, pattern, length) != 0) {
    return false;
  }
  return wildcard || entry[start - 1] == '/';
}

int FindProgramPattern(const std::vector<std::string>& entries, const std::string& pattern) {
  const char* p = pattern.c_str();
  bool wildcard = false;
  if (*p == '*') {
    wildcard = true;
    ++p;
  }
  bool absolute = *p == '/';
  size_t length = std::strlen(p);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (MatchesProgramPattern(entries[i], p, length, absolute, wildcard)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

void SetOptionCoreHooks(OptionCoreHooks hooks) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  HooksStorage() = std::move(hooks);
}

// Returns a copy, so a running hook may register new hooks without deadlock; the caller's copy
// keeps the old ones.
OptionCoreHooks GetOptionCoreHooks() {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  return HooksStorage();
}

}  // namespace tovi
