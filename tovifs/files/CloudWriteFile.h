// A file opened for writing on a cloud back end. Bytes appended at the end go to a background
// upload (UploadHandle) registered with WriteCache, started by the first byte written (or at
// close, for a file opened to be emptied). Rewrites of bytes the upload has taken go into it
// where it can place them (UploadHandle::Rewrite: a part not yet sent, or a sent part sent
// again). Other rewrites of bytes the upload has already taken,
// writes into an existing object opened without O_TRUNC, writes after a flush and shrinking
// truncates are kept in a DeltaFile; the end of the file then merges: the stored object
// is read back (ObjectReader), the rewrites laid over it, and the result uploaded again. When
// the rewrites reach the delta size limit (Options::delta_limit), the write that reached it
// merges at once, as a flush would; with the limit 0 they are kept in the bucket, and a read
// of bytes they hold merges first.
//
// "Stored" is what a 0 result of flush, fsync or a blocking close means: the object holds
// the bytes written. A non-blocking close returns at once (a close that must merge blocks);
// when its upload then fails, the failure is logged and the next open (Open), stat
// (TakePendingFailure) or close of the path reports EIO (EACCES when the service refused the
// write, which is never tried again). A failing upload or merge reports
// EIO; a failing first upload leaves the object with its previous content, a failing merge
// with the content before the rewrites.
//
// Thread-safe: every member is guarded by mutex_ (the write flag word of the base is atomic).
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tovifs/clientfs/RemoteClientFS.h"
#include "tovifs/files/CachedWriterFile.h"
#include "tovifs/files/DeltaFile.h"
#include "tovifs/files/WriteCache.h"
#include "tovifs/files/WriteTimeOrder.h"

namespace tovi {

class CloudWriteFile : public CachedWriterFile {
 public:
  // Makes a new upload of the object (null when it cannot be made: the write reports EIO).
  using UploadFactory = std::function<std::shared_ptr<UploadHandle>()>;
  // Reads bytes of the stored object at an offset: the count (short only at its end), or -1
  // with errno (ESTALE: the object is no longer the version the file builds on).
  using ObjectReader = std::function<int64_t(uint64_t offset, char* buffer, size_t size)>;
  struct Options {
    bool blocking_close = false;    // close waits for the end of the upload
    // A file at least this long also waits in close (0: no length makes it wait).
    uint64_t block_in_close_size = 0;
    bool store_when_empty = false;  // close stores an empty object when nothing was written
    // No object had the name at the open: a close that waits stores the empty one at the
    // descriptor's close already (where close(2) hears of a failure).
    bool new_object = false;
    uint64_t max_object_size = UINT64_MAX;
    uint64_t existing_size = 0;     // the object's size at the open (without O_TRUNC)
    ObjectReader read_object;       // null: rewrites and writes into the object are refused
    // Told the file's new length after every write or truncate that changed it (under the
    // file's lock: it must not call back into the file).
    std::function<void(uint64_t length)> on_length;
    // Told once when the file is closed, before its last upload is completed (under the
    // file's lock, like on_length).
    std::function<void()> on_close;
    // When the rewrites kept aside reach this many bytes, what was written is stored (as a
    // flush stores it) and they start again from nothing. 0 keeps them in the bucket, beside
    // the object, through delta_object (without it: locally, with no limit). Unset:
    // DeltaSizeLimitFromEnvironment().
    std::optional<uint64_t> delta_limit;
    DeltaObjectOps delta_object;
    // Told once when the file's name is removed while it is open, before its upload is
    // dropped (under the file's lock, like on_length): whatever then ends the dropped upload
    // or closes the file must not record the name again.
    std::function<void()> on_removed;
    // Told of every write and truncation (under the file's lock), so that the end of an upload
    // knows whether a time set on the name came after them.
    std::shared_ptr<WriteTimeOrder> time_order;
  };

  // The open: null with errno EIO when the last background upload of `path` failed (the
  // failure is reported once); otherwise the file. O_TRUNC sets store_when_empty and drops
  // existing_size.
  static std::unique_ptr<CloudWriteFile> Open(const std::string& path, int flags,
                                              UploadFactory factory, Options options);
  // 0, or -1 with errno EIO when the last background upload of `path` failed (reported once;
  // EACCES when the service refused it).
  // Not on a thread that holds a KeepPendingFailures, nor, with a program test set, on one
  // that serves no program's request: the service's own look-ups (its attribute and directory
  // work) leave the report for the program's next open, stat or close.
  static int TakePendingFailure(const std::string& path);
  // Sets the test that tells whether the calling thread serves a program's request (the front
  // end's: a file-system request is being answered). Unset, every call takes the report. Set
  // once at start, before requests arrive.
  static void SetProgramCallTest(bool (*test)());
  // While one lives on a thread, TakePendingFailure leaves every failure where it is: a
  // look-up the service makes for itself (the attribute upkeep's type checks) must not take
  // the report meant for the user's next open, stat or close. Not copyable; nests.
  class KeepPendingFailures {
   public:
    KeepPendingFailures();
    ~KeepPendingFailures();
    KeepPendingFailures(const KeepPendingFailures&) = delete;
    KeepPendingFailures& operator=(const KeepPendingFailures&) = delete;

