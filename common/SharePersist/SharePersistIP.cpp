// The record store engine on LMDB: opening and resetting a database, sessions, record reads
// and writes, cursor walks, transaction ids, the bounded garbage collection and the fork hooks.
//
// Two shared files sit beside LMDB's in the database directory's control file
// ("sharepersist.ctl", 0600): it carries the counters that every process changes with atomic
// operations (transaction ids, collection owner, resume position, last start, database id) and
// is the cross-process writer lock (flock). LMDB has no non-waiting write transaction; taking
// this lock, waiting or trying, before every write transaction gives the busy answer.
#include <fcntl.h>
#include <lmdb.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>

#include "common/SharePersist/ProcessIdentity.h"
#include "common/SharePersist/SharePersist.h"
#include "common/SharePersist/SharePersist_internal.h"
#include "common/SharePersist/SpDiagnostics.h"
#include "platform/win32/EnvStore.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

static_assert(std::is_same_v<MDB_dbi, unsigned int>, "table handle type");

namespace {

// LMDB lets a writer reuse a page only after every reader that could see it has ended (its
// reader table), and a reader sees what the last commit wrote (its meta pages), both through
// plain loads and stores in the shared lock file and map. ThreadSanitizer does not see that
// ordering, so a record read in a read transaction and a later writer's bytes put into the
// same page (reused) looked like a race. Under ThreadSanitizer the end of each transaction is
// a release and the start of each later one an acquire, in LMDB's order: a writer after the
// ended readers and the commits before it, a reader after the commits. A record pointer used
// after its transaction ended is still reported.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
void TsanAcquire(uint64_t* at) {
  __tsan_acquire(at);
}
void TsanRelease(uint64_t* at) {
  __tsan_release(at);
}
#else
void TsanAcquire(uint64_t*) {}
void TsanRelease(uint64_t*) {}
#endif

// A commit syncs the data pages but not the meta page (MDB_NOMETASYNC): one sync per write
// session instead of two. The store stays whole through any crash; a crash of the system (not
// of a process: the mapped pages survive that) may undo the last session committed before it,
// which the next commit or the system's own write-back makes durable. MDB_NOSYNC is never used:
// with a writable map it could leave a damaged store after a system crash.
constexpr unsigned kOpenFlags = MDB_WRITEMAP | MDB_NOTLS | MDB_NOMETASYNC;
constexpr mdb_mode_t kFileMode = 0600;
constexpr unsigned kMaxReaders = 2000;
constexpr unsigned kMaxTables = 2;
constexpr const char kTableName[] = "table_1";
constexpr const char kControlFileName[] = "sharepersist.ctl";
constexpr size_t kControlFileSize = 4096;
constexpr uint64_t kControlMagic = 0x5150434f4e54524cULL;  // "QPCONTRL"
constexpr uint64_t kFirstCounter = 100;
// Longest wait for another process's writer before a waiting session gives up.
constexpr int64_t kWriterWaitLimitMs = 120000;
// Longest wait for another process that repairs the store's files in place.
constexpr int64_t kHolderWaitLimitMs = 30000;
// Largest record the store accepts (a bound for all size arithmetic).
constexpr uint64_t kMaxStoredRecord = uint64_t{64} << 20;

constexpr int64_t kDefaultGeometry[6] = {1048576, 20971520, 17179869184LL, 524288, 0, 16384};

}  // namespace

namespace internal {
std::atomic<bool> g_clean_limits_set{false};
}  // namespace internal

namespace {

std::atomic<int64_t> g_clean_steps{5000};
std::atomic<int64_t> g_clean_keys{500};

// Collection callbacks: pushed at start-up, merged into the map by the first pass.
std::mutex g_callback_mutex;  // guards g_pending_callbacks and g_callbacks
std::vector<std::pair<uint32_t, SpCollectionCallback>> g_pending_callbacks;
std::map<uint32_t, SpCollectionCallback> g_callbacks;
std::atomic<bool> g_callbacks_pending{false};

uint64_t StoredSize(uint64_t max_record_size) {
  return (max_record_size + 7) & ~uint64_t{7};
}

MDB_val KeyVal(const SpKey128& key, unsigned char (&bytes)[16]) {
  key.ToBytes(bytes);
  MDB_val v;
  v.mv_size = sizeof(bytes);
  v.mv_data = bytes;
  return v;
}

const SpKey128 kZeroKey{};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Settings and helpers

void SetPersistCleanLimits(int32_t steps, int32_t keys) {
  g_clean_steps.store(steps);
  g_clean_keys.store(keys);
  internal::g_clean_limits_set.store(true);
}
void SetPersistLockWait(int32_t steps, int32_t keys) {
  SetPersistCleanLimits(steps, keys);
}
int64_t PersistCleanSteps() {
  return g_clean_steps.load();
}
int64_t PersistCleanKeys() {
  return g_clean_keys.load();
}

void RegisterCollectionCallback(uint32_t class_id, SpCollectionCallback callback) {
  std::lock_guard<std::mutex> lock(g_callback_mutex);
  g_pending_callbacks.emplace_back(class_id & kSpClassMask, callback);
  g_callbacks_pending.store(true);
}

uint64_t CurrentProcessId() {
  return CurrentProcessIdentity();
}

bool IsProcessAlive(uint64_t pid) {
  return IsProcessIdentityAlive(pid);
}

const char* CloseReasonLabel(int32_t code) {
  switch (code) {
    case kDbNotStarted:
      return "DB_NOTSTARTED:     ";
    case kDbWorking:
      return "DB_WORKING:        ";
    case kDbStartFailed:
      return "DB_START_FAILED:   ";
    case kDbRestartFailed:
      return "DB_RESTART_FAILED: ";
    case kDbShutdownFinal:
      return "DB_SHUTDOWN_FINAL: ";
    case kDbSwapClearCache:
      return "DB_SWAP_CLEARCACHE:";
    case kDbSwapFork:
      return "DB_SWAP_FORK:      ";
    default:
      return "<unknown>";
  }
}

uint32_t StaticEngineRecordSize(uint32_t page_size) {
  uint32_t size = static_cast<uint32_t>((uint64_t{page_size} * 3) / 4);
  return size < sizeof(SpStaticEngineRecord) ? static_cast<uint32_t>(sizeof(SpStaticEngineRecord))
                                             : size;
}

uint64_t SpCollectionControl::Load(const uint64_t& field) const {
  return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(field)).load();
}
void SpCollectionControl::Store(uint64_t& field, uint64_t value) {
  std::atomic_ref<uint64_t>(field).store(value);
}

uint64_t SpCollectionControl::TryClaimCollection(uint64_t start_time) {
  std::atomic_ref<uint64_t> owner_ref(owner);
  const uint64_t self = CurrentProcessIdentity();
  uint64_t current = owner_ref.load();
  if (current == self) {
    return 0;
  }
  if (current != 0) {
    // Passes claim the field with full identities only: a value without a start time (a bare
    // pid, or a stray 1) names no collecting process, whatever process has that pid now.
    if ((current >> 32) != 0 && IsProcessIdentityAlive(current)) {
      return 0;
    }
    uint64_t expected = current;
    if (owner_ref.compare_exchange_strong(expected, 0)) {
      return 0;  // freed from a dead owner; the next pass claims it
    }
    if (expected != 0) {
      return 0;
    }
  }
  uint64_t expected = 0;
  if (!owner_ref.compare_exchange_strong(expected, self)) {
    return 0;
  }
  Store(lastStart, start_time);
  uint64_t r = Load(resume);
  return r == 0 ? ~uint64_t{0} : r;
}

uint64_t SpCollectionControl::ReleaseCollection(uint64_t resume_position) {
  Store(resume, resume_position == 0 ? ~uint64_t{0} : resume_position);
  return std::atomic_ref<uint64_t>(owner).exchange(0);
}

int ParseDbGeometry(const char* text, int64_t values[6], std::string* rest) {
  const char* p = text;
  int count = 0;
  while (*p != '\0' && count < 7) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(p, &end, 0);
    if (end == p) {
      break;
    }
    p = end;
    int64_t mult = 1;
    switch (*p) {
      case 'B':
      case 'b':
        mult = 1;
        ++p;
        break;
      case 'K':
        mult = int64_t{1} << 10;
        ++p;
        break;
      case 'M':
        mult = int64_t{1} << 20;
        ++p;
        break;
      case 'G':
        mult = int64_t{1} << 30;
        ++p;
        break;
      case 'T':
        mult = int64_t{1} << 40;
        ++p;
        break;
      case 'k':
        mult = 1000;
        ++p;
        break;
      case 'm':
        mult = 1000000;
        ++p;
        break;
      case 'g':
        mult = 1000000000;
        ++p;
        break;
      case 't':
        mult = 1000000000000LL;
        ++p;
        break;
      default:
        break;
    }
    if (count < 6) {
      values[count] = static_cast<int64_t>(v) * mult;
    }
    ++count;
    while (*p == ' ' || *p == '\t')
      ++p;
    if (*p == ',')
      ++p;
    while (*p == ' ' || *p == '\t')
      ++p;
  }
  if (rest != nullptr) {
    *rest = p;
  }
  return count;
}

// ---------------------------------------------------------------------------------------------
// The private part

SharePersistPimpl::~SharePersistPimpl() {
  LogPrintf(kLogDebug, "Closed DB\n");
  if (env != nullptr) {
    if (owningProcess) {
      mdb_dbi_close(env, dbi);
    }
    mdb_env_close(env);
    env = nullptr;
  }
  if (control != nullptr) {
    munmap(control, kControlFileSize);
    control = nullptr;
  }
  if (control_fd >= 0) {
    close(control_fd);
    control_fd = -1;
  }
}

bool SharePersistPimpl::Good() const {
  return env != nullptr && owningProcess && control != nullptr && !fatal.load();
}

void SharePersistPimpl::NoteResult(int rc) {
  // The engine refuses every later transaction after a panic; a write that failed for want of
  // room (or an I/O error) leaves its environment in that state too.
  if (rc == MDB_PANIC || rc == ENOSPC || rc == EIO) {
    if (!fatal.exchange(true)) {
      LogPrintf(kLogError, "TOVI DB: the record store at %s failed: %s", path.c_str(),
                EngineErrorName(rc).c_str());
    }
  }
}

