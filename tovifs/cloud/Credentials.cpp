// The credential-file grammar and its effects on Credentials.
#include "tovifs/cloud/Credentials.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <set>

#include <nlohmann/json.hpp>

#include "cloudapi/gcs/GcsCredentials.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/TrustedFile.h"

namespace tovi {
namespace {

// Drops each space character wherever it stands, so "my key" becomes "mykey". Tabs and other
// whitespace stay in the text.
std::string WithoutSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ' ') {
      out.push_back(c);
    }
  }
  return out;
}

std::string Upper(std::string text) {
  for (char& c : text) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char can hold for bytes above 127.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

std::string WithoutQuotes(std::string text) {
  // Removes each double quote, inside the text as well as at its ends. std::remove only shifts the
  // kept characters forward, and erase then cuts off the leftover tail.
  text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
  return text;
}

// An unknown bare word is shown only when it looks like an option word; anything else may be
// a pasted secret and is not written to the log.
bool LooksLikeOptionWord(std::string_view word) {
  // Only lowercase letters, '-' and '_' pass, so callers lowercase the word first. One digit or
  // punctuation mark is enough to fail it: "no-ssl" passes, "abc123" and "{" do not.
  if (word.empty() || word.size() > 40) {
    return false;
  }
  return std::all_of(word.begin(), word.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || c == '-' || c == '_'; });
}

// Ties an option index to the Credentials flag it turns on. The pointer to member lets one loop in
// LoadS3CredentialsFile set whichever flag belongs to an option.
struct Feature {
  int index;
  bool Credentials::*flag;
  const char* message;
};

// LoadS3CredentialsFile walks this table after all lines are read, so the messages come in table
// order and once each, however often an option is repeated. An option added here also needs a case
// there that inserts its index into the feature set.
constexpr Feature kFeatures[] = {
    {kOptNoDeleteObjects, &Credentials::no_delete_objects, "S3 feature disabled: DeleteObjects"},
    {kOptNoObjectTagging, &Credentials::no_object_tagging, "S3 feature disabled: ObjectTagging"},
    {kOptNoObjectAcl, &Credentials::no_object_acl, "S3 feature disabled: ObjectACL"},
    {kOptDirectoryMarker, &Credentials::directory_markers, "S3 feature enabled: Directory Markers"},
    {kOptNoRemoteCopy, &Credentials::no_remote_copy, "S3 feature disabled: Remote Copy"},
    {kOptIgnoreEmptyPrefixes, &Credentials::ignore_empty_prefixes,
     "S3 feature enabled: Invalid dir detection"},
    {kOptNoBackgroundListing, &Credentials::no_background_listing,
     "S3 feature disabled: background listing"},
    {kOptListingIncreasedTimeout, &Credentials::listing_increased_timeout,
     "S3 feature enabled: listing with increased timeout"},
};

void WarnLooseMode(const std::string& path) {
  struct stat st {};
  // Any permission bit for group or others triggers the warning: mode 0640 warns and 0600 does
  // not. A failing stat is passed over silently, and the warning never stops the load.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    LogPrintf(kLogWarning, "Credential file %s is readable by other users (mode %03o)",
              path.c_str(), static_cast<unsigned>(st.st_mode & 0777));
  }
}

// Options that both readers apply the same way (19 to 25, and the transport switches).
bool ApplyCommonOption(int option, const std::string& line, Credentials& c) {
  switch (option) {
    case kOptSkipSslVerify:
      c.skip_ssl_verify = true;
      return true;
    case kOptNoSsl:
      c.no_ssl = true;
      return true;
    case kOptMinPartSize:
      c.min_part_size_mb = CredentialInteger(line);
      return true;
    case kOptMaxPartSize:
      c.max_part_size_mb = CredentialInteger(line);
      return true;
    case kOptPartSize:
      c.part_size_mb = CredentialInteger(line);
      return true;
    case kOptPartIncInterval:
      c.part_inc_interval = CredentialInteger(line);
      return true;
    case kOptPosix:
      // Any value that CredentialBoolean does not know as true gives Disabled, not NotSet.
      // IsPosixEnabled then no longer falls back to the global switch for these credentials.
      c.posix_mode = CredentialBoolean(line) ? Credentials::Enabled : Credentials::Disabled;
      LogPrintf(kLogTrace, "Credentials posix mode is %s", PosixModeLogName(c.posix_mode));
      return true;
    case kOptMaxPathElement:
      // Out-of-range input is pulled to the nearest limit: 10 becomes 20 and 9999 becomes 4096. A
      // value without digits reads as 0 and so also ends at 20.
      c.max_path_element_size = std::clamp(CredentialInteger(line), 20, 4096);
      LogPrintf(kLogTrace, "max_path_element_size set to %d", c.max_path_element_size);
      // The split point lies three below the element limit but never under 20: a limit of 255
      // gives 252, while a limit of 20 gives 20 rather than 17.
      c.split_at = static_cast<uint32_t>(std::max(20, c.max_path_element_size - 3));
      LogPrintf(kLogTrace, "split_at set to %d", static_cast<int>(c.split_at));
      return true;
    case kOptMaxPath:
      c.max_path_size = std::clamp(CredentialInteger(line), 256, 4096);
      LogPrintf(kLogTrace, "max_path_size set to %d", c.max_path_size);
      return true;
    default:
      return false;
  }
}

