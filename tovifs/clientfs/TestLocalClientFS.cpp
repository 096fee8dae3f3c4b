// The test back ends over the local file system.
#include "tovifs/clientfs/TestLocalClientFS.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/StringUtils.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <shared_mutex>
#include <unordered_set>

namespace tovi {

namespace {

// Emulates an object store on the local disk: a path written with a mark in front is turned into a
// local path by ToLocalPath, and the call is passed to the private local file system object. Store
// roots have no local counterpart that is shown as it is, so listing and stat answer them with
// made-up entries. Files that open successfully come back inside a wrapper that remembers the open
// flags. The minimal variant reuses the mapping, but overrides many operations to refuse them or
// to report less. The only state shared between objects is the set of link-free directories,
// filled by NoteLinkFreeRoot and consulted by readlink.
bool IsBucketMark(char c) { return c == '=' || c == '?' || c == '@'; }

// A null path is treated as empty text, so the mapping code has no null case of its own.
std::string Text(const char* path) { return path != nullptr ? path : ""; }

// Mapping of "M/..." where M is a bucket mark; text is what follows M.
std::string MapMarked(const std::string& text) {
  // The bare mark, as in "=" or "=/", stands for the root directory.
  if (text.empty() || text == "/") {
    return "/";
  }
  if (text[0] != '/') {
    return kTestBadName;
  }
  // A first component of one character is read as a drive: "=/c" becomes "c:".
  const std::string after = text.substr(1);
  if (after.size() == 1) {
    return std::string(1, after[0]) + ":";
  }
  // With more path behind the drive, "=/c/a?b" becomes "c:/a" plus the escaped "?" plus "b". The
  // drive's own colon is added after escaping and so stays a plain colon.
  if (after.size() >= 2 && after[1] == '/') {
    return std::string(1, after[0]) + ":" + EscapeReservedChars(after.substr(1));
  }
  // The drive may also be written with its mark: "=/c:/x" and "=/c$/x" both give "c:/x".
  if (after.size() >= 3 && (after[1] == ':' || after[1] == '$') && after[2] == '/') {
    return std::string(1, after[0]) + ":" + EscapeReservedChars(after.substr(2));
  }
  // Any other absolute path is used as it stands, without escaping: "=/home/u" gives "/home/u".
  return text;
}

}  // namespace

bool IsReservedNameChar(unsigned char c) {
  if (c >= 0x01 && c <= 0x1F) {
    return true;
  }
  // strchr also matches the terminating zero of its list, so the zero byte has to be excluded
  // separately. "/" is not in the list, which lets whole paths be escaped without losing their
  // separators.
  return std::strchr("\"*:<>?\\|", c) != nullptr && c != '\0';
}

std::string EscapeReservedChars(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (IsReservedNameChar(c)) {
      out += static_cast<char>(0xEF);
      // Reserved characters all lie below 0x80, so c >> 6 is 0 or 1 and the middle byte is 0x82 or
      // 0x83. For example ":" (0x3A) becomes EF 82 BA, and "|" (0x7C) becomes EF 83 BC.
      out += static_cast<char>(0x82 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += ch;
    }
  }
  return out;
}

void UnescapeReservedChars(std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // A sequence cut off at the end of the name does not pass this test and is copied byte by
    // byte.
    if (c == 0xEF && i + 2 < name.size()) {
      const unsigned char s = static_cast<unsigned char>(name[i + 1]);
      const unsigned char t = static_cast<unsigned char>(name[i + 2]);
      if (s == 0x82 || s == 0x83) {
        // Reverses the escape: EF 83 BC gives (1 << 6) | 0x3C = 0x7C, which is "|".
        const unsigned char decoded = static_cast<unsigned char>(((s & 1) << 6) | (t & 0x3F));
        // Only sequences that decode to a reserved character are converted; other characters from
        // the same code range keep their three bytes.
        if ((t & 0xC0) == 0x80 && IsReservedNameChar(decoded)) {
          out += static_cast<char>(decoded);
          // Skips the two bytes just consumed; the loop's own step passes the first one.
          i += 2;
          continue;
        }
      }
    }
    out += name[i];
  }
  name = out;
}

