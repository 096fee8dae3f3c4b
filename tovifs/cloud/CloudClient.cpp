// Client base: POSIX-mode resolution and the bucket store.
#include "tovifs/cloud/CloudClient.h"

#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/SharePersist/TransportRecord.h"
#include "tovifs/cloud/PairingLookup.h"
#include "tovifs/cloud/TrustedStore.h"
#include "tovifs/foundation/Directories.h"
#include "tovifs/foundation/ModulePath.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

// Callers test the result for emptiness alone, so a missing member, a member of another type and a
// document that is not an object all look alike to them.
std::string JsonString(const nlohmann::json& document, const char* key) {
  if (!document.is_object()) {
    return std::string();
  }
  const auto it = document.find(key);
  return it != document.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

int ParsePosixFlagValue(const char* text) {
  if (text == nullptr) {
    return 0;
  }
  static const char* const kOn[] = {"true", "t", "yes", "y", "enabled", "enforce", "enable", "1"};
  static const char* const kOff[] = {"false", "f", "no", "n", "disabled", "disable", "0"};
  for (const char* word : kOn) {
    if (strcasecmp(text, word) == 0) {
      return 1;
    }
  }
  for (const char* word : kOff) {
    if (strcasecmp(text, word) == 0) {
      return -1;
    }
  }
  // 0 stands for null as well as for an unknown word, so a misspelt marker acts like an absent
  // one.
  return strcasecmp(text, "permissive") == 0 ? 2 : 0;
}

// A metadata marker can only extend a mode the posix marker has already set. "permissive" with a
// true metadata marker gives 2, then Permissive, then PermissiveWithMetadata; a null posix marker
// with the same metadata stays NotSet, and "no" stays Disabled.
int32_t PosixModeFromMarkers(const char* posix, const char* metadata) {
  int32_t mode = Credentials::NotSet;
  switch (ParsePosixFlagValue(posix)) {
    case 1: mode = Credentials::Enabled; break;
    case -1: mode = Credentials::Disabled; break;
    case 2: mode = Credentials::Permissive; break;
    default: break;
  }
  // The null test has to come first: appending a null char pointer to a std::string is undefined.
  if (metadata != nullptr && CredentialBoolean(std::string("=") + metadata)) {
    if (mode == Credentials::Enabled) {
      mode = Credentials::EnabledWithMetadata;
    } else if (mode == Credentials::Permissive) {
      mode = Credentials::PermissiveWithMetadata;
    }
  }
  return mode;
}

CloudClient::CloudClient(CLOUDURI location, bool alt) : location_(std::move(location)), alt_(alt) {}

bool CloudClient::IsSentinelBucket() const {
  return location_.bucket == DefaultBucketName || location_.bucket == AltDefaultBucketName;
}

// Turns a location into a relative file name: for "az", account "acct" and container "data" give
// "az/bucketstore/acct_data.azc". A sentinel bucket gives the directory itself, ending in '/',
// which LoadBucketStore then probes as a directory. An empty result means that no file may be
// looked for.
std::string CloudClient::BucketStorePath(const CLOUDURI& location) const {
  const std::string& provider = location.scheme;
  const std::string directory = provider + "/bucketstore/";
  if (location.bucket == DefaultBucketName || location.bucket == AltDefaultBucketName) {
    return directory;
  }
  std::string name = location.bucket;
  if (provider == "s3" && IsS3AccessPointArn(name)) {
    // The credential manager names access-point records with ':' in place of the ARN's '/'.
    const size_t slash = name.find('/');
    if (slash != std::string::npos) {
      name[slash] = ':';
    }
  }
  if (provider == "az" && !location.leading.empty()) {
    if (!IsSafeStoreName(location.leading)) {
      return std::string();
    }
    name = location.leading + "_" + name;
  }
  // The check runs on the finished name, after '/' has become ':' and the account has been put in
  // front, so that what is checked is what goes into the path.
  if (!IsSafeStoreName(name)) {
    return std::string();
  }
  return directory + name + "." + provider + "c";
}

// Works on a copy and stores it back whole, so the mutex is not held while the file is read. A
// change another thread makes in between would be overwritten, hence the rule that loading happens
// before the client is shared. For a scheme with no grammar here the copy goes back unchanged.
void CloudClient::LoadCredentialsFile(const std::string& path) {
  Credentials credentials = GetCredentials();
  if (location_.scheme == "s3") {
    LoadS3CredentialsFile(path, credentials);
  } else if (location_.scheme == "az") {
    LoadAzureCredentialsFile(path, credentials);
  }
  SetCredentials(credentials);
}

// The resolved word is left alone. Before the first ResolvePosixMode, a marker found there still
// replaces this setting; after it, this setting stands and is what ResolvePosixMode returns.
void CloudClient::EnablePosix() {
  std::lock_guard<std::mutex> lock(mutex_);
  credentials_.posix_mode = Credentials::Enabled;
}

void CloudClient::DisablePosix() {
  std::lock_guard<std::mutex> lock(mutex_);
  credentials_.posix_mode = Credentials::Disabled;
}

int32_t CloudClient::ResolvePosixMode(const std::string& bucket_uri, int32_t stored_mode) {
  // 0 means not settled yet. Once settled, the answer is the current mode in the credentials
  // rather than the resolved word, so a later EnablePosix or DisablePosix counts.
  if (resolved_posix_mode_.load() != 0) {
    return GetCredentials().posix_mode;
  }
  int32_t resolved = 0;
  // NotSet is 3, not 0, so a stored "no marker" also counts as an answer and the bucket is not
  // asked again.
  if (stored_mode != 0) {
    LogPrintf(kLogTrace, "Bucket %s posix mode = using cached value", bucket_uri.c_str());
    resolved = stored_mode;
  } else {
    // Called without holding mutex_, which is not recursive: an override may therefore use
    // GetCredentials.
    resolved = GetBucketPosixMode(bucket_uri);
  }
  resolved_posix_mode_.exchange(resolved);
  const char* word = nullptr;
  switch (resolved) {
    case Credentials::Enabled: word = "enabled"; break;
    case Credentials::EnabledWithMetadata: word = "EnabledWithMetadata"; break;
    case Credentials::Permissive: word = "Permissive"; break;
    case Credentials::PermissiveWithMetadata: word = "PermissiveWithMetadata"; break;
    case Credentials::Disabled: word = "disabled"; break;
    default: break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // With NotSet there is no word and the mode from the credentials stays in force, yet the
  // resolved word is now 3, so the next call returns early.
  if (word != nullptr) {
    credentials_.posix_mode = resolved;
    LogPrintf(kLogTrace, "Bucket %s configured with posix mode = %s", bucket_uri.c_str(), word);
  } else {
    LogPrintf(kLogTrace,
              "Bucket %s cloud posix flag not found, using existing setting (global or "
              "credentials)",
              bucket_uri.c_str());
  }
  return credentials_.posix_mode;
}

// Fills a copy of the credentials and stores it on each way out. Sentinel buckets have no record
// of their own and get just bucket_store_found; a missing record clears that flag; a refused one
// also sets `refused`; a usable one goes on to its credential file.
void CloudClient::LoadBucketStore(const CLOUDURI& location, const std::vector<int>& priority) {
  Credentials c = GetCredentials();
  c.bucket = location.bucket;
  const std::string relative = BucketStorePath(location);
  // Without this return the path below would be the credentials directory itself.
  if (relative.empty()) {
    LogPrintf(kLogWarning, "Bucket name is not usable in the credential store: %s",
              location.bucket.c_str());
    c.bucket_store_found = false;
    SetCredentials(c);
    return;
  }
  const std::string directory = GetCredentialsDirectory(false);
  const std::string path = directory + relative;
  LogPrintf(kLogTrace, "Trying bucket store at: %s", path.c_str());
  if (location.bucket == DefaultBucketName) {
    // When other credential sources are in play, an existing but empty store directory must not
    // count as a store, so its entries are counted. If the manager's store is the single source
    // listed, existence is enough.
    if (location.scheme == "s3" &&
        !(priority.size() == 1 && priority[0] == kCredentialManagerStore)) {
      c.bucket_store_found = false;
      if (DIR* dir = ::opendir(path.c_str())) {
        int entries = 0;
        // "." and ".." normally make up two entries, so a third means at least one real one.
        // Counting stops there, however large the directory is.
        while (::readdir(dir) != nullptr && entries < 3) {
          ++entries;
        }
        c.bucket_store_found = entries >= 3;
        LogPrintf(kLogTrace, "Use manager: %s", c.bucket_store_found ? "true" : "false");
        ::closedir(dir);
      }
    } else {
      c.bucket_store_found = ::access(path.c_str(), F_OK) == 0;
    }
    SetCredentials(c);
    return;
  }
  if (location.bucket == AltDefaultBucketName) {
    c.bucket_store_found = false;
    SetCredentials(c);
    return;
  }
  // Just a missing file ends here, and it is not a refusal: `refused` stays as it was. Other
  // access errors go on to ReadPairingRecord.
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    LogPrintf(kLogWarning, "Failed to open bucket file: %s", path.c_str());
    c.bucket_store_found = false;
    SetCredentials(c);
    return;
  }
  // A record refused (or its credential path) leaves the bucket without credentials: nothing
  // of it is used, and no default endpoint stands in for it.
  nlohmann::json document;
  // Collects the complaint of whichever step below objects, so that one test decides on refusal.
  // If a record without "Credpath" draws no complaint, loading continues with an empty credential
  // path.
  std::string problem;
  std::string credential_path;
  if (ReadPairingRecord(directory, path, &document, &problem)) {
    credential_path = JsonString(document, "Credpath");
    if (!credential_path.empty()) {
      credential_path = StoreCredentialPath(directory, credential_path, &problem);
    } else {
      problem = PairingRecordWithoutCredentials(path, "", JsonString(document, "SAS"));
    }
  }
  if (!problem.empty()) {
    LogPrintf(kLogError, "%s", problem.c_str());
    c.bucket_store_found = false;
    c.refused = problem;
    SetCredentials(c);
    return;
  }
  c.bucket_store_found = true;
  const std::string region = JsonString(document, "Region");
  // A record without a region leaves the one already in the credentials.
  if (!region.empty()) {
    c.region = region;
  }
  c.sas = JsonString(document, "SAS");
  // A mode set earlier wins over the record's. The words are compared exactly, case included; any
  // other text leaves the mode unset.
  if (c.posix_mode == Credentials::NotSet || c.posix_mode == Credentials::None) {
    const std::string posix = JsonString(document, "posix");
    if (posix == "true") {
      c.posix_mode = Credentials::Enabled;
    } else if (posix == "false") {
      c.posix_mode = Credentials::Disabled;
    } else if (posix == "metadata") {
      c.posix_mode = Credentials::EnabledWithMetadata;
    } else if (posix == "permissive") {
      c.posix_mode = Credentials::Permissive;
    } else if (posix == "permissive-with-metadata") {
      c.posix_mode = Credentials::PermissiveWithMetadata;
    }
  }
  {
    // The record's fields and the credentials change under one lock. The block has to close before
    // LoadCredentialsFile, which takes the same mutex and starts from the credentials stored here.
    std::lock_guard<std::mutex> lock(mutex_);
    credential_path_ = credential_path;
    region_ = region;
    timestamp_ = JsonString(document, "Timestamp");
    billing_ = JsonString(document, "Billing");
    sas_ = c.sas;
    credentials_ = c;
  }
  LoadCredentialsFile(credential_path);
  c = GetCredentials();
  // If the region is still empty after the credential file was read, the pairing record's region
  // is put in, which may itself be empty.
  if (c.region.empty()) {
    c.region = region;
    SetCredentials(c);
  }
}

// The provider root is appended first, even when the store directory cannot be opened. A record
// that cannot be read costs a warning and its own entry, not the rest of the scan.
void CloudClient::ScanBucketStore(std::vector<std::shared_ptr<CloudList::TransportRecord>>& out,
                                  const std::string& provider) {
  const std::string prefix = provider + "://";
  out.push_back(std::make_shared<CloudList::TransportRecord>('D', prefix, ".", "", 0, 0));
  const std::string directory = GetCredentialsDirectory(false) + provider + "/bucketstore/";
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string file = entry->d_name;
    if (file == "." || file == "..") {
      continue;
    }
    // Cuts a four-character ending such as ".s3c" or ".azc": "logs.s3c" has 8 characters and keeps
    // 4, "logs". Names of three characters or fewer stay whole.
    const std::string name = file.size() > 3 ? file.substr(0, file.size() - 4) : file;
    nlohmann::json document;
    std::string problem;
    if (!ReadPairingRecord(GetCredentialsDirectory(false), directory + file, &document,
                           &problem)) {
      LogPrintf(kLogWarning, "%s", problem.c_str());
      continue;
    }
    const std::string stamp = JsonString(document, "Timestamp");
    uint64_t seconds = 0;
    // One character that is not a digit voids the whole stamp: "17x" gives 0, as does an empty
    // one. "1700" gives 1700 seconds, passed on as 1700000 milliseconds.
    for (char c : stamp) {
      if (c < '0' || c > '9') {
        seconds = 0;
        break;
      }
      seconds = seconds * 10 + static_cast<uint64_t>(c - '0');
    }
    out.push_back(std::make_shared<CloudList::TransportRecord>('D', prefix + name + "/", name, "",
                                                               0, seconds * 1000));
  }
  ::closedir(dir);
}

