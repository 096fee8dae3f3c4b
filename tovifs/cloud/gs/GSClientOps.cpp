// Google Cloud Storage object operations and listings.
#include "tovifs/cloud/gs/GSClientOps.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/CloudFSSupport.h"
#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/cloud/GSPathSupport.h"
#include "tovifs/cloud/OwnVersions.h"
#include "tovifs/cloud/RequestOptions.h"
#include "tovifs/foundation/CallerStop.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/metadata/CloudCachedMetadata.h"

namespace tovi {
namespace {

// Strips every trailing slash, so "sub//" gives "sub" and "/" gives an empty string. List relies
// on the empty result to notice a name element that has no text.
std::string TrimSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// No key gives a default-constructed EncryptionKey, so callers can assign the result without
// testing for a key first.
gcs::EncryptionKey WireKey(const std::optional<GSEncryptionKey>& key) {
  gcs::EncryptionKey k;
  if (key.has_value()) {
    k.key_base64 = key->key_base64;
    k.sha256_base64 = key->sha256_base64;
  }
  return k;
}

// The client's options with the configured write encryption.
gcs::RequestOptions WriteOptions(const GSClient& client) {
  // Starts from a copy of the client's base options and lays the encryption over it. Changes here
  // stay with the one request.
  gcs::RequestOptions options = client.BaseOptions();
  const GSWriteEncryption e = WriteEncryptionOptions();
  options.encryption_key = WireKey(e.key);
  // Set only when a KMS key is configured; otherwise whatever the base options hold stands.
  if (e.kms_key_name.has_value()) options.kms_key_name = *e.kms_key_name;
  return options;
}

// An empty object named `name`; the shared body of the create and the mkdir.
// How far the service's clock may be behind this machine's when an object is told from one
// another writer made before this create began.
constexpr int64_t kCreateClockSlackMs = 2000;

// Wall-clock time since the epoch, because InsertEmpty compares it with the service's updated_ms.
// A steady clock has no fixed relation to that value.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sends the insert until it succeeds, is refused for good, or the retry policy gives up. Returns
// 0, or -1 with errno set. `label` names the retry policy, while `what` appears only in log lines.
int InsertEmpty(const std::shared_ptr<GSClient>& client, const CLOUDURI& uri,
                const std::string& name, bool persistent, bool exclusive, const char* label,
                const char* what) {
  auto storage = client != nullptr ? client->storage() : nullptr;
  if (name.empty() || storage == nullptr) {
    // The missing storage wins when both conditions hold: EACCES then, EINVAL only for an empty
    // name on a usable client.
    errno = storage == nullptr ? EACCES : EINVAL;
    return -1;
  }
  gcs::InsertObjectRequest request;
  request.bucket = uri.bucket;
  request.name = name;
  request.options = WriteOptions(*client);
  // Generation 0 means "no such object yet". Every retry carries the same condition, so a retry
  // after a success whose answer was lost is refused because of this call's own object. The `lost`
  // flag exists to recognise that case.
  if (exclusive) request.options.if_generation_match = 0;
  RetryExponential retry = client->MakeRetry(label, persistent ? 64 : 10, 100, 1000, 3.0f);
  // Taken before the first send, so an object made by any try of this call is not older than this,
  // apart from clock differences.
  const int64_t first_sent_ms = NowMs();
  bool lost = false;  // a try got no answer, or one the service may have acted on
  for (;;) {
    gcs::Outcome<gcs::ObjectMetadata> o = storage->InsertObject(request);
    if (o.ok()) {
      LogPrintf(kLogTrace, "Finished %s: %s ", what, name.c_str());
      return 0;
    }
    // Only an exclusive create gives this code the meaning "name taken". Without `exclusive` it
    // goes through the general failure path below.
    if (exclusive && o.code == gcs::StatusCode::kFailedPrecondition) {
      // After a try whose answer was lost, the object found may be that try's: empty, never
      // changed since, and made since this create began (with a few seconds for the clocks).
      if (lost) {
        auto made = client->GetObjectMetadataRetried("GSOps::CreateEmptyFile::GetObjectMetadata",
                                                     {uri.bucket, name, client->BaseOptions()});
        // With first_sent_ms at 10000, an object updated at 8500 is accepted as this call's own,
        // since the limit is 8000; one updated at 7900 is not. A failed metadata read also falls
        // through to EEXIST, so an unproven object is reported as somebody else's.
        if (made.ok() && made.result.size == 0 && made.result.metageneration <= 1 &&
            made.result.updated_ms >= first_sent_ms - kCreateClockSlackMs) {
          LogPrintf(kLogDebug, "%s of %s: an earlier try whose answer was lost made it", what,
                    name.c_str());
          return 0;
        }
      }
      // Another writer's object: never replaced by an empty one.
      errno = EEXIST;
      return -1;
    }
    // Any failure but a whole refusal (a 4xx answer) may have come after the object was made.
    if (o.http_status < 400 || o.http_status >= 500)
      lost = true;
    // `persistent` makes every failure that reaches this point worth another try, even a 403.
    // Otherwise only failures marked retryable or left unanswered are.
    const bool worth = o.retryable || o.http_status == 0 || persistent;
    // The order of the test matters: a failure not worth retrying returns at once, without
    // entering the wait.
    if (!worth || !retry.WaitBeforeRetry(false)) {
      LogPrintf(kLogError, "%s failed, error: %s %s", what, name.c_str(), o.message.c_str());
      errno = GSErrno(o);
      return -1;
    }
    LogPrintf(kLogTrace, "Retrying %s after error: %s %s", what, name.c_str(), o.message.c_str());
  }
}

// Deletes one object and answers with a GSRemoveResult rather than errno. Without `generation` the
// delete is unconditional.
int Delete(const std::shared_ptr<GSClient>& client, const CLOUDURI& uri, const std::string& name,
           int flags, const char* label, std::optional<int64_t> generation = std::nullopt) {
  // Tested before the client, so an empty name gives kGSEmptyName even when there is no usable
  // client.
  if (name.empty()) return kGSEmptyName;
  auto storage = client != nullptr ? client->storage() : nullptr;
  if (storage == nullptr) return kGSRemoveFailed;
  const bool persistent = (flags & kGSPersistentFlag) != 0;
  const bool background = (flags & kGSBackgroundFlag) != 0;
  gcs::ObjectRequest request;
  request.bucket = uri.bucket;
  request.name = name;
  request.options = client->BaseOptions();
  // An unset generation leaves the request without a condition. When it is set, a mismatch ends
  // the loop at once, even for persistent work, because waiting would not bring the asked
  // generation back.
  request.options.if_generation_match = generation;
  // Persistent and background work share the larger number of attempts, but only the persistent
  // flag changes how "not found" is treated below.
  RetryExponential retry =
      client->MakeRetry(label, persistent || background ? 64 : 10, 100, 1000, 3.0f);
  for (;;) {
    gcs::Outcome<gcs::NoResult> o = storage->DeleteObject(request);
    if (o.ok()) return kGSRemoved;
    // A try whose answer was lost may have deleted the generation: a later try finds the name
    // gone or at another generation, which is the same for the caller.
    if (generation.has_value() && o.code == gcs::StatusCode::kFailedPrecondition)
      return kGSOtherGeneration;
    const bool not_found = o.code == gcs::StatusCode::kNotFound;
    // A persistent delete keeps trying here, since the object may not be visible yet. Other
    // deletes, background ones included, take the first "not found" as the answer.
    if (not_found && !persistent) return kGSNotFound;
    // Unlike InsertEmpty, this loop does not look at `retryable`: every failure still left here
    // uses up the attempts.
    if (!retry.WaitBeforeRetry(false)) {
      // Reached only by persistent deletes. The separate code tells the caller that the name was
      // still missing after all the waiting.
      if (not_found) return kGSPersistentNotFound;
      LogPrintf(kLogError, "Remove of %s failed, error: %s", name.c_str(), o.message.c_str());
      return kGSRemoveFailed;
    }
    LogPrintf(kLogTrace, "Retrying Remove after error: %s", o.message.c_str());
  }
}

}  // namespace

// `create` affects only the failed precondition. The calls in this file leave it false, so there a
// failed precondition becomes EIO; InsertEmpty sets EEXIST itself before it would get here.
int GSErrno(const gcs::Status& status, bool create) {
  switch (status.code) {
    case gcs::StatusCode::kOk: return 0;
    case gcs::StatusCode::kNotFound: return ENOENT;
    case gcs::StatusCode::kPermissionDenied:
    case gcs::StatusCode::kUnauthenticated: return EACCES;
    case gcs::StatusCode::kFailedPrecondition: return create ? EEXIST : EIO;
    default: return EIO;
  }
}

int GSClientOps::CreateEmptyFile(const std::shared_ptr<GSClient>& client, const CLOUDURI& uri,
                                 bool persistent, bool exclusive) {
  // Uses the location's key as it stands, while Mkdir asks GSDirectoryObjectName for the marker's
  // name.
  return InsertEmpty(client, uri, CloudUriKey(uri), persistent, exclusive,
                     "GSOps::CreateEmptyFile::InsertObject", "create");
}

int GSClientOps::Mkdir(const std::shared_ptr<GSClient>& client, const CLOUDURI& uri,
                       bool persistent) {
  // Passes exclusive as false, so no generation condition is sent and a marker that already exists
  // does not make the call fail.
  return InsertEmpty(client, uri, GSDirectoryObjectName(uri), persistent, false,
                     "GSOps::Mkdir::InsertObject", "mkdir");
}

int GSClientOps::Rm(const std::shared_ptr<GSClient>& client, const CLOUDURI& uri, int flags) {
  return Delete(client, uri, CloudUriKey(uri), flags, "GSOps::RmViaUnderlyingClient::DeleteObject");
}

int GSClientOps::RmGeneration(const std::shared_ptr<GSClient>& client, const CLOUDURI& uri,
                              int64_t generation, int flags) {
  return Delete(client, uri, CloudUriKey(uri), flags, "GSOps::RmGeneration::DeleteObject",
                generation);
}

int GSClientOps::RmDir(const std::shared_ptr<GSClient>& client, const CLOUDURI& uri, int flags) {
  return Delete(client, uri, GSDirectoryObjectName(uri), flags, "GSOps::RmDir::DeleteObject");
}

// False covers both a marker that is absent and a read that failed for another reason. Callers
// that must tell these apart need GetMetadata and its status.
bool GSClientOps::ObjectExists(const std::shared_ptr<GSClient>& client, const CLOUDURI& uri) {
  auto storage = client != nullptr ? client->storage() : nullptr;
  if (storage == nullptr) return false;
  return client
      ->GetObjectMetadataRetried("GSOps::ObjectExists::GetObjectMetadata",
                                 {uri.bucket, GSDirectoryObjectName(uri), client->BaseOptions()})
      .ok();
}

// As ObjectExists, but for the object at the exact key. An empty key, such as the bucket root, is
// answered false without a request.
bool GSClientOps::FileExists(const std::shared_ptr<GSClient>& client, const CLOUDURI& uri) {
  const std::string name = CloudUriKey(uri);
  auto storage = client != nullptr ? client->storage() : nullptr;
  if (name.empty() || storage == nullptr) return false;
  return client
      ->GetObjectMetadataRetried("GSOps::FileExists::GetObjectMetadata",
                                 {uri.bucket, name, client->BaseOptions()})
      .ok();
}

namespace {

// The full metadata request of `uri`'s object.
gcs::ObjectRequest FullMetadataRequest(const std::shared_ptr<GSClient>& client,
                                       const CLOUDURI& uri) {
  gcs::ObjectRequest request{uri.bucket, CloudUriKey(uri), client->BaseOptions()};
  // The full projection brings the ACL along, which CopyWritableMetadata passes on when this
  // metadata is used for a copy.
  request.options.projection = "full";
  return request;
}

}  // namespace

gcs::Outcome<gcs::ObjectMetadata> GSClientOps::GetMetadata(const std::shared_ptr<GSClient>& client,
                                                           const CLOUDURI& uri) {
  gcs::Outcome<gcs::ObjectMetadata> o;
  auto storage = client != nullptr ? client->storage() : nullptr;
  if (storage == nullptr) {
    // The missing client is reported as a status, which GSErrno turns into EACCES, the same errno
    // the other operations give in this case.
    o.code = gcs::StatusCode::kPermissionDenied;
    return o;
  }
  gcs::ObjectRequest request = FullMetadataRequest(client, uri);
  return client->GetObjectMetadataRetried("GSOps::GetMetadata::GetObjectMetadata", request);
}

gcs::Outcome<gcs::ObjectMetadata> GSClientOps::GetMetadataWithin(
    const std::shared_ptr<GSClient>& client, const CLOUDURI& uri, std::chrono::milliseconds bound) {
  gcs::Outcome<gcs::ObjectMetadata> o;
  auto storage = client != nullptr ? client->storage() : nullptr;
  if (storage == nullptr) {
    o.code = gcs::StatusCode::kPermissionDenied;
    return o;
  }
  gcs::ObjectRequest request = FullMetadataRequest(client, uri);
  // A steady clock keeps the bound right when the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto left_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
        .count();
  };
  std::chrono::milliseconds pause{10};
  for (;;) {
    // Time left can be zero or negative by now. The floor of 1 ms keeps the timeout positive, so
    // even a bound of zero sends one request.
    request.total_timeout_ms = std::max<int64_t>(left_ms(), 1);
    // Calls the storage directly instead of GetObjectMetadataRetried, so that this loop alone
    // decides on further tries and keeps them within the bound.
    o = storage->GetObjectMetadata(request);
    // Gives up when the next pause would use all the time left. With a bound of 100 ms and instant
    // retryable failures, tries go out at about 0, 10 and 40 ms; the next pause would be 90 ms
    // with 60 left, so the third failure is returned.
    if (o.ok() || o.code == gcs::StatusCode::kNotFound || !o.retryable || o.http_status == 0 ||
        left_ms() <= pause.count()) {
      return o;
    }
    std::this_thread::sleep_for(pause);
    // The pauses grow as 10, 30, 90, 270, 810 and then stay at 1000 ms.
    pause = std::min(pause * 3, std::chrono::milliseconds(1000));
  }
}

