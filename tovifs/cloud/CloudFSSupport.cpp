/*
 * Support code for file systems over cloud buckets: it turns listing records into stat results,
 * tells the user about buckets without POSIX attributes and about credential failures, and packs a
 * caller's extended attributes into one text value and back. Directory creation is covered from
 * two sides: one part waits until a create mark clears, another retries the marker write, and
 * MarkerTasks counts markers in flight so that an exit can wait for them. Notices are remembered
 * in mutex-guarded process-wide sets, which keeps repeats quiet. Several helpers report failure
 * through errno, while ChangeUserXattr returns the error number itself.
 */
#include "tovifs/cloud/CloudFSSupport.h"

#include <sys/stat.h>
#include <linux/limits.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/win32/PosixShims.h"
#include "tovifs/cloud/CloudClient.h"
#include "tovifs/files/WriteCache.h"
#include "tovifs/foundation/CloudOptions.h"
#include "tovifs/metadata/CommonCacheMetadata.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/Utilities.h"

namespace tovi {

// The set insertion decides under the lock which caller speaks, so concurrent first uses of a
// bucket still give one notice per process. The printing happens after the lock is released.
void NoteBucketWithoutPosix(const std::string& bucket) {
  static std::mutex mutex;
  static std::set<std::string> told;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!told.insert(bucket).second) return;
  }
  const std::string text =
      bucket +
      " keeps no POSIX attributes: files and directories are made, written, moved and removed "
      "with default modes and the time they are stored; symbolic and hard links are refused "
      "(Operation not permitted), chmod, chown and other times too (Operation not supported). "
      "`tovimgr setposix " +
      bucket + " true` turns them on";
  std::fprintf(stderr, "tovifs: %s\n", text.c_str());
  LogPrintf(kLogWarning, "%s", text.c_str());
}

namespace {
std::mutex g_credential_mutex;  // guards g_credential_failures and g_credential_told
std::map<std::string, std::string> g_credential_failures;
std::set<std::string> g_credential_told;
}  // namespace

void NoteCredentialFailure(const std::string& bucket, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(g_credential_mutex);
    // Stored before the repeat check below, so CredentialFailureOf returns the latest text even
    // when nothing is printed for it.
    g_credential_failures[bucket] = text;
    // Told once per kind of failure: the transport's words carry times ("after 3 ms") that
    // differ from one try to the next.
    std::string kind = bucket + "\n";
    // Digits are dropped from the text only: "after 3 ms" and "after 12 ms" give the same key,
    // while buckets "b1" and "b2" stay apart because the bucket name goes in whole.
    for (const char c : text) {
      if (c < '0' || c > '9') kind.push_back(c);
    }
    if (!g_credential_told.insert(kind).second) return;
  }
  std::fprintf(stderr, "tovifs: %s: %s\n", bucket.c_str(), text.c_str());
}

// Returns a copy made under the lock, or an empty string when no failure was noted. Entries are
// never erased, so the text may describe a failure that has since passed.
std::string CredentialFailureOf(const std::string& bucket) {
  std::lock_guard<std::mutex> lock(g_credential_mutex);
  auto it = g_credential_failures.find(bucket);
  return it == g_credential_failures.end() ? std::string() : it->second;
}

// errno is captured at construction, so build the object before any call that may overwrite it.
SavedErrno::SavedErrno() : value_(errno) {}
void SavedErrno::Restore() const { errno = value_; }

std::string TrailingSlash(std::string text) {
  if (text.empty() || text.back() != '/') text.push_back('/');
  return text;
}

