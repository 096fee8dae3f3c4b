/*
 * Runs the tovimgr command line, which imports cloud credential files into a local store, pairs
 * buckets with them, and lists, inspects or removes the entries. RunApp catches exceptions around
 * Run, which builds the parser, deals with help and unknown options, calls Startup to settle the
 * store directory and then hands one Options object to the chosen command function. Startup has to
 * come before a command, because store paths are built from the home it sets. Wider switches live
 * in G(), and ApplyLocalOptions merges the options of import and pair into them. Commands report
 * through Status, which Finish turns into an exit code and a line on standard error.
 */
#include "tovimgr/cli/App.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "tovimgr/cli/Updates.h"
#include "tovimgr/cloud/AzureCloud.h"
#include "tovimgr/cloud/Cloud.h"
#include "tovimgr/cloud/S3Cloud.h"
#include "tovimgr/store/CredStore.h"
#include "tovimgr/store/FileHelpers.h"
#include "tovimgr/store/Text.h"
#include "tovifs/foundation/ProductVersion.h"

namespace tovi::mgr {

namespace {

// CheckForUpdates, VersionStoredLocally and the comparison in Updates are all given this value, so
// they work from the same release number.
constexpr const char* kProductVersion = kReleaseSemver;
// The provider codes double as directory names under the store's home and, with a c appended, as
// file extensions: s3 gives s3/credstore/ and names ending in .s3c. The cloud filter in List
// accepts only what stands here.
const std::vector<std::string> kAll = {"s3", "gs", "az"};

// State shared by the parser and the commands for one run: the parser writes the option fields
// through references, Startup fills home and latest_version, and the command functions read them.
// The object must outlive parsing, since Run binds its fields by reference.
struct Options {
  // Ends with '/' once Startup has run. Join and the commands append the provider straight to it,
  // so a missing slash would merge two directory names.
  std::string home;
  // The -f and -b given after import or pair land here and in billingLocalOption, apart from the
  // program-wide switches in G(), so ApplyLocalOptions can tell where each one was given.
  bool forceLocalOption = false;
  std::string billingLocalOption;
  // This and the next field stay zero unless --maxchunksize or --searchiters is given;
  // DetectS3Features receives both values unchanged.
  int64_t maxChunkSizeDetect = 0;
  int64_t minChunkSizeSearchIterations = 0;
  int concurrency = 100;
  // One spinner serves the whole run. Run stops it once more after the command function returns,
  // which covers returns that leave it turning.
  Spinner s;
  // Empty means that no version is known from an earlier check, which Updates reports with exit
  // code 9.
  std::string latest_version;
  std::vector<std::string> args;
};

// Adds the prefix only when it is absent, so a text can pass through several layers: "[Error] x"
// stays as it is and "x" becomes "[Error] x". The test is for the exact prefix with its space at
// the very start.
std::string WithError(const std::string& text) {
  return text.rfind("[Error] ", 0) == 0 ? text : "[Error] " + text;
}

std::string Join(const std::string& dir, const std::string& a, const std::string& b,
                 const std::string& c) {
  return dir + a + "/" + b + "/" + c;
}

// Carries the options given after import or pair into the global switches. Force wins over
// interactive mode, as in Startup, and a billing project given both before and after the command
// name is refused with code 2, so neither value silently replaces the other.
Status ApplyLocalOptions(Options& o) {
  if (o.forceLocalOption) {
    G().force = true;
    Println("[Warning] Option -i disabled (-f was set)");
    G().interactive = false;
  }
  if (!o.billingLocalOption.empty()) {
    if (!G().billing.empty())
      return Status::Exit(2, "[Error] Invalid arguments. Option '-b' was provided twice.");
    G().billing = o.billingLocalOption;
  }
  return Status::Ok();
}

// Warnings pass (printed, exit 0); any other failure ends with exit code 2.
Status WarnOrReturnError(const Status& status, bool* stop) {
  *stop = false;
  if (status)
    return Status::Ok();
  // The word is looked for anywhere in the text, not just at its start. A warning comes back as
  // success, so a caller with more to print has to look at *stop, as List does between its two
  // sections.
  if (status.text.find("Warning") != std::string::npos) {
    Println(status.text);
    return Status::Ok();
  }
  *stop = true;
  // Whatever code the failure carried is dropped here; only its text is kept.
  return Status::Exit(2, status.text);
}

// Selection lists are shown only in interactive mode; otherwise the choices are printed and
// the command ends with exit code 2.
Status Select(const std::string& label, const std::string& missing,
              const std::vector<std::string>& items, std::string* chosen) {
  if (G().interactive) {
    std::string error;
    if (!AskChoice(label, items, chosen, &error))
      return Status::Exit(2, "[Error] " + error);
    return Status::Ok();
  }
  // With missing set to "No URI given: give one of the paired URIs", the text starts "[Error] No
  // URI given: give one of the paired URIs (or run with -i to choose):" and one "[*]" line per
  // item follows. Finish writes it to standard error, so the choices do not end up on standard
  // output.
  std::string text = "[Error] " + missing + " (or run with -i to choose):";
  for (const auto& item : items)
    text += "\n [*] " + EscapedForDisplay(item);
  return Status::Exit(2, text);
}

// Asks for one of the stored credential files of the given providers. An empty store ends with
// code 2 before Select is reached, so Select gets no empty list from here. Outside interactive
// mode name stays untouched and the status is a failure.
Status SelectCredfile(const std::vector<std::string>& providers, const std::string& home,
                      std::string* name) {
  std::vector<std::string> names;
  Status status = ReadImported(providers, home, &names);
  if (!status)
    return Status::Exit(2, status.text);
  if (names.empty())
    return Status::Exit(2, "[Warning] No credential files have been imported yet");
  return Select("Select a credential file",
                "No credential file given: give one of the imported credential files", names,
                name);
}

// The empty case is returned as a failure whose text holds the word "Warning". WarnOrReturnError
// depends on that word to print the text and carry on with success; rewording it would turn an
// empty list into exit code 2.
Status PrintCredfiles(const std::vector<std::string>& providers, const std::string& home) {
  std::vector<std::string> names;
  Status status = ReadImported(providers, home, &names);
  if (!status)
    return status;
  if (names.empty())
    return Status::Fail("[Warning] No credential files have been imported yet");
  for (const auto& name : names)
    std::printf(" [*] %s\n", EscapedForDisplay(name).c_str());
  return Status::Ok();
}

// Pads the URI column to the width that ReadPairings sets: with a width of 12, a URI of 8
// characters gets 4 blanks before the " -> ". An empty list is a failure worded as a warning, for
// the same reason as in PrintCredfiles.
Status PrintPairings(const std::vector<std::string>& providers, const std::string& home) {
  std::vector<PairedURI> pairings;
  size_t width = 1;
  Status status = ReadPairings(providers, home, &pairings, &width);
  if (!status)
    return status;
  if (pairings.empty())
    return Status::Fail("[Warning] No URIs of this type have been paired");
  // The * in the format takes an int, hence the cast from size_t.
  for (const auto& p : pairings)
    std::printf(" [*] %-*s -> %s\n", static_cast<int>(width), EscapedForDisplay(p.URI).c_str(),
                EscapedForDisplay(p.Cred).c_str());
  return Status::Ok();
}

// `format` of the time of `ns` (local or UTC) followed by its second's fraction without
// trailing zeros.
std::string TimeWithFraction(int64_t ns, bool local, const char* format, std::tm* tm) {
  // 1500000000 ns splits into t = 1 and a remainder of 500000000, so in UTC the format "%H:%M:%S"
  // ends up as "00:00:01.5".
  const std::time_t t = ns / 1000000000;
  // The caller gets tm back filled in: Rfc3339Local reads the zone offset that applied at this
  // very moment from it, daylight saving included.
  if (local)
    ::localtime_r(&t, tm);
  else
    ::gmtime_r(&t, tm);
  char base[64];
  std::strftime(base, sizeof base, format, tm);
  std::string out = base;
  // Adding 1000000000 keeps the leading zeros of the fraction. A remainder of 5000000 becomes
  // "1005000000", dropping the first digit leaves "005000000", and the loop trims that to "005".
  std::string frac = std::to_string(1000000000 + ns % 1000000000).substr(1);
  while (!frac.empty() && frac.back() == '0')
    frac.pop_back();
  // A whole second has lost all its digits by now, and then no dot is written either.
  if (!frac.empty())
    out += "." + frac;
  return out;
}

// Formats a time in the local zone for the JSON output, with the offset in seconds taken from
// tm_gmtoff. An offset of 19800 gives "+05:30": 19800 / 3600 is 5, and the remaining 1800 seconds
// are 30 minutes. An offset of zero is written as "Z".
std::string Rfc3339Local(int64_t ns) {
  std::tm tm{};
  const std::string out = TimeWithFraction(ns, true, "%Y-%m-%dT%H:%M:%S", &tm);
  const long off = tm.tm_gmtoff;
  if (off == 0)
    return out + "Z";
  char zone[48];
  // The sign is written on its own and both parts use the absolute value; otherwise -12600 would
  // bring a minus sign into the hours and the minutes alike. It comes out as "-03:30".
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  return out + zone;
}

// The form for Info's text output, where the JSON output uses Rfc3339Local. One second past the
// epoch reads "1970-01-01 00:00:01 +0000 UTC". The zone is fixed, so the filled tm is not looked
// at.
std::string UtcText(int64_t ns) {
  std::tm tm{};
  return TimeWithFraction(ns, false, "%Y-%m-%d %H:%M:%S", &tm) + " +0000 UTC";
}

// ---- Credential file examination ----

// Why a credential file given to import cannot be trusted with keys, or "": the store's copy
// would carry keys that another user could have written, and the file system service refuses
// such files in its store anyway.
std::string UntrustedFileProblem(const std::string& path) {
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link shows up as a link. With stat the file
  // behind it would be examined and the link test below could not succeed.
  if (::lstat(path.c_str(), &st) != 0)
    return std::string("cannot be examined (") + std::strerror(errno) + ")";
  if (S_ISLNK(st.st_mode)) {
    // An error goes into ec instead of being thrown and leaves target empty, so a link that cannot
    // be read is still refused, just without naming its target.
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(path, ec).string();
    return "is a symbolic link" + (target.empty() ? "" : " to " + Quote(target)) +
           "; import the file itself";
  }
  // The texts complete the caller's sentence "File NAME ...", so they begin with a verb and have
  // no full stop; CheckInputCredFile adds that along with "Nothing was imported."
  if (!S_ISREG(st.st_mode))
    return "is not a regular file";
  // Files owned by root (uid 0) are accepted alongside the user's own.
  if (st.st_uid != ::getuid() && st.st_uid != 0)
    return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & S_IWOTH) != 0)
    return "can be written by every user; take that right away first (chmod o-w)";
  return std::string();
}

