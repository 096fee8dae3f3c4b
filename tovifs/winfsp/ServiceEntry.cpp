// The entry point, service start and service stop.
#include "tovifs/winfsp/ServiceEntry.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/SharePersist/SharePersist.h"
#include "platform/win32/PosixShims.h"
#include "platform/win32/ProcessMemory.h"
#include "platform/win32/Sid.h"
#include "tovifs/alternatefs/AlternateFS.h"
#include "tovifs/alternatefs/PosixCalls.h"
#include "tovifs/clientfs/TestLocalClientFS.h"
#include "tovifs/cloud/az/AZClientFS.h"
#include "tovifs/cloud/CloudFSSupport.h"
#include "tovifs/cloud/ListedStatCopies.h"
#include "tovifs/cloud/PairingLookup.h"
#include "tovifs/cloud/gs/GSClientFS.h"
#include "tovifs/cloud/s3/S3ClientFS.h"
#include "tovifs/cloud/s3/S3MultipartUploads.h"
#include "tovifs/cloud/testcache/TestCacheClientFS.h"
#include "tovifs/diskcache/PinStateCallback.h"
#include "tovifs/files/CloudWriteFile.h"
#include "tovifs/foundation/Directories.h"
#include "tovifs/foundation/EnvironmentCheck.h"
#include "tovifs/foundation/OptionParser.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/metadata/ListingMemo.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/winfsp/FileSyncManager.h"
#include "tovifs/winfsp/IdentityMapping.h"
#include "tovifs/winfsp/Notifications.h"
#include "tovifs/winfsp/SlowOperations.h"
#include "tovifs/winfsp/StartChecks.h"
#include "tovifs/winfsp/VolumePaths.h"

