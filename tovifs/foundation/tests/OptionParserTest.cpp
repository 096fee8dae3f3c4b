// The option-string grammar: value tables, sizes, tag forms, quotes, the state words `off`,
// `reset` and `delta`, the delta merge, and the option set's instances and list helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tovifs/foundation/OptionParser.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/tests/FoundationTestUtil.h"

namespace tovi {
namespace {

using testing_util::EnvGuard;
using testing_util::ScratchDir;

// Entries have the form number=word, with a colon on both sides, including before the first and
// after the last, so a whole word can be told from part of one. Number 7 has two entries, so
// copycloudall and default give the same result.
constexpr char kHardlinkTable[] =
    ":0=off:1=virtual:2=copyvirt:3=symcloudvirt:4=symcloudall:5=copycloudvirt:"
    "6=copycloudnocross:7=copycloudall:7=default:";

TEST(OptionParserTest, LookupValueWordTakesWholeWordsAndDigits) {
  struct Case {
    const char* word;
    int expected;  // -1 = fails
  };
  // The failing rows are near misses. "cloudall" and "all" are only tails of listed words, "8" has
  // no entry, and "Virtual" differs in case. "1=virtual" and "off:" do occur in the table text, so
  // a plain substring search would wrongly accept them.
  const Case kCases[] = {
      {"copycloudall", 7}, {"default", 7}, {"virtual", 1}, {"3", 3}, {"0", 0},
      {"cloudall", -1},    {"all", -1},    {"8", -1},      {"", -1}, {"Virtual", -1},
      {"1=virtual", -1},   {"off:", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.word);
    auto got = LookupValueWord(c.word, kHardlinkTable, "hardlink", false);
    // No entry in the table is negative, so -1 can stand for a failed lookup.
    EXPECT_EQ(got.value_or(-1), c.expected);
  }
  ::testing::internal::CaptureStderr();
  // A null word fails like an unknown one. With the last argument true the failure is also
  // printed, with a placeholder for the word and the whole table as the hint.
  EXPECT_FALSE(LookupValueWord(nullptr, kHardlinkTable, "hardlink", true));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string("TOVI_OPTIONS: tag 'hardlink' ignored: <null string> - did not match "
                        "possible keywords in ") +
                kHardlinkTable + ".\n");
}

TEST(OptionParserTest, ParseSizeValueScalesByTheFirstSuffixCharacter) {
  struct Case {
    const char* text;
    int64_t expected;
  };
  // The number's base follows its prefix: 0x10k is 16 * 1024 = 16384, and 010 is octal 8. Only the
  // first character after the digits scales, so 1kb is 1024, while an unknown suffix as in 10x
  // leaves 10. Text without digits gives -1, the same result as a literal -1. 16E would be 16 *
  // 2^60 = 2^64, so it saturates at INT64_MAX, as does a number too long before any scaling.
  const Case kCases[] = {
      {"10k", 10240},
      {"10K", 10240},
      {"10", 10},
      {"3b", 3},
      {"1m", 1048576},
      {"1G", 1073741824},
      {"1p", 1125899906842624},
      {"1e", 1152921504606846976},
      {"0x10k", 16384},
      {"010", 8},
      {"10x", 10},
      {"1kb", 1024},
      {"-1", -1},
      {"k", -1},
      {"", -1},
      {"16E", INT64_MAX},
      {"99999999999999999999", INT64_MAX},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseSizeValue("tag", c.text, false), c.expected);
  }
}

TEST(OptionParserTest, OffSwitchesTheModeAndAnEmptyStringSwitchesItBack) {
  OptionSet::Instance();  // the value of `off` is read once the global instance exists
  OptionSet set;
  set.set_scratch(true);
  set.ParseOptions("off", false, true);
  EXPECT_EQ(set.mode, kOptionModeOff);
  set.ParseOptions("", false, true);
  EXPECT_EQ(set.mode, kOptionModeActive);
  // Tags after off in the same string still take effect, so loglevel must change although the mode
  // is now off.
  set.ParseOptions("off=flush loglevel=2", false, true);
  EXPECT_EQ(set.mode, kOptionModeOff);
  EXPECT_EQ(set.off_command, "flush");
  EXPECT_EQ(set.loglevel, 2);
  // The tag name matches in any case. The value reset is not stored as a command; it puts the
  // fields back to their defaults, which also drops the loglevel=2 parsed just before it.
  set.ParseOptions("loglevel=2 OFF=reset", false, true);
  EXPECT_EQ(set.loglevel, 0);
  EXPECT_EQ(set.off_command, "");
}

