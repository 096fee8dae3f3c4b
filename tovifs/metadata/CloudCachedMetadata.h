// The per-cloud metadata caches: each fills the per-cloud slots of the metadata cache with its
// client's listing calls. The listing objects and the per-path settings come in through the
// constructor (the cloud file systems hand in their clients' implementations).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tovifs/metadata/CommonCacheMetadata.h"

namespace tovi {

// What every per-cloud cache takes besides its listing object.
struct CloudCacheSlots {
  // The settings of the bucket that governs a path; empty gives the defaults.
  std::function<ListingSettings(const std::string& path)> settingsOf;
  // The client manager's parser; empty uses ParseRecordPath.
  std::function<bool(const std::string& path, CLOUDURI* out)> parseUri;
  // True while the client manager stops and was not told to let listers finish
  // (TOVI_WAIT_LISTER): paged listings of a refresh end then. Empty: never.
  std::function<bool()> managerStopping;
  SharePersist* store = nullptr;
  std::shared_ptr<ChangeEventSink> sink;
};

class CloudCachedMetadataBase : public CommonCacheMetadata {
 public:
  explicit CloudCachedMetadataBase(CloudCacheSlots slots);
  ~CloudCachedMetadataBase() override;
  bool ParseUri(const std::string& path, CLOUDURI* out) override;
  ListingSettings GetListingSettings(const std::string& path) override;
  bool ListingsMustStop() override;
  // An object this mount stored: its entry takes the size, time and version tag in one
  // session (two refreshes of one object never leave one's tag beside the other's size) and
  // keeps its kind, links, mode and owner. Without an entry it expires (the next look-up asks
  // the bucket). False then. A time of 0 leaves the entry's; otherwise it is taken when the
  // size changed, or whatever the size with `written` (the store of a write of this process:
  // a rewrite of the same length changes the time too).
  bool UpdateStoredObject(const std::string& cloud, uint64_t size, uint64_t time_ms,
                          const std::string& etag, bool written = false);

 private:
  CloudCacheSlots slots_;
};

class S3CachedMetadata : public CloudCachedMetadataBase {
 public:
  S3CachedMetadata(std::shared_ptr<S3ClientListing> listing, CloudCacheSlots slots);
  // Background refreshes call this object's virtual members: end them before it goes.
  ~S3CachedMetadata() override { StopBackgroundWork(); }
  int FetchListing(const CloudClientPtr& client, const CLOUDURI& location, TransportList& out,
                   int32_t mode) override;
  std::string FetchObject(const CloudClientPtr& client, const CLOUDURI& location,
                          TransportList& out, const std::string& continuation, int32_t mode,
                          int* error) override;

 private:
  std::shared_ptr<S3ClientListing> listing_;
};

// A listed Google Cloud Storage object with its metadata (key/value texts of the object
// resource) and whether the listing asked for the full projection.
class GSMetaRecord : public CloudList::TransportRecordUserMeta {
 public:
  GSMetaRecord(char kind, std::string name, std::string base_name, std::string etag,
               uint64_t size, uint64_t time_ms, std::map<std::string, std::string> metadata,
               bool full_metadata)
      : TransportRecordUserMeta(kind, std::move(name), std::move(base_name), std::move(etag), size,
                                time_ms),
        metadata_(std::move(metadata)),
        full_(full_metadata) {}
  const std::map<std::string, std::string>& metadata() const { return metadata_; }
  bool fullMetadata() const { return full_; }

 private:
  std::map<std::string, std::string> metadata_;
  bool full_;
};

class GSCachedMetadata : public CloudCachedMetadataBase {
 public:
  GSCachedMetadata(std::shared_ptr<GSOps> listing, CloudCacheSlots slots);
  // Background refreshes call this object's virtual members: end them before it goes.
  ~GSCachedMetadata() override { StopBackgroundWork(); }
  int FetchListing(const CloudClientPtr& client, const CLOUDURI& location, TransportList& out,
                   int32_t mode) override;
  // Google listings are never segmented here: "DON'T CALL ME", nothing listed.
  std::string FetchObject(const CloudClientPtr& client, const CLOUDURI& location,
                          TransportList& out, const std::string& continuation, int32_t mode,
                          int* error) override;
  // Keeps the base name and the entity tag in their own fields and the metadata with them.
  TransportPtr AddTransportRecord(const TransportPtr& record) override;
  // One recursive listing of the subtree (no paging); a failed or stopped listing is not a
  // completed refresh and stores nothing.
  void RefreshDirectory(const CloudClientPtr& client, const std::string& directory,
                        const KeepGoing& keep_going, bool* completed, HideEnum::LxTransID trans_id,
                        bool option) override;
  // A Google look-up asks for its own name: answered from its directory's listing, a rename or
  // removal heard from another mount showed only once that listing expired.
  bool ListsDirectoriesForLookups() const override { return false; }

 private:
  std::shared_ptr<GSOps> listing_;
};

class AZCachedMetadata : public CloudCachedMetadataBase {
 public:
  AZCachedMetadata(std::shared_ptr<AZClientListing> listing, CloudCacheSlots slots);
  // Background refreshes call this object's virtual members: end them before it goes.
  ~AZCachedMetadata() override { StopBackgroundWork(); }
  int FetchListing(const CloudClientPtr& client, const CLOUDURI& location, TransportList& out,
                   int32_t mode) override;
  std::string FetchObject(const CloudClientPtr& client, const CLOUDURI& location,
                          TransportList& out, const std::string& continuation, int32_t mode,
                          int* error) override;

 private:
  std::shared_ptr<AZClientListing> listing_;
};

}  // namespace tovi
