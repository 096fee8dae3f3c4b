// SharePersist: the multi-process record store. Fixed-layout records (each beginning with
// SpRecordBase) are kept under 128-bit keys in one table of an LMDB environment in a database
// directory that several processes may open at once. The store is used through scoped
// sessions: a read session holds a read-only transaction; a read-write session holds the
// process's write mutex, the cross-process writer lock and a write transaction, and runs one
// bounded garbage-collection pass when it ends.
//
// Lock order: the shutdown lock (shared by every session) before the write mutex before the
// cross-process writer lock before LMDB's own writer lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/SharePersist/SpKey128.h"
#include "common/SharePersist/SpRecordBase.h"

struct MDB_txn;
struct MDB_cursor;

namespace tovi {

class SharePersist;
class SharePersistPimpl;
class SpReadWriteSession;
struct SpDirRecord;

// Close-reason codes of a store.
inline constexpr int32_t kDbNotStarted = -1;
inline constexpr int32_t kDbWorking = 0;
inline constexpr int32_t kDbStartFailed = 4;
inline constexpr int32_t kDbRestartFailed = 5;
inline constexpr int32_t kDbShutdownFinal = 8;
inline constexpr int32_t kDbSwapClearCache = 9;
inline constexpr int32_t kDbSwapFork = 10;
// The label of a reason code, padded to 19 characters; "<unknown>" for other codes.
const char* CloseReasonLabel(int32_t code);

// The version text every database carries in its engine record.
inline constexpr const char kSpVersionText[] = "tovi - 1.3.5 - ALIGN=16";

// The store's own record under the all-zero key, written when the database is created. The
// live counter and collection fields are in the store's shared control file (see
// SpCollectionControl), because a word changed in place in a mapped page can be lost when
// another writer copies that page. `transCounter` here is the id reservation: every id handed
// out is at most this value, which is raised (in a write transaction, a block at a time)
// before an id beyond it is given, so a control file made anew never reissues an id.
struct SpStaticEngineRecord {
  SpRecordBase base;  // class 1, expiry word holds 0xBAADF00D
  uint64_t transCounter;
  uint64_t gcResume;
  uint64_t gcOwner;
  uint64_t gcLastStart;
  uint64_t databaseId;
  uint64_t marker;  // 0xDEADBEEF
  char version[256];
};
static_assert(sizeof(SpStaticEngineRecord) == 328, "engine record is a file format");
// maxRecordSize of a new engine record for an engine page size.
uint32_t StaticEngineRecordSize(uint32_t page_size);

// Transaction ids reserved in the engine record at a time.
inline constexpr uint64_t kSpTransIdBlock = 10000;

// The shared counters of one database, kept in a small file beside the database and changed
// only with atomic operations (all processes map the same file). Thread- and process-safe.
// The file is trusted only with its magic; a file without it is set up again from the store
// (under the writer lock) when a store opens.
struct SpCollectionControl {
  uint64_t magic;
  uint64_t transCounter;  // last transaction id issued
  uint64_t resume;        // first 8 key bytes where the next collection pass starts
  uint64_t owner;         // identity (ProcessIdentity.h) of the collecting process, 0 none
  uint64_t lastStart;     // ms since 1970 of the last pass start
  uint64_t databaseId;    // set once to a non-zero value
  uint64_t reservedTo;    // ids up to this value are reserved in the engine record

