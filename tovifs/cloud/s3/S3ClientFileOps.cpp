// Single-object requests, deletes, tags and ACLs, bucket tags and directory status.
#include "tovifs/cloud/s3/S3ClientFileOps.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <unordered_map>

#include "tovifs/cloud/RequestOptions.h"
#include "tovifs/cloud/s3/S3RequestSupport.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/ThreadPool.h"

namespace tovi {

// Part of stored keys: RemoveAttributeDirectory builds its listing prefix from this text, and
// UpdateDeadDirMarkers picks its locations by finding it in their prefix. Changing a byte would
// leave entries already on buckets unmatched.
const char* const kS3HiddenAttributeDir = ".\xF3\xBB\xBE\x80";

namespace {

// These three go together into the MakeRetry calls here; BatchRemoveBucketObjects keeps the
// multiplier but passes its own 100 and 10000 for the other two.
constexpr int32_t kInitialMs = 10;
constexpr int32_t kMaxMs = 1000;
constexpr float kMultiplier = 3.0f;
constexpr size_t kMaxKeysPerBatch = 1000;  // the most one DeleteObjects request takes

// Returns true when there is no wire client, so callers leave at once instead of dereferencing
// null. Callers that only ask a question and have a value for "unknown" pass set_errno = false,
// which leaves errno as it was; the others get EACCES.
bool Unavailable(const std::shared_ptr<s3api::S3ApiClient>& wire, const char* op,
                 bool set_errno = true) {
  if (wire != nullptr)
    return false;
  LogPrintf(kLogTrace, "[%s] S3 client unavailable", op);
  if (set_errno)
    errno = EACCES;
  return true;
}

// A persistent request gets 64 tries whatever the operation; otherwise the caller's own number
// counts, for example 2 for a create and 32 for a delete.
int32_t Attempts(bool persistent, int32_t otherwise) { return persistent ? 64 : otherwise; }
// Tries of a look-up (a HEAD, a listing of a directory's first entries, a small GET): as many
// as the other metadata requests, so that one failed answer is not the failure of a stat.
constexpr int32_t kLookUpAttempts = 8;

// The user metadata entry of a create that insists on an absent object: a token of that call.
constexpr const char* kCreateTokenKey = "qbcreate";

// Sixteen random hexadecimal digits.
std::string CreateToken() {
  // One generator per thread, seeded once at the thread's first use, so concurrent creates need no
  // lock here.
  thread_local std::mt19937_64 random(std::random_device{}());
  // Sixteen digits and the terminating zero; "%016llx" pads small numbers with zeros, so the token
  // has the same length for each call.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(random()));
  return text;
}

// The key under which a directory's marker object is stored: the object key with exactly one "/"
// added if it has none. Prefix "a/" with name "b" gives "a/b/", and prefix "a/b/" with an empty
// name stays "a/b/". An empty key stays empty, so the bucket's root does not turn into an object
// named "/".
std::string MarkerKey(const CLOUDURI& uri) {
  std::string key = uri.prefix == "/" ? uri.name : uri.prefix + uri.name;
  if (!key.empty() && key.back() != '/')
    key += '/';
  return key;
}

// Falls back to the error code when the service sent no text. The pointer refers to a string
// inside the outcome, so it may be used only while that outcome lives.
const char* Message(const s3api::OutcomeBase& o) {
  return !o.error_message.empty() ? o.error_message.c_str() : o.error_code.c_str();
}

// A request of one object: bucket, key and request payer.
template <class Request>
Request ForObject(const S3ClientFileOps::Client& client, const CLOUDURI& uri) {
  // The request type must have these three fields. Anything else, such as tags or a policy, is
  // filled in by the caller afterwards.
  Request r;
  r.bucket = uri.bucket;
  r.key = S3ObjectKey(uri);
  r.request_payer = client->RequesterPays();
  return r;
}

// `send` under the client's retry policy with 8 attempts; a failure the service calls final
// ends the tries.
template <class Send>
auto RetriedMetadataRequest(const S3ClientFileOps::Client& client, const char* label, Send send) {
  // The second lambda gives the retry object any waiting time found in the answer, so that the
  // service's own hint can be taken into account.
  auto retry = client->MakeRetry(label, 8, kInitialMs, kMaxMs, kMultiplier);
  return retry.Execute(send, [](const auto& o) { return o.IsSuccess() || !o.retryable; },
                       [](const auto& o) { return s3api::GetRetryAfterMillis(o); });
}

}  // namespace

// Lets code outside this file name the metadata entry that CreateFile writes and later compares,
// without a second copy of the text.
const char* S3ClientFileOps::CreateTokenKey() { return kCreateTokenKey; }

// Gives other code tokens of the same form as CreateFile's own; each call draws a new one, so the
// caller must keep it to recognise its object later.
std::string S3ClientFileOps::NewCreateToken() { return CreateToken(); }

// A prefix of "/" stands for the top of the bucket and is not part of the key: prefix "/" with
// name "f" gives "f", while prefix "a/" with name "f" gives "a/f". No separator is put in between,
// so a prefix must already end in "/".
std::string S3ObjectKey(const CLOUDURI& location) {
  return location.prefix == "/" ? location.name : location.prefix + location.name;
}

// Stores the content as one object and returns 0, or -1 with errno: EEXIST when if_absent finds
// the object there, EACCES without a wire client, EINVAL for other failures. With if_absent the
// service itself refuses an existing object where it honours the condition; elsewhere a HEAD goes
// first and the write is then unconditional. Without persistent the write gets only two tries.
int S3ClientFileOps::CreateFile(Client client, const CLOUDURI& uri, const std::string& content,
                                bool persistent, bool if_absent) {
  auto wire = client->GetS3Client();
  if (Unavailable(wire, "CreateFile"))
    return -1;
  s3api::PutObjectRequest put;
  put.bucket = uri.bucket;
  put.key = S3ObjectKey(uri);
  put.request_payer = client->RequesterPays();
  put.body = content;
  put.if_none_match = if_absent;
  if (if_absent &&
      client->ConditionalSupport().put != s3api::ConditionalSupport::kHonoured) {
    // The service would overwrite: the best left is to look first (not safe against a
    // concurrent writer, and said so).
    put.if_none_match = false;
    // One HEAD without retries. Success means the name is taken (EEXIST). A status of 404, 403 or
    // 0 lets the create go on, while any other answer, such as 500, ends the call with EINVAL
    // before anything is written.
    s3api::HeadObjectRequest head;
    head.bucket = put.bucket;
    head.key = put.key;
    head.request_payer = put.request_payer;
    head.customer = ReadCustomerKey(ParseS3Options());
    auto exists = wire->HeadObject(head);
    if (exists.IsSuccess() || (exists.http_status != 404 && exists.http_status != 0 &&
                               exists.http_status != 403)) {
      if (exists.IsSuccess()) {
        LogPrintf(kLogDebug, "Failed to create file due to write condition");
        errno = EEXIST;
      } else {
        LogPrintf(kLogWarning, "Failed to create file: %s", Message(exists));
        errno = EINVAL;
      }
      return -1;
    }
    LogPrintf(kLogDebug, "Creating %s only if absent without a service-side condition",
              put.key.c_str());
  }
  // A conditional create carries a token of this call: when a try's answer was lost (the
  // service may have stored the object) and a later try is refused as existing, the object
  // holding the token is this call's own, never "File exists".
  const std::string token = put.if_none_match ? CreateToken() : std::string();
  // The token is set once, before the retry loop, so all tries of this call send the same one.
  // With it made anew for each try, an object stored by an earlier try could not be recognised.
  // Unconditional creates carry no such entry.
  if (put.if_none_match)
    put.metadata[kCreateTokenKey] = token;
  // Remembers over all tries whether one of them may have stored the object without our learning
  // of it. The last outcome alone cannot tell: it may be a plain 412 that an earlier try of this
  // same call has caused.
  bool lost = false;
  auto retry = client->MakeRetry("S3ClientFileOps::CreateFile::PutObject",
                                 Attempts(persistent, 2), kInitialMs, kMaxMs, kMultiplier);
  // A 409 or 412 ends the tries along with success, since the refusal is an answer about the
  // object and is dealt with below. Other failures are tried again while attempts are left.
  auto outcome = retry.Execute(
      [&] {
        auto o = wire->PutObject(put);
        // Any failure but a whole refusal (a 4xx answer) may have come after the object was
        // stored.
        if (!o.IsSuccess() && (o.http_status < 400 || o.http_status >= 500))
          lost = true;
        return o;
      },
      [](const auto& o) { return o.IsSuccess() || o.http_status == 409 || o.http_status == 412; },
      [](const auto& o) { return s3api::GetRetryAfterMillis(o); });
  if (outcome.IsSuccess())
    return 0;
  // Example: the first try ends with status 0 after the service stored the object, and the second
  // gets 412. lost is true, so the object is looked at; if its token equals ours, the create has
  // succeeded. Had the first try itself got 412, lost would be false and the answer would be
  // EEXIST without a further request.
  if (lost && put.if_none_match && (outcome.http_status == 409 || outcome.http_status == 412)) {
    s3api::HeadObjectRequest head;
    head.bucket = put.bucket;
    head.key = put.key;
    head.request_payer = put.request_payer;
    head.customer = ReadCustomerKey(ParseS3Options());
    auto head_retry = client->MakeRetry("S3ClientFileOps::CreateFile::HeadObject", kLookUpAttempts,
                                        kInitialMs, kMaxMs, kMultiplier);
    auto made = head_retry.Execute([&] { return wire->HeadObject(head); },
                                   [](const auto& o) { return S3LookUpSettled(o); });
    // On a failed HEAD this look-up is harmless because made.IsSuccess() is tested before its
    // result counts. If the token cannot be read or is another's, control falls through to EEXIST.
    auto it = made.result.metadata.find(kCreateTokenKey);
    if (made.IsSuccess() && it != made.result.metadata.end() && it->second == token) {
      LogPrintf(kLogDebug, "Create of %s: an earlier try whose answer was lost made it",
                put.key.c_str());
      return 0;
    }
  }
  // Both statuses are reported as an existing file, so callers can tell a lost race from a request
  // that failed for other reasons (EINVAL below).
  if (outcome.http_status == 409 || outcome.http_status == 412) {
    LogPrintf(kLogDebug, "Failed to create file due to write condition");
    errno = EEXIST;
    return -1;
  }
  // A warning: the caller says what became of it (an attribute write tries again, a program's
  // call reports its failure).
  LogPrintf(kLogWarning, "Failed to create file: %s", Message(outcome));
  errno = EINVAL;
  return -1;
}

// Returns {0, body} or {-1, ""} with errno, so the first member must be checked: an empty object
// also yields an empty body, but with 0. The whole object is held in memory, which suits small
// objects. ENOENT is kept for a 404, so callers can tell an absent object from one that could not
// be read (EINVAL).
std::pair<int, std::string> S3ClientFileOps::GetFileContent(Client client, const CLOUDURI& uri,
                                                            uint32_t flags) {
  auto wire = client->GetS3Client();
  if (Unavailable(wire, "GetFileContent"))
    return {-1, std::string()};
  s3api::GetObjectRequest get;
  get.bucket = uri.bucket;
  get.key = S3ObjectKey(uri);
  get.request_payer = client->RequesterPays();
  // An object encrypted with a customer-provided key can be read, or asked for its head, only by a
  // request that carries the same key. Without this line such objects would fail here although
  // they exist.
  get.customer = ReadCustomerKey(ParseS3Options());
  auto retry = client->MakeRetry("S3ClientFileOps::GetFileContent::GetObject",
                                 Attempts(flags & kS3PersistentFlag, kLookUpAttempts), kInitialMs,
                                 kMaxMs, kMultiplier);
  auto outcome = retry.Execute([&] { return wire->GetObject(get); },
                               [](const auto& o) { return S3LookUpSettled(o); },
                               [](const auto& o) { return s3api::GetRetryAfterMillis(o); });
  if (outcome.IsSuccess())
    return {0, std::move(outcome.result.body)};
  if (outcome.http_status == 404) {
    // An absent object is an answer (ENOENT); whether that is an error is the caller's to say.
    LogPrintf(kLogDebug, "No content to get: %s", Message(outcome));
    errno = ENOENT;
    return {-1, std::string()};
  }
  LogPrintf(kLogError, "Failed to get file content: %s", Message(outcome));
  errno = EINVAL;
  return {-1, std::string()};
}

namespace {

// The one place where a single object is deleted with retries; Rm, RmIfMatch, RmDir and the batch
// delete's single requests go through it. It takes a finished key besides the location because a
// marker's key differs from the object's. The raw outcome is returned, so each caller decides
// itself what 404 and 412 mean.
s3api::Outcome<s3api::NoResult> DeleteRetried(S3ClientFileOps::Client& client,
                                              s3api::S3ApiClient& wire, const char* label,
                                              const CLOUDURI& uri, const std::string& key,
                                              uint32_t flags,
                                              const std::string& if_match = std::string()) {
  s3api::DeleteObjectRequest del;
  del.bucket = uri.bucket;
  del.key = key;
  del.if_match = if_match;
  del.request_payer = client->RequesterPays();
  auto retry = client->MakeRetry(label, Attempts(flags & kS3PersistentFlag, 32), kInitialMs,
                                 kMaxMs, kMultiplier);
  // Final refusals such as an unmet condition end the tries at once; only failures marked
  // retryable use up the 32 attempts, or 64 with the persistent flag.
  return retry.Execute([&] { return wire.DeleteObject(del); },
                       [](const auto& o) { return o.IsSuccess() || !o.retryable; },
                       [](const auto& o) { return s3api::GetRetryAfterMillis(o); });
}

}  // namespace

// A 404 counts as success because the object is gone either way. This also covers a delete whose
// answer was lost and whose next try finds nothing.
int S3ClientFileOps::Rm(Client client, const CLOUDURI& uri, uint32_t flags) {
  auto wire = client->GetS3Client();
  if (Unavailable(wire, "Rm"))
    return -1;
  auto outcome =
      DeleteRetried(client, *wire, "S3ClientFileOps::Rm::DeleteObject", uri, S3ObjectKey(uri), flags);
  if (outcome.IsSuccess() || outcome.http_status == 404)
    return 0;
  LogPrintf(kLogError, "Failed to remove file: %s", Message(outcome));
  return -1;
}

// Deletes the object only while it still has the given version tag. Three results: 0 when it is
// gone (a 404 included), kS3OtherVersion when the bucket holds another version, which is left in
// place, and -1 for a failure. Callers must not treat every non-zero result as an error.
int S3ClientFileOps::RmIfMatch(Client client, const CLOUDURI& uri, const std::string& etag,
                               uint32_t flags) {
  auto wire = client->GetS3Client();
  if (Unavailable(wire, "RmIfMatch"))
    return -1;
  auto outcome = DeleteRetried(client, *wire, "S3ClientFileOps::RmIfMatch::DeleteObject", uri,
                               S3ObjectKey(uri), flags, etag);
  if (outcome.IsSuccess() || outcome.http_status == 404)
    return 0;
  // The refusal is recognised by status or by error code, whichever the answer carries. It is not
  // logged as an error because it is an expected outcome of a conditional delete.
  if (outcome.http_status == 412 || outcome.error_code == "PreconditionFailed")
    return kS3OtherVersion;
  LogPrintf(kLogError, "Failed to remove file: %s", Message(outcome));
  return -1;
}

// Removes only the marker object of a directory, the key ending in "/"; objects below it are
// neither looked for nor deleted. A directory that has no marker gives 0, like one whose marker
// was removed.
int S3ClientFileOps::RmDir(Client client, const CLOUDURI& uri, uint32_t flags) {
  auto wire = client->GetS3Client();
  if (Unavailable(wire, "RmDir"))
    return -1;
  auto outcome =
      DeleteRetried(client, *wire, "S3ClientFileOps::RmDir::DeleteObject", uri, MarkerKey(uri), flags);
  if (outcome.IsSuccess() || outcome.http_status == 404)
    return 0;
  LogPrintf(kLogError, "Failed to remove directory marker %s: %s", MarkerKey(uri).c_str(),
            Message(outcome));
  errno = EIO;
  return -1;
}

// Creates the marker object: an empty body under a key with a trailing "/". Prefix "a/" with name
// "b" stores "a/b/", the key RmDir later deletes. There is no condition on absence, so a marker
// already there is written again.
int S3ClientFileOps::Mkdir(Client client, const CLOUDURI& uri, bool persistent) {
  auto wire = client->GetS3Client();
  if (Unavailable(wire, "Mkdir"))
    return -1;
  std::string name = uri.name;
  if (!name.empty() && name.back() != '/')
    name += '/';
  s3api::PutObjectRequest put;
  put.bucket = uri.bucket;
  put.key = uri.prefix == "/" ? name : uri.prefix + name;
  put.request_payer = client->RequesterPays();
  // Puts the configured encryption, ACL and storage class on the marker.
  ApplyWriteOptions(ParseS3Options(), put.encryption, put.acl, put.storage_class);
  auto retry = client->MakeRetry("S3ClientFileOps::Mkdir::PutObject", Attempts(persistent, 2),
                                 kInitialMs, kMaxMs, kMultiplier);
  auto outcome = retry.Execute([&] { return wire->PutObject(put); },
                               [](const auto& o) { return o.IsSuccess(); },
                               [](const auto& o) { return s3api::GetRetryAfterMillis(o); });
  if (outcome.IsSuccess())
    return 0;
  LogPrintf(kLogError, "Failed to make directory: %s", Message(outcome));
  return -1;
}

// Answers 1 for present, 0 for absent and -1 when the question could not be answered; a caller
// that may act on absence must keep 0 and -1 apart. An empty name is taken as absent without a
// request, unless allow_empty_key permits keys that consist of the prefix alone, such as the
// marker "a/b/".
int S3ClientFileOps::ObjectPresence(Client client, const CLOUDURI& uri, bool allow_empty_key) {
  if (uri.name.empty() && !allow_empty_key)
    return 0;
  auto wire = client->GetS3Client();
  if (Unavailable(wire, "FileExists", false))
    return -1;
  const std::string target = S3ObjectKey(uri);
  s3api::ListObjectsV2Request list;
  list.bucket = uri.bucket;
  list.request_payer = client->RequesterPays();
  // The delimiter folds everything below target + "/" into one common prefix, so a large directory
  // of the same name does not fill the page.
  list.delimiter = "/";
  list.prefix = target;
  auto retry = client->MakeRetry("S3ClientFileOps::FileExists::ListObjectsV2", kLookUpAttempts,
                                 kInitialMs, kMaxMs, kMultiplier);
  auto outcome = retry.Execute([&] { return wire->ListObjectsV2(list); },
                               [](const auto& o) { return S3LookUpSettled(o); },
                               [](const auto& o) { return s3api::GetRetryAfterMillis(o); });
  if (!outcome.IsSuccess()) {
    LogPrintf(kLogDebug, "Cannot tell whether %s exists: %s", target.c_str(), Message(outcome));
    return -1;
  }
  // The prefix also matches longer names: looking for "a/f" may list "a/f" and "a/f2", so only an
  // equal key counts. In a listing sorted by key the exact key comes before all longer ones, which
  // is why the first page is enough.
  for (const auto& object : outcome.result.objects) {
    if (object.key == target)
      return 1;
  }
  return 0;
}

// Folds "absent" and "cannot tell" into false. Use ObjectPresence where a failed request must not
// pass for an absent file.
bool S3ClientFileOps::FileExists(Client client, const CLOUDURI& uri, bool allow_empty_key) {
  return ObjectPresence(client, uri, allow_empty_key) == 1;
}

// Derives {number of parts, part size} from the object's head, or {-1, 0} if that fails. An ETag
// without "-" belongs to an object stored in one piece and gives {1, size}. With a part count
// after the dash, the part size is not known but estimated from size and count, so the result is a
// reconstruction and not what the writer recorded.
std::pair<int32_t, uint64_t> S3ClientFileOps::ProcessETags(Client client, const CLOUDURI& uri,
                                                           uint32_t flags) {
  auto wire = client->GetS3Client();
  if (Unavailable(wire, "ProcessETags"))
    return {-1, 0};
  s3api::HeadObjectRequest head;
  head.bucket = uri.bucket;
  head.key = S3ObjectKey(uri);
  head.request_payer = client->RequesterPays();
  head.customer = ReadCustomerKey(ParseS3Options());
  auto retry = client->MakeRetry("S3ClientFileOps::ProcessETags::HeadObject",
                                 Attempts(flags & kS3PersistentFlag, kLookUpAttempts), kInitialMs,
                                 kMaxMs, kMultiplier);
  auto outcome = retry.Execute([&] { return wire->HeadObject(head); },
                               [](const auto& o) { return S3LookUpSettled(o); },
                               [](const auto& o) { return s3api::GetRetryAfterMillis(o); });
  if (!outcome.IsSuccess()) {
    LogPrintf(kLogDebug, "Failed to process tags for %s: %s", head.key.c_str(), Message(outcome));
    return {-1, 0};
  }
  // An unknown length is reported as negative; cast directly to unsigned it would become a huge
  // size.
  const uint64_t size = outcome.result.content_length < 0
                            ? 0
                            : static_cast<uint64_t>(outcome.result.content_length);
  const std::string& etag = outcome.result.etag;
  const size_t dash = etag.find('-');
  if (dash == std::string::npos)
    return {1, size};
  char* end = nullptr;
  // An ETag such as "abc-3" gives 3. The second half of the test below catches a dash with no
  // digits after it, where strtol leaves end at its start.
  const long parts = std::strtol(etag.c_str() + dash + 1, &end, 10);
  if (parts <= 0 || end == etag.c_str() + dash + 1)
    return {1, size};  // not a part count: treat the object as one part
  const double x = static_cast<double>(size) / static_cast<double>(parts);
  // Rounds the average part up to a whole MiB, since the last part is usually shorter than the
  // rest. Example: 20 MiB in 3 parts averages about 6.67 MiB, which becomes 7 MiB; two full parts
  // and a rest of 6 MiB give a count of 3 again.
  uint64_t part_size = static_cast<uint64_t>(x + 1048576.0 - std::fmod(x, 1048576.0));
  // Five MiB is the least S3 takes for a part other than the last, so smaller estimates are raised
  // to it. An object of 6 MiB in 2 parts averages 3 MiB, is taken as 5 MiB parts and still counts
  // 2.
  if (part_size < 5242881)
    part_size = 5242880;
  // Whole parts plus one for a remainder; a size of 0 gives a count of 0.
  int32_t count = static_cast<int32_t>(size / part_size + (size % part_size != 0 ? 1 : 0));
  return {count, part_size};
}

// Deletes many objects of one bucket and returns those that remain because of failures, each as
// "bucket/key"; an empty result means no failures. etags runs parallel to objects and may be
// shorter or empty; an empty entry means no condition. Keys whose condition was not met go to
// refused, without the bucket name, and are not in the result, so a caller that passes null there
// does not learn of them.
std::vector<std::string> S3ClientFileOps::BatchRemoveBucketObjects(
    Client client, const std::string& bucket, const std::vector<CLOUDURI>& objects,
    const std::vector<std::string>& etags, std::vector<std::string>* refused) {
  std::vector<std::string> failed;
  auto wire = client->GetS3Client();
  if (Unavailable(wire, "BatchRemoveBucketObjects")) {
    for (const auto& o : objects)
      failed.push_back(bucket + "/" + o.prefix + o.name);
    return failed;
  }
  std::vector<std::string> pending;
  pending.reserve(objects.size());
  std::unordered_map<std::string, std::string> etag_of;  // by key, the conditioned ones
  for (size_t i = 0; i < objects.size(); ++i) {
    const CLOUDURI& o = objects[i];
    // Drops a prefix that begins with "/", so a top-level object is sent under its bare name.
    pending.push_back(!o.prefix.empty() && o.prefix[0] == '/' ? o.name : o.prefix + o.name);
    if (i < etags.size() && !etags[i].empty())
      etag_of[pending.back()] = etags[i];
  }
  // Looks conditions up by key, not by position: after the first round pending holds only the keys
  // still to be done, so the indexes of etags no longer fit.
  const auto etag = [&](const std::string& key) {
    const auto it = etag_of.find(key);
    return it == etag_of.end() ? std::string() : it->second;
  };
  const auto refuse = [&](const std::string& key) {
    if (refused != nullptr)
      refused->push_back(key);
  };
  // One retry object serves the whole call, so the tries are counted in rounds over all remaining
  // keys and not per key or per batch.
  auto retry = client->MakeRetry("S3ClientFileOps::BatchRemoveBucketObjects", 32, 100, 10000,
                                 kMultiplier);
  // Once set it stays set for the later rounds, so each following wait is asked for as a throttled
  // one.
  bool throttled = false;
  // Keys a batch cannot carry (characters XML 1.0 has no form for) go one request each; a
  // batch that kept offering them would end, after its retries, with the name still stored.
  auto remove_alone = [&](const std::string& key) {
    CLOUDURI where;
    where.bucket = bucket;
    // The empty flags mean up to 32 tries. This happens inside the batch loop, so the batches
    // after it wait until this key is settled.
    auto outcome = DeleteRetried(client, *wire,
                                 "S3ClientFileOps::BatchRemoveBucketObjects::DeleteObject", where,
                                 key, 0, etag(key));
    if (outcome.IsSuccess() || outcome.http_status == 404)
      return;
    // Only a key that had a condition can be refused by one; a 412 for any other key is a failure
    // and is reported as such.
    if (!etag(key).empty() && outcome.http_status == 412) {
      refuse(key);
      return;
    }
    LogPrintf(kLogError, "Failed to delete %s/%s: %s", bucket.c_str(), key.c_str(),
              Message(outcome));
    failed.push_back(bucket + "/" + key);
  };
  // Each round sends the pending keys in batches and collects in again what has to be repeated.
  // The loop ends when a round leaves nothing over or when the retry object grants no further
  // wait.
  for (;;) {
    std::vector<std::string> again;
    for (size_t start = 0; start < pending.size(); start += kMaxKeysPerBatch) {
      // 2500 keys go out as batches of 1000, 1000 and 500.
      const size_t end = std::min(pending.size(), start + kMaxKeysPerBatch);
      s3api::DeleteObjectsRequest del;
      del.bucket = bucket;
      del.request_payer = client->RequesterPays();
      del.keys.assign(pending.begin() + static_cast<std::ptrdiff_t>(start),
                      pending.begin() + static_cast<std::ptrdiff_t>(end));
      // When no key has a condition, the etags list stays empty. Otherwise it gets one entry for
      // each key, an empty one where there is no condition, so that both lists keep the same order
      // and length.
      if (!etag_of.empty()) {
        for (const std::string& key : del.keys)
          del.etags.push_back(etag(key));
      }
      // In quiet mode the answer names only the keys that failed, so the ones it does not mention
      // are done.
      del.quiet = true;
      auto outcome = wire->DeleteObjects(del);
      if (outcome.IsSuccess()) {
        // A successful request can still carry errors of single keys. Each is settled here in one
        // of three ways: deleted by a request of its own, handed to refused, or put into the next
        // round.
        for (const auto& e : outcome.result.errors) {
          if (e.code == "InvalidKeyForBatch") {
            remove_alone(e.key);
            continue;
          }
          if (e.code == "PreconditionFailed" && !etag(e.key).empty()) {
            refuse(e.key);
            continue;
          }
          LogPrintf(kLogDebug, "Failed to delete %s/%s Message: '%s' - Adding to failed for retry",
                    bucket.c_str(), e.key.c_str(), e.message.c_str());
          if (e.code == "TooManyRequests" || e.code == "SlowDown")
            throttled = true;
          again.push_back(e.key);
        }
      } else {
        LogPrintf(kLogDebug, "Batch remove request failed for bucket %s, retrying: %s",
                  bucket.c_str(), Message(outcome));
        if (outcome.http_status == 429 || outcome.http_status == 503)
          throttled = true;
        // No answer for the batch means no knowledge about any of its keys, so all are sent again.
        // Those already deleted do no harm, as S3 reports deleting an absent key as success.
        again.insert(again.end(), del.keys.begin(), del.keys.end());
      }
    }
    if (again.empty())
      return failed;
    // Out of tries: what is left over becomes part of the result, next to the keys that failed in
    // single requests.
    if (!retry.WaitBeforeRetry(throttled)) {
      for (const auto& key : again) {
        LogPrintf(kLogError, "Failed to delete %s/%s", bucket.c_str(), key.c_str());
        failed.push_back(bucket + "/" + key);
      }
      return failed;
    }
    pending = std::move(again);
  }
}

// Deletes one by one and goes on after a failure, so one bad entry does not keep the rest from
// being removed. directories chooses between the marker key with its trailing "/" (RmDir) and the
// plain object key (Rm); a list must therefore hold only one of the two kinds.
std::vector<std::string> S3ClientFileOps::RmList(Client client, const std::string& bucket,
                                                 const std::vector<CLOUDURI>& objects,
                                                 bool directories) {
  std::vector<std::string> failed;
  for (const auto& o : objects) {
    const int rc = directories ? RmDir(client, o, 0) : Rm(client, o, 0);
    if (rc != 0) {
      failed.push_back(bucket + "/" + o.prefix + o.name);
      LogPrintf(kLogError, "Failed to delete %s", failed.back().c_str());
    }
  }
  return failed;
}

// Removes the attribute entries with one bulk request per listed page.
int S3ClientFileOps::RmStatsDirEntries(Client client, const CLOUDURI& directory, bool* complex) {
  return RemoveAttributeDirectory(client, directory, complex, false);
}

// Same result with one delete request per entry. Unlike the bulk form, it does not stop merely
// because the listing has a second page.
int S3ClientFileOps::FlatRmStatsDirEntries(Client client, const CLOUDURI& directory,
                                           bool* complex) {
  return RemoveAttributeDirectory(client, directory, complex, true);
}

// Empties a directory's hidden attribute directory page by page and then deletes its marker. A
// caller that passes complex asks to stop when a key under "S/" turns up, or, in the bulk form,
// when one page does not hold all entries. The return value is 0 in that case too, and *complex is
// only ever set to true, so the caller must set it to false before and test it after. With null
// everything listed is removed.
int S3ClientFileOps::RemoveAttributeDirectory(Client client, const CLOUDURI& directory,
                                              bool* complex, bool flat) {
  LogPrintf(kLogTrace, "RmStatsDirEntries for [%s] [%s] [%s]", directory.bucket.c_str(),
            directory.prefix.c_str(), directory.name.c_str());
  std::string path = directory.prefix == "/" ? directory.name : directory.prefix + directory.name;
  if (!path.empty() && path.back() != '/')
    path += '/';
  // The trailing "/" limits the listing to the inside of the hidden directory. For directory "a/b"
  // it is "a/b/", the hidden name and "/".
  const std::string listing_prefix = path + kS3HiddenAttributeDir + "/";
  auto wire = client->GetS3Client();
  if (Unavailable(wire, "RmStatsDirEntries"))
    return -1;
  const std::string complex_mark = std::string(kS3HiddenAttributeDir) + "/S/";
  bool failed = false;
  // Tells whether a page held entries to delete. If none did, the marker step at the end is left
  // out and the call costs only the listing.
  bool any = false;
  std::string token;
  for (;;) {
    s3api::ListObjectsV2Request list;
    list.bucket = directory.bucket;
    list.max_keys = 1000;
    list.continuation_token = token;
    list.request_payer = client->RequesterPays();
    list.prefix = listing_prefix;
    auto page = wire->ListObjectsV2(list);
    if (!page.IsSuccess()) {
      LogPrintf(kLogError, "Failed to list dir objects for %s: %s", listing_prefix.c_str(),
                Message(page));
      // Only a missing bucket means there is nothing to remove.
      return page.http_status == 404 && !failed ? 0 : -1;
    }
    token = page.result.next_continuation_token;
    // An empty page ends the loop only without a continuation token; S3 may send a page with no
    // objects and still have more to list.
    if (page.result.objects.empty() && token.empty())
      break;
    // This comes before the first delete, so a bulk call that stops here has removed nothing.
    if (complex != nullptr && !flat && !token.empty()) {
      *complex = true;
      return 0;
    }
    if (flat) {
      // The whole page is searched before the loop below deletes from it, so a page containing
      // such a key stays untouched. Pages before it may already be gone.
      for (const auto& o : page.result.objects) {
        if (complex != nullptr && o.key.find(complex_mark) != std::string::npos) {
          *complex = true;
          return 0;
        }
      }
      for (const auto& o : page.result.objects) {
        s3api::DeleteObjectRequest del;
        del.bucket = directory.bucket;
        del.key = o.key;
        del.request_payer = client->RequesterPays();
        auto outcome = wire->DeleteObject(del);
        if (!outcome.IsSuccess() && outcome.http_status != 404) {
          failed = true;
          LogPrintf(kLogDebug, "Failed to remove the attribute entry %s, retrying: %s",
                    o.key.c_str(), Message(outcome));
        }
      }
      any = any || !page.result.objects.empty();
    } else if (!page.result.objects.empty()) {
      s3api::DeleteObjectsRequest del;
      del.bucket = directory.bucket;
      del.request_payer = client->RequesterPays();
      for (const auto& o : page.result.objects) {
        // Found while the key list is still being built, hence before the bulk request is sent.
        if (complex != nullptr && o.key.find(complex_mark) != std::string::npos) {
          *complex = true;
          return 0;
        }
        del.keys.push_back(o.key);
      }
      any = true;
      auto outcome = wire->DeleteObjects(del);
      // Both ways of failing count: the request as a whole, or single keys in an otherwise
      // successful answer. The loop still goes on to the next page, so as much as possible is
      // removed before the call returns -1.
      if (!outcome.IsSuccess() || !outcome.result.errors.empty()) {
        failed = true;
        LogPrintf(kLogDebug, "Failed to remove some of the attribute entries, retrying: %s %s",
                  listing_prefix.c_str(),
                  outcome.IsSuccess() ? outcome.result.errors[0].message.c_str() : Message(outcome));
      }
    }
    if (token.empty())
      break;
  }
  if (failed)
    return -1;
  if (!any)
    return 0;
  // The listing prefix becomes the location's prefix and the name is emptied, so MarkerKey yields
  // exactly that prefix with its "/". It is reached only when all deletes succeeded; after a
  // failure the marker stays beside the entries that remain.
  CLOUDURI marker = directory;
  marker.prefix = listing_prefix;
  marker.name.clear();
  if (RmDir(client, marker, 0) != 0) {
    LogPrintf(kLogDebug, "Failed to remove Attribute dir: %s", listing_prefix.c_str());
    return -1;
  }
  return 0;
}

// Saves tags and ACL before an object is rewritten, for UploadMetadata to put back. Returns false
// if one of the wanted reads failed, but still tries the other. A part switched off in the
// credentials is neither read nor counted as a failure, and its has_ flag is not touched, so pass
// a freshly made out.
bool S3ClientFileOps::GetObjectRemoteMetadata(Client client, const CLOUDURI& uri,
                                              S3ObjectRemoteMetadata& out) {
  auto wire = client->GetS3Client();
  if (Unavailable(wire, "GetObjectRemoteMetadata"))
    return false;
  const Credentials c = client->GetCredentials();
  const std::string key = S3ObjectKey(uri);
  bool ok = true;
  if (!c.no_object_tagging) {
    const auto req = ForObject<s3api::ObjectTaggingRequest>(client, uri);
    auto outcome =
        RetriedMetadataRequest(client, "S3ClientFileOps::GetObjectRemoteMetadata::GetObjectTagging",
                               [&] { return wire->GetObjectTagging(req); });
    // The flag, not the list, says whether the tags are known: an object without tags gives an
    // empty list with has_tags true, and writing that back is right.
    out.has_tags = outcome.IsSuccess();
    out.tags = outcome.result;
    if (!outcome.IsSuccess())
      LogPrintf(kLogWarning, "Failed to read the tags of %s: %s", key.c_str(), Message(outcome));
    ok = ok && outcome.IsSuccess();
  }
  if (!c.no_object_acl) {
    const auto req = ForObject<s3api::ObjectAclRequest>(client, uri);
    auto outcome =
        RetriedMetadataRequest(client, "S3ClientFileOps::GetObjectRemoteMetadata::GetObjectAcl",
                               [&] { return wire->GetObjectAcl(req); });
    out.has_acl = outcome.IsSuccess();
    out.acl = outcome.result;
    // Each grant is written back as the kind of grantee its identifying field names.
    for (s3api::Grant& grant : out.acl.grants)
      grant.grantee_type = s3api::GranteeTypeOf(grant);
    if (!outcome.IsSuccess())
      LogPrintf(kLogWarning, "Failed to fetch ACL for %s: %s", key.c_str(), Message(outcome));
    ok = ok && outcome.IsSuccess();
  }
  return ok;
}

// Writes back the parts whose has_ flag is set; a caller can clear one to leave that part alone,
// as the attribute writer does for tags its copy has kept. A failure of the tags does not hold
// back the ACL, and the result is true only if everything asked for was written.
bool S3ClientFileOps::UploadMetadata(Client client, const CLOUDURI& uri,
                                     const S3ObjectRemoteMetadata& metadata) {
  auto wire = client->GetS3Client();
  if (Unavailable(wire, "UploadMetadata"))
    return false;
  const std::string key = S3ObjectKey(uri);
  bool ok = true;
  if (metadata.has_tags) {
    auto req = ForObject<s3api::PutObjectTaggingRequest>(client, uri);
    req.tags = metadata.tags;
    auto outcome =
        RetriedMetadataRequest(client, "S3ClientFileOps::UploadMetadata::PutObjectTagging",
                               [&] { return wire->PutObjectTagging(req); });
    if (!outcome.IsSuccess()) {
      const std::string why = key + ": " + Message(outcome);
      LogPrintf(kLogWarning, "Failed to put tags: %s", why.c_str());
    }
    ok = ok && outcome.IsSuccess();
  }
  if (metadata.has_acl) {
    // The grants go back under the owner the object has now (a rewrite or a copy may have
    // made another account its owner), not the owner the saved ACL was read with.
    const auto get = ForObject<s3api::ObjectAclRequest>(client, uri);
    auto current = RetriedMetadataRequest(client, "S3ClientFileOps::UploadMetadata::GetObjectAcl",
                                          [&] { return wire->GetObjectAcl(get); });
    if (!current.IsSuccess()) {
      LogPrintf(kLogWarning, "Failed to fetch ACL for %s: %s", key.c_str(), Message(current));
      return false;
    }
    auto req = ForObject<s3api::PutObjectAclRequest>(client, uri);
    // Takes over the saved grants and then replaces both owner fields. If the present owner could
    // not be read, the function has already returned, and no ACL is written.
    req.policy = metadata.acl;
    req.policy.owner_id = current.result.owner_id;
    req.policy.owner_display_name = current.result.owner_display_name;
    auto outcome = RetriedMetadataRequest(client, "S3ClientFileOps::UploadMetadata::PutObjectAcl",
                                          [&] { return wire->PutObjectAcl(req); });
    if (!outcome.IsSuccess())
      LogPrintf(kLogWarning, "Failed to set ACL for %s: %s", key.c_str(), Message(outcome));
    ok = ok && outcome.IsSuccess();
  }
  return ok;
}

// Reads the mode from the bucket's tags. Credentials::NotSet is an answer that may be kept, while
// 0 means the bucket gave none.
int32_t S3ClientFileOps::GetBucketPosixMode(Client client, const std::string& bucket) {
  auto wire = client->GetS3Client();
  if (Unavailable(wire, "GetBucketPosixMode", false))
    return Credentials::NotSet;
  s3api::BucketTaggingRequest req;
  req.bucket = bucket;
  req.request_payer = client->RequesterPays();
  auto retry = client->MakeRetry("S3ClientFileOps::GetBucketPosixMode::GetBucketTagging", 3,
                                 kInitialMs, kMaxMs, kMultiplier);
  auto outcome = retry.Execute([&] { return wire->GetBucketTagging(req); },
                               [](const auto& o) { return o.IsSuccess() || !o.retryable; });
  if (!outcome.IsSuccess()) {
    // A bucket without tags (NoSuchTagSet), or whose tags these keys may not read, has its
    // mode "not set", which may be kept. Any other failure (no such bucket, no answer)
    // resolves nothing: 0, and nothing is kept, so that a stored mode never stands for a
    // bucket that was never reached.
    const bool answered = outcome.error_code == "NoSuchTagSet" ||
                          outcome.error_code == "AccessDenied" || outcome.http_status == 403;
    return answered ? Credentials::NotSet : 0;
  }
  std::string posix, meta;
  bool has_posix = false, has_meta = false;
  for (const auto& tag : outcome.result) {
    // Keys are compared in lower case, so "ToviPosix" counts as well. The tag's value goes on
    // unchanged.
    std::string key = tag.key;
    for (char& ch : key)
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (key == "toviposix") {
      posix = tag.value;
      has_posix = true;
    } else if (key == "toviposixmetadata") {
      meta = tag.value;
      has_meta = true;
    }
  }
  // Null stands for a missing tag and differs from a tag with an empty value, which is passed as
  // "".
  return PosixModeFromMarkers(has_posix ? posix.c_str() : nullptr,
                              has_meta ? meta.c_str() : nullptr);
}

// Writes the bucket's mode tags. Without with_metadata the metadata tag is dropped and not set to
// "false".
bool S3ClientFileOps::SetBucketPosixTag(Client client, const std::string& bucket, bool enable,
                                        bool with_metadata) {
  auto wire = client->GetS3Client();
  if (Unavailable(wire, "SetBucketPosixTag"))
    return false;
  s3api::BucketTaggingRequest get;
  get.bucket = bucket;
  get.request_payer = client->RequesterPays();
  // A 404 is let through because a bucket without any tags answers that way; the list copied below
  // is then empty.
  auto current = wire->GetBucketTagging(get);
  if (!current.IsSuccess() && current.http_status != 404)
    return false;  // never overwrite tags that could not be read
  // S3 replaces a bucket's whole tag set with the one sent, so the other tags have to be copied
  // along or they would be lost.
  s3api::PutBucketTaggingRequest put;
  put.bucket = bucket;
  put.request_payer = client->RequesterPays();
  for (const auto& tag : current.result) {
    if (tag.key != "toviposix" && tag.key != "toviposixmetadata")
      put.tags.push_back(tag);
  }
  put.tags.push_back({"toviposix", enable ? "true" : "false"});
  if (with_metadata)
    put.tags.push_back({"toviposixmetadata", "true"});
  auto retry = client->MakeRetry("S3ClientFileOps::SetBucketPosixTag::PutBucketTagging", 8,
                                 kInitialMs, kMaxMs, kMultiplier);
  auto outcome = retry.Execute([&] { return wire->PutBucketTagging(put); },
                               [](const auto& o) { return o.IsSuccess() || !o.retryable; });
  return outcome.IsSuccess();
}

// Tells how many leading path components name the bucket. A plain name is one. An access point's
// ARN contains a "/" itself: "arn:aws:s3:REGION:ACCOUNT:accesspoint/ap/dir" has 5 colons and gives
// 2, so the bucket is everything before "/dir".
int S3BucketComponentCount(const std::string& path) {
  if (path.find("arn:aws") == std::string::npos)
    return 1;
  size_t colons = 0;
  for (char ch : path)
    colons += ch == ':';
  return colons < 7 ? 2 : 1;
}

// Judges a directory by one listing page of at most max_keys entries (10 if less than 1 is given).
// kS3DirUnknown means the request failed and must not be read as empty. errno is not set here.
int S3ClientFileOps::RequestDirectoryStatus(Client client, const CLOUDURI& uri, int flags,
                                            int max_keys) {
  if (uri.bucket.empty())
    return kS3DirEmpty;
  std::string name = uri.name;
  if (!name.empty() && name.back() != '/')
    name += '/';
  // Prefix "/" with name "b" lists "b/", and prefix "a/" with "b" lists "a/b/". Prefix "/" with an
  // empty name gives an empty prefix, which lists the top of the bucket.
  const std::string prefix = uri.prefix == "/" ? name : name == "/" ? uri.prefix : uri.prefix + name;
  auto wire = client->GetS3Client();
  if (Unavailable(wire, "RequestDirectoryStatus", false))
    return kS3DirUnknown;
  s3api::ListObjectsV2Request list;
  list.bucket = uri.bucket;
  list.request_payer = client->RequesterPays();
  list.prefix = prefix;
  list.delimiter = "/";
  list.max_keys = max_keys >= 1 ? max_keys : 10;
  const bool persistent = flags & kS3PersistentFlag;
  auto retry =
      client->MakeRetry("S3Client::RequestDirectoryStatus::ListObjectsV2",
                        Attempts(persistent, kLookUpAttempts), kInitialMs, kMaxMs, kMultiplier);
  auto outcome = retry.Execute([&] { return wire->ListObjectsV2(list); },
                               [persistent](const auto& o) {
                                 if (!o.IsSuccess())
                                   return S3LookUpSettled(o);
                                 // With the persistent flag an empty listing is not accepted at
                                 // once but asked for again, for callers who expect something
                                 // there. If it is still empty when the tries run out, it is a
                                 // successful answer and gives kS3DirEmpty.
                                 return !persistent || !o.result.objects.empty() ||
                                        !o.result.common_prefixes.empty();
                               },
                               [](const auto& o) { return s3api::GetRetryAfterMillis(o); });
  if (!outcome.IsSuccess()) {
    if (prefix.find(kS3HiddenAttributeDir) == std::string::npos && prefix != "/")
      LogPrintf(kLogWarning, "Failed to detect empty dir %s: %s", prefix.c_str(), Message(outcome));
    return kS3DirUnknown;
  }
  if (outcome.result.objects.empty() && outcome.result.common_prefixes.empty())
    return kS3DirEmpty;
  unsigned collected = 0;
  // Classifies the first path element below the directory and returns true for an ordinary child.
  // With prefix "a/b/", key "a/b/c/d" gives element "c", and "a/b//x" gives an empty one. The
  // directory's own marker "a/b/" is no longer than the prefix and is skipped.
  auto visit = [&](const std::string& key) {
    if (key.size() <= prefix.size())
      return false;
    const std::string rest = key.substr(prefix.size());
    std::string element = rest;
    if (rest[0] != '/') {
      element = rest.substr(0, rest.find('/'));
    } else {
      element.clear();
    }
    const unsigned kind = CloudClient::ClassifyPathElement(element.c_str());
    // An ordinary child settles the question, so the remaining entries need not be looked at.
    // Other kinds are only collected, because a later entry may still be such a child.
    if (kind == 16)
      return true;
    collected |= kind;
    return false;
  };
  for (const auto& o : outcome.result.objects) {
    if (visit(o.key))
      return kS3DirHasChild;
  }
  for (const auto& p : outcome.result.common_prefixes) {
    if (visit(p))
      return kS3DirHasChild;
  }
  // The order ranks the findings: bit 32 wins over bit 64 when both were seen, and
  // kS3DirOnlyMarker is left for when neither was.
  if (collected & 32)
    return kS3DirOddChild;
  if (collected & 64)
    return kS3DirOnlyHidden;
  return kS3DirOnlyMarker;
}

// True only if the client ignores empty prefixes, the HEAD finds no object under the location's
// key and the listing below it is empty. Doubt counts as alive: a listing that fails gives
// kS3DirUnknown, hence false.
bool S3ClientFileOps::IsDeadDir(Client client, const CLOUDURI& uri) {
  if (!client->IgnoreEmptyPrefixes())
    return false;
  auto wire = client->GetS3Client();
  if (Unavailable(wire, "IsDeadDir", false))
    return false;
  s3api::HeadObjectRequest head;
  head.bucket = uri.bucket;
  head.key = S3ObjectKey(uri);
  head.request_payer = client->RequesterPays();
  head.customer = ReadCustomerKey(ParseS3Options());
  if (wire->HeadObject(head).IsSuccess())
    return false;
  // One key is enough here, since any entry at all makes the status differ from kS3DirEmpty.
  return RequestDirectoryStatus(client, uri, 0, 1) == kS3DirEmpty;
}

// Removes and creates marker objects, in parallel if asked. Locations whose prefix lacks the
// hidden attribute directory are passed over silently. The results of the single requests are
// dropped and the return value is always true, so it says nothing about whether the markers were
// changed.
bool S3ClientFileOps::UpdateDeadDirMarkers(Client client, const std::vector<CLOUDURI>& to_remove,
                                           const std::vector<CLOUDURI>& to_create, int threads) {
  auto takes_part = [](const CLOUDURI& u) {
    return u.prefix.find(kS3HiddenAttributeDir) != std::string::npos;
  };
  // Each task holds its own copies of the client pointer and the location, so it does not depend
  // on the caller's vectors.
  std::vector<std::function<void()>> tasks;
  for (const auto& u : to_remove) {
    if (takes_part(u))
      tasks.push_back([client, u] { Rm(client, u, 0); });
  }
  for (const auto& u : to_create) {
    if (takes_part(u))
      tasks.push_back([client, u] { CreateEmptyFile(client, u, false, false); });
  }
  // With fewer than two threads or tasks the work is done in the calling thread, removals before
  // creations.
  if (threads < 2 || tasks.size() < 2) {
    for (auto& t : tasks)
      t();
    return true;
  }
  // No more threads than locations given; the sum still counts those that were passed over.
  ThreadPool pool("dir_markers",
                  std::min<int64_t>(threads, static_cast<int64_t>(to_remove.size() + to_create.size())),
                  1);
  for (auto& t : tasks)
    pool.enqueueWithStartTime(ThreadPool::TimePoint{}, t);
  return true;  // the pool's destruction runs every task
}

// The stop rule for look-ups: success, a final refusal such as an absent object, or a time-out. A
// time-out ends the tries even if marked retryable, as the caller could otherwise wait through up
// to eight of them in a row.
bool S3LookUpSettled(const s3api::OutcomeBase& outcome) {
  return outcome.IsSuccess() || !outcome.retryable ||
         outcome.transport == http::TransportStatus::kTimedOut;
}

}  // namespace tovi
