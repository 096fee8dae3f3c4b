// The file-system object over FUSE: creation, mount, dispatcher, notification batches,
// directory buffers, the operation context and the debug log.
#define FUSE_USE_VERSION 314
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <new>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/win32/ProcessMemory.h"
#include "platform/winfsp/FuseVolume_internal.h"

namespace tovi {

std::string FuseMountDevice(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::string found;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    if (!(fields >> id >> parent >> dev >> root >> point) ||
        line.find(" - fuse") == std::string::npos) {
      continue;
    }
    // The mount point has spaces, tabs, newlines and backslashes written as octal escapes.
    std::string unescaped;
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        const std::string octal = point.substr(i + 1, 3);
        unescaped.push_back(static_cast<char>(std::strtol(octal.c_str(), nullptr, 8)));
        i += 3;
      } else {
        unescaped.push_back(point[i]);
      }
    }
    if (unescaped == dir) found = dev;  // the last mount on the directory is the one seen
  }
  return found;
}
namespace {

thread_local FSP_FILE_SYSTEM_OPERATION_CONTEXT* t_operation_context = nullptr;

std::atomic<int> g_dispatchers_started{0};
std::atomic<int> g_dispatchers_running{0};
std::atomic<int> g_debug_fd{-1};
std::atomic<FspLogEnabledFunction> g_log_enabled{nullptr};
std::atomic<FspLogWriteFunction> g_log_write{nullptr};

constexpr size_t kAlign = 8;
constexpr auto kLoopEndWait = std::chrono::seconds(5);

size_t AlignUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

// The kernel's attribute and entry time-out for a FileInfoTimeout in milliseconds;
// 0xFFFFFFFF keeps entries until they are invalidated.
double TimeoutSeconds(UINT32 ms) {
  if (ms == 0xFFFFFFFFu) {
    return 365.0 * 24 * 3600;
  }
  return ms / 1000.0;
}

// The notifier's hold of gone names (FspFuseVolume::gone_names_hold): a test's
// TOVI_TEST_HOLD_GONE_NAMES_MS, at most 10 s; zero when unset or not a number.
std::chrono::milliseconds GoneNamesHold() {
  const char* text = std::getenv("TOVI_TEST_HOLD_GONE_NAMES_MS");
  if (text == nullptr) {
    return std::chrono::milliseconds(0);
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value > 10000) {
    return std::chrono::milliseconds(0);
  }
  return std::chrono::milliseconds(value);
}

// The connection number NN of the FUSE mount at `dir` ("0:NN"); -1 when not mounted.
long FuseConnectionOf(const std::string& dir) {
  const std::string dev = FuseMountDevice(dir);
  const size_t colon = dev.find(':');
  return colon == std::string::npos ? -1 : std::strtol(dev.c_str() + colon + 1, nullptr, 10);
}

// The kernel's id of the directory at FUSE path `dir`; 0 when no request named it.
uint64_t DirectoryNodeOf(FspFuseVolume* volume, const std::string& dir) {
  if (dir == "/") {
    return FUSE_ROOT_ID;
  }
  std::lock_guard<std::mutex> lock(volume->dir_nodes_mutex);
  const auto it = volume->dir_nodes.find(dir);
  return it == volume->dir_nodes.end() ? 0 : it->second;
}

// Has the kernel drop its entry of the name at FUSE path `path` (a name gone from the file
// system) from the cache of its directory.
void DropEntry(FspFuseVolume* volume, const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 >= path.size()) {
    return;
  }
  const uint64_t parent = DirectoryNodeOf(volume, slash == 0 ? "/" : path.substr(0, slash));
  if (parent == 0) {
    return;  // the kernel never looked a name up in that directory through this layer
  }
  const std::string name = path.substr(slash + 1);
  // ENOENT: the kernel holds no entry of the name (or of the directory) now.
  const int rc = fuse_lowlevel_notify_inval_entry(fuse_get_session(volume->fuse), parent,
                                                  name.c_str(), name.size());
  if (rc != 0 && rc != -ENOENT) {
    LayerLog(FspLogDebug, "[winfuse] drop the entry %s: %s", path.c_str(), strerrorname_np(-rc));
  }
}

void NotifierMain(FspFuseVolume* volume) {
  std::unique_lock<std::mutex> lock(volume->pending_mutex);
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    const bool gone = !volume->pending_gone.empty() && volume->pending_gone.front().due <= now;
    if (!gone && volume->pending.empty()) {
      if (volume->stop_notifier) {
        return;
      }
      auto until = now + std::chrono::seconds(1);
      if (!volume->pending_gone.empty()) {
        until = std::min(until, volume->pending_gone.front().due);
      }
      volume->pending_cv.wait_until(lock, until);
      continue;
    }
    std::string path;
    if (gone) {
      path = std::move(volume->pending_gone.front().path);
      volume->pending_gone.pop_front();
    } else {
      path = std::move(volume->pending.front());
      volume->pending.pop_front();
    }
    lock.unlock();
    if (volume->loop_running.load()) {
      if (gone) {
        DropEntry(volume, path);
      }
      // ENOENT only says the kernel holds nothing for the path: nothing to invalidate.
      const int rc = fuse_invalidate_path(volume->fuse, path.c_str());
      if (rc != 0 && rc != -ENOENT) {
        LayerLog(FspLogDebug, "[winfuse] invalidate %s: %s", path.c_str(), strerrorname_np(-rc));
      }
    }
    lock.lock();
  }
}

void StopNotifier(FspFuseVolume* volume) {
  {
    std::lock_guard<std::mutex> lock(volume->pending_mutex);
    volume->stop_notifier = true;
    volume->pending.clear();
    volume->pending_gone.clear();
  }
  volume->pending_cv.notify_all();
  if (volume->notifier.joinable()) {
    volume->notifier.join();
  }
}

// The opcode of the kernel request the calling dispatcher thread serves (0 between requests,
// and for a request that came through a pipe: only writes are large enough for that).
thread_local uint32_t t_request_opcode = 0;
// The kernel's number of that request, and whether this layer's open handler served it.
thread_local uint64_t t_request_unique = 0;
thread_local uint64_t t_request_node = 0;
thread_local uint32_t t_request_pid = 0;
thread_local bool t_open_served = false;
// Set while the calling thread has the kernel drop the cached attributes of one node and
// nothing else (DropAttributesNow): the session's writer narrows libfuse's invalidation.
thread_local bool t_attributes_only = false;

