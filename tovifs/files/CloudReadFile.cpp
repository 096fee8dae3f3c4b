// The file that reads one cloud object.
#include "tovifs/files/CloudReadFile.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/ThreadPool.h"

namespace tovi {
namespace {

// Serves reads of one cloud object through a streamer made on demand, and follows the object
// through size changes, metadata changes and renames. Both read calls pass through
// ReadWithRefresh, which remembers slow failures, ReadOnce, which repeats reads that a rename
// overlapped, and ReadOnceUnderName, which tries preloaded bytes before the streamer. mutex_
// guards the file's state; streamer_lock_ is held shared during a streamer read and exclusively to
// detach the streamer. Where both are needed, mutex_ is taken first. A rename is announced by
// waitPending and ended by onRenamed.
uint64_t TailOffset(uint64_t size) {
  double factor = 0.9;
  if (const char* text = std::getenv("TAIL_OFFSET_FACTOR"))
    factor = std::strtod(text, nullptr);
  // Written as a negation so that NaN is caught together with zero, negative factors and text that
  // is not a number.
  if (!(factor > 0))
    return 0;
  const long double tail = std::floor(static_cast<long double>(size) * factor);
  // A factor above 1 can carry the product past 64 bits, where the conversion to an integer would
  // be undefined, so it is capped first.
  return tail >= 18446744073709551615.0L ? UINT64_MAX : static_cast<uint64_t>(tail);
}

}  // namespace

RemoteObjectInfo MakeRemoteObjectInfo(CLOUDURI uri, uint64_t size, uint32_t flags,
                                      std::string path) {
  RemoteObjectInfo info;
  info.uri = std::move(uri);
  info.size = size;
  info.flags = flags;
  info.tail_offset = TailOffset(size);
  info.path = std::move(path);
  // Copies of the info share this one record through the pointer; code that moves to another
  // version or name installs a new one instead of changing it.
  info.seen = std::make_shared<RangeVersionSeen>();
  if (info.path.empty())
    info.path = info.uri.ToString() + (info.uri.prefix == "/" ? "" : info.uri.prefix) +
                info.uri.name;
  return info;
}

// The tail offset is derived from the size, so the two are changed together: with the default
// factor, 1000 bytes give an offset of 900.
void SetRemoteObjectSize(RemoteObjectInfo& info, uint64_t size) {
  info.size = size;
  info.tail_offset = TailOffset(size);
}

CloudReadFile::CloudReadFile(std::string path, int flags, RemoteObjectInfo info,
                             StreamerFactory factory, SizeQuery size_query)
    : CachedFile(path, info.size, flags),
      flags_(flags),
      factory_(std::move(factory)),
      size_query_(std::move(size_query)),
      path_(std::move(path)),
      info_(std::move(info)) {
  LogPrintf(kLogTrace, "%s CloudClientReadFile construct", path_.c_str());
}

CloudReadFile::~CloudReadFile() { ReleaseStreamer(); }

// Answers the read position, not a status, and leaves the streamer open; close() is what releases
// it.
int CloudReadFile::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(position_);
}

// The caller holds mutex_. An existing streamer is used without a look at stale_; the mark only
// bars making a new one, and then becomes the errno of the read.
bool CloudReadFile::EnsureStreamerLocked() {
  if (streamer_ != nullptr)
    return true;
  if (stale_ != 0) {
    errno = stale_;
    return false;
  }
  // The factory runs under mutex_, so two first reads arriving together cannot each make a
  // streamer.
  std::unique_ptr<ObjectStreamer> made = factory_ ? factory_(info_) : nullptr;
  if (made == nullptr) {
    errno = EIO;
    return false;
  }
  streamer_ = std::move(made);
  return true;
}

// Detaches the streamer under both locks but closes it outside them, so a slow close does not hold
// up the file's state. The next read makes a new streamer from info_, which is how a changed size,
// tag or location takes effect. On success errno is put back; after a failed close it stays as the
// close left it.
int CloudReadFile::ReleaseStreamer() {
  std::shared_ptr<ObjectStreamer> streamer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Waits for the reads that hold the lock shared to finish before the streamer is taken away.
    std::unique_lock<std::shared_mutex> exclusive(streamer_lock_);
    streamer.swap(streamer_);
  }
  if (streamer == nullptr)
    return 0;
  const int saved = errno;
  if (streamer->Close() != 0)
    return -1;
  errno = saved;
  return 0;
}

