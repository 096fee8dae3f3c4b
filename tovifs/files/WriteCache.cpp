// The process-wide registry of open uploads.
#include "tovifs/files/WriteCache.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "tovifs/files/UploadSpool.h"
#include "tovifs/foundation/Directories.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/ServiceObserver.h"

namespace tovi {

// Splits the gap into blocks of at most 1 MiB taken from one shared buffer of zeros: 2.5 MiB
// becomes writes of 1, 1 and 0.5 MiB. A size of 0 writes nothing and returns 0.
int64_t UploadHandle::WriteZeros(size_t size) {
  static const std::string zeros(size_t{1} << 20, '\0');
  size_t done = 0;
  while (done < size) {
    const size_t n = std::min(size - done, zeros.size());
    // A short count ends the call like an error. Zeros appended by earlier rounds stay in the
    // upload, so a caller cannot take -1 to mean that nothing was written.
    if (Write(zeros.data(), n) != static_cast<int64_t>(n))
      return -1;
    done += n;
  }
  return static_cast<int64_t>(size);
}
namespace {
std::mutex g_instance_mutex;  // guards g_instance
WriteCache* g_instance = nullptr;
// How long the end of an upload waits for the end of an earlier-closed upload of its path.
constexpr std::chrono::minutes kCloseOrderWait{10};
}  // namespace

WriteCache::WriteCache(const UpstreamSettings& settings)
    : pool_(std::make_unique<UpstreamPool>(settings)),
      retry_time_(settings.retry_time),
      retry_delay_(settings.retry_delay) {
  // The held bytes of uploads share the upload cache with the part buffers.
  UploadSpool::SetMemoryBudget(std::min(settings.cache_size / 2, UploadSpool::kMemoryBudgetCap));
}

// The pools go first: their queued completions still use the registry.
WriteCache::~WriteCache() { pool_.reset(); }

WriteCache* WriteCache::Instance() {
  // The lock covers both the test and the construction, so two threads that arrive together get
  // the same registry.
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  if (g_instance == nullptr) {
    g_instance = new WriteCache(UpstreamSettings::FromEnvironment(
        PhysicalMemory(), std::thread::hardware_concurrency()));
  }
  return g_instance;
}

void WriteCache::DestroyInstance() {
  NotifyServiceObserver("WriteCache::DestroyInstance");
  WriteCache* cache = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    cache = g_instance;
    // Cleared before the long wait below, which runs without g_instance_mutex. From here on
    // UploadRegistered answers false, and a call of Instance would build a new registry.
    g_instance = nullptr;
  }
  if (cache == nullptr)
    return;
  cache->CloseAll();
  {
    // Bytes still held in memory because they could be neither stored nor saved are lost
    // with the process now: their tries end, so that the pool can be stopped.
    std::lock_guard<std::mutex> lock(cache->mutex_);
    // Set only after CloseAll has used up its wait, so held bytes get their tries until then.
    // KeepHeldUntilStoredOrSaved tests the flag under the same mutex and is woken by the
    // notification below.
    cache->stopping_ = true;
  }
  cache->changed_.notify_all();
  delete cache;
}

bool WriteCache::UploadRegistered(const std::string& path) {
  // The registry's pointer stays taken while it is asked: DestroyInstance clears it under the
  // same lock before it frees the registry.
  std::lock_guard<std::mutex> instance_lock(g_instance_mutex);
  if (g_instance == nullptr)
    return false;
  // Taken while g_instance_mutex is held. Code that needs both locks must keep this order, or two
  // threads could block each other.
  std::lock_guard<std::mutex> lock(g_instance->mutex_);
  for (const auto& [id, entry] : g_instance->uploads_)
    if (entry.path == path)
      return true;
  return false;
}

void WriteCache::ForgetInstance() {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  g_instance = nullptr;  // the parent's threads do not exist here; its memory is left alone
}

void WriteCache::SetRetryTime(std::chrono::milliseconds time,
                              std::chrono::milliseconds first_delay) {
  // Both values change under one lock, so RetryInBackground reads a matching pair. It copies them
  // once at its start; tries already running keep the old values.
  std::lock_guard<std::mutex> lock(mutex_);
  retry_time_ = time;
  retry_delay_ = first_delay;
}

std::chrono::milliseconds WriteCache::RetryTime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return retry_time_;
}

