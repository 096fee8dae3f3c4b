// The client of one Google Cloud Storage bucket for one credential set: the service-account key
// named by the bucket's pairing record (or, for "altgs://" locations, by
// ALT_GOOGLE_APPLICATION_CREDENTIALS, else anonymous access), the tuning members of that key
// file, the wire client built from them, and the bucket's POSIX mode from its labels.
//
// Requests go to CLOUD_STORAGE_EMULATOR_ENDPOINT when it is set. Private keys and tokens are
// never logged.
//
// Thread-safe after construction: the wire client serves any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "cloudapi/gcs/GcsClient.h"
#include "cloudapi/http/RetryExponential.h"
#include "tovifs/cloud/CloudClient.h"

namespace tovi {

// What a credentials file held besides the service account; the account itself goes to the
// wire client's credentials.
struct GSCredentials {
  int32_t kind = 5;  // 1 once a file parsed as JSON
  std::string project_id;
  std::string client_email;
  std::string path;
  std::shared_ptr<gcs::Credentials> oauth;  // null until a load succeeds; kept when one fails

  // Reads the key file at `path`: its tuning members ("min-part-size-mb", "max-part-size-mb",
  // "part-size-mb", "part-inc-interval", "max-path-element" 20..4096 with split_at,
  // "max-path" 256..4096, the boolean "posix") go into `credentials`; the service account
  // becomes `oauth`. `ca_file` serves the token endpoint (empty: the system's bundle).
  void ParseCredentialsFile(const std::string& path, Credentials& credentials,
                            const std::string& ca_file);
};

// The connection pool of a client: 8 x clamp(n, 8, 512) for n = TOVI_DL_THREADS (text that is
// not a number keeps `hardware_threads`, 8 when that is 0; a number out of range gives 512).
uint32_t GSConnectionPoolSize(const char* dl_threads, unsigned hardware_threads);

class GSClient : public CloudClient {
 public:
  GSClient(const CLOUDURI& location, bool alternative);
  // A client over explicit wire credentials (no pairing record), as tests and tools build one.
  GSClient(const CLOUDURI& location, std::shared_ptr<gcs::Credentials> credentials,
           const Credentials& settings = Credentials());
  ~GSClient() override;

  // The wire client; null when no credential source worked.
  std::shared_ptr<gcs::GcsClient> storage() const { return storage_; }
  // The options every request of this bucket carries: the billing project as user project.
  gcs::RequestOptions BaseOptions() const;

  bool VerifyClient() override;
  // The "toviposix" and "toviposixmetadata" labels as a PosixMode (3: none or unreadable).
  int32_t GetBucketPosixMode(const std::string& bucket_uri) override;
  void LoadCredentialsFile(const std::string& path) override;
  bool BucketExists(const std::string& bucket);

  // What lies under a directory's marker name: 0 nothing (also when the listing failed: then
  // `*failed` is set when given), 2 the marker alone, 16 a real child, 32 only dot entries, 64
  // only the hidden attribute directory. With bit 0x40 of `flags` (a directory this process
  // just created) an empty answer is asked again, up to 64 times.
  int RequestDirectoryStatus(const CLOUDURI& location, uint32_t flags, int limit,
                             bool* failed = nullptr);

  // A retry policy for one operation of this client.
  RetryExponential MakeRetry(std::string label, int32_t attempts, int32_t initial_ms,
                             int32_t max_ms, float multiplier) const;

  // Tries of a listing page or a look-up of an object's metadata: as many as the other
  // requests, so that one failed answer is not the failure of a stat or a readdir.
  static constexpr int32_t kLookUpAttempts = 10;
  // Every page of a listing, as gcs::GcsClient::ListAllObjects, with each page under this
  // client's retry policy (a failure the service calls final ends the tries): the visitor sees
  // each entry once. The first failure that stays, or ok.
  gcs::Status ListAllObjectsRetried(const char* label, gcs::ListObjectsRequest request,
                                    const gcs::ListVisitor& visitor) const;
  // The object's metadata under the retry policy; not found ends the tries at once.
  gcs::Outcome<gcs::ObjectMetadata> GetObjectMetadataRetried(
      const char* label, const gcs::ObjectRequest& request) const;
  void SetRetryClockForTesting(RetryClock* clock) {
    clock_.store(clock != nullptr ? clock : &SystemRetryClock());
  }

 private:
  void LoadClient(const CLOUDURI& location, bool alternative);
  void CreateStorageClient(std::shared_ptr<gcs::Credentials> credentials);

  GSCredentials credentials_file_;
  std::shared_ptr<gcs::GcsClient> storage_;
  std::atomic<RetryClock*> clock_{&SystemRetryClock()};
};

// The name of a directory's marker object: prefix (unless "/") + name (unless ".") + "/";
// empty for the bucket root.
std::string GSDirectoryObjectName(const CLOUDURI& location);

// Installs the Google client class in the Google client manager.
void RegisterGSClientFactory();

}  // namespace tovi
