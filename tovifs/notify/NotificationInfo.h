// The notification database id: identifies this mount's metadata database in every post and
// watch URL; drawn once per database and kept in its engine record.
#pragma once

#include <cstdint>

namespace tovi::notify {

// The id (all bits set when the record store is not available). The first call draws or reads
// it; later calls return it at once. Thread-safe.
uint64_t NotificationInfo();

}  // namespace tovi::notify
