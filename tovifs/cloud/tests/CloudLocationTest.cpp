// Location parsers, client names, fields and the text form of locations.
#include "tovifs/cloud/CloudLocation.h"

#include <gtest/gtest.h>

#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/metadata/CloudListing.h"

namespace tovi {
namespace {

// Checks how store URIs are split into account, bucket, prefix and name, and how the result gives
// client names, text forms, parents and the names of delta objects. Most tests walk a table and
// put the row's text into SCOPED_TRACE, so a failure names its row. The enum values choose the
// parser function in one test and index the array of client managers in another, so their order
// must match that array.
enum Parser { kS3, kGs, kAz };

struct ParseCase {
  Parser parser;
  const char* uri;
  // Compared with CLOUDURI::leading; only Azure rows fill it, as S3 and GCS locations start at the
  // bucket.
  const char* account;
  const char* bucket;
  const char* prefix;
  const char* name;
  const char* provider;
};

const ParseCase kParseCases[] = {
    {kS3, "s3://bucket/dir/sub/file", "", "bucket", "dir/sub/", "file", "s3"},
    {kS3, "s3://bucket/file", "", "bucket", "/", "file", "s3"},
    {kS3, "s3://bucket", "", "bucket", "/", "", "s3"},
    {kS3, "s3://bucket/dir/", "", "bucket", "dir/", "", "s3"},
    {kS3, "s3://", "", "", "/", "", "s3"},
    {kS3, "alts3://b/d/f", "", "b", "d/", "f", "s3"},
    {kS3, "s3://arn:aws:s3:us-east-1:123456789012:accesspoint/ap/dir/f", "",
     "arn:aws:s3:us-east-1:123456789012:accesspoint/ap", "dir/", "f", "s3"},
    {kS3, "s3://arn:aws:s3:us-east-1:123456789012:accesspoint/ap", "",
     "arn:aws:s3:us-east-1:123456789012:accesspoint/ap", "/", "", "s3"},
    {kS3, "s3://arn:aws-cn:s3:cn-north-1:1:accesspoint/ap/", "", "arn:aws-cn:s3:cn-north-1:1:accesspoint/ap",
     "/", "", "s3"},
    // A key holding ':' does not turn an access point back into a plain bucket.
    {kS3, "s3://arn:aws:s3:r:1:accesspoint/ap/a:b:c/f:g", "", "arn:aws:s3:r:1:accesspoint/ap",
     "a:b:c/", "f:g", "s3"},
    // "arn:aws" inside a key is an ordinary name of bucket b.
    {kS3, "s3://b/dir/arn:aws-x", "", "b", "dir/", "arn:aws-x", "s3"},
    {kS3, "s3://b/arn:aws:s3:r:1:accesspoint/ap", "", "b", "arn:aws:s3:r:1:accesspoint/", "ap", "s3"},
    {kGs, "gs://b/d/f", "", "b", "d/", "f", "gs"},
    {kGs, "altgs://b/d/f", "", "b", "d/", "f", "gs"},
    {kGs, "gs://b", "", "b", "/", "", "gs"},
    {kAz, "az://account/container/dir/blob", "account", "container", "dir/", "blob", "az"},
    {kAz, "az://account/container/blob", "account", "container", "", "blob", "az"},
    {kAz, "az://account/container/", "account", "container", "", "", "az"},
    {kAz, "az://account/container", "account", "container", "/", "", "az"},
    {kAz, "az://account/.", "account", "", "/", "", "az"},
};

TEST(CloudLocationTest, ParsersSplitLocations) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.uri);
    CLOUDURI l = c.parser == kS3   ? ParseS3Uri(c.uri)
                 : c.parser == kGs ? ParseBaseUri(c.uri, "gs")
                                   : ParseAzureUri(c.uri);
    EXPECT_EQ(l.leading, c.account);
    EXPECT_EQ(l.bucket, c.bucket);
    EXPECT_EQ(l.prefix, c.prefix);
    EXPECT_EQ(l.name, c.name);
    EXPECT_EQ(l.scheme, c.provider);
  }
}

