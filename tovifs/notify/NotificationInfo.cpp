// The notification database id.
#include "tovifs/notify/NotificationInfo.h"

#include <mutex>
#include <random>

#include "common/SharePersist/SharePersist.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi::notify {

// Proposes a random id to the record store once per process and returns whatever the store
// answers.
uint64_t NotificationInfo() {
  static std::once_flag once;
  static uint64_t id = ~0ull;
  std::call_once(once, [] {
    SharePersist* store = SharePersist::Inst();
    if (store == nullptr) {
      return;
    }
    std::random_device random;
    uint64_t proposed = (static_cast<uint64_t>(random()) << 32) | random();
    // Zero counts as "no id" in the check below, so it is never proposed.
    if (proposed == 0) {
      proposed = 1;
    }
    const uint64_t stored = store->DatabaseId(proposed);
    // On a zero answer the all-ones value stays.
    if (stored != 0) {
      id = stored;
    }
    LogPrintf(kLogDev, "[NotificationInfo]: db id: '%lx'\n", static_cast<unsigned long>(id));
  });
  return id;
}

}  // namespace tovi::notify