   private:
    bool was_;
  };

  CloudWriteFile(std::string path, int flags, UploadFactory factory, Options options);
  // Closes the file when it is still open (the upload is completed as the close would).
  ~CloudWriteFile() override;

  // Read-back (O_RDWR): stores what was written first, then reads the object with the
  // rewrites laid over it. -1 EBADF when opened write-only.
  int64_t read(void* buffer, uint64_t length) override;
  int64_t pread(void* buffer, uint64_t length, int64_t offset) override;
  // 0 bytes: 0, the file is not marked written. Past the object-size limit: EFBIG. A failed
  // or cancelled upload: EIO. A write beyond the end fills the gap with zeros.
  int64_t write(const void* buffer, uint64_t length) override;
  int64_t pwrite(const void* buffer, uint64_t length, int64_t offset) override;
  int64_t lseek(int64_t offset, int whence) override;
  bool truncate(int64_t length) override;
  // Makes the file at least offset + length bytes long: a longer file is left as it is, a
  // shorter one grows as truncate grows it (the new bytes are zeros, stored with the file).
  // Returns 0 or an error number (EINVAL for a negative offset or a length below 1, EFBIG past
  // the object-size limit, EBADF once closed, EIO after a failed upload); errno is kept.
  int posix_fallocate(int64_t offset, int64_t length) override;
  // The service has copied an object of `size` bytes into this open file's object (a server-
  // side copy onto it): that copy becomes the file's content. What the file had begun to store
  // is dropped, and its close stores nothing over the copy (an O_TRUNC open included); later
  // writes change the copy as they would an existing object.
  void setKnownSize(uint64_t size) override;
  // The file's close: an earlier background upload of the path that failed is reported here
  // too (EIO), then the cloud-side close (Close) runs. A second close is EBADF.
  int close() override;
  // The cloud-side close: ends the upload as the file's close does (waiting for it when the
  // file must wait: a failure then is -1 EIO), or, for a file opened with O_TRUNC and not
  // written, stores the empty object (not when this process gave the file up). 0 without doing
  // anything for a file nobody wrote that this process holds after a fork, or once closed.
  // -1 with kErrnoOwnedElsewhere, and nothing stored, when another process owns the file.
  int Close() override;
  // Stores what was written and waits for it: 0, or -1 EIO.
  int flush() override;
  int fsync() override;
  // A file whose close waits stores what was written, as flush does, so that the close of a
  // descriptor reports a failed upload; writes through a descriptor still open afterwards
  // are kept and stored by the next flush or close. Other files return 0 at once, and so
  // does a file emptied (O_TRUNC, truncation to nothing) with nothing written since: its
  // object stays as it is until the file's close or fsync.
  int flushOnClose() override;
  int cancelUpload() override;
  // The name was removed while the file was open: the upload is dropped, and later writes,
  // truncates and the close store nothing (the close answers 0). What is written since stays
  // readable, and so do the bytes from before the removal that keepBytesForRemoval read in;
  // reads of others answer EIO.
  void onNameRemoved() override;
  // A file open for reading and writing of at most kKeptOnRemovalLimit bytes reads what it
  // holds (the stored object, the upload's bytes, the rewrites) for onNameRemoved.
  void keepBytesForRemoval() override;
  int queueRead(int64_t, uint64_t) override;
  int64_t collectRead(int, void*) override;
  int canQueueRead() override { return 0; }
  // After a fork, in the child: the parent's upload is not the child's (it is never touched
  // here), and the file is no longer the parent's copy after a fork.
  void onFork_childStart(const std::shared_ptr<void>& handed_down) override;
  // After a fork, in the parent: the file is shared with the child (kShareForkedParent).
  void onFork_parentResume() override;
  // A second open of the path shares this file (unless it is a directory or temporary open,
  // or the file refuses sharing): the opens read each other's writes and the last close
  // stores them all, where two files of one path would each store their own bytes over the
  // other's. A file whose name was removed or moved refuses.
  bool isShareCompatible(int new_flags) override;
  int64_t getSize() override;
  // The name opened, or the successor's after a rename (or the removal of this name of a
  // hard-linked file) moved the file.
  std::string getName() override;
  std::string getErrorText() override;

