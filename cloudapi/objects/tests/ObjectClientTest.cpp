// The object-client interface: one set of bodies over the in-memory store and over the S3 wire
// client (moto_server on 127.0.0.1, or the endpoint in TOVI_TEST_S3_ENDPOINT), so both answer
// alike wherever a file system can tell.
#include <gtest/gtest.h>

#include <cstdlib>

#include <algorithm>

#include "cloudapi/objects/ObjectClient.h"
#include "cloudapi/objects/tests/ObjectStoreTargets.h"

namespace tovi::objects {
namespace {

using testing::ObjectStoreTest;

// Checks the object-client contract by running the same test bodies against each store kind, so a
// difference between the stores shows up as a failure in one instantiation. The fixture's helpers
// put each name under the target's prefix, and listings are cut back to bare names for comparison.
// Bodies come from a seeded generator: the same size and seed give the same bytes, so expected
// contents can be computed without stored data. Where a server is known to differ, a test probes
// for the behaviour, or narrows the check to the in-memory store.
std::string Pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  // Unsigned arithmetic wraps by definition, so the sequence is the same on every platform. The
  // multiplier sets neighbouring seeds far apart.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // The top byte is used because the low bits of such a generator repeat after a short period.
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// The size test asks for at least one character between the quotes, so an empty quoted string
// fails.
bool QuotedETag(const std::string& etag) {
  return etag.size() > 2 && etag.front() == '"' && etag.back() == '"';
}

class ObjectClientTest : public ObjectStoreTest {
 protected:
  ObjectResult<WriteInfo> Put(const std::string& name, std::string_view body,
                              PutOptions options = {}) {
    return client().Put(bucket(), Key(name), body, options);
  }
  // Both bounds are inclusive, and the default of -1 for each reads the whole object.
  ObjectResult<GetResult> Get(const std::string& name, int64_t first = -1, int64_t last = -1) {
    GetRequest r;
    r.bucket = bucket();
    r.key = Key(name);
    r.first = first;
    r.last = last;
    return client().Get(r);
  }
  std::vector<std::string> ListedNames() {
    ListRequest r;
    r.bucket = bucket();
    r.prefix = target_->prefix();
    auto all = ListAll(client(), r);
    // EXPECT and not ASSERT, because gtest's fatal assertions can only return from void functions.
    EXPECT_TRUE(all.ok()) << all.status.message;
    std::vector<std::string> names;
    // The listing is restricted to the prefix, so each key starts with it and can be cut at its
    // length.
    for (const auto& o : all.value.objects)
      names.push_back(o.key.substr(target_->prefix().size()));
    return names;
  }
};

TEST_P(ObjectClientTest, PutHeadAndRangedGetsRoundTrip) {
  const std::string body = Pattern(10000, 1);
  PutOptions options;
  options.content_type = "text/plain";
  // Values that a bare HTTP header would endanger: blanks only, which header parsing trims away,
  // and UTF-8 outside ASCII. They must come back byte for byte. The space and plus in the object's
  // name test the path encoding in the same way.
  options.metadata = {{"mode", "0644"}, {"blank", "  "}, {"title", "caf\xc3\xa9"}};
  auto put = Put("dir/file one+", body, options);
  ASSERT_TRUE(put.ok()) << put.status.message;
  EXPECT_TRUE(QuotedETag(put.value.etag)) << put.value.etag;

  auto head = client().Head(bucket(), Key("dir/file one+"));
  ASSERT_TRUE(head.ok()) << head.status.message;
  EXPECT_EQ(head.value.size, 10000);
  EXPECT_EQ(head.value.etag, put.value.etag);
  EXPECT_EQ(head.value.content_type, "text/plain");
  EXPECT_EQ(head.value.metadata, options.metadata);

  struct Case {
    int64_t first, last;
    size_t at, length;
  };
  // The length is last - first + 1: 1234 to 5678 is 4445 bytes. A last byte beyond the end is
  // clipped, so 9000 to 20000 gives the 1000 bytes up to 9999, and 500 with an open end gives
  // 9500.
  const Case kCases[] = {
      {-1, -1, 0, 10000}, {0, 9, 0, 10}, {1234, 5678, 1234, 4445},
      {9999, 9999, 9999, 1}, {9000, 20000, 9000, 1000}, {500, -1, 500, 9500},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.first << "-" << c.last);
    auto got = Get("dir/file one+", c.first, c.last);
    ASSERT_TRUE(got.ok()) << got.status.message;
    EXPECT_EQ(got.value.body, body.substr(c.at, c.length));
    // Even a one-byte range must report the size of the whole object, not of the piece.
    EXPECT_EQ(got.value.attributes.size, 10000);
  }

