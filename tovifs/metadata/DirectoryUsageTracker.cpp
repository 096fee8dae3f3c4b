// The directory-usage tracker: which directories are refreshed in the background, and the
// "dir_tracker" pool that runs the refreshes.
#include <algorithm>

#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/metadata/CommonCacheMetadata.h"

namespace tovi {

namespace {

// Uses the steady clock, so a change of the system time doesn't disturb the values. They are good
// for comparing with each other, not as dates.
int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Derives the parent's table key: "/a/b/" gives "/a/", and "/a/" gives "/". The final slash has to
// go first, or rfind would find that one and return the directory itself.
std::string ParentKey(const std::string& directory) {
  std::string d = directory;
  if (!d.empty() && d.back() == '/') {
    d.pop_back();
  }
  const size_t slash = d.rfind('/');
  return (slash == std::string::npos ? std::string() : d.substr(0, slash)) + "/";
}

}  // namespace

using Tracker = CommonCacheMetadataHybrid::DirectoryUsageTracker;

Tracker::DirectoryUsageTracker() : pool_(std::make_unique<ThreadPool>("dir_tracker", 10, 0)) {}

Tracker::~DirectoryUsageTracker() { Stop(); }

void Tracker::Stop() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The first caller does the work and a later one returns at once, so the destructor may follow
    // an explicit Stop. The flag is set under lock_, which RecordUsage and Enqueue also hold while
    // testing it, so no refresh is queued once this block is left.
    if (stopping_.exchange(true)) {
      return;
    }
    table_.ForEach([](const std::string&, Stat& s) { s.keepGoing->store(false); });
  }
  // Runs after lock_ is released: a finishing refresh takes lock_ itself, and waiting for it with
  // the mutex held would never end.
  pool_->Shutdown(true);
}

// True tells the caller to start a refresh, and the directory is marked pending so that further
// uses answer false meanwhile. The mark lasts until ResetUsage replaces the entry or Enqueue turns
// the refresh away.
bool Tracker::RecordUsage(const std::string& directory) {
  if (directory.empty() || directory == "/") {
    return false;
  }
  std::lock_guard<std::mutex> lock(lock_);
  Stat work;
  work.lastUse = MonotonicMs();
  if (Stat* known = table_.Find(directory)) {
    work = *known;
  } else {
    work.count = 1;
  }
  if (work.pending->load() || stopping_.load()) {
    return false;
  }
  // A refresh pending on the direct parent also holds this one back; ancestors further up are not
  // checked.
  if (Stat* parent = table_.Find(ParentKey(directory))) {
    if (parent->pending->load()) {
      return false;
    }
  }
  bool answer = false;
  // A recently cancelled directory is just counted. A negative count delays the refresh too: from
  // -2, two uses answer false and the third answers true.
  if (std::find(cancelled_.begin(), cancelled_.end(), directory) != cancelled_.end() ||
      work.count < 0) {
    ++work.count;
  } else {
    work.pending->store(true);
    work.lastUse = MonotonicMs();
    answer = true;
  }
  table_.Insert(directory, work);
  return answer;
}

void Tracker::ResetUsage(const std::string& directory) {
  std::lock_guard<std::mutex> lock(lock_);
  Stat fresh;
  fresh.lastUse = MonotonicMs();
  table_.Insert(directory, fresh);
}

void Tracker::Enqueue(const std::string& directory, const CloudClientPtr& client,
                      CommonCacheMetadataClient* cache, HideEnum::LxTransID trans_id,
                      bool option) {
  std::lock_guard<std::mutex> lock(lock_);
  Stat* stat = table_.Find(directory);
  // The directory needs an entry from an earlier RecordUsage, since the refresh shares that
  // entry's keepGoing flag, which Stop clears.
  if (stat == nullptr || stopping_.load()) {
    return;
  }
  if (queued_ >= kMaxQueued) {
    stat->pending->store(false);  // not run: the next use may ask again
    LogPrintf(kLogDebug, "Refresh of %s not queued: %zu refreshes wait already",
              directory.c_str(), queued_);
    return;
  }
  KeepGoing keep_going = stat->keepGoing;
  // Counts refreshes from queueing to their end, so running ones take up room under kMaxQueued as
  // well.
  ++queued_;
  try {
    pool_->enqueueWithStartTime(ThreadPool::Now(), [this, directory, client, cache, trans_id,
                                                    option, keep_going] {
      // Declared first so that it is destroyed last, which lowers queued_ even if the refresh
      // throws.
      struct Done {
        CommonCacheMetadataHybrid::DirectoryUsageTracker* tracker;
        ~Done() {
          std::lock_guard<std::mutex> inner(tracker->lock_);
          --tracker->queued_;
        }
      } done{this};
      LogPrintf(2, "Refreshing cache for %s\n", directory.c_str());
      bool completed = false;
      cache->RefreshDirectory(client, directory, keep_going, &completed, trans_id, option);
      if (completed) {
        LogPrintf(2, "Refreshing cache completed for %s\n", directory.c_str());
      } else {
        std::lock_guard<std::mutex> inner(lock_);
        // Recorded before ResetUsage ends the pending state, so no use in between can ask for the
        // same refresh again. The oldest name is dropped once kCancelledMax is exceeded.
        cancelled_.push_back(directory);
        if (cancelled_.size() > kCancelledMax) {
          cancelled_.pop_front();
        }
        LogPrintf(2, "Refreshing cache canceled for %s\n", directory.c_str());
      }
      // Takes lock_ itself, so the guard in the branch above must be gone by now; the mutex is not
      // recursive.
      ResetUsage(directory);
    });
  } catch (const std::exception&) {
    // A stopped pool: the refresh is not run.
    --queued_;
  }
}

bool Tracker::WaitIdle(std::chrono::milliseconds bound) {
  return pool_->WaitUntilIdleFor(bound);
}

size_t Tracker::TableSize() {
  std::lock_guard<std::mutex> lock(lock_);
  return table_.Size();
}

bool Tracker::Lookup(const std::string& directory, Stat* out) {
  std::lock_guard<std::mutex> lock(lock_);
  Stat* s = table_.Find(directory);
  if (s != nullptr && out != nullptr) {
    *out = *s;
  }
  return s != nullptr;
}

}  // namespace tovi
