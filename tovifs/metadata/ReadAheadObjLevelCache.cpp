// The per-process read-ahead cache.
#include "tovifs/metadata/ReadAheadObjLevelCache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

#include "tovifs/clientfs/PathResolver.h"
#include "tovifs/clientfs/RemoteClientFS.h"
#include "tovifs/clientfs/SelectClientFS.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/StringUtils.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/ThreadPool.h"
#include "tovifs/metadata/FileLists.h"

namespace tovi {
namespace {

// Hands a process files that were opened before it asked for them, by learning the order in which
// it reads objects. Directory listings, a given file set or the command line of the process fill
// one map of entries and thread them through several orders. An open then looks up its path, takes
// a file held there or counts a miss, and enough misses start a search for the order the recent
// paths follow. Listings may be queued first; operations that depend on the orders take the queue
// in before they act. The public operations share one mutex, and the helpers ending in Locked
// expect it to be held.
constexpr char kS3Scheme[] = "s3://";
constexpr uint32_t kResolveForPrefetch = 15;

// Searching backwards from position 0 can match only at the very start, so this is a prefix test.
// The bare scheme with nothing after it passes too.
bool IsS3Path(const std::string& path) {
  return path.size() >= 5 && path.rfind(kS3Scheme, 0) == 0;
}

// A leading decimal number (blanks and a sign allowed, text after the digits ignored) within
// the signed 32-bit range.
bool ParseLeadingInt32(const std::string& text, int64_t* value) {
  // " 12abc" gives 12, while "abc", "- 5" and "2147483648" are refused and leave the output
  // untouched.
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t') {
    ++p;
  }
  const char* digits = p;
  if (*digits == '+' || *digits == '-') {
    ++digits;
  }
  // strtoll reports 0 when it finds no digits, so text without a number has to be turned away
  // before the call.
  if (!isdigit(static_cast<unsigned char>(*digits))) {
    return false;
  }
  const int saved = errno;
  // strtoll sets errno on overflow but does not clear it on success. It is zeroed first so that an
  // old ERANGE is not taken for this call's, and the caller's value is put back afterwards.
  errno = 0;
  char* end = nullptr;
  const long long parsed = strtoll(p, &end, 10);
  const bool range = errno != ERANGE && parsed >= INT32_MIN && parsed <= INT32_MAX;
  errno = saved;
  if (!range) {
    return false;
  }
  *value = parsed;
  return true;
}

}  // namespace

// The aggregate and the selector are kept as plain pointers that the cache does not delete, so
// they must outlive it. file_order_ is built from pool_, uri_map_ and settings_, which therefore
// have to be declared before it in the class. It reads the member pool_ because the parameter has
// already been moved from.
ReadAheadObjLevelCache::ReadAheadObjLevelCache(std::shared_ptr<ThreadPoolWrapper> pool,
                                               ClientFS* aggregate, SelectClientFS* selector,
                                               uint64_t process_id, ReadAheadSettings settings)
    : pool_(std::move(pool)),
      client_fs_(aggregate),
      selector_(selector),
      process_id_(process_id),
      settings_(settings),
      uri_map_(std::make_shared<UriMap>()),
      file_order_(std::make_unique<FileOrder>(pool_, uri_map_, settings_.chunk_size)),
      seq_detector_(5) {}

// Clearing the map closes the files still held, so this has to run while the file system that
// opened them still exists.
ReadAheadObjLevelCache::~ReadAheadObjLevelCache() {
  std::lock_guard<std::mutex> lock(mutex_);
  uri_map_->Clear();
}

void ReadAheadObjLevelCache::SetPathResolver(PathResolver resolver) {
  std::lock_guard<std::mutex> lock(mutex_);
  TakeInKeptLocked();  // the command line of the first listing is read with the old resolver
  resolver_ = std::move(resolver);
  // The cached location of the mount was worked out with the previous resolver, so it is dropped
  // and resolved again at the next use.
  shown_.reset();
}