// The credential file's text; false (bucket_store_found cleared) when it cannot be read or
// is refused (then also `refused` set and an ERROR line naming it).
// Logs a refusal at ERROR the first time it is met: the client and the mount's message read
// the same file, and each said it again.
void LogRefusalOnce(const std::string& text) {
  static std::mutex mutex;
  static std::set<std::string> said;  // guarded by mutex
  std::lock_guard<std::mutex> lock(mutex);
  // insert reports true in second only when the text is new, so the whole message is the key: the
  // same path refused for another reason is logged again.
  if (said.insert(text).second) {
    LogPrintf(kLogError, "%s", text.c_str());
  }
}

// Says once per text, on standard error and in the log, that a credential file gives anonymous
// access.
void NoteAnonymousOnce(const std::string& text) {
  static std::mutex mutex;
  static std::set<std::string> said;  // guarded by mutex
  {
    // The lock covers only the set. It is released before the output below, so a slow standard
    // error does not hold up other threads that note a different file.
    std::lock_guard<std::mutex> lock(mutex);
    if (!said.insert(text).second) {
      return;
    }
  }
  std::fprintf(stderr, "tovifs: warning: %s\n", text.c_str());
  LogPrintf(kLogWarning, "%s", text.c_str());
}

// Gets the whole file through ReadTrustedFile and sorts failures into two kinds. An empty path or
// a missing file only clears bucket_store_found; any other failure also fills refused, using the
// reason left in why.
bool ReadCredentialText(const std::string& path, Credentials& credentials, std::string* text) {
  std::string why;
  if (path.empty() || !ReadTrustedFile(path, TrustedFileRule{}, text, &why)) {
    // errno is saved at once because the string work and logging that follow may overwrite it. It
    // is consulted only when the path is not empty, that is, when ReadTrustedFile has actually
    // run.
    const int error = errno;
    credentials.bucket_store_found = false;
    if (!path.empty() && error != ENOENT) {
      credentials.refused = "the credential file " + path + " is refused: it " + why;
      LogRefusalOnce(credentials.refused);
    }
    return false;
  }
  return true;
}

// What a read of a credential file's lines found beside the options it applied.
struct LineCheck {
  // Lines are counted from 1, so 0 is free to mean that no bad line was found.
  int first_bad = 0;  // the first line that is no option, no "key = value" and no comment
  int settings = 0;   // lines that set an option this reader knows
};

// Refuses the file (no client, no default endpoint standing in) with `why`, logged at ERROR.
void RefuseCredentialFile(const std::string& path, Credentials& credentials,
                          const std::string& why) {
  credentials.bucket_store_found = false;
  credentials.refused = "the credential file " + path + " is refused: " + why;
  LogRefusalOnce(credentials.refused);
}

// Refuses the file when a line of it was neither "key = value" nor an option word; true then.
bool RefusedForABadLine(const std::string& path, Credentials& credentials,
                        const LineCheck& check) {
  if (check.first_bad == 0) {
    return false;
  }
  RefuseCredentialFile(path, credentials,
                       "line " + std::to_string(check.first_bad) +
                           " is neither \"key = value\" nor a known option word");
  return true;
}