// The result is a path to try, not proof of a file: a configured path and the packaged one are
// returned unchecked. UsableCaCertificates does the check.
std::string CloudClient::FindCaCertificates() {
  LogPrintf(kLogTrace, "Attempting to find CaCerts.");
  const char* configured = std::getenv("TOVI_CRT_PATH");
  if (configured != nullptr && std::strcmp(configured, "default") != 0) {
    return configured;
  }
  struct Candidates {
    std::string program_dir;
    std::vector<std::string> paths;
  };
  // Built once per process, with initialization that C++ makes thread-safe. Whether each file
  // exists is still tested on every call.
  static const Candidates candidates = [] {
    Candidates c;
    c.program_dir = GetModulePathOr("./.");
    c.paths = {GetConfigDirectory(false) + "current/bin/etc/ssl/certs.crt",
               c.program_dir + "/../../../linux/common/ClientFS/certs.crt",
               c.program_dir + "/etc/ssl/certs/certs.crt"};
    return c;
  }();
  // TOVI_CRT_PATH set to "default" skips these candidates and goes straight to the packaged
  // bundle.
  if (configured == nullptr) {
    for (const std::string& path : candidates.paths) {
      if (::access(path.c_str(), F_OK) == 0) {
        LogPrintf(kLogDebug, "Using Certs: %s", path.c_str());
        return path;
      }
    }
  }
  const std::string& dir = candidates.program_dir;
  const auto ends_with = [&dir](const char* tail) {
    const size_t n = std::strlen(tail);
    return dir.size() >= n && dir.compare(dir.size() - n, n, tail) == 0;
  };
  // The three cases lead to the same place from different depths: "/opt/x", "/opt/x/bin" and
  // "/opt/x/bin/internal" all give "/opt/x/bin/internal/certs.crt".
  const std::string packaged = dir + (ends_with("internal") ? "/certs.crt"
                                      : ends_with("bin")    ? "/internal/certs.crt"
                                                            : "/bin/internal/certs.crt");
  LogPrintf(kLogTrace, "Looking for packaged CaCerts at %s.", packaged.c_str());
  return packaged;
}

