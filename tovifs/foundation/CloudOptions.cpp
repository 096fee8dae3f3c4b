// The process-wide cloud option block and its pushes.
#include "tovifs/foundation/CloudOptions.h"

#include <atomic>
#include <cctype>
#include <mutex>

#include "tovifs/foundation/OptionParser_internal.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

namespace {

// Holds the cloud options of the whole process in one block and distributes their values.
// ApplyCloudOptions builds a block from an option set; Apply stores it, then passes parts of it to
// the installed hooks and to two atomic retry settings. The query functions read the stored block
// under its mutex. Installing hooks pushes nothing by itself, so hooks set after an Apply get
// their values at the next one.
struct ProcessBlock {
  std::mutex mutex;  // guards block
  CloudOptions block;
};

ProcessBlock& Block() {
  static ProcessBlock* process_block = new ProcessBlock();  // lives until exit
  return *process_block;
}

std::mutex g_push_mutex;  // guards PushHooks()
// The caller must hold g_push_mutex while using the returned reference.
CloudOptionPushHooks& PushHooks() {
  static CloudOptionPushHooks* hooks = new CloudOptionPushHooks();
  return *hooks;
}

// Kept as atomics beside the block, so they can be read without its mutex. Until the first Apply
// or setter call the values are 1.0 and 120000.
std::atomic<float> g_retry_factor{1.0f};
std::atomic<int64_t> g_max_retry_after_ms{120000};

}  // namespace

CloudOptions::CloudOptions(int32_t expiry_seconds, bool directory_tree_flag)
    : expiry_base(expiry_seconds), directory_tree(directory_tree_flag) {}

bool CloudOptions::Apply(const CloudOptions& block) {
  {
    ProcessBlock& process = Block();
    std::lock_guard<std::mutex> lock(process.mutex);
    process.block = block;
  }
  // The hooks are copied under the lock and called after its release, so a hook may itself call
  // Current or SetCloudOptionPushHooks without deadlock.
  CloudOptionPushHooks hooks;
  {
    std::lock_guard<std::mutex> lock(g_push_mutex);
    hooks = PushHooks();
  }
  // A base of 0 is not pushed, so the receiver keeps its earlier value. Widening before the
  // multiplication matters: 3,000,000 * 1000 does not fit in 32 bits.
  if (block.expiry_base != 0 && hooks.set_expiry_base_unit) {
    hooks.set_expiry_base_unit(int64_t{block.expiry_base} * 1000);
  }
  if (hooks.set_persist_directory_list) {
    // An absent directory list is pushed as an empty string, so the hook is called either way.
    hooks.set_persist_directory_list(block.directory_list.value_or(std::string()));
  }
  if (hooks.set_persist_clean_limits) {
    hooks.set_persist_clean_limits(block.clean_search_limit, block.clean_delete_limit);
  }
  SetRetryFactor(block.retry_factor);
  SetMaxRetryAfterMillis(block.max_retry_after_ms);
  return true;
}

CloudOptions CloudOptions::Current() {
  ProcessBlock& process = Block();
  std::lock_guard<std::mutex> lock(process.mutex);
  return process.block;
}

bool ApplyCloudOptions(const OptionSet& set) {
  CloudOptions block(set.clouddirtimeout, set.clouddirtree);
  block.force_posix = set.symlinks;
  block.uid = set.uid;
  block.gid = set.gid;
  block.file_mode = set.filemode;
  block.dir_mode = set.dirmode;
  block.retry_factor = set.retry_multiplier;
  block.max_retry_after_ms = int64_t{set.retry_after_max} * 1000;
  block.clean_search_limit = set.cachecleansearch;
  block.clean_delete_limit = set.cachecleandelete;
  block.block_in_close_size = set.async_close_size;
  block.directory_list = set.cachehome;
  // The option set does not supply these extensions. Apply replaces the whole block, so without
  // this copy each call would drop them.
  block.exclusive_write_extensions = CloudOptions::Current().exclusive_write_extensions;
  return CloudOptions::Apply(block);
}

void ApplyCloudOptionsFrom(const OptionSet& set) {
  ApplyCloudOptions(set);
}

// Replaces the earlier set instead of adding to it.
bool SetExclusiveWriteExtensions(std::set<std::string> extensions) {
  ProcessBlock& process = Block();
  std::lock_guard<std::mutex> lock(process.mutex);
  process.block.exclusive_write_extensions = std::move(extensions);
  return true;
}

bool IsExclusiveWriteExtension(const std::string& extension) {
  ProcessBlock& process = Block();
  std::lock_guard<std::mutex> lock(process.mutex);
  // The comparison is exact, and IsLockFileName passes lower-case text without the dot; entries
  // must be stored in that form to match there.
  return process.block.exclusive_write_extensions.count(extension) != 0;
}

bool IsLockFileName(const std::string& name) {
  // Only the text after the last dot counts: "a.tar.LCK" is looked up as "lck".
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos)
    return false;
  std::string ext = name.substr(dot + 1);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be.
  for (char& ch : ext)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return IsExclusiveWriteExtension(ext);
}

bool IsLockTakenByCreate(const std::string& name) {
  static constexpr char kLock[] = ".lock";
  constexpr size_t kLockSize = sizeof(kLock) - 1;
  // The name must be longer than the suffix: "x.LOCK" matches here, while plain ".lock" is decided
  // by the extension set below.
  if (name.size() > kLockSize) {
    bool same = true;
    for (size_t i = 0; i < kLockSize && same; ++i) {
      same =
          std::tolower(static_cast<unsigned char>(name[name.size() - kLockSize + i])) == kLock[i];
    }
    if (same)
      return true;
  }
  return IsLockFileName(name);
}

bool IsPosixForced() {
  ProcessBlock& process = Block();
  std::lock_guard<std::mutex> lock(process.mutex);
  return process.block.force_posix;
}

int64_t GetBlockInCloseSize() {
  ProcessBlock& process = Block();
  std::lock_guard<std::mutex> lock(process.mutex);
  return process.block.block_in_close_size;
}

void SetCloudOptionPushHooks(CloudOptionPushHooks hooks) {
  std::lock_guard<std::mutex> lock(g_push_mutex);
  // All hooks are replaced together; one left empty in the new set is no longer called.
  PushHooks() = std::move(hooks);
}

void SetRetryFactor(float factor) {
  LogPrintf(kLogDebug, "Retry factor set to %f", static_cast<double>(factor));
  g_retry_factor.store(factor);
}

float GetRetryFactor() {
  return g_retry_factor.load();
}

void SetMaxRetryAfterMillis(int64_t ms) {
  g_max_retry_after_ms.store(ms);
}

int64_t GetMaxRetryAfterMillis() {
  return g_max_retry_after_ms.load();
}

}  // namespace tovi
