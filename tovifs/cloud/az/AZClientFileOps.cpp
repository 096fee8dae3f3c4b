#include "tovifs/cloud/az/AZClientFileOps.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "tovifs/cloud/CloudFSSupport.h"
#include "tovifs/cloud/az/AZClientListing.h"
#include "tovifs/files/CloudReadFile.h"
#include "tovifs/foundation/CityHash64.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/metadata/CloudListing.h"

namespace tovi {
namespace {

// The metadata entry of a create that insists on an absent blob: a token of that call.
constexpr const char* kAzureCreateTokenKey = AZClientFileOps::kCreateTokenKey;

const char* Text(const azure::OutcomeBase& o) {
  return !o.error_message.empty() ? o.error_message.c_str() : o.error_code.c_str();
}

// Runs one request under the operation's policy; a refusal that no retry cures ends it.
template <class Call>
auto Retried(const AZClient& client, const char* name, bool persistent, int attempts,
             Call&& call) {
  RetryExponential retry = client.MakeRetry(name, persistent ? 64 : attempts, 10, 1000, 3.0f);
  return azure::RunWithRetry(retry, std::forward<Call>(call));
}

// False with errno when the client cannot reach its container.
bool Usable(const AZClientFileOps::Client& client) {
  if (client == nullptr || client->Wire() == nullptr) {
    errno = EACCES;
    return false;
  }
  if (!client->GetContainer(false)) {
    errno = ENOENT;
    return false;
  }
  return true;
}

int DeleteBlob(const AZClientFileOps::Client& client, const std::string& blob, uint32_t flags,
               const char* name, const std::string& if_match = std::string()) {
  if (!Usable(client)) return -1;
  azure::DeleteBlobRequest request;
  request.container = client->Container();
  request.blob = blob;
  request.if_match = if_match;
  request.cancel = client->StopToken();
  // A delete removes the blob only when it is there, so sending it again is always safe: a try
  // that got no answer at all is tried again whatever the transport made of it. (Bytes without
  // a status line, as a cut kept-alive connection can leave, come back from curl as an
  // unsupported protocol, which reads as a request refused before sending.) A whole answer
  // that no retry cures, and a cancellation, end the tries.
  RetryExponential retry =
      client->MakeRetry(name, (flags & kAZPersistentFlag) != 0 ? 64 : 5, 10, 1000, 3.0f);
  auto outcome = retry.Execute(
      [&] { return client->Wire()->DeleteBlob(request); },
      [](const auto& o) {
        const bool answered = o.http_status != 0;
        return o.success || o.cancelled || (answered && !o.retryable);
      },
      [](const auto& o) { return azure::RetryAfterMillis(o); });
  if (!outcome.success) {
    // Under another tag: a try whose answer was lost may have deleted the blob, and a later
    // one then finds another writer's blob (or none, which succeeds), the same for the caller.
    if (!if_match.empty() && outcome.http_status == 412)
      return AZClientFileOps::kAZOtherVersion;
    LogPrintf(kLogDebug, "%s %s: %s", name, blob.c_str(), Text(outcome));
    errno = AZErrnoOf(outcome);
    return -1;
  }
  return 0;
}

std::string CreateToken() {
  return AZClientFileOps::NewCreateToken();
}

// Whether the blob's metadata holds `token` (its properties read under the retry policy).
bool BlobCarriesToken(const AZClientFileOps::Client& client, const std::string& blob,
                      const std::string& token) {
  azure::BlobPropertiesRequest head;
  head.container = client->Container();
  head.blob = blob;
  head.cancel = client->StopToken();
  auto properties = Retried(*client, "AZClientFileOps::CreateFile::get_properties", false, 5,
                            [&] { return client->Wire()->GetBlobProperties(head); });
  if (!properties.success)
    return false;
  auto it = properties.result.metadata.find(kAzureCreateTokenKey);
  return it != properties.result.metadata.end() && it->second == token;
}

}  // namespace

std::string AZClientFileOps::NewCreateToken() {
  thread_local std::mt19937_64 random(std::random_device{}());
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(random()));
  return text;
}

