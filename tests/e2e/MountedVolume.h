// Helpers of the end-to-end suite: running ordinary programs on an argument vector, and a
// tovifs volume mounted on a temporary directory for the life of one object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tovi::e2e {

// The outcome of one program run. `status` is the exit status, 128 + signal number when the
// program was killed, or -1 when it could not be started or did not end in time.
struct ProgramResult {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `argv` (argv[0] searched on PATH, no shell) with standard input from /dev/null and
// waits for it at most `limit_seconds`; a program still running then is killed. Thread-safe.
ProgramResult RunProgram(const std::vector<std::string>& argv, int limit_seconds = 120);

// Where a started program stands in job control.
enum class ProgramGroup {
  kShared,       // in this process's process group, as a shell script runs a command
  kOwn,          // the leader of a process group of its own in this session, as a shell job
  kOwnSession,   // the leader of a session of its own: no parent in its session, so its group
                 // is orphaned and the kernel discards the stops of SIGTSTP sent to it
};

// Starts `argv` like RunProgram without waiting; its output goes to `log_path`, and `env`
// replaces the environment when not empty. Returns the pid, or -1. Every started program (and
// its group, for one of its own) ends with this process, however this process ends, unless it
// was reaped by WaitProgram first.
pid_t StartProgram(const std::vector<std::string>& argv, const std::string& log_path,
                   const std::vector<std::string>& env = {},
                   ProgramGroup group = ProgramGroup::kShared);

// Waits at most `limit_seconds` for `pid`; its status as in ProgramResult. A child still
// running at the limit is killed with SIGKILL and reaped.
int WaitProgram(pid_t pid, int limit_seconds);

// Whether `dir` is the mount point of a tovi_mount FUSE volume in /proc/self/mountinfo.
bool IsTovifsMount(const std::string& dir);
// That volume's device numbers ("major:minor"), or empty when none is mounted on `dir`.
std::string TovifsMountDevice(const std::string& dir);

// Whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
// The files of directory `dir` (a recovery directory): name -> bytes; none when it is absent.
std::map<std::string, std::string> FilesIn(const std::string& dir);
// Writes `data` to `path` (created or truncated); whether it succeeded.
bool WriteFile(const std::string& path, const std::string& data);
// open(2) of `path` with `flags` (and 0644), then the write of `data` and the close: the errno
// of the first failing call, 0 when every call succeeded.
int WriteErrno(const std::string& path, int flags, const std::string& data);
// An errno as its name ("0" for none): what a failed expectation prints.
std::string ErrnoName(int error);
// "" when every one of `paths` shows `mode` (its permission bits) and the modification time
// `mtime`; else what the first that does not shows.
std::string ModeOrTimeNotAsSet(const std::vector<std::string>& paths, unsigned mode,
                               long long mtime);
// Polls `done` every 100 ms for at most `seconds`; true once it holds.
template <typename Pred>
bool PollFor(int seconds, Pred done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}
// `size` bytes of pseudo-random data from `seed` (reproducible).
std::string RandomBytes(size_t size, unsigned seed);

// An S3 bucket for a mount: where the service answers and the keys of the bucket's owner. The
// volume writes a credential file for it and imports it with tovimgr, which pairs the bucket
// in a credential store of the volume's own (TOVI_CREDENTIALS).
struct S3Target {
  std::string endpoint;  // "http://127.0.0.1:PORT"
  std::string bucket;
  std::string access_key;
  std::string secret_key;
  std::vector<std::string> env;   // "NAME=VALUE" added to the program's environment
  std::vector<std::string> args;  // added to the program's arguments (e.g. "-d", "C")
  std::string options;            // option words added to TOVI_OPTIONS
  std::string root;               // the -p argument; empty: "/tovi/s3/BUCKET/"
  std::string credential_lines;   // added to the credential file ("write-condition = true\n")
  // The credential file in the store loses its secret key after the import (a file edited by
  // hand): the bucket is reached with the key id alone.
  bool stored_without_secret = false;
};

// Azure containers for a mount: where Azurite answers, the accounts with their keys (the
// first one is mounted) and the container. The volume writes one credential file per account
// and imports each with tovimgr, which pairs every container the key reaches.
struct AZTarget {
  std::string endpoint;  // "http://127.0.0.1:PORT"; an account's endpoint adds "/ACCOUNT"
  std::vector<std::pair<std::string, std::string>> accounts;  // (account, key)
  std::string container;
  std::string root;  // the -p argument; empty: "/tovi/az/ACCOUNT/CONTAINER/"
  std::vector<std::string> env;   // "NAME=VALUE" added to the program's environment
  std::string options;            // option words added to TOVI_OPTIONS
  std::vector<std::string> args;  // added to the program's arguments (e.g. "-o", "allow_other")
};

// A Google bucket for a mount: the endpoint of the project's GCS test server (handed to the
// program as CLOUD_STORAGE_EMULATOR_ENDPOINT), the bucket and the service-account key (JSON)
// that reaches it. The volume stores the key and the bucket's pairing in a credential store of
// its own (TOVI_CREDENTIALS), laid out as tovimgr writes them.
struct GSTarget {
  std::string endpoint;  // "http://127.0.0.1:PORT"
  std::string bucket;
  std::string key_json;
  bool parallel_upload = false;  // uploads through composed part objects (GS_SPEEDUP)
  std::string root;              // the -p argument; empty: "/tovi/gs/BUCKET/"
  std::vector<std::string> env;  // "NAME=VALUE" added to the program's environment
  std::string options;           // option words added to TOVI_OPTIONS
  std::vector<std::string> args;  // added to the program's arguments
};

// A tovifs volume: a testLocal bucket backed by a fresh local directory (or an S3 bucket),
// mounted on a fresh mount point, with a scratch directory beside them for data kept off the
// volume. The destructor stops the program and removes the mount and every directory, also
// after a failed test. The program runs in a process group of its own, which ends with the
// test process however that ends (a SIGKILL included), and its mount point is then unmounted
// lazily. Not thread-safe.
class MountedVolume {
 public:
  // Starts tovifs and waits (bounded) for the mount. On failure returns null and fills
  // `error` with the reason and the program's output. With `s3`, the volume mounts that
  // bucket ("/tovi/s3/BUCKET/") and backing() is empty.
  // With `az`, the volume mounts that container (or `az->root`). `local_args` are added to the
  // program's arguments for a testLocal bucket (a target brings its own).
  static std::unique_ptr<MountedVolume> Start(std::string* error, const S3Target* s3 = nullptr,
                                              const AZTarget* az = nullptr,
                                              const std::vector<std::string>& local_args = {});
  // The same for a Google bucket ("/tovi/gs/BUCKET/").
  static std::unique_ptr<MountedVolume> Start(std::string* error, const GSTarget& gs);
  // A testCacheLocal bucket over a fresh local directory ("/tovi/testCacheLocal/?" followed by
  // its absolute path), with TEST_FAIL_CACHE=1: every disagreement between the metadata cache
  // and the directory fails its operation (ENOTRECOVERABLE) and is printed in the log.
  static std::unique_ptr<MountedVolume> StartCacheChecking(std::string* error);
  ~MountedVolume();
  MountedVolume(const MountedVolume&) = delete;
  MountedVolume& operator=(const MountedVolume&) = delete;

