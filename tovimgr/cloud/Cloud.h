// The interface of one provider client of tovimgr, and the examination of a credential file
// that tells the provider from the file's content and builds its client.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <system_error>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "tovimgr/store/CloudUri.h"
#include "tovimgr/store/Status.h"
#include "tovimgr/store/Ui.h"

namespace tovi::mgr {

// One client for one command; used from the command's thread (AvailableBuckets runs its
// own workers internally).
class Cloud {
 public:
  virtual ~Cloud() = default;
  // False when the client cannot use the bucket.
  virtual bool AvailableBucket(const std::string& bucket, Spinner& spinner, BucketInfo* info) = 0;
  virtual Status AvailableBuckets(Spinner& spinner, int concurrency,
                                  std::vector<BucketInfo>* buckets) = 0;
  virtual Status FinalizeImport(const std::string& cred_dir) = 0;
  virtual Status ImportBuckets(const std::string& cred_dir, const std::vector<BucketInfo>& buckets,
                               Spinner& spinner, std::vector<std::string>* written,
                               std::map<std::string, std::string>* notes) = 0;
  virtual Status ImportCredFile(const std::string& cred_dir, const std::string& src,
                                Spinner& spinner) = 0;
  // Checks the least permissions the file system needs on the bucket: true with `info`
  // describing the bucket when they are granted; false otherwise, with `error` saying why or
  // empty when the bucket is to be skipped without a message.
  virtual bool MinPermissions(const std::string& bucket, Spinner& spinner, BucketInfo* info,
                              std::string* error) = 0;
  virtual std::string Provider() const = 0;
  virtual void SetCredPath(const std::string& path) = 0;
  virtual Status SetPosixMode(const std::string& bucket, bool enable, bool unset, bool metadata,
                              bool permissive) = 0;
  // The bucket's POSIX mode as setposix names it (true, metadata, permissive,
  // permissive-with-metadata, false), or "not set" when the bucket has none.
  virtual Status PosixMode(const std::string& bucket, std::string* mode) = 0;
};

// The setposix name of a stored setting: `posix` is the "toviposix" value (null when the bucket
// has none), `metadata` whether "toviposixmetadata" is "true". A value setposix never writes
// is shown as it is.
inline std::string PosixModeName(const std::string* posix, bool metadata) {
  if (posix == nullptr)
    return "not set";
  if (*posix == "true")
    return metadata ? "metadata" : "true";
  if (*posix == "permissive")
    return metadata ? "permissive-with-metadata" : "permissive";
  return *posix;
}

// Reads a credential file and builds its client. For an S3 endpoint that does not answer,
// both a client and the failure "Failed to find server at endpoint: ..." come back. A file
// that cannot be read as it stands fails with the file, the line and the reason: a line that
// is neither "key = value" nor an option word, a key given twice (under any of its names), an
// unreadable session end, invalid JSON. Messages name `shown_path` (the user's own file, when
// `path` is a copy of it) or else `path`.
Status ExamineCredfile(const std::string& path, std::unique_ptr<Cloud>* client,
                       const std::string& shown_path = "");

// An anonymous client for public buckets ("s3", "gs", or "az" for `account`; null otherwise).
std::unique_ptr<Cloud> NewAnonymousCloud(const std::string& provider, const std::string& account);

// The most buckets a credential file's import verifies (one request or more each); the rest
// of a longer listing is left unpaired, with a warning that says so.
inline constexpr size_t kMaxVerifiedBuckets = 10000;

// Keeps the first kMaxVerifiedBuckets of `list`, saying on standard error how many were left.
template <class T>
void BoundVerification(std::vector<T>* list, const char* provider) {
  if (list->size() <= kMaxVerifiedBuckets)
    return;
  std::fprintf(stderr,
               "[Warning] The service lists more than %zu %s buckets (%zu read); only the first "
               "%zu are verified and paired (pair others one by one with 'tovimgr pair')\n",
               kMaxVerifiedBuckets, provider, list->size(), kMaxVerifiedBuckets);
  list->resize(kMaxVerifiedBuckets);
}

// Runs `work` on `threads` threads at once (at least one: this one when no thread can be
// started) and waits for all of them.
inline void RunOnThreads(size_t threads, const std::function<void()>& work) {
  std::vector<std::thread> started;
  for (size_t i = 1; i < threads; ++i) {
    try {
      started.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads (address space, process limit): fewer do the work
    }
  }
  work();
  for (auto& t : started)
    t.join();
}

}  // namespace tovi::mgr
