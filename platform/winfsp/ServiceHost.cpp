// The service host: start, wait for a stop request, stop. And the open-file limit.
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/win32/ProcessMemory.h"
#include "platform/winfsp/FuseVolume_internal.h"

namespace tovi {
namespace {

std::atomic<bool> g_stop_requested{false};

// While the service runs, freed memory the allocator holds beyond this is given back every
// kTrimEveryWaits waits of the loop below (about 10 s), after the releaser has let go of what
// it can (the record store's mapped pages, listing copies nobody asked for lately), so a mount
// that finished large work returns to what its open files and caches hold.
constexpr uint64_t kTrimAtFreeBytes = 8ull << 20;
constexpr int kTrimEveryWaits = 50;

std::vector<std::string> ProgramArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) {
      end = all.size();
    }
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

ULONG RunService(PCWSTR service_name, FSP_SERVICE_START* on_start, FSP_SERVICE_STOP* on_stop,
                 FSP_SERVICE_CONTROL* on_control, PVOID user_context,
                 const std::vector<std::string>& args) {
  // Blocked before any dispatcher thread exists, so that every thread inherits the mask and
  // the signals wait for sigtimedwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
  g_stop_requested = false;
  win32::ConfigureProcessMemory(win32::ProcessMemorySettings::FromEnvironment());

  std::u16string name = service_name != nullptr ? service_name : u"";
  std::vector<std::u16string> wide_args(args.size());
  std::vector<PWSTR> argv;
  for (size_t i = 0; i < args.size(); ++i) {
    if (!Utf8ToUtf16(args[i], &wide_args[i])) {
      wide_args[i].clear();
    }
    argv.push_back(wide_args[i].data());
  }
  argv.push_back(nullptr);

  FSP_SERVICE service{user_context, name.data(), on_start, on_stop, on_control, 0};
  std::string name_utf8;
  Utf16ToUtf8(name, &name_utf8);
  const int dispatchers_before = StartedDispatcherCount();
  const NTSTATUS status = on_start != nullptr
                              ? on_start(&service, static_cast<ULONG>(args.size()), argv.data())
                              : STATUS_SUCCESS;
  ULONG exit_code = 0;
  if (status != STATUS_SUCCESS) {
    FspServiceLog(EVENTLOG_ERROR_TYPE, "The service %s has failed to start (Status=%08x).",
                  name_utf8.c_str(), static_cast<unsigned>(status));
    exit_code = FspWin32FromNtStatus(status);
  } else {
    const bool serves = StartedDispatcherCount() > dispatchers_before;
    int waits = 0;
    while (true) {
      if (++waits % kTrimEveryWaits == 0) {
        // The hook first: what it lets go of is given back by the trim.
        win32::ReleaseMappedMemory();
        win32::ReturnFreedMemory(kTrimAtFreeBytes);
      }
      struct timespec wait = {0, 200 * 1000 * 1000};
      const int sig = sigtimedwait(&stop_signals, nullptr, &wait);
      if (sig == SIGINT || sig == SIGTERM) {
        LayerLog(FspLogDebug, "[winfuse] %s: stop signal %d", name_utf8.c_str(), sig);
        break;
      }
      if (g_stop_requested.load()) {
        break;
      }
      if (serves && RunningDispatcherCount() == 0) {
        LayerLog(FspLogDebug, "[winfuse] %s: the volume was unmounted", name_utf8.c_str());
        break;
      }
    }
    if (on_stop != nullptr) {
      on_stop(&service);
    }
    exit_code = service.ExitCode;
  }
  // Signals that arrived during the stop are taken here, not by the default action.
  struct timespec none = {0, 0};
  while (sigtimedwait(&stop_signals, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return exit_code;
}

}  // namespace

ULONG FspServiceRunEx(PCWSTR service_name, FSP_SERVICE_START* on_start, FSP_SERVICE_STOP* on_stop,
                      FSP_SERVICE_CONTROL* on_control, PVOID user_context) {
  return RunService(service_name, on_start, on_stop, on_control, user_context, ProgramArguments());
}

ULONG FspServiceRunWithArguments(PCWSTR service_name, FSP_SERVICE_START* on_start,
                                 FSP_SERVICE_STOP* on_stop, PVOID user_context, int argc,
                                 const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  }
  return RunService(service_name, on_start, on_stop, nullptr, user_context, args);
}

void FspServiceStop(FSP_SERVICE*) { g_stop_requested = true; }

void FspServiceLog(ULONG type, const char* format, ...) {
  const char* kind = type == EVENTLOG_ERROR_TYPE     ? "ERROR"
                     : type == EVENTLOG_WARNING_TYPE ? "WARNING"
                                                     : "INFO";
  char text[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  const int level = type == EVENTLOG_ERROR_TYPE     ? FspLogError
                    : type == EVENTLOG_WARNING_TYPE ? FspLogWarning
                                                    : FspLogDebug;
  LayerLog(level, "tovi_mount[%s]: %s", kind, text);
}

int SetMaxOpenFiles(int count) {
  if (count < 1) {
    errno = EINVAL;
    return -1;
  }
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return -1;
  }
  const rlim_t wanted = static_cast<rlim_t>(count);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) {
    return count;
  }
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
    limit.rlim_max = wanted;  // only a privileged process may raise the hard limit
  }
  limit.rlim_cur = wanted;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    const int error = errno;
    LayerLog(FspLogError, "[winfuse] cannot raise the open-file limit to %d: %s", count,
              strerrorname_np(error));
    errno = EPERM;
    return -1;
  }
  return count;
}

}  // namespace tovi
