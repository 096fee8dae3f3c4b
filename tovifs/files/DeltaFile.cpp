// The rewrites of an open cloud file.
#include "tovifs/files/DeltaFile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <random>
#include <string>

#include "tovifs/foundation/Directories.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/TempFile.h"

namespace tovi {
namespace {

// A local file, unlinked at once: the open descriptor keeps it.
class LocalDeltaStore : public DeltaStore {
 public:
  ~LocalDeltaStore() override { Remove(); }

  // The file is made at the first append, so a store that never gets bytes opens no descriptor.
  // end_ moves only once the whole block is written: after a failure the next append starts at the
  // same place and overwrites the partial bytes.
  int Append(const char* data, size_t size) override {
    if (fd_ < 0) {
      std::string path;
      fd_ = CreateUniqueTempFile(DeltaFile::kPrefix, &path);
      // Taken before the log call, which may change errno; the failure path below puts it back for
      // the caller.
      const int error = fd_ < 0 ? errno : 0;
      LogPrintf(kLogDebug, "Creating delta file for writing: %s. Returned FD:%d errno:%d",
                path.c_str(), fd_, error);
      if (fd_ < 0) {
        if (error == ENOENT)
          LogPrintf(kLogError, "Upload: unable to create cache directory %s",
                    GetProcessTempDirectory().c_str());
        LogPrintf(kLogError, "Could not create a local delta file: errno %d", error);
        errno = error;
        return -1;
      }
      ::unlink(path.c_str());
    }
    size_t done = 0;
    while (done < size) {
      // A short write goes on where it stopped: of 10 bytes with 6 taken, the next turn writes 4
      // at end_ + 6.
      const ssize_t n = ::pwrite(fd_, data + done, size - done,
                                 static_cast<off_t>(end_ + done));
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        // A count of 0 sets no errno, and trying again could loop forever, so it becomes EIO.
        if (n == 0)
          errno = EIO;
        return -1;
      }
      done += static_cast<size_t>(n);
    }
    end_ += size;
    return 0;
  }

  int ReadAt(uint64_t offset, char* buffer, size_t size) override {
    size_t got = 0;
    while (got < size) {
      const ssize_t n = ::pread(fd_, buffer + got, size - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR)
        continue;
      // A count of 0 means the file ends before the bytes asked for. That is an error here, since
      // the caller needs all of them.
      if (n <= 0) {
        if (n == 0)
          errno = EIO;
        return -1;
      }
      got += static_cast<size_t>(n);
    }
    return 0;
  }

  // The name is already gone from the directory, so closing the descriptor is what frees the
  // space. Setting fd_ to -1 makes the destructor's second call harmless.
  void Remove() override {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  uint64_t end_ = 0;
};

// An object of the bucket, uploaded while the rewrites come and read once it is stored.
class BucketDeltaStore : public DeltaStore {
 public:
  explicit BucketDeltaStore(const DeltaObjectOps& ops) : ops_(ops), suffix_(DeltaSuffix()) {}
  ~BucketDeltaStore() override { Remove(); }

  int Append(const char* data, size_t size) override {
    // Sealing completes the object, so nothing can be added behind it.
    if (sealed_ || removed_) {
      errno = EIO;
      return -1;
    }
    if (upload_ == nullptr) {
      upload_ = ops_.upload ? ops_.upload(suffix_) : nullptr;
      if (upload_ == nullptr) {
        LogPrintf(kLogError, "Could not start the delta object of suffix %s", suffix_.c_str());
        errno = EIO;
        return -1;
      }
      LogPrintf(kLogDebug, "Delta writes go to an object of suffix %s", suffix_.c_str());
    }
    // A short count fails as well, because DeltaFile::Write records a range only for a block taken
    // whole.
    if (upload_->Write(data, size) != static_cast<int64_t>(size)) {
      errno = EIO;
      return -1;
    }
    return 0;
  }

