// What the end-to-end tests see of a mounted Azure container from outside the mount: the
// container read and written with the Azure wire client, as another client of the account
// would, with the blob metadata and block lists that only Azure has.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "tests/e2e/BucketView.h"

namespace tovi::azure {
class AzureBlobClient;
}

namespace tovi::e2e {

struct AZTarget;

// Not thread-safe unless said (as BucketView).
class AzureView : public BucketView {
 public:
  // The container `container` of `account` (with `key`) at Azurite's `endpoint`.
  AzureView(const std::string& endpoint, const std::string& account, const std::string& key,
            std::string container);
  ~AzureView() override;

  std::string Read(const std::string& name) override;
  bool Put(const std::string& name, const std::string& data) override;
  bool Delete(const std::string& name) override;
  bool Exists(const std::string& name) override;
  bool IsDirectory(const std::string& name) override;
  std::set<std::string> Names(const std::string& dir) override;
  std::optional<std::set<std::string>> Keys(const std::string& prefix) override;

  // Creates the container, with POSIX attributes on unless `posix` is false (a container that
  // tovimgr setposix never touched); "" or what went wrong.
  std::string CreateContainer(bool posix = true);
  // Stores a blob with user metadata.
  bool PutWithMetadata(const std::string& name, const std::string& data,
                       const std::map<std::string, std::string>& metadata);
  // The blob's user metadata (names as the service returns them); empty when there is none.
  std::map<std::string, std::string> Metadata(const std::string& name);
  // The number of committed blocks of the blob; -1 when it cannot be read.
  int CommittedBlocks(const std::string& name);

 private:
  std::string container_;
  std::shared_ptr<azure::AzureBlobClient> client_;
};

// The first account's container of `target`.
std::unique_ptr<AzureView> AzureBucketView(const AZTarget& target);

}  // namespace tovi::e2e
