// Loading the option set from the environment, the change hooks and the child option text.
#include "tovifs/foundation/OptionSources.h"

#include <cstring>
#include <mutex>

#include "platform/win32/EnvStore.h"
#include "platform/win32/PosixShims.h"
#include "tovifs/foundation/CloudOptions.h"
#include "tovifs/foundation/OptionParser.h"
#include "tovifs/foundation/OptionParser_internal.h"
#include "tovifs/foundation/OptionSet.h"

namespace tovi {

namespace {

// Fills an option set from environment variables, reacts to later changes of them, and writes
// option text for child environments. Loading applies the process settings first, then the debug,
// mount and directory variables, then the option string, and last the program test, which depends
// on the parsed fields. The change hooks repeat parts of that work for one variable or for all
// sources. In the other direction, options that differ from the defaults are collected under the
// read lock and quoted for the parser.
std::optional<std::string> Env(const char* name) {
  return win32::EnvStoreGet(name);
}

// A scratch set must not reach the core, so it returns before the hooks are fetched. A null path
// is passed on and means "no path".
void PathIsInCloudHook(const OptionSet& set, const char* path) {
  if (set.scratch()) {
    return;
  }
  auto hooks = GetOptionCoreHooks();
  if (hooks.path_is_in_cloud) {
    hooks.path_is_in_cloud(path);
  }
}

void LoadSourceVariables(OptionSet& set, bool verbose) {
  if (auto debug = Env("TOVI_DEBUG")) {
    DebugWords(debug->c_str(), set, verbose);
  }
  // Only the presence of the variable counts; its value is not looked at, and its absence leaves
  // the field as it was.
  if (Env("TOVI_MOUNT")) {
    set.tovi_mount = true;
  }
  if (!set.scratch()) {
    auto pwd = Env("__TOVI_PWD__");
    // A missing variable is passed as an empty string, since null would tell the hook that there
    // is no path.
    PathIsInCloudHook(set, pwd ? pwd->c_str() : "");
  }
}

// Must run after parsing, because it reads two parsed fields and overrides the mode. With the
// default list, "/usr/bin/tsh" matches the second entry, "bin/tsh", and the mode becomes
// kOptionModeUnloadProgram.
void ProgramListTest(OptionSet& set) {
  if (set.cloudrootover == kCloudRootOverOff || set.cloudrootoverunload.empty()) {
    return;
  }
  std::string program = win32::ExecutablePathWin32();
  if (program.empty() || program[0] != '/') {
    // An empty program matches no pattern, so a path that is not absolute leaves the mode
    // unchanged.
    program.clear();
  }
  for (const std::string& entry : SplitColonList(set.cloudrootoverunload)) {
    const char* pattern = entry.c_str();
    bool wildcard = *pattern == '*';
    if (wildcard) {
      ++pattern;
    }
    bool absolute = *pattern == '/';
    if (MatchesProgramPattern(program, pattern, std::strlen(pattern), absolute, wildcard)) {
      set.mode = kOptionModeUnloadProgram;
      return;
    }
  }
}

std::once_flag g_process_settings_once;

bool IsSeparatorOf(char c, const char* separators) {
  // strchr also finds the terminating null, so without the first test a null byte would count as a
  // separator.
  return c != '\0' && std::strchr(separators, c) != nullptr;
}

// Byte 1, the quote, the value and the quote.
std::string Quoted(char quote, const std::string& value) {
  std::string out;
  // Three extra bytes: the marker and two quotes.
  out.reserve(value.size() + 3);
  out.push_back('\x01');
  out.push_back(quote);
  out.append(value);
  out.push_back(quote);
  return out;
}

// The value as the option parser will read it back whole.
std::string QuoteChildValue(const std::string& value, const char* separators) {
  const bool starts_quoted = !value.empty() && (value[0] == '\'' || value[0] == '"');
  // A leading quote that stands alone or comes right before a separator could itself close the
  // value, so such a value goes straight to the search for a usable quote below.
  bool force_rule4 = starts_quoted && (value.size() == 1 || IsSeparatorOf(value[1], separators));
  if (!force_rule4) {
    bool has_separator = false;
    for (char c : value) {
      has_separator = has_separator || IsSeparatorOf(c, separators);
    }
    if (!starts_quoted && !has_separator) {
      return value;
    }
    // The leading quote can be skipped: the test above showed that a character other than a
    // separator follows it, so it cannot close the value.
    size_t from = starts_quoted ? 1 : 0;
    if (value.find_first_of("'\"", from) == std::string::npos) {
      return Quoted('\'', value);
    }
  }
  // A quote character can close the value only where it is followed by a separator or ends
  // the value; pick one that never does.
  auto closes_somewhere = [&](char quote) {
    // With a space as separator, the value a' b"c would end early in single quotes, because its '
    // is followed by a space. Its " is followed by c, so double quotes are chosen.
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] == quote && (i + 1 == value.size() || IsSeparatorOf(value[i + 1], separators))) {
        return true;
      }
    }
    return false;
  };
  char quote = !closes_somewhere('\'') ? '\'' : '"';
  // When both would close early the value cannot be written whole; the double quote is used.
  return Quoted(quote, value);
}

}  // namespace

