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
               const char* name) {
  if (!Usable(client)) return -1;
  azure::DeleteBlobRequest request;
  request.container = client->Container();
  request.blob = blob;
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

int AZClientFileOps::RmDir(Client client, const CLOUDURI& uri, uint32_t flags) {
  const std::string blob = TrailingSlash(AZBlobName(uri));
  return DeleteBlob(client, blob, flags, "AZClientFileOps::RmDir::delete_blob_if_exists");
}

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

// The metadata changes this process made: blob and tag before, tag after. Bounded: when full it
// starts again (a reader of a tag forgotten fails with ESTALE, as without it).
std::mutex g_metadata_moves_mutex;
std::unordered_map<std::string, std::string> g_metadata_moves;  // guarded by the mutex above
constexpr size_t kMetadataMovesKept = 20000;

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
  {
    std::lock_guard<std::mutex> lock(g_metadata_moves_mutex);
    for (int steps = 0; steps < 64 && at != target; ++steps) {
      auto it = g_metadata_moves.find(MoveKey(client, uri, at));
      if (it == g_metadata_moves.end())
        break;
      at = it->second;
    }
  }
  if (at == target)
    return true;
  // Another process changed the metadata: the blob says under which tag its bytes were stored.
  azure::BlobProperties now;
  if (!GetProperties(client, uri, &now) || UnquotedTag(now.etag) != target)
    return false;
  const auto stored = now.metadata.find(kStoredTagKey);
  return stored != now.metadata.end() && stored->second == StoredMark(client, uri, from);
}

int AZClientFileOps::ChangeMetadata(Client client, const CLOUDURI& uri,
                                    const MetadataChange& change, bool persistent,
                                    std::string* etag) {
  constexpr int kConflicts = 10;
  for (int round = 0; round < kConflicts; ++round) {
    azure::BlobProperties current;
    // A blob this process just stored is known without a read: its ETag and the whole map its
    // store sent. The write is made over that ETag all the same, so a blob changed since (by
    // anyone) refuses it and is read below, never written over from the note.
    const bool noted = round == 0 && Usable(client) && TakeStoredBlob(client, uri, &current);
    if (!noted && !GetProperties(client, uri, &current))
      return -1;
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
    auto outcome = Retried(*client, "AZClientFileOps::SetMetadata::upload_metadata", persistent,
                           5, [&] { return client->Wire()->SetBlobMetadata(request); });
    if (outcome.success) {
      if (etag != nullptr) *etag = outcome.result.etag;
      if (!current.etag.empty() && !outcome.result.etag.empty()) {
        std::lock_guard<std::mutex> lock(g_metadata_moves_mutex);
        if (g_metadata_moves.size() >= kMetadataMovesKept) g_metadata_moves.clear();
        g_metadata_moves[MoveKey(client, uri, current.etag)] = UnquotedTag(outcome.result.etag);
      }
      return 0;
    }
    if (outcome.http_status == 412) continue;  // changed since the read: read it again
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
