// The notification dispatch hub.
#include "tovifs/notify/NotificationsDispatchHub.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/TrustedFile.h"
#include "tovifs/foundation/ServiceObserver.h"
#include "tovifs/notify/ChangeCollection.h"
#include "tovifs/notify/ChannelIdentity.h"
#include "tovifs/notify/MetadataEventSink.h"
#include "tovifs/notify/NotificationMonitor.h"
#include "tovifs/notify/NotificationSender.h"
#include "tovifs/notify/RemoteChange.h"

namespace tovi {
namespace {
std::mutex g_hub_mutex;  // guards creation and destruction of g_hub
// Atomic so that Instance can read the pointer without taking g_hub_mutex. The pointer carries no
// ownership, so whoever got it from Instance must be finished with it before Destroy frees the
// hub.
std::atomic<NotificationsDispatchHub*> g_hub{nullptr};

// Returns the strings of the array `key` in the notification configuration. No configured path, a
// failed read, malformed JSON, a missing key or a value that is not an array gives an empty list.
// Elements that are not strings are skipped: ["a", 5, "b"] yields "a" and "b".
std::vector<std::string> ConfigList(const char* key) {
  const std::string path = GetNotificationConfig();
  std::vector<std::string> out;
  if (path.empty()) {
    LogPrintf(kLogDev, "No config path set. Not loading config file.");
    return out;
  }
  LogPrintf(kLogDev, "[NotificationsDispatchHub] config path: %s", path.c_str());
  std::string text;
  std::string why;
  TrustedFileRule rule;
  rule.follow_links = true;
  if (!ReadTrustedFile(path, rule, &text, &why)) {
    LogPrintf(kLogWarning,
              "[NotificationsDispatchHub] failed to read notification config %s: it %s",
              path.c_str(), why.c_str());
    return out;
  }
  try {
    nlohmann::json doc = nlohmann::json::parse(text);
    if (doc.is_object() && doc.contains(key) && doc[key].is_array()) {
      for (const auto& v : doc[key]) {
        if (v.is_string()) {
          out.push_back(v.get<std::string>());
        }
      }
    }
  } catch (const std::exception&) {
    // The exception can arrive after some entries were already added, so the list is emptied: the
    // caller gets the whole array or nothing.
    out.clear();
  }
  return out;
}

std::mutex g_settle_mutex;  // guards g_settle
ChangeSettleHook g_settle;

// Given to each BucketQueue built here as its callback. It touches no hub state, so a queue can
// call it without the hub lock.
void ForgetStale(const std::string& uri, uint8_t kind, int64_t id) {
  notify::PendingEventRemove(uri, kind, id);
}

}  // namespace

// Replaces the hook for later SendFine calls; one that is already running keeps the copy it took.
// An empty hook turns the waiting off.
void SetChangeSettleHook(ChangeSettleHook hook) {
  std::lock_guard<std::mutex> lock(g_settle_mutex);
  g_settle = std::move(hook);
}

void NotificationsDispatchHub::Init() {
  NotifyServiceObserver("NotificationsDispatchHub::Init");
  {
    std::lock_guard<std::mutex> lock(g_hub_mutex);
    if (g_hub.load() == nullptr) {
      g_hub.store(new NotificationsDispatchHub());
    }
  }
  // Comes after the hub is stored, so Instance already returns it when the sink starts to take
  // events. It runs on every Init call, also when the hub existed before.
  InstallMetadataEventSink();
}

NotificationsDispatchHub* NotificationsDispatchHub::Instance() { return g_hub.load(); }

void NotificationsDispatchHub::Destroy() {
  NotifyServiceObserver("NotificationsDispatchHub::Destroy");
  // Undoes Init in reverse: the sink goes first, and only then the hub that stands behind it.
  UninstallMetadataEventSink();
  std::lock_guard<std::mutex> lock(g_hub_mutex);
  // The exchange clears g_hub before the destructor runs, so Instance returns null during the
  // whole teardown, which includes joining threads and can take a while.
  delete g_hub.exchange(nullptr);
}

// The thread starts running UnregisterLoop at once and uses mutex_, the condition variable, the
// containers and stop_. unregister_thread_ must therefore stay the last member declared in the
// class, since members are built in declaration order.
NotificationsDispatchHub::NotificationsDispatchHub()
    : unregister_thread_([this] { UnregisterLoop(); }) {}

// Holds mutex_ except while it waits or destroys senders. For a count that reached 0 at second 10,
// the entry is due at 15 and the loop sleeps until then. If a registration at second 12 took the
// entry back, the loop wakes, finds nothing due and sleeps again.
void NotificationsDispatchHub::UnregisterLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<notify::NotificationSender>> removed;
    // Looking at the front is enough: entries are appended under mutex_ with the current steady
    // time plus one constant delay, so their due times never decrease along the deque.
    while (!pending_unregister_.empty() && pending_unregister_.front().second <= now) {
      const std::string key = std::move(pending_unregister_.front().first);
      pending_unregister_.pop_front();
      auto it = senders_.find(key);
      if (it != senders_.end()) {
        removed.push_back(std::move(it->second));
        senders_.erase(it);
      }
      LogPrintf(kLogDev, "[NotificationsDispatchHub] Unregistered sender '%s'", key.c_str());
    }
    if (!removed.empty()) {
      // A sender a queue's worker still holds goes with its last holder, outside the lock.
      lock.unlock();
      removed.clear();
      lock.lock();
      // The lock was released, so stop_ and the pending list may have changed. Starting over
      // checks both again before waiting; waiting directly could miss a stop notified in between.
      continue;
    }
    // With nothing pending, one second is only an upper bound on the sleep, because
    // UnregisterSender and the destructor notify the condition variable.
    const auto until = pending_unregister_.empty() ? now + std::chrono::seconds(1)
                                                   : pending_unregister_.front().second;
    unregister_cv_.wait_until(lock, until);
  }
}

