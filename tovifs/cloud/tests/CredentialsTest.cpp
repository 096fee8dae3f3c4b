// The credential-file grammar: classification, value forms, every option's effect, host
// detection and the end-of-file rules.
#include "tovifs/cloud/Credentials.h"

#include <gtest/gtest.h>

#include <functional>

#include "CloudTestSupport.h"

namespace tovi {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Checks how credential-file lines are classified, how values are read from them, and which
// Credentials fields an S3 or Azure file sets. The first tests mostly call the parsing helpers
// directly; the later ones mostly write a file into a TempDir, load it and inspect the result. Two
// tests also search the captured log, which the whole run shares. The secrets used here are partly
// those of kTestSecrets, so the search at the end of the run covers them as well.
TEST(CredentialsTest, LookupOptionClassifiesLines) {
  struct Case {
    const char* line;
    int expected;
  };
  // Names match in any letter case and after leading spaces, and several have more than one
  // spelling. A flag is recognised by its name whatever its value, so "pathstyle=false" is still
  // kOptPathStyle, whereas "region" and "write-condition" need a value. A tab before '=' is not
  // skipped as a space is, which leaves "region\t" unknown.
  const Case kCases[] = {
      {"  AWS_ACCESS_KEY_ID = x", kOptAccessKey},
      {"awssecretkey=x", kOptSecretKey},
      {"aws_session_token=x", kOptSessionToken},
      {"X_Security_Token_Expires = 2026-12-16T05:00:00Z", kOptSessionExpiration},
      {"endpoint = http://127.0.0.1:9000", kOptEndpoint},
      {"region", kOptIgnored},  // needs a value
      {"Path-Style", kOptPathStyle},
      {"pathstyle=false", kOptPathStyle},
      {"no-verify-ssl", kOptSkipSslVerify},
      {"nossl", kOptNoSsl},
      {"write-condition", kOptIgnored},
      {"no-parallel-listing", kOptNoParallelListing},
      {"   # comment = x", kOptComment},
      {"      ", kOptIgnored},
      {"", kOptIgnored},
      {"region\t= x", kOptIgnored},
      {"no-multipart-upload", kOptIgnored},
      {"max-path = 300", kOptMaxPath},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    std::string line = c.line;
    EXPECT_EQ(LookupOption(line), c.expected);
  }
}

TEST(CredentialsTest, SessionExpirationTimesAreReadOrRefused) {
  struct Case {
    const char* text;
    int64_t expected;  // 0: unreadable
  };
  // The accepted forms all name the same second. A fraction is dropped and a missing zone is read
  // as UTC. An offset of +02:00 is refused rather than converted, so the result is 0 and not a
  // time two hours earlier.
  const Case kCases[] = {
      {"1797397200", 1797397200},
      {"2026-12-16T05:00:00Z", 1797397200},
      {"2026-12-16T05:00:00.123Z", 1797397200},
      {"2026-12-16T05:00:00+00:00", 1797397200},
      {"2026-12-16T05:00:00", 1797397200},
      {"2026-12-16T05:00:00+02:00", 0},  // only UTC is taken
      {"2026-13-16T05:00:00Z", 0},
      {"tomorrow", 0},
      {"", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseExpirationTime(c.text), c.expected);
  }
  // An expiration that cannot be read counts as passed, never as "no expiration".
  testing::TempDir dir;
  const std::string path = dir.path() + "/c.s3c";
  WriteFile(path, "aws_access_key_id=a\naws_secret_access_key=b\naws_session_expiration=soon\n");
  Credentials c;
  LoadS3CredentialsFile(path, c);
  // One second after the epoch: long past, yet different from the 0 that ParseExpirationTime
  // returns for unreadable text.
  EXPECT_EQ(c.session_expiration, 1);
}

TEST(CredentialsTest, UnknownLinesLogTheOptionNameOnly) {
  std::string pasted = "qbPastedSecret4455";
  EXPECT_EQ(LookupOption(pasted, 7), kOptIgnored);
  std::string keyed = "mystery-option = qbPastedSecret4455";
  EXPECT_EQ(LookupOption(keyed, 8), kOptIgnored);
  const std::string log = testing::CapturedLog();
  // A line without '=' may be a secret pasted by mistake, so even its text is withheld. With '='
  // the part before it is logged as the name, and the value is left out.
  EXPECT_NE(log.find("Unknown option [<redacted>] in line 7"), std::string::npos);
  EXPECT_NE(log.find("Unknown option [mystery-option] in line 8"), std::string::npos);
}

TEST(CredentialsTest, ValueForms) {
  // Spaces go, but each '=' after the first stays, since keys and tokens may contain it.
  EXPECT_EQ(CredentialWholeRest("secret = a b=c=d"), "ab=c=d");
  // Here the value ends at the second '=', unlike in the whole-rest form above.
  EXPECT_EQ(CredentialOneField("region = eu = x"), "eu");
  EXPECT_TRUE(CredentialBoolean("x = Enable"));
  EXPECT_FALSE(CredentialBoolean("x = "));
  // Words that are not recognised as true count as false; nothing is reported as an error.
  EXPECT_FALSE(CredentialBoolean("x = metadata"));
  // Leading digits are taken and the rest is dropped; no digits at all give 0, and a negative
  // number gives -1 whatever its size.
  EXPECT_EQ(CredentialInteger("x = 42abc"), 42);
  EXPECT_EQ(CredentialInteger("x = abc"), 0);
  EXPECT_EQ(CredentialInteger("x = -5"), -1);
}

struct FileCase {
  const char* name;
  const char* text;
  // Run on the loaded result; each row checks just the fields its text is meant to affect.
  std::function<void(const Credentials&)> check;
};

TEST(CredentialsTest, S3FileOptionsSetCredentials) {
  const FileCase kCases[] = {
      {"keys keep case, lose spaces",
       "AWS_ACCESS_KEY_ID = AKIAQBTESTKEY7731\naws_secret_access_key=qbSecret/K7MDENG+bPxRfiCYTESTKEY99=x\r\n"
       "aws_session_token = qbSessionToken0042ZZ\nendpoint = http://127.0.0.1:9\nregion = eu = x\n",
       [](const Credentials& c) {
         EXPECT_EQ(c.access_key_id, "AKIAQBTESTKEY7731");
         // The "=x" belongs to the value, while the carriage return of the "\r\n" line end does
         // not.
         EXPECT_EQ(c.secret_access_key, "qbSecret/K7MDENG+bPxRfiCYTESTKEY99=x");
         EXPECT_EQ(c.session_token, "qbSessionToken0042ZZ");
         EXPECT_EQ(c.endpoint, "http://127.0.0.1:9");
         EXPECT_EQ(c.region, "eu");
         EXPECT_FALSE(c.anonymous);
         // No line of this file sets it: a file that loads turns it on, and a host such as MinIO
         // turns it off again.
         EXPECT_TRUE(c.write_condition);
         EXPECT_EQ(c.host_kind, Credentials::Aws);
       }},
      {"flags ignore their values; no secret means anonymous",
       "aws_access_key_id = AKIAQBTESTKEY7731\npathstyle = false\nno-verify-ssl\ndisable-ssl\n"
       "no-delete-objects\nnoobjecttagging\nno-object-acl\ndirectory-marker\nno-remote-copy\n"
       "ignore-empty-prefixes\nno-background-listing\nlisting-increased-timeout\n",
       [](const Credentials& c) {
         // The file says "pathstyle = false", yet the flag is on, because its presence alone
         // counts.
         EXPECT_TRUE(c.path_style && c.skip_ssl_verify && c.no_ssl && c.no_delete_objects);
         EXPECT_TRUE(c.no_object_tagging && c.no_object_acl && c.directory_markers);
         EXPECT_TRUE(c.no_remote_copy && c.ignore_empty_prefixes && c.no_background_listing);
         EXPECT_TRUE(c.listing_increased_timeout);
         // An access key without a secret cannot sign, so the credentials become anonymous.
         EXPECT_TRUE(c.anonymous);
       }},
      {"sizes, limits and posix",
       "min-part-size-mb = -3\nmax-part-size-mb=64\npart-size-mb = 8x\npart-inc-interval=5\n"
       "posix = metadata\nmax-path-element = 10\nmax-path = 100\n",
       [](const Credentials& c) {
         // The file gives -3; negative sizes are all stored as -1.
         EXPECT_EQ(c.min_part_size_mb, -1);
         EXPECT_EQ(c.max_part_size_mb, 64);
         EXPECT_EQ(c.part_size_mb, 8);
         EXPECT_EQ(c.part_inc_interval, 5);
         // "metadata" is not a true word, so it disables the mode just as "false" does.
         EXPECT_EQ(c.posix_mode, Credentials::Disabled);
         // Limits that are too small are raised: 10 becomes 20 here, and the path limit of 100
         // becomes 256.
         EXPECT_EQ(c.max_path_element_size, 20);
         EXPECT_EQ(c.split_at, 20u);
         EXPECT_EQ(c.max_path_size, 256);
       }},
      {"large element limit", "max-path-element = 5000\nposix=yes\n",
       [](const Credentials& c) {
         EXPECT_EQ(c.max_path_element_size, 4096);
         // split_at lies a little below a large element limit: 5000 is cut to 4096 and split at
         // 4093, and MinIO's 255 is split at 250. At the lowest limit of 20 both values are equal.
         EXPECT_EQ(c.split_at, 4093u);
         EXPECT_EQ(c.posix_mode, Credentials::Enabled);
       }},
      {"minio", "host = MinIO\n",
       [](const Credentials& c) {
         EXPECT_EQ(c.host_kind, Credentials::Minio);
         // This and the limits below come from the host line alone.
         EXPECT_TRUE(c.directory_markers);
         EXPECT_EQ(c.max_path_size, 1015);
         EXPECT_EQ(c.max_path_element_size, 255);
         EXPECT_EQ(c.split_at, 250u);
         EXPECT_FALSE(c.write_condition);
       }},
      {"varko with a later write-condition", "host = my-varko-box\nwrite-condition = false\n",
       [](const Credentials& c) {
         // The host name needs only to contain "varko".
         EXPECT_EQ(c.host_kind, Credentials::Varko);
         EXPECT_TRUE(c.no_parallel_listing);
         EXPECT_TRUE(c.listing_increased_timeout);
         EXPECT_FALSE(c.write_condition);
       }},
      {"no-parallel-listing with false", "no-parallel-listing = false\nhost = varko\n",
       [](const Credentials& c) { EXPECT_FALSE(c.no_parallel_listing); }},
      {"gcs interop", "host = uploadserver\n",
       [](const Credentials& c) {
         EXPECT_EQ(c.host_kind, Credentials::GcsInterop);
         EXPECT_TRUE(c.no_delete_objects && c.no_object_tagging);
       }},
      {"last host decides", "host = scality-ring\nhost = storagegrid\n",
       [](const Credentials& c) { EXPECT_EQ(c.host_kind, Credentials::StorageGrid); }},
      {"other hosts", "host = ibm-cos\n", [](const Credentials& c) { EXPECT_EQ(c.host_kind, Credentials::Ibm); }},
      {"unrecognised host", "host = something\n",
       [](const Credentials& c) { EXPECT_EQ(c.host_kind, Credentials::Unrecognized); }},
      {"tovimgr capability lines", "posix=false\nno-multipart-upload\nmin-chunk-size=5\nno-copy-part\n",
       [](const Credentials& c) { EXPECT_EQ(c.posix_mode, Credentials::Disabled); }},
  };
  TempDir dir;
  for (const FileCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, and a new Credentials object keeps settings from leaking
    // into the next case.
    WriteFile(dir / "c.s3c", c.text);
    Credentials credentials;
    LoadS3CredentialsFile(dir / "c.s3c", credentials);
    c.check(credentials);
  }
}

TEST(CredentialsTest, MissingFileChangesOnlyTheStoreFlag) {
  Credentials c;
  // Set beforehand so that the test can see the load clear it.
  c.bucket_store_found = true;
  LoadS3CredentialsFile("/nonexistent/qb/creds.s3c", c);
  EXPECT_FALSE(c.bucket_store_found);
  // No secret was read either, but a missing file ends the load before the anonymous rule and the
  // write-condition default apply.
  EXPECT_FALSE(c.anonymous);
  EXPECT_FALSE(c.write_condition);
}

TEST(CredentialsTest, AzureFileHonoursItsOptionsOnly) {
  TempDir dir;
  WriteFile(dir / "a.azc",
            "azure_storage_account = \"acct\"\nazure_storage_access_key = \"qbAzureAccountKey55==\"\n"
            "aws_secret_access_key = x\npathstyle\nno-ssl\nmax-path = 300\nhost = minio\n"
            "endpoint = \"http://127.0.0.1:10000/acct\"\n");
  Credentials c;
  LoadAzureCredentialsFile(dir / "a.azc", c);
  EXPECT_EQ(c.endpoint, "http://127.0.0.1:10000/acct");
  // The surrounding quotes are not part of the value.
  EXPECT_EQ(c.account_name, "acct");
  EXPECT_EQ(c.access_key_id, "qbAzureAccountKey55==");
  // S3 keys, path style and host lines have no effect in an Azure file, while no-ssl, max-path and
  // endpoint do.
  EXPECT_TRUE(c.secret_access_key.empty());
  EXPECT_FALSE(c.path_style);
  EXPECT_TRUE(c.no_ssl);
  EXPECT_EQ(c.max_path_size, 300);
  // Aws is the kind without any host line, so this shows that "host = minio" was ignored.
  EXPECT_EQ(c.host_kind, Credentials::Aws);
}

// Files that are no credential files were used anyway: an S3 file that is JSON or empty sent
// every request to the public default endpoint, an Azure file without a key did the same with
// the public blob host. They are refused; the empty file of public pairings is not.
TEST(CredentialsTest, FilesThatAreNoCredentialFilesAreRefused) {
  struct Case {
    const char* name;  // the file's name in the store
    const char* text;
    bool azure;
    const char* refused;  // the end of the reason; "" when taken
  };
  // An S3 file needs at least one setting, and comments do not count; an unknown "key = value"
  // line is tolerated, but a line of neither form refuses the file. An Azure file also needs its
  // account key. The names "_public_.s3c" and "_public_.azc" are exempt, so there an empty file is
  // accepted.
  const Case kCases[] = {
      {"c.s3c", "{not json", false, "line 1 is neither \"key = value\" nor a known option word"},
      {"c.s3c", "", false, "it holds no settings (no aws_access_key_id, no endpoint)"},
      {"c.s3c", "# only a comment\n\n", false, "it holds no settings"},
      {"c.s3c", "pathstyle\nno-multipart-upload\nsome-new-option = 3\n", false, ""},
      {"_public_.s3c", "", false, ""},
      {"a.azc", "{not json", true, "line 1 is neither \"key = value\""},
      {"a.azc", "azure_storage_account = acct\n", true,
       "it has no account key (azure_storage_access_key)"},
      {"a.azc", "azure_storage_account = acct\nazure_storage_access_key = qbKey==\n", true, ""},
      {"_public_.azc", "", true, ""},
  };
  TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.text);
    const std::string path = dir / c.name;
    WriteFile(path, c.text);
    Credentials credentials;
    // Starts as true so that both outcomes show: an accepted file leaves it set, a refused one
    // clears it.
    credentials.bucket_store_found = true;
    if (c.azure) {
      LoadAzureCredentialsFile(path, credentials);
    } else {
      LoadS3CredentialsFile(path, credentials);
    }
    if (c.refused[0] == '\0') {
      EXPECT_EQ(credentials.refused, "");
      EXPECT_TRUE(credentials.bucket_store_found);
    } else {
      // rfind with position 0 matches only at the start, so the reason must open with this text
      // and the file's path.
      EXPECT_EQ(credentials.refused.rfind("the credential file " + path + " is refused: ", 0), 0u)
          << credentials.refused;
      EXPECT_NE(credentials.refused.find(c.refused), std::string::npos) << credentials.refused;
      EXPECT_FALSE(credentials.bucket_store_found);
    }
  }
}

