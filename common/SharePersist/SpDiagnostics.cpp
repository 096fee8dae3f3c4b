// Failure explanations of the record store (through the process logger at the error level; no
// state changes except the once-per-process flag of the corrupt-record report).
#include "common/SharePersist/SpDiagnostics.h"

#include <lmdb.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

// One row of the LMDB table. EngineErrorName scans the rows in order and prints all three fields,
// so the description is log text, comment marks included, and nothing parses it.
struct EngineCode {
  int code;
  const char* name;
  const char* description;
};

// LMDB's own codes with the one-line descriptions of its header.
constexpr EngineCode kEngineCodes[] = {
    {MDB_KEYEXIST, "MDB_KEYEXIST", "/** key/data pair already exists */"},
    {MDB_NOTFOUND, "MDB_NOTFOUND", "/** key/data pair not found (EOF) */"},
    {MDB_PAGE_NOTFOUND, "MDB_PAGE_NOTFOUND",
     "/** Requested page not found - this usually indicates corruption */"},
    {MDB_CORRUPTED, "MDB_CORRUPTED", "/** Located page was wrong type */"},
    {MDB_PANIC, "MDB_PANIC", "/** Update of meta page failed or environment had fatal error */"},
    {MDB_VERSION_MISMATCH, "MDB_VERSION_MISMATCH", "/** Environment version mismatch */"},
    {MDB_INVALID, "MDB_INVALID", "/** File is not a valid LMDB file */"},
    {MDB_MAP_FULL, "MDB_MAP_FULL", "/** Environment mapsize reached */"},
    {MDB_DBS_FULL, "MDB_DBS_FULL", "/** Environment maxdbs reached */"},
    {MDB_READERS_FULL, "MDB_READERS_FULL", "/** Environment maxreaders reached */"},
    {MDB_TXN_FULL, "MDB_TXN_FULL", "/** Txn has too many dirty pages */"},
    {MDB_CURSOR_FULL, "MDB_CURSOR_FULL", "/** Cursor stack too deep - internal error */"},
    {MDB_PAGE_FULL, "MDB_PAGE_FULL", "/** Page has not enough space - internal error */"},
    {MDB_MAP_RESIZED, "MDB_MAP_RESIZED",
     "/** Database contents grew beyond environment mapsize */"},
    {MDB_INCOMPATIBLE, "MDB_INCOMPATIBLE",
     "/** Operation and DB incompatible, or DB type changed. This can mean */"},
    {MDB_BAD_RSLOT, "MDB_BAD_RSLOT", "/** Invalid reuse of reader locktable slot */"},
    {MDB_BAD_TXN, "MDB_BAD_TXN", "/** Transaction must abort, has a child, or is invalid */"},
    {MDB_BAD_VALSIZE, "MDB_BAD_VALSIZE",
     "/** Unsupported size of key/DB name/data, or wrong DUPFIXED size */"},
    {MDB_BAD_DBI, "MDB_BAD_DBI", "/** The specified DBI was changed unexpectedly */"},
};

// The system error codes LMDB passes through on Linux.
constexpr struct {
  // These are positive errno values while LMDB's own codes are negative, so the two tables cannot
  // claim the same number and the order in which they are searched does not matter.
  int code;
  const char* name;
} kSystemCodes[] = {
    {EPERM, "EPERM"},   {ENOENT, "ENOENT"}, {EIO, "EIO"},       {EAGAIN, "EAGAIN"},
    {ENOMEM, "ENOMEM"}, {EACCES, "EACCES"}, {EBUSY, "EBUSY"},   {EINVAL, "EINVAL"},
    {ENOSPC, "ENOSPC"}, {EROFS, "EROFS"},   {ENOSYS, "ENOSYS"}, {ENOTDIR, "ENOTDIR"},
    {EISDIR, "EISDIR"}, {EEXIST, "EEXIST"}, {EINTR, "EINTR"},   {ENODATA, "ENODATA"},
};

// Expects a mode already masked with S_IFMT; with permission bits left in, no case would match.
// Both callers follow a symbolic link with stat first, so what they pass is the type of the link's
// target.
const char* TypeName(unsigned type) {
  switch (type) {
    case S_IFIFO:
      return "FIFO?";
    case S_IFCHR:
      return "CHAR?";
    case S_IFDIR:
      return "directory";
    case S_IFBLK:
      return "BLOCK?";
    case S_IFREG:
      return "regular";
    case S_IFLNK:
      return "link?";
    default:
      return "UNRECOGNISED???";
  }
}