std::chrono::milliseconds WriteCache::RetryDelay() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return retry_delay_;
}

void WriteCache::SetRegisterWait(std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> lock(mutex_);
  register_wait_ = wait;
}

int32_t WriteCache::Register(std::shared_ptr<UploadHandle> upload, const std::string& path,
                             bool blocking) {
  std::unique_lock<std::mutex> lock(mutex_);
  const uint32_t limit = pool_->settings().open_limit;
  // The wait releases mutex_, so Remove can lower the count and wake it. With a limit of 4 and 4
  // uploads open, a fifth waits up to register_wait_; if no slot comes free it is registered as
  // blocking and the count becomes 5.
  if (!blocking && open_uploads_ >= limit) {
    if (!changed_.wait_for(lock, register_wait_, [&] { return open_uploads_ < limit; })) {
      LogPrintf(kLogWarning,
                "%u uploads are open; the upload of %s goes on and its close will wait",
                open_uploads_, path.c_str());
      blocking = true;
    }
  }
  // Blocking uploads are counted too, so open_uploads_ can exceed the limit. Remove lowers it once
  // for each entry it erases, which keeps it in step with the size of uploads_.
  ++open_uploads_;
  // Ids start at 0, so 0 is a valid id and cannot stand for "no upload".
  const int32_t id = next_id_++;
  uploads_[id] = Entry{std::move(upload), path, blocking};
  return id;
}

int32_t WriteCache::RegisterBehindClose(std::shared_ptr<UploadHandle> upload,
                                        const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted although it did not wait: a later non-blocking Register may have to wait for this
  // upload to end.
  ++open_uploads_;
  const int32_t id = next_id_++;
  uploads_[id] = Entry{std::move(upload), path, false};
  return id;
}

bool WriteCache::BlocksInClose(int32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = uploads_.find(id);
  return it != uploads_.end() && it->second.blocking;
}

// Hands out a shared pointer, so the caller's upload stays alive even if Remove erases the entry
// meanwhile.
std::shared_ptr<UploadHandle> WriteCache::Find(int32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = uploads_.find(id);
  return it == uploads_.end() ? nullptr : it->second.upload;
}

// The last step of an upload's life, run once its end is settled. The notification wakes those who
// wait on changed_: Register for a slot, WaitForEarlierCloses and Synchronize for a path,
// WaitForUploads for an empty registry.
void WriteCache::Remove(int32_t id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = uploads_.find(id);
    if (it == uploads_.end())
      return;
    // The path's record goes only with the entry that set it. If closes 5 and 6 share a path,
    // removing 5 leaves the record at 6; removing 6 erases it, so last_close_ does not grow with
    // every path ever written.
    auto last = last_close_.find(it->second.path);
    if (last != last_close_.end() && it->second.closed &&
        last->second == it->second.close_order) {
      last_close_.erase(last);
    }
    uploads_.erase(it);
    --open_uploads_;
    // At most one line a second of how many uploads ended.
    const auto now = std::chrono::steady_clock::now();
    // The first upload to end only starts the clock. Later reports are written before ended_total_
    // is raised, so they leave out the upload being removed now.
    if (last_report_ == std::chrono::steady_clock::time_point{}) {
      last_report_ = now;
    } else if (now - last_report_ > std::chrono::seconds(1)) {
      LogPrintf(kLogDebug, "TRANSFERRED: total:%llu last %.2fs:%llu OPEN FILES: %u",
                static_cast<unsigned long long>(ended_total_),
                std::chrono::duration<double>(now - last_report_).count(),
                static_cast<unsigned long long>(ended_total_ - ended_at_report_), open_uploads_);
      last_report_ = now;
      ended_at_report_ = ended_total_;
    }
    ++ended_total_;
  }
  changed_.notify_all();
}

