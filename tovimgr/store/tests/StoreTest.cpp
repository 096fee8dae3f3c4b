// The credential store as tovimgr writes it: the record format, private modes, atomic
// rewrites, the temporary import copies, URI mapping, and a store read back by tovifs's own
// pairing-record and credential-file reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tovifs/cloud/CloudClient.h"
#include "tovifs/cloud/CloudLocation.h"
#include "tovimgr/store/CloudUri.h"
#include "tovimgr/store/CredStore.h"
#include "tovimgr/store/FileHelpers.h"

namespace tovi::mgr {
namespace {

// Gives a test its own store under a fresh temporary directory and removes it afterwards.
// TOVI_CREDENTIALS belongs to the whole process, so two of these must not live at once: the second
// would redirect the first, and whichever ends first would unset the variable for both.
class StoreDir {
 public:
  StoreDir() {
    // A writable array, because mkdtemp replaces the X's in place and returns the same buffer.
    char tmpl[] = "/tmp/tovimgr-store-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("TOVI_CREDENTIALS", root_.c_str(), 1);
    home_ = root_ + "/bindpoint/";
    // EXPECT, not ASSERT: the fatal macros return from the enclosing function with an expression,
    // which a constructor does not allow.
    EXPECT_TRUE(LocalConfig(home_).ok);
  }
  ~StoreDir() {
    ::unsetenv("TOVI_CREDENTIALS");
    std::filesystem::remove_all(root_);
  }
  const std::string& home() const { return home_; }
  const std::string& root() const { return root_; }
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string path = root_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned. An existing file is truncated, which lets a test change a
    // credential file by writing the same name again.
    std::ofstream(path) << content;
    return path;
  }