int AZClientFileOps::CreateFile(Client client, const CLOUDURI& uri, const std::string& content,
                                bool persistent, bool if_absent, const azure::Metadata& metadata,
                                const std::string& content_type) {
  if (!Usable(client)) return -1;
  azure::PutBlobRequest request;
  request.container = client->Container();
  request.blob = AZBlobName(uri);
  request.body = content;
  request.metadata = metadata;
  request.content_type = content_type;
  request.if_none_match = if_absent;
  request.cancel = client->StopToken();
  // A create only if absent carries a token of this call: when a try's answer was lost (the
  // service may have made the blob) and a later try is refused as existing, the blob holding
  // the token is this call's own, never "File exists".
  const std::string token = if_absent ? CreateToken() : std::string();
  if (if_absent)
    request.metadata[kAzureCreateTokenKey] = token;
  bool lost = false;  // a try got no answer, or one the service may have acted on
  RetryExponential retry = client->MakeRetry("AZClientFileOps::CreateFile::upload_text",
                                             persistent ? 64 : 5, 10, 1000, 3.0f);
  auto outcome = retry.Execute(
      [&] {
        auto o = client->Wire()->PutBlob(request);
        // Any failure but a whole refusal (a 4xx answer) may have come after the blob was made.
        if (!o.success && (o.http_status < 400 || o.http_status >= 500))
          lost = true;
        return o;
      },
      [](const auto& o) { return o.success || !o.retryable || o.cancelled; },
      [](const auto& o) { return azure::RetryAfterMillis(o); });
  if (outcome.success) return 0;
  if (if_absent && (outcome.http_status == 409 || outcome.http_status == 412)) {
    if (lost && BlobCarriesToken(client, request.blob, token)) {
      LogPrintf(kLogDebug, "Create of %s: an earlier try whose answer was lost made it",
                request.blob.c_str());
      return 0;
    }
    errno = EEXIST;
    return -1;
  }
  if (content.empty())
    LogPrintf(kLogDebug, "CreateEmptyFile failed after %d retries ", persistent ? 64 : 5);
  LogPrintf(kLogError, "CreateFile of %s failed: %s", request.blob.c_str(), Text(outcome));
  errno = AZErrnoOf(outcome);
  return -1;
}

int AZClientFileOps::Mkdir(Client client, const CLOUDURI& uri, bool persistent) {
  CLOUDURI marker = uri;
  marker.name = TrailingSlash(uri.name);
  if (uri.name.empty()) {
    marker.name.clear();
    marker.prefix = TrailingSlash(uri.prefix);
  }
  return CreateFile(std::move(client), marker, std::string(), persistent, false);
}

int AZClientFileOps::Rm(Client client, const CLOUDURI& uri, uint32_t flags) {
  return DeleteBlob(client, AZBlobName(uri), flags, "AZClientFileOps::Rm::delete_blob_if_exists");
}

int AZClientFileOps::RmIfMatch(Client client, const CLOUDURI& uri, const std::string& etag,
                               uint32_t flags) {
  return DeleteBlob(client, AZBlobName(uri), flags, "AZClientFileOps::RmIfMatch::delete_blob",
                    etag);
}

int AZClientFileOps::RmDir(Client client, const CLOUDURI& uri, uint32_t flags) {
  const std::string blob = TrailingSlash(AZBlobName(uri));
  return DeleteBlob(client, blob, flags, "AZClientFileOps::RmDir::delete_blob_if_exists");
}