// Strips all slashes at the end, not just one: "a//" gives "a", and "/" gives an empty string.
std::string NoTrailingSlash(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string CloudPathParent(const std::string& cloud_path) {
  const std::string path = NoTrailingSlash(cloud_path);
  const size_t scheme = path.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t cut = path.rfind('/');
  if (cut == std::string::npos || cut < start) return path;
  return path.substr(0, cut);
}

bool NamesBucketOnly(const CLOUDURI& location) {
  return location.name.empty() && (location.prefix.empty() || location.prefix == "/");
}

namespace {
// 1234 ms becomes 1 s and 234000000 ns.
PosixTime FromMillis(uint64_t ms) {
  PosixTime t;
  t.tv_sec = static_cast<int64_t>(ms / 1000);
  t.tv_nsec = static_cast<int64_t>(ms % 1000) * 1000000;
  return t;
}
}  // namespace

uint64_t InodeOfRecord(const CloudList::TransportRecord& record) { return record.InodeNumber(); }

void StatFromRecord(const CloudList::TransportRecord& record, uint32_t device, PosixStat& st) {
  st = PosixStat{};
  st.st_dev = device;
  st.st_ino = InodeOfRecord(record);
  st.st_mode = record.DefaultMode();
  st.st_nlink = 1;
  st.st_size = static_cast<int64_t>(record.size());
  if (const CloudList::TransportStat* posix = record.StatInfo()) {
    st.st_uid = posix->uid;
    st.st_gid = posix->gid;
    // The access time is filled from the modification time.
    st.st_atim = {posix->mtime.sec, posix->mtime.nsec};
    st.st_mtim = {posix->mtime.sec, posix->mtime.nsec};
    st.st_ctim = {posix->ctime.sec, posix->ctime.nsec};
  } else {
    // Without POSIX attributes the owner and group stay 0 from the reset above, and all three
    // times come from the record's single millisecond time.
    st.st_atim = st.st_mtim = st.st_ctim = FromMillis(record.time());
  }
  // A modification time of 0 seconds counts as not set and is replaced by the change time.
  if (st.st_mtim.tv_sec == 0) st.st_mtim = st.st_ctim;
}

// A directory that all may read and enter but whose mode lets nobody write. Size and times stay 0.
void StatOfTop(uint32_t device, uint64_t inode, PosixStat& st) {
  st = PosixStat{};
  st.st_dev = device;
  st.st_ino = inode;
  st.st_mode = S_IFDIR | 0555;
  st.st_nlink = 1;
}

void ListPairedBuckets(const std::string& provider, DirListing& listing) {
  TransportList records;
  CloudClient::ScanBucketStore(records, provider);
  // Also keeps begin() + 1 below within the list.
  if (records.empty()) return;
  const TransportList entries(records.begin() + 1, records.end());  // without "."
  CommonCacheMetadataHybrid::AppendNfsEntries(listing, entries);
}

// Returns 0 once no mark is set, which says that the create ended, not that it succeeded. On
// timeout it returns -1 with errno EIO.
int WaitForCreateMark(CommonCacheMetadataMap& cache, const std::string& path,
                      std::chrono::milliseconds limit) {
  if (!cache.CheckCreateRequested(path)) return 0;
  LogPrintf(kLogTrace, "Waiting for create to complete %s", path.c_str());
  const auto until = std::chrono::steady_clock::now() + limit;
  // The create ends with a request of its own (a directory's marker takes one round trip):
  // the first looks come soon, so that a mkdir inside a directory just made (tar, cp -r,
  // mkdir -p) waits about that round trip, not a whole 10 ms step.
  std::chrono::microseconds pause{250};
  while (cache.CheckCreateRequested(path)) {
    if (std::chrono::steady_clock::now() >= until) {
      LogPrintf(kLogError, "Create of %s did not complete in time", path.c_str());
      errno = EIO;
      return -1;
    }
    std::this_thread::sleep_for(pause);
    // The pauses run 250, 500, 1000, 2000, 4000, 8000 and then 10000 microseconds. The limit is
    // checked before each pause, so the wait can overrun it by about one pause.
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
  return 0;
}

// Calls `write` at least once and repeats it after growing pauses, for at most 45 seconds or the
// cache's retry time if that is shorter. It blocks the calling thread meanwhile. `write` must
// return 0 on success and set errno otherwise.
int WriteDirectoryMarker(const std::function<int()>& write, const std::string& directory) {
  constexpr std::chrono::milliseconds kLongest{45000};
  WriteCache* cache = WriteCache::Instance();
  const auto deadline = std::chrono::steady_clock::now() + std::min(cache->RetryTime(), kLongest);
  // The floor of 10 ms matters because a delay of 0 would stay 0 when doubled, and the loop would
  // retry without pause.
  std::chrono::milliseconds delay = std::max(cache->RetryDelay(), std::chrono::milliseconds(10));
  while (true) {
    if (write() == 0) return 0;
    // Saved at once, since later calls may change errno and the caller must get the error of the
    // last write.
    const int error = errno;
    // Gives up now if the next try would start at or after the deadline, rather than sleeping
    // first for nothing.
    if (std::chrono::steady_clock::now() + delay >= deadline) {
      errno = error;
      return -1;
    }
    LogPrintf(kLogWarning, "The directory marker of %s was not written (errno %d): it is tried "
              "again", directory.c_str(), error);
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, std::chrono::milliseconds(10000));
  }
}

void ReportMarkerGivenUp(const std::string& directory, int error) {
  LogPrintf(kLogError, "The directory marker of %s was given up (errno %d): the directory could "
            "not be kept in the bucket; make it again", directory.c_str(), error);
}

void MarkerTasks::Begin(const std::string& directory) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.insert(directory);
}