// True means the load was queued, not that it succeeded. From then on ReadPreloaded waits for its
// result, and a failed load sends the reads to the streamer.
bool CloudReadFile::preload(uint64_t limit, const std::shared_ptr<ThreadPool>& pool) {
  std::shared_ptr<Preloaded> state;
  RemoteObjectInfo info;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pool == nullptr || !factory_ || preloaded_ != nullptr || streamer_ != nullptr ||
        info_.size == 0 || info_.size > limit)
      return false;
    // Set under the same lock as the check above, so a second call finds it and is refused.
    state = preloaded_ = std::make_shared<Preloaded>();
    info = info_;
  }
  // The task owns copies of the factory and the info and shares the state, so it never touches the
  // file and may outlive it.
  pool->enqueueWithStartTime(ThreadPool::Now(), [state, factory = factory_, info] {
    std::vector<char> bytes(static_cast<size_t>(info.size));
    uint64_t got = 0;
    int error = 0;
    std::unique_ptr<ObjectStreamer> streamer = factory(info);
    if (streamer == nullptr)
      error = EIO;
    while (streamer != nullptr && got < info.size) {
      const int64_t r = streamer->ReadAt(bytes.data() + got, bytes.size() - got, got, true);
      // An object that ends before its expected size counts as a failure (EIO), so a partial load
      // is never served as the whole.
      if (r <= 0) {
        error = r < 0 && errno != 0 ? errno : EIO;
        break;
      }
      got += static_cast<uint64_t>(r);
    }
    if (streamer != nullptr)
      streamer->Close();
    std::lock_guard<std::mutex> lock(state->mutex);
    state->error = error;
    state->bytes = std::move(bytes);
    // Set after a failure too: readers wait for this flag without a time limit.
    state->done = true;
    state->done_cv.notify_all();
  });
  return true;
}

bool CloudReadFile::readAhead(const std::shared_ptr<ThreadPool>& pool, int64_t byte_budget,
                              ReadHint* hint) {
  if (!hinted_factory_ || pool == nullptr || hint == nullptr)
    return false;
  std::lock_guard<std::mutex> lock(mutex_);
  std::unique_lock<std::shared_mutex> exclusive(streamer_lock_);
  // Only an untouched file qualifies: once a streamer or preload exists, or the position has
  // moved, the read-ahead streamer is not made.
  if (streamer_ != nullptr || preloaded_ != nullptr || stale_ != 0 || info_.size == 0 ||
      position_ != 0)
    return false;
  LogPrintf(kLogTrace, "%s CloudClientReadFile construct2 - hint: %d", path_.c_str(),
            hint->accessHint);
  uint64_t bytes = 0;
  uint64_t chunks = 0;
  std::unique_ptr<ObjectStreamer> made =
      hinted_factory_(info_, pool, byte_budget, hint->accessHint, &bytes, &chunks);
  // The file is unchanged here, and its first read makes an ordinary streamer.
  if (made == nullptr)
    return false;
  streamer_ = std::move(made);
  hint->bytes = static_cast<int64_t>(bytes);
  hint->chunks = static_cast<int64_t>(chunks);
  return true;
}