// Fields not copied here, such as size, generation and etag, keep the destination's values. The
// callers in this file pass a fresh object, so those fields stay at their defaults in what they
// send.
void GSClientOps::CopyWritableMetadata(const gcs::ObjectMetadata& source,
                                       gcs::ObjectMetadata& destination) {
  destination.acl = source.acl;
  destination.cache_control = source.cache_control;
  destination.content_disposition = source.content_disposition;
  destination.content_encoding = source.content_encoding;
  destination.content_language = source.content_language;
  destination.content_type = source.content_type;
  destination.storage_class = source.storage_class;
  destination.event_based_hold = source.event_based_hold;
  if (&source != &destination) destination.metadata = source.metadata;
}

int GSClientOps::RemoteCopy(const std::shared_ptr<GSClient>& client, const CLOUDURI& source,
                            const CLOUDURI& destination,
                            const std::optional<gcs::ObjectMetadata>& metadata, int flags) {
  auto storage = client != nullptr ? client->storage() : nullptr;
  if (storage == nullptr) {
    errno = EACCES;
    return -1;
  }
  gcs::RewriteObjectRequest request;
  request.source_bucket = source.bucket;
  request.source_name = CloudUriKey(source);
  request.destination_bucket = destination.bucket;
  request.destination_name = CloudUriKey(destination);
  // Without metadata the request's destination_metadata stays unset, and the destination takes the
  // source's own. Given metadata is filtered first, so fields such as the source's etag are not
  // sent along.
  if (metadata.has_value()) {
    gcs::ObjectMetadata m;
    CopyWritableMetadata(*metadata, m);
    request.destination_metadata = m;
  }
  request.options = client->BaseOptions();
  const GSCopyEncryption e = CopyEncryptionOptions();
  // The two keys are independent: the source key is for reading the existing object, the other for
  // writing the new one. An object can thus be copied from one key to another.
  request.options.source_encryption_key = WireKey(e.source_key);
  request.options.encryption_key = WireKey(e.destination_key);
  if (e.destination_kms_key_name.has_value()) request.options.kms_key_name = *e.destination_kms_key_name;
  RetryExponential retry = client->MakeRetry("GSOps::RemoteCopy::RewriteObject",
                                             (flags & kGSPersistentFlag) != 0 ? 64 : 10, 100,
                                             1000, 3.0f);
  for (;;) {
    gcs::Outcome<gcs::RewriteResult> o = storage->RewriteObjectBlocking(request);
    if (o.ok()) return 0;
    // A missing source or a refusal does not change with another try.
    const bool final = o.code == gcs::StatusCode::kNotFound ||
                       o.code == gcs::StatusCode::kPermissionDenied;
    // Every other failure is tried again whether or not it is marked retryable, until the retry
    // policy gives up.
    if (final || !retry.WaitBeforeRetry(false)) {
      LogPrintf(kLogError, "Copy of %s to %s failed, error: %s", request.source_name.c_str(),
                request.destination_name.c_str(), o.message.c_str());
      errno = GSErrno(o);
      return -1;
    }
  }
}