void ReadAheadObjLevelCache::SetMountPoint(MountPointInfo mount) {
  std::lock_guard<std::mutex> lock(mutex_);
  TakeInKeptLocked();
  mount_ = std::move(mount);
  shown_.reset();
}

const MountPointInfo& ReadAheadObjLevelCache::Mount() const {
  return mount_ ? *mount_ : GetMountPointInfo();
}

// Turns a path as the process wrote it into an absolute one by text alone. "/a//b/./../c/" becomes
// "/a/c": the empty parts and "." are skipped and ".." removes "b". An empty result means the
// location is unknown.
std::string ReadAheadObjLevelCache::KernelPath(const std::string& path) const {
  if (path.empty()) {
    return std::string();
  }
  std::string joined = path;
  if (joined[0] != '/') {
    char cwd[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(process_id_) + "/cwd";
    // readlink does not terminate the buffer, so the text is taken by its length below. Process 0
    // counts as a failed look-up, and a link text that does not start with "/" names no usable
    // directory.
    const ssize_t length = process_id_ == 0 ? -1 : ::readlink(link.c_str(), cwd, sizeof(cwd) - 1);
    if (length <= 0 || cwd[0] != '/') {
      return std::string();
    }
    joined = std::string(cwd, static_cast<size_t>(length)) + "/" + joined;
  }
  // Only "/" separates: "..\x" is one name, as it is to the kernel. ".." above "/" stays at
  // "/". Links are not followed (a look-up in the mount would come back to this process); a
  // path whose text leaves the mount is simply not a candidate.
  std::vector<std::string> parts;
  size_t start = 0;
  // The bound is inclusive so that an empty last part is still visited; end + 1 then moves past
  // the size and stops the loop.
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) {
      end = joined.size();
    }
    const std::string part = joined.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& part : parts) {
    out += "/" + part;
  }
  return out.empty() ? std::string("/") : out;
}

// Maps a path of the process to its S3 location, or to an empty string when it has none that may
// be prefetched. The steps are the absolute path, the path inside the mount, the resolver or
// selector, and last the test that the result lies under what the mount shows.
std::string ReadAheadObjLevelCache::Resolve(const std::string& path) const {
  const std::string absolute = KernelPath(path);
  if (absolute.empty()) {
    return std::string();
  }
  const MountPointInfo& mount = Mount();
  std::string in_namespace = MountPathInNamespace(mount, absolute);
  if (in_namespace.empty()) {
    return std::string();  // not in this mount
  }
  // The core and the selector take a plain backslash for a separator; in a name it is written
  // in its name form, as the front end hands such names over.
  in_namespace = BackslashesToNameForm(in_namespace);
  std::string root = MountPathInNamespace(mount, mount.mount_point);
  auto resolve = [this](const std::string& given) -> std::string {
    // A resolver that was set replaces the selector entirely; its answer counts only when it is an
    // S3 location.
    if (resolver_) {
      std::string resolved = resolver_(given);
      return IsS3Path(resolved) ? resolved : std::string();
    }
    if (selector_ == nullptr) {
      return std::string();
    }
    const OptionSet& options = OptionSet::Global();
    ClientFS* serving = nullptr;
    std::string resolved =
        selector_->Resolve(given.c_str(), kResolveForPrefetch,
                           static_cast<int8_t>(options.urifile), options.cloud, &serving, nullptr);
    // The cast also yields null when no file system was reported as serving the path, so one test
    // covers that case and a file system of another type.
    auto* remote = dynamic_cast<RemoteClientFS*>(serving);
    if (remote == nullptr || remote->FsTypeName() != "s3" || !IsS3Path(resolved)) {
      return std::string();
    }
    return resolved;
  };
  const std::string resolved = resolve(in_namespace);
  if (resolved.empty()) {
    return resolved;
  }
  // A link of the bucket may lead elsewhere: the location must lie in the one the mount shows
  // (any S3 location when the mount shows the namespace above the buckets).
  if (!shown_) {
    // The location the mount shows, resolved once (under mutex_, as every caller holds it).
    std::string shown = resolve(root);
    while (shown.size() > 5 && shown.back() == '/') {
      shown.pop_back();
    }
    shown_ = shown;
  }
  const std::string& shown = *shown_;
  if (shown.size() > 5) {
    const bool inside = resolved == shown || (resolved.size() > shown.size() &&
                                              resolved.compare(0, shown.size(), shown) == 0 &&
                                              resolved[shown.size()] == '/');
    if (!inside) {
      LogPrintf(kLogDev, "read-ahead: %s leads to %s, outside %s", path.c_str(), resolved.c_str(),
                shown.c_str());
      return std::string();
    }
  }
  return resolved;
}