// Holds the whole object in memory so that reads can go on after its name is removed. A good
// preload is reused; otherwise the bytes are read here, through a temporary streamer and without
// mutex_. Objects above the limit are left alone.
void CloudReadFile::keepBytesForRemoval() {
  RemoteObjectInfo info;
  std::shared_ptr<Preloaded> existing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!factory_ || info_.size > kKeptOnRemovalLimit || kept_for_removal_)
      return;
    info = info_;
    existing = preloaded_;
  }
  if (existing != nullptr) {
    std::unique_lock<std::mutex> lock(existing->mutex);
    existing->done_cv.wait(lock, [&] { return existing->done; });
    if (existing->error == 0 && existing->bytes.size() == info.size) {
      // mutex_ is taken while the preload's mutex is held, so no code may take the two in the
      // opposite order.
      std::lock_guard<std::mutex> own(mutex_);
      kept_for_removal_ = preloaded_ == existing;
      return;
    }
  }
  auto state = std::make_shared<Preloaded>();
  state->bytes.resize(static_cast<size_t>(info.size));
  uint64_t got = 0;
  // An empty object needs no streamer: zero bytes read already equal its size, and it is kept as
  // an empty buffer.
  std::unique_ptr<ObjectStreamer> streamer = info.size > 0 ? factory_(info) : nullptr;
  while (streamer != nullptr && got < info.size) {
    const int64_t r =
        streamer->ReadAt(state->bytes.data() + got, state->bytes.size() - got, got, true);
    if (r <= 0)
      break;
    got += static_cast<uint64_t>(r);
  }
  if (streamer != nullptr)
    streamer->Close();
  if (got != info.size) {
    LogPrintf(kLogWarning, "%s: its bytes could not be kept before its name went",
              path_.c_str());
    return;
  }
  // No lock is needed yet, since no other thread can see this state until it is stored in
  // preloaded_.
  state->done = true;
  std::lock_guard<std::mutex> lock(mutex_);
  if (info_.etag != info.etag || info_.size != info.size)
    return;  // the file moved on to another version meanwhile
  preloaded_ = state;
  kept_for_removal_ = true;
}

// Tag "abc" and size 10 give "abc/10". Without a tag the text is empty, because a size alone does
// not identify a version.
std::string StoredVersionText(const std::string& etag, uint64_t size) {
  return etag.empty() ? std::string() : etag + "/" + std::to_string(size);
}

// info_ moves on with refreshed sizes, followed metadata changes and renames, so this names the
// version the reads now use.
std::string CloudReadFile::openedVersion() {
  std::lock_guard<std::mutex> lock(mutex_);
  return StoredVersionText(info_.etag, info_.size);
}

// Answers the bytes copied, 0 at the end of the object, or -1 when the caller must turn to the
// streamer; that -1 is no read error and sets no errno. It may wait for a preload still running,
// but without holding mutex_.
int64_t CloudReadFile::ReadPreloaded(char* buffer, uint64_t length, uint64_t offset) {
  std::shared_ptr<Preloaded> state;
  bool kept = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state = preloaded_;
    kept = kept_for_removal_;
  }
  if (state == nullptr)
    return -1;
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->done_cv.wait(lock, [&] { return state->done; });
    if (state->error == 0 && offset < state->bytes.size()) {
      const uint64_t n = std::min<uint64_t>(length, state->bytes.size() - offset);
      std::memcpy(buffer, state->bytes.data() + offset, static_cast<size_t>(n));
      return static_cast<int64_t>(n);
    }
  }
  // At the end of a whole object: the end unless the object has grown or shrunk since.
  if (state->error == 0 && (kept || !size_query_ ||
                            size_query_(getName()) == static_cast<int64_t>(state->bytes.size())))
    return 0;
  // The load failed or the object's size differs now. Dropping the buffer spares later reads the
  // same detour, and the comparison protects a newer buffer stored meanwhile.
  std::lock_guard<std::mutex> lock(mutex_);
  if (preloaded_ == state)
    preloaded_.reset();
  return -1;
}

// Called after ESTALE. If the name still holds an object of the same size and same_bytes_ confirms
// the content, the new tag is adopted and the streamer dropped, so that the retry pins the new
// version. The queries run on copies, without mutex_.
bool CloudReadFile::FollowSameBytes() {
  const int saved = errno;
  std::string path;
  std::string tag;
  uint64_t size;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!same_bytes_ || !version_query_ || stale_ != 0 || info_.etag.empty())
      return false;
    path = path_;
    tag = info_.etag;
    size = info_.size;
  }
  StoredVersion now;
  bool follow = version_query_(path, &now) && now.size == size && same_bytes_(path, tag, now.tag);
  if (follow) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Another read may have adopted a tag already; the retry is still right then, but the newer
    // tag must not be overwritten.
    if (info_.etag == tag) {
      LogPrintf(kLogDebug, "%s: its metadata changed (tag %s, now %s); the reads go on",
                path.c_str(), tag.c_str(), now.tag.c_str());
      info_.etag = now.tag;
      info_.seen = std::make_shared<RangeVersionSeen>();  // a metadata change dates it anew
    }
  }
  if (follow)
    ReleaseStreamer();
  // When the answer is false, the caller still reports the errno of the failed read, which the
  // queries may have changed.
  errno = saved;
  return follow;
}