std::string TestWrapLocalClientFS::ToLocalPath(const std::string& path) {
  if (path.empty()) {
    return std::string();
  }
  // A local name holds the backslash itself, not the core's name form of it.
  if (path.find(kBackslashInName) != std::string::npos) {
    return ToLocalPath(NameFormToBackslashes(path));
  }
  const char first = path[0];
  if (first == '/') {
    // One of two leading slashes is dropped, so "//a/b" gives "/a/b", while "/a/b" is already a
    // local path.
    return path.size() > 1 && path[1] == '/' ? path.substr(1) : path;
  }
  // "&" is an outer level holding the marked forms: "&/=/home" is mapped as "=/home". On its own,
  // or as "&/", it has no local path and gives the empty text, which stat answers as a root.
  if (first == '&') {
    if (path.size() == 1) {
      return std::string();
    }
    if (path[1] != '/') {
      return kTestBadName;
    }
    const std::string rest = path.substr(2);
    if (rest.empty()) {
      return std::string();
    }
    if (rest[0] == '#' || rest[0] == '+' || IsBucketMark(rest[0])) {
      return ToLocalPath(rest);
    }
    // A second "&" or a plain name below "&" is not a recognised form.
    return kTestBadName;
  }
  if (first == '#' || first == '+') {
    // The mark goes together with one following slash, so "#/a" and "#a" both give "a".
    return path.size() > 1 && path[1] == '/' ? path.substr(2) : path.substr(1);
  }
  if (IsBucketMark(first)) {
    return MapMarked(path.substr(1));
  }
  return kTestBadName;
}

bool TestWrapLocalClientFS::MapChecked(const char* path, std::string& local) const {
  local = ToLocalPath(Text(path));
  // This is a virtual call, so the same mapping is lenient in the base class and strict in
  // TestMinWrapLocalClientFS. The strict check also turns down unrecognised forms, because
  // kTestBadName itself contains "//".
  if (!IsNormalisedPath(local)) {
    LogPrintf(kLogError, "Input path is not simplified/normalised: %s\n", Text(path).c_str());
    errno = EHOSTUNREACH;
    return false;
  }
  return true;
}

void TestWrapLocalClientFS::RootAnswer(const std::string& path, const std::string& local,
                                       PosixStat& st) const {
  // Picks the name the inode number is made from: "#" for a drive root such as "c:", "&" for the
  // outer level and ":" for the remaining roots. All drive roots therefore share one name. Fields
  // not set below, such as the times, keep what the caller had in them.
  const char* name = local.size() > 1 ? "#" : (!path.empty() && path[0] == '&') ? "&" : ":";
  st.st_dev = FsTypeCode();
  st.st_ino = MakePathInodeNumber("", name);
  st.st_mode = S_IFDIR | 0777;
  st.st_nlink = 1;
  st.st_uid = 0;
  st.st_gid = 0;
  st.st_rdev = 0;
  st.st_size = 0;
}

bool TestWrapLocalClientFS::setXattr(const char* path, const char* name, const void* value,
                                     uint64_t size, int flags) {
  return local_.SetNativeXattr(ToLocalPath(Text(path)).c_str(), name, value, size, flags);
}

bool TestWrapLocalClientFS::getXattr(const char* path, const char* name, void* buffer,
                                     uint64_t& size) {
  return local_.GetNativeXattr(ToLocalPath(Text(path)).c_str(), name, buffer, size);
}

bool TestWrapLocalClientFS::listXattr(const char* path, std::vector<std::string>& names) {
  return local_.ListNativeXattr(ToLocalPath(Text(path)).c_str(), names);
}

bool TestWrapLocalClientFS::removeXattr(const char* path, const char* name) {
  return local_.RemoveNativeXattr(ToLocalPath(Text(path)).c_str(), name);
}

