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

  // Opens the environment in `where`; 0 or the engine/errno code that failed it.
  int Open(const std::string& where);
  bool Good() const;
  int ClearTable();
  // Writes the shared counter into the engine record (at close).
  void SaveCounter();

  MDB_txn* BeginRead();
  int BeginWriteTxn(MDB_txn** txn);
  void CloseTxn(MDB_txn* txn, bool abort);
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

  MDB_env* env = nullptr;
  unsigned int dbi = 0;  // the table handle (MDB_dbi)
  bool owningProcess = true;
  std::atomic<bool> readersHigh{false};
  std::atomic<int32_t> readerCountdown{100};
  std::string path;
  bool versionGood = false;
  uint32_t page_size = 4096;
  int open_error = 0;
  int control_fd = -1;
  SpCollectionControl* control = nullptr;
  std::array<int64_t, 6> geometry_{};
};

namespace internal {
extern std::atomic<bool> g_clean_limits_set;
// Registers the collection callbacks of the record classes built into this library (once).
void RegisterBuiltInCollectionCallbacks();
}  // namespace internal

}  // namespace tovi