// The first match is enough, as a key is pending at most once: UnregisterSender adds an entry only
// while erasing the key's count. A caller that gets true must set the count again, because a
// sender in senders_ has either a count or a pending entry, not both.
bool NotificationsDispatchHub::CancelRemoval(const std::string& key) {
  for (auto it = pending_unregister_.begin(); it != pending_unregister_.end(); ++it) {
    if (it->first == key) {
      pending_unregister_.erase(it);
      return true;
    }
  }
  return false;
}

// Shuts down in a fixed order: the removal thread, then the queues, then the senders. Queue
// workers call back into SendFine, SendRoot and Idle, which look up senders and take mutex_, so
// the senders must outlast the workers and the workers must not be joined under the lock.
NotificationsDispatchHub::~NotificationsDispatchHub() {
  LogPrintf(kLogWarning, "[NotificationsDispatchHub] Cleaning up");
  std::unordered_map<std::string, std::shared_ptr<notify::BucketQueue>> queues;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    // Moving the queues out under the lock lets them be destroyed without it, and from here on
    // QueueOf finds none.
    queues.swap(queues_);
  }
  unregister_cv_.notify_all();
  if (unregister_thread_.joinable()) {
    unregister_thread_.join();
  }
  queues.clear();  // each stops and joins its worker, outside the hub lock
  std::lock_guard<std::mutex> lock(mutex_);
  senders_.clear();
  pending_unregister_.clear();
  LogPrintf(kLogWarning, "[NotificationsDispatchHub] Cleaned up");
}

// Needs Init first. Every call adds one registration per listed path, so loading the same file
// twice leaves counts of 2 that take two UnregisterSender calls to drop.
void NotificationsDispatchHub::LoadConfig() {
  NotifyServiceObserver("NotificationsDispatchHub::LoadConfig");
  NotificationsDispatchHub* hub = Instance();
  if (hub == nullptr) {
    LogPrintf(kLogError, "[NotificationsDispatchHub] configuration loaded before Init");
    return;
  }
  const std::vector<std::string> paths = ConfigList("senders");
  unsigned long set_up = 0;
  for (const std::string& p : paths) {
    // One bad entry of the file leaves the others registered.
    try {
      hub->RegisterSender(p);
      ++set_up;
    } catch (const std::exception& e) {
      LogPrintf(kLogWarning, "Failed to init notification sender '%s' with err '%s'", p.c_str(),
                e.what());
    }
  }
  LogPrintf(kLogDev, "Set up %lu senders out of %lu", set_up,
            static_cast<unsigned long>(paths.size()));
}

