#include "tovifs/cloud/az/AZClientListing.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>

#include "common/SharePersist/TransportRecord.h"
#include "platform/win32/ProcessMemory.h"
#include "tovifs/cloud/CloudFSSupport.h"
#include "tovifs/foundation/CallerStop.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/metadata/ListingRefusals.h"

namespace tovi {
namespace {

std::shared_ptr<AZClient> AZOf(const CloudClientPtr& client) {
  auto slot = std::dynamic_pointer_cast<AZMetadataClient>(client);
  return slot != nullptr ? slot->client() : nullptr;
}

// The last element of a name, without trailing "/".
std::string LastElement(const std::string& name) {
  const std::string trimmed = NoTrailingSlash(name);
  const size_t cut = trimmed.rfind('/');
  return cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
}

}  // namespace

int AZErrnoOf(const azure::OutcomeBase& outcome) {
  if (outcome.cancelled) return ECANCELED;
  if (outcome.http_status == 404) return ENOENT;
  if (outcome.http_status == 401 || outcome.http_status == 403) return EACCES;
  return EIO;
}

int AZMetadataClient::BucketComponentCount(const std::string&) const { return 2; }

ListingSettings AZMetadataClient::Settings() const {
  return ListingSettingsOf(client_->GetCredentials());
}

TransportList AZMetadataClient::ListStoredBuckets(const std::string& leading) const {
  TransportList out;
  AZClient::ListStoredBuckets(out, leading);
  return out;
}

std::string AZListing::ListSegment(const CloudClientPtr& slot, const CLOUDURI& location,
                                   TransportList& out, const std::string& continuation, int mode,
                                   int* error) {
  int dummy = 0;
  int& failure = error != nullptr ? *error : dummy;
  failure = 0;
  const std::shared_ptr<AZClient> client = AZOf(slot);
  if (client == nullptr || client->Wire() == nullptr) {
    failure = EACCES;
    return std::string();
  }
  if (!client->GetContainer(false)) {
    failure = ENOENT;
    return std::string();
  }
  const std::string scheme = client->SchemePrefix();
  const bool flat = (mode & kAZListFlat) != 0;
  const std::string& key = location.name;
  const bool directory = key.empty() || (mode & kAZListNamesDir) || key.back() == '/';
  std::string dir_key;
  std::string name = key;
  if (directory) {
    if (location.prefix == "/") {
      dir_key = key + "/";
    } else if (key.empty()) {
      dir_key = location.prefix;
    } else {
      dir_key = location.prefix + TrailingSlash(key);
    }
    name.clear();
  } else {
    dir_key = location.prefix;
  }
  std::string list_prefix;
  if (flat) {
    list_prefix = location.prefix == "/" ? std::string() : location.prefix;
    if (directory && !key.empty()) list_prefix = dir_key;
  } else if (dir_key == "/") {
    list_prefix = name;
  } else {
    list_prefix = dir_key + name;
  }

  azure::ListBlobsRequest request;
  request.container = client->Container();
  request.prefix = list_prefix;
  request.delimiter = flat ? "" : "/";
  request.include_metadata = true;
  request.marker = continuation;
  request.cancel = client->StopToken();
  // Under the retry policy: one failed answer is not the failure of the listing (and of the
  // look-ups and stats that need it).
  RetryExponential retry = client->MakeRetry("AZClientListing::List::list_blobs",
                                             AZClient::kLookUpAttempts, 10, 1000, 3.0f);
  // A page of up to 5,000 blobs is parsed into many small blocks; what they leave at the top of
  // this thread's arena once the page is freed (after the page, in reverse order) goes back at
  // once.
  struct ArenaTopReturn {
    ~ArenaTopReturn() { win32::ReturnThreadArenaTop(); }
  } arena_top_return;
  auto page = azure::RunWithRetry(retry, [&] { return client->Wire()->ListBlobs(request); });
  if (page.success) {
    NoteListingPage(CurrentListingWatch());
  }
  if (!page.success) {
    failure = AZErrnoOf(page);
    LogPrintf(kLogDebug, "Listing of %s%s failed: %s", scheme.c_str(), list_prefix.c_str(),
              page.error_code.c_str());
    return std::string();
  }

  const std::string self =
      !dir_key.empty() && dir_key.front() == '/' ? scheme.substr(0, scheme.size() - 1) + dir_key
                                                 : scheme + dir_key;
  // Only names inside the prefix asked say that the directory is there.
  const bool none_inside = std::none_of(
      page.result.items.begin(), page.result.items.end(), [&](const azure::BlobItem& item) {
        return item.name.compare(0, list_prefix.size(), list_prefix) == 0;
      });
  if (directory && !flat && continuation.empty() && !(none_inside && !list_prefix.empty())) {
    out.push_back(std::make_shared<CloudList::TransportRecord>('D', self, ".", "", 0, 0));
  }
  // "." and ".." (the service's own reading of "..\\x" or "d/.") and the empty name of "d//"
  // (a key such as "odd/a//b.txt") cannot be names in the directory: they are skipped, and the
  // first one is named in a warning.
  bool dot_logged = false;
  const auto dot_name = [&](const std::string& base, const std::string& key) {
    if (base != "." && base != ".." && !base.empty()) return false;
    if (!dot_logged) {
      dot_logged = true;
      const std::string shown = base.empty() ? key : list_prefix + base;
      LogPrintf(kLogWarning, "Skipping listed keys that cannot be file names (first: '%s')",
                shown.c_str());
    }
    return true;
  };
  // A name outside the prefix asked would show under this directory as if it were in it
  // ("badkeys" asked as "badkeys/" as badkeys/badkeys): dropped, the first one named.
  bool outside_logged = false;
  const auto outside = [&](const std::string& n) {
    if (n.compare(0, list_prefix.size(), list_prefix) == 0)
      return false;
    if (!outside_logged) {
      outside_logged = true;
      LogPrintf(kLogWarning, "Listing %s%s: dropped '%s', which lies outside the prefix asked",
                scheme.c_str(), list_prefix.c_str(), n.c_str());
    }
    return true;
  };
  for (const azure::BlobItem& item : page.result.items) {
    const std::string& n = item.name;
    if (outside(n))
      continue;
    if (item.is_prefix) {
      const std::string base = LastElement(n);
      if (dot_name(base, n)) continue;
      if (!base.empty()) {
        out.push_back(std::make_shared<CloudList::TransportRecord>('D', scheme + n, base, "", 0, 0));
      }
      continue;
    }
    const uint64_t time_ms = item.properties.last_modified_ms > 0
                                 ? static_cast<uint64_t>(item.properties.last_modified_ms)
                                 : 0;
    if (n.empty() || n.back() != '/') {
      const size_t cut = n.rfind('/');
      const std::string base = cut == std::string::npos ? n : n.substr(cut + 1);
      if (dot_name(base, n)) continue;
      if (!base.empty()) {
        out.push_back(std::make_shared<CloudList::TransportRecord>(
            'F', scheme + n, base, item.properties.etag,
            static_cast<uint64_t>(std::max<int64_t>(item.properties.content_length, 0)), time_ms));
      }
    } else if (flat) {
      const std::string trimmed = NoTrailingSlash(n);
      const std::string base = LastElement(trimmed);
      if (!base.empty()) {
        out.push_back(std::make_shared<CloudList::TransportRecord>('D', scheme + trimmed + "/",
                                                                   base, "", 0, time_ms));
      }
    }
  }
  errno = 0;
  return page.result.next_marker;
}

int AZListing::List(const CloudClientPtr& client, const CLOUDURI& location, TransportList& out,
                    int mode) {
  const size_t before = out.size();
  int error = 0;
  const ListingWatchPtr watch = CurrentListingWatch();
  const CallerStopFlag caller = CurrentCallerStop();
  const uint64_t max_pages = ListingBounds::Pages();
  const uint64_t max_entries = ListingBounds::Entries();
  std::string token = ListSegment(client, location, out, std::string(), mode, &error);
  std::set<std::string> tokens;  // a marker given before leads round in a circle
  uint64_t pages = 1;
  std::string refusal;
  while (error == 0) {
    if (out.size() - before > max_entries) {
      refusal = "more than " + std::to_string(max_entries) + " entries; the listing is refused";
    } else if (token.empty()) {
      break;
    } else if (!tokens.insert(token).second) {
      refusal = "the service repeated a continuation marker";
    } else if (pages >= max_pages) {
      refusal = "more than " + std::to_string(max_pages) + " pages; the listing is refused";
    }
    if (!refusal.empty()) {
      LogPrintf(kLogError, "Listing %s: %s", LocationPath(location).c_str(), refusal.c_str());
      NoteListingRefusal(watch, EIO, refusal);
      error = EIO;
      break;
    }
    if (CallerGone(caller)) {
      error = ECANCELED;
      break;
    }
    token = ListSegment(client, location, out, token, mode, &error);
    ++pages;
  }
  if (error != 0) {
    // Never a partial listing passed on as complete.
    out.resize(before);
    return error;
  }
  if ((mode & kAZListFlat) == 0) DropFilesShadowedByDirectories(out, before);
  return 0;
}

}  // namespace tovi