// Vets the file given to import and builds the client for it. The examination reads a temporary
// copy. temp_copy is set as soon as that copy exists, so the caller's TempCopyGuard removes it
// even when the examination fails. client may be set although the status is a failure; Import
// relies on that for an endpoint that does not answer.
Status CheckInputCredFile(std::string* path, Options& o, std::unique_ptr<Cloud>* client,
                          std::string* temp_copy) {
  if (!PathExists(*path))
    return Status::Exit(2, "[Error] File " + Quote(*path) + " does not exist.");
  if (const std::string problem = UntrustedFileProblem(*path); !problem.empty())
    return Status::Exit(2, "[Error] File " + Quote(*path) + " " + problem +
                               ". Nothing was imported.");
  o.s.StartWithSuffix(" Examining credential file..");
  // copy goes in as the user's path and comes back as the one to examine, so *path still names the
  // original for the third argument of ExamineCredfile and for messages.
  std::string copy = *path;
  Status status = UseTempCopy(o.home, &copy);
  if (!status) {
    o.s.Stop();
    return Status::Exit(2, WithError(status.text));
  }
  *temp_copy = copy;
  status = ExamineCredfile(copy, client, *path);
  o.s.Stop();
  if (status)
    return Status::Ok();
  // Code 12 marks an endpoint where no server was found. Import matches this text with the
  // "[Error] " prefix added here, and IsBucketAvailable matches the bare words, so the three
  // places must change together.
  if (status.text.rfind("Failed to find server at endpoint", 0) == 0)
    return Status::Exit(12, "[Error] " + status.text);
  return Status::Exit(2, WithError(status.text));
}

// Removes the temporary copy on every way out of a command.
class TempCopyGuard {
 public:
  explicit TempCopyGuard(const std::string& home) : home_(home) {}
  // path_ stays empty until CheckInputCredFile writes to it, so a command that fails before the
  // copy is made has nothing to remove. A copy that is already gone is passed over.
  ~TempCopyGuard() {
    if (!path_.empty() && PathExists(path_))
      RemoveTempCopy(home_, path_);
  }
  // Hands out the address of path_ itself. The guard therefore has to exist before the copy is
  // made, and the pointer must not be used after the guard is gone.
  std::string* target() { return &path_; }

 private:
  std::string home_;
  std::string path_;
};

// Builds a client from a credential file and asks it for the bucket. A failed examination ends the
// attempt unless its text says that no server was found at the endpoint; in that case it goes on,
// provided a client was produced.
bool IsBucketAvailable(const std::string& bucket, const std::string& path, Spinner& spinner,
                       BucketInfo* info) {
  std::unique_ptr<Cloud> client;
  Status status = ExamineCredfile(path, &client);
  if ((!status && status.text.rfind("Failed to find server at endpoint", 0) != 0) || !client)
    return false;
  client->SetCredPath(path);
  return client->AvailableBucket(bucket, spinner, info);
}

// A shared access signature given as "-" (the first line of standard input) or "@FILE" (the
// first line of FILE), so that it never shows in the process arguments. A leading "?" may be
// left out.
Status ReadSignature(const std::string& source, std::string* sas) {
  std::string text;
  if (source == "-") {
    std::getline(std::cin, text);
    // End of input with nothing read is an error here. A last line without a newline is kept,
    // since getline then reaches the end but text is not empty. A blank line that does end in a
    // newline passes this test and fails the emptiness check further down.
    if (std::cin.bad() || (text.empty() && !std::cin.good()))
      return Status::Fail("[Error] No shared access signature on standard input.");
  } else {
    // Drops the '@'. Pair calls this only with "-" or a value starting with '@', so there is at
    // least one character to skip. A lone "@" leaves an empty path and fails.
    const std::string path = source.substr(1);
    if (path.empty() || !ReadFile(path, &text))
      return Status::Fail("[Error] Cannot read the shared access signature from " +
                          Quote(path) + ".");
    // When the file has no newline, find returns npos and substr keeps the whole text.
    text = text.substr(0, text.find('\n'));
  }
  // Both "sv=1" and "?sv=1" leave this function as "?sv=1". The emptiness test comes before the
  // '?' is added, because an empty text would otherwise be handed on as a bare "?".
  text = Trim(text);
  if (text.empty())
    return Status::Fail("[Error] The shared access signature from " +
                        (source == "-" ? std::string("standard input") : Quote(source.substr(1))) +
                        " is empty.");
  *sas = text[0] == '?' ? text : "?" + text;
  return Status::Ok();
}

// Pairs a bucket that needs no credentials. An anonymous client has to reach it first, and then
// ImportBuckets records it with a credential path such as "s3/credstore/_public_.s3c". No
// credential file is read or asked for on this way.
Status AddPublic(const std::string& home, const std::string& prov, const std::string& bucket,
                 const std::string& uri, Spinner& spinner) {
  spinner.StartWithSuffix(" Verifying public access to " + uri);
  std::string account;
  if (prov == "az") {
    // An Azure bucket name starts with the account, which ends at the last underscore: "acct_data"
    // gives the account "acct". Without an underscore there is no account to build a client for.
    const auto pos = bucket.rfind('_');
    if (pos == std::string::npos)
      return Status::Fail("[Error] cannot process the provided remote URI ");
    account = bucket.substr(0, pos);
  }
  auto client = NewAnonymousCloud(prov, account);
  if (!client) {
    spinner.Stop();
    return Status::Fail("[Error] public pairing for " + prov + " is not available in this build");
  }
  BucketInfo info;
  if (!client->AvailableBucket(bucket, spinner, &info)) {
    spinner.Stop();
    return Status::Fail("[Error] Provided URI does not correspond to a public bucket/container ");
  }
  std::vector<std::string> written;
  std::map<std::string, std::string> notes;
  Status status = ImportBuckets(prov, home, {info}, prov + "/credstore/_public_." + prov + "c",
                                spinner, &written, &notes);
  spinner.Stop();
  if (!status)
    return status;
  // Success from ImportBuckets is not taken as proof of a stored record: an empty list of written
  // names counts as a failure too.
  if (written.empty())
    return Status::Fail("[Error] the public pairing was not stored");
  return Status::Ok();
}

// ---- Commands ----

