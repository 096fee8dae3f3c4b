// Service arguments, the usage text and the maintenance switches.
#include "tovifs/winfsp/ServiceOptions.h"

#include <cstdlib>

namespace tovi::frontend {
namespace {

// Turns the command line into ServiceOptions and holds the usage text. ParseServiceArguments walks
// the arguments once, hands a -d value to ParseDebugFlags and a -o list to TakeMountWords, and
// settles path and mount point after the loop, when all options are known. All three write into
// the same options object, so a later argument overrides an earlier one, and a refused command
// line can leave it partly filled. ScanMaintenanceArguments is a separate, more lenient scan that
// reports no errors.
bool IsCapital(char c) {
  return c >= 'A' && c <= 'Z';
}

// What a word of a -o list does. The words are those of mount(8) and fstab(5) that a mount
// helper may pass on, so that an fstab line or a systemd mount unit works as written.
enum class MountWordEffect {
  kAllowOther,  // other users may use the mount
  kReadOnly,
  kReadWrite,
  kKernel,  // a flag the kernel applies to the mount
  kTaken,   // taken without effect: meant for mount(8) itself, the default here, or (dev, suid)
            // never granted: the mount is always nodev and nosuid
};

// One row of the table below: the exact, case-sensitive spelling of a word and the effect that the
// switch in TakeMountWords carries out.
struct MountWord {
  const char* word;
  MountWordEffect effect;
};

// TakeMountWords searches this from the top and stops at the first match, so a word belongs here
// once. A word missing here makes the whole command line fail, which is why words without effect
// are listed too.
constexpr MountWord kMountWords[] = {
    {"allow_other", MountWordEffect::kAllowOther},
    {"ro", MountWordEffect::kReadOnly},
    {"rw", MountWordEffect::kReadWrite},
    {"exec", MountWordEffect::kKernel},
    {"noexec", MountWordEffect::kKernel},
    {"noatime", MountWordEffect::kKernel},
    {"relatime", MountWordEffect::kTaken},
    {"async", MountWordEffect::kTaken},
    {"dev", MountWordEffect::kTaken},
    {"nodev", MountWordEffect::kTaken},
    {"suid", MountWordEffect::kTaken},
    {"nosuid", MountWordEffect::kTaken},
    {"defaults", MountWordEffect::kTaken},
    {"auto", MountWordEffect::kTaken},
    {"noauto", MountWordEffect::kTaken},
    {"user", MountWordEffect::kTaken},
    {"nouser", MountWordEffect::kTaken},
    {"users", MountWordEffect::kTaken},
    {"_netdev", MountWordEffect::kTaken},
    {"nofail", MountWordEffect::kTaken},
};

// Takes one -o list into `out`; false with `why` naming the first word it cannot take.
bool TakeMountWords(const std::string& list, ServiceOptions* out, std::string* why) {
  // Only a wholly empty list is refused. A list of bare commas passes, as its empty words are
  // skipped below.
  if (list.empty()) {
    *why = "-o needs a list of mount options (such as allow_other)";
    return false;
  }
  size_t start = 0;
  // The bound is <= so that a trailing comma ends in one empty word at start == size, where substr
  // is still valid. For "ro,noexec" (size 9) the words start at 0 and 3, then start becomes 10 and
  // the loop ends.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) {
      end = list.size();
    }
    const std::string word = list.substr(start, end - start);
    // Moved on before the word is looked at, so that the continue below cannot repeat the same
    // word.
    start = end + 1;
    // Empty words (",," or a trailing comma) and the words fstab(5) leaves to other programs
    // (x-systemd.automount, comment=...) are no business of the mount.
    if (word.empty() || word.compare(0, 2, "x-") == 0 || word.compare(0, 8, "comment=") == 0) {
      continue;
    }
    const MountWord* found = nullptr;
    for (const MountWord& w : kMountWords) {
      if (word == w.word) {
        found = &w;
        break;
      }
    }
    // Words before the unknown one have already been applied to the options; the caller gives up
    // on the whole command line.
    if (found == nullptr) {
      *why = "unknown mount option '" + word +
             "' (-o takes allow_other, ro, rw, noexec, exec, noatime and the words of an fstab "
             "line: defaults, _netdev, nofail, auto, noauto, user, users, dev, nodev, suid, "
             "nosuid, relatime, async)";
      return false;
    }
    switch (found->effect) {
      case MountWordEffect::kAllowOther:
        out->allow_other = true;
        break;
      case MountWordEffect::kReadOnly:
        out->read_only = true;
        break;
      // Shares one flag with "ro" and -z, so the last one given decides: "ro,rw" mounts
      // read-write, and so does -z followed by -o rw.
      case MountWordEffect::kReadWrite:
        out->read_only = false;
        break;
      case MountWordEffect::kKernel:
        // Kept as written and in order, duplicates included; the words of several -o lists add up.
        out->kernel_options.push_back(word);
        break;
      case MountWordEffect::kTaken:
        break;
    }
  }
  return true;
}

}  // namespace

