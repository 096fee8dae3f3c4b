// Running programs without a shell, and the RAII mount of a tovifs volume.
#include "tests/e2e/MountedVolume.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "cloudapi/http/tests/ChildReaper.h"

// Gives end-to-end tests a real tovifs process mounted in a throwaway directory, along with
// helpers to run programs, read and write files, and compare modes and times. Each public start
// goes through StartWith, which lays out the directories, stores credentials for a cloud target,
// assembles the environment and command line, and hands over to Launch, which spawns the program
// and polls until its mount appears. The command and environment are kept in the object, so
// Restart repeats the same launch over the same state directory. A child is registered with the
// reaper at spawn and forgotten once it has been waited for. Stop, Kill and the destructor end the
// process first and then detach a mount it left behind.
extern char** environ;

namespace tovi::e2e {
namespace {

constexpr int kMountLimitSeconds = 60;
// A stop waits for the uploads still owed: after a fault storm or an outage on a loaded
// two-core machine those take well over a minute (one stop took 60 s beside four storm runs).
constexpr int kStopLimitSeconds = 180;

// Polls `done` every 50 ms for at most `limit_seconds`; whether it became true.
template <typename Pred>
bool PollUntil(Pred done, int limit_seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check after the limit, so a condition that turned true during the final sleep still
  // counts, and a limit of 0 still tests once.
  return done();
}

// Mount points in mountinfo escape space, tab, newline and backslash as octal.
std::string UnescapeMountField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      // For `a\040b` the three digits "040" read as octal give 32, a space; i then skips the
      // digits and the loop's own step moves on to `b`.
      out.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// Starts argv[0], searched for in PATH, with stdin from /dev/null and its output in files, and
// returns its pid or -1. argv must not be empty. An empty env means the child inherits this
// process's environment, so a non-empty one has to be complete, not just the additions.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& out_path,
            const std::string& err_path, const std::vector<std::string>& env,
            ProgramGroup group = ProgramGroup::kShared) {
  std::vector<char*> args;
  // The arrays only borrow the strings' buffers, so argv and env must stay unchanged until
  // posix_spawnp returns.
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) {
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // With one file for both streams, stderr is a duplicate of stdout and shares its offset. Opening
  // the file twice would give two offsets, and the streams would overwrite each other.
  if (err_path == out_path) {
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of 0 means a new group numbered like the child's own pid. A Ctrl-C at the terminal
  // then reaches the test but not the child, which is left for the test to stop.
  if (group == ProgramGroup::kOwn) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  } else if (group == ProgramGroup::kOwnSession) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  }
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(),
                        env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return -1;
  }
  // A child started in its own group or session leads a group whose number is its pid, so the same
  // number registers the whole group.
  if (group == ProgramGroup::kShared) {
    testing::ReapChildWithThisProcess(pid);
  } else {
    testing::ReapGroupWithThisProcess(pid);
  }
  return pid;
}

// The reaper lets go of a child once it is reaped (its number may be handed on).
void Forget(pid_t pid) {
  // The pid alone does not tell which of the two registrations Spawn made, so both are dropped.
  testing::ForgetChild(pid);
  testing::ForgetGroup(pid);
}

// A private temporary directory for captured output, removed with the object.
class OutputFiles {
 public:
  OutputFiles() {
    // mkdtemp replaces the X's in place, so templ holds the real name afterwards. On failure dir_
    // stays empty, which is what ok() reports and what keeps the destructor from removing
    // anything.
    std::string templ = (std::filesystem::temp_directory_path() / "tovi-e2e-run-XXXXXX").string();
    if (mkdtemp(templ.data()) != nullptr) {
      dir_ = templ;
    }
  }
  ~OutputFiles() {
    std::error_code ec;
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_, ec);
    }
  }
  bool ok() const { return !dir_.empty(); }
  std::string out() const { return dir_ + "/out"; }
  std::string err() const { return dir_ + "/err"; }

 private:
  std::string dir_;
};

// A credential or pairing file as the user's own: created anew, readable by the owner only.
bool WriteNewFile(const std::string& path, const std::string& text, std::string* error) {
  // O_EXCL makes an existing path an error, so each file written under one volume needs a name of
  // its own. A short write counts as failure too.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const bool written =
      fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) {
    close(fd);
  }
  if (!written) {
    *error = "cannot write " + path;
  }
  return written;
}

}  // namespace