bool ReadAheadObjLevelCache::ListLiesInTheMount(const std::string& path) const {
  const std::string absolute = KernelPath(path);
  if (absolute.empty()) {
    return true;  // where it lies is unknown: it is not opened
  }
  return !MountPathInNamespace(Mount(), absolute).empty();
}

// Returns the file opened ahead for the path and gives up ownership of it, or null when none is
// held. A null leaves the cache usable unless failed_ was set on the way; after that, calls stop
// at the first check.
std::unique_ptr<ClientFile> ReadAheadObjLevelCache::getClientFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  TakeInKeptLocked();
  if (failed_ || disabled_ || !IsS3Path(path)) {
    return nullptr;
  }
  if (!cmdline_checked_) {
    ScanCommandLineLocked();
  }
  if (history_.size() >= kHistory) {
    history_.pop_front();
  }
  // The path is recorded before the look-up, so paths the map does not know are also part of the
  // history that DetectOrder() compares.
  history_.push_back(path);
  RemoteObjMeta* entry = uri_map_->Find(path);
  if (entry == nullptr) {
    LogPrintf(kLogDev, "Entry not found in the cache: %s", path.c_str());
    DetectSequenceLocked(path);
    return nullptr;
  }
  if (entry->file) {
    LogPrintf(kLogDev,
              "ReadAheadObjLevelCache::getClientFile(): cache hit (%s) - order is %d - "
              "detected: %d - dirlist: %p",
              path.c_str(), file_order_->Index(), order_detected_ ? 1 : 0,
              static_cast<void*>(dirlist_));
    // Without a detected order there is no window to move along, so the file is simply taken out.
    // The hint is cleared with it because it describes a file the entry no longer holds.
    if (!order_detected_ || dirlist_ == nullptr) {
      std::unique_ptr<ClientFile> file = std::move(entry->file);
      entry->hint = ReadHint{};
      return file;
    }
    std::unique_ptr<ClientFile> file;
    // The file leaves the entry here, before the window is filled again. If the refill then fails,
    // this function is the file's only owner and closes it before returning null.
    if (dirlist_->PruneCache(entry, &file) != 0) {
      LogPrintf(kLogWarning, "PruneCache() for %s failed", path.c_str());
      failed_ = true;
      return nullptr;
    }
    if (dirlist_->FillCacheAfterHit(client_fs_) != 0) {
      failed_ = true;
      if (file) {
        file->close();
      }
      return nullptr;
    }
    dirlist_->PreloadAfter(entry, kPreloadAhead);
    return file;
  }
  LogPrintf(kLogDev,
            "ReadAheadObjLevelCache::getClientFile(): cache miss (%s) - order is %d - misses: "
            "%llu/%ld",
            path.c_str(), file_order_->Index(), static_cast<unsigned long long>(misses_), 2L);
  // Misses on known entries with counts 0, 1 and 2 only raise the count, so the fourth is the
  // first to look for an order. A successful switch sets the count back to 0, and three more
  // misses must pass before the next search.
  if (misses_ <= 2) {
    ++misses_;
    return nullptr;
  }
  if (file_order_->DetectOrder(history_) <= 0) {
    LogPrintf(kLogTrace, "file_order_->DetectOrder() returned %d, setting order_detected_ = false",
              -1);
    // dirlist_ keeps pointing at the former order. Hits meanwhile take their file out directly,
    // and the next switch still finds the old window through that pointer.
    order_detected_ = false;
    ++misses_;
    return nullptr;
  }
  RemoteObjMetaList* old = dirlist_;
  dirlist_ = file_order_->List(file_order_->Index());
  std::set<RemoteObjMeta*> kept;
  if (old != nullptr) {
    // The window has to be collected before it is reset, since the reset forgets where it begins
    // and ends. FillCacheAfterSwitch() then keeps the files the new order reaches and closes the
    // rest.
    old->CollectWindow(kept);
    old->ResetWindow();
  }
  if (dirlist_ == nullptr || dirlist_->FillCacheAfterSwitch(client_fs_, entry, old, kept) != 0) {
    failed_ = true;
  } else {
    misses_ = 0;
    order_detected_ = true;
    dirlist_->PreloadAfter(entry, kPreloadAhead);
  }
  // A miss returns null even after a successful switch: prefetching begins with the entry after
  // the requested one, so the gain comes with the following opens.
  return nullptr;
}

