// The per-process read-ahead cache.
#include "tovifs/metadata/ReadAheadObjLevelCache.h"

#include <cerrno>
#include <cstdlib>
#include <strings.h>

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

// A switch value: "1", "on", "true", "yes" (or empty) are on; anything else off.
bool SwitchValue(const std::string& value) {
  return value.empty() || value == "1" || strcasecmp(value.c_str(), "on") == 0 ||
         strcasecmp(value.c_str(), "true") == 0 || strcasecmp(value.c_str(), "yes") == 0;
}

}  // namespace

ReadAheadObjLevelCache::ReadAheadObjLevelCache(std::shared_ptr<ThreadPoolWrapper> pool,
                                               ClientFS* aggregate, SelectClientFS* selector,
                                               uint64_t process_id)
    : pool_(std::move(pool)), aggregate_(aggregate), selector_(selector),
      process_id_(process_id) {}

std::unique_ptr<ClientFile> ReadAheadObjLevelCache::getClientFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++misses_;
  LogPrintf(kLogDev,
            "ReadAheadObjLevelCache::getClientFile(): cache miss (%s) - order is %d - misses: "
            "%llu/%ld",
            path.c_str(), 0, static_cast<unsigned long long>(misses_),
            static_cast<long>(batch_.size()));
  return nullptr;
}

int ReadAheadObjLevelCache::HandleCommand(const std::string& command, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (command == "disable") {
    disabled_ = SwitchValue(value);
    return 0;
  }
  if (command == "no_populate") {
    no_populate_ = SwitchValue(value);
    return 0;
  }
  if (command == "thread_count") {
    char* end = nullptr;
    int saved = errno;
    long long count = strtoll(value.c_str(), &end, 10);
    errno = saved;
    if (value.empty() || end == nullptr || *end != '\0') {
      return -1;
    }
    thread_count_ = count > kMinThreadCount ? count : kMinThreadCount;
    return 0;
  }
  if (command == "fileset") {
    file_set_ = value;
    return 0;
  }
  return -1;
}

void ReadAheadObjLevelCache::InsertToBatch(const std::string& directory,
                                           const DirListing& listing) {
  std::lock_guard<std::mutex> lock(mutex_);
  batch_.clear();
  for (const auto& entry : listing) {
    if (entry) {
      batch_.push_back(directory + entry->name);
    }
  }
}

bool ReadAheadObjLevelCache::Disabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return disabled_;
}

bool ReadAheadObjLevelCache::NoPopulate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return no_populate_;
}

int64_t ReadAheadObjLevelCache::ThreadCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return thread_count_;
}

std::string ReadAheadObjLevelCache::FileSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_set_;
}

uint64_t ReadAheadObjLevelCache::Misses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return misses_;
}

}  // namespace tovi