// Drives both loaders: it reads the text, resolves each line with LookupOption and hands
// recognised options to apply together with the line. Without a check object, bad lines are passed
// over and nothing is counted. False means the file could not be read and apply was never called.
template <class Apply>
bool ReadLines(const std::string& path, Credentials& credentials, Apply apply,
               LineCheck* check = nullptr) {
  std::string text;
  if (!ReadCredentialText(path, credentials, &text)) {
    return false;
  }
  std::istringstream in(text);
  WarnLooseMode(path);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // std::getline removes only the '\n', so a file with CRLF endings leaves a '\r' here.
    // WithoutSpaces would not strip it, and it would end up as the last character of a key or
    // secret.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    // LookupOption rewrites its argument to a lowercased name without the value. Working on a copy
    // keeps line intact for apply, since secrets are case-sensitive.
    std::string key = line;
    const int option = LookupOption(key, number);
    if (option == kOptComment || option == kOptIgnored) {
      // An unknown "key = value" or option word is passed over (a newer option, another
      // tool's such as tovimgr's capability words); a line that is neither means the file is
      // something else (JSON, a pasted key).
      if (check != nullptr && check->first_bad == 0 && option == kOptIgnored && !key.empty() &&
          line.find('=') == std::string::npos && !LooksLikeOptionWord(key)) {
        // key is already lowercased and stripped of spaces here. A lone "{" or a bare word with
        // digits counts as bad, while "some-new-flag" and "foo=1" do not. Only the first such line
        // is kept for the message.
        check->first_bad = number;
      }
      continue;
    }
    if (check != nullptr) {
      ++check->settings;
    }
    apply(option, line);
  }
  return true;
}

}  // namespace

const char* PosixModeLogName(int32_t mode) {
  return mode == Credentials::Enabled ? "enabled" : "disabled";
}

// Maps the accepted spellings to option indices; the last field says whether an '=' is required.
// Keys must be written in lowercase and without spaces, because LookupOption normalises the line
// that way before comparing. The static table is built on the first call.
const std::vector<CredentialOptionEntry>& CredentialOptionTable() {
  static const std::vector<CredentialOptionEntry> table = {
      {kOptAccessKey, {"aws_access_key_id", "awsaccesskeyid", "azure_storage_access_key"}, true},
      {kOptSecretKey, {"aws_secret_access_key", "awssecretaccesskey", "awssecretkey"}, true},
      {kOptSessionToken, {"aws_session_token"}, true},
      {kOptSessionExpiration, {"aws_session_expiration", "x_security_token_expires"}, true},
      {kOptEndpoint, {"aws_endpoint", "awsendpoint", "endpoint"}, true},
      {kOptHost, {"host"}, true},
      {kOptRegion, {"aws_region", "awsregion", "region"}, true},
      {kOptAzureAccount, {"azure_storage_account"}, true},
      {kOptPathStyle, {"pathstyle", "path-style"}, false},
      {kOptSkipSslVerify, {"no-verify-ssl", "skip-ssl", "skipssl"}, false},
      {kOptNoSsl, {"disable-ssl", "no-ssl", "nossl"}, false},
      {kOptNoDeleteObjects, {"no-delete-objects", "nodeleteobjects"}, false},
      {kOptNoObjectTagging, {"no-object-tagging", "noobjecttagging"}, false},
      {kOptNoObjectAcl, {"no-object-acl", "noobjectacl"}, false},
      {kOptDirectoryMarker, {"directory-marker", "directorymarker"}, false},
      {kOptNoRemoteCopy, {"no-remote-copy", "noremotecopy"}, false},
      {kOptIgnoreEmptyPrefixes, {"ignore-empty-prefixes", "ignoreemptyprefixes"}, false},
      {kOptMinPartSize, {"min-part-size-mb"}, true},
      {kOptMaxPartSize, {"max-part-size-mb"}, true},
      {kOptPartSize, {"part-size-mb"}, true},
      {kOptPartIncInterval, {"part-inc-interval"}, true},
      {kOptPosix, {"posix"}, true},
      {kOptMaxPathElement, {"max-path-element"}, true},
      {kOptMaxPath, {"max-path"}, true},
      {kOptWriteCondition, {"write-condition"}, true},
      {kOptNoBackgroundListing, {"no-background-listing"}, false},
      {kOptNoParallelListing, {"no-parallel-listing"}, false},
      {kOptListingIncreasedTimeout, {"listing-increased-timeout"}, false},
  };
  return table;
}