  GetRequest sunk;
  sunk.bucket = bucket();
  sunk.key = Key("dir/file one+");
  std::string collected;
  sunk.sink = [&collected](const char* data, size_t n) {
    collected.append(data, n);
    return true;
  };
  auto streamed = client().Get(sunk);
  ASSERT_TRUE(streamed.ok());
  EXPECT_EQ(collected, body);
  // With a sink the count must come from the chunks delivered, not from the result's body.
  EXPECT_EQ(streamed.value.bytes, 10000);

  // Offset 10000 is one past the last byte, so nothing overlaps and the range is refused, unlike
  // the clipped case above.
  EXPECT_EQ(Get("dir/file one+", 10000, 10010).status.code, ObjectErrc::kInvalidRange);
  EXPECT_EQ(Get("missing").status.code, ObjectErrc::kNotFound);
  EXPECT_EQ(client().Head(bucket(), Key("missing")).status.code, ObjectErrc::kNotFound);
  GetRequest stale = sunk;
  // The copied request still carries the sink that appends to collected, so it is dropped here.
  stale.sink = nullptr;
  stale.if_match = "\"00000000000000000000000000000000\"";
  EXPECT_EQ(client().Get(stale).status.code, ObjectErrc::kPreconditionFailed);
}

TEST_P(ObjectClientTest, CreateOnlyIfAbsentKeepsTheFirstBody) {
  PutOptions once;
  once.if_none_match = true;
  ASSERT_TRUE(Put("once", "first", once).ok());
  auto again = Put("once", "second", once);
  EXPECT_EQ(again.status.code, ObjectErrc::kPreconditionFailed);
  // Repeating the call cannot help while the object exists, so a retry loop has to stop at this
  // status.
  EXPECT_FALSE(again.status.retryable);
  EXPECT_EQ(Get("once").value.body, "first");
}

TEST_P(ObjectClientTest, ListingsWithAndWithoutDelimiterAcrossPages) {
  const std::vector<std::string> names = {"a/1", "a/2", "a/b/3", "c", "d/4", "e e/5", "f+"};
  for (const auto& n : names)
    ASSERT_TRUE(Put(n, "x").ok()) << n;
  // The names are written in byte order, so this checks the listing's order as well as its
  // content: "a/b/3" follows "a/2" because 'b' sorts after '2'.
  EXPECT_EQ(ListedNames(), names);

  ListRequest r;
  r.bucket = bucket();
  r.prefix = target_->prefix();
  r.delimiter = "/";
  // The tree has five entries at the top level (a/, c, d/, e e/, f+), so pages of two make ListAll
  // join several of them and show each prefix just once.
  r.max_keys = 2;
  auto tree = ListAll(client(), r);
  ASSERT_TRUE(tree.ok()) << tree.status.message;
  std::vector<std::string> objects, prefixes;
  for (const auto& o : tree.value.objects)
    objects.push_back(o.key.substr(r.prefix.size()));
  for (const auto& p : tree.value.common_prefixes)
    prefixes.push_back(p.substr(r.prefix.size()));
  EXPECT_EQ(objects, (std::vector<std::string>{"c", "f+"}));
  EXPECT_EQ(prefixes, (std::vector<std::string>{"a/", "d/", "e e/"}));

  r.prefix = Key("a/");
  // One entry per page puts the two objects and the deeper prefix on different pages.
  r.max_keys = 1;
  auto sub = ListAll(client(), r);
  ASSERT_TRUE(sub.ok());
  ASSERT_EQ(sub.value.objects.size(), 2u);
  EXPECT_EQ(sub.value.objects[0].key, Key("a/1"));
  EXPECT_EQ(sub.value.common_prefixes, std::vector<std::string>{Key("a/b/")});

  ListRequest first_page;
  first_page.bucket = bucket();
  first_page.prefix = target_->prefix();
  // Three of the seven names fit, so the page must say that more follow and supply the token to
  // fetch them.
  first_page.max_keys = 3;
  auto page = client().List(first_page);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page.value.objects.size(), 3u);
  EXPECT_TRUE(page.value.truncated);
  EXPECT_FALSE(page.value.next_continuation_token.empty());
  EXPECT_TRUE(QuotedETag(page.value.objects[0].etag)) << page.value.objects[0].etag;
}

