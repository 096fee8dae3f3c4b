// CachedFile: a read file that keeps the last 4 MiB it pulled from an inner file (the open
// object's read file) in a ring, so that a program reading sequentially and stepping back a
// little (a parser re-reading a header, a tool reading a block twice) is served from memory.
// Reads that land far from the stream go straight to the inner file ("direct" mode) until a
// read comes back into the first window, which rewinds the stream.
//
// The cloud read file (CloudReadFile) derives from it and overrides every operation; the ring
// mode serves an open of the object made through WithReadBuffer (TOVI_READ_BUFFER=ring).
//
// Thread-safe: one mutex serialises the reads, seeks, writes and the close; the hooks of the
// file system (renames, removal, fork, read-ahead) go to the inner file, which is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovifs/clientfs/RemoteClientFile.h"

namespace tovi {

class CachedFile : public RemoteClientFile {
 public:
  // The ring's size: the window of bytes behind and ahead of the stream that reads are served
  // through.
  static constexpr uint64_t kRingSize = 0x400000;

  // A file of `size` bytes at `path`, opened with `flags`; it reads nothing until OpenRemote.
  CachedFile(std::string path, uint64_t size, int flags);
  ~CachedFile() override;

  // Takes `inner`, the file the bytes come from (positioned at 0); the ring is allocated by
  // the first read that needs it (an open for attributes reads nothing). False (errno EINVAL)
  // for a null file or a second call.
  bool OpenRemote(std::unique_ptr<ClientFile> inner);

  // Reads at the position through the ring (or straight from the inner file when the
  // position lies far from the stream): bytes read, 0 at or past the end, -1 with errno
  // (EBADF for a write-only file or before OpenRemote; the inner file's errno when it fails).
  int64_t read(void* buffer, uint64_t length) override;
  // The same read at `offset`; the position stays where it was. Past the end: 0. A negative
  // offset: EINVAL.
  int64_t pread(void* buffer, uint64_t length, int64_t offset) override;
  // Forwards to the inner file; a read-only file writes nothing and answers 0. -1 with EBADF
  // before OpenRemote.
  int64_t write(const void* buffer, uint64_t length) override;
  // SEEK_SET, SEEK_CUR or SEEK_END. A target past the end leaves the position where it was
  // and returns it; a negative one is EINVAL. A write-only file answers 0.
  int64_t lseek(int64_t offset, int whence) override;
  // The inner file's close (0 before OpenRemote).
  int close() override;
  int flush() override { return 0; }
  int queueRead(int64_t, uint64_t) override { return 0; }
  int64_t collectRead(int, void*) override { return 0; }
  int canQueueRead() override { return 0; }
  int getFlags() override { return flags_; }
  int64_t getSize() override { return static_cast<int64_t>(size_); }
  // The name opened, or the inner file's after a rename moved it.
  std::string getName() override;
  std::string getErrorText() override { return ErrnoText(); }
  // The cloud-side close: a read file has nothing to finish.
  int Close() override { return 0; }

  // Forwarded to the inner file (nothing before OpenRemote).
  int waitPending(const std::string& new_path) override;
  void onRenamed(const std::string& new_path) override;
  void keepBytesForRemoval() override;
  std::string openedVersion() override;
  bool preload(uint64_t limit, const std::shared_ptr<ThreadPool>& pool) override;
  bool readAhead(const std::shared_ptr<ThreadPool>& pool, int64_t byte_budget,
                 ReadHint* hint) override;
  void onFork_enter() override;
  void onFork_childStart(const std::shared_ptr<void>& handed_down) override;
  void onFork_parentResume() override;

 private:
  // Under mutex_: the read at position_.
  int64_t ReadLocked(char* buffer, uint64_t length);
  // The inner file, or null before OpenRemote (set once, then never changed).
  ClientFile* Inner();
  // Under mutex_: seeks the inner file back to 0 and empties the ring. False when the inner
  // file does not go back.
  bool RewindLocked();
  // Under mutex_: serves `length` bytes at position_ through the ring.
  int64_t ReadThroughRingLocked(char* buffer, uint64_t length);
  // Under mutex_: pulls bytes from the inner file into the ring until the stream reaches
  // `end` (or the inner file ends). -1 with errno when the inner file fails.
  int PullLocked(uint64_t end);
  // Under mutex_: copies bytes [from, from + length) of the stream out of the ring.
  void CopyOutLocked(char* to, uint64_t from, uint64_t length) const;
  // Under mutex_: copies `length` bytes that the stream holds at `at` into the ring.
  void CopyInLocked(const char* from, uint64_t at, uint64_t length);

  const std::string name_;
  const uint64_t size_;
  const int flags_;
  std::mutex mutex_;     // guards everything below
  bool fresh_ = true;    // the ring holds nothing of the stream
  bool direct_ = false;  // reads bypass the ring
  std::unique_ptr<ClientFile> inner_;
  std::atomic<ClientFile*> inner_view_{nullptr};  // inner_.get() for the hooks, without mutex_
  // kRingSize bytes once a read went through it; byte b of the stream at b % kRingSize.
  std::vector<char> ring_;
  uint64_t position_ = 0;
  // The stream: the inner file's position in ring mode; the ring holds the `held_` bytes
  // before it.
  uint64_t stream_end_ = 0;
  uint64_t held_ = 0;
};

}  // namespace tovi