// Examines one file; `fail`, `link_fail` and `link_ok` are the code bits of this file.
uint32_t ExamineFile(const std::string& file, uint32_t fail, uint32_t link_fail, uint32_t link_ok,
                     uint32_t not_regular, bool with_owner) {
  // lstat looks at the name itself, so a dangling link is told apart from a missing file: the
  // first ends in `link_fail`, the second in `fail`.
  struct stat st {};
  if (lstat(file.c_str(), &st) != 0) {
    // errno is saved before anything else runs, since a later call may overwrite it before the
    // line is formatted.
    int e = errno;
    LogPrintf(kLogError, "Path %s Failed error %i %s", file.c_str(), e, strerror(e));
    return fail;
  }
  uint32_t code = 0;
  const char* followed = "";
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    if (stat(file.c_str(), &target) != 0) {
      int e = errno;
      LogPrintf(kLogError, "Path %s (followed link) Failed error %i %s", file.c_str(), e,
                strerror(e));
      return link_fail;
    }
    // From here on the type and the owner are those of the target. For the data file, a link to a
    // directory gives 0x4 | 0x2 = 0x6, a dangling link gives 0xC, and a plain regular file gives
    // 0.
    st = target;
    followed = " (followed link)";
    code |= link_ok;
  }
  const unsigned type = st.st_mode & S_IFMT;
  const bool regular = S_ISREG(st.st_mode);
  if (with_owner) {
    LogPrintf(kLogError, "Path %s%s Found Type %i=0%o %s (%s) U %i G %i D %i ", file.c_str(),
              followed, type, type, TypeName(type), regular ? "as expected" : "should be reg file",
              static_cast<int>(st.st_uid), static_cast<int>(st.st_gid),
              static_cast<int>(st.st_dev));
  } else {
    LogPrintf(kLogError, "Path %s%s Found Type %i=0%o %s (%s)", file.c_str(), followed, type, type,
              TypeName(type), regular ? "as expected" : "should be reg file");
  }
  if (!regular) {
    code |= not_regular;
  }
  return code;
}

// Set by the first PrintMoreDiag call in the process, which alone gives the full report; later
// calls log one short line until the flag is reset.
std::atomic<bool> g_reported{false};

// Reads exactly 16 bytes, so the caller must have that many at `bytes`; `offset` is only printed.
// The line is built whole and logged once, so that output of other threads cannot split it. A
// double space separates the two groups of eight.
void PrintBytes(const char* label, int offset, const unsigned char* bytes) {
  std::string line = std::string(label) + " (offset " + std::to_string(offset) + "): ";
  for (int i = 0; i < 16; ++i) {
    char hex[8];
    snprintf(hex, sizeof(hex), "%02x%s", bytes[i], i == 7 ? "  " : "");
    line += hex;
  }
  LogPrintf(kLogError, "%s", line.c_str());
}

}  // namespace

// Accepts either kind of code the store can get from LMDB: 0, one of its own, or a system errno. A
// code in neither table still yields a text, so callers can log the result without checking it.
std::string EngineErrorName(int code) {
  if (code == 0) {
    return " 0 = GOOD RESULT";
  }
  for (const EngineCode& c : kEngineCodes) {
    if (c.code == code) {
      // The local buffer is copied into the returned std::string, so nothing points to it after
      // the return.
      char buf[256];
      snprintf(buf, sizeof(buf), "  %s  ( %d)   %s", c.name, c.code, c.description);
      return buf;
    }
  }
  for (const auto& c : kSystemCodes) {
    if (c.code == code) {
      return std::string("  ") + c.name + "  =  " + strerror(code);
    }
  }
  return " Not an engine error code!";
}