// Takes back an import that fails once its credential file may be in the store: the file and
// the pairings made with it go, unless the store already held that very file before.
class ImportRollback {
 public:
  // Takes stock of the store before the import changes it, so the object must be created before
  // ImportCredFile runs. StoredCredPath gives the place of src in the store, relative to home;
  // when it gives none, the destructor has nothing to do.
  ImportRollback(std::string prov, std::string home, const std::string& src, Spinner& spinner)
      : prov_(std::move(prov)), home_(std::move(home)), spinner_(spinner) {
    stored_ = StoredCredPath(prov_, src);
    if (stored_.empty())
      return;
    const std::string target = home_ + stored_;
    existed_ = PathExists(target);
    std::string before, incoming;
    // Both hashes must be obtained and be equal. If either file cannot be hashed, unchanged_ stays
    // false and the entry counts as a different one.
    unchanged_ = existed_ && MD5Hash(target, &before) && MD5Hash(src, &incoming) &&
                 before == incoming;
  }
  // Runs on each return from Import that did not call Done first. With no earlier file in the
  // store, the entry is discarded whether or not Stored was called, which also covers a store step
  // that broke off halfway. With a different earlier file, it is discarded only after Stored.
  ~ImportRollback() {
    if (done_ || stored_.empty())
      return;
    // A store step that failed before the file was replaced left an older entry alone.
    if (unchanged_ || (existed_ && !stored_ok_))
      return;
    spinner_.Stop();
    DiscardStoredFile(prov_, home_, stored_, spinner_);
  }
  // To be called right after ImportCredFile succeeds: from then on an earlier file with other
  // content counts as overwritten, so a later failure discards the entry.
  void Stored() { stored_ok_ = true; }
  // To be called on each path that leaves the store as it is, a cancelled import included.
  void Done() { done_ = true; }

 private:
  std::string prov_;
  std::string home_;
  // Held by reference, so the spinner must outlive this object. Import passes the one in Options,
  // which lives in Run.
  Spinner& spinner_;
  std::string stored_;
  bool existed_ = false;
  bool unchanged_ = false;
  bool stored_ok_ = false;
  bool done_ = false;
};

// Examines the file, stores it, finds the buckets it can reach and pairs them. The guard and the
// rollback are created before the steps they undo, so a plain return is enough to clean up at any
// point. Locals are destroyed in reverse order, so the rollback acts while the temporary copy
// still exists. A failed examination gives code 2, a failed store step 4, and failures after that
// 1.
Status Import(Options& o) {
  o.s.Stop();
  Status status = ApplyLocalOptions(o);
  if (!status)
    return status;
  std::string config;
  status = GetToviConfigDir(&config);
  if (!status)
    return Status::Exit(1, WithError(status.text));
  int concurrency = o.concurrency;
  // Values outside 1 to 1000 are adjusted with a warning instead of being refused: 0 becomes 1 and
  // 5000 becomes 1000.
  if (concurrency < 1) {
    Print("[Warning] Invalid maximum concurrent checkers value (" + std::to_string(concurrency) +
          " too small), using 1 checker\n");
    concurrency = 1;
  } else if (concurrency > 1000) {
    Print("[Warning] Invalid maximum concurrent checkers value (" + std::to_string(concurrency) +
          " too big), using 1000 concurrent checkers\n");
    concurrency = 1000;
  }
  if (o.args.size() != 1)
    return Status::Exit(2,
                        "[Error] Invalid arguments. Just one argument is required.\nRun 'tovimgr "
                        "import -h' for details.");
  std::string path = o.args[0];
  TempCopyGuard guard(o.home);
  std::unique_ptr<Cloud> client;
  status = CheckInputCredFile(&path, o, &client, guard.target());
  // Becomes true only when the endpoint did not answer and -f was given. The file is then stored,
  // but bucket detection is skipped, as there is nobody to ask.
  bool no_endpoint = false;
  if (!status) {
    // Only the endpoint failure, and only with a client to work with, may go on from here. Code 12
    // does not leave this command: without a client it is turned into 2, and without -f the
    // failure below carries 2 as well.
    if (status.text.rfind("[Error] Failed to find server at endpoint", 0) != 0 || !client)
      return status.exit_code == 12 ? Status::Exit(2, status.text) : status;
    // Nothing answered there: the file is kept only when asked for, to pair by hand later.
    if (!G().force)
      return Status::Exit(2, status.text +
                                 " (nothing answered). Nothing was imported; -f imports the "
                                 "file anyway, for pairing buckets by hand with 'tovimgr pair'.");
    no_endpoint = true;
  }
  // The provider decides the directory in the store and is known only once the file has been
  // examined, so the rollback cannot be set up earlier. It must not be set up later either, since
  // the next step writes to the store.
  ImportRollback rollback(client->Provider(), o.home, o.args[0], o.s);
  o.s.StartWithSuffix(" Importing credential file into Quillbridge's credentials store...");
  status = client->ImportCredFile(o.home, o.args[0], o.s);
  o.s.Stop();
  if (!status) {
    // This exact text, with its dots and final space, is how ImportCredFile reports a cancelled
    // import. It ends with success, and Done keeps the rollback away from the entry that was there
    // before.
    if (status.text == "cancelling credential file import... ") {
      rollback.Done();
      Println(status.text);
      return Status::Ok();
    }
    return Status::Exit(4, WithError(status.text));
  }
  rollback.Stored();
  if (no_endpoint) {
    // Kept: the warning tells the user to pair by hand, which needs the file.
    rollback.Done();
    if (G().json)
      std::printf("[]\n");
    else
      Println("[Warning] Bucket detection is unavailable for the specified endpoint. Please use "
              "the pair command to add buckets.");
    return Status::Ok();
  }
  o.s.StartWithSuffix(" Detecting available buckets/containers..");
  std::vector<BucketInfo> buckets;
  status = client->AvailableBuckets(o.s, concurrency, &buckets);
  o.s.Stop();
  // A failed detection ends the import only when it found nothing. If some buckets were found,
  // they are paired, and status is then overwritten by the result of ImportBuckets.
  if (buckets.empty() && !status)
    return Status::Exit(1, WithError(status.text));
  if (!buckets.empty()) {
    Print("Detected buckets: " + Colored("32", std::to_string(buckets.size()) + "     \n"));
    o.s.StartWithSuffix("Attempting to pair " + std::to_string(buckets.size()) +
                        " buckets/containers..");
    std::vector<std::string> written;
    std::map<std::string, std::string> notes;
    status = client->ImportBuckets(o.home, buckets, o.s, &written, &notes);
    o.s.Stop();
    if (G().json) {
      // written holds record names such as "data.s3c", while region, billing and the other details
      // are in buckets, so the two are joined by bucket name.
      std::map<std::string, BucketInfo> by_name;
      for (const auto& b : buckets)
        by_name[b.Name] = b;
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& name : written) {
        std::string uri;
        // A bucket name may hold dots itself, so the cut is at the last one: "my.data.s3c" gives
        // "my.data". Names that cannot be turned into a URI or matched to a detected bucket are
        // left out of the list.
        const auto dot = name.find_last_of('.');
        if (dot == std::string::npos || !LocalURIToURI(name, &uri))
          continue;
        const auto it = by_name.find(name.substr(0, dot));
        if (it == by_name.end())
          continue;
        nlohmann::ordered_json e;
        e["uri"] = uri;
        // Empty details are left out, so a reader of this JSON must allow for missing keys; only
        // uri is present in each entry.
        if (!it->second.Region.empty())
          e["region"] = it->second.Region;
        if (!it->second.Billing.empty())
          e["billing"] = it->second.Billing;
        if (!it->second.Timestamp.empty())
          e["timestamp"] = it->second.Timestamp;
        if (!it->second.Project.empty())
          e["project"] = it->second.Project;
        list.push_back(e);
      }
      std::printf("%s\n", list.dump().c_str());
    } else if (written.empty()) {
      Print("Paired " + Colored("31", "0/" + std::to_string(buckets.size())) + " buckets\n");
    } else {
      Print("Paired " +
            Colored("32", std::to_string(written.size()) + "/" + std::to_string(buckets.size()) +
                              " ") +
            "buckets: \n");
      for (const auto& name : written) {
        std::string uri;
        if (!LocalURIToURI(name, &uri))
          continue;
        Print(" [+] " + EscapedForDisplay(uri) + "\n");
      }
    }
    // Looked at only after the list has been printed, so the output shows what was written even
    // when the step failed as a whole. This return still goes through the rollback.
    if (!status)
      return Status::Exit(1, WithError(status.text));
  } else if (G().json) {
    std::printf("[]\n");
  } else {
    Print("Paired " + Colored("31", "0/0") + " buckets\n");
  }
  // Has to come before Done, so that a failure here still sets off the rollback.
  status = client->FinalizeImport(o.home);
  if (!status)
    return Status::Exit(1, WithError(status.text));
  rollback.Done();
  return Status::Ok();
}

