// The consolidated payload in both forms: a byte vector worked out by hand, round trips
// through part names, refusal of corrupt payloads, column operations and hash truncation.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "TestSupport.h"
#include "tovifs/attributes/ConsolidatedAttributes.h"
#include "tovifs/attributes/PayloadGroups.h"
#include "tovifs/attributes/PayloadStream.h"

namespace tovi {
namespace {

using ::tovi::testing::Hex;

using testing::ParseLocation;


// Appends one entry with every column filled.
void AddEntry(Consolidation& c, Hash128 h, uint8_t bits, uint8_t mask, int16_t mode,
              uint64_t uid, uint64_t gid, int64_t ctime, int64_t mtime, int32_t acl,
              int32_t dacl, int16_t location, int64_t timestamp) {
  // Each column gets one element per call, so an index names the same entry in all of them. Where
  // the mask bit is clear the column gets its unset value (-1, or kIdNotSet for an id), whatever
  // the caller passed.
  c.hashes.push_back(h);
  c.truncated_hashes.push_back(TruncatedHash{h, bits});
  c.masks.push_back(mask);
  c.modes.push_back(mask & kMaskMode ? mode : int16_t{-1});
  c.uids.push_back(mask & kMaskUid ? uid : kIdNotSet);
  c.gids.push_back(mask & kMaskGid ? gid : kIdNotSet);
  c.ctimes.push_back(mask & kMaskCtime ? ctime : -1);
  c.mtimes.push_back(mask & kMaskMtime ? mtime : -1);
  c.acl_hashes.push_back(mask & kMaskAcl ? acl : -1);
  c.default_acl_hashes.push_back(mask & kMaskDefaultAcl ? dacl : -1);
  c.location_ids.push_back(mask & kMaskLocation ? location : int16_t{-1});
  c.timestamps.push_back(timestamp);
}

TEST(ConsolidatedPayloadTest, FormZeroOfOneModeOnlyEntryMatchesHandComputedBytes) {
  Consolidation c;
  c.timestamp = 1700000000;
  // The hash is given as 12 bits, so just its leading ABC reaches the payload. The mode 0644 is
  // octal, 0x01A4, which gives the last two bytes expected below.
  AddEntry(c, Hash128{0xABC0000000000000ull, 0}, 12, kMaskMode, 0644, 0, 0, 0, 0, 0, 0, 0, 0);
  bool ok = false;
  const std::string payload = EncodeConsolidatedPayload(c, ok);
  ASSERT_TRUE(ok);
  // N = 1; 1,700,000,000 / 300 = 5,666,666 = 56 77 6A; the hash string 0001011 (12 - 1) and
  // 1010 1011 1100 padded to 17 57 80; then a stored block (00, length 05) holding G = 0,
  // U = 0, the mask 10 and the mode 01 A4.
  EXPECT_EQ(Hex(payload), "01 56 77 6A 17 57 80 00 05 00 00 10 01 A4");
  ConsolidationPtr back = ReadConsolidatedPayload(payload, 0);
  ASSERT_EQ(back->error, 0);
  // Form 0 keeps the time in whole units of 300 s, so the remainder is lost: 5,666,666 * 300 =
  // 1,699,999,800, 200 s less than was put in.
  EXPECT_EQ(back->timestamp, 1699999800);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(back->modes[0], 0644);
  EXPECT_EQ(back->truncated_hashes[0].bits, 12);
  EXPECT_EQ(back->truncated_hashes[0].hash.high, 0xABC0000000000000ull);
  // The uid's mask bit is clear, so the reader has to restore the unset value. A 0 here would read
  // as a real user id.
  EXPECT_EQ(back->uids[0], UINT64_MAX);
  // Form 0 carries the truncated hashes alone, so code that reads it must not index the full-hash
  // column.
  EXPECT_TRUE(back->hashes.empty());
}

// Builds n entries with full 128-bit hashes. The draws inside the AddEntry call happen in an order
// the language leaves open, so a seed need not give the same values on every compiler and no test
// may depend on particular ones.
ConsolidationPtr RandomConsolidation(size_t n, int form, uint32_t seed) {
  std::mt19937_64 rng(seed);
  auto c = std::make_shared<Consolidation>();
  c->form = form;
  // This is a multiple of 300 (5,666,667 * 300), so it would survive the rounding of form 0.
  c->timestamp = 1700000100;
  for (size_t i = 0; i < n; ++i) {
    // All 256 masks can occur, so columns are filled and left out in many combinations.
    const uint8_t mask = static_cast<uint8_t>(rng());
    // The bound of 4e18 leaves room below the int64_t maximum of about 9.2e18 for the mtime, which
    // is drawn from 1000 ns before to 999 ns after the ctime.
    const int64_t ctime = static_cast<int64_t>(rng() % 4000000000000000000ull);
    AddEntry(*c, Hash128{rng(), rng()}, 128, mask, static_cast<int16_t>(rng() % 512),
             rng() % 300, rng() % 70000, ctime,
             ctime + static_cast<int64_t>(rng() % 2000) - 1000, static_cast<int32_t>(rng()),
             static_cast<int32_t>(rng()), static_cast<int16_t>(rng()),
             1700000000 + static_cast<int64_t>(rng() % 1000));
  }
  return c;
}

// One entry as a comparable row. The defaulted operator== compares all the members, so a column
// added to the payload is checked by the round trip once it is added here and in View.
struct EntryView {
  uint8_t mask;
  int16_t mode;
  uint64_t uid, gid;
  int64_t ctime, mtime;
  int32_t acl, dacl;
  int16_t location;
  int64_t timestamp;
  bool operator==(const EntryView&) const = default;
};

// Keys the entries by hash, because the writer may reorder them and a comparison by index would
// then fail. The hashes come as a separate argument since a form 0 payload read back has an empty
// hashes column.
std::map<std::pair<uint64_t, uint64_t>, EntryView> View(const Consolidation& c,
                                                        const std::vector<Hash128>& hashes) {
  std::map<std::pair<uint64_t, uint64_t>, EntryView> view;
  for (size_t i = 0; i < c.size(); ++i) {
    const uint8_t m = c.masks[i];
    // A column whose mask bit is clear is replaced by a constant, so its filler value cannot make
    // two views differ. Entry timestamps are compared in form 1 only.
    view[{hashes[i].high, hashes[i].low}] = EntryView{
        m,
        m & kMaskMode ? c.modes[i] : int16_t{-1},
        m & kMaskUid ? c.uids[i] : 0,
        m & kMaskGid ? c.gids[i] : 0,
        m & kMaskCtime ? c.ctimes[i] : -1,
        m & kMaskMtime ? c.mtimes[i] : -1,
        m & kMaskAcl ? c.acl_hashes[i] : -1,
        m & kMaskDefaultAcl ? c.default_acl_hashes[i] : -1,
        m & kMaskLocation ? c.location_ids[i] : int16_t{-1},
        c.form == 1 ? c.timestamps[i] : 0};
  }
  return view;
}

TEST(ConsolidatedPayloadTest, BothFormsRoundTripThroughPartNames) {
  for (int form : {0, 1}) {
    // One and two entries are the smallest cases. The 10,000 entries have about 160,000 bytes of
    // random hashes, far more than a single name of 1024 characters can hold, so they exercise the
    // split into many parts.
    for (size_t n : {size_t{1}, size_t{2}, size_t{10000}}) {
      SCOPED_TRACE(::testing::Message() << "form " << form << ", " << n << " entries");
      ConsolidationPtr c = RandomConsolidation(n, form, static_cast<uint32_t>(n + form));
      // This copy and the expected view must be taken before the write, which reorders the columns
      // of c in place.
      const std::vector<Hash128> hashes = c->hashes;
      const auto expected = View(*c, hashes);
      std::vector<std::string> names;
      const std::string prefix = "s3://b/d/P/";
      ASSERT_TRUE(WriteConsolidatedPayload(prefix, c, names, 100, 1024));
      ASSERT_FALSE(names.empty());
      PayloadGroup group;
      for (const std::string& name : names) {
        ASSERT_LE(name.size(), 1024u);
        // The reader gets the name without its prefix. Parts are filed under the number they
        // carry, so the order in which names arrive does not matter.
        PayloadPart part = ReadPayloadPart(name.substr(prefix.size()));
        ASSERT_NE(part.number, kFailedPart);
        group.parts[part.number] = part.data;
        group.stored_hash = part.hash;
      }
      // Join has to succeed before group.payload is read, as it is what assembles the payload from
      // the parts.
      ASSERT_TRUE(group.Join());
      ConsolidationPtr back = ReadConsolidatedPayload(group.payload, form);
      ASSERT_EQ(back->error, 0);
      ASSERT_EQ(back->size(), n);
      std::vector<Hash128> read_hashes;
      for (const TruncatedHash& t : back->truncated_hashes)
        read_hashes.push_back(t.hash);
      if (form == 1) {
        EXPECT_EQ(back->hashes, read_hashes);
      }
      EXPECT_EQ(View(*back, read_hashes), expected);
      // The writer leaves the full hashes in the written order.
      EXPECT_EQ(c->hashes, read_hashes);
    }
  }
}

TEST(ConsolidatedPayloadTest, CorruptPayloadsAreRefusedWithAnError) {
  ConsolidationPtr c = RandomConsolidation(50, 1, 5);
  bool ok = false;
  const std::string good = EncodeConsolidatedPayload(*c, ok);
  ASSERT_TRUE(ok);
  std::string oversized_block;
  {
    // A valid head of one entry, then a stored block claiming more than the buffer holds, with
    // every byte it claims present: only the size check can refuse it (a short read cannot).
    StdStringWriter w;
    w.Itf8Write(1);
    w.Itf8Write(1700000000);
    // These are the hash bytes of the hand-computed payload above, for one 12-bit hash. They keep
    // the head valid so that reading gets as far as the block.
    w.Write("\x17\x57\x80", 3);
    w.Itf8Write(0);
    // One byte over the limit is the smallest size that must be refused.
    w.Itf8Write(kPayloadBlockSize + 1);
    oversized_block = w.str() + std::string(kPayloadBlockSize + 1, 'x');
  }
  // The last 40 bytes are overwritten, not removed, so the length stays right and the damage has
  // to be noticed in the content.
  std::string bad_frame = good.substr(0, good.size() - 40) + std::string(40, '\x7F');
  // In ITF8 the bytes EF FF FF FF are 0x0FFFFFFF, a count of 268,435,455 entries, with three bytes
  // left to hold them. The reader must refuse this before it sizes its columns by the count.
  std::string huge_count("\xEF\xFF\xFF\xFF\x01\x02\x03", 7);
  struct Case {
    const char* name;
    std::string payload;
    int form;
  };
  const Case kCases[] = {
      {"entry count larger than the payload", huge_count, 1},
      {"payload cut in half", good.substr(0, good.size() / 2), 1},
      {"payload without its last byte", good.substr(0, good.size() - 1), 1},
      {"garbage in the compressed blocks", bad_frame, 1},
      {"stored block larger than the buffer", oversized_block, 1},
      {"empty payload", "", 0},
      {"read in the wrong form", good, 0},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    ::testing::internal::CaptureStdout();
    ConsolidationPtr back = ReadConsolidatedPayload(k.payload, k.form);
    // Ends the capture started above. GoogleTest allows one stdout capture at a time, so this must
    // run in each round before the next one begins.
    const std::string said = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(back->error, 1);
    // A refused payload must leave no entries behind, so a caller never sees a half-filled
    // consolidation.
    EXPECT_EQ(back->size(), 0u);
    if (k.payload == oversized_block) {  // refused by the size check, before any read
      EXPECT_NE(said.find("stored size"), std::string::npos) << said;
    }
  }
  // Every prefix of a good payload is refused or read; none crashes.
  for (size_t cut = 0; cut < good.size(); cut += 7)
    EXPECT_EQ(ReadConsolidatedPayload(good.substr(0, cut), 1)->error, 1);
}

TEST(ConsolidatedPayloadTest, MissingOrForeignPartsDoNotJoin) {
  ConsolidationPtr c = RandomConsolidation(3000, 1, 9);
  std::vector<std::string> names;
  // The limit of 300 characters a name forces several parts, and the assertion after it makes sure
  // that parts 1 and 2, used below, exist.
  ASSERT_TRUE(WriteConsolidatedPayload("p/", c, names, 0, 300));
  ASSERT_GT(names.size(), 3u);
  PayloadGroup gap, foreign;
  for (size_t i = 0; i < names.size(); ++i) {
    PayloadPart part = ReadPayloadPart(names[i].substr(2));
    // The part left out lies in the middle, so the highest part number alone cannot reveal the
    // loss.
    if (i != 1)
      gap.parts[part.number] = part.data;
    foreign.parts[part.number] = part.data;
    gap.stored_hash = foreign.stored_hash = part.hash;
  }
  // No number is missing from this group; part 2 merely has one byte too many, so the comparison
  // with the stored hash has to catch it.
  foreign.parts[2] += "x";
  EXPECT_FALSE(gap.Join());
  EXPECT_TRUE(gap.failed);
  EXPECT_FALSE(foreign.Join());
  PayloadGroup wrong_hash_size;
  // A lone part 0 leaves no gap, so what Join refuses here is the stored hash.
  wrong_hash_size.parts[0] = "abc";
  wrong_hash_size.stored_hash = "abcd";
  EXPECT_FALSE(wrong_hash_size.Join());
}

TEST(ConsolidatedPayloadTest, PartNamesFollowTheRoomLeftByThePrefix) {
  bool failed = false;
  // A prefix of 1014 characters leaves 10 of the 1024, too few for even one byte of payload. The
  // failure shows both in the empty list and in the flag.
  EXPECT_TRUE(SplitPayloadIntoPartNames("x", std::string(1014, 'p'), 0, 1024, 0, failed).empty());
  EXPECT_TRUE(failed);
  // The flag is still true from the call before, so this also checks that a successful split
  // resets it.
  std::vector<std::string> one = SplitPayloadIntoPartNames("x", "p/", 0, 1024, 0, failed);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FALSE(failed);
  PayloadPart part = ReadPayloadPart(one[0].substr(2));
  EXPECT_EQ(part.number, 0u);
  EXPECT_EQ(part.data, "x");
  // Enough parts for a two-byte part number: the numbers run without gaps.
  const std::string payload(3000, 'q');
  // A limit of 14 less the 2 characters of prefix leaves 12 for each name, so 3000 bytes need at
  // least 250 names.
  std::vector<std::string> many = SplitPayloadIntoPartNames(payload, "p/", 0, 14, 0, failed);
  ASSERT_GT(many.size(), 129u);
  std::string joined;
  for (size_t i = 0; i < many.size(); ++i) {
    PayloadPart p = ReadPayloadPart(many[i].substr(2));
    ASSERT_EQ(p.number, i);
    joined += p.data;
  }
  EXPECT_EQ(joined, payload);
  // Unreadable part texts.
  EXPECT_EQ(ReadPayloadPart("").number, kFailedPart);
  EXPECT_EQ(ReadPayloadPart("0").number, kFailedPart);
  // Three bytes hold the hash but no part number.
  EXPECT_EQ(ReadPayloadPart("01E8=r").number, kFailedPart);
}

TEST(ConsolidatedPayloadTest, ColumnOperations) {
  PosixAttributes r;
  r.record_hash = Hash128::ToBytes(Hash128{1, 2});
  r.mask = 0x7F;
  // The value includes the file type bits of a regular file. As a whole it is 33,188, more than an
  // int16_t column can hold, and the permission bits 0644 alone are kept.
  r.st_mode = 0100644;
  r.st_uid = 1000;
  r.st_ctim = {10, 5};
  r.acl_hash = "\x01\x02\x03\x04";
  // This record has no hash of its own. It is folded into the record before it in the list, which
  // is why two records give one entry, and its mtime replaces that of r.
  PosixAttributes amend;
  amend.mask = kMaskMtime;
  amend.st_mtim = {20, 0};
  ConsolidationPtr c = BuildConsolidatedAttributes({r, amend}, false);
  ASSERT_EQ(c->size(), 1u);
  EXPECT_EQ(c->masks[0], 0x7F);
  EXPECT_EQ(c->uids[0], kIdNotSet);  // ids dropped, mask kept
  EXPECT_EQ(c->modes[0], 0644);
  // Times are kept in nanoseconds: 20 s * 1,000,000,000.
  EXPECT_EQ(c->mtimes[0], 20000000000);
  // The four bytes of the ACL hash are read with the first as the highest, and EntryToRecord has
  // to write them back in the same order.
  EXPECT_EQ(c->acl_hashes[0], 0x01020304);
  PosixAttributes back = EntryToRecord(*c, 0);
  EXPECT_EQ(back.st_mode, 0644);
  EXPECT_EQ(back.st_ctim, (AttributeTime{10, 5}));
  EXPECT_EQ(back.acl_hash, "\x01\x02\x03\x04");
  EXPECT_EQ(back.record_hash, r.record_hash);

  Consolidation ids;
  for (uint64_t uid : {1000, 0, 1000})
    AddEntry(ids, Hash128{uid, 0}, 128, kMaskUid, 0, uid, 0, 0, 0, 0, 0, 0, 0);
  BuildIdTables(ids);
  // The table is sorted and free of duplicates, and an index is a position in it: 1000 is at 1 and
  // 0 is at 0, so the ids 1000, 0, 1000 become 1, 0, 1.
  EXPECT_EQ(ids.uid_table, (std::set<uint32_t>{0, 1000}));
  EXPECT_EQ(ids.uid_indexes, (std::vector<int32_t>{1, 0, 1}));
  // Index 2 is past the end of a table of two. One bad index empties the whole result, so callers
  // must not expect a partial one.
  EXPECT_TRUE(ResolveIdIndexes({0, 2}, {5, 6}).empty());
  // The index -1 stands for an id that is not set and resolves without a look at the table.
  EXPECT_EQ(ResolveIdIndexes({-1, 1}, {5, 6}), (std::vector<uint64_t>{UINT64_MAX, 6}));
}

TEST(ConsolidatedPayloadTest, PrefixLengthsTellObjectsApart) {
  const uint64_t a = 0x1234500000000000ull;
  const uint64_t b = 0x1234580000000000ull;  // agrees with a in the first 20 bits
  const uint64_t c = 0x9000000000000000ull;  // differs from both in the first bit
  // a and b share 20 bits, so both need 21. One bit would set c apart, but the minimum of 12 given
  // here raises it to 12.
  std::vector<TruncatedHash> lengths = ComputePrefixLengths(
      {{{a, 1}, 128}, {{b, 2}, 128}, {{c, 3}, 128}}, 12);
  ASSERT_EQ(lengths.size(), 3u);
  EXPECT_EQ(lengths[0].bits, 21);
  EXPECT_EQ(lengths[1].bits, 21);
  EXPECT_EQ(lengths[2].bits, 12);
  // No length can tell equal hashes apart, and the empty result reports that.
  EXPECT_TRUE(ComputePrefixLengths({{{a, 1}, 128}, {{a, 1}, 128}}, 12).empty());
  // Lengths are rounded up to whole bytes: 13 bits take 2.
  EXPECT_EQ(PrefixBytes({{{a, 1}, 13}})[0].second.size(), 2u);
  EXPECT_EQ(PrefixBytes({{{a, 1}, 128}})[0].second.size(), 16u);

  // TruncateHashes over a listing: the only file gets 12 bits, a directory keeps 128, and a
  // second run on the same listing changes nothing.
  RecordList listing = {testing::Rec("s3://b/d/file"), testing::Rec("s3://b/d/sub/", 'D')};
  Consolidation cons;
  for (const auto& rec : listing) {
    // Entries are matched to the listing by this hash, so it must be computed from the same name
    // with the same parser.
    const Hash128 h = LocationHash(ParseLocation(rec->name()));
    AddEntry(cons, h, 128, kMaskMode, 0644, 0, 0, 0, 0, 0, 0, 0, 0);
  }
  EXPECT_EQ(TruncateHashes(cons, ParseLocation, listing), 0);
  EXPECT_EQ(cons.truncated_hashes[0].bits, 12);
  EXPECT_EQ(cons.truncated_hashes[1].bits, 128);
  EXPECT_EQ(TruncateHashes(cons, ParseLocation, listing), 1);
  // An empty listing gives a result of its own, distinct from 0 for changed and 1 for nothing to
  // change.
  EXPECT_EQ(TruncateHashes(cons, ParseLocation, {}), 3);
}

}  // namespace
}  // namespace tovi