// Marks the entry closed, ranks it, then either queues CompleteInBackground or completes the
// upload on the calling thread. Only the second way can return the upload's error; the first
// leaves it to TakeFailure.
int WriteCache::Close(int32_t id, bool wait, bool keep_held) {
  std::shared_ptr<UploadHandle> upload;
  bool blocking = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = uploads_.find(id);
    if (it == uploads_.end() || it->second.closed)
      return 0;
    // The flag, the rank and the path's latest rank change under one lock, so ranks follow the
    // order of closes and a second Close of the id finds the flag and returns 0.
    it->second.closed = true;
    it->second.close_order = next_close_order_++;
    last_close_[it->second.path] = it->second.close_order;
    upload = it->second.upload;
    blocking = it->second.blocking || wait;
  }
  if (!blocking) {
    // The task carries only the id and looks the entry up again when it runs. The entry stays in
    // uploads_ until then, which is what Synchronize and WaitForUploads wait on.
    pool_->EnqueueTask([this, id] { CompleteInBackground(id); });
    return 0;
  }
  WaitForEarlierCloses(id);
  const int rc = upload->Close();
  // The cleanup below may change errno, so the value of the failed close is kept and put back just
  // before the return.
  const int saved = errno;
  if (rc != 0) {
    // The writer learns it from this close: nothing is tried again.
    upload->GiveUp();
    if (!keep_held)
      upload->ReleaseHeld();
  }
  Remove(id);
  errno = saved;
  return rc;
}

// Call it only after Close has ranked the entry: an unclosed one has rank 0 and would wait for
// nobody.
void WriteCache::WaitForEarlierCloses(int32_t id) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = uploads_.find(id);
  if (it == uploads_.end())
    return;
  // Copied, because the wait releases mutex_ and the map may change meanwhile.
  const std::string path = it->second.path;
  const uint64_t order = it->second.close_order;
  // Only lower ranks count: with closes 3 and 4 of a path, 4 waits for 3 but 3 does not wait for
  // 4, so they cannot block each other. Uploads still open for writing are passed over.
  auto earlier = [&] {
    for (const auto& [other, entry] : uploads_)
      if (other != id && entry.path == path && entry.closed && entry.close_order < order)
        return true;
    return false;
  };
  if (!changed_.wait_for(lock, kCloseOrderWait, [&] { return !earlier(); }))
    LogPrintf(kLogWarning, "An earlier upload of %s did not end in time: this one ends now",
              path.c_str());
}

namespace {
thread_local bool t_background_completion = false;
}  // namespace

bool WriteCache::InBackgroundCompletion() { return t_background_completion; }

namespace {
thread_local bool t_closing_times = false;
}  // namespace

// Remembers the outer mark, so that the end of a nested scope does not clear the mark of the scope
// around it.
WriteCache::ClosingTimesScope::ClosingTimesScope() : outer_(t_closing_times) {
  t_closing_times = true;
}

WriteCache::ClosingTimesScope::~ClosingTimesScope() { t_closing_times = outer_; }

bool WriteCache::ApplyingTimesOfAClose() { return t_closing_times; }

// Runs on a pool thread after the writer's close has returned 0. It goes from the first try to the
// retries, then to saving the bytes, then to holding them in memory, and records a failure for the
// path if the object was not stored.
void WriteCache::CompleteInBackground(int32_t id) {
  // Clears the mark on every return path; the pool thread would otherwise carry it into its next
  // task.
  struct Mark {
    Mark() { t_background_completion = true; }
    ~Mark() { t_background_completion = false; }
  } mark;
  std::shared_ptr<UploadHandle> upload;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = uploads_.find(id);
    if (it == uploads_.end())
      return;
    upload = it->second.upload;
    path = it->second.path;
  }
  WaitForEarlierCloses(id);
  const int closed = upload->Close();
  // The service refused the write (no right to write the bucket, anonymous access, a key it
  // does not take): a later try with the same credentials meets the same answer, so the
  // failure is final at once and nobody waits for a retry window over it.
  const bool refused = closed != 0 && (errno == EACCES || errno == EPERM);
  if (closed == 0) {
    LogPrintf(kLogTrace, "Notified that an asynchronous close completed for %s size:%lld",
              path.c_str(), static_cast<long long>(upload->Size()));
  }
  // A refusal skips the retries. A result of 0 from RetryInBackground means stored or superseded,
  // and neither is recorded as a failure.
  if (closed != 0 && (refused || RetryInBackground(id, *upload, path) != 0)) {
    std::string saved = SaveForRecovery(*upload, path);
    // The close answered for these bytes: while they are held, they are not given up (a
    // refusal excepted: no later try stores them).
    if (!refused && saved.empty() && upload->HoldsAllBytes() &&
        KeepHeldUntilStoredOrSaved(id, *upload, path, &saved) == 0 && saved.empty()) {
      // Reached when the held bytes were stored or superseded. When they were saved to a file
      // instead, `saved` is set and the code goes on to record the failure, since the object
      // itself was not replaced.
      Remove(id);
      return;
    }
    {
      // Kept before it is logged: whoever reads the line finds the failure reported.
      std::lock_guard<std::mutex> lock(mutex_);
      failures_[path] = refused ? EACCES : EIO;
    }
    // The held bytes are freed only after the attempts to save them, which read from them.
    upload->GiveUp();
    upload->ReleaseHeld();
    const char* why = refused ? "was refused by the service (Permission denied)"
                              : "failed after its close and was given up";
    if (!saved.empty()) {
      LogPrintf(kLogError,
                "The upload of %s %s: the object keeps its previous content; the written bytes "
                "are kept in %s",
                path.c_str(), why, saved.c_str());
    } else {
      LogPrintf(kLogError,
                "The upload of %s %s: the object keeps its previous content; the written bytes "
                "could not be kept",
                path.c_str(), why);
    }
  }
  // Comes after the failure is recorded: a thread that Synchronize lets go because this entry
  // vanished can already find the error with TakeFailure.
  Remove(id);
}

