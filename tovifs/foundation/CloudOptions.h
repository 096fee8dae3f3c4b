// The cloud option block: the process-wide settings that cloud back ends, uploads and the
// record store read, pushed out of the option set; and the retry factor of the retry policy.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace tovi {

class OptionSet;

// A value type; copying copies the extension set and the directory list. The process-wide
// block is guarded by a mutex inside this file: readers get copies (Current) or ask single
// questions (IsExclusiveWriteExtension, ...), so a push never changes a text under a reader.
struct CloudOptions {
  int32_t expiry_base = 15;    // seconds; pushed as the record store's expiry unit
  bool directory_tree = true;  // `clouddirtree`
  bool force_posix = false;    // `symlinks`: POSIX attributes on every cloud path
  int32_t uid = -1;            // -1 = not set
  int32_t gid = -1;
  int32_t file_mode = -1;
  int32_t dir_mode = -1;
  float retry_factor = 1.0f;
  int64_t max_retry_after_ms = 120000;  // `retry-after-max`, in milliseconds
  int32_t clean_search_limit = 0;
  int32_t clean_delete_limit = 0;
  int64_t block_in_close_size = 0;  // files at or above this size upload before close returns
  std::optional<std::string> directory_list;  // `cachehome`
  std::set<std::string> exclusive_write_extensions = {"lck", "prlock"};

  CloudOptions() = default;
  CloudOptions(int32_t expiry_seconds, bool directory_tree_flag);

  // Copies `block` into the process-wide block (extension set included) and pushes the
  // record-store tunables, the retry factor and the Retry-After bound. Always true.
  static bool Apply(const CloudOptions& block);
  // A copy of the process-wide block (the defaults before the first push).
  static CloudOptions Current();
};

// Builds a block from the option set and applies it. The process-wide exclusive-write
// extensions are carried over unchanged, so an earlier `exclwrite` survives later pushes.
bool ApplyCloudOptions(const OptionSet& set);

// Replaces the process-wide exclusive-write extensions. Always true.
bool SetExclusiveWriteExtensions(std::set<std::string> extensions);
// Whether `extension` (without the dot) is one of the exclusive-write extensions.
bool IsExclusiveWriteExtension(const std::string& extension);
// A lock file of other clients' programs: the lower-cased extension of `name` is one of the
// exclusive-write extensions.
bool IsLockFileName(const std::string& name);
// Whether an exclusive create of `name` is how its program takes a lock: "*.lock" (git and
// many others) or a lock file of the exclusive-write extensions. The program takes the open's
// success as holding the lock, so such a create is decided by the bucket at the open.
bool IsLockTakenByCreate(const std::string& name);
// Single fields of the process-wide block.
bool IsPosixForced();
int64_t GetBlockInCloseSize();

// Where the record store takes the tunables that a push carries. The record store registers
// these; unset hooks drop the values. Registration and calls are thread-safe.
struct CloudOptionPushHooks {
  std::function<void(int64_t milliseconds)> set_expiry_base_unit;
  std::function<void(const std::string& directory_list)> set_persist_directory_list;
  std::function<void(int64_t search_limit, int64_t delete_limit)> set_persist_clean_limits;
};
void SetCloudOptionPushHooks(CloudOptionPushHooks hooks);

// The process-wide retry factor by which the retry policy scales its attempt counts (1.0 until
// set). SetRetryFactor logs "Retry factor set to %f" at DEBUG. Thread-safe.
void SetRetryFactor(float factor);
float GetRetryFactor();

// The process-wide upper bound on the delay a server's Retry-After imposes on the retry policy,
// in milliseconds (120000 until set; negative: no bound). Thread-safe.
void SetMaxRetryAfterMillis(int64_t ms);
int64_t GetMaxRetryAfterMillis();

}  // namespace tovi