namespace {

// The metadata changes this process made: blob and tag before, tag after. Bounded: when full it
// starts again (a reader of a tag forgotten fails with ESTALE, as without it).
std::mutex g_metadata_moves_mutex;
std::unordered_map<std::string, std::string> g_metadata_moves;  // guarded by the mutex above
constexpr size_t kMetadataMovesKept = 20000;
// The store mark (see StoredMark) a tag of a blob was seen or written with: blob and tag, mark.
// A tag that only a metadata change made names no store itself; its mark tells which store's
// bytes it holds. Guarded by g_metadata_moves_mutex, bounded as the moves.
std::unordered_map<std::string, std::string> g_stored_marks;

std::string MoveKey(const AZClientFileOps::Client& client, const CLOUDURI& uri,
                    const std::string& tag) {
  return client->Container() + '/' + AZBlobName(uri) + '\n' + UnquotedTag(tag);
}

// What ChangeMetadata keeps under kStoredTagKey for a store under `tag`: the tag and a hash
// of the blob's name, so that a copy of the blob, which takes its metadata along to a blob of
// another name, never names a store of the copy's bytes.
std::string StoredMark(const AZClientFileOps::Client& client, const CLOUDURI& uri,
                       const std::string& tag) {
  char name_hash[24];
  std::snprintf(
      name_hash, sizeof name_hash, ".%016llx",
      static_cast<unsigned long long>(CityHash64(client->Container() + '/' + AZBlobName(uri))));
  return UnquotedTag(tag) + name_hash;
}

// Keeps the store mark that `metadata`, the blob's under `tag`, carries.
void NoteStoredMark(const AZClientFileOps::Client& client, const CLOUDURI& uri,
                    const std::string& tag, const azure::Metadata& metadata) {
  const auto mark = metadata.find(AZClientFileOps::kStoredTagKey);
  if (tag.empty() || mark == metadata.end())
    return;
  std::lock_guard<std::mutex> lock(g_metadata_moves_mutex);
  if (g_stored_marks.size() >= kMetadataMovesKept)
    g_stored_marks.clear();
  g_stored_marks[MoveKey(client, uri, tag)] = mark->second;
}

// Keeps a metadata change this process made, from tag `from` to tag `to`, with the store mark
// it wrote.
void NoteMetadataMove(const AZClientFileOps::Client& client, const CLOUDURI& uri,
                      const std::string& from, const std::string& to,
                      const azure::Metadata& written) {
  if (from.empty() || to.empty())
    return;
  {
    std::lock_guard<std::mutex> lock(g_metadata_moves_mutex);
    if (g_metadata_moves.size() >= kMetadataMovesKept)
      g_metadata_moves.clear();
    g_metadata_moves[MoveKey(client, uri, from)] = UnquotedTag(to);
  }
  NoteStoredMark(client, uri, from, written);
  NoteStoredMark(client, uri, to, written);
}

// The same keys (in any case, as the service gives them back) with the same values.
bool SameMetadata(const azure::Metadata& a, const azure::Metadata& b) {
  if (a.size() != b.size())
    return false;
  for (const auto& [key, value] : a) {
    const auto it = b.find(key);
    if (it == b.end() || it->second != value)
      return false;
  }
  return true;
}

}  // namespace

bool AZClientFileOps::GetProperties(Client client, const CLOUDURI& uri,
                                    azure::BlobProperties* out) {
  if (!Usable(client)) return false;
  azure::BlobPropertiesRequest request;
  request.container = client->Container();
  request.blob = AZBlobName(uri);
  request.cancel = client->StopToken();
  auto outcome = Retried(*client, "AZClientFileOps::GetProperties::download_attributes", false, 5,
                         [&] { return client->Wire()->GetBlobProperties(request); });
  if (!outcome.success) {
    errno = AZErrnoOf(outcome);
    return false;
  }
  NoteStoredMark(client, uri, outcome.result.etag, outcome.result.metadata);
  if (out != nullptr) *out = outcome.result;
  return true;
}