bool WriteCache::Superseded(int32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = uploads_.find(id);
  if (it == uploads_.end())
    return false;
  auto last = last_close_.find(it->second.path);
  // Strictly greater, so an upload is not superseded by its own close. With rank 3 and a latest
  // rank of 5 the answer is true.
  return last != last_close_.end() && last->second > it->second.close_order;
}

int WriteCache::RetryInBackground(int32_t id, UploadHandle& upload, const std::string& path) {
  bool dropped = false;
  std::chrono::milliseconds retry_time{0};
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = uploads_.find(id);
    // Read once, before the tries. A drop that comes during them has to show through CanReplay,
    // which is asked again after each failed try.
    dropped = it == uploads_.end() || it->second.dropped;
    retry_time = retry_time_;
    // At least 1 ms, because a delay of 0 would stay 0 when doubled and the loop would try without
    // pause.
    delay = std::max(retry_delay_, std::chrono::milliseconds(1));
  }
  if (dropped || !upload.CanReplay()) {
    // The give-up that follows is the error, and says what became of the bytes.
    LogPrintf(kLogWarning, "The upload of %s failed after its close and cannot be tried again",
              path.c_str());
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + retry_time;
  for (int attempt = 1;; ++attempt) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The last wait is cut to the time left, so one more try is made at about the deadline. With a
    // 300 s limit, a 2 s first delay and instant failures the waits are 2, 4, 8, 16, 32, 60, 60,
    // 60 and 58 s.
    const auto wait = std::min(delay, left);
    LogPrintf(kLogWarning, "The upload of %s failed after its close; try %d in %lld ms",
              path.c_str(), attempt + 1, static_cast<long long>(wait.count()));
    std::this_thread::sleep_for(wait);
    // Tested after the sleep, just before sending, so old bytes are not sent needlessly. The later
    // close may be waiting in WaitForEarlierCloses for this entry, and returning lets it go on.
    if (Superseded(id)) {
      LogPrintf(kLogWarning, "The failed upload of %s is replaced by a later close of it",
                path.c_str());
      return 0;
    }
    if (upload.Replay() == 0) {
      LogPrintf(kLogWarning, "The upload of %s is stored after %d tries", path.c_str(),
                attempt + 1);
      return 0;
    }
    // A refusal by the service ends the tries as it ends the first one.
    if (errno == EACCES || errno == EPERM || !upload.CanReplay())
      return -1;
    delay = std::min(delay * 2, UpstreamSettings::kMaxRetryDelay);
  }
}