// Both streams go to log_path, which is truncated at each start. The caller owns the returned pid
// and has to pass it to WaitProgram or reap it and call Forget.
pid_t StartProgram(const std::vector<std::string>& argv, const std::string& log_path,
                   const std::vector<std::string>& env, ProgramGroup group) {
  if (argv.empty()) {
    return -1;
  }
  return Spawn(argv, log_path, log_path, env, group);
}

// Returns the exit code, or 128 plus the signal number for a program ended by a signal (SIGKILL,
// 9, gives 137). A pid that never started, or a program still running at the limit, gives -1; the
// latter is killed and reaped first, so after this call the pid must not be used again.
int WaitProgram(pid_t pid, int limit_seconds) {
  if (pid <= 0) {
    return -1;
  }
  int ws = 0;
  // waitpid hands over the status just once; PollUntil stops at the first true, so ws is not asked
  // for a second time.
  bool ended = PollUntil([&] { return waitpid(pid, &ws, WNOHANG) == pid; }, limit_seconds);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &ws, 0);
    Forget(pid);
    return -1;
  }
  Forget(pid);
  if (WIFEXITED(ws)) {
    return WEXITSTATUS(ws);
  }
  return WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : -1;
}

// The output is collected in files rather than pipes, so a program that writes a lot cannot block
// on a full pipe while this process waits. Both files are read before `files` goes out of scope
// and deletes them.
ProgramResult RunProgram(const std::vector<std::string>& argv, int limit_seconds) {
  ProgramResult result;
  OutputFiles files;
  if (argv.empty() || !files.ok()) {
    return result;
  }
  pid_t pid = Spawn(argv, files.out(), files.err(), {});
  result.status = WaitProgram(pid, limit_seconds);
  result.out = ReadFile(files.out());
  result.err = ReadFile(files.err());
  return result;
}

bool IsTovifsMount(const std::string& dir) { return !TovifsMountDevice(dir).empty(); }

// Returns the "major:minor" field of the tovifs mount at dir, or an empty string if there is none.
// A line such as "41 28 0:52 / /tmp/v/mnt rw - fuse.tovi_mount src rw" gives "0:52" for
// /tmp/v/mnt. Paths are compared as text, so dir must be absolute, free of symbolic links and
// without a trailing slash. Reading the mount table does not touch the mount itself, so this also
// works when its program has died.
std::string TovifsMountDevice(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, mount_point;
    fields >> id >> parent >> devno >> root >> mount_point;
    if (UnescapeMountField(mount_point) != dir) {
      continue;
    }
    // After the optional fields: " - <fstype> <source> <super options>".
    size_t dash = line.find(" - ");
    // Searching from the separator onwards keeps a mount point or root that merely contains
    // "tovi_mount" from matching. Spaces in paths are escaped, so " - " cannot come from a path.
    if (dash != std::string::npos && line.find("tovi_mount", dash) != std::string::npos) {
      return devno;
    }
  }
  return std::string();
}

// A file that cannot be opened reads as an empty string, so callers cannot tell a missing file
// from an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keys are bare file names, not paths, and subdirectories are not descended into. A directory that
// cannot be opened gives an empty map.
std::map<std::string, std::string> FilesIn(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    files[entry.path().filename().string()] = ReadFile(entry.path().string());
  }
  return files;
}

bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing before the state is tested lets an error in flushing the buffered data make the result
  // false.
  out.close();
  return static_cast<bool>(out);
}

// Returns 0 when open, write and close all succeed, otherwise the error number of the first that
// failed. The 0644 matters only if flags include O_CREAT. With empty data nothing is written, so
// only open and close are exercised.
int WriteErrno(const std::string& path, int flags, const std::string& data) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int error = 0;
  if (!data.empty() && write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
    error = errno != 0 ? errno : EIO;
  // A file system may report a failed write only at close, so that result counts too, but it does
  // not replace an earlier error.
  if (close(fd) != 0 && error == 0) error = errno;
  return error;
}

