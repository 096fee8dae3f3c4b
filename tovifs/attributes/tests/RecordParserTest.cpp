// ParseRecords over a hidden listing that holds every stored record kind, and the dump text of
// one mapping.
#include "tovifs/attributes/RecordParser.h"

#include <gtest/gtest.h>

#include <sstream>

#include "TestSupport.h"
#include "tovifs/attributes/HiddenObjects.h"
#include "tovifs/attributes/LinkRecords.h"

namespace tovi {
namespace {

using ::tovi::testing::ParseLocation;
using ::tovi::testing::Rec;

// Builds hidden object names with the encoders of the library, wraps them in listing records and
// hands them to ParseRecords, so the parser is checked against what the encoders write and no
// store is needed. The attribute data travels in the names alone. Parsed records are looked up by
// the byte form of the location hash, while mappings are looked up by the hash itself. The last
// test skips the parser and checks the dump text of a mapping filled by hand.
const std::string kDir = "s3://b/d/";
const std::string kHidden = kDir + std::string(kHiddenDir);

std::string HashOf(const std::string& location) {
  return Hash128::ToBytes(LocationHash(ParseLocation(location)));
}

// A ctime_sec of 0 leaves kMaskCtime out, so it means "no ctime" here and not the epoch. Every
// record gets the same timestamp_nsec, so two records of one object differ in age by ctime alone.
PosixAttributes Record(const std::string& location, uint16_t mode, int64_t ctime_sec) {
  PosixAttributes r;
  r.record_hash = HashOf(location);
  r.st_mode = mode;
  r.mask = kMaskMode | (ctime_sec ? kMaskCtime : 0);
  r.st_ctim = {ctime_sec, 0};
  r.timestamp_nsec = 1700000000LL * 1000000000;
  return r;
}

TEST(RecordParserTest, MergesEveryStoredRecordKind) {
  RecordList listing = {Rec(kDir + "f1"), Rec(kDir + "f2"), Rec(kDir + "f3"), Rec(kDir + "sub/", 'D')};
  RecordList hidden;
  auto add = [&hidden](const std::string& name) { hidden.push_back(Rec(name, 'F', 1700000500000)); };

  // The directory's consolidation: f1 with ctime 50 s (mode 0600), f3 (mode 0700).
  PosixAttributes c1 = Record(kDir + "f1", 0600, 50);
  PosixAttributes c3 = Record(kDir + "f3", 0700, 0);
  ConsolidationPtr cons = BuildConsolidatedAttributes({c1, c3}, true);
  // The hashes are cut against the same listing that ParseRecords receives below, and before the
  // payload is written from cons.
  ASSERT_EQ(TruncateHashes(*cons, ParseLocation, listing), 0);
  cons->timestamp = 1700000000;
  cons->form = 0;
  std::vector<std::string> names;
  ASSERT_TRUE(WriteConsolidatedPayload(kHidden + "M/", cons, names, 0, 1024));
  for (const auto& n : names)
    add(n);
  // A single record of f1 with ctime 100 s: applied after the consolidation entry.
  PosixAttributes s1 = Record(kDir + "f1", 0644, 100);
  // The marker comes back as key and part, which form a full name only behind kHidden;
  // EncodeAttributePayloadParts below takes kHidden itself and returns full names.
  for (const auto& [key, part] : EncodeAttributeMarker(s1, 0, 0, 1024, false))
    add(kHidden + key + part);
  // A partial consolidation naming f2 (mode 0640, ACL WXYZ) and an object that is not listed.
  PosixAttributes p2 = Record(kDir + "f2", 0640, 70);
  // Record() sets bits for mode and ctime at most, so the ACL bit is added by hand to go with the
  // hash.
  p2.mask |= kMaskAcl;
  p2.acl_hash = "WXYZ";
  PosixAttributes gone = Record(kDir + "gone", 0711, 70);
  for (const auto& n : EncodeAttributePayloadParts({p2, gone}, kHidden, 0, 1024))
    add(n);
  // The ACL that f2 names, and a symbolic link of the directory.
  for (const auto& part : BuildSingleAttributePayload(AclPayload("u::rw-"), 0, "WXYZ", 0, 1024))
    add(kHidden + "A/" + part);
  for (const auto& n : BuildLinkRecordNames("s3://b/d/link", std::string("f1"), PosixAttributes{},
                                            200, 1024, false, kLinkSymlink, 0))
    add(n);
  add(kHidden + "P/0zzz");  // garbage

  PosixRecordMap result;
  AclMap acls;
  RecordList links;
  PosixMappings mappings;
  ErrorList errors;
  ParseRecords(result, ParseLocation, hidden, listing, acls, links, kDir, &mappings, &errors);

  // operator[] on the map would insert a default record for a missing key, so presence is asserted
  // before the entry is read.
  ASSERT_EQ(result.count(HashOf(kDir + "f1")), 1u);
  const PosixAttributes& f1 = result[HashOf(kDir + "f1")];
  // The single record (ctime 100 s, mode 0644) wins over the consolidation entry (ctime 50 s, mode
  // 0600).
  EXPECT_EQ(f1.st_mode, 0644);
  EXPECT_EQ(f1.st_ctim.sec, 100);
  EXPECT_EQ(f1.persisted, kPersistedFromStore);
  EXPECT_EQ(f1.st_uid, kIdNotSet);
  const PosixAttributes& f2 = result[HashOf(kDir + "f2")];
  EXPECT_EQ(f2.st_mode, 0640);
  EXPECT_EQ(f2.acl_hash, "WXYZ");
  EXPECT_EQ(result[HashOf(kDir + "f3")].st_mode, 0700);
  EXPECT_EQ(result.count(HashOf(kDir + "gone")), 1u);
  // The four are f1, f2, f3 and gone. The subdirectory has no stored record, and the link and the
  // ACL text land in their own containers.
  EXPECT_EQ(result.size(), 4u);
  EXPECT_EQ(acls["WXYZ"], "u::rw-");

  ASSERT_EQ(links.size(), 1u);
  auto* link = dynamic_cast<CloudList::TransportRecordSymlink*>(links[0].get());
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->name(), "s3://b/d/link");
  // The target is returned as it was given, not resolved against the directory.
  EXPECT_EQ(link->target(), "f1");

