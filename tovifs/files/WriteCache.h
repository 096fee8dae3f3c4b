// The process-wide registry of open uploads. Every upload a cloud write file starts is
// registered under a small id; the file reaches its upload through the id. A non-blocking
// close returns at once and the upload is completed in the background on "gen_pool"; the
// registry keeps the upload until then, lets later operations on the same path wait for it
// (Synchronize), ends the uploads of one path in the order of their closes (the last close
// wins as a whole object), keeps the failure of a background completion for the next open, stat or
// close of that path (TakeFailure), counts open uploads against a limit, and at exit finishes
// every upload still running.
//
// A background completion that fails is tried again from the upload's held bytes (Replay),
// with a delay that doubles from the first retry delay up to a minute, for as long as the
// retry time allows (TOVI_UPLOAD_RETRY_SECONDS, default 300; TOVI_UPLOAD_RETRY_DELAY_MS,
// default 2000), and given up early when a later close of the path supersedes it. An upload
// that finally fails is logged at ERROR, kept for the path's next open, stat or close, and its
// bytes are saved in a file of the recovery directory (GetRecoveryDirectory) that the ERROR
// line names. Bytes that can be neither stored nor saved (the recovery disk is full) while
// the upload still holds them are not given up: they are tried again, stored and saved by
// turns, until one of the two succeeds, a later close supersedes them, or the exit's wait runs
// out.
#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovifs/files/UpstreamPool.h"

namespace tovi {

// One upload that the registry tracks. Implemented by the cloud upload handlers.
class UploadHandle {
 public:
  virtual ~UploadHandle() = default;
  // Appends; the count written, or -1 with errno.
  virtual int64_t Write(const char* data, size_t size) = 0;
  // Appends `size` zero bytes (the gap before data written further on): as Write of zeros,
  // but an upload does not count them as written, so that it can keep their part back for
  // the writes that fill the gap. The count, or -1 with errno.
  virtual int64_t WriteZeros(size_t size);
  // Replaces bytes [offset, offset + size) that this upload has taken (below Size()) with
  // `data`: in a part not yet sent, or, where the back end can replace a sent part, by
  // sending that part again. True when every byte was placed so; false when none was (the
  // caller keeps the rewrite aside then).
  virtual bool Rewrite(uint64_t /*offset*/, const char* /*data*/, size_t /*size*/) {
    return false;
  }
  // Sends what is left, waits for every part and stores the object: 0, or -1 with errno
  // (the upload failed or was cancelled; the object keeps its previous content).
  virtual int Close() = 0;
  // Stops the upload; Close then reports `error`.
  virtual void Cancel(int error) = 0;
  // Bytes written so far.
  virtual uint64_t Size() const = 0;
  // For a rebuild of the stored object into this upload: the window size in which stored
  // ranges can be copied on the service's side (from then on every part of this upload has
  // that size, so written stretches between copied ranges are whole parts), or 0 when this
  // upload cannot copy. Before the first write.
  virtual uint64_t PrepareCopies() { return 0; }
  // Copies bytes [offset, offset + length) of the stored object into this upload as its next
  // bytes, on the service's side (`offset` is the upload's size so far). With `wait` the copy
  // is made before the return: 0, or -1 when it was refused (the upload goes on and the
  // caller sends the bytes itself). Otherwise the copy is queued and 0 returned; a queued copy
  // that fails cancels the upload, so that Close reports EIO. Without copies: -1 ENOTSUP.
  virtual int CopyStoredRange(uint64_t /*offset*/, uint64_t /*length*/, bool /*wait*/) {
    errno = ENOTSUP;
    return -1;
  }
  // Stops the upload for good at the writer's wish (the file was dropped or its name
  // removed): Close reports `error`, the held bytes are freed and no replay follows.
  virtual void Drop(int error) { Cancel(error); }
  // Stops the upload as Drop does because its writer starts over (the file was cut to
  // nothing while open, and a later upload stores it): this upload's end is neither a store
  // nor a failure of the file, and those told how uploads end are not told of it.
  virtual void Withdraw(int error) { Drop(error); }
  // After a failed Close: whether the upload still holds every byte written, so that Replay
  // can send them again (false for a dropped upload, or one that copied stored ranges).
  virtual bool CanReplay() { return false; }
  // Sends the held bytes again as a new upload of the object and stores it: 0, or -1 with
  // errno (what a new try left on the service is cleaned up).
  virtual int Replay() {
    errno = ENOTSUP;
    return -1;
  }
  // Whether every byte written is held (so that SaveHeld can save them).
  virtual bool HoldsAllBytes() { return false; }
  // Reads held bytes at `offset` (while HoldsAllBytes): the count (short only at the end), or
  // -1 with errno.
  virtual int64_t ReadHeld(uint64_t /*offset*/, char* /*buffer*/, size_t /*size*/) {
    errno = ENODATA;
    return -1;
  }
  // Writes the held bytes to the new file `path` (mode 0600): true, or false with errno.
  virtual bool SaveHeld(const std::string& /*path*/) {
    errno = ENOTSUP;
    return false;
  }
  // Frees the held bytes.
  virtual void ReleaseHeld() {}
  // Whether the upload meant to hold every byte for a retry and could not (the disk under
  // the held bytes was full): a failure could then be neither retried nor saved, so the
  // writer's close must wait for the upload and hear how it ended.
  virtual bool LostHeldBytes() { return false; }
  // The bytes held for a retry in memory alone (none on disk): a failure that outlives the
  // retries needs that much room in the recovery directory to keep them. 0 when none.
  virtual uint64_t HeldInMemory() { return 0; }
  // After a failed Close: no further try follows (the failure is final).
  virtual void GiveUp() {}
};

// Thread-safe: the registry is guarded by mutex_; no handler operation runs under it.
class WriteCache {
 public:
  // The process-wide registry, made on first use.
  static WriteCache* Instance();
  // When the registry exists: closes every upload still registered and waits for them, frees
  // it and clears the pointer; otherwise nothing.
  static void DestroyInstance();
  // In a forked child: drops the parent's registry without touching its uploads.
  static void ForgetInstance();
  // Whether an upload of `path` is registered (open or completing behind its close); false
  // when there is no registry. Makes none.
  static bool UploadRegistered(const std::string& path);

