// What the shared link code (CloudClientFS) needs of S3 buckets. S3 has no links: a link is an
// entry of the metadata cache plus empty side objects in the hidden attribute area of its
// directory, whose names carry the link (its target, or for a hard link the original's key and
// the referees). No link writes an object body; the object of a hard-linked file stays under its
// first name, and moves by a server-side copy (S3CopyFileHandler) when that name goes. The
// link operations themselves are CloudClientFS's.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tovifs/attributes/LinkRecords.h"
#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/s3/S3ClientFS.h"
#include "tovifs/cloud/s3/S3ClientFileOps.h"
#include "tovifs/cloud/s3/S3CopyFileHandler.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/metadata/ClientFileCCMA.h"

namespace tovi {

namespace {

using Ops = S3ClientFileOps;

std::shared_ptr<S3Client> S3ClientOf(const CloudClientPtr& client) {
  auto slot = std::dynamic_pointer_cast<S3MetadataClient>(client);
  return slot != nullptr ? slot->client() : nullptr;
}

}  // namespace

SideFileOps S3ClientFS::LinkSideFileOps() {
  SideFileOps ops;
  ops.create = [](const CloudClientPtr& client, const CLOUDURI& location) {
    return Ops::CreateEmptyFile(S3ClientOf(client), location, false, false);
  };
  ops.remove = [](const CloudClientPtr& client, const CLOUDURI& location) {
    (void)Ops::Rm(S3ClientOf(client), location, 0);
  };
  return ops;
}

bool S3ClientFS::EntryKeepsPosix(const CloudEntry& entry) {
  auto client = std::dynamic_pointer_cast<S3Client>(entry.client);
  return client != nullptr && PosixApplies(*client);
}

int S3ClientFS::WriteEmptyObject(const CloudEntry& at, const CLOUDURI& location) {
  return Ops::CreateEmptyFile(S3ClientOf(at.slot), location, false, false);
}

int S3ClientFS::CopyObjectTo(const CloudEntry& from, const CLOUDURI& to) {
  auto client = S3ClientOf(from.slot);
  S3CopyFileHandler copy(client, from.location, client, to, {}, false);
  if (copy.failed() || copy.Start() != 0) {
    errno = EIO;
    return -1;
  }
  return 0;
}

void S3ClientFS::StartAttributeUpkeep(const CloudEntry& entry) {
  StartAttributeThread(entry.client->GetCredentials());
}

}  // namespace tovi
