// Argument parsing, the commands and the progress display of QuillbridgeExt.
#include "shellext/App.h"

#include <errno.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shellext/Menu.h"
#include "shellext/PasteJob.h"
#include "shellext/SpeedGraph.h"
#include "shellext/Texts.h"
#include "shellext/Volume.h"
#include "tovifs/foundation/ProductVersion.h"

namespace tovi::shellext {
namespace {

constexpr char kUsage[] =
    "Usage: QuillbridgeExt COMMAND [OPTIONS] PATHS...\n"
    "\n"
    "Works on files and folders of a mounted Quillbridge volume.\n"
    "\n"
    "Commands:\n"
    "  pin PATHS...      pin the items (their data is kept on this machine)\n"
    "  unpin PATHS...    unpin the items\n"
    "  reset PATHS...    reset the pinned status of the items (they follow their folder again)\n"
    "  menu [--move] PATHS...\n"
    "                    show which Quillbridge menu entries would be offered for the\n"
    "                    selection PATHS, and why; for paste the last path is the selection\n"
    "                    and the paths before it are the items to paste\n"
    "  paste [--move] [--replace|--skip|--keep-both] SRC... DST\n"
    "                    copy (or move) the items into the folder DST; a volume copies\n"
    "                    within itself on the server; an existing target is replaced, kept,\n"
    "                    or kept beside a copy named \"name (2)\"; without an option an\n"
    "                    existing target fails its item\n"
    "  --help            this text\n";

constexpr std::chrono::milliseconds kTick{200};

// Set by SIGINT (RunMain only); the progress thread turns it into a cancel request.
std::atomic<bool> g_interrupted{false};

extern "C" void OnInterrupt(int) { g_interrupted.store(true); }

// Set by SIGTSTP and SIGCONT (RunMain only). The progress thread pauses the job before the
// process stops and resumes it when the process goes on, so that the time spent stopped does
// not count as the job's time.
std::atomic<bool> g_stop_requested{false};
std::atomic<bool> g_continued{false};
bool g_job_control = false;  // set by RunMain: a paste installs the two handlers while it runs

extern "C" void OnStopRequest(int) { g_stop_requested.store(true); }
extern "C" void OnContinue(int) { g_continued.store(true); }

void InstallStopHandler() {
  struct sigaction action = {};
  action.sa_handler = OnStopRequest;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTSTP, &action, nullptr);
}

// Pauses the job and stops the process as SIGTSTP would have: the handler goes back to the
// default for the one signal while it is raised. The raise returns once the process goes on,
// and also at once when the kernel discarded the stop (a process group without a parent in
// its session, as under a test runner or a process started with setsid, cannot be stopped by
// SIGTSTP): either way the process runs again, so the job goes on. A job left paused there
// waited for a continue that never came.
void PauseAndStop(Metrics& m) {
  m.Pause();
  signal(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);
  InstallStopHandler();
  m.Resume();
}

// The job-control handlers of a running paste, in place for the life of this object.
class JobControl {
 public:
  JobControl() {
    if (!g_job_control) {
      return;
    }
    g_stop_requested.store(false);
    g_continued.store(false);
    InstallStopHandler();
    struct sigaction action = {};
    action.sa_handler = OnContinue;
    sigemptyset(&action.sa_mask);
    sigaction(SIGCONT, &action, nullptr);
  }
  ~JobControl() {
    if (!g_job_control) {
      return;
    }
    signal(SIGTSTP, SIG_DFL);
    signal(SIGCONT, SIG_DFL);
    if (g_stop_requested.exchange(false)) {
      raise(SIGTSTP);  // asked for as the paste ended: the process still stops
    }
  }
  JobControl(const JobControl&) = delete;
  JobControl& operator=(const JobControl&) = delete;
};

constexpr std::chrono::seconds kPlainEvery{5};
// Character cells of the speed curve in the progress line.
constexpr int32_t kCurveCells = 20;

int BadArguments(std::ostream& err, const std::string& message) {
  err << "QuillbridgeExt: " << message << "\nTry 'QuillbridgeExt --help'.\n";
  return 2;
}

// Every path must lie on a Quillbridge volume.
bool CheckOnVolume(VolumeAccess& volumes, const std::vector<std::string>& paths,
                   std::ostream& err) {
  bool ok = true;
  for (const std::string& path : paths) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !volumes.VolumeOf(path)) {
      err << "QuillbridgeExt: " << path << ": " << ErrorText(ENOENT) << "\n";
      ok = false;
    } else if (!volumes.IsOnMountedVolume(path)) {
      err << "QuillbridgeExt: " << path << " is not on a Quillbridge volume\n";
      ok = false;
    }
  }
  return ok;
}

