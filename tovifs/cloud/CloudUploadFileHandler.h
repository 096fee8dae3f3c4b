// The part-wise upload of one written file, shared by the cloud back ends: written data is
// cut into parts of the handler's part size; a chunker thread (started with the first complete
// part) takes the parts that are complete and hands each to the back end's UploadChunk on the shared part pools of the
// UpstreamPool ("gen_pool", overflowing to "crt_pool"), opening a multipart upload
// (OpenUpload) when the first part fills. A file whose data never fills its first part goes up
// as one single upload at close. Close waits for every part and completes the upload
// (FinalizeUpload), or, when the upload was cancelled, cleans up what was sent
// (CleanRemoteChunks). A handler destroyed without a successful close cleans up too, so no
// multipart upload is left behind.
//
// A full part leaves once the writer has moved on and either every byte of it was written or
// a hold-back rule lets it go (PartHoldBack, ReadinessOf): a part with zeros of a gap waits
// for the writes that fill them. A rewrite (Rewrite) of a part that has not left goes into
// it; one of a part that has left, on a back end that can replace parts, makes a part of the
// same number, sent after the first has ended.
//
// Every byte written is held (UploadSpool) until the upload is stored: a part that fails ends
// the sending of parts but not the writes, and after a failed close Replay sends the held
// bytes again, part after part, as a new upload. Copied ranges of the stored object are not
// held: an upload that copies cannot be replayed.
//
// Memory: a part of held bytes takes a buffer of the upload cache (UpstreamPool::AllocateBuffer,
// TOVI_UPLOAD_CACHE_GB) only when the chunker sends it, fills it from the held bytes and gives
// it back once the part has ended; writers never wait for the cache, so a file whose writer
// sits on a half-filled part keeps no buffer from the others. Bytes that are not held (after a
// copy, or when the held bytes could not take them) live in a buffer of the cache from the
// write on. A part that gets no buffer within the wait limit is sent from memory of its own
// (logged), so that a stuck cache slows uploads but never stops them.
//
// Disk cache (TOVI_DISK_CACHE): once the object is stored, a disk cache the file had moves to
// the stored version, filled from the held bytes; where they do not hold the whole file (a
// copied range) it is dropped. A failed upload leaves it as it was: the object keeps its
// previous content.
//
// Write, Close and Cancel may be called from any thread; Write and Close by one writer at a
// time. The back-end operations run on the chunker and pool threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "cloudapi/http/RetryExponential.h"
#include "tovifs/files/ChunkSizePolicy.h"
#include "tovifs/files/UploadSpool.h"
#include "tovifs/files/WriteCache.h"
#include "tovifs/foundation/CLOUDURI.h"
#include "tovifs/foundation/ThreadPool.h"

namespace tovi {

// The bytes of one part: a buffer lent by the upload cache and given back when this is reset
// or destroyed, or a buffer of its own (no pool). Movable, not thread-safe.
class PartBuffer {
 public:
  PartBuffer() = default;
  PartBuffer(UpstreamPool* pool, RetainedBuffer buffer)
      : pool_(pool), buffer_(std::move(buffer)) {}
  ~PartBuffer() { Reset(); }
  PartBuffer(PartBuffer&& other) noexcept { *this = std::move(other); }
  PartBuffer& operator=(PartBuffer&& other) noexcept;

  bool allocated() const { return buffer_.data != nullptr; }
  uint64_t capacity() const { return buffer_.size; }
  const char* data() const { return buffer_.data.get(); }
  char* data() { return buffer_.data.get(); }
  size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }
  // Requires room for `size` more bytes.
  void append(const char* data, size_t size);
  // Requires `size` <= capacity(); the bytes are not cleared.
  void resize(size_t size) { used_ = size; }
  operator std::string_view() const { return {data(), used_}; }
  // Gives the buffer back (to its pool, when it has one).
  void Reset();

 private:
  UpstreamPool* pool_ = nullptr;
  RetainedBuffer buffer_;
  size_t used_ = 0;
};