bool NotificationsDispatchHub::CreateSender(const std::string& key) {
  try {
    // The right side of the assignment is evaluated first, so a constructor that throws leaves no
    // null entry under `key` in senders_, and the count below is not set either.
    senders_[key] = std::make_shared<notify::NotificationSender>(key);
  } catch (const std::exception& e) {
    LogPrintf(kLogWarning, "Failed to create sender for '%s'", key.c_str());
    return false;
  }
  refcounts_[key] = 1;
  return true;
}

// Three cases under one lock: an absent sender is created with count 1, one waiting for removal is
// taken back with count 1, and a live one is counted up. Registering twice gives 2; after two
// unregistrations, a new registration within the delay reuses the same sender object and starts
// again at 1.
bool NotificationsDispatchHub::RegisterSender(const std::string& path) {
  const std::string key = notify::NormalizeCloudUri(path);
  std::lock_guard<std::mutex> lock(mutex_);
  if (senders_.count(key) == 0) {
    if (!CreateSender(key)) {
      return false;
    }
    LogPrintf(kLogDev, "Registered sender %s", key.c_str());
  } else if (CancelRemoval(key)) {
    refcounts_[key] = 1;
    LogPrintf(kLogDev, "ReRegistered sender %s", key.c_str());
  } else {
    ++refcounts_[key];
    LogPrintf(kLogDev, "UpRegistered sender %s", key.c_str());
  }
  // Checked for known senders too. UnregisterSender drops a root's queue while senders of
  // directories below it may live on, so the next registration anywhere in the bucket has to build
  // the queue again.
  const std::string root = notify::SplitBucketRoot(key).first;
  if (!root.empty() && queues_.count(root) == 0) {
    auto queue = std::make_shared<notify::BucketQueue>(
        root, this, notify::BucketQueue::Settings::FromOptions(),
        notify::BucketQueueClock::Real(), &ForgetStale);
    queue->Start();
    queues_[root] = queue;
    LogPrintf(kLogDev, "[NotificationsDispatchHub] Auto-created BucketQueue for '%s'",
              root.c_str());
  }
  return true;
}

// Does not build the bucket's queue, unlike RegisterSender; RegisterBucketRoot does that as its
// next step. Repeated calls leave a live count alone, so they need no matching number of
// unregistrations.
bool NotificationsDispatchHub::EnsureSender(const std::string& path) {
  const std::string key = notify::NormalizeCloudUri(path);
  std::lock_guard<std::mutex> lock(mutex_);
  if (senders_.count(key) == 0) {
    if (!CreateSender(key)) {
      return false;
    }
    LogPrintf(kLogDev, "EnsureSender: registered sender %s", key.c_str());
  } else if (CancelRemoval(key)) {
    refcounts_[key] = 1;
    LogPrintf(kLogDev, "EnsureSender: cancelled scheduled unregistration for %s", key.c_str());
  }
  return true;
}

