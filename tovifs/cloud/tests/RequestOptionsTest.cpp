// AWS_S3OPTIONS and GS_ENCRYPTION parsing, TOVI_DIR_SWAP, and POSIX switches.
#include "tovifs/cloud/RequestOptions.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "CloudTestSupport.h"
#include "common/SharePersist/CommonCacheMetadataMap.h"
#include "cloudapi/s3/SigV4Signer.h"
#include "tovifs/cloud/CloudClient.h"
#include "tovifs/cloud/Credentials.h"

namespace tovi {
namespace {

// A 32-byte key.
const std::string kKey = "qbKeyAfterUnknown8899-32-bytes!!";

// Holds the three variables for one scope, since the parsers read them from the environment when
// called. A null argument unsets its variable. The destructor unsets all three and does not
// restore earlier values.
class EnvGuard {
 public:
  EnvGuard(const char* s3, const char* gs, const char* swap) {
    Set("AWS_S3OPTIONS", s3);
    Set("GS_ENCRYPTION", gs);
    Set("TOVI_DIR_SWAP", swap);
  }
  ~EnvGuard() {
    ::unsetenv("AWS_S3OPTIONS");
    ::unsetenv("GS_ENCRYPTION");
    ::unsetenv("TOVI_DIR_SWAP");
  }

