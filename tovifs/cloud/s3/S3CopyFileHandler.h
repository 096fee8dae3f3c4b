// Server-side copy of one S3 object: one CopyObject request for an object of one part, a
// multipart upload filled with UploadPartCopy requests for larger ones, a zero-byte PutObject
// for an empty one, and a copy through this machine (ranged reads, then a put or a multipart
// upload) for buckets that refuse server-side copies ("no-remote-copy").
//
// The plan comes from the size HeadObject reports for the source, never from a cached size,
// and every request reads the source only while it still has that ETag (copy-source-if-match),
// so a source that changed meanwhile fails the copy rather than leaving a truncated or mixed
// destination. Every request runs under the retry policy; the opening of a multipart copy
// whose answer was lost leaves no upload behind (S3MultipartUploads), and a multipart copy
// that fails is aborted (tried on after the policy gave up).
//
// One handler serves one copy; not shared between threads (its part workers are its own).
#pragma once

#include <atomic>
#include <mutex>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloudapi/s3/S3Types.h"
#include "tovifs/cloud/s3/S3Client.h"

namespace tovi {

class S3CopyFileHandler {
 public:
  using MetadataPairs = std::vector<std::pair<std::string, std::string>>;
  static constexpr uint64_t kDefaultPartSize = uint64_t{64} << 20;

  // Reads the source's head and, for a multipart copy, creates the upload on the destination.
  // `metadata` pairs are added to (or replace) the source's user metadata. Failures are left in
  // failed() and error_code(). `part_size` 0: the default (64 MiB, raised past 10000 parts).
  S3CopyFileHandler(std::shared_ptr<S3Client> source_client, CLOUDURI source,
                    std::shared_ptr<S3Client> destination_client, CLOUDURI destination,
                    MetadataPairs metadata, bool no_replace, uint64_t part_size = 0);
  // Aborts a multipart upload that Start never completed (this sends requests).
  ~S3CopyFileHandler();
  S3CopyFileHandler(const S3CopyFileHandler&) = delete;
  S3CopyFileHandler& operator=(const S3CopyFileHandler&) = delete;

  // 0 on success; EEXIST when `no_replace` and the destination exists (where the service lets
  // that be known); -1 otherwise, with error_code() an errno value.
  int Start();

  bool failed() const { return failed_.load(); }
  int error_code() const { return error_code_; }
  uint64_t size() const { return size_; }
  bool flat() const { return flat_; }
  int parts() const { return parts_; }
  const std::string& upload_id() const { return upload_id_; }
  // The ETag the service gave the destination (empty when the answer named none). A copy in
  // parts, and a flat copy of an object stored in parts, gets another tag than its source.
  const std::string& etag() const { return etag_; }

 private:
  int Run();
  int FlatCopy();
  int ZeroSizeCopy();
  int MultipartCopy();
  int ClientSideCopy();
  void CopyPart(int index, uint64_t first, uint64_t end);
  void Abort();
  bool SelfCopy() const;
  // The object's tags before a copy onto itself (empty when it has none or they cannot be
  // read), and putting them back after it.
  s3api::TagSet SelfCopyTags() const;
  void RestoreTags(const s3api::TagSet& tags) const;
  // For a no-replace copy whose final write the service would not hold to its condition:
  // claims the destination first (a conditional empty PutObject where that is honoured, else a
  // look at it). 0 when the copy may go on, EEXIST, or -1.
  int ClaimDestination(bool final_write_honoured);
  void Fail(int code) {
    failed_.store(true);
    if (error_code_ == 0)
      error_code_ = code;
  }

  std::shared_ptr<S3Client> source_client_;
  std::shared_ptr<S3Client> destination_client_;
  CLOUDURI source_;
  CLOUDURI destination_;
  std::string source_key_;
  std::string destination_key_;
  bool no_replace_;
  uint64_t part_size_;
  uint64_t size_ = 0;
  int parts_ = 0;
  bool flat_ = true;
  bool client_side_ = false;
  s3api::ObjectInfo head_;
  std::string upload_id_;
  std::string etag_;
  bool completed_ = false;
  bool placeholder_ = false;  // an empty object claims the destination
  std::atomic<bool> failed_{false};
  int error_code_ = 0;
  std::mutex parts_mutex_;  // guards parts_done_
  std::vector<s3api::CompletedPart> parts_done_;
};

}  // namespace tovi