// An empty result covers two cases the caller cannot tell apart: the system's store is to be used,
// or there is none. The log alone separates them.
std::string CloudClient::UsableCaCertificates() {
  const std::string ca = FindCaCertificates();
  if (!ca.empty() && ::access(ca.c_str(), R_OK) == 0) {
    LogPrintf(kLogDebug, "Certificates: %s", ca.c_str());
    return ca;
  }
  // Without a bundle of its own the HTTP layer verifies against the system's store, the normal
  // case on Linux: only a system without one is an error.
  static const char* const kSystemBundles[] = {"/etc/ssl/certs/ca-certificates.crt",
                                               "/etc/pki/tls/certs/ca-bundle.crt",
                                               "/etc/ssl/cert.pem", "/etc/ssl/certs"};
  const char* configured = std::getenv("TOVI_CRT_PATH");
  // Decides between a warning and a debug line: falling back matters to someone who named a
  // bundle. A variable set to empty text counts as named.
  const bool asked = configured != nullptr && std::strcmp(configured, "default") != 0;
  // The first readable entry merely proves that a system store exists; its path is logged but not
  // returned.
  for (const char* bundle : kSystemBundles) {
    if (::access(bundle, R_OK) == 0) {
      if (asked) {
        LogPrintf(kLogWarning, "TOVI_CRT_PATH '%s' cannot be read; using the system's certificates "
                  "(%s)", ca.c_str(), bundle);
      } else {
        LogPrintf(kLogDebug, "Certificates: the system's store (%s)", bundle);
      }
      return std::string();
    }
  }
  LogPrintf(kLogError, "TOVI: no certificates can be loaded ('%s' cannot be read and the system has "
            "no certificate store; install ca-certificates): HTTPS connections will fail",
            ca.c_str());
  return std::string();
}

