// The directory record: construction and copies, link texts, flag merging, the layout check,
// the tracing of selected paths and the collection callback.
#include "common/SharePersist/SpDirRecord.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "common/SharePersist/SharePersist_internal.h"
#include "common/SharePersist/TransportRecord.h"
#include "platform/win32/EnvStore.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/TrackingPatterns.h"

namespace tovi {

// Builds, reads, changes and checks directory records, each one flat block: a 144-byte header, a
// name area of nameUnits 16-byte units, an entry area of 16-byte slots and a closing 16-byte
// guard. NewRecordSize, NameUnits, dirEntriesCapacity and verify share this arithmetic and must
// change together. The entry area holds child keys in a listing, or a link text followed by packed
// back links in a link record. Fields that other threads or processes may touch go through atomic
// helpers, and ownership marks are judged by whether the process in ownerId still lives. On the
// store side, a session hands out writable records, and the sweep decides whether an expired
// record may go and marks its parent's listing incomplete.
static_assert(offsetof(SpDirRecord, flags) == 24);
static_assert(offsetof(SpDirRecord, ownerId) == 32);
static_assert(offsetof(SpDirRecord, held) == 40);
static_assert(offsetof(SpDirRecord, nameUnits) == 41);
static_assert(offsetof(SpDirRecord, entryCount) == 44);
static_assert(offsetof(SpDirRecord, listingTime) == 48);
static_assert(offsetof(SpDirRecord, addTime) == 56);
static_assert(offsetof(SpDirRecord, stat) == 64);
// 144 bytes are nine 16-byte units. Together with the guard unit they make the constant 10 in
// dirEntriesCapacity and, with the minimum name unit, the 176 in NewRecordSize.
static_assert(sizeof(SpDirRecord) == 144);

namespace {

constexpr uint64_t kGuardMarker = 0xBAADF00DULL;
constexpr char kHiddenMarker[] = "\x2E\xF3\xBB\xBE\x80";  // "." and U+FBF80

// The record fields are plain integers inside a raw block, so atomic access is laid over them with
// atomic_ref. It needs a non-const object, hence the const_cast, though nothing is written here.
template <typename T>
T AtomicLoad(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load();
}
// The old value is dropped; exchange serves as a sequentially consistent store, so writes made
// before it are visible to a thread that loads the new value.
template <typename T>
void AtomicStore(T& field, T value) {
  std::atomic_ref<T>(field).exchange(value);
}

// Both texts need a terminator, l1 + l2 + 2 bytes in all. With 14 characters in total (15 >> 4) +
// 1 gives 1 unit, exactly 16 bytes; with 15 it gives 2. The result has to fit uint8_t, so New lets
// NewRecordSize check the lengths first.
uint8_t NameUnits(uint64_t l1, uint64_t l2) {
  return static_cast<uint8_t>(((l1 + l2 + 1) >> 4) + 1);
}

std::mutex g_tracking_mutex;  // guards g_tracking and g_tracking_loaded
std::vector<std::string> g_tracking;
bool g_tracking_loaded = false;
// Set (under g_tracking_mutex) once the patterns are loaded and there are none: every read of
// a record asks whether it is traced, and then needs neither the lock nor the path.
std::atomic<bool> g_tracking_none{false};

// The caller must hold g_tracking_mutex, since g_tracking is replaced here. An unset variable
// reaches the parser as a null pointer.
void LoadTrackingFromEnvironment() {
  const auto debug = win32::EnvStore::Instance().GetEnv("TOVI_CLOUD_DEBUG");
  const auto list = win32::EnvStore::Instance().GetEnv("TOVI_TRACK_DIR_OBJECT");
  g_tracking =
      ParseTrackingPatterns(debug ? debug->c_str() : nullptr, list ? list->c_str() : nullptr);
}

// The record of the path's parent directory when that record is a listing.
const SpDirRecord* ListedParent(SpReadSession& session, std::string_view path, SpKey128* key_out) {
  // One trailing slash is dropped so that a directory looks for the level above itself: "/a/b/"
  // becomes "/a/b", whose parent is "/a/".
  if (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  if (path.empty() || path.back() == '/') {
    return nullptr;
  }
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return nullptr;
  }
  // The slash stays in the parent's path, because the key is computed from the whole text and "/a"
  // would give another key than "/a/".
  std::string_view parent = path.substr(0, slash + 1);
  SpKey128 key = SpKey128::FromPath(kSpClassDirRecord, parent);
  const SpRecordBase* r = session.Get(key);
  // Class, dead state and size are tested before the cast, as a smaller record would be read
  // beyond its end.
  if (r == nullptr || r->ClassId() != kSpClassDirRecord || r->IsDead() ||
      r->maxRecordSize < sizeof(SpDirRecord)) {
    return nullptr;
  }
  const auto* d = reinterpret_cast<const SpDirRecord*>(r);
  const uint32_t f = d->LoadFlags();
  // A listing is either a dirlist without the minidir flag, or a record whose whole flag word is
  // exactly kDirent; one more bit beside kDirent, even a request mark, rules the second case out.
  const bool listed =
      ((f & SpDirFlag::kDirlist) != 0 && (f & SpDirFlag::kMinidir) == 0) || f == SpDirFlag::kDirent;
  if (!listed) {
    return nullptr;
  }
  if (key_out != nullptr) {
    *key_out = key;
  }
  return d;
}

}  // namespace

namespace internal {
// May be called repeatedly and from several threads; call_once lets a single registration through.
void RegisterBuiltInCollectionCallbacks() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterCollectionCallback(kSpClassDirRecord, &SweepExpiredRecord); });
}
}  // namespace internal

// ---------------------------------------------------------------------------------------------
// Sizes and construction

