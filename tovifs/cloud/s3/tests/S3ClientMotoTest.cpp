// The S3 bucket client against a real S3 service (moto_server on 127.0.0.1, or the endpoint
// of TOVI_TEST_S3_ENDPOINT): object operations, listings, deletes, copies, uploads, tags and
// ACLs, bucket settings.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <set>

#include "tovifs/cloud/s3/S3ClientFileOps.h"
#include "tovifs/cloud/s3/S3ClientListing.h"
#include "tovifs/cloud/s3/S3CopyFileHandler.h"
#include "tovifs/cloud/s3/S3UploadFileHandler.h"
#include "tovifs/cloud/s3/tests/S3TestSupport.h"

namespace tovi {
namespace {

using testing::Pattern;
using testing::S3BucketTest;
using Ops = S3ClientFileOps;

// Keys with every character that needs care in a URL, a header or XML.
const char* const kAwkwardKeys[] = {
    "plain", "with space", "plus+sign", "per%25cent%", "q?mark=1&x", "hash#tag",
    "caf\xC3\xA9/\xE2\x82\xAC-n\xC3\xA4me", "amp&lt;<xml>'\"", "dir/sub/leaf",
};

// The fixture adds nothing of its own; the bucket and client that the cases share through bucket_
// and client_ come from S3BucketTest.
class S3ClientMotoTest : public S3BucketTest {};

// Each body is built from its key, so an operation that encodes a key wrongly and reaches another
// object shows up as wrong content, not just as a missing object.
TEST_F(S3ClientMotoTest, AwkwardKeysRoundTripThroughPutListCopyAndDelete) {
  for (const char* key : kAwkwardKeys) {
    SCOPED_TRACE(key);
    const CLOUDURI uri = At("/", key);
    const std::string body = std::string("body of ") + key;
    ASSERT_EQ(Ops::CreateFile(client_, uri, body, false, false), 0);
    auto [rc, content] = Ops::GetFileContent(client_, uri, 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(content, body);
    EXPECT_TRUE(Ops::FileExists(client_, uri, false));

    // In the S3 protocol a server-side copy names its source in a request header and its
    // destination in the URL, so a copy puts the key through an encoding that put and get do not
    // use.
    const CLOUDURI copy = At("/", std::string(key) + ".copy");
    S3CopyFileHandler handler(client_, uri, client_, copy, {}, false);
    ASSERT_FALSE(handler.failed()) << handler.error_code();
    EXPECT_EQ(handler.Start(), 0);
    EXPECT_EQ(Ops::GetFileContent(client_, copy, 0).second, body);

    // The listing is flat so that a key with slashes comes back whole: "dir/sub/leaf" has to
    // appear under that name, not as a directory "dir".
    S3BucketListing listing;
    TransportRecords out;
    ASSERT_EQ(listing.GetListing(client_, At("/", ""), &out, kS3ListFlat), 0);
    std::set<std::string> names;
    for (const auto& r : out)
      names.insert(r->baseName());
    // The names are compared with the raw keys, so the XML of the listing must be unescaped
    // exactly once. The key holding the literal text "&lt;" would come back with "<" in its place
    // if it were decoded twice.
    EXPECT_TRUE(names.count(key));
    EXPECT_TRUE(names.count(std::string(key) + ".copy"));

    EXPECT_EQ(Ops::Rm(client_, uri, 0), 0);
    EXPECT_EQ(Ops::Rm(client_, copy, 0), 0);
    EXPECT_FALSE(Ops::FileExists(client_, uri, false));
  }
}

TEST_F(S3ClientMotoTest, ObjectOperations) {
  const CLOUDURI file = At("a/", "f");
  ASSERT_EQ(Ops::CreateEmptyFile(client_, file, false, false), 0);
  EXPECT_EQ(Head("a/f").result.content_length, 0);

  // Create-only-if-absent on an existing key refuses, and the object stays.
  ASSERT_EQ(Ops::CreateFile(client_, At("a/", "g"), "one", false, true), 0);
  // errno is cleared first because a successful call need not reset it; the EEXIST below can then
  // only come from the refused create.
  errno = 0;
  EXPECT_EQ(Ops::CreateFile(client_, At("a/", "g"), "two", false, true), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(Get("a/g").result.body, "one");

  errno = 0;
  // A failed read gives -1 in the first half of the pair and its reason in errno, so callers must
  // look at errno before another call changes it.
  auto missing = Ops::GetFileContent(client_, At("a/", "none"), 0);
  EXPECT_EQ(missing.first, -1);
  EXPECT_EQ(errno, ENOENT);

  // Markers: Mkdir writes "a/b/", RmDir removes it, an absent marker is no failure.
  ASSERT_EQ(Ops::Mkdir(client_, At("a/", "b"), false), 0);
  EXPECT_TRUE(Head("a/b/").IsSuccess());
  EXPECT_EQ(Ops::RmDir(client_, At("a/", "b"), 0), 0);
  EXPECT_FALSE(Head("a/b/").IsSuccess());
  EXPECT_EQ(Ops::RmDir(client_, At("a/", "b"), 0), 0);

  // Existence needs the exact key.
  Put("a/bc", "x");
  // "a/b" is a prefix of the stored "a/bc", and its marker was removed above. A check that
  // accepted the first key found under a prefix would wrongly answer true here.
  EXPECT_FALSE(Ops::FileExists(client_, At("a/", "b"), false));
  EXPECT_TRUE(Ops::FileExists(client_, At("a/", "bc"), false));
  EXPECT_FALSE(Ops::FileExists(client_, At("a/", ""), false));

  // The second number equals the 3 bytes of "one", the body still stored in a/g after the refused
  // create.
  EXPECT_EQ(Ops::ProcessETags(client_, At("a/", "g"), 0), (std::pair<int32_t, uint64_t>(1, 3)));
}

// Maps each record's base name to its kind, so that a listing can be compared whatever the order
// of its records. Repeated names collapse into one entry, which is why the test across pages
// counts names in a multiset instead.
std::map<std::string, char> Kinds(const TransportRecords& out) {
  std::map<std::string, char> kinds;
  for (const auto& r : out)
    kinds[r->baseName()] = r->kind();
  return kinds;
}

TEST_F(S3ClientMotoTest, ListingWithAndWithoutDelimiter) {
  Put("d/", "");
  Put("d/file", "12345");
  Put("d/sub/", "");
  Put("d/sub/deep", "x");
  // No marker "d/prefix-only/" is written, so this directory can only be deduced from the key
  // below it, while "d/sub/" has both a marker and a child.
  Put("d/prefix-only/x", "x");
  Put("other", "x");

  S3BucketListing listing;
  TransportRecords out;
  // The location names the directory without a trailing slash, and kS3ListNamesDir goes with that
  // form; the flat listing further down gives "d/" instead.
  ASSERT_EQ(listing.GetListing(client_, At("/", "d"), &out, kS3ListNamesDir), 0);
  const std::map<std::string, char> expected = {
      {".", 'D'}, {"file", 'F'}, {"sub", 'D'}, {"prefix-only", 'D'}};
  EXPECT_EQ(Kinds(out), expected);
  for (const auto& r : out) {
    if (r->baseName() == "file") {
      EXPECT_EQ(r->name(), "s3://" + bucket_ + "/d/file");
      EXPECT_EQ(r->size(), 5u);
      EXPECT_GT(r->time(), 1600000000000u);
    }
    if (r->baseName() == "sub") {
      // The full name of a directory ends in a slash, although its base name "sub" does not.
      EXPECT_EQ(r->name(), "s3://" + bucket_ + "/d/sub/");
    }
  }

  out.clear();
  ASSERT_EQ(listing.GetListing(client_, At("d/", ""), &out, kS3ListFlat), 0);
  std::set<std::string> flat;
  for (const auto& r : out)
    flat.insert(r->baseName());
  // In a flat listing the base name is the path below the listed directory, as in "sub/deep".
  // "prefix-only" has no record of its own here, since only a delimiter would group the keys below
  // it.
  EXPECT_EQ(flat, (std::set<std::string>{".", "file", "sub", "sub/deep", "prefix-only/x"}));

  // The bucket root has its own record even when empty apart from it.
  out.clear();
  ASSERT_EQ(listing.GetListing(client_, At("/", ""), &out, 0), 0);
  EXPECT_EQ(Kinds(out), (std::map<std::string, char>{{".", 'D'}, {"d", 'D'}, {"other", 'F'}}));
}

TEST_F(S3ClientMotoTest, ListingAcrossPagesSequentialAndParallelGivesEveryNameOnce) {
  // Names spread over the ranges of the parallel listing: digits and punctuation, capitals,
  // lower case, "z", and bytes of 0x80 and above.
  std::set<std::string> names;
  // These 16 first characters with 12 names each give 192 names; the three below and "subdir" make
  // 196, too many for one page of 100.
  const std::string firsts = "0-_ABMZ[abcmxyz~";
  for (char f : firsts) {
    for (int i = 0; i < 12; ++i)
      names.insert(std::string(1, f) + "name" + std::to_string(i));
  }
  names.insert("z");
  names.insert("\xC3\xA9t\xC3\xA9");
  names.insert("\xF0\x9F\x98\x80");
  for (const auto& n : names)
    Put("big/" + n, "x");
  Put("big/subdir/inner", "x");
  // Added only after the loop that writes the objects, so no object "big/subdir" exists: the
  // listing must report the name as a directory because of "subdir/inner".
  names.insert("subdir");

  struct Case {
    const char* what;
    uint32_t flags;
  };
  const Case kCases[] = {
      {"sequential", kS3ListNamesDir | kS3ListPage100 | kS3ListNoParallel},
      {"parallel", kS3ListNamesDir | kS3ListPage100},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    S3BucketListing listing;
    TransportRecords out;
    ASSERT_EQ(listing.GetListing(client_, At("/", "big"), &out, c.flags), 0);
    // A multiset keeps repeats, so a name delivered by two pages or two ranges fails the
    // comparison below. The set of full paths also covers the "." record, which is left out here.
    std::multiset<std::string> got;
    std::set<std::string> paths;
    for (const auto& r : out) {
      if (r->baseName() != ".")
        got.insert(r->baseName());
      EXPECT_TRUE(paths.insert(r->name()).second) << "repeated " << r->name();
    }
    EXPECT_EQ(got, std::multiset<std::string>(names.begin(), names.end()));
  }
}

TEST_F(S3ClientMotoTest, KeysThatCannotBeNamesAreSkipped) {
  Put("u/good", "x");
  Put("u/./dot", "x");
  Put("u/../up", "x");
  Put("u//empty", "x");
  Put("u/..", "x");
  S3BucketListing listing;
  TransportRecords out;
  ASSERT_EQ(listing.GetListing(client_, At("/", "u"), &out, kS3ListNamesDir), 0);
  EXPECT_EQ(Kinds(out), (std::map<std::string, char>{{".", 'D'}, {"good", 'F'}}));
  // Four unusable keys were written, but ".." turns up twice, as the prefix of "u/../up" and as
  // the object "u/..", so the check is a lower bound and not an exact count.
  EXPECT_GE(listing.skipped_names(), 3u);

  // Without a delimiter the listing sees whole keys, so a bad component in the middle, as in
  // "u/./dot", must rule out the entire name.
  out.clear();
  ASSERT_EQ(listing.GetListing(client_, At("u/", ""), &out, kS3ListFlat), 0);
  EXPECT_EQ(Kinds(out), (std::map<std::string, char>{{".", 'D'}, {"good", 'F'}}));
}

// S3 takes at most 1000 keys in one DeleteObjects request, so 1100 objects need at least two.
// Every hundredth name carries " &<>", which must be escaped in the XML body of the request or
// those 11 objects would stay.
TEST_F(S3ClientMotoTest, BatchDeleteOfMoreThanOneRequestHolds) {
  std::vector<CLOUDURI> objects;
  for (int i = 0; i < 1100; ++i) {
    const std::string name = "k" + std::to_string(i) + (i % 100 == 0 ? " &<>" : "");
    Put("many/" + name, "");
    objects.push_back(At("many/", name));
  }
  EXPECT_TRUE(Ops::BatchRemoveBucketObjects(client_, bucket_, objects).empty());
  // The bucket is listed as well, so the test does not rest on the return value alone. Not even a
  // "." record may remain, because no marker was written for "many/".
  S3BucketListing listing;
  TransportRecords out;
  ASSERT_EQ(listing.GetListing(client_, At("many/", ""), &out, kS3ListFlat), 0);
  EXPECT_TRUE(out.empty());
}

TEST_F(S3ClientMotoTest, AttributeDirectoryRemoval) {
  // The batch removal (DeleteObjects) and the flat one (one DeleteObject each, for buckets
  // with DeleteObjects switched off) leave the same bucket behind.
  struct Case {
    const char* name;
    int (*remove)(S3ClientFileOps::Client, const CLOUDURI&, bool*);
  };
  const Case kCases[] = {
      {"batch", &Ops::RmStatsDirEntries},
      {"flat", &Ops::FlatRmStatsDirEntries},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each way of removing works in its own directory, "d-batch" or "d-flat", so neither finds
    // leftovers of the other.
    const std::string dir = std::string("d-") + c.name;
    const std::string hidden = dir + "/" + kS3HiddenAttributeDir + "/";
    Put(hidden, "");
    Put(hidden + "a", "x");
    Put(hidden + "b", "x");
    Put(dir + "/keep", "x");
    // The flag is an output: it must stay false while the attribute directory holds only plain
    // records, and it turns true further down for a nested one.
    bool complex = false;
    EXPECT_EQ(c.remove(client_, At("/", dir), &complex), 0);
    EXPECT_FALSE(complex);
    EXPECT_FALSE(Head(hidden + "a").IsSuccess());
    EXPECT_FALSE(Head(hidden + "b").IsSuccess());
    EXPECT_FALSE(Head(hidden).IsSuccess());
    EXPECT_TRUE(Head(dir + "/keep").IsSuccess());
    // A directory without attribute records is no failure.
    EXPECT_EQ(c.remove(client_, At("/", dir), nullptr), 0);

    // A record one level deeper makes the attribute directory complex. Given a flag to set, the
    // removal still returns 0 but leaves the nested record in place, so a caller that passes the
    // flag must read it before taking the directory as gone.
    Put(hidden + "S/x", "x");
    EXPECT_EQ(c.remove(client_, At("/", dir), &complex), 0);
    EXPECT_TRUE(complex);
    EXPECT_TRUE(Head(hidden + "S/x").IsSuccess());
    // Without the flag a complex directory goes too.
    EXPECT_EQ(c.remove(client_, At("/", dir), nullptr), 0);
    EXPECT_FALSE(Head(hidden + "S/x").IsSuccess());
  }
}

TEST_F(S3ClientMotoTest, CopiesFlatMultipartSelfAndThroughThisMachine) {
  // 5 MiB is the smallest size S3 accepts for a part other than the last. The big source is 4097
  // bytes longer, so it needs two parts and the small one stays flat.
  const uint64_t part = uint64_t{5} << 20;
  const std::string big = Pattern(part + 4097, 7);
  Put("src/big", big);
  Put("src/small", "small body");

  struct Case {
    const char* what;
    const char* source;
    bool no_remote_copy;
    bool flat;
  };
  const Case kCases[] = {
      {"flat", "small", false, true},
      {"multipart", "big", false, false},
      {"client-side small", "small", true, true},
      {"client-side multipart", "big", true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // no_remote_copy is part of the credentials a client is built with, so each case needs its own
    // client rather than a change to client_.
    Credentials cred = testing::S3Service::Get().MakeCredentials();
    cred.no_remote_copy = c.no_remote_copy;
    auto client = MakeClient(cred);
    const std::string dest = std::string("dst/") + c.what;
    S3CopyFileHandler handler(client, At("src/", c.source), client, At("dst/", c.what),
                              {{"added", "yes"}}, false, part);
    // The constructor already plans the copy, so failed() and flat() have their answers before
    // Start moves any data.
    ASSERT_FALSE(handler.failed()) << handler.error_code();
    EXPECT_EQ(handler.flat(), c.flat);
    ASSERT_EQ(handler.Start(), 0) << handler.error_code();
    auto got = Get(dest);
    ASSERT_TRUE(got.IsSuccess());
    EXPECT_EQ(got.result.body, std::string(c.source) == "big" ? big : "small body");
    EXPECT_EQ(got.result.metadata["added"], "yes");
  }

  // Saving metadata in place keeps the body whole.
  S3CopyFileHandler self(client_, At("src/", "small"), client_, At("src/", "small"),
                         {{"mode", "0644"}}, false, part);
  // S3 accepts a copy of an object onto itself only if something about it changes; here that is
  // the new metadata.
  ASSERT_EQ(self.Start(), 0);
  auto again = Get("src/small");
  EXPECT_EQ(again.result.body, "small body");
  EXPECT_EQ(again.result.metadata["mode"], "0644");

  // A missing source fails the plan, never a copy of nothing.
  client_->SetRetryClockForTesting(nullptr);
  S3CopyFileHandler missing(client_, At("src/", "none"), client_, At("dst/", "none"), {}, false,
                            part);
  // The constructor alone finds the missing source and keeps ENOENT in error_code(); Start is not
  // called on such a handler.
  EXPECT_TRUE(missing.failed());
  EXPECT_EQ(missing.error_code(), ENOENT);
}

TEST_F(S3ClientMotoTest, UploadsSingleAndMultipartCompleteOrAbort) {
  const uint64_t part = uint64_t{5} << 20;
  {
    S3UploadFileHandler single(client_, At("up/", "single"), part);
    ASSERT_EQ(single.Start(), 0);
    EXPECT_EQ(single.Write("hello ", 6), 6);
    EXPECT_EQ(single.Write("world", 5), 5);
    ASSERT_EQ(single.Close(), 0);
    EXPECT_FALSE(single.multipart());
    EXPECT_EQ(Get("up/single").result.body, "hello world");
    // The version handed back is the ETag a HEAD or a listing gives (the metadata cache's,
    // which the disk cache is looked up with).
    EXPECT_NE(single.StoredVersionTag(), "");
    EXPECT_EQ(single.StoredVersionTag(), Head("up/single").result.etag);
  }
  {
    S3UploadFileHandler empty(client_, At("up/", "empty"), part);
    // Close without a Start or a Write must still store an object, one of zero bytes.
    ASSERT_EQ(empty.Close(), 0);
    EXPECT_EQ(Head("up/empty").result.content_length, 0);
    EXPECT_EQ(empty.StoredVersionTag(), Head("up/empty").result.etag);
  }
  // Two full parts and 1000 bytes make three parts, hence the "-3" that S3 puts at the end of a
  // multipart ETag. The writes of 700000 bytes do not divide the part size: the eighth runs from
  // 4900000 to 5600000, across the first boundary at 5242880.
  const std::string data = Pattern(2 * part + 1000, 3);
  {
    S3UploadFileHandler multi(client_, At("up/", "multi"), part);
    ASSERT_EQ(multi.Start(), 0);
    for (size_t at = 0; at < data.size(); at += 700000) {
      const size_t n = std::min<size_t>(700000, data.size() - at);
      ASSERT_EQ(multi.Write(data.data() + at, n), static_cast<int64_t>(n));
    }
    ASSERT_EQ(multi.Close(), 0);
    EXPECT_TRUE(multi.multipart());
    auto got = Get("up/multi");
    // Compared as a bool so that a mismatch does not print two bodies of more than 10 MB.
    EXPECT_EQ(got.result.body == data, true);
    EXPECT_NE(got.result.etag.find("-3"), std::string::npos) << got.result.etag;
    EXPECT_EQ(multi.StoredVersionTag(), got.result.etag);
  }
  std::string upload_id;
  {
    // Cancelled: close reports it and aborts the upload; nothing is stored.
    S3UploadFileHandler cancelled(client_, At("up/", "cancelled"), part);
    ASSERT_EQ(cancelled.Start(), 0);
    // Ten bytes more than a part fill the first part, which is what gets the multipart upload
    // opened before the handler is closed.
    ASSERT_EQ(cancelled.Write(data.data(), part + 10), static_cast<int64_t>(part + 10));
    // The id appears some time after Write returns. Cancelling before it is there would leave no
    // open upload to abort, and the check with UploadOpen would have no id to ask for.
    while (cancelled.upload_id().empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    upload_id = cancelled.upload_id();
    cancelled.Cancel(EIO);
    errno = 0;
    // Close reports the very code given to Cancel, here EIO, through errno.
    EXPECT_EQ(cancelled.Close(), -1);
    EXPECT_EQ(errno, EIO);
  }
  EXPECT_FALSE(UploadOpen("up/cancelled", upload_id));
  EXPECT_FALSE(Head("up/cancelled").IsSuccess());
  {
    // Destroyed without close: aborted as well.
    S3UploadFileHandler dropped(client_, At("up/", "dropped"), part);
    ASSERT_EQ(dropped.Start(), 0);
    ASSERT_EQ(dropped.Write(data.data(), part + 10), static_cast<int64_t>(part + 10));
    while (dropped.upload_id().empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The id is copied out because the handler is destroyed at the end of this block, and that
    // destruction is what must abort the upload.
    upload_id = dropped.upload_id();
  }
  EXPECT_FALSE(UploadOpen("up/dropped", upload_id));
  EXPECT_FALSE(Head("up/dropped").IsSuccess());
}

TEST_F(S3ClientMotoTest, TagsAndAclSurviveARewrite) {
  Put("t/obj", "v1");
  s3api::PutObjectTaggingRequest tag;
  tag.bucket = bucket_;
  tag.key = "t/obj";
  tag.tags = {{"project", "quill"}, {"stage", "two words"}};
  ASSERT_TRUE(client_->GetS3Client()->PutObjectTagging(tag).IsSuccess());
  // The snapshot has to be taken before the second Put, since afterwards the service no longer has
  // the tags to read.
  S3ObjectRemoteMetadata saved;
  ASSERT_TRUE(Ops::GetObjectRemoteMetadata(client_, At("t/", "obj"), saved));
  EXPECT_TRUE(saved.has_tags);
  EXPECT_TRUE(saved.has_acl);
  ASSERT_FALSE(saved.acl.grants.empty());

  Put("t/obj", "v2");  // a rewrite drops the tags
  ASSERT_TRUE(Ops::UploadMetadata(client_, At("t/", "obj"), saved));
  s3api::ObjectTaggingRequest get;
  get.bucket = bucket_;
  get.key = "t/obj";
  auto tags = client_->GetS3Client()->GetObjectTagging(get);
  ASSERT_TRUE(tags.IsSuccess());
  // The second Put left the object without tags, so two tags here can only have come from
  // UploadMetadata.
  EXPECT_EQ(tags.result.size(), 2u);
}

TEST_F(S3ClientMotoTest, BucketPosixTagsAndDirectoryStatus) {
  // A bucket without the tag gives NotSet, a value distinct from the modes read back after each
  // SetBucketPosixTag below.
  EXPECT_EQ(Ops::GetBucketPosixMode(client_, bucket_), Credentials::NotSet);
  ASSERT_TRUE(Ops::SetBucketPosixTag(client_, bucket_, true, false));
  EXPECT_EQ(Ops::GetBucketPosixMode(client_, bucket_), Credentials::Enabled);
  ASSERT_TRUE(Ops::SetBucketPosixTag(client_, bucket_, true, true));
  EXPECT_EQ(client_->GetBucketPosixMode("s3://" + bucket_ + "/"), Credentials::EnabledWithMetadata);

  // Each directory gets just one kind of content, so each status has a single cause: "e" only its
  // marker, "f" a child without a marker, "h" only an attribute record, "o" a key with a "."
  // component. Nothing is written for "none".
  Put("e/", "");
  Put("f/x", "x");
  Put(std::string("h/") + kS3HiddenAttributeDir + "/rec", "x");
  Put("o/./x", "x");
  struct Case {
    const char* dir;
    int status;
  };
  const Case kCases[] = {
      {"e", kS3DirOnlyMarker}, {"f", kS3DirHasChild}, {"none", kS3DirEmpty},
      {"h", kS3DirOnlyHidden}, {"o", kS3DirOddChild},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(Ops::RequestDirectoryStatus(client_, At("/", c.dir)), c.status);
  }
}

}  // namespace
}  // namespace tovi

namespace tovi {
namespace {

TEST_F(S3ClientMotoTest, NoReplaceCopyNeverOverwritesEvenWhereTheServiceIgnoresTheCondition) {
  Put("n/src", "source");
  // 100 bytes over the 5 MiB part size given to the handler make this source a two-part copy, so
  // the refusal is tried on the multipart way as well as the flat one.
  Put("n/big", Pattern((5u << 20) + 100, 9));
  Put("n/taken", "keep me");
  struct Case {
    const char* source;
    const char* destination;
    int rc;
    const char* left;
  };
  const Case kCases[] = {
      {"src", "taken", EEXIST, "keep me"},
      {"big", "taken", EEXIST, "keep me"},
      {"src", "free", 0, "source"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.destination);
    S3CopyFileHandler handler(client_, At("n/", c.source), client_, At("n/", c.destination), {},
                              true, uint64_t{5} << 20);
    // A taken destination does not fail the plan; the refusal comes from Start, which returns the
    // error code itself (EEXIST) and not -1 with errno.
    ASSERT_FALSE(handler.failed());
    EXPECT_EQ(handler.Start(), c.rc);
    // The destination is read back even after a refusal, because the right return code would not
    // show that "keep me" had been overwritten.
    EXPECT_EQ(Get(std::string("n/") + c.destination).result.body, c.left);
  }
}

}  // namespace
}  // namespace tovi
