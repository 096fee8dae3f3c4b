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
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>

#include "common/SharePersist/SharePersist.h"
#include "common/SharePersist/ProcessIdentity.h"
#include "common/SharePersist/SharePersist_internal.h"
#include "common/SharePersist/SpDiagnostics.h"
#include "platform/win32/EnvStore.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

static_assert(std::is_same_v<MDB_dbi, unsigned int>, "table handle type");

namespace {

constexpr unsigned kOpenFlags = MDB_WRITEMAP | MDB_NOTLS;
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
  const uint64_t self = CurrentProcessId();
  uint64_t current = owner_ref.load();
  if (current == self) {
    return 0;
  }
  if (current != 0) {
    if (current != ~uint64_t{0} && IsProcessAlive(current)) {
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
  return env != nullptr && owningProcess && control != nullptr;
}

int SharePersistPimpl::OpenControlFile() {
  std::string file = path + "/" + kControlFileName;
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    fprintf(stderr,
            "\nUnexpected internal error starting the cache engine (control file %s) %i %s\n\n",
            file.c_str(), e, strerror(e));
    return e;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    fprintf(stderr, "\nUnexpected internal error starting the cache engine (control file %s)\n\n",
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
  uint64_t expected = 0;
  std::atomic_ref<uint64_t>(control->magic).compare_exchange_strong(expected, kControlMagic);
  expected = 0;
  std::atomic_ref<uint64_t>(control->transCounter).compare_exchange_strong(expected, kFirstCounter);
  return 0;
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
  fprintf(stderr, "\nTOVI DB: gave up waiting %lld ms for another writer of %s\n",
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
  }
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
    fprintf(stderr, "\nTOVI DB: DB Pimpl is not good!\n");
    return nullptr;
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
    fprintf(stderr, "\nTOVI DB: Failed to open a MDB_RDONLY transaction! Error code %d, \"%s\"\n",
            rc, EngineErrorName(rc).c_str());
    return nullptr;
  }
  return txn;
}

void SharePersistPimpl::CloseTxn(MDB_txn* txn, bool abort) {
  if (txn == nullptr) {
    return;
  }
  if (abort) {
    mdb_txn_abort(txn);
    return;
  }
  int rc = mdb_txn_commit(txn);
  if (rc != 0) {
    fprintf(stderr, "\nTOVI DB: CloseTxn: mdb_txn_commit error %d%s\n", rc,
            EngineErrorName(rc).c_str());
  }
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
    fprintf(stderr, "\nTOVI DB: Failed to read a record with non-trivial error! Error code %d%s\n",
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
  // The header is only read once the value is known to hold one.
  bool ok =
      size >= sizeof(SpRecordBase) && size >= static_cast<const SpRecordBase*>(data)->maxRecordSize;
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
    fprintf(stderr, "\nTOVI DB: Refused to write a record of size %llu\n",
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
      fprintf(stderr,
              "\nTOVI DB: Failed to write a record with non-trivial error! Flags: 0x%x Error code "
              "%d%s\n",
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
    fprintf(stderr, "\nTOVI DB: Failed to erase a record with non-trivial error! Error code %d%s\n",
            rc, EngineErrorName(rc).c_str());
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
    fprintf(
        stderr,
        "\nTOVI DB: Failed to write a record with non-trivial error! Flags: 0x%x Error code %d%s\n",
        0u, rc, EngineErrorName(rc).c_str());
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

int SharePersistPimpl::Open(const std::string& where) {
  owningProcess = true;
  readersHigh.store(false);
  readerCountdown.store(100);
  if (where.empty()) {
    fprintf(stderr,
            "\nUnexpected internal error starting the cache engine - common path is blank?\n\n");
    open_error = EINVAL;
    return EINVAL;
  }
  int rc = mdb_env_create(&env);
  if (rc != 0) {
    fprintf(stderr, "\nUnexpected internal error starting the cache engine %i\n\n", rc);
    env = nullptr;
    open_error = rc;
    return rc;
  }
  auto fail = [&](int code) {
    mdb_env_close(env);
    env = nullptr;
    open_error = code;
    return code;
  };
  if ((rc = mdb_env_set_maxreaders(env, kMaxReaders)) != 0) {
    fprintf(stderr, "\nUnexpected internal error starting the cache engine (maxreaders) %i\n\n",
            rc);
    return fail(rc);
  }
  if ((rc = mdb_env_set_maxdbs(env, kMaxTables)) != 0) {
    fprintf(stderr, "\nUnexpected internal error starting the cache engine (maxdbs) %i\n\n", rc);
    return fail(rc);
  }
  int64_t geometry[6];
  std::memcpy(geometry, kDefaultGeometry, sizeof(geometry));
  const std::optional<std::string> gvalue = win32::EnvStore::Instance().GetEnv("TOVI_DB_GEOMETRY");
  const char* gtext = gvalue ? gvalue->c_str() : nullptr;
  const bool report = gtext != nullptr && gtext[0] == '?';
  const bool report_actual = gtext != nullptr && std::strcmp(gtext, "?") == 0;
  if (report_actual) {
    fprintf(stderr, "default TOVI_DB_GEOMETRY=%lli,%lli,%lli,%lli,%lli,%lli\n",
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
      fprintf(stderr,
              "Given up parsing TOVI_DB_GEOMETRY='%s' after %i/%i arguments and '%s' left "
              "unprocessed\n",
              gtext, n, 6, rest.c_str());
    }
  }
  // LMDB maps a fixed size: the upper size. The other values (and the page size, which LMDB
  // takes from the system) are accepted and reported only.
  if (geometry[2] <= 0 || (rc = mdb_env_set_mapsize(env, static_cast<size_t>(geometry[2]))) != 0) {
    if (rc == 0)
      rc = EINVAL;
    fprintf(stderr, "\nUnexpected internal error starting the cache engine (geometry) %i %s\n\n",
            rc, static_cast<unsigned>(rc) > 999 ? "(LMDB)" : strerror(rc));
    return fail(rc);
  }
  geometry_ = {geometry[0], geometry[1], geometry[2], geometry[3], geometry[4], geometry[5]};
  rc = mdb_env_open(env, where.c_str(), kOpenFlags, kFileMode);
  if (rc != 0) {
    fprintf(stderr,
            "\nProcess %i %s Unexpected error starting the cache engine file at %s mode %i=0x%x: "
            "%i %s\n\n",
            static_cast<int>(getpid()), "", where.c_str(), kOpenFlags, kOpenFlags, rc,
            static_cast<unsigned>(rc) > 999 ? "(LMDB)" : strerror(rc));
    OpenDiagnostics(where, kOpenFlags);
    return fail(rc);
  }
  MDB_stat est{};
  mdb_env_stat(env, &est);
  page_size = est.ms_psize;
  if (report_actual) {
    MDB_envinfo info{};
    mdb_env_info(env, &info);
    fprintf(stderr, "actual TOVI_DB_GEOMETRY=%lli,%lli,%lli,%lli,%lli,%lli Readers: %i/%i\n",
            static_cast<long long>(geometry_[0]),
            static_cast<long long>((info.me_last_pgno + 1) * static_cast<uint64_t>(page_size)),
            static_cast<long long>(info.me_mapsize), static_cast<long long>(geometry_[3]),
            static_cast<long long>(geometry_[4]), static_cast<long long>(page_size),
            static_cast<int>(info.me_numreaders), static_cast<int>(info.me_maxreaders));
  }
  path = where;
  // Reader slots left by processes that died would pin old pages: free them once at open.
  int dead_readers = 0;
  mdb_reader_check(env, &dead_readers);
  if ((rc = OpenControlFile()) != 0) {
    return fail(rc);
  }
  if (!LockWriter(false)) {
    fprintf(stderr, "\nUnexpected internal error starting the cache engine (writer lock)\n\n");
    return fail(EBUSY);
  }
  MDB_txn* txn = nullptr;
  rc = BeginWriteTxn(&txn);
  if (rc != 0) {
    UnlockWriter();
    fprintf(stderr,
            "\nUnexpected internal error starting the cache engine (read transaction) %i\n\n", rc);
    return fail(rc);
  }
  rc = mdb_dbi_open(txn, kTableName, MDB_CREATE, &dbi);
  if (rc != 0) {
    mdb_txn_abort(txn);
    UnlockWriter();
    fprintf(stderr, "\nUnexpected internal error starting the cache engine (default db) %i\n\n",
            rc);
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
              "%i me_psize %i\n",
              where.c_str(), entries, static_cast<int>(expected_size), static_cast<int>(page_size));
  } else {
    uint64_t stored = 0;
    const SpRecordBase* found = GetBase(txn, kZeroKey, &stored);
    const char* text;
    int level = kLogError;
    if (found != nullptr && found->maxRecordSize == expected_size &&
        stored >= sizeof(SpStaticEngineRecord)) {
      const auto* s = reinterpret_cast<const SpStaticEngineRecord*>(found);
      if (strncmp(s->version, kSpVersionText, sizeof(s->version)) == 0) {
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
                "%i Expected %i me_psize %i\n",
                where.c_str(), text, entries, static_cast<int>(found->maxRecordSize),
                static_cast<int>(expected_size), static_cast<int>(page_size));
    } else {
      fprintf(stderr,
              "\nUnexpected internal error starting the cache engine at %s - could not get "
              "SpStaticEngineRecord. Restarting DB (with %d records discarded)\n\n",
              where.c_str(), entries);
      versionGood = false;
      text = "BAD! Could not get or put master record!";
    }
    LogPrintf(level,
              "Open DB at '%s' existing db found - primary record is %s - (with %d records) "
              "me_psize %i\n",
              where.c_str(), text, entries, static_cast<int>(page_size));
  }
  if (versionGood) {
    // The engine record keeps the counter of the last close: a control file made anew (lost
    // while no process ran) never hands out ids that records may still carry.
    const auto* engine =
        reinterpret_cast<const SpStaticEngineRecord*>(GetBase(txn, kZeroKey, nullptr));
    if (engine != nullptr) {
      std::atomic_ref<uint64_t> counter(control->transCounter);
      uint64_t current = counter.load();
      while (current < engine->transCounter &&
             !counter.compare_exchange_weak(current, engine->transCounter)) {
      }
    }
  }
  rc = mdb_txn_commit(txn);
  UnlockWriter();
  if (rc != 0) {
    // Without a committed engine record the database is not usable.
    fprintf(stderr, "\nUnexpected internal error starting the cache engine (commit) %i%s\n\n", rc,
            EngineErrorName(rc).c_str());
    return fail(rc);
  }
  open_error = 0;
  return 0;
}

void SharePersistPimpl::SaveCounter() {
  if (!Good() || !LockWriter(false)) {
    return;
  }
  MDB_txn* txn = nullptr;
  if (BeginWriteTxn(&txn) == 0) {
    auto* engine = reinterpret_cast<SpStaticEngineRecord*>(MakeWritable(txn, kZeroKey));
    if (engine != nullptr && engine->base.maxRecordSize >= sizeof(SpStaticEngineRecord)) {
      engine->transCounter = std::atomic_ref<uint64_t>(control->transCounter).load();
      CloseTxn(txn, false);
    } else {
      CloseTxn(txn, true);
    }
  }
  UnlockWriter();
}

// Clears every record and writes a fresh engine record, in one write transaction. Other
// processes keep their maps: nothing is unlinked.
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
    if (rc == 0) {
      rc = mdb_txn_commit(txn);
    } else {
      mdb_txn_abort(txn);
    }
  }
  UnlockWriter();
  if (rc == 0) {
    versionGood = true;
  } else {
    fprintf(stderr, "There was an error while processing DB construction! %i %s\n", rc,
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
    int rc = pimpl->Open(path);
    if (rc != 0) {
      fprintf(stderr, "TOVI Error: There was a fatal throw during DB setup! MDB_error %i\n", rc);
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
    fprintf(stderr,
            "TOVI Error: There was a fatal throw during DB setup!The std::exception message says "
            "'%s'\n",
            e.what());
    pimpl_.reset();
  } catch (...) {
    fprintf(stderr, "TOVI Error: There was a fatal throw during DB setup! Type not recognised.\n");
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
  if (pimpl_ != nullptr &&
      write_mutex_.try_lock_for(std::chrono::milliseconds(kWriterWaitLimitMs))) {
    pimpl_->SaveCounter();
    write_mutex_.unlock();
  }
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
    // No usable environment. Files that LMDB does not recognise as its own cannot be mapped by
    // any of our processes, so they may be replaced; anything else is only reopened.
    if (failed_open_error_ == MDB_INVALID) {
      unlink((path_ + "/" + kSpLockFileName).c_str());
      unlink((path_ + "/" + kSpDataFileName).c_str());
    }
    pimpl_.reset();
    auto pimpl = std::make_unique<SharePersistPimpl>();
    int rc = pimpl->Open(path_);
    if (rc == 0) {
      pimpl_ = std::move(pimpl);
      if (!pimpl_->versionGood) {
        std::lock_guard<std::timed_mutex> writer(write_mutex_);
        pimpl_->ClearTable();
      }
    } else {
      failed_open_error_ = rc;
      fprintf(stderr, "There was an error while processing DB construction! %i %s\n", rc,
              EngineErrorName(rc).c_str());
    }
  } catch (...) {
    fprintf(stderr, "There was an unexpected error while processing DB construction!\n");
  }
  const bool good = Good() && pimpl_->versionGood;
  *reason_ = good ? kDbWorking : kDbRestartFailed;
  return good;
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

SpReadWriteSession SharePersist::StartWrite(HideEnum::LxTransID trans_id, const char* reason,
                                            bool try_form, bool take_shutdown_lock) {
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
      fprintf(stderr, "\nTOVI DB: DB Pimpl is not good!\n");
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
    fprintf(stderr, "\nTOVI DB: gave up waiting %lld ms for the write mutex of %s (%s)\n",
            static_cast<long long>(kWriterWaitLimitMs), path_.c_str(), s.reason_.c_str());
    return SpReadWriteSession();
  }
  s.holds_write_mutex_ = true;
  if (!pimpl_->LockWriter(try_form)) {
    if (try_form) {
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
    fprintf(stderr,
            "\nTOVI DB: Failed to try to open a MDB_TXN_READWRITE transaction! Error code %d%s\n",
            rc, EngineErrorName(rc).c_str());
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
  const SpRecordBase* r = session.Get(kZeroKey);
  if (r == nullptr || r->ClassId() != kSpClassStaticEngine || r->IsDead() ||
      session.Pimpl() == nullptr || session.Pimpl()->control == nullptr) {
    return HideEnum::kNoTransID;
  }
  // The counter lives in the shared control file: one atomic add, never a write to a page of
  // the map that another writer might be copying.
  return std::atomic_ref<uint64_t>(session.Pimpl()->control->transCounter).fetch_add(1) + 1;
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
  return {NextTransIDInSession(session), true};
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
  if (c->Load(c->lastStart) >= (now > interval ? now - interval : 0)) {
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
  std::shared_mutex* lock = store.shutdown_lock_.load();
  if (lock == nullptr) {
    store_ = nullptr;
    return;
  }
  shutdown_lock_ = std::shared_lock<std::shared_mutex>(*lock);
  if (store.pimpl_ == nullptr) {
    fprintf(stderr, "\nTOVI DB: DB Pimpl is not good!\n");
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
    Finish();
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
  other.write_mutex_ = nullptr;
  other.holds_write_mutex_ = false;
  other.holds_writer_lock_ = false;
  other.trans_id_ = HideEnum::kNoTransID;
  other.fetched_.clear();
}

SpReadWriteSession::~SpReadWriteSession() {
  Finish();
}

void SpReadWriteSession::Finish() {
  const bool had_session = store_ != nullptr && (holds_write_mutex_ || txn_ != nullptr);
  if (txn_ != nullptr && pimpl_ != nullptr) {
    pimpl_->CloseTxn(txn_, false);
  }
  txn_ = nullptr;
  // Commit before the writer lock goes, so the next writer starts from this commit.
  if (holds_writer_lock_ && pimpl_ != nullptr) {
    pimpl_->UnlockWriter();
  }
  holds_writer_lock_ = false;
  if (holds_write_mutex_ && write_mutex_ != nullptr) {
    write_mutex_->unlock();
  }
  holds_write_mutex_ = false;
  if (had_session && run_collection_ && trans_id_ != HideEnum::kNoTransID && store_ != nullptr) {
    // Still under this session's shared hold of the shutdown lock.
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
  int rc = mdb_txn_commit(txn);
  if (rc != 0) {
    fprintf(stderr, "\nTOVI DB: CloseTxn: mdb_txn_commit error %d%s\n", rc,
            EngineErrorName(rc).c_str());
    errno = rc == MDB_MAP_FULL ? ENOSPC : EIO;
    return false;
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
      fprintf(stderr, "There was an error while processing mdb_cursor_get! %i %s\n", rc,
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
