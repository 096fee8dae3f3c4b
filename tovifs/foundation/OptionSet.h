// The process-wide option record of tovifs: every field with its default, the global instance
// and its untouched defaults copy, the small accessors, the option-string parser entry points
// and the hooks through which keywords reach the file-system core.
#pragma once

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace tovi {

// Values of OptionRecord::mode.
inline constexpr uint8_t kOptionModeActive = 0;
inline constexpr uint8_t kOptionModeOff = 2;
inline constexpr uint8_t kOptionModeUnloadProgram = 4;
inline constexpr uint8_t kOptionModeShutDown = 64;
inline constexpr uint8_t kOptionModeDestroyed = 128;

// Bits of OptionRecord::set_mask.
inline constexpr uint64_t kSetMaskKelvaneMinSize = 4;
inline constexpr uint64_t kSetMaskKelvaneMinAge = 8;
inline constexpr uint64_t kSetMaskKelvaneExclExt = 16;
inline constexpr uint64_t kSetMaskCloudPrefix = 256;

// Bits of OptionRecord::debug_flags.
inline constexpr int32_t kDebugFlagLog = 1;
inline constexpr int32_t kDebugFlagHoldUid = 2;

// Bits of OptionRecord::tracestatic.
inline constexpr int32_t kTraceStaticReport = 1;
inline constexpr int32_t kTraceStaticIntercept = 16;
inline constexpr int32_t kTraceStaticDlang = 32;

// Values of OptionRecord::urifile.
inline constexpr uint8_t kUriFileOff = 0;
inline constexpr uint8_t kUriFileStrict = 1;
inline constexpr uint8_t kUriFileRoot = 2;
inline constexpr uint8_t kUriFilePwd = 3;
inline constexpr uint8_t kUriFileAny = 4;

// Values of OptionRecord::cloudrootover.
inline constexpr int32_t kCloudRootOverOff = 0;
inline constexpr int32_t kCloudRootOverDevid = 1;
inline constexpr int32_t kCloudRootOverExact = 2;
inline constexpr int32_t kCloudRootOverResolve = 3;
inline constexpr int32_t kCloudRootOverPath = 5;
inline constexpr int32_t kCloudRootOverExe = 9;

// Values of OptionRecord::hardlink.
inline constexpr uint8_t kHardlinkOff = 0;
inline constexpr uint8_t kHardlinkVirtual = 1;
inline constexpr uint8_t kHardlinkCopyVirt = 2;
inline constexpr uint8_t kHardlinkSymCloudVirt = 3;
inline constexpr uint8_t kHardlinkSymCloudAll = 4;
inline constexpr uint8_t kHardlinkCopyCloudVirt = 5;
inline constexpr uint8_t kHardlinkCopyCloudNoCross = 6;
inline constexpr uint8_t kHardlinkCopyCloudAll = 7;

// The endpoint of the change-notification service; a setting of the build.
#ifndef TOVI_DEFAULT_NOTIFICATION_URL
#define TOVI_DEFAULT_NOTIFICATION_URL ""
#endif

// Every option field, in declaration order, with its default. Plain value type: copying copies
// every field.
struct OptionRecord {
  uint8_t mode = kOptionModeActive;  // 0 active, 2 off, 4 unload program, 64 shut down, 128 gone
  bool write = false;                // `wr`, `write`
  std::string off_command;           // value of `off`, for AlternateFS::HandleCommand
  bool all_formats = false;
  bool mt = true;
  bool pipes = true;
  bool copy = false;      // copy rule active
  bool copy_all = false;  // copy rule applies to every program
  bool xattrmaster = false;
  bool xattrdir = true;
  bool xattrfile = false;
  std::string xattr_side_name = ".tovi_xattr";
  bool xattrlist = false;
  bool xattrforcesidefile = false;
  std::string xattr_prefix = "user.tovi.";  // `xattrfail`
  std::string logfile_name = "tovi.log";
  bool logfile = false;
  int32_t loglevel = 0;
  int32_t mt_value = 0;
  int32_t closekeepcache = 0;  // close-keep ticks
  int32_t tracestatic = 0;     // kTraceStatic* bits
  uint8_t skip32bit = 1;
  std::string staticskip;
  std::string copy_programs = "cp:mv:rename";  // colon-separated program names
  std::string notification_config;
  std::string notification_url = TOVI_DEFAULT_NOTIFICATION_URL;  // kept without trailing "/"
  // The tag that every client and the notification service share for URL tokens. It marks
  // requests as ours; it is no secret and no access control.
  std::string notification_token_tag = "qbNotify";
  bool notification_enable = false;
  bool notification_auto_reg = false;
  int32_t notification_batch_interval = 100;
  int32_t notification_batch_threshold = 10;
  int32_t notification_burst_interval = 500;
  int32_t notification_coarse_delay_ticks = 1;
  int32_t notification_create_protection_secs = 600;
  bool cloud = true;
  uint8_t urifile = kUriFilePwd;
  std::string cloud_prefix = "tovi";  // POSIX directory under which the clouds appear
  std::string effective_cloud_root;   // written by the core's cloud-root-over hook
  int32_t cloudrootover = kCloudRootOverOff;
  std::string cloudrootover_path;
  std::string cloudrootoverunload = "bin/sh:bin/tsh:bin/gdb";  // colon-separated patterns
  std::string uricompat_programs =
      "qgis.bin:samtools:java/3/org.broad.igv.ui.Main:"
      "java/*/uk.ac.babraham.FastQC.FastQCApplication:rsync:ffmpeg:ffprobe:ffplay:tar";
  std::string cachehome = "/tovidb/;/dev/shm/";  // semicolon-separated record-store dirs
  bool uricompat = true;
  bool forceuri = true;
  int32_t clouddirtimeout = 60;  // seconds
  bool clouddirtree = true;
  bool symlinks = false;
  int32_t cachecleansearch = 5000;
  int32_t cachecleandelete = 500;
  float retry_multiplier = 1.0f;
  int32_t retry_after_max = 120;  // seconds: the longest wait a server's Retry-After imposes
  int32_t attrcache = 1000;  // milliseconds
  int64_t kelvane_min_size = 10485760;
  int64_t kelvane_min_age = 3600;  // seconds
  std::string kelvane_excl_ext;
  bool fileprefetch = true;
  int64_t async_close_size = 268435456;  // bytes
  int32_t uid = -1;
  int32_t gid = -1;
  int32_t filemode = -1;
  int32_t dirmode = -1;
  std::string lockpath = "/tmp/";
  bool debugtest = false;   // whether the test clouds were last enabled
  std::string write_text;   // value of `write` that is not a number
  bool tovi_mount = false;  // TOVI_MOUNT was present
  int32_t write_count = 16;
  std::string wrexclude;
  std::string wrinclude;
  std::string staticpath;
  uint32_t showservermessages = 0;
  int64_t total_space_override = int64_t{1} << 51;
  int64_t free_space_override = int64_t{1} << 50;
  int32_t debug_flags = 0;  // kDebugFlag* bits
  uint8_t reset_kind = 0;   // 1 while "+reset" is in force
  bool delta = false;       // option strings accumulate
  std::string reset_path;
  std::string reset_text;
  uint8_t hardlink = kHardlinkCopyCloudAll;
  bool thumbnails = false;
  bool static_on = true;  // `static`
  uint64_t set_mask = 0;  // kSetMask* bits
};

// The option set: the record plus the scratch flag. A scratch set (built to read options out of
// another environment) never touches anything outside its record. Copying copies the record and
// never the scratch flag.
//
// Thread safety: the global instance is written at start-up and afterwards only by the thread
// that handles an environment change, while other threads read it. The one-time creation of
// the global instance and the defaults copy is synchronised; ParseOptions and SetCloudPrefix
// on the global instance hold the option lock exclusively, and readers that copy a string
// field from another thread hold OptionReadLock (the string accessors do). Plain numeric and
// boolean fields are read without a lock.
class OptionSet : public OptionRecord {
 public:
  OptionSet() = default;
  OptionSet(const OptionSet& other) : OptionRecord(other) {}
  OptionSet& operator=(const OptionSet& other) {
    OptionRecord::operator=(other);
    return *this;
  }

  // (global instance, defaults copy). The first call builds both; every call returns the same
  // two addresses. Nothing is parsed here (see LoadFromEnvironment).
  static std::pair<OptionSet*, const OptionSet*> Instance();
  static OptionSet& Global() { return *Instance().first; }
  static const OptionSet& Defaults() { return *Instance().second; }
  // True once the global instance has been built.
  static bool InstanceExists();

  bool scratch() const { return scratch_; }
  void set_scratch(bool scratch) { scratch_ = scratch; }

  // Once set (LoadFromEnvironment sets it on the set it filled), later option strings cannot
  // change which files the process reads or writes: a new `logfile` name and a `reset` file
  // other than the current one are refused. Option strings set through the mounted volume come
  // from other users' reach and so never redirect the log file or the reset file. Not copied.
  bool file_options_fixed() const { return file_options_fixed_; }
  void set_file_options_fixed(bool fixed) { file_options_fixed_ = fixed; }

  void SetMaskBits(uint64_t bits) { set_mask |= bits; }
  void ClearMaskBits(uint64_t bits) { set_mask &= ~bits; }
  uint64_t ChangeMaskBits(uint64_t bits, bool on) {
    on ? SetMaskBits(bits) : ClearMaskBits(bits);
    return set_mask;
  }

  // Sets the cloud prefix: leading "/" skipped, "\" turned into "/", trailing "/" removed; an
  // empty text restores the default. Unless scratch, hands the result to the core's
  // cloud-root-over hook. Sets kSetMaskCloudPrefix.
  void SetCloudPrefix(const char* text);

  // Loads every record field from the defaults copy.
  void LoadDefaults() { OptionRecord::operator=(Defaults()); }

  // Parses one option string into this set. `verbose` prints every diagnostic on standard
  // error; `apply` allows process-wide side effects; `separators` are the tag separators
  // (" " for strings from the environment, "\n" for stored texts). A null text still runs the
  // "+reset" and delta prologue.
  void ParseOptions(const char* text, bool verbose, bool apply, const char* separators = " ");

  // Fills this set from TOVI_DEBUG, TOVI_MOUNT, __TOVI_PWD__ and TOVI_OPTIONS (environment
  // store), after the once-per-process ApplyProcessSettings. Returns *this.
  OptionSet& LoadFromEnvironment(bool verbose);
  // Hooks after a variable was set / removed through the volume (null name = all sources).
  void OnSetEnv(bool verbose, const char* name);
  void OnUnsetEnv(const char* name);
  OptionSet& ReloadVariable(const char* name);

  // Pushes the process-wide settings (cloud option block, enabled schemes, test clouds) once;
  // each step only while the scratch flag is off.
  void ApplyProcessSettings();

  // Log-file record targets for a record of `level`: (to standard error, to the log file).
  std::pair<bool, bool> LogTargets(int level) const;
  bool ShouldLog(int level) const {
    auto targets = LogTargets(level);
    return targets.first || targets.second;
  }

 private:
  bool scratch_ = false;
  bool file_options_fixed_ = false;
};

// Held by readers on other threads while they copy a string field of the global instance; the
// option parser holds the same lock exclusively while it changes the global instance (a
// thread that is itself parsing reads without it). The string accessors below take it.
// Lock order: the parser calls the core hooks while it holds this lock, so it comes before
// every lock a hook takes; never read through these accessors while holding such a lock.
class OptionReadLock {
 public:
  OptionReadLock();
  OptionReadLock(const OptionReadLock&) = delete;
  OptionReadLock& operator=(const OptionReadLock&) = delete;

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

// Accessors: each returns a copy of one field of the global instance.
int64_t GetTotalSpaceOverride();
int64_t GetFreeSpaceOverride();
std::string GetCloudPrefix();
std::string GetNotificationConfig();
std::string GetNotificationUrl();
std::string GetNotificationTokenTag();
bool IsNotificationEnabled();
bool IsNotificationAutoRegEnabled();
int32_t GetNotificationBatchInterval();
int32_t GetNotificationBatchThreshold();
int32_t GetNotificationBurstInterval();
int32_t GetNotificationCoarseDelayTicks();
int32_t GetNotificationCreateProtectionSecs();

// Splits a colon-separated list, dropping empty items; a colon followed by "//" (a URL scheme
// separator) does not end an item.
std::vector<std::string> SplitColonList(const std::string& text);
// Joins entries with ":".
std::string JoinColonList(const std::vector<std::string>& entries);
// Whether `entry` (a path or list entry) matches a program pattern whose leading "*" was
// removed (`wildcard`); `absolute` tells the pattern began with "/". Case-sensitive.
bool MatchesProgramPattern(const std::string& entry, const char* pattern, size_t length,
                           bool absolute, bool wildcard);
// Index of the first non-empty entry that `pattern` matches ("*" prefix = wildcard, "/" prefix
// = absolute), or -1.
int FindProgramPattern(const std::vector<std::string>& entries, const std::string& pattern);

// What the option keywords ask of the file-system core. The core registers these at start-up;
// an unset hook does nothing (switch forwards answer the value passed in). Registration and
// calls are thread-safe. A hook called by the option parser runs while the parser holds the
// option lock exclusively (see OptionReadLock): it must not read through the locking
// accessors, and every lock it takes comes after the option lock.
struct OptionCoreHooks {
  std::function<bool(OptionSet&)> apply_cloud_root_over;   // AlternateFS::ApplyCloudRootOver
  std::function<bool(bool)> add_test_clouds;               // AlternateFS::AddTestClouds
  std::function<bool(bool)> enable_s3_clouds;              // AlternateFS::EnableS3Clouds
  std::function<bool(bool)> enable_az_clouds;              // AlternateFS::EnableAZClouds
  std::function<bool(bool)> enable_gs_clouds;              // AlternateFS::EnableGSClouds
  std::function<void(const std::string&)> handle_command;  // AlternateFS::HandleCommand
  std::function<bool(const char*)> path_is_in_cloud;       // PathIsInCloud (null = no path)
};
void SetOptionCoreHooks(OptionCoreHooks hooks);
OptionCoreHooks GetOptionCoreHooks();

}  // namespace tovi