// Logs what is found on disk after a failed open and returns it as bits: 0x1 to 0x8 for the data
// file, the same four shifted left by 4 for the lock file, 0x1000 to 0x8000 for problems and links
// among the directories, and from 0x10000 up the level at which a directory was found. With both
// files regular in a real directory the result is 0x10000. `open_flags` is only logged.
uint32_t OpenDiagnostics(const std::string& path, unsigned open_flags) {
  LogPrintf(kLogError, "More diagnostics for open DB %s mode %i=0x%x", path.c_str(), open_flags,
            open_flags);
  uint32_t code = 0;
  const std::string data = path + "/" + kSpDataFileName;
  const std::string lock = path + "/" + kSpLockFileName;
  code |= ExamineFile(data, 0x1, 0xC, 0x4, 0x2, false);
  {
    uint32_t lock_code = ExamineFile(lock, 0x10, 0xC0, 0x40, 0x20, true);
    code |= lock_code;
  }
  // The directories above the data file, level by level, until one is found.
  std::string dir = data;
  // Bit for the directory that directly holds the files; it moves left by one for each level
  // climbed. If the store path is itself a regular file whose parent is a directory, the code gets
  // 0x2000 | 0x20000, and 0x1 and 0x10 for the two files that cannot be reached.
  uint32_t level_bit = 0x10000;
  for (;;) {
    size_t cut = dir.find_last_of('/');
    // Each round cuts the last component, so the loop must end. It stops before the root, which is
    // not examined, and at a relative path with no slash left.
    if (cut == std::string::npos || cut == 0) {
      break;
    }
    dir.resize(cut);
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
      int e = errno;
      LogPrintf(kLogError, "Path %s Failed error %i %s", dir.c_str(), e, strerror(e));
      // The climb goes on after a failure, but the next level that can be read ends it without a
      // level bit. A missing store directory under an existing parent therefore gives 0x1000 |
      // 0x10 | 0x1 = 0x1011.
      code |= 0x1000;
      level_bit <<= 1;
      continue;
    }
    const char* followed = "";
    if (S_ISLNK(st.st_mode)) {
      struct stat target {};
      if (stat(dir.c_str(), &target) != 0) {
        // 0x4000 says that a link was met and 0x8000 that its target could not be read, so a
        // dangling link sets both and ends the climb.
        code |= 0xC000;
        break;
      }
      st = target;
      followed = " (followed link)";
      code |= 0x4000;
    }
    if ((code & (0x1000 | 0x8000)) == 0) {
      const unsigned type = st.st_mode & S_IFMT;
      const bool is_dir = S_ISDIR(st.st_mode);
      LogPrintf(kLogError, "Path %s%s Found Type %i=0%o %s (%s) U %i G %i", dir.c_str(), followed,
                type, type, TypeName(type), is_dir ? "as expected" : "should be dir",
                static_cast<int>(st.st_uid), static_cast<int>(st.st_gid));
      if (is_dir) {
        code |= level_bit;
        break;
      }
      code |= 0x2000;
    } else {
      break;  // a level above a failed one adds nothing
    }
    level_bit <<= 1;
  }
  LogPrintf(kLogError, "Path %s Final diagnostic code 0x%08x", path.c_str(), code);
  return code;
}

// Lets the next PrintMoreDiag call give the full report again within the same process.
void ResetCorruptReportFlagForTest() {
  g_reported.store(false);
}

