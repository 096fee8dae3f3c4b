// Parsing of AWS_S3OPTIONS and GS_ENCRYPTION.
#include "tovifs/cloud/RequestOptions.h"

#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>

#include "cloudapi/s3/SigV4Signer.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

// Each blank ends a token, so two blanks in a row leave an empty token between them: "a  b" gives
// "a", "" and "b". An empty text gives one empty token, so the result has at least one element.
std::vector<std::string> SplitAtBlanks(const std::string& text) {
  std::vector<std::string> tokens;
  size_t start = 0;
  while (true) {
    const size_t blank = text.find(' ', start);
    if (blank == std::string::npos) {
      tokens.push_back(text.substr(start));
      return tokens;
    }
    tokens.push_back(text.substr(start, blank - start));
    start = blank + 1;
  }
}

// Walks the tokens: a pending name is applied with the pending value when the next name
// arrives, or with the last token when that is a value. `apply` returns false for a name it
// does not know; the value pending for such a name is dropped.
void WalkOptions(const std::string& text,
                 const std::function<bool(const std::string&, const std::string&)>& apply) {
  // Trace of "--sse aws:kms --acl private": "--sse" becomes pending, "aws:kms" is kept as its
  // value, "--acl" applies the pair ("--sse", "aws:kms") and becomes pending itself, and
  // "private", being the last token, is applied to it directly.
  const std::vector<std::string> tokens = SplitAtBlanks(text);
  std::string name;
  std::string value;
  bool pending = false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    const bool last = i + 1 == tokens.size();
    if (token.rfind("--", 0) == 0) {
      if (pending) {
        apply(name, value);
      }
      // A value belongs to the name before it only: never carried to the next option.
      value.clear();
      name = token;
      pending = true;
    } else if (!last) {
      // A later token overwrites an earlier one, so of several tokens between two names the last
      // counts.
      value = token;
    } else if (pending) {
      apply(name, token);
      pending = false;
    }
  }
}

// Matches the word exactly or with one blank after it; upper case or a second blank makes it no
// match.
bool IsSwapWord(const char* value, const char* word) {
  const std::string text = value;
  const std::string w = word;
  return text == w || text == w + " ";
}

// Turns two digits into one byte, so "4a6f" becomes the bytes 0x4a and 0x6f; an odd last digit is
// dropped. The input must be hex digits: std::stoi throws on a pair that does not start with one.
std::string HexToBytes(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The digest goes out as base64 of its raw bytes, not of its hex text, which is why the hex passes
// through HexToBytes first. The algorithm keeps the struct's default.
GSEncryptionKey GoogleKey(const std::string& raw) {
  GSEncryptionKey key;
  key.key_base64 = s3api::Base64Encode(raw);
  key.sha256_base64 = s3api::Base64Encode(HexToBytes(s3api::Sha256Hex(raw)));
  return key;
}

}  // namespace

namespace {

std::mutex s3_options_mutex;  // guards s3_options_text
// nullopt means that the environment variable decides. An empty string is still a value and hides
// the variable.
std::optional<std::string> s3_options_text;

}  // namespace

void SetS3OptionsText(std::optional<std::string> text) {
  std::lock_guard<std::mutex> lock(s3_options_mutex);
  s3_options_text = std::move(text);
}

