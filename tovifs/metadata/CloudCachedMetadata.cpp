// The per-cloud metadata caches.
#include "tovifs/metadata/CloudCachedMetadata.h"

#include <cerrno>

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

// Connects the shared metadata cache to the listing calls of S3, Google Cloud Storage and Azure.
// The base class answers for settings, path parsing and stopping through optional functions, and
// each derived class forwards fetches to its listing object, with ENOSYS when it has none. S3
// settles what a location is before it lists a segment, Azure passes segments straight on, and
// Google lists a whole subtree at once and stores it only when complete. In the constructor the
// store and sink are read for the base class before the slots are moved into the member.
CloudCachedMetadataBase::CloudCachedMetadataBase(CloudCacheSlots slots)
    : CommonCacheMetadata(slots.store, slots.sink), slots_(std::move(slots)) {
  // Both functions capture this object and go through virtual methods, so an override in a derived
  // class is used; they must not be called once the object is gone.
  uriOf = [this](const std::string& path, CLOUDURI* out) { return ParseUri(path, out); };
  posixModeOf = [this](const std::string& path) { return GetListingSettings(path).posixMode; };
  CloudSpeedupEnabled();
}

// The derived part, with its listing object, is already destroyed here, which is why each derived
// destructor stops the background work itself. This body covers what still uses slots_, which goes
// after it.
CloudCachedMetadataBase::~CloudCachedMetadataBase() {
  // Background refreshes and lister threads call this object's slots: end them first.
  tracker_->Stop();
  WaitForStragglers();
}

bool CloudCachedMetadataBase::UpdateStoredObject(const std::string& cloud, uint64_t size,
                                                 uint64_t time_ms, const std::string& etag,
                                                 bool written) {
  const HideEnum::LxTransID trans = NewTransID();
  // The batch lives until the return, so the size, time and tag changes fall within it although
  // each takes its own transaction id.
  CommonCacheMetadataMap::Batch batch(*this, trans, "CloudCachedMetadataBase::UpdateStoredObject");
  const SpKey128 key = SpKey128::FromPath(kSpClassDirRecord, cloud);
  if (!UpdateFileEntryAdaptor(NewTransID(), key, static_cast<int64_t>(size),
                              MillisecondsToTimespec(time_ms), ForceChange{}, -1, -1, -1,
                              SpDirFlag::kCloudStat, written ? UpdateOption::kStoredTime : 0, 0)) {
    MakeExpired(NewTransID(), cloud, 3);
    return false;
  }
  // An empty tag means none is known and leaves the stored one as it is.
  if (!etag.empty()) UpdateETag(NewTransID(), key, etag);
  // The object is stored: the announcement of its create is complete. Without this it waited
  // in the bucket's queue of change events, holding every later one of the bucket, until it
  // counted as stale (10 s).
  PublishStored(cloud, NewTransID());
  return true;
}

bool CloudCachedMetadataBase::ParseUri(const std::string& path, CLOUDURI* out) {
  // Calling an empty std::function throws, so each slot is tested before use and has a fallback.
  return slots_.parseUri ? slots_.parseUri(path, out) : ParseRecordPath(path, out);
}

ListingSettings CloudCachedMetadataBase::GetListingSettings(const std::string& path) {
  return slots_.settingsOf ? slots_.settingsOf(path) : ListingSettings{};
}

bool CloudCachedMetadataBase::ListingsMustStop() {
  return slots_.managerStopping && slots_.managerStopping();
}

// ---- S3 ----

S3CachedMetadata::S3CachedMetadata(std::shared_ptr<S3ClientListing> listing,
                                   CloudCacheSlots slots)
    : CloudCachedMetadataBase(std::move(slots)), listing_(std::move(listing)) {}

int S3CachedMetadata::FetchListing(const CloudClientPtr& client, const CLOUDURI& location,
                                   TransportList& out, int32_t mode) {
  return listing_ != nullptr ? listing_->GetListing(client, location, out, mode) : ENOSYS;
}

// An empty return has two meanings, nothing more to list or a failure, and only `error` tells them
// apart. A caller that passes null for it can't see the difference.
std::string S3CachedMetadata::FetchObject(const CloudClientPtr& client, const CLOUDURI& location,
                                          TransportList& out, const std::string& continuation,
                                          int32_t mode, int* error) {
  if (listing_ == nullptr) {
    if (error != nullptr) {
      *error = ENOSYS;
    }
    return "";
  }
  int ignored = 0;
  int& failure = error != nullptr ? *error : ignored;
  failure = 0;
  ListInfo request;
  request.mode = mode;
  request.location = location;
  // A prefix of "/" stands for the top of the bucket and becomes empty, since the listed keys
  // carry no leading slash. With a name it is still an entry at the top, so the bucket root also
  // needs an empty name.
  request.prefix = location.prefix == "/" ? "" : location.prefix;
  request.objectName = location.name;
  request.bucketRoot = location.prefix == "/" && location.name.empty();
  request.isDirectory = request.bucketRoot || location.name.empty();
  request.scheme = location.scheme + "://";
  // A later segment of a directory location goes on from the first, which made the checks:
  // asked again for each segment, the directory's own listing went out once per page.
  const bool later_segment_of_directory = !continuation.empty() && location.name.empty();
  // A later segment of a named location does repeat the checks: only they move the name into the
  // prefix, and without them the segment would go out with the parent's prefix.
  if (!request.bucketRoot && !later_segment_of_directory) {
    // A check that failed fails the segment: the caller never takes it for an empty listing.
    const int status = listing_->DirectoryStatus(client, location);
    // Tested before the mask below, so that the bits of the failure code are never read as a kind.
    if (status == S3ClientListing::kStatusFailed) {
      failure = EIO;
      return "";
    }
    // When nothing was checked, the guess from the name stands: no name means a directory.
    if (status != S3ClientListing::kNotChecked) {
      // Any one bit of 0x72 makes it a directory: 0x10 does, 0x01 does not.
      request.isDirectory = (status & 0x72) != 0;
      if (request.isDirectory && !location.name.empty()) {
        // The name becomes the last part of the prefix: "logs/" with "day1" lists under
        // "logs/day1/". With an empty name the prefix is already the directory's own.
        request.prefix += location.name + "/";
        request.objectName.clear();
      }
    }
    if (!request.isDirectory) {
      const int exists = listing_->ObjectExists(client, location);
      if (exists == S3ClientListing::kStatusFailed) {
        failure = EIO;
        return "";
      }
      if (exists == 0) {
        return "";  // neither a directory nor an object: nothing to list
      }
    }
  }
  return listing_->List(client, out, request, continuation, &failure);
}