int64_t CloudReadFile::ReadWithRefresh(char* buffer, uint64_t length, uint64_t offset,
                                       bool sequential, bool positional) {
  // Only a retry that follows at once: a read a person starts again later asks the service.
  constexpr auto kRepeatWindow = std::chrono::seconds(5);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const FailedRead& failed = failed_read_;
    // The two ranges must overlap: after a failure of 1000 bytes at 1000, a read of 100 at 1500
    // fails at once, while one at 2000 goes to the service.
    if (failed.error != 0 && length > 0 &&
        std::chrono::steady_clock::now() - failed.at < kRepeatWindow &&
        offset < failed.offset + failed.length && failed.offset < offset + length) {
      LogPrintf(kLogDebug, "%s: bytes %llu-%llu failed a moment ago; the retry fails with them",
                path_.c_str(), static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(offset + length - 1));
      errno = failed.error;
      return -1;
    }
  }
  // Only a read that spent its time waiting on the service (a stall that ran out its deadline)
  // is remembered: one that failed at once (an object not there yet) is asked again.
  constexpr auto kLongWait = std::chrono::seconds(1);
  const auto started = std::chrono::steady_clock::now();
  const int64_t r = ReadOnce(buffer, length, offset, sequential, positional);
  const int error = errno;
  std::lock_guard<std::mutex> lock(mutex_);
  if (r < 0 && (error == EIO || error == ETIMEDOUT) &&
      std::chrono::steady_clock::now() - started >= kLongWait) {
    failed_read_ = FailedRead{offset, length, error, std::chrono::steady_clock::now()};
  } else if (r >= 0) {
    // Any successful read clears the record, wherever it was. A failure that does not qualify
    // above leaves the earlier record in place.
    failed_read_ = FailedRead{};
  }
  errno = error;
  return r;
}

// Both halves of a rename raise the counter, so one that began and ended during the read still
// shows: the count went from 4 to 6, say, although pending_rename_ is empty again.
bool CloudReadFile::RenameOverlapped(uint64_t renames) {
  std::lock_guard<std::mutex> lock(mutex_);
  return renames_ != renames || !pending_rename_.empty();
}

bool CloudReadFile::AwaitRename(uint64_t renames, uint64_t* now) {
  // As long as a read may wait on the service: a rename copies the object first.
  constexpr auto kRenameWait = std::chrono::seconds(120);
  std::unique_lock<std::mutex> lock(mutex_);
  if (renames_ == renames && pending_rename_.empty())
    return false;
  if (!rename_done_.wait_for(lock, kRenameWait, [&] { return pending_rename_.empty(); })) {
    LogPrintf(kLogWarning, "%s: a read waited %lld s for a rename of the file to end; it fails",
              path_.c_str(), static_cast<long long>(kRenameWait.count()));
    return false;
  }
  *now = renames_;
  // The next round compares against this count, so the rename just waited for does not trigger
  // another repeat.
  return true;
}

int64_t CloudReadFile::ReadOnce(char* buffer, uint64_t length, uint64_t offset,
                                bool sequential, bool positional) {
  // A read that overlapped a rename of the file may have asked the old name after its object
  // moved away: it failed, or, over a name another file was renamed to, got that file's bytes.
  // Such a read is done again once the rename has ended, under the file's name from then on.
  constexpr int kRenameRounds = 4;
  uint64_t renames;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken before the first byte is asked for; a later count would miss a rename that started in
    // between.
    renames = renames_;
  }
  for (int round = 0;; ++round) {
    const int64_t r =
        ReadOnceUnderName(buffer, length, offset, sequential, renames, positional);
    const int error = errno;
    // A read that succeeded is repeated as well, since its bytes may be another file's. The fourth
    // round's result stands whatever happened, so a run of renames cannot keep a read here
    // forever.
    if (round + 1 < kRenameRounds && AwaitRename(renames, &renames)) {
      // The old streamer was made for the old location; the next round makes one from the info
      // that onRenamed updated.
      ReleaseStreamer();
      continue;
    }
    errno = error;
    return r;
  }
}

