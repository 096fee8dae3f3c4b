// Channel hash, message key, URL token, sync values and location names.
#include "tovifs/notify/ChannelIdentity.h"

#include <gtest/gtest.h>

#include "tovifs/notify/tests/PythonCheck.h"

namespace tovi::notify {
namespace {

using testing_support::HexOf;
using testing_support::RunPython;

// Checks the derived channel values against a separate Python computation, the text form of the
// sync values by round trip and rejected variants, and location names by a table. The Python
// program takes its inputs as hex, so that any byte can be passed, and prints hash, key and token
// on one line for a single comparison. The tests share no state and can run in any order.
TEST(ChannelIdentityTest, HashKeyAndTokenMatchIndependentComputation) {
  // Python's hashlib and a bitwise CRC-32C written out in the program.
  const std::string kProgram =
      "import hashlib,sys\n"
      "a=[bytes.fromhex(x) for x in sys.argv[1:]]\n"
      "salt,seed,root,path,tag,rnd=a\n"
      "h=hashlib.sha256(salt+root+path).hexdigest()\n"
      "k=hashlib.sha256(seed+root).hexdigest()\n"
      "c=0xFFFFFFFF\n"
      "for b in tag+h.encode()+rnd:\n"
      " c^=b\n"
      " for _ in range(8): c=(c>>1)^(0x82F63B78 if c&1 else 0)\n"
      "print(h,k,c^0xFFFFFFFF)\n";
  struct Case {
    std::string root;
    std::string path;
    std::string tag;
  };
  const Case kCases[] = {
      {"s3://bucket", "/", "qbNotify"},
      {"s3://bucket", "/dir", "qbNotify"},
      {"gs://b", "/a/b c/\xC3\xA9", "ABCDEFGH"},
  };
  const std::string salt = RandomBytes(16);
  const std::string seed = RandomBytes(16);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.root + c.path);
    const std::string hash = ChannelHash(salt, c.root, c.path);
    const std::string key = DeriveNotificationKey(c.root, seed);
    const std::string rnd = RandomHexString(8);
    // A SHA-256 in hex has 64 characters, the raw key has 32 bytes, and 8 random bytes in hex make
    // 16 characters.
    ASSERT_EQ(hash.size(), 64u);
    ASSERT_EQ(key.size(), 32u);
    ASSERT_EQ(rnd.size(), 16u);
    // The token covers the tag, the hash as hex text and the random text, in that order, and is
    // written in decimal.
    const std::string token = NotificationToken(c.tag, hash, rnd);
    const std::string expected =
        RunPython(kProgram, {HexOf(salt), HexOf(seed), HexOf(c.root), HexOf(c.path), HexOf(c.tag),
                             HexOf(rnd)});
    EXPECT_EQ(hash + " " + HexOf(key) + " " + token, expected);
  }
  EXPECT_NE(ChannelHash(salt, "s3://b", "/"), ChannelHash(salt, "s3://b", "/dir"));
  // A seed one byte short of 16, or an empty root, gives an empty key.
  EXPECT_TRUE(DeriveNotificationKey("s3://b", std::string(15, 'x')).empty());
  EXPECT_TRUE(DeriveNotificationKey("", seed).empty());
}

TEST(ChannelIdentityTest, SyncObjectContent) {
  const SyncInfo fresh = NewSyncInfo();
  const std::string text = FormatSyncInfo(fresh);
  // 32 hex digits, a separator and 32 more digits make 65 characters, so index 32 is the separator
  // and the 64-character row below is one short.
  ASSERT_EQ(text.size(), kSyncInfoLength);
  EXPECT_EQ(text[32], '_');
  struct Case {
    std::string content;
    bool ok;
  };
  std::string upper = text;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  upper[32] = '#';
  const Case kCases[] = {
      {text, true},
      {upper, true},  // any separator, either case
      {text.substr(0, 64), false},
      {text + "\n", false},
      {std::string(32, 'g') + "_" + std::string(32, '0'), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.content);
    SyncInfo info;
    EXPECT_EQ(ParseSyncInfo(c.content, &info), c.ok);
    if (c.ok) {
      EXPECT_EQ(info.hash_salt, fresh.hash_salt);
      EXPECT_EQ(info.seed, fresh.seed);
    }
  }
  EXPECT_EQ(SyncObjectUri("s3://b"), "s3://b/.\xF3\xBB\xBE\x80/N/.quill.bridge.sync");
  // A trailing slash on the bucket does not double the one at the seam.
  EXPECT_EQ(SyncObjectUri("s3://b/"), "s3://b/.\xF3\xBB\xBE\x80/N/.quill.bridge.sync");
  std::string bytes;
  // With an odd number of digits the first one forms a byte by itself: "abc" becomes 0A BC.
  ASSERT_TRUE(HexDecode("abc", &bytes));
  EXPECT_EQ(bytes, std::string("\x0a\xbc", 2));
}

TEST(ChannelIdentityTest, LocationNames) {
  struct Case {
    const char* in;
    const char* normalized;
    const char* root;
    const char* path;
  };
  // An az root takes two components, account and container, where s3 and gs take one. A bare
  // bucket has the path "/", while a scheme without a bucket and a local path both give an empty
  // root and path.
  const Case kCases[] = {
      {"/tovi/s3/bucket//dir/", "s3://bucket/dir", "s3://bucket", "/dir"},
      {"\\tovi\\s3\\bucket\\", "s3://bucket", "s3://bucket", "/"},
      {"s3://bucket///a", "s3://bucket/a", "s3://bucket", "/a"},
      {"/tovi/s3/", "s3://", "", ""},
      {"gs://bkt/x/", "gs://bkt/x", "gs://bkt", "/x"},
      {"/tovi/az/acct/cont/d/e", "az://acct/cont/d/e", "az://acct/cont", "/d/e"},
      {"/home/user/x", "/home/user/x", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    const std::string n = NormalizeCloudUri(c.in);
    EXPECT_EQ(n, c.normalized);
    // Splits the normalised form, so the expected root and path say nothing about splitting raw
    // input.
    auto [root, path] = SplitBucketRoot(n);
    EXPECT_EQ(root, c.root);
    EXPECT_EQ(path, c.path);
  }
}

}  // namespace
}  // namespace tovi::notify