// The form of the second argument decides the kind of access: a word starting with "public", a
// signature starting with "?", a source for one ("-" or "@FILE"), or else the name of a stored
// credential file. Without a second argument, the file is chosen among those of the URI's
// provider. The public and signature forms return early, and only a credential file reaches the
// access check further down.
Status Pair(Options& o) {
  Status status = ApplyLocalOptions(o);
  if (!status)
    return status;
  o.s.Stop();
  if (o.args.empty() || o.args.size() > 2)
    return Status::Exit(2,
                        "[Error] Invalid arguments. Two arguments are required.\nRun 'tovimgr "
                        "pair -h' for details.");
  std::string prov, bucket;
  status = ProcessURI(o.args[0], &prov, &bucket);
  if (!status)
    return Status::Exit(2, status.text);
  std::string name;
  if (o.args.size() == 2) {
    const std::string& second = o.args[1];
    if (second.rfind("public", 0) == 0) {
      status = AddPublic(o.home, prov, bucket, o.args[0], o.s);
      if (!status)
        return Status::Exit(1, WithError(status.text));
      return Status::Ok();
    }
    const bool from_input = second == "-" || second.rfind("@", 0) == 0;
    if (second.rfind("?", 0) == 0 || from_input) {
      // prov comes from the URI, so a signature for another cloud is refused before anything is
      // read from standard input or a file.
      if (prov != "az")
        return Status::Exit(2, "[Error] Shared Access Signature is only available for Azure.");
      std::string sas = second;
      if (from_input) {
        status = ReadSignature(second, &sas);
        if (!status)
          return Status::Exit(2, status.text);
      }
      status = AddSasPairing(o.home, bucket, sas, o.args[0]);
      if (!status)
        return Status::Exit(1, WithError(status.text));
      return Status::Ok();
    }
    // name must come back with its extension, since cred_path below is built from it without
    // adding one.
    status = StoredCredentialName(prov, o.home, second, &name);
    if (!status)
      return Status::Exit(2, status.text);
  } else {
    status = SelectCredfile({prov}, o.home, &name);
    if (!status)
      return status;
  }
  // Relative to home, the same form that PairedClient expects in a record's Credpath when it puts
  // home in front.
  const std::string cred_path = prov + "/credstore/" + name;
  const std::string full = o.home + cred_path;
  std::unique_ptr<Cloud> client;
  // The returned status is not looked at, only whether a client came out: an endpoint failure can
  // still leave one. Without a client, IsBucketAvailable makes an attempt of its own.
  ExamineCredfile(full, &client);
  o.s.StartWithSuffix(" Verifying access to " + bucket + " using " + name);
  BucketInfo info;
  bool found;
  if (client) {
    client->SetCredPath(full);
    found = client->AvailableBucket(bucket, o.s, &info);
  } else {
    found = IsBucketAvailable(bucket, full, o.s, &info);
  }
  if (!found) {
    o.s.Stop();
    return Status::Exit(2, "[Error] Cannot access " + Quote(o.args[0]) + " using " + Quote(name) +
                               ".\nPlease check your remote permissions or use an alternative "
                               "credential file.");
  }
  std::vector<std::string> written;
  std::map<std::string, std::string> notes;
  status = ImportBuckets(prov, o.home, {info}, cred_path, o.s, &written, &notes);
  o.s.Stop();
  if (!status)
    return Status::Exit(1, WithError(status.text));
  return Status::Ok();
}

// Offers the paired URIs of all providers to Unpair. A failed read and an empty list give the same
// message and code 2.
Status SelectURI(const std::string& home, std::string* uri) {
  std::vector<std::string> uris;
  Status status = ReadPairedURIs(kAll, home, &uris);
  if (!status || uris.empty())
    return Status::Exit(2, "[Warning] No URIs have been paired");
  return Select("Select a remote URI", "No URI given: give one of the paired URIs", uris, uri);
}

// Undoes a pairing by deleting its record file in bucketstore; the credential file it used stays
// in the store. With an argument the record name is built from the parsed URI, without one it
// comes from the chosen entry.
Status Unpair(Options& o) {
  o.s.Stop();
  if (o.args.size() > 1)
    return Status::Exit(2,
                        "[Error] Invalid arguments. You can provide up to one argument.\nRun 'tovimgr "
                        "unpair -h' for details.");
  std::string prov, bucket, record;
  if (o.args.size() == 1) {
    Status status = ProcessURI(o.args[0], &prov, &bucket);
    if (!status)
      return Status::Exit(2, status.text);
    // Record names are the bucket, a dot, the provider code and a c: the bucket data on s3 gives
    // "data.s3c".
    record = bucket + "." + prov + "c";
  } else {
    std::string uri;
    Status status = SelectURI(o.home, &uri);
    if (!status)
      return status;
    if (!URIToLocalURI(uri, &record))
      return Status::Exit(1, "[Error] Internal error. Failed to process " + Quote(uri) + ".");
    // Takes the two letters after the last dot: "data.azc" gives "az".
    prov = record.substr(record.find_last_of('.') + 1, 2);
  }
  // record comes from user input and becomes part of a path given to unlink, so the name has to
  // pass this check before the path is built.
  if (!IsValidStoreName(record))
    return Status::Exit(2, "[Error] Invalid URI provided");
  const std::string path = Join(o.home, prov, "bucketstore", record);
  if (!PathExists(path))
    return Status::Exit(2, "[Error] Cannot find an entry for URI " +
                               Quote(o.args.empty() ? record : o.args[0]) +
                               " in Quillbridge's credentials store ('tovimgr list pairings' "
                               "shows the paired URIs).");
  if (::unlink(path.c_str()) != 0)
    return Status::Exit(1, "[Error] " + std::string(std::strerror(errno)));
  return Status::Ok();
}

// Deletes a stored credential file and the pairings made with it. The pairings go first: if
// UnpairAll fails, the credential file is still there and the command can be run again.
Status Purge(Options& o) {
  o.s.Stop();
  const std::string invalid =
      "[Error] Please provide a valid cloud provider credential file. Extensions currently "
      "supported: s3c, gsc and azc.";
  if (o.args.size() > 1)
    return Status::Exit(2,
                        "[Error] Invalid arguments. You can provide up to one argument.\nRun 'tovimgr "
                        "purge -h' for details.");
  std::string name;
  if (o.args.size() == 1) {
    name = o.args[0];
    // Names with this start are the ones AddPublic records for public pairings, and they are
    // refused as an argument.
    if (name.rfind("_public_.", 0) == 0)
      return Status::Exit(2, invalid);
  } else {
    Status status = SelectCredfile(kAll, o.home, &name);
    if (!status)
      return status;
  }
  // The name is a store entry's name, never a path: nothing outside the store can go.
  if (!IsValidStoreName(name))
    return Status::Exit(2, invalid);
  // A stored name may be given without its extension, as pair takes it.
  if (name.find('.') == std::string::npos) {
    // For "work" the candidates are s3/credstore/work.s3c, gs/credstore/work.gsc and
    // az/credstore/work.azc. One hit completes the name, and several are listed and refused. With
    // no hit the name goes on without an extension, which leaves prov empty below and ends in the
    // message about valid extensions.
    std::vector<std::string> found;
    for (const std::string& prov : kAll)
      if (PathExists(Join(o.home, prov, "credstore", name + "." + prov + "c")))
        found.push_back(name + "." + prov + "c");
    if (found.size() > 1) {
      std::string text = "[Error] " + Quote(name) + " names more than one credential file; give "
                                                    "one with its extension:";
      for (const auto& f : found)
        text += "\n [*] " + EscapedForDisplay(f);
      return Status::Exit(2, text);
    }
    if (found.size() == 1)
      name = found[0];
  }
  const auto dot = name.find_last_of('.');
  std::string prov = dot == std::string::npos ? "" : name.substr(dot + 1);
  // Dots and c's are taken off both ends, which turns the extensions "s3c", "gsc" and "azc" into
  // the provider codes s3, gs and az.
  while (!prov.empty() && (prov.front() == '.' || prov.front() == 'c'))
    prov.erase(0, 1);
  while (!prov.empty() && (prov.back() == '.' || prov.back() == 'c'))
    prov.pop_back();
  if (prov != "s3" && prov != "gs" && prov != "az")
    return Status::Exit(2, invalid);
  const std::string path = Join(o.home, prov, "credstore", name);
  if (!PathExists(path))
    return Status::Exit(2, "[Error] Cannot find an entry for credential file " + Quote(name) +
                               " in Quillbridge's credentials store.");
  o.s.StartWithSuffix(" Detecting available buckets/containers..");
  Status status = UnpairAll(prov, o.home, name, o.s, "");
  o.s.Stop();
  if (!status)
    return Status::Exit(1, WithError(status.text));
  o.s.StartWithSuffix(" Deleting credential file..");
  const bool removed = ::unlink(path.c_str()) == 0;
  o.s.Stop();
  if (!removed)
    return Status::Exit(1, "[Error] " + std::string(std::strerror(errno)));
  std::printf("%s %s\n", Colored("31;4", "Purged").c_str(), name.c_str());
  return Status::Ok();
}