// Makes at most two attempts on the streamer. The first may end in a retry, because the tag was
// followed or the size had changed; the second returns whatever it gets.
int64_t CloudReadFile::ReadOnceUnderName(char* buffer, uint64_t length, uint64_t offset,
                                         bool sequential, uint64_t renames, bool positional) {
  if (length > 0) {
    const int64_t served = ReadPreloaded(buffer, length, offset);
    if (served >= 0)
      return served;
  }
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<ObjectStreamer> streamer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!EnsureStreamerLocked())
        return -1;
      // The copied pointer keeps the streamer object alive after mutex_ is released.
      streamer = streamer_;
    }
    int64_t r;
    {
      // Shared, so several reads can use the streamer side by side while ReleaseStreamer waits for
      // them.
      std::shared_lock<std::shared_mutex> shared(streamer_lock_);
      r = streamer->ReadAt(buffer, static_cast<size_t>(length), offset, sequential);
    }
    // A rename under way: what the old name holds says nothing of this file.
    if (r <= 0 && RenameOverlapped(renames))
      return r;
    if (r < 0 && errno == ESTALE && attempt == 0 && FollowSameBytes())
      continue;
    // Only a failure or an apparent end is worth a size query. Without size_query_, or for an
    // empty request, there is nothing more to learn.
    if (r > 0 || attempt > 0 || !size_query_ || length == 0)
      return r;
    const int error = errno;
    const int64_t now = size_query_(getName());
    bool changed = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A file opened at 100 bytes that has grown to 250 answers 0 at offset 100; the query then
      // gives 250, and the second attempt can read on. A negative answer changes nothing.
      if (now >= 0 && static_cast<uint64_t>(now) != info_.size) {
        if (positional)
          LogPrintf(kLogDebug,
                    "CloudClientReadFile::pread failed %s, %zu @ %llu, read=%zd refreshed cloud "
                    "size:%llu",
                    path_.c_str(), static_cast<size_t>(length),
                    static_cast<unsigned long long>(offset), static_cast<ssize_t>(r),
                    static_cast<unsigned long long>(now));
        else
          LogPrintf(kLogDebug,
                    "CloudClientReadFile::read failed %s, %llu @ %llu, read=%lld refreshed cloud "
                    "size:%lld",
                    path_.c_str(), static_cast<unsigned long long>(length),
                    static_cast<unsigned long long>(offset), static_cast<long long>(r),
                    static_cast<long long>(now));
        SetRemoteObjectSize(info_, static_cast<uint64_t>(now));
        // These bytes belong to the object at its earlier size.
        preloaded_.reset();
        changed = true;
      }
    }
    if (!changed) {
      errno = error;
      return r;
    }
    // ReleaseStreamer locks mutex_ itself, so it has to come after the block above has let go of
    // it.
    ReleaseStreamer();
  }
}

int64_t CloudReadFile::read(void* buffer, uint64_t length) {
  if ((flags_ & O_ACCMODE) == O_WRONLY)
    return 0;
  uint64_t at;
  bool sequential;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    at = position_;
    sequential = sequential_;
  }
  const int64_t r = ReadWithRefresh(static_cast<char*>(buffer), length, at, sequential);
  if (r < 0) {
    // Logging may change errno, so the read's own error is kept and put back for the caller.
    const int error = errno;
    LogPrintf(kLogWarning, "CloudClientReadFile::read failed %s, %zu @ %llu, read=%zd errno=%d",
              getName().c_str(), static_cast<size_t>(length), static_cast<unsigned long long>(at),
              static_cast<ssize_t>(r), error);
    errno = error;
    return -1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The position moves only after success, and by the bytes delivered; a failed read can be
  // repeated from the same place.
  position_ = at + static_cast<uint64_t>(r);
  AddToContext(r);
  return r;
}

