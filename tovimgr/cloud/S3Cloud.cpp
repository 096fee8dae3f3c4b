/*
 * Pairs S3 buckets, reads and writes their POSIX-mode tags, and probes what an S3-compatible
 * service supports. Requests go through clients that S3Cloud::Api builds from the settings and a
 * shared path-style state, which a successful trial can change for later clients. AvailableBucket
 * and AvailableBuckets both rest on AccessCheck, which works out region, payer and addressing. A
 * successful AvailableBucket also records the region that later tag requests and DetectS3Features
 * use, so it should come first. The probes run as parallel tasks that fill in a Features object,
 * and EncodeCaps turns the checked findings into capability lines.
 */
#include "tovimgr/cloud/S3Cloud.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "cloudapi/s3/S3ApiClient.h"
#include "tovifs/foundation/Strptime.h"
#include "tovimgr/store/CredStore.h"
#include "tovimgr/store/FileHelpers.h"
#include "tovimgr/store/Text.h"

namespace tovi::mgr {

namespace {

using s3api::S3ApiClient;

// Reads just the first 19 characters, the length of "2023-05-06T07:08:09", so a fraction and the
// "Z" are dropped. That time gives "1683356889"; a shorter or unreadable text gives an empty one.
std::string IsoToSeconds(const std::string& iso) {
  std::tm tm{};
  if (iso.size() < 19 ||
      tovi::strptimeWin32(iso.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr)
    return "";
  return std::to_string(static_cast<long long>(::timegm(&tm)));
}

bool IsAccessPoint(const std::string& bucket) {
  // 10 is the length of "arn:aws:s3", and rfind with position 0 is a test for a leading prefix.
  return bucket.size() >= 10 && bucket.rfind("arn:aws:s3", 0) == 0;
}

// Takes the fourth colon-separated field. For "arn:aws:s3:us-west-2:1234:accesspoint:data" the
// loop steps past the colons at 3, 7 and 10, and the text from 11 to the next colon is
// "us-west-2". Too few colons give an empty region, which callers treat as an invalid name.
std::string ArnRegion(const std::string& bucket) {
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    pos = bucket.find(':', pos);
    if (pos == std::string::npos)
      return "";
    ++pos;
  }
  const auto end = bucket.find(':', pos);
  return end == std::string::npos ? "" : bucket.substr(pos, end - pos);
}

// The wire client's name for a bucket: access points go back to their "accesspoint/<name>".
std::string WireBucket(const std::string& bucket) {
  if (!IsAccessPoint(bucket))
    return bucket;
  // A colon is sure to be found, since the prefix test has passed.
  // "arn:aws:s3:us-west-2:1234:accesspoint:data" becomes
  // "arn:aws:s3:us-west-2:1234:accesspoint/data".
  const auto pos = bucket.rfind(':');
  return bucket.substr(0, pos) + "/" + bucket.substr(pos + 1);
}

// Thread-safe: the path-style state is atomic; sessions are made per request group.
class S3Cloud : public Cloud {
 public:
  explicit S3Cloud(const S3Settings& settings)
      : settings_(settings), path_style_(settings.path_style ? 1 : 0) {}

  // Builds a new client on each call. `force_path` lets a caller try path-style addressing once
  // without changing the shared state that other threads read.
  std::unique_ptr<S3ApiClient> Api(const std::string& region, bool force_path) const {
    s3api::S3ClientConfig config;
    config.http.connect_timeout_ms = 10000;
    config.http.stall_timeout_ms = 30000;
    config.http.pool_wait_timeout_ms = 60000;
    config.http.verify_tls = !settings_.skip_verify;
    if (!settings_.anonymous)
      config.credentials = {settings_.key, settings_.secret, ""};
    config.region = region.empty() ? "us-east-2" : region;
    config.endpoint = settings_.endpoint;
    if (settings_.plain_http)
      config.scheme = "http";
    // The state is read when the client is made, so a client built before path style was
    // discovered keeps its own addressing.
    config.virtual_addressing = !(force_path || path_style_.load() != 0);
    return std::make_unique<S3ApiClient>(config);
  }

  // Decides by a one-key listing whether the bucket can be used, and calls itself with changed
  // arguments when the answer suggests a cure. The payer can switch once and the region can be
  // corrected once, so there are at most three rounds. `info` is written only on success.
  bool AccessCheck(const std::string& bucket, const std::string& region, bool retry_region,
                   const std::string& billing, BucketInfo* info) {
    std::string use_region = region;
    // A state of 2 means path style has already proved itself, so the first request uses it and
    // there is no second style to try.
    bool path_tried = path_style_.load() == 2;
    if (IsAccessPoint(bucket)) {
      use_region = ArnRegion(bucket);
      if (use_region.empty())
        return false;
      // The region is part of the access point's name, so a redirect to another one is not
      // followed.
      retry_region = false;
    }
    s3api::ListObjectsV2Request request;
    request.bucket = WireBucket(bucket);
    request.delimiter = "/";
    // Only the right to list matters, so the smallest possible answer is asked for.
    request.max_keys = 1;
    request.request_payer = billing == "requester";
    auto outcome = Api(use_region, path_tried)->ListObjectsV2(request);
    // Virtual addressing puts the bucket into the host name, which may not resolve or connect at a
    // service without such names. Only a failed transport leads to the path-style trial; an error
    // the service itself sent shows that the address worked.
    if (!outcome.IsSuccess() && outcome.transport != http::TransportStatus::kOk && !path_tried &&
        path_style_.load() == 0) {
      path_tried = true;
      outcome = Api(use_region, true)->ListObjectsV2(request);
    }
    if (outcome.IsSuccess()) {
      // Stored only after a path-style request has succeeded, so a service that is merely
      // unreachable does not change the addressing. Several workers may get here together, and all
      // of them store the same value.
      if (path_tried && path_style_.load() == 0)
        path_style_.store(2);
      *info = BucketInfo{bucket, use_region, "", "", billing};
      return true;
    }
    // Without an answer there is no error code from which to choose a payer or a region.
    if (outcome.transport != http::TransportStatus::kOk)
      return false;
    const std::string& code = outcome.error_code;
    if (code == "AccessDenied" || outcome.http_status == 403) {
      // A refusal may mean that the requester has to pay, so the same region is tried once more
      // with that payer. A second refusal is final.
      if (billing != "requester")
        return AccessCheck(bucket, region, retry_region, "requester", info);
      return false;
    }
    // These answers mean that the bucket lives in another region than the one the request was sent
    // to or signed for.
    if ((code == "PermanentRedirect" || code == "BucketRegionError" ||
         code == "AuthorizationHeaderMalformed" || outcome.http_status == 301) &&
        retry_region) {
      const std::string found = EnquireRegion(bucket, outcome.headers);
      // The same region again would only repeat the request that has just failed.
      if (found.empty() || found == use_region)
        return false;
      // Passing false for the retry stops two regions from sending the check back and forth.
      return AccessCheck(bucket, found, false, billing, info);
    }
    return false;
  }

