// Ranged reads of S3 objects over the S3 wire client, and the holder of a customer-provided
// encryption key (SSE-C) for those reads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tovifs/read/RangedObjectSource.h"

namespace tovi {

namespace s3api {
class S3ApiClient;
}  // namespace s3api

// A customer-provided key for reads, parsed once from its base64 form: the key bytes, their
// MD5 digest and the algorithm. The memory that held the key is overwritten when the holder
// is destroyed; nothing prints it (no stream operator, no accessor that returns a copy for
// logging). Not copyable. Thread-safe after construction (read-only).
class CustomerKeyHolder {
 public:
  // Refuses (Valid false, `error` says why, without the key) a text that is not the base64 of
  // exactly 32 bytes or an algorithm other than "AES256".
  CustomerKeyHolder(const std::string& algorithm, const std::string& base64_key);
  ~CustomerKeyHolder();
  CustomerKeyHolder(const CustomerKeyHolder&) = delete;
  CustomerKeyHolder& operator=(const CustomerKeyHolder&) = delete;

  bool Valid() const { return valid_; }
  const std::string& Error() const { return error_; }
  const std::string& Algorithm() const { return algorithm_; }
  const std::string& KeyBase64() const { return key_base64_; }
  const std::string& KeyMd5Base64() const { return key_md5_base64_; }

 private:
  bool valid_ = false;
  std::string error_;
  std::string algorithm_;
  std::string key_base64_;
  std::string key_md5_base64_;
};

// Overwrites the characters of `text` (its whole capacity) and clears it.
void WipeString(std::string& text);

// Thread-safe (the wire client is). The client must outlive the source.
class S3RangedObjectSource : public RangedObjectSource {
 public:
  S3RangedObjectSource(std::shared_ptr<s3api::S3ApiClient> client,
                       std::shared_ptr<const CustomerKeyHolder> read_key = nullptr,
                       bool requester_pays = false);

  RangedGetResult GetRange(const RemoteObjectInfo& info, uint64_t offset, uint64_t length,
                           const RangeSink& sink, const ContinueTest& keep_going) override;

 private:
  std::shared_ptr<s3api::S3ApiClient> client_;
  std::shared_ptr<const CustomerKeyHolder> read_key_;
  bool requester_pays_;
};

// The object key of a location: the prefix without its leading "/" and the name.
std::string ObjectKeyOf(const CLOUDURI& uri);

}  // namespace tovi
