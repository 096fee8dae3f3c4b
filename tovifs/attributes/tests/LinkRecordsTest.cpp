// Link records written by the name builders and read back by the listing assembly: symbolic
// links short and long, hard links with their side files, removals and over-long leaf names.
#include "tovifs/attributes/LinkRecords.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "TestSupport.h"
#include "tovifs/attributes/HiddenObjects.h"

namespace tovi {
namespace {

using ::tovi::testing::Rec;

// Records keep the order of the names, so a test chooses the listing order by ordering its names.
RecordList Listed(const std::vector<std::string>& names) {
  RecordList out;
  for (const auto& n : names)
    out.push_back(Rec(n));
  return out;
}

// Null when the record is of another type; at() throws when the index is missing. The pointer is
// borrowed from the list and must not be used after the list is cleared.
const CloudList::TransportRecordSymlink* AsLink(const RecordList& out, size_t i) {
  return dynamic_cast<const CloudList::TransportRecordSymlink*>(out.at(i).get());
}

TEST(LinkRecordsTest, ShortAndLongSymlinksReadBack) {
  const std::string path = "s3://b/d/link";
  const auto names = BuildLinkRecordNames(path, std::string("target"), PosixAttributes{}, 200,
                                          1024, false, kLinkSymlink, 0);
  ASSERT_EQ(names.size(), 1u);
  // The leaf stands in clear text in front of "/b", so the head can be compared literally. The
  // target is checked below through the assembled record instead.
  const std::string head = "s3://b/d/" + std::string(kHiddenDir) + "S/link/b";
  EXPECT_EQ(names[0].substr(0, head.size()), head);
  RecordList out;
  ASSERT_TRUE(AssembleListingRecords(Listed(names), out, false, "d"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->kind(), 'S');
  EXPECT_EQ(out[0]->name(), path);
  EXPECT_EQ(AsLink(out, 0)->target(), "target");

  // A target too long for one name: an anchor and record parts, in any listing order.
  const std::string long_target(3000, 't');
  // 3000 characters under a limit of 1024 need at least three names, and the anchor comes on top,
  // hence more than three.
  auto parts = BuildLinkRecordNames(path, long_target, PosixAttributes{}, 200, 1024, false,
                                    kLinkSymlink, 0);
  ASSERT_GT(parts.size(), 3u);
  // The anchor comes first and ends right after "b.S", so the target has to come from the
  // remaining names.
  EXPECT_EQ(parts[0].substr(parts[0].size() - 4), "/b.S");
  for (size_t i = 1; i < parts.size(); ++i)
    EXPECT_LE(parts[i].size(), 1024u);
  // Reversing puts the anchor last, so the assembly cannot depend on meeting it before the parts.
  std::reverse(parts.begin(), parts.end());
  out.clear();
  ASSERT_TRUE(AssembleListingRecords(Listed(parts), out, false, "d"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(AsLink(out, 0)->target(), long_target);
}

TEST(LinkRecordsTest, HardLinksCarryTheirSideFileNames) {
  const std::string path = "s3://b/d/orig";
  // The target is empty here; the flags mark the record as a hard link and the last argument is
  // the hash that HardLinkOriginalHash() must return unchanged.
  auto names = BuildLinkRecordNames(path, std::string(), PosixAttributes{}, 200, 1024, false,
                                    kLinkHardLinkHash | kLinkOriginal, 0x1122334455667788ull);
  // Side files are names of their own next to the record's name. The assembly has to fold them
  // into the one record as back links, which is why the list still holds a single entry below.
  const auto side = BuildHardLinkSideFileNames(path, "s3://b/d/other", false, 200, 1024);
  ASSERT_FALSE(side.empty());
  names.insert(names.end(), side.begin(), side.end());
  RecordList out;
  ASSERT_TRUE(AssembleListingRecords(Listed(names), out, false, "d"));
  ASSERT_EQ(out.size(), 1u);
  auto* hard = dynamic_cast<const CloudList::TransportRecordHardLink*>(out[0].get());
  ASSERT_NE(hard, nullptr);
  EXPECT_EQ(hard->kind(), 'f');
  EXPECT_EQ(hard->HardLinkOriginalHash(), 0x1122334455667788ull);
  EXPECT_EQ(hard->backLinks(), (std::vector<std::string>{"s3://b/d/other"}));

  // A later removal of the side file hides the name.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The removal is added to the listing and the earlier side file stays in it, so the result
  // depends on the later of the two winning, not on a name having disappeared.
  const auto removed = BuildHardLinkSideFileNames(path, "s3://b/d/other", true, 200, 1024);
  ASSERT_EQ(removed.size(), 1u);
  names.insert(names.end(), removed.begin(), removed.end());
  out.clear();
  ASSERT_TRUE(AssembleListingRecords(Listed(names), out, false, "d"));
  // Clearing the list dropped its reference to the earlier record, so the pointer is looked up
  // again before it is used.
  hard = dynamic_cast<const CloudList::TransportRecordHardLink*>(out.at(0).get());
  ASSERT_NE(hard, nullptr);
  EXPECT_TRUE(hard->backLinks().empty());

  // Cleared first so that ENAMETOOLONG can only come from this call. The directory alone has 1100
  // characters, over the limit of 1024, so no way of splitting the leaf could make a name fit.
  errno = 0;
  EXPECT_TRUE(BuildHardLinkSideFileNames("s3://b/" + std::string(1100, 'd') + "/x", "o", false,
                                         200, 1024)
                  .empty());
  EXPECT_EQ(errno, ENAMETOOLONG);
}

// Every side-file part of a leaf, written or removed and for any other name, lies in the leaf's
// side-file folder, as do the record parts written for the leaf.
TEST(LinkRecordsTest, SideFilesOfALeafShareTheirFolder) {
  const std::string area = "s3://b/d/" + std::string(kHiddenDir) + std::string(kLinkArea);
  // The leaves vary in length and bytes: a single character, a space with a dot, a two-byte UTF-8
  // letter and a longer name.
  const char* const kLeaves[] = {"orig", "a", "x y.txt", "\xC3\xBC",
                                 "name-that-is-longer-than-most"};
  // One short and one long path: the folder must depend on the leaf alone, whatever name is on the
  // other side of the link.
  const char* const kOthers[] = {"/d/second", "/e/third-with-a-long-long-long-long-long-name"};
  for (const char* leaf : kLeaves) {
    SCOPED_TRACE(leaf);
    // The closing slash makes the prefix comparisons below match a whole folder name, not just
    // another folder that begins with the same characters.
    const std::string folder = area + HardLinkSideFileFolder(leaf) + "/";
    const std::string path = "s3://b/d/" + std::string(leaf);
    for (const char* other : kOthers) {
      for (const bool removed : {false, true}) {
        const auto names = BuildHardLinkSideFileNames(path, other, removed, 200, 1024);
        // An empty result would let the loop below pass without checking anything.
        ASSERT_FALSE(names.empty());
        for (const std::string& name : names) EXPECT_EQ(name.substr(0, folder.size()), folder);
      }
    }
    const auto parts = BuildLinkRecordNames(path, std::string(3000, 't'), PosixAttributes{}, 200,
                                            1024, false, kLinkSymlink, 0);
    ASSERT_GT(parts.size(), 1u);
    // Starts at 1 because the anchor at index 0 is not a record part, and the folder rule is
    // claimed for the parts only.
    for (size_t i = 1; i < parts.size(); ++i) EXPECT_EQ(parts[i].substr(0, folder.size()), folder);
  }
}

TEST(LinkRecordsTest, NewerRemovalEndsTheLinkAndLongLeavesResolve) {
  const std::string path = "s3://b/d/l";
  auto names = BuildLinkRecordNames(path, std::string("t"), PosixAttributes{}, 200, 1024, false,
                                    kLinkSymlink, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A removal is written with no target at all (nullopt) and the removal flag set; an empty string
  // would not do, as the hard link above uses that as its target.
  const auto removal = BuildLinkRecordNames(path, std::nullopt, PosixAttributes{}, 200, 1024, true,
                                            0, 0);
  ASSERT_EQ(removal.size(), 1u);
  EXPECT_NE(removal[0].find("/b.D"), std::string::npos);
  names.insert(names.end(), removal.begin(), removal.end());
  RecordList out;
  // The older link is still in the listing, yet nothing live remains: the result is false and the
  // list is empty.
  EXPECT_FALSE(AssembleListingRecords(Listed(names), out, false, "d"));
  EXPECT_TRUE(out.empty());

  // A leaf longer than a name can hold is carried by continuation names.
  const std::string leaf(300, 'L');
  const std::string long_path = "s3://b/d/" + leaf;
  // With the limit lowered to 200, the leaf of 300 characters cannot fit into any one name, so
  // both the leaf and the target must be put together again from several.
  const auto chain = BuildLinkRecordNames(long_path, std::string("tt"), PosixAttributes{}, 200,
                                          200, false, kLinkSymlink, 0);
  ASSERT_GT(chain.size(), 3u);
  out.clear();
  ASSERT_TRUE(AssembleListingRecords(Listed(chain), out, false, "d"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->name(), long_path);
  EXPECT_EQ(AsLink(out, 0)->target(), "tt");

  errno = 0;
  EXPECT_TRUE(BuildLinkRecordNames("s3://b/" + std::string(1100, 'd') + "/x", std::string("t"),
                                   PosixAttributes{}, 200, 1024, false, kLinkSymlink, 0)
                  .empty());
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(LinkRecordsTest, MergeModeReportsAnchorsAsEmptyLinks) {
  const std::string area = "s3://b/d/" + std::string(kHiddenDir) + "S/";
  RecordList out;
  // The third argument switches on merge mode. An anchor without any record parts then counts as a
  // link with an empty target and time 0.
  ASSERT_TRUE(AssembleListingRecords(Listed({area + "a/b.S"}), out, true, "d"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->name(), "s3://b/d/a");
  EXPECT_EQ(AsLink(out, 0)->target(), "");
  EXPECT_EQ(out[0]->time(), 0u);
  out.clear();
  // Outside merge mode the same lone anchor yields no record, since there are no parts to take a
  // target from.
  EXPECT_FALSE(AssembleListingRecords(Listed({area + "a/b.S"}), out, false, "d"));
}

TEST(LinkRecordsTest, ShortKeyIsTheHeadOfTheDigestText) {
  // The same 17 bytes (0x20 and the 16-byte digest) as a marker name, without its pad digit.
  EXPECT_EQ(LinkRecordShortKey("name"), DirectoryMarkerName("name", 0).substr(1, 8));
}

TEST(LinkRecordsTest, IgnoresNamesItCannotRead) {
  const std::string area = "s3://b/d/" + std::string(kHiddenDir) + "S/";
  // Among these are a "b" with nothing after it, a name without a leaf and a plain object outside
  // the hidden folder. They must be passed over without stopping the assembly.
  RecordList listed = Listed({area + "x/b", area + "x/bzz", area + "x/B" + std::string(40, '~'),
                              area + "x/0" + std::string(40, '!'), area + "/", area + "12345678/b12/",
                              "s3://b/d/plain"});
  listed.push_back(Rec(area + "big/b.S", 'F', 1000, 5));  // not zero-size
  // The stale entry shows that the output list is emptied even when the assembly finds nothing and
  // returns false.
  RecordList out = {Rec("s3://b/d/stale")};
  EXPECT_FALSE(AssembleListingRecords(listed, out, false, "d"));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace tovi