void ReadAheadObjLevelCache::InsertToBatch(const std::string& directory,
                                           const DirListing& listing) {
  std::lock_guard<std::mutex> lock(mutex_);
  TakeInKeptLocked();
  InsertToBatchLocked(directory, listing);
}

// Queues a listing, so that the cost of sorting and linking it is put off until an operation needs
// the orders. When the queued entries exceed the limit, the oldest listings are inserted at once;
// a single listing above the limit therefore empties the whole queue, itself included.
void ReadAheadObjLevelCache::KeepListing(const std::string& directory, DirListing listing) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The size is read before the listing is moved into the queue, as it can't be relied on
  // afterwards.
  kept_entries_ += listing.size();
  kept_.emplace_back(directory, std::move(listing));
  while (kept_entries_ > kMaxKeptEntries && !kept_.empty()) {
    std::pair<std::string, DirListing> oldest = std::move(kept_.front());
    kept_.pop_front();
    kept_entries_ -= oldest.second.size();
    InsertToBatchLocked(oldest.first, oldest.second);
  }
}

// Inserts the queued listings oldest first, because the arrival orders depend on the sequence in
// which listings came. Callers run it before they change or read state, so the result is as if
// each listing had been inserted on arrival.
void ReadAheadObjLevelCache::TakeInKeptLocked() {
  while (!kept_.empty()) {
    std::pair<std::string, DirListing> oldest = std::move(kept_.front());
    kept_.pop_front();
    kept_entries_ -= oldest.second.size();
    InsertToBatchLocked(oldest.first, oldest.second);
  }
}

