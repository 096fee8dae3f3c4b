// Each FUSE request as the sequence of interface-table callbacks a Windows kernel would send
// (the sequences are listed in WinFsp.h). libfuse's high-level API answers every request exactly
// once with the value a handler returns; handlers here return 0, a byte count or -errno, and no
// exception leaves them.
#define FUSE_USE_VERSION 314
#include <fcntl.h>
#include <fuse.h>
#include <linux/fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/winfsp/FuseVolume_internal.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace tovi {
namespace {

constexpr ULONG kDirectoryPageSize = 16 * 1024;
// The block size shown for a directory (see FillStat).
constexpr blksize_t kDirectoryBlockSize = 256 * 1024;
constexpr size_t kSecurityBufferSize = 1024;
constexpr size_t kMaxEaValue = 0xFFFF;
constexpr size_t kMaxEaName = 0xFF;
// A symbolic link of the longest target (4,095 units) names it twice in its reparse buffer.
constexpr size_t kReparseBufferSize = 32 * 1024;

constexpr UINT32 kReadAccess =
    FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | READ_CONTROL | SYNCHRONIZE;
constexpr UINT32 kWriteAccess = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES |
                                FILE_WRITE_EA | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;

struct DirEntry {
  std::string name;
  std::u16string wide_name;
  UINT32 attributes;
  UINT32 reparse_tag;
  UINT64 index;
  // The entry's attributes as getattr of its name answers them, when the file system described
  // the entry's owner (FSP_DIR_INFO_OWNER) and the entry is one whose getattr answer follows
  // from the listing alone: a plain file of one name or a directory, not open here.
  bool has_stat = false;
  struct stat st;
};

// One FUSE file handle (fi->fh). The listing fields are guarded by `mutex`; the rest is fixed
// at open.
struct OpenFile {
  PVOID context = nullptr;
  std::u16string name;
  std::string path;  // the FUSE path it was opened by (a directory's listing builds on it)
  std::string hidden;  // the hidden name of the file removed while open (volume hidden_mutex)
  // The hidden name came from an unlink (volume hidden_mutex): the file system no longer
  // counts the removed name among the file's links.
  bool hidden_by_unlink = false;
  int flags = 0;
  bool monitored = false;
  UINT64 index = 0;                // the file's index number at open
  std::atomic<bool> wrote{false};  // a write or truncation went through this handle
  // The kernel's node this handle was noted for in the volume's node_handles (0: none); set
  // under the volume's hidden_mutex.
  std::atomic<uint64_t> node{0};
  // The file information the create of this handle answered, for the look-up that the FUSE
  // library makes of the new entry on the create's thread before its reply (the kernel does
  // not know the handle before that reply, so nothing can have changed the file through it).
  // Taken by the first getattr of the handle, used only on the creating thread.
  std::optional<FSP_FSCTL_FILE_INFO> created_info;
  std::thread::id created_by;
  // Guards entries, listing_done and the kernel names' mark. Lock order: before the volume's
  // handles_mutex, kernel_names_mutex and kernel_sizes_mutex.
  std::mutex mutex;
  std::vector<DirEntry> entries;
  bool listing_done = false;
  // How far the kernel's names of this directory (the volume's kernel_names) went before the
  // handle's first listing: a file system may read the directory once per handle, at its
  // first page, so names noted past the mark may be newer than every listing of the handle.
  bool names_marked = false;
  KernelNameTable::Mark names_mark;
};

FspFuseVolume* Volume() { return static_cast<FspFuseVolume*>(fuse_get_context()->private_data); }

// Hands a new handle to FUSE and records it as open.
void Publish(struct fuse_file_info* fi, std::unique_ptr<OpenFile> handle) {
  FspFuseVolume* volume = Volume();
  std::lock_guard<std::mutex> lock(volume->handles_mutex);
  volume->handles.insert(handle.get());
  fi->fh = reinterpret_cast<uint64_t>(handle.release());
}

// Forgets an open handle; false when it is not (or no longer) recorded.
bool Unpublish(FspFuseVolume* volume, OpenFile* handle) {
  std::lock_guard<std::mutex> lock(volume->handles_mutex);
  return volume->handles.erase(handle) == 1;
}
FSP_FILE_SYSTEM* FileSystem() { return Volume()->file_system; }
const FSP_FILE_SYSTEM_INTERFACE& Iface() { return *FileSystem()->Interface; }
// The path the handle of the current request was opened by, for its log lines: with
// nullpath_ok, libfuse gives requests on a handle no path. A copy: a release frees the handle
// before its line is written.
thread_local std::string t_request_handle_path;

OpenFile* Handle(struct fuse_file_info* fi) {
  OpenFile* handle = fi == nullptr ? nullptr : reinterpret_cast<OpenFile*>(fi->fh);
  if (handle != nullptr) {
    t_request_handle_path = handle->path;
  }
  return handle;
}

// The path a request's log line names: its own, else the one its handle was opened by.
const char* ShownPath(const char* path) {
  if (path != nullptr) {
    return path;
  }
  return !t_request_handle_path.empty() ? t_request_handle_path.c_str() : "-";
}

// The errno a failure status stands for: the one the file system recorded with that status
// for this request, else the table's.
int ErrnoOf(NTSTATUS status) {
  const FSP_FILE_SYSTEM_OPERATION_CONTEXT* context = FspFileSystemGetOperationContext();
  if (status != STATUS_SUCCESS && context != nullptr && context->Response->PosixErrno > 0 &&
      context->Response->Status == status) {
    return context->Response->PosixErrno;
  }
  return ErrnoFromNtStatus(status);
}

// Hard-linked files: the kernel keeps one node per name, so the names of one file are noted as
// getattr sees them, and a change through one name invalidates what the kernel holds for the
// others.
void NoteLinkName(UINT64 index, const char* path) {
  if (path == nullptr || index == 0) {
    return;
  }
  FspFuseVolume* volume = Volume();
  std::lock_guard<std::mutex> lock(volume->link_names_mutex);
  volume->link_names[index].insert(path);
}

void ForgetLinkName(UINT64 index, const char* path) {
  FspFuseVolume* volume = Volume();
  std::lock_guard<std::mutex> lock(volume->link_names_mutex);
  auto it = volume->link_names.find(index);
  if (it != volume->link_names.end() && path != nullptr) {
    it->second.erase(path);
    if (it->second.empty()) {
      volume->link_names.erase(it);
    }
  }
}

// ---- inode numbers kept across renames ----

// The number to show for `path`, whose file system numbers it `natural`.
UINT64 ShownNumber(const char* path, UINT64 natural) {
  if (path == nullptr || natural == 0) {
    return natural;
  }
  FspFuseVolume* volume = Volume();
  std::lock_guard<std::mutex> lock(volume->kept_numbers_mutex);
  if (volume->kept_numbers.empty()) {
    return natural;
  }
  const auto kept = volume->kept_numbers.find(path);
  if (kept != volume->kept_numbers.end()) {
    return kept->second;
  }
  const auto holders = volume->number_holders.find(natural);
  if (holders == volume->number_holders.end() || holders->second.count(path) != 0) {
    return natural;
  }
  // An entry renamed away from this name (or from one of the same hash) shows this number:
  // this entry gets one of its own, kept like a renamed one's.
  UINT64 fresh = natural;
  while (fresh == 0 || volume->number_holders.count(fresh) != 0) {
    UINT64 mix = natural + 0x9E3779B97F4A7C15ull * ++volume->fresh_numbers;
    mix = (mix ^ (mix >> 31)) * 0xBF58476D1CE4E5B9ull;
    fresh = (natural & 0xFFFF000000000000ull) | ((mix ^ (mix >> 29)) & 0x0000FFFFFFFFFFFFull);
  }
  volume->kept_numbers[path] = fresh;
  volume->number_holders[fresh].insert(path);
  return fresh;
}

// `path` no longer shows the kept `number`.
void DropHolderLocked(FspFuseVolume* volume, UINT64 number, const std::string& path) {
  const auto holders = volume->number_holders.find(number);
  if (holders != volume->number_holders.end()) {
    holders->second.erase(path);
    if (holders->second.empty()) {
      volume->number_holders.erase(holders);
    }
  }
}

// Whether `path` is `dir` or below it.
bool AtOrBelow(const std::string& path, const std::string& dir) {
  return path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

// Forgets the numbers kept for `path` and, for a directory, for the paths below it.
void ForgetKeptLocked(FspFuseVolume* volume, const std::string& path) {
  for (auto it = volume->kept_numbers.begin(); it != volume->kept_numbers.end();) {
    if (AtOrBelow(it->first, path)) {
      DropHolderLocked(volume, it->second, it->first);
      it = volume->kept_numbers.erase(it);
    } else {
      ++it;
    }
  }
}

// `from` was renamed to `to` showing the number `shown`: `to` keeps it, and so do the kept
// numbers of the paths below a renamed directory under their new names.
void NoteRenamedNumber(const char* from, const char* to, UINT64 shown) {
  if (from == nullptr || to == nullptr || shown == 0) {
    return;
  }
  FspFuseVolume* volume = Volume();
  std::lock_guard<std::mutex> lock(volume->kept_numbers_mutex);
  const std::string source = from;
  const std::string target = to;
  ForgetKeptLocked(volume, target);  // what the destination held is gone
  std::vector<std::pair<std::string, UINT64>> moved;
  for (auto it = volume->kept_numbers.begin(); it != volume->kept_numbers.end();) {
    if (AtOrBelow(it->first, source)) {
      if (it->first.size() > source.size()) {
        moved.emplace_back(target + it->first.substr(source.size()), it->second);
      }
      DropHolderLocked(volume, it->second, it->first);
      it = volume->kept_numbers.erase(it);
    } else {
      ++it;
    }
  }
  moved.emplace_back(target, shown);
  for (auto& [path, number] : moved) {
    volume->number_holders[number].insert(path);
    volume->kept_numbers[path] = number;
  }
}

// A link `to` was made to the file that `from` names and showed as `shown`: both names show
// that number from now on (a file system may number the names of a hard-linked file by the
// group it makes at the first link, which differs from the number the file showed).
void NoteLinkedNumber(const char* from, const char* to, UINT64 shown) {
  if (from == nullptr || to == nullptr || shown == 0) {
    return;
  }
  FspFuseVolume* volume = Volume();
  std::lock_guard<std::mutex> lock(volume->kept_numbers_mutex);
  ForgetKeptLocked(volume, to);  // a name left by an earlier entry
  for (const char* name : {from, to}) {
    volume->kept_numbers[name] = shown;
    volume->number_holders[shown].insert(name);
  }
}

// `path` (a directory: and every path below it) was removed.
void ForgetKeptNumbers(const char* path) {
  if (path == nullptr) {
    return;
  }
  FspFuseVolume* volume = Volume();
  std::lock_guard<std::mutex> lock(volume->kept_numbers_mutex);
  if (!volume->kept_numbers.empty()) {
    ForgetKeptLocked(volume, path);
  }
}

// Makes the kernel drop the attributes and pages it holds for every noted name of `index`
// except `except` (null: all of them), before returning: the caller answers its request only
// afterwards, so that a stat or a read through another name right after the change never meets
// the old attributes (queued to the notifier thread, they could land after such a read). Called
// in the changing request itself: the kernel holds no lock of the other names' nodes for it,
// and the invalidation waits only for reads of those nodes under way, which other dispatcher
// threads serve.
void InvalidateOtherNames(UINT64 index, const char* except) {
  FspFuseVolume* volume = Volume();
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lock(volume->link_names_mutex);
    auto it = volume->link_names.find(index);
    if (it == volume->link_names.end()) {
      return;
    }
    for (const std::string& name : it->second) {
      if (except == nullptr || name != except) {
        names.push_back(name);
      }
    }
  }
  if (volume->fuse == nullptr || !volume->loop_running.load()) {
    return;
  }
  for (const std::string& name : names) {
    // ENOENT only says the kernel holds nothing for the name: nothing to drop.
    const int rc = fuse_invalidate_path(volume->fuse, name.c_str());
    if (rc != 0 && rc != -ENOENT) {
      LayerLog(FspLogDebug, "[winfuse] invalidate %s: %s", name.c_str(), strerrorname_np(-rc));
    }
  }
}

// The index numbers under which `path` is noted as a name of a hard-linked file (a file
// system that numbers a group of hard links by the group has the names of its first link
// noted under the file's number before the link, too).
std::vector<UINT64> LinkIndexesOfName(const char* path) {
  std::vector<UINT64> indexes;
  if (path == nullptr) {
    return indexes;
  }
  FspFuseVolume* volume = Volume();
  std::lock_guard<std::mutex> lock(volume->link_names_mutex);
  for (const auto& [index, names] : volume->link_names) {
    if (names.count(path) != 0) {
      indexes.push_back(index);
    }
  }
  return indexes;
}

// Queues `path` for the notifier thread, which makes the kernel drop what it caches for it.
void InvalidateName(const char* path) {
  FspFuseVolume* volume = Volume();
  {
    std::lock_guard<std::mutex> lock(volume->pending_mutex);
    if (volume->stop_notifier) {
      return;
    }
    volume->pending.emplace_back(path);
  }
  volume->pending_cv.notify_one();
}

// Queues `path`, a name gone from the file system, for the notifier thread: the kernel drops
// the name from its directory and what it caches of the node.
void DropGoneName(const char* path) {
  FspFuseVolume* volume = Volume();
  {
    std::lock_guard<std::mutex> lock(volume->pending_mutex);
    if (volume->stop_notifier) {
      return;
    }
    volume->pending_gone.push_back(
        {path, std::chrono::steady_clock::now() + volume->gone_names_hold});
  }
  volume->pending_cv.notify_one();
}

constexpr size_t kKernelSizesLimit = 1 << 16;

// Makes room in kernel_sizes (its mutex held): past its bound it is emptied, and its pool's
// memory given back.
void BoundKernelSizesLocked(FspFuseVolume* volume) {
  if (volume->kernel_sizes.size() < kKernelSizesLimit) {
    return;
  }
  {
    std::pmr::unordered_map<std::pmr::string, UINT64> emptied(&volume->kernel_sizes_pool);
    volume->kernel_sizes.swap(emptied);
  }
  volume->kernel_sizes_pool.release();
}

// The same for listed_files.
void BoundListedFilesLocked(FspFuseVolume* volume) {
  if (volume->listed_files.size() < kKernelSizesLimit) {
    return;
  }
  {
    std::pmr::unordered_set<uint64_t> emptied(&volume->listed_files_pool);
    volume->listed_files.swap(emptied);
  }
  volume->listed_files_pool.release();
}

// A listed file's key in listed_files. A 64-bit hash stands for the path: the set only tells
// ESTALE from ENOENT for a name that is gone (AnswerGoneNode), where two paths of one hash would
// cost the kernel one more look-up of the gone name.
uint64_t ListedFileKey(std::string_view path) { return std::hash<std::string_view>{}(path); }

// A path as kept in kernel_sizes, made in the table's pool.
std::pmr::string KernelSizesKey(FspFuseVolume* volume, std::string_view path) {
  return std::pmr::string(path, &volume->kernel_sizes_pool);
}

// The size getattr answered for the regular file at `path` (see kernel_sizes).
void NoteKernelSize(const char* path, const struct stat& st) {
  if (path == nullptr || !S_ISREG(st.st_mode)) {
    return;
  }
  FspFuseVolume* volume = Volume();
  std::lock_guard<std::mutex> lock(volume->kernel_sizes_mutex);
  BoundKernelSizesLocked(volume);
  volume->kernel_sizes.insert_or_assign(KernelSizesKey(volume, path),
                                        static_cast<UINT64>(st.st_size));
}

// The regular file at `path` was handed to the kernel with its attributes by a listing: once
// the name is gone, the kernel's getattr of its node is answered as for a file it was told of
// (AnswerGoneNode). The listing's size may be older than a getattr's answered meanwhile, and
// the kernel may have kept either, so no size is noted: the next open counts the file as
// changed, as it did before.
void NoteListedFile(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) {
    return;
  }
  FspFuseVolume* volume = Volume();
  std::lock_guard<std::mutex> lock(volume->kernel_sizes_mutex);
  BoundListedFilesLocked(volume);
  volume->listed_files.insert(ListedFileKey(path));
}