  // Looks first in the headers of the failed answer, which saves a request. The HEAD that follows
  // is read for the same header whether or not it succeeded, since S3 names the region on refusals
  // too.
  std::string EnquireRegion(const std::string& bucket, const http::HeaderMap& headers) const {
    auto it = headers.find("x-amz-bucket-region");
    if (it != headers.end())
      return it->second;
    s3api::BucketRequest request;
    request.bucket = bucket;
    const auto outcome = Api("us-east-2", false)->HeadBucket(request);
    it = outcome.headers.find("x-amz-bucket-region");
    return it != outcome.headers.end() ? it->second : outcome.GetResult().region;
  }

  // The creation date comes from the account's bucket listing, so a bucket that the listing does
  // not contain, such as one of another account, gets an empty time.
  std::string GetCreationTime(const std::string& bucket) const {
    const auto outcome = Api(settings_.region, false)->ListBuckets();
    if (!outcome.IsSuccess())
      return "";
    for (const auto& b : outcome.GetResult().buckets)
      if (b.name == bucket)
        return IsoToSeconds(b.creation_date);
    return "";
  }

  // Whether the bucket can be listed, through the client's session with region retry; a
  // bucket that cannot is skipped without a message of its own.
  bool MinPermissions(const std::string& bucket, Spinner&, BucketInfo* info,
                      std::string* error) override {
    error->clear();
    return AccessCheck(bucket, settings_.region, true, "BucketOwner", info);
  }

  // Besides checking the bucket it records the region found, which ReadTags and S3Region read
  // later. MinPermissions alone does not do that.
  bool AvailableBucket(const std::string& bucket, Spinner& spinner, BucketInfo* info) override {
    std::string error;
    if (!MinPermissions(bucket, spinner, info, &error))
      return false;
    // An anonymous client has no account whose buckets could be listed.
    if (!settings_.anonymous)
      info->Timestamp = GetCreationTime(bucket);
    region_ = info->Region;
    // Path style was found by trial and has to reach the credential file, so its path must be set
    // by now. The status is dropped: a failed write does not refuse the bucket.
    if (path_style_.load() == 2)
      FinalizeImport("");
    return true;
  }

  Status AvailableBuckets(Spinner& spinner, int concurrency,
                          std::vector<BucketInfo>* buckets) override {
    auto outcome = Api(settings_.region, false)->ListBuckets();
    if (!outcome.IsSuccess()) {
      const std::string text = outcome.error_code + ": " + outcome.error_message;
      std::fprintf(stderr, "%s\n", text.c_str());
      return Status::Fail(text);
    }
    // Some answers to a virtual-style listing are successful but empty, so the listing is repeated
    // in path style. Just a second listing that has buckets changes the state; if it is empty too,
    // the account counts as having none.
    if (outcome.GetResult().buckets.empty() && path_style_.load() == 0) {
      auto again = Api(settings_.region, true)->ListBuckets();
      if (!again.IsSuccess()) {
        const std::string text = again.error_code + ": " + again.error_message;
        std::fprintf(stderr, "%s\n", text.c_str());
        return Status::Fail(text);
      }
      if (!again.GetResult().buckets.empty()) {
        // Set before the workers start, so the clients they build use path style from the first
        // request.
        path_style_.store(2);
        outcome = again;
      }
    }
    // A name no bucket can have (".", "..", one with a newline or a drive path) comes from a
    // service that cannot be trusted with it: it never becomes a pairing.
    std::vector<s3api::BucketSummary> list;
    for (const auto& b : outcome.GetResult().buckets) {
      if (IsValidBucketName("s3", b.name))
        list.push_back(b);
      else
        std::fprintf(stderr, "[Warning] Skipped \"%s\" of the bucket listing: not a valid S3 "
                     "bucket name\n", EscapedForDisplay(b.name).c_str());
    }
    spinner.Suffix(" Found " + std::to_string(list.size()) + " buckets");
    // Returning here also means that the thread count worked out at the end is at least one.
    if (list.empty())
      return Status::Ok();
    BoundVerification(&list, "S3");
    spinner.Suffix(" Verifying access for " + std::to_string(list.size()) + " buckets...");
    std::mutex mutex;  // guards next and *buckets
    size_t next = 0;
    // Taken after BoundVerification, which is given the list to change; the workers rely on this
    // count as their end.
    const size_t count = list.size();
    auto worker = [&] {
      for (;;) {
        size_t index;
        {
          // The inner block gives the lock back before the access check. Held for longer, it would
          // let the workers check only one bucket at a time.
          std::lock_guard<std::mutex> lock(mutex);
          if (next >= count)
            return;
          index = next++;
          if (G().progress && !G().json)
            std::printf("%zu/%zu %.2f %s \n", index + 1, count, 100.0 * (index + 1) / count,
                        list[index].name.c_str());
        }
        BucketInfo info;
        // Starts from the region of the settings for each bucket; a bucket elsewhere is found
        // through the region retry.
        const bool ok = AccessCheck(list[index].name, settings_.region, true, "BucketOwner", &info);
        // Guards the shared result and also keeps a worker's "done" line apart from the numbered
        // lines printed under the same lock.
        std::lock_guard<std::mutex> lock(mutex);
        if (ok) {
          // Set after the check, which replaces the whole of `info`. The date is already in the
          // listing, so no further request is needed for it.
          info.Timestamp = IsoToSeconds(list[index].creation_date);
          buckets->push_back(info);
        }
        if (G().progress && !G().json)
          std::printf("%zu (%s) done\n", index + 1, list[index].name.c_str());
      }
    };
    // With 3 buckets and a concurrency of 20 this gives 3 threads; with a concurrency of 0 it
    // gives 1.
    RunOnThreads(std::min<size_t>(count, std::max(1, concurrency)), worker);
    return Status::Ok();
  }