std::string ErrnoName(int error) {
  if (error == 0) return "0";
  // This glibc call returns null for a number it does not know; the number itself is then shown in
  // decimal.
  const char* name = strerrorname_np(error);
  return name != nullptr ? name : std::to_string(error);
}

// Describes the first path that differs, or returns an empty string when all match. lstat looks at
// a symbolic link itself, not its target, and times are compared in whole seconds.
std::string ModeOrTimeNotAsSet(const std::vector<std::string>& paths, unsigned mode,
                               long long mtime) {
  for (const std::string& path : paths) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
    // The mask drops the file type but keeps the set-id and sticky bits: a regular file's 0100640
    // becomes 0640. The mode passed in must therefore carry no type bits.
    if ((st.st_mode & 07777) != mode || st.st_mtime != mtime) {
      char text[256];
      std::snprintf(text, sizeof text, "%s shows mode %o, time %lld", path.c_str(),
                    static_cast<unsigned>(st.st_mode & 07777),
                    static_cast<long long>(st.st_mtime));
      return text;
    }
  }
  return "";
}

// The same seed gives the same bytes on each run, and a shorter string is a prefix of a longer one
// with that seed. Tests can thus recompute the expected content instead of keeping it.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (char& c : data) {
    c = static_cast<char>(gen() & 0xFF);
  }
  return data;
}

bool MountedVolume::WriteCredentials(const S3Target& s3, std::string* error) {
  // As a user does it: a credential file of one's own, imported by tovimgr, which pairs every
  // bucket the keys reach in a credential store of this volume's own (TOVI_CREDENTIALS).
  const std::string text = "aws_access_key_id = " + s3.access_key +
                           "\naws_secret_access_key = " + s3.secret_key +
                           "\naws_endpoint = " + s3.endpoint + "\nregion = us-east-1\n" +
                           s3.credential_lines;
  if (!ImportCredentialFile("s3-credentials.txt", text, error)) {
    return false;
  }
  // The secret is taken out of the stored copy only after the import, which therefore still runs
  // with complete keys. The other lines are kept in order.
  if (s3.stored_without_secret) {
    const std::string stored = credentials_ + "/bindpoint/s3/credstore/s3-credentials.s3c";
    std::string kept;
    std::istringstream lines(ReadFile(stored));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("aws_secret_access_key") == std::string::npos) {
        kept += line + "\n";
      }
    }
    // An empty result covers both a stored file that could not be read and one with nothing left
    // to keep.
    if (kept.empty() || !WriteFile(stored, kept)) {
      *error = "cannot edit the stored credential file " + stored;
      return false;
    }
  }
  return true;
}

// Sets credentials_, which StartWith later passes to tovifs as TOVI_CREDENTIALS, so that program
// and tovimgr use the same store. Repeated calls add to that store but need different names,
// because the source file must not exist yet.
bool MountedVolume::ImportCredentialFile(const std::string& name, const std::string& text,
                                         std::string* error) {
  credentials_ = base_ + "/creds";
  const std::string file = base_ + "/" + name;
  if (!WriteNewFile(file, text, error)) {
    return false;
  }
  // RunProgram passes on this process's environment unchanged, so the extra variable is set
  // through the env program.
  const ProgramResult imported = RunProgram(
      {"env", "TOVI_CREDENTIALS=" + credentials_, TOVIMGR_BINARY, "-f", "import", file}, 60);
  if (imported.status != 0) {
    *error = "tovimgr import " + name + ": " + imported.out + imported.err;
    return false;
  }
  return true;
}

bool MountedVolume::WriteCredentials(const AZTarget& az, std::string* error) {
  // One key file per account, as a user writes it; tovimgr keeps it as the account's
  // credential file and pairs the account's containers with it.
  for (const auto& [account, key] : az.accounts) {
    const std::string text = "azure_storage_account = " + account +
                             "\nazure_storage_access_key = " + key +
                             "\nendpoint = " + az.endpoint + "/" + account + "\n";
    if (!ImportCredentialFile("azure-" + account + ".txt", text, error)) {
      return false;
    }
  }
  return true;
}