// Resolves one line to an option index and leaves the bare, lowercased option name in line.
// Comments are left with their case and text, only without spaces. The caller must keep its own
// copy if it needs the value afterwards.
int LookupOption(std::string& line, int line_number) {
  const std::vector<CredentialOptionEntry>& table = CredentialOptionTable();
  line = WithoutSpaces(line);
  if (line.empty()) {
    return kOptIgnored;
  }
  if (line[0] == '#') {
    return kOptComment;
  }
  for (char& c : line) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const size_t equals = line.find('=');
  const bool has_value = equals != std::string::npos;
  if (has_value) {
    // The value is cut off before matching and logging, so from here on line can hold only the
    // name: "region=eu" becomes "region".
    line.resize(equals);
  }
  for (const CredentialOptionEntry& entry : table) {
    // A bare "posix" or "write-condition" does not match, because those entries need a value.
    // Entries that need none match with or without an '='.
    if (entry.needs_value && !has_value) {
      continue;
    }
    for (const std::string& key : entry.keys) {
      if (key == line) {
        LogPrintf(kLogTrace, "Found option [%s]", key.c_str());
        return entry.index;
      }
    }
  }
  // Only the option name: the value (after '=') is never shown, and a bare word that does not
  // look like an option name may be a pasted secret.
  const bool showable = LooksLikeOptionWord(line);
  const std::string shown = showable ? line : std::string("<redacted>");
  // A line_number of 0 or less marks a caller with no position to report, and the message then
  // leaves it out.
  if (line_number > 0) {
    LogPrintf(kLogWarning, "Unknown option [%s] in line %d", shown.c_str(), line_number);
  } else {
    LogPrintf(kLogWarning, "Unknown option [%s]", shown.c_str());
  }
  return kOptIgnored;
}

// Returns everything after the first '=', so further '=' characters survive: "key=ab/c==" gives
// "ab/c==". This matters for base64 secrets, which may end in padding. A line without '=' gives an
// empty string.
std::string CredentialWholeRest(std::string_view line) {
  const size_t equals = line.find('=');
  return equals == std::string_view::npos ? std::string() : WithoutSpaces(line.substr(equals + 1));
}

// Stops at a second '=', unlike CredentialWholeRest: "region=a=b" gives "a". It suits names such
// as a region, host or account, which hold no '='.
std::string CredentialOneField(std::string_view line) {
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) {
    return std::string();
  }
  std::string_view rest = line.substr(equals + 1);
  const size_t next = rest.find('=');
  if (next != std::string_view::npos) {
    rest = rest.substr(0, next);
  }
  return WithoutSpaces(rest);
}

bool CredentialBoolean(std::string_view line) {
  // Case and spaces do not matter, so "posix = Yes" is true. Anything outside the list below,
  // including an empty value or "on", is false.
  std::string value = CredentialWholeRest(line);
  for (char& c : value) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  static const std::set<std::string> kTrue = {"true", "t", "yes", "y", "enabled", "enable", "1"};
  return kTrue.count(value) != 0;
}

// Accepts seconds since the epoch or a UTC timestamp such as "1970-01-02T00:00:00Z", which gives
// 86400. The result 0 stands for empty or unreadable text, so a caller cannot tell it from a
// literal 0.
int64_t ParseExpirationTime(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Twelve digits always fit in a long long, so std::stoll cannot throw here; longer digit
    // strings count as unreadable.
    return text.size() <= 12 ? std::stoll(std::string(text)) : 0;
  }
  std::tm tm{};
  char tail[16] = {};
  const std::string copy(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The six numbers must all be read, which is why n below 6 fails, while the tail is optional.
  // "%15s" leaves room for the terminator in the 16-byte buffer.
  const int n = std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%15s", &year, &month, &day,
                            &hour, &minute, &second, tail);
  if (n < 6 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60) {
    return 0;
  }
  std::string rest = tail;
  // Fractional seconds are skipped, not rounded: a tail of ".123Z" leaves "Z".
  if (!rest.empty() && rest[0] == '.') {
    size_t i = 1;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
      ++i;
    }
    rest = rest.substr(i);
  }
  // Only UTC is accepted, written as "Z", "+00:00" or with no zone at all. An offset such as
  // "+02:00" is rejected instead of being read as the wrong instant.
  if (!rest.empty() && rest != "Z" && rest != "+00:00") {
    return 0;
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // std::tm counts years from 1900 and months from 0, hence the subtractions above. timegm reads
  // the fields as UTC whatever the local time zone is, which mktime would not do.
  return static_cast<int64_t>(::timegm(&tm));
}