// ---- Google Cloud Storage ----

GSCachedMetadata::GSCachedMetadata(std::shared_ptr<GSOps> listing, CloudCacheSlots slots)
    : CloudCachedMetadataBase(std::move(slots)), listing_(std::move(listing)) {}

int GSCachedMetadata::FetchListing(const CloudClientPtr& client, const CLOUDURI& location,
                                   TransportList& out, int32_t mode) {
  if (listing_ == nullptr) {
    return ENOSYS;
  }
  // The flag is made here and this method never clears it, so its caller has no means to stop the
  // listing; RefreshDirectory hands on its caller's flag instead.
  auto keep_going = std::make_shared<std::atomic<bool>>(true);
  return listing_->List(client, location, out, keep_going, mode);
}

std::string GSCachedMetadata::FetchObject(const CloudClientPtr&, const CLOUDURI&, TransportList&,
                                          const std::string&, int32_t, int* error) {
  if (error != nullptr) {
    *error = 0;
  }
  return "DON'T CALL ME";
}

TransportPtr GSCachedMetadata::AddTransportRecord(const TransportPtr& record) {
  if (record == nullptr) {
    return nullptr;
  }
  // A record of another type has no Google metadata to carry over and takes the shared path.
  auto gs = std::dynamic_pointer_cast<GSMetaRecord>(record);
  if (gs == nullptr) {
    return CommonCacheMetadataClient::AddTransportRecord(record);
  }
  return std::make_shared<GSMetaRecord>(gs->kind(), gs->name(), PathBaseName(gs->name()),
                                        gs->etag(), 0, 0, gs->metadata(), gs->fullMetadata());
}

void GSCachedMetadata::RefreshDirectory(const CloudClientPtr& client, const std::string& directory,
                                        const KeepGoing& keep_going, bool* completed,
                                        HideEnum::LxTransID trans_id, bool option) {
  // Cleared first, so each early return below reports an incomplete refresh; it turns true only
  // after the subtree was handed over for storing.
  if (completed != nullptr) {
    *completed = false;
  }
  if (listing_ == nullptr || client == nullptr) {
    return;
  }
  CLOUDURI location;
  ParseUri(directory, &location);
  TransportList records;
  // A caller without a flag gets a private one, so that `go` can be read below without a null
  // test.
  const KeepGoing go = keep_going != nullptr ? keep_going : std::make_shared<std::atomic<bool>>(true);
  // Once the client manager stops the rest of the tree is not listed, and the part listed is
  // never stored as the whole.
  const auto must_stop = [this] {
    return ListingsMustStop();
  };
  const int result = listing_->ListUntil(client, location, records, go, 0x12, must_stop);
  // Both tests count: a result of 0 is still refused when the flag was cleared meanwhile, since
  // the records may then be only part of the tree.
  if (result != 0 || !go->load()) {
    if (result == ECANCELED && ListingsMustStop()) {
      LogPrintf(kLogDebug, "RefreshDirectory: %s stopped, the client manager stops\n",
                directory.c_str());
    }
    return;  // a failed or stopped listing is no complete listing
  }
  // Read once for the directory and applied to the whole subtree.
  const bool posix = IsPosixEnabled(GetListingSettings(directory));
  TransportList kept;
  kept.reserve(records.size());
  for (const TransportPtr& r : records) {
    // Without POSIX attributes, names with the marker text are left out. The text is searched in
    // the whole name, so an object below a folder with such a name goes too.
    if (r != nullptr && (posix || r->name().find(kHiddenMarkerText) == std::string::npos)) {
      kept.push_back(r);
    }
  }
  // Also reached with an empty list: a listing that succeeded and found nothing is a complete
  // result.
  StoreListedSubtree(directory, kept, trans_id, option);
  if (completed != nullptr) {
    *completed = true;
  }
}

// ---- Azure ----

AZCachedMetadata::AZCachedMetadata(std::shared_ptr<AZClientListing> listing,
                                   CloudCacheSlots slots)
    : CloudCachedMetadataBase(std::move(slots)), listing_(std::move(listing)) {}

int AZCachedMetadata::FetchListing(const CloudClientPtr& client, const CLOUDURI& location,
                                   TransportList& out, int32_t mode) {
  return listing_ != nullptr ? listing_->List(client, location, out, mode) : ENOSYS;
}

std::string AZCachedMetadata::FetchObject(const CloudClientPtr& client, const CLOUDURI& location,
                                          TransportList& out, const std::string& continuation,
                                          int32_t mode, int* error) {
  if (listing_ == nullptr) {
    if (error != nullptr) {
      *error = ENOSYS;
    }
    return "";
  }
  // The continuation and the error pointer, which may be null, go on unchanged; unlike S3, no
  // check of the location comes first.
  return listing_->ListSegment(client, location, out, continuation, mode, error);
}

}  // namespace tovi
