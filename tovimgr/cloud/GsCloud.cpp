// The Google Cloud Storage cloud of tovimgr.
#include "tovimgr/cloud/GsCloud.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "cloudapi/gcs/GcsClient.h"
#include "cloudapi/http/HttpClient.h"
#include "tovifs/foundation/Strptime.h"
#include "tovimgr/store/CredStore.h"
#include "tovimgr/store/FileHelpers.h"
#include "tovimgr/store/Text.h"

namespace tovi::mgr {

namespace {

// SetPosixMode writes these two label keys and PosixMode reads them back. After a rename, buckets
// labelled earlier would read as having no mode set, so the texts are as fixed as a file format.
constexpr char kPosixLabel[] = "toviposix";
constexpr char kPosixMetadataLabel[] = "toviposixmetadata";
// Stands last in the billing menu, after the project IDs. AddBillingProject compares the chosen
// text with this same constant, so the entry shown and the entry tested stay equal.
constexpr char kDoNotPair[] = "Do not pair";
constexpr char kProjectsEndpoint[] = "https://cloudresourcemanager.googleapis.com";
// Used for the project listing alone; the storage client's credentials are loaded without setting
// a scope.
constexpr char kReadOnlyScope[] = "https://www.googleapis.com/auth/cloud-platform.read-only";
constexpr int kMaxProjectPages = 1000;
// MinPermissions compares the number of granted entries with 2, the length of this list, so a
// permission added here needs that number raised as well.
const std::vector<std::string> kMinPermissions = {"storage.objects.get", "storage.objects.list"};

// The service's error as one text: "Error <status>: <message>" when it answered, so callers
// can tell the answers apart by their words.
std::string ErrorText(const gcs::Status& status) {
  // Other methods search this text for parts such as "Error 403: Forbidden". Status 403 with the
  // message "Forbidden" gives "googleapi: Error 403: Forbidden", which matches; new wording here
  // would make those searches miss.
  if (status.http_status > 0)
    return "googleapi: Error " + std::to_string(status.http_status) + ": " + status.message;
  return status.message.empty() ? "no answer from the service" : status.message;
}

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// Decimal seconds since 1970 of an RFC 3339 UTC time ("2024-01-02T03:04:05.678Z"); empty when
// the text is not one.
std::string SecondsOf(const std::string& rfc3339) {
  // Zeroed first because the format fills in the date and time fields only. What follows the
  // seconds, such as ".678Z", is not looked at.
  struct tm tm = {};
  const char* end = tovi::strptimeWin32(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr)
    return "";
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  // "2024-01-02T03:04:05.678Z" gives "1704164645".
  return std::to_string(static_cast<long long>(::timegm(&tm)));
}

// The project that pays for a requester-pays bucket, chosen by the user; false when no
// valid answer comes.
bool SelectBillingProject(const std::vector<std::string>& ids, const std::string& bucket,
                          std::string* chosen) {
  // A copy, so that the menu's extra entry does not end up among the real project IDs of the
  // caller.
  std::vector<std::string> items = ids;
  items.push_back(kDoNotPair);
  std::string error;
  return AskChoice("Bucket gs://" + bucket +
                       " is a \"requester pays\" bucket. Please select one of the following "
                       "project IDs to charge for accessing the bucket.",
                   items, chosen, &error);
}

// Holds one storage client and the list of projects to scan. The project list has to be complete
// before AvailableBuckets starts, since its workers read it without a lock through the billing
// menu, and the credential path has to be set before ImportBuckets uses it.
class GsCloud final : public Cloud {
 public:
  // An empty `pid` leaves the project list empty. AvailableBuckets then makes no listing request
  // and succeeds with no buckets, while single buckets can still be checked by name.
  GsCloud(std::string pid, std::string key, std::shared_ptr<gcs::Credentials> credentials)
      : key_(std::move(key)) {
    if (!pid.empty())
      pids_.push_back(std::move(pid));
    gcs::GcsClientConfig config;
    config.credentials = std::move(credentials);
    config.connect_timeout_ms = 10000;
    config.stall_timeout_ms = 10000;
    config.connection_pool_size = 16;
    client_ = std::make_unique<gcs::GcsClient>(std::move(config));
  }

