// The service arguments of tovifs and the maintenance switches its entry point answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovifs/foundation/ProductVersion.h"

namespace tovi::frontend {

inline constexpr char kServiceName[] = "tovi_mount";
// The log of a service that went to the background, in its state directory.
inline constexpr char kBackgroundLogName[] = "tovifs.log";

// Front-end options; written once before the dispatcher starts, read-only afterwards.
struct ServiceOptions {
  char debug_letter = 0;  // 0 or 'Q': no diagnostics; 'F': standard error into the log file
  int64_t debug_mask = 0;
  std::optional<std::string> debug_log_file;  // "-" is standard error
  std::string prefix;                         // -u
  std::optional<std::string> directory;       // -p, required
  std::optional<std::string> mount_point;     // -m
  bool read_only = false;
  bool allow_other = false;  // -o allow_other
  bool reparse = false;
  bool single_thread = false;
  // The form a mount helper uses ("tovifs SOURCE MOUNTPOINT -o OPTIONS", as mount.fuse3 runs
  // it): the service goes to the background once the volume is mounted, unless -f is given.
  bool helper_form = false;
  bool foreground = false;                 // -f
  std::vector<std::string> kernel_options;  // -o words the kernel applies to the mount (noexec)

  bool Background() const { return helper_form && !foreground; }

  bool Diagnostics() const { return debug_letter != 0 && debug_letter != 'Q'; }
};

// Parses the service arguments (without the program name). Two forms, which may be mixed with
// the options: "-p PATH -m MOUNTPOINT" and the mount helper's "PATH MOUNTPOINT" (the first
// two arguments that do not begin with "-"). False means the usage applies: no arguments, a
// third such argument, a path given both ways, an unknown option, a missing value, an unknown
// -o word, or no path; `problem`, when given, then says which in words (naming the argument).
bool ParseServiceArguments(const std::vector<std::string>& args, ServiceOptions* out,
                           std::string* problem = nullptr);

// Reads a -d value: an optional capital letter, an integer of automatic base, an optional
// capital letter after it. False (and `out` unchanged) when the value is not of that form.
bool ParseDebugFlags(const std::string& value, ServiceOptions* out);

// The usage text of the program: the paths it mounts, the options that work here, the
// environment variables that matter and an example per back end.
std::string UsageText();

// What the entry point is asked before it mounts anything.
struct MaintenanceRequest {
  bool version = false;
  bool check = false;               // --check-path
  std::optional<std::string> path;  // -p value
};

MaintenanceRequest ScanMaintenanceArguments(const std::vector<std::string>& args);

// Dispatcher threads for `processors`: 8 per processor, at most 128.
int DispatcherThreadCount(int processors);

}  // namespace tovi::frontend