// Registers the children of a directory and links them into all five orders. It does nothing while
// a given file list is active, so walked entries do not mix with that list. A directory already
// expanded is ignored, which makes a repeated listing harmless to the orders.
void ReadAheadObjLevelCache::InsertToBatchLocked(const std::string& directory,
                                                 const DirListing& listing) {
  if (no_populate_ || failed_ || file_list_active_ || !IsS3Path(directory)) {
    return;
  }
  if (!cmdline_checked_) {
    ScanCommandLineLocked();
  }
  std::string path = directory;
  if (path.back() != '/') {
    path += '/';
  }
  const std::string key = path.substr(0, path.size() - 1);
  RemoteObjMeta* parent = uri_map_->Find(key);
  // A directory the map does not know was not reached from a listing taken in earlier, so the
  // orders are reset and it becomes the parent to splice behind. If stat fails it is still
  // registered, but not marked as a directory.
  if (parent == nullptr) {
    file_order_->ResetAll();
    auto entry = std::make_unique<RemoteObjMeta>();
    entry->uri = key;
    PosixStat st;
    entry->dir = client_fs_ != nullptr && client_fs_->stat(key.c_str(), st, false, nullptr) == 0 &&
                 S_ISDIR(st.st_mode);
    parent = uri_map_->Register(std::move(entry));
    for (int index = 0; index < kOrderSlots; ++index) {
      file_order_->List(index)->Append(parent);
    }
    parent->expanded = true;
  } else if (parent->expanded) {
    return;
  }

  // Register the children (once each, whatever the listing repeats).
  std::deque<const NFSEntry*> children;
  std::map<const NFSEntry*, RemoteObjMeta*> entries;
  std::set<RemoteObjMeta*> seen;
  for (const auto& item : listing) {
    if (!item || !item->attrib || item->name.empty() || item->name == "." || item->name == "..") {
      continue;
    }
    const std::string full = path + item->name;
    const bool is_dir = item->attrib->type == kNfsDirectory;
    RemoteObjMeta* child = uri_map_->Find(full);
    if (child == nullptr) {
      auto entry = std::make_unique<RemoteObjMeta>();
      entry->uri = full;
      entry->inode = item->fileid;
      entry->size = item->attrib->size;
      entry->dir = is_dir;
      child = uri_map_->Register(std::move(entry));
    } else if (!child->dir && is_dir) {
      child->CloseFile();
      child->inode = item->fileid;
      child->size = item->attrib->size;
      child->dir = true;
      child->expanded = false;
    }
    // Two listing items with the same name lead to the same entry; only the first is kept, so no
    // entry is placed twice.
    if (child != nullptr && seen.insert(child).second) {
      children.push_back(item.get());
      entries[item.get()] = child;
    }
  }

  using SortRule = RemoteObjMetaList::SortRule;
  // Builds the sorted children in a separate list of the same slot and links that right after the
  // parent. With the order d1, d2, a listing of d1 gives d1, its children, d2, which is how a
  // depth-first walk meets them.
  auto place = [&](int index, SortRule rule) {
    std::deque<const NFSEntry*> sorted = children;
    RemoteObjMetaList::SortListing(sorted, rule);
    std::unique_ptr<RemoteObjMetaList>& pending = file_order_->Pending(index);
    pending = file_order_->List(index)->Clone(true);
    for (const NFSEntry* item : sorted) {
      pending->Append(entries[item]);
    }
    file_order_->List(index)->SpliceAfter(parent, *pending);
    pending.reset();
  };
  place(1, SortRule::kInode);
  // Both name orders get the same sorted input and differ in how they place directories. For a
  // directory a and files b and c, order 0 gives b, c, a and order 4 gives a, b, c.
  place(0, SortRule::kName);
  place(4, SortRule::kName);
  // The arrival orders take the children in listing order, not next to the parent. Lists 2 and 3
  // share one link slot but have their own ends, so both are told of each entry.
  for (const NFSEntry* item : children) {
    file_order_->List(2)->Append(entries[item]);
    file_order_->List(3)->Append(entries[item]);
  }
  parent->expanded = true;
}

