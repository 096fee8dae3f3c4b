// The stat answers of listed plain files as built from their records, kept per directory, so
// that a directory listed again with nothing changed in the record store gets its entries'
// attributes without each record being read and turned into an answer again.
//
// An answer is tied to the store's snapshot number it was read at (every committed write of the
// store, by this process or another one sharing it, raises that number) and to a time, on the
// store's clock, until which the records it was read from cannot change without a commit; an
// answer of another snapshot or past its time is never given. What is not in the store (a
// pending upload failure, a write time or access time this mount keeps, a size a writer holds)
// is the caller's to lay over it.
//
// Thread safety: every member may be called from any thread (one mutex).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tovifs/foundation/FileRecords.h"
#include "tovifs/foundation/LiveInstances.h"

namespace tovi {

class ListedStatCopies {
 public:
  // At most `max_entries` answers over all directories and `max_directories` directories; the
  // least recently used go first. A directory of more entries than `max_entries` is not kept,
  // and stays marked so (its answers are not built up again at each listing) until it is the
  // least recently used.
  ListedStatCopies(size_t max_entries, size_t max_directories)
      : maxEntries_(max_entries), maxDirectories_(max_directories) {}
  // 10,000 answers (about 1.7 MB) in at most 32 directories.
  ListedStatCopies() : ListedStatCopies(10000, 32) {}
  ListedStatCopies(const ListedStatCopies&) = delete;
  ListedStatCopies& operator=(const ListedStatCopies&) = delete;

  // The answer kept for `path` (a cloud path: its directory, "/", its name) read at `snapshot`,
  // when `now_ms` is before its end; false otherwise (the directory's answers of an older
  // snapshot or past their end are dropped).
  bool Find(const std::string& path, uint64_t snapshot, uint64_t now_ms, PosixStat* st);
  // Find of each of `paths` at once (one lock; the directory looked up once for a run of paths
  // in it, and names asked in the order they were kept found without a hash each): where
  // found[i] is set, sts[i] holds the answer for paths[i]. Both are resized to paths.size().
  void FindAll(const std::vector<std::string>& paths, uint64_t snapshot, uint64_t now_ms,
               std::vector<PosixStat>* sts, std::vector<uint8_t>* found);
  // Keeps `st` for `path`, read at `snapshot` and valid until `valid_until_ms`. Answers of an
  // older snapshot of the same directory are dropped; an answer older than those kept is not
  // kept. A directory taken in anew first drops every directory of an older snapshot (the
  // store's number only grows: their answers are never given again).
  void Keep(const std::string& path, uint64_t snapshot, uint64_t valid_until_ms,
            const PosixStat& st);
  void Clear();
  // Drops the answers of every directory that no Find or Keep touched for `idle_ms`: kept for
  // a listing asked again soon, they only hold memory once the work on the directory has ended
  // (they cannot be given for long anyway: any commit to the store ends them).
  void DropUnused(uint64_t idle_ms);
  // DropUnused of every ListedStatCopies of the process (the periodic trim calls it).
  static void DropUnusedEverywhere(uint64_t idle_ms);

  // Answers given from the copies, since the start.
  uint64_t Hits();

 private:
  // Looks names up by view, without a string made for each look-up.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  template <class T>
  using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;
  struct Kept {
    std::string name;
    PosixStat st;
  };
  struct Directory {
    uint64_t snapshot = 0;
    uint64_t validUntilMs = 0;
    std::vector<Kept> stats;  // in the order they were kept (a listing's order)
    // stats by name: a table of positions in `stats` plus one (0: an empty slot), its size a
    // power of two at least twice the answers', probed from the name's hash on. It holds no
    // copy of the names: a map by name kept each name twice and a block of its own for each
    // answer (about 70 bytes an answer, where the table costs 8 to 16).
    std::vector<uint32_t> index;
    bool overflow = false;  // more entries than all copies may hold: none are kept, of any snapshot
    // Answers of the same listing kept at older snapshots and dropped when the store's snapshot
    // moved while it was read: they count towards the bound with those kept since.
    size_t carried = 0;
    uint64_t lastUseMs = 0;  // SteadyNowMs
    std::list<std::string>::iterator use;
  };
  // The directory and the name of a cloud path; false for a path without a name.
  static bool Split(const std::string& path, std::string_view* directory, std::string_view* name);
  void DropLocked(TextMap<Directory>::iterator it);
  // The directory of `directory` whose answers of `snapshot` hold at `now_ms`, or null (a stale
  // one is dropped).
  Directory* UsableLocked(std::string_view directory, uint64_t snapshot, uint64_t now_ms);
  // The answer kept in `kept` for `name`, looked for at `*cursor` first (where the last one
  // found was, plus one), or null.
  static const PosixStat* FindInLocked(const Directory& kept, std::string_view name,
                                       size_t* cursor);
  // The position in kept.stats of the answer for `name`, or kNotKept.
  static constexpr size_t kNotKept = static_cast<size_t>(-1);
  static size_t PositionOf(const Directory& kept, std::string_view name);
  // Enters kept.stats.back() in kept.index, which grows first when it would be over half full.
  static void IndexLast(Directory* kept);

  const size_t maxEntries_;
  const size_t maxDirectories_;
  std::mutex mutex_;  // guards the members below
  TextMap<Directory> directories_;
  std::list<std::string> uses_;  // most recently used first
  size_t entries_ = 0;
  uint64_t hits_ = 0;
  LiveInstance<ListedStatCopies> live_{this};  // last: entered once every member is built
};

}  // namespace tovi
