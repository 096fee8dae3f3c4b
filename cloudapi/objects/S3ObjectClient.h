// The object-client interface over the S3 wire client.
#pragma once

#include <memory>

#include "cloudapi/objects/ObjectClient.h"
#include "cloudapi/s3/S3ApiClient.h"

namespace tovi::objects {

// The status an S3 outcome stands for (success: Ok).
ObjectStatus StatusFromS3(const s3api::OutcomeBase& outcome);

// Thread-safe as the wire client is. Metadata values are encoded on the wire by the client
// (see http::EncodeHeaderValue) and come back as written.
class S3ObjectClient final : public ObjectClient {
 public:
  // The wire client may be shared with other holders. It must not be null, since the methods
  // dereference it unchecked.
  explicit S3ObjectClient(std::shared_ptr<s3api::S3ApiClient> client);
  // Builds a wire client of its own from the config, for callers with none to share.
  explicit S3ObjectClient(const s3api::S3ClientConfig& config);

  // For calls the neutral interface lacks. Outcomes obtained this way are still in S3 terms;
  // StatusFromS3 converts them. The reference is good only while some holder keeps the client
  // alive.
  s3api::S3ApiClient& wire() { return *client_; }

  ObjectStatus CreateBucket(const std::string& bucket) override;
  ObjectResult<WriteInfo> Put(const std::string& bucket, const std::string& key,
                              std::string_view body, const PutOptions& options) override;
  // With a sink in the request, the data goes to it and value.bytes tells how much was passed on;
  // without one, the data is in value.body.
  ObjectResult<GetResult> Get(const GetRequest& request) override;
  ObjectResult<ObjectAttributes> Head(const std::string& bucket, const std::string& key) override;
  ObjectResult<ListPage> List(const ListRequest& request) override;
  ObjectStatus Delete(const std::string& bucket, const std::string& key) override;
  // Check value.failed even when the status is Ok, because single keys can fail within a
  // successful request.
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
  // if_none_match makes the completion itself conditional, so an object created under the key
  // during the upload is not overwritten, provided the store honours the condition.
  ObjectResult<WriteInfo> CompleteMultipart(const std::string& bucket, const std::string& key,
                                            const std::string& upload_id,
                                            const std::vector<PartRef>& parts,
                                            bool if_none_match) override;
  ObjectStatus AbortMultipart(const std::string& bucket, const std::string& key,
                              const std::string& upload_id) override;
  ObjectResult<TagSet> GetTags(const std::string& bucket, const std::string& key) override;
  ObjectStatus PutTags(const std::string& bucket, const std::string& key,
                       const TagSet& tags) override;
  // Sends requests to the store, so keep the answer rather than asking before each write.
  ConditionSupport ProbeConditions(const std::string& bucket,
                                   const std::string& scratch_prefix) override;

 private:
  // Set by the constructors and not reassigned by any method here.
  std::shared_ptr<s3api::S3ApiClient> client_;
};

}  // namespace tovi::objects