int GSClientOps::PatchMetadataKeys(const std::shared_ptr<GSClient>& client, const CLOUDURI& uri,
                                   const std::map<std::string, std::optional<std::string>>& keys) {
  // Runs the general loop with a change that ignores the current metadata, so each round sends the
  // same keys. Capturing `keys` by reference works because the callback is used only during this
  // call.
  return PatchMetadataWith(client, uri,
                           [&keys](const gcs::ObjectMetadata&, MetadataKeyChanges& changes) {
                             changes = keys;
                             return 0;
                           });
}

// Each round reads the object, lets `change` work out the keys, and patches on condition that
// nothing changed in between. `change` can run several times, so it must derive its result from
// `current` and not build up state across calls.
int GSClientOps::PatchMetadataWith(const std::shared_ptr<GSClient>& client, const CLOUDURI& uri,
                                   const MetadataChange& change) {
  auto storage = client != nullptr ? client->storage() : nullptr;
  const std::string name = CloudUriKey(uri);
  if (storage == nullptr || name.empty()) {
    errno = storage == nullptr ? EACCES : EINVAL;
    return -1;
  }
  RetryExponential retry =
      client->MakeRetry("GSOps::PatchMetadataKeys::PatchObject", 10, 50, 1000, 3.0f);
  for (;;) {
    gcs::ObjectRequest get{uri.bucket, name, client->BaseOptions()};
    // The ACL is left out because only the custom keys, the generation and the metageneration of
    // this read are needed.
    get.options.projection = "noAcl";
    gcs::Outcome<gcs::ObjectMetadata> current = storage->GetObjectMetadata(get);
    // Holds the outcome of whichever step came last, the read or the patch, so one retry decision
    // below serves both.
    gcs::Status status = current;
    if (current.ok()) {
      gcs::PatchObjectRequest patch;
      patch.bucket = uri.bucket;
      patch.name = name;
      // The patch is new in each round, so keys worked out from an outdated read are not carried
      // over. A refusal by `change` returns straight away, with nothing written, logged or
      // retried.
      if (const int refused = change(current.result, patch.patch.metadata); refused != 0) {
        errno = refused;
        return -1;
      }
      patch.options = client->BaseOptions();
      // If the read saw metageneration 5 and another writer moved it to 6, the patch is refused,
      // the next round reads 6, and `change` runs again on the new values.
      patch.options.if_metageneration_match = current.result.metageneration;
      gcs::Outcome<gcs::ObjectMetadata> patched = storage->PatchObject(patch);
      status = patched;
      if (status.ok()) {
        // The change moved the object's tag, not its generation: a delete of the name this
        // process queued still removes it.
        NoteOwnVersion(uri.bucket, name, std::to_string(current.result.generation),
                       patched.result.etag);
        return 0;
      }
    }
    // A failed precondition means another version came in between, and a new read resolves it. A
    // patch that got no answer may have been applied, so the next round can hand `change` its own
    // earlier result as the current state.
    const bool again = status.code == gcs::StatusCode::kFailedPrecondition || status.retryable ||
                       status.http_status == 0;
    if (!again || !retry.WaitBeforeRetry(false)) {
      // A missing object is the caller's to judge (a directory without a marker has none).
      LogPrintf(status.code == gcs::StatusCode::kNotFound ? kLogTrace : kLogError,
                "Metadata update of %s failed, error: %s", name.c_str(), status.message.c_str());
      errno = GSErrno(status);
      return -1;
    }
  }
}

