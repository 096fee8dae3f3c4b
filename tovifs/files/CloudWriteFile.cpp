// A file opened for writing on a cloud back end.
#include "tovifs/files/CloudWriteFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "tovifs/files/HeldAttributes.h"
#include "tovifs/files/UploadSpool.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {
constexpr size_t kMergeStep = 4 << 20;  // bytes moved per step of a merge or a zero fill
constexpr uint64_t kMaxCopy = uint64_t{256} << 20;  // the longest range copied as one part

// Writes the file of `length` bytes into `upload`: the bytes below `base` (read with `read`,
// or, with `copy_stored`, copied on the service's side where the upload can copy stored
// ranges) with the rewrites of `delta` laid over them, and zeros between `base` and the
// rewrites beyond it. `copy_stored` only where `read` reads the stored object: bytes read from
// anywhere else are not the object's, and a copy would store the object's bytes in their place.
// False when a read or a write failed (logged); `upload` is then to be dropped.
bool BuildMerged(const std::string& path, UploadHandle& upload,
                 const CloudWriteFile::ObjectReader& read, DeltaFile& delta, uint64_t base,
                 uint64_t length, bool copy_stored) {
  // Where the new upload can copy stored ranges on the service's side, windows that no
  // rewrite touches are copied instead of read back and sent again; they are gathered into
  // runs of at most kMaxCopy. Only the first copy waits: when it is refused, that run and
  // everything after it are sent as data. Queued copies count as parts of the new upload, so
  // its close waits for them and fails when one failed.
  LogPrintf(kLogDebug, "Merge %llu delta changes into %s. main file size:%llu file size:%llu",
            static_cast<unsigned long long>(delta.Extents().size()), path.c_str(),
            static_cast<unsigned long long>(base), static_cast<unsigned long long>(length));
  const uint64_t copy_window = copy_stored ? upload.PrepareCopies() : 0;
  bool copies = copy_window > 0;
  if (copies)
    LogPrintf(kLogTrace, "Merge %s: using RemoteCopyPart", path.c_str());
  bool appending = false;
  const uint64_t window = copies ? copy_window : kMergeStep;
  std::vector<char> buffer(static_cast<size_t>(window));
  bool ok = true;
  bool first_copy = true;
  uint64_t pending_start = 0;
  uint64_t pending_length = 0;
  uint64_t at = 0;
  // Sends the pending run; on a refusal `at` goes back to its start (sent as data then).
  auto copy_pending = [&]() {
    if (pending_length == 0)
      return;
    const bool wait = first_copy;
    first_copy = false;
    if (upload.CopyStoredRange(pending_start, pending_length, wait) != 0) {
      LogPrintf(kLogWarning, "Merge of %s: ranges are sent again instead of copied",
                path.c_str());
      copies = false;
      at = pending_start;
    }
    pending_length = 0;
  };
  while (ok && (at < length || pending_length > 0)) {
    if (at >= length) {
      copy_pending();  // the run that ends the file (sent as data when refused)
      continue;
    }
    const uint64_t n = std::min<uint64_t>(window, length - at);
    // A short window is copied only as the end of the file: every other part is whole.
    if (copies && at + n <= base && (n == window || at + n == length) &&
        !delta.Touches(at, n)) {
      if (pending_length == 0)
        pending_start = at;
      pending_length += n;
      at += n;
      if (pending_length >= kMaxCopy)
        copy_pending();
      continue;
    }
    if (pending_length > 0) {
      copy_pending();
      continue;  // `at` is where the data goes on (the run's start when it was refused)
    }
    std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n), 0);
    if (at < base) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(n, base - at));
      errno = 0;
      const int64_t got = read(at, buffer.data(), want);
      if (got != static_cast<int64_t>(want)) {
        // The read has had its tries; whether this merge is tried again, or its bytes kept,
        // is the caller's to say (and to log as an error when the user must act).
        const int saved = got < 0 && errno != 0 ? errno : EIO;
        LogPrintf(kLogWarning, "Merge of %s: the stored object gave %lld of %zu bytes at %llu",
                  path.c_str(), static_cast<long long>(got), want,
                  static_cast<unsigned long long>(at));
        errno = saved;
        return false;
      }
    }
    if (at >= base && !appending) {
      appending = true;
      LogPrintf(kLogTrace, "Merge %s: appending %llu delta changes starting at %llu",
                path.c_str(), static_cast<unsigned long long>(delta.Extents().size()),
                static_cast<unsigned long long>(at));
    }
    if (delta.Apply(at, buffer.data(), static_cast<size_t>(n)) != 0) {
      LogPrintf(kLogWarning, "Merge of %s: the rewrites could not be read", path.c_str());
      return false;
    }
    LogPrintf(kLogTrace, "Merge %s: writing chunk [%llu:%llu]", path.c_str(),
              static_cast<unsigned long long>(at), static_cast<unsigned long long>(at + n - 1));
    if (upload.Write(buffer.data(), static_cast<size_t>(n)) != static_cast<int64_t>(n)) {
      LogPrintf(kLogWarning, "Merge of %s: its upload took no more bytes", path.c_str());
      return false;
    }
    at += n;
  }
  return ok;
}

}  // namespace

MergeRetry::MergeRetry(std::string path, CloudWriteFile::UploadFactory factory,
                       CloudWriteFile::ObjectReader read, bool reads_stored,
                       std::unique_ptr<DeltaFile> delta, uint64_t base, uint64_t length)
    : path_(std::move(path)),
      factory_(std::move(factory)),
      read_(std::move(read)),
      reads_stored_(reads_stored),
      delta_(std::move(delta)),
      base_(base),
      length_(length) {}

int MergeRetry::Try() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stored_)
    return 0;
  if (dropped_ || given_up_) {
    errno = ECANCELED;
    return -1;
  }
  std::shared_ptr<UploadHandle> upload = factory_();
  if (upload == nullptr) {
    // Tried again with the merge's next try; its give-up is the error.
    LogPrintf(kLogWarning, "Could not start the upload of %s", path_.c_str());
    errno = EIO;
    return -1;
  }
  const bool built = BuildMerged(path_, *upload, read_, *delta_, base_, length_, reads_stored_);
  // Another writer replaced the version the rewrites build on: no later try can read it.
  if (!built && errno == ESTALE)
    given_up_ = true;
  if (!built)
    upload->Cancel(EIO);
  const int rc = upload->Close();
  if (!built || rc != 0) {
    // This try is over: what it began on the service is cleaned up by its close.
    upload->GiveUp();
    upload->ReleaseHeld();
    errno = EIO;
    return -1;
  }
  stored_ = true;
  delta_->Clear();
  return 0;
}