uint64_t SpDirRecord::NewRecordSize(uint64_t l1, uint64_t l2, uint64_t n, uint64_t g) {
  // The two lengths are also tested singly, so that a huge value cannot wrap the sum and pass.
  // Zero is the failure result throughout, with the reason in errno.
  if (l1 > kSpMaxRecordNames || l2 > kSpMaxRecordNames || l1 + l2 > kSpMaxRecordNames) {
    errno = ENAMETOOLONG;
    return 0;
  }
  const uint64_t max_entries = kSpMaxDirRecordSize / 16;
  uint64_t c;
  // From kSpHintExact upwards g is a set of commands instead of a growth hint. Exact replaces n as
  // the base, add raises it, and remove lowers it but stops at zero.
  if (g >= kSpHintExact) {
    const bool exact = (g & kSpHintExact) != 0;
    const bool add = (g & kSpHintAdd) != 0;
    const bool remove = (g & kSpHintRemove) != 0;
    // Each command's operand is the hint without its own bit (the other bits included, as the
    // commands combine by subtraction of their own bit only).
    uint64_t base = exact ? g - kSpHintExact : n;
    uint64_t extra = add ? g - kSpHintAdd : 0;
    if (base > max_entries || extra > max_entries) {
      errno = EOVERFLOW;
      return 0;
    }
    c = base + extra;
    if (remove) {
      uint64_t less = g - kSpHintRemove;
      c = less > c ? 0 : c - less;
    }
  } else if (n == 0 || g == 0) {
    c = n;
  } else if (n < 20 && g < 20) {
    c = n + 1;
  } else if (n < 50) {
    c = n + g;
  } else {
    // Tested before the multiplication, as n * g could otherwise wrap and yield a small, plausible
    // count.
    if (g > max_entries || n > max_entries) {
      errno = EOVERFLOW;
      return 0;
    }
    c = n + n * g / 100;
  }
  if (c > max_entries) {
    errno = EOVERFLOW;
    return 0;
  }
  // Header, names, entries and guard in one step. For names of 20 characters and c = 3: (48 + 21)
  // & ~15 is 64, plus 176 makes 240, which is 144 + 32 + 48 + 16. dirEntriesCapacity gets the 3
  // back as 15 - 2 - 10.
  const uint64_t size = ((16 * c + l1 + l2 + 1) & ~uint64_t{15}) + 176;
  if (size > kSpMaxDirRecordSize) {
    errno = EOVERFLOW;
    return 0;
  }
  return size;
}

