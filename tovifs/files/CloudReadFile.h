// The file that reads one cloud object: read, pread and lseek go to an ObjectStreamer (the
// read front end, made by a factory, so the readers plug in behind it), created on first
// need, released at close, before a rename and when the object's size is refreshed. When a
// read comes back empty or failed, the file may ask for the object's current size and, when
// it changed, retry once against a new streamer. Renamed while open (its own name or a
// directory above it), the file follows its object to the new name when the back end can tell
// which version is stored where (SetVersionQuery), and its reads fail with ESTALE when the
// object under either name is not the version opened.
//
// It derives from CachedFile for the name, size and flags of a cloud file and overrides every
// operation: none of its reads goes through the ring. The opens of the cloud file systems hand
// it to a RemoteFile (RemoteFile.h), the open object the core reads through.
//
// Thread-safe: mutex_ guards the file's state; preads share the streamer under a shared lock
// that its release takes exclusively.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tovifs/files/CachedFile.h"
#include "tovifs/foundation/CLOUDURI.h"
#include "tovifs/read/ReadSettings.h"

namespace tovi {

// The object record of the readers (tovifs/read/ReadSettings.h), made for an open file: the
// path defaults to the location's text, the tail offset to floor(size x TAIL_OFFSET_FACTOR)
// (0.9 when unset).
RemoteObjectInfo MakeRemoteObjectInfo(CLOUDURI uri, uint64_t size, uint32_t flags,
                                      std::string path);
// Sets the size and the tail offset that goes with it.
void SetRemoteObjectSize(RemoteObjectInfo& info, uint64_t size);

// The text that names one stored version of an object (its tag and size), as read files give
// it (openedVersion); empty without a tag.
std::string StoredVersionText(const std::string& etag, uint64_t size);
// A tag without the quotes a service's header may carry around it.
std::string UnquotedTag(const std::string& tag);

// The read front end of one open object.
class ObjectStreamer {
 public:
  virtual ~ObjectStreamer() = default;
  // Reads at `offset`: the count, 0 at the end, -1 with errno.
  virtual int64_t ReadAt(char* buffer, size_t size, uint64_t offset, bool sequential) = 0;
  // Ends the reading (aborts what runs). 0, or -1 with errno.
  virtual int Close() { return 0; }
};

class CloudReadFile : public CachedFile {
 public:
  using StreamerFactory = std::function<std::unique_ptr<ObjectStreamer>(const RemoteObjectInfo&)>;
  // The read-ahead form of a streamer: its reader's downloads on `pool`, its read-ahead at most
  // `byte_budget` bytes in whole chunks (at least one), its reader chosen for the access
  // `access_hint` declares (0: sequential); the bytes and chunks granted go to the two outs.
  // Null when none can be made.
  using HintedStreamerFactory = std::function<std::unique_ptr<ObjectStreamer>(
      const RemoteObjectInfo&, const std::shared_ptr<ThreadPool>& pool, int64_t byte_budget,
      int32_t access_hint, uint64_t* granted_bytes, uint64_t* granted_chunks)>;
  // The object's current size, or -1 when it cannot be had.
  using SizeQuery = std::function<int64_t(const std::string& path)>;
  // What a name holds now: where the object is, its size and its version tag in the form the
  // reads pin (RemoteObjectInfo::etag: an ETag, or a generation).
  struct StoredVersion {
    CLOUDURI uri;
    std::string path;  // the name in the back end's own form (the file's name from then on)
    uint64_t size = 0;
    std::string tag;
  };
  // Asks the back end what `path` holds now: true with `version` filled, false (errno set)
  // when it holds nothing or cannot be asked.
  using VersionQuery = std::function<bool(const std::string& path, StoredVersion* version)>;

  // `size_query` null: no refresh.
  CloudReadFile(std::string path, int flags, RemoteObjectInfo info, StreamerFactory factory,
                SizeQuery size_query = nullptr);
  ~CloudReadFile() override;