  // Renamed while open (a log rotated under its writer): before the move, what was written is
  // stored under the old name, so that the move takes it; after it, the file opens itself
  // again under the new name through `reopen` (the back end's own open) and hands every later
  // call to that successor. Without a reopener, or when the successor cannot be opened, later
  // writes fail with EIO rather than store under the old name.
  using Reopener = std::function<std::unique_ptr<ClientFile>(const std::string& path, int flags)>;
  void SetReopener(Reopener reopen);
  // When `file` is a write file, lets it open itself again through `fs` (which opened it).
  static void ReopenThrough(ClientFile* file, RemoteClientFS* fs);
  int waitPending(const std::string& new_path) override;
  void onRenamed(const std::string& new_path) override;

 protected:
  // True once a successor under a new name took over (the subclasses' close steps are its).
  bool HasSuccessor();
  // What was written has been stored under the old name just before a rename moves it: the
  // subclasses record it as their close would, so that the move takes the stored state along.
  virtual void StoredBeforeRename() {}

 private:
  // The close itself, without the changes held for the file (HeldAttributes).
  int CloseFile();
  // The store of flush and fsync (which one is logged): 0, or -1 with errno.
  int StoreNow(bool fsync);
  // The successor that took over after a rename, or null. Set once, never cleared.
  ClientFile* Successor();
  bool EnsureUploadLocked();
  bool TruncateLocked(int64_t length);
  int64_t WriteAtLocked(const char* data, uint64_t length, uint64_t offset);
  // Appends to the open upload; false (failed_ set, errno EIO) on failure.
  bool AppendLocked(const char* data, uint64_t length);
  // Cancels the open upload with `error` and cleans up what it sent (nothing when none is open).
  // With `withdraw` the file starts over (WriteCache::Withdraw): the upload's end is not told.
  void DropUploadLocked(int error, bool withdraw = false);
  // Ends the upload and merges what needs it; waits when `wait`. 0 or -1 EIO. With
  // `hand_off` (the file's last close when it does not wait: no writer hears its answer) a
  // merge that fails is tried again behind the close (RetryMergeLocked) and 0 returned. With
  // `keep` (flush, fsync) a merge that fails leaves the file as it was, its rewrites kept for
  // its reads and its close (merge_failed_), and returns -1 EIO.
  int FinishLocked(bool wait, bool hand_off = false, bool keep = false);
  // Uploads the object again: stored bytes, then rewrites over them, up to length_.
  int MergeLocked(bool hand_off, bool keep);
  // Hands the rewrites to a MergeRetry completed in the background, which reads the bytes
  // below the kept base with `read` (the stored object's bytes when `reads_stored`, which lets
  // the retry copy them on the service's side); false when it cannot.
  bool RetryMergeLocked(ObjectReader read, bool reads_stored);
  // After a merge that failed in a close whose writer hears of it: keeps the file's bytes (the
  // bytes below the kept base read with `read`, the rewrites laid over them) in a recovery file
  // that the ERROR line names, and gives the rewrites up.
  void KeepForRecoveryLocked(ObjectReader read);
  int64_t ReadAtLocked(char* buffer, uint64_t length, uint64_t offset);
  // The cloud-side close, under mutex_ (Close).
  int CloseLocked();
  // Whether the calling process may change the file: the first one that writes, truncates or
  // extends it owns it from then on (`claim`); false, errno kErrnoOwnedElsewhere, for another.
  bool OwnerCheckLocked(bool claim);
  // This process has given the file up (kShareGivenUp).
  bool GivenUp() { return (getProcessSharingBits() & kShareGivenUp) != 0; }
  bool NeedsMergeLocked() const {
    return !delta_.empty() || length_ != stored_size_ || cut_ < stored_size_;
  }
  // Whether writes at the end go to the open upload: it holds the whole file so far, and no
  // truncation has cut the bytes it took.
  bool AppendableLocked() const {
    return streaming_ && length_ == stream_size_ && cut_ >= stream_size_;
  }
  // The bytes of the base object that are still the file's (a truncation cut the rest).
  uint64_t KeptBaseLocked() const { return std::min(stored_size_, cut_); }
  // A close waits when the file asks for it, when it is long enough, or when its upload could
  // not hold its bytes for a retry (then only the writer's close can hear of a failure).
  // `at_release`: asked by the file's own close, after close(2) has answered.
  bool BlocksInCloseLocked(bool at_release = false) const;

