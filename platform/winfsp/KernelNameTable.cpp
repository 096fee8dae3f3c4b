/*
 * Records, per directory, the names handed to the kernel and works out which of them a complete
 * listing shows to be gone. Names are appended to a front-coded buffer, so an offset in it also
 * tells how early a name was noted. A caller takes a mark before a listing and passes it back with
 * the result; the names before that offset are then compared with those shown, and the list is
 * rebuilt. Each list carries a number from one rising counter, which makes a mark on a replaced
 * list recognisable. The byte total is adjusted with every change, since it decides when the table
 * is emptied.
 */
#include "platform/winfsp/KernelNameTable.h"

#include <algorithm>

namespace tovi {

namespace {

// A name's key when lists of names are compared.
uint64_t NameKey(std::string_view name) { return std::hash<std::string_view>{}(name); }

// A name as noted, without the mark of a directory.
std::string_view BareName(std::string_view noted) {
  // A listing gives "src" where the note holds "src/", so the slash must go before keys are
  // compared.
  return noted.ends_with('/') ? noted.substr(0, noted.size() - 1) : noted;
}

// The count is stored in one unsigned byte; a longer common prefix is simply written out again.
constexpr size_t kMaxShared = 255;

}  // namespace

size_t PackedNames::Shared(std::string_view a, std::string_view b) {
  const size_t most = std::min({a.size(), b.size(), kMaxShared});
  size_t shared = 0;
  while (shared < most && a[shared] == b[shared]) {
    ++shared;
  }
  return shared;
}

// After "photo1.jpg", the name "photo2.jpg" is stored as the count 5, "2.jpg" and a NUL: 7 bytes
// instead of 12.
void PackedNames::Append(std::string_view noted) {
  const size_t shared = empty() ? 0 : Shared(last_, noted);
  bytes_.push_back(static_cast<char>(static_cast<unsigned char>(shared)));
  bytes_.append(noted.substr(shared));
  bytes_.push_back('\0');
  last_.assign(noted);
}

// Must agree with what Append writes, since Relist reserves its buffer from this sum.
size_t PackedNames::CodedLength(std::string_view previous, std::string_view noted, bool first) {
  return 1 + (noted.size() - (first ? 0 : Shared(previous, noted))) + 1;
}

size_t PackedNames::SizeWith(std::string_view noted) const {
  return bytes_.size() + CodedLength(last_, noted, empty());
}

// Each name is rebuilt in one reused string, so the view passed to the callback holds only during
// that call; callers that keep a name copy it.
void PackedNames::ForEach(const std::function<void(std::string_view, size_t)>& each) const {
  std::string name;
  size_t at = 0;
  while (at < bytes_.size()) {
    const size_t start = at;
    const size_t shared = static_cast<unsigned char>(bytes_[at++]);
    // The count byte may itself be 0, so the search for the terminator starts after it.
    size_t end = bytes_.find('\0', at);
    if (end == std::string::npos) {
      end = bytes_.size();
    }
    name.resize(std::min(shared, name.size()));
    name.append(bytes_, at, end - at);
    at = end + 1;
    each(name, start);
  }
}

void KernelNameTable::Note(std::string_view dir, std::string_view name, bool directory) {
  // Checked before the name is added, so one note can carry the total past the limit. The list
  // counter is not reset, so marks taken before the emptying match no later list.
  if (bytes_ >= limit_) {
    std::unordered_map<std::string, Names>().swap(directories_);
    bytes_ = 0;
  }
  auto [it, made] = directories_.try_emplace(std::string(dir));
  if (made) {
    // Numbers start at 1, leaving 0 to mean that the directory had no list.
    it->second.list = ++lists_;
    bytes_ += kDirectoryShare + dir.size();
  }
  PackedNames& names = it->second.names;
  const size_t before = names.size();
  if (directory) {
    std::string noted;
    noted.reserve(name.size() + 1);
    noted.append(name).push_back('/');
    names.Append(noted);
  } else {
    names.Append(name);
  }
  bytes_ += names.size() - before;
}

KernelNameTable::Mark KernelNameTable::MarkOf(const std::string& dir) const {
  Mark mark;
  const auto it = directories_.find(dir);
  if (it != directories_.end()) {
    mark.list = it->second.list;
    mark.before = it->second.names.size();
  }
  return mark;
}

// With "a" and "b" noted before the mark, "c" after it, and a listing of "a" and "d", this returns
// "b" and leaves the list "a", "d", "c". The callback is asked twice for each entry and must
// answer the same both times.
std::vector<std::pair<std::string, bool>> KernelNameTable::Relist(
    const std::string& dir, const Mark& mark, size_t count,
    const std::function<std::string_view(size_t, bool*)>& shown) {
  auto listed = [](std::string_view name) { return !name.empty() && name != "." && name != ".."; };
  std::vector<uint64_t> shown_keys;
  shown_keys.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    bool directory = false;
    const std::string_view name = shown(i, &directory);
    if (listed(name)) {
      shown_keys.push_back(NameKey(name));
    }
  }
  std::sort(shown_keys.begin(), shown_keys.end());
  shown_keys.erase(std::unique(shown_keys.begin(), shown_keys.end()), shown_keys.end());
  auto is_shown = [&](uint64_t key) {
    return std::binary_search(shown_keys.begin(), shown_keys.end(), key);
  };