// Reads the source once, under its own retry policy, then reads and patches the destination in a
// loop. The two paths may use different clients.
bool GSClientOps::CloneMetadata(const std::string& source_path,
                                const std::string& destination_path, int flags) {
  GSClientManager* manager = GSClientManager::Instance();
  const CLOUDURI source = manager->ParseUri(source_path);
  const CLOUDURI destination = manager->ParseUri(destination_path);
  auto source_client = manager->GetClientAs<GSClient>(source_path, false);
  auto destination_client = manager->GetClientAs<GSClient>(destination_path, false);
  // The null tests must stay first, because the later conditions call through both clients.
  if (source_client == nullptr || destination_client == nullptr || source.name.empty() ||
      destination.name.empty() || !destination_client->BucketExists(destination.bucket) ||
      !source_client->BucketExists(source.bucket) || source_client->storage() == nullptr ||
      destination_client->storage() == nullptr) {
    errno = EINVAL;
    return false;
  }
  // One nominal attempt unless the flags ask for persistence, as an unreadable source is accepted
  // below. The destination's loop has ten, whatever the flags say.
  RetryExponential retry = source_client->MakeRetry(
      "GSOps::CloneMetadata::GetObjectMetadata", (flags & kGSPersistentFlag) != 0 ? 64 : 1, 10,
      1000, 3.0f);
  gcs::ObjectRequest get{source.bucket, CloudUriKey(source), {}};
  get.options.projection = "full";
  auto src = retry.Execute([&] { return source_client->storage()->GetObjectMetadata(get); },
                           [](const auto& o) { return o.ok(); });
  if (!src.ok()) return true;  // nothing to copy from: the destination stays as it is
  auto storage = destination_client->storage();
  const std::string name = CloudUriKey(destination);
  RetryExponential again =
      destination_client->MakeRetry("GSOps::CloneMetadata::PatchObject", 10, 50, 1000, 3.0f);
  for (;;) {
    // Read again in every round, since both the patch and its precondition depend on the
    // destination's current version.
    gcs::ObjectRequest current_request{destination.bucket, name,
                                       destination_client->BaseOptions()};
    current_request.options.projection = "full";
    auto current = storage->GetObjectMetadata(current_request);
    gcs::Status status = current;
    if (current.ok()) {
      // Starts from an empty object, so only the source's writable fields can enter the patch.
      gcs::ObjectMetadata desired;
      CopyWritableMetadata(src.result, desired);
      gcs::PatchObjectRequest patch;
      patch.bucket = destination.bucket;
      patch.name = name;
      patch.patch = gcs::PatchFromMetadata(desired, current.result);
      patch.options = destination_client->BaseOptions();
      patch.options.if_metageneration_match = current.result.metageneration;
      gcs::Outcome<gcs::ObjectMetadata> patched = storage->PatchObject(patch);
      status = patched;
      if (status.ok()) {
        NoteOwnVersion(destination.bucket, name, std::to_string(current.result.generation),
                       patched.result.etag);
        return true;
      }
    }
    // Narrower than in PatchMetadataWith: a request without an answer is tried again only when it
    // is marked retryable.
    const bool retry_it = status.code == gcs::StatusCode::kFailedPrecondition || status.retryable;
    if (!retry_it || !again.WaitBeforeRetry(false)) {
      LogPrintf(kLogError, "Metadata copy to %s failed, error: %s", name.c_str(),
                status.message.c_str());
      errno = EIO;
      return false;
    }
  }
}

