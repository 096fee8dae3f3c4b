// Failure explanations of the record store, all written to the process log: the name text of
// an engine error code, the examination of a database directory that cannot be opened, and the
// report on a corrupt record together with its neighbour in key order. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/SharePersist/SpKey128.h"
#include "common/SharePersist/SpRecordBase.h"

struct MDB_txn;

namespace tovi {

// File names of an LMDB environment directory.
inline constexpr const char kSpDataFileName[] = "data.mdb";
inline constexpr const char kSpLockFileName[] = "lock.mdb";

// The name text printed after an engine error code (LMDB codes and the errno values LMDB
// returns); " Not an engine error code!" for other codes.
std::string EngineErrorName(int code);

// Examines the database directory `path` (data file, lock file, the directories above) and
// prints what it finds; returns the diagnostic code (see the .cpp for the bits).
uint32_t OpenDiagnostics(const std::string& path, unsigned open_flags);

// The corrupt-record report: `message`, the record's sizes and bytes, and (with a transaction)
// the previous record in key order. The first report of the process is made in full; later
// ones print one line only.
void PrintMoreDiag(const SpKey128& key, MDB_txn* txn, unsigned dbi, const char* message,
                   const void* stored, size_t stored_length);

// Lets a later corrupt record get a full report again (tests only).
void ResetCorruptReportFlagForTest();

}  // namespace tovi
