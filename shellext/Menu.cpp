// The rules of the sub-menu's commands.
#include "shellext/Menu.h"

#include <sys/stat.h>

namespace tovi::shellext {
namespace {

// Above this many items the pin commands examine the first item alone.
constexpr size_t kExamineAll = 16;

// Uses stat, which follows symbolic links, so a link to a directory counts as a directory. An
// empty path and a failed stat both give false, so a missing item reads the same as a file.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The lock is held across all four evaluations, so two callers never query volumes_ through this
// menu at the same time.
std::vector<MenuEntry> Menu::Evaluate(const std::vector<std::string>& selection,
                                      const std::vector<std::string>& files, bool move) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<MenuEntry> entries;
  entries.push_back(EvaluatePaste(selection, files, move));
  entries.push_back(EvaluatePin(selection, false));
  entries.push_back(EvaluatePin(selection, true));
  entries.push_back(EvaluateReset(selection));
  return entries;
}

bool Menu::Visible(const std::vector<MenuEntry>& entries) {
  for (const MenuEntry& entry : entries) {
    if (entry.enabled) {
      return true;
    }
  }
  return false;
}

// Runs a chain of refusals. Each early return leaves enabled false, with items and targetFolder
// empty, and reason naming the first check that failed; only a paste that passes them all gets its
// items and target filled in.
MenuEntry Menu::EvaluatePaste(const std::vector<std::string>& selection,
                              const std::vector<std::string>& files, bool move) {
  MenuEntry entry;
  entry.canonicalName = "tovi-paste";
  entry.title = move ? "Move items here" : "Copy items here";
  if (selection.size() != 1) {
    entry.reason = "needs exactly one selected folder or file";
    return entry;
  }
  std::string target = selection.front();
  // A selected file stands for the folder holding it: selecting a file a.txt in folder /v makes /v
  // the target. The second check refuses when that parent is not a directory either.
  if (!IsDirectory(target)) {
    target = ParentPath(target);
    if (!IsDirectory(target)) {
      entry.reason = "the selection is not in a folder";
      return entry;
    }
  }
  target = NormalPath(target);
  if (files.empty()) {
    entry.reason = "nothing to paste";
    return entry;
  }
  // One side on a mounted volume is enough, so pasting into a volume and pasting out of it are
  // both offered. Only when both tests fail is the paste refused.
  if (!volumes_.IsOnMountedVolume(target) && !volumes_.AllOnSameMountedVolume(files)) {
    entry.reason = "neither the target nor the items lie on one Quillbridge volume";
    return entry;
  }
  // A single conflicting item refuses the whole paste. Pasting /v/a into /v/a/b would put a folder
  // inside itself, and pasting /v/a into /v would put it where it already is.
  for (const std::string& file : files) {
    if (IsSameOrBelow(target, file)) {
      entry.reason = "the target lies inside " + NormalPath(file);
      return entry;
    }
    if (ParentPath(file) == target) {
      entry.reason = NormalPath(file) + " already lies in the target";
      return entry;
    }
  }
  entry.enabled = true;
  entry.items = files;
  entry.targetFolder = target;
  entry.reason = std::string(move ? "moves " : "copies ") + std::to_string(files.size()) +
                 (files.size() == 1 ? " item" : " items") + " into " + target;
  return entry;
}

// The empty check has to come first, because front() on an empty vector is undefined. Only the
// first item is tested for being the volume's root.
std::string Menu::PinSelectionProblem(const std::vector<std::string>& selection) {
  if (selection.empty()) {
    return "nothing selected";
  }
  if (!volumes_.AllOnSameMountedVolume(selection)) {
    return "the items do not all lie on one Quillbridge volume";
  }
  if (volumes_.IsVolumeRoot(selection.front())) {
    return "the first item is the volume's root";
  }
  return std::string();
}

namespace {

// What a volume without a disk cache answers for every pin state ("invalid") means.
constexpr char kNoDiskCache[] =
    "the volume has no disk cache: pinning needs one (TOVI_DISK_CACHE set to a cache directory)";

}  // namespace

MenuEntry Menu::EvaluatePin(const std::vector<std::string>& selection, bool unpin) {
  MenuEntry entry;
  entry.canonicalName = unpin ? "tovi-unpin" : "tovi-pin";
  const char* verb = unpin ? "Unpin" : "Pin";
  entry.title = std::string(verb) + (selection.size() == 1 ? " selected item" : " selected items");
  entry.reason = PinSelectionProblem(selection);
  if (!entry.reason.empty()) {
    return entry;
  }
  // Set before any state is examined, so an entry refused further down still carries the
  // selection; enabled alone tells whether the command is offered.
  entry.items = selection;
  // An item already being pinned, or pinned through its parent, counts for unpin and not for pin.
  auto wanted = [unpin](PinState state) {
    return unpin ? state == PinState::Pinned || state == PinState::InProgress ||
                       state == PinState::ParentPinned
                 : state == PinState::NotPinned;
  };
  if (selection.size() >= kExamineAll) {
    const PinState first = volumes_.GetPinStatus(selection.front());
    // On this path the wanted states are not consulted: any answer but Invalid offers the command,
    // for pin and unpin alike.
    entry.enabled = first != PinState::Invalid;
    entry.reason = entry.enabled ? "many items: only the first is examined" : kNoDiskCache;
    return entry;
  }
  // The first item in a wanted state decides, and the command then runs on the whole selection.
  // With one pinned and one unpinned item, pin and unpin are both offered. An Invalid state met
  // before such an item refuses the command.
  for (const std::string& path : selection) {
    const PinState state = volumes_.GetPinStatus(path);
    if (state == PinState::Invalid) {
      entry.reason = kNoDiskCache;
      return entry;
    }
    if (wanted(state)) {
      entry.enabled = true;
      entry.reason = path + " reads \"" + PinStateName(state) + "\"";
      return entry;
    }
  }
  entry.reason = unpin ? "no item is pinned" : "every item is already pinned";
  return entry;
}

MenuEntry Menu::EvaluateReset(const std::vector<std::string>& selection) {
  MenuEntry entry;
  entry.canonicalName = "tovi-reset";
  entry.title = "Reset pinned status";
  entry.reason = PinSelectionProblem(selection);
  if (!entry.reason.empty()) {
    return entry;
  }
  // The folder of the first item decides for the whole selection, and it must read exactly Pinned;
  // a folder that is still in progress or pinned through its own parent is refused.
  const std::string parent = ParentPath(selection.front());
  const PinState state = volumes_.GetPinStatus(parent);
  if (state != PinState::Pinned) {
    entry.reason = "the first item's folder reads \"" + std::string(PinStateName(state)) +
                   "\", not \"pinned\"";
    return entry;
  }
  entry.enabled = true;
  entry.items = selection;
  entry.reason = "the first item's folder is pinned";
  return entry;
}

}  // namespace tovi::shellext