TEST(CloudLocationTest, ClientNamesAndTextForm) {
  struct Case {
    Parser parser;
    const char* uri;
    std::string name;
    const char* text;
  };
  const Case kCases[] = {
      {kS3, "s3://bucket/dir/file", "bucket", "s3://bucket/"},
      {kS3, "alts3://bucket/x", "alt_bucket", "s3://bucket/"},
      {kS3, "s3://", DefaultBucketName, "s3://"},
      {kS3, "alts3://", AltDefaultBucketName, "s3://"},
      {kGs, "altgs://b/d/f", "alt_b", "gs://b/"},
      {kAz, "az://acct/cont/blob", "acct_cont", "az://acct/cont/"},
      {kAz, "altaz://acct/cont/blob", "acct_alt_cont", "az://acct/cont/"},
      {kAz, "az://acct/.", DefaultBucketName, "az://acct/"},
  };
  // Indexed by Parser: S3, GCS, Azure.
  CloudClientManager* managers[] = {S3ClientManager::Instance(), GSClientManager::Instance(),
                                    AZClientManager::Instance()};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.uri);
    CloudClientManager* m = managers[c.parser];
    const CLOUDURI l = m->ParseUri(c.uri);
    // The parsed scheme no longer shows "alt", so the flag has to be taken from the original URI.
    EXPECT_EQ(m->ClientName(l, m->IsAltUri(c.uri)), c.name);
    EXPECT_EQ(l.ToString(), c.text);
  }
  EXPECT_EQ(DefaultBucketName.size(), 16u);
  // The alternate prefix counts only with both slashes and in lower case.
  EXPECT_FALSE(S3ClientManager::Instance()->IsAltUri("alts3:/"));
  EXPECT_FALSE(S3ClientManager::Instance()->IsAltUri("ALTS3://b"));
}

TEST(CloudLocationTest, FieldsAndLastField) {
  struct Case {
    const char* text;
    int number;
    bool keep_rest;
    const char* expected;
  };
  const Case kCases[] = {
      {"s3://b/d/f", 2, false, "b"}, {"s3://b/d/f", 3, false, "d"},  {"s3://b/d/f", 3, true, "d/f"},
      {"s3://b/d/f", 6, false, ""},  {"s3://b/d/f", 0, false, "s3:"}, {"nofield", 0, false, ""},
      {"s3://b", -1, false, ""},     {"s3://b/f", -1, false, "f"},   {"s3://b/d/", -1, false, ""},
      {"a=b=c", 1, false, "b"},      {"a=b=c", 1, true, "b=c"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " field " + std::to_string(c.number));
    // Rows that begin with 'a' are split at '=', the others at '/'; keep this in mind when adding
    // a row.
    EXPECT_EQ(ExtractField(c.text, c.text[0] == 'a' ? '=' : '/', c.number, c.keep_rest), c.expected);
  }
}

TEST(CloudLocationTest, AccessPointArnsAndStoreNames) {
  EXPECT_TRUE(IsS3AccessPointArn("arn:aws:s3:eu-west-1:1:accesspoint/ap1"));
  EXPECT_TRUE(IsS3AccessPointArn("arn:aws:s3:eu-west-1:1:accesspoint:ap1"));
  EXPECT_FALSE(IsS3AccessPointArn("arn:aws"));
  EXPECT_FALSE(IsS3AccessPointArn("mybucket"));
  // The name of the access point must end the ARN, so a further segment makes it invalid.
  EXPECT_FALSE(IsS3AccessPointArn("arn:aws:s3:eu-west-1:1:accesspoint/ap1/more"));
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) {
    EXPECT_FALSE(IsSafeStoreName(bad)) << bad;
  }
  // The explicit length keeps the NUL byte inside the string; without it the string would end
  // after "a".
  EXPECT_FALSE(IsSafeStoreName(std::string("a\0b", 3)));
  EXPECT_TRUE(IsSafeStoreName("my.bucket-1"));
}

TEST(CloudLocationTest, ParentOfLocations) {
  struct Case {
    const char* uri;
    const char* prefix;
  };
  // A file loses its name and keeps its prefix; a directory loses its last part, so "d/e/" becomes
  // "d/". The parent of a top-level entry is "/", not an empty prefix.
  const Case kCases[] = {{"s3://b/d/e/f", "d/e/"}, {"s3://b/d/e/", "d/"}, {"s3://b/f", "/"},
                         {"s3://b/d/", "/"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.uri);
    const CLOUDURI parent = CloudUriParent(ParseS3Uri(c.uri));
    EXPECT_EQ(parent.prefix, c.prefix);
    EXPECT_EQ(parent.name, "");
    EXPECT_EQ(parent.bucket, "b");
  }
}

// The object that keeps a file's rewrites lies beside the file, and its name carries the
// marker by which listings hide attribute objects, in every directory and at the top.
TEST(CloudLocationTest, DeltaObjectsLieBesideTheFileUnderAHiddenName) {
  const char* const kUris[] = {"s3://b/d/e/f.txt", "s3://b/f"};
  for (const char* uri : kUris) {
    SCOPED_TRACE(uri);
    const CLOUDURI file = ParseS3Uri(uri);
    const CLOUDURI delta = DeltaObjectOf(file, "a0b1c2");
    EXPECT_EQ(delta.bucket, file.bucket);
    EXPECT_EQ(delta.prefix, file.prefix);
    // The literal is cut after \x80 because a hex escape takes in as many hex digits as follow,
    // and "a0b1c2" consists of nothing else.
    EXPECT_EQ(delta.name, file.name + "." "\xF3\xBB\xBE\x80" "a0b1c2");
    EXPECT_NE(delta.name.find(kHiddenMarkerText), std::string::npos);
  }
}

}  // namespace
}  // namespace tovi