// One part of the file.
struct UploadPart {
  int32_t part_number = 0;  // from 1
  uint64_t capacity = 0;
  std::string upload_id;  // copy of the handler's id when the part was handed out
  // The part's bytes: filled from the held bytes when the part is sent (`held`), else as
  // they are written.
  PartBuffer buffer;
  uint64_t offset = 0;  // in the file
  uint64_t length = 0;  // bytes of the file in the part
  bool held = false;    // its bytes are among the upload's held bytes, not yet in `buffer`
  bool single_upload = false;  // the part is the whole object
  // Bytes written into the part, rewrites counted again and the zeros of a gap not at all.
  uint64_t written = 0;
  int64_t last_write_ms = 0;  // the upload clock's time of the last write into the part
  uint64_t bytes_written() const { return length; }
  bool full() const { return length >= capacity; }
};

// How long a full part is kept back from sending while rewrites of it may still come:
// TOVI_UPLOAD_DELAY_MS (milliseconds since its last write) and TOVI_UPLOAD_OFFSET_MB (MiB the
// file has grown past its end; 0 switches that rule off), decimal integers read at every
// construction; a negative or unreadable value keeps the default.
struct PartHoldBack {
  static constexpr int64_t kDefaultDelayMs = 3000;
  static constexpr uint64_t kDefaultDistance = uint64_t{10} << 20;
  int64_t delay_ms = kDefaultDelayMs;
  uint64_t distance = kDefaultDistance;
  static PartHoldBack FromEnvironment();
};

// Why a part may leave, or that it is kept back.
enum class PartReadiness {
  kHeldBack,    // not full, under the writer, or rewrites may still come
  kAllWritten,  // as many bytes were written into it as it holds
  kDistance,    // the file has grown the hold-back distance past its end
  kNoDelay,     // no delay is set
  kDelay,       // the delay has passed since its last write
};
// The rules, in this order, for a part filled to its end that the writer has left
// (`write_position` outside it): all written, distance of `data_end`, no delay, delay past at
// `now_ms`. A part that is not full is kept back (it leaves at close).
PartReadiness ReadinessOf(const UploadPart& part, uint64_t write_position, uint64_t data_end,
                          const PartHoldBack& hold, int64_t now_ms);

// The version (ETag) of the object a write file works on, shared by its reads and its uploads:
// the one opened, then the one each upload of the file stored. It also keeps the tokens the
// file's whole-object stores carried, so that a later store refused on its condition can tell
// an object one of them stored (its answer lost) from another writer's. Thread-safe.
class StoredVersion {
 public:
  explicit StoredVersion(std::string etag = {}) : etag_(std::move(etag)) {}
  std::string Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return etag_;
  }
  void Set(std::string etag) {
    std::lock_guard<std::mutex> lock(mutex_);
    etag_ = std::move(etag);
  }
  void AddStoreToken(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    tokens_.insert(token);
  }
  bool HasStoreToken(const std::string& token) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tokens_.count(token) != 0;
  }

 private:
  mutable std::mutex mutex_;  // guards etag_ and tokens_
  std::string etag_;
  std::set<std::string> tokens_;
};

class CloudUploadFileHandler : public UploadHandle {
 public:
  enum State : int { kNotStarted = 0, kRunning = 2, kFinished = 4 };
  // The id of an upload whose opening failed.
  static constexpr const char* kNullUpload = "__null__";

  // `max_parts_in_flight` 0: as many as the shared pools have threads (TOVI_UPLOAD_THREADS),
  // at most 16.
  CloudUploadFileHandler(CLOUDURI uri, uint64_t part_size, int max_parts_in_flight = 0);
  // Derived destructors call AbandonUpload first: the clean-up needs their operations.
  ~CloudUploadFileHandler() override;
  CloudUploadFileHandler(const CloudUploadFileHandler&) = delete;
  CloudUploadFileHandler& operator=(const CloudUploadFileHandler&) = delete;