int TestWrapLocalClientFS::mkdir(const char* path, uint32_t mode) {
  return local_.mkdir(ToLocalPath(Text(path)).c_str(), mode);
}

int TestWrapLocalClientFS::rmdir(const char* path) {
  return local_.rmdir(ToLocalPath(Text(path)).c_str());
}

int TestWrapLocalClientFS::rename(const char* old_path, const char* new_path, bool no_replace) {
  return local_.rename(ToLocalPath(Text(old_path)).c_str(), ToLocalPath(Text(new_path)).c_str(),
                       no_replace);
}

int TestWrapLocalClientFS::readDir(const char* path, DirListing& listing, bool prefetch) {
  std::string local;
  if (!MapChecked(path, local)) {
    return -1;
  }
  const std::string listed = Text(path);
  // The top of the store has no local directory; it is answered with the single bucket "=" and
  // fixed numbers, without asking the local file system.
  if (listed.empty() || listed == "/") {
    auto entry = std::make_unique<NFSEntry>();
    entry->fileid = 5678;
    entry->name = "=";
    entry->cookie = 1234;
    listing.push_back(std::move(entry));
    return 0;
  }
  // The local machine's top level ("=" itself) is the root directory here.
  const std::string directory = local.size() < 2 ? "/" : local;
  DirListing found;
  const int result = local_.readDir(directory.c_str(), found, prefetch);
  if (result != 0) {
    return -1;
  }
  std::string base = listed;
  // Without this, listing "=/home/" would build child paths with a doubled slash.
  if (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  for (auto& entry : found) {
    // Local names carry the escaped form, so the caller gets the original characters back. The
    // child path below is built from that name because stat does its own mapping.
    UnescapeReservedChars(entry->name);
    PosixStat st;
    const std::string child = base + "/" + entry->name;
    entry->attrib.reset();
    // Only directories are given an attribute record, filled with defaults; other entries leave
    // with none. Since stat does not follow links, a link to a directory counts as no directory. A
    // failing stat merely leaves the entry without attributes.
    if (stat(child.c_str(), st, false, nullptr) == 0 && (st.st_mode & S_IFMT) == S_IFDIR) {
      entry->attrib = std::make_unique<NFSFileAttrib>();
      entry->attrib->SetDefaults();
    }
    listing.push_back(std::move(entry));
  }
  return result;
}

std::unique_ptr<ClientFile> TestWrapLocalClientFS::openExclusive(const char* path, int flags,
                                                                 uint32_t mode) {
  std::string local;
  if (!MapChecked(path, local)) {
    return nullptr;
  }
  std::unique_ptr<ClientFile> file = local_.openExclusive(local.c_str(), flags, mode);
  // On failure errno is left as the local open set it.
  if (file == nullptr) {
    return nullptr;
  }
  return std::make_unique<TestWrapLocalClientFile>(std::move(file), flags);
}

int TestWrapLocalClientFS::stat(const char* path, PosixStat& st, bool /*hint*/,
                                bool* posix_mode) {
  if (posix_mode != nullptr) {
    *posix_mode = false;
  }
  const std::string text = Text(path);
  const std::string local = ToLocalPath(text);
  // Roots are answered before the normalisation check and without touching the disk: "/" and "="
  // map to "/", and "=/c" maps to "c:".
  if (text.empty() || local.size() <= 1 ||
      (local.size() == 2 && (local[1] == ':' || local[1] == '$'))) {
    RootAnswer(text, local, st);
    return 0;
  }
  if (!IsNormalisedPath(local)) {
    std::string ignored;
    // Called for its log line and errno; the mapped text is thrown away.
    MapChecked(path, ignored);
    return -1;
  }
  // As in an object store, a symbolic link is an object of its own: it reports itself, and
  // links are followed by the caller's path resolution (through readlink), not here.
  const int result = local_.LinkStat(local.c_str(), st);
  if (result == 0) {
    // Replaces the local disk's device number, so files report this back end as their device, as
    // the roots do.
    st.st_dev = FsTypeCode();
  }
  return result;
}

bool TestWrapLocalClientFS::utimes(const char* path, const SetAttrRecord& attrs) {
  return local_.utimes(ToLocalPath(Text(path)).c_str(), attrs);
}

namespace {

// The local directories NoteLinkFreeRoot found to hold no link on their way from "/"; written
// at mount, read by every resolution.
std::shared_mutex g_link_free_mutex;
// Stays null until the first directory is noted. Entries are only added, so a noted directory must
// not be replaced by a link while the process runs: readlink would go on answering that it is
// none.
std::unordered_set<std::string>* g_link_free = nullptr;

bool IsNotedLinkFree(const std::string& local) {
  std::shared_lock<std::shared_mutex> lock(g_link_free_mutex);
  // The match is on the exact text; a path spelled with a trailing slash is not found and goes to
  // the file system.
  return g_link_free != nullptr && g_link_free->count(local) != 0;
}

}  // namespace

void TestWrapLocalClientFS::NoteLinkFreeRoot(const std::string& directory) {
  std::string dir = directory;
  // Entries are stored without a trailing slash, but "/" itself is kept.
  while (dir.size() > 1 && dir.back() == '/') {
    dir.pop_back();
  }
  if (dir.empty() || dir[0] != '/') {
    return;
  }
  char real[PATH_MAX];
  // realpath returns the path with links, dots and doubled slashes resolved, so equal text proves
  // that none were present.
  if (::realpath(dir.c_str(), real) == nullptr || dir != real) {
    return;  // a link (or "." / "..") on the way: every resolution asks, as before
  }
  std::unique_lock<std::shared_mutex> lock(g_link_free_mutex);
  if (g_link_free == nullptr) {
    g_link_free = new std::unordered_set<std::string>();
  }
  // Adds the directory and its parents by cutting at each slash: "/srv/data" adds "/srv/data" and
  // "/srv", then stops at index 0. The "/" entry is added only when the directory given is "/".
  for (size_t end = dir.size(); end > 0; end = dir.rfind('/', end - 1)) {
    g_link_free->insert(dir.substr(0, end));
  }
}

std::string TestWrapLocalClientFS::readlink(const char* path, bool& hard_link) {
  const std::string local = ToLocalPath(Text(path));
  if (IsNotedLinkFree(local)) {
    // What the file system answers for a directory that is not a link.
    hard_link = false;
    errno = EINVAL;
    return std::string();
  }
  return local_.readlink(local.c_str(), hard_link);
}

bool TestWrapLocalClientFS::link(const char* existing_path, const char* new_path) {
  return local_.link(ToLocalPath(Text(existing_path)).c_str(),
                     ToLocalPath(Text(new_path)).c_str());
}

bool TestWrapLocalClientFS::symlink(const char* target, const char* link_path) {
  // Only the link's own path is mapped. The target is handed on as given, unlike link, which maps
  // both of its names.
  return local_.symlink(target, ToLocalPath(Text(link_path)).c_str());
}

std::string TestWrapLocalClientFS::otherLinkName(const char* path) {
  // The search makes many system calls that may fail, so errno is saved here and put back on each
  // way out.
  const int saved = errno;
  const std::string given = Text(path);
  const std::string local = ToLocalPath(given);
  struct stat own {};
  // Only a regular file with at least two links can have another name, so most of the cost is
  // avoided for ordinary files.
  if (local.empty() || ::lstat(local.c_str(), &own) != 0 || !S_ISREG(own.st_mode) ||
      own.st_nlink < 2) {
    errno = saved;
    return std::string();
  }
  // The given and the local path end alike: the part they share (from a "/" on) is where a
  // name found takes the place of the file's own in the answer.
  size_t shared = 0;
  // Counts equal characters from the end; the loop after it shortens the count until the shared
  // part begins with "/".
  while (shared < given.size() && shared < local.size() &&
         given[given.size() - 1 - shared] == local[local.size() - 1 - shared]) {
    ++shared;
  }
  while (shared > 0 && local[local.size() - shared] != '/') --shared;
  // For "=/c/x", mapped to "c:/x", the shared part is "/x", leaving the prefixes "=/c" and "c:". A
  // match at "c:/y" is then reported as "=/c/y".
  const std::string given_prefix = given.substr(0, given.size() - shared);
  const std::string local_prefix = local.substr(0, local.size() - shared);
  // The walk looks in the file's directory, then in up to two directories above it (a test
  // back end: the other names of the files its cases link are near).
  std::string other;
  std::string root = local.substr(0, local.rfind('/'));
  size_t seen = 0;
  // Each round searches a whole subtree, so the second round passes through the first directory
  // again. The entry limit covers all rounds together. The root may not become shorter than the
  // local prefix, since a name found outside it could not be translated back.
  for (int level = 0; level < 3 && other.empty() && !root.empty() &&
                      root.size() >= local_prefix.size() && seen < kOtherNameWalkLimit;
       ++level) {
    std::error_code ec;
    // Unreadable directories are skipped; any other error ends this round only, and the directory
    // above is still tried. Directory links are not followed, which is the iterator's default.
    for (std::filesystem::recursive_directory_iterator it(
             root, std::filesystem::directory_options::skip_permission_denied, ec), end;
         !ec && it != end && seen < kOtherNameWalkLimit; it.increment(ec), ++seen) {
      struct stat st {};
      const std::string found = it->path().string();
      // Inode numbers are unique only within one device, so both numbers must agree. The file's
      // own name is ruled out first.
      if (found != local && found.compare(0, local_prefix.size(), local_prefix) == 0 &&
          ::lstat(found.c_str(), &st) == 0 && st.st_ino == own.st_ino &&
          st.st_dev == own.st_dev) {
        other = given_prefix + found.substr(local_prefix.size());
        break;
      }
    }
    root = root.substr(0, root.rfind('/'));
  }
  errno = saved;
  return other;
}

int TestWrapLocalClientFS::statfs(StatfsRecord& record, const char* path) {
  return local_.statfs(record, path);
}

int TestWrapLocalClientFS::BucketComponentCount(const char* path) const {
  const std::string text = Text(path);
  if (!text.empty() && text[0] == '&') {
    return 2;
  }
  // "/a" counts no bucket component, whereas "//a" and the empty text fall through to 1, like
  // "=/a".
  if (!text.empty() && text[0] == '/' && !(text.size() > 1 && text[1] == '/')) {
    return 0;
  }
  return 1;
}

std::unique_ptr<ClientFile> TestWrapLocalClientFS::remoteOpen(const char* path, int flags,
                                                              uint32_t mode, int /*reserved*/) {
  const std::string text = Text(path);
  const std::string local = ToLocalPath(text);
  // Local paths this short are answered as directories without asking the local file system, as
  // with "c:" or "c:/".
  if (local.size() < 3 || (local.size() == 3 && local[2] == '/')) {
    errno = EISDIR;
    return nullptr;
  }
  std::string checked;
  if (!MapChecked(path, checked)) {
    return nullptr;
  }
  // A trailing slash asks for a directory just as O_DIRECTORY does. Such a request never yields a
  // file here; the rest of the method only selects the errno.
  const bool directory_request = (flags & O_DIRECTORY) != 0 || (!text.empty() && text.back() == '/');
  if (!directory_request) {
    std::unique_ptr<ClientFile> file = local_.open(local.c_str(), flags, mode);
    if (file == nullptr) {
      return nullptr;
    }
    return std::make_unique<TestWrapLocalClientFile>(std::move(file), flags);
  }
  PosixStat st;
  if (local_.stat(local.c_str(), st, false, nullptr) == 0) {
    // Something exists at the path: a directory gives EISDIR, anything else ENOTDIR because a
    // directory was asked for.
    errno = (st.st_mode & S_IFMT) == S_IFDIR ? EISDIR : ENOTDIR;
    return nullptr;
  }
  // Keeps the reason stat failed, before later calls can change errno.
  const int err = errno;
  const bool path_only = (flags & O_PATH) == O_PATH;
  // Creating or writing under a directory-style name gives EISDIR even when nothing exists there.
  // O_PATH opens do not count as writing, so without O_CREAT they report stat's own error.
  if ((flags & O_CREAT) != 0 || (OpenWrites(flags) && !path_only)) {
    errno = EISDIR;
  } else {
    errno = err;
  }
  return nullptr;
}

int TestWrapLocalClientFS::remoteRm(const char* path) {
  return local_.rm(ToLocalPath(Text(path)).c_str());
}

// ---- TestMinWrapLocalClientFS ----

bool TestMinWrapLocalClientFS::setXattr(const char*, const char*, const void*, uint64_t, int) {
  // Refused before the path is looked at, so a malformed path also gets ENOTSUP here and not
  // EHOSTUNREACH.
  errno = ENOTSUP;
  return false;
}

bool TestMinWrapLocalClientFS::getXattr(const char*, const char*, void*, uint64_t&) {
  errno = ENOTSUP;
  return false;
}

bool TestMinWrapLocalClientFS::listXattr(const char*, std::vector<std::string>&) {
  errno = ENOTSUP;
  return false;
}

bool TestMinWrapLocalClientFS::removeXattr(const char*, const char*) {
  errno = ENOTSUP;
  return false;
}

int TestMinWrapLocalClientFS::readDir(const char* path, DirListing& listing, bool prefetch) {
  std::string local;
  if (!MapChecked(path, local)) {
    return -1;
  }
  const std::string listed = Text(path);
  // As in the base class, but the single bucket is called "?".
  if (listed.empty() || listed == "/") {
    auto entry = std::make_unique<NFSEntry>();
    entry->fileid = 5678;
    entry->name = "?";
    entry->cookie = 1234;
    listing.push_back(std::move(entry));
    return 0;
  }
  DirListing found;
  const int result = local_.readDir(local.c_str(), found, prefetch);
  for (auto& entry : found) {
    // Attributes are dropped for directories too, and names are passed on exactly as the local
    // listing gives them, without unescaping.
    entry->attrib.reset();
    listing.push_back(std::move(entry));
  }
  // Entries already found are handed over even when the result reports a failure.
  return result;
}

std::unique_ptr<ClientFile> TestMinWrapLocalClientFS::openExclusive(const char*, int, uint32_t) {
  errno = ENOTSUP;
  return nullptr;
}

int TestMinWrapLocalClientFS::stat(const char* path, PosixStat& st, bool /*hint*/,
                                   bool* posix_mode) {
  if (posix_mode != nullptr) {
    *posix_mode = false;
  }
  std::string local;
  // Unlike in the base class, the check comes before the root answer.
  if (!MapChecked(path, local)) {
    return -1;
  }
  const std::string text = Text(path);
  if (text.size() <= 1 || local.size() <= 1) {
    RootAnswer(text, local, st);
    return 0;
  }
  // As in an object store, a symbolic link is an object of its own: it reports itself, and
  // links are followed by the caller's path resolution (through readlink), not here.
  const int result = local_.LinkStat(local.c_str(), st);
  if (result != 0) {
    return result;
  }
  // Keeps bits 0-15 and 32-47 of the local inode number and overwrites the other two groups with
  // fixed values: 0xABCDEF becomes 0x123400005678CDEF.
  st.st_ino = (st.st_ino & 0x0000FFFF0000FFFFull) | 0x1234000056780000ull;
  st.st_dev = FsTypeCode();
  // Chooses one permission triple by looking at the real ids, so it must run before they are set
  // to 0 below: the owner's for uid 0, else the group's for gid 0, else the one for others.
  const uint32_t triple = st.st_uid == 0 ? (st.st_mode >> 6) & 7
                          : st.st_gid == 0 ? (st.st_mode >> 3) & 7
                                           : st.st_mode & 7;
  // Drops the execute bit and repeats the rest for all three classes. A file of uid 1000, gid 0
  // and mode 0754 has the group triple 5, which becomes 4, so 0444 is reported. Bits above 0777,
  // the file type among them, are kept.
  const uint32_t kept = triple & 6;
  st.st_mode = (st.st_mode & ~0777u) | (kept << 6) | (kept << 3) | kept;
  st.st_uid = 0;
  st.st_gid = 0;
  return 0;
}

bool TestMinWrapLocalClientFS::utimes(const char*, const SetAttrRecord&) {
  errno = ENOTSUP;
  return false;
}

bool TestMinWrapLocalClientFS::link(const char*, const char*) {
  errno = ENOTSUP;
  return false;
}

int TestMinWrapLocalClientFS::statfs(StatfsRecord&, const char*) {
  errno = ENOTSUP;
  return -1;
}

std::unique_ptr<ClientFile> TestMinWrapLocalClientFS::remoteOpen(const char* path, int flags,
                                                                 uint32_t /*mode*/,
                                                                 int /*reserved*/) {
  std::string local;
  if (!MapChecked(path, local)) {
    return nullptr;
  }
  // The caller's mode is ignored and 0666 is passed instead. Directory requests get no special
  // treatment, so the local open decides about them.
  std::unique_ptr<ClientFile> file = local_.open(local.c_str(), flags, 0666);
  if (file == nullptr) {
    return nullptr;
  }
  return std::make_unique<TestMinWrapLocalClientFile>(std::move(file), flags);
}

bool TestMinWrapLocalClientFS::IsNormalisedPath(const std::string& p) const {
  // Dots are rejected only after a slash: "a/../b" fails, while "../a" passes.
  if (p.find("//") != std::string::npos || p.find("/./") != std::string::npos ||
      p.find("/../") != std::string::npos || p.find('\\') != std::string::npos) {
    return false;
  }
  if (p.size() >= 2 && p.compare(p.size() - 2, 2, "/.") == 0) {
    return false;
  }
  if (p.size() >= 3 && p.compare(p.size() - 3, 3, "/..") == 0) {
    return false;
  }
  return true;
}

// ---- files ----

bool TestWrapLocalClientFile::isShareCompatible(int new_flags) {
  // The new open may ask only for access this file already has: one opened read-write serves all
  // three access modes, a read-only one just new read-only opens.
  const int own = OpenAccessMode(flags_);
  if ((new_flags & O_PATH) == O_PATH) {
    return (flags_ & O_PATH) == O_PATH || own != O_WRONLY;
  }
  switch (OpenAccessMode(new_flags)) {
    case O_RDONLY:
      return own != O_WRONLY;
    case O_WRONLY:
      return own == O_WRONLY || own == O_RDWR;
    case O_RDWR:
      return own == O_RDWR;
    default:
      return false;
  }
}

int64_t TestWrapLocalClientFile::control(ClientFile* source, int64_t length,
                                         int64_t source_offset, int64_t target_offset) {
  // A null source fails the cast as well and ends in EXDEV, as does a file of the minimal variant,
  // whose class is not derived from this one.
  auto* other = dynamic_cast<TestWrapLocalClientFile*>(source);
  if (other == nullptr) {
    errno = EXDEV;
    return -1;
  }
  // The source is unwrapped too, so the local file is handed the other local file and not its
  // wrapper.
  return wrapped_->control(other->Wrapped(), length, source_offset, target_offset);
}

std::string TestMinWrapLocalClientFile::getName() {
  // The name comes from the local file if it is of the named kind; otherwise the answer is empty
  // text.
  auto* named = dynamic_cast<NamedClientFile*>(wrapped_.get());
  return named != nullptr ? named->getName() : std::string();
}

std::string TestMinWrapLocalClientFile::getErrorText() {
  auto* named = dynamic_cast<NamedClientFile*>(wrapped_.get());
  return named != nullptr ? named->getErrorText() : std::string();
}

}  // namespace tovi