  // Claims the owner field for this process (as a collection pass does) and stores
  // `start_time` as the last start. Returns the resume position (all-ones for 0), or 0 when the
  // field was not claimed (busy, alive owner, or a dead owner was just cleared).
  uint64_t TryClaimCollection(uint64_t start_time);
  // Stores `resume` (all-ones for 0) and frees the owner field; returns the previous owner.
  uint64_t ReleaseCollection(uint64_t resume);
  uint64_t Load(const uint64_t& field) const;
  void Store(uint64_t& field, uint64_t value);
};

// True when `pid` (a packed identity of ProcessIdentity.h, or a bare pid) is this process or
// names a live process (0 and all-ones are never alive). Only queries; never signals it.
bool IsProcessAlive(uint64_t pid);
// The calling process's packed identity (pid and start time, ProcessIdentity.h), cached after
// the first call (refreshed in a forked child).
uint64_t CurrentProcessId();

// Garbage-collection limits of every store in the process (records examined / collected per
// pass); defaults 5000 and 500. Thread-safe.
void SetPersistCleanLimits(int32_t steps, int32_t keys);
void SetPersistLockWait(int32_t steps, int32_t keys);  // same as SetPersistCleanLimits
int64_t PersistCleanSteps();
int64_t PersistCleanKeys();

// A callback that the collection asks before it erases an expired record of a class:
// true lets the record go, false keeps it. Register at start-up, before any pass.
using SpCollectionCallback = bool (*)(const SpKey128& key, const SpRecordBase* record,
                                      SpReadWriteSession& session);
void RegisterCollectionCallback(uint32_t class_id, SpCollectionCallback callback);

// Statistics of a read-write session (the collection counts what it erases).
struct SpSessionStats {
  uint64_t recordsModified = 0;
  uint64_t bytesModified = 0;
  uint64_t recordsErased = 0;
  uint64_t bytesErased = 0;
};

// One key read for update in a read-write session.
struct SpFetchedRecord {
  SpKey128 key;
  uint32_t objectClass = 0;
  std::string description;  // "SpRecordBase-Size" or the record path
  uint32_t flagsWord = 0;   // the directory record's flags word, 0 otherwise
  uint32_t entryFlags = 0;  // 1 read for update, 8 read again
};
inline constexpr size_t kSpMaxFetchedRecords = 32;

// A scoped read-only view of the store. Move-only; belongs to the thread that opened it. Record
// pointers it returns are valid until it ends. Not thread-safe.
class SpReadSession {
 public:
  SpReadSession() = default;
  // Takes the store's shutdown lock shared and begins a read-only transaction. Empty (no
  // transaction) when the store is not good; the lock is still held then.
  explicit SpReadSession(SharePersist& store);
  SpReadSession(SpReadSession&& other) noexcept;
  SpReadSession& operator=(SpReadSession&& other) noexcept;
  SpReadSession(const SpReadSession&) = delete;
  SpReadSession& operator=(const SpReadSession&) = delete;
  virtual ~SpReadSession();

  bool HasTransaction() const { return txn_ != nullptr; }
  explicit operator bool() const { return HasTransaction(); }

  // The record under `key`, or null (no transaction, not found, read error or a corrupt
  // record, which is logged as an error and sets errno to EBADMSG).
  const SpRecordBase* Get(const SpKey128& key);
  // As Get, but null unless the record's class is expirable.
  const SpRecordBase* GetExpirable(const SpKey128& key);
  // Stored length of the value under `key` (0 when none).
  uint64_t StoredLength(const SpKey128& key);
  uint64_t CachedNow();
  void SetCachedNow(uint64_t now) { now_ = now; }
  bool IsExpired(const SpRecordBase* record) { return record->IsExpiredAt(CachedNow()); }
  // The number of the last write transaction committed before this session began (0 without a
  // transaction). Every committed write of any process raises it, so two sessions with the same
  // number see the same records (expiry words aside, which readers extend in place).
  uint64_t SnapshotId() const;
  // Entries in the table (the engine record included), or -1.
  int64_t RecordCount();
  // Ends the session now (commit, or abort when asked) and releases the lock.
  virtual void End(bool abort = false);

  SharePersist* Store() const { return store_; }
  SharePersistPimpl* Pimpl() const { return pimpl_; }
  MDB_txn* Txn() const { return txn_; }

 protected:
  friend class SharePersist;
  friend class SpCursor;
  void MoveFrom(SpReadSession& other);
  void ReleaseAll(bool abort);

