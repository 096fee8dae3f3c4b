// The "Quillbridge" sub-menu's rules: which of Paste, Pin, Unpin and Reset would be offered
// for a selection (and for paste, the files to paste), with the title each would show and the
// reason it is offered or not.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "shellext/Volume.h"

namespace tovi::shellext {

struct MenuEntry {
  std::string canonicalName;  // "tovi-paste", "tovi-pin", "tovi-unpin", "tovi-reset"
  std::string title;
  bool enabled = false;
  std::string reason;
  // What the command would run on: the selection (pin, unpin, reset) or the files (paste).
  std::vector<std::string> items;
  std::string targetFolder;  // paste only
};

// The four commands, evaluated together. Thread-safe: one evaluation at a time, each starting
// from an empty result.
class Menu {
 public:
  explicit Menu(VolumeAccess& volumes) : volumes_(volumes) {}

  // Evaluates every command for `selection`; `files` are the items a paste would bring
  // (`move`: moved rather than copied). Entries in the order paste, pin, unpin, reset.
  std::vector<MenuEntry> Evaluate(const std::vector<std::string>& selection,
                                  const std::vector<std::string>& files, bool move);
  // The submenu shows when at least one entry is enabled.
  static bool Visible(const std::vector<MenuEntry>& entries);

 private:
  MenuEntry EvaluatePaste(const std::vector<std::string>& selection,
                          const std::vector<std::string>& files, bool move);
  MenuEntry EvaluatePin(const std::vector<std::string>& selection, bool unpin);
  MenuEntry EvaluateReset(const std::vector<std::string>& selection);
  // The common refusals of the pin commands; empty when the selection may be examined.
  std::string PinSelectionProblem(const std::vector<std::string>& selection);

  VolumeAccess& volumes_;
  std::mutex mutex_;  // one evaluation at a time
};

}  // namespace tovi::shellext