  // Records a discovered path style in the credential file. State 1 came in with the settings and
  // needs no line, so only state 2 gets past the first test.
  Status FinalizeImport(const std::string& cred_dir) override {
    if (path_style_.load() != 2)
      return Status::Ok();
    // The two parts are joined as they are, with no separator put between them.
    const std::string path = cred_dir.empty() ? cred_path_ : cred_dir + cred_path_;
    std::string content;
    Status status = ReadFile(path, &content);
    if (!status)
      return status;
    size_t start = 0;
    // The bound is inclusive so that a last line without a newline ends the loop cleanly: for
    // "a\nb" `start` takes the values 0 and 2, then becomes 4, which is past the size of 3.
    while (start <= content.size()) {
      auto end = content.find('\n', start);
      if (end == std::string::npos)
        end = content.size();
      std::string line = content.substr(start, end - start);
      std::string trimmed;
      // Drops blanks anywhere in the line and ignores case, so "PathStyle\r" counts as present and
      // a repeated import adds no second line.
      for (char c : line)
        if (c != ' ' && c != '\t' && c != '\r')
          trimmed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (trimmed == "pathstyle")
        return Status::Ok();
      start = end + 1;
    }
    return AppendLine(path, "pathstyle");
  }

  Status ImportBuckets(const std::string& cred_dir, const std::vector<BucketInfo>& buckets,
                       Spinner& spinner, std::vector<std::string>* written,
                       std::map<std::string, std::string>* notes) override {
    return mgr::ImportBuckets("s3", cred_dir, buckets, cred_path_, spinner, written, notes);
  }

  Status ImportCredFile(const std::string& cred_dir, const std::string& src,
                        Spinner& spinner) override {
    return StoreFile("s3", cred_dir, src, spinner, settings_.host, &cred_path_);
  }

  std::string Provider() const override { return "s3"; }
  void SetCredPath(const std::string& path) override { cred_path_ = path; }

  // Reads the tags of `bucket` into `tags` with a client of the bucket's region (an access
  // point's own, else the pairing's, else the credential file's) and hands that client back
  // for further requests; null for an access point whose ARN names no region.
  std::unique_ptr<S3ApiClient> ReadTags(const std::string& bucket,
                                        s3api::Outcome<s3api::TagSet>* tags) const {
    std::string region = settings_.region;
    if (IsAccessPoint(bucket)) {
      region = ArnRegion(bucket);
      if (region.empty())
        return nullptr;
    } else if (!region_.empty()) {
      // Filled in once AvailableBucket has accepted a bucket; until then the region of the
      // settings serves.
      region = region_;
    }
    auto api = Api(region, false);
    s3api::BucketTaggingRequest get;
    get.bucket = WireBucket(bucket);
    *tags = api->GetBucketTagging(get);
    return api;
  }