bool MergeRetry::CanReplay() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !stored_ && !dropped_ && !given_up_;
}

void MergeRetry::Drop(int /*error*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  dropped_ = true;
}

void MergeRetry::GiveUp() {
  std::lock_guard<std::mutex> lock(mutex_);
  given_up_ = true;
}

bool MergeRetry::HoldsAllBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !dropped_ && !stored_;
}

void MergeRetry::ReleaseHeld() {
  std::lock_guard<std::mutex> lock(mutex_);
  delta_->Clear();
}

bool MergeRetry::SaveHeld(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return false;
  std::vector<char> buffer(kMergeStep);
  // The file as it would have been stored: the stored bytes with the rewrites laid over them.
  // When the stored bytes cannot be read, the rewrites alone at their offsets (zeros between
  // them), with a list of the stretches they cover beside the file.
  bool whole = true;
  bool ok = true;
  for (int pass = 0; pass < 2 && ok; ++pass) {
    const bool read_stored = pass == 0;
    if (!read_stored && ::ftruncate(fd, 0) != 0) {
      ok = false;
      break;
    }
    bool unread = false;
    for (uint64_t at = 0; ok && at < length_;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kMergeStep, length_ - at));
      std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n), 0);
      if (read_stored && at < base_) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(n, base_ - at));
        if (read_(at, buffer.data(), want) != static_cast<int64_t>(want)) {
          unread = true;
          break;
        }
      }
      ok = delta_->Apply(at, buffer.data(), n) == 0 && WriteAllAt(fd, buffer.data(), n, at);
      at += n;
    }
    if (!unread)
      break;
    whole = false;
  }
  if (ok && ::ftruncate(fd, static_cast<off_t>(length_)) != 0)
    ok = false;
  if (ok && !whole) {
    std::string list;
    for (const auto& [offset, size] : delta_->Extents())
      list += std::to_string(offset) + " " + std::to_string(size) + "\n";
    const std::string ranges = path + ".ranges";
    const int list_fd =
        ::open(ranges.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    ok = list_fd >= 0 && WriteAllAt(list_fd, list.data(), list.size(), 0);
    if (list_fd >= 0)
      ::close(list_fd);
    if (ok)
      LogPrintf(kLogError,
                "The stored bytes of %s could not be read: %s holds only the bytes written "
                "since its open, at their offsets, which %s lists (offset and length)",
                path_.c_str(), path.c_str(), ranges.c_str());
  }
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

std::unique_ptr<CloudWriteFile> CloudWriteFile::Open(const std::string& path, int flags,
                                                     UploadFactory factory, Options options) {
  if (TakePendingFailure(path) != 0)
    return nullptr;
  if ((flags & O_TRUNC) != 0) {
    options.store_when_empty = true;
    options.existing_size = 0;
  }
  return std::make_unique<CloudWriteFile>(path, flags, std::move(factory), std::move(options));
}

namespace {
// Written once at start, before any request; read from any thread.
std::atomic<bool (*)()> g_program_call_test{nullptr};
thread_local bool t_keep_pending_failures = false;
}  // namespace

void CloudWriteFile::SetProgramCallTest(bool (*test)()) { g_program_call_test.store(test); }

CloudWriteFile::KeepPendingFailures::KeepPendingFailures() : was_(t_keep_pending_failures) {
  t_keep_pending_failures = true;
}

CloudWriteFile::KeepPendingFailures::~KeepPendingFailures() { t_keep_pending_failures = was_; }

int CloudWriteFile::TakePendingFailure(const std::string& path) {
  bool (*program_call)() = g_program_call_test.load();
  if (t_keep_pending_failures || (program_call != nullptr && !program_call()))
    return 0;
  const int error = WriteCache::Instance()->TakeFailure(path);
  if (error == 0)
    return 0;
  // EACCES for a write the service refused, EIO for one given up.
  errno = error;
  return -1;
}

CloudWriteFile::CloudWriteFile(std::string path, int flags, UploadFactory factory, Options options)
    : CachedWriterFile(path, static_cast<int64_t>(options.existing_size), flags),
      path_(std::move(path)),
      flags_(flags),
      factory_(std::move(factory)),
      options_(std::move(options)) {
  if (options_.existing_size > 0) {
    // The object is the base: every write is a rewrite of it, or lies beyond it.
    streaming_ = false;
    stored_size_ = length_ = options_.existing_size;
  }
  if (options_.new_object) {
    // Mode, owner and time changes of the new file may wait for its close (HeldAttributes).
    HeldAttributes::NoteWriter(path_, true);
    held_writer_ = true;
  }
  LogPrintf(kLogTrace, "%s CloudClientWriteFile construct", path_.c_str());
  LogPrintf(kLogTrace, "%s max object size = %llu", path_.c_str(),
            static_cast<unsigned long long>(options_.max_object_size));
  if ((flags_ & O_APPEND) != 0)
    position_ = length_;
  // An O_TRUNC open changes the file as a truncation does: its time is the file's from now.
  if ((flags_ & O_TRUNC) != 0 && options_.time_order)
    options_.time_order->NoteWrite();
  delta_limit_ = options_.delta_limit.value_or(DeltaSizeLimitFromEnvironment());
  if (delta_limit_ == 0 && options_.delta_object.upload)
    delta_.KeepInBucket(options_.delta_object);
}

CloudWriteFile::~CloudWriteFile() {
  if (held_writer_) {
    const int saved = errno;
    HeldAttributes::NoteWriter(path_, false);
    HeldAttributes::ApplyAtLastClose(path_);
    errno = saved;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!closed_) {
    const int saved = errno;
    // A file another process owns, or one nobody wrote that this process holds after a fork,
    // is that other process's to store.
    if (OwnerCheckLocked(false) && !(owner_pid_ == -1 && forked_)) {
      if (options_.on_close)
        options_.on_close();
      FinishLocked(false, true);
    }
    closed_ = true;
    errno = saved;
  }
}

bool CloudWriteFile::OwnerCheckLocked(bool claim) {
  const pid_t me = ::getpid();
  if (owner_pid_ == -1) {
    if (claim)
      owner_pid_ = me;
    return true;
  }
  if (owner_pid_ == me)
    return true;
  errno = kErrnoOwnedElsewhere;
  return false;
}

bool CloudWriteFile::EnsureUploadLocked() {
  if (id_ >= 0)
    return true;
  std::shared_ptr<UploadHandle> upload = factory_ ? factory_() : nullptr;
  if (upload == nullptr) {
    // The call that needed it fails (reported where it ends), or a merge is tried again.
    LogPrintf(kLogWarning, "Could not start the upload of %s", path_.c_str());
    failed_ = true;
    errno = EIO;
    return false;
  }
  id_ = WriteCache::Instance()->Register(std::move(upload), path_, options_.blocking_close);
  return true;
}

bool CloudWriteFile::AppendLocked(const char* data, uint64_t length) {
  if (!EnsureUploadLocked())
    return false;
  std::shared_ptr<UploadHandle> upload = WriteCache::Instance()->Find(id_);
  uint64_t done = 0;
  while (done < length) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length - done, kMergeStep));
    // Zeros of a gap go as such: the upload may keep their part back for the writes that
    // fill the gap.
    if (upload == nullptr ||
        (data != nullptr ? upload->Write(data + done, n) : upload->WriteZeros(n)) !=
            static_cast<int64_t>(n)) {
      LogPrintf(kLogError, "Write of %s failed: the upload failed or was cancelled",
                path_.c_str());
      failed_ = true;
      errno = EIO;
      return false;
    }
    done += n;
    stream_size_ += n;
  }
  return true;
}

int64_t CloudWriteFile::read(void* buffer, uint64_t length) {
  if (ClientFile* next = Successor())
    return next->read(buffer, length);
  std::lock_guard<std::mutex> lock(mutex_);
  LogPrintf(kLogAccess, "%s [%d] read() %zu @ %llu", path_.c_str(), static_cast<int>(id_),
            static_cast<size_t>(length), static_cast<unsigned long long>(position_));
  const int64_t n = ReadAtLocked(static_cast<char*>(buffer), length, position_);
  if (n > 0)
    position_ += static_cast<uint64_t>(n);
  return n;
}

int64_t CloudWriteFile::pread(void* buffer, uint64_t length, int64_t offset) {
  if (ClientFile* next = Successor())
    return next->pread(buffer, length, offset);
  std::lock_guard<std::mutex> lock(mutex_);
  LogPrintf(kLogAccess, "%s [%d] pread() %zu @ %llu", path_.c_str(), static_cast<int>(id_),
            static_cast<size_t>(length), static_cast<unsigned long long>(offset));
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  return ReadAtLocked(static_cast<char*>(buffer), length, static_cast<uint64_t>(offset));
}

int64_t CloudWriteFile::ReadAtLocked(char* buffer, uint64_t length, uint64_t offset) {
  if (closed_ || (flags_ & O_ACCMODE) != O_RDWR) {
    errno = EBADF;
    return -1;
  }
  if (failed_ && !removed_) {
    errno = EIO;
    return -1;
  }
  if (!removed_ && streaming_ && id_ >= 0) {
    // What the upload holds is read back from the stored object.
    if (FinishLocked(true) != 0)
      return -1;
  }
  if (offset >= length_ || length == 0)
    return 0;
  if (!removed_ && delta_.InBucket() &&
      delta_.Touches(offset, std::min(length, length_ - offset))) {
    // Rewrites kept in the bucket are read back once merged into the object; a merge that
    // fails fails the read and keeps them.
    if (FinishLocked(true, false, true) != 0)
      return -1;
  }
  if (removed_ && offset < removed_lost_) {
    LogPrintf(kLogWarning, "Read of %s at %llu: the bytes written before its name was removed "
              "are gone", path_.c_str(), static_cast<unsigned long long>(offset));
    errno = EIO;
    return -1;
  }
  const uint64_t n = std::min(length, length_ - offset);
  std::memset(buffer, 0, n);
  // A file whose name was removed has only what was written since: no stored base.
  const uint64_t stored = streaming_ || removed_ ? 0 : KeptBaseLocked();
  if (offset < stored) {
    const uint64_t want = std::min(n, stored - offset);
    if (!options_.read_object ||
        options_.read_object(offset, buffer, static_cast<size_t>(want)) !=
            static_cast<int64_t>(want)) {
      errno = EIO;
      return -1;
    }
  }
  if (delta_.Apply(offset, buffer, static_cast<size_t>(n)) != 0) {
    errno = EIO;
    return -1;
  }
  return static_cast<int64_t>(n);
}

int64_t CloudWriteFile::write(const void* buffer, uint64_t length) {
  if (ClientFile* next = Successor())
    return next->write(buffer, length);
  std::lock_guard<std::mutex> lock(mutex_);
  LogPrintf(kLogAccess, "%s write() %zu @ %llu", path_.c_str(), static_cast<size_t>(length),
            static_cast<unsigned long long>(position_));
  const uint64_t at = (flags_ & O_APPEND) != 0 ? length_ : position_;
  const int64_t n = WriteAtLocked(static_cast<const char*>(buffer), length, at);
  if (n > 0)
    position_ = at + static_cast<uint64_t>(n);
  return n;
}

int64_t CloudWriteFile::pwrite(const void* buffer, uint64_t length, int64_t offset) {
  if (ClientFile* next = Successor())
    return next->pwrite(buffer, length, offset);
  std::lock_guard<std::mutex> lock(mutex_);
  LogPrintf(kLogAccess, "%s pwrite() %zu @ %llu", path_.c_str(), static_cast<size_t>(length),
            static_cast<unsigned long long>(offset));
  if (offset == kAppendOffset)
    offset = static_cast<int64_t>(length_);
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  return WriteAtLocked(static_cast<const char*>(buffer), length,
                       static_cast<uint64_t>(offset));
}

int64_t CloudWriteFile::WriteAtLocked(const char* data, uint64_t length, uint64_t offset) {
  if (closed_) {
    errno = EBADF;
    return -1;
  }
  if (failed_) {
    errno = last_error_ = EIO;
    return -1;
  }
  // A file this process gave up to another one that shares it, or one that other process
  // owns, takes no more writes from here.
  if (GivenUp()) {
    errno = kErrnoOwnedElsewhere;
    return -1;
  }
  if (!OwnerCheckLocked(true))
    return -1;
  if (length == 0)
    return 0;
  if (length > options_.max_object_size || offset > options_.max_object_size - length) {
    errno = last_error_ = EFBIG;
    return -1;
  }
  const uint64_t end = offset + length;
  if (removed_) {
    // A file without a name keeps what it is given for its own reads (a temporary file
    // removed at once is written and read back), and stores nothing.
    if (delta_.Write(offset, data, static_cast<size_t>(length)) != 0) {
      errno = last_error_ = EIO;
      return -1;
    }
    length_ = std::max(length_, end);
    return static_cast<int64_t>(length);
  }
  // The share of the write that lands on bytes the upload has already taken, or on the base
  // object, is a rewrite; with the upload open and the length its own, the rest is appended
  // (after zeros up to the offset).
  const bool appendable = AppendableLocked();
  const uint64_t rewrite_end = appendable ? std::min(end, stream_size_) : end;
  if (offset < rewrite_end) {
    if (!options_.read_object) {
      LogPrintf(kLogWarning, "Rewrite of %s at %llu: this back end takes only appends",
                path_.c_str(), static_cast<unsigned long long>(offset));
      errno = last_error_ = ENOTSUP;
      return -1;
    }
    // Bytes the open upload still holds in a part, or can send again, are rewritten there;
    // a rewrite over bytes kept aside stays aside, so that the newest bytes win.
    const size_t n = static_cast<size_t>(rewrite_end - offset);
    std::shared_ptr<UploadHandle> upload =
        appendable && !delta_.Touches(offset, n) ? WriteCache::Instance()->Find(id_) : nullptr;
    const bool placed = upload != nullptr && upload->Rewrite(offset, data, n);
    if (!placed && delta_.Write(offset, data, n) != 0) {
      errno = last_error_ = EIO;
      return -1;
    }
  }
  if (appendable && end > stream_size_) {
    const uint64_t from = std::max(offset, stream_size_);
    if (!AppendLocked(nullptr, from - stream_size_) ||
        !AppendLocked(data + (from - offset), end - from)) {
      last_error_ = EIO;
      return -1;
    }
  }
  written_ = true;
  if (options_.time_order) options_.time_order->NoteWrite();
  if (end > length_) {
    length_ = end;
    if (options_.on_length)
      options_.on_length(length_);
  }
  if (delta_limit_ > 0 && delta_.stored_bytes() >= delta_limit_) {
    // The rewrites kept aside reached their limit: what was written is stored now. The write
    // that filled them fails when that store fails; every rewrite, its own too, stays with
    // the file, and the next write, fsync or the close stores them again.
    LogPrintf(kLogDebug, "%s: %llu bytes of rewrites reached the delta limit; storing",
              path_.c_str(), static_cast<unsigned long long>(delta_.stored_bytes()));
    if (FinishLocked(true, false, true) != 0) {
      last_error_ = errno;
      return -1;
    }
  }
  AddToContext(static_cast<int64_t>(length));
  return static_cast<int64_t>(length);
}

bool CloudWriteFile::truncate(int64_t length) {
  if (ClientFile* next = Successor())
    return next->truncate(length);
  std::lock_guard<std::mutex> lock(mutex_);
  LogPrintf(kLogTrace, "%s truncate() trunc size = %zu filesize = %llu", path_.c_str(),
            static_cast<size_t>(length), static_cast<unsigned long long>(length_));
  return TruncateLocked(length);
}

int CloudWriteFile::posix_fallocate(int64_t offset, int64_t length) {
  if (ClientFile* next = Successor())
    return next->posix_fallocate(offset, length);
  LogPrintf(kLogAccess, "%s posix_fallocate() offset = %jd length = %jd", path_.c_str(),
            static_cast<intmax_t>(offset), static_cast<intmax_t>(length));
  if (offset < 0 || length <= 0)
    return EINVAL;
  const int saved = errno;
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || failed_)
    return closed_ ? EBADF : EIO;
  const uint64_t end = static_cast<uint64_t>(offset) + static_cast<uint64_t>(length);
  if (end < static_cast<uint64_t>(offset) || end > options_.max_object_size ||
      end > static_cast<uint64_t>(INT64_MAX))
    return EFBIG;
  if (!OwnerCheckLocked(true)) {
    errno = saved;
    return kErrnoOwnedElsewhere;
  }
  // Space is the service's: what is left to do is the length, which grows as a truncation
  // grows it (the new bytes read as zeros and are stored with the file). The length is read
  // and set under one lock, so that a write that grew the file meanwhile is never cut.
  if (end > length_ && !TruncateLocked(static_cast<int64_t>(end))) {
    const int error = errno != 0 ? errno : EIO;
    errno = saved;
    return error;
  }
  errno = saved;
  return 0;
}

void CloudWriteFile::setKnownSize(uint64_t size) {
  if (ClientFile* next = Successor()) {
    next->setKnownSize(size);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || removed_)
    return;
  const int saved = errno;
  // The service has just copied `size` bytes into the object: that copy is the file's content
  // now. Whatever this file had started to store would replace it, and an O_TRUNC open would
  // store an empty object over it at the close; from here on the copy is the base that later
  // writes change, as for a file opened on an existing object.
  DropUploadLocked(ECANCELED, true);
  delta_.Clear();
  failed_ = false;
  merge_failed_ = false;
  written_ = false;
  empty_stored_ = true;
  stream_size_ = 0;
  cut_ = UINT64_MAX;
  streaming_ = size == 0;
  stored_size_ = length_ = size;
  if (options_.on_length)
    options_.on_length(length_);
  errno = saved;
}

bool CloudWriteFile::TruncateLocked(int64_t length) {
  if (closed_ || failed_) {
    errno = closed_ ? EBADF : EIO;
    return false;
  }
  if (!OwnerCheckLocked(true))
    return false;
  if (length < 0) {
    errno = EINVAL;
    return false;
  }
  const uint64_t to = static_cast<uint64_t>(length);
  if (to > options_.max_object_size) {
    errno = EFBIG;
    return false;
  }
  if (to == length_ && !OverwriteScope::Active()) {
    // The file keeps its size: nothing of it changes, nor its times (nothing to store). An
    // overwrite (an open with O_TRUNC) changes them all the same, and is stored.
    return true;
  }
  if (removed_) {
    delta_.Truncate(to);
    removed_lost_ = std::min(removed_lost_, to);
    length_ = to;
    return true;
  }
  if (to == 0) {
    // Everything goes: a fresh upload replaces the object at the end; the object itself is
    // untouched until then. The dropped upload is withdrawn, not failed: the file goes on
    // (a new name is still being created, and keeps its entry and mode).
    if (id_ >= 0)
      LogPrintf(kLogDebug, "Truncate to zero - cancelling upload of %s", path_.c_str());
    DropUploadLocked(ECANCELED, true);
    delta_.Clear();
    streaming_ = true;
    stream_size_ = stored_size_ = length_ = 0;
    cut_ = UINT64_MAX;
    written_ = true;
    if (options_.time_order) options_.time_order->NoteWrite();
    if (options_.on_length)
      options_.on_length(0);
    return true;
  }
  if (to > length_ && AppendableLocked()) {
    if (!AppendLocked(nullptr, to - length_))
      return false;
  } else if (to < length_) {
    if (!options_.read_object && (streaming_ ? to < stream_size_ : to < stored_size_)) {
      errno = ENOTSUP;  // the stored bytes cannot be read back for the merge
      return false;
    }
    delta_.Truncate(to);
    // What the upload or the object holds beyond `to` is no longer the file's, also when it
    // grows again.
    cut_ = std::min(cut_, to);
  }
  length_ = to;
  written_ = true;
  if (options_.time_order) options_.time_order->NoteWrite();
  if (options_.on_length)
    options_.on_length(length_);
  return true;
}

int64_t CloudWriteFile::lseek(int64_t offset, int whence) {
  if (ClientFile* next = Successor())
    return next->lseek(offset, whence);
  std::lock_guard<std::mutex> lock(mutex_);
  const int saved = errno;
  int64_t base = 0;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = static_cast<int64_t>(position_); break;
    case SEEK_END: base = static_cast<int64_t>(length_); break;
    default: errno = EINVAL; return -1;
  }
  const int64_t target = base + offset;  // computed once
  if ((offset > 0 && base > INT64_MAX - offset) || target < 0) {
    errno = EINVAL;
    return -1;
  }
  position_ = static_cast<uint64_t>(target);
  LogPrintf(kLogAccess, "%s lseek() @ %llu [%llu %d]", path_.c_str(),
            static_cast<unsigned long long>(target), static_cast<unsigned long long>(offset),
            whence);
  errno = saved;
  return target;
}

void CloudWriteFile::DropUploadLocked(int error, bool withdraw) {
  if (id_ < 0)
    return;
  WriteCache* cache = WriteCache::Instance();
  if (withdraw)
    cache->Withdraw(id_, error);
  else
    cache->Cancel(id_, error);
  cache->Close(id_, true);
  id_ = -1;
}

bool CloudWriteFile::BlocksInCloseLocked(bool at_release) const {
  if (merge_failed_ || options_.blocking_close ||
      (options_.block_in_close_size > 0 && length_ >= options_.block_in_close_size))
    return true;
  if (id_ < 0)
    return false;
  std::shared_ptr<UploadHandle> upload = WriteCache::Instance()->Find(id_);
  if (upload == nullptr)
    return false;
  if (upload->LostHeldBytes())
    return true;
  // Bytes held in memory alone can be kept after a failure only where the recovery disk has
  // room for them: otherwise the close waits and answers for the upload. Once close(2) was
  // answered without that wait, a wait in the file's own close answers nobody: a failure
  // there would only drop the bytes, which the background close keeps instead.
  if (at_release && answered_at_flush_)
    return false;
  const uint64_t in_memory = upload->HeldInMemory();
  return in_memory > 0 && !WriteCache::RecoveryHasRoomFor(in_memory);
}

int CloudWriteFile::FinishLocked(bool wait, bool hand_off, bool keep) {
  WriteCache* cache = WriteCache::Instance();
  if (removed_)
    return 0;
  if (failed_) {
    DropUploadLocked(EIO);  // cleans up what was sent; the object keeps its content
    errno = EIO;
    return -1;
  }
  if (streaming_) {
    // An O_TRUNC open with nothing written, or a truncation to nothing, still stores the
    // empty object.
    if (id_ < 0 && (written_ || (options_.store_when_empty && !empty_stored_ && !GivenUp())) &&
        !EnsureUploadLocked())
      return -1;
    if (id_ >= 0) {
      const bool merge = !delta_.empty() || length_ != stream_size_ || cut_ < stream_size_;
      // A close that hands a failed merge over also hands over a failed upload before it:
      // the upload's held bytes stand in for the object it did not store. A close whose writer
      // hears of the failure keeps them with the rewrites in a recovery file instead.
      const bool hand_over = merge && !wait && hand_off;
      const bool recover = merge && !hand_over && !keep;
      std::shared_ptr<UploadHandle> first = hand_over || recover ? cache->Find(id_) : nullptr;
      const int rc = cache->Close(id_, wait || merge, first != nullptr);
      id_ = -1;
      if (rc != 0 && first != nullptr && first->HoldsAllBytes()) {
        const uint64_t stored_before = stored_size_;
        stored_size_ = stream_size_;
        const auto read_held = [first](uint64_t offset, char* buffer, size_t size) {
          return first->ReadHeld(offset, buffer, size);
        };
        if (hand_over && RetryMergeLocked(read_held, false)) {
          LogPrintf(kLogWarning, "The upload of %s failed before its merge: both are tried again",
                    path_.c_str());
          streaming_ = false;
          failed_ = false;
          return 0;
        }
        if (recover) {
          const int saved = errno;
          KeepForRecoveryLocked(read_held);
          first->ReleaseHeld();
          failed_ = true;
          errno = saved != 0 ? saved : EIO;
          return -1;
        }
        stored_size_ = stored_before;
      }
      if (first != nullptr)
        first->ReleaseHeld();
      if (rc != 0) {
        if (length_ == 0 && stream_size_ == 0)
          LogPrintf(kLogError, "Failed to create empty file: %s", path_.c_str());
        else
          LogPrintf(kLogError, "The upload of %s failed: %s", path_.c_str(),
                    std::strerror(errno));
        failed_ = true;
        errno = EIO;
        return -1;
      }
      streaming_ = false;
      stored_size_ = stream_size_;
    }
  }
  if (!streaming_ && NeedsMergeLocked())
    return MergeLocked(hand_off, keep);
  if (delta_.empty())
    delta_.Clear();  // truncations took every rewrite away: the store starts again
  return 0;
}

int CloudWriteFile::MergeLocked(bool hand_off, bool keep) {
  WriteCache* cache = WriteCache::Instance();
  if (!options_.read_object) {
    failed_ = true;
    errno = EIO;
    return -1;
  }
  // An upload that cannot start (its back end could not ask the service what it needs) fails
  // the merge like any other step: a merge handed off starts one of its own at each try.
  std::shared_ptr<UploadHandle> upload = EnsureUploadLocked() ? cache->Find(id_) : nullptr;
  bool ok = upload != nullptr && BuildMerged(path_, *upload, options_.read_object, delta_,
                                             KeptBaseLocked(), length_, true);
  if (!ok) {
    LogPrintf(kLogWarning, "Merge of %s failed: the rewritten file could not be built",
              path_.c_str());
    // The second writer is cancelled before it closes: the object keeps what it held.
    DropUploadLocked(EIO);
  } else {
    ok = cache->Close(id_, true) == 0;
    id_ = -1;
    if (!ok)
      LogPrintf(kLogWarning, "Merge of %s failed: its upload did not complete", path_.c_str());
    else
      LogPrintf(kLogTrace, "Merge into %s completed new filesize:%llu", path_.c_str(),
                static_cast<unsigned long long>(length_));
  }
  if (!ok) {
    if (hand_off && RetryMergeLocked(options_.read_object, true)) {
      failed_ = false;
      return 0;
    }
    if (keep) {
      // The writer hears of the failure and the file keeps every rewrite: its reads still
      // show them, and its close stores them again (or hands them to a retry).
      merge_failed_ = true;
      errno = EIO;
      return -1;
    }
    // The writer hears of the failure (a close that waits, a read-back), and its rewrites,
    // which exist nowhere else, go to a recovery file.
    KeepForRecoveryLocked(options_.read_object);
    failed_ = true;
    errno = EIO;
    return -1;
  }
  delta_.Clear();
  stored_size_ = length_;
  cut_ = UINT64_MAX;
  merge_failed_ = false;
  return 0;
}

void CloudWriteFile::KeepForRecoveryLocked(ObjectReader read) {
  MergeRetry kept(path_, factory_, std::move(read), false, delta_.Take(), KeptBaseLocked(),
                  length_);
  const std::string file = WriteCache::SaveForRecovery(kept, path_);
  if (!file.empty()) {
    LogPrintf(kLogError,
              "The rewrite of %s could not be stored (its writer was told): the object keeps "
              "its previous content; the written bytes are kept in %s",
              path_.c_str(), file.c_str());
  } else {
    LogPrintf(kLogError,
              "The rewrite of %s could not be stored (its writer was told): the object keeps "
              "its previous content; the written bytes could not be kept",
              path_.c_str());
  }
}

bool CloudWriteFile::RetryMergeLocked(ObjectReader read, bool reads_stored) {
  if (!factory_)
    return false;
  auto retry = std::make_shared<MergeRetry>(path_, factory_, std::move(read), reads_stored,
                                            delta_.Take(), KeptBaseLocked(), length_);
  LogPrintf(kLogWarning, "Merge of %s failed at its close: it is tried again behind it",
            path_.c_str());
  WriteCache* cache = WriteCache::Instance();
  // Never a blocking registration: a try made in this close would fail with nobody told (the
  // close answers 0 here) and drop the rewrites; behind the close a failure is tried again,
  // and at the end kept in a recovery file and reported.
  cache->Close(cache->RegisterBehindClose(std::move(retry), path_));
  stored_size_ = length_;
  cut_ = UINT64_MAX;
  return true;
}

int CloudWriteFile::close() {
  const int rc = CloseFile();
  if (held_writer_) {
    // Changes held since the descriptor's last close (none, as a rule: its flush recorded
    // them) are recorded now; nothing can be held for this file any more.
    held_writer_ = false;
    const int saved = errno;
    HeldAttributes::NoteWriter(path_, false);
    const int held = HeldAttributes::ApplyAtLastClose(path_);
    if (rc == 0 && held != 0) {
      last_error_ = errno;
      return -1;
    }
    errno = saved;
  }
  return rc;
}

int CloudWriteFile::CloseFile() {
  if (ClientFile* next = Successor())
    return next->close();
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_closed_) {
    errno = EBADF;
    return -1;
  }
  file_closed_ = true;
  // A failure of an earlier background upload of this path is reported here too.
  const bool earlier_failed = TakePendingFailure(path_) != 0;
  int rc = CloseLocked();
  if (rc == 0 && earlier_failed) {
    errno = EIO;
    rc = -1;
  }
  if (rc != 0)
    last_error_ = errno;
  return rc;
}

int CloudWriteFile::Close() {
  if (auto* next = dynamic_cast<RemoteClientFile*>(Successor()))
    return next->Close();
  std::lock_guard<std::mutex> lock(mutex_);
  const int rc = CloseLocked();
  if (rc != 0)
    last_error_ = errno;
  return rc;
}

int CloudWriteFile::CloseLocked() {
  LogPrintf(kLogTrace, "%s CloudClientWriteFile close() fd = %d , type = %d, options : %d",
            path_.c_str(), static_cast<int>(id_), flags_, closed_ ? 1 : 0);
  if (closed_)
    return 0;
  const int saved = errno;
  if (!OwnerCheckLocked(false))
    return -1;
  const bool tracked = Tracked();
  if (tracked)
    LogPrintf(kLogDebug, "Tracking item %s flagged debug_internal CloudClientWriteFile::Close",
              path_.c_str());
  if (owner_pid_ == -1 && forked_) {
    // Nobody wrote the file that this process holds after a fork: the other side stores it.
    closed_ = true;
    return 0;
  }
  if (options_.on_close)
    options_.on_close();
  const int32_t id = id_;
  const bool stores_empty = id_ < 0 && streaming_ && !written_ && !failed_ && !removed_ &&
                            options_.store_when_empty && !empty_stored_;
  if (tracked && stores_empty && !GivenUp())
    LogPrintf(kLogDebug,
              "Tracking item %s flagged debug_internal CloudClientWriteFile::Close empty file - "
              "not disowned",
              path_.c_str());
  // A close that waits was heard (its flush reported the merge); any other is not, and a
  // merge that fails in it is tried again behind it, as are rewrites an fsync could not store.
  const bool blocks = BlocksInCloseLocked(true);
  const int rc = FinishLocked(blocks, !blocks || merge_failed_);
  closed_ = true;
  if (id >= 0 && rc != 0)
    LogPrintf(kLogTrace,
              "Closing fd %d returned negative value, must be already closed due to cancel, "
              "resetting sync counter",
              static_cast<int>(id));
  if (tracked && id >= 0 && rc != 0) {
    LogPrintf(kLogDebug,
              "Tracking item %s flagged debug_internal CloudClientWriteFile::Close - Another "
              "UpdateFile - size %llu fd %d",
              path_.c_str(), static_cast<unsigned long long>(length_), id);
  } else if (tracked && id < 0 && !stores_empty) {
    LogPrintf(kLogDebug,
              "Tracking item %s flagged debug_internal CloudClientWriteFile::Close - Third  "
              "UpdateFile - size %i fd %i",
              path_.c_str(), static_cast<int>(length_), static_cast<int>(id_));
  }
  if (rc == 0)
    errno = saved;
  return rc;
}

void CloudWriteFile::onFork_childStart(const std::shared_ptr<void>& handed_down) {
  if (ClientFile* next = Successor()) {
    next->onFork_childStart(handed_down);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The registered upload is the parent's: the child never sends, closes or cancels it.
  id_ = -1;
  forked_ = false;
}

void CloudWriteFile::onFork_parentResume() {
  if (ClientFile* next = Successor()) {
    next->onFork_parentResume();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    forked_ = true;
  }
  if (Tracked())
    LogPrintf(kLogDebug, "Tracking item %s onFork_parentResume flagging forked", path_.c_str());
  UnCachedWriterFile::SetBitsProcessSharing(kShareForkedParent);
}

int CloudWriteFile::flush() {
  // What is stored of the file before its close carries the changes held for it: they are
  // recorded first, so that they never lag behind a stored object.
  if (HeldAttributes::Apply(path_) != 0) {
    last_error_ = errno;
    return -1;
  }
  if (ClientFile* next = Successor())
    return next->flush();
  return StoreNow(false);
}

int CloudWriteFile::StoreNow(bool fsync) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fsync)
    LogPrintf(kLogAccess, "%s fsync() fd = %d", path_.c_str(), static_cast<int>(id_));
  else
    LogPrintf(kLogAccess, "%s flush() fd = %d", path_.c_str(), static_cast<int>(id_));
  if (closed_) {
    errno = EBADF;
    return -1;
  }
  if (!written_ && !failed_ && id_ < 0)
    return 0;  // nothing to store yet
  const int32_t id = id_;
  const int rc = FinishLocked(true, false, true);
  if (rc != 0) {
    last_error_ = errno;
  } else if (Tracked() && !GivenUp()) {
    LogPrintf(kLogDebug,
              "Tracking item %s flagged debug_internal CloudClientWriteFile::Flush "
              "clientFileCCMA_->UpdateFile size %i fd %i openMode o%o sharing 0x%x",
              path_.c_str(), static_cast<int>(length_), static_cast<int>(id),
              static_cast<unsigned>(WriteFlagWord() & 0xffffffffu),
              static_cast<unsigned>(getProcessSharingBits()));
  }
  return rc;
}

int CloudWriteFile::fsync() {
  // The mode, owner and times held for the file are recorded first: an fsync answers for them.
  const int held = HeldAttributes::Apply(path_);
  const int held_errno = errno;
  int rc;
  if (ClientFile* next = Successor())
    rc = next->fsync();
  else
    rc = StoreNow(true);
  if (rc == 0 && held != 0) {
    errno = held_errno;
    rc = -1;
  }
  return rc;
}

int CloudWriteFile::flushOnClose() {
  // The close of a descriptor records the mode, owner and times held for the file (outside
  // the file's lock: the record-store session looks at the file) and answers for them.
  if (HeldAttributes::Apply(path_) != 0) {
    last_error_ = errno;
    return -1;
  }
  if (ClientFile* next = Successor())
    return next->flushOnClose();
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_)
    return 0;
  answered_at_flush_ = !BlocksInCloseLocked();
  if (answered_at_flush_)
    return 0;
  if (merge_failed_) {
    // An fsync could not store the rewrites: the close of the descriptor stores them now and
    // answers for it. When that fails too, they are tried again behind the close, and the
    // close answers EIO: they are not stored yet.
    int rc = FinishLocked(true, true);
    if (rc == 0 && merge_failed_) {
      merge_failed_ = false;
      errno = EIO;
      rc = -1;
    }
    if (rc != 0)
      last_error_ = errno;
    return rc;
  }
  // A new file with nothing written: its empty object is stored now, since the file's own
  // close comes after close(2) has answered and no failure of it would be heard. Writes
  // through a duplicate descriptor (a shell's redirection) then start a fresh upload.
  if (options_.new_object && options_.store_when_empty && !empty_stored_ && !failed_ &&
      !written_ && id_ < 0 && streaming_) {
    if (FinishLocked(true) != 0) {
      last_error_ = errno;
      return -1;
    }
    empty_stored_ = true;
    streaming_ = true;
    return 0;
  }
  // Nothing written since the open (or since an O_TRUNC open or a truncation to nothing):
  // nothing is stored yet. An emptied file keeps its object until the file's close or fsync,
  // since the close of a duplicate descriptor (a shell's redirection) comes before its writes.
  if (!failed_ && id_ < 0 && (!written_ || streaming_))
    return 0;
  const int rc = FinishLocked(true);
  if (rc != 0)
    last_error_ = errno;
  return rc;
}

int CloudWriteFile::cancelUpload() {
  if (ClientFile* next = Successor())
    return next->cancelUpload();
  std::lock_guard<std::mutex> lock(mutex_);
  if (id_ >= 0) {
    LogPrintf(kLogDebug, "cancelling upload of %s", path_.c_str());
    WriteCache::Instance()->Cancel(id_, ECANCELED);
  }
  if (written_ || id_ >= 0)
    failed_ = true;
  return 0;
}

bool CloudWriteFile::isShareCompatible(int new_flags) {
  if (ClientFile* next = Successor()) return next->isShareCompatible(new_flags);
  // A read-only open shares too: until the last descriptor is released the bucket holds only
  // what was stored before (for a new file its empty object), and a close(2) that answered
  // does not mean the release came (a duplicate descriptor, or the kernel's release still on
  // its way).
  return OpenSharingAllows(flags_, new_flags, UnCachedWriterFile::getProcessSharingBits());
}

void CloudWriteFile::onNameRemoved() {
  // A new file of the name is not this one.
  UnCachedWriterFile::SetBitsProcessSharing(kShareRefuse);
  if (ClientFile* next = Successor()) {
    next->onNameRemoved();
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || removed_)
    return;
  removed_ = true;
  if (options_.on_removed)
    options_.on_removed();
  // Whatever the upload sent is taken back; the object keeps what it held (the removal has
  // taken that away as well). Those bytes cannot be read any more; later writes can.
  DropUploadLocked(ECANCELED);
  delta_.Clear();
  delta_.KeepLocal();  // a file without a name keeps its bytes for its own reads only
  removed_lost_ = length_;
  if (kept_for_removal_ && kept_for_removal_->size() == length_ &&
      (length_ == 0 || delta_.Write(0, kept_for_removal_->data(), length_) == 0)) {
    removed_lost_ = 0;
  }
  kept_for_removal_.reset();
  failed_ = false;
}

void CloudWriteFile::keepBytesForRemoval() {
  if (ClientFile* next = Successor()) {
    next->keepBytesForRemoval();
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  kept_for_removal_.reset();
  if (closed_ || removed_ || (flags_ & O_ACCMODE) != O_RDWR || length_ > kKeptOnRemovalLimit)
    return;
  std::string bytes(static_cast<size_t>(length_), '\0');
  uint64_t got = 0;
  while (got < bytes.size()) {
    const int64_t n = ReadAtLocked(bytes.data() + got, bytes.size() - got, got);
    if (n <= 0) {
      LogPrintf(kLogWarning, "%s: its bytes could not be kept before its name went (%s)",
                path_.c_str(), n < 0 ? strerror(errno) : "short read");
      return;
    }
    got += static_cast<uint64_t>(n);
  }
  kept_for_removal_ = std::move(bytes);
}

int CloudWriteFile::queueRead(int64_t, uint64_t) {
  errno = ENOTSUP;
  return -1;
}

int64_t CloudWriteFile::collectRead(int, void*) {
  errno = ENOTSUP;
  return -1;
}

int64_t CloudWriteFile::getSize() {
  if (ClientFile* next = Successor())
    return next->getSize();
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int64_t>(length_);
}

std::string CloudWriteFile::getErrorText() {
  if (auto* next = dynamic_cast<NamedClientFile*>(Successor()))
    return next->getErrorText();
  std::lock_guard<std::mutex> lock(mutex_);
  return last_error_ == 0 ? std::string() : std::string(std::strerror(last_error_));
}

ClientFile* CloudWriteFile::Successor() {
  std::lock_guard<std::mutex> lock(mutex_);
  return successor_.get();
}

bool CloudWriteFile::HasSuccessor() {
  return Successor() != nullptr;
}

void CloudWriteFile::SetReopener(Reopener reopen) {
  std::lock_guard<std::mutex> lock(mutex_);
  reopen_ = std::move(reopen);
}

void CloudWriteFile::ReopenThrough(ClientFile* file, RemoteClientFS* fs) {
  if (auto* writer = dynamic_cast<CloudWriteFile*>(file)) {
    writer->SetReopener([fs](const std::string& path, int flags) {
      return fs->remoteOpen(path.c_str(), flags, 0, 0);
    });
  }
}

std::string CloudWriteFile::getName() {
  if (auto* next = dynamic_cast<NamedClientFile*>(Successor())) {
    const std::string name = next->getName();
    if (!name.empty())
      return name;
  }
  return path_;
}

int CloudWriteFile::waitPending(const std::string& new_path) {
  if (ClientFile* next = Successor())
    return next->waitPending(new_path);
  bool stored = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || removed_)
      return 0;
    // An upload left open would hold the move up until the close, and then store under the
    // name the file no longer has. Rewrites that cannot be merged now refuse the move: the
    // object would go to the new name without them; they stay with the file and its close
    // stores them. (A file whose upload failed for good lets the move go on, and fails.)
    if (written_ || failed_ || id_ >= 0) {
      stored = FinishLocked(true, false, true) == 0;
      if (!stored) {
        last_error_ = errno;
        if (merge_failed_) {
          errno = EIO;
          return -1;
        }
      }
    }
    pending_rename_ = new_path;
  }
  if (stored)
    StoredBeforeRename();
  return 0;
}

void CloudWriteFile::onRenamed(const std::string& new_path) {
  if (ClientFile* next = Successor()) {
    // The old name's next opens are of another file.
    UnCachedWriterFile::SetBitsProcessSharing(kShareRefuse);
    next->onRenamed(new_path);
    return;
  }
  {
    // The notice of a move comes once per descriptor of the file: the file that a move made
    // (or that was opened under the name) is already the file of the name and stays
    // shareable, or a new open of the name would read the object as it was before the writes.
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_rename_.empty() && new_path == path_ && !closed_ && !removed_)
      return;
  }
  // The old name's next opens are of another file.
  UnCachedWriterFile::SetBitsProcessSharing(kShareRefuse);
  // The lock stays held through the open of the successor, so that no call of another thread
  // lands on this file in between (the open never calls back into it).
  std::lock_guard<std::mutex> lock(mutex_);
  const bool moved = !pending_rename_.empty() && new_path == pending_rename_;
  pending_rename_.clear();
  if (!moved || closed_ || removed_)
    return;  // the rename was refused: the file keeps its name
  std::unique_ptr<ClientFile> next;
  if (!failed_ && reopen_) {
    next = reopen_(new_path, flags_ & ~(O_CREAT | O_EXCL | O_TRUNC));
    if (next != nullptr && next->lseek(static_cast<int64_t>(position_), SEEK_SET) < 0)
      next.reset();
  }
  if (next == nullptr) {
    LogPrintf(kLogWarning, "%s was renamed to %s while open and cannot follow; later writes fail",
              path_.c_str(), new_path.c_str());
    failed_ = true;
    return;
  }
  successor_ = std::move(next);
  // What this file held is stored and moved; from here on the successor is the file.
  closed_ = true;
}

}  // namespace tovi