TEST(OptionParserTest, OffRunsTheCoreCommandOnlyWhenActive) {
  OptionSet::Instance();  // the value of `off` is read once the global instance exists
  std::vector<std::string> commands;
  OptionCoreHooks hooks;
  // The lambda holds a reference to the local vector, so the hooks have to be replaced before this
  // test returns.
  hooks.handle_command = [&](const std::string& text) {
    commands.push_back(text);
  };
  SetOptionCoreHooks(hooks);
  OptionSet set;  // not scratch: the core's command runs
  set.ParseOptions("off=clear", false, true);
  set.ParseOptions("off=again", false, true);  // already off: not run
  // Going back to active makes the next off a real change of mode again, so its command runs.
  set.ParseOptions("", false, true);
  set.ParseOptions("off", false, true);
  set.ParseOptions("off=other", false, false);  // apply off: not run
  SetOptionCoreHooks({});
  // The bare off passes an empty command, which is why the second entry is an empty string.
  EXPECT_EQ(commands, (std::vector<std::string>{"clear", ""}));
}

TEST(OptionParserTest, ResetLoadsDefaultsAndTheResetFile) {
  ScratchDir dir;
  // A relative reset file name is looked up in this directory; the full path is checked below
  // through reset_path.
  EnvGuard config("TOVI_CONFIG_HOME", dir.path());
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before the parser opens it.
  std::ofstream(dir.Sub("reset.opts")) << "loglevel=4\nhardlink=virtual\n";

  OptionSet set;
  set.set_scratch(true);
  set.ParseOptions("reset=reset.opts", false, true);
  EXPECT_EQ(set.loglevel, 4);
  EXPECT_EQ(set.hardlink, kHardlinkVirtual);
  EXPECT_EQ(set.reset_path, dir.path() + "/reset.opts");
  // A plain reset applies once and leaves kind 0, whereas "+reset" below sets kind 1 and stays in
  // force for later strings.
  EXPECT_EQ(set.reset_kind, 0);

  // "+reset": every later string starts from the defaults plus the reset file.
  set.ParseOptions(("+reset=" + dir.Sub("reset.opts") + " uid=5").c_str(), false, true);
  EXPECT_EQ(set.reset_kind, 1);
  EXPECT_EQ(set.uid, 5);
  set.ParseOptions("gid=6", false, true);
  // The uid=5 from the previous string is gone because this string began again from the defaults;
  // loglevel is still 4 because the reset file supplies it.
  EXPECT_EQ(set.uid, -1);
  EXPECT_EQ(set.gid, 6);
  EXPECT_EQ(set.loglevel, 4);

  // Second tag: ignored. A missing file empties the text.
  set.ParseOptions("gid=7 -reset", false, true);
  EXPECT_EQ(set.reset_kind, 1);
  set.ParseOptions("-reset", false, true);
  EXPECT_EQ(set.reset_kind, 0);
  EXPECT_EQ(set.loglevel, 4);  // "-" keeps the fields
  // The defaults are loaded even though the file cannot be read, so loglevel falls from 4 to 0.
  set.ParseOptions("reset=missing", false, true);
  EXPECT_EQ(set.reset_kind, 0);
  EXPECT_EQ(set.reset_text, "");
  EXPECT_EQ(set.loglevel, 0);
}

TEST(OptionParserTest, ResetFileNamingItselfDoesNotRecurseForever) {
  ScratchDir dir;
  std::string path = dir.Sub("loop.opts");
  // The file names itself in its first line and sets loglevel in its second. Parsing must
  // therefore not only stop but also carry on past the nested reset to reach loglevel=3.
  std::ofstream(path) << "reset=" << path << "\nloglevel=3\n";
  OptionSet set;
  set.set_scratch(true);
  set.ParseOptions(("reset=" + path).c_str(), false, true);
  EXPECT_EQ(set.loglevel, 3);
}