  int ReadAt(uint64_t offset, char* buffer, size_t size) override {
    if (!sealed_ || !ops_.read) {
      errno = EIO;
      return -1;
    }
    size_t got = 0;
    while (got < size) {
      const int64_t n = ops_.read(suffix_, offset + got, buffer + got, size - got);
      // Unlike the local store, a failed read is not repeated here; an object that ends early
      // gives 0 and fails too.
      if (n <= 0) {
        errno = EIO;
        return -1;
      }
      got += static_cast<size_t>(n);
    }
    return 0;
  }

  bool NeedsSeal() const override { return true; }

  int Seal() override {
    if (sealed_)
      return 0;
    if (upload_ == nullptr || removed_) {
      errno = EIO;
      return -1;
    }
    // A store that failed is sent again by the next seal (a merge tried again behind its
    // close) from the bytes its upload holds: they are the only copy of the rewrites.
    const int rc = closed_ ? upload_->Replay() : upload_->Close();
    // Set before the result is looked at, so that the seal after a failed Close goes to Replay and
    // does not close the upload twice.
    closed_ = true;
    if (rc != 0) {
      const bool again = upload_->CanReplay();
      LogPrintf(kLogError, "The delta object of suffix %s could not be stored%s", suffix_.c_str(),
                again ? "; a later merge sends it again" : "");
      // With the upload gone, a further Seal stops at the null check above with EIO.
      if (!again)
        upload_.reset();
      errno = EIO;
      return -1;
    }
    // From here ReadAt goes through ops_.read, and Remove has a stored object to delete instead of
    // an upload to drop.
    upload_.reset();
    sealed_ = true;
    return 0;
  }

  // Drops an upload that is not stored yet, including one whose seal failed, or deletes the sealed
  // object. Seal releases upload_ on success, so only one of the two applies. removed_ keeps the
  // destructor from doing it again after Clear.
  void Remove() override {
    if (removed_)
      return;
    removed_ = true;
    if (upload_ != nullptr) {
      upload_->Drop(ECANCELED);  // nothing of it is stored
      upload_.reset();
    }
    if (sealed_ && ops_.remove)
      ops_.remove(suffix_);
  }