// The opens answered ESTALE whose second try the kernel has yet to make, by the caller's
// thread. The kernel tries an open once more after ESTALE (a fresh look-up of the name, then
// the open), and passes a second ESTALE on to the caller; a rename or unlink between that
// look-up and that open replaces the file it found, and the open fails. So while such a second
// try is owed, renames and unlinks wait before libfuse takes them up: at most until the try
// is made, or kRetryWait after the first answer (the caller may have gone), and only while at
// least half the dispatcher threads are free to serve the try. A rename or unlink already
// under way when the first answer goes out would do the same; that answer waits for them to
// end (as long, at most), so that the kernel's fresh look-up sees what they leave. Thread-safe.
class OpenRetries {
 public:
  explicit OpenRetries(unsigned threads) : max_waiting_(std::max(1u, threads / 2)) {}

  // An open of thread `pid` is answered ESTALE.
  void Note(uint32_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    owed_[pid] = {std::chrono::steady_clock::now() + kRetryWait, ++notes_};
  }

  // The number of the open's second try that thread `pid` owes; 0 when it owes none.
  uint64_t Owes(uint32_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = owed_.find(pid);
    return it == owed_.end() ? 0 : it->second.number;
  }

  // Thread `pid` made the second try `number` (or went on to other work): nothing more is
  // owed, unless another open of the thread was answered ESTALE since (a request that began
  // before that answer is not its second try).
  void Done(uint32_t pid, uint64_t number) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = owed_.find(pid);
    if (it != owed_.end() && it->second.number == number) {
      owed_.erase(it);
      tried_.notify_all();
    }
  }

  // A rename or unlink ends (it began with AwaitBeforeRename).
  void ChangeEnds() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--changing_ == 0) {
      settled_.notify_all();
    }
  }

  // Before an open's ESTALE goes out (once noted): waits for the renames and unlinks under way.
  void AwaitChangesUnderWay() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!settled_.wait_for(lock, kRetryWait, [&] { return changing_ == 0; })) {
      LayerLog(FspLogWarning, "[winfuse] renames under way did not end within %lld s",
               static_cast<long long>(kRetryWait.count()));
    }
  }

  // Before a rename or an unlink: waits while a second try is owed, then counts the change as
  // under way, under the same lock: an ESTALE noted after the wait waits for the change.
  void AwaitBeforeRename() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (waiting_ >= max_waiting_) {
      ++changing_;
      return;
    }
    ++waiting_;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      auto earliest = std::chrono::steady_clock::time_point::max();
      for (auto it = owed_.begin(); it != owed_.end();) {
        if (it->second.deadline <= now) {
          LayerLog(FspLogWarning,
                   "[winfuse] the second try of an open by thread %u did not come within %lld s",
                   it->first, static_cast<long long>(kRetryWait.count()));
          it = owed_.erase(it);
        } else {
          earliest = std::min(earliest, it->second.deadline);
          ++it;
        }
      }
      if (owed_.empty()) {
        break;
      }
      tried_.wait_until(lock, earliest);
    }
    --waiting_;
    ++changing_;
  }

 private:
  static constexpr auto kRetryWait = std::chrono::seconds(5);
  const unsigned max_waiting_;
  std::mutex mutex_;  // guards owed_, notes_, waiting_ and changing_
  std::condition_variable tried_;
  std::condition_variable settled_;
  struct Owed {
    std::chrono::steady_clock::time_point deadline;  // the caller may have gone by then
    uint64_t number;                                 // tells this owed try from a later one
  };
  std::unordered_map<uint32_t, Owed> owed_;
  uint64_t notes_ = 0;  // ESTALE answers noted so far
  unsigned waiting_ = 0;   // renames and unlinks waiting in AwaitBeforeRename
  unsigned changing_ = 0;  // renames and unlinks past that wait and not ended
};

// The retries of the session the calling dispatcher thread serves.
thread_local OpenRetries* t_open_retries = nullptr;

// The session's reads and writes of /dev/fuse, as libfuse's own, except for one answer. An
// open of a file's node can reach libfuse after a rename replaced the file while nobody had it
// open: libfuse has dropped the node's path then and answers ENOENT without asking this
// layer, and the kernel passes ENOENT on to the caller, although the name it opened is there
// (holding the new file). That answer goes out as ESTALE, which has the kernel look the name
// up again and open what it holds now. libfuse answers a request on the thread that serves
// it, so the thread's notes name the request the answer is for.
ssize_t ReadRequest(int fd, void* buf, size_t buf_len, void*) {
  return read(fd, buf, buf_len);
}

ssize_t WriteAnswer(int fd, struct iovec* iov, int count, void*) {
  if (t_attributes_only && count == 2 && iov[0].iov_len >= sizeof(struct fuse_out_header) &&
      iov[1].iov_len == sizeof(struct fuse_notify_inval_inode_out)) {
    const auto* out = static_cast<const struct fuse_out_header*>(iov[0].iov_base);
    if (out->unique == 0 && out->error == FUSE_NOTIFY_INVAL_INODE) {
      // A negative offset: the node's attributes only, none of its pages.
      struct fuse_notify_inval_inode_out narrowed;
      std::memcpy(&narrowed, iov[1].iov_base, sizeof(narrowed));
      narrowed.off = -1;
      narrowed.len = 0;
      struct iovec parts[2] = {iov[0], {&narrowed, sizeof(narrowed)}};
      return writev(fd, parts, 2);
    }
  }
  if (t_request_opcode == FUSE_OPEN && !t_open_served && count > 0 &&
      iov[0].iov_len >= sizeof(struct fuse_out_header)) {
    auto* out = static_cast<struct fuse_out_header*>(iov[0].iov_base);
    if (out->unique == t_request_unique && out->error == -ENOENT) {
      out->error = -ESTALE;
    }
  }
  if ((t_request_opcode == FUSE_OPEN || t_request_opcode == FUSE_GETATTR) &&
      t_open_retries != nullptr && count > 0 &&
      iov[0].iov_len >= sizeof(struct fuse_out_header)) {
    const auto* out = static_cast<const struct fuse_out_header*>(iov[0].iov_base);
    if (out->unique == t_request_unique && out->error == -ESTALE) {
      t_open_retries->Note(t_request_pid);
      t_open_retries->AwaitChangesUnderWay();
    }
  }
  return writev(fd, iov, count);
}

}  // namespace