  // S3 replaces a bucket's whole tag set on a put, so the current tags are read, the two of this
  // program are taken out, and the new ones are added to the rest. With "env=dev" and
  // "toviposix=false" present, `enable` without `metadata` writes "env=dev" and "toviposix=true".
  Status SetPosixMode(const std::string& bucket, bool enable, bool unset, bool metadata,
                      bool permissive) override {
    s3api::Outcome<s3api::TagSet> outcome;
    auto api = ReadTags(bucket, &outcome);
    if (api == nullptr)
      return Status::Fail("invalid URI " + bucket);
    s3api::TagSet tags;
    bool had_tags = true;
    if (!outcome.IsSuccess()) {
      // This code is how S3 says that a bucket has no tags, so it counts as an empty set and not
      // as a failure.
      if (outcome.error_code == "NoSuchTagSet") {
        if (unset)
          return Status::Ok();
        had_tags = false;
      } else {
        // Going on without knowing the present tags would overwrite them with a set that lacks the
        // user's own.
        std::fprintf(stderr, "[error] could not get existing tags on bucket %s\n", bucket.c_str());
        return Status::Fail(outcome.error_code.empty() ? "request failed" : outcome.error_code +
                                                                                 ": " +
                                                                                 outcome.error_message);
      }
    } else {
      tags = outcome.GetResult();
    }
    bool had_posix = false, had_meta = false;
    std::string old_posix, old_meta;
    s3api::TagSet kept;
    for (const auto& tag : tags) {
      if (tag.key == "toviposix" && !had_posix) {
        had_posix = true;
        old_posix = tag.value;
      } else if (tag.key == "toviposixmetadata") {
        had_meta = true;
        old_meta = tag.value;
      } else {
        kept.push_back(tag);
      }
    }
    if (unset && !had_posix && !had_meta)
      return Status::Ok();
    if (!unset) {
      // `enable` wins over `permissive` when both are set.
      const std::string value = enable ? "true" : permissive ? "permissive" : "false";
      // Only a notice; the put below is sent all the same.
      if (old_posix == value && metadata == (old_meta == "true"))
        std::printf("[warn] 'toviposix' already set to '%s'\n", value.c_str());
      // Without `metadata` the old metadata tag, already left out of `kept`, is not added again
      // and so disappears with the put.
      kept.push_back({"toviposix", value});
      if (metadata)
        kept.push_back({"toviposixmetadata", "true"});
    }
    // One put of the merged set: the user's other tags are never at risk of being lost by a
    // failed second request. Only an empty result deletes the tagging.
    if (kept.empty()) {
      if (!had_tags)
        return Status::Ok();
      // Reached only for `unset`, when this program's tags were the whole set; in the other modes
      // `kept` holds at least the mode tag.
      s3api::BucketTaggingRequest del;
      del.bucket = WireBucket(bucket);
      const auto d = api->DeleteBucketTagging(del);
      if (!d.IsSuccess())
        return Status::Fail(d.error_code + ": " + d.error_message);
      return Status::Ok();
    }
    s3api::PutBucketTaggingRequest put;
    put.bucket = WireBucket(bucket);
    put.tags = kept;
    const auto p = api->PutBucketTagging(put);
    if (!p.IsSuccess())
      return Status::Fail((p.error_code.empty() ? std::string("request failed") : p.error_code) +
                          ": " + p.error_message);
    return Status::Ok();
  }

  Status PosixMode(const std::string& bucket, std::string* mode) override {
    s3api::Outcome<s3api::TagSet> outcome;
    auto api = ReadTags(bucket, &outcome);
    if (api == nullptr)
      return Status::Fail("invalid URI " + bucket);
    if (!outcome.IsSuccess()) {
      // A bucket without a tag set has no mode, which is a normal answer; any other code is a real
      // failure.
      if (outcome.error_code != "NoSuchTagSet")
        return Status::Fail(outcome.error_code.empty()
                                ? std::string("request failed")
                                : outcome.error_code + ": " + outcome.error_message);
      *mode = PosixModeName(nullptr, false);
      return Status::Ok();
    }
    const s3api::TagSet& tags = outcome.GetResult();
    // Points into the tag set held by `outcome`, which therefore has to outlive the call that
    // turns it into a mode name. Null means that the tag is absent.
    const std::string* posix = nullptr;
    bool metadata = false;
    for (const auto& tag : tags) {
      if (tag.key == "toviposix" && posix == nullptr)
        posix = &tag.value;
      else if (tag.key == "toviposixmetadata")
        metadata = tag.value == "true";
    }
    *mode = PosixModeName(posix, metadata);
    return Status::Ok();
  }

  const S3Settings& settings() const { return settings_; }
  const std::string& region() const { return region_; }

