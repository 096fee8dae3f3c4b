// Service arguments, the usage text and the maintenance switches.
#include "tovifs/winfsp/ServiceOptions.h"

#include <cstdlib>

namespace tovi::frontend {
namespace {

bool IsCapital(char c) {
  return c >= 'A' && c <= 'Z';
}

}  // namespace

void ParseDebugFlags(const std::string& value, ServiceOptions* out) {
  const char* p = value.c_str();
  if (IsCapital(*p)) {
    out->debug_letter = *p;
    ++p;
  }
  char* end = nullptr;
  long long mask = std::strtoll(p, &end, 0);
  if (end != p) {
    out->debug_mask = mask;
    if (IsCapital(*end)) {
      out->debug_letter = *end;
    }
  }
}

bool ParseServiceArguments(const std::vector<std::string>& args, ServiceOptions* out) {
  if (args.empty()) {
    return false;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      return false;
    }
    char option = arg[1];
    bool takes_value =
        option == 'd' || option == 'D' || option == 'u' || option == 'p' || option == 'm';
    if (takes_value && i + 1 >= args.size()) {
      return false;
    }
    switch (option) {
      case 'd':
        ParseDebugFlags(args[++i], out);
        break;
      case 'D':
        out->debug_log_file = args[++i];
        break;
      case 'u':
        out->prefix = args[++i];
        break;
      case 'p':
        out->directory = args[++i];
        break;
      case 'm':
        out->mount_point = args[++i];
        break;
      case 'z':
        out->read_only = true;
        break;
      case 'r':
        out->reparse = true;
        break;
      case 'R':
        out->reparse = false;
        break;
      case 's':
        out->single_thread = true;
        break;
      case 'S':
        out->single_thread = false;
        break;
      default:
        return false;
    }
  }
  return out->directory.has_value();
}

std::string UsageText(const std::string& service, const std::string& sid_text, uint32_t uid) {
  char last[256];
  snprintf(last, sizeof(last), "process SID %s UID %u 0x%08x\n", sid_text.c_str(), uid, uid);
  return "usage: " + service +
         " OPTIONS\n"
         "\n"
         "options:\n"
         "    -d DebugFlags       [-1: enable all debug logs 0 disable - also: C -> lx console "
         "output; F -> lx file output; Q -> lx Quiet ]\n"
         "    -D DebugLogFile     [file path; use - for stderr]\n"
         "    -u \\Server\\Share    [UNC prefix (single backslash)]\n"
         "    -p Directory        [directory to expose as pass through file system]\n"
         "    -m MountPoint       [X:|*|directory]\n"
         "    -z                  Mount volume as read-only\n"
         "    -r                  Enable reparse ; -R disable reparse\n"
         "    -s                  Force single threaded ; -S disable single-threaded\n" +
         std::string(last);
}

MaintenanceRequest ScanMaintenanceArguments(const std::vector<std::string>& args) {
  MaintenanceRequest request;
  for (const std::string& arg : args) {
    if (arg == "--version" || arg == "-v") {
      request.version = true;
      return request;
    }
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--check-path") {
      request.check = true;
    } else if (args[i] == "-p" && i + 1 < args.size()) {
      request.path = args[++i];
    }
  }
  return request;
}

int DispatcherThreadCount(int processors) {
  if (processors < 1) {
    processors = 1;
  }
  return processors * 8 <= 128 ? processors * 8 : 128;
}

}  // namespace tovi::frontend