int SharePersistPimpl::OpenControlFile() {
  std::string file = path + "/" + kControlFileName;
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    LogPrintf(kLogError,
              "Unexpected internal error starting the cache engine (control file %s) %i %s",
              file.c_str(), e, strerror(e));
    return e;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    LogPrintf(kLogError, "Unexpected internal error starting the cache engine (control file %s)",
              file.c_str());
    return EINVAL;
  }
  if (st.st_size < static_cast<off_t>(kControlFileSize) &&
      ftruncate(fd, static_cast<off_t>(kControlFileSize)) != 0) {
    int e = errno;
    close(fd);
    return e;
  }
  void* map = mmap(nullptr, kControlFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    int e = errno;
    close(fd);
    return e;
  }
  control_fd = fd;
  control = static_cast<SpCollectionControl*>(map);
  // Every open store holds the holder lock shared; a store that wants to repair files in
  // place first makes it exclusive. A repair in progress elsewhere is waited for, bounded.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHolderWaitLimitMs);
  while (!SetHolderLock(F_RDLCK)) {
    if ((errno != EAGAIN && errno != EACCES) || std::chrono::steady_clock::now() >= deadline) {
      int e = errno != EAGAIN && errno != EACCES ? errno : EBUSY;
      LogPrintf(kLogError, "TOVI DB: could not take the holder lock of %s: %s", file.c_str(),
                strerror(e));
      return e;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

bool SharePersistPimpl::SetHolderLock(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(kControlFileSize);  // a byte outside the mapped counters
  fl.l_len = 1;
  // Open-file-description locks: held per open of the control file (not per process, and not
  // dropped when some other descriptor of the file is closed), so two stores of one process
  // see each other too.
  return fcntl(control_fd, F_OFD_SETLK, &fl) == 0;
}

bool SharePersistPimpl::TakeSoleHolder() {
  return control_fd >= 0 && SetHolderLock(F_WRLCK);
}

void SharePersistPimpl::ReleaseSoleHolder() {
  if (control_fd >= 0) {
    SetHolderLock(F_RDLCK);  // a downgrade never conflicts
  }
}

void SharePersistPimpl::SetUpControl(MDB_txn* txn, const SpStaticEngineRecord* engine) {
  // Called under the writer lock. The reservation in the engine record is the floor of every
  // id: ids up to it may have been handed out by some process.
  const uint64_t reserved = engine != nullptr && engine->transCounter > kFirstCounter
                                ? engine->transCounter
                                : kFirstCounter;
  const uint64_t magic = control->Load(control->magic);
  if (magic != kControlMagic) {
    if (magic != 0) {
      LogPrintf(kLogError,
                "TOVI DB: control file of %s carries no valid mark (0x%llx): set up again from the "
                "store",
                path.c_str(), static_cast<unsigned long long>(magic));
    }
    control->Store(control->transCounter, reserved);
    control->Store(control->resume, 0);
    control->Store(control->owner, 0);
    control->Store(control->lastStart, 0);
    control->Store(control->databaseId, engine != nullptr ? engine->databaseId : 0);
    control->Store(control->reservedTo, reserved);
    control->Store(control->magic, kControlMagic);
  }
  std::atomic_ref<uint64_t> to(control->reservedTo);
  uint64_t current = to.load();
  while (current < reserved && !to.compare_exchange_weak(current, reserved)) {
  }
  std::atomic_ref<uint64_t> counter(control->transCounter);
  current = counter.load();
  while (current < kFirstCounter && !counter.compare_exchange_weak(current, kFirstCounter)) {
  }
  // Keep a block reserved ahead, so that ids are drawn without writes (and a store started
  // anew beside a kept control file takes over its reservation).
  const uint64_t ahead = counter.load() + kSpTransIdBlock / 2;
  if (engine != nullptr && (engine->transCounter < to.load() || to.load() < ahead)) {
    const uint64_t target = std::max(to.load(), counter.load() + kSpTransIdBlock);
    if (WriteReservation(txn, target)) {
      pending_reserved_to = target;  // mirrored once the open's transaction commits
    }
  }
}

bool SharePersistPimpl::WriteReservation(MDB_txn* txn, uint64_t reserve_to) {
  auto* engine = reinterpret_cast<SpStaticEngineRecord*>(MakeWritable(txn, kZeroKey));
  if (engine == nullptr || engine->base.objectClass != kSpClassStaticEngine ||
      engine->base.maxRecordSize < sizeof(SpStaticEngineRecord)) {
    return false;
  }
  if (engine->transCounter < reserve_to) {
    engine->transCounter = reserve_to;
  }
  const uint64_t id = control != nullptr ? control->Load(control->databaseId) : 0;
  if (id != 0) {
    engine->databaseId = id;
  }
  return true;
}

void SharePersistPimpl::RaiseReservedTo(uint64_t reserve_to) {
  std::atomic_ref<uint64_t> to(control->reservedTo);
  uint64_t current = to.load();
  while (current < reserve_to && !to.compare_exchange_weak(current, reserve_to)) {
  }
}

bool SharePersistPimpl::LockWriter(bool try_only) {
  if (control_fd < 0) {
    return false;
  }
  if (flock(control_fd, LOCK_EX | LOCK_NB) == 0) {
    return true;
  }
  if (try_only || (errno != EWOULDBLOCK && errno != EINTR)) {
    return false;
  }
  // flock has no time-out form: poll with a growing pause, bounded in total.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriterWaitLimitMs);
  int pause_us = 50;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    if (flock(control_fd, LOCK_EX | LOCK_NB) == 0) {
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
    pause_us = pause_us < 2000 ? pause_us * 2 : 2000;
  }
  LogPrintf(kLogError, "TOVI DB: gave up waiting %lld ms for another writer of %s",
            static_cast<long long>(kWriterWaitLimitMs), path.c_str());
  return false;
}

void SharePersistPimpl::UnlockWriter() {
  if (control_fd >= 0) {
    flock(control_fd, LOCK_UN);
  }
}

int SharePersistPimpl::BeginWriteTxn(MDB_txn** txn) {
  int rc = mdb_txn_begin(env, nullptr, 0, txn);
  if (rc == MDB_MAP_RESIZED) {
    // Another process grew the map: adopt its size and try once more.
    mdb_env_set_mapsize(env, 0);
    rc = mdb_txn_begin(env, nullptr, 0, txn);
  }
  if (rc != 0) {
    *txn = nullptr;
    NoteResult(rc);
    return rc;
  }
  TsanAcquire(&tsan_reads_ended);
  TsanAcquire(&tsan_commits);
  return rc;
}

void SharePersistPimpl::AbortTxn(MDB_txn* txn) {
  // A read transaction's end (a write transaction's abort changes nothing a reader sees).
  TsanRelease(&tsan_reads_ended);
  mdb_txn_abort(txn);
}

namespace {
// The write transactions the thread committed, to any store (each one sync of a data file).
thread_local uint64_t t_committed_writes = 0;
}  // namespace

int SharePersistPimpl::CommitTxn(MDB_txn* txn) {
  TsanRelease(&tsan_commits);
  const int rc = mdb_txn_commit(txn);
  NoteResult(rc);
  if (rc == 0)
    ++t_committed_writes;
  return rc;
}

void SharePersistPimpl::CheckReaders() {
  MDB_envinfo info{};
  if (mdb_env_info(env, &info) != 0) {
    readersHigh.store(true);
    return;
  }
  int64_t max = info.me_maxreaders;
  int64_t used = info.me_numreaders;  // slots ever taken: stands for the count while small
  if (used >= max / 2) {
    int live = 0;
    mdb_reader_list(
        env,
        [](const char*, void* ctx) -> int {
          ++*static_cast<int*>(ctx);
          return 0;
        },
        &live);
    used = live > 0 ? live - 1 : 0;  // the first line is the table heading
  }
  const bool prev = readersHigh.load();
  auto high = [&](int64_t u) {
    return prev ? 3 * u > 2 * max : 4 * u > 3 * max;
  };
  bool now_high = high(used);
  readersHigh.store(now_high);
  if (now_high) {
    int dead = 0;
    if (mdb_reader_check(env, &dead) == 0 && dead > 0) {
      if (dead > used) {
        readersHigh.store(false);
        return;
      }
      used -= dead;
    }
    readersHigh.store(high(used));
  }
}

MDB_txn* SharePersistPimpl::BeginRead() {
  if (!Good()) {
    return nullptr;  // said once by the store (SharePersist::NoteUnusable)
  }
  if (readerCountdown.fetch_sub(1) < 0) {
    readerCountdown.exchange(100);
    CheckReaders();
  }
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  if (rc == MDB_MAP_RESIZED) {
    mdb_env_set_mapsize(env, 0);
    rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  }
  if (rc != 0) {
    NoteResult(rc);
    if (!fatal.load()) {
      LogPrintf(kLogError,
                "TOVI DB: Failed to open a MDB_RDONLY transaction! Error code %d, \"%s\"", rc,
                EngineErrorName(rc).c_str());
    }
    return nullptr;
  }
  TsanAcquire(&tsan_commits);
  return txn;
}

bool SharePersistPimpl::CloseTxn(MDB_txn* txn, bool abort) {
  if (txn == nullptr) {
    return false;
  }
  if (abort) {
    AbortTxn(txn);
    return true;
  }
  int rc = CommitTxn(txn);
  if (rc != 0) {
    LogPrintf(kLogError, "TOVI DB: CloseTxn: mdb_txn_commit error %d%s", rc,
              EngineErrorName(rc).c_str());
    return false;
  }
  return true;
}

const SpRecordBase* SharePersistPimpl::GetBase(MDB_txn* txn, const SpKey128& key,
                                               uint64_t* stored_length) {
  unsigned char kb[16];
  MDB_val k = KeyVal(key, kb);
  MDB_val v{};
  int rc = mdb_get(txn, dbi, &k, &v);
  if (rc == MDB_NOTFOUND) {
    return nullptr;
  }
  if (rc != 0) {
    LogPrintf(kLogError, "TOVI DB: Failed to read a record with non-trivial error! Error code %d%s",
              rc, EngineErrorName(rc).c_str());
    return nullptr;
  }
  if (!CheckStored(key, txn, v.mv_data, v.mv_size, "GetBase from Key")) {
    return nullptr;
  }
  if (stored_length != nullptr) {
    *stored_length = v.mv_size;
  }
  return static_cast<const SpRecordBase*>(v.mv_data);
}

bool SharePersistPimpl::CheckStored(const SpKey128& key, MDB_txn* txn, const void* data,
                                    size_t size, const char* where) {
  // The header is only read once the value is known to hold one; a size field that does not
  // even cover the header is as corrupt as one beyond the stored bytes.
  bool ok = size >= sizeof(SpRecordBase);
  if (ok) {
    const uint32_t claimed = static_cast<const SpRecordBase*>(data)->maxRecordSize;
    ok = claimed >= sizeof(SpRecordBase) && size >= claimed;
  }
  if (!ok) {
    std::string message =
        std::string(where) + ": The DB allocated size should be sufficient for the recorded size.";
    PrintMoreDiag(key, txn, dbi, message.c_str(), data, size);
    errno = EBADMSG;
  }
  return ok;
}

bool SharePersistPimpl::PutRecord(MDB_txn* txn, const SpKey128& key, const SpRecordBase* record,
                                  unsigned flags) {
  const uint64_t size = record->maxRecordSize;
  if (size < sizeof(SpRecordBase) || size > kMaxStoredRecord) {
    LogPrintf(kLogError, "TOVI DB: Refused to write a record of size %llu",
              static_cast<unsigned long long>(size));
    errno = EINVAL;
    return false;
  }
  unsigned char kb[16];
  MDB_val k = KeyVal(key, kb);
  MDB_val v{};
  v.mv_size = StoredSize(size);
  int rc = mdb_put(txn, dbi, &k, &v, flags | MDB_RESERVE);
  if (rc != 0) {
    if (flags == 0) {
      LogPrintf(kLogError,
                "TOVI DB: Failed to write a record with non-trivial error! Flags: 0x%x Error code "
                "%d%s",
                flags, rc, EngineErrorName(rc).c_str());
    }
    errno = rc > 0 ? rc : EIO;
    return false;
  }
  std::memcpy(v.mv_data, record, size);
  if (v.mv_size > size) {
    std::memset(static_cast<char*>(v.mv_data) + size, 0, v.mv_size - size);
  }
  return true;
}

bool SharePersistPimpl::EraseRecord(MDB_txn* txn, const SpKey128& key) {
  unsigned char kb[16];
  MDB_val k = KeyVal(key, kb);
  int rc = mdb_del(txn, dbi, &k, nullptr);
  if (rc == 0) {
    return true;
  }
  if (rc != MDB_NOTFOUND) {
    LogPrintf(kLogError,
              "TOVI DB: Failed to erase a record with non-trivial error! Error code %d%s", rc,
              EngineErrorName(rc).c_str());
  }
  return false;
}

SpRecordBase* SharePersistPimpl::MakeWritable(MDB_txn* txn, const SpKey128& key) {
  uint64_t stored = 0;
  const SpRecordBase* current = GetBase(txn, key, &stored);
  if (current == nullptr) {
    return nullptr;
  }
  // Re-put the value with the same length: LMDB then hands out space in a page that belongs to
  // this transaction. The bytes are copied first because the put may move them.
  std::vector<unsigned char> copy(
      static_cast<const unsigned char*>(static_cast<const void*>(current)),
      static_cast<const unsigned char*>(static_cast<const void*>(current)) + stored);
  unsigned char kb[16];
  MDB_val k = KeyVal(key, kb);
  MDB_val v{};
  v.mv_size = stored;
  int rc = mdb_put(txn, dbi, &k, &v, MDB_RESERVE);
  if (rc != 0) {
    LogPrintf(
        kLogError,
        "TOVI DB: Failed to write a record with non-trivial error! Flags: 0x%x Error code %d%s", 0u,
        rc, EngineErrorName(rc).c_str());
    return nullptr;
  }
  std::memcpy(v.mv_data, copy.data(), stored);
  return static_cast<SpRecordBase*>(v.mv_data);
}

SpStaticEngineRecord SharePersistPimpl::NewStaticRecord(uint32_t record_size) {
  SpStaticEngineRecord r{};
  r.base.objectClass = kSpClassStaticEngine;
  r.base.maxRecordSize = record_size;
  r.base.prepareLxTransID = 1;
  r.base.expiry = 0xBAADF00DULL;
  r.transCounter = kFirstCounter;
  r.marker = 0xDEADBEEFULL;
  std::strncpy(r.version, kSpVersionText, sizeof(r.version) - 1);
  return r;
}

bool SharePersistPimpl::WriteStaticRecord(MDB_txn* txn, unsigned flags, int* rc_out) {
  const uint32_t size = StaticEngineRecordSize(page_size);
  SpStaticEngineRecord r = NewStaticRecord(size);
  unsigned char kb[16];
  MDB_val k = KeyVal(kZeroKey, kb);
  MDB_val v{};
  v.mv_size = StoredSize(size);
  int rc = mdb_put(txn, dbi, &k, &v, flags | MDB_RESERVE);
  if (rc_out != nullptr) {
    *rc_out = rc;
  }
  if (rc != 0) {
    return false;
  }
  std::memset(v.mv_data, 0, v.mv_size);
  std::memcpy(v.mv_data, &r, sizeof(r));
  return true;
}

namespace {

// The store's directory must be private to this user: a directory (not a link) owned by the
// effective user and writable by nobody else. The store's files in it must be regular files
// (a planted link would lead LMDB's writes elsewhere). 0 or the errno that refuses it.
int CheckStoreDirectory(const std::string& where) {
  struct stat st {};
  if (lstat(where.c_str(), &st) != 0) {
    return errno;
  }
  const char* why = nullptr;
  int code = 0;
  if (S_ISLNK(st.st_mode)) {
    why = "is a symbolic link";
    code = ELOOP;
  } else if (!S_ISDIR(st.st_mode)) {
    why = "is not a directory";
    code = ENOTDIR;
  } else if (st.st_uid != geteuid()) {
    why = "belongs to another user";
    code = EACCES;
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "may be written by other users";
    code = EACCES;
  }
  if (why != nullptr) {
    LogPrintf(kLogError, "TOVI DB: refused the record store directory %s: it %s", where.c_str(),
              why);
    return code;
  }
  for (const char* name : {kSpDataFileName, kSpLockFileName, kControlFileName}) {
    const std::string file = where + "/" + name;
    if (lstat(file.c_str(), &st) != 0) {
      continue;  // made by the open
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
      LogPrintf(kLogError,
                "TOVI DB: refused the record store at %s: %s is not a regular file of ours",
                where.c_str(), name);
      return S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
    }
  }
  return 0;
}

// Empties a file of the store in place (only while this store is the sole holder).
void EmptyInPlace(const std::string& file) {
  int fd = open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (ftruncate(fd, 0) != 0) {
      LogPrintf(kLogError, "TOVI DB: could not empty %s: %s", file.c_str(), strerror(errno));
    }
    close(fd);
  }
}

// Renames the data file `file` to a free name beside it that tells when it was moved; the new
// name, or "" when the rename failed (errno set).
std::string MoveAside(const std::string& file) {
  const std::string stem = file + ".broken-" + std::to_string(time(nullptr));
  for (int n = 0; n < 100; ++n) {
    const std::string target = n == 0 ? stem : stem + "-" + std::to_string(n);
    struct stat st {};
    if (lstat(target.c_str(), &st) == 0) {
      continue;
    }
    if (rename(file.c_str(), target.c_str()) == 0) {
      return target;
    }
    return "";
  }
  errno = EEXIST;
  return "";
}

const char* RcText(int rc) {
  return static_cast<unsigned>(rc) > 999 ? "(LMDB)" : strerror(rc);
}

}  // namespace

void SharePersistPimpl::FindDataMapping() {
  map_begin = nullptr;
  map_length = 0;
  int fd = -1;
  struct stat st {};
  if (mdb_env_get_fd(env, &fd) != 0 || fstat(fd, &st) != 0) {
    return;
  }
  FILE* maps = fopen("/proc/self/maps", "re");
  if (maps == nullptr) {
    return;
  }
  // "start-end perms offset major:minor inode path", the device in hex.
  char line[4096];
  while (fgets(line, sizeof(line), maps) != nullptr) {
    unsigned long long begin = 0, end = 0, offset = 0, inode = 0;
    unsigned int dev_major = 0, dev_minor = 0;
    char perms[8] = {};
    if (sscanf(line, "%llx-%llx %7s %llx %x:%x %llu", &begin, &end, perms, &offset, &dev_major,
               &dev_minor, &inode) != 7) {
      continue;
    }
    if (inode == st.st_ino && dev_major == major(st.st_dev) && dev_minor == minor(st.st_dev) &&
        offset == 0 && end - begin > map_length) {
      map_begin = reinterpret_cast<void*>(static_cast<uintptr_t>(begin));
      map_length = end - begin;
    }
  }
  fclose(maps);
}

int SharePersistPimpl::OpenEnvironment(const std::string& where, const int64_t geometry[6]) {
  int rc = mdb_env_create(&env);
  if (rc != 0) {
    LogPrintf(kLogError, "Unexpected internal error starting the cache engine %i", rc);
    env = nullptr;
    return rc;
  }
  if ((rc = mdb_env_set_maxreaders(env, kMaxReaders)) != 0) {
    LogPrintf(kLogError, "Unexpected internal error starting the cache engine (maxreaders) %i", rc);
    return rc;
  }
  if ((rc = mdb_env_set_maxdbs(env, kMaxTables)) != 0) {
    LogPrintf(kLogError, "Unexpected internal error starting the cache engine (maxdbs) %i", rc);
    return rc;
  }
  // LMDB maps a fixed size: the upper size. The other values (and the page size, which LMDB
  // takes from the system) are accepted and reported only.
  if (geometry[2] <= 0 || (rc = mdb_env_set_mapsize(env, static_cast<size_t>(geometry[2]))) != 0) {
    if (rc == 0)
      rc = EINVAL;
    LogPrintf(kLogError, "Unexpected internal error starting the cache engine (geometry) %i %s", rc,
              RcText(rc));
    return rc;
  }
  rc = mdb_env_open(env, where.c_str(), kOpenFlags, kFileMode);
  if (rc == 0) {
    FindDataMapping();
  }
  if (rc != 0) {
    LogPrintf(kLogError,
              "Process %i %s Unexpected error starting the cache engine file at %s mode %i=0x%x: "
              "%i %s",
              static_cast<int>(getpid()), "", where.c_str(), kOpenFlags, kOpenFlags, rc,
              RcText(rc));
    OpenDiagnostics(where, kOpenFlags);
  }
  return rc;
}

void SharePersistPimpl::CloseEnvironment() {
  map_begin = nullptr;
  map_length = 0;
  if (env != nullptr) {
    mdb_env_close(env);
    env = nullptr;
  }
}

int SharePersistPimpl::Open(const std::string& where, bool repair_rejected) {
  owningProcess = true;
  readersHigh.store(false);
  readerCountdown.store(100);
  if (where.empty()) {
    LogPrintf(kLogError,
              "Unexpected internal error starting the cache engine - common path is blank?");
    open_error = EINVAL;
    return EINVAL;
  }
  auto fail = [&](int code) {
    CloseEnvironment();
    open_error = code;
    return code;
  };
  path = where;
  int rc = CheckStoreDirectory(where);
  if (rc != 0) {
    OpenDiagnostics(where, kOpenFlags);
    return fail(rc);
  }
  int64_t geometry[6];
  std::memcpy(geometry, kDefaultGeometry, sizeof(geometry));
  const std::optional<std::string> gvalue = win32::EnvStore::Instance().GetEnv("TOVI_DB_GEOMETRY");
  const char* gtext = gvalue ? gvalue->c_str() : nullptr;
  const bool report = gtext != nullptr && gtext[0] == '?';
  const bool report_actual = gtext != nullptr && std::strcmp(gtext, "?") == 0;
  // The geometry reports are asked for by the user: they are written at the error level so
  // that they show without a log setting.
  if (report_actual) {
    LogPrintf(kLogError, "default TOVI_DB_GEOMETRY=%lli,%lli,%lli,%lli,%lli,%lli",
              static_cast<long long>(geometry[0]), static_cast<long long>(geometry[1]),
              static_cast<long long>(geometry[2]), static_cast<long long>(geometry[3]),
              static_cast<long long>(geometry[4]), static_cast<long long>(geometry[5]));
  } else if (gtext != nullptr) {
    int64_t parsed[6];
    std::string rest;
    int n = ParseDbGeometry(report ? gtext + 1 : gtext, parsed, &rest);
    if (n == 6 && rest.empty()) {
      std::memcpy(geometry, parsed, sizeof(geometry));
    } else if (report) {
      LogPrintf(kLogError,
                "Given up parsing TOVI_DB_GEOMETRY='%s' after %i/%i arguments and '%s' left "
                "unprocessed",
                gtext, n, 6, rest.c_str());
    }
  }
  geometry_ = {geometry[0], geometry[1], geometry[2], geometry[3], geometry[4], geometry[5]};
  if ((rc = OpenControlFile()) != 0) {
    return fail(rc);
  }
  const std::string data_file = where + "/" + kSpDataFileName;
  const std::string lock_file = where + "/" + kSpLockFileName;
  // The store is a cache: files LMDB cannot use are started anew, but only in place and only
  // while no other process holds the store (its map of the same file stays valid, and it
  // never ends up on another store than ours).
  struct stat before {};
  const bool had_data = lstat(data_file.c_str(), &before) == 0;
  if (had_data && before.st_size == 0 && TakeSoleHolder()) {
    LogPrintf(kLogError, "TOVI DB: data file %s is empty: the store starts anew",
              data_file.c_str());
    ReleaseSoleHolder();
  }
  rc = OpenEnvironment(where, geometry);
  const char* problem = nullptr;
  char detail[160] = {};
  if ((rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH) && repair_rejected) {
    problem = "its files are not accepted by the engine";
  } else if (rc == 0 && had_data && before.st_size > 0) {
    // With MDB_WRITEMAP the open has grown the file to the map size already: the size before
    // the open tells whether the pages the meta page claims are all there.
    MDB_envinfo info{};
    MDB_stat est{};
    if (mdb_env_info(env, &info) == 0 && mdb_env_stat(env, &est) == 0) {
      const uint64_t needed = (static_cast<uint64_t>(info.me_last_pgno) + 1) * est.ms_psize;
      if (static_cast<uint64_t>(before.st_size) < needed) {
        snprintf(detail, sizeof(detail), "its data file holds %lld bytes of the %llu in use",
                 static_cast<long long>(before.st_size), static_cast<unsigned long long>(needed));
        problem = detail;
        rc = MDB_CORRUPTED;
      }
    }
  }
  if (problem != nullptr) {
    CloseEnvironment();
    if (!TakeSoleHolder()) {
      LogPrintf(kLogError,
                "TOVI DB: the store at %s cannot be used (%s); another process holds it, so it "
                "is left as it is",
                where.c_str(), problem);
      return fail(rc);
    }
    if (rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH) {
      // The lock file is made anew at every start of a sole holder: when it alone was not
      // accepted, the records stay. A data file the engine still refuses is not ours to read,
      // nor to destroy: it is kept beside the new store for whoever wants to look at it.
      EmptyInPlace(lock_file);
      rc = OpenEnvironment(where, geometry);
      if (rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH) {
        CloseEnvironment();
        const std::string aside = MoveAside(data_file);
        if (aside.empty()) {
          const int saved = errno;
          LogPrintf(kLogError,
                    "TOVI DB: the data file %s cannot be used (%s) nor moved aside (%s): the "
                    "store is not started",
                    data_file.c_str(), problem, strerror(saved));
          ReleaseSoleHolder();
          return fail(rc);
        }
        LogPrintf(kLogError,
                  "TOVI DB: the data file %s cannot be used (%s): moved to %s, a new store "
                  "starts at %s",
                  data_file.c_str(), problem, aside.c_str(), data_file.c_str());
        EmptyInPlace(lock_file);
        rc = OpenEnvironment(where, geometry);
      } else if (rc == 0) {
        LogPrintf(kLogError,
                  "TOVI DB: the lock file %s was not accepted by the engine: it was made anew",
                  lock_file.c_str());
      }
    } else {
      LogPrintf(kLogError, "TOVI DB: the store at %s cannot be used (%s): it starts anew",
                where.c_str(), problem);
      EmptyInPlace(lock_file);
      EmptyInPlace(data_file);
      rc = OpenEnvironment(where, geometry);
    }
    ReleaseSoleHolder();
  }
  if (rc != 0) {
    return fail(rc);
  }
  {
    // The data file must be the regular file checked above, not something put in its place.
    int fd = -1;
    struct stat mapped {};
    struct stat named {};
    if (mdb_env_get_fd(env, &fd) != 0 || fstat(fd, &mapped) != 0 ||
        lstat(data_file.c_str(), &named) != 0 || mapped.st_ino != named.st_ino ||
        mapped.st_dev != named.st_dev || !S_ISREG(named.st_mode)) {
      LogPrintf(kLogError, "TOVI DB: the data file of %s changed while it was opened",
                where.c_str());
      return fail(EINVAL);
    }
  }
  MDB_stat est{};
  mdb_env_stat(env, &est);
  page_size = est.ms_psize;
  if (report_actual) {
    MDB_envinfo info{};
    mdb_env_info(env, &info);
    LogPrintf(kLogError, "actual TOVI_DB_GEOMETRY=%lli,%lli,%lli,%lli,%lli,%lli Readers: %i/%i",
              static_cast<long long>(geometry_[0]),
              static_cast<long long>((info.me_last_pgno + 1) * static_cast<uint64_t>(page_size)),
              static_cast<long long>(info.me_mapsize), static_cast<long long>(geometry_[3]),
              static_cast<long long>(geometry_[4]), static_cast<long long>(page_size),
              static_cast<int>(info.me_numreaders), static_cast<int>(info.me_maxreaders));
  }
  // Reader slots left by processes that died would pin old pages: free them once at open.
  int dead_readers = 0;
  mdb_reader_check(env, &dead_readers);
  if (!LockWriter(false)) {
    LogPrintf(kLogError, "Unexpected internal error starting the cache engine (writer lock)");
    return fail(EBUSY);
  }
  MDB_txn* txn = nullptr;
  rc = BeginWriteTxn(&txn);
  if (rc != 0) {
    UnlockWriter();
    LogPrintf(kLogError,
              "Unexpected internal error starting the cache engine (read transaction) %i", rc);
    return fail(rc);
  }
  rc = mdb_dbi_open(txn, kTableName, MDB_CREATE, &dbi);
  if (rc != 0) {
    AbortTxn(txn);
    UnlockWriter();
    LogPrintf(kLogError, "Unexpected internal error starting the cache engine (default db) %i", rc);
    return fail(rc);
  }
  MDB_stat tst{};
  mdb_stat(txn, dbi, &tst);
  const int entries = static_cast<int>(tst.ms_entries);
  const uint32_t expected_size = StaticEngineRecordSize(page_size);
  int put_rc = 0;
  if (WriteStaticRecord(txn, MDB_NOOVERWRITE, &put_rc)) {
    versionGood = true;
    LogPrintf(kLogWarning,
              "Open DB at '%s' primary record created so new DB - (with %d records) Expected size "
              "%i me_psize %i",
              where.c_str(), entries, static_cast<int>(expected_size), static_cast<int>(page_size));
  } else {
    uint64_t stored = 0;
    const SpRecordBase* found = GetBase(txn, kZeroKey, &stored);
    const char* text;
    int level = kLogError;
    if (found != nullptr && found->maxRecordSize == expected_size &&
        stored >= sizeof(SpStaticEngineRecord)) {
      const auto* s = reinterpret_cast<const SpStaticEngineRecord*>(found);
      if (s->base.objectClass != kSpClassStaticEngine) {
        // A wrong class word would make every id draw and collection pass fail quietly.
        versionGood = false;
        text = "BAD! class word mismatch!";
      } else if (strncmp(s->version, kSpVersionText, sizeof(s->version)) == 0) {
        versionGood = true;
        text = "GOOD";
        level = kLogDebug;
      } else {
        versionGood = false;
        text = "BAD! version string mismatch!";
      }
    } else if (found != nullptr) {
      versionGood = false;
      text = "BAD! Existing SpStaticEngineRecord is wrong size!";
      LogPrintf(kLogError,
                "Open DB at '%s' existing db found - primary record is %s - (with %d records) Got "
                "%i Expected %i me_psize %i",
                where.c_str(), text, entries, static_cast<int>(found->maxRecordSize),
                static_cast<int>(expected_size), static_cast<int>(page_size));
    } else {
      LogPrintf(kLogError,
                "Unexpected internal error starting the cache engine at %s - could not get "
                "SpStaticEngineRecord. Restarting DB (with %d records discarded)",
                where.c_str(), entries);
      versionGood = false;
      text = "BAD! Could not get or put master record!";
    }
    LogPrintf(level,
              "Open DB at '%s' existing db found - primary record is %s - (with %d records) "
              "me_psize %i",
              where.c_str(), text, entries, static_cast<int>(page_size));
  }
  SetUpControl(txn, versionGood ? reinterpret_cast<const SpStaticEngineRecord*>(
                                      GetBase(txn, kZeroKey, nullptr))
                                : nullptr);
  rc = CommitTxn(txn);
  UnlockWriter();
  if (rc == 0 && pending_reserved_to != 0) {
    RaiseReservedTo(pending_reserved_to);
  }
  pending_reserved_to = 0;
  if (rc != 0) {
    // Without a committed engine record the database is not usable.
    LogPrintf(kLogError, "Unexpected internal error starting the cache engine (commit) %i%s", rc,
              EngineErrorName(rc).c_str());
    return fail(rc);
  }
  open_error = 0;
  return 0;
}

// Clears every record and writes a fresh engine record, in one write transaction. Other
// processes keep their maps: nothing is unlinked. The id reservation carries over.
int SharePersistPimpl::ClearTable() {
  if (!LockWriter(false)) {
    return EBUSY;
  }
  MDB_txn* txn = nullptr;
  int rc = BeginWriteTxn(&txn);
  if (rc == 0) {
    rc = mdb_drop(txn, dbi, 0);
    int put_rc = 0;
    if (rc == 0 && !WriteStaticRecord(txn, 0, &put_rc)) {
      rc = put_rc;
    }
    if (rc == 0 && control != nullptr) {
      const uint64_t floor =
          std::max(control->Load(control->reservedTo), control->Load(control->transCounter));
      if (!WriteReservation(txn, floor)) {
        rc = MDB_CORRUPTED;
      }
    }
    if (rc == 0) {
      rc = CommitTxn(txn);
    } else {
      AbortTxn(txn);
    }
  }
  UnlockWriter();
  if (rc == 0) {
    versionGood = true;
  } else {
    LogPrintf(kLogError, "There was an error while processing DB construction! %i %s", rc,
              EngineErrorName(rc).c_str());
  }
  return rc;
}

// ---------------------------------------------------------------------------------------------
// SharePersist

SharePersist::SharePersist(const std::string& path, int32_t* reason_out)
    : shutdown_lock_(nullptr),
      lock_owner_(std::make_unique<std::shared_mutex>()),
      reason_(reason_out ? reason_out : &own_reason_),
      path_(path) {
  shutdown_lock_.store(lock_owner_.get());
  std::unique_lock<std::shared_mutex> lock(*shutdown_lock_.load());
  try {
    auto pimpl = std::make_unique<SharePersistPimpl>();
    // Files the engine refuses are dealt with at once: left as they are, they would fail every
    // later start the same way.
    int rc = pimpl->Open(path, true);
    if (rc != 0) {
      LogPrintf(kLogError, "TOVI Error: There was a fatal throw during DB setup! MDB_error %i", rc);
      // Keep the failed part: a later reset may recognise a foreign file by its open error.
      failed_open_error_ = rc;
      return;
    }
    pimpl_ = std::move(pimpl);
    if (pimpl_->versionGood) {
      *reason_ = kDbWorking;
    } else {
      ResetLocked();
    }
  } catch (const std::exception& e) {
    LogPrintf(kLogError,
              "TOVI Error: There was a fatal throw during DB setup!The std::exception message says "
              "'%s'",
              e.what());
    pimpl_.reset();
  } catch (...) {
    LogPrintf(kLogError,
              "TOVI Error: There was a fatal throw during DB setup! Type not recognised.");
    pimpl_.reset();
  }
}

SharePersist::~SharePersist() {
  Close();
}

bool SharePersist::Good() const {
  return pimpl_ != nullptr && pimpl_->Good();
}
bool SharePersist::OwningProcess() const {
  return pimpl_ != nullptr && pimpl_->owningProcess;
}
const std::string& SharePersist::Path() const {
  return path_;
}

void SharePersist::Close() {
  std::shared_mutex* lock = shutdown_lock_.load();
  if (lock == nullptr) {
    return;
  }
  std::unique_lock<std::shared_mutex> hold(*lock);
  if (shutdown_lock_.load() == nullptr) {
    return;
  }
  *reason_ = kDbShutdownFinal;
  pimpl_.reset();
  shutdown_lock_.store(nullptr);
}

bool SharePersist::ResetDatabase() {
  std::shared_mutex* lock = shutdown_lock_.load();
  if (lock == nullptr) {
    return false;
  }
  std::unique_lock<std::shared_mutex> hold(*lock);
  return ResetLocked();
}

bool SharePersist::ResetLocked() {
  *reason_ = kDbSwapClearCache;
  try {
    if (pimpl_ != nullptr && pimpl_->Good()) {
      std::lock_guard<std::timed_mutex> writer(write_mutex_);
      if (pimpl_->ClearTable() == 0) {
        *reason_ = kDbWorking;
        return true;
      }
      *reason_ = kDbRestartFailed;
      return false;
    }
    // No usable environment: open again. The open itself starts files LMDB does not accept
    // anew, in place, and only while no other process holds the store; nothing is unlinked.
    pimpl_.reset();
    auto pimpl = std::make_unique<SharePersistPimpl>();
    int rc = pimpl->Open(path_, true);
    if (rc == 0) {
      pimpl_ = std::move(pimpl);
      if (!pimpl_->versionGood) {
        std::lock_guard<std::timed_mutex> writer(write_mutex_);
        pimpl_->ClearTable();
      }
    } else {
      failed_open_error_ = rc;
      LogPrintf(kLogError, "There was an error while processing DB construction! %i %s", rc,
                EngineErrorName(rc).c_str());
    }
  } catch (...) {
    LogPrintf(kLogError, "There was an unexpected error while processing DB construction!");
  }
  const bool good = Good() && pimpl_->versionGood;
  *reason_ = good ? kDbWorking : kDbRestartFailed;
  return good;
}

uint64_t SharePersist::ReleaseMappedPages() {
  std::shared_mutex* lock = shutdown_lock_.load();
  if (lock == nullptr) {
    return 0;
  }
  // Never waits: a close or reset under way is left to finish, and the next pass releases.
  std::shared_lock<std::shared_mutex> hold(*lock, std::try_to_lock);
  if (!hold.owns_lock() || shutdown_lock_.load() == nullptr || pimpl_ == nullptr ||
      pimpl_->env == nullptr) {
    return 0;
  }
  MDB_envinfo info{};
  MDB_stat stat{};
  if (pimpl_->map_begin == nullptr || mdb_env_info(pimpl_->env, &info) != 0 ||
      mdb_env_stat(pimpl_->env, &stat) != 0 || stat.ms_psize == 0) {
    return 0;
  }
  // The map is shared and backed by the data file: dropping its pages from this process loses
  // nothing (written pages stay in the page cache until they are on disk) and the next access
  // maps them again from there. Every page a transaction wrote or read stays mapped until then,
  // which after listings of large directories is more than the records this mount uses.
  const uint64_t used = std::min<uint64_t>((uint64_t{info.me_last_pgno} + 1) * stat.ms_psize,
                                           pimpl_->map_length);
  if (madvise(pimpl_->map_begin, used, MADV_DONTNEED) != 0) {
    return 0;
  }
  return used;
}

bool SharePersist::Busy() {
  std::shared_mutex* lock = shutdown_lock_.load();
  if (lock == nullptr) {
    return true;
  }
  std::shared_lock<std::shared_mutex> hold(*lock);
  if (!Good()) {
    return true;
  }
  if (!write_mutex_.try_lock()) {
    return true;
  }
  write_mutex_.unlock();
  return false;
}

SpReadSession SharePersist::TryStartReadSession() {
  if (shutdown_lock_.load() == nullptr || !Good()) {
    return SpReadSession();
  }
  if (!write_mutex_.try_lock()) {
    return SpReadSession();
  }
  SpReadSession session(*this);
  write_mutex_.unlock();
  return session;
}

namespace {

constexpr int64_t kFirstReopenDelayMs = 1000;
constexpr int64_t kLastReopenDelayMs = 60000;

int64_t MonotonicMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void SharePersist::NoteUnusable() {
  refused_.fetch_add(1);
  if (!unusable_said_.exchange(true)) {
    LogPrintf(kLogError,
              "TOVI DB: the record store at %s cannot be used (%s); it is opened again once it "
              "can be",
              path_.c_str(),
              failed_open_error_ != 0 ? EngineErrorName(failed_open_error_).c_str()
                                      : "its engine failed");
  }
}

void SharePersist::RecoverIfBroken() {
  if (Good() || shutdown_lock_.load() == nullptr) {
    return;
  }
  const int64_t now = MonotonicMillis();
  int64_t due = next_reopen_ms_.load();
  if (now < due) {
    return;
  }
  int64_t delay = reopen_delay_ms_.load();
  delay = delay == 0 ? kFirstReopenDelayMs : std::min(2 * delay, kLastReopenDelayMs);
  if (!next_reopen_ms_.compare_exchange_strong(due, now + delay)) {
    return;  // another thread tries now
  }
  reopen_delay_ms_.store(delay);
  std::shared_mutex* lock = shutdown_lock_.load();
  // Only while no session runs (a thread that holds one and asks again tries later).
  if (lock == nullptr || !lock->try_lock()) {
    return;
  }
  std::unique_lock<std::shared_mutex> hold(*lock, std::adopt_lock);
  std::unique_lock<std::timed_mutex> writer(write_mutex_, std::try_to_lock);
  if (shutdown_lock_.load() == nullptr || Good() || !writer.owns_lock()) {
    return;
  }
  pimpl_.reset();
  auto pimpl = std::make_unique<SharePersistPimpl>();
  const int rc = pimpl->Open(path_, true);
  if (rc != 0) {
    failed_open_error_ = rc;
    return;
  }
  pimpl_ = std::move(pimpl);
  if (!pimpl_->versionGood) {
    pimpl_->ClearTable();
  }
  failed_open_error_ = 0;
  *reason_ = kDbWorking;
  LogPrintf(kLogWarning, "TOVI DB: the record store at %s works again (%llu sessions refused)",
            path_.c_str(), static_cast<unsigned long long>(refused_.exchange(0)));
  unusable_said_.store(false);
  reopen_delay_ms_.store(0);
  next_reopen_ms_.store(0);
}

SpReadWriteSession SharePersist::StartWrite(HideEnum::LxTransID trans_id, const char* reason,
                                            bool try_form, bool take_shutdown_lock) {
  if (take_shutdown_lock) {
    RecoverIfBroken();
  }
  SpReadWriteSession s;
  s.store_ = this;
  s.trans_id_ = trans_id;
  s.reason_ = reason != nullptr ? reason : "";
  if (take_shutdown_lock) {
    std::shared_mutex* lock = shutdown_lock_.load();
    if (lock == nullptr) {
      return SpReadWriteSession();
    }
    s.shutdown_lock_ = std::shared_lock<std::shared_mutex>(*lock);
  }
  if (!Good()) {
    if (pimpl_ != nullptr || take_shutdown_lock) {
      NoteUnusable();
    }
    return SpReadWriteSession();
  }
  s.pimpl_ = pimpl_.get();
  s.write_mutex_ = &write_mutex_;
  if (try_form) {
    if (!write_mutex_.try_lock()) {
      return SpReadWriteSession();
    }
  } else if (!write_mutex_.try_lock_for(std::chrono::milliseconds(kWriterWaitLimitMs))) {
    LogPrintf(kLogError, "TOVI DB: gave up waiting %lld ms for the write mutex of %s (%s)",
              static_cast<long long>(kWriterWaitLimitMs), path_.c_str(), s.reason_.c_str());
    return SpReadWriteSession();
  }
  s.holds_write_mutex_ = true;
  write_owner_.store(std::this_thread::get_id());
  active_write_ = &s;  // follows the session when it is moved
  if (!pimpl_->LockWriter(try_form)) {
    if (try_form) {
      active_write_ = nullptr;
      write_owner_.store(std::thread::id());
      write_mutex_.unlock();
      s.holds_write_mutex_ = false;
      return SpReadWriteSession();
    }
    return s;  // no transaction; holds the mutex until it ends
  }
  s.holds_writer_lock_ = true;
  MDB_txn* txn = nullptr;
  int rc = pimpl_->BeginWriteTxn(&txn);
  if (rc != 0 && try_form) {
    LogPrintf(kLogError,
              "TOVI DB: Failed to try to open a MDB_TXN_READWRITE transaction! Error code %d%s", rc,
              EngineErrorName(rc).c_str());
  }
  s.txn_ = txn;
  LogPrintf(kLogDebug, "DB: Created SpReadWriteSession because: %s", s.reason_.c_str());
  return s;
}

SpReadWriteSession SharePersist::StartReadWriteSession(HideEnum::LxTransID trans_id,
                                                       const char* reason) {
  return StartWrite(trans_id, reason, false, true);
}

SpReadWriteSession SharePersist::TryStartReadWriteSession(HideEnum::LxTransID trans_id,
                                                          const char* reason) {
  return StartWrite(trans_id, reason, true, true);
}

std::pair<SpReadSession, const SpRecordBase*> SharePersist::GetInReadSession(const SpKey128& key) {
  SpReadSession session(*this);
  const SpRecordBase* record = session.Get(key);
  if (record == nullptr) {
    session.End();
    return {SpReadSession(), nullptr};
  }
  return {std::move(session), record};
}

bool SharePersist::PutBase(HideEnum::LxTransID trans_id, const SpKey128& key,
                           const SpRecordBase* record) {
  SpReadWriteSession s = StartReadWriteSession(trans_id, "SharePersist::PutBase");
  return s.Put(key, record) && s.Commit();
}

bool SharePersist::TryPutBase(HideEnum::LxTransID trans_id, const SpKey128& key,
                              const SpRecordBase* record) {
  SpReadWriteSession s = TryStartReadWriteSession(trans_id, "SharePersist::TryPutBase");
  if (!s.HasTransaction()) {
    return false;
  }
  return s.Put(key, record) && s.Commit();
}

HideEnum::LxTransID SharePersist::NextTransIDInSession(SpReadSession& session) {
  return DrawTransId(session, false, nullptr);
}

HideEnum::LxTransID SharePersist::DrawTransId(SpReadSession& session, bool try_only, bool* busy) {
  const SpRecordBase* r = session.Get(kZeroKey);
  if (r == nullptr || r->ClassId() != kSpClassStaticEngine || r->IsDead() ||
      session.Pimpl() == nullptr || session.Pimpl()->control == nullptr) {
    return HideEnum::kNoTransID;
  }
  // The counter lives in the shared control file: one atomic add, never a write to a page of
  // the map that another writer might be copying. An id beyond the reservation is handed out
  // only once the engine record reserves it.
  SpCollectionControl* c = session.Pimpl()->control;
  const uint64_t id = std::atomic_ref<uint64_t>(c->transCounter).fetch_add(1) + 1;
  if (id <= c->Load(c->reservedTo)) {
    return id;
  }
  if (!ReserveIds(session, id, try_only)) {
    if (try_only) {
      *busy = true;  // the reservation needs the writer another thread or process holds
      return HideEnum::kNoTransID;
    }
    LogPrintf(kLogError, "TOVI DB: could not reserve transaction ids in %s", path_.c_str());
    return HideEnum::kNoTransID;
  }
  return id;
}

bool SharePersist::ReserveIds(SpReadSession& session, uint64_t needed, bool try_only) {
  SharePersistPimpl* p = session.Pimpl();
  const uint64_t target = needed + kSpTransIdBlock;
  if (write_owner_.load() == std::this_thread::get_id()) {
    // This thread holds the write mutex: the raise goes into its session's transaction (taking
    // the mutex again would wait for ever), and the session's end makes it durable.
    SpReadWriteSession* holder = active_write_;
    if (holder == nullptr || holder->txn_ == nullptr) {
      return false;
    }
    if (holder->reserve_to_ >= needed) {
      return true;
    }
    if (!p->WriteReservation(holder->txn_, target)) {
      return false;
    }
    holder->reserve_to_ = target;
    return true;
  }
  return WriteReservationAlone(p, needed, target, try_only);
}

bool SharePersist::WriteReservationAlone(SharePersistPimpl* p, uint64_t needed, uint64_t target,
                                         bool try_only) {
  if (try_only ? !write_mutex_.try_lock()
               : !write_mutex_.try_lock_for(std::chrono::milliseconds(kWriterWaitLimitMs))) {
    return false;
  }
  write_owner_.store(std::this_thread::get_id());
  bool ok = needed <= p->control->Load(p->control->reservedTo);  // raised meanwhile
  if (!ok && p->LockWriter(try_only)) {
    MDB_txn* txn = nullptr;
    if (p->BeginWriteTxn(&txn) == 0) {
      ok = p->WriteReservation(txn, target);
      if (ok) {
        ok = p->CommitTxn(txn) == 0;
      } else {
        p->AbortTxn(txn);
      }
    }
    p->UnlockWriter();
    if (ok) {
      p->RaiseReservedTo(target);
    }
  }
  write_owner_.store(std::thread::id());
  write_mutex_.unlock();
  return ok;
}

HideEnum::LxTransID SharePersist::NextTransID() {
  SpReadSession session(*this);
  return NextTransIDInSession(session);
}

std::pair<HideEnum::LxTransID, bool> SharePersist::TryNextTransID() {
  SpReadSession session = TryStartReadSession();
  if (!session.HasTransaction()) {
    return {HideEnum::kNoTransID, false};
  }
  bool busy = false;
  const HideEnum::LxTransID id = DrawTransId(session, true, &busy);
  return {id, !busy};
}

std::pair<SpReadSession, const SpStaticEngineRecord*> SharePersist::ReadStaticEngineRecord() {
  SpReadSession session(*this);
  const SpRecordBase* r = session.Get(kZeroKey);
  if (r == nullptr || r->ClassId() != kSpClassStaticEngine || r->IsDead() ||
      r->maxRecordSize < sizeof(SpStaticEngineRecord)) {
    return {std::move(session), nullptr};
  }
  return {std::move(session), reinterpret_cast<const SpStaticEngineRecord*>(r)};
}

SpStaticEngineRecord* SharePersist::GetStaticEngineRecordForUpdate(SpReadWriteSession& session) {
  const SpRecordBase* r = session.Get(kZeroKey);
  if (r == nullptr || r->ClassId() != kSpClassStaticEngine || r->IsDead() ||
      r->maxRecordSize < sizeof(SpStaticEngineRecord)) {
    return nullptr;
  }
  return reinterpret_cast<SpStaticEngineRecord*>(session.GetForUpdate(kZeroKey));
}

SpCollectionControl* SharePersist::Control() {
  return Good() ? pimpl_->control : nullptr;
}

uint64_t SharePersist::CommittedWritesOnThisThread() {
  return t_committed_writes;
}

uint64_t SharePersist::DatabaseId(uint64_t proposed) {
  SpCollectionControl* c = Control();
  if (c == nullptr) {
    return 0;
  }
  std::atomic_ref<uint64_t> id(c->databaseId);
  uint64_t expected = 0;
  if (proposed != 0 && id.compare_exchange_strong(expected, proposed)) {
    return proposed;
  }
  return id.load();
}

// ---------------------------------------------------------------------------------------------
// Garbage collection

namespace {

void MergeCallbacks() {
  if (!g_callbacks_pending.load()) {
    return;
  }
  std::lock_guard<std::mutex> lock(g_callback_mutex);
  for (auto& [id, cb] : g_pending_callbacks) {
    g_callbacks[id] = cb;
  }
  g_pending_callbacks.clear();
  g_callbacks_pending.store(false);
}

SpCollectionCallback FindCallback(uint32_t class_id) {
  std::lock_guard<std::mutex> lock(g_callback_mutex);
  auto it = g_callbacks.find(class_id);
  return it == g_callbacks.end() ? nullptr : it->second;
}

uint64_t First8(const SpKey128& key) {
  unsigned char b[16];
  key.ToBytes(b);
  uint64_t v;
  std::memcpy(&v, b, 8);
  return v;
}

}  // namespace

int64_t SharePersist::GarbageCollect(int64_t steps, int64_t keys, int64_t interval_class) {
  SharePersistPimpl* p = pimpl_.get();
  if (p == nullptr || steps <= 0 || keys <= 0) {
    return -10;
  }
  internal::RegisterBuiltInCollectionCallbacks();
  MergeCallbacks();

  // Phase 1: find expired records in a read-only transaction (never waits for writers).
  MDB_txn* txn = p->Good() ? p->BeginRead() : nullptr;
  const SpRecordBase* st = txn != nullptr ? p->GetBase(txn, kZeroKey, nullptr) : nullptr;
  SpCollectionControl* c = p->control;
  if (st == nullptr || st->ClassId() != kSpClassStaticEngine || st->IsDead() || c == nullptr) {
    LogPrintf(kLogWarning,
              "DB: Could not access the StaticEngineRecord from Garbage Collection, even though "
              "the DB pimpl seems valid. For DB '%s'",
              p->path.c_str());
    p->CloseTxn(txn, true);
    return -11;
  }
  uint64_t now = Now();
  const uint64_t interval = ExpiryForClass(interval_class);
  uint64_t last = c->Load(c->lastStart);
  if (last > now) {
    // A start in the future (a clock set back, a damaged file) would hold every pass off
    // until that time: it counts as a start now.
    std::atomic_ref<uint64_t>(c->lastStart).compare_exchange_strong(last, now);
    last = now;
  }
  if (last >= (now > interval ? now - interval : 0)) {
    p->CloseTxn(txn, true);
    return -3;
  }
  const uint64_t resume = c->TryClaimCollection(now);
  if (resume == 0) {
    p->CloseTxn(txn, true);
    return -2;
  }
  unsigned char start_bytes[16] = {};
  std::memcpy(start_bytes, &resume, 8);
  const SpKey128 start_key = SpKey128::FromBytes(start_bytes);
  const uint64_t age = ExpiryForClass(100);
  const uint64_t collect_before = now > age ? now - age : 0;

  std::vector<SpKey128> collected;
  SpKey128 current;
  {
    SpReadSession view;
    view.pimpl_ = p;
    view.txn_ = txn;
    SpCursor cursor(view, start_key, true);
    if (!cursor.Valid()) {
      view.txn_ = nullptr;
      c->ReleaseCollection(resume);
      p->CloseTxn(txn, true);
      return -1;
    }
    collected.reserve(static_cast<size_t>(keys));
    const SpKey128 cycle_start = cursor.Current();
    current = cycle_start;
    bool wrapped = false;
    for (int64_t i = 0; i < steps; ++i) {
      const SpRecordBase* r = cursor.Get();
      if (r != nullptr && r->IsExpirable() && r->IsExpiredAt(collect_before)) {
        collected.push_back(current);
        if (static_cast<int64_t>(collected.size()) >= keys) {
          break;
        }
      }
      if (!cursor.Next(true)) {
        break;
      }
      current = cursor.Current();
      int cmp = current.Compare(cycle_start);
      if (!wrapped && cmp <= 0) {
        wrapped = true;
      }
      if (wrapped && cmp >= 0) {
        break;  // back at the start: every record examined once in this pass
      }
    }
    view.txn_ = nullptr;  // the cursor is closed by now; the transaction is ended below
  }
  const uint64_t new_resume = First8(current);
  p->CloseTxn(txn, true);
  if (collected.empty()) {
    c->ReleaseCollection(new_resume);
    return -4;
  }

  // Phase 2: erase in a write session of its own (no collection at its end). Whatever happens
  // here, the owner field is released afterwards so that collection never stops.
  int64_t erased = 0;
  {
    SpReadWriteSession session = StartWrite(HideEnum::kNoTransID, "GC", false, false);
    session.run_collection_ = false;
    if (session.HasTransaction()) {
      const uint64_t grace = ExpiryForClass(50);
      session.now_ = Now() > grace ? Now() - grace : 0;
      for (const SpKey128& key : collected) {
        const SpRecordBase* r = session.Get(key);
        if (r == nullptr || !r->IsExpirable() || !r->IsExpiredAt(session.now_)) {
          continue;
        }
        const uint32_t size = r->maxRecordSize;
        SpCollectionCallback cb = FindCallback(r->ClassId());
        if (cb != nullptr && !cb(key, r, session)) {
          continue;
        }
        session.stats_.bytesErased += size;
        session.stats_.recordsErased += 1;
        session.Erase(key);
        ++erased;
      }
    }
  }
  c->ReleaseCollection(new_resume);
  return erased;
}

// ---------------------------------------------------------------------------------------------
// Fork hooks of one store

void SharePersist::OnForkPrepare() {
  if (Good()) {
    write_mutex_.lock();
    fork_locked_ = true;
  }
}

void SharePersist::OnForkParent() {
  if (fork_locked_) {
    fork_locked_ = false;
    write_mutex_.unlock();
  }
}

void SharePersist::OnForkChild() {
  // The inherited lock may be held by threads that do not exist here: abandon it.
  (void)lock_owner_.release();
  lock_owner_ = std::make_unique<std::shared_mutex>();
  shutdown_lock_.store(lock_owner_.get());
  if (fork_locked_) {
    fork_locked_ = false;
    write_mutex_.unlock();
  }
  if (!Good()) {
    return;
  }
  pimpl_->owningProcess = false;
  *reason_ = kDbSwapFork;
  std::shared_lock<std::shared_mutex> hold(*shutdown_lock_.load());
  // The inherited environment is left as it is, neither closed nor unmapped: closing it here
  // could touch reader slots and locks that belong to the parent.
  // Our own control file may go: closing the inherited descriptor never releases a writer lock
  // the parent holds (the lock stays with the parent's descriptor).
  SharePersistPimpl* inherited = pimpl_.release();
  if (inherited->control != nullptr) {
    munmap(inherited->control, kControlFileSize);
    inherited->control = nullptr;
  }
  if (inherited->control_fd >= 0) {
    close(inherited->control_fd);
    inherited->control_fd = -1;
  }
  auto pimpl = std::make_unique<SharePersistPimpl>();
  if (pimpl->Open(path_) == 0) {
    pimpl_ = std::move(pimpl);
  }
  *reason_ = Good() ? kDbWorking : kDbRestartFailed;
}

// ---------------------------------------------------------------------------------------------
// Sessions

SpReadSession::SpReadSession(SharePersist& store) : store_(&store) {
  store.RecoverIfBroken();
  std::shared_mutex* lock = store.shutdown_lock_.load();
  if (lock == nullptr) {
    store_ = nullptr;
    return;
  }
  shutdown_lock_ = std::shared_lock<std::shared_mutex>(*lock);
  if (store.pimpl_ == nullptr || !store.pimpl_->Good()) {
    store.NoteUnusable();
    if (store.pimpl_ == nullptr)
      return;
  }
  pimpl_ = store.pimpl_.get();
  txn_ = pimpl_->BeginRead();
}

SpReadSession::SpReadSession(SpReadSession&& other) noexcept {
  MoveFrom(other);
}

SpReadSession& SpReadSession::operator=(SpReadSession&& other) noexcept {
  if (this != &other) {
    ReleaseAll(false);
    MoveFrom(other);
  }
  return *this;
}

SpReadSession::~SpReadSession() {
  ReleaseAll(false);
}

void SpReadSession::MoveFrom(SpReadSession& other) {
  store_ = other.store_;
  pimpl_ = other.pimpl_;
  txn_ = other.txn_;
  shutdown_lock_ = std::move(other.shutdown_lock_);
  now_ = other.now_;
  spare_ = other.spare_;
  other.store_ = nullptr;
  other.pimpl_ = nullptr;
  other.txn_ = nullptr;
  other.now_ = 0;
}

void SpReadSession::ReleaseAll(bool abort) {
  if (txn_ != nullptr && pimpl_ != nullptr) {
    // Read-only: abort and commit both just end the snapshot.
    (void)abort;
    pimpl_->CloseTxn(txn_, true);
  }
  txn_ = nullptr;
  if (shutdown_lock_.owns_lock()) {
    shutdown_lock_.unlock();
  }
  shutdown_lock_ = std::shared_lock<std::shared_mutex>();
}

void SpReadSession::End(bool abort) {
  ReleaseAll(abort);
}

const SpRecordBase* SpReadSession::Get(const SpKey128& key) {
  if (txn_ == nullptr) {
    return nullptr;
  }
  return pimpl_->GetBase(txn_, key, nullptr);
}

const SpRecordBase* SpReadSession::GetExpirable(const SpKey128& key) {
  const SpRecordBase* r = Get(key);
  return r != nullptr && r->IsExpirable() ? r : nullptr;
}

uint64_t SpReadSession::StoredLength(const SpKey128& key) {
  if (txn_ == nullptr) {
    return 0;
  }
  unsigned char kb[16];
  MDB_val k = KeyVal(key, kb);
  MDB_val v{};
  return mdb_get(txn_, pimpl_->dbi, &k, &v) == 0 ? v.mv_size : 0;
}

uint64_t SpReadSession::CachedNow() {
  if (now_ == 0) {
    now_ = Now();
  }
  return now_;
}

uint64_t SpReadSession::SnapshotId() const {
  return txn_ != nullptr ? static_cast<uint64_t>(mdb_txn_id(txn_)) : 0;
}

int64_t SpReadSession::RecordCount() {
  if (txn_ == nullptr) {
    return -1;
  }
  MDB_stat st{};
  if (mdb_stat(txn_, pimpl_->dbi, &st) != 0) {
    return -1;
  }
  return static_cast<int64_t>(st.ms_entries);
}

SpReadWriteSession::SpReadWriteSession(SpReadWriteSession&& other) noexcept : SpReadSession() {
  MoveFromRw(other);
}

SpReadWriteSession& SpReadWriteSession::operator=(SpReadWriteSession&& other) noexcept {
  if (this != &other) {
    Finish(false);
    MoveFromRw(other);
  }
  return *this;
}

void SpReadWriteSession::MoveFromRw(SpReadWriteSession& other) {
  MoveFrom(other);
  write_mutex_ = other.write_mutex_;
  holds_write_mutex_ = other.holds_write_mutex_;
  holds_writer_lock_ = other.holds_writer_lock_;
  run_collection_ = other.run_collection_;
  stats_ = other.stats_;
  last_key_ = other.last_key_;
  last_size_ = other.last_size_;
  trans_id_ = other.trans_id_;
  reason_ = std::move(other.reason_);
  fetched_ = std::move(other.fetched_);
  reserve_to_ = other.reserve_to_;
  if (store_ != nullptr && store_->active_write_ == &other) {
    store_->active_write_ = this;
  }
  other.reserve_to_ = 0;
  other.write_mutex_ = nullptr;
  other.holds_write_mutex_ = false;
  other.holds_writer_lock_ = false;
  other.trans_id_ = HideEnum::kNoTransID;
  other.fetched_.clear();
}

SpReadWriteSession::~SpReadWriteSession() {
  Finish(false);
}

void SpReadWriteSession::End(bool abort) {
  Finish(abort);
}

void SpReadWriteSession::Finish(bool abort) {
  const bool had_session = store_ != nullptr && (holds_write_mutex_ || txn_ != nullptr);
  bool committed = false;
  if (txn_ != nullptr && pimpl_ != nullptr) {
    committed = pimpl_->CloseTxn(txn_, abort) && !abort;
  }
  txn_ = nullptr;
  // Commit before the writer lock goes, so the next writer starts from this commit.
  if (holds_writer_lock_ && pimpl_ != nullptr) {
    pimpl_->UnlockWriter();
  }
  holds_writer_lock_ = false;
  if (holds_write_mutex_ && write_mutex_ != nullptr) {
    if (store_ != nullptr) {
      if (store_->active_write_ == this) {
        store_->active_write_ = nullptr;
      }
      store_->write_owner_.store(std::thread::id());
    }
    write_mutex_->unlock();
  }
  holds_write_mutex_ = false;
  if (reserve_to_ != 0 && store_ != nullptr && pimpl_ != nullptr) {
    // Ids were handed out on this session's raise of the reservation: keep it, alone when the
    // session's own transaction did not commit.
    if (committed) {
      pimpl_->RaiseReservedTo(reserve_to_);
    } else if (!store_->WriteReservationAlone(pimpl_, reserve_to_, reserve_to_, false)) {
      LogPrintf(kLogError, "TOVI DB: could not keep the reservation of transaction ids in %s",
                pimpl_->path.c_str());
    }
  }
  reserve_to_ = 0;
  if (had_session && run_collection_ && trans_id_ != HideEnum::kNoTransID && store_ != nullptr) {
    // Still under this session's shared hold of the shutdown lock, so a Close waits for it.
    store_->GarbageCollect(PersistCleanSteps(), PersistCleanKeys(), 10);
  }
  fetched_.clear();
  reason_.clear();
  trans_id_ = HideEnum::kNoTransID;
  ReleaseAll(false);
  store_ = nullptr;
  pimpl_ = nullptr;
}

bool SpReadWriteSession::Commit() {
  if (txn_ == nullptr || pimpl_ == nullptr) {
    return false;
  }
  MDB_txn* txn = txn_;
  txn_ = nullptr;
  int rc = pimpl_->CommitTxn(txn);
  if (rc != 0) {
    LogPrintf(kLogError, "TOVI DB: CloseTxn: mdb_txn_commit error %d%s", rc,
              EngineErrorName(rc).c_str());
    errno = rc == MDB_MAP_FULL ? ENOSPC : EIO;
    return false;
  }
  if (reserve_to_ != 0) {
    pimpl_->RaiseReservedTo(reserve_to_);
    reserve_to_ = 0;
  }
  return true;
}

bool SpReadWriteSession::Put(const SpKey128& key, const SpRecordBase* record) {
  if (txn_ == nullptr || record == nullptr) {
    return false;
  }
  if (key.IsZero()) {
    errno = EINVAL;  // reserved for the engine record
    return false;
  }
  return pimpl_->PutRecord(txn_, key, record, 0);
}

bool SpReadWriteSession::Erase(const SpKey128& key) {
  if (txn_ == nullptr || key.IsZero()) {
    return false;
  }
  return pimpl_->EraseRecord(txn_, key);
}

SpRecordBase* SpReadWriteSession::GetWritable(const SpKey128& key) {
  if (txn_ == nullptr) {
    return nullptr;
  }
  return pimpl_->MakeWritable(txn_, key);
}

void SpReadWriteSession::NoteFetched(const SpKey128& key, const SpRecordBase* record,
                                     const std::string& description, uint32_t flags_word) {
  last_key_ = key;
  last_size_ = record->maxRecordSize;
  for (SpFetchedRecord& f : fetched_) {
    if (f.key == key) {
      f.entryFlags |= 8;
      return;
    }
  }
  if (fetched_.size() >= kSpMaxFetchedRecords) {
    return;
  }
  fetched_.push_back(SpFetchedRecord{key, record->objectClass, description, flags_word, 1});
}

SpRecordBase* SpReadWriteSession::GetForUpdate(const SpKey128& key) {
  SpRecordBase* r = GetWritable(key);
  if (r != nullptr) {
    NoteFetched(key, r, "SpRecordBase-Size", 0);
    stats_.recordsModified += 1;
    stats_.bytesModified += r->maxRecordSize;
  }
  return r;
}

bool SpReadWriteSession::SetExpiry(SpRecordBase* record, int64_t expiry_class) {
  return SetExpiryIn(record, ExpiryForClass(expiry_class));
}

bool SpReadWriteSession::SetExpiryIn(SpRecordBase* record, uint64_t milliseconds) {
  const uint64_t now = CachedNow();
  record->SetExpiryAt(milliseconds > ~uint64_t{0} - now ? ~uint64_t{0} : now + milliseconds);
  record->prepareLxTransID = trans_id_;
  return true;
}

bool SpReadWriteSession::IsNotNewer(const SpRecordBase* record) const {
  return record == nullptr || record->prepareLxTransID <= trans_id_;
}

bool SpReadWriteSession::MayOverwrite(const SpRecordBase* record) {
  return record == nullptr || IsNotNewer(record) || IsExpired(record);
}

uint32_t SpReadWriteSession::ForAll(ForAllDbRdWr& visitor) {
  if (txn_ == nullptr) {
    return 0xFFFFFFFFu;
  }
  SpCursor cursor(*this, kZeroKey, true);
  if (!cursor.Valid()) {
    return 0xFFFFFFFFu;
  }
  SpKey128 key = cursor.Current();
  uint32_t count = 0;
  bool more = true;
  while (more) {
    const SpRecordBase* r = cursor.Get();
    // Step first: the visitor may erase the record it is given.
    more = cursor.Next(false);
    const SpKey128 next = more ? cursor.Current() : SpKey128{};
    if (r != nullptr && visitor.Visit(*this, key, r)) {
      ++count;
    }
    key = next;
  }
  return count;
}

// ---------------------------------------------------------------------------------------------
// Cursor

SpCursor::SpCursor(SpReadSession& session, const SpKey128& key, bool wrap) : session_(&session) {
  if (session.txn_ == nullptr || session.pimpl_ == nullptr) {
    return;
  }
  if (mdb_cursor_open(session.txn_, session.pimpl_->dbi, &cursor_) != 0) {
    cursor_ = nullptr;
    return;
  }
  unsigned char kb[16];
  MDB_val k = KeyVal(key, kb);
  MDB_val v{};
  int rc = mdb_cursor_get(cursor_, &k, &v, MDB_SET_RANGE);
  if (rc == MDB_NOTFOUND && wrap) {
    rc = mdb_cursor_get(cursor_, &k, &v, MDB_FIRST);
  }
  if (rc != 0) {
    if (rc != MDB_NOTFOUND) {
      LogPrintf(kLogError, "There was an error while processing mdb_cursor_get! %i %s", rc,
                EngineErrorName(rc).c_str());
    }
    mdb_cursor_close(cursor_);
    cursor_ = nullptr;
    return;
  }
  positioned_ = true;
}

SpCursor::~SpCursor() {
  if (cursor_ != nullptr) {
    mdb_cursor_close(cursor_);
  }
}

SpKey128 SpCursor::Current(uint32_t* object_class) {
  if (object_class != nullptr) {
    *object_class = 0;
  }
  if (cursor_ == nullptr || !positioned_) {
    return SpKey128{};
  }
  MDB_val k{};
  MDB_val v{};
  if (mdb_cursor_get(cursor_, &k, &v, MDB_GET_CURRENT) != 0 || k.mv_size != 16) {
    return SpKey128{};
  }
  if (object_class != nullptr && v.mv_size >= 4) {
    std::memcpy(object_class, v.mv_data, 4);
  }
  return SpKey128::FromBytes(k.mv_data);
}

bool SpCursor::Step(int op, bool wrap) {
  if (cursor_ == nullptr) {
    return false;
  }
  MDB_val k{};
  MDB_val v{};
  int rc = mdb_cursor_get(cursor_, &k, &v, static_cast<MDB_cursor_op>(op));
  if (rc == MDB_NOTFOUND && wrap) {
    rc = mdb_cursor_get(cursor_, &k, &v, op == MDB_NEXT ? MDB_FIRST : MDB_LAST);
  }
  positioned_ = rc == 0;
  return rc == 0;
}

bool SpCursor::Next(bool wrap) {
  return Step(MDB_NEXT, wrap);
}
bool SpCursor::Prev() {
  return Step(MDB_PREV, false);
}

const SpRecordBase* SpCursor::Get() {
  if (cursor_ == nullptr || !positioned_) {
    return nullptr;
  }
  MDB_val k{};
  MDB_val v{};
  if (mdb_cursor_get(cursor_, &k, &v, MDB_GET_CURRENT) != 0) {
    return nullptr;
  }
  SpKey128 key = k.mv_size == 16 ? SpKey128::FromBytes(k.mv_data) : SpKey128{};
  // Without a transaction for the neighbour search: a cursor report cannot seek.
  if (!session_->pimpl_->CheckStored(key, nullptr, v.mv_data, v.mv_size, "GetBase from Cursor")) {
    return nullptr;
  }
  return static_cast<const SpRecordBase*>(v.mv_data);
}

const SpRecordBase* SpCursor::GetExpirable() {
  const SpRecordBase* r = Get();
  return r != nullptr && r->IsExpirable() ? r : nullptr;
}

}  // namespace tovi