bool MountedVolume::WriteCredentials(const GSTarget& gs, std::string* error) {
  // tovimgr's layout: the key under gs/credstore, one pairing record per bucket naming it.
  credentials_ = base_ + "/creds";
  const std::string store = credentials_ + "/bindpoint/gs";
  // Errors from the directory calls are not looked at here; a missing directory shows when
  // WriteNewFile cannot create its file.
  std::error_code ec;
  std::filesystem::create_directories(store + "/credstore", ec);
  std::filesystem::create_directories(store + "/bucketstore", ec);
  std::filesystem::permissions(credentials_, std::filesystem::perms::owner_all, ec);
  const std::string record = "{\"Credpath\":\"gs/credstore/key.gsc\",\"Region\":\"\","
                             "\"Timestamp\":\"1700000000\",\"Billing\":\"\",\"SAS\":\"\"}";
  const std::pair<std::string, const std::string*> files[] = {
      {store + "/credstore/key.gsc", &gs.key_json},
      {store + "/bucketstore/" + gs.bucket + ".gsc", &record}};
  for (const auto& [path, text] : files) {
    if (!WriteNewFile(path, *text, error)) {
      return false;
    }
  }
  extra_env_.push_back("CLOUD_STORAGE_EMULATOR_ENDPOINT=" + gs.endpoint);
  if (gs.parallel_upload) {
    extra_env_.push_back("GS_SPEEDUP=1");
  }
  return true;
}

std::unique_ptr<MountedVolume> MountedVolume::Start(std::string* error, const S3Target* s3,
                                                    const AZTarget* az,
                                                    const std::vector<std::string>& local_args) {
  // With neither target given, the volume is mounted on a local directory through the testLocal
  // bucket.
  return StartWith(error, s3, az, nullptr, false, local_args);
}

std::unique_ptr<MountedVolume> MountedVolume::Start(std::string* error, const GSTarget& gs) {
  return StartWith(error, nullptr, nullptr, &gs);
}

std::unique_ptr<MountedVolume> MountedVolume::StartCacheChecking(std::string* error) {
  return StartWith(error, nullptr, nullptr, nullptr, true);
}