// Returns 0 when the command was carried out and -1 for an unknown command or a refused value.
// Queued listings are taken in first, so "no_populate" affects only listings that arrive after it.
int ReadAheadObjLevelCache::HandleCommand(const std::string& command, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  TakeInKeptLocked();
  if (command == "disable") {
    disabled_ = value == "1";
    return 0;
  }
  if (command == "no_populate") {
    no_populate_ = value == "1";
    return 0;
  }
  if (command == "thread_count") {
    int64_t count = 0;
    if (!ParseLeadingInt32(value, &count)) {
      return -1;
    }
    // The shared reader pool grows to the asked size (never past kMaxThreadCount, never
    // below the workers it has started).
    const int64_t wanted = std::min<int64_t>(std::max<int64_t>(count, kMinThreadCount),
                                             kMaxThreadCount);
    // Without a pool the clamped figure itself is recorded; with one, what the pool reports back.
    thread_count_ = pool_ && pool_->Pool() ? pool_->Pool()->SetMaxThreads(wanted) : wanted;
    return 0;
  }
  if (command == "fileset") {
    if (value.size() > settings_.max_fileset_bytes) {
      LogPrintf(kLogWarning, "fileset of %zu bytes refused (at most %llu)", value.size(),
                static_cast<unsigned long long>(settings_.max_fileset_bytes));
      return -1;
    }
    LoadFileSetLocked(value);
    return 0;
  }
  return -1;
}

// Registers a path already checked with stat and appends it to one order only. A path the map
// already holds is refused and returns false, so a name given twice keeps its first place.
bool ReadAheadObjLevelCache::AddStatEntryLocked(const std::string& path, const PosixStat& st,
                                                int index) {
  auto entry = std::make_unique<RemoteObjMeta>();
  entry->uri = path;
  entry->size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  entry->dir = S_ISDIR(st.st_mode);
  RemoteObjMeta* registered = uri_map_->Register(std::move(entry));
  if (registered == nullptr) {
    return false;
  }
  file_order_->List(index)->Append(registered);
  return true;
}

// Makes a list of known files the current order and starts prefetching from its head without
// waiting for misses. From then on listings are ignored, and hits move the window because the
// order counts as detected.
void ReadAheadObjLevelCache::ActivateLocked(int index) {
  file_order_->SetIndex(index);
  dirlist_ = file_order_->List(index);
  if (dirlist_->Head() != nullptr) {
    dirlist_->FillCache(client_fs_, dirlist_->Head());
  }
  file_list_active_ = true;
  order_detected_ = true;
}

// Loads the given paths, in their given order, into order 3, which does not expand directories.
// Paths that do not resolve or cannot be found are skipped; if none remains, the orders stay reset
// and nothing is activated.
void ReadAheadObjLevelCache::LoadFileSetLocked(const std::string& value) {
  file_set_ = value;
  file_order_->ResetAll();
  int loaded = 0;
  for (const std::string& path : SplitFileSet(value)) {
    const std::string resolved = Resolve(path);
    if (resolved.empty() || client_fs_ == nullptr) {
      continue;
    }
    PosixStat st;
    if (client_fs_->stat(resolved.c_str(), st, false, nullptr) != 0) {
      LogPrintf(kLogDev, "Problem calling stat on: %s", resolved.c_str());
      continue;
    }
    AddStatEntryLocked(resolved, st, 3);
    ++loaded;
  }
  if (loaded > 0) {
    ActivateLocked(3);
  }
}