TEST_P(ObjectClientTest, DeletesSingleAndBatched) {
  std::vector<std::string> keys;
  // Names that break careless encoding: XML markup and quotes matter in the batch request's body,
  // and "pct%41" would turn into "pctA" if it were decoded once too often.
  for (const char* n : {"a&b<c>", "q\"'", "sp ace", "pct%41", "plain"}) {
    ASSERT_TRUE(Put(n, "x").ok()) << n;
    keys.push_back(Key(n));
  }
  EXPECT_TRUE(client().Delete(bucket(), Key("never-there")).ok());
  // Removed singly but left in keys, so the batch also meets a key that is already gone and must
  // not list it as failed.
  ASSERT_TRUE(client().Delete(bucket(), Key("plain")).ok());
  auto batch = client().DeleteBatch(bucket(), keys);
  ASSERT_TRUE(batch.ok()) << batch.status.message;
  EXPECT_TRUE(batch.value.failed.empty());
  EXPECT_TRUE(ListedNames().empty());

  // One key above the limit has to fail the call as a whole, not key by key.
  const std::vector<std::string> too_many(kMaxBatchDeleteKeys + 1, Key("k"));
  EXPECT_EQ(client().DeleteBatch(bucket(), too_many).status.code, ObjectErrc::kInvalidArgument);
}

TEST_P(ObjectClientTest, CopiesAndMetadataReplacedInPlace) {
  PutOptions options;
  options.content_type = "text/plain";
  options.metadata = {{"mode", "0644"}};
  auto put = Put("src", "source body", options);
  ASSERT_TRUE(put.ok());

  CopyRequest copy;
  copy.source_bucket = bucket();
  copy.source_key = Key("src");
  copy.bucket = bucket();
  copy.key = Key("dst");
  auto copied = client().Copy(copy);
  ASSERT_TRUE(copied.ok()) << copied.status.message;
  // The ETag carries over because the copy holds the same bytes.
  EXPECT_EQ(copied.value.etag, put.value.etag);
  EXPECT_EQ(client().Head(bucket(), Key("dst")).value.metadata, options.metadata);
  EXPECT_EQ(Get("dst").value.body, "source body");

  // Stores that ignore copy-source-if-match (moto does) are found out by the probe; the
  // precondition is checked only where it is honoured.
  const bool source_checked =
      client().ProbeConditions(bucket(), Key("probe/")).copy_source_if_match;
  // The in-memory store must honour the condition; otherwise the guarded checks below would be
  // skipped for both stores without anyone noticing.
  if (target_->is_memory()) {
    EXPECT_TRUE(source_checked);
  }
  CopyRequest stale = copy;
  stale.key = Key("dst2");
  stale.source_if_match = "\"00000000000000000000000000000000\"";
  if (source_checked) {
    EXPECT_EQ(client().Copy(stale).status.code, ObjectErrc::kPreconditionFailed);
  }
  CopyRequest missing = copy;
  missing.source_key = Key("nothing");
  EXPECT_EQ(client().Copy(missing).status.code, ObjectErrc::kNotFound);
  // Copying an object onto itself without replacing its metadata would change nothing, and S3
  // refuses it.
  CopyRequest self = copy;
  self.key = Key("src");
  EXPECT_EQ(client().Copy(self).status.code, ObjectErrc::kInvalidArgument);

  // In place, only while the object is the one the caller saw.
  auto replaced = client().ReplaceMetadata(bucket(), Key("src"), {{"mode", "0600"}}, "text/x",
                                           put.value.etag);
  ASSERT_TRUE(replaced.ok()) << replaced.status.message;
  auto head = client().Head(bucket(), Key("src"));
  EXPECT_EQ(head.value.metadata, (Metadata{{"mode", "0600"}}));
  EXPECT_EQ(head.value.content_type, "text/x");
  EXPECT_EQ(Get("src").value.body, "source body");
  // The new body changes the ETag, so the one from the first put is now stale and the guarded
  // replacement below must be turned down.
  ASSERT_TRUE(Put("src", "changed meanwhile").ok());
  if (source_checked) {
    EXPECT_EQ(client()
                  .ReplaceMetadata(bucket(), Key("src"), {{"mode", "0000"}}, "", put.value.etag)
                  .status.code,
              ObjectErrc::kPreconditionFailed);
  }
  EXPECT_EQ(Get("src").value.body, "changed meanwhile");
}