int RunPin(VolumeAccess& volumes, PinState state, const std::vector<std::string>& paths,
           std::ostream& out, std::ostream& err) {
  if (paths.empty()) {
    return BadArguments(err, "no paths given");
  }
  if (!CheckOnVolume(volumes, paths, err)) {
    return 1;
  }
  int status = 0;
  for (const std::string& path : paths) {
    if (volumes.SetPinStatus(path, state) != 0) {
      const int error = errno;
      // A volume without a disk cache refuses every pin and reads "invalid" for every path.
      std::optional<std::string> now =
          error == ENOTSUP ? volumes.ReadAttribute(path, kPinAttribute) : std::nullopt;
      if (now && *now == "invalid") {
        err << "QuillbridgeExt: " << path
            << ": pinning needs a disk cache, and this volume has none: mount it with "
               "TOVI_DISK_CACHE set to a cache directory\n";
      } else {
        err << "QuillbridgeExt: " << path << ": " << ErrorText(error) << "\n";
      }
      status = 1;
      continue;
    }
    std::optional<std::string> now = volumes.ReadAttribute(path, kPinAttribute);
    out << path << ": " << (now ? *now : std::string(PinStateText(state))) << "\n";
  }
  return status;
}

int RunMenu(VolumeAccess& volumes, const std::vector<std::string>& paths, bool move,
            std::ostream& out, std::ostream& err) {
  if (paths.empty()) {
    return BadArguments(err, "no paths given");
  }
  Menu menu(volumes);
  const std::vector<std::string> selection(paths.begin(), paths.end());
  const std::vector<std::string> files(paths.begin(), paths.end() - 1);
  std::vector<MenuEntry> entries = menu.Evaluate(selection, files, move);
  // The paste entry judges the last path as the selection, with the others as its items.
  std::vector<MenuEntry> paste = menu.Evaluate({paths.back()}, files, move);
  entries[0] = paste[0];
  out << (Menu::Visible(entries) ? "Quillbridge menu: shown\n" : "Quillbridge menu: hidden\n");
  for (const MenuEntry& entry : entries) {
    out << "  " << entry.canonicalName << "\t" << (entry.enabled ? "enabled " : "disabled")
        << "\t\"" << entry.title << "\"\t" << entry.reason << "\n";
  }
  return 0;
}

// The progress line's parts; on a narrow terminal the curve goes first, then the bytes, then
// the rate, then the times.
std::vector<LinePart> ProgressLine(PasteJob& job, SpeedGraph& bytes_graph,
                                   SpeedGraph& items_graph) {
  Metrics& m = job.metrics();
  if (job.Discovering()) {
    return {{"Found " + FormatCount(m.itemsFound) + (m.itemsFound == 1 ? " item, " : " items, ") +
                 FormatSize(m.bytesFound) + " - Time: " + FormatDuration(m.ActiveSeconds()),
             4}};
  }
  const uint64_t items_found = m.itemsFound, items_done = m.itemsDone;
  const uint64_t bytes_found = m.bytesFound, bytes_done = m.bytesDone;
  const int progress = ProgressPercent(items_done, items_found, bytes_done, bytes_found);
  const uint64_t elapsed = m.ActiveSeconds();
  const bool cancelling =
      m.State() == JobState::CancelRequested || m.State() == JobState::Cancelled;
  std::vector<LinePart> parts = {
      {std::string(cancelling ? "Cancelling - " : "") + "Completed " + FormatCount(items_done) +
           " of " + FormatCount(items_found) + " items - " +
           std::to_string(Percent(items_done, items_found)) + "%",
       4},
      {FormatSize(bytes_done) + " of " + FormatSize(bytes_found) + " - " +
           std::to_string(Percent(bytes_done, bytes_found)) + "%",
       1},
      {FormatSize(static_cast<uint64_t>(bytes_graph.CurrentRate())) + "/s, " +
           std::to_string(static_cast<uint64_t>(items_graph.CurrentRate())) + " items/s",
       2},
      {"Time: " + FormatDuration(elapsed) + " Remaining time: " + RemainingText(progress, elapsed),
       3},
  };
  // The bytes' speed over the progress so far, as the progress window's graph draws it.
  const std::string curve = bytes_graph.TextCurve(kCurveCells);
  if (!curve.empty()) {
    parts.push_back({"|" + curve + "|", 0});
  }
  return parts;
}