// ---- the names the kernel holds an entry of ----

// The directory part of a FUSE path ("/" for a name at the top) and its last name; false for
// the top itself.
bool SplitPath(std::string_view path, std::string_view* dir, std::string_view* name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash + 1 >= path.size()) {
    return false;
  }
  *dir = slash == 0 ? std::string_view("/") : path.substr(0, slash);
  *name = path.substr(slash + 1);
  return true;
}

// The name at FUSE path `path` (a directory when `directory`) was handed to the kernel as an
// entry of its directory (a look-up, a create, a rename onto it answered).
void NoteKernelName(const char* path, bool directory) {
  std::string_view dir;
  std::string_view name;
  if (path == nullptr || !SplitPath(path, &dir, &name)) {
    return;
  }
  FspFuseVolume* volume = Volume();
  std::lock_guard<std::mutex> lock(volume->kernel_names_mutex);
  volume->kernel_names.Note(dir, name, directory);
}

// Before the first listing of the directory handle `dir` (its mutex held): marks how far the
// kernel's names of the directory went.
void MarkKernelNames(OpenFile* dir) {
  if (dir->names_marked) {
    return;
  }
  dir->names_marked = true;
  FspFuseVolume* volume = Volume();
  std::lock_guard<std::mutex> lock(volume->kernel_names_mutex);
  dir->names_mark = volume->kernel_names.MarkOf(dir->path);
}

// A complete listing of the directory handle `dir` was read (its mutex held; every page came,
// none failed). The names of the directory the kernel was handed before the handle's first
// listing that the listing does not show are gone from the file system: the kernel drops each
// one's attributes now, before the listing returns, so that a stat right after it asks getattr
// (which finds the name gone, or answers what a name made again holds), and its entry later,
// on the notifier thread (the kernel holds the directory for the listing, and dropping an
// entry waits for that). Until then getattr of such a file is answered as for a file the
// kernel was told of (AnswerGoneNode), so that an open that creates the name makes it. The
// kernel's names of the directory become the listing's names and those noted since the mark.
void DropNamesLeftOut(OpenFile* dir) {
  FspFuseVolume* volume = Volume();
  std::vector<std::pair<std::string, bool>> gone;  // name, a directory
  {
    std::lock_guard<std::mutex> lock(volume->kernel_names_mutex);
    gone = volume->kernel_names.Relist(
        dir->path, dir->names_mark, dir->entries.size(), [&](size_t i, bool* directory) {
          const DirEntry& entry = dir->entries[i];
          *directory = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
          return std::string_view(entry.name);
        });
  }
  const std::string prefix = dir->path == "/" ? std::string() : dir->path;
  for (const auto& [name, directory] : gone) {
    const std::string path = prefix + "/" + name;
    if (!directory) {
      std::lock_guard<std::mutex> lock(volume->kernel_sizes_mutex);
      BoundListedFilesLocked(volume);
      volume->listed_files.insert(ListedFileKey(path));
    }
    if (DropAttributesNow(volume, path)) {
      LayerLog(FspLogDebug, "[winfuse] a listing of %s no longer shows %s: the kernel drops it",
               dir->path.c_str(), path.c_str());
      DropGoneName(path.c_str());
    } else if (!directory) {
      std::lock_guard<std::mutex> lock(volume->kernel_sizes_mutex);
      volume->listed_files.erase(ListedFileKey(path));
    }
  }
}

// A rename moved the directory `from` to `to`: the kernel's names below it move with it.
void MoveKernelNames(const std::string& from, const std::string& to) {
  FspFuseVolume* volume = Volume();
  std::lock_guard<std::mutex> lock(volume->kernel_names_mutex);
  volume->kernel_names.Move(from, to);
}

// After a successful open of `path` whose file has `size`: when the kernel may hold another
// size for it (the open found a newer version of the object than the attributes the kernel
// was given), its attributes and pages of the path are dropped now, before the open returns,
// so that the first read asks for the size of the open file instead of stopping at the old
// end. So are those of the file's other names (`index`, a hard-linked file's), which the
// kernel holds apart and which show the same file. Called in the open's own request, which
// the kernel does not serialise against an invalidation.
void SettleKernelSize(const char* path, UINT64 index, UINT64 size) {
  FspFuseVolume* volume = Volume();
  {
    std::lock_guard<std::mutex> lock(volume->kernel_sizes_mutex);
    auto it = volume->kernel_sizes.find(path);
    if (it != volume->kernel_sizes.end() && it->second == size) {
      return;
    }
    volume->kernel_sizes.insert_or_assign(KernelSizesKey(volume, path), size);
  }
  if (volume->fuse != nullptr && volume->loop_running.load()) {
    const int rc = fuse_invalidate_path(volume->fuse, path);
    if (rc != 0 && rc != -ENOENT) {
      LayerLog(FspLogDebug, "[winfuse] invalidate %s at open: %s", path, strerrorname_np(-rc));
    }
  }
  InvalidateOtherNames(index, path);
}

// An access ACL carries the mode bits: once it changed, the attributes the kernel holds for
// the name are stale (a volume without POSIX ACL support gets no invalidation of its own).
void NoteAclChange(const std::string& ea_name, const char* path, int result) {
  if (result == 0 && path != nullptr && ea_name.rfind("system.posix_acl_", 0) == 0) {
    InvalidateName(path);
  }
}

// Failure statuses become -errno; STATUS_SUCCESS becomes 0.
int Reply(NTSTATUS status) { return -ErrnoOf(status); }

// The answer for a path WinPath refused: a request without a path (its name was removed while
// the file was open) finds no name; a name that is not UTF-8 cannot be expressed.
// The longest name (bytes of one path component) the volume takes: what statfs reports as
// f_namemax. The kernel checks only its own, larger, limit.
size_t NameLimit() {
  const UINT16 limit = FileSystem()->VolumeParams.MaxComponentLength;
  return limit != 0 ? limit : 255;
}

// Whether a component of `path` is longer than the volume's name limit.
bool HasTooLongName(const char* path) {
  const size_t limit = NameLimit();
  size_t length = 0;
  for (const char* p = path; *p != '\0'; ++p) {
    length = *p == '/' ? 0 : length + 1;
    if (length > limit) {
      return true;
    }
  }
  return false;
}

int BadPath(const char* path) {
  return path == nullptr ? -ENOENT : HasTooLongName(path) ? -ENAMETOOLONG : -EINVAL;
}

// "/a/b" -> "\a\b"; false for text that is not UTF-8, a name longer than the volume's limit
// or no path at all (BadPath gives the answer). Characters Windows forbids in names, "\"
// among them, stay name characters (see ReservedToPrivateUse).
bool WinPath(const char* path, std::u16string* out) {
  if (path == nullptr || HasTooLongName(path) || !Utf8ToUtf16(path, out)) {
    return false;
  }
  ReservedToPrivateUse(out);
  for (char16_t& c : *out) {
    if (c == u'/') {
      c = u'\\';
    }
  }
  if (out->empty()) {
    out->push_back(u'\\');
  }
  return true;
}

UINT64 FileTimeFromTimespec(const struct timespec& ts) {
  return static_cast<UINT64>(static_cast<INT64>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 +
                             static_cast<INT64>(kFileTimeUnixEpoch));
}

struct timespec TimespecFromFileTime(UINT64 file_time) {
  const INT64 since_epoch = static_cast<INT64>(file_time) - static_cast<INT64>(kFileTimeUnixEpoch);
  INT64 seconds = since_epoch / 10000000;
  INT64 rest = since_epoch % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>(rest * 100);
  return ts;
}

UINT64 Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FileTimeFromTimespec(ts);
}

// Identity and permission bits of a file.
struct Ownership {
  bool known = false;
  UINT32 uid = 0;
  UINT32 gid = 0;
  UINT32 mode = 0;
};

Ownership OwnershipOf(PSECURITY_DESCRIPTOR descriptor) {
  Ownership out;
  if (FspPosixMapSecurityDescriptorToPermissions(descriptor, &out.uid, &out.gid, &out.mode) ==
      STATUS_SUCCESS) {
    out.known = true;
  }
  return out;
}

mode_t FileType(UINT32 attributes, UINT32 reparse_tag, bool link_hint) {
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    return S_IFDIR;
  }
  if (link_hint || ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                    (reparse_tag == IO_REPARSE_TAG_SYMLINK || reparse_tag == 0))) {
    return S_IFLNK;
  }
  return S_IFREG;
}

void FillStat(const FSP_FSCTL_FILE_INFO& info, const Ownership& owner, bool link_hint,
              struct stat* st) {
  std::memset(st, 0, sizeof(*st));
  const mode_t type = FileType(info.FileAttributes, info.ReparseTag, link_hint);
  mode_t perm;
  if (type == S_IFLNK) {
    perm = 0777;
  } else if (owner.known) {
    perm = owner.mode & 07777;
  } else {
    perm = type == S_IFDIR ? 0755 : 0644;
    if (info.FileAttributes & FILE_ATTRIBUTE_READONLY) {
      perm &= ~static_cast<mode_t>(0222);
    }
  }
  st->st_mode = type | perm;
  st->st_uid = owner.known ? owner.uid : geteuid();
  st->st_gid = owner.known ? owner.gid : getegid();
  st->st_ino = info.IndexNumber;
  st->st_nlink = info.HardLinks != 0 ? info.HardLinks : (type == S_IFDIR ? 2 : 1);
  st->st_size = static_cast<off_t>(info.FileSize);
  // A directory's block size is what readdir(3) sizes its buffer by, and the kernel asks for
  // as many bytes of entries at once as that buffer holds (up to the request size of the
  // connection): a listing with attributes then comes in a few large replies, not one per
  // 32 KiB.
  st->st_blksize = type == S_IFDIR ? kDirectoryBlockSize : 4096;
  st->st_blocks = static_cast<blkcnt_t>((info.FileSize + 511) / 512);
  st->st_atim = TimespecFromFileTime(info.LastAccessTime);
  st->st_mtim = TimespecFromFileTime(info.LastWriteTime);
  st->st_ctim = TimespecFromFileTime(info.ChangeTime != 0 ? info.ChangeTime : info.LastWriteTime);
}

// Sets the kernel's read-ahead of the mount to TOVI_KERNEL_READ_AHEAD_KB (1024 when unset; 0
// keeps the kernel's 128): with the kernel's own, each reader of a file keeps one 128 KiB read
// in flight. Needs the right to write the mount's /sys/class/bdi entry (root); without it the
// kernel's stays, and the log says so at DEBUG.
void ApplyKernelReadAhead(const std::string& mount_point) {
  unsigned long kb = 1024;
  if (const char* text = std::getenv("TOVI_KERNEL_READ_AHEAD_KB")) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno == 0 && end != text && *end == '\0' && value <= 1048576) kb = value;
  }
  if (kb == 0) return;
  const std::string device = FuseMountDevice(mount_point);
  if (device.empty()) return;
  const std::string entry = "/sys/class/bdi/" + device + "/read_ahead_kb";
  std::ofstream out(entry);
  out << kb << "\n";
  out.flush();
  LayerLog(FspLogDebug, "[winfuse] kernel read-ahead of '%s' (%s): %s %lu KiB",
           mount_point.c_str(), device.c_str(), out ? "set to" : "left as is, not", kb);
}

// The attributes a setattr left on the file it changed, for the getattr libfuse answers that same
// request with: it asks by name right after the change, and the open context of the change
// answers without a second look-up and open of the name (and describes the node that changed
// even if a rename onto the name came in between). Any other request clears it.
struct SetattrAnswer {
  uint64_t unique = 0;
  std::string path;
  struct stat st {};
};
thread_local SetattrAnswer t_setattr_answer;

