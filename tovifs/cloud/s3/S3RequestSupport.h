// Request fields every S3 operation of this folder fills the same way: the encryption,
// ACL and storage-class settings of AWS_S3OPTIONS. Internal to tovi_cloud_s3.
#pragma once

#include <string>

#include "cloudapi/s3/S3Types.h"
#include "tovifs/cloud/RequestOptions.h"

namespace tovi {

// Translates the settings in S3RequestOptions into the values S3 requests carry, keeping no state
// between calls. Looking at a stored object, or copying from one, takes the read key; new objects
// and their parts take the write key, so the two may differ. ApplyWriteOptions joins the write key
// with the ACL and storage class for requests that create an object, while part requests take the
// key alone.
inline s3api::CustomerKey ReadCustomerKey(const S3RequestOptions& o) {
  s3api::CustomerKey key;
  if (!o.read_sse_customer_key.empty()) {
    key.algorithm = o.read_sse_customer_algorithm.empty() ? "AES256" : o.read_sse_customer_algorithm;
    key.key = o.read_sse_customer_key;
    key.key_md5 = o.read_sse_customer_key_md5;
  }
  return key;
}

// An algorithm or MD5 set without a key is dropped, so the result then stays default-constructed.
inline s3api::CustomerKey WriteCustomerKey(const S3RequestOptions& o) {
  s3api::CustomerKey key;
  if (!o.write_sse_customer_key.empty()) {
    key.algorithm =
        o.write_sse_customer_algorithm.empty() ? "AES256" : o.write_sse_customer_algorithm;
    key.key = o.write_sse_customer_key;
    key.key_md5 = o.write_sse_customer_key_md5;
  }
  return key;
}

// The setting is the table index: 2 gives "public-read", while 0, -1 or 8 give an empty name.
inline const char* CannedAclName(int32_t acl) {
  static const char* const kNames[] = {"",
                                       "private",
                                       "public-read",
                                       "public-read-write",
                                       "authenticated-read",
                                       "aws-exec-read",
                                       "bucket-owner-read",
                                       "bucket-owner-full-control"};
  return acl >= 0 && acl <= 7 ? kNames[acl] : "";
}

inline const char* StorageClassName(int32_t storage_class) {
  static const char* const kNames[] = {"", "STANDARD", "REDUCED_REDUNDANCY", "STANDARD_IA"};
  // The upper bound must grow with the table.
  return storage_class >= 0 && storage_class <= 3 ? kNames[storage_class] : "";
}

// Encryption, canned ACL and storage class of a new object.
inline void ApplyWriteOptions(const S3RequestOptions& o, s3api::Encryption& encryption,
                              std::string& acl, std::string& storage_class) {
  if (o.sse == 1)
    encryption.sse = "AES256";
  else if (o.sse == 2)
    encryption.sse = "aws:kms";
  encryption.customer = WriteCustomerKey(o);
  // A key id selects KMS whatever sse says: with sse 1, the AES256 set above is replaced.
  if (!o.kms_key_id.empty()) {
    encryption.sse = "aws:kms";
    encryption.kms_key_id = o.kms_key_id;
  }
  if (!encryption.customer.Empty())
    encryption.sse.clear();  // a customer key excludes the other forms
  // Zero leaves the caller's value untouched, whereas an unknown number such as 9 overwrites it
  // with an empty string.
  if (o.canned_acl != 0)
    acl = CannedAclName(o.canned_acl);
  if (o.storage_class != 0)
    storage_class = StorageClassName(o.storage_class);
}

}  // namespace tovi