std::string Joined(const std::vector<LinePart>& parts) {
  return FitToWidth(parts, std::string::npos);
}

// The width of the terminal on standard error; 80 when it cannot be told.
size_t TerminalColumns() {
  struct winsize size {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return 80;
}

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int RunPaste(VolumeAccess& volumes, const std::vector<std::string>& args, std::ostream& out,
             std::ostream& err, bool terminal) {
  PasteOptions options;
  std::vector<std::string> paths;
  int policies = 0;
  for (const std::string& arg : args) {
    if (arg == "--move") {
      options.move = true;
    } else if (arg == "--replace") {
      options.conflicts = ConflictPolicy::ReplaceAll;
      ++policies;
    } else if (arg == "--skip") {
      options.conflicts = ConflictPolicy::SkipAll;
      ++policies;
    } else if (arg == "--keep-both") {
      options.conflicts = ConflictPolicy::KeepBoth;
      ++policies;
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
      return BadArguments(err, "paste: unknown option " + arg);
    } else if (arg != "--") {
      paths.push_back(arg);
    }
  }
  if (policies > 1) {
    return BadArguments(err, "paste: choose one of --replace, --skip and --keep-both");
  }
  if (paths.size() < 2) {
    return BadArguments(err, "paste needs at least one source and a destination folder");
  }
  const std::string destination = paths.back();
  paths.pop_back();
  // On the heap: after a stall a worker may still be inside a call on the volume, and the job
  // it works for is then kept (see below).
  auto owned_job = std::make_unique<PasteJob>(volumes, paths, destination, options);
  PasteJob& job = *owned_job;
  SpeedGraph bytes_graph(600, 80, SteadyNanos());
  SpeedGraph items_graph(600, 80, SteadyNanos());
  std::mutex done_mutex;
  std::condition_variable done_changed;
  bool done = false;
  const JobControl job_control;
  std::thread display([&] {
    auto last_plain = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(done_mutex);
    while (!done_changed.wait_for(lock, kTick, [&] { return done; })) {
      Metrics& m = job.metrics();
      if (g_interrupted.load()) {
        m.RequestCancel();
      }
      if (g_job_control && g_continued.exchange(false)) {
        // The stop this program made itself resumed its job as it went on; a continue after a
        // stop from outside (SIGSTOP) finds the job running and leaves it so.
        InstallStopHandler();
      }
      if (g_job_control && g_stop_requested.exchange(false)) {
        if (terminal) {
          err << "\r\x1b[K" << std::flush;
        }
        PauseAndStop(m);
        continue;
      }
      if (!job.Discovering()) {
        bytes_graph.AddSample(m.bytesFound, m.bytesDone, SteadyNanos());
        items_graph.AddSample(m.itemsFound, m.itemsDone, SteadyNanos());
      }
      const std::vector<LinePart> line = ProgressLine(job, bytes_graph, items_graph);
      if (terminal) {
        // A line longer than the terminal wraps, and each redraw then scrolls a line.
        err << "\r" << FitToWidth(line, TerminalColumns()) << "\x1b[K" << std::flush;
      } else if (std::chrono::steady_clock::now() - last_plain >= kPlainEvery) {
        last_plain = std::chrono::steady_clock::now();
        out << Joined(line) << "\n" << std::flush;
      }
    }
    if (terminal) {
      err << "\r\x1b[K" << std::flush;
    }
  });
  const bool ok = job.Run();
  {
    std::lock_guard<std::mutex> lock(done_mutex);
    done = true;
  }
  done_changed.notify_all();
  display.join();

  Metrics& m = job.metrics();
  for (const std::string& failure : m.Failures()) {
    err << failure << "\n";
  }
  // Items done include those that failed or were skipped.
  const uint64_t handled = m.itemsDone;
  const uint64_t not_pasted = m.itemsFailed + m.itemsSkipped;
  const uint64_t pasted = handled > not_pasted ? handled - not_pasted : 0;
  const uint64_t bytes_pasted =
      m.bytesDone > m.bytesSkipped ? m.bytesDone - m.bytesSkipped : uint64_t{0};
  out << (options.move ? "Moved " : "Copied ") << FormatCount(pasted) << " of "
      << FormatCount(m.itemsFound) << " items, " << FormatSize(bytes_pasted) << " of "
      << FormatSize(m.bytesFound) << " in " << FormatDuration(m.ActiveSeconds()) << "; "
      << m.serverSideCopies << " copied on the server, " << FormatSize(m.bytesCopiedLocally)
      << " through this machine, " << m.itemsSkipped << " skipped, " << m.itemsFailed
      << " failed\n";
  // A failure that stops the paste (a file where a folder must be made) stops it the way a
  // cancel does; only Ctrl-C is reported as one.
  if (ok) {
    out << "Paste Succeeded\n";
  } else if (g_interrupted.load() && !m.Stalled()) {
    out << "Cancelled\n";
  } else {
    out << "Paste Failed\n";
  }
  out << std::flush;
  err << std::flush;
  if (m.Stalled()) {
    // A worker that is still in a call on a volume that does not answer would hold the job's
    // destructor for as long: the job is left to the end of the process, which ends the call.
    (void)owned_job.release();
  }
  return ok ? 0 : 1;
}

}  // namespace

