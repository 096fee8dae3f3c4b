// An object store in memory behind the object-client interface, for tests of the layers above:
// fast, and behaving as S3 does where a file system can tell (ETags as quoted MD5s and
// "-N" multipart ETags, listings in key order with delimiters and pages, 5 MiB parts, batch
// limits, conditional writes, copy rules). Not a fake of any one service's quirks beyond the
// If-None-Match switches below. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "cloudapi/objects/ObjectClient.h"

namespace tovi::objects {

class MemoryObjectStore final : public ObjectClient {
 public:
  struct Options {
    // Whether "If-None-Match: *" is honoured on each write; a service that ignores it (as
    // some gateways do on copy and complete) overwrites instead.
    bool honour_put_if_none_match = true;
    bool honour_copy_if_none_match = true;
    bool honour_complete_if_none_match = true;
    bool honour_copy_source_if_match = true;
    int64_t min_part_size = kMinPartSize;
    int32_t default_max_keys = 1000;
  };

  MemoryObjectStore();
  explicit MemoryObjectStore(Options options);

  // The ETag a single put of `body` gets: its MD5 in hex, in double quotes.
  static std::string ETagOf(std::string_view body);

  // Number of objects in `bucket` and of multipart uploads not yet completed or aborted.
  size_t ObjectCount(const std::string& bucket) const;
  size_t PendingUploads() const;

  ObjectStatus CreateBucket(const std::string& bucket) override;
  ObjectResult<WriteInfo> Put(const std::string& bucket, const std::string& key,
                              std::string_view body, const PutOptions& options) override;
  ObjectResult<GetResult> Get(const GetRequest& request) override;
  ObjectResult<ObjectAttributes> Head(const std::string& bucket, const std::string& key) override;
  ObjectResult<ListPage> List(const ListRequest& request) override;
  ObjectStatus Delete(const std::string& bucket, const std::string& key) override;
  ObjectResult<BatchDeleteResult> DeleteBatch(const std::string& bucket,
                                              const std::vector<std::string>& keys) override;
  ObjectResult<WriteInfo> Copy(const CopyRequest& request) override;
  ObjectResult<std::string> CreateMultipart(const std::string& bucket, const std::string& key,
                                            const PutOptions& options) override;
  ObjectResult<PartRef> UploadPart(const std::string& bucket, const std::string& key,
                                   const std::string& upload_id, int32_t part_number,
                                   std::string_view body) override;
  ObjectResult<PartRef> UploadPartCopy(const std::string& bucket, const std::string& key,
                                       const std::string& upload_id, int32_t part_number,
                                       const PartCopyRequest& source) override;
  ObjectResult<WriteInfo> CompleteMultipart(const std::string& bucket, const std::string& key,
                                            const std::string& upload_id,
                                            const std::vector<PartRef>& parts,
                                            bool if_none_match) override;
  ObjectStatus AbortMultipart(const std::string& bucket, const std::string& key,
                              const std::string& upload_id) override;
  ObjectResult<TagSet> GetTags(const std::string& bucket, const std::string& key) override;
  ObjectStatus PutTags(const std::string& bucket, const std::string& key,
                       const TagSet& tags) override;
  ConditionSupport ProbeConditions(const std::string& bucket,
                                   const std::string& scratch_prefix) override;

 private:
  struct Object {
    std::string data;
    std::string etag;
    std::string content_type;
    std::string storage_class;
    Metadata metadata;
    TagSet tags;
    int64_t modified = 0;  // seconds since the epoch
  };
  struct Part {
    std::string data;
    std::string etag;
  };
  struct Upload {
    std::string bucket;
    std::string key;
    PutOptions options;
    std::map<int32_t, Part> parts;
  };
  using Bucket = std::map<std::string, Object>;

  // With mutex_ held.
  Bucket* FindBucket(const std::string& bucket);
  Upload* FindUpload(const std::string& bucket, const std::string& key, const std::string& id);
  ObjectAttributes AttributesOf(const Object& o) const;

  const Options options_;
  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, Bucket> buckets_;
  std::map<std::string, Upload> uploads_;
  uint64_t next_upload_ = 1;
};

}  // namespace tovi::objects
