// The settings record of one cloud client (keys, endpoint, service kind, switches, part-size
// overrides, POSIX mode, path limits) and the reader of the credential files that tovimgr
// stores for S3 and Azure.
//
// Credential file format (shared with tovimgr, which writes "<prov>/credstore/<name>.<prov>c"
// below the credentials directory): text lines, each "key = value" or a bare flag word.
// Spaces anywhere in a line are dropped; keys are case-insensitive; a line starting with '#'
// (after spaces) is a comment; a trailing CR is dropped. The keys are those of
// CredentialOptionTable() (for example "aws_access_key_id", "aws_secret_access_key",
// "aws_endpoint", "region", "host", "pathstyle", "no-verify-ssl", "disable-ssl",
// "azure_storage_account", "azure_storage_access_key", "posix", "no-remote-copy",
// "no-delete-objects"); other lines tovimgr adds ("no-multipart-upload", "min-chunk-size=N",
// ...) are read as unknown options and ignored. Google credential files are service-account
// JSON and do not use this grammar.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovi {

// A plain value type; copies are independent (thread-compatible).
struct Credentials {
  enum PosixMode : int32_t {
    None = 0,
    Disabled = 1,
    Enabled = 2,
    NotSet = 3,
    EnabledWithMetadata = 4,
    Permissive = 5,
    PermissiveWithMetadata = 6,
  };
  enum HostKind : int32_t {
    StorageGrid = 0,
    Scality = 1,
    Ibm = 2,
    Cloudian = 3,
    Vipr = 4,
    Aws = 5,
    Minio = 6,
    Cleversafe = 7,
    WdActiveScale = 8,
    GcsInterop = 9,
    Varko = 10,
    Unrecognized = 11,
  };

  std::string access_key_id;      // S3 access key id; Azure: the storage account key
  std::string secret_access_key;  // secret
  std::string session_token;      // secret
  // When temporary credentials stop being valid, seconds since the epoch; 0: never.
  int64_t session_expiration = 0;
  std::string account_name;
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string sas;                // secret (Azure shared access signature)
  int32_t host_kind = Aws;
  bool path_style = false;
  bool no_ssl = false;
  bool skip_ssl_verify = false;
  bool anonymous = false;
  bool bucket_store_found = false;
  std::string refused;  // why the pairing record or credential file was refused ("" if not)
  bool no_delete_objects = false;
  bool no_object_tagging = false;
  bool no_object_acl = false;
  bool directory_markers = false;
  bool no_remote_copy = false;
  bool ignore_empty_prefixes = false;
  bool no_parallel_listing = false;
  bool no_background_listing = false;
  bool listing_increased_timeout = false;
  int32_t min_part_size_mb = -1;
  int32_t max_part_size_mb = -1;
  int32_t part_size_mb = -1;
  int32_t part_inc_interval = -1;
  int32_t posix_mode = NotSet;
  bool write_condition = false;
  uint32_t split_at = 250;
  int32_t max_path_size = 1024;
  int32_t max_path_element_size = 1024;
};

// Option indexes of the credential-file table, and the two further classifier results.
enum CredentialOption : int {
  kOptAccessKey = 0,
  kOptSecretKey = 1,
  kOptEndpoint = 2,
  kOptRegion = 3,
  kOptPathStyle = 4,
  kOptSkipSslVerify = 5,
  kOptNoSsl = 6,
  kOptAzureAccount = 7,
  kOptHost = 8,
  kOptNoDeleteObjects = 9,
  kOptNoObjectTagging = 10,
  kOptNoObjectAcl = 11,
  kOptDirectoryMarker = 12,
  kOptNoRemoteCopy = 13,
  kOptIgnoreEmptyPrefixes = 14,
  kOptWriteCondition = 15,
  kOptNoBackgroundListing = 16,
  kOptNoParallelListing = 17,
  kOptListingIncreasedTimeout = 18,
  kOptMinPartSize = 19,
  kOptMaxPartSize = 20,
  kOptPartSize = 21,
  kOptPartIncInterval = 22,
  kOptPosix = 23,
  kOptMaxPathElement = 24,
  kOptMaxPath = 25,
  kOptSessionToken = 26,
  kOptComment = 27,
  kOptIgnored = 28,
  kOptSessionExpiration = 29,
};

struct CredentialOptionEntry {
  int index;
  std::vector<std::string> keys;
  bool needs_value;
};

// The option table, built once (thread-safe), in its fixed order.
const std::vector<CredentialOptionEntry>& CredentialOptionTable();

// Classifies one credential-file line: 0..26 and 29 an option, 27 a comment, 28 empty or
// unknown.
// `line` is modified (spaces dropped, lower-cased, cut before '='): pass a copy. An unknown
// key is logged as WARNING "Unknown option [<key>]" with the key only, never the value;
// `line_number` (when not 0) is added to that message.
int LookupOption(std::string& line, int line_number = 0);

// Value forms of a line as read (case kept): the text after the first '=' with spaces removed
// (whole rest), up to the next '=' (one field), a boolean ("true", "t", "yes", "y", "enabled",
// "enable", "1", any case), and a leading decimal integer (no digits: 0; negative: -1).
std::string CredentialWholeRest(std::string_view line);
std::string CredentialOneField(std::string_view line);
bool CredentialBoolean(std::string_view line);
// A point in time as credential files write an expiration: whole seconds since the epoch, or
// UTC in ISO 8601 ("2026-12-16T05:00:00Z", fractions and a "+00:00" suffix taken). 0 when
// it cannot be read.
int64_t ParseExpirationTime(std::string_view text);
int32_t CredentialInteger(std::string_view line);

// Reads an S3 credential file into `credentials` (all options, host detection, feature
// switches, end-of-file overrides). A file that cannot be opened clears bucket_store_found and
// changes nothing else; so does one that is refused (not a private regular file of this user
// of at most kMaxTrustedFileBytes, or a symbolic link), which also sets `refused` and is
// logged at ERROR with its path. A file readable by group or others is read with a WARNING.
// A file that is no credential file (a line that is no option, no settings at all, one key of
// the pair alone) is refused the same way: no client is made from it.
void LoadS3CredentialsFile(const std::string& path, Credentials& credentials);
// Reads an Azure credential file: options 0, 2 (the endpoint), 5, 6, 7 and 19 to 25 only.
// A file with a line that is no option, or without an account key, is refused as above.
void LoadAzureCredentialsFile(const std::string& path, Credentials& credentials);

// Whether `path` names the credential file of public pairings ("_public_.s3c", ...): empty by
// design, it makes anonymous clients.
bool IsPublicCredentialFile(const std::string& path);

// Why the text of a Google key file cannot sign requests ("it is empty", "it is not JSON ...",
// "it is no service-account key (...)"), or "" when it can. Names members, never values.
std::string GoogleKeyProblem(const std::string& text);

// "enabled"/"disabled" words of a POSIX mode for log lines.
const char* PosixModeLogName(int32_t mode);

}  // namespace tovi

namespace tovi {

struct PosixSettings;

// Whether POSIX attributes apply to a bucket with these credentials: always when the cloud
// options force them; by the bucket's mode otherwise (Enabled, EnabledWithMetadata, Permissive,
// PermissiveWithMetadata: yes; NotSet: `global_switch`, the process-wide POSIX setting).
bool IsPosixEnabled(const Credentials& credentials, bool global_switch);
// The same with a file system's POSIX settings (RemoteClientFS::CachePosixSettings) as the
// process-wide switch; without settings (null) an unset mode gives false.
bool IsPosixEnabled(const Credentials& credentials, const PosixSettings* settings);

}  // namespace tovi
