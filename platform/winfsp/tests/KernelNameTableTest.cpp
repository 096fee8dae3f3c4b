// The table of names handed to the kernel: its packed lists, what a complete listing drops and
// keeps, the move of a renamed directory's names, and its bound.
#include "platform/winfsp/KernelNameTable.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tovi {
namespace {

// Exercises the packed name list by itself and then the table that keeps such lists per directory.
// The table tests follow one protocol: note names, take a mark when a listing begins, then hand
// the finished listing and the mark to Relist, which returns the names to drop and replaces the
// stored list. Decoded, Relist and Note turn this into plain vectors, where a trailing slash
// stands for a directory. The later tests cover marks that have gone stale, moves of whole
// subtrees and the byte bound.
std::vector<std::pair<std::string, size_t>> Decoded(const PackedNames& names) {
  std::vector<std::pair<std::string, size_t>> out;
  names.ForEach([&](std::string_view noted, size_t offset) { out.emplace_back(noted, offset); });
  return out;
}

TEST(PackedNamesTest, GivesBackEveryNameAsAppendedAndWhereItStarts) {
  const std::string long_a(300, 'a');
  struct Case {
    const char* what;
    std::vector<std::string> names;
  };
  const Case kCases[] = {
      {"one", {"file"}},
      {"sorted names sharing a prefix", {"entry-0000009", "entry-0000010", "entry-0000011"}},
      {"nothing shared", {"abc", "xyz", "q"}},
      {"a name that begins the one before", {"abcdef", "abc", "ab", "abcdefgh"}},
      {"a name noted twice and a directory's mark", {"d/", "d/", "d", "d/", "e"}},
      {"longer shares than one byte counts", {long_a + "1", long_a + "2", long_a, "a"}},
      {"bytes of other scripts", {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9s", "\xe2\x82\xac"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    PackedNames names;
    std::vector<size_t> starts;
    for (const std::string& name : c.names) {
      // SizeWith must foretell the exact size after the append, and the size before it is the
      // offset that ForEach later reports for this name.
      const size_t expected = names.SizeWith(name);
      starts.push_back(names.size());
      names.Append(name);
      EXPECT_EQ(names.size(), expected);
    }
    const auto decoded = Decoded(names);
    ASSERT_EQ(decoded.size(), c.names.size());
    for (size_t i = 0; i < decoded.size(); ++i) {
      EXPECT_EQ(decoded[i].first, c.names[i]) << i;
      EXPECT_EQ(decoded[i].second, starts[i]) << i;
    }
  }
}

TEST(PackedNamesTest, ANameCostsWhatItDoesNotShareWithTheOneBefore) {
  PackedNames names;
  names.Append("entry-0000009");
  // Nothing precedes the first name, so its 13 bytes are stored whole, with two bytes of overhead.
  EXPECT_EQ(names.size(), 1u + 13u + 1u);
  names.Append("entry-0000010");  // shares "entry-00000"
  // Eleven of the 13 bytes are shared, so just "10" and the two bytes of overhead are added,
  // giving 19.
  EXPECT_EQ(names.size(), 15u + 1u + 2u + 1u);
  names.Append("entry-0000010/");
  // The whole previous name is shared and the slash is the one new byte, giving 22.
  EXPECT_EQ(names.size(), 19u + 1u + 1u + 1u);
}

// A listing of `shown` names (a trailing "/" marks a directory).
std::vector<std::pair<std::string, bool>> Relist(KernelNameTable* table, const std::string& dir,
                                                 const KernelNameTable::Mark& mark,
                                                 const std::vector<std::string>& shown) {
  // The callback returns a view into `shown`, which outlives the call, and reports the kind
  // through the pointer. The slash is cut off because the table takes the bare name and the flag
  // apart.
  return table->Relist(dir, mark, shown.size(), [&](size_t i, bool* directory) {
    std::string_view name = shown[i];
    *directory = name.ends_with('/');
    return *directory ? name.substr(0, name.size() - 1) : name;
  });
}

// Splits the trailing slash into the directory flag, the reverse of how NamesOf writes names back
// in the expectations.
void Note(KernelNameTable* table, const std::string& dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const bool directory = name.ends_with('/');
    table->Note(dir, directory ? name.substr(0, name.size() - 1) : name, directory);
  }
}

// The expected lists are ordered: shown names come first in listing order, then names noted after
// the mark. With x and y noted, x noted again during the listing and y shown, the result is y, x
// and nothing is dropped.
TEST(KernelNameTableTest, ACompleteListingDropsOnlyNamesNotedBeforeItThatItLeavesOut) {
  using Gone = std::vector<std::pair<std::string, bool>>;
  struct Case {
    const char* what;
    std::vector<std::string> before;  // noted before the listing began
    std::vector<std::string> during;  // noted after it began
    std::vector<std::string> shown;
    Gone gone;
    std::vector<std::string> after;  // the directory's names then
  };
  const Case kCases[] = {
      {"a file left out", {"a", "b"}, {}, {"a"}, {{"b", false}}, {"a"}},
      {"a directory left out", {"d/", "f"}, {}, {"f"}, {{"d", true}}, {"f"}},
      {"everything left out", {"a", "b/"}, {}, {}, {{"a", false}, {"b", true}}, {}},
      {"a name noted twice is dropped once", {"x", "x", "y"}, {}, {"y"}, {{"x", false}}, {"y"}},
      {"a name made during the listing stays", {"a"}, {"n"}, {"a"}, {}, {"a", "n"}},
      {"a name made again during the listing stays", {"x", "y"}, {"x"}, {"y"}, {}, {"y", "x"}},
      {"the listing's names replace those noted", {"a", "a"}, {}, {"a", "c/", "b"}, {},
       {"a", "c/", "b"}},
      {"dot entries and empty names are no names", {"a"}, {}, {".", "..", "", "a"}, {}, {"a"}},
      {"nothing noted before", {}, {}, {"a", "b"}, {}, {"a", "b"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    KernelNameTable table(1 << 20);
    Note(&table, "/dir", c.before);
    // The mark has to be taken between the two groups, since it is what separates names the
    // listing can judge from names that came too late for it.
    const KernelNameTable::Mark mark = table.MarkOf("/dir");
    Note(&table, "/dir", c.during);
    EXPECT_EQ(Relist(&table, "/dir", mark, c.shown), c.gone);
    EXPECT_EQ(table.NamesOf("/dir"), c.after);
    // A directory whose list ends up empty is no longer counted.
    EXPECT_EQ(table.Directories(), c.after.empty() ? 0u : 1u);
  }
}

// Each case changes the list between taking the mark and using it. The final listing leaves out
// "b", which a mark still in force would report as gone, so an empty result shows that the mark
// was recognised as stale.
TEST(KernelNameTableTest, AListingBegunBeforeTheListWasRebuiltDropsNothing) {
  struct Case {
    const char* what;
    void (*between)(KernelNameTable*);
  };
  const Case kCases[] = {
      {"another listing rebuilt the list",
       [](KernelNameTable* table) {
         Relist(table, "/dir", table->MarkOf("/dir"), {"a", "b"});
       }},
      {"the directory was moved away and back",
       [](KernelNameTable* table) {
         // The names end up under the same path as before, yet a mark from before the first move
         // must not match them.
         table->Move("/dir", "/other");
         table->Move("/other", "/dir");
       }},
      {"the table was emptied at its bound",
       [](KernelNameTable* table) {
         // Putting the current byte count in the name makes the fillers differ. The loop ends at
         // or past the 4096-byte bound, so the Note after it is the one that meets a full table.
         while (table->Bytes() < (1u << 12)) {
           table->Note("/filler", "a-long-name-that-fills-the-table-" +
                                      std::to_string(table->Bytes()), false);
         }
         table->Note("/dir", "a", false);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    KernelNameTable table(1 << 12);
    Note(&table, "/dir", {"a", "b"});
    const KernelNameTable::Mark mark = table.MarkOf("/dir");
    c.between(&table);
    EXPECT_TRUE(Relist(&table, "/dir", mark, {"a"}).empty());
  }
}

TEST(KernelNameTableTest, ARenamedDirectoryTakesItsNamesAndThoseBelowIt) {
  KernelNameTable table(1 << 20);
  Note(&table, "/a", {"x", "sub/"});
  Note(&table, "/a/sub", {"deep"});
  Note(&table, "/ab", {"beside"});          // not below /a
  Note(&table, "/b", {"replaced"});         // the rename's target goes with its names
  // "/a" and "/b" are equally long, so the moved paths cost the same as before and the later drop
  // in bytes comes from the replaced names.
  const size_t bytes = table.Bytes();
  table.Move("/a", "/b");
  EXPECT_TRUE(table.NamesOf("/a").empty());
  EXPECT_TRUE(table.NamesOf("/a/sub").empty());
  EXPECT_EQ(table.NamesOf("/b"), (std::vector<std::string>{"x", "sub/"}));
  EXPECT_EQ(table.NamesOf("/b/sub"), (std::vector<std::string>{"deep"}));
  EXPECT_EQ(table.NamesOf("/ab"), (std::vector<std::string>{"beside"}));
  // The three are /b, /b/sub and /ab.
  EXPECT_EQ(table.Directories(), 3u);
  EXPECT_LT(table.Bytes(), bytes);
  // A listing of the moved directory begun after the move drops what it leaves out there.
  const KernelNameTable::Mark mark = table.MarkOf("/b");
  EXPECT_EQ(Relist(&table, "/b", mark, {"sub/"}),
            (std::vector<std::pair<std::string, bool>>{{"x", false}}));
  // A directory that holds no names of its own moves nothing.
  table.Move("/nothing", "/b");
  EXPECT_EQ(table.NamesOf("/b"), (std::vector<std::string>{"sub/"}));
}

TEST(KernelNameTableTest, StaysWithinItsBoundAndCountsWhatItHolds) {
  const size_t limit = 64 << 10;
  KernelNameTable table(limit);
  char name[32];
  for (int i = 0; i < 100000; ++i) {
    std::snprintf(name, sizeof(name), "entry-%07d", i);
    // The names rise within each of the seven directories, and every third one is noted as a
    // directory.
    table.Note("/dir" + std::to_string(i % 7), name, i % 3 == 0);
    // At most one name and one directory's share past the bound.
    ASSERT_LE(table.Bytes(), limit + KernelNameTable::kDirectoryShare + 64) << i;
  }
  // Listings that leave every directory empty give back every byte counted.
  for (int d = 0; d < 7; ++d) {
    const std::string dir = "/dir" + std::to_string(d);
    // An empty listing with a fresh mark leaves out every name, so the directory itself goes too.
    Relist(&table, dir, table.MarkOf(dir), {});
  }
  EXPECT_EQ(table.Directories(), 0u);
  EXPECT_EQ(table.Bytes(), 0u);
  // A full table keeps the names of a directory it holds, and takes no new directory in.
  KernelNameTable full(256);
  full.Note("/kept", "a", false);
  // The size is checked before each Note, so no name is added once the bound is reached, and the
  // directory still holds its names when Relist runs.
  while (full.Bytes() < 256) {
    full.Note("/kept", "name-" + std::to_string(full.Bytes()), false);
  }
  Relist(&full, "/kept", full.MarkOf("/kept"), {"b", "c"});
  EXPECT_EQ(full.NamesOf("/kept"), (std::vector<std::string>{"b", "c"}));
}

}  // namespace
}  // namespace tovi