bool AZClientFileOps::GetPropertiesWithin(Client client, const CLOUDURI& uri,
                                          std::chrono::milliseconds bound,
                                          azure::BlobProperties* out, bool* answered) {
  *answered = true;
  if (!Usable(client))
    return false;
  azure::BlobPropertiesRequest request;
  request.container = client->Container();
  request.blob = AZBlobName(uri);
  request.cancel = client->StopToken();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto left_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
        .count();
  };
  std::chrono::milliseconds pause{10};
  for (;;) {
    request.total_timeout_ms = std::max<int64_t>(left_ms(), 1);
    auto outcome = client->Wire()->GetBlobProperties(request);
    if (outcome.success) {
      if (out != nullptr)
        *out = outcome.result;
      return true;
    }
    if (outcome.http_status == 0 && !outcome.cancelled) {
      *answered = false;
      errno = ETIMEDOUT;
      return false;
    }
    if (!outcome.retryable || left_ms() <= pause.count()) {
      // A service that kept answering with its own trouble until the bound ran out has not
      // answered the question either.
      if (outcome.retryable)
        *answered = false;
      errno = AZErrnoOf(outcome);
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 3, std::chrono::milliseconds(1000));
  }
}

int AZClientFileOps::SetMetadata(Client client, const CLOUDURI& uri,
                                 const std::vector<std::pair<std::string, std::string>>& pairs,
                                 bool persistent) {
  return ChangeMetadata(
      std::move(client), uri,
      [&pairs](azure::Metadata& metadata) {
        for (const auto& [key, value] : pairs) metadata[key] = value;
        return 0;
      },
      persistent);
}

namespace {

// The blobs this process's stores made, as their stores' answers and sent metadata tell them,
// not yet built on by a metadata change: container and blob -> ETag and metadata. Bounded as
// above: a change that finds no note reads the blob.
struct StoredBlob {
  std::string etag;
  azure::Metadata metadata;
};
std::mutex g_stored_blobs_mutex;
std::unordered_map<std::string, StoredBlob> g_stored_blobs;  // guarded by the mutex above
constexpr size_t kStoredBlobsKept = 4096;

std::string BlobKey(const AZClientFileOps::Client& client, const CLOUDURI& uri) {
  return client->Container() + '/' + AZBlobName(uri);
}

// The note of the blob, taken away (it stands for one version, which a change replaces).
bool TakeStoredBlob(const AZClientFileOps::Client& client, const CLOUDURI& uri,
                    azure::BlobProperties* out) {
  std::lock_guard<std::mutex> lock(g_stored_blobs_mutex);
  if (g_stored_blobs.empty())
    return false;
  auto it = g_stored_blobs.find(BlobKey(client, uri));
  if (it == g_stored_blobs.end())
    return false;
  out->etag = std::move(it->second.etag);
  out->metadata = std::move(it->second.metadata);
  g_stored_blobs.erase(it);
  return true;
}

}  // namespace

void AZClientFileOps::NoteStoredBlob(Client client, const CLOUDURI& uri, const std::string& etag,
                                     const azure::Metadata& metadata) {
  if (client == nullptr || etag.empty())
    return;
  std::string key = BlobKey(client, uri);
  std::lock_guard<std::mutex> lock(g_stored_blobs_mutex);
  if (g_stored_blobs.size() >= kStoredBlobsKept)
    g_stored_blobs.clear();
  g_stored_blobs[std::move(key)] = StoredBlob{etag, metadata};
}