  int64_t read(void* buffer, uint64_t length) override;
  int64_t pread(void* buffer, uint64_t length, int64_t offset) override;
  int64_t write(const void*, uint64_t) override;
  int64_t pwrite(const void*, uint64_t, int64_t) override;
  // SEEK_SET, SEEK_CUR or SEEK_END; the target is computed once. Seeking past the end is
  // allowed (reads there return 0).
  int64_t lseek(int64_t offset, int whence) override;
  // Releases the streamer; a later read makes a new one.
  int close() override;
  int flush() override { return 0; }
  int queueRead(int64_t, uint64_t) override;
  int64_t collectRead(int, void*) override;
  int canQueueRead() override { return 0; }
  int getFlags() override { return flags_; }
  int64_t getSize() override;
  std::string getName() override;
  std::string getErrorText() override { return ErrnoText(); }
  // Before a rename of the file (or of a directory above it): releases the streamer and
  // checks that the name still holds the version opened.
  int waitPending(const std::string& new_path) override;
  // After the rename: when the old name held the version opened just before the move and the
  // new name holds an object of its size now, the file reads that object, pinned to its tag
  // (a server-side copy gets a tag of its own); otherwise its reads fail with ESTALE from here
  // on. Any other name than the one waitPending announced (a refused rename) changes nothing.
  void onRenamed(const std::string& new_path) override;
  // Reads the whole object (at most `limit` bytes) through a streamer of its own on `pool`;
  // reads inside it wait for it and take its bytes. A preload that failed is dropped, and the
  // read goes to the file's own streamer (which reports its own failure).
  bool preload(uint64_t limit, const std::shared_ptr<ThreadPool>& pool) override;
  // The file's first streamer made by the hinted factory (SetHintedStreamerFactory) on `pool`
  // with the budget and the access of `hint`, which receives what was granted; the streamer
  // starts reading at once, and the file's reads go to it. Later streamers (after a release)
  // are the plain factory's. False without the hinted factory, after the first read or a
  // preload, or when the streamer cannot be made.
  bool readAhead(const std::shared_ptr<ThreadPool>& pool, int64_t byte_budget,
                 ReadHint* hint) override;
  // Set once, before the file is shared.
  void SetHintedStreamerFactory(HintedStreamerFactory factory) {
    hinted_factory_ = std::move(factory);
  }
  // Reads the whole object (at most kKeptOnRemovalLimit bytes) now, before its name goes: the
  // reads take it from there on, also after the object is gone.
  void keepBytesForRemoval() override;
  // The version asked for (If-Match) and the size: empty when the open knew no version.
  std::string openedVersion() override;
  // Lets the file follow renames (set once, before the file is shared). Without it a renamed
  // file goes on reading the object's old location.
  void SetVersionQuery(VersionQuery query) { version_query_ = std::move(query); }
  // What the back end learned of the new name from the move itself (a copy's answer gives the
  // copy's tag), asked first after a rename; false (nothing kept) leaves the version query to
  // ask the service. Set once, before the file is shared.
  void SetMovedVersionQuery(VersionQuery query) { moved_version_query_ = std::move(query); }
  // Whether the object `path` names holds under tag `to` the bytes it held under `from` (a
  // change of its metadata alone moves a tag on some services). With it and the version
  // query, a read refused as ESTALE reads on under the new tag when the bytes are the same.
  using SameBytes =
      std::function<bool(const std::string& path, const std::string& from, const std::string& to)>;
  void SetSameBytes(SameBytes same) { same_bytes_ = std::move(same); }

  // The cloud-side close: nothing to finish; answers the read position.
  int Close() override;

  // Releases the streamer (waits for running preads). 0, or -1 with the close's errno.
  int ReleaseStreamer();

 private:
  // Under mutex_: makes the streamer when there is none.
  bool EnsureStreamerLocked();
  // After a read refused as ESTALE: when the name holds the bytes opened under another tag
  // (same_bytes_), the file reads on under that tag. True when it does.
  bool FollowSameBytes();
  // Reads once and, when that gave nothing and the size changed, once more. A read of bytes
  // that a read failed to get a moment ago for want of the service (EIO, ETIMEDOUT: its
  // download ran out the read deadline) fails with that error at once: the kernel retries a
  // failed read-ahead with the page asked for, which waited out the deadline a second time.
  int64_t ReadWithRefresh(char* buffer, uint64_t length, uint64_t offset, bool sequential,
                          bool positional = false);
  // One read, done again (up to a few times) when a rename of the file overlapped it.
  int64_t ReadOnce(char* buffer, uint64_t length, uint64_t offset, bool sequential,
                   bool positional);
  // One read under the file's present name; a rename that overlapped it (`renames` the count
  // at its start) leaves a failure or an end as it is, for ReadOnce to go again.
  int64_t ReadOnceUnderName(char* buffer, uint64_t length, uint64_t offset, bool sequential,
                            uint64_t renames, bool positional);
  // Whether a rename of the file began or ended since the count was `renames`.
  bool RenameOverlapped(uint64_t renames);
  // When a rename overlapped the read that began at count `renames`: waits (bounded) for it to
  // end, sets `now` to the count then and answers true. False when none did or the wait ran
  // out (logged).
  bool AwaitRename(uint64_t renames, uint64_t* now);
  // The whole object, read ahead by preload().
  struct Preloaded {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;  // guarded by mutex, as the two below
    int error = 0;
    std::vector<char> bytes;
  };
  // Serves a read inside the preloaded object: the count (0 at its end when the object's size
  // is unchanged), or -1 when the read goes to the streamer.
  int64_t ReadPreloaded(char* buffer, uint64_t length, uint64_t offset);

  const int flags_;
  StreamerFactory factory_;
  HintedStreamerFactory hinted_factory_;
  SizeQuery size_query_;
  VersionQuery version_query_;
  VersionQuery moved_version_query_;
  SameBytes same_bytes_;
  mutable std::mutex mutex_;  // guards everything below
  std::string path_;
  RemoteObjectInfo info_;
  uint64_t position_ = 0;
  bool sequential_ = true;  // read from the start and not moved elsewhere
  // The name no longer holds the version opened (found at a rename): reads fail with it.
  int stale_ = 0;
  std::string pending_rename_;  // the new name a rename announced (waitPending)
  uint64_t renames_ = 0;        // counts the beginnings and ends of renames of the file
  std::condition_variable rename_done_;  // a rename of the file ended (onRenamed)
  std::shared_mutex streamer_lock_;  // shared by reads, exclusive by the release
  std::shared_ptr<ObjectStreamer> streamer_;
  std::shared_ptr<Preloaded> preloaded_;  // guarded by mutex_
  // The last read that failed for want of the service (error 0: none).
  struct FailedRead {
    uint64_t offset = 0;
    uint64_t length = 0;
    int error = 0;
    std::chrono::steady_clock::time_point at;
  };
  FailedRead failed_read_;  // guarded by mutex_
  // The whole object is in preloaded_ and its name is gone: its end is the end.
  bool kept_for_removal_ = false;  // guarded by mutex_
};

}  // namespace tovi
