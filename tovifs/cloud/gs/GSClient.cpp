// Google Cloud Storage bucket clients: credential sources, the key file, the wire client and
// the directory status.
#include "tovifs/cloud/gs/GSClient.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/CloudFSSupport.h"
#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/foundation/CallerStop.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/metadata/ListingRefusals.h"
#include "tovifs/foundation/TrustedFile.h"

namespace tovi {
namespace {

// A JSON number as a 32-bit integer (fractions cut toward zero), any other type 0; -1 when
// absent. The member leaves `members`.
int32_t TakeInt(nlohmann::json& members, const char* name) {
  auto it = members.find(name);
  // The -1 for an absent member cannot be told from a member written as -1, so the callers that
  // test for -1 keep their default in both cases.
  if (it == members.end()) return -1;
  int32_t value = 0;
  if (it->is_number()) {
    const double d = it->get<double>();
    // The range is checked before the cast, because converting a double outside the int32_t range
    // is undefined behaviour. So 1e12 gives INT32_MAX and 5.9 gives 5.
    value = d > 2147483647.0 ? INT32_MAX : d < -2147483648.0 ? INT32_MIN : static_cast<int32_t>(d);
  }
  members.erase(it);
  return value;
}

// A member that is missing or not a string reads as empty; the type check comes first because
// get<std::string>() throws on any other type.
std::string JsonText(const nlohmann::json& document, const char* name) {
  auto it = document.find(name);
  return it != document.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for non-ASCII bytes.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Fills this object from the key file and puts the tuning settings and any refusal reason into
// `c`. `oauth` is assigned only at the very end, once the service account JSON has parsed, so
// LoadClient tests it to learn whether a usable key was loaded.
void GSCredentials::ParseCredentialsFile(const std::string& file, Credentials& c,
                                         const std::string& ca_file) {
  path = file;
  std::string text;
  std::string why;
  bool read = !file.empty();
  if (!file.empty() && !ReadTrustedFile(file, TrustedFileRule{}, &text, &why)) {
    read = false;
    // A file that does not exist is no refusal: it leaves the text empty and no key is loaded.
    // Other failures are recorded in `c.refused`. errno is tested first, before later calls can
    // change it.
    if (errno != ENOENT) {
      c.refused = "the credential file " + file + " is refused: it " + why;
      LogPrintf(kLogError, "%s", c.refused.c_str());
    }
    // With the text emptied, the parse below yields no object, so no setting is taken from a file
    // that was refused.
    text.clear();
  }
  // A key file that is none is refused: without a key every request would go out unsigned, and
  // the bucket would read as missing rather than the file as wrong.
  if (const std::string problem =
          read && !IsPublicCredentialFile(file) ? GoogleKeyProblem(text) : std::string();
      !problem.empty() && c.refused.empty()) {
    c.refused = "the credential file " + file + " is refused: " + problem;
    LogPrintf(kLogError, "%s", c.refused.c_str());
  }
  // The false argument turns exceptions off: bad JSON comes back as a discarded value. Empty text
  // is discarded too, and the size test below keeps that case out of the log.
  nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (!text.empty() && (document.is_discarded() || !document.is_object())) {
    LogPrintf(kLogTrace, "Failed to parse GS credentials file: %s", file.c_str());
  } else if (document.is_object()) {
    kind = 1;
    project_id = JsonText(document, "project_id");
    client_email = JsonText(document, "client_email");
    // TakeInt erases what it reads, so it works on a copy and `document` stays whole.
    nlohmann::json members = document;
    c.min_part_size_mb = TakeInt(members, "min-part-size-mb");
    c.max_part_size_mb = TakeInt(members, "max-part-size-mb");
    c.part_size_mb = TakeInt(members, "part-size-mb");
    c.part_inc_interval = TakeInt(members, "part-inc-interval");
    const int32_t element = TakeInt(members, "max-path-element");
    if (element != -1) {
      // The element limit is held within 20 to 4096, and the split point lies 3 below it but never
      // under 20. A value of 255 gives split_at 252, 24 gives 21, 22 gives 20, and 5000 is cut to
      // 4096 and gives 4093.
      c.max_path_element_size = std::max(20, std::min(element, 4096));
      LogPrintf(kLogTrace, "max_path_element_size set to %d", c.max_path_element_size);
      c.split_at = c.max_path_element_size < 24 ? 20u
                                                : static_cast<uint32_t>(c.max_path_element_size - 3);
      LogPrintf(kLogTrace, "split_at set to %d", static_cast<int>(c.split_at));
    }
    const int32_t path_limit = TakeInt(members, "max-path");
    if (path_limit != -1) {
      // Held within 256 to 4096, so 100 becomes 256.
      c.max_path_size = std::max(256, std::min(path_limit, 4096));
      LogPrintf(kLogTrace, "max_path_size set to %d", c.max_path_size);
    }
    auto posix = members.find("posix");
    if (posix != members.end()) {
      // Only a JSON true enables the mode; a present member of another type, such as the string
      // "true", disables it. An absent member leaves the mode in `c` as it was.
      const bool on = posix->is_boolean() && posix->get<bool>();
      c.posix_mode = on ? Credentials::Enabled : Credentials::Disabled;
      LogPrintf(kLogTrace, "Credentials posix mode is %s", on ? "enabled" : "disabled");
    }
  }
  // The same text is parsed again for the key itself. Failure here returns without `oauth`, but
  // the settings already put into `c` stay.
  gcs::Outcome<gcs::ServiceAccountInfo> info = gcs::ParseServiceAccountJson(text);
  if (!info.ok()) {
    // The reason names missing members, never their values.
    LogPrintf(kLogTrace, "Could not load GS credentials file: %s", file.c_str());
    return;
  }
  gcs::ServiceAccountOptions options;
  options.http.ca_file = ca_file;
  oauth = std::make_shared<gcs::ServiceAccountCredentials>(std::move(info.result),
                                                           std::move(options));
}

// Eight connections per download thread, with the thread count held within 8 to 512, so the result
// lies between 64 and 4096. "16" gives 128, "0" gives 64, and "12x" is ignored in favour of the
// hardware count; an unknown hardware count of 0 is taken as 8.
uint32_t GSConnectionPoolSize(const char* dl_threads, unsigned hardware_threads) {
  uint64_t n = hardware_threads == 0 ? 8 : hardware_threads;
  if (dl_threads != nullptr && dl_threads[0] != '\0') {
    // strtoull sets errno on overflow but does not reset it on success, so a stale ERANGE would
    // otherwise turn a valid number into 512.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(dl_threads, &end, 10);
    if (errno == ERANGE) {
      n = 512;
    } else if (end != dl_threads && *end == '\0') {
      n = v;
    }
  }
  return static_cast<uint32_t>(8 * std::min<uint64_t>(std::max<uint64_t>(n, 8), 512));
}

GSClient::GSClient(const CLOUDURI& location, bool alternative) : CloudClient(location, alternative) {
  LogPrintf(kLogTrace, "Creating GS Client for bucket: %s obj: %s", location.bucket.c_str(),
            CloudUriKey(location).c_str());
  LoadClient(location, alternative);
}

// Uses the credentials it is handed, without LoadClient: no environment variable names a key file
// and no pairing record is loaded. The bucket in `settings` is replaced by that of the location.
GSClient::GSClient(const CLOUDURI& location, std::shared_ptr<gcs::Credentials> credentials,
                   const Credentials& settings)
    : CloudClient(location, false) {
  Credentials c = settings;
  c.bucket = location.bucket;
  SetCredentials(c);
  CreateStorageClient(std::move(credentials));
}

GSClient::~GSClient() = default;

// Chooses the credentials and builds the storage client. The alternative path ends with a client
// in every case, anonymous if the named key file gives no key. The normal path builds one only
// when the pairing record led to a key; otherwise storage_ stays null, which VerifyClient reports
// and the request methods check for.
void GSClient::LoadClient(const CLOUDURI& location, bool alternative) {
  if (alternative) {
    const char* file = std::getenv("ALT_GOOGLE_APPLICATION_CREDENTIALS");
    if (file != nullptr && file[0] != '\0') {
      Credentials c = GetCredentials();
      c.bucket = location.bucket;
      c.bucket_store_found = false;
      // Must come before LoadCredentialsFile, which starts from the stored credentials and writes
      // them back with the file's settings added.
      SetCredentials(c);
      LoadCredentialsFile(file);
      if (credentials_file_.oauth != nullptr) {
        CreateStorageClient(credentials_file_.oauth);
        return;
      }
    } else {
      LogPrintf(kLogWarning,
                "ALT_GOOGLE_APPLICATION_CREDENTIALS not set, falling back to anonymous client.");
    }
    // Anonymous: the pairing record's settings still apply.
    LoadBucketStore(location, {kCredentialAlternative});
    CreateStorageClient(gcs::MakeAnonymousCredentials());
    return;
  }
  LoadBucketStore(location, {kCredentialManagerStore});
  if (credentials_file_.oauth != nullptr) {
    CreateStorageClient(credentials_file_.oauth);
    return;
  }
  LogPrintf(kLogTrace,
            "LoadClient couldn't find any of the credentials in cred_priority and anonymous "
            "wasn't included.");
}

namespace {

// A service account's credentials whose failed token exchanges are said on standard error
// (once per text) and kept for the start's report, so that a key the token endpoint does not
// take is named as the cause rather than the storage service.
class NotedCredentials final : public gcs::Credentials {
 public:
  NotedCredentials(std::shared_ptr<gcs::Credentials> inner, std::string bucket)
      : inner_(std::move(inner)), bucket_(std::move(bucket)) {}
  // The failure is only noted on the way through; the caller still gets the inner outcome
  // unchanged.
  gcs::Outcome<std::string> AuthorizationHeader() override {
    gcs::Outcome<std::string> out = inner_->AuthorizationHeader();
    if (!out.ok()) NoteCredentialFailure(bucket_, out.message);
    return out;
  }
  bool Refused(const std::string& header) override { return inner_->Refused(header); }

 private:
  std::shared_ptr<gcs::Credentials> inner_;
  const std::string bucket_;
};

}  // namespace

void GSClient::CreateStorageClient(std::shared_ptr<gcs::Credentials> credentials) {
  // Only service accounts exchange a key for a token, so other credentials, such as the anonymous
  // ones, go in unwrapped. The wrapper is itself no ServiceAccountCredentials, so a later cast to
  // that type would fail on it.
  if (dynamic_cast<gcs::ServiceAccountCredentials*>(credentials.get()) != nullptr) {
    credentials = std::make_shared<NotedCredentials>(std::move(credentials),
                                                     "gs://" + Location().bucket);
  }
  gcs::GcsClientConfig config;
  config.ca_file = UsableCaCertificates();
  config.stall_timeout_ms = 30000;
  config.connection_pool_size =
      GSConnectionPoolSize(std::getenv("TOVI_DL_THREADS"), std::thread::hardware_concurrency());
  config.credentials = std::move(credentials);
  storage_ = std::make_shared<gcs::GcsClient>(std::move(config));
}

void GSClient::LoadCredentialsFile(const std::string& path) {
  // The parser changes a copy, which is written back even when the file gave no key, because the
  // copy then carries the refusal reason.
  Credentials c = GetCredentials();
  credentials_file_.ParseCredentialsFile(path, c, UsableCaCertificates());
  SetCredentials(c);
}

gcs::RequestOptions GSClient::BaseOptions() const {
  gcs::RequestOptions options;
  const std::string billing = Billing();
  // Without a pairing record the billing field keeps its "BucketOwner" default: no project.
  if (!billing.empty() && billing != "BucketOwner") options.user_project = billing;
  return options;
}

// A sentinel bucket passes without a storage client; BucketExists answers true for it without a
// request.
bool GSClient::VerifyClient() { return IsSentinelBucket() || storage_ != nullptr; }

bool GSClient::BucketExists(const std::string& bucket) {
  if (IsSentinelBucket()) return true;
  if (storage_ == nullptr) return false;
  // Any failed answer reads as false, so a denied or unreachable bucket cannot be told from a
  // missing one here.
  return storage_->GetBucketMetadata(bucket, BaseOptions()).ok();
}

// Reads the mode from the bucket's labels. Every failure on the way, from a missing client to a
// refused metadata request, gives NotSet, the same as a bucket without the label.
int32_t GSClient::GetBucketPosixMode(const std::string& bucket_uri) {
  if (storage_ == nullptr) return Credentials::NotSet;
  const CLOUDURI location = GSClientManager::Instance()->ParseUri(bucket_uri);
  if (location.bucket.empty()) return Credentials::NotSet;
  LogPrintf(kLogTrace, "Querying labels for bucket %s\n", bucket_uri.c_str());
  auto bucket = storage_->GetBucketMetadata(location.bucket, BaseOptions());
  if (!bucket.ok()) return Credentials::NotSet;
  std::string posix;
  std::string metadata;
  bool has_posix = false;
  bool has_metadata = false;
  for (const auto& [key, value] : bucket.result.labels) {
    const std::string name = Lower(key);
    if (name == "toviposix") {
      LogPrintf(kLogTrace, "Found posix tag for bucket %s with value:%s\n", bucket_uri.c_str(),
                value.c_str());
      posix = value;
      has_posix = true;
    } else if (name == "toviposixmetadata") {
      LogPrintf(kLogTrace, "Found posix object metadata tag for bucket %s with value:%s\n",
                bucket_uri.c_str(), value.c_str());
      metadata = value;
      has_metadata = true;
    }
  }
  // The metadata label alone decides nothing; it only refines the mode when the posix label is
  // there as well.
  if (!has_posix) return Credentials::NotSet;
  return PosixModeFromMarkers(posix.c_str(), has_metadata ? metadata.c_str() : nullptr);
}

RetryExponential GSClient::MakeRetry(std::string label, int32_t attempts, int32_t initial_ms,
                                     int32_t max_ms, float multiplier) const {
  return RetryExponential(std::move(label), attempts, initial_ms, max_ms, multiplier, nullptr,
                          GetRetrySettings(), *clock_.load());
}

// Walks the listing page by page, giving the visitor each page's objects first and then its
// prefixes. The request is taken by value because its page token advances. A visitor that returns
// false ends the walk with an OK status. On an error or refusal, entries of earlier pages have
// already been visited, so the caller must check the status before treating them as complete.
gcs::Status GSClient::ListAllObjectsRetried(const char* label, gcs::ListObjectsRequest request,
                                            const gcs::ListVisitor& visitor) const {
  if (storage_ == nullptr) {
    gcs::Status denied;
    denied.code = gcs::StatusCode::kPermissionDenied;
    return denied;
  }
  // The listing's bounds, as every back end's: a walk past them, or one that comes back to a
  // token given before, is refused (never shown as the whole), and the refusal is reported
  // to the listing's watch, which keeps it for the next asks.
  const ListingWatchPtr watch = CurrentListingWatch();
  const CallerStopFlag caller = CurrentCallerStop();
  const uint64_t max_pages = ListingBounds::Pages();
  const uint64_t max_entries = ListingBounds::Entries();
  const auto refuse = [&](const std::string& reason) {
    NoteListingRefusal(watch, EIO, reason);
    LogPrintf(kLogError, "Listing gs://%s/%s: %s", request.bucket.c_str(), request.prefix.c_str(),
              reason.c_str());
    gcs::Status refused;
    refused.code = gcs::StatusCode::kInternal;
    refused.message = reason;
    return refused;
  };
  std::set<std::string> tokens;
  uint64_t pages = 0;
  uint64_t entries = 0;
  for (;;) {
    // Checked before each page, so a long walk ends soon after its caller has gone.
    if (CallerGone(caller)) {
      gcs::Status stopped;
      stopped.code = gcs::StatusCode::kCancelled;
      stopped.message = "stopped: nobody waits for the listing any more";
      return stopped;
    }
    // Counted before the request: with a limit of 3 pages, the fourth is refused without being
    // asked for.
    if (++pages > max_pages) {
      return refuse("more than " + std::to_string(max_pages) + " pages; the listing is refused");
    }
    // A new retry for each page, so that failures on one page do not use up the attempts of the
    // next.
    RetryExponential retry = MakeRetry(label, kLookUpAttempts, 10, 1000, 3.0f);
    gcs::Outcome<gcs::ListObjectsPage> page =
        retry.Execute([&] { return storage_->ListObjects(request); },
                      [&](const auto& o) { return o.ok() || !o.retryable || CallerGone(caller); });
    if (!page.ok())
      return page;
    NoteListingPage(watch);
    // Counted before the visitor runs, so nothing of the page that crosses the limit is handed
    // out.
    entries += page.result.items.size() + page.result.prefixes.size();
    if (entries > max_entries) {
      return refuse("more than " + std::to_string(max_entries) +
                    " entries; the listing is refused");
    }
    for (const gcs::ObjectMetadata& item : page.result.items) {
      if (!visitor(&item, nullptr))
        return gcs::Status{};
    }
    for (const std::string& prefix : page.result.prefixes) {
      if (!visitor(nullptr, &prefix))
        return gcs::Status{};
    }
    if (page.result.next_page_token.empty())
      return gcs::Status{};
    // Tokens A, B, A are refused at the second A, which would otherwise loop until the page limit.
    // The comparison with the request's own token also catches a repeat of a token the caller
    // started with, which is not in the set.
    if (page.result.next_page_token == request.page_token ||
        !tokens.insert(page.result.next_page_token).second) {
      return refuse("the service repeated a continuation token");
    }
    request.page_token = page.result.next_page_token;
  }
}

gcs::Outcome<gcs::ObjectMetadata> GSClient::GetObjectMetadataRetried(
    const char* label, const gcs::ObjectRequest& request) const {
  if (storage_ == nullptr) {
    gcs::Outcome<gcs::ObjectMetadata> denied;
    denied.code = gcs::StatusCode::kPermissionDenied;
    return denied;
  }
  RetryExponential retry = MakeRetry(label, kLookUpAttempts, 10, 1000, 3.0f);
  return retry.Execute(
      [&] { return storage_->GetObjectMetadata(request); },
      [](const auto& o) { return o.ok() || !o.retryable || o.code == gcs::StatusCode::kNotFound; });
}

// Builds the object name that stands for a directory, ending in a slash, or empty for the bucket
// root. Prefix "dir/" with name "a" gives "dir/a/", "dir/" with "." gives "dir/", "/" with "a"
// gives "a/", and "/" with "." gives the empty string.
std::string GSDirectoryObjectName(const CLOUDURI& location) {
  const std::string name = location.name == "." ? std::string() : location.name;
  if (location.prefix == "/" && name.empty()) return std::string();
  std::string text = (location.prefix == "/" ? std::string() : location.prefix) + name;
  if (!text.empty() && text.back() != '/') text += '/';
  return text;
}

// Lists the objects under the directory's name and boils them down to one code: 16, 32 or 64 by
// the kind of child found, 2 when there is only the marker or some other child, and 0 for nothing.
// 0 is also returned on failure, so the caller must look at `failed` to tell the two apart.
int GSClient::RequestDirectoryStatus(const CLOUDURI& location, uint32_t flags, int /*limit*/,
                                     bool* failed) {
  if (failed != nullptr) *failed = false;
  if (storage_ == nullptr) {
    if (failed != nullptr) *failed = true;
    return 0;
  }
  const std::string marker = GSDirectoryObjectName(location);
  // With this flag an empty listing is asked again, for up to 64 attempts, to give a directory
  // being created time to appear.
  const bool wait_for_create = (flags & 0x40) != 0;
  RetryExponential retry = MakeRetry("GSClient::RequestDirectoryStatus",
                                     wait_for_create ? 64 : kLookUpAttempts, 10, 1000, 3.0f);
  struct Answer {
    gcs::Status status;
    unsigned bits = 0;
    bool any = false;
  };
  Answer answer = retry.Execute(
      [&] {
        // Each attempt starts from a fresh answer, so bits gathered before a failure do not leak
        // into the next one.
        Answer a;
        gcs::ListObjectsRequest request;
        request.bucket = location.bucket;
        request.prefix = marker;
        request.options = BaseOptions();
        request.options.projection = "noAcl";
        a.status = storage_->ListAllObjects(
            request, [&](const gcs::ObjectMetadata* object, const std::string*) {
              if (object == nullptr) return true;
              a.any = true;
              const std::string& n = object->name;
              // Every listed name starts with the marker, as it is the request's prefix, so a
              // longer name is a child. For marker "dir/" and object "dir/a.txt" the part
              // classified is "a.txt".
              if (n.size() > marker.size()) {
                const unsigned e = ClassifyPathElement(n.c_str() + marker.size());
                a.bits |= e;
                return e != 16;  // a real child settles it
              }
              if (n == marker) a.bits |= 2;
              return true;
            });
        return a;
      },
      [&](const Answer& a) {
        if (!a.status.ok())
          return !a.status.retryable;  // a failed answer is asked again
        return a.any || !wait_for_create;
      });
  if (!answer.status.ok()) {
    // The caller must not take a failed listing for an empty directory.
    if (failed != nullptr) *failed = true;
    LogPrintf(kLogTrace, "Directory status of %s failed: %s", marker.c_str(),
              answer.status.message.c_str());
    return 0;
  }
  // The order sets the precedence: bits 2 and 32 together give 32, and 16 wins over all others.
  if ((answer.bits & 16) != 0) return 16;
  if ((answer.bits & 32) != 0) return 32;
  if ((answer.bits & 64) != 0) return 64;
  return answer.bits != 0 ? 2 : 0;
}

void RegisterGSClientFactory() {
  GSClientManager::Instance()->SetClientFactory(
      [](const CLOUDURI& location, bool alt) -> std::shared_ptr<CloudClient> {
        // The constructor already loads the credentials, but it does not fail when there are none;
        // VerifyClient tells whether the new client can be used.
        return std::make_shared<GSClient>(location, alt);
      });
}

}  // namespace tovi