// Reads an optional sign and the leading digits, then stops: "64MB" gives 64 and "abc" gives 0.
// Every negative number is reduced to -1, so "-5" gives -1, while "-0" gives 0.
int32_t CredentialInteger(std::string_view line) {
  const std::string value = CredentialWholeRest(line);
  size_t i = 0;
  bool negative = false;
  if (i < value.size() && (value[i] == '-' || value[i] == '+')) {
    negative = value[i] == '-';
    ++i;
  }
  int64_t number = 0;
  bool digits = false;
  for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
    digits = true;
    // Capping after each digit keeps the 64-bit product from overflowing on long input:
    // "99999999999" ends at INT32_MAX.
    number = std::min<int64_t>(number * 10 + (value[i] - '0'), INT32_MAX);
  }
  if (!digits) {
    return 0;
  }
  return negative && number != 0 ? -1 : static_cast<int32_t>(number);
}

// Applies the file in two stages. Most values go into c as their lines are met, while choices that
// a host line can also influence are collected and settled after the last line, so the order of
// lines in the file does not decide them.
void LoadS3CredentialsFile(const std::string& path, Credentials& c) {
  bool write_condition_seen = false;
  bool write_condition_value = false;
  bool parallel_seen = false;
  bool parallel_value = false;
  std::set<int> features;
  {
    std::string probe;
    // Checks that the file can be read before write_condition is switched on below, so a missing
    // or refused file leaves that field as it was.
    if (!ReadCredentialText(path, c, &probe)) {
      return;
    }
  }
  c.write_condition = true;
  LineCheck check;
  const bool opened = ReadLines(path, c, [&](int option, const std::string& line) {
    // Shared options are consumed first, so the switch below sees only what ApplyCommonOption
    // turned down.
    if (ApplyCommonOption(option, line, c)) {
      return;
    }
    switch (option) {
      case kOptAccessKey:
        c.access_key_id = CredentialWholeRest(line);
        break;
      case kOptSecretKey:
        c.secret_access_key = CredentialWholeRest(line);
        break;
      case kOptSessionToken:
        c.session_token = CredentialWholeRest(line);
        break;
      case kOptSessionExpiration:
        c.session_expiration = ParseExpirationTime(CredentialWholeRest(line));
        if (c.session_expiration == 0) {
          LogPrintf(kLogWarning, "Unreadable session expiration time: the credentials count as "
                                 "expired");
          // A time that parses to 0 is replaced by 1, one second after the epoch and so long past.
          // An unreadable time therefore cannot pass for a session without an expiry.
          c.session_expiration = 1;
        }
        break;
      case kOptEndpoint:
        c.endpoint = CredentialWholeRest(line);
        break;
      case kOptRegion:
        c.region = CredentialOneField(line);
        break;
      case kOptPathStyle:
        c.path_style = true;
        break;
      case kOptHost: {
        // Naming a host turns conditional writes off; only the VARKO branch below turns them back
        // on. An explicit write-condition line still overrides either result once all lines are
        // read.
        c.write_condition = false;
        // Uppercasing makes the comparisons below independent of case. The first names must match
        // in full, the later ones may appear anywhere in the value: "my-ibm-store" is taken as
        // Ibm, while "minio2" is Unrecognized.
        const std::string host = Upper(CredentialOneField(line));
        LogPrintf(kLogTrace, "Non aws host found: %s", host.c_str());
        const auto contains = [&host](const char* word) {
          return host.find(word) != std::string::npos;
        };
        if (host == "VIPR") {
          c.host_kind = Credentials::Vipr;
        } else if (host == "MINIO") {
          c.host_kind = Credentials::Minio;
          LogPrintf(kLogTrace, "Detected Minio");
          // Features implied by a host join the ones the file asks for. The set only grows, so no
          // other line in the file can take them back.
          features.insert(kOptDirectoryMarker);
        } else if (host == "CLEVERSAFE") {
          c.host_kind = Credentials::Cleversafe;
        } else if (host == "STORAGEGRID") {
          c.host_kind = Credentials::StorageGrid;
          LogPrintf(kLogTrace, "Detected StorageGRID");
        } else if (host == "WD-ACTIVESCALE") {
          c.host_kind = Credentials::WdActiveScale;
        } else if (host == "UPLOADSERVER") {
          c.host_kind = Credentials::GcsInterop;
          LogPrintf(kLogTrace, "Detected GCS S3 interoperability");
          features.insert(kOptNoDeleteObjects);
          features.insert(kOptNoObjectTagging);
        } else if (contains("SCALITY")) {
          c.host_kind = Credentials::Scality;
        } else if (contains("IBM")) {
          c.host_kind = Credentials::Ibm;
        } else if (contains("CLOUDIAN")) {
          c.host_kind = Credentials::Cloudian;
        } else if (contains("VARKO")) {
          c.host_kind = Credentials::Varko;
          LogPrintf(kLogTrace, "Detected VARKO");
          features.insert(kOptListingIncreasedTimeout);
          // Set directly rather than through the feature set, so that a
          // "no-parallel-listing=false" line can undo it after reading.
          c.no_parallel_listing = true;
          c.write_condition = true;
        } else {
          c.host_kind = Credentials::Unrecognized;
          LogPrintf(kLogDebug, "Using unrecognized host: %s", host.c_str());
        }
        break;
      }
      case kOptWriteCondition:
        write_condition_seen = true;
        write_condition_value = CredentialBoolean(line);
        break;
      case kOptNoParallelListing:
        parallel_seen = true;
        // The bare word means true. It needs its own test because CredentialBoolean reads a line
        // without '=' as false.
        parallel_value = line.find('=') == std::string::npos ? true : CredentialBoolean(line);
        break;
      case kOptNoDeleteObjects:
      case kOptNoObjectTagging:
      case kOptNoObjectAcl:
      case kOptDirectoryMarker:
      case kOptNoRemoteCopy:
      case kOptIgnoreEmptyPrefixes:
      case kOptNoBackgroundListing:
      case kOptListingIncreasedTimeout:
        // Only recorded here; the flags themselves are set from kFeatures once the file has been
        // accepted.
        features.insert(option);
        break;
      default:
        break;
    }
  }, &check);
  if (!opened) {
    return;
  }
  if (RefusedForABadLine(path, c, check)) {
    return;
  }
  // A file with only comments or unknown options is refused, since it would otherwise pass as
  // anonymous access. A file whose name starts with "_public_." may be empty of settings.
  if (check.settings == 0 && !IsPublicCredentialFile(path)) {
    RefuseCredentialFile(path, c, "it holds no settings (no aws_access_key_id, no endpoint)");
    return;
  }
  if ((c.access_key_id.empty() || c.secret_access_key.empty()) && !IsPublicCredentialFile(path)) {
    // Taken as anonymous access: reads of a public bucket work, and every write meets the
    // service's refusal, which a user must hear of at the start rather than at the first save.
    const std::string what =
        c.access_key_id.empty() == c.secret_access_key.empty()
            ? std::string("no aws_access_key_id and no aws_secret_access_key")
            : std::string(c.access_key_id.empty() ? "a secret key" : "aws_access_key_id") +
                  " but no " +
                  (c.access_key_id.empty() ? "aws_access_key_id" : "aws_secret_access_key");
    NoteAnonymousOnce("the credential file " + path + " has " + what +
                      ": its requests go unsigned (anonymous: writes will be refused)");
  }
  // Explicit settings are applied last so that they win over the host's defaults wherever they
  // stand in the file.
  if (write_condition_seen) {
    c.write_condition = write_condition_value;
  }
  if (parallel_seen) {
    c.no_parallel_listing = parallel_value;
  }
  LogPrintf(kLogDebug, "Write condition is %s", c.write_condition ? "enabled" : "disabled");
  LogPrintf(kLogDebug, "Parallel listing is %s", c.no_parallel_listing ? "disabled" : "enabled");
  for (const Feature& feature : kFeatures) {
    if (features.count(feature.index) != 0) {
      c.*feature.flag = true;
      LogPrintf(kLogDebug, "%s", feature.message);
    }
  }
  if (c.host_kind == Credentials::Minio) {
    // Only a limit of exactly 1024 is lowered for MinIO; a file that sets max-path=900 keeps 900.
    if (c.max_path_size == 1024) {
      c.max_path_size = 1015;
    }
    if (c.max_path_element_size == 1024) {
      c.max_path_element_size = 255;
    }
  }
  // Half a key pair counts as none. Public files reach this too: they skip the warning above but
  // still become anonymous.
  if (c.access_key_id.empty() || c.secret_access_key.empty()) {
    c.anonymous = true;
  }
}