  SharePersist* store_ = nullptr;
  SharePersistPimpl* pimpl_ = nullptr;
  MDB_txn* txn_ = nullptr;
  std::shared_lock<std::shared_mutex> shutdown_lock_;
  uint64_t now_ = 0;
  uint64_t spare_ = 0;
};

// The visitor of SpReadWriteSession::ForAll.
class ForAllDbRdWr {
 public:
  virtual ~ForAllDbRdWr() = default;
  virtual bool Visit(SpReadWriteSession& session, const SpKey128& key,
                     const SpRecordBase* record) = 0;
};

// A scoped write view: one per process at a time (the write mutex), one per database at a time
// across processes (the writer lock). Move-only; not thread-safe.
class SpReadWriteSession : public SpReadSession {
 public:
  SpReadWriteSession() = default;
  SpReadWriteSession(SpReadWriteSession&& other) noexcept;
  SpReadWriteSession& operator=(SpReadWriteSession&& other) noexcept;
  ~SpReadWriteSession() override;

  // Writes `record` (maxRecordSize bytes, stored padded to 8) under `key`. The all-zero key is
  // refused (EINVAL). False on failure (logged as an error).
  bool Put(const SpKey128& key, const SpRecordBase* record);
  // True when a record was erased; false when there was none or on error.
  bool Erase(const SpKey128& key);
  // The record under `key` as a writable copy inside this transaction (so that changes never
  // touch a page that readers or other writers still use), or null. Records the fetch.
  SpRecordBase* GetForUpdate(const SpKey128& key);
  // The live directory record under `key` for update (null when missing, dead or of another
  // class); notes the fetch with the record's path and flags.
  SpDirRecord* GetDirRecordForUpdate(const SpKey128& key);
  // GetForUpdate without the bookkeeping of the fetched set.
  SpRecordBase* GetWritable(const SpKey128& key);
  // Notes a fetch for update in the session's set (at most 32 keys; a repeat sets flag 8).
  void NoteFetched(const SpKey128& key, const SpRecordBase* record, const std::string& description,
                   uint32_t flags_word);

  bool SetExpiry(SpRecordBase* record, int64_t expiry_class);
  bool SetExpiryIn(SpRecordBase* record, uint64_t milliseconds);
  bool IsNotNewer(const SpRecordBase* record) const;
  bool MayOverwrite(const SpRecordBase* record);
  // Visits every record in key order (the engine record first); the visitor may erase the
  // record it is given. Returns the number of true answers, or 0xFFFFFFFF for an empty table.
  uint32_t ForAll(ForAllDbRdWr& visitor);

  // Commits the transaction now; false (errno EIO, or ENOSPC for a full map) when the commit
  // failed and nothing of the session was stored. The session keeps its locks until it ends.
  bool Commit();
  // Ends the session now, as its destructor does: commits the transaction (or aborts it when
  // asked), releases the writer lock and the write mutex, runs the collection pass (still
  // under the shutdown lock, so a Close waits for it) and releases the shutdown lock.
  void End(bool abort = false) override;

  HideEnum::LxTransID TransId() const { return trans_id_; }
  const std::string& Reason() const { return reason_; }
  SpSessionStats& Stats() { return stats_; }
  const std::vector<SpFetchedRecord>& Fetched() const { return fetched_; }
  const SpKey128& LastFetchedKey() const { return last_key_; }
  uint32_t LastFetchedSize() const { return last_size_; }

 private:
  friend class SharePersist;
  void MoveFromRw(SpReadWriteSession& other);
  void Finish(bool abort);

  std::timed_mutex* write_mutex_ = nullptr;
  bool holds_write_mutex_ = false;
  bool holds_writer_lock_ = false;
  bool run_collection_ = true;
  SpSessionStats stats_;
  SpKey128 last_key_;
  uint32_t last_size_ = 0;
  HideEnum::LxTransID trans_id_ = HideEnum::kNoTransID;
  uint64_t reserve_to_ = 0;  // id reservation raised in this session's transaction, 0 none
  std::string reason_;
  std::vector<SpFetchedRecord> fetched_;
};

// A cursor over the table inside a session. Not thread-safe.
class SpCursor {
 public:
  // Positions at the first key not below `key` (wrapping to the first record when asked and
  // there is none).
  SpCursor(SpReadSession& session, const SpKey128& key, bool wrap);
  ~SpCursor();
  SpCursor(const SpCursor&) = delete;
  SpCursor& operator=(const SpCursor&) = delete;