// The client of a paired bucket's credential file; without one, the failure says why.
Status PairedClient(const std::string& home, const std::string& prov, const std::string& uri,
                    const PairedURI& pairing, std::unique_ptr<Cloud>* client) {
  // The record names the credential file; the listing shows only its base name.
  BucketAttrs attrs;
  std::string record;
  URIToLocalURI(uri, &record);
  // When the record yields no Credpath, the base name from the listing is looked up in the
  // provider's credstore instead. A Credpath is relative to home.
  ReadRecord(Join(home, prov, "bucketstore", record), &attrs);
  const std::string path = attrs.Credpath.empty() ? Join(home, prov, "credstore", pairing.Cred)
                                                  : home + attrs.Credpath;
  // Success is judged by the client alone, so an examination that fails but still leaves a client
  // is enough to go on.
  Status status = ExamineCredfile(path, client);
  if (!*client)
    return Status::Fail("[Error] failed reading credentials file '" + path + "': \n" +
                        status.text);
  return Status::Ok();
}

// The POSIX mode a paired bucket stores, as setposix names it; "unknown" (with a warning on
// standard error naming the cause) when it cannot be read.
std::string PairedPosixMode(const std::string& home, const PairedURI& pairing) {
  std::string prov, bucket;
  Status status = ProcessURI(pairing.URI, &prov, &bucket);
  std::unique_ptr<Cloud> client;
  // An empty credential name and the listing's "<invalid>" marker both skip the request. If the
  // URI could not be parsed, the status of ProcessURI is kept and becomes the reason in the
  // warning.
  if (status && !pairing.Cred.empty() && pairing.Cred != "<invalid>")
    status = PairedClient(home, prov, pairing.URI, pairing, &client);
  else if (status)
    status = Status::Fail("the bucket has no credential file");
  std::string mode;
  if (client)
    status = client->PosixMode(bucket, &mode);
  // A mode that cannot be read does not make Info fail. The warning goes to standard error, so the
  // text or JSON on standard output stays whole.
  if (!client || !status) {
    std::fprintf(stderr, "[Warning] The POSIX mode of %s could not be read: %s\n",
                 pairing.URI.c_str(), status.text.c_str());
    return "unknown";
  }
  return mode;
}

// Writes a POSIX mode to the bucket itself, using the credentials it is paired with. The mode word
// is looked up before anything is read from the store. Code 2 stands for bad arguments, 5 for a
// URI without a usable pairing, and 1 for a client that could not be built or a request that
// failed.
Status SetPosix(Options& o) {
  o.s.Stop();
  if (o.args.size() != 2)
    return Status::Exit(2,
                        "[Error] Invalid arguments. Two arguments expected.\nRun 'tovimgr "
                        "setposix -h' for details.");
  // The rows below fill these members by position, and the flags go to SetPosixMode in this same
  // order, so a change of order has to be made in all three places.
  struct Mode {
    const char* name;
    bool enable, unset, metadata, permissive;
  };
  // "permissive" has enable off and differs from "false" only in its last flag; "false" and
  // "unset" differ only in the unset flag.
  static const Mode kModes[] = {
      {"true", true, false, false, false},       {"metadata", true, false, true, false},
      {"permissive", false, false, false, true}, {"permissive-with-metadata", false, false, true, true},
      {"false", false, false, false, false},     {"unset", false, true, false, false},
  };
  const Mode* mode = nullptr;
  for (const auto& m : kModes)
    if (o.args[1] == m.name)
      mode = &m;
  if (mode == nullptr)
    return Status::Exit(2, "[Error] Unknown POSIX mode " + Quote(o.args[1]) +
                               ": the modes are true, metadata, permissive, "
                               "permissive-with-metadata, false and unset.");
  std::string prov, bucket;
  Status status = ProcessURI(o.args[0], &prov, &bucket);
  if (!status)
    return Status::Exit(2, status.text);
  std::vector<PairedURI> pairings;
  size_t width;
  status = ReadPairings({prov}, o.home, &pairings, &width);
  if (!status || pairings.empty())
    return Status::Exit(5, "Remote URI " + o.args[0] + " has not been paired");
  // Takes off at most one trailing slash, so a URI matches its pairing whether or not either of
  // them is written with one.
  auto strip = [](std::string s) {
    if (!s.empty() && s.back() == '/')
      s.pop_back();
    return s;
  };
  // Points into pairings, so that vector must not change while found is in use.
  const PairedURI* found = nullptr;
  for (const auto& p : pairings)
    if (strip(p.URI) == strip(o.args[0])) {
      found = &p;
      break;
    }
  if (found == nullptr || found->Cred.empty() || found->Cred == "<invalid>")
    return Status::Exit(5, "URI " + strip(o.args[0]) +
                               " has not been paired with any credentials");
  std::unique_ptr<Cloud> client;
  status = PairedClient(o.home, prov, o.args[0], *found, &client);
  if (!client)
    return Status::Exit(1, status.text);
  status = client->SetPosixMode(bucket, mode->enable, mode->unset, mode->metadata,
                                mode->permissive);
  if (!status)
    return Status::Exit(1, "[Error] failed setting bucket metadata: \n" + status.text);
  return Status::Ok();
}

