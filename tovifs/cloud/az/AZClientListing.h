// Listings of an Azure container as transport records for the metadata cache, and the cache's
// view of an Azure client.
//
// A listing either succeeds whole or fails: a segment that fails makes the listing answer the
// error (ENOENT for a missing container, EACCES for a refused request, EIO otherwise) and the
// records gathered so far are taken back out of the caller's vector.
//
// Stateless and thread-safe.
#pragma once

#include <memory>
#include <string>

#include "tovifs/cloud/az/AZClient.h"
#include "tovifs/metadata/CloudListing.h"

namespace tovi {

// Listing bits of the metadata cache that the Azure listing reads.
enum AZListingFlags : int {
  kAZListFlat = 0x2,       // every blob below the prefix, no virtual directories
  kAZListNamesDir = 0x10,  // the location's name is the directory to list
};

// The cache's view of an AZClient.
class AZMetadataClient : public MetadataClientSlot {
 public:
  explicit AZMetadataClient(std::shared_ptr<AZClient> client) : client_(std::move(client)) {}
  int BucketComponentCount(const std::string& path) const override;
  ListingSettings Settings() const override;
  TransportList ListStoredBuckets(const std::string& leading) const override;
  const std::shared_ptr<AZClient>& client() const { return client_; }

 private:
  std::shared_ptr<AZClient> client_;
};

class AZListing : public AZClientListing {
 public:
  // 0, or the errno of the failed segment (`out` then holds what it held on entry).
  int List(const CloudClientPtr& client, const CLOUDURI& location, TransportList& out,
           int mode) override;
  // One segment after `continuation`; the continuation of the next, empty at the end or on
  // failure (*error says which: 0 or an errno).
  std::string ListSegment(const CloudClientPtr& client, const CLOUDURI& location,
                          TransportList& out, const std::string& continuation, int mode,
                          int* error) override;
};

// The errno of a failed request: ENOENT (404), EACCES (401, 403), ECANCELED (cancelled),
// EIO otherwise.
int AZErrnoOf(const azure::OutcomeBase& outcome);

}  // namespace tovi