// ---- listings ----

int GSClientOps::List(const std::shared_ptr<GSClient>& client, const CLOUDURI& location,
                      TransportList& out, const KeepGoing& keep_going, int flags,
                      const std::function<bool()>& must_stop) {
  auto storage = client != nullptr ? client->storage() : nullptr;
  if (storage == nullptr) return EACCES;
  // `out` may already hold the caller's records. Entries below this index are left alone, and a
  // failure cuts the list back to it.
  const size_t start = out.size();
  const std::string scheme = "gs://" + location.bucket + "/";
  const std::string key = CloudUriKey(location);
  // "dir/" and the bucket root (an empty key) are directories; "dir/a.txt" is a file location,
  // matched by its exact key.
  const bool directory = key.empty() || key.back() == '/';
  const bool recursive = (flags & kGSListRecursive) != 0;
  // Ignored for a file location, which is always read with the full projection.
  const bool light = directory && (flags & kGSListLight) != 0;
  const bool in_hidden_area = key.find(kHiddenMarkerText) != std::string::npos;
  // The root gets its "." record here because no marker object can stand for it. The later steps
  // that add a "." record therefore exclude the empty key.
  if (key.empty()) {
    out.push_back(std::make_shared<CloudList::TransportRecord>('D', scheme, ".", "", 0, 0));
  }
  gcs::ListObjectsRequest request;
  request.bucket = location.bucket;
  request.prefix = key;
  // With "/" the service folds everything below a subdirectory into one prefix, so "a/sub/x"
  // arrives as "a/sub/". Without a delimiter every object arrives under its full name.
  request.delimiter = recursive ? "" : "/";
  request.options = client->BaseOptions();
  request.options.projection = light ? "noAcl" : "full";
  bool stopped = false;
  uint64_t dot_names = 0;
  uint64_t outside = 0;
  // `o` is null for a folded prefix, which has no object of its own: its record gets an empty etag
  // and zero time. Size is kept for files only, so a directory marker shows 0.
  const auto own = [&](char kind, const std::string& name, const std::string& base,
                       const gcs::ObjectMetadata* o) {
    const uint64_t time = o != nullptr && o->updated_ms > 0 ? static_cast<uint64_t>(o->updated_ms) : 0;
    const uint64_t size = o != nullptr && o->size > 0 && kind == 'F' ? static_cast<uint64_t>(o->size) : 0;
    return std::make_shared<GSMetaRecord>(
        kind, name, base, o != nullptr ? o->etag : std::string(), size, time,
        o != nullptr ? o->metadata : std::map<std::string, std::string>{}, !light);
  };
  // Inserts at `start` rather than at the beginning, so this listing's "." record comes first
  // among its own entries and the caller's earlier ones keep their places.
  const auto at_front = [&](TransportPtr record) {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(start), std::move(record));
  };
  const CallerStopFlag caller = CurrentCallerStop();  // set when nobody waits any more
  gcs::Status status = client->ListAllObjectsRetried(
      "GSOps::List::ListObjects", request,
      [&](const gcs::ObjectMetadata* object, const std::string* prefix) {
        // Checked for every entry, so a stop takes effect in the middle of a page. Returning false
        // ends the walk, and `stopped` keeps that apart from a listing that reached its end.
        if ((keep_going != nullptr && !keep_going->load()) || CallerGone(caller) ||
            (must_stop && must_stop())) {
          stopped = true;
          return false;
        }
        const std::string& name = object != nullptr ? object->name : *prefix;
        // Also protects the substr below, which throws when the name is shorter than the key.
        if (name.size() < key.size() || name.compare(0, key.size(), key) != 0) {
          // Taken as an entry it would show under this directory as if it were in it.
          if (outside++ == 0) {
            LogPrintf(kLogWarning,
                      "Listing %s%s: dropped '%s', which lies outside the prefix asked",
                      scheme.c_str(), key.c_str(), name.c_str());
          }
          return true;
        }
        // The name relative to the location: for key "a/", "a/b.txt" gives "b.txt" and the marker
        // "a/" gives an empty string.
        const std::string rest = name.substr(key.size());
        // The request asks for a prefix, so longer names also arrive for a file location and are
        // sorted out here. The first branch takes the empty rest, so front() in the second is
        // called only on text.
        if (!directory) {
          // A file location names exactly its key: "a/b.txt" never takes "a/b.txt.bak".
          if (object != nullptr && rest.empty()) {
            out.push_back(own('F', scheme + name, location.name, object));
          } else if (object != nullptr && recursive && rest.front() == '/' && in_hidden_area) {
            // The part records of a name in the hidden attribute area live below it.
            out.push_back(own('F', scheme + name, rest.substr(1), object));
          }
          return true;
        }
        // The array's size includes the terminating zero, hence the minus one. The comparison
        // looks only at the start of the relative name.
        if (rest.compare(0, sizeof kGSTemporaryUploadPrefix - 1, kGSTemporaryUploadPrefix) == 0) {
          return true;  // the parts of an upload still running
        }
        // Trailing slashes go first, so directory records can add exactly one back.
        const std::string full = TrimSlashes(scheme + name);
        {
          // "DIR/." or "DIR/../" cannot be a name in DIR: taken as an entry it would stand
          // for the directory itself (or its parent).
          const std::string entry = TrimSlashes(rest);
          // "DIR//" (keys such as "odd/a//b.txt") has an empty name element: no name shows it.
          if (entry == "." || entry == ".." || (prefix != nullptr && entry.empty())) {
            // Only the first such key is logged, but the count also matters after the walk, where
            // it shows that the directory has content.
            if (dot_names++ == 0) {
              LogPrintf(kLogWarning, "Skipping listed keys that cannot be file names (first: '%s')",
                        name.c_str());
            }
            return true;
          }
        }
        if (prefix != nullptr) {
          const std::string entry = TrimSlashes(rest);
          if (!entry.empty())
            out.push_back(own('D', full + "/", entry, nullptr));
          return true;
        }
        if (rest.empty()) {
          // Goes to the front, since the code after the walk looks at the first record to see
          // whether the directory already has its own entry.
          if (!key.empty())
            at_front(own('D', full + "/", ".", object));  // the marker itself
          return true;
        }
        // A subdirectory's marker object arrives this way in a recursive listing; with the
        // delimiter it is folded into a prefix. Here the record can carry the marker's etag and
        // time.
        if (rest.back() == '/') {
          const std::string entry = TrimSlashes(rest);
          if (!entry.empty())
            out.push_back(own('D', full + "/", entry, object));
          return true;
        }
        // In a recursive listing `rest` keeps its inner slashes: for key "a/", "a/sub/c.txt" gets
        // the base name "sub/c.txt".
        out.push_back(own('F', full, rest, object));
        return true;
      });
  if (!status.ok()) {
    // A partial listing must never pass for the directory's contents.
    LogPrintf(kLogTrace, "%s", status.message.c_str());
    // This also removes the root record added before the request.
    out.resize(start);
    if (status.code == gcs::StatusCode::kCancelled) return ECANCELED;
    // ENOENT is turned into EIO so that a failed request is not mistaken for an answer that the
    // directory does not exist.
    return GSErrno(status) == ENOENT ? EIO : GSErrno(status);
  }
  // Entries taken before the stop remain in `out`, so the return value is what tells the caller
  // that the list is incomplete.
  if (stopped) return ECANCELED;
  // Object storage can hold both "a/x" and "a/x/y", which in a file system would be a file and a
  // directory of the same name.
  if (directory && !recursive) DropFilesShadowedByDirectories(out, start);
  // A directory can exist only through the keys below it. With key "a/" and the single object
  // "a/b.txt", the first record is the file, so a "." record is put before it.
  if (directory && !key.empty() && out.size() > start) {
    // This reference points into `out` and becomes invalid once at_front inserts, so it must not
    // be read after that.
    const TransportPtr& first = out[start];
    if (!(first->kind() == 'D' && first->baseName() == ".") && first->name() != scheme + key &&
        first->name() != scheme + key + "/") {
      at_front(std::make_shared<GSMetaRecord>('D', scheme + key, ".", "", 0, 0,
                                              std::map<std::string, std::string>{}, false));
    }
  } else if (directory && !key.empty() && dot_names > 0) {
    // Keys below the directory that no name can show ("D2/./y.txt") still make it one: it
    // lists as empty, never as missing.
    at_front(std::make_shared<GSMetaRecord>('D', scheme + key, ".", "", 0, 0,
                                            std::map<std::string, std::string>{}, false));
  }
  // With no entries and no skipped names, nothing has been added for a location below the root,
  // and the result is still 0.
  return 0;
}