// Unlike RetryInBackground it has no deadline, and each round tries the recovery directory after
// the service, so room freed on that disk ends the loop too.
int WriteCache::KeepHeldUntilStoredOrSaved(int32_t id, UploadHandle& upload,
                                           const std::string& path, std::string* saved) {
  LogPrintf(kLogError,
            "The upload of %s failed after its close and its bytes cannot be saved in the "
            "recovery directory (%s): they are held in memory and tried again until they are "
            "stored or saved",
            path.c_str(), GetRecoveryDirectory().c_str());
  std::chrono::milliseconds delay = std::max(RetryDelay(), std::chrono::milliseconds(1));
  for (int attempt = 1;; ++attempt) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate looks only at stopping_, so notifications about other uploads do not shorten
      // the delay. The inner scope frees mutex_ before Superseded, which locks it again.
      if (changed_.wait_for(lock, delay, [this] { return stopping_; })) {
        LogPrintf(kLogError,
                  "The held bytes of %s are lost at the exit: they were neither stored nor "
                  "saved",
                  path.c_str());
        return -1;
      }
    }
    if (Superseded(id)) {
      LogPrintf(kLogWarning, "The failed upload of %s is replaced by a later close of it",
                path.c_str());
      return 0;
    }
    if (!upload.CanReplay() || !upload.HoldsAllBytes())
      return -1;
    if (upload.Replay() == 0) {
      LogPrintf(kLogWarning, "The held bytes of %s are stored after %d further tries",
                path.c_str(), attempt);
      return 0;
    }
    *saved = SaveForRecovery(upload, path);
    if (!saved->empty())
      return 0;
    delay = std::min(delay * 2, UpstreamSettings::kMaxRetryDelay);
  }
}

bool WriteCache::RecoveryHasRoomFor(uint64_t bytes) {
  const std::string dir = GetPrivateRecoveryDirectory();
  struct statvfs fs {};
  if (dir.empty() || ::statvfs(dir.c_str(), &fs) != 0)
    return false;
  // A little beyond the bytes themselves: the file's own blocks and the directory's entry.
  constexpr uint64_t kSlack = uint64_t{64} << 10;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. 1000 free blocks
  // of 4096 bytes are 4096000 bytes, which leaves room for a file of up to 4030464 after the
  // slack.
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize >= bytes + kSlack;
}

std::string WriteCache::RecoveryName(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  std::string name;
  // "s3://bucket/dir/file" is saved as "bucket%2Fdir%2Ffile.<time>.<n>".
  const size_t scheme = path.find("://");
  const std::string rest = scheme == std::string::npos ? path : path.substr(scheme + 3);
  // Escaping "%" as well keeps names apart: "a/b" becomes "a%2Fb", while a path that literally
  // holds "a%2Fb" becomes "a%252Fb".
  for (const char c : rest) {
    if (c == '/') {
      name += "%2F";
    } else if (c == '%') {
      name += "%25";
    } else {
      name += c;
    }
  }
  // Drops the escapes of leading slashes, so "/dir/file" gives "dir%2Ffile". A name that is
  // nothing but one "%2F" is left as it is.
  while (!name.empty() && name.size() > 3 && name.compare(0, 3, "%2F") == 0)
    name.erase(0, 3);
  if (name.empty() || name == "." || name == "..")
    name = "upload";
  // A name stays below the 255-byte limit with the suffix added.
  if (name.size() > 200)
    name = name.substr(name.size() - 200);
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The reentrant form, because several pool threads may build names at once.
  gmtime_r(&now, &tm);
  char suffix[64];
  // The counter tells apart saves of one path made by this process within the same second.
  std::snprintf(suffix, sizeof suffix, ".%04d%02d%02dT%02d%02d%02dZ.%llu", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<unsigned long long>(counter.fetch_add(1)));
  return name + suffix;
}

std::string WriteCache::SaveForRecovery(UploadHandle& upload, const std::string& path) {
  if (!upload.HoldsAllBytes())
    return "";
  const std::string dir = GetRecoveryDirectory();
  if (dir.empty()) {
    LogPrintf(kLogError, "No recovery directory for the bytes of %s", path.c_str());
    return "";
  }
  // Joined without a separator, so the directory string has to bring its own trailing slash.
  const std::string file = dir + RecoveryName(path);
  if (!upload.SaveHeld(file)) {
    LogPrintf(kLogError, "The bytes of %s could not be saved in %s: %s", path.c_str(),
              file.c_str(), std::strerror(errno));
    return "";
  }
  return file;
}

// Marks the entry under the lock, then calls the upload with the lock released, as the upload's
// own work may take long. The entry stays registered and counted until Close leads to Remove.
void WriteCache::Cancel(int32_t id, int error) {
  std::shared_ptr<UploadHandle> upload = MarkDropped(id);
  if (upload != nullptr)
    upload->Drop(error);
}

