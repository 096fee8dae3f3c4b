// The option-string grammar shared by every keyword: tag matching with its permitted forms,
// quoted values, value tables, size values, sub-option word lists and the merge of accumulated
// option texts. Diagnostics go to standard error, and only when verbose; every problem a parse
// meets (a tag not recognised, a value that cannot be decoded) is also kept for the program to
// show at start (TakeOptionProblems).
//
// Thread-safe: the functions keep no state; the tables are constants.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovi {

class OptionSet;

// The problems option parses met since the last call (each once, the first 32), oldest first,
// without their line ends; the list is emptied. Thread-safe.
std::vector<std::string> TakeOptionProblems();

// Form bits of a match result.
inline constexpr uint32_t kFormPlus = 1;         // the tag began with "+"
inline constexpr uint32_t kFormMinus = 2;        // the tag began with "-"
inline constexpr uint32_t kFormBare = 4;         // no prefix
inline constexpr uint32_t kFormHasValue = 8;     // "=" followed the keyword
inline constexpr uint32_t kFormQuoted = 16;      // the value was quoted
inline constexpr uint32_t kFormMinusValue = 32;  // "-K=value"

// The sets of forms a keyword accepts.
enum class FormSet {
  kStandard,          // K, +K, -K, K=v, +K=v; quotes
  kStandardNoQuotes,  // same, no quotes
  kFull,              // standard and -K=v; quotes
  kFullNoQuotes,      // full, no quotes
  kSwitch,            // K, +K, -K
  kValueRequired,     // K=v, +K=v
};

struct TagMatch {
  uint32_t form = 0;  // 0 = no match
  std::string value;  // empty when the tag has no value

  bool matched() const { return form != 0; }
  bool minus() const { return (form & kFormMinus) != 0; }
  bool plus() const { return (form & kFormPlus) != 0; }
  bool has_value() const { return (form & kFormHasValue) != 0; }
};

// The splitting state of one option string: the whole text and where the next tag starts. A
// quoted value that runs across separators moves `next` past its closing quote.
struct TagCursor {
  std::string text;
  std::string separators;
  size_t tag_begin = 0;
  size_t tag_end = 0;
  size_t next = 0;

  // Advances to the next tag; false at the end of the text.
  bool Next();
  std::string Tag() const { return text.substr(tag_begin, tag_end - tag_begin); }
  // The text after the separators that end the current tag.
  std::string Rest() const;
};

// Tests one keyword against the current tag of `cursor` (see the grammar); prints the form
// diagnostics when verbose. Case-insensitive keyword, values as written.
TagMatch MatchTag(TagCursor& cursor, const char* keyword, FormSet forms, bool verbose);

// The value of a tag: the text after "=" (from `value_begin` in the cursor's text), with quotes
// removed when the form set accepts them; may consume later tags of the string.
std::string CopyTagValue(TagCursor& cursor, size_t value_begin, FormSet forms, uint32_t* form);

// Looks `word` up in a value table ":d=word:...:"; the digit, or nothing (diagnostic printed
// when verbose).
std::optional<int> LookupValueWord(const char* word, const char* table, const char* keyword,
                                   bool verbose);

// A size with an optional B/K/M/G/T/P/E suffix; -1 on failure.
int64_t ParseSizeValue(const char* tag, const char* text, bool verbose);

// Sub-option words (TOVI_DEBUG, `debug`, `tracestatic`).
enum class SubOptionHandler { kSet, kClear, kToggle, kHoldUid, kIgnore };
struct SubOptionWord {
  const char* word;
  int32_t bits;
  SubOptionHandler handler;
};
extern const std::vector<SubOptionWord> kDebugWords;
extern const std::vector<SubOptionWord> kTraceStaticWords;

// Applies one sub-option word; returns an error text, empty when none.
std::string ApplySubOption(const std::vector<SubOptionWord>& table, const std::string& word,
                           char sign, const char* value, int32_t* flags, OptionSet& set);
// Walks a sub-option list and applies every word to `flags`.
void ParseSubOptions(const std::vector<SubOptionWord>& table, const char* text, int32_t* flags,
                     OptionSet& set, bool verbose, const char* name,
                     const char* separators = "+-,; \n=");

// TOVI_DEBUG words: a non-empty value is parsed; an empty value sets the debug flags to 1; no
// value (null) clears bits 1 and 2.
void DebugWords(const char* value, OptionSet& set, bool verbose);

// Merges a new option text into the accumulated one (delta mode).
std::string MergeOptionText(const std::string& accumulated, const char* text,
                            const char* separators);

}  // namespace tovi