// One End removes at most one entry, and an End without a matching Begin removes nothing. Waiters
// are woken after the lock is released and check for themselves whether anything is still pending.
void MarkerTasks::End(const std::string& directory) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = pending_.find(directory);
    if (it != pending_.end()) pending_.erase(it);
  }
  changed_.notify_all();
}

// True when nothing is pending, at once or within the limit. A Begin during the wait prolongs it,
// since the whole set must be empty.
bool MarkerTasks::WaitIdle(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return pending_.empty(); });
}

// The caller must hold mutex_. At most eleven names are copied, however many are pending.
std::vector<std::string> MarkerTasks::NamesLocked() const {
  std::vector<std::string> names;
  for (const std::string& directory : pending_) {
    names.push_back(directory);
    if (names.size() > 10) break;  // FirstNames says "..." after ten
  }
  return names;
}

bool MarkerTasks::WaitAtExit(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  if (pending_.empty()) return true;
  SayExitWait(pending_.size(), "directory markers", NamesLocked());
  // The wait releases the mutex, which lets End make progress. It is held again afterwards, so the
  // count and names logged below are those still pending.
  if (changed_.wait_for(lock, limit, [this] { return pending_.empty(); })) return true;
  LogPrintf(kLogError, "%zu directory markers were not stored before the exit: %s; those "
            "directories could not be kept in the bucket", pending_.size(),
            FirstNames(NamesLocked()).c_str());
  return false;
}

void FillBucketStatfs(StatfsRecord& record, uint32_t fs_id, uint64_t max_name) {
  record = StatfsRecord{};
  record.f_type = win32::kStatfsTypeOther;
  record.f_bsize = win32::kStatfsBlockSize;
  // A nominal size, not a measured one: 2^50 / 512 = 2^41 blocks, all reported free, so that
  // programs checking for space before writing do not refuse.
  record.f_blocks = (uint64_t{1} << 50) / 512;
  record.f_bfree = record.f_blocks;
  record.f_bavail = record.f_blocks;
  record.f_files = record.f_blocks;
  record.f_ffree = record.f_blocks;
  record.f_fsid = fs_id;
  record.f_namelen = max_name;
}

}  // namespace tovi

