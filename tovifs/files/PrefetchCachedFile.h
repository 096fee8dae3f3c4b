// PrefetchCachedFile: a read-ahead wrapper over a CachedFile. While a program reads, the next
// stretch of the object is read into a buffer on a task of its own, so the program's next
// read finds its bytes in memory; the stretch starts at 32 KiB and doubles while reads catch
// up with it (up to 2 MiB), and halves after a seek.
//
// Thread-safe: read, lseek, write and close are serialised by one mutex; at most one fill
// task runs per file, it touches only its own buffer, the inner file and two atomic counters,
// and no operation reads or writes the inner file while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovifs/clientfs/RemoteClientFile.h"
#include "tovifs/files/CachedFile.h"

namespace tovi {

class PrefetchCachedFile : public RemoteClientFile {
 public:
  // The first read-ahead stretch and the largest one.
  static constexpr uint64_t kFirstChunk = 0x8000;
  static constexpr uint64_t kMaxChunk = 0x200000;

  // One stretch of the object read ahead.
  struct PrefetchBuf {
    std::vector<char> data;
    uint64_t offset = 0;    // the object offset of data[0]
    uint64_t consumed = 0;  // bytes handed out or skipped from the start
    int64_t length = 0;     // bytes read; -1 when the read failed (error says why)
    int error = 0;
  };

  // Makes the inner CachedFile of `path` (`size` bytes, `flags`); nothing is read until
  // OpenRemote.
  PrefetchCachedFile(std::string path, uint64_t size, int flags);
  // Waits for a running fill, then frees the buffers and the inner file.
  ~PrefetchCachedFile() override;

  // CachedFile::OpenRemote of the inner file.
  bool OpenRemote(std::unique_ptr<ClientFile> inner);

  // Reads at the position, from the stretches read ahead where they hold it: bytes read, 0 at
  // or past the end, -1 with errno (the inner file's, also when a fill task read it; a read
  // after such a failure reads the object again at its position). The bytes read count
  // towards the file's transfer counter.
  int64_t read(void* buffer, uint64_t length) override;
  // The same read at `offset` (what is read ahead serves it); the position stays where it was.
  // A negative offset: EINVAL.
  int64_t pread(void* buffer, uint64_t length, int64_t offset) override;
  // SEEK_SET, SEEK_CUR or SEEK_END, applied to the inner file by the next read or write; a
  // negative target is EINVAL.
  int64_t lseek(int64_t offset, int whence) override;
  // Applies a pending seek to the inner file and writes through it (counted).
  int64_t write(const void* buffer, uint64_t length) override;
  // Waits for a running fill, then closes the inner file.
  int close() override;
  int flush() override { return inner_->flush(); }
  int queueRead(int64_t, uint64_t) override { return 0; }
  int64_t collectRead(int, void*) override { return 0; }
  int canQueueRead() override { return 0; }
  int getFlags() override { return inner_->getFlags(); }
  int64_t getSize() override { return inner_->getSize(); }
  std::string getName() override { return inner_->getName(); }
  std::string getErrorText() override { return inner_->getErrorText(); }
  int Close() override { return inner_->Close(); }

  // Forwarded to the inner file, without the mutex (a fill may hold the inner file's reads).
  int waitPending(const std::string& new_path) override { return inner_->waitPending(new_path); }
  void onRenamed(const std::string& new_path) override { inner_->onRenamed(new_path); }
  void keepBytesForRemoval() override { inner_->keepBytesForRemoval(); }
  std::string openedVersion() override { return inner_->openedVersion(); }
  bool preload(uint64_t limit, const std::shared_ptr<ThreadPool>& pool) override {
    return inner_->preload(limit, pool);
  }
  bool readAhead(const std::shared_ptr<ThreadPool>& pool, int64_t byte_budget,
                 ReadHint* hint) override {
    return inner_->readAhead(pool, byte_budget, hint);
  }
  void onFork_enter() override { inner_->onFork_enter(); }
  void onFork_childStart(const std::shared_ptr<void>& handed_down) override {
    inner_->onFork_childStart(handed_down);
  }
  void onFork_parentResume() override { inner_->onFork_parentResume(); }

 private:
  // On the fill task: one read of `length` bytes of the inner file at its position, which is
  // `offset`.
  void FillBuffer(PrefetchBuf* buffer, uint64_t length);
  // Under mutex_: the read at position_.
  int64_t ReadLocked(char* buffer, uint64_t length);
  // Under mutex_: waits for the running fill (bounded) and appends its buffer. False with
  // errno ETIMEDOUT when it did not end in time (it stays pending).
  bool CollectFillLocked();
  // Under mutex_: a seek asked for is applied to the inner file. False with errno.
  bool ApplySeekLocked();

  const std::unique_ptr<CachedFile> inner_;
  std::mutex mutex_;  // guards everything below but the atomics; held across waits for a fill
  std::future<void> pending_fill_;
  std::unique_ptr<PrefetchBuf> filling_;              // the buffer the running fill reads into
  std::deque<std::unique_ptr<PrefetchBuf>> buffers_;  // oldest first
  std::atomic<int64_t> ahead_{0};  // bytes buffered or asked for beyond the position
  bool fill_pending_ = false;
  std::atomic<bool> fill_done_{false};
  uint64_t position_ = 0;
  uint64_t fill_end_ = 0;  // the inner file's position: what is buffered or asked for ends here
  const uint64_t size_;
  bool seek_pending_ = false;
  uint64_t chunk_ = kFirstChunk;
};

}  // namespace tovi