  // Sends SIGINT and waits (bounded) for the program; its exit status (-1 when it had to be
  // killed). Makes sure the mount is gone afterwards. Later calls return the first status.
  int Stop();
  // The same with another signal (SIGTERM).
  int StopWith(int signal);
  // Kills the program with SIGKILL (no shutdown of any kind), reaps it and removes the dead
  // mount.
  void Kill();
  // Starts the program again on the same mount point, state and credentials (after Stop or
  // Kill) and waits (bounded) for the mount; false with the reason in `error`.
  bool Restart(std::string* error);

  pid_t pid() const { return child_; }                      // the program, -1 once stopped
  const std::string& mount() const { return mount_; }      // the mount point
  const std::string& backing() const { return backing_; }  // the bucket's local directory
  const std::string& scratch() const { return scratch_; }  // off-volume working space
  const std::string& root_path() const { return root_path_; }  // the -p argument
  // The program's output so far.
  std::string Log() const;
  // `name` inside the mount / the backing directory / the scratch directory.
  std::string M(const std::string& name) const { return mount_ + "/" + name; }
  std::string B(const std::string& name) const { return backing_ + "/" + name; }
  std::string S(const std::string& name) const { return scratch_ + "/" + name; }

 private:
  MountedVolume() = default;

  // Writes a credential file for `s3` and imports it with tovimgr into base_/creds.
  bool WriteCredentials(const S3Target& s3, std::string* error);
  // Writes a credential file per account of `az` and imports each with tovimgr.
  bool WriteCredentials(const AZTarget& az, std::string* error);
  // Writes `text` to base_/`name` (mode 0600) and imports it into base_/creds with tovimgr.
  bool ImportCredentialFile(const std::string& name, const std::string& text,
                            std::string* error);
  // Writes the key and the pairing record of `gs` into base_/creds.
  bool WriteCredentials(const GSTarget& gs, std::string* error);
  // Starts a volume on at most one of the cloud targets (none: a testLocal bucket).
  static std::unique_ptr<MountedVolume> StartWith(std::string* error, const S3Target* s3,
                                                  const AZTarget* az, const GSTarget* gs,
                                                  bool cache_checking = false,
                                                  const std::vector<std::string>& local_args = {});
  // Starts the program with argv_ and env_ and waits (bounded) for the mount.
  bool Launch(std::string* error);

  std::string base_, mount_, backing_, scratch_, state_, log_, root_path_, credentials_;
  std::vector<std::string> extra_env_;   // added to the program's environment
  std::vector<std::string> extra_args_;  // added to the program's arguments
  std::vector<std::string> argv_, env_;  // the program's command line and environment
  pid_t child_ = -1;
  int exit_status_ = -1;
};

}  // namespace tovi::e2e