// Looks at the first element alone, which ends at '/' or at the terminating NUL: "../x" gives 32,
// "..x" gives 16. Each test reads a further character only after the ones before it matched, so
// nothing past the NUL is read.
unsigned CloudClient::ClassifyPathElement(const char* text) {
  const auto ends = [](const char* p) { return *p == '\0' || *p == '/'; };
  if (text == nullptr || ends(text)) {
    return 32;
  }
  if (text[0] == '.' && ends(text + 1)) {
    return 32;
  }
  if (text[0] == '.' && text[1] == '.' && ends(text + 2)) {
    return 32;
  }
  static const char kHidden[] = ".\xF3\xBB\xBE\x80";
  // sizeof counts the terminating NUL, hence the 1 taken off. The whole name must match before the
  // character after it is examined; a longer name with this beginning is an ordinary 16.
  if (std::strncmp(text, kHidden, sizeof(kHidden) - 1) == 0 && ends(text + sizeof(kHidden) - 1)) {
    return 64;
  }
  return 16;
}

// Returns a copy because a reference would outlive the lock.
Credentials CloudClient::GetCredentials() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return credentials_;
}

// Replaces the whole record, so a caller changing one field starts from GetCredentials. The
// pairing-record fields are not touched.
void CloudClient::SetCredentials(const Credentials& credentials) {
  std::lock_guard<std::mutex> lock(mutex_);
  credentials_ = credentials;
}

// Empty until LoadBucketStore has accepted a record; a refused or missing record leaves the
// earlier value.
std::string CloudClient::CredentialPath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return credential_path_;
}

std::string CloudClient::Region() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return region_;
}

std::string CloudClient::Timestamp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timestamp_;
}

// "BucketOwner" until a record is accepted; after that the record's own text, which is empty if it
// has no "Billing".
std::string CloudClient::Billing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return billing_;
}

}  // namespace tovi
