// Listing transport records, string-list packing and FILETIME conversions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/SharePersist/NFSFileTime.h"
#include "common/SharePersist/TransportRecord.h"

namespace tovi {
namespace {

using CloudList::TransportRecord;
using CloudList::TransportRecordHardLink;
using CloudList::TransportRecordStat;
using CloudList::TransportRecordSymlink;
using CloudList::TransportStat;

// Covers what transport records report about themselves, how string lists are packed into
// zero-terminated bytes, how FILETIME values convert to and from seconds and nanoseconds, and how
// NFS attribute records are filled from a stat block or copied. The record tests build pairs or
// tables of records that differ in a few fields, so an expectation shows which field decides a
// result. Everything is built in memory inside the test that uses it, so the tests depend on no
// order.
TEST(TransportRecord, FactoriesSetKindSizeAndBaseName) {
  TransportStat st;
  st.mode = S_IFREG | 0640;
  st.uid = 1000;
  st.size = 4096;
  auto file = std::make_shared<TransportRecord>('F', "s3://b/d/f", "f", "\"e1\"", 12, 5000);
  auto dir = std::make_shared<TransportRecord>('D', "s3://b/sub/", "sub/", "", 0, 0);
  auto stat = std::make_shared<TransportRecordStat>('F', "s3://b/s", "s", "", 9, st);
  auto bare_link = std::make_shared<TransportRecordSymlink>("s3://b/l", "l", "", "../target", 1);
  auto link = std::make_shared<TransportRecordSymlink>("s3://b/l2", "l2", "", st, "t", 1);
  auto original = std::make_shared<TransportRecordHardLink>(
      "s3://b/o", "o", "", st, "", 1, false, true, 0, std::vector<std::string>{"/b/p"});
  auto member = std::make_shared<TransportRecordHardLink>(
      "s3://b/m", "m", "", st, "t", 1, true, false, 0xABCDEF, std::vector<std::string>{});
  struct Case {
    const char* name;
    std::shared_ptr<TransportRecord> record;
    char kind;
    uint64_t size;
    const char* base;
    bool has_stat;
    uint32_t mode;
  };
  // Without a stat block the mode is the type bits for the kind plus 0777. With one, the block's
  // mode is taken whole, which is why "link" has kind 'S' but expects S_IFREG | 0640.
  const Case kCases[] = {
      {"file", file, 'F', 12, "f", false, S_IFREG | 0777},
      {"dir", dir, 'D', 0, "sub", false, S_IFDIR | 0777},            // one trailing "/" removed
      {"stat", stat, 'F', 4096, "s", true, S_IFREG | 0640},          // size from the block
      {"bare link", bare_link, 'S', 9, "l", false, S_IFLNK | 0777},  // size = target length
      {"link", link, 'S', 4096, "l2", true, S_IFREG | 0640},
      {"original", original, 'f', 4096, "o", true, S_IFREG | 0640},
      {"member", member, 'h', 4096, "m", true, S_IFREG | 0640},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.record->kind(), c.kind);
    EXPECT_EQ(c.record->size(), c.size);
    EXPECT_EQ(c.record->baseName(), c.base);
    EXPECT_EQ(c.record->StatInfo() != nullptr, c.has_stat);
    EXPECT_EQ(c.record->DefaultMode(), c.mode);
    EXPECT_EQ(c.record->flag1(), 0);
    EXPECT_EQ(c.record->flag2(), 0);
  }
  // A new size has to show both in size() and in the stat block, because callers can read it from
  // either place.
  stat->SetSize(7);
  EXPECT_EQ(stat->size(), 7u);
  EXPECT_EQ(stat->StatInfo()->size, 7u);
  EXPECT_EQ(original->backLinks(), std::vector<std::string>{"/b/p"});
  EXPECT_EQ(bare_link->target(), "../target");
}

TEST(TransportRecord, HashBitsAndHardLinkOriginals) {
  auto abc = std::make_shared<TransportRecord>('F', "a/bc", "bc", "", 0, 123);
  auto xbc = std::make_shared<TransportRecord>('F', "x/bc", "bc", "", 0, 123);
  auto ab = std::make_shared<TransportRecord>('F', "a/b", "b", "", 0, 123);
  // The top byte of the hash is the first character of the base name and the next byte is the
  // second, so both "bc" records share the top 16 bits 0x6263. A one-character name leaves the
  // second byte zero.
  EXPECT_EQ(abc->Hash() >> 48, xbc->Hash() >> 48);
  EXPECT_EQ(abc->Hash() >> 56, static_cast<uint64_t>('b'));
  EXPECT_EQ((abc->Hash() >> 48) & 0xFF, static_cast<uint64_t>('c'));
  EXPECT_EQ((ab->Hash() >> 48) & 0xFF, 0u);
  // Only the path differs between these two records, so it has to reach the lower 48 bits.
  EXPECT_NE(abc->Hash(), xbc->Hash());
  // The hash is stored in records: it must be the same in every process and run.
  EXPECT_EQ(abc->Hash(), std::make_shared<TransportRecord>('F', "a/bc", "bc", "", 0, 123)->Hash());
  TransportStat st;
  st.mode = S_IFREG | 0600;
  // Group hash 0 means no group: Hash() then gives the same value as a plain record with this
  // path, name and time, while HardLinkOriginalHash() still reports 0.
  auto fallback = std::make_shared<TransportRecordHardLink>("a/bc", "bc", "", st, "", 123, false,
                                                            false, 0, std::vector<std::string>{});
  EXPECT_EQ(fallback->Hash(), abc->Hash());
  EXPECT_EQ(fallback->HardLinkOriginalHash(), 0u);
  auto linked = std::make_shared<TransportRecordHardLink>("a/bc", "bc", "", st, "", 123, false,
                                                          false, 77, std::vector<std::string>{});
  EXPECT_EQ(linked->Hash(), 77u);
  EXPECT_EQ(linked->HardLinkOriginalHash(), 77u);
}

// Inode numbers: a file keeps its number when it is written or its times change (only its
// name counts), a directory has one number with or without its trailing "/", and the names of
// a hard-linked file share their group's hash.
TEST(TransportRecord, InodeNumbersFollowTheNameNotTheTime) {
  const TransportRecord before('F', "b/db", "db", "e1", 10, 1000);
  const TransportRecord after('F', "b/db", "db", "e2", 4096, 99999);
  // Etag, size and time all differ here, so the hash changes while the inode number must not.
  EXPECT_NE(before.Hash(), after.Hash());
  EXPECT_EQ(before.InodeNumber(), after.InodeNumber());
  EXPECT_NE(before.InodeNumber(), TransportRecord('F', "b/other", "other", "", 10, 1000).InodeNumber());
  EXPECT_EQ(TransportRecord('D', "b/d/", "d", "", 0, 5).InodeNumber(),
            TransportRecord('D', "b/d", "d", "", 0, 7).InodeNumber());
  TransportStat st;
  st.mode = S_IFREG | 0600;
  const TransportRecordHardLink first("b/x", "x", "", st, "", 1, false, true, 77, {"/b/y"});
  const TransportRecordHardLink further("b/y", "y", "", st, "/b/x", 2, false, false, 77, {});
  EXPECT_EQ(first.InodeNumber(), 77u);
  EXPECT_EQ(further.InodeNumber(), 77u);
}

TEST(TransportRecord, StringListPacking) {
  struct Case {
    std::vector<std::string> list;
    std::string packed;
  };
  // Each string is followed by a zero and one more zero closes the list: "a" and "bc" take 2 + 3 +
  // 1 = 6 bytes, and an empty list is the closing zero alone. The explicit lengths keep the
  // embedded zeros in the expected strings.
  const Case kCases[] = {
      {{"a", "bc"}, std::string("a\0bc\0\0", 6)},
      {{}, std::string("\0", 1)},
      {{"/x/y"}, std::string("/x/y\0\0", 6)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.packed.size());
    EXPECT_EQ(PackStringList(c.list), c.packed);
    EXPECT_EQ(PackedStringListSize(c.list), c.packed.size());
    EXPECT_EQ(UnpackStringList(c.packed.data(), c.packed.size()), c.list);
  }
  // An unterminated buffer is never read past its limit.
  const char unterminated[3] = {'a', 'b', 'c'};
  // With no zero inside the three bytes the result is empty rather than a partial "abc".
  EXPECT_TRUE(UnpackStringList(unterminated, sizeof(unterminated)).empty());
}

TEST(NFSFileTime, ConversionsBothWays) {
  uint64_t ft = 0;
  TimespecToFileTime(0, 0, &ft);
  EXPECT_EQ(ft, kFileTimeUnixEpoch);
  // FILETIME counts 100-nanosecond ticks: one second is 10000000 ticks, 500000099 ns is 5000000
  // ticks, and the remaining 99 ns are dropped, which gives 15000000.
  TimespecToFileTime(1, 500000099, &ft);
  EXPECT_EQ(ft, kFileTimeUnixEpoch + 15000000);
  int64_t sec = -1, nsec = -1;
  const uint64_t in = kFileTimeUnixEpoch + 15000000;
  FileTimeToTimespec(&in, &sec, &nsec);
  EXPECT_EQ(sec, 1);
  EXPECT_EQ(nsec, 500000000);
  const uint64_t before_1970 = kFileTimeUnixEpoch - 10000000;  // one second earlier
  FileTimeToTimespec(&before_1970, &sec, &nsec);
  EXPECT_EQ(sec, static_cast<int64_t>(static_cast<uint32_t>((~uint64_t{0} - 9999999) / 10000000)));
  // Absent input or output: nothing happens.
  sec = 5;
  FileTimeToTimespec(nullptr, &sec, &nsec);
  EXPECT_EQ(sec, 5);
  // No expectation follows because there is no output to look at; the call passes by returning
  // without writing through the null pointer.
  TimespecToFileTime(1, 1, nullptr);
}

}  // namespace
}  // namespace tovi

