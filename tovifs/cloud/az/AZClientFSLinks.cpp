// The blob operations of AZClientFS that the shared core (CloudClientFS) calls for links, times
// and modes. A container keeps none of them itself: a change lands in the metadata cache at once
// and reaches the container later through the attribute thread (hidden attribute blobs, and blob
// metadata where the container keeps it). A link is a cache entry plus empty side blobs in its
// directory's hidden attribute area whose names carry the link; no link writes a blob body, and
// a hard-linked file keeps its blob under its first name until Copy Blob moves it to the next.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tovifs/attributes/LinkRecords.h"
#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/CloudFSSupport.h"
#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/cloud/az/AZClientFS.h"
#include "tovifs/cloud/az/AZClientFileOps.h"
#include "tovifs/cloud/az/AZClientListing.h"
#include "tovifs/files/WriteCache.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/metadata/ClientFileCCMA.h"

namespace tovi {
namespace {

std::shared_ptr<AZClient> AzureOf(const CloudClientPtr& slot) {
  auto metadata = std::dynamic_pointer_cast<AZMetadataClient>(slot);
  return metadata != nullptr ? metadata->client() : nullptr;
}


}  // namespace

SideFileOps AZClientFS::LinkSideFileOps() {
  SideFileOps ops;
  ops.create = [](const CloudClientPtr& slot, const CLOUDURI& location) {
    return AZClientFileOps::CreateEmptyFile(AzureOf(slot), location, true, false);
  };
  ops.remove = [](const CloudClientPtr& slot, const CLOUDURI& location) {
    (void)AZClientFileOps::Rm(AzureOf(slot), location, 0);
  };
  return ops;
}

bool AZClientFS::PosixApplies(const AZClient& client) {
  return IsPosixEnabled(client.GetCredentials(), PosixAttributesApply(ListingSettings{}, Cache()));
}

bool AZClientFS::IsPosixEnabledForEntry(const char* path) {
  Target t = Resolve(path);
  return t.client != nullptr && PosixApplies(*t.client);
}

bool AZClientFS::EntryKeepsPosix(const CloudEntry& entry) {
  auto client = std::dynamic_pointer_cast<AZClient>(entry.client);
  return client != nullptr && PosixApplies(*client);
}

int AZClientFS::WriteEmptyObject(const CloudEntry& at, const CLOUDURI& location) {
  return AZClientFileOps::CreateEmptyFile(AzureOf(at.slot), location, true, false);
}

int AZClientFS::CopyObjectTo(const CloudEntry& from, const CLOUDURI& to) {
  auto client = std::dynamic_pointer_cast<AZClient>(from.client);
  if (client == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const Target source{from.cloud, from.location, client, from.slot};
  const Target destination{CloudUriToPath(to), to, client, from.slot};
  return CopyBlob(source, destination);
}

}  // namespace tovi