  // Makes the upload ready for writes. The chunker thread starts only with the first part
  // handed over before the close; otherwise the closing thread sends the file (one single
  // upload for a small file, no thread of its own). 0, or -1 when it cannot start.
  virtual int Start();
  // Appends to the file. The count written, or -1 with errno (EIO after a failed part, or
  // the errno the cancel gave; EBADF after close).
  int64_t Write(const char* data, size_t size) override;
  int64_t WriteZeros(size_t size) override;
  // Into the parts not yet sent; bytes of sent parts of a multipart upload go into a new part
  // of the same number, sent once the first has ended (where CanReplaceParts), from the held
  // bytes or, when they are not held, from the bytes ReadPartFromRemote fetches. False (nothing
  // changed) when a byte cannot be placed so, and after close, cancel or a copied range.
  bool Rewrite(uint64_t offset, const char* data, size_t size) override;
  // Whether a sent part can be replaced by sending its number again.
  virtual bool CanReplaceParts() const { return false; }
  // Whether the parts must leave in the order of their numbers (a held-back part holds the
  // later ones back too).
  virtual bool SendsPartsInOrder() const { return false; }
  // The hold-back rules (from the environment until set) and the clock they use, in
  // milliseconds (wall clock until set); before the first write.
  void SetHoldBack(const PartHoldBack& hold);
  void SetClock(std::function<int64_t()> now_ms);
  // Sends what is left, waits for every part and completes the upload. 0, or -1 with errno;
  // a cancelled upload is cleaned up and reported.
  int Close() override;
  // Stops the upload: no further part is sent, close reports `error`. Thread-safe.
  void Cancel(int error) override;
  // The store failed in a way no later try can mend (another writer stored the name this
  // upload was to make): no replay follows, and the bytes held stay for the recovery file.
  // Thread-safe.
  void RefuseReplay();
  uint64_t Size() const override;
  void Drop(int error) override;
  bool CanReplay() override;
  int Replay() override;
  bool HoldsAllBytes() override;
  int64_t ReadHeld(uint64_t offset, char* buffer, size_t size) override;
  bool SaveHeld(const std::string& path) override;
  void ReleaseHeld() override;
  // The held bytes took no more (not given up for a copied range, nor by the writer).
  bool LostHeldBytes() override;
  uint64_t HeldInMemory() override;
  // Sizes later parts by `policy` (part 1 takes its minimum) in place of the fixed part size;
  // before the first write. `cache_size` is the upload cache the sizes stay below half of.
  void SetPartSchedule(const ChunkSizePolicy& policy, uint64_t cache_size);

  // The upload cache and part pools this upload uses (the process-wide ones unless set);
  // before Start. The pool must outlive the handler.
  void SetUpstreamPool(UpstreamPool* pool);
  // The upload cache and part pools of this upload.
  UpstreamPool& upstream() const { return *upstream_; }
  // How long a part waits for a buffer of the upload cache before it takes memory of its own.
  void SetBufferWait(std::chrono::milliseconds wait);

  // Parts of all uploads of the process that were sent from memory of their own because the
  // upload cache lent no buffer in time.
  static uint64_t OwnBufferParts();

  bool cancelled() const { return cancelled_.load(); }
  bool multipart() const { return multipart_.load(); }
  std::string upload_id() const;
  uint64_t file_size() const { return file_size_; }
  const CLOUDURI& uri() const { return uri_; }
  bool HasRealDestination() const { return upload_id() != kNullUpload; }
  // For ranges the service copies into the upload (before the data written here): the next
  // part number, and the file's growth to `end` once a range is in.
  int32_t ReservePartNumber();
  void GrowToAtLeast(uint64_t end);
  // From now on every part has `part_size` bytes (no schedule); before the first write.
  void UseFixedParts(uint64_t part_size);
  // Hands the part being filled to the chunker, however short, so that a range copied by the
  // service can follow it as the next part. Requires the multipart upload to be open.
  void SealPart();
  // Runs `send` on the part pool as a part of this upload that the chunker does not make (a
  // copied range): close waits for it, and a false result cancels the upload (EIO). Waits
  // while as many parts as the upload sends at once are in flight. False when the upload is
  // cancelled or the task cannot be queued (then the upload is cancelled).
  bool QueueExternalPart(std::function<bool()> send);