void WriteCache::Withdraw(int32_t id, int error) {
  std::shared_ptr<UploadHandle> upload = MarkDropped(id);
  if (upload != nullptr)
    upload->Withdraw(error);
}

std::shared_ptr<UploadHandle> WriteCache::MarkDropped(int32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = uploads_.find(id);
  if (it == uploads_.end())
    return nullptr;
  it->second.dropped = true;
  return it->second.upload;
}

// True says only that no matching upload is registered any more, not that it was stored;
// TakeFailure tells how a background completion failed.
bool WriteCache::Synchronize(const std::string& path, std::chrono::milliseconds limit,
                             bool closed_only) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto uploading = [&] {
    for (const auto& [id, entry] : uploads_)
      if (entry.path == path && (entry.closed || !closed_only))
        return true;
    return false;
  };
  if (uploading()) {
    LogPrintf(kLogTrace, "Synchronize sleeping for ... %s %s %s", path.c_str(),
              closed_only ? "(closed uploads)" : "(every upload)",
              ("at most " + std::to_string(limit.count()) + " ms").c_str());
  }
  if (!changed_.wait_for(lock, limit, [&] { return !uploading(); })) {
    LogPrintf(kLogWarning, "Gave up waiting for the upload of %s", path.c_str());
    return false;
  }
  return true;
}

bool WriteCache::WaitForUploads(std::chrono::milliseconds limit) {
  // One deadline serves both waits: if the registry empties after 4 of 10 minutes, the pool gets
  // the remaining 6.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [this] { return uploads_.empty(); }))
      return false;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // An empty registry is not enough: a background task erases its entry in Remove and still uses
  // changed_ afterwards, so the pool must be idle too.
  return pool_->WaitIdle(std::max(left, std::chrono::milliseconds(0)));
}

// Reading clears the record, so one failure is reported to one caller. The map holds one error per
// path, and a later failure overwrites an earlier one.
int WriteCache::TakeFailure(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = failures_.find(path);
  if (it == failures_.end())
    return 0;
  const int error = it->second;
  failures_.erase(it);
  return error;
}

bool WriteCache::HasFailure(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_.count(path) != 0;
}

void WriteCache::CloseAll(std::chrono::milliseconds limit) {
  std::vector<int32_t> ids;
  {
    // The ids are copied because Close locks mutex_ itself and may erase entries through Remove,
    // which would break a loop over the map.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, entry] : uploads_)
      ids.push_back(id);
  }
  // Blocking uploads are completed one after another here; the others are only queued, and
  // WaitForUploads below waits for them. Ids closed earlier return at once.
  for (int32_t id : ids)
    Close(id);
  if (const uint64_t pending = PendingCount(); pending > 0) {
    std::vector<std::string> names;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [id, entry] : uploads_) {
        names.push_back(entry.path);
        // Stops at eleven names, one more than FirstNames prints, so that it can tell there are
        // more and add ", ...".
        if (names.size() > 10) break;
      }
    }
    SayExitWait(pending, "uploads", names);
  }
  if (!WaitForUploads(limit))
    LogPrintf(kLogError, "%llu uploads did not end at exit",
              static_cast<unsigned long long>(PendingCount()));
}

uint64_t WriteCache::PendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return uploads_.size();
}

std::string FirstNames(const std::vector<std::string>& names) {
  constexpr size_t kNamed = 10;
  std::string joined;
  for (size_t n = 0; n < names.size(); ++n) {
    if (n == kNamed) {
      joined += ", ...";
      break;
    }
    joined += (joined.empty() ? "" : ", ") + names[n];
  }
  return joined;
}

void SayExitWait(size_t count, const char* what, const std::vector<std::string>& names) {
  const std::string named = FirstNames(names);
  const unsigned long long n = count;
  // stderr is used only when the log would drop the warning, so the message does not come out by
  // both ways.
  if (!LogLevelEnabled(kLogWarning)) {
    std::fprintf(stderr, "tovifs: Waiting for %llu %s to be stored before the exit: %s\n", n,
                 what, named.c_str());
  }
  LogPrintf(kLogWarning, "Waiting for %llu %s to be stored before the exit: %s", n, what,
            named.c_str());
}

}  // namespace tovi