  // Adds every other project the key's account can see, in listing order, to the projects
  // whose buckets are scanned. The listing goes to the storage endpoint override too, when
  // one is set.
  Status DetectProjects() {
    // A client without a project may hold the word "public" in place of a key path, so this has to
    // return before the key file is loaded.
    if (pids_.empty())
      return Status::Ok();
    gcs::ServiceAccountOptions options;
    options.scope = kReadOnlyScope;
    options.http.connect_timeout_ms = 10000;
    options.http.stall_timeout_ms = 10000;
    // The key is loaded a second time because these credentials carry the read-only scope, unlike
    // the ones handed to the storage client.
    auto credentials = gcs::LoadServiceAccountFile(key_, options);
    if (!credentials.ok())
      return Status::Fail(credentials.message);
    const char* override_endpoint = std::getenv(gcs::kEmulatorEndpointVariable);
    // A variable that is set but empty counts as unset and leaves the real endpoint in place.
    const std::string endpoint =
        override_endpoint != nullptr && *override_endpoint ? override_endpoint : kProjectsEndpoint;
    http::HttpClientConfig config;
    config.connect_timeout_ms = 10000;
    config.stall_timeout_ms = 10000;
    config.pool_wait_timeout_ms = 10000;
    http::HttpClient http(config);
    std::string token;
    // Two checks below end the listing early: an empty next token is the normal end, and a token
    // equal to the last one is an error. The page limit catches longer cycles, such as A, B, A, B,
    // which the second check would miss.
    for (int page = 0; page < kMaxProjectPages; ++page) {
      const auto header = credentials.result->AuthorizationHeader();
      if (!header.ok())
        return Status::Fail(header.message);
      http::HttpRequest request;
      request.url = endpoint + "/v1/projects";
      // The token is opaque and may hold characters such as "+" or "&" that have a meaning of
      // their own in a query string.
      if (!token.empty())
        request.url += "?pageToken=" + gcs::PercentEncode(token);
      request.headers.emplace_back("Authorization", header.result);
      const auto response = http.Perform(request);
      if (!response.Answered() || response.status != 200)
        return Status::Fail("project listing failed: " +
                            (response.Answered() ? "HTTP " + std::to_string(response.status)
                                                 : response.transport_message));
      // With the last argument false the parser reports bad text through a discarded value instead
      // of an exception. That value is not an object, so it ends in the failure below.
      const auto j = nlohmann::json::parse(response.body, nullptr, false);
      if (!j.is_object())
        return Status::Fail("project listing is not JSON");
      if (auto projects = j.find("projects"); projects != j.end() && projects->is_array()) {
        for (const auto& p : *projects) {
          // The end iterator stands for "no ID" both when the entry is not an object and when the
          // member is missing. Such an entry is passed over without failing the whole listing.
          const auto id = p.is_object() ? p.find("projectId") : p.end();
          if (id == p.end() || !id->is_string())
            continue;
          const std::string pid = id->get<std::string>();
          // The key's own project is already first in the list and is normally listed again here.
          // Without this test its buckets would be scanned and offered twice.
          if (std::find(pids_.begin(), pids_.end(), pid) == pids_.end())
            pids_.push_back(pid);
        }
      }
      const auto next = j.find("nextPageToken");
      const std::string next_token =
          next != j.end() && next->is_string() ? next->get<std::string>() : "";
      if (next_token.empty())
        return Status::Ok();
      if (next_token == token)
        return Status::Fail("project listing page token repeats");
      token = next_token;
    }
    // Projects found on earlier pages stay in the list after any of the failures above, so a
    // caller may ignore the status and scan what was found.
    return Status::Fail("project listing does not end");
  }

  // Checks one bucket by name. A refusal with an empty error text prints nothing here: that is the
  // case when a requester-pays bucket meets neither a billing project nor interactive mode.
  bool AvailableBucket(const std::string& bucket, Spinner& spinner, BucketInfo* info) override {
    std::string error;
    if (!MinPermissions(bucket, spinner, info, &error)) {
      if (!error.empty())
        std::fprintf(stderr, "[Error] Cannot pair bucket gs://\"%s\". %s\n", bucket.c_str(),
                     error.c_str());
      return false;
    }
    gcs::RequestOptions options;
    // A requester-pays bucket answers a metadata request only when a project is charged for it.
    // MinPermissions has left that project in `info`; it is empty for an ordinary bucket.
    options.user_project = info->Billing;
    const auto attrs = client_->GetBucketMetadata(bucket, options);
    // A failed metadata request costs only the timestamp; the bucket has already passed the
    // permission check and is still accepted.
    info->Timestamp = attrs.ok() ? SecondsOf(attrs.result.time_created) : "";
    return true;
  }

