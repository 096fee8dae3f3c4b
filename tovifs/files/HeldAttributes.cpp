/*
 * Keeps attribute changes in one process-wide table, keyed by cloud path, until an applier records
 * them. Hold merges a change into the file's entry and gives it a new version, and Show lays that
 * entry over a stat result. Apply and ApplyAtLastClose copy entries out under the mutex, run the
 * appliers without it, then erase what is done with. An atomic count lets lookups and applies
 * return without the lock while nothing is held. Open writers are counted in the same registry,
 * but Hold does not check them.
 */
#include "tovifs/files/HeldAttributes.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

namespace {

struct Entry {
  HeldAttributes::Change change;
  HeldAttributes::Applier applier;
  uint64_t version = 0;  // raised by every Hold: an apply drops only what it recorded
};

struct Registry {
  std::mutex mutex;  // guards every member
  std::map<std::string, Entry> held;
  std::map<std::string, int> writers;
  uint64_t next_version = 0;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // outlives the files of every thread
  return *registry;
}

// The size of Registry::held: changed under the mutex, read without it.
std::atomic<size_t> g_held_count{0};

// Fields that `from` does not set keep their earlier value, so a mode change followed by a time
// change leaves both.
void Merge(SetAttrRecord& into, const SetAttrRecord& from) {
  if (from.HasMode()) into.mode = from.mode;
  if (from.HasUid()) into.uid = from.uid;
  if (from.HasGid()) into.gid = from.gid;
  if (from.HasAtime()) into.atime = from.atime;
  if (from.HasMtime()) into.mtime = from.mtime;
}

bool Later(const PosixTime& a, const PosixTime& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// Applies the held changes of `cloud` (every file's when empty). With `last`, what the store
// refused is dropped instead of kept for another try.
int ApplyHeld(const std::string& cloud, bool last) {
  if (g_held_count.load(std::memory_order_acquire) == 0) return 0;
  Registry& r = TheRegistry();
  // Copies, so that the mutex is free while an applier works and other threads can still hold or
  // look up changes.
  std::vector<std::pair<std::string, Entry>> taken;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cloud.empty()) {
      taken.assign(r.held.begin(), r.held.end());
    } else {
      const auto it = r.held.find(cloud);
      if (it != r.held.end()) taken.emplace_back(*it);
    }
  }
  int result = 0;
  int error = 0;
  for (const auto& [name, entry] : taken) {
    // Cleared so that an applier failing without an errno reports EIO and not an old value.
    errno = 0;
    const bool kept = entry.applier && entry.applier(name, entry.change);
    if (!kept) {
      error = errno != 0 ? errno : EIO;
      result = -1;
      LogPrintf(last ? kLogError : kLogWarning, "Mode, owner or times set on %s not recorded: %s%s",
                name.c_str(), strerror(error), last ? "" : " (tried again at the next close)");
      // Skips the erase below, which keeps the entry for another try.
      if (!last) continue;
    }
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.held.find(name);
    // A change held while this one was recorded stays for the next apply.
    if (it != r.held.end() && it->second.version == entry.version) {
      r.held.erase(it);
      g_held_count.fetch_sub(1, std::memory_order_release);
    }
  }
  // Set last, as logging and later appliers may change errno; of several failures the last one is
  // reported.
  if (result != 0) errno = error;
  return result;
}

}  // namespace

void HeldAttributes::NoteWriter(const std::string& cloud, bool open) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (open) {
    ++r.writers[cloud];
    return;
  }
  const auto it = r.writers.find(cloud);
  // Erased at zero because Writing only tests for presence; a close without a counted open is
  // ignored.
  if (it != r.writers.end() && --it->second <= 0) r.writers.erase(it);
}

bool HeldAttributes::Writing(const std::string& cloud) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.writers.count(cloud) != 0;
}

void HeldAttributes::Hold(const std::string& cloud, const SetAttrRecord& attrs, PosixTime now,
                          Applier applier) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto [it, added] = r.held.try_emplace(cloud);
  if (added) g_held_count.fetch_add(1, std::memory_order_release);
  it->second.applier = std::move(applier);
  Merge(it->second.change.attrs, attrs);
  // The change time never moves back, even when `now` is earlier than the one held.
  if (Later(now, it->second.change.changed)) it->second.change.changed = now;
  // Taken from one counter for all files, so an entry erased and held again cannot repeat an old
  // version.
  it->second.version = ++r.next_version;
}

bool HeldAttributes::Any() {
  return g_held_count.load(std::memory_order_acquire) != 0;
}

bool HeldAttributes::Find(const std::string& cloud, Change* out) {
  if (!Any()) return false;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto it = r.held.find(cloud);
  if (it == r.held.end()) return false;
  if (out != nullptr) *out = it->second.change;
  return true;
}

bool HeldAttributes::Show(const std::string& cloud, PosixStat& st) {
  Change change;
  if (!Find(cloud, &change)) return false;
  const SetAttrRecord& a = change.attrs;
  // The file type bits come from `st`; the held mode gives only the permission, set-id and sticky
  // bits.
  if (a.HasMode()) st.st_mode = (st.st_mode & S_IFMT) | (a.mode & 07777);
  if (a.HasUid()) st.st_uid = a.uid;
  if (a.HasGid()) st.st_gid = a.gid;
  if (a.HasAtime()) st.st_atim = a.atime;
  if (a.HasMtime()) st.st_mtim = a.mtime;
  if (Later(change.changed, st.st_ctim)) st.st_ctim = change.changed;
  return true;
}

int HeldAttributes::Apply(const std::string& cloud) {
  return ApplyHeld(cloud, false);
}

int HeldAttributes::ApplyAtLastClose(const std::string& cloud) {
  return ApplyHeld(cloud, true);
}

}  // namespace tovi