int GSClientOps::RmStatsDirEntries(const std::shared_ptr<GSClient>& client,
                                   const CLOUDURI& location, bool* left_entries) {
  auto storage = client != nullptr ? client->storage() : nullptr;
  if (storage == nullptr) return -1;
  std::string key = CloudUriKey(location);
  // Makes "d" and "d/" lead to the same folder. The root stays empty, so its folder name does not
  // begin with a slash.
  if (!key.empty() && key.back() != '/') key += '/';
  const std::string folder = key + kHiddenMarkerText + "/";
  const std::string needle = std::string(kHiddenMarkerText) + "/S/";
  gcs::ListObjectsRequest request;
  request.bucket = location.bucket;
  request.prefix = folder;
  request.options = client->BaseOptions();
  request.options.projection = "noAcl";
  int failures = 0;
  bool left = false;
  gcs::Status status = client->ListAllObjectsRetried(
      "GSOps::RmStatsDirEntries::ListObjects", request,
      [&](const gcs::ObjectMetadata* object, const std::string* prefix) {
        const std::string& name = object != nullptr ? object->name : *prefix;
        // Stops before this entry is deleted, but entries listed earlier are already gone. With a
        // null `left_entries` the "S" entries are deleted like the rest.
        if (left_entries != nullptr && name.find(needle) != std::string::npos) {
          left = true;
          return false;
        }
        gcs::ObjectRequest del{location.bucket, name, client->BaseOptions()};
        // Each delete gets its own policy, so trouble with one entry does not use up the attempts
        // of the next.
        RetryExponential retry =
            client->MakeRetry("GSOps::RmStatsDirEntries::DeleteObject", 10, 100, 1000, 3.0f);
        auto o = retry.Execute([&] { return storage->DeleteObject(del); },
                               [](const auto& r) {
                                 if (!r.ok()) LogPrintf(kLogTrace, "RmStatsDirEntries: %s", r.message.c_str());
                                 // "Not found" ends the retries as well, since the entry is gone
                                 // either way; the failure count below leaves it out for the same
                                 // reason.
                                 return r.ok() || r.code == gcs::StatusCode::kNotFound;
                               });
        // A failed delete is counted and the walk goes on, so one stubborn entry does not keep the
        // others from being removed.
        if (!o.ok() && o.code != gcs::StatusCode::kNotFound)
          ++failures;
        return true;
      });
  // Written before the status is judged, so the caller has it even when the listing failed. The
  // early return for missing storage leaves it untouched.
  if (left_entries != nullptr) *left_entries = left;
  if (!status.ok()) {
    // Entries after the failed page are still there: that is a failure, not a clean folder.
    LogPrintf(kLogTrace, "RmStatsDirEntries: %s", status.message.c_str());
    return -1;
  }
  return failures == 0 ? 0 : -1;
}