// Runs one request: sets the operation context, turns exceptions into errno, writes the debug
// and failure lines.
template <typename Body>
int Serve(const char* op, const char* path, FspTransactKind kind, Body body) {
  FspFuseVolume* served = Volume();
  if (served != nullptr && served->read_ahead_pending.load(std::memory_order_relaxed) &&
      served->read_ahead_pending.exchange(false)) {
    ApplyKernelReadAhead(served->mount_point);
  }
  if (std::strcmp(op, "getattr") != 0) {
    t_setattr_answer.unique = 0;
  }
  struct fuse_context* fc = fuse_get_context();
  FSP_FSCTL_TRANSACT_REQ request{};
  request.Version = 1;
  request.Size = sizeof(request);
  request.Kind = kind;
  request.ProcessId = static_cast<UINT64>(fc->pid);
  request.CallerUid = fc->uid;
  request.CallerGid = fc->gid;
  FSP_FSCTL_TRANSACT_RSP response{};
  FSP_FILE_SYSTEM_OPERATION_CONTEXT context{&request, &response};
  SetOperationContext(&context);
  t_request_handle_path.clear();
  int rc;
  try {
    rc = body();
  } catch (const std::bad_alloc&) {
    rc = -ENOMEM;
  } catch (const std::exception& e) {
    LayerLog(FspLogError, "[winfuse] %s %s: %s", op, ShownPath(path), e.what());
    rc = -EIO;
  } catch (...) {
    rc = -EIO;
  }
  SetOperationContext(nullptr);
  FSP_FILE_SYSTEM* fs = static_cast<FspFuseVolume*>(fc->private_data)->file_system;
  DebugLogLine(fs, "%s %s pid %d -> %d", op, ShownPath(path), static_cast<int>(fc->pid), rc);
  if (rc < 0) {
    const int error = -rc;
    const int level = (error == EIO || error == ENOMEM) ? FspLogError : FspLogDebug;
    if (LayerLogEnabled(level)) {
      LayerLog(level, "[winfuse] %s %s: %s", op, ShownPath(path),
               strerrorname_np(error) != nullptr ? strerrorname_np(error) : "?");
    }
  }
  return rc;
}

// An open context that is cleaned up (when asked) and closed on every way out. Not thread-safe:
// it lives inside one request.
class ScopedOpen {
 public:
  ScopedOpen() = default;
  ScopedOpen(const ScopedOpen&) = delete;
  ScopedOpen& operator=(const ScopedOpen&) = delete;
  ~ScopedOpen() { Release(); }

  NTSTATUS Open(const std::u16string& name, UINT32 options, UINT32 access,
                FSP_FSCTL_FILE_INFO* info) {
    if (Iface().Open == nullptr) {
      return STATUS_NOT_IMPLEMENTED;
    }
    name_ = name;
    const NTSTATUS status =
        Iface().Open(FileSystem(), name_.data(), options, access, &context_, info);
    if (status != STATUS_SUCCESS) {
      context_ = nullptr;
    }
    return status;
  }
  PVOID context() const { return context_; }
  // Hands the context over to the caller; nothing is released afterwards.
  PVOID Detach() {
    PVOID context = context_;
    context_ = nullptr;
    return context;
  }
  PWSTR name() { return name_.data(); }
  void set_cleanup(bool cleanup) { cleanup_ = cleanup; }
  // Cleanup with `flags`, then Close.
  void Release(ULONG flags = 0) {
    if (context_ == nullptr) {
      return;
    }
    if (cleanup_ && Iface().Cleanup != nullptr) {
      Iface().Cleanup(FileSystem(), context_, name_.data(), flags);
    }
    if (Iface().Close != nullptr) {
      Iface().Close(FileSystem(), context_);
    }
    context_ = nullptr;
  }

 private:
  PVOID context_ = nullptr;
  std::u16string name_;
  bool cleanup_ = true;
};

// Attributes and descriptor of a name, the final link not followed.
struct NameSecurity {
  NTSTATUS status = STATUS_SUCCESS;
  bool available = false;
  UINT32 attributes = 0;
  std::vector<UINT8> descriptor;
};

NameSecurity SecurityByName(std::u16string& name) {
  NameSecurity out;
  if (Iface().GetSecurityByName == nullptr) {
    return out;
  }
  out.descriptor.resize(kSecurityBufferSize);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SIZE_T size = out.descriptor.size();
    out.status = Iface().GetSecurityByName(FileSystem(), name.data(), &out.attributes,
                                           out.descriptor.data(), &size);
    if (out.status == STATUS_BUFFER_OVERFLOW && size > out.descriptor.size() && attempt == 0) {
      out.descriptor.resize(size);
      continue;
    }
    if (out.status == STATUS_SUCCESS) {
      out.descriptor.resize(size);
      out.available = size > 0;
    }
    break;
  }
  return out;
}

// The descriptor of an open file (empty when GetSecurity is not offered).
NTSTATUS SecurityOfOpen(PVOID context, std::vector<UINT8>* descriptor) {
  descriptor->clear();
  if (Iface().GetSecurity == nullptr) {
    return STATUS_SUCCESS;
  }
  descriptor->resize(kSecurityBufferSize);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SIZE_T size = descriptor->size();
    const NTSTATUS status = Iface().GetSecurity(FileSystem(), context, descriptor->data(), &size);
    if (status == STATUS_BUFFER_OVERFLOW && size > descriptor->size() && attempt == 0) {
      descriptor->resize(size);
      continue;
    }
    if (status != STATUS_SUCCESS) {
      descriptor->clear();
      return status;
    }
    descriptor->resize(size);
    return STATUS_SUCCESS;
  }
  descriptor->clear();
  return STATUS_BUFFER_OVERFLOW;
}

