// Internals of the record store shared by its .cpp files (never included by users).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "common/SharePersist/SharePersist.h"

struct MDB_env;

namespace tovi {

// The private part of one open database. Not thread-safe by itself: the owning SharePersist
// serialises writers (write mutex, writer lock); the reader counters are atomic.
class SharePersistPimpl {
 public:
  SharePersistPimpl() = default;
  ~SharePersistPimpl();
  SharePersistPimpl(const SharePersistPimpl&) = delete;
  SharePersistPimpl& operator=(const SharePersistPimpl&) = delete;

  // Opens the environment in `where`; 0 or the engine/errno code that failed it. A data file
  // shorter than the pages in use is started anew in place; with `repair_rejected` a lock file
  // the engine does not accept is made anew, and a data file it does not accept is moved aside
  // (renamed to "data.mdb.broken-<time>", kept) for a new one. All of that only while no other
  // process holds the store.
  int Open(const std::string& where, bool repair_rejected = false);
  // False also once the engine failed for good (MDB_PANIC, a commit that could not write):
  // such an environment is opened again by its store.
  bool Good() const;
  // Notes an engine result: a fatal one makes the environment not good.
  void NoteResult(int rc);
  std::atomic<bool> fatal{false};
  int ClearTable();

  MDB_txn* BeginRead();
  int BeginWriteTxn(MDB_txn** txn);
  // Aborts or commits; false when a commit failed (or there was no transaction).
  bool CloseTxn(MDB_txn* txn, bool abort);
  // mdb_txn_abort and mdb_txn_commit, with the ordering they give told to ThreadSanitizer.
  void AbortTxn(MDB_txn* txn);
  int CommitTxn(MDB_txn* txn);
  bool LockWriter(bool try_only);
  void UnlockWriter();
  void CheckReaders();

  const SpRecordBase* GetBase(MDB_txn* txn, const SpKey128& key, uint64_t* stored_length);
  bool CheckStored(const SpKey128& key, MDB_txn* txn, const void* data, size_t size,
                   const char* where);
  bool PutRecord(MDB_txn* txn, const SpKey128& key, const SpRecordBase* record, unsigned flags);
  bool EraseRecord(MDB_txn* txn, const SpKey128& key);
  SpRecordBase* MakeWritable(MDB_txn* txn, const SpKey128& key);

  static SpStaticEngineRecord NewStaticRecord(uint32_t record_size);
  bool WriteStaticRecord(MDB_txn* txn, unsigned flags, int* rc_out);
  int OpenControlFile();
  // Creates, sets up and opens the environment (env is left set on failure for the caller to
  // close).
  int OpenEnvironment(const std::string& where, const int64_t geometry[6]);
  void CloseEnvironment();
  // Sets map_begin and map_length from /proc/self/maps (after the environment opened).
  void FindDataMapping();
  // The holder lock on the control file: shared by every open store, exclusive while one
  // store repairs files in place. TakeSoleHolder succeeds only when no other store (of any
  // process) holds it; ReleaseSoleHolder goes back to shared.
  bool SetHolderLock(short type);
  bool TakeSoleHolder();
  void ReleaseSoleHolder();
  // Sets up the control file from the engine record when it carries no valid mark, and
  // brings the reservations of the two into line (under the writer lock, in `txn`).
  void SetUpControl(MDB_txn* txn, const SpStaticEngineRecord* engine);
  // Raises the id reservation of the engine record to `reserve_to` inside `txn`.
  bool WriteReservation(MDB_txn* txn, uint64_t reserve_to);
  // Raises the control file's mirror of the reservation (after the raise was committed).
  void RaiseReservedTo(uint64_t reserve_to);

  MDB_env* env = nullptr;
  unsigned int dbi = 0;  // the table handle (MDB_dbi)
  // This process's map of the data file (the engine does not tell where it is): found in
  // /proc/self/maps after the open, null when it was not found.
  void* map_begin = nullptr;
  uint64_t map_length = 0;
  bool owningProcess = true;
  std::atomic<bool> readersHigh{false};
  std::atomic<int32_t> readerCountdown{100};
  std::string path;
  bool versionGood = false;
  uint32_t page_size = 4096;
  int open_error = 0;
  int control_fd = -1;
  SpCollectionControl* control = nullptr;
  uint64_t pending_reserved_to = 0;  // a reservation raised by the open, mirrored at its commit
  std::array<int64_t, 6> geometry_{};
  // Only their addresses count, in ThreadSanitizer builds: the ends of read transactions and
  // the commits of write transactions, which later writers and readers are ordered after.
  uint64_t tsan_reads_ended = 0;
  uint64_t tsan_commits = 0;
};

namespace internal {
extern std::atomic<bool> g_clean_limits_set;
// Registers the collection callbacks of the record classes built into this library (once).
void RegisterBuiltInCollectionCallbacks();
}  // namespace internal

}  // namespace tovi