// With a word it prints one kind of entry, for the given clouds if there is a second argument.
// Without arguments it prints both kinds, as JSON when -j is set and otherwise under two headings.
// Having no entries is a warning and ends with success, while a real failure in the first section
// stops before the second.
Status List(Options& o) {
  o.s.Stop();
  if (o.args.size() > 2)
    return Status::Exit(2, "[Error] Invalid arguments.\nRun 'tovimgr list -h' for details.");
  bool stop = false;
  if (!o.args.empty()) {
    const std::string word = Lower(o.args[0]);
    std::vector<std::string> providers = kAll;
    static const std::set<std::string> kCreds = {"cred", "creds", "file", "files", "credential",
                                                 "credentials"};
    static const std::set<std::string> kPairs = {"pair", "pairs", "paired", "pairing",
                                                 "pairings"};
    if (!kCreds.count(word) && !kPairs.count(word))
      return Status::Exit(2,
                          "[Error] Invalid arguments. What type of entries would you like to "
                          "list?\nRun 'tovimgr list -h' for details.");
    if (o.args.size() == 2) {
      providers.clear();
      // The filter is cut at commas. For "s3,gs" the first round finds pos 2 and adds "s3"; the
      // second starts at 3, finds no comma, adds "gs" and leaves the loop. There pos - start is a
      // huge number, which substr limits to the end of the text. An empty piece, as in "s3,,gs" or
      // after a trailing comma, is not in kAll and is refused.
      std::string filter = Lower(o.args[1]);
      size_t start = 0;
      for (;;) {
        const auto pos = filter.find(',', start);
        providers.push_back(filter.substr(start, pos - start));
        if (std::find(kAll.begin(), kAll.end(), providers.back()) == kAll.end())
          return Status::Exit(2, "[Error] Unknown cloud " + Quote(providers.back()) +
                                     " in the filter " + Quote(o.args[1]) +
                                     ": the clouds are s3, gs and az (for example 'list "
                                     "pairings s3,gs').");
        if (pos == std::string::npos)
          break;
        start = pos + 1;
      }
    }
    bool saved_json = G().json;
    G().json = false;  // these lines print in JSON mode too
    Status result;
    if (kCreds.count(word))
      result = WarnOrReturnError(PrintCredfiles(providers, o.home), &stop);
    else
      result = WarnOrReturnError(PrintPairings(providers, o.home), &stop);
    G().json = saved_json;
    return result;
  }
  if (G().json) {
    std::vector<CredentialFile> files;
    std::vector<PairedURI> pairings;
    size_t width;
    Status status = ReadImportedWithProvider(kAll, o.home, &files);
    if (status)
      status = ReadPairings(kAll, o.home, &pairings, &width);
    if (!status)
      return Status::Exit(2, WithError(status.text));
    nlohmann::ordered_json out;
    // With no entries these stay null, and the first push_back turns null into an array. A reader
    // has to accept null as well as a list.
    out["Credentials"] = nullptr;
    out["Pairings"] = nullptr;
    for (const auto& f : files) {
      nlohmann::ordered_json e;
      e["file_path"] = f.file_path;
      e["provider_type"] = f.provider_type;
      out["Credentials"].push_back(e);
    }
    for (const auto& p : pairings) {
      nlohmann::ordered_json e;
      e["URI"] = p.URI;
      e["credential_file_name"] = p.Cred;
      e["created_time"] = Rfc3339Local(p.Ctime_ns);
      e["billing_type"] = p.Billing;
      out["Pairings"].push_back(e);
    }
    // The replace handler substitutes bytes that are not valid UTF-8, which a name in the store
    // may contain; the default handler would throw instead.
    std::printf("%s\n", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return Status::Ok();
  }
  std::printf("+-------------+\n| credentials |\n+-------------+\n");
  Status status = WarnOrReturnError(PrintCredfiles(kAll, o.home), &stop);
  if (stop)
    return status;
  std::printf("\n+----------+\n| pairings |\n+----------+\n");
  return WarnOrReturnError(PrintPairings(kAll, o.home), &stop);
}

// The URI must equal a listed one exactly. A failed read of the pairings and a URI that is not
// among them both end with code 5. The POSIX mode is the one field fetched through a cloud client;
// the others come from the local listing.
Status Info(Options& o) {
  o.s.Stop();
  if (o.args.size() != 1)
    return Status::Exit(2, "[Error] Invalid arguments.\nRun 'tovimgr info -h' for details.");
  std::vector<PairedURI> pairings;
  size_t width;
  Status status = ReadPairings(kAll, o.home, &pairings, &width);
  for (const auto& p : pairings) {
    if (status && p.URI == o.args[0] && G().json) {
      nlohmann::ordered_json e;
      e["URI"] = p.URI;
      e["credential_file_name"] = p.Cred;
      e["created_time"] = Rfc3339Local(p.Ctime_ns);
      e["billing_type"] = p.Billing;
      e["posix_mode"] = PairedPosixMode(o.home, p);
      std::printf("%s\n",
                  e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
      return Status::Ok();
    }
    if (status && p.URI == o.args[0]) {
      std::printf("URI             :  %s\n", p.URI.c_str());
      std::printf("Credential file :  %s\n", p.Cred.c_str());
      std::printf("Creation time   :  %s\n", UtcText(p.Ctime_ns).c_str());
      std::printf("Billing         :  %s\n", p.Billing.c_str());
      std::printf("POSIX mode      :  %s\n", PairedPosixMode(o.home, p).c_str());
      return Status::Ok();
    }
  }
  return Status::Exit(5, "Remote URI " + o.args[0] + " has not been paired");
}

// Reads the bucket records of s3 and gs one by one and prints a row for each that has billing set
// up. Records for which CheckBilling or LocalURIToURI gives false are passed over. A directory
// that cannot be listed ends the command with a message but still with success.
Status Billing(Options& o) {
  o.s.Stop();
  if (!o.args.empty())
    return Status::Exit(2, "[Error] Invalid arguments.\nRun 'tovimgr billing -h' for details.");
  std::printf("\n+-------------------------+\n| Requester pays pairings |\n"
              "+-------------------------+\n");
  std::printf("%-40s %-40s %-40s\n", "Buckets", "Billing (Project ID)", "Credentials");
  std::printf("%-40s %-40s %-40s\n", "-------", "--------------------", "-----------");
  int rows = 0;
  for (const std::string prov : {"s3", "gs"}) {
    std::vector<std::string> names;
    const std::string dir = o.home + prov + "/bucketstore/";
    if (!ListNames(dir, &names)) {
      std::printf("Cannot read Quillbridge's credentials store. Are you sure it exists?\n");
      return Status::Ok();
    }
    for (const auto& name : names) {
      std::string cred, billing, uri;
      if (!CheckBilling(o.home, dir + name, &cred, &billing) || !LocalURIToURI(name, &uri))
        continue;
      // On s3 the billing value has to be "requester" and is shown as "enabled"; on gs the value
      // itself is shown, under the Project ID heading.
      if (prov == "s3" && billing != "requester")
        continue;
      std::printf("%-40s %-40s %-40s\n", uri.c_str(), prov == "s3" ? "enabled" : billing.c_str(),
                  BaseName(cred).c_str());
      ++rows;
    }
  }
  // A row of dashes stands for an empty result, so the table is not left with headings alone.
  if (rows == 0)
    std::printf("%-40s %-40s %-40s\n", "-", "-", "-");
  return Status::Ok();
}

Status Upgrade(Options& o) {
  o.s.Stop();
  if (!o.args.empty())
    return Status::Exit(2, "[Error] Invalid arguments.\nRun 'tovimgr upgrade -h' for details.");
  std::printf("No upgrade is required.\n");
  return Status::Ok();
}

// Probes what an s3 provider supports and writes the results as key=value lines into the
// credential file itself, which may be a stored one or any path given by the user. A URI of
// another provider returns success before a file is looked for.
Status DetectFeatures(Options& o) {
  o.s.Stop();
  if (o.args.empty() || o.args.size() > 2)
    return Status::Exit(2,
                        "[Error] Invalid arguments. Two arguments are required.\nRun 'tovimgr "
                        "detectfeatures -h' for details.");
  std::string prov, bucket;
  Status status = ProcessURI(o.args[0], &prov, &bucket);
  if (!status)
    return Status::Exit(2, status.text);
  if (prov != "s3")
    return Status::Ok();
  std::string path, display;
  // When IsValid accepts the argument for s3, it is used as a name in the store. Otherwise it is
  // taken as a path, made absolute and printed.
  if (o.args.size() == 2 && IsValid("s3", o.home, o.args[1])) {
    path = Join(o.home, "s3", "credstore", o.args[1]);
    display = o.args[1];
  } else if (o.args.size() == 2) {
    std::error_code ec;
    path = std::filesystem::absolute(o.args[1], ec).string();
    display = o.args[1];
    std::printf("%s\n", path.c_str());
    if (ec)
      std::printf("%s\n", ec.message().c_str());
  } else {
    std::string name;
    status = SelectCredfile({"s3"}, o.home, &name);
    if (!status)
      return status;
    path = Join(o.home, "s3", "credstore", name);
    display = name;
  }
  o.s.StartWithSuffix(" Verifying access to " + bucket + " using " + display);
  if (!PathExists(path)) {
    o.s.Stop();
    return Status::Exit(2, "[Error] File " + Quote(display) + " does not exist.");
  }
  std::unique_ptr<Cloud> client;
  status = ExamineCredfile(path, &client);
  // A missing client is what ends the command, and status only supplies the reason. A failed
  // examination that still leaves a client goes on to the bucket check.
  if (!client) {
    o.s.Stop();
    return Status::Exit(2, "[Error] Cannot use " + Quote(display) + " as a credential file" +
                               (status.text.empty() ? std::string(".") : ": " + status.text));
  }
  if (client->Provider() != "s3")
    return Status::Exit(2, "[Error] features detection is only available for s3 credentials");
  BucketInfo info;
  if (!client->AvailableBucket(bucket, o.s, &info)) {
    o.s.Stop();
    return Status::Exit(2, "[Error] Cannot access " + Quote(o.args[0]) + " using " +
                               Quote(display) +
                               ".\nPlease check your remote permissions or use an alternative "
                               "credential file.");
  }
  o.s.Stop();
  o.s.StartWithSuffix("Detecting S3 provider capabilities...");
  Features features;
  // Progress lines are flushed one at a time, so they show up while detection is still running,
  // also when the output goes to a pipe.
  DetectS3Features(*client, bucket, o.maxChunkSizeDetect, o.minChunkSizeSearchIterations, [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }, &features);
  o.s.Stop();
  o.s.StartWithSuffix("Saving capabilities to credentials file...");
  std::string content;
  if (PathExists(path) && !ReadFile(path, &content)) {
    std::printf("Failed opening file: %s", path.c_str());
    return Status::Exit(1, "[Error] can't open " + Quote(display) + ".\n");
  }
  // Splits at the first '=', so a value may contain one itself: "a=b=c" gives "a" and "b=c". A
  // line without '=' is a key with an empty value.
  auto split_key = [](const std::string& line) {
    const auto eq = line.find('=');
    std::string key = eq == std::string::npos ? line : line.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
    return std::make_pair(Trim(key), Trim(value));
  };
  // The other lines of the file are kept in their order, but blank lines are dropped and the rest
  // go through Trim.
  std::vector<std::string> kept;
  {
    std::stringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
      if (!Trim(line).empty())
        kept.push_back(Trim(line));
    }
  }
  std::stringstream caps(EncodeCaps(features));
  std::string cap;
  while (std::getline(caps, cap)) {
    // A key that is already in the file has its line replaced if the value differs, and a new key
    // is appended at the end. Lines with other keys stay as they are, and a second run with the
    // same results adds nothing. If a key stands on several lines, each of them gets the new
    // value.
    const auto [key, value] = split_key(cap);
    bool seen = false;
    for (auto& line : kept) {
      const auto [k, v] = split_key(line);
      if (k == key) {
        seen = true;
        if (v != value)
          line = cap;
      }
    }
    if (!seen)
      kept.push_back(cap);
  }
  std::string out;
  for (const auto& line : kept)
    out += line + "\n";
  // The whole file is written anew, so out must hold the credentials as well as the capabilities.
  status = AtomicWriteFile(path, out);
  o.s.Stop();
  if (!status) {
    std::printf("Failed writing to file: %s", status.text.c_str());
    return Status::Exit(1, "[error] unable to write to " + Quote(display) + "\n");
  }
  return Status::Ok();
}

// With "check" it looks for the newest version now. Without a word it makes no check of its own
// and works only from the version that Startup looked up, printing a line just when that one is
// newer than this program.
Status Updates(Options& o) {
  o.s.Stop();
  if (!o.args.empty()) {
    if (o.args.size() > 1 || o.args[0] != "check")
      return Status::Exit(2, "[Error] 'updates' takes only the word 'check'");
    bool newer;
    std::string version;
    // The caller reads the cache, not the exit code: a failed check still exits 0, but it is
    // said, with its reason, on standard error.
    const Status checked = CheckForUpdates(kProductVersion, &newer, &version);
    if (!checked)
      std::fprintf(stderr, "[Warning] No update check was made: %s\n", checked.text.c_str());
    return Status::Ok();
  }
  if (o.latest_version.empty())
    return Status::Exit(9, "[Error] No version check has been made yet: 'tovimgr updates check' "
                           "asks the update endpoint (TOVI_UPDATE_URL).");
  // A version that CompareSemver cannot handle counts as no news and ends with success. A cmp
  // above 0 means that the known version is the higher one.
  int cmp = 0;
  if (!CompareSemver(o.latest_version, kProductVersion, &cmp))
    return Status::Ok();
  if (cmp > 0) {
    // A variable that is set but empty is treated like one that is not set.
    const char* page = std::getenv("TOVI_RELEASE_URL");
    std::printf("toviFS: New version available. Get v%s at %s\n", o.latest_version.c_str(),
                page != nullptr && page[0] != '\0' ? page : "the Quillbridge release page");
  }
  return Status::Ok();
}

// Settles the switches and the store directory before a command runs. JSON output and -f each turn
// interactive mode off, so Select lists the choices and fails instead of asking. Only a -f given
// before the command name is seen here; the one after import or pair is left to ApplyLocalOptions.
Status Startup(Options& o) {
  if (G().json)
    G().interactive = false;
  if (G().force) {
    Println("[Warning] Option -i disabled (-f was set)");
    G().interactive = false;
  }
  o.latest_version.clear();
  std::string home;
  Status status = GetCredDir(&home);
  if (!status)
    return Status::Exit(1, WithError(status.text));
  // GetCredDir has to give a non-empty path on success, as back() needs a last character. The
  // slash added here is the one Join counts on.
  if (home.back() != '/')
    home += '/';
  o.home = home;
  status = LocalConfig(home);
  if (!status)
    return Status::Exit(1, WithError(status.text));
  // The result is not checked: latest_version was cleared above, and only Updates cares whether it
  // is still empty.
  VersionStoredLocally(kProductVersion, &o.latest_version);
  return Status::Ok();
}

// Shows a command's arguments by the names they stand for (URI, FILE, MODE) instead of the one
// "args" list that collects them.
class NamedArgumentsFormatter : public CLI::Formatter {
 public:
  // For positionals this and the two overrides below use the option text that Run sets from
  // kArgumentNames. Commands without an entry there, such as billing and upgrade, fall back to the
  // CLI11 form.
  std::string make_option_usage(const CLI::Option* opt) const override {
    if (opt->get_positional() && !opt->get_option_text().empty())
      return opt->get_option_text();
    return CLI::Formatter::make_option_usage(opt);
  }
  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
    if (is_positional && !opt->get_option_text().empty())
      return opt->get_option_text();
    return CLI::Formatter::make_option_name(opt, is_positional);
  }
  // Empty for a named positional, since its text already stands in the name column; the base class
  // would add the option text here and print it twice.
  std::string make_option_opts(const CLI::Option* opt) const override {
    if (opt->get_positional() && !opt->get_option_text().empty())
      return "";
    return CLI::Formatter::make_option_opts(opt);
  }
};

