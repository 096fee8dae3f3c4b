// The option-string grammar and OptionSet::ParseOptions: tags, forms, quoted values, the
// state words `off`, `reset` and `delta`, value tables, sizes and sub-option lists.
#include "tovifs/foundation/OptionParser.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "tovifs/foundation/Directories.h"
#include "tovifs/foundation/OptionParser_internal.h"
#include "tovifs/foundation/OptionSet.h"

namespace tovi {

namespace {

constexpr int kMaxResetDepth = 4;        // reset files that name reset files stop here
constexpr size_t kMaxResetFile = 65535;  // bytes read from a reset file

// A NUL character never counts as a separator, whatever the set holds.
bool IsSeparator(char c, const std::string& separators) {
  return c != '\0' && separators.find(c) != std::string::npos;
}

// The length test comes first, so `at` may lie past the end of `text` and the answer is then
// simply false. It tests a prefix only: "logfile" starts with "log", so callers must look at the
// character after the match themselves.
bool StartsWithNoCase(const std::string& text, size_t at, const char* prefix, size_t n) {
  return text.size() >= at + n && strncasecmp(text.c_str() + at, prefix, n) == 0;
}

// Returns false only when the file cannot be opened. A read error after that ends the loop and
// keeps the bytes already received, and anything beyond kMaxResetFile is left unread.
bool ReadResetFile(const std::string& path, std::string* text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  std::string data(kMaxResetFile, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    // A signal that interrupts the read is no end of file; the same read is tried again with `got`
    // unchanged.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  // With nothing read, `*text` stays as the caller had it although the result is true, so
  // HandleReset then goes on with the text it had stored before.
  if (!data.empty()) {
    *text = std::move(data);
  }
  return true;
}

// Blocks the calling thread so that a debugger can be attached to the printed PID. "holduid=30"
// waits 30 seconds, a missing or empty value waits 10, and zero, a negative number or a word
// without leading digits does not wait at all.
void HoldForDebugger(const OptionSet& set, const char* value) {
  int seconds = value == nullptr || *value == '\0' ? 10 : std::atoi(value);
  std::fprintf(stderr, "Holding for debugger on program '%s'%s. PID %i 0x%x for %i seconds\n",
               "<unknown", &set == &OptionSet::Global() ? "" : " <<before exec>>",
               static_cast<int>(::getpid()), static_cast<unsigned>(::getpid()), seconds);
  if (seconds > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
  std::fputs("Normal progress resumes... you may see this twice!\n", stderr);
}

// The tag text of the accumulated texts: positions and whether each carries a value.
struct IndexedTag {
  // Offset of the tag's first character, its "+" or "-" included.
  size_t begin;
  // Offset one past the tag's last character, so `end - begin` is its length without the
  // separator.
  size_t end;
  bool has_value;
};

// Groups tags by bare keyword, so MergeOptionText can find an earlier setting of the same keyword
// whatever its sign or value. The positions under one key are in text order.
std::map<std::string, std::vector<IndexedTag>> IndexOptionTags(const std::string& text,
                                                               const std::string& separators) {
  std::map<std::string, std::vector<IndexedTag>> index;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && IsSeparator(text[pos], separators)) {
      ++pos;
    }
    if (pos >= text.size()) {
      break;
    }
    size_t begin = pos;
    while (pos < text.size() && !IsSeparator(text[pos], separators)) {
      ++pos;
    }
    std::string tag = text.substr(begin, pos - begin);
    size_t key_begin = (tag[0] == '+' || tag[0] == '-') ? 1 : 0;
    size_t eq = tag.find('=');
    // "+log=3" has key_begin 1 and eq 4, which gives the three characters "log"; "-log" and
    // "log=9" end up under the same key.
    std::string key =
        tag.substr(key_begin, eq == std::string::npos ? std::string::npos : eq - key_begin);
    index[key].push_back({begin, pos, eq != std::string::npos});
  }
  return index;
}

// Declared ahead because HandleReset and ParseOptionsAt call each other. `depth` counts that
// nesting, with 0 for the caller's own text.
void ParseOptionsAt(OptionSet& set, const char* text, bool verbose, bool apply,
                    const char* separators, int depth);

// Works on local copies of path and text and stores them only at the end, so an early return
// leaves the set untouched. A plain or "+" reset goes back to the defaults and then replays the
// file's text; "-reset" keeps the current values but still replays a stored text.
void HandleReset(ParseCall& call, const TagMatch& m, int depth) {
  OptionSet& set = call.set;
  std::string path = set.reset_path;
  std::string text = set.reset_text;
  // Taken before LoadDefaults runs. "+reset" makes the reset repeat on each later parse, "-reset"
  // stops that, and a plain "reset" keeps what was in force.
  uint8_t kind = m.plus() ? 1 : m.minus() ? 0 : set.reset_kind;
  if (m.has_value()) {
    if (m.value.empty()) {
      path.clear();
      text.clear();
    } else {
      std::string wanted = m.value[0] == '/' ? m.value : GetConfigDirectory(false) + m.value;
      // Once file names are fixed, naming the path already stored is still accepted and reads that
      // file again; a different path drops the whole tag, defaults included.
      if (set.file_options_fixed() && wanted != set.reset_path) {
        Diag(call.verbose, "TOVI_OPTIONS: tag '%s' ignored: file names are fixed at start-up\n",
             call.tag.c_str());
        return;
      }
      path = wanted;
      if (!ReadResetFile(path, &text)) {
        // The new path is kept even when its file cannot be opened, but the old file's text must
        // not be replayed under it.
        text.clear();
      }
    }
  }
  if (!m.minus()) {
    set.LoadDefaults();
    set.delta = false;
  }
  if (!path.empty() && !text.empty()) {
    // Depths 0 to 3 may start a nested parse and one at depth 4 may not, so a reset file that
    // names itself comes to an end. The text is split at line ends only, which lets a line hold
    // spaces.
    if (depth < kMaxResetDepth) {
      ParseOptionsAt(set, text.c_str(), false, call.apply, "\n", depth + 1);
    }
  }
  // Stored after the nested parse, which works on the same set and may have met a reset tag of its
  // own; the outer tag's path, text and kind win.
  set.reset_path = path;
  set.reset_text = text;
  set.reset_kind = kind;
}

// Starts or stops the collecting of option texts in `reset_text`. Starting it also ends a
// repeating reset.
void HandleDelta(ParseCall& call, const TagMatch& m) {
  OptionSet& set = call.set;
  if (m.minus()) {
    set.delta = false;
    return;
  }
  set.reset_kind = 0;
  // When delta mode was already on, ParseOptionsAt has merged this text before looking at its
  // tags, so storing it again would throw away what was collected.
  if (!set.delta) {
    set.reset_text = call.tag + " " + call.cursor.Rest();
    set.delta = true;
  }
}

// Must run before the caller sets the mode to off, because the hook is called only while the set
// is still active. Scratch sets and parses without `apply` never reach the hook.
void RunOffCommand(ParseCall& call) {
  if (call.apply && call.set.mode == kOptionModeActive && !call.set.scratch()) {
    auto hooks = GetOptionCoreHooks();
    if (hooks.handle_command) {
      hooks.handle_command(call.set.off_command);
    }
  }
}

// Applies one option text to `set` in three stages: a repeating reset restores the base, delta
// mode collects the text, then each tag is tried as off, reset, delta, a keyword and finally a
// signed word. The order matters, since the first stage that takes a tag ends its handling.
void ParseOptionsAt(OptionSet& set, const char* text, bool verbose, bool apply,
                    const char* separators, int depth) {
  // Prologue: runs for every call, a null text included.
  if (set.debug_flags & kDebugFlagLog) {
    // Logging turns on the diagnostics for this call even when the caller asked for silence.
    verbose = true;
    const char* state = set.reset_kind != 0 ? "+reset and " : set.delta ? "+delta and " : "";
    std::fprintf(stderr, "Quillbridge v26.03.1+b23574167: options %s\"%s\"\n", state,
                 text != nullptr ? text : "");
  }
  // After "+reset" each parse starts again from the defaults and the stored file text, so settings
  // from earlier calls do not add up. Path and text are copied first and put back below, because
  // LoadDefaults and the nested parse both work on this set.
  if (set.reset_kind == 1) {
    std::string path = set.reset_path;
    std::string stored = set.reset_text;
    set.LoadDefaults();
    if (!path.empty() && !stored.empty() && depth < kMaxResetDepth) {
      ParseOptionsAt(set, stored.c_str(), false, false, "\n", depth + 1);
    }
    // The nested parse ran with `apply` off, so the process settings are brought into line here,
    // once, after the base is complete.
    if (apply && !set.scratch()) {
      set.ApplyProcessSettings();
    }
    set.reset_kind = 1;
    set.reset_path = path;
    set.reset_text = stored;
  }
  // Has to come before the tag loop: HandleDelta relies on an already active delta mode having
  // taken in this text. A null text leaves the collected one as it is.
  if (set.delta) {
    set.reset_text = MergeOptionText(set.reset_text, text, separators);
  }
  if (text == nullptr) {
    return;
  }

  TagCursor cursor;
  cursor.text = text;
  cursor.separators = separators != nullptr ? separators : " ";
  bool first = true;
  bool off_seen = false;
  ParseCall call{set, cursor, verbose, apply, std::string()};
  while (cursor.Next()) {
    call.tag = cursor.Tag();
    const std::string& tag = call.tag;
    // Only the first tag of a text may be reset or delta; later ones are skipped without a
    // message. An "off" uses up that place too, so in "off reset" the second tag does nothing.
    bool was_first = first;
    first = false;
    // The whole tag must be "off" in any case; "+off" and "-off" go on to the tests further down.
    if (strcasecmp(tag.c_str(), "off") == 0) {
      set.off_command.clear();
      RunOffCommand(call);
      set.mode = kOptionModeOff;
      set.off_command.clear();
      off_seen = true;
      continue;
    }
    if (StartsWithNoCase(tag, 0, "off=", 4)) {
      // The value is decoded only when an instance exists. Otherwise the tag still switches the
      // set off, with `off_command` left as it was.
      if (OptionSet::InstanceExists()) {
        set.off_command.clear();
        std::string value = tag.substr(4);
        // "off=reset", "off=+reset" and "off=delta" are state words and not commands: they load
        // the defaults and choose how later texts are treated, while `off_command` is not given
        // the word. Other values become the command handed to the hook.
        if (strcasecmp(value.c_str(), "reset") == 0 || strcasecmp(value.c_str(), "+reset") == 0 ||
            strcasecmp(value.c_str(), "delta") == 0) {
          bool plus_reset = strcasecmp(value.c_str(), "+reset") == 0;
          bool delta = strcasecmp(value.c_str(), "delta") == 0;
          set.LoadDefaults();
          set.reset_kind = plus_reset ? 1 : 0;
          set.delta = delta;
        } else {
          set.off_command = value;
        }
      }
      RunOffCommand(call);
      set.mode = kOptionModeOff;
      off_seen = true;
      continue;
    }
    TagMatch m = call.Match("reset", FormSet::kStandard);
    if (m.matched()) {
      if (was_first) {
        HandleReset(call, m, depth);
      }
      continue;
    }
    m = call.Match("delta", FormSet::kStandard);
    if (m.matched()) {
      if (was_first) {
        HandleDelta(call, m);
      }
      continue;
    }
    if (HandleKeyword(call)) {
      continue;
    }
    if (tag[0] == '+' || tag[0] == '-') {
      HandlePrefixedWord(call);
    } else {
      Diag(verbose, "TOVI_OPTIONS: tag '%s' ignored: Token not recognised\n", tag.c_str());
    }
  }
  if (set.static_on && set.tracestatic != 0) {
    set.static_on = false;
  }
  // A text without an off tag turns the set on, even an empty one. `off_seen` belongs to this call
  // alone, so an "off" inside a replayed reset text does not keep the set off once an outer text
  // has been walked.
  if (!off_seen) {
    set.mode = kOptionModeActive;
  }
}

}  // namespace

namespace {

// The problems the parses met, for the program to show at start; kept once each, and only the
// first few (a text of random bytes must not grow the list without end).
constexpr size_t kMaxOptionProblems = 32;
// Held only while the list is read or changed; the text is formatted and printed outside it.
std::mutex g_problems_mutex;  // guards g_problems
std::vector<std::string> g_problems;

}  // namespace

// The message is cut to 511 characters, and `verbose` governs the printing only: the problem is
// recorded either way. Duplicates are found after the cut and after lead and line end are removed,
// so two long messages that differ only in their tails count as one.
void Diag(bool verbose, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (verbose) {
    std::fputs(text, stderr);
  }
  std::string problem = text;
  while (!problem.empty() && problem.back() == '\n') {
    problem.pop_back();
  }
  for (const char* lead : {"TOVI_OPTIONS: ", "tovi Error: ", "ERROR: "}) {
    if (problem.compare(0, std::strlen(lead), lead) == 0) {
      problem.erase(0, std::strlen(lead));
    }
  }
  std::lock_guard<std::mutex> lock(g_problems_mutex);
  if (g_problems.size() < kMaxOptionProblems &&
      std::find(g_problems.begin(), g_problems.end(), problem) == g_problems.end()) {
    g_problems.push_back(std::move(problem));
  }
}

// Emptying the list also forgets which problems were seen, so the same one can be recorded again
// by a later parse.
std::vector<std::string> TakeOptionProblems() {
  std::lock_guard<std::mutex> lock(g_problems_mutex);
  return std::exchange(g_problems, {});
}

// Runs of separators count as one, so there are no empty tags. At the end of the text `tag_begin`
// and `tag_end` still describe the previous tag, so Tag() is meaningful only after a true result.
bool TagCursor::Next() {
  size_t pos = next;
  while (pos < text.size() && IsSeparator(text[pos], separators)) {
    ++pos;
  }
  if (pos >= text.size()) {
    next = pos;
    return false;
  }
  tag_begin = pos;
  while (pos < text.size() && !IsSeparator(text[pos], separators)) {
    ++pos;
  }
  tag_end = pos;
  // Points at the separator itself and not past it; CopyTagValue moves it on when a quoted value
  // takes in later tags.
  next = pos;
  return true;
}

// Starts from `next`, so text already taken by a quoted value is not returned again.
std::string TagCursor::Rest() const {
  size_t pos = next;
  while (pos < text.size() && IsSeparator(text[pos], separators)) {
    ++pos;
  }
  return pos < text.size() ? text.substr(pos) : std::string();
}

// Returns the raw text after "=" unless the form set allows quotes and the value opens with one.
// kFormQuoted is added to `*form` only when a closing quote was found.
std::string CopyTagValue(TagCursor& cursor, size_t value_begin, FormSet forms, uint32_t* form) {
  std::string raw = cursor.text.substr(value_begin, cursor.tag_end - value_begin);
  bool quotes = forms == FormSet::kStandard || forms == FormSet::kFull;
  if (!quotes || raw.empty() || (raw[0] != '\'' && raw[0] != '"')) {
    return raw;
  }
  char quote = raw[0];
  // The length test keeps a lone quote character from passing as both the opening and the closing
  // one.
  if (raw.size() >= 2 && raw.back() == quote) {
    *form |= kFormQuoted;
    return raw.substr(1, raw.size() - 2);
  }
  // The value runs on across separators up to the quote that is followed by a space, or to a
  // quote that ends the string.
  const std::string& text = cursor.text;
  // For "name='a b c' next" the raw value is "'a", tag_end is 7 and rest is 8. The closing quote
  // is found at 11, so the result is "a", a space and "b c", and the cursor goes on from 12.
  size_t rest = cursor.tag_end < text.size() ? cursor.tag_end + 1 : text.size();
  size_t close = std::string::npos;
  for (size_t i = rest; i + 1 < text.size(); ++i) {
    if (text[i] == quote && text[i + 1] == ' ') {
      close = i;
      break;
    }
  }
  // The loop stops one short of the last character because it looks at the one after, so a quote
  // that ends the whole text is tested here.
  if (close == std::string::npos && text.size() > rest && text.back() == quote) {
    close = text.size() - 1;
  }
  // An opening quote without a partner is ordinary text: the value keeps it, ends at the tag's
  // end, and the following tags are parsed as usual.
  if (close == std::string::npos) {
    return raw;
  }
  *form |= kFormQuoted;
  // `tag_end` is not moved, so Tag() still gives only the first piece while Next() starts after
  // the closing quote.
  cursor.next = close + 1;
  // The separator after the first piece comes back as a space, whichever character it was; the
  // rest is copied as written.
  return raw.substr(1) + " " + text.substr(rest, close - rest);
}

// Tries the unsigned form first and the signed one after it. A result with form 0 means either
// another keyword or a form this one does not accept, and only the second is reported. A longer
// word such as "logfile" tested against "log" matches neither the end nor "=", so it is passed
// over without a message.
TagMatch MatchTag(TagCursor& cursor, const char* keyword, FormSet forms, bool verbose) {
  TagMatch result;
  const std::string tag = cursor.Tag();
  const size_t n = std::strlen(keyword);
  const bool accepts_bare = forms != FormSet::kValueRequired;
  const bool accepts_value = forms != FormSet::kSwitch;
  const bool full = forms == FormSet::kFull || forms == FormSet::kFullNoQuotes;

  if (StartsWithNoCase(tag, 0, keyword, n)) {
    if (tag.size() == n) {
      if (accepts_bare) {
        result.form = kFormBare;
        return result;
      }
      Diag(verbose, "TOVI_OPTIONS: tag %s ignored: '%s' Must be assigned\n", tag.c_str(), keyword);
    } else if (tag[n] == '=') {
      if (accepts_value) {
        result.form = kFormBare | kFormHasValue;
        result.value = CopyTagValue(cursor, cursor.tag_begin + n + 1, forms, &result.form);
        return result;
      }
      Diag(verbose, "TOVI_OPTIONS: tag '%s' ignored: %s Must not be assigned\n", tag.c_str(),
           keyword);
    }
  }
  if (tag.size() > 1 && StartsWithNoCase(tag, 1, keyword, n)) {
    const char sign = tag[0];
    // A keyword that must have a value cannot be switched off, so its "-K" and "-K=v" are turned
    // away here.
    if ((sign != '+' && sign != '-') || (sign == '-' && forms == FormSet::kValueRequired)) {
      Diag(verbose, "TOVI_OPTIONS: tag '%s' ignored: %s Must not be preceded by %c\n", tag.c_str(),
           keyword, sign);
      return result;
    }
    const bool at_end = tag.size() == n + 1;
    const char after = at_end ? '\0' : tag[n + 1];
    if (after == '=' && sign == '+' && accepts_value) {
      result.form = kFormPlus | kFormHasValue;
      result.value = CopyTagValue(cursor, cursor.tag_begin + n + 2, forms, &result.form);
      return result;
    }
    // Only the two full form sets take a value together with a minus; kFormMinusValue lets the
    // caller tell "-K=v" from "-K".
    if (after == '=' && sign == '-' && full) {
      result.form = kFormMinus | kFormMinusValue | kFormHasValue;
      result.value = CopyTagValue(cursor, cursor.tag_begin + n + 2, forms, &result.form);
      return result;
    }
    if (at_end && forms != FormSet::kValueRequired) {
      result.form = sign == '+' ? kFormPlus : kFormMinus;
      return result;
    }
    // Only "+K" of a keyword that requires a value gets here, since "-K" was refused above and the
    // other form sets returned.
    if (at_end) {
      Diag(verbose, "TOVI_OPTIONS: tag %s ignored: '%s' Must be assigned\n", tag.c_str(), keyword);
    } else if (after == '=') {
      if (sign == '-') {
        Diag(verbose, "TOVI_OPTIONS: tag '%s' ignored: %s Disable cannot not be assigned\n",
             tag.c_str(), keyword);
      } else {
        Diag(verbose, "TOVI_OPTIONS: tag '%s' ignored: %s Must not be assigned\n", tag.c_str(),
             keyword);
      }
    }
  }
  return result;
}

// Accepts a name or its digit. In ":0=no:1=yes:" the word "yes" is found at 8, between "=" and
// ":", and the digit two places before it gives 1; the word "1" stands between ":" and "=" and
// gives 1 as well. "ye" fails because an "s" follows. The search is case-sensitive and looks at
// the first occurrence only, so a table must not hold a word inside an earlier entry.
std::optional<int> LookupValueWord(const char* word, const char* table, const char* keyword,
                                   bool verbose) {
  const char* found = (word != nullptr && *word != '\0') ? std::strstr(table, word) : nullptr;
  if (found != nullptr) {
    // A word with delimiters could span entries: "no:1=yes" occurs in such a table between "=" and
    // ":" and would otherwise pass as a valid name.
    if (std::strpbrk(word, "=:<") != nullptr) {
      Diag(verbose,
           "TOVI_OPTIONS: tag '%s' ignored: %s - did not match possible keywords in %s (:, >  "
           "and = are delimiters).\n",
           keyword, word, table);
      return std::nullopt;
    }
    size_t len = std::strlen(word);
    size_t at = static_cast<size_t>(found - table);
    char before = at > 0 ? table[at - 1] : '\0';
    char after = table[at + len];
    if (before == '=' && after == ':' && at >= 2 &&
        std::isdigit(static_cast<unsigned char>(table[at - 2]))) {
      return table[at - 2] - '0';
    }
    if (before == ':' && len == 1 && after == '=' &&
        std::isdigit(static_cast<unsigned char>(word[0]))) {
      return word[0] - '0';
    }
  }
  Diag(verbose, "TOVI_OPTIONS: tag '%s' ignored: %s - did not match possible keywords in %s.\n",
       keyword, (word != nullptr && *word != '\0') ? word : "<null string>", table);
  return std::nullopt;
}

// Base 0 lets the number be decimal, hexadecimal with "0x" or octal with a leading zero, so "010k"
// is 8 times 1024, or 8192. Only the first character after the number is looked at: "4k" and "4KB"
// both give 4096.
int64_t ParseSizeValue(const char* tag, const char* text, bool verbose) {
  const char* start = text != nullptr ? text : "";
  char* end = nullptr;
  // strtoll does not clear errno on success, so a value left by an earlier call would look like a
  // range error.
  errno = 0;
  long long value = std::strtoll(start, &end, 0);
  if (end == start) {
    Diag(verbose, "ERROR: Could not extract a number from %s\n", tag);
    return -1;
  }
  if (errno == ERANGE) {
    Diag(verbose, "ERROR: Number in '%s' is too large, setting to '%lld'\n", tag, value);
    return value;
  }
  if (errno != 0) {
    return -1;
  }
  // Refusing negative numbers keeps -1 free as the failure result.
  if (value < 0) {
    Diag(verbose, "ERROR: Number in '%s' cannot be negative\n", tag);
    return -1;
  }
  int64_t factor = 0;
  switch (std::tolower(static_cast<unsigned char>(*end))) {
    case '\0':
    case 'b':
      factor = 1;
      break;
    case 'k':
      factor = int64_t{1} << 10;
      break;
    case 'm':
      factor = int64_t{1} << 20;
      break;
    case 'g':
      factor = int64_t{1} << 30;
      break;
    case 't':
      factor = int64_t{1} << 40;
      break;
    case 'p':
      factor = int64_t{1} << 50;
      break;
    case 'e':
      factor = int64_t{1} << 60;
      break;
    default:
      Diag(verbose,
           "ERROR: Could not extract a file size scaling factor (B/K/M/G/T/P/E) after the number "
           "from %s\n",
           tag);
      // An unknown suffix is reported, but the number is still returned, unscaled.
      return value;
  }
  int64_t product = 0;
  // "7e" still fits in 64 signed bits, while "8e" would be 2 to the power 63, one more than
  // INT64_MAX, and is held at that maximum.
  if (__builtin_mul_overflow(static_cast<int64_t>(value), factor, &product)) {
    product = INT64_MAX;
    Diag(verbose, "ERROR: Number in '%s' is too large, setting to '%lld'\n", tag,
         static_cast<long long>(product));
  }
  return product;
}

// The "+" and "-" entries are not words a user types in a list, where both characters separate;
// code passes them to set or clear the whole group.
const std::vector<SubOptionWord> kDebugWords = {
    {"+", kDebugFlagLog, SubOptionHandler::kSet},
    {"-", kDebugFlagLog | kDebugFlagHoldUid, SubOptionHandler::kClear},
    {"log", kDebugFlagLog, SubOptionHandler::kToggle},
    {"holduid", kDebugFlagHoldUid, SubOptionHandler::kHoldUid},
    {"stacktrace", 4, SubOptionHandler::kIgnore},
};

// Here "+" adds its two bits and leaves the report bit alone, whereas "+" in kDebugWords replaces
// all flags.
const std::vector<SubOptionWord> kTraceStaticWords = {
    {"+", kTraceStaticIntercept | kTraceStaticDlang, SubOptionHandler::kToggle},
    {"-", 255, SubOptionHandler::kClear},
    {"report", kTraceStaticReport, SubOptionHandler::kToggle},
    {"intercept", kTraceStaticIntercept, SubOptionHandler::kToggle},
    {"dlang", kTraceStaticDlang, SubOptionHandler::kToggle},
};

// Words are compared exactly, case included, and an unknown one leaves `*flags` unchanged. `sign`
// is "+", "-" or "=", the last meaning that the whole value is being assigned.
std::string ApplySubOption(const std::vector<SubOptionWord>& table, const std::string& word,
                           char sign, const char* value, int32_t* flags, OptionSet& set) {
  const SubOptionWord* entry = nullptr;
  for (const auto& candidate : table) {
    if (word == candidate.word) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) {
    return "Sub-option name " + word + " not recognised";
  }
  std::string error;
  switch (entry->handler) {
    case SubOptionHandler::kSet:
      if (sign == '=') {
        *flags = entry->bits;
      } else {
        error = "Can only be the first sub-option";
      }
      break;
    case SubOptionHandler::kClear:
      *flags &= ~entry->bits;
      break;
    // Despite its name this never flips a bit: "-" clears it and the other signs set it, so
    // repeating a word changes nothing.
    case SubOptionHandler::kToggle:
      if (sign == '-') {
        *flags &= ~entry->bits;
      } else {
        *flags |= entry->bits;
      }
      break;
    case SubOptionHandler::kHoldUid:
      if (sign != '-') {
        *flags |= entry->bits;
        HoldForDebugger(set, value);
      }
      // Returns ahead of the check below because this word may carry a value, the number of
      // seconds to wait.
      return error;
    case SubOptionHandler::kIgnore:
      return error;
  }
  // The flags have already been changed here, so "log=3" takes effect and is reported as well.
  if (error.empty() && value != nullptr) {
    error = "Not expecting assignment for this sub-option";
  }
  return error;
}

// The sign holds until another one replaces it. "report-intercept,dlang" sets report, clears
// intercept and also clears dlang, because the comma leaves the "-" in force. The first word
// counts as "+" when no sign precedes it.
void ParseSubOptions(const std::vector<SubOptionWord>& table, const char* text, int32_t* flags,
                     OptionSet& set, bool verbose, const char* name, const char* separators) {
  if (text == nullptr || *text == '\0') {
    std::string error = ApplySubOption(table, "+", '=', nullptr, flags, set);
    if (!error.empty()) {
      Diag(verbose, "tovi Error: When Processing empty TOVI_OPTIONS argument +%s: %s\n", name,
           error.c_str());
    }
    return;
  }
  const std::string seps = separators;
  const std::string all = text;
  size_t pos = 0;
  char sign = '+';
  bool applied = false;
  // Only the first character of a separator run is reported and decides the sign or assignment;
  // the rest of the run is skipped.
  auto skip_run = [&](size_t at, char* first) {
    *first = at < all.size() && IsSeparator(all[at], seps) ? all[at] : '\0';
    while (at < all.size() && IsSeparator(all[at], seps)) {
      ++at;
    }
    return at;
  };
  auto read_word = [&](size_t at, std::string* word) {
    size_t begin = at;
    while (at < all.size() && !IsSeparator(all[at], seps)) {
      ++at;
    }
    *word = all.substr(begin, at - begin);
    return at;
  };
  char first = '\0';
  pos = skip_run(pos, &first);
  if (first == '+' || first == '-') {
    sign = first;
  }
  while (pos < all.size()) {
    std::string word;
    pos = read_word(pos, &word);
    pos = skip_run(pos, &first);
    std::optional<std::string> value;
    if (first == '=') {
      // An "=" at the very end of the text leaves `value` unset, so the word is applied as if it
      // had no assignment.
      if (pos < all.size()) {
        std::string v;
        pos = read_word(pos, &v);
        value = v;
      }
      pos = skip_run(pos, &first);
      // In "a=b=c" the second "=" is reported and then acts as a plain separator, so "c" is taken
      // as the next word.
      if (value && first == '=') {
        Diag(verbose,
             "tovi Error: Two assignments in sequence %c%s=%s= cannot be parsed when processing "
             "TOVI_OPTIONS argument +%s=%s - treated as comma.\n",
             sign, word.c_str(), value->c_str(), name, text);
      }
    }
    if (!word.empty()) {
      std::string error =
          ApplySubOption(table, word, sign, value ? value->c_str() : nullptr, flags, set);
      applied = true;
      if (!error.empty()) {
        Diag(verbose,
             "tovi Error: %s - when processing sequence %c%s in TOVI_OPTIONS argument +%s=%s\n",
             error.c_str(), sign, word.c_str(), name, text);
      }
    }
    if (first == '+' || first == '-') {
      sign = first;
    }
  }
  // Reached with a text made up of separators only. Unlike the other problems, this one is
  // recorded only when verbose.
  if (verbose && !applied) {
    Diag(verbose, "tovi Error: No proper arguments decoded in '%s' TOVI_OPTIONS argument +%s=%s\n",
         text, name, text);
  }
}

// Null and empty are told apart here because ParseSubOptions treats both as "+", while a null
// value has to clear the flags.
void DebugWords(const char* value, OptionSet& set, bool verbose) {
  if (value == nullptr) {
    ApplySubOption(kDebugWords, "-", '-', nullptr, &set.debug_flags, set);
  } else if (*value == '\0') {
    ApplySubOption(kDebugWords, "+", '=', nullptr, &set.debug_flags, set);
  } else {
    ParseSubOptions(kDebugWords, value, &set.debug_flags, set, verbose, "debug");
  }
}

std::string MergeOptionText(const std::string& accumulated, const char* text,
                            const char* separators) {
  if (accumulated.empty()) {
    return text != nullptr ? text : "";
  }
  if (text == nullptr || *text == '\0') {
    return accumulated;
  }
  const std::string added = text;
  // A text that opens with a reset starts afresh, so nothing collected before it is kept.
  for (const char* head : {"reset=", "+reset=", "reset ", "+reset "}) {
    if (added.rfind(head, 0) == 0) {
      return added;
    }
  }
  const std::string seps = separators != nullptr ? separators : " ";
  auto old_index = IndexOptionTags(accumulated, seps);
  auto new_index = IndexOptionTags(added, seps);
  std::vector<IndexedTag> marked;
  for (const auto& [key, new_tags] : new_index) {
    auto it = old_index.find(key);
    if (it == old_index.end()) {
      continue;
    }
    // An old tag gives way when either side has a value. Two plain switches are both kept, so an
    // old "+x" and a new "-x" stay in the order they were given.
    bool new_has_value = new_tags[0].has_value || (new_tags.size() > 1 && new_tags[1].has_value);
    for (const auto& old_tag : it->second) {
      if (new_has_value || old_tag.has_value) {
        marked.push_back(old_tag);
      }
    }
  }
  // Erasing from the back to the front keeps the offsets of the tags still to be removed valid.
  std::sort(marked.begin(), marked.end(),
            [](const IndexedTag& a, const IndexedTag& b) { return a.begin > b.begin; });
  std::string result = accumulated;
  for (const auto& tag : marked) {
    // Takes one following separator along, if there is one. Merging "a=2" into "delta a=1 b"
    // erases four characters from offset 6, which leaves "delta b", and the result is "delta b
    // a=2".
    size_t length = tag.end - tag.begin + (tag.end < result.size() ? 1 : 0);
    result.erase(tag.begin, length);
  }
  return result + " " + added;
}

// Whether file names are fixed is read once, before the parse, so no option in the text can change
// the decision halfway.
void OptionSet::ParseOptions(const char* text, bool verbose, bool apply, const char* separators) {
  OptionWriteScope write(*this);
  // Option strings that arrive after start-up may not redirect the log file.
  const bool fixed = file_options_fixed();
  std::string logfile_name_kept;
  if (fixed) {
    logfile_name_kept = logfile_name;
  }
  ParseOptionsAt(*this, text, verbose, apply, separators, 0);
  // Put back after the whole parse, so a log file name set by a replayed reset text is undone too;
  // the other settings stay.
  if (fixed) {
    logfile_name = logfile_name_kept;
  }
}

}  // namespace tovi