  // Works in two stages: the projects are listed one after another into `entries`, then several
  // workers check the permissions of each entry. A failed project is reported and passed over, so
  // the others still count.
  Status AvailableBuckets(Spinner& spinner, int concurrency,
                          std::vector<BucketInfo>* buckets) override {
    struct Entry {
      gcs::BucketMetadata attrs;
      std::string project;
    };
    std::vector<Entry> entries;
    const bool progress = G().progress && !G().json;
    // A key whose every listing failed (its token exchange refused, or the service out of
    // reach) reached nothing: that is a failed import, not one that paired no bucket.
    size_t listed = 0;
    std::string first_failure;
    for (const std::string& project : pids_) {
      std::string token;
      std::set<std::string> tokens;  // a token given twice would list for ever
      do {
        // The first request has an empty token and is not recorded. With the tokens A, B, A the
        // third insert finds A already present and the project's listing ends, keeping the buckets
        // read so far.
        if (!token.empty() && !tokens.insert(token).second) {
          std::fprintf(stderr,
                       "[Error] Cannot scan remote buckets of project with ID \"%s\": the service "
                       "repeated a page token.\n",
                       project.c_str());
          break;
        }
        // Leaves this project's loop; later projects reach the same test before their first
        // request and stop there too. `listed` is not raised, which does no harm because the
        // failure test below also needs `entries` to be empty.
        if (entries.size() > kMaxVerifiedBuckets)
          break;  // no more would be verified
        const auto page = client_->ListBuckets(project, token);
        if (!page.ok()) {
          const std::string text = ErrorText(page);
          if (first_failure.empty())
            first_failure = text;
          if (Contains(text, "does not have storage.buckets.list access"))
            std::fprintf(stderr,
                         "[Error] Cannot scan remote buckets of project with ID \"%s\" due to "
                         "insufficient permissions. Please enable \"storage.buckets.list\" "
                         "permission and try again.\n",
                         project.c_str());
          else
            std::fprintf(stderr,
                         "[Error] Cannot scan remote buckets of project with ID \"%s\". %s\n",
                         project.c_str(), text.c_str());
          break;
        }
        // A name no bucket can have comes from a service that cannot be trusted with it.
        for (const auto& b : page.result.items) {
          if (IsValidBucketName("gs", b.name))
            entries.push_back({b, project});
          else
            std::fprintf(stderr, "[Warning] Skipped \"%s\" of the bucket listing: not a valid "
                         "Google Cloud Storage bucket name\n", EscapedForDisplay(b.name).c_str());
        }
        token = page.result.next_page_token;
        // Counts a project only when its last page was read, not when the loop was left by a
        // break.
        if (token.empty())
          ++listed;
      } while (!token.empty());
    }
    // Fails only if nothing at all was learnt. If one project's first page gave buckets and its
    // second page failed, `entries` is not empty and the import goes on with those.
    if (listed == 0 && !first_failure.empty() && entries.empty())
      return Status::Fail("no bucket listing of the key's project" +
                          std::string(pids_.size() > 1 ? "s" : "") +
                          " could be read, so nothing was imported: " + first_failure);
    // Has to run before the workers start, because it is given the list to change and they read
    // the list and its size without a lock.
    BoundVerification(&entries, "Google Cloud Storage");
    if (progress) {
      for (size_t i = 0; i < entries.size(); ++i)
        std::printf("%zu/%zu %.2f %s \n", i + 1, entries.size(),
                    100.0 * double(i + 1) / double(entries.size()), entries[i].attrs.name.c_str());
    }
    std::mutex mutex;  // guards *buckets
    std::atomic<size_t> next{0};
    auto worker = [&] {
      // The atomic increment hands every index to exactly one worker. With two entries and three
      // workers one of them draws 2 or more at once and ends.
      for (size_t i = next++; i < entries.size(); i = next++) {
        const Entry& e = entries[i];
        BucketInfo info;
        std::string error;
        if (MinPermissions(e.attrs.name, spinner, &info, &error)) {
          // These fields are set after the check because MinPermissions replaces the whole of
          // `info` when it succeeds.
          info.Timestamp = SecondsOf(e.attrs.time_created);
          info.Project = e.project;
          // Only the append is guarded, so the requests run in parallel and the result order
          // follows the order in which checks finish.
          std::lock_guard<std::mutex> lock(mutex);
          buckets->push_back(info);
        } else if (!error.empty()) {
          std::fprintf(stderr, "[Error] Cannot pair bucket gs://\"%s\". %s\n", e.attrs.name.c_str(),
                       error.c_str());
        }
      }
    };
    // Raises zero or a negative number to one worker; a negative number cast to size_t would
    // become a huge thread count.
    RunOnThreads(static_cast<size_t>(std::max(1, concurrency)), worker);
    return Status::Ok();
  }