// Works in a fixed order: fetch the text, walk it into raw fields, digest and encode the customer
// keys, then exchange or copy the read and write sides.
S3RequestOptions ParseS3Options() {
  S3RequestOptions o;
  std::string text;
  {
    // Held only while the text is copied. The walk works on that copy, so a SetS3OptionsText from
    // another thread cannot change it halfway.
    std::lock_guard<std::mutex> lock(s3_options_mutex);
    if (s3_options_text.has_value()) {
      text = *s3_options_text;
    } else if (const char* env = std::getenv("AWS_S3OPTIONS")) {
      text = env;
    } else {
      return o;
    }
  }
  WalkOptions(text, [&o](const std::string& name, const std::string& value) {
    if (name == "--sse") {
      // Any value other than "aws:kms" selects AES256, and so does a missing one: in "--sse --acl
      // private" the name "--sse" arrives with an empty value and gives 1.
      o.sse = value == "aws:kms" ? 2 : 1;
    } else if (name == "--acl") {
      static const char* const kAcl[] = {"private", "public_read", "public_read_write",
                                         "authenticated_read", "aws_exec_read",
                                         "bucket_owner_read", "bucket_owner_full_control"};
      // "private_" is accepted as a second spelling of "private". Otherwise the code is the
      // position in kAcl plus one, so "public_read" at index 1 gives 2; the order of the table
      // therefore must not change.
      int code = value == "private_" ? 1 : 0;
      for (int i = 0; i < 7 && code == 0; ++i) {
        if (value == kAcl[i]) {
          code = i + 1;
        }
      }
      // An unknown value leaves canned_acl as it was, and an empty one does so without a warning.
      if (code != 0) {
        o.canned_acl = code;
      } else if (!value.empty()) {
        LogPrintf(kLogWarning, "Unknown --acl value in AWS_S3OPTIONS; ACL not set");
      }
    } else if (name == "--sse-read-c") {
      // The name alone is enough: without a value the algorithm defaults to AES256.
      o.read_sse_customer_algorithm = value.empty() ? "AES256" : value;
    } else if (name == "--sse-write-c") {
      o.write_sse_customer_algorithm = value.empty() ? "AES256" : value;
    } else if (name == "--storage-class") {
      if (value == "STANDARD") {
        o.storage_class = 1;
      } else if (value == "REDUCED_REDUNDANCY") {
        o.storage_class = 2;
      } else if (value == "STANDARD_IA") {
        o.storage_class = 3;
      } else if (!value.empty()) {
        LogPrintf(kLogWarning, "Unknown --storage-class value in AWS_S3OPTIONS; not set");
      }
    } else if (name == "--sse-read-c-key") {
      // Kept raw until the walk is over; the digest below needs the raw bytes.
      o.read_sse_customer_key = value;
    } else if (name == "--sse-kms-key-id") {
      o.kms_key_id = value;
    } else if (name == "--sse-write-c-key") {
      o.write_sse_customer_key = value;
    } else {
      LogPrintf(kLogWarning, "Invalid option in AWS_S3OPTIONS: %s", name.c_str());
      return false;
    }
    return true;
  });
  // The MD5 has to be taken before the key is overwritten with its base64 form, or it would be the
  // digest of the encoded text. An empty key stays empty and gets no digest.
  if (!o.write_sse_customer_key.empty()) {
    o.write_sse_customer_key_md5 = s3api::Md5Base64(o.write_sse_customer_key);
    o.write_sse_customer_key = s3api::Base64Encode(o.write_sse_customer_key);
  }
  if (!o.read_sse_customer_key.empty()) {
    o.read_sse_customer_key_md5 = s3api::Md5Base64(o.read_sse_customer_key);
    o.read_sse_customer_key = s3api::Base64Encode(o.read_sse_customer_key);
  }
  // Runs after the encoding so that algorithm, key and digest move together as one set. "yes"
  // exchanges the sides, "src" uses the read side for both, "dst" the write side for both; other
  // words change nothing. The KMS key id, ACL and storage class take no part.
  if (const char* swap = std::getenv("TOVI_DIR_SWAP")) {
    if (IsSwapWord(swap, "yes")) {
      std::swap(o.read_sse_customer_algorithm, o.write_sse_customer_algorithm);
      std::swap(o.read_sse_customer_key, o.write_sse_customer_key);
      std::swap(o.read_sse_customer_key_md5, o.write_sse_customer_key_md5);
    } else if (IsSwapWord(swap, "src")) {
      o.write_sse_customer_algorithm = o.read_sse_customer_algorithm;
      o.write_sse_customer_key = o.read_sse_customer_key;
      o.write_sse_customer_key_md5 = o.read_sse_customer_key_md5;
    } else if (IsSwapWord(swap, "dst")) {
      o.read_sse_customer_algorithm = o.write_sse_customer_algorithm;
      o.read_sse_customer_key = o.write_sse_customer_key;
      o.read_sse_customer_key_md5 = o.write_sse_customer_key_md5;
    }
  }
  return o;
}

// Unlike the S3 parser it leaves the keys raw, since GoogleKey encodes them when a request's
// options are built, and it passes over unknown names without a warning.
GSEncryptionOptions ParseGSEncryption() {
  GSEncryptionOptions o;
  if (const char* text = std::getenv("GS_ENCRYPTION")) {
    WalkOptions(text, [&o](const std::string& name, const std::string& value) {
      if (name == "--sse-read-c-key") {
        o.read_key = value;
      } else if (name == "--sse-kms-key-id") {
        o.kms_key_name = value;
      } else if (name == "--sse-write-c-key") {
        o.write_key = value;
      } else {
        return false;
      }
      return true;
    });
  }
  if (const char* swap = std::getenv("TOVI_DIR_SWAP")) {
    if (IsSwapWord(swap, "yes")) {
      std::swap(o.write_key, o.read_key);
    } else if (IsSwapWord(swap, "dst")) {
      o.read_key = o.write_key;
    } else if (IsSwapWord(swap, "src")) {
      o.write_key = o.read_key;
    }
  }
  // Checked after the swap because the swap can create the conflict: a read key and a KMS name do
  // not clash, but "yes" makes that read key the write key. Both values are returned, and the
  // callers below pick the key.
  if (!o.write_key.empty() && !o.kms_key_name.empty()) {
    LogPrintf(kLogWarning, "%s", "Cannot use --sse-write-c-key and --sse-kms-key-id simultaneously");
  }
  return o;
}

// Parses the environment anew at each call; nullopt means that no customer key applies to reads.
std::optional<GSEncryptionKey> ReadEncryptionKey() {
  const GSEncryptionOptions o = ParseGSEncryption();
  if (o.read_key.empty()) {
    return std::nullopt;
  }
  return GoogleKey(o.read_key);
}

// Sets at most one of the two fields, the customer key before the KMS name; with neither given
// both stay unset.
GSWriteEncryption WriteEncryptionOptions() {
  const GSEncryptionOptions o = ParseGSEncryption();
  GSWriteEncryption result;
  if (!o.write_key.empty()) {
    result.key = GoogleKey(o.write_key);
  } else if (!o.kms_key_name.empty()) {
    result.kms_key_name = o.kms_key_name;
  }
  return result;
}

// The two sides are decided independently, so a copy can read with one key and write with another,
// with a KMS key or with none. On the destination side the customer key again goes before the KMS
// name.
GSCopyEncryption CopyEncryptionOptions() {
  const GSEncryptionOptions o = ParseGSEncryption();
  GSCopyEncryption result;
  if (!o.read_key.empty()) {
    result.source_key = GoogleKey(o.read_key);
  }
  if (!o.write_key.empty()) {
    result.destination_key = GoogleKey(o.write_key);
  } else if (!o.kms_key_name.empty()) {
    result.destination_kms_key_name = o.kms_key_name;
  }
  return result;
}

}  // namespace tovi
