// SpDirRecord: the record the metadata cache keeps for every path it knows (object, link or
// directory), under SpKey128::FromPath(kSpClassDirRecord, path). Its layout is a file format
// shared by every process that maps the database:
//
//   0   SpRecordBase (24)        64  stat block (80): uid gid atime mtime ctime mode hash size
//   24  flags                    144 name area: path NUL second-text NUL, 16 x nameUnits bytes
//   28  reserved                 ... entry area: 16 x capacity bytes (child keys or link texts)
//   32  owner id                 end-16 guard: 0xBAADF00D, maxRecordSize
//   40  held byte, 41 name units, 44 entry count, 48 listing time, 56 add time
//
// Records read from a session are used in place and valid while the session lives; records
// made by New are heap blocks owned by the caller (free with Delete). The words other parties
// read without the write lock (flags, owner id, held byte, entry count, size) are written with
// atomic exchanges. Otherwise not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/SharePersist/SharePersist.h"
#include "common/SharePersist/SpKey128.h"
#include "common/SharePersist/SpRecordBase.h"

namespace tovi {

// Bits of SpDirRecord::flags.
namespace SpDirFlag {
inline constexpr uint32_t kDeletionMask = 0xF;
inline constexpr uint32_t kDeletedByUpdate = 1;
inline constexpr uint32_t kDeletedByStat = 2;
inline constexpr uint32_t kDeletedByAction = 4;
inline constexpr uint32_t kTriedXattr = 0x10;
inline constexpr uint32_t kHasXAttr = 0x20;
inline constexpr uint32_t kCreateRequested = 0x40;
inline constexpr uint32_t kDeleteRequested = 0x80;
inline constexpr uint32_t kHasLocks = 0x100;
inline constexpr uint32_t kPosixModeMask = 0xE00;
inline constexpr uint32_t kWroteFile = 0x1000;
inline constexpr uint32_t kInjected = 0x10000;
inline constexpr uint32_t kPreBucket = 0x20000;
inline constexpr uint32_t kDirent = 0x40000;
inline constexpr uint32_t kCloudDirent = 0x80000;
inline constexpr uint32_t kCloudStat = 0x100000;
inline constexpr uint32_t kStat = 0x200000;
inline constexpr uint32_t kSymlink = 0x1000000;
inline constexpr uint32_t kHardlink = 0x2000000;
inline constexpr uint32_t kHardOriginal = 0x4000000;
inline constexpr uint32_t kMinidir = 0x10000000;
inline constexpr uint32_t kDirlist = 0x20000000;
inline constexpr uint32_t kComplete = 0x40000000;
inline constexpr uint32_t kLinkBits = kSymlink | kHardlink | kHardOriginal;
}  // namespace SpDirFlag

struct SpTimeField {
  int64_t sec;
  int32_t nsec;
  uint32_t reserved;  // of a stat block's mtime: the marks below; elsewhere 0
};

// A mark in the `reserved` field of an entry's mtime: the bucket keeps the entry's attributes
// in an attribute record that carries a time of its own (a time or mode set through the mount,
// the attributes of a create, or a record read back from the bucket). That time outlives the
// object's own, so a later write of the file must write the record anew with the write's time.
// Changes of the entry's time keep it (UpdateFileEntryAdaptor); an entry built anew from a
// listing takes it again from the listing's attribute table. Records stored before the mark
// existed hold 0 there: no mark.
inline constexpr uint32_t kSpTimeKeptInAttributes = 0x1;

struct SpStatBlock {
  uint32_t uid;  // all bits set: ownership not yet set
  uint32_t gid;
  SpTimeField atime;
  SpTimeField mtime;
  SpTimeField ctime;
  uint16_t mode;
  uint8_t reserved[6];
  uint64_t hash;
  uint64_t size;
};
static_assert(sizeof(SpStatBlock) == 80, "stat block is a file format");

// Longest path plus second text a record can hold (the name units are one byte).
inline constexpr uint64_t kSpMaxRecordNames = 4078;
// Largest directory record New makes.
inline constexpr uint64_t kSpMaxDirRecordSize = uint64_t{64} << 20;
// Growth-hint commands of NewRecordSize.
inline constexpr uint64_t kSpHintExact = uint64_t{1} << 60;
inline constexpr uint64_t kSpHintAdd = uint64_t{1} << 61;
inline constexpr uint64_t kSpHintRemove = uint64_t{1} << 62;

struct SpDirRecord {
  SpRecordBase base;
  uint32_t flags;
  uint32_t reserved0;
  int64_t ownerId;
  uint8_t held;
  uint8_t nameUnits;
  uint16_t reserved1;
  uint32_t entryCount;
  uint64_t listingTime;
  uint64_t addTime;
  SpStatBlock stat;

  // maxRecordSize of a record for these texts and entries; 0 with errno ENAMETOOLONG when the
  // texts exceed the name area, EOVERFLOW when the size would pass kSpMaxDirRecordSize.
  static uint64_t NewRecordSize(uint64_t path_length, uint64_t second_length, uint64_t entries,
                                uint64_t growth_hint);
  // A new heap record (see the .cpp); null with errno as NewRecordSize, or ENOMEM.
  static SpDirRecord* New(HideEnum::LxTransID trans_id, std::string_view path,
                          std::string_view second, uint64_t entries, uint64_t growth_hint);
  // Renaming copy: stat block, times, owner and flags (without the complete-listing bit) of
  // `source` under new texts, with no entries.
  static SpDirRecord* New(HideEnum::LxTransID trans_id, const SpKey128& key,
                          const SpDirRecord* source, std::string_view path, std::string_view second,
                          uint64_t growth_hint);
  // Full copy: texts, entries or link text and all flags of `source`.
  static SpDirRecord* New(HideEnum::LxTransID trans_id, const SpKey128& key,
                          const SpDirRecord* source, uint64_t growth_hint);
  static void Delete(SpDirRecord* record);

