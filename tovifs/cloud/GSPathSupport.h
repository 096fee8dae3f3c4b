// Small helpers of the cloud file systems, written for the Google back end and free of any
// provider: errno keeping, cloud-path texts and the stat record of a cached entry.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "common/SharePersist/TransportRecord.h"
#include "tovifs/clientfs/ClientFS.h"
#include "tovifs/cloud/CloudFSSupport.h"
#include "tovifs/cloud/Credentials.h"
#include "tovifs/files/ChunkSizePolicy.h"
#include "tovifs/metadata/CloudListing.h"
#include "tovifs/foundation/CLOUDURI.h"

namespace tovi {

class CommonCacheMetadataMap;

// `text` with exactly one trailing '/' (an empty text stays empty).
std::string CloudDirText(std::string text);
// The parent directory of a cloud path with a trailing '/' ("gs://b/a/c" gives "gs://b/a/");
// the bucket root gives itself.
std::string CloudParentDir(const std::string& cloud);
// The stat record of a provider's top ("gs://"): a read-only directory.
void FillProviderTopStat(const char* top, uint32_t device, PosixStat& st);
// What the metadata cache reads of a bucket's credentials (POSIX mode, name limits).
ListingSettings CredentialListingSettings(const Credentials& credentials);
// The longest path and path element the bucket's credentials allow.
void CredentialPathLimits(const Credentials& credentials, uint64_t& max_path, uint64_t& max_name);
// Writes `value` into an extended-attribute answer in the width the caller's size asks for: 2,
// 4 or 8 bytes (native order); 3 writes 2, 5 to 7 and more than 8 write 4, and `size` becomes
// the width written; 0 writes nothing and asks for 4. False (ERANGE) for 1.
bool WriteSizedInteger(void* buffer, uint64_t& size, uint64_t value);

}  // namespace tovi