 private:
  std::string root_;
  std::string home_;
};

int Mode(const std::string& path) {
  struct stat st;
  // The mask drops the file type and keeps the permission, set-id and sticky bits. A failed stat
  // gives -1, which equals no mode, so a missing file fails the comparison too.
  return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

TEST(CredStoreTest, RecordHasTheSharedLayout) {
  const BucketAttrs attrs{"s3/credstore/creds.s3c", "eu-west-1", "1700000000", "<a&b>", ""};
  EXPECT_EQ(EncodeRecord(attrs, true),
            "{\n    \"Credpath\": \"s3/credstore/creds.s3c\",\n    \"Region\": \"eu-west-1\",\n"
            "    \"Timestamp\": \"1700000000\",\n    \"Billing\": \"\\u003ca\\u0026b\\u003e\",\n"
            "    \"SAS\": \"\"\n}");
  BucketAttrs back;
  ASSERT_TRUE(DecodeRecord(EncodeRecord(attrs, true), &back));
  EXPECT_EQ(back.Billing, "<a&b>");
  EXPECT_NE(EncodeRecord(attrs, false).find("<a&b>"), std::string::npos);
}

TEST(CredStoreTest, StoreIsPrivateAndReadByTovifs) {
  StoreDir store;
  // Every directory of the store is 0700 and the public markers 0600.
  for (const char* dir : {"", "s3", "s3/credstore", "s3/bucketstore", "az/bucketstore"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(Mode(store.home() + dir), 0700);
  }
  EXPECT_EQ(Mode(store.home() + "s3/credstore/_public_.s3c"), 0600);
  EXPECT_EQ(Mode(store.root()), 0700);  // the parent is narrowed too

  // The text deliberately ends without a line break. The search below for "region =
  // eu-west-1\nhost = Moto\n" can then succeed only if StoreFile adds the break before its host
  // line.
  std::string src = store.Write("creds.txt",
                                "aws_access_key_id = AKIAMGR1\naws_secret_access_key = "
                                "sec/ret\naws_endpoint = http://127.0.0.1:9\nregion = eu-west-1");
  Spinner spinner;
  std::string stored;
  ASSERT_TRUE(StoreFile("s3", store.home(), src, spinner, "Moto", &stored).ok);
  EXPECT_EQ(stored, "s3/credstore/creds.s3c");
  EXPECT_EQ(Mode(store.home() + stored), 0600);
  std::string content;
  ASSERT_TRUE(ReadFile(store.home() + stored, &content).ok);
  // The host line follows the user's last line after a line end of its own.
  EXPECT_NE(content.find("region = eu-west-1\nhost = Moto\n"), std::string::npos);

  std::vector<std::string> written;
  std::map<std::string, std::string> notes;
  // Of the bucket's details only the timestamp is filled in; the checks at the end of the test
  // show what the reader reports for the ones left empty.
  ASSERT_TRUE(ImportBuckets("s3", store.home(), {{"data", "", "1700000000", "", ""}}, stored,
                            spinner, &written, &notes)
                  .ok);
  ASSERT_EQ(written, std::vector<std::string>{"data.s3c"});
  EXPECT_EQ(Mode(store.home() + "s3/bucketstore/data.s3c"), 0600);

  // tovifs's reader finds the record and the credential file it names.
  class Reader : public CloudClient {
   public:
    // Loads the store in the constructor, so the getters can be asked straight away. VerifyClient
    // simply answers true, so this override contacts no service.
    explicit Reader(const CLOUDURI& location) : CloudClient(location, false) {
      LoadBucketStore(location, {kCredentialManagerStore});
    }
    bool VerifyClient() override { return true; }
  };
  Reader reader(ParseS3Uri("s3://data/"));
  const Credentials credentials = reader.GetCredentials();
  EXPECT_TRUE(credentials.bucket_store_found);
  EXPECT_EQ(credentials.access_key_id, "AKIAMGR1");
  EXPECT_EQ(credentials.secret_access_key, "sec/ret");
  // The region in the credential file is eu-west-1, yet the bucket, imported without one, is
  // expected to report us-east-2.
  EXPECT_EQ(reader.Region(), "us-east-2");
  EXPECT_EQ(reader.Billing(), "BucketOwner");
  EXPECT_EQ(reader.Timestamp(), "1700000000");
}

TEST(CredStoreTest, ReimportRules) {
  StoreDir store;
  Spinner spinner;
  std::string stored;
  const std::string src = store.Write("k.txt", "aws_access_key_id=a\naws_secret_access_key=b\n");
  ASSERT_TRUE(StoreFile("s3", store.home(), src, spinner, "", &stored).ok);
  // Importing identical bytes again succeeds even without force; only changed content under the
  // same name is refused below.
  ASSERT_TRUE(StoreFile("s3", store.home(), src, spinner, "", &stored).ok);  // same bytes
  std::vector<std::string> written;
  std::map<std::string, std::string> notes;
  // Creates a bucket record that names the stored credential, to show what a later import does to
  // records that depend on it.
  ASSERT_TRUE(ImportBuckets("s3", store.home(), {{"b1", "", "", "", ""}}, stored, spinner,
                            &written, &notes)
                  .ok);
  store.Write("k.txt", "aws_access_key_id=c\naws_secret_access_key=d\n");
  const Status refused = StoreFile("s3", store.home(), src, spinner, "", &stored);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.text.find("has been already imported"), std::string::npos);
  // The refused import must leave the existing bucket record alone.
  EXPECT_TRUE(PathExists(store.home() + "s3/bucketstore/b1.s3c"));
  G().force = true;
  EXPECT_TRUE(StoreFile("s3", store.home(), src, spinner, "", &stored).ok);
  G().force = false;
  EXPECT_FALSE(PathExists(store.home() + "s3/bucketstore/b1.s3c"));
  // Nothing stands before the extension, so no record name can be formed from it.
  const std::string bad = store.Write(".txt", "x");
  EXPECT_EQ(StoreFile("s3", store.home(), bad, spinner, "", &stored).text,
            Quote(bad) + " has invalid filename.");
}

TEST(CredStoreTest, TemporaryCopiesOnlyOurOwnAreRemoved) {
  StoreDir store;
  std::string copy = store.Write("c.txt", "x");
  // `copy` goes in as the user's path and comes back as the path of the temporary copy.
  ASSERT_TRUE(UseTempCopy(store.home(), &copy).ok);
  EXPECT_EQ(Mode(DirName(copy)), 0700);
  // The copy lies two levels below "tmpImport": the first DirName gives its own private directory,
  // the second "tmpImport" itself. RemoveTempCopy must take the private directory away along with
  // the file.
  EXPECT_EQ(BaseName(DirName(DirName(copy))), "tmpImport");
  EXPECT_TRUE(RemoveTempCopy(store.home(), copy));
  EXPECT_FALSE(PathExists(DirName(copy)));

  // A user's directory whose grandparent merely begins with "tmpImport" stays.
  const std::string user_dir = store.root() + "/tmpImportant/mine";
  std::filesystem::create_directories(user_dir);
  const std::string user_file = user_dir + "/creds.txt";
  std::ofstream(user_file) << "aws_access_key_id=a\naws_secret_access_key=b\n";
  EXPECT_FALSE(RemoveTempCopy(store.home(), user_file));
  Spinner spinner;
  std::string stored;
  // A normal import from that directory must not delete the user's source file either.
  ASSERT_TRUE(StoreFile("s3", store.home(), user_file, spinner, "", &stored).ok);
  EXPECT_TRUE(PathExists(user_file));
}

TEST(CloudUriTest, UrisAndRecordNames) {
  struct Case {
    const char* uri;
    bool ok;
    const char* provider;
    const char* bucket;
  };
  const Case kCases[] = {
      {"s3://data", true, "s3", "data"},
      {"s3://data/", true, "s3", "data"},
      {"az://acct/cont", true, "az", "acct_cont"},
      {"az://acct/", false, "", ""},
      {"s3://data/dir/", false, "", ""},  // not interactive, no force: refused
      {"s3://arn:aws:s3:eu-west-1:1:accesspoint/ap1", true, "s3",
       "arn:aws:s3:eu-west-1:1:accesspoint:ap1"},
      {"ftp://x", false, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uri);
    std::string provider, bucket;
    const Status status = ProcessURI(c.uri, &provider, &bucket);
    EXPECT_EQ(status.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(provider, c.provider);
      EXPECT_EQ(bucket, c.bucket);
    }
  }
  std::string uri;
  // The way back: the extension selects the scheme, and for az the underscore turns into a slash
  // again.
  ASSERT_TRUE(LocalURIToURI("acct_cont.azc", &uri).ok);
  EXPECT_EQ(uri, "az://acct/cont");
  // Only the last dot starts the extension, so a bucket name may hold dots itself.
  ASSERT_TRUE(LocalURIToURI("my.bucket.s3c", &uri).ok);
  EXPECT_EQ(uri, "s3://my.bucket");
  EXPECT_FALSE(LocalURIToURI("nodot", &uri).ok);
  // As file names these would be empty, mean a directory or lead into another one.
  for (const char* name : {"", ".", "..", "../x", "a/b"})
    EXPECT_FALSE(IsValidStoreName(name)) << name;
  EXPECT_TRUE(IsValidStoreName("creds.s3c"));
}

TEST(FileHelpersTest, AtomicRewriteKeepsPrivateMode) {
  StoreDir store;
  // The file is opened to 0644 first, so the 0600 expected afterwards must come from the rewrite
  // and cannot be a mode the file already had.
  const std::string path = store.Write("f", "old");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(AtomicWriteFile(path, "new").ok);
  std::string content;
  ASSERT_TRUE(ReadFile(path, &content).ok);
  EXPECT_EQ(content, "new");
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_EQ(MD5Text(""), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace tovi::mgr
