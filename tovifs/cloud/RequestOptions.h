// Per-request encryption, storage-class and ACL settings that users give in the environment:
// AWS_S3OPTIONS for S3 and GS_ENCRYPTION for Google, with TOVI_DIR_SWAP exchanging the read
// and write sides. Built afresh for every request, so a change takes effect at the next one.
//
// Syntax: tokens separated by single blanks; a token beginning with "--" names an option, the
// token after it is its value ("--sse aws:kms --storage-class STANDARD_IA"). Keys are given
// raw (32 bytes for AES-256) and sent base64-encoded with their digest.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tovi {

struct S3RequestOptions {
  int32_t sse = 0;  // 0 none, 1 AES256, 2 aws:kms
  std::string write_sse_customer_algorithm;
  std::string write_sse_customer_key;      // base64
  std::string write_sse_customer_key_md5;  // base64 of the MD5 of the raw key
  std::string read_sse_customer_algorithm;
  std::string read_sse_customer_key;
  std::string read_sse_customer_key_md5;
  std::string kms_key_id;
  int32_t storage_class = 0;  // 0 not set, 1 STANDARD, 2 REDUCED_REDUNDANCY, 3 STANDARD_IA
  int32_t canned_acl = 0;     // 0 not set, 1 private ... 7 bucket-owner-full-control
};

// AWS_S3OPTIONS and TOVI_DIR_SWAP. Unknown option names and unknown "--acl" or
// "--storage-class" values are reported as warnings (names only, never values); the value
// after an unknown name is dropped, never handed to the next option.
S3RequestOptions ParseS3Options();
// Replaces AWS_S3OPTIONS for every later request of this process (nullopt: the variable
// again). The process environment is left alone: it is not safe to change while other threads
// read it, and programs this process starts must not inherit customer keys.
void SetS3OptionsText(std::optional<std::string> text);

struct GSEncryptionOptions {
  std::string write_key;  // raw
  std::string read_key;   // raw
  std::string kms_key_name;
};

// A customer-supplied key as the Google JSON API sends it.
struct GSEncryptionKey {
  std::string algorithm = "AES256";
  std::string key_base64;
  std::string sha256_base64;
};

struct GSWriteEncryption {
  std::optional<GSEncryptionKey> key;
  std::optional<std::string> kms_key_name;  // only when no key
};

struct GSCopyEncryption {
  std::optional<GSEncryptionKey> source_key;
  std::optional<GSEncryptionKey> destination_key;
  std::optional<std::string> destination_kms_key_name;
};

// GS_ENCRYPTION ("--sse-read-c-key", "--sse-write-c-key", "--sse-kms-key-id") and
// TOVI_DIR_SWAP. A write key together with a KMS key name is reported; the key wins.
GSEncryptionOptions ParseGSEncryption();
std::optional<GSEncryptionKey> ReadEncryptionKey();
GSWriteEncryption WriteEncryptionOptions();
GSCopyEncryption CopyEncryptionOptions();

}  // namespace tovi