namespace tovi {

ListingSettings ListingSettingsOf(const Credentials& c) {
  ListingSettings s;
  // None is passed on as NotSet, so the listing gets the same value for both.
  s.posixMode = c.posix_mode == Credentials::None ? Credentials::NotSet : c.posix_mode;
  s.backgroundListingDisabled = c.no_background_listing;
  s.splitAt = c.split_at;
  s.maxPath = c.max_path_size;
  s.maxPathElement = c.max_path_element_size;
  s.forcePosix = IsPosixForced();
  return s;
}

PartSizeOptions PartSizeOptionsOf(const Credentials& c) {
  PartSizeOptions o;
  o.part_size_mb = c.part_size_mb;
  o.min_part_size_mb = c.min_part_size_mb;
  o.max_part_size_mb = c.max_part_size_mb;
  o.part_inc_interval = c.part_inc_interval;
  return o;
}

// ---- the caller's own extended attributes ----

namespace {

// Leads the encoded text. DecodeUserXattrs refuses text without it, so changing it makes values
// already stored unreadable.
constexpr char kUserXattrsFormat[] = "1:";

bool StartsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Four bytes, lowest first: 300 is written as 2C 01 00 00. The length must fit in 32 bits.
void PutLength(std::string& out, size_t n) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
}

// Needs `at` no larger than in.size(), as the subtraction is unsigned. True also means that `n`
// bytes follow, so the caller can take them without another check.
bool TakeLength(const std::string& in, size_t& at, size_t& n) {
  if (in.size() - at < 4) return false;
  n = 0;
  for (int i = 0; i < 4; ++i) {
    // The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended into the
    // higher bits.
    n |= static_cast<size_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  }
  at += 4;
  return in.size() - at >= n;
}

// Each character adds 6 bits, and a byte is taken out once 8 are there. "TQ==" collects 12 bits,
// gives the byte 0x4D and drops the 4 left over. After the first '=' only more '=' may follow;
// their number is not checked.
bool Base64Decode(const std::string& text, std::string& out) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.clear();
  uint32_t bits = 0;
  int count = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    const size_t v = kAlphabet.find(text[i]);
    if (v == std::string::npos) return false;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  for (; i < text.size(); ++i) {
    if (text[i] != '=') return false;
  }
  return true;
}

}  // namespace

bool IsControlXattrName(const char* name) {
  return StartsWith(name, "user.qb.") || std::strcmp(name, "qb.dircacheReset") == 0;
}

// name[5] is read only after the five characters of "user." matched, so it is at worst the
// terminator. The bare prefix is no name.
bool IsUserXattrName(const char* name) {
  return StartsWith(name, "user.") && name[5] != '\0' && !IsControlXattrName(name);
}

bool IsStorableUserXattrName(const std::string& name) {
  // The NUL test must look at the whole string, because IsUserXattrName sees only the part before
  // the first NUL.
  return name.size() <= XATTR_NAME_MAX && name.find('\0') == std::string::npos &&
         IsUserXattrName(name.c_str());
}

// Each name and value follows its own length, so values may hold any bytes. "user.a" = "hi" makes
// a blob of 4 + 6 + 4 + 2 = 16 bytes before Base64.
std::string EncodeUserXattrs(const UserXattrSet& set) {
  std::string blob;
  for (const auto& [name, value] : set) {
    PutLength(blob, name.size());
    blob += name;
    PutLength(blob, value.size());
    blob += value;
  }
  return kUserXattrsFormat + Base64EncodeToString(blob.data(), blob.size());
}

// On false the set may already hold the entries read before the damage, so use it only after true.
// "1:" alone decodes to an empty set.
bool DecodeUserXattrs(const std::string& text, UserXattrSet& set) {
  set.clear();
  if (text.rfind(kUserXattrsFormat, 0) != 0) return false;
  std::string blob;
  if (!Base64Decode(text.substr(std::strlen(kUserXattrsFormat)), blob)) return false;
  size_t at = 0;
  while (at < blob.size()) {
    size_t n = 0;
    if (!TakeLength(blob, at, n)) return false;
    std::string name = blob.substr(at, n);
    at += n;
    if (!TakeLength(blob, at, n)) return false;
    // The value is another client's metadata: a name setxattr could not have stored (another
    // namespace, a control name, an embedded NUL that would list as two names, longer than a
    // name may be) is left out, so that neither a listing nor a read shows it.
    if (IsStorableUserXattrName(name)) set[std::move(name)] = blob.substr(at, n);
    // Moves past the value of a skipped name too, or the next length would be read from the middle
    // of it.
    at += n;
  }
  return true;
}