  // Back-end operations.
  // Opens the multipart upload: its id, or kNullUpload.
  virtual std::string OpenUpload() = 0;
  // Sends one part; calls ReleasePart when done, also on failure (then Cancel first).
  virtual void UploadChunk(UploadPart* part) = 0;
  // Completes the upload once every part has ended. 0, or -1 with errno.
  virtual int FinalizeUpload() = 0;
  // Removes what a cancelled or abandoned upload left on the service. 0, or -1 with errno.
  virtual int CleanRemoteChunks() = 0;
  virtual void RemovePart(int32_t /*part_number*/) {}
  // Fills `part.buffer` (capacity bytes) with the `part.length` bytes at `part.offset` that
  // the upload has sent as part `part.part_number`: the count, or 0 when they cannot be had.
  virtual int ReadPartFromRemote(UploadPart& /*part*/) { return 0; }
  virtual uint64_t MaxObjectSize() const = 0;
  // Before a replay: forgets what the failed upload sent (parts, sessions, error state).
  virtual void ResetForReplay() {}
  // After FinalizeUpload succeeded: the stored object's version exactly as the back end's
  // version source (RemoteClientFS::GetVersionTag) names it, or empty when not known.
  virtual std::string StoredVersionTag() const { return std::string(); }

 protected:
  // Frees a part handed to UploadChunk and wakes the chunker.
  void ReleasePart(UploadPart* part);
  // Stops the chunker and, unless the upload was completed, cleans it up.
  void AbandonUpload();
  // The cool-down shared by the part requests of this upload.
  const std::shared_ptr<RetryExponential::SharedRetryState>& shared_retry_state() const {
    return shared_state_;
  }
  // Opens the multipart upload once (under the chunker lock); the id.
  std::string EnsureMultipart();

 private:
  // Takes the ready parts and sends them until the close; on the chunker thread, or on the
  // closing thread when no part was handed over before the close.
  void Chunker();
  // Starts the chunker thread when it is not running and the upload is open (mutex_ held).
  // When no thread can start, the upload is cancelled with EIO.
  void StartChunkerLocked();
  // UploadChunk, reported to the slow-operation tracker while it runs.
  void SendPart(UploadPart* part);
  // A buffer of `size` bytes for a part about to be filled or sent, counted in transfer: from
  // the upload cache, waiting (at most the buffer wait) while it is lent out, else one of its
  // own. Called without mutex_.
  PartBuffer TakeBuffer(uint64_t size);
  // A spare buffer of at least `size` bytes (under mutex_), the first of them, or an empty one.
  PartBuffer TakeSpareLocked(uint64_t size);
  // Copies the held bytes of `part` into its buffer (under mutex_); false (errno) when they
  // cannot be read.
  bool FillFromSpoolLocked(UploadPart& part);
  // Before the held bytes are given up: the parts waiting to be sent get their bytes now.
  void MaterializeHeldLocked();
  // Waits until every part task of this upload has ended.
  void WaitForParts(std::unique_lock<std::mutex>& lock);
  // A part task handed to the pools. It runs once: on the pool thread that takes it, or on a
  // thread of this upload that waits for its parts and finds it not yet taken, so that a
  // wait on a pool thread never depends on a task queued behind it on the same pool.
  struct QueuedPart {
    std::atomic<bool> taken{false};
    std::function<void()> run;
  };
  // Queues `run` as a part task of this upload (called without mutex_). False when it could
  // not be queued: it has not run then and the caller undoes what it stood for.
  bool DispatchPart(std::function<void()> run);
  // Runs one of this upload's queued part tasks that no pool thread has taken, mutex_
  // released meanwhile; false when there is none.
  bool RunQueuedPartLocked(std::unique_lock<std::mutex>& lock);
  // Waits on cv_ while `busy()`, running this upload's untaken part tasks meanwhile.
  void WaitRunningParts(std::unique_lock<std::mutex>& lock, const std::function<bool()>& busy);
  // Joins the chunker, which ends once every part has ended (running untaken parts here).
  void JoinChunker();
  // Gives up the held bytes (a copied range, or the held bytes took no more): the parts not
  // yet filled from them, the one the chunker is taking among them, get their bytes first.
  void GiveUpHeldLocked();
  bool HoldsWritesLocked() const { return replayable_ && spool_.complete(); }
  // Once stored: hands the held bytes and the stored version to StoredCopies. Called and
  // returns with `lock` (on mutex_) held; releases it meanwhile.
  void KeepStoredCopyLocked(std::unique_lock<std::mutex>& lock);
  // Once the object is stored, before the held bytes go: a disk cache of the object moves to
  // the stored version, filled from the held bytes, or is dropped when they do not hold the
  // whole file. Nothing happens without a disk cache.
  void CarryIntoDiskCache();
  int64_t Append(const char* data, size_t size, bool counts);
  // A new part of the number of sent part `number` over its held bytes, waiting in ready_
  // (under mutex_).
  UploadPart* ReopenRetainedPart(int32_t number);
  // Sent part `number` fetched back (ReadPartFromRemote) once its transfer has ended, waiting
  // in ready_ under its number; null when its bytes cannot be had. Releases `lock` meanwhile.
  UploadPart* RefetchUploadedPart(std::unique_lock<std::mutex>& lock, int32_t number);
  // The waiting part the chunker may send now (closing: any whose number is not on its way),
  // or ready_.size().
  size_t NextSendableLocked() const;
  // Parts waiting that the chunker may send now.
  int SendableCountLocked() const;
  // The capacity of a new part (under mutex_).
  uint64_t NextCapacity(int32_t part_number);
  void QueueCurrentPart();