// ---- the metadata cache's view ----

ListingSettings GSMetadataClient::Settings() const {
  return CredentialListingSettings(client_->GetCredentials());
}

TransportList GSMetadataClient::ListStoredBuckets(const std::string&) const {
  TransportList out;
  // Without a bucket store the list is empty. The `leading` argument of the interface is not used.
  if (client_->GetCredentials().bucket_store_found) CloudClient::ScanBucketStore(out, "gs");
  return out;
}

int GSListingAdapter::List(const CloudClientPtr& client, const CLOUDURI& location,
                           TransportList& out, const KeepGoing& keep_going, int mode) {
  // The cast gives null for a null client and for a client of another type; both end with the
  // EACCES that a missing storage also gives.
  auto slot = std::dynamic_pointer_cast<GSMetadataClient>(client);
  if (slot == nullptr || slot->client() == nullptr) {
    LogPrintf(kLogTrace, "[List] GS client unavailable");
    return EACCES;
  }
  // `mode` goes through unchanged as the flags, so its bits must be those of kGSListRecursive and
  // kGSListLight.
  return GSClientOps::List(slot->client(), location, out, keep_going, mode);
}

// Differs from List only in passing `must_stop` on, which is asked at every listed entry; an empty
// function is simply not asked.
int GSListingAdapter::ListUntil(const CloudClientPtr& client, const CLOUDURI& location,
                                TransportList& out, const KeepGoing& keep_going, int mode,
                                const std::function<bool()>& must_stop) {
  auto slot = std::dynamic_pointer_cast<GSMetadataClient>(client);
  if (slot == nullptr || slot->client() == nullptr) {
    LogPrintf(kLogTrace, "[List] GS client unavailable");
    return EACCES;
  }
  return GSClientOps::List(slot->client(), location, out, keep_going, mode, must_stop);
}

}  // namespace tovi
