// State of one OptionSet::ParseOptions call, shared by the parser and the keyword handlers.
#pragma once

#include <string>

#include "tovifs/foundation/OptionParser.h"
#include "tovifs/foundation/OptionSet.h"

namespace tovi {

struct ParseCall {
  OptionSet& set;
  TagCursor& cursor;
  bool verbose;
  bool apply;
  std::string tag;              // the current tag as written
  bool urifile_chosen = false;  // a urifile mode was chosen earlier in this string

  bool Scratch() const { return set.scratch(); }
  // "apply unless scratch or not applying"
  bool MayApply() const { return apply && !set.scratch(); }
  TagMatch Match(const char* keyword, FormSet forms) {
    return MatchTag(cursor, keyword, forms, verbose);
  }
};

// Writes an option diagnostic to standard error when verbose.
void Diag(bool verbose, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Tries the keywords in their order; true when one handled the tag.
bool HandleKeyword(ParseCall& call);
// A signed tag that no keyword matched: the prefixed words, or the "after +/-" diagnostic.
void HandlePrefixedWord(ParseCall& call);

// Pushes of the option set to the process (cloud option block) and forwards to the core.
void ApplyCloudOptionsFrom(const OptionSet& set);
bool ForwardSwitch(const std::function<bool(bool)>& hook, bool on);

// Holds the option lock exclusively while `set` is the global instance and this thread does
// not hold it already (the parse may re-enter through reset files and core hooks).
class OptionWriteScope {
 public:
  explicit OptionWriteScope(const OptionSet& set);
  ~OptionWriteScope();
  OptionWriteScope(const OptionWriteScope&) = delete;
  OptionWriteScope& operator=(const OptionWriteScope&) = delete;

 private:
  bool counted_;
  bool locked_;
};

}  // namespace tovi
