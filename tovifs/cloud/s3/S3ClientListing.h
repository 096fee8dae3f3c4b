// Directory listings of an S3 bucket as transport records for the metadata cache: the first
// page on the calling thread, the rest page by page or spread over key ranges listed in
// parallel (pool "s3_par_lst"), repeated names dropped by full path.
//
// A listing either succeeds whole or fails: a page that fails makes GetListing answer the
// error, and the records it gathered are taken back out of the caller's vector.
//
// Keys with an element that is "", "." or ".." or that holds NUL never become entries; they
// are skipped with one WARNING per listing; so are keys outside the prefix asked for.
//
// Bounds: a listing takes at most ListingBounds::Pages() pages and ListingBounds::Entries()
// entries, and a continuation token the service gave before in the same run of pages is an
// error (EIO): such a listing is never shown as whole, and the same listing asked again within
// ListingRefusals::kKept is refused at once with the same reason (the service's answer would
// not change). The refusal and each page taken in are reported to the ListingWatch of the
// thread that began the listing. A listing whose caller stopped waiting (the CallerStop flag
// of its thread) stops at its next page with ECANCELED.
//
// One S3BucketListing serves one listing call at a time; its range tasks share it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloudapi/s3/S3Types.h"
#include "common/SharePersist/TransportRecord.h"
#include "tovifs/cloud/s3/S3Client.h"
#include "tovifs/foundation/CallerStop.h"
#include "tovifs/metadata/ListingRefusals.h"

namespace tovi {

// Listing bits of the metadata cache.
enum S3ListingFlags : uint32_t {
  kS3ListFlat = 0x2,          // no delimiter: every key below the prefix
  kS3ListNamesDir = 0x10,     // the location's last element is the directory to list
  kS3ListProbe = 0x100,       // one key is enough
  kS3ListPage100 = 0x200,     // the first page asks for 100 keys
  kS3ListNoParallel = 0x1000,  // never in parallel
};

using TransportRecords = std::vector<std::shared_ptr<CloudList::TransportRecord>>;

class S3BucketListing {
 public:
  // Forgets the listings refused lately, so that the next is taken anew (tests).
  static void ForgetRefusals();
  // Replaces the two process-wide bounds for this listing (tests).
  void SetBounds(uint64_t pages, uint64_t entries) {
    max_pages_ = pages;
    max_entries_ = entries;
  }

  struct ListInfo {
    uint32_t flags = 0;
    bool withDirectories = true;
    bool bucketRoot = false;
    std::string directoryPath;  // "" at the bucket root, "/" with a top-level name, else ".../"
    std::string name;
    std::string schemePrefix;  // "s3://" or "alts3://"
    CLOUDURI uri;
    bool Flat() const { return flags & kS3ListFlat; }
    bool Probe() const { return flags & kS3ListProbe; }
    bool NamesDirectory() const;
  };

  // Appends the records of the directory (or of the one object) `uri` names to `out`.
  // 0, or an errno value (EIO, EACCES for a refused request, ENOENT for a missing bucket) when
  // a page failed; `out` then holds what it held on entry.
  int GetListing(const std::shared_ptr<S3Client>& client, CLOUDURI uri, TransportRecords* out,
                 uint32_t flags);

  // One page: appends its records and answers the next token ("" at the end, for a probe, or
  // on failure, which sets the listing's error).
  std::string List(const std::shared_ptr<S3Client>& client, TransportRecords* out,
                   const ListInfo& info, std::string token);
  // Every page from `token` on.
  void ListAll(const std::shared_ptr<S3Client>& client, TransportRecords* out,
               const ListInfo& info, std::string token);
  // The rest of a directory after its first page, over key ranges in parallel.
  void ParallelList(const std::shared_ptr<S3Client>& client, TransportRecords* out,
                    const ListInfo& info, std::string start, std::string token);

  // The failure of the last listing: 0, or its errno value; the HTTP status and message.
  int error() const { return error_.load(); }
  int64_t error_http_status() const;
  std::string error_message() const;
  // Keys skipped as unusable names in the last listing.
  uint64_t skipped_names() const { return skipped_.load(); }

 private:
  // Appends the records of one answer; false when a range's end character was reached.
  bool AddPage(const ListInfo& info, const s3api::ListObjectsV2Result& page, bool first_page,
               char end_char, TransportRecords* out);
  void ListRange(const std::shared_ptr<S3Client>& client, std::shared_ptr<s3api::S3ApiClient> wire,
                 TransportRecords* out, s3api::ListObjectsV2Request prototype,
                 std::string start_key, const ListInfo& info, std::string prefix, char end_char,
                 std::string token);
  void Fail(const ListInfo& info, const s3api::OutcomeBase& outcome);
  // False (and one warning per listing, naming `key` as listed) for a name that must not
  // become an entry.
  bool UsableName(const std::string& name, const std::string& key);
  // Counts a listed key that cannot be a file name, `key` as listed; the first is logged.
  void SkipName(const std::string& key);
  // False (the listing failed) once the caller has gone or a bound is passed; counts a page.
  bool MayTakeAnotherPage(const ListInfo& info);
  // Fails the listing with `error` and `message`.
  void FailWith(const ListInfo& info, int error, const std::string& message);

  std::atomic<int32_t> state_{0};
  std::atomic<int> error_{0};
  std::atomic<uint64_t> skipped_{0};
  std::atomic<uint64_t> outside_{0};  // entries outside the prefix asked for
  std::atomic<uint64_t> pages_{0};
  std::atomic<uint64_t> entries_{0};
  CallerStopFlag caller_stop_;  // of the thread that began the listing
  ListingWatchPtr watch_;       // of the thread that began the listing
  uint64_t max_pages_ = 0;      // 0: ListingBounds::Pages()
  uint64_t max_entries_ = 0;    // 0: ListingBounds::Entries()
  mutable std::mutex error_mutex_;  // guards the three fields below
  int64_t error_status_ = 0;
  std::string error_text_;
  bool refused_ = false;  // the last failure was a refusal of what the service answered
};

}  // namespace tovi