  const char* NameArea() const { return reinterpret_cast<const char*>(this) + 144; }
  char* NameArea() { return reinterpret_cast<char*>(this) + 144; }
  const char* Path() const { return NameArea(); }
  const char* SecondText() const;
  uint32_t dirEntriesCount() const;
  uint64_t dirEntriesCapacity() const;
  const unsigned char* dirEnts() const {
    return reinterpret_cast<const unsigned char*>(this) + 144 + 16 * uint64_t{nameUnits};
  }
  unsigned char* dirEnts() {
    return reinterpret_cast<unsigned char*>(this) + 144 + 16 * uint64_t{nameUnits};
  }
  SpKey128 Entry(uint32_t index) const {
    return SpKey128::FromBytes(dirEnts() + 16 * uint64_t{index});
  }
  // Appends a child key; false when the entry area is full.
  bool AddEntry(const SpKey128& key);
  uint32_t LoadFlags() const;
  void StoreFlags(uint32_t value);

  bool HasText() const;
  // The link text, or null when the record has none.
  const char* LinkText() const;
  std::vector<std::string> BackLinks() const;
  char TypeLetter() const;
  bool MatchesPath(std::string_view text) const;
  bool IsDirectChildOf(std::string_view directory) const;

  bool SetLinkText(std::string_view text);
  bool SetBackLinks(const std::vector<std::string>& links);
  static void InitStat(SpStatBlock& stat, bool is_directory, uint64_t size, SpTimeField mtime);
  static bool SameContent(const SpStatBlock& a, const SpStatBlock& b);
  static bool SameAttributes(const SpStatBlock& a, const SpStatBlock& b);

  // -1 not injected; 0 the owner lives; 1 the owner is gone.
  int OwnerState() const;
  // Whether a delete-requested mark is set and the process that set it (the one that still
  // owes the request to the service) lives. A mark left by a killed process owes nothing: its
  // delete may never have been sent.
  bool HasLiveDeleteMark() const;
  // Whether a create-requested mark is set by a process that no longer lives: its first upload
  // never ended, so the record may name an object the bucket never got.
  bool HasDeadCreateMark() const;
  // Whether a rewrite mark (wroteFile) is set by a process that no longer lives: an upload of
  // the object may have ended without the record taking its size and tag.
  bool HasDeadWriteMark() const;
  // Clears a rewrite mark whose process no longer lives (the owner goes with it unless another
  // mark holds it); true when one was cleared.
  bool ClearDeadWriteMark();
  // -1 not injected; 0 the owner lives; 1 the marks of a dead owner were cleared.
  int ReleaseDeadOwner();

  static uint32_t MergeDetail(uint32_t old_flags, uint32_t new_flags);
  static uint32_t KeepFlags(uint32_t flags, uint32_t keep);

  // Checks the layout and logs what it finds as errors; changes nothing. Returns
  // the number of problems found. `key` may be null.
  static int verify(const SpDirRecord* record, const char* label, const SpKey128* key);
  static void LogTracking(const SpDirRecord* record, const char* when);
};

// Prints "Failed for path: ..." for a malformed record path; returns true when it printed.
bool ReportBadRecordPath(std::string_view path, const char* caller);
// True when the path's records are traced (DIAG level, or a tracking pattern matches).
bool IsTrackedItem(std::string_view path);
// Replaces the tracking patterns (normally read from TOVI_TRACK_DIR_OBJECT).
void SetDirRecordTrackingPatterns(std::vector<std::string> patterns);
std::string MakePrintableName(std::string_view text);
// Traces a record read when it is tracked (as LogTrackedRecordState, without the path copy).
void NoteTrackedRecordRead(const SpDirRecord* record, uint32_t state, const char* label);
// Traces a tracked record; returns (path copy, flags).
std::pair<std::string, uint32_t> LogTrackedRecordState(const SpDirRecord* record, uint32_t state,
                                                       const char* label);
std::string FlagsText(uint32_t flags);
std::string StatText(const SpStatBlock& stat);

// The garbage-collection callback of directory records: false keeps an expired record that
// its live owner injected, or that a fresh parent listing still names.
bool SweepExpiredRecord(const SpKey128& key, const SpRecordBase* record,
                        SpReadWriteSession& session);

// Time helpers (conversions from seconds and nanoseconds truncate).
SpTimeField MillisecondsToTimespec(uint64_t ms);
SpTimeField MicrosecondsToTimespec(uint64_t us);
SpTimeField NanosecondsToTimespec(uint64_t ns);
uint64_t TimespecToMilliseconds(const SpTimeField& t);
uint64_t TimespecToMicroseconds(const SpTimeField& t);
uint64_t TimespecToNanoseconds(const SpTimeField& t);
double TimespecToSeconds(const SpTimeField& t);
uint64_t SecondsToMilliseconds(double seconds);
bool SameTimespec(const SpTimeField& a, const SpTimeField& b);

}  // namespace tovi
