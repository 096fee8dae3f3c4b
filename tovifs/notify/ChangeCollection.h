// Turns the metadata map's change events into wire events for the dispatch hub, pairing each
// announcement (CREATED, DELETED, ...) with its later COMPLETED through one process-wide table
// of pending match ids.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/SharePersist/ScCollectNotification.h"
#include "tovifs/notify/FsEvent.h"

namespace tovi::notify {

// "uri:kk" with the kind as two lowercase hex digits.
std::string PendingEventKey(const std::string& uri, uint8_t kind);
// The pending-id table. Thread-safe (one mutex, taken inside each call). Bounded: at most
// kMaxPendingKeys keys and kMaxIdsPerKey ids per key; beyond that an id is not remembered (a
// WARNING), its COMPLETED then carries 0 and the queue releases the announcement as stale.
void PendingEventAdd(const std::string& uri, uint8_t kind, int64_t id);
bool PendingEventExists(const std::string& uri, uint8_t kind);
int64_t PendingEventTake(const std::string& uri, uint8_t kind);
void PendingEventRemove(const std::string& uri, uint8_t kind, int64_t id);
size_t PendingEventKeyCount();
inline constexpr size_t kMaxPendingKeys = 10000;
inline constexpr size_t kMaxIdsPerKey = 64;

// One event ready for the hub: the object's URI (one trailing "/" removed; for a rename the
// old one) and the wire event. `withdraws`: the event is the CREATED|COMPLETED of a name whose
// queued delete failed, and its match id names the delete's DELETED announcement, still
// pending: the hub withdraws that announcement instead (BucketQueue::Withdraw).
struct CollectedEvent {
  std::string uri;
  FsEvent event;
  bool withdraws = false;
};

// Converts the events of one committed change, in order. Paths of the mounted form
// ("/tovi/s3/bucket/x") become cloud URIs. Events that name no file, and duplicate CREATED
// announcements, are left out. A failed delete (ChangeEvent::deleteFailed) becomes a
// CREATED|COMPLETED that takes the pending id of the name's DELETED announcement (withdraws),
// or, when none is pending (it left already), one without an id that goes out directly.
std::vector<CollectedEvent> CollectEvents(const std::vector<ChangeEvent>& events,
                                          int64_t now_us);

}  // namespace tovi::notify