void NoteSetattrAnswer(const char* path, PVOID context, std::u16string& name) {
  t_setattr_answer.unique = 0;
  if (path == nullptr || CurrentRequestOpcode() != FUSE_SETATTR || CurrentRequestUnique() == 0 ||
      Iface().GetFileInfo == nullptr) {
    return;
  }
  // The name's own attributes tell a link (its open context describes what it leads to);
  // a link is described by name, as before.
  NameSecurity security = SecurityByName(name);
  if (security.status != STATUS_SUCCESS ||
      (security.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return;
  }
  FSP_FSCTL_FILE_INFO info{};
  if (Iface().GetFileInfo(FileSystem(), context, &info) != STATUS_SUCCESS ||
      (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return;
  }
  Ownership owner;
  if (security.available) {
    owner = OwnershipOf(security.descriptor.data());
  }
  FillStat(info, owner, false, &t_setattr_answer.st);
  t_setattr_answer.path = path;
  t_setattr_answer.unique = CurrentRequestUnique();
}

bool TakeSetattrAnswer(const char* path, struct stat* st) {
  if (t_setattr_answer.unique == 0 || t_setattr_answer.unique != CurrentRequestUnique() ||
      CurrentRequestOpcode() != FUSE_SETATTR || t_setattr_answer.path != path) {
    return false;
  }
  *st = t_setattr_answer.st;
  t_setattr_answer.unique = 0;
  return true;
}

int StatByName(std::u16string& name, struct stat* st) {
  NameSecurity security = SecurityByName(name);
  if (security.status != STATUS_SUCCESS) {
    return Reply(security.status);
  }
  const bool link = Iface().GetSecurityByName != nullptr &&
                    (security.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  Ownership owner;
  if (security.available) {
    owner = OwnershipOf(security.descriptor.data());
  }
  FSP_FSCTL_FILE_INFO info{};
  ScopedOpen open;
  open.set_cleanup(false);
  NTSTATUS status = open.Open(name, link ? FILE_OPEN_REPARSE_POINT : 0,
                              FILE_READ_ATTRIBUTES | SYNCHRONIZE, &info);
  if (status != STATUS_SUCCESS) {
    if (link) {
      // A link whose target is gone is still a link: describe it from its attributes.
      std::memset(&info, 0, sizeof(info));
      info.FileAttributes = security.attributes;
      info.ReparseTag = IO_REPARSE_TAG_SYMLINK;
      FillStat(info, owner, true, st);
      return 0;
    }
    return Reply(status);
  }
  if (Iface().GetFileInfo != nullptr) {
    status = Iface().GetFileInfo(FileSystem(), open.context(), &info);
    if (status != STATUS_SUCCESS) {
      return Reply(status);
    }
  }
  if (link) {
    info.FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    info.FileAttributes &= ~FILE_ATTRIBUTE_DIRECTORY;
  }
  FillStat(info, owner, link, st);
  return 0;
}

// True when the name can still be found (used to confirm a deletion).
bool NameExists(std::u16string& name) {
  if (Iface().GetSecurityByName != nullptr) {
    UINT32 attributes = 0;
    return Iface().GetSecurityByName(FileSystem(), name.data(), &attributes, nullptr, nullptr) ==
           STATUS_SUCCESS;
  }
  FSP_FSCTL_FILE_INFO info{};
  ScopedOpen open;
  open.set_cleanup(false);
  return open.Open(name, FILE_OPEN_REPARSE_POINT, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &info) ==
         STATUS_SUCCESS;
}

UINT32 AccessFromFlags(int flags) {
  UINT32 access;
  switch (flags & O_ACCMODE) {
    case O_WRONLY:
      access = kWriteAccess;
      break;
    case O_RDWR:
      access = kReadAccess | kWriteAccess;
      break;
    default:
      access = kReadAccess;
      break;
  }
  if ((flags & O_APPEND) != 0 && (access & FILE_WRITE_DATA) != 0) {
    // Append-only handles hold FILE_APPEND_DATA without FILE_WRITE_DATA.
    access &= ~FILE_WRITE_DATA;
  }
  return access;
}

// Whether the last name of `path` is one libfuse makes for hiding (below).
bool IsHiddenName(const char* path);

// Runs `body` with an open context: the handle's own when the request carries one, else a
// context opened for `access` with the create `options` and released afterwards.
template <typename Body>
int WithContext(const char* path, struct fuse_file_info* fi, UINT32 access, Body body,
                UINT32 options = 0) {
  if (OpenFile* handle = Handle(fi)) {
    return body(handle->context, handle->name);
  }
  if (IsHiddenName(path)) {
    // A file removed while open, changed through its descriptor (fchmod, futimens): the
    // request names the hidden name, which lives in this layer only; one of its open handles
    // is the file (held against its release meanwhile).
    FspFuseVolume* volume = Volume();
    std::lock_guard<std::mutex> lock(volume->hidden_mutex);
    const auto it = volume->hidden_names.find(path);
    if (it != volume->hidden_names.end() && !it->second.handles.empty()) {
      auto* handle = static_cast<OpenFile*>(it->second.handles.front());
      return body(handle->context, handle->name);
    }
  }
  std::u16string name;
  if (!WinPath(path, &name)) {
    return BadPath(path);
  }
  FSP_FSCTL_FILE_INFO info{};
  ScopedOpen open;
  const NTSTATUS status = open.Open(name, options, access, &info);
  if (status != STATUS_SUCCESS) {
    return Reply(status);
  }
  return body(open.context(), name);
}

// A descriptor with the given owner and group and a DACL from `mode`.
int BuildDescriptor(UINT32 uid, UINT32 gid, UINT32 mode, std::vector<UINT8>* out) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const NTSTATUS status = FspPosixMapPermissionsToSecurityDescriptor(uid, gid, mode, &descriptor);
  if (status != STATUS_SUCCESS) {
    return Reply(status);
  }
  const SIZE_T length = FspSecurityDescriptorLength(descriptor);
  const auto* bytes = static_cast<const UINT8*>(descriptor);
  out->assign(bytes, bytes + length);
  FspDeleteSecurityDescriptor(descriptor);
  return 0;
}

NTSTATUS CreateName(std::u16string& name, UINT32 options, UINT32 access, UINT32 attributes,
                    std::vector<UINT8>& descriptor, PVOID* context, FSP_FSCTL_FILE_INFO* info) {
  const FSP_FILE_SYSTEM_INTERFACE& iface = Iface();
  if (iface.CreateEx != nullptr) {
    return iface.CreateEx(FileSystem(), name.data(), options, access, attributes,
                          descriptor.data(), 0, nullptr, 0, 0, context, info);
  }
  if (iface.Create != nullptr) {
    return iface.Create(FileSystem(), name.data(), options, access, attributes, descriptor.data(),
                        0, context, info);
  }
  return STATUS_NOT_IMPLEMENTED;
}

// The Windows sequence of a deletion: open for delete, ask, delete on cleanup, close.
int DeleteName(const char* path, bool directory) {
  std::u16string name;
  if (!WinPath(path, &name)) {
    return BadPath(path);
  }
  FSP_FSCTL_FILE_INFO info{};
  ScopedOpen open;
  const UINT32 options =
      (directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE) | FILE_OPEN_REPARSE_POINT;
  NTSTATUS status =
      open.Open(name, options, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, &info);
  if (status != STATUS_SUCCESS) {
    return Reply(status);
  }
  if (Iface().SetDelete != nullptr) {
    status = Iface().SetDelete(FileSystem(), open.context(), open.name(), 1);
  } else if (Iface().CanDelete != nullptr) {
    status = Iface().CanDelete(FileSystem(), open.context(), open.name());
  }
  if (status != STATUS_SUCCESS) {
    return Reply(status);
  }
  const FSP_FILE_SYSTEM_OPERATION_CONTEXT* context = FspFileSystemGetOperationContext();
  context->Response->PosixErrno = 0;
  open.Release(FspCleanupDelete);
  // Cleanup has no result; a name still present means the deletion did not happen, for the
  // reason the file system recorded during Cleanup when it gave one.
  if (NameExists(name)) {
    const int recorded = context->Response->PosixErrno;
    LayerLog(FspLogError, "[winfuse] %s %s: still present after delete%s%s",
             directory ? "rmdir" : "unlink", path, recorded > 0 ? ": " : "",
             recorded > 0 && strerrorname_np(recorded) != nullptr ? strerrorname_np(recorded) : "");
    return recorded > 0 ? -recorded : -EIO;
  }
  if (!directory && info.HardLinks > 1) {
    std::vector<UINT64> indexes = LinkIndexesOfName(path);
    if (std::find(indexes.begin(), indexes.end(), info.IndexNumber) == indexes.end()) {
      indexes.push_back(info.IndexNumber);
    }
    for (const UINT64 index : indexes) {
      ForgetLinkName(index, path);
      InvalidateOtherNames(index, nullptr);
    }
  }
  ForgetKeptNumbers(path);
  return 0;
}

// Reads one extended attribute into `value` (resized to the value length).
// Room for the entries naming every attribute of one file: the kernel lists at most 64 KiB of
// names, and each entry adds a header and alignment.
constexpr size_t kMaxEaListAnswer = 256 * 1024;

NTSTATUS ReadEa(PVOID context, const std::string& ea_name, std::vector<char>* value) {
  if (Iface().GetEa == nullptr) {
    return STATUS_NOT_SUPPORTED;
  }
  std::vector<UINT8> request(kGetEaHeaderSize + ea_name.size() + 1, 0);
  request[4] = static_cast<UINT8>(ea_name.size());
  std::memcpy(request.data() + kGetEaHeaderSize, ea_name.data(), ea_name.size());
  std::vector<UINT8> answer(kFullEaHeaderSize + kMaxEaName + 1 + kMaxEaValue, 0);
  ULONG transferred = 0;
  const NTSTATUS status = Iface().GetEa(
      FileSystem(), context, reinterpret_cast<PFILE_GET_EA_INFORMATION>(request.data()),
      static_cast<ULONG>(request.size()), answer.data(), static_cast<ULONG>(answer.size()),
      &transferred);
  if (status != STATUS_SUCCESS) {
    return status;
  }
  FILE_FULL_EA_INFORMATION entry;
  std::memcpy(&entry, answer.data(), kFullEaHeaderSize);
  const size_t value_at = kFullEaHeaderSize + entry.EaNameLength + 1;
  if (value_at + entry.EaValueLength > answer.size()) {
    return STATUS_IO_DEVICE_ERROR;
  }
  value->assign(answer.begin() + value_at, answer.begin() + value_at + entry.EaValueLength);
  return STATUS_SUCCESS;
}

// The length of one extended attribute's value, asked with room for the answer's header alone
// (attributes whose reading has effects answer their length without them). A file system
// that fills no header for the probe is asked for the whole value instead.
NTSTATUS ReadEaLength(PVOID context, const std::string& ea_name, size_t* length) {
  if (Iface().GetEa == nullptr) {
    return STATUS_NOT_SUPPORTED;
  }
  std::vector<UINT8> request(kGetEaHeaderSize + ea_name.size() + 1, 0);
  request[4] = static_cast<UINT8>(ea_name.size());
  std::memcpy(request.data() + kGetEaHeaderSize, ea_name.data(), ea_name.size());
  const size_t header = kFullEaHeaderSize + ea_name.size() + 1;
  std::vector<UINT8> answer(header, 0);
  ULONG transferred = 0;
  const NTSTATUS status = Iface().GetEa(
      FileSystem(), context, reinterpret_cast<PFILE_GET_EA_INFORMATION>(request.data()),
      static_cast<ULONG>(request.size()), answer.data(), static_cast<ULONG>(answer.size()),
      &transferred);
  if ((status == STATUS_SUCCESS || status == STATUS_BUFFER_OVERFLOW) && transferred == header) {
    FILE_FULL_EA_INFORMATION entry;
    std::memcpy(&entry, answer.data(), kFullEaHeaderSize);
    if (entry.EaNameLength == ea_name.size()) {
      *length = entry.EaValueLength;
      return STATUS_SUCCESS;
    }
  }
  if (status != STATUS_SUCCESS && status != STATUS_BUFFER_OVERFLOW) {
    return status;
  }
  std::vector<char> value;
  const NTSTATUS whole = ReadEa(context, ea_name, &value);
  *length = value.size();
  return whole;
}

NTSTATUS WriteEa(PVOID context, const std::string& ea_name, const char* value, size_t size) {
  if (Iface().SetEa == nullptr) {
    return STATUS_NOT_SUPPORTED;
  }
  std::vector<UINT8> entry(kFullEaHeaderSize + ea_name.size() + 1 + size, 0);
  entry[5] = static_cast<UINT8>(ea_name.size());
  entry[6] = static_cast<UINT8>(size);
  entry[7] = static_cast<UINT8>(size >> 8);
  std::memcpy(entry.data() + kFullEaHeaderSize, ea_name.data(), ea_name.size());
  if (size != 0) {
    std::memcpy(entry.data() + kFullEaHeaderSize + ea_name.size() + 1, value, size);
  }
  FSP_FSCTL_FILE_INFO info{};
  return Iface().SetEa(FileSystem(), context,
                       reinterpret_cast<PFILE_FULL_EA_INFORMATION>(entry.data()),
                       static_cast<ULONG>(entry.size()), &info);
}

// The files open through this mount, by index number and by name: their size and times are
// the open file's, which a listing need not know yet.
struct OpenFiles {
  std::unordered_set<UINT64> indexes;
  std::unordered_set<std::u16string> names;

  bool Holds(UINT64 index, const std::u16string& name) const {
    return index == 0 || indexes.count(index) != 0 || names.count(name) != 0;
  }
};

OpenFiles OpenFilesNow() {
  OpenFiles out;
  FspFuseVolume* volume = Volume();
  std::lock_guard<std::mutex> lock(volume->handles_mutex);
  for (void* opened : volume->handles) {
    const auto* handle = static_cast<const OpenFile*>(opened);
    if (handle->index != 0) {
      out.indexes.insert(handle->index);
    }
    out.names.insert(handle->name);
  }
  return out;
}

// Asks for the next page of a listing; appends its entries and notes the end marker.
int FetchPage(OpenFile* dir) {
  if (Iface().ReadDirectory == nullptr) {
    return -ENOSYS;
  }
  std::vector<UINT8> page(kDirectoryPageSize);
  ULONG transferred = 0;
  std::u16string marker;
  if (!dir->entries.empty()) {
    marker = dir->entries.back().wide_name;
  }
  const NTSTATUS status =
      Iface().ReadDirectory(FileSystem(), dir->context, nullptr,
                            dir->entries.empty() ? nullptr : marker.data(), page.data(),
                            kDirectoryPageSize, &transferred);
  if (status != STATUS_SUCCESS) {
    return Reply(status);
  }
  if (transferred > page.size()) {
    return -EIO;
  }
  size_t at = 0;
  size_t added = 0;
  // Room for the page's entries at once (at most one per header), growing as push_back would.
  const size_t most = dir->entries.size() + transferred / sizeof(FSP_FSCTL_DIR_INFO);
  if (most > dir->entries.capacity()) {
    dir->entries.reserve(std::max(most, 2 * dir->entries.capacity()));
  }
  const OpenFiles open_files = OpenFilesNow();
  std::u16string entry_path = dir->name;
  if (entry_path.empty() || entry_path.back() != u'\\') {
    entry_path.push_back(u'\\');
  }
  const size_t entry_path_base = entry_path.size();
  while (at + sizeof(UINT16) <= transferred) {
    UINT16 size;
    std::memcpy(&size, page.data() + at, sizeof(size));
    if (size == 0) {
      dir->listing_done = true;
      break;
    }
    if (size < sizeof(FSP_FSCTL_DIR_INFO) || at + size > transferred ||
        (size - sizeof(FSP_FSCTL_DIR_INFO)) % sizeof(WCHAR) != 0) {
      LayerLog(FspLogError, "[winfuse] malformed directory entry at %zu", at);
      return -EIO;
    }
    FSP_FSCTL_DIR_INFO header;
    std::memcpy(&header, page.data() + at, sizeof(header));
    DirEntry entry;
    entry.wide_name.resize((size - sizeof(FSP_FSCTL_DIR_INFO)) / sizeof(WCHAR));
    std::memcpy(entry.wide_name.data(), page.data() + at + sizeof(FSP_FSCTL_DIR_INFO),
                entry.wide_name.size() * sizeof(WCHAR));
    entry.attributes = header.FileInfo.FileAttributes;
    entry.reparse_tag = header.FileInfo.ReparseTag;
    entry.index = header.FileInfo.IndexNumber;
    FSP_DIR_INFO_OWNER described;
    std::memcpy(&described, header.Padding, sizeof(described));
    if (described.Mark == kFspDirInfoOwnerMark &&
        (header.FileInfo.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
        header.FileInfo.HardLinks <= 1 &&
        !open_files.Holds(header.FileInfo.IndexNumber,
                          entry_path.replace(entry_path_base, std::u16string::npos,
                                             entry.wide_name))) {
      Ownership owner;
      owner.known = true;
      owner.uid = described.Uid;
      owner.gid = described.Gid;
      owner.mode = described.Mode;
      FillStat(header.FileInfo, owner, false, &entry.st);
      entry.has_stat = true;
    }
    at = (at + size + 7) & ~size_t{7};
    ++added;
    std::u16string shown = entry.wide_name;
    PrivateUseToReserved(&shown);
    if (!Utf16ToUtf8(shown, &entry.name) || entry.name.empty() ||
        entry.name.find('/') != std::string::npos || entry.name.find('\0') != std::string::npos) {
      // Kept for the marker of the next page, never shown.
      entry.name.clear();
    }
    dir->entries.push_back(std::move(entry));
  }
  if (added == 0 && !dir->listing_done) {
    LayerLog(FspLogError, "[winfuse] directory page without entries and without end marker");
    dir->listing_done = true;
  }
  return 0;
}

// ---- files removed while open ----
//
// libfuse keeps a file whose name goes while it is open (an unlink, or a rename over it) under
// a hidden name in its directory (".fuse_hidden" and sixteen hex digits) until its last
// release, so that the kernel's requests by path for it (fstat, which FUSE sends without a
// handle) still reach the file system; the request for it comes as a rename to that name, and
// its unlink after the last release. The hidden name lives in this layer only: the rename is
// never passed on (on a cloud it would copy the object under a name other clients list, and
// leave it behind after a crash). For an unlink the name goes in the file system at once; for
// a rename over the file the rename that follows replaces it. The hidden path is answered by
// one of the file's open handles (libfuse shows it with one link less), and its unlink only
// forgets it.
//
// The kernel may still open the file's node: its look-up of the name came before the rename
// or unlink, its open after. Such an open goes to the hidden path (OpenHidden). While the file
// has a handle that grants what the open asks, the new handle shares that handle's file: the
// open gets the file it looked up, with the bytes and the size the kernel knows for the node.
// Once no handle is left the file is gone and the open answers ESTALE, which makes the kernel
// look the name up again and open what it holds now. (An open of the node of a file replaced
// while nobody had it open never comes here: libfuse dropped that node's path and answers it
// ENOENT itself; the dispatcher turns that answer into ESTALE, see WinFsp.cpp.)

constexpr char kHiddenPrefix[] = ".fuse_hidden";

// Whether the last name of `path` is one libfuse makes for hiding.
bool IsHiddenName(const char* path) {
  if (path == nullptr) {
    return false;
  }
  const char* slash = std::strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  const size_t prefix = sizeof(kHiddenPrefix) - 1;
  if (std::strncmp(name, kHiddenPrefix, prefix) != 0 || std::strlen(name) != prefix + 16) {
    return false;
  }
  for (const char* c = name + prefix; *c != '\0'; ++c) {
    if (!std::isxdigit(static_cast<unsigned char>(*c))) {
      return false;
    }
  }
  return true;
}

// The rename libfuse asks for to hide `from` under `to`: what the request (an unlink, or a
// rename over `from`) needs done, and `to` answered by the open handles of `from`.
int HideOpenName(const char* from, const char* to) {
  std::u16string name;
  if (!WinPath(from, &name)) {
    return BadPath(from);
  }
  FspFuseVolume* volume = Volume();
  if (CurrentRequestOpcode() == FUSE_UNLINK) {
    if (const int rc = DeleteName(from, false)) {
      return rc;
    }
  }
  std::lock_guard<std::mutex> handles_lock(volume->handles_mutex);
  std::lock_guard<std::mutex> lock(volume->hidden_mutex);
  FspFuseVolume::HiddenFile& hidden = volume->hidden_names[to];
  std::vector<void*>& open = hidden.handles;
  const bool unlink = CurrentRequestOpcode() == FUSE_UNLINK;
  for (void* h : volume->handles) {
    auto* handle = static_cast<OpenFile*>(h);
    if (handle->name == name && handle->hidden.empty()) {
      handle->hidden = to;
      handle->hidden_by_unlink = unlink;
      open.push_back(h);
    }
  }
  // A handle that writes answers first: it knows the file's length as written.
  std::stable_partition(open.begin(), open.end(), [](void* h) {
    return (static_cast<OpenFile*>(h)->flags & O_ACCMODE) != O_RDONLY;
  });
  return 0;
}

// Runs `body` with an open handle of the hidden `path` (held against its release meanwhile);
// -ENOENT when the path is no hidden name of this layer.
template <typename Body>
int WithHiddenHandle(const char* path, Body body) {
  FspFuseVolume* volume = Volume();
  std::lock_guard<std::mutex> lock(volume->hidden_mutex);
  const auto it = volume->hidden_names.find(path);
  if (it == volume->hidden_names.end() || it->second.handles.empty()) {
    return -ENOENT;
  }
  return body(static_cast<OpenFile*>(it->second.handles.front()));
}

// Takes a handle being released out of its hidden name's list.
void ForgetHiddenHandle(OpenFile* handle) {
  FspFuseVolume* volume = Volume();
  std::lock_guard<std::mutex> lock(volume->hidden_mutex);
  if (handle->hidden.empty()) {
    return;
  }
  const auto it = volume->hidden_names.find(handle->hidden);
  if (it != volume->hidden_names.end()) {
    auto& open = it->second.handles;
    open.erase(std::remove(open.begin(), open.end(), static_cast<void*>(handle)), open.end());
    if (open.empty() && it->second.unlinked) {
      volume->hidden_names.erase(it);
    }
  }
  handle->hidden.clear();
  handle->hidden_by_unlink = false;
}

// The unlink of a hidden name at its file's last release: forgotten (a later open of its node
// answers ESTALE). libfuse counts an open only once this layer has answered it, so an open of
// the node that shares the file of the handle being released can still be under way then: its
// handle keeps the name (it stays of that file, and is not taken for a handle of the name the
// file had), and the name is forgotten at the last of them. False when `path` is no hidden
// name of this layer.
bool ForgetHiddenName(const char* path) {
  FspFuseVolume* volume = Volume();
  std::lock_guard<std::mutex> lock(volume->hidden_mutex);
  const auto it = volume->hidden_names.find(path);
  if (it == volume->hidden_names.end()) {
    return false;
  }
  if (!it->second.handles.empty()) {
    it->second.unlinked = true;
    return true;
  }
  volume->hidden_names.erase(it);
  return true;
}

// Whether a handle opened with `have` grants what an open with `want` asks.
bool AccessCovers(int have, int want) {
  const int granted = have & O_ACCMODE;
  return granted == O_RDWR || granted == (want & O_ACCMODE);
}

// A new handle of `served`'s file (the same file context). Under hidden_mutex.
std::unique_ptr<OpenFile> ShareHandleLocked(FspFuseVolume* volume, const OpenFile& served,
                                            int flags) {
  auto handle = std::make_unique<OpenFile>();
  handle->context = served.context;
  handle->name = served.name;
  handle->path = served.path;
  handle->index = served.index;
  handle->flags = flags;
  unsigned& users = volume->context_users[served.context];
  users = users == 0 ? 2 : users + 1;
  return handle;
}

// Whether the release of a handle leaves its file context to other handles (the last one
// cleans it up and closes it).
bool ContextStaysWithOthers(FspFuseVolume* volume, PVOID context) {
  std::lock_guard<std::mutex> lock(volume->hidden_mutex);
  const auto it = volume->context_users.find(context);
  if (it == volume->context_users.end()) {
    return false;
  }
  if (--it->second <= 1) {
    volume->context_users.erase(it);
  }
  return true;
}

// Notes `handle` as the open file of the node the current request names (see node_handles),
// unless the node has one already.
void NoteHandleNode(FspFuseVolume* volume, OpenFile* handle) {
  const uint64_t node = CurrentRequestNode();
  if (node == 0 || handle->node.load(std::memory_order_relaxed) != 0) {
    return;
  }
  std::lock_guard<std::mutex> lock(volume->hidden_mutex);
  if (volume->node_handles.emplace(node, handle).second) {
    handle->node.store(node, std::memory_order_relaxed);
  }
}

// Drops `handle` from node_handles; its release is under way.
void ForgetHandleNode(FspFuseVolume* volume, OpenFile* handle) {
  const uint64_t node = handle->node.load(std::memory_order_relaxed);
  if (node == 0) {
    return;
  }
  std::lock_guard<std::mutex> lock(volume->hidden_mutex);
  const auto it = volume->node_handles.find(node);
  if (it != volume->node_handles.end() && it->second == handle) {
    volume->node_handles.erase(it);
  }
  handle->node.store(0, std::memory_order_relaxed);
}

// A handle sharing the file of the writing handle noted for the current request's node, when
// that handle was opened by `path` (a rename since would leave its name another file's); null
// when there is none. The share holds the file open until it is closed with CloseHandle.
std::unique_ptr<OpenFile> ShareNodeHandle(FspFuseVolume* volume, const char* path) {
  const uint64_t node = CurrentRequestNode();
  if (node == 0 || path == nullptr) {
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(volume->hidden_mutex);
  const auto it = volume->node_handles.find(node);
  if (it == volume->node_handles.end()) {
    return nullptr;
  }
  const auto* served = static_cast<const OpenFile*>(it->second);
  if (served->path != path || !AccessCovers(served->flags, O_WRONLY)) {
    return nullptr;
  }
  return ShareHandleLocked(volume, *served, served->flags);
}

// ---- FUSE handlers ----

void* OpInit(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  FspFuseVolume* volume = Volume();
  cfg->use_ino = 1;
  cfg->readdir_ino = 1;
  // A file removed while open stays under a hidden name for its descriptors (see "files removed
  // while open" above).
  cfg->hard_remove = 0;
  cfg->nullpath_ok = 1;
  cfg->entry_timeout = volume->entry_timeout;
  cfg->attr_timeout = volume->entry_timeout;
  cfg->negative_timeout = 0;
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) {
    conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  }
  volume->read_ahead_pending = true;
  return volume;
}

// getattr answered by an open handle (`path` null for a hidden name; `hidden_locked`: the
// caller holds the volume's hidden_mutex).
int StatOfHandle(OpenFile* handle, const char* path, struct stat* st, bool hidden_locked = false) {
  FSP_FSCTL_FILE_INFO info{};
  if (Iface().GetFileInfo == nullptr) {
    return -ENOSYS;
  }
  NTSTATUS status = STATUS_SUCCESS;
  std::optional<FSP_FSCTL_FILE_INFO> created;
  created.swap(handle->created_info);
  if (created.has_value() && handle->created_by == std::this_thread::get_id()) {
    info = *created;  // the create's answer, just before on this thread
  } else {
    status = Iface().GetFileInfo(FileSystem(), handle->context, &info);
  }
  if (status != STATUS_SUCCESS) {
    return Reply(status);
  }
  std::vector<UINT8> descriptor;
  status = SecurityOfOpen(handle->context, &descriptor);
  if (status != STATUS_SUCCESS) {
    return Reply(status);
  }
  Ownership owner;
  if (!descriptor.empty()) {
    owner = OwnershipOf(descriptor.data());
  }
  FillStat(info, owner, false, st);
  if (S_ISREG(st->st_mode) && st->st_nlink > 1) {
    NoteLinkName(st->st_ino, path);
  }
  NoteKernelSize(path, *st);
  if (info.HardLinks != 0) {
    // A file whose name an unlink removed while it had other hard links: the count answered
    // is that of the names left, while libfuse takes one off for the hidden name.
    std::unique_lock<std::mutex> lock(Volume()->hidden_mutex, std::defer_lock);
    if (!hidden_locked) lock.lock();
    if (!handle->hidden.empty() && handle->hidden_by_unlink) {
      ++st->st_nlink;
    }
  }
  return 0;
}

// The names this dispatcher thread's request marks, a rename onto them or a look-up of them
// under way, until the request has been served whole (EndRequestMarks).
struct RequestMark {
  FspFuseVolume* volume;
  std::string path;
  bool rename;  // in renaming_to, else in looking_up
};
thread_local std::vector<RequestMark> t_request_marks;

void EndMark(const RequestMark& mark) {
  std::lock_guard<std::mutex> lock(mark.volume->renaming_mutex);
  auto& marks = mark.rename ? mark.volume->renaming_to : mark.volume->looking_up;
  const auto entry = marks.find(mark.path);
  if (entry != marks.end()) {
    marks.erase(entry);
  }
  mark.volume->renamed.notify_all();
}

// How long a look-up waits for a rename onto its name, and a rename for the look-ups of its
// target under way: as long as a request may wait on the service.
constexpr auto kRenameWait = std::chrono::seconds(120);

// A look-up of a name a rename is under way onto answers what the rename leaves there: it
// waits for the rename (logged when the wait runs out). A look-up request then marks the name
// until it has been answered, and renames onto it wait for that: libfuse finds the node it
// answers for only after this layer's answer, and a rename between the two would pair one
// file's attributes with the other's node. Answers the count of renames begun by then.
uint64_t AwaitRenamesOnto(const char* path) {
  FspFuseVolume* volume = Volume();
  const bool lookup = CurrentRequestOpcode() == FUSE_LOOKUP && CurrentRequestUnique() != 0;
  std::unique_lock<std::mutex> lock(volume->renaming_mutex);
  if (path == nullptr) {
    return volume->renames_begun;
  }
  for (const RequestMark& mark : t_request_marks) {
    if (!mark.rename && mark.volume == volume && mark.path == path) {
      return volume->renames_begun;  // this look-up marks it already: renames onto it wait
    }
  }
  if (volume->renaming_to.count(path) != 0 &&
      !volume->renamed.wait_for(lock, kRenameWait,
                                [&] { return volume->renaming_to.count(path) == 0; })) {
    LayerLog(FspLogWarning, "[winfuse] a look-up of %s waited %lld s for a rename onto it", path,
             static_cast<long long>(kRenameWait.count()));
  }
  if (lookup) {
    volume->looking_up.insert(path);
    t_request_marks.push_back({volume, path, false});
  }
  return volume->renames_begun;
}

// Whether a rename began since the count was `begun`: a name found missing meanwhile may have
// been in the middle of one.
bool RenameBegunSince(uint64_t begun) {
  FspFuseVolume* volume = Volume();
  std::lock_guard<std::mutex> lock(volume->renaming_mutex);
  return volume->renames_begun != begun;
}

// The answer to the kernel's getattr of a node it holds whose name holds nothing now (another
// client removed it, and the mount heard of that by a listing or a change notice that could
// not say which names went). The kernel drops the name; a regular file it was told of is
// answered ESTALE: the kernel then looks the name up again and goes on with what it finds (an
// open to create the name makes the file, a stat finds nothing), where ENOENT would fail an
// open that creates the name. A directory is answered ENOENT (a process may be working in it).
int AnswerGoneNode(const char* path) {
  DropGoneName(path);
  FspFuseVolume* volume = Volume();
  std::lock_guard<std::mutex> lock(volume->kernel_sizes_mutex);
  const bool listed = volume->listed_files.erase(ListedFileKey(path)) != 0;
  return volume->kernel_sizes.erase(path) != 0 || listed ? -ESTALE : -ENOENT;
}

// Whether the calling dispatcher thread's request hands the kernel an entry of the name its
// getattr asks for: a look-up, or the look-up libfuse makes of a new name.
bool RequestHandsEntryOver() {
  switch (CurrentRequestOpcode()) {
    case FUSE_LOOKUP:
    case FUSE_CREATE:
    case FUSE_MKDIR:
    case FUSE_MKNOD:
    case FUSE_SYMLINK:
    case FUSE_LINK:
      return true;
    default:
      return false;
  }
}

// The kernel's id of the directory holding `path`, from a request that names that directory
// as the parent of the name (a look-up, or the look-up libfuse makes of a new name).
void NoteRequestDirectory(const char* path) {
  if (path == nullptr || !RequestHandsEntryOver()) {
    return;
  }
  const char* slash = std::strrchr(path, '/');
  if (slash != nullptr && slash != path) {
    NoteDirectoryNode(Volume(), std::string(path, slash), CurrentRequestNode());
  }
}

int OpGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  return Serve("getattr", path, FspTransactGetattrKind, [&]() -> int {
    if (OpenFile* handle = Handle(fi)) {
      const int rc = StatOfHandle(handle, path, st);
      if (rc == 0 && RequestHandsEntryOver()) {
        NoteKernelName(path, S_ISDIR(st->st_mode));  // libfuse's look-up of a file just made
      }
      if (rc == 0 && CurrentRequestOpcode() == FUSE_SETATTR && st->st_nlink > 0) {
        // libfuse takes the hidden name off a getattr's link count, not off the one it
        // answers a setattr (ftruncate, fchmod) with.
        std::lock_guard<std::mutex> lock(Volume()->hidden_mutex);
        if (!handle->hidden.empty()) {
          --st->st_nlink;
        }
      }
      return rc;
    }
    if (IsHiddenName(path)) {
      // Any other name of the form is free: libfuse looks for one to hide a file under, and a
      // failure other than ENOENT (a name past the key limit) would refuse the unlink.
      const int rc = WithHiddenHandle(path, [&](OpenFile* handle) {
        return StatOfHandle(handle, nullptr, st, true);
      });
      // The kernel itself asks for a node whose file went since its look-up of the name (the
      // attributes an open checks): ESTALE has it look the name up again and go on with what
      // it holds now. libfuse's probes for a free name come within a rename or an unlink.
      return rc == -ENOENT && CurrentRequestOpcode() == FUSE_GETATTR ? -ESTALE : rc;
    }
    NoteRequestDirectory(path);
    if (TakeSetattrAnswer(path, st)) {
      if (S_ISREG(st->st_mode) && st->st_nlink > 1) {
        NoteLinkName(st->st_ino, path);
      }
      NoteKernelSize(path, *st);
      st->st_ino = ShownNumber(path, st->st_ino);
      return 0;
    }
    const uint64_t begun = AwaitRenamesOnto(path);
    std::u16string name;
    if (!WinPath(path, &name)) {
      return BadPath(path);
    }
    int rc = StatByName(name, st);
    if (rc == -ENOENT && RenameBegunSince(begun)) {
      AwaitRenamesOnto(path);
      rc = StatByName(name, st);
    }
    if (rc == -ENOENT && CurrentRequestOpcode() == FUSE_GETATTR) {
      rc = AnswerGoneNode(path);
    }
    if (rc == 0 && S_ISREG(st->st_mode) && st->st_nlink > 1) {
      NoteLinkName(st->st_ino, path);
    }
    if (rc == 0) {
      NoteKernelSize(path, *st);
      st->st_ino = ShownNumber(path, st->st_ino);
      if (RequestHandsEntryOver()) {
        NoteKernelName(path, S_ISDIR(st->st_mode));
      }
      if (S_ISDIR(st->st_mode) && CurrentRequestOpcode() == FUSE_GETATTR) {
        NoteDirectoryNode(Volume(), path, CurrentRequestNode());
      }
    }
    return rc;
  });
}

// Opens the file `path` names for `fi` into `*out` (not yet published). 0, or -errno.
int OpenNamed(const char* path, struct fuse_file_info* fi, std::unique_ptr<OpenFile>* out) {
  auto handle = std::make_unique<OpenFile>();
  if (!WinPath(path, &handle->name)) {
    return BadPath(path);
  }
  handle->path = path;
  handle->flags = fi->flags;
  FSP_FSCTL_FILE_INFO info{};
  ScopedOpen open;
  NTSTATUS status =
      open.Open(handle->name, FILE_NON_DIRECTORY_FILE, AccessFromFlags(fi->flags), &info);
  if (status != STATUS_SUCCESS) {
    return Reply(status);
  }
  if ((fi->flags & O_TRUNC) != 0 && (fi->flags & O_ACCMODE) != O_RDONLY) {
    if (Iface().Overwrite == nullptr) {
      return -ENOSYS;
    }
    status = Iface().Overwrite(FileSystem(), open.context(), 0, 0, 0, &info);
    if (status != STATUS_SUCCESS) {
      return Reply(status);
    }
  }
  handle->context = open.Detach();
  handle->index = info.IndexNumber;
  if ((fi->flags & O_TRUNC) != 0 && (fi->flags & O_ACCMODE) != O_RDONLY) {
    handle->wrote = true;
  } else if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    SettleKernelSize(path, info.IndexNumber, info.FileSize);
  }
  *out = std::move(handle);
  return 0;
}

// An open of the node of a file that an unlink or a rename took away (see "files removed while
// open"): a handle sharing the file of one of its handles, else ESTALE.
int OpenHidden(const char* path, struct fuse_file_info* fi) {
  FspFuseVolume* volume = Volume();
  // The file of a handle that grants what the open asks; a truncating open would cut the file
  // the other handles read.
  {
    std::lock_guard<std::mutex> handles_lock(volume->handles_mutex);
    std::lock_guard<std::mutex> lock(volume->hidden_mutex);
    const auto it = volume->hidden_names.find(path);
    if (it != volume->hidden_names.end() && (fi->flags & O_TRUNC) == 0) {
      for (void* h : it->second.handles) {
        const auto* served = static_cast<const OpenFile*>(h);
        if (AccessCovers(served->flags, fi->flags)) {
          std::unique_ptr<OpenFile> handle = ShareHandleLocked(volume, *served, fi->flags);
          handle->hidden = path;
          it->second.handles.push_back(handle.get());
          volume->handles.insert(handle.get());
          fi->fh = reinterpret_cast<uint64_t>(handle.release());
          return 0;
        }
      }
    }
  }
  // The file is gone, or no handle grants the access. The name's present file is another
  // file: the kernel keeps this node's size and cached pages, so serving that file here could
  // show a size or bytes of no one version. ESTALE has the kernel look the name up again.
  return -ESTALE;
}

int OpOpen(const char* path, struct fuse_file_info* fi) {
  NoteOpenServed();
  return Serve("open", path, FspTransactOpenKind, [&]() -> int {
    if (IsHiddenName(path)) {
      return OpenHidden(path, fi);
    }
    std::unique_ptr<OpenFile> handle;
    if (const int rc = OpenNamed(path, fi, &handle)) {
      // The kernel opens a node it looked the name up to; a name that holds nothing now went
      // since (removed, or moved away for a moment by a rename onto it). ESTALE has the kernel
      // look the name up again: ENOENT from that look-up when it is gone, else its new file.
      return rc == -ENOENT ? -ESTALE : rc;
    }
    Publish(fi, std::move(handle));
    return 0;
  });
}

int OpCreate(const char* path, mode_t mode, struct fuse_file_info* fi) {
  return Serve("create", path, FspTransactCreateKind, [&]() -> int {
    auto handle = std::make_unique<OpenFile>();
    if (!WinPath(path, &handle->name)) {
      return BadPath(path);
    }
    handle->path = path;
    handle->flags = fi->flags;
    struct fuse_context* fc = fuse_get_context();
    std::vector<UINT8> descriptor;
    if (int rc = BuildDescriptor(fc->uid, fc->gid, (mode & 07777) | S_IFREG, &descriptor)) {
      return rc;
    }
    FSP_FSCTL_FILE_INFO info{};
    PVOID context = nullptr;
    // The kernel creates after its own look-up found no such name: only O_EXCL insists that
    // the name be new.
    if (const FSP_FILE_SYSTEM_OPERATION_CONTEXT* op = FspFileSystemGetOperationContext()) {
      op->Request->CreateDisposition = (fi->flags & O_EXCL) != 0    ? FILE_CREATE
                                       : (fi->flags & O_TRUNC) != 0 ? FILE_OVERWRITE_IF
                                                                    : FILE_OPEN_IF;
    }
    NTSTATUS status = CreateName(handle->name, FILE_NON_DIRECTORY_FILE, AccessFromFlags(fi->flags),
                                 FILE_ATTRIBUTE_ARCHIVE, descriptor, &context, &info);
    if (status == STATUS_OBJECT_NAME_COLLISION && (fi->flags & O_EXCL) == 0) {
      // Another program created the name since the kernel looked it up: open it instead.
      ScopedOpen open;
      status = open.Open(handle->name, FILE_NON_DIRECTORY_FILE, AccessFromFlags(fi->flags), &info);
      if (status == STATUS_SUCCESS && (fi->flags & O_TRUNC) != 0 && Iface().Overwrite != nullptr) {
        status = Iface().Overwrite(FileSystem(), open.context(), 0, 0, 0, &info);
      }
      if (status != STATUS_SUCCESS) {
        return Reply(status);
      }
      context = open.Detach();
    } else if (status != STATUS_SUCCESS) {
      return Reply(status);
    }
    handle->context = context;
    if (info.IndexNumber != 0) {  // filled: a file always has an index number
      handle->created_info = info;
      handle->created_by = std::this_thread::get_id();
    }
    Publish(fi, std::move(handle));
    return 0;
  });
}

int OpMkdir(const char* path, mode_t mode) {
  return Serve("mkdir", path, FspTransactCreateKind, [&]() -> int {
    std::u16string name;
    if (!WinPath(path, &name)) {
      return BadPath(path);
    }
    struct fuse_context* fc = fuse_get_context();
    std::vector<UINT8> descriptor;
    if (int rc = BuildDescriptor(fc->uid, fc->gid, (mode & 07777) | S_IFDIR, &descriptor)) {
      return rc;
    }
    FSP_FSCTL_FILE_INFO info{};
    PVOID context = nullptr;
    const NTSTATUS status =
        CreateName(name, FILE_DIRECTORY_FILE, FILE_LIST_DIRECTORY | FILE_ADD_FILE | SYNCHRONIZE,
                   FILE_ATTRIBUTE_DIRECTORY, descriptor, &context, &info);
    if (status != STATUS_SUCCESS) {
      return Reply(status);
    }
    if (Iface().Cleanup != nullptr) {
      Iface().Cleanup(FileSystem(), context, name.data(), 0);
    }
    if (Iface().Close != nullptr) {
      Iface().Close(FileSystem(), context);
    }
    return 0;
  });
}

int OpRead(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
  return Serve("read", path, FspTransactReadKind, [&]() -> int {
    OpenFile* handle = Handle(fi);
    if (handle == nullptr || Iface().Read == nullptr) {
      return handle == nullptr ? -EBADF : -ENOSYS;
    }
    ULONG transferred = 0;
    const NTSTATUS status = Iface().Read(FileSystem(), handle->context, buffer,
                                         static_cast<UINT64>(offset), static_cast<ULONG>(size),
                                         &transferred);
    if (status == STATUS_END_OF_FILE) {
      return 0;
    }
    if (status != STATUS_SUCCESS) {
      return Reply(status);
    }
    return static_cast<int>(std::min<size_t>(transferred, size));
  });
}

int OpWrite(const char* path, const char* buffer, size_t size, off_t offset,
            struct fuse_file_info* fi) {
  return Serve("write", path, FspTransactWriteKind, [&]() -> int {
    OpenFile* handle = Handle(fi);
    if (handle == nullptr || Iface().Write == nullptr) {
      return handle == nullptr ? -EBADF : -ENOSYS;
    }
    ULONG transferred = 0;
    FSP_FSCTL_FILE_INFO info{};
    const BOOLEAN to_end = (handle->flags & O_APPEND) != 0 ? 1 : 0;
    const NTSTATUS status =
        Iface().Write(FileSystem(), handle->context, const_cast<char*>(buffer),
                      static_cast<UINT64>(offset), static_cast<ULONG>(size), to_end, 0,
                      &transferred, &info);
    if (status != STATUS_SUCCESS) {
      return Reply(status);
    }
    handle->wrote.store(true, std::memory_order_relaxed);
    NoteHandleNode(Volume(), handle);
    return static_cast<int>(std::min<size_t>(transferred, size));
  });
}

int FlushHandle(struct fuse_file_info* fi) {
  OpenFile* handle = Handle(fi);
  if (handle == nullptr) {
    return -EBADF;
  }
  if (Iface().Flush == nullptr) {
    return 0;
  }
  FSP_FSCTL_FILE_INFO info{};
  return Reply(Iface().Flush(FileSystem(), handle->context, &info));
}

int OpFlush(const char* path, struct fuse_file_info* fi) {
  return Serve("flush", path, FspTransactFlushKind, [&] {
    // The kernel sends this on every close() of a descriptor (twice for a shell's redirection,
    // which dups it). It is not a request to write buffers out: fsync and fdatasync are, and
    // they reach Flush. Syncing here made every create cost a disk sync. CloseDescriptor
    // lets a file whose close must wait for its data report a failure to close(2).
    OpenFile* handle = Handle(fi);
    if (handle == nullptr) {
      return -EBADF;
    }
    const NTSTATUS status = Iface().CloseDescriptor != nullptr
                                ? Iface().CloseDescriptor(FileSystem(), handle->context)
                                : STATUS_SUCCESS;
    if (handle->wrote.load(std::memory_order_relaxed)) {
      InvalidateOtherNames(handle->index, path);
    }
    return Reply(status);
  });
}

// fsync and fdatasync (datasync set) alike: the file system's Flush of the handle.
int OpFsync(const char* path, int, struct fuse_file_info* fi) {
  return Serve("fsync", path, FspTransactFlushKind, [&] { return FlushHandle(fi); });
}

// MonitorRemoved (when added), Cleanup and Close of a handle, which is freed.
void CloseHandle(FspFuseVolume* volume, std::unique_ptr<OpenFile> handle) {
  if (ContextStaysWithOthers(volume, handle->context)) {
    return;
  }
  FSP_FILE_SYSTEM* fs = volume->file_system;
  const FSP_FILE_SYSTEM_INTERFACE& iface = *fs->Interface;
  if (handle->monitored && iface.MonitorRemoved != nullptr) {
    const NTSTATUS status = iface.MonitorRemoved(fs, handle->context, handle->name.data());
    if (status != STATUS_SUCCESS) {
      LayerLog(FspLogWarning, "[winfuse] removing the monitor failed: 0x%08x",
                static_cast<unsigned>(status));
    }
  }
  if (iface.Cleanup != nullptr) {
    iface.Cleanup(fs, handle->context, handle->name.data(), 0);
  }
  if (iface.Close != nullptr) {
    iface.Close(fs, handle->context);
  }
}

int ReleaseHandle(struct fuse_file_info* fi) {
  OpenFile* handle = Handle(fi);
  if (handle == nullptr || !Unpublish(Volume(), handle)) {
    return 0;
  }
  fi->fh = 0;
  ForgetHandleNode(Volume(), handle);
  ForgetHiddenHandle(handle);
  CloseHandle(Volume(), std::unique_ptr<OpenFile>(handle));
  return 0;
}

int OpRelease(const char* path, struct fuse_file_info* fi) {
  return Serve("release", path, FspTransactReleaseKind, [&] { return ReleaseHandle(fi); });
}

int OpTruncate(const char* path, off_t size, struct fuse_file_info* fi) {
  return Serve("truncate", path, FspTransactSetInfoKind, [&]() -> int {
    if (size < 0) {
      return -EINVAL;
    }
    if (Iface().SetFileSize == nullptr) {
      return -ENOSYS;
    }
    return WithContext(path, fi, FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       [&](PVOID context, std::u16string&) {
                         FSP_FSCTL_FILE_INFO info{};
                         const NTSTATUS status = Iface().SetFileSize(
                             FileSystem(), context, static_cast<UINT64>(size), 0, &info);
                         if (status == STATUS_SUCCESS) {
                           if (OpenFile* handle = Handle(fi)) {
                             handle->wrote = true;
                           } else {
                             InvalidateOtherNames(info.IndexNumber, path);
                           }
                         }
                         return Reply(status);
                       });
  });
}

// fallocate(2) as a Windows program would reserve space: the allocation size of the file. Space
// on the service is the service's affair, so what remains is the length: the plain form makes
// the file at least offset + length bytes long (the end-of-file a Windows program sets; the new
// bytes read as zeros), FALLOC_FL_KEEP_SIZE asks for an allocation that leaves the length as it
// is. Punching holes, zeroing, collapsing and inserting ranges have no counterpart and are
// refused rather than answered with a success that changed nothing. The kernel holds the
// node's lock across this request and across every write of it, so the length read here is
// still the file's when the new one is set.
int OpFallocate(const char* path, int mode, off_t offset, off_t length, struct fuse_file_info* fi) {
  return Serve("fallocate", path, FspTransactSetInfoKind, [&]() -> int {
    if ((mode & ~FALLOC_FL_KEEP_SIZE) != 0) {
      return -EOPNOTSUPP;
    }
    if (offset < 0 || length <= 0) {
      return -EINVAL;
    }
    if (offset > std::numeric_limits<off_t>::max() - length) {
      return -EFBIG;
    }
    if (Iface().SetFileSize == nullptr || Iface().GetFileInfo == nullptr) {
      return -EOPNOTSUPP;
    }
    const UINT64 end = static_cast<UINT64>(offset) + static_cast<UINT64>(length);
    return WithContext(path, fi, FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       [&](PVOID context, std::u16string&) {
                         FSP_FSCTL_FILE_INFO info{};
                         NTSTATUS status = Iface().GetFileInfo(FileSystem(), context, &info);
                         if (status != STATUS_SUCCESS) {
                           return Reply(status);
                         }
                         if ((mode & FALLOC_FL_KEEP_SIZE) != 0 || end <= info.FileSize) {
                           return 0;
                         }
                         status = Iface().SetFileSize(FileSystem(), context, end, 0, &info);
                         if (status == STATUS_SUCCESS) {
                           if (OpenFile* handle = Handle(fi)) {
                             handle->wrote = true;
                           }
                         }
                         return Reply(status);
                       });
  });
}

// copy_file_range(2) as a Windows program's request to copy on the storage side: Control of
// the target's handle (kFspControlDuplicateExtents) naming the source's handle. A file system
// that cannot copy there answers EOPNOTSUPP, and the kernel copies the bytes itself.
ssize_t OpCopyFileRange(const char* path_in, struct fuse_file_info* fi_in, off_t offset_in,
                        const char* path_out, struct fuse_file_info* fi_out, off_t offset_out,
                        size_t size, int flags) {
  (void)path_in;
  const int result = Serve("copy_file_range", path_out, FspTransactWriteKind, [&]() -> int {
    if (flags != 0 || offset_in < 0 || offset_out < 0) {
      return -EINVAL;
    }
    OpenFile* source = Handle(fi_in);
    OpenFile* target = Handle(fi_out);
    if (source == nullptr || target == nullptr) {
      return -EBADF;
    }
    if (Iface().Control == nullptr) {
      return -EOPNOTSUPP;
    }
    FSP_DUPLICATE_EXTENTS_DATA data{};
    data.SourceFileContext = source->context;
    data.SourceFileOffset = static_cast<UINT64>(offset_in);
    data.TargetFileOffset = static_cast<UINT64>(offset_out);
    // The answer travels as an int (and the kernel's reply field is 32 bits): no more is asked
    // for at once. A file the front end cannot copy whole within that is copied by the kernel.
    data.ByteCount = std::min<UINT64>(size, static_cast<UINT64>(std::numeric_limits<int>::max()));
    UINT64 copied = 0;
    ULONG transferred = 0;
    const NTSTATUS status =
        Iface().Control(FileSystem(), target->context, kFspControlDuplicateExtents, &data,
                        sizeof(data), &copied, sizeof(copied), &transferred);
    if (status != STATUS_SUCCESS) {
      return Reply(status);
    }
    if (transferred != sizeof(copied) || copied > data.ByteCount) {
      return -EIO;
    }
    if (copied > 0) {
      target->wrote.store(true, std::memory_order_relaxed);
    }
    return static_cast<int>(copied);
  });
  return result;
}

// WithContext for a change of times, mode or owner: the kernel sends those of an open file
// (futimens, fchmod, fchown) without its handle, and an open of the name for each would cost
// the file system a resolution, an open and a close; a writing handle of the node serves them.
template <typename Body>
int WithAttributeContext(const char* path, struct fuse_file_info* fi, UINT32 access, Body body) {
  if (fi == nullptr && CurrentRequestOpcode() == FUSE_SETATTR) {
    FspFuseVolume* volume = Volume();
    if (std::unique_ptr<OpenFile> shared = ShareNodeHandle(volume, path)) {
      const int rc = body(shared->context, shared->name);
      CloseHandle(volume, std::move(shared));
      return rc;
    }
  }
  return WithContext(path, fi, access, body, FILE_OPEN_REPARSE_POINT);
}

int OpUtimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  return Serve("utimens", path, FspTransactSetInfoKind, [&]() -> int {
    if (Iface().SetBasicInfo == nullptr) {
      return -ENOSYS;
    }
    auto convert = [](const struct timespec& ts) -> UINT64 {
      if (ts.tv_nsec == UTIME_OMIT) {
        return 0;
      }
      if (ts.tv_nsec == UTIME_NOW) {
        return Now();
      }
      return FileTimeFromTimespec(ts);
    };
    const UINT64 access_time = tv == nullptr ? Now() : convert(tv[0]);
    const UINT64 write_time = tv == nullptr ? Now() : convert(tv[1]);
    // The request names the node whose times change: a link is changed itself, never the
    // file it leads to (the kernel has already followed any link the caller asked to follow).
    return WithAttributeContext(
        path, fi, FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
        [&](PVOID context, std::u16string& opened) {
          FSP_FSCTL_FILE_INFO info{};
          const NTSTATUS status = Iface().SetBasicInfo(
              FileSystem(), context, INVALID_FILE_ATTRIBUTES, 0, access_time, write_time, 0, &info);
          if (status == STATUS_SUCCESS) {
            InvalidateOtherNames(info.IndexNumber, path);
            NoteSetattrAnswer(path, context, opened);
          }
          return Reply(status);
        });
  });
}