// Looks in the arguments of the process for the objects it is going to read. For rsync that is the
// list named by --files-from= joined to the source argument; for other programs each argument that
// resolves to an existing object counts.
void ReadAheadObjLevelCache::ScanCommandLineLocked() {
  // Set before any early return, so the arguments are read at most once even when the scan finds
  // nothing.
  cmdline_checked_ = true;
  std::vector<std::string> arguments;
  if (process_id_ == 0 || process_id_ > static_cast<uint64_t>(INT32_MAX) ||
      !ReadProcessArguments(static_cast<pid_t>(process_id_), settings_.max_arguments_bytes,
                            &arguments)) {
    return;
  }
  constexpr char kFilesFrom[] = "--files-from=";
  constexpr size_t kFilesFromLength = sizeof(kFilesFrom) - 1;
  int read = 0;
  bool rsync = false;
  bool have_list = false;
  std::string list_path;
  std::string before;
  std::string current;
  int counted = 0;
  for (const std::string& argument : arguments) {
    // After the loop, before holds the last argument but one. In "rsync --files-from=l src/ dst"
    // that is "src/", the source the listed names belong to.
    before = current;
    current = argument;
    if (argument.empty()) {
      continue;
    }
    // The first argument that is not empty is the program itself; it decides the mode and is not
    // treated as a path.
    if (read++ == 0) {
      rsync = argument.find("rsync") != std::string::npos;
      continue;
    }
    if (rsync) {
      const size_t at = argument.find(kFilesFrom);
      if (argument.size() >= kFilesFromLength && at != std::string::npos) {
        list_path = argument.substr(at + kFilesFromLength);
        have_list = true;
      }
      continue;
    }
    const std::string resolved = Resolve(argument);
    if (resolved.empty() || client_fs_ == nullptr) {
      continue;
    }
    PosixStat st;
    if (client_fs_->stat(resolved.c_str(), st, false, nullptr) != 0) {
      LogPrintf(kLogDev, "Problem calling stat on: %s", resolved.c_str());
      continue;
    }
    ++counted;  // only objects that are there: "-c" or a pattern in the mount is none
    AddStatEntryLocked(resolved, st, 2);
  }
  bool list_done = false;
  if (have_list && !list_path.empty() && client_fs_ != nullptr) {
    std::string source = Resolve(before);
    if (source.empty()) {
      return;
    }
    // The names are joined below without a separator, so the slash between source and name has to
    // come from the name.
    while (source.size() > 5 && source.back() == '/') {
      source.pop_back();
    }
    if (ListLiesInTheMount(list_path)) {
      // Opened through the kernel it would come back to this process, from inside the request
      // that is scanning the command line: the list is not read.
      LogPrintf(kLogDev, "rsync entries of %s not read: the list lies in the mount",
                list_path.c_str());
      return;
    }
    std::vector<std::string> paths;
    const int fd = OpenProcessFile(static_cast<pid_t>(process_id_), list_path);
    const int64_t names = fd < 0 ? -1 : ReadFileListFd(fd, settings_.max_file_list_bytes, &paths);
    if (fd >= 0) {
      ::close(fd);
    }
    if (names < 0) {
      LogPrintf(kLogDev, "Problem reading rsync entries from: %s", list_path.c_str());
      return;
    }
    list_done = true;
    for (const std::string& name : paths) {
      const std::string full = source + name;
      PosixStat st;
      if (client_fs_->stat(full.c_str(), st, false, nullptr) != 0) {
        LogPrintf(kLogDev, "Problem calling stat on: %s", full.c_str());
        // One name that cannot be found gives up the whole list. The entries added so far stay in
        // order 2, but it is not activated, since counted remains 0 for rsync.
        list_done = false;
        break;
      }
      AddStatEntryLocked(full, st, 2);
    }
  }
  // Three existing objects are needed: "cat a b c" activates the order when all three are in the
  // mount, while "cat a b" only leaves its entries registered.
  if (counted > 2 || list_done) {
    ActivateLocked(2);
  }
}

// Runs for opened paths the map does not know. Once the recent paths form a numbered sequence, it
// lists their directory and queues the files whose names share the prefix and carry a number.
void ReadAheadObjLevelCache::DetectSequenceLocked(const std::string& path) {
  seq_detector_.Push(path);
  if (!seq_detector_.IsNumberedSequence()) {
    return;
  }
  LogPrintf(kLogDev, "Sequential access detected: %s", path.c_str());
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || client_fs_ == nullptr) {
    return;
  }
  const std::string directory = path.substr(0, slash + 1);
  const std::string prefix = seq_detector_.NumberPrefix(path.substr(slash + 1));
  DirListing listing;
  if (client_fs_->readDir(directory.c_str(), listing, false) != 0) {
    return;
  }
  // Keyed by number, so the files come out in numeric order: number 2 before 10, where byte order
  // would put "10" first. Of two names with the same number, the one listed later replaces the
  // other.
  std::map<int32_t, std::pair<std::string, uint64_t>> sequence;
  for (const auto& item : listing) {
    if (!item || (!prefix.empty() && item->name.rfind(prefix, 0) != 0)) {
      continue;
    }
    int32_t number = 0;
    if (!seq_detector_.SplitNumberedName(item->name, nullptr, &number)) {
      continue;
    }
    sequence[number] = {item->name, item->attrib ? item->attrib->size : 0};
  }
  SeqFifoAddLocked(directory, sequence);
}