TEST(CredentialsTest, GoogleKeyFilesThatCannotSignAreNamed) {
  struct Case {
    const char* text;
    const char* problem;  // "" when the key serves
  };
  // Blank text counts as empty. An array is valid JSON but gets the same answer as garbage, since
  // a key file has to be an object. In the last row the type is right, but there is no private key
  // to sign with.
  const Case kCases[] = {
      {"", "it is empty"},
      {"  \n", "it is empty"},
      {"{garbage", "it is not JSON"},
      {"[1, 2]", "it is not JSON"},
      {R"({"type": "service_account", "client_email": "a@b"})", "it is no service-account key ("},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // Only the start is compared, because the reason may continue after the expected text, as it
    // does after the open bracket in the last row.
    EXPECT_EQ(GoogleKeyProblem(c.text).rfind(c.problem, 0), 0u) << GoogleKeyProblem(c.text);
  }
}

TEST(CredentialsTest, LooseFileModeIsReported) {
  TempDir dir;
  // WriteFile uses mode 0600 unless told otherwise; 0644 lets group and others read the file,
  // which triggers the message.
  WriteFile(dir / "open.s3c", "pathstyle\n", 0644);
  Credentials c;
  LoadS3CredentialsFile(dir / "open.s3c", c);
  EXPECT_NE(testing::CapturedLog().find("is readable by other users"), std::string::npos);
}

}  // namespace
}  // namespace tovi