  Status FinalizeImport(const std::string&) override { return Status::Ok(); }

  Status ImportBuckets(const std::string& cred_dir, const std::vector<BucketInfo>& buckets,
                       Spinner& spinner, std::vector<std::string>* written,
                       std::map<std::string, std::string>* notes) override {
    // The qualifier is needed: the plain name would find this method instead of the free function.
    // The credential path must have been set by ImportCredFile or SetCredPath.
    return mgr::ImportBuckets("gs", cred_dir, buckets, cred_path_, spinner, written, notes);
  }

  Status ImportCredFile(const std::string& cred_dir, const std::string& src,
                        Spinner& spinner) override {
    return StoreFile("gs", cred_dir, src, spinner, "", &cred_path_);
  }

  std::string Provider() const override { return "gs"; }
  void SetCredPath(const std::string& path) override { cred_path_ = path; }

  Status SetPosixMode(const std::string& bucket, bool enable, bool unset, bool metadata,
                      bool permissive) override {
    // `unset` wins over `enable`, and `enable` over `permissive`: with both of the latter set the
    // value is "true".
    const std::string value = unset        ? "unset"
                              : enable     ? "true"
                              : permissive ? "permissive"
                                           : "false";
    // In this patch an empty optional asks for the label's removal, while a text sets it.
    gcs::LabelPatch labels;
    if (unset)
      labels[kPosixLabel] = std::nullopt;
    else
      labels[kPosixLabel] = value;
    if (metadata) {
      labels[kPosixMetadataLabel] = "true";
      Println("Added label " + Quote(kPosixMetadataLabel) + " with value " + Quote("true") +
              " to bucket " + bucket);
    } else {
      labels[kPosixMetadataLabel] = std::nullopt;
      Println("Removed label " + Quote(kPosixMetadataLabel) + " from bucket " + bucket);
    }
    // Both labels travel in one request, so mode and metadata setting change together or not at
    // all.
    const auto updated = client_->PatchBucketLabels(bucket, labels);
    if (!updated.ok())
      return Status::Fail("Bucket(" + Quote(bucket) + ").Update: " + ErrorText(updated));
    if (unset)
      Println("Removed label " + Quote(kPosixLabel) + " from bucket " + bucket);
    else
      Println("Added label " + Quote(kPosixLabel) + " with value " + Quote(value) + " to bucket " +
              bucket);
    return Status::Ok();
  }

  Status PosixMode(const std::string& bucket, std::string* mode) override {
    const auto attrs = client_->GetBucketMetadata(bucket, gcs::RequestOptions{});
    if (!attrs.ok())
      return Status::Fail("Bucket(" + Quote(bucket) + ").Attrs: " + ErrorText(attrs));
    const auto& labels = attrs.result.labels;
    const auto posix = labels.find(kPosixLabel);
    // A missing mode label is passed on as null, which keeps it apart from a label with an empty
    // value. For metadata any value other than "true" counts as off.
    const auto metadata = labels.find(kPosixMetadataLabel);
    *mode = PosixModeName(posix != labels.end() ? &posix->second : nullptr,
                          metadata != labels.end() && metadata->second == "true");
    return Status::Ok();
  }

  // Asks first without naming a project to charge. Just one answer, the requester-pays refusal,
  // leads on to AddBillingProject; any other error ends the check. `info` is written only on
  // success.
  bool MinPermissions(const std::string& bucket, Spinner& spinner, BucketInfo* info,
                      std::string* error) override {
    std::string billing;
    auto granted = client_->TestBucketPermissions(bucket, kMinPermissions);
    if (!granted.ok()) {
      const std::string text = ErrorText(granted);
      if (!Contains(text,
                    "Error 400: Bucket is a requester pays bucket but no user project provided")) {
        *error = text;
        return false;
      }
      std::vector<std::string> permissions;
      if (!AddBillingProject(bucket, spinner, &billing, &permissions, error))
        return false;
      // The billed answer takes the place of the refused one, so both routes go through the same
      // count below.
      granted.result = permissions;
    }
    // The service returns the subset of the asked permissions that the account holds. An account
    // with "storage.objects.get" alone gives a size of 1 and is refused.
    if (granted.result.size() < 2) {
      *error =
          " Minimum permissions missing. Please add a role that includes "
          "\"storage.objects.get\" and \"storage.objects.list\" permissions.";
      return false;
    }
    *info = BucketInfo{};
    info->Name = bucket;
    info->Billing = billing;
    return true;
  }

