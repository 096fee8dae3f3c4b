// The cache-checking test back end "testCacheLocal": the minimal local store of
// TestMinWrapLocalClientFS driven through the real metadata cache exactly as a cloud back end
// drives it. Before each checked operation the back end looks up what the cache believes about
// the path; after the local operation it compares the outcome with that belief, reports every
// contradiction on standard error (TEST_FAIL_CACHE decides whether it fails the operation with
// ENOTRECOVERABLE) and then updates the cache as a cloud back end would.
//
// The cache side answers from the local machine: TestCachedMetadata lists local directories as
// cloud listings, TestCloudClient is the client it is handed, TestCloudClientManager parses the
// test URIs ("testCacheLocal://?/" followed by a path below the root).
//
// Thread safety: the back end is stateless beyond its cache, published once; the cache and the
// local file system are thread-safe. A check and its operation are not atomic together.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "tovifs/clientfs/TestLocalClientFS.h"
#include "tovifs/cloud/CloudClient.h"
#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/metadata/ClientFileCCMA.h"
#include "tovifs/metadata/CommonCacheMetadata.h"

namespace tovi {

class TestCacheWrapLocalClientFS;

// What the cache believes about a path.
enum class CacheState : int32_t {
  UNCERTAIN = -1,          // nothing cached
  DEFINITELY_MISSING = 0,  // known not to exist
  FOUND_DIR = 16,          // a directory (contents not examined)
  FOUND_DIR_EMPTY = 17,    // a directory whose cached listing is empty
  FOUND_DIR_FULL = 18,     // a directory whose cached listing has entries
  FOUND_DIR_OUTOFDATE = 20,  // a directory without a usable cached listing
  FOUND_FILE = 32,         // anything that is not a directory
};
const char* CacheStateName(CacheState state);

// A contradiction between cache and local truth. TEST_FAIL_CACHE (read on every call): unset,
// the text is printed and the result is false; beginning with "1", printed and true; otherwise
// nothing is printed and the result is true unless the value begins with "0". True: fail the
// operation.
bool ReportCacheMismatch(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The softer size and time differences: unset, printed and false; set, printed only for a value
// beginning with "1", and true only for the value "value".
bool ReportCacheDifference(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A test URI: bucket "?", prefix the text after "://?/" up to its last "/", key the rest.
// Without "://?/": bucket "?" when "://" is followed by "?", else the default bucket name;
// prefix and key empty.
CLOUDURI ParseTestUri(const std::string& uri);

// The client the cache is handed: points back to the back end and its local file system.
class TestCloudClient : public CloudClient, public MetadataClientSlot {
 public:
  TestCloudClient(TestCacheWrapLocalClientFS* owner, LocalClientFS* local);

  bool VerifyClient() override { return true; }
  std::string BucketStorePath(const CLOUDURI&) const override { return std::string(); }
  void LoadCredentialsFile(const std::string&) override {}

  int BucketComponentCount(const std::string& path) const override;
  // One directory record: the back end's scheme followed by "://?/".
  TransportList ListStoredBuckets(const std::string& leading) const override;
  void UpdateDeadDirMarkers(const std::vector<CLOUDURI>& obsolete,
                            const std::vector<CLOUDURI>& updates) const override;

  // The local directory "/" + prefix + key + "/": 0 when it cannot be listed, 2 when it holds
  // nothing but "." and "..", else 16.
  int RequestDirectoryStatus(const CLOUDURI& location) const;
  bool DirectoryExists(const CLOUDURI& location) const {
    return RequestDirectoryStatus(location) != 0;
  }
  bool DirectoryIsEmpty(const CLOUDURI& location) const {
    return RequestDirectoryStatus(location) == 2;
  }

  TestCacheWrapLocalClientFS* Owner() const { return owner_; }
  LocalClientFS* Local() const { return local_; }

 private:
  TestCacheWrapLocalClientFS* owner_;  // not owned
  LocalClientFS* local_;               // the owner's, not owned
};

class TestCloudClientManager : public CloudClientManager {
 public:
  TestCloudClientManager() : CloudClientManager(false) {}
  ~TestCloudClientManager() override = default;
  std::string Provider() const override { return "testCacheLocal"; }
  CLOUDURI ParseUri(std::string uri) const override { return ParseTestUri(uri); }
  bool IsAltUri(const std::string&) const override { return false; }
};

// The metadata cache of the test back end: listings are local directories.
class TestCachedMetadata : public CommonCacheMetadata {
 public:
  // store null: the process-wide record store.
  TestCachedMetadata(TestCacheWrapLocalClientFS* owner, SharePersist* store);
  ~TestCachedMetadata() override;

  // The directory itself ("D", second text "."), then each entry in reverse order of the local
  // listing ("F" with the size for a regular file, else "D"); a location that is no directory
  // gives one "F" record, a missing one nothing (a missing directory form: only the "D").
  int FetchListing(const CloudClientPtr& client, const CLOUDURI& location, TransportList& out,
                   int32_t mode) override;
  std::string FetchObject(const CloudClientPtr& client, const CLOUDURI& location,
                          TransportList& out, const std::string& continuation, int32_t mode,
                          int* error) override;
  bool ParseUri(const std::string& path, CLOUDURI* out) override;
  ListingSettings GetListingSettings(const std::string&) override { return ListingSettings{}; }
  void RefreshDirectory(const CloudClientPtr&, const std::string&, const KeepGoing&, bool*,
                        HideEnum::LxTransID, bool) override {}

  TestCloudClientManager& Manager() { return manager_; }

 private:
  TestCacheWrapLocalClientFS* owner_;  // not owned
  TestCloudClientManager manager_;
};

class TestCacheWrapLocalClientFS : public TestMinWrapLocalClientFS {
 public:
  // store null: the cache lives in the process-wide record store.
  explicit TestCacheWrapLocalClientFS(SharePersist* store = nullptr) : store_(store) {}
  ~TestCacheWrapLocalClientFS() override;

  int rm(const char* path) override { return remoteRm(path); }
  int remoteRm(const char* path) override;
  std::unique_ptr<ClientFile> remoteOpen(const char* path, int flags, uint32_t mode,
                                         int reserved) override;
  std::unique_ptr<ClientFile> openExclusive(const char* path, int flags, uint32_t mode) override;
  int mkdir(const char* path, uint32_t mode) override;
  int rmdir(const char* path) override;
  int rename(const char* old_path, const char* new_path, bool no_replace) override;
  int stat(const char* path, PosixStat& st, bool hint, bool* posix_mode) override;
  int readDir(const char* path, DirListing& listing, bool prefetch) override;
  std::string readlink(const char* path, bool& hard_link) override;
  // The local symbolic link, recorded in the cache as the object it is.
  bool symlink(const char* target, const char* link_path) override;
  // Only "user.qb.dircacheReset" (and "qb.dircacheReset"): waits for pending uploads, then
  // runs the value as a clear-cache command on the path. Other names: ENOTSUP.
  bool setXattr(const char* path, const char* name, const void* value, uint64_t size,
                int flags) override;

  std::string_view FsTypeName() const override { return "testCacheLocal"; }
  std::string HelperProgramName() const override { return std::string(); }

  TestCachedMetadata& GetTestCachedMetadata();
  CacheState LookupCacheState(const std::string& uri, bool examine_contents);
  std::shared_ptr<TestCloudClient> NewClient();
  LocalClientFS& Local() { return local_; }

 private:
  std::unique_ptr<ClientFile> CheckedOpen(const char* path, int flags, uint32_t mode, bool exclusive);
  // Records a successful rename in the cache.
  void RecordRenamed(const std::string& from, const std::string& to, const std::string& local_to);

  SharePersist* store_;
  std::atomic<TestCachedMetadata*> cache_{nullptr};
};

// Registers "testCacheLocal" as a back end the core adds with its test back ends.
void RegisterTestCacheClientFS();

}  // namespace tovi