// Appends the sequence to order 2 and makes that the current list. No file is opened here and
// order_detected_ stays as it was. Paths already known are placed again without a second
// registration.
void ReadAheadObjLevelCache::SeqFifoAddLocked(
    const std::string& directory,
    const std::map<int32_t, std::pair<std::string, uint64_t>>& sequence) {
  if (sequence.empty()) {
    return;
  }
  for (const auto& [number, item] : sequence) {
    const std::string path = directory + item.first;
    LogPrintf(kLogDev, "SEQ FIFO: Adding %s with size %lu", path.c_str(),
              static_cast<unsigned long>(item.second));
    RemoteObjMeta* entry = uri_map_->Find(path);
    if (entry == nullptr) {
      auto made = std::make_unique<RemoteObjMeta>();
      made->uri = path;
      made->size = item.second;
      entry = uri_map_->Register(std::move(made));
    }
    file_order_->List(2)->Append(entry);
  }
  file_order_->SetIndex(2);
  dirlist_ = file_order_->List(2);
}

// This and the other const getters leave queued listings alone, because inserting a listing
// changes none of the values they return.
bool ReadAheadObjLevelCache::Disabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return disabled_;
}
bool ReadAheadObjLevelCache::NoPopulate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return no_populate_;
}
bool ReadAheadObjLevelCache::Failed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}
// Not const: taking in a queued listing may scan the command line, which can activate a file list
// and so change the answer. The same holds for the order and miss getters below.
bool ReadAheadObjLevelCache::FileListActive() {
  std::lock_guard<std::mutex> lock(mutex_);
  TakeInKeptLocked();
  return file_list_active_;
}
bool ReadAheadObjLevelCache::OrderDetected() {
  std::lock_guard<std::mutex> lock(mutex_);
  TakeInKeptLocked();
  return order_detected_;
}
int ReadAheadObjLevelCache::OrderIndex() {
  std::lock_guard<std::mutex> lock(mutex_);
  TakeInKeptLocked();
  return file_order_->Index();
}
int64_t ReadAheadObjLevelCache::ThreadCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return thread_count_;
}
std::string ReadAheadObjLevelCache::FileSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_set_;
}
uint64_t ReadAheadObjLevelCache::Misses() {
  std::lock_guard<std::mutex> lock(mutex_);
  TakeInKeptLocked();
  return misses_;
}

std::vector<std::string> ReadAheadObjLevelCache::OrderUris(int index) {
  std::lock_guard<std::mutex> lock(mutex_);
  TakeInKeptLocked();
  std::vector<std::string> out;
  // An index for which List() gives null produces an empty result.
  if (RemoteObjMetaList* list = file_order_->List(index)) {
    for (RemoteObjMeta* e : list->Entries()) {
      out.push_back(e->uri);
    }
  }
  return out;
}

std::vector<std::string> ReadAheadObjLevelCache::PrefetchedUris() {
  std::lock_guard<std::mutex> lock(mutex_);
  TakeInKeptLocked();
  std::vector<std::string> out;
  // An entry is linked into several orders, so each path is reported once, at the first order that
  // reaches it.
  std::set<std::string> seen;
  for (int index : {0, 1, 2, 4}) {
    for (RemoteObjMeta* e : file_order_->List(index)->Entries()) {
      if (e->file && seen.insert(e->uri).second) {
        out.push_back(e->uri);
      }
    }
  }
  return out;
}

}  // namespace tovi