// Builds the volume in a fixed order: directories, root path, target, environment, launch. An
// early return destroys the half-built volume, whose destructor removes what exists so far, so
// base_ is set as soon as the directory has been made.
std::unique_ptr<MountedVolume> MountedVolume::StartWith(std::string* error, const S3Target* s3,
                                                        const AZTarget* az, const GSTarget* gs,
                                                        bool cache_checking,
                                                        const std::vector<std::string>& local_args) {
  std::unique_ptr<MountedVolume> volume(new MountedVolume());
  std::string templ = (std::filesystem::temp_directory_path() / "tovi-e2e-volume-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) {
    *error = std::string("mkdtemp: ") + std::strerror(errno);
    return nullptr;
  }
  std::error_code ec;
  // The mount table lists resolved paths and TovifsMountDevice compares text, so behind a symbolic
  // link in the temporary path the mount would never be recognised.
  volume->base_ = std::filesystem::canonical(templ, ec).string();
  volume->mount_ = volume->base_ + "/mnt";
  volume->backing_ = volume->base_ + "/bucket";
  volume->scratch_ = volume->base_ + "/scratch";
  volume->state_ = volume->base_ + "/state";
  volume->log_ = volume->base_ + "/tovifs.log";
  for (const std::string* dir :
       {&volume->mount_, &volume->backing_, &volume->scratch_, &volume->state_}) {
    if (mkdir(dir->c_str(), 0700) != 0) {
      *error = "mkdir " + *dir + ": " + std::strerror(errno);
      return nullptr;
    }
  }
  // The testLocal bucket "=" maps /tovi/testLocal/=/<absolute path> to that local path.
  volume->root_path_ = "/tovi/testLocal/=" + volume->backing_;
  // These arguments hold for the local back ends only; a cloud target below replaces them with its
  // own.
  volume->extra_args_ = local_args;
  if (cache_checking) {
    // The testCacheLocal bucket "?" maps /tovi/testCacheLocal/?/<absolute path> the same way.
    volume->root_path_ = "/tovi/testCacheLocal/?" + volume->backing_;
    volume->extra_env_.push_back("TEST_FAIL_CACHE=1");
  }
  // A cloud target needs no local bucket, so the empty directory is removed and backing_ cleared.
  // A root named by the target wins over the path built from its bucket.
  if (s3 != nullptr) {
    if (!volume->WriteCredentials(*s3, error)) {
      return nullptr;
    }
    volume->extra_env_.insert(volume->extra_env_.end(), s3->env.begin(), s3->env.end());
    volume->extra_args_ = s3->args;
    rmdir(volume->backing_.c_str());
    volume->backing_.clear();
    volume->root_path_ = !s3->root.empty() ? s3->root : "/tovi/s3/" + s3->bucket + "/";
  }
  // If an S3 target is given as well, both sets of credentials and environment entries are kept,
  // but the arguments and root path come from here.
  if (az != nullptr) {
    // The accounts are checked first because the default root path below uses the first one. A
    // message already left by WriteCredentials is kept.
    if (az->accounts.empty() || !volume->WriteCredentials(*az, error)) {
      if (error->empty()) *error = "no Azure account";
      return nullptr;
    }
    volume->extra_env_.insert(volume->extra_env_.end(), az->env.begin(), az->env.end());
    volume->extra_args_ = az->args;
    rmdir(volume->backing_.c_str());
    volume->backing_.clear();
    volume->root_path_ = !az->root.empty() ? az->root
                                           : "/tovi/az/" + az->accounts.front().first + "/" +
                                                 az->container + "/";
  }
  if (gs != nullptr) {
    if (!volume->WriteCredentials(*gs, error)) {
      return nullptr;
    }
    volume->extra_env_.insert(volume->extra_env_.end(), gs->env.begin(), gs->env.end());
    volume->extra_args_ = gs->args;
    rmdir(volume->backing_.c_str());
    volume->backing_.clear();
    volume->root_path_ = !gs->root.empty() ? gs->root : "/tovi/gs/" + gs->bucket + "/";
  }

  // The program's per-user state (record store, logs, temporary files, user data) stays in
  // the test's own directory; "debugtest" registers the test back ends.
  std::vector<std::string> env;
  // These variables are set anew below or by the target. An inherited entry would stand earlier in
  // the list, where getenv finds it first, so a further variable that must override the caller's
  // environment has to be added here.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TOVI_OPTIONS=", 13) != 0 &&
        std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0 &&
        std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0 &&
        std::strncmp(*e, "TOVI_CREDENTIALS=", 17) != 0 &&
        std::strncmp(*e, "CLOUD_STORAGE_EMULATOR_ENDPOINT=", 32) != 0 &&
        std::strncmp(*e, "GS_SPEEDUP=", 11) != 0 &&
        std::strncmp(*e, "TEST_FAIL_CACHE=", 16) != 0) {
      env.emplace_back(*e);
    }
  }
  // A target's own TOVI_OPTIONS (which names "debugtest" too) replaces the default one.
  bool own_options = false;
  for (const std::string& e : volume->extra_env_) {
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    own_options = own_options || e.rfind("TOVI_OPTIONS=", 0) == 0;
  }
  if (!own_options) {
    const std::string& options = s3 != nullptr   ? s3->options
                                 : az != nullptr ? az->options
                                 : gs != nullptr ? gs->options
                                                 : std::string();
    // Options of "x y" give "TOVI_OPTIONS=debugtest x y"; without options it is just "debugtest".
    env.push_back("TOVI_OPTIONS=debugtest" + (options.empty() ? std::string() : " " + options));
  }
  env.push_back("XDG_RUNTIME_DIR=" + volume->state_);
  // The user's data (recovery files, the journal of open uploads) too, unless the target
  // names a directory of its own.
  bool own_data = false;
  for (const std::string& e : volume->extra_env_) {
    own_data = own_data || e.rfind("XDG_DATA_HOME=", 0) == 0;
  }
  if (!own_data) {
    env.push_back("XDG_DATA_HOME=" + volume->state_ + "/data");
  }
  if (!volume->credentials_.empty()) {
    env.push_back("TOVI_CREDENTIALS=" + volume->credentials_);
  }
  env.insert(env.end(), volume->extra_env_.begin(), volume->extra_env_.end());

  std::vector<std::string> argv = {TOVIFS_BINARY, "-p", volume->root_path_, "-m", volume->mount_};
  argv.insert(argv.end(), volume->extra_args_.begin(), volume->extra_args_.end());
  // Kept for Restart, which starts the program again from these two alone.
  volume->argv_ = std::move(argv);
  volume->env_ = std::move(env);
  if (!volume->Launch(error)) {
    return nullptr;  // the destructor stops the program and cleans up
  }
  return volume;
}