TEST(OptionParserTest, FixedFileOptionsRefuseANewResetFile) {
  ScratchDir dir;
  std::ofstream(dir.Sub("a.opts")) << "loglevel=4\n";
  std::ofstream(dir.Sub("b.opts")) << "loglevel=5\n";
  OptionSet set;
  set.set_scratch(true);
  set.ParseOptions(("reset=" + dir.Sub("a.opts")).c_str(), false, true);
  set.set_file_options_fixed(true);
  ::testing::internal::CaptureStderr();
  // The path differs from the one already in use, so the tag is refused with a message and the
  // values from a.opts stay: loglevel remains 4, not 5.
  set.ParseOptions(("reset=" + dir.Sub("b.opts")).c_str(), true, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "TOVI_OPTIONS: tag 'reset=" + dir.Sub("b.opts") +
                "' ignored: file names are fixed at start-up\n");
  EXPECT_EQ(set.loglevel, 4);
  set.ParseOptions(("reset=" + dir.Sub("a.opts")).c_str(), false, true);  // same file: fine
  EXPECT_EQ(set.reset_path, dir.Sub("a.opts"));
}

TEST(OptionParserTest, DeltaAccumulatesOptionText) {
  struct Step {
    const char* text;
    const char* accumulated;
  };
  // The steps share one set, so each row starts from the text of the row before. In the second,
  // a=2 drops a=1 and goes to the end: "delta b a=2 c". The double space in the last row is left
  // where -a and +a were cut out, and the comparison is exact.
  const Step kSteps[] = {
      {"delta a=1 b", "delta a=1 b"}, {"a=2 c", "delta b a=2 c"},
      {"-a", "delta b c -a"},     // a valueless tag removes the earlier a=2
      {"+a", "delta b c -a +a"},  // ... and keeps an earlier -a
      {"a=3", "delta b c  a=3"},  // a value removes every earlier a
  };
  OptionSet set;
  set.set_scratch(true);
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.text);
    set.ParseOptions(step.text, false, false);
    EXPECT_TRUE(set.delta);
    EXPECT_EQ(set.reset_text, step.accumulated);
  }
  // New text that starts with reset replaces the old text instead of being appended to it.
  EXPECT_EQ(MergeOptionText("x y", "reset=f z", " "), "reset=f z");
  // With one side empty or null the other comes back unchanged, without a stray separator.
  EXPECT_EQ(MergeOptionText("", "q", " "), "q");
  EXPECT_EQ(MergeOptionText("q", nullptr, " "), "q");
  set.ParseOptions("-delta", false, false);
  EXPECT_FALSE(set.delta);
}

TEST(OptionParserTest, DebugLogFlagPrintsTheBannerAndForcesVerbose) {
  OptionSet set;
  set.set_scratch(true);
  set.debug_flags = kDebugFlagLog;
  ::testing::internal::CaptureStderr();
  // The verbose argument is false here, so the message for the unknown tag appears only because of
  // the debug flag.
  set.ParseOptions("bogus", false, false);
  // The banner is compared literally, version included, so this text has to change together with
  // the version string.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Quillbridge v26.03.1+b23574167: options \"bogus\"\n"
            "TOVI_OPTIONS: tag 'bogus' ignored: Token not recognised\n");
}