  const std::string path_;
  const int flags_;
  UploadFactory factory_;
  const Options options_;
  std::mutex mutex_;  // guards everything below
  int32_t id_ = -1;   // the upload's id in WriteCache, -1 when none is open
  bool streaming_ = true;  // appends go to the upload; false once the object is the base
  bool written_ = false;
  bool empty_stored_ = false;  // a new file's empty object was stored at a descriptor's close
  bool failed_ = false;
  // A flush or fsync could not store the rewrites, which the file still holds: the close of a
  // descriptor waits to store them and answers for it, and the last close hands a merge that
  // fails again to a retry.
  bool merge_failed_ = false;
  // The last flush of a descriptor's close answered without waiting for the upload: the
  // program was told the file is taken, so the file's own close no longer waits for a reason
  // that came up since (a recovery disk that filled); the upload's held bytes are kept until
  // they are stored or saved instead.
  bool answered_at_flush_ = false;
  bool closed_ = false;       // the cloud-side close has run: nothing more is stored
  bool file_closed_ = false;  // close() has run
  pid_t owner_pid_ = -1;      // the process that wrote, truncated or extended it first
  bool forked_ = false;       // this process holds the file after a fork (onFork_parentResume)
  bool removed_ = false;  // the name went while open: nothing is stored any more
  // With removed_: the bytes below this offset went with the upload and the object.
  uint64_t removed_lost_ = 0;
  // The file's bytes read by keepBytesForRemoval, for onNameRemoved.
  std::optional<std::string> kept_for_removal_;
  uint64_t stream_size_ = 0;  // bytes appended to the open upload
  uint64_t stored_size_ = 0;  // the base object's size (when not streaming)
  uint64_t length_ = 0;       // the file's length
  // A truncation cut what the upload or the base object holds at and beyond this offset:
  // those bytes read and merge as zeros (UINT64_MAX: nothing cut since the last store).
  uint64_t cut_ = UINT64_MAX;
  uint64_t position_ = 0;
  uint64_t delta_limit_ = 0;  // 0: no limit
  DeltaFile delta_;
  int last_error_ = 0;
  // Noted as a new file's writer in HeldAttributes until its close.
  bool held_writer_ = false;
  Reopener reopen_;
  std::string pending_rename_;  // the new name a rename announced (waitPending)
  std::unique_ptr<ClientFile> successor_;
};

// A merge that failed at its file's last close, tried again behind it as an upload of the
// registry (WriteCache: retried with its delays, waited for by later opens of the path and by
// the exit, its final failure reported to the path's next open, stat or close). Each try reads
// the base again (the stored object, or the bytes a failed first upload holds), lays the
// rewrites over it into a new upload from the factory and stores it. When the tries end, SaveHeld
// keeps the file's bytes: the stored bytes with the rewrites over them, or, when the stored bytes
// cannot be read, the rewrites alone at their offsets with a list of their stretches beside them
// (`<file>.ranges`, "offset length" lines). Thread-safe.
class MergeRetry : public UploadHandle {
 public:
  MergeRetry(std::string path, CloudWriteFile::UploadFactory factory,
             CloudWriteFile::ObjectReader read, bool reads_stored, std::unique_ptr<DeltaFile> delta,
             uint64_t base, uint64_t length);
  int64_t Write(const char*, size_t) override {
    errno = EBADF;
    return -1;
  }
  int Close() override { return Try(); }
  void Cancel(int error) override { Drop(error); }
  uint64_t Size() const override { return length_; }
  void Drop(int error) override;
  bool CanReplay() override;
  int Replay() override { return Try(); }
  bool HoldsAllBytes() override;
  bool SaveHeld(const std::string& path) override;
  void ReleaseHeld() override;
  void GiveUp() override;

 private:
  // One merge: 0 once stored, or -1 with errno.
  int Try();

  const std::string path_;
  const CloudWriteFile::UploadFactory factory_;
  const CloudWriteFile::ObjectReader read_;
  // read_ reads the stored object: ranges no rewrite touches may be copied on the service's
  // side instead of read and sent.
  const bool reads_stored_;
  std::mutex mutex_;  // guards everything below; held through a try
  std::unique_ptr<DeltaFile> delta_;
  const uint64_t base_;    // the stored bytes that are still the file's
  const uint64_t length_;  // the file's length
  bool stored_ = false;
  bool dropped_ = false;
  bool given_up_ = false;
};

}  // namespace tovi