// Builds an empty record with room as computed by NewRecordSize. Returns nullptr with errno set on
// failure; the block comes from ::operator new and is to be released through Delete.
SpDirRecord* SpDirRecord::New(HideEnum::LxTransID trans_id, std::string_view path,
                              std::string_view second, uint64_t n, uint64_t g) {
  const uint64_t size = NewRecordSize(path.size(), second.size(), n, g);
  if (size == 0) {
    return nullptr;
  }
  void* block = ::operator new(size, std::nothrow);
  if (block == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  // The clearing also supplies the terminators of both names, which the copies below do not write,
  // and leaves an empty link text in the entry area.
  std::memset(block, 0, size);
  auto* r = static_cast<SpDirRecord*>(block);
  r->base.objectClass = kSpClassDirRecord;
  r->base.maxRecordSize = static_cast<uint32_t>(size);
  r->base.prepareLxTransID = trans_id;
  r->base.expiry = ExpiresIn(ExpiryForClass(100));
  r->flags = 0;
  r->ownerId = static_cast<int64_t>(CurrentProcessId());
  r->held = 0;
  r->nameUnits = NameUnits(path.size(), second.size());
  r->entryCount = 0;
  // Taken back from the expiry with the same lifetime, so both times rest on one value and not on
  // two clock reads.
  r->listingTime = r->base.expiry - ExpiryForClass(100);
  r->addTime = 0;
  // The type is read off the path alone: a trailing slash means directory. Permission bits stay
  // zero.
  r->stat.mode = (!path.empty() && path.back() == '/') ? S_IFDIR : S_IFREG;
  char* names = r->NameArea();
  std::memcpy(names, path.data(), path.size());
  std::memcpy(names + path.size() + 1, second.data(), second.size());
  // Zero first slot and guard: the block was cleared, only the guard needs writing.
  uint64_t guard[2] = {kGuardMarker, size};
  std::memcpy(reinterpret_cast<char*>(r) + size - 16, guard, sizeof(guard));
  return r;
}

// Copies the header but not the entries, possibly under a new name. The source is checked before
// and the copy after; verify only logs, so a damaged source does not stop the copy.
SpDirRecord* SpDirRecord::New(HideEnum::LxTransID trans_id, const SpKey128& key,
                              const SpDirRecord* s, std::string_view path, std::string_view second,
                              uint64_t g) {
  (void)key;
  const bool same = path == std::string_view(s->Path());
  verify(s, same ? "SpDirRecord::New source copy" : "SpDirRecord::New source copy - name changed",
         nullptr);
  uint64_t n = s->dirEntriesCount();
  // Gives an empty directory that keeps its name room to grow, since New ignores the growth hint
  // for n = 0. With n = 1, a hint of 0 gives one slot and a hint of 10 gives two. Command hints
  // state their own size and are left alone.
  if (n == 0 && same && g < kSpHintExact && (s->stat.mode & S_IFMT) == S_IFDIR) {
    n = 1;
  }
  SpDirRecord* r = New(trans_id, path, second, n, g);
  if (r == nullptr) {
    return nullptr;
  }
  r->stat = s->stat;
  r->listingTime = s->listingTime;
  r->addTime = s->addTime;
  // The owner comes from the source, replacing the calling process that New entered, so marks
  // copied with the flags are still judged by the process that set them.
  r->ownerId = AtomicLoad(s->ownerId);
  r->held = AtomicLoad(s->held);
  // The copy has no entries yet and must not pass for a complete listing.
  r->flags = s->LoadFlags() & ~SpDirFlag::kComplete;
  if (r->dirEntriesCapacity() != 0) {
    std::memset(r->dirEnts(), 0, 16);
  }
  verify(r, same ? "SpDirRecord::New after copy" : "SpDirRecord::New after copy - name changed",
         nullptr);
  return r;
}

// Full copy under the same name: the overload above makes the header, then the entry area is
// filled according to what the source holds.
SpDirRecord* SpDirRecord::New(HideEnum::LxTransID trans_id, const SpKey128& key,
                              const SpDirRecord* s, uint64_t g) {
  SpDirRecord* r = New(trans_id, key, s, s->Path(), s->SecondText(), g);
  if (r == nullptr) {
    return nullptr;
  }
  const uint32_t count = s->dirEntriesCount();
  if (count > 0) {
    // A remove or exact hint may leave fewer slots than the source has entries; the copy then
    // stops at the capacity, so the guard behind the slots is not overwritten.
    uint32_t copied =
        count <= r->dirEntriesCapacity() ? count : static_cast<uint32_t>(r->dirEntriesCapacity());
    std::memcpy(r->dirEnts(), s->dirEnts(), 16 * uint64_t{copied});
    AtomicStore(r->entryCount, copied);
  } else if ((s->stat.mode & S_IFMT) == S_IFLNK) {
    // Carries over the first text only, not the back links behind it. A link has entryCount 0, so
    // without a command hint the new record has no slots and the text does not fit; the area then
    // stays empty.
    const char* text = s->LinkText();
    if (text != nullptr) {
      size_t len = std::strlen(text);
      if (len + 1 <= r->dirEntriesCapacity() * 16) {
        std::memcpy(r->dirEnts(), text, len + 1);
      }
    }
  } else if ((s->LoadFlags() & SpDirFlag::kLinkBits) != 0 && r->dirEntriesCapacity() != 0) {
    std::memset(r->dirEnts(), 0, 16);
  }
  // Sets the source's whole flag word again, including the kComplete bit that the overload above
  // took out.
  r->flags = s->LoadFlags();
  if (count > 0 || (s->stat.mode & S_IFMT) == S_IFDIR) {
    verify(r, "SpDirRecord::New after copy dir", nullptr);
  }
  return r;
}

// Counterpart of New, for blocks allocated there. Records obtained from a session are not such
// blocks and must not come here.
void SpDirRecord::Delete(SpDirRecord* record) {
  ::operator delete(record);
}

// ---------------------------------------------------------------------------------------------
// Reading

const char* SpDirRecord::SecondText() const {
  const char* names = NameArea();
  const size_t area = 16 * size_t{nameUnits};
  size_t len = strnlen(names, area);
  return len + 1 < area ? names + len + 1 : names + area - 1;
}

uint32_t SpDirRecord::dirEntriesCount() const {
  return AtomicLoad(entryCount);
}

uint64_t SpDirRecord::dirEntriesCapacity() const {
  const uint64_t units = base.maxRecordSize / 16;
  const uint64_t fixed = uint64_t{nameUnits} + 10;
  // A record too small for its own nameUnits gives 0 here; the subtraction would otherwise wrap to
  // a huge capacity.
  return units > fixed ? units - fixed : 0;
}

// Appends without looking for duplicates and returns false when the record is full; a larger copy
// is then needed. Reading and storing the count are separate steps, so writers must be serialised
// by the caller.
bool SpDirRecord::AddEntry(const SpKey128& key) {
  const uint32_t count = dirEntriesCount();
  if (count >= dirEntriesCapacity()) {
    return false;
  }
  key.ToBytes(dirEnts() + 16 * uint64_t{count});
  // Raised only after the key is in its slot, so a reader that sees the new count also finds the
  // entry written.
  AtomicStore(entryCount, count + 1);
  return true;
}

uint32_t SpDirRecord::LoadFlags() const {
  return AtomicLoad(flags);
}
void SpDirRecord::StoreFlags(uint32_t value) {
  AtomicStore(flags, value);
}

// Tells whether the entry area holds text instead of keys. Either hard link flag is enough;
// kSymlink counts only if the stat block also says symbolic link.
bool SpDirRecord::HasText() const {
  const uint32_t f = LoadFlags();
  if ((f & (SpDirFlag::kHardlink | SpDirFlag::kHardOriginal)) != 0) {
    return true;
  }
  return (f & SpDirFlag::kSymlink) != 0 && (stat.mode & S_IFMT) == S_IFLNK;
}

// Returns nullptr if the record is no link, has no slots or its text does not end. The pointer
// leads into the record, so it lasts no longer than the record and changes with SetLinkText.
const char* SpDirRecord::LinkText() const {
  if (!HasText() || dirEntriesCapacity() == 0) {
    return nullptr;
  }
  const char* text = reinterpret_cast<const char*>(dirEnts());
  // Only a text that ends inside the entry area is handed out.
  return strnlen(text, dirEntriesCapacity() * 16) < dirEntriesCapacity() * 16 ? text : nullptr;
}

std::vector<std::string> SpDirRecord::BackLinks() const {
  std::vector<std::string> out;
  const char* text = LinkText();
  if (text == nullptr) {
    return out;
  }
  const char* end = reinterpret_cast<const char*>(dirEnts()) + dirEntriesCapacity() * 16;
  // The list starts right behind the terminator of the first text, even when that text is empty.
  const char* p = text + std::strlen(text) + 1;
  return p < end ? UnpackStringList(p, static_cast<uint64_t>(end - p)) : out;
}

char SpDirRecord::TypeLetter() const {
  switch (stat.mode & S_IFMT) {
    case S_IFDIR:
      return 'D';
    case S_IFLNK:
      return 'S';
    case S_IFREG:
      return 'F';
    default:
      return 0;
  }
}

bool SpDirRecord::SameContent(const SpStatBlock& a, const SpStatBlock& b) {
  // Only the file type bits of the mode count as content: 0100644 and 0100600 differ by 044, which
  // the mask removes, whereas a file turned directory is a difference.
  return ((a.mode ^ b.mode) & ~0xFFFu) == 0 && a.mtime.sec == b.mtime.sec &&
         a.mtime.nsec == b.mtime.nsec && a.size == b.size && a.hash == b.hash;
}

// Compares owner, group, times, permissions and the sticky bit; the mask 01777 leaves set-user-ID
// and set-group-ID out.
bool SpDirRecord::SameAttributes(const SpStatBlock& a, const SpStatBlock& b) {
  return a.gid == b.gid && a.uid == b.uid && (a.mode & 01777) == (b.mode & 01777) &&
         SameTimespec(a.atime, b.atime) && SameTimespec(a.ctime, b.ctime) &&
         SameTimespec(a.mtime, b.mtime);
}

// Equal up to one trailing slash on either side: "/a/b" matches "/a/b/" both ways, but not
// "/a/b//".
bool SpDirRecord::MatchesPath(std::string_view text) const {
  std::string_view path(Path());
  if (text == path) {
    return true;
  }
  if (text.size() + 1 == path.size() && path.back() == '/' && path.substr(0, text.size()) == text) {
    return true;
  }
  return path.size() + 1 == text.size() && text.back() == '/' &&
         text.substr(0, path.size()) == path;
}

// True for "/a/b" and "/a/b/" under "/a" or "/a/", false for "/a/b/c" and for "/a/" itself. Root
// works as well: "/" is cut to an empty text and the path's first character is the slash looked
// for.
bool SpDirRecord::IsDirectChildOf(std::string_view dir) const {
  if (!dir.empty() && dir.back() == '/') {
    dir.remove_suffix(1);
  }
  std::string_view path(Path());
  if (path.size() <= dir.size() + 1 || path.substr(0, dir.size()) != dir ||
      path[dir.size()] != '/') {
    return false;
  }
  std::string_view rest = path.substr(dir.size() + 1);
  size_t slash = rest.find('/');
  // The size test above guarantees at least one character in rest, so size() - 1 cannot wrap.
  return slash == std::string_view::npos || slash == rest.size() - 1;
}

// ---------------------------------------------------------------------------------------------
// Changing

bool SpDirRecord::SetLinkText(std::string_view text) {
  const uint32_t f = LoadFlags();
  if ((f & SpDirFlag::kLinkBits) == 0) {
    return false;
  }
  const uint64_t area = dirEntriesCapacity() * 16;
  std::string kept;  // the back links with their closing empty text
  const bool original = (f & SpDirFlag::kHardOriginal) != 0;
  if (original) {
    const char* current = LinkText();
    if (current != nullptr) {
      if (text == current) {
        return true;
      }
      for (const std::string& link : BackLinks()) {
        kept += link;
        kept.push_back('\0');
      }
      if (!kept.empty()) {
        kept.push_back('\0');
      }
    }
  }
  // An empty text on a record that is no hard original removes the symlink state. A hard original
  // goes on instead, because its back links must survive an empty text.
  if (text.empty() && !original) {
    StoreFlags(f & ~SpDirFlag::kSymlink);
    if (area >= 16) {
      std::memset(dirEnts(), 0, 16);
    }
    return true;
  }
  // Without back links one zero byte is written as an empty list, so that leftovers of an earlier,
  // longer text are not read as links.
  std::string tail = kept.empty() ? std::string(1, '\0') : kept;
  // For the text "a/b" and one back link "x" the need is 3 + 1 + 3 = 7 bytes, which one slot
  // holds.
  if (text.size() + 1 + tail.size() > area) {
    errno = ENAMETOOLONG;
    return false;
  }
  unsigned char* p = dirEnts();
  std::memmove(p + text.size() + 1, tail.data(), tail.size());
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = 0;
  return true;
}

// Replaces the packed list and keeps the text before it if the record is also a symlink; otherwise
// the text becomes empty. Returns false, with the record unchanged, if it is no hard original or
// the list does not fit.
bool SpDirRecord::SetBackLinks(const std::vector<std::string>& links) {
  if ((LoadFlags() & SpDirFlag::kHardOriginal) == 0) {
    return false;
  }
  std::string area;
  const char* current = LinkText();
  if ((LoadFlags() & SpDirFlag::kSymlink) != 0 && current != nullptr) {
    // Has to be a copy, since `current` points into the area that is overwritten below.
    area = current;
  }
  area.push_back('\0');
  area += PackStringList(links);
  // (size - 1) / 16 is the index of the last slot touched: 32 bytes end in slot 1 and fit a
  // capacity of 2, while 33 bytes need slot 2 and are refused.
  if ((area.size() - 1) / 16 >= dirEntriesCapacity()) {
    return false;
  }
  std::memcpy(dirEnts(), area.data(), area.size());
  return true;
}

void SpDirRecord::InitStat(SpStatBlock& stat, bool is_directory, uint64_t size, SpTimeField mtime) {
  std::memset(&stat, 0, sizeof(stat));
  stat.size = size;
  stat.mode = is_directory ? S_IFDIR : S_IFREG;
  stat.mtime = mtime;
  stat.hash = 0;
}

// Returns -1 if the record is not injected, 0 while its owner lives and 1 once the owner is gone.
int SpDirRecord::OwnerState() const {
  if ((LoadFlags() & SpDirFlag::kInjected) == 0) {
    return -1;
  }
  const bool alive = IsProcessAlive(static_cast<uint64_t>(AtomicLoad(ownerId)));
  if (alive) {
    return 0;
  }
  // Second look at the flag: ReleaseDeadOwner clears kInjected before it zeroes ownerId, so
  // whoever read the zeroed owner finds the flag gone here and does not report a dead owner.
  return (LoadFlags() & SpDirFlag::kInjected) == 0 ? -1 : 1;
}

bool SpDirRecord::HasLiveDeleteMark() const {
  return (LoadFlags() & SpDirFlag::kDeleteRequested) != 0 &&
         IsProcessAlive(static_cast<uint64_t>(AtomicLoad(ownerId)));
}

bool SpDirRecord::HasDeadCreateMark() const {
  // A mark without an owner (a directory holding a create, a placeholder not yet claimed by
  // its process) names no process that could have died.
  const uint64_t owner = static_cast<uint64_t>(AtomicLoad(ownerId));
  return (LoadFlags() & SpDirFlag::kCreateRequested) != 0 && owner != 0 &&
         !IsProcessAlive(owner);
}

// As with the create mark, owner 0 names no process and is not counted as dead.
bool SpDirRecord::HasDeadWriteMark() const {
  const uint64_t owner = static_cast<uint64_t>(AtomicLoad(ownerId));
  return (LoadFlags() & SpDirFlag::kWroteFile) != 0 && owner != 0 && !IsProcessAlive(owner);
}

// The flags are loaded and stored in separate steps, so no other thread may change them meanwhile.
// Returns whether a mark was cleared.
bool SpDirRecord::ClearDeadWriteMark() {
  if (!HasDeadWriteMark())
    return false;
  const uint32_t f = LoadFlags() & ~SpDirFlag::kWroteFile;
  StoreFlags(f);
  // Create and delete marks are judged by the same ownerId, so it is reset only when neither is
  // left.
  if ((f & (SpDirFlag::kCreateRequested | SpDirFlag::kDeleteRequested)) == 0)
    AtomicStore(ownerId, int64_t{0});
  return true;
}

// Uses the result codes of OwnerState, but 1 means that this call did the release. Among several
// threads one wins the exchange; the others find the flag gone and get -1.
int SpDirRecord::ReleaseDeadOwner() {
  uint32_t f = LoadFlags();
  if ((f & SpDirFlag::kInjected) == 0) {
    return -1;
  }
  if (IsProcessAlive(static_cast<uint64_t>(AtomicLoad(ownerId)))) {
    return 0;
  }
  std::atomic_ref<uint32_t> ref(flags);
  do {
    if ((f & SpDirFlag::kInjected) == 0) {
      return -1;  // another thread released it in between
    }
  } while (!ref.compare_exchange_weak(f, f & ~SpDirFlag::kInjected));
  AtomicStore(ownerId, int64_t{0});
  AtomicStore(held, uint8_t{0});
  return 1;
}

// Combines the detail levels of two flag words. A word below 0xFFFF carries no detail: as the new
// word it replaces the old one, as the old word it stays against a new one with detail. Of two
// detailed words the stronger level counts, while the marks in 0xFFF0 come from the old word.
uint32_t SpDirRecord::MergeDetail(uint32_t old_flags, uint32_t new_flags) {
  if (old_flags == new_flags)
    return old_flags;
  if (old_flags == 0 || new_flags < 0xFFFF)
    return new_flags;
  if (old_flags < 0xFFFF)
    return old_flags;
  // A new word that differs only by the missing kComplete is a deliberate downgrade; the merging
  // below would set the bit again.
  if (new_flags == (old_flags & ~SpDirFlag::kComplete))
    return new_flags;
  auto max = [](uint32_t a, uint32_t b) {
    return a > b ? a : b;
  };
  // Within each group the larger value wins instead of the union, so levels do not pile up; only
  // bit 0x40000000 is taken from either side.
  const uint32_t high = max(old_flags & 0x0FF00000u, new_flags & 0x0FF00000u) |
                        max(old_flags & 0x30000000u, new_flags & 0x30000000u) |
                        ((old_flags | new_flags) & 0x40000000u);
  if (high != 0) {
    // Once there is higher detail, the levels in 0xF0000 are dropped: old 0x40040 with new
    // 0x200000 gives 0x200040. The lowest four bits are dropped too.
    return (old_flags & 0xFFF0u) | high;
  }
  return (old_flags & 0xFFF0u) | max(old_flags & 0xF0000u, new_flags & 0xF0000u);
}

// Splits the bits 0xFFF0 in two: those in 0xEC0 come from `keep` alone, those in 0xF130 from
// either word; all other bits come from `flags`. For flags 0x200040 and keep 0x1080 the result is
// 0x201080: mark 0x40 goes, 0x80 and 0x1000 are kept.
uint32_t SpDirRecord::KeepFlags(uint32_t flags, uint32_t keep) {
  return (keep & 0xEC0u) | (flags & ~0xFFF0u) | ((flags | keep) & 0xF130u);
}

// ---------------------------------------------------------------------------------------------
// Checks and tracing

int SpDirRecord::verify(const SpDirRecord* r, const char* label, const SpKey128* key) {
  int problems = 0;
  const char* lbl = label != nullptr ? label : "";
  const size_t area = 16 * size_t{r->nameUnits};
  const size_t path_len = strnlen(r->NameArea(), area);
  if (path_len >= area) {
    LogPrintf(kLogError,
              "SpDirRecord::verify(%s) endName > (const char*)dirEnts - dirEnts start = %u * 16 = "
              "%zu strlen = %zu Valid name part = '%.*s'",
              lbl, r->nameUnits, area, path_len, static_cast<int>(area), r->NameArea());
    ++problems;
  }
  std::string path(r->NameArea(), path_len);
  if (IsTrackedItem(path)) {
    LogTracking(r, (std::string("verify - ") + lbl).c_str());
  }
  // Passing a non-zero key asks for the path check as well; its outcome is logged but not counted
  // in the result.
  if (key != nullptr && !key->IsZero()) {
    ReportBadRecordPath(path, "verify");
  }
  const uint64_t count = r->dirEntriesCount();
  const uint64_t capacity = r->dirEntriesCapacity();
  if (count > capacity) {
    LogPrintf(kLogError,
              "SpDirRecord::verify(%s) dirEntriesCount() %llu overflowed dirEntriesCapacity() %llu",
              lbl, static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(capacity));
    ++problems;
  }
  const char* end_record = reinterpret_cast<const char*>(r) + r->base.maxRecordSize;
  // The extra slot stands for the guard: the entries in use plus 16 bytes must end within the
  // record.
  const char* last = reinterpret_cast<const char*>(r->dirEnts()) + 16 * (count + 1);
  if (last > end_record) {
    LogPrintf(kLogError,
              "SpDirRecord::verify(%s) Unexpected the address of the last dir entry is too high. "
              "dirEnts+dirEntriesCount()+1=%p endRecord %p",
              lbl, static_cast<const void*>(last), static_cast<const void*>(end_record));
    ++problems;
  }
  const char* guard_at = reinterpret_cast<const char*>(r->dirEnts()) + 16 * capacity;
  // Stays zero if the guard would lie outside the record, so the comparison below reports it
  // without reading past the end.
  uint64_t guard[2] = {0, 0};
  if (guard_at + 16 <= end_record) {
    std::memcpy(guard, guard_at, sizeof(guard));
  }
  if (guard[0] != kGuardMarker || guard[1] != r->base.maxRecordSize) {
    LogPrintf(kLogError,
              "SpDirRecord::verify(%s) BAADFOOD marker stomped? %llx record size mismatch? "
              "maxRecordSize %u BAADFOOD repeat %llu",
              lbl, static_cast<unsigned long long>(guard[0]), r->base.maxRecordSize,
              static_cast<unsigned long long>(guard[1]));
    ++problems;
  }
  return problems;
}

bool ReportBadRecordPath(std::string_view path, const char* caller) {
  const char* who = caller != nullptr ? caller : "<unknown>";
  auto ends_double = [&] {
    return path.size() >= 2 && path.substr(path.size() - 2) == "//";
  };
  if (!path.empty() && path[0] == '/') {
    if (ends_double()) {
      LogPrintf(kLogError, "Failed for path: '%.*s'", static_cast<int>(path.size()), path.data());
      return true;
    }
    return false;
  }
  bool good = false;
  size_t first = path.find('/');
  if (first != std::string_view::npos && first > 0 && path[first - 1] == ':' &&
      first + 1 < path.size() && path[first + 1] == '/' &&
      (first + 2 >= path.size() || path[first + 2] != '/')) {
    const bool bare = first + 2 == path.size();
    good = bare || !ends_double();
  }
  if (!good) {
    LogPrintf(kLogError, "Failed for path: '%.*s' caller %s", static_cast<int>(path.size()),
              path.data(), who);
    return true;
  }
  return false;
}

// Marks the patterns as loaded, so the environment is not consulted afterwards, even if the list
// is empty.
void SetDirRecordTrackingPatterns(std::vector<std::string> patterns) {
  std::lock_guard<std::mutex> lock(g_tracking_mutex);
  g_tracking = std::move(patterns);
  g_tracking_loaded = true;
  g_tracking_none.store(g_tracking.empty(), std::memory_order_release);
}

bool IsTrackedItem(std::string_view path) {
  // At diagnostic log level every path is traced, whatever the patterns say.
  if (LogLevelEnabled(kLogDiag)) {
    return true;
  }
  // Pairs with the release stores made under the lock. Before the first load the flag is false, so
  // the first caller goes on to take the lock and read the environment.
  if (g_tracking_none.load(std::memory_order_acquire)) {
    return false;
  }
  std::lock_guard<std::mutex> lock(g_tracking_mutex);
  if (!g_tracking_loaded) {
    LoadTrackingFromEnvironment();
    g_tracking_loaded = true;
    g_tracking_none.store(g_tracking.empty(), std::memory_order_release);
  }
  return MatchesAnyTrackingPattern(path, g_tracking);
}

// Makes a name fit for the log: the marker becomes ".<U>" and any other byte from 0x80 up becomes
// "!", so a three-byte UTF-8 character shows as "!!!". ASCII control characters pass unchanged.
std::string MakePrintableName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const std::string_view marker(kHiddenMarker, 5);
  for (size_t i = 0; i < text.size();) {
    if (text.substr(i, marker.size()) == marker) {
      out += ".<U>";
      i += marker.size();
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    out.push_back(c >= 0x80 ? '!' : static_cast<char>(c));
    ++i;
  }
  return out;
}

void SpDirRecord::LogTracking(const SpDirRecord* r, const char* when) {
  const std::string path = MakePrintableName(r->Path());
  // Converted to double before subtracting, as the unsigned difference would wrap for an expired
  // record; such a record shows a negative number of seconds.
  const double left =
      (static_cast<double>(r->base.LoadExpiry()) - static_cast<double>(Now())) * 0.001;
  LogPrintf(kLogDebug, "Tracking item %s When %s:", path.c_str(), when);
  LogPrintf(kLogDebug, "TransID %i, expiry %.3f, size %i",
            static_cast<int>(r->base.prepareLxTransID), left,
            static_cast<int>(r->base.maxRecordSize));
  LogPrintf(kLogDebug, "Detail level 0x%08x, modify time %i.%09i", r->LoadFlags(),
            static_cast<int>(r->stat.mtime.sec), static_cast<int>(r->stat.mtime.nsec));
  LogPrintf(kLogDebug, "Stat size %i mode0%o owner %i\n", static_cast<int>(r->stat.size),
            static_cast<unsigned>(r->stat.mode), static_cast<int>(r->stat.uid));
  if ((r->LoadFlags() & SpDirFlag::kLinkBits) != 0) {
    const char* text = r->LinkText();
    std::vector<std::string> links = r->BackLinks();
    // The temporary strings behind the c_str() calls live until the end of this statement, so they
    // must stay inside the call. Of the back links only the first and last are printed.
    LogPrintf(kLogDebug, "Link target %s. Backlinks %i: %s..%s",
              text != nullptr ? MakePrintableName(text).c_str() : "<none>",
              static_cast<int>(links.size()),
              links.empty() ? "<none>" : MakePrintableName(links.front()).c_str(),
              links.size() < 2 ? "" : MakePrintableName(links.back()).c_str());
  }
}

void NoteTrackedRecordRead(const SpDirRecord* r, uint32_t state, const char* label) {
  // The length is limited to the name area, so a name without terminator is not read beyond it.
  const std::string_view path(r->Path(), strnlen(r->Path(), 16 * size_t{r->nameUnits}));
  if (IsTrackedItem(path)) {
    LogTrackedRecordState(r, state, label);
  }
}

// Returns the path and the current flags even when nothing is logged; GetDirRecordForUpdate relies
// on that to note a record's state before it is changed.
std::pair<std::string, uint32_t> LogTrackedRecordState(const SpDirRecord* r, uint32_t state,
                                                       const char* label) {
  std::string path(r->Path(), strnlen(r->Path(), 16 * size_t{r->nameUnits}));
  if (IsTrackedItem(path)) {
    static const char* const kNames[] = {"ST_GET,", "ST_PUT,", "ST_MOD,", "ST_GETLATE,",
                                         "ST_CLOSE,"};
    std::string when;
    for (int i = 0; i < 5; ++i) {
      // Bit i selects name i, so state 0x5 yields "ST_GET,ST_MOD,".
      if ((state & (1u << i)) != 0)
        when += kNames[i];
    }
    when += label != nullptr ? label : "";
    SpDirRecord::LogTracking(r, when.c_str());
  }
  return {path, r->LoadFlags()};
}

// Spells out a flag word for the log: 0x200040 gives "0x200040=F:createRequested/S:stat".
std::string FlagsText(uint32_t f) {
  char head[32];
  snprintf(head, sizeof(head), "0x%x=", f);
  std::string out = head;
  if (f == 0) {
    return out + "<EMPTY-newRecord?>";
  }
  bool first = true;
  auto add = [&](const std::string& item) {
    if (!first)
      out += "/";
    out += item;
    first = false;
  };
  // The low four bits are taken as one number, not as separate flags, so 3 is printed as too high
  // and not as 1 and 2 together.
  switch (f & 0xF) {
    case 0:
      break;
    case 1:
      add("I:deletedByUpdate");
      break;
    case 2:
      add("I:deletedByStat");
      break;
    case 4:
      add("I:deletedByAction");
      break;
    default:
      add("I:<deleted-too-high=" + std::to_string(f & 0xF) + ">");
      break;
  }
  const struct {
    uint32_t bit;
    const char* name;
  } kItems[] = {{0x10, "X:triedXattr_TODO"}, {0x20, "X:hasXAttr_TODO"},
                {0x40, "F:createRequested"}, {0x80, "F:deleteRequested"},
                {0x100, "F:hasLocks_TODO"},  {0x200, "F:posixMode1"},
                {0x400, "F:posixMode2"},     {0x800, "F:posixMode3"}};
  for (const auto& item : kItems) {
    if ((f & item.bit) != 0)
      add(item.name);
  }
  // Bit 0x1000 also has an entry in the table below, so it appears twice: "F:spare=1" and
  // "S:wroteFile>".
  if ((f & 0xF000) != 0) {
    char spare[32];
    snprintf(spare, sizeof(spare), "F:spare=%x", (f >> 12) & 0xF);
    add(spare);
  }
  const struct {
    uint32_t bit;
    const char* name;
  } kDetail[] = {{0x10000, "L:injected"},       {0x20000, "L:preBucket"},
                 {0x40000, "L:dirent"},         {0x80000, "L:clouddirent"},
                 {0x100000, "S:cloudstat"},     {0x1000000, "S:symlink"},
                 {0x200000, "S:stat"},          {0x2000000, "S:hardlink"},
                 {0x4000000, "S:hardOriginal"}, {0x1000, "S:wroteFile>"}};
  for (const auto& item : kDetail) {
    if ((f & item.bit) != 0)
      add(item.name);
  }
  // kComplete gets no item of its own; it only selects the wording for minidir and dirlist.
  const bool complete = (f & SpDirFlag::kComplete) != 0;
  if ((f & SpDirFlag::kMinidir) != 0)
    add(complete ? "D:minidir" : "D:asIncompleteMiniDir");
  if ((f & SpDirFlag::kDirlist) != 0)
    add(complete ? "D:dirlist" : "D:asIncompleteDir");
  return out;
}

// A regular file of 1024 bytes with modification second 17 reads "{F-S1024,M17}". Other types
// print "T" and the type bits in decimal.
std::string StatText(const SpStatBlock& s) {
  std::string type;
  switch (s.mode & S_IFMT) {
    case S_IFLNK:
      type = "L";
      break;
    case S_IFREG:
      type = "F";
      break;
    case S_IFDIR:
      type = "D";
      break;
    default:
      type = "T" + std::to_string(s.mode & S_IFMT);
      break;
  }
  return "{" + type + "-S" + std::to_string(s.size) + ",M" + std::to_string(s.mtime.sec) + "}";
}

// ---------------------------------------------------------------------------------------------
// Store-side operations

SpDirRecord* SpReadWriteSession::GetDirRecordForUpdate(const SpKey128& key) {
  const SpRecordBase* r = Get(key);
  if (r == nullptr || r->ClassId() != kSpClassDirRecord || r->IsDead() ||
      r->maxRecordSize < sizeof(SpDirRecord)) {
    return nullptr;
  }
  // From here on only `d` may be used, since making the record writable can move it.
  auto* d = reinterpret_cast<SpDirRecord*>(GetWritable(key));
  if (d == nullptr) {
    return nullptr;
  }
  const bool known = [&] {
    for (const SpFetchedRecord& f : Fetched()) {
      if (f.key == key)
        return true;
    }
    return false;
  }();
  // A key already noted, or a full list, is passed on without path and flags. Only the first fetch
  // is traced and noted with its state, which must happen before the caller changes the record.
  if (known || Fetched().size() >= kSpMaxFetchedRecords) {
    NoteFetched(key, &d->base, std::string(), 0);
  } else {
    auto state = LogTrackedRecordState(d, 0x1, Reason().c_str());
    NoteFetched(key, &d->base, state.first, state.second);
  }
  Stats().recordsModified += 1;
  Stats().bytesModified += d->base.maxRecordSize;
  return d;
}

// Returns true if the expired record may be removed and false to keep it. The tests that need only
// the record come first, then its children and its parent, and the parent is changed only once
// removal is decided.
bool SweepExpiredRecord(const SpKey128& key, const SpRecordBase* record,
                        SpReadWriteSession& session) {
  (void)key;
  if (record->maxRecordSize < sizeof(SpDirRecord) || !session.IsExpired(record)) {
    return false;
  }
  const auto* r = reinterpret_cast<const SpDirRecord*>(record);
  // A persisted bucket POSIX mode is read back for up to a day after its record expired.
  constexpr uint64_t kPosixModeKeepMs = 86400000;
  if ((r->LoadFlags() & SpDirFlag::kPosixModeMask) != 0 &&
      r->base.LoadExpiry() + kPosixModeKeepMs > session.CachedNow()) {
    return false;
  }
  // A record its live owner placed, or is still creating (a file whose upload has not stored
  // it yet), is all there is of the name: the bucket's listing does not show it.
  const auto held_for_owner = [](const SpDirRecord* d) {
    return (d->LoadFlags() & (SpDirFlag::kInjected | SpDirFlag::kCreateRequested)) != 0 &&
           IsProcessAlive(static_cast<uint64_t>(d->ownerId));
  };
  if (held_for_owner(r)) {
    return false;
  }
  // A name whose delete a live process still owes to the bucket is removed only by this
  // record: the bucket's listings still show the object until the delete is stored, and
  // without the record the next listing would bring the name back (in its directory, or in a
  // directory made again at its parent's name). The owner clears the mark once the delete is
  // stored or has failed; a killed owner's mark owes nothing, and its record goes as any other.
  if (r->HasLiveDeleteMark()) {
    return false;
  }
  // So is the listing of a directory that names one: the directory's next listing shows the
  // name only from these entries.
  for (uint32_t i = 0, n = r->dirEntriesCount(); i < n; ++i) {
    // The child records are looked up one by one; a child that is missing, dead or of another
    // class does not hold the listing back.
    const SpRecordBase* child = session.Get(r->Entry(i));
    if (child != nullptr && child->ClassId() == kSpClassDirRecord && !child->IsDead() &&
        child->maxRecordSize >= sizeof(SpDirRecord) &&
        held_for_owner(reinterpret_cast<const SpDirRecord*>(child))) {
      return false;
    }
  }
  // An owned copy, because the record's memory may move once the parent is made writable.
  const std::string path(r->Path(), strnlen(r->Path(), 16 * size_t{r->nameUnits}));
  SpKey128 parent_key;
  const SpDirRecord* parent = ListedParent(session, path, &parent_key);
  if (parent == nullptr) {
    // With no listing that names the record, there is nothing to correct.
    return true;
  }
  if (!session.IsExpired(&parent->base)) {
    return false;  // the parent's listing still names this record
  }
  const uint64_t now = session.CachedNow();
  const uint64_t parent_expiry = parent->base.LoadExpiry();
  // A parent with a delete request and an expiry of 0 or more than an hour back keeps this record.
  // With now = 10000000 the limit is 6400000, so an expiry of 6000000 keeps it and 7000000 does
  // not. Below one hour the limit is 0, as the subtraction would wrap.
  if ((parent->LoadFlags() & SpDirFlag::kDeleteRequested) != 0 &&
      (parent_expiry == 0 || parent_expiry < (now > 3600000 ? now - 3600000 : 0))) {
    return false;
  }
  session.Stats().recordsModified += 1;
  session.Stats().bytesModified += parent->base.maxRecordSize;
  // The parent is changed in a copy that belongs to this transaction; `record` may move.
  SpDirRecord* writable = reinterpret_cast<SpDirRecord*>(session.GetWritable(parent_key));
  if (writable != nullptr) {
    SpDirRecord::verify(writable, "GC", nullptr);
    std::atomic_ref<uint32_t> f(writable->flags);
    uint32_t v = f.load();
    // The parent's entries still name the record about to go, so its listing may no longer count
    // as complete. The loop leaves flags set by others untouched and ends at once if the bit is
    // already clear.
    while ((v & SpDirFlag::kComplete) != 0 &&
           !f.compare_exchange_weak(v, v & ~SpDirFlag::kComplete)) {
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Time helpers

SpTimeField MillisecondsToTimespec(uint64_t ms) {
  // 1500 ms becomes 1 s and 500000000 ns. The remainder is below one second, so the nanoseconds
  // fit int32_t.
  return SpTimeField{static_cast<int64_t>(ms / 1000), static_cast<int32_t>((ms % 1000) * 1000000),
                     0};
}
SpTimeField MicrosecondsToTimespec(uint64_t us) {
  return SpTimeField{static_cast<int64_t>(us / 1000000),
                     static_cast<int32_t>((us % 1000000) * 1000), 0};
}
SpTimeField NanosecondsToTimespec(uint64_t ns) {
  return SpTimeField{static_cast<int64_t>(ns / 1000000000), static_cast<int32_t>(ns % 1000000000),
                     0};
}
// Cuts off what is below a millisecond, so a time converted there and back may come out earlier. A
// negative `sec` would wrap to a huge value.
uint64_t TimespecToMilliseconds(const SpTimeField& t) {
  return static_cast<uint64_t>(t.sec) * 1000 + static_cast<uint64_t>(t.nsec) / 1000000;
}
uint64_t TimespecToMicroseconds(const SpTimeField& t) {
  return static_cast<uint64_t>(t.sec) * 1000000 + static_cast<uint64_t>(t.nsec) / 1000;
}
uint64_t TimespecToNanoseconds(const SpTimeField& t) {
  return static_cast<uint64_t>(t.sec) * 1000000000 + static_cast<uint64_t>(t.nsec);
}
double TimespecToSeconds(const SpTimeField& t) {
  return static_cast<double>(t.sec) + static_cast<double>(t.nsec) * 1e-9;
}
// Truncates instead of rounding: 1.2345 gives 1234. The argument must not be negative, as such a
// value has no defined conversion to uint64_t.
uint64_t SecondsToMilliseconds(double seconds) {
  return static_cast<uint64_t>(seconds * 1000.0);
}
// Compares the two time members only, leaving out the third member that the conversions above set
// to 0.
bool SameTimespec(const SpTimeField& a, const SpTimeField& b) {
  return a.sec == b.sec && a.nsec == b.nsec;
}

}  // namespace tovi