int StartedDispatcherCount() { return g_dispatchers_started.load(); }
int RunningDispatcherCount() { return g_dispatchers_running.load(); }

void SetOperationContext(FSP_FILE_SYSTEM_OPERATION_CONTEXT* context) {
  t_operation_context = context;
}

void FspFileSystemSetOperationErrno(NTSTATUS status, int error) {
  FSP_FILE_SYSTEM_OPERATION_CONTEXT* context = t_operation_context;
  if (context == nullptr || context->Response == nullptr || NT_SUCCESS(status) || error <= 0) {
    return;
  }
  context->Response->Status = status;
  context->Response->PosixErrno = error;
}

FSP_FILE_SYSTEM_OPERATION_CONTEXT* FspFileSystemGetOperationContext() {
  return t_operation_context;
}

void FspSetLogSink(FspLogEnabledFunction enabled, FspLogWriteFunction write) {
  g_log_enabled.store(enabled);
  g_log_write.store(write);
}

bool LayerLogEnabled(int level) {
  const FspLogEnabledFunction enabled = g_log_enabled.load();
  return enabled != nullptr && g_log_write.load() != nullptr && enabled(level);
}

void LayerLog(int level, const char* format, ...) {
  const FspLogWriteFunction write = g_log_write.load();
  if (write == nullptr || !LayerLogEnabled(level)) {
    return;
  }
  char line[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  write(level, line);
}

void FspDebugLogSetHandle(HANDLE handle) {
  const intptr_t fd = reinterpret_cast<intptr_t>(handle);
  g_debug_fd.store(handle == nullptr || fd < 0 || fd > INT_MAX ? -1 : static_cast<int>(fd));
}

void FspFileSystemSetDebugLog(FSP_FILE_SYSTEM* file_system, UINT32 debug_log) {
  if (file_system != nullptr) {
    // Dispatcher threads read the mask while it may change.
    __atomic_store_n(&file_system->DebugLog, debug_log, __ATOMIC_RELAXED);
  }
}

void DebugLogLine(FSP_FILE_SYSTEM* file_system, const char* format, ...) {
  const int fd = g_debug_fd.load();
  if (file_system == nullptr || __atomic_load_n(&file_system->DebugLog, __ATOMIC_RELAXED) == 0 ||
      fd < 0) {
    return;
  }
  char line[2048];
  int n = std::snprintf(line, sizeof(line), "[winfuse] ");
  va_list args;
  va_start(args, format);
  const int m = std::vsnprintf(line + n, sizeof(line) - n - 1, format, args);
  va_end(args);
  if (m < 0) {
    return;
  }
  n = std::min<int>(n + m, sizeof(line) - 2);
  line[n++] = '\n';
  // One write per line keeps lines of concurrent requests apart.
  [[maybe_unused]] ssize_t written = write(fd, line, n);
}

NTSTATUS FspFileSystemCreate(PCWSTR device_path, const FSP_FSCTL_VOLUME_PARAMS* volume_params,
                             const FSP_FILE_SYSTEM_INTERFACE* interface,
                             FSP_FILE_SYSTEM** p_file_system) {
  if (volume_params == nullptr || interface == nullptr || p_file_system == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *p_file_system = nullptr;
  auto* file_system = new (std::nothrow) FSP_FILE_SYSTEM{};
  auto* volume = new (std::nothrow) FspFuseVolume;
  if (file_system == nullptr || volume == nullptr) {
    delete file_system;
    delete volume;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  file_system->Version = sizeof(FSP_FILE_SYSTEM);
  file_system->Interface = interface;
  file_system->VolumeParams = *volume_params;
  file_system->Fuse = volume;
  volume->file_system = file_system;
  volume->entry_timeout = TimeoutSeconds(volume_params->FileInfoTimeout);
  volume->gone_names_hold = GoneNamesHold();
  volume->read_only = (volume_params->Flags & FSP_VOLUME_READ_ONLY_VOLUME) != 0;
  volume->allow_other = (volume_params->Flags & FSP_VOLUME_ALLOW_OTHER_USERS) != 0;
  std::string device;
  if (device_path != nullptr) {
    Utf16ToUtf8(device_path, &device);
  }
  LayerLog(FspLogDebug, "[winfuse] file system created for device '%s'%s", device.c_str(),
            volume->read_only ? " (read-only)" : "");
  *p_file_system = file_system;
  return STATUS_SUCCESS;
}

NTSTATUS FspFileSystemSetMountPoint(FSP_FILE_SYSTEM* file_system, PCWSTR mount_point) {
  if (file_system == nullptr || mount_point == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  FspFuseVolume* volume = file_system->Fuse;
  if (volume->mounted) {
    return STATUS_INVALID_PARAMETER;
  }
  std::string dir;
  if (!Utf16ToUtf8(mount_point, &dir) || dir.empty() || dir == "*" ||
      (dir.size() >= 2 && dir[1] == ':' && std::isalpha(static_cast<unsigned char>(dir[0]))) ||
      dir.find('\0') != std::string::npos) {
    LayerLog(FspLogError, "[winfuse] mount point '%s' refused: a directory is needed", dir.c_str());
    return STATUS_INVALID_PARAMETER;
  }
  char resolved[PATH_MAX];
  if (realpath(dir.c_str(), resolved) == nullptr) {
    const int error = errno;
    LayerLog(FspLogError, "[winfuse] mount point '%s': %s", dir.c_str(), strerrorname_np(error));
    return error == ENOENT ? STATUS_OBJECT_PATH_NOT_FOUND : NtStatusFromLayerErrno(error);
  }
  struct stat st;
  if (stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
    LayerLog(FspLogError, "[winfuse] mount point '%s' is not a directory", resolved);
    return STATUS_NOT_A_DIRECTORY;
  }
  volume->mount_point = resolved;
  Utf8ToUtf16(volume->mount_point, &volume->mount_point_wide);

  // default_permissions stays with allow_other: the kernel checks every caller's access by
  // the modes and owners shown.
  std::string options = "fsname=tovi_mount,subtype=tovi_mount,default_permissions";
  if (volume->read_only) {
    options += ",ro";
  }
  if (volume->allow_other) {
    options += ",allow_other";
  }
  if (volume->no_exec) {
    options += ",noexec";
  }
  if (volume->no_atime) {
    options += ",noatime";
  }
  char program[] = "tovi_mount";
  char dash_o[] = "-o";
  std::string options_copy = options;
  char* argv[] = {program, dash_o, options_copy.data(), nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(3, argv);
  volume->fuse = fuse_new(&args, FuseOperationsTable(), sizeof(struct fuse_operations), volume);
  fuse_opt_free_args(&args);  // parsing may have copied the arguments
  if (volume->fuse == nullptr) {
    LayerLog(FspLogError, "[winfuse] fuse_new failed for '%s'", resolved);
    return STATUS_UNSUCCESSFUL;
  }
  if (fuse_mount(volume->fuse, resolved) != 0) {
    const int error = errno;
    LayerLog(FspLogError, "[winfuse] mount on '%s' failed: %s", resolved,
              error != 0 ? strerrorname_np(error) : "refused");
    fuse_destroy(volume->fuse);
    volume->fuse = nullptr;
    return error == EACCES || error == EPERM ? STATUS_ACCESS_DENIED : STATUS_UNSUCCESSFUL;
  }
  volume->mounted = true;
  struct fuse_session* session = fuse_get_session(volume->fuse);
  static const struct fuse_custom_io kAnswers = {WriteAnswer, ReadRequest, nullptr, nullptr};
  if (const int rc = fuse_session_custom_io(session, &kAnswers, fuse_session_fd(session));
      rc == 0) {
    volume->answers_own = true;
  } else {
    LayerLog(FspLogWarning,
             "[winfuse] '%s': the session's own answers are not set (%s); an open racing a "
             "rename over its name may fail with ENOENT",
             resolved, strerrorname_np(-rc));
  }
  volume->connection = FuseConnectionOf(resolved);
  file_system->MountPoint = volume->mount_point_wide.data();
  LayerLog(FspLogDebug, "[winfuse] mounted on '%s' (%s)", resolved, options.c_str());
  return STATUS_SUCCESS;
}

NTSTATUS FspFileSystemSetKernelMountFlags(FSP_FILE_SYSTEM* file_system,
                                          const std::vector<std::string>& flags) {
  if (file_system == nullptr || file_system->Fuse->mounted) {
    return STATUS_INVALID_PARAMETER;
  }
  FspFuseVolume* volume = file_system->Fuse;
  bool no_exec = volume->no_exec;
  bool no_atime = volume->no_atime;
  for (const std::string& flag : flags) {
    if (flag == "noexec" || flag == "exec") {
      no_exec = flag == "noexec";
    } else if (flag == "noatime") {
      no_atime = true;
    } else {
      LayerLog(FspLogError, "[winfuse] mount flag '%s' refused", flag.c_str());
      return STATUS_INVALID_PARAMETER;
    }
  }
  volume->no_exec = no_exec;
  volume->no_atime = no_atime;
  return STATUS_SUCCESS;
}

PWSTR FspFileSystemMountPoint(FSP_FILE_SYSTEM* file_system) {
  return file_system == nullptr ? nullptr : file_system->MountPoint;
}

namespace {

// A dispatcher thread keeps this many bytes of its request buffer resident after a request
// of more than twice as many: the pages that requests filled beyond them are given back once
// the thread has had no such request for kQuietRequestPages. While writes stream, the kernel
// hands the large requests to every waiting thread in turn, and a buffer that kept its pages
// takes the next write without a fault (a page given back comes again as a new zeroed page).
// Once the writes end, each thread gives its pages back: one waiting in the kernel for a
// request is woken for that by kWakeSignal (its read ends with EINTR and it goes on waiting).
constexpr size_t kKeptRequestBytes = 16 * 1024;
constexpr std::chrono::milliseconds kQuietRequestPages{1000};

// Gives back the pages of `buffer` that requests of up to `filled` bytes filled beyond the
// first kKeptRequestBytes. Only pages wholly inside those bytes go: the buffer is a block of
// the allocator's, and its ends (and whatever lies beside them) are not ours to clear. The
// next request that needs them gets fresh zeroed pages. Only the buffer's own thread calls
// this, between its reads.
void ReleaseRequestPages(const struct fuse_buf& buffer, size_t filled) {
  if ((buffer.flags & FUSE_BUF_IS_FD) != 0 || buffer.mem == nullptr ||
      filled <= 2 * kKeptRequestBytes) {
    return;
  }
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<uintptr_t>(buffer.mem);
  const uintptr_t begin = (base + kKeptRequestBytes + page - 1) & ~(page - 1);
  const uintptr_t end = (base + filled) & ~(page - 1);
  if (end > begin) {
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  }
}

// What a dispatcher thread and its keeper (the thread that started the pool) share.
// `state` hands the thread over between them: kBusy while it serves a request (or is between
// reads), kReading while it waits in the kernel, and from kWoken on the number of wake
// signals the keeper sent it there, plus kWoken - 1. The keeper sends a signal only after it
// moved `state` from kReading (or an earlier count) to the next count, so that no signal
// reaches the thread while it serves a request: the thread, finding a count after its read,
// waits until the handler has seen that many (`delivered`) before it goes on.
struct DispatcherPages {
  enum : int { kBusy = 0, kReading = 1, kWoken = 2 };
  std::atomic<int> state{kBusy};
  std::atomic<int> delivered{0};          // wake signals handled since the thread last looked
  std::atomic<bool> hot{false};           // the buffer holds pages beyond kKeptRequestBytes
  std::atomic<int64_t> last_large_ms{0};  // steady clock of the last large request
  std::atomic<bool> release{false};       // the keeper asks for the pages back
  std::atomic<int64_t> last_served_ms{0};  // steady clock of the end of the last request
  std::atomic<bool> leave{false};          // the keeper asks the thread to end
  // The thread served a request since it last gave back its arena's free top, and the keeper
  // asks it to give it back (it has waited the idle time for a request).
  std::atomic<bool> arena_used{false};
  std::atomic<bool> give_back_arena{false};
  pthread_t thread{};
};

thread_local DispatcherPages* t_pages = nullptr;

int WakeSignal() {
  return SIGRTMIN + 3;
}

void OnWakeSignal(int) {
  DispatcherPages* pages = t_pages;
  if (pages != nullptr) {
    pages->delivered.fetch_add(1);
  }
}

// Installs the handler of the wake signal once (without SA_RESTART: the read it interrupts
// ends with EINTR). False when it cannot be: the threads then keep their pages while the
// writes stream and give them back after each large request, as before, and no thread of the
// pool leaves before the session ends.
bool InstallWakeSignal() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = OnWakeSignal;
    sigfillset(&action.sa_mask);
    action.sa_flags = 0;
    if (sigaction(WakeSignal(), &action, nullptr) != 0) {
      LayerLog(FspLogWarning, "[winfuse] no handler for the wake signal: %s", strerror(errno));
      return false;
    }
    return true;
  }();
  return installed;
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The dispatcher threads of one session. The pool starts with the volume's kept number of
// threads and grows by one whenever a thread takes a request while no other waits in the
// kernel for the next, up to `most`: a request never waits for a thread while fewer than
// `most` serve. A thread beyond the kept ones that waited the volume's idle time for a
// request ends (woken like for its pages): the kernel hands requests to its waiting threads
// in turn, so every thread a burst started would otherwise keep its stack pages and the
// allocator's per-thread cache of freed blocks for the life of the mount.
struct DispatcherPool {
  struct Worker {
    DispatcherPages pages;
    std::thread thread;
    bool ended = false;
  };

  struct fuse_session* session = nullptr;
  FspFuseVolume* volume = nullptr;
  OpenRetries* retries = nullptr;
  bool keep_pages = false;  // the wake signal is installed
  unsigned most = 1;
  unsigned kept = 1;
  std::atomic<int> waiting{0};  // threads in (or about to enter) their read of a request

  std::mutex mutex;  // guards the members below
  std::condition_variable ended;
  std::list<Worker> workers;  // every thread not yet joined; a list keeps each one in place
  unsigned count = 0;         // threads not yet ended
  unsigned leaving = 0;       // of those, the ones asked to end
  int result = 0;             // the first error a thread ended with
};

int DispatchRequests(DispatcherPool& pool, DispatcherPages* pages);

// Starts one more thread of the pool unless it has `most` or the session ended. Call with
// pool.mutex held. False when none was started.
bool StartDispatcher(DispatcherPool& pool) {
  if (pool.count >= pool.most || fuse_session_exited(pool.session)) {
    return false;
  }
  pool.workers.emplace_back();
  DispatcherPool::Worker* worker = &pool.workers.back();
  worker->pages.last_served_ms.store(SteadyMs());
  try {
    worker->thread = std::thread([&pool, worker] {
      const int result = DispatchRequests(pool, &worker->pages);
      std::lock_guard<std::mutex> lock(pool.mutex);
      if (result != 0 && pool.result == 0) {
        pool.result = result;
      }
      if (worker->pages.leave.load()) {
        --pool.leaving;
      }
      worker->ended = true;
      pool.volume->dispatcher_threads.store(--pool.count);
      pool.ended.notify_all();
    });
  } catch (const std::exception& e) {
    pool.workers.pop_back();
    LayerLog(FspLogError, "[winfuse] dispatcher thread %u not started: %s", pool.count, e.what());
    return false;
  }
  worker->pages.thread = worker->thread.native_handle();
  pool.volume->dispatcher_threads.store(++pool.count);
  return true;
}

// One dispatcher thread: takes the kernel's requests one at a time and has libfuse serve them,
// with each request's opcode noted for the handlers. 0 once the session ended or the keeper
// had the thread end, else -errno.
int DispatchRequests(DispatcherPool& pool, DispatcherPages* pages) {
  struct fuse_session* session = pool.session;
  OpenRetries* retries = pool.retries;
  const bool keep_pages = pool.keep_pages;
  t_open_retries = retries;
  t_pages = pages;
  if (keep_pages) {
    // The wake signal must reach this thread whatever mask it was started with: one sent and
    // held back would keep it waiting for the handler before each request.
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, WakeSignal());
    pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
  }
  struct fuse_buf buffer {};
  size_t filled = 0;  // the most bytes a request filled since the pages were given back
  int result = 0;
  while (!fuse_session_exited(session) && !pages->leave.load()) {
    // Between requests (the buffer holds none that is still to be served): the pages go back
    // when the keeper asked for them.
    auto release_if_asked = [&] {
      if (pages->release.exchange(false) && filled != 0) {
        ReleaseRequestPages(buffer, filled);
        filled = 0;
        pages->hot.store(false);
      }
      // The blocks a burst of requests (a listing's look-ups) made and freed leave their
      // arena's top resident below glibc's trim threshold, which the periodic trim does not
      // reach in an arena other than the first.
      if (pages->give_back_arena.load(std::memory_order_relaxed) &&
          pages->give_back_arena.exchange(false)) {
        win32::ReturnWholeThreadArenaTop();
      }
    };
    pages->state.store(DispatcherPages::kReading);
    pool.waiting.fetch_add(1);
    const int received = fuse_session_receive_buf(session, &buffer);
    const bool none_waits = pool.waiting.fetch_sub(1) == 1;
    const int signals = pages->state.exchange(DispatcherPages::kBusy) - DispatcherPages::kWoken + 1;
    if (signals > 0) {
      // The keeper sends each signal right after it counted it: they are due at once.
      while (pages->delivered.load() < signals) {
        sched_yield();
      }
      pages->delivered.store(0);
    }
    if (received == -EINTR) {
      release_if_asked();
      continue;
    }
    if (received <= 0) {
      result = received;
      break;
    }
    if (none_waits) {
      // This thread took the request the last waiting one was there for: the next request
      // gets a thread of its own, started before this one is served.
      std::lock_guard<std::mutex> lock(pool.mutex);
      StartDispatcher(pool);
    }
    t_request_opcode = 0;
    t_request_unique = 0;
    t_request_pid = 0;
    t_request_node = 0;
    t_open_served = false;
    if ((buffer.flags & FUSE_BUF_IS_FD) == 0 && buffer.mem != nullptr &&
        static_cast<size_t>(received) >= sizeof(struct fuse_in_header)) {
      const auto* header = static_cast<const struct fuse_in_header*>(buffer.mem);
      t_request_opcode = header->opcode;
      t_request_unique = header->unique;
      t_request_pid = header->pid;
      t_request_node = header->nodeid;
    }
    const uint32_t opcode = t_request_opcode;
    const uint32_t pid = t_request_pid;
    // A second try of an open is a look-up (with the attributes it checks), then the open.
    const uint64_t owed_try = opcode != 0 && opcode != FUSE_LOOKUP && opcode != FUSE_GETATTR
                                  ? retries->Owes(pid)
                                  : 0;
    const bool change = opcode == FUSE_RENAME || opcode == FUSE_RENAME2 || opcode == FUSE_UNLINK;
    if (change) {
      retries->AwaitBeforeRename();
    }
    fuse_session_process_buf(session, &buffer);
    EndRequestMarks();
    if (change) {
      retries->ChangeEnds();
    }
    if (owed_try != 0) {
      retries->Done(pid, owed_try);
    }
    t_request_opcode = 0;
    t_request_unique = 0;
    t_request_node = 0;
    // A large request (a write) filled pages of this thread's buffer that would otherwise stay
    // resident for the thread's life, in each of the dispatcher threads.
    if (static_cast<size_t>(received) > 2 * kKeptRequestBytes) {
      if (!keep_pages) {
        ReleaseRequestPages(buffer, static_cast<size_t>(received));
      } else {
        filled = std::max(filled, static_cast<size_t>(received));
        pages->last_large_ms.store(SteadyMs());
        pages->hot.store(true);
      }
    }
    pages->last_served_ms.store(SteadyMs());
    pages->arena_used.store(true, std::memory_order_relaxed);
    release_if_asked();
  }
  t_pages = nullptr;
  free(buffer.mem);
  if (pages->leave.load() && pages->arena_used.load()) {
    // The arena stays with the threads that remain, which may not use it for long.
    win32::ReturnWholeThreadArenaTop();
  }
  return result;
}

// Until every dispatcher has ended: asks each thread whose buffer kept pages and had no large
// request for kQuietRequestPages to give them back, and each thread beyond the kept ones that
// waited the idle time for a request to end, waking it where it waits in the kernel; joins the
// threads that ended.
void KeepDispatchers(DispatcherPool& pool) {
  const int64_t idle_ms = pool.volume->dispatcher_idle.count();
  const auto tick = std::min<std::chrono::milliseconds>(
      kQuietRequestPages / 2, std::max<std::chrono::milliseconds>(
                                  pool.volume->dispatcher_idle / 2, std::chrono::milliseconds(1)));
  std::unique_lock<std::mutex> lock(pool.mutex);
  for (;;) {
    std::vector<std::thread> finished;
    for (auto it = pool.workers.begin(); it != pool.workers.end();) {
      if (it->ended) {
        finished.push_back(std::move(it->thread));
        it = pool.workers.erase(it);
      } else {
        ++it;
      }
    }
    if (!finished.empty()) {
      lock.unlock();
      for (std::thread& thread : finished) {
        thread.join();
      }
      lock.lock();
      continue;  // others may have ended meanwhile
    }
    if (pool.count == 0) {
      break;
    }
    if (pool.keep_pages) {
      const int64_t now = SteadyMs();
      for (DispatcherPool::Worker& worker : pool.workers) {
        DispatcherPages* one = &worker.pages;
        if (worker.ended) {
          continue;
        }
        int state = one->state.load();
        if (!one->leave.load() && pool.count - pool.leaving > pool.kept &&
            state == DispatcherPages::kReading && now - one->last_served_ms.load() >= idle_ms) {
          one->leave.store(true);
          ++pool.leaving;
        }
        if (one->hot.load() && !one->release.load() &&
            now - one->last_large_ms.load() >= kQuietRequestPages.count()) {
          one->release.store(true);
        }
        if (!one->leave.load() && state == DispatcherPages::kReading &&
            now - one->last_served_ms.load() >= idle_ms && one->arena_used.exchange(false)) {
          one->give_back_arena.store(true);
        }
        if (!one->leave.load() && !(one->hot.load() && one->release.load()) &&
            !one->give_back_arena.load()) {
          continue;
        }
        // A busy thread gives its pages back (or ends) itself once it has served its request.
        // One that waits in the kernel is woken; a signal that came just before its read began
        // did not end the read, and the next one goes after it.
        if (state == DispatcherPages::kBusy ||
            !one->state.compare_exchange_strong(
                state, state == DispatcherPages::kReading ? DispatcherPages::kWoken : state + 1)) {
          continue;
        }
        if (pthread_kill(one->thread, WakeSignal()) != 0) {
          one->delivered.fetch_add(1);  // the thread must not wait for a signal that never comes
        }
      }
    }
    pool.ended.wait_for(lock, tick);
  }
}

// Serves the volume's session with up to `threads` dispatcher threads until it ends; 0 when
// it ended cleanly.
int RunDispatchers(FspFuseVolume* volume, unsigned threads) {
  OpenRetries retries(threads);
  DispatcherPool pool;
  pool.session = fuse_get_session(volume->fuse);
  pool.volume = volume;
  pool.retries = &retries;
  pool.keep_pages = InstallWakeSignal();
  pool.most = std::max(1u, threads);
  // Without the wake signal no waiting thread could be told to end: all start at once.
  pool.kept = pool.keep_pages ? std::clamp(volume->kept_dispatchers, 1u, pool.most) : pool.most;
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    for (unsigned i = 0; i < pool.kept; ++i) {
      if (!StartDispatcher(pool)) {
        break;
      }
      started = true;
    }
  }
  KeepDispatchers(pool);
  if (!started) {
    return -EAGAIN;
  }
  return pool.result;
}

}  // namespace

uint32_t CurrentRequestOpcode() { return t_request_opcode; }
uint64_t CurrentRequestUnique() { return t_request_unique; }
uint64_t CurrentRequestNode() { return t_request_node; }

void NoteDirectoryNode(FspFuseVolume* volume, const std::string& dir, uint64_t node) {
  constexpr size_t kDirNodesLimit = 1 << 16;
  if (node == 0 || node == FUSE_ROOT_ID || dir.empty() || dir == "/") {
    return;
  }
  std::lock_guard<std::mutex> lock(volume->dir_nodes_mutex);
  if (volume->dir_nodes.size() >= kDirNodesLimit && volume->dir_nodes.count(dir) == 0) {
    volume->dir_nodes.clear();
  }
  volume->dir_nodes[dir] = node;
}

void MoveDirectoryNodes(FspFuseVolume* volume, const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(volume->dir_nodes_mutex);
  if (volume->dir_nodes.count(from) == 0) {
    return;  // no name below it was looked up: nothing moves
  }
  std::vector<std::pair<std::string, uint64_t>> moved;
  for (auto it = volume->dir_nodes.begin(); it != volume->dir_nodes.end();) {
    const std::string& dir = it->first;
    if (dir == from || (dir.size() > from.size() && dir.compare(0, from.size(), from) == 0 &&
                        dir[from.size()] == '/')) {
      moved.emplace_back(to + dir.substr(from.size()), it->second);
      it = volume->dir_nodes.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [dir, node] : moved) {
    volume->dir_nodes[dir] = node;
  }
}

void NoteOpenServed() {
  t_open_served = true;
}

NTSTATUS FspFileSystemStartDispatcher(FSP_FILE_SYSTEM* file_system, ULONG thread_count) {
  if (file_system == nullptr || !file_system->Fuse->mounted || file_system->Fuse->started) {
    return STATUS_INVALID_PARAMETER;
  }
  FspFuseVolume* volume = file_system->Fuse;
  unsigned threads = thread_count;
  if (threads == 0) {
    threads = std::max(2u, std::thread::hardware_concurrency());
  }
  try {
    {
      std::lock_guard<std::mutex> lock(volume->pending_mutex);
      volume->stop_notifier = false;
    }
    volume->notifier = std::thread(NotifierMain, volume);
    volume->loop_running = true;
    g_dispatchers_started.fetch_add(1);
    g_dispatchers_running.fetch_add(1);
    volume->loop = std::thread([volume, threads] {
      const int rc = RunDispatchers(volume, threads);
      volume->loop_running = false;
      g_dispatchers_running.fetch_sub(1);
      LayerLog(FspLogDebug, "[winfuse] dispatcher of '%s' ended (%d)", volume->mount_point.c_str(),
                rc);
      const FSP_FILE_SYSTEM_INTERFACE* iface = volume->file_system->Interface;
      if (iface->DispatcherStopped != nullptr) {
        iface->DispatcherStopped(volume->file_system, rc == 0);
      }
    });
  } catch (const std::exception& e) {
    LayerLog(FspLogError, "[winfuse] cannot start the dispatcher: %s", e.what());
    volume->loop_running = false;
    StopNotifier(volume);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  volume->started = true;
  LayerLog(FspLogDebug, "[winfuse] dispatcher started with up to %u threads", threads);
  return STATUS_SUCCESS;
}

NTSTATUS FspFileSystemSetDispatcherIdle(FSP_FILE_SYSTEM* file_system, ULONG kept_threads,
                                        ULONG idle_milliseconds) {
  if (file_system == nullptr || file_system->Fuse->started) {
    return STATUS_INVALID_PARAMETER;
  }
  file_system->Fuse->kept_dispatchers = std::max<unsigned>(1, kept_threads);
  file_system->Fuse->dispatcher_idle = std::chrono::milliseconds(idle_milliseconds);
  return STATUS_SUCCESS;
}

ULONG FspFileSystemDispatcherThreads(FSP_FILE_SYSTEM* file_system) {
  return file_system == nullptr ? 0 : file_system->Fuse->dispatcher_threads.load();
}

bool FspFileSystemDispatcherRunning(FSP_FILE_SYSTEM* file_system) {
  return file_system != nullptr && file_system->Fuse->loop_running.load();
}

void FspFileSystemStopDispatcher(FSP_FILE_SYSTEM* file_system) {
  if (file_system == nullptr) {
    return;
  }
  FspFuseVolume* volume = file_system->Fuse;
  if (!volume->mounted) {
    return;
  }
  long connection = FuseConnectionOf(volume->mount_point);
  if (connection < 0)
    connection = volume->connection;  // unmounted lazily: files hold it
  fuse_exit(volume->fuse);
  // Unmounting ends the kernel connection, which wakes the dispatcher threads.
  fuse_unmount(volume->fuse);
  volume->mounted = false;
  if (volume->started) {
    const auto deadline = std::chrono::steady_clock::now() + kLoopEndWait;
    while (volume->loop_running.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (volume->loop_running.load() && connection >= 0) {
      // Files are still open on the detached mount: abort the connection so that the loop ends.
      LayerLog(FspLogWarning, "[winfuse] volume '%s' still busy; aborting its connection",
                volume->mount_point.c_str());
      const std::string abort_file =
          "/sys/fs/fuse/connections/" + std::to_string(connection) + "/abort";
      if (access(abort_file.c_str(), F_OK) != 0) {
        // The FUSE control file system is usually mounted by the init system; a privileged
        // process can mount it itself.
        mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr);
      }
      if (FILE* f = std::fopen(abort_file.c_str(), "w")) {
        std::fputs("1", f);
        std::fclose(f);
      } else {
        LayerLog(FspLogError, "[winfuse] cannot abort the connection of '%s'; waiting for its files",
                  volume->mount_point.c_str());
      }
    }
    if (volume->loop.joinable()) {
      volume->loop.join();
    }
    StopNotifier(volume);
    ReleaseRemainingHandles(volume);
    volume->started = false;
  }
  LayerLog(FspLogDebug, "[winfuse] unmounted '%s'", volume->mount_point.c_str());
}

void FspFileSystemDelete(FSP_FILE_SYSTEM* file_system) {
  if (file_system == nullptr) {
    return;
  }
  FspFuseVolume* volume = file_system->Fuse;
  FspFileSystemStopDispatcher(file_system);
  if (volume->fuse != nullptr) {
    fuse_destroy(volume->fuse);
  }
  delete volume;
  delete file_system;
}

BOOLEAN FspFileSystemAddDirInfo(FSP_FSCTL_DIR_INFO* dir_info, PVOID buffer, ULONG length,
                                PULONG p_bytes_transferred) {
  if (buffer == nullptr || p_bytes_transferred == nullptr) {
    return 0;
  }
  const size_t at = AlignUp(*p_bytes_transferred);
  auto* out = static_cast<uint8_t*>(buffer);
  if (dir_info == nullptr) {
    if (at + sizeof(UINT16) > length) {
      return 0;
    }
    std::memset(out + at, 0, sizeof(UINT16));
    *p_bytes_transferred = static_cast<ULONG>(at + sizeof(UINT16));
    return 1;
  }
  const size_t size = dir_info->Size;
  if (size < sizeof(FSP_FSCTL_DIR_INFO) || at + size > length) {
    return 0;
  }
  std::memcpy(out + at, dir_info, size);
  *p_bytes_transferred = static_cast<ULONG>(at + size);
  return 1;
}

NTSTATUS FspFileSystemNotifyBegin(FSP_FILE_SYSTEM* file_system, ULONG timeout) {
  if (file_system == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  std::timed_mutex& lock = file_system->Fuse->notify_lock;
  const bool locked =
      timeout == 0 ? lock.try_lock() : lock.try_lock_for(std::chrono::milliseconds(timeout));
  return locked ? STATUS_SUCCESS : STATUS_CANT_WAIT;
}

NTSTATUS FspFileSystemNotifyEnd(FSP_FILE_SYSTEM* file_system) {
  if (file_system == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  file_system->Fuse->notify_lock.unlock();
  return STATUS_SUCCESS;
}

// libfuse alone knows the path's node id, and its invalidation of a path drops the node's
// pages too, which waits for reads of the node under way; the session's writer narrows it to
// the attributes. That takes no lock of the node's pages nor of its directory, so a listing
// may do it while the kernel holds the directory for it.
bool DropAttributesNow(FspFuseVolume* volume, const std::string& path) {
  if (!volume->answers_own || volume->fuse == nullptr || !volume->loop_running.load()) {
    return true;  // whether the kernel holds the node is not known here
  }
  t_attributes_only = true;
  const int rc = fuse_invalidate_path(volume->fuse, path.c_str());
  t_attributes_only = false;
  // ENOENT: the kernel (or libfuse) holds no node for the path.
  if (rc != 0 && rc != -ENOENT) {
    LayerLog(FspLogDebug, "[winfuse] drop the attributes of %s: %s", path.c_str(),
             strerrorname_np(-rc));
  }
  return rc != -ENOENT;
}

NTSTATUS FspFileSystemNotify(FSP_FILE_SYSTEM* file_system, FSP_FSCTL_NOTIFY_INFO* notify_info,
                             SIZE_T size) {
  if (file_system == nullptr || notify_info == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  FspFuseVolume* volume = file_system->Fuse;
  const auto* bytes = reinterpret_cast<const uint8_t*>(notify_info);
  std::vector<std::string> paths, parents, gone;
  std::unordered_set<std::string> named;
  size_t at = 0;
  while (at + sizeof(FSP_FSCTL_NOTIFY_INFO) <= size) {
    FSP_FSCTL_NOTIFY_INFO record;
    std::memcpy(&record, bytes + at, sizeof(record));
    if (record.Size < sizeof(FSP_FSCTL_NOTIFY_INFO) || at + record.Size > size) {
      return STATUS_INVALID_PARAMETER;
    }
    const size_t chars = (record.Size - sizeof(FSP_FSCTL_NOTIFY_INFO)) / sizeof(WCHAR);
    std::u16string name(chars, u'\0');
    std::memcpy(name.data(), bytes + at + sizeof(FSP_FSCTL_NOTIFY_INFO), chars * sizeof(WCHAR));
    for (char16_t& c : name) {
      if (c == u'\\') {
        c = u'/';
      }
    }
    PrivateUseToReserved(&name);  // characters Windows forbids, "\\" among them, inside names
    std::string path;
    if (!Utf16ToUtf8(name, &path)) {
      return STATUS_INVALID_PARAMETER;
    }
    if (path.empty() || path[0] != '/') {
      path.insert(path.begin(), '/');
    }
    while (path.size() > 1 && path.back() == '/') {
      path.pop_back();
    }
    if (path != "/") {
      // The parent's listing and times change with the name; a batch of the names of one
      // directory names it once.
      const size_t slash = path.rfind('/');
      std::string parent = slash == 0 ? "/" : path.substr(0, slash);
      if (named.insert(parent).second) {
        parents.push_back(std::move(parent));
      }
    }
    if (record.Action == FILE_ACTION_REMOVED || record.Action == FILE_ACTION_RENAMED_OLD_NAME) {
      gone.push_back(std::move(path));
    } else if (named.insert(path).second) {
      paths.push_back(std::move(path));
    }
    at = AlignUp(at + record.Size);
  }
  {
    std::lock_guard<std::mutex> lock(volume->pending_mutex);
    if (volume->stop_notifier) {
      return STATUS_SUCCESS;
    }
    for (std::string& path : paths) {
      volume->pending.push_back(std::move(path));
    }
    for (std::string& path : parents) {
      volume->pending.push_back(std::move(path));
    }
    const auto due = std::chrono::steady_clock::now() + volume->gone_names_hold;
    for (const std::string& path : gone) {
      volume->pending_gone.push_back({path, due});
    }
  }
  volume->pending_cv.notify_one();
  // The entry of a gone name can only be dropped outside a listing of its directory (the
  // kernel holds the directory for the listing, and the notifier's drop waits for it), so the
  // listing's caller could stat the name before that and be shown the old attributes; they
  // go here, before the caller can go on.
  for (const std::string& path : gone) {
    DropAttributesNow(volume, path);
  }
  return STATUS_SUCCESS;
}

}  // namespace tovi