TEST_P(ObjectClientTest, MultipartUploadWithCopiedPartCompletesOrAborts) {
  // Exactly the smallest size allowed for a part that is not the last one.
  const std::string part1 = Pattern(kMinPartSize, 2);
  const std::string tail = Pattern(3000, 3);
  const std::string source = Pattern(10000, 4);
  ASSERT_TRUE(Put("source", source).ok());

  PutOptions options;
  options.metadata = {{"origin", "multipart"}};
  auto created = client().CreateMultipart(bucket(), Key("big"), options);
  ASSERT_TRUE(created.ok()) << created.status.message;
  const std::string id = created.value;
  auto p1 = client().UploadPart(bucket(), Key("big"), id, 1, part1);
  ASSERT_TRUE(p1.ok()) << p1.status.message;
  PartCopyRequest from;
  from.source_bucket = bucket();
  from.source_key = Key("source");
  // Inclusive bounds again: 100 to 5099 is 5000 bytes, too few for a middle part, which the first
  // completion below depends on.
  from.first = 100;
  from.last = 5099;
  auto p2 = client().UploadPartCopy(bucket(), Key("big"), id, 2, from);
  ASSERT_TRUE(p2.ok()) << p2.status.message;
  EXPECT_TRUE(QuotedETag(p2.value.etag)) << p2.value.etag;
  // A copied part needs both ends of its range. The refusal stores nothing, so number 3 is still
  // free for the tail.
  PartCopyRequest open_ended = from;
  open_ended.last = -1;
  EXPECT_EQ(client().UploadPartCopy(bucket(), Key("big"), id, 3, open_ended).status.code,
            ObjectErrc::kInvalidArgument);
  auto p3 = client().UploadPart(bucket(), Key("big"), id, 3, tail);
  ASSERT_TRUE(p3.ok());

  // A small part anywhere but last is refused at completion; the upload stays usable, and a
  // completion may leave parts out.
  auto too_small = client().CompleteMultipart(bucket(), Key("big"), id,
                                              {p1.value, p2.value, p3.value}, false);
  EXPECT_EQ(too_small.status.code, ObjectErrc::kInvalidArgument) << too_small.status.message;

  // Without part 2 the small tail is last, where its size is allowed, and the object is part 1
  // followed directly by the tail.
  auto done = client().CompleteMultipart(bucket(), Key("big"), id, {p1.value, p3.value}, false);
  // Skips only for an external S3 endpoint whose message names InvalidPart; any other failure
  // still reaches the assertion below.
  if (!done.ok() && std::string(GetParam()) == "s3" && std::getenv("TOVI_TEST_S3_ENDPOINT") != nullptr &&
      done.status.message.find("InvalidPart") != std::string::npos)
    GTEST_SKIP() << "the server refuses a completion that leaves a part out (InvalidPart)";
  ASSERT_TRUE(done.ok()) << done.status.message;
  // A multipart ETag ends in the number of parts used, so two of the three uploaded parts give -2
  // before the closing quote.
  EXPECT_EQ(done.value.etag.substr(done.value.etag.size() - 3), "-2\"") << done.value.etag;
  auto got = Get("big");
  ASSERT_TRUE(got.ok());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(got.value.body == part1 + tail);
  EXPECT_EQ(client().Head(bucket(), Key("big")).value.metadata, options.metadata);

  auto other = client().CreateMultipart(bucket(), Key("abandoned"), {});
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(client().AbortMultipart(bucket(), Key("abandoned"), other.value).ok());
  auto late = client().UploadPart(bucket(), Key("abandoned"), other.value, 1, "x");
  EXPECT_FALSE(late.ok());
  if (target_->is_memory()) {  // moto answers this with a 500 rather than NoSuchUpload
    EXPECT_EQ(late.status.code, ObjectErrc::kNoSuchUpload) << late.status.message;
  }
  // Aborting must leave no object behind, nor may the late part create one.
  EXPECT_EQ(client().Head(bucket(), Key("abandoned")).status.code, ObjectErrc::kNotFound);
}

TEST_P(ObjectClientTest, TagsAreSavedAndRestored) {
  PutOptions options;
  options.tags = {{"kind", "test"}};
  ASSERT_TRUE(Put("tagged", "x", options).ok());
  auto initial = client().GetTags(bucket(), Key("tagged"));
  ASSERT_TRUE(initial.ok()) << initial.status.message;
  // Tags given at creation take the query-string route, those set by PutTags below the list route;
  // both must read back the same.
  EXPECT_EQ(initial.value, options.tags);
  const TagSet tags = {{"a", "1"}, {"b b", "two words"}};
  ASSERT_TRUE(client().PutTags(bucket(), Key("tagged"), tags).ok());
  auto got = client().GetTags(bucket(), Key("tagged"));
  ASSERT_TRUE(got.ok());
  TagSet sorted = got.value;
  // The order of returned tags is not part of the contract, so they are sorted by key before
  // comparing. The final match also shows that "kind" is gone: PutTags replaces the set.
  std::sort(sorted.begin(), sorted.end(),
            [](const Tag& x, const Tag& y) { return x.key < y.key; });
  EXPECT_EQ(sorted, tags);
  EXPECT_EQ(client().GetTags(bucket(), Key("missing")).status.code, ObjectErrc::kNotFound);
}

// Each test body runs once per store kind, and the kind's name appears in the test's name, so a
// failure shows which store differs.
INSTANTIATE_TEST_SUITE_P(Stores, ObjectClientTest,
                         ::testing::ValuesIn(testing::kObjectStoreKinds),
                         testing::ObjectStoreKindName);

}  // namespace
}  // namespace tovi::objects