#include "common/SharePersist/NFSEntryCopy.h"

namespace tovi {
namespace {

TEST(NFSRecords, AttributesFromStatAndDefaults) {
  struct Case {
    uint32_t st_mode;
    uint32_t type;
    uint32_t mode;
  };
  const Case kCases[] = {
      {S_IFREG | 04755, kNfsRegular, S_IFREG | 0755},  // set-id bits are not carried
      {S_IFDIR | 0700, kNfsDirectory, S_IFDIR | 0700},
      {S_IFLNK | 0777, kNfsSymlink, S_IFLNK | 0777},
      {S_IFIFO | 0644, kNfsNone, 0644},
      {S_IFCHR | 0600, kNfsCharDevice, S_IFCHR | 0600},
      {S_IFBLK | 0600, kNfsBlockDevice, S_IFBLK | 0600},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.st_mode);
    PosixStat st;
    st.st_mode = c.st_mode;
    st.st_ino = 99;
    st.st_size = 1234;
    st.st_mtim = {7, 8};
    NFSFileAttrib a;
    a.SetFromStat(st);
    EXPECT_EQ(a.type, c.type);
    EXPECT_EQ(a.mode, c.mode);
    EXPECT_EQ(a.fileid, 99u);
    EXPECT_EQ(a.size, 1234u);
    EXPECT_EQ(a.used, 1234u);
    EXPECT_EQ(a.blocksize, 4096u);
    EXPECT_EQ(a.mtime.seconds, 7);
    EXPECT_EQ(a.mtime.nseconds, 8u);
  }
  NFSEntry bare;
  bare.fileid = 5;
  bare.name = "n";
  bare.cookie = 9;
  std::unique_ptr<NFSEntry> copy = CopyNFSEntry(&bare);
  EXPECT_EQ(copy->name, "n");
  EXPECT_EQ(copy->cookie, 9u);
  ASSERT_NE(copy->attrib, nullptr);  // a missing record becomes the default one
  EXPECT_EQ(copy->attrib->type, kNfsDirectory);
  // Unlike the modes SetFromStat produces above, the default mode carries both set-id bits (06000)
  // and no file type bits, even though the type field says directory.
  EXPECT_EQ(copy->attrib->mode, 06764u);
  EXPECT_EQ(copy->attrib->size, uint64_t{1} << 40);
  EXPECT_EQ(copy->attrib->fsid, 0x20100701u);
  // Capturing has to start before the copy is made, since the message is written during the call;
  // GetCapturedStderr then ends the capture and restores stderr.
  testing::internal::CaptureStderr();
  std::unique_ptr<NFSEntry> empty = CopyNFSEntry(nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("initialising with a NULL pointer"),
            std::string::npos);
  // A null source still yields an entry object, but one without an attribute record, whereas a
  // real entry that lacks the record gets the default one.
  EXPECT_TRUE(empty->name.empty());
  EXPECT_EQ(empty->attrib, nullptr);
}

}  // namespace
}  // namespace tovi