  // The garbage name costs one error, and the records around it are still parsed.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].second, "Failed to parse partial consolidation file");

  const PosixMapping& m1 = mappings[LocationHash(ParseLocation(kDir + "f1"))];
  EXPECT_EQ(m1.uri, "d/f1");
  ASSERT_EQ(m1.inputs.size(), 2u);
  // The inputs stand in the reverse of the order they were applied: the single record comes first
  // although it was applied last.
  EXPECT_EQ(m1.inputs[0].source_type, AttributeSourceType::SINGLE);
  EXPECT_EQ(m1.inputs[1].source_type, AttributeSourceType::CONSOLIDATED);
  // An object that is missing from the listing keeps its record, but its mapping has no path to
  // show.
  EXPECT_EQ(mappings[LocationHash(ParseLocation(kDir + "gone"))].uri, "UNMAPPED");
}

TEST(RecordParserTest, MaskZeroResetsAndAclLengthsAreBounded) {
  RecordList listing = {Rec(kDir + "f")};
  RecordList hidden;
  PosixAttributes first = Record(kDir + "f", 0644, 10);
  first.mask |= kMaskMtime;
  first.st_mtim = {11, 0};
  PosixAttributes later = Record(kDir + "f", 0600, 30);
  // Each record is encoded in a call of its own, which gives two separate partial consolidations
  // for the same object.
  for (const PosixAttributes* r : {&first, &later})
    for (const auto& n : EncodeAttributePayloadParts({*r}, kHidden, 0, 1024))
      hidden.push_back(Rec(n));
  // A removal record (mask 0) dated 20 s, between the two.
  PosixAttributes reset;
  reset.record_hash = first.record_hash;
  reset.timestamp_nsec = 20LL * 1000000000;
  // The listing time of 25000 ms is 25 s, so both it and the 20 s in the record fall between the
  // ctimes of 10 s and 30 s.
  for (const auto& [key, part] : EncodeAttributeMarker(reset, 0, 0, 1024, true))
    hidden.push_back(Rec(kHidden + key + part, 'F', 25000));
  // An ACL of 4 bytes claiming 10 bytes of text, and one shorter than its length field.
  for (const auto& part :
       BuildSingleAttributePayload(std::string("\x0A\x00\x00\x00", 4), 0, "AAAA", 0, 1024))
    hidden.push_back(Rec(kHidden + "A/" + part));
  // The literal ends at its first zero byte when it becomes a string, so the payload is one byte,
  // less than the four of a length field.
  for (const auto& part : BuildSingleAttributePayload("\x02\x00", 0, "BBBB", 0, 1024))
    hidden.push_back(Rec(kHidden + "A/" + part));

  PosixRecordMap result;
  AclMap acls;
  RecordList links;
  // Mappings and errors are optional outputs; null turns them off.
  ParseRecords(result, ParseLocation, hidden, listing, acls, links, kDir, nullptr, nullptr);
  ASSERT_EQ(result.size(), 1u);
  const PosixAttributes& f = result.begin()->second;
  EXPECT_EQ(f.st_mode, 0600);
  EXPECT_EQ(f.st_mtim.sec, 0);  // lost with the reset
  EXPECT_EQ(acls.count("AAAA"), 1u);
  // A length larger than the text present yields an empty ACL that stays in the map, whereas a
  // payload too short for the length field adds no entry.
  EXPECT_EQ(acls["AAAA"], "");
  EXPECT_EQ(acls.count("BBBB"), 0u);
}

TEST(RecordParserTest, DumpsOneMapping) {
  PosixMapping m;
  // The quote, the tab and the byte FF are dumped as \x22, \x09 and \xff; the backslash passes
  // through as it is.
  m.uri = "d/\"a\tb\xFF\\";
  PosixMappingInput in;
  in.source_type = AttributeSourceType::SINGLE_PART;
  in.sources = {"s3://b/d/x", "s3://b/d/y"};
  in.attributes.mask = 31;
  in.attributes.timestamp_nsec = -5;
  in.attributes.record_hash = std::string("A\x01", 2);
  in.attributes.acl_hash = "WXYZ";
  in.attributes.location_id = 7;
  in.attributes.persisted = 129;
  in.attributes.st_mode = 0x81A4;
  in.attributes.st_uid = 4294967295u;
  in.attributes.st_gid = 0;
  // Nanoseconds are dumped as a plain number without padding: 5 gives ".5" and 500000000 gives
  // ".500000000".
  in.attributes.st_mtim = {1700000000, 5};
  in.attributes.st_ctim = {1, 500000000};
  m.inputs.push_back(in);
  PosixMappingInput odd;
  // A value without a name leaves the source_type text empty, without quotes.
  odd.source_type = static_cast<AttributeSourceType>(9);
  m.inputs.push_back(odd);
  std::ostringstream out;
  DumpAttributeRecords(m, out);
  // The dump switches to hexadecimal for the mask and octal for the mode. Were the stream left
  // that way, 17 would print as 11 or 21.
  out << 17;  // left in decimal
  EXPECT_EQ(out.str(),
            "  - uri: \"d/\\x22a\\x09b\\xff\\\"\n"
            "    inputs:\n"
            "     - source_type: \"SINGLE_PART\"\n"
            "       attributes:\n"
            "         mask: 0x1f\n"
            "         timestamp_nsec: -5\n"
            "         record_hash: \"A\\x01\"\n"
            "         acl_hash: \"WXYZ\"\n"
            "         default_acl_hash: \"\"\n"
            "         location_id: 7\n"
            "         persisted: 129\n"
            "         cloud_metadata_written: 0\n"
            "         st_mode: 0100644\n"
            "         st_uid: 4294967295\n"
            "         st_gid: 0\n"
            "         st_atim: 0.0\n"
            "         st_mtim: 1700000000.5\n"
            "         st_ctim: 1.500000000\n"
            "         sources:\n"
            "         - \"s3://b/d/x\"\n"
            "         - \"s3://b/d/y\"\n"
            "     - source_type: \n"
            "       attributes:\n"
            "         mask: 0x0\n"
            "         timestamp_nsec: 0\n"
            "         record_hash: \"\"\n"
            "         acl_hash: \"\"\n"
            "         default_acl_hash: \"\"\n"
            "         location_id: 0\n"
            "         persisted: 0\n"
            "         cloud_metadata_written: 0\n"
            "         st_mode: 00\n"
            "         st_uid: 0\n"
            "         st_gid: 0\n"
            "         st_atim: 0.0\n"
            "         st_mtim: 0.0\n"
            "         st_ctim: 0.0\n"
            "         sources:\n"
            "17");
}

}  // namespace
}  // namespace tovi