// chmod and chown: a complete descriptor built from the current one with the change applied.
// The request names the node itself (the kernel follows links before it asks; an lchown
// names the link), so a link is opened as the link, never as what it points at.
int ChangeSecurity(const char* path, struct fuse_file_info* fi, UINT32 access,
                   SECURITY_INFORMATION what, const UINT32* new_mode, const uid_t* new_uid,
                   const gid_t* new_gid) {
  if (Iface().SetSecurity == nullptr) {
    return -ENOSYS;
  }
  // As for utimens, the request names the node to change: lchown of a symbolic link changes the
  // link (it opened the target, failing with ENOENT or EACCES for a target not there yet).
  return WithAttributeContext(
      path, fi, access | READ_CONTROL | SYNCHRONIZE,
      [&](PVOID context, std::u16string& opened) -> int {
        std::vector<UINT8> current;
        NTSTATUS status = SecurityOfOpen(context, &current);
        if (status != STATUS_SUCCESS) {
          return Reply(status);
        }
        Ownership owner;
        if (!current.empty()) {
          owner = OwnershipOf(current.data());
        }
        FSP_FSCTL_FILE_INFO info{};
        if (Iface().GetFileInfo != nullptr) {
          Iface().GetFileInfo(FileSystem(), context, &info);
        }
        const bool directory = (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        UINT32 uid = owner.known ? owner.uid : geteuid();
        UINT32 gid = owner.known ? owner.gid : getegid();
        UINT32 mode = owner.known ? owner.mode : (directory ? 0755 : 0644);
        if (new_mode != nullptr) {
          mode = *new_mode & 07777;
        }
        if (new_uid != nullptr && *new_uid != static_cast<uid_t>(-1)) {
          uid = *new_uid;
        }
        if (new_gid != nullptr && *new_gid != static_cast<gid_t>(-1)) {
          gid = *new_gid;
        }
        std::vector<UINT8> descriptor;
        if (int rc = BuildDescriptor(uid, gid, mode | (directory ? S_IFDIR : 0), &descriptor)) {
          return rc;
        }
        status = Iface().SetSecurity(FileSystem(), context, what, descriptor.data());
        if (status == STATUS_SUCCESS) {
          // The other names of a hard-linked file show the new mode and owner.
          InvalidateOtherNames(info.IndexNumber, path);
          NoteSetattrAnswer(path, context, opened);
        }
        return Reply(status);
      });
}

int OpChmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  return Serve("chmod", path, FspTransactSetSecurityKind, [&] {
    const UINT32 new_mode = mode;
    return ChangeSecurity(path, fi, WRITE_DAC, DACL_SECURITY_INFORMATION, &new_mode, nullptr,
                          nullptr);
  });
}