void NotificationsDispatchHub::UnregisterSender(const std::string& path) {
  const std::string key = notify::NormalizeCloudUri(path);
  // Declared outside the locked block so that it outlives the lock. Destroying a queue joins its
  // worker, and that worker may be waiting for mutex_ in SenderOf; joining it under the lock would
  // deadlock.
  std::shared_ptr<notify::BucketQueue> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto count = refcounts_.find(key);
    if (senders_.count(key) == 0 || count == refcounts_.end()) {
      // Absent, or already waiting for its removal: no registration is left to drop.
      LogPrintf(kLogWarning, "Trying to unregister non-existent sender: %s", key.c_str());
      return;
    }
    // From a count of 2, the first call leaves 1 and returns here. The second reaches 0 and goes
    // on to schedule the removal.
    if (--count->second > 0) {
      LogPrintf(kLogDev, "Unregistered sender for: %s, %lu remaining", key.c_str(),
                static_cast<unsigned long>(refcounts_[key]));
      return;
    }
    refcounts_.erase(count);
    pending_unregister_.emplace_back(key, std::chrono::steady_clock::now() + kUnregisterDelay);
    unregister_cv_.notify_all();
    // Queues are keyed by bucket root, so this matches only when the unregistered location is
    // itself a root. Dropping a directory's sender leaves its bucket's queue running.
    auto it = queues_.find(key);
    if (it != queues_.end()) {
      dropped = std::move(it->second);
      queues_.erase(it);
      LogPrintf(kLogDev, "Destroying BucketQueue for: %s (sender ref-count reached 0)",
                key.c_str());
    }
    LogPrintf(kLogDev, "Unregistered sender for: %s", key.c_str());
  }
  dropped.reset();  // stops the worker outside the hub lock
}

// Uses `root` as given, without normalising it. It must have the form SplitBucketRoot returns,
// since PushNotification looks queues up by that text.
void NotificationsDispatchHub::CreateBucketQueue(const std::string& root) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queues_.count(root) != 0) {
    return;
  }
  auto queue = std::make_shared<notify::BucketQueue>(
      root, this, notify::BucketQueue::Settings::FromOptions(), notify::BucketQueueClock::Real(),
      &ForgetStale);
  queue->Start();
  queues_[root] = queue;
  LogPrintf(kLogDev, "[NotificationsDispatchHub] Created BucketQueue for '%s'", root.c_str());
}

bool NotificationsDispatchHub::RegisterBucketRoot(const std::string& root, std::string* why) {
  // EnsureSender rather than RegisterSender, so registering the same root again does not raise its
  // count.
  EnsureSender(root);
  CreateBucketQueue(root);
  NotificationMonitor* monitor = NotificationMonitor::Instance();
  if (monitor == nullptr) {
    if (why != nullptr) *why = "the notification monitor could not start";
    return false;
  }
  return monitor->EnsureWatcher(root, why);
}

size_t NotificationsDispatchHub::SenderCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return senders_.size();
}

size_t NotificationsDispatchHub::UnsentCount() {
  // The shared pointers are copied under the hub lock and asked after its release. This keeps the
  // objects alive and avoids holding the hub lock together with a queue's lock.
  std::vector<std::shared_ptr<notify::BucketQueue>> queues;
  std::vector<std::shared_ptr<notify::NotificationSender>> senders;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [root, queue] : queues_)
      queues.push_back(queue);
    for (const auto& [key, sender] : senders_)
      senders.push_back(sender);
  }
  // The queues first: an event leaves a queue for a sender, so it is seen in one or both.
  size_t unsent = 0;
  for (const auto& queue : queues)
    unsent += queue->Unsent();
  for (const auto& sender : senders)
    unsent += sender->Unsent();
  return unsent;
}

int64_t NotificationsDispatchHub::RegistrationCount(const std::string& path) {
  const std::string key = notify::NormalizeCloudUri(path);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = refcounts_.find(key);
  return it == refcounts_.end() ? 0 : it->second;
}

// Returns a counted pointer, so the queue stays valid for the caller even if UnregisterSender
// takes it out of the map meanwhile.
std::shared_ptr<notify::BucketQueue> NotificationsDispatchHub::QueueOf(const std::string& root) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = queues_.find(root);
  return it == queues_.end() ? nullptr : it->second;
}

std::shared_ptr<notify::NotificationSender> NotificationsDispatchHub::SenderOf(
    const std::string& path) {
  const std::string key = notify::NormalizeCloudUri(path);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = senders_.find(key);
  if (it == senders_.end()) {
    LogPrintf(kLogDev, "[BucketQueue] RegisteredSender: No sender for folder '%s' out of %i registered",
              key.c_str(), static_cast<int>(senders_.size()));
    return nullptr;
  }
  return it->second;
}