TEST(OptionParserTest, SubOptionDiagnostics) {
  struct Case {
    const char* text;
    int32_t start;
    int32_t flags;
    const char* diagnostic;
  };
  // An unexpected assignment is reported, but the flag is still set: log=1 ends with 1. In log=1=2
  // the second equals sign is handled as a comma, leaving log=1 and 2, hence three messages: the
  // double assignment, the unwanted value, and the unknown name 2. In the second row, clearing
  // log's bit 1 from 3 leaves 2.
  const Case kCases[] = {
      {"log", 0, 1, ""},
      {"-log,holduid", 3, 2, ""},  // "-" carries over the comma: holduid does nothing
      {"stacktrace=9", 0, 0, ""},
      {"bogus", 0, 0,
       "tovi Error: Sub-option name bogus not recognised - when processing sequence +bogus in "
       "TOVI_OPTIONS argument +debug=bogus\n"},
      {"log=1", 0, 1,
       "tovi Error: Not expecting assignment for this sub-option - when processing sequence +log "
       "in TOVI_OPTIONS argument +debug=log=1\n"},
      {"log=1=2", 0, 1,
       "tovi Error: Two assignments in sequence +log=1= cannot be parsed when processing "
       "TOVI_OPTIONS argument +debug=log=1=2 - treated as comma.\n"
       "tovi Error: Not expecting assignment for this sub-option - when processing sequence +log "
       "in TOVI_OPTIONS argument +debug=log=1=2\n"
       "tovi Error: Sub-option name 2 not recognised - when processing sequence +2 in "
       "TOVI_OPTIONS argument +debug=log=1=2\n"},
      {",,", 0, 0,
       "tovi Error: No proper arguments decoded in ',,' TOVI_OPTIONS argument +debug=,,\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    OptionSet set;
    set.set_scratch(true);
    int32_t flags = c.start;
    ::testing::internal::CaptureStderr();
    ParseSubOptions(kDebugWords, c.text, &flags, set, true, "debug");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.diagnostic);
    EXPECT_EQ(flags, c.flags);
  }
  OptionSet set;
  int32_t flags = 0;
  // Called directly, the function hands its error back as text; the sequence and argument details
  // seen above are added by ParseSubOptions.
  EXPECT_EQ(ApplySubOption(kDebugWords, "+", '+', nullptr, &flags, set),
            "Can only be the first sub-option");
}

TEST(OptionSetTest, InstanceIsOneGlobalAndAnUntouchedDefaultsCopy) {
  auto first = OptionSet::Instance();
  auto again = OptionSet::Instance();
  EXPECT_EQ(first.first, again.first);
  EXPECT_EQ(first.second, again.second);
  EXPECT_TRUE(OptionSet::InstanceExists());
  EXPECT_FALSE(first.first->scratch());
  // The global set outlives this test, so the prefix is saved here and put back at the end for the
  // tests that follow.
  std::string saved = first.first->cloud_prefix;
  first.first->set_scratch(true);  // keep the core hooks out of this test
  first.first->SetCloudPrefix("elsewhere");
  first.first->set_scratch(false);
  EXPECT_EQ(GetCloudPrefix(), "elsewhere");
  // Changing the global set must leave the separate defaults copy as it was.
  EXPECT_EQ(OptionSet::Defaults().cloud_prefix, "tovi");
  first.first->cloud_prefix = saved;
}

TEST(OptionSetTest, AccessorsReadWholeStringsWhileTheGlobalSetIsReparsed) {
  OptionSet& global = OptionSet::Global();
  const OptionSet saved = global;
  global.set_scratch(true);  // keep the core hooks out of this test
  // The two values differ in length and in content, so a read that mixed them would equal neither.
  // Both are long enough to need heap storage in common string implementations, which makes an
  // unsynchronised read more likely to show.
  const std::string a = "https://a.example/" + std::string(200, 'a');
  const std::string b = "https://b.example/" + std::string(300, 'b');
  const std::string option_a = "notification_url=" + a;
  const std::string option_b = "notification_url=" + b;
  // This must come before the readers start; otherwise they could see the earlier URL and count it
  // as bad.
  global.ParseOptions(option_a.c_str(), false, false);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        std::string url = GetNotificationUrl();
        if (url != a && url != b) {
          bad.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < 3000; ++i) {
    // Even rounds use b and odd rounds a. As the set starts with a, each parse changes the value.
    global.ParseOptions((i % 2 ? option_a : option_b).c_str(), false, false);
  }
  done.store(true);
  for (auto& reader : readers) {
    // The readers must finish before the saved options return, since the old URL would count as
    // bad, and before the locals they refer to are destroyed.
    reader.join();
  }
  global.set_scratch(false);
  // Assignment leaves the target's scratch flag alone, so the flag had to be cleared separately.
  global = saved;
  EXPECT_EQ(bad.load(), 0);
}