// Passes its own offset down with sequential false, and neither uses nor moves position_.
int64_t CloudReadFile::pread(void* buffer, uint64_t length, int64_t offset) {
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  // Asked once, so the line before the read and the one after it appear together or not at all.
  const bool access = LogLevelEnabled(kLogAccess);
  if (access)
    LogPrintf(kLogAccess, "%s pread() %zu @ %llu filesize: %llu", getName().c_str(),
              static_cast<size_t>(length), static_cast<unsigned long long>(offset),
              static_cast<unsigned long long>(getSize()));
  const int64_t r = ReadWithRefresh(static_cast<char*>(buffer), length,
                                    static_cast<uint64_t>(offset), false, true);
  if (access) {
    const int error = errno;
    LogPrintf(kLogAccess, "%s pread() %zu @ %llu filesize: %llu returning %lld",
              getName().c_str(), static_cast<size_t>(length),
              static_cast<unsigned long long>(offset),
              static_cast<unsigned long long>(getSize()), static_cast<long long>(r));
    errno = error;
  }
  if (r < 0) {
    const int error = errno;
    // A glibc extension that answers null for a number it does not know; the log then shows a
    // question mark.
    const char* code = strerrorname_np(error);
    if (error == ESTALE) {
      // Which version the reads pinned and which one the service holds now, in words.
      std::string was;
      VersionQuery query;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        was = info_.etag;
        // Copied so that it can be called after mutex_ is released: the query may be slow, and
        // getName, called for its argument, takes the same mutex.
        query = version_query_;
      }
      StoredVersion now;
      const std::string is = !query                   ? std::string("not known here")
                             : !query(getName(), &now) ? std::string("gone or out of reach")
                                                       : now.tag;
      LogPrintf(kLogWarning,
                "Reading %zu bytes at %llu of %s failed: the object changed during the read: its "
                "ETag was %s and is %s (ESTALE)",
                static_cast<size_t>(length), static_cast<unsigned long long>(offset),
                getName().c_str(), was.empty() ? "not known" : was.c_str(), is.c_str());
    } else {
      LogPrintf(kLogWarning, "Reading %zu bytes at %llu of %s failed: %s (%s)",
                static_cast<size_t>(length), static_cast<unsigned long long>(offset),
                getName().c_str(), strerror(error), code != nullptr ? code : "?");
    }
    errno = error;
  }
  if (r > 0)
    AddToContext(r);
  return r;
}

int64_t CloudReadFile::write(const void*, uint64_t) {
  errno = EINVAL;
  return -1;
}

int64_t CloudReadFile::pwrite(const void*, uint64_t, int64_t) {
  errno = EINVAL;
  return -1;
}

// Unlike the base class, this accepts a target past the end and moves there.
int64_t CloudReadFile::lseek(int64_t offset, int whence) {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t base = 0;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = static_cast<int64_t>(position_); break;
    case SEEK_END: base = static_cast<int64_t>(info_.size); break;
    default: errno = EINVAL; return -1;
  }
  // The overflow test comes before the sum is formed. From position 100 an offset of -150 would
  // give -50, which is refused with the position unchanged.
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) {
    errno = EINVAL;
    return -1;
  }
  const int64_t target = base + offset;  // computed once
  // Reading counts as sequential until a seek really moves the position; at 4096, a seek to 4096
  // keeps the flag and one to 8192 clears it. Only a seek to 0 sets it again.
  sequential_ = target == 0 || (sequential_ && static_cast<uint64_t>(target) == position_);
  if (static_cast<uint64_t>(target) != position_)
    LogPrintf(kLogAccess, "%s lseek() @ %llu [%llu %d]", path_.c_str(),
              static_cast<unsigned long long>(target), static_cast<unsigned long long>(offset),
              whence);
  position_ = static_cast<uint64_t>(target);
  return target;
}

int CloudReadFile::close() {
  LogPrintf(kLogAccess, "%s CloudClientReadFile close() size is %llu", getName().c_str(),
            static_cast<unsigned long long>(getSize()));
  // Closing drops the streamer but does not mark the file closed.
  return ReleaseStreamer();
}

int CloudReadFile::queueRead(int64_t, uint64_t) {
  errno = ENOTSUP;
  return -1;
}

int64_t CloudReadFile::collectRead(int, void*) {
  errno = ENOTSUP;
  return -1;
}

int64_t CloudReadFile::getSize() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int64_t>(info_.size);
}