bool NotificationsDispatchHub::PushNotification(const std::string& uri,
                                                const notify::FsEvent& event) {
  LogPrintf(kLogDev,
            "[NotificationsDispatchHub] PushNotification(uri): uri='%s' type=0x%02x (%s) "
            "arg1='%s' match_id=%lld",
            uri.c_str(), event.event_, notify::FsEventTypeName(event.event_).c_str(),
            event.arg1_.c_str(), static_cast<long long>(event.match_id));
  std::string copy = uri;
  if ((event.event_ & notify::FsEvent::IS_DIR) != 0 && !copy.empty() && copy.back() == '/') {
    copy.pop_back();
  }
  const size_t at = copy.find_last_of('/');
  if (at == std::string::npos || at + 1 == copy.size()) {
    return false;
  }
  return PushNotification(copy.substr(0, at), copy.substr(at + 1), event);
}

// Splits the uri the same way as PushNotification(uri), so a withdrawal looks in the queue, path
// part and name under which the event was filed. The outputs are for use only when the result is
// not null.
std::shared_ptr<notify::BucketQueue> NotificationsDispatchHub::QueueOfObject(const std::string& uri,
                                                                             bool is_dir,
                                                                             std::string* path_part,
                                                                             std::string* file) {
  std::string copy = uri;
  if (is_dir && !copy.empty() && copy.back() == '/') {
    copy.pop_back();
  }
  const size_t at = copy.find_last_of('/');
  if (at == std::string::npos || at + 1 == copy.size()) {
    return nullptr;
  }
  *file = copy.substr(at + 1);
  return QueueOfDirectory(copy.substr(0, at), path_part);
}

std::shared_ptr<notify::BucketQueue> NotificationsDispatchHub::QueueOfDirectory(
    const std::string& directory, std::string* path_part) {
  auto [root, part] = notify::SplitBucketRoot(directory);
  if (root.empty()) {
    LogPrintf(kLogDev, "[NotificationsDispatchHub] Cannot extract bucket from '%s'",
              directory.c_str());
    return nullptr;
  }
  std::shared_ptr<notify::BucketQueue> queue = QueueOf(root);
  if (queue == nullptr) {
    LogPrintf(kLogDev, "No sender registered for '%s'", directory.c_str());
    return nullptr;
  }
  *path_part = part;
  return queue;
}

bool NotificationsDispatchHub::WithdrawNotification(const std::string& uri,
                                                    const notify::FsEvent& replacement) {
  LogPrintf(kLogDev, "[NotificationsDispatchHub] WithdrawNotification: uri='%s' match_id=%lld",
            uri.c_str(), static_cast<long long>(replacement.match_id));
  std::string path_part, file;
  std::shared_ptr<notify::BucketQueue> queue =
      QueueOfObject(uri, (replacement.event_ & notify::FsEvent::IS_DIR) != 0, &path_part, &file);
  return queue != nullptr && queue->Withdraw(path_part, file, replacement);
}

bool NotificationsDispatchHub::PushNotification(const std::string& directory,
                                                const std::string& file,
                                                const notify::FsEvent& event) {
  LogPrintf(kLogDev,
            "[NotificationsDispatchHub] PushNotification(dir+file): dir='%s' file='%s' "
            "type=0x%02x (%s) match_id=%lld",
            directory.c_str(), file.c_str(), event.event_,
            notify::FsEventTypeName(event.event_).c_str(), static_cast<long long>(event.match_id));
  auto [root, part] = notify::SplitBucketRoot(directory);
  if (root.empty()) {
    LogPrintf(kLogDev, "[NotificationsDispatchHub] Cannot extract bucket from '%s'",
              directory.c_str());
    return false;
  }
  // The counted pointer keeps the queue alive through File, which runs after QueueOf has released
  // the hub lock.
  if (std::shared_ptr<notify::BucketQueue> queue = QueueOf(root)) {
    return queue->File(part, file, event);
  }
  // The bucket has no queue (its root's registrations ended): a directory still watched keeps
  // the event in its own sender, which sends it with the next events sent for the directory.
  std::shared_ptr<notify::NotificationSender> sender;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a sender registered for exactly this directory is found here; parent directories are
    // not tried.
    auto it = senders_.find(notify::NormalizeCloudUri(directory));
    if (it != senders_.end())
      sender = it->second;
  }
  if (sender == nullptr) {
    LogPrintf(kLogDev, "No sender registered for '%s'", directory.c_str());
    return false;
  }
  sender->Push(event);
  return true;
}