// Uses the same line reader as the S3 loader but takes only the key, account, endpoint and shared
// options; other known options are passed over without an error. Double quotes are stripped from
// the three text values.
void LoadAzureCredentialsFile(const std::string& path, Credentials& c) {
  LineCheck check;
  const bool opened = ReadLines(path, c, [&](int option, const std::string& line) {
    if (option == kOptAccessKey) {
      c.access_key_id = WithoutQuotes(CredentialWholeRest(line));
    } else if (option == kOptAzureAccount) {
      const std::string account = WithoutQuotes(CredentialOneField(line));
      // An empty value leaves an account name that was set earlier in place.
      if (!account.empty()) {
        c.account_name = account;
      }
    } else if (option == kOptEndpoint) {
      // The service the account lives on when it is not Azure's public one (Azurite).
      c.endpoint = WithoutQuotes(CredentialWholeRest(line));
    } else if (option == kOptSkipSslVerify || option == kOptNoSsl ||
               (option >= kOptMinPartSize && option <= kOptMaxPath)) {
      // The range test relies on the option indices from kOptMinPartSize to kOptMaxPath forming
      // one block. An index added inside it is sent here too and has no effect unless
      // ApplyCommonOption handles it.
      ApplyCommonOption(option, line, c);
    }
  }, &check);
  if (!opened) {
    return;
  }
  // The bad-line check comes first and ends the condition when it refuses, so its message is not
  // replaced by the one about a missing key.
  if (!RefusedForABadLine(path, c, check) && c.access_key_id.empty() &&
      !IsPublicCredentialFile(path)) {
    RefuseCredentialFile(path, c, "it has no account key (azure_storage_access_key)");
  }
}