namespace tovi::frontend {
namespace {

// A copy of a listing, or of its entries' stat answers, that nobody asked for in this long is
// let go of at the next periodic trim: it serves a directory listed again soon.
constexpr uint64_t kUnusedListingCopyMs = 20000;

// The periodic trim's hook: the listing copies whose work has ended, then the record store's
// mapped pages (the trim gives the freed memory back right after).
void ReleaseIdleMemory() {
  ListedStatCopies::DropUnusedEverywhere(kUnusedListingCopyMs);
  ListingMemo::DropUnusedEverywhere(kUnusedListingCopyMs);
  SharePersist::ReleaseMappedPagesOfInst();
}

constexpr UINT32 kVolumeFlags = 0x0201452F;
constexpr UINT32 kSerialNumber = 123456789;
constexpr UINT32 kKindTimeoutMs = 1000;
constexpr char kFuseDevice[] = "/dev/fuse";

std::string ToUtf8(const char16_t* text) {
  std::string out;
  if (text == nullptr || !Utf16ToUtf8(text, &out)) {
    return std::string();
  }
  return out;
}

std::u16string ToUtf16(const std::string& text) {
  std::u16string out;
  Utf8ToUtf16(text, &out);
  return out;
}

std::string ProcessSidText() {
  win32::SidBytes sid = win32::ProcessUserSid();
  return win32::SidToString(sid.data(), sid.size());
}

void LogUsage() { FspServiceLog(EVENTLOG_ERROR_TYPE, "%s", UsageText().c_str()); }

bool IsCorePath(const std::string& path) {
  return path == "/tovi" || path.compare(0, 6, "/tovi/") == 0;
}

// The local directory of a testLocal bucket path ("/tovi/testLocal/=DIR" or
// "testLocal://=DIR"), or "".
std::string TestLocalDirectory(const std::string& path) {
  for (const char* form : {"/tovi/testLocal/=", "testLocal://="}) {
    const std::string prefix = form;
    if (path.compare(0, prefix.size(), prefix) == 0 && path.size() > prefix.size() &&
        path[prefix.size()] == '/') {
      return path.substr(prefix.size());
    }
  }
  return "";
}

void DestroyMount(MountContext* mount) {
  if (mount == nullptr) {
    return;
  }
  SetPinStateCallback(nullptr);  // returns once no call reads the volume any more
  if (mount->FileSystem != nullptr) {
    FspFileSystemDelete(mount->FileSystem);
  }
  delete mount;
}

int DebugLogDescriptor(const ServiceOptions& options, bool* failed) {
  *failed = false;
  if (!options.debug_log_file) {
    return -1;
  }
  if (*options.debug_log_file == "-") {
    return STDERR_FILENO;
  }
  // Non-blocking for the open only: a FIFO put in the checked file's place fails at once.
  int fd = open(options.debug_log_file->c_str(),
                O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    *failed = true;
    return -1;
  }
  fcntl(fd, F_SETFL, O_APPEND);
  if (options.debug_letter == 'F' && fd != STDERR_FILENO) {
    dup2(fd, STDERR_FILENO);
  }
  return fd;
}

// The layer's lines go to the process logger, so that they honour TOVI_LOG and reach the log
// file like every other line of the program.
int ProcessLogLevel(int layer_level) {
  switch (layer_level) {
    case FspLogError:
      return kLogError;
    case FspLogWarning:
      return kLogWarning;
    default:
      return kLogDebug;
  }
}
bool LayerLineEnabled(int level) { return LogLevelEnabled(ProcessLogLevel(level)); }
void WriteLayerLine(int level, const char* line) {
  LogPrintf(ProcessLogLevel(level), "%s", line);
}

// The places the service reads while it runs: a volume mounted on or above one of them would
// send the service's own reads back into itself.
std::vector<ServicePath> ServicePaths(const ServiceOptions& options) {
  std::vector<ServicePath> paths;
  // Without a home these come out relative (or empty) and name no place the service reads.
  const ServicePath own[] = {{"the record store", GetUserStateDirectory(), true},
                             {"the recovery directory", GetRecoveryDirectory(), true},
                             {"the credential store", GetCredentialsDirectory(false)},
                             {"the configuration directory", GetConfigDirectory(false)}};
  for (const ServicePath& p : own) {
    if (!p.path.empty() && p.path[0] == '/') {
      paths.push_back(p);
    }
  }
  if (const char* cache = getenv("TOVI_DISK_CACHE")) {
    paths.push_back({"the disk cache", cache});
  }
  for (const char* name : {"TOVI_CLOUD_DEBUG", "TOVI_LOG"}) {
    const char* setting = getenv(name);
    if (setting == nullptr) {
      continue;
    }
    std::string text = setting;
    size_t start = 0;
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      if (comma == std::string::npos) {
        comma = text.size();
      }
      const std::string item = text.substr(start, comma - start);
      if (!item.empty() && (item[0] == '/' || item[0] == '.')) {
        paths.push_back({"the log file", item});
      }
      start = comma + 1;
    }
  }
  if (options.debug_log_file && *options.debug_log_file != "-") {
    paths.push_back({"the debug log file", *options.debug_log_file});
  }
  if (options.directory) {
    const std::string& directory = *options.directory;
    if (!IsCorePath(directory) && directory.find("://") == std::string::npos) {
      paths.push_back({"the exposed directory", directory});
    } else if (const std::string local = TestLocalDirectory(directory); !local.empty()) {
      paths.push_back({"the test bucket's directory", local});
    }
  }
  return paths;
}

// Why the bucket of the cloud path `path` cannot be read, from the credential store and the
// errno of the failed look-up: not paired, not there at its service, or the service did not
// answer. "" for a path that names no bucket.
std::string UnreachableBucketReason(const std::string& path, int error) {
  std::string scheme, rest;
  if (IsCorePath(path)) {
    const size_t slash = path.find('/', 6);
    scheme = path.substr(6, slash == std::string::npos ? std::string::npos : slash - 6);
    rest = slash == std::string::npos ? "" : path.substr(slash + 1);
  } else if (const size_t sep = path.find("://"); sep != std::string::npos) {
    scheme = path.substr(0, sep);
    rest = path.substr(sep + 3);
  }
  if (scheme != "s3" && scheme != "gs" && scheme != "az") {
    return "";
  }
  auto next = [&rest]() {
    const size_t slash = rest.find('/');
    std::string part = rest.substr(0, slash);
    rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
    return part;
  };
  const std::string account = scheme == "az" ? next() : "";
  const std::string bucket = next();
  if (bucket.empty()) {
    return "";
  }
  const BucketPairing pairing = LookUpBucketPairing(scheme, account, bucket);
  if (!pairing.paired) {
    std::string where = pairing.store.empty()
                            ? "no credential store was found (TOVI_CREDENTIALS, else "
                              "~/.config/Quillbridge/creds)"
                            : "'tovimgr list' shows the pairings of " + pairing.store;
    return pairing.uri + " is not paired: pair it with 'tovimgr pair " + pairing.uri +
           " CREDFILE', or import its credential file with 'tovimgr import FILE' (" + where + ")";
  }
  if (!pairing.problem.empty()) {
    return pairing.uri + " cannot be mounted: " + pairing.problem;
  }
  const char* name = strerrorname_np(error);
  const std::string code = name != nullptr ? name : std::to_string(error);
  // Credentials the service (or its token endpoint) did not take are the cause, not the
  // bucket or the storage endpoint.
  if (const std::string why = CredentialFailureOf(pairing.uri); !why.empty()) {
    return pairing.uri + " cannot be read with the credentials paired with it (" + code +
           "): " + why + "; 'tovimgr info " + pairing.uri + "' shows the pairing";
  }
  switch (error) {
    case ENOENT: {
      // A folder below the bucket that is not there is no missing bucket.
      std::string folder = rest;
      while (!folder.empty() && folder.back() == '/') {
        folder.pop_back();
      }
      PosixStat root;
      const std::u16string bucket_path = ToUtf16(path.substr(0, path.size() - rest.size()));
      if (!folder.empty() && wrap_stat(bucket_path.c_str(), &root) == 0) {
        return "the folder \"" + folder + "\" does not exist in the bucket " + pairing.uri +
               (folder.find('%') != std::string::npos
                    ? " (a name is taken as it is written: %2e is no dot)"
                    : "");
      }
      return "the bucket " + pairing.uri + " does not exist at " + pairing.endpoint +
             " (deleted, or its name is misspelled; 'tovimgr list' shows the pairings)";
    }
    case ETIMEDOUT:
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ENETDOWN:
    case ENOTCONN:
    case EAGAIN:
    case EIO:
      return "the service at " + pairing.endpoint + " did not answer for " + pairing.uri + " (" +
             code + ")";
    case EACCES:
    case EPERM:
      return "the service at " + pairing.endpoint + " refused access to " + pairing.uri + " (" +
             code + "); check the credentials paired with it ('tovimgr info " + pairing.uri +
             "')";
    default:
      return pairing.uri + " cannot be read at " + pairing.endpoint + " (" + code + ")";
  }
}

// Why the -p path was not found, in words, naming it.
std::string PathNotFoundText(const std::string& path, int error) {
  std::string text = "\"" + path + "\": path not found (" + std::string(strerror(error)) + ")";
  if (!TestLocalDirectory(path).empty() && !OptionSet::Global().debugtest) {
    text += "; the testLocal back end is for tests and is off: TOVI_OPTIONS=debugtest "
            "switches it on";
  }
  return text;
}

// A thread that takes SIGINT and SIGTERM (blocked in every thread) while the program starts
// and ends it at once with 128 + the signal, after a line on standard error.
class StartupSignalWatch {
 public:
  explicit StartupSignalWatch(const sigset_t& signals) : signals_(signals) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // Without the thread the signals wait for the service host, as before.
    }
  }
  ~StartupSignalWatch() { Stop(); }
  void Stop() {
    done_.store(true);
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  void Run() {
    while (!done_.load()) {
      struct timespec wait = {0, 100 * 1000 * 1000};
      const int sig = sigtimedwait(&signals_, nullptr, &wait);
      if (sig == SIGINT || sig == SIGTERM) {
        fprintf(stderr, "tovifs: stopped by %s while starting\n",
                sig == SIGINT ? "SIGINT" : "SIGTERM");
        fflush(stderr);
        _exit(128 + sig);
      }
    }
  }

  sigset_t signals_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The background start of the mount helper's form. The program forks before any thread
// exists; the parent waits until the child says the volume is mounted (one byte on a pipe)
// and exits 0, or takes the child's exit code when it ends first, so that mount(8), which
// waits for its helper, reports what happened. The child serves the volume.
constexpr int kBackgroundStartSeconds = 300;
int g_ready_fd = -1;  // the child's end of the pipe until the volume is mounted

// Returns -1 in the child (which goes on starting) and the exit code in the parent.
int StartInBackground(const ServiceOptions& options) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    fprintf(stderr, "tovifs: cannot go to the background: %s\n", strerror(errno));
    return kExitUsage;
  }
  fflush(stdout);
  fflush(stderr);
  const pid_t child = fork();
  if (child < 0) {
    fprintf(stderr, "tovifs: cannot go to the background: %s\n", strerror(errno));
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return kExitUsage;
  }
  if (child == 0) {
    close(pipe_fds[0]);
    g_ready_fd = pipe_fds[1];
    setsid();  // no terminal's signals and no hang-up reach the service
    if (int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC); null_fd >= 0) {
      dup2(null_fd, STDIN_FILENO);
      close(null_fd);
    }
    return -1;
  }
  close(pipe_fds[1]);
  struct pollfd wait_fd = {pipe_fds[0], POLLIN, 0};
  int ready = -1;
  do {
    ready = poll(&wait_fd, 1, kBackgroundStartSeconds * 1000);
  } while (ready < 0 && errno == EINTR);
  char byte = 0;
  const bool mounted = ready > 0 && read(pipe_fds[0], &byte, 1) == 1;
  close(pipe_fds[0]);
  if (mounted) {
    return 0;
  }
  if (ready == 0) {
    fprintf(stderr,
            "tovifs: %s was not mounted on %s within %d s; the start is given up (the log "
            "says why)\n",
            options.directory->c_str(), options.mount_point->c_str(), kBackgroundStartSeconds);
    kill(child, SIGTERM);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (ready == 0) {
    return kExitUsage;
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : kExitUsage;
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : kExitUsage;
}

// Where the background service's standard error goes: the journal when systemd connected it
// there (JOURNAL_STREAM names the device and inode of that stream), else tovifs.log in the
// state directory.
void RedirectBackgroundOutput() {
  bool journal = false;
  if (const char* stream = getenv("JOURNAL_STREAM")) {
    unsigned long long device = 0, inode = 0;
    struct stat st {};
    journal = sscanf(stream, "%llu:%llu", &device, &inode) == 2 && fstat(STDERR_FILENO, &st) == 0 &&
              st.st_dev == device && st.st_ino == inode;
  }
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, STDOUT_FILENO);
  }
  if (!journal) {
    const std::string dir = GetUserStateDirectory();
    int log_fd = dir.empty() ? -1
                             : open((dir + kBackgroundLogName).c_str(),
                                    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (log_fd >= 0) {
      dup2(log_fd, STDERR_FILENO);
      close(log_fd);
    } else if (null_fd >= 0) {
      dup2(null_fd, STDERR_FILENO);
    }
  }
  if (null_fd >= 0) {
    close(null_fd);
  }
}