// Runs in three steps: wait through the settle hook for each event, find the sender, then push all
// events and process once. The sender is looked up after the wait because registrations can change
// during it.
void NotificationsDispatchHub::SendFine(const std::string& folder,
                                        const std::vector<notify::FsEvent>& events) {
  ChangeSettleHook settle;
  {
    std::lock_guard<std::mutex> lock(g_settle_mutex);
    // Copied so that the hook runs without g_settle_mutex: it may wait for uploads, and
    // SetChangeSettleHook must not block for that long.
    settle = g_settle;
  }
  if (settle) {
    for (const notify::FsEvent& e : events) {
      const uint8_t kind = e.event_ & 3;
      const std::string uri = notify::NormalizeCloudUri(notify::JoinPath(folder, e.arg1_));
      if (kind == notify::FsEvent::RENAME) {
        // A move copies to the new name, then deletes the old one through the queue of
        // deletes.
        settle(notify::NormalizeCloudUri(e.arg2_), notify::FsEvent::CREATED);
        settle(uri, notify::FsEvent::DELETED);
      } else {
        settle(uri, e.event_);
      }
    }
  }
  std::shared_ptr<notify::NotificationSender> sender = SenderOf(folder);
  // A copy, because the names may be rewritten below for the root's channel while `events` is
  // const.
  std::vector<notify::FsEvent> out = events;
  if (sender == nullptr) {
    // Nobody registered this directory's own channel: the events go to the bucket root's
    // channel, which every mount of the bucket watches, named relative to the root.
    auto [root, path_part] = notify::SplitBucketRoot(notify::NormalizeCloudUri(folder));
    sender = root.empty() ? nullptr : SenderOf(root);
    if (sender == nullptr) {
      LogPrintf(kLogDev, "[BucketQueue] No sender for fine-grained '%s'", folder.c_str());
      return;
    }
    // For a folder with path part "/d", the name "f" becomes "d/f". With path part "/" the names
    // are already relative to the root, and the prefix would turn "f" into "/f".
    if (path_part != "/") {
      for (notify::FsEvent& e : out) {
        e.arg1_ = path_part.substr(1) + "/" + e.arg1_;
      }
    }
  }
  // All events are pushed before the single ProcessQueue call, so they are queued together when
  // processing starts.
  for (const notify::FsEvent& e : out) {
    sender->Push(e);
  }
  LogPrintf(kLogDev, "[BucketQueue] SendFineGrained: processing %zu events for '%s'",
            out.size(), folder.c_str());
  sender->ProcessQueue();
}

// Unlike SendFine, this does not call the settle hook and has no second channel to fall back on:
// without a sender for the root the event is dropped with a log line.
void NotificationsDispatchHub::SendRoot(const std::string& bucket_root,
                                        const notify::FsEvent& event) {
  std::shared_ptr<notify::NotificationSender> sender = SenderOf(bucket_root);
  if (sender == nullptr) {
    LogPrintf(kLogDev, "[BucketQueue] No sender for bucket root '%s'", bucket_root.c_str());
    return;
  }
  sender->Push(event);
  sender->ProcessQueue();
}

void NotificationsDispatchHub::Idle(const std::string& bucket_root) {
  std::vector<std::shared_ptr<notify::NotificationSender>> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, sender] : senders_) {
      // Compares roots, not keys, so senders of directories below the bucket root get their retry
      // too. The matches are collected first because RetryHeld may post, which must not happen
      // under the hub lock.
      if (sender->HeldCount() != 0 && notify::SplitBucketRoot(key).first == bucket_root) {
        held.push_back(sender);
      }
    }
  }
  for (const auto& sender : held) {
    sender->RetryHeld();
  }
}

}  // namespace tovi