int OpChown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  return Serve("chown", path, FspTransactSetSecurityKind, [&] {
    return ChangeSecurity(path, fi, WRITE_OWNER,
                          OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, nullptr, &uid,
                          &gid);
  });
}

int OpUnlink(const char* path) {
  return Serve("unlink", path, FspTransactDeleteKind, [&] {
    if (IsHiddenName(path) && ForgetHiddenName(path)) {
      return 0;  // the last release of a file removed while open
    }
    return DeleteName(path, false);
  });
}

int OpRmdir(const char* path) {
  return Serve("rmdir", path, FspTransactDeleteKind, [&] { return DeleteName(path, true); });
}

// rename and link: both names converted, the existing one opened for `access` (a link itself,
// not its target). 0, or the answer for the request.
int OpenForNewName(const char* from, const char* to, UINT32 access, std::u16string* old_name,
                   std::u16string* new_name, ScopedOpen* open, FSP_FSCTL_FILE_INFO* info) {
  if (!WinPath(from, old_name)) {
    return BadPath(from);
  }
  if (!WinPath(to, new_name)) {
    return BadPath(to);
  }
  return Reply(open->Open(*old_name, FILE_OPEN_REPARSE_POINT, access, info));
}

// Marks a rename onto `to` as under way (see FspFuseVolume::renaming_to) until the kernel's
// rename request has been served whole: libfuse moves the name in its own node table only
// after this layer's rename returns, and a look-up woken before that would find the node of
// the file the rename replaced and hand it the new file's attributes (a reader of the old file
// would then read to the new file's size). The rename first waits for the look-ups of `to`
// under way. Outside a rename request the mark ends with its scope.
class RenameUnderWay {
 public:
  RenameUnderWay(FspFuseVolume* volume, const char* to) : volume_(volume) {
    if (to == nullptr) {
      return;
    }
    std::unique_lock<std::mutex> lock(volume_->renaming_mutex);
    volume_->renaming_to.insert(to);
    ++volume_->renames_begun;
    to_ = to;
    marked_ = true;
    if (volume_->looking_up.count(to_) != 0 &&
        !volume_->renamed.wait_for(lock, kRenameWait,
                                   [&] { return volume_->looking_up.count(to_) == 0; })) {
      LayerLog(FspLogWarning, "[winfuse] a rename onto %s waited %lld s for look-ups of it", to,
               static_cast<long long>(kRenameWait.count()));
    }
  }
  RenameUnderWay(const RenameUnderWay&) = delete;
  RenameUnderWay& operator=(const RenameUnderWay&) = delete;
  ~RenameUnderWay() {
    if (!marked_) {
      return;
    }
    const uint32_t opcode = CurrentRequestOpcode();
    RequestMark mark{volume_, std::move(to_), true};
    if ((opcode == FUSE_RENAME || opcode == FUSE_RENAME2) && CurrentRequestUnique() != 0) {
      t_request_marks.push_back(std::move(mark));
    } else {
      EndMark(mark);
    }
  }