bool AZClientFileOps::SameBytesUnderTags(Client client, const CLOUDURI& uri,
                                         const std::string& from, const std::string& to) {
  if (client == nullptr || from.empty() || to.empty()) return false;
  const std::string target = UnquotedTag(to);
  std::string at = UnquotedTag(from);
  // The marks of the stores whose bytes the tags on the way from `from` hold: the tag itself
  // when it is a store's, the mark it was seen or written with when a metadata change made it.
  std::vector<std::string> marks;
  {
    std::lock_guard<std::mutex> lock(g_metadata_moves_mutex);
    for (int steps = 0; steps < 64; ++steps) {
      marks.push_back(StoredMark(client, uri, at));
      const auto seen = g_stored_marks.find(MoveKey(client, uri, at));
      if (seen != g_stored_marks.end())
        marks.push_back(seen->second);
      if (at == target)
        return true;
      auto it = g_metadata_moves.find(MoveKey(client, uri, at));
      if (it == g_metadata_moves.end())
        break;
      at = it->second;
    }
  }
  // A change whose record is missing (another process's, or one of this process whose answer
  // was lost after it was applied): the blob says under which tag its bytes were stored.
  azure::BlobProperties now;
  if (!GetProperties(client, uri, &now) || UnquotedTag(now.etag) != target)
    return false;
  const auto stored = now.metadata.find(kStoredTagKey);
  return stored != now.metadata.end() &&
         std::find(marks.begin(), marks.end(), stored->second) != marks.end();
}

int AZClientFileOps::ChangeMetadata(Client client, const CLOUDURI& uri,
                                    const MetadataChange& change, bool persistent,
                                    std::string* etag) {
  constexpr int kConflicts = 10;
  // A write refused as stale after a try without its answer: the tag it was made over and the
  // map it wrote. That try may have been applied, and then the tag it moved is its own.
  std::string unanswered_from;
  azure::Metadata unanswered_map;
  for (int round = 0; round < kConflicts; ++round) {
    azure::BlobProperties current;
    // A blob this process just stored is known without a read: its ETag and the whole map its
    // store sent. The write is made over that ETag all the same, so a blob changed since (by
    // anyone) refuses it and is read below, never written over from the note.
    const bool noted = round == 0 && Usable(client) && TakeStoredBlob(client, uri, &current);
    if (!noted && !GetProperties(client, uri, &current))
      return -1;
    if (!unanswered_from.empty() && current.etag != unanswered_from &&
        SameMetadata(current.metadata, unanswered_map)) {
      // The blob holds the very map the lost try wrote: that try made this tag, over the same
      // bytes. Recorded as this process's change, it is not taken for another writer's.
      LogPrintf(kLogDebug, "SetMetadata %s: an earlier try whose answer was lost made it",
                AZBlobName(uri).c_str());
      NoteMetadataMove(client, uri, unanswered_from, current.etag, unanswered_map);
      if (etag != nullptr)
        *etag = current.etag;
      return 0;
    }
    unanswered_from.clear();
    azure::SetBlobMetadataRequest request;
    request.container = client->Container();
    request.blob = AZBlobName(uri);
    request.metadata = std::move(current.metadata);
    if (const int refused = change(request.metadata); refused != 0) {
      errno = refused;
      return -1;
    }
    // The first change after a store names the store's tag; later ones keep it. A reader
    // elsewhere that opened the bytes under that tag knows from it that they stayed.
    if (!current.etag.empty() && request.metadata.find(kStoredTagKey) == request.metadata.end()) {
      request.metadata[kStoredTagKey] = StoredMark(client, uri, current.etag);
    }
    request.if_match = current.etag;
    request.cancel = client->StopToken();
    bool lost = false;  // a try got no answer, or one the service may have acted on
    auto outcome =
        Retried(*client, "AZClientFileOps::SetMetadata::upload_metadata", persistent, 5, [&] {
          auto o = client->Wire()->SetBlobMetadata(request);
          if (!o.success && (o.http_status < 400 || o.http_status >= 500))
            lost = true;
          return o;
        });
    if (outcome.success) {
      if (etag != nullptr) *etag = outcome.result.etag;
      NoteMetadataMove(client, uri, current.etag, outcome.result.etag, request.metadata);
      return 0;
    }
    if (outcome.http_status == 412) {
      // Changed since the read, perhaps by this very write: read it again.
      if (lost && !current.etag.empty()) {
        unanswered_from = current.etag;
        unanswered_map = request.metadata;
      }
      continue;
    }
    if (lost && (outcome.http_status < 400 || outcome.http_status >= 500)) {
      // No try was answered, and one may have been applied: the blob tells. Under another tag
      // with the very map written, the write was made (the tag it moved is this process's);
      // still under the tag it was made over, nothing was.
      azure::BlobProperties now;
      if (!current.etag.empty() && GetProperties(client, uri, &now) && now.etag != current.etag &&
          SameMetadata(now.metadata, request.metadata)) {
        LogPrintf(kLogDebug, "SetMetadata %s: a try whose answer was lost made it",
                  request.blob.c_str());
        NoteMetadataMove(client, uri, current.etag, now.etag, request.metadata);
        if (etag != nullptr)
          *etag = now.etag;
        return 0;
      }
    }
    LogPrintf(kLogDebug, "SetMetadata %s: %s", request.blob.c_str(), Text(outcome));
    errno = AZErrnoOf(outcome);
    return -1;
  }
  LogPrintf(kLogError, "SetMetadata %s: the blob kept changing", AZBlobName(uri).c_str());
  errno = EBUSY;
  return -1;
}

