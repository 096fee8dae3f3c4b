// The client of one Azure Blob container ("az://account/container/...") for one credential
// set. Ordinary locations take their account, key, SAS and switches from the credential store
// (the pairing record "az/bucketstore/<account>_<container>.azc" and the credential file it
// names); "altaz://" locations from ALT_AZURE_STORAGE_ACCOUNT and ALT_AZURE_STORAGE_ACCESS_KEY.
// The credential file's "endpoint" line (else TOVI_AZURE_ENDPOINT) points the client at an
// Azure-compatible service such as Azurite.
//
// Plain HTTP ("nossl") is accepted only towards a loopback endpoint: the account key signs
// every request, and a SAS travels in its query. Keys and signatures are never logged.
//
// Whether the container exists is decided once, at the first GetContainer, for the life of
// the client.
//
// Thread-safe after construction: the wire client serves any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloudapi/azure/AzureBlobClient.h"
#include "cloudapi/http/RetryExponential.h"
#include "tovifs/cloud/CloudClient.h"

namespace tovi {

class AZClientManager;

// What RequestDirectoryStatus finds under a directory key.
enum AZDirectoryStatus : int {
  kAZDirEmpty = 0,        // nothing (also every failure, with errno EINVAL)
  kAZDirOnlyMarker = 2,   // only the directory's own marker blob
  kAZDirHasChild = 16,    // a real child
  kAZDirOnlyDots = 32,    // only entries named "", "." or ".."
  kAZDirOnlyHidden = 64,  // only the hidden attribute directory
};

// Bit of an object's cached flags: its create is still being synchronised; requests about it
// try 64 times instead of their normal count.
inline constexpr uint32_t kAZPersistentFlag = 0x40;

class AZClient : public CloudClient {
 public:
  AZClient(const CLOUDURI& location, bool alternative);
  ~AZClient() override;

  // The wire client; null when none could be made (VerifyClient is then false).
  std::shared_ptr<azure::AzureBlobClient> Wire() const { return wire_; }
  const std::string& Account() const { return account_; }
  const std::string& Container() const { return container_; }
  // True when the container exists and answers; decided at the first call (`long_retry`
  // allows 64 tries of the check instead of 5).
  bool GetContainer(bool long_retry = false);
  bool UseHttps() const { return wire_ != nullptr && wire_->UsesHttps(); }
  // Same account name and same account key.
  bool HasSameCredentials(const AZClient& other) const;
  // "az://account/container/" ("altaz://" for the alternative set).
  std::string SchemePrefix() const;
  // The token of the Azure client manager: cancelled when the manager stops.
  azure::CancellationToken StopToken() const;
  RetryExponential MakeRetry(std::string name, int32_t attempts, int32_t first_ms,
                             int32_t max_ms, float factor) const;
  // Tries of a listing page or a look-up of a blob's properties: as many as the other
  // requests, so that one failed answer is not the failure of a stat or a readdir.
  static constexpr int32_t kLookUpAttempts = 8;

  // What lies below the directory `location` (its key with a "/" appended). Bit 0x40 of
  // `flags` retries a failed listing up to 64 times. At most `limit` entries (below 1: 10)
  // are looked at. A failed look answers kAZDirEmpty with errno EINVAL and, when `failed` is
  // given, sets it, so that callers never take a failure for "nothing there".
  int RequestDirectoryStatus(const CLOUDURI& location, int flags, int limit,
                             bool* failed = nullptr);
  // True when the blob prefix + name exists.
  bool FileExists(const CLOUDURI& location);

  // ---- CloudClient ----
  bool VerifyClient() override;
  // The "toviposix" and "toviposixmetadata" container metadata as a PosixMode (3 when absent
  // or unreadable).
  int32_t GetBucketPosixMode(const std::string& bucket_uri) override;
  // The credential file a pairing record names; a record that names none (a SAS or a public
  // pairing) reads nothing and stays a found pairing.
  void LoadCredentialsFile(const std::string& path) override;
  // The containers the credential store pairs: with `account` those of that account (a
  // directory record "." first; none: ENOENT and an empty list), without one the accounts.
  static void ListStoredBuckets(std::vector<std::shared_ptr<CloudList::TransportRecord>>& out,
                                const std::string& account);

 private:
  void LoadClient(bool alternative);

  std::string account_;
  const std::string uri_account_;
  const std::string container_;
  std::shared_ptr<azure::AzureBlobClient> wire_;
  std::mutex container_mutex_;  // serialises the one container decision
  std::atomic<bool> container_ready_{false};
  std::atomic<bool> container_exists_{false};
};

// The blob name of a location: prefix + name ("/" as prefix means none).
std::string AZBlobName(const CLOUDURI& location);
// True for a host of the loopback interface ("127.x.y.z", "localhost", "[::1]"), with or
// without a port.
bool IsLoopbackHost(const std::string& host);

// Installs the Azure client class in the Azure client manager, and a stop token of the Azure
// request layer in it.
void RegisterAZClientFactory();
// True when RegisterAZClientFactory has served this manager instance (a manager made anew
// after a shutdown has not been served yet).
bool AZClientFactoryInstalled(AZClientManager& manager);

}  // namespace tovi