void OptionSet::ApplyProcessSettings() {
  if (scratch()) {
    return;
  }
  // The cloud options go out before the switches. The forwards then turn the test clouds off and
  // the three cloud schemes on, where hooks are registered.
  ApplyCloudOptions(*this);
  auto hooks = GetOptionCoreHooks();
  ForwardSwitch(hooks.add_test_clouds, false);
  ForwardSwitch(hooks.enable_s3_clouds, true);
  ForwardSwitch(hooks.enable_az_clouds, true);
  ForwardSwitch(hooks.enable_gs_clouds, true);
}

OptionSet& OptionSet::LoadFromEnvironment(bool verbose) {
  // The environment the process started with may name files; loading it is the one time
  // those names may be chosen.
  set_file_options_fixed(false);
  // Comes before parsing, so switches that the option string forwards to the core are applied
  // after these starting values and stand.
  std::call_once(g_process_settings_once, [this] { ApplyProcessSettings(); });
  LoadSourceVariables(*this, verbose);
  if (auto options = Env("TOVI_OPTIONS")) {
    ParseOptions(options->c_str(), verbose, true, " ");
  } else {
    LoadSourceVariables(*this, false);
    // Without an option string the mode goes back to active, so a mode left from earlier does not
    // persist. The program test below may still change it.
    mode = kOptionModeActive;
  }
  ProgramListTest(*this);
  // Set only after the parse, which may still choose the file names. A scratch set is left open.
  if (!scratch()) {
    set_file_options_fixed(true);
  }
  return *this;
}

// A null name handles the three variables in turn. TOVI_OPTIONS is not parsed here;
// ParseOptionsFromVariable does that.
void OptionSet::OnSetEnv(bool verbose, const char* name) {
  if (name == nullptr || std::strcmp(name, "TOVI_DEBUG") == 0) {
    if (auto debug = Env("TOVI_DEBUG")) {
      DebugWords(debug->c_str(), *this, verbose);
    }
  }
  if (name == nullptr || std::strcmp(name, "TOVI_MOUNT") == 0) {
    if (Env("TOVI_MOUNT")) {
      tovi_mount = true;
    }
  }
  if (name == nullptr || std::strcmp(name, "__TOVI_PWD__") == 0) {
    auto pwd = Env("__TOVI_PWD__");
    PathIsInCloudHook(*this, pwd ? pwd->c_str() : "");
  }
}

void OptionSet::OnUnsetEnv(const char* name) {
  if (name == nullptr) {
    return;
  }
  if (std::strcmp(name, "TOVI_DEBUG") == 0) {
    DebugWords(nullptr, *this, false);
  } else if (std::strcmp(name, "PWD") == 0) {
    // Null, not an empty string, tells the hook that there is no path any more.
    PathIsInCloudHook(*this, nullptr);
  }
}