  const CLOUDURI uri_;
  uint64_t part_size_;
  std::unique_ptr<ChunkSizePolicy> schedule_;  // null: every part has part_size_
  uint64_t schedule_cache_ = 0;
  uint64_t last_capacity_ = 0;
  UpstreamPool* upstream_;
  int max_in_flight_;
  std::chrono::milliseconds buffer_wait_{std::chrono::seconds(60)};
  // Per-file pools and buffers of their own, as before the shared cache
  // (TOVI_UPLOAD_PER_FILE_POOLS=1; the reference of bench/upload-memory).
  const bool per_file_pools_;
  std::shared_ptr<RetryExponential::SharedRetryState> shared_state_;

  mutable std::mutex mutex_;  // guards everything below but the atomics
  std::condition_variable cv_;
  std::string upload_id_;
  std::deque<std::unique_ptr<UploadPart>> ready_;
  std::unique_ptr<UploadPart> current_;
  // A part handed to the back end as one of the multipart upload.
  struct SentPart {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t capacity = 0;
  };
  std::map<int32_t, SentPart> sent_;  // by part number
  std::set<int32_t> sending_;         // numbers of the parts on their way
  PartHoldBack hold_;
  std::function<int64_t()> clock_;
  uint64_t write_position_ = 0;  // just past the last byte written or rewritten
  int32_t next_part_number_ = 1;
  int in_flight_ = 0;
  int state_ = kNotStarted;
  bool closing_ = false;
  bool closed_ = false;
  bool completed_ = false;
  bool stored_ = false;     // a close or replay stored the object
  bool dropped_ = false;    // Drop: the writer gave the upload up
  bool replayable_ = true;  // no range was copied on the service's side
  bool refused_ = false;    // RefuseReplay: no later try may store it (the bytes stay held)
  UploadSpool spool_;       // every byte written, until stored
  int cancel_error_ = 0;
  uint64_t file_size_ = 0;
  std::atomic<bool> multipart_{false};
  std::atomic<bool> cancelled_{false};
  // Buffers of ended parts (lent by the upload cache, or own), kept while the writer goes on
  // or parts still wait to be sent, and given back at close or once no part came for a while.
  std::deque<PartBuffer> spares_;
  std::deque<std::shared_ptr<QueuedPart>> queued_;  // dispatched, oldest first (some taken)
  UploadPart* taking_ = nullptr;  // popped by the chunker from ready_, not yet filled
  std::unique_ptr<ThreadPool> own_pool_;  // with per_file_pools_ only
  std::thread chunker_;
};

}  // namespace tovi
