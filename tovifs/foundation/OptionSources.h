// Where the option set comes from: the environment variables read at start-up, the hooks run
// when a variable changes through the mounted volume, and the option text handed to child
// environments.
//
// Variables are read through the process environment store. Not thread-safe beyond what
// OptionSet allows: the hooks run on the one thread that handles an environment change.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tovi {

class OptionSet;

// True for "TOVI_OPTIONS".
bool IsOptionsVariable(const char* name);
// True for "TOVI_DEBUG", "PWD" and "LX_TLS_DEBUG".
bool IsOptionSourceVariable(const char* name);
// The text after "TOVI_OPTIONS=" when `entry` begins with it, else nothing.
std::optional<std::string> OptionsValueOf(const char* entry);
// When `name` is set: ParseOptions of its value (apply on, separators " "). True when set.
bool ParseOptionsFromVariable(OptionSet& set, const char* name, bool verbose);

// The kelvane options that differ from the defaults, by name in descending byte order.
std::map<std::string, std::string, std::greater<std::string>> CollectChildOptions();
// The option text of a child environment: `prefix`, then each collected option, quoted so that
// the option parser reads it back whole (a byte 1 marks a quoted value).
std::string FormatKelvaneOptions(const std::string& prefix, const char* separators);

}  // namespace tovi