 private:
  S3Settings settings_;
  // 0 is virtual addressing, still open to a path-style trial; 1 is path style from the settings;
  // 2 is path style found by trial. The change to 2 is made from 0 alone, so 1 stays as it is and
  // FinalizeImport can tell the two apart.
  std::atomic<int> path_style_;
  // Set by ImportCredFile or SetCredPath; ImportBuckets and FinalizeImport need it.
  std::string cred_path_;
  // The region of the bucket AvailableBucket accepted last; empty before that.
  std::string region_;
};

// The range probe asks for 10 bytes, so this text of 27 bytes must stay longer than that for a cut
// answer to differ from a whole one.
const char kBody[] = "FEATURE-DETECTION-DELETE-ME";
const char kPrefix[] = ".DeleteMe_featuredetect_";
const char kEmptyUploadId[] = "[error] CreateMultipartUpload returned an empty UploadId";

// Prints the service's error itself, so callers only have to act on the result.
bool Put(S3ApiClient& api, const std::string& bucket, const std::string& key) {
  s3api::PutObjectRequest put;
  put.bucket = bucket;
  put.key = key;
  put.body = kBody;
  const auto outcome = api.PutObject(put);
  if (!outcome.IsSuccess())
    std::printf("%s %s\n", outcome.error_code.c_str(), outcome.error_message.c_str());
  return outcome.IsSuccess();
}

std::string ErrorText(const s3api::OutcomeBase& outcome) {
  return outcome.error_code + " " + outcome.error_message;
}

// How often, and how far apart, a deleted probe is looked for until the service no longer
// shows it: a service that answers a delete before the object is gone would otherwise find the
// next probe's object, or leave it behind.
constexpr int kGoneChecks = 20;
// Twenty checks have 19 pauses between them, so one probe can sleep for up to 95 seconds, with the
// requests on top.
constexpr std::chrono::seconds kGoneCheckInterval{5};

// Deletes a probe object and waits (bounded) until a HEAD of it reports it missing. Returns
// the error text, empty on success.
std::string DeleteTempObject(S3ApiClient& api, const std::string& bucket,
                             const std::string& key) {
  s3api::DeleteObjectRequest del;
  del.bucket = bucket;
  del.key = key;
  const auto deleted = api.DeleteObject(del);
  if (!deleted.IsSuccess()) {
    const std::string error = ErrorText(deleted);
    std::printf("[warning] failed deleting temp file '%s'\n%s\n", key.c_str(), error.c_str());
    return error;
  }
  s3api::HeadObjectRequest head;
  head.bucket = bucket;
  head.key = key;
  // Only a 404 proves that the object is gone. Any other failure, such as a dropped connection,
  // says nothing about it and is followed by another check.
  for (int check = 1;; ++check) {
    const auto seen = api.HeadObject(head);
    if (!seen.IsSuccess() && seen.http_status == 404)
      return std::string();
    // Tested before the pause, so there is no wait after the last check.
    if (check == kGoneChecks) {
      return seen.IsSuccess() ? "the object is still there after " +
                                    std::to_string(kGoneChecks) + " checks"
                              : ErrorText(seen);
    }
    std::this_thread::sleep_for(kGoneCheckInterval);
  }
}

// Removes a probe object the check has finished with; a failure is left to the user.
void RemoveProbe(S3ApiClient& api, const std::string& bucket, const std::string& key) {
  // Nothing is returned: a probe object left behind is reported but does not change the finding it
  // was made for.
  const std::string error = DeleteTempObject(api, bucket, key);
  if (!error.empty()) {
    std::printf("[warning] unable to delete temporary file, please delete '%s' at your own "
                "discretion\n%s\n",
                key.c_str(), error.c_str());
  }
}


constexpr int64_t kMiB = 1048576;

// Zero bytes on demand: large test parts cost no memory.
http::BodySource Zeros(int64_t length) {
  // The position sits behind a shared pointer, so copies of the returned function continue from
  // one common place instead of each starting at zero.
  auto offset = std::make_shared<int64_t>(0);
  return [offset, length](char* buffer, size_t size) -> int64_t {
    // Hands out the smaller of the buffer and the rest. A length of 1024 read through a 600-byte
    // buffer gives 600, then 424, then 0 for the end.
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(size), length - *offset);
    if (n <= 0)
      return 0;
    std::memset(buffer, 0, n);
    *offset += n;
    return n;
  };
}

// S3 keeps, and charges for, the parts of an upload until it is completed or aborted, so each
// failure after the upload's creation has to come here.
void Abort(S3ApiClient& api, const std::string& bucket, const std::string& key,
           const std::string& upload_id) {
  if (upload_id.empty())
    return;
  s3api::AbortMultipartUploadRequest abort;
  abort.bucket = bucket;
  abort.key = key;
  abort.upload_id = upload_id;
  if (!api.AbortMultipartUpload(abort).IsSuccess())
    std::printf("[warning] failed aborting multipart upload. you may need to manually abort a "
                "multipart upload request for '%s' in bucket '%s' to avoid incurring further "
                "charges\nUploadID: %s\n",
                key.c_str(), bucket.c_str(), upload_id.c_str());
}

// Two parts (the first of `part_size` bytes, the second of 1 KiB) and a completion; `code` is
// the service's error code of a failure.
bool CheckMultipartUpload(S3ApiClient& api, const std::string& bucket, const std::string& key,
                          int64_t part_size, std::string* code) {
  s3api::CreateMultipartUploadRequest create;
  create.bucket = bucket;
  create.key = key;
  const auto c = api.CreateMultipartUpload(create);
  if (!c.IsSuccess()) {
    std::printf("%s\n", ErrorText(c).c_str());
    *code = c.error_code;
    return false;
  }
  // Without an ID no part could be sent. The code set here is made up in this function; it matches
  // neither size error, so the size search treats it as unexpected.
  if (c.GetResult().upload_id.empty()) {
    std::printf("%s\n", kEmptyUploadId);
    *code = "NoUploadId";
    return false;
  }
  const std::string upload_id = c.GetResult().upload_id;
  // Each thread writes only the slots of its own index, so no lock is needed; the results are read
  // after the join.
  s3api::CompletedPart parts[2];
  std::string part_codes[2];
  bool part_ok[2] = {false, false};
  auto upload = [&](int i) {
    s3api::UploadPartRequest part;
    part.bucket = bucket;
    part.key = key;
    part.upload_id = upload_id;
    part.part_number = i + 1;
    // S3 exempts the last part from the minimum size, so the 1 KiB part passes and the result
    // depends on the first part alone.
    part.body_size = i == 0 ? part_size : 1024;
    part.body_source = Zeros(part.body_size);
    const auto u = api.UploadPart(part);
    part_ok[i] = u.IsSuccess();
    part_codes[i] = u.error_code;
    // Part numbers start at 1, and the completion lists the parts in ascending order, as S3
    // demands.
    parts[i] = {i + 1, u.GetResult().etag};
  };
  std::thread second(upload, 1);
  upload(0);
  second.join();
  if (!part_ok[0] || !part_ok[1]) {
    *code = !part_ok[0] ? part_codes[0] : part_codes[1];
    Abort(api, bucket, key, upload_id);
    return false;
  }
  s3api::CompleteMultipartUploadRequest complete;
  complete.bucket = bucket;
  complete.key = key;
  complete.upload_id = upload_id;
  complete.parts = {parts[0], parts[1]};
  // The service may judge the part sizes only now, so a size error can come from this call as well
  // as from a part.
  const auto done = api.CompleteMultipartUpload(complete);
  if (!done.IsSuccess()) {
    *code = done.error_code;
    Abort(api, bucket, key, upload_id);
    return false;
  }
  // The completed upload has become an ordinary object, which has to be deleted; there is no
  // upload left to abort.
  RemoveProbe(api, bucket, key);
  return true;
}

// Smallest and largest part size in MiB; false (sizes unknown) after an unexpected error.
bool CheckChunkSizeLimits(S3ApiClient& api, const std::string& bucket, int64_t max_mb,
                          int64_t iterations, Features* f) {
  // The size is part of the key, so a probe object that is slow to vanish cannot be mistaken for
  // that of another size.
  const std::string base = std::string(kPrefix) + "multipart_upload_cs";
  auto test = [&](int64_t mb, std::string* code) {
    return CheckMultipartUpload(api, bucket, base + std::to_string(mb), mb * kMiB, code);
  };
  int64_t hi = 1;
  bool risen = false;
  // Tries 1, 2, 4, 8, 16 and 32 MiB until one is accepted. Only "EntityTooSmall" moves on to the
  // next size, because another error says nothing about the minimum.
  for (int64_t s = 1; s < 64; s *= 2) {
    std::string code;
    if (test(s, &code)) {
      hi = s;
      risen = true;
      break;
    }
    if (code != "EntityTooSmall") {
      std::printf("[error] unexpected error while detecting minimum chunk size\n%s",
                  code.c_str());
      return false;
    }
  }
  if (!risen) {
    std::printf("[warning] this shouldn't happen - 64MiB is too small for multipart upload "
                "minimum chunk size\n");
  } else {
    int64_t n = iterations < 1 ? 3 : iterations;
    // The last refused size and the first accepted one enclose the minimum. With a real minimum of
    // 5 MiB the doubling stops at 8, and the default three rounds try 6, 5 and 4: the first two
    // pass, 4 is refused, and both ends meet at 5.
    int64_t lo = hi / 2;
    while (n > 0 && lo != hi) {
      const int64_t mid = (lo + hi) / 2;
      std::string code;
      if (test(mid, &code)) {
        hi = mid;
      } else if (code == "EntityTooSmall") {
        lo = mid + 1;
      } else {
        std::printf("[warning] unexpected error while detecting minimum chunk size\n%s\n",
                    code.c_str());
        // `hi` is the smallest size accepted so far, so stopping early still gives a usable
        // minimum, though perhaps not the lowest.
        break;
      }
      --n;
      if (lo == hi && n > 0)
        std::printf("Found minimum chunk size of %lldMB, skipping rest of iteration(s)\n",
                    static_cast<long long>(hi));
    }
  }
  // Starts at 200 MiB unless the caller names another limit, and halves it after each
  // "EntityTooLarge": 200, 100, 50. The result is a size that was accepted, not the exact upper
  // bound.
  int64_t limit = max_mb < 1 ? 200 : max_mb;
  const int64_t first = limit;
  int64_t max = first;
  if (hi < limit) {
    for (;;) {
      std::string code;
      if (test(limit, &code)) {
        max = limit;
        break;
      }
      if (code != "EntityTooLarge") {
        std::printf("[error] unexpected error while detecting minimum chunk size\n%s",
                    code.c_str());
        return false;
      }
      limit /= 2;
      if (limit <= hi) {
        std::printf("[warning] this shouldn't happen - %lldMiB is too large for multipart upload "
                    "maximum chunk size\n",
                    static_cast<long long>(limit));
        break;
      }
    }
  }
  // Set together after both searches. The early returns above leave the flags as they were, so an
  // unexpected error does not by itself produce chunk-size lines.
  f->MultiPartUploadSupport = true;
  f->MultiPartUploadSupportChecked = true;
  f->MultiPartUploadChunkSizesChecked = true;
  f->MinMB = hi;
  f->MaxMB = max;
  return true;
}

bool CheckServerSideMultipartCopy(S3ApiClient& api, const std::string& bucket, Features* f) {
  // The copied parts take their size from `MinMB`, so the size search has to have finished first.
  if (!f->MultiPartUploadSupportChecked || !f->MultiPartUploadChunkSizesChecked) {
    std::printf("[warning] must check multipart upload support and multipart chunk sizes before "
                "checking server-side multipart copy\n");
    return false;
  }
  const std::string src = std::string(kPrefix) + "SSC_source_mp";
  const std::string dst = std::string(kPrefix) + "SSC_copy_mp";
  // The smallest accepted size keeps the test cheap without risking a size refusal. With a minimum
  // of 5 MiB the source object has 10485760 bytes.
  const int64_t part = f->MinMB * kMiB;
  s3api::PutObjectRequest put;
  put.bucket = bucket;
  put.key = src;
  put.body_size = 2 * part;
  put.body_source = Zeros(put.body_size);
  const auto stored = api.PutObject(put);
  if (!stored.IsSuccess()) {
    std::printf("%s\n", ErrorText(stored).c_str());
    return false;
  }
  s3api::CreateMultipartUploadRequest create;
  create.bucket = bucket;
  create.key = dst;
  const auto c = api.CreateMultipartUpload(create);
  if (!c.IsSuccess() || c.GetResult().upload_id.empty()) {
    std::printf("%s\n", c.IsSuccess() ? kEmptyUploadId : ErrorText(c).c_str());
    // The source object already exists at this point and would be left behind by a plain return.
    RemoveProbe(api, bucket, src);
    return false;
  }
  const std::string upload_id = c.GetResult().upload_id;
  s3api::CompletedPart parts[2];
  std::string part_errors[2];
  bool ok[2] = {false, false};
  auto copy = [&](int i) {
    s3api::UploadPartCopyRequest request;
    request.bucket = bucket;
    request.key = dst;
    request.upload_id = upload_id;
    request.part_number = i + 1;
    request.source_bucket = bucket;
    request.source_key = src;
    request.range_first = i * part;
    // Both ends are inclusive, hence the minus one. With 5 MiB parts the ranges are 0 to 5242879
    // and 5242880 to 10485759.
    request.range_last = (i + 1) * part - 1;
    const auto r = api.UploadPartCopy(request);
    ok[i] = r.IsSuccess();
    if (!ok[i])
      part_errors[i] = ErrorText(r);
    parts[i] = {i + 1, r.GetResult().etag};
  };
  std::thread second(copy, 1);
  copy(0);
  second.join();
  bool done = ok[0] && ok[1];
  if (!done) {
    std::printf("%s\n", (!ok[0] ? part_errors[0] : part_errors[1]).c_str());
  } else {
    s3api::CompleteMultipartUploadRequest complete;
    complete.bucket = bucket;
    complete.key = dst;
    complete.upload_id = upload_id;
    complete.parts = {parts[0], parts[1]};
    const auto completed = api.CompleteMultipartUpload(complete);
    done = completed.IsSuccess();
    if (!done)
      std::printf("%s\n", ErrorText(completed).c_str());
  }
  // A completed copy is an object to delete, while a failed part or completion leaves an open
  // upload to abort.
  if (done)
    RemoveProbe(api, bucket, dst);
  else
    Abort(api, bucket, dst, upload_id);
  RemoveProbe(api, bucket, src);
  // Recorded for a refusal too, so that EncodeCaps can write its line. The early returns above do
  // not set the flag and leave the question open.
  f->ServerSideCopyPartSupport = done;
  f->ServerSideCopyPartSupportChecked = true;
  return done;
}

// The probe prefix followed by letters running on to `length` characters.
std::string LongPathElement(int length) {
  // The prefix has 24 characters. A length of 30 adds "yzabcd", since the letters follow the
  // position in the key; a length of 20 cuts the prefix itself. No slash occurs, so the key is a
  // single path element.
  std::string key = kPrefix;
  for (int i = static_cast<int>(key.size()); i < length; ++i)
    key += static_cast<char>('a' + i % 26);
  return key.substr(0, length);
}

// The probe is removed before the function returns, so a search does not pile up objects.
bool NameAccepted(S3ApiClient& api, const std::string& bucket, const std::string& key) {
  if (!Put(api, bucket, key))
    return false;
  RemoveProbe(api, bucket, key);
  return true;
}

int CheckLongPathElement(S3ApiClient& api, const std::string& bucket) {
  // Binary search for the longest accepted name, which relies on every shorter name being accepted
  // as well. Gives -1 when no tried length passes.
  auto search = [&](int lo, int hi) {
    int result = -1;
    while (lo <= hi) {
      const int mid = (lo + hi) / 2;
      if (NameAccepted(api, bucket, LongPathElement(mid))) {
        result = mid;
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    return result;
  };
  if (!NameAccepted(api, bucket, LongPathElement(255)))
    return search(20, 254);
  int result = 255;
  // Steps through 511, 1023, 2047 and 4095; the first refusal hands the gap to the search. At a
  // service with a limit of 1024, 1023 passes and 2047 is refused, and the search from 1023 to
  // 2047 ends at 1024.
  for (int a = 511; a <= 4095; a = a * 2 + 1) {
    // The maximum keeps the length that has already passed in case the search finds none, for
    // instance after failed requests.
    if (!NameAccepted(api, bucket, LongPathElement(a)))
      return std::max(result, search((a + 1) / 2 - 1, a));
    result = a;
  }
  return result;
}

}  // namespace

// Apart from the chunk sizes, a line appears only for a feature that was checked and found
// missing, so an open finding stays silent. Sizes 5 and 200 with no server-side copy give
// "min-chunk-size=5", "max-chunk-size=200" and "no-remote-copy", one to a line.
std::string EncodeCaps(const Features& f) {
  std::string out;
  if (f.CharsetSupportChecked && !f.CharsetSupport)
    out += "posix=false\n";
  if (f.MultiPartUploadSupportChecked && !f.MultiPartUploadSupport)
    out += "no-multipart-upload\n";
  if (f.MultiPartUploadChunkSizesChecked) {
    out += "min-chunk-size=" + std::to_string(f.MinMB) + "\n";
    out += "max-chunk-size=" + std::to_string(f.MaxMB) + "\n";
  }
  if (f.ServerSideCopySupportChecked && !f.ServerSideCopySupport)
    out += "no-remote-copy\n";
  if (f.ServerSideCopyPartSupportChecked && !f.ServerSideCopyPartSupport)
    out += "no-copy-part\n";
  if (f.RangeDownloadSupportChecked && !f.RangeDownloadSupport)
    out += "no-range-download\n";
  if (f.MultiObjectsDeleteChecked && !f.MultiObjectsDelete)
    out += "no-delete-objects\n";
  return out;
}

std::unique_ptr<Cloud> NewS3Cloud(const S3Settings& settings) {
  return std::make_unique<S3Cloud>(settings);
}

// Empty for a cloud of another kind, and also before AvailableBucket has accepted a bucket.
std::string S3Region(Cloud& client) {
  auto* s3 = dynamic_cast<S3Cloud*>(&client);
  return s3 == nullptr ? "" : s3->region();
}

bool DetectS3Features(Cloud& client, const std::string& bucket, int64_t max_mb, int64_t iterations,
                      const std::function<void(const std::string&)>& line, Features* f) {
  // The result tells whether the client is an S3 one, not whether the probes went well; their
  // findings are in `f`.
  auto* s3 = dynamic_cast<S3Cloud*>(&client);
  if (s3 == nullptr)
    return false;
  // All tasks share this one client. Its region and addressing are fixed here, so the bucket
  // should have been checked before.
  auto api = s3->Api(s3->region(), false);
  std::mutex line_mutex;  // keeps result lines whole
  auto emit = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(line_mutex);
    line(text);
  };
  auto tf = [](bool b) { return std::string(b ? "true" : "false"); };
  // The tasks hold references to this function's locals, so they must be joined before it returns.
  // Each writes different fields of `f`, which is why only the output has a lock.
  std::vector<std::thread> tasks;
  tasks.emplace_back([&] {
    // Every printable character except ".", "/", ":" and "\" in three slices.
    std::string chars;
    // The range holds 95 characters, less the four left out makes 91, so the slices have 38, 38
    // and 15 characters. The first refused slice ends the test.
    for (char c = 0x20; c < 0x7f; ++c)
      if (c != '.' && c != '/' && c != ':' && c != '\\')
        chars += c;
    bool ok = true;
    const size_t slice = 38;
    for (size_t i = 0; i < chars.size() && ok; i += slice) {
      const std::string key = std::string(kPrefix) + chars.substr(i, slice);
      ok = Put(*api, bucket, key);
      if (ok)
        RemoveProbe(*api, bucket, key);
    }
    f->CharsetSupport = ok;
    f->CharsetSupportChecked = true;
    emit("Metadata character set support: " + tf(ok));
  });
  tasks.emplace_back([&] {
    // Builds a key of 1024 characters. At lengths 255, 510, 765 and 1020 a slash and a new prefix
    // are added, so no path element is longer than 255 and a refusal points to the total length.
    std::string key = kPrefix;
    while (key.size() < 1024)
      key += key.size() % 255 == 0 ? std::string("/") + kPrefix : std::string("_");
    key.resize(1024);
    f->LongKeySupport = NameAccepted(*api, bucket, key);
    f->LongKeySupportChecked = true;
    emit("Long keys support: " + tf(f->LongKeySupport));
  });
  tasks.emplace_back([&] {
    f->LongPathElementMaxLen = CheckLongPathElement(*api, bucket);
    f->LongPathElementChecked = true;
    emit("Long path elements supported length: " + std::to_string(f->LongPathElementMaxLen));
  });
  tasks.emplace_back([&] {
    // The part-copy check needs the sizes found here, so both run one after the other in the same
    // task. When no sizes were found it declines by itself, so the result need not be tested.
    CheckChunkSizeLimits(*api, bucket, max_mb, iterations, f);
    emit("Multipart upload support: " + tf(f->MultiPartUploadSupport));
    emit("Multipart upload chunk size limits: " + std::to_string(f->MinMB) + " " +
         std::to_string(f->MaxMB));
    emit("Server-side part copy support: " + tf(CheckServerSideMultipartCopy(*api, bucket, f)));
  });
  tasks.emplace_back([&] {
    // The prefix is 24 characters long, so this cut keeps all of it.
    const std::string src = std::string(kPrefix).substr(0, 24) + "SSC_source";
    const std::string dst = std::string(kPrefix).substr(0, 24) + "SSC_copy";
    // A source that cannot be stored leaves the finding open (no capability line), but the
    // result line is still given.
    if (!Put(*api, bucket, src)) {
      emit("Server-side copy support: " + tf(false));
      return;
    }
    s3api::CopyObjectRequest copy;
    copy.bucket = bucket;
    copy.key = dst;
    copy.source_bucket = bucket;
    copy.source_key = src;
    const auto copied = api->CopyObject(copy);
    const bool ok = copied.IsSuccess();
    if (!ok)
      emit("[info] failed testing for server side copy:\n" + ErrorText(copied));
    RemoveProbe(*api, bucket, src);
    // A refused copy made no object, so there is nothing to remove.
    if (ok)
      RemoveProbe(*api, bucket, dst);
    f->ServerSideCopySupport = ok;
    f->ServerSideCopySupportChecked = true;
    emit("Server-side copy support: " + tf(ok));
  });
  tasks.emplace_back([&] {
    const std::string k0 = std::string(kPrefix) + "multi_delete0";
    const std::string k1 = std::string(kPrefix) + "multi_delete1";
    if (!Put(*api, bucket, k0) || !Put(*api, bucket, k1)) {
      // The second put may have failed after the first succeeded, so the first object is removed.
      // The checked flag stays unset and no capability line follows.
      RemoveProbe(*api, bucket, k0);
      emit("Multi-objects delete: " + tf(false));
      return;
    }
    s3api::DeleteObjectsRequest del;
    del.bucket = bucket;
    del.keys = {k0, k1};
    const auto d = api->DeleteObjects(del);
    // S3 can answer a multi-object delete with success and still list keys it did not delete, so
    // the error list has to be empty as well.
    const bool ok = d.IsSuccess() && d.GetResult().errors.empty();
    if (!ok) {
      emit(d.IsSuccess() ? d.GetResult().errors.front().code + " " +
                               d.GetResult().errors.front().message
                         : ErrorText(d));
      // The objects may still be there, so they are removed one by one.
      RemoveProbe(*api, bucket, k0);
      RemoveProbe(*api, bucket, k1);
    }
    f->MultiObjectsDelete = ok;
    f->MultiObjectsDeleteChecked = true;
    emit("Multi-objects delete: " + tf(ok));
  });
  tasks.emplace_back([&] {
    const std::string key = std::string(kPrefix) + "_range";
    if (!Put(*api, bucket, key)) {
      emit("Ranged download support: " + tf(false));
      return;
    }
    s3api::GetObjectRequest get;
    get.bucket = bucket;
    get.key = key;
    get.range_first = 0;
    get.range_last = 9;
    const auto g = api->GetObject(get);
    // Bytes 0 to 9 make 10. A service that ignores the range sends the whole body of 27 bytes,
    // which also counts as success, so the length decides.
    const bool ok = g.IsSuccess() && g.GetResult().body.size() == 10;
    RemoveProbe(*api, bucket, key);
    if (!g.IsSuccess() && g.http_status == 0) {
      // No answer of the service (a dropped connection, a time-out): nothing was learnt about
      // ranges, so no "no-range-download" line may follow from it.
      emit(ErrorText(g));
      emit("Ranged download support: " + tf(false));
      return;
    }
    if (!g.IsSuccess())
      emit("[warn] " + ErrorText(g));
    // An error the service itself sent counts as a finding: the feature is recorded as checked and
    // missing.
    f->RangeDownloadSupport = ok;
    f->RangeDownloadSupportChecked = true;
    emit("Ranged download support: " + tf(ok));
  });
  for (auto& t : tasks)
    t.join();
  return true;
}

}  // namespace tovi::mgr