  UpstreamPool& pool() { return *pool_; }

  // Registers an upload of `path`. Waits (at most the register wait) while the open-upload
  // limit is reached; a blocking upload does not wait, and one that waited in vain goes on
  // as a blocking upload (its close waits for the end), so no write is refused. The id.
  int32_t Register(std::shared_ptr<UploadHandle> upload, const std::string& path,
                   bool blocking);
  // Registers an upload that a close hands over to be completed behind it (a merge tried
  // again): it holds no bytes in memory, so it neither waits for the open-upload limit nor
  // turns blocking. The writer's close has answered, and a try made inside it would report
  // its failure to nobody. The id; its Close queues the completion.
  int32_t RegisterBehindClose(std::shared_ptr<UploadHandle> upload, const std::string& path);
  // Whether the close of `id` waits for the end of its upload.
  bool BlocksInClose(int32_t id);
  // The registered upload, or null for an unknown id.
  std::shared_ptr<UploadHandle> Find(int32_t id);
  // Closes the upload of `id`: a blocking upload (or any, with `wait`) is completed before the
  // return (0, or -1 with errno); otherwise the completion is queued and 0 returned. An
  // unknown or already closed id: 0. With `keep_held`, a completion that fails before the
  // return keeps its held bytes (the caller's retry reads them; ReleaseHeld frees them).
  int Close(int32_t id, bool wait = false, bool keep_held = false);
  // Stops the upload of `id`; unknown: nothing.
  void Cancel(int32_t id, int error);
  // Stops the upload of `id` as Cancel does, for a writer that starts over
  // (UploadHandle::Withdraw); unknown: nothing.
  void Withdraw(int32_t id, int error);

  // Waits while an upload of `path` is registered, at most `limit`; false when it ran out.
  // With `closed_only`, only uploads whose file was closed (completing in the background)
  // count: a file still open for writing never ends while its own process waits.
  bool Synchronize(const std::string& path,
                   std::chrono::milliseconds limit = std::chrono::minutes(10),
                   bool closed_only = false);
  // Waits until no upload is registered and "gen_pool" is idle, at most `limit`.
  bool WaitForUploads(std::chrono::milliseconds limit = std::chrono::minutes(10));
  // True on a thread while it completes a closed file's upload in the background (the
  // upload's end hooks run there, not in any writer's call).
  static bool InBackgroundCompletion();
  // Marks the calling thread, while it lives, as applying the times a program set on a file
  // it has just closed. That file's upload may then be retried in the background for minutes:
  // a time change made under the mark does not wait for it (the upload's end keeps a time set
  // after its writes, WriteTimeOrder), so the close neither hangs nor holds up an unmount.
  class ClosingTimesScope {
   public:
    ClosingTimesScope();
    ~ClosingTimesScope();
    ClosingTimesScope(const ClosingTimesScope&) = delete;
    ClosingTimesScope& operator=(const ClosingTimesScope&) = delete;