// Tells the waiting parent of a background start that the volume is mounted.
void NoteMountReady() {
  if (g_ready_fd < 0) {
    return;
  }
  RedirectBackgroundOutput();
  const char byte = 1;
  while (write(g_ready_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  close(g_ready_fd);
  g_ready_fd = -1;
}

std::string ReadMountTable() {
  std::ifstream in("/proc/self/mountinfo");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

void SetMountVariables(const char16_t* subdirectory, const char16_t* mount_point) {
  auto set = [](const char* name, const char16_t* value) {
    if (value == nullptr) {
      return;
    }
    std::string text = ToUtf8(value);
    if (text.empty()) {
      unsetenv(name);
    } else {
      win32::setenvWin32(name, text.c_str(), true);
    }
  };
  set("LX_MOUNTPOINT", mount_point);
  set("LX_MOUNTSUBDIR", subdirectory);
}

FSP_FSCTL_VOLUME_PARAMS VolumeParamsFor(const ServiceOptions& options, uint64_t creation_time,
                                        const char* use_wcm) {
  FSP_FSCTL_VOLUME_PARAMS params{};
  params.Version = sizeof(FSP_FSCTL_VOLUME_PARAMS);
  params.SectorSize = 0;
  params.SectorsPerAllocationUnit = 1;
  params.VolumeCreationTime = creation_time;
  params.VolumeSerialNumber = kSerialNumber;
  params.FileInfoTimeout = 0xFFFFFFFF;
  std::string wcm;
  if (use_wcm != nullptr) {
    for (const char* p = use_wcm; *p != 0; ++p) {
      wcm.push_back(static_cast<char>(tolower(static_cast<unsigned char>(*p))));
    }
  }
  if (use_wcm == nullptr) {
    LogPrintf(kLogDebug, "Using Windows Cache Manager: yes (default)\n");
  } else if (wcm == "true") {
    LogPrintf(kLogDebug, "Using Windows Cache Manager: yes (set by env)\n");
  } else if (wcm == "false") {
    LogPrintf(kLogDebug, "Using Windows Cache Manager: no (set by env)\n");
    params.FileInfoTimeout = 1000;
  } else {
    LogPrintf(kLogWarning, "Couldn't parse value '%s' for TOVI_USE_WCM.\n", wcm.c_str());
    LogPrintf(kLogDebug, "Using Windows Cache Manager: yes (default)\n");
  }
  params.Flags = kVolumeFlags;
  if (options.reparse) {
    params.Flags |= FSP_VOLUME_REPARSE_POINTS;
  }
  if (options.read_only) {
    params.Flags |= FSP_VOLUME_READ_ONLY_VOLUME;
  }
  if (options.allow_other) {
    params.Flags |= FSP_VOLUME_ALLOW_OTHER_USERS;
  }
  std::u16string prefix = ToUtf16(options.prefix);
  if (!prefix.empty() && prefix.size() < 192) {
    memcpy(params.Prefix, prefix.data(), 2 * prefix.size());
  }
  static const char16_t kName[] = u"tovi_mount";
  memcpy(params.FileSystemName, kName, sizeof(kName));
  params.VolumeInfoTimeout = kKindTimeoutMs;
  params.DirInfoTimeout = kKindTimeoutMs;
  params.SecurityTimeout = kKindTimeoutMs;
  params.StreamInfoTimeout = kKindTimeoutMs;
  params.EaTimeout = kKindTimeoutMs;
  return params;
}

NTSTATUS SvcStart(FSP_SERVICE* service, ULONG argc, PWSTR* argv) {
  try {
    std::vector<std::string> args;
    for (ULONG i = 1; i < argc; ++i) {
      args.push_back(ToUtf8(argv[i]));
    }
    ServiceOptions& options = FrontEndOptions();
    options = ServiceOptions();
    if (!ParseServiceArguments(args, &options)) {
      LogUsage();
      return STATUS_UNSUCCESSFUL;
    }
    bool log_failed = false;
    int log_fd = DebugLogDescriptor(options, &log_failed);
    if (log_failed) {
      FspServiceLog(EVENTLOG_ERROR_TYPE, "cannot open debug log file");
      LogUsage();
      return STATUS_UNSUCCESSFUL;
    }
    if (log_fd >= 0) {
      FspDebugLogSetHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(log_fd)));
    }

    wrap_set_process_hook(
        [](int selector) { return static_cast<int64_t>(CurrentRequestProcessId(selector)); }, true);
    wrap_set_pin_state_callback(static_cast<CallbackSlowOpReportIF*>(&GlobalSlowOperations()));
    // The upload handlers report each part they send to the same tracker.
    SetSlowOpReporter(&GlobalSlowOperations());

    // The exposed directory: a local directory by its real path, or a path of the core's own
    // namespace as given.
    const std::string& directory = *options.directory;
    std::string root;
    PosixStat st;
    LogPrintf(kLogDebug, "Quillbridge Build " TOVI_BUILD_ID " Windows\n");
    char real[PATH_MAX];
    struct stat local;
    const bool is_local = !IsCorePath(directory) && realpath(directory.c_str(), real) != nullptr &&
                          stat(real, &local) == 0;
    if (is_local) {
      if (!S_ISDIR(local.st_mode)) {
        FspServiceLog(EVENTLOG_ERROR_TYPE, "cannot create file system");
        return NtStatusFromErrno(ENOTDIR);
      }
      root = real;
      st.st_mtim.tv_sec = local.st_mtim.tv_sec;
      st.st_mtim.tv_nsec = local.st_mtim.tv_nsec;
    } else {
      // A path of the core's own namespace (or a scheme form of a back end), as given.
      std::u16string wide = ToUtf16(directory);
      if (wrap_lstat(wide.c_str(), &st) != 0) {
        NTSTATUS status = StatusFromErrno();
        FspServiceLog(EVENTLOG_ERROR_TYPE, "cannot create file system");
        return status;
      }
      root = directory;
    }
    while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) {
      root.pop_back();
    }
    if (root == "/") {
      root.clear();  // the names that follow begin with the separator
    }

    auto* mount = new MountContext();
    mount->RootPath = ToUtf16(root);
    mount->LocalDataPath = is_local ? root : TestLocalDirectory(directory);
    if (!is_local && !mount->LocalDataPath.empty()) {
      TestWrapLocalClientFS::NoteLinkFreeRoot(mount->LocalDataPath);
    }
    mount->ReadOnly = options.read_only;
    mount->MountUid = static_cast<uint32_t>(win32::getuidWin32());
    mount->MountGid = static_cast<uint32_t>(win32::getgidWin32());

    FSP_FSCTL_VOLUME_PARAMS params = VolumeParamsFor(
        options, TimespecToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), getenv("TOVI_USE_WCM"));
    const char16_t* device =
        options.prefix.empty() ? u"QuillbridgeDriver.Disk" : u"QuillbridgeDriver.Net";
    NTSTATUS status =
        FspFileSystemCreate(device, &params, &FrontEndInterface(), &mount->FileSystem);
    if (!NT_SUCCESS(status)) {
      mount->FileSystem = nullptr;
      DestroyMount(mount);
      FspServiceLog(EVENTLOG_ERROR_TYPE, "cannot create file system");
      return status;
    }
    mount->FileSystem->UserContext = mount;
    // The disk cache's pin-state changes reach the volume as attribute changes of the path.
    SetPinStateCallback([slot = &mount->FileSystem](const std::string& path, uint32_t state) {
      NotifyPinnedState(*slot, path, static_cast<int>(state));
    });
    if (!options.kernel_options.empty()) {
      status = FspFileSystemSetKernelMountFlags(mount->FileSystem, options.kernel_options);
      if (!NT_SUCCESS(status)) {
        DestroyMount(mount);
        FspServiceLog(EVENTLOG_ERROR_TYPE, "cannot create file system");
        return status;
      }
    }
    std::u16string mount_point;
    if (options.mount_point) {
      mount_point = ToUtf16(*options.mount_point);
      status = FspFileSystemSetMountPoint(mount->FileSystem, mount_point.c_str());
      if (!NT_SUCCESS(status)) {
        DestroyMount(mount);
        FspServiceLog(EVENTLOG_ERROR_TYPE, "cannot create file system");
        return status;
      }
      if (PWSTR mounted = FspFileSystemMountPoint(mount->FileSystem)) {
        mount_point = mounted;
      }
    }
    FspFileSystemSetDebugLog(mount->FileSystem, static_cast<UINT32>(options.debug_mask));
    std::u16string subdirectory = ToUtf16(directory);
    std::u16string shown_mount = options.mount_point ? mount_point : ToUtf16(options.prefix);
    SetMountVariables(subdirectory.c_str(), shown_mount.c_str());

    if (NotificationsEnabled()) {
      StartFileSync(mount->FileSystem);
    } else {
      StartVanishedNames(mount->FileSystem);
    }
    if (NotificationsEnabled() && !mount->RootPath.empty()) {
      std::string uri = root;
      if (uri.compare(0, 9, "/tovi/s3/") == 0 || uri.compare(0, 9, "/tovi/gs/") == 0 ||
          uri.compare(0, 9, "/tovi/az/") == 0) {
        uri = uri.substr(6, 2) + "://" + uri.substr(9);
      }
      std::string bucket_root = SplitBucketRoot(uri).first;
      if (!bucket_root.empty() && MonitorHooks().register_bucket_root) {
        MonitorHooks().register_bucket_root(bucket_root.substr(0, 5), bucket_root.substr(5));
        LogPrintf(kLogDev, "[winfuse] registered bucket root at mount time: '%s'\n",
                  bucket_root.c_str());
      }
    }

    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    status = FspFileSystemStartDispatcher(mount->FileSystem,
                                          static_cast<ULONG>(DispatcherThreadCount(
                                              processors > 0 ? static_cast<int>(processors) : 1)));
    if (!NT_SUCCESS(status)) {
      FspServiceLog(EVENTLOG_ERROR_TYPE, "cannot start file system");
      DestroyMount(mount);
      return status;
    }
    uint32_t uid = static_cast<uint32_t>(win32::getuidWin32());
    FspServiceLog(
        EVENTLOG_INFORMATION_TYPE, "%s%s%s -p %s -m %s %s - with process SID %s UID %u 0x%08x",
        kServiceName, options.prefix.empty() ? "" : " -u ", options.prefix.c_str(),
        directory.c_str(), ToUtf8(mount_point.c_str()).c_str(),
        options.single_thread ? "[SINGLE THREADED]" : "", ProcessSidText().c_str(), uid, uid);
    service->UserContext = mount;
    NoteMountReady();
    return STATUS_SUCCESS;
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
}