 private:
  // A copy of its own, so the store still reaches its object after the DeltaFile changes or drops
  // its ops_.
  const DeltaObjectOps ops_;
  const std::string suffix_;
  std::shared_ptr<UploadHandle> upload_;
  bool closed_ = false;  // upload_ was closed once (a later seal replays it)
  bool sealed_ = false;
  bool removed_ = false;
};

}  // namespace

uint64_t DeltaSizeLimitFromEnvironment() {
  const char* text = std::getenv("TOVI_UPLOAD_TMP_SIZE_MB");
  if (text == nullptr || *text == '\0')
    return kDefaultDeltaSizeLimit;
  char* end = nullptr;
  // strtoll leaves errno alone on success, so an old value would look like an overflow.
  errno = 0;
  const long long mib = std::strtoll(text, &end, 10);
  // The whole text must be a number: "512" gives 536870912 bytes, while "64MB" stops at the M and
  // keeps the default. The upper bound keeps the shift by 20 from losing high bits.
  if (errno != 0 || end == text || *end != '\0' || mib < 0 ||
      static_cast<unsigned long long>(mib) > (UINT64_MAX >> 20)) {
    return kDefaultDeltaSizeLimit;
  }
  return static_cast<uint64_t>(mib) << 20;
}

std::string DeltaSuffix() {
  // One generator per thread, seeded at its first use, needs no lock.
  static thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> byte(0, 255);
  std::string suffix;
  char text[4];
  for (int i = 0; i < 6; ++i) {
    // Each value gives one or two digits, so the suffix has 6 to 12 characters and its length must
    // not be relied on.
    std::snprintf(text, sizeof(text), "%x", byte(random));
    suffix += text;
  }
  return suffix;
}

DeltaFile::~DeltaFile() { Clear(); }

// Only the next store made by Write follows this; a store that already exists stays in use.
void DeltaFile::KeepInBucket(DeltaObjectOps ops) {
  ops_ = std::make_unique<DeltaObjectOps>(std::move(ops));
}

// ops_ is kept, so the next Write makes a new store of the same kind, in the bucket under a newly
// drawn suffix.
void DeltaFile::Clear() {
  if (store_ != nullptr)
    store_->Remove();
  store_.reset();
  sealed_ = false;
  store_end_ = 0;
  ranges_.clear();
}

std::unique_ptr<DeltaFile> DeltaFile::Take() {
  auto taken = std::make_unique<DeltaFile>();
  if (ops_ != nullptr)
    taken->ops_ = std::make_unique<DeltaObjectOps>(*ops_);
  taken->store_ = std::move(store_);
  taken->sealed_ = sealed_;
  taken->store_end_ = store_end_;
  taken->ranges_ = std::move(ranges_);
  store_.reset();
  // Moving the store does not reset these. The next store begins at 0, so a leftover store_end_
  // would point new ranges at the wrong bytes.
  sealed_ = false;
  store_end_ = 0;
  ranges_.clear();
  return taken;
}

// Works on (start, end) pairs and returns (offset, length). Rewrites [0,100), [50,150), [150,160)
// and [300,305) give (0,160) and (300,5).
std::vector<std::pair<uint64_t, uint64_t>> DeltaFile::Extents() const {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (const Range& r : ranges_) {
    if (r.size > 0)
      spans.emplace_back(r.offset, r.offset + r.size);
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<uint64_t, uint64_t>> extents;
  for (const auto& [from, to] : spans) {
    if (!extents.empty() && from <= extents.back().first + extents.back().second) {
      auto& last = extents.back();
      // The maximum matters when a span lies inside the one before: [10,20) after [0,100) must not
      // shorten it.
      last.second = std::max(last.first + last.second, to) - last.first;
    } else {
      extents.emplace_back(from, to - from);
    }
  }
  return extents;
}

int DeltaFile::Write(uint64_t offset, const char* data, size_t size) {
  if (size == 0)
    return 0;
  if (store_ == nullptr) {
    if (ops_ != nullptr)
      store_ = std::make_unique<BucketDeltaStore>(*ops_);
    else
      store_ = std::make_unique<LocalDeltaStore>();
  }
  if (store_->Append(data, size) != 0)
    return -1;
  // Recorded only after the append succeeded, so a failed write leaves no range without bytes.
  ranges_.push_back(Range{offset, store_end_, size});
  store_end_ += size;
  return 0;
}

// Only the ranges are cut; the store and stored_bytes() stay as they are. With length 120, a
// rewrite of 50 bytes at 100 keeps 20, and one at 120 goes. The cut bytes do not come back if the
// file grows again.
void DeltaFile::Truncate(uint64_t length) {
  std::vector<Range> kept;
  for (Range r : ranges_) {
    if (r.offset >= length)
      continue;
    r.size = std::min(r.size, length - r.offset);
    kept.push_back(r);
  }
  ranges_.swap(kept);
}

bool DeltaFile::Touches(uint64_t offset, uint64_t size) const {
  for (const Range& r : ranges_) {
    if (r.offset < offset + size && offset < r.offset + r.size)
      return true;
  }
  return false;
}

int DeltaFile::Apply(uint64_t offset, char* buffer, size_t size) {
  // Checked before sealing, since a seal ends the appends to a bucket store and a stretch without
  // rewrites does not need it.
  if (ranges_.empty() || !Touches(offset, size))
    return 0;
  if (!sealed_ && store_->NeedsSeal()) {
    if (store_->Seal() != 0)
      return -1;
    sealed_ = true;
  }
  const uint64_t end = offset + size;
  // Runs in the order written, so where rewrites overlap the later one is copied last and wins.
  for (const Range& r : ranges_) {
    const uint64_t from = std::max(offset, r.offset);
    const uint64_t to = std::min(end, r.offset + r.size);
    if (from >= to)
      continue;
    // For a read of 50 bytes at 100 and a range at offset 120 with local 1000 and size 100, this
    // copies 30 bytes from 1000 to buffer + 20. A failure can leave earlier ranges already laid
    // over the buffer.
    if (store_->ReadAt(r.local + (from - r.offset), buffer + (from - offset),
                       static_cast<size_t>(to - from)) != 0) {
      LogPrintf(kLogError, "Could not read back a delta: errno %d", errno);
      errno = EIO;
      return -1;
    }
  }
  return 0;
}

}  // namespace tovi