  bool Valid() const { return cursor_ != nullptr; }
  // The current key and its record's objectClass word; zero key and 0 when none.
  SpKey128 Current(uint32_t* object_class = nullptr);
  // Steps to the next key (wrapping to the first when asked); false when there is none.
  bool Next(bool wrap);
  bool Prev();
  // The record at the cursor, or null.
  const SpRecordBase* Get();
  const SpRecordBase* GetExpirable();

 private:
  bool Step(int op, bool wrap);
  SpReadSession* session_;
  MDB_cursor* cursor_ = nullptr;
  bool positioned_ = false;
};

// The store object: one per database directory per process. Thread-safe: sessions may be
// opened from any thread.
class SharePersist {
 public:
  // Opens (creating when new) the database in the directory `path`; a database with another
  // version, record size or engine-record class is cleared, and a data file shorter than the
  // pages its meta page claims is started anew (only while no other process holds the
  // store). `path` must be a directory owned by this user, writable by nobody else and not a
  // symbolic link; the store's files in it must not be links either. `reason_out` (may be
  // null) receives 0 on success; the store keeps writing its state there (resets, swaps,
  // the final close), so it must outlive the store.
  SharePersist(const std::string& path, int32_t* reason_out);
  ~SharePersist();
  SharePersist(const SharePersist&) = delete;
  SharePersist& operator=(const SharePersist&) = delete;

  bool Good() const;
  bool OwningProcess() const;
  const std::string& Path() const;
  // Waits for every session to end, then closes the database. A second call does nothing.
  void Close();
  // Clears the database (every record erased in one write transaction, a fresh engine record
  // written). A store that could not be opened is opened again; files LMDB does not accept
  // are emptied in place, and only while no other process holds the store (nothing is ever
  // unlinked, so another process never ends up on a different store). Takes the shutdown
  // lock; true when the store is good.
  bool ResetDatabase();
  // True when not good, or when the write mutex is taken at this moment.
  bool Busy();
  // Lets go of the pages of the database file this process has mapped (the data stays in the
  // file and its page cache); the bytes of the map's used part, 0 when nothing was done (no
  // database, or a close or reset under way). Safe while sessions run.
  uint64_t ReleaseMappedPages();
  // The same for the process-wide store, when there is one (never creates it).
  static void ReleaseMappedPagesOfInst();

  // Sessions (empty when the store is not good).
  SpReadSession StartReadSession() { return SpReadSession(*this); }
  // Empty at once when the write mutex is taken.
  SpReadSession TryStartReadSession();
  SpReadWriteSession StartReadWriteSession(HideEnum::LxTransID trans_id, const char* reason);
  // Empty at once when another thread or process writes.
  SpReadWriteSession TryStartReadWriteSession(HideEnum::LxTransID trans_id, const char* reason);
  // A read session together with the record under `key`; the session is empty when no record.
  std::pair<SpReadSession, const SpRecordBase*> GetInReadSession(const SpKey128& key);

  bool PutBase(HideEnum::LxTransID trans_id, const SpKey128& key, const SpRecordBase* record);
  bool TryPutBase(HideEnum::LxTransID trans_id, const SpKey128& key, const SpRecordBase* record);

  // A new transaction id, unique across every thread and process of the database; 1 when the
  // store is not good. The first id of a new database is 101.
  HideEnum::LxTransID NextTransID();
  // (id, ok): ok false with id 1 when the try session could not be opened.
  std::pair<HideEnum::LxTransID, bool> TryNextTransID();
  HideEnum::LxTransID NextTransIDInSession(SpReadSession& session);
  // A read session together with the engine record (null when missing or dead).
  std::pair<SpReadSession, const SpStaticEngineRecord*> ReadStaticEngineRecord();
  // The engine record for update in a write session, or null.
  SpStaticEngineRecord* GetStaticEngineRecordForUpdate(SpReadWriteSession& session);
  // Shared counters of this database, or null when not good.
  SpCollectionControl* Control();
  // The write transactions the calling thread has committed, to any store (each one sync of a
  // data file the thread waited for): what one call costs the store, without the sessions of
  // other threads.
  static uint64_t CommittedWritesOnThisThread();
  // The database id; sets it to `proposed` (non-zero) when none is set yet. 0 when not good.
  uint64_t DatabaseId(uint64_t proposed);