// Reads the value from left to right: letter, number, letter. "F-1" gives letter F and mask -1,
// "0x4Q" gives mask 4 and letter Q, and a lone "F" sets the letter and leaves the mask as it was.
// If letters stand on both sides of the number, the second one wins.
bool ParseDebugFlags(const std::string& value, ServiceOptions* out) {
  // Works on a copy that is stored only at the end, so a refused value changes nothing.
  ServiceOptions read = *out;
  const char* p = value.c_str();
  if (IsCapital(*p)) {
    read.debug_letter = *p;
    ++p;
  }
  const char* end = p;
  if (*p != '\0') {
    char* parsed = nullptr;
    // Base 0 lets the prefix choose: "0x10" is 16, "010" is 8 and "10" is 10. If no number is
    // found, parsed comes back equal to p, and the leftover text is refused below.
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
  // The whole value must be used up. The second test refuses the empty value, where nothing was
  // read at all.
  if (*end != '\0' || (end == value.c_str())) {
    return false;
  }
  *out = read;
  return true;
}

// Values are stored as they come: nothing here checks that the path exists or that the mount point
// is usable. Repeating -p or -m is allowed, and the last one counts.
bool ParseServiceArguments(const std::vector<std::string>& args, ServiceOptions* out,
                           std::string* problem) {
  std::string ignored;
  // Lets the code below write its message without a null check; when the caller passes no string,
  // the text goes into a local one.
  std::string& why = problem != nullptr ? *problem : ignored;
  if (args.empty()) {
    why = "no arguments given";
    return false;
  }
  std::vector<std::string> positional;
  bool path_option = false;
  bool mount_point_option = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and an empty argument count as positional here, which also guarantees that arg[1]
    // exists below.
    if (arg.size() < 2 || arg[0] != '-') {
      if (positional.size() == 2) {
        why = "'" + arg +
              "' is not an option (options begin with '-'; the arguments that do not are the "
              "path and the mount point, and both are given: '" +
              positional[0] + "' '" + positional[1] + "')";
        return false;
      }
      positional.push_back(arg);
      continue;
    }
    // The second character alone picks the option, and a value is always the next argument, never
    // joined on. Long switches such as --version have '-' here and end up as unknown options.
    char option = arg[1];
    bool takes_value = option == 'd' || option == 'D' || option == 'u' || option == 'p' ||
                       option == 'm' || option == 'o';
    // Checked once for all options with a value, so that args[++i] in the cases stays in range.
    // The value may itself begin with '-', as in "-d -1" or "-D -".
    if (takes_value && i + 1 >= args.size()) {
      why = "the option " + arg + " needs a value";
      return false;
    }
    switch (option) {
      case 'd':
        if (!ParseDebugFlags(args[++i], out)) {
          // i already points at the value here, since the call above advanced it.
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
        path_option = true;
        break;
      case 'm':
        out->mount_point = args[++i];
        mount_point_option = true;
        break;
      case 'f':
        out->foreground = true;
        break;
      case 'z':
        out->read_only = true;
        break;
      case 'o':
        if (!TakeMountWords(args[++i], out, &why)) {
          return false;
        }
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
        why = "unknown option " + arg;
        return false;
    }
  }
  if (!positional.empty()) {
    // "PATH MOUNTPOINT", as a mount helper passes them (mount.fuse3 splits "tovifs#PATH" and
    // the type "fuse.tovifs" before it runs the program).
    if (path_option) {
      why = "'" + positional[0] +
            "' is not an option (options begin with '-'; the path to mount is given with -p)";
      return false;
    }
    // One positional argument is enough: it is the path, and the mount point then comes from -m or
    // stays unset.
    out->directory = positional[0];
    if (positional.size() == 2) {
      if (mount_point_option) {
        why = "'" + positional[1] +
              "' is not an option (options begin with '-'; the mount point is given with -m)";
        return false;
      }
      out->mount_point = positional[1];
    }
    // Makes Background() true unless -f was given. One positional argument sets it too, even with
    // -m.
    out->helper_form = true;
  }
  // Tests whether a path was given, not what it holds; an empty -p value passes.
  if (!out->directory.has_value()) {
    why = "no path to mount given (-p PATH)";
    return false;
  }
  return true;
}

// The option letters and -o words repeat what the switch in ParseServiceArguments and kMountWords
// accept, so a change there belongs here too. The literals join into one string, hence the \n at
// the end of each.
std::string UsageText() {
  return "usage: tovifs -p PATH -m MOUNTPOINT [-z] [-o OPTIONS] [-d FLAGS] [-D FILE]\n"
         "       tovifs PATH MOUNTPOINT [-o OPTIONS] [-f]\n"
         "       tovifs --check-path -p PATH\n"
         "       tovifs --version | --help\n"
         "\n"
         "Mounts PATH on the directory MOUNTPOINT through FUSE and serves it in the foreground\n"
         "until Ctrl-C (SIGINT), SIGTERM or 'fusermount3 -u MOUNTPOINT'. The second form is the\n"
         "one mount(8) runs for the type fuse.tovifs (an fstab line such as\n"
         "'/tovi/s3/BUCKET/ /mnt/b fuse.tovifs _netdev,allow_other,nofail 0 0'): the service goes\n"
         "to the background once the volume is mounted (-f keeps it in the foreground) and logs\n"
         "to tovifs.log in its state directory (the journal under systemd).\n"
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
         "  -p PATH         what to mount (required, unless PATH comes first)\n"
         "  -m MOUNTPOINT   the directory to mount on (not in /proc, /sys or /dev, not already\n"
         "                  mounted, not above the service's own directories)\n"
         "  -z              mount read-only (also -o ro)\n"
         "  -o OPTIONS      comma-separated mount options:\n"
         "    allow_other   let other users use the mount; the kernel checks their access by\n"
         "                  the modes shown, and control attributes (user.qb.*, user.tovi.ml.*)\n"
         "                  stay with the mounting user and root. A user other than root needs\n"
         "                  user_allow_other in /etc/fuse.conf\n"
         "    ro, rw        read-only, read-write (the default)\n"
         "    noexec, exec, noatime   applied by the kernel to the mount\n"
         "    defaults, _netdev, nofail, auto, noauto, user, users, nouser, relatime, async,\n"
         "    dev, nodev, suid, nosuid, x-*, comment=*   taken for fstab lines, without\n"
         "                  effect: the mount is always nodev and nosuid\n"
         "  -f              with PATH MOUNTPOINT: stay in the foreground\n"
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

// A version request wins wherever it stands and leaves the other fields unset. Otherwise the last
// -p value is kept, and a -p without a value is passed over silently.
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
      // Steps over the value, so a path spelled like a switch is not taken for one in this loop.
      request.path = args[++i];
    }
  }
  return request;
}

// A count below 1 is treated as one processor, giving 8 threads. 4 processors give 32, 16 reach
// the limit of 128, and 17 (136) are cut to it.
int DispatcherThreadCount(int processors) {
  if (processors < 1) {
    processors = 1;
  }
  return processors * 8 <= 128 ? processors * 8 : 128;
}

}  // namespace tovi::frontend
