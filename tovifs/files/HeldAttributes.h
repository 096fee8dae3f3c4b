// Mode, owner and time changes of a new file this process is still writing and has not stored
// yet (tar's fchmod, fchown and futimens before its close): they are held in memory and
// recorded in one record-store session when a descriptor of the file is closed or synced,
// instead of one session with its sync per change. Until then stat and listings show them
// (the back end lays them over what the store holds). A kill of the process before that close
// loses them with the file itself, which is not in the bucket before its first store.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tovifs/clientfs/ClientFS.h"

namespace tovi {

// Thread-safe; keyed by the file's cloud path.
class HeldAttributes {
 public:
  // The changes held for one file: every field the changes set (the last value of each), and
  // the wall-clock time of the last change (the file's change time).
  struct Change {
    SetAttrRecord attrs;
    PosixTime changed{0, 0};
  };
  // Records the held changes in the store (one session): true when it kept them, else false
  // with errno. Given by the back end that held them.
  using Applier = std::function<bool(const std::string& cloud, const Change& change)>;

  // A new file of `cloud` was opened for writing (`open`) or closed: changes of it may be held
  // while such a file is open.
  static void NoteWriter(const std::string& cloud, bool open);
  // True while a new file of `cloud` is open for writing.
  static bool Writing(const std::string& cloud);

  // Merges `attrs` into the changes held for `cloud`; `now` becomes their change time, and
  // `applier` records them.
  static void Hold(const std::string& cloud, const SetAttrRecord& attrs, PosixTime now,
                   Applier applier);
  // True when changes are held for any file (a cheap look, without the lock).
  static bool Any();
  // The changes held for `cloud`, if any.
  static bool Find(const std::string& cloud, Change* out);
  // Lays the changes held for `cloud` over `st` (mode, owner, times); false when none are.
  static bool Show(const std::string& cloud, PosixStat& st);

  // Records the changes held for `cloud` (every file's when empty) through the applier: 0 when
  // there were none or they were kept; -1 with errno when the store did not keep them (they
  // stay held, for the next close or sync to try again).
  static int Apply(const std::string& cloud);
  // The file's last writer is gone and nothing more can be held for it: as Apply, and what the
  // store could not keep is dropped then (with an ERROR line naming the file).
  static int ApplyAtLastClose(const std::string& cloud);
};

}  // namespace tovi