 private:
  FspFuseVolume* volume_;
  std::string to_;
  bool marked_ = false;
};

int OpRename(const char* from, const char* to, unsigned int flags) {
  const uint32_t opcode = CurrentRequestOpcode();
  if (flags == 0 && IsHiddenName(to) &&
      (opcode == FUSE_UNLINK || opcode == FUSE_RENAME || opcode == FUSE_RENAME2)) {
    return Serve("hide", from, FspTransactRenameKind, [&] { return HideOpenName(from, to); });
  }
  RenameUnderWay under_way(Volume(), to);
  return Serve("rename", from, FspTransactRenameKind, [&]() -> int {
    if ((flags & RENAME_EXCHANGE) != 0 || (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) != 0) {
      return -EINVAL;
    }
    if (Iface().Rename == nullptr) {
      return -ENOSYS;
    }
    std::u16string old_name;
    std::u16string new_name;
    FSP_FSCTL_FILE_INFO info{};
    ScopedOpen open;
    if (int rc = OpenForNewName(from, to, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, &old_name,
                                &new_name, &open, &info)) {
      return rc;
    }
    // The number the source shows now goes with it (getattr by name answers it).
    std::u16string stat_name = old_name;
    struct stat before {};
    const UINT64 shown =
        StatByName(stat_name, &before) == 0 ? ShownNumber(from, before.st_ino) : 0;
    // Names of hard-linked files at either end: the replaced file loses a name, and what the
    // kernel holds for the other names of both files is dropped, as at an unlink.
    const std::vector<UINT64> moved_indexes = LinkIndexesOfName(from);
    const std::vector<UINT64> replaced_indexes = LinkIndexesOfName(to);
    const BOOLEAN replace = (flags & RENAME_NOREPLACE) != 0 ? 0 : 1;
    // Two names of one hard-linked file: the rename changes nothing, and both names keep
    // what they show.
    bool same_file = false;
    if (replace != 0 && shown != 0 && S_ISREG(before.st_mode) && before.st_nlink > 1) {
      std::u16string target_name = new_name;
      struct stat replaced {};
      same_file = StatByName(target_name, &replaced) == 0 && replaced.st_ino == before.st_ino;
    }
    const NTSTATUS status =
        Iface().Rename(FileSystem(), open.context(), old_name.data(), new_name.data(), replace);
    if (status == STATUS_SUCCESS && !same_file) {
      NoteRenamedNumber(from, to, shown);
      MoveDirectoryNodes(Volume(), from, to);
      MoveKernelNames(from, to);
      // libfuse moves the node, and the kernel its entry, to the new name.
      NoteKernelName(to, S_ISDIR(before.st_mode));
      for (const UINT64 index : replaced_indexes) {
        ForgetLinkName(index, to);
        InvalidateOtherNames(index, nullptr);
      }
      for (const UINT64 index : moved_indexes) {
        ForgetLinkName(index, from);
        NoteLinkName(index, to);
        InvalidateOtherNames(index, to);
      }
    }
    return Reply(status);
  });
}

int OpLink(const char* from, const char* to) {
  return Serve("link", to, FspTransactCreateKind, [&]() -> int {
    if (Iface().SetLink == nullptr) {
      return -EPERM;
    }
    std::u16string old_name;
    std::u16string new_name;
    FSP_FSCTL_FILE_INFO info{};
    ScopedOpen open;
    if (int rc = OpenForNewName(from, to, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &old_name, &new_name,
                                &open, &info)) {
      return rc;
    }
    // The number the file shows now is the new name's too (getattr by name answers it).
    std::u16string stat_name = old_name;
    struct stat before {};
    const UINT64 shown =
        StatByName(stat_name, &before) == 0 ? ShownNumber(from, before.st_ino) : 0;
    const NTSTATUS status = Iface().SetLink(FileSystem(), open.context(), old_name.data(), new_name.data());
    if (status == STATUS_SUCCESS) {
      NoteLinkedNumber(from, to, shown);
      // The existing name's link count changed.
      NoteLinkName(info.IndexNumber, from);
      NoteLinkName(info.IndexNumber, to);
      InvalidateOtherNames(info.IndexNumber, to);
    }
    return Reply(status);
  });
}

int OpStatfs(const char* path, struct statvfs* st) {
  return Serve("statfs", path, FspTransactVolumeInfoKind, [&]() -> int {
    if (Iface().GetVolumeInfo == nullptr) {
      return -ENOSYS;
    }
    FSP_FSCTL_VOLUME_INFO info{};
    const NTSTATUS status = Iface().GetVolumeInfo(FileSystem(), &info);
    if (status != STATUS_SUCCESS) {
      return Reply(status);
    }
    const FSP_FSCTL_VOLUME_PARAMS& params = FileSystem()->VolumeParams;
    UINT64 block = UINT64{params.SectorSize} * std::max<UINT16>(1, params.SectorsPerAllocationUnit);
    if (block == 0) {
      block = 4096;
    }
    std::memset(st, 0, sizeof(*st));
    st->f_bsize = block;
    st->f_frsize = block;
    st->f_blocks = info.TotalSize / block;
    st->f_bfree = info.FreeSize / block;
    st->f_bavail = info.FreeSize / block;
    st->f_namemax = params.MaxComponentLength != 0 ? params.MaxComponentLength : 255;
    return 0;
  });
}

// The kernel asks for this attribute before every write. FUSE volumes are mounted nosuid, so
// file capabilities are never honoured here; answering at once spares the file system one
// attribute read per write.
constexpr char kCapabilityAttribute[] = "security.capability";

// The kernel sends an attribute request for a symbolic link only when it is about the link
// itself (lgetxattr, as ls -l asks). The layers below look through the link, so a link whose
// target is missing (ENOENT) or lies outside the volume (EACCES) has no attributes to show:
// ENODATA, so that ls -l of such a link prints no error.
int OwnAttributeAnswer(const char* path, int rc) {
  std::u16string name;
  if ((rc != -ENOENT && rc != -EACCES) || !WinPath(path, &name) ||
      Iface().GetSecurityByName == nullptr) {
    return rc;
  }
  UINT32 attributes = 0;
  if (Iface().GetSecurityByName(FileSystem(), name.data(), &attributes, nullptr, nullptr) ==
          STATUS_SUCCESS &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return -ENODATA;
  }
  return rc;
}

int OpGetxattr(const char* path, const char* attr, char* value, size_t size) {
  return Serve("getxattr", path, FspTransactGetEaKind, [&]() -> int {
    const std::string ea_name = attr;
    if (ea_name.empty() || ea_name.size() > kMaxEaName) {
      return -ERANGE;
    }
    if (ea_name == kCapabilityAttribute) {
      return -ENODATA;
    }
    if (Iface().GetEa == nullptr) {
      return -EOPNOTSUPP;
    }
    if (size == 0) {
      size_t length = 0;
      const int rc = WithContext(
          path, nullptr, FILE_READ_EA | SYNCHRONIZE,
          [&](PVOID context, std::u16string&) {
            return Reply(ReadEaLength(context, ea_name, &length));
          });
      return rc != 0 ? OwnAttributeAnswer(path, rc) : static_cast<int>(length);
    }
    std::vector<char> data;
    const int rc = WithContext(
        path, nullptr, FILE_READ_EA | SYNCHRONIZE,
        [&](PVOID context, std::u16string&) { return Reply(ReadEa(context, ea_name, &data)); });
    if (rc != 0) {
      return OwnAttributeAnswer(path, rc);
    }
    if (data.size() > size) {
      return -ERANGE;
    }
    std::memcpy(value, data.data(), data.size());
    return static_cast<int>(data.size());
  });
}