  std::vector<std::pair<std::string, bool>> gone;
  auto it = directories_.find(dir);
  // The names noted since the mark that the listing does not show, once each, by key.
  std::vector<std::pair<uint64_t, std::string>> kept;
  if (it != directories_.end()) {
    PackedNames old;
    // The old list is taken out and its bytes subtracted here, so the code below adds the new list
    // in full.
    std::swap(old, it->second.names);
    Subtract(old.size());
    // Rebuilt since the mark (another listing), or emptied: nothing is known to be older than
    // this listing.
    const size_t before = mark.list != 0 && it->second.list == mark.list &&
                                  mark.before <= old.size()
                              ? mark.before
                              : 0;
    // The names after the mark are gathered first: one noted on both sides of it was handed over
    // again meanwhile and must not be reported as gone. With a bound of 0, every name not shown is
    // kept.
    old.ForEach([&](std::string_view noted, size_t offset) {
      if (offset < before) {
        return;
      }
      const uint64_t key = NameKey(BareName(noted));
      if (!is_shown(key)) {
        kept.emplace_back(key, std::string(noted));
      }
    });
    std::sort(kept.begin(), kept.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    kept.erase(std::unique(kept.begin(), kept.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }),
               kept.end());
    auto is_kept = [&](uint64_t key) {
      return std::binary_search(kept.begin(), kept.end(), std::make_pair(key, std::string()),
                                [](const auto& a, const auto& b) { return a.first < b.first; });
    };
    old.ForEach([&](std::string_view noted, size_t offset) {
      if (offset >= before) {
        return;
      }
      const std::string_view name = BareName(noted);
      const uint64_t key = NameKey(name);
      if (!is_shown(key) && !is_kept(key)) {
        // The lengths differ only when a slash was cut off, which marks a directory.
        gone.emplace_back(std::string(name), name.size() != noted.size());
      }
    });
  }
  std::sort(gone.begin(), gone.end());
  gone.erase(std::unique(gone.begin(), gone.end()), gone.end());

  // The new list: the listing's names in its order, then those kept. Its length is found first,
  // so that the buffer is made once at its size.
  PackedNames names;
  std::string noted;
  auto each_noted = [&](const std::function<void(std::string_view)>& take) {
    for (size_t i = 0; i < count; ++i) {
      bool directory = false;
      const std::string_view name = shown(i, &directory);
      if (!listed(name)) {
        continue;
      }
      if (directory) {
        noted.assign(name).push_back('/');
        take(noted);
      } else {
        take(name);
      }
    }
    for (const auto& [key, kept_name] : kept) {
      take(kept_name);
    }
  };
  {
    size_t length = 0;
    std::string previous;
    each_noted([&](std::string_view name) {
      // A coded name takes at least two bytes, so a zero length identifies the first one.
      length += PackedNames::CodedLength(previous, name, length == 0);
      previous.assign(name);
    });
    names.Reserve(length);
  }
  each_noted([&](std::string_view name) { names.Append(name); });

  if (names.empty()) {
    if (it != directories_.end()) {
      Subtract(kDirectoryShare + it->first.size());
      directories_.erase(it);
    }
  } else if (bytes_ < limit_ || it != directories_.end()) {
    // A directory already in the table keeps its names though the table is full: they were
    // there.
    if (it == directories_.end()) {
      it = directories_.try_emplace(dir).first;
      bytes_ += kDirectoryShare + dir.size();
    }
    bytes_ += names.size();
    it->second.names = std::move(names);
    // The new number makes a mark held by an overlapping listing of this directory stale.
    it->second.list = ++lists_;
  }
  return gone;
}

void KernelNameTable::Move(const std::string& from, const std::string& to) {
  if (directories_.count(from) == 0) {
    return;  // nothing below it was handed over
  }
  std::vector<std::pair<std::string, Names>> moved;
  for (auto it = directories_.begin(); it != directories_.end();) {
    const std::string& dir = it->first;
    // The slash test keeps a move of "/a" from taking "/ab" along, while "/a/b" does move.
    if (dir == from || (dir.size() > from.size() && dir.compare(0, from.size(), from) == 0 &&
                        dir[from.size()] == '/')) {
      // Entries are collected first and inserted after the loop, because inserting could rehash
      // the map under the iterator.
      moved.emplace_back(to + dir.substr(from.size()), std::move(it->second));
      // Only the path length changes; the directory's share and its names stay counted during the
      // move.
      Subtract(dir.size());
      it = directories_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [dir, names] : moved) {
    names.list = ++lists_;  // a listing under way reads the old directory
    // Read before the string is moved from.
    const size_t dir_size = dir.size();
    auto [it, made] = directories_.try_emplace(std::move(dir));
    if (!made) {
      // The directory it replaced: its names went with it.
      Subtract(kDirectoryShare + it->first.size() + it->second.names.size());
    }
    bytes_ += dir_size;
    it->second = std::move(names);
  }
}

std::vector<std::string> KernelNameTable::NamesOf(const std::string& dir) const {
  std::vector<std::string> names;
  const auto it = directories_.find(dir);
  if (it != directories_.end()) {
    it->second.names.ForEach(
        [&](std::string_view noted, size_t) { names.emplace_back(noted); });
  }
  return names;
}

}  // namespace tovi