int64_t AZClientFileOps::ReadRange(Client client, const CLOUDURI& uri, uint64_t offset,
                                   char* buffer, size_t size, const std::string& if_match) {
  if (size == 0) return 0;
  if (!Usable(client)) return -1;
  azure::GetBlobRequest request;
  request.container = client->Container();
  request.blob = AZBlobName(uri);
  request.range_first = static_cast<int64_t>(offset);
  request.range_last = static_cast<int64_t>(offset + size - 1);
  request.if_match = if_match;
  request.cancel = client->StopToken();
  auto outcome = Retried(*client, "AZClientFileOps::ReadRange::download_range_to_stream", false, 5,
                         [&] { return client->Wire()->GetBlob(request); });
  if (!outcome.success) {
    if (outcome.http_status == 416) return 0;  // at or past the end
    errno = outcome.http_status == 412 ? ESTALE : AZErrnoOf(outcome);
    return -1;
  }
  const size_t n = std::min(size, outcome.result.body.size());
  std::memcpy(buffer, outcome.result.body.data(), n);
  return static_cast<int64_t>(n);
}

int AZClientFileOps::RmStatsDirEntries(Client client, const CLOUDURI& directory,
                                       bool* left_entries) {
  if (client == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (!Usable(client)) return -1;
  std::string key = AZBlobName(directory);
  if (!key.empty() && key.back() != '/') key += '/';
  const std::string folder = key + kHiddenMarkerText + "/";
  const std::string needle = std::string(kHiddenMarkerText) + "/S/";
  azure::ListBlobsRequest request;
  request.container = client->Container();
  request.prefix = folder;
  request.include_uncommitted = true;
  request.cancel = client->StopToken();
  int result = 0;
  do {
    auto page = Retried(*client, "AZClientFileOps::RmStatsDirEntries::list_blobs", false, 5,
                        [&] { return client->Wire()->ListBlobs(request); });
    if (!page.success) {
      LogPrintf(kLogDebug, "RmStatsDirEntries failed: %s", Text(page));
      errno = AZErrnoOf(page);
      return -1;
    }
    for (const azure::BlobItem& item : page.result.items) {
      if (item.is_prefix) continue;
      if (left_entries != nullptr && item.name.find(needle) != std::string::npos) {
        *left_entries = true;
        return 0;
      }
      if (DeleteBlob(client, item.name, 0, "AZClientFileOps::RmStatsDirEntries::delete_blob") !=
          0) {
        LogPrintf(kLogDebug, "RmStatsDirEntries failed: %s", item.name.c_str());
        result = -1;
      }
    }
    request.marker = page.result.next_marker;
  } while (!request.marker.empty());
  if (result != 0) errno = EIO;
  return result;
}

}  // namespace tovi