 private:
  // Chooses the project that pays for a requester-pays bucket: the billing switch, or the
  // user's choice in interactive mode. False when the bucket is not to be paired.
  bool AddBillingProject(const std::string& bucket, Spinner& spinner, std::string* project,
                         std::vector<std::string>* permissions, std::string* error) {
    const std::string flag = G().billing;
    if (flag.empty()) {
      // Nobody can be asked, so the bucket is skipped and `error` is left as it was.
      if (!G().interactive)
        return false;
      // The spinner must not draw over the menu. The ways out of the loop below start it again in
      // interactive mode.
      spinner.Stop();
    }
    // Goes round again only when a project picked from the menu was refused with "Error 403:
    // Forbidden", so that the user can pick another one.
    for (;;) {
      *project = flag;
      // With a billing switch the first operand is false and no menu appears; the project then
      // stays the one assigned just above.
      if (flag.empty() &&
          (!SelectBillingProject(pids_, bucket, project) || *project == kDoNotPair)) {
        Println("[Warning] Skipped pairing of bucket \"gs://" + bucket + "\"");
        if (G().interactive)
          spinner.Start();
        return false;
      }
      gcs::RequestOptions options;
      options.user_project = *project;
      const auto granted = client_->TestBucketPermissions(bucket, kMinPermissions, options);
      if (granted.ok()) {
        if (G().interactive)
          spinner.Start();
        *permissions = granted.result;
        return true;
      }
      *error = ErrorText(granted);
      if (!Contains(*error, "Error 403: Forbidden"))
        break;
      std::fprintf(stderr,
                   "[Error] Cannot set a billing project \"%s\". Please enable the "
                   "\"serviceusage.services.use\" permission for the given service account in "
                   "\"%s\".\n",
                   project->c_str(), project->c_str());
      // The switch would supply the same project again and get the same refusal without end.
      if (!flag.empty())
        break;
    }
    Println("[Warning] Skipping pairing bucket \"gs://" + bucket + "\"");
    if (G().interactive)
      spinner.Start();
    // The bucket is skipped; the reason has been printed.
    error->clear();
    return false;
  }

  // The key's own project comes first, followed by those DetectProjects adds. Also offered as the
  // choices of the billing menu.
  std::vector<std::string> pids_;
  std::string key_;  // the key file's path; "public" for an anonymous client
  std::string cred_path_;
  std::unique_ptr<gcs::GcsClient> client_;
};

}  // namespace

std::string GsProjectId(const std::string& path) {
  std::string text;
  if (!ReadFile(path, &text))
    return "";
  // Malformed text gives a discarded value rather than an exception, and so ends in the empty
  // result like a missing member does.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object())
    return "";
  const auto it = j.find("project_id");
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Checks the project and the key before anything is built, so a returned client has at least one
// project to scan.
std::unique_ptr<Cloud> NewGsCloud(const std::string& pid, const std::string& path,
                                  std::string* error) {
  if (pid.empty()) {
    *error = "the key file names no project";
    return nullptr;
  }
  gcs::ServiceAccountOptions options;
  options.http.connect_timeout_ms = 10000;
  options.http.stall_timeout_ms = 10000;
  auto credentials = gcs::LoadServiceAccountFile(path, options);
  if (!credentials.ok()) {
    // The reason names the file and the missing member, never the key itself.
    *error = credentials.message;
    return nullptr;
  }
  auto cloud = std::make_unique<GsCloud>(pid, path, credentials.result);
  // Without the project listing only the key's own project is scanned.
  cloud->DetectProjects();
  return cloud;
}

// "public" fills the place of the key path and is not opened, because the empty project makes
// DetectProjects return at once.
std::unique_ptr<Cloud> NewAnonymousGsCloud() {
  return std::make_unique<GsCloud>("", "public", gcs::MakeAnonymousCredentials());
}

}  // namespace tovi::mgr
