// Cached listing reads, new directories and the direct listing of a directory's attributes.
#include <algorithm>
#include <cerrno>

#include "tovifs/metadata/CommonCacheMetadata.h"

namespace tovi {

namespace {

// Builds the directory's own transport record from its cached record. kind is chosen by the
// caller: 'D' for a listing that was answered, 'U' for a record that holds a status word.
// SecondText() may be null, and then an empty etag is used.
TransportPtr FromDirRecord(const SpDirRecord* rec, char kind) {
  const std::string path = rec->Path();
  const char* etag = rec->SecondText();
  CloudList::TransportStat none;
  return std::make_shared<CloudList::TransportRecordStat>(
      kind, path, PathBaseName(path), etag != nullptr ? etag : "", rec->listingTime, none);
}

// Gives directory keys one form: "/a" and "/a/" both become "/a/". An empty path stays empty
// rather than turning into "/".
std::string WithSlash(std::string path) {
  if (!path.empty() && path.back() != '/') {
    path += "/";
  }
  return path;
}

}  // namespace

// Answers from the cache alone, without listing. There are three outcomes: a record with its
// entries, a final status such as ENOENT, or status 11, which GetCachedListing takes as "the cache
// can't tell" and may follow with a real listing.
CachedListing CommonCacheMetadataHybrid::LookupCachedListing(std::string path, int depth,
                                                             uint32_t options) {
  path = WithSlash(std::move(path));
  CachedListing out;
  RetrievedRecord found = ExtendExpiry(path, false, depth, (options & 0x100) != 0);
  if (!found) {
    // A recorded absence is a final answer, while a plain miss gives 11 so that the caller may go
    // and list.
    out.status = found.knownAbsent ? ENOENT : 11;
    return out;
  }
  const uint32_t word = found.record->LoadFlags();
  // A word up to 0xFFFE is a status value, not a set of flag bits, so it must be handled before
  // the bit tests below. Without 0x100 it reads as ENOENT; with 0x100 and 0x200 it gives a status
  // without a record; with 0x100 alone the record is returned as kind 'U' with the word as its
  // status.
  if (word <= 0xFFFE) {
    if ((options & 0x100) == 0) {
      out.status = ENOENT;
    } else if ((options & 0x200) != 0) {
      out.status = word == SpDirFlag::kDeletedByAction ? 120 : ENOENT;
    } else {
      out.record = FromDirRecord(found.record, 'U');
      out.status = static_cast<int32_t>(word);
    }
    return out;
  }
  // A record without kComplete falls through to status 11, as does one whose entries turn out not
  // to be valid.
  if ((word & SpDirFlag::kComplete) != 0) {
    SpReadSession& session = found.session();
    // The snapshot id is part of the memo's lookup, together with the path, so entries kept under
    // one snapshot are not asked for under another.
    const uint64_t snapshot = session.SnapshotId();
    const uint64_t now = session.CachedNow();
    // The memo is used just for records flagged as minidir or dirlist that have not expired;
    // others are read entry by entry.
    const bool listable = (word & (SpDirFlag::kMinidir | SpDirFlag::kDirlist)) != 0 &&
                          !session.IsExpired(&found.record->base);
    if (listable) {
      if (listingMemo_.Find(path, snapshot, now, &out.entries)) {
        out.record = FromDirRecord(found.record, 'D');
        out.status = 0;
        return out;
      }
    }
    DirEntriesInfo seen;
    auto [entries, valid] = ReadDirEntries(found, &seen);
    if (valid) {
      // Keep must run before entries is moved into out below. For example, with now 1000 and a
      // unit of 60, an earliest expiry of 1030 keeps the memo until 1030, and one of 1500 keeps it
      // until 1060.
      if (listable && seen.settled) {
        // A reader's in-place extension renews a record for at least one expiry unit: no
        // record read here expires before the earlier of that and the earliest expiry seen.
        listingMemo_.Keep(path, snapshot, std::min(seen.earliestExpiry, now + ExpiryBaseUnit()),
                          entries);
      }
      out.record = FromDirRecord(found.record, 'D');
      out.entries = std::move(entries);
      out.status = 0;
      return out;
    }
  }
  out.status = 11;
  return out;
}

// Tries the cache, then a read-ahead in progress, then a real listing that is recorded and read
// back. Flag 0x10 skips the first lookup, 0x20 stops after a miss in it, 0x40 returns the fresh
// listing without reading it back, and 0x4000 lists with mode 8 instead of 7. The flags also go to
// the lookup, which tests 0x100 and 0x200.
CachedListing CommonCacheMetadataHybrid::GetCachedListing(const std::string& path,
                                                          const CloudClientPtr& client,
                                                          uint32_t flags) {
  if ((flags & 0x10) == 0) {
    CachedListing first = LookupCachedListing(path, DepthOf(client, path), flags);
    // Only status 11 leads on to a listing; another status, such as ENOENT, is final even though
    // no record came with it.
    if (first.record != nullptr || (flags & 0x20) != 0 || first.status != 11 || client == nullptr) {
      return first;
    }
  }
  // A read-ahead listing the directory now is waited for rather than repeated (not by a reader
  // that asks for a freshness-checked listing: it lists itself).
  if ((flags & (0x10 | 0x4000)) == 0 && readAhead_->AwaitListing(WithSlash(path), listerBound_)) {
    // The read-ahead has put its result in the cache, if it got one, so the lookup is repeated. If
    // it still answers 11, this call lists the directory itself.
    CachedListing ahead = LookupCachedListing(path, DepthOf(client, path), flags);
    if (ahead.record != nullptr || ahead.status != 11) {
      return ahead;
    }
  }
  TransportList entries;
  // Cleared so that the status taken below comes from this listing and not from an earlier call. A
  // failure that leaves errno at 0 is reported as EIO.
  errno = 0;
  TransportPtr listed = GetAndCacheListing(path, &entries, client, (flags & 0x4000) ? 8 : 7);
  if (listed == nullptr) {
    // Not found (ENOENT, recorded missing by the listing), or the listing's own failure.
    CachedListing out;
    out.status = errno != 0 ? errno : EIO;
    return out;
  }
  if ((flags & 0x40) != 0) {
    return {listed, std::move(entries), 0};
  }
  // Reads back what the listing recorded. The options are 0 here, so a record that holds a status
  // word answers ENOENT even if the caller passed 0x100.
  CachedListing again = LookupCachedListing(path, DepthOf(client, path), 0);
  if (again.record != nullptr) {
    return again;
  }
  if (again.status != 11 || (flags & 0x20) != 0 || client == nullptr) {
    return again;
  }
  // The listing succeeded but the cache still can't answer, for instance because the record is not
  // complete. The entries just listed are then returned directly, provided the path proved to be a
  // directory.
  if (listed->kind() == 'D') {
    return {listed, std::move(entries), 0};
  }
  return again;
}

// Appends to list and leaves what it already holds. Kinds other than 'D' and 'S' become regular
// files, and a directory keeps the size that SetDefaults gave it.
void CommonCacheMetadataHybrid::AppendNfsEntries(DirListing& list, const TransportList& entries) {
  for (const TransportPtr& e : entries) {
    auto entry = std::make_unique<NFSEntry>();
    entry->name = e->baseName();
    entry->fileid = e->InodeNumber();
    entry->cookie = e->InodeNumber();
    entry->attrib = std::make_unique<NFSFileAttrib>();
    entry->attrib->SetDefaults();
    entry->attrib->type = e->kind() == 'D'   ? kNfsDirectory
                          : e->kind() == 'S' ? kNfsSymlink
                                             : kNfsRegular;
    if (e->kind() != 'D') {
      entry->attrib->size = e->size();
    }
    list.push_back(std::move(entry));
  }
}

// Answers the number of entries, or -1 with errno set from the listing's status. entries may be
// null when just the count is wanted; the directory is still noted and its subdirectories are
// still offered for read-ahead.
int64_t CommonCacheMetadataHybrid::ListDirectory(const std::string& path, DirListing* entries,
                                                 const CloudClientPtr& client, bool flag8_listing) {
  CachedListing listing = GetCachedListing(path, client, flag8_listing ? 0x4000 : 0);
  if (listing.record == nullptr) {
    errno = listing.status;
    return -1;
  }
  if (entries != nullptr) {
    AppendNfsEntries(*entries, listing.entries);
  }
  // The size is kept for KnownLarge, which looks the directory up under the same slash-ended key.
  NoteEnteredDirectory(WithSlash(path), listing.entries.size());
  ReadAheadSubdirectories(listing.entries, client);
  return static_cast<int64_t>(listing.entries.size());
}

// Offers the first kPerDirectory subdirectories, in listing order, for listing in the background.
// Files don't count towards that limit, and a directory with more than kLargeListing entries gets
// no read-ahead.
void CommonCacheMetadataHybrid::ReadAheadSubdirectories(const TransportList& entries,
                                                        const CloudClientPtr& client) {
  if (client == nullptr || client->Settings().backgroundListingDisabled || !cloudSpeedup_ ||
      entries.size() > ListingReadAhead::kLargeListing) {
    return;
  }
  size_t offered = 0;
  for (const TransportPtr& e : entries) {
    if (e == nullptr || e->kind() != 'D') {
      continue;
    }
    if (++offered > ListingReadAhead::kPerDirectory) {
      break;
    }
    const std::string child = WithSlash(e->name());
    // The task may run after this call has returned, so child and client are captured by value.
    // The object itself is captured as a bare pointer and must outlive the task.
    readAhead_->Offer(child, [this, child, client] {
      // Listed already (or known absent): nothing to fetch.
      if (LookupCachedListing(child, DepthOf(client, child), 0).status != 11) {
        return;
      }
      // The entries are dropped; the listing is made for what it leaves in the cache, where
      // LookupCachedListing finds it.
      TransportList listed;
      (void)GetAndCacheListing(child, &listed, client, 7);
    });
  }
}

void CommonCacheMetadataHybrid::NoteEnteredDirectory(const std::string& directory,
                                                     size_t entries) {
  std::lock_guard<std::mutex> lock(enteredMutex_);
  entered_.Insert(directory, entries);
}

// False also for a directory with no noted size. The count is read while enteredMutex_ is held,
// since it is reached through a pointer into entered_.
bool CommonCacheMetadataHybrid::KnownLarge(const std::string& directory) {
  std::lock_guard<std::mutex> lock(enteredMutex_);
  const size_t* entries = entered_.Find(WithSlash(directory));
  return entries != nullptr && *entries > ListingReadAhead::kLargeListing;
}

bool CommonCacheMetadataHybrid::WasEntered(const std::string& directory) {
  std::lock_guard<std::mutex> lock(enteredMutex_);
  return entered_.Contains(WithSlash(directory));
}

bool CommonCacheMetadataHybrid::InsertNewDirectory(const std::string& path) {
  if (IsPosixEnabled(GetListingSettings(path))) {
    CLOUDURI inside;
    // "dummy_entry" is never created. It gives ParseUri a path inside the directory, from which
    // AttributeFolderOf derives the folder that holds the attributes of the directory's entries.
    ParseUri(WithSlash(path) + "dummy_entry", &inside);
    UpdateAttributeCache(AttributeKey(AttributeFolderOf(inside)), {});
  }
  const AttributeMap none;
  return InsertDirObject(NewTransID(), path, {}, &none, InsertOption::kMarkCreated);
}

// Makes up to two direct listings: the objects under path, then the attribute folder that belongs
// to them. False means that POSIX support is off and force was not given, or that the first
// listing found nothing; in both cases attributes is left untouched.
bool CommonCacheMetadataHybrid::GetDirectoryAttributes(const std::string& path,
                                                       TransportList* objects,
                                                       TransportList* attributes,
                                                       const CloudClientPtr& client, bool force) {
  CLOUDURI location;
  ParseUri(path, &location);
  if (!force && (client == nullptr || !IsPosixEnabled(client->Settings()))) {
    return false;
  }
  // Cleared so that a caller who gets false from the empty listing below does not see an errno
  // left by earlier work.
  errno = 0;
  Lister objs;
  objs.location = location;
  objs.mode = 0x11;
  RunLister(client, objs);
  if (objects != nullptr) {
    *objects = objs.records;
  }
  if (objs.records.empty()) {
    return false;
  }
  // Without a bucket there is no attribute folder to list, so the answer is true with attributes
  // left as it was.
  if (!location.bucket.empty()) {
    CLOUDURI inside;
    ParseUri(WithSlash(path) + "dummy_entry", &inside);
    Lister attrs;
    attrs.location = AttributeFolderOf(inside);
    attrs.mode = 0x12;
    RunLister(client, attrs);
    if (attributes != nullptr) {
      *attributes = attrs.records;
    }
  }
  return true;
}

// Gathers the records assembled from stored parts, for one file or for a directory. Without a
// parser the result is empty.
TransportList CommonCacheMetadataHybrid::CollectDeletionCandidates(const CloudClientPtr& client,
                                                                   const std::string& path,
                                                                   bool is_directory) {
  TransportList out;
  if (parser_ == nullptr) {
    return out;
  }
  auto list_parts = [&](const CLOUDURI& location, const std::string& name, bool encode = false) {
    Lister parts;
    parts.location = PartRecordOf(location, name, encode);
    parts.mode = 0x12;
    RunLister(client, parts);
    return parts.records;
  };
  CLOUDURI location;
  if (is_directory) {
    // As above, the added name just places the location inside the directory. list_parts is then
    // given an empty name, so the parts are not narrowed to one file.
    ParseUri(WithSlash(path) + "dummy", &location);
    parser_->AssembleListingRecords(list_parts(location, ""), &out, path);
  } else {
    ParseUri(path, &location);
    if (parser_->AssembleListingRecords(list_parts(location, location.name), &out, path)) {
      // Parts were found under the plain name: those stored under the encoded name too.
      parser_->AssembleListingRecords(list_parts(location, location.name, true), &out, path);
    }
  }
  return out;
}

}  // namespace tovi