int OpSetxattr(const char* path, const char* attr, const char* value, size_t size, int flags) {
  return Serve("setxattr", path, FspTransactSetEaKind, [&]() -> int {
    const std::string ea_name = attr;
    if (ea_name.empty() || ea_name.size() > kMaxEaName) {
      return -ERANGE;
    }
    if (size > kMaxEaValue) {
      return -E2BIG;
    }
    if (ea_name == kCapabilityAttribute) {
      return -EOPNOTSUPP;
    }
    if (size == 0) {
      // An empty value would read as a removal on the other side.
      return -EINVAL;
    }
    if (Iface().SetEa == nullptr) {
      return -EOPNOTSUPP;
    }
    const int result =
        WithContext(path, nullptr, FILE_WRITE_EA | FILE_READ_EA | SYNCHRONIZE,
                    [&](PVOID context, std::u16string&) -> int {
                      if ((flags & (XATTR_CREATE | XATTR_REPLACE)) != 0) {
                        std::vector<char> current;
                        const NTSTATUS status = ReadEa(context, ea_name, &current);
                        const int error = ErrnoOf(status);
                        if (status != STATUS_SUCCESS && error != ENODATA) {
                          return -error;
                        }
                        if ((flags & XATTR_CREATE) != 0 && status == STATUS_SUCCESS) {
                          return -EEXIST;
                        }
                        if ((flags & XATTR_REPLACE) != 0 && status != STATUS_SUCCESS) {
                          return -ENODATA;
                        }
                      }
                      return Reply(WriteEa(context, ea_name, value, size));
                    });
    NoteAclChange(ea_name, path, result);
    return result;
  });
}

int OpRemovexattr(const char* path, const char* attr) {
  return Serve("removexattr", path, FspTransactSetEaKind, [&]() -> int {
    const std::string ea_name = attr;
    if (ea_name.empty() || ea_name.size() > kMaxEaName) {
      return -ERANGE;
    }
    if (Iface().SetEa == nullptr) {
      return -EOPNOTSUPP;
    }
    const int result = WithContext(path, nullptr, FILE_WRITE_EA | FILE_READ_EA | SYNCHRONIZE,
                                   [&](PVOID context, std::u16string&) -> int {
                                     std::vector<char> current;
                                     const NTSTATUS status = ReadEa(context, ea_name, &current);
                                     if (status != STATUS_SUCCESS) {
                                       return Reply(status);
                                     }
                                     return Reply(WriteEa(context, ea_name, nullptr, 0));
                                   });
    NoteAclChange(ea_name, path, result);
    return result;
  });
}

int OpListxattr(const char* path, char* list, size_t size) {
  // GetEa without a request names every attribute: a chain of entries whose values are empty.
  return Serve("listxattr", path, FspTransactGetEaKind, [&]() -> int {
    if (Iface().GetEa == nullptr) {
      return -EOPNOTSUPP;
    }
    std::vector<UINT8> answer(kMaxEaListAnswer, 0);
    ULONG transferred = 0;
    const int rc = WithContext(path, nullptr, FILE_READ_EA | SYNCHRONIZE,
                               [&](PVOID context, std::u16string&) {
                                 return Reply(Iface().GetEa(FileSystem(), context, nullptr, 0,
                                                            answer.data(),
                                                            static_cast<ULONG>(answer.size()),
                                                            &transferred));
                               });
    if (rc != 0) {
      return rc;
    }
    std::string names;
    size_t offset = 0;
    while (transferred >= kFullEaHeaderSize && offset + kFullEaHeaderSize <= transferred) {
      FILE_FULL_EA_INFORMATION entry;
      std::memcpy(&entry, answer.data() + offset, kFullEaHeaderSize);
      if (offset + kFullEaHeaderSize + entry.EaNameLength > transferred) {
        return -EIO;
      }
      names.append(reinterpret_cast<const char*>(answer.data()) + offset + kFullEaHeaderSize,
                   entry.EaNameLength);
      names.push_back('\0');
      if (entry.NextEntryOffset == 0) {
        break;
      }
      offset += entry.NextEntryOffset;
    }
    if (size == 0) {
      return static_cast<int>(names.size());
    }
    if (names.size() > size) {
      return -ERANGE;
    }
    std::memcpy(list, names.data(), names.size());
    return static_cast<int>(names.size());
  });
}

int OpSymlink(const char* target, const char* link_path) {
  return Serve("symlink", link_path, FspTransactCreateKind, [&]() -> int {
    std::u16string name;
    std::u16string wide_target;
    if (!WinPath(link_path, &name)) {
      return BadPath(link_path);
    }
    if (!Utf8ToUtf16(target, &wide_target)) {
      return -EINVAL;
    }
    struct fuse_context* fc = fuse_get_context();
    std::vector<UINT8> descriptor;
    if (int rc = BuildDescriptor(fc->uid, fc->gid, 0777 | S_IFLNK, &descriptor)) {
      return rc;
    }
    FSP_FSCTL_FILE_INFO info{};
    PVOID context = nullptr;
    NTSTATUS status = CreateName(name, FILE_NON_DIRECTORY_FILE,
                                 FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | DELETE | SYNCHRONIZE,
                                 FILE_ATTRIBUTE_ARCHIVE, descriptor, &context, &info);
    if (status != STATUS_SUCCESS) {
      return Reply(status);
    }
    if (Iface().SetReparsePoint == nullptr) {
      status = STATUS_NOT_SUPPORTED;
    } else {
      std::vector<UINT8> reparse = MakeSymlinkReparseBuffer(wide_target);
      status = Iface().SetReparsePoint(FileSystem(), context, name.data(), reparse.data(),
                                       reparse.size());
    }
    ULONG cleanup = 0;
    if (status != STATUS_SUCCESS) {
      // Take back the file created for the link.
      if (Iface().SetDelete == nullptr ||
          Iface().SetDelete(FileSystem(), context, name.data(), 1) == STATUS_SUCCESS) {
        cleanup = FspCleanupDelete;
      }
    }
    if (Iface().Cleanup != nullptr) {
      Iface().Cleanup(FileSystem(), context, name.data(), cleanup);
    }
    if (Iface().Close != nullptr) {
      Iface().Close(FileSystem(), context);
    }
    if (status == STATUS_NOT_SUPPORTED) {
      return -EPERM;
    }
    return Reply(status);
  });
}

int OpReadlink(const char* path, char* buffer, size_t size) {
  return Serve("readlink", path, FspTransactReadlinkKind, [&]() -> int {
    if (size == 0) {
      return -EINVAL;
    }
    if (Iface().GetReparsePoint == nullptr) {
      return -EINVAL;
    }
    std::u16string name;
    if (!WinPath(path, &name)) {
      return BadPath(path);
    }
    FSP_FSCTL_FILE_INFO info{};
    ScopedOpen open;
    NTSTATUS status =
        open.Open(name, FILE_OPEN_REPARSE_POINT, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &info);
    if (status != STATUS_SUCCESS) {
      return Reply(status);
    }
    std::vector<UINT8> reparse(kReparseBufferSize);
    SIZE_T reparse_size = reparse.size();
    status = Iface().GetReparsePoint(FileSystem(), open.context(), open.name(), reparse.data(),
                                     &reparse_size);
    if (status != STATUS_SUCCESS) {
      return Reply(status);
    }
    std::u16string target;
    std::string text;
    if (!ParseSymlinkReparseBuffer(reparse.data(), std::min(reparse_size, reparse.size()),
                                   &target) ||
        !Utf16ToUtf8(target, &text)) {
      return -EINVAL;
    }
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return 0;
  });
}

int OpOpendir(const char* path, struct fuse_file_info* fi) {
  return Serve("opendir", path, FspTransactOpendirKind, [&]() -> int {
    auto handle = std::make_unique<OpenFile>();
    if (!WinPath(path, &handle->name)) {
      return BadPath(path);
    }
    handle->flags = fi->flags;
    handle->path = path;
    FSP_FSCTL_FILE_INFO info{};
    ScopedOpen open;
    const NTSTATUS status =
        open.Open(handle->name, FILE_DIRECTORY_FILE,
                  FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, &info);
    if (status != STATUS_SUCCESS) {
      return Reply(status);
    }
    handle->context = open.Detach();
    if (Iface().MonitorAdded != nullptr) {
      const NTSTATUS added =
          Iface().MonitorAdded(FileSystem(), handle->context, handle->name.data());
      handle->monitored = added == STATUS_SUCCESS;
      if (!handle->monitored) {
        LayerLog(FspLogWarning, "[winfuse] adding a monitor for %s failed: 0x%08x", path,
                  static_cast<unsigned>(added));
      }
    }
    Publish(fi, std::move(handle));
    return 0;
  });
}

int OpReaddir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t offset,
              struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  return Serve("readdir", path, FspTransactReaddirKind, [&]() -> int {
    OpenFile* dir = Handle(fi);
    if (dir == nullptr) {
      return -EBADF;
    }
    // The entries of a listing with attributes become the kernel's names of the directory.
    NoteDirectoryNode(Volume(), dir->path, CurrentRequestNode());
    std::lock_guard<std::mutex> lock(dir->mutex);
    if (offset == 0) {
      // A listing from the start (also after rewinddir) sees the directory as it is now.
      dir->entries.clear();
      dir->listing_done = false;
      MarkKernelNames(dir);
    }
    if (offset < 0 || static_cast<size_t>(offset) > dir->entries.size()) {
      return 0;
    }
    size_t next = static_cast<size_t>(offset);
    bool filled_any = false;
    // Each entry's path is the directory's with its name behind it, built in one buffer.
    std::string entry_path = dir->path == "/" ? std::string() : dir->path;
    entry_path.push_back('/');
    const size_t entry_path_base = entry_path.size();
    while (true) {
      while (next < dir->entries.size()) {
        const DirEntry& entry = dir->entries[next];
        if (!entry.name.empty()) {
          // Directories are left to the kernel's look-up: their listed times can be those
          // of a prefix with no marker (nothing), where a stat by name answers the real ones.
          const bool plus = (flags & FUSE_READDIR_PLUS) != 0 && entry.has_stat &&
                            !S_ISDIR(entry.st.st_mode) && entry.name != "." && entry.name != "..";
          struct stat st;
          if (plus) {
            st = entry.st;
          } else {
            std::memset(&st, 0, sizeof(st));
            st.st_ino = entry.index;
            st.st_mode = FileType(entry.attributes, entry.reparse_tag, false);
          }
          if (entry.name != "." && entry.name != "..") {
            entry_path.resize(entry_path_base);
            entry_path.append(entry.name);
            st.st_ino = ShownNumber(entry_path.c_str(), st.st_ino);
            if (plus) {
              NoteListedFile(entry_path, st);
            }
          }
          if (filler(buffer, entry.name.c_str(), &st, static_cast<off_t>(next + 1),
                     plus ? FUSE_FILL_DIR_PLUS : static_cast<enum fuse_fill_dir_flags>(0)) != 0) {
            return 0;
          }
          filled_any = true;
        }
        ++next;
      }
      if (dir->listing_done) {
        return 0;
      }
      const int rc = FetchPage(dir);
      if (rc != 0) {
        // Entries already handed over stand; the error comes with the next call.
        return filled_any ? 0 : rc;
      }
      if (dir->listing_done) {
        // The entries are the whole directory, from its first page on (pages follow each
        // other by their last name): the kernel's names it leaves out go before the last
        // entries are handed over.
        DropNamesLeftOut(dir);
      }
    }
  });
}

int OpReleasedir(const char* path, struct fuse_file_info* fi) {
  return Serve("releasedir", path, FspTransactReleasedirKind, [&] { return ReleaseHandle(fi); });
}

int OpFsyncdir(const char* path, int, struct fuse_file_info* fi) {
  return Serve("fsyncdir", path, FspTransactFlushKind, [&] { return FlushHandle(fi); });
}

struct fuse_operations MakeOperations() {
  struct fuse_operations ops;
  std::memset(&ops, 0, sizeof(ops));
  ops.init = OpInit;
  ops.getattr = OpGetattr;
  ops.readlink = OpReadlink;
  ops.mkdir = OpMkdir;
  ops.unlink = OpUnlink;
  ops.rmdir = OpRmdir;
  ops.symlink = OpSymlink;
  ops.rename = OpRename;
  ops.link = OpLink;
  ops.chmod = OpChmod;
  ops.chown = OpChown;
  ops.truncate = OpTruncate;
  ops.open = OpOpen;
  ops.read = OpRead;
  ops.write = OpWrite;
  ops.statfs = OpStatfs;
  ops.flush = OpFlush;
  ops.release = OpRelease;
  ops.fsync = OpFsync;
  ops.setxattr = OpSetxattr;
  ops.getxattr = OpGetxattr;
  ops.listxattr = OpListxattr;
  ops.removexattr = OpRemovexattr;
  ops.opendir = OpOpendir;
  ops.readdir = OpReaddir;
  ops.releasedir = OpReleasedir;
  ops.fsyncdir = OpFsyncdir;
  ops.create = OpCreate;
  ops.utimens = OpUtimens;
  ops.fallocate = OpFallocate;
  ops.copy_file_range = OpCopyFileRange;
  return ops;
}

const struct fuse_operations kOperations = MakeOperations();

}  // namespace

const struct fuse_operations* FuseOperationsTable() { return &kOperations; }

void EndRequestMarks() {
  for (const RequestMark& mark : t_request_marks) {
    EndMark(mark);
  }
  t_request_marks.clear();
}

void ReleaseRemainingHandles(FspFuseVolume* volume) {
  std::unordered_set<void*> remaining;
  {
    std::lock_guard<std::mutex> lock(volume->handles_mutex);
    remaining.swap(volume->handles);
  }
  if (!remaining.empty()) {
    LayerLog(FspLogDebug, "[winfuse] closing %zu handles the kernel did not release",
              remaining.size());
  }
  {
    std::lock_guard<std::mutex> lock(volume->hidden_mutex);
    volume->node_handles.clear();
  }
  for (void* handle : remaining) {
    CloseHandle(volume, std::unique_ptr<OpenFile>(static_cast<OpenFile*>(handle)));
  }
}

}  // namespace tovi