  // One collection pass (normally run by the end of a read-write session). Result: records
  // erased, or -1 cursor failure, -2 another owner, -3 not due, -4 nothing collected,
  // -10 invalid call, -11 engine record unreadable.
  int64_t GarbageCollect(int64_t steps, int64_t keys, int64_t interval_class);

  void OnForkPrepare();
  void OnForkParent();
  void OnForkChild();

  // The process-wide store and its location.
  static SharePersist* Inst();
  static SharePersist* InstWithPath(const std::function<std::string()>& path_source);
  static std::string DefaultPath();
  static SharePersist* CreateInst(const std::function<std::string()>& path_source);
  static void Shutdown();
  // The reason code of the process-wide store.
  static int32_t InstReason();

 private:
  friend class SpReadSession;
  friend class SpReadWriteSession;
  struct SpDirRecord;
  bool ResetLocked();
  // A store that cannot be used (its open failed, or its engine failed for good: a disk that
  // was full) is opened again at the next session once a delay has passed (1 s, doubling up to
  // a minute), when no session runs. The first refused session says so once; the reopen that
  // works says so too.
  void RecoverIfBroken();
  void NoteUnusable();
  // Draws an id; with `try_only` a reservation that would wait sets *busy and gives 1.
  HideEnum::LxTransID DrawTransId(SpReadSession& session, bool try_only, bool* busy);
  // Makes sure ids up to `needed` are reserved in the engine record.
  bool ReserveIds(SpReadSession& session, uint64_t needed, bool try_only);
  // Raises the reservation to `target` in a write transaction of its own (unless `needed` is
  // reserved already); `try_only` never waits for the write mutex or the writer lock.
  bool WriteReservationAlone(SharePersistPimpl* p, uint64_t needed, uint64_t target, bool try_only);
  SpReadWriteSession StartWrite(HideEnum::LxTransID trans_id, const char* reason, bool try_form,
                                bool take_shutdown_lock);

  std::unique_ptr<SharePersistPimpl> pimpl_;
  std::timed_mutex write_mutex_;  // one read-write session per process at a time
  // The thread holding write_mutex_ for a session or a reservation, and that session (both
  // changed only by the holder).
  std::atomic<std::thread::id> write_owner_{};
  SpReadWriteSession* active_write_ = nullptr;
  // Shared by sessions; exclusive for close and reset. Close only clears the pointer (a thread
  // may still hold what it loaded); the lock itself lives as long as the store.
  std::atomic<std::shared_mutex*> shutdown_lock_;
  std::unique_ptr<std::shared_mutex> lock_owner_;  // frees the lock with the store
  int32_t* reason_;
  int32_t own_reason_ = kDbNotStarted;
  int failed_open_error_ = 0;  // the code that failed the last open, 0 when none
  std::atomic<bool> unusable_said_{false};  // the refusal was logged since the store broke
  std::atomic<uint64_t> refused_{0};        // sessions refused since then
  std::atomic<int64_t> next_reopen_ms_{0};  // monotonic time of the next try to reopen
  std::atomic<int64_t> reopen_delay_ms_{0};
  bool fork_locked_ = false;   // the write mutex is held from fork prepare to parent/child
  std::string path_;
};

// Process-level fork hooks of the global store (called by the client file-system layer).
// Nothing registers them with pthread_atfork, on purpose: the service never forks. Child
// processes start with posix_spawn (tovifs/foundation/ChildProcess), which runs no fork
// handlers, and the FUSE loop runs in the mounting process (no daemonising fork). Code that
// forks a process which goes on using the store must call them around its fork().
void SharePersistForkPrepare();
void SharePersistForkParent();
void SharePersistForkChild();

// Sets the ";"-separated directory list tried first for the global database.
void SetPersistDirectoryList(const std::string& list);

// Parses a TOVI_DB_GEOMETRY value (without a leading "?"): six numbers with optional suffix
// letters, separated by blanks and single commas. Returns how many were read; `rest` receives
// the unread text. The values are only usable when 6 were read and rest is empty.
int ParseDbGeometry(const char* text, int64_t values[6], std::string* rest);

}  // namespace tovi