 private:
  // setenv copies the value, so a caller may pass the c_str() of a temporary string.
  static void Set(const char* name, const char* value) {
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
};

// Each case sets AWS_S3OPTIONS and TOVI_DIR_SWAP, parses them and lets its own check look at the
// fields that matter. The log is examined once at the end, for messages the earlier cases left.
TEST(RequestOptionsTest, S3OptionsTable) {
  // The options take the raw key, while the parsed record holds it in base64 with a base64 MD5
  // beside it.
  const std::string key_b64 = s3api::Base64Encode(kKey);
  const std::string key_md5 = s3api::Md5Base64(kKey);
  struct Case {
    std::string options;
    const char* swap;
    std::function<void(const S3RequestOptions&)> check;
  };
  const Case kCases[] = {
      {"--sse aws:kms --storage-class STANDARD_IA", nullptr,
       [](const S3RequestOptions& o) {
         // The encryption kinds seen in this table are 0 for none, 1 for AES256 and 2 for aws:kms.
         EXPECT_EQ(o.sse, 2);
         EXPECT_EQ(o.storage_class, 3);
       }},
      {"--sse-write-c --sse-write-c-key " + kKey, nullptr,
       [&](const S3RequestOptions& o) {
         EXPECT_EQ(o.write_sse_customer_algorithm, "AES256");
         EXPECT_EQ(o.write_sse_customer_key, key_b64);
         EXPECT_EQ(o.write_sse_customer_key_md5, key_md5);
       }},
      {"--acl", nullptr, [](const S3RequestOptions& o) { EXPECT_EQ(o.canned_acl, 0); }},
      {"--acl private", nullptr, [](const S3RequestOptions& o) { EXPECT_EQ(o.canned_acl, 1); }},
      {"--acl private_", nullptr, [](const S3RequestOptions& o) { EXPECT_EQ(o.canned_acl, 1); }},
      {"--acl bucket_owner_full_control", nullptr,
       [](const S3RequestOptions& o) { EXPECT_EQ(o.canned_acl, 7); }},
      {"--acl everyone --sse AES256", nullptr,
       [](const S3RequestOptions& o) {
         // An unknown ACL name leaves the ACL at 0 and does not stop the parsing: the --sse after
         // it still counts.
         EXPECT_EQ(o.canned_acl, 0);
         EXPECT_EQ(o.sse, 1);
       }},
      // The value given to an unknown option never becomes the next option's key.
      {"--bogus " + kKey + " --sse-write-c-key --sse AES256", nullptr,
       [](const S3RequestOptions& o) {
         // A key option followed directly by another option gets an empty key, and that following
         // option is not swallowed as its value.
         EXPECT_EQ(o.write_sse_customer_key, "");
         EXPECT_EQ(o.sse, 1);
       }},
      {"--sse-read-c --sse-read-c-key " + kKey, "src ",
       [&](const S3RequestOptions& o) {
         // The swap "src " moves what was given for reading to the write fields, and its trailing
         // space does no harm. In the next case "SRC" leaves the write key empty, so the case of
         // the letters matters.
         EXPECT_EQ(o.write_sse_customer_key, key_b64);
         EXPECT_EQ(o.write_sse_customer_algorithm, "AES256");
       }},
      {"--sse-read-c-key " + kKey, "SRC",
       [](const S3RequestOptions& o) { EXPECT_EQ(o.write_sse_customer_key, ""); }},
      {"--sse-write-c-key " + kKey, "yes",
       [&](const S3RequestOptions& o) {
         // With "yes" the write key moves to the read side. It is moved, not copied, so the write
         // key ends up empty.
         EXPECT_EQ(o.read_sse_customer_key, key_b64);
         EXPECT_EQ(o.write_sse_customer_key, "");
       }},
      {"--sse-kms-key-id arn:k --storage-class GLACIER", "dst",
       [](const S3RequestOptions& o) {
         EXPECT_EQ(o.kms_key_id, "arn:k");
         // GLACIER gives class 0, unlike STANDARD_IA with 3, and the KMS key id before it is still
         // taken.
         EXPECT_EQ(o.storage_class, 0);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.options.substr(0, 24));
    // Must outlive the parse on the next line; it ends with each pass, so no case sees another's
    // options.
    EnvGuard env(c.options.c_str(), nullptr, c.swap);
    c.check(ParseS3Options());
  }
  // A swap with no options to swap is harmless and leaves the defaults.
  EnvGuard unset(nullptr, nullptr, "yes");
  EXPECT_EQ(ParseS3Options().sse, 0);
  const std::string log = testing::CapturedLog();
  EXPECT_NE(log.find("Invalid option in AWS_S3OPTIONS: --bogus"), std::string::npos);
  EXPECT_NE(log.find("Unknown --acl value"), std::string::npos);
}

TEST(RequestOptionsTest, GoogleEncryption) {
  {
    // When both kinds of key are given, the customer key wins: the KMS name is dropped and the
    // conflict is logged.
    EnvGuard env(nullptr, ("--sse-write-c-key " + kKey + " --sse-kms-key-id projects/k").c_str(), nullptr);
    const GSWriteEncryption w = WriteEncryptionOptions();
    ASSERT_TRUE(w.key.has_value());
    EXPECT_EQ(w.key->algorithm, "AES256");
    EXPECT_EQ(w.key->key_base64, s3api::Base64Encode(kKey));
    // A SHA-256 digest has 32 bytes, which base64 pads to 4 * 11 = 44 characters.
    EXPECT_EQ(w.key->sha256_base64.size(), 44u);
    EXPECT_FALSE(w.kms_key_name.has_value());
    EXPECT_FALSE(ReadEncryptionKey().has_value());
    EXPECT_NE(testing::CapturedLog().find("Cannot use --sse-write-c-key and --sse-kms-key-id simultaneously"),
              std::string::npos);
  }
  {
    EnvGuard env(nullptr, ("--sse-read-c-key " + kKey).c_str(), "dst");
    // "dst" takes the key away from the read side, so a read key given alone leaves read_key
    // empty.
    EXPECT_EQ(ParseGSEncryption().read_key, "");
  }
  {
    EnvGuard env(nullptr, "--sse-kms-key-id projects/k", nullptr);
    const GSCopyEncryption c = CopyEncryptionOptions();
    EXPECT_FALSE(c.source_key.has_value());
    // value_or turns a missing name into a failed comparison instead of an exception.
    EXPECT_EQ(c.destination_kms_key_name.value_or(""), "projects/k");
  }
}

TEST(PosixSwitchTest, ModesAndClassification) {
  struct Case {
    int32_t mode;
    bool global;
    bool expected;
  };
  // The bucket's mode decides first: the enabled and permissive modes are on with the global
  // switch off, while Disabled and None stay off with it on. Only NotSet follows the global
  // switch.
  const Case kCases[] = {{Credentials::Enabled, false, true},     {Credentials::Permissive, false, true},
                         {Credentials::PermissiveWithMetadata, false, true},
                         {Credentials::NotSet, true, true},       {Credentials::NotSet, false, false},
                         {Credentials::Disabled, true, false},    {Credentials::None, true, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    Credentials credentials;
    credentials.posix_mode = c.mode;
    EXPECT_EQ(IsPosixEnabled(credentials, c.global), c.expected);
    // The same through a file system's settings record; without one, an unset mode is off.
    PosixSettings settings;
    settings.posix = c.global;
    EXPECT_EQ(IsPosixEnabled(credentials, &settings), c.expected);
    // The cast gives the null the pointer type of the settings overload.
    EXPECT_EQ(IsPosixEnabled(credentials, static_cast<const PosixSettings*>(nullptr)),
              c.mode == Credentials::NotSet ? false : c.expected);
  }
  struct Element {
    const char* text;
    unsigned expected;
  };
  // Only the text up to the first slash is classified, so "./a" counts as "." and "/x" as an empty
  // element. Empty, "." and ".." give 32; a dot followed by exactly these four bytes gives 64; one
  // more character, as in "..x", makes it an ordinary name with 16.
  const Element kElements[] = {{"", 32},       {"/x", 32},  {".", 32},          {"./a", 32},
                               {"..", 32},     {"../", 32}, {"..x", 16},        {"name/", 16},
                               {".\xF3\xBB\xBE\x80", 64}, {".\xF3\xBB\xBE\x80/x", 64},
                               {".\xF3\xBB\xBE\x80z", 16}};
  for (const Element& e : kElements) {
    SCOPED_TRACE(e.text);
    EXPECT_EQ(CloudClient::ClassifyPathElement(e.text), e.expected);
  }
}

TEST(CaBundleTest, ConfiguredBundleOrPackagedOne) {
  ::setenv("TOVI_CRT_PATH", "/nonexistent/bundle.pem", 1);
  // A configured path is returned as it stands, without a check that the file exists;
  // UsableCaCertificates is the call that checks.
  EXPECT_EQ(CloudClient::FindCaCertificates(), "/nonexistent/bundle.pem");
  ::setenv("TOVI_CRT_PATH", "default", 1);
  const std::string packaged = CloudClient::FindCaCertificates();
  // What precedes this tail is the directory that must also hold the test binary.
  const size_t tail = packaged.rfind("/bin/internal/certs.crt");
  ASSERT_NE(tail, std::string::npos) << packaged;
  // The packaged bundle is looked for beside the running program (this test binary).
  EXPECT_EQ(::access((packaged.substr(0, tail) + "/tovi_cloud_tests").c_str(), F_OK), 0)
      << packaged;
  ::unsetenv("TOVI_CRT_PATH");
}

// A bundle that cannot be read is not handed to the transport (every TLS connection would fail
// on it); the clients then use the system's bundle.
TEST(CaBundleTest, OnlyAReadableBundleIsUsed) {
  // mkstemp writes the final name into this buffer, so it has to be a writable array. The file
  // stays empty, which shows that being readable is enough and the contents are not examined.
  char path[] = "/tmp/tovi-ca-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ::setenv("TOVI_CRT_PATH", path, 1);
  EXPECT_EQ(CloudClient::UsableCaCertificates(), path);
  ::setenv("TOVI_CRT_PATH", "/nonexistent/bundle.pem", 1);
  // The same path that FindCaCertificates returns unchanged gives an empty string here.
  EXPECT_EQ(CloudClient::UsableCaCertificates(), "");
  ::unlink(path);
  ::unsetenv("TOVI_CRT_PATH");
}

}  // namespace
}  // namespace tovi