   private:
    bool outer_;
  };
  // True on a thread inside a ClosingTimesScope.
  static bool ApplyingTimesOfAClose();
  // The errno of the last background completion of `path` that failed, cleared; 0 when none.
  int TakeFailure(const std::string& path);
  // True while a failure of `path` waits to be taken.
  bool HasFailure(const std::string& path);
  // Closes every registered upload and waits for each (at most `limit` in all), saying in the
  // log how many it waits for.
  void CloseAll(std::chrono::milliseconds limit = std::chrono::minutes(30));
  // The file a failed upload of `path` is saved in: `path` without its scheme, "/" and "%"
  // escaped (cut to stay a valid name), then the UTC time and a counter.
  static std::string RecoveryName(const std::string& path);
  // Whether the disk of the recovery directory has room for a file of `bytes` now (false
  // without a recovery directory).
  static bool RecoveryHasRoomFor(uint64_t bytes);
  // Saves the held bytes of a failed upload of `path` in the recovery directory; the file, or ""
  // (the reason logged).
  static std::string SaveForRecovery(UploadHandle& upload, const std::string& path);

  uint64_t PendingCount() const;
  // How long Register waits for a free slot before it goes on blocking.
  void SetRegisterWait(std::chrono::milliseconds wait);
  // How long a failed background upload is tried again, and the delay before its first retry
  // (the settings' retry time and delay until set).
  void SetRetryTime(std::chrono::milliseconds time, std::chrono::milliseconds first_delay);
  // How long a failed upload is tried again behind its close, and the first delay.
  std::chrono::milliseconds RetryTime() const;
  std::chrono::milliseconds RetryDelay() const;

 private:
  struct Entry {
    std::shared_ptr<UploadHandle> upload;
    std::string path;
    bool blocking = false;
    bool closed = false;
    bool dropped = false;      // cancelled by the writer: never tried again
    uint64_t close_order = 0;  // when closed: the rank of its close among all closes
  };
  explicit WriteCache(const UpstreamSettings& settings);
  ~WriteCache();
  void Remove(int32_t id);
  // Marks the upload of `id` as dropped by its writer (never tried again); the upload, or null
  // for an unknown id.
  std::shared_ptr<UploadHandle> MarkDropped(int32_t id);
  void CompleteInBackground(int32_t id);
  // Uploads of one path end in the order of their closes, so that the last close is what
  // the object holds: waits (bounded) while an upload of the same path closed earlier is
  // still ending.
  void WaitForEarlierCloses(int32_t id);
  // Whether a later close of the path of `id` supersedes it (its object would be replaced).
  bool Superseded(int32_t id);
  // Tries a failed background upload again until it is stored, superseded or out of time;
  // 0 when stored (or superseded).
  int RetryInBackground(int32_t id, UploadHandle& upload, const std::string& path);
  // For a failed upload whose bytes could not be saved but are still held: tries to store and
  // to save them by turns until one succeeds (0; `saved` names the file when they were saved),
  // a later close supersedes them (0), or they cannot be held on or the registry stops (-1).
  int KeepHeldUntilStoredOrSaved(int32_t id, UploadHandle& upload, const std::string& path,
                                 std::string* saved);

  std::unique_ptr<UpstreamPool> pool_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  int32_t next_id_ = 0;
  uint64_t next_close_order_ = 1;
  uint32_t open_uploads_ = 0;
  std::chrono::milliseconds register_wait_{std::chrono::seconds(60)};
  std::chrono::milliseconds retry_time_;
  std::chrono::milliseconds retry_delay_;
  std::map<int32_t, Entry> uploads_;
  std::map<std::string, int> failures_;
  std::map<std::string, uint64_t> last_close_;  // path -> the latest close order of an entry
  // The transfer report of Remove: uploads ended in all and since the last report, and when
  // that was (monotonic; 0: no report yet).
  uint64_t ended_total_ = 0;
  uint64_t ended_at_report_ = 0;
  std::chrono::steady_clock::time_point last_report_{};
  bool stopping_ = false;  // the exit's wait ran out: held bytes are tried no more
};

// The first ten of `names` joined by ", " (", ..." after them when there are more): what an
// exit that waits names.
std::string FirstNames(const std::vector<std::string>& names);
// Says what the exit waits for, "Waiting for COUNT WHAT to be stored before the exit: NAMES"
// (FirstNames), at WARNING and also on stderr where warnings are not logged: an exit that
// waits must not look like a hang.
void SayExitWait(size_t count, const char* what, const std::vector<std::string>& names);

}  // namespace tovi