TEST(OptionSetTest, CopyingNeverCopiesTheScratchFlag) {
  OptionSet scratch;
  scratch.set_scratch(true);
  scratch.loglevel = 5;
  OptionSet copy(scratch);
  EXPECT_FALSE(copy.scratch());
  EXPECT_EQ(copy.loglevel, 5);
  OptionSet assigned;
  assigned.set_scratch(true);
  assigned = OptionSet();
  // The target keeps its own flag even though the source's is false; the copy constructor above
  // instead starts with false although its source is true.
  EXPECT_TRUE(assigned.scratch());
}

TEST(OptionSetTest, SetCloudPrefixNormalisesAndCallsTheCoreUnlessScratch) {
  struct Case {
    const char* text;
    const char* prefix;
  };
  // Backslashes become slashes and outer slashes are trimmed, so //a\b// gives a/b. Empty and null
  // text fall back to the default, but "///" is not empty on entry and trims down to an empty
  // prefix that is kept.
  const Case kCases[] = {
      {"//a\\b//", "a/b"}, {"", "tovi"}, {nullptr, "tovi"}, {"///", ""}, {"x", "x"},
  };
  int calls = 0;
  OptionCoreHooks hooks;
  hooks.apply_cloud_root_over = [&](OptionSet&) {
    // Counts the call and returns true each time.
    return ++calls > 0;
  };
  SetOptionCoreHooks(hooks);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    OptionSet set;
    set.SetCloudPrefix(c.text);
    EXPECT_EQ(set.cloud_prefix, c.prefix);
    EXPECT_EQ(set.set_mask & kSetMaskCloudPrefix, kSetMaskCloudPrefix);
  }
  OptionSet scratch;
  scratch.set_scratch(true);
  scratch.SetCloudPrefix("y");
  SetOptionCoreHooks({});
  // One call for each of the five table rows, and none for the scratch set.
  EXPECT_EQ(calls, 5);
}

TEST(OptionSetTest, SplitColonListAndProgramPatterns) {
  // Empty pieces are dropped, wherever they stand in the list.
  EXPECT_EQ(SplitColonList("a::b:"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SplitColonList(":x"), (std::vector<std::string>{"x"}));
  // The colon in "://" does not split; the next one does.
  EXPECT_EQ(SplitColonList("http://h/p:q"), (std::vector<std::string>{"http://h/p", "q"}));
  EXPECT_EQ(JoinColonList({"a", "", "b"}), "a:b");

  struct Case {
    const char* entry;
    const char* pattern;
    bool absolute;
    bool wildcard;
    bool matches;
  };
  // The pattern is compared with the end of the entry. Without the wildcard the match must begin
  // at a path component, so sh fails on /bin/tsh, where a t comes before it; with the wildcard it
  // passes. An absolute pattern must cover the entry from its start, so /sh fails on /bin/sh. An
  // entry shorter than the pattern fails, and case matters.
  const Case kCases[] = {
      {"/usr/bin/sh", "bin/sh", false, false, true},
      {"/usr/bin/bash", "bin/sh", false, false, false},
      {"/usr/bin/bash", "sh", false, true, true},
      {"/bin/tsh", "sh", false, false, false},
      {"/bin/tsh", "sh", false, true, true},
      {"bin/sh", "bin/sh", false, false, true},
      {"/bin/sh", "/sh", true, false, false},
      {"", "sh", false, true, false},
      {"sh", "bin/sh", false, false, false},
      {"/BIN/SH", "bin/sh", false, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.entry) + " ~ " + c.pattern);
    EXPECT_EQ(
        MatchesProgramPattern(c.entry, c.pattern, std::strlen(c.pattern), c.absolute, c.wildcard),
        c.matches);
  }
  // The leading star asks for a wildcard match. Both entries fit, and the index of the first is
  // returned.
  EXPECT_EQ(FindProgramPattern({"bin/sh", "bin/tsh"}, "*sh"), 0);
  // An empty entry never matches but still counts as a position, so the result is 1.
  EXPECT_EQ(FindProgramPattern({"", "bin/tsh"}, "*sh"), 1);
  EXPECT_EQ(FindProgramPattern({"bin/sh"}, "vi"), -1);
}

}  // namespace
}  // namespace tovi
