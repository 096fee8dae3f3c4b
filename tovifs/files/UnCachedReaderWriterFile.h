// The bases of the cloud files that keep no read cache of their own: the cloud write files and
// the files that move their bytes through an external transfer program. They share a name, a
// size and a position; the write side adds one 64-bit word of write flags.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "tovifs/clientfs/RemoteClientFile.h"

namespace tovi {

// A file of `path` that reads and writes without a cache. read, write, lseek and close are the
// subclass's; flush and the queued reads are not supported (-1, errno ENOTSUP). The fields are
// the subclass's to guard: this base only reads them.
class UnCachedReaderWriterFile : public RemoteClientFile {
 public:
  // `size` -1: no size yet. `client_tag` is kept for the subclass (what it talks to).
  UnCachedReaderWriterFile(std::string path, int64_t size, const void* client_tag);
  ~UnCachedReaderWriterFile() override;

  // Nothing is buffered here that a flush could store: -1, errno ENOTSUP.
  int flush() override;
  int queueRead(int64_t offset, uint64_t length) override;
  int64_t collectRead(int ticket, void* buffer) override;
  int canQueueRead() override;
  int64_t getSize() override { return size_; }
  std::string getName() override { return name_; }
  // The system's text for errno (also for 0).
  std::string getErrorText() override;

 protected:
  const void* ClientTag() const { return client_tag_; }

  const std::string name_;
  int64_t size_;  // -1: none yet
  const void* const client_tag_;
  uint64_t position_ = 0;
};

// The read side; adds nothing.
class UnCachedReaderFile : public UnCachedReaderWriterFile {
 public:
  using UnCachedReaderWriterFile::UnCachedReaderWriterFile;
};

// The sequential read side; adds nothing.
class UncachedSeqReaderFile : public UnCachedReaderFile {
 public:
  using UnCachedReaderFile::UnCachedReaderFile;
};

// The write side. Its write flag word holds the open flags in the low 32 bits, the
// process-sharing bits in bits 44 to 49, kProgramStarted and kTracked. The word is atomic: the
// sharing bits may be added while the file is used on other threads.
class UnCachedWriterFile : public UnCachedReaderWriterFile {
 public:
  static constexpr int kSharingShift = 44;
  static constexpr uint64_t kSharingMask = 0x3f;  // the sharing bits, before the shift
  // The file's transfer program has been started.
  static constexpr uint64_t kProgramStarted = uint64_t{1} << 60;
  // The path is a tracked item (IsTrackedItem): its operations log extra DEBUG lines.
  static constexpr uint64_t kTracked = uint64_t{1} << 61;

  UnCachedWriterFile(std::string path, int64_t size, const void* client_tag, int flags);

  // The open flags (the low 32 bits of the word).
  int getFlags() override { return static_cast<int>(static_cast<uint32_t>(word_.load())); }
  int getProcessSharingBits() override {
    return static_cast<int>((word_.load() >> kSharingShift) & kSharingMask);
  }
  // Adds the low six bits of `bits` to the sharing bits (higher bits are not kept); a tracked
  // item logs the change at DEBUG.
  void SetBitsProcessSharing(unsigned bits) override;
  // The whole word.
  uint64_t WriteFlagWord() const { return word_.load(); }
  // Marks the path as a tracked item (set by the opening file system).
  void MarkTracked() { word_.fetch_or(kTracked); }
  bool Tracked() const { return (word_.load() & kTracked) != 0; }

 protected:
  // Adds `bits` (kProgramStarted) to the word.
  void AddWriteFlags(uint64_t bits) { word_.fetch_or(bits); }

 private:
  std::atomic<uint64_t> word_;
};

// Marks `file` as a tracked item when it is a write file (nothing otherwise).
void MarkTrackedWriteFile(ClientFile* file);

}  // namespace tovi