// Describes a corrupt record, then its neighbour in key order, to show whether an overrun of that
// neighbour could have caused the damage. `stored` must point to `stored_length` readable bytes.
// `txn` may be null, in which case the report ends after the record itself.
void PrintMoreDiag(const SpKey128& key, MDB_txn* txn, unsigned dbi, const char* message,
                   const void* stored, size_t stored_length) {
  // The exchange tests and sets in one step, so of several threads that hit corruption together
  // only one gets past this line.
  if (g_reported.exchange(true)) {
    LogPrintf(kLogError,
              "TRYING TO FAIL AGAIN WITH MESSAGE %s: Previous record is ALSO corrupt??? !!!",
              message);
    return;
  }
  LogPrintf(kLogError, "ABOUT TO FAIL WITH MESSAGE %s:", message);
  const unsigned char* bytes = static_cast<const unsigned char*>(stored);
  // Header fields are printed only as far as the stored bytes hold them.
  SpRecordBase header{};
  // Copied instead of cast, so the alignment of the stored bytes does not matter. Fields beyond a
  // short record keep their initial values.
  std::memcpy(&header, bytes, stored_length < sizeof(header) ? stored_length : sizeof(header));
  const char* note = "";
  if ((header.objectClass & 0xFFFFF) >= 0x1401) {
    note = "classID  seems high (mask 0xffff00)";
  } else if ((header.objectClass & 0xFF) >= 21) {
    note = "classID ver seems high (mask 0xff)";
  }
  LogPrintf(kLogError,
            "Record sizes: stored: %i, our->maxRecordSize: %i our->objectClass: %i=0x%08x; "
            "our->prepareLxTransID: %i Notes: %s%s%s%s",
            static_cast<int>(stored_length), static_cast<int>(header.maxRecordSize),
            static_cast<int>(header.objectClass), header.objectClass,
            static_cast<int>(header.prepareLxTransID), note, "", "", "");
  // Zeroed first because a short payload fills only part of it: a record of 20 bytes gives 4
  // payload bytes followed by 12 zeros.
  unsigned char window[16] = {};
  if (stored_length > 16) {
    std::memcpy(window, bytes + 16, stored_length - 16 < 16 ? stored_length - 16 : 16);
  }
  PrintBytes("First 16 bytes of our record payload", 16, window);
  // At 32 bytes or fewer the window above has already shown the whole payload. A record of 40
  // bytes prints from offset 24, so bytes 24 to 31 appear in both lines.
  if (stored_length > 32) {
    PrintBytes("Last 16 bytes of our record payload", static_cast<int>(stored_length - 16),
               bytes + stored_length - 16);
  }
  if (txn == nullptr) {
    LogPrintf(kLogError,
              "Can't seek to previous record because NO TRANSACTION (probably a cursor)");
    return;
  }
  // Every return after a successful open closes the cursor; LMDB does not free a cursor of a read
  // transaction when that transaction ends.
  MDB_cursor* cursor = nullptr;
  if (mdb_cursor_open(txn, dbi, &cursor) != 0) {
    return;
  }
  unsigned char kb[16];
  key.ToBytes(kb);
  MDB_val k{sizeof(kb), kb};
  MDB_val v{};
  MDB_val pk{};
  MDB_val pv{};
  // MDB_SET must come first: it places the cursor on this key, and MDB_PREV then steps back from
  // there to the next lower key.
  if (mdb_cursor_get(cursor, &k, &v, MDB_SET) != 0 ||
      mdb_cursor_get(cursor, &pk, &pv, MDB_PREV) != 0) {
    LogPrintf(kLogError,
              "This key appears to be the lowest in the DB! Corruption from the previous record "
              "seems unlikely");
    mdb_cursor_close(cursor);
    return;
  }
  SpKey128 prev_key = pk.mv_size == 16 ? SpKey128::FromBytes(pk.mv_data) : SpKey128{};
  const unsigned char* prev = static_cast<const unsigned char*>(pv.mv_data);
  // Distance in the map from the start of the previous value to the start of this one, compared
  // below with the size which the previous record claims.
  const long diff = prev != nullptr ? static_cast<long>(bytes - prev) : -1;
  LogPrintf(kLogError,
            "This key %lu-%lu is address %p. The previous key %lu-%lu is address %p (diff %i)",
            static_cast<unsigned long>(key.second), static_cast<unsigned long>(key.first), stored,
            static_cast<unsigned long>(prev_key.second), static_cast<unsigned long>(prev_key.first),
            static_cast<const void*>(prev), static_cast<int>(diff));
  // The size is checked before the header is copied, so that the copy stays inside the previous
  // value.
  if (prev == nullptr || pv.mv_size < sizeof(SpRecordBase)) {
    LogPrintf(kLogError, "The size information in the previous record is also corrupt: %s",
              "shorter than a record header");
    mdb_cursor_close(cursor);
    return;
  }
  SpRecordBase ph{};
  std::memcpy(&ph, prev, sizeof(ph));
  const char* pnote = "";
  if (ph.maxRecordSize >= 1025) {
    pnote = "NOT TRUSTING PREVIOUS SIZE (over 1K)";
  } else if (static_cast<long>(ph.maxRecordSize) + 64 < diff) {
    pnote = "Records not close together (64 bytes)";
  }
  LogPrintf(kLogError,
            "Record sizes: prev->maxRecordSize: %i prev->objectClass: %i=0x%08x; "
            "prev->prepareLxTransID: %i %s",
            static_cast<int>(ph.maxRecordSize), static_cast<int>(ph.objectClass), ph.objectClass,
            static_cast<int>(ph.prepareLxTransID), pnote);
  // An empty note means that both checks above passed; only then are the neighbour's bytes worth
  // printing as a possible cause.
  if (pnote[0] == '\0' && pv.mv_size >= 32) {
    // The bytes around the boundary are read only inside the previous value itself.
    PrintBytes("First 16 bytes of PREV record payload", 16, prev + 16);
    if (pv.mv_size > 32) {
      PrintBytes("Last 16 bytes of PREV record payload", static_cast<int>(pv.mv_size - 16),
                 prev + pv.mv_size - 16);
    }
  }
  mdb_cursor_close(cursor);
}

}  // namespace tovi
