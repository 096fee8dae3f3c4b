// Service arguments, the usage text and the maintenance switches.
#include "tovifs/winfsp/ServiceOptions.h"

#include <cstdlib>

namespace tovi::frontend {
namespace {

bool IsCapital(char c) {
  return c >= 'A' && c <= 'Z';
}

}  // namespace

bool ParseDebugFlags(const std::string& value, ServiceOptions* out) {
  ServiceOptions read = *out;
  const char* p = value.c_str();
  if (IsCapital(*p)) {
    read.debug_letter = *p;
    ++p;
  }
  const char* end = p;
  if (*p != '\0') {
    char* parsed = nullptr;
    const long long mask = std::strtoll(p, &parsed, 0);
    end = parsed;
    if (end != p) {
      read.debug_mask = mask;
      if (IsCapital(*end)) {
        read.debug_letter = *end;
        ++end;
      }
    }
  }
  if (*end != '\0' || (end == value.c_str())) {
    return false;
  }
  *out = read;
  return true;
}

bool ParseServiceArguments(const std::vector<std::string>& args, ServiceOptions* out,
                           std::string* problem) {
  std::string ignored;
  std::string& why = problem != nullptr ? *problem : ignored;
  if (args.empty()) {
    why = "no arguments given";
    return false;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      why = "'" + arg + "' is not an option (options begin with '-'; a path follows -p)";
      return false;
    }
    char option = arg[1];
    bool takes_value = option == 'd' || option == 'D' || option == 'u' || option == 'p' ||
                       option == 'm' || option == 'o';
    if (takes_value && i + 1 >= args.size()) {
      why = "the option " + arg + " needs a value";
      return false;
    }
    switch (option) {
      case 'd':
        if (!ParseDebugFlags(args[++i], out)) {
          why = "-d takes a debug mask ('" + args[i] +
                "' is none): a number such as -1 or 0x4, with a capital letter before or after "
                "it if wanted";
          return false;
        }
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
      case 'o': {
        // Mount options, comma-separated; allow_other is the one served.
        const std::string& list = args[++i];
        size_t start = 0;
        while (start <= list.size()) {
          size_t end = list.find(',', start);
          if (end == std::string::npos) {
            end = list.size();
          }
          if (list.compare(start, end - start, "allow_other") != 0) {
            why = "unknown mount option '" + list.substr(start, end - start) +
                  "' (-o takes allow_other)";
            return false;
          }
          out->allow_other = true;
          start = end + 1;
        }
        break;
      }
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
        why = "unknown option " + arg;
        return false;
    }
  }
  if (!out->directory.has_value()) {
    why = "no path to mount given (-p PATH)";
    return false;
  }
  return true;
}

std::string UsageText() {
  return "usage: tovifs -p PATH -m MOUNTPOINT [-z] [-o allow_other] [-d FLAGS] [-D FILE]\n"
         "       tovifs --check-path -p PATH\n"
         "       tovifs --version | --help\n"
         "\n"
         "Mounts PATH on the directory MOUNTPOINT through FUSE and serves it in the foreground\n"
         "until Ctrl-C (SIGINT), SIGTERM or 'fusermount3 -u MOUNTPOINT'.\n"
         "\n"
         "PATH:\n"
         "  /tovi/s3/BUCKET/              an S3 bucket paired with tovimgr\n"
         "  /tovi/gs/BUCKET/              a Google Cloud Storage bucket paired with tovimgr\n"
         "  /tovi/az/ACCOUNT/CONTAINER/   an Azure container paired with tovimgr\n"
         "  /tovi/az/                     every paired Azure account and container\n"
         "  /tovi/testLocal/=DIR          a test bucket kept in the local directory DIR\n"
         "                                (needs TOVI_OPTIONS=debugtest)\n"
         "  DIR                           a local directory\n"
         "\n"
         "options:\n"
         "  -p PATH         what to mount (required)\n"
         "  -m MOUNTPOINT   the directory to mount on (not in /proc, /sys or /dev, not already\n"
         "                  mounted, not above the service's own directories)\n"
         "  -z              mount read-only\n"
         "  -o allow_other  let other users use the mount; the kernel checks their access by\n"
         "                  the modes shown, and control attributes (user.qb.*, user.tovi.ml.*)\n"
         "                  stay with the mounting user and root. A user other than root needs\n"
         "                  user_allow_other in /etc/fuse.conf\n"
         "  -d FLAGS        diagnostics of the FUSE layer (-1: all)\n"
         "  -D FILE         where those diagnostics go ('-': standard error)\n"
         "  -u \\\\SERVER\\SHARE  the volume's network name (at most 191 characters)\n"
         "  -r, -R          the volume reports reparse points (symbolic links) / does not\n"
         "                  (default)\n"
         "  -s, -S          serve one request at a time / many at once (default)\n"
         "  --check-path    check that PATH can be mounted (a directory), then exit\n"
         "  -v, --version   print the version\n"
         "  -h, --help      print this text\n"
         "\n"
         "environment:\n"
         "  TOVI_CREDENTIALS    the credential store tovimgr writes (DIR/bindpoint/; default\n"
         "                      ~/.config/Quillbridge/creds/bindpoint/)\n"
         "  TOVI_LOG            log level and file, e.g. debug,/tmp/tovifs.log (default: errors on\n"
         "                      standard error)\n"
         "  TOVI_OPTIONS        space-separated options, e.g. debugtest, retry-multiplier=2\n"
         "  TOVI_DISK_CACHE     directory of the disk cache (pinned files); DISK_CACHE_SZL its\n"
         "                      size limit\n"
         "  TOVI_UPLOAD_BLOCKING_CLOSE=true   close waits for the upload and reports its failure\n"
         "  CLOUD_STORAGE_EMULATOR_ENDPOINT   send every Google request to this endpoint\n"
         "  GS_SPEEDUP=1        upload Google files as parallel parts composed at close\n"
         "  TOVI_AZURE_ENDPOINT   the service of Azure pairings without a credential file\n"
         "\n"
         "examples:\n"
         "  tovimgr import mycreds.txt && tovifs -p /tovi/s3/mybucket/ -m ~/mnt\n"
         "  tovimgr import key.json && tovifs -p /tovi/gs/mybucket/ -m ~/mnt\n"
         "  tovimgr import myaccount.txt && tovifs -p /tovi/az/myaccount/mycontainer/ -m ~/mnt\n"
         "  TOVI_OPTIONS=debugtest tovifs -p /tovi/testLocal/=$HOME/bucket -m ~/mnt\n"
         "  tovifs -p ~/data -m ~/mnt\n";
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