// The stop's own status is discarded. The state directory and bucket remain, so the new process
// finds what the last one left, but the log is truncated, and Log() then shows the new run only.
bool MountedVolume::Restart(std::string* error) {
  Stop();
  exit_status_ = -1;
  return Launch(error);
}

// Ends the program without giving it a chance to finish uploads or unmount, as in a crash. The
// recorded status is then normally 137, and a later Stop returns it without signalling anything.
// The state directory stays for a Restart.
void MountedVolume::Kill() {
  if (child_ > 0) {
    kill(child_, SIGKILL);
    exit_status_ = WaitProgram(child_, kStopLimitSeconds);
    child_ = -1;
  }
  if (!mount_.empty() && IsTovifsMount(mount_)) {
    // The kernel keeps a FUSE mount listed after its program dies, so it is detached here; -z
    // detaches it even while something still uses it, and a new launch can then mount at the same
    // place.
    RunProgram({"fusermount3", "-u", "-z", mount_}, 30);
  }
}

bool MountedVolume::Launch(std::string* error) {
  MountedVolume* volume = this;
  // Registered before the program can mount: a test process killed from here on leaves
  // neither the program nor its mount behind.
  testing::UnmountWithThisProcess(mount_);
  volume->child_ = StartProgram(argv_, volume->log_, env_, ProgramGroup::kOwn);
  if (volume->child_ <= 0) {
    *error = std::string("cannot start ") + TOVIFS_BINARY;
    return false;
  }
  const std::string& mount = volume->mount_;
  pid_t child = volume->child_;
  int ws = 0;
  bool exited = false;
  bool mounted = PollUntil(
      [&] {
        // Checking for an exit on each round reports a program that fails at start at once instead
        // of after the full limit.
        if (waitpid(child, &ws, WNOHANG) == child) {
          exited = true;
          return true;
        }
        return IsTovifsMount(mount);
      },
      kMountLimitSeconds);
  // The poll also ends with true when the program exits, so `mounted` alone does not mean there is
  // a mount.
  if (exited || !mounted) {
    if (exited) {
      Forget(child);
      // The child has already been reaped by the poll, and its number may be reused, so Stop must
      // not signal it. After a timeout child_ stays set, and Stop or the destructor still ends the
      // program.
      volume->child_ = -1;
      *error = "tovifs exited with status " +
               std::to_string(WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws)) +
               " before mounting";
    } else {
      *error = "no mount after " + std::to_string(kMountLimitSeconds) + " s";
    }
    *error += "; command: " + std::string(TOVIFS_BINARY) + " -p " + volume->root_path_ +
              " -m " + volume->mount_ + "\n--- tovifs output:\n" + volume->Log();
    return false;
  }
  return true;
}

int MountedVolume::Stop() { return StopWith(SIGINT); }

// Can be called repeatedly: once child_ is -1, no signal is sent and the status of the last stop
// is returned. A stop that exceeds its limit gives -1, and the program is killed.
int MountedVolume::StopWith(int signal) {
  if (child_ > 0) {
    kill(child_, signal);
    exit_status_ = WaitProgram(child_, kStopLimitSeconds);
    child_ = -1;
  }
  if (!mount_.empty() && IsTovifsMount(mount_)) {
    RunProgram({"fusermount3", "-u", "-z", mount_}, 30);
  }
  return exit_status_;
}

MountedVolume::~MountedVolume() {
  Stop();
  // While the volume is still mounted, remove_all would descend into it and delete the bucket's
  // contents. The directory is then left in place, and the mount stays registered for unmounting
  // with the test process.
  if (!base_.empty() && !IsTovifsMount(mount_)) {
    testing::ForgetMount(mount_);
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
}

std::string MountedVolume::Log() const { return ReadFile(log_); }

}  // namespace tovi::e2e