// Takes mutex_, which is not recursive, so code already holding it must use path_ directly.
std::string CloudReadFile::getName() {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

// Lets a tag written with quotes match the same tag without them. The length test keeps a lone
// quote character from counting as a pair.
std::string UnquotedTag(const std::string& tag) {
  return tag.size() >= 2 && tag.front() == '"' && tag.back() == '"'
             ? tag.substr(1, tag.size() - 2)
             : tag;
}

// First half of a rename: announces the new name, which makes overlapping reads wait, and checks
// that the old name still holds the opened version. A mismatch does not refuse the rename; it
// marks the file stale and the answer is still 0.
int CloudReadFile::waitPending(const std::string& new_path) {
  ReleaseStreamer();
  const int saved = errno;
  std::string path;
  uint64_t size;
  std::string tag;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_rename_ = new_path;
    // Raised under the same lock as the announcement, so no read sees one without the other.
    ++renames_;
    if (stale_ != 0 || !version_query_)
      return 0;
    path = path_;
    size = info_.size;
    tag = info_.etag;
  }
  // The move copies whatever the name holds: only when that is still the version opened can
  // the file follow it to the new name. (A writer elsewhere that stores between this look and
  // the copy is not seen; within this mount a rename waits for the uploads of both names.)
  StoredVersion now;
  // Without a known tag the size alone decides.
  const bool same = version_query_(path, &now) && now.size == size &&
                    (tag.empty() || UnquotedTag(now.tag) == UnquotedTag(tag));
  if (!same) {
    LogPrintf(kLogDebug, "%s no longer holds the version opened; its reads fail from the rename",
              path.c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    stale_ = ESTALE;
  }
  errno = saved;
  return 0;
}

// Second half of a rename. A path equal to the announced one means the object moved, and the file
// then looks it up under the new name; a different path means the rename was refused.
void CloudReadFile::onRenamed(const std::string& new_path) {
  // The rename ends when the file knows where its object is: the reads that overlapped it
  // (AwaitRename) go again from then on.
  struct EndOfRename {
    EndOfRename(CloudReadFile* f, std::string a) : file(f), announced(std::move(a)) {}
    EndOfRename(const EndOfRename&) = delete;
    EndOfRename& operator=(const EndOfRename&) = delete;
    CloudReadFile* file;
    std::string announced;
    // Runs on every return path, so waiting reads are woken after a refused rename too.
    ~EndOfRename() {
      std::lock_guard<std::mutex> lock(file->mutex_);
      // A newer rename may have been announced meanwhile; its name stays pending until its own
      // onRenamed.
      if (file->pending_rename_ == announced) {
        file->pending_rename_.clear();
      }
      ++file->renames_;
      file->rename_done_.notify_all();
    }
  };
  std::string old_path;
  uint64_t size;
  // Declared before the lock guards below, so it is destroyed after them: its destructor locks
  // mutex_ and would deadlock if a guard still held it.
  std::optional<EndOfRename> end;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    end.emplace(this, pending_rename_);
    const bool moved = !pending_rename_.empty() && new_path == pending_rename_;
    if (!moved)
      return;  // the rename was refused: the file keeps its name
    old_path = path_;
    path_ = new_path;
    size = info_.size;
    if (stale_ != 0 || !version_query_)
      return;  // without a query the reads stay on the object's old location
  }
  ReleaseStreamer();  // a read between the two calls may have made one on the old name
  const int saved = errno;
  StoredVersion moved;
  // The general query is the fallback when the dedicated one is not set or finds nothing.
  const bool found = (moved_version_query_ && moved_version_query_(new_path, &moved)) ||
                     version_query_(new_path, &moved);
  std::lock_guard<std::mutex> lock(mutex_);
  if (path_ != new_path || stale_ != 0) {
    errno = saved;
    return;  // renamed again meanwhile: that rename decides
  }
  // The size is the check that the moved object is the one opened; its new tag is adopted without
  // a comparison.
  if (!found || moved.size != size) {
    LogPrintf(kLogWarning, "%s renamed to %s while open: the new name holds another object; "
              "later reads fail", old_path.c_str(), new_path.c_str());
    stale_ = ESTALE;
  } else {
    // From here on the file goes by the back end's name of its object, as from its open.
    info_.uri = std::move(moved.uri);
    // Copied before the next line moves the string away.
    path_ = moved.path;
    info_.path = std::move(moved.path);
    info_.etag = std::move(moved.tag);
    // What was recorded for the old location does not apply to the new one.
    info_.seen = std::make_shared<RangeVersionSeen>();
  }
  errno = saved;
}

}  // namespace tovi