// Turns a command's Status into the exit code and prints its text on standard error. Text starting
// with '[' already carries a tag such as "[Warning]" and is left alone; other text gains "[Error]
// ".
int Finish(const Status& status) {
  if (status)
    return 0;
  // A failure always ends non-zero; one that carries no code of its own ends with 1.
  const int code = status.exit_code >= 0 ? status.exit_code : 1;
  std::string text = status.text;
  if (!text.empty() && text[0] != '[')
    text = WithError(text);
  if (!text.empty())
    std::fprintf(stderr, "%s\n", text.c_str());
  return code == 0 ? 1 : code;
}

// Answers the word help from argv first, then parses, refuses unknown options, handles -v, calls
// Startup and runs the command. Help, -v and option errors therefore work without a usable store
// directory. The umask is set before anything else, so files created during the run get no rights
// for group or others by default.
int Run(int argc, char** argv) {
  ::umask(077);
  Options o;
  CLI::App app{"Utility that manages user's credentials for cloud storage services",
               "tovimgr"};
  app.set_help_flag("-h,--help", "show help");
  bool version = false;
  app.add_flag("-v,--version", version, "print the version");
  Switches& g = G();
  app.add_flag("-j,--json", g.json, "Enables JSON output");
  app.add_flag("-c,--color", g.color, "enables color in output");
  app.add_flag("-i,--interactive", g.interactive,
               "asks for permission to replace entries and pairings");
  app.add_flag("-f,--force", g.force, "creates new pairings replacing any existing ones");
  app.add_option("-b,--billing", g.billing, "sets a billing project ID (for Google Storage only)");
  app.add_flag("-p,--progress", g.progress, "prints progress of the request");
  app.allow_extras();

  // One row supplies a subcommand's name, aliases, help texts and function. description has a
  // default, so a row may end early, as updates does. A hidden row is put into the empty group,
  // which CLI11 leaves out of the command list while the command still works.
  struct Command {
    const char* name;
    std::vector<std::string> aliases;
    bool hidden;
    const char* usage;
    Status (*action)(Options&);
    const char* description = "";
  };
  const Command commands[] = {
      {"detectfeatures", {}, true,
       "detects available features of an s3-compatible object storage provider", DetectFeatures,
       "Some S3-compatible providers don't implement the full array of S3 features. This command performsa detection routine to check which features are supported and their respective limits."},
      {"import", {}, false, "Imports a credential file for accessing a remote bucket/container",
       Import,
       "Specify a credential file that Quillbridge will use to access remote cloud services such as Amazon S3, Google Storage and Azure"},
      {"purge", {}, false,
       "Purges a credential file from Quillbridge credentials manager's credentials store", Purge,
       "Removes a credential file that Quillbridge uses to access remote cloud services such as Amazon S3, Google Storage and Azure"},
      {"pair", {"link"}, false, "Specifies what credentials to use when accessing a remote URI",
       Pair,
       "Links a remote URI with specific credentials. If the keyword public is provided the remote URI will be added\n   into Quillbridges credentials store as a public access bucket. Credential file must already be imported into Quillbridge's credentials store. Only exception\n   when pairing an az URI with a Shared access Signature (SAS). When second argument is left blank then a list\n   of the available credentials is printed for selection. The credential file may be named with or without its\n   extension (mycreds or mycreds.s3c).\n   A SAS given as the argument ('?sv=...&sig=...') is visible to every local user (ps) while the command runs:\n   give '-' to read it from standard input or '@FILE' to read it from the first line of FILE instead."},
      {"unpair", {"unlink"}, false,
       "Disengages the specified remote URI from a credential file/SAS", Unpair,
       "Unlinks a remote URI from a specific credential file/SAS. The URI must exist inside Quillbridge's credentials store. If no URI is provided\n    then a selection list is printed to stdout."},
      {"list", {"ls"}, false, "Displays imported credential files and pairings", List,
       "Available entries to list\n     - pairings: Displays all active pairings between buckets and imported credential files.\n     - creds: Displays all imported credentials files.\n   Combine clouds (s3, gs, az) using commas, but no spaces. For example 'list pairings s3,gs' will display all paired buckets in S3 and Google Storage."},
      {"setposix", {}, false, "Set bucket POSIX mode", SetPosix,
       "Stores a bucket's (or container's) POSIX mode in the bucket itself (S3 bucket tags, Google\n   bucket labels, Azure container metadata: \"toviposix\" and \"toviposixmetadata\"), where every\n   mount of the bucket reads it. MODE is one of:\n     true                      POSIX attributes on: modes, owners, times and links are kept\n     metadata                  on, and the attributes are also written as object metadata\n     permissive                attributes on in permissive mode\n     permissive-with-metadata  permissive, with the attributes also as object metadata\n     false                     attributes off: objects show the bucket's defaults\n     unset                     removes the bucket's setting"},
      {"info", {"inf"}, false, "Displays information on remote URI", Info,
       "Information about remote URI that exists inside Quillbridge's credentials store: its\n   credential file, creation time, billing and the POSIX mode the bucket stores (as setposix\n   names it, or \"not set\"; read from the bucket with the pairing's credentials). If the URI\n   is not paired no information is available."},
      {"billing", {"bill", "$"}, false,
       "Displays billing information on pairings of 'requester pays' buckets", Billing,
       "Currently only Amazon S3 and Google Storage support 'requester pays' buckets."},
      {"upgrade", {}, false, "Upgrades internal credentials store if required.", Upgrade,
       "Performs the necessary updates to the internal persistent credentials store that had remained unchanged across SW updates."},
      {"updates", {}, true, "Check for Quillbridge version update", Updates},
  };
  // What each command takes, for its usage line and its help.
  static const std::map<std::string, std::string> kArgumentNames = {
      {"detectfeatures", "CREDFILE"},
      {"import", "FILE"},
      {"purge", "[CREDFILE]"},
      {"pair", "URI [CREDFILE | public | ?SAS | - | @FILE]"},
      {"unpair", "[URI]"},
      {"list", "[pairings | creds] [CLOUDS]"},
      {"setposix", "URI MODE"},
      {"info", "URI"},
      {"updates", "[check]"},
  };
  app.formatter(std::make_shared<NamedArgumentsFormatter>());
  // Keyed by the subcommand's address, which stays valid because app owns its subcommands until
  // Run returns.
  std::map<CLI::App*, Status (*)(Options&)> actions;
  for (const auto& c : commands) {
    CLI::App* sub = app.add_subcommand(c.name, c.usage);
    for (const auto& a : c.aliases)
      sub->alias(a);
    if (c.hidden)
      sub->group("");
    sub->set_help_flag("-h,--help", "show help");
    if (c.description[0] != '\0')
      sub->footer(c.description);
    const std::string name = c.name;
    // o.args is a vector, so the parser accepts any number of values and the count is checked in
    // the command function.
    CLI::Option* positional = sub->add_option("args", o.args);
    if (const auto named = kArgumentNames.find(name); named != kArgumentNames.end())
      positional->option_text(named->second);
    if (name == "detectfeatures") {
      sub->add_option("--maxchunksize", o.maxChunkSizeDetect,
                      "overrides the maximum multipart upload chunk size to detect (default: "
                      "200MB)");
      sub->add_option("--searchiters", o.minChunkSizeSearchIterations,
                      "overrides how many iterations of a binary search to perform to find "
                      "minimum chunk size(default: 3 iterations)");
    } else if (name == "import" || name == "pair") {
      sub->add_flag("-f,--force", o.forceLocalOption,
                    name == "import" ? "creates new pairings replacing any existing ones"
                                     : "always creates new pairing replacing any existing one");
      sub->add_option("-b,--billing", o.billingLocalOption,
                      "sets a billing project ID (for Google Storage only)");
      if (name == "import")
        sub->add_option("-t,--concurrency", o.concurrency,
                        "sets the maximum number of concurrent import workers");
    }
    actions[sub] = c.action;
  }
  CLI::App* help = app.add_subcommand("help", "Shows a list of commands or help for one command");
  help->alias("h");
  help->add_option("args");

  // "help [COMMAND]" is answered before the parser runs: the parser would take the topic as a
  // command of its own, and a parsed command's help stands in for the whole program's.
  int first = 1;
  // Steps over leading options to find the command word. The scan halts at -b and --billing
  // because a value follows them: in "-b help list" the word "help" is a billing project, and the
  // parser has to deal with it.
  while (first < argc && argv[first][0] == '-' && std::strcmp(argv[first], "-b") != 0 &&
         std::strcmp(argv[first], "--billing") != 0)
    ++first;
  // check_name accepts aliases too, so "h" works like "help", and the topic may be "ls" instead of
  // "list".
  if (first < argc && help->check_name(argv[first])) {
    if (first + 1 >= argc) {
      std::printf("%s", app.help().c_str());
      return 0;
    }
    for (const auto& [command, action] : actions)
      if (command->check_name(argv[first + 1])) {
        std::printf("%s", command->help().c_str());
        return 0;
      }
    std::fprintf(stderr, "[Error] No help topic for '%s'. Run 'tovimgr help' for the commands.\n",
                 EscapedForDisplay(argv[first + 1]).c_str());
    return 3;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  // Extras are let through the parser only so that an unknown command gets its own message
  // below; an option that neither the program nor its command takes is a typo, never passed
  // over.
  std::vector<std::pair<std::string, std::string>> unknown;  // (option, command)
  // remaining(false) returns only what the program itself left over. Subcommands are asked one at
  // a time below, so the message can name the command. A lone "-" is not counted as an option.
  for (const std::string& extra : app.remaining(false))
    if (extra.size() > 1 && extra[0] == '-')
      unknown.emplace_back(extra, "");
  for (CLI::App* sub : app.get_subcommands())
    for (const std::string& extra : sub->remaining())
      if (extra.size() > 1 && extra[0] == '-')
        unknown.emplace_back(extra, sub->get_name());
  if (!unknown.empty()) {
    // Only the first unknown option is reported, with those of the program before those of a
    // command.
    const auto& [option, command] = unknown.front();
    std::fprintf(stderr, "[Error] Unknown option '%s'%s. Run 'tovimgr help%s' for the options.\n",
                 EscapedForDisplay(option).c_str(),
                 command.empty() ? "" : (" for '" + command + "'").c_str(),
                 command.empty() ? "" : (" " + command).c_str());
    return 3;
  }
  if (version) {
    std::printf("%s\n", kVersionText);
    return 0;
  }
  Status status = Startup(o);
  // Without a usable store directory the help goes to standard output and the reason to standard
  // error, even when no command was given.
  if (!status) {
    std::printf("%s", app.help().c_str());
    return Finish(status);
  }
  // The first parsed subcommand found in actions decides the exit code and returns, so at most one
  // command function runs per call.
  for (auto* sub : app.get_subcommands()) {
    if (sub == help) {
      std::printf("%s", app.help().c_str());
      return 0;
    }
    const auto it = actions.find(sub);
    if (it != actions.end()) {
      const Status result = it->second(o);
      o.s.Stop();  // the spinner line goes before anything else is printed
      return Finish(result);
    }
  }
  // Reached when no subcommand was parsed. A leftover word is then an unknown command and ends
  // with code 3, while no word at all prints the help and ends with success.
  const auto extras = app.remaining();
  if (!extras.empty()) {
    std::fprintf(stderr, "[Error] Unknown command '%s'. Run 'tovimgr help' for the commands.\n",
                 EscapedForDisplay(extras[0]).c_str());
    return 3;
  }
  std::printf("%s", app.help().c_str());
  return 0;
}

}  // namespace

// Last stop for exceptions derived from std::exception, such as those of the standard library or
// the JSON library: the message goes to standard error and the exit code is 1.
int RunApp(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[Error] %s\n", e.what());
    return 1;
  }
}

}  // namespace tovi::mgr