// Tests only the last path component, and only its start: "/etc/_public_.cred" is public,
// "/etc/_public_/cred" is not. Without a slash, the whole path is the name.
bool IsPublicCredentialFile(const std::string& path) {
  const size_t slash = path.rfind('/');
  return path.compare(slash == std::string::npos ? 0 : slash + 1, 9, "_public_.") == 0;
}

// Returns an empty string for a usable key and otherwise a phrase that starts with "it", ready to
// follow the file's name. The checks go from coarse to fine so that the message names the simplest
// cause.
std::string GoogleKeyProblem(const std::string& text) {
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    return "it is empty";
  }
  // With exceptions turned off, a syntax error yields a discarded value rather than a throw, which
  // is why is_discarded is tested next.
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return "it is not JSON (a service-account key file is a JSON object)";
  }
  const gcs::Outcome<gcs::ServiceAccountInfo> info = gcs::ParseServiceAccountJson(text);
  return info.ok() ? std::string() : "it is no service-account key (" + info.message + ")";
}

}  // namespace tovi

#include "common/SharePersist/CommonCacheMetadataMap.h"
#include "tovifs/foundation/CloudOptions.h"

namespace tovi {

// The forced setting wins over everything, then the mode from the credentials, and the global
// switch counts only while that mode is NotSet. Explicitly disabled credentials thus stay off even
// when the global switch is on.
bool IsPosixEnabled(const Credentials& credentials, bool global_switch) {
  if (IsPosixForced()) {
    return true;
  }
  switch (credentials.posix_mode) {
    case Credentials::Enabled:
    case Credentials::EnabledWithMetadata:
    case Credentials::Permissive:
    case Credentials::PermissiveWithMetadata:
      return true;
    case Credentials::NotSet:
      return global_switch;
    default:
      return false;
  }
}

bool IsPosixEnabled(const Credentials& credentials, const PosixSettings* settings) {
  // Null settings count as a global switch that is off; the forced setting and the credentials'
  // own mode still apply.
  return IsPosixEnabled(credentials, settings != nullptr && settings->posix);
}

}  // namespace tovi
