// The names of each directory that the FUSE layer handed the kernel an entry of, kept compact,
// so that a complete listing of a directory can tell which of them the file system no longer
// shows. Private to platform/winfsp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovi {

// The names of one directory in the order they were noted, front-coded in one buffer: each
// name is the count of leading bytes it shares with the name before it (one byte, at most
// 255), the rest of it, and a NUL. A listing's names come sorted, so most cost a few bytes
// whatever their length. A name is noted as it was handed over: a directory's with a "/"
// behind it (no name holds "/" or NUL).
//
// Thread safety: none (the table's owner guards it).
class PackedNames {
 public:
  void Append(std::string_view noted);
  // The buffer's length: a name appended later starts at or past it.
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // The buffer's length once `noted` were appended, without appending it.
  size_t SizeWith(std::string_view noted) const;
  // The bytes `noted` takes coded after `previous` (the first name of a list when `first`).
  static size_t CodedLength(std::string_view previous, std::string_view noted, bool first);
  // Makes room for exactly `bytes` (the CodedLength of each name to come).
  void Reserve(size_t bytes) { bytes_.reserve(bytes); }
  // Calls each(noted, offset) with every name in order, offset being where its bytes start.
  void ForEach(const std::function<void(std::string_view, size_t)>& each) const;

 private:
  static size_t Shared(std::string_view a, std::string_view b);

  std::string bytes_;
  std::string last_;  // the last name appended, which the next one is coded against
};

// By directory (FUSE path), the names of it handed to the kernel (a look-up, a create, a
// rename, a listing), as PackedNames. A complete listing of a directory replaces its names by
// those it shows and those noted since it began that it does not show; the names noted before
// it began that it does not show are handed back, for the kernel to drop. A name noted again
// is kept twice until the next listing. The table's bytes (the names' and a share for each
// directory) are bounded: a note that finds them at the bound empties the table first, and the
// listing after that drops nothing.
//
// Thread safety: none (the volume's kernel_names_mutex guards it).
class KernelNameTable {
 public:
  // What each directory costs beside its names.
  static constexpr size_t kDirectoryShare = 96;

  explicit KernelNameTable(size_t limit) : limit_(limit) {}

  // How far a directory's names went at a moment: the list's number (0: the directory had
  // none) and its length then.
  struct Mark {
    uint64_t list = 0;
    size_t before = 0;
  };

  // The name `name` of directory `dir` (a directory when `directory`) was handed over.
  void Note(std::string_view dir, std::string_view name, bool directory);
  Mark MarkOf(const std::string& dir) const;
  // A complete listing of `dir`, begun at `mark`, showed `count` entries: shown(i, &directory)
  // gives the name of each (empty for one to skip). Returns the names noted before the mark
  // that the listing does not show, each once with whether it was noted as a directory. Names
  // are compared by a 64-bit hash: two names of one hash cost at most a drop not made.
  std::vector<std::pair<std::string, bool>> Relist(
      const std::string& dir, const Mark& mark, size_t count,
      const std::function<std::string_view(size_t, bool*)>& shown);
  // A rename moved the directory `from` to `to`: the names below it move with it (those `to`
  // held are gone). Nothing is done when `from` holds no names of its own.
  void Move(const std::string& from, const std::string& to);

  // The names of `dir` as noted (a directory's with "/" behind it), in order.
  std::vector<std::string> NamesOf(const std::string& dir) const;
  size_t Directories() const { return directories_.size(); }
  size_t Bytes() const { return bytes_; }

 private:
  struct Names {
    PackedNames names;
    uint64_t list = 0;  // the number of this list; a new one whenever the list is rebuilt
  };
  void Subtract(size_t bytes) { bytes_ -= std::min(bytes_, bytes); }

  const size_t limit_;
  std::unordered_map<std::string, Names> directories_;
  size_t bytes_ = 0;
  uint64_t lists_ = 0;  // lists numbered so far
};

}  // namespace tovi