int RunApp(int argc, char** argv, VolumeAccess& volumes, std::ostream& out, std::ostream& err,
           bool progress_to_terminal) {
  try {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (args.empty()) {
      return BadArguments(err, "no command given");
    }
    const std::string command = args.front();
    args.erase(args.begin());
    if (command == "--help" || command == "-h" || command == "help") {
      out << kUsage;
      return 0;
    }
    if (command == "--version" || command == "-v" || command == "version") {
      out << kVersionText << "\n";
      return 0;
    }
    for (const std::string& arg : args) {
      if (arg == "--help") {
        out << kUsage;
        return 0;
      }
    }
    if (command == "pin" || command == "unpin" || command == "reset") {
      for (const std::string& arg : args) {
        if (!arg.empty() && arg[0] == '-') {
          return BadArguments(err, command + ": unknown option " + arg);
        }
      }
      const PinState state = command == "pin"     ? PinState::Pinned
                             : command == "unpin" ? PinState::NotPinned
                                                  : PinState::ResetPin;
      return RunPin(volumes, state, args, out, err);
    }
    if (command == "menu") {
      bool move = false;
      std::vector<std::string> paths;
      for (const std::string& arg : args) {
        if (arg == "--move") {
          move = true;
        } else if (!arg.empty() && arg[0] == '-') {
          return BadArguments(err, "menu: unknown option " + arg);
        } else {
          paths.push_back(arg);
        }
      }
      return RunMenu(volumes, paths, move, out, err);
    }
    if (command == "paste") {
      return RunPaste(volumes, args, out, err, progress_to_terminal);
    }
    return BadArguments(err, "unknown command " + command);
  } catch (const std::exception& e) {
    err << "QuillbridgeExt: " << e.what() << "\n";
    return 1;
  }
}

int RunMain(int argc, char** argv) {
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  g_job_control = true;
  SystemVolumes volumes;
  return RunApp(argc, argv, volumes, std::cout, std::cerr, isatty(STDERR_FILENO) == 1);
}

}  // namespace tovi::shellext