bool AnswerUserXattr(const UserXattrSet& set, const char* name, void* buffer, size_t& size) {
  auto it = set.find(name);
  if (it == set.end()) {
    errno = ENODATA;
    return false;
  }
  // A null buffer with size 0 only asks for the length. For a 5-byte value, size 3 fails with
  // ERANGE and leaves `size` as it was, while size 16 copies the bytes and sets `size` to 5.
  if (buffer != nullptr || size != 0) {
    if (buffer == nullptr || it->second.size() > size) {
      errno = ERANGE;
      return false;
    }
    std::memcpy(buffer, it->second.data(), it->second.size());
  }
  size = it->second.size();
  return true;
}

// Returns 0 or an error number and does not set errno. The checks come before the change, so the
// set is untouched on failure.
int ChangeUserXattr(UserXattrSet& set, const std::string& name, const std::string& value,
                    int flags, bool remove) {
  const bool present = set.count(name) != 0;
  if ((flags & XATTR_CREATE) != 0 && present) return EEXIST;
  if ((remove || (flags & XATTR_REPLACE) != 0) && !present) return ENODATA;
  if (remove) {
    set.erase(name);
  } else {
    set[name] = value;
  }
  return 0;
}

namespace {

// Whether `name` is named for the first time in this process (the first 1,000 names are kept).
bool FirstTimeShadowed(const std::string& name) {
  static std::mutex mutex;  // guards named
  static std::set<std::string> named;
  std::lock_guard<std::mutex> lock(mutex);
  // Once full, it answers false even for new names, which bounds both the memory and the number of
  // warnings.
  if (named.size() >= 1000) {
    return false;
  }
  return named.insert(name).second;
}

}  // namespace

// Compares only entries from `from` on; those before it are neither checked nor moved. The order
// is kept: file a, directory a, file b becomes directory a, file b, and 1 is returned.
size_t DropFilesShadowedByDirectories(TransportList& out, size_t from) {
  // Fewer than two entries cannot clash. This also covers `from` beyond the end, where the resize
  // below would otherwise lengthen the list.
  if (out.size() <= from + 1) {
    return 0;
  }
  std::set<std::string> directories;
  for (size_t i = from; i < out.size(); ++i) {
    if (out[i] != nullptr && out[i]->kind() == 'D' && out[i]->baseName() != ".") {
      directories.insert(out[i]->baseName());
    }
  }
  size_t dropped = 0;
  size_t kept = from;
  for (size_t i = from; i < out.size(); ++i) {
    TransportPtr& record = out[i];
    if (record != nullptr && record->kind() == 'F' && directories.count(record->baseName()) != 0) {
      // Only the first file dropped in a call can be logged. The test order also keeps later ones
      // from being recorded as named, so they can still be reported by another call.
      if (dropped++ == 0 && FirstTimeShadowed(record->name())) {
        LogPrintf(kLogWarning,
                  "The object %s is hidden by the directory of the same name (objects below "
                  "it are stored too); the directory is shown",
                  record->name().c_str());
      }
      continue;
    }
    // `kept` never passes `i`, so a slot is overwritten only after its own record has been
    // handled.
    if (kept != i) {
      out[kept] = std::move(record);
    }
    ++kept;
  }
  out.resize(kept);
  return dropped;
}

// The caller's `size` picks the integer width: 1, 2 and 8 are used as given, 3 is written as 2
// bytes, and other sizes as 4, for which the buffer must have room. `size` returns the bytes
// written.
void WriteBucketFlag(void* buffer, uint64_t& size, bool found) {
  const uint64_t value = found ? 1 : 0;
  // The argument's type sets how many bytes are copied, and memcpy lets the buffer have any
  // alignment.
  const auto put = [buffer](auto v) { std::memcpy(buffer, &v, sizeof v); };
  if (size == 1) {
    put(static_cast<uint8_t>(value));
  } else if (size == 2 || size == 3) {
    put(static_cast<uint16_t>(value));
    size = 2;
  } else if (size == 8) {
    put(value);
  } else {
    put(static_cast<uint32_t>(value));
    size = 4;
  }
}

}  // namespace tovi
