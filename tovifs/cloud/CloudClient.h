// The per-bucket client base of the cloud back ends: the bucket's Credentials, its POSIX-mode
// resolution, and the reader of the pairing records ("bucket store") that tovimgr writes.
//
// Pairing record format (shared with tovimgr): the file "<prov>/bucketstore/<bucket>.<prov>c"
// below the credentials directory (Azure: "<account>_<container>.azc"; an S3 access point:
// its ARN with the '/' before the access-point name written as ':'), holding one JSON object
// with string members "Credpath" (credential file, relative to the credentials directory
// unless it begins with '/'), "Region", "Timestamp" (decimal seconds since 1970), "Billing"
// and "SAS", plus an optional "posix" ("true", "false", "metadata", "permissive",
// "permissive-with-metadata"). Members that are not strings read as empty; others are ignored.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/cloud/Credentials.h"

namespace tovi {

namespace CloudList {
class TransportRecord;
}  // namespace CloudList

// Entries of a client's credential-priority list.
enum CredentialSource : int {
  kCredentialAlternative = 0,
  kCredentialManagerStore = 1,
  kCredentialEnvironment = 2,
  kCredentialAwsConfig = 3,
  kCredentialInstanceRole = 4,
};

// A POSIX marker value: 1 for "true", "t", "yes", "y", "enabled", "enforce", "enable", "1";
// -1 for "false", "f", "no", "n", "disabled", "disable", "0"; 2 for "permissive"; else 0
// (all compared without regard to case).
int ParsePosixFlagValue(const char* text);
// The PosixMode of a bucket's markers ("toviposix" tag, label or container metadata, and
// "toviposixmetadata"), each null when absent: 1 gives Enabled, -1 Disabled, 2 Permissive; a
// true metadata marker turns Enabled into EnabledWithMetadata and Permissive into
// PermissiveWithMetadata; NotSet when nothing usable is found.
int32_t PosixModeFromMarkers(const char* posix, const char* metadata);

// Thread-safe: the Credentials record is guarded by a mutex (readers get copies); the
// resolved word is atomic. Construction and LoadBucketStore happen before the client is shared.
class CloudClient {
 public:
  CloudClient(CLOUDURI location, bool alt);
  virtual ~CloudClient() = default;
  CloudClient(const CloudClient&) = delete;
  CloudClient& operator=(const CloudClient&) = delete;

  // True when the client is usable. Clients of the sentinel buckets are always usable.
  virtual bool VerifyClient() = 0;
  // True when the client must be rebuilt (expiring credentials). Base: false.
  virtual bool NeedsReload() { return false; }
  // The bucket's own POSIX marker (tag, label, container metadata) as a PosixMode; 3 when
  // there is none or it cannot be read. Base: 3.
  virtual int32_t GetBucketPosixMode(const std::string& /*bucket_uri*/) {
    return Credentials::NotSet;
  }
  // The pairing-record path relative to the credentials directory; "" when the bucket's name
  // cannot be a store file name. Base: by the location's provider.
  virtual std::string BucketStorePath(const CLOUDURI& location) const;
  // Reads the credential file the pairing record names. Base: the S3 grammar for "s3", the
  // Azure one for "az", nothing for others.
  virtual void LoadCredentialsFile(const std::string& path);

  void EnablePosix();
  void DisablePosix();
  // Settles the effective mode once: a stored mode (not 0) wins, else GetBucketPosixMode.
  int32_t ResolvePosixMode(const std::string& bucket_uri, int32_t stored_mode);
  int32_t ResolvedPosixMode() const { return resolved_posix_mode_.load(); }

  // Reads the pairing record of `location` and the credential file it names.
  void LoadBucketStore(const CLOUDURI& location, const std::vector<int>& priority);
  // Appends a directory record for the provider root and one per readable pairing record.
  static void ScanBucketStore(std::vector<std::shared_ptr<CloudList::TransportRecord>>& out,
                              const std::string& provider);
  // The CA bundle for the HTTP transport: TOVI_CRT_PATH (unless "default"), else the first
  // existing candidate (configuration directory "current/bin/etc/ssl/certs.crt", then beside the
  // program), else the bundle packaged beside the program. Never fails.
  static std::string FindCaCertificates();
  // FindCaCertificates() when that bundle can be read, else empty: the transport then uses the
  // system's bundle rather than failing every TLS connection on a bundle that is not there.
  // Logs the source used at debug level; an ERROR only when the system has no store either.
  static std::string UsableCaCertificates();
  // 32 for an empty, "." or ".." element, 64 for the hidden attribute directory, else 16.
  static unsigned ClassifyPathElement(const char* text);

  Credentials GetCredentials() const;
  void SetCredentials(const Credentials& credentials);
  const CLOUDURI& Location() const { return location_; }
  bool IsAltClient() const { return alt_; }
  // Fields of the pairing record as read.
  std::string CredentialPath() const;
  std::string Region() const;
  std::string Timestamp() const;
  std::string Billing() const;

 protected:
  // True for the two sentinel buckets.
  bool IsSentinelBucket() const;

 private:
  const CLOUDURI location_;
  const bool alt_;
  mutable std::mutex mutex_;  // guards credentials_ and the pairing-record fields
  Credentials credentials_;
  std::string credential_path_;
  std::string region_;
  std::string timestamp_;
  std::string billing_ = "BucketOwner";
  std::string sas_;
  std::atomic<int32_t> resolved_posix_mode_{0};
};

}  // namespace tovi