// With a name, this runs the removal hook and does not read the variable again; for TOVI_OPTIONS
// it also makes the mode active. With null, it reads the debug, mount and directory variables
// again and makes the mode active, without parsing the option string.
OptionSet& OptionSet::ReloadVariable(const char* name) {
  if (name != nullptr) {
    OnUnsetEnv(name);
    if (std::strcmp(name, "TOVI_OPTIONS") == 0) {
      mode = kOptionModeActive;
    }
    return *this;
  }
  if (auto debug = Env("TOVI_DEBUG")) {
    DebugWords(debug->c_str(), *this, false);
  }
  if (Env("TOVI_MOUNT")) {
    tovi_mount = true;
  }
  auto pwd = Env("__TOVI_PWD__");
  PathIsInCloudHook(*this, pwd ? pwd->c_str() : "");
  mode = kOptionModeActive;
  return *this;
}

bool IsOptionsVariable(const char* name) {
  return name != nullptr && std::strcmp(name, "TOVI_OPTIONS") == 0;
}

bool IsOptionSourceVariable(const char* name) {
  return name != nullptr &&
         (std::strcmp(name, "TOVI_DEBUG") == 0 || std::strcmp(name, "PWD") == 0 ||
          std::strcmp(name, "LX_TLS_DEBUG") == 0);
}

std::optional<std::string> OptionsValueOf(const char* entry) {
  static constexpr char kHead[] = "TOVI_OPTIONS=";
  if (entry == nullptr || std::strncmp(entry, kHead, sizeof(kHead) - 1) != 0) {
    return std::nullopt;
  }
  // sizeof counts the terminating null, so 13 characters are skipped. An entry that ends at "="
  // yields an empty string, which callers can tell from no match.
  return std::string(entry + sizeof(kHead) - 1);
}

// The result tells whether the variable was set, not whether its options were understood.
bool ParseOptionsFromVariable(OptionSet& set, const char* name, bool verbose) {
  auto value = Env(name);
  if (!value) {
    return false;
  }
  set.ParseOptions(value->c_str(), verbose, true, " ");
  return true;
}

std::map<std::string, std::string, std::greater<std::string>> CollectChildOptions() {
  std::map<std::string, std::string, std::greater<std::string>> options;
  const OptionSet& set = OptionSet::Global();
  const OptionSet& defaults = OptionSet::Defaults();
  // Held until the return because kelvane_excl_ext is a string that a parse on another thread
  // could be changing.
  OptionReadLock lock;
  if (set.kelvane_min_size != defaults.kelvane_min_size) {
    options["kelvane_min_size"] = std::to_string(set.kelvane_min_size);
  }
  if (set.kelvane_min_age != defaults.kelvane_min_age) {
    options["kelvane_min_age"] = std::to_string(set.kelvane_min_age);
  }
  if (set.kelvane_excl_ext != defaults.kelvane_excl_ext) {
    options["kelvane_excl_ext"] = set.kelvane_excl_ext;
  }
  return options;
}

std::string FormatKelvaneOptions(const std::string& prefix, const char* separators) {
  std::string text = prefix;
  // Options are joined with the first separator only, or a space when none is given.
  const char separator = separators != nullptr && *separators != '\0' ? separators[0] : ' ';
  bool first = true;
  for (const auto& [name, value] : CollectChildOptions()) {
    // The first option needs no separator after an empty prefix or one ending in a space. The
    // prefix "copy" with a minimum age of 60 gives "copy kelvane_min_age=60".
    if (!first || !(prefix.empty() || prefix.back() == ' ')) {
      text.push_back(separator);
    }
    first = false;
    if (value.empty()) {
      text += name;
    } else if (value == "+" || value == "-") {
      text += value + name;
    } else {
      // Quoting gets the whole separator set, not just the joining character, since any of them
      // would end an unquoted value.
      text += name + "=" + QuoteChildValue(value, separators != nullptr ? separators : " ");
    }
  }
  return text;
}

}  // namespace tovi