NTSTATUS SvcStop(FSP_SERVICE* service) {
  auto* mount = static_cast<MountContext*>(service->UserContext);
  if (mount != nullptr) {
    if (NotificationsEnabled()) {
      // No received event may reach the volume once its file system is gone.
      StopFileSync();
    } else {
      StopVanishedNames();
    }
    FspFileSystemStopDispatcher(mount->FileSystem);
    DestroyMount(mount);
    service->UserContext = nullptr;
  }
  return STATUS_SUCCESS;
}

int wmain(int argc, char16_t** argv) {
  FspSetLogSink(LayerLineEnabled, WriteLayerLine);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.push_back(ToUtf8(argv[i]));
  }
  if (args.empty()) {
    fputs(UsageText().c_str(), stderr);
    return kExitUsage;
  }
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "--help") {
      fputs(UsageText().c_str(), stdout);
      return 0;
    }
  }
  MaintenanceRequest request = ScanMaintenanceArguments(args);
  if (request.version) {
    printf("%s\n", kVersionText);
    return 0;
  }
  if (request.check && !request.path) {
    fprintf(stderr, "error: --check-path requires -p <cloud-path>\n");
    return kExitCheckPathFailed;
  }
  ServiceOptions options;
  std::string problem;
  if (!request.check && !ParseServiceArguments(args, &options, &problem)) {
    fprintf(stderr, "tovifs: %s (tovifs --help shows the usage)\n\n%s", problem.c_str(),
            UsageText().c_str());
    return kExitUsage;
  }
  if (!request.check && !options.mount_point) {
    fprintf(stderr, "tovifs: no mount point given (-m MOUNTPOINT; tovifs --help shows the usage)\n");
    return kExitUsage;
  }
  // The mount helper's form names the path without -p; it is checked the same way.
  if (!request.check && !request.path && options.directory) {
    request.path = options.directory;
  }
  if (request.path) {
    const std::string problem = CoreNamespacePathProblem(*request.path);
    if (!problem.empty()) {
      fprintf(stderr, "tovifs: %s\n", problem.c_str());
      return kExitUsage;
    }
  }
  // Settings that cannot be taken are said before anything reads them; those that fall back to
  // their defaults are removed from the environment here, while no other thread runs.
  bool refused = false;
  for (const EnvironmentProblem& p : CheckEnvironmentSettings()) {
    fprintf(stderr, "tovifs: %s%s\n", p.fatal ? "" : "warning: ", p.text.c_str());
    LogPrintf(p.fatal ? kLogError : kLogWarning, "%s", p.text.c_str());
    refused = refused || p.fatal;
  }
  if (refused) {
    return kExitUsage;
  }
  // The allocator's settings hold only for what comes after them: the arena bound, taken after
  // threads have made arenas of their own, no longer bounds them. The core starts its threads
  // below (the record store, the listing and upload pools), so they are applied here.
  win32::ConfigureProcessMemory(win32::ProcessMemorySettings::FromEnvironment());
  // The record store, the logs and the recovery files live below the home directory (unless
  // XDG_RUNTIME_DIR says otherwise): a home that does not exist is a mistake in the
  // environment, never a directory to make.
  if (const char* home = getenv("HOME"); home != nullptr && home[0] != '\0') {
    struct stat st {};
    const bool found = stat(home, &st) == 0;
    if (!found || !S_ISDIR(st.st_mode)) {
      fprintf(stderr,
              "tovifs: the home directory %s (HOME) %s; the record store, logs and recovery "
              "files are kept below it, so nothing is started\n",
              home, found ? "is not a directory" : "cannot be used");
      return kExitUsage;
    }
  }
  // The debug log is opened now, so that a path that cannot take it is said here (with the
  // reason) rather than as a failed service start.
  // The open never waits: a FIFO without a reader fails at once, and one with a reader (or a
  // device) is no file a log belongs in, as with TOVI_LOG.
  if (options.debug_log_file && *options.debug_log_file != "-") {
    const int fd = open(options.debug_log_file->c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
      const int error = errno;
      fprintf(stderr, "tovifs: the debug log file %s (-D) cannot be opened: %s\n",
              options.debug_log_file->c_str(),
              error == ENXIO ? "it is a FIFO, not a regular file"
                             : strerror(error));
      return kExitUsage;
    }
    struct stat info {};
    // A terminal or /dev/null is fine; a FIFO or a socket would hold the log's writes.
    const bool usable =
        fstat(fd, &info) == 0 && (S_ISREG(info.st_mode) || S_ISCHR(info.st_mode));
    close(fd);
    if (!usable) {
      fprintf(stderr,
              "tovifs: the debug log file %s (-D) is not used: it is not a regular file; "
              "nothing is mounted\n",
              options.debug_log_file->c_str());
      return kExitUsage;
    }
  }
  // Started by mount(8) (the helper's form), the service goes to the background once the
  // volume is mounted; the fork comes before any thread exists.
  if (options.Background()) {
    if (const int code = StartInBackground(options); code >= 0) {
      return code;
    }
  }
  // Every thread the core starts inherits this mask, so SIGINT and SIGTERM reach only the
  // service host, which stops the volume cleanly.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Until the service host takes the stop signals over, they end the program: the checks below
  // may wait on a service (the path check) and nothing is mounted yet.
  StartupSignalWatch startup_watch(stop_signals);
  // S3 buckets paired in the credential store mount under /tovi/s3/, Google buckets under
  // /tovi/gs/; control attributes are taken only from the mounting user (or root), as the
  // request's caller tells.
  auto caller_uid = [] {
    const RequestCaller caller = CurrentCaller();
    return caller.known ? static_cast<int64_t>(caller.uid)
                        : static_cast<int64_t>(win32::getuidWin32());
  };
  const auto mount_uid = static_cast<int64_t>(win32::getuidWin32());
  // A failed upload is reported to a program's next open, stat or close of the name, never
  // used up by the service's own look-ups (attribute work, directory markers) in between.
  CloudWriteFile::SetProgramCallTest([] { return CurrentCaller().known; });
  S3CallerHooks s3_hooks;
  s3_hooks.caller_uid = caller_uid;
  s3_hooks.mount_uid = mount_uid;
  RegisterS3ClientFS(std::move(s3_hooks));
  // Multipart uploads are journalled, so that those a killed run left open are aborted at
  // the next start.
  EnableS3UploadJournal();
  GSCallerHooks gs_hooks;
  gs_hooks.caller_uid = caller_uid;
  gs_hooks.mount_uid = mount_uid;
  RegisterGSClientFS(std::move(gs_hooks));
  // Azure containers paired in the credential store mount under /tovi/az/<account>/, with the
  // same caller and mounting user.
  AZCallerHooks az_hooks;
  az_hooks.caller_uid = caller_uid;
  az_hooks.mount_uid = mount_uid;
  RegisterAZClientFS(std::move(az_hooks));
  // The cache-checking test back end joins the test back ends when they are switched on.
  RegisterTestCacheClientFS();
  // The core's guards of its own control attributes (environment setting, read-ahead
  // commands, change tracking) ask the same caller.
  AlternateFS::CreateGlobal().SetCallerUidHook(caller_uid);
  // The core's threads (listings, attribute writers, uploads, cache reapers) must end before
  // the exit handlers and static destructors run under them, on every way out of here: a path
  // check returns from below with those threads still at work, and only the core's shutdown
  // stops them (its destructor alone leaves them running).
  struct ShutdownAtReturn {
    ~ShutdownAtReturn() { wrap_shutdown(); }
  } shutdown_at_return;
  // The options were read on the way: what they could not take is said before anything runs.
  for (const std::string& problem : TakeOptionProblems()) {
    fprintf(stderr, "tovifs: warning: TOVI_OPTIONS: %s\n", problem.c_str());
  }
  // A record store refused at its open (its data file a directory, a link or a FIFO, its
  // directory a file) would leave every listing and attribute without a home: nothing is
  // mounted, and the reason is said here as well as in the log.
  if (SharePersist* store = SharePersist::Inst(); store == nullptr || !store->Good()) {
    const std::string where = SharePersist::DefaultPath();
    fprintf(stderr,
            "tovifs: the record store%s%s cannot be used (the log says why: TOVI_LOG=error); "
            "listings and attributes would not be kept, so nothing is mounted. Move it aside or "
            "point XDG_RUNTIME_DIR elsewhere\n",
            where.empty() ? "" : " ", where.c_str());
    return kExitUsage;
  }
  if (request.path) {
    std::u16string wide = ToUtf16(*request.path);
    PosixStat st;
    if (wrap_stat(wide.c_str(), &st) != 0) {
      const int error = errno;
      const std::string reason = UnreachableBucketReason(*request.path, error);
      fprintf(stderr, "check-path: %s\n",
              reason.empty() ? PathNotFoundText(*request.path, error).c_str() : reason.c_str());
      return kExitCheckPathFailed;
    }
    if ((st.st_mode & 0xF000) != 0x4000) {
      fprintf(stderr, "check-path: \"%s\": path is not a directory\n", request.path->c_str());
      return kExitNotADirectory;
    }
    if (request.check) {
      return 0;
    }
  }
  if (options.mount_point) {
    const std::string problem =
        MountPointProblem(*options.mount_point, ServicePaths(options), ReadMountTable());
    if (!problem.empty()) {
      fprintf(stderr, "tovifs: %s\n", problem.c_str());
      return kExitUsage;
    }
  }
  if (access(kFuseDevice, R_OK | W_OK) != 0) {
    fprintf(stderr,
            "error: the FUSE device %s cannot be used (%s); install fuse3 and load the fuse "
            "kernel module\n",
            kFuseDevice, strerror(errno));
    return kExitDriverMissing;
  }
  if (SetMaxOpenFiles(8192) < 0) {
    perror("Failed to set max stdio");
    return kExitOpenFileLimit;
  }
  startup_watch.Stop();
  win32::SetMappedMemoryReleaser(&ReleaseIdleMemory);
  return static_cast<int>(FspServiceRunEx(u"tovi_mount", SvcStart, SvcStop, nullptr, nullptr));
}

}  // namespace tovi::frontend
